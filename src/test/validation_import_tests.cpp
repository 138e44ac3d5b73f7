#include <validation.h>

#include <chainparams.h>
#include <consensus/validation.h>
#include <logging/logging.h>
#include <random/random.h>
#include <streams.h>
#include <test/util/args_test_util.h>
#include <test/util/block_files.h>
#include <test/util/chainstate_harness.h>
#include <test/util/log_to_stderr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using BlockRef = std::shared_ptr<const CBlock>;
using WaitingBlocks = std::multimap<uint256, FlatFilePos>;

constexpr int CHAIN_LENGTH{112};

/** The original run every import is compared with: a chain built block by
 *  block through ProcessNewBlock, whose last blocks spend early coinbases. */
struct OriginalRun {
    std::unique_ptr<test::TestChain> chain;
    std::vector<BlockRef> blocks; // blocks[h] is at height h
    uint256 tip;
    uint256 utxo_hash;
};

OriginalRun& Original()
{
    static OriginalRun run{[] {
        OriginalRun r;
        r.chain = std::make_unique<test::TestChain>("importorig", nullptr, /*check_block_index=*/0);
        r.blocks.push_back(std::make_shared<CBlock>(r.chain->Params().GenesisBlock()));
        for (const auto& b : r.chain->Extend(CHAIN_LENGTH - 12)) r.blocks.push_back(b);
        for (int i = 1; i <= 12; ++i) {
            const CAmount fee{1000 * i};
            auto block{r.chain->Mine(nullptr, {test::TestChain::SpendCoinbase(*r.blocks[i], fee)}, fee)};
            EXPECT_TRUE(r.chain->Process(block));
            r.blocks.push_back(block);
        }
        r.tip = r.chain->Tip()->GetBlockHash();
        r.utxo_hash = r.chain->UtxoHash();
        return r;
    }()};
    return run;
}

/** One blk-format record: the message start, the size (the block's own
 *  unless given) and the block. */
std::string Record(const CChainParams& params, const CBlock& block, std::optional<uint32_t> size = std::nullopt)
{
    DataStream body;
    body << WithParams(TX_WITH_WITNESS, block);
    DataStream out;
    out.write(std::as_bytes(std::span{params.MessageStart()}));
    out << size.value_or(static_cast<uint32_t>(body.size()));
    out.write(std::span{body.data(), body.size()});
    return std::string{reinterpret_cast<const char*>(out.data()), out.size()};
}

/** Records of the original blocks at the given heights, in that order. */
std::string Records(const std::vector<int>& heights)
{
    std::string out;
    for (int h : heights) out += Record(Original().chain->Params(), *Original().blocks[h]);
    return out;
}

std::vector<int> Heights(int from, int to)
{
    std::vector<int> out;
    for (int h = from; h <= to; ++h) out.push_back(h);
    return out;
}

/** A fresh chain state manager over a scratch data directory, started as
 *  for a reindex (block index wiped, files to be read again) or as a node
 *  that has only its genesis block. */
class ImportTest : public ::testing::Test
{
protected:
    ImportTest() : m_dir{"import"}, m_params{CChainParams::ForRegtest({})} { fs::create_directories(BlocksDir()); }
    ~ImportTest() override
    {
        m_chainman.reset();
    }

    fs::path BlocksDir() const { return m_dir.path() / "blocks"; }
    fs::path BlockFile(int n) const { return BlocksDir() / strprintf("blk%05u.dat", n); }

    ChainstateManager& Start(bool reindex)
    {
        m_chainman.reset();
        ChainstateManagerOptions opts{
            .chainparams = *m_params,
            .data_directory = m_dir.path(),
            .check_block_index = 1,
            .kernel_notifications = notifications,
        };
        m_chainman = std::make_unique<ChainstateManager>(
            interrupt, std::move(opts),
            kernel::BlockManagerOpts{
                .chain_params = *m_params,
                .blocks_directory = BlocksDir(),
                .kernel_notifications = notifications,
                .tree_db_params = DBParams{.db_path = BlocksDir() / "index", .cache_size_bytes = 1 << 20,
                                           .wipe_existing = reindex},
            });
        Chainstate& chainstate{m_chainman->InitializeChainstate(nullptr)};
        MutexLockScope lock{cs_main};
        chainstate.InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/reindex);
        chainstate.InitCoinsCache(8 << 20);
        return *m_chainman;
    }

    /** A node with only its genesis block, as -loadblock finds it. */
    ChainstateManager& StartWithGenesis()
    {
        Start(/*reindex=*/false);
        EXPECT_TRUE(m_chainman->ProcessNewBlock(Original().blocks[0], true, true, nullptr));
        return *m_chainman;
    }

    /** Feeds one file to the loader, as -loadblock does. */
    void LoadFile(const fs::path& path)
    {
        AutoFile file{std::fopen(path.c_str(), "rb")};
        ASSERT_FALSE(file.IsNull());
        m_chainman->LoadExternalBlockFile(file);
    }

    /** Feeds the blk files of the blocks directory in order, as a reindex does. */
    void LoadOwnFiles(WaitingBlocks& waiting)
    {
        for (int n = 0; fs::exists(BlockFile(n)); ++n) {
            AutoFile file{m_chainman->m_blockman.OpenBlockFile(FlatFilePos{n, 0}, /*read_only=*/true)};
            ASSERT_FALSE(file.IsNull());
            FlatFilePos pos{n, 0};
            m_chainman->LoadExternalBlockFile(file, &pos, &waiting);
        }
    }

    void ActivateAll() { ASSERT_TRUE(m_chainman->ActivateAllBestChains()); }

    int TipHeight()
    {
        MutexLockScope lock{cs_main};
        return m_chainman->ActiveHeight();
    }
    uint256 TipHash()
    {
        MutexLockScope lock{cs_main};
        return m_chainman->ActiveTip()->GetBlockHash();
    }
    uint256 UtxoHash() { return test::UtxoSetHash(m_chainman->GetActiveChainstate()); }

    void ExpectSameAsOriginal()
    {
        EXPECT_EQ(TipHeight(), CHAIN_LENGTH);
        EXPECT_EQ(TipHash(), Original().tip);
        EXPECT_EQ(UtxoHash(), Original().utxo_hash);
        EXPECT_TRUE(notifications.fatal_errors.empty());
    }

    ScratchDirectory m_dir;
    std::unique_ptr<const CChainParams> m_params;
    test::RecordingNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> m_chainman;
};

