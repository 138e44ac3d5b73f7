#include <wallet/rpc/wallet.h>

#include <addresstype.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <core_io.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <test/util/forwarding_chain.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_rpc.h>
#include <univalue/univalue.h>
#include <util/sync.h>
#include <wallet/context.h>
#include <wallet/registry.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;

namespace {

using Error = std::pair<int, std::string>;

UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.parse_json(text)) << text;
    return value;
}

//! A node's chain that cannot say what lifting unconfirmed ancestors costs.
class NoBumpFeeChain : public test::ForwardingChain
{
public:
    using ForwardingChain::ForwardingChain;
    std::optional<CAmount> combinedBumpFee(const std::vector<COutPoint>&, const FeeRate&) override
    {
        return std::nullopt;
    }
};

class SendAllRpcTest : public test::WalletChainTest
{
protected:
    WalletContext m_context;
    std::unique_ptr<test::WalletRpcRegistration> m_rpc;
    std::shared_ptr<CWallet> m_w;

    void SetUp() override
    {
        m_node.node.args = &g_option_store;
        m_context.chain = &m_node.Chain();
        m_context.args = &g_option_store;
        m_rpc = std::make_unique<test::WalletRpcRegistration>(m_node.Chain(), m_context);
        m_w = Add("w");
    }
    void TearDown() override
    {
        m_rpc.reset();
        MutexLockScope lock{m_context.wallets_mutex};
        m_context.wallets.clear();
    }

    std::shared_ptr<CWallet> Add(const std::string& name, unsigned char seed = 7, interfaces::Chain* chain = nullptr)
    {
        auto wallet{Open(name, seed, /*lookahead=*/20, chain)};
        wallet->m_fallback_feerate = FeeRate{2000, 1000};
        EXPECT_EQ(Attach(wallet, false, chain), "");
        EXPECT_TRUE(RegisterWallet(m_context, wallet));
        return wallet;
    }

    //! A matured coinbase paying wallet; its outpoint.
    COutPoint Fund(CWallet& wallet, int maturing_blocks = COINBASE_MATURITY)
    {
        const auto block{m_node.MineBlocks(1, NewScript(wallet))};
        m_node.MineBlocks(maturing_blocks);
        m_node.SyncWithSignals();
        return COutPoint{block[0]->vtx[0]->GetHash(), 0};
    }

    std::string Address(CWallet& wallet)
    {
        return FormatAddress(*wallet.NewReceiveDestination(OutputType::BECH32, ""));
    }

    UniValue SendAll(CWallet& wallet, const std::string& recipients, const std::string& options,
                     const UniValue& fee_rate = UniValue{})
    {
        return test::CallWalletRpc("/wallet/" + wallet.GetName(), "sendall",
                                   {Json(recipients), UniValue{}, UniValue{}, fee_rate, Json(options)});
    }
    Error SendAllError(CWallet& wallet, const std::string& recipients, const std::string& options,
                       const UniValue& fee_rate = UniValue{})
    {
        return test::WalletRpcError("/wallet/" + wallet.GetName(), "sendall",
                                    {Json(recipients), UniValue{}, UniValue{}, fee_rate, Json(options)});
    }

    static CMutableTransaction Decode(const UniValue& result)
    {
        CMutableTransaction tx;
        EXPECT_TRUE(ParseHexTransaction(tx, result.at_key("hex").get_str()));
        return tx;
    }

    static CAmount ValueOf(const CWallet& wallet, const COutPoint& outpoint)
    {
        MutexLockScope lock{wallet.cs_wallet};
        return wallet.FindWalletTx(outpoint.hash)->tx->vout[outpoint.n].nValue;
    }

    CAmount InputsOf(const CMutableTransaction& tx)
    {
        CAmount total{0};
        for (const CTxIn& in : tx.vin) total += ValueOf(*m_w, in.prevout);
        return total;
    }

    static CAmount OutputsOf(const CMutableTransaction& tx)
    {
        CAmount total{0};
        for (const CTxOut& out : tx.vout) total += out.nValue;
        return total;
    }
};

} // namespace

