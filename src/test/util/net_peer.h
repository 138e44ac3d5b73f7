#ifndef QUENDAL_TEST_UTIL_NET_PEER_H
#define QUENDAL_TEST_UTIL_NET_PEER_H

#include <chainparamsbase.h>
#include <common/args.h>
#include <net.h>
#include <netbase.h>
#include <netmessagemaker.h>
#include <transport.h>
#include <util/fs.h>
#include <util/time.h>

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

namespace test {

/** Options of a connection manager that listens on a loopback port and
 *  dials nobody on its own. */
inline CConnman::Options LoopbackConnmanOptions(uint16_t port, NetEventsInterface* msgproc)
{
    CConnman::Options options;
    options.local_services = static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS);
    options.msgproc = msgproc;
    options.max_connections = 125;
    options.send_buffer_limit = 5'000'000;
    options.receive_flood_limit = 5'000'000;
    options.outbound_from_addrman = false;
    options.bind_addresses = {*ResolveService("127.0.0.1", port, false)};
    return options;
}

inline CSerializedNetMsg NetMsg(const std::string& type, std::vector<unsigned char> payload = {})
{
    CSerializedNetMsg msg;
    msg.m_msg_type = type;
    msg.m_bytes = std::move(payload);
    return msg;
}

/** A full "version" from a peer with empty addresses, dated now. */
inline CSerializedNetMsg VersionMsg(int32_t version, uint64_t services, uint64_t nonce, bool relay = true,
                                    const std::string& user_agent = "/direct:1/")
{
    const std::array<uint8_t, 26> empty_addr{};
    return MakeSerializedNetMsg(NetMsgType::VERSION, version, services, NodeClock::Current(), empty_addr, empty_addr,
                                nonce, user_agent, int32_t{0}, uint8_t{relay});
}

/** The payload of a message as bytes. */
inline std::vector<unsigned char> Payload(const CNetMessage& msg)
{
    const auto* p{reinterpret_cast<const unsigned char*>(msg.m_body.data())};
    return {p, p + msg.m_body.size()};
}

/** Hands msg to the message processor as received from node, without a
 *  socket, and lets it process everything queued. */
inline void DeliverMessage(NetEventsInterface& proc, CNode& node, const CSerializedNetMsg& msg)
{
    CNetMessage received;
    received.m_msg_type = msg.m_msg_type;
    received.m_body = DataStream{msg.m_bytes};
    received.m_body_size = static_cast<uint32_t>(msg.m_bytes.size());
    {
        std::lock_guard lock{node.m_process_queue_mutex};
        node.m_process_queue_bytes += received.MemoryUsage();
        node.m_process_queue.push_back(std::move(received));
    }
    std::atomic<bool> interrupt{false};
    while (proc.ProcessMessages(node, interrupt)) {}
}

/** The far end of a connection, speaking through its own transport on a
 *  blocking descriptor: the test side of a loopback exchange. */
class RawPeer
{
public:
    RawPeer(int fd, Transport& transport) : m_fd{fd}, m_transport{transport} {}

    /** Writes whatever the transport has to send. False when the socket failed. */
    bool Flush()
    {
        for (;;) {
            const auto chunk{m_transport.PeekBytesToSend(false)};
            if (chunk.bytes.empty()) return true;
            // As the node does: a header leaves together with its payload.
            const ssize_t n{send(m_fd, chunk.bytes.data(), chunk.bytes.size(), MSG_NOSIGNAL | (chunk.more ? MSG_MORE : 0))};
            if (n <= 0) return false;
            m_transport.MarkBytesSent(static_cast<size_t>(n));
        }
    }

    /** Reads what arrives within timeout into the transport. False on close or a protocol error. */
    bool Pump(std::chrono::milliseconds timeout)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return true;
        uint8_t buf[65536];
        const ssize_t n{recv(m_fd, buf, sizeof(buf), 0)};
        if (n <= 0) return false;
        std::span<const uint8_t> bytes{buf, static_cast<size_t>(n)};
        while (!bytes.empty()) {
            if (!m_transport.ConsumeReceivedBytes(bytes)) return false;
            if (m_transport.HasCompleteMessage()) {
                bool reject{false};
                CNetMessage msg{m_transport.GetReceivedMessage(std::chrono::microseconds{0}, reject)};
                if (!reject) m_received.push_back(std::move(msg));
            }
        }
        return Flush();
    }

    /** Queues msg once the transport takes it (an encrypted one after the handshake). */
    bool Send(CSerializedNetMsg msg)
    {
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
        while (!m_transport.QueueMessageToSend(msg)) {
            if (!Flush() || !Pump(std::chrono::milliseconds{10})) return false;
            if (std::chrono::steady_clock::now() > deadline) return false;
        }
        return Flush();
    }

    /** The oldest message received so far, without waiting. */
    std::optional<CNetMessage> TryReceive()
    {
        if (m_received.empty()) return std::nullopt;
        CNetMessage msg{std::move(m_received.front())};
        m_received.pop_front();
        return msg;
    }
    /** The next message, waiting up to 30 s. */
    std::optional<CNetMessage> Receive()
    {
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
        while (m_received.empty()) {
            if (!Pump(std::chrono::milliseconds{50}) || std::chrono::steady_clock::now() > deadline) return std::nullopt;
        }
        return TryReceive();
    }

