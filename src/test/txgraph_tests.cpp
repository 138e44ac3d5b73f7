#include <txgraph.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>

namespace {

struct TestRef : public TxGraph::Ref {
    int id;
    explicit TestRef(int id_in) : id{id_in} {}
};

int IdOf(const TxGraph::Ref* ref) { return static_cast<const TestRef*>(ref)->id; }

const TxGraphTieBreak BY_ID{[](const TxGraph::Ref& a, const TxGraph::Ref& b) {
    return static_cast<const TestRef&>(a).id <=> static_cast<const TestRef&>(b).id;
}};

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
    std::set<std::pair<int, int>> deps;

    void Remove(int id)
    {
        txs.erase(id);
        std::erase_if(deps, [&](const auto& d) { return d.first == id || d.second == id; });
    }

    std::set<int> Relatives(int id, bool ancestors) const
    {
        std::set<int> result{id};
        std::vector<int> todo{id};
        while (!todo.empty()) {
            const int cur{todo.back()};
            todo.pop_back();
            for (const auto& [par, chl] : deps) {
                const int from{ancestors ? chl : par}, to{ancestors ? par : chl};
                if (from == cur && result.insert(to).second) todo.push_back(to);
            }
        }
        return result;
    }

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

    bool Oversized(uint32_t max_count, uint64_t max_size) const
    {
        std::set<int> seen;
        for (const auto& [id, fr] : txs) {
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

class TxGraphModelTest
{
    std::mt19937_64 m_rng;
    uint32_t m_max_count;
    uint64_t m_max_size;
    std::unique_ptr<TxGraph> m_graph;
    std::map<int, std::unique_ptr<TestRef>> m_refs;
    ModelLevel m_main;
    std::optional<ModelLevel> m_staging;
    int m_next_id{0};

    ModelLevel& Top() { return m_staging ? *m_staging : m_main; }
    TxGraph::Level RandomLevel() { return m_rng() % 2 ? TxGraph::Level::MAIN : TxGraph::Level::HIGHEST; }
    ModelLevel& ModelOf(TxGraph::Level level) { return level == TxGraph::Level::HIGHEST ? Top() : m_main; }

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
        const int32_t size{static_cast<int32_t>(1 + m_rng() % (m_rng() % 20 == 0 ? 2 * m_max_size : 100))};
        const FeeFraction feerate{static_cast<int64_t>(m_rng() % 1000) - 100, size};
        m_graph->AdmitTransaction(*ref, feerate);
        Top().txs[id] = feerate;
        m_refs[id] = std::move(ref);
    }

    void Link()
    {
        const int a{RandomId()}, b{RandomId()};
        if (a < 0 || a == b) return;
        // Older transactions only become parents of newer ones, so no cycle can form.
        const int par{std::min(a, b)}, chl{std::max(a, b)};
        m_graph->LinkDependency(*m_refs[par], *m_refs[chl]);
        if (Top().txs.contains(par) && Top().txs.contains(chl)) Top().deps.emplace(par, chl);
    }

    // Removals take the descendants along, as the pool does: removing only a
    // middle transaction keeps its ancestors related to its descendants once
    // the dependencies were applied, but not while they were still pending.
    void Erase(int id)
    {
        if (!Top().txs.contains(id)) {
            m_graph->EraseTransaction(*m_refs[id]);
            return;
        }
        for (const int desc : Top().Relatives(id, false)) {
            m_graph->EraseTransaction(*m_refs[desc]);
            Top().Remove(desc);
        }
    }

    void Destroy(int id)
    {
        std::set<int> doomed{id};
        for (ModelLevel* level : {&m_main, m_staging ? &*m_staging : nullptr}) {
            if (level && level->txs.contains(id)) {
                const auto desc{level->Relatives(id, false)};
                doomed.insert(desc.begin(), desc.end());
            }
        }
        for (const int victim : doomed) {
            m_refs.erase(victim);
            m_main.Remove(victim);
            if (m_staging) m_staging->Remove(victim);
        }
    }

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
        const bool oversized{Top().Oversized(m_max_count, m_max_size)};
        const auto removed{m_graph->TrimOversized()};
        if (!oversized) {
            EXPECT_TRUE(removed.empty());
        }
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
        EXPECT_EQ(m_graph->IsOversized(TxGraph::Level::HIGHEST), top_oversized);
        const int id{RandomId()};
        if (id >= 0) {
            const TestRef& ref{*m_refs[id]};
            EXPECT_EQ(m_graph->Contains(ref, level), model.txs.contains(id));
            const FeeFraction own{m_graph->GetOwnFeerate(ref)};
            if (m_main.txs.contains(id)) {
                EXPECT_EQ(own, m_main.txs[id]);
            } else if (m_staging && m_staging->txs.contains(id)) {
                EXPECT_EQ(own, m_staging->txs[id]);
            }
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

    void CheckMainOrder()
    {
        if (m_graph->IsOversized(TxGraph::Level::MAIN)) return;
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
                EXPECT_EQ(m_graph->OrderInMain(*m_refs[order[i - 1]], *m_refs[order[i]]), std::strong_ordering::less);
            }
            const auto [lowest, rate]{m_graph->GetLowestMainChunk()};
            if (order.empty()) {
                EXPECT_TRUE(lowest.empty());
            } else {
                ASSERT_FALSE(lowest.empty());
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
        m_max_count = 1 + m_rng() % 64;
        m_max_size = 50 + m_rng() % 2000;
        m_graph = BuildTxGraph(m_max_count, m_max_size, 75000, BY_ID);
    }

    void Run(int steps)
    {
        for (int step = 0; step < steps; ++step) {
            const int op{static_cast<int>(m_rng() % 100)};
            const int id{RandomId()};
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
                    m_staging = m_main;
                }
            } else if (op < 70) {
                if (m_staging) {
                    m_graph->ApplyStaging();
                    m_main = std::move(*m_staging);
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
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "at step " << step;
                return;
            }
        }
        // Tear down with Refs destroyed in random order, then the graph.
        while (!m_refs.empty() && m_rng() % 8) {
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
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        TxGraphModelTest test{seed};
        test.Run(500);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "seed " << seed;
    }
}

namespace {

struct GraphFixture {
    std::unique_ptr<TxGraph> graph;
    std::vector<std::unique_ptr<TestRef>> refs;

    GraphFixture(uint32_t max_count, uint64_t max_size) : graph{BuildTxGraph(max_count, max_size, 75000, BY_ID)} {}

    TestRef& Add(int64_t fee, int32_t size)
    {
        refs.push_back(std::make_unique<TestRef>(refs.size()));
        graph->AdmitTransaction(*refs.back(), {fee, size});
        return *refs.back();
    }
};

} // namespace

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
    TestRef& big{f.Add(1000, 101)};
    TestRef& child{f.Add(1, 1)};
    EXPECT_TRUE(f.graph->IsOversized(TxGraph::Level::HIGHEST));
    f.graph->LinkDependency(big, child);
    // The oversized transaction has no chunk: only the small one is in the order.
    const auto lowest{f.graph->GetLowestMainChunk()};
    EXPECT_EQ(Ids(lowest.first), (std::set<int>{1}));
    const auto removed{f.graph->TrimOversized()};
    EXPECT_EQ(Ids(removed), (std::set<int>{0, 1})); // with everything that depends on it
    EXPECT_FALSE(f.graph->IsOversized(TxGraph::Level::HIGHEST));
    EXPECT_EQ(f.graph->CountTransactions(TxGraph::Level::MAIN), 0u);
    f.graph->CheckConsistency();
}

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
    EXPECT_EQ(Ids(f.graph->TrimOversized()), (std::set<int>{2}));
    EXPECT_EQ(Ids(f.graph->GetAncestorsOf(b, TxGraph::Level::MAIN)), (std::set<int>{0, 1}));
    f.graph->CheckConsistency();
}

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
    EXPECT_EQ(again->first, first->first);
    builder->PassChunk(); // skips the cluster's later chunk too
    auto second{builder->PeekChunk()};
    ASSERT_TRUE(second);
    EXPECT_EQ(Ids(second->first), (std::set<int>{2}));
    builder->TakeChunk();
    EXPECT_FALSE(builder->PeekChunk());
    builder.reset();
    EXPECT_EQ(f.graph->OrderInMain(parent, lone), std::strong_ordering::less);
    const auto [lowest, rate]{f.graph->GetLowestMainChunk()};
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
    EXPECT_TRUE(none_main.empty());
    EXPECT_TRUE(none_staging.empty());
    f.graph->EraseTransaction(a);
    f.Add(30, 10);
    auto [main_diagram, staging_diagram]{f.graph->GetLevelDiagrams()};
    EXPECT_EQ(main_diagram, (std::vector<FeeFraction>{{10, 10}}));
    EXPECT_EQ(staging_diagram, (std::vector<FeeFraction>{{30, 10}}));
    f.graph->ApplyStaging();
    EXPECT_FALSE(f.graph->Contains(a, TxGraph::Level::MAIN));
    f.graph->CheckConsistency();
}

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
    graph.reset(); // moved's later destruction must not call back
}

TEST(TxGraph, EmptyGraphAnswersNeutrally)
{
    auto graph{BuildTxGraph(64, 1000, 75000, BY_ID)};
    EXPECT_EQ(graph->EstimateMainMemory(), 0u);
    EXPECT_FALSE(graph->MakeBlockBuilder()->PeekChunk());
    const auto [refs, rate]{graph->GetLowestMainChunk()};
    EXPECT_TRUE(refs.empty());
    EXPECT_EQ(FeeFraction(rate), FeeFraction());
    EXPECT_TRUE(graph->RefineLinearizations(0));
    graph->CheckConsistency();
}
