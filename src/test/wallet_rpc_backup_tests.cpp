#include <wallet/rpc/wallet.h>

#include <common/args.h>
#include <rpc/protocol.h>
#include <test/util/legacy_wallet_file.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_rpc.h>
#include <util/fs.h>
#include <wallet/context.h>
#include <wallet/registry.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;

namespace {

using test::Err;

class WalletRpcBackupTest : public test::WalletRpcTest
{
protected:

    static std::set<uint256> ManagerIds(const CWallet& wallet)
    {
        MutexLockScope lock{wallet.cs_wallet};
        std::set<uint256> ids;
        for (const auto& [id, spkm] : wallet.m_spk_managers) ids.insert(id);
        return ids;
    }
    static fs::perms Permissions(const fs::path& path)
    {
        return fs::status(path).permissions() & fs::perms::all;
    }
};

} // namespace

TEST_F(WalletRpcBackupTest, ABackupRestoresToTheSameWalletAndADirectoryGetsWalletDat)
{
    test::CallWalletRpc("/", "createwallet", {"w"});
    const auto wallet{FindLoadedWallet(m_context, "w")};
    const fs::path file{m_dir.path() / "backup.dat"};
    EXPECT_TRUE(test::CallWalletRpc("/wallet/w", "backupwallet", {fs::PathToUtf8(file)}).is_null());
    EXPECT_EQ(Permissions(file), fs::perms::owner_read | fs::perms::owner_write);

    const fs::path directory{m_dir.path() / "backups"};
    fs::create_directories(directory);
    test::CallWalletRpc("/", "backupwallet", {fs::PathToUtf8(directory)});
    EXPECT_TRUE(fs::is_regular_file(directory / "wallet.dat"));

    // The live wallet's own file is refused and the wallet goes on.
    EXPECT_EQ(test::WalletRpcError("/", "backupwallet", {fs::PathToUtf8(ResolveWalletDir() / "w")}),
              Err(RPC_WALLET_ERROR, "Error: Wallet backup failed!"));
    EXPECT_EQ(test::CallWalletRpc("/", "getwalletinfo").find_member("walletname").get_str(), "w");
    EXPECT_EQ(test::WalletRpcError("/wallet/none", "backupwallet", {fs::PathToUtf8(m_dir.path() / "never.dat")}).first,
              RPC_WALLET_NOT_FOUND);
    EXPECT_FALSE(fs::exists(m_dir.path() / "never.dat"));

    for (const auto& [name, backup] : {std::pair{"r", file}, std::pair{"from_dir", directory / "wallet.dat"}}) {
        EXPECT_EQ(test::CallWalletRpc("/", "restorewallet", {name, fs::PathToUtf8(backup)}).find_member("name").get_str(),
                  name);
        const auto restored{FindLoadedWallet(m_context, name)};
        ASSERT_TRUE(restored);
        EXPECT_EQ(ManagerIds(*restored), ManagerIds(*wallet));
        EXPECT_EQ(Permissions(ResolveWalletDir() / name / "wallet.dat"), fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST_F(WalletRpcBackupTest, AFailedRestoreLeavesNothingBehind)
{
    test::CallWalletRpc("/", "createwallet", {"w"});
    const std::string backup{fs::PathToUtf8(m_dir.path() / "backup.dat")};
    test::CallWalletRpc("/", "backupwallet", {backup});

    EXPECT_EQ(test::WalletRpcError("/", "restorewallet", {"", backup}),
              Err(RPC_INVALID_PARAMETER, "Wallet name cannot be empty"));
    EXPECT_EQ(test::WalletRpcError("/", "restorewallet", {"x", fs::PathToUtf8(m_dir.path() / "missing.dat")}),
              Err(RPC_INVALID_PARAMETER, "Backup file does not exist"));
    EXPECT_FALSE(fs::exists(ResolveWalletDir() / "x"));
    const auto [exists_code, exists]{test::WalletRpcError("/", "restorewallet", {"w", backup})};
    EXPECT_EQ(exists_code, RPC_WALLET_ALREADY_EXISTS);
    EXPECT_TRUE(exists.starts_with("Failed to restore wallet. Database file exists in '" +
                                   fs::PathToUtf8(ResolveWalletDir() / "w")))
        << exists;

    const fs::path junk{m_dir.path() / "junk.dat"};
    std::ofstream{junk} << std::string(4096, 'x');
    const auto [junk_code, junk_error]{test::WalletRpcError("/", "restorewallet", {"a/b/c", fs::PathToUtf8(junk)})};
    EXPECT_EQ(junk_code, RPC_WALLET_NOT_FOUND) << junk_error;
    EXPECT_FALSE(fs::exists(ResolveWalletDir() / "a"));

    const fs::path legacy{m_dir.path() / "legacy.dat"};
    ASSERT_TRUE(test::WriteBytes(legacy, test::BuildLegacyFile(test::ItemsOf({{{1, 2}, {3, 4}}})).image));
    const auto [legacy_code, legacy_error]{test::WalletRpcError("/", "restorewallet", {"old", fs::PathToUtf8(legacy)})};
    EXPECT_EQ(legacy_code, RPC_WALLET_NOT_FOUND);
    EXPECT_TRUE(legacy_error.ends_with("please use the wallet migration tool (migratewallet RPC or the GUI option)."))
        << legacy_error;
    EXPECT_FALSE(fs::exists(ResolveWalletDir() / "old"));
    EXPECT_EQ(test::CallWalletRpc("/", "listwallets").serialize(), R"(["w"])");
}
