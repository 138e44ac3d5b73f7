/*
 * Turns hex text of either case into fixed-width blobs, answering bad input with an empty result
 * instead of an exception.
 */
#include <uint256.h>

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

template <typename T>
std::optional<T> ParseBlobHex(std::string_view text)
{
    constexpr size_t width = T::size();
    if (text.size() != width * 2) return std::nullopt;
    std::array<uint8_t, width> bytes;
    for (size_t i = 0; i < width; ++i) {
        const int hi = HexValue(text[2 * i]);
        const int lo = HexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Text starts with the last stored byte: for uint256 a leading "a5" puts 10 * 16 + 5 = 165
        // into bytes[31].
        bytes[width - 1 - i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return T{std::span<const uint8_t>{bytes}};
}

} // namespace

std::optional<uint256> ParseUint256Hex(std::string_view text) { return ParseBlobHex<uint256>(text); }
std::optional<Blob160> ParseBlob160Hex(std::string_view text) { return ParseBlobHex<Blob160>(text); }
