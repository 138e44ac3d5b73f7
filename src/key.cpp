/*
 * Signs with secp256k1 private keys, moves them to and from DER, and derives BIP 32 children and
 * taproot output keys. Signing and public key creation use the process-wide context, so
 * InitKeyContext must run first; parsing and verification use the library's static one. Public
 * derivation goes through TweakKey, which picks the project's arithmetic or the library's. Inside
 * a PublicDerivationRun, a parent asked for consecutive indexes has a stretch of children computed
 * ahead. The runs and the last decoded points are thread-local, so they need no locks and one
 * thread's work does not speed up another's.
 */
#include <key.h>

#include <crypto/common.h>
#include <crypto/hmac_sha512.h>
#include <hash.h>
#include <pubkey_tweak.h>
#include <random/random.h>
#include <support/cleanse.h>
#include <support/lockedpool.h>
#include <util/check.h>

#include <secp256k1.h>
#include <secp256k1_ellswift.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_musig.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>
#include <memory>

namespace {

// The one signing context of the process: created before worker threads
// start and only read afterwards.
secp256k1_context* secp256k1_context_sign = nullptr;

// Whether public derivations use the project's own arithmetic (a table of
// multiples of G, no constant-time steps: the tweaks are public), which costs
// well under the library's; set when the key context starts and the two agree.
bool g_own_tweak_arithmetic{false};

// A block of locked memory for a temporary secret, wiped when dropped.
class LockedBytes
{
public:
    // Throws std::bad_alloc when the pool returns null, so a constructed object has a block and
    // the destructor needs no null test.
    explicit LockedBytes(size_t size) : m_size{size}
    {
        m_data = static_cast<unsigned char*>(LockedPool::Instance().Allocate(size));
        if (m_data == nullptr) throw std::bad_alloc();
        std::memset(m_data, 0, size);
    }
    // Two copies would wipe and release the same block twice.
    LockedBytes(const LockedBytes&) = delete;
    LockedBytes& operator=(const LockedBytes&) = delete;
    ~LockedBytes()
    {
        // Wiped before the release, because the pool may hand the block to another caller
        // afterwards.
        SecureZero(m_data, m_size);
        LockedPool::Instance().Release(m_data);
    }
    unsigned char* data() const { return m_data; }

private:
    unsigned char* m_data;
    size_t m_size;
};

// A key pair of the library in locked memory.
class LockedKeyPair
{
public:
    // The library's key pair contains the secret key besides the public one, hence the locked
    // storage that wipes itself.
    LockedKeyPair() : m_bytes{sizeof(secp256k1_keypair)} {}
    secp256k1_keypair* get() const { return reinterpret_cast<secp256k1_keypair*>(m_bytes.data()); }

private:
    LockedBytes m_bytes;
};

// The compact form is R then S, 32 big-endian bytes each, so byte 0 carries R's top bit: 0x7F
// passes, 0x80 does not.
bool SigHasLowR(const secp256k1_ecdsa_signature* sig)
{
    unsigned char compact_sig[64];
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact_sig, sig);
    // R's top bit clear: its DER integer needs no 0x00 pad byte.
    return compact_sig[0] < 0x80;
}

