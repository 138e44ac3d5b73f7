/*
 * Asks for a wallet passphrase in one of four modes: first encryption, unlock, unlock for a
 * migration, and passphrase change. The constructor builds three fields and hides those the mode
 * doesn't need, and textChanged keeps OK disabled until the visible ones are filled. accept()
 * copies the fields, empties them and then either calls the wallet model or hands the passphrase
 * to the caller's buffer. The dialog closes only through QDialog::accept() or reject(), so a plain
 * return from accept() leaves it open for another try. Key presses are watched separately to drive
 * the Caps Lock warning.
 */
#include <qt/askpassphrasedialog.h>

#include <qt/guiutil.h>
#include <qt/walletmodel.h>
#include <support/cleanse.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <stdexcept>

namespace {
// Serves both as the limit on characters in a field and as the bytes CopyField reserves. These are
// different units: 1024 letters "é" take 2048 bytes in UTF-8, and the buffer then has to grow.
constexpr int MAX_PASSPHRASE_SIZE{1024};

//! The field's whole text as UTF-8 in locked memory; the ordinary copy made
//! on the way is wiped.
void CopyField(const QLineEdit* edit, SecureText& out)
{
    out.clear();
    out.reserve(MAX_PASSPHRASE_SIZE);
    QByteArray utf8{edit->text().toUtf8()};
    // The length is passed explicitly, so a zero byte inside the text is copied instead of ending
    // it. HasZeroByte depends on this.
    out.assign(utf8.constData(), static_cast<size_t>(utf8.size()));
    SecureZero(utf8.data(), static_cast<size_t>(utf8.size()));
}

// Used only to choose the message after the wallet has refused a passphrase. A zero byte alone is
// no reason for refusal.
bool HasZeroByte(const SecureText& text) { return text.find('\0') != SecureText::npos; }
} // namespace

