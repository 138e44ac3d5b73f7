#ifndef QUENDAL_CRYPTO_HEX_BASE_H
#define QUENDAL_CRYPTO_HEX_BASE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

/** Lower-case hexadecimal text of the bytes, two digits per byte, first
 *  byte first. One allocation; never fails. */
std::string BytesToHex(std::span<const uint8_t> bytes);
std::string BytesToHex(std::span<const std::byte> bytes);

/** Value of a hexadecimal digit of either case (0 to 15), -1 for any other
 *  character. */
signed char HexDigitValue(char c);

#endif // QUENDAL_CRYPTO_HEX_BASE_H