private:
    int m_fd;
    Transport& m_transport;
    std::deque<CNetMessage> m_received;
};

/** A message processor for tests: answers "version" with "verack" (and
 *  counts the handshake done), "ping" with "pong" of the same payload, and
 *  records every message type it takes. While held it takes nothing. */
class EchoProcessor : public NetEventsInterface
{
public:
    CConnman* connman{nullptr};

    void InitializePeer(CNode& node, NodeServiceFlags) override
    {
        std::lock_guard lock{m_mutex};
        ++initialized;
        nodes.push_back(&node);
    }
    /** The i-th peer initialized; valid until it is finalized. */
    CNode* Node(size_t i)
    {
        std::lock_guard lock{m_mutex};
        return i < nodes.size() ? nodes[i] : nullptr;
    }
    void FinalizeNode(const CNode&) override
    {
        std::lock_guard lock{m_mutex};
        ++finalized;
        m_cv.notify_all();
    }
    bool HasDesiredServices(NodeServiceFlags) override { return true; }
    bool ProcessMessages(CNode& node, std::atomic<bool>&) override
    {
        if (held) return false;
        auto next{node.TakeNextMessage()};
        if (!next) return false;
        CNetMessage& msg{next->first};
        if (msg.m_msg_type == NetMsgType::VERSION) {
            connman->PushMessage(node, NetMsg(NetMsgType::VERACK));
            node.m_handshake_done = true;
        } else if (msg.m_msg_type == NetMsgType::PING) {
            connman->PushMessage(node, NetMsg(NetMsgType::PONG, Payload(msg)));
        }
        {
            std::lock_guard lock{m_mutex};
            types.push_back(msg.m_msg_type);
        }
        m_cv.notify_all();
        return next->second;
    }
    bool SendMessages(CNode&) override { return false; }

    /** Waits up to 30 s for pred (evaluated under the lock). */
    template <typename Pred>
    bool WaitFor(Pred pred)
    {
        std::unique_lock lock{m_mutex};
        return m_cv.wait_for(lock, std::chrono::seconds{30}, pred);
    }

    std::atomic<bool> held{false};
    int initialized{0};             // guarded by m_mutex
    int finalized{0};               // guarded by m_mutex
    std::vector<CNode*> nodes;      // guarded by m_mutex
    std::vector<std::string> types; // guarded by m_mutex

    std::mutex m_mutex;
    std::condition_variable m_cv;
};

/** A fresh data directory for the process-wide option store (with the
 *  selected network's sub-directory), removed again on destruction. */
class TempDataDir
{
public:
    TempDataDir()
    {
        std::random_device rd;
        m_dir = fs::temp_directory_path() / ("quendal_net_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(m_dir / CurrentBaseChainParams().dataDir);
        g_option_store.WithLayersLocked([&](common::SettingsLayers& layers) {
            layers.command_line["datadir"] = {common::SettingsValue{fs::PathToUtf8(m_dir)}};
        });
        g_option_store.ForgetCachedPaths();
    }
    ~TempDataDir()
    {
        g_option_store.WithLayersLocked([](common::SettingsLayers& layers) { layers.command_line.erase("datadir"); });
        g_option_store.ForgetCachedPaths();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    TempDataDir(const TempDataDir&) = delete;
    TempDataDir& operator=(const TempDataDir&) = delete;

    fs::path NetDir() const { return m_dir / CurrentBaseChainParams().dataDir; }

private:
    fs::path m_dir;
};

/** Waits up to 30 s for a condition polled every few milliseconds. */
template <typename Pred>
bool Eventually(Pred pred)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    return true;
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_NET_PEER_H
