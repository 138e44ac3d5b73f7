/*
 * Runs the wallet management commands through the server's dispatch, as a client's calls would go,
 * and compares replies, error codes and messages. The test::WalletRpcTest base supplies the node,
 * the context and the scratch directory. Wallets come from Add with keys, from AddBlank without
 * them, or from createwallet itself. After a command, tests often look at the wallet object, its
 * flags or the wallet directory to see that a refusal changed nothing. A request to "/" that works
 * on a loaded wallet needs it to be the sole one, so tests with several name one in the URI or the
 * arguments.
 */
#include <wallet/rpc/wallet.h>

#include <chain.h>
#include <common/args.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/legacy_wallet_file.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_rpc.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/crypter.h>
#include <wallet/registry.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;

namespace {

using test::Err;

//! Wallets made for the commands to find.
class WalletRpcCommandTest : public test::WalletRpcTest
{
protected:

    //! A wallet with bech32 key managers of lookahead keys, at the tip.
    std::shared_ptr<CWallet> Add(const std::string& name, int64_t lookahead = 10)
    {
        // The lookahead is the number of keys a manager keeps ready, and getwalletinfo reports it
        // as the key pool size: 10 external and 10 internal by default.
        auto wallet{Open(name, 7, lookahead)};
        RegisterAtGenesis(wallet);
        return wallet;
    }
    //! A blank wallet released through the registry's deleter, as unloading needs.
    std::shared_ptr<CWallet> AddBlank(const std::string& name)
    {
        DatabaseOptions options;
        options.skip_disk_sync = true;
        // The name is used directly as a directory, so it must be a plain file name and differ
        // between the wallets of a test.
        const fs::path path{m_dir.path() / name};
        std::shared_ptr<CWallet> wallet(
            new CWallet(&m_node.Chain(), name, std::make_unique<SQLiteDatabase>(path, path / "wallet.dat", options)),
            DisposeWallet);
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
        RegisterAtGenesis(wallet);
        return wallet;
    }

    UniValue Call(const std::string& uri, const std::string& method, std::vector<UniValue> params = {})
    {
        return test::CallWalletRpc(uri, method, std::move(params));
    }
    std::pair<int, std::string> CallError(const std::string& uri, const std::string& method,
                                          std::vector<UniValue> params = {})
    {
        return test::WalletRpcError(uri, method, std::move(params));
    }
};

std::string Names(const UniValue& object)
{
    std::string names;
    // A space follows each name, the last one too, so the expected strings end in a space.
    for (const std::string& name : object.member_names()) names += name + " ";
    return names;
}

} // namespace

