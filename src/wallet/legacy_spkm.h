#ifndef QUENDAL_WALLET_LEGACY_SPKM_H
#define QUENDAL_WALLET_LEGACY_SPKM_H

#include <addresstype.h>
#include <key.h>
#include <primitives/salted_hashers.h>
#include <pubkey.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <uint256.h>
#include <util/result.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>
#include <wallet/walletstorage.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wallet {

class CWallet;

//! What a legacy wallet's key data becomes as a descriptor wallet.
struct MigrationData {
    //! From the active HD chain's seed; no key when there is none.
    CExtPrivKey master_ext_key;
    //! (descriptor text, creation time) of owned scripts whose private keys
    //! are not all held, in a wallet that allows private keys.
    std::vector<std::pair<std::string, int64_t>> watched_descriptors;
    //! (descriptor text, creation time) of P2SH and P2WSH scripts that the
    //! data can solve but does not own.
    std::vector<std::pair<std::string, int64_t>> solvable_descriptors;
    //! The new key managers, in creation order; their records are written.
    std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> descriptor_managers;
    //! Set by the migration driver, not here.
    std::shared_ptr<CWallet> watchonly_wallet;
    std::shared_ptr<CWallet> solvables_wallet;
};

//! How much of a script a legacy wallet owns; a larger value wins.
enum class OwnershipLevel {
    NO = 0,
    WATCH_ONLY = 1,
    SPENDABLE = 2,
    INVALID = 3,
};

//! Where a script sits: uncompressed keys are allowed in TOP and P2SH only.
enum class ScriptContext {
    TOP = 0,        //!< an output script
    P2SH = 1,       //!< a redeem script
    WITNESS_V0 = 2, //!< a witness script
};

//! The keys, scripts, watched scripts, HD chains and metadata of a legacy
//! (non-descriptor) wallet, held only so that the wallet can be migrated.
//! Filled once by the loader; it never creates keys or addresses and never
//! signs. Every member is guarded by cs_KeyStore, which comes before the
//! wallet's key lock (LookupKey runs the wallet's master-key function while
//! holding it) and before the locks of the managers that migration makes.
//! Safe for use from any thread.
class LegacyDataSPKM : public ScriptPubKeyMan, public FillableSigningProvider
{
public:
    explicit LegacyDataSPKM(WalletStorage& storage) : ScriptPubKeyMan{storage} {}

    // Key manager operations.
    bool IsMine(const CScript& script) const override;
    //! Whether master_key decrypts the encrypted keys: one key once the
    //! keys have been checked, otherwise every key, rewriting each with its
    //! checksum. Throws when some keys decrypt and others do not.
    bool CheckDecryptionKey(const SecureKeyBytes& master_key) override;
    //! A view of this manager without private keys, whatever the script.
    std::unique_ptr<SigningProvider> SolvingProviderFor(const CScript& script) const override;
    bool CanProvideFor(const CScript& script, SignatureData& sigdata) override;
    //! The fixed id one.
    uint256 ManagerId() const override;
    //! The candidate scripts that IsMine accepts.
    ScriptSet AllScriptPubKeys() const override;
    //! Stores a key pair in the key map; the P2WPKH script of a compressed
    //! key is learned with it.
    virtual bool StoreKeyPair(const CKey& key, const CPubKey& pubkey);
    virtual void LoadKeyMeta(const CKeyID& keyid, const KeyMetadata& meta);
    virtual void LoadScriptMeta(const ScriptId& script_id, const KeyMetadata& meta);

    // Signing provider lookups. With master keys, private keys come from the
    // encrypted map, decrypted under the wallet's master key (false while
    // locked); watched public keys are found but never count as held keys.
    bool LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool LookupKey(const CKeyID& keyid, CKey& key) const override;
    bool ContainsKey(const CKeyID& keyid) const override;
    //! The stored origin, or the key id's first four bytes as fingerprint
    //! (path as passed in) for a key with metadata but no origin.
    bool LookupKeyOrigin(const CKeyID& keyid, KeyOrigin& origin) const override;

