/*
 * Checks the wallet's transaction record from its block state up to the bookkeeping around it.
 * Small builders make transactions with chosen inputs, and a fixture keeps a wallet over a real
 * SQLite file so that a test can close and reopen it. The first tests need no file: they turn
 * states into predicates, texts and stored hash and index pairs, and back. Later ones put records
 * into the wallet's maps, then ask for depth, conflicts and abandonment, reading the file
 * separately to compare it with memory. One test mines a short chain, because heights can only be
 * filled in from a node.
 */
#include <wallet/transaction.h>

#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <test/util/args_test_util.h>
#include <test/util/test_node.h>
#include <test/util/wallet_db_test_util.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

using namespace wallet;

namespace {

// A uint256 is printed from its last byte to its first, so this value reads as "ab...01". Having
// different bytes at the two ends makes a wrong byte order show up in the texts and in the stored
// hash.
uint256 SomeBlock()
{
    uint256 h;
    h.data()[31] = 0xab;
    h.data()[0] = 0x01;
    return h;
}

// The txid covers the input, the signature script and the output, so callers vary value to get
// distinct transactions on the same prevout. Varying sig changes the txid too but leaves the
// payment itself as it was.
CTransactionRef Spending(const COutPoint& prevout, CAmount value, std::vector<unsigned char> sig = {1})
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(prevout);
    mtx.vin[0].scriptSig = CScript() << sig;
    mtx.vout.emplace_back(value, CScript() << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

// A single input with a null prevout is what makes a transaction a coinbase. The height in its
// script gives coinbases of different heights different txids, although their outputs are equal.
CTransactionRef Coinbase(int height)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{});
    mtx.vin[0].scriptSig = CScript() << height << OP_0;
    mtx.vout.emplace_back(50 * COIN, CScript() << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

//! A wallet over a real file, without a node.
struct FileWallet {
    // Declared before the wallet, so it is destroyed after it: the database is closed before its
    // directory goes away.
    ScratchDirectory dir{"wallet_tx"};
    std::unique_ptr<CWallet> wallet;

    FileWallet()
    {
        SelectChainParams(ChainKind::REGTEST);
        Reopen();
    }
    // The old wallet is released first because the assignment alone would build the new one while
    // the old still had the same file open. References into the old wallet's maps are invalid
    // after this call, and records placed by Add are not carried over.
    void Reopen()
    {
        wallet.reset();
        wallet = std::make_unique<CWallet>(nullptr, "w1", std::make_unique<SQLiteDatabase>(dir.path() / "w1", dir.path() / "w1" / "wallet.dat", DatabaseOptions{}));
    }
    // Fills the in-memory maps without writing to the file. Each input is registered as a spend,
    // since the conflict and abandonment tests find related records through m_outpoint_spenders.
    // Callers keep the returned references across further calls, so inserting must not move
    // existing records.
    CWalletTx& Add(const CTransactionRef& tx, const TxState& state)
    {
        // The key and the record are built in place from their own argument tuples. If the txid is
        // already present, nothing is inserted and the existing record is returned with its old
        // state.
        auto [it, inserted]{wallet->mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash()),
                                                      std::forward_as_tuple(tx, state))};
        for (const CTxIn& in : tx->vin) wallet->m_outpoint_spenders.emplace(in.prevout, tx->GetHash());
        return it->second;
    }
};

} // namespace

