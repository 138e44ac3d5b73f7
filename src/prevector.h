/*
 * Keeps a vector-like sequence in one of two storage forms and reaches elements through item_ptr,
 * which picks the form from the size field. Switching forms is the work of set_capacity, apart
 * from moves and swaps, which take over the storage whole. Insertions get there through open_gap,
 * range copies through append_range and resizes through set_size_uninitialized. Count changes are
 * applied to the size field as differences, so the heap offset in it survives. An element pointer
 * has to be fetched after set_capacity, because that call may relocate the elements.
 */
#ifndef QUENDAL_PREVECTOR_H
#define QUENDAL_PREVECTOR_H

#include <util/check.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <source_location>
#include <type_traits>
#include <utility>

/** A vector of trivially copyable elements that keeps up to N of them inside
 *  the object and moves them to the heap only when it must hold more.
 *
 *  The size field holds the element count while the elements are inline, and
 *  count + N + 1 while they are on the heap, so one field tells both.
 *  Growth by insertion over-allocates by half; copies and explicit resizes
 *  take exactly what they need. Like std::vector, not safe for concurrent
 *  modification. Iterators are plain pointers and are invalidated by any
 *  change of capacity. */
template <unsigned int N, typename T>
class prevector
{
    // Elements are relocated with memcpy, memmove and realloc, and no destructor is run for them.
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(N > 0);

public:
    using value_type = T;
    using size_type = uint32_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

private:
    // Both forms share the same bytes, so writing one destroys the other; m_size tells which is
    // live.
    union Storage {
        alignas(T) std::byte direct[sizeof(T) * N];
        struct {
            T* indirect;
            size_type capacity;
        } indirect_contents;
    };

    Storage m_union;
    size_type m_size{0};

    // With N 28, a field of 28 means 28 inline elements, 29 an empty heap vector and 30 a heap
    // vector of one.
    bool is_direct() const { return m_size <= N; }
    T* direct_ptr() { return reinterpret_cast<T*>(m_union.direct); }
    const T* direct_ptr() const { return reinterpret_cast<const T*>(m_union.direct); }
    T* item_ptr(size_type pos) { return (is_direct() ? direct_ptr() : m_union.indirect_contents.indirect) + pos; }
    const T* item_ptr(size_type pos) const { return (is_direct() ? direct_ptr() : m_union.indirect_contents.indirect) + pos; }

    template <typename It>
    void append_range(It first, It last)
    {
        const auto n = static_cast<size_type>(std::distance(first, last));
        // Growth is exact here, and must come before item_ptr is evaluated for the copy.
        if (capacity() < size() + n) set_capacity(size() + n);
        std::copy(first, last, item_ptr(size()));
        m_size += n;
    }

    /** Opens a gap of n elements at pos, growing by half when needed; returns the gap. */
    T* open_gap(size_type pos, size_type n)
    {
        const size_type needed = size() + n;
        // With N 28 and 28 elements inline, adding one needs 29 and allocates room for 29 + 14 =
        // 43.
        if (capacity() < needed) set_capacity(needed + needed / 2);
        T* p = item_ptr(pos);
        // The tail moves up by n; the ranges may overlap, hence memmove. The gap still holds old
        // bytes, which the caller must overwrite.
        std::memmove(static_cast<void*>(p + n), p, (size() - pos) * sizeof(T));
        m_size += n;
        return p;
    }

public:
    prevector() = default;

    explicit prevector(size_type n) { set_size(n); }

    prevector(size_type n, const T& value)
    {
        // Does nothing for n up to N. Above that it leaves the field at N + 1, so adding n below
        // gives the heap encoding.
        set_capacity(n);
        std::fill_n(item_ptr(0), n, value);
        m_size += n;
    }

    template <std::input_iterator It>
    prevector(It first, It last)
    {
        if constexpr (std::forward_iterator<It>) {
            append_range(first, last);
        } else {
            // A single-pass range cannot be measured beforehand, so its elements are pushed one at
            // a time.
            for (; first != last; ++first) push_back(*first);
        }
    }

