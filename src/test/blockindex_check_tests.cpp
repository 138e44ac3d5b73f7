#include <chain.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace {

/** A small block tree with one chain state, built entry by entry with the
 *  fields that a correct node keeps consistent. Tests then break one field. */
class TestTree
{
public:
    /** An entry whose block was connected (data, undo, level 5). */
    CBlockIndex* Connected(CBlockIndex* parent)
    {
        CBlockIndex* entry{Header(parent)};
        entry->nTx = 1;
        entry->m_chain_tx_count = parent ? parent->m_chain_tx_count + 1 : 1;
        entry->nStatus = BLOCK_VALID_CONNECTED | BLOCK_HAVE_DATA | (parent ? uint32_t{BLOCK_HAVE_UNDO_DATA} : 0u);
        entry->nSequenceId = m_next_sequence_id++;
        return entry;
    }

    /** An entry known only by its header. */
    CBlockIndex* Header(CBlockIndex* parent)
    {
        CBlockIndex& entry{m_entries.emplace_back()};
        uint256& hash{m_hashes.emplace_back()};
        hash.data()[0] = static_cast<uint8_t>(m_hashes.size());
        hash.data()[1] = static_cast<uint8_t>(m_hashes.size() >> 8);
        entry.phashBlock = &hash;
        entry.pprev = parent;
        entry.nHeight = parent ? parent->nHeight + 1 : 0;
        entry.nBits = 0x207fffff;
        entry.nChainWork = (parent ? parent->nChainWork : arith_uint256{}) + ComputeBlockProof(entry.nBits);
        entry.nStatus = BLOCK_VALID_TREE;
        entry.LinkSkip();
        if (!parent && m_order.empty()) genesis_hash = hash;
        m_order.push_back(&entry);
        return &entry;
    }

    /** A straight chain of n connected blocks from genesis. */
    std::vector<CBlockIndex*> Chain(int n)
    {
        std::vector<CBlockIndex*> out;
        for (int i = 0; i < n; ++i) out.push_back(Connected(out.empty() ? nullptr : out.back()));
        return out;
    }

    /** Makes tip the active tip and the best header, and the only candidate. */
    void Activate(CBlockIndex* tip)
    {
        chain.MoveTipTo(*tip);
        best_header = tip;
        candidates = {tip};
    }

    BlockTreeView View() const
    {
        return BlockTreeView{
            .entries = m_order,
            .unlinked = unlinked,
            .have_pruned = have_pruned,
            .best_header = best_header,
            .genesis_hash = genesis_hash,
            .active_chain = chain,
            .snapshot_base = snapshot_base,
            .chainstates = {ChainstateTreeView{chain, candidates, snapshot_base, nullptr}},
        };
    }

    void Check() const { CheckBlockTreeConsistency(View()); }

    CChain chain;
    BlockIndexCandidateSet candidates;
    std::multimap<CBlockIndex*, CBlockIndex*> unlinked;
    bool have_pruned{false};
    CBlockIndex* best_header{nullptr};
    const CBlockIndex* snapshot_base{nullptr};
    uint256 genesis_hash;

private:
    // Lists keep the addresses of entries and hashes stable.
    std::list<CBlockIndex> m_entries;
    std::list<uint256> m_hashes;
    std::vector<CBlockIndex*> m_order;
    int32_t m_next_sequence_id{2};
};

class BlockIndexCheckTest : public ::testing::Test
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void TearDown() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(BlockIndexCheckTest, ConsistentTreesPass)
{
    {
        TestTree tree; // a straight chain: every entry on the best header chain
        tree.Activate(tree.Chain(12).back());
        tree.Check();
    }
    {
        // A side branch of two entries at height 5, and a header-only branch
        // beyond the tip that the best header sits on.
        TestTree tree;
        const auto main{tree.Chain(9)};
        CBlockIndex* side{tree.Connected(main[4])};
        tree.Connected(side);
        tree.Connected(tree.Connected(side)); // a fork inside the side branch
        tree.Activate(main.back());
        tree.best_header = tree.Header(tree.Header(main.back()));
        tree.Check();
    }
    {
        TestTree tree; // a failed branch and its failed descendant
        const auto main{tree.Chain(6)};
        CBlockIndex* bad{tree.Connected(main[2])};
        CBlockIndex* child{tree.Connected(bad)};
        bad->nStatus |= BLOCK_FAILED_VALID;
        child->nStatus |= BLOCK_FAILED_VALID;
        // A sound sibling walked after the failed branch: the failure does not carry over.
        tree.Connected(tree.Connected(main[2]));
        tree.Activate(main.back());
        tree.Check();
    }
    {
        TestTree tree; // before the first activation only genesis exists
        tree.Connected(nullptr);
        tree.Check();
    }
}

TEST_F(BlockIndexCheckTest, EmptyActiveChainWithTwoEntriesFails)
{
    TestTree tree;
    tree.Chain(2);
    EXPECT_DEATH(tree.Check(), "entries.size\\(\\) <= 1");
}

