/*
 * These tests connect and disconnect blocks against a real chain state on disk and check coins,
 * undo data, index flags and reject reasons. ConnectFixture carries most of them: Build makes a
 * block on its tip, Store writes it and indexes it, Connect applies it through a temporary coins
 * view, and Extend then moves the tip. Its block and entry lists run in step with height. The
 * disconnect tests go the other way and compare hashes of the UTXO set, or feed hand-made undo
 * data to DisconnectBlock. The last tests check script caching and that script threads do not
 * change results.
 */
#include <chain.h>
#include <checkqueue.h>
#include <common/system.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <crypto/muhash.h>
#include <hash.h>
#include <primitives/block.h>
#include <script/script.h>
#include <script/sighash.h>
#include <streams.h>
#include <test/util/chainstate_harness.h>
#include <test/util/mining.h>
#include <test/util/test_signer.h>
#include <undo.h>
#include <util/scheduler.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The unit step for fees in these tests. Transactions pay it by leaving that much of their inputs
// unassigned, and the coinbase claims it through the fees argument of Build.
constexpr CAmount FEE{1000};

/** Spends prevouts (with scriptSig sig each) into outputs of value each. */
CMutableTransaction Spend(const std::vector<COutPoint>& prevouts, const std::vector<CScript>& outputs, CAmount value,
                          const CScript& sig = CScript())
{
    // All outputs get the same value, so the fee is the input total minus value times the number
    // of outputs. Nothing here checks that the difference is positive.
    CMutableTransaction tx;
    // Version 2 is what makes relative lock times in nSequence count (BIP 68). The relative lock
    // case below depends on it.
    tx.version = 2;
    for (const COutPoint& prevout : prevouts) tx.vin.emplace_back(prevout, sig);
    for (const CScript& script : outputs) tx.vout.emplace_back(value, script);
    return tx;
}

// The txid leaves out witness data, so it stays the same when a transaction is signed with a
// witness after its id was taken.
Txid TxidOf(const CMutableTransaction& tx) { return CTransaction{tx}.GetHash(); }

/** P2SH output script of redeem. */
CScript P2shOf(const CScript& redeem)
{
    // Finalize writes into this buffer, so it must already have the 20 bytes of a HASH160.
    std::vector<unsigned char> hash(20);
    Hash160Hasher().Write(redeem.data(), redeem.size()).Finalize(hash);
    return CScript() << OP_HASH160 << hash << OP_EQUAL;
}

// Satisfied by an empty scriptSig, which is why Spend can default its sig argument to an empty
// script.
const CScript TRUE_SCRIPT{CScript() << OP_TRUE};
//! Passes only with a scriptSig that pushes 1.
const CScript EQUALS_ONE{CScript() << OP_1 << OP_EQUAL};

/** A chain state on the regression-test network over a scratch directory:
 *  real block and undo files, a coins cache over a coins database on disk.
 *  Blocks are stored and then connected one by one onto the coins cache. */
class ConnectFixture
{
public:
    // With the default zero hash for assumed_valid, scripts are always verified, so a test of a
    // failing script needs no further setup. Tests that keep two fixtures alive at once, or build
    // them in turn, give each its own name.
    explicit ConnectFixture(int script_threads = 0, std::optional<uint256> assumed_valid = uint256::ZERO,
                            const std::string& name = "validation_connect", ValidationSignals* signals = nullptr)
        : m_harness{name}
    {
        ChainstateManagerOptions opts{m_harness.Options()};
        opts.signals = signals;
        opts.assumed_valid_block = assumed_valid;
        opts.script_check_threads = script_threads;
        m_chainman = &m_harness.Start(std::move(opts));
        m_chainstate = &m_chainman->InitializeChainstate(nullptr);
        m_chainstate->InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
        m_chainstate->InitCoinsCache(8 << 20);
        const CBlock& genesis{Params().GenesisBlock()};
        m_blocks.push_back(genesis);
        m_entries.push_back(Store(genesis));
        BlockValidationState state;
        MutexLockScope lock{cs_main};
        // Genesis goes straight onto the coins cache instead of through Connect, since no lists or
        // tip exist yet to build on. It has to come first because block 1 needs its hash as the
        // best block of the view.
        EXPECT_TRUE(m_chainstate->ConnectBlock(genesis, state, m_entries[0], m_chainstate->CoinsTip()));
        m_chainstate->m_chain.MoveTipTo(*m_entries[0]);
    }

    const CChainParams& Params() const { return m_harness.Params(); }
    const test::RecordingNotifications& Notifications() const { return m_harness.notifications; }
    ChainstateManager& Chainman() { return *m_chainman; }
    Chainstate& State() { return *m_chainstate; }
    CCoinsViewCache& Tip() { return m_chainstate->CoinsTip(); }
    // The index is the height, and at() throws for a height that the fixture's chain does not
    // reach.
    CBlockIndex* Entry(int height) const { return m_entries.at(height); }
    const CBlock& BlockAt(int height) const { return m_blocks.at(height); }
    // Genesis takes index 0, so the height is one less than the number of entries.
    int Height() const { return static_cast<int>(m_entries.size()) - 1; }

    /** Adds the block's header to the index and writes the block to the blk files. */
    CBlockIndex* Store(const CBlock& block)
    {
        MutexLockScope lock{cs_main};
        // The best header is handed over to be updated, so a stored block can become the best
        // header although it has not been connected.
        CBlockIndex* entry{m_chainman->m_blockman.AddHeaderEntry(block, m_chainman->m_best_header)};
        const FlatFilePos pos{m_chainman->m_blockman.WriteBlock(block, entry->nHeight)};
        EXPECT_FALSE(pos.IsNull());
        // The entry must learn where the block lies, because DisconnectTip later reads the block
        // back from disk through it. Clearing BLOCK_HAVE_DATA is how a later test makes a block
        // unreadable.
        entry->nFile = pos.nFile;
        entry->nBlockDataPos = pos.nPos;
        entry->nTx = static_cast<uint32_t>(block.vtx.size());
        entry->nStatus |= BLOCK_HAVE_DATA;
        return entry;
    }

    /** A solved block on the tip with a coinbase paying the subsidy plus fees
     *  (plus extra) to a spendable script. */
    CBlock Build(const std::vector<CMutableTransaction>& txs, CAmount fees = 0, CAmount extra = 0) const
    {
        // The height fixes both the subsidy and the coinbase, so a built block fits only the tip
        // it was built on. Build does not move the tip, and several rival blocks can be built at
        // one height.
        const int height{Height() + 1};
        std::vector<CTransactionRef> vtx{MakeTransactionRef(test::MakeCoinbase(
            height, BlockSubsidyAtHeight(height, Params().GetConsensus()) + fees + extra, TRUE_SCRIPT))};
        for (const auto& tx : txs) vtx.push_back(MakeTransactionRef(tx));
        // Block times step by 600 seconds from the parent and never come from the clock. Two
        // fixtures given the same transactions therefore produce the same block hashes, which some
        // tests rely on.
        CBlock block{test::MakeBlock(m_entries.back()->GetBlockHash(),
                                     static_cast<uint32_t>(m_entries.back()->GetBlockTime() + 600), std::move(vtx), true)};
        // Solving comes last because the proof of work covers the finished header, including its
        // merkle root.
        test::SolveHeader(block, Params().GetConsensus());
        return block;
    }

