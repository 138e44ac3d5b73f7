/*
 * Checks how a wallet RPC request finds its wallet and how the shared argument helpers answer or
 * refuse, mostly by the code and message of the raised error object. The first tests call helpers
 * on hand-built requests; the routing tests add a WalletContext whose registry owns wallets over
 * real SQLite files. The dispatch tests at the end register the command table twice in one node
 * and send calls by URI, so the order of registration decides which context is asked first.
 */
#include <wallet/rpc/util.h>

#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <test/util/args_test_util.h>
#include <test/util/test_node.h>
#include <test/util/wallet_rpc.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/crypter.h>
#include <wallet/registry.h>
#include <wallet/rpc/wallet.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace wallet;

namespace {

using test::Err;

//! A wallet over a real file, released through the registry's deleter.
std::shared_ptr<CWallet> MakeWallet(interfaces::Chain* chain, const fs::path& dir, const std::string& name,
                                    uint64_t flags = WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK)
{
    DatabaseOptions options;
    options.skip_disk_sync = true;
    // Hashing turns the name into a directory of plain digits, so names such as "a%2" never reach
    // the file system. Two wallets of one name under the same dir would share a file.
    const fs::path path{dir / (name.empty() ? "unnamed" : std::to_string(std::hash<std::string>{}(name)))};
    std::shared_ptr<CWallet> wallet(
        new CWallet(chain, name, std::make_unique<SQLiteDatabase>(path, path / "wallet.dat", options)), DisposeWallet);
    wallet->InitWalletFlags(flags);
    return wallet;
}

// A null context leaves request.context empty, which the name helpers accept and the wallet lookup
// refuses. Otherwise the bare pointer is stored, so the context must outlive the request.
JSONRPCRequest RequestTo(const std::string& uri, WalletContext* context)
{
    JSONRPCRequest request;
    request.URI = uri;
    if (context) request.context = context;
    return request;
}

//! The code and message of the error object that fn raises.
template <typename F>
std::pair<int, std::string> ErrorOf(F&& fn)
{
    // Just UniValue is caught. Other exception types, such as NonFatalCheckError or
    // UniValue::type_error, pass through and fail the test, so cases that expect those use
    // EXPECT_THROW.
    try {
        fn();
    } catch (const UniValue& error) {
        return {error.find_member("code").AsInteger<int>(), error.find_member("message").get_str()};
    }
    ADD_FAILURE() << "no error raised";
    return {0, ""};
}

const std::string NO_WALLET_TEXT{"No wallet is loaded. Load a wallet using loadwallet or create a new one with "
                                 "createwallet. (Note: A default wallet is no longer automatically created)"};
const std::string NOT_FOUND_TEXT{"Requested wallet does not exist or is not loaded"};
const std::string MULTIPLE_TEXT{"Multiple wallets are loaded. Please select which wallet to use by requesting the "
                                "RPC through the /wallet/<walletname> URI path."};

//! Wallets need the network's parameters even without a node.
class WalletRpcFrame : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { SelectChainParams(ChainKind::REGTEST); }
};

class WalletRpcRoutingTest : public WalletRpcFrame
{
protected:
    // Members are destroyed in reverse order, so the context releases its wallets before the
    // directory that holds their open files goes away.
    ScratchDirectory m_dir{"wallet_rpc_routing"};
    WalletContext m_context;

    std::shared_ptr<CWallet> Register(const std::string& name)
    {
        // A null chain is enough for routing by name. The registry keeps its own reference, so
        // callers may drop the returned pointer.
        auto wallet{MakeWallet(nullptr, m_dir.path(), name)};
        EXPECT_TRUE(RegisterWallet(m_context, wallet));
        return wallet;
    }
    std::string Route(const std::string& uri)
    {
        return GetWalletForJSONRPCRequest(RequestTo(uri, &m_context))->GetName();
    }
};

} // namespace

