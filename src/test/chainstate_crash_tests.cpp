#include <chain.h>
#include <consensus/validation.h>
#include <node/chainstate.h>
#include <random/random.h>
#include <test/util/args_test_util.h>
#include <test/util/crash_chain.h>
#include <test/util/restartable_node.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int TARGET_HEIGHT{test::COINBASE_MATURITY + 150};
constexpr int BLOCKS_PER_WRITE{4};
constexpr int KILLS{20};
constexpr auto CHILD_TIMEOUT{std::chrono::seconds{30}};

/** The crash chain built without interruption: block hash and UTXO set hash at every height. */
struct Reference {
    std::vector<uint256> hashes;
    std::vector<uint256> utxos;
};

Reference BuildReference()
{
    test::RestartableNode node{"crash_reference"};
    node.configure = test::ConfigureCrashChainNode;
    node.Start();
    Reference ref;
    for (int height = 0;; ++height) {
        ref.hashes.push_back(node.Tip()->GetBlockHash());
        ref.utxos.push_back(node.UtxoHash());
        if (height == TARGET_HEIGHT) break;
        EXPECT_TRUE(node.Process(test::MineCrashChainBlock(node)));
    }
    return ref;
}

/** Where a kill is aimed, once the child has stored the target height. */
enum class KillPoint {
    DuringWrite, //!< while the child writes the chain state
    AfterBlock,  //!< after a block was stored, outside any write
    Anywhere,    //!< a random moment later
};

/** The building child and the progress file it shares with the test. */
class CrashChild
{
public:
    explicit CrashChild(const fs::path& data_dir) : m_progress_path{data_dir / "progress"}
    {
        const int fd{open(m_progress_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)};
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, sizeof(test::CrashProgress)), 0);
        void* map{mmap(nullptr, sizeof(test::CrashProgress), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)};
        close(fd);
        EXPECT_NE(map, MAP_FAILED);
        m_progress = new (map) test::CrashProgress{};
        m_progress->loaded_height = -1;

        const std::string dir{data_dir.string()};
        const std::string target{std::to_string(TARGET_HEIGHT)};
        const std::string per_write{std::to_string(BLOCKS_PER_WRITE)};
        const std::string progress{m_progress_path.string()};
        std::vector<char*> argv{const_cast<char*>(QUENDAL_CRASH_NODE), const_cast<char*>(dir.c_str()),
                                const_cast<char*>(target.c_str()), const_cast<char*>(per_write.c_str()),
                                const_cast<char*>(progress.c_str()), nullptr};
        EXPECT_EQ(posix_spawn(&m_pid, QUENDAL_CRASH_NODE, nullptr, nullptr, argv.data(), environ), 0);
        m_start = SteadyNow();
    }

    ~CrashChild()
    {
        if (m_pid > 0) Kill();
        munmap(m_progress, sizeof(test::CrashProgress));
        fs::remove(m_progress_path);
    }

    test::CrashProgress& Progress() { return *m_progress; }

    /** Waits until ready() holds; false when the child failed, exited or took too long. */
    template <typename F>
    bool WaitFor(F ready)
    {
        while (!ready()) {
            if (m_progress->failed != 0 || SteadyNow() - m_start > CHILD_TIMEOUT) return false;
            int status;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = 0;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds{20});
        }
        return true;
    }

    /** Freezes the child; what is on disk then is what a kill would leave.
     *  False when the child had ended instead. */
    bool Stop()
    {
        kill(m_pid, SIGSTOP);
        int status{0};
        if (waitpid(m_pid, &status, WUNTRACED) == m_pid && WIFSTOPPED(status)) return true;
        m_pid = 0;
        return false;
    }

    void Continue() { kill(m_pid, SIGCONT); }

    /** SIGKILL; true when that is what ended the child. */
    bool Kill()
    {
        kill(m_pid, SIGKILL);
        int status{0};
        waitpid(m_pid, &status, 0);
        m_pid = 0;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    int Failure() const { return m_progress->failed; }

private:
    fs::path m_progress_path;
    test::CrashProgress* m_progress{nullptr};
    pid_t m_pid{0};
    SteadyTimePoint m_start;
};

