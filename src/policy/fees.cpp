/*
 * Estimates the fee rate needed to confirm within a number of blocks, from how long earlier
 * mempool transactions took. Arrivals are counted by fee-rate bucket in three horizons; a new
 * block ages those counts, decays the averages and then records what it confirmed. Queries scan
 * the buckets from the highest rate down for the lowest range that still confirms often enough,
 * and combine several such answers. The statistics are loaded at construction and saved through a
 * temporary file. The estimator's mutex guards them, as the per-horizon class takes no lock
 * itself.
 */
#include <policy/fees.h>

#include <common/args.h>
#include <kernel/mempool_entry.h>
#include <logging/logging.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/time.h>

#include <algorithm>
#include <numeric>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace {

// The first field of the file. A file with a higher or a lower number is rejected, so a change of
// layout needs a new value here.
constexpr int CURRENT_FEES_FILE_VERSION{309900};
constexpr double MIN_BUCKET_FEERATE{100};
constexpr double MAX_BUCKET_FEERATE{1e7};
//! Bound of the last, unbounded bucket.
constexpr double INF_FEERATE{1e99};
// Bounds run 100, 105, 110.25 and so on, each 5% above the last. That makes 236 finite buckets up
// to 1e7, and the unbounded one brings the total to 237.
constexpr double FEE_SPACING{1.05};
constexpr size_t MIN_BUCKETS{2};
constexpr size_t MAX_BUCKETS{1000};
constexpr unsigned int MAX_FILE_CONFIRMS{1008};
//! Above any file the reader accepts (1000 buckets and 1008 periods in each
//! horizon take under 50 MB); the node writes about 300 kB.
constexpr uint64_t MAX_FILE_SIZE{64 << 20};

// Periods times scale is the number of blocks a horizon covers: 48 for medium, 12 for short and
// 1008 for long. Decay is applied once per block, so a count halves after about 144, 18 and 1004
// blocks respectively.
struct HorizonParams {
    unsigned int periods;
    double decay;
    unsigned int scale;
};
constexpr HorizonParams MEDIUM{24, 0.9952, 2};
constexpr HorizonParams SHORT{12, 0.962, 1};
constexpr HorizonParams LONG{42, 0.99931, 24};

// Average transactions per block a bucket range needs before it is judged. The short horizon asks
// for more because its averages forget quickly.
constexpr double SHORT_SUFFICIENT{0.5};
constexpr double SUFFICIENT{0.1};
// Success rates demanded at half the target, at the target and at double the target; QuerySmartFee
// takes the highest of the resulting fees.
constexpr double HALF_SUCCESS{0.6};
constexpr double FULL_SUCCESS{0.85};
constexpr double DOUBLE_SUCCESS{0.95};
//! History ending further below the best seen height no longer counts.
constexpr unsigned int OLDEST_ESTIMATE_HISTORY{6 * 1008};

double FeeRateOf(CAmount fee, int32_t vsize) { return static_cast<double>(FeeRate(fee, vsize).FeePerThousand()); }

FeeRate FromMedian(double median)
{
    // The statistics report "no estimate" as -1, which callers outside see as a zero rate.
    if (median < 0) return FeeRate{0, 1000};
    return FeeRate{static_cast<CAmount>(std::llround(median)), 1000};
}

std::unique_ptr<TxConfirmStats> MakeStats(const std::vector<double>& buckets, const std::map<double, unsigned int>& map,
                                          const HorizonParams& p)
{
    return std::make_unique<TxConfirmStats>(buckets, map, p.periods, p.decay, p.scale);
}

// A list read from the file must be sorted and usable as bucket bounds:
// every rate has to land in some bucket, and each bound in its own.
void CheckBucketBounds(const std::vector<double>& bounds)
{
    for (size_t i = 0; i < bounds.size(); ++i) {
        const bool usable{std::isfinite(bounds[i]) && bounds[i] > 0 && (i == 0 || bounds[i] > bounds[i - 1])};
        if (!usable) {
            throw std::runtime_error("Corrupt estimates file. Feerate bucket bounds must be positive, finite and "
                                     "strictly ascending");
        }
    }
    // Calling back() needs a non-empty list; ReadEstimates has already insisted on at least two
    // buckets.
    if (bounds.back() < INF_FEERATE) {
        throw std::runtime_error("Corrupt estimates file. The last feerate bucket must be unbounded");
    }
}

} // namespace

std::string FeeHorizonName(FeeHorizon horizon)
{
    switch (horizon) {
    case FeeHorizon::Short: return "short";
    case FeeHorizon::Medium: return "medium";
    case FeeHorizon::Long: return "long";
    }
    Assert(false);
    return {};
}

// ---------------------------------------------------------------------------
// One horizon's statistics

TxConfirmStats::TxConfirmStats(const std::vector<double>& buckets, const std::map<double, unsigned int>& bucket_map,
                               unsigned int periods, double decay, unsigned int scale)
    : m_buckets{buckets}, m_bucket_map{bucket_map}, m_decay{decay}, m_scale{scale}
{
    Assert(scale != 0 && "_scale must be non-zero");
    confAvg.assign(periods, std::vector<double>(buckets.size(), 0.0));
    failAvg.assign(periods, std::vector<double>(buckets.size(), 0.0));
    txCountAvg.assign(buckets.size(), 0.0);
    feerateSumAvg.assign(buckets.size(), 0.0);
    ResizeUnconfirmedCounters(buckets.size());
}

unsigned int TxConfirmStats::BucketOf(double feerate) const
{
    // Finds the first bound not below the rate, so a bucket includes its upper bound: with the
    // built-in bounds 100 falls in bucket 0, while 103 falls in bucket 1, which ends at 105.
    auto it{m_bucket_map.lower_bound(feerate)};
    // Validated bounds end with the unbounded bucket; stay inside regardless.
    if (it == m_bucket_map.end()) return static_cast<unsigned int>(m_buckets.size() - 1);
    return it->second;
}

