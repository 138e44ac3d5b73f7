#ifndef QUENDAL_SPAN_H
#define QUENDAL_SPAN_H

#include <cstddef>
#include <span>
#include <type_traits>

/** Views of objects as bytes, for handing buffers to streams and hashers. */

template <typename T, std::size_t N>
std::span<const std::byte> AsBytes(std::span<T, N> s) noexcept
{
    return std::as_bytes(s);
}

template <typename T, std::size_t N>
std::span<std::byte> AsWritableBytes(std::span<T, N> s) noexcept
{
    return std::as_writable_bytes(s);
}

/** Any contiguous container (or array) of trivially copyable elements, as bytes. */
template <typename V>
std::span<const std::byte> MakeByteSpan(const V& v) noexcept
{
    return std::as_bytes(std::span{v});
}

template <typename V>
std::span<std::byte> MakeWritableByteSpan(V&& v) noexcept
{
    return std::as_writable_bytes(std::span{std::forward<V>(v)});
}

inline unsigned char* UCharCast(std::byte* p) noexcept { return reinterpret_cast<unsigned char*>(p); }
inline const unsigned char* UCharCast(const std::byte* p) noexcept { return reinterpret_cast<const unsigned char*>(p); }
inline unsigned char* UCharCast(char* p) noexcept { return reinterpret_cast<unsigned char*>(p); }
inline const unsigned char* UCharCast(const char* p) noexcept { return reinterpret_cast<const unsigned char*>(p); }
inline unsigned char* UCharCast(unsigned char* p) noexcept { return p; }
inline const unsigned char* UCharCast(const unsigned char* p) noexcept { return p; }

/** A byte span seen as unsigned chars, for interfaces written in those terms. */
template <typename B, std::size_t N>
auto UCharSpanCast(std::span<B, N> s) noexcept
{
    return std::span<std::remove_pointer_t<decltype(UCharCast(s.data()))>, N>{UCharCast(s.data()), s.size()};
}

#endif // QUENDAL_SPAN_H
