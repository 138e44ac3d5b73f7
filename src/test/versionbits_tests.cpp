/*
 * Tests the version bits deployment state machine, and the cache layered on it, against block
 * chains built in memory. Helpers append block index entries with chosen versions and times, and
 * the table cases then derive a deployment's start and timeout from the finished chain, so the
 * chain has to exist before the deployment does. State, block version, template rule and unknown
 * activation queries take the parent of the block they are about, with null standing for the
 * parent of genesis, while period statistics and deployment reports take the block itself.
 * Expected values come from a hand-written table, from comparing a reused cache with an empty one
 * on random chains, and from comparing threaded queries with serial ones.
 */
#include <versionbits.h>

#include <chain.h>
#include <chainparams.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Time of the block at height 0 in chains made by Extend; the block at height h gets this plus 600
// * h.
constexpr uint32_t GENESIS_TIME = 1'600'000'000;
// A version with the top bits set and no deployment bit, which is what a block that signals
// nothing carries here.
constexpr int32_t VB_VERSION = static_cast<int32_t>(VERSIONBITS_TOP_BITS);

// Builds the version in unsigned arithmetic and converts at the end. Signal(1) is 0x20000002 and
// Signal(28) is 0x30000000.
int32_t Signal(int bit) { return static_cast<int32_t>(VERSIONBITS_TOP_BITS | (uint32_t{1} << bit)); }

/** A single chain of block index entries with chosen versions and times. */
class TestChain
{
public:
    // The new height is the number of entries already held, so the first block gets height 0 and a
    // null parent. Each entry has its own heap allocation, so parent links and returned pointers
    // stay valid when the vector grows or the whole chain is moved out of a builder function.
    const CBlockIndex* Add(int32_t version, uint32_t time)
    {
        auto entry = std::make_unique<CBlockIndex>();
        entry->nHeight = static_cast<int>(m_entries.size());
        entry->pprev = m_entries.empty() ? nullptr : m_entries.back().get();
        entry->nVersion = version;
        entry->nTimestamp = time;
        // Runs after height and parent are filled in, and before the entry can become the parent
        // of another.
        entry->LinkSkip();
        m_entries.push_back(std::move(entry));
        return m_entries.back().get();
    }
    /** Appends blocks ten minutes apart. */
    void Extend(int count, int32_t version)
    {
        // The size is read again for each block, so times carry on from the present tip even when
        // several Extend calls with different versions follow one another.
        for (int i = 0; i < count; ++i) Add(version, GENESIS_TIME + 600 * static_cast<uint32_t>(m_entries.size()));
    }
    // Uses the checked at(), so a height outside the chain, a negative one included, throws
    // instead of reading past the entries. This is why ParentOf has to handle height 0 itself.
    const CBlockIndex* At(int height) const { return m_entries.at(height).get(); }
    //! Parent of the block at height: null for the genesis block.
    const CBlockIndex* ParentOf(int height) const { return height == 0 ? nullptr : At(height - 1); }
    int Size() const { return static_cast<int>(m_entries.size()); }

private:
    // Owns the entries, indexed by height. The unique_ptr elements make a TestChain movable but
    // not copyable.
    std::vector<std::unique_ptr<CBlockIndex>> m_entries;
};

/** Network parameters with consensus values a test may change. */
class TweakableParams : public CChainParams
{
public:
    // Copies the base parameters, so changes made through Mutable leave the base as it was.
    explicit TweakableParams(const CChainParams& base) : CChainParams{base} {}
    // Hands out a reference into this object, which must outlive any use of it.
    Consensus::Params& Mutable() { return consensus; }
};

// Maps a state to the letter used in the expected strings of the table. A value outside the
// enumeration gives '?', which matches none of those letters, and leaving out a default label lets
// compilers warn when a new state is not handled.
char StateLetter(ThresholdState state)
{
    switch (state) {
    case ThresholdState::DEFINED: return 'D';
    case ThresholdState::STARTED: return 'S';
    case ThresholdState::LOCKED_IN: return 'L';
    case ThresholdState::ACTIVE: return 'A';
    case ThresholdState::FAILED: return 'F';
    }
    return '?';
}

} // namespace

TEST(VersionBits, ThresholdStateNames)
{
    EXPECT_EQ(ThresholdStateName(ThresholdState::DEFINED), "defined");
    EXPECT_EQ(ThresholdStateName(ThresholdState::STARTED), "started");
    EXPECT_EQ(ThresholdStateName(ThresholdState::LOCKED_IN), "locked_in");
    EXPECT_EQ(ThresholdStateName(ThresholdState::ACTIVE), "active");
    EXPECT_EQ(ThresholdStateName(ThresholdState::FAILED), "failed");
    // A number that belongs to no state still has to give a printable name.
    EXPECT_EQ(ThresholdStateName(static_cast<ThresholdState>(5)), "invalid");
}

