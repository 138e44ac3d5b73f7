/*
 * Sends a notification to the system tray when it can show messages, a choice made once in the
 * constructor, and otherwise shows critical ones in a message box.
 */
#include <qt/notificator.h>

#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QWidget>

Notificator::Notificator(QSystemTrayIcon* tray, QWidget* parent)
    : QObject(parent), m_parent(parent), m_tray(tray), m_tray_mode(tray && QSystemTrayIcon::supportsMessages())
{
}

void Notificator::notify(Class cls, const QString& title, const QString& text, const QIcon&, int millisTimeout)
{
    if (m_tray_mode) {
        QSystemTrayIcon::MessageIcon icon{QSystemTrayIcon::NoIcon};
        switch (cls) {
        case Information: icon = QSystemTrayIcon::Information; break;
        case Warning: icon = QSystemTrayIcon::Warning; break;
        case Critical: icon = QSystemTrayIcon::Critical; break;
        }
        m_tray->showMessage(title, text, icon, millisTimeout);
        return;
    }
    // The box is modal, so the call returns only after the user closes it.
    if (cls == Critical) QMessageBox::critical(m_parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
}
