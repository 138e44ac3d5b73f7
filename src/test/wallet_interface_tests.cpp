/*
 * Drives the wallet interface against a real wallet attached to a test node and checks its answers
 * against the wallet's own queries and against facts fixed by the chain. A shared fixture can mine
 * and spend its way to eight transactions of different kinds and leaves a table of what the chain
 * makes of them; tests pick rows of that table by position. Other tests open a bare wallet to look
 * at the state before any block, or at the address book. Out-arguments are usually seeded with
 * values no correct answer would give, so both a missing write and an unwanted write show up. Node
 * and wallet talk through queued notifications, so the signal queue is synced between an action on
 * the chain and a check on the wallet.
 */
#include <interfaces/wallet.h>

#include <chain.h>
#include <common/args.h>
#include <consensus/consensus.h>
#include <policy/fees.h>
#include <test/util/wallet_chain.h>
#include <util/strencodings.h>
#include <txmempool.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/fees.h>
#include <wallet/receive.h>
#include <wallet/registry.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;

namespace {

// Amounts are whole numbers of the smallest unit, so the 10 coin payment below is 10 * 100000000 =
// 1000000000.
constexpr CAmount COIN_VALUE{100000000};

//! A key-hash destination nobody here holds.
AddressDestination ForeignDest(uint8_t fill)
{
    // Twenty equal bytes form the key hash, so each fill value gives a different payee. Tests use
    // distinct fills to keep payments apart.
    return WitnessV0KeyHash{Blob160{std::vector<uint8_t>(20, fill)}};
}

CScript ForeignScript(uint8_t fill) { return ScriptForDestination(ForeignDest(fill)); }

//! The kinds of wallet transaction the views show, with what the chain
//! makes of them.
struct StoryTx {
    // Used as the trace label, so a failure in the loop over the story names the row.
    std::string kind;
    Txid txid;
    // Positive when mined, 0 when not in a block, -1 when a block holds a conflicting spend.
    int depth;
    // Height of the block holding the transaction or, for the block-conflicted row, of the block
    // holding its rival; the largest int when neither exists.
    int confirm_height;
    bool immature;
    bool abandoned;
    bool coinbase;
    bool in_pool;
};

/** A wallet following the test node through a short history: a mature and
 *  an immature coinbase, a payment received, a payment sent with change
 *  (built and committed through the interface), an abandoned spend, a
 *  block-conflicted spend and a spend in the pool. */
class WalletInterfaceTest : public test::WalletChainTest
{
protected:
    void SetUp() override
    {
        // The wallet context and the node are given the same option store, so both sides see the
        // same settings.
        m_context.chain = &m_node.Chain();
        m_context.args = &g_option_store;
        m_node.node.args = &g_option_store;
    }
    void TearDown() override
    {
        for (const auto& wallet : ListLoadedWallets(m_context)) UnregisterWallet(m_context, wallet, std::nullopt);
    }

    // Returns the new blocks so that a caller can pick out a coinbase as [0]->vtx[0]. The sync
    // lets the wallets catch up with the blocks before anything reads them. The default OP_TRUE
    // payee belongs to neither wallet, so filler blocks add no coinbase records.
    std::vector<std::shared_ptr<CBlock>> Mine(int n, const CScript& payee = CScript() << OP_TRUE)
    {
        auto blocks{m_node.MineBlocks(n, payee)};
        m_node.SyncWithSignals();
        return blocks;
    }

    //! The wallet's own spend of outpoint, recorded as outside the pool.
    CTransactionRef InactiveSpend(const COutPoint& from, CAmount pay, uint8_t payee, const CScript& change)
    {
        // The transaction is signed and recorded but never submitted, so the node knows nothing of
        // it. The check below is an EXPECT because gtest's fatal ASSERT macros need a function
        // returning void.
        const CTransactionRef tx{SignedSpend(*m_wallet, from, pay, ForeignScript(payee), change)};
        MutexLockScope lock{m_wallet->cs_wallet};
        EXPECT_TRUE(m_wallet->SyncWalletTx(tx, TxStateInactive{}));
        return tx;
    }

    int TipHeight()
    {
        MutexLockScope lock{cs_main};
        return m_node.chain->Tip()->nHeight;
    }

    // A refusal ends this helper but not its caller. BuildStory would run on, and the
    // ASSERT_NO_FATAL_FAILURE around it in each test then stops that test.
    void Submit(const CTransactionRef& tx)
    {
        ASSERT_EQ(m_node.SubmitToPool(tx).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED)
            << tx->GetHash().ToHexString();
    }