// With bit 3 the mask is 0x8, and the top three bits of the version must be exactly 001. Other low
// bits do not matter, so 0x2000000F signals too, while 0x40000008 has the bit but top bits 010.
TEST(VersionBits, SignallingNeedsTopBits001AndTheBit)
{
    Consensus::VersionBitsDeployment dep;
    dep.bit = 3;
    const VersionBitsConditionChecker checker{dep};
    const struct {
        // Kept unsigned so that 0xE0000008 can be written in the table; the cast in the loop turns
        // it into the negative version a block would hold.
        uint32_t version;
        bool signals;
    } cases[] = {
        {0x20000008, true},
        {0x2000000F, true},
        {0x20000000, false}, // bit clear
        {0x20000004, false}, // another bit
        {0x60000008, false}, // top bits 011
        {0xE0000008, false}, // negative version
        {0x00000008, false}, // old-style version
        {0x40000008, false},
    };
    for (const auto& c : cases) {
        CBlockIndex entry;
        entry.nVersion = static_cast<int32_t>(c.version);
        EXPECT_EQ(checker.IsSignalling(&entry), c.signals) << std::hex << c.version;
    }
}

namespace {

constexpr int P = 8; // blocks per period in the state table
constexpr int T = 6; // signalling blocks needed
constexpr int BIT = 1;
constexpr int ALWAYS = -1;
constexpr int NEVER = -2;
constexpr int FAR = 1000; // a start no block of the test chain reaches
// Has the same value as ALWAYS, but the two do not clash: this one is compared with timeout_period
// and ALWAYS with start_period.
constexpr int NONE = -1;

// One row of the state table. The signals and expected members describe the same periods, so they
// must have the same length.
struct StateCase {
    const char* name;
    int start_period; //!< the first period that may be started, or ALWAYS, NEVER, FAR
    int timeout_period; //!< the first period at whose start a started deployment fails, or NONE
    // A block height, not a period number, so rows write it as a multiple of P, with an offset
    // where it should fall inside a period.
    int min_activation_height;
    // Each count has to lie between 0 and P, or the periods built after it would no longer start
    // at multiples of P.
    std::vector<int> signals; //!< signalling blocks at the front of each period
    std::string expected;     //!< one state letter per period
};

/** MTP of the last block before period k: what a start or timeout at k's start must reach. */
int64_t BoundaryTime(const TestChain& chain, int period)
{
    // Period 0 has no block before it, so it gets time 0. For period 2 the block read is 2 * 8 - 1
    // = 15, and a chain too short to hold that block makes At throw.
    return period == 0 ? 0 : chain.At(period * P - 1)->MedianTimePast();
}

// Turns period numbers into times. Block times in the table chains rise steadily, so the median
// time at one boundary is later than at the boundary before, and a start equal to it falls due at
// that period and no earlier.
Consensus::VersionBitsDeployment DeploymentFor(const StateCase& c, const TestChain& chain)
{
    Consensus::VersionBitsDeployment dep;
    dep.bit = BIT;
    dep.period = P;
    dep.threshold = T;
    dep.min_activation_height = c.min_activation_height;
    if (c.start_period == ALWAYS) {
        dep.nStartTime = Consensus::VersionBitsDeployment::ALWAYS_ACTIVE;
    } else if (c.start_period == NEVER) {
        dep.nStartTime = Consensus::VersionBitsDeployment::NEVER_ACTIVE;
    } else if (c.start_period == FAR) {
        // The longest chain in the table has 7 * 8 = 56 blocks and spans 33,000 seconds, far short
        // of this offset.
        dep.nStartTime = int64_t{GENESIS_TIME} + 1'000'000'000;
    } else {
        dep.nStartTime = BoundaryTime(chain, c.start_period);
    }
    dep.nTimeout = c.timeout_period == NONE ? Consensus::VersionBitsDeployment::NO_TIMEOUT
                                            : BoundaryTime(chain, c.timeout_period);
    return dep;
}

// Puts the signalling blocks first in each period. A count of 6 in period 1 makes heights 8 to 13
// signal and leaves 14 and 15 quiet.
TestChain ChainFor(const StateCase& c)
{
    TestChain chain;
    for (int n : c.signals) {
        chain.Extend(n, Signal(BIT));
        chain.Extend(P - n, VB_VERSION);
    }
    return chain;
}

/** The expected since-height of the block in period k: the first height of its run of equal states. */
int ExpectedSince(const StateCase& c, int k)
{
    const char state = c.expected[k];
    // A defined deployment, and one that is always or never active, reports 0 however far along
    // the chain is. Other states walk back over equal letters: in "DSLLLAA" period 4 goes back to
    // period 2, giving height 16.
    if (state == 'D' || c.start_period == ALWAYS || c.start_period == NEVER) return 0;
    while (k > 0 && c.expected[k - 1] == state) --k;
    return k * P;
}

// Rows worth tracing before a change: a start at period 0 still gives 'D' there, because genesis
// has no parent to read a time from. Lock-in is tested before the timeout, so six signals in
// period 2 with a timeout at 3 give 'L'. A minimum activation height of 4 * 8 + 1 = 33 is not met
// at height 32, so 'A' waits for the next period start, 40.
const std::vector<StateCase>& StateCases()
{
    static const std::vector<StateCase> cases{
        {"always active", ALWAYS, NONE, 0, {0, 8, 0}, "AAA"},
        {"never active", NEVER, NONE, 0, {8, 8, 8}, "FFF"},
        {"start never reached", FAR, NONE, 0, {8, 8, 8, 8}, "DDDD"},
        {"start from the first block", 0, NONE, 0, {0, 6, 0, 0}, "DSLA"},
        {"locks in at the threshold, then activates", 1, NONE, 0, {0, 6, 0, 0}, "DSLA"},
        {"one short of the threshold stays started", 1, NONE, 0, {0, 5, 5, 5}, "DSSS"},
        {"signals before the start do not count", 2, NONE, 0, {6, 6, 0, 0}, "DDSS"},
        {"timeout fails a started deployment", 1, 3, 0, {0, 5, 5, 8, 8}, "DSSFF"},
        {"threshold met in the period that times out locks in", 1, 3, 0, {0, 0, 6, 0, 0}, "DSSLA"},
        {"a timeout before the start fails after one started period", 2, 1, 0, {0, 8, 0, 0}, "DDSF"},
        {"min activation height holds a locked-in deployment", 1, NONE, 5 * P, {0, 6, 0, 0, 0, 0, 0},
         "DSLLLAA"},
        {"min activation height between period starts rounds up", 1, NONE, 4 * P + 1, {0, 6, 0, 0, 0, 0, 0},
         "DSLLLAA"},
        {"min activation height already passed", 1, NONE, 2 * P, {0, 6, 0, 0}, "DSLA"},
        {"a timeout after lock-in changes nothing", 1, 3, 0, {0, 6, 0, 0, 0}, "DSLAA"},
    };
    return cases;
}

} // namespace

