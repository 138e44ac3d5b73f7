#include <wallet/rpc/wallet.h>

#include <key_io.h>
#include <outputtype.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_rpc.h>
#include <test/util/wallet_test_util.h>
#include <univalue/univalue.h>
#include <util/sync.h>
#include <wallet/context.h>
#include <wallet/crypter.h>
#include <wallet/registry.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;

namespace {

std::pair<int, std::string> Err(int code, std::string message) { return {code, std::move(message)}; }

std::string Names(const UniValue& object)
{
    std::string names;
    for (const std::string& name : object.member_names()) names += name + " ";
    return names;
}

UniValue Str(const std::string& text) { return UniValue{text}; }

//! The wallet command table over an in-process node, with wallets over real
//! SQLite files registered in one context.
class WalletRpcKeysTest : public test::WalletChainTest
{
protected:
    WalletContext m_context;
    std::unique_ptr<test::WalletRpcRegistration> m_rpc;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> m_refuse_full;

    void SetUp() override
    {
        m_node.node.args = &g_option_store;
        m_context.chain = &m_node.Chain();
        m_context.args = &g_option_store;
        m_rpc = std::make_unique<test::WalletRpcRegistration>(m_node.Chain(), m_context);
    }
    void TearDown() override { m_rpc.reset(); }

    void Register(const std::shared_ptr<CWallet>& wallet)
    {
        {
            MutexLockScope lock{wallet->cs_wallet};
            wallet->m_last_block_processed_hash = m_node.At(0)->GetBlockHash();
            wallet->m_last_block_processed_height = 0;
        }
        EXPECT_TRUE(RegisterWallet(m_context, wallet));
    }
    //! A wallet with the bech32 key managers of seed only.
    std::shared_ptr<CWallet> AddBech32(const std::string& name, unsigned char seed = 7)
    {
        auto wallet{Open(name, seed, 10)};
        Register(wallet);
        return wallet;
    }
    //! A wallet with the eight default key managers over seed.
    std::shared_ptr<CWallet> AddFull(const std::string& name, unsigned char seed = 7, uint64_t flags = 0)
    {
        auto db{std::make_unique<test::RefusingDatabase>(m_dir.path() / name)};
        m_refuse_full[name] = db->refuse;
        auto wallet{std::make_shared<CWallet>(&m_node.Chain(), name, std::move(db))};
        wallet->m_lookahead_size = 10;
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | flags);
        if (!(flags & (WALLET_FLAG_BLANK | WALLET_FLAG_DISABLE_PRIVATE_KEYS))) {
            test::AddDefaultKeyManagers(*wallet, test::MasterKey(seed));
        }
        Register(wallet);
        return wallet;
    }
    static std::string Uri(const std::string& name) { return "/wallet/" + name; }
    UniValue Call(const std::string& name, const std::string& method, std::vector<UniValue> params = {})
    {
        return test::CallWalletRpc(Uri(name), method, std::move(params));
    }
    std::pair<int, std::string> Error(const std::string& name, const std::string& method,
                                      std::vector<UniValue> params = {})
    {
        return test::WalletRpcError(Uri(name), method, std::move(params));
    }
    static void Lock(CWallet& wallet)
    {
        // A master-key record without its plain key reads as locked.
        MutexLockScope lock{wallet.cs_wallet};
        wallet.m_master_keys.emplace(1, CMasterKey{});
    }
};

} // namespace

