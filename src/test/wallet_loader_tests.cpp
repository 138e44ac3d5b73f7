#include <wallet/walletloader.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <rpc/request.h>
#include <test/util/args_test_util.h>
#include <test/util/init_test_util.h>
#include <test/util/key_context.h>
#include <test/util/legacy_wallet_file.h>
#include <test/util/test_node.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <wallet/context.h>
#include <wallet/load.h>
#include <wallet/registry.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;

namespace {

std::string TestName()
{
    return std::string{"wallet_loader_"} + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

//! Sets the command-line values of -wallet (none: the option is absent).
void SetWalletOptions(const std::vector<std::string>& values)
{
    g_option_store.WithLayersLocked([&](common::SettingsLayers& layers) {
        layers.command_line.erase("wallet");
        layers.forced.erase("walletdir");
        layers.rw_settings.erase("wallet");
        for (const std::string& value : values) layers.command_line["wallet"].push_back(value);
    });
}

//! A loader over the in-process node, whose data directory holds the
//! wallet directory "wallets" and the settings file.
class WalletLoaderTest : public test::KeyContextTest
{
protected:
    test::TestNode t{TestName()};
    fs::path m_walletdir;

    void SetUp() override
    {
        t.node.args = &g_option_store;
        m_walletdir = g_option_store.DataDirectory() / "wallets";
        fs::create_directories(m_walletdir);
        SetWalletOptions({});
    }
    void TearDown() override { SetWalletOptions({}); }

    std::unique_ptr<interfaces::WalletLoader> MakeLoader()
    {
        return interfaces::CreateWalletLoader(t.Chain(), g_option_store);
    }

    //! Creates each named wallet through a loader of its own, then unloads them.
    void CreateWallets(const std::vector<std::string>& names)
    {
        auto loader{MakeLoader()};
        for (const std::string& name : names) {
            std::vector<bilingual_str> warnings;
            auto wallet{loader->createNewWallet(name, SecureText{}, WALLET_FLAG_DESCRIPTORS, warnings)};
            ASSERT_TRUE(wallet) << util::ResultErrorText(wallet).source_text;
        }
        loader->stopAll();
    }

    static std::vector<std::string> Names(interfaces::WalletLoader& loader)
    {
        std::vector<std::string> names;
        for (const auto& wallet : loader.getLoadedWallets()) names.push_back(wallet->getName());
        return names;
    }
};

} // namespace

// Creating through the loader: the wallet is listed, found in the wallet
// directory, announced to each live callback with a wrapper of its own, and
// answered from memory by isFileEncrypted.
TEST_F(WalletLoaderTest, CreatesListsAndAnnouncesWallets)
{
    auto loader{MakeLoader()};
    EXPECT_EQ(loader->getWalletDirectory(), fs::PathToUtf8(m_walletdir));
    std::vector<std::string> first, second;
    auto handler_a{loader->handleWalletLoaded([&](std::unique_ptr<interfaces::Wallet> w) { first.push_back(w->getName()); })};
    auto handler_b{loader->handleWalletLoaded([&](std::unique_ptr<interfaces::Wallet> w) { second.push_back(w->getName()); })};
    std::vector<bilingual_str> warnings;
    ASSERT_TRUE(loader->createNewWallet("w1", SecureText{}, WALLET_FLAG_DESCRIPTORS, warnings));
    handler_a.reset();
    ASSERT_TRUE(loader->createNewWallet("w2", SecureText{}, WALLET_FLAG_DESCRIPTORS, warnings));
    EXPECT_EQ(first, (std::vector<std::string>{"w1"}));
    EXPECT_EQ(second, (std::vector<std::string>{"w1", "w2"}));
    EXPECT_EQ(Names(*loader), (std::vector<std::string>{"w1", "w2"}));
    // Listed in the order the file system walks the directory, which is not promised.
    auto listed{loader->listWalletDirectory()};
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"w1", "sqlite"}, {"w2", "sqlite"}}));
    EXPECT_FALSE(loader->isFileEncrypted("w1"));
    EXPECT_FALSE(loader->isFileEncrypted("nowhere"));
    EXPECT_FALSE(loader->migrateLegacyWallet("w1", SecureText{}));
    EXPECT_EQ(loader->walletContext()->chain, &t.Chain());
}

