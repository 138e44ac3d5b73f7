#include <common/bloom.h>
#include <crypto/sha256.h>
#include <merkleblock.h>
#include <primitives/transaction.h>
#include <random/random.h>
#include <script/script.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

std::vector<unsigned char> RandomBytes(FastRandomContext& rng, size_t n)
{
    std::vector<unsigned char> bytes(n);
    rng.FillBytes(bytes);
    return bytes;
}

// A light client's filter of 50 key hashes against 1,000 transactions that
// spend two inputs each to two witness key-hash outputs; one in fifty pays a
// filtered key. Rate: transactions tested per second.
void Bip37MatchAndUpdate(benchmark::State& state)
{
    FastRandomContext rng{/*deterministic=*/true};
    Bip37BloomFilter filter{std::vector<unsigned char>(1024, 0), 10, 7, BLOOM_UPDATE_ALL};
    std::vector<std::vector<unsigned char>> keys;
    for (int i = 0; i < 50; ++i) {
        keys.push_back(RandomBytes(rng, 20));
        filter.Add(keys.back());
    }
    std::vector<CTransaction> txs;
    for (int i = 0; i < 1000; ++i) {
        CMutableTransaction mtx;
        for (int in = 0; in < 2; ++in) {
            uint256 prev;
            rng.FillBytes(std::span<unsigned char>{prev.begin(), prev.end()});
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0}, CScript{} << RandomBytes(rng, 72));
        }
        for (int out = 0; out < 2; ++out) {
            const std::vector<unsigned char> hash{i % 50 == 0 && out == 0 ? keys[i / 50] : RandomBytes(rng, 20)};
            mtx.vout.emplace_back(1000, CScript{} << OP_0 << hash);
        }
        txs.emplace_back(mtx);
    }
    for (auto _ : state) {
        Bip37BloomFilter copy{filter};
        for (const CTransaction& tx : txs) benchmark::DoNotOptimize(copy.MatchAndUpdate(tx));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(txs.size()));
}
BENCHMARK(Bip37MatchAndUpdate)->Unit(benchmark::kMicrosecond);

// The proof of one transaction in a 4,000-transaction block: building the
// tree, then walking it back to the root.
void PartialMerkleTree4000(benchmark::State& state)
{
    SelectSHA256Implementation();
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<Txid> ids(4000);
    for (Txid& id : ids) {
        uint256 hash;
        rng.FillBytes(std::span<unsigned char>{hash.begin(), hash.end()});
        id = Txid::FromUint256(hash);
    }
    std::vector<bool> matches(ids.size(), false);
    matches[1234] = true;
    for (auto _ : state) {
        PartialMerkleTree tree{ids, matches};
        std::vector<Txid> matched;
        std::vector<unsigned int> positions;
        benchmark::DoNotOptimize(tree.CollectMatches(matched, positions));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PartialMerkleTree4000)->Unit(benchmark::kMicrosecond);

} // namespace
