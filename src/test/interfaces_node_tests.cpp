/*
 * Exercises the node interface over a context to which each test adds just the components it
 * needs. The interface reads the context through a pointer at call time, so a component added
 * after construction is seen by the next call, and a missing one gives either a fallback value or
 * an assertion failure. The settings tests follow values through the command line, the config
 * file, settings.json and forced overrides, and provoke write failures to check that memory and
 * disk stay in step. Chains and argument managers are borrowed from the tests, so their pointers
 * have to be taken back without deleting the objects.
 */
#include <interfaces/node.h>

#include <addrman.h>
#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <interfaces/handler.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/warnings.h>
#include <test/util/args_test_util.h>
#include <test/util/chainstate_harness.h>
#include <test/util/pool_entries.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>

#include <sys/resource.h>

namespace {

// A node context that holds only what a test gives it; the chain state
// manager, when lent, is handed back before the context goes.
class NodeInterfaceTest : public ::testing::Test
{
protected:
    // Releasing an empty pointer does nothing, so tests that lend no chain need no special case.
    ~NodeInterfaceTest() override { m_context.chainman.release(); }

    // The TestChain keeps ownership. As a local of the test body it is gone before the fixture's
    // destructor runs, which is fine because release() only forgets the pointer and does not
    // follow it. The context must hold no other borrowed manager at this point, since reset()
    // deletes what it held.
    void LendChain(test::TestChain& chain) { m_context.chainman.reset(&chain.Manager()); }

    using NodesStats = interfaces::Node::NodesStats;

    node::NodeContext m_context;
    // Must stay below m_context, whose address it takes, so that it is also destroyed first.
    std::unique_ptr<interfaces::Node> m_node{interfaces::CreateNodeInterface(&m_context)};
};

} // namespace

TEST_F(NodeInterfaceTest, ComponentsTheNodeLacksGiveTheirFallbacks)
{
    EXPECT_EQ(m_node->totalBytesReceived(), 0);
    EXPECT_EQ(m_node->totalBytesSent(), 0);
    EXPECT_EQ(m_node->mempoolTransactionCount(), 0u);
    EXPECT_EQ(m_node->mempoolMemoryUsage(), 0u);
    EXPECT_EQ(m_node->mempoolMemoryLimit(), 0u);
    EXPECT_FALSE(m_node->networkActive());
    EXPECT_EQ(m_node->dustRelayFeeRate().FeePerThousand(), 3000);
    EXPECT_EQ(m_node->getExitStatus(), 0);
    // Changed after the interface was made, which shows that the status is read from the context
    // on each call.
    m_context.exit_code = 1;
    EXPECT_EQ(m_node->getExitStatus(), 1);
    EXPECT_EQ(m_node->nodeContext(), &m_context);
}

TEST_F(NodeInterfaceTest, PeerAndBanOperationsWithoutTheirManagers)
{
    NodeInterfaceTest::NodesStats stats;
    EXPECT_EQ(m_node->countPeers(PeerDirection::Both), 0u);
    // A stale entry, to show that the list is emptied even when the call reports failure.
    stats.emplace_back();
    EXPECT_FALSE(m_node->collectPeerStats(stats));
    EXPECT_TRUE(stats.empty());
    EXPECT_TRUE(m_node->localAddresses().empty());
    EXPECT_FALSE(m_node->disconnectPeerById(0));
    EXPECT_FALSE(m_node->disconnectPeerByAddress(CNetAddr{}));
    // With no connection manager there is nothing to store the switch in, so the state read back
    // stays false.
    m_node->switchNetworkActive(true);
    EXPECT_FALSE(m_node->networkActive());
    BanMap bans;
    EXPECT_FALSE(m_node->copyBanList(bans));
    EXPECT_FALSE(m_node->banAddress(CNetAddr{}, 0));
    EXPECT_FALSE(m_node->liftBan(CSubNet{}));

    // Without -signer no program runs.
    ArgsManager args;
    m_context.args = &args;
    EXPECT_TRUE(m_node->enumerateExternalSigners().empty());
}