    void BuildStory()
    {
        // The two seeds differ so that the wallets hold different keys; otherwise the payment from
        // the other wallet would be one from the wallet to itself.
        auto other{Open("other", /*seed=*/9)};
        m_wallet = Open("w", /*seed=*/7);
        // The payment built through the interface is never passed to Submit, so it reaches the
        // pool, and from there the next block, only if the wallet relays it itself.
        m_wallet->m_relay_own_txs = true;
        // Gives fee selection a rate when there is no estimate, here 2000 units per 1000 bytes.
        m_wallet->m_fallback_feerate = FeeRate{2000, 1000};
        EXPECT_EQ(Attach(other), "");
        EXPECT_EQ(Attach(m_wallet), "");
        // Wrapped after attaching, so the interface is first used on a wallet that already follows
        // the chain.
        m_iface = interfaces::WrapWallet(m_context, m_wallet);

        const CScript theirs{NewScript(*other)};
        const CScript mine{NewScript(*m_wallet)};
        // These two blocks have heights 1 and 2, and the table below relies on it: the mature
        // coinbase is listed with the literal confirm height 2. Mining anything earlier would
        // shift it.
        const CTransactionRef their_coinbase{Mine(1, theirs)[0]->vtx[0]};
        const CTransactionRef mature{Mine(1, mine)[0]->vtx[0]};
        // With a maturity of 100 the tip is now 102 and the coinbase from height 2 has depth 101,
        // so both coinbases can be spent.
        Mine(COINBASE_MATURITY);

        // Received from the other wallet; sent with change through the interface.
        const CTransactionRef received{
            SignedSpend(*other, COutPoint{their_coinbase->GetHash(), 0}, 10 * COIN_VALUE, mine, NewScript(*other))};
        // In the pool before the payment is built, but still unconfirmed and from a foreign
        // wallet. The payment therefore spends the 50 coin coinbase, which later checks on its
        // debit rely on.
        Submit(received);
        m_node.SyncWithSignals();
        CCoinControl coin_control;
        const auto built{m_iface->buildTransaction({CRecipient{ForeignDest(0x11),
                                                               COIN_VALUE, false}},
                                                   coin_control, /*sign=*/true, std::nullopt)};
        ASSERT_TRUE(built) << util::ResultErrorText(built).source_text;
        // A change output is required, as the conflicting pair further down spends it.
        ASSERT_TRUE(built->change_position);
        const CTransactionRef sent{built->transaction};
        m_iface->commitBuiltTransaction(sent, {{"comment", "rent"}}, {{"Message", "for May"}}, built->kept_change);
        m_node.SyncWithSignals();
        // Confirms the received payment and the sent one in the same block, so the two table rows
        // share sent_height, which is 103.
        Mine(1);
        const int sent_height{TipHeight()};
        const COutPoint sent_change{sent->GetHash(), *built->change_position};

        // One change script serves the later spends. It belongs to the wallet, so their output 1
        // stays spendable by it.
        const CScript change{ScriptForDestination(*m_wallet->NewChangeDestination(OutputType::BECH32))};
        // Spends the received output, which counts as unspent again once this record is abandoned.
        // The second canAbandon is false because an abandoned record cannot be abandoned twice.
        const CTransactionRef abandoned{InactiveSpend(COutPoint{received->GetHash(), 0}, COIN_VALUE, 0x22, change)};
        ASSERT_TRUE(m_iface->canAbandon(abandoned->GetHash()));
        ASSERT_TRUE(m_iface->abandonTx(abandoned->GetHash()));
        EXPECT_FALSE(m_iface->canAbandon(abandoned->GetHash()));

        // A double spend of the sent change is mined with a coinbase paying us.
        const CTransactionRef conflicted{InactiveSpend(sent_change, COIN_VALUE, 0x33, change)};
        const CTransactionRef double_spend{
            SignedSpend(*m_wallet, sent_change, 2 * COIN_VALUE, ForeignScript(0x44), change, 20000)};
        Submit(double_spend);
        // This block holds the double spend and also pays its coinbase to the wallet, so both rows
        // have depth 1 at the tip, height 104.
        const CTransactionRef immature{Mine(1, mine)[0]->vtx[0]};
        const int tip{TipHeight()};

        // Spends the change of the confirmed double spend, output 1. No block is mined after it,
        // so it stays in the pool and the depths computed from tip remain right.
        const CTransactionRef pooled{
            SignedSpend(*m_wallet, COutPoint{double_spend->GetHash(), 1}, COIN_VALUE, ForeignScript(0x55), change)};
        Submit(pooled);
        m_node.SyncWithSignals();

        const int max{std::numeric_limits<int>::max()};
        // With the tip at 104, the coinbase from height 2 has depth 104 - 2 + 1 = 103, written as
        // tip - 1, and the two payments from height 103 have depth 104 - 103 + 1 = 2. Tests index
        // this list by position (0 mature coinbase, 2 received, 3 sent, 5 conflicted), so add new
        // rows at the end.
        m_story = {
            {"mature coinbase", mature->GetHash(), tip - 1, 2, false, false, true, false},
            {"immature coinbase", immature->GetHash(), 1, tip, true, false, true, false},
            {"received", received->GetHash(), tip - sent_height + 1, sent_height, false, false, false, false},
            {"sent with change", sent->GetHash(), tip - sent_height + 1, sent_height, false, false, false, false},
            {"abandoned", abandoned->GetHash(), 0, max, false, true, false, false},
            {"block-conflicted", conflicted->GetHash(), -1, tip, false, false, false, false},
            {"double spend", double_spend->GetHash(), 1, tip, false, false, false, false},
            {"in the pool", pooled->GetHash(), 0, max, false, false, false, true},
        };
    }

    //! Every field of the view equals the wallet's own answer for the record.
    void ExpectViewMatches(const interfaces::WalletTxView& view, const CWalletTx& wtx)
    {
        // Held to the end so that the wallet's answers all come from one state. The size checks
        // are fatal because the loops after them index the view's vectors by the transaction's own
        // inputs and outputs.
        MutexLockScope lock{m_wallet->cs_wallet};
        const CTransaction& tx{*wtx.tx};
        // Compares shared pointers, so the view has to refer to the wallet's own transaction
        // object and not to an equal copy.
        ASSERT_EQ(view.transaction, wtx.tx);
        ASSERT_EQ(view.input_owned.size(), tx.vin.size());
        for (size_t i = 0; i < tx.vin.size(); ++i) EXPECT_EQ(view.input_owned[i], InputOwned(*m_wallet, tx.vin[i]));
        ASSERT_EQ(view.output_owned.size(), tx.vout.size());
        ASSERT_EQ(view.output_change.size(), tx.vout.size());
        ASSERT_EQ(view.output_destination.size(), tx.vout.size());
        ASSERT_EQ(view.output_destination_owned.size(), tx.vout.size());
        for (size_t i = 0; i < tx.vout.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(view.output_owned[i], m_wallet->IsMineOutput(tx.vout[i]));
            EXPECT_EQ(view.output_change[i], IsChangeOutput(*m_wallet, tx.vout[i]));
            AddressDestination dest;
            const bool found{ScriptToDestination(tx.vout[i].scriptPubKey, dest)};
            // For a script that yields no address the view must show a default destination,
            // whatever dest was left holding, and must report that destination as not owned.
            EXPECT_EQ(view.output_destination[i], found ? dest : AddressDestination{});
            EXPECT_EQ(view.output_destination_owned[i], found && m_wallet->IsMineDestination(dest));
        }
        EXPECT_EQ(view.credit_amount, CachedTxCredit(*m_wallet, wtx, true));
        EXPECT_EQ(view.debit_amount, CachedTxDebit(*m_wallet, wtx, true));
        EXPECT_EQ(view.change_amount, CachedTxChange(*m_wallet, wtx));
        EXPECT_EQ(view.display_time, wtx.TxTime());
        EXPECT_EQ(view.metadata, wtx.mapValue);
        EXPECT_EQ(view.coinbase, tx.IsCoinBase());
    }