/** The log file LevelDB currently appends to in dir. */
fs::path NewestLevelDbLog(const fs::path& dir)
{
    fs::path newest;
    for (const auto& entry : fs::directory_iterator{dir}) {
        if (entry.path().extension() == ".log" && entry.path() > newest) newest = entry.path();
    }
    return newest;
}

uintmax_t LogSize(const fs::path& log)
{
    std::error_code error;
    const uintmax_t size{fs::file_size(log, error)};
    return error ? 0 : size;
}

/** Whether the coins database in coins_dir, as it stands, holds a write
 *  stopped half-way; looked at in a copy, as the owner holds its lock. */
bool InsideCoinsWrite(const fs::path& coins_dir)
{
    ScratchDirectory probe{"crash_probe"};
    const fs::path copy{probe.path() / "chainstate"};
    fs::copy(coins_dir, copy, fs::copy_options::recursive);
    return !test::ReadFlushHeads(copy).empty();
}

/** Kills the child at a random point of the kind asked for, once it has stored target. */
bool KillAt(CrashChild& child, const fs::path& coins_dir, KillPoint point, int target, FastRandomContext& rng)
{
    test::CrashProgress& p{child.Progress()};
    const auto stored{[&] { return p.stored_height >= target || p.finished; }};
    switch (point) {
    case KillPoint::DuringWrite: {
        // On a loaded machine the aim often lands after the write: the child
        // is frozen and its files looked at before the kill, and a miss waits
        // for the next write, a few times, leaving chain for the later kills.
        for (int tries = 0; tries < 5; ++tries) {
            if (!child.WaitFor([&] { return (stored() && p.flushes_begun > p.flushes_done) || p.finished; })) return false;
            if (p.finished) break;
            // The coins database's log grows with the first batch of the coins write.
            const fs::path log{NewestLevelDbLog(coins_dir)};
            const auto size{LogSize(log)};
            const int done{p.flushes_done};
            if (!child.WaitFor([&] { return LogSize(log) > size || p.flushes_done != done || p.finished; })) return false;
            if (tries == 0) std::this_thread::sleep_for(std::chrono::microseconds{static_cast<int64_t>(rng.UniformBelow(uint64_t{200}))});
            if (!child.Stop()) return false;
            if (InsideCoinsWrite(coins_dir)) break;
            child.Continue();
            if (!child.WaitFor([&] { return p.flushes_done != done || p.finished; })) return false;
        }
        break;
    }
    case KillPoint::AfterBlock:
        if (!child.WaitFor([&] { return stored() && p.flushes_begun == p.flushes_done; })) return false;
        break;
    case KillPoint::Anywhere:
        if (!child.WaitFor(stored)) return false;
        std::this_thread::sleep_for(std::chrono::microseconds{static_cast<int64_t>(rng.UniformBelow(uint64_t{3000}))});
        break;
    }
    return child.Kill();
}

/** Tally of what the kills left on disk. */
struct CrashTally {
    int in_batch_write{0};
    int unindexed_block{0};
    int tip_behind_stored{0};
};

/** Restarts on the directory as the node would and checks the loaded and
 *  the activated state against the reference. stored is the height the
 *  child had stored when it died. */