// SEC 1 ECPrivateKey bodies around the secret and the public key, with the
// explicit secp256k1 domain parameters of SEC 2.
constexpr unsigned char DER_BEGIN_COMPRESSED[] = {
    0x30, 0x81, 0xD3, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr unsigned char DER_MIDDLE_COMPRESSED[] = {
    0xA0, 0x81, 0x85, 0x30, 0x81, 0x82, 0x02, 0x01, 0x01, 0x30, 0x2C, 0x06, 0x07, 0x2A, 0x86, 0x48,
    0xCE, 0x3D, 0x01, 0x01, 0x02, 0x21, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F, 0x30, 0x06, 0x04, 0x01, 0x00, 0x04, 0x01, 0x07, 0x04,
    0x21, 0x02, 0x79, 0xBE, 0x66, 0x7E, 0xF9, 0xDC, 0xBB, 0xAC, 0x55, 0xA0, 0x62, 0x95, 0xCE, 0x87,
    0x0B, 0x07, 0x02, 0x9B, 0xFC, 0xDB, 0x2D, 0xCE, 0x28, 0xD9, 0x59, 0xF2, 0x81, 0x5B, 0x16, 0xF8,
    0x17, 0x98, 0x02, 0x21, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E,
    0x8C, 0xD0, 0x36, 0x41, 0x41, 0x02, 0x01, 0x01, 0xA1, 0x24, 0x03, 0x22, 0x00};
constexpr unsigned char DER_BEGIN_UNCOMPRESSED[] = {
    0x30, 0x82, 0x01, 0x13, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr unsigned char DER_MIDDLE_UNCOMPRESSED[] = {
    0xA0, 0x81, 0xA5, 0x30, 0x81, 0xA2, 0x02, 0x01, 0x01, 0x30, 0x2C, 0x06, 0x07, 0x2A, 0x86, 0x48,
    0xCE, 0x3D, 0x01, 0x01, 0x02, 0x21, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F, 0x30, 0x06, 0x04, 0x01, 0x00, 0x04, 0x01, 0x07, 0x04,
    0x41, 0x04, 0x79, 0xBE, 0x66, 0x7E, 0xF9, 0xDC, 0xBB, 0xAC, 0x55, 0xA0, 0x62, 0x95, 0xCE, 0x87,
    0x0B, 0x07, 0x02, 0x9B, 0xFC, 0xDB, 0x2D, 0xCE, 0x28, 0xD9, 0x59, 0xF2, 0x81, 0x5B, 0x16, 0xF8,
    0x17, 0x98, 0x48, 0x3A, 0xDA, 0x77, 0x26, 0xA3, 0xC4, 0x65, 0x5D, 0xA4, 0xFB, 0xFC, 0x0E, 0x11,
    0x08, 0xA8, 0xFD, 0x17, 0xB4, 0x48, 0xA6, 0x85, 0x54, 0x19, 0x9C, 0x47, 0xD0, 0x8F, 0xFB, 0x10,
    0xD4, 0xB8, 0x02, 0x21, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E,
    0x8C, 0xD0, 0x36, 0x41, 0x41, 0x02, 0x01, 0x01, 0xA1, 0x44, 0x03, 0x42, 0x00};

// Lax SEC 1 parse of the private key octet string into out32.
bool ParseDerPrivateKey(unsigned char* out32, std::span<const unsigned char> der)
{
    const unsigned char* p = der.data();
    const unsigned char* const end = der.data() + der.size();
    // Zeroed first, so that a short secret gets leading zeros from the right-aligned copy below
    // and an early failure leaves zeros behind.
    std::memset(out32, 0, 32);
    // Sequence header with a one- or two-byte long-form length.
    if (end - p < 1 || *p != 0x30) return false;
    ++p;
    if (end - p < 1 || !(*p & 0x80)) return false;
    // The low seven bits count the length bytes that follow: 0x81 means one and 0x82 two. The
    // check below refuses 0x80, the indefinite form, and three or more.
    const size_t lenb = *p & ~0x80;
    ++p;
    if (lenb < 1 || lenb > 2) return false;
    if (static_cast<size_t>(end - p) < lenb) return false;
    // Big-endian length. For 0x82 0x01 0x13 lenb is 2, p[1] is 0x13 and p[0] is 0x01, which gives
    // 0x113 = 275.
    const size_t len = p[lenb - 1] | (lenb > 1 ? static_cast<size_t>(p[lenb - 2]) << 8 : 0);
    p += lenb;
    // The sequence must fit in the buffer, but bytes after it are tolerated. Nothing behind the
    // secret is read either, neither the curve parameters nor the public key.
    if (static_cast<size_t>(end - p) < len) return false;
    // Version 1.
    if (end - p < 3 || p[0] != 0x02 || p[1] != 0x01 || p[2] != 0x01) return false;
    p += 3;
    // The secret octet string, right-aligned.
    if (end - p < 2 || p[0] != 0x04 || p[1] > 32) return false;
    const size_t oslen = p[1];
    p += 2;
    if (static_cast<size_t>(end - p) < oslen) return false;
    // A 31-byte secret lands at out32 + 1 and keeps one zero in front.
    std::memcpy(out32 + (32 - oslen), p, oslen);
    // Refuses zero and values not below the group order. The buffer is zeroed again so that the
    // rejected value does not stay in it.
    if (!secp256k1_ec_seckey_verify(secp256k1_context_static, out32)) {
        std::memset(out32, 0, 32);
        return false;
    }
    return true;
}

} // namespace

void InitKeyContext()
{
    // A second start without ReleaseKeyContext between would leak the first context and swap the
    // pointer under threads that read it.
    Assert(secp256k1_context_sign == nullptr);
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    Assert(ctx != nullptr);
    {
        // Blinds the context's work on secrets with fresh randomness, as a defence against side
        // channels. The inner scope drops the seed buffer as soon as it has been used.
        SecureKeyBuffer seed = MakeSecureKeyBuffer();
        RandomBytes(*seed);
        const bool ret = secp256k1_context_randomize(ctx, seed->data());
        Assert(ret);
    }
    secp256k1_context_sign = ctx;
    // Runs after the pointer is set, because the comparison creates its parent points with the
    // signing context.
    g_own_tweak_arithmetic = OwnTweakArithmeticAgrees();
}

void ReleaseKeyContext()
{
    // Does nothing harmful when no context was started. There is no lock here, so signing and
    // deriving on other threads must have ended before this call.
    secp256k1_context* ctx = secp256k1_context_sign;
    secp256k1_context_sign = nullptr;
    g_own_tweak_arithmetic = false;
    if (ctx) secp256k1_context_destroy(ctx);
}

bool CheckKeyContext()
{
    // A round trip as a self-test: a new key signs a random message and its own public key must
    // accept the signature. It needs InitKeyContext to have run.
    CKey key;
    key.GenerateNew(true);
    const CPubKey pubkey = key.DerivePubKey();
    return key.VerifyPubKey(pubkey);
}

bool CKey::IsValidSecret(std::span<const unsigned char> secret)
{
    // The size is tested first, because the library reads 32 bytes from the pointer without
    // knowing the span's length. It refuses zero and values at or above the group order.
    return secret.size() == 32 && secp256k1_ec_seckey_verify(secp256k1_context_static, secret.data());
}

void CKey::AllocateKeyData()
{
    // An existing buffer is kept, so setting a key over an old one overwrites the old secret in
    // place.
    if (!keydata) keydata = MakeSecureKeyBuffer();
}

// Copies the bytes into this key's own buffer, so the two keys stay independent; an empty source
// empties this key. The compression flag is left to the caller.
void CKey::AssignFrom(const CKey& other)
{
    if (other.keydata) {
        AllocateKeyData();
        *keydata = *other.keydata;
    } else {
        keydata.reset();
    }
}

void CKey::SetSecret(std::span<const unsigned char> secret, bool compressed)
{
    // A bad secret empties the key instead of keeping the old one, so callers have to test the
    // key's validity afterwards.
    if (!IsValidSecret(secret)) {
        keydata.reset();
        return;
    }
    AllocateKeyData();
    std::copy(secret.begin(), secret.end(), keydata->begin());
    fCompressed = compressed;
}

void CKey::GenerateNew(bool compressed)
{
    AllocateKeyData();
    // Drawing again keeps the key uniform over the valid range, which reducing modulo the group
    // order would not. That order is so close to 2^256 that a second round practically does not
    // happen.
    do {
        StrongRandomBytes(*keydata);
    } while (!IsValidSecret(*keydata));
    fCompressed = compressed;
}

CPubKey CKey::DerivePubKey() const
{
    // An empty key is a programming error here and ends the process; callers that may hold one
    // have to test first.
    Assert(keydata);
    secp256k1_pubkey pubkey;
    int ret = secp256k1_ec_pubkey_create(secp256k1_context_sign, &pubkey, keydata->data());
    Assert(ret);
    // Room for the uncompressed form. The library sets clen to the bytes written, 33 for a
    // compressed key.
    unsigned char ser[65];
    size_t clen = sizeof(ser);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, ser, &clen, &pubkey,
                                  fCompressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    CPubKey result{std::span<const unsigned char>{ser, clen}};
    Assert(result.size() == clen);
    Assert(result.IsValid());
    return result;
}

bool CKey::SignEcdsa(const uint256& hash, std::vector<unsigned char>& sig, bool grind, uint32_t test_case) const
{
    if (!keydata) return false;
    // Six bytes of DER framing plus at most 33 each for R and S bound the length at 72. The
    // library produces low S values, which saves one byte, and a low R saves another, so a ground
    // signature has at most 70.
    sig.resize(72);
    size_t sig_len = 72;
    unsigned char extra_entropy[32] = {0};
    WriteLE32(extra_entropy, test_case);
    secp256k1_ecdsa_signature ecdsa;
    uint32_t counter = 0;
    // test_case changes the nonce only when grinding is off. With grind set, or with test_case 0,
    // the first try is plain RFC 6979, so the same key and hash give the same signature.
    int ret = secp256k1_ecdsa_sign(secp256k1_context_sign, &ecdsa, hash.data(), keydata->data(),
                                   secp256k1_nonce_function_rfc6979,
                                   (!grind && test_case) ? extra_entropy : nullptr);
    // The nonce is deterministic, so a retry needs other extra entropy to reach another R; the
    // counter supplies it. About half of the R values are low, so two tries are the average.
    while (ret && !SigHasLowR(&ecdsa) && grind) {
        WriteLE32(extra_entropy, ++counter);
        ret = secp256k1_ecdsa_sign(secp256k1_context_sign, &ecdsa, hash.data(), keydata->data(),
                                   secp256k1_nonce_function_rfc6979, extra_entropy);
    }
    Assert(ret);
    secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, sig.data(), &sig_len, &ecdsa);
    sig.resize(sig_len);
    // Check the signature before it leaves: a fault here must not leak a bad signature.
    secp256k1_pubkey pk;
    ret = secp256k1_ec_pubkey_create(secp256k1_context_sign, &pk, keydata->data());
    Assert(ret);
    ret = secp256k1_ecdsa_verify(secp256k1_context_static, &ecdsa, hash.data(), &pk);
    Assert(ret);
    return true;
}

bool CKey::VerifyPubKey(const CPubKey& pubkey) const
{
    // The other encoding counts as a mismatch even when it stands for the same point.
    if (pubkey.IsCompressed() != fCompressed) return false;
    static constexpr char STR[] = "Quendal key verification\n";
    unsigned char rnd[8];
    // The random bytes give each check a new message, hashed twice together with the fixed text.
    // sizeof(STR) - 1 leaves out the terminating zero.
    RandomBytes(rnd);
    SHA256Hasher hasher;
    hasher.Write(reinterpret_cast<const unsigned char*>(STR), sizeof(STR) - 1).Write(rnd, sizeof(rnd));
    uint256 hash;
    hasher.Finalize(hash.data());
    hasher.Reset().Write(hash.data(), 32).Finalize(hash.data());
    std::vector<unsigned char> sig;
    SignEcdsa(hash, sig);
    return pubkey.VerifyEcdsa(hash, sig);
}

bool CKey::SignRecoverable(const uint256& hash, std::vector<unsigned char>& sig) const
{
    if (!keydata) return false;
    // One header byte, then 32 bytes of R and 32 of S; the library writes its 64 bytes from sig[1]
    // on.
    sig.resize(65);
    int rec = -1;
    secp256k1_ecdsa_recoverable_signature rsig;
    int ret = secp256k1_ecdsa_sign_recoverable(secp256k1_context_sign, &rsig, hash.data(), keydata->data(),
                                               secp256k1_nonce_function_rfc6979, nullptr);
    Assert(ret);
    ret = secp256k1_ecdsa_recoverable_signature_serialize_compact(secp256k1_context_static, &sig[1], &rec, &rsig);
    Assert(ret);
    Assert(rec != -1);
    // The recovery id is 0 to 3, so the header runs from 27 to 34. Id 1 with a compressed key
    // gives 27 + 1 + 4 = 32, which tells the verifier both which point to recover and how to
    // encode it.
    sig[0] = static_cast<unsigned char>(27 + rec + (fCompressed ? 4 : 0));
    // Check that the signature recovers to our own key.
    secp256k1_pubkey epk, rpk;
    ret = secp256k1_ec_pubkey_create(secp256k1_context_sign, &epk, keydata->data());
    Assert(ret);
    ret = secp256k1_ecdsa_recover(secp256k1_context_static, &rpk, &rsig, hash.data());
    Assert(ret);
    // Unlike the calls above, which return 1 on success, the comparison returns 0 when the keys
    // are equal.
    ret = secp256k1_ec_pubkey_cmp(secp256k1_context_static, &epk, &rpk);
    Assert(ret == 0);
    return true;
}