    // Leaves confirm_height and coinbase out; the calling test compares those with the story
    // table. The lock keeps the wallet from changing between the individual queries.
    void ExpectStatusMatches(const interfaces::WalletTxStatus& status, const CWalletTx& wtx)
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        EXPECT_EQ(status.maturity_blocks_left, m_wallet->BlocksUntilMature(wtx));
        EXPECT_EQ(status.chain_depth, m_wallet->TxDepthInMainChain(wtx));
        EXPECT_EQ(status.received_at, wtx.time_received);
        EXPECT_EQ(status.tx_lock_time, wtx.tx->nLockTime);
        EXPECT_EQ(status.counts_as_trusted, IsTxTrusted(*m_wallet, wtx));
        EXPECT_EQ(status.abandoned, wtx.isAbandoned());
        EXPECT_EQ(status.confirmed_on_chain, wtx.isConfirmed());
    }

    // Declared ahead of the wallet and its wrapper, so it is destroyed after both of them.
    WalletContext m_context;
    std::shared_ptr<CWallet> m_wallet;
    // Empty until BuildStory or the test itself wraps a wallet.
    std::unique_ptr<interfaces::Wallet> m_iface;
    // Filled as the last step of BuildStory; the order of its rows is relied on by index.
    std::vector<StoryTx> m_story;
};

//! Holds a wallet's cs_wallet on another thread until released.
class LockHolder
{
public:
    // Starts the thread and returns only once that thread has cs_wallet, so the caller can count
    // on the lock being taken. The waiting thread gives up m_mutex inside wait but keeps
    // cs_wallet. Do not construct this while holding cs_wallet: the new thread could never acquire
    // it and the constructor would wait forever.
    explicit LockHolder(CWallet& wallet)
        : m_thread{[this, &wallet] {
              MutexLockScope lock{wallet.cs_wallet};
              std::unique_lock guard{m_mutex};
              m_held = true;
              m_cv.notify_all();
              m_cv.wait(guard, [this] { return m_release; });
          }}
    {
        std::unique_lock guard{m_mutex};
        m_cv.wait(guard, [this] { return m_held; });
    }
    // Sets the flag under the mutex so the waiting thread cannot miss it, then joins. When this
    // returns, cs_wallet is free again and the thread no longer touches the members about to be
    // destroyed.
    ~LockHolder()
    {
        {
            std::lock_guard guard{m_mutex};
            m_release = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Both flags back the wait predicates, so a spurious wake-up does not count as a signal.
    bool m_held{false};
    bool m_release{false};
    // Must stay the last member. Members are initialised in declaration order and the thread
    // starts running at once, so the mutex, condition variable and flags have to exist before it.
    std::thread m_thread;
};

} // namespace

// For each kind of record, the views and statuses the interface hands out
// (one by one, all together and with the status) equal the wallet's own
// answers, and the chain's facts for the kind hold.
TEST_F(WalletInterfaceTest, TxViewsAndStatusesMatchTheWalletsOwnQueries)
{
    ASSERT_NO_FATAL_FAILURE(BuildStory());
    // The set relies on the ordering of the views. Two records that compared as equal would
    // collapse into one, which the size check against mapWallet would reveal.
    const std::set<interfaces::WalletTxView> all{m_iface->getTxRecords()};
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        ASSERT_EQ(all.size(), m_wallet->mapWallet.size());
    }
    // Starts out null, so the first view passes; from then on each txid has to be strictly greater
    // than the one before.
    Txid previous;
    for (const interfaces::WalletTxView& view : all) {
        EXPECT_TRUE(previous < view.transaction->GetHash() || previous.IsNull());
        previous = view.transaction->GetHash();
    }

    // Read once under cs_main. The loop mines nothing, so these values hold for each row.
    int tip_height{0};
    int64_t tip_time{0};
    {
        MutexLockScope lock{cs_main};
        tip_height = m_node.chain->Tip()->nHeight;
        tip_time = m_node.chain->Tip()->GetBlockTime();
    }
    for (const StoryTx& c : m_story) {
        SCOPED_TRACE(c.kind);
        const CWalletTx* wtx{m_wallet->FindWalletTx(c.txid)};
        ASSERT_TRUE(wtx);
        ExpectViewMatches(m_iface->getTxRecord(c.txid), *wtx);
        // The lookup uses a freshly fetched view, so it succeeds only if separately built views of
        // one transaction compare as equivalent.
        const auto in_set{all.find(m_iface->getTxRecord(c.txid))};
        ASSERT_NE(in_set, all.end());
        ExpectViewMatches(*in_set, *wtx);
        EXPECT_EQ(m_iface->getTransaction(c.txid), wtx->tx);

        interfaces::WalletTxStatus status;
        std::vector<std::pair<std::string, std::string>> order_form;
        // Seeded with the opposite of the expected answer, and the block count with a height no
        // chain has, so a call that forgets to set them fails.
        bool in_pool{!c.in_pool};
        int block_count{-5};
        ExpectViewMatches(m_iface->getTxRecordWithStatus(c.txid, status, order_form, in_pool, block_count), *wtx);
        ExpectStatusMatches(status, *wtx);
        EXPECT_EQ(order_form, wtx->vOrderForm);
        EXPECT_EQ(in_pool, c.in_pool);
        EXPECT_EQ(block_count, tip_height);

        // Checked against the table as well as the wallet, because a mistake in the wallet's own
        // query would otherwise appear on both sides and cancel out.
        EXPECT_EQ(status.chain_depth, c.depth);
        EXPECT_EQ(status.confirm_height, c.confirm_height);
        // The coinbase at depth 1 still has blocks to wait, while the one at depth 103 has none
        // left.
        EXPECT_EQ(status.maturity_blocks_left > 0, c.immature);
        EXPECT_EQ(status.abandoned, c.abandoned);
        EXPECT_EQ(status.coinbase, c.coinbase);
        EXPECT_EQ(status.confirmed_on_chain, c.depth > 0);

        interfaces::WalletTxStatus tried;
        int tried_count{-5};
        int64_t block_time{0};
        // Nothing else holds the wallet's lock here, so the try form has to succeed. The block
        // time it gives is that of the tip, not of the block holding the transaction, hence the
        // same value for each row.
        ASSERT_TRUE(m_iface->tryGetTxStatus(c.txid, tried, tried_count, block_time));
        ExpectStatusMatches(tried, *wtx);
        EXPECT_EQ(tried.confirm_height, status.confirm_height);
        EXPECT_EQ(tried_count, tip_height);
        EXPECT_EQ(block_time, tip_time);
    }