    /** Connects the stored block on a throw-away view over the coins cache;
     *  on success the view is written into the cache. */
    bool Connect(const CBlock& block, CBlockIndex* entry, BlockValidationState& state, bool just_check = false)
    {
        MutexLockScope lock{cs_main};
        // A refused block may already have changed some coins in the view. Dropping the view on
        // failure keeps those changes out of the coins cache. The chain tip and the fixture's
        // lists are left to Extend.
        CCoinsViewCache view{&Tip()};
        if (!m_chainstate->ConnectBlock(block, state, entry, view, just_check)) return false;
        if (!just_check) view.Flush();
        return true;
    }

    /** Stores and connects a new block on the tip; false with state set when refused. */
    bool Extend(const CBlock& block, BlockValidationState& state)
    {
        // Storing comes first because ConnectBlock needs an index entry. When the block is
        // refused, its entry and data stay stored, but the lists and the tip do not move, so the
        // next Build uses the same parent.
        CBlockIndex* entry{Store(block)};
        if (!Connect(block, entry, state)) return false;
        m_blocks.push_back(block);
        m_entries.push_back(entry);
        MutexLockScope lock{cs_main};
        m_chainstate->m_chain.MoveTipTo(*entry);
        return true;
    }

    // Returns void because ASSERT_TRUE leaves the function with a plain return. The failure ends
    // this call and not the calling test.
    void Extend(const std::vector<CMutableTransaction>& txs = {}, CAmount fees = 0)
    {
        BlockValidationState state;
        ASSERT_TRUE(Extend(Build(txs, fees), state)) << state.Describe();
    }

    /** Disconnects the tip block from the coins cache. */
    DisconnectResult DisconnectTipBlock()
    {
        MutexLockScope lock{cs_main};
        // As in Connect, the work is done on a temporary view, so a result other than Ok leaves
        // the coins cache and the lists as they were. The chain's own tip pointer is not moved
        // here; DisconnectTip does that.
        CCoinsViewCache view{&Tip()};
        const DisconnectResult result{m_chainstate->DisconnectBlock(m_blocks.back(), m_entries.back(), view)};
        if (result != DisconnectResult::Ok) return result;
        view.Flush();
        m_blocks.pop_back();
        m_entries.pop_back();
        return result;
    }

    /** Takes the tip off the chain state through DisconnectTip. */
    bool DisconnectTip(BlockValidationState& state)
    {
        MutexLockScope lock{cs_main};
        if (!m_chainstate->DisconnectTip(state, nullptr)) return false;
        // Compared before the lists shrink, so the new tip is the second entry from the end. At
        // least one block above genesis must be present.
        EXPECT_EQ(m_chainstate->m_chain.Tip(), m_entries[m_entries.size() - 2]);
        m_blocks.pop_back();
        m_entries.pop_back();
        return true;
    }

    /** The coinbase output of the block at height. */
    COutPoint Coinbase(int height) const { return COutPoint{m_blocks.at(height).vtx[0]->GetHash(), 0}; }

    /** Writes the coins cache to the database and hashes the whole UTXO set
     *  there, with the best block. */
    uint256 UtxoHash() { return test::UtxoSetHash(*m_chainstate); }

private:
    // Declared first, so it is built before the raw pointers below are set and destroyed after
    // them. The fixture owns neither the manager nor the chain state they point to.
    test::ChainstateManagerHarness m_harness;
    ChainstateManager* m_chainman;
    Chainstate* m_chainstate;
    // The block at index h and the entry at index h belong together. Both lists must be pushed and
    // popped together, or Build, Coinbase and the disconnect helpers would mix up heights.
    std::vector<CBlock> m_blocks;
    std::vector<CBlockIndex*> m_entries;
};

} // namespace

namespace {

//! Coinbases mature after 100 blocks: on this chain the coinbase of block 1 is spendable.
constexpr int MATURE_HEIGHT{101};

// Runs each test once per script thread count, so that inline and queued checks must give the same
// verdicts.
class ConnectBlockTest : public testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        // With the tip at 101 the next block is 102, where the coinbase of block 1 is 101 blocks
        // deep. Block 103 can likewise spend the coinbase of block 2.
        for (int h = 1; h <= MATURE_HEIGHT; ++h) chain.Extend();
    }

    ConnectFixture chain{GetParam()};
};

// The script threads: none (checks inline) and two workers (checks on the queue).
INSTANTIATE_TEST_SUITE_P(ScriptThreads, ConnectBlockTest, testing::Values(0, 2));

// Records the UTXO hash after each of three blocks, then takes the blocks off again and expects
// the recorded hashes in reverse order.
TEST_P(ConnectBlockTest, DisconnectingRestoresEveryEarlierUtxoSet)
{
    // Index 0 belongs to height 101, index 1 to height 102, and so on up to 104.
    std::vector<uint256> hashes{chain.UtxoHash()};
    const CAmount value{50 * COIN};
    // Block 102: a spend, a spend of its output in the same block, an
    // unspendable output that never enters the set.
    const CMutableTransaction a{Spend({chain.Coinbase(1)}, {TRUE_SCRIPT, EQUALS_ONE}, value / 2 - FEE)};
    CMutableTransaction b{Spend({COutPoint{TxidOf(a), 0}}, {TRUE_SCRIPT, CScript() << OP_RETURN << 7}, value / 8)};
    // The first transaction turns 50 coins into two outputs of 25 coins less 1000 and so pays
    // 2000. The second takes one of these, pays out twice 6.25 coins and leaves 12.5 coins less
    // 1000. The coinbase may claim the sum, 12.5 coins plus 1000.
    chain.Extend({a, b}, 2 * FEE + (value / 2 - FEE - 2 * (value / 8)));
    hashes.push_back(chain.UtxoHash());
    // Block 103 spends the script output and a further coinbase.
    const CMutableTransaction c{Spend({COutPoint{TxidOf(a), 1}}, {TRUE_SCRIPT}, value / 2 - 2 * FEE, CScript() << OP_1)};
    const CMutableTransaction d{Spend({chain.Coinbase(2), COutPoint{TxidOf(b), 0}}, {TRUE_SCRIPT}, value)};
    // The first spend pays 1000. The second puts in 50 plus 6.25 coins and pays out 50, which
    // leaves 6.25 coins, or value / 8.
    chain.Extend({c, d}, FEE + value / 8);
    hashes.push_back(chain.UtxoHash());
    chain.Extend();
    hashes.push_back(chain.UtxoHash());

    // Connecting must leave its traces on the index entry too: the validity level, the undo flag,
    // and a place among the dirty entries.
    for (int h = MATURE_HEIGHT + 1; h <= chain.Height(); ++h) {
        const CBlockIndex& entry{*chain.Entry(h)};
        EXPECT_TRUE(entry.MeetsValidity(BLOCK_VALID_CONNECTED));
        EXPECT_TRUE(entry.nStatus & BLOCK_HAVE_UNDO_DATA);
        MutexLockScope lock{cs_main};
        EXPECT_TRUE(chain.Chainman().m_blockman.m_dirty_entries.count(chain.Entry(h)));
    }
    EXPECT_NE(hashes[0], hashes[1]);
    EXPECT_NE(hashes[1], hashes[2]);

    while (hashes.size() > 1) {
        ASSERT_EQ(chain.DisconnectTipBlock(), DisconnectResult::Ok);
        hashes.pop_back();
        // The hash also covers the best block, so equality shows that both the coins and the best
        // block pointer went back.
        EXPECT_EQ(chain.UtxoHash(), hashes.back()) << "after disconnecting down to height " << chain.Height();
    }
}

