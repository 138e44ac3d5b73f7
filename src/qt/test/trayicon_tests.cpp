/*
 * Checks the tray icon and its menu against one node, one options model and one window that the
 * tests share. initTestCase() builds them without a client model, which menuAfterClientModel()
 * attaches for the tests after it. Qt Test runs the slots in the order they are declared, and the
 * tests lean on that: iconAndToolTip() needs the bare window, and the last one leaves the node
 * asked to shut down. Menu checks go through openMenu(), which refreshes the menu before reading
 * it.
 */
#include <qt/test/util.h>

#include <chainparams.h>
#include <interfaces/node.h>
#include <qt/clientmodel.h>
#include <qt/networklook.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/quendalgui.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

#include <memory>

/** The main window's tray icon and tray menu over a real regtest node. It
 *  needs a display with a system tray; without one every row is skipped. */
class TrayIconTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestNodeSetup> m_setup;
    // The client model points at the options, and the window at the style, the look and the client
    // model. Members die in reverse order, so the window must stay below them.
    std::unique_ptr<OptionsModel> m_options;
    std::unique_ptr<ClientModel> m_client;
    std::unique_ptr<PlatformStyle> m_style;
    std::unique_ptr<NetworkLook> m_look;
    std::unique_ptr<QuendalGUI> m_window;
    interfaces::BlockAndHeaderTipInfo m_tip{};

    interfaces::Node& node() { return m_setup->node(); }
    QSystemTrayIcon* tray() { return m_window->trayIcon(); }

    //! The menu as it is about to be shown: item texts and enabled states.
    QStringList openMenu()
    {
        // QMenu sends this signal before it pops up; sending it by hand runs the slots tied to it
        // without a menu on the screen.
        Q_EMIT m_window->trayMenu()->aboutToShow();
        QStringList items;
        for (const QAction* a : m_window->trayMenu()->actions()) {
            // A disabled item reads like "&Options… (off)", so one list comparison covers order,
            // texts and states.
            items << (a->isSeparator() ? QString{"--"} : a->text() + (a->isEnabled() ? "" : " (off)"));
        }
        return items;
    }

    void showWindow()
    {
        // Without a window manager a window that was minimised may report
        // that state once more after it was shown normal again.
        QVERIFY(WaitFor([&] {
            if (m_window->isMinimized() || m_window->isHidden()) m_window->showNormal();
            m_window->raise();
            // Lets the event loop run, so that a late state change arrives before the check and
            // the next round can undo it.
            QTest::qWait(50);
            return !m_window->isMinimized() && QTest::qWaitForWindowExposed(m_window.get());
        }, 5000));
    }

    void setOption(OptionsModel::Option option, bool value)
    {
        QVERIFY(m_options->setData(m_options->index(option), value, Qt::EditRole));
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            QSKIP("the display has no system tray (the offscreen platform never has one; run under Xvfb with "
                  "tray_owner.py)");
        }
        m_setup = std::make_unique<TestNodeSetup>(std::vector<std::string>{"-server=0", "-disablewallet"});
        QVERIFY(node().baseInitialize());
        QVERIFY(node().runMainInit(&m_tip));
        m_options = std::make_unique<OptionsModel>(node());
        bilingual_str error;
        QVERIFY(m_options->loadSettings(error));
        m_style.reset(PlatformStyle::forPlatform("other"));
        m_look.reset(NetworkLook::forChain(ChainKind::REGTEST));
        m_window = std::make_unique<QuendalGUI>(node(), m_style.get(), m_look.get(), nullptr);
    }

    void cleanupTestCase()
    {
        // Qt Test comes here even after initTestCase() has skipped, and then there is no node to
        // stop.
        if (!m_setup) return;
        // The window goes before the client model it uses, and the client model lets go of the
        // node before the node shuts down.
        m_window.reset();
        if (m_client) m_client->detachFromNode();
        m_client.reset();
        node().startShutdown();
        node().runShutdown();
    }

    void iconAndToolTip()
    {
        QVERIFY(tray());
        QCOMPARE(tray()->toolTip(), QString{"Zolta Core client [regtest]"});
        // QIcon has no equality operator, so both icons are rendered at the same size and compared
        // as images.
        QCOMPARE(tray()->icon().pixmap(32).toImage(), m_look->windowIcon().pixmap(32).toImage());
        // The menu waits for the client model.
        QVERIFY(!m_window->trayMenu() || m_window->trayMenu()->isEmpty());
        QVERIFY(!tray()->contextMenu() || tray()->contextMenu()->isEmpty());
    }

    void menuAfterClientModel()
    {
        m_client = std::make_unique<ClientModel>(node(), m_options.get());
        m_window->attachClientModel(m_client.get(), &m_tip);
        showWindow();
        QVERIFY(m_window->trayMenu());
        QCOMPARE(tray()->contextMenu(), m_window->trayMenu());
        // No wallet items without wallets.
        QCOMPARE(openMenu(), (QStringList{"&Hide", "--", "&Options…", "Node window", "--", "E&xit"}));
        // Index 2 counts the separator: "&Hide", "--", "&Options…". The role is what moves the
        // item into the application menu on macOS.
        QCOMPARE(m_window->trayMenu()->actions().at(2)->menuRole(), QAction::PreferencesRole);
    }

    void visibilityFollowsOption()
    {
        QVERIFY(tray()->isVisible());
        setOption(OptionsModel::OptShowTrayIcon, false);
        QVERIFY(!tray()->isVisible());
        setOption(OptionsModel::OptShowTrayIcon, true);
        QVERIFY(tray()->isVisible());
    }

    void showOrHideText()
    {
        showWindow();
        QCOMPARE(openMenu().first(), QString{"&Hide"});
        QWidget cover;
        // Ten pixels beyond the frame on each side, so that no edge of the window stays in sight.
        cover.setGeometry(m_window->frameGeometry().adjusted(-10, -10, 10, 10));
        cover.show();
        cover.raise();
        QVERIFY(QTest::qWaitForWindowExposed(&cover));
        // The display restacks windows in its own time, so the menu is refreshed and read again
        // until the text changes.
        QVERIFY(WaitFor([&] { return openMenu().first() == "S&how"; }, 3000));
        cover.hide();
        QVERIFY(WaitFor([&] { return openMenu().first() == "&Hide"; }, 3000));
        m_window->hide();
        QCOMPARE(openMenu().first(), QString{"S&how"});
        showWindow();
        m_window->showMinimized();
        QCOMPARE(openMenu().first(), QString{"S&how"});
    }

    void clickTogglesWindow()
    {
        showWindow();
        for (const auto reason : {QSystemTrayIcon::Context, QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick}) {
            Q_EMIT tray()->activated(reason);
            QVERIFY(m_window->isVisible());
        }
        Q_EMIT tray()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(m_window->isHidden());
        Q_EMIT tray()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(m_window->isVisible() && !m_window->isMinimized());
        // Qt counts a minimised window as visible, so a toggle that looked at isVisible() alone
        // would hide it here instead of restoring it.
        m_window->showMinimized();
        Q_EMIT tray()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(m_window->isVisible() && !m_window->isMinimized());
    }

    void minimizeToTray()
    {
        showWindow();
        setOption(OptionsModel::OptMinimizeToTray, true);
        m_window->showMinimized();
        QVERIFY(WaitFor([&] { return m_window->isHidden(); }, 3000));
        Q_EMIT tray()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(WaitFor([&] { return m_window->isVisible() && !m_window->isMinimized(); }, 3000));
        setOption(OptionsModel::OptMinimizeToTray, false);
        m_window->showMinimized();
        // That no hide happens cannot be polled for; the wait gives a wrong one time to show.
        QTest::qWait(100);
        QVERIFY(m_window->isVisible() && m_window->isMinimized());
        showWindow();
    }

    void modalDialogDisablesItems()
    {
        showWindow();
        QDialog dialog;
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        QVERIFY(WaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 3000));
        for (const QString& item : openMenu()) QVERIFY2(item == "--" || item.endsWith(" (off)"), qPrintable(item));
        dialog.close();
        QVERIFY(WaitFor([] { return QApplication::activeModalWidget() == nullptr; }, 3000));
        const QStringList items{openMenu()};
        QCOMPARE(items.first(), QString{"&Hide"});
        QCOMPARE(items.last(), QString{"E&xit"});
    }

    // Last: the node stays asked to shut down.
    void menuFrozenAfterShutdownRequest()
    {
        m_window->hide();
        QCOMPARE(openMenu().first(), QString{"S&how"});
        showWindow();
        // The menu must not be opened between showWindow() and this call: a refresh there would
        // turn the text to "&Hide". The last refresh saw a hidden window, so "S&how" staying put
        // proves that refreshing has stopped.
        node().startShutdown();
        QCOMPARE(openMenu().first(), QString{"S&how"});
    }
};

QUENDAL_QT_TEST(TrayIconTests);
#include "trayicon_tests.moc"
