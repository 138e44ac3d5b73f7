/*
 * Exercises UTXO snapshots end to end: a source chain of 110 blocks writes its coins to a file,
 * and a second node that has just the headers activates that file, serves its tip and later
 * confirms it by connecting the real blocks in the background. The fixture feeds the receiving
 * node either the intact file or a copy altered by a caller's function. Code that reads chain
 * state holds cs_main in a narrow scope, while activation and block processing are called without
 * it. The later tests follow the data directories through invalidation, clean-up and two restarts.
 */
#include <chain.h>
#include <consensus/validation.h>
#include <kernel/coinstats.h>
#include <node/utxo_snapshot.h>
#include <primitives/block.h>
#include <rpc/blockchain_internal.h>
#include <streams.h>
#include <test/util/args_test_util.h>
#include <test/util/chainstate_harness.h>
#include <test/util/restartable_node.h>
#include <util/result.h>
#include <util/sync.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The height of the regression-test network's snapshot entry for this chain.
constexpr int SNAPSHOT_HEIGHT{110};

using Bytes = std::vector<char>;

// The value-initialised second iterator marks the end of the stream. A file that cannot be opened
// therefore yields an empty vector and no error.
Bytes ReadAll(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return Bytes{std::istreambuf_iterator<char>{in}, {}};
}

// Earlier content has to go, because ActivateChanged writes its altered copies to one name and a
// shorter copy must not keep the tail of a longer one. The stream closes on return, so the bytes
// are in the file before the caller opens it for reading.
void WriteAll(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/** A chain of SNAPSHOT_HEIGHT blocks and its snapshot file. */
class SnapshotSource
{
public:
    SnapshotSource()
    {
        blocks = chain.Extend(SNAPSHOT_HEIGHT);
        // Taken once the chain is complete and held through preparation and writing, so that the
        // cursor, the statistics and the base block describe the same set of coins.
        MutexLockScope lock{cs_main};
        Chainstate& chainstate{chain.Manager().CurrentChainstate()};
        UTXOSnapshotPreparation prepared{PrepareUTXOSnapshot(chainstate, {})};
        const fs::path temp{path.string() + ".incomplete"};
        // The coins go to a temporary name first. The AutoFile ends with this statement, so the
        // rename below acts on a closed file and path appears only after the write has returned.
        result = WriteUTXOSnapshot(chainstate, *prepared.cursor, prepared.stats, *prepared.base,
                                   AutoFile{std::fopen(temp.c_str(), "wb")}, path, temp, {});
        fs::rename(temp, path);
        utxo_hash = prepared.stats.utxo_hash;
    }

    test::TestChain chain{"snapshot_source"};
    ScratchDirectory dir{"snapshot_file"};
    // Built from dir, so it must stay declared after it: members are initialised in declaration
    // order.
    fs::path path{dir.path() / "utxo.dat"};
    // Starts above the genesis block, so blocks[i] has height i + 1 and blocks.back() is the
    // snapshot's base at height 110.
    std::vector<std::shared_ptr<CBlock>> blocks;
    UniValue result;
    // Hash of the coin set as computed on the source. The target must reach the same value both
    // from the loaded database and from the blocks.
    uint256 utxo_hash;
};

/** A fresh node that knows the source chain's headers only. */
class SnapshotTarget : public testing::Test
{
protected:
    // The work is done here and not in a constructor because ASSERT_TRUE returns from the
    // enclosing function, and a fatal failure in SetUp keeps the test body from running.
    void SetUp() override
    {
        source = std::make_unique<SnapshotSource>();
        std::vector<CBlockHeader> headers;
        // Slices each block to its header, so the target knows the chain up to the base but has
        // none of its transactions.
        for (const auto& block : Source().blocks) headers.push_back(*block);
        BlockValidationState state;
        ASSERT_TRUE(chain.Manager().ProcessNewBlockHeaders(headers, true, state)) << state.Describe();
    }

    // Reading the metadata leaves the file positioned at the first coin, which is where
    // ActivateSnapshot goes on. The databases are created on disk, as the directory checks in the
    // tests need.
    util::Result<CBlockIndex*> Activate(const fs::path& path)
    {
        AutoFile file{std::fopen(path.c_str(), "rb")};
        node::SnapshotMetadata metadata{chain.Params().MessageStart()};
        file >> metadata;
        return chain.Manager().ActivateSnapshot(file, metadata, /*in_memory=*/false);
    }

    /** Activation of the source file after change; the error text, empty on success. */
    std::string ActivateChanged(const std::function<void(Bytes&)>& change)
    {
        // The change is made to a copy, so the source file stays intact and successive cases do
        // not add up.
        Bytes bytes{ReadAll(Source().path)};
        change(bytes);
        const fs::path path{scratch.path() / "changed.dat"};
        WriteAll(path, bytes);
        const auto result{Activate(path)};
        return result ? "" : util::ResultErrorText(result).source_text;
    }

    // One before activation, two while the snapshot and the background chain state exist side by
    // side. It takes cs_main itself.
    size_t Chainstates()
    {
        MutexLockScope lock{cs_main};
        return chain.Manager().m_chainstates.size();
    }

    SnapshotSource& Source() { return *source; }

    std::unique_ptr<SnapshotSource> source;
    test::TestChain chain{"snapshot_target"};
    ScratchDirectory scratch{"snapshot_changed"};
};

} // namespace