SchnorrKeyPair::SchnorrKeyPair(const CKey& key, const uint256* merkle_root)
{
    m_keypair = static_cast<unsigned char*>(LockedPool::Instance().Allocate(sizeof(secp256k1_keypair)));
    if (m_keypair == nullptr) throw std::bad_alloc();
    auto* kp = reinterpret_cast<secp256k1_keypair*>(m_keypair);
    bool ok = secp256k1_keypair_create(secp256k1_context_sign, kp, key.data());
    // A null pointer leaves the key untweaked. A root that IsNull tweaks by the key's own hash
    // alone, for an output without a script tree; another root commits to that tree.
    if (ok && merkle_root) {
        secp256k1_xonly_pubkey pubkey;
        int ret = secp256k1_keypair_xonly_pub(secp256k1_context_static, &pubkey, nullptr, kp);
        Assert(ret);
        unsigned char pubkey_bytes[32];
        ret = secp256k1_xonly_pubkey_serialize(secp256k1_context_static, pubkey_bytes, &pubkey);
        Assert(ret);
        const uint256 tweak = XOnlyPubKey(pubkey_bytes).TapTweakHash(merkle_root->IsNull() ? nullptr : merkle_root);
        // The library first negates the secret if the public key has an odd y, so the tweaked pair
        // signs for the taproot output key.
        ok = secp256k1_keypair_xonly_tweak_add(secp256k1_context_static, kp, tweak.data());
    }
    // A failed pair is left with a null m_keypair, which SignBip340 reports as false.
    if (!ok) Release();
}

SchnorrKeyPair::~SchnorrKeyPair()
{
    Release();
}

void SchnorrKeyPair::Release()
{
    // Sets the pointer to null at the end, so the destructor can call this again after a failed
    // construction without releasing twice.
    if (m_keypair == nullptr) return;
    SecureZero(m_keypair, sizeof(secp256k1_keypair));
    LockedPool::Instance().Release(m_keypair);
    m_keypair = nullptr;
}

bool SchnorrKeyPair::SignBip340(const uint256& hash, std::span<unsigned char> sig, const uint256& aux) const
{
    // The library writes 64 bytes whatever the span's length, so a wrong size must stop here.
    Assert(sig.size() == 64);
    if (!m_keypair) return false;
    auto* kp = reinterpret_cast<secp256k1_keypair*>(m_keypair);
    bool ok = secp256k1_schnorrsig_sign32(secp256k1_context_sign, sig.data(), hash.data(), kp, aux.data());
    if (ok) {
        // Verify what we made, so that a computation fault never leaks a bad signature.
        secp256k1_xonly_pubkey pubkey;
        secp256k1_keypair_xonly_pub(secp256k1_context_static, &pubkey, nullptr, kp);
        ok = secp256k1_schnorrsig_verify(secp256k1_context_static, sig.data(), hash.data(), 32, &pubkey);
    }
    // Wiped so that a caller who overlooks the result does not send out a faulty signature.
    if (!ok) SecureZero(sig.data(), sig.size());
    return ok;
}

bool CKey::SignBip340(const uint256& hash, std::span<unsigned char> sig, const uint256* merkle_root, const uint256& aux) const
{
    // The pair lives for this one call: created, tweaked if a root is given, and wiped when it
    // leaves scope. Signing many hashes with one key is cheaper with a SchnorrKeyPair kept by the
    // caller.
    SchnorrKeyPair kp(*this, merkle_root);
    Assert(sig.size() == 64);
    if (!kp.IsValid()) return false;
    return kp.SignBip340(hash, sig, aux);
}

CPrivKey CKey::ExportDer() const
{
    Assert(keydata);
    // Starts at SIZE bytes and is cut to the written length at the end: 8 + 32 + 141 + 33 = 214
    // bytes for a compressed key, 9 + 32 + 173 + 65 = 279 for an uncompressed one.
    CPrivKey der(SIZE, 0);
    secp256k1_pubkey pubkey;
    int ret = secp256k1_ec_pubkey_create(secp256k1_context_sign, &pubkey, keydata->data());
    Assert(ret);
    unsigned char* ptr = der.data();
    size_t pubkeylen;
    // The fixed blocks contain DER lengths that cover the public key behind them, so a begin
    // block, its middle block and the key's form must stay together.
    if (fCompressed) {
        std::memcpy(ptr, DER_BEGIN_COMPRESSED, sizeof(DER_BEGIN_COMPRESSED));
        ptr += sizeof(DER_BEGIN_COMPRESSED);
        std::memcpy(ptr, keydata->data(), 32);
        ptr += 32;
        std::memcpy(ptr, DER_MIDDLE_COMPRESSED, sizeof(DER_MIDDLE_COMPRESSED));
        ptr += sizeof(DER_MIDDLE_COMPRESSED);
        pubkeylen = CPubKey::COMPRESSED_SIZE;
        secp256k1_ec_pubkey_serialize(secp256k1_context_static, ptr, &pubkeylen, &pubkey, SECP256K1_EC_COMPRESSED);
        Assert(pubkeylen == 33);
    } else {
        std::memcpy(ptr, DER_BEGIN_UNCOMPRESSED, sizeof(DER_BEGIN_UNCOMPRESSED));
        ptr += sizeof(DER_BEGIN_UNCOMPRESSED);
        std::memcpy(ptr, keydata->data(), 32);
        ptr += 32;
        std::memcpy(ptr, DER_MIDDLE_UNCOMPRESSED, sizeof(DER_MIDDLE_UNCOMPRESSED));
        ptr += sizeof(DER_MIDDLE_UNCOMPRESSED);
        pubkeylen = 65;
        secp256k1_ec_pubkey_serialize(secp256k1_context_static, ptr, &pubkeylen, &pubkey, SECP256K1_EC_UNCOMPRESSED);
        Assert(pubkeylen == 65);
    }
    ptr += pubkeylen;
    der.resize(ptr - der.data());
    return der;
}

bool CKey::ImportDer(std::span<const unsigned char> der, const CPubKey& pubkey, bool skip_check)
{
    AllocateKeyData();
    // Parses straight into the key's own buffer, so the secret makes no stop in ordinary memory. A
    // failure drops the buffer and leaves the key empty.
    if (!ParseDerPrivateKey(keydata->data(), der)) {
        keydata.reset();
        return false;
    }
    // The parser does not read the public key inside the DER data, so the form comes from the
    // caller's pubkey.
    fCompressed = pubkey.IsCompressed();
    // Skipping saves a signature and a verification; the caller then vouches that pubkey belongs
    // to this secret. Otherwise a mismatch returns false while the secret stays loaded.
    if (skip_check) return true;
    return VerifyPubKey(pubkey);
}

ElligatorSwiftKey CKey::MakeEllSwiftPubKey(std::span<const std::byte> ent32) const
{
    Assert(keydata);
    Assert(ent32.size() == 32);
    std::array<std::byte, ElligatorSwiftKey::SIZE> encoded_pubkey;
    // A public key has many ElligatorSwift encodings; ent32 influences which one comes out, so
    // fresh entropy gives an encoding not seen before.
    int success = secp256k1_ellswift_create(secp256k1_context_sign, UCharCast(encoded_pubkey.data()),
                                            keydata->data(), UCharCast(ent32.data()));
    Assert(success);
    return ElligatorSwiftKey{encoded_pubkey};
}

ECDHSecret CKey::EllSwiftSharedSecret(const ElligatorSwiftKey& their_ellswift, const ElligatorSwiftKey& our_ellswift,
                                      bool initiating) const
{
    Assert(keydata);
    ECDHSecret output;
    // The shared secret is hashed over both encodings with the initiator's first. Both sides must
    // therefore order them by role and not by ownership, or they would arrive at different
    // secrets.
    const auto* ell_a = initiating ? &our_ellswift : &their_ellswift;
    const auto* ell_b = initiating ? &their_ellswift : &our_ellswift;
    // The argument after the key tells the library which side it belongs to: 0 for the first
    // encoding, 1 for the second.
    int success = secp256k1_ellswift_xdh(secp256k1_context_static, UCharCast(output.data()),
                                         UCharCast(ell_a->data().data()), UCharCast(ell_b->data().data()), keydata->data(),
                                         initiating ? 0 : 1, secp256k1_ellswift_xdh_hash_function_bip324, nullptr);
    Assert(success);
    return output;
}

