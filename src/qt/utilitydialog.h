#ifndef QUENDAL_QT_UTILITYDIALOG_H
#define QUENDAL_QT_UTILITYDIALOG_H

#include <QAbstractNativeEventFilter>
#include <QDialog>
#include <QObject>
#include <QWidget>

#include <functional>

class QLabel;
class QTextEdit;
class QScrollArea;

/** The list of command-line options, or the version and licence text.
 *  GUI thread only. */
class HelpMessageDialog : public QDialog
{
    Q_OBJECT

public:
    HelpMessageDialog(QWidget* parent, bool about);

    //! Shows the dialog and returns once it is closed.
    void showModal();
    //! The text the dialog shows, for a terminal when there is no display.
    QString plainText() const { return m_plain_text; }

private Q_SLOTS:
    void on_okButton_accepted();

private:
    QString m_plain_text;
};

/** The notice shown while the node shuts down; it cannot be closed. */
class ShutdownWindow : public QWidget
{
    Q_OBJECT

public:
    ShutdownWindow();
    //! A new, shown notice centred over window, which must exist; the caller owns it.
    static QWidget* showOver(QWidget* window);

protected:
    void closeEvent(QCloseEvent* event) override;
};

/** Turns the end of the desktop session into a node shutdown request: the
 *  session manager's request to save state before the session ends. */
class WinShutdownMonitor : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT

public:
    explicit WinShutdownMonitor(std::function<void()> on_session_end);
    bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

private:
    std::function<void()> m_on_session_end;
};

//! This platform has no way to hold back the end of a session with a reason;
//! the reason is only logged.
void registerShutdownBlockReason(const QString& reason, quintptr window_id);

#endif // QUENDAL_QT_UTILITYDIALOG_H
