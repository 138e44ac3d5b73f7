#include <wallet/wallet.h>

#include <consensus/consensus.h>
#include <crypto/sha256.h>
#include <node/transaction.h>
#include <test/util/args_test_util.h>
#include <test/util/forwarding_chain.h>
#include <test/util/key_context.h>
#include <test/util/test_node.h>
#include <test/util/wallet_db_test_util.h>
#include <test/util/wallet_test_util.h>
#include <kernel/mempool_removal_reason.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace std::chrono_literals;

namespace {

constexpr CAmount FEE{1000};

std::string TestName()
{
    return std::string{"wallet_commit_"} + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

//! Pays to a witness script anyone can spend with the script alone.
struct AnyoneCanSpend {
    CScript witness_script{CScript() << OP_TRUE};
    CScript payee;

    AnyoneCanSpend()
    {
        uint256 program;
        SHA256Hasher().Write(witness_script.data(), witness_script.size()).Finalize(program.data());
        payee = CScript() << OP_0 << std::vector<uint8_t>{program.begin(), program.end()};
    }

    //! Spends the outpoints (of value each) into one output, paying FEE.
    CTransactionRef Spend(const std::vector<COutPoint>& ins, CAmount value, unsigned int outputs = 1) const
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        for (const COutPoint& in : ins) {
            mtx.vin.emplace_back(in);
            mtx.vin.back().scriptWitness.stack.emplace_back(witness_script.begin(), witness_script.end());
        }
        const CAmount total{value * static_cast<CAmount>(ins.size()) - FEE};
        for (unsigned int i = 0; i < outputs; ++i) mtx.vout.emplace_back(total / outputs, payee);
        return MakeTransactionRef(std::move(mtx));
    }
};

//! A node whose chain holds confirmed outputs anyone can spend, and a wallet
//! over it that is not attached to the chain, so that a record's state is
//! what the test and the code under test make it.
class CommitTest : public test::KeyContextTest
{
protected:
    static constexpr unsigned int OUTPUTS{8};

    CommitTest() { SetMockTime(std::chrono::seconds{NodeClock::Current()}); }
    ~CommitTest() override
    {
        {
            MutexLockScope lock{m_context.wallets_mutex};
            m_context.wallets.clear();
        }
        m_wallet.reset();
        SetMockTime(0s);
    }

    test::TestNode t{TestName()};
    // A directory of its own: the node's must stay whole while it writes blocks.
    ScratchDirectory m_dir{TestName() + "_wallet"};
    AnyoneCanSpend m_script;
    std::shared_ptr<CWallet> m_wallet{std::make_shared<CWallet>(
        &t.Chain(), "w", std::make_unique<SQLiteDatabase>(m_dir.path(), m_dir.path() / "wallet.dat", DatabaseOptions{}))};
    //! Lists m_wallet for the periodic pass.
    WalletContext m_context;
    //! A confirmed transaction with OUTPUTS outputs of m_value each.
    CTransactionRef m_split;
    CAmount m_value{0};

    void SetUp() override
    {
        const auto funding{t.MineBlocks(1, m_script.payee)};
        t.MineBlocks(COINBASE_MATURITY);
        const CTransactionRef coinbase{funding[0]->vtx[0]};
        m_split = m_script.Spend({COutPoint{coinbase->GetHash(), 0}}, coinbase->vout[0].nValue, OUTPUTS);
        const MempoolAcceptResult result{t.SubmitToPool(m_split)};
        ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_tx_state.Describe();
        t.MineBlocks(1);
        t.SyncWithSignals();
        m_value = m_split->vout[0].nValue;
        m_wallet->m_relay_own_txs = true;
        m_context.chain = &t.Chain();
        m_context.wallets.push_back(m_wallet);
    }

    CTransactionRef SpendSplit(uint32_t n) const { return m_script.Spend({COutPoint{m_split->GetHash(), n}}, m_value); }

    //! Mines a spend of split output n and records it in the wallet as confirmed.
    void MineSpendOfSplit(uint32_t n)
    {
        const CTransactionRef mined{SpendSplit(n)};
        ASSERT_EQ(t.SubmitToPool(mined).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
        const auto block{t.MineBlocks(1)};
        t.SyncWithSignals();
        const int height{*t.Chain().tipHeight()};
        m_wallet->SetLastBlockProcessed(block[0]->GetHash(), height, /*save=*/false);
        ASSERT_NE(m_wallet->AddToWallet(mined, TxStateConfirmed{block[0]->GetHash(), height, 1}), nullptr);
    }

    bool InPool(const CTransactionRef& tx) { return t.Chain().inMempool(tx->GetHash()); }

    void DropFromPool(const CTransactionRef& tx)
    {
        MutexLockScope lock{t.node.mempool->cs};
        t.node.mempool->removeWithDescendants(*tx, MemPoolRemovalReason::EXPIRY);
    }

    const CWalletTx& Record(const CTransactionRef& tx)
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        return m_wallet->mapWallet.at(tx->GetHash());
    }
};

} // namespace

