/*
 * Checks the list of loaded wallets in a wallet context and what hangs on it: load callbacks, the
 * interface wrapper, the wait for a wallet's last holder and the start-up setting. The first
 * fixture builds wallets over real SQLite files and the tests register them by hand, so they can
 * set a wallet's state beforehand and look at the list at each step. The wallets share one context
 * per test, and what is registered stays listed until it is unregistered or unloaded. The second
 * fixture has no wallets: it drives a chain interface over its own option store and compares the
 * value in memory with the one read back from settings.json.
 */
#include <wallet/registry.h>

#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <test/util/args_test_util.h>
#include <test/util/test_node.h>
#include <test/util/wallet_loading.h>
#include <wallet/context.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletload.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;

namespace {

//! A wallet over a real file, released through the registry's deleter.
std::shared_ptr<CWallet> MakeWallet(interfaces::Chain* chain, const fs::path& dir, const std::string& name)
{
    // Nothing here depends on data surviving a power cut, so the wallets skip the slow syncs to
    // disk.
    DatabaseOptions options;
    options.skip_disk_sync = true;
    // The name picks the directory, so two wallets alive at once need different names. With an
    // empty name the path would be dir itself and the file would lie beside the other wallets'
    // directories; "unnamed" gives it a place of its own, while the wallet is still called "".
    const fs::path path{dir / (name.empty() ? "unnamed" : name)};
    // std::make_shared cannot take a deleter, hence the plain new.
    return std::shared_ptr<CWallet>(
        new CWallet(chain, name, std::make_unique<SQLiteDatabase>(path, path / "wallet.dat", options)), DisposeWallet);
}

class WalletRegistryTest : public test::WalletContextTest
{
protected:
    WalletRegistryTest() : WalletContextTest{"wallet_registry"} {}

    // Holds one subdirectory for each wallet made; the release test opens the files again by that
    // path.
    ScratchDirectory m_dir{"wallet_registry_files"};

    std::shared_ptr<CWallet> Make(const std::string& name) { return MakeWallet(&m_node.Chain(), m_dir.path(), name); }

    // Keeps the order in which the registry lists the wallets, so comparing the result checks
    // order as well as membership. The unnamed wallet shows up as an empty string.
    std::vector<std::string> ListedNames()
    {
        std::vector<std::string> names;
        for (const auto& wallet : ListLoadedWallets(m_context)) names.push_back(wallet->GetName());
        return names;
    }
};

} // namespace

TEST_F(WalletRegistryTest, RegistersEachWalletOnceAndFindsItByExactName)
{
    // 99 matches no count expected below, so reading 0 afterwards proves that the call writes the
    // count even when it returns null.
    size_t count{99};
    EXPECT_EQ(SoleLoadedWallet(m_context, count), nullptr);
    EXPECT_EQ(count, 0u);

    const auto w1{Make("w1")};
    int availability_notes{0};
    // Counts the signal over both registrations: the accepted one must emit it once and the
    // refused one not at all. The registry still holds w1 when this body ends, while the slot
    // refers to a local variable, so the connection is cut as soon as it has served.
    auto note{w1->NotifyAddressAvailabilityChanged.connect([&] { ++availability_notes; })};
    EXPECT_TRUE(RegisterWallet(m_context, w1));
    EXPECT_FALSE(RegisterWallet(m_context, w1));
    note.disconnect();
    EXPECT_EQ(availability_notes, 1);
    EXPECT_EQ(ListedNames(), std::vector<std::string>{"w1"});
    EXPECT_EQ(SoleLoadedWallet(m_context, count), w1);
    EXPECT_EQ(count, 1u);

    const auto unnamed{Make("")};
    const auto w2{Make("w2")};
    ASSERT_TRUE(RegisterWallet(m_context, unnamed));
    ASSERT_TRUE(RegisterWallet(m_context, w2));
    // Null has two meanings, no wallet or more than one, and only the count tells them apart: 0 at
    // the top of this test, 3 here.
    EXPECT_EQ(SoleLoadedWallet(m_context, count), nullptr);
    EXPECT_EQ(count, 3u);
    // The empty string is a name like the others and finds the unnamed wallet, not just whichever
    // comes first. A change of case or a trailing space is a different name.
    EXPECT_EQ(FindLoadedWallet(m_context, ""), unnamed);
    EXPECT_EQ(FindLoadedWallet(m_context, "w2"), w2);
    EXPECT_EQ(FindLoadedWallet(m_context, "W2"), nullptr);
    EXPECT_EQ(FindLoadedWallet(m_context, "w2 "), nullptr);

    // Removing one keeps the others in registration order.
    EXPECT_TRUE(UnregisterWallet(m_context, unnamed, std::nullopt));
    EXPECT_EQ(ListedNames(), (std::vector<std::string>{"w1", "w2"}));
    // The pointer is still valid here, so false says only that the wallet is no longer listed.
    EXPECT_FALSE(UnregisterWallet(m_context, unnamed, std::nullopt));
}

