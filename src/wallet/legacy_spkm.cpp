/*
 * Holds the keys, scripts and HD chain data loaded from a legacy wallet, decides which output
 * scripts they own, and turns them into descriptor managers. Loader calls fill in-memory maps, and
 * ClassifyScript reads those maps to give each script an ownership level. MigrateToDescriptor
 * starts from the set of owned scripts and runs three steps in a fixed order, each crossing off
 * what its new managers produce. Success requires that set to end empty. The new records go
 * through one database transaction, committed at the very end.
 */
#include <wallet/legacy_spkm.h>

#include <crypto/ripemd160.h>
#include <key_io.h>
#include <logging/logging.h>
#include <script/descriptor.h>
#include <script/script_template.h>
#include <tinyformat/tinyformat.h>
#include <util/bip32.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <wallet/walletconstants.h>

#include <algorithm>
#include <source_location>
#include <stdexcept>

namespace wallet {

namespace {

//! The P2WPKH or P2WSH program [OP_0, program] of a witness solution.
CScript WitnessV0Program(const std::vector<uint8_t>& program)
{
    return CScript() << OP_0 << program;
}

util::Result<void> MigrationFault(std::string text)
{
    return util::Error{BilingualFromString(std::move(text))};
}

//! The one descriptor of a text built here; anything else is a bug.
std::shared_ptr<Descriptor> ParseBuiltDescriptor(const std::string& text)
{
    FlatSigningProvider keys;
    std::string error;
    auto descs{ParseDescriptorString(text, keys, error, /*require_checksum=*/false)};
    CHECK_NONFATAL(descs.size() == 1);
    return std::move(descs[0]);
}

//! Whether the public text of desc parses back.
bool Reparses(const Descriptor& desc)
{
    FlatSigningProvider keys;
    std::string error;
    return !ParseDescriptorString(desc.ToText(), keys, error, /*require_checksum=*/false).empty();
}

} // namespace

OwnershipLevel LegacyDataSPKM::WatchLevel(const CScript& script) const
{
    std::lock_guard lock(cs_KeyStore);
    return m_watch_scripts.count(script) > 0 ? OwnershipLevel::WATCH_ONLY : OwnershipLevel::NO;
}

// The public key lookup also finds watched keys, so an uncompressed key makes the script INVALID
// in a witness even if its private key is not held. If the public key is unknown, the compression
// test is skipped and ContainsKey decides, which gives NO for a key that is not held.
OwnershipLevel LegacyDataSPKM::ClassifyKeyHash(const CKeyID& keyid, ScriptContext context) const
{
    if (context == ScriptContext::WITNESS_V0) {
        CPubKey pubkey;
        if (LookupPubKey(keyid, pubkey) && !pubkey.IsCompressed()) return OwnershipLevel::INVALID;
    }
    return ContainsKey(keyid) ? OwnershipLevel::SPENDABLE : OwnershipLevel::NO;
}

// A return inside the switch is final, while a break falls through to WatchLevel, which matches
// the exact script in the watch list. INVALID therefore returns at once: a script that consensus
// or policy could not spend is not rescued by being watched. For P2SH inside P2SH, the outer call
// finds the redeem script and classifies it in context P2SH, the inner SCRIPTHASH case returns
// INVALID, and the outer call passes that up.
OwnershipLevel LegacyDataSPKM::ClassifyScript(const CScript& script, ScriptContext context, bool recurse) const
{
    std::vector<std::vector<uint8_t>> solutions;
    const ScriptTemplate kind{MatchScriptTemplate(script, solutions)};
    OwnershipLevel level{OwnershipLevel::NO};

    switch (kind) {
    case ScriptTemplate::PUBKEY: {
        const CPubKey pubkey{solutions[0]};
        if (context == ScriptContext::WITNESS_V0 && solutions[0].size() != CPubKey::COMPRESSED_SIZE) {
            return OwnershipLevel::INVALID;
        }
        if (pubkey.IsValid() && ContainsKey(pubkey.GetID())) return OwnershipLevel::SPENDABLE;
        break;
    }
    case ScriptTemplate::WITNESS_V0_KEYHASH: {
        // Witness programs may sit at the top or directly inside P2SH, but not inside another
        // witness script. In the P2SH context the lookup below is skipped, because the program was
        // itself found as a stored redeem script.
        if (context == ScriptContext::WITNESS_V0) return OwnershipLevel::INVALID;
        // A P2WPKH output counts only once its script is known: a compressed
        // key's is learned when the key is loaded.
        if (context == ScriptContext::TOP && !ContainsScript(ScriptIdFromScript(WitnessV0Program(solutions[0])))) break;
        // A P2WPKH program is the same 20-byte key hash that P2PKH uses, so the key check is
        // reused by building the P2PKH script. The WITNESS_V0 context passed down is what makes
        // ClassifyKeyHash reject uncompressed keys.
        const CScript p2pkh{ScriptForDestination(PKHash{Blob160{solutions[0]}})};
        level = ClassifyScript(p2pkh, ScriptContext::WITNESS_V0, /*recurse=*/true);
        if (level != OwnershipLevel::NO) return level;
        break;
    }
    case ScriptTemplate::PUBKEYHASH:
        level = ClassifyKeyHash(CKeyID{Blob160{solutions[0]}}, context);
        if (level != OwnershipLevel::NO) return level;
        break;
    case ScriptTemplate::SCRIPTHASH: {
        if (context != ScriptContext::TOP) return OwnershipLevel::INVALID;
        CScript redeem_script;
        if (LookupScript(ScriptId{Blob160{solutions[0]}}, redeem_script)) {
            // Without recursion, knowing the redeem script is enough to count as SPENDABLE,
            // whatever it contains. CanProvideFor relies on this to ask whether a script can be
            // solved rather than whether it is owned.
            level = recurse ? ClassifyScript(redeem_script, ScriptContext::P2SH, /*recurse=*/true) : OwnershipLevel::SPENDABLE;
            if (level != OwnershipLevel::NO) return level;
        }
        break;
    }
    case ScriptTemplate::WITNESS_V0_SCRIPTHASH: {
        if (context == ScriptContext::WITNESS_V0) return OwnershipLevel::INVALID;
        if (context == ScriptContext::TOP && !ContainsScript(ScriptIdFromScript(WitnessV0Program(solutions[0])))) break;
        // Scripts are stored under RIPEMD160(SHA256(script)), while a P2WSH program is the 32-byte
        // SHA256(script). One more RIPEMD160 over the program therefore gives the 20-byte id to
        // look up.
        Blob160 script_hash;
        RIPEMD160Hasher().Write(solutions[0].data(), solutions[0].size()).Finalize(script_hash.begin());
        CScript witness_script;
        if (LookupScript(ScriptId{script_hash}, witness_script)) {
            level = recurse ? ClassifyScript(witness_script, ScriptContext::WITNESS_V0, /*recurse=*/true)
                            : OwnershipLevel::SPENDABLE;
            if (level != OwnershipLevel::NO) return level;
        }
        break;
    }
    case ScriptTemplate::MULTISIG: {
        // Bare multisig is never owned, only watched.
        if (context == ScriptContext::TOP) break;
        // The first and last solutions are not keys, so with five entries the keys are entries 1
        // to 3. All of them must be held for SPENDABLE: with two of three keys held the script is
        // at most watched, even if two signatures would satisfy it.
        const std::span keys{solutions.begin() + 1, solutions.end() - 1};
        if (context == ScriptContext::WITNESS_V0 &&
            std::any_of(keys.begin(), keys.end(), [](const auto& k) { return k.size() != CPubKey::COMPRESSED_SIZE; })) {
            return OwnershipLevel::INVALID;
        }
        if (std::all_of(keys.begin(), keys.end(), [&](const auto& k) { return ContainsKey(CPubKey{k}.GetID()); })) {
            return OwnershipLevel::SPENDABLE;
        }
        break;
    }
    case ScriptTemplate::NONSTANDARD:
    case ScriptTemplate::ANCHOR:
    case ScriptTemplate::NULL_DATA:
    case ScriptTemplate::WITNESS_V1_TAPROOT:
    case ScriptTemplate::WITNESS_UNKNOWN:
        break;
    }
    return WatchLevel(script);
}

bool LegacyDataSPKM::IsMine(const CScript& script) const
{
    // INVALID has the largest value of the enum, so the two accepted levels are named one by one;
    // a test for WATCH_ONLY or more would let invalid scripts through.
    const OwnershipLevel level{ClassifyScript(script, ScriptContext::TOP)};
    return level == OwnershipLevel::WATCH_ONLY || level == OwnershipLevel::SPENDABLE;
}

bool LegacyDataSPKM::CheckDecryptionKey(const SecureKeyBytes& master_key)
{
    std::lock_guard lock(cs_KeyStore);
    // A wallet holds plain or encrypted keys, never both.
    if (!mapKeys.empty()) return false;

    // With no encrypted keys there is nothing to contradict the master key, so it is accepted.
    // Otherwise at least one key must decrypt.
    bool key_passed{m_crypted_keys.empty()};
    bool key_failed{false};
    WalletBatch batch{m_storage.Database()};
    for (const auto& [keyid, entry] : m_crypted_keys) {
        const auto& [pubkey, crypted_secret] = entry;
        CKey key;
        // The loop stops at the first failure. If the first key fails, nothing has passed and the
        // result is a plain false, as for a wrong passphrase. If two keys decrypt and the third
        // fails, both flags are set and the function throws, because the master key is right for
        // part of the data.
        if (!DecryptAndVerifyKey(master_key, crypted_secret, pubkey, key)) {
            key_failed = true;
            break;
        }
        key_passed = true;
        if (m_decryption_checked) break;
        // Written back with its checksum, so that later unlocks may try one key only.
        batch.WriteLegacyCryptedKeyRecord(pubkey, crypted_secret, m_key_metadata[keyid]);
    }
    if (key_passed && key_failed) {
        ThrowPartlyDecryptableKeys();
    }
    if (key_failed || !key_passed) return false;
    m_decryption_checked = true;
    return true;
}

std::unique_ptr<SigningProvider> LegacyDataSPKM::SolvingProviderFor(const CScript&) const
{
    return std::make_unique<LegacySigningProvider>(*this);
}

bool LegacyDataSPKM::CanProvideFor(const CScript& script, SignatureData& sigdata)
{
    // The shallow check accepts a P2SH or P2WSH script as soon as its inner script is known. Only
    // when it fails is a placeholder signature attempted, which fills the caller's sigdata as a
    // side effect; one partial signature from a held key is then enough.
    const OwnershipLevel level{ClassifyScript(script, ScriptContext::TOP, /*recurse=*/false)};
    if (level == OwnershipLevel::WATCH_ONLY || level == OwnershipLevel::SPENDABLE) return true;
    // Not owned as such, but the keys held may still sign part of it.
    ProduceInputSignature(*this, PLACEHOLDER_SIG_CREATOR, script, sigdata);
    return std::any_of(sigdata.partial_signatures.begin(), sigdata.partial_signatures.end(),
                       [&](const auto& sig) { return ContainsKey(sig.first); });
}

uint256 LegacyDataSPKM::ManagerId() const
{
    return uint256::ONE;
}

// Builds output forms from the data instead of testing them. Each key gives P2PK, P2PKH, P2WPKH
// and P2SH-P2WPKH; each stored or watched script gives itself, its P2SH, its P2WSH and its
// P2SH-P2WSH. Duplicates, such as the P2SH form of a learned P2WPKH script, collapse in the set.
// Wrapping a watched script does not make the wrapping watched, since WatchLevel compares exact
// scripts.
ScriptSet LegacyDataSPKM::CandidateOutputScripts() const
{
    std::lock_guard lock(cs_KeyStore);
    ScriptSet candidates;
    const auto add_key_scripts{[&](const CPubKey& pubkey) {
        candidates.insert(BuildPubKeyScript(pubkey));
        candidates.insert(ScriptForDestination(PKHash{pubkey}));
        const CScript p2wpkh{ScriptForDestination(WitnessV0KeyHash{pubkey})};
        candidates.insert(p2wpkh);
        candidates.insert(ScriptForDestination(ScriptHash{p2wpkh}));
    }};
    const auto add_script_wrappings{[&](const CScript& script) {
        candidates.insert(script);
        candidates.insert(ScriptForDestination(ScriptHash{script}));
        const CScript p2wsh{ScriptForDestination(WitnessV0ScriptHash{script})};
        candidates.insert(p2wsh);
        candidates.insert(ScriptForDestination(ScriptHash{p2wsh}));
    }};
    for (const auto& [_, key] : mapKeys) add_key_scripts(key.DerivePubKey());
    for (const auto& [_, entry] : m_crypted_keys) add_key_scripts(entry.first);
    for (const auto& [_, script] : mapScripts) add_script_wrappings(script);
    for (const CScript& script : m_watch_scripts) add_script_wrappings(script);
    return candidates;
}

ScriptSet LegacyDataSPKM::AllScriptPubKeys() const
{
    ScriptSet owned;
    for (const CScript& script : CandidateOutputScripts()) {
        if (IsMine(script)) owned.insert(script);
    }
    return owned;
}

bool LegacyDataSPKM::StoreKeyPair(const CKey& key, const CPubKey& pubkey)
{
    return FillableSigningProvider::AddKeyWithPubKey(key, pubkey);
}

void LegacyDataSPKM::LoadKeyMeta(const CKeyID& keyid, const KeyMetadata& meta)
{
    std::lock_guard lock(cs_KeyStore);
    m_key_metadata[keyid] = meta;
}

void LegacyDataSPKM::LoadScriptMeta(const ScriptId& script_id, const KeyMetadata& meta)
{
    std::lock_guard lock(cs_KeyStore);
    m_script_key_metadata[script_id] = meta;
}

bool LegacyDataSPKM::LookupKey(const CKeyID& keyid, CKey& key) const
{
    std::lock_guard lock(cs_KeyStore);
    // Whether the wallet has master keys decides which map is read, here as in ContainsKey and
    // LookupPubKey; the two maps are not searched together.
    if (!m_storage.HasMasterKeys()) return FillableSigningProvider::LookupKey(keyid, key);
    const auto it{m_crypted_keys.find(keyid)};
    if (it == m_crypted_keys.end()) return false;
    const auto& [pubkey, crypted_secret] = it->second;
    const bool decrypted{m_storage.RunWithMasterKey([&](const SecureKeyBytes& master_key) {
        return DecryptAndVerifyKey(master_key, crypted_secret, pubkey, key);
    })};
    // A secret that does not match its public key is no key of ours.
    if (!decrypted) key = CKey{};
    return decrypted;
}

bool LegacyDataSPKM::LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const
{
    {
        std::lock_guard lock(cs_KeyStore);
        if (m_storage.HasMasterKeys()) {
            const auto it{m_crypted_keys.find(keyid)};
            if (it != m_crypted_keys.end()) {
                pubkey = it->second.first;
                return true;
            }
        } else if (const auto it{mapKeys.find(keyid)}; it != mapKeys.end()) {
            pubkey = it->second.DerivePubKey();
            return true;
        }
    }
    // Reached when the key is not held. A successful lookup therefore does not prove ownership;
    // ClassifyScript asks ContainsKey for that.
    const auto watched{LookupWatchPubKey(keyid)};
    if (!watched) return false;
    pubkey = *watched;
    return true;
}

bool LegacyDataSPKM::ContainsKey(const CKeyID& keyid) const
{
    std::lock_guard lock(cs_KeyStore);
    if (m_storage.HasMasterKeys()) return m_crypted_keys.count(keyid) > 0;
    return mapKeys.count(keyid) > 0;
}

bool LegacyDataSPKM::LookupKeyOrigin(const CKeyID& keyid, KeyOrigin& origin) const
{
    KeyMetadata meta;
    {
        std::lock_guard lock(cs_KeyStore);
        const auto it{m_key_metadata.find(keyid)};
        if (it == m_key_metadata.end()) return false;
        meta = it->second;
    }
    if (meta.has_key_origin) {
        origin = meta.key_origin;
    } else {
        // A key without a recorded origin is its own master.
        std::copy_n(keyid.begin(), origin.fingerprint.size(), origin.fingerprint.begin());
    }
    return true;
}

bool LegacyDataSPKM::LoadKey(const CKey& key, const CPubKey& pubkey)
{
    StoreKeyPair(key, pubkey);
    return true;
}

bool LegacyDataSPKM::LoadCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret,
                                    bool checksum_valid)
{
    // Once cleared, the checked flag stays false through later keys that do have a checksum, until
    // CheckDecryptionKey has succeeded over the whole map.
    std::lock_guard lock(cs_KeyStore);
    // Without a checksum the secret may be damaged: every key is tried at the next unlock.
    if (!checksum_valid) m_decryption_checked = false;
    if (!mapKeys.empty()) return false;
    m_crypted_keys[pubkey.GetID()] = {pubkey, crypted_secret};
    // ClassifyScript accepts a top-level P2WPKH output only if its script is stored, so without
    // this step the key's own segwit outputs would not be recognised.
    LearnWitnessScriptsOfKey(pubkey);
    return true;
}

