/*
 * Drives the send page through its widgets, by clicks, key presses and dialog answers, and checks
 * the transactions, messages and stored settings that result. initTestCase starts the node, funds
 * a wallet, starts a peer and shows one page that many tests share; the fee setting, watch-only
 * and signer tests build pages of their own. Pressing Send blocks while a dialog is open, so the
 * answer is armed beforehand by WhenModal or WithModals, whose timers fire inside the dialog's
 * event loop. Qt runs the slots in the order they are declared, and wallet, balance and settings
 * carry over from one to the next.
 */
#include <qt/test/walletutil.h>

#include <key_io.h>
#include <qt/addresstablemodel.h>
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
#include <QDebug>
#include <QFrame>
#include <QFile>
#include <QFileInfo>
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
#include <QToolButton>

#include <array>
#include <functional>

namespace {
// The tests compare whole style sheets, so these strings have to match what the widgets set down
// to the spaces.
constexpr const char* RED_EDIT{"QValidatedLineEdit { border: 3px solid #FF8080}"};
constexpr const char* RED_AMOUNT{"border: 3px solid #FF8080"};
// Compared with the third argument of the message signals. rowAndBuildChecks also uses STYLE_ERROR
// to pick out the case in which the wallet model sends a message as well as the page.
constexpr unsigned int STYLE_WARNING{0x10000401};
constexpr unsigned int STYLE_ERROR{0x10000402};

// Builds an address from a hash of twenty equal bytes, so Payee(1) is twenty times 0x01 and
// different numbers give different addresses. Each test uses numbers of its own, which keeps one
// test's labels and payments out of another's checks. With legacy set, the same bytes become a
// public key hash address instead of a witness one.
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
    // The caller has to keep the returned timer in a variable: dropping it ends the watch before a
    // dialog can appear.
    auto timer{std::make_unique<QTimer>()};
    timer->setInterval(20);
    // The lambda gets the raw pointer because ownership moves to the caller. The connection
    // belongs to the timer and ends with it, so the pointer cannot dangle inside the lambda.
    QTimer* t{timer.get()};
    QObject::connect(t, &QTimer::timeout, [t, fn] {
        // The cast gives null both without a modal widget and for one of another type; in either
        // case the timer simply goes on polling.
        if (auto* w{qobject_cast<T*>(QApplication::activeModalWidget())}) {
            // Stopped before fn runs, because fn may wait in an event loop of its own, as
            // AnswerWhenReady does, and the next tick would then call it again for the same
            // dialog.
            t->stop();
            fn(w);
        }
    });
    timer->start();
    return timer;
}

//! Runs action while every modal widget that comes up is given to handle
//! (one at a time: the poll waits while handle runs its own event loops).
void WithModals(const std::function<void()>& action, const std::function<void(QWidget*)>& handle)
{
    // Captured by reference along with handle, which is fine because the timer dies when this
    // function returns, after action is through with its dialogs.
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal{QApplication::activeModalWidget()};
        if (!modal) return;
        // Without the stop, a tick during handle's own waiting would hand over the same dialog a
        // second time. The restart afterwards is what lets a chain of dialogs be answered one
        // after the other.
        poll.stop();
        handle(modal);
        poll.start();
    });
    poll.start();
    // Blocks for as long as action has dialogs open; the ticks arrive through the event loops
    // those dialogs run.
    action();
}

//! Waits for the confirmation's button to come out of the countdown and presses it.
void AnswerWhenReady(SendConfirmationDialog* box, QMessageBox::StandardButton answer)
{
    // The dialog must have this button, since the pointer is used unchecked.
    QAbstractButton* b{box->button(answer)};
    // click does nothing on a disabled button, so the wait has to come first. Five seconds leave
    // room for a countdown that starts at 3.
    WaitFor([b] { return b->isEnabled(); }, 5000);
    b->click();
}

//! importdescriptors parameters for the descriptors (listdescriptors entries).
UniValue ImportParams(const std::vector<UniValue>& descriptors, const UniValue& timestamp)
{
    // The command takes one argument that is itself an array, so the requests are wrapped twice:
    // two descriptors give params of the form [[request, request]].
    UniValue requests{UniValue::VARR};
    for (const UniValue& d : descriptors) {
        UniValue r{UniValue::VOBJ};
        r.set_member("desc", d.find_member("desc"));
        // Callers choose how far back the wallet should look: 0 for the watch-only wallet, which
        // must find coins received earlier, and "now" for the peer's wallet, which only has to
        // sign.
        r.set_member("timestamp", timestamp);
        r.set_member("active", true);
        r.set_member("internal", d.find_member("internal"));
        r.set_member("range", d.find_member("range"));
        requests.append(r);
    }
    UniValue params{UniValue::VARR};
    params.append(requests);
    return params;
}

