#include <wallet/receive.h>
#include <wallet/wallet.h>

#include <chain.h>
#include <consensus/consensus.h>
#include <streams.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/test_node.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_test_util.h>
#include <wallet/walletconstants.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;

namespace {

constexpr CAmount COIN_VALUE{100000000};

//! A payment to a key nobody here holds.
CScript ForeignScript(uint8_t fill = 0x11)
{
    return CScript() << OP_0 << std::vector<unsigned char>(20, fill);
}

//! An unsigned transaction spending outpoints into outputs.
CTransactionRef MakeTx(const std::vector<COutPoint>& ins, const std::vector<CTxOut>& outs, int32_t version = 2)
{
    CMutableTransaction mtx;
    mtx.version = version;
    for (const COutPoint& in : ins) mtx.vin.emplace_back(in);
    mtx.vout = outs;
    return MakeTransactionRef(std::move(mtx));
}

//! Outpoints of nothing the wallet knows, distinct per n.
COutPoint ForeignOutpoint(uint8_t n)
{
    uint256 hash;
    hash.data()[0] = n;
    hash.data()[31] = 0xEE;
    return COutPoint{Txid::FromUint256(hash), 0};
}

//! Expects the balance at min_depth, the same with avoid-reuse on and off.
void ExpectBalance(CWallet& wallet, int min_depth, CAmount trusted, CAmount pending, CAmount immature)
{
    for (bool avoid_reuse : {false, true}) {
        const BalanceTotals b{WalletBalance(wallet, min_depth, avoid_reuse)};
        EXPECT_EQ(b.trusted, trusted) << "min depth " << min_depth << " avoid reuse " << avoid_reuse;
        EXPECT_EQ(b.untrusted_pending, pending) << "min depth " << min_depth;
        EXPECT_EQ(b.immature, immature) << "min depth " << min_depth;
    }
}

//! The record of txid as the file holds it.
std::optional<CWalletTx> Stored(CWallet& wallet, const Txid& txid)
{
    DataStream value;
    if (!test::ReadRecord(wallet.Database(), value, DBKeys::TX, txid.ToUint256())) return std::nullopt;
    CWalletTx wtx;
    value >> wtx;
    return wtx;
}

class WalletTxSyncTest : public test::KeyContextTest
{
protected:
    test::TestNode m_node{"wallet_tx"};
    ScratchDirectory m_dir{"wallet_tx_files"};
    std::shared_ptr<std::atomic<bool>> m_refuse;
    std::vector<std::pair<Txid, ChangeType>> m_notes;

    std::unique_ptr<CWallet> Open(const std::string& name = "w", const std::string& file = "w")
    {
        auto db{std::make_unique<test::RefusingDatabase>(m_dir.path() / file)};
        m_refuse = db->refuse;
        auto wallet{std::make_unique<CWallet>(&m_node.Chain(), name, std::move(db))};
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        test::AddDefaultKeyManagers(*wallet, test::MasterKey(7), {OutputType::BECH32});
        wallet->NotifyTxChanged.connect([this](const Txid& txid, ChangeType kind) { m_notes.emplace_back(txid, kind); });
        return wallet;
    }

    CScript NewScript(CWallet& wallet, bool change = false)
    {
        auto dest{change ? wallet.NewChangeDestination(OutputType::BECH32)
                         : wallet.NewReceiveDestination(OutputType::BECH32, "")};
        return ScriptForDestination(*dest);
    }
};

} // namespace

namespace {

//! The chain story's wallet follows the node through its chain events.
class WalletChainStoryTest : public test::WalletChainTest
{
protected:
    // Kinds of TxState, by position.
    static constexpr size_t CONFIRMED{0}, IN_POOL{1}, CONFLICTED{2}, INACTIVE{3};

    //! Mines n blocks on the tip and waits until the wallet has them.
    std::vector<std::shared_ptr<CBlock>> Mine(int n, const CScript& payee = CScript() << OP_TRUE)
    {
        auto blocks{m_node.MineBlocks(n, payee)};
        m_node.SyncWithSignals();
        return blocks;
    }

    //! The record's state kind and depth, and the file's pair for it.
    void ExpectTx(CWallet& wallet, const Txid& txid, size_t kind, int depth)
    {
        MutexLockScope lock{wallet.cs_wallet};
        const CWalletTx* wtx{wallet.FindWalletTx(txid)};
        ASSERT_TRUE(wtx) << txid.ToHexString();
        EXPECT_EQ(wtx->m_state.index(), kind) << TxStateText(wtx->m_state);
        EXPECT_EQ(wallet.TxDepthInMainChain(*wtx), depth);
        const std::optional<CWalletTx> stored{Stored(wallet, txid)};
        ASSERT_TRUE(stored);
        EXPECT_EQ(TxStateSerializedBlockHash(stored->m_state), TxStateSerializedBlockHash(wtx->m_state));
        EXPECT_EQ(TxStateSerializedIndex(stored->m_state), TxStateSerializedIndex(wtx->m_state));
    }
};

} // namespace