TEST(WalletTxTest, StateTestsAndTexts)
{
    const uint256 block{SomeBlock()};
    const std::string hex{block.ToHexString()};
    struct Case {
        TxState state;
        // Unconfirmed is wider than inactive: it also holds for a pool transaction and for an
        // unrecognized state, but not for an abandoned or block-conflicted one.
        bool confirmed, in_mempool, conflicted, inactive, abandoned, unconfirmed;
        std::string text;
    } cases[]{
        {TxStateConfirmed{block, 7, 2}, true, false, false, false, false, false,
         "Confirmed (block=" + hex + ", height=7, index=2)"},
        {TxStateInMempool{}, false, true, false, false, false, true, "InMempool"},
        {TxStateBlockConflicted{block, 9}, false, false, true, false, false, false,
         "BlockConflicted (block=" + hex + ", height=9)"},
        {TxStateInactive{false}, false, false, false, true, false, true, "Inactive (abandoned=0)"},
        {TxStateInactive{true}, false, false, false, true, true, false, "Inactive (abandoned=1)"},
        {TxStateUnrecognized{block, -7}, false, false, false, false, false, true,
         "Unrecognized (block=" + hex + ", index=-7)"},
    };
    // Pins the printed byte order: byte 31 of the block hash comes first. The expected texts are
    // built from this same string, so they could not reveal a reversed hash by themselves.
    ASSERT_EQ(hex.substr(0, 2), "ab");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CWalletTx wtx{Spending(COutPoint{Txid::FromUint256(uint256::ONE), 0}, 1), c.state};
        EXPECT_EQ(wtx.isConfirmed(), c.confirmed);
        EXPECT_EQ(wtx.InMempool(), c.in_mempool);
        EXPECT_EQ(wtx.isBlockConflicted(), c.conflicted);
        EXPECT_EQ(wtx.isInactive(), c.inactive);
        EXPECT_EQ(wtx.isAbandoned(), c.abandoned);
        EXPECT_EQ(wtx.isUnconfirmed(), c.unconfirmed);
        EXPECT_EQ(TxStateText(wtx.m_state), c.text);
        // A conflicting pool transaction makes any record not unconfirmed.
        wtx.mempool_conflicts.insert(Txid::FromUint256(uint256::ONE));
        EXPECT_TRUE(wtx.isMempoolConflicted());
        EXPECT_FALSE(wtx.isUnconfirmed());
    }
    // The conversion has to keep both the alternative and its contents. Position 3 in TxState is
    // the inactive state, and the next line checks that the height 4 is carried over as well.
    EXPECT_EQ(ToTxState(TxSyncState{TxStateInactive{true}}).index(), 3u);
    EXPECT_EQ(std::get<TxStateConfirmed>(ToTxState(TxSyncState{TxStateConfirmed{block, 4, 1}})).confirmed_block_height, 4);
}

