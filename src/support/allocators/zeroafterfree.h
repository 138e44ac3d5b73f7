#ifndef QUENDAL_SUPPORT_ALLOCATORS_ZEROAFTERFREE_H
#define QUENDAL_SUPPORT_ALLOCATORS_ZEROAFTERFREE_H

#include <support/cleanse.h>

#include <cstddef>
#include <memory>
#include <vector>

/** An allocator on the ordinary heap that wipes every block before freeing
 *  it, for buffers that may pass private data (serialization streams). It
 *  does not lock memory; secrets belong in secure_allocator's containers. */
template <typename T>
struct CleansingAllocator {
    using value_type = T;

    CleansingAllocator() noexcept = default;
    template <typename U>
    CleansingAllocator(const CleansingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }

    void deallocate(T* p, std::size_t n) noexcept
    {
        if (p != nullptr) SecureZero(p, sizeof(T) * n);
        std::allocator<T>{}.deallocate(p, n);
    }

    template <typename U>
    bool operator==(const CleansingAllocator<U>&) const noexcept { return true; }
};

/** Byte vector whose storage is wiped on release; the memory streams hold their bytes in one. */
using SerializeData = std::vector<std::byte, CleansingAllocator<std::byte>>;

#endif // QUENDAL_SUPPORT_ALLOCATORS_ZEROAFTERFREE_H