// A restore that is not to be loaded succeeds with no wallet; the restored
// wallet then loads by its new name.
TEST_F(WalletLoaderTest, RestoreWithoutLoadingHoldsNoWallet)
{
    auto loader{MakeLoader()};
    std::vector<bilingual_str> warnings;
    auto created{loader->createNewWallet("w1", SecureText{}, WALLET_FLAG_DESCRIPTORS, warnings)};
    ASSERT_TRUE(created);
    const fs::path backup{g_option_store.DataDirectory() / "w1.bak"};
    ASSERT_TRUE((*created)->copyWalletFile(fs::PathToUtf8(backup)));
    auto restored{loader->restoreFromBackup(fs::PathToUtf8(backup), "r1", warnings, /*load_after_restore=*/false)};
    ASSERT_TRUE(restored) << util::ResultErrorText(restored).source_text;
    EXPECT_EQ(*restored, nullptr);
    EXPECT_EQ(Names(*loader), (std::vector<std::string>{"w1"}));
    EXPECT_FALSE(loader->restoreFromBackup(fs::PathToUtf8(backup), "r1", warnings, /*load_after_restore=*/true));
    auto loaded{loader->loadOneWallet("r1", warnings)};
    ASSERT_TRUE(loaded) << util::ResultErrorText(loaded).source_text;
    EXPECT_EQ((*loaded)->getName(), "r1");
}