// An input whose previous transaction is not the wallet's has no record to
// refresh; the transaction is stored and submitted all the same, and only
// the wallet's own parent is announced as changed.
TEST_F(CommitTest, StoresMetadataAndSubmitsWithExternalInputs)
{
    const CTransactionRef parent{m_script.Spend({COutPoint{m_split->GetHash(), 0}}, m_value, 2)};
    ASSERT_EQ(t.SubmitToPool(parent).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    ASSERT_NE(m_wallet->AddToWallet(parent, TxStateInMempool{}), nullptr);

    std::vector<std::pair<Txid, ChangeType>> notes;
    auto connection{m_wallet->NotifyTxChanged.connect([&](const Txid& txid, ChangeType change) {
        notes.emplace_back(txid, change);
    })};
    CMutableTransaction mtx{*m_script.Spend({COutPoint{parent->GetHash(), 0}, COutPoint{m_split->GetHash(), 1}},
                                            parent->vout[0].nValue)};
    mtx.vout[0].nValue = parent->vout[0].nValue + m_value - 2 * FEE;
    const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    m_wallet->CommitTransaction(tx, {{"comment", "rent"}}, {{"Message", "for May"}});
    connection.disconnect();

    EXPECT_TRUE(InPool(tx));
    const CWalletTx& wtx{Record(tx)};
    EXPECT_TRUE(wtx.state<TxStateInMempool>());
    EXPECT_EQ(wtx.mapValue.at("comment"), "rent");
    EXPECT_EQ(wtx.vOrderForm, (std::vector<std::pair<std::string, std::string>>{{"Message", "for May"}}));
    EXPECT_EQ(notes, (std::vector<std::pair<Txid, ChangeType>>{{tx->GetHash(), CT_NEW}, {parent->GetHash(), CT_UPDATED}}));
}

TEST_F(CommitTest, RejectedTransactionStaysInactive)
{
    const CTransactionRef tx{m_script.Spend({COutPoint{Txid::FromUint256(uint256::ONE), 0}}, m_value)};
    m_wallet->CommitTransaction(tx, {}, {});
    EXPECT_FALSE(InPool(tx));
    const CWalletTx& wtx{Record(tx)};
    ASSERT_TRUE(wtx.state<TxStateInactive>());
    EXPECT_FALSE(wtx.isAbandoned());
}

TEST_F(CommitTest, NoBroadcastStoresWithoutSubmitting)
{
    m_wallet->m_relay_own_txs = false;
    const CTransactionRef tx{SpendSplit(0)};
    m_wallet->CommitTransaction(tx, {}, {});
    EXPECT_FALSE(InPool(tx));
    EXPECT_TRUE(Record(tx).state<TxStateInactive>());
    EXPECT_TRUE(test::HasRecord(m_wallet->Database(), DBKeys::TX, tx->GetHash()));
    // Nor does any resubmission hand it over, forced or not.
    m_wallet->ResubmitWalletTransactions(node::BroadcastMethod::PoolOnly, /*force=*/true);
    m_wallet->m_resubmit_due = NodeClock::now();
    ResubmitDueWalletTxs(m_context);
    EXPECT_FALSE(InPool(tx));
}

TEST_F(CommitTest, FailedStoreRaisesAndSubmitsNothing)
{
    auto db{std::make_unique<test::RefusingDatabase>(m_dir.path() / "refusing")};
    *db->refuse = true;
    CWallet wallet{&t.Chain(), "r", std::move(db)};
    wallet.m_relay_own_txs = true;
    const CTransactionRef tx{SpendSplit(0)};
    try {
        wallet.CommitTransaction(tx, {}, {});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CommitTransaction: Wallet db error, transaction commit failed");
    }
    EXPECT_FALSE(InPool(tx));
}

// Committing a transaction whose record already carries metadata is a
// caller's bug, not a silent overwrite.
TEST_F(CommitTest, RecommitWithMetadataIsAnInternalError)
{
    const CTransactionRef tx{SpendSplit(0)};
    m_wallet->CommitTransaction(tx, {{"comment", "a"}}, {});
    EXPECT_THROW(m_wallet->CommitTransaction(tx, {{"comment", "b"}}, {}), NonFatalCheckError);
    EXPECT_EQ(Record(tx).mapValue.at("comment"), "a");
}

// The periodic pass resubmits only what was received at least 5 minutes
// before the last tip update; a forced pass ignores the age.
TEST_F(CommitTest, ResubmissionAgeRule)
{
    m_wallet->m_relay_own_txs = false;
    const CTransactionRef tx{SpendSplit(0)};
    m_wallet->CommitTransaction(tx, {}, {});
    m_wallet->m_relay_own_txs = true;
    const int64_t received{Record(tx).time_received};

    struct Case {
        const char* what;
        int64_t tip_after_receipt;
        bool periodic;
        bool submitted;
    } cases[]{
        {"periodic, tip 4 minutes after receipt", 240, true, false},
        {"periodic, tip 299 s after receipt", 299, true, false},
        {"forced, tip 4 minutes after receipt", 240, false, true},
        {"periodic, tip 5 minutes after receipt", 300, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DropFromPool(tx);
        {
            MutexLockScope lock{m_wallet->cs_wallet};
            m_wallet->mapWallet.at(tx->GetHash()).m_state = TxStateInactive{};
        }
        m_wallet->m_tip_received_time = received + c.tip_after_receipt;
        if (c.periodic) {
            m_wallet->m_resubmit_due = NodeClock::now();
            ResubmitDueWalletTxs(m_context);
            EXPECT_GE(m_wallet->m_resubmit_due, NodeClock::now() + 12h);
        } else {
            m_wallet->ResubmitWalletTransactions(node::BroadcastMethod::PoolOnly, /*force=*/true);
        }
        EXPECT_EQ(InPool(tx), c.submitted);
        EXPECT_EQ(Record(tx).state<TxStateInMempool>() != nullptr, c.submitted);
    }
}

TEST_F(CommitTest, OnlyUnconfirmedRecordsAreResubmitted)
{
    const uint256 tip{t.At(COINBASE_MATURITY + 2)->GetBlockHash()};
    struct Case {
        const char* what;
        TxState state;
        bool pool_conflict;
        bool submitted;
    } cases[]{
        {"inactive", TxStateInactive{}, false, true},
        {"in the pool", TxStateInMempool{}, false, true},
        {"abandoned", TxStateInactive{.abandoned = true}, false, false},
        {"block-conflicted", TxStateBlockConflicted{tip, COINBASE_MATURITY + 2}, false, false},
        {"pool-conflicted", TxStateInactive{}, true, false},
        {"confirmed", TxStateConfirmed{tip, COINBASE_MATURITY + 2, 1}, false, false},
    };
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        txs.push_back(SpendSplit(i));
        CWalletTx* wtx{m_wallet->AddToWallet(txs.back(), cases[i].state)};
        ASSERT_NE(wtx, nullptr);
        MutexLockScope lock{m_wallet->cs_wallet};
        if (cases[i].pool_conflict) wtx->mempool_conflicts.insert(Txid::FromUint256(uint256::ONE));
    }
    m_wallet->ResubmitWalletTransactions(node::BroadcastMethod::PoolOnly, /*force=*/true);
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(InPool(txs[i]), cases[i].submitted);
    }
}