// Names as a client quotes them with urllib.parse.quote(name, safe="").
TEST_F(WalletRpcFrame, EndpointNamesArePercentDecodedOnce)
{
    struct Case {
        std::string uri;
        // Absent means the URI is not a wallet endpoint at all; an empty string means it is one
        // and names the wallet with the empty name.
        std::optional<std::string> name;
    };
    // Decoding is a single pass whose output is not read again: in "%252541" the "%25" becomes "%"
    // and "2541" follows as it stands, giving "%2541". An escape cut short, as in "a%2", stays
    // literal, hex digits may be in either case, and "+" is not a space. The prefix must match in
    // case, with its closing slash.
    const std::vector<Case> cases{
        {"/wallet/my%20wallet", "my wallet"},
        {"/wallet/a%252", "a%2"},
        {"/wallet/a%2", "a%2"},
        {"/wallet/%252541", "%2541"},
        {"/wallet/%2541", "%41"},
        {"/wallet/%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
        {"/wallet/%e2%82%ac", "\xE2\x82\xAC"},
        {"/wallet/a+b", "a+b"},
        {"/wallet/dir%2Fw", "dir/w"},
        {"/wallet/", ""},
        {"/wallet", std::nullopt},
        {"/Wallet/x", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"/wallets/x", std::nullopt},
    };
    for (const Case& c : cases) {
        // The preset value shows that the output is left alone when the function returns false,
        // and overwritten, even by an empty name, when it returns true.
        std::string name{"untouched"};
        const bool named{WalletNameFromEndpoint(RequestTo(c.uri, nullptr), name)};
        EXPECT_EQ(named, c.name.has_value()) << c.uri;
        EXPECT_EQ(name, c.name.value_or("untouched")) << c.uri;
    }
}

TEST_F(WalletRpcRoutingTest, ASoleWalletServesUnnamedRequestsAndEndpointsNameExactly)
{
    // Both cases share one code and differ in text: "/" names no wallet and is told that none is
    // loaded, while "/wallet/" asks for the empty name, which does not exist yet.
    EXPECT_EQ(ErrorOf([&] { Route("/"); }), Err(RPC_WALLET_NOT_FOUND, NO_WALLET_TEXT));
    EXPECT_EQ(ErrorOf([&] { Route("/wallet/"); }), Err(RPC_WALLET_NOT_FOUND, NOT_FOUND_TEXT));

    Register("my wallet");
    EXPECT_EQ(Route("/"), "my wallet");
    // Not an endpoint: the only wallet answers.
    EXPECT_EQ(Route("/Wallet/x"), "my wallet");
    EXPECT_EQ(Route("/wallet/my%20wallet"), "my wallet");
    // Names are compared exactly after decoding, and being the sole wallet does not make it answer
    // for another name.
    EXPECT_EQ(ErrorOf([&] { Route("/wallet/My%20wallet"); }), Err(RPC_WALLET_NOT_FOUND, NOT_FOUND_TEXT));
    EXPECT_EQ(ErrorOf([&] { Route("/wallet/my+wallet"); }), Err(RPC_WALLET_NOT_FOUND, NOT_FOUND_TEXT));

    Register("");
    Register("a%2");
    Register("%41");
    Register("\xC3\xA9");
    EXPECT_EQ(ErrorOf([&] { Route("/"); }), Err(RPC_WALLET_NOT_SPECIFIED, MULTIPLE_TEXT));
    EXPECT_EQ(ErrorOf([&] { Route("/Wallet/x"); }), Err(RPC_WALLET_NOT_SPECIFIED, MULTIPLE_TEXT));
    EXPECT_EQ(Route("/wallet/"), "");
    EXPECT_EQ(Route("/wallet/a%252"), "a%2");
    EXPECT_EQ(Route("/wallet/a%2"), "a%2");
    EXPECT_EQ(Route("/wallet/%2541"), "%41");
    EXPECT_EQ(Route("/wallet/%C3%A9"), "\xC3\xA9");
    // "%41" decodes to "A", which is not loaded. The wallet whose name is literally "%41" is
    // reached by escaping its percent sign, as "%2541" does above.
    EXPECT_EQ(ErrorOf([&] { Route("/wallet/%41"); }), Err(RPC_WALLET_NOT_FOUND, NOT_FOUND_TEXT));
}

TEST_F(WalletRpcRoutingTest, ARequestWithoutTheWalletContextOrInHelpModeIsRefused)
{
    Register("w");
    for (const std::string uri : {"/", "/wallet/w"}) {
        EXPECT_EQ(ErrorOf([&] { GetWalletForJSONRPCRequest(RequestTo(uri, nullptr)); }),
                  Err(RPC_INTERNAL_ERROR, std::string{"Wallet context not found"}));
    }
    JSONRPCRequest wrong_kind{RequestTo("/", nullptr)};
    wrong_kind.context = 42;
    EXPECT_EQ(ErrorOf([&] { RequireWalletContext(wrong_kind.context); }).first, RPC_INTERNAL_ERROR);
    EXPECT_EQ(&RequireWalletContext(RequestTo("/", &m_context).context), &m_context);

    // The context is valid, yet help mode ends in a failed internal check and not in an RPC error
    // object, so a command must answer help before it looks up its wallet.
    JSONRPCRequest help{RequestTo("/", &m_context)};
    help.mode = JSONRPCRequest::HELP;
    EXPECT_THROW(GetWalletForJSONRPCRequest(help), NonFatalCheckError);
}

TEST_F(WalletRpcFrame, TheWalletNameComesFromTheEndpointOrTheArgumentAndBothMustAgree)
{
    const std::string different{"The RPC endpoint wallet and the wallet name parameter specify different wallets"};
    const std::string either{"Either the RPC endpoint wallet or the wallet name parameter must be provided"};
    EXPECT_EQ(ResolveWalletNameArgument(RequestTo("/wallet/a", nullptr), "a"), "a");
    EXPECT_EQ(ResolveWalletNameArgument(RequestTo("/wallet/a", nullptr), std::nullopt), "a");
    EXPECT_EQ(ResolveWalletNameArgument(RequestTo("/wallet/", nullptr), ""), "");
    EXPECT_EQ(ResolveWalletNameArgument(RequestTo("/", nullptr), "b"), "b");
    EXPECT_EQ(ErrorOf([] { ResolveWalletNameArgument(RequestTo("/wallet/a", nullptr), "b"); }),
              Err(RPC_INVALID_PARAMETER, different));
    // The endpoint is decoded and the argument is not: "a%20b" in the URI means "a b", while the
    // same text as an argument keeps its percent sign, so the two disagree.
    EXPECT_EQ(ErrorOf([] { ResolveWalletNameArgument(RequestTo("/wallet/a%20b", nullptr), "a%20b"); }),
              Err(RPC_INVALID_PARAMETER, different));
    EXPECT_EQ(ErrorOf([] { ResolveWalletNameArgument(RequestTo("/", nullptr), std::nullopt); }),
              Err(RPC_INVALID_PARAMETER, either));
}

TEST_F(WalletRpcFrame, LoadFailuresRaiseTheCodeOfTheirStatus)
{
    // The codes are plain numbers and not the RPC constants, so a renumbered constant would show
    // up here. The twelve statuses fall into six codes.
    const std::vector<std::pair<DatabaseStatus, int>> cases{
        {DatabaseStatus::BAD_FORMAT, -18},      {DatabaseStatus::LEGACY_UNSUPPORTED, -18},
        {DatabaseStatus::NOT_PRESENT, -18},     {DatabaseStatus::ALREADY_OPEN, -35},
        {DatabaseStatus::ALREADY_PRESENT, -36}, {DatabaseStatus::ENCRYPT_FAILED, -16},
        {DatabaseStatus::BACKUP_INVALID, -8},   {DatabaseStatus::NAME_EMPTY, -8},
        {DatabaseStatus::BAD_PATH, -4},         {DatabaseStatus::CREATE_FAILED, -4},
        {DatabaseStatus::LOAD_FAILED, -4},      {DatabaseStatus::VERIFY_FAILED, -4},
    };
    // The two strings differ, which shows that the first, untranslated one goes into the error
    // message.
    const bilingual_str error{"the cause", "la cause"};
    for (const auto& [status, code] : cases) {
        EXPECT_EQ(ErrorOf([&] { RaiseWalletLoadError(nullptr, status, error); }), std::pair(code, std::string{"the cause"}))
            << static_cast<int>(status);
    }
    ScratchDirectory dir{"wallet_rpc_load_error"};
    // The wallet pointer decides, not the status: with a wallet present nothing is raised, even
    // beside a failure status.
    EXPECT_NO_THROW(RaiseWalletLoadError(MakeWallet(nullptr, dir.path(), "w"), DatabaseStatus::LOAD_FAILED, error));
}

TEST_F(WalletRpcFrame, LabelsRefuseOnlyTheLoneAsterisk)
{
    EXPECT_EQ(LabelArgument(UniValue{}), "");
    // The refusal is an exact match on one character. Nothing is trimmed, so " *" and "* " are
    // labels of their own and come back unchanged.
    for (const std::string label : {"", "**", " *", "* ", "label", "\xC3\xA9"}) EXPECT_EQ(LabelArgument(label), label);
    EXPECT_EQ(ErrorOf([] { LabelArgument("*"); }), Err(RPC_WALLET_INVALID_LABEL_NAME, std::string{"Invalid label name"}));
    EXPECT_THROW(LabelArgument(UniValue{3}), UniValue::type_error);
}

TEST_F(WalletRpcFrame, AvoidReuseDefaultsToTheFlagAndCannotBeAskedOfAWalletWithoutIt)
{
    ScratchDirectory dir{"wallet_rpc_avoid_reuse"};
    const auto with{MakeWallet(nullptr, dir.path(), "with", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE)};
    const auto without{MakeWallet(nullptr, dir.path(), "without")};
    EXPECT_TRUE(ResolveAvoidReuse(*with, UniValue{}));
    EXPECT_FALSE(ResolveAvoidReuse(*without, UniValue{}));
    EXPECT_TRUE(ResolveAvoidReuse(*with, true));
    EXPECT_FALSE(ResolveAvoidReuse(*with, false));
    // Asking for false is accepted without the feature, as it matches what the wallet does
    // already. Asking for true is an error and is not quietly ignored.
    EXPECT_FALSE(ResolveAvoidReuse(*without, false));
    EXPECT_EQ(ErrorOf([&] { ResolveAvoidReuse(*without, true); }),
              Err(RPC_WALLET_ERROR, std::string{"wallet does not have the \"avoid reuse\" feature enabled"}));
    EXPECT_THROW(ResolveAvoidReuse(*with, "true"), UniValue::type_error);
}

TEST_F(WalletRpcFrame, OnlyAnEncryptedWalletWithoutItsKeyIsLocked)
{
    ScratchDirectory dir{"wallet_rpc_locked"};
    const auto wallet{MakeWallet(nullptr, dir.path(), "w")};
    EXPECT_NO_THROW(RequireUnlockedWallet(*wallet));
    {
        MutexLockScope lock{wallet->cs_wallet};
        // A master key record, even a default-constructed one, makes the wallet count as
        // encrypted. With no decrypted key in memory, that means locked.
        wallet->m_master_keys.emplace(1, CMasterKey{});
    }
    EXPECT_EQ(ErrorOf([&] { RequireUnlockedWallet(*wallet); }),
              Err(RPC_WALLET_UNLOCK_NEEDED,
                        std::string{"Error: Please enter the wallet passphrase with walletpassphrase first."}));
    {
        MutexLockScope lock{wallet->cs_wallet};
        // The record stays, but a key in memory now makes the wallet unlocked: the state depends
        // on both fields together.
        wallet->m_plain_master_key.assign(32, 1);
    }
    EXPECT_NO_THROW(RequireUnlockedWallet(*wallet));
}

TEST_F(WalletRpcFrame, ReplyMembersForScriptsAndTheLastBlock)
{
    ScratchDirectory dir{"wallet_rpc_members"};
    const auto wallet{MakeWallet(nullptr, dir.path(), "w")};
    UniValue entry{UniValue::VOBJ};
    // The blank wallet has no descriptor for this script, and the member is still written, as an
    // empty array.
    PushParentDescriptors(*wallet, CScript{} << OP_TRUE, entry);
    EXPECT_EQ(entry.serialize(), R"({"parent_descs":[]})");

    MutexLockScope lock{wallet->cs_wallet};
    wallet->m_last_block_processed_hash = uint256{"00000000000000000000000000000000000000000000000000000000000000ab"};
    wallet->m_last_block_processed_height = 7;
    AddLastProcessedBlockField(entry, *wallet);
    EXPECT_EQ(entry.find_member("lastprocessedblock").serialize(),
              R"({"hash":"00000000000000000000000000000000000000000000000000000000000000ab","height":7})");
}

TEST_F(WalletRpcFrame, TheTableKeepsTheCommandOrder)
{
    const std::vector<std::string> order{
        "fundrawtransaction", "abandontransaction", "abortrescan", "backupwallet", "bumpfee", "psbtbumpfee",
        "createwallet", "createwalletdescriptor", "restorewallet", "encryptwallet", "getaddressesbylabel",
        "getaddressinfo", "getbalance", "gethdkeys", "getnewaddress", "getrawchangeaddress", "getreceivedbyaddress",
        "getreceivedbylabel", "gettransaction", "getbalances", "getwalletinfo", "importdescriptors",
        "importprunedfunds", "keypoolrefill", "listaddressgroupings", "listdescriptors", "listlabels",
        "listlockunspent", "listreceivedbyaddress", "listreceivedbylabel", "listsinceblock", "listtransactions",
        "listunspent", "listwalletdir", "listwallets", "loadwallet", "lockunspent", "migratewallet",
        "removeprunedfunds", "rescanblockchain", "send", "sendmany", "sendtoaddress", "setlabel", "setwalletflag",
        "signmessage", "signrawtransactionwithwallet", "simulaterawtransaction", "sendall", "unloadwallet",
        "walletcreatefundedpsbt", "walletdisplayaddress", "walletlock", "walletpassphrase", "walletpassphrasechange",
        "walletprocesspsbt"};
    ASSERT_EQ(order.size(), 56u);
    auto next{order.begin()};
    for (const CRPCCommand& command : WalletRpcCommandTable()) {
        // Each search starts at the previous match, so the table may skip names but not go back:
        // once "bumpfee" at index 4 is found, a later "abortrescan", at index 2, is out of range.
        next = std::find(next, order.end(), command.name);
        ASSERT_NE(next, order.end()) << command.name << " is out of order or unknown";
        EXPECT_EQ(command.category, command.name == "fundrawtransaction" ? "rawtransactions" : "wallet");
    }
    // Built once: every call sees the same rows.
    EXPECT_EQ(WalletRpcCommandTable().data(), WalletRpcCommandTable().data());
}

namespace {

//! Two wallet loaders' registrations of the table in one node, each with
//! its own context.
class WalletRpcDispatchTest : public ::testing::Test
{
protected:
    // Declared first and so destroyed last: the contexts hold bare pointers to this node's chain,
    // and the registrations are built from both.
    test::TestNode m_node{"wallet_rpc_dispatch"};
    ScratchDirectory m_dir{"wallet_rpc_dispatch_files"};
    WalletContext m_first;
    WalletContext m_second;
    std::vector<std::unique_ptr<test::WalletRpcRegistration>> m_registrations;

    void SetUp() override
    {
        m_node.node.args = &g_option_store;
        for (WalletContext* context : {&m_first, &m_second}) {
            context->chain = &m_node.Chain();
            context->args = &g_option_store;
        }
    }
    void TearDown() override
    {
        // The registrations go first, so their handlers are gone before the wallets are taken out
        // of the contexts.
        m_registrations.clear();
        for (WalletContext* context : {&m_first, &m_second}) {
            for (const auto& wallet : ListLoadedWallets(*context)) UnregisterWallet(*context, wallet, std::nullopt);
        }
    }

    void RegisterRows(WalletContext& context)
    {
        m_registrations.push_back(std::make_unique<test::WalletRpcRegistration>(m_node.Chain(), context));
    }

    std::shared_ptr<CWallet> Load(WalletContext& context, const std::string& name)
    {
        auto wallet{MakeWallet(&m_node.Chain(), m_dir.path(), name)};
        {
            MutexLockScope lock{wallet->cs_wallet};
            wallet->m_last_block_processed_hash = m_node.At(0)->GetBlockHash();
            wallet->m_last_block_processed_height = 0;
        }
        EXPECT_TRUE(RegisterWallet(context, wallet));
        return wallet;
    }

    UniValue Call(const std::string& uri, const std::string& method) { return test::CallWalletRpc(uri, method); }
};

} // namespace

TEST_F(WalletRpcDispatchTest, WalletNotFoundFromAnEarlierHandlerPassesToTheNext)
{
    RegisterRows(m_first);
    RegisterRows(m_second);
    Load(m_first, "w1");
    Load(m_second, "w2");

    EXPECT_EQ(Call("/wallet/w1", "getwalletinfo").find_member("walletname").get_str(), "w1");
    // The first registration does not know w2: its -18 lets the second answer.
    EXPECT_EQ(Call("/wallet/w2", "getwalletinfo").find_member("walletname").get_str(), "w2");
    // From the last registration the -18 reaches the caller.
    EXPECT_EQ(ErrorOf([&] { Call("/wallet/w3", "getwalletinfo"); }), Err(RPC_WALLET_NOT_FOUND, NOT_FOUND_TEXT));
    // Each registration sees only its own wallets, so each has a sole wallet;
    // the first answers.
    EXPECT_EQ(Call("/", "getwalletinfo").find_member("walletname").get_str(), "w1");
    // Other errors do not fall through.
    Load(m_first, "w1b");
    // The first context now has two wallets and cannot choose. The second still has w2 as its sole
    // wallet and could have answered, but this code ends the search.
    EXPECT_EQ(ErrorOf([&] { Call("/", "getwalletinfo"); }).first, RPC_WALLET_NOT_SPECIFIED);

    // The first registration answers with success, so the lists are not merged and w2 is missing
    // from the reply.
    UniValue listed{Call("/", "listwallets")};
    EXPECT_EQ(listed.serialize(), R"(["w1","w1b"])");
    m_registrations.clear();
    EXPECT_EQ(ErrorOf([&] { Call("/", "listwallets"); }).first, RPC_METHOD_NOT_FOUND);
}