TEST_F(WalletRegistryTest, UnregisterStoresTheLastBlockAndTellsHoldersToLetGo)
{
    m_node.MineBlocks(3);
    const auto wallet{Make("w")};
    {
        MutexLockScope lock{wallet->cs_wallet};
        // The wallet is put at block 2 by hand although the chain also has a block 3. If the
        // locator were built from the chain's tip instead of these fields, its first hash would
        // differ. Both fields are set under cs_wallet so that hash and height change together.
        wallet->m_last_block_processed_hash = m_node.At(2)->GetBlockHash();
        wallet->m_last_block_processed_height = 2;
    }
    ASSERT_TRUE(RegisterWallet(m_context, wallet));
    std::vector<std::string> seen_listed;
    // Lists the wallets first and adds "unload" last. Were the wallet still listed when the signal
    // fires, the result would be "w", "unload" instead of "unload" alone.
    auto unload{wallet->NotifyUnload.connect([&] {
        // Emitted after the wallet left the list, with no registry lock held.
        for (const auto& listed : ListLoadedWallets(m_context)) seen_listed.push_back(listed->GetName());
        seen_listed.push_back("unload");
    })};
    EXPECT_TRUE(UnregisterWallet(m_context, wallet, std::nullopt));
    unload.disconnect();
    EXPECT_EQ(seen_listed, std::vector<std::string>{"unload"});
    CBlockLocator locator;
    // Reads from the wallet's database, not from its memory, so the locator must really have been
    // written. The first entry of a locator is its newest block.
    ASSERT_TRUE(WalletBatch{wallet->Database()}.ReadBestBlockLocator(locator));
    ASSERT_FALSE(locator.IsNull());
    EXPECT_EQ(locator.vHave.front(), m_node.At(2)->GetBlockHash());

    // Not listed: false, but the block is stored all the same.
    {
        MutexLockScope lock{wallet->cs_wallet};
        wallet->m_last_block_processed_hash = m_node.At(3)->GetBlockHash();
        wallet->m_last_block_processed_height = 3;
    }
    EXPECT_FALSE(UnregisterWallet(m_context, wallet, std::nullopt));
    ASSERT_TRUE(WalletBatch{wallet->Database()}.ReadBestBlockLocator(locator));
    EXPECT_EQ(locator.vHave.front(), m_node.At(3)->GetBlockHash());
}