// A loaded wallet offers what it holds unconfirmed to the pool before the
// pool is replayed to it, whatever the records' age.
TEST_F(CommitTest, LoadedWalletResubmitsBeforeThePoolReplay)
{
    m_wallet->m_relay_own_txs = false;
    const CTransactionRef tx{SpendSplit(0)};
    m_wallet->CommitTransaction(tx, {}, {});
    m_wallet->m_relay_own_txs = true;
    m_wallet->m_tip_received_time = 0;
    CWallet::SyncWithMempoolAfterLoad(*m_wallet);
    EXPECT_TRUE(InPool(tx));
    EXPECT_TRUE(Record(tx).state<TxStateInMempool>());
}

// A fresh wallet is first due 12 to 36 hours after it was made; before that
// the periodic pass leaves it alone.
TEST_F(CommitTest, FirstPeriodicPassBetween12And36Hours)
{
    const auto made{NodeClock::now()};
    m_wallet = std::make_shared<CWallet>(&t.Chain(), "fresh",
                                         std::make_unique<SQLiteDatabase>(m_dir.path() / "fresh",
                                                                          m_dir.path() / "fresh" / "wallet.dat",
                                                                          DatabaseOptions{}));
    m_context.wallets = {m_wallet};
    m_wallet->m_relay_own_txs = false;
    const CTransactionRef tx{SpendSplit(0)};
    m_wallet->CommitTransaction(tx, {}, {});
    m_wallet->m_relay_own_txs = true;
    const auto due{m_wallet->m_resubmit_due};
    ASSERT_GE(due, made + 12h);
    ASSERT_LT(due, made + 36h);

    // The chain's tip time is far behind the clock once it moves on, so the
    // record is old enough from the pass's point of view.
    m_wallet->m_tip_received_time = NodeClock::Current() + 36 * 3600;
    SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(due.time_since_epoch()) - 1s);
    ResubmitDueWalletTxs(m_context);
    EXPECT_FALSE(InPool(tx));
    EXPECT_EQ(m_wallet->m_resubmit_due, due);

    SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(due.time_since_epoch()) + 1s);
    ResubmitDueWalletTxs(m_context);
    EXPECT_TRUE(InPool(tx));
    EXPECT_GE(m_wallet->m_resubmit_due, due + 12h);
}

