// Creating a wallet's key managers: the default set over a fresh seed or
// from an external signer, single managers over a master key, imported
// descriptors and the legacy data manager of a wallet being migrated.

#include <wallet/wallet.h>

#include <external_signer.h>
#include <support/cleanse.h>
#include <tinyformat/tinyformat.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/legacy_spkm.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

namespace {

constexpr const char* UNEXPECTED_SIGNER_RESULT{"SetupDescriptorScriptPubKeyMans: Unexpected result"};

//! A descriptor the signer reported for one chain, parsed, with its type.
struct SignerDescriptor {
    std::unique_ptr<Descriptor> descriptor;
    OutputType type;
    bool internal;
};

//! Every usable descriptor of the signer's reply, receiving chain first;
//! raises before anything is created when the reply is malformed.
std::vector<SignerDescriptor> ParseSignerDescriptors(const UniValue& reply)
{
    std::vector<SignerDescriptor> result;
    for (bool internal : {false, true}) {
        const UniValue& list{reply.at_key(internal ? "internal" : "receive")};
        if (!list.is_array()) throw std::runtime_error(UNEXPECTED_SIGNER_RESULT);
        for (const UniValue& entry : list.element_values()) {
            // A non-text entry is as unusable as a malformed one.
            if (!entry.is_str()) throw std::runtime_error(UNEXPECTED_SIGNER_RESULT);
            const std::string& text{entry.get_str()};
            FlatSigningProvider keys;
            std::string error;
            auto parsed{ParseDescriptorString(text, keys, error, /*require_checksum=*/false)};
            if (parsed.empty()) {
                throw std::runtime_error(
                    strprintf("SetupDescriptorScriptPubKeyMans: Invalid descriptor \"%s\" (%s)", text, error));
            }
            const std::optional<OutputType> type{parsed[0]->OutputTypeOf()};
            if (!type) continue;
            result.push_back({std::move(parsed[0]), *type, internal});
        }
    }
    return result;
}

} // namespace

void CWallet::SetupDescriptorScriptPubKeyMans(std::chrono::milliseconds signer_timeout)
{
    MutexLockScope lock{cs_wallet};
    if (!IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        WalletBatch batch{Database()};
        const bool done{RunWithinTxn(batch, "setup descriptors", [&](WalletBatch& txn) {
            SetupDescriptorsFromRandomKey(txn);
            return true;
        })};
        if (!done) throw std::runtime_error(batch.WriteFailureText());
        return;
    }

    const util::Result<ExternalSigner> signer{ExternalSignerScriptPubKeyMan::FindSigner()};
    if (!signer) throw std::runtime_error(util::ResultErrorText(signer).source_text);
    // Bounded, so that a hung device ends in the runner's error instead of
    // holding the wallet's lock for ever.
    const UniValue reply{signer->FetchDescriptors(0, signer_timeout)};
    if (!reply.is_object()) throw std::runtime_error(UNEXPECTED_SIGNER_RESULT);

    WalletBatch batch{Database()};
    if (!batch.TxnBegin()) throw std::runtime_error(batch.WriteFailureText());
    // Leaving the scope by an exception drops the batch, which rolls the
    // transaction back.
    for (SignerDescriptor& entry : ParseSignerDescriptors(reply)) {
        auto spkm{std::make_unique<ExternalSignerScriptPubKeyMan>(*this, m_lookahead_size)};
        spkm->SetupDescriptor(batch, std::move(entry.descriptor));
        const uint256 id{spkm->ManagerId()};
        StoreScriptPubKeyMan(id, std::move(spkm));
        AddActiveScriptPubKeyManWithDb(batch, id, entry.type, entry.internal);
    }
    if (!batch.TxnCommit()) throw std::runtime_error(batch.WriteFailureText());
}