TEST_F(WalletRpcCommandTest, WalletInfoHasItsMembersInOrderAndOptionalOnesOnlyWhenTheyApply)
{
    const auto wallet{Add("w")};
    UniValue info{Call("/", "getwalletinfo")};
    EXPECT_EQ(Names(info), "walletname walletversion format txcount keypoolsize keypoolsize_hd_internal "
                           "private_keys_enabled avoid_reuse scanning descriptors external_signer blank birthtime "
                           "flags lastprocessedblock ");
    EXPECT_EQ(info.find_member("walletname").get_str(), "w");
    EXPECT_EQ(info.find_member("walletversion").AsInteger<int>(), 169900);
    EXPECT_EQ(info.find_member("format").get_str(), "sqlite");
    EXPECT_EQ(info.find_member("txcount").AsInteger<int>(), 0);
    EXPECT_EQ(info.find_member("keypoolsize").AsInteger<int>(), 10);
    EXPECT_EQ(info.find_member("keypoolsize_hd_internal").AsInteger<int>(), 10);
    EXPECT_TRUE(info.find_member("private_keys_enabled").as_bool());
    EXPECT_EQ(info.find_member("scanning").serialize(), "false");
    EXPECT_EQ(info.find_member("flags").serialize(), R"(["descriptor_wallet"])");
    EXPECT_EQ(info.find_member("lastprocessedblock").find_member("height").AsInteger<int>(), 0);

    // An encrypted wallet that is locked reports 0; a lower flag bit that
    // this program does not know is named by its number.
    {
        MutexLockScope lock{wallet->cs_wallet};
        wallet->m_master_keys.emplace(1, CMasterKey{});
    }
    // Flags are listed from the lowest bit up, so bit 20 comes out between avoid_reuse and
    // descriptor_wallet.
    ASSERT_TRUE(wallet->AdoptStoredFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE | (uint64_t{1} << 20)));
    info = Call("/wallet/w", "getwalletinfo");
    EXPECT_EQ(info.find_member("unlocked_until").serialize(), "0");
    EXPECT_TRUE(info.find_member("avoid_reuse").as_bool());
    EXPECT_EQ(info.find_member("flags").serialize(), R"(["avoid_reuse","unknown_flag_20","descriptor_wallet"])");

    // A blank wallet has no birth time.
    AddBlank("blank");
    info = Call("/wallet/blank", "getwalletinfo");
    // A missing member also reads as null, so it takes the search by name on the next line to show
    // that birthtime is left out and not sent as null.
    EXPECT_EQ(info.find_member("birthtime").kind(), UniValue::VNULL);
    EXPECT_EQ(Names(info).find("birthtime"), std::string::npos);
    EXPECT_EQ(info.find_member("keypoolsize").AsInteger<int>(), 0);
    EXPECT_EQ(info.find_member("flags").serialize(), R"(["blank","descriptor_wallet"])");
}

TEST_F(WalletRpcCommandTest, WalletInfoShowsARunningScanInWholeSeconds)
{
    const auto wallet{Add("w")};
    WalletRescanReserver reserver{*wallet};
    // The scan began 3.5 seconds ago, which is cut to 3 and not rounded to 4. The spare half
    // second leaves room for a slow run before the reply would say 4.
    const SteadyTimePoint started{SteadyNow() - std::chrono::milliseconds{3500}};
    // The clock is replaced before reserve(), so that the reservation starts at the chosen moment
    // and not at the present one.
    reserver.setClock([started] { return started; });
    ASSERT_TRUE(reserver.reserve());
    wallet->m_scan_fraction = 0.25;
    EXPECT_EQ(Call("/", "getwalletinfo").find_member("scanning").serialize(), R"({"duration":3,"progress":0.25})");
}

TEST_F(WalletRpcCommandTest, InternalKeyCountNeverWrapsWhenAManagerServesTwoExternalTypes)
{
    const auto wallet{Add("w")};
    {
        MutexLockScope lock{wallet->cs_wallet};
        // One manager now stands under two external types and is counted for both: 10 + 10 = 20.
        // No internal manager is left. Subtracting those 20 from a total that counts the manager
        // once would be 10 - 20, which wraps in unsigned arithmetic, so the reply must stop at 0.
        wallet->m_external_spk_managers[OutputType::BECH32M] = wallet->m_external_spk_managers.at(OutputType::BECH32);
        wallet->m_internal_spk_managers.clear();
    }
    const UniValue info{Call("/", "getwalletinfo")};
    EXPECT_EQ(info.find_member("keypoolsize").AsInteger<int>(), 20);
    EXPECT_EQ(info.find_member("keypoolsize_hd_internal").AsInteger<int>(), 0);
}

