/*
 * Exercises the fee estimator from outside: simulated blocks and arrivals go in, then estimates,
 * tracked counts and the saved file are checked. The fixture gives each test its own directory and
 * path, so an estimator starts empty unless the test has put a file there. Saving and loading are
 * tested by flushing one estimator and constructing another on the same path, since construction
 * is what reads the file. Files with chosen contents show what the loader refuses. Tests of log
 * lines run the constructor in a child process and match its standard error. The last two drive
 * TxConfirmStats directly with small tables.
 */
#include <policy/fees.h>

#include <kernel/mempool_entry.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/args_test_util.h>
#include <test/util/fee_history.h>
#include <test/util/log_to_stderr.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using test::Arrival;
using test::Confirmation;
using test::SimulateFeeHistory;
using test::UniqueTx;

class FeeEstimatorTest : public ::testing::Test
{
protected:
    FeeEstimatorTest() : m_dir{"fee_estimator"}, m_path{m_dir.path() / "fee_estimates.dat"} {}

    // Must stay declared before m_path, whose initializer calls m_dir.path(): members are
    // initialized in declaration order.
    ScratchDirectory m_dir;
    fs::path m_path;
    // Source of distinct ids for UniqueTx, so that transactions made within one test do not
    // coincide.
    uint32_t m_next_id{0};
};

CAmount PerKvB(const FeeRate& rate) { return rate.FeePerThousand(); }

} // namespace

TEST_F(FeeEstimatorTest, FeeRatesLandInTheFirstBucketAtOrAboveThem)
{
    CBlockPolicyEstimator estimator{m_path, false};
    const std::vector<double>& buckets{estimator.Buckets()};
    ASSERT_EQ(buckets.size(), 237u);
    EXPECT_EQ(buckets.front(), 100.0);
    EXPECT_EQ(buckets.back(), 1e99);
    std::map<double, unsigned int> map;
    // Keys are the upper bounds of the buckets, so the bucket of a rate is the first key not below
    // it: 100.5 goes to 105, index 1. Rates over the last finite bound fall into the 1e99 bucket,
    // index 236.
    for (unsigned int i = 0; i < buckets.size(); ++i) map[buckets[i]] = i;
    TxConfirmStats stats{buckets, map, 12, 0.962, 1};
    for (const auto& [rate, bucket] : {std::pair{100.0, 0u}, {105.0, 1u}, {100.5, 1u}, {20e6, 236u}, {1.0, 0u}}) {
        EXPECT_EQ(stats.AddUnconfirmed(5, rate), bucket) << rate;
    }
}