bool LegacyDataSPKM::LoadCScript(const CScript& redeem_script)
{
    // The limit is inclusive: a script of 520 bytes is stored, one of 521 is skipped.
    if (redeem_script.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        WalletLogPrintf("%s: Warning: This wallet contains a redeemScript of size %i which exceeds maximum size %i thus can never be redeemed. Do not use address %s.\n",
                        "LoadCScript", redeem_script.size(), MAX_SCRIPT_ELEMENT_SIZE,
                        FormatAddress(ScriptHash{redeem_script}));
        return true;
    }
    return FillableSigningProvider::AddCScript(redeem_script);
}

void LegacyDataSPKM::LoadActiveHDChain(const HDChain& chain)
{
    std::lock_guard lock(cs_KeyStore);
    m_active_hd_chain = chain;
}

void LegacyDataSPKM::AddRetiredHDChain(const HDChain& chain)
{
    std::lock_guard lock(cs_KeyStore);
    // A null seed id marks a chain that does not exist, and MigrateHDChains passes over such
    // chains, so one stored here would be lost silently.
    Assert(!chain.seed_id.IsNull());
    m_retired_hd_chains[chain.seed_id] = chain;
}

bool LegacyDataSPKM::LoadWatchScript(const CScript& script)
{
    return AddWatchScriptInMemory(script);
}

