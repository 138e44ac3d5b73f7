/*
 * Measures two parts of transaction download: the table that decides which peer to ask for an
 * announced transaction, and the pool that holds orphans under a limit. Hashes, announcers and
 * orphans are drawn before the timed loops from a deterministic generator, so repeated runs do the
 * same work. The table is rebuilt in each round, while the orphan pool lives on across rounds and
 * is replaced only when the prepared transactions run out.
 */
#include <node/txorphanage.h>
#include <primitives/transaction.h>
#include <random/random.h>
#include <script/script.h>
#include <txrequest.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;

uint256 RandomHash(FastRandomContext& rng)
{
    uint256 h;
    rng.FillBytes(std::span<unsigned char>{h.data(), h.size()});
    return h;
}

// 100 peers announce overlapping sets of transactions; each is requested
// from one peer and answered, as on a busy node.
void TxRequestAnnounce(benchmark::State& state)
{
    constexpr int PEERS{100};
    constexpr int HASHES{2000};
    constexpr int ANNOUNCERS{8}; // peers per transaction
    FastRandomContext rng{true};
    std::vector<uint256> hashes;
    std::vector<std::vector<NodeId>> announcers(HASHES);
    for (int i{0}; i < HASHES; ++i) {
        hashes.push_back(RandomHash(rng));
        // Peers are drawn independently, so one peer may come up twice for the same transaction.
        for (int j{0}; j < ANNOUNCERS; ++j) announcers[i].push_back(static_cast<NodeId>(rng.UniformBelow(uint64_t{PEERS})));
    }
    for (auto _ : state) {
        TxRequestTable table;
        // Time is simulated. Announcements made at 1 s become due at 3 s, and the clock then jumps
        // to 4 s, so none is still waiting when the peers are asked.
        std::chrono::microseconds now{1s};
        for (int i{0}; i < HASHES; ++i) {
            for (const NodeId peer : announcers[i]) {
                table.AddAnnouncement(peer, Wtxid::FromUint256(hashes[i]), peer % 4 == 0, now + 2s);
            }
        }
        now += 3s;
        for (NodeId peer{0}; peer < PEERS; ++peer) {
            for (const GenTxid& g : table.TakeRequestable(peer, now)) {
                // The request would expire at 64 s, but it is answered at once and the clock does
                // not move again.
                table.MarkRequested(peer, g.ToUint256(), now + 60s);
                table.MarkResponded(peer, g.ToUint256());
            }
        }
        for (NodeId peer{0}; peer < PEERS; ++peer) table.DropPeer(peer);
        benchmark::DoNotOptimize(table.Size());
    }
    state.SetItemsProcessed(state.iterations() * HASHES * ANNOUNCERS);
}
BENCHMARK(TxRequestAnnounce)->Unit(benchmark::kMillisecond);

CTransactionRef MakeOrphan(FastRandomContext& rng, size_t inputs)
{
    CMutableTransaction tx;
    for (size_t i{0}; i < inputs; ++i) tx.vin.emplace_back(COutPoint{Txid::FromUint256(RandomHash(rng)), 0});
    tx.vout.emplace_back(1000, CScript(std::vector<unsigned char>(200, OP_1)));
    return MakeTransactionRef(std::move(tx));
}

// Adds orphans to a full pool from 100 peers, each addition evicting.
void OrphanageAddWithEviction(benchmark::State& state)
{
    constexpr int PEERS{100};
    FastRandomContext rng{true};
    std::vector<CTransactionRef> txs;
    // Input counts cycle from 1 to 12, so the orphans differ in size.
    for (int i{0}; i < 6000; ++i) txs.push_back(MakeOrphan(rng, 1 + i % 12));
    auto pool{node::CreateOrphanPool()};
    size_t next{0};
    const auto add{[&] {
        // As 6000 is a multiple of 100, a transaction comes from the same peer on every pass:
        // number 205 is always sent by peer 5.
        pool->AddTx(txs[next % txs.size()], static_cast<NodeId>(next % PEERS));
        ++next;
    }};
    while (pool->TotalLatency() + 20 < pool->GlobalLatencyLimit()) add();
    for (auto _ : state) {
        // After 6000 additions the same pairs of transaction and peer would come round again and
        // could still be in the pool. A new pool is filled with the timer paused, so that the
        // timed additions bring in new entries.
        if (next % txs.size() == 0) {
            state.PauseTiming();
            pool = node::CreateOrphanPool();
            while (pool->TotalLatency() + 20 < pool->GlobalLatencyLimit()) add();
            state.ResumeTiming();
        }
        add();
    }
    benchmark::DoNotOptimize(pool->AnnouncementCount());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OrphanageAddWithEviction);

} // namespace