void TxConfirmStats::ResizeUnconfirmedCounters(size_t bucket_count)
{
    unconfirmedByHeight.resize(MaxConfirms());
    m_unconfirmed_in_rows = 0;
    for (auto& row : unconfirmedByHeight) {
        row.resize(bucket_count, 0);
        // Resizing keeps the counts already in a row, so the running total is recounted from what
        // remains instead of being left at zero.
        m_unconfirmed_in_rows += std::accumulate(row.begin(), row.end(), int64_t{0});
    }
    unconfirmedOld.resize(bucket_count, 0);
}

unsigned int TxConfirmStats::AddUnconfirmed(unsigned int height, double feerate)
{
    const unsigned int bucket{BucketOf(feerate)};
    // The rows form a ring indexed by entry height: with 12 rows, height 100 uses row 4, and so
    // will height 112. RollUnconfirmed has to empty the row before that reuse.
    ++unconfirmedByHeight[height % unconfirmedByHeight.size()][bucket];
    ++m_unconfirmed_in_rows;
    // The caller keeps the bucket so that removeTx later lowers the same counter.
    return bucket;
}

void TxConfirmStats::RecordConfirmed(int blocks_to_confirm, double feerate)
{
    if (blocks_to_confirm < 1) return;
    // Rounded up to whole periods: 5 blocks at scale 2 are 3 periods.
    const unsigned int periods_to_confirm{(static_cast<unsigned int>(blocks_to_confirm) + m_scale - 1) / m_scale};
    const unsigned int bucket{BucketOf(feerate)};
    // Rows are cumulative. A transaction confirmed in 3 periods counts as a success for 3 and for
    // every longer target, so rows 2 and up are raised. One slower than the whole horizon raises
    // no row but still enters the total below, which lowers the success rate.
    for (size_t i = periods_to_confirm; i <= confAvg.size(); ++i) confAvg[i - 1][bucket] += 1;
    m_averages_zero = false;
    txCountAvg[bucket] += 1;
    feerateSumAvg[bucket] += feerate;
}

void TxConfirmStats::removeTx(unsigned int entry_height, unsigned int best_seen_height, unsigned int bucket_index,
                              bool in_block)
{
    // The unsigned difference is turned into a signed one, so an entry height above the best seen
    // height shows up as negative and is refused below.
    const int blocks_ago{best_seen_height == 0 ? 0 : static_cast<int>(best_seen_height - entry_height)};
    if (blocks_ago < 0) {
        LogDebug(QDLog::ESTIMATEFEE, "Blockpolicy error, blocks ago is negative for mempool tx\n");
        return;
    }
    const int rows{static_cast<int>(unconfirmedByHeight.size())};
    // Must agree with RollUnconfirmed. With 12 rows, an entry from height 100 sits in row 4 until
    // height 112 moves it to the old counter, and at that height its age is 12.
    if (blocks_ago >= rows) {
        if (unconfirmedOld[bucket_index] > 0) {
            --unconfirmedOld[bucket_index];
        } else {
            LogDebug(QDLog::ESTIMATEFEE, "Blockpolicy error, mempool tx removed from >25 blocks,bucketIndex=%u already\n",
                     bucket_index);
        }
    } else {
        const auto row{static_cast<unsigned int>(entry_height % unconfirmedByHeight.size())};
        // Checked before lowering, so that a removal without a matching arrival cannot push the
        // counter below zero.
        if (unconfirmedByHeight[row][bucket_index] > 0) {
            --unconfirmedByHeight[row][bucket_index];
            --m_unconfirmed_in_rows;
        } else {
            LogDebug(QDLog::ESTIMATEFEE,
                     "Blockpolicy error, mempool tx removed from blockIndex=%u,bucketIndex=%u already\n", row,
                     bucket_index);
        }
    }
    // Leaving the pool unconfirmed is a failure only for the targets it fully waited out. At scale
    // 2, leaving after 5 blocks gives 2 periods, so rows 0 and 1 are raised; leaving after 1 block
    // counts as no failure at all.
    if (!in_block && static_cast<unsigned int>(blocks_ago) >= m_scale) {
        const unsigned int periods_ago{static_cast<unsigned int>(blocks_ago) / m_scale};
        for (size_t i = 0; i < periods_ago && i < failAvg.size(); ++i) failAvg[i][bucket_index] += 1;
        m_averages_zero = false;
    }
}

void TxConfirmStats::RollUnconfirmed(unsigned int height)
{
    // A shortcut that relies on this total matching the sum of all rows. Code that changes a row
    // has to change the total with it, or old entries would stay in a row that is about to be
    // reused.
    if (m_unconfirmed_in_rows == 0) return;
    auto& row{unconfirmedByHeight[height % unconfirmedByHeight.size()]};
    for (size_t b = 0; b < m_buckets.size(); ++b) {
        // What is still in this row entered a full turn of the ring ago, so it joins the counter
        // for old entries and the row is free for arrivals at the new height.
        unconfirmedOld[b] += row[b];
        m_unconfirmed_in_rows -= row[b];
        row[b] = 0;
    }
}

void TxConfirmStats::DecayAverages()
{
    Assert(confAvg.size() == failAvg.size());
    // Zero stays zero when multiplied, so there is nothing to do until a confirmation or failure
    // is recorded. Code that raises an average must clear this flag, or that average would not
    // fade.
    if (m_averages_zero) return;
    // Row by row: each row is contiguous, so the loops vectorise. This runs for every connected block.
    const auto decay{[this](std::vector<double>& row) {
        for (double& v : row) v *= m_decay;
    }};
    for (std::vector<double>& row : confAvg) decay(row);
    for (std::vector<double>& row : failAvg) decay(row);
    decay(feerateSumAvg);
    decay(txCountAvg);
}

