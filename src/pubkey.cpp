/*
 * Turns stored key and signature bytes into libsecp256k1 objects for ECDSA, key recovery, BIP340
 * and Taproot tweak checks. The classes keep only raw bytes, so each check parses them afresh, and
 * a key with a valid header can still fail there because it is not a point on the curve. ECDSA
 * signatures go through the lax DER parser first, which yields the fixed 64-byte form the library
 * reads. Operations that replace a key write it only after every library step that can fail has
 * succeeded, so a false result leaves the old key in place.
 */
#include <pubkey.h>

#include <hash.h>
#include <util/check.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>

namespace {

// The library checks its own arithmetic once, before the program's entry and
// any use of its static context; a failure reaches its error callback with
// "self test failed", which ends the program.
const struct Secp256k1SelfTest {
    Secp256k1SelfTest() { secp256k1_selftest(); }
} g_secp256k1_selftest;

} // namespace

bool ParseDerSignatureLax(secp256k1_ecdsa_signature& sig, std::span<const unsigned char> input)
{
    const unsigned char* const in{input.data()};
    const size_t inputlen{input.size()};
    size_t pos{0};
    unsigned char tmpsig[64] = {0};

    // Start from a well-formed signature that never verifies.
    secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, tmpsig);

    // Sequence tag and length; the length itself is not checked.
    if (pos == inputlen || in[pos] != 0x30) return false;
    pos++;
    if (pos == inputlen) return false;
    size_t lenbyte = in[pos++];
    if (lenbyte & 0x80) {
        // The low seven bits count the length bytes that follow, which are skipped unread: 0x82
        // skips two.
        lenbyte -= 0x80;
        // pos never exceeds inputlen, so this subtraction cannot wrap, whereas pos + lenbyte might
        // for a huge value.
        if (lenbyte > inputlen - pos) return false;
        pos += lenbyte;
    }

    // Reads an integer's tag and length; start and length of its bytes out.
    auto read_integer = [&](size_t& start, size_t& len) {
        if (pos == inputlen || in[pos] != 0x02) return false;
        pos++;
        if (pos == inputlen) return false;
        lenbyte = in[pos++];
        if (lenbyte & 0x80) {
            lenbyte -= 0x80;
            if (lenbyte > inputlen - pos) return false;
            // Zero padding in the length is dropped first, so it does not count towards the limit
            // of three significant bytes below.
            while (lenbyte > 0 && in[pos] == 0) {
                pos++;
                lenbyte--;
            }
            static_assert(sizeof(size_t) >= 4, "size_t too small");
            if (lenbyte >= 4) return false;
            len = 0;
            while (lenbyte > 0) {
                // Big-endian: the bytes 82 01 00 give len = 1 * 256 + 0 = 256. With three bytes at
                // most, len stays below 2^24.
                len = (len << 8) + in[pos];
                pos++;
                lenbyte--;
            }
        } else {
            len = lenbyte;
        }
        if (len > inputlen - pos) return false;
        start = pos;
        pos += len;
        return true;
    };

    size_t rpos, rlen, spos, slen;
    if (!read_integer(rpos, rlen)) return false;
    // Bytes left over after S are ignored.
    if (!read_integer(spos, slen)) return false;

    // Strip leading zeros, then copy right-aligned into the compact form.
    while (rlen > 0 && in[rpos] == 0) {
        rlen--;
        rpos++;
    }
    while (slen > 0 && in[spos] == 0) {
        slen--;
        spos++;
    }
    // Tested before copying, since 32 - rlen would wrap for a longer value and the copy would
    // leave tmpsig.
    const bool overflow{rlen > 32 || slen > 32};
    if (!overflow) {
        // A 31-byte R starts at tmpsig[1], and the zero already in tmpsig[0] pads it.
        std::copy(in + rpos, in + rpos + rlen, tmpsig + 32 - rlen);
        std::copy(in + spos, in + spos + slen, tmpsig + 64 - slen);
    }
    // The library also refuses an R or S at or above the group order; both cases end as the
    // all-zero signature.
    if (overflow || !secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, tmpsig)) {
        std::fill(tmpsig, tmpsig + 64, 0);
        secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, tmpsig);
    }
    return true;
}

CKeyID CPubKey::GetID() const
{
    // An invalid key has size 0, so it still gets an ID, that of empty input.
    Blob160 id;
    Hash160Hasher().Write(m_data, size()).Finalize(std::span{id.data(), Blob160::WIDTH});
    return CKeyID{id};
}

bool CPubKey::CheckOnCurve() const
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    return secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, m_data, size());
}

bool CPubKey::VerifyEcdsa(const uint256& hash, std::span<const unsigned char> sig) const
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, m_data, size())) return false;
    secp256k1_ecdsa_signature signature;
    if (!ParseDerSignatureLax(signature, sig)) return false;
    // Old transactions carry high-S signatures; they verify like their low-S twins.
    secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &signature, &signature);
    return secp256k1_ecdsa_verify(secp256k1_context_static, &signature, hash.data(), &pubkey);
}

