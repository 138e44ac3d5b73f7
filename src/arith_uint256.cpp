/*
 * Implements 256-bit unsigned arithmetic limb by limb, using 64-bit intermediates to carry between
 * 32-bit limbs. Subtraction is built on Negate and Add, and division on BitLength, the shifts,
 * comparison and Subtract. The mutating methods return *this, which lets the header's operators
 * wrap them around a by-value copy. FromCompact and ToCompact convert to and from a 32-bit form of
 * a byte count and a 23-bit mantissa, while ToArith and FromArith convert to and from
 * little-endian bytes.
 */
#include <arith_uint256.h>

arith_uint256& arith_uint256::Add(const arith_uint256& b)
{
    uint64_t carry = 0;
    for (int i = 0; i < WIDTH; ++i) {
        // The carry is 64 bits wide and comes first, so the whole sum is done in 64 bits. The
        // carry out of the last limb is dropped, which gives the wrap modulo 2^256.
        const uint64_t n = carry + m_limbs[i] + b.m_limbs[i];
        m_limbs[i] = static_cast<uint32_t>(n);
        carry = n >> 32;
    }
    return *this;
}

// Two's complement: invert all bits, then add one. Zero stays zero, because the inverted all-ones
// value wraps in the increment.
arith_uint256& arith_uint256::Negate()
{
    for (auto& l : m_limbs) l = ~l;
    return ++*this;
}

arith_uint256& arith_uint256::Subtract(const arith_uint256& b)
{
    // The negated operand is a copy, so x.Subtract(x) works and gives 0. A result below zero
    // wraps: 3 - 5 becomes 2^256 - 2.
    return Add(-b);
}

arith_uint256& arith_uint256::operator++()
{
    // The loop goes on to the next limb only while the current one wraps to 0: 0xffffffff becomes
    // limb 0 = 0 and limb 1 = 1.
    for (int i = 0; i < WIDTH && ++m_limbs[i] == 0; ++i) {}
    return *this;
}

arith_uint256 arith_uint256::operator~() const
{
    arith_uint256 r;
    for (int i = 0; i < WIDTH; ++i) r.m_limbs[i] = ~m_limbs[i];
    return r;
}

arith_uint256& arith_uint256::MultiplyBy32(uint32_t factor)
{
    uint64_t carry = 0;
    for (int i = 0; i < WIDTH; ++i) {
        const uint64_t n = carry + static_cast<uint64_t>(factor) * m_limbs[i];
        m_limbs[i] = static_cast<uint32_t>(n);
        carry = n >> 32;
    }
    return *this;
}

arith_uint256& arith_uint256::MultiplyBy(const arith_uint256& b)
{
    // The product is gathered in a separate value because both operands are read until the end;
    // this also makes x.MultiplyBy(x) work.
    arith_uint256 a;
    for (int j = 0; j < WIDTH; ++j) {
        uint64_t carry = 0;
        for (int i = 0; i + j < WIDTH; ++i) {
            // This cannot overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1.
            const uint64_t n = carry + a.m_limbs[i + j] + static_cast<uint64_t>(m_limbs[j]) * b.m_limbs[i];
            a.m_limbs[i + j] = static_cast<uint32_t>(n);
            carry = n >> 32;
        }
    }
    *this = a;
    return *this;
}

arith_uint256& arith_uint256::DivideBy(const arith_uint256& b)
{
    // Both operands are copied before the result is cleared, so dividing a value by itself still
    // works.
    arith_uint256 div = b;
    arith_uint256 num = *this;
    *this = arith_uint256{};
    const unsigned int num_bits = num.BitLength();
    const unsigned int div_bits = div.BitLength();
    if (div_bits == 0) throw uint_error("Division by zero");
    if (div_bits > num_bits) return *this;
    int shift = static_cast<int>(num_bits - div_bits);
    div.ShiftLeft(shift);
    // Binary long division, with the divisor first aligned to the dividend's top bit. For 13 / 3
    // the shift starts at 2 and div at 12: 13 >= 12 sets bit 2 and leaves 1, then 6 and 3 are both
    // too large, so the quotient is 4.
    while (shift >= 0) {
        if (num >= div) {
            num.Subtract(div);
            m_limbs[shift / 32] |= 1U << (shift & 31);
        }
        div.ShiftRight(1);
        --shift;
    }
    return *this;
}

arith_uint256& arith_uint256::ShiftLeft(unsigned int bits)
{
    if (bits >= 256) {
        m_limbs.fill(0);
        return *this;
    }
    const std::array<uint32_t, WIDTH> a = m_limbs;
    m_limbs.fill(0);
    const int k = bits / 32;
    const int s = bits % 32;
    for (int i = 0; i < WIDTH; ++i) {
        // Bits that cross into the next limb. The s != 0 test is needed because shifting a 32-bit
        // value by 32 is undefined. A shift by 40 gives k = 1 and s = 8, so 0x12345678 in limb 0
        // becomes 0x34567800 in limb 1 and 0x12 in limb 2.
        if (i + k + 1 < WIDTH && s != 0) m_limbs[i + k + 1] |= a[i] >> (32 - s);
        if (i + k < WIDTH) m_limbs[i + k] |= a[i] << s;
    }
    return *this;
}