// The chain story with the wallet following the node: a coinbase that
// matures, a spend with change through the pool into a block, abandonment of
// an unconfirmed chain and a block confirming a double spend of it; then a
// reorganisation onto a branch holding a double spend of the first spend,
// which makes the spend and its descendants block-conflicted, and a longer
// branch without it, whose disconnection of that block makes them inactive
// again. States, depths, balances, the stored pairs and the stored best
// block match at every step; the file read back gives the same states,
// order positions and birth time.
TEST_F(WalletChainStoryTest, FollowsTheNodeThroughReorganisations)
{
    // One frozen second, so that the rebuilt key managers are as old as the first ones.
    SetMockTimeSeconds(NodeClock::Current());
    auto w{Open("w")};
    std::vector<std::pair<Txid, ChangeType>> notes;
    w->NotifyTxChanged.connect([&](const Txid& txid, ChangeType kind) { notes.emplace_back(txid, kind); });
    EXPECT_EQ(Attach(w), "");
    const CScript mine{NewScript(*w)};
    const auto coinbase_block{Mine(1, mine)};
    const CTransactionRef coinbase{coinbase_block[0]->vtx[0]};
    const CAmount reward{coinbase->vout[0].nValue};
    ExpectTx(*w, coinbase->GetHash(), CONFIRMED, 1);
    {
        MutexLockScope lock{w->cs_wallet};
        EXPECT_TRUE(w->IsImmatureCoinbase(*w->FindWalletTx(coinbase->GetHash())));
    }
    ExpectBalance(*w, 0, 0, 0, reward);
    Mine(COINBASE_MATURITY - 1);
    // 100 confirmations: still immature.
    ExpectBalance(*w, 1, 0, 0, reward);
    Mine(1);
    // 101: trusted.
    ExpectBalance(*w, 1, reward, 0, 0);
    // Only the block that paid the wallet was worth storing.
    EXPECT_EQ(StoredBestBlock(*w).front(), coinbase_block[0]->GetHash());

    // A spend with change, in the pool: the change is trusted at depth 0 only.
    const CScript change{ScriptForDestination(*w->NewChangeDestination(OutputType::BECH32))};
    const CTransactionRef spend{SignedSpend(*w, COutPoint{coinbase->GetHash(), 0}, COIN_VALUE, ForeignScript(), change)};
    const CAmount change_value{spend->vout[1].nValue};
    ASSERT_EQ(m_node.SubmitToPool(spend).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    m_node.SyncWithSignals();
    ExpectTx(*w, spend->GetHash(), IN_POOL, 0);
    {
        MutexLockScope lock{w->cs_wallet};
        const CWalletTx& wtx{*w->FindWalletTx(spend->GetHash())};
        EXPECT_TRUE(IsTxTrusted(*w, wtx));
        std::list<OutputEntry> received, sent;
        CAmount fee;
        wtx.GetAmounts(*w, received, sent, fee, /*include_change=*/false);
        EXPECT_EQ(fee, 10000);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent.front().amount, COIN_VALUE);
        EXPECT_TRUE(received.empty());
        wtx.GetAmounts(*w, received, sent, fee, /*include_change=*/true);
        EXPECT_EQ(sent.size(), 2u);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received.front().amount, change_value);
        EXPECT_EQ(CachedTxChange(*w, wtx), change_value);
        EXPECT_EQ(CachedTxDebit(*w, wtx, false), reward);
    }
    ExpectBalance(*w, 0, change_value, 0, 0);
    ExpectBalance(*w, 1, 0, 0, 0);
    const auto spend_block{Mine(1)};
    ExpectTx(*w, spend->GetHash(), CONFIRMED, 1);
    ExpectBalance(*w, 1, change_value, 0, 0);
    EXPECT_EQ(StoredBestBlock(*w).front(), spend_block[0]->GetHash());

    // An unconfirmed chain outside the pool: B spends the change, C spends B.
    const CScript change2{ScriptForDestination(*w->NewChangeDestination(OutputType::BECH32))};
    const CTransactionRef b{SignedSpend(*w, COutPoint{spend->GetHash(), 1}, COIN_VALUE, ForeignScript(0x22), change2)};
    {
        MutexLockScope lock{w->cs_wallet};
        ASSERT_TRUE(w->SyncWalletTx(b, TxStateInactive{}));
    }
    const CTransactionRef c{SignedSpend(*w, COutPoint{b->GetHash(), 1}, COIN_VALUE, ForeignScript(0x33), change2)};
    {
        MutexLockScope lock{w->cs_wallet};
        ASSERT_TRUE(w->SyncWalletTx(c, TxStateInactive{}));
    }
    // Pool and confirmed transactions refuse.
    EXPECT_FALSE(w->CanAbandonTransaction(spend->GetHash()));
    EXPECT_FALSE(w->AbandonTransaction(spend->GetHash()));
    ASSERT_TRUE(w->CanAbandonTransaction(b->GetHash()));
    // A file that refuses the records: no success, and memory keeps what the
    // file holds, so that the next try writes them.
    Refuse("w", true);
    std::string storage_error;
    EXPECT_FALSE(w->AbandonTransaction(b->GetHash(), &storage_error));
    Refuse("w", false);
    EXPECT_EQ(storage_error, "Error: the abandoned transaction could not be written to the wallet file");
    EXPECT_TRUE(w->CanAbandonTransaction(b->GetHash()));
    EXPECT_FALSE(w->mapWallet.at(b->GetHash()).isAbandoned());
    EXPECT_FALSE(w->mapWallet.at(c->GetHash()).isAbandoned());
    EXPECT_FALSE(Stored(*w, b->GetHash())->isAbandoned());
    // Only C's record refused: B's is not left abandoned in the file either.
    Faults("w").FailWrite(2);
    EXPECT_FALSE(w->AbandonTransaction(b->GetHash()));
    for (const Txid& txid : {b->GetHash(), c->GetHash()}) {
        EXPECT_FALSE(w->mapWallet.at(txid).isAbandoned());
        EXPECT_FALSE(Stored(*w, txid)->isAbandoned());
    }
    notes.clear();
    storage_error.clear();
    EXPECT_TRUE(w->AbandonTransaction(b->GetHash(), &storage_error));
    EXPECT_TRUE(storage_error.empty());
    EXPECT_EQ(notes.size(), 2u);
    for (const auto& [txid, kind] : notes) EXPECT_EQ(kind, CT_UPDATED);
    EXPECT_FALSE(w->CanAbandonTransaction(c->GetHash()));
    // The mark is stored, so it survives a restart.
    EXPECT_TRUE(Stored(*w, b->GetHash())->isAbandoned());
    EXPECT_TRUE(Stored(*w, c->GetHash())->isAbandoned());
    // Abandoned spends free the change again.
    ExpectBalance(*w, 1, change_value, 0, 0);

    // A double spend of the change gets mined: B and C become block-conflicted.
    const CTransactionRef double_spend{SignedSpend(*w, COutPoint{spend->GetHash(), 1}, 2 * COIN_VALUE,
                                                   ForeignScript(0x44), change2, 20000)};
    ASSERT_EQ(m_node.SubmitToPool(double_spend).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    const auto conflict_block{Mine(1)};
    for (const Txid& txid : {b->GetHash(), c->GetHash()}) {
        ExpectTx(*w, txid, CONFLICTED, -1);
        MutexLockScope lock{w->cs_wallet};
        EXPECT_EQ(w->FindWalletTx(txid)->state<TxStateBlockConflicted>()->conflicting_block_hash,
                  conflict_block[0]->GetHash());
    }
    ExpectTx(*w, double_spend->GetHash(), CONFIRMED, 1);
    ExpectBalance(*w, 1, double_spend->vout[1].nValue, 0, 0);

    // A branch from block 101 whose first block double-spends the coinbase
    // output: the spend and everything built on it conflict with that block.
    const int fork_height{COINBASE_MATURITY + 1};
    const CMutableTransaction rival_mtx{*SignedSpend(*w, COutPoint{coinbase->GetHash(), 0}, 3 * COIN_VALUE,
                                                     ForeignScript(0x55), change)};
    const CTransaction rival{rival_mtx};
    const auto branch{m_node.Branch(m_node.At(fork_height), 3, /*salt=*/1, {rival_mtx}, /*first_fees=*/10000)};
    m_node.SyncWithSignals();
    ASSERT_EQ(m_node.chain->Tip()->GetBlockHash(), branch.back()->GetHash());
    for (const Txid& txid : {spend->GetHash(), double_spend->GetHash(), b->GetHash(), c->GetHash()}) {
        ExpectTx(*w, txid, CONFLICTED, -3);
        MutexLockScope lock{w->cs_wallet};
        EXPECT_EQ(w->FindWalletTx(txid)->state<TxStateBlockConflicted>()->conflicting_block_hash,
                  branch[0]->GetHash());
    }
    ExpectTx(*w, rival.GetHash(), CONFIRMED, 3);
    ExpectBalance(*w, 1, rival.vout[1].nValue, 0, 0);
    EXPECT_EQ(StoredBestBlock(*w).front(), branch[0]->GetHash());

    // A longer branch without it: the conflicts lift, and the double spend
    // is back in the pool.
    const auto branch2{m_node.Branch(m_node.At(fork_height), 4, /*salt=*/2)};
    m_node.SyncWithSignals();
    ASSERT_EQ(m_node.chain->Tip()->GetBlockHash(), branch2.back()->GetHash());
    for (const Txid& txid : {spend->GetHash(), double_spend->GetHash(), b->GetHash(), c->GetHash()}) {
        ExpectTx(*w, txid, INACTIVE, 0);
        MutexLockScope lock{w->cs_wallet};
        EXPECT_FALSE(w->FindWalletTx(txid)->isAbandoned());
    }
    ExpectTx(*w, rival.GetHash(), IN_POOL, 0);
    ExpectBalance(*w, 0, rival.vout[1].nValue, 0, 0);
    ExpectBalance(*w, 1, 0, 0, 0);
    // Each disconnection stored its parent; the new blocks pay nobody here.
    EXPECT_EQ(StoredBestBlock(*w).front(), m_node.At(fork_height)->GetBlockHash());

    // Reopened: the same states, order positions and birth time.
    std::map<Txid, std::pair<size_t, int64_t>> before;
    int64_t birth;
    {
        MutexLockScope lock{w->cs_wallet};
        for (const auto& [txid, wtx] : w->mapWallet) before[txid] = {wtx.m_state.index(), wtx.order_pos};
        birth = w->m_birthtime;
    }
    Detach(w);
    w.reset();
    auto reopened{Open("w")};
    EXPECT_EQ(Attach(reopened), "");
    {
        MutexLockScope lock{reopened->cs_wallet};
        ASSERT_EQ(reopened->mapWallet.size(), before.size());
        for (const auto& [txid, wtx] : reopened->mapWallet) {
            EXPECT_EQ(before.at(txid), std::make_pair(wtx.m_state.index(), wtx.order_pos)) << txid.ToHexString();
        }
        EXPECT_EQ(reopened->m_birthtime.load(), birth);
        EXPECT_EQ(reopened->m_tx_order.size(), before.size());
    }
    ExpectBalance(*reopened, 0, rival.vout[1].nValue, 0, 0);
    EXPECT_EQ(StoredBestBlock(*reopened).front(), branch2.back()->GetHash());
    SetMockTimeSeconds(0);
}