double TxConfirmStats::EstimateMedianVal(int target, double sufficient_data, double success_threshold,
                                         unsigned int height, EstimationResult* result) const
{
    // Target must lie between 1 and MaxConfirms, which callers check, since the period indexes the
    // rows directly. It is rounded up: target 3 at scale 2 reads period 2, row 1.
    const unsigned int period{(static_cast<unsigned int>(target) + m_scale - 1) / m_scale};
    const std::vector<double>& conf_row{confAvg[period - 1]};
    const std::vector<double>& fail_row{failAvg[period - 1]};
    // A decayed sum fed x transactions per block settles at x / (1 - decay), so this turns a
    // per-block average into a sum. For the built-in short horizon 0.5 / 0.038 is about 13.2; for
    // the medium one 0.1 / 0.0048 is about 20.8.
    const double need{sufficient_data / (1 - m_decay)};
    const unsigned int max_confirms{MaxConfirms()};
    const unsigned int rows{static_cast<unsigned int>(unconfirmedByHeight.size())};

    double n_conf{0}, total_num{0}, fail_num{0}, partial_num{0};
    int extra_num{0};
    const unsigned int top{static_cast<unsigned int>(m_buckets.size() - 1)};
    unsigned int cur_near{top}, cur_far{top}, best_near{top}, best_far{top};
    bool found{false}, passing{true}, new_bucket_range{true};
    BucketRangeStats pass_bucket, fail_bucket;

    auto record = [&](BucketRangeStats& into) {
        const unsigned int lowest{std::min(cur_near, cur_far)};
        const unsigned int highest{std::max(cur_near, cur_far)};
        into.rangeStart = lowest == 0 ? 0 : m_buckets[lowest - 1];
        into.rangeEnd = m_buckets[highest];
        into.confirmedInTarget = n_conf;
        into.confirmedTotal = total_num;
        into.stillInPool = extra_num;
        into.leftPool = fail_num;
    };

    // Goes from the highest rate down, widening the current range until it holds enough data to
    // judge. After a pass a new range starts below it, so the last pass found is the cheapest.
    for (int b = static_cast<int>(top); b >= 0; --b) {
        if (new_bucket_range) {
            cur_near = static_cast<unsigned int>(b);
            new_bucket_range = false;
        }
        cur_far = static_cast<unsigned int>(b);
        n_conf += conf_row[b];
        partial_num += txCountAvg[b];
        total_num += txCountAvg[b];
        fail_num += fail_row[b];
        // Adds transactions still unconfirmed after at least target blocks. For target 2 at height
        // 100 this reads the rows of heights 98, 97 and so on, as far back as the horizon reaches;
        // older ones come from the old counter.
        for (unsigned int c = static_cast<unsigned int>(target); c < max_confirms; ++c) {
            extra_num += unconfirmedByHeight[(height - c) % rows][b];
        }
        extra_num += unconfirmedOld[b];
        // Counts only what was added since the last test, so a range that failed is not tested
        // again until as much new data has joined it.
        if (partial_num < need) continue;

        partial_num = 0;
        // Failures and overdue transactions weigh against the range. With 90 confirmed in target
        // out of 95 confirmed, 3 that left and 2 still waiting, the rate is 90 / 100 = 0.9.
        const double rate{n_conf / (fail_num + total_num + extra_num)};
        if (rate < success_threshold) {
            // Only the first failure after a pass is recorded. The sums are kept, so cheaper
            // buckets merge into the failed range and the wider range may still pass.
            if (passing) {
                record(fail_bucket);
                passing = false;
            }
            continue;
        }
        // A pass at a lower rate overrides failures seen above it, so the failing range is
        // forgotten.
        fail_bucket = BucketRangeStats{};
        found = true;
        passing = true;
        pass_bucket.confirmedInTarget = n_conf;
        pass_bucket.confirmedTotal = total_num;
        pass_bucket.stillInPool = extra_num;
        pass_bucket.leftPool = fail_num;
        n_conf = total_num = fail_num = 0;
        extra_num = 0;
        best_near = cur_near;
        best_far = cur_far;
        new_bucket_range = true;
    }

    // Stays -1 when no range passed.
    double median{-1};
    const unsigned int lowest{std::min(best_near, best_far)};
    const unsigned int highest{std::max(best_near, best_far)};
    double tx_sum{0};
    for (unsigned int j = lowest; j <= highest; ++j) tx_sum += txCountAvg[j];
    if (found && tx_sum != 0) {
        double half{tx_sum / 2};
        for (unsigned int j = lowest; j <= highest; ++j) {
            // Walks up to the bucket holding the median transaction and answers with that bucket's
            // average rate. For counts 10, 30 and 20, half is 30; the first bucket leaves 20, and
            // the second holds at least that many, so its average is returned. The chosen count is
            // above zero, so the division is defined.
            if (txCountAvg[j] < half) {
                half -= txCountAvg[j];
            } else {
                median = feerateSumAvg[j] / txCountAvg[j];
                break;
            }
        }
        pass_bucket.rangeStart = lowest == 0 ? 0 : m_buckets[lowest - 1];
        pass_bucket.rangeEnd = m_buckets[highest];
    }
    // The scan ended inside a range with too little data to judge. With no failure recorded since
    // the last pass, this range is reported as the failing one.
    if (passing && !new_bucket_range) record(fail_bucket);

    auto percent = [](const BucketRangeStats& r) {
        const double denominator{r.confirmedTotal + r.stillInPool + r.leftPool};
        return denominator != 0 ? static_cast<float>(100 * r.confirmedInTarget / denominator) : 0.0f;
    };
    LogDebug(QDLog::ESTIMATEFEE,
             "FeeEst: %d > %.0f%% decay %.5f: feerate: %g from (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out) "
             "Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)\n",
             target, 100.0 * success_threshold, m_decay, median, pass_bucket.rangeStart, pass_bucket.rangeEnd,
             percent(pass_bucket), pass_bucket.confirmedInTarget, pass_bucket.confirmedTotal,
             static_cast<int>(pass_bucket.stillInPool), pass_bucket.leftPool, fail_bucket.rangeStart,
             fail_bucket.rangeEnd, percent(fail_bucket), fail_bucket.confirmedInTarget, fail_bucket.confirmedTotal,
             static_cast<int>(fail_bucket.stillInPool), fail_bucket.leftPool);
    if (result) {
        result->passRange = pass_bucket;
        result->failRange = fail_bucket;
        result->decayUsed = m_decay;
        result->scaleUsed = m_scale;
    }
    return median;
}

