/*
 * Drives one wallet frame and its view against a running node: PSBT loading, wallet backup, the
 * progress dialog and incoming-coin notices. The set-up slot starts the node and builds model,
 * frame and view once; Qt Test then runs the slots in declaration order on those shared objects.
 * Modal file dialogs are answered from within the call that opens them, and outcomes are read from
 * emitted messages. The last test expects a chain without mined blocks and an empty transaction
 * table, so a test that mines or pays the wallet cannot go before it.
 */
#include <qt/test/walletutil.h>

#include <interfaces/node.h>
#include <qt/clientmodel.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// One emission of the frame's message signal, kept so that a test can check it after the call has
// returned.
struct Message {
    QString title;
    QString text;
    unsigned int style;
};
} // namespace

/** The wallet frame and view over real wallets of a node in this process. */
class WalletFrameTests : public QObject
{
    Q_OBJECT

    WalletTestFixture m_fixture;
    // The frame's view holds a raw pointer to this model, so the model has to outlive the frame.
    // The declaration order gives that too, as members are destroyed in reverse.
    std::unique_ptr<WalletModel> m_model;
    std::unique_ptr<WalletFrame> m_frame;
    // Owned by the frame, its Qt parent; it dangles once the frame is reset.
    WalletView* m_view{nullptr};
    // Collects across tests, since the connection lasts as long as the frame. A test that counts
    // messages clears the list first.
    QList<Message> m_messages;
    QByteArray m_psbt_bytes;

    // Gives the full path of the written file, or a null string when opening or writing fails. The
    // file is closed on return, so a reader sees all the bytes.
    QString writeFile(const char* name, const QByteArray& bytes)
    {
        const QString path{QString::fromStdString(fs::PathToUtf8(TestTempDir() / name))};
        QFile file{path};
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
        return path;
    }

    //! Loads from the clipboard or through the file dialog; true when the
    //! transaction dialog opened (it is closed again).
    bool load(bool from_clipboard, const QString& path = {})
    {
        // The answerer has to exist before the load starts, because the load does not return while
        // the file dialog waits for its answer. It stays alive until this function returns.
        std::unique_ptr<FileDialogAnswerer> answerer;
        if (!from_clipboard) answerer = std::make_unique<FileDialogAnswerer>(path);
        m_frame->gotoLoadPSBT(from_clipboard);
        auto* dialog{m_frame->findChild<PSBTOperationsDialog*>()};
        if (!dialog) return false;
        dialog->close();
        // Deleted at once rather than left to the event loop: a dialog still among the frame's
        // children would be found by the next load and make a refused PSBT look opened.
        delete dialog;
        return true;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A tip older than an hour counts as initial download here.
        QVERIFY(m_fixture.start({"-maxtipage=3600"}));
        m_model = m_fixture.makeModel(m_fixture.createWallet("frame"));
        m_frame = std::make_unique<WalletFrame>(m_fixture.style.get(), nullptr);
        connect(m_frame.get(), &WalletFrame::message, this,
                [this](const QString& title, const QString& text, unsigned int style) {
                    m_messages << Message{title, text, style};
                });
        // Passing the frame as parent hands over ownership even though the first insertion below
        // is refused, so the same view can be offered again. The third offer shows that a wallet
        // already held is not taken twice, and the view only becomes current when its wallet is
        // selected.
        m_view = new WalletView(m_model.get(), m_fixture.style.get(), m_frame.get());
        // Without a client model the frame takes no view.
        QVERIFY(!m_frame->insertWalletView(m_view));
        m_frame->attachClientModel(m_fixture.client.get());
        QVERIFY(m_frame->insertWalletView(m_view));
        QVERIFY(!m_frame->insertWalletView(m_view));
        QVERIFY(!m_frame->currentView());
        m_frame->selectWallet(m_model.get());
        QCOMPARE(m_frame->currentView(), m_view);

        // The input names a made-up transaction and the output only carries data, so the PSBT is
        // well formed without the wallet having coins. The RPC returns it as Base64 text.
        const UniValue psbt{m_fixture.rpc(
            "createpsbt", {R"([{"txid":"0000000000000000000000000000000000000000000000000000000000000001","vout":0}])",
                           R"([{"data":"00"}])"})};
        m_psbt_bytes = QByteArray::fromStdString(psbt.get_str());
        QVERIFY(!m_psbt_bytes.isEmpty());
    }

    void cleanupTestCase()
    {
        // The view goes with the frame while its model still exists, and the model goes before the
        // node it talks to is stopped.
        m_frame.reset();
        m_model.reset();
        m_fixture.stop();
    }

