/*
 * Tests a transaction graph in two ways: random operations are run next to a plain model that
 * works out each answer afresh, and small graphs are built by hand with results known in advance.
 * Changes go to the highest level, which is staging while it is open and main otherwise. The graph
 * puts off its work, so links and removals stay pending until a question needs them, and several
 * tests depend on which call comes first. TestRef puts an id on each reference, and results are
 * compared through these ids.
 */
#include <txgraph.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>

namespace {

struct TestRef : public TxGraph::Ref {
    int id;
    explicit TestRef(int id_in) : id{id_in} {}
};

// The cast is unchecked and holds because each Ref admitted in these tests is a TestRef. A plain
// Ref in the graph would make this undefined behaviour.
int IdOf(const TxGraph::Ref* ref) { return static_cast<const TestRef*>(ref)->id; }

// Ids differ within a graph, so this is a total order and leaves no tie between two transactions.
const TxGraphTieBreak BY_ID{[](const TxGraph::Ref& a, const TxGraph::Ref& b) {
    return static_cast<const TestRef&>(a).id <=> static_cast<const TestRef&>(b).id;
}};

// Drops the order, for answers where only the members count. The size check catches a reference
// listed twice, which the set would hide.
std::set<int> Ids(const std::vector<TxGraph::Ref*>& refs)
{
    std::set<int> ids;
    for (const auto* ref : refs) ids.insert(IdOf(ref));
    EXPECT_EQ(ids.size(), refs.size()) << "repeated references";
    return ids;
}

/** What the graph should hold at one level: transactions by id, and
 *  dependencies (parent, child) between present transactions. */
struct ModelLevel {
    std::map<int, FeeFraction> txs;
    // Both ends are always in txs, because Link adds a pair only then and Remove takes out the
    // pairs of the id it removes.
    std::set<std::pair<int, int>> deps;

    // Does not join the parents of id to its children. The callers therefore remove all
    // descendants as well, so that no relation through a missing transaction is left for the graph
    // and the model to disagree on.
    void Remove(int id)
    {
        txs.erase(id);
        std::erase_if(deps, [&](const auto& d) { return d.first == id || d.second == id; });
    }

    // Walks the dependencies in one direction, and the result includes id itself. With the pairs
    // (0, 1) and (1, 2), the ancestors of 2 are {0, 1, 2} and the descendants of 1 are {1, 2}.
    std::set<int> Relatives(int id, bool ancestors) const
    {
        std::set<int> result{id};
        std::vector<int> todo{id};
        while (!todo.empty()) {
            const int cur{todo.back()};
            todo.pop_back();
            for (const auto& [par, chl] : deps) {
                const int from{ancestors ? chl : par}, to{ancestors ? par : chl};
                // Only an id that is new to the result is queued, so one reached along two paths
                // is walked once and the loop ends.
                if (from == cur && result.insert(to).second) todo.push_back(to);
            }
        }
        return result;
    }

    // Follows dependencies both ways, so siblings belong together: with (0, 1) and (0, 2) the
    // component of 1 is {0, 1, 2}, although its ancestors are only {0, 1}.
    std::set<int> Component(int id) const
    {
        std::set<int> result{id};
        std::vector<int> todo{id};
        while (!todo.empty()) {
            const int cur{todo.back()};
            todo.pop_back();
            for (const auto& [par, chl] : deps) {
                if (par == cur && result.insert(chl).second) todo.push_back(chl);
                if (chl == cur && result.insert(par).second) todo.push_back(par);
            }
        }
        return result;
    }

    // True if one component breaks either limit. The limits are inclusive: with a maximum of 64, a
    // component of 64 still fits. A single transaction larger than max_size is enough on its own.
    bool Oversized(uint32_t max_count, uint64_t max_size) const
    {
        std::set<int> seen;
        for (const auto& [id, fr] : txs) {
            // Each component is measured once, when its smallest id comes up.
            if (seen.contains(id)) continue;
            const auto comp{Component(id)};
            uint64_t size{0};
            for (const int member : comp) size += uint32_t(txs.at(member).size);
            if (comp.size() > max_count || size > max_size) return true;
            seen.insert(comp.begin(), comp.end());
        }
        return false;
    }

    FeeFraction Total() const
    {
        FeeFraction total;
        for (const auto& [id, fr] : txs) total += fr;
        return total;
    }
};

// Does each random step on the graph and on the model and compares what they say. The model
// changes in the same call as the graph, so a new operation has to update both or the next check
// fails.
class TxGraphModelTest
{
    // The one source of chance, so a seed replays its whole run. An added or removed draw changes
    // all that follows it.
    std::mt19937_64 m_rng;
    uint32_t m_max_count;
    uint64_t m_max_size;
    std::unique_ptr<TxGraph> m_graph;
    // A Ref stays here after its transaction has left both levels, until Destroy. That way
    // operations on absent transactions are tried as well.
    std::map<int, std::unique_ptr<TestRef>> m_refs;
    ModelLevel m_main;
    // Holds a value exactly while the graph has a staging level open.
    std::optional<ModelLevel> m_staging;
    // Ids are never reused, so a smaller id means an older transaction, which Link relies on.
    int m_next_id{0};

    // The level that Admit, Link, Erase and Trim work on, as in the graph.
    ModelLevel& Top() { return m_staging ? *m_staging : m_main; }
    TxGraph::Level RandomLevel() { return m_rng() % 2 ? TxGraph::Level::MAIN : TxGraph::Level::HIGHEST; }
    ModelLevel& ModelOf(TxGraph::Level level) { return level == TxGraph::Level::HIGHEST ? Top() : m_main; }

    // Gives -1 when no Ref is left. The id may belong to a transaction that is in neither level.
    int RandomId()
    {
        if (m_refs.empty()) return -1;
        auto it{m_refs.begin()};
        std::advance(it, m_rng() % m_refs.size());
        return it->first;
    }

    void Admit()
    {
        const int id{m_next_id++};
        auto ref{std::make_unique<TestRef>(id)};
        // Sizes run from 1 to 100, but about one time in twenty up to twice the limit, so that
        // some transactions are too large on their own.
        const int32_t size{static_cast<int32_t>(1 + m_rng() % (m_rng() % 20 == 0 ? 2 * m_max_size : 100))};
        // Fees run from -100 to 899, so negative ones are covered too.
        const FeeFraction feerate{static_cast<int64_t>(m_rng() % 1000) - 100, size};
        m_graph->AdmitTransaction(*ref, feerate);
        Top().txs[id] = feerate;
        // The graph was given the object itself, and moving the unique_ptr leaves that object
        // where it is.
        m_refs[id] = std::move(ref);
    }