void TxConfirmStats::Save(AutoFile& file) const
{
    // Read takes the fields in this same order. The unconfirmed counters are left out, as they
    // describe the pool of the running node.
    file << m_decay << m_scale << feerateSumAvg << txCountAvg << confAvg << failAvg;
}

namespace {

/** A row of exactly count doubles; the stored count is checked before
 *  anything is allocated for it, else error is thrown. */
std::vector<double> ReadRow(AutoFile& file, size_t count, const char* error)
{
    if (ReadCompactSize(file) != count) throw std::runtime_error(error);
    std::vector<double> row(count);
    for (double& value : row) file >> value;
    return row;
}

} // namespace

void TxConfirmStats::Read(AutoFile& file, size_t bucket_count)
{
    file >> m_decay;
    // Written as a negated test so that NaN is refused too. A decay of 1 would make
    // EstimateMedianVal divide by zero.
    if (!(m_decay > 0 && m_decay < 1)) {
        throw std::runtime_error("Corrupt estimates file. Decay must be between 0 and 1 (non-inclusive)");
    }
    file >> m_scale;
    if (m_scale == 0) throw std::runtime_error("Corrupt estimates file. Scale must be non-zero");
    // Every count is checked as it is read, before its rows are allocated.
    feerateSumAvg = ReadRow(file, bucket_count, "Corrupt estimates file. Mismatch in feerate average bucket count");
    txCountAvg = ReadRow(file, bucket_count, "Corrupt estimates file. Mismatch in tx count bucket count");
    const uint64_t periods{ReadCompactSize(file)};
    // Multiplied in 64 bits: a scale of 2147483649 with 2 periods would wrap to 2 in 32 bits and
    // be accepted. As the scale is at least 1, the limit also bounds the number of rows read
    // below.
    const uint64_t max_confirms{uint64_t{m_scale} * periods};
    if (max_confirms < 1 || max_confirms > MAX_FILE_CONFIRMS) {
        throw std::runtime_error(
            "Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) confirms");
    }
    confAvg.clear();
    for (uint64_t i = 0; i < periods; ++i) {
        confAvg.push_back(
            ReadRow(file, bucket_count, "Corrupt estimates file. Mismatch in feerate conf average bucket count"));
    }
    // Both tables need the same number of rows: estimates index them with one period number, and
    // DecayAverages asserts that they match.
    if (ReadCompactSize(file) != periods) {
        throw std::runtime_error("Corrupt estimates file. Mismatch in confirms tracked for failures");
    }
    failAvg.clear();
    for (uint64_t i = 0; i < periods; ++i) {
        failAvg.push_back(
            ReadRow(file, bucket_count, "Corrupt estimates file. Mismatch in one of failure average bucket counts"));
    }
    // Done after the rows are read because the file's scale and period count, not the built-in
    // ones, decide how many blocks are tracked.
    ResizeUnconfirmedCounters(bucket_count);
    const auto zero{[](const std::vector<double>& row) { return std::ranges::all_of(row, [](double v) { return v == 0.0; }); }};
    // Worked out from the loaded data. If it were true over non-zero averages, they would go
    // undecayed until the next confirmation or failure.
    m_averages_zero = zero(feerateSumAvg) && zero(txCountAvg) && std::ranges::all_of(confAvg, zero) &&
                      std::ranges::all_of(failAvg, zero);
    LogDebug(QDLog::ESTIMATEFEE, "Reading estimates: %u buckets counting confirms up to %u blocks\n", bucket_count,
             MaxConfirms());
}

// ---------------------------------------------------------------------------
// The estimator

CBlockPolicyEstimator::CBlockPolicyEstimator(const fs::path& estimates_file, bool read_stale,
                                             bool missing_file_expected)
    : m_estimates_file{estimates_file}
{
    unsigned int index{0};
    for (double bound = MIN_BUCKET_FEERATE; bound <= MAX_BUCKET_FEERATE; bound *= FEE_SPACING) {
        buckets.push_back(bound);
        bucketMap[bound] = index++;
    }
    // Takes the rates above the last finite bound, so every rate has a bucket.
    buckets.push_back(INF_FEERATE);
    bucketMap[INF_FEERATE] = index;
    Assert(bucketMap.size() == buckets.size());
    // Made only once the bucket list is complete, because the tables get one column per bucket.
    m_stats_medium = MakeStats(buckets, bucketMap, MEDIUM);
    m_stats_short = MakeStats(buckets, bucketMap, SHORT);
    m_stats_long = MakeStats(buckets, bucketMap, LONG);
    // Comes last: a readable file replaces the buckets and statistics set up above, and otherwise
    // these empty ones stay in use.
    Load(read_stale, missing_file_expected);
}

CBlockPolicyEstimator::~CBlockPolicyEstimator() = default;

