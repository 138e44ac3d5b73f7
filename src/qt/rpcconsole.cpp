#include <qt/rpcconsole.h>

#include <interfaces/node.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/peertablemodel.h>
#include <qt/quendal.h>
#include <univalue/univalue.h>

#include <QFormLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableView>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace {
QLabel* Field(QWidget* parent, const char* name)
{
    auto* label{new QLabel(parent)};
    label->setObjectName(name);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

bool IsSensitive(const QString& method)
{
    return std::any_of(SENSITIVE_COMMANDS.begin(), SENSITIVE_COMMANDS.end(),
                       [&](const char* name) { return method == name; });
}
} // namespace

RPCConsole::RPCConsole(interfaces::Node& node, const PlatformStyle*, QWidget* parent)
    : QWidget(parent), m_node{node}
{
    setObjectName("RPCConsole");
    setWindowTitle(tr("Node window"));
    resize(740, 450);
    auto* layout{new QVBoxLayout(this)};
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName("tabWidget");
    layout->addWidget(m_tabs);

    auto* info{new QWidget};
    info->setObjectName("tab_info");
    auto* form{new QFormLayout(info)};
    m_connections = Field(info, "numberOfConnections");
    m_blocks = Field(info, "numberOfBlocks");
    m_last_block_time = Field(info, "lastBlockTime");
    m_data_dir = Field(info, "dataDir");
    form->addRow(tr("Number of connections"), m_connections);
    form->addRow(tr("Current block height"), m_blocks);
    form->addRow(tr("Last block time"), m_last_block_time);
    form->addRow(tr("Datadir"), m_data_dir);
    m_tabs->addTab(info, titleOfTab(TabTypes::INFO));

    auto* console{new QWidget};
    console->setObjectName("tab_console");
    auto* console_layout{new QVBoxLayout(console)};
    m_messages = new QTextEdit(console);
    m_messages->setObjectName("messagesWidget");
    m_messages->setReadOnly(true);
    m_messages->setFont(GUIUtil::MonospaceFont(true));
    m_line_edit = new QLineEdit(console);
    m_line_edit->setObjectName("lineEdit");
    m_line_edit->setPlaceholderText(tr("Enter a command, e.g. getblockcount"));
    console_layout->addWidget(m_messages);
    console_layout->addWidget(m_line_edit);
    connect(m_line_edit, &QLineEdit::returnPressed, this, [this] {
        const QString line{m_line_edit->text().trimmed()};
        m_line_edit->clear();
        if (!line.isEmpty()) executeCommand(line);
    });
    m_tabs->addTab(console, titleOfTab(TabTypes::CONSOLE));

    auto* traffic{new QWidget};
    traffic->setObjectName("tab_nettraffic");
    auto* traffic_layout{new QVBoxLayout(traffic)};
    m_traffic = Field(traffic, "trafficTotals");
    traffic_layout->addWidget(m_traffic);
    traffic_layout->addStretch();
    m_tabs->addTab(traffic, titleOfTab(TabTypes::GRAPH));

    auto* peers{new QWidget};
    peers->setObjectName("tab_peers");
    auto* peers_layout{new QVBoxLayout(peers)};
    m_peer_view = new QTableView(peers);
    m_peer_view->setObjectName("peerWidget");
    m_peer_view->setSortingEnabled(true);
    m_peer_view->horizontalHeader()->setStretchLastSection(true);
    peers_layout->addWidget(m_peer_view);
    m_tabs->addTab(peers, titleOfTab(TabTypes::PEERS));
    GUIUtil::AddCloseShortcut(this);
}

QString RPCConsole::titleOfTab(TabTypes tab_type) const
{
    switch (tab_type) {
    case TabTypes::INFO: return tr("&Information");
    case TabTypes::CONSOLE: return tr("&Console");
    case TabTypes::GRAPH: return tr("&Network Traffic");
    case TabTypes::PEERS: return tr("&Peers");
    }
    assert(false);
    return {};
}

QKeySequence RPCConsole::shortcutOfTab(TabTypes tab_type) const
{
    switch (tab_type) {
    case TabTypes::INFO: return QKeySequence(tr("Ctrl+I"));
    case TabTypes::CONSOLE: return QKeySequence(tr("Ctrl+T"));
    case TabTypes::GRAPH: return QKeySequence(tr("Ctrl+N"));
    case TabTypes::PEERS: return QKeySequence(tr("Ctrl+P"));
    }
    assert(false);
    return {};
}

void RPCConsole::setTabFocus(TabTypes tab_type) { m_tabs->setCurrentIndex(static_cast<int>(tab_type)); }

void RPCConsole::attachClientModel(ClientModel* model, int bestblock_height, int64_t bestblock_date, double)
{
    if (m_client_model) disconnect(m_client_model, nullptr, this, nullptr);
    m_client_model = model;
    if (!model) {
        m_peer_view->setModel(nullptr);
        return;
    }
    setNumConnections(model->connectionCount(ClientModel::All));
    connect(model, &ClientModel::numConnectionsChanged, this, &RPCConsole::setNumConnections);
    setNumBlocks(bestblock_height, QDateTime::fromSecsSinceEpoch(bestblock_date));
    connect(model, &ClientModel::numBlocksChanged, this,
            [this](int count, const QDateTime& date, double, SyncType type, SynchronizationState) {
                if (type == SyncType::Blocks) setNumBlocks(count, date);
            });
    connect(model, &ClientModel::bytesChanged, this, [this](quint64 in, quint64 out) {
        m_traffic->setText(tr("Received: %1, Sent: %2").arg(GUIUtil::FormatByteCount(in), GUIUtil::FormatByteCount(out)));
    });
    m_data_dir->setText(model->dataDirectoryText());
    m_peer_view->setModel(model->peerSortProxy());
}

void RPCConsole::setNumConnections(int count) { m_connections->setText(QString::number(count)); }

void RPCConsole::setNumBlocks(int count, const QDateTime& block_date)
{
    m_blocks->setText(QString::number(count));
    m_last_block_time->setText(block_date.toString());
}

void RPCConsole::executeCommand(const QString& line)
{
    const QStringList words{line.split(' ', Qt::SkipEmptyParts)};
    if (words.isEmpty()) return;
    const QString method{words.front()};
    // The arguments of commands that carry secrets never reach the history.
    m_history.append(IsSensitive(method) ? method : line);
    m_messages->append("> " + GUIUtil::EscapeHtmlText(m_history.back()));
    UniValue params{UniValue::VARR};
    for (qsizetype i = 1; i < words.size(); ++i) {
        UniValue value;
        if (!value.parse_json(words[i].toStdString())) value = UniValue{words[i].toStdString()};
        params.append(value);
    }
    QString reply;
    try {
        const UniValue result{m_node.runRpcCommand(method.toStdString(), params, "")};
        reply = QString::fromStdString(result.is_str() ? result.get_str() : result.serialize(2));
    } catch (const UniValue& error) {
        reply = QString::fromStdString(error.find_member("message").is_str() ? error.find_member("message").get_str()
                                                                             : error.serialize());
    } catch (const std::exception& e) {
        reply = QString::fromStdString(e.what());
    }
    m_messages->append("<pre>" + GUIUtil::EscapeHtmlText(reply) + "</pre>");
}

void RPCConsole::addWalletEntry(WalletModel*) {}
void RPCConsole::removeWalletEntry(WalletModel*) {}
void RPCConsole::setCurrentWallet(WalletModel*) {}
