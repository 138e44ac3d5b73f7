/*
 * Brings up the splash screen, the main window and several dialogs over a regtest node in this
 * process and hands each to save under a name of its own. A single slot does everything, because
 * the steps share one node and depend on their order: the splash screen comes before the node is
 * initialised, the windows after, the shutdown last. Between the pictures it checks that status
 * texts are shown whole and that the directory chooser reports the state of the path it is given.
 */
#include <qt/test/util.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <interfaces/node.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/intro.h>
#include <qt/networklook.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/quendalgui.h>
#include <qt/splashscreen.h>
#include <qt/utilitydialog.h>

#include <QLabel>
#include <QProgressBar>
#include <QSettings>
#include <QTest>

#include <fstream>

//! The main window, the splash screen and the dialogs.
class ScreenshotTests : public ScreenshotTestBase
{
    Q_OBJECT

private Q_SLOTS:
    void windows()
    {
        TestNodeSetup setup;
        interfaces::Node& node{setup.node()};
        // The splash screen and both windows get this object as a raw pointer, so it is declared
        // outside their scopes and outlives them.
        std::unique_ptr<NetworkLook> look{NetworkLook::forChain(ChainKind::REGTEST)};
        {
            SplashScreen splash{look.get()};
            splash.show();
            splash.showMessage("Loading block index…", Qt::AlignBottom | Qt::AlignHCenter, QColor(55, 55, 55));
            save(&splash, "splash");
        }
        QVERIFY(node.baseInitialize());
        // Filled in by runMainInit and handed to both windows below, so it has to stay alive for
        // the whole slot.
        interfaces::BlockAndHeaderTipInfo tip{};
        QVERIFY(node.runMainInit(&tip));
        OptionsModel options{node};
        bilingual_str error;
        QVERIFY(options.loadSettings(error));
        std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform("other")};
        {
            // Declared before the window, so the window is destroyed first and does not outlive
            // the model it was given.
            ClientModel client{node, &options};
            QuendalGUI window{node, style.get(), look.get()};
            window.resize(900, 560);
            window.attachClientModel(&client, &tip);
            window.show();
            // A tip two days old: the window is catching up and the overlay explains it.
            window.setNumBlocks(120, QDateTime::currentDateTime().addDays(-2), 0.42, SyncType::Blocks,
                               SynchronizationState::INIT_DOWNLOAD);
            // Runs the event loop for a while, so that pending layout and painting are done before
            // the picture is taken.
            QTest::qWait(600);
            save(&window, "main-window-syncing");

            window.openOptionsAt(OptionsDialog::MainTab);
            auto* dialog{window.findChild<OptionsDialog*>()};
            QVERIFY(dialog);
            save(dialog, "options");
            // -listen=0 and -natpmp=0 are in force: their boxes show that, greyed.
            dialog->showTab(OptionsDialog::NetworkTab);
            save(dialog, "options-network-command-line");
            dialog->close();
            HelpMessageDialog help{&window, false};
            help.show();
            save(&help, "help");
            HelpMessageDialog about{&window, true};
            about.show();
            save(&about, "about");
            // The model lets go of the node, and the window of the model, while all three still
            // exist; the scope then destroys them.
            client.detachFromNode();
            window.attachClientModel(nullptr);
        }
        {
            // Without wallets, on a first start, the window takes the width its
            // status bar needs: a tip 15 years old, the longest texts, shown whole.
            g_option_store.OverrideOption("-disablewallet", "1");
            // A stored geometry would set the window's size and hide whether the status bar's
            // needs were met.
            QSettings{}.remove("MainWindowGeometry");
            ClientModel client{node, &options};
            QuendalGUI window{node, style.get(), look.get()};
            window.attachClientModel(&client, &tip);
            window.show();
            // That is 15 * 365 + 47 * 7 = 5804 days back, which gives both years and weeks to
            // spell out.
            window.setNumBlocks(120, QDateTime::currentDateTime().addDays(-15 * 365 - 47 * 7), 0.01, SyncType::Blocks,
                                SynchronizationState::INIT_DOWNLOAD);
            QTest::qWait(600);
            save(&window, "status-bar-no-wallet");
            auto* label{window.findChild<QLabel*>("progressBarLabel")};
            auto* bar{window.findChild<QProgressBar*>("progressBar")};
            QVERIFY(label && bar && label->isVisible() && bar->isVisible());
            // A label smaller than its size hint would cut its text off; the bar must likewise be
            // wider than the text drawn on it.
            QVERIFY(label->width() >= label->sizeHint().width());
            QVERIFY(label->height() >= label->sizeHint().height());
            QVERIFY(bar->width() > bar->fontMetrics().horizontalAdvance(bar->text()));
            client.detachFromNode();
            window.attachClientModel(nullptr);
            // The option store is global, so the override is taken back before the code below
            // runs.
            g_option_store.OverrideOption("-disablewallet", "0");
        }
        {
            // The data directory chooser on regtest, for a path that cannot be made.
            Intro intro{nullptr, static_cast<int64_t>(CurrentChainParams().AssumedBlockchainSize()),
                        static_cast<int64_t>(CurrentChainParams().AssumedChainStateSize())};
            intro.presetDirectory(GUIUtil::PathToText(setup.dataDir() / "chosen"));
            intro.show();
            // The chooser reports on the path some time after it is set, so the texts are polled
            // for.
            QVERIFY(WaitFor([&] { return !intro.findChild<QLabel*>("errorMessage")->text().isEmpty(); }));
            save(&intro, "intro-regtest");
            // A directory cannot be created below a regular file, whatever rights the user has, so
            // the error comes on every machine.
            const fs::path file{setup.dataDir() / "a-file"};
            std::ofstream{file} << "x";
            intro.presetDirectory(GUIUtil::PathToText(file / "data"));
            QVERIFY(WaitFor([&] { return intro.findChild<QLabel*>("errorMessage")->text().startsWith("Error"); }));
            save(&intro, "intro-cannot-create");
            QCOMPARE(intro.findChild<QLabel*>("freeSpace")->text(), QString{});
            // An existing directory: the status wraps to two lines, and every
            // text keeps the height its lines need.
            intro.presetDirectory(GUIUtil::PathToText(setup.dataDir()));
            QVERIFY(WaitFor([&] {
                return intro.findChild<QLabel*>("errorMessage")->text().startsWith("Directory already exists");
            }));
            QTest::qWait(200);
            save(&intro, "intro-directory-exists");
            for (QLabel* label : intro.findChildren<QLabel*>()) {
                // Only wrapped text needs a height that depends on its width, and a hidden label
                // need not have been laid out.
                if (!label->isVisible() || !label->wordWrap()) continue;
                QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                         qPrintable(label->objectName() + ": " + QString::number(label->height()) + " < " +
                                    QString::number(label->heightForWidth(label->width()))));
            }
        }
        // The windows and client models went with their scopes, so nothing on screen follows the
        // node while it stops.
        node.startShutdown();
        node.runShutdown();
    }
};

// The class with Q_OBJECT is defined in a source file, so the moc output has to be included at the
// end of that same file.
QUENDAL_QT_TEST(ScreenshotTests);
#include "screenshot_tests.moc"
