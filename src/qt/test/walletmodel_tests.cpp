#include <qt/test/walletutil.h>

#include <key_io.h>
#include <qt/clientmodel.h>
#include <qt/preparedtransaction.h>
#include <qt/walletmodel.h>
#include <univalue/univalue.h>
#include <wallet/coincontrol.h>
#include <wallet/walletconstants.h>

#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <array>
#include <thread>

namespace {
//! A payee address nobody holds the key of, one per fill byte.
std::string Payee(uint8_t fill)
{
    std::array<uint8_t, 20> bytes;
    bytes.fill(fill);
    return FormatAddress(WitnessV0KeyHash{Blob160{bytes}});
}

SendCoinsRecipient Recipient(const std::string& address, CAmount amount, const QString& label = {},
                             const QString& message = {})
{
    return SendCoinsRecipient{QString::fromStdString(address), label, amount, message};
}
} // namespace

/** The wallet model over real wallets of a regtest node in this process. */
class WalletModelTests : public QObject
{
    Q_OBJECT

    WalletTestFixture m_fixture;
    std::unique_ptr<WalletModel> m_funded;
    std::string m_payee;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_fixture.start());
        auto wallet{m_fixture.createWallet("funded")};
        QVERIFY(wallet);
        m_funded = m_fixture.makeModel(std::move(wallet));
        m_fixture.fund("funded");
        m_payee = Payee(0);
        m_funded->startPollBalance();
        QVERIFY(WaitFor([&] { return m_funded->cachedBalances().trusted_total == 50 * COIN; }));
    }

    void cleanupTestCase()
    {
        m_funded.reset();
        m_fixture.stop();
    }

    void featureOnAndNames()
    {
        QVERIFY(WalletModel::walletFeatureEnabled());
        QCOMPARE(m_funded->walletNameText(), QString("funded"));
        QCOMPARE(m_funded->shownWalletName(), QString("funded"));
        QVERIFY(!m_funded->multipleWalletsLoaded());
        QVERIFY(m_funded->isValidAddress(QString::fromStdString(m_payee)));
        QVERIFY(!m_funded->isValidAddress("not an address"));
    }

    // A poll reads the wallet only after a transaction notice or a new tip,
    // and announces a balance only when one of its three figures moved.
    void pollFollowsNoticesAndTip()
    {
        QSignalSpy balances{m_funded.get(), &WalletModel::balanceChanged};
        QTest::qWait(600);
        QCOMPARE(balances.count(), 0);

        m_fixture.mine(1, m_fixture.newAddress("funded"));
        QVERIFY(WaitFor([&] { return balances.count() == 1; }));
        const auto announced{balances.takeFirst().at(0).value<interfaces::WalletBalances>()};
        QCOMPARE(announced.trusted_total, 100 * COIN);
        QCOMPARE(announced.immature_total, m_funded->cachedBalances().immature_total);
        QCOMPARE(m_funded->lastProcessedBlock(), m_fixture.client->tipHash());

        // A notice with nothing changed: read once, not announced.
        m_funded->updateTransaction();
        m_funded->pollBalanceChanged();
        QCOMPARE(balances.count(), 0);
    }

    void prepareSendChecks_data()
    {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QList<qint64>>("amounts");
        QTest::addColumn<int>("status");
        const QString payee{QString::fromStdString(Payee(0))};
        const QString other{QString::fromStdString(Payee(1))};
        QTest::newRow("none") << QStringList{} << QList<qint64>{} << int(WalletModel::SendOk);
        QTest::newRow("bad address before zero amount")
            << QStringList{"nonsense", payee} << QList<qint64>{COIN, 0} << int(WalletModel::BadAddress);
        QTest::newRow("zero amount") << QStringList{payee} << QList<qint64>{0} << int(WalletModel::BadAmount);
        QTest::newRow("negative amount") << QStringList{payee} << QList<qint64>{-1} << int(WalletModel::BadAmount);
        QTest::newRow("same address twice")
            << QStringList{payee, payee} << QList<qint64>{COIN, COIN} << int(WalletModel::RepeatedAddress);
        QTest::newRow("over balance") << QStringList{payee, other} << QList<qint64>{100 * COIN, COIN}
                                      << int(WalletModel::OverBalance);
        QTest::newRow("ok") << QStringList{payee, other} << QList<qint64>{COIN, 2 * COIN} << int(WalletModel::SendOk);
    }

    void prepareSendChecks()
    {
        QFETCH(QStringList, addresses);
        QFETCH(QList<qint64>, amounts);
        QFETCH(int, status);
        QList<SendCoinsRecipient> recipients;
        for (int i = 0; i < addresses.size(); ++i) {
            recipients << Recipient(addresses[i].toStdString(), amounts[i]);
        }
        PreparedTransaction tx{recipients};
        const wallet::CCoinControl control;
        QCOMPARE(int(m_funded->prepareSend(tx, control).status), status);
        // Only a passing list gets a transaction.
        QCOMPARE(bool(tx.transaction()), status == WalletModel::SendOk && !recipients.empty());
        if (tx.transaction()) QVERIFY(tx.fee() > 0);
    }

    // The fee taken from the recipient: the amount becomes what its output pays.
    void subtractFeeReassignsAmount()
    {
        SendCoinsRecipient r{Recipient(m_payee, 3 * COIN)};
        r.fSubtractFeeFromAmount = true;
        PreparedTransaction tx{{r}};
        QCOMPARE(int(m_funded->prepareSend(tx, wallet::CCoinControl{}).status), int(WalletModel::SendOk));
        QCOMPARE(tx.recipients().front().amount, 3 * COIN - tx.fee());
    }

    // Chosen coins: the check uses what those coins can pay, not the balance.
    void coinControlBalance()
    {
        const UniValue unspent{m_fixture.rpc("listunspent", {}, "funded")};
        QVERIFY(unspent.element_count() >= 2);
        wallet::CCoinControl control;
        control.m_allow_automatic_inputs = false;
        const UniValue& first{unspent.at_index(0)};
        control.AddPresetInput(COutPoint{Txid::FromUint256(*ParseUint256Hex(first.at_key("txid").get_str())),
                                         first.at_key("vout").AsInteger<uint32_t>()});
        QCOMPARE(m_funded->availableBalance(&control), 50 * COIN);
        QCOMPARE(m_funded->availableBalance(nullptr), m_funded->cachedBalances().trusted_total);
        PreparedTransaction tx{{Recipient(m_payee, 60 * COIN)}};
        QCOMPARE(int(m_funded->prepareSend(tx, control).status), int(WalletModel::OverBalance));
    }

    // A prepared send whose input another send spent meanwhile is refused
    // with the reason shown, and nothing is announced as sent.
    void sendOverAnInputSpentMeanwhileIsRefused()
    {
        PreparedTransaction first{{Recipient(m_payee, COIN / 10)}};
        QCOMPARE(int(m_funded->prepareSend(first, wallet::CCoinControl{}).status), int(WalletModel::SendOk));
        wallet::CCoinControl control;
        control.AddPresetInput(first.transaction()->vin[0].prevout);
        PreparedTransaction second{{Recipient(m_payee, COIN / 5)}};
        QCOMPARE(int(m_funded->prepareSend(second, control).status), int(WalletModel::SendOk));
        QVERIFY(m_funded->sendPrepared(first));

        QSignalSpy sent{m_funded.get(), &WalletModel::coinsSent};
        QSignalSpy messages{m_funded.get(), &WalletModel::message};
        QVERIFY(!m_funded->sendPrepared(second));
        QCOMPARE(sent.count(), 0);
        QCOMPARE(messages.count(), 1);
        // The first send is in the pool only: the second is a replacement,
        // refused with the pool's reason (it pays no more fee).
        QVERIFY(messages.at(0).at(1).toString().startsWith("insufficient fee, rejecting replacement "));
    }

    // Sending records each recipient in the address book: new ones as
    // payees, a changed label replaced, the purpose kept.
    void sendRecordsRecipients()
    {
        const std::string known{Payee(0x11)};
        const std::string relabelled{Payee(0x22)};
        const std::string fresh{Payee(0x33)};
        interfaces::Wallet& w{m_funded->walletInterface()};
        QVERIFY(w.putAddressEntry(ParseAddress(known), "same", wallet::AddressPurpose::SEND));
        QVERIFY(w.putAddressEntry(ParseAddress(relabelled), "old", wallet::AddressPurpose::REFUND));

        PreparedTransaction tx{{Recipient(known, COIN, "same", "for the known"), Recipient(relabelled, COIN, "new"),
                                Recipient(fresh, COIN, "fresh")}};
        QCOMPARE(int(m_funded->prepareSend(tx, wallet::CCoinControl{}).status), int(WalletModel::SendOk));
        QSignalSpy sent{m_funded.get(), &WalletModel::coinsSent};
        QSignalSpy balances{m_funded.get(), &WalletModel::balanceChanged};
        QVERIFY(m_funded->sendPrepared(tx));
        QCOMPARE(sent.count(), 3);
        QCOMPARE(sent.at(0).at(1).value<SendCoinsRecipient>().address, QString::fromStdString(known));
        QVERIFY(!sent.at(0).at(2).toByteArray().isEmpty());
        // The balance moves at once, before the next poll.
        QCOMPARE(balances.count(), 1);

        const struct {
            std::string address;
            std::string label;
            wallet::AddressPurpose purpose;
        } expected[]{{known, "same", wallet::AddressPurpose::SEND},
                     {relabelled, "new", wallet::AddressPurpose::REFUND},
                     {fresh, "fresh", wallet::AddressPurpose::SEND}};
        for (const auto& e : expected) {
            std::string label;
            wallet::AddressPurpose purpose{};
            QVERIFY(w.getAddressEntry(ParseAddress(e.address), &label, &purpose));
            QCOMPARE(label, e.label);
            QCOMPARE(int(purpose), int(e.purpose));
        }
        // The message went with the transaction.
        const Txid txid{tx.transaction()->GetHash()};
        interfaces::WalletTxStatus status;
        std::vector<std::pair<std::string, std::string>> order_form;
        bool in_mempool{false};
        int height{0};
        w.getTxRecordWithStatus(txid, status, order_form, in_mempool, height);
        QCOMPARE(order_form.size(), size_t{1});
        QCOMPARE(order_form.front().first, std::string{"Message"});
        QCOMPARE(order_form.front().second, std::string{"for the known"});
    }

    // The state table and the unlock scope, over an encrypted wallet and one
    // without keys.
    void encryptionAndUnlockScope()
    {
        auto model{m_fixture.makeModel(m_fixture.createWallet("locked"))};
        QCOMPARE(model->encryptionState(), WalletModel::NotEncrypted);
        const SecureText passphrase{"correct horse"};
        QSignalSpy status{model.get(), &WalletModel::encryptionStatusChanged};
        QVERIFY(model->applyEncryption(passphrase));
        QCOMPARE(model->encryptionState(), WalletModel::WalletLocked);
        QVERIFY(WaitFor([&] { return status.count() >= 1; }));

        // The view answers requireUnlock with the passphrase; the scope
        // locks again when it ends.
        int asked{0};
        QObject::connect(model.get(), &WalletModel::requireUnlock, [&] {
            ++asked;
            QVERIFY(model->setLockState(false, passphrase));
        });
        {
            const WalletModel::UnlockScope scope{model->unlockForAction()};
            QVERIFY(scope.isValid());
            QCOMPARE(model->encryptionState(), WalletModel::WalletUnlocked);
        }
        QCOMPARE(asked, 1);
        QCOMPARE(model->encryptionState(), WalletModel::WalletLocked);

        // Already unlocked: no question, and the wallet stays unlocked.
        QVERIFY(model->setLockState(false, passphrase));
        {
            const WalletModel::UnlockScope scope{model->unlockForAction()};
            QVERIFY(scope.isValid());
            QVERIFY(!scope.relocks());
        }
        QCOMPARE(asked, 1);
        QCOMPARE(model->encryptionState(), WalletModel::WalletUnlocked);

        // A refused unlock gives an invalid scope.
        QVERIFY(model->setLockState(true));
        QObject::disconnect(model.get(), &WalletModel::requireUnlock, nullptr, nullptr);
        QVERIFY(!model->unlockForAction().isValid());

        // Renewing locks first; a wrong old passphrase changes nothing.
        QVERIFY(!model->renewPassphrase(SecureText{"wrong"}, SecureText{"next"}));
        QVERIFY(model->renewPassphrase(passphrase, SecureText{"next"}));
        QVERIFY(model->setLockState(false, SecureText{"next"}));

        auto watch{m_fixture.makeModel(
            m_fixture.createWallet("watch", {}, wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS | wallet::WALLET_FLAG_BLANK))};
        QCOMPARE(watch->encryptionState(), WalletModel::WithoutKeys);
        QSignalSpy unlock{watch.get(), &WalletModel::requireUnlock};
        const WalletModel::UnlockScope scope{watch->unlockForAction()};
        QVERIFY(scope.isValid());
        QVERIFY(!scope.relocks());
        QCOMPARE(unlock.count(), 0);
        QVERIFY(m_funded->multipleWalletsLoaded());
        QVERIFY(model->walletInterface().unloadWallet());
        QVERIFY(watch->walletInterface().unloadWallet());
    }

    // Notices raised on other threads reach the model on its own thread.
    void noticesFromOtherThreads()
    {
        auto model{m_fixture.makeModel(m_fixture.createWallet("notices"))};
        QSignalSpy unload{model.get(), &WalletModel::unload};
        QThread* seen_on{nullptr};
        QSignalSpy progress{model.get(), &WalletModel::showProgress};
        QThread* gui{QThread::currentThread()};
        QObject::connect(model.get(), &WalletModel::unload, model.get(), [&] { seen_on = QThread::currentThread(); });
        std::thread rescan{[&] { m_fixture.rpc("rescanblockchain", {"0", "5"}, "notices"); }};
        rescan.join();
        QVERIFY(WaitFor([&] { return progress.count() >= 2; }));
        QCOMPARE(progress.last().at(1).toInt(), 100);

        // The call returns once the GUI let go of the wallet, as the wallet
        // controller does on unload.
        std::thread unloader{[&] { m_fixture.rpc("unloadwallet", {}, "notices"); }};
        QVERIFY(WaitFor([&] { return unload.count() == 1; }));
        model.reset();
        unloader.join();
        QCOMPARE(seen_on, gui);
    }
};

QUENDAL_QT_TEST(WalletModelTests);

#include "walletmodel_tests.moc"