TEST_F(WalletRpcKeysTest, NewAddressChecksKeysThenLabelThenType)
{
    AddFull("blank", 7, WALLET_FLAG_BLANK);
    AddFull("nokeys", 7, WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK);
    for (const std::string name : {"blank", "nokeys"}) {
        // No keys comes before the label's own error.
        EXPECT_EQ(Error(name, "getnewaddress", {Str("*")}), Err(-4, "Error: This wallet has no available keys"));
        EXPECT_EQ(Error(name, "getrawchangeaddress"), Err(-4, "Error: This wallet has no available keys"));
    }

    AddFull("a");
    AddFull("twin");
    EXPECT_EQ(Error("a", "getnewaddress", {Str("*")}), Err(-11, "Invalid label name"));
    for (const std::string type : {"BECH32", "unknown", ""}) {
        EXPECT_EQ(Error("a", "getnewaddress", {Str(""), Str(type)}), Err(-5, "Unknown address type '" + type + "'"));
        EXPECT_EQ(Error("a", "getrawchangeaddress", {Str(type)}), Err(-5, "Unknown address type '" + type + "'"));
    }
    // The refused calls used up no address: the twin's first is the same.
    EXPECT_EQ(Call("a", "getnewaddress").get_str(), Call("twin", "getnewaddress").get_str());

    std::set<std::string> seen;
    std::string receiving;
    for (const std::string type : {"legacy", "p2sh-segwit", "bech32", "bech32m"}) {
        const std::string address{Call("a", "getnewaddress", {Str("l_" + type), Str(type)}).get_str()};
        EXPECT_TRUE(seen.insert(address).second);
        receiving = address;
        const UniValue info{Call("a", "getaddressinfo", {Str(address)})};
        EXPECT_TRUE(info.find_member("ismine").as_bool());
        EXPECT_EQ(info.find_member("labels").serialize(), "[\"l_" + type + "\"]");
        const std::string change{Call("a", "getrawchangeaddress", {Str(type)}).get_str()};
        EXPECT_TRUE(seen.insert(change).second);
    }
    const auto wallet{FindLoadedWallet(m_context, "a")};
    {
        MutexLockScope lock{wallet->cs_wallet};
        const AddressBookEntry* entry{wallet->FindAddressBookEntry(ParseAddress(receiving))};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->purpose, AddressPurpose::RECEIVE);
    }

    AddBech32("only32");
    EXPECT_EQ(Error("only32", "getnewaddress", {Str(""), Str("bech32m")}),
              Err(-12, "Error: No bech32m addresses available."));
    EXPECT_EQ(Error("only32", "getrawchangeaddress", {Str("legacy")}), Err(-12, "Error: No legacy addresses available."));
    EXPECT_FALSE(Call("only32", "getnewaddress").get_str().empty());
}

TEST_F(WalletRpcKeysTest, ChangeAddressFollowsChangeTypeAndStopsBeingChangeOnceLabelled)
{
    const auto wallet{AddFull("a")};
    const std::string change{Call("a", "getrawchangeaddress").get_str()};
    UniValue info{Call("a", "getaddressinfo", {Str(change)})};
    EXPECT_EQ(info.find_member("witness_version").serialize(), "0");
    EXPECT_TRUE(info.find_member("ischange").as_bool());
    EXPECT_EQ(info.find_member("labels").serialize(), "[]");
    {
        MutexLockScope lock{wallet->cs_wallet};
        EXPECT_EQ(wallet->FindAddressBookEntry(ParseAddress(change), /*allow_change=*/true), nullptr);
    }
    EXPECT_TRUE(Call("a", "setlabel", {Str(change), Str("now labelled")}).is_null());
    info = Call("a", "getaddressinfo", {Str(change)});
    EXPECT_FALSE(info.find_member("ischange").as_bool());
    EXPECT_EQ(info.find_member("labels").serialize(), R"(["now labelled"])");
    EXPECT_EQ(Call("a", "getaddressesbylabel", {Str("now labelled")}).serialize(),
              "{\"" + change + R"(":{"purpose":"receive"}})");

    // -changetype first, else -addresstype.
    wallet->m_address_type_default = OutputType::LEGACY;
    EXPECT_EQ(Call("a", "getaddressinfo", {Call("a", "getrawchangeaddress")}).find_member("iswitness").serialize(),
              "false");
    wallet->m_change_type_default = OutputType::BECH32M;
    EXPECT_EQ(Call("a", "getaddressinfo", {Call("a", "getrawchangeaddress")}).find_member("witness_version").serialize(),
              "1");
}

