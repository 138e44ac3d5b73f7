#ifndef QUENDAL_SCRIPT_SCRIPT_TEMPLATE_H
#define QUENDAL_SCRIPT_SCRIPT_TEMPLATE_H

#include <pubkey.h>
#include <script/script.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

/** The standard forms of output scripts. The values are fixed. */
enum class ScriptTemplate {
    NONSTANDARD = 0,
    ANCHOR = 1,
    PUBKEY = 2,
    PUBKEYHASH = 3,
    SCRIPTHASH = 4,
    MULTISIG = 5,
    NULL_DATA = 6,
    WITNESS_V0_SCRIPTHASH = 7,
    WITNESS_V0_KEYHASH = 8,
    WITNESS_V1_TAPROOT = 9,
    WITNESS_UNKNOWN = 10,
};

/** The display text of a kind ("nonstandard", "pubkeyhash", ...). */
std::string ScriptTemplateName(ScriptTemplate t);

/** Classifies script; solutions is cleared and receives the data items of
 *  the kind (hashes, keys, multisig counts, witness version and program). */
ScriptTemplate MatchScriptTemplate(const CScript& script, std::vector<std::vector<uint8_t>>& solutions);

/** Reads a count pushed by op (small-number opcode or minimal push of a
 *  minimal script number); nothing when unreadable or outside [min, max]. */
std::optional<int> ParseScriptCount(opcodetype op, std::span<const uint8_t> data, int min, int max);

/** Recognizes the tapscript k-of-n form (key CHECKSIG key CHECKSIGADD ...
 *  k NUMEQUAL): the threshold and views of the 32-byte keys, which point
 *  into the script and live as long as it does. */
std::optional<std::pair<int, std::vector<std::span<const uint8_t>>>> MatchMultiAScript(const CScript& script);

/** push(key) OP_CHECKSIG. */
CScript BuildPubKeyScript(const CPubKey& pubkey);

/** m key... n OP_CHECKMULTISIG; callers check m and the key count. */
CScript BuildMultisigScript(int m, const std::vector<CPubKey>& keys);

#endif // QUENDAL_SCRIPT_SCRIPT_TEMPLATE_H