DescriptorScriptPubKeyMan& CWallet::SetupDescriptorScriptPubKeyMan(WalletBatch& batch, const CExtPrivKey& master_key,
                                                                   OutputType type, bool internal)
{
    MutexLockScope lock{cs_wallet};
    auto spkm{std::make_unique<DescriptorScriptPubKeyMan>(*this, m_lookahead_size)};
    if (HasMasterKeys()) {
        if (IsLockedWithMasterKey()) {
            throw std::runtime_error("SetupDescriptorScriptPubKeyMan: Wallet is locked, cannot setup new descriptors");
        }
        if (!spkm->CheckDecryptionKey(m_plain_master_key) && !spkm->EncryptKeys(m_plain_master_key, batch)) {
            throw std::runtime_error("SetupDescriptorScriptPubKeyMan: Could not encrypt new descriptors");
        }
    }
    spkm->SetupDescriptorGeneration(batch, master_key, type, internal);
    const uint256 id{spkm->ManagerId()};
    DescriptorScriptPubKeyMan& result{*spkm};
    StoreScriptPubKeyMan(id, std::move(spkm));
    AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
    return result;
}

void CWallet::SetupDescriptorsFromMasterKey(WalletBatch& batch, const CExtPrivKey& master_key)
{
    // Every key pool's indexes at once: of wallets created together, each
    // gets all of its key pools or none.
    const int64_t per_pool{std::clamp<int64_t>(m_lookahead_size, 0, std::numeric_limits<int32_t>::max())};
    const uint64_t count{2 * std::size(OUTPUT_TYPES) * static_cast<uint64_t>(per_pool)};
    const CallIndexBudget budget{m_reserved_indexes, count};
    if (!budget.Taken()) throw std::runtime_error(KeyPoolRefusalText(m_lookahead_size, RangeMemoryText(count)));
    for (bool internal : {false, true}) {
        for (OutputType type : OUTPUT_TYPES) SetupDescriptorScriptPubKeyMan(batch, master_key, type, internal);
    }
}