TEST_F(WalletRpcKeysTest, KeypoolRefillHoldsEveryActiveManagerToTheAskedSize)
{
    const auto wallet{AddFull("a")};
    EXPECT_TRUE(Call("a", "keypoolrefill", {UniValue{UniValue::VNUM, "25"}}).is_null());
    {
        MutexLockScope lock{wallet->cs_wallet};
        ASSERT_EQ(wallet->ActiveScriptPubKeyMans().size(), 8u);
        for (const ScriptPubKeyMan* spkm : wallet->ActiveScriptPubKeyMans()) EXPECT_GE(spkm->KeypoolRemaining(), 25u);
    }
    EXPECT_TRUE(Call("a", "keypoolrefill").is_null());
    EXPECT_EQ(Error("a", "keypoolrefill", {UniValue{UniValue::VNUM, "1.5"}}).first, -1);

    // The size check comes before the lock check.
    Lock(*wallet);
    EXPECT_EQ(Error("a", "keypoolrefill", {UniValue{UniValue::VNUM, "-1"}}),
              Err(-8, "Invalid parameter, expected valid size."));
    EXPECT_EQ(Error("a", "keypoolrefill", {UniValue{UniValue::VNUM, "5"}}),
              Err(-13, "Error: Please enter the wallet passphrase with walletpassphrase first."));
}

TEST_F(WalletRpcKeysTest, KeypoolRefillFailsWhenOneManagerCannotTopUp)
{
    const auto wallet{AddBech32("w")};
    // An active manager of hardened steps whose private key the wallet lacks:
    // it can derive nothing, while the others hold far more than asked.
    const std::string text{"tr(" + FormatExtPrivKey(test::MasterKey(9)) + "/86h/1h/0h/0/*h)"};
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptorString(text, keys, error)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    {
        MutexLockScope lock{wallet->cs_wallet};
        const WalletDescriptor desc{std::shared_ptr<Descriptor>{std::move(parsed[0])}, 0, 0, 0, 0};
        wallet->LoadDescriptorScriptPubKeyManRecord(desc.descriptor_id, desc);
        wallet->LoadActiveScriptPubKeyMan(desc.descriptor_id, OutputType::BECH32M, false);
        EXPECT_GE(wallet->ActiveKeyPoolSize(), 10u);
    }
    EXPECT_EQ(Error("w", "keypoolrefill", {UniValue{UniValue::VNUM, "5"}}), Err(-4, "Error refreshing keypool."));
}

