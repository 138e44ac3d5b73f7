/*
 * Drives the wallet's coin commands through the RPC layer, against wallets attached to an
 * in-process node, and compares replies as serialized text or as exact pairs of error code and
 * message. A typical test adds a wallet, mines a coinbase to one of its scripts, submits signed
 * spends and then queries balances, locks, unspent outputs or simulated changes. The wallets learn
 * of blocks and transactions through the node's signals, so the helpers that mine or submit wait
 * for those before a command is called. Lock tests also look past the replies into the wallet's
 * lock map and its database records, with write faults switched on in between. A second fixture
 * creates, unloads and loads a wallet by command, to show which locks outlive the wallet object.
 */
#include <wallet/rpc/wallet.h>

#include <addresstype.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <script/descriptor.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_loading.h>
#include <test/util/wallet_rpc.h>
#include <univalue/univalue.h>
#include <util/sync.h>
#include <wallet/context.h>
#include <wallet/receive.h>
#include <wallet/registry.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;

namespace {

using Error = std::pair<int, std::string>;

// Each name is followed by a space, the last one too, so an object with members a and b gives "a b
// " and an empty object gives "". The expected strings therefore end in a space, and they check
// the order of the members as well as their presence.
std::string Names(const UniValue& object)
{
    std::string names;
    for (const std::string& name : object.member_names()) names += name + " ";
    return names;
}

// Goes through the same conversion to JSON as a reply, so amounts are compared as text with all
// their decimals: zero must read 0.00000000, and a reply of plain 0 would not match.
std::string Amount(CAmount amount) { return AmountToJSON(amount).serialize(); }

// A text that does not parse marks the test as failed but does not stop it, so a row built from a
// mistyped literal still runs and its later checks may fail too. The first failure message shows
// the text.
UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.parse_json(text)) << text;
    return value;
}

// Builds both the argument of lockunspent and the expected reply of listlockunspent. Since replies
// are compared as text, txid has to be set before vout, and the outpoints have to be passed in the
// order the command lists them.
UniValue Outpoints(const std::vector<COutPoint>& outpoints)
{
    UniValue array{UniValue::VARR};
    for (const COutPoint& outpoint : outpoints) {
        UniValue entry{UniValue::VOBJ};
        entry.set_member("txid", outpoint.hash.ToHexString());
        entry.set_member("vout", outpoint.n);
        array.append(std::move(entry));
    }
    return array;
}

std::string Hex(const CTransactionRef& tx) { return TransactionToHex(*tx); }

//! The wallet commands over wallets attached to an in-process node.
class CoinsRpcTest : public test::WalletRpcTest
{
protected:
    // Returns a wallet that follows the node's chain and that commands can find by name. Tests
    // with two wallets give the second another seed, so that scripts of one are foreign to the
    // other. Attaching reports failure as text, hence the comparison with an empty string.
    std::shared_ptr<CWallet> Add(const std::string& name, unsigned char seed = 7)
    {
        auto wallet{Open(name, seed, /*lookahead=*/20)};
        EXPECT_EQ(Attach(wallet), "");
        EXPECT_TRUE(RegisterWallet(m_context, wallet));
        return wallet;
    }

    //! Mines a coinbase to script and matures it; its outpoint.
    COutPoint Fund(const CScript& script, int maturing_blocks = COINBASE_MATURITY)
    {
        // The coin's block counts as its first confirmation, so the default leaves the coin 101
        // deep: one block plus 100 on top. Passing 0 keeps the coinbase immature until a later
        // call mines over it. Waiting for the signals last lets the caller use the coin in the
        // wallet right away.
        const auto block{m_node.MineBlocks(1, script)};
        if (maturing_blocks) m_node.MineBlocks(maturing_blocks);
        m_node.SyncWithSignals();
        return COutPoint{block[0]->vtx[0]->GetHash(), 0};
    }