    // The committed metadata, and the amounts of the payment sent.
    const Txid sent{m_story[3].txid};
    interfaces::WalletTxStatus status;
    std::vector<std::pair<std::string, std::string>> order_form;
    bool in_pool{false};
    int block_count{0};
    const interfaces::WalletTxView view{m_iface->getTxRecordWithStatus(sent, status, order_form, in_pool, block_count)};
    EXPECT_EQ(view.metadata.at("comment"), "rent");
    EXPECT_EQ(order_form, (std::vector<std::pair<std::string, std::string>>{{"Message", "for May"}}));
    // The payment spends the whole 50 coin coinbase and its one owned output is the change, so
    // credit equals change: 50 - 1 = 49 coins less the fee, which is above 48.
    EXPECT_EQ(view.debit_amount, 50 * COIN_VALUE);
    EXPECT_EQ(view.credit_amount, view.change_amount);
    EXPECT_GT(view.change_amount, 48 * COIN_VALUE);
    // Only the output paying this wallet counts; the change of that transaction went back to the
    // other wallet.
    EXPECT_EQ(m_iface->getTxRecord(m_story[2].txid).credit_amount, 10 * COIN_VALUE);

    // Balances as the wallet counts them, with the hash of the same moment.
    interfaces::WalletBalances balances;
    uint256 block_hash;
    ASSERT_TRUE(m_iface->tryGetBalanceRecord(balances, block_hash));
    const BalanceTotals totals{WalletBalance(*m_wallet)};
    EXPECT_EQ(balances.trusted_total, totals.trusted);
    EXPECT_EQ(balances.pending_total, totals.untrusted_pending);
    EXPECT_EQ(balances.immature_total, totals.immature);
    // The immature coinbase guarantees a non-zero amount, so the comparison above cannot pass
    // merely because both sides are zero.
    EXPECT_GT(balances.immature_total, 0);
    EXPECT_EQ(m_iface->getTrustedBalance(), totals.trusted);
    EXPECT_EQ(block_hash, m_wallet->m_last_block_processed_hash);

    // Unknown txids: the empty record, out-arguments untouched.
    const Txid unknown{Txid::FromUint256(uint256::ONE)};
    EXPECT_FALSE(m_iface->getTxRecord(unknown).transaction);
    EXPECT_FALSE(m_iface->getTransaction(unknown));
    // Recognisable values that must still be there after asking for an unknown txid.
    status.chain_depth = 77;
    order_form = {{"keep", "me"}};
    in_pool = true;
    block_count = 77;
    const interfaces::WalletTxView empty{m_iface->getTxRecordWithStatus(unknown, status, order_form, in_pool, block_count)};
    EXPECT_FALSE(empty.transaction);
    EXPECT_TRUE(empty.output_owned.empty());
    EXPECT_EQ(empty.display_time, 0);
    EXPECT_EQ(status.chain_depth, 77);
    EXPECT_EQ(order_form.size(), 1u);
    EXPECT_TRUE(in_pool);
    EXPECT_EQ(block_count, 77);
    int64_t block_time{5};
    // An unknown txid gives false even though the lock is free, so false from this call does not
    // by itself mean that the wallet was busy.
    EXPECT_FALSE(m_iface->tryGetTxStatus(unknown, status, block_count, block_time));
    EXPECT_EQ(block_time, 5);
}

// One entry per outpoint asked for, in order: the empty value for an
// unknown txid, an index past the outputs and a record of negative depth;
// coins by destination agree with the outputs they name.
TEST_F(WalletInterfaceTest, OutputsForKeepOneEntryPerOutpoint)
{
    ASSERT_NO_FATAL_FAILURE(BuildStory());
    const Txid received{m_story[2].txid};
    const Txid conflicted{m_story[5].txid};
    const COutPoint paid{received, 0};
    // Entries 0 and 2 repeat one outpoint to show that duplicates are not merged. Entries 1, 3 and
    // 4 are the unknown txid, the conflicted record and the index past the end; entry 5 is the
    // spent coinbase.
    const std::vector<COutPoint> asked{paid,
                                       COutPoint{Txid::FromUint256(uint256::ONE), 0},
                                       paid,
                                       COutPoint{conflicted, 0},
                                       COutPoint{received, 99},
                                       COutPoint{m_story[0].txid, 0}};
    const std::vector<interfaces::WalletOutputView> outputs{m_iface->getOutputsFor(asked)};
    ASSERT_EQ(outputs.size(), asked.size());
    const CWalletTx* wtx{m_wallet->FindWalletTx(received)};
    for (size_t i : {0u, 2u}) {
        EXPECT_EQ(outputs[i].output, wtx->tx->vout[0]);
        EXPECT_EQ(outputs[i].display_time, wtx->TxTime());
        EXPECT_EQ(outputs[i].chain_depth, m_story[2].depth);
        // The abandoned transaction spends this very outpoint, but an abandoned spend does not use
        // up the coin.
        EXPECT_FALSE(outputs[i].spent);
    }
    for (size_t i : {1u, 3u, 4u}) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(outputs[i].output.IsNull());
        EXPECT_TRUE(outputs[i].output.scriptPubKey.empty());
        EXPECT_EQ(outputs[i].display_time, 0);
        // The empty entry has depth -1, not 0, so it cannot be mistaken for an unconfirmed output.
        EXPECT_EQ(outputs[i].chain_depth, -1);
        EXPECT_FALSE(outputs[i].spent);
    }
    // The mature coinbase was spent by the payment sent.
    EXPECT_TRUE(outputs[5].spent);
    EXPECT_TRUE(m_iface->getOutputsFor({}).empty());

    // Counts what the interface lists, looking each coin up again through getOutputsFor so that
    // the two views must agree.
    size_t coins{0};
    for (const auto& [dest, entries] : m_iface->getCoinsByDestination()) {
        for (const auto& [outpoint, view] : entries) {
            ++coins;
            const std::vector<interfaces::WalletOutputView> same{m_iface->getOutputsFor({outpoint})};
            EXPECT_EQ(view.output, same[0].output);
            EXPECT_EQ(view.chain_depth, same[0].chain_depth);
            EXPECT_EQ(view.display_time, same[0].display_time);
            EXPECT_EQ(view.spent, same[0].spent);
        }
    }
    MutexLockScope lock{m_wallet->cs_wallet};
    size_t listed{0};
    for (const auto& [dest, entries] : ListCoinsByAddress(*m_wallet)) listed += entries.size();
    EXPECT_EQ(coins, listed);
    // Guards against both listings being empty, in which case the loop above would have checked
    // nothing.
    EXPECT_GT(coins, 0u);
}

