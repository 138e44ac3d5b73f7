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
#include <test/util/restartable_node.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

/** A node over a scratch data directory, loaded as start-up loads it:
 *  either for a reindex (block index and coins wiped) or as it stands. */
class ImportTest : public ::testing::Test
{
protected:
    ImportTest() : node{"import"}
    {
        node.configure = [](ChainstateManagerOptions& opts) { opts.check_block_index = 1; };
    }

    fs::path BlocksDir() const { return node.DataDir() / "blocks"; }
    fs::path BlockFile(int n) const { return BlocksDir() / strprintf("blk%05u.dat", n); }
    void WriteBlockFile(int n, const std::string& content) const
    {
        std::ofstream{BlockFile(n), std::ios::binary} << content;
    }

    ChainstateManager& Start(bool reindex)
    {
        const auto [status, message]{node.Load({.wipe_coins_db = reindex}, /*wipe_block_index=*/reindex)};
        EXPECT_EQ(status, node::ChainstateLoadStatus::Success) << message.source_text;
        return node.Manager();
    }
    /** A running node that has only its genesis block, connected. */
    void StartFresh()
    {
        Start(/*reindex=*/false);
        ActivateAll();
    }
    ChainstateManager& Manager() { return node.Manager(); }
    fs::path Scratch(const std::string& name, const std::string& content) const
    {
        const fs::path path{node.DataDir() / name};
        std::ofstream{path, std::ios::binary} << content;
        return path;
    }
    void Import(const std::vector<fs::path>& paths = {}) { node::ImportBlocks(Manager(), paths); }

    /** Feeds one file to the loader, as -loadblock does. */
    void LoadFile(const fs::path& path)
    {
        AutoFile file{std::fopen(path.c_str(), "rb")};
        ASSERT_FALSE(file.IsNull());
        Manager().LoadExternalBlockFile(file);
    }

    void ActivateAll() { ASSERT_TRUE(Manager().ActivateAllBestChains()); }

    int TipHeight()
    {
        MutexLockScope lock{cs_main};
        return Manager().ActiveHeight();
    }
    uint256 TipHash()
    {
        MutexLockScope lock{cs_main};
        return Manager().ActiveTip()->GetBlockHash();
    }
    bool Known(int height)
    {
        MutexLockScope lock{cs_main};
        return Manager().m_blockman.LookupBlockIndex(Original().blocks[height]->GetHash()) != nullptr;
    }
    bool Reindexing() { return Manager().m_blockman.TreeDB().IsReindexing(); }

    void ExpectSameAsOriginal()
    {
        EXPECT_EQ(TipHeight(), CHAIN_LENGTH);
        EXPECT_EQ(TipHash(), Original().tip);
        EXPECT_EQ(node.UtxoHash(), Original().utxo_hash);
        EXPECT_TRUE(node.notifications.fatal_errors.empty());
        EXPECT_FALSE(Manager().m_blockman.m_importing);
    }

    test::RestartableNode node;
};

TEST_F(ImportTest, LoadblockFileInOrderRebuildsTheOriginalChain)
{
    StartFresh();
    Import({node.DataDir() / "missing.dat", Scratch("bootstrap.dat", Records(Heights(0, CHAIN_LENGTH)))});
    ExpectSameAsOriginal();
}

// A fresh node whose genesis block is stored but not yet connected, and a
// file without it: the blocks must not reach the index before a chain exists.
TEST_F(ImportTest, LoadblockFileWithoutTheGenesisBlockOnAFreshNode)
{
    Start(/*reindex=*/false);
    ASSERT_EQ(TipHeight(), -1);
    Import({Scratch("bootstrap.dat", Records(Heights(1, CHAIN_LENGTH)))});
    ExpectSameAsOriginal();
}

// A pruning node connects each block as it is read, so that the files it
// fills can be pruned while the import runs.
TEST_F(ImportTest, PruningNodeConnectsWhileItLoads)
{
    node.configure_blocks = [](kernel::BlockManagerOpts& opts) { opts.prune_target_bytes = node::PRUNE_TARGET_MANUAL; };
    StartFresh();
    LoadFile(Scratch("bootstrap.dat", Records(Heights(1, CHAIN_LENGTH))));
    ExpectSameAsOriginal();
}