TEST_F(WalletRegistryTest, LoadCallbacksEachGetAWrapperUntilTheirHandlerGoes)
{
    const auto wallet{Make("w")};
    std::vector<std::unique_ptr<interfaces::Wallet>> first, second;
    // The callback stays registered while the returned handler lives, so the handler has to be
    // kept in a variable; a discarded result would end the registration at once.
    auto first_handler{HandleLoadWallet(m_context, [&](std::unique_ptr<interfaces::Wallet> w) { first.push_back(std::move(w)); })};
    auto second_handler{HandleLoadWallet(m_context, [&](std::unique_ptr<interfaces::Wallet> w) { second.push_back(std::move(w)); })};

    AnnounceLoadedWallet(m_context, wallet);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // Ownership of a wrapper passes to the callback, so one object cannot serve two callbacks:
    // each gets its own, and both stand for the same wallet.
    EXPECT_NE(first[0].get(), second[0].get());
    EXPECT_EQ(first[0]->walletObject(), wallet.get());
    EXPECT_EQ(second[0]->getName(), "w");

    // Unsubscribing ends the calls while the handler object still exists, so the second round
    // reaches only the other callback: 1 wrapper in first, 2 in second. Destroying the handlers,
    // one of them already unsubscribed, must then leave no entry behind.
    first_handler->unsubscribe();
    AnnounceLoadedWallet(m_context, wallet);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 2u);
    second_handler.reset();
    first_handler.reset();
    AnnounceLoadedWallet(m_context, wallet);
    EXPECT_EQ(second.size(), 2u);
    EXPECT_TRUE(m_context.load_callbacks.empty());

    // What a callback raises reaches the announcing caller; an empty one raises too.
    auto throwing{HandleLoadWallet(m_context, [](std::unique_ptr<interfaces::Wallet>) { throw std::runtime_error("no"); })};
    EXPECT_THROW(AnnounceLoadedWallet(m_context, wallet), std::runtime_error);
    // Removed before the next callback is added: left in place it would be called too, and its
    // runtime_error could come before the bad_function_call expected below.
    throwing.reset();
    auto empty{HandleLoadWallet(m_context, interfaces::WalletLoadedFn{})};
    EXPECT_THROW(AnnounceLoadedWallet(m_context, wallet), std::bad_function_call);
}

TEST_F(WalletRegistryTest, WrapperForwardsSignalsAndAnswersAfterUnloading)
{
    const auto wallet{Make("w")};
    EXPECT_EQ(interfaces::WrapWallet(m_context, nullptr), nullptr);
    auto wrapper{interfaces::WrapWallet(m_context, wallet)};
    ASSERT_TRUE(wrapper);

    std::vector<std::string> events;
    // The change type is an enum written as its number, so CT_UPDATED gives "tx 1" in the list
    // compared below.
    auto tx_handler{wrapper->handleTransactionChanged([&](const Txid&, ChangeType type) {
        events.push_back("tx " + std::to_string(type));
    })};
    auto status_handler{wrapper->handleStatusChanged([&] { events.push_back("status"); })};
    auto progress_handler{wrapper->handleProgressChanged([&](const std::string& title, int percent) {
        events.push_back(title + " " + std::to_string(percent));
    })};
    auto availability_handler{wrapper->handleAddressAvailabilityChanged([&] { events.push_back("addresses"); })};
    wallet->NotifyTxChanged(Txid{}, CT_UPDATED);
    // The signal carries the wallet, but the status callback takes no argument, so the wrapper has
    // to drop it on the way.
    wallet->NotifyLockStateChanged(wallet.get());
    wallet->NotifyProgress("scan", 40);
    wallet->NotifyAddressAvailabilityChanged();
    // One handler is destroyed and the other unsubscribed, and both must stop the forwarding: the
    // next two signals add nothing and the list stays at four events.
    tx_handler.reset();
    status_handler->unsubscribe();
    wallet->NotifyTxChanged(Txid{}, CT_NEW);
    wallet->NotifyLockStateChanged(wallet.get());
    EXPECT_EQ(events, (std::vector<std::string>{"tx 1", "status", "scan 40", "addresses"}));

    EXPECT_EQ(wrapper->getTrustedBalance(), 0);

    // Unloading through the wrapper leaves the list; the wrapper still answers.
    ASSERT_TRUE(RegisterWallet(m_context, wallet));
    bool unloaded{false};
    auto unload_handler{wrapper->handleWalletUnload([&] { unloaded = true; })};
    // The test still holds the wallet in a local variable on this same thread, so unloadWallet
    // must not wait for the last holder; it would never return.
    ASSERT_TRUE(wrapper->unloadWallet());
    EXPECT_TRUE(unloaded);
    EXPECT_TRUE(ListLoadedWallets(m_context).empty());
    EXPECT_EQ(wrapper->getName(), "w");
}

