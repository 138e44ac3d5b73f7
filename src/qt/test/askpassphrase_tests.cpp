/*
 * Runs the passphrase dialog against wallets of a started node and checks three things after typed
 * input: the dialog's fields, the wallet's encryption state and the message boxes shown. Tests
 * that need a wallet create their own and unload it at the end, while the migration and Caps Lock
 * tests open the dialog without a model. Answers to message boxes are queued before the key press
 * that brings the box up, and the test then waits for the result. One known passphrase is typed
 * throughout, and after the node has stopped its log, the captured Qt messages and the settings
 * files are searched for it.
 */
#include <qt/test/walletutil.h>

#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

namespace {
// Filled for the whole run by the message handler and searched in cleanupTestCase, after the
// handler has been removed.
QStringList g_qt_messages;

// While it is installed, a Qt message ends up in the list and is not printed. The type and context
// are dropped, since the search needs just the text.
void CaptureQtMessage(QtMsgType, const QMessageLogContext&, const QString& text) { g_qt_messages << text; }

// Builds the object name from n, so 2 gives "passEdit2". In these tests field 1 takes the current
// passphrase, 2 and 3 the new one and its repetition. The callers dereference the result
// unchecked, so n must name an existing field.
QLineEdit* Field(QWidget* dialog, int n) { return dialog->findChild<QLineEdit*>(QString("passEdit%1").arg(n)); }
// Asks the button box for its standard Ok button, so the lookup does not depend on the button's
// label.
QPushButton* OkButton(QWidget* dialog)
{
    return dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok);
}
// Empty while the dialog does not warn about Caps Lock.
QString CapsText(QWidget* dialog) { return dialog->findChild<QLabel*>("capsLabel")->text(); }
// Looks at all three fields whatever the mode, hidden ones included. text() returns the real
// content even when the field shows a mask.
bool FieldsEmpty(QWidget* dialog)
{
    for (int n = 1; n <= 3; ++n) {
        if (!Field(dialog, n)->text().isEmpty()) return false;
    }
    return true;
}

// The passphrase every test types somewhere; it must never be written out.
const char* const CANARY{"canary-7Hq2-passphrase"};
} // namespace

/** The passphrase dialog over real wallets, driven by the keyboard. */
class AskPassphraseDialogTests : public QObject
{
    Q_OBJECT

    WalletTestFixture m_fixture;

private Q_SLOTS:
    // The handler goes in before the node starts, so messages from the start-up are collected as
    // well.
    void initTestCase()
    {
        qInstallMessageHandler(CaptureQtMessage);
        QVERIFY(m_fixture.start());
        // Copied now because cleanupTestCase needs the path after the fixture has been stopped.
        m_fixture_net_dir = m_fixture.setup->netDir();
    }

    // The order matters: stopping the node first lets its shutdown output reach the log and the
    // message list before either is searched.
    void cleanupTestCase()
    {
        m_fixture.stop();
        qInstallMessageHandler(nullptr);
        // The canary typed in the tests reached no log, no settings file.
        QFile log{QString::fromStdString(fs::PathToUtf8(m_fixture_net_dir / "debug.log"))};
        // The log has to exist, or the search would prove nothing. The two settings files below
        // may be absent, and then their check is skipped.
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(!log.readAll().contains(CANARY));
        for (const QString& m : g_qt_messages) QVERIFY(!m.contains(CANARY));
        QSettings settings;
        // Writes pending changes out, so the file read next holds what this process has set.
        settings.sync();
        QFile settings_file{settings.fileName()};
        if (settings_file.open(QIODevice::ReadOnly)) QVERIFY(!settings_file.readAll().contains(CANARY));
        QFile node_settings{QString::fromStdString(fs::PathToUtf8(m_fixture_net_dir / "settings.json"))};
        if (node_settings.open(QIODevice::ReadOnly)) QVERIFY(!node_settings.readAll().contains(CANARY));
    }