TEST(VersionBits, StateMachineTable)
{
    // A fixed seed repeats the same query orders on each run with the same standard library.
    std::mt19937 rng{42};
    for (const auto& c : StateCases()) {
        SCOPED_TRACE(c.name);
        // Stops the test here on a mismatch, since the loops below index expected by the period
        // numbers of the chain built from signals.
        ASSERT_EQ(c.signals.size(), c.expected.size());
        const TestChain chain = ChainFor(c);
        const auto dep = DeploymentFor(c, chain);
        const VersionBitsConditionChecker checker{dep};

        // Every block of a period has the period's state, asked in any order through one cache.
        std::vector<int> heights(chain.Size());
        std::iota(heights.begin(), heights.end(), 0);
        std::shuffle(heights.begin(), heights.end(), rng);
        // Shared by all heights of one row, so a query may find states stored by queries for later
        // or earlier blocks.
        ThresholdConditionCache cache;
        std::string got(c.expected.size(), '?');
        for (int h : heights) {
            const char letter = StateLetter(checker.ComputeStateFor(chain.ParentOf(h), cache));
            // Only the first block of a period fills its letter, which makes a failure print as
            // one whole string beside the expected one; the check below still covers each block.
            if (h % P == 0) got[h / P] = letter;
            EXPECT_EQ(letter, c.expected[h / P]) << "height " << h;
        }
        EXPECT_EQ(got, c.expected);

        for (int k = 0; k < static_cast<int>(c.expected.size()); ++k) {
            // The first and last blocks of a period must agree, which catches an answer that
            // depends on the position within the period.
            for (int h : {k * P, k * P + P - 1}) {
                // Starts empty, so the since-height must be found without help from earlier
                // queries.
                ThresholdConditionCache fresh;
                EXPECT_EQ(checker.GetStateSinceHeightFor(chain.ParentOf(h), fresh), ExpectedSince(c, k))
                    << "height " << h;
            }
        }

        // Only period ends (or the genesis block's parent) are stored.
        for (const auto& [entry, state] : cache) {
            if (entry) {
                // With periods of 8 this allows entries at heights 7, 15, 23 and so on, the last
                // blocks before a state can change.
                EXPECT_EQ((entry->nHeight + 1) % P, 0) << entry->nHeight;
            }
        }
        if (c.start_period == ALWAYS || c.start_period == NEVER) {
            // These two settings are answered without walking the chain, so nothing may be stored.
            EXPECT_TRUE(cache.empty());
        }
    }
}

