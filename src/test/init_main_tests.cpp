#include <init_main.h>

#include <addrman.h>
#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <init.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <kernel/context.h>
#include <net_settings.h>
#include <netbase.h>
#include <node/context.h>
#include <init/embedded_asmap.h>
#include <netgroup.h>
#include <node/interface_ui.h>
#include <node/warnings.h>
#include <noui.h>
#include <test/util/args_test_util.h>
#include <test/util/mining.h>
#include <test/util/raw_http_client.h>
#include <test/util/sanitizer.h>
#include <test/util/threads.h>
#include <test/util/wallet_rpc.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/asmap.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string ReadFile(const fs::path& path)
{
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

//! Waits up to five seconds for a file that a detached command writes.
std::string WaitForFile(const fs::path& path)
{
    for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    // The command may still be writing when the file appears.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    return ReadFile(path);
}

//! An option store over a scratch data directory with the options the
//! pid file and notification commands read.
class CommandArgs
{
public:
    explicit CommandArgs(const std::string& name) : dir{name}
    {
        // The main network's data directory is the -datadir itself.
        SelectBaseChainParams(ChainKind::MAIN);
        for (const char* option : {"-datadir=<dir>", "-pid=<file>", "-startupnotify=<cmd>", "-shutdownnotify=<cmd>"}) {
            args.AddArg(option, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        }
    }
    //! Parses words after -datadir; the parser's error, empty on success.
    std::string Parse(std::vector<std::string> words)
    {
        words.insert(words.begin(), "-datadir=" + fs::PathToUtf8(dir.path()));
        return ParseWords(args, words);
    }

    ScratchDirectory dir;
    ArgsManager args;
};

//! Collects the init errors reported while it lives.
class InitErrors
{
public:
    InitErrors()
        : m_conn{NodeUiSignals::ConnectThreadSafeMessageBox([this](const bilingual_str& message, unsigned int) {
              texts.push_back(message.source_text);
              return false;
          })}
    {
    }
    ~InitErrors() { m_conn.disconnect(); }
    std::vector<std::string> texts;

private:
    boost::signals2::connection m_conn;
};

TEST(PidFile, WrittenWithTheProcessIdAndRemovedAgain)
{
    CommandArgs a{"pid_written"};
    ASSERT_EQ(a.Parse({}), "");
    const fs::path path{PidFilePath(a.args)};
    EXPECT_EQ(path, a.dir.path() / QUENDAL_PID_FILENAME);
    ASSERT_TRUE(WritePidFile(a.args));
    EXPECT_EQ(ReadFile(path), std::to_string(getpid()) + "\n");
    RemovePidFile(a.args);
    EXPECT_FALSE(fs::exists(path));
    // Deleted by someone else: only a warning, and nothing else is touched.
    ASSERT_TRUE(WritePidFile(a.args));
    fs::remove(path);
    RemovePidFile(a.args);
    EXPECT_FALSE(fs::exists(path));
}

TEST(PidFile, RelativeAndAbsolutePathsAndNoPid)
{
    CommandArgs a{"pid_paths"};
    ASSERT_EQ(a.Parse({"-pid=sub.pid"}), "");
    EXPECT_EQ(PidFilePath(a.args), a.dir.path() / "sub.pid");

    CommandArgs b{"pid_absolute"};
    const fs::path absolute{b.dir.path() / "elsewhere.pid"};
    ASSERT_EQ(b.Parse({"-pid=" + fs::PathToUtf8(absolute)}), "");
    EXPECT_EQ(PidFilePath(b.args), absolute);

    CommandArgs c{"pid_none"};
    ASSERT_EQ(c.Parse({"-nopid"}), "");
    EXPECT_TRUE(WritePidFile(c.args));
    EXPECT_TRUE(fs::is_empty(c.dir.path()));
}

TEST(PidFile, UnwritablePathIsAnInitErrorNamingIt)
{
    CommandArgs a{"pid_unwritable"};
    const fs::path path{a.dir.path() / "missing" / "q.pid"};
    ASSERT_EQ(a.Parse({"-pid=" + fs::PathToUtf8(path)}), "");
    InitErrors errors;
    EXPECT_FALSE(WritePidFile(a.args));
    ASSERT_EQ(errors.texts.size(), 1u);
    EXPECT_EQ(errors.texts[0], "Unable to create the PID file '" + fs::PathToUtf8(path) + "': " + ErrnoMessage(ENOENT));
}

TEST(NotifyCommands, ShutdownCommandsRunTogetherAndAreAllWaitedFor)
{
    CommandArgs a{"shutdownnotify"};
    const fs::path one{a.dir.path() / "one"};
    const fs::path two{a.dir.path() / "two"};
    ASSERT_EQ(a.Parse({"-shutdownnotify=sleep 0.4; echo first > '" + fs::PathToUtf8(one) + "'",
                       "-shutdownnotify=sleep 0.4; echo second > '" + fs::PathToUtf8(two) + "'"}),
              "");
    const auto start{std::chrono::steady_clock::now()};
    RunShutdownNotifyCommands(a.args);
    const auto elapsed{std::chrono::steady_clock::now() - start};
    // Both have finished on return...
    EXPECT_EQ(ReadFile(one), "first\n");
    EXPECT_EQ(ReadFile(two), "second\n");
    // ...and ran side by side, not one after the other.
    EXPECT_GE(elapsed, std::chrono::milliseconds{400});
    EXPECT_LT(elapsed, std::chrono::milliseconds{780});
}

TEST(NotifyCommands, StartupCommandRunsDetached)
{
    CommandArgs a{"startupnotify"};
    const fs::path out{a.dir.path() / "started"};
    ASSERT_EQ(a.Parse({"-startupnotify=echo \"up and running\" > '" + fs::PathToUtf8(out) + "'"}), "");
    RunStartupNotifyCommand(a.args);
    EXPECT_EQ(WaitForFile(out), "up and running\n");
}

TEST(NotifyCommands, BlockCommandGetsTheHashForEveryPlaceholderAfterInitialDownload)
{
    ScratchDirectory dir{"blocknotify"};
    const uint256 hash{uint8_t{0xab}};
    CBlockIndex tip;
    tip.phashBlock = &hash;
    const std::string hex{hash.ToHexString()};
    ASSERT_EQ(hex.size(), 64u);

    struct Case {
        SynchronizationState state;
        bool runs;
    };
    for (const Case c : {Case{SynchronizationState::INIT_REINDEX, false}, Case{SynchronizationState::INIT_DOWNLOAD, false},
                         Case{SynchronizationState::POST_INIT, true}}) {
        const fs::path out{dir.path() / ("state" + std::to_string(static_cast<int>(c.state)))};
        // The user's own quoting around %s stays as written.
        BlockNotifyCommand("echo %s \"%s\" > '" + fs::PathToUtf8(out) + "'", c.state, tip);
        if (c.runs) {
            EXPECT_EQ(WaitForFile(out), hex + " " + hex + "\n");
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds{200});
            EXPECT_FALSE(fs::exists(out)) << static_cast<int>(c.state);
        }
    }
}

} // namespace

