#include <bench/block_store.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t BLOCK_BYTES{1'000'000};

/** A block of about 1 MB: a coinbase whose output carries the padding. */
CBlock MegabyteBlock(const CChainParams& params)
{
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript() << 1 << OP_0);
    coinbase.vout.emplace_back(0, CScript() << OP_RETURN << std::vector<uint8_t>(BLOCK_BYTES - 150, 0x5a));
    CBlock block;
    block.hashPrevBlock = params.GenesisBlock().GetHash();
    block.nBits = params.GenesisBlock().nBits;
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    return block;
}

using BenchStore = bench::BlockStore;

// Appends 1 MB blocks through the block manager (XOR key, pre-allocation,
// buffered writer) and commits the file after each, as a flush would.
void BlockFileAppend(benchmark::State& state)
{
    BenchStore store;
    const CBlock block{MegabyteBlock(*store.params)};
    const size_t size{GetBlockSerializedSize(TX_WITH_WITNESS, block)};
    MutexLockScope lock{cs_main};
    for (auto _ : state) {
        const FlatFilePos pos{store.manager->WriteBlock(block, 1)};
        if (pos.IsNull() || !store.manager->SyncChainstateBlockFile(1)) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Reads 1 MB blocks back and parses them, checked against their hash.
void BlockFileReadBack(benchmark::State& state)
{
    BenchStore store;
    const CBlock block{MegabyteBlock(*store.params)};
    const size_t size{GetBlockSerializedSize(TX_WITH_WITNESS, block)};
    std::vector<FlatFilePos> positions;
    {
        MutexLockScope lock{cs_main};
        for (int i = 0; i < 16; ++i) positions.push_back(store.manager->WriteBlock(block, 1));
    }
    const uint256 hash{block.GetHash()};
    size_t next{0};
    CBlock read;
    for (auto _ : state) {
        if (!store.manager->ReadBlock(read, positions[next++ % positions.size()], hash)) {
            state.SkipWithError("read failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Reads the stored bytes of 1 MB blocks back without parsing them.
void BlockFileReadRaw(benchmark::State& state)
{
    BenchStore store;
    const CBlock block{MegabyteBlock(*store.params)};
    std::vector<FlatFilePos> positions;
    {
        MutexLockScope lock{cs_main};
        for (int i = 0; i < 16; ++i) positions.push_back(store.manager->WriteBlock(block, 1));
    }
    size_t next{0};
    size_t bytes{0};
    for (auto _ : state) {
        const auto raw{store.manager->ReadRawBlock(positions[next++ % positions.size()])};
        if (!raw) state.SkipWithError("read failed");
        bytes += raw->size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The floor for the append: the same bytes with a plain write and fsync.
void PlainWriteFsync(benchmark::State& state)
{
    const fs::path path{fs::temp_directory_path() / ("quendal_bench_plain_" + std::to_string(::getpid()))};
    const int fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
    const std::vector<char> bytes(BLOCK_BYTES + 8, 0x5a);
    for (auto _ : state) {
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
            state.SkipWithError("write failed");
        }
    }
    ::close(fd);
    fs::remove(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

} // namespace

// Wall time: the disk, not the processor, is what these measure.
BENCHMARK(BlockFileAppend)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BlockFileReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BlockFileReadRaw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainWriteFsync)->Unit(benchmark::kMillisecond)->UseRealTime();