bool LegacyDataSPKM::AddWatchScriptInMemory(const CScript& script)
{
    std::lock_guard lock(cs_KeyStore);
    // The script is watched whatever it is. The key inside a P2PK script is recorded only if it is
    // a valid curve point, so a malformed key leaves the script watched but adds no public key.
    m_watch_scripts.insert(script);
    std::vector<std::vector<uint8_t>> solutions;
    if (MatchScriptTemplate(script, solutions) == ScriptTemplate::PUBKEY) {
        const CPubKey pubkey{solutions[0]};
        if (pubkey.CheckOnCurve()) {
            m_watch_pubkeys[pubkey.GetID()] = pubkey;
            LearnWitnessScriptsOfKey(pubkey);
        }
    }
    return true;
}

std::optional<CPubKey> LegacyDataSPKM::LookupWatchPubKey(const CKeyID& keyid) const
{
    std::lock_guard lock(cs_KeyStore);
    const auto it{m_watch_pubkeys.find(keyid)};
    if (it == m_watch_pubkeys.end()) return std::nullopt;
    return it->second;
}

bool LegacyDataSPKM::IsWatchedScript(const CScript& script) const
{
    std::lock_guard lock(cs_KeyStore);
    return m_watch_scripts.count(script) > 0;
}

HDChain LegacyDataSPKM::ActiveHDChain() const
{
    std::lock_guard lock(cs_KeyStore);
    return m_active_hd_chain;
}

