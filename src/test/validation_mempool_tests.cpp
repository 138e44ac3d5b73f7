/*
 * Drives transactions and packages through mempool acceptance on a regression-test chain and
 * checks the verdicts, the reasons and what the pool then holds. A fixture builds the chain,
 * attaches a pool to its chain state and mines one transaction with many outputs, which the tests
 * then draw on one coin at a time. Small builders turn those coins into spends with a chosen fee,
 * and the fixture submits them singly or as a package. Several tests attach a pool of their own
 * for a while; the chain state holds only a raw pointer, so the fixture's pool must be attached
 * again before the temporary one is destroyed. Later tests add blocks, reorganisations, expiry and
 * trimming, and compare the pool with its own consistency check.
 */
#include <chain.h>
#include <coins.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <kernel/mempool_options.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <random/random.h>
#include <script/script.h>
#include <test/util/chainstate_harness.h>
#include <test/util/mining.h>
#include <txmempool.h>
#include <util/scheduler.h>
#include <util/sync.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using ResultType = MempoolAcceptResult::ResultType;

//! Every test output is a pay-to-witness-script-hash of OP_TRUE: standard, and
//! spendable without a signature.
const std::vector<unsigned char> TRUE_SCRIPT{OP_TRUE};

// A version 0 witness program: OP_0 followed by the 32-byte SHA256 of the witness script. A
// spender must reveal a script with that very hash as the last item of its witness stack.
CScript P2wsh(const std::vector<unsigned char>& witness_script)
{
    std::vector<unsigned char> hash(32);
    SHA256Hasher().Write(witness_script.data(), witness_script.size()).Finalize(hash.data());
    return CScript() << OP_0 << hash;
}

// A coin together with its value, so that a spend can work out its outputs and fee without looking
// the coin up in the chain state.
struct Funds {
    COutPoint outpoint;
    CAmount value{0};
};

/** Spends ins (OP_TRUE witness scripts) into one output per value. */
CMutableTransaction Spend(const std::vector<Funds>& ins, const std::vector<CAmount>& outs, int32_t version = 2,
                          uint32_t sequence = 0xFFFFFFFD)
{
    CMutableTransaction tx;
    tx.version = version;
    // The default sequence 0xFFFFFFFD has its top bit set, which turns relative locks off, yet it
    // is not the final value, so nLockTime still counts. The script signature stays empty; the
    // spend is proved by the witness alone, whose single item is the script itself.
    for (const Funds& in : ins) {
        tx.vin.emplace_back(in.outpoint, CScript(), sequence);
        tx.vin.back().scriptWitness.stack = {TRUE_SCRIPT};
    }
    for (const CAmount value : outs) tx.vout.emplace_back(value, P2wsh(TRUE_SCRIPT));
    return tx;
}

/** One input into one output, paying fee. */
CMutableTransaction Pay(const Funds& in, CAmount fee, int32_t version = 2)
{
    // The fee is whatever the output leaves over: a coin of 50,000 with a fee of 1000 yields one
    // output of 49,000. Nothing here checks that the fee is smaller than the coin.
    return Spend({in}, {in.value - fee}, version);
}

// A mutable transaction stores no hash, so it is converted, and hashed, on each call. An id taken
// before a change to the inputs or outputs no longer names the transaction.
Txid Id(const CMutableTransaction& tx) { return CTransaction{tx}.GetHash(); }
Wtxid Wid(const CMutableTransaction& tx) { return CTransaction{tx}.GetWitnessHash(); }

// Refers to the outputs as they are now; changing tx afterwards changes its txid and leaves the
// returned outpoint pointing at nothing.
Funds Output(const CMutableTransaction& tx, uint32_t n) { return {COutPoint{Id(tx), n}, tx.vout[n].nValue}; }

// The signature-operation cost is passed as 0, so this matches the pool's own size only for spends
// without signature checks, as Spend builds them.
int64_t VirtualSize(const CMutableTransaction& tx)
{
    return TransactionVirtualSize(CTransaction{tx}, 0, DEFAULT_BYTES_PER_SIGOP);
}

// Valid only while a test is running, since GoogleTest has no current test otherwise. The
// fixture's constructor meets that condition.
std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

kernel::MemPoolOptions PoolOptions(bool standard_only = true)
{
    kernel::MemPoolOptions opts;
    // A ratio of 1 makes the pool's consistency check run in full whenever it is called, rather
    // than on a random share of the calls.
    opts.consistency_check_ratio = 1;
    opts.standard_only = standard_only;
    return opts;
}

// The constructor reports bad options through error instead of throwing, so a limit set too low
// shows up here as a test failure with its text.
std::unique_ptr<CTxMemPool> MakePool(const kernel::MemPoolOptions& opts)
{
    bilingual_str error;
    auto pool{std::make_unique<CTxMemPool>(opts, error)};
    EXPECT_TRUE(error.empty()) << error.source_text;
    return pool;
}

/** A regression-test chain with mature coinbases, a pool at its chain state
 *  and a block that fanned one coinbase out into many standard outputs. */
class PoolChainTest : public ::testing::Test
{
protected:
    // Must cover the hungriest test: the one on the size limit can take 80 coins for large
    // transactions and two more afterwards.
    static constexpr int FANOUT{120};

