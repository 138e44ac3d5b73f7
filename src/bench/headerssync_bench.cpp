// One full "headers" message of 2,000 headers through low-work header
// pre-synchronisation on the main network's parameters: through the first pass
// (difficulty check, commitment bits, work sum), and through the second pass
// (checks against the commitments, the buffer and the release of all headers).
#include <chain.h>
#include <chainparams.h>
#include <headerssync.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr size_t HEADERS{2'000};

struct PresyncSetup {
    const std::unique_ptr<const CChainParams> params{CChainParams::ForMain()};
    uint256 start_hash;
    CBlockIndex start;
    std::vector<CBlockHeader> headers;
    arith_uint256 work;

    PresyncSetup()
    {
        const CBlockHeader& genesis{params->GenesisBlock()};
        start = CBlockIndex{genesis};
        start_hash = genesis.BlockHash();
        start.phashBlock = &start_hash;
        start.nChainWork = ComputeBlockProof(genesis.nBits);
        uint256 prev{start_hash};
        for (size_t i = 0; i < HEADERS; ++i) {
            CBlockHeader header{genesis};
            header.hashPrevBlock = prev;
            header.nTime = genesis.nTime + 600 * static_cast<uint32_t>(i + 1);
            header.nNonce = static_cast<uint32_t>(i);
            prev = header.BlockHash();
            headers.push_back(header);
        }
        work = start.nChainWork + SumHeadersWork(headers);
    }

    std::unique_ptr<HeadersSyncState> Make(const arith_uint256& minimum_work) const
    {
        return std::make_unique<HeadersSyncState>(1, params->GetConsensus(), params->HeadersSync(), start,
                                                  minimum_work);
    }
};

void HeadersPresync2000(benchmark::State& state, bool redownload)
{
    const PresyncSetup setup;
    for (auto _ : state) {
        state.PauseTiming();
        // In the first pass the target stays out of reach; for the second the
        // first pass has just reached it with the same headers.
        auto sync{setup.Make(redownload ? setup.work : setup.work * 2)};
        if (redownload) benchmark::DoNotOptimize(sync->ProcessNextHeaders(setup.headers, true));
        state.ResumeTiming();
        auto result{sync->ProcessNextHeaders(setup.headers, true)};
        if (!result.success || result.headers.size() != (redownload ? HEADERS : 0)) {
            state.SkipWithError("the message was not processed in full");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.counters["headers/s"] = benchmark::Counter(static_cast<double>(state.iterations() * HEADERS),
                                                     benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK_CAPTURE(HeadersPresync2000, presync, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HeadersPresync2000, redownload, true)->Unit(benchmark::kMillisecond);
