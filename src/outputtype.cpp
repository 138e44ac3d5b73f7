/*
 * Converts output types to and from their names and relates them to destinations. OutputTypeName
 * holds the one mapping to text; parsing and listing both go through it over OUTPUT_TYPES, so they
 * stay in step.
 */
#include <outputtype.h>

#include <util/check.h>

namespace {
const std::string OUTPUT_TYPE_STRING_LEGACY = "legacy";
const std::string OUTPUT_TYPE_STRING_P2SH_SEGWIT = "p2sh-segwit";
const std::string OUTPUT_TYPE_STRING_BECH32 = "bech32";
const std::string OUTPUT_TYPE_STRING_BECH32M = "bech32m";
const std::string OUTPUT_TYPE_STRING_UNKNOWN = "unknown";
} // namespace

std::optional<OutputType> OutputTypeFromName(std::string_view name)
{
    // The match is exact and case-sensitive, and a type missing from OUTPUT_TYPES cannot be
    // parsed.
    for (const OutputType type : OUTPUT_TYPES) {
        if (name == OutputTypeName(type)) return type;
    }
    return std::nullopt;
}

// The reference is to a string with static storage, so callers may keep it.
const std::string& OutputTypeName(OutputType type)
{
    switch (type) {
    case OutputType::LEGACY: return OUTPUT_TYPE_STRING_LEGACY;
    case OutputType::P2SH_SEGWIT: return OUTPUT_TYPE_STRING_P2SH_SEGWIT;
    case OutputType::BECH32: return OUTPUT_TYPE_STRING_BECH32;
    case OutputType::BECH32M: return OUTPUT_TYPE_STRING_BECH32M;
    case OutputType::UNKNOWN: return OUTPUT_TYPE_STRING_UNKNOWN;
    }
    Assert(false);
    return OUTPUT_TYPE_STRING_UNKNOWN;
}

std::string ListOutputTypeNames()
{
    std::string ret;
    for (const OutputType type : OUTPUT_TYPES) {
        if (!ret.empty()) ret += ", ";
        ret += "\"" + OutputTypeName(type) + "\"";
    }
    return ret;
}

std::optional<OutputType> OutputTypeOfDestination(const AddressDestination& dest)
{
    // A script hash does not reveal whether a witness program is behind it, so P2SH-wrapped segwit
    // also reports LEGACY and P2SH_SEGWIT is never returned.
    if (std::holds_alternative<PKHash>(dest) || std::holds_alternative<ScriptHash>(dest)) return OutputType::LEGACY;
    if (std::holds_alternative<WitnessV0KeyHash>(dest) || std::holds_alternative<WitnessV0ScriptHash>(dest)) {
        return OutputType::BECH32;
    }
    if (std::holds_alternative<WitnessV1Taproot>(dest) || std::holds_alternative<WitnessUnknown>(dest)) {
        return OutputType::BECH32M;
    }
    return std::nullopt;
}

AddressDestination AddScriptAndGetDestination(FlatSigningProvider& provider, const CScript& script, OutputType type)
{
    // try_emplace leaves an entry already stored under this id as it is.
    provider.scripts.try_emplace(ScriptIdFromScript(script), script);
    switch (type) {
    case OutputType::LEGACY:
        return ScriptHash(script);
    case OutputType::P2SH_SEGWIT:
    case OutputType::BECH32: {
        const WitnessV0ScriptHash w(script);
        const CScript witprog = ScriptForDestination(w);
        // For P2SH_SEGWIT the address commits to the witness program and that to the script, so a
        // signer needs both entries to get from one to the other.
        provider.scripts.try_emplace(ScriptIdFromScript(witprog), witprog);
        if (type == OutputType::BECH32) return w;
        return ScriptHash(witprog);
    }
    case OutputType::BECH32M:
    case OutputType::UNKNOWN:
        break;
    }
    // Callers must not pass BECH32M or UNKNOWN: no destination is built for them from a bare
    // script.
    Assert(false);
    return CNoDestination();
}
