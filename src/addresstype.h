#ifndef QUENDAL_ADDRESSTYPE_H
#define QUENDAL_ADDRESSTYPE_H

#include <pubkey.h>
#include <script/script.h>
#include <uint256.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <variant>
#include <vector>

/** Hash160 of a script: the 20 bytes a pay-to-script-hash output commits to. */
class ScriptId : public Blob160
{
public:
    ScriptId() = default;
    explicit ScriptId(const Blob160& hash) : Blob160(hash) {}
};

/** The script id of script. */
ScriptId ScriptIdFromScript(const CScript& script);

/** An output script that has no address (may be empty). */
struct CNoDestination {
    CScript m_script;

    CNoDestination() = default;
    explicit CNoDestination(const CScript& script) : m_script{script} {}
    const CScript& GetScript() const { return m_script; }
    friend bool operator==(const CNoDestination& a, const CNoDestination& b) { return a.m_script == b.m_script; }
    friend bool operator<(const CNoDestination& a, const CNoDestination& b)
    {
        return std::lexicographical_compare(a.m_script.begin(), a.m_script.end(), b.m_script.begin(), b.m_script.end());
    }
};

/** A bare public-key output; it has no address. */
struct PubKeyDestination {
    CPubKey m_pubkey;

    explicit PubKeyDestination(const CPubKey& pubkey) : m_pubkey{pubkey} {}
    const CPubKey& GetPubKey() const { return m_pubkey; }
    friend bool operator==(const PubKeyDestination& a, const PubKeyDestination& b) { return a.m_pubkey == b.m_pubkey; }
    friend bool operator<(const PubKeyDestination& a, const PubKeyDestination& b) { return a.m_pubkey < b.m_pubkey; }
};

struct PKHash : public Blob160 {
    PKHash() = default;
    explicit PKHash(const Blob160& hash) : Blob160(hash) {}
    explicit PKHash(const CPubKey& pubkey);
    explicit PKHash(const CKeyID& id);
};
CKeyID KeyIdFromPKHash(const PKHash& hash);

struct ScriptHash : public Blob160 {
    ScriptHash() = default;
    explicit ScriptHash(const Blob160& hash) : Blob160(hash) {}
    explicit ScriptHash(const CScript& script);
    explicit ScriptHash(const ScriptId& id) : Blob160(id) {}
};

struct WitnessV0ScriptHash : public base_blob<256> {
    WitnessV0ScriptHash() = default;
    explicit WitnessV0ScriptHash(const uint256& hash) : base_blob<256>(hash) {}
    explicit WitnessV0ScriptHash(const CScript& script);
};

/** The single SHA-256 of a witness script. */
uint256 WitnessScriptHashOf(const CScript& script);

struct WitnessV0KeyHash : public Blob160 {
    WitnessV0KeyHash() = default;
    explicit WitnessV0KeyHash(const Blob160& hash) : Blob160(hash) {}
    explicit WitnessV0KeyHash(const CPubKey& pubkey);
    explicit WitnessV0KeyHash(const PKHash& hash) : Blob160(hash) {}
    explicit WitnessV0KeyHash(const CKeyID& id);
};
CKeyID KeyIdFromPKHash(const WitnessV0KeyHash& hash);

struct WitnessV1Taproot : public XOnlyPubKey {
    WitnessV1Taproot() = default;
    explicit WitnessV1Taproot(const XOnlyPubKey& key) : XOnlyPubKey(key) {}
};

/** A witness output of a version and program without a kind of its own. */
struct WitnessUnknown {
    unsigned int m_version{0};
    std::vector<uint8_t> m_program;

    WitnessUnknown() = default;
    WitnessUnknown(unsigned int version, const std::vector<uint8_t>& program) : m_version{version}, m_program{program} {}
    unsigned int GetWitnessVersion() const { return m_version; }
    const std::vector<uint8_t>& GetWitnessProgram() const { return m_program; }
    friend bool operator==(const WitnessUnknown& a, const WitnessUnknown& b)
    {
        return a.m_version == b.m_version && a.m_program == b.m_program;
    }
    friend bool operator<(const WitnessUnknown& a, const WitnessUnknown& b)
    {
        if (a.m_version != b.m_version) return a.m_version < b.m_version;
        return a.m_program < b.m_program;
    }
};

/** The fixed pay-to-anchor output: witness version 1, program 0x4e 0x73. */
struct PayToAnchor : public WitnessUnknown {
    PayToAnchor() : WitnessUnknown(1, ANCHOR_BYTES) {}
};

/** Where an output pays. Index order is fixed: CNoDestination 0 ... WitnessUnknown 8. */
using AddressDestination = std::variant<CNoDestination, PubKeyDestination, PKHash, ScriptHash, WitnessV0ScriptHash,
                                        WitnessV0KeyHash, WitnessV1Taproot, PayToAnchor, WitnessUnknown>;

/** Whether a destination has an address (all but CNoDestination and PubKeyDestination). */
bool IsValidDestination(const AddressDestination& dest);

/** Turns an output script into a destination; true when it has an address.
 *  Unaddressable scripts give PubKeyDestination (bare keys) or CNoDestination
 *  holding the script. */
bool ScriptToDestination(const CScript& script, AddressDestination& dest);

/** The output script a destination stands for. */
CScript ScriptForDestination(const AddressDestination& dest);

#endif // QUENDAL_ADDRESSTYPE_H