// Offers rival blocks at height 103, each breaking one rule, and checks the reason, the index
// entry and the coins after the refusals. The last block shows that the transactions used are
// valid when arranged properly.
TEST_P(ConnectBlockTest, RefusesBlocksBreakingCoinRules)
{
    const CAmount value{50 * COIN};
    // Block 102 leaves a plain output and one that needs a push of 1.
    const CMutableTransaction funding{Spend({chain.Coinbase(1)}, {TRUE_SCRIPT, EQUALS_ONE}, value / 2 - FEE / 2)};
    chain.Extend({funding}, FEE);
    const COutPoint plain{TxidOf(funding), 0};
    const COutPoint needs_one{TxidOf(funding), 1};

    const CMutableTransaction spend_plain{Spend({plain}, {TRUE_SCRIPT}, value / 2 - FEE)};
    CMutableTransaction child{Spend({COutPoint{TxidOf(spend_plain), 0}}, {TRUE_SCRIPT}, value / 4)};
    CMutableTransaction relative_lock{spend_plain};
    // The coin was made in block 102, so a lock of five blocks first allows the spend in block
    // 107. The block tested here is 103.
    relative_lock.vin[0].nSequence = 5; // five blocks deep, but the coin has one confirmation
    struct Case {
        std::string name;
        std::vector<CMutableTransaction> txs;
        CAmount fees;
        CAmount extra;
        std::string reason;
    };
    // Some cases claim more fees than they pay: the relative lock transaction pays 500 while its
    // block claims 1000. The expected reason still names the broken spending rule, so that rule
    // must be reported before the coinbase amount. In the coinbase case the fees are exact at 500
    // and the one extra unit alone causes the refusal. In the script case the fees are exact as
    // well, so the failing script is the sole reason.
    const Case cases[]{
        {"double spend", {spend_plain, Spend({plain}, {EQUALS_ONE}, value / 2 - FEE)}, 2 * FEE, 0,
         "bad-txns-inputs-missingorspent"},
        {"spends a later output", {child, spend_plain}, FEE, 0, "bad-txns-inputs-missingorspent"},
        {"immature coinbase", {Spend({chain.Coinbase(MATURE_HEIGHT)}, {TRUE_SCRIPT}, value / 2)}, 0, 0,
         "bad-txns-premature-spend-of-coinbase"},
        {"repeats an unspent transaction", {funding}, 0, 0, "bad-txns-BIP30"},
        {"coinbase one unit too large", {spend_plain}, FEE / 2, 1, "bad-cb-amount"},
        {"relative lock time", {relative_lock}, FEE, 0, "bad-txns-nonfinal"},
        {"script fails", {Spend({needs_one}, {TRUE_SCRIPT}, FEE, CScript() << OP_2)}, value / 2 - FEE / 2 - FEE, 0,
         "block-script-verify-flag-failed (Script evaluated without error but finished with a false/empty top stack element)"},
    };
    const uint256 before{chain.UtxoHash()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CBlock block{chain.Build(c.txs, c.fees, c.extra)};
        // Each block is stored under its own entry, so the flags checked below cannot come from
        // another case.
        CBlockIndex* entry{chain.Store(block)};
        BlockValidationState state;
        EXPECT_FALSE(chain.Connect(block, entry, state));
        EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);
        EXPECT_EQ(state.GetRejectReason(), c.reason) << state.Describe();
        // A refused block must not gain undo data or the connected level, or a later reader of the
        // entry would take it for a block that was once applied.
        EXPECT_FALSE(entry->nStatus & BLOCK_HAVE_UNDO_DATA);
        EXPECT_FALSE(entry->MeetsValidity(BLOCK_VALID_CONNECTED));
    }
    EXPECT_EQ(chain.UtxoHash(), before);

    // The same spends with the coinbase at exactly subsidy plus fees connect.
    BlockValidationState state;
    // Parent before child is the order that matters, since the reverse was refused above. The fees
    // are 500 from the parent and 12.5 coins less 1000 from the child.
    EXPECT_TRUE(chain.Extend(chain.Build({spend_plain, child}, FEE / 2 + (value / 2 - FEE - value / 4)), state))
        << state.Describe();
}

TEST_P(ConnectBlockTest, SigopCostLimitIsInclusive)
{
    // Each input's redeem script counts 2000 signature operations (cost
    // 8000) without executing any.
    CScript redeem{CScript() << OP_0 << OP_IF};
    // Each OP_CHECKMULTISIG after OP_16 counts as 16 operations, so 125 of them give 2000, and the
    // witness scale factor of 4 makes that 8000. The OP_0 before OP_IF skips them all when the
    // script runs. The script is 254 bytes, below the 520 byte limit for a push, and its 127
    // counted opcodes stay below the limit of 201.
    for (int i = 0; i < 125; ++i) redeem << OP_16 << OP_CHECKMULTISIG;
    redeem << OP_ENDIF << OP_1;
    const CScript p2sh{P2shOf(redeem)};
    const CAmount each{COIN / 100};
    const CMutableTransaction funding{Spend({chain.Coinbase(1)}, std::vector<CScript>(11, p2sh), each)};
    // Eleven outputs of 0.01 coin are paid from a 50 coin coinbase, and the rest goes to the fees.
    chain.Extend({funding}, 50 * COIN - 11 * each);

    auto spend_first = [&](uint32_t n) {
        std::vector<COutPoint> prevouts;
        for (uint32_t i = 0; i < n; ++i) prevouts.emplace_back(TxidOf(funding), i);
        // A P2SH spend pushes the serialised redeem script. The operations are counted from this
        // push, so a bare output to the script hash adds none.
        return Spend(prevouts, {TRUE_SCRIPT}, n * each, CScript() << std::vector<unsigned char>(redeem.begin(), redeem.end()));
    };
    BlockValidationState state;
    // Eleven inputs cost 88000, above the block limit of 80000. This block goes first because its
    // refusal leaves the outputs unspent for the next one.
    const CBlock too_many{chain.Build({spend_first(11)})};
    EXPECT_FALSE(chain.Connect(too_many, chain.Store(too_many), state));
    EXPECT_EQ(state.GetRejectReason(), "bad-blk-sigops");
    // The state still holds the refusal, so it is reset before it is used for a block that should
    // pass.
    state = {};
    // Ten inputs cost exactly 80000, which must still be accepted.
    EXPECT_TRUE(chain.Extend(chain.Build({spend_first(10)}), state)) << state.Describe();
}

