#ifndef QUENDAL_ARITH_UINT256_H
#define QUENDAL_ARITH_UINT256_H

#include <uint256.h>

#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>

/** Raised by the 256-bit arithmetic (division by zero). */
class uint_error : public std::runtime_error
{
public:
    explicit uint_error(const std::string& str) : std::runtime_error(str) {}
};

/** Unsigned 256-bit integer for targets, chain work and difficulty. Eight
 *  32-bit limbs, limb 0 least significant; all arithmetic is modulo 2^256. */
class arith_uint256
{
public:
    static constexpr int WIDTH = 8;

    constexpr arith_uint256() : m_limbs{} {}
    constexpr arith_uint256(uint64_t v) : m_limbs{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)} {}

    arith_uint256& Add(const arith_uint256& b);
    arith_uint256& Subtract(const arith_uint256& b);
    arith_uint256& Negate();
    arith_uint256& MultiplyBy32(uint32_t factor);
    arith_uint256& MultiplyBy(const arith_uint256& b);
    /** Integer division; raises uint_error "Division by zero". */
    arith_uint256& DivideBy(const arith_uint256& b);
    /** Bits moved past either end are dropped; 256 or more gives 0. */
    arith_uint256& ShiftLeft(unsigned int bits);
    arith_uint256& ShiftRight(unsigned int bits);

    /** -1, 0 or 1, comparing limb 7 first. */
    int CompareWith(const arith_uint256& b) const;
    bool EqualsU64(uint64_t v) const;
    /** Index of the highest set bit plus one; 0 for zero. */
    unsigned int BitLength() const;
    double ToDouble() const;
    uint64_t GetLow64() const { return m_limbs[0] | static_cast<uint64_t>(m_limbs[1]) << 32; }
    uint32_t GetLimb(int i) const { return m_limbs[i]; }
    void SetLimb(int i, uint32_t v) { m_limbs[i] = v; }
    bool IsZero() const;
    /** 64 hex digits, most significant first. */
    std::string ToHexString() const;

    /** Decodes a compact target. The sign and overflow are only reported; the
     *  value is the unsigned magnitude. Never fails. */
    arith_uint256& FromCompact(uint32_t compact, bool* negative = nullptr, bool* overflow = nullptr);
    /** Encodes in compact form, rounding down to the bytes the mantissa holds. */
    uint32_t ToCompact(bool negative = false) const;

    arith_uint256& operator+=(const arith_uint256& b) { return Add(b); }
    arith_uint256& operator-=(const arith_uint256& b) { return Subtract(b); }
    arith_uint256& operator*=(uint32_t b) { return MultiplyBy32(b); }
    arith_uint256& operator*=(const arith_uint256& b) { return MultiplyBy(b); }
    arith_uint256& operator/=(const arith_uint256& b) { return DivideBy(b); }
    arith_uint256& operator<<=(unsigned int n) { return ShiftLeft(n); }
    arith_uint256& operator>>=(unsigned int n) { return ShiftRight(n); }
    arith_uint256& operator++();
    arith_uint256 operator~() const;
    arith_uint256 operator-() const { arith_uint256 r{*this}; return r.Negate(); }

    friend arith_uint256 operator+(arith_uint256 a, const arith_uint256& b) { return a.Add(b); }
    friend arith_uint256 operator-(arith_uint256 a, const arith_uint256& b) { return a.Subtract(b); }
    friend arith_uint256 operator*(arith_uint256 a, const arith_uint256& b) { return a.MultiplyBy(b); }
    friend arith_uint256 operator*(arith_uint256 a, uint32_t b) { return a.MultiplyBy32(b); }
    friend arith_uint256 operator/(arith_uint256 a, const arith_uint256& b) { return a.DivideBy(b); }
    friend arith_uint256 operator<<(arith_uint256 a, unsigned int n) { return a.ShiftLeft(n); }
    friend arith_uint256 operator>>(arith_uint256 a, unsigned int n) { return a.ShiftRight(n); }
    friend bool operator==(const arith_uint256& a, const arith_uint256& b) { return a.m_limbs == b.m_limbs; }
    friend std::strong_ordering operator<=>(const arith_uint256& a, const arith_uint256& b) { return a.CompareWith(b) <=> 0; }

private:
    std::array<uint32_t, WIDTH> m_limbs;
};

/** Limb i is the little-endian word at bytes 4i..4i+3: byte 0 is least significant. */
arith_uint256 ToArith(const uint256& v);
uint256 FromArith(const arith_uint256& v);

#endif // QUENDAL_ARITH_UINT256_H