    void Link()
    {
        const int a{RandomId()}, b{RandomId()};
        if (a < 0 || a == b) return;
        // Older transactions only become parents of newer ones, so no cycle can form.
        const int par{std::min(a, b)}, chl{std::max(a, b)};
        // Called even when one of the two is missing at the highest level. The graph must then
        // ignore it, and the model records nothing.
        m_graph->LinkDependency(*m_refs[par], *m_refs[chl]);
        if (Top().txs.contains(par) && Top().txs.contains(chl)) Top().deps.emplace(par, chl);
    }

    // Removals take the descendants along, as the pool does: removing only a
    // middle transaction keeps its ancestors related to its descendants once
    // the dependencies were applied, but not while they were still pending.
    void Erase(int id)
    {
        // Erasing something absent must change nothing, so the model is left as it is.
        if (!Top().txs.contains(id)) {
            m_graph->EraseTransaction(*m_refs[id]);
            return;
        }
        // The set is complete before the loop begins, so taking entries out of the model does not
        // disturb the walk.
        for (const int desc : Top().Relatives(id, false)) {
            m_graph->EraseTransaction(*m_refs[desc]);
            Top().Remove(desc);
        }
    }

    // Destroying a Ref takes its transaction out of both levels, whereas Erase touches only the
    // highest. The two levels can have different descendants for the same id, so the search
    // repeats for each one found until neither level adds more.
    void Destroy(int id)
    {
        // Descendants at either level, and theirs at the other one in turn.
        std::set<int> doomed{id};
        std::vector<int> todo{id};
        while (!todo.empty()) {
            const int cur{todo.back()};
            todo.pop_back();
            for (ModelLevel* level : {&m_main, m_staging ? &*m_staging : nullptr}) {
                if (!level || !level->txs.contains(cur)) continue;
                for (const int desc : level->Relatives(cur, false)) {
                    if (doomed.insert(desc).second) todo.push_back(desc);
                }
            }
        }
        for (const int victim : doomed) {
            // Erasing the map entry destroys the TestRef, and its destruction is what tells the
            // graph. No other call is made.
            m_refs.erase(victim);
            m_main.Remove(victim);
            if (m_staging) m_staging->Remove(victim);
        }
    }

    // A fee belongs to the transaction and not to a level, so it changes wherever the transaction
    // is present. Its size stays.
    void UpdateFee(int id)
    {
        const int64_t fee{static_cast<int64_t>(m_rng() % 1000)};
        m_graph->UpdateFee(*m_refs[id], fee);
        for (ModelLevel* level : {&m_main, m_staging ? &*m_staging : nullptr}) {
            if (level && level->txs.contains(id)) level->txs[id].fee = fee;
        }
    }

    void Trim()
    {
        // Has to be asked before trimming, which changes the answer.
        const bool oversized{Top().Oversized(m_max_count, m_max_size)};
        const auto removed{m_graph->TrimOversized()};
        if (!oversized) {
            EXPECT_TRUE(removed.empty());
        }
        // Which transactions go is up to the graph. The model follows its list and must then fit
        // the limits as well, which fails if the list leaves out something needed for that.
        for (const auto* ref : removed) Top().Remove(IdOf(ref));
        EXPECT_FALSE(m_graph->IsOversized(TxGraph::Level::HIGHEST));
        EXPECT_FALSE(Top().Oversized(m_max_count, m_max_size));
    }

    void CheckQueries()
    {
        const TxGraph::Level level{RandomLevel()};
        ModelLevel& model{ModelOf(level)};
        EXPECT_EQ(m_graph->CountTransactions(level), model.txs.size());
        const bool top_oversized{Top().Oversized(m_max_count, m_max_size)};
        // Asked for the highest level whichever level was drawn for the other questions.
        EXPECT_EQ(m_graph->IsOversized(TxGraph::Level::HIGHEST), top_oversized);
        const int id{RandomId()};
        if (id >= 0) {
            const TestRef& ref{*m_refs[id]};
            EXPECT_EQ(m_graph->Contains(ref, level), model.txs.contains(id));
            const FeeFraction own{m_graph->GetOwnFeerate(ref)};
            // For a transaction in neither level nothing is expected, as the model has no fee left
            // to compare.
            if (m_main.txs.contains(id)) {
                EXPECT_EQ(own, m_main.txs[id]);
            } else if (m_staging && m_staging->txs.contains(id)) {
                EXPECT_EQ(own, m_staging->txs[id]);
            }
            // While a level is oversized its pending dependencies are not applied, so the graph
            // would name fewer relatives than the model.
            if (!m_graph->IsOversized(level) && model.txs.contains(id)) {
                EXPECT_EQ(Ids(m_graph->GetAncestorsOf(ref, level)), model.Relatives(id, true));
                EXPECT_EQ(Ids(m_graph->GetDescendantsOf(ref, level)), model.Relatives(id, false));
                const auto members{m_graph->GetClusterMembers(ref, level)};
                EXPECT_EQ(Ids(members), model.Component(id));
                // Members come in a topological order.
                std::set<int> seen;
                for (const auto* member : members) {
                    for (const int anc : model.Relatives(IdOf(member), true)) EXPECT_TRUE(anc == IdOf(member) || seen.contains(anc));
                    seen.insert(IdOf(member));
                }
            }
        }
    }

