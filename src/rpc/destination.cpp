/*
 * Turns a decoded address into the JSON facts that address commands report, and builds
 * multisignature addresses from a threshold and a list of keys. DescribeDestination picks an
 * overload of the visitor by the kind of address, and the overloads share two helpers that fill in
 * the flags and the witness fields. BuildMultisigDestination works in a fixed order: counts,
 * script, output type, size limit, and last the entry in the provider.
 */
#include <rpc/destination.h>

#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/script.h>
#include <script/script_template.h>
#include <script/signingprovider.h>
#include <tinyformat/tinyformat.h>
#include <util/strencodings.h>

#include <variant>

namespace {

// A script-hash spend pushes the redeem script as one stack element, which consensus caps at 520
// bytes. Compressed keys take 34 bytes each and three opcodes come on top, so 15 keys give 513
// bytes and fit, while 16 give 547 and do not.
constexpr size_t MAX_LEGACY_REDEEM_SCRIPT_SIZE{520};

// std::visit must be able to call this with every alternative of the variant, so a new kind of
// destination needs its own overload here.
struct Describer {
    UniValue operator()(const CNoDestination&) const { return UniValue{UniValue::VOBJ}; }
    UniValue operator()(const PubKeyDestination&) const { return UniValue{UniValue::VOBJ}; }
    UniValue operator()(const PKHash&) const { return Facts(false, false); }
    UniValue operator()(const ScriptHash&) const { return Facts(true, false); }
    UniValue operator()(const WitnessV0KeyHash& id) const
    {
        return Program(Facts(false, true), 0, std::span<const uint8_t>{id.begin(), id.end()});
    }
    UniValue operator()(const WitnessV0ScriptHash& id) const
    {
        return Program(Facts(true, true), 0, std::span<const uint8_t>{id.begin(), id.end()});
    }
    UniValue operator()(const WitnessV1Taproot& key) const
    {
        return Program(Facts(true, true), 1, std::span<const uint8_t>{key.begin(), key.end()});
    }
    UniValue operator()(const PayToAnchor&) const { return Facts(true, true); }
    UniValue operator()(const WitnessUnknown& id) const
    {
        // isscript is left out because an unknown witness version does not tell whether its
        // program commits to a key or to a script.
        UniValue obj{UniValue::VOBJ};
        obj.set_member("iswitness", true);
        return Program(std::move(obj), id.GetWitnessVersion(), id.GetWitnessProgram());
    }

    static UniValue Facts(bool is_script, bool is_witness)
    {
        UniValue obj{UniValue::VOBJ};
        obj.set_member("isscript", is_script);
        obj.set_member("iswitness", is_witness);
        return obj;
    }
    static UniValue Program(UniValue obj, unsigned int version, std::span<const uint8_t> program)
    {
        obj.set_member("witness_version", uint64_t{version});
        obj.set_member("witness_program", BytesToHex(program));
        return obj;
    }
};

} // namespace

UniValue DescribeDestination(const AddressDestination& dest)
{
    return std::visit(Describer{}, dest);
}

AddressDestination BuildMultisigDestination(int required, const std::vector<CPubKey>& pubkeys, OutputType type,
                                            FlatSigningProvider& provider, CScript& script_out)
{
    // The count checks run before script_out is written, so a refused threshold or key count
    // leaves the caller's script as it was.
    const int key_count{static_cast<int>(pubkeys.size())};
    if (required < 1) {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "a multisignature address must require at least one key to redeem");
    }
    if (key_count < required) {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                 strprintf("not enough keys supplied (got %u keys, but need at least %d to redeem)",
                                           pubkeys.size(), required));
    }
    if (key_count > MAX_PUBKEYS_PER_MULTISIG) {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                 strprintf("Number of keys involved in the multisignature address creation > %d\n"
                                           "Reduce the number",
                                           MAX_PUBKEYS_PER_MULTISIG));
    }
    script_out = BuildMultisigScript(required, pubkeys);
    // Only compressed keys may be spent through witness scripts.
    for (const CPubKey& key : pubkeys) {
        // A single uncompressed key makes the whole address legacy, whatever type was asked for.
        // The loop has to finish before the size test, which looks at the final type.
        if (!key.IsCompressed()) type = OutputType::LEGACY;
    }
    // When this throws, script_out already holds the oversized script, but nothing has been added
    // to provider yet.
    if (type == OutputType::LEGACY && script_out.size() > MAX_LEGACY_REDEEM_SCRIPT_SIZE) {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, strprintf("redeemScript exceeds size limit: %d > %d",
                                                                  script_out.size(), MAX_LEGACY_REDEEM_SCRIPT_SIZE));
    }
    return AddScriptAndGetDestination(provider, script_out, type);
}