// What the wallet logs: no word of broadcasting with -walletbroadcast=0,
// and the node's reason for a refused transaction.
TEST(CommitLogTest, LogsSubmissionsAndTheNodesReason)
{
    test::EnsureKeyContext();
    ScratchDirectory dir{"wallet_commit_log"};
    // The node and the wallet live in the child only, whose threads they are.
    const std::string log{test::LogOfChild(dir.path() / "commit.log", /*trace=*/false, [&] {
        test::TestNode t{"wallet_commit_log_node"};
        AnyoneCanSpend script;
        CWallet wallet{&t.Chain(), "w",
                       std::make_unique<SQLiteDatabase>(dir.path() / "w", dir.path() / "w" / "wallet.dat",
                                                        DatabaseOptions{})};
        wallet.m_relay_own_txs = false;
        wallet.CommitTransaction(script.Spend({COutPoint{Txid::FromUint256(uint256::ONE), 0}}, 5000), {}, {});
        wallet.m_relay_own_txs = true;
        wallet.CommitTransaction(script.Spend({COutPoint{Txid::FromUint256(uint256::ONE), 1}}, 5000), {}, {});
    })};
    AnyoneCanSpend script;
    const std::string kept{script.Spend({COutPoint{Txid::FromUint256(uint256::ONE), 0}}, 5000)->GetHash().ToHexString()};
    const std::string refused{script.Spend({COutPoint{Txid::FromUint256(uint256::ONE), 1}}, 5000)->GetHash().ToHexString()};
    EXPECT_NE(log.find("[w] CommitTransaction:\\x0aCTransaction(hash=" + kept.substr(0, 10)), std::string::npos) << log;
    EXPECT_EQ(log.find("Submitting wtx " + kept), std::string::npos) << log;
    EXPECT_NE(log.find("[w] Submitting wtx " + refused + " to mempool and for broadcast to peers\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[w] CommitTransaction(): Transaction cannot be broadcast immediately, "
                       "bad-txns-inputs-missingorspent"),
              std::string::npos)
        << log;
}

// A refused commit that spends a coin another wallet transaction spends takes
// that conflict at once, as a reload or a rescan would give it, so its other
// inputs stay the wallet's.
TEST_F(CommitTest, RefusedCommitTakesTheConflictsTheWalletKnows)
{
    ASSERT_NO_FATAL_FAILURE(MineSpendOfSplit(2));

    const CTransactionRef pooled{SpendSplit(0)};
    m_wallet->CommitTransaction(pooled, {}, {});
    ASSERT_TRUE(InPool(pooled));

    const CTransactionRef beside_pooled{
        m_script.Spend({COutPoint{m_split->GetHash(), 0}, COutPoint{m_split->GetHash(), 1}}, m_value)};
    const CTransactionRef beside_mined{
        m_script.Spend({COutPoint{m_split->GetHash(), 2}, COutPoint{m_split->GetHash(), 3}}, m_value)};
    m_wallet->CommitTransaction(beside_pooled, {}, {});
    m_wallet->CommitTransaction(beside_mined, {}, {});
    EXPECT_FALSE(InPool(beside_pooled));
    EXPECT_FALSE(InPool(beside_mined));

    MutexLockScope lock{m_wallet->cs_wallet};
    EXPECT_EQ(Record(beside_pooled).mempool_conflicts, (std::set<Txid>{pooled->GetHash()}));
    EXPECT_EQ(m_wallet->TxDepthInMainChain(Record(beside_mined)), -1);
    EXPECT_FALSE(m_wallet->IsOutputSpent(COutPoint{m_split->GetHash(), 1}));
    EXPECT_FALSE(m_wallet->IsOutputSpent(COutPoint{m_split->GetHash(), 3}));
}