TEST_F(WalletRpcCommandTest, OnlyAvoidReuseCanBeSwitchedAndRefusalsChangeNothing)
{
    const auto wallet{Add("w")};
    const std::string caveat{"You need to rescan the blockchain in order to correctly mark used destinations in the "
                             "past. Until this is done, some destinations may be considered unused, even if the "
                             "opposite is the case."};
    // The value is left out and means true. The rescan caveat comes with switching the flag on;
    // the reply to switching it off, further down, has no warnings member.
    UniValue reply{Call("/", "setwalletflag", {"avoid_reuse"})};
    EXPECT_EQ(reply.serialize(), R"({"flag_name":"avoid_reuse","flag_state":true,"warnings":")" + caveat + R"("})");
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
    const uint64_t flags{wallet->GetWalletFlags()};

    // There are three kinds of refusal: the flag already has the value, the flag is known but
    // fixed, or the name is unknown. Names match in exact case, and the unknown_flag_20 that
    // getwalletinfo can print is not accepted as input.
    const std::vector<std::pair<std::vector<UniValue>, std::string>> refusals{
        {{"avoid_reuse", true}, "Wallet flag is already set to true: avoid_reuse"},
        {{"blank"}, "Wallet flag is immutable: blank"},
        {{"descriptor_wallet", false}, "Wallet flag is immutable: descriptor_wallet"},
        {{"AVOID_REUSE"}, "Unknown wallet flag: AVOID_REUSE"},
        {{"unknown_flag_20"}, "Unknown wallet flag: unknown_flag_20"},
    };
    for (const auto& [params, message] : refusals) {
        EXPECT_EQ(CallError("/", "setwalletflag", params), Err(RPC_INVALID_PARAMETER, message));
        EXPECT_EQ(wallet->GetWalletFlags(), flags);
    }

    EXPECT_EQ(Call("/", "setwalletflag", {"avoid_reuse", false}).serialize(),
              R"({"flag_name":"avoid_reuse","flag_state":false})");
    EXPECT_EQ(CallError("/", "setwalletflag", {"avoid_reuse", false}),
              Err(RPC_INVALID_PARAMETER, std::string{"Wallet flag is already set to false: avoid_reuse"}));
    EXPECT_EQ(CallError("/", "setwalletflag", {"avoid_reuse", "yes"}).first, RPC_TYPE_ERROR);
}

TEST_F(WalletRpcCommandTest, AFailedFlagWriteLeavesTheFlagAsItWas)
{
    const auto wallet{Add("w")};
    const uint64_t flags{wallet->GetWalletFlags()};
    // From here writes to w's file fail until Refuse is called with false. The flag in memory may
    // change only together with the file, or a reload would bring back a different state from the
    // one the command left.
    Refuse("w", true);
    EXPECT_EQ(CallError("/", "setwalletflag", {"avoid_reuse"}),
              Err(RPC_MISC_ERROR, std::string{"the wallet file could not be written: database or disk is full"}));
    EXPECT_EQ(wallet->GetWalletFlags(), flags);
    Refuse("w", false);
    EXPECT_TRUE(Call("/", "setwalletflag", {"avoid_reuse"}).find_member("flag_state").as_bool());
    // Clearing is tried as well as setting: here the failed write must leave the flag on, where
    // above it had to leave it off.
    Refuse("w", true);
    EXPECT_EQ(CallError("/", "setwalletflag", {"avoid_reuse", false}),
              Err(RPC_MISC_ERROR, std::string{"the wallet file could not be written: database or disk is full"}));
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
}

TEST_F(WalletRpcCommandTest, UnloadingNamesOneWalletAndWaitsUntilItIsGone)
{
    const std::string either{"Either the RPC endpoint wallet or the wallet name parameter must be provided"};
    const std::string different{"The RPC endpoint wallet and the wallet name parameter specify different wallets"};
    // This is a weak pointer because unloadwallet waits until the wallet's last owner has let go.
    // A shared pointer held by the test would keep the call from finishing.
    std::weak_ptr<CWallet> a{AddBlank("a")};
    AddBlank("b");
    EXPECT_EQ(CallError("/", "unloadwallet"), Err(RPC_INVALID_PARAMETER, either));
    EXPECT_EQ(CallError("/wallet/a", "unloadwallet", {"b"}), Err(RPC_INVALID_PARAMETER, different));
    EXPECT_EQ(CallError("/", "unloadwallet", {"c"}),
              Err(RPC_WALLET_NOT_FOUND, std::string{"Requested wallet does not exist or is not loaded"}));
    {
        // The temporary pointer from lock() is gone after this line; the registry's reference
        // keeps the wallet alive for the reserver.
        WalletRescanReserver reserver{*a.lock()};
        ASSERT_TRUE(reserver.reserve());
        EXPECT_EQ(CallError("/wallet/a", "unloadwallet", {"a"}),
                  Err(RPC_WALLET_ERROR, std::string{"Wallet is currently rescanning. Abort existing rescan or wait."}));
        EXPECT_NE(FindLoadedWallet(m_context, "a"), nullptr);
    }
    EXPECT_EQ(Call("/wallet/a", "unloadwallet", {"a"}).serialize(), "{}");
    // Expired as soon as the call returns: the wallet has lost its last owner by then, and not
    // just its place in the registry.
    EXPECT_TRUE(a.expired());
    EXPECT_EQ(Call("/", "listwallets").serialize(), R"(["b"])");
    // The scan marks were given back with the reservation.
    EXPECT_EQ(Call("/wallet/b", "unloadwallet").serialize(), "{}");
    EXPECT_EQ(Call("/", "listwallets").serialize(), "[]");
}

