#ifndef QUENDAL_KEY_H
#define QUENDAL_KEY_H

#include <musig.h>
#include <pubkey.h>
#include <support/allocators/secure.h>
#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

/** Bytes of the BIP32 serialization without and with the version prefix. */
constexpr unsigned int BIP32_EXTKEY_SIZE = 74;
constexpr unsigned int BIP32_EXTKEY_WITH_VERSION_SIZE = 78;

/** A BIP32 chain code. */
using ChainCode = uint256;

/** A BIP32 extended public key. The version bytes travel only in the
 *  78-byte form and are copied raw. */
struct CExtPubKey {
    std::array<unsigned char, 4> version{};
    unsigned char nDepth{0};
    std::array<unsigned char, 4> vchFingerprint{};
    unsigned int nChild{0};
    ChainCode chaincode;
    CPubKey pubkey;

    friend bool operator==(const CExtPubKey& a, const CExtPubKey& b)
    {
        return a.nDepth == b.nDepth && a.vchFingerprint == b.vchFingerprint && a.nChild == b.nChild &&
               a.chaincode == b.chaincode && a.pubkey == b.pubkey;
    }

    /** Non-hardened child (nChild below 2^31); the left half of the BIP32
     *  hash goes to tweak when given. False at depth 255 or when the tweak
     *  is rejected. The child's version is not set. */
    bool DeriveChild(CExtPubKey& out, unsigned int nChild, uint256* tweak = nullptr) const;
    void EncodeBytes(unsigned char code[BIP32_EXTKEY_SIZE]) const;
    void EncodeVersionedBytes(unsigned char code[BIP32_EXTKEY_WITH_VERSION_SIZE]) const;
    /** Reads the 74-byte form; the public key is left invalid when rejected. */
    void DecodeBytes(const unsigned char code[BIP32_EXTKEY_SIZE]);
    void DecodeVersionedBytes(const unsigned char code[BIP32_EXTKEY_WITH_VERSION_SIZE]);
};

/** A DER-encoded private key; secret, so it lives in locked memory. */
using CPrivKey = std::vector<unsigned char, secure_allocator<unsigned char>>;

/** The 32-byte shared secret of the encrypted transport's key exchange. */
using ECDHSecret = std::array<std::byte, 32>;

/** Creates and randomizes the process-wide signing context. Called once at
 *  start-up, before any key is used and before worker threads start. */
void InitKeyContext();
/** Destroys the signing context; the pointer becomes null. */
void ReleaseKeyContext();
/** Sanity check: a freshly generated key signs and verifies. */
bool CheckKeyContext();

/** A private key: 32 secret bytes in locked memory, wiped before release,
 *  and whether the matching public key is compressed. A plain value with no
 *  lock of its own; the signing context must exist while it signs. */
class CKey
{
public:
    /** DER private key sizes (SEC 1 with explicit curve parameters). */
    static constexpr unsigned int SIZE = 279;
    static constexpr unsigned int COMPRESSED_SIZE = 214;

    CKey() noexcept = default;
    CKey(CKey&&) noexcept = default;
    CKey& operator=(CKey&&) noexcept = default;
    CKey(const CKey& other) : fCompressed{other.fCompressed} { AssignFrom(other); }
    CKey& operator=(const CKey& other)
    {
        if (this != &other) {
            fCompressed = other.fCompressed;
            AssignFrom(other);
        }
        return *this;
    }
    ~CKey() = default;

    friend bool operator==(const CKey& a, const CKey& b)
    {
        return a.fCompressed == b.fCompressed && a.size() == b.size() &&
               (a.size() == 0 || std::equal(a.begin(), a.end(), b.begin()));
    }

    /** Library check that the 32 bytes are a secret in [1, n-1]. */
    static bool IsValidSecret(std::span<const unsigned char> secret);

    /** Sets the key when the 32 bytes are a valid secret; otherwise the key
     *  becomes invalid and the compressed flag is left as it was. */
    void SetSecret(std::span<const unsigned char> secret, bool compressed);

    unsigned int size() const { return keydata ? 32 : 0; }
    const unsigned char* data() const { return keydata ? keydata->data() : nullptr; }
    const unsigned char* begin() const { return data(); }
    const unsigned char* end() const { return data() + size(); }
    bool IsValid() const { return !!keydata; }
    bool IsCompressed() const { return fCompressed; }

    /** Fills the key with fresh secret bytes from the strong generator. */
    void GenerateNew(bool compressed);

    /** The public key (33 or 65 bytes by the flag). Requires a valid key. */
    CPubKey DerivePubKey() const;

    /** DER ECDSA signature of hash. With grind, signs again with growing
     *  extra entropy until R needs no pad byte (at most 71-byte signatures).
     *  False only for an invalid key. */
    bool SignEcdsa(const uint256& hash, std::vector<unsigned char>& sig, bool grind = true, uint32_t test_case = 0) const;

    /** Whether pubkey (in the same compressed form) belongs to this key. */
    bool VerifyPubKey(const CPubKey& pubkey) const;

    /** 65-byte recoverable signature: header 27 + recovery id (+4 when
     *  compressed), then R and S. False only for an invalid key. */
    bool SignRecoverable(const uint256& hash, std::vector<unsigned char>& sig) const;