// A commit that spends a coin a block spends is refused before anything is
// stored. One that spends again a coin a pooled transaction spends is a
// replacement: the pool judges it, and one it refuses is not stored either.
// The versions of a chain of the wallet's own replacements, in the pool or
// not, never count against each other.
TEST_F(CommitTest, BuiltCommitOverASpentInput)
{
    ASSERT_NO_FATAL_FAILURE(MineSpendOfSplit(2));
    const CTransactionRef first{SpendSplit(0)};
    m_wallet->CommitTransaction(first, {}, {});
    ASSERT_TRUE(InPool(first));

    const auto refusal{[&](const CTransactionRef& tx, const std::optional<Txid>& replaced) -> std::string {
        mapValue_t map_value;
        // As a bump names what it replaces.
        if (replaced) map_value["replaces_txid"] = replaced->ToHexString();
        try {
            m_wallet->CommitBuiltTransaction(tx, std::move(map_value), {}, std::nullopt, {}, replaced);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(m_wallet->FindWalletTx(tx->GetHash()), nullptr);
            return e.what();
        }
        EXPECT_NE(m_wallet->FindWalletTx(tx->GetHash()), nullptr);
        return "";
    }};
    // Pays fee more than the others, or as much.
    const auto spend{[&](std::vector<uint32_t> outputs, CAmount extra_fee) {
        std::vector<COutPoint> ins;
        for (uint32_t n : outputs) ins.emplace_back(m_split->GetHash(), n);
        CMutableTransaction mtx{*m_script.Spend(ins, m_value)};
        mtx.vout[0].nValue -= extra_fee;
        return MakeTransactionRef(std::move(mtx));
    }};

    EXPECT_EQ(refusal(spend({2, 1}, 50000), std::nullopt),
              "Input not available. UTXO (" + m_split->GetHash().ToHexString() + ":2) was already spent.");
    EXPECT_NE(refusal(spend({0, 1}, 0), std::nullopt).find("insufficient fee"), std::string::npos);
    EXPECT_TRUE(InPool(first));
    const CTransactionRef replacement{spend({0, 1}, 50000)};
    EXPECT_EQ(refusal(replacement, std::nullopt), "");
    EXPECT_TRUE(InPool(replacement));
    EXPECT_FALSE(InPool(first));

    // A chain of bumps that left the pool: each bumps the one before.
    const CTransactionRef start{SpendSplit(3)};
    m_wallet->CommitTransaction(start, {}, {});
    std::vector<CTransactionRef> versions{start};
    for (CAmount extra : {20000, 40000, 60000}) {
        const CTransactionRef bump{spend({3}, extra)};
        EXPECT_EQ(refusal(bump, versions.back()->GetHash()), "");
        versions.push_back(bump);
    }
    DropFromPool(versions.back());
    const CTransactionRef last{spend({3}, 80000)};
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        // The wallet is not attached: the pool's notice is given by hand.
        for (const CTransactionRef& version : versions) m_wallet->mapWallet.at(version->GetHash()).m_state = TxStateInactive{};
        EXPECT_EQ(m_wallet->ReplacementChain(versions[1]->GetHash()).size(), versions.size());
        EXPECT_EQ(m_wallet->KnownSpentInput(*last, versions.back()->GetHash()), std::nullopt);
        // Outside the chain the coin stays spent.
        EXPECT_EQ(m_wallet->KnownSpentInput(*last, std::nullopt), (COutPoint{m_split->GetHash(), 3}));
    }
    EXPECT_EQ(refusal(last, versions.back()->GetHash()), "");
    EXPECT_TRUE(InPool(last));
}