// The display time of a new confirmed record, against the block time and the
// newest earlier record within five minutes of its receive time.
TEST_F(WalletTxSyncTest, ComputeTimeSmartTable)
{
    struct Case {
        std::vector<int64_t> others; // receive times of earlier records, oldest first
        int64_t expected;
    };
    // Relative to a base where the block's time is 900 and the new record
    // arrives at 1000.
    const std::vector<Case> cases{
        {{950}, 950},
        {{980, 1400}, 980},
        {{}, 900},
        {{1200}, 1200},
    };
    int round{0};
    for (const Case& c : cases) {
        auto w{Open("t" + std::to_string(round), "t" + std::to_string(round))};
        ++round;
        const auto block{m_node.MineBlocks(1)[0]};
        const int64_t base{block->GetBlockTime() - 900};
        uint8_t n{1};
        for (int64_t t : c.others) {
            SetMockTimeSeconds(base + t);
            ASSERT_TRUE(w->AddToWallet(MakeTx({ForeignOutpoint(n++)}, {CTxOut{1000, ForeignScript()}}), TxStateInactive{}));
        }
        SetMockTimeSeconds(base + 1000);
        const int height{m_node.chain->Tip()->nHeight};
        {
            MutexLockScope lock{w->cs_wallet};
            w->m_last_block_processed_height = height;
        }
        const CWalletTx* wtx{w->AddToWallet(MakeTx({ForeignOutpoint(100)}, {CTxOut{1000, ForeignScript()}}),
                                            TxStateConfirmed{block->GetHash(), height, 1})};
        ASSERT_TRUE(wtx);
        EXPECT_EQ(wtx->time_smart, base + c.expected) << "case " << round;
        // With the old-block flag: the block's maximum time.
        MutexLockScope lock{w->cs_wallet};
        EXPECT_EQ(w->ComputeTimeSmart(*wtx, true), m_node.chain->Tip()->GetBlockTimeMax());
    }
    SetMockTimeSeconds(0);
}

