#ifndef QUENDAL_QT_PAYMENTSERVER_H
#define QUENDAL_QT_PAYMENTSERVER_H

#include <qt/sendcoinsrecipient.h>

#include <QObject>
#include <QString>

class OptionsModel;
class QLocalServer;
class QLocalSocket;

/** Receives payment URIs: from this program's command line, from a second
 *  instance over a local socket in a directory only this user can enter, from
 *  file-open events and from the main window. URIs that arrive before the
 *  window is ready wait for uiReady. GUI thread only. */
class PaymentServer : public QObject
{
    Q_OBJECT

public:
    PaymentServer(QObject* parent, bool start_local_server = true);
    ~PaymentServer() override;

    //! The local socket's path for the selected network's data directory;
    //! empty when there is no private directory for it (and none is made).
    static QString localServerName(bool create_directory = false);
    static void collectCommandLineUris(int argc, char* argv[]);
    //! True when at least one URI was delivered and none failed to connect.
    static bool forwardToRunningInstance();
    //! The process-wide set of URIs waiting for uiReady (tests).
    static QStringList pendingUriList();
    static void clearPendingUris();

    void attachOptionsModel(OptionsModel* options_model) { m_options_model = options_model; }
    bool isListening() const;

    //! A hand-off larger than this is not a payment URI and is dropped.
    static constexpr qint64 MAX_HANDOFF_BYTES{4 + 2 * 2048};

Q_SIGNALS:
    void receivedPaymentRequest(SendCoinsRecipient recipient);
    void message(const QString& title, const QString& message, unsigned int style);

public Q_SLOTS:
    void uiReady();
    void handleURIOrFile(const QString& s);

private Q_SLOTS:
    void handleURIConnection();

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    void readHandOff(QLocalSocket* socket);

    bool m_defer_uris{true};
    QLocalServer* m_uri_server{nullptr};
    OptionsModel* m_options_model{nullptr};
    //! The directory of our own (not the runtime directory) this server's socket is in, if any.
    QString m_fallback_dir;
};

#endif // QUENDAL_QT_PAYMENTSERVER_H