// Has no expected states of its own. It checks that answers do not depend on what a cache already
// holds, then that the resulting sequence obeys the transition rules.
TEST(VersionBits, CachedStatesMatchFreshWalksOnRandomChains)
{
    std::mt19937 rng{7};
    for (int round = 0; round < 40; ++round) {
        const int period = std::uniform_int_distribution{2, 12}(rng);
        const int periods = std::uniform_int_distribution{1, 16}(rng);
        const double signal_rate = std::uniform_real_distribution{0.0, 1.0}(rng);
        TestChain chain;
        // The bound is evaluated at each step, so a new tail length is drawn each time. The chain
        // ends with at least period * periods blocks and at most period - 1 more, so its last
        // period is often incomplete.
        for (int h = 0; h < period * periods + std::uniform_int_distribution{0, period - 1}(rng); ++h) {
            // Jittered, sometimes backwards, times make the median time matter.
            const int64_t jitter = std::uniform_int_distribution{-4000, 4000}(rng);
            // Computed in signed 64 bits so that negative jitter near height 0 cannot wrap. Jitter
            // of 4000 seconds either way against a spacing of 600 can put a block up to 7400
            // seconds before its parent.
            const auto time = static_cast<uint32_t>(int64_t{GENESIS_TIME} + 600 * int64_t{h} + jitter);
            chain.Add(std::bernoulli_distribution{signal_rate}(rng) ? Signal(BIT) : VB_VERSION, time);
        }
        Consensus::VersionBitsDeployment dep;
        dep.bit = BIT;
        dep.period = period;
        // Never 0 and never above the period, so lock-in takes at least one signal and can always
        // be reached.
        dep.threshold = std::uniform_int_distribution{1, period}(rng);
        const int64_t span = 600 * int64_t{chain.Size()};
        // Ranges from a quarter of the chain's span before genesis to a full span after it,
        // covering starts that have passed by the first boundary as well as starts the chain may
        // not reach.
        dep.nStartTime = GENESIS_TIME + std::uniform_int_distribution<int64_t>{-span / 4, span}(rng);
        // About three rounds in ten have no timeout; in the others it is never earlier than the
        // start, a case the state table covers instead.
        dep.nTimeout = std::bernoulli_distribution{0.3}(rng)
                           ? Consensus::VersionBitsDeployment::NO_TIMEOUT
                           : dep.nStartTime + std::uniform_int_distribution<int64_t>{0, span}(rng);
        // The upper end equals the chain size, one above the tip's height, so activation can also
        // be held back for the whole chain.
        dep.min_activation_height = std::uniform_int_distribution{0, chain.Size()}(rng);
        const VersionBitsConditionChecker checker{dep};
        SCOPED_TRACE("round " + std::to_string(round));

        std::vector<int> heights(chain.Size());
        std::iota(heights.begin(), heights.end(), 0);
        std::shuffle(heights.begin(), heights.end(), rng);
        ThresholdConditionCache shared;
        // Filled in shuffled order but indexed by height, so the transition check further down can
        // read neighbouring blocks in chain order.
        std::vector<ThresholdState> states(chain.Size());
        for (int h : heights) {
            // Empty for the state query; the since-height query that follows then sees only what
            // that one walk stored.
            ThresholdConditionCache fresh;
            states[h] = checker.ComputeStateFor(chain.ParentOf(h), shared);
            ASSERT_EQ(states[h], checker.ComputeStateFor(chain.ParentOf(h), fresh)) << "height " << h;
            ASSERT_EQ(checker.GetStateSinceHeightFor(chain.ParentOf(h), shared),
                      checker.GetStateSinceHeightFor(chain.ParentOf(h), fresh))
                << "height " << h;
        }
        // States only move forward along the allowed transitions, and only at period starts.
        for (int h = 1; h < chain.Size(); ++h) {
            const ThresholdState from = states[h - 1];
            const ThresholdState to = states[h];
            // Inside a period two neighbouring blocks must share a state. Only heights that are
            // multiples of the period go on to the transition check.
            if (h % period != 0) {
                ASSERT_EQ(from, to) << "height " << h;
                continue;
            }
            // Leaves out defined to locked in, defined to failed, and any way out of active or
            // failed.
            const bool allowed = from == to || (from == ThresholdState::DEFINED && to == ThresholdState::STARTED) ||
                                 (from == ThresholdState::STARTED && to == ThresholdState::LOCKED_IN) ||
                                 (from == ThresholdState::STARTED && to == ThresholdState::FAILED) ||
                                 (from == ThresholdState::LOCKED_IN && to == ThresholdState::ACTIVE);
            ASSERT_TRUE(allowed) << "height " << h << ": " << ThresholdStateName(from) << " -> "
                                 << ThresholdStateName(to);
            // Looks only at the block where activation happens, since later active blocks have
            // greater heights anyway.
            if (to == ThresholdState::ACTIVE && from == ThresholdState::LOCKED_IN) {
                ASSERT_GE(h, dep.min_activation_height);
            }
        }
    }
}