AskPassphraseDialog::AskPassphraseDialog(Mode mode, QWidget* parent, SecureText* passphrase_out)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint), m_mode{mode},
      m_passphrase_out{passphrase_out}
{
    setObjectName("AskPassphraseDialog");
    resize(598, 222);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    setMinimumSize(550, 0);
    setWindowTitle(tr("Passphrase Dialog"));

    auto* layout{new QVBoxLayout(this)};
    layout->setObjectName("verticalLayout");
    layout->setSizeConstraint(QLayout::SetMinimumSize);
    // Each mode replaces this text in the switch below.
    m_warning_label = new QLabel(tr("Placeholder text"), this);
    m_warning_label->setObjectName("warningLabel");
    // The texts set below contain tags such as <b> and <br/>, which must be rendered and not shown
    // literally.
    m_warning_label->setTextFormat(Qt::RichText);
    m_warning_label->setWordWrap(true);
    layout->addWidget(m_warning_label);

    auto* form{new QFormLayout};
    form->setObjectName("formLayout");
    form->setSizeConstraint(QLayout::SetMinimumSize);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // The positions are fixed for the whole class: 0 is the current passphrase, 1 the new one and
    // 2 its repetition. accept() and textChanged() address the fields by these numbers.
    const QString captions[3]{tr("Enter passphrase"), tr("New passphrase"), tr("Repeat new passphrase")};
    for (int i = 0; i < 3; ++i) {
        m_pass_label[i] = new QLabel(captions[i], this);
        m_pass_label[i]->setObjectName(QString("passLabel%1").arg(i + 1));
        m_pass_edit[i] = new QLineEdit(this);
        m_pass_edit[i]->setObjectName(QString("passEdit%1").arg(i + 1));
        m_pass_edit[i]->setEchoMode(QLineEdit::Password);
        m_pass_edit[i]->setMinimumSize(m_pass_edit[i]->sizeHint());
        m_pass_edit[i]->setMaxLength(MAX_PASSPHRASE_SIZE);
        // Key presses go to the focused field and not to the dialog, so the filter is how
        // eventFilter gets to see the typed letters.
        m_pass_edit[i]->installEventFilter(this);
        form->addRow(m_pass_label[i], m_pass_edit[i]);
    }
    m_show_button = new QCheckBox(tr("Show passphrase"), this);
    m_show_button->setObjectName("toggleShowPasswordButton");
    // The loop filled rows 0 to 2, so the check box goes to row 3 and the Caps Lock warning to row
    // 4. Another field would shift both numbers.
    form->setWidget(3, QFormLayout::FieldRole, m_show_button);
    m_caps_label = new QLabel(this);
    m_caps_label->setObjectName("capsLabel");
    QFont bold{m_caps_label->font()};
    bold.setWeight(QFont::Bold);
    m_caps_label->setFont(bold);
    m_caps_label->setAlignment(Qt::AlignCenter);
    form->setWidget(4, QFormLayout::FieldRole, m_caps_label);
    layout->addLayout(form);

    m_button_box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    m_button_box->setObjectName("buttonBox");
    connect(m_button_box, &QDialogButtonBox::accepted, this, &AskPassphraseDialog::accept);
    connect(m_button_box, &QDialogButtonBox::rejected, this, &AskPassphraseDialog::reject);
    layout->addWidget(m_button_box);

    const QString unlock_text{tr("This operation needs your wallet passphrase to unlock the wallet.")};
    switch (m_mode) {
    case FirstPassphrase:
        m_warning_label->setText(
            tr("Enter the new passphrase for the wallet.<br/>Please use a passphrase of <b>ten or more random "
               "characters</b>, or <b>eight or more words</b>."));
        setWindowTitle(tr("Encrypt wallet"));
        // There is no current passphrase yet, so only the new one and its repetition are asked
        // for.
        m_pass_label[0]->hide();
        m_pass_edit[0]->hide();
        break;
    case UnlockRequest:
    case UnlockForMigration:
        m_warning_label->setText(unlock_text);
        setWindowTitle(tr("Unlock wallet"));
        // Fields 1 and 2 stay hidden and empty. accept() still copies them, but these modes don't
        // use the copies.
        for (int i = 1; i < 3; ++i) {
            m_pass_label[i]->hide();
            m_pass_edit[i]->hide();
        }
        break;
    case PassphraseChange:
        m_warning_label->setText(tr("Enter the old passphrase and new passphrase for the wallet."));
        setWindowTitle(tr("Change passphrase"));
        break;
    }

    // The fields are empty and have sent no signal yet, so this first call is what disables OK
    // when the dialog opens.
    textChanged();
    connect(m_show_button, &QCheckBox::toggled, this, &AskPassphraseDialog::toggleShowPassword);
    for (QLineEdit* edit : m_pass_edit) connect(edit, &QLineEdit::textChanged, this, &AskPassphraseDialog::textChanged);
    GUIUtil::AddCloseShortcut(this);
}

// Covers the ways out that bypass accept(), such as Cancel or closing the window with text still
// in the fields.
AskPassphraseDialog::~AskPassphraseDialog() { secureClearPassFields(); }