// The try forms never wait: while another thread holds cs_wallet they
// answer false and leave every out-argument as it was.
TEST_F(WalletInterfaceTest, TryFormsAnswerFalseWhileTheWalletIsBusy)
{
    ASSERT_NO_FATAL_FAILURE(BuildStory());
    const Txid txid{m_story[2].txid};
    interfaces::WalletTxStatus status;
    // The value 77, the three distinct balances and the non-zero hash are marks to find unchanged
    // after the refused calls.
    status.chain_depth = 77;
    int block_count{77};
    int64_t block_time{77};
    interfaces::WalletBalances balances{1, 2, 3};
    const uint256 sentinel{uint8_t{7}};
    uint256 block_hash{sentinel};
    {
        // Lives just for this block, and its destructor frees the lock. A try form that waited
        // would hang the test, because the release comes only after both calls have returned.
        LockHolder busy{*m_wallet};
        EXPECT_FALSE(m_iface->tryGetTxStatus(txid, status, block_count, block_time));
        EXPECT_FALSE(m_iface->tryGetBalanceRecord(balances, block_hash));
    }
    EXPECT_EQ(status.chain_depth, 77);
    EXPECT_EQ(block_count, 77);
    EXPECT_EQ(block_time, 77);
    EXPECT_EQ(balances.trusted_total, 1);
    EXPECT_EQ(balances.pending_total, 2);
    EXPECT_EQ(balances.immature_total, 3);
    EXPECT_EQ(block_hash, sentinel);
    // The same calls succeed once the lock is free, which shows that the earlier false came from
    // the lock and not from the arguments.
    EXPECT_TRUE(m_iface->tryGetTxStatus(txid, status, block_count, block_time));
    EXPECT_TRUE(m_iface->tryGetBalanceRecord(balances, block_hash));
}

// A wallet that has processed no block yet (loaded while the chain is still
// empty, as at a reindex) answers the try forms with false and reports the
// block count -1; nothing ends the program.
TEST_F(WalletInterfaceTest, NoProcessedBlockIsReportedNotAsserted)
{
    // Opened but never attached, which keeps the last processed height at -1; the assertion below
    // makes sure of it.
    auto wallet{Open("fresh")};
    auto iface{interfaces::WrapWallet(m_context, wallet)};
    CMutableTransaction paying;
    // The input names a transaction the wallet does not have. The record is placed directly into
    // the wallet, so it need not be valid on any chain.
    paying.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    paying.vout.emplace_back(COIN_VALUE, NewScript(*wallet));
    const CTransactionRef received{MakeTransactionRef(std::move(paying))};
    ASSERT_TRUE(wallet->AddToWallet(received, TxStateInactive{}));
    {
        MutexLockScope lock{wallet->cs_wallet};
        ASSERT_EQ(wallet->m_last_block_processed_height, -1);
    }

    interfaces::WalletTxStatus status;
    status.chain_depth = 77;
    int block_count{77};
    int64_t block_time{77};
    // The record exists and the lock is free, so the missing processed block is the one thing left
    // to cause the refusal.
    EXPECT_FALSE(iface->tryGetTxStatus(received->GetHash(), status, block_count, block_time));
    EXPECT_EQ(status.chain_depth, 77);
    EXPECT_EQ(block_count, 77);
    EXPECT_EQ(block_time, 77);
    interfaces::WalletBalances balances{1, 2, 3};
    uint256 block_hash{uint8_t{7}};
    EXPECT_FALSE(iface->tryGetBalanceRecord(balances, block_hash));
    EXPECT_EQ(balances.trusted_total, 1);
    EXPECT_EQ(block_hash, uint256{uint8_t{7}});

    std::vector<std::pair<std::string, std::string>> order_form;
    bool in_pool{true};
    // Unlike the try form this call still answers: depth 0, no confirming block, block count -1,
    // and in_pool changed from its seeded true to false. The credit comes from the output alone
    // and needs no chain.
    const interfaces::WalletTxView view{
        iface->getTxRecordWithStatus(received->GetHash(), status, order_form, in_pool, block_count)};
    EXPECT_EQ(view.transaction, received);
    EXPECT_EQ(block_count, -1);
    EXPECT_FALSE(in_pool);
    EXPECT_EQ(status.chain_depth, 0);
    EXPECT_EQ(status.confirm_height, std::numeric_limits<int>::max());
    EXPECT_EQ(view.credit_amount, COIN_VALUE);
}