    prevector(const prevector& other) { append_range(other.begin(), other.end()); }

    // Copying the union takes over either the inline elements or the heap pointer. The source
    // becomes an empty inline vector, so its destructor does not free the block now owned here.
    prevector(prevector&& other) noexcept : m_union(other.m_union), m_size(other.m_size)
    {
        other.m_size = 0;
    }

    ~prevector()
    {
        if (!is_direct()) std::free(m_union.indirect_contents.indirect);
    }

    prevector& operator=(const prevector& other)
    {
        if (&other == this) return *this;
        // Emptying first keeps a heap block that is already large enough for reuse, and a switch
        // from inline to heap then has no old elements to copy.
        set_size(0);
        if (capacity() < other.size()) set_capacity(other.size());
        std::copy(other.begin(), other.end(), item_ptr(0));
        m_size += other.size();
        return *this;
    }

    prevector& operator=(prevector&& other) noexcept
    {
        // Without this test, self-assignment would free the block and then keep pointing at it.
        if (&other == this) return *this;
        if (!is_direct()) std::free(m_union.indirect_contents.indirect);
        m_union = other.m_union;
        m_size = other.m_size;
        other.m_size = 0;
        return *this;
    }

    size_type size() const { return is_direct() ? m_size : m_size - N - 1; }
    size_type capacity() const { return is_direct() ? N : m_union.indirect_contents.capacity; }
    bool empty() const { return size() == 0; }