    /** BIP340 signature into the 64-byte sig. With merkle_root, the taproot
     *  tweak with that root (all zero: key-only tweak) is applied first.
     *  On failure sig is wiped and false returned. Requires a valid key. */
    bool SignBip340(const uint256& hash, std::span<unsigned char> sig, const uint256* merkle_root, const uint256& aux) const;

    /** SEC 1 DER export (214 or 279 bytes) in locked memory. */
    CPrivKey ExportDer() const;
    /** Lax SEC 1 import; the compressed flag follows pubkey's size. Unless
     *  skip_check, pubkey must belong to the imported key. */
    bool ImportDer(std::span<const unsigned char> der, const CPubKey& pubkey, bool skip_check = false);

    /** The ElligatorSwift encoding of our public key from 32 bytes of entropy. */
    ElligatorSwiftKey MakeEllSwiftPubKey(std::span<const std::byte> ent32) const;
    /** BIP324 shared secret; the initiator's encoding comes first in the hash. */
    ECDHSecret EllSwiftSharedSecret(const ElligatorSwiftKey& their_ellswift, const ElligatorSwiftKey& our_ellswift,
                                    bool initiating) const;

    /** Makes a MuSig2 nonce pair for signing sighash under aggregate_pubkey:
     *  the secret half goes into secnonce, the 66-byte public half is
     *  returned. Empty on failure. */
    std::vector<unsigned char> MakeMuSig2Nonce(MuSig2SecNonce& secnonce, const uint256& sighash,
                                               const CPubKey& aggregate_pubkey,
                                               const std::vector<CPubKey>& pubkeys) const;

    /** This key's partial signature; secnonce is wiped by the attempt, so a
     *  nonce signs at most once. Nothing on any failure. */
    std::optional<uint256> MakeMuSig2PartialSignature(const uint256& sighash, const CPubKey& aggregate_pubkey,
                                                      const std::vector<CPubKey>& pubkeys,
                                                      const std::map<CPubKey, std::vector<unsigned char>>& pubnonces,
                                                      MuSig2SecNonce& secnonce, const MuSig2Tweaks& tweaks) const;

    /** BIP32 private child derivation; false when the tweak is rejected
     *  (the child is then invalid). Requires a valid compressed key. */
    bool DeriveChild(CKey& child, ChainCode& child_cc, unsigned int nChild, const ChainCode& cc) const;

private:
    void AllocateKeyData();
    void AssignFrom(const CKey& other);

    bool fCompressed{false};
    SecureKeyBuffer keydata;
};

/** Wipes and drops an engaged optional key. */
void ReleaseOptionalKey(std::optional<CKey>& key);

/** A BIP340 key pair in locked memory, built for one signing operation
 *  and wiped when dropped. */
class SchnorrKeyPair
{
public:
    /** Builds the pair of key (tweaked for taproot when merkle_root is given;
     *  all zero means a key-only tweak). Invalid when creation or tweak fails. */
    SchnorrKeyPair(const CKey& key, const uint256* merkle_root);
    SchnorrKeyPair(const SchnorrKeyPair&) = delete;
    SchnorrKeyPair& operator=(const SchnorrKeyPair&) = delete;
    ~SchnorrKeyPair();

    bool IsValid() const { return m_keypair != nullptr; }
    /** Signs and verifies; on failure the 64 output bytes are wiped. */
    bool SignBip340(const uint256& hash, std::span<unsigned char> sig, const uint256& aux) const;

private:
    void Release();
    unsigned char* m_keypair{nullptr};
};

/** A BIP32 extended private key. Its key is always compressed when valid. */
struct CExtPrivKey {
    unsigned char nDepth{0};
    std::array<unsigned char, 4> vchFingerprint{};
    unsigned int nChild{0};
    ChainCode chaincode;
    CKey key;

    CExtPrivKey() = default;
    CExtPrivKey(const CExtPrivKey&) = default;
    CExtPrivKey& operator=(const CExtPrivKey&) = default;
    ~CExtPrivKey() = default; // the key wipes itself

    friend bool operator==(const CExtPrivKey& a, const CExtPrivKey& b)
    {
        return a.nDepth == b.nDepth && a.vchFingerprint == b.vchFingerprint && a.nChild == b.nChild &&
               a.chaincode == b.chaincode && a.key == b.key;
    }

    /** Makes this the master key of seed; the key stays invalid when the
     *  seed's HMAC gives no valid secret. */
    void FromSeed(std::span<const std::byte> seed);
    /** False at depth 255 or when the tweak is rejected. */
    bool DeriveChild(CExtPrivKey& out, unsigned int nChild) const;
    /** The public form; its version is left for the caller. */
    CExtPubKey ToPublic() const;
    void EncodeBytes(unsigned char code[BIP32_EXTKEY_SIZE]) const;
    /** Reads the 74-byte form; the key is left invalid when rejected. */
    void DecodeBytes(const unsigned char code[BIP32_EXTKEY_SIZE]);
};

/** The BIP 328 synthetic extended public key of a MuSig2 aggregate key. */
CExtPubKey MakeMuSig2SyntheticXpub(const CPubKey& aggregate_pubkey);

#endif // QUENDAL_KEY_H
