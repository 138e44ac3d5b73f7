#ifndef QUENDAL_QT_RPCCONSOLE_FORM_H
#define QUENDAL_QT_RPCCONSOLE_FORM_H

#include <QCoreApplication>

class ElidedLabel;
class PlainCopyTextEdit;
class QComboBox;
class QFrame;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSlider;
class QSplitter;
class QTabWidget;
class QTableView;
class QToolButton;
class QWidget;
class TrafficGraphWidget;

/** The node window's child widgets under their fixed object names; built
 *  by setupUi into the window, which owns the widgets. */
class RPCConsoleForm
{
    Q_DECLARE_TR_FUNCTIONS(RPCConsole)

public:
    void setupUi(QWidget* window);

    QLabel* label_alerts;
    QTabWidget* tabWidget;

    QWidget* tab_info;
    QLabel* clientVersion;
    QLabel* clientUserAgent;
    QLabel* dataDir;
    QLabel* blocksDir;
    QLabel* startupTime;
    QLabel* networkName;
    QLabel* numberOfConnections;
    QLabel* localAddresses;
    QLabel* numberOfBlocks;
    QLabel* lastBlockTime;
    QLabel* mempoolNumberTxs;
    QLabel* mempoolSize;
    QLabel* labelDebugLogfile;
    QPushButton* openDebugLogfileButton;

    QWidget* tab_console;
    QLabel* WalletSelectorLabel;
    QComboBox* WalletSelector;
    QToolButton* fontSmallerButton;
    QToolButton* fontBiggerButton;
    QToolButton* clearButton;
    PlainCopyTextEdit* messagesWidget;
    QPushButton* promptIcon;
    QLineEdit* lineEdit;

    QWidget* tab_nettraffic;
    TrafficGraphWidget* trafficGraph;
    QSlider* sldGraphRange;
    QLabel* lblGraphRange;
    QPushButton* btnClearTrafficGraph;
    QGroupBox* groupBox;
    QFrame* line;
    QFrame* line_2;
    QLabel* lblBytesIn;
    QLabel* lblBytesOut;

    QWidget* tab_peers;
    QSplitter* splitter;
    QTableView* peerWidget;
    QLabel* banHeading;
    QTableView* banlistWidget;
    QWidget* peersTabRightPanel;
    QLabel* peerHeading;
    QToolButton* hidePeersDetailButton;
    QScrollArea* scrollArea;
    QWidget* detailWidget;

    QLabel* peerPermissions;
    QLabel* peerConnectionTypeLabel;
    QLabel* peerConnectionType;
    QLabel* peerTransportTypeLabel;
    QLabel* peerTransportType;
    QLabel* peerSessionIdLabel;
    QLabel* peerSessionId;
    QLabel* peerNetwork;
    QLabel* peerVersion;
    ElidedLabel* peerSubversion;
    QLabel* peerServices;
    QLabel* peerRelayTxes;
    QLabel* peerHighBandwidthLabel;
    QLabel* peerHighBandwidth;
    QLabel* peerSyncHeight;
    QLabel* peerCommonHeight;
    QLabel* peerConnTime;
    QLabel* peerLastBlock;
    QLabel* peerLastTx;
    QLabel* peerLastSend;
    QLabel* peerLastRecv;
    QLabel* peerBytesSent;
    QLabel* peerBytesRecv;
    QLabel* peerPingTime;
    QLabel* peerPingWait;
    QLabel* peerMinPing;
    QLabel* timeoffset;
    QLabel* peerMappedAS;
    QLabel* peerAddrRelayEnabled;
    QLabel* peerAddrProcessed;
    QLabel* peerAddrRateLimited;

private:
    void setupInformationTab();
    void setupConsoleTab();
    void setupTrafficTab();
    void setupPeersTab();
    void setupDetailGrid(QGridLayout* grid);
    //! Makes the detail panel wide enough for the widest values the node writes.
    void fitDetailPanel(QGridLayout* grid);
};

#endif // QUENDAL_QT_RPCCONSOLE_FORM_H