    iterator begin() { return item_ptr(0); }
    const_iterator begin() const { return item_ptr(0); }
    iterator end() { return item_ptr(size()); }
    const_iterator end() const { return item_ptr(size()); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    T* data() { return item_ptr(0); }
    const T* data() const { return item_ptr(0); }
    T& operator[](size_type pos) { return *item_ptr(pos); }
    const T& operator[](size_type pos) const { return *item_ptr(pos); }
    T& front() { return *item_ptr(0); }
    const T& front() const { return *item_ptr(0); }
    // Needs a non-empty vector, as size() - 1 is unsigned and wraps at zero.
    T& back() { return *item_ptr(size() - 1); }
    const T& back() const { return *item_ptr(size() - 1); }

    /** Moves the storage between inline and heap. Shrinking to N or below is
     *  only allowed while the count fits inline. A failed allocation stops
     *  the program. */
    void set_capacity(size_type new_capacity)
    {
        if (new_capacity <= N) {
            if (!is_direct()) {
                // The pointer and count are read out first: the memcpy into the inline area
                // overwrites the pointer, and size() depends on the field changed below.
                T* indirect = m_union.indirect_contents.indirect;
                const size_type count = size();
                std::memcpy(static_cast<void*>(direct_ptr()), indirect, count * sizeof(T));
                std::free(indirect);
                m_size -= N + 1;
            }
            return;
        }
        if (!is_direct()) {
            m_union.indirect_contents.indirect = static_cast<T*>(std::realloc(m_union.indirect_contents.indirect, sizeof(T) * new_capacity));
            if (!m_union.indirect_contents.indirect) ReportAssertionFailure(std::source_location::current(), "_union.indirect_contents.indirect");
        } else {
            T* new_indirect = static_cast<T*>(std::malloc(sizeof(T) * new_capacity));
            if (!new_indirect) ReportAssertionFailure(std::source_location::current(), "new_indirect");
            // The elements must be copied out before the pointer is stored, since the pointer lies
            // over the inline bytes. Here m_size is still the plain count.
            std::memcpy(static_cast<void*>(new_indirect), direct_ptr(), m_size * sizeof(T));
            m_union.indirect_contents.indirect = new_indirect;
            m_size += N + 1;
        }
        m_union.indirect_contents.capacity = new_capacity;
    }

    /** Sets the count; new elements are zero. Shrinking releases no memory. */
    void set_size(size_type new_size)
    {
        const size_type old_size = size();
        set_size_uninitialized(new_size);
        if (new_size > old_size) std::memset(static_cast<void*>(item_ptr(old_size)), 0, (new_size - old_size) * sizeof(T));
    }

    /** As set_size, but leaves new elements unset, for readers that overwrite them at once. */
    void set_size_uninitialized(size_type new_size)
    {
        const size_type old_size = size();
        if (new_size == old_size) return;
        // This may switch to the heap and add N + 1 to m_size, so the field is adjusted only
        // afterwards.
        if (new_size > capacity()) set_capacity(new_size);
        // Replaces the count but keeps the offset. With N 28, going from 28 to 36 elements: the
        // switch makes the field 57, then 57 - 28 + 36 = 65, and size() gives 65 - 29 = 36.
        m_size = static_cast<size_type>(m_size - old_size + new_size);
    }

    void resize(size_type new_size) { set_size(new_size); }
    void reserve(size_type new_capacity)
    {
        if (new_capacity > capacity()) set_capacity(new_capacity);
    }
    // Returns to inline storage when the count is at most N; otherwise trims the heap block to the
    // exact count.
    void shrink_to_fit() { set_capacity(size()); }
    void clear() { set_size(0); }

    // Unlike insert, this takes no copy of value, so value must not refer to an element of this
    // vector.
    void assign(size_type n, const T& value)
    {
        set_size(0);
        if (capacity() < n) set_capacity(n);
        std::fill_n(item_ptr(0), n, value);
        m_size += n;
    }

    template <std::forward_iterator It>
    void assign(It first, It last)
    {
        set_size(0);
        append_range(first, last);
    }

    iterator insert(iterator pos, const T& value)
    {
        // The position is kept as an offset because open_gap may relocate the elements and leave
        // pos dangling.
        const auto off = static_cast<size_type>(pos - begin());
        const T copy = value; // value may live inside this vector
        T* p = open_gap(off, 1);
        *p = copy;
        return p;
    }

    void insert(iterator pos, size_type n, const T& value)
    {
        const auto off = static_cast<size_type>(pos - begin());
        const T copy = value;
        std::fill_n(open_gap(off, n), n, copy);
    }

    // The source range must lie outside this vector, because the gap is opened before the elements
    // are read.
    template <std::forward_iterator It>
    void insert(iterator pos, It first, It last)
    {
        const auto off = static_cast<size_type>(pos - begin());
        const auto n = static_cast<size_type>(std::distance(first, last));
        std::copy(first, last, open_gap(off, n));
    }

    iterator erase(iterator pos) { return erase(pos, pos + 1); }

    iterator erase(iterator first, iterator last)
    {
        const auto n = static_cast<size_type>(last - first);
        std::memmove(static_cast<void*>(first), last, (end() - last) * sizeof(T));
        // The heap offset stays, so a heap vector remains on the heap even when its count drops to
        // N or less.
        m_size -= n;
        return first;
    }

    void push_back(const T& value)
    {
        const T copy = value;
        *open_gap(size(), 1) = copy;
    }

    template <typename... Args>
    T& emplace_back(Args&&... args)
    {
        // The value is built before the gap is opened, since the arguments may refer to elements
        // that are about to move.
        const T value(std::forward<Args>(args)...);
        T* p = open_gap(size(), 1);
        *p = value;
        return *p;
    }

    // Needs a non-empty vector: on an empty heap vector the field would fall from N + 1 to N and
    // read as N inline elements.
    void pop_back() { --m_size; }

    // Inline elements are exchanged by value, so a pointer to one stays with its object and then
    // sees the other vector's bytes.
    void swap(prevector& other) noexcept
    {
        std::swap(m_union, other.m_union);
        std::swap(m_size, other.m_size);
    }

    /** Heap bytes held, for memory accounting; 0 while inline. */
    size_t allocated_memory() const { return is_direct() ? 0 : sizeof(T) * m_union.indirect_contents.capacity; }

    friend bool operator==(const prevector& a, const prevector& b)
    {
        // Compares contents only, so an inline vector can equal one on the heap.
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
};

#endif // QUENDAL_PREVECTOR_H