    // Walks main through a block builder. Each chunk must have the sum of its members as its rate,
    // must not beat the chunk before it, and must come after the ancestors of its members. Nothing
    // more may come from a cluster that was passed.
    void CheckMainOrder()
    {
        if (m_graph->IsOversized(TxGraph::Level::MAIN)) return;
        // About one walk in three passes some chunks. Such a walk misses transactions, so the
        // comparisons at the end are made only for a full one.
        const bool pass_some{m_rng() % 3 == 0};
        auto builder{m_graph->MakeBlockBuilder()};
        std::vector<int> order;
        std::set<int> excluded_components_members;
        std::optional<FeeFraction> last_rate;
        std::set<int> seen;
        while (auto chunk{builder->PeekChunk()}) {
            FeeFraction sum;
            for (const auto* ref : chunk->first) {
                const int id{IdOf(ref)};
                EXPECT_FALSE(excluded_components_members.contains(id));
                sum += m_main.txs.at(id);
                for (const int anc : m_main.Relatives(id, true)) EXPECT_TRUE(anc == id || seen.contains(anc));
                seen.insert(id);
                order.push_back(id);
            }
            EXPECT_EQ(sum, FeeFraction(chunk->second));
            if (last_rate) {
                EXPECT_TRUE(FeeRateCompare(*last_rate, chunk->second) >= 0);
            }
            last_rate = chunk->second;
            if (pass_some && m_rng() % 4 == 0) {
                const auto comp{m_main.Component(IdOf(chunk->first.front()))};
                for (const int member : comp) {
                    // The chunk being passed is in seen already, so what gets barred is the rest
                    // of its cluster.
                    if (!seen.contains(member)) excluded_components_members.insert(member);
                }
                builder->PassChunk();
            } else {
                builder->TakeChunk();
            }
        }
        builder.reset();
        if (!pass_some) {
            EXPECT_EQ(order.size(), m_main.txs.size());
            for (size_t i = 1; i < order.size(); ++i) {
                // Comparing neighbours is enough, since a consistent order carries over to pairs
                // further apart. Neighbours within one chunk are covered too.
                EXPECT_EQ(m_graph->OrderInMain(*m_refs[order[i - 1]], *m_refs[order[i]]), std::strong_ordering::less);
            }
            const auto [lowest, rate]{m_graph->GetLowestMainChunk()};
            if (order.empty()) {
                EXPECT_TRUE(lowest.empty());
            } else {
                ASSERT_FALSE(lowest.empty());
                // The lowest chunk is listed last transaction first, so its front is the end of
                // the whole order.
                EXPECT_EQ(IdOf(lowest.front()), order.back());
            }
        }
    }

    void CheckDiagrams()
    {
        if (!m_staging) return;
        if (m_graph->IsOversized(TxGraph::Level::MAIN) || m_graph->IsOversized(TxGraph::Level::HIGHEST)) return;
        const auto [main_diagram, staging_diagram]{m_graph->GetLevelDiagrams()};
        FeeFraction main_sum, staging_sum;
        for (size_t i = 0; i < main_diagram.size(); ++i) {
            main_sum += main_diagram[i];
            if (i > 0) {
                EXPECT_FALSE(main_diagram[i] > main_diagram[i - 1]);
            }
        }
        for (size_t i = 0; i < staging_diagram.size(); ++i) {
            staging_sum += staging_diagram[i];
            if (i > 0) {
                EXPECT_FALSE(staging_diagram[i] > staging_diagram[i - 1]);
            }
        }
        // Untouched clusters are shared; the diagrams hold exactly the difference.
        EXPECT_EQ(staging_sum - main_sum, m_staging->Total() - m_main.Total());
    }

public:
    TxGraphModelTest(uint64_t seed) : m_rng{seed}
    {
        // Draws a count limit from 1 to 64 and a size limit from 50 to 2049. With a limit of 1,
        // any dependency makes its level oversized.
        m_max_count = 1 + m_rng() % 64;
        m_max_size = 50 + m_rng() % 2000;
        m_graph = BuildTxGraph(m_max_count, m_max_size, 75000, BY_ID);
    }

    // Each step ends with the graph's own consistency check, and the run stops at the first
    // failure, so the step reported is the one where things went wrong.
    void Run(int steps)
    {
        for (int step = 0; step < steps; ++step) {
            const int op{static_cast<int>(m_rng() % 100)};
            const int id{RandomId()};
            // Without any Ref the step becomes an Admit, so the operations below never get an id
            // of -1.
            if (op < 25 || id < 0) {
                Admit();
            } else if (op < 45) {
                Link();
            } else if (op < 53) {
                Erase(id);
            } else if (op < 61) {
                Destroy(id);
            } else if (op < 65) {
                UpdateFee(id);
            } else if (op < 68) {
                if (!m_staging) {
                    m_graph->OpenStaging();
                    // Staging starts out with the same content as main.
                    m_staging = m_main;
                }
            } else if (op < 70) {
                if (m_staging) {
                    m_graph->ApplyStaging();
                    m_main = std::move(*m_staging);
                    // Moving out of the value leaves the optional engaged, so it has to be emptied
                    // for Top to return main again.
                    m_staging.reset();
                }
            } else if (op < 72) {
                if (m_staging) {
                    m_graph->DiscardStaging();
                    m_staging.reset();
                }
            } else if (op < 75) {
                Trim();
            } else if (op < 78) {
                m_graph->RefineLinearizations(m_rng() % 3 == 0 ? 0 : m_rng() % 100000);
            } else if (op < 84) {
                CheckMainOrder();
            } else if (op < 87) {
                CheckDiagrams();
            } else if (op < 88) {
                m_graph->EstimateMainMemory();
            } else {
                CheckQueries();
            }
            m_graph->CheckConsistency();
            // A failed ASSERT in a helper leaves only that helper, so failures have to be looked
            // for here.
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "at step " << step;
                return;
            }
        }
        // Tear down with Refs destroyed in random order, then the graph.
        while (!m_refs.empty() && m_rng() % 8) {
            // Each round goes on with a chance of 7 in 8, so some runs still have bound Refs when
            // the graph goes first, and others have none.
            Destroy(RandomId());
            m_graph->CheckConsistency();
        }
        m_graph.reset();
        m_refs.clear(); // unbound by the graph's destruction: nothing calls back
    }
};

} // namespace

TEST(TxGraph, MatchesReferenceModelUnderRandomOperations)
{
    // Each seed gets a new graph with limits of its own, and the first seed that fails ends the
    // test.
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        TxGraphModelTest test{seed};
        test.Run(500);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "seed " << seed;
    }
}

namespace {

// Members are destroyed in reverse order, so the Refs go first, while the graph they report to
// still exists. Swapping the two would leave only the other case, the graph going first.
struct GraphFixture {
    std::unique_ptr<TxGraph> graph;
    std::vector<std::unique_ptr<TestRef>> refs;

    GraphFixture(uint32_t max_count, uint64_t max_size, uint64_t acceptable_budget = 75000, TxGraphTieBreak tie_break = BY_ID)
        : graph{BuildTxGraph(max_count, max_size, acceptable_budget, std::move(tie_break))}
    {
    }

    // The id is the position in refs, so ids can be written as 0, 1, 2 in the order of the calls.
    // The reference returned outlives growth of the vector, which holds pointers.
    TestRef& Add(int64_t fee, int32_t size)
    {
        refs.push_back(std::make_unique<TestRef>(refs.size()));
        graph->AdmitTransaction(*refs.back(), {fee, size});
        return *refs.back();
    }

