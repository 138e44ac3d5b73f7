/*
 * Drives a client model and a main window over one in-process regtest node, and checks what they
 * report and display. Qt Test runs the private slots in declaration order, and they share state.
 * The first test slot creates the client model that the throttle and window tests use, and the
 * window test creates the main window that the message, keyboard and options tests need. Those
 * later slots begin by verifying the pointer they depend on, so a slot run alone fails cleanly
 * instead of dereferencing null. Teardown runs the other way: window, client model, then node.
 */
#include <qt/test/util.h>
#include <qt/test/walletutil.h>

#include <addresstype.h>
#include <chainparams.h>
#include <interfaces/node.h>
#include <key_io.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/modaloverlay.h>
#include <qt/networklook.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/quendalgui.h>
#include <qt/rpcconsole.h>
#include <qt/walletframe.h>
#include <univalue/univalue.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <thread>

namespace {
QDateTime SecondsAgo(int64_t secs) { return QDateTime::currentDateTime().addSecs(-secs); }

// The block time is derived from the height, so Tip(10) carries 1,700,000,010. These tips are fed
// straight to the model and need no mined block behind them.
interfaces::BlockTip Tip(int height) { return {height, 1'700'000'000 + height, uint256{}}; }
} // namespace

/** The client model and the main window over a real regtest node that runs
 *  its main initialisation in this process. */
class MainWindowTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestNodeSetup> m_setup;
    // Members are destroyed in reverse order of declaration. The window therefore goes before the
    // look, style and client it was given as raw pointers, the client before the options it points
    // to, and the node setup last.
    std::unique_ptr<OptionsModel> m_options;
    std::unique_ptr<ClientModel> m_client;
    std::unique_ptr<PlatformStyle> m_style;
    std::unique_ptr<NetworkLook> m_look;
    std::unique_ptr<QuendalGUI> m_window;
    // Handed to the node's main initialisation and later, by address, to every window that
    // attaches the client model. It must outlive those calls, which is why it is a member.
    interfaces::BlockAndHeaderTipInfo m_tip{};
    std::string m_address;

    interfaces::Node& node() { return m_setup->node(); }

    // Runs the RPC inside the process with positional parameters, count first and then the payout
    // address. The reply is dropped, so a caller learns that the blocks arrived by waiting for the
    // tip signal. m_address must be set before the first call.
    void mine(int blocks)
    {
        UniValue params{UniValue::VARR};
        params.append(blocks);
        params.append(m_address);
        node().runRpcCommand("generatetoaddress", params, "");
    }

private Q_SLOTS:
    void initTestCase()
    {
        // No RPC server is needed, since mine() goes through the node interface directly.
        m_setup = std::make_unique<TestNodeSetup>(std::vector<std::string>{"-server=0"});
        QVERIFY(node().baseInitialize());
        // A failed check returns from this slot at once, and Qt Test then skips the test slots but
        // still runs cleanupTestCase().
        QVERIFY(node().runMainInit(&m_tip));
        m_address = FormatAddress(WitnessV0KeyHash{Blob160{}});
        m_options = std::make_unique<OptionsModel>(node());
        bilingual_str error;
        QVERIFY(m_options->loadSettings(error));
        m_style.reset(PlatformStyle::forPlatform("other"));
        m_look.reset(NetworkLook::forChain(ChainKind::REGTEST));
    }

    void cleanupTestCase()
    {
        m_window.reset();
        // The model is null if its test never ran. It is detached while both it and the node are
        // alive, and destroyed before the node shuts down.
        if (m_client) m_client->detachFromNode();
        m_client.reset();
        node().startShutdown();
        node().runShutdown();
    }

    void tipsArriveOnGuiThread()
    {
        // The throttle stamps are reset without naming a model, so they are not tied to one
        // instance. A stamp left over from earlier could otherwise swallow the first tip.
        ResetTipUpdateThrottle();
        m_client = std::make_unique<ClientModel>(node(), m_options.get());
        QList<QThread*> threads;
        QList<int> heights;
        const auto connection = connect(m_client.get(), &ClientModel::numBlocksChanged, this,
                [&](int count, const QDateTime&, double, SyncType type, SynchronizationState) {
                    // Header tips come through the same signal. Without this filter a header at
                    // height 1 or 4 could end a wait before the block itself was reported.
                    if (type != SyncType::Blocks) return;
                    threads << QThread::currentThread();
                    heights << count;
                });
        // The first block ends the initial download; later ones are never dropped.
        mine(1);
        QVERIFY(WaitFor([&] { return heights.contains(1); }));
        mine(3);
        // The chain stands at 1 + 3 = 4. Only the final height is awaited; 2 and 3 are not checked
        // for.
        QVERIFY(WaitFor([&] { return heights.contains(4); }));
        // The lambda captures the two local lists by reference while the model lives on into later
        // slots, so the connection has to end before this function does.
        disconnect(connection);
        for (QThread* t : threads) QCOMPARE(t, qApp->thread());
        QCOMPARE(m_client->tipHash(), node().tipBlockHash());
        QCOMPARE(m_client->bestHeaderHeight(), 4);
        QSignalSpy bytes{m_client.get(), &ClientModel::bytesChanged};
        // At four reports a second, two seconds leave room for about eight, and wait() returns on
        // the first.
        QVERIFY(bytes.wait(2000)); // the poll thread reports four times a second
        QCOMPARE(m_client->connectionCount(7), 0);
        QString proxy;
        QVERIFY(!m_client->proxyAddress(proxy));
    }

    // Calls the model's tip handler directly, so the signal count can be read right after each
    // call. The count goes 1, 3, 4, 5, 7. The heights are invented, and later slots share the
    // model as this one leaves it.
    void throttle()
    {
        QVERIFY(m_client);
        ResetTipUpdateThrottle();
        QSignalSpy spy{m_client.get(), &ClientModel::numBlocksChanged};
        using S = SynchronizationState;
        m_client->handleTipUpdate(S::INIT_DOWNLOAD, Tip(10), 0.5, SyncType::Blocks);
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        // Only 100 ms after Tip(10) set the stamp, so Tip(11) is dropped and the count stays at 1.
        m_client->handleTipUpdate(S::INIT_DOWNLOAD, Tip(11), 0.5, SyncType::Blocks);
        QCOMPARE(spy.count(), 1);
        // Headers during the initial download are never dropped.
        m_client->handleTipUpdate(S::INIT_DOWNLOAD, Tip(12), 0.0, SyncType::Headers);
        m_client->handleTipUpdate(S::INIT_DOWNLOAD, Tip(13), 0.0, SyncType::Headers);
        QCOMPARE(spy.count(), 3);
        // While re-indexing they have a stamp of their own.
        m_client->handleTipUpdate(S::INIT_REINDEX, Tip(14), 0.0, SyncType::HeaderPresync);
        // Tip(14) found the re-index header stamp unset and passed. Tip(15) follows at once and is
        // dropped, so two calls add one signal: 3 + 1 = 4. Pre-sync and ordinary headers share
        // that stamp.
        m_client->handleTipUpdate(S::INIT_REINDEX, Tip(15), 0.0, SyncType::Headers);
        QCOMPARE(spy.count(), 4);
        std::this_thread::sleep_for(std::chrono::milliseconds{200});
        // Together the two sleeps put this at least 300 ms after Tip(10), the last block tip let
        // through, so the block throttle has run out.
        m_client->handleTipUpdate(S::INIT_DOWNLOAD, Tip(16), 0.5, SyncType::Blocks);
        QCOMPARE(spy.count(), 5);
        // Once synchronised every tip passes and clears the stamp.
        m_client->handleTipUpdate(S::POST_INIT, Tip(17), 1.0, SyncType::Blocks);
        // Follows Tip(17) without a pause and still passes, because the synchronised tip cleared
        // the stamp. That makes 5 + 2 = 7.
        m_client->handleTipUpdate(S::INIT_DOWNLOAD, Tip(18), 1.0, SyncType::Blocks);
        QCOMPARE(spy.count(), 7);
        // Index 3 is the fourth signal, the one from Tip(14). Its argument 3 is the sync type and
        // argument 2 the progress.
        QCOMPARE(spy.at(3).at(3).value<SyncType>(), SyncType::HeaderPresync);
        QCOMPARE(spy.at(3).at(2).toDouble(), 0.0);
        // The 15 comes from Tip(15), whose signal was dropped: throttling holds back the signal
        // but not the cached header height. The block tips 16 to 18 do not raise it.
        QCOMPARE(m_client->bestHeaderHeight(), 15); // pre-sync changes no cache
    }

    void connectionIcons()
    {
        // The pairs 3/4 and 9/10 lie on either side of a change of icon. With the network switched
        // off the count no longer matters, as the check with 10 and false shows.
        const std::pair<int, const char*> rows[]{{0, "connect_0"}, {3, "connect_1"}, {4, "connect_2"},
                                                 {9, "connect_3"}, {10, "connect_4"}};
        for (const auto& [count, icon] : rows) QCOMPARE(ConnectionIcon(count, true), QString(":/icons/") + icon);
        QCOMPARE(ConnectionIcon(10, false), QString(":/icons/network_disabled"));
    }

    void windowFollowsNode()
    {
        m_window = std::make_unique<QuendalGUI>(node(), m_style.get(), m_look.get());
        m_window->attachClientModel(m_client.get(), &m_tip);
        // A child widget's isVisible() is true only while its ancestors are shown, so the progress
        // bar checks below depend on this call.
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QCOMPARE(m_window->connectionIconName(), QString(":/icons/connect_0"));
        QVERIFY(m_window->connectionsIndicator()->toolTip().contains("0 active connection(s)"));
        QCOMPARE(m_window->windowTitle(), QString("Zolta Core - [regtest]"));
        // Wallets are on: their frame is the content, the node window a window of its own.
        QVERIFY(m_window->walletEnabled());
        // QCOMPARE needs both sides to have the same type, hence the cast to the base class.
        QCOMPARE(m_window->centralWidget(), static_cast<QWidget*>(m_window->walletFrame()));
        QVERIFY(m_window->nodeWindow()->isWindow());

        // Tip age: up to date below 90 minutes.
        m_window->setNumBlocks(5, SecondsAgo(5399), 1.0, SyncType::Blocks, SynchronizationState::POST_INIT);
        // 90 minutes are 5400 seconds, so an age of 5399 still counts as up to date, while 5400 in
        // the next call does not.
        QCOMPARE(m_window->blocksIconName(), QString(":/icons/synced"));
        QVERIFY(!m_window->progressBar()->isVisible());
        m_window->setNumBlocks(6, SecondsAgo(5400), 0.5, SyncType::Blocks, SynchronizationState::INIT_DOWNLOAD);
        QCOMPARE(m_window->blocksIconName(), QString(":/animation/spinner-000"));
        QVERIFY(m_window->progressBar()->isVisible());
        // The bar runs to 1,000,000,000, so a progress of 0.5 becomes 500,000,000.
        QCOMPARE(m_window->progressBar()->value(), 500'000'000);
        QCOMPARE(m_window->progressLabel()->text(), QString("Connecting to peers…"));
        QVERIFY(m_window->overlay()->layerShown());
        // Repeats count 6, which must not move the spinner. Only the 7 after it does, so the frame
        // is 001 and not 002.
        m_window->setNumBlocks(6, SecondsAgo(5400), 0.5, SyncType::Blocks, SynchronizationState::INIT_DOWNLOAD);
        m_window->setNumBlocks(7, SecondsAgo(5400), 0.5, SyncType::Blocks, SynchronizationState::INIT_DOWNLOAD);
        QCOMPARE(m_window->blocksIconName(), QString(":/animation/spinner-001")); // one frame per new count
        // With no peers a header tip changes nothing in the status bar.
        m_window->progressLabel()->setText("kept");
        m_window->setNumBlocks(9, SecondsAgo(100000), 0.0, SyncType::Headers, SynchronizationState::INIT_DOWNLOAD);
        // The marker text would be gone if the call had written any progress message.
        QCOMPARE(m_window->progressLabel()->text(), QString("kept"));
        m_window->setNumBlocks(7, SecondsAgo(10), 1.0, SyncType::Blocks, SynchronizationState::POST_INIT);
        QVERIFY(!m_window->overlay()->layerShown());
    }

    // Each row feeds one run of modalMessages(), which fetches the columns by name and type. An
    // empty title takes the caption from the style and puts a prefix such as "Error: " before the
    // text, while a title of its own, "Disk", replaces the caption and drops the prefix. The style
    // also carries QMessageBox button bits; with none set, the box offers Ok.
    void modalMessages_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<uint>("style");
        QTest::addColumn<QString>("box_title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("buttons");
        QTest::newRow("error") << "" << 0x10000402u << "Zolta Core - Error" << "Error: boom" << int(QMessageBox::Ok);
        QTest::newRow("warning") << "" << 0x10000401u << "Zolta Core - Warning" << "Warning: boom"
                                 << int(QMessageBox::Ok);
        QTest::newRow("own title") << "Disk" << 0x10000402u << "Zolta Core - Disk" << "boom" << int(QMessageBox::Ok);
        QTest::newRow("no buttons given") << "" << 0x10000000u << "Zolta Core" << "boom" << int(QMessageBox::Ok);
        QTest::newRow("yes and no") << "" << (0x10000000u | QMessageBox::Yes | QMessageBox::No) << "Zolta Core"
                                    << "boom" << int(QMessageBox::Yes | QMessageBox::No);
    }
    void modalMessages()
    {
        QFETCH(QString, title);
        QFETCH(uint, style);
        QFETCH(QString, box_title);
        QFETCH(QString, text);
        QFETCH(int, buttons);
        QVERIFY(m_window);
        QString seen_title, seen_text;
        int seen_buttons{0};
        // message() does not return until its modal box is closed, so the click has to be
        // scheduled beforehand. The timer fires in the box's own event loop.
        QTimer::singleShot(50, [&] {
            auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())};
            QVERIFY(box);
            seen_title = box->windowTitle();
            seen_text = box->text();
            seen_buttons = int(box->standardButtons());
            // Ok is clicked where it is offered, otherwise No. The yes and no row therefore ends
            // with a false answer and the other four with true.
            box->button(box->standardButtons() & QMessageBox::Ok ? QMessageBox::Ok : QMessageBox::No)->click();
        });
        bool answer{false};
        m_window->message(title, "boom", style, &answer);
        QCOMPARE(seen_title, box_title);
        QCOMPARE(seen_text, text);
        QCOMPARE(seen_buttons, buttons);
        QCOMPARE(answer, bool(buttons & QMessageBox::Ok));
    }

    void keyboard()
    {
        QVERIFY(m_window);
        // Shortcuts are matched against the active window, so the key presses below would go
        // nowhere without this.
        QApplication::setActiveWindow(m_window.get());
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        QSignalSpy quit{m_window.get(), &QuendalGUI::quitRequested};
        // Without wallets the tab shortcuts lead nowhere.
        QTest::keyClick(m_window.get(), Qt::Key_1, Qt::AltModifier);
        const auto tabs{m_window->findChildren<QAction*>()};
        for (QAction* a : tabs) {
            if (a->shortcut() == QKeySequence("Alt+1")) QVERIFY(!a->isEnabled());
        }
        QTest::keyClick(m_window.get(), Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(quit.count(), 1);
        QTest::keyClick(m_window.get(), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(m_window->nodeWindow()->isVisible());
    }

    void optionsDialogKeys()
    {
        QVERIFY(m_window);
        // Returns with the dialog still open, which lets the test look it up among the window's
        // children and operate it.
        m_window->openOptionsAt(OptionsDialog::NetworkTab);
        auto* dialog{m_window->findChild<OptionsDialog*>()};
        QVERIFY(dialog);
        auto* socks{dialog->findChild<QCheckBox*>("connectSocks")};
        auto* ip{dialog->findChild<QValidatedLineEdit*>("proxyIp")};
        auto* port{dialog->findChild<QLineEdit*>("proxyPort")};
        auto* ok{dialog->findChild<QPushButton*>("okButton")};
        socks->setChecked(true);
        // The port has a field of its own, so an address with a port is refused, as is a host
        // name. IPv6 is accepted with or without brackets.
        const std::pair<const char*, bool> rows[]{{"127.0.0.1:9050", false}, {"127.0.0.1", true}, {"::1", true},
                                                  {"[::1]", true},          {"localhost", false}};
        for (const auto& [text, valid] : rows) {
            ip->setText(text);
            QVERIFY2(ok->isEnabled() == valid, text);
        }
        port->setText("9150");
        // Escape stores nothing.
        QTest::keyClick(dialog, Qt::Key_Escape);
        // The dialog may go away only after the key event. It must have left the object tree
        // before the next one opens, or findChild() could return the old one.
        QVERIFY(WaitFor([&] { return !m_window->findChild<OptionsDialog*>(); }));
        // A setting that was never stored reads back as null.
        QVERIFY(node().readPersistentSetting("proxy").is_null());

        m_window->openOptionsAt(OptionsDialog::NetworkTab);
        dialog = m_window->findChild<OptionsDialog*>();
        dialog->findChild<QCheckBox*>("connectSocks")->setChecked(true);
        dialog->findChild<QValidatedLineEdit*>("proxyIp")->setText("10.0.0.1");
        dialog->findChild<QLineEdit*>("proxyPort")->setText("9150");
        QTest::keyClick(dialog, Qt::Key_Return);
        QVERIFY(WaitFor([&] { return !m_window->findChild<OptionsDialog*>(); }));
        // The two fields are stored as one string, address and port joined by a colon.
        QCOMPARE(node().readPersistentSetting("proxy").get_str(), std::string{"10.0.0.1:9150"});
        QVERIFY(m_options->restartPending());
    }

    // With a Qt store that takes no write, a unit chosen in the status bar is
    // told and not taken, and the geometry a closing window cannot keep is
    // logged.
    void storeThatCannotBeWritten()
    {
        // Must be in place before the window is built and still be there when the window is
        // destroyed, since that is when the geometry is written.
        const GuiStoreUnderTest store{UNWRITABLE_STORE, ""};
        auto window{std::make_unique<QuendalGUI>(node(), m_style.get(), m_look.get())};
        window->attachClientModel(m_client.get(), &m_tip);
        auto* control{window->findChild<UnitDisplayStatusBarControl*>()};
        QVERIFY(control);
        const QuendalUnit unit{m_options->displayUnit()};
        const QString shown{control->text()};
        QAction* other{nullptr};
        for (QAction* action : control->findChild<QMenu*>()->actions()) {
            if (action->data().value<QuendalUnit>() != unit) other = action;
        }
        QVERIFY(other);
        MessageBoxAnswerer answers;
        // The answer is set up before trigger(), because the message box appears and is dealt with
        // inside that call.
        answers.answer(QMessageBox::Ok);
        other->trigger();
        QCOMPARE(answers.seen().size(), 1);
        QCOMPARE(answers.seen().at(0).text,
                 "The setting \"DisplayQuendalUnit\" could not be written to " + store.text() + "; it stays as it was.");
        QCOMPARE(m_options->displayUnit(), unit);
        QCOMPARE(control->text(), shown);
        // Destroying the window here, not at the end of the scope, gets the failed geometry write
        // into the log before the log is read.
        window.reset();
        QFile log{QString::fromStdString(fs::PathToUtf8(m_setup->netDir() / "debug.log"))};
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains(("The main window's geometry could not be written to " + store.text() +
                                        ": it could not be written (the disk may be full)")
                                           .toUtf8()));
    }

    void overlaySamples()
    {
        // Stands alone, with no parent, window or model, so only the samples given here count.
        ModalOverlay overlay{false, nullptr};
        overlay.noteTip(1, SecondsAgo(100000), 0.1);
        QCOMPARE(overlay.findChild<QLabel*>("progressIncreasePerH")->text(), QString("calculating…"));
        QCOMPARE(overlay.findChild<QLabel*>("percentageProgress")->text(), QString("10.00%"));
        overlay.noteTip(2, SecondsAgo(100000), 0.1);
        // One sample gives no rate. The second repeats progress 0.1, so the increase is zero, and
        // with no rate to divide by the time left is unknown.
        QCOMPARE(overlay.findChild<QLabel*>("progressIncreasePerH")->text(), QString("0.00%"));
        QCOMPARE(overlay.findChild<QLabel*>("expectedTimeLeft")->text(), QString("unknown"));
        for (int i = 0; i < 5000; ++i) overlay.noteTip(3, SecondsAgo(100000), 0.2);
        // 2 + 5000 = 5002 tips were noted, so the sample list is capped at 5000.
        QCOMPARE(overlay.sampleCount(), 5000);
        overlay.noteBestHeader(100, SecondsAgo(600 * 30), false);
        overlay.noteBestHeader(50, SecondsAgo(0), false); // lower: ignored
        // Height 50 did not replace 100, so the label still names the higher header.
        QVERIFY(overlay.findChild<QLabel*>("numberOfBlocksLeft")->text().startsWith("Unknown. Syncing Headers (100, "));
        // Hidden by the user, the window's own requests do not bring it back.
        QSignalSpy triggered{&overlay, &ModalOverlay::triggered};
        overlay.setLayerHidden(false);
        QVERIFY(overlay.layerShown());
        overlay.closeClicked();
        overlay.setLayerHidden(false);
        QVERIFY(!overlay.layerShown());
        overlay.toggleVisibility();
        QVERIFY(overlay.layerShown());
        // One signal each for the first showing, the close and the toggle. The request ignored
        // after the close adds none.
        QCOMPARE(triggered.count(), 3);
    }
};

// The class with Q_OBJECT is defined in a source file, so the generated moc code is included after
// it, where the class is complete.
QUENDAL_QT_TEST(MainWindowTests);
#include "mainwindow_tests.moc"