    // Encrypting by keyboard: Back empties the fields, different texts are
    // refused after the first question, then the wallet is encrypted.
    void encryptByKeyboard()
    {
        auto model{m_fixture.makeModel(m_fixture.createWallet("encrypt"))};
        AskPassphraseDialog dialog{AskPassphraseDialog::FirstPassphrase, nullptr};
        dialog.attachModel(model.get());
        dialog.show();
        // isHidden() is true for a widget hidden explicitly, so this shows that the mode itself
        // took the field away.
        QVERIFY(Field(&dialog, 1)->isHidden());
        // Ok stays off until both new fields have text: still off after field 2 alone, on after
        // field 3.
        QVERIFY(!OkButton(&dialog)->isEnabled());
        QTest::keyClicks(Field(&dialog, 2), CANARY);
        QVERIFY(!OkButton(&dialog)->isEnabled());
        QTest::keyClicks(Field(&dialog, 3), CANARY);
        QVERIFY(OkButton(&dialog)->isEnabled());

        // One answerer serves the whole test, so its list of seen boxes keeps growing and the
        // counts below are running totals.
        MessageBoxAnswerer answers;
        answers.answer(QMessageBox::Cancel); // Back
        QTest::keyClick(Field(&dialog, 3), Qt::Key_Return);
        QVERIFY(WaitFor([&] { return answers.seen().size() == 1; }));
        QVERIFY(dialog.isVisible());
        // Back closes just the question. The dialog stays open, but both texts have to be typed
        // again, which also turns Ok off.
        QVERIFY(FieldsEmpty(&dialog));
        QVERIFY(!OkButton(&dialog)->isEnabled());

        // The two texts differ, yet Ok is accepted and the question comes first. The total goes
        // from 1 to 3: index 1 is the question, index 2 the refusal.
        QTest::keyClicks(Field(&dialog, 2), CANARY);
        QTest::keyClicks(Field(&dialog, 3), "something else");
        answers.answer(QMessageBox::Yes); // Continue
        answers.answer(QMessageBox::Ok);
        QTest::keyClick(Field(&dialog, 3), Qt::Key_Return);
        QVERIFY(WaitFor([&] { return answers.seen().size() == 3; }));
        QCOMPARE(answers.seen().at(2).text, QString("The supplied passphrases do not match."));
        QVERIFY(dialog.isVisible());
        // No master key means that the refused attempt left the wallet unencrypted.
        QVERIFY(!model->walletInterface().hasMasterKeys());

        // keyClicks() adds to what a field holds. Had the refusal left its texts, field 3 would
        // now read "something else" followed by the passphrase, and the two would differ again.
        QTest::keyClicks(Field(&dialog, 2), CANARY);
        QTest::keyClicks(Field(&dialog, 3), CANARY);
        answers.answer(QMessageBox::Yes);
        answers.answer(QMessageBox::Ok);
        QTest::keyClick(Field(&dialog, 3), Qt::Key_Return);
        // Waits for both the result and the closing, so the checks below see a finished dialog.
        QVERIFY(WaitFor([&] { return dialog.result() == QDialog::Accepted && !dialog.isVisible(); }, 20000));
        QCOMPARE(answers.titles().last(), QString("Wallet encrypted"));
        QVERIFY(model->walletInterface().hasMasterKeys());
        QVERIFY(FieldsEmpty(&dialog));

        // Encrypting it again fails: the dialog ends rejected, not accepted.
        AskPassphraseDialog again{AskPassphraseDialog::FirstPassphrase, nullptr};
        // Same model as before, whose wallet now has a master key, so this attempt passes the
        // question and then fails in the wallet.
        again.attachModel(model.get());
        again.show();
        QTest::keyClicks(Field(&again, 2), "second");
        QTest::keyClicks(Field(&again, 3), "second");
        answers.answer(QMessageBox::Yes);
        answers.answer(QMessageBox::Ok);
        QTest::keyClick(Field(&again, 3), Qt::Key_Return);
        QVERIFY(WaitFor([&] { return !again.isVisible(); }));
        QCOMPARE(answers.titles().last(), QString("Wallet encryption failed"));
        QCOMPARE(again.result(), int(QDialog::Rejected));
        QVERIFY(model->walletInterface().unloadWallet());
    }

