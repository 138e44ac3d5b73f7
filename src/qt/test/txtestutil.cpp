/*
 * Plays a fixed story of regtest transactions on the fixture's node and a second node, the peer,
 * and records their ids for tests to look up. BuildScenario() runs the story, speaking to its own
 * node through rpc() and to the peer through peerRpc(), which posts JSON-RPC over loopback HTTP.
 * startRpcPeer() has to come first, as it sets the name and port that peerRpc() and waitSynced()
 * depend on. The steps cannot be reordered freely: later ones spend, or contradict, what earlier
 * ones left behind.
 */
#include <qt/test/txtestutil.h>

#include <key_io.h>
#include <qt/transactiontablemodel.h>
#include <uint256.h>

#include <QByteArray>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <array>
#include <stdexcept>

// Builds the positional parameter array for peerRpc(): Params({1, address}) becomes [1,
// "address"].
UniValue Params(std::initializer_list<UniValue> values)
{
    UniValue params{UniValue::VARR};
    for (const UniValue& v : values) params.append(v);
    return params;
}

Txid TxTestFixture::ParseTxidText(const std::string& hex)
{
    const std::optional<uint256> id{ParseUint256Hex(hex)};
    if (!id) throw std::runtime_error("not a txid: " + hex);
    return Txid::FromUint256(*id);
}

bool TxTestFixture::startRpcPeer(const QString& name)
{
    // Name and port are stored before the wait below, because peerRpc() finds the cookie by the
    // one and the server by the other.
    peer_name = name;
    peer_rpc_port = FreeLoopbackPort();
    return startPeer(name, {"-server=1", QString("-rpcport=%1").arg(peer_rpc_port), "-rpcbind=127.0.0.1",
                            "-rpcallowip=127.0.0.1", "-fallbackfee=0.0002"}) &&
           WaitFor(
               [&] {
                   // While the peer is starting there may be no cookie file or no listening
                   // server; peerRpc() throws for both, which here means "not yet".
                   try {
                       peerRpc("getblockcount");
                       return true;
                   } catch (const std::exception&) {
                       return false;
                   }
               },
               30000);
}

UniValue TxTestFixture::peerRpc(const std::string& method, const UniValue& params)
{
    // Read afresh on each call. For a peer named "txpeer" the path is txpeer/regtest/.cookie below
    // the test directory.
    QFile cookie{QString::fromStdString(fs::PathToUtf8(TestTempDir() / peer_name.toStdString() / "regtest" / ".cookie"))};
    if (!cookie.open(QIODevice::ReadOnly)) throw std::runtime_error("no peer cookie");
    const QByteArray credentials{cookie.readAll().trimmed()};

    UniValue request{UniValue::VOBJ};
    request.append_member("jsonrpc", "1.0");
    request.append_member("id", 1);
    request.append_member("method", method);
    request.append_member("params", params);

    QNetworkAccessManager manager;
    QNetworkRequest http{QUrl(QString("http://127.0.0.1:%1/").arg(peer_rpc_port))};
    http.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    http.setRawHeader("Authorization", "Basic " + credentials.toBase64());
    QNetworkReply* reply{manager.post(http, QByteArray::fromStdString(request.serialize()))};
    // A local event loop waits for the reply while the events of this thread are still handled, so
    // the window and its models are not frozen.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Gives up after 60 seconds. An empty body then fails to parse and ends in the "no reply"
    // exception. With the loop as context, the timer cannot fire once the loop is gone.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray body{reply->readAll()};
    reply->deleteLater();
    UniValue answer;
    if (!answer.parse_json(body.toStdString()) || !answer.is_object()) {
        throw std::runtime_error("peer " + method + ": no reply (" + body.toStdString() + ")");
    }
    const UniValue& error{answer.find_member("error")};
    // The HTTP status is not looked at; the error member of the answer decides whether the call
    // failed.
    if (!error.is_null()) throw std::runtime_error("peer " + method + ": " + error.serialize());
    return answer.find_member("result");
}