TEST_F(NodeInterfaceTest, PeerAndBanOperationsReachTheirManagers)
{
    ScratchDirectory dir{"node_interface_bans"};
    m_context.banman = std::make_unique<BanMan>(dir.path() / "banlist", nullptr, 24 * 60 * 60);
    // A numeric address from a range reserved for documentation, so the lookup needs no name
    // server.
    const CNetAddr addr{*ResolveHost("203.0.113.7", false)};
    EXPECT_TRUE(m_node->banAddress(addr, 3600));
    BanMap bans;
    ASSERT_TRUE(m_node->copyBanList(bans));
    ASSERT_EQ(bans.size(), 1u);
    // Bans are keyed by subnet; a single address is stored as the subnet that holds just that
    // host.
    EXPECT_TRUE(bans.begin()->first.Contains(addr));
    EXPECT_TRUE(m_node->liftBan(CSubNet{addr}));
    EXPECT_TRUE(m_node->liftBan(CSubNet{addr})); // nothing left to lift is still true
    ASSERT_TRUE(m_node->copyBanList(bans));
    EXPECT_TRUE(bans.empty());

    const NetGroupManager netgroupman{NetGroupManager::WithoutAsmap()};
    AddrMan addrman{netgroupman, /*deterministic=*/true, 0};
    SelectChainParams(ChainKind::REGTEST);
    m_context.connman = std::make_unique<CConnman>(1, 2, addrman, netgroupman, CurrentChainParams());
    EXPECT_TRUE(m_node->networkActive());
    m_node->switchNetworkActive(false);
    EXPECT_FALSE(m_node->networkActive());
    NodeInterfaceTest::NodesStats stats;
    // A manager without peers gives true and an empty list, whereas a missing manager gave false.
    // Callers can tell the two apart only by the return value.
    EXPECT_TRUE(m_node->collectPeerStats(stats));
    EXPECT_TRUE(stats.empty());
    EXPECT_EQ(m_node->countPeers(PeerDirection::Both), 0u);
    EXPECT_FALSE(m_node->disconnectPeerById(7));
    // The manager was built from addrman and netgroupman, which are locals of this test. Left to
    // the fixture, it would be destroyed after them.
    m_context.connman.reset();
}

TEST_F(NodeInterfaceTest, PoolFiguresComeFromThePool)
{
    kernel::MemPoolOptions opts;
    opts.max_pool_bytes = 7'000'000;
    // 1234 per 1000 units of size, chosen to differ from the fallback of 3000 that a node without
    // a pool reports.
    opts.dust_feerate = FeeRate{1234, 1000};
    m_context.mempool = test::MakeTestPool(opts);
    // An empty pool may already account for some memory, so growth is measured against this figure
    // and not against zero.
    const size_t empty_usage{m_node->mempoolMemoryUsage()};
    // The two transactions spend outputs 0 and 1 of the same parent, so they do not conflict and
    // both stay in the pool.
    ASSERT_TRUE(test::AddToPool(*m_context.mempool, test::MakePoolTx({COutPoint{Txid{}, 0}}, {1000}), 500));
    ASSERT_TRUE(test::AddToPool(*m_context.mempool, test::MakePoolTx({COutPoint{Txid{}, 1}}, {1000}), 500));
    EXPECT_EQ(m_node->mempoolTransactionCount(), 2u);
    EXPECT_GT(m_node->mempoolMemoryUsage(), empty_usage);
    EXPECT_EQ(m_node->mempoolMemoryUsage(), m_context.mempool->DynamicMemoryUsage());
    EXPECT_EQ(m_node->mempoolMemoryLimit(), 7'000'000u);
    EXPECT_EQ(m_node->dustRelayFeeRate(), FeeRate(1234, 1000));
}

TEST_F(NodeInterfaceTest, AttachNodeContextReplacesTheContext)
{
    auto detached = interfaces::CreateNodeInterface();
    EXPECT_EQ(detached->nodeContext(), nullptr);
    detached->attachNodeContext(&m_context);
    EXPECT_EQ(detached->nodeContext(), &m_context);
}