// Re-adding: the log line's empty fields, the kinds, the write only on a change.
TEST_F(WalletTxSyncTest, AddTwiceAndStateChanges)
{
    auto w{Open()};
    const CTransactionRef tx{MakeTx({ForeignOutpoint(1)}, {CTxOut{5000, NewScript(*w)}})};
    ASSERT_TRUE(w->AddToWallet(tx, TxStateInMempool{}));
    ASSERT_TRUE(w->AddToWallet(tx, TxStateInMempool{}));
    EXPECT_EQ(m_notes, (std::vector<std::pair<Txid, ChangeType>>{{tx->GetHash(), CT_NEW}, {tx->GetHash(), CT_UPDATED}}));
    // Another alternative replaces the state and is written.
    ASSERT_TRUE(w->AddToWallet(tx, TxStateConfirmed{uint256::ONE, 5, 0}));
    ASSERT_TRUE(w->AddToWallet(tx, TxStateInMempool{}));
    EXPECT_TRUE(w->FindWalletTx(tx->GetHash())->InMempool());
    EXPECT_TRUE(Stored(*w, tx->GetHash())->isInactive());
    // A failed write returns null and sends nothing.
    m_notes.clear();
    *m_refuse = true;
    EXPECT_FALSE(w->AddToWallet(tx, TxStateInactive{.abandoned = true}));
    EXPECT_TRUE(m_notes.empty());
    *m_refuse = false;

    // Not the wallet's: not stored, unless known and updated.
    MutexLockScope lock{w->cs_wallet};
    EXPECT_FALSE(w->SyncWalletTx(MakeTx({ForeignOutpoint(2)}, {CTxOut{5000, ForeignScript()}}), TxStateInMempool{}));
    EXPECT_FALSE(w->AddIfInvolvesWallet(tx, TxStateInMempool{}, /*update=*/false, false));
    EXPECT_TRUE(w->AddIfInvolvesWallet(tx, TxStateInMempool{}, /*update=*/true, false));
    // A record written while refused writes raises (the address is drawn
    // first: drawing one needs its address-book records written).
    const CScript mine{NewScript(*w)};
    *m_refuse = true;
    EXPECT_THROW(w->AddIfInvolvesWallet(MakeTx({ForeignOutpoint(3)}, {CTxOut{1, mine}}), TxStateInMempool{}, true, false),
                 std::runtime_error);
    *m_refuse = false;
}

// An inactive coinbase and everything spending it are given up; signed
// differently, conflicting spends share the oldest one's metadata.
TEST_F(WalletTxSyncTest, InactiveCoinbaseWalkAndSharedMetadata)
{
    auto w{Open()};
    CMutableTransaction cb;
    cb.vin.emplace_back(COutPoint{});
    cb.vin[0].scriptSig = CScript() << 1 << OP_0;
    cb.vout.emplace_back(50 * COIN_VALUE, NewScript(*w));
    const CTransactionRef coinbase{MakeTransactionRef(cb)};
    ASSERT_TRUE(w->AddToWallet(coinbase, TxStateConfirmed{uint256::ONE, 1, 0}));
    const CTransactionRef child{MakeTx({COutPoint{coinbase->GetHash(), 0}}, {CTxOut{1000, NewScript(*w)}})};
    ASSERT_TRUE(w->AddToWallet(child, TxStateInactive{}, [](CWalletTx& wtx, bool) {
        wtx.mapValue["comment"] = "first";
        return true;
    }));
    const CTransactionRef grandchild{MakeTx({COutPoint{child->GetHash(), 0}}, {CTxOut{900, ForeignScript()}})};
    ASSERT_TRUE(w->AddToWallet(grandchild, TxStateInactive{}));

    // The same spend, signed differently: takes the first one's metadata.
    CMutableTransaction resigned{*child};
    resigned.vin[0].scriptSig = CScript() << OP_TRUE;
    const CWalletTx* twin{w->AddToWallet(MakeTransactionRef(resigned), TxStateInactive{})};
    ASSERT_TRUE(twin);
    EXPECT_EQ(twin->mapValue.at("comment"), "first");
    EXPECT_EQ(twin->time_smart, w->FindWalletTx(child->GetHash())->time_smart);

    ASSERT_TRUE(w->AddToWallet(coinbase, TxStateInactive{}));
    for (const Txid& txid : {coinbase->GetHash(), child->GetHash(), grandchild->GetHash(), twin->GetHash()}) {
        EXPECT_TRUE(w->FindWalletTx(txid)->isAbandoned()) << txid.ToHexString();
        EXPECT_TRUE(Stored(*w, txid)->isAbandoned());
    }
}

