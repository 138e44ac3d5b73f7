#include <interfaces/wallet.h>

#include <interfaces/handler.h>
#include <psbt.h>
#include <wallet/context.h>
#include <wallet/registry.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace interfaces {

bool WalletTxView::operator<(const WalletTxView& other) const
{
    if (!other.transaction) return false;
    if (!transaction) return true;
    return transaction->GetHash() < other.transaction->GetHash();
}

} // namespace interfaces

namespace wallet {

namespace {

//! What a slot does whose wallet code this build does not have yet.
[[noreturn]] void NotAvailable(const char* operation)
{
    throw std::logic_error(std::string{"Wallet interface: "} + operation + " is not available yet");
}

//! One loaded wallet behind the wallet interface; keeps it alive.
class WalletImpl final : public interfaces::Wallet
{
public:
    WalletImpl(WalletContext& context, std::shared_ptr<CWallet> wallet)
        : m_context{&context}, m_wallet{std::move(wallet)}
    {
    }

    bool encryptWithPassphrase(const SecureText&) override { NotAvailable("encryptWithPassphrase"); }
    bool hasMasterKeys() override { NotAvailable("hasMasterKeys"); }
    bool lockWallet() override { NotAvailable("lockWallet"); }
    bool unlockWallet(const SecureText&) override { NotAvailable("unlockWallet"); }
    bool isWalletLocked() override { NotAvailable("isWalletLocked"); }
    bool changePassphrase(const SecureText&, const SecureText&) override { NotAvailable("changePassphrase"); }
    void stopRescan() override { NotAvailable("stopRescan"); }
    bool copyWalletFile(const std::string& destination) override { return m_wallet->CopyWalletFile(destination); }
    std::string getName() override { return m_wallet->GetName(); }

    util::Result<AddressDestination> getNewReceiveDestination(OutputType, const std::string&) override
    {
        NotAvailable("getNewReceiveDestination");
    }
    bool getPublicKeyFor(const CScript&, const CKeyID&, CPubKey&) override { NotAvailable("getPublicKeyFor"); }
    MessageSignResult signMessageFor(const std::string&, const PKHash&, std::string&) override
    {
        NotAvailable("signMessageFor");
    }
    bool isOwnedDestination(const AddressDestination&) override { NotAvailable("isOwnedDestination"); }
    bool putAddressEntry(const AddressDestination&, const std::string&, const std::optional<AddressPurpose>&) override
    {
        NotAvailable("putAddressEntry");
    }
    bool deleteAddressEntry(const AddressDestination&) override { NotAvailable("deleteAddressEntry"); }
    bool getAddressEntry(const AddressDestination&, std::string*, AddressPurpose*) override
    {
        NotAvailable("getAddressEntry");
    }
    std::vector<interfaces::WalletAddress> getAddresses() override { NotAvailable("getAddresses"); }
    std::vector<std::string> getReceiveRequests() override { NotAvailable("getReceiveRequests"); }
    bool putReceiveRequest(const AddressDestination&, const std::string&, const std::string&) override
    {
        NotAvailable("putReceiveRequest");
    }
    util::Result<void> showAddressOnSigner(const AddressDestination&) override { NotAvailable("showAddressOnSigner"); }

    bool lockOutpoint(const COutPoint&, bool) override { NotAvailable("lockOutpoint"); }
    bool unlockOutpoint(const COutPoint&) override { NotAvailable("unlockOutpoint"); }
    bool isOutpointLocked(const COutPoint&) override { NotAvailable("isOutpointLocked"); }
    void getLockedOutpoints(std::vector<COutPoint>&) override { NotAvailable("getLockedOutpoints"); }

    util::Result<CreatedTransactionResult> buildTransaction(const std::vector<CRecipient>&, const CCoinControl&, bool,
                                                            std::optional<unsigned int>) override
    {
        NotAvailable("buildTransaction");
    }
    void commitBuiltTransaction(CTransactionRef, std::map<std::string, std::string>,
                                std::vector<std::pair<std::string, std::string>>) override
    {
        NotAvailable("commitBuiltTransaction");
    }
    bool canAbandon(const Txid&) override { NotAvailable("canAbandon"); }
    bool abandonTx(const Txid&) override { NotAvailable("abandonTx"); }
    bool canBumpFee(const Txid&) override { NotAvailable("canBumpFee"); }
    bool prepareFeeBump(const Txid&, const CCoinControl&, std::vector<bilingual_str>&, CAmount&, CAmount&,
                        CMutableTransaction&) override
    {
        NotAvailable("prepareFeeBump");
    }
    bool signFeeBump(CMutableTransaction&) override { NotAvailable("signFeeBump"); }
    bool commitFeeBump(const Txid&, CMutableTransaction&&, std::vector<bilingual_str>&, Txid&) override
    {
        NotAvailable("commitFeeBump");
    }