std::vector<unsigned char> CKey::MakeMuSig2Nonce(MuSig2SecNonce& secnonce, const uint256& sighash,
                                                 const CPubKey& aggregate_pubkey,
                                                 const std::vector<CPubKey>& pubkeys) const
{
    Assert(keydata);
    secp256k1_musig_keyagg_cache keyagg_cache;
    // An empty vector stands for failure, here and at the later exits.
    if (!AggregateMuSig2PubKeys(pubkeys, keyagg_cache, aggregate_pubkey)) return {};

    const CPubKey our_pubkey = DerivePubKey();
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, our_pubkey.data(), our_pubkey.size())) return {};

    // Must be new for each signing session: two signatures on different messages with one nonce
    // would reveal the secret key.
    SecureKeyBuffer session_rand = MakeSecureKeyBuffer();
    StrongRandomBytes(*session_rand);
    secp256k1_musig_pubnonce pubnonce;
    if (secnonce.Raw() == nullptr) return {};
    // The key, the message and the aggregate are mixed into the nonce besides the random bytes,
    // which ties it to this signing. The secret half stays in secnonce; the public half is
    // serialised for the other signers.
    if (!secp256k1_musig_nonce_gen(secp256k1_context_sign, secnonce.Raw(), &pubnonce, session_rand->data(),
                                   keydata->data(), &pubkey, sighash.data(), &keyagg_cache, nullptr)) {
        return {};
    }
    std::vector<unsigned char> out(MUSIG2_PUBNONCE_SIZE);
    if (!secp256k1_musig_pubnonce_serialize(secp256k1_context_static, out.data(), &pubnonce)) return {};
    return out;
}

std::optional<uint256> CKey::MakeMuSig2PartialSignature(const uint256& sighash, const CPubKey& aggregate_pubkey,
                                                        const std::vector<CPubKey>& pubkeys,
                                                        const std::map<CPubKey, std::vector<unsigned char>>& pubnonces,
                                                        MuSig2SecNonce& secnonce, const MuSig2Tweaks& tweaks) const
{
    LockedKeyPair keypair;
    if (!secp256k1_keypair_create(secp256k1_context_sign, keypair.get(), keydata->data())) return std::nullopt;
    secp256k1_musig_keyagg_cache keyagg_cache;
    if (!AggregateMuSig2PubKeys(pubkeys, keyagg_cache, aggregate_pubkey)) return std::nullopt;
    // For the keys [A, B] the map must have exactly two entries, and the loop below then demands
    // one for A and one for B, so a stranger's nonce cannot slip into the sum.
    if (pubnonces.size() != pubkeys.size()) return std::nullopt;

    const CPubKey our_pubkey = DerivePubKey();
    std::vector<secp256k1_musig_pubnonce> nonces(pubkeys.size());
    std::vector<const secp256k1_musig_pubnonce*> nonce_ptrs(pubkeys.size());
    std::optional<size_t> our_index;
    secp256k1_pubkey our_secp_pubkey;
    for (size_t i = 0; i < pubkeys.size(); ++i) {
        const auto it = pubnonces.find(pubkeys[i]);
        if (it == pubnonces.end() || it->second.size() != MUSIG2_PUBNONCE_SIZE) return std::nullopt;
        secp256k1_pubkey parsed;
        if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &parsed, pubkeys[i].data(), pubkeys[i].size())) return std::nullopt;
        // Our own place and parsed key are noted here for the check of our partial signature at
        // the end.
        if (pubkeys[i] == our_pubkey) {
            our_index = i;
            our_secp_pubkey = parsed;
        }
        if (!secp256k1_musig_pubnonce_parse(secp256k1_context_static, &nonces[i], it->second.data())) return std::nullopt;
        nonce_ptrs[i] = &nonces[i];
    }
    // We are no participant. Leaving here, before the signing step, keeps the secret nonce
    // unspent.
    if (!our_index) return std::nullopt;

    secp256k1_musig_aggnonce aggnonce;
    if (!secp256k1_musig_nonce_agg(secp256k1_context_static, &aggnonce, nonce_ptrs.data(), nonce_ptrs.size())) return std::nullopt;
    // The tweaks have to be in the cache before the nonces are processed, because the session's
    // challenge covers the tweaked aggregate key. Applied later, the partial signatures would not
    // add up to one for that key.
    if (!ApplyMuSig2Tweaks(keyagg_cache, tweaks)) return std::nullopt;
    secp256k1_musig_session session;
    if (!secp256k1_musig_nonce_process(secp256k1_context_static, &session, &aggnonce, sighash.data(), &keyagg_cache)) return std::nullopt;

    if (secnonce.Raw() == nullptr) return std::nullopt;
    secp256k1_musig_partial_sig psig;
    const bool signed_ok = secp256k1_musig_partial_sign(secp256k1_context_static, &psig, secnonce.Raw(), keypair.get(),
                                                        &keyagg_cache, &session);
    // Whatever happened, this nonce must never sign again.
    secnonce.Wipe();
    if (!signed_ok) return std::nullopt;
    // Checks our share against our own public nonce and key before it goes out. The nonce is
    // already spent, so a failure here calls for a new round with new nonces.
    if (!secp256k1_musig_partial_sig_verify(secp256k1_context_static, &psig, nonce_ptrs[*our_index], &our_secp_pubkey,
                                            &keyagg_cache, &session)) {
        return std::nullopt;
    }
    uint256 result;
    if (!secp256k1_musig_partial_sig_serialize(secp256k1_context_static, result.data(), &psig)) return std::nullopt;
    return result;
}

bool CKey::DeriveChild(CKey& child, ChainCode& child_cc, unsigned int nChild, const ChainCode& cc) const
{
    Assert(IsValid());
    Assert(IsCompressed());
    // Receives the 64-byte hash: the first half is the tweak added to the secret, the second half
    // the child's chain code. Together with the parent the tweak gives the child's secret, hence
    // the locked memory.
    LockedBytes vout(64);
    std::span<unsigned char, 64> out{vout.data(), 64};
    // Indexes below 2^31 hash the public key, so CPubKey::DeriveChild reaches the matching child
    // without the secret. From 0x80000000 on the derivation is hardened: the secret itself is
    // hashed behind a zero byte, and a public key cannot follow.
    if ((nChild >> 31) == 0) {
        const CPubKey pubkey = DerivePubKey();
        Assert(pubkey.size() == CPubKey::COMPRESSED_SIZE);
        BIP32Hash(std::span<const unsigned char, 32>{cc.data(), 32}, nChild, pubkey[0],
                  std::span<const unsigned char, 32>{pubkey.data() + 1, 32}, out);
    } else {
        Assert(size() == 32);
        BIP32Hash(std::span<const unsigned char, 32>{cc.data(), 32}, nChild, 0,
                  std::span<const unsigned char, 32>{keydata->data(), 32}, out);
    }
    // cc has been hashed by now, so child_cc may be the same object.
    std::memcpy(child_cc.data(), vout.data() + 32, 32);
    // The child starts as a copy of the parent's secret and the tweak is added in place, modulo
    // the group order. A tweak not below the order or a sum of zero fails and empties the child;
    // its chain code has been written all the same.
    child.SetSecret(*keydata, true);
    const bool ret = child.keydata && secp256k1_ec_seckey_tweak_add(secp256k1_context_static, child.keydata->data(), vout.data());
    if (!ret) child.keydata.reset();
    return ret;
}

void ReleaseOptionalKey(std::optional<CKey>& key)
{
    // The key's buffer wipes itself when the key is destroyed.
    if (key) key.reset();
}

// Extended keys.

