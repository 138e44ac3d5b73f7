#ifndef QUENDAL_UTIL_ASMAP_H
#define QUENDAL_UTIL_ASMAP_H

#include <uint256.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

/** An asmap is a compact program over the 128 bits of an address that maps
 *  address prefixes to autonomous-system numbers. These functions are pure
 *  and safe from any thread. */

/** The AS number of the 16-byte address form ip (IPv4 as ::ffff:a.b.c.d);
 *  0 when the program finds none. asmap must have passed CheckStandardAsmap:
 *  malformed data ends the process. */
uint32_t EvaluateAsmap(std::span<const std::byte> asmap, std::span<const uint8_t, 16> ip);

/** Whether asmap is a well-formed program for inputs of bits bits: every
 *  path ends in a return, no jump lands inside an instruction, and at most
 *  seven zero padding bits follow the end. */
bool ValidateAsmap(std::span<const std::byte> asmap, int bits);

/** ValidateAsmap for 128 input bits; logs a warning on failure. */
bool CheckStandardAsmap(std::span<const std::byte> asmap);

/** Bit positions in an asmap are 32-bit, so a larger file cannot be one. */
constexpr uint64_t MAX_ASMAP_FILE_SIZE{(uint64_t{1} << 29) - 1};

/** The contents of an asmap file; empty when it cannot be read or fails
 *  CheckStandardAsmap (a warning is logged). When it cannot be read (not a
 *  regular file that can be opened, larger than MAX_ASMAP_FILE_SIZE, a failed
 *  read), open_error (if given) receives the reason. */
std::vector<std::byte> DecodeAsmap(const fs::path& path, std::string* open_error = nullptr);

/** Double SHA-256 of the raw bytes; all zero for empty data. */
uint256 AsmapDigest(std::span<const std::byte> asmap);

#endif // QUENDAL_UTIL_ASMAP_H