// The measured period covers heights 8 to 15 with the pattern 1,0,1,1,0,0,1,1. Lock-in stays
// possible while the count plus the blocks left reaches 6: at height 12 that is 3 + 3 = 6, at
// height 13 it is 3 + 2 = 5.
TEST(VersionBits, PeriodStatisticsCountTheCurrentPeriod)
{
    Consensus::VersionBitsDeployment dep;
    dep.bit = BIT;
    dep.period = P;
    dep.threshold = T;
    const VersionBitsConditionChecker checker{dep};
    TestChain chain;
    chain.Extend(P, Signal(BIT)); // a fully signalling period before the one measured
    for (bool s : {true, false, true, true, false, false, true, true}) chain.Extend(1, s ? Signal(BIT) : VB_VERSION);

    const struct {
        int height;
        int elapsed;
        int count;
        bool possible;
        std::vector<bool> bitmap;
    } cases[] = {
        {P, 1, 1, true, {true}},
        {P + 4, 5, 3, true, {true, false, true, true, false}},
        {P + 5, 6, 3, false, {true, false, true, true, false, false}},
        {2 * P - 1, P, 5, false, {true, false, true, true, false, false, true, true}},
    };
    for (const auto& c : cases) {
        // Ten set entries, more than any expected result has, show that the call replaces the
        // vector's content and does not append to it or keep a tail.
        std::vector<bool> bitmap{true, true, true, true, true, true, true, true, true, true};
        const PeriodStats stats = checker.PeriodStatistics(*chain.At(c.height), bitmap);
        EXPECT_EQ(stats.period, P);
        EXPECT_EQ(stats.threshold, T);
        EXPECT_EQ(stats.elapsed, c.elapsed) << c.height;
        EXPECT_EQ(stats.count, c.count) << c.height;
        EXPECT_EQ(stats.possible, c.possible) << c.height;
        EXPECT_EQ(bitmap, c.bitmap) << c.height;
    }
}

namespace {

/** Regtest parameters with testdummy on a short period from the first period on. */
TweakableParams ShortPeriodRegtest()
{
    // ForRegtest returns an owning pointer that dies at the end of this statement, which is fine
    // because TweakableParams keeps its own copy.
    TweakableParams params{*CChainParams::ForRegtest({})};
    auto& dep = params.Mutable().versionBitsDeployments[Consensus::DEPLOYMENT_TESTDUMMY];
    dep.period = P;
    dep.threshold = T;
    // An ordinary start time that has long passed, not the always-active setting: the first period
    // is still defined and the second is started.
    dep.nStartTime = 0;
    dep.nTimeout = Consensus::VersionBitsDeployment::NO_TIMEOUT;
    return params;
}

// Has to match the bit in the regtest parameters; the deployment report test asserts this.
constexpr int TESTDUMMY_BIT = 28;

/** A quiet period, a fully signalling one for testdummy, then quiet periods. */
TestChain LockInChain(int quiet_periods_after)
{
    TestChain chain;
    chain.Extend(P, VB_VERSION);
    chain.Extend(P, Signal(TESTDUMMY_BIT));
    chain.Extend(quiet_periods_after * P, VB_VERSION);
    return chain;
}

} // namespace