TEST_F(BlockIndexCheckTest, BrokenTreesAreReported)
{
    struct Case {
        const char* what;
        std::function<void(TestTree&, std::vector<CBlockIndex*>&)> breakage;
        const char* expression; // a fragment of the failed condition (a regular expression)
    };
    const Case cases[]{
        {"height off by one", [](TestTree&, auto& c) { c[3]->nHeight = 7; }, "nHeight"},
        {"chain work falls", [](TestTree&, auto& c) { c[3]->nChainWork = 1; }, "nChainWork >= pindex->pprev->nChainWork"},
        {"no skip pointer", [](TestTree&, auto& c) { c[4]->pskip = nullptr; }, "pskip"},
        {"child of a failed block not failed",
         [](TestTree& t, auto& c) {
             c[5]->nStatus |= BLOCK_FAILED_VALID;
             t.best_header = c[4];
         },
         "failed =="},
        {"undo without data",
         [](TestTree& t, auto& c) {
             t.have_pruned = true;
             c[3]->nStatus &= ~BLOCK_HAVE_DATA;
         },
         "`have_data'"},
        {"transactions without their validity level",
         [](TestTree&, auto& c) { c[3]->nStatus = (c[3]->nStatus & ~BLOCK_VALID_MASK) | BLOCK_VALID_TREE; },
         "BLOCK_VALID_TRANSACTIONS"},
        {"wrong chain transaction count", [](TestTree&, auto& c) { c[4]->m_chain_tx_count += 1; }, "m_chain_tx_count =="},
        {"tip missing from the candidates", [](TestTree& t, auto&) { t.candidates.clear(); }, "`in_candidates'"},
        {"candidate below the tip", [](TestTree& t, auto& c) { t.candidates.insert(c[2]); }, "!in_candidates"},
        {"best header failed", [](TestTree&, auto& c) { c.back()->nStatus |= BLOCK_FAILED_VALID; }, "BLOCK_FAILED_VALID"},
        {"an entry with more work than the best header",
         [](TestTree& t, auto& c) { t.best_header = c[5]; }, "best_header->nChainWork"},
        {"a genesis of another network",
         [](TestTree& t, auto&) { t.genesis_hash.data()[31] = 0xff; }, "genesis_hash"},
        {"a predecessor link that skips a height",
         [](TestTree& t, auto& c) {
             c[6]->pprev = c[4];
             t.best_header = c[6];
         },
         "nHeight - 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestTree tree;
        auto chain{tree.Chain(8)};
        tree.Activate(chain.back());
        tree.Check(); // sound before the breakage
        c.breakage(tree, chain);
        EXPECT_DEATH(tree.Check(), c.expression);
    }
}

TEST_F(BlockIndexCheckTest, PrunedDataNeedsThePrunedFlag)
{
    TestTree tree;
    auto chain{tree.Chain(6)};
    tree.Activate(chain.back());
    // Blocks 1 and 2 were pruned: processed once, data and undo gone.
    for (int h : {1, 2}) chain[h]->nStatus &= ~(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_DATA);
    EXPECT_DEATH(tree.Check(), "have_data == \\(pindex->nTx == 0\\)");
    tree.have_pruned = true;
    tree.Check();
}

TEST_F(BlockIndexCheckTest, BlockBeyondMissingDataMustBeUnlinked)
{
    TestTree tree;
    auto chain{tree.Chain(5)};
    tree.Activate(chain.back());
    // A branch whose first block is only a header, its second block stored.
    CBlockIndex* header_only{tree.Header(chain[2])};
    CBlockIndex* stored{tree.Header(header_only)};
    stored->nTx = 1;
    stored->nStatus = BLOCK_VALID_TRANSACTIONS | BLOCK_HAVE_DATA;
    // A header-only parent holds no data, which is only sound on a pruned
    // node; the rule under test is the unlinked map's.
    tree.have_pruned = true;
    EXPECT_DEATH(tree.Check(), "found_in_unlinked");
    tree.unlinked.emplace(header_only, stored);
    tree.Check();
    // Below a failed block nothing needs to be linked, nor may be.
    header_only->nStatus |= BLOCK_FAILED_VALID;
    stored->nStatus |= BLOCK_FAILED_VALID;
    tree.Check();
    tree.unlinked.emplace(chain[3], chain[4]); // stored under the wrong parent: its path misses nothing
    EXPECT_DEATH(tree.Check(), "!found_in_unlinked");
}

TEST_F(BlockIndexCheckTest, SnapshotBaseCarriesItsChainCount)
{
    TestTree tree;
    // Headers up to the base, then connected blocks above it.
    std::vector<CBlockIndex*> chain{tree.Connected(nullptr)};
    for (int h = 1; h <= 4; ++h) chain.push_back(tree.Header(chain.back()));
    CBlockIndex* base{chain.back()};
    // As loaded from the snapshot: its transactions counted, its data not here.
    base->nTx = 1;
    base->m_chain_tx_count = 100;
    base->nStatus = BLOCK_VALID_TRANSACTIONS;
    CBlockIndex* above{tree.Connected(base)};
    tree.Activate(tree.Connected(above));
    tree.have_pruned = true; // the blocks below the base were never downloaded
    EXPECT_DEATH(tree.Check(), "HaveNumChainTxs");
    tree.snapshot_base = base;
    tree.Check();
}

} // namespace