TEST_F(SnapshotTarget, SnapshotLoadsServesItsTipAndIsValidatedInTheBackground)
{
    const SnapshotSource& src{Source()};
    // Each mined block leaves one unspent coinbase output and the genesis output is not in the
    // coin set, so the number of coins equals the height.
    EXPECT_EQ(src.result.at_key("coins_written").AsInteger<int>(), SNAPSHOT_HEIGHT);
    EXPECT_EQ(src.result.at_key("base_height").AsInteger<int>(), SNAPSHOT_HEIGHT);

    const auto activated{Activate(src.path)};
    ASSERT_TRUE(activated) << util::ResultErrorText(activated).source_text;
    EXPECT_EQ((*activated)->GetBlockHash(), src.blocks.back()->GetHash());
    {
        MutexLockScope lock{cs_main};
        EXPECT_EQ(chain.Manager().ActiveHeight(), SNAPSHOT_HEIGHT);
    }
    EXPECT_EQ(Chainstates(), 2u);
    EXPECT_TRUE(fs::exists(chain.harness.DataDir() / "chainstate_snapshot" / node::SNAPSHOT_BLOCKHASH_FILENAME));
    {
        MutexLockScope lock{cs_main};
        Chainstate& snapshot{chain.Manager().CurrentChainstate()};
        EXPECT_EQ(snapshot.m_assumeutxo, Assumeutxo::PENDING);
        // The statistics below are read from the database under the coins cache, so what the cache
        // holds is written out first.
        snapshot.ForceFlushStateToDisk(false);
        const auto stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::SerializedHash, &snapshot.CoinsDB(),
                                                  chain.Manager().m_blockman)};
        ASSERT_TRUE(stats);
        EXPECT_EQ(stats->utxo_hash, src.utxo_hash);
    }
    // A second snapshot is refused while this one is current.
    const auto again{Activate(src.path)};
    ASSERT_FALSE(again);
    EXPECT_EQ(util::ResultErrorText(again).source_text, "Can't activate a snapshot-based chainstate more than once");

    // The history arrives; the background chain state reaches the base and confirms the snapshot.
    for (const auto& block : src.blocks) ASSERT_TRUE(chain.Process(block));
    MutexLockScope lock{cs_main};
    EXPECT_EQ(chain.Manager().CurrentChainstate().m_assumeutxo, Assumeutxo::VALIDATED);
    EXPECT_EQ(chain.State().m_target_utxohash, src.utxo_hash);
}