TEST_F(WalletRpcKeysTest, AddressInfoOfTheWalletsOwnAddressesInEmissionOrder)
{
    AddFull("a");
    const std::string wpkh{Call("a", "getnewaddress", {Str("pay")}).get_str()};
    UniValue info{Call("a", "getaddressinfo", {Str(wpkh)})};
    EXPECT_EQ(Names(info), "address scriptPubKey ismine solvable desc parent_desc iswatchonly isscript iswitness "
                           "witness_version witness_program pubkey ischange timestamp hdkeypath hdseedid "
                           "hdmasterfingerprint labels ");
    EXPECT_EQ(info.find_member("address").get_str(), wpkh);
    EXPECT_TRUE(info.find_member("solvable").as_bool());
    EXPECT_EQ(info.find_member("desc").get_str().rfind("wpkh([", 0), 0u);
    EXPECT_NE(info.find_member("desc").get_str().find('#'), std::string::npos);
    EXPECT_EQ(info.find_member("parent_desc").get_str().rfind("wpkh([", 0), 0u);
    EXPECT_EQ(info.find_member("parent_desc").get_str().find("prv"), std::string::npos);
    EXPECT_EQ(info.find_member("witness_program").get_str().size(), 40u);
    EXPECT_EQ(info.find_member("pubkey").get_str().size(), 66u);
    EXPECT_EQ(info.find_member("hdkeypath").get_str(), "m/84h/1h/0h/0/0");
    EXPECT_EQ(info.find_member("hdseedid").get_str(), std::string(40, '0'));
    EXPECT_EQ(info.find_member("hdmasterfingerprint").get_str().size(), 8u);
    EXPECT_EQ(info.find_member("labels").serialize(), R"(["pay"])");

    info = Call("a", "getaddressinfo", {Call("a", "getnewaddress", {Str(""), Str("legacy")})});
    EXPECT_EQ(info.find_member("pubkey").get_str().size(), 66u);
    EXPECT_TRUE(info.find_member("iscompressed").as_bool());
    EXPECT_EQ(info.find_member("hdkeypath").get_str(), "m/44h/1h/0h/0/0");
    EXPECT_EQ(info.find_member("labels").serialize(), R"([""])");

    info = Call("a", "getaddressinfo", {Call("a", "getnewaddress", {Str(""), Str("p2sh-segwit")})});
    EXPECT_EQ(Names(info), "address scriptPubKey ismine solvable desc parent_desc iswatchonly isscript iswitness "
                           "script hex pubkey embedded ischange timestamp hdkeypath hdseedid hdmasterfingerprint "
                           "labels ");
    EXPECT_TRUE(info.find_member("isscript").as_bool());
    EXPECT_EQ(info.find_member("script").get_str(), "witness_v0_keyhash");
    EXPECT_EQ(info.find_member("hex").get_str().size(), 44u);
    const UniValue& embedded{info.find_member("embedded")};
    EXPECT_EQ(Names(embedded), "isscript iswitness witness_version witness_program pubkey address scriptPubKey ");
    EXPECT_EQ(embedded.find_member("pubkey").get_str(), info.find_member("pubkey").get_str());
    EXPECT_EQ(embedded.find_member("scriptPubKey").get_str(), info.find_member("hex").get_str());
    EXPECT_EQ(Call("a", "getaddressinfo", {embedded.find_member("address")}).find_member("witness_program").get_str(),
              embedded.find_member("witness_program").get_str());

    info = Call("a", "getaddressinfo", {Call("a", "getnewaddress", {Str(""), Str("bech32m")})});
    EXPECT_EQ(info.find_member("witness_version").serialize(), "1");
    EXPECT_TRUE(info.find_member("pubkey").is_null());
    EXPECT_EQ(info.find_member("hdkeypath").get_str(), "m/86h/1h/0h/0/0");
}

TEST_F(WalletRpcKeysTest, AddressInfoOfForeignAndBadAddresses)
{
    AddFull("a");
    AddFull("other", 8);
    const std::string foreign{Call("other", "getnewaddress").get_str()};
    const UniValue info{Call("a", "getaddressinfo", {Str(foreign)})};
    EXPECT_EQ(Names(info), "address scriptPubKey ismine solvable iswatchonly isscript iswitness witness_version "
                           "witness_program ischange labels ");
    EXPECT_FALSE(info.find_member("ismine").as_bool());
    EXPECT_FALSE(info.find_member("solvable").as_bool());
    EXPECT_FALSE(info.find_member("ischange").as_bool());
    EXPECT_EQ(info.find_member("labels").serialize(), "[]");

    for (const std::string& bad : {std::string{"notanaddress"}, foreign.substr(0, foreign.size() - 1) + "x"}) {
        const auto [code, message]{Error("a", "getaddressinfo", {Str(bad)})};
        EXPECT_EQ(code, -5) << bad;
        std::string parser;
        ParseAddressWithError(bad, parser);
        EXPECT_EQ(message, parser.empty() ? "Invalid address" : parser);
    }
}