std::vector<HDChain> LegacyDataSPKM::RetiredHDChains() const
{
    std::lock_guard lock(cs_KeyStore);
    // The hash map has no useful order of its own, so the chains are copied through an ordered map
    // to give callers a stable result.
    std::map<CKeyID, HDChain> ordered{m_retired_hd_chains.begin(), m_retired_hd_chains.end()};
    std::vector<HDChain> chains;
    for (const auto& [seed_id, chain] : ordered) chains.push_back(chain);
    return chains;
}

// A key whose metadata names the active or a retired seed is left to MigrateHDChains. If it stayed
// here, its combo() and the chain's would produce the same scripts and TakeProducedScripts would
// fail on the second. A key without metadata, without a seed id, or from a seed not listed here
// stays, because no chain descriptor will cover it. The caller holds cs_KeyStore.
std::set<CKeyID> LegacyDataSPKM::SingleKeyIds() const
{
    std::set<CKeyID> ids;
    for (const auto& [id, _] : mapKeys) ids.insert(id);
    for (const auto& [id, _] : m_crypted_keys) ids.insert(id);
    // Keys derived from a known seed are covered by that chain's managers;
    // seeds and master keys themselves stay.
    std::erase_if(ids, [&](const CKeyID& id) {
        const auto it{m_key_metadata.find(id)};
        if (it == m_key_metadata.end()) return false;
        const KeyMetadata& meta{it->second};
        if (meta.hdKeypath == "s" || meta.hdKeypath == "m" || meta.hd_seed_id.IsNull()) return false;
        return meta.hd_seed_id == m_active_hd_chain.seed_id || m_retired_hd_chains.count(meta.hd_seed_id) > 0;
    });
    return ids;
}

