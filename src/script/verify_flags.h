#ifndef QUENDAL_SCRIPT_VERIFY_FLAGS_H
#define QUENDAL_SCRIPT_VERIFY_FLAGS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

/** The checks a script verification applies, one bit each. Bits without a
 *  name mean nothing to the interpreter. */
using script_verify_flags = uint64_t;

static constexpr script_verify_flags SCRIPT_VERIFY_NONE{0};
static constexpr script_verify_flags SCRIPT_VERIFY_P2SH{uint64_t{1} << 0};
static constexpr script_verify_flags SCRIPT_VERIFY_STRICTENC{uint64_t{1} << 1};
static constexpr script_verify_flags SCRIPT_VERIFY_DERSIG{uint64_t{1} << 2};
static constexpr script_verify_flags SCRIPT_VERIFY_LOW_S{uint64_t{1} << 3};
static constexpr script_verify_flags SCRIPT_VERIFY_NULLDUMMY{uint64_t{1} << 4};
static constexpr script_verify_flags SCRIPT_VERIFY_SIGPUSHONLY{uint64_t{1} << 5};
static constexpr script_verify_flags SCRIPT_VERIFY_MINIMALDATA{uint64_t{1} << 6};
static constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS{uint64_t{1} << 7};
static constexpr script_verify_flags SCRIPT_VERIFY_CLEANSTACK{uint64_t{1} << 8};
static constexpr script_verify_flags SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY{uint64_t{1} << 9};
static constexpr script_verify_flags SCRIPT_VERIFY_CHECKSEQUENCEVERIFY{uint64_t{1} << 10};
static constexpr script_verify_flags SCRIPT_VERIFY_WITNESS{uint64_t{1} << 11};
static constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM{uint64_t{1} << 12};
static constexpr script_verify_flags SCRIPT_VERIFY_MINIMALIF{uint64_t{1} << 13};
static constexpr script_verify_flags SCRIPT_VERIFY_NULLFAIL{uint64_t{1} << 14};
static constexpr script_verify_flags SCRIPT_VERIFY_WITNESS_PUBKEYTYPE{uint64_t{1} << 15};
static constexpr script_verify_flags SCRIPT_VERIFY_CONST_SCRIPTCODE{uint64_t{1} << 16};
static constexpr script_verify_flags SCRIPT_VERIFY_TAPROOT{uint64_t{1} << 17};
static constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION{uint64_t{1} << 18};
static constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS{uint64_t{1} << 19};
static constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE{uint64_t{1} << 20};

/** Which rules a script runs under. The values are fixed. */
enum class SigVersion {
    BASE = 0,       //!< scriptSig, scriptPubKey and P2SH redeem scripts
    WITNESS_V0 = 1, //!< witness version 0 scripts
    TAPROOT = 2,    //!< taproot key-path signatures; runs no script
    TAPSCRIPT = 3,  //!< taproot leaf scripts of leaf version 0xc0
};

/** What a signature check does when spent amounts or precomputed data are absent. */
enum class MissingDataBehavior {
    ABORT = 0,        //!< the caller promised the data: its absence ends the process
    RETURN_FALSE = 1, //!< the check fails quietly (signing, analysis)
};

/** Flag name to bit number, ordered by name; built once, read-only after. */
const std::map<std::string, uint8_t>& ScriptVerifyFlagNameTable();

/** Names of the set bits in name order, then unnamed bits as one "0x%08x" element. */
std::vector<std::string> ScriptVerifyFlagsToNames(script_verify_flags flags);

/** The tail of every check that lacks data: false under RETURN_FALSE, else ends the process. */
bool ApplyMissingDataBehavior(MissingDataBehavior mdb);

#endif // QUENDAL_SCRIPT_VERIFY_FLAGS_H
