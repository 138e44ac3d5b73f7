/*
 * Checks how option values travel between the options model, the node's settings file and the Qt
 * store, and what is left in both stores when a write fails. The tests share one node, and both
 * stores are emptied before each test or data row. A test seeds a store if it needs to, loads a
 * model, changes options through the model or the dialog, and compares the result with what the
 * node and QSettings hold. The failure tests put an obstacle in the way, act, and take it away
 * again, so that it does not reach the tests that follow.
 */
#include <qt/test/util.h>
#include <qt/test/walletutil.h>

#include <common/args.h>
#include <interfaces/node.h>
#include <qt/guiutil.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/qvaluecombobox.h>
#include <univalue/univalue.h>
#include <util/fs_helpers.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <fstream>
#include <optional>
#include <set>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Takes the file byte for byte, white space included, so that two readings can be compared to show
// that nothing was rewritten. A file that cannot be opened reads as empty text.
std::string ReadText(const fs::path& path)
{
    std::ifstream in{path};
    return {std::istreambuf_iterator<char>{in}, {}};
}
// Lists one folder without going into its subfolders. Comparing the names before and after a step
// shows which files it left behind.
std::set<std::string> Names(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator{dir}) names.insert(fs::PathToUtf8(entry.path().filename()));
    return names;
}

// A folder that is not empty at the login entry's name: it counts as an
// entry, and no remove takes it, not even root's.
fs::path HeldLoginEntry()
{
    const fs::path entry{GUIUtil::StartupShortcutPath()};
    // Clears whatever stands there first, so the result is the same in every case. The caller has
    // to take the folder away with remove_all, or the login entry stays on for later tests.
    fs::remove_all(entry);
    fs::create_directories(entry / "held");
    return entry;
}

} // namespace

