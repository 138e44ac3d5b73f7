/*
 * Checks the wallet commands that hand out addresses, keep labels, refill the key pool, import and
 * list descriptors, sign messages and manage HD keys. Each test creates named wallets, sends
 * commands through the wallet's URI, and compares the reply, or the exact error code and message,
 * with literal text; where a reply cannot show the effect, it reads the wallet under cs_wallet.
 * Wallets made from the same seed derive the same addresses, so a "twin" shows whether a failed
 * call used up an index. Many error cases break two rules at once to fix the order of checks.
 * Commands must be called before cs_wallet is taken, because they lock the registry first.
 */
#include <wallet/rpc/wallet.h>

#include <key_io.h>
#include <message.h>
#include <outputtype.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_rpc.h>
#include <test/util/wallet_test_util.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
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

// Builds the expected pair in the form Error() returns, so both code and text are compared at
// once.
std::pair<int, std::string> Err(int code, std::string message) { return {code, std::move(message)}; }

// Joins the member names in the order the object holds them, each followed by a space, so a
// changed order fails a test just as a missing member does. An object with members a and b gives
// "a b ", an empty one gives "".
std::string Names(const UniValue& object)
{
    std::string names;
    for (const std::string& name : object.member_names()) names += name + " ";
    return names;
}

UniValue Str(const std::string& text) { return UniValue{text}; }

//! The wallet command table over an in-process node, with wallets over real
//! SQLite files registered in one context.
class WalletRpcKeysTest : public test::WalletRpcTest
{
protected:
    // The refusal switch of each AddFull() wallet, by wallet name. The database itself moves into
    // the wallet, so this shared flag is how a test reaches it afterwards. Wallets from
    // AddBech32() are driven through Refuse() and Faults() instead.
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> m_refuse_full;

    //! A wallet with the bech32 key managers of seed only.
    std::shared_ptr<CWallet> AddBech32(const std::string& name, unsigned char seed = 7)
    {
        auto wallet{Open(name, seed, 10)};
        RegisterAtGenesis(wallet);
        return wallet;
    }
    //! A wallet with the eight default key managers over seed.
    std::shared_ptr<CWallet> AddFull(const std::string& name, unsigned char seed = 7, uint64_t flags = 0)
    {
        auto db{std::make_unique<test::RefusingDatabase>(m_dir.path() / name)};
        // Must be taken before the database is moved into the wallet two lines down.
        m_refuse_full[name] = db->refuse;
        auto wallet{std::make_shared<CWallet>(&m_node.Chain(), name, std::move(db))};
        // Set before the key managers are made, so their pools fill to ten keys. The ranges
        // expected by the tests, such as [0,9], come from this number.
        wallet->m_lookahead_size = 10;
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | flags);
        // Blank wallets and wallets without private keys get no managers, and seed has no effect
        // on them.
        if (!(flags & (WALLET_FLAG_BLANK | WALLET_FLAG_DISABLE_PRIVATE_KEYS))) {
            test::AddDefaultKeyManagers(*wallet, test::MasterKey(seed));
        }
        RegisterAtGenesis(wallet);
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
    // Makes the wallet look locked without encrypting anything. Clearing m_master_keys undoes it,
    // and a second call changes nothing because the key 1 is already in the map.
    static void Lock(CWallet& wallet)
    {
        // A master-key record without its plain key reads as locked.
        MutexLockScope lock{wallet.cs_wallet};
        wallet.m_master_keys.emplace(1, CMasterKey{});
    }
};

} // namespace

// The refused calls each break a rule, and the reported error shows the order: a wallet without
// keys is reported before a bad label, and a known type with no manager has an error of its own.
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
    // Same seed as "a", so both derive the same sequence of addresses.
    AddFull("twin");
    EXPECT_EQ(Error("a", "getnewaddress", {Str("*")}), Err(-11, "Invalid label name"));
    // Type names are matched exactly: upper case and the empty string are refused like an unknown
    // word.
    for (const std::string type : {"BECH32", "unknown", ""}) {
        EXPECT_EQ(Error("a", "getnewaddress", {Str(""), Str(type)}), Err(-5, "Unknown address type '" + type + "'"));
        EXPECT_EQ(Error("a", "getrawchangeaddress", {Str(type)}), Err(-5, "Unknown address type '" + type + "'"));
    }
    // The refused calls used up no address: the twin's first is the same.
    EXPECT_EQ(Call("a", "getnewaddress").get_str(), Call("twin", "getnewaddress").get_str());

    // Collects receiving and change addresses of all four types. insert() reports a duplicate, so
    // two types or two chains sharing an address would fail.
    std::set<std::string> seen;
    std::string receiving;
    for (const std::string type : {"legacy", "p2sh-segwit", "bech32", "bech32m"}) {
        const std::string address{Call("a", "getnewaddress", {Str("l_" + type), Str(type)}).get_str()};
        EXPECT_TRUE(seen.insert(address).second);
        // After the loop this holds the bech32m address, the last one made.
        receiving = address;
        const UniValue info{Call("a", "getaddressinfo", {Str(address)})};
        EXPECT_TRUE(info.find_member("ismine").as_bool());
        EXPECT_EQ(info.find_member("labels").serialize(), "[\"l_" + type + "\"]");
        const std::string change{Call("a", "getrawchangeaddress", {Str(type)}).get_str()};
        EXPECT_TRUE(seen.insert(change).second);
    }
    const auto wallet{FindLoadedWallet(m_context, "a")};
    {
        // The entry is a pointer into the wallet's address book, so it is read while the lock is
        // held.
        MutexLockScope lock{wallet->cs_wallet};
        const AddressBookEntry* entry{wallet->FindAddressBookEntry(ParseAddress(receiving))};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->purpose, AddressPurpose::RECEIVE);
    }

    // "bech32m" and "legacy" are valid names here, so the error is -12 for a missing manager, not
    // the -5 of an unknown type. The default type still works.
    AddBech32("only32");
    EXPECT_EQ(Error("only32", "getnewaddress", {Str(""), Str("bech32m")}),
              Err(-12, "Error: No bech32m addresses available."));
    EXPECT_EQ(Error("only32", "getrawchangeaddress", {Str("legacy")}), Err(-12, "Error: No legacy addresses available."));
    EXPECT_FALSE(Call("only32", "getnewaddress").get_str().empty());
}