TEST_F(WalletRegistryTest, WrapperUnloadIsRefusedWhileTheNameLoads)
{
    // A load or creation of the name under way may take back its start-up
    // change when it fails, so an unload beside it must not rely on the list.
    const auto wallet{Make("w")};
    ASSERT_TRUE(RegisterWallet(m_context, wallet));
    auto wrapper{interfaces::WrapWallet(m_context, wallet)};
    {
        // Holds the name until the closing brace. The refusal must leave the wallet listed, and
        // the same call after the brace goes through, which shows that the guard alone stood in
        // the way.
        const LoadGuard loading{"w"};
        const util::Result<void> refused{wrapper->unloadWallet()};
        ASSERT_FALSE(refused);
        EXPECT_EQ(util::ResultErrorText(refused).source_text, "Wallet already loading.");
        EXPECT_EQ(ListedNames(), std::vector<std::string>{"w"});
    }
    ASSERT_TRUE(wrapper->unloadWallet());
    EXPECT_TRUE(ListLoadedWallets(m_context).empty());
}

TEST_F(WalletRegistryTest, AwaitReleaseReturnsOnlyOnceTheLastHolderLetGo)
{
    auto wallet{Make("held")};
    const fs::path dir{m_dir.path() / "held"};
    std::atomic<bool> holder_dropped{false};
    // The captured copy is the second holder; the lambda is mutable so that it can reset it. The
    // flag is set before the reset: the other way round, the wait could end between the two and
    // find the flag still false. The pause gives the main thread time to start waiting, so that a
    // return too early would be noticed.
    std::thread holder{[held = wallet, &holder_dropped]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds{200});
        holder_dropped = true;
        held.reset();
    }};
    // The test's own reference is moved in. A copy left in this scope would be one more holder,
    // and the wait would not end.
    AwaitWalletRelease(std::move(wallet));
    EXPECT_TRUE(holder_dropped);
    // Joined only after the flag was checked, since a join beforehand would make the flag true
    // whatever the wait did.
    holder.join();
    // The file is closed: it opens again, with its exclusive lock, at once.
    EXPECT_NO_THROW(SQLiteDatabase(dir, dir / "wallet.dat", DatabaseOptions{}));

    // The only holder: returns at once.
    auto sole{Make("sole")};
    // No other thread is left to drop a reference here, so a wait that relied on someone else's
    // release would hang.
    AwaitWalletRelease(std::move(sole));
    const fs::path sole_dir{m_dir.path() / "sole"};
    EXPECT_NO_THROW(SQLiteDatabase(sole_dir, sole_dir / "wallet.dat", DatabaseOptions{}));
}

namespace {

//! A chain interface over an option store whose settings.json lives in a
//! scratch directory.
class WalletSettingTest : public ::testing::Test
{
protected:
    ScratchDirectory m_dir{"wallet_setting"};
    // The order of these members matters: the node context points to the option store and the
    // chain interface is built on the node context. Members are destroyed in reverse, so each goes
    // before what it uses.
    ArgsManager m_args;
    node::NodeContext m_node;
    std::unique_ptr<interfaces::Chain> m_chain;
    fs::path m_file;