namespace {

size_t Count(const std::string& text, const std::string& part)
{
    size_t n{0};
    for (size_t pos{text.find(part)}; pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

//! Whether cond held within the time limit.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds{10})
{
    const auto end{std::chrono::steady_clock::now() + limit};
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return true;
}

#define CHILD_CHECK(cond)                                                              \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            std::cerr << __FILE__ << ":" << __LINE__ << ": failed: " #cond "\n";       \
            std::_Exit(1);                                                             \
        }                                                                              \
    } while (0)

/** One node run in a death-test child, as the daemon runs it: a fresh context,
 *  the option and process steps, then body, which runs AppInitMain and the
 *  shutdown. The logger, the shutdown signal, the signing context and the
 *  RPC warm-up exist once per process, hence a child that is a new process
 *  of its own (the threadsafe style), not a copy of this one, where earlier
 *  tests may have made them already. */
class NodeRun
{
public:
    NodeRun(const fs::path& datadir, std::vector<std::string> words)
    {
        g_shutdown.reset();
        node::InitContext(node);
        ArgsManager& args{g_option_store};
        RegisterNodeOptions(args, /*can_listen_ipc=*/false);
        // No listening or port mapping: tests run side by side on one machine.
        words.insert(words.begin(), {"-regtest", "-datadir=" + fs::PathToUtf8(datadir), "-printtoconsole=0", "-listen=0",
                                     "-natpmp=0"});
        CHILD_CHECK(ParseWords(args, words).empty());
        std::string error;
        CHILD_CHECK(args.ReadConfigFiles(error));
        SelectChainParams(ChainKind::REGTEST);
        noui_connect();
        InitLoggingFromArgs(args);
        InitParameterInteraction(args);
        CHILD_CHECK(AppInitParameterInteraction(args));
        node.warnings = std::make_unique<node::Warnings>();
        node.kernel_context = std::make_unique<kernel::Context>();
        node.key_context = std::make_unique<kernel::KeyContext>();
    }