TEST_F(FeeEstimatorTest, SmartAndRawEstimatesFollowTheHistory)
{
    CBlockPolicyEstimator estimator{m_path, false};
    SimulateFeeHistory(estimator, 200, m_next_id);

    FeeEstimateDetail detail;
    EXPECT_EQ(PerKvB(estimator.QuerySmartFee(2, &detail, false)), 5000);
    EXPECT_EQ(detail.requestedTarget, 2);
    EXPECT_EQ(detail.usedTarget, 2);
    EXPECT_EQ(detail.tipHeight, 200u);
    // A one-block target is answered as two.
    EXPECT_EQ(PerKvB(estimator.QuerySmartFee(1, &detail, false)), 5000);
    EXPECT_EQ(detail.usedTarget, 2);
    EXPECT_EQ(PerKvB(estimator.QuerySmartFee(12, &detail, false)), 2000);
    EXPECT_EQ(PerKvB(estimator.QuerySmartFee(12, &detail, true)), 2000);

    // The accepted targets run from 1 to 1008, the longest horizon. Outside them the answer is a
    // zero rate, with the target echoed back and no reason given.
    for (const int bad : {0, -3, 1009}) {
        FeeEstimateDetail untouched;
        EXPECT_EQ(PerKvB(estimator.QuerySmartFee(bad, &untouched, false)), 0) << bad;
        EXPECT_EQ(untouched.usedTarget, bad);
        EXPECT_EQ(untouched.choiceReason, FeeChoiceReason::NONE);
    }

    EstimationResult result;
    EXPECT_EQ(PerKvB(estimator.QueryRawFee(1, 0.95, FeeHorizon::Short, &result)), 5000);
    // A range excludes its start and includes its end, as buckets do, so 5000 must lie above the
    // start and may equal the end. The failing range must end below 5000 but take in 2000, the
    // rate that is too low for one block.
    EXPECT_LT(result.passRange.rangeStart, 5000);
    EXPECT_GE(result.passRange.rangeEnd, 5000);
    EXPECT_GE(result.failRange.rangeEnd, 2000);
    EXPECT_LT(result.failRange.rangeEnd, 5000);
    EXPECT_EQ(result.decayUsed, 0.962);
    EXPECT_EQ(result.scaleUsed, 1u);
    // A threshold above 1 answers nothing and leaves the record alone; 1 itself is accepted.
    EstimationResult kept;
    // 42 is a marker that no horizon uses as its decay; finding it intact shows that the refused
    // query did not write to the record.
    kept.decayUsed = 42;
    EXPECT_EQ(PerKvB(estimator.QueryRawFee(1, 1.01, FeeHorizon::Short, &kept)), 0);
    EXPECT_EQ(kept.decayUsed, 42);
    EXPECT_EQ(PerKvB(estimator.QueryRawFee(1, 1.0, FeeHorizon::Short, &kept)), 5000);
    // 13 is one past the short horizon's limit of 12, so this horizon cannot answer, though longer
    // ones track that target.
    EXPECT_EQ(PerKvB(estimator.QueryRawFee(13, 0.95, FeeHorizon::Short)), 0);
    EXPECT_EQ(estimator.MaxTrackedTarget(FeeHorizon::Short), 12u);
    EXPECT_EQ(estimator.MaxTrackedTarget(FeeHorizon::Medium), 48u);
    EXPECT_EQ(estimator.MaxTrackedTarget(FeeHorizon::Long), 1008u);
}

TEST_F(FeeEstimatorTest, TargetsAreCappedAtHalfTheRecordedSpan)
{
    CBlockPolicyEstimator estimator{m_path, false};
    // The first confirmation comes with block 2, so 12 blocks record a span of 10.
    SimulateFeeHistory(estimator, 12, m_next_id);
    FeeEstimateDetail detail;
    // Half of the span of 10 is 5, so the request for 25 blocks is answered for 5 and the detail
    // keeps both numbers.
    estimator.QuerySmartFee(25, &detail, false);
    EXPECT_EQ(detail.requestedTarget, 25);
    EXPECT_EQ(detail.usedTarget, 5);

    CBlockPolicyEstimator fresh{m_path, false};
    FeeEstimateDetail none;
    // With no history the cap is 0, which leaves no target to estimate for and gives a zero rate.
    EXPECT_EQ(PerKvB(fresh.QuerySmartFee(6, &none, false)), 0);
    EXPECT_EQ(none.usedTarget, 0);
}