namespace {

//! The bound on loaded indexes cannot hold a migrated descriptor's range:
//! no fault of the wallet, and the migration says so.
class MigrationRefused : public std::runtime_error
{
    using std::runtime_error::runtime_error;
};

//! Fills a migrated descriptor's range; throws MigrationRefused when the
//! bound refuses it.
void TopUpMigrated(WalletBatch& batch, DescriptorScriptPubKeyMan& spkm)
{
    if (spkm.TopUpWithDB(batch, 0)) return;
    // Thrown rather than returned so that MigrateToDescriptor can tell this case, which is
    // reported to the user, from a MigrationFault, which is logged as an internal bug.
    if (const auto refusal{spkm.TopUpRefusal()}) throw MigrationRefused{*refusal};
}

} // namespace

// Enforces that managers and owned scripts match exactly, with no overlap. With remaining {A, B},
// a manager producing {A} leaves {B}; a second one producing A again is a fault, as is one
// producing a script that was never in the set.
util::Result<void> LegacyDataSPKM::TakeProducedScripts(const ScriptSet& produced, ScriptSet& remaining) const
{
    for (const CScript& script : produced) {
        if (remaining.erase(script) == 0) return MigrationFault("A migrated descriptor produces a script migrated before or not owned");
        if (!IsMine(script)) return MigrationFault("A migrated descriptor produces a script the wallet does not own");
    }
    return {};
}