// Takes the place of QDialog::accept() for the OK button. The qualified QDialog::accept() calls
// below are what close the dialog with success; an unqualified call would enter this method again,
// with the fields already emptied.
void AskPassphraseDialog::accept()
{
    // The two exempt modes have a path that needs no model: a migration only hands the passphrase
    // back, and a first encryption does the same when it has an output buffer.
    if (!m_model && m_mode != FirstPassphrase && m_mode != UnlockForMigration) return;

    SecureText old_pass, new_pass1, new_pass2;
    CopyField(m_pass_edit[0], old_pass);
    CopyField(m_pass_edit[1], new_pass1);
    CopyField(m_pass_edit[2], new_pass2);
    // Done before any message box opens. After a failed attempt the user therefore types
    // everything again, starting with OK disabled.
    secureClearPassFields();

    switch (m_mode) {
    case FirstPassphrase: {
        if (new_pass1.empty() || new_pass2.empty()) return;
        QMessageBox confirm{QMessageBox::Question, tr("Confirm wallet encryption"),
                            tr("Warning: If you encrypt your wallet and lose your passphrase, you will <b>LOSE ALL "
                               "OF YOUR QUENDALS</b>!") +
                                "<br><br>" + tr("Are you sure you wish to encrypt your wallet?"),
                            QMessageBox::Yes | QMessageBox::Cancel, this};
        confirm.button(QMessageBox::Yes)->setText(tr("Continue"));
        confirm.button(QMessageBox::Cancel)->setText(tr("Back"));
        // Pressing Enter without reading the warning goes back instead of encrypting.
        confirm.setDefaultButton(QMessageBox::Cancel);
        if (confirm.exec() != QMessageBox::Yes) return;
        // The dialog stays open with empty fields, so both entries must be typed again.
        if (new_pass1 != new_pass2) {
            QMessageBox::critical(this, tr("Wallet encryption failed"), tr("The supplied passphrases do not match."));
            return;
        }
        const QString reminder{tr("Remember that encrypting your wallet cannot fully protect your quendals from "
                                  "being stolen by malware infecting your computer.")};
        // With an output buffer nothing is encrypted here; the caller gets the passphrase and does
        // that itself. The buffer is filled before the last question, so after Cancel it holds the
        // passphrase although the dialog was rejected. Callers must go by the dialog's result and
        // not by the buffer's content.
        if (m_passphrase_out) {
            m_passphrase_out->assign(new_pass1);
            const QMessageBox::StandardButton answer{QMessageBox::warning(
                this, tr("Wallet to be encrypted"),
                "<qt>" + tr("Your wallet is about to be encrypted. ") + reminder + " " +
                    tr("Are you sure you wish to encrypt your wallet?") + "</b></qt>",
                QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel)};
            if (answer == QMessageBox::Cancel) {
                reject();
                return;
            }
            QDialog::accept();
            return;
        }
        // Reached only without an output buffer. The model must be set on this path, as the
        // encryption happens right here.
        if (m_model->applyEncryption(new_pass1)) {
            QMessageBox::warning(
                this, tr("Wallet encrypted"),
                "<qt>" + tr("Your wallet is now encrypted. ") + reminder + "<br><br><b>" +
                    tr("IMPORTANT: Any previous backups you have made of your wallet file should be replaced with "
                       "the newly generated, encrypted wallet file. For security reasons, previous backups of the "
                       "unencrypted wallet file will become useless as soon as you start using the new, encrypted "
                       "wallet.") +
                    "</b></qt>");
            QDialog::accept();
        } else {
            QMessageBox::critical(this, tr("Wallet encryption failed"),
                                  tr("Wallet encryption failed due to an internal error. Your wallet was not "
                                     "encrypted."));
            // The wallet is not encrypted: callers must not count it as done.
            reject();
        }
        return;
    }
    case UnlockRequest:
        try {
            // False asks for the unlocked state. Only a passphrase the wallet accepted is copied
            // to the caller, and a refusal shows a message and keeps the dialog open for another
            // try.
            if (m_model->setLockState(false, old_pass)) {
                if (m_passphrase_out) m_passphrase_out->assign(old_pass);
                QDialog::accept();
            } else if (HasZeroByte(old_pass)) {
                QMessageBox::critical(
                    this, tr("Wallet unlock failed"),
                    tr("The passphrase entered for the wallet decryption is incorrect. It contains a null character "
                       "(ie - a zero byte). If the passphrase was set with a version of this software prior to 25.0, "
                       "please try again with only the characters up to — but not including — the first null "
                       "character. If this is successful, please set a new passphrase to avoid this issue in the "
                       "future."));
            } else {
                QMessageBox::critical(this, tr("Wallet unlock failed"),
                                      tr("The passphrase entered for the wallet decryption was incorrect."));
            }
        } catch (const std::runtime_error& e) {
            // A runtime error during the unlock is shown with its own text and treated like a
            // refusal: the dialog stays open.
            QMessageBox::critical(this, tr("Wallet unlock failed"), QString::fromStdString(e.what()));
        }
        return;
    case PassphraseChange:
        // Compared before the wallet is called, so a typing error in the new passphrase never
        // reaches it.
        if (new_pass1 != new_pass2) {
            QMessageBox::critical(this, tr("Wallet encryption failed"), tr("The supplied passphrases do not match."));
            return;
        }
        if (m_model->renewPassphrase(old_pass, new_pass1)) {
            QMessageBox::information(this, tr("Wallet encrypted"), tr("Wallet passphrase was successfully changed."));
            QDialog::accept();
        } else if (HasZeroByte(old_pass)) {
            QMessageBox::critical(
                this, tr("Passphrase change failed"),
                tr("The old passphrase entered for the wallet decryption is incorrect. It contains a null character "
                   "(ie - a zero byte). If the passphrase was set with a version of this software prior to 25.0, "
                   "please try again with only the characters up to — but not including — the first null "
                   "character."));
        } else {
            QMessageBox::critical(this, tr("Passphrase change failed"),
                                  tr("The passphrase entered for the wallet decryption was incorrect."));
        }
        return;
    case UnlockForMigration:
        // The passphrase isn't tested here. A wrong one is handed over as well and the dialog
        // still reports success, so the caller has to find out whether it fits.
        if (m_passphrase_out) m_passphrase_out->assign(old_pass);
        QDialog::accept();
        return;
    }
}

