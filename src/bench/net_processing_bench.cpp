// One "headers" message of 2,000 headers through the peer manager, from the
// message queue of a peer to the block index: the target and continuity
// checks, the proof of work of every header and their acceptance. Beside it,
// the 2,000 yespower hashes alone that the yespower-era check costs.
#include <addrman.h>
#include <bench/headers_setup.h>
#include <chainparamsbase.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <netmessagemaker.h>
#include <node/warnings.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

// Every round needs a fresh directory, chain manager and peer manager, because accepting the
// headers changes the block index and a second round would meet headers it already knows. Building
// and tearing these down happens with the clock paused; only ProcessMessages is timed.
void ProcessHeaders2000(benchmark::State& state, bool yespower)
{
    SelectChainParams(ChainKind::MAIN); // the peer records take the message start from it
    const bench::EasedMainParams params{yespower};
    // Mining and serialising are done once, before the loop; each round copies the same payload
    // into a new message.
    const std::vector<CBlockHeader> headers{bench::MineHeaders(params)};
    const std::vector<unsigned char> payload{MakeHeadersMsg(headers).m_bytes};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    const NetGroupManager netgroupman{NetGroupManager::WithoutAsmap()};
    AddrMan addrman{netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    node::Warnings warnings;
    // Never started: the message is put straight into the peer's queue and processed on this
    // thread, without sockets.
    CConnman connman{1, 2, addrman, netgroupman, params};
    const CAddress addr{*ResolveService("1.2.3.4", 8333, false), NODE_NONE};
    for (auto _ : state) {
        state.PauseTiming();
        auto dir{std::make_unique<bench::BenchDir>(yespower ? "peerman_yespower" : "peerman_sha256")};
        auto chainman{bench::MakeManager(params, dir->path, notifications, interrupt)};
        BlockValidationState activated;
        // The chain must be loaded and its genesis block activated before a peer manager is built
        // on it; activation is skipped if loading fails.
        if (!bench::Load(*chainman) || !chainman->GetActiveChainstate().ActivateBestChain(activated)) {
            state.SkipWithError("load failed");
            break;
        }
        auto peerman{PeerManager::Create(connman, addrman, nullptr, *chainman, nullptr, warnings, {})};
        CNode node{0, nullptr, addr, 0, 0, CService{}, "", ConnectionType::INBOUND, false, 0, CNodeOptions{}};
        peerman->InitializePeer(node, static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS));
        // These two fields are set by hand because no version handshake takes place, and a peer
        // that has not completed one would not have its headers processed.
        node.m_peer_version = PROTOCOL_VERSION;
        node.m_handshake_done = true;
        CNetMessage msg;
        msg.m_msg_type = NetMsgType::HEADERS;
        msg.m_body = DataStream{payload};
        msg.m_body_size = static_cast<uint32_t>(payload.size());
        // The queue's byte count must match what it holds, and has to be taken before the next
        // line moves the message away.
        node.m_process_queue_bytes = msg.MemoryUsage();
        node.m_process_queue.push_back(std::move(msg));
        std::atomic<bool> stop{false};
        state.ResumeTiming();

        peerman->ProcessMessages(node, stop);

        state.PauseTiming();
        {
            MutexLockScope lock{cs_main};
            // Genesis has height 0, so a best header at height HEADERS means the whole batch was
            // accepted. A refused header would leave the height short.
            if (!chainman->m_best_header || chainman->m_best_header->nHeight != static_cast<int>(bench::HEADERS)) {
                state.SkipWithError("headers not accepted");
            }
        }
        // The order matters: the peer is finalised while its manager exists, the peer manager goes
        // before the chain manager it refers to, and the directory goes last because the chain
        // manager keeps files in it. Resetting explicitly keeps the destructors out of the timed
        // part.
        peerman->FinalizeNode(node);
        peerman.reset();
        chainman.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bench::HEADERS));
}

void ProcessHeaders2000Sha256(benchmark::State& state) { ProcessHeaders2000(state, false); }
void ProcessHeaders2000Yespower(benchmark::State& state) { ProcessHeaders2000(state, true); }

// The yespower hashes of the same 2,000 headers, one after another.
void YespowerHash2000(benchmark::State& state)
{
    const bench::EasedMainParams params{true};
    // Built with the same yespower setting as the full run, so the two times can be set against
    // each other.
    const std::vector<CBlockHeader> headers{bench::MineHeaders(params)};
    for (auto _ : state) {
        for (const CBlockHeader& header : headers) benchmark::DoNotOptimize(YespowerHeaderHash(header));
    }
    // Counts headers, not rounds, so the rate is in hashes per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * headers.size()));
}

} // namespace

BENCHMARK(ProcessHeaders2000Sha256)->Unit(benchmark::kMillisecond);
// A fixed single round stops the library from repeating the slow yespower run to find an iteration
// count.
BENCHMARK(ProcessHeaders2000Yespower)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(YespowerHash2000)->Unit(benchmark::kMillisecond)->Iterations(1);