namespace {

// BIP 328: the chain code of the synthetic xpub of a MuSig2 aggregate.
constexpr unsigned char MUSIG2_SYNTHETIC_CHAINCODE[32] = {
    0x86, 0x80, 0x87, 0xca, 0x02, 0xa6, 0xf9, 0x74, 0xc4, 0x59, 0x89, 0x24, 0xc3, 0x6b, 0x57, 0x76,
    0x2d, 0x32, 0xcb, 0x45, 0x71, 0x71, 0x67, 0xe3, 0x00, 0x62, 0x2c, 0x71, 0x67, 0xe3, 0x89, 0x65};

// The first four bytes of the key id. They hint at the parent but do not prove it, since different
// keys can share them.
void CopyFingerprint(std::array<unsigned char, 4>& fp, const CPubKey& pubkey)
{
    const CKeyID id = pubkey.GetID();
    std::memcpy(fp.data(), id.data(), 4);
}

//! CopyFingerprint for the parent of a public derivation: children of one
//! parent come in runs, and the key id costs two hashes.
void CopyParentFingerprint(std::array<unsigned char, 4>& fp, const CPubKey& parent)
{
    // A cache of one key per thread. Size 0 belongs to no valid key, so the first valid parent is
    // computed.
    thread_local std::array<unsigned char, CPubKey::SIZE> last_key{};
    thread_local size_t last_size{0};
    thread_local std::array<unsigned char, 4> last_fp{};
    if (parent.size() != last_size || !std::equal(parent.begin(), parent.end(), last_key.begin())) {
        CopyFingerprint(last_fp, parent);
        std::copy(parent.begin(), parent.end(), last_key.begin());
        last_size = parent.size();
    }
    fp = last_fp;
}

} // namespace

namespace {

//! point += tweak·G with the library; false when the tweak is not below the
//! order or the sum is the point at infinity.
bool LibraryAddTweakTimesG(secp256k1_pubkey& point, const unsigned char* tweak)
{
    // The tweak times the generator from the signing context's table, plus
    // the point, costs less than a general tweak. A tweak the table refuses
    // (zero, or not below the order) takes the library's tweak, which accepts
    // zero and refuses the rest; both ways fail on the point at infinity.
    secp256k1_pubkey tweak_point;
    // The null test lets this work before InitKeyContext as well, through the static context
    // below.
    if (secp256k1_context_sign && secp256k1_ec_pubkey_create(secp256k1_context_sign, &tweak_point, tweak)) {
        const secp256k1_pubkey* terms[2]{&point, &tweak_point};
        secp256k1_pubkey sum;
        if (!secp256k1_ec_pubkey_combine(secp256k1_context_static, &sum, terms, 2)) return false;
        point = sum;
        return true;
    }
    return secp256k1_ec_pubkey_tweak_add(secp256k1_context_static, &point, tweak);
}

//! child = parent + tweak·G as compressed keys (33 bytes) with the library.
bool LibraryTweakKey(const unsigned char* parent, const unsigned char* tweak, unsigned char* child)
{
    secp256k1_pubkey point;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, parent, CPubKey::COMPRESSED_SIZE)) return false;
    if (!LibraryAddTweakTimesG(point, tweak)) return false;
    size_t len{CPubKey::COMPRESSED_SIZE};
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, child, &len, &point, SECP256K1_EC_COMPRESSED);
    return true;
}

// The parent and the child of the last derivation on this thread, decoded:
// children of one parent are derived in runs, and a taproot output key is
// tweaked from the key just derived; decoding a key costs a square root.
struct DecodedKey {
    // True only while bytes and point describe the same key, so readers test it first.
    bool set{false};
    std::array<unsigned char, CPubKey::COMPRESSED_SIZE> bytes{};
    pubkey_tweak::Point point;
};
// Kept per thread, so they need no lock; they hold public points and no secrets.
thread_local DecodedKey g_last_parent;
thread_local DecodedKey g_last_child;
//! The x of the taproot output key this thread tweaked last, which the
//! output script's check asks about next.
thread_local std::optional<std::array<unsigned char, XOnlyPubKey::SIZE>> g_last_tap_x;

//! child = parent + tweak·G as compressed keys; false when the parent is no
//! key, the tweak is not below the order or the sum is infinity.
bool TweakKey(const unsigned char* parent, const unsigned char* tweak, unsigned char* child)
{
    if (!g_own_tweak_arithmetic) return LibraryTweakKey(parent, tweak, child);
    if (!g_last_parent.set || !std::equal(g_last_parent.bytes.begin(), g_last_parent.bytes.end(), parent)) {
        // Cleared before the decoder writes to the point: if it fails, the old bytes must not be
        // taken for the key of a half-written point.
        g_last_parent.set = false;
        if (!pubkey_tweak::DecodeCompressed(parent, g_last_parent.point)) return false;
        std::copy(parent, parent + CPubKey::COMPRESSED_SIZE, g_last_parent.bytes.begin());
        g_last_parent.set = true;
    }
    pubkey_tweak::Point sum;
    // The sum gets its own variable, since the cached parent is needed unchanged for the next
    // sibling.
    if (!pubkey_tweak::AddTweakTimesG(g_last_parent.point, tweak, sum)) return false;
    pubkey_tweak::EncodeCompressed(sum, child);
    // Remembered for EvenPointOf and IsFullyValid, which can then skip the square root for this
    // key.
    std::copy(child, child + CPubKey::COMPRESSED_SIZE, g_last_child.bytes.begin());
    g_last_child.point = sum;
    g_last_child.set = true;
    return true;
}

//! The point with x coordinate x (32 bytes) and even y; false when there is none.
bool EvenPointOf(const unsigned char* x, pubkey_tweak::Point& point)
{
    // The encoding starts with the parity byte, so x is at offset 1. An x-only key means the point
    // with even y; a child with odd y therefore has to be negated, which keeps its x.
    if (g_last_child.set && std::equal(x, x + XOnlyPubKey::SIZE, g_last_child.bytes.begin() + 1)) {
        point = pubkey_tweak::HasOddY(g_last_child.point) ? pubkey_tweak::Negated(g_last_child.point) : g_last_child.point;
        return true;
    }
    return pubkey_tweak::LiftEvenY(x, point);
}

//! The x-only key of x (32 bytes) plus tweak·G: its x and whether its y is
//! odd; false when x is no key, the tweak is not below the order or the sum
//! is infinity.
bool TweakXOnlyKey(const unsigned char* x, const unsigned char* tweak, unsigned char* out, bool& odd)
{
    if (g_own_tweak_arithmetic) {
        pubkey_tweak::Point point;
        // The tweak is added in place, so the lifted point is gone afterwards and a cached child
        // is untouched, being only copied from.
        if (!EvenPointOf(x, point) || !pubkey_tweak::AddTweakTimesG(point, tweak, point)) return false;
        pubkey_tweak::EncodeX(point, out);
        odd = pubkey_tweak::HasOddY(point);
        return true;
    }
    unsigned char full[CPubKey::COMPRESSED_SIZE];
    // The prefix for even y, which is the point an x-only key stands for.
    full[0] = 0x02;
    std::copy(x, x + XOnlyPubKey::SIZE, full + 1);
    secp256k1_pubkey point;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, full, sizeof(full)) ||
        !LibraryAddTweakTimesG(point, tweak)) {
        return false;
    }
    int parity{-1};
    secp256k1_xonly_pubkey out_xonly;
    // Drops y but reports its parity, 1 for odd. Callers need that bit, because a taproot
    // script-path spend has to state it.
    if (!secp256k1_xonly_pubkey_from_pubkey(secp256k1_context_static, &out_xonly, &parity, &point)) return false;
    secp256k1_xonly_pubkey_serialize(secp256k1_context_static, out, &out_xonly);
    odd = parity == 1;
    return true;
}

} // namespace

