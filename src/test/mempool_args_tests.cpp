/*
 * Checks how command line words become mempool settings: defaults, unit conversion, refusal of bad
 * values and saturation of huge ones. The helper Apply takes a list of words through option
 * registration, parsing and chain parameters, and hands back the filled options together with the
 * error text. The tests compare those fields with exact expected numbers. The sigop test stands
 * apart, because its option lands in a global variable that must be put back afterwards.
 */
#include <chainparams.h>
#include <common/args.h>
#include <init.h>
#include <kernel/mempool_options.h>
#include <node/mempool_args.h>
#include <policy/policy.h>
#include <test/util/args_test_util.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Applied {
    std::string error; // empty on success
    kernel::MemPoolOptions opts;
};

// A parse failure is reported with EXPECT, since the ASSERT macros need a function returning void;
// the options are then applied all the same. The chain matters because some options are refused on
// the main chain.
Applied Apply(const std::vector<std::string>& words, ChainKind chain = ChainKind::REGTEST)
{
    ArgsManager args;
    RegisterNodeOptions(args, false);
    EXPECT_EQ(ParseWords(args, words), "");
    const auto params{MakeChainParams(args, chain)};
    Applied out;
    if (auto result{node::ApplyArgsManOptions(args, *params, out.opts)}; !result) {
        out.error = util::ResultErrorText(result).source_text;
    }
    return out;
}

} // namespace

TEST(MempoolArgs, DefaultsWithoutOptions)
{
    const Applied a{Apply({})};
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.opts.consistency_check_ratio, 0);
    EXPECT_EQ(a.opts.max_pool_bytes, 300'000'000);
    // In seconds: 14 days, or 336 hours of 3600 seconds.
    EXPECT_EQ(a.opts.entry_expiry, 1'209'600);
    EXPECT_EQ(a.opts.incremental_feerate, FeeRate(100, 1000));
    EXPECT_EQ(a.opts.relay_floor_feerate, FeeRate(100, 1000));
    EXPECT_EQ(a.opts.dust_feerate, FeeRate(3000, 1000));
    EXPECT_EQ(a.opts.datacarrier_max_bytes, std::optional<uint32_t>{100000});
    EXPECT_TRUE(a.opts.allow_bare_multisig);
    EXPECT_TRUE(a.opts.standard_only);
    EXPECT_FALSE(a.opts.write_v1_file);
    EXPECT_EQ(a.opts.pool_limits.cluster_count_max, 64u);
    EXPECT_EQ(a.opts.pool_limits.cluster_vbytes_max, 101000);
    EXPECT_EQ(a.opts.pool_limits.ancestor_count_max, 25);
    EXPECT_EQ(a.opts.pool_limits.descendant_count_max, 25);
}

TEST(MempoolArgs, ValuesAndTheirUnits)
{
    // Sizes are given in megabytes (5 becomes 5,000,000 bytes), expiry in hours (1 becomes 3600
    // seconds) and cluster size in thousands of vbytes (20 becomes 20,000). Fee rates are in whole
    // coins per 1000 vbytes, so 0.0001 becomes 10,000.
    const Applied a{Apply({"-maxmempool=5", "-mempoolexpiry=1", "-checkmempool=7", "-dustrelayfee=0.0001",
                           "-limitclustersize=20", "-limitancestorcount=3", "-limitdescendantcount=4",
                           "-permitbaremultisig=0", "-persistmempoolv1=1", "-acceptnonstdtxn=1"})};
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.opts.max_pool_bytes, 5'000'000);
    EXPECT_EQ(a.opts.entry_expiry, 3600);
    EXPECT_EQ(a.opts.consistency_check_ratio, 7);
    EXPECT_EQ(a.opts.dust_feerate, FeeRate(10000, 1000));
    EXPECT_EQ(a.opts.pool_limits.cluster_vbytes_max, 20000);
    EXPECT_EQ(a.opts.pool_limits.ancestor_count_max, 3);
    EXPECT_EQ(a.opts.pool_limits.descendant_count_max, 4);
    EXPECT_FALSE(a.opts.allow_bare_multisig);
    EXPECT_TRUE(a.opts.write_v1_file);
    EXPECT_FALSE(a.opts.standard_only);
}