// An address counts as change as long as it has no address book entry; setlabel gives it one.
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
        // With allow_change a change entry would be returned too, so a null result means that
        // nothing was recorded for the address.
        EXPECT_EQ(wallet->FindAddressBookEntry(ParseAddress(change), /*allow_change=*/true), nullptr);
    }
    // The address belongs to the wallet, so the new entry gets the purpose "receive" although it
    // was drawn as change.
    EXPECT_TRUE(Call("a", "setlabel", {Str(change), Str("now labelled")}).is_null());
    info = Call("a", "getaddressinfo", {Str(change)});
    EXPECT_FALSE(info.find_member("ischange").as_bool());
    EXPECT_EQ(info.find_member("labels").serialize(), R"(["now labelled"])");
    EXPECT_EQ(Call("a", "getaddressesbylabel", {Str("now labelled")}).serialize(),
              "{\"" + change + R"(":{"purpose":"receive"}})");

    // -changetype first, else -addresstype.
    wallet->m_address_type_default = OutputType::LEGACY;
    // The reply of the inner call is passed on as the parameter. A legacy address is no witness
    // address, which shows that the address type decides while no change type is set.
    EXPECT_EQ(Call("a", "getaddressinfo", {Call("a", "getrawchangeaddress")}).find_member("iswitness").serialize(),
              "false");
    // The address type is still legacy at this point, so witness version 1 can come from the
    // change type alone.
    wallet->m_change_type_default = OutputType::BECH32M;
    EXPECT_EQ(Call("a", "getaddressinfo", {Call("a", "getrawchangeaddress")}).find_member("witness_version").serialize(),
              "1");
}

// A change address whose drawn index cannot be stored is not handed out, and
// the index stays free for the next call.
TEST_F(WalletRpcKeysTest, ChangeAddressThatCannotBeStoredIsAnErrorAndLeavesItsIndex)
{
    // Both wallets stand at change index 0. If the refused call had consumed it, the last
    // comparison would set index 1 of "a" against index 0 of "twin".
    AddFull("a");
    AddFull("twin");
    *m_refuse_full.at("a") = true;
    EXPECT_EQ(Error("a", "getrawchangeaddress"),
              Err(-12, "the wallet file could not be written: database or disk is full"));
    *m_refuse_full.at("a") = false;
    EXPECT_EQ(Call("a", "getrawchangeaddress").get_str(), Call("twin", "getrawchangeaddress").get_str());
}

TEST_F(WalletRpcKeysTest, KeypoolRefillHoldsEveryActiveManagerToTheAskedSize)
{
    const auto wallet{AddFull("a")};
    // Numbers are passed as VNUM with their text, which also allows malformed ones such as 1.5
    // below.
    EXPECT_TRUE(Call("a", "keypoolrefill", {UniValue{UniValue::VNUM, "25"}}).is_null());
    {
        MutexLockScope lock{wallet->cs_wallet};
        // Four address types, each with a receiving and a change manager.
        ASSERT_EQ(wallet->ActiveScriptPubKeyMans().size(), 8u);
        // At least, not exactly: the refill sets a lower bound for each manager, and looking at
        // them one by one catches a single short pool that a total would hide.
        for (const ScriptPubKeyMan* spkm : wallet->ActiveScriptPubKeyMans()) EXPECT_GE(spkm->KeypoolRemaining(), 25u);
    }
    EXPECT_TRUE(Call("a", "keypoolrefill").is_null());
    // A fraction is not an integer and fails while the parameter is read.
    EXPECT_EQ(Error("a", "keypoolrefill", {UniValue{UniValue::VNUM, "1.5"}}).first, -1);

    // The size check comes before the lock check.
    Lock(*wallet);
    EXPECT_EQ(Error("a", "keypoolrefill", {UniValue{UniValue::VNUM, "-1"}}),
              Err(-8, "Invalid parameter, expected valid size."));
    EXPECT_EQ(Error("a", "keypoolrefill", {UniValue{UniValue::VNUM, "5"}}),
              Err(-13, "Error: Please enter the wallet passphrase with walletpassphrase first."));
}

// The refill must be judged per manager. The total is already above the five keys asked for, so a
// check of the sum would report success although one manager has none.
TEST_F(WalletRpcKeysTest, KeypoolRefillFailsWhenOneManagerCannotTopUp)
{
    const auto wallet{AddBech32("w")};
    // An active manager of hardened steps whose private key the wallet lacks:
    // it can derive nothing, while the others hold far more than asked.
    const std::string text{"tr(" + FormatExtPrivKey(test::MasterKey(9)) + "/86h/1h/0h/0/*h)"};
    // Receives the private key found by the parser. It is not handed to the wallet, and the
    // hardened last step cannot be derived without it.
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptorString(text, keys, error)};
    // The parser returns a list, because a multipath text yields several descriptors; this one has
    // a single path.
    ASSERT_EQ(parsed.size(), 1u) << error;
    {
        MutexLockScope lock{wallet->cs_wallet};
        const WalletDescriptor desc{std::shared_ptr<Descriptor>{std::move(parsed[0])}, 0, 0, 0, 0};
        // The manager is loaded first, since the activation that follows refers to it by its
        // descriptor id.
        wallet->LoadDescriptorScriptPubKeyManRecord(desc.descriptor_id, desc);
        wallet->LoadActiveScriptPubKeyMan(desc.descriptor_id, OutputType::BECH32M, false);
        // Shows that the pool as a whole holds twice the five keys requested below.
        EXPECT_GE(wallet->ActiveKeyPoolSize(), 10u);
    }
    EXPECT_EQ(Error("w", "keypoolrefill", {UniValue{UniValue::VNUM, "5"}}), Err(-4, "Error refreshing keypool."));
}

