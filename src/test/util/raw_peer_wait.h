#ifndef QUENDAL_TEST_UTIL_RAW_PEER_WAIT_H
#define QUENDAL_TEST_UTIL_RAW_PEER_WAIT_H

#include <chainparams.h>
#include <net.h>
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

/** A V1 test peer on one end of a loopback connection; owns the descriptor. */
class V1TestPeer
{
public:
    explicit V1TestPeer(int fd) : m_fd{fd}, m_raw{fd, m_transport} {}
    ~V1TestPeer() { close(m_fd); }
    V1TestPeer(const V1TestPeer&) = delete;
    V1TestPeer& operator=(const V1TestPeer&) = delete;

    bool Send(CSerializedNetMsg msg) { return m_raw.Send(std::move(msg)); }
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

    /** Whether the node closes the connection within 30 s; what it sent meanwhile goes into seen. */
    bool Closed(std::vector<std::string>* seen = nullptr)
    {
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
        while (std::chrono::steady_clock::now() < deadline) {
            if (!m_raw.Pump(std::chrono::milliseconds{50})) return true;
            while (auto msg{m_raw.TryReceive()}) {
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
        return Send(MakeSerializedNetMsg(NetMsgType::GETHEADERS, int32_t{70016}, genesis, uint256{})) &&
               ReceiveType(NetMsgType::HEADERS).has_value();
    }

private:
    int m_fd;
    V1Transport m_transport{0};
    RawPeer m_raw;
};

/** A complete "version" from a test peer with the given services and relay flag. */
inline CSerializedNetMsg TestVersionMsg(ServiceFlags services, bool relay, const std::string& user_agent = "/raw:1/",
                                        int32_t version = 70016)
{
    const std::array<uint8_t, 26> addr{};
    return MakeSerializedNetMsg(NetMsgType::VERSION, version, uint64_t{services}, NodeClock::Current(), addr, addr,
                                uint64_t{0x5151}, user_agent, int32_t{0}, uint8_t{relay});
}

/** The payload of a message as bytes. */
inline std::vector<unsigned char> Payload(const CNetMessage& msg)
{
    const auto* p{reinterpret_cast<const unsigned char*>(msg.m_body.data())};
    return {p, p + msg.m_body.size()};
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_RAW_PEER_WAIT_H
