/*
 * Tests what the GUI program does before a node runs: scanning loose command-line words, choosing
 * translations, the help and about texts, and picking a data directory and prune size in the
 * first-run dialog. Most dialog tests queue their clicks with WhenIntroShows and then call
 * Intro::PickDataDirectory, which blocks until those clicks end the dialog. The tests share
 * process-wide state, namely the option store, QSettings and the HOME variable. Those that replace
 * a saved directory or HOME put it back before their checks, because a failed check returns from
 * the test at once.
 */
#include <qt/test/util.h>
#include <qt/test/walletutil.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/clientversion.h>
#include <common/messages.h>
#include <common/settings.h>
#include <init.h>
#include <qt/guiutil.h>
#include <qt/intro.h>
#include <qt/quendal.h>
#include <qt/translation.h>
#include <qt/utilitydialog.h>
#include <util/translation.h>

#include <QAbstractButton>
#include <QApplication>
#include <QSignalSpy>
#include <QCheckBox>
#include <QClipboard>
#include <QRegularExpression>
#include <QSpinBox>
#include <QDebug>
#include <QLabel>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>
#include <QTranslator>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace {

//! Runs act on the first-run dialog once it is the active modal window; on a
//! loaded machine it may show later than any fixed delay.
void WhenIntroShows(std::function<void(Intro*)> act)
{
    // On the heap, because it goes on ticking after this function has returned. It does so until
    // an Intro is the active modal window, so a caller must be sure that one comes.
    auto* timer{new QTimer};
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, act = std::move(act)] {
        auto* intro{qobject_cast<Intro*>(QApplication::activeModalWidget())};
        if (!intro) return;
        // Stopped before act runs: act waits in nested event loops, where another tick would find
        // the same dialog and start act a second time. Deletion is deferred because the timer is
        // still delivering this very signal.
        timer->stop();
        timer->deleteLater();
        act(intro);
    });
    timer->start();
}

} // namespace

/** Start-up pieces that run before the node: the command-line check, the
 *  translation rules, the help text and the first-run dialog. */
class StartupTests : public QObject
{
    Q_OBJECT

    static std::string Check(std::vector<std::string> words)
    {
        // The program name takes the place of argv[0]. It goes in before any pointer is taken,
        // since inserting moves the strings and would leave earlier pointers dangling.
        words.insert(words.begin(), "quendal-qt");
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        return CheckLooseTokens(static_cast<int>(argv.size()), argv.data());
    }

    static void Parse(std::vector<std::string> words)
    {
        // Options are registered once per process, while each call parses anew; a test counts on
        // its list replacing the one before, as translators does when an empty list drops the
        // earlier -lang.
        static bool registered{false};
        if (!registered) {
            RegisterNodeOptions(g_option_store, false);
            registerGuiOptions(g_option_store);
            registered = true;
        }
        words.insert(words.begin(), "quendal-qt");
        std::vector<const char*> argv;
        for (const auto& w : words) argv.push_back(w.c_str());
        std::string error;
        QVERIFY2(g_option_store.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error), error.c_str());
    }

