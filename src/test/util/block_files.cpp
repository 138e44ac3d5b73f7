#include <test/util/block_files.h>

#include <consensus/merkle.h>
#include <pow.h>
#include <validation.h>

#include <fstream>
#include <iterator>

namespace test {

CBlock MineBlock(const CChainParams& params, const uint256& prev, int height, uint32_t time, size_t padding)
{
    CMutableTransaction coinbase;
    // The height makes coinbases at different heights differ, and so their transaction ids.
    coinbase.vin.emplace_back(COutPoint{}, CScript() << height << OP_0);
    coinbase.vout.emplace_back(50 * COIN, CScript() << OP_TRUE);
    if (padding > 0) coinbase.vout.emplace_back(0, CScript() << OP_RETURN << std::vector<uint8_t>(padding, 0x5a));
    CBlock block;
    block.nVersion = 4;
    block.hashPrevBlock = prev;
    block.nTime = time;
    block.nBits = params.GenesisBlock().nBits;
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    // The header hash covers the Merkle root, so it must be set before the nonce search below.
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    while (!CheckProofOfWork(block.GetHash(), block.nBits, params.GetConsensus())) ++block.nNonce;
    return block;
}

BlockManagerHarness::BlockManagerHarness(const std::string& name, bool fast_prune,
                                         std::unique_ptr<const CChainParams> params)
    : m_dir{name}, m_params{params ? std::move(params) : CChainParams::ForRegtest({})}, m_fast_prune{fast_prune}
{
    // Options() dereferences m_params, so this has to wait until the members are set.
    Reopen();
}

kernel::BlockManagerOpts BlockManagerHarness::Options(bool wipe)
{
    // wipe reaches only the tree database, whose cache is 1 << 20 bytes, or 1 MiB.
    return kernel::BlockManagerOpts{
        .chain_params = *m_params,
        .fast_prune_files = m_fast_prune,
        .blocks_directory = BlocksDir(),
        .kernel_notifications = notifications,
        .tree_db_params = DBParams{.db_path = BlocksDir() / "index", .cache_size_bytes = 1 << 20, .wipe_existing = wipe},
    };
}

void BlockManagerHarness::Reopen(bool wipe)
{
    // The old manager must go first. Assignment alone would build the new one while the old still
    // had the same database open.
    m_manager.reset();
    m_manager = std::make_unique<node::BlockManager>(interrupt, Options(wipe));
}

CBlockIndex* BlockManagerHarness::Store(const CBlock& block)
{
    MutexLockScope lock{cs_main};
    CBlockIndex* best{nullptr};
    CBlockIndex* entry{m_manager->AddHeaderEntry(block, best)};
    const FlatFilePos pos{m_manager->WriteBlock(block, entry->nHeight)};
    // After a failed write the header stays in the index, but without a position or the data flag.
    if (pos.IsNull()) return nullptr;
    entry->nFile = pos.nFile;
    entry->nBlockDataPos = pos.nPos;
    entry->nTx = static_cast<uint32_t>(block.vtx.size());
    entry->nStatus |= BLOCK_HAVE_DATA;
    return entry;
}

std::vector<std::byte> ReadDeobfuscated(const fs::path& file)
{
    std::ifstream key_in{file.parent_path() / "xor.dat", std::ios::binary};
    const std::vector<char> key{std::istreambuf_iterator<char>{key_in}, {}};
    std::ifstream in{file, std::ios::binary};
    const std::vector<char> raw{std::istreambuf_iterator<char>{in}, {}};
    std::vector<std::byte> out(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // The key repeats from the start of the file: byte 10 uses key byte 2. Without an 8-byte
        // key, as when xor.dat is absent, bytes are returned unchanged.
        out[i] = static_cast<std::byte>(raw[i] ^ (key.size() == 8 ? key[i % 8] : 0));
    }
    return out;
}

} // namespace test
