/*
 * Wraps a real wallet so that a test can make chosen writes fail while reads and other operations
 * behave as usual. A test hands over the wallet, passes this object wherever an interfaces::Wallet
 * is expected, and sets the public switches when a failure is wanted. Three methods consult those
 * switches before forwarding; a refusal returns false without calling the inner wallet, so its
 * data stays as it was. The switches are read afresh on each call, so they can be changed halfway
 * through a test. Results, output parameters and notifications come straight from the inner
 * wallet.
 */
#ifndef QUENDAL_QT_TEST_REFUSINGWALLET_H
#define QUENDAL_QT_TEST_REFUSINGWALLET_H

#include <interfaces/wallet.h>
#include <psbt.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/** A wallet interface that passes every call to a real wallet, except that
 *  it can be told to refuse address-book writes and erases or the erase of
 *  stored requests, as a wallet whose database fails would. */
class RefusingWallet final : public interfaces::Wallet
{
public:
    // Takes ownership of the wallet, which lives until this wrapper is destroyed. The pointer must
    // not be null: nothing checks it here, and the forwarding methods dereference it directly.
    explicit RefusingWallet(std::unique_ptr<interfaces::Wallet> inner) : m_inner{std::move(inner)} {}

    // Covers both new entries and changes to existing ones, since both arrive through
    // putAddressEntry. It stays in force until set back to false, and does not affect erases.
    bool refuse_address_writes{false};
    // Independent of the write switch, so a test can let an entry be stored and then refuse its
    // removal.
    bool refuse_address_erases{false};
    //! Request erases that still succeed before every later one is refused; none refuses nothing.
    std::optional<int> request_erases_left;

    // Returns false either because the switch is set or because the inner wallet itself failed;
    // the caller cannot tell the two apart, which is what makes the refusal pass for a real
    // failure.
    bool putAddressEntry(const AddressDestination& dest, const std::string& label,
                         const std::optional<wallet::AddressPurpose>& purpose) override
    {
        // The order of the operands matters: && stops at a set switch, so the inner wallet is
        // never asked. With the operands swapped, the entry would be written and the caller then
        // told that it was not.
        return !refuse_address_writes && m_inner->putAddressEntry(dest, label, purpose);
    }
    bool deleteAddressEntry(const AddressDestination& dest) override
    {
        // As with writes, the switch is tested first, so a refused erase leaves the entry in place
        // and a later getAddressEntry still gets the inner wallet's own answer.
        return !refuse_address_erases && m_inner->deleteAddressEntry(dest);
    }
    // Stores and erases share this method, and an empty value marks an erase. Only erases are
    // counted or refused; a call with a non-empty value goes through even when the count has
    // reached zero.
    bool putReceiveRequest(const AddressDestination& dest, const std::string& id, const std::string& value) override
    {
        // The optional is tested for holding a number, not for that number being nonzero. A held 0
        // therefore enters the block and refuses the very first erase, while an unset optional
        // skips the count altogether.
        if (value.empty() && request_erases_left) {
            // Checked before the decrement so that the count stops at zero and refusals continue.
            // Starting from 2, the first erase leaves 1, the second leaves 0, and the third and
            // later ones return false. The starting count should not be negative, as it would move
            // away from zero and refuse nothing.
            if (*request_erases_left == 0) return false;
            // Spent before the inner wallet is called, so an erase that the inner wallet itself
            // fails also uses up one of the allowed erases.
            --*request_erases_left;
        }
        return m_inner->putReceiveRequest(dest, id, value);
    }

