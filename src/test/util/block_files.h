#ifndef QUENDAL_TEST_UTIL_BLOCK_FILES_H
#define QUENDAL_TEST_UTIL_BLOCK_FILES_H

#include <chain.h>
#include <chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <test/util/args_test_util.h>
#include <util/signalinterrupt.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test {

/** Notifications that record the fatal and flush errors and the tips they receive. */
class RecordingNotifications : public kernel::Notifications
{
public:
    void flushFailed(const bilingual_str& message) override { flush_errors.push_back(message.source_text); }
    void fatalErrorOccurred(const bilingual_str& message) override { fatal_errors.push_back(message.source_text); }
    /** Records the tip's height; interrupts at or above a non-zero stop_at_height. */
    kernel::InterruptResult blockTip(SynchronizationState, CBlockIndex& index, double) override
    {
        block_tips.push_back(index.nHeight);
        if (stop_at_height != 0 && index.nHeight >= stop_at_height) return kernel::Interrupted{};
        return {};
    }

    void progressUpdated(bilingual_str title, int progress_percent, bool) override
    {
        progress.emplace_back(title.source_text, progress_percent);
    }

    int stop_at_height{0};
    std::vector<int> block_tips;
    //! Title and percentage of each progress report.
    std::vector<std::pair<std::string, int>> progress;

    std::vector<std::string> flush_errors;
    std::vector<std::string> fatal_errors;
};

/** A block on prev at height, whose coinbase carries padding bytes of
 *  OP_RETURN data, mined with real proof of work at the genesis target. */
CBlock MineBlock(const CChainParams& params, const uint256& prev, int height, uint32_t time, size_t padding = 0);

/** A block manager over a blocks directory in a scratch directory, with a
 *  real block-tree database on disk. Reopen() builds a fresh manager over
 *  the same files. */
class BlockManagerHarness
{
public:
    /** Regression-test parameters unless params is given. */
    explicit BlockManagerHarness(const std::string& name, bool fast_prune = false,
                                 std::unique_ptr<const CChainParams> params = nullptr);

    const CChainParams& Params() const { return *m_params; }
    fs::path BlocksDir() const { return m_dir.path() / "blocks"; }
    node::BlockManager& Manager() { return *m_manager; }
    kernel::BlockManagerOpts Options(bool wipe = false);
    void Reopen(bool wipe = false);
    void Close() { m_manager.reset(); }

    /** Adds the header to the index and writes the block; its entry. */
    CBlockIndex* Store(const CBlock& block);

    RecordingNotifications notifications;
    util::SignalInterrupt interrupt;

private:
    ScratchDirectory m_dir;
    std::unique_ptr<const CChainParams> m_params;
    bool m_fast_prune;
    std::unique_ptr<node::BlockManager> m_manager;
};

/** The bytes of a file with the blocks key of xor.dat in its directory
 *  removed: byte i is XORed with key byte i mod 8. */
std::vector<std::byte> ReadDeobfuscated(const fs::path& file);

} // namespace test

#endif // QUENDAL_TEST_UTIL_BLOCK_FILES_H