    // Each test gets a new pool and a new chain under its own name. On return the tip is at height
    // 102, the block with the fan-out, and the pool is empty because that transaction was mined
    // without passing through it.
    PoolChainTest() : pool{MakePool(PoolOptions())}, chain{std::make_unique<test::TestChain>("accept_" + TestName())}
    {
        chain->State().m_mempool = pool.get();
        // Heights 1 to 101. The coinbase at height 1 needs 100 blocks on top before it can be
        // spent, which the block at height 102 satisfies.
        blocks = chain->Extend(101);
        const CMutableTransaction from_coinbase{test::TestChain::SpendCoinbase(*blocks.front(), 0)};
        fanout.version = 2;
        fanout.vin = from_coinbase.vin;
        // The division rounds down and the remainder joins the fee. For a coinbase of
        // 5,000,000,000 units each output gets 41,666,583, and the fee becomes 10,040 instead of
        // 10,000.
        const CAmount each{(from_coinbase.vout[0].nValue - 10'000) / FANOUT};
        for (int i = 0; i < FANOUT; ++i) fanout.vout.emplace_back(each, P2wsh(TRUE_SCRIPT));
        EXPECT_TRUE(chain->Process(chain->Mine(nullptr, {fanout}, 0)));
    }

    // The mock time outlives the fixture, so it is cleared here, where it happens even if a failed
    // assertion ended the test early.
    ~PoolChainTest() override { SetMockTimeSeconds(0); }

    // Hands out each fan-out output once, so spends built from separate calls never conflict. A
    // test that wants a conflict keeps the returned coin and spends it twice.
    Funds NextCoin()
    {
        EXPECT_LT(m_next_coin, static_cast<uint32_t>(FANOUT));
        return Output(fanout, m_next_coin++);
    }

    // Goes to whichever pool is attached to the chain state at that moment, so a test can redirect
    // it by swapping m_mempool.
    MempoolAcceptResult Submit(const CMutableTransaction& tx, bool test_accept = false)
    {
        return chain->Manager().SubmitToMempool(MakeTransactionRef(tx), test_accept);
    }

    // Names the fixture's pool explicitly, so unlike Submit it does not follow a swapped
    // m_mempool. The order of txs is kept, and callers list parents before children.
    PackageMempoolAcceptResult SubmitPackage(const std::vector<CMutableTransaction>& txs, bool test_accept = false,
                                             const std::optional<FeeRate>& max_feerate = std::nullopt)
    {
        TxPackage package;
        for (const auto& tx : txs) package.push_back(MakeTransactionRef(tx));
        MutexLockScope lock{cs_main};
        return SubmitPackageToMempool(chain->State(), *pool, package, test_accept, max_feerate);
    }

    bool InPool(const CMutableTransaction& tx) { return pool->exists(Id(tx)); }

    /** Mines txs on the tip. */
    void MineTxs(const std::vector<CMutableTransaction>& txs, uint32_t salt = 0)
    {
        // Inside a helper a failed ASSERT returns from the helper only; the calling test carries
        // on with the tip unchanged.
        ASSERT_TRUE(chain->Process(chain->Mine(nullptr, txs, 0, salt)));
    }

    // Ids are gathered in a set under the pool's lock, so tests can compare contents without
    // depending on the pool's order.
    std::set<Txid> PoolTxids()
    {
        MutexLockScope lock{pool->cs};
        std::set<Txid> txids;
        for (const auto& info : pool->AllTransactionInfos()) txids.insert(info.shared_tx->GetHash());
        return txids;
    }

    // Declared before the chain, so it is destroyed after it, and the raw pointer in the chain
    // state stays valid for as long as the chain exists.
    std::unique_ptr<CTxMemPool> pool;
    std::unique_ptr<test::TestChain> chain;
    std::vector<std::shared_ptr<CBlock>> blocks;
    CMutableTransaction fanout;

private:
    uint32_t m_next_coin{0};
};

/** What a case expects: a result type and, for a refusal, code, reason and
 *  the start of the debug message. */
struct Expected {
    // The other members have defaults, so a case that expects acceptance gives the type alone.
    ResultType type;
    TxValidationResult code{TxValidationResult::TX_RESULT_NONE};
    std::string reason{};
    std::string debug_prefix{};
};

// The cases are functions that receive the fixture by reference. Protected members cannot be
// reached through a base-class reference, so the using declarations make them public.
class AcceptanceTable : public PoolChainTest
{
public:
    using PoolChainTest::NextCoin;
    using PoolChainTest::Submit;
    using PoolChainTest::SubmitPackage;
    using PoolChainTest::blocks;
    using PoolChainTest::chain;
    using PoolChainTest::fanout;
    using PoolChainTest::pool;

    /** Submits through a pool that relays non-standard transactions. */
    MempoolAcceptResult SubmitNonStandard(const CMutableTransaction& tx)
    {
        // This pool starts empty and lives for one submission. It does not see what earlier cases
        // left in the fixture's pool, and the fixture's pool does not change. The pointer is put
        // back before the temporary pool goes out of scope.
        auto lax{MakePool(PoolOptions(/*standard_only=*/false))};
        chain->State().m_mempool = lax.get();
        MempoolAcceptResult result{Submit(tx)};
        chain->State().m_mempool = pool.get();
        return result;
    }
};

// One row of the table: run does its own set-up and returns the single result to be judged, while
// the name appears in failure messages.
struct AcceptanceCase {
    std::string name;
    std::function<MempoolAcceptResult(AcceptanceTable&)> run;
    Expected expected;
};

// Takes the transaction by value, so the caller's copy is untouched. Replacing the output does not
// spoil the input, because no signature commits to it.
CMutableTransaction WithOutputScriptOf(CMutableTransaction tx, const CScript& script)
{
    tx.vout[0].scriptPubKey = script;
    return tx;
}

// Legacy counting charges each OP_CHECKSIG in an output script one operation, and the cost is four
// times that: 4000 of them cost 16000, and 4001 cost 16004, one step past the limit.
CScript RepeatedChecksig(int count)
{
    CScript script;
    for (int i = 0; i < count; ++i) script << OP_CHECKSIG;
    return script;
}

/** A one-input transaction whose serialisation without witness is size bytes (60 or more). */
CMutableTransaction OfNonWitnessSize(const Funds& in, size_t size)
{
    // Starts without outputs; the only one added has value 0, so the whole coin goes to the fee
    // and no fee rule can get in the way of the size rule.
    CMutableTransaction tx{Spend({in}, {})};
    // 4 version + 1 + 41 input + 1 + 8 value + 1 script length + 4 lock time.
    const size_t script_size{size - 60};
    // The two bytes taken off are OP_RETURN and the push length. For a size of 64 the script has 4
    // bytes, so 2 bytes of data; for 65 it has 5, so 3 bytes of data.
    CScript null_data{CScript() << OP_RETURN};
    null_data << std::vector<unsigned char>(script_size - 2, 0x42);
    tx.vout.emplace_back(0, null_data);
    return tx;
}

// All cases share one fixture and run in order, so accepted transactions stay in the pool for the
// later ones. They do not disturb each other because each draws its own coins.
TEST_F(AcceptanceTable, EachRuleAcceptsOrRefusesWithItsCodeAndReason)
{
    using R = TxValidationResult;
    const std::vector<AcceptanceCase> cases{
        {"a standard spend", [](AcceptanceTable& a) { return a.Submit(Pay(a.NextCoin(), 1000)); },
         {ResultType::ACCEPTED}},
        {"a coinbase",
         [](AcceptanceTable& a) {
             CMutableTransaction coinbase;
             // The null outpoint is what marks a coinbase. The two small numbers make a script of
             // two bytes, the shortest a coinbase may have, so the transaction is well formed and
             // is refused for being a coinbase.
             coinbase.vin.emplace_back(COutPoint{}, CScript() << 1 << 2);
             coinbase.vout.emplace_back(1000, P2wsh(TRUE_SCRIPT));
             return a.Submit(coinbase);
         },
         {ResultType::REJECTED, R::TX_CONSENSUS, "coinbase"}},
        {"a non-standard output script",
         [](AcceptanceTable& a) {
             return a.Submit(WithOutputScriptOf(Pay(a.NextCoin(), 1000), CScript() << OP_TRUE));
         },
         {ResultType::REJECTED, R::TX_NONSTANDARD, "scriptpubkey"}},
        {"a dust output on a paying transaction",
         [](AcceptanceTable& a) {
             const Funds in{a.NextCoin()};
             // The fee is 2000 - 100 = 1900. Dust is tolerated only on a transaction that pays
             // nothing, so it is the fee that makes this one fail.
             return a.Submit(Spend({in}, {in.value - 2000, 100}));
         },
         {ResultType::REJECTED, R::TX_NONSTANDARD, "dust", "tx with dust output must be 0-fee"}},
        {"a transaction over the standard weight",
         [](AcceptanceTable& a) {
             const Funds in{a.NextCoin()};
             // An output takes 43 bytes: 8 for the value, 1 for the length and 34 for the script.
             // 2400 of them make 103,200 bytes, or a weight of 412,800, above the standard
             // 400,000.
             return a.Submit(Spend({in}, std::vector<CAmount>(2400, 10'000)));
         },
         {ResultType::REJECTED, R::TX_NONSTANDARD, "tx-size"}},
        {"64 bytes without witness",
         [](AcceptanceTable& a) {
             return a.Submit(OfNonWitnessSize(a.NextCoin(), 64));
         },
         {ResultType::REJECTED, R::TX_NONSTANDARD, "tx-size-small"}},
        {"64 bytes without witness, non-standard relay on",
         [](AcceptanceTable& a) {
             // The same refusal as through the strict pool: the lower size limit still holds when
             // non-standard transactions are relayed.
             return a.SubmitNonStandard(OfNonWitnessSize(a.NextCoin(), 64));
         },
         {ResultType::REJECTED, R::TX_NONSTANDARD, "tx-size-small"}},
        {"65 bytes without witness",
         [](AcceptanceTable& a) {
             return a.Submit(OfNonWitnessSize(a.NextCoin(), 65));
         },
         {ResultType::ACCEPTED}},
        {"a signature-operation cost of 16000",
         [](AcceptanceTable& a) {
             // The output script is itself non-standard, so only the lax pool gets as far as
             // counting operations. The cost also raises the virtual size used for the fee, which
             // is why this pays 100,000 and not 1000.
             return a.SubmitNonStandard(WithOutputScriptOf(Pay(a.NextCoin(), 100'000), RepeatedChecksig(4000)));
         },
         {ResultType::ACCEPTED}},
        {"a signature-operation cost of 16004",
         [](AcceptanceTable& a) {
             return a.SubmitNonStandard(WithOutputScriptOf(Pay(a.NextCoin(), 100'000), RepeatedChecksig(4001)));
         },
         {ResultType::REJECTED, R::TX_NONSTANDARD, "bad-txns-too-many-sigops", "16004"}},
        {"no fee",
         [](AcceptanceTable& a) {
             return a.Submit(Pay(a.NextCoin(), 0));
         },
         {ResultType::REJECTED, R::TX_FEE_RETRY, "min relay fee not met", "0 < "}},
        {"a fee one below the relay floor",
         [](AcceptanceTable& a) {
             const Funds in{a.NextCoin()};
             // The size is measured on a spend with fee 0. That is exact for the final one too,
             // since an output value takes 8 bytes whatever it is. This and the next fee case pin
             // both sides of the boundary.
             const CAmount floor{FeeRate{DEFAULT_MIN_RELAY_TX_FEE, 1000}.FeeForSize(VirtualSize(Pay(in, 0)))};
             return a.Submit(Pay(in, floor - 1));
         },
         {ResultType::REJECTED, R::TX_FEE_RETRY, "min relay fee not met"}},
        {"a fee exactly at the relay floor",
         [](AcceptanceTable& a) {
             const Funds in{a.NextCoin()};
             const CAmount floor{FeeRate{DEFAULT_MIN_RELAY_TX_FEE, 1000}.FeeForSize(VirtualSize(Pay(in, 0)))};
             return a.Submit(Pay(in, floor));
         },
         {ResultType::ACCEPTED}},
        {"an unknown input",
         [](AcceptanceTable& a) {
             const Funds missing{COutPoint{Txid::FromUint256(uint256::ONE), 0}, 1'000'000};
             return a.Submit(Pay(missing, 1000));
         },
         {ResultType::REJECTED, R::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent"}},
        {"a transaction already confirmed",
         [](AcceptanceTable& a) {
             // The input of this transaction is spent, by itself, yet the answer must be that it
             // is known and not that its input is missing.
             return a.Submit(a.fanout);
         },
         {ResultType::REJECTED, R::TX_ALREADY_KNOWN, "txn-already-known"}},
        {"a lock time two blocks ahead",
         [](AcceptanceTable& a) {
             CMutableTransaction tx{Pay(a.NextCoin(), 1000)};
             // With the tip at 102 the lock time is 104, so block 105 is the first that may hold
             // it, while the pool judges for block 103. The lock counts because the default
             // sequence is not final.
             tx.nLockTime = static_cast<uint32_t>(a.chain->Tip()->nHeight + 2);
             return a.Submit(tx);
         },
         {ResultType::REJECTED, R::TX_SPEND_TOO_EARLY, "non-final"}},
        {"a relative lock of 50 blocks on a young coin",
         [](AcceptanceTable& a) {
             const Funds in{a.NextCoin()};
             // The coin confirmed at height 102, so a lock of 50 blocks lets it move at height 152
             // at the earliest. Relative locks need version 2 or higher and a sequence without the
             // top bit, hence the explicit arguments.
             return a.Submit(Spend({in}, {in.value - 1000}, 2, 50));
         },
         {ResultType::REJECTED, R::TX_SPEND_TOO_EARLY, "non-BIP68-final"}},
        {"a transaction already in the pool",
         [](AcceptanceTable& a) {
             const CMutableTransaction tx{Pay(a.NextCoin(), 1000)};
             EXPECT_EQ(a.Submit(tx).m_result_type, ResultType::ACCEPTED);
             return a.Submit(tx);
         },
         {ResultType::REJECTED, R::TX_ALREADY_KNOWN, "txn-already-in-mempool"}},
        {"the txid of a pool transaction with another witness",
         [](AcceptanceTable& a) {
             CMutableTransaction tx{Pay(a.NextCoin(), 1000)};
             EXPECT_EQ(a.Submit(tx).m_result_type, ResultType::ACCEPTED);
             // The witness is not part of the txid, so the txid stays the same while the witness
             // id changes. The new item goes in front because the witness script has to stay last.
             tx.vin[0].scriptWitness.stack.insert(tx.vin[0].scriptWitness.stack.begin(), std::vector<unsigned char>{0x01});
             return a.Submit(tx);
         },
         {ResultType::REJECTED, R::TX_ALREADY_KNOWN, "txn-same-nonwitness-data-in-mempool"}},
        {"a spend of a bare anyone-can-spend coinbase",
         [](AcceptanceTable& a) {
             // The coinbase at height 2 has matured, so its age is no obstacle; the refusal comes
             // from the form of the script being spent.
             const CBlock& block{*a.blocks[1]};
             CMutableTransaction tx;
             tx.version = 2;
             tx.vin.emplace_back(COutPoint{block.vtx[0]->GetHash(), 0});
             tx.vout.emplace_back(block.vtx[0]->vout[0].nValue - 10'000, P2wsh(TRUE_SCRIPT));
             return a.Submit(tx);
         },
         {ResultType::REJECTED, R::TX_NONSTANDARD_INPUTS, "bad-txns-nonstandard-inputs"}},
        {"an oversized witness stack item",
         [](AcceptanceTable& a) {
             CMutableTransaction tx{Pay(a.NextCoin(), 1000)};
             // 81 bytes is one more than the standard limit for a stack item of such a spend.
             // Consensus allows far more, so this is a matter of relay policy.
             tx.vin[0].scriptWitness.stack.insert(tx.vin[0].scriptWitness.stack.begin(),
                                                  std::vector<unsigned char>(81, 1));
             return a.Submit(tx);
         },
         {ResultType::REJECTED, R::TX_WITNESS_ALTERED, "bad-witness-nonstandard"}},
        {"a witness script that does not match",
         [](AcceptanceTable& a) {
             CMutableTransaction tx{Pay(a.NextCoin(), 1000)};
             // The hash of this script differs from the one in the output, so script checking
             // fails before the script runs.
             tx.vin[0].scriptWitness.stack = {{OP_2}};
             return a.Submit(tx);
         },
         {ResultType::REJECTED, R::TX_NONSTANDARD, "mempool-script-verify-flag-failed ("}},
        {"a witness spend without its witness",
         [](AcceptanceTable& a) {
             CMutableTransaction tx{Pay(a.NextCoin(), 1000)};
             // The reason starts like that of a wrong script. Only the code tells a stripped
             // witness from an invalid one.
             tx.vin[0].scriptWitness.stack.clear();
             return a.Submit(tx);
         },
         {ResultType::REJECTED, R::TX_WITNESS_REMOVED, "mempool-script-verify-flag-failed ("}},
        {"a replacement spending its own conflict",
         [](AcceptanceTable& a) {
             const Funds first{a.NextCoin()};
             const Funds second{a.NextCoin()};
             const CMutableTransaction parent{Spend({first, second}, {first.value + second.value - 1000})};
             EXPECT_EQ(a.Submit(parent).m_result_type, ResultType::ACCEPTED);
             // Spending first conflicts with the parent, which would have to leave the pool, but
             // the other input is an output of that same parent. No fee could make both hold.
             return a.Submit(Spend({first, Output(parent, 0)}, {first.value + parent.vout[0].nValue - 50'000}));
         },
         {ResultType::REJECTED, R::TX_CONSENSUS, "bad-txns-spends-conflicting-tx"}},
        {"a version-3 child of a version-2 pool transaction",
         [](AcceptanceTable& a) {
             const CMutableTransaction parent{Pay(a.NextCoin(), 1000)};
             EXPECT_EQ(a.Submit(parent).m_result_type, ResultType::ACCEPTED);
             return a.Submit(Pay(Output(parent, 0), 1000, /*version=*/3));
         },
         {ResultType::REJECTED, R::TX_POOL_POLICY, "TRUC-violation", "version=3 tx "}},
        {"a fee rate equal to the client's maximum",
         [](AcceptanceTable& a) {
             const Funds in{a.NextCoin()};
             // A limit of 10,000 per 1000 virtual bytes is 10 per byte, so ten times the size hits
             // it exactly and is still accepted. The next case adds a single unit and is refused.
             const CMutableTransaction tx{Pay(in, VirtualSize(Pay(in, 0)) * 10)};
             return a.SubmitPackage({tx}, false, FeeRate{10'000, 1000}).m_tx_results.at(Wid(tx));
         },
         {ResultType::ACCEPTED}},
        {"a fee rate above the client's maximum",
         [](AcceptanceTable& a) {
             const Funds in{a.NextCoin()};
             const CMutableTransaction tx{Pay(in, VirtualSize(Pay(in, 0)) * 10 + 1)};
             return a.SubmitPackage({tx}, false, FeeRate{10'000, 1000}).m_tx_results.at(Wid(tx));
         },
         {ResultType::REJECTED, R::TX_POOL_POLICY, "max feerate exceeded"}},
        {"a conflict where replacement is not allowed",
         [](AcceptanceTable& a) {
             const Funds in{a.NextCoin()};
             EXPECT_EQ(a.Submit(Pay(in, 1000)).m_result_type, ResultType::ACCEPTED);
             const CMutableTransaction rival{Pay(in, 5000)};
             // The rival pays 5000 against 1000, so the fee is not what stops it: a package that
             // is only tested may not replace anything. The package state carries a general reason
             // and the details sit in the result for the transaction.
             const auto outcome{a.SubmitPackage({rival}, /*test_accept=*/true)};
             EXPECT_EQ(outcome.m_package_state.GetRejectReason(), "transaction failed");
             return outcome.m_tx_results.at(Wid(rival));
         },
         {ResultType::REJECTED, R::TX_POOL_POLICY, "bip125-replacement-disallowed"}},
    };

    for (const AcceptanceCase& c : cases) {
        // Taken anew for each case, because accepted cases leave the pool larger.
        const size_t pool_size_before{pool->size()};
        const MempoolAcceptResult result{c.run(*this)};
        EXPECT_EQ(result.m_result_type, c.expected.type) << c.name << ": " << result.m_tx_state.Describe();
        if (c.expected.type == ResultType::ACCEPTED) {
            EXPECT_TRUE(result.m_tx_state.IsValid()) << c.name;
            EXPECT_TRUE(result.m_virtual_size && result.m_base_fee && result.m_feerate_used) << c.name;
            continue;
        }
        EXPECT_EQ(result.m_tx_state.GetResult(), c.expected.code) << c.name;
        // Compares only the beginning, since script failures continue with text that depends on
        // the error. An empty expectation matches whatever is there, which leaves the debug
        // message unchecked in cases that give none.
        EXPECT_EQ(result.m_tx_state.GetRejectReason().substr(0, c.expected.reason.size()), c.expected.reason)
            << c.name << ": " << result.m_tx_state.Describe();
        EXPECT_EQ(result.m_tx_state.GetDebugMessage().substr(0, c.expected.debug_prefix.size()),
                  c.expected.debug_prefix)
            << c.name << ": " << result.m_tx_state.Describe();
        // A refusal for fees says what rate was judged, so that a package may retry it.
        EXPECT_EQ(result.m_feerate_used.has_value(), c.expected.code == R::TX_FEE_RETRY) << c.name;
        // Only the set-up of a case may have added to the pool.
        EXPECT_LE(pool->size(), pool_size_before + 1) << c.name;
    }
}

// The chain has no pool attached. Its only coinbase is also far from mature, so the expected
// reason shows that the lack of a pool is reported before the transaction itself is judged.
TEST(AcceptanceEntryPoints, WithoutAPoolSubmissionIsRefusedWithNoMempool)
{
    test::TestChain chain{"accept_no_pool"};
    const auto funding{chain.Extend(1)};
    const MempoolAcceptResult result{chain.Manager().SubmitToMempool(
        MakeTransactionRef(test::TestChain::SpendCoinbase(*funding[0], 1000)), false)};
    EXPECT_EQ(result.m_result_type, ResultType::REJECTED);
    EXPECT_EQ(result.m_tx_state.GetResult(), TxValidationResult::TX_NO_POOL);
    EXPECT_EQ(result.m_tx_state.GetRejectReason(), "no-mempool");
    EXPECT_EQ(result.m_tx_state.GetDebugMessage(), "");
}

// A dry run gives the full result: fee, size, rate and the ids that the rate covers. The real
// submission afterwards would be refused as already known if the dry run had left the transaction
// behind.
TEST_F(PoolChainTest, TestAcceptanceJudgesWithoutChangingThePool)
{
    const CMutableTransaction tx{Pay(NextCoin(), 1000)};
    const MempoolAcceptResult result{Submit(tx, /*test_accept=*/true)};
    ASSERT_EQ(result.m_result_type, ResultType::ACCEPTED) << result.m_tx_state.Describe();
    EXPECT_EQ(*result.m_base_fee, 1000);
    EXPECT_EQ(*result.m_virtual_size, VirtualSize(tx));
    EXPECT_EQ(result.m_feerate_used, (FeeRate{1000, static_cast<int32_t>(VirtualSize(tx))}));
    EXPECT_EQ(*result.m_feerate_wtxids, std::vector<Wtxid>{Wid(tx)});
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_EQ(Submit(tx).m_result_type, ResultType::ACCEPTED);
    EXPECT_EQ(pool->size(), 1u);
}

/** Records the pool's addition events. */
class AdditionRecorder : public CValidationInterface
{
public:
    std::vector<std::pair<NewMempoolTransactionInfo, uint64_t>> added;

protected:
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t sequence) override
    {
        added.emplace_back(info, sequence);
    }
};

// Uses a second pool wired to validation signals, since the fixture's pool has none.
TEST_F(PoolChainTest, AnAcceptedTransactionIsAnnouncedOnceATestedOneNever)
{
    CScheduler scheduler;
    // No thread serves the scheduler here, so events wait until RunPendingCallbacks is called,
    // which therefore has to come before each look at the recorder. The signals object is declared
    // before the pool that points to it and so outlives it.
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    AdditionRecorder recorder;
    signals.RegisterValidationInterface(&recorder);
    kernel::MemPoolOptions opts{PoolOptions()};
    opts.signals = &signals;
    auto announcing{MakePool(opts)};
    chain->State().m_mempool = announcing.get();

    const CMutableTransaction tx{Pay(NextCoin(), 1000)};
    EXPECT_EQ(Submit(tx, /*test_accept=*/true).m_result_type, ResultType::ACCEPTED);
    signals.RunPendingCallbacks();
    EXPECT_TRUE(recorder.added.empty());

    // The counter holds the number that the next event will take. The addition must carry exactly
    // this value and move the counter on by one.
    const uint64_t sequence{announcing->GetSequence()};
    ASSERT_EQ(Submit(tx).m_result_type, ResultType::ACCEPTED);
    signals.RunPendingCallbacks();
    ASSERT_EQ(recorder.added.size(), 1u);
    const auto& [info, event_sequence]{recorder.added.front()};
    EXPECT_EQ(info.m_tx->GetHash(), Id(tx));
    EXPECT_EQ(info.m_base_fee, 1000);
    EXPECT_EQ(info.m_virtual_size, VirtualSize(tx));
    EXPECT_EQ(info.m_arrival_height, static_cast<uint32_t>(chain->Tip()->nHeight));
    EXPECT_FALSE(info.m_skip_limits || info.m_in_package_submission);
    // The coin spent is a confirmed fan-out output, so nothing in the pool is a parent.
    EXPECT_TRUE(info.m_no_pool_parents);
    EXPECT_EQ(event_sequence, sequence);
    EXPECT_EQ(announcing->GetSequence(), sequence + 1);

    // With witness data only the witness id finds the transaction.
    EXPECT_TRUE(announcing->exists(Wid(tx)));
    // The txid's bytes read as a witness id. The two ids differ for a transaction with a witness,
    // so the lookup must not confuse them.
    EXPECT_FALSE(announcing->exists(Wtxid::FromUint256(Id(tx).ToUint256())));
    signals.RemoveSubscriber(&recorder);
    chain->State().m_mempool = pool.get();
}

// Three rivals for one coin pass through the replacement rules in turn. The first two must leave
// the original in place, or the third would have nothing to replace.
TEST_F(PoolChainTest, ReplacementIsJudgedByFeesAndTheFeerateDiagram)
{
    const Funds in{NextCoin()};
    const CMutableTransaction original{Pay(in, 1000)};
    ASSERT_EQ(Submit(original).m_result_type, ResultType::ACCEPTED);

    // One unit more does not pay for the replacement's own relay.
    const MempoolAcceptResult same_fee{Submit(Pay(in, 1001))};
    EXPECT_EQ(same_fee.m_tx_state.GetResult(), TxValidationResult::TX_FEE_RETRY);
    EXPECT_EQ(same_fee.m_tx_state.GetRejectReason(), "insufficient fee");
    EXPECT_NE(same_fee.m_tx_state.GetDebugMessage().find("not enough additional fees to relay"), std::string::npos)
        << same_fee.m_tx_state.GetDebugMessage();

    // More fee in total, but a much lower rate: the pool's diagram gets worse.
    std::vector<CAmount> many(30, 100'000);
    // The outputs add up to the coin less 1500, so the fee beats the original by 500, enough to
    // get past the check on additional fees. Spread over about 1343 virtual bytes that is roughly
    // 1.1 per byte, against about 10 for the original's 1000 over 96.
    many.front() = in.value - 1500 - 29 * 100'000;
    const MempoolAcceptResult worse{Submit(Spend({in}, many))};
    EXPECT_EQ(worse.m_tx_state.GetResult(), TxValidationResult::TX_FEE_RETRY) << worse.m_tx_state.Describe();
    EXPECT_EQ(worse.m_tx_state.GetRejectReason(), "replacement-failed");
    EXPECT_EQ(worse.m_tx_state.GetDebugMessage(), "insufficient feerate: does not improve feerate diagram");
    EXPECT_TRUE(InPool(original));

    const CMutableTransaction better{Pay(in, 2000)};
    const MempoolAcceptResult taken{Submit(better)};
    ASSERT_EQ(taken.m_result_type, ResultType::ACCEPTED) << taken.m_tx_state.Describe();
    ASSERT_EQ(taken.m_replaced.size(), 1u);
    EXPECT_EQ(taken.m_replaced.front()->GetHash(), Id(original));
    EXPECT_FALSE(InPool(original));
    EXPECT_TRUE(InPool(better));
}

// A parent without a fee is refused when submitted alone. That refusal permits another try, in
// which both are judged at their joint rate: 5000 over the sum of the two sizes. Both results
// report that same rate and list both ids.
TEST_F(PoolChainTest, AChildPaysForAParentBelowTheFloor)
{
    const CMutableTransaction parent{Pay(NextCoin(), 0)};
    const CMutableTransaction child{Pay(Output(parent, 0), 5000)};
    const PackageMempoolAcceptResult outcome{SubmitPackage({parent, child})};
    ASSERT_TRUE(outcome.m_package_state.IsValid()) << outcome.m_package_state.Describe();
    const FeeRate package_rate{5000, static_cast<int32_t>(VirtualSize(parent) + VirtualSize(child))};
    const std::vector<Wtxid> both{Wid(parent), Wid(child)};
    for (const auto& tx : {parent, child}) {
        const MempoolAcceptResult& result{outcome.m_tx_results.at(Wid(tx))};
        EXPECT_EQ(result.m_result_type, ResultType::ACCEPTED) << result.m_tx_state.Describe();
        EXPECT_EQ(result.m_feerate_used, package_rate);
        EXPECT_EQ(*result.m_feerate_wtxids, both);
        EXPECT_TRUE(InPool(tx));
    }
    // Submitted again, both are pool entries with their size and fee.
    const PackageMempoolAcceptResult again{SubmitPackage({parent, child})};
    // Results are still looked up by witness id, but the type now says that the transaction was
    // there already, not that it was accepted anew.
    EXPECT_EQ(again.m_tx_results.at(Wid(parent)).m_result_type, ResultType::MEMPOOL_ENTRY);
    EXPECT_EQ(*again.m_tx_results.at(Wid(child)).m_base_fee, 5000);
}

TEST_F(PoolChainTest, PackageShapesAndEphemeralDust)
{
    // Two unrelated transactions are no child with its parents.
    const PackageMempoolAcceptResult unrelated{SubmitPackage({Pay(NextCoin(), 1000), Pay(NextCoin(), 1000)})};
    EXPECT_EQ(unrelated.m_package_state.GetResult(), PackageValidationCode::PACKAGE_POLICY);
    EXPECT_EQ(unrelated.m_package_state.GetRejectReason(), "package-not-child-with-parents");
    // The shape is checked for the package as a whole, so no transaction was judged and no single
    // result exists.
    EXPECT_TRUE(unrelated.m_tx_results.empty());

    // A fee-free parent with dust: its child must spend the dust too.
    const Funds in{NextCoin()};
    // The second output is worth 0 and therefore dust. The first returns the full value of the
    // coin, so the fee is 0, as dust requires, and the child has to pay for both.
    const CMutableTransaction dusty{Spend({in}, {in.value, 0})};
    const CMutableTransaction ignores_dust{Pay(Output(dusty, 0), 5000)};
    const PackageMempoolAcceptResult refused{SubmitPackage({dusty, ignores_dust})};
    EXPECT_EQ(refused.m_package_state.GetRejectReason(), "unspent-dust") << refused.m_package_state.Describe();
    // The parent has the dust, but the blame falls on the child, which had to spend it and did
    // not.
    const MempoolAcceptResult& child_result{refused.m_tx_results.at(Wid(ignores_dust))};
    EXPECT_EQ(child_result.m_tx_state.GetResult(), TxValidationResult::TX_POOL_POLICY);
    EXPECT_EQ(child_result.m_tx_state.GetRejectReason(), "missing-ephemeral-spends");
    EXPECT_FALSE(InPool(dusty));

    // The dust adds nothing to the inputs, so the fee is again 5000. The only difference from the
    // refused child is the extra input.
    const CMutableTransaction spends_dust{
        Spend({Output(dusty, 0), Output(dusty, 1)}, {dusty.vout[0].nValue - 5000})};
    const PackageMempoolAcceptResult taken{SubmitPackage({dusty, spends_dust})};
    EXPECT_TRUE(taken.m_package_state.IsValid()) << taken.m_package_state.Describe();
    EXPECT_TRUE(InPool(dusty) && InPool(spends_dust));
}

// The package pays 21,000 in total against the 2000 of the transaction it pushes out, although its
// parent alone offers only 1000.
TEST_F(PoolChainTest, AParentAndChildReplaceTheirConflictAtThePackageRate)
{
    const Funds in{NextCoin()};
    const CMutableTransaction original{Pay(in, 2000)};
    ASSERT_EQ(Submit(original).m_result_type, ResultType::ACCEPTED);

    // Alone the new parent pays too little to replace; with its child it pays enough.
    const CMutableTransaction parent{Pay(in, 1000)};
    const CMutableTransaction child{Pay(Output(parent, 0), 20'000)};
    const PackageMempoolAcceptResult outcome{SubmitPackage({parent, child})};
    ASSERT_TRUE(outcome.m_package_state.IsValid()) << outcome.m_package_state.Describe();
    const MempoolAcceptResult& parent_result{outcome.m_tx_results.at(Wid(parent))};
    // The replaced transaction is listed with the parent, because the parent spends the contested
    // coin; the child conflicts with nothing.
    ASSERT_EQ(parent_result.m_replaced.size(), 1u);
    EXPECT_EQ(parent_result.m_replaced.front()->GetHash(), Id(original));
    EXPECT_FALSE(InPool(original));
    EXPECT_TRUE(InPool(parent) && InPool(child));

    // A package of three is no parent-and-child replacement.
    const CMutableTransaction rival_parent{Spend({in}, {in.value / 2, in.value / 2 - 500})};
    const CMutableTransaction rival_child{Pay(Output(rival_parent, 0), 500)};
    // It spends from both others, so the three still count as a child with its parents. Its fee is
    // the whole output of the middle transaction, nearly half the coin, so the refusal cannot be
    // due to fees. The parent and child already in the pool must survive the attempt.
    const CMutableTransaction rival_grandchild{
        Spend({Output(rival_child, 0), Output(rival_parent, 1)}, {rival_parent.vout[1].nValue})};
    const PackageMempoolAcceptResult three{SubmitPackage({rival_parent, rival_child, rival_grandchild})};
    EXPECT_FALSE(three.m_package_state.IsValid());
    EXPECT_TRUE(InPool(parent) && InPool(child));
}

// Fills a small pool until it first evicts something, then probes the border between evicted and
// kept rates, and last the floor that eviction leaves behind.
TEST_F(PoolChainTest, TheSizeLimitEvictsTheLowestRateFirstAndRaisesTheFloor)
{
    kernel::MemPoolOptions opts{PoolOptions()};
    opts.max_pool_bytes = 4'100'000; // the least a pool accepts with the default cluster size
    auto small{MakePool(opts)};
    chain->State().m_mempool = small.get();

    // Large transactions, each paying a higher rate than the one before.
    std::vector<CMutableTransaction> big;
    // Builds transactions of equal size, 2000 outputs each, so comparing fees is the same as
    // comparing rates. The first output absorbs the fee: with the top fee of 8,000,000 and
    // 29,985,000 in the other outputs, a coin of 41,666,583 still leaves 3,681,583 for it.
    const auto big_paying{[&](CAmount fee) {
        const Funds in{NextCoin()};
        std::vector<CAmount> outs(2000, 15'000);
        outs.front() = in.value - fee - 1999 * 15'000;
        return Spend({in}, outs);
    }};
    // Each accepted transaction adds one to both sizes, so the loop ends at the first eviction.
    // The newest always pays the highest rate, which is why it must be accepted even when it
    // pushes out another.
    for (int i = 0; i < 80 && small->size() == big.size(); ++i) {
        big.push_back(big_paying((i + 1) * 100'000));
        const MempoolAcceptResult result{Submit(big.back())};
        ASSERT_EQ(result.m_result_type, ResultType::ACCEPTED) << result.m_tx_state.Describe();
    }
    ASSERT_LT(small->size(), big.size()) << "the pool never reached its limit";
    // The lowest rates went first.
    size_t evicted{0};
    while (!small->exists(Id(big[evicted]))) ++evicted;
    ASSERT_GT(evicted, 0u);
    // With the first survivor at index evicted, all later ones must be present too. A gap would
    // mean that a higher rate left before a lower one.
    for (size_t i = evicted; i < big.size(); ++i) EXPECT_TRUE(small->exists(Id(big[i]))) << i;

    // A rate between the evicted and the kept ones enters and is trimmed at once.
    const CMutableTransaction squeezed{big_paying(static_cast<CAmount>(evicted) * 100'000 + 50'000)};
    const MempoolAcceptResult full{Submit(squeezed)};
    EXPECT_EQ(full.m_result_type, ResultType::REJECTED);
    EXPECT_EQ(full.m_tx_state.GetResult(), TxValidationResult::TX_FEE_RETRY) << full.m_tx_state.Describe();
    EXPECT_EQ(full.m_tx_state.GetRejectReason(), "mempool full");
    EXPECT_TRUE(full.m_feerate_used.has_value());
    EXPECT_FALSE(small->exists(Id(squeezed)));

    // The floor rose above what the evicted transactions paid.
    const CMutableTransaction cheap{Pay(NextCoin(), 100)};
    const MempoolAcceptResult below{Submit(cheap)};
    EXPECT_EQ(below.m_tx_state.GetRejectReason(), "mempool min fee not met") << below.m_tx_state.Describe();
    chain->State().m_mempool = pool.get();
}

/** Fresh acceptance of txs, in order, into a new pool on the same chain state. */
std::set<Txid> FreshAcceptance(CTxMemPool& real_pool, test::TestChain& chain, const std::vector<CTransactionRef>& txs)
{
    // Works by attaching a new pool to the same chain state for the length of the call. The caller
    // passes in the pool to attach again at the end, which happens before the temporary one is
    // destroyed.
    auto fresh{MakePool(PoolOptions())};
    chain.State().m_mempool = fresh.get();
    std::set<Txid> accepted;
    for (const CTransactionRef& tx : txs) {
        // A refusal only leaves the transaction out of the result. Parents must come before their
        // children in txs, or the children are refused for missing inputs.
        if (chain.Manager().SubmitToMempool(tx, false).m_result_type == ResultType::ACCEPTED) accepted.insert(tx->GetHash());
    }
    chain.State().m_mempool = &real_pool;
    return accepted;
}

// The pool that lived through the changes must hold the same set as a new pool offered the
// survivors on the final chain state.
TEST_F(PoolChainTest, AfterABlockAndAReorganisationThePoolIsAFreshAcceptanceOfTheSurvivors)
{
    std::vector<CMutableTransaction> txs;
    const CMutableTransaction parent{Spend({NextCoin()}, {10'000'000, 10'000'000})};
    const CMutableTransaction child{Pay(Output(parent, 0), 5000)};
    const Funds contested{NextCoin()};
    const CMutableTransaction loses{Pay(contested, 3000)};
    const CMutableTransaction lone{Pay(NextCoin(), 4000)};
    for (const auto& tx : {parent, child, loses, lone}) ASSERT_EQ(Submit(tx).m_result_type, ResultType::ACCEPTED);

    // The block confirms the parent and a rival of one pool transaction.
    const CMutableTransaction wins{Pay(contested, 100)};
    // Remembered before the block is mined, since the rival branch has to start beneath it.
    const CBlockIndex* fork_point{chain->Tip()};
    MineTxs({parent, wins});
    // The parent left because it was confirmed, and loses because the block spent its coin another
    // way. The child stays, now spending a confirmed output.
    EXPECT_EQ(PoolTxids(), (std::set<Txid>{Id(child), Id(lone)}));

    // A longer empty branch takes the block off again: its transactions come back.
    const auto side1{chain->Mine(fork_point, {}, 0, 7)};
    // At this point both branches are equally long and the block seen first remains the tip. Only
    // the second side block makes the branch longer and triggers the switch.
    ASSERT_TRUE(chain->Process(side1));
    const CBlockIndex* side1_entry{chain->Lookup(side1->GetHash())};
    ASSERT_TRUE(chain->Process(chain->Mine(side1_entry, {}, 0, 7)));
    ASSERT_EQ(chain->Tip()->pprev, side1_entry);
    const std::set<Txid> after_reorg{PoolTxids()};
    // The parent and wins return from the disconnected block. The transaction that lost its coin
    // does not: it was removed from the pool, and wins claims the coin again.
    EXPECT_EQ(after_reorg, (std::set<Txid>{Id(parent), Id(wins), Id(child), Id(lone)}));

    std::vector<CTransactionRef> survivors;
    // Parent before child, as the replay submits them in this order.
    for (const auto& tx : {parent, wins, child, lone}) survivors.push_back(MakeTransactionRef(tx));
    EXPECT_EQ(FreshAcceptance(*pool, *chain, survivors), after_reorg);
    {
        MutexLockScope lock{cs_main};
        // The height passed is that of the next block, since that is where pool transactions would
        // be confirmed.
        pool->check(chain->State().CoinsTip(), chain->Tip()->nHeight + 1);
    }
}

// Rewinding the tip by one block makes a coinbase spend that matured exactly at
// the next block premature again: it leaves the pool, an older one stays.
TEST_F(PoolChainTest, AReorganisationDropsCoinbaseSpendsThatAreNoLongerMature)
{
    // Three blocks whose coinbases pay a standard script, at heights 103 to 105.
    std::vector<Funds> coinbases;
    for (int i = 0; i < 3; ++i) {
        auto block{chain->Mine()};
        CMutableTransaction coinbase{*block->vtx[0]};
        // The harness pays coinbases to a script whose spends are non-standard, so the pool would
        // refuse them for that reason and never reach the question of maturity.
        coinbase.vout[0].scriptPubKey = P2wsh(TRUE_SCRIPT);
        block->vtx[0] = MakeTransactionRef(coinbase);
        // The order matters: the new script changes the coinbase's txid, that changes the merkle
        // root, and that changes the header, so the proof of work has to be found again last.
        block->hashMerkleRoot = ComputeBlockMerkleRoot(*block);
        test::SolveHeader(*block, chain->Params().GetConsensus());
        ASSERT_TRUE(chain->Process(block));
        coinbases.push_back(Output(coinbase, 0));
    }
    // A coinbase needs a depth of 100 in the spending block. For block 204 the one at height 104
    // has exactly 204 - 104 = 100, while that at 105 has 99.
    chain->Extend(98);
    // At tip 203 the next block may spend height 104's coinbase, not yet 105's.
    ASSERT_EQ(chain->Tip()->nHeight, 203);
    const CMutableTransaction older{Pay(coinbases[0], 1000)};
    const CMutableTransaction just_mature{Pay(coinbases[1], 1000)};
    ASSERT_EQ(Submit(older).m_result_type, ResultType::ACCEPTED);
    ASSERT_EQ(Submit(just_mature).m_result_type, ResultType::ACCEPTED);
    const MempoolAcceptResult refused{Submit(Pay(coinbases[2], 1000))};
    ASSERT_EQ(refused.m_result_type, ResultType::REJECTED);
    EXPECT_EQ(refused.m_tx_state.GetRejectReason(), "bad-txns-premature-spend-of-coinbase");

    BlockValidationState state;
    ASSERT_TRUE(chain->State().InvalidateBlock(state, chain->Tip())) << state.Describe();
    ASSERT_EQ(chain->Tip()->nHeight, 202);
    // The next block is now 203. Height 103 still reaches a depth of 100, but 104 falls back to
    // 99, so its spend must go although nothing conflicts with it.
    EXPECT_EQ(PoolTxids(), (std::set<Txid>{Id(older)}));
    MutexLockScope lock{cs_main};
    pool->check(chain->State().CoinsTip(), chain->Tip()->nHeight + 1);
}

// Sixty random steps, with the pool's full check after each one. The generator is deterministic,
// so a failure comes back at the same step on each run.
TEST_F(PoolChainTest, RandomAcceptMineReorganiseExpireAndTrimKeepThePoolConsistent)
{
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<Funds> spendable;
    for (int i = 0; i < 60; ++i) spendable.push_back(NextCoin());
    // Starts at the present and only moves forward, so entries are never younger than the clock
    // allows.
    int64_t mock_time{NodeClock::Current()};
    SetMockTimeSeconds(mock_time);
    const auto check{[&] {
        MutexLockScope lock{cs_main};
        // With the ratio at 1 the check runs in full; it ends the process on a fault.
        pool->check(chain->State().CoinsTip(), chain->Tip()->nHeight + 1);
    }};
    // Keeps blocks on the same parent apart. At most 60 steps raise it, so ordinary blocks use 1
    // to 60 and side branches 1001 to 1060, and the two ranges never meet.
    uint32_t salt{0};
    for (int step = 0; step < 60; ++step) {
        switch (rng.UniformBelow(uint64_t{6})) {
        case 0:
        case 1: { // accept a spend of a confirmed coin or of pool outputs
            if (spendable.empty()) break;
            const size_t pick{rng.UniformBelow(spendable.size())};
            const Funds in{spendable[pick]};
            const CAmount fee{1000 + static_cast<CAmount>(rng.UniformBelow(uint64_t{20'000}))};
            // Halving rounds down, so an odd remainder adds one unit to the fee: 41,665,583 gives
            // two outputs of 20,832,791 and one unit over. Two outputs per spend let the pool grow
            // chains and branches.
            const CMutableTransaction tx{Spend({in}, {(in.value - fee) / 2, (in.value - fee) / 2})};
            if (Submit(tx).m_result_type == ResultType::ACCEPTED) {
                // The list changes only on acceptance. The spent coin gives way to the two new
                // outputs, so later steps can build on transactions still in the pool.
                spendable.erase(spendable.begin() + static_cast<long>(pick));
                spendable.push_back(Output(tx, 0));
                spendable.push_back(Output(tx, 1));
            }
            break;
        }
        case 2: { // mine the best part of the pool
            std::vector<CMutableTransaction> txs;
            {
                // The transactions are copied out while the lock is held, because connecting the
                // block removes these entries and the pointers would no longer be valid. The lock
                // is released again before mining.
                MutexLockScope lock{pool->cs};
                for (const CTxMemPoolEntry* entry : pool->EntriesInMiningOrder()) {
                    if (txs.size() >= 5) break;
                    txs.emplace_back(entry->GetTx());
                }
            }
            MineTxs(txs, ++salt);
            break;
        }
        case 3: { // replace the tip by a longer empty branch, keeping the funding block
            const CBlockIndex* tip{chain->Tip()};
            // At height 102 the tip is the fan-out block itself, and replacing it would remove the
            // coins the whole test lives on. From 103 up the branch starts at 102 or higher and
            // leaves it alone.
            if (tip->nHeight <= 102) break;
            const auto first{chain->Mine(tip->pprev, {}, 0, 1000 + ++salt)};
            ASSERT_TRUE(chain->Process(first));
            // The second block builds on the first, which makes the branch one longer than the old
            // tip and forces the switch.
            ASSERT_TRUE(chain->Process(chain->Mine(chain->Lookup(first->GetHash()), {}, 0, 1000 + salt)));
            break;
        }
        case 4: { // let the oldest entries expire
            mock_time += 60 * 60 * 24;
            SetMockTimeSeconds(mock_time);
            // A single day passes on each visit; on about one visit in four the clock also jumps
            // by the whole expiry time, which leaves the present entries older than the limit.
            if (rng.UniformBelow(uint64_t{4}) == 0) {
                mock_time += pool->Options().entry_expiry;
                SetMockTimeSeconds(mock_time);
            }
            // The order is cs_main first and the pool's lock second, as in the trimming step;
            // taking them the other way round elsewhere could deadlock. The braces of the case
            // release both before the check.
            MutexLockScope main_lock{cs_main};
            MutexLockScope pool_lock{pool->cs};
            LimitMempoolSize(*pool, chain->State().CoinsTip());
            break;
        }
        case 5: { // trim to three quarters of the pool's memory
            MutexLockScope main_lock{cs_main};
            MutexLockScope pool_lock{pool->cs};
            // Multiplying before dividing keeps the precision: 1000 bytes become 750, whereas
            // dividing first would lose up to three bytes before the multiplication.
            pool->TrimToSize(static_cast<int64_t>(pool->DynamicMemoryUsage()) * 3 / 4);
            break;
        }
        }
        check();
        // Coins the pool no longer knows are dropped from the candidates only
        // when they are neither confirmed nor in the pool.
        MutexLockScope lock{cs_main};
        // An output counts as usable if its transaction is in the pool or the coin is unspent on
        // the chain. This runs after each step, because expiry, trimming and reorganisations can
        // all take away coins that were good before.
        std::erase_if(spendable, [&](const Funds& f) {
            return !pool->exists(f.outpoint.hash) && !chain->State().CoinsTip().HaveCoin(f.outpoint);
        });
    }
}

} // namespace
