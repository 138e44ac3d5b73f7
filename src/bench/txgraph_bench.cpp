/*
 * Times the cluster linearizer alone and a transaction graph as a whole. The first benchmark
 * searches random 64-transaction clusters directly; the other two fill a graph through Populate,
 * then time either filling with refinement or only a block builder's walk over the chunks. Random
 * generators start from fixed values, so repeated runs see the same input. Transactions are
 * reached through BenchRef objects that the caller owns, and their ids settle ties in the order.
 */
#include <cluster_linearize.h>
#include <txgraph.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

using namespace cluster_linearize;

namespace {

DependencyGraph RandomCluster(std::mt19937_64& rng, unsigned n)
{
    DependencyGraph graph;
    for (unsigned i = 0; i < n; ++i) graph.InsertEntry({static_cast<int64_t>(rng() % 10000), static_cast<int32_t>(100 + rng() % 1000)});
    for (unsigned child = 1; child < n; ++child) {
        SetType parents;
        // Draws may repeat and the set merges them, so a child has one to three parents; child 1
        // can only draw 0. Parents have lower indexes than their child, so no cycle can form and
        // the whole graph stays connected through entry 0.
        for (unsigned k = 0; k < 3; ++k) parents.Set(rng() % child);
        graph.AddParents(parents, child);
    }
    return graph;
}

void SearchLinearization64(benchmark::State& state)
{
    const uint64_t budget = state.range(0);
    std::mt19937_64 rng{42};
    std::vector<DependencyGraph> clusters;
    for (int i = 0; i < 32; ++i) clusters.push_back(RandomCluster(rng, 64));
    const TieBreakFn tie_break{[](DepGraphIndex a, DepGraphIndex b) { return a < b ? -1 : (a > b ? 1 : 0); }};
    uint64_t runs{0}, optimal{0}, seed{0};
    for (auto _ : state) {
        const auto& cluster{clusters[runs % clusters.size()]};
        auto result{SearchLinearization(cluster, budget, ++seed, tie_break, {}, false)};
        PostLinearizeTwoPass(cluster, result.linearization);
        benchmark::DoNotOptimize(result);
        ++runs;
        optimal += result.optimal;
    }
    state.counters["optimal_share"] = runs ? double(optimal) / runs : 0.0;
}
BENCHMARK(SearchLinearization64)->Arg(10000)->Arg(75000)->Arg(375000)->Unit(benchmark::kMicrosecond);

struct BenchRef : public TxGraph::Ref {
    uint64_t id;
    explicit BenchRef(uint64_t i) : id{i} {}
};

const TxGraphTieBreak BY_ID{[](const TxGraph::Ref& a, const TxGraph::Ref& b) {
    // The casts are unchecked, so a graph built with this order may hold only BenchRef objects.
    return static_cast<const BenchRef&>(a).id <=> static_cast<const BenchRef&>(b).id;
}};

enum Shape { CHAINS = 0, TREES = 1, DAGS = 2 };

/** Adds count transactions in clusters of up to 64, shaped as chains, trees or random DAGs. */
void Populate(TxGraph& graph, std::vector<std::unique_ptr<BenchRef>>& refs, size_t count, Shape shape, std::mt19937_64& rng)
{
    const size_t base{refs.size()};
    for (size_t i = 0; i < count; ++i) {
        refs.push_back(std::make_unique<BenchRef>(base + i));
        graph.AdmitTransaction(*refs.back(), {static_cast<int64_t>(rng() % 10000), static_cast<int32_t>(200 + rng() % 800)});
        const size_t in_cluster{i % 64};
        if (in_cluster == 0) continue;
        // Clusters are counted from base, not from 0: with base 0 and i = 130, in_cluster is 2 and
        // first is 128, so the parent is 128 or 129.
        const size_t first{base + i - in_cluster};
        if (shape == CHAINS) {
            graph.LinkDependency(*refs[base + i - 1], *refs[base + i]);
        } else if (shape == TREES) {
            graph.LinkDependency(*refs[first + rng() % in_cluster], *refs[base + i]);
        } else {
            for (int k = 0; k < 2; ++k) graph.LinkDependency(*refs[first + rng() % in_cluster], *refs[base + i]);
        }
    }
}

void TxGraphAddAndRefine10k(benchmark::State& state)
{
    const Shape shape{static_cast<Shape>(state.range(0))};
    for (auto _ : state) {
        std::mt19937_64 rng{7};
        auto graph{BuildTxGraph(64, 404000, 75000, BY_ID)};
        std::vector<std::unique_ptr<BenchRef>> refs;
        Populate(*graph, refs, 10000, shape, rng);
        graph->RefineLinearizations(uint64_t(-1) >> 1);
        benchmark::DoNotOptimize(graph->EstimateMainMemory());
        // Frees the graph while refs still exists, and inside the timed iteration.
        graph.reset();
    }
}
BENCHMARK(TxGraphAddAndRefine10k)->Arg(CHAINS)->Arg(TREES)->Arg(DAGS)->Unit(benchmark::kMillisecond);

void TxGraphBuildBlock100k(benchmark::State& state)
{
    std::mt19937_64 rng{11};
    auto graph{BuildTxGraph(64, 404000, 75000, BY_ID)};
    std::vector<std::unique_ptr<BenchRef>> refs;
    Populate(*graph, refs, 100000, DAGS, rng);
    graph->MakeBlockBuilder(); // applies all pending work outside the timed loop
    size_t chunks{0};
    for (auto _ : state) {
        auto builder{graph->MakeBlockBuilder()};
        int64_t weight{0};
        chunks = 0;
        while (auto chunk{builder->PeekChunk()}) {
            // A chunk that does not fit is passed and the walk goes on, as a smaller one may still
            // fit: at weight 3,999,000 a chunk of 1,500 is passed and a later one of 900 is taken.
            if (weight + chunk->second.size > 4000000) {
                builder->PassChunk();
                continue;
            }
            weight += chunk->second.size;
            ++chunks;
            builder->TakeChunk();
        }
    }
    state.counters["chunks_taken"] = chunks;
}
BENCHMARK(TxGraphBuildBlock100k)->Unit(benchmark::kMillisecond);

} // namespace
