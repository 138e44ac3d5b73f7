/*
 * Answers lookups for keys, scripts, key origins, taproot trees and MuSig2 nonces from several
 * kinds of storage. The flat provider reads plain maps and the fillable one guards its maps with a
 * mutex, while the hiding and multi providers hold no key data themselves and pass questions on to
 * other providers. The bool lookups return true on a hit and hand the value back through an output
 * argument. KeyIdForDestination sits on top of these lookups and works with whichever provider it
 * is given.
 */
#include <script/signingprovider.h>

#include <logging/logging.h>
#include <script/script_template.h>

#include <mutex>

namespace {
const SigningProvider g_dummy_provider;

// Copies the stored value out on a hit. On a miss value keeps its old content, so callers must go
// by the result and not by the output.
template <typename M, typename K, typename V>
bool LookupHelper(const M& map, const K& key, V& value)
{
    const auto it = map.find(key);
    if (it == map.end()) return false;
    value = it->second;
    return true;
}
} // namespace

const SigningProvider& DUMMY_SIGNING_PROVIDER = g_dummy_provider;

bool FlatSigningProvider::LookupScript(const ScriptId& scriptid, CScript& script) const
{
    return LookupHelper(scripts, scriptid, script);
}

bool FlatSigningProvider::LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const
{
    return LookupHelper(pubkeys, keyid, pubkey);
}

bool FlatSigningProvider::LookupKeyOrigin(const CKeyID& keyid, KeyOrigin& info) const
{
    std::pair<CPubKey, KeyOrigin> out;
    if (!LookupHelper(origins, keyid, out)) return false;
    info = std::move(out.second);
    return true;
}

bool FlatSigningProvider::LookupKey(const CKeyID& keyid, CKey& key) const
{
    return LookupHelper(keys, keyid, key);
}

bool FlatSigningProvider::LookupTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendInfo& spenddata) const
{
    TaprootBuilder builder;
    if (!LookupTaprootBuilder(output_key, builder)) return false;
    // ToSpendInfo asserts a complete tree and a valid output key, so a builder must have gone
    // through FinalizeWithKey before it is put into tr_trees.
    spenddata = builder.ToSpendInfo();
    return true;
}

bool FlatSigningProvider::LookupTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    return LookupHelper(tr_trees, output_key, builder);
}

std::vector<CPubKey> FlatSigningProvider::LookupMuSig2Participants(const CPubKey& aggregate) const
{
    const auto it = aggregate_pubkeys.find(aggregate);
    if (it == aggregate_pubkeys.end()) return {};
    return it->second;
}

void FlatSigningProvider::SetMuSig2SecNonce(const uint256& session_id, MuSig2SecNonce&& nonce) const
{
    if (!musig2_secnonces) return;
    // Re-processing the same transaction may arrive here twice: the nonce
    // already stored may have been handed out, so it is kept and the new one
    // is wiped when dropped.
    musig2_secnonces->try_emplace(session_id, std::move(nonce));
}

std::optional<std::reference_wrapper<MuSig2SecNonce>> FlatSigningProvider::LookupMuSig2SecNonce(const uint256& session_id) const
{
    if (!musig2_secnonces) return std::nullopt;
    const auto it = musig2_secnonces->find(session_id);
    if (it == musig2_secnonces->end()) return std::nullopt;
    // Hands out the stored nonce itself, not a copy. The reference survives the adding of other
    // sessions, since std::map does not move its elements, but it dangles once EraseMuSig2Session
    // removes this one.
    return std::ref(it->second);
}

void FlatSigningProvider::EraseMuSig2Session(const uint256& session_id) const
{
    if (musig2_secnonces) musig2_secnonces->erase(session_id);
}

FlatSigningProvider& FlatSigningProvider::MergeFrom(FlatSigningProvider&& b)
{
    if (this == &b) return *this;
    // std::map::merge relinks nodes instead of copying them: with {A:1} here and {A:2, B:3} in b,
    // this map ends as {A:1, B:3} and b keeps {A:2}.
    scripts.merge(b.scripts);
    pubkeys.merge(b.pubkeys);
    keys.merge(b.keys);
    origins.merge(b.origins);
    tr_trees.merge(b.tr_trees);
    aggregate_pubkeys.merge(b.aggregate_pubkeys);
    // The nonce maps themselves are not combined: a pointer already set here stays, otherwise both
    // providers share b's map from now on.
    if (!musig2_secnonces) musig2_secnonces = b.musig2_secnonces;
    return *this;
}