void CBlockPolicyEstimator::Load(bool read_stale, bool missing_file_expected)
{
    RegularFile opened{OpenRegularFile(m_estimates_file)};
    if (opened.file && opened.size > MAX_FILE_SIZE) {
        // Closed by hand, as no AutoFile owns the handle yet. Clearing it sends this case into the
        // branch below, which keeps the file.
        std::fclose(opened.file);
        opened.file = nullptr;
        opened.reason = strprintf("File is too large (over %u bytes)", MAX_FILE_SIZE);
    }
    // Only a missing file goes on from here without a handle. Other failures mean something exists
    // at the path that could not be read, and the flag stops FlushFeeEstimates from replacing it.
    if (!opened.file && opened.error != ENOENT) {
        LogWarning("Failed to read fee estimates from %s: %s. Continue anyway.\n", fs::PathToUtf8(m_estimates_file),
                   opened.reason);
        LogWarning("Fee estimates file %s is kept: new estimates are not saved over it while it is there.\n",
                   fs::PathToUtf8(m_estimates_file));
        m_keep_unread_file = true;
        return;
    }
    AutoFile file{opened.file};
    if (file.IsNull()) {
        if (missing_file_expected) {
            LogDebug(QDLog::ESTIMATEFEE, "%s is not found. Continue anyway.\n", fs::PathToUtf8(m_estimates_file));
        } else {
            LogInfo("%s is not found. Continue anyway.\n", fs::PathToUtf8(m_estimates_file));
        }
        return;
    }
    const auto modified{std::chrono::file_clock::to_sys(fs::last_write_time(m_estimates_file))};
    // Cut to whole hours, so a file less than an hour past the limit is still read. One refused
    // for its age is not marked as kept, and the next flush may replace it.
    const auto age{std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now() - modified)};
    if (age > MAX_FILE_AGE && !read_stale) {
        LogWarning("Fee estimation file %s too old (age=%lld > %lld hours) and will not be used to avoid serving "
                   "stale estimates.\n",
                   fs::PathToUtf8(m_estimates_file), static_cast<long long>(age.count()),
                   static_cast<long long>(MAX_FILE_AGE.count()));
        return;
    }
    if (const auto failure{ReadEstimates(file)}) {
        // Derived data: what was read is lost either way, and keeping the
        // file would stop the node from ever saving estimates again.
        LogWarning("Failed to read fee estimates from %s: %s. Continue anyway; the file is replaced when estimates "
                   "are next saved, as new blocks rebuild what it held.\n",
                   fs::PathToUtf8(m_estimates_file), *failure);
    }
}

void CBlockPolicyEstimator::TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t)
{
    processTransaction(tx);
}

void CBlockPolicyEstimator::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason, uint64_t)
{
    MutexLockScope lock{m_estimator_mutex};
    // Passing false lets this count as a failure if the transaction waited long enough. The lock
    // is taken here because StopTracking expects it to be held.
    StopTracking(tx->GetHash(), /*in_block=*/false);
}

void CBlockPolicyEstimator::MempoolTransactionsRemovedForBlock(
    const std::vector<RemovedMempoolTransactionInfo>& txs_removed, unsigned int block_height)
{
    processBlock(txs_removed, block_height);
}

void CBlockPolicyEstimator::processTransaction(const NewMempoolTransactionInfo& tx)
{
    MutexLockScope lock{m_estimator_mutex};
    const Txid& txid{tx.m_tx->GetHash()};
    // Adding it again would raise the counters twice, while only one removal would follow.
    if (m_tracked.contains(txid)) {
        LogDebug(QDLog::ESTIMATEFEE, "Blockpolicy error mempool tx %s already being tracked\n", txid.ToHexString());
        return;
    }
    // Arrivals while the estimator is off the chain's height are not tracked.
    if (tx.m_arrival_height != nBestSeenHeight) return;
    // Only transactions whose own fee rate plausibly decides when they confirm are used. One with
    // parents in the pool, for example, cannot be mined before them, whatever it pays.
    const bool valid{!tx.m_skip_limits && !tx.m_in_package_submission && tx.m_chain_current && tx.m_no_pool_parents};
    if (!valid) {
        ++m_skipped_since_block;
        return;
    }
    ++m_counted_since_block;
    // The base fee is used here and in processBlockTx, so a transaction is recorded in the same
    // bucket it was counted in.
    const double feerate{FeeRateOf(tx.m_base_fee, tx.m_virtual_size)};
    TrackedTx& tracked{m_tracked[txid]};
    tracked.entryHeight = tx.m_arrival_height;
    tracked.bucketIndex = m_stats_medium->AddUnconfirmed(tx.m_arrival_height, feerate);
    const unsigned int bucket2{m_stats_short->AddUnconfirmed(tx.m_arrival_height, feerate)};
    const unsigned int bucket3{m_stats_long->AddUnconfirmed(tx.m_arrival_height, feerate)};
    // One stored index serves all three horizons when the transaction is removed, so they have to
    // agree on the bucket.
    Assert(tracked.bucketIndex == bucket2);
    Assert(tracked.bucketIndex == bucket3);
}

// Needs the mutex held and nBestSeenHeight up to date, as ages are measured against it. Returns
// false for a transaction that is not tracked.
bool CBlockPolicyEstimator::StopTracking(const Txid& txid, bool in_block)
{
    auto it{m_tracked.find(txid)};
    if (it == m_tracked.end()) return false;
    for (TxConfirmStats* stats : {m_stats_medium.get(), m_stats_short.get(), m_stats_long.get()}) {
        stats->removeTx(it->second.entryHeight, nBestSeenHeight, it->second.bucketIndex, in_block);
    }
    // Comes last, since the loop reads the entry and FlushUnconfirmed passes a txid that refers to
    // the key inside it.
    m_tracked.erase(it);
    return true;
}

bool CBlockPolicyEstimator::processBlockTx(unsigned int height, const RemovedMempoolTransactionInfo& entry)
{
    // Transactions that were skipped on arrival, or not seen at all, teach nothing about waiting
    // times and are not recorded.
    if (!StopTracking(entry.m_tx->GetHash(), /*in_block=*/true)) return false;
    // Arrival at height 100 and a block at 101 give 1, the shortest wait that can be recorded.
    const int blocks_to_confirm{static_cast<int>(height - entry.m_arrival_height)};
    if (blocks_to_confirm <= 0) {
        LogDebug(QDLog::ESTIMATEFEE, "Blockpolicy error Transaction had negative blocksToConfirm\n");
        return false;
    }
    const double feerate{FeeRateOf(entry.m_base_fee, entry.m_virtual_size)};
    m_stats_medium->RecordConfirmed(blocks_to_confirm, feerate);
    m_stats_short->RecordConfirmed(blocks_to_confirm, feerate);
    m_stats_long->RecordConfirmed(blocks_to_confirm, feerate);
    return true;
}

