/*
 * Benchmarks for the address manager, the asmap interpreter, the ban list and the rolling filter.
 * The address manager cases share one way of filling it: batches of random IPv4 addresses from
 * separate sources, some of them then marked good. Input that a case can reuse is prepared before
 * its timed loop, and counters report how large the tested structure really became. Mock time is
 * global state, so a case that sets it also sets it back to 0.
 */
#include <addrman.h>
#include <addrman_impl.h>
#include <banman.h>
#include <chainparamsbase.h>
#include <common/bloom.h>
#include <netaddress.h>
#include <netgroup.h>
#include <random/random.h>
#include <streams.h>
#include <test/util/asmap_builder.h>
#include <util/asmap.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// Address times count back from this moment, so the mock clock is set to it while managers are
// filled.
constexpr int64_t T0{1'700'000'000};

CAddress RandomIPv4(FastRandomContext& rng)
{
    // The first byte runs from 11 to 90, which keeps clear of 10.x and 127.x, and the last from 1
    // to 254.
    const std::array<uint8_t, 4> b{static_cast<uint8_t>(11 + rng.UniformBelow(uint64_t{80})),
                                   static_cast<uint8_t>(rng.UniformBelow(uint64_t{256})),
                                   static_cast<uint8_t>(rng.UniformBelow(uint64_t{256})),
                                   static_cast<uint8_t>(1 + rng.UniformBelow(uint64_t{254}))};
    return CAddress{CService{std::span<const uint8_t, 4>{b}, 8333}, 1, T0 - static_cast<int64_t>(rng.UniformBelow(uint64_t{3600}))};
}

// Batches of addresses, each from its own source, as peers announce them.
struct Announcements {
    std::vector<std::pair<std::vector<CAddress>, CNetAddr>> batches;
    size_t total{0};
};

Announcements MakeAnnouncements(size_t count)
{
    FastRandomContext rng{true};
    Announcements a;
    while (a.total < count) {
        std::vector<CAddress> batch;
        // The total grows with the batch, so the last batch may be shorter; 50000 addresses make
        // 250 full batches. The source addresses are not counted.
        for (int i = 0; i < 200 && a.total < count; ++i, ++a.total) batch.push_back(RandomIPv4(rng));
        a.batches.emplace_back(std::move(batch), RandomIPv4(rng));
    }
    return a;
}

const NetGroupManager& NoAsmap()
{
    static const NetGroupManager ngm{NetGroupManager::WithoutAsmap()};
    return ngm;
}

void Fill(AddrMan& am, const Announcements& a, bool some_tried)
{
    for (const auto& [batch, source] : a.batches) {
        am.Add(batch, source);
        if (some_tried) {
            // Marks one address in five, 40 in a full batch.
            for (size_t i = 0; i < batch.size(); i += 5) am.Good(batch[i], T0);
        }
    }
}

void AddrManAdd(benchmark::State& state)
{
    SetMockTimeSeconds(T0);
    const Announcements a{MakeAnnouncements(50000)};
    for (auto _ : state) {
        // A new manager for each pass, as a second fill would meet addresses it already holds. Its
        // construction and destruction are therefore part of the measured time.
        AddrMan am{NoAsmap(), true, 0};
        Fill(am, a, false);
        benchmark::DoNotOptimize(am.Count());
    }
    // Counts the addresses offered, which can be more than the manager keeps.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * a.total));
    SetMockTimeSeconds(0);
}
BENCHMARK(AddrManAdd)->Unit(benchmark::kMillisecond);

void AddrManSelect(benchmark::State& state)
{
    SetMockTimeSeconds(T0);
    AddrMan am{NoAsmap(), true, 0};
    Fill(am, MakeAnnouncements(50000), true);
    for (auto _ : state) benchmark::DoNotOptimize(am.Select());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["entries"] = static_cast<double>(am.Count());
    SetMockTimeSeconds(0);
}
BENCHMARK(AddrManSelect);

std::unique_ptr<AddrMan> SixtyThousand()
{
    SetMockTimeSeconds(T0);
    auto am{std::make_unique<AddrMan>(NoAsmap(), true, 0)};
    // Offers 115000 addresses; the "entries" counters of the callers show how many were kept.
    Fill(*am, MakeAnnouncements(115000), true);
    SetMockTimeSeconds(0);
    return am;
}

void AddrManSerialize(benchmark::State& state)
{
    const auto am{SixtyThousand()};
    DataStream s;
    for (auto _ : state) {
        // Without this the stream would grow with each pass, and the byte count below relies on s
        // holding a single copy.
        s.clear();
        s << *am;
        benchmark::DoNotOptimize(s.data());
    }
    state.counters["entries"] = static_cast<double>(am->Count());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(AddrManSerialize)->Unit(benchmark::kMillisecond);

void AddrManDeserialize(benchmark::State& state)
{
    const auto am{SixtyThousand()};
    DataStream body;
    body << *am;
    for (auto _ : state) {
        // Reading consumes the stream, so each pass works on its own copy; making that copy is
        // timed as well.
        DataStream s{body};
        AddrMan read{NoAsmap(), true, 0};
        s >> read;
        benchmark::DoNotOptimize(read.Count());
    }
    state.counters["entries"] = static_cast<double>(am->Count());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(AddrManDeserialize)->Unit(benchmark::kMillisecond);

void AddrManCheck(benchmark::State& state)
{
    SetMockTimeSeconds(T0);
    // Uses the implementation class directly in order to call CheckAddrman, and so repeats the
    // filling steps, since Fill takes an AddrMan.
    AddrManImpl am{NoAsmap(), true, 0};
    const Announcements a{MakeAnnouncements(115000)};
    for (const auto& [batch, source] : a.batches) {
        am.Add(batch, source, 0);
        for (size_t i = 0; i < batch.size(); i += 5) am.Good(batch[i], T0);
    }
    SetMockTimeSeconds(0);
    for (auto _ : state) benchmark::DoNotOptimize(am.CheckAddrman());
    state.counters["entries"] = static_cast<double>(am.Count(std::nullopt, std::nullopt));
}
BENCHMARK(AddrManCheck)->Unit(benchmark::kMillisecond);

// A complete tree of jumps, one input bit per level, a return at each leaf.
void EmitTree(test::AsmapBuilder& out, int depth, uint32_t& leaf, const std::vector<size_t>& sizes)
{
    if (depth == 0) {
        out.Return(1 + (leaf++ % 30000));
        return;
    }
    // The jump distance is the size of the first subtree, which is skipped to reach the second. It
    // must match the bits really emitted, or the jump lands inside an instruction.
    out.Jump(static_cast<uint32_t>(sizes[depth - 1]));
    EmitTree(out, depth - 1, leaf, sizes);
    EmitTree(out, depth - 1, leaf, sizes);
}

std::vector<std::byte> SyntheticAsmap(int depth)
{
    std::vector<size_t> sizes{17}; // every leaf's return takes 17 bits
    for (int d = 1; d <= depth; ++d) {
        // A tree of depth d is its jump instruction followed by two trees of depth d - 1. Sizes
        // are worked out from the leaves up because a jump is written before the subtree it skips.
        sizes.push_back(2 + test::AsmapBuilder::IntBits(sizes[d - 1], 17, test::AsmapBuilder::JUMP) + 2 * sizes[d - 1]);
    }
    test::AsmapBuilder b;
    uint32_t leaf{0};
    EmitTree(b, depth, leaf, sizes);
    return b.Bytes();
}

void AsmapLookup(benchmark::State& state)
{
    // The library may call a benchmark function several times to settle the iteration count; being
    // static, the map of 2^19 leaves is built once.
    static const std::vector<std::byte> asmap{SyntheticAsmap(19)};
    if (!CheckStandardAsmap(asmap)) {
        state.SkipWithError("synthetic asmap invalid");
        return;
    }
    FastRandomContext rng{true};
    std::vector<std::array<uint8_t, 16>> inputs(1024);
    for (auto& in : inputs) rng.FillBytes(std::as_writable_bytes(std::span{in}));
    size_t i{0};
    // Cycles through inputs drawn beforehand, so that random number generation is not timed.
    for (auto _ : state) benchmark::DoNotOptimize(EvaluateAsmap(asmap, inputs[i++ % inputs.size()]));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["asmap_bytes"] = static_cast<double>(asmap.size());
}
BENCHMARK(AsmapLookup);

void BanManIsAddressBanned(benchmark::State& state)
{
    // The process id keeps simultaneous runs from sharing a directory.
    const fs::path dir{fs::temp_directory_path() / ("quendal_bench_banman_" + std::to_string(::getpid()))};
    fs::create_directories(dir);
    {
        // The enclosing block closes the file, and so flushes it, before the ban manager reads it.
        std::ofstream f{dir / "banlist.json"};
        f << "{\"banned_nets\": [";
        for (int i = 0; i < 10000; ++i) {
            f << (i ? "," : "") << "{\"version\": 1, \"ban_created\": 1, \"banned_until\": 4000000000, \"address\": \"9."
              << (i / 250) << "." << (i % 250) << ".0/24\"}";
        }
        f << "]}";
    }
    {
        // Takes the path without ".json", which the ban store adds. The block destroys the manager
        // before its directory is removed.
        BanMan bm{dir / "banlist", nullptr, DEFAULT_MISBEHAVING_BANTIME};
        const CNetAddr probe{CService{std::array<uint8_t, 4>{8, 8, 8, 8}, 0}}; // banned nowhere: a full walk
        for (auto _ : state) benchmark::DoNotOptimize(bm.IsAddressBanned(probe));
        BanMap map;
        bm.CopyBanMap(map);
        state.counters["bans"] = static_cast<double>(map.size());
    }
    fs::remove_all(dir);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BanManIsAddressBanned);

void RollingBloomSetAddHolds(benchmark::State& state)
{
    // The same size and false-positive rate as the discouragement filter of BanMan.
    RollingBloomSet set{50000, 0.000001};
    std::array<unsigned char, 16> item{};
    uint64_t n{0};
    for (auto _ : state) {
        // Writes the counter into the first eight bytes, lowest byte first, so each pass adds a
        // new item: 258 gives 2, 1, 0 and so on. The lookup that follows is thus for an item just
        // added.
        for (int k = 0; k < 8; ++k) item[k] = static_cast<unsigned char>(n >> (8 * k));
        set.Add(item);
        benchmark::DoNotOptimize(set.Holds(item));
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(RollingBloomSetAddHolds);

} // namespace