/** The options model over a real node's settings file and the Qt store. */
class OptionsModelTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestNodeSetup> m_setup;

    // Asks the node for what is saved, not for what is in force: a value from the command line
    // does not show here, and a setting that was never saved comes back null.
    UniValue Saved(const std::string& name) { return m_setup->node().readPersistentSetting(name); }
    // Stands for a program start: loading reads both stores, moves old keys over and writes
    // missing defaults, so a test has to seed the stores before it calls this. A failed load is
    // only a warning here; unreadableSetting builds its own model to see the failure.
    std::unique_ptr<OptionsModel> Loaded()
    {
        auto model{std::make_unique<OptionsModel>(m_setup->node())};
        bilingual_str error;
        if (!model->loadSettings(error)) qWarning("%s", error.source_text.c_str());
        return model;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // These flags stay in force for the whole class. The tests for the command line expect
        // them, and options they do not cover have to be used where a dialog's widget must be
        // enabled.
        m_setup = std::make_unique<TestNodeSetup>(std::vector<std::string>{"-dbcache=1000", "-server"});
    }
    void init()
    {
        // Runs before each data row as well as before each plain test. The prune setting has to be
        // cleared on purpose, since a clear can also keep it.
        QSettings{}.clear();
        QVERIFY(m_setup->node().clearRwSettings(/*keep_prune=*/false));
    }

    void freshStore()
    {
        auto model{Loaded()};
        QSettings s;
        QCOMPARE(s.value("nSettingsVersion").toInt(), 310112);
        for (const char* key : {"fHideTrayIcon", "fMinimizeToTray", "fMinimizeOnClose", "fCoinControlFeatures",
                                "enable_psbt_controls", "SubFeeFromAmount", "fRestartRequired"}) {
            // A missing key would read as false too, so its presence is checked along with its
            // value.
            QVERIFY2(s.contains(key) && !s.value(key).toBool(), key);
        }
        QCOMPARE(s.value("DisplayQuendalUnit").value<QuendalUnit>(), QuendalUnit::QDX);
        QCOMPARE(s.value("strThirdPartyTxUrls").toString(), QString());
        QVERIFY(s.contains("strDataDir"));
        QVERIFY(!s.contains("FontForMoney"));
        QVERIFY(!s.contains("mask_values"));
        QVERIFY(model->showTrayIcon());
        // The text lists the flags in force, each followed by a space. It also holds -natpmp=0 and
        // -listen=0, which are not in this class's own list of arguments.
        QCOMPARE(model->overriddenByCommandLine(), QString("-dbcache=1000 -natpmp=0 -listen=0 -server "));
        // Changes whenever an option is added to the model or taken away.
        QCOMPARE(model->rowCount(), 27);
    }

    void proxyHandOff()
    {
        // Follows one address through the two entries. While the proxy is on, the address is in
        // \"proxy\"; switching it off moves the address to \"proxy-prev\", where it can still be
        // edited, and switching it on moves it back and drops the second entry.
        auto model{Loaded()};
        QVERIFY(model->storeOption(OptionsModel::OptProxyEnabled, true));
        QVERIFY(model->storeOption(OptionsModel::OptProxyHost, "10.0.0.1"));
        QVERIFY(model->storeOption(OptionsModel::OptProxyPort, "9150"));
        QCOMPARE(Saved("proxy").get_str(), std::string{"10.0.0.1:9150"});
        // Storing the address has already left a restart pending. The flag is lowered so that the
        // check below can be met only by switching the proxy off.
        model->setRestartPending(false);

        QVERIFY(model->storeOption(OptionsModel::OptProxyEnabled, false));
        QCOMPARE(Saved("proxy").get_str(), std::string{});
        QCOMPARE(Saved("proxy-prev").get_str(), std::string{"10.0.0.1:9150"});
        QVERIFY(model->restartPending());
        QCOMPARE(model->optionValue(OptionsModel::OptProxyHost).toString(), QString("10.0.0.1"));

        // While off, a new host lands only in the "-prev" entry.
        model->setRestartPending(false);
        QVERIFY(model->storeOption(OptionsModel::OptProxyHost, "10.0.0.2"));
        QCOMPARE(Saved("proxy-prev").get_str(), std::string{"10.0.0.2:9150"});
        QCOMPARE(Saved("proxy").get_str(), std::string{});
        QVERIFY(!model->restartPending());

        QVERIFY(model->storeOption(OptionsModel::OptProxyEnabled, true));
        QCOMPARE(Saved("proxy").get_str(), std::string{"10.0.0.2:9150"});
        QVERIFY(Saved("proxy-prev").is_null());
        QVERIFY(model->restartPending());
    }

    void ipv6Proxy()
    {
        QVERIFY(m_setup->node().storeRwSetting("onion", "[::1]:9050"));
        auto model{Loaded()};
        // The address is split at the colon after the bracket, not at the first one, and the
        // brackets stay with the host. Joining it with the new port therefore gives a valid
        // address again.
        QCOMPARE(model->optionValue(OptionsModel::OptTorProxyHost).toString(), QString("[::1]"));
        QCOMPARE(model->optionValue(OptionsModel::OptTorProxyPort).toString(), QString("9050"));
        QVERIFY(model->storeOption(OptionsModel::OptTorProxyPort, "9051"));
        QCOMPARE(Saved("onion").get_str(), std::string{"[::1]:9051"});
    }

    void prune_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("pruning");
        QTest::addColumn<int>("size");
        // The value 1 means pruning by hand and not a size, so the dialog's option shows as off
        // and the size falls back to 2.
        QTest::newRow("manual pruning shows off") << "1" << false << 2;
        // 1907 * 1,048,576 is 1,999,634,432 bytes, just under 2 GB, and is rounded up to 2.
        // Rounding up undoes the rounding down that happens when a size is stored.
        QTest::newRow("two gigabytes") << "1907" << true << 2;
        // 2000 * 1,048,576 is 2,097,152,000 bytes, a little over 2 GB, so the next whole number is
        // shown.
        QTest::newRow("rounded up") << "2000" << true << 3;
        QTest::newRow("off") << "0" << false << 2;
    }
    void prune()
    {
        QFETCH(QString, stored);
        QFETCH(bool, pruning);
        QFETCH(int, size);
        QVERIFY(m_setup->node().storeRwSetting("prune", stored.toStdString()));
        auto model{Loaded()};
        QCOMPARE(model->optionValue(OptionsModel::OptPrune).toBool(), pruning);
        QCOMPARE(model->optionValue(OptionsModel::OptPruneSize).toInt(), size);
    }

    void pruneStores()
    {
        auto model{Loaded()};
        // No size has been chosen yet, so the default of 2 is used and stored as 1907.
        QVERIFY(model->storeOption(OptionsModel::OptPrune, true));
        QCOMPARE(Saved("prune").get_str(), std::string{"1907"}); // numbers go in as strings
        // A size of 0 must not switch pruning off by accident: it is raised to 1, stored as 953,
        // which is 1,000,000,000 / 1,048,576 rounded down.
        QVERIFY(model->storeOption(OptionsModel::OptPruneSize, 0));
        QCOMPARE(Saved("prune").get_str(), std::string{"953"});
        QVERIFY(model->storeOption(OptionsModel::OptPrune, false));
        QCOMPARE(Saved("prune").get_str(), std::string{"0"});
        // The size outlives switching off, so that switching on again can bring it back.
        QCOMPARE(Saved("prune-prev").get_str(), std::string{"953"});
        QVERIFY(model->storeOption(OptionsModel::OptListen, false));
        QVERIFY(Saved("listen").is_bool());
        // The command line sets -dbcache=1000, yet the new value is saved all the same; the flag
        // only decides what is in force now.
        QVERIFY(model->storeOption(OptionsModel::OptDbCache, 600));
        QCOMPARE(Saved("dbcache").get_str(), std::string{"600"});
        // The settings file holds what the node reads back.
        const std::string file{ReadText(m_setup->netDir() / "settings.json")};
        QVERIFY(file.find("\"dbcache\": \"600\"") != std::string::npos);
    }

    void introPruneTarget()
    {
        auto model{Loaded()};
        model->applyIntroPruneTarget(1);
        QCOMPARE(Saved("prune").get_str(), std::string{"953"});
        // The target also takes effect in this process, not just at the next start, so the value
        // in force is checked besides the saved one.
        QCOMPARE(g_option_store.IntOptionOr("-prune", 0), int64_t{953});
        model->applyIntroPruneTarget(0);
        QCOMPARE(Saved("prune").get_str(), std::string{"0"});
        QCOMPARE(Saved("prune-prev").get_str(), std::string{"953"});
        // The value put in force above is not part of the saved settings that init() clears, so it
        // is released by hand before the next test.
        m_setup->node().forceSettingValue("prune", {});
    }

    void migration()
    {
        {
            // An older version's settings, one for each case: a cache size that is raised, an
            // address with a leftover placeholder, a proxy in use, and a switch the node already
            // has a value for. The block ends before the model loads them.
            QSettings s;
            s.setValue("nSettingsVersion", 120000);
            s.setValue("nDatabaseCache", 100);
            s.setValue("addrProxy", "127.0.0.1:%2");
            s.setValue("fUseProxy", false);
            s.setValue("addrSeparateProxyTor", "10.1.1.1:9150");
            s.setValue("fUseSeparateProxyTor", true);
            s.setValue("fListen", false);
        }
        // The node's own value has to win over the old key, which says false.
        QVERIFY(m_setup->node().storeRwSetting("listen", true));
        auto model{Loaded()};
        QSettings s;
        // The old cache size of 100 is not carried over as it stands but becomes 450.
        QCOMPARE(Saved("dbcache").get_str(), std::string{"450"});
        // The repaired address is the default one, so nothing needs keeping.
        QVERIFY(Saved("proxy").is_null() && Saved("proxy-prev").is_null());
        QCOMPARE(Saved("onion").get_str(), std::string{"10.1.1.1:9150"});
        QVERIFY(Saved("onion-prev").is_null());
        QVERIFY(Saved("listen").as_bool());
        // The old keys have to go once they are moved, or the next start would find them again.
        for (const char* key : {"nDatabaseCache", "addrProxy", "fUseProxy", "addrSeparateProxyTor", "fListen"}) QVERIFY2(!s.contains(key), key);
        QCOMPARE(s.value("nSettingsVersion").toInt(), 310112);
    }

    void unreadableSetting()
    {
        // A number where a yes or no is expected. Loading has to fail with the setting's name and
        // not quietly take a default.
        QVERIFY(m_setup->node().storeRwSetting("listen", 5));
        OptionsModel model{m_setup->node()};
        bilingual_str error;
        QVERIFY(!model.loadSettings(error));
        QVERIFY(error.source_text.starts_with("Could not read setting \"listen\", "));
    }

    void settingsWriteFailure()
    {
        auto model{Loaded()};
        // A directory in the way of the temporary file makes every write fail.
        const fs::path tmp{m_setup->netDir() / "settings.json.tmp"};
        // The inner folder keeps the outer one from being empty, so a plain remove cannot clear it
        // out of the way.
        fs::create_directories(tmp / "x");
        QVERIFY(!model->storeOption(OptionsModel::OptDbCache, 700));
        QVERIFY(!model->setData(model->index(OptionsModel::OptDbCache), 800, Qt::EditRole));
        fs::remove_all(tmp);
        // Once the obstacle is gone the same model can write again: a failed write leaves nothing
        // behind that blocks the next one.
        QVERIFY(model->storeOption(OptionsModel::OptDbCache, 900));
    }

    void fontsAndRoles()
    {
        QFont font{"DejaVu Sans", 13};
        const QString text{OptionsModel::fontChoiceToText(font)};
        // A font chosen by the user is saved as its description after a prefix, which tells it
        // apart from the fixed words \"embedded\" and \"best_system\" and lets it be read back as
        // an equal QFont.
        QVERIFY(text.startsWith("custom, "));
        QCOMPARE(std::get<QFont>(OptionsModel::fontChoiceFromText(text)), font);
        QVERIFY(OptionsModel::fontChoiceFromText("embedded2") == OptionsModel::FontChoice{OptionsModel::FontChoiceAbstract::Embedded});
        QVERIFY(OptionsModel::fontChoiceFromText("best_system") == OptionsModel::UseBestSystemFont);

        auto model{Loaded()};
        QVERIFY(!model->data(model->index(OptionsModel::OptListen), Qt::DisplayRole).isValid());
        int changed{0};
        connect(model.get(), &QAbstractItemModel::dataChanged, [&] { ++changed; });
        // Under a role other than EditRole the call reports success and sends dataChanged, but
        // nothing may be stored, as the null setting below shows.
        QVERIFY(model->setData(model->index(OptionsModel::OptListen), false, Qt::DisplayRole));
        QCOMPARE(changed, 1);
        QVERIFY(Saved("listen").is_null());
        // The tray icon's option lives in the Qt store and has no node setting, so asking for a
        // name is a programming error and throws.
        QVERIFY_THROWS_EXCEPTION(std::logic_error, OptionsModel::settingNameOf(OptionsModel::OptShowTrayIcon));
    }

    void resetToDefaults()
    {
        auto model{Loaded()};
        QVERIFY(model->storeOption(OptionsModel::OptMinimizeOnClose, true));
        QVERIFY(model->storeOption(OptionsModel::OptListen, false));
        model->resetToDefaults();
        QSettings s;
        // The mark tells the next start that a reset took place. The data folder is kept, since
        // without it the program would not find its files where the user put them.
        QVERIFY(s.value("fReset").toBool());
        QVERIFY(s.contains("strDataDir"));
        QVERIFY(!s.contains("fMinimizeOnClose"));
        QVERIFY(Saved("listen").is_null());
        const fs::path backup{m_setup->netDir() / "guisettings.ini.bak"};
        QVERIFY(fs::exists(backup));
        // The copy is always in INI format, so it is opened as such and not in the platform's
        // native one.
        QSettings copy{QString::fromStdString(fs::PathToUtf8(backup)), QSettings::IniFormat};
        QVERIFY(copy.value("fMinimizeOnClose").toBool());
        QVERIFY(fs::exists(m_setup->netDir() / "settings.json.bak"));
        // A second reset's copy holds what the store holds then, nothing of the first.
        QVERIFY(model->resetToDefaults());
        QSettings second{QString::fromStdString(fs::PathToUtf8(backup)), QSettings::IniFormat};
        // The store now holds the mark of the first reset and no longer the minimize option. Both
        // checks together show that the copy was made anew and not merged into the old one.
        QVERIFY(second.value("fReset").toBool());
        QVERIFY(!second.contains("fMinimizeOnClose"));
    }

    // The login entry is touched only when its option changes. One that
    // cannot be changed is told with its path and the reason, the option
    // stays as it was, and the other changes of that OK are stored.
    void okWithALoginEntryThatCannotBeChanged_data()
    {
        QTest::addColumn<bool>("switch_off");
        QTest::newRow("left on") << false;
        QTest::newRow("switched off") << true;
    }
    void okWithALoginEntryThatCannotBeChanged()
    {
        QFETCH(bool, switch_off);
        auto model{Loaded()};
        const fs::path entry{HeldLoginEntry()};
        OptionsDialog dialog{nullptr, false};
        dialog.attachOptionsModel(model.get());
        auto* at_login{dialog.findChild<QCheckBox*>("quendalAtStartup")};
        // The held folder counts as an entry, so the box starts checked. Leaving it alone is then
        // no change, and the entry must not be touched.
        QVERIFY(at_login->isChecked());
        if (switch_off) at_login->setChecked(false);
        // A change of another kind in the same OK, to show that the failed login entry does not
        // hold it back.
        dialog.findChild<QCheckBox*>("minimizeOnClose")->setChecked(true);
        MessageBoxAnswerer answers;
        answers.answer(QMessageBox::Ok);
        dialog.findChild<QPushButton*>("okButton")->click();
        QVERIFY(model->minimizeOnClose());
        QVERIFY(QSettings{}.value("fMinimizeOnClose").toBool());
        QVERIFY(GUIUtil::StartupShortcutExists());
        if (switch_off) {
            QCOMPARE(answers.seen().size(), 1);
            QCOMPARE(answers.seen().at(0).text, "The login entry could not be changed: " +
                                                    QString::fromStdString(fs::PathToUtf8(entry)) +
                                                    ": Directory not empty.");
        } else {
            QVERIFY(answers.seen().isEmpty());
        }
        fs::remove_all(entry);
    }

    // A node setting that cannot be written is told with the file, and
    // stays as it was; the other changes of that OK are stored.
    void okWithASettingsFileThatCannotBeWritten()
    {
        auto model{Loaded()};
        const fs::path held{m_setup->netDir() / "settings.json.tmp"};
        OptionsDialog dialog{nullptr, false};
        dialog.attachOptionsModel(model.get());
        auto* threads{dialog.findChild<QSpinBox*>("threadsScriptVerif")};
        // The number of threads is used because no flag sets it; a greyed widget such as the cache
        // size would not be stored at all.
        QVERIFY(threads->isEnabled());
        const int before{threads->value()};
        threads->setValue(before + 1);
        dialog.findChild<QCheckBox*>("minimizeOnClose")->setChecked(true);
        // A folder that no remove takes, not even root's, where the new file is made.
        fs::create_directories(held / "held");
        MessageBoxAnswerer answers;
        answers.answer(QMessageBox::Ok);
        dialog.findChild<QPushButton*>("okButton")->click();
        // Taken away before the checks, because a failed QCOMPARE leaves the function at once and
        // the folder would then spoil the tests that follow.
        fs::remove_all(held);
        QCOMPARE(answers.seen().size(), 1);
        QCOMPARE(answers.seen().at(0).text, "The setting \"par\" could not be written to " +
                                                QString::fromStdString(fs::PathToUtf8(m_setup->netDir() / "settings.json")) +
                                                "; it stays as it was.");
        QCOMPARE(model->data(model->index(OptionsModel::OptScriptThreads), Qt::EditRole).toInt(), before);
        QVERIFY(Saved("par").is_null());
        QVERIFY(QSettings{}.value("fMinimizeOnClose").toBool());
    }

    // Reset Options clears nothing until both copies of the settings are
    // written, and tells where and why when one is not; no temporary file
    // is left behind.
    void resetThatCannotBackUp_data()
    {
        // Each row blocks one step of the reset: the GUI copy in three ways, then the node's copy,
        // the node's own file and the login entry. The second column is only the part of the
        // message that names the place or the reason.
        QTest::addColumn<QString>("obstacle");
        QTest::addColumn<QString>("told");
        QTest::newRow("read-only data folder") << "read-only" << "guisettings.ini.bak: Permission denied";
        QTest::newRow("full disk") << "full disk"
                                   << "guisettings.ini.bak: it could not be written (the disk may be full).";
        QTest::newRow("a folder at the GUI copy's name") << "guisettings.ini.bak" << "guisettings.ini.bak: Is a directory";
        QTest::newRow("node's copy not written") << "settings.json.bak.tmp" << "settings.json.bak.tmp for writing";
        QTest::newRow("node's file not rewritten") << "settings.json.tmp" << "settings.json.tmp for writing";
        QTest::newRow("login entry not removed") << "login entry" << "Directory not empty.";
    }
    void resetThatCannotBackUp()
    {
        QFETCH(QString, obstacle);
        QFETCH(QString, told);
        if (obstacle == "read-only" && ::geteuid() == 0) QSKIP("a folder's permissions do not hold for root");
        const fs::path net{m_setup->netDir()};
        // Without an older copy the reset has to create the file, which is what a read-only folder
        // forbids; an existing file could still be opened for writing.
        fs::remove(net / "guisettings.ini.bak");
        auto model{Loaded()};
        QVERIFY(model->storeOption(OptionsModel::OptMinimizeOnClose, true));
        QVERIFY(model->storeOption(OptionsModel::OptListen, false));
        QSettings{}.sync();
        const std::string before{ReadText(net / "settings.json")};
        // Taken before the obstacle is put up, so that neither the list nor the file's text
        // contains anything of it.
        const std::set<std::string> there{Names(net)};
        std::optional<fs::path> entry;
        if (obstacle == "login entry") entry = HeldLoginEntry();
        // A folder that no remove takes, not even root's, stands where the node writes.
        const bool held_name{obstacle.contains(".json") || obstacle.contains(".ini")};
        if (held_name) fs::create_directories(net / obstacle.toStdString() / "held");
        if (obstacle == "read-only") QCOMPARE(::chmod(net.c_str(), 0555), 0);
        util::Result<void> reset;
        {
            // Lives only as long as this block, so that writes work again for the clean-up and the
            // checks. The result is declared outside the block for the same reason.
            std::optional<FailingFileWrites> full_disk;
            if (obstacle == "full disk") {
                full_disk.emplace();
                QVERIFY(full_disk->active());
            }
            reset = model->resetToDefaults();
        }
        ::chmod(net.c_str(), 0755);
        if (held_name) fs::remove_all(net / obstacle.toStdString());
        if (entry) fs::remove_all(*entry);
        QVERIFY(!reset);
        const QString error{QString::fromStdString(util::ResultErrorText(reset).localized_text)};
        QVERIFY2(error.contains(told), qPrintable(error));
        QVERIFY(QSettings{}.value("fMinimizeOnClose").toBool());
        QVERIFY(!QSettings{}.contains("fReset"));
        // The fallback is true, so only a saved false passes; a setting that had been cleared
        // would give true.
        QCOMPARE(SettingAsBoolOr(Saved("listen"), true), false);
        QCOMPARE(ReadText(net / "settings.json"), before);
        // Only the copies themselves may be new.
        for (const std::string& name : Names(net)) {
            // A finished copy may stay even though a later step failed, but a name ending in .tmp
            // may not.
            QVERIFY2(there.contains(name) || name == "guisettings.ini.bak" || name == "settings.json.bak", name.c_str());
        }
    }

    // A GUI store that takes no change stops the reset before the node's
    // settings are cleared: one half is never reset alone.
    void resetWithAReadOnlyGuiStore()
    {
        if (::geteuid() == 0) QSKIP("a file's permissions do not hold for root");
        auto model{Loaded()};
        QVERIFY(model->storeOption(OptionsModel::OptMinimizeOnClose, true));
        QVERIFY(model->storeOption(OptionsModel::OptListen, false));
        const QByteArray store{QFile::encodeName(QSettings{}.fileName())};
        // Brings the changes to disk first, so that the file exists and holds them before it is
        // made read-only.
        QSettings{}.sync();
        QCOMPARE(::chmod(store.constData(), 0444), 0);
        const util::Result<void> reset{model->resetToDefaults()};
        ::chmod(store.constData(), 0644);
        QVERIFY(!reset);
        const QString error{QString::fromStdString(util::ResultErrorText(reset).localized_text)};
        // The store is checked for being writable before anything is cleared, and the message
        // names its file.
        QVERIFY2(error.contains(QString::fromLocal8Bit(store) + " is not writable"), qPrintable(error));
        QCOMPARE(SettingAsBoolOr(Saved("listen"), true), false);
        QVERIFY(QSettings{}.value("fMinimizeOnClose").toBool());
        QVERIFY(!QSettings{}.contains("fReset"));
    }

    // A Qt store that takes no write stops the reset before the node's
    // settings are cleared, and the user is told where; both halves and the
    // store's file stay as they were.
    void resetWithAGuiStoreThatCannotBeWritten()
    {
        // Put in place before the model loads, so that the minimize option comes from this text
        // and not from a change made in the test.
        const GuiStoreUnderTest store{UNWRITABLE_STORE, "[General]\nfMinimizeOnClose=true\n"};
        auto model{Loaded()};
        QVERIFY(model->minimizeOnClose());
        QVERIFY(model->storeOption(OptionsModel::OptListen, false));
        // The store takes no write indeed.
        {
            QSettings probe;
            probe.setValue("probe", true);
            probe.sync();
            QCOMPARE(probe.status(), QSettings::AccessError);
            // Takes the change back. QSettings objects in one process share changes that are not
            // yet written, so the probe would otherwise show up in the reset.
            probe.remove("probe");
        }
        const std::string on_disk{ReadText(store.path())};
        const std::string node_file{ReadText(m_setup->netDir() / "settings.json")};
        const util::Result<void> reset{model->resetToDefaults()};
        QVERIFY(!reset);
        const QString error{QString::fromStdString(util::ResultErrorText(reset).localized_text)};
        QCOMPARE(error, "The settings of the graphical program could not be written to " + store.text() +
                            ": it could not be written (the disk may be full).");
        QCOMPARE(SettingAsBoolOr(Saved("listen"), true), false);
        QCOMPARE(ReadText(m_setup->netDir() / "settings.json"), node_file);
        QVERIFY(QSettings{}.value("fMinimizeOnClose").toBool());
        QVERIFY(!QSettings{}.contains("fReset"));
        // The file has to match to the byte: a failed write may not leave it cut short.
        QCOMPARE(ReadText(store.path()), on_disk);
    }

    // OK with a Qt store that cannot keep the changes: each is told as the
    // node's settings are, stays as it was, in the program and in the
    // dialog; a damaged store that can be written takes them.
    void okWithAGuiStoreThatCannotBeWritten_data()
    {
        // The first store refuses writes. The second has a malformed line at its end and can be
        // written, so a store that does not parse in full must not be taken for one that cannot be
        // saved.
        QTest::addColumn<qsizetype>("length");
        QTest::addColumn<bool>("writable");
        QTest::newRow("store takes no write") << UNWRITABLE_STORE << false;
        QTest::newRow("damaged store") << qsizetype{40} << true;
    }
    void okWithAGuiStoreThatCannotBeWritten()
    {
        QFETCH(qsizetype, length);
        QFETCH(bool, writable);
        const GuiStoreUnderTest store{length, "[General]\nstrThirdPartyTxUrls=https://a.example/tx/%s\n" +
                                                  std::string{writable ? "[broken\n" : ""}};
        auto model{Loaded()};
        const QuendalUnit unit{model->displayUnit()};
        const QString urls{model->thirdPartyTxUrls()};
        QCOMPARE(urls, "https://a.example/tx/%s");
        const std::string on_disk{ReadText(store.path())};
        int unit_changes{0};
        connect(model.get(), &OptionsModel::displayUnitChanged, [&] { ++unit_changes; });
        {
            OptionsDialog dialog{nullptr, false};
            dialog.attachOptionsModel(model.get());
            auto* units{dialog.findChild<QValueComboBox*>("unit")};
            // Steps to the next unit and wraps round at the end, so that the choice differs from
            // the stored one wherever it starts.
            units->setCurrentIndex((units->currentIndex() + 1) % units->count());
            dialog.findChild<QLineEdit*>("thirdPartyTxUrls")->setText("https://b.example/tx/%s");
            dialog.findChild<QCheckBox*>("minimizeOnClose")->setChecked(true);
            MessageBoxAnswerer answers;
            answers.answer(QMessageBox::Ok);
            dialog.findChild<QPushButton*>("okButton")->click();
            if (writable) {
                QVERIFY(answers.seen().isEmpty());
            } else {
                QCOMPARE(answers.seen().size(), 1);
                QStringList told;
                // The failed settings are told together in one box, one line each, and the order
                // is part of what is checked.
                for (const char* key : {"fMinimizeOnClose", "DisplayQuendalUnit", "strThirdPartyTxUrls"}) {
                    told << QString("The setting \"%1\" could not be written to %2; it stays as it was.")
                                .arg(key, store.text());
                }
                QCOMPARE(answers.seen().at(0).text, told.join("\n"));
            }
        }
        // The two sides agree when the unit has changed in the writable store and has stayed in
        // the other.
        QCOMPARE(model->displayUnit() != unit, writable);
        // Listeners hear of a new unit only when it was stored; a refused change sends no signal,
        // so nothing on screen switches to a unit that is not kept.
        QCOMPARE(unit_changes, writable ? 1 : 0);
        QCOMPARE(model->thirdPartyTxUrls(), writable ? "https://b.example/tx/%s" : urls);
        QCOMPARE(model->minimizeOnClose(), writable);
        if (!writable) QCOMPARE(ReadText(store.path()), on_disk);
        // A refused value must also be withdrawn from QSettings' memory, where it would still be
        // read back although the file never got it.
        QCOMPARE(QSettings{}.value("strThirdPartyTxUrls").toString(), model->thirdPartyTxUrls());
        // What is stored is what the dialog shows next.
        OptionsDialog again{nullptr, false};
        again.attachOptionsModel(model.get());
        QCOMPARE(again.findChild<QValueComboBox*>("unit")->currentValue().value<QuendalUnit>(), model->displayUnit());
        QCOMPARE(again.findChild<QLineEdit*>("thirdPartyTxUrls")->text(), model->thirdPartyTxUrls());
        QCOMPARE(again.findChild<QCheckBox*>("minimizeOnClose")->isChecked(), writable);
    }

    // Whatever stands at the backup's name is replaced by the copy: a FIFO
    // is not waited on, a link's file is not written through, a damaged
    // older copy does not stop the reset.
    void resetOverAnOddBackup_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "FIFO";
        QTest::newRow("link") << "link";
        QTest::newRow("damaged") << "damaged";
    }
    void resetOverAnOddBackup()
    {
        QFETCH(QString, kind);
        const fs::path net{m_setup->netDir()};
        const fs::path backup{net / "guisettings.ini.bak"};
        // Lies outside the network's folder and is the link's target. If the copy were written
        // through the link, its text would no longer be \"kept\".
        const fs::path elsewhere{m_setup->netDir().parent_path() / "elsewhere.txt"};
        fs::remove(backup);
        std::ofstream{elsewhere} << "kept\n";
        if (kind == "FIFO") {
            // Opening a FIFO for writing waits until someone reads from it, so a reset that opened
            // this one would hang the test.
            QCOMPARE(::mkfifo(backup.c_str(), 0600), 0);
        } else if (kind == "damaged") {
            std::ofstream{backup} << "kept\n";
        } else {
            fs::create_symlink(elsewhere, backup);
        }
        auto model{Loaded()};
        QVERIFY(model->storeOption(OptionsModel::OptMinimizeOnClose, true));
        const util::Result<void> reset{model->resetToDefaults()};
        QVERIFY2(reset, util::ResultErrorText(reset).source_text.c_str());
        // symlink_status looks at the name itself. Following the link would report the file it
        // points to as regular and hide that the link was still there.
        QVERIFY(fs::is_regular_file(fs::symlink_status(backup)));
        QVERIFY(QSettings(QString::fromStdString(fs::PathToUtf8(backup)), QSettings::IniFormat)
                    .value("fMinimizeOnClose")
                    .toBool());
        QCOMPARE(ReadText(elsewhere), "kept\n");
        fs::remove(elsewhere);
    }

    // The dialog says so and stays; the program is not told to quit.
    void resetButtonThatCannotBackUp()
    {
        auto model{Loaded()};
        const fs::path entry{HeldLoginEntry()};
        OptionsDialog dialog{nullptr, false};
        dialog.attachOptionsModel(model.get());
        dialog.show();
        bool quit{false};
        connect(&dialog, &OptionsDialog::quitOnReset, [&quit] { quit = true; });
        MessageBoxAnswerer answers;
        // The answers are given in the order the boxes come up: Yes to the confirmation, then OK
        // to the message that the reset failed.
        answers.answer(QMessageBox::Yes);
        answers.answer(QMessageBox::Ok);
        dialog.findChild<QPushButton*>("resetButton")->click();
        // The click has returned, so both boxes are closed and the entry is no longer needed. Its
        // path is still used below to check the message.
        fs::remove_all(entry);
        QCOMPARE(answers.titles(), (QStringList{"Confirm options reset", "Options not reset"}));
        QCOMPARE(answers.seen().at(1).text, OptionsModel::resetFailedText());
        QVERIFY(answers.seen().at(1).informative.contains(QString::fromStdString(fs::PathToUtf8(entry))));
        QVERIFY(!quit);
        QVERIFY(dialog.isVisible());
        QVERIFY(!QSettings{}.contains("fReset"));
    }

    // The dialog shows what the command line puts in force, greyed, and
    // leaves the saved settings as they were when OK is pressed.
    void dialogAgainstTheCommandLine()
    {
        auto model{Loaded()};
        // The saved value is the opposite of the -listen=0 in force, so the box shows unchecked
        // while the file says true. If OK wrote what the box shows, the saved value would turn to
        // false.
        QVERIFY(m_setup->node().storeRwSetting("listen", true));
        OptionsDialog dialog{nullptr, false};
        dialog.attachOptionsModel(model.get());
        QCOMPARE(dialog.findChild<QLabel*>("overriddenByCommandLineLabel")->text(),
                 QString("-dbcache=1000 -natpmp=0 -listen=0 -server "));
        const std::tuple<const char*, bool, QString> rows[]{
            {"enableServer", true, "-server"}, {"allowIncoming", false, "-listen=0"}, {"mapPortNatpmp", false, "-natpmp=0"}};
        for (const auto& [name, checked, flag] : rows) {
            auto* box{dialog.findChild<QCheckBox*>(name)};
            QVERIFY2(box, name);
            QVERIFY2(!box->isEnabled(), name);
            QCOMPARE(box->isChecked(), checked);
            QCOMPARE(box->toolTip(), "Set by " + flag + " on the command line.");
        }
        auto* cache{dialog.findChild<QSpinBox*>("databaseCache")};
        QVERIFY(!cache->isEnabled());
        QVERIFY(dialog.findChild<QSpinBox*>("threadsScriptVerif")->isEnabled());
        dialog.findChild<QPushButton*>("okButton")->click();
        QVERIFY(Saved("listen").is_bool() && Saved("listen").as_bool());
        // These two were never saved. They have to stay unset, or a flag given for one run would
        // become permanent.
        QVERIFY(Saved("server").is_null());
        QVERIFY(Saved("dbcache").is_null());
    }

    // A configuration file that cannot be opened is named with the reason.
    void configurationFileThatCannotBeOpened()
    {
        auto model{Loaded()};
        const fs::path conf{g_option_store.GetConfigFilePath()};
        // A configuration file that is already there is moved aside and put back at the end, since
        // the test needs its name free.
        const fs::path aside{conf.string() + ".aside"};
        const bool had_conf{fs::exists(conf)};
        if (had_conf) fs::rename(conf, aside);
        const QString shown_path{GUIUtil::PathToText(conf)};
        // A directory in its place, then a file no program here opens (the offscreen platform opens nothing).
        const std::pair<bool, QString> rows[]{{true, shown_path + ": " + QString::fromStdString(ErrnoMessage(EISDIR))},
                                              {false, shown_path + ": No program to open it is set up on this system"}};
        for (const auto& [directory, expected] : rows) {
            if (directory) fs::create_directories(conf);
            OptionsDialog dialog{nullptr, false};
            dialog.attachOptionsModel(model.get());
            QString text, informative;
            QTimer poll;
            poll.setInterval(20);
            // The slot called below does not return while a box is open, so the boxes are answered
            // from this timer, which runs in the box's own event loop. The error box is known by
            // its object name and its texts are kept; any other box is passed with Continue.
            connect(&poll, &QTimer::timeout, [&] {
                auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())};
                if (!box) return;
                if (box->objectName() == "configFileError") {
                    text = box->text();
                    informative = box->informativeText();
                    box->accept();
                } else {
                    for (QAbstractButton* b : box->buttons()) {
                        if (b->text() == "Continue") b->click();
                    }
                }
            });
            poll.start();
            // Called by name through the meta-object system, which needs no access to the slot. In
            // the same thread it runs at once, so the texts are filled in when it returns.
            QMetaObject::invokeMethod(&dialog, "on_openQuendalConfButton_clicked");
            poll.stop();
            // The second row needs the name free: it finds no file, and the dialog has to make one
            // before it tries to open it.
            if (directory) fs::remove(conf);
            QCOMPARE(text, QString("The configuration file could not be opened."));
            QCOMPARE(informative, expected);
        }
        QVERIFY(fs::is_regular_file(conf)); // made where it was missing
        fs::remove(conf);
        if (had_conf) fs::rename(aside, conf);
    }
};

QUENDAL_QT_TEST(OptionsModelTests);
#include "optionsmodel_tests.moc"