    //! Offers tx to the pool and waits until the wallets have seen it.
    void Submit(const CTransactionRef& tx)
    {
        // A failing ASSERT returns from this helper, not from the test that called it, so the test
        // runs on with a transaction the wallets have never seen. The first reported failure is
        // then the one to look at.
        ASSERT_EQ(m_node.SubmitToPool(tx).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
        m_node.SyncWithSignals();
    }

    // The wallet must already hold the transaction, and the index must be one of its outputs. The
    // lock covers the whole expression because the lookup hands out a pointer into the wallet's
    // own records.
    static CAmount ValueAt(const CWallet& wallet, const COutPoint& outpoint)
    {
        MutexLockScope lock{wallet.cs_wallet};
        return wallet.FindWalletTx(outpoint.hash)->tx->vout[outpoint.n].nValue;
    }

    // As indices start at 0, the count is also the first index past the end, which is how the
    // out-of-bounds row of the lock test uses it.
    static size_t ValueCount(const CWallet& wallet, const Txid& txid)
    {
        MutexLockScope lock{wallet.cs_wallet};
        return wallet.FindWalletTx(txid)->tx->vout.size();
    }

    // The uri picks the wallet: "/wallet/w" names one, while "/" is used in tests where a single
    // wallet is loaded. This form expects a result; CallError expects a refusal and returns its
    // code and message.
    UniValue Call(const std::string& uri, const std::string& method, std::vector<UniValue> params = {})
    {
        return test::CallWalletRpc(uri, method, std::move(params));
    }
    Error CallError(const std::string& uri, const std::string& method, std::vector<UniValue> params = {})
    {
        return test::WalletRpcError(uri, method, std::move(params));
    }
};

// Balances

TEST_F(CoinsRpcTest, BalancesFollowMaturityTrustAndConfirmation)
{
    const auto w{Add("w")};
    const auto other{Add("other", 8)};

    // A fresh wallet reports zeros, tagged with its last processed block.
    UniValue balances{Call("/wallet/w", "getbalances")};
    EXPECT_EQ(Names(balances), "mine lastprocessedblock ");
    EXPECT_EQ(Names(balances.find_member("mine")), "trusted untrusted_pending immature ");
    EXPECT_EQ(balances.find_member("mine").serialize(),
              R"({"trusted":0.00000000,"untrusted_pending":0.00000000,"immature":0.00000000})");
    EXPECT_EQ(Names(balances.find_member("lastprocessedblock")), "hash height ");

    // A coinbase is immature for 100 blocks, then trusted.
    const auto block{m_node.MineBlocks(1, NewScript(*w))};
    // One block with the coin and 99 on top make 100 confirmations, which is still one short. The
    // single block mined further down brings 101 and moves the whole subsidy from immature to
    // trusted, at height 101.
    m_node.MineBlocks(COINBASE_MATURITY - 1);
    m_node.SyncWithSignals();
    const CAmount subsidy{block[0]->vtx[0]->vout[0].nValue};
    balances = Call("/wallet/w", "getbalances");
    EXPECT_EQ(balances.find_member("mine").find_member("immature").serialize(), Amount(subsidy));
    EXPECT_EQ(Call("/wallet/w", "getbalance").serialize(), Amount(0));
    m_node.MineBlocks(1);
    m_node.SyncWithSignals();
    balances = Call("/wallet/w", "getbalances");
    EXPECT_EQ(balances.find_member("mine").find_member("trusted").serialize(), Amount(subsidy));
    EXPECT_EQ(balances.find_member("mine").find_member("immature").serialize(), Amount(0));
    EXPECT_EQ(balances.find_member("lastprocessedblock").find_member("height").AsInteger<int>(),
              COINBASE_MATURITY + 1);

    // Own unconfirmed change is trusted at minconf 0, not at 1.
    const COutPoint coin{block[0]->vtx[0]->GetHash(), 0};
    // The helper puts the payment of one coin in output 0 and the change in output 1, which is why
    // the change is read from index 1 below.
    const CTransactionRef spend{SignedSpend(*w, coin, COIN, NewScript(*other), NewScript(*w))};
    Submit(spend);
    const CAmount change{spend->vout[1].nValue};
    EXPECT_EQ(Call("/wallet/w", "getbalance").serialize(), Amount(change));
    EXPECT_EQ(Call("/wallet/w", "getbalance", {"*", 1}).serialize(), Amount(0));
    // A negative depth acts like 0: the unconfirmed change is counted, as in the call without
    // arguments.
    EXPECT_EQ(Call("/wallet/w", "getbalance", {"*", -5}).serialize(), Amount(change));
    // Without -spendzeroconfchange the change is only pending.
    w->m_spend_unconfirmed_change = false;
    EXPECT_EQ(Call("/wallet/w", "getbalance").serialize(), Amount(0));
    EXPECT_EQ(Call("/wallet/w", "getbalances").find_member("mine").find_member("untrusted_pending").serialize(),
              Amount(change));
    // Put back so that the checks after the next block run with the setting the test started with.
    w->m_spend_unconfirmed_change = true;

    // The same payment is foreign to the payee: pending, never in getbalance.
    balances = Call("/wallet/other", "getbalances");
    EXPECT_EQ(balances.find_member("mine").find_member("untrusted_pending").serialize(), Amount(COIN));
    // A null first argument passes for the left-out dummy. Even at depth 0 the payment is missing,
    // because its sender is not this wallet and it has no confirmation yet.
    EXPECT_EQ(Call("/wallet/other", "getbalance", {UniValue{}, 0}).serialize(), Amount(0));

    m_node.MineBlocks(1);
    m_node.SyncWithSignals();
    // The mined block took in the spend, so change and payment now have one confirmation each.
    // From that depth on it no longer matters who sent the money: both wallets count their share.
    EXPECT_EQ(Call("/wallet/w", "getbalance", {"*", 1}).serialize(), Amount(change));
    EXPECT_EQ(Call("/wallet/other", "getbalance", {"*", 1}).serialize(), Amount(COIN));
}

// The rows that break both rules at once, such as an empty dummy together with avoid_reuse set,
// fix the order of the checks: the dummy is reported. Rows without an error must all give the
// balance of the plain call, including the one that asks for avoid_reuse false on a wallet without
// that feature.
TEST_F(CoinsRpcTest, GetBalanceChecksDummyBeforeAvoidReuse)
{
    const auto w{Add("w")};
    Fund(NewScript(*w));
    const std::string balance{Call("/", "getbalance").serialize()};
    EXPECT_NE(balance, Amount(0));
    const Error dummy{RPC_INVALID_DUMMY_ARGUMENT, "dummy first argument must be excluded or set to \"*\"."};
    const Error no_reuse{RPC_WALLET_ERROR, "wallet does not have the \"avoid reuse\" feature enabled"};
    struct Row {
        std::vector<UniValue> params;
        std::optional<Error> error;
    };
    const std::vector<Row> rows{
        {{}, {}},
        {{"*"}, {}},
        {{UniValue{}}, {}},
        {{"*", 0, true, false}, {}},
        {{""}, dummy},
        {{"**"}, dummy},
        {{"", 0, false, true}, dummy},
        {{"*", 0, false, true}, no_reuse},
        {{UniValue{}, 0, false, true}, no_reuse},
    };
    for (const Row& row : rows) {
        // The parameters are packed into one array just to print them, so that a failure names the
        // row by its arguments.
        UniValue params{UniValue::VARR};
        for (const UniValue& param : row.params) params.append(param);
        SCOPED_TRACE(params.serialize());
        if (row.error) {
            EXPECT_EQ(CallError("/", "getbalance", row.params), *row.error);
        } else {
            EXPECT_EQ(Call("/", "getbalance", row.params).serialize(), balance);
        }
    }
    // A number as the dummy fails on its type, before its value could be compared with "*".
    EXPECT_EQ(CallError("/", "getbalance", {5}).first, RPC_TYPE_ERROR);
    EXPECT_EQ(Names(Call("/", "getbalances").find_member("mine")), "trusted untrusted_pending immature ");
}

TEST_F(CoinsRpcTest, ReusedOutputsAreLeftOutAndUsedIsTheDifference)
{
    const auto w{Add("w")};
    const auto other{Add("other", 8)};
    // The feature has to be on before the first spend below, since the test relies on that spend
    // marking the address as used.
    ASSERT_TRUE(w->AdoptStoredFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE));
    const CScript reused{NewScript(*w)};
    const COutPoint coin{Fund(reused)};
    const COutPoint foreign_coin{Fund(NewScript(*other))};

    // Spending from the address marks it used; a later payment to it is reused.
    Submit(SignedSpend(*w, coin, COIN, NewScript(*other), NewScript(*w)));
    const CTransactionRef payment{SignedSpend(*other, foreign_coin, 3 * COIN, reused, NewScript(*other))};
    Submit(payment);
    // This block confirms both spends and pays its own coinbase to the used address, so that
    // address now holds a confirmed payment of 3 coins and an immature subsidy.
    m_node.MineBlocks(1, reused);
    m_node.SyncWithSignals();

    const CAmount clean{WalletBalance(*w, 0, /*avoid_reuse=*/true).trusted};
    ASSERT_GT(clean, 0);
    EXPECT_EQ(Call("/wallet/w", "getbalance").serialize(), Amount(clean));
    // A null avoid_reuse means the default, which in a wallet with the feature is to leave reused
    // outputs out. The next call passes an explicit false and gets the 3 coins on top.
    EXPECT_EQ(Call("/wallet/w", "getbalance", {"*", 0, false, UniValue{}}).serialize(), Amount(clean));
    EXPECT_EQ(Call("/wallet/w", "getbalance", {"*", 0, false, false}).serialize(), Amount(clean + 3 * COIN));

    // The coinbase just mined to the reused address counts in neither
    // "immature" nor "used".
    const UniValue mine{Call("/wallet/w", "getbalances").find_member("mine")};
    EXPECT_EQ(Names(mine), "trusted untrusted_pending immature used ");
    EXPECT_EQ(mine.find_member("trusted").serialize(), Amount(clean));
    EXPECT_EQ(mine.find_member("immature").serialize(), Amount(0));
    // With reused outputs the trusted balance is clean + 3 coins, without them it is clean; "used"
    // is what lies between, 3 coins.
    EXPECT_EQ(mine.find_member("used").serialize(), Amount(3 * COIN));
}


// Coin locks