// The parents and tweaks cover the edges: zero, the order and just below it,
// a sum at infinity, digits that carry, a first addition that doubles and one
// that cancels.
bool OwnTweakArithmeticAgrees()
{
    // Entry 0 stays zero, a tweak that leaves the parent as it is. Entry 1 is the order itself,
    // which must be refused, and entry 2 the largest value allowed.
    std::array<std::array<unsigned char, 32>, 7> tweaks{};
    tweaks[1] = pubkey_tweak::GROUP_ORDER;
    tweaks[2] = pubkey_tweak::GROUP_ORDER;
    tweaks[2][31] -= 1;
    tweaks[3].fill(0x80);
    tweaks[4].fill(0x7F);
    // The product is cut to a byte, so the bytes run 0x9D, then 0x13A cut to 0x3A, and so on: a
    // fixed pattern without regularity.
    for (size_t i = 0; i < 32; ++i) tweaks[5][i] = static_cast<unsigned char>(0x9D * (i + 1));
    // Lowest digit 5: on the parents 5·G and -5·G the first addition doubles
    // or cancels.
    tweaks[6] = tweaks[5];
    tweaks[6][31] = 0x05;
    // Byte 31 is the lowest, so bits 0 to 10 of the tweak now read 5.
    tweaks[6][30] &= 0xF8;
    std::vector<std::array<unsigned char, 32>> secrets(5);
    // Byte 3 has the weight 2^224, so these secrets are b·(2^224 + 1) for b = 1, 2 and 0x5A.
    for (size_t k = 0; k < 3; ++k) {
        const unsigned char byte{std::array<unsigned char, 3>{1, 2, 0x5A}[k]};
        secrets[k][31] = byte;
        secrets[k][3] = byte;
    }
    secrets[3][31] = 5;
    // Negating 5 modulo the order gives the parent -5·G.
    secrets[4] = secrets[3];
    if (!secp256k1_ec_seckey_negate(secp256k1_context_static, secrets[4].data())) return false;
    std::vector<pubkey_tweak::Point> points;
    std::vector<std::array<unsigned char, 32>> all_tweaks;
    std::vector<std::optional<std::array<unsigned char, CPubKey::COMPRESSED_SIZE>>> expected;
    for (const auto& secret : secrets) {
        secp256k1_pubkey parent_point;
        if (!secp256k1_ec_pubkey_create(secp256k1_context_sign, &parent_point, secret.data())) return false;
        unsigned char parent[CPubKey::COMPRESSED_SIZE];
        size_t len{sizeof(parent)};
        secp256k1_ec_pubkey_serialize(secp256k1_context_static, parent, &len, &parent_point, SECP256K1_EC_COMPRESSED);
        pubkey_tweak::Point point;
        if (!pubkey_tweak::DecodeCompressed(parent, point)) return false;
        // The negation of the secret as a tweak: the sum is infinity.
        std::array<unsigned char, 32> negated{secret};
        if (!secp256k1_ec_seckey_negate(secp256k1_context_static, negated.data())) return false;
        // Five parents with eight tweaks each make 40 cases.
        for (const auto& tweak : {tweaks[0], tweaks[1], tweaks[2], tweaks[3], tweaks[4], tweaks[5], tweaks[6], negated}) {
            std::array<unsigned char, CPubKey::COMPRESSED_SIZE> library_child;
            // A refusal by the library is an expected result too: it is stored as nullopt, and the
            // project's arithmetic must refuse the same case.
            const bool library_ok{LibraryTweakKey(parent, tweak.data(), library_child.data())};
            points.push_back(point);
            all_tweaks.push_back(tweak);
            expected.push_back(library_ok ? std::optional{library_child} : std::nullopt);
        }
    }
    const auto agrees{[&](size_t k, bool ok, const pubkey_tweak::Point& sum) {
        // The batch below repeats the cases, and the remainder leads back to the right answer:
        // with 40 cases, entry 45 is compared with expected[5].
        const auto& want{expected[k % expected.size()]};
        if (ok != want.has_value()) return false;
        if (!ok) return true;
        std::array<unsigned char, CPubKey::COMPRESSED_SIZE> own_child;
        pubkey_tweak::EncodeCompressed(sum, own_child.data());
        return own_child == *want;
    }};
    for (size_t k = 0; k < points.size(); ++k) {
        pubkey_tweak::Point sum;
        if (!agrees(k, pubkey_tweak::AddTweakTimesG(points[k], all_tweaks[k].data(), sum), sum)) return false;
    }
    const size_t cases{points.size()};
    // Repeats the whole set until the batch reaches the size from which additions share their
    // conversions, so that this path is compared as well as the single additions above.
    while (points.size() < pubkey_tweak::AFFINE_BATCH_MIN) {
        for (size_t k = 0; k < cases; ++k) {
            points.push_back(points[k]);
            all_tweaks.push_back(all_tweaks[k]);
        }
    }
    std::vector<pubkey_tweak::Point> sums(points.size());
    // A plain array, since std::vector<bool> packs its bits and cannot be viewed as a span of
    // bool.
    std::unique_ptr<bool[]> ok{new bool[points.size()]};
    pubkey_tweak::AddTweaksTimesG(points, all_tweaks, sums, std::span<bool>{ok.get(), points.size()});
    for (size_t k = 0; k < points.size(); ++k) {
        if (!agrees(k, ok[k], sums[k])) return false;
    }
    return true;
}

