#ifndef QUENDAL_TEST_UTIL_BYTES_H
#define QUENDAL_TEST_UTIL_BYTES_H

#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <vector>

/** Bytes from hexadecimal text in test tables; spaces are skipped. */
inline std::vector<std::byte> TestBytes(std::string_view hex)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex in test");
    };
    std::vector<std::byte> out;
    int high = -1;
    for (char c : hex) {
        if (c == ' ') continue;
        const int d = digit(c);
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::byte>(high * 16 + d));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd hex in test");
    return out;
}

#endif // QUENDAL_TEST_UTIL_BYTES_H
