#include <qt/test/util.h>

#include <chainparamsbase.h>
#include <interfaces/node.h>
#include <qt/clientmodel.h>
#include <qt/networklook.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/quendalgui.h>
#include <qt/splashscreen.h>
#include <qt/utilitydialog.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>

/** Pictures of the windows for a person to look at, taken on a real X
 *  server (the test runner starts one); skipped on any other platform. */
class ScreenshotTests : public QObject
{
    Q_OBJECT

    QString m_dir;

    void save(QWidget* w, const char* name) { QVERIFY(SaveWindowPicture(w, m_dir, name)); }

private Q_SLOTS:
    void initTestCase()
    {
        m_dir = qEnvironmentVariable("QUENDAL_SCREENSHOT_DIR");
        if (QGuiApplication::platformName() != "xcb" || m_dir.isEmpty()) QSKIP("needs an X server and a directory");
        QVERIFY(QDir{}.mkpath(m_dir));
    }

    void windows()
    {
        TestNodeSetup setup;
        interfaces::Node& node{setup.node()};
        std::unique_ptr<NetworkLook> look{NetworkLook::forChain(ChainKind::REGTEST)};
        {
            SplashScreen splash{look.get()};
            splash.show();
            splash.showMessage("Loading block index…", Qt::AlignBottom | Qt::AlignHCenter, QColor(55, 55, 55));
            save(&splash, "splash");
        }
        QVERIFY(node.baseInitialize());
        interfaces::BlockAndHeaderTipInfo tip{};
        QVERIFY(node.runMainInit(&tip));
        OptionsModel options{node};
        bilingual_str error;
        QVERIFY(options.loadSettings(error));
        std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform("other")};
        {
            ClientModel client{node, &options};
            QuendalGUI window{node, style.get(), look.get()};
            window.resize(900, 560);
            window.attachClientModel(&client, &tip);
            window.show();
            // A tip two days old: the window is catching up and the overlay explains it.
            window.setNumBlocks(120, QDateTime::currentDateTime().addDays(-2), 0.42, SyncType::Blocks,
                               SynchronizationState::INIT_DOWNLOAD);
            QTest::qWait(600);
            save(&window, "main-window-syncing");

            window.openOptionsAt(OptionsDialog::MainTab);
            auto* dialog{window.findChild<OptionsDialog*>()};
            QVERIFY(dialog);
            save(dialog, "options");
            dialog->close();
            HelpMessageDialog help{&window, false};
            help.show();
            save(&help, "help");
            client.detachFromNode();
            window.attachClientModel(nullptr);
        }
        node.startShutdown();
        node.runShutdown();
    }
};

QUENDAL_QT_TEST(ScreenshotTests);
#include "screenshot_tests.moc"