TEST_F(NodeInterfaceTest, MissingRequiredComponentsEndTheProcess)
{
    auto detached = interfaces::CreateNodeInterface();
    // EXPECT_DEATH runs the call in a child process, so this process goes on to the next check.
    // The second argument is a regular expression matched against the child's error output, which
    // is why the parentheses in the args case are escaped.
    EXPECT_DEATH(detached->getExitStatus(), "m_context");
    EXPECT_DEATH(m_node->activeChainHeight(), "m_context->chainman");
    EXPECT_DEATH(m_node->getWarnings(), "m_context->warnings");
    EXPECT_DEATH(m_node->readPersistentSetting("x"), "Assert\\(m_context\\)->args");
    EXPECT_DEATH(m_node->walletLoader(), "m_context->wallet_loader");
}

TEST_F(NodeInterfaceTest, WarningsAreJoinedBySeparator)
{
    m_context.warnings = std::make_unique<node::Warnings>();
    EXPECT_TRUE(m_node->getWarnings().empty());
    m_context.warnings->Raise(node::Warning::ClockOutOfSync, BilingualFromString("first"));
    EXPECT_EQ(m_node->getWarnings().source_text, "first");
    // The first warning was made from one plain string that serves as both texts; this one has a
    // separate translation. The joined result must therefore differ only after the separator.
    m_context.warnings->Raise(node::Warning::FatalInternalError, bilingual_str{"second", "zweite"});
    const bilingual_str joined = m_node->getWarnings();
    EXPECT_EQ(joined.source_text, "first<hr />second");
    EXPECT_EQ(joined.localized_text, "first<hr />zweite");
}