    // Loading, once per legacy record.
    bool LoadKey(const CKey& key, const CPubKey& pubkey);
    //! False when plain keys are already held: a wallet holds one kind only.
    bool LoadCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret, bool checksum_valid);
    //! A script over 520 bytes can never be redeemed: skipped with a
    //! warning, and the load still succeeds.
    bool LoadCScript(const CScript& redeem_script);
    void LoadActiveHDChain(const HDChain& chain);
    //! chain.seed_id must be set; replaces an earlier chain of that seed.
    void AddRetiredHDChain(const HDChain& chain);
    bool LoadWatchScript(const CScript& script);
    //! Watches script; a watched pay-to-public-key script also makes its
    //! key and that key's P2WPKH script known.
    bool AddWatchScriptInMemory(const CScript& script);

    // Queries.
    OwnershipLevel ClassifyScript(const CScript& script, ScriptContext context, bool recurse = true) const;
    //! Every script this data could own, plus some that it cannot (P2WPKH of
    //! uncompressed keys, P2SH of P2SH): callers filter.
    ScriptSet CandidateOutputScripts() const;
    std::optional<CPubKey> LookupWatchPubKey(const CKeyID& keyid) const;
    bool IsWatchedScript(const CScript& script) const;
    HDChain ActiveHDChain() const;
    //! The chains of earlier seeds, in seed-id order.
    std::vector<HDChain> RetiredHDChains() const;

    // Migration.
    //! Descriptor key managers for every owned script, their records written
    //! in one transaction, and the lists of watched and solvable descriptors.
    //! Nothing while the wallet is locked, or when the transaction cannot be
    //! opened or committed or some owned script would be lost; then no
    //! record is kept. The manager itself is not changed. When the bound on
    //! loaded indexes cannot hold the new managers, or the wallet's flags
    //! disable private keys while it holds some (SecretsAgainstFlags),
    //! refusal (if given) holds the message that says so.
    std::optional<MigrationData> MigrateToDescriptor(std::string* refusal = nullptr);
    //! Erases every legacy-only record through batch.
    bool EraseLegacyRecords(WalletBatch& batch) const;
    //! The watched scripts that do not count as the wallet's (invalid ones).
    ScriptSet UnownedWatchScripts() const;

private:
    using CryptedKeyMap = std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>>;
    struct SeedIdHasher {
        RandomKeySipHasher hasher;
        size_t operator()(const CKeyID& id) const noexcept { return hasher(std::span{id.begin(), id.size()}); }
    };

    OwnershipLevel WatchLevel(const CScript& script) const;
    //! What the wallet holds against its flag that disables private keys (an
    //! HD seed, private keys, encrypted private keys); null when nothing, or
    //! the flag is not set. cs_KeyStore held.
    const char* SecretsAgainstFlags() const;

    // Steps of MigrateToDescriptor; cs_KeyStore held. Each moves the scripts
    // its managers produce out of remaining.
    std::set<CKeyID> SingleKeyIds() const;
    util::Result<void> MigrateSingleKeys(WalletBatch& batch, ScriptSet& remaining, MigrationData& data);
    util::Result<void> MigrateHDChains(WalletBatch& batch, ScriptSet& remaining, MigrationData& data);
    util::Result<void> MigrateRemainingScripts(WalletBatch& batch, ScriptSet& remaining, MigrationData& data);
    void CollectSolvables(MigrationData& data);
    util::Result<void> TakeProducedScripts(const ScriptSet& produced, ScriptSet& remaining) const;
    int64_t ScriptCreationTime(const CScript& script) const;
    OwnershipLevel ClassifyKeyHash(const CKeyID& keyid, ScriptContext context) const;

    CryptedKeyMap m_crypted_keys;
    OrderedScriptSet m_watch_scripts;
    std::map<CKeyID, CPubKey> m_watch_pubkeys;
    HDChain m_active_hd_chain;
    std::unordered_map<CKeyID, HDChain, SeedIdHasher> m_retired_hd_chains;
    //! False while a key was loaded without a valid checksum and not all
    //! keys have been decrypted since.
    bool m_decryption_checked{true};
    std::map<CKeyID, KeyMetadata> m_key_metadata;
    std::map<ScriptId, KeyMetadata> m_script_key_metadata;
};

//! A signing provider over a legacy manager's public data: it solves
//! scripts but never hands out a private key. The manager must outlive it.
class LegacySigningProvider : public SigningProvider
{
public:
    explicit LegacySigningProvider(const LegacyDataSPKM& spkm) : m_spkm{spkm} {}

    bool LookupScript(const ScriptId& script_id, CScript& script) const override { return m_spkm.LookupScript(script_id, script); }
    bool ContainsScript(const ScriptId& script_id) const override { return m_spkm.ContainsScript(script_id); }
    bool LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const override { return m_spkm.LookupPubKey(keyid, pubkey); }
    bool LookupKey(const CKeyID&, CKey&) const override { return false; }
    bool ContainsKey(const CKeyID&) const override { return false; }
    bool LookupKeyOrigin(const CKeyID& keyid, KeyOrigin& origin) const override { return m_spkm.LookupKeyOrigin(keyid, origin); }

private:
    const LegacyDataSPKM& m_spkm;
};

} // namespace wallet

#endif // QUENDAL_WALLET_LEGACY_SPKM_H