TEST_F(SendAllRpcTest, SweepPaysItsRateAndSplitsTheRestWithTheFirstShareTakingTheOddWendriks)
{
    Fund(*m_w);
    Fund(*m_w);
    const auto other{Add("other", 8)};
    const std::string a{Address(*other)};
    const std::string b{Address(*other)};
    const std::string c{Address(*other)};
    const FeeRate rate{10000, 1000};

    // Both outputs go into one transaction without change, paying at least the rate.
    const UniValue dry{SendAll(*m_w, "[\"" + a + "\"]", R"({"add_to_wallet":false})", UniValue{10})};
    const CMutableTransaction sweep{Decode(dry)};
    ASSERT_EQ(sweep.vin.size(), 2u);
    ASSERT_EQ(sweep.vout.size(), 1u);
    const CAmount total{InputsOf(sweep)};
    const CAmount fee{total - OutputsOf(sweep)};
    const CTransaction signed_sweep{sweep};
    EXPECT_GE(fee, rate.FeeForSize(static_cast<int32_t>(TransactionVirtualSize(signed_sweep, 0, 0))));
    // Never more than the upper bound of the signed size (two signature bytes of slack per input).
    EXPECT_LE(fee, rate.FeeForSize(static_cast<int32_t>(TransactionVirtualSize(signed_sweep, 0, 0)) + 2));

    // Option keys of send that sendall does not read change nothing, the weight limit included.
    const CMutableTransaction ignoring{Decode(SendAll(
        *m_w, "[\"" + a + "\"]", R"({"add_to_wallet":false,"max_tx_weight":1000,"add_inputs":false})", UniValue{10}))};
    EXPECT_EQ(ignoring.vin.size(), sweep.vin.size());
    EXPECT_EQ(ignoring.vout, sweep.vout);

    // A fixed payment that leaves 1001 wendriks for two shares: 501 to the first, 500 to the second.
    const std::string three{"[\"" + a + "\",\"" + b + "\",{\"" + c + "\":1}]"};
    const CMutableTransaction probe{Decode(SendAll(*m_w, three, R"({"add_to_wallet":false})", UniValue{10}))};
    const CAmount fee3{total - OutputsOf(probe)};
    const CAmount fixed{total - fee3 - 1001};
    const std::string exact{"[\"" + a + "\",\"" + b + "\",{\"" + c + "\":" + AmountToJSON(fixed).serialize() + "}]"};
    const CMutableTransaction split{Decode(SendAll(*m_w, exact, R"({"add_to_wallet":false})", UniValue{10}))};
    ASSERT_EQ(split.vout.size(), 3u);
    EXPECT_EQ(split.vout[0].nValue, 501);
    EXPECT_EQ(split.vout[1].nValue, 500);
    EXPECT_EQ(split.vout[2].nValue, fixed);
    EXPECT_EQ(split.vout[0].scriptPubKey, ScriptForDestination(ParseAddress(a)));

    // Committed: the wallet is empty afterwards and the sweep is in the pool.
    const UniValue sent{SendAll(*m_w, "[\"" + a + "\"]", "{}", UniValue{10})};
    EXPECT_EQ(sent.member_names(), (std::vector<std::string>{"txid", "complete"}));
    m_node.SyncWithSignals();
    EXPECT_EQ(SendAllError(*m_w, "[\"" + a + "\"]", "{}", UniValue{10}),
              Error(-6, "Total value of UTXO pool too low to pay for transaction. Try using lower feerate or "
                        "excluding uneconomic UTXOs with 'send_max' option."));
}