// A legacy-format file is refused for loading but still says whether it
// holds master keys.
TEST_F(WalletLoaderTest, IsFileEncryptedReadsLegacyFiles)
{
    const auto Key{[](const std::string& type) {
        test::Bytes key{static_cast<uint8_t>(type.size())};
        key.insert(key.end(), type.begin(), type.end());
        return key;
    }};
    struct Case {
        const char* name;
        bool with_master_key;
    } cases[]{{"plain", false}, {"encrypted", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<test::Bytes, test::Bytes> records{{Key("version"), {0x2c, 0x97, 0x02, 0x00}}};
        if (c.with_master_key) {
            test::Bytes key{Key("mkey")};
            key.insert(key.end(), {1, 0, 0, 0});
            records[key] = test::Bytes(70, 0x01);
        }
        fs::create_directories(m_walletdir / c.name);
        ASSERT_TRUE(test::WriteBytes(m_walletdir / c.name / "wallet.dat", test::BuildLegacyFile(test::ItemsOf(records)).image));
        EXPECT_EQ(MakeLoader()->isFileEncrypted(c.name), c.with_master_key);
    }
}

// Loading what the settings and -wallet name: in their order, one wallet for
// a name and its absolute path, the unnamed wallet when nothing is named,
// and at shutdown the last loaded goes first.
TEST_F(WalletLoaderTest, LoadsConfiguredWalletsOnceAndUnloadsInReverse)
{
    CreateWallets({"w1", "w2", "w3"});
    SetWalletOptions({"w3", "w1", fs::PathToUtf8(m_walletdir / "w1"), "w2", "missing"});
    InitMessageCapture messages;
    auto loader{MakeLoader()};
    ASSERT_TRUE(loader->verifyAll());
    EXPECT_EQ(messages.warnings.size(), 2u);
    EXPECT_EQ(messages.warnings.at(0), "Ignoring duplicate -wallet " + fs::PathToUtf8(m_walletdir / "w1") + ".");
    EXPECT_EQ(messages.warnings.at(1).rfind("Skipping -wallet path that doesn't exist. ", 0), 0u) << messages.warnings.at(1);
    ASSERT_TRUE(loader->loadAll()) << (messages.errors.empty() ? "" : messages.errors[0]);
    EXPECT_EQ(Names(*loader), (std::vector<std::string>{"w3", "w1", "w2"}));
    EXPECT_TRUE(messages.errors.empty());

    std::vector<std::string> unloaded;
    for (const auto& wallet : ListLoadedWallets(*loader->walletContext())) {
        wallet->NotifyUnload.connect_extended([&, name = wallet->GetName()](const boost::signals2::connection& c) {
            unloaded.push_back(name);
            c.disconnect();
        });
    }
    loader->stopAll();
    EXPECT_EQ(unloaded, (std::vector<std::string>{"w2", "w1", "w3"}));
    EXPECT_TRUE(loader->getLoadedWallets().empty());
}

// Names are one wallet exactly when they open one data file: a way through
// a link ("ldeep/../w3", where ldeep leads to sub/w3) opens sub/w3, as the
// system resolves it, and is a duplicate of it; a name that opens nothing is
// no duplicate of one that does, however alike they read.
TEST_F(WalletLoaderTest, NamesThroughALinkAreOneWalletWhenTheyOpenOneFile)
{
    CreateWallets({"sub/w3"});
    fs::create_directory_symlink("sub/w3", m_walletdir / "ldeep");
    const std::string skipped{"Skipping -wallet path that doesn't exist. "};
    struct Case {
        std::vector<std::string> names;
        std::string warning;
        std::string loaded;
    } cases[]{
        {{"sub/w3", "ldeep/../w3"}, "Ignoring duplicate -wallet ldeep/../w3.", "sub/w3"},
        {{"x/../ldeep/../w3", "ldeep/../w3"}, skipped, "ldeep/../w3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.front() + " " + c.names.at(1));
        SetWalletOptions(c.names);
        InitMessageCapture messages;
        auto loader{MakeLoader()};
        ASSERT_TRUE(loader->verifyAll()) << (messages.errors.empty() ? "" : messages.errors[0]);
        ASSERT_FALSE(messages.warnings.empty());
        EXPECT_EQ(messages.warnings.at(0).rfind(c.warning, 0), 0u) << messages.warnings.at(0);
        ASSERT_TRUE(loader->loadAll()) << (messages.errors.empty() ? "" : messages.errors[0]);
        EXPECT_EQ(Names(*loader), (std::vector<std::string>{c.loaded}));
        loader->stopAll();
    }
}

// Wallets created through a loader are in the settings' "wallet" list and
// load again at the next start.
TEST_F(WalletLoaderTest, CreatedWalletsLoadAgainFromTheSetting)
{
    CreateWallets({"w2", "w1"});
    auto loader{MakeLoader()};
    ASSERT_TRUE(loader->verifyAll());
    ASSERT_TRUE(loader->loadAll());
    EXPECT_EQ(Names(*loader), (std::vector<std::string>{"w2", "w1"}));
}

TEST_F(WalletLoaderTest, UnnamedWalletLoadsByDefaultWithoutRewritingSettings)
{
    CreateWallets({"w1"});
    fs::copy_file(m_walletdir / "w1" / "wallet.dat", m_walletdir / "wallet.dat");
    const fs::path settings{g_option_store.DataDirectory() / "settings.json"};
    const std::string before{fs::exists(settings) ? ReadFileText(settings) : ""};
    g_option_store.WithLayersLocked([](common::SettingsLayers& layers) { layers.rw_settings.erase("wallet"); });
    auto loader{MakeLoader()};
    ASSERT_TRUE(loader->verifyAll());
    ASSERT_TRUE(loader->loadAll());
    EXPECT_EQ(Names(*loader), (std::vector<std::string>{""}));
    loader->stopAll();
    EXPECT_EQ(fs::exists(settings) ? ReadFileText(settings) : "", before);
}

// The commands the loader registers see the wallet context in their
// request; the node's request is left as it was.
TEST(WalletLoaderForwarding, ForwardedCommandSeesTheWalletContext)
{
    WalletContext context;
    int node_context{0};
    const void* seen{nullptr};
    const CRPCCommand row{"wallet", "probe",
                          [&](const JSONRPCRequest& request, UniValue& result, bool last) {
                              seen = std::any_cast<WalletContext*>(request.context);
                              result = UniValue{last};
                              return true;
                          },
                          {}, 1};
    const CRPCCommand forwarded{ForwardingCommand(context, row)};
    EXPECT_EQ(forwarded.name, "probe");
    JSONRPCRequest request;
    request.context = &node_context;
    UniValue result;
    EXPECT_TRUE(forwarded.handler(request, result, true));
    EXPECT_EQ(seen, &context);
    EXPECT_TRUE(result.as_bool());
    EXPECT_EQ(std::any_cast<int*>(request.context), &node_context);
}

TEST_F(WalletLoaderTest, SchedulerMockForwardNeedsStartAll)
{
    auto loader{MakeLoader()};
    EXPECT_DEATH(loader->schedulerMockForward(std::chrono::seconds{1}), "m_context.scheduler");
}