bool FillableSigningProvider::LookupScript(const ScriptId& scriptid, CScript& script) const
{
    std::lock_guard lock(cs_KeyStore);
    return LookupHelper(mapScripts, scriptid, script);
}

bool FillableSigningProvider::ContainsScript(const ScriptId& scriptid) const
{
    std::lock_guard lock(cs_KeyStore);
    return mapScripts.count(scriptid) > 0;
}

// Finds only public keys whose private key is stored, because the public key is derived on demand.
// LookupKey does the locking, and the derivation then works on a local copy.
bool FillableSigningProvider::LookupPubKey(const CKeyID& address, CPubKey& pubkey) const
{
    CKey key;
    if (!LookupKey(address, key)) return false;
    pubkey = key.DerivePubKey();
    return true;
}

bool FillableSigningProvider::LookupKey(const CKeyID& address, CKey& key) const
{
    std::lock_guard lock(cs_KeyStore);
    return LookupHelper(mapKeys, address, key);
}

bool FillableSigningProvider::ContainsKey(const CKeyID& address) const
{
    std::lock_guard lock(cs_KeyStore);
    return mapKeys.count(address) > 0;
}

// The stored script lets LookupScript answer for the P2SH destination that wraps this key hash,
// which KeyIdForDestination depends on. Version-0 key hash programs are meant for compressed keys,
// so an uncompressed one adds nothing.
void FillableSigningProvider::LearnWitnessScriptsOfKey(const CPubKey& pubkey)
{
    if (!pubkey.IsCompressed()) return;
    const CScript script = ScriptForDestination(WitnessV0KeyHash(pubkey.GetID()));
    // Stored directly, not through AddCScript, so that overriders do not see it.
    mapScripts[ScriptIdFromScript(script)] = script;
}

// The caller must pass a matching pair: the entry is filed under the id of pubkey, while
// LookupPubKey later derives its answer from key. A key already stored under that id is
// overwritten. One lock spans both map updates, so no other thread can read the maps between them.
bool FillableSigningProvider::AddKeyWithPubKey(const CKey& key, const CPubKey& pubkey)
{
    std::lock_guard lock(cs_KeyStore);
    mapKeys[pubkey.GetID()] = key;
    LearnWitnessScriptsOfKey(pubkey);
    return true;
}

std::set<CKeyID> FillableSigningProvider::ListKeyIds() const
{
    std::lock_guard lock(cs_KeyStore);
    std::set<CKeyID> ids;
    for (const auto& [id, _] : mapKeys) ids.insert(id);
    return ids;
}

bool FillableSigningProvider::AddCScript(const CScript& script)
{
    // A P2SH redeem script is pushed as a single stack element when spent, so one above the
    // element limit could not be spent. Exactly 520 bytes is still accepted.
    if (script.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        LogError("FillableSigningProvider::AddCScript(): redeemScripts > %i bytes are invalid\n", MAX_SCRIPT_ELEMENT_SIZE);
        return false;
    }
    std::lock_guard lock(cs_KeyStore);
    mapScripts[ScriptIdFromScript(script)] = script;
    return true;
}

std::set<ScriptId> FillableSigningProvider::ListScriptIds() const
{
    std::lock_guard lock(cs_KeyStore);
    std::set<ScriptId> ids;
    for (const auto& [id, _] : mapScripts) ids.insert(id);
    return ids;
}

// The wrapped provider is held by raw pointer, so it must be non-null and outlive this view.
// Scripts and public keys are passed on whatever the flags say.
bool HidingSigningProvider::LookupScript(const ScriptId& scriptid, CScript& script) const
{
    return m_provider->LookupScript(scriptid, script);
}

bool HidingSigningProvider::LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const
{
    return m_provider->LookupPubKey(keyid, pubkey);
}

bool HidingSigningProvider::LookupKey(const CKeyID& keyid, CKey& key) const
{
    // The caller gets the same answer as for an unknown key and cannot tell the two apart.
    if (m_hide_secret) return false;
    return m_provider->LookupKey(keyid, key);
}

bool HidingSigningProvider::LookupKeyOrigin(const CKeyID& keyid, KeyOrigin& info) const
{
    if (m_hide_origin) return false;
    return m_provider->LookupKeyOrigin(keyid, info);
}

bool HidingSigningProvider::LookupTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendInfo& spenddata) const
{
    return m_provider->LookupTaprootSpendData(output_key, spenddata);
}

