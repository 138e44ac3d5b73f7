#ifndef QUENDAL_QT_RPCCONSOLE_H
#define QUENDAL_QT_RPCCONSOLE_H

#include <QStringList>
#include <QWidget>

class ClientModel;
class PlatformStyle;
class QLabel;
class QLineEdit;
class QTabWidget;
class QTableView;
class QTextEdit;
class WalletModel;

namespace interfaces {
class Node;
}

/** The node window: information about the node, a console for RPC
 *  commands, the traffic totals and the connected peers. A top-level
 *  window; GUI thread only. */
class RPCConsole : public QWidget
{
    Q_OBJECT

public:
    RPCConsole(interfaces::Node& node, const PlatformStyle* platform_style, QWidget* parent);

    enum class TabTypes { INFO, CONSOLE, GRAPH, PEERS };

    void attachClientModel(ClientModel* model, int bestblock_height = 0, int64_t bestblock_date = 0,
                           double verification_progress = 0.0);
    void addWalletEntry(WalletModel* wallet_model);
    void removeWalletEntry(WalletModel* wallet_model);
    QString titleOfTab(TabTypes tab_type) const;
    QKeySequence shortcutOfTab(TabTypes tab_type) const;

public Q_SLOTS:
    void setTabFocus(TabTypes tab_type);
    void setCurrentWallet(WalletModel* wallet_model);
    //! Runs one console line: a method name and whitespace-separated
    //! parameters, each read as JSON when it parses and as text otherwise.
    void executeCommand(const QString& line);

private:
    void setNumConnections(int count);
    void setNumBlocks(int count, const QDateTime& block_date);

    interfaces::Node& m_node;
    ClientModel* m_client_model{nullptr};
    QTabWidget* m_tabs;
    QLabel* m_connections;
    QLabel* m_blocks;
    QLabel* m_last_block_time;
    QLabel* m_data_dir;
    QLabel* m_traffic;
    QTextEdit* m_messages;
    QLineEdit* m_line_edit;
    QTableView* m_peer_view;
    QStringList m_history;
};

#endif // QUENDAL_QT_RPCCONSOLE_H