    // Everything else as the real wallet answers it.
    bool encryptWithPassphrase(const SecureText& passphrase) override { return m_inner->encryptWithPassphrase(passphrase); }
    bool hasMasterKeys() override { return m_inner->hasMasterKeys(); }
    bool lockWallet() override { return m_inner->lockWallet(); }
    bool unlockWallet(const SecureText& passphrase) override { return m_inner->unlockWallet(passphrase); }
    bool isWalletLocked() override { return m_inner->isWalletLocked(); }
    bool changePassphrase(const SecureText& old_passphrase, const SecureText& new_passphrase) override { return m_inner->changePassphrase(old_passphrase, new_passphrase); }
    void stopRescan() override { return m_inner->stopRescan(); }
    util::Result<void> copyWalletFile(const std::string& destination) override { return m_inner->copyWalletFile(destination); }
    std::string getName() override { return m_inner->getName(); }
    util::Result<AddressDestination> getNewReceiveDestination(OutputType type, const std::string& label) override { return m_inner->getNewReceiveDestination(type, label); }
    bool getPublicKeyFor(const CScript& script, const CKeyID& key_id, CPubKey& pubkey) override { return m_inner->getPublicKeyFor(script, key_id, pubkey); }
    MessageSignResult signMessageFor(const std::string& message, const PKHash& pkhash, std::string& signature) override { return m_inner->signMessageFor(message, pkhash, signature); }
    bool isOwnedDestination(const AddressDestination& dest) override { return m_inner->isOwnedDestination(dest); }
    bool getAddressEntry(const AddressDestination& dest, std::string* label, wallet::AddressPurpose* purpose) override { return m_inner->getAddressEntry(dest, label, purpose); }
    std::vector<interfaces::WalletAddress> getAddresses() override { return m_inner->getAddresses(); }
    // Reads the inner wallet's stored requests, so a request whose erase was refused is still
    // listed, and a test can check that the caller's view agrees with it.
    std::vector<std::string> getReceiveRequests() override { return m_inner->getReceiveRequests(); }
    util::Result<void> showAddressOnSigner(const AddressDestination& dest) override { return m_inner->showAddressOnSigner(dest); }
    bool lockOutpoint(const COutPoint& outpoint, bool persist) override { return m_inner->lockOutpoint(outpoint, persist); }
    bool unlockOutpoint(const COutPoint& outpoint) override { return m_inner->unlockOutpoint(outpoint); }
    bool isOutpointLocked(const COutPoint& outpoint) override { return m_inner->isOutpointLocked(outpoint); }
    void getLockedOutpoints(std::vector<COutPoint>& outpoints) override { return m_inner->getLockedOutpoints(outpoints); }
    util::Result<wallet::CreatedTransactionResult> buildTransaction(const std::vector<wallet::CRecipient>& recipients, const wallet::CCoinControl& coin_control, bool sign, std::optional<unsigned int> change_pos) override { return m_inner->buildTransaction(recipients, coin_control, sign, change_pos); }
    void commitBuiltTransaction(CTransactionRef tx, std::map<std::string, std::string> metadata, std::vector<std::pair<std::string, std::string>> order_form, const std::optional<wallet::KeptDestination>& kept_change) override { return m_inner->commitBuiltTransaction(std::move(tx), std::move(metadata), std::move(order_form), kept_change); }
    bool canAbandon(const Txid& txid) override { return m_inner->canAbandon(txid); }
    bool abandonTx(const Txid& txid) override { return m_inner->abandonTx(txid); }
    bool canBumpFee(const Txid& txid) override { return m_inner->canBumpFee(txid); }
    bool prepareFeeBump(const Txid& txid, const wallet::CCoinControl& coin_control, std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee, CMutableTransaction& mtx) override { return m_inner->prepareFeeBump(txid, coin_control, errors, old_fee, new_fee, mtx); }
    bool signFeeBump(CMutableTransaction& mtx) override { return m_inner->signFeeBump(mtx); }
    // A named rvalue reference is an lvalue inside the function, so std::move is needed to pass
    // mtx on. The caller should treat its transaction as given away.
    bool commitFeeBump(const Txid& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors, Txid& new_txid) override { return m_inner->commitFeeBump(txid, std::move(mtx), errors, new_txid); }
    CTransactionRef getTransaction(const Txid& txid) override { return m_inner->getTransaction(txid); }
    interfaces::WalletTxView getTxRecord(const Txid& txid) override { return m_inner->getTxRecord(txid); }
    std::set<interfaces::WalletTxView> getTxRecords() override { return m_inner->getTxRecords(); }
    bool tryGetTxStatus(const Txid& txid, interfaces::WalletTxStatus& status, int& block_count, int64_t& block_time) override { return m_inner->tryGetTxStatus(txid, status, block_count, block_time); }
    interfaces::WalletTxView getTxRecordWithStatus(const Txid& txid, interfaces::WalletTxStatus& status, std::vector<std::pair<std::string, std::string>>& order_form, bool& in_mempool, int& block_count) override { return m_inner->getTxRecordWithStatus(txid, status, order_form, in_mempool, block_count); }
    std::optional<common::PSBTError> processPsbt(std::optional<int> sighash_type, bool sign, bool bip32derivs, size_t* n_signed, PartiallySignedTransaction& psbt, bool& complete) override { return m_inner->processPsbt(sighash_type, sign, bip32derivs, n_signed, psbt, complete); }
    interfaces::WalletBalances getBalanceRecord() override { return m_inner->getBalanceRecord(); }
    bool tryGetBalanceRecord(interfaces::WalletBalances& balances, uint256& block_hash) override { return m_inner->tryGetBalanceRecord(balances, block_hash); }
    CAmount getTrustedBalance() override { return m_inner->getTrustedBalance(); }
    CAmount getSpendableAmount(const wallet::CCoinControl& coin_control) override { return m_inner->getSpendableAmount(coin_control); }
    bool isOwnedInput(const CTxIn& txin) override { return m_inner->isOwnedInput(txin); }
    bool isOwnedOutput(const CTxOut& txout) override { return m_inner->isOwnedOutput(txout); }
    CAmount getInputDebit(const CTxIn& txin) override { return m_inner->getInputDebit(txin); }
    CAmount getOutputCredit(const CTxOut& txout) override { return m_inner->getOutputCredit(txout); }
    std::map<AddressDestination, std::vector<std::pair<COutPoint, interfaces::WalletOutputView>>> getCoinsByDestination() override { return m_inner->getCoinsByDestination(); }
    std::vector<interfaces::WalletOutputView> getOutputsFor(const std::vector<COutPoint>& outpoints) override { return m_inner->getOutputsFor(outpoints); }
    CAmount getRequiredFeeFor(unsigned int tx_bytes) override { return m_inner->getRequiredFeeFor(tx_bytes); }
    CAmount getMinimumFeeFor(unsigned int tx_bytes, const wallet::CCoinControl& coin_control, int* returned_target, FeeChoiceReason* reason) override { return m_inner->getMinimumFeeFor(tx_bytes, coin_control, returned_target, reason); }
    unsigned int getTargetBlocks() override { return m_inner->getTargetBlocks(); }
    bool isHdActive() override { return m_inner->isHdActive(); }
    bool canHandOutAddresses() override { return m_inner->canHandOutAddresses(); }
    bool hasPrivateKeysDisabled() override { return m_inner->hasPrivateKeysDisabled(); }
    bool hasTaprootReceiving() override { return m_inner->hasTaprootReceiving(); }
    bool usesExternalSigner() override { return m_inner->usesExternalSigner(); }
    OutputType getAddressTypeDefault() override { return m_inner->getAddressTypeDefault(); }
    CAmount getMaxTxFeeDefault() override { return m_inner->getMaxTxFeeDefault(); }
    util::Result<void> unloadWallet() override { return m_inner->unloadWallet(); }
    std::unique_ptr<interfaces::Handler> handleWalletUnload(std::function<void()> fn) override { return m_inner->handleWalletUnload(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleProgressChanged(std::function<void(const std::string& title, int percent)> fn) override { return m_inner->handleProgressChanged(fn); }
    std::unique_ptr<interfaces::Handler> handleStatusChanged(std::function<void()> fn) override { return m_inner->handleStatusChanged(std::move(fn)); }
    // The callback is registered with the inner wallet, not with this wrapper. A refused write or
    // erase never gets there, so it triggers no notification.
    std::unique_ptr<interfaces::Handler> handleAddressBookChanged(std::function<void(const AddressDestination& dest, const std::string& label, bool is_mine, wallet::AddressPurpose purpose, wallet::ChangeType status)> fn) override { return m_inner->handleAddressBookChanged(fn); }
    std::unique_ptr<interfaces::Handler> handleTransactionChanged(std::function<void(const Txid& txid, wallet::ChangeType status)> fn) override { return m_inner->handleTransactionChanged(fn); }
    std::unique_ptr<interfaces::Handler> handleAddressAvailabilityChanged(std::function<void()> fn) override { return m_inner->handleAddressAvailabilityChanged(std::move(fn)); }
    // Hands out the inner wallet's own object. Calls made through this pointer bypass the wrapper,
    // so the switches have no effect on them.
    wallet::CWallet* walletObject() override { return m_inner->walletObject(); }

private:
    // Sole owner of the wrapped wallet. It is set once in the constructor and never replaced, so
    // all calls reach the same wallet.
    std::unique_ptr<interfaces::Wallet> m_inner;
};

#endif // QUENDAL_QT_TEST_REFUSINGWALLET_H
