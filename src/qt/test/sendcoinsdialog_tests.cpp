#include <qt/test/walletutil.h>

#include <key_io.h>
#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/quendalamountfield.h>
#include <qt/quendalunits.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/walletmodel.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <wallet/walletconstants.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <array>
#include <functional>

namespace {
constexpr const char* RED_EDIT{"QValidatedLineEdit { border: 3px solid #FF8080}"};
constexpr const char* RED_AMOUNT{"border: 3px solid #FF8080"};
constexpr unsigned int STYLE_WARNING{0x10000401};
constexpr unsigned int STYLE_ERROR{0x10000402};

std::string Payee(uint8_t fill, bool legacy = false)
{
    std::array<uint8_t, 20> bytes;
    bytes.fill(fill);
    if (legacy) return FormatAddress(PKHash{Blob160{bytes}});
    return FormatAddress(WitnessV0KeyHash{Blob160{bytes}});
}

//! Runs fn on the first modal widget of type T once it is up, while the
//! returned watcher lives (it polls the event loop).
template <typename T>
[[nodiscard]] std::unique_ptr<QTimer> WhenModal(std::function<void(T*)> fn)
{
    auto timer{std::make_unique<QTimer>()};
    timer->setInterval(20);
    QTimer* t{timer.get()};
    QObject::connect(t, &QTimer::timeout, [t, fn] {
        if (auto* w{qobject_cast<T*>(QApplication::activeModalWidget())}) {
            t->stop();
            fn(w);
        }
    });
    timer->start();
    return timer;
}

//! A JSON-RPC call over loopback HTTP with basic authentication.
UniValue HttpRpc(int port, const std::string& method, const std::string& params = "[]")
{
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", port);
    if (!socket.waitForConnected(5000)) return {};
    const std::string body{R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}"};
    const std::string request{"POST / HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                              Base64Encode(std::string_view{"peer:peerpass"}) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body};
    socket.write(request.data(), qint64(request.size()));
    QByteArray reply;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000)) reply += socket.readAll();
    reply += socket.readAll();
    const qsizetype start{reply.indexOf("\r\n\r\n")};
    UniValue v;
    if (start < 0 || !v.parse_json(reply.mid(start + 4).toStdString())) return {};
    return v.find_member("result");
}
} // namespace

/** The send page over a funded wallet of a regtest node in this process,
 *  with a quendald peer that receives what is sent. */
class SendCoinsDialogTests : public QObject
{
    Q_OBJECT

    WalletTestFixture m_fixture;
    std::unique_ptr<WalletModel> m_model;
    std::unique_ptr<SendCoinsDialog> m_page;
    int m_peer_rpc{0};

