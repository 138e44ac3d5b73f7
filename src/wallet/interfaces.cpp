/*
 * Puts a loaded wallet behind the abstract wallet interface, so that callers such as a user
 * interface can work with it without touching wallet internals. WrapWallet builds a WalletImpl,
 * which shares ownership of the CWallet and forwards each request to it or to the spend, receive,
 * fee and fee-bump functions. Results go out as plain view structs, filled by the helpers at the
 * top while cs_wallet is held, so callers can keep them after the lock is gone. The helpers and
 * some methods take cs_wallet while a caller already holds it, so the code relies on that mutex
 * being recursive. The two try methods return false instead of waiting when the lock is busy.
 */
#include <interfaces/wallet.h>

#include <interfaces/handler.h>
#include <policy/fees.h>
#include <psbt.h>
#include <random/random.h>
#include <util/check.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/feebumper.h>
#include <wallet/fees.h>
#include <wallet/receive.h>
#include <wallet/registry.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletload.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace interfaces {

// Gives the set built by getTxRecords its order, by transaction hash. Views without a transaction
// sort before all others and are equivalent to each other, so a set keeps at most one of them. The
// null test on other must come first: it makes two empty views compare false both ways, as a
// strict weak ordering needs.
bool WalletTxView::operator<(const WalletTxView& other) const
{
    if (!other.transaction) return false;
    if (!transaction) return true;
    return transaction->GetHash() < other.transaction->GetHash();
}

} // namespace interfaces