void CBlockPolicyEstimator::processBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed,
                                         unsigned int height)
{
    MutexLockScope lock{m_estimator_mutex};
    // A block at or below the best height is ignored, so blocks replaced in a reorganisation are
    // not learned from twice.
    if (height <= nBestSeenHeight) return;
    // Ages of removals below are measured against the new height.
    nBestSeenHeight = height;
    // Has to run before any removal below: removeTx picks the ring row or the old counter by the
    // new height and would otherwise look in the wrong place.
    for (TxConfirmStats* stats : {m_stats_medium.get(), m_stats_short.get(), m_stats_long.get()}) {
        stats->RollUnconfirmed(height);
    }
    // Older data fades before this block's transactions are added, so those enter with full
    // weight.
    for (TxConfirmStats* stats : {m_stats_medium.get(), m_stats_short.get(), m_stats_long.get()}) {
        stats->DecayAverages();
    }
    unsigned int counted{0};
    for (const auto& entry : txs_removed) {
        if (processBlockTx(height, entry)) ++counted;
    }
    // Zero means nothing recorded yet. The span starts at the first block that confirms a tracked
    // transaction, not at the first block seen.
    if (firstRecordedHeight == 0 && counted > 0) {
        firstRecordedHeight = nBestSeenHeight;
        LogDebug(QDLog::ESTIMATEFEE, "Blockpolicy first recorded height %u\n", firstRecordedHeight);
    }
    LogDebug(QDLog::ESTIMATEFEE,
             "Blockpolicy estimates updated by %u of %u block txs, since last block %u of %u tracked, mempool map size "
             "%u, max target %u from %s\n",
             counted, txs_removed.size(), m_counted_since_block, m_counted_since_block + m_skipped_since_block,
             m_tracked.size(), MaxUsableTarget(), HistoricalSpan() > RecordedSpan() ? "historical" : "current");
    m_counted_since_block = 0;
    m_skipped_since_block = 0;
}

// The reference is to be used under the mutex, because ReadEstimates may replace the object behind
// it.
const TxConfirmStats& CBlockPolicyEstimator::StatsOf(FeeHorizon horizon) const
{
    switch (horizon) {
    case FeeHorizon::Short: return *m_stats_short;
    case FeeHorizon::Medium: return *m_stats_medium;
    case FeeHorizon::Long: return *m_stats_long;
    }
    Assert(false && "stats");
    return *m_stats_long;
}

FeeRate CBlockPolicyEstimator::QueryRawFee(int target, double success_threshold, FeeHorizon horizon,
                                           EstimationResult* result) const
{
    const double sufficient{horizon == FeeHorizon::Short ? SHORT_SUFFICIENT : SUFFICIENT};
    MutexLockScope lock{m_estimator_mutex};
    const TxConfirmStats& stats{StatsOf(horizon)};
    // Keeps a bad target from indexing outside the tables. The caller then gets a zero rate, and
    // result is left as it was.
    if (target <= 0 || static_cast<unsigned int>(target) > stats.MaxConfirms() || success_threshold > 1) {
        return FeeRate{0, 1000};
    }
    return FromMedian(stats.EstimateMedianVal(target, sufficient, success_threshold, nBestSeenHeight, result));
}

unsigned int CBlockPolicyEstimator::MaxTrackedTarget(FeeHorizon horizon) const
{
    MutexLockScope lock{m_estimator_mutex};
    return StatsOf(horizon).MaxConfirms();
}

unsigned int CBlockPolicyEstimator::RecordedSpan() const
{
    if (firstRecordedHeight == 0) return 0;
    Assert(nBestSeenHeight >= firstRecordedHeight);
    return nBestSeenHeight - firstRecordedHeight;
}

unsigned int CBlockPolicyEstimator::HistoricalSpan() const
{
    if (historicalFirst == 0) return 0;
    Assert(historicalBest >= historicalFirst);
    // The subtraction cannot wrap: the file check puts historicalBest at or below the loaded
    // height, and heights only rise after that. History that ended 6048 blocks ago still counts;
    // at 6049 it is dropped.
    if (nBestSeenHeight - historicalBest > OLDEST_ESTIMATE_HISTORY) return 0;
    return historicalBest - historicalFirst;
}

unsigned int CBlockPolicyEstimator::MaxUsableTarget() const
{
    // A target needs a recorded span twice its length: 100 blocks of data support targets up to
    // 50.
    return std::min(m_stats_long->MaxConfirms(), std::max(RecordedSpan(), HistoricalSpan()) / 2);
}

double CBlockPolicyEstimator::CombinedHorizonEstimate(unsigned int target, double success_threshold,
                                                      bool check_shorter, EstimationResult* result) const
{
    double estimate{-1};
    if (target < 1 || target > m_stats_long->MaxConfirms()) return -1;
    const int t{static_cast<int>(target)};
    // Uses the shortest horizon that covers the target. With the built-in sizes that is short up
    // to 12, medium up to 48 and long beyond.
    if (target <= m_stats_short->MaxConfirms()) {
        estimate = m_stats_short->EstimateMedianVal(t, SHORT_SUFFICIENT, success_threshold, nBestSeenHeight, result);
    } else if (target <= m_stats_medium->MaxConfirms()) {
        estimate = m_stats_medium->EstimateMedianVal(t, SUFFICIENT, success_threshold, nBestSeenHeight, result);
    } else {
        estimate = m_stats_long->EstimateMedianVal(t, SUFFICIENT, success_threshold, nBestSeenHeight, result);
    }
    if (!check_shorter) return estimate;
    // A shorter horizon that confirms sooner for less keeps estimates rising with the target.
    auto consider = [&](const TxConfirmStats& shorter, double sufficient) {
        EstimationResult scratch;
        // Asks the shorter horizon for its own longest target. If target 100 gives 5000 but the
        // medium horizon needs only 4000 for 48 blocks, waiting longer should not cost more, so
        // 4000 is taken.
        const double m{shorter.EstimateMedianVal(static_cast<int>(shorter.MaxConfirms()), sufficient,
                                                 success_threshold, nBestSeenHeight, &scratch)};
        if (m > 0 && (estimate == -1 || m < estimate)) {
            estimate = m;
            // Copied only when this answer wins, so that result describes the estimate returned.
            if (result) *result = scratch;
        }
    };
    if (target > m_stats_medium->MaxConfirms()) consider(*m_stats_medium, SUFFICIENT);
    if (target > m_stats_short->MaxConfirms()) consider(*m_stats_short, SHORT_SUFFICIENT);
    return estimate;
}