    // Leaves an empty slot, so the later ids still match their positions. A loop over refs after
    // this has to skip null entries.
    void Destroy(int id) { refs[id].reset(); }

    /** Ids of the main chunks in mining order, one list per chunk. */
    std::vector<std::vector<int>> MainChunks()
    {
        std::vector<std::vector<int>> chunks;
        auto builder{graph->MakeBlockBuilder()};
        while (auto chunk{builder->PeekChunk()}) {
            chunks.emplace_back();
            for (const auto* ref : chunk->first) chunks.back().push_back(IdOf(ref));
            builder->TakeChunk();
        }
        return chunks;
    }
};

/** Reads the graph index a Ref is bound to. */
struct RefIndex : public TxGraph {
    // The index shows how entries are moved when holes are filled. Reading it does no pending
    // work, so the tests can look at the state both before and after.
    static GraphIndex Of(const Ref& ref) { return GetRefIndex(ref); }
};

using Chunks = std::vector<std::vector<int>>;

} // namespace

// Adding and erasing while staging is open must both leave main untouched. Discarding then forgets
// both changes, so a is back at the highest level and b is in neither, though its Ref lives on.
TEST(TxGraph, StagingShowsNewTransactionsOnlyAtTheHighestLevel)
{
    GraphFixture f{64, 1000};
    TestRef& a{f.Add(10, 10)};
    f.graph->OpenStaging();
    TestRef& b{f.Add(20, 10)};
    EXPECT_FALSE(f.graph->Contains(b, TxGraph::Level::MAIN));
    EXPECT_TRUE(f.graph->Contains(b, TxGraph::Level::HIGHEST));
    EXPECT_EQ(f.graph->CountTransactions(TxGraph::Level::MAIN), 1u);
    f.graph->EraseTransaction(a);
    EXPECT_FALSE(f.graph->Contains(a, TxGraph::Level::HIGHEST));
    EXPECT_TRUE(f.graph->Contains(a, TxGraph::Level::MAIN));
    f.graph->CheckConsistency();
    f.graph->DiscardStaging();
    EXPECT_TRUE(f.graph->Contains(a, TxGraph::Level::MAIN));
    EXPECT_FALSE(f.graph->Contains(b, TxGraph::Level::MAIN));
    f.graph->CheckConsistency();
}

TEST(TxGraph, OversizedTransactionHasNoChunkAndIsTrimmed)
{
    GraphFixture f{64, 100};
    // One above the size limit of 100, so it is oversized without any dependency.
    TestRef& big{f.Add(1000, 101)};
    TestRef& child{f.Add(1, 1)};
    EXPECT_TRUE(f.graph->IsOversized(TxGraph::Level::HIGHEST));
    f.graph->LinkDependency(big, child);
    // The oversized transaction has no chunk: only the small one is in the order.
    const auto lowest{f.graph->GetLowestMainChunk()};
    // The dependency on big stays pending while the level is oversized, so the child still counts
    // as a cluster of its own and has a chunk.
    EXPECT_EQ(Ids(lowest.first), (std::set<int>{1}));
    const auto removed{f.graph->TrimOversized()};
    EXPECT_EQ(Ids(removed), (std::set<int>{0, 1})); // with everything that depends on it
    EXPECT_FALSE(f.graph->IsOversized(TxGraph::Level::HIGHEST));
    EXPECT_EQ(f.graph->CountTransactions(TxGraph::Level::MAIN), 0u);
    f.graph->CheckConsistency();
}

// All three form one cluster, one more than the limit of 2.
TEST(TxGraph, TrimKeepsTheBestTransactionsWithinTheCountLimit)
{
    GraphFixture f{2, 1000};
    TestRef& a{f.Add(100, 10)};
    TestRef& b{f.Add(50, 10)};
    TestRef& c{f.Add(10, 10)};
    f.graph->LinkDependency(a, b);
    f.graph->LinkDependency(a, c);
    EXPECT_TRUE(f.graph->IsOversized(TxGraph::Level::MAIN));
    // Pending dependencies are not applied while the level is oversized.
    EXPECT_EQ(Ids(f.graph->GetAncestorsOf(c, TxGraph::Level::MAIN)), (std::set<int>{2}));
    // The parent a has to come before either child. One place is then left, and b with 50 for size
    // 10 beats c with 10 for size 10.
    EXPECT_EQ(Ids(f.graph->TrimOversized()), (std::set<int>{2}));
    // The level fits now, so the dependency of b on a has been applied.
    EXPECT_EQ(Ids(f.graph->GetAncestorsOf(b, TxGraph::Level::MAIN)), (std::set<int>{0, 1}));
    f.graph->CheckConsistency();
}

// The chunks are {0, 1} at 31/20, {2} at 10/10 and {3} at 1/10. The first and the last share a
// cluster, so passing the first leaves only {2} to come.
TEST(TxGraph, BuildsBlocksInMiningOrderAndSkipsPassedClusters)
{
    GraphFixture f{64, 1000};
    TestRef& parent{f.Add(1, 10)};
    TestRef& child{f.Add(30, 10)};  // pays for its parent: one chunk of rate 31/20
    TestRef& lone{f.Add(10, 10)};
    TestRef& later{f.Add(1, 10)}; // its own, later chunk in parent's cluster
    f.graph->LinkDependency(parent, child);
    f.graph->LinkDependency(parent, later);
    auto builder{f.graph->MakeBlockBuilder()};
    auto first{builder->PeekChunk()};
    ASSERT_TRUE(first);
    EXPECT_EQ(Ids(first->first), (std::set<int>{0, 1}));
    EXPECT_EQ(FeeFraction(first->second), FeeFraction(31, 20));
    auto again{builder->PeekChunk()};
    // Looking again without taking or passing gives the same chunk.
    EXPECT_EQ(again->first, first->first);
    builder->PassChunk(); // skips the cluster's later chunk too
    auto second{builder->PeekChunk()};
    ASSERT_TRUE(second);
    EXPECT_EQ(Ids(second->first), (std::set<int>{2}));
    builder->TakeChunk();
    EXPECT_FALSE(builder->PeekChunk());
    builder.reset();
    // On its own the parent pays 1/10, below lone's 10/10. It comes first because its place is
    // that of its chunk, at 31/20.
    EXPECT_EQ(f.graph->OrderInMain(parent, lone), std::strong_ordering::less);
    const auto [lowest, rate]{f.graph->GetLowestMainChunk()};
    // What the builder passed was left out of that walk only, and main still holds it.
    EXPECT_EQ(Ids(lowest), (std::set<int>{3}));
    (void)child;
    (void)later;
}