bool TxTestFixture::waitSynced(int timeout_ms)
{
    return WaitFor(
        [&] {
            try {
                // Hashes are compared, not heights, so two branches of equal length do not pass
                // for synced.
                return peerRpc("getbestblockhash").get_str() == node().tipBlockHash().ToHexString();
            } catch (const std::exception&) {
                return false;
            }
        },
        timeout_ms);
}

// Takes the signed transaction out of the wallet and hands it to the node itself, which is why the
// second call names no wallet.
void TxTestFixture::broadcast(const std::string& wallet, const std::string& txid)
{
    const std::string hex{rpc("gettransaction", {txid}, wallet).find_member("hex").get_str()};
    rpc("sendrawtransaction", {hex});
}

std::string OutsideAddress(uint8_t fill)
{
    // The key hash is one byte repeated 20 times and comes from no key, so no wallet here sees the
    // address as its own. Each fill value gives a different address.
    std::array<uint8_t, 20> bytes;
    bytes.fill(fill);
    return FormatAddress(WitnessV0KeyHash{Blob160{bytes}});
}

// The type is matched too, as a txid alone may stand on several rows. The first match wins; -1
// means there is none.
int RowOf(const TransactionTableModel& model, const std::string& txid, int type)
{
    for (int r = 0; r < model.rowCount(); ++r) {
        const QModelIndex idx{model.index(r, 0)};
        if (idx.data(TransactionTableModel::TxIdRole).toString().toStdString() == txid &&
            idx.data(TransactionTableModel::TypeRole).toInt() == type) {
            return r;
        }
    }
    return -1;
}

namespace {
//! A raw transaction spending outpoint (txid, vout) to address.
std::string SpendTo(TxTestFixture& f, const std::vector<std::pair<std::string, int>>& inputs,
                    const std::string& address, const std::string& amount)
{
    std::string ins{"["};
    for (const auto& [txid, vout] : inputs) {
        // The text starts as a lone "[", so anything longer already holds an input and needs a
        // comma.
        if (ins.size() > 1) ins += ",";
        ins += "{\"txid\":\"" + txid + "\",\"vout\":" + std::to_string(vout) + "}";
    }
    ins += "]";
    return f.rpc("createrawtransaction", {ins, "{\"" + address + "\":" + amount + "}"}).get_str();
}

//! The first unspent output of the wallet worth exactly amount.
std::pair<std::string, int> UnspentOf(TxTestFixture& f, const std::string& wallet, const std::string& amount)
{
    const UniValue unspent{f.rpc("listunspent", {}, wallet)};
    for (const UniValue& u : unspent.element_values()) {
        // Compared as text, which avoids rounding but needs all eight decimals: "2.0" would not
        // find "2.00000000".
        if (u.find_member("amount").raw_text() == amount) {
            return {u.find_member("txid").get_str(), u.find_member("vout").AsInteger<int>()};
        }
    }
    throw std::runtime_error("no unspent output of " + amount + " in " + wallet);
}
} // namespace