// One address of each type, each the first of its chain, so the key paths all end in /0/0. Lengths
// are checked in hex digits, two for each byte.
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
    // rfind with position 0 matches at the start alone, so this is a prefix test: the descriptor
    // must begin with the key's origin in brackets.
    EXPECT_EQ(info.find_member("desc").get_str().rfind("wpkh([", 0), 0u);
    EXPECT_NE(info.find_member("desc").get_str().find('#'), std::string::npos);
    EXPECT_EQ(info.find_member("parent_desc").get_str().rfind("wpkh([", 0), 0u);
    // "prv" is part of the prefix of extended private keys on both main and test networks, so its
    // absence shows that none is printed.
    EXPECT_EQ(info.find_member("parent_desc").get_str().find("prv"), std::string::npos);
    // A 20-byte key hash gives 40 digits, and the compressed key of 33 bytes below gives 66.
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
    // An address asked for with an empty label still has one label, the empty string. An address
    // without an entry lists none at all.
    EXPECT_EQ(info.find_member("labels").serialize(), R"([""])");

    info = Call("a", "getaddressinfo", {Call("a", "getnewaddress", {Str(""), Str("p2sh-segwit")})});
    EXPECT_EQ(Names(info), "address scriptPubKey ismine solvable desc parent_desc iswatchonly isscript iswitness "
                           "script hex pubkey embedded ischange timestamp hdkeypath hdseedid hdmasterfingerprint "
                           "labels ");
    EXPECT_TRUE(info.find_member("isscript").as_bool());
    EXPECT_EQ(info.find_member("script").get_str(), "witness_v0_keyhash");
    // The redeem script is a version byte, a length byte and the 20-byte key hash: 22 bytes, so 44
    // digits.
    EXPECT_EQ(info.find_member("hex").get_str().size(), 44u);
    // A reference into info, so it must not be used after info is assigned again for the bech32m
    // address.
    const UniValue& embedded{info.find_member("embedded")};
    EXPECT_EQ(Names(embedded), "isscript iswitness witness_version witness_program pubkey address scriptPubKey ");
    EXPECT_EQ(embedded.find_member("pubkey").get_str(), info.find_member("pubkey").get_str());
    // The script hidden behind the P2SH hash is itself the output script of the embedded witness
    // address, so both members must agree.
    EXPECT_EQ(embedded.find_member("scriptPubKey").get_str(), info.find_member("hex").get_str());
    // Asking for the embedded address on its own must describe the same witness program.
    EXPECT_EQ(Call("a", "getaddressinfo", {embedded.find_member("address")}).find_member("witness_program").get_str(),
              embedded.find_member("witness_program").get_str());

    info = Call("a", "getaddressinfo", {Call("a", "getnewaddress", {Str(""), Str("bech32m")})});
    EXPECT_EQ(info.find_member("witness_version").serialize(), "1");
    // find_member gives a null value for an absent member; a taproot reply has no "pubkey".
    EXPECT_TRUE(info.find_member("pubkey").is_null());
    EXPECT_EQ(info.find_member("hdkeypath").get_str(), "m/86h/1h/0h/0/0");
}

TEST_F(WalletRpcKeysTest, AddressInfoOfForeignAndBadAddresses)
{
    AddFull("a");
    AddFull("other", 8);
    // From a wallet with another seed: a valid address that "a" has no keys for. Members that come
    // from a key manager, such as desc, timestamp and hdkeypath, are then left out, while those
    // read from the address itself remain.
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
        // The expected text is taken from the address parser, so the test follows its wording.
        // "Invalid address" stands in when the parser gives no reason.
        std::string parser;
        ParseAddressWithError(bad, parser);
        EXPECT_EQ(message, parser.empty() ? "Invalid address" : parser);
    }
}

// Labels are compared byte for byte, and the purpose depends on whose address it is. "Shop" goes
// on an own address and "shop" on a foreign one, so a comparison that ignored case would mix the
// two.
TEST_F(WalletRpcKeysTest, LabelsByPurposeAndExactText)
{
    const auto wallet{AddFull("a")};
    AddFull("other", 8);
    // The message ends with the label itself, which is empty here, hence the trailing space.
    EXPECT_EQ(Error("a", "getaddressesbylabel", {Str("")}), Err(-11, "No addresses with label "));
    EXPECT_EQ(Call("a", "listaddressgroupings").serialize(), "[]");

    const std::string mine{Call("a", "getnewaddress", {Str("Shop")}).get_str()};
    const std::string plain{Call("a", "getnewaddress").get_str()};
    const std::string foreign{Call("other", "getnewaddress").get_str()};
    EXPECT_EQ(Error("a", "setlabel", {Str("nope"), Str("x")}), Err(-5, "Invalid Quendal address"));
    EXPECT_EQ(Error("a", "setlabel", {Str(foreign), Str("*")}), Err(-11, "Invalid label name"));
    // The address is not the wallet's own, so its entry gets the purpose "send".
    EXPECT_TRUE(Call("a", "setlabel", {Str(foreign), Str("shop")}).is_null());

    EXPECT_EQ(Call("a", "getaddressesbylabel", {Str("shop")}).serialize(), "{\"" + foreign + R"(":{"purpose":"send"}})");
    EXPECT_EQ(Call("a", "getaddressesbylabel", {Str("Shop")}).serialize(), "{\"" + mine + R"(":{"purpose":"receive"}})");
    EXPECT_EQ(Call("a", "getaddressesbylabel", {Str("")}).serialize(), "{\"" + plain + R"(":{"purpose":"receive"}})");
    EXPECT_EQ(Error("a", "getaddressesbylabel", {Str("SHOP")}), Err(-11, "No addresses with label SHOP"));
    EXPECT_EQ(Error("a", "getaddressesbylabel", {Str("*")}), Err(-11, "Invalid label name"));

    {
        // The calls come first: a command looks its wallet up in the registry,
        // whose lock is never taken inside a wallet's.
        const auto back{ParseAddress(Call("other", "getnewaddress").get_str())};
        const auto untyped{ParseAddress(Call("other", "getnewaddress").get_str())};
        MutexLockScope lock{wallet->cs_wallet};
        // These two entries are written directly, because setlabel as used here gives "receive" or
        // "send", and the filters below also need a refund entry and one with no purpose.
        ASSERT_TRUE(wallet->PutAddressBookEntry(back, "back", AddressPurpose::REFUND));
        ASSERT_TRUE(wallet->PutAddressBookEntry(untyped, "untyped", std::nullopt));
    }
    // Sorted by byte value: the empty label comes first, and upper-case "Shop" stands before
    // "back".
    const std::string all{R"(["","Shop","back","shop","untyped"])"};
    EXPECT_EQ(Call("a", "listlabels").serialize(), all);
    // An empty purpose filters nothing, the same as leaving it out.
    EXPECT_EQ(Call("a", "listlabels", {Str("")}).serialize(), all);
    EXPECT_EQ(Call("a", "listlabels", {Str("receive")}).serialize(), R"(["","Shop"])");
    EXPECT_EQ(Call("a", "listlabels", {Str("send")}).serialize(), R"(["shop"])");
    EXPECT_EQ(Call("a", "listlabels", {Str("refund")}).serialize(), R"(["back"])");
    EXPECT_EQ(Error("a", "listlabels", {Str("Receive")}),
              Err(-8, "Invalid 'purpose' argument, must be a known purpose string, typically 'send', or 'receive'."));
    // The reply is keyed by the address, so the entry is taken by position. A missing purpose
    // reads as "unknown".
    EXPECT_EQ(Call("a", "getaddressesbylabel", {Str("untyped")}).element_values().at(0).serialize(),
              R"({"purpose":"unknown"})");
}