// Takes the higher answer of the horizons longer than the one that would normally serve the
// target, so a brief dip in fees does not pull it down. With the built-in sizes, 10 asks medium
// and long, 30 asks only long, and anything above 48 gives -1.
double CBlockPolicyEstimator::ConservativeEstimate(unsigned int doubled_target, EstimationResult* result) const
{
    double estimate{-1};
    const int t{static_cast<int>(doubled_target)};
    if (doubled_target <= m_stats_short->MaxConfirms()) {
        estimate = m_stats_medium->EstimateMedianVal(t, SUFFICIENT, DOUBLE_SUCCESS, nBestSeenHeight, result);
    }
    if (doubled_target <= m_stats_medium->MaxConfirms()) {
        EstimationResult scratch;
        const double longer{m_stats_long->EstimateMedianVal(t, SUFFICIENT, DOUBLE_SUCCESS, nBestSeenHeight, &scratch)};
        if (longer > estimate) {
            estimate = longer;
            if (result) *result = scratch;
        }
    }
    return estimate;
}

FeeRate CBlockPolicyEstimator::QuerySmartFee(int target, FeeEstimateDetail* detail, bool conservative) const
{
    MutexLockScope lock{m_estimator_mutex};
    // Filled before the target is checked, so that a caller learns the height and target even when
    // no estimate follows.
    if (detail) {
        detail->requestedTarget = target;
        detail->usedTarget = target;
        detail->tipHeight = nBestSeenHeight;
    }
    if (target <= 0 || static_cast<unsigned int>(target) > m_stats_long->MaxConfirms()) return FeeRate{0, 1000};
    // A one-block estimate is never attempted.
    if (target == 1) target = 2;
    const unsigned int max_usable{MaxUsableTarget()};
    // With a span of 30 blocks a target of 20 becomes 15. A span under 4 gives at most 1, and the
    // test below then returns a zero rate.
    if (static_cast<unsigned int>(target) > max_usable) target = static_cast<int>(max_usable);
    if (detail) detail->usedTarget = target;
    if (target <= 1) return FeeRate{0, 1000};

    const unsigned int t{static_cast<unsigned int>(target)};
    EstimationResult scratch;
    auto choose = [&](FeeChoiceReason reason) {
        if (!detail) return;
        detail->estimation = scratch;
        detail->choiceReason = reason;
    };
    // For target 6 this asks for 3 blocks at 60%, then 6 at 85% and 12 at 95%, and keeps the
    // highest fee. The target is at least 2 here, so its half is at least 1.
    double median{CombinedHorizonEstimate(t / 2, HALF_SUCCESS, true, &scratch)};
    choose(FeeChoiceReason::HALF_TARGET_60);
    const double full{CombinedHorizonEstimate(t, FULL_SUCCESS, true, &scratch)};
    if (full > median) {
        median = full;
        choose(FeeChoiceReason::TARGET_85);
    }
    // Conservative mode does not let shorter horizons lower this answer. A doubled target beyond
    // the long horizon yields -1 and cannot win.
    const double doubled{CombinedHorizonEstimate(2 * t, DOUBLE_SUCCESS, !conservative, &scratch)};
    if (doubled > median) {
        median = doubled;
        choose(FeeChoiceReason::DOUBLE_TARGET_95);
    }
    // The longer horizons are also the last resort when none of the three questions had enough
    // data.
    if (conservative || median == -1) {
        const double cons{ConservativeEstimate(2 * t, &scratch)};
        if (cons > median) {
            median = cons;
            choose(FeeChoiceReason::CONSERVATIVE_DOUBLE_TARGET);
        }
    }
    return FromMedian(median);
}

// Treats each tracked transaction as having left the pool unconfirmed, so those that waited at
// least a full period count as failures. Tracking is empty afterwards.
void CBlockPolicyEstimator::FlushUnconfirmed()
{
    MutexLockScope lock{m_estimator_mutex};
    const size_t count{m_tracked.size()};
    const auto start{SteadyNow()};
    while (!m_tracked.empty()) StopTracking(m_tracked.begin()->first, /*in_block=*/false);
    const auto elapsed{std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyNow() - start)};
    LogDebug(QDLog::ESTIMATEFEE, "Recorded %u unconfirmed txs from mempool in %.3fs\n", count,
             static_cast<double>(elapsed.count()) / 1e9);
}

void CBlockPolicyEstimator::FlushAtShutdown()
{
    // Goes first so that the saved averages include the failures it records.
    FlushUnconfirmed();
    FlushFeeEstimates();
}

