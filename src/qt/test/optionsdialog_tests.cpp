// The options dialog's wallet tab and display tab over a wallet node: the
// mapping to the options model, the restart warnings, the tab's removal
// without wallets, the labels' shortcuts and the font preview's unit; and
// coin control turned on by keyboard, which the send page shows before and
// after a restart.
#include <qt/test/walletutil.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/settings.h>
#include <qt/clientmodel.h>
#include <qt/networklook.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/quendalgui.h>
#include <qt/quendalunits.h>
#include <qt/qvaluecombobox.h>
#include <qt/walletcontroller.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTabWidget>
#include <QTest>

#include <memory>

namespace {

// Marks a restart run. When it is set, this process is a child of coinControlSurvivesARestart and
// the value is the folder that holds its GUI settings; when it is unset, the ordinary tests run
// and the two restart slots skip themselves.
constexpr const char* SETTINGS_RESTART_DIR_VARIABLE{"QUENDAL_OPTIONS_RESTART_DIR"};
QString RestartDir() { return qEnvironmentVariable(SETTINGS_RESTART_DIR_VARIABLE); }

// Looks a widget up by object name at any depth below the parent. A missing child ends the whole
// program through qFatal, because QVERIFY returns without a value and cannot stand in a function
// that returns one. Callers therefore use the result unchecked.
template <typename T>
T* Find(QWidget* parent, const char* name)
{
    auto* child{parent->findChild<T*>(name)};
    if (!child) qFatal("no child %s", name);
    return child;
}

} // namespace

// Runs its slots over one wallet node that is started once and shared, so a test either puts a
// changed option back or stands where the change does no harm. Qt Test calls the slots in the
// order of their declaration, and some of them count on that.
class OptionsDialogTests : public QObject
{
    Q_OBJECT

    WalletTestFixture m_fixture;

    OptionsModel& options() { return *m_fixture.options; }
    QVariant value(OptionsModel::Option option) { return options().data(options().index(option), Qt::EditRole); }
    void set(OptionsModel::Option option, const QVariant& v)
    {
        QVERIFY(options().setData(options().index(option), v, Qt::EditRole));
    }

    // Each call builds a new dialog that loads its widgets from the shared model, so a test opens
    // a second one to see what was really stored. The caller owns it.
    std::unique_ptr<OptionsDialog> dialog(bool enable_wallet = true)
    {
        auto d{std::make_unique<OptionsDialog>(nullptr, enable_wallet)};
        d->attachOptionsModel(m_fixture.options.get());
        return d;
    }