// A label change writes two records, the purpose and then the name, and either both are kept or
// neither.
TEST_F(WalletRpcKeysTest, SetLabelReportsTheRecordItCouldNotWrite)
{
    const auto wallet{AddBech32("w")};
    const std::string address{Call("w", "getnewaddress", {Str("old")}).get_str()};
    // With every write refused, the purpose record fails first, and so the message names it.
    Refuse("w", true);
    EXPECT_EQ(Error("w", "setlabel", {Str(address), Str("new")}),
              Err(-4, "Error: fail to write address book 'purpose' entry"));
    Refuse("w", false);
    EXPECT_TRUE(Call("w", "setlabel", {Str(address), Str("new")}).is_null());
    // "old" is gone: relabelling replaces the label of an address instead of adding a second one.
    EXPECT_EQ(Call("w", "listlabels").serialize(), R"(["new"])");

    // The purpose record written and the name refused: neither is stored.
    AddBech32("other", 9);
    // Belongs to another wallet, so "w" has no records for it and anything found later must come
    // from the failed call.
    const std::string address2{Call("other", "getnewaddress").get_str()};
    // Lets the first write through and fails the second, the case in which half an entry could
    // stay behind.
    Faults("w").FailWrite(2);
    EXPECT_EQ(Error("w", "setlabel", {Str(address2), Str("theirs")}),
              Err(-4, "Error: fail to write address book 'name' entry"));
    DataStream value;
    // The purpose record written first must have been undone in the database; the label list below
    // shows the same for the entry in memory.
    EXPECT_FALSE(test::ReadRecord(wallet->Database(), value, DBKeys::PURPOSE, address2));
    EXPECT_EQ(Call("w", "listlabels").serialize(), R"(["new"])");
}

TEST_F(WalletRpcKeysTest, DisplayAddressRefusesBadAndUnknownAddresses)
{
    AddBech32("w");
    EXPECT_EQ(Error("w", "walletdisplayaddress", {Str("nope")}), Err(-5, "Invalid address"));
    // The address is the wallet's own and is refused all the same: owning it is not enough for
    // this command.
    EXPECT_EQ(Error("w", "walletdisplayaddress", {Call("w", "getnewaddress")}),
              Err(-1, "There is no ScriptPubKeyManager for this address"));
}

namespace {

std::string WithChecksum(const std::string& text) { return AppendDescriptorChecksum(text); }
// The extended private key made from a seed number. Tests use numbers other than the wallets' own
// seeds, so that an imported key can be told apart from the default ones.
std::string Xprv(unsigned char seed) { return FormatExtPrivKey(test::MasterKey(seed)); }
std::string Xpub(unsigned char seed) { return FormatExtPubKey(test::MasterKey(seed).ToPublic()); }

//! One import request from JSON text.
UniValue Request(const std::string& json)
{
    // Invalid text shows up as a failure here, with the JSON in the message, before it could be
    // mistaken for an error of the command.
    UniValue value;
    EXPECT_TRUE(value.parse_json(json)) << json;
    return value;
}
UniValue Requests(const std::vector<UniValue>& requests)
{
    UniValue array{UniValue::VARR};
    for (const UniValue& one : requests) array.append(one);
    return array;
}
// Gives the text as a JSON string, with quotes and escapes, ready to be spliced into a raw
// request.
std::string Quoted(const std::string& text) { return UniValue{text}.serialize(); }

} // namespace

// Malformed requests fail the call as a whole, unlike the errors that are reported in a request's
// own result. The bad request comes second, so its error must be found before the good one ahead
// of it is applied.
TEST_F(WalletRpcKeysTest, ImportRefusesTheWholeCallBeforeApplyingAnyRequest)
{
    const auto wallet{AddFull("w")};
    // The number of descriptors before the refused calls; it has to be the same after them.
    const size_t before{Call("w", "listdescriptors").find_member("descriptors").element_count()};
    const UniValue good{Request(R"({"desc": )" + Quoted(WithChecksum("wpkh(" + Xprv(20) + "/0/*)")) +
                                R"(, "timestamp": "now", "range": 5})")};
    const std::vector<std::pair<std::string, std::pair<int, std::string>>> cases{
        {R"({"desc": "x"})", Err(-3, "Missing required timestamp field for key")},
        {R"({"desc": "x", "timestamp": "later"})",
         Err(-3, "Expected number or \"now\" timestamp value for key. got type string")},
        {R"({"desc": "x", "timestamp": true})", Err(-3, "Expected number or \"now\" timestamp value for key. got type bool")},
        {R"({"desc": 5, "timestamp": 0})", Err(-3, "JSON value of type number for field desc is not of expected type string")},
        {R"({"desc": "x", "timestamp": 0, "active": "yes"})",
         Err(-3, "JSON value of type string for field active is not of expected type bool")},
        {R"({"desc": "x", "timestamp": 0, "label": 1})",
         Err(-3, "JSON value of type number for field label is not of expected type string")},
    };
    for (const auto& [later, error] : cases) {
        EXPECT_EQ(Error("w", "importdescriptors", {Requests({good, Request(later)})}), error) << later;
    }
    // An element that is no object at all is treated like one without a timestamp.
    EXPECT_EQ(Error("w", "importdescriptors", {Requests({good, UniValue{"text"}})}),
              Err(-3, "Missing required timestamp field for key"));
    EXPECT_EQ(Call("w", "listdescriptors").find_member("descriptors").element_count(), before);
    // An empty list is a valid call with an empty result.
    EXPECT_EQ(Call("w", "importdescriptors", {Requests({})}).serialize(), "[]");

    // The request is well-formed, so the refusal comes from the lock state, and after unlocking
    // from the running rescan.
    Lock(*wallet);
    EXPECT_EQ(Error("w", "importdescriptors", {Requests({good})}),
              Err(-13, "Error: Please enter the wallet passphrase with walletpassphrase first."));
    {
        MutexLockScope lock{wallet->cs_wallet};
        // Takes back what Lock() did. With the record left in place, the next call would report
        // the lock and not the rescan.
        wallet->m_master_keys.clear();
    }
    WalletRescanReserver reserver{*wallet};
    ASSERT_TRUE(reserver.reserve());
    EXPECT_EQ(Error("w", "importdescriptors", {Requests({good})}),
              Err(-4, "Wallet is currently rescanning. Abort existing rescan or wait."));
}