private Q_SLOTS:
    void looseTokens()
    {
        // The scheme of a payment URI counts in either letter case, and options may stand before
        // the URI but not after it.
        QCOMPARE(Check({"-regtest", "quendal:abc"}), std::string{});
        QCOMPARE(Check({"QUENDAL:abc"}), std::string{});
        QCOMPARE(Check({"quendal:abc", "-min"}), std::string{"Options ('-min') cannot follow a BIP-21 payment URI"});
        QCOMPARE(Check({"word"}), std::string{"Command line contains unexpected token 'word', see quendal-qt -h for a "
                                              "list of options."});
    }

    void translators()
    {
        InstallTranslationFunction();
        QTranslator qt_base, qt_territory, base, territory;
        Parse({"-lang=xx_YY"});
        QCOMPARE(languageTerritory(), std::string{"xx_YY"});
        loadTranslators(qt_base, qt_territory, base, territory);
        // The territory text wins; the base fills what it lacks.
        QCOMPARE(TranslateFromCatalogue("Loading banlist…"), std::string{"Territory banlist"});
        QCOMPARE(TranslateFromCatalogue("Done loading"), std::string{"Base done"});
        QCOMPARE(TranslateFromCatalogue("Untranslated"), std::string{"Untranslated"});
        // A bare language is loaded as the territory file; no base exists.
        Parse({"-lang=xx"});
        loadTranslators(qt_base, qt_territory, base, territory);
        QVERIFY(base.isEmpty());
        QCOMPARE(TranslateFromCatalogue("Loading banlist…"), std::string{"Base banlist"});
        // The saved language is used unless -lang says otherwise.
        Parse({});
        QSettings{}.setValue("language", "xx_YY");
        QCOMPARE(languageTerritory(), std::string{"xx_YY"});
        QSettings{}.remove("language");
        loadTranslators(qt_base, qt_territory, base, territory);
        // Set back to null, as the hook is global and would otherwise serve the later tests as
        // well.
        g_translation_function = nullptr;
    }

    void helpTable()
    {
        Parse({});
        HelpMessageDialog help{nullptr, false};
        const QString text{help.findChild<QTextEdit*>("helpMessage")->toPlainText()};
        QVERIFY(text.contains("Usage: quendal-qt [options] [URI]"));
        QVERIFY(text.contains("UI Options:"));
        QVERIFY(help.plainText().contains("  -choosedatadir"));
        QVERIFY(!help.plainText().contains("-uiplatform")); // debug help only
        HelpMessageDialog about{nullptr, true};
        auto* about_label{about.findChild<QLabel*>("aboutMessage")};
        QVERIFY(about_label->text().contains("<a href=\"https://"));
        // At any width that holds it, each web address stays on one line.
        QTextDocument laid_out;
        laid_out.setDefaultFont(about_label->font());
        laid_out.setHtml(about_label->text());
        for (int width = 240; width <= 520; width += 8) {
            laid_out.setTextWidth(width);
            static_cast<void>(laid_out.size()); // lays it out
            QStringList lines;
            // Collects the lines as laid out: a block is a paragraph, and its layout splits it
            // into one or more lines given as offsets into the block's text.
            for (QTextBlock block{laid_out.begin()}; block.isValid(); block = block.next()) {
                for (int i = 0; i < block.layout()->lineCount(); ++i) {
                    const QTextLine line{block.layout()->lineAt(i)};
                    // Takes out U+2060, the invisible word joiner that forbids a line break; left
                    // in, it would stop the plain address from matching.
                    lines << block.text().mid(line.textStart(), line.textLength()).remove(QChar{0x2060});
                }
            }
            for (const char* url : {"https://quendal.org", "https://opensource.org/licenses/MIT"}) {
                QVERIFY2(std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(url); }),
                         qPrintable(QString::number(width) + ": " + lines.join("|")));
            }
        }
        // Selected whole and copied, the text holds each address as written.
        about.show();
        // Ctrl+A and Ctrl+C go to the label as a user's keys would, so the clipboard holds what a
        // copy really gives, not the label's source text.
        about_label->setFocus();
        QTest::keyClick(about_label, Qt::Key_A, Qt::ControlModifier);
        QVERIFY(about_label->hasSelectedText());
        QTest::keyClick(about_label, Qt::Key_C, Qt::ControlModifier);
        const QString copied{QApplication::clipboard()->text()};
        QVERIFY2(!copied.contains(QChar{0x2060}), qPrintable(copied));
        static const QRegularExpression bracketed{"<([^>]*)>"};
        int addresses{0};
        // The addresses expected come from the licence text itself, where they stand in angle
        // brackets; the copied text must hold each one without its opening bracket and after a
        // blank.
        for (auto it{bracketed.globalMatch(QString::fromStdString(LicenseText()))}; it.hasNext(); ++addresses) {
            const QString address{it.next().captured(1)};
            QVERIFY2(copied.contains(" " + address), qPrintable(address + " in " + copied));
        }
        // Without this count the loop would pass even if it found no address at all.
        QCOMPARE(addresses, 3);
    }

    void firstRunDialog()
    {
        Parse({"-regtest", "-choosedatadir"});
        SelectChainParams(ChainKind::REGTEST);
        const QString dir{QString::fromStdString(fs::PathToUtf8(TestTempDir() / "chosen" / "data"))};
        bool typed{false};
        WhenIntroShows([&](Intro* intro) {
            auto* edit{intro->findChild<QLineEdit*>("dataDirectory")};
            intro->findChild<QAbstractButton*>("dataDirCustom")->click();
            edit->clear();
            QTest::keyClicks(edit, dir);
            // OK waits for the free-space check of the typed path.
            const bool checked{WaitFor([&] {
                return intro->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->isEnabled();
            }, 5000)};
            // The dialog has to be ended on failure too, or PickDataDirectory would never return
            // and the test would hang instead of failing.
            if (!checked) {
                qWarning() << intro->findChild<QLabel*>("errorMessage")->text() << edit->text();
                intro->reject();
                return;
            }
            QTest::keyClick(edit, Qt::Key_Return);
            typed = true;
        });
        bool shown{false};
        std::optional<int64_t> prune_mib;
        QVERIFY(Intro::PickDataDirectory(shown, prune_mib));
        QVERIFY(typed && shown);
        // A pick leaves three traces: the directory with wallets inside it, the path in QSettings
        // for later starts, and -datadir in the option store for this one.
        QVERIFY(fs::is_directory(GUIUtil::TextToPath(dir)));
        QVERIFY(fs::is_directory(GUIUtil::TextToPath(dir) / "wallets"));
        QCOMPARE(QSettings{}.value("strDataDir").toString(), dir);
        QCOMPARE(g_option_store.StringOptionOr("-datadir", ""), fs::PathToUtf8(GUIUtil::TextToPath(dir)));
    }

    // A choice the Qt store cannot keep is used by this start and told: a
    // later start that did not know it would run the node elsewhere.
    void firstRunDialogWithAStoreThatCannotBeWritten()
    {
        Parse({"-regtest", "-choosedatadir"});
        // The option store is shared by all tests, and an earlier pick leaves its directory in it.
        // The forced value is erased here so that the dialog's outcome and the -datadir read back
        // at the end come from this test alone.
        g_option_store.WithLayersLocked([](common::SettingsLayers& layers) { layers.forced.erase("datadir"); });
        SelectChainParams(ChainKind::REGTEST);
        // In place while the pick runs, so that saving the path fails; -datadir must be set all
        // the same.
        const GuiStoreUnderTest store{UNWRITABLE_STORE, ""};
        const QString dir{QString::fromStdString(fs::PathToUtf8(TestTempDir() / "chosen-unstored"))};
        WhenIntroShows([&](Intro* intro) {
            auto* edit{intro->findChild<QLineEdit*>("dataDirectory")};
            intro->findChild<QAbstractButton*>("dataDirCustom")->click();
            edit->clear();
            QTest::keyClicks(edit, dir);
            if (!WaitFor([&] {
                    return intro->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->isEnabled();
                }, 5000)) {
                intro->reject();
                return;
            }
            QTest::keyClick(edit, Qt::Key_Return);
        });
        // Set up before the pick, because the warning box is modal and appears inside that call.
        MessageBoxAnswerer answers;
        answers.answer(QMessageBox::Ok);
        bool shown{false};
        std::optional<int64_t> prune_mib;
        QVERIFY(Intro::PickDataDirectory(shown, prune_mib));
        QVERIFY(shown);
        QCOMPARE(answers.seen().size(), 1);
        QCOMPARE(answers.seen().at(0).text,
                 "The data directory \"" + dir + "\" could not be stored in " + store.text() +
                     ": it could not be written (the disk may be full). This start uses it; a later one may not know "
                     "it and use another, unless started with -datadir=\"" + dir + "\".");
        QCOMPARE(g_option_store.StringOptionOr("-datadir", ""), fs::PathToUtf8(GUIUtil::TextToPath(dir)));
    }

    void firstRunWithAHomeThatIsAFile()
    {
        // No -choosedatadir here: the dialog is not asked for, and the failure has to come out as
        // an exception rather than a dialog.
        Parse({"-regtest"});
        g_option_store.WithLayersLocked([](common::SettingsLayers& layers) { layers.forced.erase("datadir"); });
        QSettings settings;
        // value() gives an invalid QVariant when the key is not set, which is how the restoring
        // line further down knows whether there is anything to put back.
        const QVariant saved_dir{settings.value("strDataDir")};
        settings.remove("strDataDir");
        const QByteArray saved_home{qgetenv("HOME")};
        const fs::path file{TestTempDir() / "home-file"};
        std::ofstream{file} << "x";
        qputenv("HOME", QByteArray::fromStdString(fs::PathToUtf8(file)));
        // Should the dialog come up offering ./.quendal, it is cancelled; the
        // timer goes with the test, so that it cancels no later test's dialog.
        QTimer cancel;
        cancel.setSingleShot(true);
        QObject::connect(&cancel, &QTimer::timeout, [] {
            if (auto* intro{qobject_cast<Intro*>(QApplication::activeModalWidget())}) intro->reject();
        });
        cancel.start(500);
        bool shown{false};
        std::optional<int64_t> prune_mib;
        // The exception is kept instead of checked in the handler, so that HOME and the saved
        // directory are back in place before a check can leave the test.
        std::optional<fs::filesystem_error> raised;
        try {
            Intro::PickDataDirectory(shown, prune_mib);
        } catch (const fs::filesystem_error& e) {
            raised = e;
        }
        qputenv("HOME", saved_home);
        if (saved_dir.isValid()) settings.setValue("strDataDir", saved_dir);
        QVERIFY(!shown);
        QVERIFY(raised);
        QCOMPARE(raised->path1(), file);
        QCOMPARE(raised->code(), std::make_error_code(std::errc::not_a_directory));
    }

    // Asked to choose, with a home directory that cannot be used: the dialog
    // comes up without the default, says why, and takes the user's choice.
    void chooserWithAnUnusableHome_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a file") << "file" << "Not a directory";
        QTest::newRow("a loop of links") << "loop" << "Too many levels of symbolic links";
    }
    void chooserWithAnUnusableHome()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        Parse({"-regtest", "-choosedatadir"});
        g_option_store.WithLayersLocked([](common::SettingsLayers& layers) { layers.forced.erase("datadir"); });
        SelectChainParams(ChainKind::REGTEST);
        QSettings settings;
        const QVariant saved_dir{settings.value("strDataDir")};
        settings.remove("strDataDir");
        const fs::path home{TestTempDir() / ("home-" + kind.toStdString())};
        if (kind == "file") {
            std::ofstream{home} << "x";
        } else {
            // A link that points to itself: following it never reaches a file, so the system gives
            // up with the loop error.
            fs::create_symlink(home, home);
        }
        const QByteArray saved_home{qgetenv("HOME")};
        qputenv("HOME", QByteArray::fromStdString(fs::PathToUtf8(home)));
        const QString dir{QString::fromStdString(fs::PathToUtf8(TestTempDir() / ("chosen-" + kind.toStdString())))};
        QString shown_error;
        // Each starts at the value that fails the checks, so a dialog that never came up cannot
        // pass for a good one.
        bool default_offered{true}, started_empty{false}, typed{false};
        WhenIntroShows([&](Intro* intro) {
            auto* edit{intro->findChild<QLineEdit*>("dataDirectory")};
            QPushButton* ok{intro->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)};
            default_offered = intro->findChild<QAbstractButton*>("dataDirDefault")->isEnabled();
            // With no default to offer, the dialog must start on the custom choice with an empty,
            // editable path and OK disabled until something is typed.
            started_empty = edit->text().isEmpty() && edit->isEnabled() && !ok->isEnabled() &&
                            intro->findChild<QAbstractButton*>("dataDirCustom")->isChecked();
            shown_error = intro->findChild<QLabel*>("errorMessage")->text();
            QTest::keyClicks(edit, dir);
            if (!WaitFor([&] { return ok->isEnabled(); }, 5000)) {
                intro->reject();
                return;
            }
            QTest::keyClick(edit, Qt::Key_Return);
            typed = true;
        });
        bool shown{false};
        std::optional<int64_t> prune_mib;
        std::optional<std::string> raised;
        bool picked{false};
        try {
            picked = Intro::PickDataDirectory(shown, prune_mib);
        } catch (const fs::filesystem_error& e) {
            raised = e.what();
        }
        qputenv("HOME", saved_home);
        // Read now, because the next line may put the saved value over what the dialog stored.
        const QString chosen{settings.value("strDataDir").toString()};
        if (saved_dir.isValid()) settings.setValue("strDataDir", saved_dir);
        QVERIFY2(!raised, raised ? raised->c_str() : "");
        QVERIFY(picked && shown && typed);
        QVERIFY(!default_offered);
        QVERIFY(started_empty);
        const QString quoted{QString::fromStdString(common::Quoted(home))};
        QCOMPARE(shown_error, "Error: Cannot access " + quoted.toHtmlEscaped() + ": " + reason);
        QCOMPARE(chosen, dir);
        QVERIFY(fs::is_directory(GUIUtil::TextToPath(dir) / "wallets"));
        QCOMPARE(g_option_store.StringOptionOr("-datadir", ""), fs::PathToUtf8(GUIUtil::TextToPath(dir)));
    }

    // For a data directory that holds a node the dialog starts from that
    // node's prune setting (its settings file, then its configuration file),
    // and OK with nothing changed leaves the setting as it was, also for a
    // directory that appears while the dialog is open (a disk mounted late).
    void chooserKeepsTheNodesPruneSetting_data()
    {
        QTest::addColumn<QString>("settings");
        QTest::addColumn<QString>("config");
        QTest::addColumn<bool>("mount_while_open");
        QTest::addColumn<bool>("untick");
        QTest::addColumn<bool>("shown_checked");
        QTest::addColumn<int>("shown_gb");
        QTest::addColumn<qlonglong>("picked"); // -1: left as it was
        // 1907 MiB are 1,999,634,432 bytes, shown as 2 GB. The result stays unset: the node's own
        // 1907 is kept rather than written again from the box.
        QTest::newRow("settings file") << "{\"prune\": \"1907\"}" << "" << false << false << true << 2 << -1LL;
        // 550 MiB are 576,716,800 bytes, rounded up to 1 GB. Taking the box's value instead would
        // turn 550 into 953, the whole MiB in 1 GB.
        QTest::newRow("configuration file") << "" << "prune=550\n" << false << false << true << 1 << -1LL;
        // Both sources are set: the 3814 MiB of the settings file show as 4 GB, where the
        // configuration's 550 would show as 1.
        QTest::newRow("settings over configuration") << "{\"prune\": 3814}" << "prune=550\n" << false << false << true << 4 << -1LL;
        // The value under [regtest] beats the general prune=0, because the test runs on regtest.
        QTest::newRow("network section") << "" << "prune=0\n[regtest]\nprune=1907\n" << false << false << true << 2 << -1LL;
        // noprune=1 undoes the prune line before it, so the box starts unticked.
        QTest::newRow("negated") << "" << "prune=1907\nnoprune=1\n" << false << false << false << 2 << -1LL;
        // Here an unticked box does not mean no pruning: the stored 1 asks for manual pruning, and
        // OK must not replace it with 0.
        QTest::newRow("manual pruning") << "{\"prune\": 1}" << "" << false << false << false << 2 << -1LL;
        // The two shown columns are not compared for this row, since the dialog opens before the
        // node's files are there.
        QTest::newRow("mounted while open") << "{\"prune\": \"1907\"}" << "" << true << false << false << 0 << -1LL;
        // An actual change by the user does give a value, here 0 for no pruning.
        QTest::newRow("unticked by the user") << "{\"prune\": \"1907\"}" << "" << false << true << true << 2 << 0LL;
    }

    void chooserKeepsTheNodesPruneSetting()
    {
        QFETCH(QString, settings);
        QFETCH(QString, config);
        QFETCH(bool, mount_while_open);
        QFETCH(bool, untick);
        QFETCH(bool, shown_checked);
        QFETCH(int, shown_gb);
        QFETCH(qlonglong, picked);
        Parse({"-regtest", "-choosedatadir"});
        g_option_store.WithLayersLocked([](common::SettingsLayers& layers) { layers.forced.erase("datadir"); });
        SelectChainParams(ChainKind::REGTEST);
        // Named after the row, so no row finds the files of another.
        const fs::path dir{TestTempDir() / ("pruned-" + QString{QTest::currentDataTag()}.replace(' ', '-').toStdString())};
        // Lays down a node's files in one step, so that it can run either before the dialog or
        // while it is open.
        const auto make_node{[&] {
            fs::create_directories(dir / "regtest");
            if (!settings.isEmpty()) std::ofstream{dir / "regtest" / "settings.json"} << settings.toStdString();
            if (!config.isEmpty()) std::ofstream{dir / "quendal.conf"} << config.toStdString();
        }};
        if (!mount_while_open) make_node();
        QSettings qsettings;
        const QVariant saved_dir{qsettings.value("strDataDir")};
        // Makes the dialog start from dir, even in the row where it does not exist yet.
        qsettings.setValue("strDataDir", GUIUtil::PathToText(dir));
        bool seen_checked{false}, pressed{false};
        int seen_gb{0};
        WhenIntroShows([&](Intro* intro) {
            auto* box{intro->findChild<QCheckBox*>("prune")};
            seen_checked = box->isChecked();
            seen_gb = intro->findChild<QSpinBox*>("pruneGB")->value();
            // Comes after the box has been read and before OK, so the dialog cannot have taken the
            // setting in when it opened and has to look at the directory again.
            if (mount_while_open) make_node();
            if (untick) box->click();
            QPushButton* ok{intro->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)};
            if (!WaitFor([&] { return ok->isEnabled(); }, 5000)) {
                intro->reject();
                return;
            }
            ok->click();
            pressed = true;
        });
        bool shown{false};
        std::optional<int64_t> prune_mib;
        const bool ok{Intro::PickDataDirectory(shown, prune_mib)};
        if (saved_dir.isValid()) qsettings.setValue("strDataDir", saved_dir);
        QVERIFY(ok && shown && pressed);
        if (!mount_while_open) {
            QCOMPARE(seen_checked, shown_checked);
            QCOMPARE(seen_gb, shown_gb);
        }
        // -1 stands for an unset result, which differs from 0, the user's choice not to prune.
        QCOMPARE(prune_mib.value_or(-1), picked);
    }

    // Without a node in the directory the box's suggestion is taken, as on a first start.
    void chooserOnANewDirectoryTakesTheBox()
    {
        Parse({"-regtest", "-choosedatadir"});
        g_option_store.WithLayersLocked([](common::SettingsLayers& layers) { layers.forced.erase("datadir"); });
        SelectChainParams(ChainKind::REGTEST);
        const fs::path dir{TestTempDir() / "no-node-yet"};
        fs::create_directories(dir);
        QSettings qsettings;
        const QVariant saved_dir{qsettings.value("strDataDir")};
        qsettings.setValue("strDataDir", GUIUtil::PathToText(dir));
        bool checked{false};
        WhenIntroShows([&](Intro* intro) {
            QPushButton* ok{intro->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)};
            WaitFor([&] { return ok->isEnabled(); }, 5000);
            checked = intro->findChild<QCheckBox*>("prune")->isChecked();
            ok->click();
        });
        bool shown{false};
        std::optional<int64_t> prune_mib;
        QVERIFY(Intro::PickDataDirectory(shown, prune_mib));
        if (saved_dir.isValid()) qsettings.setValue("strDataDir", saved_dir);
        // A value has to be given even if the box is unticked: 0 then, a size otherwise.
        QVERIFY(prune_mib);
        QCOMPARE(*prune_mib != 0, checked);
    }

    void firstRunSpaceTexts()
    {
        Parse({"-regtest"});
        // The English catalogue gives the plural forms under any language.
        QTranslator qt_base, qt_territory, base, territory;
        loadTranslators(qt_base, qt_territory, base, territory);
        // With pruning on, the need is the prune size plus the 1 GB given last: 2 + 1 = 3 GB. The
        // 10 GB do not enter.
        Intro intro{nullptr, 10, 1};
        auto* prune{intro.findChild<QCheckBox*>("prune")};
        prune->setChecked(true);
        const auto label = [&](const char* name) { return intro.findChild<QLabel*>(name); };
        QVERIFY(label("sizeWarningLabel")->text().contains("Approximately 3 GB of data"));
        QCOMPARE(label("lblPruneSuffix")->text(), QString("(sufficient to restore backups 6 days old)"));
        // Half the size holds half the days: 6 at 2 GB, 3 at 1 GB.
        intro.findChild<QSpinBox*>("pruneGB")->setValue(1);
        QCOMPARE(label("lblPruneSuffix")->text(), QString("(sufficient to restore backups 3 days old)"));
        intro.findChild<QSpinBox*>("pruneGB")->setValue(2);
        constexpr quint64 GB{1'000'000'000};
        // Of 12 GB free, 9 are left beyond the 3 needed and the label is coloured; of 13 GB, 10
        // are left and it is not. With 2 GB the need itself is not met and the text says so.
        intro.setStatus(0, "ok", (3 + 9) * GB);
        QCOMPARE(label("freeSpace")->styleSheet(), QString("QLabel { color: #999900 }"));
        intro.setStatus(0, "ok", (3 + 10) * GB);
        QCOMPARE(label("freeSpace")->styleSheet(), QString());
        intro.setStatus(0, "ok", 2 * GB);
        QVERIFY(label("freeSpace")->text().contains("(of 3 GB needed)"));
        intro.setStatus(1, "Path already exists, and is not a directory.", 0);
        QVERIFY(!intro.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->isEnabled());
        QCOMPARE(label("errorMessage")->text(), QString("Error: Path already exists, and is not a directory."));

        // A test network assumes no size: the texts still ask for some room.
        Intro small{nullptr, 0, 0};
        QVERIFY(small.findChild<QLabel*>("sizeWarningLabel")->text().contains("At least 1 GB of data"));
        QVERIFY(small.findChild<QLabel*>("lblExplanation1")->text().contains("(1 GB)"));
        small.setStatus(0, "ok", 5 * GB);
        QCOMPARE(small.findChild<QLabel*>("freeSpace")->text(), QString("5 GB of space available (1 GB needed for full chain)."));
    }

    void freeSpaceChecks()
    {
        // Gives the checker its path in the dialog's place. It is declared first, as the checker
        // holds a pointer to it and must not outlive it.
        struct Query : FreespaceChecker::PathQuery {
            QString path;
            QString takePathToCheck() override { return path; }
        } query;
        FreespaceChecker checker{&query};
        QSignalSpy replies{&checker, &FreespaceChecker::reply};
        const fs::path file{TestTempDir() / "a-file"};
        std::ofstream{file} << "x";
        const fs::path locked{TestTempDir() / "read-only"};
        fs::create_directories(locked);
        // Readable and searchable but not writable, so an ordinary user can make nothing in it.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        std::vector<std::pair<fs::path, int>> rows{{file, FreespaceChecker::ST_ERROR},
                                                   {TestTempDir(), FreespaceChecker::ST_OK},
                                                   {TestTempDir() / "new" / "dir", FreespaceChecker::ST_OK},
                                                   // Nothing can be made under a file.
                                                   {file / "data", FreespaceChecker::ST_ERROR}};
        // Nor in a directory the user cannot write (the superuser can).
        if (::geteuid() != 0) rows.emplace_back(locked / "new" / "data", FreespaceChecker::ST_ERROR);
        for (const auto& [path, status] : rows) {
            query.path = GUIUtil::PathToText(path);
            checker.check();
            // check() answers before it returns, so the reply is already there; taking it out
            // keeps the spy empty for the next row.
            const QList<QVariant> reply = replies.takeFirst();
            QVERIFY2(reply.at(0).toInt() == status, qPrintable(query.path + ": " + reply.at(1).toString()));
            // The rows ending in data are the ones below a file or a read-only directory. The
            // plain file also fails, but its text is not compared.
            if (status == FreespaceChecker::ST_ERROR && path.filename() == "data") {
                QCOMPARE(reply.at(1).toString(), QString("Cannot create data directory here."));
            }
        }
        fs::permissions(locked, fs::perms::owner_all);
    }

    void firstRunPruneFromOption()
    {
        // The size passes through whole GB: 550 MiB show as 1 GB, and 1,000,000,000 / 1,048,576
        // gives 953. -prune=1 carries no size, so the 2 GB suggestion applies and gives 1907; here
        // it counts as pruning, unlike the stored 1 in the chooser's manual pruning row, which
        // leaves the box unticked.
        const std::pair<const char*, std::pair<bool, int64_t>> rows[]{
            {"-prune=550", {true, 953}}, {"-prune=0", {false, 0}}, {"-prune=1", {true, 1907}}};
        for (const auto& [arg, expected] : rows) {
            Parse({"-regtest", arg});
            Intro intro{nullptr, 10, 1};
            auto* prune{intro.findChild<QWidget*>("prune")};
            QVERIFY(!prune->isEnabled());
            QCOMPARE(intro.getPruneMiB() != 0, expected.first);
            QCOMPARE(intro.getPruneMiB(), expected.second);
        }
    }
};

QUENDAL_QT_TEST(StartupTests);
#include "startup_tests.moc"