    void loadPsbt_data()
    {
        QTest::addColumn<bool>("from_clipboard");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<QString>("error");
        const auto base64{[this] { return m_psbt_bytes; }};
        const auto binary{[this] {
            const auto bytes{Base64Decode(m_psbt_bytes.toStdString())};
            return QByteArray{reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size())};
        }};
        // A line feed after the first 20 characters puts the break inside the text, where trimming
        // the ends cannot remove it.
        QByteArray multi_line{base64()};
        multi_line.insert(20, '\n');
        QTest::newRow("clipboard Base64") << true << base64() << true << QString();
        // The same content as the file row with a line feed, with the opposite result: the
        // clipboard text is decoded as it stands, while a file may end in a line feed.
        QTest::newRow("clipboard not trimmed") << true << base64() + "\n" << false
                                               << "Unable to decode PSBT from clipboard (invalid base64)";
        // Empty text passes as Base64 of zero bytes, so the refusal comes from the PSBT parser and
        // carries its message. The next row is likewise valid Base64 that decodes to three bytes
        // which are no PSBT.
        QTest::newRow("clipboard empty") << true << QByteArray() << false << "Unable to decode PSBT\n";
        QTest::newRow("clipboard not a psbt") << true << QByteArray("AAAA") << false << "Unable to decode PSBT\n";
        QTest::newRow("file binary") << false << binary() << true << QString();
        QTest::newRow("file Base64 with line feed") << false << base64() + "\n" << true << QString();
        QTest::newRow("file Base64 over lines") << false << multi_line << false << "Unable to decode PSBT\n";
    }

    void loadPsbt()
    {
        QFETCH(bool, from_clipboard);
        QFETCH(QByteArray, content);
        QFETCH(bool, opens);
        QFETCH(QString, error);
        m_messages.clear();
        QString path;
        if (from_clipboard) {
            QApplication::clipboard()->setText(QString::fromUtf8(content));
        } else {
            path = writeFile("load.psbt", content);
            QVERIFY(!path.isEmpty());
        }
        QCOMPARE(load(from_clipboard, path), opens);
        if (opens) {
            QVERIFY(m_messages.isEmpty());
            return;
        }
        QCOMPARE(m_messages.size(), qsizetype{1});
        QCOMPARE(m_messages.first().title, QString("Error"));
        // Only the start is compared, as the parser's own reason may follow the line feed. The
        // whole text is printed on failure.
        QVERIFY2(m_messages.first().text.startsWith(error), qPrintable(m_messages.first().text));
        QCOMPARE(m_messages.first().style, 0x10000402u);
    }

    // The size limit: 100,000,000 bytes are refused before they are read,
    // one byte less gets to the parser; a cancelled dialog says nothing.
    void psbtFileSize()
    {
        const QString path{QString::fromStdString(fs::PathToUtf8(TestTempDir() / "big.psbt"))};
        // Both sizes fail to load, so the message alone tells which check refused the file: at
        // 100,000,000 bytes the size check, at 99,999,999 the parser.
        for (const qint64 size : {WalletFrame::MAX_PSBT_FILE_SIZE, WalletFrame::MAX_PSBT_FILE_SIZE - 1}) {
            {
                // Opening for writing empties the file from the previous pass, and resizing then
                // extends it with zeros without a buffer of that size in memory. The inner block
                // closes it before the load.
                QFile file{path};
                QVERIFY(file.open(QIODevice::WriteOnly));
                QVERIFY(file.resize(size));
            }
            m_messages.clear();
            QVERIFY(!load(false, path));
            QCOMPARE(m_messages.size(), qsizetype{1});
            if (size == WalletFrame::MAX_PSBT_FILE_SIZE) {
                QCOMPARE(m_messages.first().text, "PSBT file must be smaller than 100 MiB\n" + path);
            } else {
                QVERIFY(m_messages.first().text.startsWith("Unable to decode PSBT\n"));
            }
        }
        QFile::remove(path);
        m_messages.clear();
        // An empty path stands for a cancelled dialog here. The messages were cleared just before,
        // so an empty list proves the silence.
        QVERIFY(!load(false, QString()));
        QVERIFY(m_messages.isEmpty());
    }

    // What is not a regular file is refused by its kind, naming it, before
    // anything is read: a device behind a link, and a FIFO (a writer that
    // keeps opening it lets a read that waits for one go on).
    void psbtFileOfAnotherKind()
    {
        const QString device_link{QString::fromStdString(fs::PathToUtf8(TestTempDir() / "zero.psbt"))};
        QCOMPARE(::symlink("/dev/zero", QFile::encodeName(device_link).constData()), 0);
        const QString fifo{QString::fromStdString(fs::PathToUtf8(TestTempDir() / "fifo.psbt"))};
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        std::atomic<bool> stop{false};
        // Opening a FIFO for writing without blocking fails while nobody reads it, and succeeds
        // once a reader waits. Closing it again then gives that reader an end of file, so code
        // that did try to read would come back and fail the test instead of hanging it.
        std::thread writer{[&] {
            while (!stop) {
                const int fd{::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK)};
                if (fd >= 0) ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds{5});
            }
        }};
        for (const QString& path : {device_link, fifo}) {
            m_messages.clear();
            const bool opened{load(false, path)};
            // Checked by hand because the QtTest macros return from the function on failure, and
            // destroying a thread that is still joinable ends the whole process. The writer is
            // therefore stopped and joined before QFAIL.
            if (opened || m_messages.size() != 1 ||
                m_messages.first().text != "Unable to decode PSBT\nCannot read " + path + ": Not a regular file") {
                stop = true;
                writer.join();
                QFAIL(qPrintable(path + ": " + (m_messages.isEmpty() ? QString("no message") : m_messages.first().text)));
            }
        }
        stop = true;
        writer.join();
    }

    // A backup that cannot be written says so; one that can, says that.
    void backup()
    {
        // The spy sits on the view although the backup is asked of the frame, so it also shows
        // that the frame passes the request to its current view.
        QSignalSpy messages{m_view, &WalletView::message};
        // The parent of the target is a regular file, so creating the backup fails with "Not a
        // directory" whatever permissions the user running the test has.
        const QString blocked{writeFile("not-a-directory", "x") + "/wallet.dat"};
        {
            FileDialogAnswerer answerer{blocked};
            m_frame->backupWallet();
        }
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.at(0).at(0).toString(), QString("Backup Failed"));
        QCOMPARE(messages.at(0).at(2).toUInt(), 0x10000402u);
        // The reason stands on the line under the message.
        const QStringList lines{messages.at(0).at(1).toString().split('\n')};
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0), QString("There was an error trying to save the wallet data to %1.").arg(blocked));
        QVERIFY2(lines.at(1).contains(blocked) && lines.at(1).endsWith("Not a directory"), qPrintable(lines.at(1)));
        const QString good{QString::fromStdString(fs::PathToUtf8(TestTempDir() / "frame-backup.dat"))};
        {
            FileDialogAnswerer answerer{good};
            m_frame->backupWallet();
        }
        // The spy still holds the failure, so the success is the second entry, at index 1.
        QCOMPARE(messages.count(), 2);
        QCOMPARE(messages.at(1).at(0).toString(), QString("Backup Successful"));
        QVERIFY(QFile::exists(good));
    }

    // The suggested name fits the longest name a file system takes, and a
    // backup saved under it is written, whatever the wallet name's length.
    void backupUnderTheSuggestedName_data()
    {
        QTest::addColumn<int>("length");
        // The suffix "-backup.dat" takes 11 bytes. A wallet name of 244 gives 244 + 11 = 255,
        // exactly the limit; 245 would give 256, so from there on the name has to be shortened to
        // fit.
        for (const int length : {200, 212, 219, 230, 244, 245, 250, 255}) {
            QTest::newRow(qPrintable(QString::number(length))) << length;
        }
    }
    void backupUnderTheSuggestedName()
    {
        QFETCH(int, length);
        // Parentheses pick the constructor taking a count and a character; braces would read the
        // two values as a list of characters.
        const std::string name(static_cast<size_t>(length), 'b');
        auto model{m_fixture.makeModel(m_fixture.createWallet(name))};
        WalletView view{model.get(), m_fixture.style.get(), nullptr};
        QSignalSpy messages{&view, &WalletView::message};
        // One folder for each length, so that the listing at the end can hold nothing but this
        // run's backup.
        const fs::path dir{TestTempDir() / ("suggested" + std::to_string(length))};
        const QString folder{QString::fromStdString(fs::PathToUtf8(dir))};
        QVERIFY(QDir{}.mkpath(folder));
        QString suggested;
        // The backup call blocks in the dialog's own event loop, which still delivers timer
        // events. The timer finds the open dialog from inside that loop and answers it.
        QTimer poll;
        poll.setInterval(20);
        connect(&poll, &QTimer::timeout, [&] {
            auto* dialog{qobject_cast<QFileDialog*>(QApplication::activeModalWidget())};
            if (!dialog) return;
            // Stopped before the dialog is answered, so that a further tick during the accept
            // cannot answer it a second time.
            poll.stop();
            if (auto* edit{dialog->findChild<QLineEdit*>("fileNameEdit")}) suggested = edit->text();
            dialog->setDirectory(folder);
            // Invoked by name because QFileDialog declares accept as protected. The direct
            // connection runs it before the visibility check that follows; rejecting a dialog
            // still open lets the backup call return, and the checks below then fail instead of
            // the test hanging.
            QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
            // A name the dialog does not take leaves it open.
            if (dialog->isVisible()) dialog->reject();
        });
        poll.start();
        view.backupWallet();
        poll.stop();
        // Measured after encoding, because the file system limit counts bytes and not characters.
        // Should the name field not be found, the text stays empty and the suffix check fails.
        QVERIFY2(QFile::encodeName(suggested).size() <= 255, qPrintable(suggested));
        QVERIFY(suggested.endsWith("-backup.dat"));
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.at(0).at(0).toString(), QString("Backup Successful"));
        QVERIFY(QFile::exists(folder + "/" + suggested));
        // Hidden files are listed too, so a leftover temporary file or a second copy under another
        // name would fail here.
        QCOMPARE(QDir{folder}.entryList(QDir::Files | QDir::Hidden), QStringList{suggested});
    }

    // Progress: 0 opens the dialog (closing one still open), other values
    // move it, 100 closes it; without one a value is ignored.
    void progressDialog()
    {
        m_view->showProgress("ignored", 50);
        QVERIFY(!m_view->progressDialog());
        m_view->showProgress("Rescanning…", 0);
        // The guarded pointer turns null if the view deletes the dialog, so the checks after the
        // second opening hold whether the first one is deleted at once or only hidden until later.
        QPointer<QProgressDialog> first{m_view->progressDialog()};
        QVERIFY(first);
        m_view->showProgress("Rescanning…", 0);
        QVERIFY(m_view->progressDialog() != first.data());
        QVERIFY(!first || !first->isVisible());
        m_view->showProgress("Rescanning…", 40);
        QCOMPARE(m_view->progressDialog()->value(), 40);
        m_view->showProgress("Rescanning…", 100);
        QVERIFY(!m_view->progressDialog());
    }

    // Coins arriving while the node is in initial download are not
    // announced; once it is out, a new one is.
    void noNoticeDuringInitialDownload()
    {
        QVERIFY(m_fixture.node().inInitialDownload());
        QSignalSpy incoming{m_view, &WalletView::incomingTransaction};
        const std::string address{m_fixture.newAddress("frame")};
        // A peer whose clock runs 90 minutes behind mines a block that keeps
        // this node's tip too old, yet new enough for the wallet to read.
        const int rpc_port{FreeLoopbackPort()};
        // 90 minutes are 5400 seconds, beyond the 3600 set as the greatest tip age at start-up, so
        // a block with this time does not end the initial download.
        const auto past{std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() -
                        90 * 60};
        QVERIFY(m_fixture.startPeer("old-clock", {"-server=1", QString("-rpcport=%1").arg(rpc_port),
                                                  QString("-mocktime=%1").arg(past)}));
        // The command line tool is taken from the daemon's directory: the path is cut before its
        // last slash, so "/a/quendald" leads to "/a/quendal-cli".
        const std::string cli{std::string{QUENDALD_PATH}.substr(0, std::string{QUENDALD_PATH}.rfind('/')) +
                              "/quendal-cli"};
        const std::string peer_dir{fs::PathToUtf8(TestTempDir() / "old-clock")};
        // The peer may not answer RPC calls yet, so the command is repeated until it exits with 0.
        // The first success ends the loop, which leaves the peer with one block.
        QVERIFY(WaitFor(
            [&] {
                ChildProcess mine{cli, {"-regtest", "-datadir=" + peer_dir, "-rpcport=" + std::to_string(rpc_port),
                                        "generatetoaddress", "1", address}};
                return mine.wait(20000) == 0;
            },
            30000));
        QVERIFY(WaitFor([&] { return m_fixture.rpc("getblockcount").AsInteger<int>() == 1; }, 30000));
        TransactionTableModel* table{m_model->transactionTableModel()};
        // Waiting for the table row proves that the wallet has handled the coin. Without it the
        // zero count below could merely mean that the notice had not come yet.
        QVERIFY(WaitFor([&] { return table->rowCount({}) == 1; }, 30000));
        QVERIFY(m_fixture.node().inInitialDownload());
        QCOMPARE(incoming.count(), 0);

        // This block is mined by the node itself with a current time, so the tip is recent again
        // and the initial download ends.
        m_fixture.mine(1, address);
        QVERIFY(!m_fixture.node().inInitialDownload());
        // The count of one covers both coins: the earlier one is not announced belatedly when the
        // download ends.
        QVERIFY(WaitFor([&] { return incoming.count() == 1; }));
        QCOMPARE(incoming.at(0).at(6).toString(), QString("frame"));
    }
};

QUENDAL_QT_TEST(WalletFrameTests);

#include "walletframe_tests.moc"