    // A send of a locked wallet asks through the wallet view's unlock
    // dialog; the scope locks the wallet again when the action is done.
    void unlockAskedBySend()
    {
        // A wallet created with a passphrase starts out locked, which the next line confirms
        // before the unlock is tried.
        auto model{m_fixture.makeModel(m_fixture.createWallet("send", SecureText{CANARY}))};
        QCOMPARE(model->encryptionState(), WalletModel::WalletLocked);
        // The view has to exist before unlockForSend() is called, since its dialog is what answers
        // the request.
        WalletView view{model.get(), m_fixture.style.get(), nullptr};
        view.attachClientModel(m_fixture.client.get());
        // A failed QVERIFY inside the lambda leaves just the lambda. This flag tells the test body
        // whether the typing ran to its end.
        bool typed{false};
        // unlockForSend() does not return until the dialog is answered, so the typing is scheduled
        // beforehand and runs in a nested event loop. WaitFor covers the case that the timer fires
        // before the dialog is up.
        QTimer::singleShot(0, this, [&] {
            WaitFor([&] { return qobject_cast<AskPassphraseDialog*>(QApplication::activeModalWidget()); });
            auto* dialog{qobject_cast<AskPassphraseDialog*>(QApplication::activeModalWidget())};
            QVERIFY(dialog);
            QCOMPARE(dialog->windowTitle(), QString("Unlock wallet"));
            QTest::keyClicks(Field(dialog, 1), CANARY);
            QTest::keyClick(Field(dialog, 1), Qt::Key_Return);
            typed = true;
        });
        {
            // The scope needs a name: a temporary would be destroyed at the end of this statement
            // and the wallet would be locked again before the checks.
            const WalletModel::UnlockScope scope{model->unlockForSend()};
            QVERIFY(typed);
            QVERIFY(scope.isValid());
            QCOMPARE(model->encryptionState(), WalletModel::WalletUnlocked);
        }
        QCOMPARE(model->encryptionState(), WalletModel::WalletLocked);
        QVERIFY(model->walletInterface().unloadWallet());
    }

