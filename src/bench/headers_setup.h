#ifndef QUENDAL_BENCH_HEADERS_SETUP_H
#define QUENDAL_BENCH_HEADERS_SETUP_H

// Chain state managers over scratch directories and chains of mined headers,
// shared by the header benchmarks.

#include <chain.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <kernel/caches.h>
#include <kernel/notifications_interface.h>
#include <node/chainstate.h>
#include <pow.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace bench {

inline constexpr size_t HEADERS{2'000};
//! The easiest target a compact form gives without exceeding 256 bits: nearly every hash meets it.
inline constexpr uint32_t EASIEST_BITS{0x2100ffff};

/** A scratch data directory, removed again with the object. */
struct BenchDir {
    const fs::path path;
    explicit BenchDir(const std::string& name)
        : path{fs::temp_directory_path() / ("quendal_bench_" + name + "_" + std::to_string(::getpid()))}
    {
        fs::remove_all(path);
        fs::create_directories(path / "blocks");
    }
    ~BenchDir() { fs::remove_all(path); }
};

/** A chain state manager over dir as start-up creates it, before loading. */
inline std::unique_ptr<ChainstateManager> MakeManager(const CChainParams& params, const fs::path& dir,
                                               kernel::Notifications& notifications,
                                               const util::SignalInterrupt& interrupt)
{
    return std::make_unique<ChainstateManager>(
        interrupt,
        ChainstateManagerOptions{.chainparams = params,
                                 .data_directory = dir,
                                 .check_block_index = 0,
                                 .kernel_notifications = notifications},
        kernel::BlockManagerOpts{
            .chain_params = params,
            .blocks_directory = dir / "blocks",
            .kernel_notifications = notifications,
            .tree_db_params = DBParams{.db_path = dir / "blocks" / "index", .cache_size_bytes = 2 << 20}});
}

inline bool Load(ChainstateManager& chainman)
{
    const kernel::CacheSizes sizes{.block_tree_db = 2 << 20, .coins_db = 8 << 20, .coins = 64 << 20};
    return node::LoadChainstate(chainman, sizes, {}).first == node::ChainstateLoadStatus::Success;
}

/** The main network's rules with the easiest limit and a genesis block at
 *  it, ASERT and the rtt rule from height 1, and yespower from height 1
 *  or never; so that headers under them can be made here. */
class EasedMainParams : public CChainParams
{
public:
    explicit EasedMainParams(bool yespower) : CChainParams{*CChainParams::ForMain()}
    {
        consensus.powLimit = uint256{"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"};
        consensus.powAllowMinDifficulty = false;
        consensus.asertActivationHeight = 1;
        consensus.rttActivationHeight = 1;
        consensus.yespowerActivationHeight = yespower ? 1 : Consensus::NEVER_ACTIVE_HEIGHT;
        consensus.yespowerAnchorBits = EASIEST_BITS;
        consensus.pinnedBlockHashes.clear();
        const uint32_t start{static_cast<uint32_t>(NodeClock::Current() - 600 * (HEADERS + 10))};
        genesis = CreateGenesisBlock(start, 0, EASIEST_BITS, 1, 50 * COIN);
        while (!CheckHashAgainstTarget(genesis.GetHash(), genesis.nBits, consensus)) ++genesis.nNonce;
        consensus.hashGenesisBlock = genesis.GetHash();
    }
};

/** HEADERS headers on the genesis block, each with the target the rules
 *  require and meeting it by the proof of work of its height. The proofs are
 *  checked on all threads, since a yespower hash takes milliseconds. */
inline std::vector<CBlockHeader> MineHeaders(const CChainParams& params)
{
    const Consensus::Params& consensus{params.GetConsensus()};
    std::vector<CBlockHeader> headers(HEADERS);
    std::vector<std::unique_ptr<CBlockIndex>> entries;
    std::vector<uint256> hashes(HEADERS + 1);
    hashes[0] = params.GenesisBlock().GetHash();
    entries.push_back(std::make_unique<CBlockIndex>(params.GenesisBlock()));
    entries[0]->phashBlock = &hashes[0];

    size_t from{0};
    while (from < HEADERS) {
        // Chain the headers from `from` on, assuming their nonces pass.
        entries.resize(from + 1);
        for (size_t i = from; i < HEADERS; ++i) {
            CBlockHeader& h{headers[i]};
            h.nVersion = 4;
            h.hashPrevBlock = hashes[i];
            h.nTime = entries[i]->nTimestamp + 600;
            if (i > from) h.nNonce = 0;
            h.nBits = NextWorkRequired(entries[i].get(), &h, consensus);
            hashes[i + 1] = h.GetHash();
            auto entry{std::make_unique<CBlockIndex>(h)};
            entry->phashBlock = &hashes[i + 1];
            entry->pprev = entries[i].get();
            entry->nHeight = static_cast<int>(i + 1);
            entry->LinkSkip();
            entries.push_back(std::move(entry));
        }
        std::atomic<size_t> next{from};
        std::atomic<size_t> first_bad{HEADERS};
        std::vector<std::thread> workers;
        const unsigned threads{std::clamp(std::thread::hardware_concurrency(), 1u, 8u)};
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                for (size_t i = next++; i < HEADERS; i = next++) {
                    if (!CheckHeaderProofOfWorkAtHeight(headers[i], static_cast<int>(i + 1), consensus)) {
                        size_t bad{first_bad};
                        while (i < bad && !first_bad.compare_exchange_weak(bad, i)) {}
                    }
                }
            });
        }
        for (auto& w : workers) w.join();
        from = first_bad;
        if (from < HEADERS) ++headers[from].nNonce;
    }
    return headers;
}

} // namespace bench

#endif // QUENDAL_BENCH_HEADERS_SETUP_H