TEST_P(ConnectBlockTest, JustCheckingChangesNeitherEntryNorView)
{
    const CBlock block{chain.Build({Spend({chain.Coinbase(1)}, {TRUE_SCRIPT}, 50 * COIN - FEE)}, FEE)};
    CBlockIndex* entry{chain.Store(block)};
    const uint32_t status{entry->nStatus};
    BlockValidationState state;
    MutexLockScope lock{cs_main};
    // ConnectBlock is called directly, because the fixture's Connect keeps its view to itself and
    // this test has to look at the view afterwards.
    CCoinsViewCache view{&chain.Tip()};
    EXPECT_TRUE(chain.State().ConnectBlock(block, state, entry, view, /*fJustCheck=*/true)) << state.Describe();
    EXPECT_EQ(entry->nStatus, status);
    // The best block of the view is still block 101, the parent of the block that was checked.
    EXPECT_EQ(view.GetBestBlock(), chain.Entry(MATURE_HEIGHT)->GetBlockHash());
}

TEST_P(ConnectBlockTest, CorruptBlockIsAFatalErrorNotAVerdict)
{
    CBlock block{chain.Build({Spend({chain.Coinbase(1)}, {TRUE_SCRIPT}, 50 * COIN - FEE)}, FEE)};
    CBlockIndex* entry{chain.Store(block)};
    // The data no longer matches the header, as after a bad disk read.
    CMutableTransaction changed{*block.vtx[1]};
    // Changing one amount changes the txid and so the merkle root, while the entry was made from
    // the header before the change.
    changed.vout[0].nValue -= 1;
    block.vtx[1] = MakeTransactionRef(std::move(changed));
    BlockValidationState state;
    EXPECT_FALSE(chain.Connect(block, entry, state));
    // An error, not a verdict on the block: it must not be marked failed.
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "bad-txnmrklroot");
    // The fatal error is reported once through the notifications, apart from the error recorded in
    // the state.
    EXPECT_EQ(chain.Notifications().fatal_errors,
              std::vector<std::string>{"Corrupt block found indicating potential hardware failure."});
    EXPECT_FALSE(entry->nStatus & BLOCK_HAVE_UNDO_DATA);
}

TEST(ConnectGenesisTest, MovesOnlyTheBestBlock)
{
    ConnectFixture chain;
    const CBlock& genesis{chain.BlockAt(0)};
    MutexLockScope lock{cs_main};
    EXPECT_EQ(chain.Tip().GetBestBlock(), genesis.GetHash());
    // The genesis coinbase is never added to the coin set, so connecting genesis leaves no coin to
    // spend and nothing to undo.
    EXPECT_FALSE(chain.Tip().HaveCoin(COutPoint{genesis.vtx[0]->GetHash(), 0}));
    EXPECT_FALSE(chain.Entry(0)->nStatus & BLOCK_HAVE_UNDO_DATA);

    CCoinsView empty;
    CCoinsViewCache view{&empty};
    BlockValidationState state;
    // In a plain check even the best block stays put. The view over an empty base starts with a
    // null best block and must keep it.
    EXPECT_TRUE(chain.State().ConnectBlock(genesis, state, chain.Entry(0), view, /*fJustCheck=*/true));
    EXPECT_TRUE(view.GetBestBlock().IsNull());
}

/** Builds on chain a block whose script fails and 2200 headers on top of
 *  it; the bad block (stored, not connected) and the last header's hash. */
uint256 BuryBadScript(ConnectFixture& chain, CBlock& bad, CBlockIndex*& bad_entry)
{
    for (int h = 1; h <= MATURE_HEIGHT; ++h) chain.Extend();
    const CMutableTransaction funding{Spend({chain.Coinbase(1)}, {EQUALS_ONE}, 50 * COIN - FEE)};
    chain.Extend({funding}, FEE);
    // The script wants a 1 and gets a 2. All else about the block is valid, so it connects exactly
    // when scripts are skipped.
    bad = chain.Build({Spend({COutPoint{TxidOf(funding), 0}}, {TRUE_SCRIPT}, 50 * COIN - FEE, CScript() << OP_2)});
    bad_entry = chain.Store(bad);
    MutexLockScope lock{cs_main};
    const CBlockIndex* prev{bad_entry};
    // At ten minutes a block, two weeks make 2016 blocks, so 2200 headers bury the bad block under
    // more than two weeks of work.
    for (int i = 0; i < 2200; ++i) {
        CBlockHeader header;
        header.nVersion = 4;
        header.hashPrevBlock = prev->GetBlockHash();
        header.nTime = static_cast<uint32_t>(prev->GetBlockTime() + 600);
        // Using the same nBits gives each header the same work as the bad block. The headers go
        // straight into the index and are not solved here.
        header.nBits = bad.nBits;
        prev = chain.Chainman().m_blockman.AddHeaderEntry(header, chain.Chainman().m_best_header);
    }
    EXPECT_EQ(chain.Chainman().m_best_header, prev);
    return prev->GetBlockHash();
}

