/*
 * Checks the database cache settings with tables of command lines and memory sizes: the total
 * budget, its split among indexes, databases and coins, and the warning for a budget too large for
 * the machine. Memory is passed in as an optional number, so no result depends on the machine
 * running the tests.
 */
#include <node/caches.h>

#include <common/args.h>
#include <node/interface_ui.h>
#include <test/util/args_test_util.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using node::MiB;

// Registers just the options these tests use and parses WORDS, expecting no error text. The
// callers dereference the result within one expression, where the temporary lives until the call
// returns.
std::unique_ptr<ArgsManager> ArgsWith(const std::vector<std::string>& words)
{
    auto args{std::make_unique<ArgsManager>()};
    for (const char* name : {"-dbcache=<n>", "-txindex", "-txospenderindex"}) {
        args->AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    }
    EXPECT_EQ(ParseWords(*args, words), "");
    return args;
}

TEST(DbCache, BudgetFromOptionOrMachine)
{
    struct Case {
        std::vector<std::string> words;
        std::optional<uint64_t> memory;
        uint64_t budget;
    };
    // Values under 4 MiB are raised to it. 17592186044415 is 2^44 - 1, the largest MiB count whose
    // byte count fits in 64 bits; one more saturates. Without the option, 4096 MiB of memory is
    // where the default goes from 450 to 1024 MiB.
    const Case cases[]{
        {{"-dbcache=0"}, {}, 4 * MiB},
        {{"-dbcache=-5"}, {}, 4 * MiB},
        {{"-dbcache=3"}, {}, 4 * MiB},
        {{"-dbcache=5"}, {}, 5 * MiB},
        {{"-dbcache=17592186044415"}, {}, uint64_t{17592186044415} << 20},
        {{"-dbcache=17592186044416"}, {}, std::numeric_limits<uint64_t>::max()},
        {{}, {}, 450 * MiB},
        {{}, 4095 * MiB, 450 * MiB},
        {{}, 4096 * MiB, 1024 * MiB},
        {{"-dbcache=100"}, 8192 * MiB, 100 * MiB},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(node::ComputeDbCacheBytes(*ArgsWith(c.words), c.memory), c.budget) << c.words.size();
    }
}

TEST(DbCache, SplitAmongIndexesDatabasesAndCoinsCache)
{
    struct Case {
        std::vector<std::string> words;
        size_t filter_types;
        node::IndexCacheBytes index;
        kernel::CacheSizes kernel;
    };
    // Shares are taken in turn from what is left. For 16 MiB with -txindex: an eighth, 2 MiB, to
    // the index; an eighth of the other 14 MiB, 1835008, to the block tree; the rest in halves of
    // 6422528. At 450 MiB the two databases stop at 2 and 8 MiB and the coins cache takes the
    // remainder.
    const Case cases[]{
        {{"-dbcache=450"}, 0, {}, {2 * MiB, 8 * MiB, 440 * MiB}},
        {{"-dbcache=16", "-txindex"}, 0, {2 * MiB, 0, 0}, {1835008, 6422528, 6422528}},
        {{"-dbcache=450", "-txindex"}, 2, {58982400, 25804800, 0}, {2 * MiB, 8 * MiB, 471859200 - 58982400 - 2 * 25804800 - 10 * MiB}},
        {{"-dbcache=450", "-txospenderindex", "-txindex=0"}, 0, {0, 0, 58982400}, {2 * MiB, 8 * MiB, 471859200 - 58982400 - 10 * MiB}},
    };
    for (const Case& c : cases) {
        const node::NodeCacheSizes sizes{node::SplitCacheSizes(*ArgsWith(c.words), c.filter_types, std::nullopt)};
        EXPECT_EQ(sizes.index.tx_index, c.index.tx_index);
        EXPECT_EQ(sizes.index.filter_index, c.index.filter_index);
        EXPECT_EQ(sizes.index.txospender_index, c.index.txospender_index);
        EXPECT_EQ(sizes.kernel.block_tree_db, c.kernel.block_tree_db);
        EXPECT_EQ(sizes.kernel.coins_db, c.kernel.coins_db);
        EXPECT_EQ(sizes.kernel.coins, c.kernel.coins);
    }
}

TEST(DbCache, WarnsWhenTheBudgetOutgrowsTheMachine)
{
    std::vector<std::pair<std::string, unsigned int>> warnings;
    // The lambda refers to the local vector, so the connection is scoped: it ends with the test,
    // before the vector declared above it is destroyed.
    boost::signals2::scoped_connection slot{NodeUiSignals::ConnectThreadSafeMessageBox(
        [&](const bilingual_str& m, unsigned int style) { warnings.emplace_back(m.source_text, style); return false; })};
    struct Case {
        std::string dbcache;
        std::optional<uint64_t> memory;
        bool warns;
    };
    // On 3000 MiB the line is three quarters, 2250; on 1500 MiB it is 450. A budget equal to the
    // line does not warn, and neither does an unknown memory size.
    const Case cases[]{
        {"-dbcache=2300", 3000 * MiB, true},   {"-dbcache=2250", 3000 * MiB, false},
        {"-dbcache=451", 1500 * MiB, true},    {"-dbcache=450", 1500 * MiB, false},
        {"-dbcache=100000", std::nullopt, false},
    };
    for (const Case& c : cases) {
        warnings.clear();
        node::WarnOversizedDbCache(*ArgsWith({c.dbcache}), c.memory);
        EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.dbcache;
    }
    node::WarnOversizedDbCache(*ArgsWith({"-dbcache=2300"}), 3000 * MiB);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].first, "A 2300 MiB dbcache may be too large for a system memory of only 3000 MiB.");
    EXPECT_EQ(warnings[0].second, unsigned{NodeUiSignals::StyleWarning});
}

} // namespace
