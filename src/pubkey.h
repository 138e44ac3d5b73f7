#ifndef QUENDAL_PUBKEY_H
#define QUENDAL_PUBKEY_H

#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

struct secp256k1_ecdsa_signature;

/** A Hash160 of a public key. */
class CKeyID : public Blob160
{
public:
    CKeyID() = default;
    explicit CKeyID(const Blob160& in) : Blob160{in} {}
};

/** A public key of 33 (compressed) or 65 (uncompressed or hybrid) bytes;
 *  the first byte decides the length. A plain value. Verification uses
 *  libsecp256k1's static context only, so any thread may use it. */
class CPubKey
{
public:
    static constexpr unsigned int SIZE = 65;
    static constexpr unsigned int COMPRESSED_SIZE = 33;
    static constexpr unsigned int COMPACT_SIGNATURE_SIZE = 65;

    /** An invalid key. */
    CPubKey() { Invalidate(); }
    /** Takes the bytes when their size matches their header, else is invalid. */
    explicit CPubKey(std::span<const uint8_t> bytes) { Set(bytes); }

    /** Length implied by a header byte: 33, 65 or 0. */
    static constexpr unsigned int GetLen(unsigned char header)
    {
        if (header == 2 || header == 3) return COMPRESSED_SIZE;
        if (header == 4 || header == 6 || header == 7) return SIZE;
        return 0;
    }
    static bool ValidSize(std::span<const uint8_t> bytes)
    {
        return !bytes.empty() && GetLen(bytes[0]) == bytes.size();
    }

    void Set(std::span<const uint8_t> bytes)
    {
        if (ValidSize(bytes)) {
            std::memcpy(m_data, bytes.data(), bytes.size());
        } else {
            Invalidate();
        }
    }

    unsigned int size() const { return GetLen(m_data[0]); }
    const unsigned char* data() const { return m_data; }
    const unsigned char* begin() const { return m_data; }
    const unsigned char* end() const { return m_data + size(); }
    const unsigned char& operator[](unsigned int pos) const { return m_data[pos]; }
    std::span<const uint8_t> AsBytes() const { return {m_data, size()}; }

    bool IsValid() const { return size() > 0; }
    bool IsCompressed() const { return size() == COMPRESSED_SIZE; }

    friend bool operator==(const CPubKey& a, const CPubKey& b)
    {
        return a.m_data[0] == b.m_data[0] && std::memcmp(a.m_data, b.m_data, a.size()) == 0;
    }
    friend bool operator<(const CPubKey& a, const CPubKey& b)
    {
        return a.m_data[0] < b.m_data[0] || (a.m_data[0] == b.m_data[0] && std::memcmp(a.m_data, b.m_data, a.size()) < 0);
    }
    friend bool operator>(const CPubKey& a, const CPubKey& b) { return b < a; }

    /** Hash160 of the key bytes. */
    CKeyID GetID() const;

    /** Whether the header is valid and the bytes are a point on the curve. */
    bool CheckOnCurve() const;

    /** Verifies a DER signature (read laxly, S normalised to the low half)
     *  over a 32-byte hash. */
    bool VerifyEcdsa(const uint256& hash, std::span<const unsigned char> sig) const;

    /** Whether a DER signature has S in the lower half; false when unreadable. */
    static bool HasLowS(std::span<const unsigned char> sig);

    /** Sets this key to the one recovered from a 65-byte compact signature. */
    bool RecoverFromCompact(const uint256& hash, std::span<const unsigned char> sig);

    /** Replaces the key by its 65-byte form; false for an invalid key or point. */
    bool ToUncompressed();

    /** BIP32 public child derivation of a compressed key (nChild below
     *  2^31): child key and chain code from this key and chain code cc; the
     *  left half of the hash goes to tweak when given. False when the tweak
     *  is rejected. Defined with the extended keys (key.cpp). */
    bool DeriveChild(CPubKey& child, uint256& child_cc, unsigned int nChild, const uint256& cc,
                     uint256* tweak = nullptr) const;

private:
    unsigned char m_data[SIZE];

    void Invalidate() { m_data[0] = 0xFF; }
};