// Without the reindex's map, a block whose predecessor is unknown is skipped;
// a second file in order completes the chain.
TEST_F(ImportTest, LoadblockSkipsBlocksBeforeTheirParents)
{
    StartFresh();
    std::vector<int> heights{Heights(1, CHAIN_LENGTH)};
    std::swap(heights[2], heights[3]); // height 4 before height 3
    const fs::path shuffled{Scratch("shuffled.dat", Records(heights))};
    LoadFile(shuffled);
    ActivateAll();
    EXPECT_EQ(TipHeight(), 3);
    Import({shuffled, Scratch("ordered.dat", Records(Heights(1, CHAIN_LENGTH)))});
    ExpectSameAsOriginal();
}

// The node's own files, then the rebuilt index and coins across a restart.
TEST_F(ImportTest, ReindexRebuildsTheSameTipAndUtxoSet)
{
    node.Start();
    node.Grow(CHAIN_LENGTH);
    const uint256 tip{node.Tip()->GetBlockHash()};
    const uint256 utxo{node.UtxoHash()};
    node.Stop();

    Start(/*reindex=*/true);
    EXPECT_TRUE(Reindexing());
    Import();
    EXPECT_EQ(TipHash(), tip);
    EXPECT_EQ(node.UtxoHash(), utxo);
    EXPECT_FALSE(Reindexing());
    EXPECT_TRUE(Manager().m_blockman.m_files_indexed);
    EXPECT_FALSE(Manager().m_blockman.m_importing);
    node.Stop();

    node.Start();
    EXPECT_EQ(node.Tip()->GetBlockHash(), tip);
    EXPECT_EQ(node.UtxoHash(), utxo);
    EXPECT_TRUE(node.notifications.fatal_errors.empty());
}

// Blocks stored child before parent, also across files (headers-first
// download stores them as they arrive): each waits until its parent is read.
TEST_F(ImportTest, ReindexAcceptsBlocksStoredBeforeTheirParents)
{
    std::vector<int> heights{Heights(0, CHAIN_LENGTH)};
    FastRandomContext rng{/*deterministic=*/true};
    // Shuffled within windows of 12, whose bounds differ from the files'.
    for (size_t start = 1; start < heights.size(); start += 12) {
        const size_t end{std::min(heights.size(), start + 12)};
        for (size_t i = end - 1; i > start; --i) {
            std::swap(heights[i], heights[start + rng.UniformBelow(uint64_t{i - start + 1})]);
        }
    }
    std::string files[3];
    for (size_t i = 0; i < heights.size(); ++i) files[i * 3 / heights.size()] += Records({heights[i]});
    for (int n = 0; n < 3; ++n) WriteBlockFile(n, files[n]);

    Start(/*reindex=*/true);
    Import();
    ExpectSameAsOriginal();
}

TEST_F(ImportTest, ReindexLogsItsProgressPerFile)
{
    for (int n = 0; n < 3; ++n) WriteBlockFile(n, Records(Heights(n * 10, n * 10 + 9)));
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            Start(/*reindex=*/true);
            Import();
            std::_Exit(TipHeight() == 29 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "Reindexing block file blk00000\\.dat \\(0% complete\\)\\.\\.\\..*"
        "Reindexing block file blk00001\\.dat \\(33% complete\\)\\.\\.\\..*"
        "Reindexing block file blk00002\\.dat \\(66% complete\\)\\.\\.\\..*"
        "Reindexing finished");
}

// With no blk file at all the reindex finishes at once and the genesis block is written.
TEST_F(ImportTest, ReindexWithoutBlockFilesStoresTheGenesisBlock)
{
    Start(/*reindex=*/true);
    Import();
    EXPECT_FALSE(Reindexing());
    EXPECT_EQ(TipHeight(), 0);
    EXPECT_TRUE(fs::exists(BlockFile(0)));
}

// A socket in the place of a blk file: it exists, but cannot be opened as a
// file, whatever the rights of the test's user.
void PlaceSocket(const fs::path& path)
{
    const fs::path cwd{fs::current_path()};
    fs::current_path(path.parent_path()); // a relative name fits any directory into the address
    const int fd{::socket(AF_UNIX, SOCK_STREAM, 0)};
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name{fs::PathToUtf8(path.filename())};
    std::memcpy(addr.sun_path, name.data(), name.size());
    const int bound{::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr))};
    ::close(fd);
    fs::current_path(cwd);
    ASSERT_EQ(bound, 0);
}

