/*
 * Converts between byte strings and base58 text by long multiplication on digit arrays, with
 * leading zero bytes handled apart because a number cannot carry them. The check variants wrap the
 * plain ones: encoding appends four hash bytes to the payload, and decoding compares and strips
 * them. The decoding table is derived from the alphabet at compile time, so the two directions
 * cannot disagree.
 */
#include <base58.h>

#include <hash.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

constexpr const char* ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 256> MakeReverseTable()
{
    std::array<int8_t, 256> table{};
    // Marks characters outside the alphabet; zero cannot serve for that, being the value of "1".
    table.fill(-1);
    for (int i = 0; i < 58; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr std::array<int8_t, 256> MAP_BASE58{MakeReverseTable()};

constexpr bool IsSpace(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

uint256 ChecksumHash(std::span<const unsigned char> data)
{
    HashWriter writer;
    writer.write(std::as_bytes(data));
    return writer.GetHash();
}

} // namespace

std::string Base58Encode(std::span<const unsigned char> input)
{
    size_t zeroes{0};
    while (!input.empty() && input[0] == 0) {
        input = input.subspan(1);
        ++zeroes;
    }
    // 138/100 bounds log(256)/log(58) from above.
    const size_t size{input.size() * 138 / 100 + 1};
    std::vector<unsigned char> b58(size);
    size_t length{0};
    for (const unsigned char byte : input) {
        int carry{byte};
        size_t i{0};
        // Multiplies the number so far by 256 and adds the byte, lowest digit first. Going on
        // while i < length matters even without a carry, as the higher digits still need
        // multiplying. For the bytes 1, 0 the first gives digit 1; the second makes 256, which is
        // 24 with carry 4, so the text is "5R".
        for (auto it = b58.rbegin(); (carry != 0 || i < length) && it != b58.rend(); ++it, ++i) {
            carry += 256 * (*it);
            *it = static_cast<unsigned char>(carry % 58);
            carry /= 58;
        }
        length = i;
    }
    auto it = b58.begin() + (size - length);
    while (it != b58.end() && *it == 0) ++it;
    std::string str;
    str.reserve(zeroes + static_cast<size_t>(b58.end() - it));
    str.assign(zeroes, '1');
    for (; it != b58.end(); ++it) str += ALPHABET[*it];
    return str;
}

bool Base58Decode(std::string_view str, std::vector<unsigned char>& out, int max_ret_len)
{
    if (str.find('\0') != std::string_view::npos) return false;
    size_t pos{0};
    while (pos < str.size() && IsSpace(str[pos])) ++pos;
    int zeroes{0};
    while (pos < str.size() && str[pos] == '1') {
        ++zeroes;
        if (zeroes > max_ret_len) return false;
        ++pos;
    }
    // 733/1000 bounds log(58)/log(256) from above.
    const size_t size{(str.size() - pos) * 733 / 1000 + 1};
    std::vector<unsigned char> b256(size);
    int length{0};
    while (pos < str.size() && !IsSpace(str[pos])) {
        int carry{MAP_BASE58[static_cast<unsigned char>(str[pos])]};
        if (carry == -1) return false;
        int i{0};
        for (auto it = b256.rbegin(); (carry != 0 || i < length) && it != b256.rend(); ++it, ++i) {
            carry += 58 * (*it);
            *it = static_cast<unsigned char>(carry % 256);
            carry /= 256;
        }
        length = i;
        if (length + zeroes > max_ret_len) return false;
        ++pos;
    }
    while (pos < str.size() && IsSpace(str[pos])) ++pos;
    if (pos != str.size()) return false;
    // The last length bytes hold the number; those before them are spare room from the rounded-up
    // size.
    auto it = b256.begin() + (size - static_cast<size_t>(length));
    out.assign(static_cast<size_t>(zeroes), 0x00);
    out.insert(out.end(), it, b256.end());
    return true;
}

std::string Base58CheckEncode(std::span<const unsigned char> input)
{
    std::vector<unsigned char> data;
    data.reserve(input.size() + 4);
    data.assign(input.begin(), input.end());
    const uint256 hash{ChecksumHash(input)};
    data.insert(data.end(), hash.begin(), hash.begin() + 4);
    return Base58Encode(data);
}

bool Base58CheckDecode(std::string_view str, std::vector<unsigned char>& out, int max_ret_len)
{
    // Leaves room for the checksum within the length limit, and saturates because adding 4 near
    // the largest int would overflow.
    const int limit{max_ret_len > std::numeric_limits<int>::max() - 4 ? std::numeric_limits<int>::max() : max_ret_len + 4};
    // A failed decode leaves out as the caller passed it, hence the clear. Fewer than four bytes
    // hold no checksum and would make the subtraction below wrap around.
    if (!Base58Decode(str, out, limit) || out.size() < 4) {
        out.clear();
        return false;
    }
    const uint256 hash{ChecksumHash(std::span{out}.first(out.size() - 4))};
    if (std::memcmp(hash.data(), out.data() + out.size() - 4, 4) != 0) {
        out.clear();
        return false;
    }
    out.resize(out.size() - 4);
    return true;
}