namespace {

// What a PublicDerivationRun derived ahead on this thread.
struct RunChild {
    // Stays false when the parent does not decode or this index has no valid child.
    bool ok{false};
    uint256 chaincode;
    uint256 tweak;
    std::array<unsigned char, CPubKey::COMPRESSED_SIZE> key{};
    pubkey_tweak::Point point;
    // The taproot output key of the child's x-only key without a script tree.
    bool tap_done{false};
    // This and the two fields below mean something only once tap_done is set.
    bool tap_ok{false};
    bool tap_odd{false};
    std::array<unsigned char, XOnlyPubKey::SIZE> tap_x{};
};
struct DerivedRun {
    std::array<unsigned char, CPubKey::COMPRESSED_SIZE> parent{};
    uint256 chaincode;
    uint32_t first{0};
    //! The index after the last one asked of this parent: a parent asked
    //! for consecutive children is derived ahead, any other one by one.
    uint32_t next{0};
    // Entry k is the child at index first + k. Empty until the parent is asked for consecutive
    // indexes.
    std::vector<RunChild> children;
};
struct RunState {
    // Set by PublicDerivationRun together with end, the first index that is no longer derived
    // ahead.
    bool active{false};
    uint32_t end{0};
    // A run per parent: a descriptor with many keys derives each at the
    // same index in turn, and a parent evicted before its next turn would
    // be derived ahead again at every index.
    std::vector<DerivedRun> runs;
    // The runs by the first bytes of their parents' chain codes.
    std::unordered_multimap<uint64_t, size_t> by_chaincode;
    // The child the last derivation took, which a taproot tweak follows.
    size_t last_run{0};
    // last_run and last_pos index into runs and its children, and hold only while has_last is
    // true.
    size_t last_pos{0};
    bool has_last{false};
};
thread_local RunState g_run;
thread_local uint64_t g_public_derivations{0};
constexpr uint32_t RUN_MAX{1024};
//! Children held ahead across the runs of a thread, so that the memory of
//! a run does not grow with the keys of a descriptor: with more parents,
//! each is derived ahead in shorter stretches.
constexpr size_t RUN_BUDGET{8 * RUN_MAX};
//! Parents beyond this many are derived one by one: shorter stretches
//! would no longer share their conversions.
constexpr size_t RUN_PARENTS_MAX{RUN_BUDGET / pubkey_tweak::AFFINE_BATCH_MIN};

//! count children of (parent, cc) from index on, derived in one pass.
void FillRun(DerivedRun& run, const CPubKey& parent, const uint256& cc, uint32_t index, uint32_t count)
{
    run.first = index;
    g_public_derivations += count;
    // Replaces the former stretch, so pointers to its children that RunChildFor returned earlier
    // are no longer valid.
    run.children.assign(count, RunChild{});
    std::vector<std::array<unsigned char, 32>> tweaks(count);
    for (uint32_t k = 0; k < count; ++k) {
        unsigned char out[64];
        // The same hash as in a single derivation: the first 32 bytes are the tweak, the rest the
        // chain code.
        BIP32Hash(std::span<const unsigned char, 32>{cc.data(), 32}, index + k, parent[0],
                  std::span<const unsigned char, 32>{parent.data() + 1, 32}, out);
        std::copy(out, out + 32, tweaks[k].begin());
        std::copy(out, out + 32, run.children[k].tweak.begin());
        std::copy(out + 32, out + 64, run.children[k].chaincode.begin());
    }
    pubkey_tweak::Point parent_point;
    // With a bad parent the children keep ok false but have their chain codes and tweaks, just as
    // a failed single derivation leaves them.
    if (!pubkey_tweak::DecodeCompressed(parent.data(), parent_point)) return;
    const std::vector<pubkey_tweak::Point> points(count, parent_point);
    std::vector<pubkey_tweak::Point> sums(count);
    std::unique_ptr<bool[]> ok{new bool[count]};
    pubkey_tweak::AddTweaksTimesG(points, tweaks, sums, std::span<bool>{ok.get(), count});
    for (uint32_t k = 0; k < count; ++k) {
        RunChild& child{run.children[k]};
        child.ok = ok[k];
        // A refused tweak costs this index alone; the rest of the stretch stands.
        if (!child.ok) continue;
        child.point = sums[k];
        pubkey_tweak::EncodeCompressed(sums[k], child.key.data());
    }
}

//! The run of (parent, cc), made when there is none yet and room for one;
//! null otherwise.
DerivedRun* RunOf(const CPubKey& parent, const uint256& cc, uint32_t index, bool& made)
{
    made = false;
    // Eight bytes of the chain code serve as the hash. Different parents may share them, so the
    // loop compares the full chain code and key.
    const uint64_t hash{ReadLE64(cc.data())};
    auto& runs{g_run.runs};
    const auto [from, to]{g_run.by_chaincode.equal_range(hash)};
    for (auto it{from}; it != to; ++it) {
        DerivedRun& run{runs[it->second]};
        if (run.chaincode == cc && std::equal(run.parent.begin(), run.parent.end(), parent.begin())) return &run;
    }
    if (runs.size() >= RUN_PARENTS_MAX) return nullptr;
    // Growing the vector can move the runs, which is why the map and last_run store positions and
    // not pointers.
    DerivedRun& run{runs.emplace_back()};
    std::copy(parent.begin(), parent.end(), run.parent.begin());
    run.chaincode = cc;
    run.first = index;
    g_run.by_chaincode.emplace(hash, runs.size() - 1);
    made = true;
    return &run;
}

//! The run's child of (parent, cc) at index, derived now with the next
//! children when the parent was asked for the index before; null outside a
//! run and for a child to derive by itself.
const RunChild* RunChildFor(const CPubKey& parent, const uint256& cc, uint32_t index)
{
    // Cleared before the early exits, so that after a child derived by itself RunTapFor does not
    // answer from an older one.
    g_run.has_last = false;
    if (!g_own_tweak_arithmetic || !g_run.active || index >= g_run.end) return nullptr;
    bool made;
    DerivedRun* run{RunOf(parent, cc, index, made)};
    if (!run) return nullptr;
    // A new run has next 0, so without the test of made a first request for index 0 would pass as
    // consecutive.
    const bool consecutive{!made && index == run->next};
    run->next = index + 1;
    // With one parent and end 1000, index 0 makes the run and returns null. Index 1 is consecutive
    // and fills min(999, 1024, share) = 999 children, and indexes 2 to 999 are then served from
    // them.
    if (index < run->first || index - run->first >= run->children.size()) {
        // A parent asked once (a step of a path) is not derived ahead.
        if (!consecutive) return nullptr;
        // RunOf returned a run, so the divisor is at least 1. With 16 parents the budget gives
        // each 8192 / 16 = 512 children, unless the batch minimum is higher.
        const size_t share{std::max(pubkey_tweak::AFFINE_BATCH_MIN, RUN_BUDGET / g_run.runs.size())};
        // index is below end here, so at least one child is derived.
        const auto count{static_cast<uint32_t>(std::min<size_t>({g_run.end - index, RUN_MAX, share}))};
        FillRun(*run, parent, cc, index, count);
    }
    g_run.last_run = static_cast<size_t>(run - g_run.runs.data());
    g_run.last_pos = index - run->first;
    g_run.has_last = true;
    return &run->children[g_run.last_pos];
}

//! The run's taproot output key (no script tree) of x when x is the key the
//! last derivation took, tweaked now for the rest of its run when not yet;
//! null otherwise.
const RunChild* RunTapFor(const unsigned char* x)
{
    if (!g_own_tweak_arithmetic || !g_run.active || !g_run.has_last) return nullptr;
    DerivedRun& run{g_run.runs[g_run.last_run]};
    RunChild& last{run.children[g_run.last_pos]};
    // Matches only the child derived last, comparing x behind the parity byte. Another key is left
    // to the single tweak.
    if (!last.ok || !std::equal(x, x + XOnlyPubKey::SIZE, last.key.begin() + 1)) return nullptr;
    if (!last.tap_done) {
        std::vector<size_t> todo;
        std::vector<pubkey_tweak::Point> points;
        std::vector<std::array<unsigned char, 32>> tweaks;
        // Starts at the child in hand, because indexes rise within a run and earlier children have
        // had their turn.
        for (size_t k = g_run.last_pos; k < run.children.size(); ++k) {
            const RunChild& child{run.children[k]};
            if (!child.ok || child.tap_done) continue;
            todo.push_back(k);
            // The taproot tweak applies to the even-y point of the internal key, so a child with
            // odd y is negated first.
            points.push_back(pubkey_tweak::HasOddY(child.point) ? pubkey_tweak::Negated(child.point) : child.point);
            const XOnlyPubKey internal{std::span<const unsigned char>{child.key.data() + 1, XOnlyPubKey::SIZE}};
            const uint256 tweak{internal.TapTweakHash(nullptr)};
            std::copy(tweak.begin(), tweak.end(), tweaks.emplace_back().begin());
        }
        std::vector<pubkey_tweak::Point> sums(todo.size());
        std::unique_ptr<bool[]> ok{new bool[todo.size()]};
        pubkey_tweak::AddTweaksTimesG(points, tweaks, sums, std::span<bool>{ok.get(), todo.size()});
        for (size_t t = 0; t < todo.size(); ++t) {
            RunChild& child{run.children[todo[t]]};
            // Set for a refused tweak too, so it is not tried again; tap_ok tells the two apart.
            child.tap_done = true;
            child.tap_ok = ok[t];
            if (!child.tap_ok) continue;
            pubkey_tweak::EncodeX(sums[t], child.tap_x.data());
            child.tap_odd = pubkey_tweak::HasOddY(sums[t]);
        }
    }
    return &last;
}

} // namespace

// Keeps the outer scope's settings, so runs can be nested on a thread; the destructor puts them
// back.
PublicDerivationRun::PublicDerivationRun(uint32_t end) : m_outer_active{g_run.active}, m_outer_end{g_run.end}
{
    g_run.active = true;
    g_run.end = end;
}

PublicDerivationRun::~PublicDerivationRun()
{
    g_run.active = m_outer_active;
    g_run.end = m_outer_end;
    // Only the end of the outermost scope frees the children. last_run would point into the
    // cleared vector, so has_last is reset with it.
    if (!g_run.active) {
        g_run.runs.clear();
        g_run.runs.shrink_to_fit();
        g_run.by_chaincode.clear();
        g_run.has_last = false;
    }
}

// Includes children derived ahead that nobody asked for, so it can exceed the number of
// DeriveChild calls.
uint64_t PublicChildDerivationsOnThisThread() { return g_public_derivations; }

bool CPubKey::DeriveChild(CPubKey& child, uint256& child_cc, unsigned int nChild, const uint256& cc, uint256* tweak) const
{
    const CPubKey& parent = *this;
    Assert(IsValid());
    // A hardened child needs the secret, so asking a public key for one is a programming error and
    // not a failed derivation.
    Assert((nChild >> 31) == 0);
    Assert(size() == COMPRESSED_SIZE);
    if (const RunChild* ahead{RunChildFor(parent, cc, nChild)}) {
        child_cc = ahead->chaincode;
        if (tweak) *tweak = ahead->tweak;
        // Tested after the chain code and tweak are handed over, so a failure leaves the same
        // outputs as the single derivation below.
        if (!ahead->ok) return false;
        child = CPubKey{std::span<const unsigned char>{ahead->key.data(), ahead->key.size()}};
        // Notes the child as TweakKey would, so a taproot tweak or validity check that follows
        // finds its point decoded.
        g_last_child.bytes = ahead->key;
        g_last_child.point = ahead->point;
        g_last_child.set = true;
        return true;
    }
    ++g_public_derivations;
    unsigned char out[64];
    BIP32Hash(std::span<const unsigned char, 32>{cc.data(), 32}, nChild, parent[0],
              std::span<const unsigned char, 32>{parent.data() + 1, 32}, out);
    std::memcpy(child_cc.data(), out + 32, 32);
    if (tweak) std::memcpy(tweak->data(), out, 32);
    // The result goes to a buffer first, so child may be the parent object and keeps its value on
    // failure.
    unsigned char pub[CPubKey::COMPRESSED_SIZE];
    if (!TweakKey(parent.data(), out, pub)) return false;
    child = CPubKey{std::span<const unsigned char>{pub, sizeof(pub)}};
    return true;
}