    //! The two phases of the shutdown; then only this thread is left (a
    //! detached notification command may take a moment to end).
    void Stop()
    {
        InterruptNode(node);
        Finish();
    }
    void Finish()
    {
        Shutdown(node);
        // ThreadSanitizer runs a thread of its own in the process.
        if (!test::UNDER_THREAD_SANITIZER) {
            CHILD_CHECK(Eventually([] { return ThreadCount() == 1; }, std::chrono::seconds{3}));
        }
    }

    //! A block on the tip with the current time, processed like one from a peer.
    std::shared_ptr<CBlock> MineBlock()
    {
        ChainstateManager& chainman{*node.chainman};
        const CBlockIndex* tip{[&] {
            MutexLockScope lock{cs_main};
            return chainman.ActiveTip();
        }()};
        const int height{tip->nHeight + 1};
        std::vector<CTransactionRef> txs{MakeTransactionRef(
            test::MakeCoinbase(height, BlockSubsidyAtHeight(height, chainman.GetConsensus())))};
        const uint32_t time{std::max(static_cast<uint32_t>(tip->GetBlockTime() + 1), static_cast<uint32_t>(NodeClock::Current()))};
        auto block{std::make_shared<CBlock>(test::MakeBlock(tip->GetBlockHash(), time, std::move(txs), true))};
        test::SolveHeader(*block, chainman.GetConsensus());
        CHILD_CHECK(chainman.ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr));
        return block;
    }

    node::NodeContext node;
};

class NodeStartupTest : public ::testing::Test
{
protected:
    NodeStartupTest() : dir{"node_startup", ScratchDirectory::InChild::PARENTS} {}
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    fs::path NetDir() const { return dir.path() / "regtest"; }
    std::string Log() const { return ReadFile(NetDir() / "debug.log"); }
    ScratchDirectory dir;
};