// A blk file that cannot be opened stops the reindex with an error instead of
// finishing it without that file and every later one; the next start resumes.
TEST_F(ImportTest, BlockFileThatFailsToOpenStopsTheReindex)
{
    WriteBlockFile(0, Records(Heights(0, 40)));
    PlaceSocket(BlockFile(1));
    WriteBlockFile(2, Records(Heights(81, CHAIN_LENGTH)));
    Start(/*reindex=*/true);
    Import({Scratch("bootstrap.dat", Records(Heights(0, CHAIN_LENGTH)))});
    ASSERT_EQ(node.notifications.fatal_errors.size(), 1u);
    EXPECT_NE(node.notifications.fatal_errors[0].find("blk00001.dat"), std::string::npos);
    EXPECT_TRUE(Reindexing());
    EXPECT_FALSE(Manager().m_blockman.m_files_indexed);
    EXPECT_FALSE(Manager().m_blockman.m_importing);
    EXPECT_TRUE(Known(40));
    EXPECT_FALSE(Known(CHAIN_LENGTH)) << "neither the later files nor -loadblock are read";
    node.Drop();

    fs::remove(BlockFile(1));
    WriteBlockFile(1, Records(Heights(41, 80)));
    node.notifications.fatal_errors.clear();
    Start(/*reindex=*/false);
    Import();
    ExpectSameAsOriginal();
    EXPECT_FALSE(Reindexing());
}

// An interrupted reindex keeps its flag, so that the next start runs it again.
TEST_F(ImportTest, InterruptedReindexResumesAtTheNextStart)
{
    for (int n = 0; n < 3; ++n) WriteBlockFile(n, Records(Heights(n * 40, std::min(n * 40 + 39, CHAIN_LENGTH))));
    Start(/*reindex=*/true);
    node.interrupt.SignalShutdownRequest();
    Import({Scratch("bootstrap.dat", Records(Heights(0, CHAIN_LENGTH)))});
    EXPECT_TRUE(Reindexing());
    EXPECT_FALSE(Manager().m_blockman.m_files_indexed);
    EXPECT_FALSE(Known(CHAIN_LENGTH));
    node.Drop();

    node.interrupt.Clear();
    Start(/*reindex=*/false);
    Import();
    ExpectSameAsOriginal();
}

// A crash once the reindex has read the files, before anything else is
// written: the next start finds the rebuilt index and file records, not an
// empty index over full files whose first block it would overwrite.
TEST_F(ImportTest, CrashAfterTheReindexKeepsTheRebuiltIndex)
{
    for (int n = 0; n < 3; ++n) WriteBlockFile(n, Records(Heights(n * 40, std::min(n * 40 + 39, CHAIN_LENGTH))));
    Start(/*reindex=*/true);
    Import();
    EXPECT_EQ(TipHeight(), CHAIN_LENGTH);
    node.Drop();

    Start(/*reindex=*/false);
    EXPECT_FALSE(Reindexing());
    EXPECT_TRUE(Manager().m_blockman.m_files_indexed);
    for (int h = 0; h <= CHAIN_LENGTH; ++h) EXPECT_TRUE(Known(h)) << h;
    int last_file{-1};
    EXPECT_TRUE(Manager().m_blockman.TreeDB().LoadLastFile(last_file));
    EXPECT_EQ(last_file, 2);
    CBlockFileInfo info;
    EXPECT_TRUE(Manager().m_blockman.TreeDB().LoadFileInfo(0, info));
    EXPECT_EQ(info.block_count, 40u);
    EXPECT_TRUE(Manager().m_blockman.TreeDB().LoadFileInfo(2, info));
    EXPECT_EQ(info.data_size, fs::file_size(BlockFile(2)));
    Import();
    ExpectSameAsOriginal();
}