// A conflict deeper than the current one moves the record; a shallower one does not.
TEST_F(WalletTxSyncTest, MarkConflictedDepths)
{
    auto w{Open()};
    const CTransactionRef tx{MakeTx({ForeignOutpoint(1)}, {CTxOut{5000, NewScript(*w)}})};
    const CTransactionRef child{MakeTx({COutPoint{tx->GetHash(), 0}}, {CTxOut{4000, ForeignScript()}})};
    ASSERT_TRUE(w->AddToWallet(tx, TxStateInactive{}));
    ASSERT_TRUE(w->AddToWallet(child, TxStateInactive{}));
    uint256 h2{uint256::ONE}, h4, h1;
    h4.data()[0] = 2;
    h1.data()[0] = 3;
    // Unknown last block or a block above it: nothing.
    w->MarkConflicted(h2, 5, tx->GetHash());
    EXPECT_TRUE(w->FindWalletTx(tx->GetHash())->isInactive());
    {
        MutexLockScope lock{w->cs_wallet};
        w->m_last_block_processed_height = 10;
    }
    w->MarkConflicted(h2, 11, tx->GetHash());
    EXPECT_TRUE(w->FindWalletTx(tx->GetHash())->isInactive());

    struct Step {
        uint256 block;
        int height;
        uint256 expected;
    };
    for (const Step& step : {Step{h2, 9, h2}, Step{h4, 7, h4}, Step{h1, 10, h4}}) {
        w->MarkConflicted(step.block, step.height, tx->GetHash());
        for (const Txid& txid : {tx->GetHash(), child->GetHash()}) {
            const auto* conflicted{w->FindWalletTx(txid)->state<TxStateBlockConflicted>()};
            ASSERT_TRUE(conflicted);
            EXPECT_EQ(conflicted->conflicting_block_hash, step.expected);
        }
    }
}

// A descendant still in the pool when its ancestor is abandoned keeps its
// state, and so does what spends it; a block-conflicted one stops the walk.
TEST_F(WalletTxSyncTest, AbandonLeavesPoolDescendantAlone)
{
    auto w{Open()};
    const CScript mine{NewScript(*w)};
    const CTransactionRef a{MakeTx({ForeignOutpoint(1)}, {CTxOut{5000, mine}, CTxOut{5000, mine}})};
    const CTransactionRef pool_child{MakeTx({COutPoint{a->GetHash(), 0}}, {CTxOut{4000, mine}})};
    const CTransactionRef below_pool{MakeTx({COutPoint{pool_child->GetHash(), 0}}, {CTxOut{3000, mine}})};
    const CTransactionRef conflicted_child{MakeTx({COutPoint{a->GetHash(), 1}}, {CTxOut{4000, mine}})};
    const CTransactionRef below_conflicted{MakeTx({COutPoint{conflicted_child->GetHash(), 0}}, {CTxOut{3000, mine}})};
    ASSERT_TRUE(w->AddToWallet(a, TxStateInactive{}));
    ASSERT_TRUE(w->AddToWallet(pool_child, TxStateInMempool{}));
    ASSERT_TRUE(w->AddToWallet(below_pool, TxStateInactive{}));
    ASSERT_TRUE(w->AddToWallet(conflicted_child, TxStateInactive{}));
    ASSERT_TRUE(w->AddToWallet(below_conflicted, TxStateInactive{}));
    {
        MutexLockScope lock{w->cs_wallet};
        w->m_last_block_processed_height = 3;
        w->mapWallet.at(conflicted_child->GetHash()).m_state = TxStateBlockConflicted{uint256::ONE, 3};
    }
    m_notes.clear();
    EXPECT_TRUE(w->AbandonTransaction(a->GetHash()));
    EXPECT_EQ(m_notes, (std::vector<std::pair<Txid, ChangeType>>{{a->GetHash(), CT_UPDATED}}));
    EXPECT_TRUE(w->FindWalletTx(a->GetHash())->isAbandoned());
    EXPECT_TRUE(w->FindWalletTx(pool_child->GetHash())->InMempool());
    EXPECT_FALSE(w->FindWalletTx(below_pool->GetHash())->isAbandoned());
    EXPECT_TRUE(w->FindWalletTx(conflicted_child->GetHash())->isBlockConflicted());
    EXPECT_FALSE(w->FindWalletTx(below_conflicted->GetHash())->isAbandoned());
}

