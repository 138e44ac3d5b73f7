/*
 * Converts between output scripts and the variant AddressDestination, and computes the hashes that
 * script and key destinations hold. ScriptToDestination asks MatchScriptTemplate for the kind of a
 * script and its data pieces and picks the variant member from them; ScriptForDestination goes the
 * other way with one visitor overload per layout. Scripts without an address keep their key or
 * full script in the destination, so they can be turned back into a script too.
 */
#include <addresstype.h>

#include <crypto/sha256.h>
#include <hash.h>
#include <script/script_template.h>
#include <util/check.h>

namespace {

Blob160 Hash160Of(std::span<const uint8_t> bytes)
{
    Blob160 out;
    Hash160Hasher().Write(bytes.data(), bytes.size()).Finalize(std::span<unsigned char>{out.data(), 20});
    return out;
}

CScript WitnessScript(unsigned int version, std::span<const uint8_t> program)
{
    const int n = static_cast<int>(version);
    // OP_1 to OP_16 are consecutive opcodes, so a version above 16 would give an opcode that is no
    // version at all. A huge unsigned version turns negative in the cast and is stopped by the
    // lower bound.
    Assert(n >= 0 && n <= 16);
    CScript script;
    // Version 0 needs its own case because OP_0 does not sit next to OP_1; version 16 gives OP_1 +
    // 15, which is OP_16.
    script << (version == 0 ? OP_0 : static_cast<opcodetype>(OP_1 + version - 1));
    script << program;
    return script;
}

} // namespace

ScriptId ScriptIdFromScript(const CScript& script)
{
    return ScriptId{Hash160Of(std::span<const uint8_t>{script.data(), script.size()})};
}

PKHash::PKHash(const CPubKey& pubkey) : Blob160(pubkey.GetID()) {}
PKHash::PKHash(const CKeyID& id) : Blob160(id) {}
CKeyID KeyIdFromPKHash(const PKHash& hash) { return CKeyID{static_cast<const Blob160&>(hash)}; }

ScriptHash::ScriptHash(const CScript& script) : Blob160(ScriptIdFromScript(script)) {}

uint256 WitnessScriptHashOf(const CScript& script)
{
    uint256 hash;
    // One round of SHA-256 giving 32 bytes, unlike the 20-byte Hash160 that ScriptIdFromScript
    // takes of the same script.
    SHA256Hasher().Write(script.data(), script.size()).Finalize(hash.data());
    return hash;
}

WitnessV0ScriptHash::WitnessV0ScriptHash(const CScript& script) : base_blob<256>(WitnessScriptHashOf(script)) {}

// The same key id as in PKHash, so both kinds built from one key hold equal bytes and differ only
// in type.
WitnessV0KeyHash::WitnessV0KeyHash(const CPubKey& pubkey) : Blob160(pubkey.GetID()) {}
WitnessV0KeyHash::WitnessV0KeyHash(const CKeyID& id) : Blob160(id) {}
CKeyID KeyIdFromPKHash(const WitnessV0KeyHash& hash) { return CKeyID{static_cast<const Blob160&>(hash)}; }

bool IsValidDestination(const AddressDestination& dest)
{
    return !std::holds_alternative<CNoDestination>(dest) && !std::holds_alternative<PubKeyDestination>(dest);
}

// Every handled kind assigns dest, also when the result is false, so no value from before the call
// remains.
bool ScriptToDestination(const CScript& script, AddressDestination& dest)
{
    std::vector<std::vector<uint8_t>> solutions;
    const ScriptTemplate kind = MatchScriptTemplate(script, solutions);
    switch (kind) {
    case ScriptTemplate::ANCHOR:
        dest = PayToAnchor();
        return true;
    case ScriptTemplate::PUBKEY: {
        CPubKey pubkey{std::span<const uint8_t>{solutions[0]}};
        // Bytes that have the shape of a key but do not form a valid one fall back to the raw
        // script. Both outcomes return false, since a bare key has no address.
        if (pubkey.IsValid()) {
            dest = PubKeyDestination(pubkey);
        } else {
            dest = CNoDestination(script);
        }
        return false;
    }
    case ScriptTemplate::PUBKEYHASH:
        dest = PKHash(Blob160{std::span<const uint8_t>{solutions[0]}});
        return true;
    case ScriptTemplate::SCRIPTHASH:
        dest = ScriptHash(Blob160{std::span<const uint8_t>{solutions[0]}});
        return true;
    case ScriptTemplate::WITNESS_V0_SCRIPTHASH:
        dest = WitnessV0ScriptHash(uint256{std::span<const uint8_t>{solutions[0]}});
        return true;
    case ScriptTemplate::WITNESS_V0_KEYHASH:
        dest = WitnessV0KeyHash(Blob160{std::span<const uint8_t>{solutions[0]}});
        return true;
    case ScriptTemplate::WITNESS_V1_TAPROOT:
        dest = WitnessV1Taproot(XOnlyPubKey{std::span<const uint8_t>{solutions[0]}});
        return true;
    case ScriptTemplate::WITNESS_UNKNOWN:
        // This kind uses two pieces: the first holds the version in a single byte, the second the
        // program.
        dest = WitnessUnknown{solutions[0][0], solutions[1]};
        return true;
    case ScriptTemplate::MULTISIG:
    case ScriptTemplate::NULL_DATA:
    case ScriptTemplate::NONSTANDARD:
        dest = CNoDestination(script);
        return false;
    }
    // The switch has no default, so a compiler can warn about a kind added later without a case.
    // This line stops a value outside the enumeration.
    Assert(false);
    return false;
}

CScript ScriptForDestination(const AddressDestination& dest)
{
    struct Visitor {
        // Returns the stored script unchanged, so a script that ScriptToDestination could not
        // address survives the round trip.
        CScript operator()(const CNoDestination& d) const { return d.GetScript(); }
        CScript operator()(const PubKeyDestination& d) const { return BuildPubKeyScript(d.GetPubKey()); }
        CScript operator()(const PKHash& d) const
        {
            CScript s;
            s << OP_DUP << OP_HASH160 << std::span<const uint8_t>{d.data(), 20} << OP_EQUALVERIFY << OP_CHECKSIG;
            return s;
        }
        CScript operator()(const ScriptHash& d) const
        {
            CScript s;
            s << OP_HASH160 << std::span<const uint8_t>{d.data(), 20} << OP_EQUAL;
            return s;
        }
        CScript operator()(const WitnessV0KeyHash& d) const { return WitnessScript(0, {d.data(), 20}); }
        CScript operator()(const WitnessV0ScriptHash& d) const { return WitnessScript(0, {d.data(), 32}); }
        CScript operator()(const WitnessV1Taproot& d) const { return WitnessScript(1, {d.data(), 32}); }
        // PayToAnchor has no overload of its own and arrives here through its base class: version
        // 1 with its two-byte program gives OP_1 followed by a push of 4e 73.
        CScript operator()(const WitnessUnknown& d) const { return WitnessScript(d.GetWitnessVersion(), d.GetWitnessProgram()); }
    };
    return std::visit(Visitor{}, dest);
}