TEST_F(WalletRpcCommandTest, CreateWalletRefusesBadArgumentsAndTakesNoNameOnFailure)
{
    using Row = std::pair<UniValue, std::pair<int, std::string>>;
    // Builds named arguments as one object. The test::CallWalletRpc helper takes a positional
    // list, so these rows go to the dispatch table directly.
    auto named{[](std::vector<std::pair<std::string, UniValue>> members) {
        UniValue object{UniValue::VOBJ};
        for (auto& [key, value] : members) object.set_member(key, std::move(value));
        return object;
    }};
    // The name "c" recurs in these rows and is created for real further down, so a refusal that
    // left a file or a registration behind would show there.
    const std::vector<Row> refusals{
        {named({{"wallet_name", "c"}, {"descriptors", false}}),
         Err(RPC_WALLET_ERROR, "descriptors argument must be set to \"true\"; it is no longer possible to create a "
                               "legacy wallet.")},
        {named({{"wallet_name", ""}}), Err(RPC_INVALID_PARAMETER, "Wallet name cannot be empty")},
        {named({{"wallet_name", "c"}, {"disable_private_keys", true}, {"passphrase", "p"}}),
         Err(RPC_WALLET_ERROR, "Passphrase provided but private keys are disabled. A passphrase is only used to "
                               "encrypt private keys, so cannot be used for wallets with private keys disabled.")},
        {named({{"wallet_name", "c"}, {"external_signer", true}}),
         Err(RPC_WALLET_ERROR, "Private keys must be disabled when using an external signer")},
    };
    for (const auto& [params, error] : refusals) {
        JSONRPCRequest request;
        request.URI = "/";
        request.method = "createwallet";
        request.params = params;
        try {
            g_rpc_table.Dispatch(request);
            ADD_FAILURE() << params.serialize();
        } catch (const UniValue& e) {
            EXPECT_EQ(Err(e.find_member("code").AsInteger<int>(), e.find_member("message").get_str()), error);
        }
        EXPECT_TRUE(ListLoadedWallets(m_context).empty());
    }

    // Without -signer the signer's keys cannot be fetched; the failed
    // creation leaves nothing behind, so the name stays free.
    EXPECT_EQ(CallError("/", "createwallet", {"hww", true, false, UniValue{}, false, true, UniValue{}, true}).first,
              RPC_MISC_ERROR);
    // The directory must be gone too, since a database left at the path would make a later
    // createwallet fail, as the second creation of "c" below does.
    EXPECT_FALSE(fs::exists(ResolveWalletDir() / "hww"));

    EXPECT_EQ(Call("/", "createwallet", {"c"}).serialize(), R"({"name":"c"})");
    // This failure comes from the database found on disk, as its message says, so it does not rest
    // on the wallet being loaded.
    const auto [code, message]{CallError("/", "createwallet", {"c"})};
    EXPECT_EQ(code, RPC_WALLET_ERROR);
    EXPECT_EQ(message, "Wallet file verification failed. Failed to create database path '" +
                           fs::PathToUtf8(ResolveWalletDir() / "c") + "'. Database already exists.");
    EXPECT_EQ(Call("/", "listwallets").serialize(), R"(["c"])");
}