[[noreturn]] void StartStopChild(const fs::path& datadir, const fs::path& out, uint16_t port)
{
    NodeRun run{datadir, {"-server", "-rpcbind=127.0.0.1", "-rpcallowip=127.0.0.1", "-rpcport=" + std::to_string(port),
                          "-startupnotify=echo started >> '" + fs::PathToUtf8(out / "startup") + "'",
                          "-blocknotify=echo %s >> '" + fs::PathToUtf8(out / "blocks") + "'",
                          "-shutdownnotify=sleep 0.3; echo one >> '" + fs::PathToUtf8(out / "shutdown") + "'",
                          "-shutdownnotify=sleep 0.3; echo two >> '" + fs::PathToUtf8(out / "shutdown") + "'"}};
    interfaces::BlockAndHeaderTipInfo tip_info{};
    CHILD_CHECK(AppInitMain(run.node, &tip_info));
    CHILD_CHECK(tip_info.block_height == 0 && tip_info.header_height == 0);
    const fs::path net_dir{datadir / "regtest"};
    CHILD_CHECK(ReadFile(net_dir / "quendald.pid") == std::to_string(getpid()) + "\n");
    CHILD_CHECK(fs::exists(net_dir / ".cookie"));
    CHILD_CHECK(Eventually([&] { return ReadFile(out / "startup") == "started\n"; }));

    // The warm-up is over: the server answers with the cookie.
    RawClient client{port};
    const auto reply{client.Request("POST", "/", R"({"method":"getblockcount","id":1})",
                                    "Authorization: Basic " + Base64Encode(ReadFile(net_dir / ".cookie")) + "\r\n")};
    CHILD_CHECK(reply.status == 200 && reply.body.find(R"("result":0)") != std::string::npos);
    client.Close();

    // The first block ends the initial download, so the second is announced.
    run.MineBlock();
    const auto second{run.MineBlock()};
    CHILD_CHECK(Eventually([&] { return ReadFile(out / "blocks").find(second->GetHash().ToHexString()) != std::string::npos; }));

    CHILD_CHECK(run.node.shutdown_request());
    // Both shutdown commands run side by side, and the interrupt waits for them.
    const auto start{std::chrono::steady_clock::now()};
    InterruptNode(run.node);
    const auto elapsed{std::chrono::steady_clock::now() - start};
    const std::string done{ReadFile(out / "shutdown")};
    CHILD_CHECK(done == "one\ntwo\n" || done == "two\none\n");
    CHILD_CHECK(elapsed >= std::chrono::milliseconds{300} && elapsed < std::chrono::milliseconds{580});
    run.Finish();
    CHILD_CHECK(!fs::exists(net_dir / "quendald.pid"));
    CHILD_CHECK(!fs::exists(net_dir / ".cookie"));
    std::_Exit(0);
}

[[noreturn]] void RestartChild(const fs::path& datadir)
{
    NodeRun run{datadir, {}};
    interfaces::BlockAndHeaderTipInfo tip_info{};
    CHILD_CHECK(AppInitMain(run.node, &tip_info));
    CHILD_CHECK(tip_info.block_height == 2);
    run.node.shutdown_request();
    run.Stop();
    std::_Exit(0);
}

TEST_F(NodeStartupTest, StartsServesAndShutsDownCleanlyAndARestartReplaysNothing)
{
    EXPECT_EXIT(StartStopChild(dir.path(), dir.path(), FreeLoopbackPort()), ::testing::ExitedWithCode(0), "");
    const std::string first{Log()};
    EXPECT_EQ(Count(first, "init message: Done loading"), 1u) << first;
    EXPECT_EQ(Count(first, "Shutdown done"), 1u) << first;
    EXPECT_LT(first.find("Done loading"), first.find("Shutdown in progress")) << first;

    EXPECT_EXIT(RestartChild(dir.path()), ::testing::ExitedWithCode(0), "");
    const std::string second{Log().substr(first.size())};
    EXPECT_NE(second.find("Block index and chainstate loaded"), std::string::npos) << second;
    EXPECT_EQ(second.find("Replaying blocks"), std::string::npos) << second;
    EXPECT_EQ(Count(second, "Shutdown done"), 1u) << second;
}

/** With the reindex busy scanning a huge block file that holds no block,
 *  no tip comes for a long time; a shutdown request must still end the
 *  start-up, and the scan with it. */
