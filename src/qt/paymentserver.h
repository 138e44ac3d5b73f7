#ifndef QUENDAL_QT_PAYMENTSERVER_H
#define QUENDAL_QT_PAYMENTSERVER_H

#include <qt/sendcoinsrecipient.h>

#include <QList>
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
    //! What handing the collected URIs to a running instance came to.
    struct HandOff {
        //! At least one URI was delivered and none failed to connect.
        bool delivered{false};
        //! The lengths of the URIs delivered that the running instance refuses as too long.
        QList<qsizetype> too_long;
    };
    static HandOff forwardToRunningInstance();
    //! Why a URI of this many characters is refused, as written or translated.
    static QString tooLongText(qsizetype length, bool translated = true);
    //! The process-wide set of URIs waiting for uiReady (tests).
    static QStringList pendingUriList();
    static void clearPendingUris();

    void attachOptionsModel(OptionsModel* options_model) { m_options_model = options_model; }
    bool isListening() const;

    //! The longest URI taken, in UTF-16 code units, whichever way it comes;
    //! a longer one is refused with a message.
    static constexpr qsizetype MAX_URI_LENGTH{16384};
    //! The most a hand-off connection is read for: the count and the longest URI.
    static constexpr qint64 MAX_HANDOFF_BYTES{4 + 2 * qint64{MAX_URI_LENGTH}};

Q_SIGNALS:
    void receivedPaymentRequest(SendCoinsRecipient recipient);
    void message(const QString& title, const QString& message, unsigned int style);

public Q_SLOTS:
    void uiReady();
    //! Queues the text; it is handled from the event loop after the texts
    //! before it, never inside the caller.
    void handleURIOrFile(const QString& s);

private Q_SLOTS:
    void handleURIConnection();

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    //! A text to handle, or only the length of a hand-off refused unread.
    struct Link {
        QString text;
        qsizetype length{0};
    };

    void readHandOff(QLocalSocket* socket);
    void receive(Link link);
    void scheduleQueue();
    void handleQueue();
    void handle(const Link& link);

    bool m_defer_uris{true};
    //! Links waiting their turn, in order of arrival.
    QList<Link> m_queue;
    //! A link is being handled (its message box may be open): the others wait.
    bool m_handling{false};
    bool m_queue_scheduled{false};
    QLocalServer* m_uri_server{nullptr};
    OptionsModel* m_options_model{nullptr};
    //! The directory of our own (not the runtime directory) this server's socket is in, if any.
    QString m_fallback_dir;
};

#endif // QUENDAL_QT_PAYMENTSERVER_H