TEST(TxGraph, LevelDiagramsShowWhatStagingReplaces)
{
    GraphFixture f{64, 1000};
    TestRef& a{f.Add(10, 10)};
    f.graph->OpenStaging();
    auto [none_main, none_staging]{f.graph->GetLevelDiagrams()};
    // Nothing has been changed in staging yet, so no cluster differs and both diagrams are empty.
    EXPECT_TRUE(none_main.empty());
    EXPECT_TRUE(none_staging.empty());
    f.graph->EraseTransaction(a);
    f.Add(30, 10);
    auto [main_diagram, staging_diagram]{f.graph->GetLevelDiagrams()};
    // The cluster of a is in main only and the new one in staging only, so each shows up on its
    // own side.
    EXPECT_EQ(main_diagram, (std::vector<FeeFraction>{{10, 10}}));
    EXPECT_EQ(staging_diagram, (std::vector<FeeFraction>{{30, 10}}));
    f.graph->ApplyStaging();
    EXPECT_FALSE(f.graph->Contains(a, TxGraph::Level::MAIN));
    f.graph->CheckConsistency();
}

// The binding follows the Ref when it is moved. What is left behind answers like a transaction
// that was never admitted.
TEST(TxGraph, RefsOutliveTheGraphAndMoveWithTheirObjects)
{
    auto graph{BuildTxGraph(64, 1000, 75000, BY_ID)};
    TestRef a{0};
    graph->AdmitTransaction(a, {5, 5});
    TestRef moved{std::move(a)};
    EXPECT_FALSE(graph->Contains(a, TxGraph::Level::MAIN)); // the moved-from object is unbound
    EXPECT_TRUE(graph->Contains(moved, TxGraph::Level::MAIN));
    EXPECT_EQ(FeeFraction(graph->GetOwnFeerate(a)), FeeFraction());
    EXPECT_TRUE(graph->GetAncestorsOf(a, TxGraph::Level::MAIN).empty());
    EXPECT_EQ(graph->EstimateMainMemory() > 0, true);
    graph->CheckConsistency();
    // Without this reset the locals would go in reverse order, the Refs before the graph, and a
    // Ref outliving its graph would not be tried.
    graph.reset(); // moved's later destruction must not call back
}

// Questions to an empty graph give empty or zero answers rather than failing.
TEST(TxGraph, EmptyGraphAnswersNeutrally)
{
    auto graph{BuildTxGraph(64, 1000, 75000, BY_ID)};
    EXPECT_EQ(graph->EstimateMainMemory(), 0u);
    EXPECT_FALSE(graph->MakeBlockBuilder()->PeekChunk());
    const auto [refs, rate]{graph->GetLowestMainChunk()};
    EXPECT_TRUE(refs.empty());
    EXPECT_EQ(FeeFraction(rate), FeeFraction());
    // True because no cluster is left to improve, even though the budget is zero.
    EXPECT_TRUE(graph->RefineLinearizations(0));
    graph->CheckConsistency();
}

TEST(TxGraph, RemovingAMiddleTransactionKeepsItsNeighboursRelated)
{
    GraphFixture f{64, 1000};
    TestRef& a{f.Add(1, 10)};
    TestRef& b{f.Add(1, 10)};
    TestRef& c{f.Add(1, 10)};
    f.graph->LinkDependency(a, b);
    f.graph->LinkDependency(b, c);
    // Listing the chunks also applies both dependencies, and that is needed here: only an applied
    // chain keeps a related to c once b is gone. Three equal rates do not merge, so each
    // transaction is a chunk of its own.
    EXPECT_EQ(f.MainChunks(), (Chunks{{0}, {1}, {2}}));
    f.graph->EraseTransaction(b);
    EXPECT_EQ(Ids(f.graph->GetAncestorsOf(c, TxGraph::Level::MAIN)), (std::set<int>{0, 2}));
    const auto members{f.graph->GetClusterMembers(c, TxGraph::Level::MAIN)};
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(IdOf(members[0]), 0);
    EXPECT_EQ(IdOf(members[1]), 2);
    // Passing a one-transaction chunk that does not end its cluster skips the rest of it.
    auto builder{f.graph->MakeBlockBuilder()};
    // Chunk {0} ends before its cluster does, since c still follows in the same one.
    EXPECT_EQ(Ids(builder->PeekChunk()->first), (std::set<int>{0}));
    builder->PassChunk();
    EXPECT_FALSE(builder->PeekChunk());
    builder.reset();
    EXPECT_EQ(Ids(f.graph->GetLowestMainChunk().first), (std::set<int>{2}));
    f.graph->CheckConsistency();
}

