#ifndef QUENDAL_UINT256_H
#define QUENDAL_UINT256_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

/** An opaque blob of BITS / 8 bytes kept in storage order (the order in which
 *  it is serialized and hashed). Plain value type; no internal locking. */
template <unsigned int BITS>
class base_blob
{
public:
    static constexpr int WIDTH = BITS / 8;
    static_assert(BITS % 8 == 0, "base_blob is whole bytes");

protected:
    std::array<uint8_t, WIDTH> m_data;

    static constexpr int HexDigit(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

public:
    /** All-zero (null) value. */
    constexpr base_blob() : m_data() {}

    /** Single byte at position 0, the rest zero. */
    constexpr explicit base_blob(uint8_t v) : m_data{v} {}

    constexpr explicit base_blob(std::span<const uint8_t> bytes)
    {
        if (bytes.size() != static_cast<size_t>(WIDTH)) throw std::invalid_argument("base_blob: wrong length");
        for (int i = 0; i < WIDTH; ++i) m_data[i] = bytes[i];
    }

    /** Compile-time constant from exactly WIDTH*2 lower-case hex digits, most
     *  significant (last stored) byte first. Anything else fails to compile. */
    consteval explicit base_blob(std::string_view hex) : m_data()
    {
        if (hex.size() != static_cast<size_t>(WIDTH) * 2) throw "Hex string must be exactly the blob width";
        for (int i = 0; i < WIDTH; ++i) {
            const int hi = HexDigit(hex[2 * i]);
            const int lo = HexDigit(hex[2 * i + 1]);
            if (hi < 0 || lo < 0) throw "Only lowercase hex digits are allowed, for consistency";
            m_data[WIDTH - 1 - i] = static_cast<uint8_t>(hi << 4 | lo);
        }
    }

    constexpr bool IsNull() const
    {
        for (uint8_t b : m_data) {
            if (b != 0) return false;
        }
        return true;
    }
    constexpr void SetNull() { m_data.fill(0); }

    /** Lexicographic comparison of the stored bytes as unsigned bytes. */
    constexpr int Compare(const base_blob& other) const
    {
        for (int i = 0; i < WIDTH; ++i) {
            if (m_data[i] != other.m_data[i]) return m_data[i] < other.m_data[i] ? -1 : 1;
        }
        return 0;
    }
    friend constexpr bool operator==(const base_blob& a, const base_blob& b) { return a.m_data == b.m_data; }
    friend constexpr auto operator<=>(const base_blob& a, const base_blob& b) { return a.Compare(b) <=> 0; }

    /** WIDTH*2 lower-case hex digits, last stored byte first. */
    std::string ToHexString() const
    {
        static constexpr char digits[] = "0123456789abcdef";
        std::string out(WIDTH * 2, '0');
        for (int i = 0; i < WIDTH; ++i) {
            const uint8_t b = m_data[WIDTH - 1 - i];
            out[2 * i] = digits[b >> 4];
            out[2 * i + 1] = digits[b & 15];
        }
        return out;
    }

    constexpr uint8_t* data() { return m_data.data(); }
    constexpr const uint8_t* data() const { return m_data.data(); }
    constexpr uint8_t* begin() { return m_data.data(); }
    constexpr uint8_t* end() { return m_data.data() + WIDTH; }
    constexpr const uint8_t* begin() const { return m_data.data(); }
    constexpr const uint8_t* end() const { return m_data.data() + WIDTH; }
    static constexpr unsigned int size() { return WIDTH; }

    /** Little-endian 64-bit word number pos (bytes 8*pos .. 8*pos+7). */
    constexpr uint64_t GetUint64(int pos) const
    {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | m_data[pos * 8 + i];
        return v;
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::as_bytes(std::span{m_data}));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s.read(std::as_writable_bytes(std::span{m_data}));
    }
};

/** 160-bit opaque value: key and script hashes. */
class Blob160 : public base_blob<160>
{
public:
    constexpr Blob160() = default;
    constexpr explicit Blob160(std::span<const uint8_t> bytes) : base_blob<160>(bytes) {}
    consteval explicit Blob160(std::string_view hex) : base_blob<160>(hex) {}
};

/** 256-bit opaque value: hashes, transaction and block ids. */
class uint256 : public base_blob<256>
{
public:
    constexpr uint256() = default;
    constexpr explicit uint256(uint8_t v) : base_blob<256>(v) {}
    constexpr explicit uint256(std::span<const uint8_t> bytes) : base_blob<256>(bytes) {}
    consteval explicit uint256(std::string_view hex) : base_blob<256>(hex) {}
    static const uint256 ZERO;
    static const uint256 ONE;
};

inline constexpr uint256 uint256::ZERO{};
inline constexpr uint256 uint256::ONE{uint8_t{1}};

/** Parses exactly 64 hex digits of either case, most significant byte first.
 *  Returns nothing for any other text. */
std::optional<uint256> ParseUint256Hex(std::string_view text);

/** The same for 40 hex digits into a Blob160. */
std::optional<Blob160> ParseBlob160Hex(std::string_view text);

#endif // QUENDAL_UINT256_H