// Each mode looks only at the fields it shows, because a hidden field stays empty and would keep
// OK disabled for good. Only emptiness counts: in a passphrase change, "old", "new" and an empty
// third field disable OK, while "old", "new" and "nwe" enable it and the mismatch is reported by
// accept().
void AskPassphraseDialog::textChanged()
{
    bool acceptable{false};
    switch (m_mode) {
    case FirstPassphrase:
        acceptable = !m_pass_edit[1]->text().isEmpty() && !m_pass_edit[2]->text().isEmpty();
        break;
    case UnlockRequest:
    case UnlockForMigration:
        acceptable = !m_pass_edit[0]->text().isEmpty();
        break;
    case PassphraseChange:
        acceptable = !m_pass_edit[0]->text().isEmpty() && !m_pass_edit[1]->text().isEmpty() &&
                     !m_pass_edit[2]->text().isEmpty();
        break;
    }
    m_button_box->button(QDialogButtonBox::Ok)->setEnabled(acceptable);
}

void AskPassphraseDialog::showCapsWarning()
{
    m_caps_label->setText(m_caps_lock ? tr("Warning: The Caps Lock key is on!") : QString());
}

bool AskPassphraseDialog::event(QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        // Toggling can only follow the state assumed so far. If m_caps_lock is out of step with
        // the keyboard, it stays so until eventFilter sets it from a typed letter.
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_CapsLock) m_caps_lock = !m_caps_lock;
        showCapsWarning();
    }
    return QDialog::event(event);
}

// Infers the Caps Lock state from the case of a typed letter together with Shift. "A" without
// Shift or "a" with Shift means it is on; "a" without Shift or "A" with Shift means it is off. A
// digit or a sign says nothing and leaves the state alone.
bool AskPassphraseDialog::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const auto* key{static_cast<QKeyEvent*>(event)};
        const QString text{key->text()};
        // Keys such as Shift or the arrows produce no text, and at(0) needs at least one
        // character.
        if (!text.isEmpty()) {
            const QChar c{text.at(0)};
            const bool shift{(key->modifiers() & Qt::ShiftModifier) != 0};
            if ((shift && c >= 'a' && c <= 'z') || (!shift && c >= 'A' && c <= 'Z')) {
                m_caps_lock = true;
                showCapsWarning();
            } else if (c.isLetter()) {
                m_caps_lock = false;
                showCapsWarning();
            }
        }
    }
    // The key is only observed. Handing it to the base class lets it go on to the field.
    return QDialog::eventFilter(object, event);
}

// Replaces the text with as many spaces before clearing it: a field with "abc" holds three spaces
// in between. The edits of a filled field run textChanged(), so OK ends up disabled. The button
// box must therefore still exist, which holds in the destructor too, as child widgets are
// destroyed after its body.
void AskPassphraseDialog::secureClearPassFields()
{
    for (QLineEdit* edit : m_pass_edit) {
        edit->setText(QString(" ").repeated(edit->text().size()));
        edit->clear();
    }
}

// Applies to all three fields, hidden ones included. The echo mode changes only how the text is
// drawn, so switching back and forth loses no input.
void AskPassphraseDialog::toggleShowPassword(bool show)
{
    m_show_button->setDown(show);
    for (QLineEdit* edit : m_pass_edit) edit->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
}
