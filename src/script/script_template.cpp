/*
 * Classifies output scripts by their byte patterns and builds two of the forms again from keys.
 * MatchScriptTemplate tries the forms in a fixed order, first P2SH and witness programs, then data
 * carriers, single-key scripts and multisig, and fills solutions with the items a form carries.
 * The matchers in the unnamed namespace each test one form and hand back its keys or hash.
 * ParseScriptCount reads the counts for both MatchMultisigScript and MatchMultiAScript, so the two
 * accept the same number encodings. MatchMultiAScript stands apart: MatchScriptTemplate does not
 * call it.
 */
#include <script/script_template.h>

#include <util/check.h>

#include <cstring>

namespace {

using Solutions = std::vector<std::vector<uint8_t>>;

// Whether bytes have the length their first byte implies for a public key.
bool IsValidKeySize(std::span<const uint8_t> key)
{
    // Guards the read of key[0]; pushes with no data arrive here from the multisig loop.
    if (key.empty()) return false;
    const uint8_t h = key[0];
    if (h == 2 || h == 3) return key.size() == 33;
    if (h == 4 || h == 6 || h == 7) return key.size() == 65;
    return false;
}

bool MatchPayToPubkey(const CScript& script, std::vector<uint8_t>& pubkey)
{
    // The uncompressed form is 1 length byte, 65 key bytes and the opcode, 67 in all; the
    // compressed form below is 1 + 33 + 1 = 35. The size test comes first so that the indexing
    // stays in range.
    if (script.size() == 67 && script[0] == 65 && script.back() == OP_CHECKSIG) {
        pubkey.assign(script.begin() + 1, script.begin() + 66);
        // The length alone is not enough: 65 bytes starting with 2 are refused. In that case
        // pubkey is still left filled, so callers must go by the return value.
        return IsValidKeySize(pubkey);
    }
    if (script.size() == 35 && script[0] == 33 && script.back() == OP_CHECKSIG) {
        pubkey.assign(script.begin() + 1, script.begin() + 34);
        return IsValidKeySize(pubkey);
    }
    return false;
}

bool MatchPayToPubkeyHash(const CScript& script, std::vector<uint8_t>& hash)
{
    // 25 bytes: three before the hash, the 20-byte hash at offsets 3 to 22, and two opcodes after
    // it.
    if (script.size() == 25 && script[0] == OP_DUP && script[1] == OP_HASH160 && script[2] == 20 &&
        script[23] == OP_EQUALVERIFY && script[24] == OP_CHECKSIG) {
        hash.assign(script.begin() + 3, script.begin() + 23);
        return true;
    }
    return false;
}

bool MatchMultisigScript(const CScript& script, int& required, Solutions& pubkeys)
{
    if (script.size() < 1 || script.back() != OP_CHECKMULTISIG) return false;
    opcodetype opcode;
    std::vector<uint8_t> data;
    CScript::const_iterator it = script.begin();
    if (!script.NextOp(it, opcode, &data)) return false;
    const auto m = ParseScriptCount(opcode, data, 1, MAX_PUBKEYS_PER_MULTISIG);
    if (!m) return false;
    bool read;
    // Stops at the first item that is not key-sized, which stays in opcode and data to be read as
    // n below. The result in read tells that case from a script that ended or could not be parsed.
    while ((read = script.NextOp(it, opcode, &data)) && IsValidKeySize(data)) {
        pubkeys.emplace_back(data);
    }
    if (!read) return false;
    // The lower bound is m, so 3-of-2 fails here; the count must also equal the keys actually
    // collected.
    const auto n = ParseScriptCount(opcode, data, *m, MAX_PUBKEYS_PER_MULTISIG);
    if (!n || pubkeys.size() != static_cast<size_t>(*n)) return false;
    required = *m;
    // Only the final OP_CHECKMULTISIG may remain, so extra opcodes between n and the end make the
    // match fail.
    return it + 1 == script.end();
}

} // namespace

std::string ScriptTemplateName(ScriptTemplate t)
{
    switch (t) {
    case ScriptTemplate::NONSTANDARD: return "nonstandard";
    case ScriptTemplate::ANCHOR: return "anchor";
    case ScriptTemplate::PUBKEY: return "pubkey";
    case ScriptTemplate::PUBKEYHASH: return "pubkeyhash";
    case ScriptTemplate::SCRIPTHASH: return "scripthash";
    case ScriptTemplate::MULTISIG: return "multisig";
    case ScriptTemplate::NULL_DATA: return "nulldata";
    case ScriptTemplate::WITNESS_V0_SCRIPTHASH: return "witness_v0_scripthash";
    case ScriptTemplate::WITNESS_V0_KEYHASH: return "witness_v0_keyhash";
    case ScriptTemplate::WITNESS_V1_TAPROOT: return "witness_v1_taproot";
    case ScriptTemplate::WITNESS_UNKNOWN: return "witness_unknown";
    }
    Assert(false);
    return {};
}