TEST_F(FeeEstimatorTest, OnlyValidArrivalsAtTheSeenHeightAreTracked)
{
    CBlockPolicyEstimator estimator{m_path, false};
    // An empty block is enough to set the seen height to 10, which arrivals must match to be
    // tracked.
    estimator.processBlock({}, 10);
    struct Case {
        const char* name;
        void (*change)(NewMempoolTransactionInfo&);
        size_t tracked;
    };
    // Each entry spoils one field of an otherwise valid arrival, so a count of 0 can be blamed on
    // that field alone.
    const Case cases[]{
        {"valid", [](NewMempoolTransactionInfo&) {}, 1},
        {"other height", [](NewMempoolTransactionInfo& i) { i.m_arrival_height = 9; }, 0},
        {"limits skipped", [](NewMempoolTransactionInfo& i) { i.m_skip_limits = true; }, 0},
        {"in a package", [](NewMempoolTransactionInfo& i) { i.m_in_package_submission = true; }, 0},
        {"chain not current", [](NewMempoolTransactionInfo& i) { i.m_chain_current = false; }, 0},
        {"pool parents", [](NewMempoolTransactionInfo& i) { i.m_no_pool_parents = false; }, 0},
    };
    for (const Case& c : cases) {
        // A new estimator for each case keeps the counts independent.
        CBlockPolicyEstimator one{m_path, false};
        one.processBlock({}, 10);
        auto info{Arrival(UniqueTx(m_next_id++), 5000, 10)};
        c.change(info);
        one.processTransaction(info);
        EXPECT_EQ(one.TrackedCount(), c.tracked) << c.name;
    }

    const auto info{Arrival(UniqueTx(m_next_id++), 5000, 10)};
    estimator.processTransaction(info);
    // The repeated arrival must not be counted twice.
    estimator.processTransaction(info);
    EXPECT_EQ(estimator.TrackedCount(), 1u);
    // A block at or below the seen height changes nothing.
    estimator.processBlock({Confirmation(info)}, 10);
    EXPECT_EQ(estimator.TrackedCount(), 1u);
    estimator.processBlock({Confirmation(info)}, 11);
    EXPECT_EQ(estimator.TrackedCount(), 0u);
    EXPECT_EQ(estimator.BestSeenHeight(), 11u);
}

TEST_F(FeeEstimatorTest, FileRoundTripsAndIsReplacedWhole)
{
    CBlockPolicyEstimator estimator{m_path, false};
    SimulateFeeHistory(estimator, 120, m_next_id);
    // Without something tracked, the check for 0 after the flush would prove nothing.
    ASSERT_GT(estimator.TrackedCount(), 0u);
    estimator.FlushAtShutdown();
    EXPECT_EQ(estimator.TrackedCount(), 0u);
    ASSERT_TRUE(fs::exists(m_path));
    EXPECT_FALSE(fs::exists(m_path.string() + ".new"));

    CBlockPolicyEstimator loaded{m_path, false};
    EXPECT_EQ(loaded.BestSeenHeight(), estimator.BestSeenHeight());
    EXPECT_EQ(loaded.Buckets(), estimator.Buckets());
    EXPECT_EQ(loaded.TrackedCount(), 0u);
    for (const FeeHorizon horizon : {FeeHorizon::Short, FeeHorizon::Medium, FeeHorizon::Long}) {
        // 12 is the largest target the short horizon accepts, so all three targets are valid for
        // every horizon in the loop.
        for (const int target : {1, 3, 12}) {
            EstimationResult a, b;
            EXPECT_EQ(estimator.QueryRawFee(target, 0.85, horizon, &a), loaded.QueryRawFee(target, 0.85, horizon, &b));
            EXPECT_EQ(a.passRange.confirmedTotal, b.passRange.confirmedTotal);
            EXPECT_EQ(a.failRange.leftPool, b.failRange.leftPool);
            EXPECT_EQ(a.decayUsed, b.decayUsed);
        }
    }
    // History read from the file serves estimates at once.
    FeeEstimateDetail detail;
    EXPECT_EQ(PerKvB(loaded.QuerySmartFee(2, &detail, false)), 5000);

    // A write that cannot finish leaves the previous file as it was.
    const auto before{ReadBinaryFile(m_path)};
    // A directory under the temporary name keeps the estimator from creating its file there, so
    // the save fails before it can touch the real one.
    fs::create_directory(m_path.string() + ".new");
    SimulateFeeHistory(loaded, 5, m_next_id);
    loaded.FlushFeeEstimates();
    EXPECT_EQ(ReadBinaryFile(m_path), before);
}