void CWallet::SetupDescriptorsFromRandomKey(WalletBatch& batch)
{
    Assert(!IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
    CKey seed_key;
    seed_key.GenerateNew(/*compressed=*/true);
    Assert(seed_key.VerifyPubKey(seed_key.DerivePubKey()));

    CExtPrivKey master_key;
    master_key.FromSeed(std::as_bytes(std::span{seed_key.begin(), seed_key.size()}));
    // Both keys wipe their secret bytes when they go; the chain code is
    // wiped here, on every way out.
    struct ChainCodeWiper {
        ChainCode& code;
        ~ChainCodeWiper() { SecureZero(code.data(), code.size()); }
    } wiper{master_key.chaincode};
    SetupDescriptorsFromMasterKey(batch, master_key);
}

namespace {

constexpr const char* TOP_UP_FAILED{"Could not top up scriptPubKeys"};

//! A descriptor that is not ranged must have given its script.
//! Why a top-up of spkm failed: the bound's refusal when it gave one.
bilingual_str TopUpFailure(const DescriptorScriptPubKeyMan& spkm)
{
    if (const auto refusal{spkm.TopUpRefusal()}) return BilingualFromString(std::string{TOP_UP_FAILED} + ": " + *refusal);
    return TranslateToBilingual(TOP_UP_FAILED);
}

util::Result<void> CheckScriptsMade(const DescriptorScriptPubKeyMan& spkm, const WalletDescriptor& desc)
{
    if (!desc.descriptor->HasRangedKeys() && spkm.AllScriptPubKeys().empty()) {
        return util::Error{TranslateToBilingual("Could not generate scriptPubKeys (cache is empty)")};
    }
    return {};
}

//! Removes spkm from every script's owners.
void ForgetScriptOwner(CWallet& wallet, const ScriptPubKeyMan& spkm)
{
    auto& owners{wallet.m_script_owner_cache};
    for (auto it = owners.begin(); it != owners.end();) {
        std::erase(it->second, &spkm);
        it = it->second.empty() ? owners.erase(it) : std::next(it);
    }
}

//! A new manager of desc with the keys of signing_provider, topped up, its
//! records written through batch. On failure no script names the manager,
//! and the caller aborts the transaction. Raises std::runtime_error when a
//! key cannot be stored. Caller holds cs_wallet.
util::Result<std::unique_ptr<DescriptorScriptPubKeyMan>> MakeDescriptorManagerWithDB(
    CWallet& wallet, WalletBatch& batch, const WalletDescriptor& desc, const FlatSigningProvider& signing_provider)
{
    auto spkm{std::make_unique<DescriptorScriptPubKeyMan>(wallet, desc, wallet.m_lookahead_size)};
    bool keys_stored{true};
    util::Result<void> made{util::Error{TranslateToBilingual(TOP_UP_FAILED)}};
    {
        MutexLockScope desc_lock{spkm->cs_desc_man};
        for (const auto& [key_id, key] : signing_provider.keys) {
            keys_stored = keys_stored && spkm->AddDescriptorKeyWithDB(batch, key, key.DerivePubKey());
        }
        if (keys_stored) {
            made = spkm->TopUpWithDB(batch) ? CheckScriptsMade(*spkm, desc) : util::Error{TopUpFailure(*spkm)};
        }
    }
    if (!keys_stored || !made) {
        ForgetScriptOwner(wallet, *spkm);
        if (!keys_stored) throw std::runtime_error(batch.WriteFailureText());
        return util::Error{util::ResultErrorText(made)};
    }
    return spkm;
}

//! The same in a transaction of its own: a top-up that fails or that the
//! shutdown stops leaves no record of a descriptor the wallet does not hold.
util::Result<std::unique_ptr<DescriptorScriptPubKeyMan>> MakeDescriptorManager(
    CWallet& wallet, const WalletDescriptor& desc, const FlatSigningProvider& signing_provider)
{
    WalletBatch batch{wallet.Database()};
    if (!batch.TxnBegin()) return util::Error{TranslateToBilingual(TOP_UP_FAILED)};
    auto made{[&] {
        try {
            return MakeDescriptorManagerWithDB(wallet, batch, desc, signing_provider);
        } catch (...) {
            batch.TxnAbort();
            throw;
        }
    }()};
    if (!made) {
        batch.TxnAbort();
        return made;
    }
    if (!batch.TxnCommit()) {
        ForgetScriptOwner(wallet, **made);
        return util::Error{TranslateToBilingual(TOP_UP_FAILED)};
    }
    return made;
}

//! The indexes a new manager of desc takes from the bound at its first top-up.
uint64_t NewRangeIndexes(const WalletDescriptor& desc, int64_t lookahead)
{
    if (!desc.descriptor->HasRangedKeys()) return 1;
    const int64_t ahead{std::clamp<int64_t>(lookahead, 0, std::numeric_limits<uint32_t>::max())};
    const int64_t wanted{std::min<int64_t>(int64_t{desc.next_index} + ahead, std::numeric_limits<int32_t>::max())};
    const int64_t end{std::max<int64_t>(desc.range_end, wanted)};
    return static_cast<uint64_t>(std::max<int64_t>(0, end - desc.range_begin));
}

} // namespace

void RenameScriptOwner(CWallet& wallet, DescriptorScriptPubKeyMan& spkm)
{
    ForgetScriptOwner(wallet, spkm);
    const ScriptSet scripts{spkm.AllScriptPubKeys()};
    wallet.KeyManagerToppedUp(OrderedScriptSet{scripts.begin(), scripts.end()}, &spkm);
}

namespace {

//! Replaces spkm's descriptor by desc (the same one over a range that
//! covers the current one) with the keys of signing_provider, topped up, all
//! written in one transaction. When a step fails or the node shuts down
//! meanwhile, the manager, the script owners, the file and the indexes
//! held against the bound are as they were. Caller holds cs_wallet.
util::Result<void> UpdateDescriptorManager(CWallet& wallet, DescriptorScriptPubKeyMan& spkm, const WalletDescriptor& desc,
                                           const FlatSigningProvider& signing_provider)
{
    MutexLockScope desc_lock{spkm.cs_desc_man};
    if (std::string error; !spkm.CheckDescriptorUpdate(desc, error)) return util::Error{BilingualFromString(error)};
    DescriptorScriptPubKeyMan::SavedState saved{spkm.SaveState()};
    WalletBatch batch{wallet.Database()};
    if (!batch.TxnBegin()) return util::Error{BilingualFromString(batch.WriteFailureText())};
    util::Result<void> done;
    try {
        done = spkm.ReplaceWalletDescriptor(desc);
        for (auto it = signing_provider.keys.begin(); done && it != signing_provider.keys.end(); ++it) {
            if (!spkm.AddDescriptorKeyWithDB(batch, it->second, it->second.DerivePubKey())) {
                done = util::Error{BilingualFromString(batch.WriteFailed() ? batch.WriteFailureText()
                                                                           : "a private key cannot be stored while the wallet is locked")};
            }
        }
        if (done && !spkm.TopUpWithDB(batch)) {
            done = util::Error{wallet.StopRequested() ? TranslateToBilingual("the node is shutting down")
                                                      : TopUpFailure(spkm)};
        }
        if (done) done = CheckScriptsMade(spkm, desc);
    } catch (const std::runtime_error& e) {
        done = util::Error{BilingualFromString(batch.WriteFailed() ? batch.WriteFailureText() : e.what())};
    }
    if (done && batch.TxnCommit()) return {};
    if (done) done = util::Error{BilingualFromString(batch.WriteFailureText())};
    if (batch.Batch().HasActiveTxn()) batch.TxnAbort();
    spkm.RestoreState(std::move(saved));
    RenameScriptOwner(wallet, spkm);
    return done;
}

} // namespace

util::Result<DescriptorScriptPubKeyMan*> CWallet::AddWalletDescriptor(const WalletDescriptor& desc,
                                                                      const FlatSigningProvider& signing_provider,
                                                                      const std::string& label, bool internal)
{
    MutexLockScope lock{cs_wallet};
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));

    auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(ScriptPubKeyManById(desc.descriptor_id))};
    if (spkm && spkm->MatchesWalletDescriptor(desc)) {
        // The public form only: an imported descriptor may carry private keys.
        WalletLogPrintf("Update existing descriptor: %s\n", desc.descriptor->ToText());
        if (auto updated{UpdateDescriptorManager(*this, *spkm, desc, signing_provider)}; !updated) {
            return util::Error{util::ResultErrorText(updated)};
        }
    } else {
        auto made{MakeDescriptorManager(*this, desc, signing_provider)};
        if (!made) return util::Error{util::ResultErrorText(made)};
        spkm = made->get();
        StoreScriptPubKeyMan(desc.descriptor_id, std::move(*made));
    }
    InvalidateAmountCaches();
    if (!desc.descriptor->HasRangedKeys() && !internal) {
        for (const CScript& script : spkm->AllScriptPubKeys()) {
            AddressDestination dest;
            if (!ScriptToDestination(script, dest)) continue;
            WalletBatch batch{Database()};
            std::string error;
            if (!PutAddressBookEntryWithDB(batch, dest, label, AddressPurpose::RECEIVE, &error)) {
                return util::Error{BilingualFromString(error)};
            }
        }
    }
    return spkm;
}