bool HidingSigningProvider::LookupTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    return m_provider->LookupTaprootBuilder(output_key, builder);
}

std::vector<CPubKey> HidingSigningProvider::LookupMuSig2Participants(const CPubKey& aggregate) const
{
    // The participant list tells how an aggregate key was made up, so it is withheld together with
    // the origins.
    if (m_hide_origin) return {};
    return m_provider->LookupMuSig2Participants(aggregate);
}

std::map<CPubKey, std::vector<CPubKey>> HidingSigningProvider::ListMuSig2Aggregates() const
{
    return m_provider->ListMuSig2Aggregates();
}

void HidingSigningProvider::SetMuSig2SecNonce(const uint256& session_id, MuSig2SecNonce&& nonce) const
{
    m_provider->SetMuSig2SecNonce(session_id, std::move(nonce));
}

std::optional<std::reference_wrapper<MuSig2SecNonce>> HidingSigningProvider::LookupMuSig2SecNonce(const uint256& session_id) const
{
    return m_provider->LookupMuSig2SecNonce(session_id);
}

void HidingSigningProvider::EraseMuSig2Session(const uint256& session_id) const
{
    m_provider->EraseMuSig2Session(session_id);
}

// Providers are asked in the order in which Append received them, and the search ends at the first
// hit, so an earlier provider shadows a later one for the same id. With no providers the answer is
// false.
bool MultiSigningProvider::LookupScript(const ScriptId& scriptid, CScript& script) const
{
    for (const auto& p : m_providers) {
        if (p->LookupScript(scriptid, script)) return true;
    }
    return false;
}

bool MultiSigningProvider::LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const
{
    for (const auto& p : m_providers) {
        if (p->LookupPubKey(keyid, pubkey)) return true;
    }
    return false;
}

bool MultiSigningProvider::LookupKey(const CKeyID& keyid, CKey& key) const
{
    for (const auto& p : m_providers) {
        if (p->LookupKey(keyid, key)) return true;
    }
    return false;
}

bool MultiSigningProvider::LookupKeyOrigin(const CKeyID& keyid, KeyOrigin& info) const
{
    for (const auto& p : m_providers) {
        if (p->LookupKeyOrigin(keyid, info)) return true;
    }
    return false;
}

bool MultiSigningProvider::LookupTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendInfo& spenddata) const
{
    for (const auto& p : m_providers) {
        if (p->LookupTaprootSpendData(output_key, spenddata)) return true;
    }
    return false;
}

bool MultiSigningProvider::LookupTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    for (const auto& p : m_providers) {
        if (p->LookupTaprootBuilder(output_key, builder)) return true;
    }
    return false;
}

// Key hash destinations already carry the id, while script hash and taproot ones need the
// provider. Other destination types and failed lookups fall through to the null id at the end.
CKeyID KeyIdForDestination(const SigningProvider& provider, const AddressDestination& dest)
{
    if (const auto* id = std::get_if<PKHash>(&dest)) return KeyIdFromPKHash(*id);
    if (const auto* witness_id = std::get_if<WitnessV0KeyHash>(&dest)) return KeyIdFromPKHash(*witness_id);
    if (const auto* script_hash = std::get_if<ScriptHash>(&dest)) {
        CScript script;
        AddressDestination inner;
        // The destination holds only a hash, so the provider must know the redeem script, and that
        // script must itself pay to a witness key hash.
        if (provider.LookupScript(ScriptId(*script_hash), script) && ScriptToDestination(script, inner)) {
            if (const auto* inner_witness_id = std::get_if<WitnessV0KeyHash>(&inner)) return KeyIdFromPKHash(*inner_witness_id);
        }
    }
    if (const auto* output_key = std::get_if<WitnessV1Taproot>(&dest)) {
        TaprootSpendInfo spendinfo;
        provider.LookupTaprootSpendData(XOnlyPubKey(*output_key), spendinfo);
        // A non-null Merkle root means that script paths exist as well, so no single key stands
        // for the output. The null test on internal_key also covers a lookup that filled nothing
        // in.
        if (!spendinfo.internal_key.IsNull() && spendinfo.merkle_root.IsNull()) {
            // An x-only key lacks the parity of its y coordinate, so the ids of both possible full
            // keys are tried.
            for (const CKeyID& id : spendinfo.internal_key.BothKeyIds()) {
                CPubKey pub;
                if (provider.LookupPubKey(id, pub)) return pub.GetID();
            }
        }
    }
    return CKeyID();
}
