#ifndef QUENDAL_TEST_UTIL_RAW_PEER_WAIT_H
#define QUENDAL_TEST_UTIL_RAW_PEER_WAIT_H

#include <chainparams.h>
#include <net.h>
#include <net_processing.h>
#include <netmessagemaker.h>
#include <protocol.h>
#include <streams.h>
#include <test/util/net_peer.h>
#include <util/time.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace test {

/** A complete "version" from a test peer with the given services and relay flag. */
inline CSerializedNetMsg TestVersionMsg(ServiceFlags services, bool relay, const std::string& user_agent = "/raw:1/",
                                        int32_t version = PROTOCOL_VERSION)
{
    const std::array<uint8_t, 26> addr{};
    return MakeSerializedNetMsg(NetMsgType::VERSION, version, uint64_t{services}, NodeClock::Current(), addr, addr,
                                uint64_t{0x5151}, user_agent, int32_t{0}, uint8_t{relay});
}

/** The entries of an "inv", "getdata" or "notfound". */
inline std::vector<CInv> ReadInvs(const CNetMessage& msg)
{
    DataStream body{Payload(msg)};
    std::vector<CInv> invs;
    body >> invs;
    return invs;
}

/** A raw test peer on one end of a loopback connection to a node, speaking
 *  V1 framing; owns the descriptor. */
class V1TestPeer
{
public:
    explicit V1TestPeer(int fd) : m_fd{fd}, m_raw{fd, m_transport} {}
    ~V1TestPeer() { close(m_fd); }
    V1TestPeer(const V1TestPeer&) = delete;
    V1TestPeer& operator=(const V1TestPeer&) = delete;

    bool Send(CSerializedNetMsg msg) { return m_raw.Send(std::move(msg)); }
    /** Reads what arrives within timeout; false once the node closed the connection. */
    bool Pump(std::chrono::milliseconds timeout) { return m_raw.Pump(timeout); }
    std::optional<CNetMessage> TryReceive() { return m_raw.TryReceive(); }
    /** The next message, waiting up to 30 s; empty when the connection closed. */
    std::optional<CNetMessage> Receive() { return m_raw.Receive(); }

    /** Messages up to and including the first of type (their types into
     *  seen); empty when the connection closed first or 30 s passed. */
    std::optional<CNetMessage> ReceiveType(const std::string& type, std::vector<std::string>* seen = nullptr)
    {
        while (auto msg{Receive()}) {
            if (seen) seen->push_back(msg->m_msg_type);
            if (msg->m_msg_type == type) return msg;
        }
        return std::nullopt;
    }

    /** Our "version" as a full node, the node's reply up to "verack", then our "verack". */
    bool Handshake(int32_t version = PROTOCOL_VERSION)
    {
        const auto services{static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS)};
        return Send(TestVersionMsg(services, /*relay=*/true, "/raw:1/", version)) &&
               ReceiveType(NetMsgType::VERACK) && Send(NetMsg(NetMsgType::VERACK));
    }

    /** Whether the node closes the connection within 30 s; what it sent meanwhile goes into seen. */
    bool Closed(std::vector<std::string>* seen = nullptr)
    {
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
        while (std::chrono::steady_clock::now() < deadline) {
            if (!Pump(std::chrono::milliseconds{50})) return true;
            while (auto msg{TryReceive()}) {
                if (seen) seen->push_back(msg->m_msg_type);
            }
        }
        return false;
    }

    /** A "getheaders" round trip: the node is still there and has handled
     *  everything sent before. */
    bool Alive()
    {
        const std::vector<uint256> genesis{CurrentChainParams().GenesisBlock().BlockHash()};
        return Send(MakeSerializedNetMsg(NetMsgType::GETHEADERS, int32_t{PROTOCOL_VERSION}, genesis, uint256{})) &&
               ReceiveType(NetMsgType::HEADERS).has_value();
    }

private:
    int m_fd;
    V1Transport m_transport{0};
    RawPeer m_raw;
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_RAW_PEER_WAIT_H
