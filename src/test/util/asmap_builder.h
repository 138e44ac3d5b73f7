#ifndef QUENDAL_TEST_UTIL_ASMAP_BUILDER_H
#define QUENDAL_TEST_UTIL_ASMAP_BUILDER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace test {

/** Assembles an asmap program bit by bit from its encoding: each
 *  instruction is a class-prefixed opcode and argument, bits stored from
 *  the least significant bit of each byte. */
class AsmapBuilder
{
public:
    AsmapBuilder& Return(uint32_t asn) { return Op("0").Int(asn, 1, ASN); }
    AsmapBuilder& Jump(uint32_t offset) { return Op("10").Int(offset, 17, JUMP); }
    AsmapBuilder& Match(uint32_t pattern) { return Op("110").Int(pattern, 2, MATCH); }
    AsmapBuilder& Default(uint32_t asn) { return Op("111").Int(asn, 1, ASN); }
    /** Raw bits, as '0' and '1'. */
    AsmapBuilder& Op(std::string_view bits)
    {
        for (char c : bits) m_bits.push_back(c == '1');
        return *this;
    }
    AsmapBuilder& Append(const AsmapBuilder& other)
    {
        m_bits.insert(m_bits.end(), other.m_bits.begin(), other.m_bits.end());
        return *this;
    }
    size_t BitCount() const { return m_bits.size(); }

    /** The program padded with zero bits to whole bytes. */
    std::vector<std::byte> Bytes() const
    {
        std::vector<std::byte> out((m_bits.size() + 7) / 8);
        for (size_t i = 0; i < m_bits.size(); ++i) {
            if (m_bits[i]) out[i / 8] |= std::byte(1 << (i % 8));
        }
        return out;
    }

    static constexpr uint8_t ASN[]{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    static constexpr uint8_t MATCH[]{1, 2, 3, 4, 5, 6, 7, 8};
    static constexpr uint8_t JUMP[]{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                    18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

    /** Bits that Int would write for value. */
    static size_t IntBits(uint64_t value, uint64_t minval, std::span<const uint8_t> sizes)
    {
        AsmapBuilder b;
        b.Int(value, minval, sizes);
        return b.BitCount();
    }

    AsmapBuilder& Int(uint64_t value, uint64_t minval, std::span<const uint8_t> sizes)
    {
        uint64_t rest{value - minval};
        for (size_t c = 0; c < sizes.size(); ++c) {
            const bool last{c + 1 == sizes.size()};
            if (!last && rest >= (uint64_t{1} << sizes[c])) {
                m_bits.push_back(true);
                rest -= uint64_t{1} << sizes[c];
                continue;
            }
            if (!last) m_bits.push_back(false);
            for (int b = sizes[c] - 1; b >= 0; --b) m_bits.push_back((rest >> b) & 1);
            break;
        }
        return *this;
    }

private:
    std::vector<bool> m_bits;
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_ASMAP_BUILDER_H