TEST_F(NodeInterfaceTest, SettingsOperationsKeepTheirLayersApart)
{
    SelectChainParams(ChainKind::MAIN); // the settings file lives in the main network's directory
    ScratchDirectory dir{"node_settings"};
    ArgsManager args;
    for (const char* name : {"-datadir=<dir>", "-a", "-b", "-c", "-prune"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    }
    // ParseWords() returns the error text, so an empty string means success. Each layer gets its
    // own setting: a from the command line, b from the config stream and, later, c from the
    // settings file.
    ASSERT_EQ(ParseWords(args, {"-datadir=" + fs::PathToUtf8(dir.path()), "-a=1"}), "");
    std::istringstream conf{"b=2\n"};
    std::string error;
    ASSERT_TRUE(args.ReadConfigStream(conf, "test.conf", error)) << error;
    m_context.args = &args;

    EXPECT_TRUE(m_node->isOverriddenByCommandLine("a"));
    EXPECT_FALSE(m_node->isOverriddenByCommandLine("b"));
    EXPECT_EQ(m_node->readPersistentSetting("b").get_str(), "2");
    EXPECT_TRUE(m_node->readPersistentSetting("a").is_null()); // the command line does not count

    const fs::path settings = dir.path() / "settings.json";
    ASSERT_TRUE(m_node->storeRwSetting("c", common::SettingsValue{"3"}));
    EXPECT_EQ(args.PersistentSetting("c").get_str(), "3");
    ASSERT_TRUE(fs::exists(settings));
    // A null value erases the setting instead of storing a null: it is gone from memory, and its
    // quoted key must be gone from the file too.
    ASSERT_TRUE(m_node->storeRwSetting("c", common::SettingsValue{}));
    EXPECT_TRUE(args.PersistentSetting("c").is_null());
    std::ifstream in{settings};
    const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(written.find("\"c\""), std::string::npos);

    // A forced value hides the 2 from the config without replacing it, so forcing null lifts the
    // override and 2 shows again.
    m_node->forceSettingValue("b", common::SettingsValue{"forced"});
    EXPECT_EQ(args.StringOptionOr("-b", ""), "forced");
    m_node->forceSettingValue("b", common::SettingsValue{});
    EXPECT_EQ(args.StringOptionOr("-b", ""), "2");

    ASSERT_TRUE(m_node->storeRwSetting("c", common::SettingsValue{"4"}));
    EXPECT_TRUE(m_node->clearRwSettings(/*keep_prune=*/false));
    EXPECT_TRUE(args.PersistentSetting("c").is_null());
    EXPECT_TRUE(fs::exists(dir.path() / "settings.json.bak"));

    // A reset keeps pruning on where it was on, at its size, in memory and on disk.
    const std::pair<common::SettingsValue, common::SettingsValue> prunes[]{
        {common::SettingsValue{"1907"}, common::SettingsValue{"1907"}},
        {common::SettingsValue{int64_t{1}}, common::SettingsValue{int64_t{1}}},
        {common::SettingsValue{"0"}, common::SettingsValue{}},
    };
    for (const auto& [before, after] : prunes) {
        SCOPED_TRACE(before.serialize());
        ASSERT_TRUE(m_node->storeRwSetting("prune", before));
        ASSERT_TRUE(m_node->storeRwSetting("c", common::SettingsValue{"4"}));
        EXPECT_TRUE(m_node->clearRwSettings(/*keep_prune=*/true));
        EXPECT_TRUE(args.PersistentSetting("c").is_null());
        // Serialized forms are compared because they also reveal the type: a string keeps its
        // quotes, a number has none.
        EXPECT_EQ(args.PersistentSetting("prune").serialize(), after.serialize());
        // Reading the file again replaces the settings in memory, so the checks after this line
        // test what was written to disk.
        ASSERT_TRUE(args.ReadSettingsFile());
        EXPECT_EQ(args.PersistentSetting("prune").serialize(), after.serialize());
        EXPECT_TRUE(args.PersistentSetting("c").is_null());
    }
    EXPECT_TRUE(m_node->clearRwSettings(/*keep_prune=*/false));
    EXPECT_TRUE(args.PersistentSetting("prune").is_null());
    // args is a local of this test while the context lives on in the fixture, so the pointer is
    // cleared before args goes.
    m_context.args = nullptr;
}

// A reset whose backup or rewrite fails leaves the settings, in memory and
// on disk, as they were, says why, and leaves no temporary file.
TEST_F(NodeInterfaceTest, ClearingSettingsIsAllOrNothing)
{
    SelectChainParams(ChainKind::MAIN);
    // Each pair holds the obstacle and a piece of text the error must contain. The obstacles hit
    // the reset at different points: writing the backup's contents, creating the backup's
    // temporary file, and creating that of the new settings file.
    const std::pair<std::string, std::string> cases[]{
        {"full disk", "settings.json.bak.tmp"},
        {"settings.json.bak.tmp", "settings.json.bak.tmp for writing"},
        {"settings.json.tmp", "settings.json.tmp for writing"},
    };
    for (const auto& [obstacle, told] : cases) {
        SCOPED_TRACE(obstacle);
        ScratchDirectory dir{"node_settings_reset"};
        ArgsManager args;
        for (const char* name : {"-datadir=<dir>", "-c"}) args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        ASSERT_EQ(ParseWords(args, {"-datadir=" + fs::PathToUtf8(dir.path())}), "");
        m_context.args = &args;
        ASSERT_TRUE(m_node->storeRwSetting("c", common::SettingsValue{"4"}));
        const fs::path settings{dir.path() / "settings.json"};
        std::ifstream in{settings};
        const std::string before{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // A folder that no remove takes, not even root's, where a file is to be made.
        if (obstacle != "full disk") fs::create_directories(dir.path() / obstacle / "held");
        util::Result<void> cleared;
        if (obstacle == "full disk") {
            // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process.
            // With the signal ignored the write fails with an error instead, much as on a full
            // disk.
            const auto previous_handler{std::signal(SIGXFSZ, SIG_IGN)};
            rlimit previous{};
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
            rlimit none{previous};
            // Only the soft limit drops to zero. The hard limit stays, so the old soft limit can
            // be restored without privileges.
            none.rlim_cur = 0;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
            cleared = m_node->clearRwSettings(/*keep_prune=*/false);
            // The limit applies to the whole process, including any file the test framework
            // writes, so it is lifted before the results are checked.
            setrlimit(RLIMIT_FSIZE, &previous);
            std::signal(SIGXFSZ, previous_handler);
        } else {
            cleared = m_node->clearRwSettings(/*keep_prune=*/false);
            // Removed before the scan for leftovers below, which would otherwise report the test's
            // own folder, as its name ends in .tmp too.
            fs::remove_all(dir.path() / obstacle);
        }
        EXPECT_FALSE(cleared);
        const std::string why{util::ResultErrorText(cleared).source_text};
        EXPECT_NE(why.find(told), std::string::npos) << why;
        EXPECT_EQ(args.PersistentSetting("c").get_str(), "4");
        std::ifstream after{settings};
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), std::istreambuf_iterator<char>()), before);
        // For a name such as settings.json.bak.tmp, extension() gives the last part, .tmp. A
        // completed settings.json.bak has the extension .bak and is allowed to remain.
        for (const auto& entry : fs::directory_iterator{dir.path()}) {
            EXPECT_NE(entry.path().extension(), ".tmp") << fs::PathToUtf8(entry.path());
        }
        m_context.args = nullptr;
    }
}