bool CPubKey::HasLowS(std::span<const unsigned char> sig)
{
    secp256k1_ecdsa_signature signature;
    if (!ParseDerSignatureLax(signature, sig)) return false;
    // Normalize returns 1 when S was high; the null output asks for the test alone. A signature
    // the parser zeroed counts as low.
    return !secp256k1_ecdsa_signature_normalize(secp256k1_context_static, nullptr, &signature);
}

bool CPubKey::RecoverFromCompact(const uint256& hash, std::span<const unsigned char> sig)
{
    if (sig.size() != COMPACT_SIGNATURE_SIZE) return false;
    // The header byte is 27 + recid, plus 4 for a compressed key: 32 gives 5, so recid 1 and
    // compressed. The mask keeps recid within the 0 to 3 the library requires.
    const int recid{(sig[0] - 27) & 3};
    const bool compressed{((sig[0] - 27) & 4) != 0};
    secp256k1_ecdsa_recoverable_signature rsig;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(secp256k1_context_static, &rsig, &sig[1], recid)) return false;
    secp256k1_pubkey pubkey;
    if (!secp256k1_ecdsa_recover(secp256k1_context_static, &pubkey, &rsig, hash.data())) return false;
    unsigned char pub[SIZE];
    size_t publen{SIZE};
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, pub, &publen, &pubkey,
                                  compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    Set(std::span{pub, publen});
    return true;
}

bool CPubKey::ToUncompressed()
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, m_data, size())) return false;
    unsigned char pub[SIZE];
    size_t publen{SIZE};
    // Hybrid keys (header 6 or 7) also come out with header 4.
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, pub, &publen, &pubkey, SECP256K1_EC_UNCOMPRESSED);
    Set(std::span{pub, publen});
    return true;
}

XOnlyPubKey::XOnlyPubKey(std::span<const unsigned char> bytes) : m_keydata{bytes} {}

bool XOnlyPubKey::VerifyBip340(std::span<const unsigned char> msg, std::span<const unsigned char> sigbytes) const
{
    // The library takes a bare pointer and reads 64 bytes, so the size has to be settled here.
    Assert(sigbytes.size() == 64);
    secp256k1_xonly_pubkey pubkey;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pubkey, m_keydata.data())) return false;
    return secp256k1_schnorrsig_verify(secp256k1_context_static, sigbytes.data(), msg.data(), msg.size(), &pubkey);
}

uint256 XOnlyPubKey::TapTweakHash(const uint256* merkle_root) const
{
    HashWriter writer{HASHER_TAPTWEAK};
    writer.write(std::as_bytes(std::span{m_keydata.data(), SIZE}));
    // A null root hashes the key alone, which differs from passing a root of 32 zero bytes.
    if (merkle_root) writer.write(std::as_bytes(std::span{merkle_root->data(), uint256::WIDTH}));
    return writer.GetSHA256();
}

bool XOnlyPubKey::MatchesTapTweak(const XOnlyPubKey& internal, const uint256* merkle_root, bool parity) const
{
    secp256k1_xonly_pubkey internal_key;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &internal_key, internal.data())) return false;
    // The tweak commits to the internal key, not to this one, which is the output being checked.
    // Parity is needed because an x-only key does not hold the sign of y.
    const uint256 tweak{internal.TapTweakHash(merkle_root)};
    return secp256k1_xonly_pubkey_tweak_add_check(secp256k1_context_static, m_keydata.data(), parity, &internal_key, tweak.data());
}

CPubKey XOnlyPubKey::EvenFullKey() const
{
    unsigned char full[CPubKey::COMPRESSED_SIZE];
    // Header 0x02 means even y and implies 33 bytes, so the constructor accepts the buffer;
    // whether x is on the curve is not checked.
    full[0] = 0x02;
    std::copy(begin(), end(), full + 1);
    return CPubKey{std::span<const uint8_t>{full}};
}

std::vector<CPubKey> XOnlyPubKey::BothFullKeys() const
{
    unsigned char full[CPubKey::COMPRESSED_SIZE];
    std::copy(begin(), end(), full + 1);
    std::vector<CPubKey> out;
    out.reserve(2);
    for (const unsigned char header : {0x02, 0x03}) {
        full[0] = header;
        // Each key copies the bytes, so the buffer can be reused with the next header.
        out.emplace_back(std::span<const uint8_t>{full});
    }
    return out;
}

std::vector<CKeyID> XOnlyPubKey::BothKeyIds() const
{
    std::vector<CKeyID> out;
    out.reserve(2);
    // IDs keep the order of the keys: even y first, then odd.
    for (const CPubKey& key : BothFullKeys()) out.push_back(key.GetID());
    return out;
}

ElligatorSwiftKey::ElligatorSwiftKey(std::span<const std::byte> ellswift)
{
    // Must precede the copy, which would otherwise overrun the fixed array or leave part of it
    // unset.
    Assert(ellswift.size() == SIZE);
    std::copy(ellswift.begin(), ellswift.end(), m_data.begin());
}