TEST_F(FeeEstimatorTest, TemporaryFileIsMadeAfreshNotWrittenThroughALink)
{
    const fs::path outside{m_dir.Write("outside", "the user's own")};
    const fs::path temp{m_path.string() + ".new"};
    // The link sits exactly where the estimator puts its temporary file. Opening that name for
    // writing would follow the link and overwrite the outside file, so the old entry has to go
    // first.
    fs::create_symlink(outside, temp);
    CBlockPolicyEstimator estimator{m_path, false};
    SimulateFeeHistory(estimator, 20, m_next_id);
    estimator.FlushFeeEstimates();
    EXPECT_EQ(ReadBinaryFile(outside).second, "the user's own");
    // symlink_status looks at the entry itself. A plain status would follow a link and report a
    // regular file even if the link had been renamed into place.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_path)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    CBlockPolicyEstimator loaded{m_path, false};
    EXPECT_EQ(loaded.BestSeenHeight(), estimator.BestSeenHeight());
}

TEST_F(FeeEstimatorTest, FileThatCouldNotBeOpenedIsNotReplacedWhileItIsThere)
{
    // A FIFO and a directory stand for any file the load could not open; a
    // damaged file is replaced as before.
    const fs::path fifo{m_dir.path() / "fifo.dat"};
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path dir{m_dir.path() / "dir.dat"};
    fs::create_directories(dir / "kept");
    for (const fs::path& path : {fifo, dir}) {
        SCOPED_TRACE(fs::PathToUtf8(path));
        // A blocking open of a FIFO for reading waits until a writer appears, so a loader that did
        // so would hang here.
        CBlockPolicyEstimator estimator{path, false};
        SimulateFeeHistory(estimator, 20, m_next_id);
        estimator.FlushFeeEstimates();
        // The flush must leave the FIFO or directory in place and also clean up, or not create,
        // its temporary file.
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(path.string() + ".new")));
        // Once the user moves it away, the estimates are saved again.
        fs::rename(path, m_dir.path() / (path.filename().string() + ".moved"));
        estimator.FlushFeeEstimates();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    }
    // This file opens but does not parse, unlike the two above, so the save may replace it without
    // the user moving it.
    ASSERT_TRUE(WriteBinaryFile(m_path, "damaged"));
    CBlockPolicyEstimator damaged{m_path, false};
    SimulateFeeHistory(damaged, 20, m_next_id);
    damaged.FlushFeeEstimates();
    CBlockPolicyEstimator loaded{m_path, false};
    EXPECT_EQ(loaded.BestSeenHeight(), damaged.BestSeenHeight());
}

namespace {

// One table of averages as stored in the file. The longest target it covers is scale * periods.
struct StatsBlock {
    double decay;
    uint32_t scale;
    size_t periods;
};

// The fields of an estimates file, with defaults that load. Tests change one thing at a time, so a
// refusal has a single cause.
struct FileSpec {
    int32_t version{309900};
    uint32_t best{50};
    uint32_t first{10};
    uint32_t last{50};
    std::vector<double> bounds{100, 1000, 1e99};
    // The order in the file is medium, short, long: 2 * 24 = 48, 1 * 12 = 12 and 24 * 42 = 1008
    // blocks.
    StatsBlock blocks[3]{{0.9952, 2, 24}, {0.962, 1, 12}, {0.99931, 24, 42}};
    bool truncate_long{false};
};

// Writes the fields in the order the loader reads them; a change to the format must be made here
// too. It returns void because ASSERT_TRUE leaves the function with a plain return, and that ends
// only this helper, not the calling test.
void WriteSpec(const fs::path& path, const FileSpec& spec)
{
    DataStream out;
    out << spec.version << spec.best << spec.first << spec.last << spec.bounds;
    for (const StatsBlock& block : spec.blocks) {
        const std::vector<double> row(spec.bounds.size(), 1.0);
        // After decay and scale come two rows with one value per bucket, then two tables with one
        // such row per period.
        out << block.decay << block.scale << row << row << std::vector<std::vector<double>>(block.periods, row)
            << std::vector<std::vector<double>>(block.periods, row);
    }
    std::string bytes{reinterpret_cast<const char*>(out.data()), out.size()};
    // The long block comes last, so dropping 20 bytes, two and a half doubles, ends the file
    // inside its final row, after everything else has been read.
    if (spec.truncate_long) bytes.resize(bytes.size() - 20);
    ASSERT_TRUE(WriteBinaryFile(path, bytes));
}

} // namespace