[[noreturn]] void NoTipChild(const fs::path& datadir, bool through_request_function)
{
    const fs::path blocks{datadir / "regtest" / "blocks" / "blk00000.dat"};
    fs::create_directories(blocks.parent_path());
    // Sparse: a terabyte of zeros takes no space and a long time to scan.
    {
        const int fd{open(fs::PathToUtf8(blocks).c_str(), O_WRONLY | O_CREAT, 0600)};
        CHILD_CHECK(fd >= 0);
        CHILD_CHECK(ftruncate(fd, off_t{1} << 40) == 0);
        close(fd);
    }
    NodeRun run{datadir, {"-reindex"}};
    std::chrono::steady_clock::time_point requested;
    std::thread requester{[&] {
        // Once the reindex is stuck, start-up is waiting for the first tip.
        const fs::path log{datadir / "regtest" / "debug.log"};
        CHILD_CHECK(Eventually([&] { return ReadFile(log).find("Reindexing block file blk00000.dat") != std::string::npos; }));
        std::this_thread::sleep_for(std::chrono::milliseconds{200});
        requested = std::chrono::steady_clock::now();
        if (through_request_function) {
            run.node.shutdown_request();
        } else {
            // What the signal handler does: raise the signal, wake nobody.
            run.node.shutdown_signal->SignalShutdownRequest();
        }
    }};
    CHILD_CHECK(AppInitMain(run.node));
    const auto returned{std::chrono::steady_clock::now()};
    requester.join();
    CHILD_CHECK(returned - requested < std::chrono::seconds{1});
    // The scan asks for the shutdown and stops.
    run.Stop();
    std::_Exit(0);
}

TEST_F(NodeStartupTest, ShutdownRequestWithoutATipEndsStartupWithTrue)
{
    for (const bool through_request_function : {true, false}) {
        const ScratchDirectory run_dir{through_request_function ? "notip_request" : "notip_signal",
                                       ScratchDirectory::InChild::PARENTS};
        EXPECT_EXIT(NoTipChild(run_dir.path(), through_request_function), ::testing::ExitedWithCode(0), "")
            << through_request_function;
        const std::string log{ReadFile(run_dir.path() / "regtest" / "debug.log")};
        EXPECT_NE(log.find("Reindexing block file blk00000.dat"), std::string::npos) << log;
        EXPECT_EQ(log.find("Done loading"), std::string::npos) << log;
        EXPECT_NE(log.find("Shutdown done"), std::string::npos) << log;
    }
}

/** The start-up object a program gives its node, for the wallets alone:
 *  with it the start verifies and loads wallets, as the programs' does. */
class WalletsOnlyInit : public interfaces::Init
{
public:
    explicit WalletsOnlyInit(node::NodeContext& node) : m_node{node}
    {
        m_node.init_interface = this;
        m_node.chain_interface = interfaces::CreateChainInterface(m_node);
    }
    std::unique_ptr<interfaces::Node> makeNodeInterface() override { return nullptr; }
    std::unique_ptr<interfaces::Chain> makeChainInterface() override { return nullptr; }
    std::unique_ptr<interfaces::Mining> makeMiningInterface() override { return nullptr; }
    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain& chain) override
    {
        return interfaces::CreateWalletLoader(chain, *Assert(m_node.args));
    }
    std::unique_ptr<interfaces::Echo> makeEchoInterface() override { return nullptr; }
    void* interprocessInterface() override { return nullptr; }
    bool canListenInterprocess() override { return false; }
    const char* executableName() override { return nullptr; }
    std::unique_ptr<interfaces::Mining> makeLegacyMiningInterface() override { return nullptr; }

private:
    node::NodeContext& m_node;
};

/** What q or closing the splash screen does at the moment `at` of the start
 *  (an init message; before the start when empty): the request and the
 *  interrupt, from the GUI's thread, done before the start goes on. */
[[noreturn]] void ShutdownDuringStartChild(const fs::path& datadir, const std::string& at, uint16_t port,
                                           const std::vector<std::string>& extra)
{
    std::vector<std::string> words{"-server", "-rest", "-rpcbind=127.0.0.1", "-rpcallowip=127.0.0.1",
                                   "-rpcport=" + std::to_string(port)};
    words.insert(words.end(), extra.begin(), extra.end());
    NodeRun run{datadir, words};
    const WalletsOnlyInit wallets{run.node};
    bool asked{false};
    const auto ask{[&] {
        asked = true;
        std::thread gui{[&run] {
            CHILD_CHECK(run.node.shutdown_request());
            InterruptNode(run.node);
        }};
        gui.join();
    }};
    if (at.empty()) ask();
    const boost::signals2::scoped_connection hook{NodeUiSignals::ConnectInitMessage([&](const std::string& message) {
        if (!asked && message == at) ask();
    })};
    CHILD_CHECK(AppInitMain(run.node));
    CHILD_CHECK(asked);
    run.Finish();
    std::_Exit(0);
}