TEST_F(WalletRpcCommandTest, CreateWalletEncryptsWhenGivenAPassphraseAndEndsLocked)
{
    // The positional arguments are the name, disable_private_keys, blank and the passphrase. An
    // empty passphrase is not an error: the wallet is made without encryption and the reply warns
    // of it.
    EXPECT_EQ(Call("/", "createwallet", {"plain", false, false, ""}).serialize(),
              R"({"name":"plain","warnings":["Empty string given as passphrase, wallet will not be encrypted."]})");
    EXPECT_FALSE(FindLoadedWallet(m_context, "plain")->HasMasterKeys());

    Call("/", "createwallet", {"encblank", false, true, "secret"});
    const auto encblank{FindLoadedWallet(m_context, "encblank")};
    EXPECT_TRUE(encblank->IsLockedWithMasterKey());
    EXPECT_TRUE(encblank->IsWalletFlagSet(WALLET_FLAG_BLANK));
    // A blank wallet gets no key managers even with a passphrase, so it can be encrypted and
    // locked before it has a key.
    EXPECT_TRUE(encblank->m_spk_managers.empty());

    Call("/", "createwallet", {"enc", false, false, "secret", true});
    const auto enc{FindLoadedWallet(m_context, "enc")};
    // Key managers were set up, yet the wallet ends locked: creation leaves no decrypted master
    // key in memory. The pool is still filled, as the last check here shows.
    EXPECT_TRUE(enc->IsLockedWithMasterKey());
    EXPECT_FALSE(enc->IsWalletFlagSet(WALLET_FLAG_BLANK));
    EXPECT_TRUE(enc->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
    EXPECT_FALSE(enc->m_spk_managers.empty());
    const UniValue info{Call("/wallet/enc", "getwalletinfo")};
    EXPECT_EQ(info.find_member("unlocked_until").serialize(), "0");
    EXPECT_GT(info.find_member("keypoolsize").AsInteger<int>(), 0);
}

TEST_F(WalletRpcCommandTest, LoadWalletRefusesLoadedMissingAndLegacyWallets)
{
    Call("/", "createwallet", {"w"});
    EXPECT_EQ(CallError("/", "loadwallet", {"w"}), Err(RPC_WALLET_ALREADY_LOADED, "Wallet \"w\" is already loaded."));
    // Another spelling of the same directory: its file is in use, and the
    // loaded wallet goes on unharmed.
    EXPECT_NE(CallError("/", "loadwallet", {"w/"}).first, 0);
    EXPECT_EQ(Call("/", "listwallets").serialize(), R"(["w"])");
    EXPECT_EQ(Call("/wallet/w", "getwalletinfo").find_member("walletname").get_str(), "w");

    EXPECT_EQ(Call("/", "unloadwallet", {"w"}).serialize(), "{}");
    EXPECT_EQ(Call("/", "loadwallet", {"w"}).serialize(), R"({"name":"w"})");

    const auto [missing_code, missing]{CallError("/", "loadwallet", {"missing"})};
    EXPECT_EQ(missing_code, RPC_WALLET_NOT_FOUND);
    EXPECT_TRUE(missing.ends_with("Path does not exist.")) << missing;

    fs::create_directories(ResolveWalletDir() / "legacy");
    // One small record in the legacy file format is enough, because the wallet is refused for its
    // format and not for what the record holds.
    ASSERT_TRUE(test::WriteBytes(ResolveWalletDir() / "legacy" / "wallet.dat",
                                 test::BuildLegacyFile(test::ItemsOf({{{1, 2}, {3, 4}}})).image));
    const auto [legacy_code, legacy]{CallError("/", "loadwallet", {"legacy"})};
    EXPECT_EQ(legacy_code, RPC_WALLET_NOT_FOUND);
    EXPECT_TRUE(legacy.ends_with("The wallet appears to be a Legacy wallet, please use the wallet migration tool "
                                 "(migratewallet RPC or the GUI option)."))
        << legacy;

    // Entries are gathered by name, so the order of the listing does not matter. A name missing
    // from it would read as an empty string below, which differs from the "[]" of a wallet without
    // warnings.
    std::map<std::string, std::string> listed;
    const UniValue listing{Call("/", "listwalletdir")};
    for (const UniValue& entry : listing.find_member("wallets").element_values()) {
        listed[entry.find_member("name").get_str()] = entry.find_member("warnings").serialize();
    }
    EXPECT_EQ(listed["w"], "[]");
    EXPECT_EQ(listed["legacy"], R"(["This wallet is a legacy wallet and will need to be migrated with migratewallet )"
                                R"(before it can be loaded"])");
}

