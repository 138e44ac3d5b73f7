#ifndef QUENDAL_TEST_UTIL_HEXBYTES_H
#define QUENDAL_TEST_UTIL_HEXBYTES_H

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace test {

/** Bytes of a hex literal in a test vector; spaces and colons are skipped. */
inline std::vector<std::byte> FromHex(std::string_view hex)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit in test vector");
    };
    std::vector<std::byte> out;
    int hi = -1;
    for (char c : hex) {
        if (c == ' ' || c == ':' || c == '\n') continue;
        const int v = digit(c);
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(std::byte(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd hex length in test vector");
    return out;
}

inline std::string ToHex(std::span<const std::byte> bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::byte b : bytes) {
        s.push_back(DIGITS[std::to_integer<unsigned>(b) >> 4]);
        s.push_back(DIGITS[std::to_integer<unsigned>(b) & 15]);
    }
    return s;
}

inline std::vector<std::byte> Bytes(std::string_view text)
{
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    return {p, p + text.size()};
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_HEXBYTES_H
