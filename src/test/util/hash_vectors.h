#ifndef QUENDAL_TEST_UTIL_HASH_VECTORS_H
#define QUENDAL_TEST_UTIL_HASH_VECTORS_H

#include <crypto/hex_base.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_hash {

inline std::vector<unsigned char> FromHex(const std::string& hex)
{
    if (hex.size() % 2) throw std::invalid_argument("odd hex length");
    std::vector<unsigned char> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = HexDigitValue(hex[2 * i]), lo = HexDigitValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("bad hex digit");
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return out;
}

inline std::string Repeat(const std::string& s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

inline std::vector<unsigned char> FromText(const std::string& s) { return {s.begin(), s.end()}; }

/** Byte i is i*7+3: a message with no repeating 64- or 128-byte period. */
inline std::vector<unsigned char> Pattern(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + 3);
    return v;
}

// The standards' sample messages.
inline const std::string MSG_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
inline const std::string MSG_896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

/** Hashes msg in pieces of the given sizes (cycled) with any hasher whose
 *  Write takes (pointer, length); returns the finalized digest in hex. */
template <typename Hasher, typename WriteFn>
std::string HashInPieces(const std::vector<unsigned char>& msg, const std::vector<size_t>& pieces, WriteFn write)
{
    Hasher h;
    size_t pos = 0, i = 0;
    while (pos < msg.size()) {
        const size_t n = std::min(pieces[i++ % pieces.size()], msg.size() - pos);
        write(h, msg.data() + pos, n);
        pos += n;
    }
    unsigned char out[Hasher::OUTPUT_SIZE];
    h.Finalize(out);
    return BytesToHex(std::span<const uint8_t>(out, sizeof(out)));
}

} // namespace test_hash

#endif // QUENDAL_TEST_UTIL_HASH_VECTORS_H