TEST_F(SnapshotTarget, DamagedSnapshotsAreRefusedAndTheOldChainStateStays)
{
    // The offsets used in this test fit together: the block hash is written at 11 and takes 32
    // bytes, so the coin count starts at 43, and its eight bytes end just before the first coin
    // group at 51.
    const size_t coins_count_at{43};
    const auto set_count{[](uint64_t count) {
        // Captures count by value because the returned function is stored in cases and outlives
        // this call. The count is written lowest byte first: 111 becomes 0x6f followed by seven
        // zero bytes.
        return [count](Bytes& bytes) {
            for (int i = 0; i < 8; ++i) bytes[coins_count_at + i] = static_cast<char>((count >> (8 * i)) & 0xff);
        };
    }};
    // Pairs the start of the expected error with the change that causes it. A flipped last byte
    // still parses, so just the content hash reveals it. Cutting three bytes spoils the last of
    // 110 coins, hence 109 read. A count of 111 asks for one coin too many, and 109 leaves one
    // over. Byte 51 + 32 = 83 holds the number of coins in the first group.
    const std::vector<std::pair<std::string, std::function<void(Bytes&)>>> cases{
        {"Population failed: Bad snapshot content hash", [](Bytes& b) { b[b.size() - 1] ^= 0x01; }},
        {"Population failed: Bad snapshot format or truncated snapshot after deserializing 109 coins",
         [](Bytes& b) { b.erase(b.end() - 3, b.end()); }},
        {"Population failed: Bad snapshot format or truncated snapshot", set_count(SNAPSHOT_HEIGHT + 1)},
        {"Population failed: Bad snapshot - coins left over after deserializing 109 coins", set_count(SNAPSHOT_HEIGHT - 1)},
        // Counts the file cannot hold, and empty groups, end the load before a long read.
        {"Population failed: Bad snapshot - the metadata claims 18446744073709551615 coins, more than the remaining",
         set_count(std::numeric_limits<uint64_t>::max())},
        {"Population failed: Bad snapshot data after deserializing 0 coins", [](Bytes& b) { b[51 + 32] = 0; }},
        {"assumeutxo block hash in snapshot metadata not recognized (hash: " +
             Source().blocks[50]->GetHash().ToHexString() + "). The following snapshot heights are available: 110, 200, 299",
         [this](Bytes& b) {
             // blocks[50] has height 51: the target knows its header, so the refusal comes from
             // the height missing in the list of snapshots and not from an unknown block.
             const uint256 other{Source().blocks[50]->GetHash()};
             std::copy(other.begin(), other.end(), reinterpret_cast<unsigned char*>(b.data()) + 11);
         }},
    };
    const CBlockIndex* tip{chain.Tip()};
    // The cases share one node, so a refusal that left a chain state or a directory behind would
    // show up here and disturb the cases after it.
    for (const auto& [message, change] : cases) {
        SCOPED_TRACE(message);
        const std::string error{ActivateChanged(change)};
        // Compares the beginning only, since some errors go on with details such as the number of
        // bytes left.
        EXPECT_EQ(error.substr(0, message.size()), message) << error;
        EXPECT_EQ(Chainstates(), 1u);
        EXPECT_EQ(chain.Tip(), tip);
        EXPECT_FALSE(fs::exists(chain.harness.DataDir() / "chainstate_snapshot"));
    }
}

TEST_F(SnapshotTarget, LeftoverDirectoriesDoNotBlockTheRenames)
{
    ASSERT_TRUE(Activate(Source().path));
    const fs::path data_dir{chain.harness.DataDir()};
    const fs::path old_invalid{data_dir / "chainstate_snapshot_INVALID"};
    fs::create_directories(old_invalid);
    // The marker file tells the two directories apart after the renames.
    WriteAll(old_invalid / "earlier", {'x'});
    {
        MutexLockScope lock{cs_main};
        Chainstate& snapshot{chain.Manager().CurrentChainstate()};
        // Sets by hand what a failed validation would leave: the other chain state has no target
        // and the snapshot is marked as failed before its directory is renamed.
        chain.State().AssignTargetBlock(nullptr);
        snapshot.m_assumeutxo = Assumeutxo::FAILED;
        ASSERT_TRUE(snapshot.InvalidateCoinsDBOnDisk());
    }
    // The earlier invalid snapshot is kept aside, the new one takes the name.
    EXPECT_TRUE(fs::exists(old_invalid / node::SNAPSHOT_BLOCKHASH_FILENAME));
    EXPECT_TRUE(fs::exists(data_dir / "chainstate_snapshot_INVALID.1" / "earlier"));
    EXPECT_FALSE(fs::exists(data_dir / "chainstate_snapshot"));
}