TEST_F(ImportTest, GenesisIsConnectedAsSoonAsItIsRead)
{
    WriteBlockFile(0, Records({0, 1}));
    Start(/*reindex=*/true);
    AutoFile file{Manager().m_blockman.OpenBlockFile(FlatFilePos{0, 0}, /*read_only=*/true)};
    FlatFilePos pos{0, 0};
    WaitingBlocks waiting;
    Manager().LoadExternalBlockFile(file, &pos, &waiting);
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

std::string BareHeader(uint32_t size)
{
    std::string out{Records({1}).substr(0, 4)};
    for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
    return out;
}

TEST_F(ImportTest, RecordFramingAndStrayBytes)
{
    const std::vector<FramingCase> cases{
        {"empty file", [] { return std::string{}; }, 0},
        {"garbage between records", [] { return Records({1}) + std::string(100, 'x') + Records({2, 3}); }, 3},
        {"size below a header", [] { return BareHeader(79) + Records({1, 2, 3}); }, 3},
        {"size above the largest block", [] { return BareHeader(4'000'001) + Records({1, 2, 3}); }, 3},
        {"size running past the end", [] { return Records({1, 2}) + Sized(3, 1000); }, 2},
        {"truncated last record", [] {
             const std::string last{Records({3})};
             return Records({1, 2}) + last.substr(0, last.size() / 2);
         }, 2},
        {"size short of the block", [] { return Records({1}) + Sized(2, -10) + Records({2, 3}); }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartFresh();
        Import({Scratch("case.dat", c.content())});
        EXPECT_EQ(TipHeight(), c.tip_height);
        EXPECT_TRUE(node.notifications.fatal_errors.empty());
        node.Drop();
        fs::remove_all(BlocksDir());
        fs::remove_all(node.DataDir() / "chainstate");
        fs::create_directories(BlocksDir());
    }
}

// A reindex whose last blk file ends inside a block: every earlier block is
// kept, and the cut block can be stored again afterwards.
TEST_F(ImportTest, TruncatedLastBlockFileKeepsEveryEarlierBlock)
{
    WriteBlockFile(0, Records(Heights(0, 60)));
    const std::string second{Records(Heights(61, CHAIN_LENGTH))};
    WriteBlockFile(1, second.substr(0, second.size() - 100));

    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            LoggerInstance().SwitchOnCategory("reindex");
            Start(/*reindex=*/true);
            Import();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "LoadExternalBlockFile: unexpected data at file offset 0x[0-9a-f]+ - BufferedFile::Fill: end of file\\. "
        "continuing");

    Start(/*reindex=*/true);
    Import();
    EXPECT_EQ(TipHeight(), CHAIN_LENGTH - 1);
    {
        MutexLockScope lock{cs_main};
        for (int h = 0; h < CHAIN_LENGTH; ++h) {
            const CBlockIndex* entry{Manager().m_blockman.LookupBlockIndex(Original().blocks[h]->GetHash())};
            ASSERT_NE(entry, nullptr) << h;
            CBlock block;
            EXPECT_TRUE(Manager().m_blockman.ReadBlock(block, *entry)) << h;
        }
    }
    ASSERT_TRUE(node.Process(Original().blocks[CHAIN_LENGTH]));
    ExpectSameAsOriginal();
}

// Random bytes, records with random sizes and mutated valid records end in
// rejections, never in a crash or a fatal error, and leave the chain state
// able to take the real blocks.
TEST_F(ImportTest, RandomAndMutatedFilesNeverCrash)
{
    StartFresh();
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
                content += std::string{reinterpret_cast<const char*>(magic.data()), magic.size()};
                content += BareHeader(static_cast<uint32_t>(rng.UniformBelow(uint64_t{600}))).substr(4) + noise;
            }
            break;
        case 2:
            content = valid;
            for (int i = 0; i < 1 + round % 7; ++i) {
                content[rng.UniformBelow(uint64_t{content.size()})] ^= static_cast<char>(1 + rng.UniformBelow(uint64_t{255}));
            }
            break;
        }
        LoadFile(Scratch("random.dat", content));
    }
    EXPECT_TRUE(node.notifications.fatal_errors.empty());
    LoadFile(Scratch("valid.dat", valid));
    ActivateAll();
    EXPECT_EQ(TipHash(), Original().blocks[10]->GetHash());
}

} // namespace
