/*
 * Converts between unsigned integers and bytes in a fixed order, so results are the same on every
 * host: the bytes are copied as they are and swapped only where the host's order differs from the
 * one asked for. No length is checked, so p must have room for the integer's full width.
 */
#ifndef QUENDAL_CRYPTO_COMMON_H
#define QUENDAL_CRYPTO_COMMON_H

#include <bit>
#include <cstdint>
#include <cstring>

// Fixed-endian loads and stores at any alignment. memcpy compiles to one
// move, and the byte swap to one instruction, on the targets we build for.

inline uint16_t ReadLE16(const unsigned char* p)
{
    // Copying into a local avoids the misaligned access and aliasing violation that dereferencing
    // a cast p could cause.
    uint16_t x;
    std::memcpy(&x, p, 2);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap16(x);
    return x;
}

inline uint32_t ReadLE32(const unsigned char* p)
{
    uint32_t x;
    std::memcpy(&x, p, 4);
    // Bytes 01 02 03 04 must give 0x04030201; a big-endian host has loaded 0x01020304 and needs
    // the swap.
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap32(x);
    return x;
}

inline uint64_t ReadLE64(const unsigned char* p)
{
    uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    return x;
}

inline void WriteLE16(unsigned char* p, uint16_t x)
{
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap16(x);
    std::memcpy(p, &x, 2);
}

inline void WriteLE32(unsigned char* p, uint32_t x)
{
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap32(x);
    std::memcpy(p, &x, 4);
}

inline void WriteLE64(unsigned char* p, uint64_t x)
{
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    std::memcpy(p, &x, 8);
}

inline uint32_t ReadBE32(const unsigned char* p)
{
    uint32_t x;
    std::memcpy(&x, p, 4);
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap32(x);
    return x;
}

inline uint64_t ReadBE64(const unsigned char* p)
{
    uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
    return x;
}

inline void WriteBE32(unsigned char* p, uint32_t x)
{
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap32(x);
    std::memcpy(p, &x, 4);
}

inline void WriteBE64(unsigned char* p, uint64_t x)
{
    // The swap has to precede the copy: x = 1 is then stored as seven zero bytes followed by 01.
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
    std::memcpy(p, &x, 8);
}

#endif // QUENDAL_CRYPTO_COMMON_H