TEST_F(WalletRpcKeysTest, LabelsByPurposeAndExactText)
{
    const auto wallet{AddFull("a")};
    AddFull("other", 8);
    EXPECT_EQ(Error("a", "getaddressesbylabel", {Str("")}), Err(-11, "No addresses with label "));
    EXPECT_EQ(Call("a", "listaddressgroupings").serialize(), "[]");

    const std::string mine{Call("a", "getnewaddress", {Str("Shop")}).get_str()};
    const std::string plain{Call("a", "getnewaddress").get_str()};
    const std::string foreign{Call("other", "getnewaddress").get_str()};
    EXPECT_EQ(Error("a", "setlabel", {Str("nope"), Str("x")}), Err(-5, "Invalid Quendal address"));
    EXPECT_EQ(Error("a", "setlabel", {Str(foreign), Str("*")}), Err(-11, "Invalid label name"));
    EXPECT_TRUE(Call("a", "setlabel", {Str(foreign), Str("shop")}).is_null());

    EXPECT_EQ(Call("a", "getaddressesbylabel", {Str("shop")}).serialize(), "{\"" + foreign + R"(":{"purpose":"send"}})");
    EXPECT_EQ(Call("a", "getaddressesbylabel", {Str("Shop")}).serialize(), "{\"" + mine + R"(":{"purpose":"receive"}})");
    EXPECT_EQ(Call("a", "getaddressesbylabel", {Str("")}).serialize(), "{\"" + plain + R"(":{"purpose":"receive"}})");
    EXPECT_EQ(Error("a", "getaddressesbylabel", {Str("SHOP")}), Err(-11, "No addresses with label SHOP"));
    EXPECT_EQ(Error("a", "getaddressesbylabel", {Str("*")}), Err(-11, "Invalid label name"));

    {
        MutexLockScope lock{wallet->cs_wallet};
        ASSERT_TRUE(wallet->PutAddressBookEntry(ParseAddress(Call("other", "getnewaddress").get_str()), "back",
                                                AddressPurpose::REFUND));
        ASSERT_TRUE(wallet->PutAddressBookEntry(ParseAddress(Call("other", "getnewaddress").get_str()), "untyped",
                                                std::nullopt));
    }
    const std::string all{R"(["","Shop","back","shop","untyped"])"};
    EXPECT_EQ(Call("a", "listlabels").serialize(), all);
    EXPECT_EQ(Call("a", "listlabels", {Str("")}).serialize(), all);
    EXPECT_EQ(Call("a", "listlabels", {Str("receive")}).serialize(), R"(["","Shop"])");
    EXPECT_EQ(Call("a", "listlabels", {Str("send")}).serialize(), R"(["shop"])");
    EXPECT_EQ(Call("a", "listlabels", {Str("refund")}).serialize(), R"(["back"])");
    EXPECT_EQ(Error("a", "listlabels", {Str("Receive")}),
              Err(-8, "Invalid 'purpose' argument, must be a known purpose string, typically 'send', or 'receive'."));
    EXPECT_EQ(Call("a", "getaddressesbylabel", {Str("untyped")}).element_values().at(0).serialize(),
              R"({"purpose":"unknown"})");
}

TEST_F(WalletRpcKeysTest, SetLabelReportsTheRecordItCouldNotWrite)
{
    const auto wallet{AddBech32("w")};
    const std::string address{Call("w", "getnewaddress", {Str("old")}).get_str()};
    Refuse("w", true);
    EXPECT_EQ(Error("w", "setlabel", {Str(address), Str("new")}),
              Err(-4, "Error: fail to write address book 'purpose' entry"));
    Refuse("w", false);
    EXPECT_TRUE(Call("w", "setlabel", {Str(address), Str("new")}).is_null());
    EXPECT_EQ(Call("w", "listlabels").serialize(), R"(["new"])");
}

TEST_F(WalletRpcKeysTest, DisplayAddressRefusesBadAndUnknownAddresses)
{
    AddBech32("w");
    EXPECT_EQ(Error("w", "walletdisplayaddress", {Str("nope")}), Err(-5, "Invalid address"));
    EXPECT_EQ(Error("w", "walletdisplayaddress", {Call("w", "getnewaddress")}),
              Err(-1, "There is no ScriptPubKeyManager for this address"));
}
