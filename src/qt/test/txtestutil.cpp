#include <qt/test/txtestutil.h>

#include <uint256.h>

#include <QByteArray>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <stdexcept>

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
    peer_name = name;
    peer_rpc_port = FreeLoopbackPort();
    return startPeer(name, {"-server=1", QString("-rpcport=%1").arg(peer_rpc_port), "-rpcbind=127.0.0.1",
                            "-rpcallowip=127.0.0.1", "-fallbackfee=0.0002"}) &&
           WaitFor(
               [&] {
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
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray body{reply->readAll()};
    reply->deleteLater();
    UniValue answer;
    if (!answer.parse_json(body.toStdString()) || !answer.is_object()) {
        throw std::runtime_error("peer " + method + ": no reply (" + body.toStdString() + ")");
    }
    const UniValue& error{answer.find_member("error")};
    if (!error.is_null()) throw std::runtime_error("peer " + method + ": " + error.serialize());
    return answer.find_member("result");
}

bool TxTestFixture::waitSynced(int timeout_ms)
{
    return WaitFor(
        [&] {
            try {
                return peerRpc("getbestblockhash").get_str() == node().tipBlockHash().ToHexString();
            } catch (const std::exception&) {
                return false;
            }
        },
        timeout_ms);
}