TEST_F(CoinsRpcTest, LockUnspentChecksEveryElementBeforeChangingAnything)
{
    const auto w{Add("w")};
    const auto other{Add("other", 8)};
    const COutPoint a{Fund(NewScript(*w), 0)};
    const COutPoint b{Fund(NewScript(*w), 0)};
    const COutPoint c{Fund(NewScript(*w))};
    const COutPoint foreign{Fund(NewScript(*other))};
    // A spent output, and one whose spender is abandoned.
    const CTransactionRef spend{SignedSpend(*w, c, COIN, NewScript(*other), NewScript(*w))};
    Submit(spend);
    const COutPoint spent{c};
    // Output 0 pays this wallet and output 1 goes back to the other one. That brings a transaction
    // into the wallet which has an output not its own, used below to show that such an output can
    // be locked.
    const CTransactionRef gift{SignedSpend(*other, foreign, COIN, NewScript(*w), NewScript(*other))};
    Submit(gift);

    const std::string txid{a.hash.ToHexString()};
    const auto element{[](const std::string& text) { return Json(text); }};
    // Ends right after the vout key, so a row adds the value and the closing brace, as in -1}.
    const std::string vout_at{"{\"txid\":\"" + txid + "\",\"vout\":"};
    struct Row {
        UniValue bad;
        Error error;
    };
    // Several rows fix which check speaks first. A null txid counts as missing and is reported
    // although vout has the wrong type too. The text of 63 zeros and a z has the right length of
    // 64, so it gets past the length check and fails as not hexadecimal. The index equal to the
    // number of outputs is the lowest one out of bounds.
    const std::vector<Row> rows{
        {UniValue{"x"}, {RPC_TYPE_ERROR, "JSON value of type string is not of expected type object"}},
        {element("{\"vout\":0}"), {RPC_TYPE_ERROR, "Missing txid"}},
        {element("{\"txid\":\"" + txid + "\"}"), {RPC_TYPE_ERROR, "Missing vout"}},
        {element("{\"txid\":null,\"vout\":\"0\"}"), {RPC_TYPE_ERROR, "Missing txid"}},
        {element("{\"txid\":1,\"vout\":0}"),
         {RPC_TYPE_ERROR, "JSON value of type number for field txid is not of expected type string"}},
        {element(vout_at + "\"0\"}"),
         {RPC_TYPE_ERROR, "JSON value of type string for field vout is not of expected type number"}},
        {element("{\"txid\":\"abc\",\"vout\":0}"),
         {RPC_INVALID_PARAMETER, "txid must be of length 64 (not 3, for 'abc')"}},
        {element("{\"txid\":\"" + std::string(63, '0') + "z\",\"vout\":0}"),
         {RPC_INVALID_PARAMETER, "txid must be hexadecimal string (not '" + std::string(63, '0') + "z')"}},
        {element(vout_at + "-1}"), {RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative"}},
        {element("{\"txid\":\"" + std::string(64, '1') + "\",\"vout\":0}"),
         {RPC_INVALID_PARAMETER, "Invalid parameter, unknown transaction"}},
        {element(vout_at + std::to_string(ValueCount(*w, a.hash)) + "}"),
         {RPC_INVALID_PARAMETER, "Invalid parameter, vout index out of bounds"}},
        {Outpoints({spent}).at_index(0), {RPC_INVALID_PARAMETER, "Invalid parameter, expected unspent output"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bad.serialize());
        // The bad third element leaves the first two unlocked.
        UniValue request{Outpoints({a, b})};
        // The bad element goes last on purpose: a command that locked while it was still checking
        // would have locked a and b by then, and the list below would not be empty.
        request.append(row.bad);
        EXPECT_EQ(CallError("/wallet/w", "lockunspent", {false, request}), row.error);
        EXPECT_EQ(Call("/wallet/w", "listlockunspent").serialize(), "[]");
    }

    // Locking a locked output again needs "persistent"; the same outpoint
    // twice ends locked once; an output of someone else's transaction in
    // the wallet can be locked.
    EXPECT_TRUE(Call("/wallet/w", "lockunspent", {false, Outpoints({a, a})}).as_bool());
    // Here b is free and a is already locked, so the refusal must leave b unlocked too. With the
    // persistent flag the next call takes the same pair and turns the session lock of a into a
    // stored one.
    EXPECT_EQ(CallError("/wallet/w", "lockunspent", {false, Outpoints({b, a})}),
              Error(RPC_INVALID_PARAMETER, "Invalid parameter, output already locked"));
    EXPECT_TRUE(Call("/wallet/w", "lockunspent", {false, Outpoints({b, a}), true}).as_bool());
    EXPECT_TRUE(Call("/wallet/w", "lockunspent", {false, Outpoints({COutPoint{gift->GetHash(), 1}})}).as_bool());
    // The three are a, b and the foreign output of the gift.
    EXPECT_EQ(Call("/wallet/w", "listlockunspent").element_count(), 3u);
    {
        // The map's value tells a stored lock (true) from one that lasts for the session (false).
        // For a it has to be true although its first lock was not persistent.
        MutexLockScope lock{w->cs_wallet};
        EXPECT_TRUE(w->m_locked_outpoints.at(a));
        EXPECT_TRUE(w->m_locked_outpoints.at(b));
    }

    // Unlocking: an unlocked output is refused before anything changes; the
    // same outpoint twice is fine; an empty array unlocks nothing.
    EXPECT_EQ(CallError("/wallet/w", "lockunspent", {true, Outpoints({a, COutPoint{spend->GetHash(), 1}})}),
              Error(RPC_INVALID_PARAMETER, "Invalid parameter, expected locked output"));
    // Still three: a stood before the unlocked output in the request and would be gone if
    // unlocking had begun before the checks ended.
    EXPECT_EQ(Call("/wallet/w", "listlockunspent").element_count(), 3u);
    EXPECT_TRUE(Call("/wallet/w", "lockunspent", {true, Outpoints({a, a})}).as_bool());
    EXPECT_TRUE(Call("/wallet/w", "lockunspent", {true, UniValue{UniValue::VARR}}).as_bool());
    EXPECT_EQ(Call("/wallet/w", "listlockunspent").element_count(), 2u);
    // Without outputs, false changes nothing and true unlocks everything.
    EXPECT_TRUE(Call("/wallet/w", "lockunspent", {false}).as_bool());
    EXPECT_EQ(Call("/wallet/w", "listlockunspent").element_count(), 2u);
    // A null list counts as left out, so this unlocks everything. That differs from the empty
    // array above, which named no output and unlocked none.
    EXPECT_TRUE(Call("/wallet/w", "lockunspent", {true, UniValue{}}).as_bool());
    EXPECT_EQ(Call("/wallet/w", "listlockunspent").serialize(), "[]");
    // Unlocking everything succeeds with nothing locked as well.
    EXPECT_TRUE(Call("/wallet/w", "lockunspent", {true}).as_bool());
    EXPECT_EQ(CallError("/wallet/w", "lockunspent").first, RPC_MISC_ERROR);

    // An output whose only spender is abandoned counts as unspent.
    const COutPoint d{Fund(NewScript(*w))};
    const CTransactionRef unsent{SignedSpend(*w, d, COIN, NewScript(*other), NewScript(*w))};
    {
        MutexLockScope lock{w->cs_wallet};
        // The spender goes straight into the wallet as inactive and is never offered to the pool.
        // It still counts as a spender of d, which is why locking is refused until the wallet
        // abandons it.
        ASSERT_TRUE(w->SyncWalletTx(unsent, TxStateInactive{}));
    }
    EXPECT_EQ(CallError("/wallet/w", "lockunspent", {false, Outpoints({d})}),
              Error(RPC_INVALID_PARAMETER, "Invalid parameter, expected unspent output"));
    ASSERT_TRUE(w->AbandonTransaction(unsent->GetHash()));
    EXPECT_TRUE(Call("/wallet/w", "lockunspent", {false, Outpoints({d})}).as_bool());
}

TEST_F(CoinsRpcTest, FailedWritesLeaveThePartStatesTheyDescribe)
{
    const auto w{Add("w")};
    const COutPoint a{Fund(NewScript(*w), 0)};
    const COutPoint b{Fund(NewScript(*w), 0)};
    const COutPoint c{Fund(NewScript(*w))};
    // Looks for the lock's record in the database, whereas the next helper copies the lock map in
    // memory. Both are checked after a fault, because a command could undo one and forget the
    // other.
    const auto stored{[&](const COutPoint& outpoint) {
        return test::HasRecord(w->Database(), DBKeys::LOCKED_UTXO, outpoint);
    }};
    const auto locks{[&] {
        MutexLockScope lock{w->cs_wallet};
        return w->m_locked_outpoints;
    }};

    // A refused write: the request's outputs stay as they were, so none is
    // held for the session; a lock stored before stays stored.
    ASSERT_TRUE(Call("/", "lockunspent", {false, Outpoints({a}), true}).as_bool());
    Refuse("w", true);
    // Neither b nor c may end up locked, not even for the session; the list that follows shows a
    // alone.
    EXPECT_EQ(CallError("/", "lockunspent", {false, Outpoints({b, c}), true}),
              Error(RPC_WALLET_ERROR, "Locking coin failed"));
    Refuse("w", false);
    EXPECT_TRUE(stored(a));
    EXPECT_FALSE(stored(b));
    EXPECT_EQ(Call("/", "listlockunspent").serialize(), Outpoints({a}).serialize());
    // A coin locked for the session stays locked when storing its lock fails.
    ASSERT_TRUE(Call("/", "lockunspent", {false, Outpoints({b})}).as_bool());
    Refuse("w", true);
    EXPECT_EQ(CallError("/", "lockunspent", {false, Outpoints({b}), true}),
              Error(RPC_WALLET_ERROR, "Locking coin failed"));
    Refuse("w", false);
    // False means locked for the session. Had the failed request dropped the lock, at() would
    // throw here, and had it kept the upgrade, the value would be true.
    EXPECT_FALSE(locks().at(b));
    EXPECT_FALSE(stored(b));
    // Once the file takes writes again, the same request stores the lock.
    EXPECT_TRUE(Call("/", "lockunspent", {false, Outpoints({b}), true}).as_bool());
    EXPECT_TRUE(stored(b));
    // Leaves a as the one lock, the state the erase checks start from.
    ASSERT_TRUE(Call("/", "lockunspent", {true, Outpoints({b})}).as_bool());
    EXPECT_FALSE(stored(b));

    // A failing erase: the outpoint stays locked, as its record would lock
    // it again at the next load, and so do those after it.
    ASSERT_TRUE(Call("/", "lockunspent", {false, Outpoints({c}), true}).as_bool());
    const std::map<COutPoint, bool> both{{a, true}, {c, true}};
    Refuse("w", true);
    // The erase of c fails first, and a after it must stay locked too. The map then still holds
    // both, each marked as stored.
    EXPECT_EQ(CallError("/", "lockunspent", {true, Outpoints({c, a})}),
              Error(RPC_WALLET_ERROR, "Unlocking coin failed"));
    EXPECT_EQ(locks(), both);
    EXPECT_TRUE(stored(c));

    // Unlocking all: every lock stays when an erase fails.
    EXPECT_EQ(CallError("/", "lockunspent", {true}), Error(RPC_WALLET_ERROR, "Unlocking coins failed"));
    EXPECT_EQ(locks(), both);
    EXPECT_TRUE(stored(a));
    EXPECT_TRUE(stored(c));
    Refuse("w", false);
    // With writes allowed again the same command succeeds, which shows that the refusals above
    // left the locks in a state that can still be undone.
    EXPECT_TRUE(Call("/", "lockunspent", {true}).as_bool());
    EXPECT_TRUE(locks().empty());
    EXPECT_FALSE(stored(a));
    EXPECT_FALSE(stored(c));

    // A request is all or none: a write, an erase or the commit failing
    // part way leaves every lock as it was, in memory and in the file.
    // Before each row a and e are locked and stored, b for the session
    // only, c and d unlocked.
    const COutPoint d{Fund(NewScript(*w), 0)};
    const COutPoint e{Fund(NewScript(*w), 0)};
    // The state each row starts from and must return to: a and e locked and stored, b locked for
    // the session, c and d absent.
    const std::map<COutPoint, bool> before{{a, true}, {b, false}, {e, true}};
    // Failing the second operation rather than the first lets one go through, so there is
    // something to take back. A failing commit comes after all operations of the request have
    // succeeded.
    enum class Fault { SECOND_WRITE, SECOND_ERASE, COMMIT };
    struct Row {
        const char* what;
        bool unlock;
        std::optional<std::vector<COutPoint>> outputs; // none: unlock all
        Fault fault;
        const char* error;
    };
    // In the row with b and c, the write for b succeeds and the one for c fails, so b must fall
    // back from stored to session and not vanish. The row with c twice expects the repeated
    // outpoint to be written a second time, or its fault would never be hit. Unlocking all has two
    // records to erase, a and e, enough to reach the second erase.
    const std::vector<Row> rows{
        {"lock two", false, {{c, d}}, Fault::SECOND_WRITE, "Locking coin failed"},
        {"lock one locked for the session", false, {{b, c}}, Fault::SECOND_WRITE, "Locking coin failed"},
        {"lock one twice", false, {{c, c}}, Fault::SECOND_WRITE, "Locking coin failed"},
        {"lock, commit fails", false, {{a, c, b}}, Fault::COMMIT, "Locking coin failed"},
        {"unlock two stored", true, {{a, e}}, Fault::SECOND_ERASE, "Unlocking coin failed"},
        {"unlock, commit fails", true, {{b, a, e}}, Fault::COMMIT, "Unlocking coin failed"},
        {"unlock all", true, std::nullopt, Fault::SECOND_ERASE, "Unlocking coins failed"},
    };
    auto& faults{Faults("w")};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Rebuilds the start state by commands, so a row does not depend on what the one before it
        // left. This works because the faults are switched off at the end of each row.
        ASSERT_TRUE(Call("/", "lockunspent", {true}).as_bool());
        ASSERT_TRUE(Call("/", "lockunspent", {false, Outpoints({a, e}), true}).as_bool());
        ASSERT_TRUE(Call("/", "lockunspent", {false, Outpoints({b})}).as_bool());
        switch (row.fault) {
        case Fault::SECOND_WRITE: faults.FailWrite(2); break;
        case Fault::SECOND_ERASE: faults.FailErase(2); break;
        case Fault::COMMIT: faults.fail_commit = true; break;
        }
        std::vector<UniValue> params{row.unlock};
        // Lock rows send the outputs with persistent set to true, and unlock rows send them with
        // false. Without outputs the call has the single argument true, which is the form that
        // unlocks everything.
        if (row.outputs) params.insert(params.end(), {Outpoints(*row.outputs), !row.unlock});
        EXPECT_EQ(CallError("/", "lockunspent", std::move(params)), Error(RPC_WALLET_ERROR, row.error));
        // The faults are taken away before the next row, whose preparation has to write and erase
        // records itself.
        faults.FailWrite(0);
        faults.FailErase(0);
        faults.fail_commit = false;
        EXPECT_EQ(locks(), before);
        // The file has to match the map: records for a and e, none for b, whose lock was never
        // stored, and none for c or d.
        for (const COutPoint& o : {a, b, c, d, e}) EXPECT_EQ(stored(o), o == a || o == e) << o.hash.ToHexString();
    }
    // Without a fault the same requests store and erase every record.
    EXPECT_TRUE(Call("/", "lockunspent", {false, Outpoints({b, c, c, d}), true}).as_bool());
    EXPECT_EQ(locks(), (std::map<COutPoint, bool>{{a, true}, {b, true}, {c, true}, {d, true}, {e, true}}));
    EXPECT_TRUE(Call("/", "lockunspent", {true, Outpoints({a, b, e})}).as_bool());
    EXPECT_EQ(locks(), (std::map<COutPoint, bool>{{c, true}, {d, true}}));
    for (const COutPoint& o : {a, b, c, d, e}) EXPECT_EQ(stored(o), o == c || o == d) << o.hash.ToHexString();
}

TEST_F(CoinsRpcTest, LockedOutputsAreListedInStoredByteOrder)
{
    const auto w{Add("w")};
    // Hex order puts high before low; stored order compares byte 0 first.
    uint256 low, high;
    low.data()[0] = 0x01;
    high.data()[31] = 0x01;
    // Hex text shows the last byte first: low has its 1 in byte 0 and ends in 01, while high has
    // it in byte 31 and starts with 01. As text low is smaller; by stored bytes high is, with 0 in
    // byte 0. The check makes sure the two orders really differ, or the test would prove nothing.
    ASSERT_LT(low.ToHexString(), high.ToHexString());
    {
        MutexLockScope lock{w->cs_wallet};
        // The locks are loaded directly, out of order and with both kinds of persistence, and no
        // transaction is needed for them. Within one txid the list must go by index, so 0 comes
        // before 2.
        w->LoadLockedOutpoint(COutPoint{Txid::FromUint256(high), 2}, true);
        w->LoadLockedOutpoint(COutPoint{Txid::FromUint256(low), 1}, false);
        w->LoadLockedOutpoint(COutPoint{Txid::FromUint256(high), 0}, false);
    }
    EXPECT_EQ(Call("/", "listlockunspent").serialize(),
              Outpoints({COutPoint{Txid::FromUint256(high), 0}, COutPoint{Txid::FromUint256(high), 2},
                         COutPoint{Txid::FromUint256(low), 1}})
                  .serialize());
}


// Unspent outputs

TEST_F(CoinsRpcTest, ListUnspentFiltersByDepthAddressAndOptions)
{
    const auto w{Add("w")};
    const auto other{Add("other", 8)};
    const CScript first_script{NewScript(*w)};
    const COutPoint first{Fund(first_script)};
    const COutPoint foreign{Fund(NewScript(*other))};
    // Mined after the others were matured, so it stays a young coinbase through the whole test and
    // is listed just where a row asks for immature coins.
    const COutPoint immature{Fund(NewScript(*w), 0)};

    // One confirmed payment of 3 outputs (one of value 0) and an unconfirmed
    // foreign one.
    const CScript paid{NewScript(*w)};
    CMutableTransaction pay;
    pay.version = 2;
    pay.vin.emplace_back(foreign);
    pay.vout.emplace_back(2 * COIN, paid);
    pay.vout.emplace_back(0, NewScript(*w));
    // The third output returns what is left after a fee of 20000, the same figure that is handed
    // to Mine for the block below.
    pay.vout.emplace_back(ValueAt(*other, foreign) - 2 * COIN - 20000, NewScript(*other));
    {
        MutexLockScope lock{other->cs_wallet};
        ASSERT_TRUE(other->SignWalletTransaction(pay));
    }
    // The pool refuses the dust output, so the payment is mined directly.
    ASSERT_TRUE(m_node.chain->Process(m_node.chain->Mine(nullptr, {pay}, 20000)));
    m_node.SyncWithSignals();
    // Spends the third output of the mined payment and pays one coin to the same script as its
    // first. The paid address thus has a confirmed output of 2 coins and an unconfirmed one of 1.
    const CTransactionRef incoming{SignedSpend(*other, COutPoint{pay.ComputeTxid(), 2}, COIN, paid, NewScript(*other))};
    Submit(incoming);

    // Shortens each entry to eight digits of the txid and the index, and sorts, because the
    // command gives no fixed order. The next helper does the same to the expected outpoints, so
    // the two lists can be compared directly.
    const auto listed{[&](std::vector<UniValue> params) {
        std::vector<std::string> outpoints;
        const UniValue entries{Call("/wallet/w", "listunspent", std::move(params))};
        for (const UniValue& entry : entries.element_values()) {
            outpoints.push_back(entry.find_member("txid").get_str().substr(0, 8) + ":" +
                                std::to_string(entry.find_member("vout").AsInteger<int>()));
        }
        std::sort(outpoints.begin(), outpoints.end());
        return outpoints;
    }};
    const auto names{[](std::vector<COutPoint> outpoints) {
        std::vector<std::string> out;
        for (const COutPoint& o : outpoints) out.push_back(o.hash.ToHexString().substr(0, 8) + ":" + std::to_string(o.n));
        std::sort(out.begin(), out.end());
        return out;
    }};
    const COutPoint two{pay.ComputeTxid(), 0}, zero{pay.ComputeTxid(), 1}, unconfirmed{incoming->GetHash(), 0};
    const std::string paid_address{FormatAddress([&] {
        AddressDestination dest;
        ScriptToDestination(paid, dest);
        return dest;
    }())};
    const std::string first_address{FormatAddress([&] {
        AddressDestination dest;
        ScriptToDestination(first_script, dest);
        return dest;
    }())};
    const UniValue no_addresses{UniValue::VARR};
    const auto addresses{[](std::vector<std::string> list) {
        UniValue array{UniValue::VARR};
        for (const std::string& a : list) array.append(a);
        return array;
    }};

    struct Row {
        std::string name;
        std::vector<UniValue> params;
        std::vector<COutPoint> expected;
    };
    // The payment has one confirmation and the incoming one none, so a maximum depth of 1 drops
    // the older coin. Amount limits include the limit itself: a maximum of 1 keeps the unconfirmed
    // output of exactly one coin, and a minimum of 1.5 keeps the one of 2. Counts of 0 and -1 set
    // no limit. Without unsafe outputs the unconfirmed foreign payment goes.
    const std::vector<Row> rows{
        {"defaults", {}, {first, two, zero}},
        {"minconf 0", {0}, {first, two, zero, unconfirmed}},
        {"maxconf 1", {0, 1}, {two, zero, unconfirmed}},
        {"min above max", {5, 4}, {}},
        {"empty address list", {0, 9999999, no_addresses}, {first, two, zero, unconfirmed}},
        {"one address", {0, 9999999, addresses({paid_address})}, {two, unconfirmed}},
        {"two addresses", {1, 9999999, addresses({paid_address, first_address})}, {first, two}},
        {"safe only", {0, 9999999, no_addresses, false}, {first, two, zero}},
        {"immature", {1, 9999999, no_addresses, true, Json(R"({"include_immature_coinbase":true})")},
         {first, immature, two, zero}},
        {"minimum amount", {0, 9999999, no_addresses, true, Json(R"({"minimumAmount":"1.5"})")}, {first, two}},
        {"maximum amount", {0, 9999999, no_addresses, true, Json(R"({"maximumAmount":1})")}, {zero, unconfirmed}},
        {"null options", {0, 9999999, no_addresses, true, UniValue{}}, {first, two, zero, unconfirmed}},
        {"zero count", {0, 9999999, no_addresses, true, Json(R"({"maximumCount":0})")},
         {first, two, zero, unconfirmed}},
        {"negative count", {0, 9999999, no_addresses, true, Json(R"({"maximumCount":-1})")},
         {first, two, zero, unconfirmed}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(listed(row.params), names(row.expected));
    }

    // The count and the sum stop the enumeration, whose order is not defined.
    EXPECT_EQ(listed({0, 9999999, no_addresses, true, Json(R"({"maximumCount":1})")}).size(), 1u);
    const UniValue sum_reached{Call("/wallet/w", "listunspent",
                                    {0, 9999999, no_addresses, true, Json(R"({"minimumSumAmount":0.5})")})};
    ASSERT_GE(sum_reached.element_count(), 1u);
    CAmount before_last{0};
    // Adds up all entries but the last. The listing may end only once the sum reaches 0.5, so
    // everything before the last entry must be below it; with the zero output first and the 2
    // coins next, this sum is 0. Writing i + 1 on the left avoids subtracting from an unsigned
    // count.
    for (size_t i{0}; i + 1 < sum_reached.element_count(); ++i) {
        before_last += ParseAmountValue(sum_reached.element_values()[i].find_member("amount"), 8);
    }
    EXPECT_LT(before_last, COIN / 2);
    // A sum that cannot be reached is no error: all four outputs come back.
    EXPECT_EQ(listed({0, 9999999, no_addresses, true, Json(R"({"minimumSumAmount":"100000"})")}).size(), 4u);
    // Counted before the address filter: one output, perhaps not the address's.
    EXPECT_LE(listed({0, 9999999, addresses({paid_address}), true, Json(R"({"maximumCount":1})")}).size(), 1u);

    // Locked and spent outputs are never listed.
    ASSERT_TRUE(Call("/wallet/w", "lockunspent", {false, Outpoints({first})}).as_bool());
    EXPECT_EQ(listed({}), names({two, zero}));
    ASSERT_TRUE(Call("/wallet/w", "lockunspent", {true}).as_bool());
    Submit(SignedSpend(*w, first, COIN, NewScript(*other), NewScript(*w)));
    // The spend has used up the first coin, and its change has no confirmation, so a minimum depth
    // of 1 leaves the two outputs of the mined payment.
    EXPECT_EQ(listed({1}), names({two, zero}));
}

TEST_F(CoinsRpcTest, ListUnspentRefusesBadArgumentsInOrder)
{
    const auto w{Add("w")};
    const std::string address{FormatAddress(*w->NewReceiveDestination(OutputType::BECH32, ""))};
    const UniValue no_addresses{UniValue::VARR};
    UniValue twice{UniValue::VARR};
    twice.append(address);
    twice.append(address);
    UniValue invalid{UniValue::VARR};
    invalid.append("notanaddress");
    UniValue not_string{UniValue::VARR};
    not_string.append(1);
    // Fills the four arguments before the options with valid values, so that an error in such a
    // row can come from the options alone.
    const auto options{[&](const std::string& text) {
        return std::vector<UniValue>{1, 9999999, no_addresses, true, Json(text)};
    }};
    struct Row {
        std::vector<UniValue> params;
        Error error;
    };
    // Option names are matched with their case, so minimumamount is an unknown key. A null option
    // is refused on its type and not taken as absent, unlike a null in place of the whole options
    // object. The amount with nine decimals is invalid as text, while -1 and 21000001 can be read
    // but lie out of range.
    const std::vector<Row> rows{
        {{1, 9999999, invalid}, {RPC_INVALID_ADDRESS_OR_KEY, "Invalid Quendal address: notanaddress"}},
        {{1, 9999999, twice}, {RPC_INVALID_PARAMETER, "Invalid parameter, duplicated address: " + address}},
        {{1, 9999999, not_string}, {RPC_TYPE_ERROR, "JSON value of type number is not of expected type string"}},
        // An address error comes before an options error.
        {{1, 9999999, invalid, true, Json(R"({"x":1})")},
         {RPC_INVALID_ADDRESS_OR_KEY, "Invalid Quendal address: notanaddress"}},
        {options(R"({"minimumamount":1})"), {RPC_TYPE_ERROR, "Unexpected key minimumamount"}},
        {options(R"({"maximumCount":"1"})"),
         {RPC_TYPE_ERROR, "JSON value of type string for field maximumCount is not of expected type number"}},
        {options(R"({"include_immature_coinbase":1})"),
         {RPC_TYPE_ERROR,
          "JSON value of type number for field include_immature_coinbase is not of expected type bool"}},
        {options(R"({"minimumAmount":null})"), {RPC_TYPE_ERROR, "Amount is not a number or string"}},
        {options(R"({"maximumAmount":true})"), {RPC_TYPE_ERROR, "Amount is not a number or string"}},
        {options(R"({"minimumSumAmount":"0.000000001"})"), {RPC_TYPE_ERROR, "Invalid amount"}},
        {options(R"({"minimumAmount":-1})"), {RPC_TYPE_ERROR, "Amount out of range"}},
        {options(R"({"maximumAmount":21000001})"), {RPC_TYPE_ERROR, "Amount out of range"}},
        {options(R"({"maximumCount":null})"), {RPC_TYPE_ERROR, "JSON value of type null is not of expected type number"}},
    };
    for (const Row& row : rows) {
        UniValue params{UniValue::VARR};
        for (const UniValue& param : row.params) params.append(param);
        SCOPED_TRACE(params.serialize());
        EXPECT_EQ(CallError("/", "listunspent", row.params), row.error);
    }
}

TEST_F(CoinsRpcTest, ListUnspentEntriesCarryTheirMembersAndAncestry)
{
    const auto w{Add("w")};
    const auto labelled{*w->NewReceiveDestination(OutputType::BECH32, "savings")};
    const COutPoint coin{Fund(ScriptForDestination(labelled))};

    UniValue entries{Call("/", "listunspent")};
    // Stops the test here if the count is wrong, since the next line reads the first entry.
    ASSERT_EQ(entries.element_count(), 1u);
    UniValue entry{entries.element_values()[0]};
    // An entry that is confirmed has no ancestor members; they appear between confirmations and
    // spendable in the unconfirmed ones checked below.
    EXPECT_EQ(Names(entry), "txid vout address label scriptPubKey amount confirmations spendable solvable desc "
                            "parent_descs safe ");
    EXPECT_EQ(entry.find_member("address").get_str(), FormatAddress(labelled));
    EXPECT_EQ(entry.find_member("label").get_str(), "savings");
    EXPECT_EQ(entry.find_member("confirmations").AsInteger<int>(), COINBASE_MATURITY + 1);
    EXPECT_EQ(entry.find_member("desc").get_str().substr(0, 5), "wpkh(");
    EXPECT_EQ(entry.find_member("parent_descs").element_count(), 1u);
    EXPECT_TRUE(entry.find_member("safe").as_bool());

    // A chain of three unconfirmed transactions, each leaving one output
    // unspent: ancestry 1, 2 and 3, with summed sizes and integer fees.
    std::vector<CTransactionRef> chain;
    COutPoint next{coin};
    // Each round spends output 1 of the transaction before and leaves its output 0 alone. The fees
    // are 10000, 20000 and 30000. Every transaction is submitted before the next is signed,
    // because the wallet has to know the coin it spends.
    for (int i = 0; i < 3; ++i) {
        chain.push_back(SignedSpend(*w, next, COIN, NewScript(*w), NewScript(*w), 10000 * (i + 1)));
        Submit(chain.back());
        next = COutPoint{chain.back()->GetHash(), 1};
    }
    std::map<std::string, std::pair<int64_t, int64_t>> expected;
    int64_t size{0}, fees{0};
    for (int i = 0; i < 3; ++i) {
        size += TransactionVirtualSize(*chain[i], 0, 0);
        fees += 10000 * (i + 1);
        expected[chain[i]->GetHash().ToHexString() + ":0"] = {size, fees};
    }
    // The last transaction has both outputs unspent, with the same ancestry, so three transactions
    // give four entries. Sums include the transaction itself: the fees read 10000, 30000 and
    // 60000.
    expected[chain[2]->GetHash().ToHexString() + ":1"] = {size, fees};
    // A maximum depth of 0 keeps confirmed outputs out of the list.
    entries = Call("/", "listunspent", {0, 0});
    ASSERT_EQ(entries.element_count(), 4u);
    for (const UniValue& e : entries.element_values()) {
        const std::string key{e.find_member("txid").get_str() + ":" + std::to_string(e.find_member("vout").AsInteger<int>())};
        SCOPED_TRACE(key);
        ASSERT_TRUE(expected.contains(key));
        EXPECT_EQ(Names(e), "txid vout address label scriptPubKey amount confirmations ancestorcount ancestorsize "
                            "ancestorfees spendable solvable desc parent_descs safe ");
        int count{0};
        // One transaction of the chain matches the entry, so the sum is its position counted from
        // 1; an output of the second gives 0 + 2 + 0 = 2.
        for (int i = 0; i < 3; ++i) count += e.find_member("txid").get_str() == chain[i]->GetHash().ToHexString() ? i + 1 : 0;
        EXPECT_EQ(e.find_member("ancestorcount").AsInteger<int>(), count);
        EXPECT_EQ(e.find_member("ancestorsize").AsInteger<int64_t>(), expected[key].first);
        // The fees are compared as a bare integer such as 30000, not as a decimal amount like the
        // entry's other money value.
        EXPECT_EQ(e.find_member("ancestorfees").serialize(), std::to_string(expected[key].second));
    }

    // An avoid-reuse wallet marks each entry.
    ASSERT_TRUE(w->AdoptStoredFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE));
    entries = Call("/", "listunspent", {0});
    for (const UniValue& e : entries.element_values()) {
        // Both searches must find the same position, which holds when the whole run of names
        // starts at spendable, with reused between parent_descs and safe.
        EXPECT_EQ(Names(e).find("spendable solvable desc parent_descs reused safe"), Names(e).find("spendable"));
        EXPECT_FALSE(e.find_member("reused").as_bool());
    }
}

TEST_F(CoinsRpcTest, ScriptHashOutputsShowTheScriptsTheWalletKnows)
{
    const auto w{Add("w")};
    const std::string k1{FormatWifKey(test::KeyFromByte(21))}, k2{FormatWifKey(test::KeyFromByte(22))};
    // Turns a descriptor with private keys into a wallet entry and returns its output script. The
    // script is expanded before the descriptor is moved into the wallet's form, as parsed[0] is
    // empty after that. Position 0 suffices, since these descriptors have no range.
    const auto import{[&](const std::string& text) {
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptorString(text, keys, error, /*require_checksum=*/false)};
        EXPECT_EQ(parsed.size(), 1u) << error;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        EXPECT_TRUE(parsed[0]->ExpandAt(0, keys, scripts, out));
        const WalletDescriptor desc{std::move(parsed[0]), 1'700'000'000, 0, 0, 0};
        EXPECT_TRUE(w->AddWalletDescriptor(desc, keys, "", false));
        return scripts.at(0);
    }};
    const std::string multi{"multi(1," + k1 + "," + k2 + ")"};
    const CScript nested{import("sh(wsh(" + multi + "))")};
    const CScript native{import("wsh(" + multi + ")")};
    Fund(nested, 0);
    Fund(native, 0);
    // Both coins have just been mined, so the options have to ask for immature coinbases or the
    // list would be empty.
    const UniValue entries{Call("/", "listunspent", {0, 9999999, UniValue{UniValue::VARR}, true,
                                                     Json(R"({"include_immature_coinbase":true})")})};
    ASSERT_EQ(entries.element_count(), 2u);
    for (const UniValue& entry : entries.element_values()) {
        // The order of the two entries is not relied on; the output script tells which one this
        // is.
        const bool is_nested{entry.find_member("scriptPubKey").get_str() == BytesToHex(nested)};
        SCOPED_TRACE(is_nested ? "sh(wsh())" : "wsh()");
        // The imported scripts carry the default label.
        EXPECT_EQ(Names(entry), std::string{"txid vout address label "} + (is_nested ? "redeemScript " : "") +
                                    "witnessScript scriptPubKey amount confirmations spendable solvable desc "
                                    "parent_descs safe ");
        const std::string witness_script{entry.find_member("witnessScript").get_str()};
        if (is_nested) {
            // The redeem script is the native output script of the same witness script.
            EXPECT_EQ(entry.find_member("redeemScript").get_str(), BytesToHex(native));
        }
        EXPECT_EQ(witness_script.substr(0, 2), "51"); // OP_1 of the 1-of-2
        EXPECT_EQ(entry.find_member("desc").get_str().substr(0, is_nested ? 7 : 4), is_nested ? "sh(wsh(" : "wsh(");
    }
}

// Simulation

TEST_F(CoinsRpcTest, SimulationAddsUpSpentAndPaidOutputs)
{
    const auto w{Add("w")};
    const auto other{Add("other", 8)};
    const COutPoint coin{Fund(NewScript(*w))};
    const COutPoint foreign{Fund(NewScript(*other))};
    const CAmount value{ValueAt(*w, coin)};

    // The transactions are not signed. The simulation is expected to work from inputs and outputs
    // alone, and the rows that give a result show that it does.
    const auto tx{[](std::vector<COutPoint> ins, std::vector<std::pair<CAmount, CScript>> outs) {
        CMutableTransaction mtx;
        mtx.version = 2;
        for (const COutPoint& in : ins) mtx.vin.emplace_back(in);
        for (const auto& [amount, script] : outs) mtx.vout.emplace_back(amount, script);
        return MakeTransactionRef(std::move(mtx));
    }};
    const auto array{[](std::vector<CTransactionRef> txs) {
        UniValue a{UniValue::VARR};
        for (const CTransactionRef& t : txs) a.append(Hex(t));
        return a;
    }};
    const CScript mine{NewScript(*w)}, theirs{NewScript(*other)};
    // Spends the wallet's coin, pays 0.4 back and the rest elsewhere.
    const CTransactionRef partial{tx({coin}, {{4 * COIN / 10, mine}, {value - 4 * COIN / 10 - 1000, theirs}})};
    // Spends the 0.4 that the partial spend pays back. Its input exists just as long as that
    // transaction stands before it in the same request, so alone it is refused as missing.
    const CTransactionRef back{tx({COutPoint{partial->GetHash(), 0}}, {{COIN / 10, theirs}})};
    const CTransactionRef foreign_only{tx({foreign}, {{COIN, theirs}})};
    const CTransactionRef unknown{tx({COutPoint{Txid::FromUint256(uint256::ONE), 0}}, {{COIN, mine}})};
    const CTransactionRef twice{tx({coin, coin}, {{COIN, theirs}})};

    struct Row {
        std::string name;
        UniValue rawtxs;
        std::string result;
    };
    // The partial spend loses the coin and gains 0.4. In the chained pair those 0.4 are gained and
    // then spent again: -value + 0.4 - 0.4 = -value. Inputs of others count for nothing, so a
    // foreign transaction that pays the wallet one coin shows the full coin.
    const std::vector<Row> rows{
        {"empty", array({}), Amount(0)},
        {"partial spend", array({partial}), Amount(-(value - 4 * COIN / 10))},
        {"chained pair", array({partial, back}), Amount(-value)},
        {"foreign only", array({foreign_only}), Amount(0)},
        {"foreign paying the wallet", array({tx({foreign}, {{COIN, mine}})}), Amount(COIN)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Call("/wallet/w", "simulaterawtransaction", {row.rawtxs}).serialize(),
                  R"({"balance_change":)" + row.result + "}");
    }
    EXPECT_EQ(Call("/wallet/w", "simulaterawtransaction", {array({partial}), Json(R"({"include_watchonly":true})")})
                  .serialize(),
              R"({"balance_change":)" + Amount(-(value - 4 * COIN / 10)) + "}");

    const Error same{RPC_INVALID_PARAMETER, "Transaction(s) are spending the same output more than once"};
    const Error missing{RPC_INVALID_PARAMETER, "One or more transaction inputs are missing or have been spent already"};
    UniValue bad_hex{UniValue::VARR};
    bad_hex.append("00zz");
    UniValue not_string{UniValue::VARR};
    not_string.append(1);
    // The same output spent twice is caught both across two transactions, with the partial spend
    // listed twice, and within one whose two inputs are equal. A missing list and a null one give
    // the same type error.
    const std::vector<std::pair<std::vector<UniValue>, Error>> refusals{
        {{array({partial, partial})}, same},
        {{array({twice})}, same},
        {{array({unknown})}, missing},
        {{array({back})}, missing},
        {{bad_hex}, {RPC_DESERIALIZATION_ERROR, "Transaction hex string decoding failure."}},
        {{not_string}, {RPC_TYPE_ERROR, "JSON value of type number is not of expected type string"}},
        {{}, {RPC_TYPE_ERROR, "JSON value of type null is not of expected type array"}},
        {{UniValue{}}, {RPC_TYPE_ERROR, "JSON value of type null is not of expected type array"}},
    };
    for (const auto& [params, error] : refusals) {
        UniValue p{UniValue::VARR};
        for (const UniValue& param : params) p.append(param);
        // Cut to 80 characters, as the raw transactions would make the trace very long.
        SCOPED_TRACE(p.serialize().substr(0, 80));
        EXPECT_EQ(CallError("/wallet/w", "simulaterawtransaction", params), error);
    }
}

TEST_F(CoinsRpcTest, SimulationRefusesAmountsOutsideTheMoneyRange)
{
    const auto w{Add("w")};
    const COutPoint coin{Fund(NewScript(*w))};
    const CScript mine{NewScript(*w)};
    const Error range{RPC_TYPE_ERROR, "Amount out of range"};
    const auto payment{[&](const COutPoint& in, std::vector<CAmount> values) {
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.vin.emplace_back(in);
        for (CAmount v : values) mtx.vout.emplace_back(v, mine);
        return MakeTransactionRef(std::move(mtx));
    }};
    const auto call{[&](std::vector<CTransactionRef> txs) {
        UniValue a{UniValue::VARR};
        for (const CTransactionRef& t : txs) a.append(Hex(t));
        return CallError("/", "simulaterawtransaction", {a});
    }};
    // One output of 2^62, and outputs in range whose sum passes 2^63.
    EXPECT_EQ(call({payment(coin, {CAmount{1} << 62})}), range);
    EXPECT_EQ(call({payment(coin, {-1})}), range);
    EXPECT_EQ(call({payment(coin, {MAX_MONEY + 1})}), range);
    // Each output is within the range by itself, but 4400 of them add up to about 9.24e18, just
    // above the 9.22e18 a signed 64-bit sum can hold. The command must refuse before the sum
    // overflows.
    std::vector<CAmount> many(4400, MAX_MONEY);
    EXPECT_EQ(call({payment(coin, many)}), range);
    // Within range the sum is exact.
    const CTransactionRef edge{payment(coin, {MAX_MONEY})};
    // The largest single amount is accepted. The change is that amount less the value of the coin
    // spent, with no rounding.
    EXPECT_EQ(Call("/", "simulaterawtransaction", {[&] {
                  UniValue a{UniValue::VARR};
                  a.append(Hex(edge));
                  return a;
              }()}).serialize(),
              R"({"balance_change":)" + Amount(MAX_MONEY - ValueAt(*w, coin)) + "}");
}

TEST_F(CoinsRpcTest, SimulatedChangeMatchesTheBalanceAfterBroadcast)
{
    const auto w{Add("w")};
    const auto other{Add("other", 8)};
    const COutPoint coin{Fund(NewScript(*w))};
    const CTransactionRef spend{SignedSpend(*w, coin, 7 * COIN, NewScript(*other), NewScript(*w), 5000)};
    UniValue a{UniValue::VARR};
    a.append(Hex(spend));
    // Simulated before the broadcast, because afterwards the coin would count as spent and the
    // command would refuse it.
    const UniValue simulated{Call("/wallet/w", "simulaterawtransaction", {a}).find_member("balance_change")};
    const CAmount before{WalletBalance(*w, 0).trusted};
    Submit(spend);
    m_node.MineBlocks(1);
    m_node.SyncWithSignals();
    // The balance beforehand is the full coin. Once the spend is mined the change counts at depth
    // 1, so what is gone is the payment of 7 coins and the fee of 5000, the figure the next line
    // spells out.
    EXPECT_EQ(simulated.serialize(), Amount(WalletBalance(*w, 1).trusted - before));
    EXPECT_EQ(simulated.serialize(), Amount(-7 * COIN - 5000));
}


//! Wallets made, unloaded and loaded again as the lifecycle commands do it.
class CoinsReloadTest : public test::WalletContextTest
{
protected:
    CoinsReloadTest() : WalletContextTest{"wallet_rpc_coins_reload"} {}
    void SetUp() override
    {
        // The base comes first because the registration needs its node and context. TearDown goes
        // the other way round and removes the commands while both still exist.
        WalletContextTest::SetUp();
        m_rpc = std::make_unique<test::WalletRpcRegistration>(m_node.Chain(), m_context);
    }
    void TearDown() override
    {
        m_rpc.reset();
        WalletContextTest::TearDown();
    }
    // Held by pointer so that the commands can be registered in SetUp, after the base is ready,
    // and removed at a chosen moment in TearDown.
    std::unique_ptr<test::WalletRpcRegistration> m_rpc;
};

TEST_F(CoinsReloadTest, OnlyStoredLocksSurviveAReload)
{
    std::vector<COutPoint> coins;
    {
        // The pointer lives in this inner block, so the test holds no share of the wallet when the
        // unload command runs further down. The outpoints are all that is kept.
        auto w{Create("w").wallet};
        ASSERT_TRUE(w);
        for (int i = 0; i < 3; ++i) {
            const auto block{m_node.MineBlocks(1, ScriptForDestination(*w->NewReceiveDestination(OutputType::BECH32, "")))};
            coins.emplace_back(block[0]->vtx[0]->GetHash(), 0);
        }
        m_node.SyncWithSignals();
    }
    const auto call{[](const std::string& method, std::vector<UniValue> params = {}) {
        return test::CallWalletRpc("/", method, std::move(params));
    }};
    // Locked in memory, then stored, then unlocked: the unlock erases the
    // record the second lock wrote.
    ASSERT_TRUE(call("lockunspent", {false, Outpoints({coins[0]})}).as_bool());
    ASSERT_TRUE(call("lockunspent", {false, Outpoints({coins[0]}), true}).as_bool());
    ASSERT_TRUE(call("lockunspent", {true, Outpoints({coins[0]})}).as_bool());
    ASSERT_TRUE(call("lockunspent", {false, Outpoints({coins[1]}), true}).as_bool());
    ASSERT_TRUE(call("lockunspent", {false, Outpoints({coins[2]})}).as_bool());
    // At this point coins[1] is locked with a record and coins[2] for the session; coins[0] is
    // free again.
    EXPECT_EQ(call("listlockunspent").element_count(), 2u);

    call("unloadwallet", {"w"});
    call("loadwallet", {"w"});
    // The lock of coins[2] went with the unloaded wallet. That coins[0] is not back shows its
    // record was erased, not merely its entry in memory.
    EXPECT_EQ(call("listlockunspent").serialize(), Outpoints({coins[1]}).serialize());

    // Unlocking everything erases the stored lock too.
    ASSERT_TRUE(call("lockunspent", {true}).as_bool());
    call("unloadwallet", {"w"});
    call("loadwallet", {"w"});
    // The second reload is what proves the erase: a record left in the file would bring the lock
    // of coins[1] back here.
    EXPECT_EQ(call("listlockunspent").serialize(), "[]");
}

} // namespace
