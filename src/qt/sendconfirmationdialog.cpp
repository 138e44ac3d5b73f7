/*
 * Drives the box from one counter, secondsLeft. exec starts the timer, each tick lowers the
 * counter, and updateButtons derives the state and caption of both confirming buttons from it.
 * With 3 seconds, Send (3), Send (2) and Send (1) are shown and the third tick enables the button.
 */
#include <qt/sendconfirmationdialog.h>

#include <QAbstractButton>
#include <QPushButton>

SendConfirmationDialog::SendConfirmationDialog(const QString& title, const QString& text,
                                               const QString& informative_text, const QString& detailed_text,
                                               int seconds, bool send_permitted, bool offer_unsigned,
                                               QWidget* parent)
    : QMessageBox(parent), secondsLeft(seconds), sendCaption(tr("Send")), sendEnabled(send_permitted),
      unsignedCaption(tr("Create Unsigned"))
{
    setIcon(QMessageBox::Question);
    setWindowTitle(title);
    setText(text);
    setInformativeText(informative_text);
    setDetailedText(detailed_text);
    setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
    // Save is also offered when sending is not permitted, as Yes then stays disabled and nothing
    // else could be confirmed.
    if (offer_unsigned || !send_permitted) addButton(QMessageBox::Save);
    setDefaultButton(QMessageBox::Cancel);
    acceptButton = button(QMessageBox::Yes);
    if (sendCaption.isEmpty()) sendCaption = acceptButton->text();
    // Null when Save was not added, hence the checks in updateButtons.
    unsignedButton = button(QMessageBox::Save);
    updateButtons();
    connect(&tickTimer, &QTimer::timeout, this, &SendConfirmationDialog::countDown);
}

int SendConfirmationDialog::exec()
{
    updateButtons();
    tickTimer.start(1000);
    return QMessageBox::exec();
}

void SendConfirmationDialog::countDown()
{
    --secondsLeft;
    updateButtons();
    if (secondsLeft <= 0) tickTimer.stop();
}

void SendConfirmationDialog::updateButtons()
{
    if (secondsLeft > 0) {
        acceptButton->setEnabled(false);
        // No seconds are shown when sending is not permitted, because the button will not unlock
        // at zero.
        acceptButton->setText(sendCaption + (sendEnabled ? " (" + QString::number(secondsLeft) + ")" : QString{}));
        if (unsignedButton) {
            unsignedButton->setEnabled(false);
            unsignedButton->setText(unsignedCaption + " (" + QString::number(secondsLeft) + ")");
        }
    } else {
        acceptButton->setEnabled(sendEnabled);
        acceptButton->setText(sendCaption);
        if (unsignedButton) {
            unsignedButton->setEnabled(true);
            unsignedButton->setText(unsignedCaption);
        }
    }
}