// A store whose write fails leaves the setting, in memory as on disk, as it was.
TEST_F(NodeInterfaceTest, StoringASettingIsAllOrNothing)
{
    SelectChainParams(ChainKind::MAIN);
    ScratchDirectory dir{"node_settings_store"};
    ArgsManager args;
    for (const char* name : {"-datadir=<dir>", "-c", "-d"}) args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    ASSERT_EQ(ParseWords(args, {"-datadir=" + fs::PathToUtf8(dir.path())}), "");
    m_context.args = &args;
    ASSERT_TRUE(m_node->storeRwSetting("c", common::SettingsValue{"4"}));
    // A folder that no remove takes, not even root's, where the new file is made.
    fs::create_directories(dir.path() / "settings.json.tmp" / "held");
    // The three stores cover changing a setting, erasing one and adding a new one. After the
    // failures c must still be "4" and d must still be absent.
    EXPECT_FALSE(m_node->storeRwSetting("c", common::SettingsValue{"5"}));
    EXPECT_FALSE(m_node->storeRwSetting("c", common::SettingsValue{}));
    EXPECT_FALSE(m_node->storeRwSetting("d", common::SettingsValue{"1"}));
    fs::remove_all(dir.path() / "settings.json.tmp");
    EXPECT_EQ(args.PersistentSetting("c").get_str(), "4");
    EXPECT_TRUE(args.PersistentSetting("d").is_null());
    m_context.args = nullptr;
}

