/*
 * Drives the PSBT operations dialog with real wallets on a test node and checks its status line,
 * colour, description and buttons. The set-up creates a funded key wallet, a watch-only twin and a
 * payee; the test slots then obtain a PSBT, mostly over RPC, load it into a dialog of their own,
 * click its buttons and read the outcome back through one snapshot helper. Node, chain and wallets
 * are shared by the slots, so coins spent or blocks mined in one are seen by the next. Saving
 * opens a modal file dialog that holds up the click, so the answer to it has to be scheduled
 * beforehand.
 */
#include <qt/test/walletutil.h>

#include <consensus/amount.h>
#include <psbt.h>
#include <qt/clientmodel.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/walletmodel.h>
#include <streams.h>
#include <util/strencodings.h>
#include <wallet/walletconstants.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Compared with the label's style sheet as plain text, so a change of spacing in the dialog fails
// the tests even if the colour stays the same.
const QString GREEN{"QLabel { background-color : lightgreen }"};
const QString ORANGE{"QLabel { background-color : orange }"};
const QString RED{"QLabel { background-color : red }"};

// Throws on bad input rather than using QVERIFY, because that macro returns without a value and
// cannot be used in a function that has a result.
PartiallySignedTransaction Decode(const std::string& base64)
{
    PartiallySignedTransaction psbt;
    std::string error;
    if (!ParsePSBTBase64(psbt, base64, error)) throw std::runtime_error("bad PSBT: " + error);
    return psbt;
}

// The inverse of Decode, for handing a PSBT that exists as an object to an RPC that takes Base64
// text.
std::string Encode(const PartiallySignedTransaction& psbt)
{
    DataStream stream;
    psbt.WriteTo(stream);
    // The span only views the stream's buffer, so it has to be consumed while the stream is still
    // alive, as it is within this expression.
    return Base64Encode(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
}

// A copy of what the dialog displays at one moment. It does not follow later changes, so the tests
// take a new one after each click whose effect they check.
struct Shown {
    QString status;
    QString style;
    QString description;
    bool sign;
    bool broadcast;
};

// Finds the widgets by object name, so renaming one of them in the dialog has to be matched here.
Shown Look(const PSBTOperationsDialog& dialog)
{
    // Aggregate initialisation goes by position: status, style, description, sign, broadcast.
    // Swapping the two buttons would still compile, as both values are bool.
    return {dialog.findChild<QLabel*>("statusBar")->text(), dialog.findChild<QLabel*>("statusBar")->styleSheet(),
            dialog.findChild<QTextEdit*>("transactionDescription")->toPlainText(),
            dialog.findChild<QPushButton*>("signTransactionButton")->isEnabled(),
            dialog.findChild<QPushButton*>("broadcastTransactionButton")->isEnabled()};
}

/** Answers the next save dialog with path (or cancels it with an empty
 *  path) and then runs after; the name it suggested goes to suggested. */
void AnswerSaveDialog(const QString& path, QString* suggested, std::function<void()> after = {})
{
    // Lives on the heap because it has to outlast this function: it fires later, inside the event
    // loop of the file dialog that the caller's click opens. Call this before that click.
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, path, suggested, after] {
        // Until the file dialog is the active modal window the cast gives null, and the timer
        // simply tries again 20 ms later.
        auto* files = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!files) return;
        // Stopped before the dialog is accepted, since accepting can open a question about
        // replacing a file, whose own event loop would let this timer fire again. Deletion is
        // deferred because the timer is still emitting the signal being handled.
        timer->stop();
        timer->deleteLater();
        // Read before the name field is changed below; afterwards it would give the test's own
        // choice instead of the dialog's suggestion.
        if (suggested && !files->selectedFiles().isEmpty()) *suggested = files->selectedFiles().first();
        if (path.isEmpty()) {
            files->reject();
        } else {
            // The field below receives a bare file name, which the dialog resolves against its
            // current directory, so the directory comes first.
            files->setDirectory(QFileInfo(path).absolutePath());
            // This is the name field of Qt's own file dialog. Typing there keeps the name as
            // given, suffix or not; selectFile is the way out when no such field is found.
            if (auto* name = files->findChild<QLineEdit*>("fileNameEdit")) {
                name->setText(QFileInfo(path).fileName());
            } else {
                files->selectFile(path);
            }
            QMetaObject::invokeMethod(files, "accept", Qt::DirectConnection); // protected in the file dialog
        }
        // The direct call above has already made the choice, but the code that opened the dialog
        // has not resumed yet. A callback run here therefore acts between choosing the file and
        // writing it.
        if (after) after();
    });
    timer->start();
}
} // namespace