namespace wallet {

namespace {

//! The record as the views show it. Takes cs_wallet.
interfaces::WalletTxView MakeWalletTxView(const CWallet& wallet, const CWalletTx& wtx)
{
    // Taken here although getTxRecord and its siblings already hold it; the same thread simply
    // enters it again.
    MutexLockScope lock{wallet.cs_wallet};
    interfaces::WalletTxView view;
    view.transaction = wtx.tx;
    // One entry for each input, in the order of vin, so an index into the transaction is an index
    // into this vector too.
    view.input_owned.reserve(wtx.tx->vin.size());
    for (const CTxIn& in : wtx.tx->vin) view.input_owned.push_back(InputOwned(wallet, in));
    // The four output vectors run parallel to vout. Every pass of the loop below must add exactly
    // one entry to each, or a caller's index would point at the wrong output; for three outputs
    // each vector ends with three entries.
    const size_t outputs{wtx.tx->vout.size()};
    view.output_owned.reserve(outputs);
    view.output_change.reserve(outputs);
    view.output_destination.reserve(outputs);
    view.output_destination_owned.reserve(outputs);
    for (const CTxOut& txout : wtx.tx->vout) {
        view.output_owned.push_back(wallet.IsMineOutput(txout));
        view.output_change.push_back(IsChangeOutput(wallet, txout));
        // The empty slot is added first and filled through the reference, so an output whose
        // script has no address still takes its place in the vector.
        AddressDestination& dest{view.output_destination.emplace_back()};
        const bool found{ScriptToDestination(txout.scriptPubKey, dest)};
        // Not the script or bare key a failed conversion leaves behind.
        if (!found) dest = CNoDestination{};
        // Ownership of the destination is asked only after a successful conversion. It can differ
        // from output_owned, which is judged from the whole output and not from an address.
        view.output_destination_owned.push_back(found && wallet.IsMineDestination(dest));
    }
    // Credit and debit are both computed with avoid_reuse set, so that they can be compared with
    // each other.
    view.credit_amount = CachedTxCredit(wallet, wtx, /*avoid_reuse=*/true);
    view.debit_amount = CachedTxDebit(wallet, wtx, /*avoid_reuse=*/true);
    view.change_amount = CachedTxChange(wallet, wtx);
    view.display_time = wtx.TxTime();
    view.metadata = wtx.mapValue;
    view.coinbase = wtx.IsCoinBase();
    return view;
}

//! Where the record stands; the caller holds cs_wallet.
interfaces::WalletTxStatus MakeWalletTxStatus(const CWallet& wallet, const CWalletTx& wtx)
{
    interfaces::WalletTxStatus status;
    // The value for a transaction that is neither confirmed nor in conflict with a block: the
    // largest int, which sorts after every real height. A transaction confirmed in block 120 gets
    // 120, one ruled out by a transaction in block 118 gets 118, and one still waiting keeps the
    // maximum.
    status.confirm_height = std::numeric_limits<int>::max();
    if (const auto* confirmed{wtx.state<TxStateConfirmed>()}) {
        status.confirm_height = confirmed->confirmed_block_height;
    } else if (const auto* conflicted{wtx.state<TxStateBlockConflicted>()}) {
        // This is the height of the block that rules the transaction out, not of one that contains
        // it. Readers must look at confirmed_on_chain to tell the two cases apart.
        status.confirm_height = conflicted->conflicting_block_height;
    }
    status.maturity_blocks_left = wallet.BlocksUntilMature(wtx);
    status.chain_depth = wallet.TxDepthInMainChain(wtx);
    status.received_at = wtx.time_received;
    status.tx_lock_time = wtx.tx->nLockTime;
    status.counts_as_trusted = IsTxTrusted(wallet, wtx);
    status.abandoned = wtx.isAbandoned();
    status.coinbase = wtx.IsCoinBase();
    status.confirmed_on_chain = wtx.isConfirmed();
    return status;
}

//! An output of a wallet transaction; the caller holds cs_wallet.
interfaces::WalletOutputView MakeWalletOutputView(const CWallet& wallet, const CWalletTx& wtx, uint32_t n, int depth)
{
    interfaces::WalletOutputView view;
    // at() throws when n is out of range, so the caller checks the index first, as getOutputsFor
    // does.
    view.output = wtx.tx->vout.at(n);
    view.display_time = wtx.TxTime();
    view.chain_depth = depth;
    view.spent = wallet.IsOutputSpent(COutPoint{wtx.GetHash(), n});
    return view;
}

//! Purpose of an entry as the views show it: the stored one, or receive for
//! an owned destination and send for any other.
AddressPurpose ShownPurpose(const CWallet& wallet, const AddressDestination& dest,
                            const std::optional<AddressPurpose>& purpose)
{
    // A stored purpose wins even when ownership would suggest the other one; the wallet is asked
    // only for entries that have none.
    if (purpose) return *purpose;
    return wallet.IsMineDestination(dest) ? AddressPurpose::RECEIVE : AddressPurpose::SEND;
}

//! One loaded wallet behind the wallet interface; keeps it alive.
class WalletImpl final : public interfaces::Wallet
{
public:
    // The context is kept as a bare pointer and must outlive this object. The wallet must not be
    // null, since the methods use it unchecked; WrapWallet turns a null away before it gets here.
    WalletImpl(WalletContext& context, std::shared_ptr<CWallet> wallet)
        : m_context{&context}, m_wallet{std::move(wallet)}
    {
    }

    bool encryptWithPassphrase(const SecureText& passphrase) override { return m_wallet->EncryptWallet(passphrase); }
    bool hasMasterKeys() override { return m_wallet->HasMasterKeys(); }
    bool lockWallet() override { return m_wallet->LockWallet(); }
    bool unlockWallet(const SecureText& passphrase) override { return m_wallet->UnlockWallet(passphrase); }
    bool isWalletLocked() override { return m_wallet->IsLockedWithMasterKey(); }
    bool changePassphrase(const SecureText& old_passphrase, const SecureText& new_passphrase) override
    {
        return m_wallet->ChangePassphrase(old_passphrase, new_passphrase);
    }
    // Only raises the flag and returns. It neither takes cs_wallet nor waits for the scan to end,
    // so a scan may still be running when the caller goes on.
    void stopRescan() override { m_wallet->m_abort_scan = true; }
    util::Result<void> copyWalletFile(const std::string& destination) override
    {
        return m_wallet->BackupWalletFile(destination);
    }
    std::string getName() override { return m_wallet->GetName(); }

