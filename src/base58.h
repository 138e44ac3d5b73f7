#ifndef QUENDAL_BASE58_H
#define QUENDAL_BASE58_H

#include <span>
#include <string>
#include <string_view>
#include <vector>

/** Base58 text of bytes; each leading zero byte becomes a "1". */
std::string Base58Encode(std::span<const unsigned char> input);

/** Decodes base58 text with optional surrounding whitespace. Fails (output
 *  untouched) on a NUL, a character outside the alphabet, text after the
 *  trailing whitespace, or a result longer than max_ret_len bytes; decoding
 *  stops as soon as the result would be too long. */
bool Base58Decode(std::string_view str, std::vector<unsigned char>& out, int max_ret_len);

/** Base58 of the payload followed by the first 4 bytes of its SHA-256d. */
std::string Base58CheckEncode(std::span<const unsigned char> input);

/** Decodes and checks the checksum; on any failure the output is empty. */
bool Base58CheckDecode(std::string_view str, std::vector<unsigned char>& out, int max_ret_len);

#endif // QUENDAL_BASE58_H