/** While one is alive on a thread, a public child derivation there at an
 *  index below end also derives the same parent's children from that index
 *  up to end in one pass (their conversions to affine coordinates shared),
 *  and a taproot output key without a script tree tweaked from one of them
 *  does the same for the rest; the calls that follow take those results.
 *  For loops over a range of indexes. Defined with the extended keys. */
class PublicDerivationRun
{
public:
    explicit PublicDerivationRun(uint32_t end);
    ~PublicDerivationRun();
    PublicDerivationRun(const PublicDerivationRun&) = delete;
    PublicDerivationRun& operator=(const PublicDerivationRun&) = delete;

private:
    bool m_outer_active;
    uint32_t m_outer_end;
};

/** Public child keys this thread has computed so far, those a run derived
 *  ahead included whether taken or not: the work derivations cost, for
 *  tests and benchmarks that count it. */
uint64_t PublicChildDerivationsOnThisThread();

/** Whether the project's own public-key arithmetic gives the signing
 *  library's keys, one sum at a time and in batches; checked when the key
 *  context starts (public derivations use the library otherwise). Needs the
 *  key context. Defined with the extended keys. */
bool OwnTweakArithmeticAgrees();

/** The 32-byte x coordinate of a point with even y (BIP340). A plain value. */
class XOnlyPubKey
{
public:
    static constexpr size_t SIZE{32};

    XOnlyPubKey() = default;
    explicit XOnlyPubKey(std::span<const unsigned char> bytes);
    explicit XOnlyPubKey(const CPubKey& pubkey) : XOnlyPubKey{std::span{pubkey.begin() + 1, SIZE}} {}

    /** Whether the value is all zero. */
    bool IsNull() const { return m_keydata.IsNull(); }
    /** Whether the library accepts it as an x-only key. This and
     *  ApplyTapTweak are defined with the derivation (key.cpp), whose last
     *  child key on the calling thread they reuse instead of parsing again. */
    bool IsFullyValid() const;

    /** BIP340 verification; sigbytes must be 64 bytes. */
    bool VerifyBip340(std::span<const unsigned char> msg, std::span<const unsigned char> sigbytes) const;

    /** The "TapTweak" tagged hash of the key and, when given, the merkle root. */
    uint256 TapTweakHash(const uint256* merkle_root) const;

    /** The key tweaked by the merkle root and the parity of its y (true:
     *  odd); nullopt for an invalid key or a rejected tweak. */
    std::optional<std::pair<XOnlyPubKey, bool>> ApplyTapTweak(const uint256* merkle_root) const;

    /** Whether this key is `internal` tweaked by the merkle root with that parity. */
    bool MatchesTapTweak(const XOnlyPubKey& internal, const uint256* merkle_root, bool parity) const;

    CPubKey EvenFullKey() const;
    /** The 0x02 and 0x03 forms, in that order. */
    std::vector<CPubKey> BothFullKeys() const;
    std::vector<CKeyID> BothKeyIds() const;

    const unsigned char* data() const { return m_keydata.data(); }
    const unsigned char* begin() const { return m_keydata.begin(); }
    const unsigned char* end() const { return m_keydata.end(); }
    static constexpr size_t size() { return SIZE; }

    friend bool operator==(const XOnlyPubKey& a, const XOnlyPubKey& b) = default;
    friend auto operator<=>(const XOnlyPubKey& a, const XOnlyPubKey& b) = default;

private:
    uint256 m_keydata;
};

/** A public key in its 64-byte ElligatorSwift encoding (BIP324). */
class ElligatorSwiftKey
{
public:
    static constexpr size_t SIZE{64};

    /** ellswift must be exactly 64 bytes. */
    explicit ElligatorSwiftKey(std::span<const std::byte> ellswift);

    std::span<const std::byte, SIZE> data() const { return m_data; }
    friend bool operator==(const ElligatorSwiftKey& a, const ElligatorSwiftKey& b) = default;

private:
    std::array<std::byte, SIZE> m_data;
};

/** Reads the loose DER forms found in old transactions. False only for a
 *  structural error; an overlong or out-of-range R or S gives true with an
 *  all-zero signature that never verifies. */
bool ParseDerSignatureLax(secp256k1_ecdsa_signature& sig, std::span<const unsigned char> input);

#endif // QUENDAL_PUBKEY_H