TEST_F(SendAllRpcTest, RefusalsComeInTheOrderOfTheChecks)
{
    const COutPoint coin{Fund(*m_w)};
    const auto other{Add("other", 8)};
    const auto empty{Add("empty", 9)};
    const std::string a{Address(*other)};
    const std::string b{Address(*other)};
    const std::string mine{Address(*m_w)};
    const std::string input{R"([{"txid":")" + coin.hash.ToHexString() + R"(","vout":0}])"};
    const std::string foreign{R"([{"txid":")" + std::string(64, 'c') + R"(","vout":0}])"};
    const std::string sub_dust{"0.00000293"};
    std::string upper{a};
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

    struct Case {
        std::string recipients;
        std::string options;
        Error error;
        const CWallet* wallet{nullptr};
    };
    const std::vector<Case> cases{
        {"[{\"" + a + "\":1}]", "{}", {-8, "Must provide at least one address without a specified amount"}},
        {"[]", "{}", {-8, "Must provide at least one address without a specified amount"}},
        {"[\"" + a + "\"]", R"({"minconf":-1})", {-8, "Invalid minconf (minconf cannot be negative): -1"}},
        {"[\"" + a + "\"]", R"({"maxconf":-1})", {-8, "maxconf can't be lower than minconf: -1 < 0"}},
        {"[\"" + a + "\"]", R"({"minconf":3,"maxconf":2})", {-8, "maxconf can't be lower than minconf: 2 < 3"}},
        {"[\"" + a + "\"]", R"({"fee_rate":0.5})",
         {-8, "Fee rate (0.500 vkp/vB) is lower than the minimum fee rate setting (1.000 vkp/vB)"}},
        {"[\"" + a + "\"]", R"({"feeRate":1})", {-8, "Use fee_rate (vkp/vB) instead of feeRate"}},
        {"[\"" + a + "\", \"" + a + "\"]", "{}", {-8, "Invalid parameter, duplicated address: " + a}},
        {"[\"" + a + "\", {\"" + a + "\":1}]", "{}", {-8, "Invalid parameter, duplicated address: " + a}},
        {"[\"nonsense\"]", "{}", {-5, "Invalid Quendal address: nonsense"}},
        {"[\"" + a + "\", 5]", "{}", {-8, "Invalid parameter, key-value pair not an object as expected"}},
        {"[\"" + a + "\", {\"" + b + "\":1,\"" + mine + "\":1}]", "{}",
         {-8, "Invalid parameter, key-value pair must contain exactly one key"}},
        {"[\"" + a + "\"]", R"({"version":4})", {-8, "Invalid parameter, version out of range(1~3)"}},
        {"[\"" + a + "\"]", R"({"locktime":-1})", {-8, "Invalid parameter, locktime out of range"}},
        // The key counts, whatever its value.
        {"[\"" + a + "\"]", R"({"inputs":)" + input + R"(,"send_max":false})",
         {-8, "Cannot combine send_max with specific inputs."}},
        {"[\"" + a + "\"]", R"({"inputs":)" + input + R"(,"minconf":0})",
         {-8, "Cannot combine minconf or maxconf with specific inputs."}},
        {"[\"" + a + "\"]", R"({"inputs":)" + foreign + "}",
         {-8, "Input not found. UTXO (" + std::string(64, 'c') + ":0) is not part of wallet."}},
        {"[\"" + a + "\"]", R"({"inputs":[{"txid":")" + coin.hash.ToHexString() + R"(","vout":1}]})",
         {-8, "Input not found. UTXO (" + coin.hash.ToHexString() + ":1) is not part of wallet."}},
        {"[\"" + a + "\"]", R"({"inputs":[]})",
         {-6, "Total value of UTXO pool too low to pay for transaction. Try using lower feerate or excluding "
              "uneconomic UTXOs with 'send_max' option."}},
        {"[\"" + a + "\"]", "{}",
         {-6, "Total value of UTXO pool too low to pay for transaction. Try using lower feerate or excluding "
              "uneconomic UTXOs with 'send_max' option."},
         empty.get()},
        {"[\"" + a + "\"]", R"({"send_max":true})",
         {-6, "Total value of UTXO pool too low to pay for transaction, try using lower feerate."}, empty.get()},
        {"[\"" + a + "\", {\"" + b + "\":100000}]", "{}", {-6, "Assigned more value to outputs than available funds."}},
        {"[\"" + a + "\", {\"" + b + "\":" + AmountToJSON(ValueOf(*m_w, coin)).serialize() + "}]", "{}",
         {-6, "Insufficient funds for fees after creating specified outputs."}},
        {"[\"" + a + "\", {\"" + b + "\":" + sub_dust + "}]", "{}",
         {-8, "Specified output amount to " + b + " is below dust threshold."}},
        {"[\"" + a + "\", {\"" + b + "\":" + AmountToJSON(ValueOf(*m_w, coin) - 400).serialize() + "}]",
         R"({"fee_rate":1})", {-6, "Dynamically assigned remainder results in dust output."}},
        // Two faults: the earlier step reports.
        {"[{\"" + a + "\":1}]", R"({"minconf":-1})", {-8, "Must provide at least one address without a specified amount"}},
        {"[\"" + a + "\", \"" + a + "\"]", R"({"minconf":-1})", {-8, "Invalid minconf (minconf cannot be negative): -1"}},
        {"[\"nonsense\"]", R"({"inputs":)" + input + R"(,"send_max":true})", {-5, "Invalid Quendal address: nonsense"}},
        {"[\"" + a + "\"]", R"({"fee_rate":1,"conf_target":1,"estimate_mode":"economical"})",
         {-8, "Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in blocks "
              "for automatic fee estimation, or an explicit fee rate."}},
        // Upper-case text is not the output's own form: a zero payment, which is dust.
        {"[\"" + upper + "\"]", "{}", {-8, "Specified output amount to " + a + " is below dust threshold."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recipients + " " + c.options);
        const CWallet& wallet{c.wallet ? *c.wallet : *m_w};
        EXPECT_EQ(test::WalletRpcError("/wallet/" + wallet.GetName(), "sendall",
                                       {Json(c.recipients), UniValue{}, UniValue{}, UniValue{}, Json(c.options)}),
                  c.error);
    }
    // Nothing was spent or locked on the way.
    {
        MutexLockScope lock{m_w->cs_wallet};
        EXPECT_FALSE(m_w->IsOutputSpent(coin));
        EXPECT_FALSE(m_w->IsOutpointLocked(coin));
    }

    // Without an estimate and with the fallback rate off, the fee is not guessed.
    m_w->m_fallback_fee_enabled = false;
    EXPECT_EQ(SendAllError(*m_w, "[\"" + a + "\"]", "{}"),
              Error(-4, "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee."));
    m_w->m_fallback_fee_enabled = true;

    // An input already spent by the wallet.
    EXPECT_TRUE(SendAll(*m_w, "[\"" + a + "\"]", R"({"inputs":)" + input + "}").at_key("complete").as_bool());
    m_node.SyncWithSignals();
    EXPECT_EQ(SendAllError(*m_w, "[\"" + a + "\"]", R"({"inputs":)" + input + "}"),
              Error(-8, "Input not available. UTXO (" + coin.hash.ToHexString() + ":0) was already spent."));
}

TEST_F(SendAllRpcTest, ANonZeroLockTimeMakesTheChosenInputsEnforceIt)
{
    Fund(*m_w);
    const auto other{Add("other", 8)};
    const std::string a{"[\"" + Address(*other) + "\"]"};
    const int tip{*m_node.Chain().tipHeight()};
    const uint32_t later{static_cast<uint32_t>(tip + 3)};

    struct Case {
        std::string options;
        uint32_t sequence;
        std::optional<uint32_t> locktime;
    };
    const std::vector<Case> cases{
        {R"({"replaceable":true})", 0xFFFFFFFD, std::nullopt},
        {R"({"replaceable":true,"locktime":)" + std::to_string(later) + "}", 0xFFFFFFFD, later},
        // A final sweep without a lock time gets none.
        {R"({"replaceable":false})", 0xFFFFFFFF, 0},
        {R"({"replaceable":false,"locktime":0})", 0xFFFFFFFF, 0},
        {R"({"replaceable":false,"locktime":)" + std::to_string(later) + "}", 0xFFFFFFFE, later},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        UniValue options{Json(c.options)};
        options.set_member("add_to_wallet", false);
        const CMutableTransaction tx{Decode(test::CallWalletRpc(
            "/wallet/w", "sendall", {Json(a), UniValue{}, UniValue{}, UniValue{}, options}))};
        ASSERT_EQ(tx.vin.size(), 1u);
        EXPECT_EQ(tx.vin[0].nSequence, c.sequence);
        if (c.locktime) {
            EXPECT_EQ(tx.nLockTime, *c.locktime);
        } else {
            // Anti-fee-sniping: near the tip.
            EXPECT_LE(tx.nLockTime, static_cast<uint32_t>(tip));
            EXPECT_GE(tx.nLockTime + 100, static_cast<uint32_t>(tip));
        }
    }

    // The pool holds the sweep back until the chain reaches its lock time.
    const CMutableTransaction locked{Decode(SendAll(
        *m_w, a, R"({"replaceable":false,"add_to_wallet":false,"locktime":)" + std::to_string(later) + "}"))};
    const CTransactionRef locked_ref{MakeTransactionRef(locked)};
    const MempoolAcceptResult early{m_node.SubmitToPool(locked_ref)};
    EXPECT_EQ(early.m_result_type, MempoolAcceptResult::ResultType::REJECTED);
    EXPECT_EQ(early.m_tx_state.GetRejectReason(), "non-final");
    m_node.MineBlocks(static_cast<int>(later) - tip);
    EXPECT_EQ(m_node.SubmitToPool(locked_ref).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
}

TEST_F(SendAllRpcTest, TheFeeCapCountsWhatLiftingUnconfirmedParentsCosts)
{
    const COutPoint coin{Fund(*m_w)};
    const auto other{Add("other", 8)};
    // A parent paying 1 wendrik per virtual byte or so, its change unconfirmed.
    const CTransactionRef parent{SignedSpend(*m_w, coin, COIN, NewScript(*other), NewScript(*m_w), 150)};
    ASSERT_EQ(m_node.SubmitToPool(parent).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    m_node.SyncWithSignals();

    const std::string a{"[\"" + Address(*other) + "\"]"};
    const FeeRate rate{50000, 1000};
    const CMutableTransaction sweep{Decode(SendAll(*m_w, a, R"({"add_to_wallet":false})", UniValue{50}))};
    ASSERT_EQ(sweep.vin.size(), 1u);
    EXPECT_EQ(sweep.vin[0].prevout.hash, parent->GetHash());
    const CAmount paid{InputsOf(sweep) - OutputsOf(sweep)};
    const std::optional<CAmount> bump{m_node.Chain().combinedBumpFee({sweep.vin[0].prevout}, rate)};
    ASSERT_TRUE(bump);
    ASSERT_GT(*bump, 0);
    // Together the two pay the rate for the whole package.
    const int64_t package_vsize{TransactionVirtualSize(*parent, 0, 0) + TransactionVirtualSize(CTransaction{sweep}, 0, 0)};
    EXPECT_GE(paid + 150, rate.FeeForSize(static_cast<int32_t>(package_vsize)));

    // A cap at the fee for the size alone is not enough.
    const CAmount own{paid - *bump};
    m_w->m_max_tx_fee_default = own;
    EXPECT_EQ(SendAllError(*m_w, a, "{}", UniValue{50}),
              Error(-4, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"));
    m_w->m_max_tx_fee_default = paid;
    EXPECT_TRUE(SendAll(*m_w, a, R"({"add_to_wallet":false})", UniValue{50}).at_key("complete").as_bool());
}

TEST_F(SendAllRpcTest, AnUnknownBumpFeeIsRefusedNotCountedAsZero)
{
    NoBumpFeeChain chain{m_node.Chain()};
    const auto blind{Add("blind", 7, &chain)};
    Fund(*blind);
    EXPECT_EQ(SendAllError(*blind, "[\"" + Address(*m_w) + "\"]", "{}"),
              Error(-4, "Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of "
                        "unconfirmed transactions."));
    // The chain ends with this body: the wallet must let go of it first.
    Detach(blind);
}

TEST_F(SendAllRpcTest, SendMaxLeavesUneconomicOutputsAndLockUnspentsKeepsTheSpentOnesLocked)
{
    const COutPoint big{Fund(*m_w)};
    const auto other{Add("other", 8)};
    // A tiny output of the wallet's own, confirmed.
    const CTransactionRef tiny_tx{SignedSpend(*m_w, big, 500, NewScript(*m_w), NewScript(*m_w))};
    ASSERT_EQ(m_node.SubmitToPool(tiny_tx).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    m_node.MineBlocks(1);
    m_node.SyncWithSignals();
    const COutPoint tiny{tiny_tx->GetHash(), 0};
    const COutPoint change{tiny_tx->GetHash(), 1};
    const std::string a{"[\"" + Address(*other) + "\"]"};

    // At 10 vkp/vB the tiny output costs more than it holds.
    const CMutableTransaction all{Decode(SendAll(*m_w, a, R"({"add_to_wallet":false})", UniValue{10}))};
    EXPECT_EQ(all.vin.size(), 2u);
    const CMutableTransaction max{Decode(SendAll(*m_w, a, R"({"add_to_wallet":false,"send_max":true})", UniValue{10}))};
    ASSERT_EQ(max.vin.size(), 1u);
    EXPECT_EQ(max.vin[0].prevout, change);
    EXPECT_GT(OutputsOf(max), OutputsOf(all));

    // lock_unspents holds every spent outpoint in memory, also when the result is only handed back.
    SendAll(*m_w, a, R"({"add_to_wallet":false,"send_max":true,"lock_unspents":true})", UniValue{10});
    MutexLockScope lock{m_w->cs_wallet};
    EXPECT_TRUE(m_w->IsOutpointLocked(change));
    EXPECT_FALSE(m_w->IsOutpointLocked(tiny));
}