    template <typename T>
    T* find(const char* name, QWidget* in = nullptr)
    {
        T* w{(in ? in : m_page.get())->findChild<T*>(name)};
        if (!w) qFatal("no widget %s", name);
        return w;
    }
    QList<SendCoinsEntry*> rows()
    {
        QList<SendCoinsEntry*> out;
        // Rows the page let go of are deleted later.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (SendCoinsEntry* e : m_page->findChildren<SendCoinsEntry*>()) {
            if (!e->isHidden()) out << e;
        }
        return out;
    }
    void fillRow(SendCoinsEntry* row, const QString& address, const QString& amount, bool subtract = false)
    {
        find<QValidatedLineEdit>("payTo", row)->setText(address);
        auto* spin{find<QuendalAmountField>("payAmount", row)->findChild<QLineEdit*>()};
        spin->setText(amount);
        find<QCheckBox>("checkboxSubtractFeeFromAmount", row)->setChecked(subtract);
    }
    //! Presses Send; the confirmation, if one comes, is answered with
    //! answer once that button is enabled. Whether one came.
    bool pressSend(QMessageBox::StandardButton answer)
    {
        bool asked{false};
        auto watcher{WhenModal<SendConfirmationDialog>([answer, &asked](SendConfirmationDialog* box) {
            asked = true;
            QAbstractButton* b{box->button(answer)};
            WaitFor([b] { return b->isEnabled(); }, 5000);
            b->click();
        })};
        find<QPushButton>("sendButton")->click();
        return asked;
    }
    UniValue decoded(const Txid& txid)
    {
        const UniValue hex{m_fixture.rpc("getrawtransaction", {txid.ToHexString()}, "sender")};
        return m_fixture.rpc("decoderawtransaction", {hex.get_str()});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QSettings{}.clear();
        QVERIFY(m_fixture.start({"-maxtxfee=0.05", "-walletrbf=1"}));
        auto wallet{m_fixture.createWallet("sender")};
        QVERIFY(wallet);
        m_model = m_fixture.makeModel(std::move(wallet));
        m_fixture.fund("sender");
        m_model->startPollBalance();
        QVERIFY(WaitFor([&] { return m_model->cachedBalances().trusted_total == 50 * COIN; }));
        m_peer_rpc = FreeLoopbackPort();
        QVERIFY(m_fixture.startPeer("peer", {"-server=1", QString("-rpcport=%1").arg(m_peer_rpc),
                                             "-rpcbind=127.0.0.1", "-rpcallowip=127.0.0.1", "-rpcuser=peer",
                                             "-rpcpassword=peerpass", "-disablewallet=1"}));
        m_page = std::make_unique<SendCoinsDialog>(m_fixture.style.get());
        m_page->attachClientModel(m_fixture.client.get());
        m_page->attachWalletModel(m_model.get());
        m_page->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_page.get()));
    }

    void cleanupTestCase()
    {
        m_page.reset();
        m_model.reset();
        m_fixture.stop();
    }

    void keyboardSend()
    {
        const QString payee{QString::fromStdString(Payee(1))};
        QSignalSpy sent{m_page.get(), &SendCoinsDialog::coinsSent};
        QCOMPARE(find<QPushButton>("sendButton")->text(), QString{"S&end"});
        QVERIFY(find<QLabel>("labelBalance")->text().startsWith("50.00000000"));

        SendCoinsEntry* row{rows().value(0)};
        QVERIFY(row);
        auto* pay_to{find<QValidatedLineEdit>("payTo", row)};
        pay_to->setFocus();
        QTest::keyClicks(pay_to, payee);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // the label
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // the amount
        QTest::keyClicks(QApplication::focusWidget(), "1,5");
        QCOMPARE(find<QuendalAmountField>("payAmount", row)->findChild<QLineEdit*>()->text(), QString{"1.5"});

        // Enter at once answers with the default, Cancel; the row stays.
        QStringList captions;
        auto cancel{WhenModal<SendConfirmationDialog>([&](SendConfirmationDialog* box) {
            QAbstractButton* yes{box->button(QMessageBox::Yes)};
            captions << yes->text() + (yes->isEnabled() ? "+" : "-");
            QTest::keyClick(box, Qt::Key_Return);
        })};
        find<QPushButton>("sendButton")->setFocus();
        QTest::keyClick(find<QPushButton>("sendButton"), Qt::Key_Space);
        QCOMPARE(captions, QStringList{"Send (3)-"});
        QCOMPARE(sent.count(), 0);
        QCOMPARE(pay_to->text(), payee);

        // Now through the countdown.
        auto confirm{WhenModal<SendConfirmationDialog>([&](SendConfirmationDialog* box) {
            QAbstractButton* yes{box->button(QMessageBox::Yes)};
            auto* tick{new QTimer(box)};
            QObject::connect(tick, &QTimer::timeout, box, [&captions, yes] {
                const QString seen{yes->text() + (yes->isEnabled() ? "+" : "-")};
                if (captions.isEmpty() || captions.back() != seen) captions << seen;
                if (yes->isEnabled()) yes->click();
            });
            tick->start(50);
        })};
        captions.clear();
        QTest::keyClick(find<QPushButton>("sendButton"), Qt::Key_Space);
        QCOMPARE(captions, (QStringList{"Send (3)-", "Send (2)-", "Send (1)-", "Send+"}));
        QCOMPARE(sent.count(), 1);
        const Txid txid{sent.at(0).at(0).value<Txid>()};

        // The page is left with one empty row; the peer has the transaction.
        QCOMPARE(rows().size(), 1);
        QVERIFY(rows().front()->isEmptyRow());
        QVERIFY(WaitFor([&] {
            const UniValue pool{HttpRpc(m_peer_rpc, "getrawmempool")};
            if (!pool.is_array()) return false;
            for (const UniValue& id : pool.element_values()) {
                if (id.get_str() == txid.ToHexString()) return true;
            }
            return false;
        }, 30000));
        const UniValue tx{decoded(txid)};
        bool paid{false};
        for (const UniValue& out : tx.find_member("vout").element_values()) {
            if (out.find_member("scriptPubKey").find_member("address").get_str() == payee.toStdString()) {
                paid = out.find_member("value").raw_text() == "1.50000000";
            }
        }
        QVERIFY(paid);
    }

    void rowAndBuildChecks_data()
    {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QStringList>("amounts");
        QTest::addColumn<qlonglong>("custom_fee");
        QTest::addColumn<QString>("red"); // fields of the first row marked invalid
        QTest::addColumn<bool>("confirmation");
        QTest::addColumn<QString>("message");
        QTest::addColumn<uint>("style");
        const QString good{QString::fromStdString(Payee(2))};
        const QString legacy{QString::fromStdString(Payee(3, true))};
        const QString other_net{"qd1qqyqszqgpqyqszqgpqyqszqgpqyqszqgpqqqqqq"};
        QTest::newRow("empty row") << QStringList{""} << QStringList{""} << 0LL << "address amount" << false << ""
                                   << 0u;
        QTest::newRow("invalid address") << QStringList{other_net} << QStringList{"1"} << 0LL << "address" << false
                                         << "" << 0u;
        QTest::newRow("zero") << QStringList{good} << QStringList{"0"} << 0LL << "amount" << false << "" << 0u;
        QTest::newRow("dust to a legacy address") << QStringList{legacy} << QStringList{"0.00000545"} << 0LL
                                                  << "amount" << false << "" << 0u;
        QTest::newRow("just above dust") << QStringList{legacy} << QStringList{"0.00000546"} << 0LL << "" << true
                                         << "" << 0u;
        QTest::newRow("invalid address skips the dust test") << QStringList{other_net} << QStringList{"0.00000001"}
                                                             << 0LL << "address" << false << "" << 0u;
        QTest::newRow("repeated address")
            << QStringList{good, good} << QStringList{"1", "2"} << 0LL << "" << false
            << "Duplicate address found: addresses should only be used once each." << STYLE_WARNING;
        QTest::newRow("over balance") << QStringList{good} << QStringList{"1000"} << 0LL << "" << false
                                      << "The amount exceeds your balance." << STYLE_WARNING;
        // The wallet itself refuses a fee above its maximum, with its own message
        // from the wallet model, and the page adds the creation failure.
        QTest::newRow("fee above the wallet maximum") << QStringList{good} << QStringList{"1"} << qlonglong{COIN}
                                                      << "" << false << "Transaction creation failed!" << STYLE_ERROR;
    }

    void rowAndBuildChecks()
    {
        QFETCH(QStringList, addresses);
        QFETCH(QStringList, amounts);
        QFETCH(qlonglong, custom_fee);
        QFETCH(QString, red);
        QFETCH(bool, confirmation);
        QFETCH(QString, message);
        QFETCH(uint, style);
        m_page->clear();
        for (int i = 1; i < addresses.size(); ++i) m_page->addEntry();
        for (int i = 0; i < addresses.size(); ++i) fillRow(rows().at(i), addresses[i], amounts[i]);
        if (custom_fee) {
            find<QRadioButton>("radioCustomFee")->click();
            find<QuendalAmountField>("customFee")->setAmountValue(custom_fee);
        }
        QSignalSpy messages{m_page.get(), &SendCoinsDialog::message};
        QSignalSpy wallet_messages{m_model.get(), &WalletModel::message};
        QCOMPARE(pressSend(QMessageBox::Cancel), confirmation);
        QCOMPARE(wallet_messages.count(), style == STYLE_ERROR ? 1 : 0);
        if (style == STYLE_ERROR) {
            QCOMPARE(wallet_messages.at(0).at(0).toString(), QString{"Send Coins"});
            QVERIFY(wallet_messages.at(0).at(1).toString().contains("fee", Qt::CaseInsensitive));
            QCOMPARE(wallet_messages.at(0).at(2).toUInt(), STYLE_ERROR);
        }
        find<QRadioButton>("radioSmartFee")->click();

        SendCoinsEntry* first{rows().front()};
        QCOMPARE(find<QValidatedLineEdit>("payTo", first)->styleSheet(),
                 QString{red.contains("address") ? RED_EDIT : ""});
        QCOMPARE(find<QuendalAmountField>("payAmount", first)->findChild<AmountSpinBox*>()->styleSheet(),
                 QString{red.contains("amount") ? RED_AMOUNT : ""});
        // The page messages only what the build refused; the rows stay.
        QCOMPARE(messages.count(), message.isEmpty() ? 0 : 1);
        if (!message.isEmpty()) {
            QCOMPARE(messages.at(0).at(0).toString(), QString{"Send Coins"});
            QCOMPARE(messages.at(0).at(1).toString(), message);
            QCOMPARE(messages.at(0).at(2).toUInt(), style);
        }
        QCOMPARE(find<QValidatedLineEdit>("payTo", first)->text(), addresses[0]);
    }

    // With the fee taken from two recipients, each is recorded with what its
    // output actually pays.
    void subtractFeeFromTwo()
    {
        m_page->clear();
        m_page->addEntry();
        const QString a{QString::fromStdString(Payee(4))}, b{QString::fromStdString(Payee(5))};
        fillRow(rows().at(0), a, "1", true);
        fillRow(rows().at(1), b, "2", true);
        QSignalSpy recorded{m_model.get(), &WalletModel::coinsSent};
        QSignalSpy sent{m_page.get(), &SendCoinsDialog::coinsSent};
        QVERIFY(pressSend(QMessageBox::Yes));
        QCOMPARE(sent.count(), 1);
        QCOMPARE(recorded.count(), 2);
        const UniValue tx{decoded(sent.at(0).at(0).value<Txid>())};
        std::map<std::string, CAmount> outputs;
        for (const UniValue& out : tx.find_member("vout").element_values()) {
            CAmount value{0};
            QVERIFY(QuendalUnits::ParseAmount(QuendalUnit::QDX, QString::fromStdString(out.find_member("value").raw_text()), &value));
            outputs[out.find_member("scriptPubKey").find_member("address").get_str()] = value;
        }
        CAmount taken{0};
        for (int i = 0; i < 2; ++i) {
            const auto rcp{recorded.at(i).at(1).value<SendCoinsRecipient>()};
            QCOMPARE(rcp.amount, outputs.at(rcp.address.toStdString()));
            taken += rcp.amount;
        }
        QVERIFY(outputs.at(a.toStdString()) < COIN && outputs.at(b.toStdString()) < 2 * COIN);
        QVERIFY(taken > 3 * COIN - COIN / 100);
    }

    void replaceByFeeBox_data()
    {
        QTest::addColumn<bool>("rbf");
        QTest::newRow("signalling") << true;
        QTest::newRow("final") << false;
    }

    void replaceByFeeBox()
    {
        QFETCH(bool, rbf);
        m_page->clear();
        fillRow(rows().front(), QString::fromStdString(Payee(6)), "0.1");
        find<QCheckBox>("optInRBF")->setChecked(rbf);
        QSignalSpy sent{m_page.get(), &SendCoinsDialog::coinsSent};
        QVERIFY(pressSend(QMessageBox::Yes));
        QCOMPARE(sent.count(), 1);
        const UniValue tx{decoded(sent.at(0).at(0).value<Txid>())};
        for (const UniValue& in : tx.find_member("vin").element_values()) {
            const auto sequence{in.find_member("sequence").AsInteger<int64_t>()};
            QCOMPARE(sequence < 0xfffffffe, rbf);
        }
        find<QCheckBox>("optInRBF")->setChecked(true);
    }

    void feeSectionFirstStartAndRestore()
    {
        QSettings settings;
        for (const char* key : {"fFeeSectionMinimized", "nFeeRadio", "nTransactionFee", "nConfTarget",
                                "nSmartFeeSliderPosition"}) {
            settings.remove(key);
        }
        const CAmount required{m_model->walletInterface().getRequiredFeeFor(1000)};
        QVERIFY(required > 0);
        {
            SendCoinsDialog page{m_fixture.style.get()};
            QCOMPARE(settings.value("fFeeSectionMinimized"), QVariant{true});
            QCOMPARE(settings.value("nFeeRadio").toInt(), 0);
            QCOMPARE(settings.value("nSmartFeeSliderPosition").toInt(), 0);
            page.attachWalletModel(m_model.get());
            page.show();
            QVERIFY(find<QRadioButton>("radioSmartFee", &page)->isChecked());
            // Regtest's default target of 6 blocks is offered as it stands.
            QCOMPARE(find<QComboBox>("confTargetSelector", &page)->currentIndex(), 2);
            QCOMPARE(find<QComboBox>("confTargetSelector", &page)->count(), 9);
            QCOMPARE(find<QuendalAmountField>("customFee", &page)->amountValue(), required);
            QVERIFY(find<QLabel>("labelFeeMinimized", &page)->isVisible());
            QVERIFY(!find<QFrame>("frameFeeSelection", &page)->isVisible());
            // A fresh node has no estimates: the fallback fee and its warning.
            auto* warning{find<QLabel>("fallbackFeeWarningLabel", &page)};
            QVERIFY(warning->isVisible());
            QVERIFY(warning->styleSheet().startsWith("QLabel { color: #"));
            QVERIFY(!find<QLabel>("labelSmartFee2", &page)->isHidden());
            QCOMPARE(find<QLabel>("labelFeeEstimation", &page)->text(), QString{});
            QCOMPARE(find<QLabel>("labelSmartFee", &page)->text(), QString{"0.00020000 ZLTA/kvB"});
            QCOMPARE(find<QLabel>("labelFeeMinimized", &page)->text(), QString{"0.00020000 ZLTA/kvB"});

            find<QPushButton>("buttonChooseFee", &page)->click();
            QVERIFY(find<QFrame>("frameFeeSelection", &page)->isVisible());
            find<QRadioButton>("radioCustomFee", &page)->click();
            QVERIFY(!find<QComboBox>("confTargetSelector", &page)->isEnabled());
            QVERIFY(find<QuendalAmountField>("customFee", &page)->findChild<AmountSpinBox*>()->isEnabled());
            find<QuendalAmountField>("customFee", &page)->setAmountValue(required + 5000);
            find<QComboBox>("confTargetSelector", &page)->setCurrentIndex(4);
        }
        QCOMPARE(settings.value("fFeeSectionMinimized"), QVariant{false});
        QCOMPARE(settings.value("nFeeRadio").toInt(), 1);
        QCOMPARE(settings.value("nConfTarget").toInt(), 24);
        QCOMPARE(settings.value("nTransactionFee").toLongLong(), qlonglong{required + 5000});

        SendCoinsDialog page{m_fixture.style.get()};
        page.attachWalletModel(m_model.get());
        page.show();
        QVERIFY(find<QRadioButton>("radioCustomFee", &page)->isChecked());
        QCOMPARE(find<QuendalAmountField>("customFee", &page)->amountValue(), required + 5000);
        QCOMPARE(find<QComboBox>("confTargetSelector", &page)->currentIndex(), 4);
        QVERIFY(find<QFrame>("frameFeeSelection", &page)->isVisible());
        find<QPushButton>("buttonMinimizeFee", &page)->click();
        QCOMPARE(find<QLabel>("labelFeeMinimized", &page)->text(),
                 QuendalUnits::FormatAmountWithUnit(QuendalUnit::QDX, required + 5000) + "/kvB");
    }

    void feeSettingsMigrate_data()
    {
        QTest::addColumn<QVariant>("slider");
        QTest::addColumn<QVariant>("fee");
        QTest::addColumn<bool>("attach");
        QTest::addColumn<int>("radio");
        QTest::addColumn<int>("stored_target");
        QTest::addColumn<CAmount>("custom");
        // An older slider's position 10 was the target 15, which offers 24.
        QTest::newRow("slider position") << QVariant{10} << QVariant{} << true << 0 << 24 << CAmount{-1};
        // A stored fee without a radio choice was a custom fee.
        QTest::newRow("stored fee chooses custom") << QVariant{} << QVariant{qlonglong{50000}} << true << 1 << 6
                                                   << CAmount{50000};
        // A custom fee below the wallet's required fee is raised to it.
        QTest::newRow("custom raised to required") << QVariant{} << QVariant{qlonglong{1}} << true << 1 << 6
                                                   << CAmount{-1};
        // Destroyed before a wallet came, no target is selected: 2 is stored.
        QTest::newRow("no wallet attached") << QVariant{} << QVariant{} << false << 0 << 2 << CAmount{0};
    }

    void feeSettingsMigrate()
    {
        QFETCH(QVariant, slider);
        QFETCH(QVariant, fee);
        QFETCH(bool, attach);
        QFETCH(int, radio);
        QFETCH(int, stored_target);
        QFETCH(CAmount, custom);
        QSettings settings;
        for (const char* key : {"fFeeSectionMinimized", "nFeeRadio", "nTransactionFee", "nConfTarget",
                                "nSmartFeeSliderPosition"}) {
            settings.remove(key);
        }
        if (slider.isValid()) settings.setValue("nSmartFeeSliderPosition", slider);
        if (fee.isValid()) settings.setValue("nTransactionFee", fee);
        const CAmount required{m_model->walletInterface().getRequiredFeeFor(1000)};
        {
            SendCoinsDialog page{m_fixture.style.get()};
            if (attach) page.attachWalletModel(m_model.get());
            QCOMPARE(find<QRadioButton>(radio ? "radioCustomFee" : "radioSmartFee", &page)->isChecked(), true);
            if (attach) {
                QCOMPARE(find<QuendalAmountField>("customFee", &page)->amountValue(), custom < 0 ? required : custom);
                if (slider.isValid()) {
                    QVERIFY(!settings.contains("nSmartFeeSliderPosition"));
                    QCOMPARE(settings.value("nConfTarget").toInt(), 15);
                }
            }
        }
        QCOMPARE(settings.value("nConfTarget").toInt(), stored_target);
    }
};

QUENDAL_QT_TEST(SendCoinsDialogTests);
#include "sendcoinsdialog_tests.moc"