    void SetUp() override
    {
        // The network is chosen first because the data directory of the network, "regtest" below
        // the scratch directory, depends on it. That directory must exist before a setting is
        // stored, as the settings file is written into it.
        SelectBaseChainParams(ChainKind::REGTEST);
        fs::create_directories(m_dir.path() / "regtest");
        m_args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        // Only -datadir is given a value here; -settings is registered for the test that points it
        // at a directory that does not exist.
        m_args.AddArg("-settings=<file>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        // ParseWords returns the error text, which is empty when the words were accepted.
        ASSERT_EQ(ParseWords(m_args, {"-datadir=" + fs::PathToUtf8(m_dir.path())}), "");
        m_node.args = &m_args;
        m_chain = interfaces::CreateChainInterface(m_node);
        m_file = m_dir.path() / "regtest" / "settings.json";
    }

    //! Puts value in the file and reads it back, as a restarted node would.
    void Store(const std::string& json)
    {
        common::SettingsValue value;
        ASSERT_TRUE(value.parse_json(json));
        ASSERT_TRUE(m_chain->overwriteRwSetting("wallet", value));
        Reread();
    }
    void Reread()
    {
        // Drops the values in memory first, so that what Stored() shows next can only have come
        // from the file.
        m_args.WithLayersLocked([](common::SettingsLayers& layers) { layers.rw_settings.clear(); });
        ASSERT_TRUE(m_args.ReadSettingsFile());
    }
    // Serialized to text so that cases compare as plain JSON; a setting without a value reads
    // "null".
    std::string Stored() { return m_chain->readRwSetting("wallet").serialize(); }
};

} // namespace

TEST_F(WalletSettingTest, AddAndRemoveFollowTheSettingRulesOnTheRealFile)
{
    struct Case {
        const char* before;
        bool add;
        const char* name;
        const char* after;
        // Whether the file must be written. It is false where the call has nothing to change:
        // adding a name already in the list, or removing one from a list without it, from a bare
        // string or from null. A bare string is replaced by a list when a name is added, entries
        // that are not strings are kept, and a removal takes out repeated names: [1,"a","b","a"]
        // without "a" is [1,"b"].
        bool written;
    } cases[]{
        {"null", true, "a", R"(["a"])", true},
        {R"(["a"])", true, "a", R"(["a"])", false},
        {R"("x")", true, "a", R"(["a"])", true},
        {R"([1,"b",{"a":1}])", true, "a", R"([1,"b",{"a":1},"a"])", true},
        {R"([1,"a","b","a"])", false, "a", R"([1,"b"])", true},
        {R"(["b"])", false, "a", R"(["b"])", false},
        {R"("a")", false, "a", R"("a")", false},
        {"null", false, "a", "null", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.before} + (c.add ? " + " : " - ") + c.name);
        Store(c.before);
        // A write would bring the file back.
        fs::remove(m_file);
        // True also when nothing was written: having nothing to change counts as success.
        EXPECT_TRUE(c.add ? AddWalletSetting(*m_chain, c.name) : RemoveWalletSetting(*m_chain, c.name));
        EXPECT_EQ(Stored(), c.after);
        ASSERT_EQ(fs::exists(m_file), c.written);
        // Reading again makes sense only after a write; in the other cases the file was removed
        // above and would give no value.
        if (c.written) {
            Reread();
            EXPECT_EQ(Stored(), c.after);
        }
    }
}

TEST_F(WalletSettingTest, LoadOnStartupWithoutAValueLeavesTheSettingAndFailedWritesWarn)
{
    Store(R"(["a"])");
    std::vector<bilingual_str> warnings;
    // Without a value neither call may act: "b" is not added and "a" is not removed. With true and
    // then false, the list goes from ["a"] to ["a","b"] to ["b"].
    ApplyLoadOnStartup(*m_chain, "b", std::nullopt, warnings);
    ApplyLoadOnStartup(*m_chain, "a", std::nullopt, warnings);
    EXPECT_EQ(Stored(), R"(["a"])");
    ApplyLoadOnStartup(*m_chain, "b", true, warnings);
    ApplyLoadOnStartup(*m_chain, "a", false, warnings);
    EXPECT_EQ(Stored(), R"(["b"])");
    EXPECT_TRUE(warnings.empty());

    // A settings file in a directory that does not exist cannot be written.
    m_args.OverrideOption("-settings", fs::PathToUtf8(m_dir.path() / "missing" / "settings.json"));
    ApplyLoadOnStartup(*m_chain, "c", true, warnings);
    ApplyLoadOnStartup(*m_chain, "b", false, warnings);
    // A failed write is reported as a warning, one per call, and the text depends on the
    // direction: a failed add may leave the wallet unloaded at the next start, a failed removal
    // may leave it loading.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].source_text, "Wallet load on startup setting could not be updated, so wallet may not be "
                                       "loaded next node startup.");
    EXPECT_EQ(warnings[1].source_text, "Wallet load on startup setting could not be updated, so wallet may still be "
                                       "loaded next node startup.");
    EXPECT_EQ(warnings[1].localized_text, warnings[1].source_text);
    // The node keeps what the file still holds.
    EXPECT_EQ(Stored(), R"(["b"])");
}