// Recomputes the estimate by hand after each change, which shows from outside when chunk records
// exist. They go when a cluster of several changes and come back once its order is good enough
// again.
TEST(TxGraph, MemoryEstimateFollowsClusterQualities)
{
    // Per transaction 80, per chunk record 64, a singleton 72; a cluster of
    // two 136 + 80 (two 32-byte graph entries) + 32 + 32 (two vectors of two).
    GraphFixture big{64, 100};
    big.Add(1, 101);
    EXPECT_EQ(big.graph->EstimateMainMemory(), 80u + 72u); // oversized: no chunk record

    GraphFixture f{64, 1000};
    TestRef& a{f.Add(1, 10)};
    EXPECT_EQ(f.graph->EstimateMainMemory(), 80u + 64u + 72u);
    f.graph->UpdateFee(a, 5);
    // A single transaction has only one possible order, so a new fee leaves it optimal and its
    // record stays.
    EXPECT_EQ(f.graph->EstimateMainMemory(), 80u + 64u + 72u);
    TestRef& b{f.Add(30, 10)};
    f.graph->LinkDependency(a, b);
    // 160 + 136 + 80 + 32 + 32 = 440 for two transactions without any chunk record.
    const size_t unchunked{2 * 80 + 136 + 80 + 32 + 32};
    EXPECT_EQ(f.graph->EstimateMainMemory(), unchunked); // merged, needs repair: no records yet
    // Below the acceptable budget a repaired cluster only becomes improvable.
    EXPECT_FALSE(f.graph->RefineLinearizations(10));
    EXPECT_EQ(f.graph->EstimateMainMemory(), unchunked);
    EXPECT_FALSE(f.graph->RefineLinearizations(10)); // improvable, not improved: no change
    EXPECT_FALSE(f.graph->RefineLinearizations(0));
    // The large budget gets the cluster to its best order. The true on the next line, with no
    // budget at all, confirms that nothing is left to do.
    EXPECT_TRUE(f.graph->RefineLinearizations(1'000'000));
    EXPECT_TRUE(f.graph->RefineLinearizations(0));
    EXPECT_EQ(f.graph->EstimateMainMemory(), unchunked + 64); // one chunk of both
    f.graph->UpdateFee(a, 5); // the same fee: nothing changes
    EXPECT_EQ(f.graph->EstimateMainMemory(), unchunked + 64);
    f.graph->UpdateFee(a, 6);
    // A real fee change can make another order better, so the record is dropped until the cluster
    // has been worked on again.
    EXPECT_EQ(f.graph->EstimateMainMemory(), unchunked);
    EXPECT_FALSE(f.graph->RefineLinearizations(0));
    // Removing one of two leaves an optimal singleton.
    f.graph->EraseTransaction(b);
    // 80 + 64 + 72 = 216. The Ref of b still exists, but its transaction no longer counts.
    EXPECT_EQ(f.graph->EstimateMainMemory(), 80u + 64u + 72u);
    EXPECT_TRUE(f.graph->RefineLinearizations(0));
    f.graph->CheckConsistency();

    // Removing the last of a chain leaves one component without holes: no split, no records.
    GraphFixture g{64, 1000};
    TestRef& x{g.Add(1, 10)};
    TestRef& y{g.Add(1, 10)};
    TestRef& z{g.Add(1, 10)};
    g.graph->LinkDependency(x, y);
    g.graph->LinkDependency(y, z);
    // 240 + 136 + 112 + 32 + 32 = 552. Three graph entries of 32 bytes take 112 where two took 80,
    // which is 16 more than the entries themselves in both cases.
    EXPECT_EQ(g.graph->EstimateMainMemory(), 3u * 80 + 136 + 112 + 32 + 32);
    g.graph->EraseTransaction(z);
    EXPECT_EQ(g.graph->EstimateMainMemory(), unchunked);
    EXPECT_EQ(g.graph->GetClusterMembers(x, TxGraph::Level::MAIN).size(), 2u);
    // The question about members made the graph bring the cluster in order, and that created the
    // records: 440 + 128 = 568. Without that call the estimate would still be 440.
    EXPECT_EQ(g.graph->EstimateMainMemory(), unchunked + 2 * 64); // two chunks of equal rate
    g.graph->CheckConsistency();
}

// Main must not be reordered under a living builder, which would otherwise walk an order that
// changes beneath it. Clusters in staging may still be improved.
TEST(TxGraph, RefineLeavesMainAloneWhileABuilderLives)
{
    // With a budget of 1 "acceptable" is reached at once but never "optimal".
    GraphFixture f{64, 1000, /*acceptable_budget=*/1};
    TestRef& a{f.Add(1, 10)};
    TestRef& b{f.Add(30, 10)};
    f.graph->LinkDependency(a, b);
    f.graph->OpenStaging();
    TestRef& c{f.Add(1, 10)};
    TestRef& d{f.Add(30, 10)};
    f.graph->LinkDependency(c, d);
    auto builder{f.graph->MakeBlockBuilder()};
    // True although main is not optimal yet: while the builder lives, the answer covers staging
    // alone.
    EXPECT_TRUE(f.graph->RefineLinearizations(1'000'000)); // staging only
    EXPECT_EQ(Ids(builder->PeekChunk()->first), (std::set<int>{0, 1}));
    builder.reset();
    EXPECT_FALSE(f.graph->RefineLinearizations(0)); // main's cluster is still only acceptable
    // The same call as before, but with the builder gone it reaches main as well.
    EXPECT_TRUE(f.graph->RefineLinearizations(1'000'000));
    EXPECT_TRUE(f.graph->RefineLinearizations(0));
    f.graph->CheckConsistency();
    (void)d;
}

TEST(TxGraph, MainOrderBreaksTiesByPrefixThenRepresentative)
{
    // Cluster X has chunks (6, 2) and (3, 1) of equal rate, prefix sizes 2
    // and 3; cluster Y one chunk (9, 3), prefix size 3. X's second chunk and
    // Y tie and go by the tie-break order of their transactions.
    {
        GraphFixture f{64, 1000};
        TestRef& y{f.Add(9, 3)};
        TestRef& x1{f.Add(6, 2)};
        TestRef& x2{f.Add(3, 1)};
        f.graph->LinkDependency(x1, x2);
        // The ids here are 0 for Y and 1 and 2 for X. X's first chunk leads with its smaller
        // prefix of 2. Then Y and X's second chunk both have prefix 3, and id 0 goes before id 2.
        EXPECT_EQ(f.MainChunks(), (Chunks{{1}, {0}, {2}}));
        EXPECT_EQ(f.graph->OrderInMain(y, x2), std::strong_ordering::less);
        EXPECT_EQ(f.graph->OrderInMain(x1, y), std::strong_ordering::less);
        f.graph->CheckConsistency();
    }
    {
        GraphFixture f{64, 1000};
        TestRef& x1{f.Add(6, 2)};
        TestRef& x2{f.Add(3, 1)};
        f.Add(9, 3);
        f.graph->LinkDependency(x1, x2);
        // The same graph with the ids changed: X has 0 and 1, Y has 2, so the tie now goes to X's
        // second chunk.
        EXPECT_EQ(f.MainChunks(), (Chunks{{0}, {1}, {2}}));
    }
    // Equal single transactions: the tie-break order, else the older cluster.
    const TxGraphTieBreak reversed{[](const TxGraph::Ref& a, const TxGraph::Ref& b) { return BY_ID(b, a); }};
    const TxGraphTieBreak none{[](const TxGraph::Ref&, const TxGraph::Ref&) { return std::strong_ordering::equal; }};
    // Two equal transactions in clusters of their own: by id the first leads, reversed the second
    // does, and when the tie-break has no opinion the one admitted first does.
    const struct {
        const TxGraphTieBreak* tie_break;
        Chunks expected;
    } cases[]{{&BY_ID, {{0}, {1}}}, {&reversed, {{1}, {0}}}, {&none, {{0}, {1}}}};
    for (const auto& c : cases) {
        GraphFixture f{64, 1000, 75000, *c.tie_break};
        f.Add(5, 5);
        f.Add(5, 5);
        EXPECT_EQ(f.MainChunks(), c.expected);
    }
    // The older cluster wins even against a smaller id when the tie-break says nothing.
    auto graph{BuildTxGraph(64, 1000, 75000, none)};
    // The ids run against the order of admission, so ordering by id would give the opposite
    // answer.
    TestRef older{1}, newer{0};
    graph->AdmitTransaction(older, {5, 5});
    graph->AdmitTransaction(newer, {5, 5});
    EXPECT_EQ(graph->OrderInMain(older, newer), std::strong_ordering::less);
}