// Runs the same chain twice. The first run always verifies, refuses the bad block and yields the
// hash of the last header; the second run is given that hash as assumed valid and must accept the
// same block.
TEST(ConnectScriptCheckTest, SkipsScriptsOnlyDeepBelowTheAssumedValidBlock)
{
    uint256 assumed;
    {
        ConnectFixture chain{0, uint256::ZERO, "always"};
        CBlock bad;
        CBlockIndex* entry;
        assumed = BuryBadScript(chain, bad, entry);
        BlockValidationState state;
        EXPECT_FALSE(chain.Connect(bad, entry, state));
        // A result of 0 from rfind with start position 0 means that the reason begins with this
        // text.
        EXPECT_EQ(state.GetRejectReason().rfind("block-script-verify-flag-failed (", 0), 0U) << state.Describe();
        MutexLockScope lock{cs_main};
        ASSERT_TRUE(chain.State().m_script_check_reason_logged);
        EXPECT_STREQ(*chain.State().m_script_check_reason_logged, "assumevalid=0 (always verify)");
    }
    ConnectFixture chain{0, assumed, "assumed"};
    CBlock bad;
    CBlockIndex* entry;
    // Both runs must build identical chains, since the hash learned in the first is useful only if
    // the second reaches the same last header.
    ASSERT_EQ(BuryBadScript(chain, bad, entry), assumed);
    {
        MutexLockScope lock{cs_main};
        // Connected while the assumed-valid header was still unknown.
        ASSERT_TRUE(chain.State().m_script_check_reason_logged);
        EXPECT_STREQ(*chain.State().m_script_check_reason_logged, "assumevalid hash not in headers");
    }
    BlockValidationState state;
    EXPECT_TRUE(chain.Connect(bad, entry, state)) << state.Describe();
    MutexLockScope lock{cs_main};
    ASSERT_TRUE(chain.State().m_script_check_reason_logged);
    // A null reason means that there was no cause to check scripts. The optional itself is set, so
    // this differs from a decision never made.
    EXPECT_EQ(*chain.State().m_script_check_reason_logged, nullptr);
}

} // namespace

namespace {

/** A block with a coinbase (one spendable and one unspendable output) and a
 *  transaction spending two earlier outputs into two, stored on top of the
 *  fixture's tip with hand-made undo data, disconnected from a hand-made view. */
class DisconnectBlockTest : public testing::Test
{
protected:
    // One case's inputs: the undo data to write, the coins to place in the view, and whether undo
    // data is written at all. The cases start from a clean setup and spoil one part.
    struct Setup {
        CBlockUndo undo;
        std::vector<std::pair<COutPoint, Coin>> view_coins;
        bool write_undo{true};
    };

    DisconnectBlockTest()
    {
        // One block on genesis gives the variants a parent at height 1, so they are stored at
        // height 2.
        chain.Extend();
        height = chain.Height() + 1;
    }

    /** The block for variant n (distinct hashes, the same spends). */
    CBlock MakeVariant(uint32_t n) const
    {
        // The extra amount makes the coinbase txid differ, so every variant has its own hash. The
        // block need not pass validation, since it is only stored and disconnected.
        CMutableTransaction coinbase{test::MakeCoinbase(height, 50 * COIN + n)};
        // An OP_RETURN output never enters the coin set. Disconnecting must not miss it in the
        // view and call the result unclean.
        coinbase.vout.emplace_back(0, CScript() << OP_RETURN << std::vector<unsigned char>{1, 2});
        CMutableTransaction spend{Spend({prev0, prev1}, {TRUE_SCRIPT, EQUALS_ONE}, COIN)};
        return test::MakeBlock(chain.Entry(height - 1)->GetBlockHash(), 1000 + n,
                               {MakeTransactionRef(std::move(coinbase)), MakeTransactionRef(std::move(spend))}, false);
    }

    /** The undo data and view a clean disconnection of block needs. */
    Setup CleanSetup(const CBlock& block) const
    {
        Setup setup;
        // The coinbase spends no coins and gets no undo record, so the single record belongs to
        // the second transaction. Its coins are in input order: first prev0, then prev1.
        setup.undo.vtxundo.push_back(CTxUndo{{Coin{CTxOut{3 * COIN, TRUE_SCRIPT}, 4, true},
                                              Coin{CTxOut{2 * COIN, EQUALS_ONE}, 5, false}}});
        const CTransaction& cb{*block.vtx[0]};
        const CTransaction& tx{*block.vtx[1]};
        // The order matters to the cases, which pick coins by index: 0 is the coinbase output, 1
        // and 2 are the outputs of the spend.
        setup.view_coins = {{COutPoint{cb.GetHash(), 0}, Coin{cb.vout[0], static_cast<uint32_t>(height), true}},
                            {COutPoint{tx.GetHash(), 0}, Coin{tx.vout[0], static_cast<uint32_t>(height), false}},
                            {COutPoint{tx.GetHash(), 1}, Coin{tx.vout[1], static_cast<uint32_t>(height), false}}};
        return setup;
    }

