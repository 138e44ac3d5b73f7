#ifndef QUENDAL_TEST_UTIL_PEERMAN_NODE_H
#define QUENDAL_TEST_UTIL_PEERMAN_NODE_H

#include <addrman.h>
#include <banman.h>
#include <chain.h>
#include <net.h>
#include <net_processing.h>
#include <netaddress.h>
#include <netbase.h>
#include <netgroup.h>
#include <netmessagemaker.h>
#include <node/warnings.h>
#include <test/util/chainstate_harness.h>
#include <test/util/pool_entries.h>
#include <test/util/key_context.h>
#include <test/util/loopback_server.h>
#include <test/util/net_peer.h>
#include <test/util/raw_http_client.h>
#include <util/scheduler.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace test {

/** One node in the test process: a regression-test chain whose validation
 *  events run on a scheduler thread, a ban manager, the connection manager
 *  listening on a loopback port and the peer manager over them. */
class PeerNode
{
public:
    /** With pool_opts the node has a memory pool of those options. */
    explicit PeerNode(const std::string& name, PeerManagerOptions opts = {},
                      std::unique_ptr<const CChainParams> params = nullptr,
                      const std::optional<kernel::MemPoolOptions>& pool_opts = std::nullopt)
        : mempool{pool_opts ? MakeTestPool(*pool_opts) : nullptr},
          chain{name, &signals, 1, std::move(params), /*prune_target_bytes=*/0, mempool.get()}
    {
        m_scheduler_thread = std::thread{[this] { m_scheduler.ServeQueue(); }};
        banman = std::make_unique<BanMan>(chain.harness.DataDir() / "banlist", nullptr, 24 * 60 * 60);
        connman = std::make_unique<CConnman>(1, 2, addrman, netgroupman, CurrentChainParams());
        opts.deterministic_random = true;
        peerman = PeerManager::Create(*connman, addrman, banman.get(), chain.Manager(), mempool.get(), warnings, opts);
        signals.RegisterValidationInterface(peerman.get());
        const CBlockIndex* tip{chain.Tip()};
        peerman->SetBestBlockInfo(tip->nHeight, std::chrono::seconds{tip->GetBlockTime()});
        port = FreeLoopbackPort();
        options = LoopbackConnmanOptions(port, peerman.get());
        options.ban_manager = banman.get();
    }

    ~PeerNode()
    {
        connman->RaiseInterrupt();
        connman->JoinThreads();
        connman->StopNodes();
        signals.RemoveSubscriber(peerman.get());
        signals.SyncWithValidationInterfaceQueue();
        m_scheduler.StopService();
        m_scheduler_thread.join();
        connman.reset();
        peerman.reset();
    }

    PeerNode(const PeerNode&) = delete;
    PeerNode& operator=(const PeerNode&) = delete;

    bool Start() { return connman->Start(m_scheduler, options); }

    /** Opens a connection of type to other's listening port. */
    bool ConnectTo(const PeerNode& other, ConnectionType type = ConnectionType::OUTBOUND_FULL_RELAY)
    {
        return connman->OpenPeerConnection(CAddress{*ResolveService("127.0.0.1", other.port, false), NODE_NONE},
                                           /*count_failure=*/false, {}, /*dest=*/"", type, /*use_v2transport=*/false);
    }

    /** Hands one end of a fresh loopback TCP connection to the connection
     *  manager as an inbound peer claiming peer_addr; the other end's descriptor. */
    int AddInbound(const CService& peer_addr, NetPermissionFlags permissions = NetPermissionFlags::None)
    {
        uint16_t listen_port{0};
        const int listener{ListenOnFreeLoopbackPort(listen_port, 1)};
        const int client{ConnectLoopback(listen_port)};
        const int accepted{accept(listener, nullptr, nullptr)};
        close(listener);
        connman->CreateNodeFromAcceptedSocket(std::make_unique<Sock>(accepted), permissions,
                                              *ResolveService("127.0.0.1", port, false), peer_addr);
        return client;
    }

    const uint256 TipHash()
    {
        MutexLockScope lock{cs_main};
        return chain.Manager().ActiveTip()->GetBlockHash();
    }

    CScheduler m_scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(m_scheduler)};
    std::unique_ptr<CTxMemPool> mempool;
    TestChain chain;
    NetGroupManager netgroupman{NetGroupManager::WithoutAsmap()};
    AddrMan addrman{netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    std::unique_ptr<BanMan> banman;
    node::Warnings warnings;
    std::unique_ptr<CConnman> connman;
    std::unique_ptr<PeerManager> peerman;
    CConnman::Options options;
    uint16_t port{0};

private:
    std::thread m_scheduler_thread;
};

/** Base of suites around one node on a regression-test chain, with a data
 *  directory of its own. */
class PeerNodeTest : public KeyContextTest
{
protected:
    /** Creates (but does not start) the node; with recent_clock at a mock
     *  time a little after the genesis block, so that mined blocks are recent. */
    void MakeNode(const std::string& name, PeerManagerOptions opts = {}, bool recent_clock = true,
                  const std::optional<kernel::MemPoolOptions>& pool_opts = std::nullopt)
    {
        SelectChainParams(ChainKind::REGTEST);
        if (recent_clock) SetMockTime(std::chrono::seconds{CurrentChainParams().GenesisBlock().nTime + 600 * 3000});
        m_datadir = std::make_unique<TempDataDir>();
        node = std::make_unique<PeerNode>(name, std::move(opts), nullptr, pool_opts);
    }
    void TearDown() override
    {
        node.reset();
        m_datadir.reset();
        g_proxy_interrupt.Clear();
        SetMockTime(std::chrono::seconds{0});
    }

    std::unique_ptr<TempDataDir> m_datadir;
    std::unique_ptr<PeerNode> node;
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_PEERMAN_NODE_H
