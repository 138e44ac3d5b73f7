// One "addr" message with a fresh routable address through the peer
// manager, from a peer's message queue to the send queues of the two peers
// it is forwarded to, with 125 peers taking part in address relay: the
// parsing, the checks, the address manager's insertion and the choice of
// destinations over every peer.
#include <addrman.h>
#include <bench/headers_setup.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <netmessagemaker.h>
#include <node/warnings.h>
#include <test/util/net_peer.h>

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

namespace {

constexpr int RELAY_PEERS{125};

CSerializedNetMsg AddrMsg(const std::vector<CAddress>& addrs)
{
    return MakeSerializedNetMsg(NetMsgType::ADDR, WithParams(ADDR_NETWORK_V1, addrs));
}

void AddressRelayForward(benchmark::State& state)
{
    SelectChainParams(ChainKind::REGTEST);
    const CChainParams& params{CurrentChainParams()};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    const bench::BenchDir dir{"addrrelay"};
    auto chainman{bench::MakeManager(params, dir.path, notifications, interrupt)};
    if (!bench::Load(*chainman)) {
        state.SkipWithError("load failed");
        return;
    }
    const NetGroupManager netgroupman{NetGroupManager::WithoutAsmap()};
    AddrMan addrman{netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    node::Warnings warnings;
    CConnman connman{1, 2, addrman, netgroupman, params};
    CConnman::Options options;
    options.send_buffer_limit = 1 << 30;
    connman.ApplyOptions(options);
    auto peerman{PeerManager::Create(connman, addrman, nullptr, *chainman, nullptr, warnings, {})};

    std::vector<std::unique_ptr<CNode>> peers;
    for (int i = 0; i < RELAY_PEERS; ++i) {
        CNodeOptions node_options;
        // The first peer sends the addresses; it may, without rate limit.
        if (i == 0) node_options.permissions = NetPermissionFlags::Addr;
        const CService addr{std::array<uint8_t, 4>{5, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, 8333};
        auto& node{peers.emplace_back(std::make_unique<CNode>(i, nullptr, CAddress{addr, NODE_NONE}, 0, 0, CService{},
                                                              "", ConnectionType::INBOUND, false, 0,
                                                              std::move(node_options)))};
        peerman->InitializePeer(*node, static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS));
        node->m_peer_version = PROTOCOL_VERSION;
        node->m_common_version = PROTOCOL_VERSION;
        node->m_handshake_done = true;
        test::DeliverMessage(*peerman, *node, AddrMsg({})); // takes part in relay from now on
    }

    uint32_t n{0};
    for (auto _ : state) {
        ++n;
        const CService fresh{std::array<uint8_t, 4>{static_cast<uint8_t>(20 + (n >> 24) % 64),
                                                    static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                                                    static_cast<uint8_t>(n)},
                             8333};
        const CSerializedNetMsg msg{AddrMsg({CAddress{fresh, NODE_NETWORK, NodeClock::Current()}})};
        test::DeliverMessage(*peerman, *peers[0], msg);
    }
    for (const auto& node : peers) peerman->FinalizeNode(*node);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

} // namespace

BENCHMARK(AddressRelayForward)->Unit(benchmark::kMicrosecond);