// Removal is all or nothing, in memory and in the file; a txid named twice
// is removed once; another spender of a shared input keeps its entry.
TEST_F(WalletTxSyncTest, RemoveTxsAllOrNothing)
{
    auto w{Open()};
    const CScript mine{NewScript(*w)};
    const CTransactionRef a{MakeTx({ForeignOutpoint(1)}, {CTxOut{5000, mine}})};
    const CTransactionRef sibling{MakeTx({ForeignOutpoint(1)}, {CTxOut{4000, mine}})};
    ASSERT_TRUE(w->AddToWallet(a, TxStateInactive{}));
    ASSERT_TRUE(w->AddToWallet(sibling, TxStateInactive{}));
    const Txid stranger{MakeTx({ForeignOutpoint(9)}, {})->GetHash()};

    const auto refused{w->RemoveTxs({a->GetHash(), stranger})};
    ASSERT_FALSE(refused);
    EXPECT_EQ(ResultErrorText(refused).source_text,
              "Transaction " + stranger.ToHexString() + " does not belong to this wallet");
    EXPECT_TRUE(w->FindWalletTx(a->GetHash()));
    EXPECT_TRUE(Stored(*w, a->GetHash()));

    *m_refuse = true;
    EXPECT_EQ(ResultErrorText(w->RemoveTxs({a->GetHash()})).source_text,
              "Failure removing transaction: " + a->GetHash().ToHexString());
    *m_refuse = false;
    EXPECT_TRUE(w->FindWalletTx(a->GetHash()));

    {
        WalletBatch batch{w->Database()};
        EXPECT_EQ(ResultErrorText(w->RemoveTxs(batch, {a->GetHash()})).source_text,
                  "The transactions removal process can only be executed within a db txn");
    }

    m_notes.clear();
    ASSERT_TRUE(w->RemoveTxs({a->GetHash(), a->GetHash()}));
    EXPECT_EQ(m_notes, (std::vector<std::pair<Txid, ChangeType>>{{a->GetHash(), CT_DELETED}}));
    MutexLockScope lock{w->cs_wallet};
    EXPECT_FALSE(w->FindWalletTx(a->GetHash()));
    EXPECT_FALSE(Stored(*w, a->GetHash()));
    EXPECT_FALSE(w->FindOwnedOutput(COutPoint{a->GetHash(), 0}));
    EXPECT_EQ(w->m_tx_order.size(), 1u);
    const auto [first, last]{w->m_outpoint_spenders.equal_range(ForeignOutpoint(1))};
    ASSERT_EQ(std::distance(first, last), 1);
    EXPECT_EQ(first->second, sibling->GetHash());
}

// A TRUC child becomes a pool conflict of the parent's other spenders and
// their descendants, not of itself; removing takes it out again.
TEST_F(WalletTxSyncTest, TrucSiblingConflicts)
{
    auto w{Open()};
    const CScript mine{NewScript(*w)};
    const CTransactionRef parent{MakeTx({ForeignOutpoint(1)}, {CTxOut{5000, mine}, CTxOut{5000, mine}}, 3)};
    const CTransactionRef child{MakeTx({COutPoint{parent->GetHash(), 0}}, {CTxOut{4000, mine}}, 3)};
    const CTransactionRef sibling{MakeTx({COutPoint{parent->GetHash(), 1}}, {CTxOut{4000, mine}}, 3)};
    const CTransactionRef nephew{MakeTx({COutPoint{sibling->GetHash(), 0}}, {CTxOut{3000, mine}}, 3)};
    for (const auto& tx : {parent, child, sibling, nephew}) ASSERT_TRUE(w->AddToWallet(tx, TxStateInMempool{}));
    MutexLockScope lock{w->cs_wallet};
    w->UpdateTrucSiblingConflicts(*w->FindWalletTx(parent->GetHash()), child->GetHash(), true);
    EXPECT_EQ(w->FindWalletTx(sibling->GetHash())->mempool_conflicts, std::set<Txid>{child->GetHash()});
    EXPECT_EQ(w->FindWalletTx(nephew->GetHash())->mempool_conflicts, std::set<Txid>{child->GetHash()});
    EXPECT_TRUE(w->FindWalletTx(child->GetHash())->mempool_conflicts.empty());
    EXPECT_TRUE(w->FindWalletTx(parent->GetHash())->mempool_conflicts.empty());
    w->UpdateTrucSiblingConflicts(*w->FindWalletTx(parent->GetHash()), child->GetHash(), false);
    EXPECT_TRUE(w->FindWalletTx(nephew->GetHash())->mempool_conflicts.empty());
}

// A commit the file does not take, at whichever step, leaves memory as it
// was: no record, no spend, the coin still locked and its address not used,
// the original not marked replaced, the order position kept, nobody told.
// Taken later, all of it is there and the original follows the pool.
TEST_F(WalletTxSyncTest, RefusedCommitChangesNothing)
{
    auto w{Open()};
    auto* db{static_cast<test::RefusingDatabase*>(&w->Database())};
    w->SetWalletFlagAndStore(WALLET_FLAG_AVOID_REUSE);
    const CScript mine{NewScript(*w)};
    AddressDestination mine_dest;
    ASSERT_TRUE(ScriptToDestination(mine, mine_dest));
    const CTransactionRef fund{MakeTx({ForeignOutpoint(1)}, {CTxOut{5000, mine}})};
    const CTransactionRef original{MakeTx({ForeignOutpoint(2)}, {CTxOut{5000, NewScript(*w)}})};
    ASSERT_TRUE(w->AddToWallet(fund, TxStateInMempool{}));
    ASSERT_TRUE(w->AddToWallet(original, TxStateInMempool{}));
    const COutPoint coin{fund->GetHash(), 0};
    const CTransactionRef spend{MakeTx({coin}, {CTxOut{4000, ForeignScript()}})};
    MutexLockScope lock{w->cs_wallet};
    ASSERT_TRUE(w->LockOutpoint(coin, /*persist=*/true));
    const int64_t next_pos{w->m_next_order_pos};
    const auto used{[&] {
        const AddressBookEntry* entry{w->FindAddressBookEntry(mine_dest)};
        return entry && entry->used;
    }};

    const std::vector<std::pair<std::string, std::function<void()>>> faults{
        {"every write refused", [&] { *m_refuse = true; }},
        {"a write after the first refused", [&] { db->faults->FailWrite(2); }},
        {"the commit refused", [&] { db->faults->fail_commit = true; }},
    };
    for (const auto& [name, arm] : faults) {
        SCOPED_TRACE(name);
        m_notes.clear();
        arm();
        EXPECT_THROW(w->CommitTransaction(spend, {{"comment", "c"}}, {}, original->GetHash()), std::runtime_error);
        *m_refuse = false;
        db->faults->FailWrite(0);
        db->faults->fail_commit = false;
        EXPECT_EQ(w->FindWalletTx(spend->GetHash()), nullptr);
        EXPECT_FALSE(w->IsOutputSpent(coin));
        EXPECT_TRUE(w->IsOutpointLocked(coin));
        EXPECT_FALSE(used());
        EXPECT_EQ(w->m_next_order_pos, next_pos);
        EXPECT_FALSE(w->FindWalletTx(original->GetHash())->mapValue.contains("replaced_by_txid"));
        EXPECT_TRUE(w->FindWalletTx(original->GetHash())->InMempool());
        EXPECT_TRUE(m_notes.empty());
    }

    w->CommitTransaction(spend, {{"comment", "c"}}, {}, original->GetHash());
    const CWalletTx* stored{w->FindWalletTx(spend->GetHash())};
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->mapValue.at("comment"), "c");
    EXPECT_EQ(stored->order_pos, next_pos);
    EXPECT_TRUE(w->IsOutputSpent(coin));
    EXPECT_FALSE(w->IsOutpointLocked(coin));
    EXPECT_TRUE(used());
    const CWalletTx& marked{*w->FindWalletTx(original->GetHash())};
    EXPECT_EQ(marked.mapValue.at("replaced_by_txid"), spend->GetHash().ToHexString());
    // Not in the node's pool: no longer in the pool for the wallet either.
    EXPECT_TRUE(marked.isInactive());
}