// With the settings file switched off a store or a reset changes the
// settings of this process and writes nothing; neither throws into the caller.
TEST_F(NodeInterfaceTest, ClearingSettingsWithoutASettingsFile)
{
    SelectChainParams(ChainKind::MAIN);
    ScratchDirectory dir{"node_settings_off"};
    ArgsManager args;
    for (const char* name : {"-datadir=<dir>", "-settings=<file>", "-c"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    }
    ASSERT_EQ(ParseWords(args, {"-datadir=" + fs::PathToUtf8(dir.path()), "-nosettings"}), "");
    m_context.args = &args;
    // Assigned inside the macro, so that the absence of an exception and the result can be checked
    // separately.
    bool stored{false};
    ASSERT_NO_THROW(stored = m_node->storeRwSetting("c", common::SettingsValue{"4"}));
    EXPECT_TRUE(stored);
    EXPECT_EQ(args.PersistentSetting("c").get_str(), "4");
    util::Result<void> cleared;
    ASSERT_NO_THROW(cleared = m_node->clearRwSettings(/*keep_prune=*/false));
    EXPECT_TRUE(cleared) << util::ResultErrorText(cleared).source_text;
    EXPECT_TRUE(args.PersistentSetting("c").is_null());
    // An empty directory rules out the settings file itself as well as a backup or a temporary
    // file.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    m_context.args = nullptr;
}

TEST_F(NodeInterfaceTest, ChainFiguresOfAnEmptyAndAGrownChain)
{
    test::ChainstateManagerHarness harness{"node_empty_chain"};
    m_context.chainman.reset(&harness.Start());
    // The chain state exists but has no block connected. The height is then -1, while the tip hash
    // and time fall back to the genesis block.
    harness.Manager().InitializeChainstate(nullptr);
    EXPECT_EQ(m_node->activeChainHeight(), -1);
    EXPECT_EQ(m_node->tipBlockHash(), harness.Params().GenesisBlock().GetHash());
    EXPECT_EQ(m_node->tipBlockTime(), harness.Params().GenesisBlock().GetBlockTime());
    // A value that is neither the empty chain's -1 nor a real height, so a write by the failing
    // call would show.
    int height{-7};
    int64_t time{-7};
    EXPECT_FALSE(m_node->bestHeaderTip(height, time));
    EXPECT_EQ(height, -7); // untouched
    // Hands the first manager back to the harness before LendChain() resets the pointer; that
    // reset would otherwise delete a manager the harness owns.
    m_context.chainman.release();

    test::TestChain chain{"node_chain"};
    LendChain(chain);
    const auto blocks = chain.Extend(3);
    EXPECT_EQ(m_node->activeChainHeight(), 3);
    EXPECT_EQ(m_node->tipBlockHash(), blocks.back()->GetHash());
    EXPECT_EQ(m_node->tipBlockTime(), blocks.back()->GetBlockTime());
    ASSERT_TRUE(m_node->bestHeaderTip(height, time));
    EXPECT_EQ(height, 3);
    EXPECT_FALSE(m_node->blocksLoading());
    // Output 0 of the first new block's coinbase is unspent and was created at height 1. Index 5
    // does not exist in that transaction, so the second lookup finds nothing.
    const auto coin = m_node->findUnspentOutput(COutPoint{blocks[0]->vtx[0]->GetHash(), 0});
    ASSERT_TRUE(coin);
    EXPECT_EQ(coin->nHeight, 1u);
    EXPECT_FALSE(m_node->findUnspentOutput(COutPoint{blocks[0]->vtx[0]->GetHash(), 5}));
}

TEST_F(NodeInterfaceTest, TipSubscriptionsAdaptTheSignalArguments)
{
    test::TestChain chain{"node_tip_signal"};
    const CBlockIndex& tip = *chain.Tip();
    // Declared before the handlers, whose callbacks write to these lists, so the subscriptions end
    // before the lists are destroyed.
    std::vector<interfaces::BlockTip> blocks, headers;
    auto block_handler = m_node->handleNotifyBlockTip(
        [&](SynchronizationState, interfaces::BlockTip t, double progress) {
            blocks.push_back(t);
            EXPECT_EQ(progress, 0.5);
        });
    auto header_handler = m_node->handleNotifyHeaderTip(
        [&](SynchronizationState, interfaces::BlockTip t, bool presync) {
            headers.push_back(t);
            EXPECT_TRUE(presync);
        });
    NodeUiSignals::NotifyBlockTip(SynchronizationState::POST_INIT, tip, 0.5);
    // The header signal carries a height and a time but no hash, so the adapted BlockTip arrives
    // with a zero block_hash.
    NodeUiSignals::NotifyHeaderTip(SynchronizationState::POST_INIT, 42, 1234, true);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].block_hash, tip.GetBlockHash());
    EXPECT_EQ(blocks[0].block_height, 0);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].block_height, 42);
    EXPECT_EQ(headers[0].block_time, 1234);
    EXPECT_EQ(headers[0].block_hash, uint256{});

    // Shows both ways to end a subscription: an explicit unsubscribe() and destroying the handler.
    // The signals raised afterwards reach neither callback, so both lists keep their single entry.
    header_handler->unsubscribe();
    block_handler.reset();
    NodeUiSignals::NotifyBlockTip(SynchronizationState::POST_INIT, tip, 0.5);
    NodeUiSignals::NotifyHeaderTip(SynchronizationState::POST_INIT, 43, 1235, true);
    EXPECT_EQ(blocks.size(), 1u);
    EXPECT_EQ(headers.size(), 1u);
}