// Address entries as the views see them: change entries hidden, a missing
// purpose shown as receive for the wallet's own destination and send for
// others; receive requests stored and erased; the subscriptions deliver the
// changes and stop when their handler goes.
TEST_F(WalletInterfaceTest, AddressBookAndSubscriptions)
{
    m_wallet = Open("w");
    m_iface = interfaces::WrapWallet(m_context, m_wallet);
    // Made before the subscription below, so its entry does not appear among the events.
    const auto own{m_iface->getNewReceiveDestination(OutputType::BECH32, "salary")};
    ASSERT_TRUE(own);
    const AddressDestination theirs{ForeignDest(0x11)};
    const AddressDestination change_only{ForeignDest(0x12)};
    // Change destinations have no address-book entry of their own.
    const AddressDestination own_unlabelled{*m_wallet->NewChangeDestination(OutputType::BECH32)};

    std::vector<std::string> events;
    // The callback writes to events by reference. The handler is declared after events and so is
    // destroyed first, even if the test ends early.
    auto book{m_iface->handleAddressBookChanged([&](const AddressDestination&, const std::string& label, bool is_mine,
                                                    AddressPurpose purpose, ChangeType type) {
        events.push_back(label + (is_mine ? " mine " : " theirs ") + PurposeToString(purpose) + " " +
                         std::to_string(type));
    })};
    ASSERT_TRUE(m_iface->putAddressEntry(theirs, "shop", std::nullopt));
    ASSERT_TRUE(m_iface->putAddressEntry(own_unlabelled, "tips", std::nullopt));
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        // Indexing creates an entry that has no label, which is what marks it as change. It goes
        // straight into the map and so raises no event, leaving the list at two.
        m_wallet->m_address_book[change_only];
    }
    EXPECT_EQ(events, (std::vector<std::string>{"shop theirs send 0", "tips mine receive 0"}));

    std::string label{"untouched"};
    // Seeded with a purpose that none of the entries here should report.
    AddressPurpose purpose{AddressPurpose::REFUND};
    EXPECT_FALSE(m_iface->getAddressEntry(change_only, &label, &purpose));
    EXPECT_EQ(label, "untouched");
    EXPECT_TRUE(m_iface->getAddressEntry(theirs, &label, &purpose));
    EXPECT_EQ(label, "shop");
    EXPECT_EQ(purpose, AddressPurpose::SEND);
    // Either output pointer may be null when the caller does not want that value.
    EXPECT_TRUE(m_iface->getAddressEntry(own_unlabelled, nullptr, &purpose));
    EXPECT_EQ(purpose, AddressPurpose::RECEIVE);
    EXPECT_TRUE(m_iface->getAddressEntry(*own, &label, nullptr));
    EXPECT_EQ(label, "salary");

    // Keyed by label to make the checks independent of the order in which entries are returned.
    // Three entries are expected, since the unlabelled one must be missing.
    std::map<std::string, interfaces::WalletAddress> listed;
    for (const interfaces::WalletAddress& a : m_iface->getAddresses()) listed.emplace(a.label, a);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_TRUE(listed.at("salary").owned);
    EXPECT_EQ(listed.at("salary").purpose, AddressPurpose::RECEIVE);
    EXPECT_FALSE(listed.at("shop").owned);
    EXPECT_EQ(listed.at("shop").purpose, AddressPurpose::SEND);
    EXPECT_EQ(listed.at("tips").purpose, AddressPurpose::RECEIVE);
    EXPECT_EQ(listed.at("shop").destination, theirs);

    ASSERT_TRUE(m_iface->putReceiveRequest(*own, "1", "request one"));
    EXPECT_EQ(m_iface->getReceiveRequests(), std::vector<std::string>{"request one"});
    ASSERT_TRUE(m_iface->putReceiveRequest(*own, "1", ""));
    EXPECT_TRUE(m_iface->getReceiveRequests().empty());

    // Destroyed: no more events; a second subscription still gets them.
    book.reset();
    int tx_events{0};
    auto tx_handler{m_iface->handleTransactionChanged([&](const Txid&, ChangeType) { ++tx_events; })};
    // Deleting an entry would have notified the first subscription, so a count still at 2 shows
    // that it is disconnected.
    ASSERT_TRUE(m_iface->deleteAddressEntry(theirs));
    EXPECT_EQ(events.size(), 2u);
    CMutableTransaction paying;
    paying.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    paying.vout.emplace_back(COIN_VALUE, ScriptForDestination(*own));
    ASSERT_TRUE(m_wallet->AddToWallet(MakeTransactionRef(paying), TxStateInactive{}));
    EXPECT_EQ(tx_events, 1);
    tx_handler.reset();
    // A different amount gives a different txid, making this a new record. Adding the same
    // transaction again could leave the counter at 1 without proving anything about the handler.
    paying.vout[0].nValue = 2 * COIN_VALUE;
    ASSERT_TRUE(m_wallet->AddToWallet(MakeTransactionRef(paying), TxStateInactive{}));
    EXPECT_EQ(tx_events, 1);
}