// Groupings link destinations spent together or with change; balances per
// destination keep spent ones at 0.
TEST_F(WalletTxSyncTest, GroupingsAndAddressBalances)
{
    auto w{Open()};
    const CScript a{NewScript(*w)}, b{NewScript(*w)}, c{NewScript(*w, true)}, d{NewScript(*w)};
    const CTransactionRef fund{MakeTx({ForeignOutpoint(1)}, {CTxOut{5000, a}, CTxOut{5000, b}})};
    const CTransactionRef incoming{MakeTx({ForeignOutpoint(2)}, {CTxOut{7000, d}})};
    const CTransactionRef spend{MakeTx({COutPoint{fund->GetHash(), 0}, COutPoint{fund->GetHash(), 1}},
                                       {CTxOut{6000, ForeignScript()}, CTxOut{3000, c}})};
    {
        MutexLockScope lock{w->cs_wallet};
        w->m_last_block_processed_height = 5;
    }
    ASSERT_TRUE(w->AddToWallet(fund, TxStateConfirmed{uint256::ONE, 3, 1}));
    ASSERT_TRUE(w->AddToWallet(incoming, TxStateConfirmed{uint256::ONE, 3, 2}));
    ASSERT_TRUE(w->AddToWallet(spend, TxStateConfirmed{uint256::ONE, 4, 1}));
    const auto dest{[](const CScript& s) {
        AddressDestination out;
        ScriptToDestination(s, out);
        return out;
    }};
    {
        MutexLockScope lock{w->cs_wallet};
        EXPECT_EQ(AddressGroupings(*w), (std::set<std::set<AddressDestination>>{{dest(a), dest(b), dest(c)}, {dest(d)}}));
    }
    EXPECT_EQ(AddressBalances(*w), (std::map<AddressDestination, CAmount>{
                                       {dest(a), 0}, {dest(b), 0}, {dest(c), 3000}, {dest(d), 7000}}));
    const CTransactionRef join{MakeTx({COutPoint{spend->GetHash(), 1}, COutPoint{incoming->GetHash(), 0}},
                                      {CTxOut{9000, ForeignScript()}})};
    ASSERT_TRUE(w->AddToWallet(join, TxStateInactive{}));
    MutexLockScope lock{w->cs_wallet};
    EXPECT_EQ(AddressGroupings(*w), (std::set<std::set<AddressDestination>>{{dest(a), dest(b), dest(c), dest(d)}}));

    // Amounts outside the money range stop the sum.
    const CTransactionRef huge{MakeTx({ForeignOutpoint(3)}, {CTxOut{MAX_MONEY, a}, CTxOut{1, b}})};
    EXPECT_THROW(TxGetCredit(*w, *huge), std::runtime_error);
}

// With avoid-reuse on, a destination spent from is marked used and its
// outputs leave the avoid-reuse balance.
TEST_F(WalletTxSyncTest, AvoidReuseMarksUsed)
{
    auto w{Open()};
    w->SetWalletFlagAndStore(WALLET_FLAG_AVOID_REUSE);
    const CScript a{NewScript(*w)};
    const CTransactionRef fund{MakeTx({ForeignOutpoint(1)}, {CTxOut{5000, a}, CTxOut{6000, a}})};
    {
        MutexLockScope lock{w->cs_wallet};
        w->m_last_block_processed_height = 5;
    }
    ASSERT_TRUE(w->AddToWallet(fund, TxStateConfirmed{uint256::ONE, 3, 1}));
    EXPECT_EQ(WalletBalance(*w, 1, true).trusted, 11000);
    ASSERT_TRUE(w->AddToWallet(MakeTx({COutPoint{fund->GetHash(), 0}}, {CTxOut{4000, ForeignScript()}}),
                               TxStateConfirmed{uint256::ONE, 4, 1}));
    EXPECT_EQ(WalletBalance(*w, 1, true).trusted, 0);
    EXPECT_EQ(WalletBalance(*w, 1, false).trusted, 6000);
    AddressDestination dest;
    ScriptToDestination(a, dest);
    MutexLockScope lock{w->cs_wallet};
    EXPECT_TRUE(w->m_address_book.at(dest).used);
}