TEST_F(ImportTest, LoadblockFileInOrderRebuildsTheOriginalChain)
{
    StartWithGenesis();
    LoadFile(m_dir.Write("bootstrap.dat", Records(Heights(0, CHAIN_LENGTH))));
    ActivateAll();
    ExpectSameAsOriginal();
}

// Blocks whose predecessor is unknown are skipped under -loadblock; a second
// file in order completes the chain.
TEST_F(ImportTest, LoadblockSkipsBlocksBeforeTheirParents)
{
    StartWithGenesis();
    std::vector<int> heights{Heights(1, CHAIN_LENGTH)};
    std::swap(heights[2], heights[3]); // height 4 before height 3
    LoadFile(m_dir.Write("shuffled.dat", Records(heights)));
    ActivateAll();
    EXPECT_EQ(TipHeight(), 3);
    LoadFile(m_dir.Write("ordered.dat", Records(Heights(1, CHAIN_LENGTH))));
    ActivateAll();
    ExpectSameAsOriginal();
}

// Blocks stored child before parent, also across files (headers-first
// download stores them in arrival order): each waits until its parent is read.
TEST_F(ImportTest, ReindexAcceptsBlocksStoredBeforeTheirParents)
{
    std::vector<int> heights{Heights(0, CHAIN_LENGTH)};
    FastRandomContext rng{/*deterministic=*/true};
    // Shuffle within windows of 12, so that parents often come later.
    for (size_t start = 1; start < heights.size(); start += 12) {
        const size_t end{std::min(heights.size(), start + 12)};
        for (size_t i = end - 1; i > start; --i) {
            std::swap(heights[i], heights[start + rng.UniformBelow(uint64_t{i - start + 1})]);
        }
    }
    // Three files; the window boundaries do not match the file boundaries.
    std::string files[3];
    for (size_t i = 0; i < heights.size(); ++i) files[i * 3 / heights.size()] += Records({heights[i]});
    for (int n = 0; n < 3; ++n) std::ofstream{BlockFile(n), std::ios::binary} << files[n];

    Start(/*reindex=*/true);
    WaitingBlocks waiting;
    LoadOwnFiles(waiting);
    EXPECT_TRUE(waiting.empty());
    ActivateAll();
    ExpectSameAsOriginal();
}

TEST_F(ImportTest, ReindexOfTheNodesOwnFilesRebuildsTheOriginalChain)
{
    const fs::path original{Original().chain->harness.DataDir() / "blocks"};
    fs::copy_file(original / "xor.dat", BlocksDir() / "xor.dat");
    fs::copy_file(original / "blk00000.dat", BlockFile(0));
    Start(/*reindex=*/true);
    WaitingBlocks waiting;
    LoadOwnFiles(waiting);
    ActivateAll();
    ExpectSameAsOriginal();
}

TEST_F(ImportTest, GenesisIsConnectedAsSoonAsItIsRead)
{
    std::ofstream{BlockFile(0), std::ios::binary} << Records({0, 1});
    Start(/*reindex=*/true);
    WaitingBlocks waiting;
    LoadOwnFiles(waiting);
    EXPECT_EQ(TipHeight(), 0);
    ActivateAll();
    EXPECT_EQ(TipHeight(), 1);
}

struct FramingCase {
    const char* name;
    std::function<std::string()> content;
    int tip_height;
};

std::string Sized(int height, int64_t delta)
{
    const CBlock& block{*Original().blocks[height]};
    const auto size{static_cast<int64_t>(GetSerializeSize(TX_WITH_WITNESS(block)))};
    return Record(Original().chain->Params(), block, static_cast<uint32_t>(size + delta));
}

