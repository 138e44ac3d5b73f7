#ifndef QUENDAL_QT_SENDCONFIRMATIONDIALOG_H
#define QUENDAL_QT_SENDCONFIRMATIONDIALOG_H

#include <QMessageBox>
#include <QString>
#include <QTimer>

class QAbstractButton;

/** The question asked before a send: its Yes ("Send") and Save ("Create
 *  Unsigned") buttons stay disabled for a countdown, showing the seconds
 *  left, so that no reflex click or held key confirms. Cancel is the
 *  default. GUI thread. */
class SendConfirmationDialog : public QMessageBox
{
    Q_OBJECT

public:
    /** send_permitted false: Yes never becomes enabled and Save is always
     *  offered; offer_unsigned adds Save as well. */
    SendConfirmationDialog(const QString& title, const QString& text, const QString& informative_text,
                           const QString& detailed_text, int seconds, bool send_permitted, bool offer_unsigned,
                           QWidget* parent = nullptr);

    //! Yes, Save, Cancel or the result of closing the box.
    int exec() override;

private Q_SLOTS:
    void countDown();
    void updateButtons();

private:
    QAbstractButton* acceptButton{nullptr};
    QAbstractButton* unsignedButton{nullptr};
    QTimer tickTimer;
    int secondsLeft;
    QString sendCaption;
    bool sendEnabled;
    QString unsignedCaption;
};

#endif // QUENDAL_QT_SENDCONFIRMATIONDIALOG_H
