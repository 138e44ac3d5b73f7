#ifndef QUENDAL_POLICY_FEES_H
#define QUENDAL_POLICY_FEES_H

// The fee estimator: learns from the pool's events how long transactions of
// each fee rate wait for a block, and answers which rate gets one confirmed
// within a number of blocks. Its statistics persist in fee_estimates.dat.

#include <common/messages.h>
#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <util/fs.h>
#include <util/sync.h>
#include <validationinterface.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AutoFile;
class ArgsManager;

//! Name of the estimates file in the network's data directory.
inline constexpr const char* FEE_ESTIMATES_FILENAME{"fee_estimates.dat"};
//! Files older than this are not read unless stale estimates are accepted.
inline constexpr std::chrono::hours MAX_FILE_AGE{60};
//! Default -acceptstalefeeestimates.
inline constexpr bool DEFAULT_ACCEPT_STALE_FEE_ESTIMATES{false};
//! Interval of the periodic write of the estimates file.
inline constexpr std::chrono::hours FEE_FLUSH_INTERVAL{1};

/** The three statistics horizons. */
enum class FeeHorizon {
    Short = 0,
    Medium = 1,
    Long = 2,
};

//! "short", "medium" or "long".
std::string FeeHorizonName(FeeHorizon horizon);

/** One range of buckets as an estimate saw it. */
struct BucketRangeStats {
    double rangeStart{-1};
    double rangeEnd{-1};
    double confirmedInTarget{0};
    double confirmedTotal{0};
    double stillInPool{0};
    double leftPool{0};
};

/** The ranges an estimate found and the horizon's parameters. */
struct EstimationResult {
    BucketRangeStats passRange;
    BucketRangeStats failRange;
    double decayUsed{0};
    unsigned int scaleUsed{0};
};

/** What a smart query reports besides its fee rate. */
struct FeeEstimateDetail {
    EstimationResult estimation;
    FeeChoiceReason choiceReason{FeeChoiceReason::NONE};
    int requestedTarget{0};
    int usedTarget{0};
    unsigned int tipHeight{0};
};

/** The decaying statistics of one horizon over the estimator's fee-rate
 *  buckets, which it shares by reference. No lock of its own: the estimator
 *  calls it under its lock. */
class TxConfirmStats
{
public:
    TxConfirmStats(const std::vector<double>& buckets, const std::map<double, unsigned int>& bucket_map,
                   unsigned int periods, double decay, unsigned int scale);

    //! Counts an unconfirmed arrival at height; returns its bucket.
    unsigned int AddUnconfirmed(unsigned int height, double feerate);
    void RecordConfirmed(int blocks_to_confirm, double feerate);
    void removeTx(unsigned int entry_height, unsigned int best_seen_height, unsigned int bucket_index, bool in_block);
    //! Moves the row reused for height into the old counters.
    void RollUnconfirmed(unsigned int height);
    void DecayAverages();
    void ResizeUnconfirmedCounters(size_t bucket_count);
    unsigned int MaxConfirms() const { return m_scale * static_cast<unsigned int>(confAvg.size()); }
    double Decay() const { return m_decay; }
    unsigned int Scale() const { return m_scale; }

    //! Median fee rate of the lowest range that meets success_threshold; -1 for none.
    double EstimateMedianVal(int target, double sufficient_data, double success_threshold, unsigned int height,
                             EstimationResult* result = nullptr) const;

    void Save(AutoFile& file) const;
    //! Fills this object from file; throws std::runtime_error (or the stream's
    //! error) with the reason on anything malformed.
    void Read(AutoFile& file, size_t bucket_count);

private:
    unsigned int BucketOf(double feerate) const;

    const std::vector<double>& m_buckets;
    const std::map<double, unsigned int>& m_bucket_map;
    std::vector<std::vector<double>> confAvg;
    std::vector<std::vector<double>> failAvg;
    std::vector<double> txCountAvg;
    std::vector<double> feerateSumAvg;
    double m_decay;
    unsigned int m_scale;
    std::vector<std::vector<int>> unconfirmedByHeight;
    std::vector<int> unconfirmedOld;
    // True while every decaying average is zero, as through a first initial
    // download: decaying zeros changes nothing, so it is skipped.
    bool m_averages_zero{true};
    // Arrivals counted in unconfirmedByHeight: rolling an empty table is skipped.
    int64_t m_unconfirmed_in_rows{0};
};