void CheckRestart(test::RestartableNode& node, const Reference& ref, int stored, CrashTally& tally)
{
    if (!test::ReadFlushHeads(node.DataDir() / "chainstate").empty()) ++tally.in_batch_write;

    const auto [status, message]{node.Load()};
    ASSERT_EQ(status, node::ChainstateLoadStatus::Success) << message.source_text;
    ASSERT_EQ(node.Verify().first, node::ChainstateLoadStatus::Success);
    const CBlockIndex* tip{node.Tip()};
    ASSERT_NE(tip, nullptr);
    ASSERT_LE(tip->nHeight, stored);
    EXPECT_EQ(tip->GetBlockHash(), ref.hashes[tip->nHeight]);
    if (tip->nHeight < stored) ++tally.tip_behind_stored;
    {
        MutexLockScope lock{cs_main};
        if (!node.Manager().m_blockman.LookupBlockIndex(ref.hashes[stored])) ++tally.unindexed_block;
    }
    EXPECT_EQ(node.UtxoHash(), ref.utxos[tip->nHeight]);

    // Blocks indexed beyond the coins connect again to the same state.
    BlockValidationState state;
    ASSERT_TRUE(node.State().ActivateBestChain(state)) << state.Describe();
    const CBlockIndex* active{node.Tip()};
    EXPECT_EQ(active->GetBlockHash(), ref.hashes[active->nHeight]);
    EXPECT_EQ(node.UtxoHash(), ref.utxos[active->nHeight]);
    node.Drop();
}

TEST(ChainstateCrashTest, EveryRestartAfterSigkillReachesTheUninterruptedState)
{
    const SteadyTimePoint start{SteadyNow()};
    const Reference ref{BuildReference()};
    ASSERT_EQ(ref.hashes.size(), static_cast<size_t>(TARGET_HEIGHT + 1));

    FastRandomContext rng;
    std::vector<int> targets;
    for (int i = 0; i < KILLS; ++i) {
        const int first{test::COINBASE_MATURITY + 12};
        targets.push_back(first + static_cast<int>(rng.UniformBelow(uint64_t(TARGET_HEIGHT - first))));
    }
    std::sort(targets.begin(), targets.end());

    test::RestartableNode node{"crash_run"};
    node.configure = test::ConfigureCrashChainNode;
    CrashTally tally;
    for (int i = 0; i < KILLS; ++i) {
        SCOPED_TRACE(i);
        const KillPoint point{static_cast<KillPoint>(i % 3)};
        int stored;
        {
            CrashChild child{node.DataDir()};
            ASSERT_TRUE(child.WaitFor([&] { return child.Progress().loaded_height >= 0; })) << child.Failure();
            const int target{std::max(targets[i], child.Progress().loaded_height + 1)};
            ASSERT_TRUE(KillAt(child, node.DataDir() / "chainstate", point, target, rng)) << "child failed at step " << child.Failure();
            stored = child.Progress().stored_height;
        }
        CheckRestart(node, ref, stored, tally);
        if (testing::Test::HasFatalFailure()) return;
    }

    // A last run finishes the chain.
    {
        CrashChild child{node.DataDir()};
        ASSERT_TRUE(child.WaitFor([&] { return child.Progress().finished != 0; })) << child.Failure();
        ASSERT_TRUE(child.Kill());
    }
    ASSERT_EQ(node.Load().first, node::ChainstateLoadStatus::Success);
    EXPECT_EQ(node.Tip()->GetBlockHash(), ref.hashes[TARGET_HEIGHT]);
    EXPECT_EQ(node.UtxoHash(), ref.utxos[TARGET_HEIGHT]);
    node.Drop();

    EXPECT_GE(tally.in_batch_write, 1);
    EXPECT_GE(tally.unindexed_block, 1);
    const auto seconds{std::chrono::duration<double>(SteadyNow() - start).count()};
    std::cout << "crash test: " << KILLS << " SIGKILLs up to height " << TARGET_HEIGHT << ": " << tally.in_batch_write
              << " inside BatchWrite (replayed), " << tally.unindexed_block
              << " with the last stored block not in the index, " << tally.tip_behind_stored
              << " loaded below the last stored block; " << seconds << " s\n";
    RecordProperty("in_batch_write", tally.in_batch_write);
    RecordProperty("unindexed_block", tally.unindexed_block);
}

} // namespace