    ConnectFixture chain;
    int height{0};
    // Both inputs spend outputs of one transaction, which makes them siblings. The cases for undo
    // coins without a height build on this.
    const COutPoint prev0{Txid::FromUint256(uint256::ONE), 3};
    const COutPoint prev1{Txid::FromUint256(uint256::ONE), 4};
};

// Separates three outcomes. Ok means that the view matched the block, Unclean that it differed but
// the work was finished, and Failed that the undo data could not be used.
TEST_F(DisconnectBlockTest, ReportsHowTheViewDiffered)
{
    struct Case {
        std::string name;
        std::function<void(Setup&, const CBlock&)> change;
        DisconnectResult result;
        std::function<void(const CCoinsViewCache&, const CBlock&)> expect;
    };
    auto erase = [](Setup& s, size_t i) { s.view_coins.erase(s.view_coins.begin() + i); };
    const Case cases[]{
        {"as connected", [](Setup&, const CBlock&) {}, DisconnectResult::Ok,
         [&](const CCoinsViewCache& view, const CBlock& block) {
             // Height 4 and the coinbase flag come from the undo record, so the restored coin
             // carries its metadata and not just its output.
             EXPECT_EQ(view.AccessCoinRef(prev0).nHeight, 4U);
             EXPECT_TRUE(view.AccessCoinRef(prev0).IsCoinBase());
             EXPECT_EQ(view.AccessCoinRef(prev1).out.nValue, 2 * COIN);
             EXPECT_FALSE(view.HaveCoin(COutPoint{block.vtx[0]->GetHash(), 0}));
             EXPECT_FALSE(view.HaveCoin(COutPoint{block.vtx[1]->GetHash(), 1}));
         }},
        {"an output already spent", [&](Setup& s, const CBlock&) { erase(s, 2); }, DisconnectResult::Unclean,
         [&](const CCoinsViewCache& view, const CBlock&) { EXPECT_TRUE(view.HaveCoin(prev0) && view.HaveCoin(prev1)); }},
        {"the coinbase output missing", [&](Setup& s, const CBlock&) { erase(s, 0); }, DisconnectResult::Unclean, {}},
        {"an output of another amount", [](Setup& s, const CBlock&) { s.view_coins[1].second.out.nValue += 1; },
         DisconnectResult::Unclean, {}},
        {"an output at another height", [](Setup& s, const CBlock&) { s.view_coins[1].second.nHeight -= 1; },
         DisconnectResult::Unclean, {}},
        {"a restored coin already unspent",
         [&](Setup& s, const CBlock&) { s.view_coins.emplace_back(prev0, Coin{CTxOut{7, TRUE_SCRIPT}, 1, false}); },
         DisconnectResult::Unclean,
         [&](const CCoinsViewCache& view, const CBlock&) { EXPECT_EQ(view.AccessCoinRef(prev0).out.nValue, 3 * COIN); }},
        {"an undo coin without height, with a sibling",
         [&](Setup& s, const CBlock&) {
             // A coin without a height takes it from another unspent output of the same
             // transaction. Output 9 supplies height 8 and the coinbase flag. The result must be
             // 8, and not the 4 of prev0, which is a sibling as well.
             s.undo.vtxundo[0].vprevout[1] = Coin{CTxOut{2 * COIN, EQUALS_ONE}, 0, false};
             s.view_coins.emplace_back(COutPoint{prev0.hash, 9}, Coin{CTxOut{1, TRUE_SCRIPT}, 8, true});
         },
         DisconnectResult::Ok,
         [&](const CCoinsViewCache& view, const CBlock&) {
             EXPECT_EQ(view.AccessCoinRef(prev1).nHeight, 8U);
             EXPECT_TRUE(view.AccessCoinRef(prev1).IsCoinBase());
         }},
        {"an undo coin without height, no sibling",
         [](Setup& s, const CBlock&) {
             // Both coins lose their height, because an intact one could serve as the sibling of
             // the other.
             s.undo.vtxundo[0].vprevout[0] = Coin{CTxOut{3 * COIN, TRUE_SCRIPT}, 0, false};
             s.undo.vtxundo[0].vprevout[1] = Coin{CTxOut{2 * COIN, EQUALS_ONE}, 0, false};
         },
         DisconnectResult::Failed, {}},
        {"undo for fewer transactions", [](Setup& s, const CBlock&) { s.undo.vtxundo.clear(); }, DisconnectResult::Failed, {}},
        {"undo for fewer inputs", [](Setup& s, const CBlock&) { s.undo.vtxundo[0].vprevout.pop_back(); },
         DisconnectResult::Failed, {}},
        {"no undo data", [](Setup& s, const CBlock&) { s.write_undo = false; }, DisconnectResult::Failed, {}},
    };
    uint32_t variant{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh variant for each case gives a fresh index entry, so undo data written by an
        // earlier case cannot satisfy the case that writes none.
        const CBlock block{MakeVariant(variant++)};
        CBlockIndex* entry{chain.Store(block)};
        Setup setup{CleanSetup(block)};
        c.change(setup, block);
        MutexLockScope lock{cs_main};
        if (setup.write_undo) {
            BlockValidationState state;
            ASSERT_TRUE(chain.Chainman().m_blockman.WriteBlockUndo(setup.undo, state, *entry));
        }
        CCoinsView empty;
        CCoinsViewCache view{&empty};
        for (auto& [out, coin] : setup.view_coins) view.AddCoin(out, Coin{coin}, false);
        // The view has to stand at the block being taken off, as it would right after connecting
        // it.
        view.SetBestBlock(block.GetHash());
        EXPECT_EQ(chain.State().DisconnectBlock(block, entry, view), c.result);
        // An unclean result still moves the view back to the parent. After a failure the view's
        // best block is not checked.
        if (c.result != DisconnectResult::Failed) {
            EXPECT_EQ(view.GetBestBlock(), block.hashPrevBlock);
        }
        // Cases without further expectations leave this function empty, and calling an empty
        // std::function would throw.
        if (c.expect) c.expect(view, block);
    }
}

} // namespace

namespace {

/** Records the disconnection events it receives. */
class DisconnectRecorder : public CValidationInterface
{
public:
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        seen.emplace_back(block->GetHash(), index);
    }
    std::vector<std::pair<uint256, const CBlockIndex*>> seen;
};

// Puts block 102, with one spend of the first coinbase, on a mature chain and keeps the UTXO hash
// from before and after it. A recorder listens for the disconnection signals.
class DisconnectTipTest : public testing::Test
{
protected:
    DisconnectTipTest()
    {
        signals.AddSharedSubscriber(recorder);
        for (int h = 1; h <= MATURE_HEIGHT; ++h) chain.Extend();
        before = chain.UtxoHash();
        spend = Spend({chain.Coinbase(1)}, {TRUE_SCRIPT}, 50 * COIN - FEE);
        chain.Extend({spend}, FEE);
        after = chain.UtxoHash();
    }

    ~DisconnectTipTest() { signals.RemoveSharedSubscriber(recorder); }

    CScheduler scheduler;
    std::unique_ptr<SerialTaskRunner> owned_runner{std::make_unique<SerialTaskRunner>(scheduler)};
    // Taken before the next member moves the runner into the signals. The object stays where it
    // is, so the reference remains valid after owned_runner becomes empty. The order of these
    // three members must be kept.
    SerialTaskRunner& runner{*owned_runner};
    ValidationSignals signals{std::move(owned_runner)};
    std::shared_ptr<DisconnectRecorder> recorder{std::make_shared<DisconnectRecorder>()};
    // The chain receives a pointer to the signals, so it is declared after them and destroyed
    // before them.
    ConnectFixture chain{0, uint256::ZERO, "disconnect_tip", &signals};
    CMutableTransaction spend;
    uint256 before;
    uint256 after;
};

TEST_F(DisconnectTipTest, TakesTheTipBackAndTheBlockConnectsAgain)
{
    // Held by reference, so the heights read after the disconnection are the current ones.
    auto& holds{chain.Chainman().m_blockman.m_prune_holds};
    holds["above"] = node::PruneHold{MATURE_HEIGHT + 5};
    holds["below"] = node::PruneHold{50};
    // A copy, because DisconnectTip removes the block from the fixture's list and a reference
    // would dangle.
    const CBlock tip_block{chain.BlockAt(MATURE_HEIGHT + 1)};
    CBlockIndex* tip_entry{chain.Entry(MATURE_HEIGHT + 1)};

    BlockValidationState state;
    ASSERT_TRUE(chain.DisconnectTip(state)) << state.Describe();
    EXPECT_EQ(chain.UtxoHash(), before);
    // Taking off block 102 lowers the hold at 106 to 101, the new tip height. The hold at 50
    // already lies below that and stays.
    EXPECT_EQ(holds["above"].height_first, MATURE_HEIGHT);
    EXPECT_EQ(holds["below"].height_first, 50);
    // Events wait in the runner's queue until this call, so the recorder has to be read after it.
    runner.RunPendingNow();
    ASSERT_EQ(recorder->seen.size(), 1U);
    EXPECT_EQ(recorder->seen[0].first, tip_block.GetHash());
    EXPECT_EQ(recorder->seen[0].second, tip_entry);

    // The same entry is connected again with its undo data already on disk, and it must lead to
    // the same coins as the first time.
    EXPECT_TRUE(chain.Connect(tip_block, tip_entry, state)) << state.Describe();
    EXPECT_EQ(chain.UtxoHash(), after);
}