/** The node's fee estimator. Every public operation takes the estimator's own
 *  lock, a leaf: it is never held while cs_main or the pool's lock is taken.
 *  Events arrive on the scheduler thread; queries come from any thread. */
class CBlockPolicyEstimator : public CValidationInterface
{
public:
    /** Builds the empty state and loads estimates_file when it exists, is not
     *  older than 60 hours (unless read_stale) and reads cleanly; anything
     *  else is logged and leaves the empty state. With missing_file_expected
     *  (a data directory created by this start) a missing file is logged only
     *  at debug level. */
    CBlockPolicyEstimator(const fs::path& estimates_file, bool read_stale, bool missing_file_expected = false);
    ~CBlockPolicyEstimator() override;
    CBlockPolicyEstimator(const CBlockPolicyEstimator&) = delete;
    CBlockPolicyEstimator& operator=(const CBlockPolicyEstimator&) = delete;

    void processTransaction(const NewMempoolTransactionInfo& tx);
    void processBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed, unsigned int height);

    //! The zero fee rate when the target is out of range, the threshold above 1, or no range passes.
    FeeRate QueryRawFee(int target, double success_threshold, FeeHorizon horizon,
                        EstimationResult* result = nullptr) const;
    //! The estimate for target blocks; the zero fee rate when there is none.
    virtual FeeRate QuerySmartFee(int target, FeeEstimateDetail* detail, bool conservative) const;
    //! The longest target horizon tracks.
    virtual unsigned int MaxTrackedTarget(FeeHorizon horizon) const;

    //! Stops tracking every tracked transaction as unconfirmed.
    void FlushUnconfirmed();
    //! FlushUnconfirmed, then writes the file.
    void FlushAtShutdown();
    //! Writes the file now, through a temporary file renamed into place.
    void FlushFeeEstimates();

    //! False (logged) on any error; the estimator is then unchanged.
    bool Read(AutoFile& file);
    //! False (logged) when a write failed.
    bool Write(AutoFile& file) const;

    //! Transactions being tracked; for tests and logs.
    size_t TrackedCount() const;
    unsigned int BestSeenHeight() const;
    const std::vector<double>& Buckets() const { return buckets; }

protected:
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence) override;
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t mempool_sequence) override;
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed,
                                            unsigned int block_height) override;

private:
    struct TrackedTx {
        unsigned int entryHeight{0};
        unsigned int bucketIndex{0};
    };

    bool processBlockTx(unsigned int height, const RemovedMempoolTransactionInfo& entry);
    bool StopTracking(const Txid& txid, bool in_block);
    double CombinedHorizonEstimate(unsigned int target, double success_threshold, bool check_shorter,
                                   EstimationResult* result) const;
    double ConservativeEstimate(unsigned int doubled_target, EstimationResult* result) const;
    unsigned int MaxUsableTarget() const;
    unsigned int RecordedSpan() const;
    unsigned int HistoricalSpan() const;
    const TxConfirmStats& StatsOf(FeeHorizon horizon) const;
    void Load(bool read_stale, bool missing_file_expected);
    //! Read without its log line: the reason on any error, the estimator
    //! then unchanged.
    std::optional<std::string> ReadEstimates(AutoFile& file);

    const fs::path m_estimates_file;
    //! Set when the file was there but could not be opened at the load (a
    //! FIFO, a directory, no permission): it is not replaced while it stays.
    bool m_keep_unread_file{false};
    mutable Mutex m_estimator_mutex;
    unsigned int nBestSeenHeight{0};
    unsigned int firstRecordedHeight{0};
    unsigned int historicalFirst{0};
    unsigned int historicalBest{0};
    std::map<Txid, TrackedTx> m_tracked;
    unsigned int m_counted_since_block{0};
    unsigned int m_skipped_since_block{0};
    std::vector<double> buckets;
    std::map<double, unsigned int> bucketMap;
    std::unique_ptr<TxConfirmStats> m_stats_medium;
    std::unique_ptr<TxConfirmStats> m_stats_short;
    std::unique_ptr<TxConfirmStats> m_stats_long;
};

//! The estimates file in the network's data directory.
fs::path FeeEstimatesPath(const ArgsManager& args);

#endif // QUENDAL_POLICY_FEES_H