// A chain of six, each of size 1. The final 50 lifts the two before it, which pay 1 each, so the
// three form a chunk of 52/3, about 17.3. That is below 80, so the chunk does not grow further
// back.
TEST(TxGraph, LowestChunkComesLastTransactionFirst)
{
    GraphFixture f{64, 1000};
    for (const int64_t fee : {100, 90, 80, 1, 1, 50}) f.Add(fee, 1);
    for (int i = 1; i < 6; ++i) f.graph->LinkDependency(*f.refs[i - 1], *f.refs[i]);
    const auto [lowest, rate]{f.graph->GetLowestMainChunk()};
    ASSERT_EQ(lowest.size(), 3u);
    EXPECT_EQ(IdOf(lowest[0]), 5);
    EXPECT_EQ(IdOf(lowest[1]), 4);
    EXPECT_EQ(IdOf(lowest[2]), 3);
    EXPECT_EQ(FeeFraction(rate), FeeFraction(52, 3));
}

TEST(TxGraph, TrimTakesTheSmallerOfEqualRateCandidatesFirst)
{
    // A (1, 1) and B (2, 2) have equal rates. Taking A first lets X (a child
    // of both) in and leaves no room for Y (B's child); taking B first would
    // let Y in and keep X out.
    GraphFixture f{3, 1000};
    TestRef& a{f.Add(1, 1)};
    TestRef& b{f.Add(2, 2)};
    TestRef& x{f.Add(100, 1)};
    TestRef& y{f.Add(3, 1)};
    f.graph->LinkDependency(a, x);
    f.graph->LinkDependency(b, x);
    f.graph->LinkDependency(b, y);
    EXPECT_TRUE(f.graph->IsOversized(TxGraph::Level::MAIN));
    // A goes first as the smaller, then B. One place is left under the limit of 3, and X with 100
    // takes it ahead of Y with 3.
    EXPECT_EQ(Ids(f.graph->TrimOversized()), (std::set<int>{3}));
    EXPECT_EQ(f.graph->CountTransactions(TxGraph::Level::MAIN), 3u);
    EXPECT_EQ(Ids(f.graph->GetAncestorsOf(x, TxGraph::Level::MAIN)), (std::set<int>{0, 1, 2}));
    f.graph->CheckConsistency();
    (void)y;
}

// Entries are kept without gaps: a hole is filled by the last entry, and the others keep their
// index.
TEST(TxGraph, CompactionFillsHolesFromTheEnd)
{
    GraphFixture f{64, 1000};
    for (int i = 0; i < 10; ++i) f.Add(i, 1);
    f.Destroy(5);
    f.Destroy(9);
    EXPECT_EQ(RefIndex::Of(*f.refs[8]), 8u); // nothing is applied yet
    // Counting applies the two removals and closes the gaps, so the indices below are read after
    // the move.
    EXPECT_EQ(f.graph->CountTransactions(TxGraph::Level::MAIN), 8u);
    // 9 was last and simply goes; then 8 moves into the hole at 5.
    for (const int id : {0, 1, 2, 3, 4, 6, 7}) EXPECT_EQ(RefIndex::Of(*f.refs[id]), uint32_t(id));
    EXPECT_EQ(RefIndex::Of(*f.refs[8]), 5u);
    f.graph->CheckConsistency();
}

TEST(TxGraph, DestroyingAnAbsentTransactionCompactsAtOnceUnlessWorkIsPending)
{
    GraphFixture f{64, 1000};
    for (int i = 0; i < 4; ++i) f.Add(i, 1);
    f.graph->EraseTransaction(*f.refs[0]);
    f.graph->EraseTransaction(*f.refs[1]);
    // Applies both removals. The Refs still exist, so all four entries keep their index.
    EXPECT_EQ(f.graph->CountTransactions(TxGraph::Level::MAIN), 2u);
    f.graph->EraseTransaction(*f.refs[2]); // pending
    f.Destroy(0);
    // The hole at 0 stays open, because entries are not moved while the removal of 2 is still
    // pending.
    EXPECT_EQ(RefIndex::Of(*f.refs[3]), 3u);
    f.graph->CheckConsistency();
    EXPECT_EQ(f.graph->CountTransactions(TxGraph::Level::MAIN), 1u);
    // Counting did the pending work, and the last entry, 3, moved into the hole at 0.
    EXPECT_EQ(RefIndex::Of(*f.refs[3]), 0u);
    f.Destroy(1); // nothing pending now: compacted straight away
    // The entry of 2 was the last one and moves into the hole at 1.
    EXPECT_EQ(RefIndex::Of(*f.refs[2]), 1u);
    f.graph->CheckConsistency();

    // A transaction admitted to discarded staging goes the same way.
    GraphFixture g{64, 1000};
    g.Add(1, 1);
    g.graph->OpenStaging();
    g.Add(2, 1);
    // Leaves transaction 1 in no level, while its Ref keeps entry 1 in use until it is destroyed.
    g.graph->DiscardStaging();
    TestRef& later{g.Add(3, 1)};
    g.Destroy(1);
    // The entry of later was at 2 and fills the hole at once.
    EXPECT_EQ(RefIndex::Of(later), 1u);
    g.graph->CheckConsistency();
}

TEST(TxGraph, LinkDependencyRecordsNothingForItselfOrAnAppliedRemoval)
{
    GraphFixture f{64, 1000};
    TestRef& a{f.Add(1, 1)};
    TestRef& b{f.Add(2, 1)};
    TestRef& c{f.Add(3, 1)};
    f.graph->LinkDependency(a, a);
    f.graph->CheckConsistency(); // a recorded self-dependency would fail here
    f.graph->EraseTransaction(b);
    // The question also applies the removal, so b is really absent when the next line tries to
    // link to it.
    EXPECT_FALSE(f.graph->Contains(b, TxGraph::Level::MAIN));
    f.graph->LinkDependency(a, b);
    // With no dependency pending, destroying b's Ref compacts at once.
    f.Destroy(1);
    // c moved from 2 to 1 straight away. A recorded dependency would count as pending work and
    // hold it at 2.
    EXPECT_EQ(RefIndex::Of(c), 1u);
    EXPECT_EQ(Ids(f.graph->GetDescendantsOf(a, TxGraph::Level::MAIN)), (std::set<int>{0}));
    f.graph->CheckConsistency();
}

