#ifndef QUENDAL_SUPPORT_ALLOCATORS_SECURE_H
#define QUENDAL_SUPPORT_ALLOCATORS_SECURE_H

#include <support/cleanse.h>
#include <support/lockedpool.h>

#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

/** Allocator for secrets: memory from the locked pool, wiped before it is
 *  given back. A single allocation is limited to LockedPool::ARENA_SIZE
 *  bytes; larger requests and an exhausted pool throw std::bad_alloc. */
template <typename T>
struct secure_allocator {
    using value_type = T;

    secure_allocator() noexcept = default;
    template <typename U>
    secure_allocator(const secure_allocator<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        void* p = LockedPool::Instance().Allocate(sizeof(T) * n);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n)
    {
        if (p == nullptr) return;
        SecureZero(p, sizeof(T) * n);
        LockedPool::Instance().Release(p);
    }

    template <typename U>
    bool operator==(const secure_allocator<U>&) const noexcept { return true; }
};

/** Wipes a secure text's whole buffer (capacity + 1 bytes, also when the
 *  text is short enough to live inside the string object) and returns its
 *  block to the pool, leaving it empty. */
template <typename C>
void ReleaseSecureString(std::basic_string<C, std::char_traits<C>, secure_allocator<C>>& s)
{
    SecureZero(s.data(), (s.capacity() + 1) * sizeof(C));
    std::basic_string<C, std::char_traits<C>, secure_allocator<C>>{}.swap(s);
}

/** Wipes a secure byte vector's whole capacity and returns its block to the
 *  pool, leaving it empty. */
template <typename B>
void SecureBytesRelease(std::vector<B, secure_allocator<B>>& v)
{
    static_assert(sizeof(B) == 1);
    if (v.data() != nullptr) SecureZero(v.data(), v.capacity());
    std::vector<B, secure_allocator<B>>{}.swap(v);
}

/** A text held in locked memory: the type of every passphrase. All of its
 *  bytes count, NUL bytes included. */
using SecureText = std::basic_string<char, std::char_traits<char>, secure_allocator<char>>;

/** The 32 bytes of a private key, in locked memory. */
using SecureKeyData = std::array<unsigned char, 32>;

/** Wipes the 32 bytes and returns them to the pool; null does nothing. */
void FreeSecureKeyBuffer(SecureKeyData* p);

struct SecureKeyBufferDeleter {
    void operator()(SecureKeyData* p) const { FreeSecureKeyBuffer(p); }
};

/** Owning holder of a key buffer. */
using SecureKeyBuffer = std::unique_ptr<SecureKeyData, SecureKeyBufferDeleter>;

/** A zero-filled 32-byte block from the locked pool; throws std::bad_alloc
 *  when the pool has none. */
SecureKeyBuffer MakeSecureKeyBuffer();

#endif // QUENDAL_SUPPORT_ALLOCATORS_SECURE_H