//! A node's first run in datadir, which leaves a wallet "w".
[[noreturn]] void NodeWithAWalletChild(const fs::path& datadir, uint16_t port)
{
    // The calls are registered with the server.
    NodeRun run{datadir, {"-server", "-rpcbind=127.0.0.1", "-rpcallowip=127.0.0.1", "-rpcport=" + std::to_string(port)}};
    const WalletsOnlyInit wallets{run.node};
    CHILD_CHECK(AppInitMain(run.node));
    try {
        test::CallWalletRpc("/", "createwallet", {"w"});
    } catch (const UniValue& error) {
        std::cerr << error.serialize() << "\n";
        std::_Exit(1);
    }
    run.Stop();
    std::_Exit(0);
}

TEST_F(NodeStartupTest, AShutdownAskedAtAnyStepOfTheStartEndsItCleanly)
{
    const ScratchDirectory first{"shutdown_first_run", ScratchDirectory::InChild::PARENTS};
    const std::string blocks{fs::PathToUtf8(first.path() / "regtest" / "blocks" / "blk00000.dat")};
    const struct {
        std::string at;
        std::vector<std::string> extra;
    } steps[]{
        {"", {}},
        {"Loading banlist…", {}},
        {"Loading P2P addresses…", {}},
        {"Loading block index…", {}},
        {"Verifying blocks…", {}},
        {"Starting network threads…", {}},
        {"Done loading", {}},
        // The wallets', the indexes' and the block import's steps.
        {"Verifying wallet(s)…", {"-wallet=w", "-txindex"}},
        {"Loading wallet…", {"-wallet=w", "-txindex"}},
        {"Starting network threads…", {"-wallet=w", "-txindex", "-loadblock=" + blocks}},
        {"Done loading", {"-wallet=w", "-txindex", "-loadblock=" + blocks}},
    };
    EXPECT_EXIT(NodeWithAWalletChild(first.path(), FreeLoopbackPort()), ::testing::ExitedWithCode(0), "");
    ASSERT_TRUE(fs::exists(first.path() / "regtest" / "w" / "wallet.dat"));
    for (size_t step{0}; step < std::size(steps); ++step) {
        const auto& [at, extra] = steps[step];
        SCOPED_TRACE(at + (extra.empty() ? "" : " with " + extra.back()));
        const ScratchDirectory run_dir{"shutdown_at_" + std::to_string(step), ScratchDirectory::InChild::PARENTS};
        // Each run from the first run's chain and wallet, copied by this
        // process alone: a death test's child runs the test again, and
        // finds the copy made or, for an earlier step, no directory.
        if (fs::exists(run_dir.path()) && !fs::exists(run_dir.path() / "regtest")) {
            fs::copy(first.path() / "regtest", run_dir.path() / "regtest", fs::copy_options::recursive);
            fs::remove(run_dir.path() / "regtest" / "debug.log");
        }
        EXPECT_EXIT(ShutdownDuringStartChild(run_dir.path(), at, FreeLoopbackPort(), extra),
                    ::testing::ExitedWithCode(0), "");
        const std::string log{ReadFile(run_dir.path() / "regtest" / "debug.log")};
        EXPECT_EQ(log.find("EXCEPTION"), std::string::npos) << log;
        EXPECT_NE(log.find("Shutdown done"), std::string::npos) << log;
        if (!extra.empty()) {
            EXPECT_NE(log.find("Using wallet directory"), std::string::npos) << log;
        }
    }
}

