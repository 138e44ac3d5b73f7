/*
 * Drives the wallet controller and its open, restore, migrate and create activities, with message
 * boxes answered by queued replies and dialogs worked by simulated keys. One fixture and one
 * controller serve the whole class, from initTestCase to cleanupTestCase. Qt Test runs the slots
 * in the order they are declared, and some rely on earlier ones: closeWallet makes "closing",
 * openWallet loads it and restoreBackup backs it up. Results arrive through the event loop, so the
 * tests count signals with spies and wait with WaitFor, which keeps events running.
 */
#include <qt/test/walletutil.h>

#include <common/args.h>
#include <common/settings.h>
#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/createwalletdialog.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <test/util/legacy_wallet_records.h>
#include <univalue/univalue.h>
#include <util/threadnames.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <thread>

namespace {
// Finds a visible top-level window of type T, with the given object name if there is one. The wait
// runs the event loop, so the window may open meanwhile. Returns null when the time is up, so
// callers check it; the window is not theirs to delete.
template <typename T>
T* WaitForWidget(const char* object_name = nullptr, int timeout_ms = 10000)
{
    T* found{nullptr};
    WaitFor(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* t{qobject_cast<T*>(w)};
                if (t && t->isVisible() && (!object_name || t->objectName() == object_name)) {
                    found = t;
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return found;
}

// Names in the order the controller lists its models, so a comparison checks both the set and the
// order.
std::vector<std::string> ModelNames(WalletController& controller)
{
    std::vector<std::string> names;
    for (WalletModel* m : controller.walletModels()) names.push_back(m->walletNameText().toStdString());
    return names;
}
} // namespace

/** The wallet controller and its activities over a node in this process. */
class WalletControllerTests : public QObject
{
    Q_OBJECT

    WalletTestFixture m_fixture;
    // Built in initTestCase, because it needs the fixture's client model, which exists only after
    // start().
    std::unique_ptr<WalletController> m_controller;
    // Parent handed to the dialogs and activities; the tests search it for busy dialogs left
    // behind.
    QWidget m_parent;

    UniValue rpc(const std::string& method, const std::vector<std::string>& args = {},
                 const std::optional<std::string>& wallet = std::nullopt)
    {
        return m_fixture.rpc(method, args, wallet);
    }

    // QVERIFY leaves with a plain return, so this wrapper must return void. A failed call marks
    // the test as failed, but the caller carries on.
    void rpcAside(const std::string& method, const std::vector<std::string>& args)
    {
        QVERIFY(m_fixture.rpcAside(method, args));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // On failure this returns before the controller is built, as the client it dereferences
        // would be null.
        QVERIFY(m_fixture.start());
        m_controller = std::make_unique<WalletController>(*m_fixture.client, m_fixture.style.get(), nullptr);
    }

    void cleanupTestCase()
    {
        // The controller refers to the fixture's client and style, so it must go before the
        // fixture stops.
        m_controller.reset();
        m_fixture.stop();
    }

    void workerThreadIsNamed()
    {
        std::string name;
        // With a receiver given, the timer runs the function on the receiver's thread, so the name
        // read is the worker's and not the GUI thread's.
        QTimer::singleShot(0, m_controller->activityWorker(), [&] { name = util::CurrentThreadName(); });
        QVERIFY(WaitFor([&] { return !name.empty(); }));
        QCOMPARE(name, std::string{"qt-walletctrl"});
    }

    // A wallet loaded over RPC gets one model; a second load notice for it
    // is none; unloading it over RPC removes the model.
    void loadAndUnloadOverRpc()
    {
        m_fixture.createWallet("rpcwallet");
        QVERIFY(WaitFor([&] { return ModelNames(*m_controller) == std::vector<std::string>{"rpcwallet"}; }));
        // The spies are set up after the first load has arrived, so they count just the unload and
        // reload below.
        QSignalSpy added{m_controller.get(), &WalletController::walletAdded};
        QSignalSpy removed{m_controller.get(), &WalletController::walletRemoved};
        rpcAside("unloadwallet", {"rpcwallet"});
        QVERIFY(WaitFor([&] { return removed.count() == 1; }));
        QVERIFY(m_controller->walletModels().empty());
        rpcAside("loadwallet", {"rpcwallet"});
        QVERIFY(WaitFor([&] { return added.count() == 1; }));
        // The wait above ends at the first signal; this pause gives a surplus one time to arrive
        // before the count is checked again.
        QTest::qWait(50);
        QCOMPARE(added.count(), 1);
        QCOMPARE(ModelNames(*m_controller), std::vector<std::string>{"rpcwallet"});
        // Listed as open in the wallet directory.
        const auto entries{m_controller->walletDirectoryEntries()};
        QVERIFY(entries.count("rpcwallet"));
        // The first half of an entry tells whether the wallet is loaded. After the unload below
        // the wallet is still listed, but with false.
        QVERIFY(entries.at("rpcwallet").first);
        rpcAside("unloadwallet", {"rpcwallet"});
        QVERIFY(WaitFor([&] { return m_controller->walletModels().empty(); }));
        QVERIFY(!m_controller->walletDirectoryEntries().at("rpcwallet").first);
    }

    // An activity's own result races the load notice of the same wallet:
    // still one model and one walletAdded, each time.
    void loadNoticeRace()
    {
        // The outcome depends on thread timing, so the race is run many times, each with a new
        // wallet name and a new spy.
        for (int i = 0; i < 100; ++i) {
            const std::string name{"race" + std::to_string(i)};
            QSignalSpy added{m_controller.get(), &WalletController::walletAdded};
            WalletModel* from_result{nullptr};
            bool done{false};
            std::thread loader{[&] {
                // The load notice calls modelForWallet on this thread too.
                auto wallet{m_fixture.createWallet(name)};
                // Asks for a model that the load notice may have made already; both ways must lead
                // to the same object.
                from_result = m_controller->modelForWallet(std::move(wallet));
                done = true;
            }};
            // Meanwhile the GUI thread asks the loader and the list.
            while (!done) {
                m_controller->walletDirectoryEntries();
                QCoreApplication::processEvents();
            }
            loader.join();
            QVERIFY(WaitFor([&] { return added.count() >= 1; }));
            QCoreApplication::processEvents();
            QCOMPARE(added.count(), 1);
            // The model announced by the signal must be the very one the loader thread got, not a
            // second one for the same wallet.
            QCOMPARE(added.first().at(0).value<WalletModel*>(), from_result);
            // Qt allows a parent only within one thread, so this also shows that a model first
            // asked for on the loader thread belongs to the controller's thread.
            QCOMPARE(from_result->parent(), m_controller.get());
        }
        // Exactly 100 holds because loadAndUnloadOverRpc unloaded its own wallet.
        QCOMPARE(m_controller->walletModels().size(), size_t{100});
        QSignalSpy removed{m_controller.get(), &WalletController::walletRemoved};
        MessageBoxAnswerer answers;
        // Replies are queued before the call that opens the box, and used up in order.
        answers.answer(QMessageBox::Yes);
        m_controller->askCloseAllWallets(&m_parent);
        QVERIFY(WaitFor([&] { return removed.count() == 100; }, 30000));
        QCOMPARE(answers.titles(), QStringList{"Close all wallets"});
    }

    // Close one wallet: Cancel keeps it, Yes unloads it.
    void closeWallet()
    {
        WalletModel* model{m_controller->modelForWallet(m_fixture.createWallet("closing"))};
        QSignalSpy removed{m_controller.get(), &WalletController::walletRemoved};
        MessageBoxAnswerer answers;
        answers.answer(QMessageBox::Cancel);
        m_controller->askCloseWallet(model, &m_parent);
        // Nothing signals that nothing happened, so a fixed wait is followed by a check that no
        // removal came.
        QTest::qWait(100);
        QCOMPARE(removed.count(), 0);
        answers.answer(QMessageBox::Yes);
        m_controller->askCloseWallet(model, &m_parent);
        QVERIFY(WaitFor([&] { return removed.count() == 1; }));
        // Index 1 is the second box, the one answered with Yes; the name is set in HTML italics.
        QCOMPARE(answers.seen().at(1).text, QString("Are you sure you wish to close the wallet <i>closing</i>?"));
        // Removing the model must also have unloaded the wallet in the node. Its files stay on
        // disk, where openWallet finds them.
        QVERIFY(m_fixture.loader().getLoadedWallets().empty());
    }

    // A settings file that cannot drop a wallet from the start-up list keeps
    // that wallet open, with one message naming the file; close-all closes
    // the wallets the list does not name.
    void closeWhenSettingsCannotBeWritten()
    {
        // Whether the start-up list names "listed" (earlier wallets may be listed too).
        const auto listed_at_startup{[&] {
            // The setting is an array of wallet names. It is read afresh at each call, so the same
            // helper serves before and after the failed writes.
            const common::SettingsValue value{m_fixture.node().readPersistentSetting("wallet")};
            return std::ranges::any_of(value.element_values(),
                                       [](const common::SettingsValue& name) { return name.get_str() == "listed"; });
        }};
        WalletModel* listed{m_controller->modelForWallet(m_fixture.createWallet("listed"))};
        // The last argument keeps this wallet off the start-up list, so closing it needs no change
        // to the settings file.
        rpc("createwallet", {"unlisted", "false", "false", "", "false", "true", "false"});
        QVERIFY(WaitFor([&] { return m_controller->walletModels().size() == 2; }));
        QVERIFY(listed_at_startup());
        fs::path settings, blocker;
        QVERIFY(m_fixture.setup->context.args->SettingsFilePath(&settings));
        // The path of the temporary file that a settings write goes through; a directory put there
        // blocks the write and leaves the real settings file alone.
        QVERIFY(m_fixture.setup->context.args->SettingsFilePath(&blocker, /*temp=*/true));
        // A directory where the new settings file would be written makes every write fail.
        fs::create_directory(blocker);
        const QString refused{QString::fromStdString(
            "Wallet load on startup setting could not be updated: the settings file " + fs::PathToUtf8(settings) +
            " could not be written. Nothing was changed.")};
        QSignalSpy removed{m_controller.get(), &WalletController::walletRemoved};
        MessageBoxAnswerer answers;
        // Each attempt needs two replies: Yes to the question and Ok to the message that it
        // failed.
        answers.answer(QMessageBox::Yes);
        answers.answer(QMessageBox::Ok);
        m_controller->askCloseWallet(listed, &m_parent);
        answers.answer(QMessageBox::Yes);
        answers.answer(QMessageBox::Ok);
        m_controller->askCloseAllWallets(&m_parent);
        // The one removal is "unlisted", closed by the close-all. The pause after it would let a
        // wrong removal of "listed" show up.
        QVERIFY(WaitFor([&] { return removed.count() == 1; }));
        QTest::qWait(100);
        QCOMPARE(answers.titles(),
                 QStringList({"Close wallet", "Close wallet failed", "Close all wallets", "Close wallet failed"}));
        QCOMPARE(answers.seen().at(1).text, refused + "\n\nStill open: listed");
        QCOMPARE(answers.seen().at(3).text, refused + "\n\nStill open: listed");
        // The refused wallet must remain in the controller, in the node and on the start-up list,
        // so that the three still agree.
        QCOMPARE(ModelNames(*m_controller), std::vector<std::string>{"listed"});
        QCOMPARE(m_fixture.loader().getLoadedWallets().size(), size_t{1});
        QVERIFY(listed_at_startup());

        // With the way free again the same close goes through, which shows that the failed
        // attempts left the wallet in a usable state.
        fs::remove(blocker);
        answers.answer(QMessageBox::Yes);
        m_controller->askCloseWallet(listed, &m_parent);
        // The spy goes on counting from above: one for "unlisted", one for "listed".
        QVERIFY(WaitFor([&] { return removed.count() == 2; }));
        QVERIFY(m_fixture.loader().getLoadedWallets().empty());
        QVERIFY(!listed_at_startup());
    }

    // Open an unloaded wallet, and fail to open one that does not exist.
    void openWallet()
    {
        {
            auto* activity{new OpenWalletActivity(m_controller.get(), &m_parent)};
            QSignalSpy opened{activity, &OpenWalletActivity::opened};
            QSignalSpy finished{activity, &WalletControllerActivity::finished};
            activity->openPath("closing");
            // Waits for finished rather than opened, because finished also comes when opening
            // fails. After it the test reads just the spies and leaves the activity alone, since
            // it may be gone by then.
            QVERIFY(WaitFor([&] { return finished.count() == 1; }));
            QCOMPARE(opened.count(), 1);
            QCOMPARE(opened.first().at(0).value<WalletModel*>()->walletNameText(), QString("closing"));
        }
        MessageBoxAnswerer answers;
        answers.answer(QMessageBox::Ok);
        auto* activity{new OpenWalletActivity(m_controller.get(), &m_parent)};
        QSignalSpy opened{activity, &OpenWalletActivity::opened};
        QSignalSpy finished{activity, &WalletControllerActivity::finished};
        activity->openPath("nowhere");
        QVERIFY(WaitFor([&] { return finished.count() == 1; }));
        // A failure shows one message box and finishes without an opened signal.
        QCOMPARE(opened.count(), 0);
        QCOMPARE(answers.titles(), QStringList{"Open wallet failed"});
        // The busy dialog went with the activity.
        QTest::qWait(50);
        QVERIFY(!m_parent.findChild<QProgressDialog*>());
    }

    // A backup made with backupwallet is restored under a new name.
    void restoreBackup()
    {
        const fs::path backup{TestTempDir() / "closing.backup"};
        // Needs "closing" to be loaded, which openWallet has done.
        rpc("backupwallet", {fs::PathToUtf8(backup)}, "closing");
        MessageBoxAnswerer answers;
        // A successful restore also ends with a message box, so it needs a reply too.
        answers.answer(QMessageBox::Ok);
        auto* activity{new RestoreWalletActivity(m_controller.get(), &m_parent)};
        QSignalSpy restored{activity, &RestoreWalletActivity::restored};
        QSignalSpy finished{activity, &WalletControllerActivity::finished};
        activity->restoreFrom(backup, "restored");
        QVERIFY(WaitFor([&] { return finished.count() == 1; }));
        QCOMPARE(answers.titles(), QStringList{"Restore wallet message"});
        QCOMPARE(restored.count(), 1);
        QCOMPARE(restored.first().at(0).value<WalletModel*>()->walletNameText(), QString("restored"));
        // The same name again: the loader refuses, shown as such.
        answers.answer(QMessageBox::Ok);
        auto* again{new RestoreWalletActivity(m_controller.get(), &m_parent)};
        QSignalSpy again_finished{again, &WalletControllerActivity::finished};
        // The first restore took the name "restored", so this one must be turned down.
        again->restoreFrom(backup, "restored");
        QVERIFY(WaitFor([&] { return again_finished.count() == 1; }));
        QCOMPARE(answers.titles().last(), QString("Restore wallet failed"));
    }

    // Restore and migrate a legacy encrypted wallet, refusing its
    // passphrase: the activity ends, saying the wallet was restored only,
    // and its busy dialog goes.
    void restoreThenMigrateRefused()
    {
        test::LegacyWalletRecords records;
        records.AddHdChain(7, 2, 2);
        // With encrypted records the migration has to ask for the passphrase, which is the step
        // this test refuses.
        records.Encrypt(SecureText{"legacy pass"});
        const fs::path file{TestTempDir() / "legacy-backup.dat"};
        QVERIFY(records.WriteTo(file));
        MessageBoxAnswerer answers;
        // Yes agrees to restore and migrate; Ok closes the message at the end.
        answers.answer(QMessageBox::Yes);
        answers.answer(QMessageBox::Ok);
        bool refused{false};
        // The passphrase dialog is not a message box, so a timer looks for it every 20 ms and
        // rejects it. The timer is local and stops with the test, so its captured references stay
        // valid.
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            if (auto* ask{qobject_cast<AskPassphraseDialog*>(QApplication::activeModalWidget())}) {
                // Proves that the dialog did appear; without it the test could pass on a migration
                // that failed earlier for another reason.
                refused = true;
                ask->reject();
            }
        });
        poll.start(20);
        auto* activity{new MigrateWalletActivity(m_controller.get(), &m_parent)};
        QSignalSpy migrated{activity, &MigrateWalletActivity::migrated};
        QSignalSpy finished{activity, &WalletControllerActivity::finished};
        activity->restoreThenMigrate(file, "legacy-restored");
        QVERIFY(WaitFor([&] { return finished.count() == 1; }, 30000));
        QVERIFY(refused);
        // The activity finishes without a migrated signal, and the second message tells the user
        // that the restore itself took place.
        QCOMPARE(migrated.count(), 0);
        QCOMPARE(answers.titles(), (QStringList{"Restore and Migrate wallet", "Migrate wallet"}));
        QVERIFY(answers.seen().at(1).text.contains("restored but not migrated"));
        QTest::qWait(50);
        QVERIFY(!m_parent.findChild<QProgressDialog*>());
        // The restored file stays as it was: a legacy wallet to migrate later.
        QCOMPARE(m_controller->walletDirectoryEntries().at("legacy-restored").second, std::string{"bdb"});
    }

