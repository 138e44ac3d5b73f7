#ifndef QUENDAL_TEST_UTIL_INDEX_HARNESS_H
#define QUENDAL_TEST_UTIL_INDEX_HARNESS_H

#include <chain.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <index/base.h>
#include <interfaces/chain.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <test/util/chainstate_harness.h>
#include <test/util/test_node.h>
#include <util/scheduler.h>
#include <util/signalinterrupt.h>
#include <util/sync.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

/** The test node with what index tests look at: the messages shown to the
 *  user, the shutdown requests, and waits for an index to catch up. */
class IndexHarness : public TestNode
{
public:
    explicit IndexHarness(const std::string& name, uint64_t prune_target_bytes = 0)
        : TestNode{name, {}, prune_target_bytes}
    {
        node.shutdown_request = [this] {
            shutdown_requests++;
            return true;
        };
        m_messages = NodeUiSignals::ConnectThreadSafeMessageBox([this](const bilingual_str& message, unsigned int) {
            std::lock_guard lock{m_messages_mutex};
            m_message_texts.push_back(message.source_text);
            return false;
        });
    }
    ~IndexHarness() { m_messages.disconnect(); }

    /** Mines and processes n blocks on fork (salted, so that they differ from
     *  the blocks they replace), the first holding first_txs with first_fees. */
    std::vector<std::shared_ptr<CBlock>> Branch(const CBlockIndex* fork, int n, uint32_t salt,
                                                const std::vector<CMutableTransaction>& first_txs = {},
                                                CAmount first_fees = 0)
    {
        std::vector<std::shared_ptr<CBlock>> blocks;
        const CBlockIndex* prev{fork};
        for (int i{0}; i < n; ++i) {
            blocks.push_back(i == 0 ? chain->Mine(prev, first_txs, first_fees, salt) : chain->Mine(prev, {}, 0, salt));
            EXPECT_TRUE(chain->Process(blocks.back()));
            prev = chain->Lookup(blocks.back()->GetHash());
        }
        return blocks;
    }

    fs::path IndexesDir() const { return g_option_store.DataDirectory() / "indexes"; }

    /** Waits (generously) until index is synced and its best block is the tip. */
    static bool WaitSynced(const BaseIndex& index, const CBlockIndex* tip)
    {
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
        while (std::chrono::steady_clock::now() < deadline) {
            const IndexSyncSummary summary{index.GetIndexSummary()};
            if (summary.synced && summary.best_block_hash == tip->GetBlockHash()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
        return false;
    }

    /** Initializes and starts index, then waits for it to reach the tip.
     *  As at a node's start, the blocks known so far are written first.
     *  Events of blocks processed before are delivered first: one still
     *  queued would reach the new index, and could still be running in it
     *  when a test destroys the index, since removal does not wait. */
    bool StartAndSync(BaseIndex& index)
    {
        chain->State().ForceFlushStateToDisk(/*wipe_cache=*/false);
        node.validation_signals->SyncWithValidationInterfaceQueue();
        if (!index.InitializeIndex() || !index.StartBackgroundSync()) return false;
        return WaitSynced(index, chain->Tip());
    }

    /** After new blocks: waits until the events reached index. */
    bool Follow(BaseIndex& index)
    {
        node.validation_signals->SyncWithValidationInterfaceQueue();
        return WaitSynced(index, chain->Tip());
    }

    /** The init errors and fatal errors shown to the user so far. */
    std::vector<std::string> Messages()
    {
        std::lock_guard lock{m_messages_mutex};
        return m_message_texts;
    }

    std::atomic<int> shutdown_requests{0};

private:
    std::mutex m_messages_mutex;
    std::vector<std::string> m_message_texts;
    boost::signals2::connection m_messages;
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_INDEX_HARNESS_H