// Every stored pair reads as its state and writes back unchanged; what no
// state explains is kept as read.
TEST(WalletTxTest, StoredPairsBothWays)
{
    const uint256 block{SomeBlock()}, zero, one{uint256::ONE};
    // The alternative is the position in TxState: 0 confirmed, 1 in the pool, 2 block-conflicted,
    // 3 inactive, 4 unrecognized. With a real block hash, an index from 0 up means confirmed and
    // -1 means conflicted. Hash zero with index 0 is plain inactive, and hash one with index -1 is
    // abandoned. Near misses such as zero with -1, or one with 0, must fall through to
    // unrecognized.
    struct Case {
        uint256 hash;
        int32_t index;
        size_t alternative;
    } cases[]{
        {zero, 0, 3},  {zero, 5, 4},  {zero, -1, 4}, {one, -1, 3},  {one, 5, 4},   {one, 0, 4},
        {block, 0, 0}, {block, 9, 0}, {block, -1, 2}, {block, -2, 4}, {block, -7, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const TxState state{TxStateFromSerialized(c.hash, c.index)};
        EXPECT_EQ(state.index(), c.alternative);
        EXPECT_EQ(TxStateSerializedBlockHash(state), c.hash);
        EXPECT_EQ(TxStateSerializedIndex(state), c.index);
        // The stored pair has no room for a height, so a state just read carries -1 until
        // RefreshBlockState looks the block up.
        if (const auto* confirmed{std::get_if<TxStateConfirmed>(&state)}) {
            EXPECT_EQ(confirmed->confirmed_block_height, -1);
        }
        if (const auto* conflicted{std::get_if<TxStateBlockConflicted>(&state)}) {
            EXPECT_EQ(conflicted->conflicting_block_height, -1);
        }
    }
    // Both pairs give the same alternative in the table above, so the abandoned flag that
    // separates them is checked here.
    EXPECT_TRUE(std::get<TxStateInactive>(TxStateFromSerialized(one, -1)).abandoned);
    EXPECT_FALSE(std::get<TxStateInactive>(TxStateFromSerialized(zero, 0)).abandoned);
    // The pool state is not kept: it is stored as inactive.
    EXPECT_EQ(TxStateSerializedBlockHash(TxStateInMempool{}), zero);
    EXPECT_EQ(TxStateSerializedIndex(TxStateInMempool{}), 0);
}

// Unexplained states outlive a read and a rewrite of the real file.
TEST(WalletTxTest, UnrecognizedStatesSurviveARewrite)
{
    FileWallet f;
    const uint256 block{SomeBlock()};
    const CTransactionRef a{Spending(COutPoint{Txid::FromUint256(uint256::ONE), 0}, 1)};
    const CTransactionRef b{Spending(COutPoint{Txid::FromUint256(uint256::ONE), 1}, 2)};
    {
        // The batch refers to the wallet's database, so it has to end with this scope, before
        // Reopen destroys that database.
        WalletBatch batch{f.wallet->Database()};
        ASSERT_TRUE(batch.WriteTxRecord(CWalletTx{a, TxStateFromSerialized(uint256::ONE, 5)}));
        ASSERT_TRUE(batch.WriteTxRecord(CWalletTx{b, TxStateFromSerialized(block, -7)}));
    }
    // Reads the record straight from the file by its type and txid, so the result shows what was
    // stored and not what some wallet map holds.
    const auto read{[&](const CTransactionRef& tx) {
        CWalletTx wtx;
        DataStream key, value;
        key << DBKeys::TX << tx->GetHash().ToUint256();
        auto batch{f.wallet->Database().NewBatch()};
        EXPECT_TRUE(batch->ReadKey(std::move(key), value));
        value >> wtx;
        return wtx;
    }};
    // Round one reads the records written above and writes them back; round two, after another
    // reopen, reads that rewrite. A single round would not show whether the rewrite kept the pair.
    for (int round = 0; round < 2; ++round) {
        f.Reopen();
        CWalletTx ra{read(a)}, rb{read(b)};
        ASSERT_TRUE(std::holds_alternative<TxStateUnrecognized>(ra.m_state));
        ASSERT_TRUE(std::holds_alternative<TxStateUnrecognized>(rb.m_state));
        EXPECT_EQ(TxStateSerializedBlockHash(ra.m_state), uint256::ONE);
        EXPECT_EQ(TxStateSerializedIndex(ra.m_state), 5);
        EXPECT_EQ(TxStateSerializedBlockHash(rb.m_state), block);
        EXPECT_EQ(TxStateSerializedIndex(rb.m_state), -7);
        WalletBatch batch{f.wallet->Database()};
        ASSERT_TRUE(batch.WriteTxRecord(ra));
        ASSERT_TRUE(batch.WriteTxRecord(rb));
    }
}

TEST(WalletTxTest, DepthAndMaturity)
{
    FileWallet f;
    CWallet& w{*f.wallet};
    // Depth is counted from this height without a node: a block at 200 has depth 1 and one at 0
    // has depth 201.
    w.m_last_block_processed_height = 200;
    const uint256 block{SomeBlock()};
    const COutPoint prev{Txid::FromUint256(uint256::ONE), 0};
    struct Case {
        CTransactionRef tx;
        TxState state;
        // Confirmed depth is 200 - height + 1, and a conflict gives the same count negated: a
        // conflicting block at 190 yields -11. For a coinbase the remaining wait is 101 - depth,
        // never below 0: height 101 has depth 100 and waits 1 more block, height 100 has depth 101
        // and waits none. A coinbase outside a block has depth 0 and waits 101. Other transactions
        // have no wait.
        int depth, until_mature;
    } cases[]{
        {Spending(prev, 1), TxStateConfirmed{block, 200, 1}, 1, 0},
        {Spending(prev, 2), TxStateConfirmed{block, 0, 1}, 201, 0},
        {Spending(prev, 3), TxStateBlockConflicted{block, 200}, -1, 0},
        {Spending(prev, 4), TxStateBlockConflicted{block, 190}, -11, 0},
        {Spending(prev, 5), TxStateInMempool{}, 0, 0},
        {Spending(prev, 6), TxStateInactive{true}, 0, 0},
        {Spending(prev, 7), TxStateUnrecognized{block, -7}, 0, 0},
        {Coinbase(101), TxStateConfirmed{block, 101, 0}, 100, 1},
        {Coinbase(100), TxStateConfirmed{block, 100, 0}, 101, 0},
        {Coinbase(200), TxStateConfirmed{block, 200, 0}, 1, 100},
        {Coinbase(1), TxStateInMempool{}, 0, 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TxStateText(c.state));
        const CWalletTx wtx{c.tx, c.state};
        EXPECT_EQ(w.TxDepthInMainChain(wtx), c.depth);
        EXPECT_EQ(w.BlocksUntilMature(wtx), c.until_mature);
        // Immaturity must agree with the wait: a coinbase is immature exactly while blocks are
        // still missing.
        EXPECT_EQ(w.IsImmatureCoinbase(wtx), c.until_mature > 0);
    }

    CWalletTx wtx{Spending(prev, 1), TxStateInMempool{}};
    wtx.time_received = 1000;
    EXPECT_EQ(wtx.TxTime(), 1000);
    // Once set, the smart time takes precedence, even when it is earlier than the time received;
    // while it is zero, the received time is used.
    wtx.time_smart = 900;
    EXPECT_EQ(wtx.TxTime(), 900);
}

TEST(WalletTxTest, ConflictsAndRecordOperations)
{
    FileWallet f;
    CWallet& w{*f.wallet};
    const COutPoint x{Txid::FromUint256(uint256::ONE), 0}, y{Txid::FromUint256(uint256::ONE), 1};
    const CWalletTx& a{f.Add(Spending(x, 1), TxStateInMempool{})};
    const CWalletTx& b{f.Add(Spending(x, 2), TxStateInMempool{})};
    const CWalletTx& c{f.Add(Spending(y, 3), TxStateInMempool{})};
    // SpendConflicts includes the transaction asked about, while TxConflicts leaves it out.
    // Without a rival both are empty, so c does not appear as a conflict of itself, and an unknown
    // txid also gives an empty set.
    EXPECT_EQ(w.SpendConflicts(a.GetHash()), (std::set<Txid>{a.GetHash(), b.GetHash()}));
    EXPECT_EQ(w.TxConflicts(a), (std::set<Txid>{b.GetHash()}));
    EXPECT_TRUE(w.SpendConflicts(c.GetHash()).empty());
    EXPECT_TRUE(w.TxConflicts(c).empty());
    EXPECT_TRUE(w.SpendConflicts(Txid::FromUint256(SomeBlock())).empty());

    // Re-signed inputs are the same payment; other outputs are not.
    CWalletTx resigned{Spending(x, 1, {7, 7}), TxStateInMempool{}};
    EXPECT_NE(resigned.GetHash(), a.GetHash());
    EXPECT_TRUE(a.MatchesIgnoringScripts(resigned));
    EXPECT_FALSE(a.MatchesIgnoringScripts(b));
    CMutableTransaction witnessed{*a.tx};
    witnessed.vin[0].scriptWitness.stack.push_back({1});
    // Only signature scripts are ignored. This copy has the same txid as a, because witness data
    // is not part of the txid, yet it does not match.
    EXPECT_FALSE(a.MatchesIgnoringScripts(CWalletTx{MakeTransactionRef(witnessed), TxStateInMempool{}}));
    resigned.ReplaceTransaction(MakeTransactionRef(witnessed));
    // The record's hash follows the new transaction: until the replacement it was that of the
    // re-signed one, and now it equals a's.
    EXPECT_EQ(resigned.GetHash(), a.GetHash());

    // Each cache gets a value that differs from its reset state, since a reset that skipped one
    // would otherwise go unnoticed. The cached change amount is not checked afterwards; the flag
    // beside it tells whether it counts.
    resigned.m_amounts[CWalletTx::DEBIT].m_all_value = 5;
    resigned.m_amounts[CWalletTx::CREDIT].m_avoid_reuse_value = 6;
    resigned.cache_empty = false;
    resigned.m_change_cached = true;
    resigned.m_cached_change = 3;
    resigned.m_cached_from_me = true;
    resigned.ResetCaches();
    EXPECT_FALSE(resigned.m_amounts[CWalletTx::DEBIT].m_all_value || resigned.m_amounts[CWalletTx::CREDIT].m_avoid_reuse_value);
    EXPECT_TRUE(resigned.cache_empty);
    EXPECT_FALSE(resigned.m_change_cached);
    EXPECT_FALSE(resigned.m_cached_from_me);
}

// Only the active chain's blocks keep a record confirmed; heights come from the node.
TEST(WalletTxTest, RefreshBlockStateAsksTheChain)
{
    test::TestNode node{"wallet_tx_refresh"};
    node.MineBlocks(3);
    const uint256 tip{node.At(3)->GetBlockHash()};
    const COutPoint prev{Txid::FromUint256(uint256::ONE), 0};
    // A block on the active chain keeps the state and gains height 3. A block the node does not
    // have turns both confirmed and conflicted into inactive. Pool and unrecognized states stay as
    // they are, the latter even though it names that same unknown block. A height of -1 in the
    // last column is a filler where the resulting state has none.
    struct Case {
        TxState state;
        size_t alternative;
        int height;
    } cases[]{
        {TxStateConfirmed{tip, -1, 0}, 0, 3},
        {TxStateBlockConflicted{tip, -1}, 2, 3},
        {TxStateConfirmed{SomeBlock(), -1, 0}, 3, -1},
        {TxStateBlockConflicted{SomeBlock(), -1}, 3, -1},
        {TxStateInMempool{}, 1, -1},
        {TxStateUnrecognized{SomeBlock(), 4}, 4, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TxStateText(c.state));
        CWalletTx wtx{Spending(prev, 1), c.state};
        wtx.RefreshBlockState(node.Chain());
        ASSERT_EQ(wtx.m_state.index(), c.alternative);
        if (const auto* confirmed{wtx.state<TxStateConfirmed>()}) {
            EXPECT_EQ(confirmed->confirmed_block_height, c.height);
        }
        if (const auto* conflicted{wtx.state<TxStateBlockConflicted>()}) {
            EXPECT_EQ(conflicted->conflicting_block_height, c.height);
        }
        if (const auto* inactive{wtx.state<TxStateInactive>()}) {
            // Losing its block must not make a record abandoned, since that would count it as
            // given up by the user.
            EXPECT_FALSE(inactive->abandoned);
        }
    }
}

// A coinbase off the chain takes its spends down with it and gives back,
// when it is confirmed again, those it took and not those the user gave up,
// also as the file holds them.
TEST(WalletTxTest, CoinbaseGivesBackWhatItTook)
{
    FileWallet f;
    CWallet& w{*f.wallet};
    // The coinbase gets a second output so that two independent spends can hang off it: one the
    // wallet will give up by itself and one the user has given up already.
    CMutableTransaction coinbase_mtx{*Coinbase(7)};
    coinbase_mtx.vout.push_back(coinbase_mtx.vout[0]);
    const CTransactionRef coinbase{MakeTransactionRef(std::move(coinbase_mtx))};
    const TxStateConfirmed confirmed{SomeBlock(), 7, 0};
    f.Add(coinbase, confirmed);
    const CWalletTx& send{f.Add(Spending(COutPoint{coinbase->GetHash(), 0}, 1), TxStateInMempool{})};
    // Spends the output of send and not of the coinbase, so it is reached only if abandonment
    // follows descendants beyond the first step.
    const CWalletTx& child{f.Add(Spending(COutPoint{send.GetHash(), 0}, 1), TxStateInactive{})};
    const CWalletTx& users{f.Add(Spending(COutPoint{coinbase->GetHash(), 1}, 1), TxStateInactive{})};
    // Must come before the coinbase is abandoned: the wallet then finds this record already given
    // up and has to leave it without its own mark.
    ASSERT_TRUE(w.AbandonTransaction(users.GetHash()));

    const auto stored{[&](const CWalletTx& wtx) {
        CWalletTx read;
        DataStream key, value;
        key << DBKeys::TX << wtx.GetHash().ToUint256();
        auto batch{w.Database().NewBatch()};
        EXPECT_TRUE(batch->ReadKey(std::move(key), value));
        value >> read;
        // In the file the mark travels as an entry of mapValue. Reading has to move it into the
        // field and take the entry out.
        EXPECT_FALSE(read.mapValue.contains("abandoned_with_coinbase"));
        return std::make_pair(read.isAbandoned(), read.abandoned_with_coinbase);
    }};
    using Seen = std::pair<bool, bool>;
    // Abandoning the coinbase reaches send although it was in the pool, and child through send.
    // Both get the mark that later allows them to be given back, in memory and in the file.
    ASSERT_TRUE(w.AddToWallet(coinbase, TxStateInactive{.abandoned = true}));
    for (const CWalletTx* wtx : {&send, &child}) {
        EXPECT_TRUE(wtx->isAbandoned() && wtx->abandoned_with_coinbase);
        EXPECT_EQ(stored(*wtx), (Seen{true, true}));
    }
    EXPECT_FALSE(users.abandoned_with_coinbase);
    EXPECT_EQ(stored(users), (Seen{true, false}));

    ASSERT_TRUE(w.AddToWallet(coinbase, confirmed));
    for (const CWalletTx* wtx : {&send, &child}) {
        SCOPED_TRACE(wtx->GetHash().ToHexString());
        // Records come back as plain inactive, so send does not regain its earlier pool state.
        // Being in m_awaiting_chain is checked too, as the set has to follow the change of state.
        EXPECT_TRUE(wtx->isInactive() && !wtx->isAbandoned() && !wtx->abandoned_with_coinbase);
        EXPECT_EQ(stored(*wtx), (Seen{false, false}));
        EXPECT_TRUE(w.m_awaiting_chain.contains(wtx->GetHash()));
    }
    EXPECT_TRUE(users.isAbandoned());
    EXPECT_EQ(stored(users), (Seen{true, false}));
    EXPECT_FALSE(w.m_awaiting_chain.contains(users.GetHash()));

    // Given up with the coinbase, then by the user: it stays given up.
    ASSERT_TRUE(w.AddToWallet(coinbase, TxStateInactive{.abandoned = true}));
    // Abandoning a record that is already abandoned still has an effect: it clears the mark,
    // turning the wallet's decision into the user's. When the coinbase confirms again, send
    // returns and child does not.
    ASSERT_TRUE(w.AbandonTransaction(child.GetHash()));
    EXPECT_EQ(stored(child), (Seen{true, false}));
    ASSERT_TRUE(w.AddToWallet(coinbase, confirmed));
    EXPECT_FALSE(send.isAbandoned());
    EXPECT_TRUE(child.isAbandoned());
}

// The mark is read only with the abandoned state it was written with: an
// older version keeps the entry whatever becomes of the record.
TEST(WalletTxTest, CoinbaseMarkReadOnlyWhenAbandoned)
{
    struct Case {
        TxState state;
        bool marked;
    } cases[]{
        {TxStateInactive{.abandoned = true}, true},
        {TxStateInactive{}, false},
        {TxStateConfirmed{SomeBlock(), -1, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TxStateText(c.state));
        CWalletTx wtx{Spending(COutPoint{Txid::FromUint256(uint256::ONE), 0}, 1), c.state};
        // Planting the raw entry imitates a file in which the mark outlived the abandoned state.
        // The field must be set for the abandoned record alone, while the entry is dropped on
        // reading in all three cases.
        wtx.mapValue["abandoned_with_coinbase"] = "1";
        DataStream s;
        s << wtx;
        CWalletTx read;
        s >> read;
        EXPECT_EQ(read.abandoned_with_coinbase, c.marked);
        EXPECT_FALSE(read.mapValue.contains("abandoned_with_coinbase"));
    }
}