std::optional<int> ParseScriptCount(opcodetype op, std::span<const uint8_t> data, int min, int max)
{
    int count;
    if (op >= OP_1 && op <= OP_16) {
        // OP_1 is 0x51, so subtracting 0x50 gives 1, and OP_16 gives 16.
        count = static_cast<int>(op) - 0x50;
    } else if (op >= 0x01 && op <= OP_PUSHDATA4) {
        // Larger counts come as data: 999 is the bytes e7 03 behind a push opcode of 2. A longer
        // push or a padded number is refused, so each count has one accepted spelling.
        if (!IsMinimalPush(data, op)) return std::nullopt;
        try {
            count = ScriptNum(data, /*require_minimal=*/true).GetInt32();
        } catch (const scriptnum_error&) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (count < min || count > max) return std::nullopt;
    return count;
}

ScriptTemplate MatchScriptTemplate(const CScript& script, Solutions& solutions)
{
    solutions.clear();

    if (script.IsP2SH()) {
        // Skips OP_HASH160 and the length byte, then takes the 20 hash bytes.
        solutions.emplace_back(script.begin() + 2, script.begin() + 22);
        return ScriptTemplate::SCRIPTHASH;
    }

    int version;
    std::vector<uint8_t> program;
    if (script.MatchWitnessProgram(version, program)) {
        if (version == 0 && program.size() == 20) {
            solutions.push_back(std::move(program));
            return ScriptTemplate::WITNESS_V0_KEYHASH;
        }
        if (version == 0 && program.size() == 32) {
            solutions.push_back(std::move(program));
            return ScriptTemplate::WITNESS_V0_SCRIPTHASH;
        }
        if (version == 1 && program.size() == 32) {
            solutions.push_back(std::move(program));
            return ScriptTemplate::WITNESS_V1_TAPROOT;
        }
        // Must precede the version test below, which would otherwise report an anchor, itself a
        // version 1 program, as WITNESS_UNKNOWN.
        if (script.IsP2A()) return ScriptTemplate::ANCHOR;
        if (version != 0) {
            solutions.push_back(std::vector<uint8_t>{static_cast<uint8_t>(version)});
            solutions.push_back(std::move(program));
            return ScriptTemplate::WITNESS_UNKNOWN;
        }
        // A version 0 program that is neither 20 nor 32 bytes long ends here, with solutions
        // empty.
        return ScriptTemplate::NONSTANDARD;
    }

    // Provably unspendable data carrier; the relay policy limits its size.
    if (script.size() >= 1 && script[0] == OP_RETURN && script.HasOnlyPushes(script.begin() + 1)) {
        return ScriptTemplate::NULL_DATA;
    }

    // Shared by the next two matchers; a failed first match may leave bytes in it, which the
    // second replaces through assign.
    std::vector<uint8_t> data;
    if (MatchPayToPubkey(script, data)) {
        solutions.push_back(std::move(data));
        return ScriptTemplate::PUBKEY;
    }
    if (MatchPayToPubkeyHash(script, data)) {
        solutions.push_back(std::move(data));
        return ScriptTemplate::PUBKEYHASH;
    }

    int required;
    Solutions keys;
    if (MatchMultisigScript(script, required, keys)) {
        // The layout is m, the keys in script order, then n: a 2-of-3 script gives {2}, three
        // keys, {3}. Both counts fit one byte because the matcher caps them at
        // MAX_PUBKEYS_PER_MULTISIG.
        solutions.push_back({static_cast<uint8_t>(required)});
        const size_t n = keys.size();
        for (auto& k : keys) solutions.push_back(std::move(k));
        solutions.push_back({static_cast<uint8_t>(n)});
        return ScriptTemplate::MULTISIG;
    }

    solutions.clear();
    return ScriptTemplate::NONSTANDARD;
}

std::optional<std::pair<int, std::vector<std::span<const uint8_t>>>> MatchMultiAScript(const CScript& script)
{
    std::vector<std::span<const uint8_t>> keyspans;
    if (script.size() == 0 || script[0] != 32 || script.back() != OP_NUMEQUAL) return std::nullopt;
    auto it = script.begin();
    // One key group takes 1 + 32 + 1 = 34 bytes, so this bound covers all the reads in the body. A
    // valid tail of threshold and OP_NUMEQUAL is far shorter and is never taken for a key.
    while (script.end() - it >= 34) {
        if (*it != 32) return std::nullopt;
        ++it;
        keyspans.emplace_back(&*it, 32);
        it += 32;
        // The key was just added, so a size of 1 means the first group, the only one that uses
        // OP_CHECKSIG.
        if (*it != (keyspans.size() == 1 ? OP_CHECKSIG : OP_CHECKSIGADD)) return std::nullopt;
        ++it;
    }
    if (keyspans.size() == 0 || keyspans.size() > 999) return std::nullopt;
    opcodetype opcode;
    std::vector<uint8_t> data;
    if (!script.NextOp(it, opcode, &data)) return std::nullopt;
    // The last byte may have been push data: in a tail of 01 9c the push consumes the 9c, and
    // reading *it would then run past the end.
    if (it == script.end()) return std::nullopt;
    if (*it != OP_NUMEQUAL) return std::nullopt;
    ++it;
    if (it != script.end()) return std::nullopt;
    const auto threshold = ParseScriptCount(opcode, data, 1, static_cast<int>(keyspans.size()));
    if (!threshold) return std::nullopt;
    return std::make_pair(*threshold, std::move(keyspans));
}

CScript BuildPubKeyScript(const CPubKey& pubkey)
{
    CScript script;
    script << std::span<const uint8_t>{pubkey.data(), pubkey.size()} << OP_CHECKSIG;
    return script;
}

CScript BuildMultisigScript(int m, const std::vector<CPubKey>& keys)
{
    CScript script;
    script.AppendInteger(m);
    // Keys go in as given, unsorted; their order matters, since OP_CHECKMULTISIG expects
    // signatures in key order.
    for (const CPubKey& key : keys) script << std::span<const uint8_t>{key.data(), key.size()};
    script.AppendInteger(static_cast<int64_t>(keys.size()));
    script << OP_CHECKMULTISIG;
    return script;
}
