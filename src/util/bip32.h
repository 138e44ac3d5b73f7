#ifndef QUENDAL_UTIL_BIP32_H
#define QUENDAL_UTIL_BIP32_H

#include <cstdint>
#include <string>
#include <vector>

/** Key paths: lists of 32-bit child indexes, bit 31 marking a hardened step. */

/** "/0'/1/2'" (apostrophe flag set) or "/0h/1/2h"; an empty path gives "". */
std::string FormatKeyPath(const std::vector<uint32_t>& path, bool apostrophe);

/** "m" followed by FormatKeyPath(path, apostrophe). */
std::string FormatKeyPathWithRoot(const std::vector<uint32_t>& path, bool apostrophe);

/** Parses the text form kept in old key metadata ("m/0'/1"; only the
 *  apostrophe marks a hardened step). Appends the indexes to path and returns
 *  true when the whole text is valid; on failure path may hold a prefix. */
bool ParseKeyPath(const std::string& text, std::vector<uint32_t>& path);

#endif // QUENDAL_UTIL_BIP32_H