    // Wrong passphrases: the dialog stays open with empty fields and says
    // why; a zero byte in it gets the longer explanation.
    void wrongPassphrases_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("long_text");
        QTest::newRow("unlock") << int(AskPassphraseDialog::UnlockRequest) << "wrong" << "Wallet unlock failed"
                                << false;
        // The zero is joined in as a QChar because a plain literal converted to QString would end
        // at it. The typed text is six characters long.
        QTest::newRow("unlock with zero byte") << int(AskPassphraseDialog::UnlockRequest)
                                               << QString("wr") + QChar(0) + "ong" << "Wallet unlock failed" << true;
        QTest::newRow("change") << int(AskPassphraseDialog::PassphraseChange) << "wrong" << "Passphrase change failed"
                                << false;
        QTest::newRow("change with zero byte") << int(AskPassphraseDialog::PassphraseChange)
                                               << QString("wr") + QChar(0) + "ong" << "Passphrase change failed"
                                               << true;
    }

    // The row's tag is the wallet name, so each row works on a wallet of its own, encrypted with
    // the known passphrase.
    void wrongPassphrases()
    {
        QFETCH(int, mode);
        QFETCH(QString, typed);
        QFETCH(QString, title);
        QFETCH(bool, long_text);
        auto model{m_fixture.makeModel(m_fixture.createWallet(QTest::currentDataTag(), SecureText{CANARY}))};
        AskPassphraseDialog dialog{static_cast<AskPassphraseDialog::Mode>(mode), nullptr};
        dialog.attachModel(model.get());
        dialog.show();
        // Set directly, not typed: a line edit takes printable characters from key events, and a
        // zero is not one.
        Field(&dialog, 1)->setText(typed);
        // The new texts are filled in and equal, so the current passphrase is the one wrong input.
        if (mode == AskPassphraseDialog::PassphraseChange) {
            QTest::keyClicks(Field(&dialog, 2), "new one");
            QTest::keyClicks(Field(&dialog, 3), "new one");
        }
        MessageBoxAnswerer answers;
        answers.answer(QMessageBox::Ok);
        QTest::keyClick(Field(&dialog, 1), Qt::Key_Return);
        QVERIFY(WaitFor([&] { return answers.seen().size() == 1; }));
        QCOMPARE(answers.seen().at(0).title, title);
        // Checked both ways: the plain rows must not mention the null character.
        QCOMPARE(answers.seen().at(0).text.contains("null character"), long_text);
        QVERIFY(dialog.isVisible());
        QVERIFY(FieldsEmpty(&dialog));
        QCOMPARE(model->encryptionState(), WalletModel::WalletLocked);

        // Goes on in the same dialog with the right passphrase, which shows that a failed change
        // leaves it usable. All three fields are typed again because the failure emptied them.
        if (mode == AskPassphraseDialog::PassphraseChange) {
            QTest::keyClicks(Field(&dialog, 1), CANARY);
            QTest::keyClicks(Field(&dialog, 2), "new one");
            QTest::keyClicks(Field(&dialog, 3), "new one");
            answers.answer(QMessageBox::Ok);
            QTest::keyClick(Field(&dialog, 3), Qt::Key_Return);
            QVERIFY(WaitFor([&] { return !dialog.isVisible(); }, 20000));
            QCOMPARE(answers.seen().at(1).title, QString("Wallet encrypted"));
            // Unlocking with the new text proves that the wallet took the change, beyond what the
            // box says.
            QVERIFY(model->setLockState(false, SecureText{"new one"}));
        }
        QVERIFY(model->walletInterface().unloadWallet());
    }

    // Migration takes the typed text as it is, without asking the wallet;
    // a 1025th character cannot be typed.
    void migrationAndLength()
    {
        // Receives the typed text through the dialog's third argument. No model is attached, so
        // nothing can check the passphrase against a wallet.
        SecureText out;
        AskPassphraseDialog dialog{AskPassphraseDialog::UnlockForMigration, nullptr, &out};
        dialog.show();
        // One character more than the field takes: of 1025 typed, 1024 remain and the last is
        // dropped.
        const QString long_text(1025, QChar('x'));
        QTest::keyClicks(Field(&dialog, 1), long_text);
        QCOMPARE(Field(&dialog, 1)->text().size(), qsizetype{1024});
        QTest::keyClick(Field(&dialog, 1), Qt::Key_Return);
        // Read straight after the key press, without waiting: in this mode the dialog has to
        // finish within the event.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(out, SecureText(1024, 'x'));
        QVERIFY(FieldsEmpty(&dialog));
    }

    // The Caps Lock guess: a letter typed against Shift sets it, one typed
    // with it clears it, other keys leave it; the key itself flips it.
    void capsLock()
    {
        AskPassphraseDialog dialog{AskPassphraseDialog::UnlockForMigration, nullptr};
        dialog.show();
        QLineEdit* field{Field(&dialog, 1)};
        const QString warning{"Warning: The Caps Lock key is on!"};
        // The rows form one sequence, each starting from the state the previous one left. The
        // digit comes while the warning is on, so a digit that cleared it would be noticed.
        const struct {
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
            const char* text;
            bool warned;
        } steps[]{
            {Qt::Key_A, Qt::ShiftModifier, "a", true},     // lower case with Shift
            {Qt::Key_1, Qt::NoModifier, "1", true},        // a digit changes nothing
            {Qt::Key_A, Qt::NoModifier, "a", false},       // lower case without Shift
            {Qt::Key_A, Qt::NoModifier, "A", true},        // upper case without Shift
            {Qt::Key_A, Qt::ShiftModifier, "A", false},    // upper case with Shift
            {Qt::Key_unknown, Qt::NoModifier, "\u00e9", false}, // a letter of another script
        };
        for (const auto& step : steps) {
            // Built by hand so that text and modifiers can disagree: "A" without Shift is what a
            // keyboard sends with Caps Lock on.
            QKeyEvent press{QEvent::KeyPress, step.key, step.modifiers, QString::fromUtf8(step.text)};
            QApplication::sendEvent(field, &press);
            QCOMPARE(CapsText(&dialog), step.warned ? warning : QString());
        }
        // Sent to the dialog, not to the field. The table ended with the warning off, so the first
        // press turns it on and the second off.
        QKeyEvent caps{QEvent::KeyPress, Qt::Key_CapsLock, Qt::NoModifier};
        QApplication::sendEvent(&dialog, &caps);
        QCOMPARE(CapsText(&dialog), warning);
        QApplication::sendEvent(&dialog, &caps);
        QCOMPARE(CapsText(&dialog), QString());

        auto* show{dialog.findChild<QCheckBox*>("toggleShowPasswordButton")};
        show->setChecked(true);
        QCOMPARE(field->echoMode(), QLineEdit::Normal);
        show->setChecked(false);
        QCOMPARE(field->echoMode(), QLineEdit::Password);
    }

private:
    // Set in initTestCase and read after the fixture has stopped.
    fs::path m_fixture_net_dir;
};

QUENDAL_QT_TEST(AskPassphraseDialogTests);

#include "askpassphrase_tests.moc"