TEST_F(ImportTest, RecordFramingAndStrayBytes)
{
    const std::vector<FramingCase> cases{
        {"empty file", [] { return std::string{}; }, 0},
        {"garbage between records", [] { return Records({1}) + std::string(100, 'x') + Records({2, 3}); }, 3},
        {"size below a header", [] { return Sized(1, 0).substr(0, 4) + std::string{"\x4f\0\0\0", 4} + Records({1, 2, 3}); }, 3},
        {"size above the largest block",
         [] { return Sized(1, 0).substr(0, 4) + std::string{"\x01\x09\x3d\x00", 4} + Records({1, 2, 3}); }, 3},
        {"size running past the end", [] { return Records({1, 2}) + Sized(3, 1000); }, 2},
        {"truncated last record", [] {
             const std::string last{Records({3})};
             return Records({1, 2}) + last.substr(0, last.size() / 2);
         }, 2},
        {"size short of the block", [] { return Records({1}) + Sized(2, -10) + Records({2, 3}); }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartWithGenesis();
        LoadFile(m_dir.Write("case.dat", c.content()));
        ActivateAll();
        EXPECT_EQ(TipHeight(), c.tip_height);
        EXPECT_TRUE(notifications.fatal_errors.empty());
        m_chainman.reset();
        fs::remove_all(BlocksDir());
        fs::remove_all(m_dir.path() / "chainstate");
        fs::create_directories(BlocksDir());
    }
}

// A reindex whose last blk file ends inside a block: every earlier block is
// kept, and the cut block can be stored again afterwards.
TEST_F(ImportTest, TruncatedLastBlockFileKeepsEveryEarlierBlock)
{
    std::ofstream{BlockFile(0), std::ios::binary} << Records(Heights(0, 60));
    const std::string second{Records(Heights(61, CHAIN_LENGTH))};
    std::ofstream{BlockFile(1), std::ios::binary} << second.substr(0, second.size() - 100);

    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            LoggerInstance().SwitchOnCategory("reindex");
            Start(/*reindex=*/true);
            WaitingBlocks waiting;
            LoadOwnFiles(waiting);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "LoadExternalBlockFile: unexpected data at file offset 0x[0-9a-f]+ - BufferedFile::Fill: end of file\\. "
        "continuing");

    Start(/*reindex=*/true);
    WaitingBlocks waiting;
    LoadOwnFiles(waiting);
    ActivateAll();
    EXPECT_EQ(TipHeight(), CHAIN_LENGTH - 1);
    {
        MutexLockScope lock{cs_main};
        for (int h = 0; h < CHAIN_LENGTH; ++h) {
            const CBlockIndex* entry{m_chainman->m_blockman.LookupBlockIndex(Original().blocks[h]->GetHash())};
            ASSERT_NE(entry, nullptr) << h;
            CBlock block;
            EXPECT_TRUE(m_chainman->m_blockman.ReadBlock(block, *entry)) << h;
        }
    }
    ASSERT_TRUE(m_chainman->ProcessNewBlock(Original().blocks[CHAIN_LENGTH], true, true, nullptr));
    ExpectSameAsOriginal();
}

// Random bytes, records with random sizes and mutated valid records end in
// rejections, never in a crash or a fatal error, and leave the chain state
// able to take the real blocks.
TEST_F(ImportTest, RandomAndMutatedFilesNeverCrash)
{
    StartWithGenesis();
    FastRandomContext rng{/*deterministic=*/true};
    const std::string valid{Records(Heights(1, 10))};
    const auto& magic{Original().chain->Params().MessageStart()};
    for (int round = 0; round < 150; ++round) {
        std::string content;
        switch (round % 3) {
        case 0:
            content.resize(rng.UniformBelow(uint64_t{3000}));
            rng.FillBytes(std::as_writable_bytes(std::span{content}));
            break;
        case 1: // record headers with random sizes among random bytes
            for (int i = 0; i < 5; ++i) {
                std::string noise(rng.UniformBelow(uint64_t{400}), '\0');
                rng.FillBytes(std::as_writable_bytes(std::span{noise}));
                const auto size{static_cast<uint32_t>(rng.UniformBelow(uint64_t{600}))};
                content += std::string{reinterpret_cast<const char*>(magic.data()), 4};
                content += std::string{reinterpret_cast<const char*>(&size), 4} + noise;
            }
            break;
        case 2:
            content = valid;
            for (int i = 0; i < 1 + round % 7; ++i) {
                content[rng.UniformBelow(uint64_t{content.size()})] ^= static_cast<char>(1 + rng.UniformBelow(uint64_t{255}));
            }
            break;
        }
        LoadFile(m_dir.Write("random.dat", content));
    }
    EXPECT_TRUE(notifications.fatal_errors.empty());
    LoadFile(m_dir.Write("valid.dat", valid));
    ActivateAll();
    EXPECT_EQ(TipHash(), Original().blocks[10]->GetHash());
}

} // namespace