// A request that is well-formed but cannot be imported does not fail the call: its result carries
// "success": false and the error. Warnings gathered before the failure are kept beside it.
TEST_F(WalletRpcKeysTest, ImportRequestErrorsAndWarningsInOrder)
{
    AddFull("w");
    AddFull("watch", 7, WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK);
    // Three shapes of one key: a range ending in a wildcard, a single fixed index, and a pair of
    // ranges written as one multipath text.
    const std::string ranged{Quoted(WithChecksum("wpkh(" + Xprv(21) + "/0/*)"))};
    const std::string single{Quoted(WithChecksum("wpkh(" + Xprv(21) + "/5)"))};
    const std::string multi{Quoted(WithChecksum("wpkh(" + Xprv(21) + "/<0;1>/*)"))};
    const std::string range_warning{R"(["Range not given, using default keypool range"])"};
    struct Case {
        std::string wallet;
        // Left open on purpose: the loop appends the timestamp and the closing brace, so the text
        // ends either in "{" or in a comma.
        std::string request; // without its timestamp
        int code;
        // An empty message means that the text is not compared, just the code.
        std::string message;
        // The serialized warnings, or empty if the result must not have that member.
        std::string warnings;
    };
    // Each row leaves the earlier rules satisfied or breaks two at once. With the range [2, 9],
    // both 10 and 1 lie outside as next index. The ranged descriptor with a label has no range
    // either, so the default range is warned about before the label is refused.
    const std::vector<Case> cases{
        {"w", "{", -8, "Descriptor not found.", ""},
        {"w", R"({"desc": "wpkh()#00000000",)", -5, "", ""},
        {"w", R"({"desc": )" + multi + R"(, "internal": true,)", -5,
         "Cannot have multipath descriptor while also specifying 'internal'", ""},
        {"w", R"({"desc": )" + single + R"(, "range": 3,)", -8, "Range should not be specified for an un-ranged descriptor", ""},
        {"w", R"({"desc": )" + ranged + R"(, "range": [2, 9], "next_index": 10,)", -8, "next_index is out of range", ""},
        {"w", R"({"desc": )" + ranged + R"(, "range": [2, 9], "next_index": 1,)", -8, "next_index is out of range", ""},
        {"w", R"({"desc": )" + ranged + R"(, "range": [2147000000, 2147483647],)", -8, "End of range is too high", ""},
        {"w", R"({"desc": )" + ranged + R"(, "range": [5, 2],)", -8,
         "Range specified as [begin,end] must not have begin after end", ""},
        {"w", R"({"desc": )" + single + R"(, "active": true, "label": "x",)", -8, "Active descriptors must be ranged", ""},
        {"w", R"({"desc": )" + multi + R"(, "label": "x", "range": 3,)", -8, "Multipath descriptors should not have a label", ""},
        {"w", R"({"desc": )" + ranged + R"(, "label": "x",)", -8, "Ranged descriptors should not have a label", range_warning},
        {"w", R"({"desc": )" + single + R"(, "internal": true, "label": "x",)", -8,
         "Internal addresses should not have a label", ""},
        {"w", R"({"desc": )" + single + R"(, "label": "*",)", -11, "Invalid label name", ""},
        {"w", R"({"desc": )" + Quoted(WithChecksum("combo(" + Xprv(21) + "/*)")) + R"(, "active": true, "range": 2,)", -4,
         "Combo descriptors cannot be set to active", ""},
        {"w", R"({"desc": )" + Quoted(WithChecksum("wpkh(" + Xpub(21) + "/0/*)")) + R"(, "range": 2,)", -4,
         "Cannot import descriptor without private keys to a wallet with private keys enabled", ""},
        {"watch", R"({"desc": )" + ranged + R"(, "range": 2,)", -4,
         "Cannot import private keys to a wallet with private keys disabled", ""},
        {"watch", R"({"desc": )" + Quoted(WithChecksum("wpkh(" + Xpub(21) + "/0h/*)")) + R"(, "range": 2,)", -4,
         "Cannot expand descriptor. Probably because of hardened derivations without private keys provided", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Copies the first result out of the temporary reply, so that it can be used after this
        // statement.
        const UniValue result{
            Call(c.wallet, "importdescriptors", {Requests({Request(c.request + R"( "timestamp": "now"})")})}).at_index(0)};
        EXPECT_EQ(Names(result), c.warnings.empty() ? "success error " : "success error warnings ");
        EXPECT_FALSE(result.find_member("success").as_bool());
        EXPECT_EQ(result.find_member("error").find_member("code").AsInteger<int>(), c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(result.find_member("error").find_member("message").get_str(), c.message);
        }
        if (!c.warnings.empty()) {
            EXPECT_EQ(result.find_member("warnings").serialize(), c.warnings);
        }
        // No error text carries the private key that was sent.
        EXPECT_EQ(result.serialize().find(Xprv(21)), std::string::npos);
    }
    // The failed imports into the watch-only wallet left no descriptor behind.
    EXPECT_EQ(Call("watch", "listdescriptors").find_member("descriptors").serialize(), "[]");
}

// Imports a multipath pair, a single key and a range that starts above zero, then checks what each
// became in the listing: four descriptors, because the pair counts as two.
TEST_F(WalletRpcKeysTest, ImportedDescriptorsAreListedWithTheirRangesAndActivity)
{
    const auto wallet{AddFull("w")};
    const std::string multi{WithChecksum("wpkh(" + Xprv(22) + "/<0;1>/*)")};
    const std::string single{WithChecksum("pkh(" + Xprv(22) + "/7)")};
    const std::string high{WithChecksum("tr(" + Xprv(22) + "/9/*)")};
    // The pair is active and has no range, the single key has a label and a next index, and the
    // last one stays inactive with its next index at the end of its range.
    const UniValue results{Call("w", "importdescriptors",
                                {Requests({Request(R"({"desc": )" + Quoted(multi) + R"(, "active": true, "timestamp": 0})"),
                                           Request(R"({"desc": )" + Quoted(single) + R"(, "label": "cold", "timestamp": 1000, "next_index": 3})"),
                                           Request(R"({"desc": )" + Quoted(high) + R"(, "range": [5, 20], "next_index": 20, "timestamp": "now"})")})})};
    EXPECT_EQ(results.serialize(),
              R"([{"success":true,"warnings":["Range not given, using default keypool range"]},{"success":true},{"success":true}])");

    // The pair's second half serves change; both replaced the bech32 managers.
    const std::string address{Call("w", "getnewaddress", {Str(""), Str("bech32")}).get_str()};
    const std::string change{Call("w", "getrawchangeaddress", {Str("bech32")}).get_str()};
    // The two addresses come from the imported pair: chain 0 for receiving, chain 1 for change,
    // both at their first index.
    EXPECT_NE(Call("w", "getaddressinfo", {Str(address)}).find_member("hdkeypath").get_str().find("/0/0"), std::string::npos);
    EXPECT_NE(Call("w", "getaddressinfo", {Str(change)}).find_member("hdkeypath").get_str().find("/1/0"), std::string::npos);
    EXPECT_EQ(Call("w", "getaddressesbylabel", {Str("cold")}).element_count(), 1u);

    const UniValue listed{Call("w", "listdescriptors").find_member("descriptors")};
    // The eight default managers are still listed though two of them lost their active place, plus
    // the four new ones.
    ASSERT_EQ(listed.element_count(), 8u + 4u);
    std::string previous;
    int64_t mtp{0};
    // The timestamp "now" is stored as the median time of the chain's tip, which is block 0 here.
    ASSERT_TRUE(m_node.Chain().findBlock(m_node.At(0)->GetBlockHash(), interfaces::FoundBlock().mtpTime(mtp)));
    for (const UniValue& entry : listed.element_values()) {
        const std::string& desc{entry.find_member("desc").get_str()};
        // Strictly greater than the one before: the list is sorted by text and has no duplicates.
        EXPECT_LT(previous, desc);
        previous = desc;
        EXPECT_EQ(desc.find("prv"), std::string::npos);
        // The fixed step 7 is printed within the key's origin, so the descriptor is recognised by
        // "/7]" and not by a trailing path.
        const bool is_single{desc.rfind("pkh([", 0) == 0 && desc.find("/7]") != std::string::npos};
        if (desc.find("/9/*") != std::string::npos) {
            // An inactive descriptor has no "internal" member. "next" and "next_index" are both
            // present.
            EXPECT_EQ(Names(entry), "desc timestamp active range next next_index ");
            // The top-up reaches the look-ahead past the next index.
            EXPECT_EQ(entry.find_member("range").serialize(), "[5,29]");
            // With next index 20 and a look-ahead of 10, the last key held is 20 + 10 - 1 = 29.
            // That is how the requested end of 20 grew in the range above.
            EXPECT_EQ(entry.find_member("next_index").serialize(), "20");
            EXPECT_EQ(entry.find_member("timestamp").AsInteger<int64_t>(), mtp);
        } else if (is_single) {
            EXPECT_EQ(Names(entry), "desc timestamp active ");
            EXPECT_EQ(entry.find_member("timestamp").serialize(), "1000");
        } else if (desc.find("/0/*") != std::string::npos && desc.find(FormatExtPubKey(test::MasterKey(22).ToPublic())) != std::string::npos) {
            EXPECT_EQ(entry.find_member("internal").serialize(), "false");
            // No range was given, so the look-ahead of 10 decides: indexes 0 to 9.
            EXPECT_EQ(entry.find_member("range").serialize(), "[0,9]");
            // Sent as 0 and listed as 1, the lowest value stored.
            EXPECT_EQ(entry.find_member("timestamp").serialize(), "1");
        }
    }

    // Imported again as inactive, the receiving half gives its slot up.
    const std::string receive_half{WithChecksum("wpkh(" + Xprv(22) + "/0/*)")};
    // A single number is the end of a range that begins at 0, so 9 covers the same ten keys and no
    // default-range warning appears.
    EXPECT_EQ(Call("w", "importdescriptors", {Requests({Request(R"({"desc": )" + Quoted(receive_half) + R"(, "timestamp": "now", "range": 9})")})})
                  .serialize(),
              R"([{"success":true}])");
    {
        MutexLockScope lock{wallet->cs_wallet};
        std::string text;
        auto* active{dynamic_cast<DescriptorScriptPubKeyMan*>(wallet->ActiveScriptPubKeyManFor(OutputType::BECH32, false))};
        EXPECT_TRUE(active == nullptr);
        // The change half is a manager of its own and keeps its place.
        EXPECT_NE(wallet->ActiveScriptPubKeyManFor(OutputType::BECH32, true), nullptr);
    }
}

TEST_F(WalletRpcKeysTest, ListDescriptorsWithPrivateKeysOnlyWhenAskedAndAvailable)
{
    const auto wallet{AddFull("w")};
    AddFull("watch", 7, WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK);
    // Kept to the end of the test, where a locked wallet must give exactly the same text.
    const UniValue plain{Call("w", "listdescriptors")};
    EXPECT_EQ(Names(plain), "wallet_name descriptors ");
    EXPECT_EQ(plain.find_member("wallet_name").get_str(), "w");
    EXPECT_EQ(plain.serialize().find("prv"), std::string::npos);
    const UniValue priv{Call("w", "listdescriptors", {UniValue{true}})};
    // The default managers all derive from seed 7, so its extended private key must appear.
    EXPECT_NE(priv.serialize().find(Xprv(7)), std::string::npos);

    EXPECT_EQ(Error("watch", "listdescriptors", {UniValue{true}}),
              Err(-4, "Can't get private descriptor string for watch-only wallets"));
    EXPECT_EQ(Call("watch", "listdescriptors").find_member("descriptors").serialize(), "[]");
    Lock(*wallet);
    EXPECT_EQ(Error("w", "listdescriptors", {UniValue{true}}),
              Err(-13, "Error: Please enter the wallet passphrase with walletpassphrase first."));
    // Locking affects private output alone; public descriptors need no passphrase.
    EXPECT_EQ(Call("w", "listdescriptors").serialize(), plain.serialize());
}

// Signing works for legacy key-hash addresses. The empty message is included because it has a
// valid signature like any other.
TEST_F(WalletRpcKeysTest, SignMessageWithKeyHashAddressesOnly)
{
    const auto wallet{AddFull("w")};
    AddFull("other", 8);
    const std::string legacy{Call("w", "getnewaddress", {Str(""), Str("legacy")}).get_str()};
    for (const std::string message : {"hello", ""}) {
        const std::string signature{Call("w", "signmessage", {Str(legacy), Str(message)}).get_str()};
        EXPECT_EQ(VerifySignedMessage(legacy, signature, message), MessageCheckResult::OK);
        // The signature was made for another text, so the check must say NOT_SIGNED instead of
        // accepting the address.
        EXPECT_EQ(VerifySignedMessage(legacy, signature, message + "x"), MessageCheckResult::NOT_SIGNED);
    }
    EXPECT_EQ(Error("w", "signmessage", {Str("nope"), Str("m")}), Err(-5, "Invalid address"));
    // The default address is a witness address: the wallet has its key, but the command does not
    // accept its form.
    EXPECT_EQ(Error("w", "signmessage", {Call("w", "getnewaddress"), Str("m")}), Err(-3, "Address does not refer to key"));
    EXPECT_EQ(Error("w", "signmessage", {Call("other", "getnewaddress", {Str(""), Str("legacy")}), Str("m")}),
              Err(-4, "Private key not available"));
    // The address below is also invalid, so the passphrase error shows that the lock is checked
    // first.
    Lock(*wallet);
    EXPECT_EQ(Error("w", "signmessage", {Str("nope"), Str("m")}),
              Err(-13, "Error: Please enter the wallet passphrase with walletpassphrase first."));
}

TEST_F(WalletRpcKeysTest, HdKeysListEachExtendedKeyWithItsDescriptors)
{
    const auto wallet{AddFull("w")};
    UniValue keys{Call("w", "gethdkeys")};
    // All eight managers derive from the one master key, so they are grouped under a single entry.
    ASSERT_EQ(keys.element_count(), 1u);
    // A reference into keys: its last use must come before keys is assigned the second reply.
    const UniValue& entry{keys.at_index(0)};
    EXPECT_EQ(Names(entry), "xpub has_private descriptors ");
    EXPECT_EQ(entry.find_member("xpub").get_str(), Xpub(7));
    EXPECT_TRUE(entry.find_member("has_private").as_bool());
    ASSERT_EQ(entry.find_member("descriptors").element_count(), 8u);
    std::string previous;
    for (const UniValue& desc : entry.find_member("descriptors").element_values()) {
        EXPECT_LT(previous, desc.find_member("desc").get_str());
        previous = desc.find_member("desc").get_str();
        EXPECT_TRUE(desc.find_member("active").as_bool());
    }

    // A watch-only import into the same wallet: its key is listed without
    // "xprv" instead of failing the whole call.
    const UniValue imported{Call("w", "importdescriptors",
                                 {Requests({Request(R"({"desc": )" + Quoted(WithChecksum("wpkh(" + Xprv(30) + "/0/*)")) +
                                                    R"(, "timestamp": "now", "range": 2})"),
                                            Request(R"({"desc": )" + Quoted(WithChecksum("wsh(multi(1," + Xprv(31) + "/*," + Xpub(32) + "/*))")) +
                                                    R"(, "timestamp": "now", "range": 2})")})})};
    // The multisig names two keys and brings the private half of one, which is accepted with a
    // warning.
    EXPECT_EQ(imported.at_index(1).find_member("warnings").serialize(),
              R"(["Not all private keys provided. Some wallet functionality may return unexpected errors"])");
    keys = Call("w", "gethdkeys", {Request(R"({"private": true})")});
    // Seeds 7, 30, 31 and 32, one entry for each extended key, even for two keys that share a
    // descriptor.
    ASSERT_EQ(keys.element_count(), 4u);
    size_t without_private{0};
    for (const UniValue& one : keys.element_values()) {
        const bool has_private{one.find_member("has_private").as_bool()};
        // "xprv" must be present exactly when has_private is true.
        EXPECT_EQ(one.find_member("xprv").is_null(), !has_private);
        without_private += !has_private;
        if (one.find_member("xpub").get_str() == Xpub(7)) {
            EXPECT_EQ(one.find_member("xprv").get_str(), Xprv(7));
        }
    }
    // Seed 32, which was imported as a public key.
    EXPECT_EQ(without_private, 1u);
    // The imports were not marked active, which leaves the wallet's first key.
    EXPECT_EQ(Call("w", "gethdkeys", {Request(R"({"active_only": true})")}).element_count(), 1u);

    Lock(*wallet);
    // Public listing still works when locked; asking for private keys does not.
    EXPECT_EQ(Call("w", "gethdkeys").element_count(), 4u);
    EXPECT_EQ(Error("w", "gethdkeys", {Request(R"({"private": true})")}),
              Err(-13, "Error: Please enter the wallet passphrase with walletpassphrase first."));
}

// Starts from a wallet with bech32 managers under one key and adds the other types step by step.
// While the active descriptors share a single key the command can pick it by itself; once a second
// key is active, the caller must name one.
TEST_F(WalletRpcKeysTest, CreateWalletDescriptorAddsMissingChainsOfOneKey)
{
    const auto wallet{AddBech32("w")};
    AddFull("blank", 7, WALLET_FLAG_BLANK);
    EXPECT_EQ(Error("w", "createwalletdescriptor", {Str("unknown")}), Err(-5, "Unknown address type 'unknown'"));
    // Makes both chains of the type, receiving first and change second, which is the order the
    // loop below relies on.
    const UniValue made{Call("w", "createwalletdescriptor", {Str("bech32m")})};
    const UniValue& descs{made.find_member("descs")};
    ASSERT_EQ(descs.element_count(), 2u);
    for (size_t chain : {0, 1}) {
        const std::string& desc{descs.at_index(chain).get_str()};
        EXPECT_EQ(desc.rfind("tr([", 0), 0u) << desc;
        EXPECT_NE(desc.find("/86h/1h/0h]"), std::string::npos) << desc;
        EXPECT_NE(desc.find("/" + std::to_string(chain) + "/*)#"), std::string::npos) << desc;
    }
    EXPECT_EQ(descs.serialize().find("prv"), std::string::npos);
    EXPECT_FALSE(Call("w", "getnewaddress", {Str(""), Str("bech32m")}).get_str().empty());
    EXPECT_EQ(Error("w", "createwalletdescriptor", {Str("bech32m")}), Err(-4, "Descriptor already exists"));

    // With "internal" set just one chain is made, here the change side; asking for it again finds
    // it already there.
    EXPECT_EQ(Call("w", "createwalletdescriptor", {Str("legacy"), Request(R"({"internal": true})")})
                  .find_member("descs").element_count(),
              1u);
    EXPECT_EQ(Error("w", "createwalletdescriptor", {Str("legacy"), Request(R"({"internal": true})")}),
              Err(-4, "Descriptor already exists"));
    {
        MutexLockScope lock{wallet->cs_wallet};
        EXPECT_EQ(wallet->ActiveScriptPubKeyManFor(OutputType::LEGACY, false), nullptr);
        EXPECT_NE(wallet->ActiveScriptPubKeyManFor(OutputType::LEGACY, true), nullptr);
    }

    // A second key of the wallet takes over as the active one of a type.
    ASSERT_TRUE(Call("w", "importdescriptors",
                     {Requests({Request(R"({"desc": )" + Quoted(WithChecksum("pkh(" + Xprv(40) + ")")) +
                                        R"(, "timestamp": "now"})")})})
                    .at_index(0).find_member("success").as_bool());
    // A master fingerprint is the first four bytes of the public key's hash, eight hex digits. It
    // shows which key a descriptor or an address comes from.
    const CKeyID other{test::MasterKey(40).ToPublic().pubkey.GetID()};
    const std::string fingerprint{BytesToHex(std::span<const uint8_t>{other.data(), 4})};
    const UniValue taken{Call("w", "createwalletdescriptor", {Str("bech32"), Request(R"({"hdkey": )" + Quoted(Xpub(40)) + "}")})};
    EXPECT_EQ(taken.find_member("descs").at_index(0).get_str().rfind("wpkh([" + fingerprint + "/84h/1h/0h]", 0), 0u);
    // The default type is bech32, so new addresses now come from the second key.
    EXPECT_EQ(Call("w", "getaddressinfo", {Call("w", "getnewaddress")}).find_member("hdmasterfingerprint").get_str(),
              fingerprint);
    // By now bech32 is active under the second key while bech32m and legacy change are active
    // under the first, so there is no single key to choose.
    EXPECT_EQ(Error("w", "createwalletdescriptor", {Str("bech32")}),
              Err(-5, "Unable to determine which HD key to use from active descriptors. Please specify with 'hdkey'"));
    EXPECT_EQ(Error("w", "createwalletdescriptor", {Str("bech32"), Request(R"({"hdkey": "nope"})")}),
              Err(-5, "Unable to parse HD key. Please provide a valid xpub"));
    // The key parses this time, but the wallet does not hold its private half.
    EXPECT_EQ(Error("w", "createwalletdescriptor", {Str("bech32"), Request(R"({"hdkey": )" + Quoted(Xpub(41)) + "}")}),
              Err(-5, "Private key for " + Xpub(41) + " is not known"));

    // Gives the same message for the opposite reason: a blank wallet has no active descriptor to
    // take a key from.
    EXPECT_EQ(Error("blank", "createwalletdescriptor", {Str("bech32")}),
              Err(-5, "Unable to determine which HD key to use from active descriptors. Please specify with 'hdkey'"));
    Lock(*wallet);
    // The key text is invalid too, so the lock is reported before it is parsed.
    EXPECT_EQ(Error("w", "createwalletdescriptor", {Str("bech32"), Request(R"({"hdkey": "nope"})")}),
              Err(-13, "Error: Please enter the wallet passphrase with walletpassphrase first."));
}

// A two-of-two script made from public keys, in a wallet without private keys, is still the
// wallet's own and solvable.
TEST_F(WalletRpcKeysTest, AddressInfoOfAnImportedWitnessMultisig)
{
    AddFull("watch", 7, WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK);
    const std::string desc{WithChecksum("wsh(multi(2," + Xpub(50) + "/0/*," + Xpub(51) + "/0/*))")};
    // Imported as active, so that getnewaddress can draw bech32 addresses from it in a wallet that
    // began blank.
    ASSERT_EQ(Call("watch", "importdescriptors",
                   {Requests({Request(R"({"desc": )" + Quoted(desc) + R"(, "timestamp": "now", "active": true, "range": 3})")})})
                  .serialize(),
              R"([{"success":true}])");
    const UniValue info{Call("watch", "getaddressinfo", {Call("watch", "getnewaddress", {Str(""), Str("bech32")})})};
    // Several keys stand behind the address, so "pubkeys" and "sigsrequired" take the place of the
    // single "pubkey", and no key path is given.
    EXPECT_EQ(Names(info), "address scriptPubKey ismine solvable desc parent_desc iswatchonly isscript iswitness "
                           "witness_version witness_program script hex sigsrequired pubkeys ischange labels ");
    EXPECT_TRUE(info.find_member("ismine").as_bool());
    EXPECT_EQ(info.find_member("script").get_str(), "multisig");
    EXPECT_EQ(info.find_member("sigsrequired").serialize(), "2");
    const UniValue& pubkeys{info.find_member("pubkeys")};
    ASSERT_EQ(pubkeys.element_count(), 2u);
    // In script order: the hex holds them one after the other.
    const std::string& hex{info.find_member("hex").get_str()};
    EXPECT_LT(hex.find(pubkeys.at_index(0).get_str()), hex.find(pubkeys.at_index(1).get_str()));
    // The program is the SHA-256 hash of the script: 32 bytes, 64 digits, where a key-hash program
    // has 40.
    EXPECT_EQ(info.find_member("witness_program").get_str().size(), 64u);
}