// -walletnotify through the shell: the txid, block and height, and the
// wallet name as one word whatever it holds; nothing else runs.
TEST_F(WalletTxSyncTest, WalletNotifyCommand)
{
    const fs::path out_dir{m_dir.path() / "notify"};
    fs::create_directories(out_dir);
    const std::vector<std::string> names{"plain", "a b", "it's", "$(touch x)", "a;touch y", "`touch z`", "50%w"};
    for (size_t i = 0; i < names.size(); ++i) {
        auto w{Open(names[i], "n" + std::to_string(i))};
        const fs::path out{out_dir / ("out" + std::to_string(i))};
        // One file per height, since the two commands run on their own threads.
        w->m_tx_notify_command = "cd '" + out_dir.string() + "' && for a in %s %b %h %w; do echo \"[$a]\"; done > '" +
                                 out.string() + "'.%h";
        const CTransactionRef tx{MakeTx({ForeignOutpoint(1)}, {CTxOut{5000, NewScript(*w)}})};
        ASSERT_TRUE(w->AddToWallet(tx, TxStateInMempool{}));
        ASSERT_TRUE(w->AddToWallet(tx, TxStateConfirmed{uint256::ONE, 7, 1}));
        const std::string txid{tx->GetHash().ToHexString()};
        for (const auto& [suffix, expected] :
             {std::pair{".-1", "[" + txid + "]\n[unconfirmed]\n[-1]\n[" + names[i] + "]\n"},
              std::pair{".7", "[" + txid + "]\n[" + uint256::ONE.ToHexString() + "]\n[7]\n[" + names[i] + "]\n"}}) {
            std::string text;
            for (int tries = 0; tries < 200 && text != expected; ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds{25});
                std::ifstream in{out.string() + suffix};
                std::stringstream content;
                content << in.rdbuf();
                text = content.str();
            }
            EXPECT_EQ(text, expected) << names[i];
        }
    }
    for (const char* file : {"x", "y", "z"}) EXPECT_FALSE(fs::exists(out_dir / file)) << file;
}

// Loading: records without a position get one in receive-time order and the
// rest move up around them; a child of a block-conflicted record follows it
// only once the wallet knows its last block.
TEST_F(WalletTxSyncTest, LoadAndReorder)
{
    auto w{Open()};
    const CScript mine{NewScript(*w)};
    const CTransactionRef a{MakeTx({ForeignOutpoint(1)}, {CTxOut{5000, mine}})};
    const CTransactionRef b{MakeTx({ForeignOutpoint(2)}, {CTxOut{5000, mine}})};
    const CTransactionRef c{MakeTx({COutPoint{b->GetHash(), 0}}, {CTxOut{4000, mine}})};
    struct Row {
        CTransactionRef tx;
        int64_t pos;
        uint32_t received;
        int64_t expected;
    };
    const uint256 genesis{m_node.At(0)->GetBlockHash()};
    MutexLockScope lock{w->cs_wallet};
    for (const Row& row : {Row{a, -1, 10, 0}, Row{b, 0, 20, 1}, Row{c, 1, 30, 2}}) {
        ASSERT_TRUE(w->LoadWalletTx(row.tx->GetHash(), [&](CWalletTx& wtx, bool inserted) {
            EXPECT_TRUE(inserted);
            wtx.tx = row.tx;
            wtx.order_pos = row.pos;
            wtx.time_received = row.received;
            if (row.tx == b) wtx.m_state = TxStateBlockConflicted{genesis, -1};
            return true;
        }));
    }
    EXPECT_EQ(w->m_birthtime.load(), 10);
    // The stored state learns its height from the chain; not attached yet,
    // the child keeps its state.
    EXPECT_EQ(w->FindWalletTx(b->GetHash())->state<TxStateBlockConflicted>()->conflicting_block_height, 0);
    EXPECT_TRUE(w->FindWalletTx(c->GetHash())->isInactive());
    EXPECT_FALSE(w->LoadWalletTx(MakeTx({}, {})->GetHash(), [](CWalletTx&, bool) { return false; }));
    w->mapWallet.erase(MakeTx({}, {})->GetHash());

    EXPECT_EQ(w->ReorderWalletTxs(), DBErrors::LOADED);
    EXPECT_EQ(w->m_next_order_pos, 3);
    std::vector<CWalletTx*> in_order;
    for (const auto& [pos, wtx] : w->m_tx_order) in_order.push_back(wtx);
    ASSERT_EQ(in_order.size(), 3u);
    for (const Row& row : {Row{a, -1, 10, 0}, Row{b, 0, 20, 1}, Row{c, 1, 30, 2}}) {
        EXPECT_EQ(in_order[row.expected]->GetHash(), row.tx->GetHash());
        EXPECT_EQ(in_order[row.expected]->order_pos, row.expected);
        EXPECT_EQ(Stored(*w, row.tx->GetHash())->order_pos, row.expected);
    }

    // Loaded into a wallet that knows its height: the child follows the parent.
    w->m_last_block_processed_height = 3;
    const CTransactionRef d{MakeTx({COutPoint{b->GetHash(), 0}, ForeignOutpoint(3)}, {CTxOut{3000, mine}})};
    ASSERT_TRUE(w->LoadWalletTx(d->GetHash(), [&](CWalletTx& wtx, bool) {
        wtx.tx = d;
        wtx.order_pos = 3;
        return true;
    }));
    EXPECT_TRUE(w->FindWalletTx(d->GetHash())->isBlockConflicted());

    *m_refuse = true;
    w->mapWallet.at(a->GetHash()).order_pos = -1;
    EXPECT_EQ(w->ReorderWalletTxs(), DBErrors::LOAD_REFUSED);
    *m_refuse = false;
}