    util::Result<AddressDestination> getNewReceiveDestination(OutputType type, const std::string& label) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        // Callers of the interface expect failures in the result, so a std::runtime_error becomes
        // an error text here. Exceptions of other kinds still pass through to the caller.
        try {
            return m_wallet->NewReceiveDestination(type, label);
        } catch (const std::runtime_error& e) {
            return util::Error{BilingualFromString(e.what())};
        }
    }
    bool getPublicKeyFor(const CScript& script, const CKeyID& key_id, CPubKey& pubkey) override
    {
        // The script-owner table changes under cs_wallet when key pools grow.
        MutexLockScope lock{m_wallet->cs_wallet};
        const std::unique_ptr<SigningProvider> provider{m_wallet->SigningProviderForScript(script)};
        // A script for which the wallet has no provider gives false, the same answer as a provider
        // that does not know the key.
        return provider && provider->LookupPubKey(key_id, pubkey);
    }
    MessageSignResult signMessageFor(const std::string& message, const PKHash& pkhash, std::string& signature) override
    {
        return m_wallet->SignMessageForAddress(message, pkhash, signature);
    }
    bool isOwnedDestination(const AddressDestination& dest) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        return m_wallet->IsMineDestination(dest);
    }
    bool putAddressEntry(const AddressDestination& dest, const std::string& label,
                         const std::optional<AddressPurpose>& purpose) override
    {
        return m_wallet->PutAddressBookEntry(dest, label, purpose);
    }
    bool deleteAddressEntry(const AddressDestination& dest) override { return m_wallet->DelAddressBook(dest); }
    // The label and purpose pointers may each be null when the caller does not want that value.
    // When the method returns false, neither is written. Change addresses count as not found.
    bool getAddressEntry(const AddressDestination& dest, std::string* label, AddressPurpose* purpose) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        const AddressBookEntry* entry{m_wallet->FindAddressBookEntry(dest, /*allow_change=*/false)};
        if (!entry) return false;
        if (label) *label = entry->label.value_or("");
        if (purpose) *purpose = ShownPurpose(*m_wallet, dest, entry->purpose);
        return true;
    }
    std::vector<interfaces::WalletAddress> getAddresses() override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        std::vector<interfaces::WalletAddress> result;
        // The callback runs while cs_wallet is held, which both IsMineDestination and ShownPurpose
        // rely on.
        m_wallet->ForEachAddressBookEntry([&](const AddressDestination& dest, const std::string& label, bool is_change,
                                              const std::optional<AddressPurpose>& purpose) {
            if (is_change) return;
            result.push_back({dest, m_wallet->IsMineDestination(dest), ShownPurpose(*m_wallet, dest, purpose), label});
        });
        return result;
    }
    std::vector<std::string> getReceiveRequests() override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        return m_wallet->AllReceiveRequests();
    }
    bool putReceiveRequest(const AddressDestination& dest, const std::string& id, const std::string& value) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        WalletBatch batch{m_wallet->Database()};
        // An empty value is the request to delete: the interface has no separate erase call, so
        // such a request cannot be stored with an empty value.
        if (value.empty()) return m_wallet->EraseReceiveRequest(batch, dest, id);
        return m_wallet->StoreReceiveRequest(batch, dest, id, value);
    }
    util::Result<void> showAddressOnSigner(const AddressDestination& dest) override
    {
        // Not under cs_wallet: the device may wait long for its user, and
        // the wallet's chain events must not wait with it.
        try {
            return m_wallet->ShowAddressOnSigner(dest);
        } catch (const std::runtime_error& e) {
            return util::Error{BilingualFromString(e.what())};
        }
    }

    bool lockOutpoint(const COutPoint& outpoint, bool persist) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        return m_wallet->LockOutpoint(outpoint, persist);
    }
    bool unlockOutpoint(const COutPoint& outpoint) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        return m_wallet->UnlockOutpoint(outpoint);
    }
    bool isOutpointLocked(const COutPoint& outpoint) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        return m_wallet->IsOutpointLocked(outpoint);
    }
    void getLockedOutpoints(std::vector<COutPoint>& outpoints) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        m_wallet->ListLockedOutpoints(outpoints);
    }

    // The lock spans the whole build, from choosing coins to signing, so another thread cannot
    // spend or lock the chosen coins in between. This only builds; the result enters the wallet
    // through commitBuiltTransaction.
    util::Result<CreatedTransactionResult> buildTransaction(const std::vector<CRecipient>& recipients,
                                                            const CCoinControl& coin_control, bool sign,
                                                            std::optional<unsigned int> change_pos) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        try {
            return CreateSpendTransaction(*m_wallet, recipients, change_pos, coin_control, sign);
        } catch (const std::runtime_error& e) {
            return util::Error{BilingualFromString(e.what())};
        }
    }
    void commitBuiltTransaction(CTransactionRef tx, std::map<std::string, std::string> metadata,
                                std::vector<std::pair<std::string, std::string>> order_form,
                                const std::optional<KeptDestination>& kept_change) override
    {
        m_wallet->CommitBuiltTransaction(tx, std::move(metadata), std::move(order_form), kept_change);
    }
    bool canAbandon(const Txid& txid) override { return m_wallet->CanAbandonTransaction(txid); }
    bool abandonTx(const Txid& txid) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        return m_wallet->AbandonTransaction(txid);
    }
    bool canBumpFee(const Txid& txid) override { return feebumper::CanBumpTransaction(*m_wallet, txid); }
    // First of three steps: this fills mtx with the replacement, signFeeBump signs it and
    // commitFeeBump hands it to the wallet, so the same mtx must travel through all three. The
    // status is reduced to true for Success and false for everything else; the reasons are in
    // errors.
    bool prepareFeeBump(const Txid& txid, const CCoinControl& coin_control, std::vector<bilingual_str>& errors,
                        CAmount& old_fee, CAmount& new_fee, CMutableTransaction& mtx) override
    {
        return feebumper::CreateBumpTransaction(*m_wallet, txid, coin_control, errors, old_fee, new_fee, mtx,
                                                /*require_mine=*/true, /*new_outputs=*/{}) ==
               feebumper::BumpStatus::Success;
    }
    bool signFeeBump(CMutableTransaction& mtx) override { return feebumper::SignBumpTransaction(*m_wallet, mtx); }
    // Takes mtx by rvalue, so the caller must not count on its contents afterwards, even when the
    // commit fails.
    bool commitFeeBump(const Txid& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors,
                       Txid& new_txid) override
    {
        return feebumper::CommitBumpTransaction(*m_wallet, txid, std::move(mtx), errors, new_txid) ==
               feebumper::BumpStatus::Success;
    }

    CTransactionRef getTransaction(const Txid& txid) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        const CWalletTx* wtx{m_wallet->FindWalletTx(txid)};
        // Returns a counted reference, so the transaction stays valid after the lock is released.
        // The wtx pointer itself must not leave the method, as the record may change or vanish
        // once others can take the lock.
        return wtx ? wtx->tx : nullptr;
    }
    interfaces::WalletTxView getTxRecord(const Txid& txid) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        const CWalletTx* wtx{m_wallet->FindWalletTx(txid)};
        // An unknown txid gives a default view, recognisable by its null transaction.
        return wtx ? MakeWalletTxView(*m_wallet, *wtx) : interfaces::WalletTxView{};
    }
    std::set<interfaces::WalletTxView> getTxRecords() override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        std::set<interfaces::WalletTxView> result;
        for (const auto& [txid, wtx] : m_wallet->mapWallet) result.emplace(MakeWalletTxView(*m_wallet, wtx));
        return result;
    }
    // For callers that poll and must not stall behind a long wallet operation. False means no
    // answer for now: the lock was busy, the transaction is unknown or no block has been
    // processed. On those returns the output arguments are left alone.
    bool tryGetTxStatus(const Txid& txid, interfaces::WalletTxStatus& status, int& block_count,
                        int64_t& block_time) override
    {
        MutexLockScope lock{m_wallet->cs_wallet, "cs_wallet", __FILE__, __LINE__, /*try_lock=*/true};
        if (!lock.owns_lock()) return false;
        const CWalletTx* wtx{m_wallet->FindWalletTx(txid)};
        if (!wtx) return false;
        // A wallet loaded before the chain has a block has nothing to report yet.
        if (m_wallet->m_last_block_processed_height < 0) return false;
        block_count = m_wallet->m_last_block_processed_height;
        // Set before the lookup, so that the caller's old value cannot pass for the time of this
        // block.
        block_time = -1;
        // The last block the wallet processed should be known to the chain, so a failed lookup is
        // treated as an internal error and not as a false return.
        CHECK_NONFATAL(m_wallet->chain().findBlock(m_wallet->m_last_block_processed_hash,
                                                   interfaces::FoundBlock().time(block_time)));
        status = MakeWalletTxStatus(*m_wallet, *wtx);
        return true;
    }
    // Unlike tryGetTxStatus this waits for the lock, and it gathers the record, status and height
    // under one lock so that they describe the same moment. For an unknown txid the view is empty
    // and the output arguments keep their old values.
    interfaces::WalletTxView getTxRecordWithStatus(const Txid& txid, interfaces::WalletTxStatus& status,
                                                   std::vector<std::pair<std::string, std::string>>& order_form,
                                                   bool& in_mempool, int& block_count) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        const CWalletTx* wtx{m_wallet->FindWalletTx(txid)};
        if (!wtx) return {};
        // -1 while no block is processed.
        block_count = m_wallet->m_last_block_processed_height;
        in_mempool = wtx->InMempool();
        order_form = wtx->vOrderForm;
        status = MakeWalletTxStatus(*m_wallet, *wtx);
        return MakeWalletTxView(*m_wallet, *wtx);
    }
    // An empty optional means no error. That alone does not mean the transaction is fully signed,
    // which is what complete reports. Finalizing is always requested, whether or not sign is set.
    std::optional<common::PSBTError> processPsbt(std::optional<int> sighash_type, bool sign, bool bip32derivs,
                                                 size_t* n_signed, PartiallySignedTransaction& psbt,
                                                 bool& complete) override
    {
        return m_wallet->ProcessPsbtInputs(psbt, complete, sighash_type, sign, bip32derivs, n_signed,
                                           /*finalize=*/true);
    }

    interfaces::WalletBalances getBalanceRecord() override
    {
        const BalanceTotals totals{WalletBalance(*m_wallet, /*min_depth=*/0, /*avoid_reuse=*/true)};
        // Filled by position, so the order here must follow the field order of WalletBalances. The
        // amounts share one type, and a swap would compile unnoticed.
        return {totals.trusted, totals.untrusted_pending, totals.immature};
    }
    bool tryGetBalanceRecord(interfaces::WalletBalances& balances, uint256& block_hash) override
    {
        MutexLockScope lock{m_wallet->cs_wallet, "cs_wallet", __FILE__, __LINE__, /*try_lock=*/true};
        if (!lock.owns_lock()) return false;
        if (m_wallet->m_last_block_processed_height < 0) return false;
        block_hash = m_wallet->m_last_block_processed_hash;
        // Computed while the lock is still held, so block_hash names the block the balances belong
        // to. Getting the hash and the balances through two separate calls could straddle a new
        // block.
        balances = getBalanceRecord();
        return true;
    }
    CAmount getTrustedBalance() override
    {
        return WalletBalance(*m_wallet, /*min_depth=*/0, /*avoid_reuse=*/true).trusted;
    }
    // Sums the coins the caller picked and, if allowed, those the wallet may add by itself. With 3
    // picked and 5 available the answer is 8; with automatic inputs switched off it is 3.
    CAmount getSpendableAmount(const CCoinControl& coin_control) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        CAmount total{0};
        if (coin_control.HasPresetInputs()) {
            FastRandomContext rng;
            const SelectionParams params{rng};
            // When the picked coins cannot be collected they count as zero; the method has no way
            // to report the failure.
            if (const auto preset{CollectPresetInputs(*m_wallet, coin_control, params)}) total += preset->total_amount;
        }
        if (coin_control.m_allow_automatic_inputs) {
            // The limits are set wide so that the sum covers everything on offer: single outputs
            // from 1 unit up to MAX_MONEY, with MAX_MONEY as the sum to aim for, so that the
            // collection does not stop early at a smaller total.
            OutputFilter filter;
            filter.min_amount = 1;
            filter.max_amount = MAX_MONEY;
            filter.min_sum_amount = MAX_MONEY;
            filter.max_count = 0;
            total += CollectAvailableOutputs(*m_wallet, &coin_control, std::nullopt, filter).total_amount;
        }
        return total;
    }
    bool isOwnedInput(const CTxIn& txin) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        return InputOwned(*m_wallet, txin);
    }
    bool isOwnedOutput(const CTxOut& txout) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        return m_wallet->IsMineOutput(txout);
    }
    CAmount getInputDebit(const CTxIn& txin) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        return m_wallet->InputDebit(txin);
    }
    CAmount getOutputCredit(const CTxOut& txout) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        return OutputGetCredit(*m_wallet, txout);
    }
    std::map<AddressDestination, std::vector<std::pair<COutPoint, interfaces::WalletOutputView>>>
    getCoinsByDestination() override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        std::map<AddressDestination, std::vector<std::pair<COutPoint, interfaces::WalletOutputView>>> result;
        for (const auto& [dest, coins] : ListCoinsByAddress(*m_wallet)) {
            // The reference to the map entry avoids a fresh lookup for each coin, and it creates
            // the entry even for an address whose coin list is empty.
            auto& entries{result[dest]};
            entries.reserve(coins.size());
            for (const COutput& coin : coins) {
                // Filled by hand because a COutput already carries the output, time and depth;
                // MakeWalletOutputView would need the wallet record instead.
                interfaces::WalletOutputView view;
                view.output = coin.txout;
                view.display_time = coin.time;
                view.chain_depth = coin.depth;
                view.spent = m_wallet->IsOutputSpent(coin.outpoint);
                entries.emplace_back(coin.outpoint, std::move(view));
            }
        }
        return result;
    }
    std::vector<interfaces::WalletOutputView> getOutputsFor(const std::vector<COutPoint>& outpoints) override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        std::vector<interfaces::WalletOutputView> result;
        result.reserve(outpoints.size());
        for (const COutPoint& outpoint : outpoints) {
            // The entry is added before any check, so the result has one view for each outpoint,
            // in the same order. Asked for three outpoints of which the second is unknown, the
            // caller gets three views, the second with default values.
            interfaces::WalletOutputView& view{result.emplace_back()};
            const CWalletTx* wtx{m_wallet->FindWalletTx(outpoint.hash)};
            if (!wtx || outpoint.n >= wtx->tx->vout.size()) continue;
            const int depth{m_wallet->TxDepthInMainChain(*wtx)};
            // A negative depth marks a transaction in conflict with the chain; its view keeps the
            // default values. Depth 0, not yet in a block, is still reported.
            if (depth >= 0) view = MakeWalletOutputView(*m_wallet, *wtx, outpoint.n, depth);
        }
        return result;
    }

    CAmount getRequiredFeeFor(unsigned int tx_bytes) override
    {
        return GetWalletRequiredFee(*m_wallet, static_cast<int32_t>(tx_bytes));
    }
    // Also reports how the rate was found: the target actually used, which may differ from the one
    // asked for, and the reason for the choice. Either pointer may be null.
    CAmount getMinimumFeeFor(unsigned int tx_bytes, const CCoinControl& coin_control, int* returned_target,
                             FeeChoiceReason* reason) override
    {
        FeeEstimateDetail detail;
        const CAmount fee{GetWalletMinimumFee(*m_wallet, static_cast<int32_t>(tx_bytes), coin_control, &detail)};
        if (returned_target) *returned_target = detail.usedTarget;
        if (reason) *reason = detail.choiceReason;
        return fee;
    }
    unsigned int getTargetBlocks() override { return static_cast<unsigned int>(m_wallet->m_fee_target_blocks); }
    bool isHdActive() override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        return m_wallet->AllActiveAreHD();
    }
    bool canHandOutAddresses() override { return m_wallet->CanProvideAddresses(/*internal=*/false); }
    bool hasPrivateKeysDisabled() override { return m_wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS); }
    bool hasTaprootReceiving() override
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        // The wallet can receive to taproot when a manager is active for BECH32M on the external
        // side; one that serves only change does not count.
        return m_wallet->ActiveScriptPubKeyManFor(OutputType::BECH32M, /*internal=*/false) != nullptr;
    }
    bool usesExternalSigner() override { return m_wallet->IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER); }
    OutputType getAddressTypeDefault() override { return m_wallet->m_address_type_default; }
    CAmount getMaxTxFeeDefault() override { return m_wallet->m_max_tx_fee_default; }

    util::Result<void> unloadWallet() override
    {
        // A failing load or creation of the name would take back the change.
        const LoadGuard guard{m_wallet->GetName()};
        if (!guard.Held()) return util::Error{LoadGuard::BusyError()};
        // The start-up list first: a file that cannot take it leaves the wallet loaded.
        LoadOnStartupChange startup{*m_context, m_wallet->GetName(), /*load_on_start=*/false};
        if (startup.Error()) return util::Error{*startup.Error()};
        // The start-up setting is made permanent only if this call took the wallet out of the
        // context. The wallet object itself lives on while this wrapper or another owner holds it.
        if (UnregisterWallet(*m_context, m_wallet, std::nullopt)) startup.Keep();
        return {};
    }

    std::unique_ptr<interfaces::Handler> handleWalletUnload(std::function<void()> fn) override
    {
        return common::WrapSignalConnection(m_wallet->NotifyUnload.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleProgressChanged(
        std::function<void(const std::string& title, int percent)> fn) override
    {
        return common::WrapSignalConnection(m_wallet->NotifyProgress.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleStatusChanged(std::function<void()> fn) override
    {
        // The signal passes the wallet, but the interface callback takes no argument, so a small
        // lambda drops it. The callback is moved into the lambda and lives as long as the
        // connection keeps the lambda.
        return common::WrapSignalConnection(
            m_wallet->NotifyLockStateChanged.connect([fn = std::move(fn)](CWallet*) { fn(); }));
    }
    std::unique_ptr<interfaces::Handler> handleAddressBookChanged(
        std::function<void(const AddressDestination& dest, const std::string& label, bool is_mine,
                           AddressPurpose purpose, ChangeType status)>
            fn) override
    {
        // Connected without an adapter, so the signal's arguments must match the callback's
        // parameters in order and type.
        return common::WrapSignalConnection(m_wallet->NotifyAddressEntryChanged.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleTransactionChanged(
        std::function<void(const Txid& txid, ChangeType status)> fn) override
    {
        return common::WrapSignalConnection(m_wallet->NotifyTxChanged.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleAddressAvailabilityChanged(std::function<void()> fn) override
    {
        return common::WrapSignalConnection(m_wallet->NotifyAddressAvailabilityChanged.connect(std::move(fn)));
    }

    // Lends the wallet without a share in it. The pointer is good only while this object or
    // another owner keeps the wallet alive.
    CWallet* walletObject() override { return m_wallet.get(); }

private:
    // Not owned; unloadWallet is the one method that uses it.
    WalletContext* m_context;
    std::shared_ptr<CWallet> m_wallet;
};

} // namespace

} // namespace wallet

namespace interfaces {

std::unique_ptr<Wallet> WrapWallet(wallet::WalletContext& context, const std::shared_ptr<wallet::CWallet>& wallet)
{
    // Callers can pass on the result of a failed lookup as it is: no wallet in, no interface out.
    if (!wallet) return nullptr;
    // The wrapper gets its own share of the wallet, so the caller may drop its pointer. Two calls
    // for one wallet give two independent wrappers around the same CWallet.
    return std::make_unique<wallet::WalletImpl>(context, wallet);
}

} // namespace interfaces
