/*
 * Turns verification flags into readable names and gives signature checks a common ending when
 * their data is missing.
 */
#include <script/verify_flags.h>

#include <tinyformat/tinyformat.h>
#include <util/check.h>

#include <source_location>

// The numbers are bit positions and must agree with the shifts in the header, as TAPROOT does with
// 17.
const std::map<std::string, uint8_t>& ScriptVerifyFlagNameTable()
{
    static const std::map<std::string, uint8_t> table{
        {"P2SH", 0},
        {"STRICTENC", 1},
        {"DERSIG", 2},
        {"LOW_S", 3},
        {"NULLDUMMY", 4},
        {"SIGPUSHONLY", 5},
        {"MINIMALDATA", 6},
        {"DISCOURAGE_UPGRADABLE_NOPS", 7},
        {"CLEANSTACK", 8},
        {"CHECKLOCKTIMEVERIFY", 9},
        {"CHECKSEQUENCEVERIFY", 10},
        {"WITNESS", 11},
        {"DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM", 12},
        {"MINIMALIF", 13},
        {"NULLFAIL", 14},
        {"WITNESS_PUBKEYTYPE", 15},
        {"CONST_SCRIPTCODE", 16},
        {"TAPROOT", 17},
        {"DISCOURAGE_UPGRADABLE_TAPROOT_VERSION", 18},
        {"DISCOURAGE_OP_SUCCESS", 19},
        {"DISCOURAGE_UPGRADABLE_PUBKEYTYPE", 20},
    };
    return table;
}

std::vector<std::string> ScriptVerifyFlagsToNames(script_verify_flags flags)
{
    std::vector<std::string> names;
    if (flags == 0) return names;
    // Collects bits that no table entry claims: flags 0x200001 yield "P2SH" and then "0x00200000".
    script_verify_flags rest{flags};
    for (const auto& [name, bit] : ScriptVerifyFlagNameTable()) {
        const script_verify_flags mask{uint64_t{1} << bit};
        if (flags & mask) {
            names.push_back(name);
            rest &= ~mask;
        }
    }
    if (rest != 0) names.push_back(strprintf("0x%08x", rest));
    return names;
}

bool ApplyMissingDataBehavior(MissingDataBehavior mdb)
{
    switch (mdb) {
    case MissingDataBehavior::ABORT:
        // Does not return, so ABORT never falls through to the false below.
        ReportAssertionFailure(std::source_location::current(), "Missing data");
    case MissingDataBehavior::RETURN_FALSE:
        return false;
    }
    // Reached only by a value outside the enumerators, for instance from a cast; it ends the
    // process instead of guessing a result.
    ReportAssertionFailure(std::source_location::current(), "Unknown MissingDataBehavior value");
}