// Spoils either the coins or the stored block, then expects DisconnectTip to refuse without
// leaving traces in the coins, the tip or the signals.
TEST_F(DisconnectTipTest, LeavesCoinsAndTipAloneWhenTheBlockCannotComeOff)
{
    struct Case {
        std::string name;
        std::function<void(ConnectFixture&)> spoil;
    };
    const Case cases[]{
        {"an output of the block already spent",
         [&](ConnectFixture& c) { ASSERT_TRUE(c.Tip().SpendCoin(COutPoint{TxidOf(spend), 0})); }},
        {"the block unreadable", [](ConnectFixture& c) { c.Entry(MATURE_HEIGHT + 1)->nStatus &= ~BLOCK_HAVE_DATA; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer difference is the case's index, so the names end in 0 and 1. The shared
        // signals let the recorder hear a wrong event from these chains as well.
        ConnectFixture fresh{0, uint256::ZERO, "disconnect_tip_" + std::to_string(&c - cases), &signals};
        for (int h = 1; h <= MATURE_HEIGHT; ++h) fresh.Extend();
        // The spend made for the outer chain fits here too, because both chains have the same
        // coinbases.
        fresh.Extend({spend}, FEE);
        MutexLockScope lock{cs_main};
        c.spoil(fresh);
        // Measured after the spoiling, so that a difference later can only come from the failed
        // disconnection.
        const size_t cached{fresh.Tip().GetCacheSize()};
        BlockValidationState state;
        EXPECT_FALSE(fresh.State().DisconnectTip(state, nullptr));
        // The failure says nothing about the block's validity, so the state must not carry a
        // verdict.
        EXPECT_TRUE(state.IsValid());
        EXPECT_EQ(fresh.State().m_chain.Tip(), fresh.Entry(MATURE_HEIGHT + 1));
        EXPECT_EQ(fresh.Tip().GetBestBlock(), fresh.Entry(MATURE_HEIGHT + 1)->GetBlockHash());
        EXPECT_EQ(fresh.Tip().GetCacheSize(), cached);
        // The block spent this coin. Finding it unspent would mean that undo data had reached the
        // coins cache.
        EXPECT_FALSE(fresh.Tip().HaveCoin(fresh.Coinbase(1)));
    }
    runner.RunPendingNow();
    EXPECT_TRUE(recorder->seen.empty());
}

} // namespace

namespace {

TEST(CheckInputScriptsTest, NamesTheFailureByFlagsAndCachesOnlyWhatRanHere)
{
    CCoinsView empty;
    CCoinsViewCache view{&empty};
    const COutPoint prevout{Txid::FromUint256(uint256::ONE), 0};
    view.AddCoin(prevout, Coin{CTxOut{COIN, EQUALS_ONE}, 1, false}, false);
    const CTransaction good{Spend({prevout}, {TRUE_SCRIPT}, COIN, CScript() << OP_1)};
    const CTransaction bad{Spend({prevout}, {TRUE_SCRIPT}, COIN, CScript() << OP_2)};
    ValidationCache caches{1 << 20, 1 << 20};
    const std::string error{"(Script evaluated without error but finished with a false/empty top stack element)"};

    struct Case {
        script_verify_flags flags;
        TxValidationResult result;
        std::string reason;
    };
    // The same script fails in the same way in both cases. With P2SH alone it counts as a
    // consensus failure; adding STRICTENC makes it a nonstandard one with the mempool prefix.
    const Case cases[]{
        {SCRIPT_VERIFY_P2SH, TxValidationResult::TX_CONSENSUS, "block-script-verify-flag-failed " + error},
        {SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_STRICTENC, TxValidationResult::TX_NONSTANDARD,
         "mempool-script-verify-flag-failed " + error},
    };
    for (const Case& c : cases) {
        PrecomputedTransactionData txdata;
        TxValidationState state;
        EXPECT_FALSE(CheckInputScripts(bad, state, view, c.flags, false, true, txdata, caches));
        EXPECT_EQ(state.GetResult(), c.result);
        EXPECT_EQ(state.GetRejectReason(), c.reason);
        // A failed run must leave no cache entry, since an entry stands for scripts that passed.
        EXPECT_FALSE(caches.script_cache.Contains(caches.ScriptExecutionCacheEntry(bad.GetWitnessHash(), c.flags), false));
    }

    // Checks handed out to run elsewhere leave no cache entry; checks run here do.
    const uint256 entry{caches.ScriptExecutionCacheEntry(good.GetWitnessHash(), SCRIPT_VERIFY_P2SH)};
    PrecomputedTransactionData txdata;
    TxValidationState state;
    std::vector<CScriptCheck> checks;
    // With a vector given, the checks are collected instead of run, so true here does not yet mean
    // that the scripts passed.
    EXPECT_TRUE(CheckInputScripts(good, state, view, SCRIPT_VERIFY_P2SH, false, true, txdata, caches, &checks));
    EXPECT_EQ(checks.size(), 1U);
    // Run returns the error if there is one, so an empty result is a pass.
    EXPECT_FALSE(checks[0].Run());
    EXPECT_FALSE(caches.script_cache.Contains(entry, false));
    EXPECT_TRUE(CheckInputScripts(good, state, view, SCRIPT_VERIFY_P2SH, false, true, txdata, caches));
    EXPECT_TRUE(caches.script_cache.Contains(entry, false));
    // A cached pass needs neither the coins nor a run.
    CCoinsViewCache no_coins{&empty};
    // The vector still holds the check from before and must be emptied, or the size test below
    // would prove nothing.
    checks.clear();
    EXPECT_TRUE(CheckInputScripts(good, state, no_coins, SCRIPT_VERIFY_P2SH, false, true, txdata, caches, &checks));
    EXPECT_TRUE(checks.empty());
}

} // namespace

namespace {

/** Pays to P2WPKH outputs of one key and signs spends of them. */
struct WitnessKey {
    test::TestSigner key{7};
    // The members are initialised in the order key, pub, hash, and each lambda reads the member
    // before it. Reordering them would read members that do not exist yet.
    std::vector<unsigned char> pub{[this] {
        const CPubKey p{key.PubKey()};
        return std::vector<unsigned char>(p.begin(), p.end());
    }()};
    std::vector<unsigned char> hash{[this] {
        std::vector<unsigned char> h(20);
        Hash160Hasher().Write(pub.data(), pub.size()).Finalize(h);
        return h;
    }()};
    // A version 0 witness program of 20 bytes, which is the form of a P2WPKH output.
    CScript Output() const { return CScript() << OP_0 << hash; }

    /** Signs every input of tx, each spending an output of value to this key. */
    void Sign(CMutableTransaction& tx, CAmount value) const
    {
        // Version 0 witness signatures commit to the amount of the spent output, so value must be
        // right for every input or the signatures fail.
        const std::vector<CTxOut> spent(tx.vin.size(), CTxOut{value, Output()});
        PrecomputedTransactionData data;
        data.Prepare(tx, std::vector<CTxOut>{spent});
        // For P2WPKH the signature hash uses the classic pay-to-pubkey-hash script built from the
        // same hash, not the output script itself.
        const CScript code{CScript() << OP_DUP << OP_HASH160 << hash << OP_EQUALVERIFY << OP_CHECKSIG};
        for (unsigned int i = 0; i < tx.vin.size(); ++i) {
            std::vector<unsigned char> sig{
                key.SignDer(ComputeSignatureHash(code, tx, i, SIGHASH_ALL, value, SigVersion::WITNESS_V0, &data))};
            // The hash type follows the DER signature as one byte, and the witness then lists the
            // signature before the public key.
            sig.push_back(SIGHASH_ALL);
            tx.vin[i].scriptWitness.stack = {sig, pub};
        }
    }
};

// What one run leaves behind, in a form that can be compared between thread counts. The undo
// positions also reveal a change in the order or size of what was written.
struct ConnectOutcome {
    uint256 utxo_hash;
    std::vector<std::vector<unsigned char>> undo; //!< serialised undo data of each block from height 1
    std::vector<std::pair<int, unsigned int>> undo_positions;
    std::string refusal; //!< reject reason of the block with one bad signature

    bool operator==(const ConnectOutcome&) const = default;
};

/** Blocks of many small signed transactions (and one that spends an output
 *  of an earlier transaction in its block), connected with the given script
 *  threads; then a block whose one bad signature must be refused. */
ConnectOutcome ConnectSignedBlocks(int threads)
{
    ConnectFixture chain{threads, uint256::ZERO, "validation_connect_threads_" + std::to_string(threads)};
    for (int h = 1; h <= MATURE_HEIGHT; ++h) chain.Extend();
    const WitnessKey key;
    constexpr CAmount VALUE{COIN / 10};
    std::vector<COutPoint> coins;
    for (int h = 1; h <= 3; ++h) {
        const CMutableTransaction fan{Spend({chain.Coinbase(h)}, std::vector<CScript>(120, key.Output()), VALUE)};
        // Three rounds of 120 give 360 coins. The blocks below use 300 and the refused block 50,
        // so take_five never runs out.
        for (uint32_t i = 0; i < 120; ++i) coins.emplace_back(TxidOf(fan), i);
        // The outputs take 12 coins of each coinbase, and the remainder goes to the fees.
        chain.Extend({fan}, BlockSubsidyAtHeight(h, chain.Params().GetConsensus()) - 120 * VALUE);
    }
    const auto take_five{[&] {
        std::vector<COutPoint> inputs(coins.end() - 5, coins.end());
        coins.resize(coins.size() - 5);
        return inputs;
    }};
    for (int block = 0; block < 3; ++block) {
        std::vector<CMutableTransaction> txs;
        for (int t = 0; t < 20; ++t) {
            // Five inputs of 0.1 coin make 50000000 units. Less the fee of 1000, that gives two
            // outputs of 24999500 each, with no rounding loss.
            CMutableTransaction tx{Spend(take_five(), {key.Output(), key.Output()}, (5 * VALUE - FEE) / 2)};
            key.Sign(tx, VALUE);
            txs.push_back(tx);
        }
        // A child of the first transaction, in the same block.
        CMutableTransaction child{Spend({COutPoint{TxidOf(txs[0]), 1}}, {key.Output()}, (5 * VALUE - FEE) / 2 - FEE)};
        key.Sign(child, (5 * VALUE - FEE) / 2);
        txs.push_back(child);
        chain.Extend(txs, 21 * FEE);
    }

    ConnectOutcome outcome;
    outcome.utxo_hash = chain.UtxoHash();
    // Starts at 1 because genesis has no undo data.
    for (int h = 1; h <= chain.Height(); ++h) {
        CBlockUndo undo;
        EXPECT_TRUE(chain.Chainman().m_blockman.ReadBlockUndo(undo, *chain.Entry(h))) << h;
        DataStream bytes;
        bytes << undo;
        outcome.undo.emplace_back(UCharCast(bytes.data()), UCharCast(bytes.data()) + bytes.size());
        outcome.undo_positions.emplace_back(chain.Entry(h)->GetUndoPos().nFile, chain.Entry(h)->GetUndoPos().nPos);
    }

    std::vector<CMutableTransaction> txs;
    for (int t = 0; t < 10; ++t) {
        CMutableTransaction tx{Spend(take_five(), {key.Output()}, 5 * VALUE - FEE)};
        key.Sign(tx, VALUE);
        // Byte 10 lies within the R value of the DER signature. The encoding stays well formed and
        // the check ends in a plain false, which is the error the test expects. One bad input
        // among 50 has to be enough to refuse the block.
        if (t == 6) tx.vin[3].scriptWitness.stack[0][10] ^= 1;
        txs.push_back(tx);
    }
    BlockValidationState state;
    EXPECT_FALSE(chain.Extend(chain.Build(txs, 10 * FEE), state));
    outcome.refusal = state.GetRejectReason();
    return outcome;
}

} // namespace

// Scripts checked inline and on every script thread the machine has: the
// same coins, the same undo data at the same places, the same verdict.
TEST(ConnectScriptThreadsTest, AllThreadsYieldTheResultsOfOne)
{
    const int all{ScriptCheckWorkerCount(static_cast<int32_t>(LogicalProcessorCount()) - 1)};
    // The run without script threads is the reference for the others. Its refusal text is checked
    // by itself first, so that the runs cannot merely agree on a wrong reason.
    const ConnectOutcome one{ConnectSignedBlocks(0)};
    EXPECT_EQ(one.refusal,
              "block-script-verify-flag-failed (Script evaluated without error but finished with a false/empty top stack element)");
    // The lower bound of 2 keeps a run with several threads even on a machine with few processors.
    for (const int threads : {1, std::max(all, 2)}) {
        const ConnectOutcome many{ConnectSignedBlocks(threads)};
        EXPECT_EQ(many.utxo_hash, one.utxo_hash) << threads;
        EXPECT_EQ(many.undo, one.undo) << threads;
        EXPECT_EQ(many.undo_positions, one.undo_positions) << threads;
        EXPECT_EQ(many.refusal, one.refusal) << threads;
    }
}
