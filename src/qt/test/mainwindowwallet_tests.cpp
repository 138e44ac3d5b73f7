// The main window's wallet selector as the program builds it: the wallet
// controller attached to the window, wallets loaded and unloaded over RPC.
#include <qt/test/walletutil.h>

#include <addresstype.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/settings.h>
#include <key_io.h>
#include <qt/clientmodel.h>
#include <qt/networklook.h>
#include <qt/overviewpage.h>
#include <qt/quendalgui.h>
#include <qt/addressbookpage.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <test/util/legacy_wallet_records.h>
#include <univalue/univalue.h>

#include <QAction>
#include <QMessageBox>
#include <QComboBox>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTest>

class MainWindowWalletTests : public QObject
{
    Q_OBJECT

    WalletTestFixture m_fixture;
    std::unique_ptr<NetworkLook> m_look;
    std::unique_ptr<QuendalGUI> m_window;
    WalletController* m_controller{nullptr};

    QStringList entries()
    {
        QStringList names;
        for (int i = 0; i < m_window->walletSelector()->count(); ++i) names << m_window->walletSelector()->itemText(i);
        return names;
    }

    void rpcAside(const std::string& method, const std::vector<std::string>& args)
    {
        QVERIFY(m_fixture.rpcAside(method, args));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_fixture.start());
        m_look.reset(NetworkLook::forChain(ChainKind::REGTEST));
        m_window = std::make_unique<QuendalGUI>(m_fixture.node(), m_fixture.style.get(), m_look.get());
        m_window->attachClientModel(m_fixture.client.get(), &m_fixture.tip);
        m_controller = new WalletController(*m_fixture.client, m_fixture.style.get(), nullptr);
        m_window->attachWalletController(m_controller);
        m_window->show();
        QVERIFY(m_fixture.createWallet("first"));
        QVERIFY(WaitFor([&] { return m_window->walletSelector()->count() == 1; }, 30000));
    }

    void cleanupTestCase()
    {
        m_window.reset();
        delete m_controller;
        m_fixture.stop();
    }

    // At the window's narrowest the privacy tip is elided to the room left
    // of the status bar's icons, the whole of it in the bar's tool tip; a
    // wide window shows it whole again, and turning privacy off clears both.
    void privacyTipElidedAtTheNarrowestWidth()
    {
        auto* overview{m_window->findChild<OverviewPage*>()};
        QVERIFY(overview);
        QStatusBar* bar{m_window->statusBar()};
        const QString tip{OverviewPage::privacyTip()};
        // A tip of now: no synchronisation text holds the bar.
        m_fixture.rpc("generatetoaddress", {"1", FormatAddress(WitnessV0KeyHash{Blob160{}})});
        QWidget* progress{m_window->findChild<QWidget*>("progressBar")};
        QVERIFY(WaitFor([&] { return !progress->isVisible(); }));
        const QSize before{m_window->size()};
        // Elided to the room left of the first icon, where the bar stops drawing it.
        const auto elided_to_fit = [&] {
            const QString shown{bar->currentMessage()};
            int icons{bar->width()};
            for (QWidget* w : bar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                if (w->isVisible()) icons = std::min(icons, w->x());
            }
            return shown.endsWith(QChar{0x2026}) && tip.startsWith(shown.chopped(1)) &&
                   6 + bar->fontMetrics().horizontalAdvance(shown) <= icons - 2 && bar->toolTip() == tip;
        };
        m_window->resize(m_window->minimumSizeHint().width(), before.height());
        QCOMPARE(m_window->width(), m_window->minimumSizeHint().width());
        overview->setPrivacy(true);
        QVERIFY2(WaitFor(elided_to_fit), qPrintable(bar->currentMessage()));

        m_window->resize(bar->fontMetrics().horizontalAdvance(tip) + 400, before.height());
        QVERIFY(WaitFor([&] { return bar->currentMessage() == tip; }));
        QVERIFY(bar->toolTip().isEmpty());
        m_window->resize(m_window->minimumSizeHint().width(), before.height());
        QVERIFY2(WaitFor(elided_to_fit), qPrintable(bar->currentMessage()));
        overview->setPrivacy(false);
        QVERIFY(bar->currentMessage().isEmpty());
        QVERIFY(bar->toolTip().isEmpty());
        m_window->resize(before);
    }

    // Hidden with one wallet; shown with two, whichever call brought the
    // second; hidden again when an unload leaves one.
    void selectorFollowsRpc_data()
    {
        QTest::addColumn<QString>("method");
        QTest::newRow("createwallet") << "createwallet";
        QTest::newRow("loadwallet") << "loadwallet";
    }

    void selectorFollowsRpc()
    {
        QFETCH(QString, method);
        QCOMPARE(entries(), QStringList{"first"});
        QVERIFY(!m_window->walletSelectorAction()->isVisible());

        rpcAside(method.toStdString(), {"second"});
        QVERIFY(WaitFor([&] { return m_window->walletSelector()->count() == 2; }, 30000));
        QCOMPARE(entries(), (QStringList{"first", "second"}));
        QVERIFY(m_window->walletSelectorAction()->isVisible());
        // The tool bar shows or hides the widget when it next lays itself out.
        QVERIFY(WaitFor([&] { return !m_window->walletSelector()->isHidden(); }));
        QCOMPARE(m_controller->walletModels().size(), size_t{2});

        rpcAside("unloadwallet", {"second"});
        QVERIFY(WaitFor([&] { return m_window->walletSelector()->count() == 1; }, 30000));
        QCOMPARE(entries(), QStringList{"first"});
        QVERIFY(!m_window->walletSelectorAction()->isVisible());
        QVERIFY(WaitFor([&] { return m_window->walletSelector()->isHidden(); }));
        QCOMPARE(m_controller->walletModels().size(), size_t{1});
    }

    // A wallet folder whose name is not UTF-8 (copied from a system with
    // another file-name encoding) is listed by Open Wallet and Migrate Wallet;
    // choosing it is refused with its name escaped, and the settings file
    // stays one the next start reads.
    void menuRefusesAWalletNameThatIsNotUtf8_data()
    {
        QTest::addColumn<QString>("menu_action");
        QTest::addColumn<QStringList>("titles");
        QTest::newRow("open") << "openWalletAction" << QStringList{"Open wallet failed"};
        QTest::newRow("migrate") << "migrateWalletAction" << QStringList{"Migrate wallet", "Migration failed"};
    }

    void menuRefusesAWalletNameThatIsNotUtf8()
    {
        QFETCH(QString, menu_action);
        QFETCH(QStringList, titles);
        const std::string name{"caf\xe9"};
        const fs::path folder{fs::PathFromUtf8(m_fixture.loader().getWalletDirectory()) / fs::path{name}};
        fs::remove_all(folder);
        if (menu_action == "openWalletAction") {
            QVERIFY(m_fixture.createWallet("copied"));
            rpcAside("unloadwallet", {"copied"});
            fs::rename(fs::PathFromUtf8(m_fixture.loader().getWalletDirectory()) / "copied", folder);
        } else {
            test::LegacyWalletRecords records;
            records.AddHdChain(7, 2, 2);
            fs::create_directories(folder);
            QVERIFY(records.WriteTo(folder / "wallet.dat"));
        }
        auto* action{m_window->findChild<QAction*>(menu_action)};
        QVERIFY(action && action->menu());
        Q_EMIT action->menu()->aboutToShow();
        QAction* item{nullptr};
        const QString shown{QString::fromStdString(name)};
        for (QAction* a : action->menu()->actions()) {
            if (a->text().startsWith(shown)) item = a;
        }
        QVERIFY2(item, qPrintable(shown));
        QVERIFY(item->isEnabled());
        MessageBoxAnswerer answers;
        for (int i = 0; i < titles.size(); ++i) answers.answer(i + 1 < titles.size() ? QMessageBox::Yes : QMessageBox::Ok);
        item->trigger();
        QVERIFY(WaitFor([&] { return answers.seen().size() == titles.size(); }, 20000));
        QCOMPARE(answers.titles(), titles);
        QCOMPARE(answers.seen().last().text,
                 QString("The wallet \"caf\\xe9\" cannot be opened: its name is not valid UTF-8 text, which the "
                         "settings file cannot hold. Rename its folder to open it."));
        QCOMPARE(entries(), QStringList{"first"});
        // The file the next start reads is still one it takes.
        fs::path settings;
        QVERIFY(m_fixture.setup->context.args->SettingsFilePath(&settings));
        std::map<std::string, common::SettingsValue, std::less<>> values;
        std::vector<std::string> errors;
        QVERIFY2(common::ReadSettingsJson(settings, values, errors), errors.empty() ? "" : errors[0].c_str());
        QVERIFY(!values.count("wallet") || values.at("wallet").serialize().find("caf") == std::string::npos);
        fs::remove_all(folder);
    }

    // The Window menu opens the address books of the current wallet.
    void windowMenuAddressBooks()
    {
        QMenu* menu{nullptr};
        for (QAction* a : m_window->menuBar()->actions()) {
            if (a->text() == "&Window") menu = a->menu();
        }
        QVERIFY(menu);
        QStringList items;
        for (const QAction* a : menu->actions()) items << (a->isSeparator() ? QString{"--"} : a->text());
        QCOMPARE(items.mid(0, 5), (QStringList{"&Minimize", "--", "&Sending addresses", "&Receiving addresses", "--"}));
        QCOMPARE(items.size(), 9); // then the four node-window tabs
        const auto shown = [](const QString& title) {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (qobject_cast<AddressBookPage*>(w) && w->isVisible() && w->windowTitle() == title) return w;
            }
            return static_cast<QWidget*>(nullptr);
        };
        const std::pair<int, QString> books[]{{2, "Sending addresses - first"}, {3, "Receiving addresses - first"}};
        for (const auto& [item, title] : books) {
            QVERIFY(menu->actions().at(item)->isEnabled());
            menu->actions().at(item)->trigger();
            QVERIFY2(WaitFor([&] { return shown(title) != nullptr; }), qPrintable(title));
            shown(title)->close();
        }
    }
};

QUENDAL_QT_TEST(MainWindowWalletTests);

#include "mainwindowwallet_tests.moc"
