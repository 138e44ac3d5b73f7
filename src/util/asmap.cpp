/*
 * Runs and checks asmap programs, bit-packed instruction streams that lead from address bits to an
 * AS number. ReadInteger decodes every field, through one wrapper per field kind that fixes the
 * minimum value and the class sizes. EvaluateAsmap follows one address through the stream and
 * aborts on malformed data, so the data must first have passed ValidateAsmap, which walks both
 * sides of every jump without an address. DecodeAsmap joins the two: it loads a file and returns
 * its bytes only once they pass that check for 128 input bits.
 */
#include <util/asmap.h>

#include <hash.h>
#include <logging/logging.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>

#include <bit>
#include <cerrno>
#include <cstdio>

namespace {

// Failure value of the Read functions. No field can legitimately reach it: the largest jump the
// tables below can encode is 17 + (2^30 - 32) + (2^30 - 1) = 2147483632.
constexpr uint32_t INVALID{0xFFFFFFFF};

// The values are what ReadType yields from TYPE_BIT_SIZES, so they cannot be renumbered: bit 0 is
// RETURN, 10 is JUMP, 110 is MATCH and 111 is DEFAULT.
enum class Instruction : uint32_t { RETURN = 0, JUMP = 1, MATCH = 2, DEFAULT = 3 };

constexpr uint8_t TYPE_BIT_SIZES[]{0, 0, 1};
constexpr uint8_t ASN_BIT_SIZES[]{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
constexpr uint8_t MATCH_BIT_SIZES[]{1, 2, 3, 4, 5, 6, 7, 8};
constexpr uint8_t JUMP_BIT_SIZES[]{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                   18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

// Asmap bits are read from the least significant bit of each byte.
bool AsmapBit(std::span<const std::byte> asmap, uint32_t pos)
{
    return (std::to_integer<uint8_t>(asmap[pos / 8]) >> (pos % 8)) & 1;
}

// Input bits are read from the most significant bit of each byte.
bool InputBit(std::span<const uint8_t, 16> ip, uint32_t pos)
{
    return (ip[pos / 8] >> (7 - pos % 8)) & 1;
}

// A class-prefixed integer: one continuation bit per class but the last, then
// the selected class's bits, most significant first. INVALID on running out.
uint32_t ReadInteger(std::span<const std::byte> asmap, uint32_t& pos, uint32_t end, uint32_t minval,
                     std::span<const uint8_t> bit_sizes)
{
    // Example with MATCH_BIT_SIZES and minval 2: the bits 1, 0, 1, 0 skip the first class (2 + 2 =
    // 4), stop at the second, and add its two bits "10" (4 + 2), giving 6. The sum is kept in 64
    // bits so that it cannot wrap before the comparison with INVALID.
    uint64_t val{minval};
    for (size_t c = 0; c < bit_sizes.size(); ++c) {
        const uint8_t size{bit_sizes[c]};
        bool more{false};
        if (c + 1 < bit_sizes.size()) {
            if (pos == end) return INVALID;
            more = AsmapBit(asmap, pos++);
        }
        if (more) {
            // A skipped class adds the size of its whole range, so the ranges of the classes
            // adjoin and no value has two encodings.
            val += uint64_t{1} << size;
            continue;
        }
        for (uint8_t b = 0; b < size; ++b) {
            if (pos == end) return INVALID;
            if (AsmapBit(asmap, pos++)) val += uint64_t{1} << (size - 1 - b);
        }
        return val >= INVALID ? INVALID : static_cast<uint32_t>(val);
    }
    // Reached only when bit_sizes is empty, because the last class has no continuation bit and so
    // returns above.
    return INVALID;
}

uint32_t ReadType(std::span<const std::byte> a, uint32_t& pos, uint32_t end) { return ReadInteger(a, pos, end, 0, TYPE_BIT_SIZES); }
uint32_t ReadAsn(std::span<const std::byte> a, uint32_t& pos, uint32_t end) { return ReadInteger(a, pos, end, 1, ASN_BIT_SIZES); }
// The minimum of 2 makes MatchLength at least 1; the largest pattern, 511, gives 8. The class size
// equals the number of bits compared.
uint32_t ReadMatch(std::span<const std::byte> a, uint32_t& pos, uint32_t end) { return ReadInteger(a, pos, end, 2, MATCH_BIT_SIZES); }
uint32_t ReadJump(std::span<const std::byte> a, uint32_t& pos, uint32_t end) { return ReadInteger(a, pos, end, 17, JUMP_BIT_SIZES); }

// The number of input bits a match pattern compares: its highest set bit marks the length.
uint32_t MatchLength(uint32_t pattern) { return static_cast<uint32_t>(std::bit_width(pattern)) - 1; }

} // namespace

uint32_t EvaluateAsmap(std::span<const std::byte> asmap, std::span<const uint8_t, 16> ip)
{
    // pos only moves forward and each pass reads at least one bit, so the loop ends. 128 -
    // bits_left is the index of the next unread address bit.
    uint32_t pos{0};
    // Fits 32 bits up to MAX_ASMAP_FILE_SIZE: (2^29 - 1) * 8 = 2^32 - 8.
    const uint32_t end{static_cast<uint32_t>(asmap.size() * 8)};
    uint32_t bits_left{128};
    // 0 can stand for "none" because ReadAsn never yields less than 1.
    uint32_t default_asn{0};
    while (pos < end) {
        const uint32_t op{ReadType(asmap, pos, end)};
        if (op == static_cast<uint32_t>(Instruction::RETURN)) {
            const uint32_t asn{ReadAsn(asmap, pos, end)};
            if (asn == INVALID) break;
            return asn;
        } else if (op == static_cast<uint32_t>(Instruction::JUMP)) {
            const uint32_t jump{ReadJump(asmap, pos, end)};
            if (jump == INVALID || bits_left == 0 || jump >= end - pos) break;
            // A 0 bit falls through to the code right after the instruction; a 1 bit skips jump
            // bits, counted from the end of the jump field. The address bit is used up either way.
            if (InputBit(ip, 128 - bits_left)) pos += jump;
            --bits_left;
        } else if (op == static_cast<uint32_t>(Instruction::MATCH)) {
            const uint32_t pattern{ReadMatch(asmap, pos, end)};
            if (pattern == INVALID) break;
            const uint32_t len{MatchLength(pattern)};
            if (bits_left < len) break;
            for (uint32_t b = 0; b < len; ++b) {
                // The bits below the pattern's marker bit are compared from the top: pattern 6
                // (binary 110) has length 2 and wants a 1, then a 0. The first mismatch ends the
                // evaluation with the latest default on this path.
                const bool want{((pattern >> (len - 1 - b)) & 1) != 0};
                if (InputBit(ip, 128 - bits_left) != want) return default_asn;
                --bits_left;
            }
        } else if (op == static_cast<uint32_t>(Instruction::DEFAULT)) {
            default_asn = ReadAsn(asmap, pos, end);
            if (default_asn == INVALID) break;
        } else {
            break;
        }
    }
    // Validated data never gets here.
    ReportAssertionFailure(std::source_location::current(), "asmap evaluation met malformed data");
}

// Goes through the program once from front to back. At a JUMP it carries on with the fall-through
// side and stacks the target; the RETURN closing that side must end exactly at the target, where
// the walk resumes with the input bits that were left at the jump.
bool ValidateAsmap(std::span<const std::byte> asmap, int bits)
{
    // Must come before the conversion to unsigned, which would turn a negative count into a huge
    // reserve.
    if (bits < 0) return false;
    uint32_t pos{0};
    const uint32_t end{static_cast<uint32_t>(asmap.size() * 8)};
    uint32_t bits_left{static_cast<uint32_t>(bits)};
    // Targets strictly decrease towards the top, so only the top one needs checking. Each nested
    // jump uses up an input bit, so the stack never outgrows the reserved size.
    std::vector<std::pair<uint32_t, uint32_t>> jumps; // (target, input bits left there)
    jumps.reserve(bits_left);
    // JUMP is the neutral start: it triggers neither the DEFAULT nor the MATCH rules. It is set
    // again after a RETURN, since the code at a jump target does not continue the code before it.
    Instruction prevop{Instruction::JUMP};
    bool had_short_match{false};
    while (pos != end) {
        // Equality is refused as well: the fall-through side then ran on into the target without a
        // RETURN.
        if (!jumps.empty() && pos >= jumps.back().first) return false; // jumped into an instruction
        const uint32_t op{ReadType(asmap, pos, end)};
        if (op == static_cast<uint32_t>(Instruction::RETURN)) {
            if (prevop == Instruction::DEFAULT) return false; // a default nothing can use
            if (ReadAsn(asmap, pos, end) == INVALID) return false;
            if (jumps.empty()) {
                // Only the filler of the last byte may follow. The shortest program, a RETURN with
                // a 15-bit AS number, takes 1 + 1 + 15 = 17 bits and leaves 7 of 24.
                if (end - pos > 7) return false;
                for (; pos != end; ++pos) {
                    if (AsmapBit(asmap, pos)) return false;
                }
                return true;
            }
            if (pos != jumps.back().first) return false; // unreachable code
            bits_left = jumps.back().second;
            jumps.pop_back();
            prevop = Instruction::JUMP;
        } else if (op == static_cast<uint32_t>(Instruction::JUMP)) {
            const uint32_t jump{ReadJump(asmap, pos, end)};
            // A jump equal to the bits left passes here but still fails later: its target is end,
            // where the loop stops before the outermost RETURN.
            if (jump == INVALID || jump > end - pos || bits_left == 0) return false;
            --bits_left;
            const uint64_t target{uint64_t{pos} + jump};
            if (!jumps.empty() && target >= jumps.back().first) return false; // intersecting jumps
            jumps.emplace_back(static_cast<uint32_t>(target), bits_left);
            prevop = Instruction::JUMP;
        } else if (op == static_cast<uint32_t>(Instruction::MATCH)) {
            const uint32_t pattern{ReadMatch(asmap, pos, end)};
            if (pattern == INVALID) return false;
            const uint32_t len{MatchLength(pattern)};
            if (prevop != Instruction::MATCH) had_short_match = false;
            if (len < 8 && had_short_match) return false; // one short match per run
            // The flag describes the MATCH directly before: lengths 8 then 4 pass, 4 then 4 fail.
            had_short_match = len < 8;
            if (bits_left < len) return false;
            bits_left -= len;
            prevop = Instruction::MATCH;
        } else if (op == static_cast<uint32_t>(Instruction::DEFAULT)) {
            // The second default would overwrite the first before anything could use it.
            if (prevop == Instruction::DEFAULT) return false;
            if (ReadAsn(asmap, pos, end) == INVALID) return false;
            prevop = Instruction::DEFAULT;
        } else {
            return false;
        }
    }
    // The bits ran out before the outermost RETURN; empty data ends here too.
    return false;
}

bool CheckStandardAsmap(std::span<const std::byte> asmap)
{
    if (!ValidateAsmap(asmap, 128)) {
        LogWarning("Sanity check of asmap data failed\n");
        return false;
    }
    return true;
}

std::vector<std::byte> DecodeAsmap(const fs::path& path, std::string* open_error)
{
    RegularFile opened{OpenRegularFile(path)};
    if (!opened.file) {
        LogWarning("Failed to open asmap file from disk");
        if (open_error) *open_error = std::move(opened.reason);
        return {};
    }
    AutoFile file{opened.file};
    LogInfo("Opened asmap file %s (%d bytes) from disk", path, opened.size);
    // Checked before the buffer is allocated, and it keeps bit positions within 32 bits.
    if (opened.size > MAX_ASMAP_FILE_SIZE) {
        std::string reason{strprintf("File is too large (over %u bytes)", MAX_ASMAP_FILE_SIZE)};
        LogWarning("Cannot read asmap file %s: %s", path, reason);
        if (open_error) *open_error = std::move(reason);
        return {};
    }
    std::vector<std::byte> bits(opened.size);
    // Cleared so that the message below cannot report an error left over from an earlier call.
    errno = 0;
    try {
        file.read(bits);
    } catch (const std::exception&) {
        // The file shrank since it was opened, or the read failed.
        std::string reason{file.feof() ? std::string{"Unexpected end of file"} : ErrnoMessage(errno)};
        LogWarning("Cannot read asmap file %s: %s", path, reason);
        if (open_error) *open_error = std::move(reason);
        return {};
    }
    // open_error stays untouched on this path, which lets a caller tell a malformed file from an
    // unreadable one. An empty file lands here as well.
    if (!CheckStandardAsmap(bits)) {
        LogWarning("Sanity check of asmap file %s failed", path);
        return {};
    }
    return bits;
}

uint256 AsmapDigest(std::span<const std::byte> asmap)
{
    if (asmap.empty()) return {};
    HashWriter hasher;
    hasher.write(asmap);
    return hasher.GetHash();
}