TEST(VersionBits, DeploymentReportFollowsTheDeployment)
{
    const TweakableParams params = ShortPeriodRegtest();
    const auto& consensus = params.GetConsensus();
    const int bit = TESTDUMMY_BIT;
    ASSERT_EQ(consensus.versionBitsDeployments[Consensus::DEPLOYMENT_TESTDUMMY].bit, bit);
    TestChain chain;
    chain.Extend(P, VB_VERSION);
    chain.Extend(2, Signal(bit)); // 8, 9
    chain.Extend(1, VB_VERSION);  // 10
    chain.Extend(4, Signal(bit)); // 11..14: six of the period signal
    chain.Extend(1, VB_VERSION);  // 15
    chain.Extend(3 * P, VB_VERSION);

    VersionBitsStateCache cache;
    // All reports in this test go through one cache, so later ones also run with states stored by
    // earlier ones.
    const auto report = [&](int height) {
        return cache.DeploymentReport(*chain.At(height), consensus, Consensus::DEPLOYMENT_TESTDUMMY);
    };

    auto r = report(P - 1);
    EXPECT_EQ(r.current_state, "defined");
    // The next state is that of the following block: height 7 is defined while height 8 is
    // started.
    EXPECT_EQ(r.next_state, "started");
    EXPECT_EQ(r.since, 0);
    EXPECT_FALSE(r.stats);
    EXPECT_FALSE(r.active_since);

    r = report(P);
    EXPECT_EQ(r.current_state, "started");
    EXPECT_EQ(r.since, P);
    ASSERT_TRUE(r.stats);
    EXPECT_EQ(r.stats->elapsed, 1);
    EXPECT_EQ(r.stats->count, 1);
    EXPECT_EQ(r.stats->threshold, T);
    EXPECT_TRUE(r.stats->possible);
    EXPECT_EQ(r.signalling_blocks, std::vector<bool>{true});

    r = report(2 * P - 1);
    EXPECT_EQ(r.current_state, "started");
    EXPECT_EQ(r.next_state, "locked_in");
    ASSERT_TRUE(r.stats);
    EXPECT_EQ(r.stats->elapsed, P);
    // Exactly the threshold, so the period's last block already announces the lock-in.
    EXPECT_EQ(r.stats->count, T);
    EXPECT_EQ(r.signalling_blocks, (std::vector<bool>{true, true, false, true, true, true, true, false}));
    EXPECT_FALSE(r.active_since);

    r = report(2 * P + 2);
    EXPECT_EQ(r.current_state, "locked_in");
    EXPECT_EQ(r.since, 2 * P);
    ASSERT_TRUE(r.stats);
    // A locked-in deployment needs no more signals, so its statistics carry threshold 0 and
    // possible false, while elapsed keeps counting: height 18 is the third block of its period.
    EXPECT_EQ(r.stats->threshold, 0);
    EXPECT_FALSE(r.stats->possible);
    EXPECT_EQ(r.stats->elapsed, 3);
    EXPECT_FALSE(r.active_since);

    r = report(3 * P - 1);
    EXPECT_EQ(r.next_state, "active");
    // Set one block early: height 23 is still locked in, but its child at 24 will be active. At
    // height 18 the value was still empty.
    EXPECT_EQ(r.active_since, 3 * P);

    r = report(4 * P + 3);
    EXPECT_EQ(r.current_state, "active");
    EXPECT_EQ(r.next_state, "active");
    EXPECT_EQ(r.since, 3 * P);
    EXPECT_EQ(r.active_since, 3 * P);
    EXPECT_FALSE(r.stats);
    EXPECT_TRUE(r.signalling_blocks.empty());
}

TEST(VersionBits, DeploymentReportOfAlwaysAndNeverActive)
{
    // Main: testdummy never active, taproot always active.
    const auto params = CChainParams::ForMain();
    TestChain chain;
    chain.Extend(5000, VB_VERSION);
    VersionBitsStateCache cache;
    // Genesis, both sides of the first 2016-block boundary, and the tip.
    for (int height : {0, 2015, 2016, 4999}) {
        SCOPED_TRACE(height);
        const auto taproot = cache.DeploymentReport(*chain.At(height), params->GetConsensus(), Consensus::DEPLOYMENT_TAPROOT);
        EXPECT_EQ(taproot.current_state, "active");
        EXPECT_EQ(taproot.next_state, "active");
        EXPECT_EQ(taproot.since, 0);
        EXPECT_FALSE(taproot.stats);
        // Height 0 is a real value here; an empty optional would not compare equal to it.
        EXPECT_EQ(taproot.active_since, 0);

        const auto dummy = cache.DeploymentReport(*chain.At(height), params->GetConsensus(), Consensus::DEPLOYMENT_TESTDUMMY);
        // A deployment that is never active is reported as failed, with no active height.
        EXPECT_EQ(dummy.current_state, "failed");
        EXPECT_EQ(dummy.next_state, "failed");
        EXPECT_EQ(dummy.since, 0);
        EXPECT_FALSE(dummy.stats);
        EXPECT_FALSE(dummy.active_since);
    }
}

