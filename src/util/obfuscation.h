#ifndef QUENDAL_UTIL_OBFUSCATION_H
#define QUENDAL_UTIL_OBFUSCATION_H

#include <util/check.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <source_location>
#include <ios>
#include <span>
#include <string>

/** An 8-byte XOR key for data files and databases. Byte i of a span that
 *  starts at key offset p is XORed with key byte (p + i) mod 8, so applying
 *  the key twice restores the data. An all-zero key is inactive. The key is
 *  kept as its eight rotations, one per starting offset, so that whole words
 *  can be combined at any offset. A plain value: copy it freely. */
class Obfuscation
{
public:
    static constexpr size_t KEY_SIZE{sizeof(uint64_t)};

    /** The inactive key. */
    Obfuscation() { SetRotations(0); }

    explicit Obfuscation(std::span<const std::byte, KEY_SIZE> key_bytes)
    {
        uint64_t key;
        std::memcpy(&key, key_bytes.data(), KEY_SIZE);
        SetRotations(key);
    }

    /** Whether the key changes anything (it is not all zero). */
    explicit operator bool() const { return m_rotations[0] != 0; }

    /** XORs target in place with the key, starting at key_offset. */
    void operator()(std::span<std::byte> target, size_t key_offset = 0) const
    {
        if (!*this) return;
        const uint64_t rot_key = m_rotations[key_offset % KEY_SIZE];
        while (target.size() >= KEY_SIZE) {
            XorWord(target.first<KEY_SIZE>(), rot_key);
            target = target.subspan(KEY_SIZE);
        }
        XorWord(target, rot_key);
    }

    /** The same XOR, by its name in the database code. */
    void XorWithKey(std::span<std::byte> target, size_t key_offset = 0) const { (*this)(target, key_offset); }

    /** The key bytes in stored order. */
    std::array<std::byte, KEY_SIZE> KeyBytes() const
    {
        std::array<std::byte, KEY_SIZE> bytes;
        std::memcpy(bytes.data(), &m_rotations[0], KEY_SIZE);
        return bytes;
    }

    /** The 8 key bytes in stored order as 16 lower-case hex digits. */
    std::string HexKey() const
    {
        static constexpr char DIGITS[] = "0123456789abcdef";
        std::string hex;
        for (const std::byte b : KeyBytes()) {
            hex += DIGITS[std::to_integer<unsigned>(b) >> 4];
            hex += DIGITS[std::to_integer<unsigned>(b) & 15];
        }
        return hex;
    }

    /** Stored as a byte vector: CompactSize 8, then the key bytes. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const unsigned char size{KEY_SIZE};
        s.write(std::span{reinterpret_cast<const std::byte*>(&size), 1});
        s.write(std::span<const std::byte>{KeyBytes()});
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::byte size;
        s.read(std::span{&size, 1});
        if (std::to_integer<size_t>(size) != KEY_SIZE) {
            throw std::ios_base::failure("Obfuscation key size should be exactly 8 bytes long");
        }
        std::array<std::byte, KEY_SIZE> bytes;
        s.read(std::span{bytes});
        *this = Obfuscation{bytes};
    }

private:
    // m_rotations[i] holds, in memory order, key bytes i, i+1, ..., i+7 (mod 8).
    std::array<uint64_t, KEY_SIZE> m_rotations;

    void SetRotations(uint64_t key)
    {
        for (size_t i = 0; i < KEY_SIZE; ++i) {
            const int bits = static_cast<int>(8 * i);
            m_rotations[i] = std::endian::native == std::endian::little ? std::rotr(key, bits) : std::rotl(key, bits);
        }
    }

    static void XorWord(std::span<std::byte> target, uint64_t rot_key)
    {
        if (target.size() > KEY_SIZE) ReportAssertionFailure(std::source_location::current(), "target.size() <= KEY_SIZE");
        if (target.empty()) return;
        uint64_t word{0};
        std::memcpy(&word, target.data(), target.size());
        word ^= rot_key;
        std::memcpy(target.data(), &word, target.size());
    }
};

#endif // QUENDAL_UTIL_OBFUSCATION_H