    // Create by keyboard: type the name, Enter; with the encrypt box the
    // passphrase dialog comes first, and cancelling it creates nothing.
    void createByKeyboard_data()
    {
        QTest::addColumn<bool>("encrypt");
        QTest::addColumn<bool>("cancel_passphrase");
        QTest::newRow("plain") << false << false;
        QTest::newRow("encrypted") << true << false;
        // Cancelling makes sense only with encryption on, so the fourth combination is left out.
        QTest::newRow("passphrase cancelled") << true << true;
    }

    void createByKeyboard()
    {
        QFETCH(bool, encrypt);
        QFETCH(bool, cancel_passphrase);
        // The row's tag makes the wallet name unique, since the created wallets stay loaded:
        // "passphrase cancelled" gives "typed-passphrase-cancelled".
        const QString name{QString("typed-%1").arg(QTest::currentDataTag()).replace(' ', '-')};
        auto* activity{new CreateWalletActivity(m_controller.get(), &m_parent)};
        QSignalSpy created{activity, &CreateWalletActivity::created};
        QSignalSpy finished{activity, &WalletControllerActivity::finished};
        activity->beginCreate();
        // beginCreate returns while the dialog is still open, so the test can find it and type
        // into it.
        auto* dialog{WaitForWidget<CreateWalletDialog>()};
        QVERIFY(dialog);
        auto* name_edit{dialog->findChild<QLineEdit*>("wallet_name_line_edit")};
        QTest::keyClicks(name_edit, name);
        if (encrypt) dialog->findChild<QCheckBox*>("encrypt_wallet_checkbox")->setChecked(true);
        // Return is pressed in the name field and not on a button, so the dialog's default action
        // has to do the rest.
        QTest::keyClick(name_edit, Qt::Key_Return);
        MessageBoxAnswerer answers;
        if (encrypt) {
            auto* ask{WaitForWidget<AskPassphraseDialog>()};
            QVERIFY(ask);
            if (cancel_passphrase) {
                // Escape rejects the dialog, as a user's cancel would.
                QTest::keyClick(ask, Qt::Key_Escape);
            } else {
                // Both replies are queued before Return is pressed, as that key press sets off the
                // boxes they answer.
                answers.answer(QMessageBox::Yes); // "Continue"
                answers.answer(QMessageBox::Yes); // about to be encrypted
                QTest::keyClicks(ask->findChild<QLineEdit*>("passEdit2"), "create pass");
                // The new passphrase is typed twice and the two fields must agree.
                QTest::keyClicks(ask->findChild<QLineEdit*>("passEdit3"), "create pass");
                QTest::keyClick(ask->findChild<QLineEdit*>("passEdit3"), Qt::Key_Return);
            }
        }
        QVERIFY(WaitFor([&] { return finished.count() == 1; }, 20000));
        QCOMPARE(created.count(), cancel_passphrase ? 0 : 1);
        if (cancel_passphrase) {
            // Cancelling must leave no trace on disk: neither an encrypted wallet file nor an
            // entry in the wallet directory.
            QVERIFY(!m_fixture.loader().isFileEncrypted(name.toStdString()));
            QVERIFY(!m_controller->walletDirectoryEntries().count(name.toStdString()));
            // No model was announced, so reading the spy's first signal below would access an
            // empty list.
            return;
        }
        auto* model{created.first().at(0).value<WalletModel*>()};
        QCOMPARE(model->walletNameText(), name);
        // A wallet created with a passphrase must end up locked, with no unlocked state left over
        // from its creation.
        QCOMPARE(model->encryptionState(), encrypt ? WalletModel::WalletLocked : WalletModel::NotEncrypted);
    }
};

// Puts the class into the runner's registry under its own name, the word to give on the command
// line to run it alone.
QUENDAL_QT_TEST(WalletControllerTests);

#include "walletcontroller_tests.moc"