[[noreturn]] void FailedStartChild(const fs::path& datadir)
{
    NodeRun run{datadir, {"-pid=" + fs::PathToUtf8(datadir / "no" / "such" / "dir.pid")}};
    CHILD_CHECK(!AppInitMain(run.node));
    run.Stop();
    std::_Exit(0);
}

TEST_F(NodeStartupTest, FailedStartStillShutsDown)
{
    // The pid file comes before the log file, so the report goes to stderr only.
    EXPECT_EXIT(FailedStartChild(dir.path()), ::testing::ExitedWithCode(0), "Unable to create the PID file");
    EXPECT_FALSE(fs::exists(NetDir() / "blocks" / "index"));
    EXPECT_FALSE(fs::exists(NetDir() / "chainstate"));
}

} // namespace

namespace {

[[noreturn]] void PlainRunChild(const fs::path& datadir, std::vector<std::string> words, bool expect_start)
{
    NodeRun run{datadir, std::move(words)};
    CHILD_CHECK(AppInitMain(run.node) == expect_start);
    run.node.shutdown_request();
    run.Stop();
    std::_Exit(0);
}

TEST_F(NodeStartupTest, DamagedBlockIndexIsRebuiltOnlyWhenTheAnswerIsYes)
{
    EXPECT_EXIT(PlainRunChild(dir.path(), {}, true), ::testing::ExitedWithCode(0), "");
    std::ofstream{NetDir() / "blocks" / "index" / "CURRENT", std::ios::trunc} << "MANIFEST-999999\n";
    const size_t before{Log().size()};

    // The console cannot ask, so the answer is no.
    EXPECT_EXIT(PlainRunChild(dir.path(), {}, false), ::testing::ExitedWithCode(0), "");
    const std::string refused{Log().substr(before)};
    // The message's lines stay in one log line, their line feeds escaped.
    EXPECT_NE(refused.find("Error opening block database.\\x0aFatal LevelDB error: Corruption: CURRENT points to a "
                           "non-existent file: NotFound: " +
                           fs::PathToUtf8(NetDir() / "blocks" / "index" / "MANIFEST-999999") +
                           ": No such file or directory.\\x0aPlease restart with -reindex or -reindex-chainstate to "
                           "recover.\n"),
              std::string::npos) << refused;
    EXPECT_NE(refused.find("Shutdown done"), std::string::npos) << refused;

    const size_t second{Log().size()};
    EXPECT_EXIT(PlainRunChild(dir.path(), {"-test=reindex_after_failure_noninteractive_yes"}, true),
                ::testing::ExitedWithCode(0), "");
    const std::string rebuilt{Log().substr(second)};
    EXPECT_NE(rebuilt.find("init message: Done loading"), std::string::npos) << rebuilt;
}

} // namespace

