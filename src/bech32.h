#ifndef QUENDAL_BECH32_H
#define QUENDAL_BECH32_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/** Bech32 (BIP173) and bech32m (BIP350) texts: a human-readable part, the
 *  separator "1", 5-bit data values and a 6-character checksum. */
namespace bech32 {

enum class Encoding {
    INVALID = 0,
    BECH32 = 1,  //!< checksum constant 1
    BECH32M = 2, //!< checksum constant 0x2bc830a3
};

/** The usual length limit of address texts. */
static constexpr size_t CHARLIMIT{90};

struct DecodeResult {
    Encoding encoding{Encoding::INVALID};
    std::string hrp;           //!< lower case
    std::vector<uint8_t> data; //!< without the checksum
};

/** Encodes; hrp must already be lower case and values below 32. */
std::string Bech32Encode(Encoding encoding, std::string_view hrp, const std::vector<uint8_t>& values);

/** Decodes; any failure gives the invalid encoding with an empty part and no values. */
DecodeResult Bech32Decode(std::string_view str, size_t limit = CHARLIMIT);

/** A message for the user and the positions of up to two wrong characters;
 *  an empty message for a valid text. */
std::pair<std::string, std::vector<int>> Bech32LocateErrors(std::string_view str, size_t limit = CHARLIMIT);

/** True when every byte is printable ASCII and letters are of one case;
 *  otherwise the offending positions are added to errors. */
bool Bech32CheckCharacters(std::string_view str, std::vector<int>& errors);

/** The 30-bit residue of the BCH code over the values. */
uint32_t Bech32PolyMod(const std::vector<uint8_t>& values);

/** The six checksum values of hrp and values under an encoding. */
std::vector<uint8_t> Bech32Checksum(Encoding encoding, std::string_view hrp, const std::vector<uint8_t>& values);

/** The value list that the checksum covers: the expanded hrp, then the values. */
std::vector<uint8_t> Bech32Coefficients(std::string_view hrp, const std::vector<uint8_t>& values);

} // namespace bech32

#endif // QUENDAL_BECH32_H
