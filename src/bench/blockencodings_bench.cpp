// Compact blocks against their alternatives: rebuilding a 2,000-transaction
// block from a 50,000-transaction pool beside decoding the same transactions
// from a full block, and building the compact record beside the bare short-id
// hashes.

#include <blockencodings.h>
#include <crypto/siphash.h>
#include <kernel/mempool_options.h>
#include <primitives/block.h>
#include <streams.h>
#include <test/util/mining.h>
#include <txmempool.h>
#include <util/translation.h>

#include <benchmark/benchmark.h>

#include <cassert>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t POOL_TXS{50'000};
constexpr uint32_t BLOCK_TXS{2'000};

//! A one-input, one-output transaction with a signature-sized witness.
CTransactionRef WitnessTx(uint32_t i)
{
    CMutableTransaction tx;
    uint256 id;
    // Spreads i over the first four bytes, lowest first: 300 gives 0x2c, 0x01, 0, 0. Each i thus
    // names a different previous transaction, and no two pool entries spend the same output.
    for (int b = 0; b < 4; ++b) id.data()[b] = static_cast<uint8_t>(i >> (8 * b));
    id.data()[31] = 0xbc;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(id), 0});
    tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
    tx.vout.emplace_back(10000, CScript{} << OP_0 << std::vector<uint8_t>(20, 7));
    return MakeTransactionRef(std::move(tx));
}

/** Built once: the pool, a block of every 25th pool transaction after its
 *  coinbase, the block's compact record and its serialized transactions. */
struct Fixture {
    // The members are filled in this order by the constructor: the block is picked from the pool's
    // transactions, and the record and the stream are made from the block.
    std::unique_ptr<CTxMemPool> pool;
    CBlock block;
    CBlockHeaderAndShortTxIDs record;
    DataStream block_txs; // the block's transactions as a full block carries them

    Fixture()
    {
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        // The coinbase takes the first place in the block and is not staged into the pool, so a
        // rebuild has to get it from the record itself.
        std::vector<CTransactionRef> txs{MakeTransactionRef(test::MakeCoinbase(1, 50 * COIN))};
        {
            MutexLockScope lock{pool->cs};
            auto changeset{pool->OpenChangeSet()};
            for (uint32_t i = 0; i < POOL_TXS; ++i) {
                const CTransactionRef tx{WitnessTx(i)};
                changeset->StageEntry(tx, 1000, 1, 1, pool->GetSequence(), false, 0, LockPoints{});
                // The step is 50,000 / 1,999 = 25 in whole numbers. Multiples of 25 would supply
                // 2,000 transactions, one too many beside the coinbase, so the size check drops
                // the last: 49,950 is taken and 49,975 is not.
                if (i % (POOL_TXS / (BLOCK_TXS - 1)) == 0 && txs.size() < BLOCK_TXS) txs.push_back(tx);
            }
            // Staged entries reach the pool only here, and the pool's lock is held from opening
            // the change set up to this point.
            changeset->Commit();
        }
        block = test::MakeBlock(uint256{1}, 1'700'000'000, std::move(txs), /*witness=*/true);
        record = CBlockHeaderAndShortTxIDs{block, 42};
        block_txs << TX_WITH_WITNESS(block.vtx);
        assert(block.vtx.size() == BLOCK_TXS);
    }
};

const Fixture& TheFixture()
{
    // Built on the first call and shared read-only afterwards. Every benchmark calls this ahead of
    // its loop, so the set-up is not timed.
    static const Fixture fixture;
    return fixture;
}

void CompactBlockReconstruct2000(benchmark::State& state)
{
    const Fixture& f{TheFixture()};
    for (auto _ : state) {
        PartiallyDownloadedBlock partial{f.pool.get()};
        CBlock rebuilt;
        // Both empty lists matter: no extra transactions are offered and no missing ones supplied,
        // so success means that everything outside the record came from the pool.
        if (partial.InitData(f.record, {}) != ReadStatus_t::Ok ||
            partial.FillBlock(rebuilt, {}, /*witness_active=*/true) != ReadStatus_t::Ok) {
            state.SkipWithError("reconstruction failed");
            break;
        }
        benchmark::DoNotOptimize(rebuilt.vtx.data());
    }
    state.SetItemsProcessed(state.iterations() * BLOCK_TXS);
}

void DeserializeWitnessTransaction2000(benchmark::State& state)
{
    const Fixture& f{TheFixture()};
    for (auto _ : state) {
        // Reading uses up a stream, so each round parses its own copy; the copying is part of the
        // measured time.
        DataStream stream{f.block_txs};
        std::vector<CTransactionRef> txs;
        stream >> TX_WITH_WITNESS(txs);
        benchmark::DoNotOptimize(txs.data());
    }
    state.SetItemsProcessed(state.iterations() * BLOCK_TXS);
}

void CompactBlockBuild2000(benchmark::State& state)
{
    const Fixture& f{TheFixture()};
    uint64_t nonce{0};
    for (auto _ : state) {
        // The short-id keys depend on the nonce, so each round hashes the ids under new keys.
        const CBlockHeaderAndShortTxIDs record{f.block, ++nonce};
        benchmark::DoNotOptimize(record.shorttxids.data());
    }
    state.SetItemsProcessed(state.iterations() * BLOCK_TXS);
}

void SipHashUint256x2000(benchmark::State& state)
{
    const Fixture& f{TheFixture()};
    const SipHashPresalted keys{0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL};
    for (auto _ : state) {
        uint64_t sum{0};
        // Only the hashing is timed, under fixed keys; the sum makes every result count, so that
        // no call can be optimised away.
        for (const CTransactionRef& tx : f.block.vtx) {
            sum += SipHasher::HashUint256(keys, std::span<const unsigned char, 32>{tx->GetWitnessHash().data(), 32});
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * BLOCK_TXS);
}

} // namespace

BENCHMARK(CompactBlockReconstruct2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(DeserializeWitnessTransaction2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(CompactBlockBuild2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(SipHashUint256x2000)->Unit(benchmark::kMicrosecond);
