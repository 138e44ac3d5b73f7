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
    //! Puts a wallet transaction that was not broadcast into this node's pool.
    void broadcast(const std::string& wallet, const std::string& txid);
    //! The txid of an RPC reply text.
    static Txid ParseTxidText(const std::string& hex);

    QString peer_name;
    int peer_rpc_port{0};
};

//! A params array of texts and numbers as given.
UniValue Params(std::initializer_list<UniValue> values);

//! An address nobody holds the key of, one per fill byte.
std::string OutsideAddress(uint8_t fill);

class TransactionTableModel;
//! The first row of the table model with that txid and row kind; -1 when none.
int RowOf(const TransactionTableModel& model, const std::string& txid, int type);

/** The transactions of one wallet "alice" that together show every row
 *  kind and display state, made on a node run with -walletbroadcast=0 and
 *  a peer with RPC (for the double spend that the peer mines). */
struct TxScenario {
    std::string coinbase_block; //!< hash of a block whose coinbase pays alice, later invalidated
    std::string payment;        //!< to one outside address, with change; six confirmations
    std::string two_payees;     //!< to two outside addresses; one confirmation
    std::string self_payment;   //!< to one of alice's own addresses; one confirmation
    std::string mixed;          //!< inputs of alice and bob, both signing; one confirmation
    std::string unconfirmed;    //!< in the memory pool
    std::string abandonable;    //!< never broadcast, to be abandoned
    std::string conflicted;     //!< never broadcast; its double spend is mined on the peer
    std::string double_spend;   //!< that double spend
};

/** Builds the scenario, up to but not including the abandonment and the
 *  invalidation (the test does both). Ends with the peer synchronised. */
bool BuildScenario(TxTestFixture& f, TxScenario& s);

#endif // QUENDAL_QT_TEST_TXTESTUTIL_H