// OrderInMain, which compares two transactions at a time, is the yardstick for both the full
// listing and the sort of a subset.
TEST(TxGraph, MainOrderListingAndSortMatchThePairwiseOrder)
{
    // Fees are small multiples of sizes from a short list, so that chunks of
    // equal rate are common within and across clusters. The tie-breaks range
    // from a total order to none at all, where cluster age decides.
    const TxGraphTieBreak by_id_mod_3{[](const TxGraph::Ref& a, const TxGraph::Ref& b) {
        return static_cast<const TestRef&>(a).id % 3 <=> static_cast<const TestRef&>(b).id % 3;
    }};
    const TxGraphTieBreak none{[](const TxGraph::Ref&, const TxGraph::Ref&) { return std::strong_ordering::equal; }};
    const TxGraphTieBreak* const tie_breaks[]{&BY_ID, &by_id_mod_3, &none};
    for (uint64_t seed = 1; seed <= 30; ++seed) {
        std::mt19937_64 rng{seed};
        GraphFixture f{64, 100'000, 75000, *tie_breaks[seed % 3]};
        // Mirrors whether the graph has staging open, so that it is opened, applied or discarded
        // only when that is possible.
        bool staging{false};
        // Everything is asked about main. It fits its limits even when staging is open, because
        // operations from 80 up trim an oversized level first, and additions made after that go to
        // staging.
        const auto check{[&] {
            // Whichever comes first does the pending work for the others.
            const int first{static_cast<int>(rng() % 3)};
            std::vector<TxGraph::Ref*> listed;
            if (first == 0) listed = f.graph->GetMainOrder();
            std::vector<const TxGraph::Ref*> reference, subset;
            for (const auto& ref : f.refs) {
                // Skips destroyed Refs and those that are absent from main, such as one admitted
                // only to staging.
                if (!ref || !f.graph->Contains(*ref, TxGraph::Level::MAIN)) continue;
                reference.push_back(ref.get());
                if (rng() % 3) subset.push_back(ref.get());
            }
            // Shuffled so that the sort has real work to do, as the references were collected by
            // id.
            std::shuffle(subset.begin(), subset.end(), rng);
            if (first == 1) f.graph->SortInMainOrder(subset);
            std::sort(reference.begin(), reference.end(),
                      [&](const TxGraph::Ref* a, const TxGraph::Ref* b) { return f.graph->OrderInMain(*a, *b) < 0; });
            if (first != 0) listed = f.graph->GetMainOrder();
            if (first != 1) f.graph->SortInMainOrder(subset);

            ASSERT_EQ(listed.size(), reference.size());
            for (size_t i = 0; i < listed.size(); ++i) ASSERT_EQ(IdOf(listed[i]), IdOf(reference[i])) << "place " << i;
            // Picking the chosen ones out of the sorted reference keeps their order, which is
            // exactly what sorting the subset has to give.
            const std::set<const TxGraph::Ref*> chosen{subset.begin(), subset.end()};
            std::vector<const TxGraph::Ref*> expected;
            std::copy_if(reference.begin(), reference.end(), std::back_inserter(expected),
                         [&](const TxGraph::Ref* ref) { return chosen.contains(ref); });
            EXPECT_EQ(subset, expected);
            // Every transaction follows its ancestors.
            std::set<const TxGraph::Ref*> seen;
            for (const TxGraph::Ref* ref : listed) {
                for (const TxGraph::Ref* anc : f.graph->GetAncestorsOf(*ref, TxGraph::Level::MAIN)) {
                    EXPECT_TRUE(anc == ref || seen.contains(anc));
                }
                seen.insert(ref);
            }
        }};
        for (int step = 0; step < 300; ++step) {
            // Numbers below 80 leave work pending so that it piles up, and those from 94 do
            // nothing beyond the trimming.
            const int op{static_cast<int>(rng() % 100)};
            const int count{static_cast<int>(f.refs.size())};
            // Work stays pending until a check, except where a level must fit first.
            if (op >= 80 && f.graph->IsOversized(TxGraph::Level::HIGHEST)) f.graph->TrimOversized();
            if (op < 40 || count < 2) {
                const int32_t size{std::array{1, 2, 4}[rng() % 3]};
                // Fees are 1 to 3 times the size, so there are just three rates and ties are
                // frequent.
                f.Add(size * static_cast<int64_t>(1 + rng() % 3), size);
            } else if (op < 70) {
                // Parents among the last few keep clusters small and many.
                const int child{count - 1 - static_cast<int>(rng() % std::min(count, 4))};
                // Reaches at most six places back, and -1 stands for no parent. For child 2 the
                // outcome is 1, 0 or -1. A parent is always older than its child, so no cycle can
                // form.
                const int parent{child - 1 - static_cast<int>(rng() % std::min(child + 1, 6))};
                if (parent >= 0 && f.refs[parent] && f.refs[child]) f.graph->LinkDependency(*f.refs[parent], *f.refs[child]);
            } else if (op < 75) {
                const int victim{static_cast<int>(rng() % count)};
                if (f.refs[victim]) f.graph->EraseTransaction(*f.refs[victim]);
            } else if (op < 78) {
                f.Destroy(static_cast<int>(rng() % count));
            } else if (op < 80) {
                const int target{static_cast<int>(rng() % count)};
                // These fees need not be multiples of the size, so other rates come in as well.
                if (f.refs[target]) f.graph->UpdateFee(*f.refs[target], static_cast<int64_t>(1 + rng() % 8));
            } else if (op < 84) {
                if (!staging) {
                    f.graph->OpenStaging();
                } else if (rng() % 2) {
                    f.graph->ApplyStaging();
                } else {
                    f.graph->DiscardStaging();
                }
                staging = !staging;
            } else if (op < 86) {
                f.graph->RefineLinearizations(rng() % 2 ? 0 : 1000);
            } else if (op < 94) {
                check();
            }
            // The assertions in check leave only the lambda, so the loop has to look for failures
            // itself.
            ASSERT_FALSE(::testing::Test::HasFailure()) << "seed " << seed << " step " << step;
        }
        // Bringing staging into main lets the final check cover whatever was still waiting there.
        // It has to fit the limits before it is applied.
        if (staging) {
            if (f.graph->IsOversized(TxGraph::Level::HIGHEST)) f.graph->TrimOversized();
            f.graph->ApplyStaging();
        }
        check();
        f.graph->CheckConsistency();
        ASSERT_FALSE(::testing::Test::HasFailure()) << "seed " << seed;
    }
}
