#ifndef QUENDAL_QT_RPCCONSOLE_H
#define QUENDAL_QT_RPCCONSOLE_H

#include <qt/clientmodel.h>

#include <QByteArray>
#include <QDateTime>
#include <QKeySequence>
#include <QLabel>
#include <QStringList>
#include <QTextEdit>
#include <QThread>
#include <QWidget>

#include <string>

class PlatformStyle;
class QCompleter;
class QMenu;
class QMimeData;
class RPCConsoleForm;
class RPCExecutor;
class WalletModel;

namespace interfaces {
class Node;
}

/** The console's message view: copying takes the plain text only. */
class PlainCopyTextEdit : public QTextEdit
{
    Q_OBJECT
public:
    using QTextEdit::QTextEdit;

protected:
    QMimeData* createMimeDataFromSelection() const override;
};

/** A one-line value label for a text someone else chose, such as a peer's
 *  user agent: it takes only the width its layout gives it and elides the
 *  text in the middle to fit, with the whole text as tool tip while it is
 *  elided. GUI thread only. */
class ElidedLabel : public QLabel
{
    Q_OBJECT
public:
    using QLabel::QLabel;
    //! Shows `text`, elided whenever it is wider than the label.
    void setFullText(const QString& text);
    QSize minimumSizeHint() const override;

    //! The selection as a part of the whole text: a selection over the
    //! ellipsis stands for everything it hides.
    QString selectedFullText() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    //! The copy key copies from the whole text.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void showElided();
    void copySelection() const;
    QString m_full_text;
};

/** The node window: the node's information, an RPC console, the traffic
 *  graph and totals, and the peer and ban tables. GUI thread only, except
 *  that ParseConsoleLine runs on any thread. The window must be unbound
 *  (bindClientModel(nullptr)) before it is destroyed once it was bound. */
class RPCConsole : public QWidget
{
    Q_OBJECT

public:
    RPCConsole(interfaces::Node& node, const PlatformStyle* platform_style, QWidget* parent);
    ~RPCConsole() override;

    enum TabTypes { Information = 0, Console = 1, NetworkTraffic = 2, Peers = 3 };
    Q_ENUM(TabTypes)

    enum MessageClass { CategoryRequest = 2, CategoryReply = 3, CategoryError = 4 };

    /** Reads one console line: plain and bracket calls, nesting and result
     *  queries. Returns false for an unfinished line (open quote, trailing
     *  backslash, open query); throws std::runtime_error "Invalid Syntax" or
     *  "Invalid result query", and passes on what the commands throw.
     *  With execute, node must not be null. filtered_out (may be null) gets
     *  the line with the arguments of sensitive commands replaced by "(…)". */
    static bool ParseConsoleLine(interfaces::Node* node, std::string& result, const std::string& line, bool execute,
                                 std::string* filtered_out = nullptr, const QString& wallet_name = {});
    //! Whether word names a command whose arguments carry secrets.
    static bool IsSensitiveCommand(const std::string& word);

    //! Binds (or with null unbinds, joining the executor thread) the window.
    void bindClientModel(ClientModel* model, int bestblock_height = 0, int64_t bestblock_date = 0,
                         double verification_progress = 0.0);
    void addWalletToSelector(WalletModel* wallet_model);
    void removeWalletFromSelector(WalletModel* wallet_model);
    QString tabCaption(TabTypes tab_type) const;
    QKeySequence tabKeySequence(TabTypes tab_type) const;

    struct CommonTexts {
        QString yesText, noText, toText, fromText, banForText, notAvailableText, unknownText;
    };
    const CommonTexts commonTexts;

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

public Q_SLOTS:
    void on_lineEdit_returnPressed();
    void on_tabWidget_currentChanged(int index);
    void on_openDebugLogfileButton_clicked();
    void on_sldGraphRange_valueChanged(int value);
    void updateTrafficStats(quint64 totalBytesIn, quint64 totalBytesOut);
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void showPeersTableContextMenu(const QPoint& point);
    void showBanTableContextMenu(const QPoint& point);
    void showOrHideBanTableIfRequired();
    void clearSelectedNode();
    void updateDetailWidget();
    void clear(bool keep_prompt = false);
    void fontBigger();
    void fontSmaller();
    void setFontSize(int newSize);
    void message(int category, const QString& message, bool html = false);
    void setNumConnections(int count);
    void setNetworkActive(bool networkActive);
    void setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype);
    void setMempoolSize(long numberOfTxs, size_t dynUsage, size_t maxUsage);
    void browseHistory(int offset);
    void scrollToEnd();
    void disconnectSelectedNode();
    void banSelectedNode(int bantime);
    void unbanSelectedNode();
    void setTabFocus(RPCConsole::TabTypes tabType);
    void setCurrentWallet(WalletModel* wallet_model);
    void updateAlerts(const QString& warnings);

private:
    void launchExecutor();
    void handleReply(int category, const QString& command);
    void refreshNetworkInfo();
    void setUpPeerTables();
    void setUpDetailToolTips();
    void registerMessageImages();
    QString elapsedOrNever(int64_t now, int64_t time_point) const;

    interfaces::Node& nodeInterface;
    RPCConsoleForm* form;
    ClientModel* currentClientModel{nullptr};
    QStringList commandHistory;
    int historyPosition{0};
    QString pendingCommandLine;
    const PlatformStyle* iconStyle;
    QMenu* peerContextMenu{nullptr};
    QMenu* banContextMenu{nullptr};
    int fontPointSize{0};
    QCompleter* commandCompleter{nullptr};
    QThread executorThread;
    RPCExecutor* executor{nullptr};
    WalletModel* lastCommandWallet{nullptr};
    bool commandRunning{false};
    QByteArray peerHeaderState;
    QByteArray banHeaderState;
};

/** Runs console lines against the node on the window's executor thread. */
class RPCExecutor : public QObject
{
    Q_OBJECT
public:
    explicit RPCExecutor(interfaces::Node& node) : nodeInterface{node} {}

public Q_SLOTS:
    void request(const QString& command, const QString& wallet_name);

Q_SIGNALS:
    void reply(int category, const QString& command);

private:
    interfaces::Node& nodeInterface;
};

#endif // QUENDAL_QT_RPCCONSOLE_H
