#ifndef QUENDAL_TEST_UTIL_CONNMAN_FIXTURE_H
#define QUENDAL_TEST_UTIL_CONNMAN_FIXTURE_H

#include <addrman.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <net.h>
#include <netgroup.h>
#include <test/util/key_context.h>
#include <test/util/net_peer.h>
#include <tinyformat/tinyformat.h>
#include <util/scheduler.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <memory>

namespace test {

// One connection manager driven against raw test peers on loopback.
class ConnmanTest : public test::KeyContextTest
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainKind::REGTEST);
        m_datadir = std::make_unique<test::TempDataDir>();
        m_connman = std::make_unique<CConnman>(1, 2, m_addrman, m_netgroupman, CurrentChainParams());
        m_proc.connman = m_connman.get();
        m_options.msgproc = &m_proc;
        m_options.max_connections = 125;
        m_options.send_buffer_limit = 1000 * 1000;
        m_options.receive_flood_limit = 5000 * 1000;
        m_options.outbound_from_addrman = false;
    }
    void TearDown() override
    {
        m_connman.reset();
        m_datadir.reset();
        g_proxy_interrupt.Clear(); // raised by the stop
        SetMockTime(std::chrono::seconds{0});
    }

    void Start() { ASSERT_TRUE(m_connman->Start(m_scheduler, m_options)); }
    void Stop()
    {
        m_connman->RaiseInterrupt();
        m_connman->JoinThreads();
        m_connman->StopNodes();
    }
    // A manager of other network parameters in place of the first one.
    void UseParams(const CChainParams& params)
    {
        m_connman = std::make_unique<CConnman>(1, 2, m_addrman, m_netgroupman, params);
        m_proc.connman = m_connman.get();
    }

    // An outbound connection to 127.0.0.1:port by name, so that several
    // loopback peers that differ only in the port may coexist.
    bool Dial(uint16_t port, ConnectionType type, bool v2, SlotGrant&& grant = {})
    {
        return m_connman->OpenPeerConnection(CAddress{}, /*count_failure=*/false, std::move(grant),
                                             tfm::format("127.0.0.1:%d", port), type, v2);
    }

    CNode* OnlyPeer()
    {
        std::lock_guard lock{m_connman->m_peers_mutex};
        CNode* found{nullptr};
        m_connman->ForEachConnectedNode([&](CNode& node) { found = &node; });
        return found;
    }

    // Reads a peer under the manager's peer lock, which removing it takes
    // too: the read is then ordered before the peer is deleted, also for
    // ThreadSanitizer, which cannot see the order a closing socket gives.
    template <typename F>
    auto ReadPeer(const CNode& node, F read)
    {
        std::lock_guard lock{m_connman->m_peers_mutex};
        return read(node);
    }

    NetGroupManager m_netgroupman{NetGroupManager::WithoutAsmap()};
    AddrMan m_addrman{m_netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    std::unique_ptr<test::TempDataDir> m_datadir;
    test::EchoProcessor m_proc;
    CScheduler m_scheduler;
    CConnman::Options m_options;
    std::unique_ptr<CConnman> m_connman;
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_CONNMAN_FIXTURE_H
