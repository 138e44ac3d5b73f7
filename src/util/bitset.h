/*
 * Packs a set of small integers into one unsigned word, so that membership, union and difference
 * become plain bit operations. Iteration works on a copy of the word taken by begin, so changing
 * the set inside a range-for loop does not alter what that loop visits. Single positions passed in
 * must be below MAX_SIZE, because a shift by the full width of the word is undefined for the wider
 * types; Fill accepts larger counts.
 */
#ifndef QUENDAL_UTIL_BITSET_H
#define QUENDAL_UTIL_BITSET_H

#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace bitset_detail {

/** A set of small integers held in one unsigned machine word: bit i is
 *  member i. All operations are constant time and allocate nothing. */
template <typename I>
class IntBitSet
{
    // The std bit functions used here accept only unsigned types.
    static_assert(std::is_unsigned_v<I>);
    I m_val{0};

    // Private, so outside code cannot build a set from a raw word by mistake; the int carries no
    // value and only sets this overload apart.
    constexpr explicit IntBitSet(I val, int) noexcept : m_val{val} {}

public:
    static constexpr unsigned MAX_SIZE = std::numeric_limits<I>::digits;

    /** Iterates the members in ascending order. */
    class Iterator
    {
        // The members still to visit, with the current one as the lowest bit.
        I m_val;
        unsigned m_pos{0};

    public:
        constexpr explicit Iterator(I val) noexcept : m_val{val}
        {
            if (m_val) m_pos = std::countr_zero(m_val);
        }
        constexpr unsigned operator*() const noexcept { return m_pos; }
        constexpr Iterator& operator++() noexcept
        {
            // Clears the lowest set bit: with members 1, 2 and 4, 10110 & 10101 = 10100, so the
            // position moves from 1 to 2. After the last member the word is 0 and m_pos keeps its
            // old value.
            m_val &= m_val - 1;
            if (m_val) m_pos = std::countr_zero(m_val);
            return *this;
        }
        // m_pos is left out because it is stale at the end; an iterator equals end() once no
        // members remain.
        constexpr bool operator==(const Iterator& other) const noexcept { return m_val == other.m_val; }
    };

    constexpr IntBitSet() noexcept = default;

    /** The set {0, 1, ..., count - 1}; empty for 0, everything for MAX_SIZE. */
    static constexpr IntBitSet Fill(unsigned count) noexcept
    {
        // Handled apart because shifting by MAX_SIZE would be undefined.
        if (count >= MAX_SIZE) return IntBitSet{~I{0}, 0};
        // For count 3: (1 << 3) - 1 = 7, the members 0, 1 and 2.
        return IntBitSet{static_cast<I>((I{1} << count) - 1), 0};
    }
    static constexpr IntBitSet Singleton(unsigned pos) noexcept { return IntBitSet{static_cast<I>(I{1} << pos), 0}; }

    constexpr void Set(unsigned pos) noexcept { m_val |= static_cast<I>(I{1} << pos); }
    constexpr void Set(unsigned pos, bool value) noexcept { value ? Set(pos) : Reset(pos); }
    constexpr void Reset(unsigned pos) noexcept { m_val &= static_cast<I>(~(I{1} << pos)); }
    constexpr bool operator[](unsigned pos) const noexcept { return (m_val >> pos) & 1; }

    constexpr unsigned Count() const noexcept { return std::popcount(m_val); }
    constexpr bool None() const noexcept { return m_val == 0; }
    constexpr bool Any() const noexcept { return m_val != 0; }
    /** Lowest member; the set must not be empty. */
    constexpr unsigned First() const noexcept { return std::countr_zero(m_val); }
    /** Highest member; the set must not be empty. */
    constexpr unsigned Last() const noexcept { return MAX_SIZE - 1 - std::countl_zero(m_val); }

    constexpr Iterator begin() const noexcept { return Iterator{m_val}; }
    constexpr Iterator end() const noexcept { return Iterator{0}; }

    // True for equal sets, and for an empty other.
    constexpr bool IsSupersetOf(const IntBitSet& other) const noexcept { return (other.m_val & ~m_val) == 0; }
    constexpr bool IsSubsetOf(const IntBitSet& other) const noexcept { return (m_val & ~other.m_val) == 0; }
    constexpr bool Overlaps(const IntBitSet& other) const noexcept { return (m_val & other.m_val) != 0; }

    constexpr IntBitSet& operator|=(const IntBitSet& other) noexcept { m_val |= other.m_val; return *this; }
    constexpr IntBitSet& operator&=(const IntBitSet& other) noexcept { m_val &= other.m_val; return *this; }
    // Members of other that are not in this set have no effect.
    constexpr IntBitSet& operator-=(const IntBitSet& other) noexcept { m_val &= ~other.m_val; return *this; }
    constexpr IntBitSet& operator^=(const IntBitSet& other) noexcept { m_val ^= other.m_val; return *this; }
    // a is taken by value, so the compound operator changes a copy and both operands keep their
    // members.
    friend constexpr IntBitSet operator|(IntBitSet a, const IntBitSet& b) noexcept { return a |= b; }
    friend constexpr IntBitSet operator&(IntBitSet a, const IntBitSet& b) noexcept { return a &= b; }
    friend constexpr IntBitSet operator-(IntBitSet a, const IntBitSet& b) noexcept { return a -= b; }
    friend constexpr IntBitSet operator^(IntBitSet a, const IntBitSet& b) noexcept { return a ^= b; }
    friend constexpr bool operator==(const IntBitSet&, const IntBitSet&) noexcept = default;
};

} // namespace bitset_detail

#endif // QUENDAL_UTIL_BITSET_H