TEST_F(WalletRpcCommandTest, MigrationNamesOneUnloadedLegacyWallet)
{
    EXPECT_EQ(CallError("/", "migratewallet"),
              Err(RPC_INVALID_PARAMETER, "Either the RPC endpoint wallet or the wallet name parameter must be provided"));
    EXPECT_EQ(CallError("/wallet/a", "migratewallet", {"b"}).first, RPC_INVALID_PARAMETER);
    EXPECT_EQ(CallError("/", "migratewallet", {"old"}), Err(RPC_WALLET_ERROR, "Error: Wallet does not exist"));
    Call("/", "createwallet", {"w"});
    // The wallet is loaded for this call and unloaded for the next, and both get the same answer.
    // The passphrase in the second call makes no difference.
    EXPECT_EQ(CallError("/wallet/w", "migratewallet"),
              Err(RPC_WALLET_ERROR, "Error: This wallet is already a descriptor wallet"));
    Call("/", "unloadwallet", {"w"});
    EXPECT_EQ(CallError("/", "migratewallet", {"w", "pass"}),
              Err(RPC_WALLET_ERROR, "Error: This wallet is already a descriptor wallet"));
}

// A NUL byte would cut the file name short: every command that makes or
// opens a wallet file by name refuses it before the file system is touched.
TEST_F(WalletRpcCommandTest, AWalletNameWithANulByteIsRefusedBeforeAnyFileIsMade)
{
    // A real wallet and a real backup exist first, so restorewallet has a valid source and the
    // name is its sole reason to fail.
    test::CallWalletRpc("/", "createwallet", {"w"});
    const std::string backup{fs::PathToUtf8(m_dir.path() / "backup.dat")};
    test::CallWalletRpc("/wallet/w", "backupwallet", {backup});
    const auto entries{[] {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator{ResolveWalletDir()}) {
            names.insert(fs::PathToUtf8(entry.path()));
        }
        return names;
    }};
    const std::set<std::string> before{entries()};
    // The length 5 is needed: built from the literal alone, the string would end at the NUL and be
    // the ordinary name "nul". With it the bytes are n, u, l, zero and x.
    const std::string name{"nul\0x", 5};
    const auto refused{test::Err(RPC_INVALID_PARAMETER, "Wallet name must not contain a NUL character (a zero byte): a "
                                                        "file name ends at the first one")};
    // The second createwallet row adds a passphrase, so the encrypting form is covered too. The
    // loadwallet and migratewallet rows name no existing wallet, and must still be refused for the
    // NUL and not for a missing file.
    const std::vector<std::pair<std::string, std::vector<UniValue>>> calls{
        {"createwallet", {name}},
        {"createwallet", {name, false, false, "pass"}},
        {"loadwallet", {name}},
        {"restorewallet", {name, backup}},
        {"migratewallet", {name}},
    };
    for (const auto& [method, params] : calls) {
        EXPECT_EQ(test::WalletRpcError("/", method, params), refused) << method;
        // Comparing after each call charges a stray file to the command that made it. A name cut
        // short would show up as an entry for "nul".
        EXPECT_EQ(entries(), before) << method;
    }
    EXPECT_EQ(test::CallWalletRpc("/", "listwallets").serialize(), R"(["w"])");
}