TEST_F(SnapshotTarget, ValidatedSnapshotTakesTheNormalDirectoryDespiteALeftover)
{
    ASSERT_TRUE(Activate(Source().path));
    for (const auto& block : Source().blocks) ASSERT_TRUE(chain.Process(block));
    const fs::path data_dir{chain.harness.DataDir()};
    // What a crash while deleting an earlier one leaves: part of a coins database.
    const fs::path leftover{data_dir / "chainstate_todelete"};
    fs::create_directories(leftover);
    // CURRENT and the numbered .ldb file are names LevelDB uses; stale is not, and it makes the
    // first clean-up below throw.
    WriteAll(leftover / "CURRENT", {'x'});
    WriteAll(leftover / "000007.ldb", {'x'});
    WriteAll(leftover / "stale", {'x'});

    MutexLockScope lock{cs_main};
    ChainstateManager& chainman{chain.Manager()};
    // Both references point into m_chainstates, which a successful clean-up empties, so neither
    // may be used after it.
    Chainstate& normal{*chainman.m_chainstates.front()};
    Chainstate& snapshot{*chainman.m_chainstates.back()};
    ASSERT_EQ(snapshot.m_assumeutxo, Assumeutxo::VALIDATED);
    // Flushing comes first because resetting the views drops the caches, and coins not yet written
    // would be lost with them.
    for (const auto& chainstate : chainman.m_chainstates) chainstate->ForceFlushStateToDisk();
    for (const auto& chainstate : chainman.m_chainstates) chainstate->ResetCoinsViews();
    // A file no coins database has is not the clean-up's to delete: nothing is moved.
    EXPECT_THROW(chainman.ValidatedSnapshotCleanup(normal, snapshot), std::runtime_error);
    EXPECT_EQ(chainman.m_chainstates.size(), 2u);
    EXPECT_TRUE(fs::exists(leftover / "stale"));
    EXPECT_TRUE(fs::exists(data_dir / "chainstate_snapshot" / node::SNAPSHOT_BLOCKHASH_FILENAME));
    fs::remove(leftover / "stale");
    // The same call now succeeds, which also shows that the refused attempt left everything ready
    // for another try.
    ASSERT_TRUE(chainman.ValidatedSnapshotCleanup(normal, snapshot));
    EXPECT_TRUE(chainman.m_chainstates.empty());
    EXPECT_TRUE(fs::exists(data_dir / "chainstate" / node::SNAPSHOT_BLOCKHASH_FILENAME));
    EXPECT_FALSE(fs::exists(data_dir / "chainstate_snapshot"));
    EXPECT_FALSE(fs::exists(data_dir / "chainstate_todelete"));
}

TEST(SnapshotRestart, ReloadResumesBackgroundValidationAndTheNextStartCleansUp)
{
    SnapshotSource source;
    test::RestartableNode node{"snapshot_restart"};
    node.Start();
    {
        std::vector<CBlockHeader> headers;
        for (const auto& block : source.blocks) headers.push_back(*block);
        BlockValidationState state;
        ASSERT_TRUE(node.Manager().ProcessNewBlockHeaders(headers, true, state));
        AutoFile file{std::fopen(source.path.c_str(), "rb")};
        node::SnapshotMetadata metadata{node.Params().MessageStart()};
        file >> metadata;
        ASSERT_TRUE(node.Manager().ActivateSnapshot(file, metadata, /*in_memory=*/false));
    }
    // Indexes 0 to 49 are heights 1 to 50, so the background chain stops at 50 while the
    // snapshot's tip is at 110.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(node.Process(source.blocks[i]));
    node.Stop();

    // The snapshot chain state comes back and the background one resumes where it stopped.
    node.Start();
    {
        MutexLockScope lock{cs_main};
        ASSERT_EQ(node.Manager().m_chainstates.size(), 2u);
        EXPECT_EQ(node.Manager().ActiveHeight(), SNAPSHOT_HEIGHT);
        EXPECT_EQ(node.Manager().m_chainstates.front()->m_chain.Height(), 50);
    }
    // Continues with height 51 without sending the first fifty blocks again; the last one, at
    // height 110, completes the validation.
    for (int i = 50; i < SNAPSHOT_HEIGHT; ++i) ASSERT_TRUE(node.Process(source.blocks[i]));
    {
        MutexLockScope lock{cs_main};
        EXPECT_EQ(node.Manager().CurrentChainstate().m_assumeutxo, Assumeutxo::VALIDATED);
    }
    node.Stop();

    // The next start keeps the snapshot's database as the only one.
    node.Start();
    MutexLockScope lock{cs_main};
    EXPECT_EQ(node.Manager().m_chainstates.size(), 1u);
    EXPECT_EQ(node.Manager().ActiveHeight(), SNAPSHOT_HEIGHT);
    // The marker moved along with the snapshot's directory, which proves that this is its database
    // and not the background one under the same name.
    EXPECT_TRUE(fs::exists(node.DataDir() / "chainstate" / node::SNAPSHOT_BLOCKHASH_FILENAME));
    EXPECT_FALSE(fs::exists(node.DataDir() / "chainstate_snapshot"));
    EXPECT_FALSE(fs::exists(node.DataDir() / "chainstate_todelete"));
}
