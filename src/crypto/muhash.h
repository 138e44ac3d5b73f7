#ifndef QUENDAL_CRYPTO_MUHASH_H
#define QUENDAL_CRYPTO_MUHASH_H

#include <cstddef>
#include <cstdint>
#include <span>

/** A number modulo p = 2^3072 - 1103717, in 96 32-bit limbs (least
 *  significant first). Values in [p, 2^3072) stand for value - p. */
class Residue3072
{
public:
    static constexpr size_t LIMBS{96};
    static constexpr size_t BYTE_SIZE{384};
    static constexpr uint32_t MAX_PRIME_DIFF{1103717}; // c = 2^3072 - p

    uint32_t limbs[LIMBS];

    /** Zero. */
    Residue3072() : limbs{} {}
    /** From 384 little-endian bytes. */
    explicit Residue3072(std::span<const unsigned char, BYTE_SIZE> bytes);

    void SetOne();
    /** True when the value is p or above (not fully reduced). */
    bool IsAtLeastModulus() const;
    /** Subtracts p from a value in [p, 2^3072): adds c and drops the carry. */
    void Reduce();
    /** this := a value below 2^3072 congruent to this * a. No allocation. */
    void MultiplyBy(const Residue3072& a);
    /** The fully reduced inverse (0 for 0). Requires this < p. Variable time. */
    Residue3072 Inverse() const;

    /** Writes the 384-byte little-endian form. */
    void ToBytes(std::span<unsigned char, BYTE_SIZE> out) const;
};

/** Rolling hash of a multiset of byte strings: elements can be added and
 *  removed in any order, and the digest depends only on the multiset. A plain
 *  value; one user at a time. */
class MuHash3072
{
public:
    static constexpr size_t SERIALIZED_SIZE{2 * Residue3072::BYTE_SIZE};

    /** The empty set. */
    MuHash3072() noexcept;

    MuHash3072& AddElement(std::span<const unsigned char> element) noexcept;
    MuHash3072& RemoveElement(std::span<const unsigned char> element) noexcept;

    /** Writes the 32-byte digest (a uint256 in storage order). The object
     *  keeps standing for the same set; its denominator becomes 1. */
    void FinalDigest(std::span<unsigned char, 32> out) noexcept;

    /** The element's residue: SHA-256, stretched to 384 bytes with ChaCha20. */
    static Residue3072 ElementToResidue(std::span<const unsigned char> element) noexcept;

    /** The 768-byte form: numerator, then denominator, 384 bytes each. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        unsigned char buf[Residue3072::BYTE_SIZE];
        m_numerator.ToBytes(buf);
        s.write(std::as_bytes(std::span{buf}));
        m_denominator.ToBytes(buf);
        s.write(std::as_bytes(std::span{buf}));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        unsigned char buf[Residue3072::BYTE_SIZE];
        s.read(std::as_writable_bytes(std::span{buf}));
        m_numerator = Residue3072(buf);
        s.read(std::as_writable_bytes(std::span{buf}));
        m_denominator = Residue3072(buf);
    }

private:
    Residue3072 m_numerator;
    Residue3072 m_denominator;
};

#endif // QUENDAL_CRYPTO_MUHASH_H