class PSBTDialogTests : public QObject
{
    Q_OBJECT

    WalletTestFixture m_fixture;
    // Model of the wallet that holds the private keys and the coins. It is built on the fixture,
    // so it is released before the fixture stops.
    std::unique_ptr<WalletModel> m_keys;
    // Model of a wallet with the same descriptors but without private keys: it recognises the
    // scripts and cannot sign for them.
    std::unique_ptr<WalletModel> m_watch;
    // One address of the payee wallet, paid by the PSBTs of several slots and searched for in
    // descriptions and suggested file names.
    std::string m_pay_to;
    QTemporaryDir m_dir;

    //! An unsigned PSBT of the key wallet paying amount to m_pay_to.
    PartiallySignedTransaction Unsigned(const std::string& amount = "1.0")
    {
        // The empty input list leaves the choice of coins to the wallet. The amount is spliced in
        // as a JSON number, so "1.5" for address A gives [{"A":1.5}]. Funding adds inputs and
        // change but no signatures.
        const UniValue result{m_fixture.rpc("walletcreatefundedpsbt",
                                            {"[]", "[{\"" + m_pay_to + "\":" + amount + "}]"}, "keys")};
        return Decode(result.find_member("psbt").get_str());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A failed QVERIFY leaves the function at once, so nothing below runs against a node that
        // did not start.
        QVERIFY(m_fixture.start());
        auto keys{m_fixture.createWallet("keys")};
        QVERIFY(keys);
        m_fixture.fund("keys");
        m_keys = m_fixture.makeModel(std::move(keys));
        // A watch-only copy of the key wallet's descriptors.
        auto watch{m_fixture.createWallet("watch", {}, wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
        QVERIFY(watch);
        // Without an argument this RPC lists the public form of the descriptors, which is what a
        // wallet with private keys disabled can import.
        const UniValue listed{m_fixture.rpc("listdescriptors", {}, "keys")};
        UniValue requests{UniValue::VARR};
        for (const UniValue& d : listed.find_member("descriptors").element_values()) {
            UniValue r{UniValue::VOBJ};
            r.append_member("desc", d.find_member("desc"));
            // Zero makes the import scan the chain from its start. The key wallet was funded
            // before this point, and a later timestamp could miss those coins.
            r.append_member("timestamp", 0);
            r.append_member("active", d.find_member("active"));
            // Descriptors for a single script have no range, and the field is passed on only where
            // the listing has one.
            if (!d.find_member("range").is_null()) r.append_member("range", d.find_member("range"));
            r.append_member("internal", d.find_member("internal"));
            requests.append(r);
        }
        m_fixture.rpc("importdescriptors", {requests.serialize()}, "watch");
        m_watch = m_fixture.makeModel(std::move(watch));
        // Paid to a wallet of its own, so no output of the PSBTs is the key wallet's but the change.
        QVERIFY(m_fixture.createWallet("payee"));
        m_pay_to = m_fixture.newAddress("payee");
    }

    void cleanupTestCase()
    {
        // Both models go before the node they work on is stopped.
        m_keys.reset();
        m_watch.reset();
        m_fixture.stop();
    }

    // Qt Test calls this first and then runs the slot of the same name once per row. Column names
    // and types have to agree with the QFETCH lines there.
    void loadShowsWhatTheTransactionNeeds_data()
    {
        QTest::addColumn<QString>("wallet");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("style");
        QTest::addColumn<bool>("sign");
        // The rows load the same kind of unsigned transaction and differ in the wallet behind the
        // dialog, which decides the added remark, the colour and whether signing is offered.
        QTest::newRow("key wallet") << "keys" << "Transaction still needs signature(s)." << GREEN << true;
        QTest::newRow("no wallet") << "" << "Transaction still needs signature(s). (But no wallet is loaded.)"
                                   << ORANGE << false;
        QTest::newRow("watch-only")
            << "watch" << "Transaction still needs signature(s). (But this wallet cannot sign transactions.)"
            << ORANGE << false;
    }
    void loadShowsWhatTheTransactionNeeds()
    {
        QFETCH(QString, wallet);
        QFETCH(QString, status);
        QFETCH(QString, style);
        QFETCH(bool, sign);
        // The empty name of the "no wallet" row ends up as a null model, which is how the dialog
        // is told that there is no wallet.
        WalletModel* model{wallet == "keys" ? m_keys.get() : wallet == "watch" ? m_watch.get() : nullptr};
        PSBTOperationsDialog dialog{nullptr, model, m_fixture.client.get()};
        dialog.loadTransaction(Unsigned("1.5"));
        const Shown shown{Look(dialog)};
        QCOMPARE(shown.status, status);
        QCOMPARE(shown.style, style);
        QCOMPARE(shown.sign, sign);
        // Broadcasting is off in each row, since the transaction has no signature yet whatever
        // wallet is attached.
        QVERIFY(!shown.broadcast);
        QVERIFY2(shown.description.contains("* Sends 1.50000000 ZLTA to " + QString::fromStdString(m_pay_to)),
                 qPrintable(shown.description));
        // The change goes back to the wallet that funded it: marked where that wallet is open.
        QCOMPARE(shown.description.contains("(own address)"), model != nullptr);
        QVERIFY(shown.description.contains("* Pays transaction fee: "));
        QVERIFY(shown.description.contains("Total Amount:"));
        QVERIFY(shown.description.contains(" or "));
        QVERIFY(shown.description.endsWith("Transaction has 1 unsigned input(s)."));
    }

    // Follows one transaction through signing, broadcast and a second broadcast that the node
    // refuses, all in the same dialog.
    void signsAndBroadcasts()
    {
        PSBTOperationsDialog dialog{nullptr, m_keys.get(), m_fixture.client.get()};
        dialog.loadTransaction(Unsigned());
        QVERIFY(Look(dialog).sign);
        // click() runs the connected slot before it returns, so the result can be read on the next
        // line without waiting.
        dialog.findChild<QPushButton*>("signTransactionButton")->click();
        Shown shown{Look(dialog)};
        QCOMPARE(shown.status, QString("Signed transaction successfully. Transaction is ready to broadcast."));
        QCOMPARE(shown.style, GREEN);
        QVERIFY(shown.broadcast);
        QVERIFY(!shown.description.contains("unsigned input"));

        dialog.findChild<QPushButton*>("broadcastTransactionButton")->click();
        shown = Look(dialog);
        QCOMPARE(shown.style, GREEN);
        const QString prefix{"Transaction broadcast successfully! Transaction ID: "};
        QVERIFY2(shown.status.startsWith(prefix), qPrintable(shown.status));
        // What follows the prefix has to be the bare transaction ID: 32 bytes written as 64 hex
        // digits. Any text added after it would fail the length check.
        const QString txid{shown.status.mid(prefix.size())};
        QCOMPARE(txid.size(), 64);
        const UniValue pool{m_fixture.rpc("getrawmempool")};
        bool found{false};
        // The |= keeps an earlier match while the remaining IDs are compared.
        for (const UniValue& id : pool.element_values()) found |= id.get_str() == txid.toStdString();
        QVERIFY(found);

        // Once mined, the same transaction is refused with the node's reason.
        m_fixture.mine(1, m_fixture.newAddress("payee"));
        // click() does nothing on a disabled button, so reaching the failure text also shows that
        // the button stayed enabled after the first broadcast.
        dialog.findChild<QPushButton*>("broadcastTransactionButton")->click();
        shown = Look(dialog);
        QVERIFY2(shown.status.startsWith("Transaction broadcast failed: "), qPrintable(shown.status));
        QCOMPARE(shown.style, RED);
    }

    void signingWhatTheWalletCan()
    {
        // One input of the key wallet and one of the payee's: the dialog can sign only the first.
        m_fixture.rpc("sendtoaddress", {m_fixture.newAddress("payee"), "2"}, "keys");
        m_fixture.mine(1, m_fixture.newAddress("payee"));
        // Writes a wallet's first unspent output as the JSON object createpsbt expects for an
        // input, such as {"txid":"ab…","vout":0}.
        auto first_coin = [&](const char* wallet) {
            const UniValue unspent{m_fixture.rpc("listunspent", {}, wallet)};
            const UniValue& u{unspent.at_index(0)};
            return "{\"txid\":\"" + u.find_member("txid").get_str() +
                   "\",\"vout\":" + std::to_string(u.find_member("vout").AsInteger<int>()) + "}";
        };
        const std::string created{m_fixture.rpc("createpsbt", {"[" + first_coin("keys") + "," + first_coin("payee") + "]",
                                                               "[{\"" + m_pay_to + "\":1.9}]"})
                                      .get_str()};
        // The "false" asks for no signing. The payee's wallet only adds what it knows about its
        // own input, so the dialog starts with the data for it but with both inputs unsigned.
        const std::string filled{
            m_fixture.rpc("walletprocesspsbt", {created, "false"}, "payee").find_member("psbt").get_str()};
        PSBTOperationsDialog dialog{nullptr, m_keys.get(), m_fixture.client.get()};
        dialog.loadTransaction(Decode(filled));
        QVERIFY(Look(dialog).description.endsWith("Transaction has 2 unsigned input(s)."));
        dialog.findChild<QPushButton*>("signTransactionButton")->click();
        Shown shown{Look(dialog)};
        QCOMPARE(shown.status, QString("Signed 1 input(s), but more signatures are still required."));
        QCOMPARE(shown.style, GREEN);
        QVERIFY(!shown.broadcast);
        QVERIFY(shown.description.endsWith("Transaction has 1 unsigned input(s)."));
        // The remaining input belongs to the payee, so a second attempt makes no progress. That is
        // reported in orange as a state and not in red as an error.
        dialog.findChild<QPushButton*>("signTransactionButton")->click();
        shown = Look(dialog);
        QCOMPARE(shown.status, QString("Could not sign any more inputs."));
        QCOMPARE(shown.style, ORANGE);
        QVERIFY(!shown.broadcast);
    }

    void completePsbtIsReadyAtOnce()
    {
        // walletprocesspsbt signs unless told otherwise, so the PSBT is complete before a dialog
        // sees it. The dialog below has no wallet, which shows that broadcasting needs just the
        // node.
        const std::string signed_psbt{
            m_fixture.rpc("walletprocesspsbt", {Encode(Unsigned())}, "keys").find_member("psbt").get_str()};
        PSBTOperationsDialog dialog{nullptr, nullptr, m_fixture.client.get()};
        dialog.loadTransaction(Decode(signed_psbt));
        const Shown shown{Look(dialog)};
        QCOMPARE(shown.status, QString("Transaction is fully signed and ready for broadcast."));
        QCOMPARE(shown.style, GREEN);
        QVERIFY(!shown.sign);
        QVERIFY(shown.broadcast);
    }

    void missingInputDataIsReported()
    {
        PartiallySignedTransaction psbt{Unsigned()};
        // Either field alone would still tell the value of the coin being spent, so both are
        // cleared to make the fee impossible to calculate.
        psbt.inputs[0].witness_utxo.SetNull();
        psbt.inputs[0].non_witness_utxo.reset();
        PSBTOperationsDialog dialog{nullptr, nullptr, m_fixture.client.get()};
        dialog.loadTransaction(psbt);
        const Shown shown{Look(dialog)};
        QCOMPARE(shown.status, QString("Transaction is missing some information about inputs."));
        QCOMPARE(shown.style, ORANGE);
        QVERIFY(shown.description.contains("Unable to calculate transaction fee or total transaction amount."));
        QVERIFY(!shown.description.contains("Pays transaction fee"));
    }

    void lockedWalletCannotSign()
    {
        auto enc{m_fixture.createWallet("enc", SecureText{"secret words"})};
        QVERIFY(enc);
        const std::string address{m_fixture.newAddress("enc")};
        // The encrypted wallet needs a confirmed coin of its own, or there would be nothing to
        // fund the PSBT below with.
        m_fixture.rpc("sendtoaddress", {address, "3"}, "keys");
        m_fixture.mine(1, m_fixture.newAddress("payee"));
        auto model{m_fixture.makeModel(std::move(enc))};
        QVERIFY(model->walletInterface().isWalletLocked());
        // Choosing coins needs no private keys, so this works while the wallet is locked.
        const UniValue created{m_fixture.rpc("walletcreatefundedpsbt",
                                             {"[]", "[{\"" + m_pay_to + "\":1}]"}, "enc")};
        PSBTOperationsDialog dialog{nullptr, model.get(), m_fixture.client.get()};
        dialog.loadTransaction(Decode(created.find_member("psbt").get_str()));
        // Signing is offered although the wallet is locked; the unlock request comes with the
        // click.
        QVERIFY(Look(dialog).sign);
        // Nobody answers the unlock request, as when the passphrase dialog is cancelled.
        int asked{0};
        // The handler counts and leaves the wallet locked. The count of 1 shows that the dialog
        // asked once and then gave up.
        connect(model.get(), &WalletModel::requireUnlock, this, [&] { ++asked; });
        dialog.findChild<QPushButton*>("signTransactionButton")->click();
        QCOMPARE(asked, 1);
        const Shown shown{Look(dialog)};
        QCOMPARE(shown.status, QString("Cannot sign inputs while wallet is locked."));
        QCOMPARE(shown.style, ORANGE);
        QVERIFY(!shown.broadcast);
    }

    void outOfRangeAmountsAreRefused_data()
    {
        // The columns use qlonglong because QFETCH needs exactly the type that was stored, and
        // CAmount can be a different 64-bit type on some platforms.
        QTest::addColumn<qlonglong>("first");
        QTest::addColumn<qlonglong>("second");
        QTest::newRow("value above the money supply") << qlonglong(MAX_MONEY + 1) << qlonglong(0);
        QTest::newRow("negative value") << qlonglong(-1) << qlonglong(0);
        // Each value is allowed by itself; the sum, twice MAX_MONEY, is not. This row fails if
        // amounts are checked one by one and never as a total.
        QTest::newRow("total above the money supply") << qlonglong(MAX_MONEY) << qlonglong(MAX_MONEY);
        // Two values of 2^63 - 1 add up to 2^64 - 2, which a signed 64-bit integer cannot hold.
        QTest::newRow("total that would overflow") << qlonglong(std::numeric_limits<CAmount>::max())
                                                  << qlonglong(std::numeric_limits<CAmount>::max());
    }
    void outOfRangeAmountsAreRefused()
    {
        QFETCH(qlonglong, first);
        QFETCH(qlonglong, second);
        PartiallySignedTransaction psbt{Unsigned()};
        // A funded PSBT normally has the payment and the change. The check guards the two index
        // accesses below.
        QVERIFY(psbt.tx->vout.size() >= 2);
        psbt.tx->vout[0].nValue = first;
        psbt.tx->vout[1].nValue = second;
        PSBTOperationsDialog dialog{nullptr, m_keys.get(), m_fixture.client.get()};
        dialog.loadTransaction(psbt);
        const Shown shown{Look(dialog)};
        QVERIFY2(shown.status.startsWith("Failed to load transaction: "), qPrintable(shown.status));
        QCOMPARE(shown.style, RED);
        QVERIFY(!shown.sign);
        QVERIFY(!shown.broadcast);
        // Nothing of a refused transaction is described, not even the outputs whose amounts are in
        // range.
        QCOMPARE(shown.description, QString());
    }

    // The name the dialog suggests is saved as it stands: three taproot
    // outputs make 238 bytes, and more are cut to what a folder takes.
    void suggestedNameIsSaved_data()
    {
        QTest::addColumn<int>("outputs");
        // A regtest taproot address has 64 characters and "116.66000000" has 12, so with the
        // hyphen an output takes 77. Three of them, two separators and ".psbt" make 231 + 2 + 5 =
        // 238.
        QTest::newRow("three taproot outputs") << 3;
        // Eight outputs would need more than 600 bytes, so the name is cut to 255, the usual limit
        // for one file name on Linux.
        QTest::newRow("eight taproot outputs") << 8;
    }
    void suggestedNameIsSaved()
    {
        QFETCH(int, outputs);
        QStringList amounts;
        for (int i{0}; i < outputs; ++i) {
            // A new address per output, since createpsbt refuses the same address twice.
            const std::string address{m_fixture.rpc("getnewaddress", {"", "bech32m"}, "payee").get_str()};
            amounts << QString::fromStdString("{\"" + address + "\":116.66}");
        }
        // The input names a made-up transaction. createpsbt does not look it up, so no coins are
        // needed for a test that is about the file name.
        const UniValue created{m_fixture.rpc(
            "createpsbt", {"[{\"txid\":\"" + std::string(63, '0') + "1\",\"vout\":0}]", "[" + amounts.join(",").toStdString() + "]"})};
        PSBTOperationsDialog dialog{nullptr, nullptr, m_fixture.client.get()};
        dialog.loadTransaction(Decode(created.get_str()));
        QTemporaryDir dir;
        QString suggested;
        auto* timer{new QTimer};
        timer->setInterval(20);
        // Unlike AnswerSaveDialog, which is given a path, this handler types back the very name
        // the dialog suggested, and that is known only once the dialog is open.
        connect(timer, &QTimer::timeout, [timer, &dir, &suggested] {
            auto* files{qobject_cast<QFileDialog*>(QApplication::activeModalWidget())};
            if (!files) return;
            timer->stop();
            timer->deleteLater();
            suggested = QFileInfo{files->selectedFiles().value(0)}.fileName();
            files->setDirectory(dir.path());
            if (auto* name{files->findChild<QLineEdit*>("fileNameEdit")}) name->setText(suggested);
            QMetaObject::invokeMethod(files, "accept", Qt::DirectConnection);
        });
        timer->start();
        dialog.findChild<QPushButton*>("saveButton")->click();
        QCOMPARE(Look(dialog).status, QString("PSBT saved to disk."));
        // Measured in encoded bytes, as the file system counts them, and not in characters.
        const qsizetype bytes{QFile::encodeName(suggested).size()};
        QCOMPARE(bytes, outputs == 3 ? qsizetype{238} : qsizetype{255});
        QVERIFY(suggested.endsWith(".psbt"));
        // Hidden files are listed too, so a temporary file left beside the saved one would be
        // noticed.
        QCOMPARE(QDir{dir.path()}.entryList(QDir::Files | QDir::Hidden), QStringList{suggested});
    }

    void copyAndSaveHandOnTheSameBytes()
    {
        PartiallySignedTransaction psbt{Unsigned("0.5")};
        PSBTOperationsDialog dialog{nullptr, nullptr, m_fixture.client.get()};
        dialog.loadTransaction(psbt);
        dialog.findChild<QPushButton*>("copyToClipboardButton")->click();
        QCOMPARE(Look(dialog).status, QString("PSBT copied to clipboard."));
        const QString copied{QApplication::clipboard()->text()};

        // The suggestion names every output's address and amount; the suffix is added.
        const QString path{m_dir.filePath("saved")};
        QString suggested;
        // The chosen name is "saved" without a suffix; the file is then looked for as
        // "saved.psbt".
        AnswerSaveDialog(path, &suggested);
        dialog.findChild<QPushButton*>("saveButton")->click();
        QCOMPARE(Look(dialog).status, QString("PSBT saved to disk."));
        QCOMPARE(Look(dialog).style, GREEN);
        QVERIFY2(suggested.contains(QString::fromStdString(m_pay_to) + "-0.50000000"), qPrintable(suggested));
        QVERIFY(suggested.endsWith(".psbt"));
        QFile file{path + ".psbt"};
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(QDir(m_dir.path()).entryList().join(",")));
        // The file holds the raw bytes and the clipboard their Base64 text, so one side is encoded
        // before comparing.
        QCOMPARE(file.readAll().toBase64(), copied.toLatin1());

        // Cancelling changes nothing.
        AnswerSaveDialog(QString(), nullptr);
        dialog.findChild<QPushButton*>("saveButton")->click();
        QCOMPARE(Look(dialog).status, QString("PSBT saved to disk."));

        // A failed write names the file instead of claiming success: here its
        // directory vanishes between the choice and the write.
        const QString gone_dir{m_dir.filePath("vanishing")};
        QVERIFY(QDir().mkpath(gone_dir));
        const QString gone{gone_dir + "/lost.psbt"};
        // The removal runs once the choice is accepted and before the dialog's caller goes on to
        // write.
        AnswerSaveDialog(gone, nullptr, [gone_dir] { QDir(gone_dir).removeRecursively(); });
        dialog.findChild<QPushButton*>("saveButton")->click();
        // The 2 is ENOENT, the system's number for the missing directory.
        QCOMPARE(Look(dialog).status, "Could not save the PSBT to " + gone + ": No such file or directory (2).");
        QCOMPARE(Look(dialog).style, RED);
        QVERIFY(!QFile::exists(gone));

        // A FIFO is refused at once, not waited for; the device behind a link first,
        // as the FIFO waited for good before its kind was checked.
        const QString device_link{m_dir.filePath("null.psbt")};
        // A write through this link would succeed and store nothing, so the kind of file behind
        // the link has to be looked at, not the link itself.
        QCOMPARE(::symlink("/dev/null", QFile::encodeName(device_link).constData()), 0);
        const QString fifo{m_dir.filePath("fifo.psbt")};
        // Opening a FIFO for writing normally blocks until somebody reads from it, and here nobody
        // does.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        for (const QString& target : {device_link, fifo}) {
            MessageBoxAnswerer replace;
            replace.answer(QMessageBox::Yes); // the file dialog asks before replacing what is there
            AnswerSaveDialog(target, nullptr);
            dialog.findChild<QPushButton*>("saveButton")->click();
            QCOMPARE(Look(dialog).status, "Could not save the PSBT to " + target + ": Not a regular file.");
        }

        // A full disk is told, and the file saved before stays whole.
        {
            // The inner block ends this guard's life before the results are read, so it does not
            // outlast the one save it is meant for.
            const FailingFileWrites full_disk;
            QVERIFY(full_disk.active());
            MessageBoxAnswerer replace;
            replace.answer(QMessageBox::Yes);
            AnswerSaveDialog(path + ".psbt", nullptr);
            dialog.findChild<QPushButton*>("saveButton")->click();
        }
        QCOMPARE(Look(dialog).status, "Could not save the PSBT to " + path + ".psbt: File too large.");
        QCOMPARE(Look(dialog).style, RED);
        QFile again{path + ".psbt"};
        QVERIFY(again.open(QIODevice::ReadOnly));
        QCOMPARE(again.readAll().toBase64(), copied.toLatin1());
        // Just the earlier file matches, hidden names included: the failed save left no partial
        // copy behind.
        QCOMPARE(QDir(m_dir.path()).entryList(QStringList{"*saved*"}, QDir::Files | QDir::Hidden), QStringList{"saved.psbt"});
    }
};

// The class has Q_OBJECT and is defined in a source file, so moc's output is included after it;
// without that its meta-object would be missing at link time.
QUENDAL_QT_TEST(PSBTDialogTests);
#include "psbtoperationsdialog_tests.moc"