// Flags, fees and the coin-control total as the wallet has them; a preset
// input that cannot be fetched with other inputs disallowed counts 0.
TEST_F(WalletInterfaceTest, SettingsFeesAndSpendableAmounts)
{
    ASSERT_NO_FATAL_FAILURE(BuildStory());
    EXPECT_EQ(m_iface->getName(), "w");
    EXPECT_EQ(m_iface->walletObject(), m_wallet.get());
    EXPECT_FALSE(m_iface->hasMasterKeys());
    EXPECT_FALSE(m_iface->isWalletLocked());
    EXPECT_TRUE(m_iface->isHdActive());
    EXPECT_TRUE(m_iface->canHandOutAddresses());
    EXPECT_FALSE(m_iface->hasPrivateKeysDisabled());
    EXPECT_FALSE(m_iface->hasTaprootReceiving());
    EXPECT_FALSE(m_iface->usesExternalSigner());
    EXPECT_EQ(m_iface->getAddressTypeDefault(), m_wallet->m_address_type_default);
    EXPECT_EQ(m_iface->getMaxTxFeeDefault(), m_wallet->m_max_tx_fee_default);
    EXPECT_EQ(m_iface->getTargetBlocks(), 6u);

    CCoinControl coin_control;
    EXPECT_EQ(m_iface->getRequiredFeeFor(1000), GetWalletRequiredFee(*m_wallet, 1000));
    // Both results start from values the call should not return, so the comparisons with the
    // wallet's own details show that they were written.
    int target{-3};
    FeeChoiceReason reason{FeeChoiceReason::CONSERVATIVE_DOUBLE_TARGET};
    const CAmount fee{m_iface->getMinimumFeeFor(1000, coin_control, &target, &reason)};
    FeeEstimateDetail detail;
    EXPECT_EQ(fee, GetWalletMinimumFee(*m_wallet, 1000, coin_control, &detail));
    EXPECT_EQ(reason, detail.choiceReason);
    EXPECT_EQ(target, detail.usedTarget);
    EXPECT_EQ(m_iface->getMinimumFeeFor(1000, coin_control, nullptr, nullptr), fee);

    {
        // One lock spans both calls, so the two totals are taken over the same set of coins.
        MutexLockScope lock{m_wallet->cs_wallet};
        EXPECT_EQ(m_iface->getSpendableAmount(coin_control),
                  CollectAvailableOutputs(*m_wallet, &coin_control, std::nullopt).total_amount);
    }
    const COutPoint received{m_story[2].txid, 0};
    coin_control.AddPresetInput(received);
    // With automatic selection off, only the preset coin counts: 10 coins instead of the wallet's
    // full total.
    coin_control.m_allow_automatic_inputs = false;
    EXPECT_EQ(m_iface->getSpendableAmount(coin_control), 10 * COIN_VALUE);
    CCoinControl unknown;
    unknown.AddPresetInput(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    unknown.m_allow_automatic_inputs = false;
    EXPECT_EQ(m_iface->getSpendableAmount(unknown), 0);

    // Locked coins through the interface.
    EXPECT_TRUE(m_iface->lockOutpoint(received, /*persist=*/false));
    EXPECT_TRUE(m_iface->isOutpointLocked(received));
    std::vector<COutPoint> locked;
    m_iface->getLockedOutpoints(locked);
    EXPECT_EQ(locked, std::vector<COutPoint>{received});
    EXPECT_TRUE(m_iface->unlockOutpoint(received));
    EXPECT_FALSE(m_iface->isOutpointLocked(received));

    const CWalletTx* wtx{m_wallet->FindWalletTx(m_story[3].txid)};
    EXPECT_TRUE(m_iface->isOwnedInput(wtx->tx->vin[0]));
    EXPECT_EQ(m_iface->getInputDebit(wtx->tx->vin[0]), 50 * COIN_VALUE);
    EXPECT_EQ(m_iface->getOutputCredit(CTxOut{5, ForeignScript(0x66)}), 0);
    // The amount is one unit above the permitted maximum, and that is reported by an exception
    // instead of a credit value.
    EXPECT_THROW(m_iface->getOutputCredit(CTxOut{MAX_MONEY + 1, ScriptForDestination(*m_wallet->NewReceiveDestination(
                                                                    OutputType::BECH32, ""))}),
                 std::runtime_error);
}

// Unloading through a wrapper unregisters the wallet and tells subscribers;
// that wrapper and another one still answer from the unloaded object.
TEST_F(WalletInterfaceTest, UnloadedWalletsWrapperStillAnswers)
{
    ASSERT_NO_FATAL_FAILURE(BuildStory());
    // The registry detaches it now.
    Detach(m_wallet);
    ASSERT_TRUE(RegisterWallet(m_context, m_wallet));
    auto second{interfaces::WrapWallet(m_context, m_wallet)};
    // Subscribed through the second wrapper while the unload goes through the first, so the notice
    // has to travel by way of the wallet they share.
    bool unloaded{false};
    auto on_unload{second->handleWalletUnload([&] { unloaded = true; })};
    const size_t records{m_iface->getTxRecords().size()};
    const interfaces::WalletBalances before{m_iface->getBalanceRecord()};

    ASSERT_TRUE(m_iface->unloadWallet());
    EXPECT_TRUE(unloaded);
    EXPECT_TRUE(ListLoadedWallets(m_context).empty());
    // The registry is empty by now and this drops the fixture's pointer too, so the loop below
    // depends on the wrappers' own hold on the wallet.
    m_wallet.reset();
    for (interfaces::Wallet* w : {m_iface.get(), second.get()}) {
        EXPECT_EQ(w->getName(), "w");
        EXPECT_EQ(w->getTxRecords().size(), records);
        EXPECT_EQ(w->getBalanceRecord().trusted_total, before.trusted_total);
        interfaces::WalletTxStatus status;
        int block_count{0};
        int64_t block_time{0};
        EXPECT_TRUE(w->tryGetTxStatus(m_story[2].txid, status, block_count, block_time));
        EXPECT_TRUE(w->getNewReceiveDestination(OutputType::BECH32, ""));
    }
}

// A send whose commit the file refuses gives its change index back, through
// the call path of the RPC and of the graphical wallet: the next change
// address is the one the send used. A send that stores its change index with
// its records leaves the file as it was even when the give-back cannot be
// written either; taken later, the index is stored.
TEST_F(WalletInterfaceTest, FailedCommitGivesTheChangeIndexBack)
{
    ASSERT_NO_FATAL_FAILURE(BuildStory());
    // An unchecked cast: it relies on Open having given the wallet this database type. The
    // dynamic_cast to a reference on the next line would throw if the manager were of another
    // kind.
    auto& db{static_cast<test::RefusingDatabase&>(m_wallet->Database())};
    auto& spkm{dynamic_cast<DescriptorScriptPubKeyMan&>(*m_wallet->ActiveScriptPubKeyManFor(OutputType::BECH32, true))};
    // Returns the descriptor record as it is stored in the file, in hex, so a comparison shows
    // what was written and not just what is in memory.
    const auto record{[&] {
        DataStream value;
        EXPECT_TRUE(test::ReadRecord(db, value, DBKeys::WALLETDESCRIPTOR, spkm.ManagerId()));
        return BytesToHex(std::span<const std::byte>{value.data(), value.size()});
    }};
    const std::vector<CRecipient> pay{{ForeignDest(0x21), COIN_VALUE, false}};
    struct Case {
        std::string name;
        // When true, the change index is written together with the transaction's records; when
        // false, it is already written once the transaction has been built.
        bool store_at_commit;
        bool through_interface;
        // Switches on the fault for this case.
        std::function<void()> arm;
    };
    const std::vector<Case> cases{
        {"graphical wallet, commit refused", false, true, [&] { db.faults->fail_commit = true; }},
        {"change stored with the records, every write refused", true, false, [&] { *db.refuse = true; }},
        {"change stored with the records, commit refused", true, false, [&] { db.faults->fail_commit = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, because the draw at the end of a round moves the index on by
        // one.
        const auto before{record()};
        const auto mark{spkm.CurrentDrawMark()};
        CCoinControl coin_control;
        coin_control.m_store_change_at_commit = c.store_at_commit;
        const auto built{c.through_interface
                             ? m_iface->buildTransaction(pay, coin_control, /*sign=*/true, std::nullopt)
                             : CreateSpendTransaction(*m_wallet, pay, std::nullopt, coin_control, /*sign=*/true)};
        ASSERT_TRUE(built && built->change_position && built->kept_change);
        // An index to be stored at commit must still be unstored here, and the other kind must
        // already be stored.
        EXPECT_NE(built->kept_change->stored, c.store_at_commit);
        AddressDestination change;
        ASSERT_TRUE(ScriptToDestination(built->transaction->vout[*built->change_position].scriptPubKey, change));
        // Armed only after building, since the case that stores its index early needs a working
        // file while it builds.
        c.arm();
        if (c.through_interface) {
            EXPECT_THROW(m_iface->commitBuiltTransaction(built->transaction, {}, {}, built->kept_change), std::runtime_error);
        } else {
            EXPECT_THROW(m_wallet->CommitBuiltTransaction(built->transaction, {}, {}, built->kept_change),
                         std::runtime_error);
        }
        *db.refuse = false;
        // Both switches are cleared whichever one was set, so the draw below and the next case can
        // write again.
        db.faults->fail_commit = false;
        EXPECT_FALSE(m_iface->getTransaction(built->transaction->GetHash()));
        // If the next index was 5, building took 5 and moved it to 6, and the failed commit must
        // bring it back to 5. The first element of the mark is that index.
        EXPECT_EQ(std::get<0>(spkm.CurrentDrawMark()), std::get<0>(mark));
        if (c.store_at_commit) {
            // Compared in full only here. The other case wrote its index while building, so its
            // stored record was already touched before the commit failed.
            EXPECT_EQ(spkm.CurrentDrawMark(), mark);
            EXPECT_EQ(record(), before);
        }
        // Drawing again must produce the very address the failed transaction used for change. This
        // uses the index up, so the next case starts one further on.
        EXPECT_EQ(*m_wallet->NewChangeDestination(OutputType::BECH32), change);
    }

    const auto before{record()};
    CCoinControl coin_control;
    coin_control.m_store_change_at_commit = true;
    const auto built{CreateSpendTransaction(*m_wallet, pay, std::nullopt, coin_control, /*sign=*/true)};
    ASSERT_TRUE(built && built->kept_change);
    // Building alone leaves the file untouched; the record changes only after the commit below.
    EXPECT_EQ(record(), before);
    const int32_t drawn{std::get<0>(spkm.CurrentDrawMark())};
    m_wallet->CommitBuiltTransaction(built->transaction, {}, {}, built->kept_change);
    EXPECT_TRUE(m_iface->getTransaction(built->transaction->GetHash()));
    // The commit stores the index drawn earlier and does not draw another.
    EXPECT_EQ(std::get<0>(spkm.CurrentDrawMark()), drawn);
    EXPECT_NE(record(), before);
}

// The actions the views take: encrypting, unlocking, re-keying and locking;
// a backup copy; a fee bump prepared, signed and committed, after which the
// original is replaced by the new transaction.
TEST_F(WalletInterfaceTest, EncryptBackUpAndBumpThroughTheInterface)
{
    ASSERT_NO_FATAL_FAILURE(BuildStory());
    CCoinControl coin_control;
    const auto built{m_iface->buildTransaction({CRecipient{ForeignDest(0x77), COIN_VALUE, false}}, coin_control,
                                               /*sign=*/true, std::nullopt)};
    ASSERT_TRUE(built) << util::ResultErrorText(built).source_text;
    m_iface->commitBuiltTransaction(built->transaction, {}, {}, built->kept_change);
    m_node.SyncWithSignals();
    const Txid original{built->transaction->GetHash()};
    ASSERT_TRUE(m_iface->canBumpFee(original));
    // The payment in the story is already mined, so it can no longer be replaced, while the new
    // one is still waiting in the pool.
    EXPECT_FALSE(m_iface->canBumpFee(m_story[3].txid));

    std::vector<bilingual_str> errors;
    CAmount old_fee{0}, new_fee{0};
    CMutableTransaction mtx;
    ASSERT_TRUE(m_iface->prepareFeeBump(original, coin_control, errors, old_fee, new_fee, mtx));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(old_fee, built->fee_paid);
    EXPECT_GT(new_fee, old_fee);
    ASSERT_TRUE(m_iface->signFeeBump(mtx));
    Txid bumped;
    ASSERT_TRUE(m_iface->commitFeeBump(original, std::move(mtx), errors, bumped));
    m_node.SyncWithSignals();
    // The link is recorded on both sides: the original names its replacement and the replacement
    // names the original.
    EXPECT_EQ(m_iface->getTxRecord(original).metadata.at("replaced_by_txid"), bumped.ToHexString());
    EXPECT_EQ(m_iface->getTxRecord(bumped).metadata.at("replaces_txid"), original.ToHexString());
    // A transaction that already has a replacement cannot be bumped again, and the refusal comes
    // with at least one error.
    EXPECT_FALSE(m_iface->prepareFeeBump(original, coin_control, errors, old_fee, new_fee, mtx));
    EXPECT_FALSE(errors.empty());

    const fs::path backup{m_dir.path() / "backup.dat"};
    EXPECT_TRUE(m_iface->copyWalletFile(fs::PathToUtf8(backup)));
    EXPECT_GT(fs::file_size(backup), 0u);

    int lock_changes{0};
    auto status{m_iface->handleStatusChanged([&] { ++lock_changes; })};
    const SecureText pass{"correct horse"}, other{"battery staple"};
    EXPECT_FALSE(m_iface->hasMasterKeys());
    // Comes after the payment and the bump because encrypting leaves the wallet locked, and both
    // of those need its keys for signing.
    ASSERT_TRUE(m_iface->encryptWithPassphrase(pass));
    EXPECT_TRUE(m_iface->hasMasterKeys());
    EXPECT_TRUE(m_iface->isWalletLocked());
    EXPECT_FALSE(m_iface->unlockWallet(other));
    ASSERT_TRUE(m_iface->unlockWallet(pass));
    EXPECT_FALSE(m_iface->isWalletLocked());
    EXPECT_TRUE(m_iface->hasMasterKeys());
    // Changed while unlocked; locking and then opening with the new passphrase shows that the
    // change took effect.
    EXPECT_TRUE(m_iface->changePassphrase(pass, other));
    EXPECT_TRUE(m_iface->lockWallet());
    EXPECT_TRUE(m_iface->isWalletLocked());
    EXPECT_TRUE(m_iface->unlockWallet(other));
    // Asks only that subscribers were told, without fixing how many notices this series of steps
    // produces.
    EXPECT_GT(lock_changes, 0);
}