    CTransactionRef getTransaction(const Txid&) override { NotAvailable("getTransaction"); }
    interfaces::WalletTxView getTxRecord(const Txid&) override { NotAvailable("getTxRecord"); }
    std::set<interfaces::WalletTxView> getTxRecords() override { NotAvailable("getTxRecords"); }
    bool tryGetTxStatus(const Txid&, interfaces::WalletTxStatus&, int&, int64_t&) override
    {
        NotAvailable("tryGetTxStatus");
    }
    interfaces::WalletTxView getTxRecordWithStatus(const Txid&, interfaces::WalletTxStatus&,
                                                   std::vector<std::pair<std::string, std::string>>&, bool&,
                                                   int&) override
    {
        NotAvailable("getTxRecordWithStatus");
    }
    std::optional<common::PSBTError> processPsbt(std::optional<int>, bool, bool, size_t*, PartiallySignedTransaction&,
                                                 bool&) override
    {
        NotAvailable("processPsbt");
    }

    interfaces::WalletBalances getBalanceRecord() override { NotAvailable("getBalanceRecord"); }
    bool tryGetBalanceRecord(interfaces::WalletBalances&, uint256&) override { NotAvailable("tryGetBalanceRecord"); }
    CAmount getTrustedBalance() override { NotAvailable("getTrustedBalance"); }
    CAmount getSpendableAmount(const CCoinControl&) override { NotAvailable("getSpendableAmount"); }
    bool isOwnedInput(const CTxIn&) override { NotAvailable("isOwnedInput"); }
    bool isOwnedOutput(const CTxOut&) override { NotAvailable("isOwnedOutput"); }
    CAmount getInputDebit(const CTxIn&) override { NotAvailable("getInputDebit"); }
    CAmount getOutputCredit(const CTxOut&) override { NotAvailable("getOutputCredit"); }
    std::map<AddressDestination, std::vector<std::pair<COutPoint, interfaces::WalletOutputView>>>
    getCoinsByDestination() override
    {
        NotAvailable("getCoinsByDestination");
    }
    std::vector<interfaces::WalletOutputView> getOutputsFor(const std::vector<COutPoint>&) override
    {
        NotAvailable("getOutputsFor");
    }

    CAmount getRequiredFeeFor(unsigned int) override { NotAvailable("getRequiredFeeFor"); }
    CAmount getMinimumFeeFor(unsigned int, const CCoinControl&, int*, FeeChoiceReason*) override
    {
        NotAvailable("getMinimumFeeFor");
    }
    unsigned int getTargetBlocks() override { NotAvailable("getTargetBlocks"); }
    bool isHdActive() override { NotAvailable("isHdActive"); }
    bool canHandOutAddresses() override { NotAvailable("canHandOutAddresses"); }
    bool hasPrivateKeysDisabled() override { NotAvailable("hasPrivateKeysDisabled"); }
    bool hasTaprootReceiving() override { NotAvailable("hasTaprootReceiving"); }
    bool usesExternalSigner() override { NotAvailable("usesExternalSigner"); }
    OutputType getAddressTypeDefault() override { NotAvailable("getAddressTypeDefault"); }
    CAmount getMaxTxFeeDefault() override { NotAvailable("getMaxTxFeeDefault"); }

    void unloadWallet() override { UnregisterWallet(*m_context, m_wallet, /*load_on_start=*/false); }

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
        return common::WrapSignalConnection(
            m_wallet->NotifyLockStateChanged.connect([fn = std::move(fn)](CWallet*) { fn(); }));
    }
    std::unique_ptr<interfaces::Handler> handleAddressBookChanged(
        std::function<void(const AddressDestination& dest, const std::string& label, bool is_mine,
                           AddressPurpose purpose, ChangeType status)>
            fn) override
    {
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

    CWallet* walletObject() override { return m_wallet.get(); }

private:
    WalletContext* m_context;
    std::shared_ptr<CWallet> m_wallet;
};

} // namespace

} // namespace wallet

namespace interfaces {

std::unique_ptr<Wallet> WrapWallet(wallet::WalletContext& context, const std::shared_ptr<wallet::CWallet>& wallet)
{
    if (!wallet) return nullptr;
    return std::make_unique<wallet::WalletImpl>(context, wallet);
}

} // namespace interfaces