void CBlockPolicyEstimator::FlushFeeEstimates()
{
    // A crash while writing must never leave a half-written file in place.
    const fs::path temp{m_estimates_file.string() + ".new"};
    const std::string path_text{fs::PathToUtf8(m_estimates_file)};
    std::error_code exists_ec;
    // Looks at the path without following a link, so even a dangling link counts as present. Once
    // the entry has been moved away, saving resumes.
    if (m_keep_unread_file && fs::exists(fs::symlink_status(m_estimates_file, exists_ec))) {
        LogWarning("Failed to write fee estimates to %s: it could not be read when it was loaded and is kept. "
                   "Continue anyway.\n", path_text);
        return;
    }
    // Made afresh: a link or a FIFO left at the temporary path is replaced, never written through or waited on.
    RegularFile created{OpenFreshFile(temp)};
    if (!created.file) {
        LogWarning("Failed to write fee estimates to %s: cannot create %s: %s. Continue anyway.\n", path_text,
                   fs::PathToUtf8(temp), created.reason);
        return;
    }
    AutoFile file{created.file};
    // The data is committed to disk before the rename below; otherwise a crash could leave the
    // final name on a file whose contents were not yet stored.
    if (!Write(file) || !file.CommitToDisk()) {
        LogWarning("Failed to write fee estimates to %s. Continue anyway.\n", path_text);
        file.Close();
        std::error_code ec;
        fs::remove(temp, ec);
        return;
    }
    // Closing can still report a failed write, so the old file is replaced only after it succeeds.
    if (file.Close() != 0) {
        LogWarning("Failed to close fee estimates file %s: %s. Continuing anyway.\n", path_text, ErrnoMessage(errno));
        std::error_code ec;
        fs::remove(temp, ec);
        return;
    }
    // Until this step the previous estimates stay untouched under their own name.
    if (!RenameReplacing(temp, m_estimates_file)) {
        LogWarning("Failed to write fee estimates to %s. Continue anyway.\n", path_text);
        std::error_code ec;
        fs::remove(temp, ec);
        return;
    }
    LogDebug(QDLog::ESTIMATEFEE, "Flushed fee estimates to %s.\n", path_text);
}

bool CBlockPolicyEstimator::Write(AutoFile& file) const
{
    try {
        // Held for the whole write, so that heights, buckets and all three horizons come from the
        // same moment.
        MutexLockScope lock{m_estimator_mutex};
        file << CURRENT_FEES_FILE_VERSION << nBestSeenHeight;
        // Saves the range of this run once it is longer than half the loaded one. Against a
        // historical span of 50, a recorded span of 30 is written, while one of 20 leaves the
        // historical range in the file.
        if (RecordedSpan() > HistoricalSpan() / 2) {
            file << firstRecordedHeight << nBestSeenHeight;
        } else {
            file << historicalFirst << historicalBest;
        }
        file << buckets;
        m_stats_medium->Save(file);
        m_stats_short->Save(file);
        m_stats_long->Save(file);
    } catch (const std::exception&) {
        LogWarning("Unable to write policy estimator data (non-fatal)\n");
        return false;
    }
    return true;
}

bool CBlockPolicyEstimator::Read(AutoFile& file)
{
    const auto failure{ReadEstimates(file)};
    if (failure) LogWarning("Unable to read policy estimator data (non-fatal): %s\n", *failure);
    return !failure;
}

std::optional<std::string> CBlockPolicyEstimator::ReadEstimates(AutoFile& file)
{
    // Parses everything into locals and touches the members only at the end, so a failure at any
    // point leaves the estimator as it was.
    try {
        MutexLockScope lock{m_estimator_mutex};
        int version{0};
        unsigned int best_seen{0};
        file >> version;
        if (version > CURRENT_FEES_FILE_VERSION) {
            throw std::runtime_error(strprintf("File version (%d) too high to be read.", version));
        }
        file >> best_seen;
        if (version < CURRENT_FEES_FILE_VERSION) {
            throw std::runtime_error(strprintf("Incompatible old fee estimation data. Version: %d", version));
        }
        unsigned int first{0}, last{0};
        file >> first >> last;
        // Later span calculations subtract these heights as unsigned numbers and depend on this
        // order.
        if (first > last || last > best_seen) {
            throw std::runtime_error("Corrupt estimates file. Historical block range for estimates is invalid");
        }
        const uint64_t bucket_count{ReadCompactSize(file)};
        // Checked before the list is allocated, so a corrupt count cannot ask for a huge amount of
        // memory.
        if (bucket_count < MIN_BUCKETS || bucket_count > MAX_BUCKETS) {
            throw std::runtime_error("Corrupt estimates file. Must have between 2 and 1000 feerate buckets");
        }
        std::vector<double> file_buckets(bucket_count);
        for (double& bound : file_buckets) file >> bound;
        CheckBucketBounds(file_buckets);
        // The built-in parameters are placeholders here: Read overwrites decay, scale and table
        // sizes with those in the file, in the order Write stored them.
        auto medium{MakeStats(buckets, bucketMap, MEDIUM)};
        auto short_stats{MakeStats(buckets, bucketMap, SHORT)};
        auto long_stats{MakeStats(buckets, bucketMap, LONG)};
        medium->Read(file, file_buckets.size());
        short_stats->Read(file, file_buckets.size());
        long_stats->Read(file, file_buckets.size());
        // Reading one more byte must fail at the end of a complete file; data left over means the
        // contents were not what the layout promised.
        if (std::byte extra; file.detail_fread(std::span{&extra, 1}) != 0) {
            throw std::runtime_error("Unknown data follows the estimates");
        }

        buckets = std::move(file_buckets);
        bucketMap.clear();
        // The bounds were checked to be strictly ascending, so each gets its own map entry and the
        // indexes match the list.
        for (unsigned int i = 0; i < buckets.size(); ++i) bucketMap[buckets[i]] = i;
        m_stats_medium = std::move(medium);
        m_stats_short = std::move(short_stats);
        m_stats_long = std::move(long_stats);
        // Tracked entries belong to counters in the statistics just replaced; removing them later
        // from the new ones would find nothing to lower.
        m_tracked.clear();
        nBestSeenHeight = best_seen;
        historicalFirst = first;
        historicalBest = last;
    } catch (const std::exception& e) {
        return ReadFailureReason(file, e);
    }
    return std::nullopt;
}

size_t CBlockPolicyEstimator::TrackedCount() const
{
    MutexLockScope lock{m_estimator_mutex};
    return m_tracked.size();
}

unsigned int CBlockPolicyEstimator::BestSeenHeight() const
{
    MutexLockScope lock{m_estimator_mutex};
    return nBestSeenHeight;
}

fs::path FeeEstimatesPath(const ArgsManager& args) { return fs::PathFromUtf8(args.DataDirectory(), FEE_ESTIMATES_FILENAME); }