    //! A main window with one wallet, as the program builds it.
    struct Window {
        std::unique_ptr<NetworkLook> look;
        std::unique_ptr<QuendalGUI> gui;
        WalletController* controller{nullptr};
        // The window goes first because it is attached to the controller, which is deleted by
        // hand. The look is declared before the window and so outlives it. If openWindow returned
        // early at a failed check, the null pointers left here do no harm.
        ~Window()
        {
            gui.reset();
            delete controller;
        }
    };
    void openWindow(Window& w)
    {
        w.look.reset(NetworkLook::forChain(ChainKind::REGTEST));
        w.gui = std::make_unique<QuendalGUI>(m_fixture.node(), m_fixture.style.get(), w.look.get());
        w.gui->attachClientModel(m_fixture.client.get(), &m_fixture.tip);
        w.controller = new WalletController(*m_fixture.client, m_fixture.style.get(), nullptr);
        w.gui->attachWalletController(w.controller);
        QVERIFY(m_fixture.createWallet("w"));
        // The wallet may reach the selector only after events have run, so the test waits for it
        // instead of reading the count at once.
        QVERIFY(WaitFor([&] { return w.gui->walletSelector()->count() == 1; }, 30000));
        w.gui->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.gui.get()));
    }

    static QFrame* coinControlFrame(QuendalGUI& gui)
    {
        // Counting catches a second frame of that name, which findChild would pass over by
        // returning the first match.
        const auto frames{gui.findChildren<QFrame*>("frameCoinControl")};
        if (frames.size() != 1) qFatal("%d coin control frames", int(frames.size()));
        return frames.first();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A restart run keeps its GUI settings where the run before left them.
        if (!RestartDir().isEmpty()) {
            // The paths are set before the fixture starts, since setPath has no effect on
            // QSettings objects that already exist.
            for (const auto format : {QSettings::NativeFormat, QSettings::IniFormat}) {
                QSettings::setPath(format, QSettings::UserScope, RestartDir());
            }
        }
        QVERIFY(m_fixture.start());
    }

    void cleanupTestCase() { m_fixture.stop(); }

    void walletTab()
    {
        if (!RestartDir().isEmpty()) QSKIP("a restart run");
        auto d{dialog()};
        auto* tabs{Find<QTabWidget>(d.get(), "tabWidget")};
        QCOMPARE(tabs->indexOf(Find<QWidget>(d.get(), "tabWallet")), 1);
        // The ampersand makes Alt+A the tab's shortcut, which turnOnByKeyboardThenStop presses.
        QCOMPARE(tabs->tabText(1), QString{"W&allet"});
        QCOMPARE(Find<QLabel>(d.get(), "externalSignerPathLabel")->buddy(),
                 Find<QLineEdit>(d.get(), "externalSignerPath"));
        const QString tip{Find<QLineEdit>(d.get(), "externalSignerPath")->toolTip()};
        QVERIFY(tip.endsWith("Beware: malware can steal your coins!"));
        // Without wallets the tab is gone and so are the transaction URLs.
        auto bare{dialog(false)};
        auto* bare_tabs{Find<QTabWidget>(bare.get(), "tabWidget")};
        // indexOf gives -1 for a page that is not among the tabs. Find still has to succeed:
        // taking a tab out does not delete its page.
        QCOMPARE(bare_tabs->indexOf(Find<QWidget>(bare.get(), "tabWallet")), -1);
        QCOMPARE(bare_tabs->count(), 4);
        // This dialog is never shown, so isVisible() would be false for everything in it;
        // isHidden() is true only for a widget that was itself hidden.
        QVERIFY(Find<QLineEdit>(bare.get(), "thirdPartyTxUrls")->isHidden());
        QVERIFY(Find<QLabel>(bare.get(), "thirdPartyTxUrlsLabel")->isHidden());
    }

    void walletTabRestartWarnings()
    {
        if (!RestartDir().isEmpty()) QSKIP("a restart run");
        // Before the mapping tests, whose changes leave a restart pending.
        QVERIFY(!options().restartPending());
        set(OptionsModel::OptSpendUnconfirmed, true);
        // Opened after the option is set, so the box starts checked and the first click below
        // clears it, whatever the default is.
        auto d{dialog()};
        auto* status{Find<QLabel>(d.get(), "statusLabel")};
        QVERIFY(status->text().isEmpty());
        auto* spend{Find<QCheckBox>(d.get(), "spendZeroConfChange")};
        spend->click(); // unchecked: the change would need a restart
        QCOMPARE(status->text(), QString{"This change would require a client restart."});
        spend->click();
        QCOMPARE(status->text(), QString{"Client restart required to activate changes."});
        status->clear();
        QTest::keyClicks(Find<QLineEdit>(d.get(), "externalSignerPath"), "/x");
        QCOMPARE(status->text(), QString{"This change would require a client restart."});
        status->clear();
        // The other wallet options take effect at once.
        Find<QCheckBox>(d.get(), "coinControlFeatures")->click();
        Find<QCheckBox>(d.get(), "subFeeFromAmount")->click();
        Find<QCheckBox>(d.get(), "m_enable_psbt_controls")->click();
        QVERIFY(status->text().isEmpty());
    }

    // Each widget shows its row when the dialog opens and stores it on OK only.
    void walletTabMapping_data()
    {
        QTest::addColumn<QString>("widget");
        QTest::addColumn<int>("option");
        QTest::newRow("subFeeFromAmount") << "subFeeFromAmount" << int(OptionsModel::OptSubtractFee);
        QTest::newRow("coinControlFeatures") << "coinControlFeatures" << int(OptionsModel::OptCoinControl);
        QTest::newRow("spendZeroConfChange") << "spendZeroConfChange" << int(OptionsModel::OptSpendUnconfirmed);
        QTest::newRow("m_enable_psbt_controls") << "m_enable_psbt_controls" << int(OptionsModel::OptPsbtControls);
        QTest::newRow("externalSignerPath") << "externalSignerPath" << int(OptionsModel::OptSignerPath);
    }

    // Goes through three dialogs: one cancelled, which must leave the row alone, one closed with
    // OK, which must store the change, and one opened afterwards, which must show it. With
    // coinControlFeatures off at first, the row still reads false after Cancel and true after OK,
    // and the third dialog's box is checked.
    void walletTabMapping()
    {
        if (!RestartDir().isEmpty()) QSKIP("a restart run");
        QFETCH(QString, widget);
        QFETCH(int, option);
        const auto opt{static_cast<OptionsModel::Option>(option)};
        const QVariant before{value(opt)};
        const bool is_path{opt == OptionsModel::OptSignerPath};
        const QVariant changed{is_path ? QVariant{"/usr/local/bin/signer"} : QVariant{!before.toBool()}};
        {
            auto d{dialog()};
            QWidget* w{Find<QWidget>(d.get(), widget.toUtf8().constData())};
            QCOMPARE(w->property(is_path ? "text" : "checked"), before);
            w->setProperty(is_path ? "text" : "checked", changed);
            Find<QPushButton>(d.get(), "cancelButton")->click();
        }
        QCOMPARE(value(opt), before);
        {
            auto d{dialog()};
            Find<QWidget>(d.get(), widget.toUtf8().constData())->setProperty(is_path ? "text" : "checked", changed);
            Find<QPushButton>(d.get(), "okButton")->click();
        }
        QCOMPARE(value(opt), changed);
        {
            auto d{dialog()};
            QCOMPARE(Find<QWidget>(d.get(), widget.toUtf8().constData())->property(is_path ? "text" : "checked"),
                     changed);
        }
        set(opt, before);
    }

    // Each mnemonic label names the widget its shortcut goes to.
    void displayTabShortcuts()
    {
        if (!RestartDir().isEmpty()) QSKIP("a restart run");
        auto d{dialog()};
        const std::pair<const char*, const char*> pairs[]{
            {"langLabel", "lang"}, {"unitLabel", "unit"}, {"thirdPartyTxUrlsLabel", "thirdPartyTxUrls"}};
        for (const auto& [label, buddy] : pairs) {
            QCOMPARE(Find<QLabel>(d.get(), label)->buddy(), Find<QWidget>(d.get(), buddy));
        }
        // Catches labels beyond the three above, such as one added later: without a buddy the
        // shortcut leads nowhere. Texts that start with '<' are passed over as rich text, where an
        // ampersand begins an entity.
        for (const QLabel* label : d->findChildren<QLabel*>()) {
            const QString text{label->text()};
            if (text.contains(QRegularExpression{"&[^&]"}) && !text.startsWith('<')) {
                QVERIFY2(label->buddy(), qPrintable(label->objectName() + ": " + text));
            }
        }
    }

    // The preview shows the unit chosen for display and follows the choice.
    void fontPreviewUnit()
    {
        if (!RestartDir().isEmpty()) QSKIP("a restart run");
        const QVariant unit_before{value(OptionsModel::OptDisplayUnit)};
        set(OptionsModel::OptDisplayUnit, QVariant::fromValue(QuendalUnit::QDX));
        {
            auto d{dialog()};
            auto* preview{Find<QLabel>(d.get(), "moneyFont_preview")};
            // The sample amounts are 11111111111 and 90909090909 of the smallest unit, here
            // written with eight decimals.
            QCOMPARE(preview->text(), QString{"111.11111111 ZLTA\n909.09090909 ZLTA"});
            auto* unit{Find<QValueComboBox>(d.get(), "unit")};
            // OK is not pressed, so the preview has to follow the combo box and not the stored
            // option.
            unit->selectValue(QVariant::fromValue(QuendalUnit::VKP));
            QVERIFY(preview->text().endsWith(" vkp"));
            QVERIFY(!preview->text().contains("ZLTA"));
        }
        set(OptionsModel::OptDisplayUnit, QVariant::fromValue(QuendalUnit::mQDX));
        {
            auto d{dialog()};
            const QString text{Find<QLabel>(d.get(), "moneyFont_preview")->text()};
            QCOMPARE(text, QuendalUnits::FormatAmountWithUnit(QuendalUnit::mQDX, 11'111'111'111) + "\n" +
                               QuendalUnits::FormatAmountWithUnit(QuendalUnit::mQDX, 90'909'090'909));
            QVERIFY(text.contains("mZLTA"));
        }
        set(OptionsModel::OptDisplayUnit, unit_before);
    }

    // Coin control turned on in the dialog by keyboard: the send page shows
    // it at once, and after the program starts again.
    void coinControlSurvivesARestart()
    {
        if (!RestartDir().isEmpty()) QSKIP("a restart run");
        const QString dir{QString::fromStdString(fs::PathToUtf8(TestTempDir() / "options-restart-settings"))};
        QVERIFY(QDir{}.mkpath(dir));
        // Two child processes stand for the two starts, since a node starts only once per process.
        // Both get the same folder, where the second finds what the first has written, so their
        // order matters.
        const std::vector<std::string> env{std::string{SETTINGS_RESTART_DIR_VARIABLE} + "=" + dir.toStdString()};
        QCOMPARE(RunTestInChild("OptionsDialogTests", "turnOnByKeyboardThenStop", env), 0);
        QCOMPARE(RunTestInChild("OptionsDialogTests", "coinControlAfterTheRestart", env), 0);
    }

    void turnOnByKeyboardThenStop()
    {
        if (RestartDir().isEmpty()) QSKIP("runs as the first run of coinControlSurvivesARestart");
        QVERIFY(!options().coinControlEnabled());
        Window w;
        openWindow(w);
        w.gui->gotoSendCoinsPage();
        QVERIFY(!coinControlFrame(*w.gui)->isVisible());
        w.gui->openOptionsAt(OptionsDialog::MainTab);
        // The dialog deletes itself when it closes.
        QPointer<OptionsDialog> d{w.gui->findChild<OptionsDialog*>()};
        QVERIFY(d);
        // The offscreen platform leaves the main window active; a user's
        // window manager gives the new dialog the focus.
        QApplication::setActiveWindow(d);
        QVERIFY(WaitFor([&] { return QApplication::activeWindow() == d; }));
        QTest::keyClick(d, Qt::Key_A, Qt::AltModifier);
        QCOMPARE(Find<QTabWidget>(d, "tabWidget")->currentWidget(), Find<QWidget>(d, "tabWallet"));
        // Alt+C is shared with Cancel: each press moves the focus to the next.
        auto* coin_control{Find<QCheckBox>(d, "coinControlFeatures")};
        // A shortcut that two widgets share moves the focus without activating either, so Alt+C is
        // pressed until the check box has it. Three tries bound the loop; if the focus is still
        // elsewhere, the comparison below fails.
        for (int i = 0; i < 3 && QApplication::focusWidget() != coin_control; ++i) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : d, Qt::Key_C, Qt::AltModifier);
        }
        QCOMPARE(QApplication::focusWidget(), coin_control);
        QVERIFY(d->isVisible()); // not cancelled
        QTest::keyClick(coin_control, Qt::Key_Space);
        QVERIFY(coin_control->isChecked());
        // The check box makes no use of Return, so the key passes up to the dialog, which presses
        // its default button. That has to be OK, as the option must be stored afterwards.
        QTest::keyClick(coin_control, Qt::Key_Return);
        QVERIFY(WaitFor([&] { return !d || !d->isVisible(); }));
        QVERIFY(options().coinControlEnabled());
        QVERIFY(WaitFor([&] { return coinControlFrame(*w.gui)->isVisible(); }));
        // Writes the settings to disk before this process ends, since the second run can read them
        // only from there.
        QSettings{}.sync();
    }

    void coinControlAfterTheRestart()
    {
        if (RestartDir().isEmpty()) QSKIP("runs as the second run of coinControlSurvivesARestart");
        QVERIFY(options().coinControlEnabled());
        Window w;
        openWindow(w);
        w.gui->gotoSendCoinsPage();
        QVERIFY(WaitFor([&] { return coinControlFrame(*w.gui)->isVisible(); }));
        auto d{dialog()};
        QVERIFY(Find<QCheckBox>(d.get(), "coinControlFeatures")->isChecked());
    }

    // Reset Options on a pruned node says that pruning stays on at its size,
    // and the settings file the next start reads keeps it: the node starts
    // as it was rather than asking to download the chain again.
    void resetOnAPrunedNodeKeepsPruning()
    {
        // Stands last among the tests because it leaves pruning on and the other options reset in
        // the shared fixture.
        if (!RestartDir().isEmpty()) QSKIP("a restart run");
        set(OptionsModel::OptPruneSize, 2);
        set(OptionsModel::OptPrune, true);
        set(OptionsModel::OptListen, false);
        // A size of 2 is stored as 1907, which is 2,000,000,000 / 1,048,576 rounded down. The
        // listen option was changed too, so that the reset has something to clear.
        QCOMPARE(SettingAsInt64Or(m_fixture.node().readPersistentSetting("prune"), 0), int64_t{1907});
        auto d{dialog()};
        d->show();
        // Has to be ready before the click, which returns only once the confirmation has been
        // answered.
        MessageBoxAnswerer answers;
        answers.answer(QMessageBox::Yes);
        Find<QPushButton>(d.get(), "resetButton")->click();
        QCOMPARE(answers.titles(), QStringList{"Confirm options reset"});
        QVERIFY2(answers.seen().at(0).text.contains("Pruning is kept on at 2 GB, since the blocks this node has pruned "
                                                    "cannot be restored without downloading the whole block chain again."),
                 qPrintable(answers.seen().at(0).text));
        fs::path settings;
        QVERIFY(m_fixture.setup->context.args->SettingsFilePath(&settings));
        std::map<std::string, common::SettingsValue, std::less<>> values;
        std::vector<std::string> errors;
        QVERIFY(common::ReadSettingsJson(settings, values, errors));
        // One value, prune, is all that may be left, so the listen change is gone from the file as
        // well as from the node's memory.
        QCOMPARE(values.size(), size_t{1});
        QCOMPARE(SettingAsInt64Or(values.at("prune"), 0), int64_t{1907});
        QVERIFY(m_fixture.node().readPersistentSetting("listen").is_null());
    }
};

QUENDAL_QT_TEST(OptionsDialogTests);

#include "optionsdialog_tests.moc"
