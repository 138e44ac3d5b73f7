#ifndef QUENDAL_QT_NOTIFICATOR_H
#define QUENDAL_QT_NOTIFICATOR_H

#include <QIcon>
#include <QObject>

class QSystemTrayIcon;
class QWidget;

/** Desktop notifications through the tray's balloon messages; without a
 *  tray that shows them only critical ones appear, as a message box.
 *  GUI thread only. */
class Notificator : public QObject
{
    Q_OBJECT

public:
    //! tray may be null; parent is the main window.
    Notificator(QSystemTrayIcon* tray, QWidget* parent);

    enum Class { Information, Warning, Critical };

public Q_SLOTS:
    void notify(Class cls, const QString& title, const QString& text, const QIcon& icon = QIcon(),
                int millisTimeout = 10000);

private:
    QWidget* m_parent;
    QSystemTrayIcon* m_tray;
    bool m_tray_mode;
};

#endif // QUENDAL_QT_NOTIFICATOR_H
