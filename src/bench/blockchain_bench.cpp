/*
 * Times how a stored block becomes an RPC answer, as JSON at three verbosities and as raw hex. A
 * synthetic block goes through the block manager to disk together with its undo data, and a
 * hand-made index entry records where it lies. The benchmarks then work from that entry. One of
 * them encodes bytes that are already in memory, so its difference from the raw hex run shows the
 * share of the file read.
 */
#include <bench/block_store.h>
#include <bench/key_context.h>
#include <chain.h>
#include <chainparamsbase.h>
#include <coins.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <undo.h>
#include <util/strencodings.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int BLOCK_TRANSACTIONS{2000};

/** A block of 2,000 transactions, about 1 MB: each spends one key-hash
 *  output with a signature, a key and padding, and pays two outputs. */
CBlock LargeBlock(const CChainParams& params)
{
    CBlock block;
    block.hashPrevBlock = params.GenesisBlock().GetHash();
    block.nBits = params.GenesisBlock().nBits;
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript{} << 1 << OP_0);
    coinbase.vout.emplace_back(50 * COIN, CScript{} << OP_TRUE);
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    const CScript output{CScript{} << OP_0 << std::vector<uint8_t>(20, 0x22)};
    // Starts at 1 because the coinbase is already in place. The input script takes 73 + 34 + 303 =
    // 410 bytes with its push opcodes, which makes about 525 bytes a transaction and 1.05 MB for
    // all 1,999.
    for (uint32_t i = 1; i < BLOCK_TRANSACTIONS; ++i) {
        std::vector<uint8_t> signature(71, static_cast<uint8_t>(i));
        signature.push_back(0x01);
        CMutableTransaction tx;
        // The id is built from the low byte of i alone and repeats every 256 transactions; the
        // output index keeps the outpoints distinct. Transactions 1 and 257 name the same id but
        // spend outputs 1 and 257.
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(i)}), i},
                            CScript{} << signature << std::vector<uint8_t>(33, 0x02) << std::vector<uint8_t>(300, 0x5a));
        // The undo data gives each input a value of one COIN, so these two outputs leave about a
        // sixth of a coin as the fee.
        tx.vout.emplace_back(COIN / 2, output);
        tx.vout.emplace_back(COIN / 3, output);
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    // Must follow the last transaction: the root is part of the header, and StoredBlock takes the
    // block hash from it.
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    return block;
}

/** The large block and its undo data stored as the child of the genesis block. */
struct StoredBlock {
    // Members are initialised in this order and build on one another: the block needs the store's
    // parameters, and the hashes need the block.
    bench::BlockStore store;
    const CBlock block{LargeBlock(*store.params)};
    const uint256 parent_hash{block.hashPrevBlock};
    const uint256 hash{block.GetHash()};
    CBlockIndex parent;
    CBlockIndex entry{block};

    StoredBlock()
    {
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        // The entries are not in a block map that owns their hashes, so they point at this
        // object's own members, which have to live as long as the entries do.
        parent.phashBlock = &parent_hash;
        entry.phashBlock = &hash;
        entry.pprev = &parent;
        entry.nHeight = 1;
        entry.nTx = BLOCK_TRANSACTIONS;
        CBlockUndo undo;
        // The coinbase spends nothing and gets no undo record, so record i - 1 belongs to
        // transaction i, with one previous output for its one input.
        for (size_t i = 1; i < block.vtx.size(); ++i) {
            undo.vtxundo.emplace_back();
            undo.vtxundo.back().vprevout.emplace_back(
                CTxOut{COIN, CScript{} << OP_DUP << OP_HASH160 << std::vector<uint8_t>(20, 0x33) << OP_EQUALVERIFY
                                       << OP_CHECKSIG},
                1, false);
        }
        MutexLockScope lock{cs_main};
        const FlatFilePos pos{store.manager->WriteBlock(block, 1)};
        // The entry is all that the later raw read gets to find the block, so it has to carry the
        // file number and offset that WriteBlock returned.
        entry.nFile = pos.nFile;
        entry.nBlockDataPos = pos.nPos;
        entry.nStatus |= BLOCK_HAVE_DATA;
        BlockValidationState state;
        if (!store.manager->WriteBlockUndo(undo, state, entry)) throw std::runtime_error{"undo write failed"};
    }
};

// The block object of getblock at verbosity 1, 2 and 3 (transaction ids; full
// transactions with fees; also their previous outputs).
void BlockToJson(benchmark::State& state, TxVerbosity verbosity)
{
    StoredBlock stored;
    const uint256 pow_limit{stored.store.params->GetConsensus().powLimit};
    for (auto _ : state) {
        // The entry fills both index arguments, as the block is itself the tip of this two-entry
        // chain.
        benchmark::DoNotOptimize(
            blockToJSON(*stored.store.manager, stored.block, stored.entry, stored.entry, verbosity, pow_limit));
    }
}
void BlockToJsonVerbosity1(benchmark::State& state) { BlockToJson(state, TxVerbosity::SHOW_IDS); }
void BlockToJsonVerbosity2(benchmark::State& state) { BlockToJson(state, TxVerbosity::SHOW_DETAILS); }
void BlockToJsonVerbosity3(benchmark::State& state) { BlockToJson(state, TxVerbosity::SHOW_PREVOUTS); }

// getblock at verbosity 0: the stored bytes read and written as hex ...
void GetBlockRawHex(benchmark::State& state)
{
    StoredBlock stored;
    size_t bytes{0};
    for (auto _ : state) {
        const std::string hex{BytesToHex(ReadRawBlockForRPC(*stored.store.manager, stored.entry))};
        // Two hex digits stand for one stored byte, so the rate counts block bytes and compares
        // directly with the in-memory run.
        bytes += hex.size() / 2;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// ... and the hex of the same bytes already in memory.
void BytesToHexOfBlock(benchmark::State& state)
{
    StoredBlock stored;
    const std::vector<std::byte> raw{ReadRawBlockForRPC(*stored.store.manager, stored.entry)};
    for (auto _ : state) benchmark::DoNotOptimize(BytesToHex(raw));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

} // namespace

BENCHMARK(BlockToJsonVerbosity1)->Unit(benchmark::kMillisecond);
BENCHMARK(BlockToJsonVerbosity2)->Unit(benchmark::kMillisecond);
BENCHMARK(BlockToJsonVerbosity3)->Unit(benchmark::kMillisecond);
BENCHMARK(GetBlockRawHex)->Unit(benchmark::kMillisecond);
BENCHMARK(BytesToHexOfBlock)->Unit(benchmark::kMillisecond);