int64_t LegacyDataSPKM::ScriptCreationTime(const CScript& script) const
{
    // The lookup uses the hash of the script as given. For a P2SH output that is the hash of the
    // output script, not of its redeem script. Zero stands for an unknown time.
    const auto it{m_script_key_metadata.find(ScriptIdFromScript(script))};
    return it == m_script_key_metadata.end() ? 0 : it->second.nCreateTime;
}

// Gives each single key its own combo() descriptor, which yields P2PK and P2PKH and, for a
// compressed key, also P2WPKH and P2SH-P2WPKH. These are the forms CandidateOutputScripts builds
// for a key, so one manager accounts for all of them.
util::Result<void> LegacyDataSPKM::MigrateSingleKeys(WalletBatch& batch, ScriptSet& remaining, MigrationData& data)
{
    for (const CKeyID& id : SingleKeyIds()) {
        CKey key;
        if (!LookupKey(id, key)) return MigrationFault("A private key of the wallet cannot be read");
        const CPubKey pubkey{key.DerivePubKey()};
        const auto meta{m_key_metadata.find(id)};
        const int64_t created{meta == m_key_metadata.end() ? 0 : meta->second.nCreateTime};

        std::string origin_text;
        // The origin is declared afresh for each key, so a key with metadata but no recorded
        // origin gets its own fingerprint and an empty path. A key without metadata gets no
        // bracketed prefix at all.
        if (KeyOrigin origin; LookupKeyOrigin(id, origin)) {
            origin_text = "[" + BytesToHex(std::span<const uint8_t>{origin.fingerprint}) +
                          FormatKeyPath(origin.path, /*apostrophe=*/false) + "]";
        }
        // The text carries just the public key; the private key is handed to the manager
        // separately below.
        const auto desc{ParseBuiltDescriptor("combo(" + origin_text + BytesToHex(pubkey.AsBytes()) + ")")};
        auto spkm{std::make_unique<DescriptorScriptPubKeyMan>(m_storage, WalletDescriptor{desc, uint64_t(created), 0, 0, 0},
                                                              /*lookahead=*/0)};
        {
            std::lock_guard desc_lock(spkm->cs_desc_man);
            // A key the new wallet did not store would be lost with the legacy records.
            if (!spkm->AddDescriptorKeyWithDB(batch, key, pubkey)) return MigrationFault("A private key could not be stored");
            TopUpMigrated(batch, *spkm);
        }
        if (auto taken{TakeProducedScripts(spkm->AllScriptPubKeys(), remaining)}; !taken) return taken;
        data.descriptor_managers.push_back(std::move(spkm));
    }
    return {};
}

util::Result<void> LegacyDataSPKM::MigrateHDChains(WalletBatch& batch, ScriptSet& remaining, MigrationData& data)
{
    std::vector<HDChain> chains{m_active_hd_chain};
    for (const auto& [_, chain] : m_retired_hd_chains) chains.push_back(chain);
    // The active chain's version decides for all whether change chains exist.
    const bool split{m_active_hd_chain.nVersion >= HDChain::VERSION_HD_CHAIN_SPLIT};

    for (const HDChain& chain : chains) {
        if (chain.seed_id.IsNull()) continue;
        for (int branch : {0, 1}) {
            if (branch == 1 && !split) continue;
            CKey seed;
            if (!LookupKey(chain.seed_id, seed)) return MigrationFault("The seed of an HD chain cannot be read");
            CExtPrivKey master;
            master.FromSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
            const auto desc{ParseBuiltDescriptor("combo(" + FormatExtPubKey(master.ToPublic()) + "/0h/" +
                                                 ToDecimalString(uint32_t(branch)) + "h/*h)")};
            const uint32_t counter{branch == 1 ? chain.nInternalChainCounter : chain.nExternalChainCounter};
            auto spkm{std::make_unique<DescriptorScriptPubKeyMan>(
                m_storage, WalletDescriptor{desc, 0, 0, static_cast<int32_t>(counter), 0}, /*lookahead=*/0)};
            {
                std::lock_guard desc_lock(spkm->cs_desc_man);
                // Every step of the path is hardened, and hardened children cannot be derived from
                // a public key. The master private key must therefore be in the manager before the
                // range is filled.
                if (!spkm->AddDescriptorKeyWithDB(batch, master.key, master.key.DerivePubKey())) {
                    return MigrationFault("The master key of an HD chain could not be stored");
                }
                TopUpMigrated(batch, *spkm);
            }
            if (auto taken{TakeProducedScripts(spkm->AllScriptPubKeys(), remaining)}; !taken) return taken;
            data.descriptor_managers.push_back(std::move(spkm));
        }
    }

    // The wallet's new master key comes from the active seed alone; retired seeds live on just in
    // their own managers.
    if (!m_active_hd_chain.seed_id.IsNull()) {
        CKey seed;
        if (!LookupKey(m_active_hd_chain.seed_id, seed)) return MigrationFault("The seed of the active HD chain cannot be read");
        data.master_ext_key.FromSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
    }
    return {};
}