TEST_F(FeeEstimatorTest, MalformedFilesAreRefusedWhole)
{
    // The unchanged defaults must load first; otherwise the refusals below could all stem from a
    // fault shared by every file.
    WriteSpec(m_path, FileSpec{});
    {
        CBlockPolicyEstimator good{m_path, false};
        EXPECT_EQ(good.BestSeenHeight(), 50u);
        EXPECT_EQ(good.Buckets().size(), 3u);
        EXPECT_EQ(good.MaxTrackedTarget(FeeHorizon::Long), 1008u);
    }
    struct Case {
        const char* name;
        void (*change)(FileSpec&);
    };
    // The long block has scale 24, so 43 periods would cover 1032 blocks, over the limit of 1008
    // that 42 periods just reach.
    const Case cases[]{
        {"version too high", [](FileSpec& s) { s.version = 309901; }},
        {"old version", [](FileSpec& s) { s.version = 309899; }},
        {"window after best", [](FileSpec& s) { s.last = 51; }},
        {"window reversed", [](FileSpec& s) { s.first = 40, s.last = 30; }},
        {"one bucket", [](FileSpec& s) { s.bounds = {1e99}; }},
        {"1001 buckets", [](FileSpec& s) {
             s.bounds.clear();
             for (int i = 1; i <= 1001; ++i) s.bounds.push_back(i);
             // Restores the required last bound, so that the number of buckets is the only thing
             // wrong.
             s.bounds.back() = 1e99;
         }},
        {"unsorted bounds", [](FileSpec& s) { s.bounds = {1000, 100, 1e99}; }},
        {"repeated bound", [](FileSpec& s) { s.bounds = {100, 100, 1e99}; }},
        {"NaN bound", [](FileSpec& s) { s.bounds = {100, std::numeric_limits<double>::quiet_NaN(), 1e99}; }},
        {"negative bound", [](FileSpec& s) { s.bounds = {-5, 100, 1e99}; }},
        {"last bound bounded", [](FileSpec& s) { s.bounds = {100, 1000, 5000}; }},
        {"decay of one", [](FileSpec& s) { s.blocks[2].decay = 1.0; }},
        {"scale of zero", [](FileSpec& s) { s.blocks[2].scale = 0; }},
        {"over 1008 confirms", [](FileSpec& s) { s.blocks[2].periods = 43; }},
        {"cut inside the long block", [](FileSpec& s) { s.truncate_long = true; }},
    };
    for (const Case& c : cases) {
        FileSpec spec;
        c.change(spec);
        WriteSpec(m_path, spec);
        CBlockPolicyEstimator estimator{m_path, false};
        // A refused file must leave the estimator as if there had been none: height 0 and the 237
        // built-in buckets. This holds even when the fault is in the last block, so values read
        // before it must not be kept.
        EXPECT_EQ(estimator.BestSeenHeight(), 0u) << c.name;
        EXPECT_EQ(estimator.Buckets().size(), 237u) << c.name;
        EXPECT_EQ(estimator.MaxTrackedTarget(FeeHorizon::Long), 1008u) << c.name;
    }
}

TEST_F(FeeEstimatorTest, CountsAreCheckedBeforeTheirRowsAreRead)
{
    // A block claiming 2^25-1 periods and holding none: refused on the count,
    // not after reading (and allocating for) rows up to the file's end.
    const FileSpec spec;
    DataStream out;
    out << spec.version << spec.best << spec.first << spec.last << spec.bounds;
    const std::vector<double> row(spec.bounds.size(), 1.0);
    out << spec.blocks[0].decay << spec.blocks[0].scale << row << row;
    // The count stands where the first period table begins, and nothing follows it.
    EmitCompactSize(out, 33554431);
    ASSERT_TRUE(WriteBinaryFile(m_path, std::string{reinterpret_cast<const char*>(out.data()), out.size()}));
    // The statement runs in a child process, whose standard error is matched against the pattern.
    // The expected text names the limit on confirms, which tells a refusal on the count from a
    // failure at the end of the file. _Exit ends the child at once, without running destructors.
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            CBlockPolicyEstimator estimator(m_path, /*read_stale=*/false);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Failed to read fee estimates from .*: Corrupt estimates file\\.  Must maintain estimates for between 1 and "
        "1008 \\(one week\\) confirms\\. Continue anyway; the file is replaced when estimates are next saved");
}

