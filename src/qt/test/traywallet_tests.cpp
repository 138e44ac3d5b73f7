// The tray menu's wallet items and the incoming-transaction notice of the
// main window in wallet mode. Needs a display with a system tray (run under
// Xvfb with tray_owner.py); pictures go to QUENDAL_SCREENSHOT_DIR when set.
#include <qt/test/walletutil.h>

#include <chainparams.h>
#include <qt/clientmodel.h>
#include <qt/networklook.h>
#include <qt/quendalgui.h>
#include <qt/quendalunits.h>
#include <qt/walletcontroller.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTest>

#include <memory>

class TrayWalletTests : public QObject
{
    Q_OBJECT

    WalletTestFixture m_fixture;
    std::unique_ptr<NetworkLook> m_look;
    std::unique_ptr<QuendalGUI> m_window;
    // Owned by this class and deleted in cleanupTestCase(); null until walletItems() creates it.
    WalletController* m_controller{nullptr};
    // Where pictures go; when empty, the picture steps are left out.
    QString m_dir;

    QStringList openMenu()
    {
        Q_EMIT m_window->trayMenu()->aboutToShow();
        QStringList items;
        for (const QAction* a : m_window->trayMenu()->actions()) {
            items << (a->isSeparator() ? QString{"--"} : a->text() + (a->isEnabled() ? "" : " (off)"));
        }
        return items;
    }

    // Looks an item up by its full text, mnemonic "&" included, and gives null if there is none.
    // Callers use it right after a comparison of the whole menu, which has shown the item to be
    // there.
    QAction* item(const QString& text)
    {
        for (QAction* a : m_window->trayMenu()->actions()) {
            if (a->text() == text) return a;
        }
        return nullptr;
    }

    //! The texts of the notification balloon on screen, or empty.
    static QString balloonText()
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // Qt keeps its balloon class private, so the widget can only be told by its class
            // name. A balloon that was hidden but not yet deleted is passed over.
            if (!w->isVisible() || qstrcmp(w->metaObject()->className(), "QBalloonTip") != 0) continue;
            QStringList texts;
            for (const QLabel* label : w->findChildren<QLabel*>()) texts << label->text();
            return texts.join('\n');
        }
        return {};
    }

    static QWidget* balloon()
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && qstrcmp(w->metaObject()->className(), "QBalloonTip") == 0) return w;
        }
        return nullptr;
    }

    void notify(const QString& wallet)
    {
        // The amount is in the smallest unit, 100'000'000 to the coin, so 150'000'000 has to show
        // up as 1.50000000.
        m_window->incomingTransaction("28 Dec 2026 22:05", QuendalUnit::QDX, 150'000'000, "Received with",
                                      "bcrt1qexampleaddress", "", wallet);
        // The balloon may appear after the call has returned, so the callers read its text only
        // once it is on screen.
        QVERIFY(WaitFor([] { return balloon() != nullptr; }, 5000));
    }

    void dismissBalloon()
    {
        // Must run between two notices: notify() waits for a visible balloon, and one left over
        // would end that wait at once with the old text.
        if (QWidget* b{balloon()}) b->hide();
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            QSKIP("the display has no system tray (the offscreen platform never has one; run under Xvfb with "
                  "tray_owner.py)");
        }
        m_dir = qEnvironmentVariable("QUENDAL_SCREENSHOT_DIR");
        QVERIFY(m_fixture.start());
        m_look.reset(NetworkLook::forChain(ChainKind::REGTEST));
        // No wallet controller is attached yet, because walletItems() first looks at the menu
        // without one.
        m_window = std::make_unique<QuendalGUI>(m_fixture.node(), m_fixture.style.get(), m_look.get());
        m_window->attachClientModel(m_fixture.client.get(), &m_fixture.tip);
        m_window->resize(900, 560);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void cleanupTestCase()
    {
        if (!m_window) return;
        // The window is attached to the controller, and the controller was built on the fixture's
        // client model, so they go in that order. If walletItems() never ran, the controller is
        // null and the delete does nothing.
        m_window.reset();
        delete m_controller;
        m_fixture.stop();
    }

    // The wallet items follow their actions: off until a wallet is open.
    void walletItems()
    {
        QCOMPARE(openMenu(), (QStringList{"&Hide", "--", "&Send (off)", "&Receive (off)", "--",
                                          "Sign &message… (off)", "&Verify message… (off)", "--", "&Options…",
                                          "Node window", "--", "E&xit"}));
        m_controller = new WalletController(*m_fixture.client, m_fixture.style.get(), nullptr);
        m_window->attachWalletController(m_controller);
        QVERIFY(m_fixture.createWallet("first"));
        // The window learns of the new wallet through the controller, so the count in its selector
        // tells when the menu is worth reading.
        QVERIFY(WaitFor([&] { return m_window->walletSelector()->count() == 1; }, 30000));
        QCOMPARE(openMenu(), (QStringList{"&Hide", "--", "&Send", "&Receive", "--", "Sign &message…",
                                          "&Verify message…", "--", "&Options…", "Node window", "--", "E&xit"}));
        item("&Receive")->trigger();
        QVERIFY(WaitFor([&] {
            // The page is looked up by object name on each round, and a null result counts as not
            // shown yet.
            auto* page{m_window->findChild<QWidget*>("ReceiveCoinsDialog")};
            return page && page->isVisible();
        }));
        item("&Send")->trigger();
        QVERIFY(WaitFor([&] {
            auto* page{m_window->findChild<QWidget*>("SendCoinsDialog")};
            return page && page->isVisible();
        }));
        if (!m_dir.isEmpty()) {
            Q_EMIT m_window->trayMenu()->aboutToShow();
            // Unlike exec(), popup() returns at once, which leaves the test free to take the
            // picture and hide the menu again.
            m_window->trayMenu()->popup(m_window->geometry().center());
            QVERIFY(SaveWindowPicture(m_window->trayMenu(), m_dir, "tray-menu-wallet"));
            m_window->trayMenu()->hide();
        }
    }

    // The notice names the wallet only when more than one is open.
    void incomingNotice()
    {
        // Relies on walletItems() having left exactly one wallet open.
        notify("first");
        QVERIFY(balloonText().contains("Amount: +1.50000000 ZLTA\n"));
        QVERIFY(!balloonText().contains("Wallet:"));
        dismissBalloon();
        QVERIFY(m_fixture.createWallet("second"));
        QVERIFY(WaitFor([&] { return m_window->walletSelector()->count() == 2; }, 30000));
        notify("second");
        const QString text{balloonText()};
        // Matching three lines in one piece also fixes the place of the wallet's name, between
        // amount and type.
        QVERIFY2(text.contains("Amount: +1.50000000 ZLTA\nWallet: second\nType: Received with\n"), qPrintable(text));
        QVERIFY(text.contains("Incoming transaction"));
        if (!m_dir.isEmpty()) QVERIFY(SaveWindowPicture(balloon(), m_dir, "notice-two-wallets"));
        dismissBalloon();
        // A sent transaction without a name says nothing of wallets.
        notify("");
        // Two wallets are still open, so it is the empty name that keeps the line out.
        QVERIFY(!balloonText().contains("Wallet:"));
        dismissBalloon();
    }
};

QUENDAL_QT_TEST(TrayWalletTests);

#include "traywallet_tests.moc"