arith_uint256& arith_uint256::ShiftRight(unsigned int bits)
{
    if (bits >= 256) {
        m_limbs.fill(0);
        return *this;
    }
    const std::array<uint32_t, WIDTH> a = m_limbs;
    m_limbs.fill(0);
    const int k = bits / 32;
    const int s = bits % 32;
    for (int i = 0; i < WIDTH; ++i) {
        if (i - k - 1 >= 0 && s != 0) m_limbs[i - k - 1] |= a[i] << (32 - s);
        if (i - k >= 0) m_limbs[i - k] |= a[i] >> s;
    }
    return *this;
}

int arith_uint256::CompareWith(const arith_uint256& b) const
{
    for (int i = WIDTH - 1; i >= 0; --i) {
        if (m_limbs[i] < b.m_limbs[i]) return -1;
        if (m_limbs[i] > b.m_limbs[i]) return 1;
    }
    return 0;
}

bool arith_uint256::EqualsU64(uint64_t v) const
{
    for (int i = 2; i < WIDTH; ++i) {
        if (m_limbs[i] != 0) return false;
    }
    return GetLow64() == v;
}

bool arith_uint256::IsZero() const
{
    for (uint32_t l : m_limbs) {
        if (l != 0) return false;
    }
    return true;
}

unsigned int arith_uint256::BitLength() const
{
    for (int i = WIDTH - 1; i >= 0; --i) {
        // The zero test also protects __builtin_clz, which is undefined for 0. For 0x100 it counts
        // 23 leading zeros, giving 9.
        if (m_limbs[i] != 0) return 32 * i + (32 - __builtin_clz(m_limbs[i]));
    }
    return 0;
}

double arith_uint256::ToDouble() const
{
    double ret = 0.0;
    double fact = 1.0;
    for (int i = 0; i < WIDTH; ++i) {
        // A double holds 53 significant bits, so larger values are rounded; 2^256 is well within
        // its range.
        ret += fact * m_limbs[i];
        fact *= 4294967296.0;
    }
    return ret;
}

std::string arith_uint256::ToHexString() const
{
    return FromArith(*this).ToHexString();
}

arith_uint256& arith_uint256::FromCompact(uint32_t compact, bool* negative, bool* overflow)
{
    // The top byte is the length in bytes, bit 23 the sign, and the low 23 bits the mantissa.
    // 0x04123456 has size 4, so 0x123456 moves up one byte to 0x12345600; 0x01123456 has size 1
    // and gives 0x12.
    const unsigned int size = compact >> 24;
    uint32_t word = compact & 0x007fffff;
    if (size <= 3) {
        word >>= 8 * (3 - size);
        *this = arith_uint256{word};
    } else {
        *this = arith_uint256{word};
        ShiftLeft(8 * (size - 3));
    }
    if (negative) *negative = word != 0 && (compact & 0x00800000) != 0;
    // The mantissa is shifted by 8 * (size - 3) bits. At size 34 that is 248, which leaves room
    // for one mantissa byte; size 33 leaves two and size 32 all three.
    if (overflow) {
        *overflow = word != 0 && (size > 34 || (word > 0xff && size > 33) || (word > 0xffff && size > 32));
    }
    return *this;
}

uint32_t arith_uint256::ToCompact(bool negative) const
{
    unsigned int size = (BitLength() + 7) / 8;
    uint64_t word;
    if (size <= 3) {
        word = GetLow64() << 8 * (3 - size);
    } else {
        word = (*this >> 8 * (size - 3)).GetLow64();
    }
    // Bit 23 is the sign, so a mantissa that reaches it gives up a byte and the size grows by one.
    // 0x80 starts as size 1 with word 0x800000 and is encoded as 0x02008000.
    if (word & 0x00800000) {
        word >>= 8;
        ++size;
    }
    uint32_t result = static_cast<uint32_t>(word) | size << 24;
    if (negative && (word & 0x007fffff) != 0) result |= 0x00800000;
    return result;
}

arith_uint256 ToArith(const uint256& v)
{
    arith_uint256 r;
    const uint8_t* p = v.data();
    for (int i = 0; i < arith_uint256::WIDTH; ++i) {
        r.SetLimb(i, uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 |
                         uint32_t{p[4 * i + 3]} << 24);
    }
    return r;
}

uint256 FromArith(const arith_uint256& v)
{
    uint256 r;
    uint8_t* p = r.data();
    for (int i = 0; i < arith_uint256::WIDTH; ++i) {
        const uint32_t l = v.GetLimb(i);
        p[4 * i] = static_cast<uint8_t>(l);
        p[4 * i + 1] = static_cast<uint8_t>(l >> 8);
        p[4 * i + 2] = static_cast<uint8_t>(l >> 16);
        p[4 * i + 3] = static_cast<uint8_t>(l >> 24);
    }
    return r;
}