TEST_F(FeeEstimatorTest, MissingFileIsOnlyADebugLineInANewDataDirectory)
{
    const std::string line{"fee_estimates\\.dat is not found\\. Continue anyway\\."};
    // Without the flag the line is logged plainly: the pattern allows no bracket before the
    // message, so a category tag would fail it.
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            CBlockPolicyEstimator estimator(m_path, /*read_stale=*/false);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "\n[^\n[]*" + line);
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            LoggerInstance().SwitchOnCategory("estimatefee");
            CBlockPolicyEstimator estimator(m_path, /*read_stale=*/false, /*missing_file_expected=*/true);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[estimatefee\\] .*" + line);
    // With the category off, nothing may appear between the two markers.
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            std::fputs("begin\n", stderr);
            CBlockPolicyEstimator estimator(m_path, /*read_stale=*/false, /*missing_file_expected=*/true);
            std::fputs("end\n", stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "begin\nend\n$");
}

TEST_F(FeeEstimatorTest, StaleFilesAreSkippedUnlessAccepted)
{
    struct Case {
        std::chrono::minutes age;
        bool read_stale;
        unsigned int best;
    };
    using std::chrono::hours, std::chrono::minutes;
    // A file aged 60 hours and 30 minutes is still read, while one of 61 hours is skipped unless
    // stale files are accepted.
    const Case cases[]{
        {hours{60} + minutes{30}, false, 50},
        {hours{61}, false, 0},
        {hours{61}, true, 50},
    };
    for (const Case& c : cases) {
        WriteSpec(m_path, FileSpec{});
        const auto when{std::chrono::system_clock::now() - c.age};
        // The time is set after writing, because the write itself would renew it. from_sys
        // converts to the clock that last_write_time takes.
        fs::last_write_time(m_path, std::chrono::file_clock::from_sys(when));
        CBlockPolicyEstimator estimator{m_path, c.read_stale};
        EXPECT_EQ(estimator.BestSeenHeight(), c.best) << c.age.count() << " " << c.read_stale;
    }
}

namespace {

// conf and fail are indexed by period, then bucket, both from 0.
struct SavedAverages {
    std::vector<double> feerate_sum, tx_count;
    std::vector<std::vector<double>> conf, fail;
};

// Reaches the averages by saving them and reading the file back. The reads must follow the order
// in which Save writes.
SavedAverages Averages(const TxConfirmStats& stats, const fs::path& path)
{
    {
        AutoFile out{OpenPathFile(path, "wb")};
        stats.Save(out);
        // Closing flushes the buffered bytes, so the file is complete before it is opened again.
        EXPECT_EQ(out.Close(), 0);
    }
    AutoFile in{OpenPathFile(path, "rb")};
    // Decay and scale are read only to move past them.
    double decay;
    uint32_t scale;
    SavedAverages a;
    in >> decay >> scale >> a.feerate_sum >> a.tx_count >> a.conf >> a.fail;
    return a;
}

} // namespace

