#ifndef QUENDAL_QT_TEST_TXTESTUTIL_H
#define QUENDAL_QT_TEST_TXTESTUTIL_H

#include <qt/test/walletutil.h>

#ifndef Q_MOC_RUN
#include <univalue/univalue.h>
#endif

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

/** The history tests' set-up over the wallet fixture: a quendald peer that
 *  answers JSON-RPC on a loopback port of its own (its cookie in its data
 *  directory), for transactions and blocks that come from elsewhere. */
class TxTestFixture : public WalletTestFixture
{
public:
    //! Starts the peer with its RPC server on and connects it to this node.
    bool startRpcPeer(const QString& name);
    //! A call to the peer; raises std::runtime_error with the reply's error.
    UniValue peerRpc(const std::string& method, const UniValue& params = UniValue{UniValue::VARR});
    //! Waits until the peer's best block is this node's.
    bool waitSynced(int timeout_ms = 30000);
    //! The txid of an RPC reply text.
    static Txid ParseTxidText(const std::string& hex);

    QString peer_name;
    int peer_rpc_port{0};
};

//! A params array of texts and numbers as given.
UniValue Params(std::initializer_list<UniValue> values);

#endif // QUENDAL_QT_TEST_TXTESTUTIL_H