TEST(VersionBits, BlockVersionSetsTheBitsOfStartedAndLockedInDeployments)
{
    {
        // Nothing started or locked in on the main network.
        const auto main = CChainParams::ForMain();
        TestChain chain;
        chain.Extend(2 * 2016, VB_VERSION);
        VersionBitsStateCache cache;
        // The cast gives all elements of the braced list one pointer type, which a bare nullptr
        // beside them would prevent.
        for (const CBlockIndex* parent : {static_cast<const CBlockIndex*>(nullptr), chain.At(0), chain.At(2015), chain.At(4031)}) {
            // 536870912 is 0x20000000, the top bits with no deployment bit set.
            EXPECT_EQ(cache.BlockVersionFor(parent, main->GetConsensus()), 536870912);
        }
    }
    const TweakableParams params = ShortPeriodRegtest();
    const auto& consensus = params.GetConsensus();
    const TestChain chain = LockInChain(2);
    const int32_t with_bit = Signal(TESTDUMMY_BIT);
    // The version belongs to the child of the listed parent, so a change shows one height early:
    // parent 7 gives the version of block 8, the first started one, and parent 23 that of block
    // 24, the first active one. The bit stays set during lock-in.
    const struct {
        int parent_height; // -1: no parent
        int32_t version;
    } cases[] = {
        {-1, VB_VERSION},           // defined
        {P - 2, VB_VERSION},        // still defined
        {P - 1, with_bit},          // started
        {2 * P - 2, with_bit},      // started
        {2 * P - 1, with_bit},      // locked in
        {3 * P - 2, with_bit},      // locked in
        {3 * P - 1, VB_VERSION},    // active: no longer signalled
        {4 * P - 1, VB_VERSION},
    };
    VersionBitsStateCache cache;
    // The first pass starts with an empty cache and fills it; the second starts after Reset and
    // must give the same versions.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& c : cases) {
            const CBlockIndex* parent = c.parent_height < 0 ? nullptr : chain.At(c.parent_height);
            EXPECT_EQ(cache.BlockVersionFor(parent, consensus), c.version) << c.parent_height << " pass " << pass;
        }
        // Emptied deployment caches are refilled with the same states.
        cache.Reset();
    }
}

TEST(VersionBits, TemplateRulesSortDeploymentsByState)
{
    const TweakableParams params = ShortPeriodRegtest();
    const auto& consensus = params.GetConsensus();
    const TestChain chain = LockInChain(1);
    VersionBitsStateCache cache;

    // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this lambda,
    // before at() could throw on a missing name, and the rest of the test goes on.
    const auto expect_rule = [](const std::map<std::string, TemplateRuleInfo>& rules, const std::string& name,
                                int rule_bit) {
        ASSERT_EQ(rules.size(), 1u);
        ASSERT_TRUE(rules.contains(name));
        EXPECT_EQ(rules.at(name).bit, rule_bit);
        EXPECT_EQ(rules.at(name).mask, uint32_t{1} << rule_bit);
        EXPECT_TRUE(rules.at(name).gbt_optional_rule);
    };

    // Regtest's taproot is always active; testdummy is defined in the first period.
    auto rules = cache.TemplateRuleStatus(nullptr, consensus);
    EXPECT_TRUE(rules.signalling.empty());
    EXPECT_TRUE(rules.locked_in.empty());
    expect_rule(rules.active, "taproot", 2);

    // The parent at height 7 asks about block 8, where testdummy has just started.
    rules = cache.TemplateRuleStatus(chain.At(P - 1), consensus);
    expect_rule(rules.signalling, "testdummy", TESTDUMMY_BIT);
    EXPECT_TRUE(rules.locked_in.empty());

    rules = cache.TemplateRuleStatus(chain.At(2 * P - 1), consensus);
    EXPECT_TRUE(rules.signalling.empty());
    expect_rule(rules.locked_in, "testdummy", TESTDUMMY_BIT);

    rules = cache.TemplateRuleStatus(chain.At(3 * P - 1), consensus);
    EXPECT_TRUE(rules.locked_in.empty());
    // Activation moves testdummy out of the locked-in map and into the active one, beside taproot.
    EXPECT_EQ(rules.active.size(), 2u);
    EXPECT_TRUE(rules.active.contains("testdummy"));
}

// The thresholds are about 90 percent of the period on main (1815 of 2016) and 75 percent
// elsewhere (1512 of 2016, 108 of 144).
TEST(VersionBits, WarningCheckerPeriodPerNetwork)
{
    const struct {
        // Owns the parameters for the whole test, longer than each checker made from them in the
        // loop.
        std::unique_ptr<const CChainParams> params;
        int period;
        int threshold;
    } cases[] = {
        {CChainParams::ForMain(), 2016, 1815},
        {CChainParams::ForTestnet(), 2016, 1512},
        {CChainParams::ForTestnet4(), 2016, 1512},
        {CChainParams::ForSignet({}), 2016, 1512},
        {CChainParams::ForRegtest({}), 144, 108},
    };
    DeploymentCaches caches;
    for (const auto& c : cases) {
        const WarningBitsConditionChecker checker{*c.params, caches, 5};
        EXPECT_EQ(checker.PeriodLength(), c.period) << c.params->GetChainTypeString();
        EXPECT_EQ(checker.ThresholdCount(), c.threshold) << c.params->GetChainTypeString();
        EXPECT_EQ(checker.StartTime(), 0);
        EXPECT_EQ(checker.MinimumActivationHeight(), 0);
    }
}