// Handles what keys and chains did not cover, such as multisig in P2SH or watched scripts, by
// inferring a descriptor from each script. Every pass either drops the script or proves that its
// descriptor covered it, so the set shrinks and the loop ends.
util::Result<void> LegacyDataSPKM::MigrateRemainingScripts(WalletBatch& batch, ScriptSet& remaining, MigrationData& data)
{
    const bool keys_disabled{m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    while (!remaining.empty()) {
        // A copy, because the set element is erased further down while the script is still needed.
        const CScript script{*remaining.begin()};
        const int64_t created{ScriptCreationTime(script)};
        const std::shared_ptr<Descriptor> desc{DescriptorFromScript(script, *SolvingProviderFor(script))};
        if (!Reparses(*desc)) {
            remaining.erase(script);
            continue;
        }
        std::vector<CScript> expanded;
        FlatSigningProvider expanded_keys;
        // An inferred descriptor has fixed public keys and no range, so position 0 and an empty
        // provider are enough to expand it. The expansion also lists the keys involved, which are
        // copied below.
        if (!desc->ExpandAt(0, FlatSigningProvider{}, expanded, expanded_keys)) {
            return MigrationFault("The descriptor of an owned script cannot be expanded");
        }

        ScriptSet produced;
        // A wallet that allows private keys takes a descriptor as its own only if it holds all the
        // private keys. A watched 2-of-3 P2SH script with two keys held goes to
        // watched_descriptors instead. A wallet with private keys disabled keeps every descriptor
        // itself.
        if (keys_disabled || desc->HasAllPrivateKeys(*this)) {
            auto spkm{std::make_unique<DescriptorScriptPubKeyMan>(
                m_storage, WalletDescriptor{desc, uint64_t(created), 0, 0, 0}, /*lookahead=*/0)};
            {
                std::lock_guard desc_lock(spkm->cs_desc_man);
                for (const auto& [id, _] : expanded_keys.origins) {
                    CKey key;
                    // Not a fault here: in a wallet with private keys disabled, the keys are
                    // expected to be absent.
                    if (!LookupKey(id, key)) continue;
                    if (!spkm->AddDescriptorKeyWithDB(batch, key, key.DerivePubKey())) {
                        return MigrationFault("A private key could not be stored");
                    }
                }
                TopUpMigrated(batch, *spkm);
            }
            produced = spkm->AllScriptPubKeys();
            data.descriptor_managers.push_back(std::move(spkm));
        } else {
            data.watched_descriptors.emplace_back(desc->ToText(), created);
            // No manager is made for this script, so the expansion stands in for the manager's
            // scripts in the check below.
            produced.insert(expanded.begin(), expanded.end());
        }
        if (auto taken{TakeProducedScripts(produced, remaining)}; !taken) return taken;
        // Its descriptor must at least have covered the script itself.
        if (remaining.count(script)) return MigrationFault("Error: Some output scripts were not migrated.");
    }
    return {};
}

// Picks scripts the data can describe but not spend alone. For a P2SH 2-of-3 whose redeem script
// is stored with one key held, IsMine says no but the shallow check in CanProvideFor says yes, so
// its descriptor is listed. Nothing is written to the database here.
void LegacyDataSPKM::CollectSolvables(MigrationData& data)
{
    for (const CScript& script : CandidateOutputScripts()) {
        std::vector<std::vector<uint8_t>> solutions;
        const ScriptTemplate kind{MatchScriptTemplate(script, solutions)};
        if (kind != ScriptTemplate::SCRIPTHASH && kind != ScriptTemplate::WITNESS_V0_SCRIPTHASH) continue;
        if (IsMine(script)) continue;
        SignatureData sigdata;
        if (!CanProvideFor(script, sigdata)) continue;
        const auto desc{DescriptorFromScript(script, *SolvingProviderFor(script))};
        // Known in part but not enough to spend, such as P2WSH inside P2WSH.
        if (!desc->CanSolve() || !Reparses(*desc)) continue;
        data.solvable_descriptors.emplace_back(desc->ToText(), ScriptCreationTime(script));
    }
}

const char* LegacyDataSPKM::SecretsAgainstFlags() const
{
    if (!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) return nullptr;
    if (!m_active_hd_chain.seed_id.IsNull() || !m_retired_hd_chains.empty()) return "an HD seed";
    if (!mapKeys.empty()) return "private keys";
    if (!m_crypted_keys.empty()) return "encrypted private keys";
    return nullptr;
}

std::optional<MigrationData> LegacyDataSPKM::MigrateToDescriptor(std::string* refusal)
{
    // Held for the whole migration, while the helpers lock it again, so cs_KeyStore has to be a
    // recursive mutex.
    std::lock_guard lock(cs_KeyStore);
    // A file another tool wrote or damaged: which of the two is wrong is not
    // for the migration to guess, and a wallet without private keys could
    // not take them.
    if (const char* held{SecretsAgainstFlags()}) {
        const std::string text{strprintf("Error: The wallet's flags disable private keys, yet it holds %s; it is not "
                                         "migrated",
                                         held)};
        LogWarning("%s", text);
        if (refusal) *refusal = text;
        return std::nullopt;
    }
    // Private keys cannot be read while locked. The flag check comes first because it needs no
    // decryption, so its message is given for a locked wallet too.
    if (m_storage.IsLockedWithMasterKey()) return std::nullopt;

    ScriptSet remaining{AllScriptPubKeys()};
    // Every record of the new managers is kept or none is: the batch is
    // closed without a commit on each early return.
    WalletBatch batch{m_storage.Database()};
    if (!batch.TxnBegin()) {
        LogWarning("Error generating descriptors for migration, cannot initialize db transaction");
        return std::nullopt;
    }
    MigrationData data;
    util::Result<void> done;
    try {
        // The order matters. Keys and chains claim their scripts first, so the last step sees just
        // the rest. Run earlier, it would make single descriptors for key scripts, and the combo()
        // managers would then produce scripts already taken.
        done = MigrateSingleKeys(batch, remaining, data);
        if (done) done = MigrateHDChains(batch, remaining, data);
        if (done) done = MigrateRemainingScripts(batch, remaining, data);
    } catch (const MigrationRefused& e) {
        LogWarning("Error generating descriptors for migration: %s", e.what());
        if (refusal) *refusal = std::string{"Error: The migrated wallet does not fit: "} + e.what();
        return std::nullopt;
    }
    if (done && !remaining.empty()) done = MigrationFault("Error: Some output scripts were not migrated.");
    if (!done) {
        // These failures go to the log and leave refusal untouched, so a caller that gets no
        // result and no text cannot blame the wallet's contents.
        LogError("%s", FormatInternalBugReport(ResultErrorText(done).source_text, std::source_location::current()));
        return std::nullopt;
    }
    CollectSolvables(data);
    if (!batch.TxnCommit()) {
        LogWarning("Error generating descriptors for migration, cannot commit db transaction");
        return std::nullopt;
    }
    return data;
}

bool LegacyDataSPKM::EraseLegacyRecords(WalletBatch& batch) const
{
    // The records go through the caller's batch, so the caller decides when the erasure becomes
    // final. The maps in memory stay as they are.
    std::lock_guard lock(cs_KeyStore);
    return batch.EraseRecordTypes(LEGACY_RECORD_KINDS);
}

ScriptSet LegacyDataSPKM::UnownedWatchScripts() const
{
    std::lock_guard lock(cs_KeyStore);
    ScriptSet unowned;
    for (const CScript& script : m_watch_scripts) {
        // A watched script reaches at least WATCH_ONLY unless ClassifyScript returns INVALID
        // early, so this selects the invalid ones, for example a watched P2SH output whose stored
        // redeem script is itself P2SH.
        if (!IsMine(script)) unowned.insert(script);
    }
    return unowned;
}

} // namespace wallet