bool XOnlyPubKey::IsFullyValid() const
{
    if (g_own_tweak_arithmetic) {
        // The x of a point this thread just computed needs no square root.
        const unsigned char* x{m_keydata.data()};
        if (g_last_child.set && std::equal(x, x + SIZE, g_last_child.bytes.begin() + 1)) return true;
        if (g_last_tap_x && std::equal(x, x + SIZE, g_last_tap_x->begin())) return true;
        pubkey_tweak::Point point;
        // The point itself is not needed: x is valid exactly when some curve point has it.
        return pubkey_tweak::LiftEvenY(x, point);
    }
    secp256k1_xonly_pubkey point;
    return secp256k1_xonly_pubkey_parse(secp256k1_context_static, &point, m_keydata.data());
}

std::optional<std::pair<XOnlyPubKey, bool>> XOnlyPubKey::ApplyTapTweak(const uint256* merkle_root) const
{
    // Runs precompute only the tweak without a script tree, since a root differs from key to key
    // and is not known ahead.
    if (const RunChild* ahead{merkle_root ? nullptr : RunTapFor(m_keydata.data())}) {
        if (!ahead->tap_ok) return std::nullopt;
        g_last_tap_x = ahead->tap_x;
        return std::pair{XOnlyPubKey{std::span<const unsigned char>{ahead->tap_x.data(), ahead->tap_x.size()}}, ahead->tap_odd};
    }
    const uint256 tweak{TapTweakHash(merkle_root)};
    std::pair<XOnlyPubKey, bool> ret;
    if (!TweakXOnlyKey(m_keydata.data(), tweak.data(), ret.first.m_keydata.data(), ret.second)) return std::nullopt;
    // Lets IsFullyValid accept the output key without a square root. The library path does not
    // consult this note.
    if (g_own_tweak_arithmetic) std::copy(ret.first.begin(), ret.first.end(), g_last_tap_x.emplace().begin());
    return ret;
}

void CExtPrivKey::FromSeed(std::span<const std::byte> seed)
{
    // The HMAC key that BIP 32 fixes for master keys; another one would turn the same seed into
    // other keys. Written as single characters, so no terminating zero is counted.
    static constexpr unsigned char hashkey[] = {'B', 'i', 't', 'c', 'o', 'i', 'n', ' ', 's', 'e', 'e', 'd'};
    LockedBytes vout(64);
    HMACSHA512 hmac{hashkey, sizeof(hashkey)};
    hmac.Write(UCharCast(seed.data()), seed.size()).Finalize(vout.data());
    // The hasher's state has absorbed the seed.
    SecureZero(&hmac, sizeof(hmac));
    // The left half is the master secret and the right half the chain code. Should the left half
    // be no valid secret, key ends up empty.
    key.SetSecret(std::span<const unsigned char>{vout.data(), 32}, true);
    std::memcpy(chaincode.data(), vout.data() + 32, 32);
    nDepth = 0;
    nChild = 0;
    vchFingerprint.fill(0);
}

bool CExtPrivKey::DeriveChild(CExtPrivKey& out, unsigned int _nChild) const
{
    // Depth is stored in one byte, so a key at depth 255 has no children.
    if (nDepth == std::numeric_limits<unsigned char>::max()) return false;
    out.nDepth = nDepth + 1;
    CopyFingerprint(out.vchFingerprint, key.DerivePubKey());
    out.nChild = _nChild;
    // By now out has its new depth, index and fingerprint, so after a false result it must be
    // discarded.
    return key.DeriveChild(out.key, out.chaincode, _nChild, chaincode);
}

CExtPubKey CExtPrivKey::ToPublic() const
{
    // Chain code and position carry over unchanged, so unhardened children of the public key match
    // those of the private one.
    CExtPubKey ret;
    ret.nDepth = nDepth;
    ret.vchFingerprint = vchFingerprint;
    ret.nChild = nChild;
    ret.chaincode = chaincode;
    ret.pubkey = key.DerivePubKey();
    return ret;
}

void CExtPrivKey::EncodeBytes(unsigned char code[BIP32_EXTKEY_SIZE]) const
{
    // The layout has 74 bytes: depth at 0, parent fingerprint from 1, big-endian index from 5,
    // chain code from 9 and 33 key bytes from 41.
    code[0] = nDepth;
    std::memcpy(code + 1, vchFingerprint.data(), 4);
    WriteBE32(code + 5, nChild);
    std::memcpy(code + 9, chaincode.data(), 32);
    // Pads the 32-byte secret to the length of a compressed public key. Those begin with 0x02 or
    // 0x03, so this byte tells the two kinds apart.
    code[41] = 0;
    Assert(key.size() == 32);
    std::memcpy(code + 42, key.data(), 32);
}

void CExtPrivKey::DecodeBytes(const unsigned char code[BIP32_EXTKEY_SIZE])
{
    nDepth = code[0];
    std::memcpy(vchFingerprint.data(), code + 1, 4);
    nChild = ReadBE32(code + 5);
    std::memcpy(chaincode.data(), code + 9, 32);
    key.SetSecret(std::span<const unsigned char>{code + 42, 32}, true);
    const bool zero_fp = vchFingerprint == std::array<unsigned char, 4>{};
    // There is no return value: an empty key is the sign of failure. A master key, at depth 0, has
    // neither an index nor a parent, and the pad byte must be zero.
    if ((nDepth == 0 && (nChild != 0 || !zero_fp)) || code[41] != 0) key = CKey();
}

bool CExtPubKey::DeriveChild(CExtPubKey& out, unsigned int _nChild, uint256* tweak) const
{
    if (nDepth == std::numeric_limits<unsigned char>::max()) return false;
    out.nDepth = nDepth + 1;
    // Goes through the one-key cache, since deriving many children asks for the same parent's
    // fingerprint again and again.
    CopyParentFingerprint(out.vchFingerprint, pubkey);
    out.nChild = _nChild;
    return pubkey.DeriveChild(out.pubkey, out.chaincode, _nChild, chaincode, tweak);
}

void CExtPubKey::EncodeBytes(unsigned char code[BIP32_EXTKEY_SIZE]) const
{
    code[0] = nDepth;
    std::memcpy(code + 1, vchFingerprint.data(), 4);
    WriteBE32(code + 5, nChild);
    std::memcpy(code + 9, chaincode.data(), 32);
    Assert(pubkey.size() == CPubKey::COMPRESSED_SIZE);
    std::memcpy(code + 41, pubkey.data(), CPubKey::COMPRESSED_SIZE);
}

void CExtPubKey::EncodeVersionedBytes(unsigned char code[BIP32_EXTKEY_WITH_VERSION_SIZE]) const
{
    // Four version bytes in front of the 74 make 78 in all.
    std::memcpy(code, version.data(), 4);
    EncodeBytes(code + 4);
}

void CExtPubKey::DecodeBytes(const unsigned char code[BIP32_EXTKEY_SIZE])
{
    nDepth = code[0];
    std::memcpy(vchFingerprint.data(), code + 1, 4);
    nChild = ReadBE32(code + 5);
    std::memcpy(chaincode.data(), code + 9, 32);
    // Admits compressed keys only. An encoded private key has 0 here and ends up as an empty
    // public key.
    if (code[41] == 0x02 || code[41] == 0x03) {
        pubkey = CPubKey{std::span<const unsigned char>{code + 41, CPubKey::COMPRESSED_SIZE}};
    } else {
        pubkey = CPubKey();
    }
    const bool zero_fp = vchFingerprint == std::array<unsigned char, 4>{};
    // Besides the rules for a master key, this refuses an x that belongs to no curve point. As
    // with private keys, an empty pubkey reports the failure.
    if ((nDepth == 0 && (nChild != 0 || !zero_fp)) || !pubkey.CheckOnCurve()) pubkey = CPubKey();
}

void CExtPubKey::DecodeVersionedBytes(const unsigned char code[BIP32_EXTKEY_WITH_VERSION_SIZE])
{
    // The version is kept as read and not compared with an expected one; that is left to the
    // caller.
    std::memcpy(version.data(), code, 4);
    DecodeBytes(code + 4);
}

CExtPubKey MakeMuSig2SyntheticXpub(const CPubKey& aggregate_pubkey)
{
    // An aggregate key comes without a chain code, so a fixed public one is used. The result looks
    // like a master key, and those who know the aggregate derive the same unhardened children.
    CExtPubKey extpub;
    extpub.nDepth = 0;
    extpub.vchFingerprint.fill(0);
    extpub.nChild = 0;
    std::memcpy(extpub.chaincode.data(), MUSIG2_SYNTHETIC_CHAINCODE, 32);
    extpub.pubkey = aggregate_pubkey;
    return extpub;
}
