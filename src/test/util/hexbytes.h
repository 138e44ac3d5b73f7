#ifndef QUENDAL_TEST_UTIL_HEXBYTES_H
#define QUENDAL_TEST_UTIL_HEXBYTES_H

#include <crypto/hex_base.h>
#include <util/strencodings.h>

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Byte helpers for known-answer tests.

namespace test {

/** Bytes of a hex literal in a test vector (white space between bytes allowed). */
inline std::vector<std::byte> FromHex(std::string_view hex)
{
    const auto parsed = TryParseHexBytes(hex);
    if (!parsed) throw std::invalid_argument("bad hex in test vector");
    const auto* p = reinterpret_cast<const std::byte*>(parsed->data());
    return {p, p + parsed->size()};
}

inline std::string ToHex(std::span<const std::byte> bytes)
{
    return BytesToHex(bytes);
}

/** The bytes of a text. */
inline std::vector<std::byte> Bytes(std::string_view text)
{
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    return {p, p + text.size()};
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_HEXBYTES_H