namespace {

CNetAddr Host(const std::string& text) { return *ResolveHost(text, /*allow_lookup=*/false); }

//! The first run bans one address and learns one peer address, which only
//! the shutdown writes to peers.dat; the second run finds both.
[[noreturn]] void AddressFilesChild(const fs::path& datadir, bool first)
{
    NodeRun run{datadir, {}};
    CHILD_CHECK(AppInitMain(run.node));
    BanMan& banman{*run.node.banman};
    AddrMan& addrman{*run.node.addrman};
    const CNetAddr banned{Host("198.51.100.7")};
    if (first) {
        CHILD_CHECK(addrman.Count() == 0 && !banman.IsAddressBanned(banned));
        banman.BanAddress(banned, 3600);
        const CService peer{Host("1.2.3.4"), 8333};
        CHILD_CHECK(addrman.Add({CAddress{peer, static_cast<uint64_t>(NODE_NETWORK), NodeClock::Current() - 60}}, Host("5.6.7.8")));
    } else {
        CHILD_CHECK(addrman.Count() == 1);
        CHILD_CHECK(banman.IsAddressBanned(banned) && !banman.IsAddressBanned(Host("198.51.100.8")));
    }
    run.node.shutdown_request();
    run.Stop();
    CHILD_CHECK(!run.node.addrman && !run.node.banman && !run.node.netgroupman);
    std::_Exit(0);
}

TEST_F(NodeStartupTest, RestartKeepsTheBanListAndThePeerAddressesWrittenAtShutdown)
{
    EXPECT_EXIT(AddressFilesChild(dir.path(), true), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::exists(NetDir() / "banlist.json"));
    EXPECT_NE(ReadFile(NetDir() / "banlist.json").find("198.51.100.7/32"), std::string::npos);
    const size_t before{Log().size()};
    EXPECT_EXIT(AddressFilesChild(dir.path(), false), ::testing::ExitedWithCode(0), "");
    const std::string second{Log().substr(before)};
    EXPECT_NE(second.find("Loaded 1 addresses from peers.dat"), std::string::npos) << second;
}

TEST(EmbeddedAsmap, PassesTheSanityCheckAndMapsOnlyTheDocumentationPrefix)
{
    EXPECT_TRUE(CheckStandardAsmap(init::EMBEDDED_ASMAP));
    const auto as_of{[](const std::string& text) {
        const std::vector<uint8_t> bytes{Host(text).AddrBytes()};
        std::array<uint8_t, 16> ip{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        std::copy(bytes.begin(), bytes.end(), ip.end() - bytes.size());
        return EvaluateAsmap(init::EMBEDDED_ASMAP, ip);
    }};
    EXPECT_EQ(as_of("2001:db8::1"), 64496u);
    EXPECT_EQ(as_of("2001:db9::1"), 0u);
    EXPECT_EQ(as_of("1.2.3.4"), 0u);
    const auto groups{NetGroupManager::BorrowingAsmap(init::EMBEDDED_ASMAP)};
    EXPECT_EQ(groups.ComputeGroupKey(Host("1.2.3.4")), NetGroupManager::WithoutAsmap().ComputeGroupKey(Host("1.2.3.4")));
}

TEST_F(NodeStartupTest, AsmapOptionChoosesTheGroupsOrEndsStartupWithItsMessage)
{
    fs::create_directories(NetDir());
    std::ofstream{NetDir() / "garbage.map", std::ios::binary} << "not an asmap";
    fs::create_directories(NetDir() / "dir.map");
    const std::string embedded_hash{AsmapDigest(init::EMBEDDED_ASMAP).ToHexString()};
    struct Case {
        std::vector<std::string> words;
        bool starts;
        std::vector<std::string> logged;
    };
    const std::string missing{fs::PathToUtf8(NetDir() / "absent.map")};
    const std::vector<Case> cases{
        {{}, true, {"Using /16 prefix for IP bucketing"}},
        {{"-noasmap"}, true, {"Using /16 prefix for IP bucketing"}},
        {{"-asmap"}, true, {"Opened asmap data (12 bytes) from embedded byte array", "Using asmap version " + embedded_hash}},
        {{"-asmap=absent.map"}, false, {"Could not find asmap file \"" + missing + "\""}},
        {{"-asmap=garbage.map"}, false, {"Could not parse asmap file \"" + fs::PathToUtf8(NetDir() / "garbage.map") + "\""}},
        {{"-asmap=dir.map"}, false,
         {"Could not open asmap file \"" + fs::PathToUtf8(NetDir() / "dir.map") + "\": Is a directory (21)"}},
    };
    for (const Case& c : cases) {
        const size_t before{Log().size()};
        EXPECT_EXIT(PlainRunChild(dir.path(), c.words, c.starts), ::testing::ExitedWithCode(0), "") << c.words.size();
        const std::string log{Log().substr(before)};
        for (const std::string& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        EXPECT_EQ(log.find("Done loading") != std::string::npos, c.starts) << log;
        EXPECT_NE(log.find("Shutdown done"), std::string::npos) << log;
    }
}

} // namespace