TEST(MempoolArgs, RelayFloorFollowsOnlyAnUnsetMinimum)
{
    // With no minimum given, the floor of 100 is lifted to the incremental rate of 2000.
    const Applied raised{Apply({"-incrementalrelayfee=0.00002"})};
    ASSERT_EQ(raised.error, "");
    EXPECT_EQ(raised.opts.incremental_feerate, FeeRate(2000, 1000));
    EXPECT_EQ(raised.opts.relay_floor_feerate, FeeRate(2000, 1000));

    // An explicit minimum of 500 stands, even though it is below the incremental rate.
    const Applied given{Apply({"-incrementalrelayfee=0.00002", "-minrelaytxfee=0.00000500"})};
    ASSERT_EQ(given.error, "");
    EXPECT_EQ(given.opts.relay_floor_feerate, FeeRate(500, 1000));
}

TEST(MempoolArgs, DataCarrierSwitchAndBudget)
{
    // Switching data carriers off wins over a size given beside it.
    EXPECT_EQ(Apply({"-datacarrier=0", "-datacarriersize=50"}).opts.datacarrier_max_bytes, std::nullopt);
    EXPECT_EQ(Apply({"-datacarriersize=50"}).opts.datacarrier_max_bytes, std::optional<uint32_t>{50});
}

TEST(MempoolArgs, RefusesBadValues)
{
    struct Case {
        std::vector<std::string> words;
        ChainKind chain;
        std::string error;
    };
    // An empty error means the words are accepted. Nine decimals are one too many for an amount.
    // The cluster count takes 0 and 64 but not 65, and -1 gets the same message as a value that is
    // too large.
    const std::vector<Case> cases{
        {{"-incrementalrelayfee=abc"}, ChainKind::REGTEST, "Invalid amount for -incrementalrelayfee=<amount>: 'abc'"},
        {{"-minrelaytxfee=1.000000001"}, ChainKind::REGTEST, "Invalid amount for -minrelaytxfee=<amount>: '1.000000001'"},
        {{"-dustrelayfee=-1"}, ChainKind::REGTEST, "Invalid amount for -dustrelayfee=<amount>: '-1'"},
        {{"-acceptnonstdtxn=1"}, ChainKind::MAIN, "acceptnonstdtxn is not currently supported for main chain"},
        {{"-acceptnonstdtxn=1"}, ChainKind::TESTNET, ""},
        {{"-limitclustercount=64"}, ChainKind::REGTEST, ""},
        {{"-limitclustercount=0"}, ChainKind::REGTEST, ""},
        {{"-limitclustercount=65"}, ChainKind::REGTEST, "limitclustercount must be less than or equal to 64"},
        {{"-limitclustercount=-1"}, ChainKind::REGTEST, "limitclustercount must be less than or equal to 64"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Apply(c.words, c.chain).error, c.error) << c.words[0];
    }
}

TEST(MempoolArgs, HugeSizesSaturateInsteadOfWrapping)
{
    // Both words are the largest int64_t. Multiplying by 1,000,000 or by 1000 would overflow, so
    // the result is expected to stay at the maximum.
    const Applied a{Apply({"-maxmempool=9223372036854775807", "-limitclustersize=9223372036854775807"})};
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.opts.max_pool_bytes, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(a.opts.pool_limits.cluster_vbytes_max, std::numeric_limits<int64_t>::max());
}

TEST(MempoolArgs, BytesPerSigopSetsTheNodeWideValue)
{
    ArgsManager args;
    RegisterNodeOptions(args, false);
    ASSERT_EQ(ParseWords(args, {"-bytespersigop=33"}), "");
    node::ApplySigOpBytesOption(args);
    EXPECT_EQ(g_sigop_bytes, 33u);
    // Restores the global for later tests in this process, and gives the check below a known
    // starting value.
    g_sigop_bytes = DEFAULT_BYTES_PER_SIGOP;
    ArgsManager none;
    node::ApplySigOpBytesOption(none);
    EXPECT_EQ(g_sigop_bytes, DEFAULT_BYTES_PER_SIGOP);
}