//! A JSON-RPC call over loopback HTTP with basic authentication.
UniValue HttpRpc(int port, const std::string& method, const std::string& params = "[]")
{
    // Gives a null value when the peer cannot be reached, the reply has no header end or the body
    // is not JSON, and also when the reply carries no result. Callers can therefore retry or test
    // for null without telling these apart.
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", port);
    if (!socket.waitForConnected(5000)) return {};
    // params is pasted in as JSON text and method is not escaped, so callers pass text that is
    // already valid JSON, such as ["keys", false, true].
    const std::string body{R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}"};
    // HTTP/1.0 is asked for so that the server closes the connection after its answer; the read
    // loop below ends on that. The user and password have to be the ones initTestCase starts the
    // peer with.
    const std::string request{"POST / HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                              Base64Encode(std::string_view{"peer:peerpass"}) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body};
    socket.write(request.data(), qint64(request.size()));
    QByteArray reply;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000)) reply += socket.readAll();
    // Bytes that came in together with the disconnect are still in the socket's buffer when the
    // loop ends.
    reply += socket.readAll();
    const qsizetype start{reply.indexOf("\r\n\r\n")};
    UniValue v;
    // The 4 is the length of the empty line that separates headers from body.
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
    // cleanupTestCase destroys the page first, then the wallet models, and stops the node last, so
    // that nothing is left pointing at something already gone.
    std::unique_ptr<WalletModel> m_model;
    std::unique_ptr<SendCoinsDialog> m_page;
    // Created by the first row of watchOnlyCreateUnsigned and used again by the second.
    std::unique_ptr<WalletModel> m_watch;
    // Path of the JSON file that tells the test signer what to answer. The path is fixed on the
    // node's command line, so a test changes the signer's behaviour by rewriting the file.
    QString m_scenario;
    // Created by the first row of externalSigner, together with the two strings below, and used
    // again by the second.
    std::unique_ptr<WalletModel> m_hww;
    // A JSON array of command words that signs a PSBT with the peer's wallet.
    std::string m_sign_with;
    // The scenario's members for enumerate and getdescriptors without the outer braces, so that
    // each row can append a signtx member of its own.
    std::string m_signer_base;

    void writeScenario(const std::string& json)
    {
        // Truncating drops the former scenario, and the file is closed when the function returns,
        // so a signer started afterwards sees the complete new text.
        QFile file(m_scenario);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json.data(), qint64(json.size()));
    }
    //! The wallet's active wpkh descriptors, receiving and change.
    std::pair<UniValue, UniValue> wpkhDescriptors(const std::string& wallet, bool with_private)
    {
        UniValue receive, change;
        const UniValue list{m_fixture.rpc("listdescriptors", {with_private ? "true" : "false"}, wallet)};
        for (const UniValue& d : list.find_member("descriptors").element_values()) {
            // The prefix test skips the other descriptor kinds, including a nested sh(wpkh(...)),
            // which does not start with wpkh. If nothing matches, the value concerned stays null.
            if (!d.find_member("desc").get_str().starts_with("wpkh(")) continue;
            (d.find_member("internal").as_bool() ? change : receive) = d;
        }
        return {receive, change};
    }
    // Chosen in initTestCase before the peer starts, and the port that HttpRpc calls go to.
    int m_peer_rpc{0};

    template <typename T>
    T* find(const char* name, QWidget* in = nullptr)
    {
        // Searches the shared page unless another widget is given. Tests with a page of their own
        // have to pass it, or they would quietly work on the shared one.
        T* w{(in ? in : m_page.get())->findChild<T*>(name)};
        // Aborts the run rather than returning null, so callers can use the result unchecked.
        if (!w) qFatal("no widget %s", name);
        return w;
    }
    QList<SendCoinsEntry*> rows()
    {
        // Calling this also destroys the rows the page has dropped, so a row pointer obtained
        // before a removal must not be used afterwards. Callers index the list and count on an
        // added row coming after the earlier ones.
        QList<SendCoinsEntry*> out;
        // Rows the page let go of are deleted later.
        QCoreApplication::processEvents();
        // processEvents alone may leave deferred deletions pending, and a dropped row would still
        // be found; asking for them by type carries them out now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (SendCoinsEntry* e : m_page->findChildren<SendCoinsEntry*>()) {
            // isHidden looks at the row's own flag and not at its parents, so a row counts even
            // while the page itself is not on screen.
            if (!e->isHidden()) out << e;
        }
        return out;
    }
    void fillRow(SendCoinsEntry* row, const QString& address, const QString& amount, bool subtract = false)
    {
        find<QValidatedLineEdit>("payTo", row)->setText(address);
        // The amount is entered as text, not as a value, so that a row can also be left without
        // one, as the "empty row" case needs.
        auto* spin{find<QuendalAmountField>("payAmount", row)->findChild<QLineEdit*>()};
        spin->setText(amount);
        find<QCheckBox>("checkboxSubtractFeeFromAmount", row)->setChecked(subtract);
    }
    //! Presses Send; the confirmation, if one comes, is answered with
    //! answer once that button is enabled. Whether one came.
    bool pressSend(QMessageBox::StandardButton answer)
    {
        // Stays false when the page refuses the rows and no confirmation appears. In that case the
        // watcher never fires and ends with this function.
        bool asked{false};
        auto watcher{WhenModal<SendConfirmationDialog>([answer, &asked](SendConfirmationDialog* box) {
            asked = true;
            AnswerWhenReady(box, answer);
        })};
        // Returns only once the confirmation has been closed, so asked is settled on the next
        // line.
        find<QPushButton>("sendButton")->click();
        return asked;
    }
    UniValue decoded(const Txid& txid)
    {
        // The first call returns the serialised transaction as hex, the second turns it into an
        // object. Tests call this right after sending, while the node still has the transaction at
        // hand.
        const UniValue hex{m_fixture.rpc("getrawtransaction", {txid.ToHexString()}, "sender")};
        return m_fixture.rpc("decoderawtransaction", {hex.get_str()});
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The page reads its fee settings from here, so leftovers of an earlier run would change
        // what the tests find.
        QSettings{}.clear();
        m_scenario = QString::fromStdString(fs::PathToUtf8(TestTempDir() / "signer-scenario.json"));
        // The signer command given to the node names this file, so it gets an empty scenario
        // before the node starts.
        writeScenario("{}");
        const std::string signer{"-signer=python3 " + std::string{QT_TESTCASE_SOURCEDIR} +
                                 "/../../../test/functional/mocks/signer.py --scenario=" + m_scenario.toStdString()};
        // The low -maxtxfee serves the "fee above the wallet maximum" case: at 1 coin per 1000
        // bytes, a transaction of more than 50 bytes already costs over 0.05.
        QVERIFY(m_fixture.start({"-maxtxfee=0.05", "-walletrbf=1", signer}));
        auto wallet{m_fixture.createWallet("sender")};
        QVERIFY(wallet);
        m_model = m_fixture.makeModel(std::move(wallet));
        m_fixture.fund("sender");
        m_model->startPollBalance();
        // The balance comes in by polling. Waiting for exactly 50 matters, since keyboardSend
        // compares the displayed figure.
        QVERIFY(WaitFor([&] { return m_model->cachedBalances().trusted_total == 50 * COIN; }));
        m_peer_rpc = FreeLoopbackPort();
        QVERIFY(m_fixture.startPeer("peer", {"-server=1", QString("-rpcport=%1").arg(m_peer_rpc),
                                             "-rpcbind=127.0.0.1", "-rpcallowip=127.0.0.1", "-rpcuser=peer",
                                             "-rpcpassword=peerpass"}));
        m_page = std::make_unique<SendCoinsDialog>(m_fixture.style.get());
        m_page->attachClientModel(m_fixture.client.get());
        m_page->attachWalletModel(m_model.get());
        m_page->show();
        // Later tests ask for visibility and send key presses to the focused widget, both of which
        // need the window to be really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(m_page.get()));
    }

    void cleanupTestCase()
    {
        // The page goes before the models it uses, and the models before the node they talk to.
        m_page.reset();
        m_watch.reset();
        m_hww.reset();
        m_model.reset();
        m_fixture.stop();
    }

    void keyboardSend()
    {
        const QString payee{QString::fromStdString(Payee(1))};
        QSignalSpy sent{m_page.get(), &SendCoinsDialog::coinsSent};
        QCOMPARE(find<QPushButton>("sendButton")->text(), QString{"S&end"});
        // This holds only while nothing has been spent, so the test has to stay the first one that
        // sends. The unit follows the number, hence the prefix comparison.
        QVERIFY(find<QLabel>("labelBalance")->text().startsWith("50.00000000"));

        SendCoinsEntry* row{rows().value(0)};
        QVERIFY(row);
        auto* pay_to{find<QValidatedLineEdit>("payTo", row)};
        pay_to->setFocus();
        QTest::keyClicks(pay_to, payee);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // the label
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // the amount
        // A typed comma is taken as the decimal point, so 1,5 reads back as 1.5.
        QTest::keyClicks(QApplication::focusWidget(), "1,5");
        QCOMPARE(find<QuendalAmountField>("payAmount", row)->findChild<QLineEdit*>()->text(), QString{"1.5"});

        // Enter at once answers with the default, Cancel; the row stays.
        QStringList captions;
        auto cancel{WhenModal<SendConfirmationDialog>([&](SendConfirmationDialog* box) {
            QAbstractButton* yes{box->button(QMessageBox::Yes)};
            // The suffix records the button's state: "Send (3)-" is the caption at the start of
            // the countdown with the button disabled, "Send+" the final one with it enabled.
            captions << yes->text() + (yes->isEnabled() ? "+" : "-");
            QTest::keyClick(box, Qt::Key_Return);
        })};
        find<QPushButton>("sendButton")->setFocus();
        QTest::keyClick(find<QPushButton>("sendButton"), Qt::Key_Space);
        // One entry shows that the dialog came up once, and the minus that Return was pressed
        // while sending was still locked.
        QCOMPARE(captions, QStringList{"Send (3)-"});
        QCOMPARE(sent.count(), 0);
        QCOMPARE(pay_to->text(), payee);

        // Now through the countdown.
        auto confirm{WhenModal<SendConfirmationDialog>([&](SendConfirmationDialog* box) {
            QAbstractButton* yes{box->button(QMessageBox::Yes)};
            // Owned by the dialog, so it stops with it. It cannot live on the stack, because this
            // handler returns while the countdown goes on.
            auto* tick{new QTimer(box)};
            QObject::connect(tick, &QTimer::timeout, box, [&captions, yes] {
                const QString seen{yes->text() + (yes->isEnabled() ? "+" : "-")};
                // Many ticks see the same caption; dropping equal neighbours leaves one entry for
                // each change, which is what the comparison below expects.
                if (captions.isEmpty() || captions.back() != seen) captions << seen;
                if (yes->isEnabled()) yes->click();
            });
            tick->start(50);
        })};
        // The first watcher stopped its own timer when it fired, so only the second one answers
        // the next dialog. No event loop has run since it was armed, so nothing recorded is lost
        // here.
        captions.clear();
        QTest::keyClick(find<QPushButton>("sendButton"), Qt::Key_Space);
        QCOMPARE(captions, (QStringList{"Send (3)-", "Send (2)-", "Send (1)-", "Send+"}));
        QCOMPARE(sent.count(), 1);
        // The signal's first argument is the id of the transaction; the other tests read it the
        // same way.
        const Txid txid{sent.at(0).at(0).value<Txid>()};

        // The page is left with one empty row; the peer has the transaction.
        QCOMPARE(rows().size(), 1);
        QVERIFY(rows().front()->isEmptyRow());
        QVERIFY(WaitFor([&] {
            // HttpRpc returns null on a failed call, which the array test turns into another try.
            // Passing the transaction on to the peer takes time, so up to 30 seconds are allowed.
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
                // Compared as text, which avoids floating point and also pins the eight decimals.
                paid = out.find_member("value").raw_text() == "1.50000000";
            }
        }
        QVERIFY(paid);
    }

    void pageRows()
    {
        const QString a{QString::fromStdString(Payee(8))}, b{QString::fromStdString(Payee(9))};
        // Escape empties the page instead of closing it.
        m_page->clear();
        fillRow(rows().front(), a, "1");
        // A second row, so that Escape has to reduce the page to one row as well as empty it.
        m_page->addEntry();
        QTest::keyClick(m_page.get(), Qt::Key_Escape);
        QCOMPARE(rows().size(), 1);
        QVERIFY(rows().front()->isEmptyRow());
        QVERIFY(m_page->isVisible());
        // Removing the only row leaves a fresh one.
        fillRow(rows().front(), a, "1");
        find<QToolButton>("deleteButton", rows().front())->click();
        QCOMPARE(rows().size(), 1);
        QVERIFY(rows().front()->isEmptyRow());

        // A request fills the single empty row, the next one gets a row of its own.
        SendCoinsRecipient request{a, "shop", 12345, "for the order"};
        QVERIFY(m_page->acceptPaymentRequest(request));
        QCOMPARE(rows().size(), 1);
        QCOMPARE(find<QLineEdit>("addAsLabel", rows().front())->text(), QString{"shop"});
        QVERIFY(find<QLabel>("messageLabel", rows().front())->isVisible());
        QCOMPARE(find<QLabel>("messageTextLabel", rows().front())->text(), QString{"for the order"});
        QCOMPARE(rows().front()->recipient().amount, CAmount{12345});
        // The only row is taken by the request, so this address has to open a second one.
        m_page->fillAddress(b);
        QCOMPARE(rows().size(), 2);
        QCOMPARE(rows().back()->recipient().address, b);
        // A request arriving while a send is being confirmed is ignored.
        fillRow(rows().back(), b, "0.2");
        // Stays at -1 if no confirmation comes up, so the comparison with 2 also proves that the
        // handler ran.
        int during{-1};
        auto watcher{WhenModal<SendConfirmationDialog>([&](SendConfirmationDialog* box) {
            // The request is reported as accepted although the page does nothing with it; the
            // unchanged row count is what shows that.
            QVERIFY(m_page->acceptPaymentRequest(SendCoinsRecipient{b, "", 1, ""}));
            during = int(rows().size());
            box->button(QMessageBox::Cancel)->click();
        })};
        find<QPushButton>("sendButton")->click();
        QCOMPARE(during, 2);
        QCOMPARE(rows().size(), 2);
        // Clearing a row also has to take the request's message off it.
        rows().front()->clear();
        QVERIFY(!find<QLabel>("messageLabel", rows().front())->isVisible());

        // The available balance goes to the asking row, less the other rows.
        m_page->clear();
        m_page->addEntry();
        fillRow(rows().at(0), a, "10");
        find<QPushButton>("useAvailableBalanceButton", rows().at(1))->click();
        // With 10 coins in the other row, the asking row gets the total less 10. The two rows then
        // use up the balance, so the fee can only come out of an amount, and the button ticks that
        // box too.
        QCOMPARE(rows().at(1)->recipient().amount, m_model->cachedBalances().trusted_total - 10 * COIN);
        QVERIFY(rows().at(1)->recipient().fSubtractFeeFromAmount);
        fillRow(rows().at(0), a, "1000");
        // The previous click ticked the box. It is cleared here so that the check below shows the
        // button leaving it alone when nothing is available: 1000 coins in the other row exceed
        // the balance, and the result is 0 rather than a negative amount.
        find<QCheckBox>("checkboxSubtractFeeFromAmount", rows().at(1))->setChecked(false);
        find<QPushButton>("useAvailableBalanceButton", rows().at(1))->click();
        QCOMPARE(rows().at(1)->recipient().amount, CAmount{0});
        QVERIFY(!rows().at(1)->recipient().fSubtractFeeFromAmount);
        m_page->clear();
    }

    void addressBookLabels()
    {
        const QString known{QString::fromStdString(Payee(11))}, unknown{QString::fromStdString(Payee(12))};
        // Set through the node and not through the page, so the label has to reach the address
        // table model by itself.
        m_fixture.rpc("setlabel", {known.toStdString(), "Landlord"}, "sender");
        QVERIFY(m_model->addressTableModel());
        QCOMPARE(m_model->addressTableModel()->labelOf(known), QString{"Landlord"});
        m_page->clear();
        SendCoinsEntry* row{rows().front()};
        auto* label{find<QLineEdit>("addAsLabel", row)};
        // A pasted address the book knows brings its label; one it does not know leaves it.
        QApplication::clipboard()->setText(known);
        find<QToolButton>("pasteButton", row)->click();
        QCOMPARE(find<QValidatedLineEdit>("payTo", row)->text(), known);
        QCOMPARE(label->text(), QString{"Landlord"});
        QApplication::clipboard()->setText(unknown);
        find<QToolButton>("pasteButton", row)->click();
        // Still the label of the address pasted before: a lookup without a result does not empty
        // the field.
        QCOMPARE(label->text(), QString{"Landlord"});
        // A loaded recipient's own label wins; an empty one keeps the book's.
        row->setRecipient(SendCoinsRecipient{known, "", 1000, ""});
        QCOMPARE(label->text(), QString{"Landlord"});
        row->setRecipient(SendCoinsRecipient{known, "Rent", 1000, ""});
        QCOMPARE(label->text(), QString{"Rent"});

        // A change address of the wallet without a label; one outside the wallet refused.
        auto* check{find<QCheckBox>("checkBoxCoinControlChange")};
        auto* change{find<QValidatedLineEdit>("lineEditCoinControlChange")};
        auto* change_label{find<QLabel>("labelCoinControlChangeLabel")};
        check->setChecked(true);
        QVERIFY(change->isEnabled());
        // An address the wallet has just handed out belongs to it, so no question is asked; it has
        // no label, which the text beside the field says.
        QTest::keyClicks(change, QString::fromStdString(m_fixture.newAddress("sender")));
        QCOMPARE(change_label->text(), QString{"(no label)"});
        QCOMPARE(change_label->styleSheet(), QString{"QLabel{color:black;}"});
        change->clear();
        QString question;
        // Armed before the typing, because the question comes up inside the keystroke that
        // completes the address, and keyClicks does not return until it has been answered.
        auto refuse{WhenModal<QMessageBox>([&](QMessageBox* box) {
            question = box->windowTitle();
            box->button(QMessageBox::Cancel)->click();
        })};
        QTest::keyClicks(change, unknown);
        QCOMPARE(question, QString{"Confirm custom change address"});
        // Refusing empties the field, so the address cannot be used for change after all.
        QCOMPARE(change->text(), QString{});
        QCOMPARE(change_label->text(), QString{});
        // Text that is no address gets a warning and no question. The watcher above has already
        // fired, so a dialog here would stay unanswered.
        QTest::keyClicks(change, "qdrt1x");
        QCOMPARE(change_label->text(), QString{"Warning: Invalid Quendal address"});
        check->setChecked(false);
        QVERIFY(!change->isEnabled());
        QCOMPARE(change_label->text(), QString{});
        m_page->clear();
    }

    void rowAndBuildChecks_data()
    {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QStringList>("amounts");
        // 0 leaves the page on the smart fee; another value is entered as the custom rate.
        QTest::addColumn<qlonglong>("custom_fee");
        QTest::addColumn<QString>("red"); // fields of the first row marked invalid
        // Tells whether the rows get as far as the confirmation. A message, where one is expected,
        // comes from the page after the rows themselves were found valid.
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
        // The limit for this kind of address lies at 546 base units: with 545 the amount is marked
        // and nothing is asked, with 546 in the next case the confirmation appears.
        QTest::newRow("dust to a legacy address") << QStringList{legacy} << QStringList{"0.00000545"} << 0LL
                                                  << "amount" << false << "" << 0u;
        QTest::newRow("just above dust") << QStringList{legacy} << QStringList{"0.00000546"} << 0LL << "" << true
                                         << "" << 0u;
        // One base unit is below the dust limit too, but only the address is marked: without a
        // valid address there is no output to measure the amount against.
        QTest::newRow("invalid address skips the dust test") << QStringList{other_net} << QStringList{"0.00000001"}
                                                             << 0LL << "address" << false << "" << 0u;
        // Each row is valid by itself, so no field is marked and the refusal arrives as a message.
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
        // A cleared page has one row, so two addresses need one more. The rows are filled only
        // after they all exist.
        for (int i = 1; i < addresses.size(); ++i) m_page->addEntry();
        for (int i = 0; i < addresses.size(); ++i) fillRow(rows().at(i), addresses[i], amounts[i]);
        if (custom_fee) {
            find<QRadioButton>("radioCustomFee")->click();
            find<QuendalAmountField>("customFee")->setAmountValue(custom_fee);
        }
        QSignalSpy messages{m_page.get(), &SendCoinsDialog::message};
        QSignalSpy wallet_messages{m_model.get(), &WalletModel::message};
        // Cancelling keeps the rows on the page, which lets their fields be examined below and
        // leaves the balance as it was.
        QCOMPARE(pressSend(QMessageBox::Cancel), confirmation);
        // The fee case is the only one with STYLE_ERROR and the only one in which the wallet model
        // speaks for itself; in the others it has to stay silent.
        QCOMPARE(wallet_messages.count(), style == STYLE_ERROR ? 1 : 0);
        if (style == STYLE_ERROR) {
            QCOMPARE(wallet_messages.at(0).at(0).toString(), QString{"Send Coins"});
            QVERIFY(wallet_messages.at(0).at(1).toString().contains("fee", Qt::CaseInsensitive));
            QCOMPARE(wallet_messages.at(0).at(2).toUInt(), STYLE_ERROR);
        }
        // The page is shared, so the custom rate must not reach the cases and tests that follow.
        find<QRadioButton>("radioSmartFee")->click();

        SendCoinsEntry* first{rows().front()};
        // Pressing Send is what marks the fields, so their styles are read after it. The amount's
        // mark sits on the spin box inside the field, not on the field itself.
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
        // Two signals share this name: the wallet model's comes once for each recipient and
        // carries it, the page's comes once for each send and carries the transaction id.
        QSignalSpy recorded{m_model.get(), &WalletModel::coinsSent};
        QSignalSpy sent{m_page.get(), &SendCoinsDialog::coinsSent};
        QVERIFY(pressSend(QMessageBox::Yes));
        QCOMPARE(sent.count(), 1);
        QCOMPARE(recorded.count(), 2);
        const UniValue tx{decoded(sent.at(0).at(0).value<Txid>())};
        std::map<std::string, CAmount> outputs;
        for (const UniValue& out : tx.find_member("vout").element_values()) {
            CAmount value{0};
            // Turned into whole base units, so that the amounts can be compared and added exactly.
            QVERIFY(QuendalUnits::ParseAmount(QuendalUnit::QDX, QString::fromStdString(out.find_member("value").raw_text()), &value));
            outputs[out.find_member("scriptPubKey").find_member("address").get_str()] = value;
        }
        CAmount taken{0};
        for (int i = 0; i < 2; ++i) {
            const auto rcp{recorded.at(i).at(1).value<SendCoinsRecipient>()};
            // Had the requested 1 and 2 coins been recorded, this would fail, since both outputs
            // are reduced by their part of the fee.
            QCOMPARE(rcp.amount, outputs.at(rcp.address.toStdString()));
            taken += rcp.amount;
        }
        QVERIFY(outputs.at(a.toStdString()) < COIN && outputs.at(b.toStdString()) < 2 * COIN);
        // Limits the total fee: of the 3 coins sent, less than 0.01 may be missing from the two
        // outputs together.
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
        // Set in both cases, so that neither depends on what the box showed before.
        find<QCheckBox>("optInRBF")->setChecked(rbf);
        QSignalSpy sent{m_page.get(), &SendCoinsDialog::coinsSent};
        QVERIFY(pressSend(QMessageBox::Yes));
        QCOMPARE(sent.count(), 1);
        const UniValue tx{decoded(sent.at(0).at(0).value<Txid>())};
        for (const UniValue& in : tx.find_member("vin").element_values()) {
            const auto sequence{in.find_member("sequence").AsInteger<int64_t>()};
            // By the rule of BIP 125 an input signals replaceability with a sequence below
            // 0xfffffffe: 0xfffffffd does, 0xfffffffe does not. Every input is held to the same
            // answer.
            QCOMPARE(sequence < 0xfffffffe, rbf);
        }
        // Leaves the shared page with the box ticked for the tests that follow.
        find<QCheckBox>("optInRBF")->setChecked(true);
    }

    void feeSectionFirstStartAndRestore()
    {
        QSettings settings;
        // Without these keys the next page has to behave as on a first start.
        for (const char* key : {"fFeeSectionMinimized", "nFeeRadio", "nTransactionFee", "nConfTarget",
                                "nSmartFeeSliderPosition"}) {
            settings.remove(key);
        }
        // The fee for 1000 bytes is also the lowest rate per kvB, which makes it the expected
        // starting value of the custom field.
        const CAmount required{m_model->walletInterface().getRequiredFeeFor(1000)};
        QVERIFY(required > 0);
        {
            // The defaults are checked before a wallet is attached, which shows that constructing
            // the page is enough to store them.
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
            // The fee section starts folded, with the short label in its place.
            QVERIFY(!find<QFrame>("frameFeeSelection", &page)->isVisible());
            // A fresh node has no estimates: the fallback fee and its warning.
            auto* warning{find<QLabel>("fallbackFeeWarningLabel", &page)};
            QVERIFY(warning->isVisible());
            QVERIFY(warning->styleSheet().startsWith("QLabel { color: #"));
            // isHidden asks for the label's own flag. isVisible would be false here anyway while
            // the frame around it is folded.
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
            // The selector is disabled under a custom fee, but code can still change it, and the
            // target is stored all the same: index 4 stands for the 24 found below.
            find<QComboBox>("confTargetSelector", &page)->setCurrentIndex(4);
        }
        // Read after the scope has ended, when the page has been destroyed and has written its
        // last state.
        QCOMPARE(settings.value("fFeeSectionMinimized"), QVariant{false});
        QCOMPARE(settings.value("nFeeRadio").toInt(), 1);
        QCOMPARE(settings.value("nConfTarget").toInt(), 24);
        QCOMPARE(settings.value("nTransactionFee").toLongLong(), qlonglong{required + 5000});

        // A second page plays the next start: it has to come up with the custom fee, the target
        // and the open section the first one left.
        SendCoinsDialog page{m_fixture.style.get()};
        page.attachWalletModel(m_model.get());
        page.show();
        QVERIFY(find<QRadioButton>("radioCustomFee", &page)->isChecked());
        QCOMPARE(find<QuendalAmountField>("customFee", &page)->amountValue(), required + 5000);
        QCOMPARE(find<QComboBox>("confTargetSelector", &page)->currentIndex(), 4);
        QVERIFY(find<QFrame>("frameFeeSelection", &page)->isVisible());
        find<QPushButton>("buttonMinimizeFee", &page)->click();
        // Folded again, the section's short label has to follow the custom rate and no longer the
        // estimate.
        QCOMPARE(find<QLabel>("labelFeeMinimized", &page)->text(),
                 QuendalUnits::FormatAmountWithUnit(QuendalUnit::QDX, required + 5000) + "/kvB");
    }

    void feeSettingsMigrate_data()
    {
        // An invalid QVariant in this column or the next means that the key is not stored at all.
        QTest::addColumn<QVariant>("slider");
        QTest::addColumn<QVariant>("fee");
        QTest::addColumn<bool>("attach");
        // 0 expects the smart fee button to be chosen, 1 the custom one.
        QTest::addColumn<int>("radio");
        QTest::addColumn<int>("stored_target");
        // -1 stands for the wallet's required fee, which is known only once the test runs. The
        // value is not looked at when no wallet is attached.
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
        // Storing an invalid value would still create the key, so such columns are skipped.
        if (slider.isValid()) settings.setValue("nSmartFeeSliderPosition", slider);
        if (fee.isValid()) settings.setValue("nTransactionFee", fee);
        const CAmount required{m_model->walletInterface().getRequiredFeeFor(1000)};
        {
            SendCoinsDialog page{m_fixture.style.get()};
            if (attach) page.attachWalletModel(m_model.get());
            QCOMPARE(find<QRadioButton>(radio ? "radioCustomFee" : "radioSmartFee", &page)->isChecked(), true);
            if (attach) {
                QCOMPARE(find<QuendalAmountField>("customFee", &page)->amountValue(), custom < 0 ? required : custom);
                // Attaching the wallet replaces the old key by a target. For position 10 that is
                // 15 while the page lives; the selector has no entry for 15 and shows 24, which is
                // what the page stores when it closes.
                if (slider.isValid()) {
                    QVERIFY(!settings.contains("nSmartFeeSliderPosition"));
                    QCOMPARE(settings.value("nConfTarget").toInt(), 15);
                }
            }
        }
        // Outside the scope on purpose: the page stores its selected target when it is destroyed.
        QCOMPARE(settings.value("nConfTarget").toInt(), stored_target);
    }

    // With two wallets loaded each has a page; the fee chosen on one is what
    // the next start shows, whichever page closes last, also on a first start
    // when no fee setting is stored yet.
    void customFeeWithTwoWallets_data()
    {
        QTest::addColumn<bool>("first_start");
        QTest::addColumn<bool>("changed_closes_first");
        QTest::newRow("stored, changed page closes first") << false << true;
        QTest::newRow("stored, changed page closes last") << false << false;
        QTest::newRow("first start, changed page closes first") << true << true;
        QTest::newRow("first start, changed page closes last") << true << false;
    }

    void customFeeWithTwoWallets()
    {
        QFETCH(bool, first_start);
        QFETCH(bool, changed_closes_first);
        QSettings settings;
        const CAmount required{m_model->walletInterface().getRequiredFeeFor(1000)};
        {
            for (const char* key : {"fFeeSectionMinimized", "nFeeRadio", "nTransactionFee", "nConfTarget",
                                    "nSmartFeeSliderPosition"}) {
                settings.remove(key);
            }
            // The stored values equal what a page shows by default, so the two variants differ
            // only in whether the keys exist.
            if (!first_start) {
                settings.setValue("nFeeRadio", 0);
                settings.setValue("nTransactionFee", qlonglong{required});
                settings.setValue("nConfTarget", 6);
            }
            // Both pages use the same wallet model. What matters here is that two pages share one
            // set of settings, not which wallet they show.
            auto changed{std::make_unique<SendCoinsDialog>(m_fixture.style.get())};
            changed->attachWalletModel(m_model.get());
            auto other{std::make_unique<SendCoinsDialog>(m_fixture.style.get())};
            other->attachWalletModel(m_model.get());
            // Changed after the other page has read its settings, so that page still holds the old
            // values and must not write them over the new ones when it closes.
            find<QRadioButton>("radioCustomFee", changed.get())->click();
            find<QuendalAmountField>("customFee", changed.get())->setAmountValue(required + 7000);
            find<QComboBox>("confTargetSelector", changed.get())->setCurrentIndex(4);
            // If the changed page closes first, the last reset finds nothing to do; otherwise that
            // reset is what destroys it, after the other page.
            if (changed_closes_first) changed.reset();
            other.reset();
            changed.reset();
            QCOMPARE(settings.value("nFeeRadio").toInt(), 1);
            QCOMPARE(settings.value("nTransactionFee").toLongLong(), qlonglong{required + 7000});
            QCOMPARE(settings.value("nConfTarget").toInt(), 24);
        }
        // Pages built by later tests would otherwise start with this custom rate.
        for (const char* key : {"nFeeRadio", "nTransactionFee", "nConfTarget"}) settings.remove(key);
    }

    // A wallet without keys only offers the partially signed transaction:
    // Base64 on the clipboard, and the same bytes in the file it is saved to.
    void watchOnlyCreateUnsigned_data()
    {
        QTest::addColumn<bool>("write_fails");
        QTest::newRow("saved") << false;
        QTest::newRow("write fails") << true;
    }

    void watchOnlyCreateUnsigned()
    {
        QFETCH(bool, write_fails);
        // Both rows use one wallet; it is created and filled by whichever row runs first.
        if (!m_watch) {
            // Blank and without private keys, the wallet has no addresses until descriptors are
            // imported.
            auto wallet{m_fixture.createWallet("watch", {}, wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                                                                wallet::WALLET_FLAG_BLANK)};
            QVERIFY(wallet);
            m_watch = m_fixture.makeModel(std::move(wallet));
            // Called without the argument for private keys, so what is copied lets the new wallet
            // see the sender's coins but not spend them.
            const UniValue listed{m_fixture.rpc("listdescriptors", {}, "sender").find_member("descriptors")};
            m_fixture.node().runRpcCommand("importdescriptors", ImportParams(listed.element_values(), 0), "/wallet/watch");
            m_watch->startPollBalance();
            // The import's own result is not looked at; a balance above zero is the proof that it
            // worked and that the earlier coins were found.
            QVERIFY(WaitFor([&] { return m_watch->cachedBalances().trusted_total > 0; }));
        }
        SendCoinsDialog page{m_fixture.style.get()};
        page.attachWalletModel(m_watch.get());
        page.show();
        QCOMPARE(find<QPushButton>("sendButton", &page)->text(), QString{"Cr&eate Unsigned"});
        SendCoinsEntry* row{page.findChild<SendCoinsEntry*>()};
        fillRow(row, QString::fromStdString(Payee(7)), "0.5");
        find<QLineEdit>("addAsLabel", row)->setText("Lab");

        const QString path{QString::fromStdString(fs::PathToUtf8(TestTempDir())) +
                           (write_fails ? "/full.psbt" : "/unsigned.psbt")};
        // Something left by an earlier run would change which questions the file dialog asks.
        QFile::remove(path);
        // On Linux /dev/full can be opened but refuses every write for lack of space, so the link
        // makes the writing fail and not the opening.
        if (write_fails) QVERIFY(QFile::link("/dev/full", path));

        QSignalSpy messages{&page, &SendCoinsDialog::message};
        QString clipboard, suggested;
        bool yes_ever_enabled{false}, saw_psbt_box{false};
        const auto press{[&] { find<QPushButton>("sendButton", &page)->click(); }};
        // The expected sequence is confirmation, PSBT box, file dialog and perhaps a question
        // about replacing the file. The particular dialogs are tested first because the last
        // branch accepts any message box.
        WithModals(press, [&](QWidget* modal) {
            if (auto* box{qobject_cast<SendConfirmationDialog*>(modal)}) {
                WaitFor([&] {
                    // Gathered over the whole countdown: Save has to become available while Yes
                    // stays disabled from beginning to end.
                    yes_ever_enabled |= box->button(QMessageBox::Yes)->isEnabled();
                    return box->button(QMessageBox::Save)->isEnabled();
                }, 5000);
                box->button(QMessageBox::Save)->click();
            } else if (modal->objectName() == "psbt_copied_message") {
                saw_psbt_box = true;
                clipboard = QApplication::clipboard()->text();
                qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Save)->click();
            } else if (auto* files{qobject_cast<QFileDialog*>(modal)}) {
                // The suggested name is noted before the test puts its own in its place.
                if (!files->selectedFiles().isEmpty()) suggested = QFileInfo(files->selectedFiles().first()).fileName();
                files->setDirectory(QFileInfo(path).absolutePath());
                // This is the line edit of Qt's own file dialog; a native one has no such child.
                files->findChild<QLineEdit*>("fileNameEdit")->setText(QFileInfo(path).fileName());
                // Queued: accepting may ask about replacing the file, which this poll answers.
                QMetaObject::invokeMethod(files, "accept", Qt::QueuedConnection);
            } else if (auto* question{qobject_cast<QMessageBox*>(modal)}) {
                question->button(QMessageBox::Yes)->click(); // replace the existing file
            }
        });

        QVERIFY(saw_psbt_box);
        QVERIFY(!yes_ever_enabled);
        // Made up of the recipient's label and the amount with its unit, hence the label set on
        // the row above.
        QCOMPARE(suggested, QString{"Lab-0.50000000 ZLTA.psbt"});
        const UniValue decoded_psbt{m_fixture.rpc("decodepsbt", {clipboard.toStdString()})};
        // The payment and the change.
        QCOMPARE(decoded_psbt.find_member("tx").find_member("vout").element_count(), size_t{2});
        QCOMPARE(messages.count(), 1);
        if (write_fails) {
            QCOMPARE(messages.at(0).at(2).toUInt(), STYLE_ERROR);
            // The error has to name the file that could not be written.
            QVERIFY(messages.at(0).at(1).toString().contains(path));
        } else {
            QCOMPARE(messages.at(0).at(0).toString(), QString{"PSBT saved"});
            QCOMPARE(messages.at(0).at(1).toString(), QString{"PSBT saved to disk"});
            QCOMPARE(messages.at(0).at(2).toUInt(), 0u);
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            // The clipboard holds Base64 while the file holds the raw bytes, so one is decoded
            // before the two are compared.
            const auto decoded_bytes{Base64Decode(clipboard.toStdString())};
            QVERIFY(decoded_bytes);
            const QByteArray saved{file.readAll()};
            QCOMPARE(saved, QByteArray(reinterpret_cast<const char*>(decoded_bytes->data()), qsizetype(decoded_bytes->size())));
        }
        // The page is cleared after handing out the transaction.
        QCoreApplication::processEvents();
        // As in rows(), the dropped row has to be gone first, or findChild could return it in
        // place of the fresh one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(page.findChild<SendCoinsEntry*>()->isEmptyRow());
        // In the failing case this removes the link, not the device it points to.
        QFile::remove(path);
    }

    // A wallet whose keys are on an external signer (the scripted test signer,
    // signing through the peer's wallet that holds the same keys): a complete
    // signature is broadcast, an incomplete one handed out as a PSBT.
    void externalSigner_data()
    {
        QTest::addColumn<bool>("signs");
        QTest::newRow("complete") << true;
        QTest::newRow("incomplete") << false;
    }

    void externalSigner()
    {
        QFETCH(bool, signs);
        // The costly part, shared by both rows: one set of keys is spread over the peer's wallet,
        // which can sign, and the signer's answers, which carry only the public half.
        if (!m_hww) {
            QVERIFY(m_fixture.createWallet("keysrc"));
            const auto [priv_receive, priv_change] = wpkhDescriptors("keysrc", true);
            const auto [pub_receive, pub_change] = wpkhDescriptors("keysrc", false);
            const std::string desc{pub_receive.find_member("desc").get_str()};
            // The fingerprint is the eight characters after the bracket: wpkh([0a1b2c3d/84h...
            // gives 0a1b2c3d. The device has to report the same one for its keys to be recognised
            // as its own.
            const std::string fingerprint{desc.substr(desc.find('[') + 1, 8)};

            // A failed call comes back as null, so this is the check that the peer did create the
            // wallet.
            QVERIFY(!HttpRpc(m_peer_rpc, "createwallet", "[\"keys\", false, true]").is_null());
            const UniValue imports{ImportParams({priv_receive, priv_change}, "now")};
            QVERIFY(!HttpRpc(m_peer_rpc, "importdescriptors", imports.serialize()).is_null());

            // The command line client is expected in the same directory as the daemon the tests
            // were pointed to.
            const std::string cli{fs::PathToUtf8(fs::PathFromUtf8(QUENDALD_PATH).parent_path() / "quendal-cli")};
            UniValue sign_with{UniValue::VARR};
            // The command ends with the RPC name because the signer adds the PSBT as the last
            // word.
            for (const std::string& word : {cli, std::string{"-regtest"}, "-rpcport=" + std::to_string(m_peer_rpc),
                                            std::string{"-rpcuser=peer"}, std::string{"-rpcpassword=peerpass"},
                                            std::string{"-rpcwallet=keys"}, std::string{"walletprocesspsbt"}}) {
                sign_with.append(word);
            }
            m_sign_with = sign_with.serialize();
            UniValue device{UniValue::VOBJ};
            device.set_member("fingerprint", fingerprint);
            device.set_member("model", "mock");
            UniValue devices{UniValue::VARR};
            devices.append(device);
            UniValue keys{UniValue::VOBJ};
            // One list for each chain, holding that chain's public descriptor.
            for (const auto& [chain, d] : {std::pair{"receive", &pub_receive}, std::pair{"internal", &pub_change}}) {
                UniValue list{UniValue::VARR};
                list.append(d->find_member("desc"));
                keys.set_member(chain, list);
            }
            const auto reply = [](const UniValue& v) {
                UniValue step{UniValue::VOBJ};
                step.set_member("reply", v);
                return step.serialize();
            };
            // Looks like "enumerate": {"reply": [...]}, "getdescriptors": {"reply": {...}}; the
            // callers add the braces around it.
            m_signer_base = "\"enumerate\": " + reply(devices) + ", \"getdescriptors\": " + reply(keys);
            // Has to be in place before the wallet is created, since a wallet with the external
            // signer flag gets its descriptors from the signer.
            writeScenario("{" + m_signer_base + "}");
            auto wallet{m_fixture.createWallet("hww", {}, wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                                                              wallet::WALLET_FLAG_EXTERNAL_SIGNER)};
            QVERIFY(wallet);
            m_hww = m_fixture.makeModel(std::move(wallet));
            const std::string funding{m_fixture.newAddress("hww")};
            m_fixture.rpc("sendtoaddress", {funding, "5"}, "sender");
            // Confirms the payment. The block reward goes to the sender, so the signer's wallet
            // ends up with exactly 5 coins.
            m_fixture.mine(1, m_fixture.newAddress("sender"));
            m_hww->startPollBalance();
            QVERIFY(WaitFor([&] { return m_hww->cachedBalances().trusted_total == 5 * COIN; }));
        }
        // Without the keys, a signer that hands the transaction back as it came.
        UniValue echo{UniValue::VARR};
        // The PSBT that gets appended is the first argument after the script, and printing it
        // unchanged makes the signature incomplete.
        for (const char* word : {"python3", "-c", "import json, sys; print(json.dumps({\"psbt\": sys.argv[1]}))"}) {
            echo.append(word);
        }
        // Written anew for each row, as this member is all that differs between them.
        writeScenario("{" + m_signer_base + ", \"signtx\": {\"sign_with\": " +
                      (signs ? m_sign_with : echo.serialize()) + "}}");

        SendCoinsDialog page{m_fixture.style.get()};
        page.attachWalletModel(m_hww.get());
        page.show();
        QCOMPARE(find<QPushButton>("sendButton", &page)->text(), QString{"Sign on device"});
        QVERIFY(find<QPushButton>("sendButton", &page)->isEnabled());
        QCOMPARE(find<QLabel>("labelBalanceName", &page)->text(), QString{"External balance:"});
        fillRow(page.findChild<SendCoinsEntry*>(), QString::fromStdString(Payee(10)), "1");

        QSignalSpy sent{&page, &SendCoinsDialog::coinsSent};
        bool offered{false};
        // Dialogs that should not appear are closed and their texts kept, so the test fails with
        // the text in its output and does not hang.
        QStringList unexpected;
        const auto press{[&] { find<QPushButton>("sendButton", &page)->click(); }};
        WithModals(press, [&](QWidget* modal) {
            if (auto* box{qobject_cast<SendConfirmationDialog*>(modal)}) {
                AnswerWhenReady(box, QMessageBox::Yes);
            } else if (modal->objectName() == "psbt_copied_message") {
                offered = true;
                // The PSBT box only has to appear here; watchOnlyCreateUnsigned covers saving it.
                qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Discard)->click();
            } else if (auto* other{qobject_cast<QMessageBox*>(modal)}) {
                unexpected << other->text();
                other->close();
            }
        });
        QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join("|")));

        // Exactly one of the two happens: a complete signature gives one sent transaction and no
        // PSBT box, an incomplete one the box and no transaction.
        QCOMPARE(offered, !signs);
        QCOMPARE(sent.count(), signs ? 1 : 0);
        if (signs) {
            const std::string txid{sent.at(0).at(0).value<Txid>().ToHexString()};
            // Asked of the node that broadcast the transaction, so no waiting is needed, unlike
            // with the peer in keyboardSend.
            const UniValue pool{m_fixture.rpc("getrawmempool")};
            bool found{false};
            for (const UniValue& id : pool.element_values()) found |= id.get_str() == txid;
            QVERIFY(found);
        }
        // Either way the page is cleared.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(page.findChild<SendCoinsEntry*>()->isEmptyRow());
    }
};

QUENDAL_QT_TEST(SendCoinsDialogTests);
#include "sendcoinsdialog_tests.moc"