// Returns false when the peer does not start or sync, or a signature is incomplete; a coin that
// cannot be found or an error from the peer is thrown instead.
bool BuildScenario(TxTestFixture& f, TxScenario& s)
{
    const auto send = [&](const std::string& address, const char* amount) {
        return f.rpc("sendtoaddress", {address, amount}, "alice").get_str();
    };
    f.fund("alice");
    f.mine(9, f.newAddress("alice"));
    if (!f.startRpcPeer("txpeer") || !f.waitSynced()) return false;

    s.payment = send(OutsideAddress(1), "1.0");
    f.broadcast("alice", s.payment);
    // The block count sets the depth: 5 blocks here and 4 single ones later leave the payment with
    // 9 confirmations. They pay an outside address, so Alice gains no coins from them.
    f.mine(5, OutsideAddress(9));

    s.two_payees = f.rpc("sendmany", {"", "{\"" + OutsideAddress(2) + "\":0.4,\"" + OutsideAddress(3) + "\":0.6}"}, "alice").get_str();
    s.self_payment = send(f.newAddress("alice"), "0.3");
    const std::string to_bob{send(f.newAddress("bob"), "2.0")};
    for (const std::string& txid : {s.two_payees, s.self_payment, to_bob}) f.broadcast("alice", txid);
    // Confirms Bob's 2.0, which listunspent must offer for the joint payment below.
    f.mine(1, OutsideAddress(9));

    // Alice's coin and Bob's in one payment, each wallet signing its own input.
    const std::string raw{SpendTo(f, {UnspentOf(f, "alice", "50.00000000"), UnspentOf(f, "bob", "2.00000000")},
                                  OutsideAddress(4), "51.999")};
    // Still incomplete after Alice, so completeness is asked only of Bob's result. Inputs of 50
    // and 2 against an output of 51.999 leave 0.001 as the fee.
    const std::string half{f.rpc("signrawtransactionwithwallet", {raw}, "alice").find_member("hex").get_str()};
    const UniValue whole{f.rpc("signrawtransactionwithwallet", {half}, "bob")};
    if (!whole.find_member("complete").as_bool()) return false;
    s.mixed = f.rpc("sendrawtransaction", {whole.find_member("hex").get_str()}).get_str();
    f.mine(1, OutsideAddress(9));

    s.unconfirmed = send(OutsideAddress(5), "0.5");
    f.broadcast("alice", s.unconfirmed);
    // Not broadcast, unlike the one before: a wallet can abandon a transaction only while it is in
    // neither the pool nor a block.
    s.abandonable = send(OutsideAddress(6), "0.1");

    // A second spend of the same coins reaches the chain through the peer only.
    s.conflicted = send(OutsideAddress(7), "0.2");
    const auto decode = [&](const std::string& txid) {
        return f.rpc("decoderawtransaction", {f.rpc("gettransaction", {txid}, "alice").find_member("hex").get_str()});
    };
    std::vector<std::pair<std::string, int>> inputs;
    int64_t in_value{0};
    const UniValue conflicted{decode(s.conflicted)};
    for (const UniValue& in : conflicted.find_member("vin").element_values()) {
        const std::string prev{in.find_member("txid").get_str()};
        const int n{in.find_member("vout").AsInteger<int>()};
        inputs.emplace_back(prev, n);
        // A decoded input names its coin but not its value, so the value is read from output n of
        // the transaction before it.
        std::string value{decode(prev).find_member("vout").at_index(n).find_member("value").raw_text()};
        // Without the point, "50.00000000" reads as 5000000000, the amount in the smallest unit,
        // and the sum stays in integers.
        std::erase(value, '.');
        in_value += std::stoll(value);
    }
    const int64_t out_value{in_value - 100'000};
    // For 5'000'000'000 in, 100'000 goes to the fee and 4'999'900'000 is left, written
    // "49.99900000". The padding to eight digits matters when the remainder is small: 5'000 must
    // become "00005000".
    const std::string amount{std::to_string(out_value / 100'000'000) + "." +
                             QString("%1").arg(out_value % 100'000'000, 8, 10, QChar('0')).toStdString()};
    const std::string double_raw{SpendTo(f, inputs, OutsideAddress(8), amount)};
    const UniValue signed_double{f.rpc("signrawtransactionwithwallet", {double_raw}, "alice")};
    if (!signed_double.find_member("complete").as_bool()) return false;
    // Given to the peer alone and mined there. Alice's node meets it inside a block, which spends
    // the coins of s.conflicted for good.
    s.double_spend = f.peerRpc("sendrawtransaction", Params({signed_double.find_member("hex").get_str()})).get_str();
    f.peerRpc("generatetoaddress", Params({1, OutsideAddress(9)}));
    if (!f.waitSynced()) return false;

    // An empty block, so the pool keeps its transaction and the coinbase pays 50 exactly.
    s.coinbase_block = f.rpc("generateblock", {f.newAddress("alice"), "[]"}).find_member("hash").get_str();
    // The last block was made on the fixture's own node, so this time it is the peer that has to
    // catch up.
    return f.waitSynced();
}