CWallet::KeyManagerSet CWallet::SaveKeyManagers() const
{
    MutexLockScope lock{cs_wallet};
    KeyManagerSet saved{{}, m_external_spk_managers, m_internal_spk_managers, m_wallet_flags.load()};
    for (const auto& [id, spkm] : m_spk_managers) saved.ids.insert(id);
    return saved;
}

void CWallet::RestoreKeyManagers(const KeyManagerSet& saved)
{
    MutexLockScope lock{cs_wallet};
    m_external_spk_managers = saved.external;
    m_internal_spk_managers = saved.internal;
    for (auto it = m_spk_managers.begin(); it != m_spk_managers.end();) {
        if (saved.ids.contains(it->first)) {
            ++it;
            continue;
        }
        ForgetScriptOwner(*this, *it->second);
        it = m_spk_managers.erase(it);
    }
    m_wallet_flags = saved.flags;
    InvalidateAmountCaches();
    NotifyAddressAvailabilityChanged();
}

util::Result<std::vector<DescriptorScriptPubKeyMan*>> CWallet::AddNewWalletDescriptors(
    const std::vector<NewWalletDescriptor>& descs, const FlatSigningProvider& signing_provider, bool unset_blank)
{
    MutexLockScope lock{cs_wallet};
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    uint64_t count{0};
    std::set<uint256> ids;
    for (const NewWalletDescriptor& one : descs) {
        if (!ids.insert(one.desc.descriptor_id).second || ScriptPubKeyManById(one.desc.descriptor_id)) {
            return util::Error{TranslateToBilingual("Descriptor already exists")};
        }
        count += RangeWeight(*one.desc.descriptor, NewRangeIndexes(one.desc, m_lookahead_size));
    }
    const CallIndexBudget budget{m_reserved_indexes, count};
    if (!budget.Taken()) {
        return util::Error{BilingualFromString(std::string{TOP_UP_FAILED} + ": " + RangeMemoryText(count))};
    }

    std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> made;
    const bool clear_blank{unset_blank && IsWalletFlagSet(WALLET_FLAG_BLANK)};
    const auto forget_made{[&] {
        for (const auto& spkm : made) ForgetScriptOwner(*this, *spkm);
        if (clear_blank) m_wallet_flags.fetch_or(WALLET_FLAG_BLANK);
    }};
    WalletBatch batch{Database()};
    if (!batch.TxnBegin()) return util::Error{TranslateToBilingual(TOP_UP_FAILED)};
    try {
        for (const NewWalletDescriptor& one : descs) {
            auto spkm{MakeDescriptorManagerWithDB(*this, batch, one.desc, signing_provider)};
            if (!spkm) {
                batch.TxnAbort();
                forget_made();
                return util::Error{util::ResultErrorText(spkm)};
            }
            made.push_back(std::move(*spkm));
            const uint256& id{one.desc.descriptor_id};
            if (one.active_type && !batch.WriteActiveSpkmRecord(*one.active_type, id, one.internal)) {
                throw std::runtime_error(batch.WriteFailureText());
            }
        }
        if (clear_blank) UnsetBlankFlagWithDB(batch);
    } catch (...) {
        batch.TxnAbort();
        forget_made();
        throw;
    }
    if (!batch.TxnCommit()) {
        forget_made();
        return util::Error{TranslateToBilingual(TOP_UP_FAILED)};
    }
    // Only now, with every record stored, does the wallet hold them.
    std::vector<DescriptorScriptPubKeyMan*> added;
    for (size_t i = 0; i < descs.size(); ++i) {
        const uint256& id{descs[i].desc.descriptor_id};
        added.push_back(made[i].get());
        StoreScriptPubKeyMan(id, std::move(made[i]));
        if (descs[i].active_type) LoadActiveScriptPubKeyMan(id, *descs[i].active_type, descs[i].internal);
    }
    InvalidateAmountCaches();
    NotifyAddressAvailabilityChanged();
    return added;
}

void CWallet::SetupLegacyScriptPubKeyMan()
{
    if (!m_external_spk_managers.empty() || !m_internal_spk_managers.empty() || !m_spk_managers.empty() ||
        IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        return;
    }
    // Legacy key data is only ever read, from a legacy file, to be migrated.
    const std::string format{m_database->Format()};
    Assert(format == "bdb_ro" || format == "mock");
    auto spkm{std::make_unique<LegacyDataSPKM>(*this)};
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
        m_external_spk_managers[type] = spkm.get();
        m_internal_spk_managers[type] = spkm.get();
    }
    const uint256 id{spkm->ManagerId()};
    m_spk_managers[id] = std::move(spkm);
}

} // namespace wallet