// The pool's notices of a send the wallet replaced come after the commit
// of the replacement, the first naming the original as added: in whatever
// order they come, one of the two versions holds the coin all along.
TEST_F(CommitTest, ReplacedSendHoldsItsInputThroughLateNotices)
{
    const COutPoint coin{m_split->GetHash(), 0};
    std::vector<size_t> order{0, 1, 2};
    CAmount round{0};
    do {
        // Other amounts each round, for other txids.
        CMutableTransaction original_mtx{*m_script.Spend({coin}, m_value)};
        original_mtx.vout[0].nValue -= 100 * ++round;
        const CTransactionRef original{MakeTransactionRef(original_mtx)};
        m_wallet->CommitTransaction(original, {}, {});
        ASSERT_TRUE(InPool(original));
        CMutableTransaction mtx{*original};
        mtx.vout[0].nValue -= 50000;
        const CTransactionRef bump{MakeTransactionRef(std::move(mtx))};
        m_wallet->CommitBuiltTransaction(bump, {{"replaces_txid", original->GetHash().ToHexString()}}, {},
                                         std::nullopt, {}, original->GetHash());
        ASSERT_TRUE(InPool(bump));
        ASSERT_FALSE(InPool(original));
        const std::function<void()> notices[]{
            [&] { m_wallet->transactionAddedToMempool(original); },
            [&] { m_wallet->transactionRemovedFromMempool(original, MemPoolRemovalReason::REPLACED); },
            [&] { m_wallet->transactionAddedToMempool(bump); },
        };
        MutexLockScope lock{m_wallet->cs_wallet};
        EXPECT_TRUE(m_wallet->IsOutputSpent(coin));
        for (size_t step : order) {
            notices[step]();
            EXPECT_TRUE(m_wallet->IsOutputSpent(coin)) << "after notice " << step << " of the order "
                                                       << order[0] << order[1] << order[2];
        }
        EXPECT_FALSE(m_wallet->IsLiveSpender(m_wallet->mapWallet.at(original->GetHash())));
        // The next order starts from the coin in the pool unspent.
        DropFromPool(bump);
        m_wallet->transactionRemovedFromMempool(bump, MemPoolRemovalReason::EXPIRY);
        for (const CTransactionRef& version : {original, bump}) {
            m_wallet->mapWallet.at(version->GetHash()).m_state = TxStateInactive{.abandoned = true};
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

// A commit the pool refused while the chain was behind it goes to the pool
// at the first tip that has caught up: a parent the pool did not know, a
// height lock time above the next block.
TEST_F(CommitTest, RefusedWhileTheChainWasBehindGoesOutOnceItCatchesUp)
{
    const CTransactionRef parent{SpendSplit(0)};
    const CTransactionRef child{m_script.Spend({COutPoint{parent->GetHash(), 0}}, parent->vout[0].nValue)};
    CMutableTransaction locked_mtx{*SpendSplit(1)};
    locked_mtx.nLockTime = static_cast<uint32_t>(*t.Chain().tipHeight() + 1);
    locked_mtx.vin[0].nSequence = CTxIn::SEQUENCE_FINAL - 1;
    const CTransactionRef locked{MakeTransactionRef(std::move(locked_mtx))};
    // Refused for another reason: not offered again.
    CMutableTransaction free_mtx{*SpendSplit(2)};
    free_mtx.vout[0].nValue = m_value;
    const CTransactionRef free{MakeTransactionRef(std::move(free_mtx))};

    m_wallet->CommitTransaction(child, {}, {});
    m_wallet->CommitTransaction(locked, {}, {});
    m_wallet->CommitTransaction(free, {}, {});
    EXPECT_FALSE(InPool(child));
    EXPECT_FALSE(InPool(locked));
    EXPECT_FALSE(InPool(free));
    m_wallet->RetryAwaitingChain();
    EXPECT_FALSE(InPool(child));
    EXPECT_FALSE(InPool(locked));

    ASSERT_EQ(t.SubmitToPool(parent).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    m_wallet->RetryAwaitingChain();
    EXPECT_TRUE(InPool(child));
    EXPECT_TRUE(Record(child).state<TxStateInMempool>());
    EXPECT_FALSE(InPool(locked));

    t.MineBlocks(1);
    t.SyncWithSignals();
    m_wallet->RetryAwaitingChain();
    EXPECT_TRUE(InPool(locked));
    MutexLockScope lock{m_wallet->cs_wallet};
    EXPECT_TRUE(m_wallet->m_awaiting_chain.empty());
}

// Offered unannounced, as at a load, a record the pool refused because the
// chain was behind it waits for the chain (a coinbase spend not yet mature
// at the tip too) and is announced once the pool takes it: it has reached
// no peer.
TEST_F(CommitTest, HeldAtALoadWaitsAndIsAnnouncedOnceThePoolTakesIt)
{
    const CTransactionRef coinbase{t.MineBlocks(1, m_script.payee)[0]->vtx[0]};
    t.SyncWithSignals();
    const CTransactionRef young{m_script.Spend({COutPoint{coinbase->GetHash(), 0}}, coinbase->vout[0].nValue)};
    CMutableTransaction locked_mtx{*SpendSplit(0)};
    locked_mtx.nLockTime = static_cast<uint32_t>(*t.Chain().tipHeight() + 1);
    locked_mtx.vin[0].nSequence = CTxIn::SEQUENCE_FINAL - 1;
    const CTransactionRef locked{MakeTransactionRef(std::move(locked_mtx))};
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        ASSERT_NE(m_wallet->AddToWallet(young, TxStateInactive{}), nullptr);
        ASSERT_NE(m_wallet->AddToWallet(locked, TxStateInactive{}), nullptr);
    }
    m_wallet->ResubmitWalletTransactions(node::BroadcastMethod::PoolOnly, /*force=*/true);
    EXPECT_FALSE(InPool(young));
    EXPECT_FALSE(InPool(locked));

    const auto unbroadcast{[&](const CTransactionRef& tx) { return t.node.mempool->IsUnbroadcast(tx->GetHash()); }};
    t.MineBlocks(1, m_script.payee, /*take_pool=*/false);
    t.SyncWithSignals();
    m_wallet->RetryAwaitingChain();
    EXPECT_TRUE(InPool(locked));
    EXPECT_TRUE(unbroadcast(locked));
    EXPECT_FALSE(InPool(young));

    // Mature at the next block once the tip is COINBASE_MATURITY - 1 above it.
    t.MineBlocks(COINBASE_MATURITY - 3, m_script.payee, /*take_pool=*/false);
    t.SyncWithSignals();
    m_wallet->RetryAwaitingChain();
    EXPECT_FALSE(InPool(young));
    t.MineBlocks(1, m_script.payee, /*take_pool=*/false);
    t.SyncWithSignals();
    m_wallet->RetryAwaitingChain();
    EXPECT_TRUE(InPool(young));
    EXPECT_TRUE(unbroadcast(young));
    MutexLockScope lock{m_wallet->cs_wallet};
    EXPECT_TRUE(m_wallet->m_awaiting_chain.empty());
}

// An output of a transaction that cannot confirm (conflicted by a block,
// abandoned, or spending such an output itself) is no coin: a built commit
// over it is refused before anything is stored, and a record that already
// spends it (a file of an earlier version) is not taken as waiting for the
// chain, at a load nor at a tip.
TEST_F(CommitTest, AnOutputOfATransactionThatCannotConfirmIsNoCoin)
{
    const struct {
        const char* name;
        TxState state;
        bool through_record;
    } cases[]{
        {"conflicted by a block", TxStateBlockConflicted{uint256::ONE, *t.Chain().tipHeight()}, false},
        {"abandoned", TxStateInactive{.abandoned = true}, false},
        {"over an abandoned one", TxStateInactive{.abandoned = true}, true},
    };
    uint32_t n{0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CTransactionRef parent{SpendSplit(n++)};
        const CTransactionRef middle{m_script.Spend({COutPoint{parent->GetHash(), 0}}, parent->vout[0].nValue)};
        const CTransactionRef& spent{c.through_record ? middle : parent};
        const COutPoint dead{spent->GetHash(), 0};
        const CTransactionRef child{m_script.Spend({dead}, spent->vout[0].nValue)};
        {
            MutexLockScope lock{m_wallet->cs_wallet};
            ASSERT_NE(m_wallet->AddToWallet(parent, c.state), nullptr);
            if (c.through_record) {
                ASSERT_NE(m_wallet->AddToWallet(middle, TxStateInactive{}), nullptr);
            }
        }
        try {
            m_wallet->CommitBuiltTransaction(child, {}, {}, std::nullopt, {});
            ADD_FAILURE() << "committed";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, UnconfirmableInputError(dead));
        }
        EXPECT_EQ(m_wallet->FindWalletTx(child->GetHash()), nullptr);
        EXPECT_FALSE(InPool(child));

        m_wallet->CommitTransaction(child, {}, {});
        m_wallet->ResubmitWalletTransactions(node::BroadcastMethod::PoolOnly, /*force=*/true);
        t.MineBlocks(1, m_script.payee, /*take_pool=*/false);
        t.SyncWithSignals();
        m_wallet->RetryAwaitingChain();
        EXPECT_FALSE(InPool(child));
        MutexLockScope lock{m_wallet->cs_wallet};
        EXPECT_FALSE(m_wallet->m_awaiting_chain.contains(child->GetHash()));
        EXPECT_FALSE(m_wallet->m_chain_awaited);
    }
}

namespace {

//! A node that says whether it is still in its initial download (a
//! reindex, say) as the test sets it.
class DownloadingChain : public test::ForwardingChain
{
public:
    using ForwardingChain::ForwardingChain;
    bool inInitialDownload() override { return downloading; }
    bool downloading{true};
};

} // namespace

// Records loaded as confirmed or conflicted by blocks the node has yet to
// connect (a reindex) are not offered to the pool, at the load nor at the
// tips that follow, though the pool would take them; once the download is
// over without those blocks, they are unconfirmed sends like any other.
TEST_F(CommitTest, RecordsOfABlockYetToConnectStayOutOfThePool)
{
    DownloadingChain chain{t.Chain()};
    ScratchDirectory dir{TestName() + "_loaded"};
    const auto owned{std::make_shared<CWallet>(
        &chain, "loaded", std::make_unique<SQLiteDatabase>(dir.path(), dir.path() / "wallet.dat", DatabaseOptions{}))};
    CWallet& wallet{*owned};
    wallet.m_relay_own_txs = true;
    const int above{*t.Chain().tipHeight() + 5};
    const CTransactionRef confirmed{SpendSplit(0)};
    const CTransactionRef conflicted{SpendSplit(1)};
    {
        MutexLockScope lock{wallet.cs_wallet};
        int64_t pos{0};
        const std::pair<CTransactionRef, TxState> records[]{
            {confirmed, TxStateConfirmed{uint256::ONE, above, 1}}, {conflicted, TxStateBlockConflicted{uint256::ONE, above}}};
        for (const auto& [tx, state] : records) {
            ASSERT_TRUE(wallet.LoadWalletTx(tx->GetHash(), [&](CWalletTx& wtx, bool) {
                wtx.tx = tx;
                wtx.order_pos = pos++;
                wtx.m_state = state;
                return true;
            }));
        }
    }
    wallet.ResubmitWalletTransactions(node::BroadcastMethod::PoolOnly, /*force=*/true);
    t.MineBlocks(1, m_script.payee, /*take_pool=*/false);
    t.SyncWithSignals();
    wallet.RetryAwaitingChain();
    EXPECT_FALSE(InPool(confirmed));
    EXPECT_FALSE(InPool(conflicted));

    chain.downloading = false;
    wallet.RetryAwaitingChain();
    EXPECT_TRUE(InPool(confirmed));
    EXPECT_TRUE(InPool(conflicted));
    MutexLockScope lock{wallet.cs_wallet};
    EXPECT_TRUE(wallet.m_awaiting_block.empty());
}

// The walk up through records neither in a block nor in the pool judges each
// record once per call: a spend of one output of each of a long chain of such
// records costs the chain's length, not its square (a wallet sending from a
// stack of unbroadcast change). The dead record is found behind the others,
// and a record judged dead on the way is not taken for one judged alive.
TEST_F(CommitTest, TheWalkOverAChainOfUnconfirmedRecordsIsLinear)
{
    constexpr unsigned CHAIN{4000};
    const CTransactionRef dead{m_script.Spend({COutPoint{m_split->GetHash(), 1}}, m_value, 2)};
    CMutableTransaction fan;
    CTransactionRef tip{m_script.Spend({COutPoint{m_split->GetHash(), 0}}, m_value, 2)};
    MutexLockScope lock{m_wallet->cs_wallet};
    int64_t pos{0};
    const auto load{[&](const CTransactionRef& tx, const TxState& state) {
        ASSERT_TRUE(m_wallet->LoadWalletTx(tx->GetHash(), [&](CWalletTx& wtx, bool) {
            wtx.tx = tx;
            wtx.order_pos = pos++;
            wtx.m_state = state;
            return true;
        }));
    }};
    load(dead, TxStateInactive{.abandoned = true});
    for (unsigned i = 0; i < CHAIN; ++i) {
        load(tip, TxStateInactive{});
        fan.vin.emplace_back(COutPoint{tip->GetHash(), 1});
        if (i + 1 < CHAIN) tip = m_script.Spend({COutPoint{tip->GetHash(), 0}}, tip->vout[0].nValue, 2);
    }
    fan.vin.emplace_back(COutPoint{dead->GetHash(), 1});
    fan.vout.emplace_back(FEE, m_script.payee);
    const auto started{std::chrono::steady_clock::now()};
    EXPECT_EQ(m_wallet->UnconfirmableInput(CTransaction{fan}), fan.vin.back().prevout);
    // Some milliseconds; walking each input's ancestry anew takes seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);

    const CTransactionRef over_both{m_script.Spend({COutPoint{tip->GetHash(), 0}, COutPoint{dead->GetHash(), 0}}, FEE)};
    const CTransactionRef below{m_script.Spend({COutPoint{over_both->GetHash(), 0}}, FEE)};
    load(over_both, TxStateInactive{});
    load(below, TxStateInactive{});
    UnconfirmableWalk walk{*m_wallet};
    EXPECT_TRUE(walk.CannotConfirm(below->GetHash()));
    EXPECT_FALSE(walk.CannotConfirm(tip->GetHash()));
    EXPECT_TRUE(walk.CannotConfirm(over_both->GetHash()));
    EXPECT_FALSE(walk.CannotConfirm(m_split->GetHash()));
}