// Decay is skipped while every average is zero; each way of making one
// non-zero must bring it back, or the estimates would never fade.
TEST_F(FeeEstimatorTest, AveragesDecayFromTheirFirstNonZeroValue)
{
    const std::vector<double> buckets{100, 1000, 1e99};
    const std::map<double, unsigned int> map{{100, 0}, {1000, 1}, {1e99, 2}};
    constexpr double DECAY{0.5};
    const fs::path file{m_dir.path() / "stats.dat"};
    struct Case {
        const char* name;
        std::function<void(TxConfirmStats&)> make_non_zero;
        std::function<double(const SavedAverages&)> value; //!< the average that became 1
    };
    // A rate of 500 belongs to the bucket bounded by 1000, index 1. Confirmation after one block
    // counts in period index 0 and after two blocks in index 1; the transaction that left
    // unconfirmed had waited one block, from 10 to 11, so it counts as a failure at index 0.
    const std::vector<Case> cases{
        {"confirmed", [](TxConfirmStats& s) { s.RecordConfirmed(1, 500); },
         [](const SavedAverages& a) { return a.conf[0][1]; }},
        {"left unconfirmed", [](TxConfirmStats& s) {
             s.AddUnconfirmed(10, 500);
             s.removeTx(10, 11, 1, /*in_block=*/false);
         }, [](const SavedAverages& a) { return a.fail[0][1]; }},
        {"read from a file", [&](TxConfirmStats& s) {
             // The source uses the same decay as the table that reads it, so the expected values
             // hold whichever of the two is applied.
             TxConfirmStats source{buckets, map, 2, DECAY, 1};
             source.RecordConfirmed(2, 500);
             {
                 AutoFile out{OpenPathFile(file, "wb")};
                 source.Save(out);
                 ASSERT_EQ(out.Close(), 0);
             }
             AutoFile in{OpenPathFile(file, "rb")};
             s.Read(in, buckets.size());
         }, [](const SavedAverages& a) { return a.conf[1][1]; }},
    };
    for (const Case& c : cases) {
        TxConfirmStats stats{buckets, map, 2, DECAY, 1};
        // Decaying a table of zeros first puts it in the state where decay is skipped, which each
        // case then has to end.
        for (int i = 0; i < 5; ++i) stats.DecayAverages();
        const SavedAverages zero{Averages(stats, file)};
        EXPECT_EQ(zero.conf, (std::vector<std::vector<double>>(2, std::vector<double>(3, 0.0)))) << c.name;
        c.make_non_zero(stats);
        EXPECT_EQ(c.value(Averages(stats, file)), 1.0) << c.name;
        stats.DecayAverages();
        stats.DecayAverages();
        // Two decays by 0.5 take 1 to 0.25. A table that still skipped decay would show 1.
        EXPECT_EQ(c.value(Averages(stats, file)), 0.25) << c.name;
    }
}

// Rolling a table with no arrivals is skipped; arrivals must still roll into
// the old counters when their row comes round again.
TEST_F(FeeEstimatorTest, ArrivalsRollIntoTheOldCountersWhenTheirRowIsReused)
{
    const std::vector<double> buckets{100, 1000, 1e99};
    const std::map<double, unsigned int> map{{100, 0}, {1000, 1}, {1e99, 2}};
    TxConfirmStats stats{buckets, map, 2, 0.5, 1}; // two rows of arrivals
    // Nine rolls without arrivals come first, so the skipping is in effect when the first arrival
    // is added.
    for (unsigned int h = 1; h <= 9; ++h) stats.RollUnconfirmed(h);
    // With two rows, height 10 uses row 0 and height 11 uses row 1.
    stats.AddUnconfirmed(10, 500);
    stats.RollUnconfirmed(11);
    stats.RollUnconfirmed(12); // row 0 again: the arrival at 10 is old now
    stats.AddUnconfirmed(12, 500);
    // The arrival at 10 is now two blocks old, as many as there are rows, so it must be taken from
    // the old counters. Had the roll at 12 been skipped, it would still sit in row 0 beside the
    // arrival at 12.
    stats.removeTx(10, 12, 1, /*in_block=*/true);
    stats.RollUnconfirmed(13);
    EstimationResult result;
    stats.EstimateMedianVal(1, 0, 0.5, 13, &result);
    // Only the arrival at 12 is still waiting.
    EXPECT_EQ(result.failRange.stillInPool, 1);
}