namespace {

/** Regtest (warning period 144, threshold 108): a quiet period, then one where
 *  108 blocks signal bit 5 and every block signals testdummy's bit 28 while it
 *  is started, then two quiet periods. */
TestChain UnknownBitChain()
{
    TestChain chain;
    chain.Extend(144, VB_VERSION);
    // Heights 144 to 251 carry both bits. The 36 blocks after them carry only bit 28 and complete
    // the period at height 287.
    chain.Extend(108, static_cast<int32_t>(VERSIONBITS_TOP_BITS | (1u << 5) | (1u << 28)));
    chain.Extend(36, Signal(28));
    chain.Extend(2 * 144, VB_VERSION);
    return chain;
}

} // namespace

// Each query is about the child of the given block. The flag is false while the bit is locked in
// and true once it is active: parent 287 asks about block 288, the first locked-in one, and parent
// 431 about block 432, the first active one.
TEST(VersionBits, UnknownActivationsReportBitsNoDeploymentAskedFor)
{
    const auto params = CChainParams::ForRegtest({});
    const TestChain chain = UnknownBitChain();
    VersionBitsStateCache cache;
    using Activations = std::vector<std::pair<int, bool>>;
    EXPECT_EQ(cache.UnknownActivations(chain.At(286), *params), Activations{});
    // Bit 28 was asked for by the started testdummy deployment, so only bit 5 counts.
    EXPECT_EQ(cache.UnknownActivations(chain.At(287), *params), (Activations{{5, false}}));
    EXPECT_EQ(cache.UnknownActivations(chain.At(430), *params), (Activations{{5, false}}));
    EXPECT_EQ(cache.UnknownActivations(chain.At(431), *params), (Activations{{5, true}}));
    EXPECT_EQ(cache.UnknownActivations(chain.At(575), *params), (Activations{{5, true}}));
}

// Bit 5 is signalled at heights 144 to 251. Ignoring block 144 leaves 107 signals, one below 108,
// so bit 5 never locks in and the later queries stay empty.
TEST(VersionBits, UnknownActivationsIgnoreBlocksBelowTheWarningHeight)
{
    TweakableParams params{*CChainParams::ForRegtest({})};
    params.Mutable().minVersionBitsWarningHeight = 145; // one signalling block fewer than the threshold counts
    const TestChain chain = UnknownBitChain();
    VersionBitsStateCache cache;
    EXPECT_TRUE(cache.UnknownActivations(chain.At(431), params).empty());
    EXPECT_TRUE(cache.UnknownActivations(chain.At(575), params).empty());
}

TEST(VersionBits, ConcurrentQueriesAgreeWithSerialOnes)
{
    const auto params = CChainParams::ForRegtest({});
    const TestChain chain = UnknownBitChain();
    std::vector<int32_t> versions(chain.Size());
    // Holds only the number of reported bits per height, so the threads compare counts and not the
    // entries themselves.
    std::vector<size_t> unknown(chain.Size());
    {
        VersionBitsStateCache serial;
        for (int h = 0; h < chain.Size(); ++h) {
            versions[h] = serial.BlockVersionFor(chain.At(h), params->GetConsensus());
            unknown[h] = serial.UnknownActivations(chain.At(h), *params).size();
        }
    }
    VersionBitsStateCache shared;
    std::vector<std::thread> threads;
    // One counter per thread, sized before the threads start, so each thread writes only its own
    // element and needs no lock.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop variable changes while the thread runs;
        // everything else is shared by reference and outlives the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < chain.Size(); ++i) {
                // Odd threads walk from the tip down. Even ones jump by 97, which shares no factor
                // with the chain's 576 blocks, so they too visit each height once, and the cache
                // is filled from several places together.
                const int h = t % 2 ? chain.Size() - 1 - i : (i * 97 + t) % chain.Size();
                if (shared.BlockVersionFor(chain.At(h), params->GetConsensus()) != versions[h]) ++mismatches[t];
                if (shared.UnknownActivations(chain.At(h), *params).size() != unknown[h]) ++mismatches[t];
            }
        });
    }
    // Joining comes before the counters are read, so the threads' writes are visible, and before
    // the thread objects are destroyed, which would end the program if they were still joinable.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}
