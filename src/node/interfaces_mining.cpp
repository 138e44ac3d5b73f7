// The mining interface over the node context. Tip waits sleep on the kernel
// notifications' tip condition; the chain is read under cs_main only after
// the tip mutex is released.

#include <chain.h>
#include <chainparams.h>
#include <interfaces/mining.h>
#include <node/context.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/sync.h>
#include <validation.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace node {
namespace {

//! About a century: the longest wait a caller can ask for.
constexpr double MAX_WAIT_MS{3.1556952e12};

// Copies the hash and height out under cs_main, so the caller keeps no pointer into the block
// index once the lock is gone. An empty chain gives nullopt.
std::optional<interfaces::BlockRef> MiningTip(ChainstateManager& chainman)
{
    MutexLockScope lock{cs_main};
    const CBlockIndex* tip = chainman.ActiveTip();
    if (!tip) return std::nullopt;
    return interfaces::BlockRef{tip->GetBlockHash(), tip->nHeight};
}

// Waits until a tip is known, then until it differs from current_tip or the
// timeout passes. Shutdown or the interrupt flag (cleared here) end the wait
// with no result.
std::optional<interfaces::BlockRef> WaitForMiningTipChange(ChainstateManager& chainman,
                                                           KernelNotifications& notifications,
                                                           const uint256& current_tip, double timeout_ms,
                                                           bool& interrupt)
{
    // The clamp comes before the cast: a negative timeout becomes zero, and a huge one becomes
    // 3.1556952e12 ms. On a clock that counts nanoseconds that is about 3.16e18, which still
    // leaves room below the signed 64-bit limit of about 9.22e18 for the current time added
    // further down.
    const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::milli>{std::clamp(timeout_ms, 0.0, MAX_WAIT_MS)});
    {
        std::unique_lock lock{notifications.m_tip_block_mutex};
        const auto stopped = [&] { return interrupt || chainman.m_interrupt.IsRaised(); };
        // This first wait has no deadline, so even a zero timeout blocks here until a tip is
        // recorded or the wait is stopped.
        notifications.m_tip_changed.wait(lock, [&] { return notifications.LastTipHash().has_value() || stopped(); });
        // The deadline counts from the first tip on, so a wait for "any change" can start on an empty chain.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The condition is tested before sleeping, so a tip that already differs ends the wait at
        // once and a zero timeout makes it a plain check. The hash is tested for presence again
        // because MarkChainstateLoaded(false) can empty it meanwhile.
        notifications.m_tip_changed.wait_until(lock, deadline, [&] {
            return stopped() || (notifications.LastTipHash() && *notifications.LastTipHash() != current_tip);
        });
        // Clearing the flag under the mutex lets the next wait start afresh. A flag that is still
        // set when a wait begins ends that wait immediately.
        if (stopped()) {
            interrupt = false;
            return std::nullopt;
        }
    }
    // Reads the chain anew, so the result can be newer than the tip that woke the wait. A timeout
    // also ends up here, so callers compare the hash with current_tip to tell a change from a
    // timeout.
    return MiningTip(chainman);
}

// Owns one assembled block together with the options that built it, so that a successor template
// can be made the same way. The node context is borrowed and must outlive the template.
class BlockTemplateImpl : public interfaces::BlockTemplate
{
public:
    BlockTemplateImpl(AssemblerOptions options, std::unique_ptr<CBlockTemplate> block_template, NodeContext& node)
        : m_options{std::move(options)}, m_block_template{std::move(Assert(block_template))}, m_node{node}
    {
    }

    // Converting the block to its header base drops the transactions. This and the getters below
    // return copies, so a caller's edits do not reach the template.
    CBlockHeader blockHeader() override { return m_block_template->block; }
    CBlock fullBlock() override { return m_block_template->block; }
    std::vector<CAmount> transactionFees() override { return m_block_template->tx_fees; }
    std::vector<int64_t> transactionSigopCosts() override { return m_block_template->tx_sigop_costs; }
    CoinbaseTemplate coinbaseTemplate() override { return m_block_template->coinbase; }
    std::vector<uint256> coinbaseMerkleBranch() override
    {
        // Position 0 is the coinbase: with this branch a miner can change the coinbase and
        // recompute the merkle root without the other transactions.
        return ComputeTransactionMerklePath(m_block_template->block, 0);
    }

    bool submitSolvedBlock(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase) override
    {
        // A reference, so the template's own block is completed in place: later getters show the
        // submitted values, and another submission overwrites them.
        CBlock& block{m_block_template->block};
        FinishTemplateBlock(block, coinbase, version, timestamp, nonce);
        // Validation gets its own constant copy, which a later submission on this template cannot
        // alter.
        auto shared{std::make_shared<const CBlock>(block)};
        return chainman().ProcessNewBlock(shared, /*force_processing=*/true, /*min_pow_checked=*/true,
                                          /*new_block=*/nullptr);
    }

    std::unique_ptr<interfaces::BlockTemplate> waitForNextTemplate(const TemplateWaitOptions& options) override
    {
        auto next{AwaitBetterTemplate(chainman(), *Assert(m_node.notifications), m_node.mempool.get(), *m_block_template,
                                      options, m_options, m_interrupt_wait)};
        // No result means no new template; this one stays usable and can be waited on again.
        if (!next) return nullptr;
        return std::make_unique<BlockTemplateImpl>(m_options, std::move(next), m_node);
    }

    // Passes this template's own flag, not the one that MinerImpl uses for tip waits, so the two
    // are interrupted separately.
    void interruptTemplateWait() override { WakeTipWaiters(*Assert(m_node.notifications), m_interrupt_wait); }

private:
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }

    const AssemblerOptions m_options;
    const std::unique_ptr<CBlockTemplate> m_block_template;
    // Read and written under the notifications' tip mutex only.
    bool m_interrupt_wait{false};
    NodeContext& m_node;
};

// Looks its components up on each call, so it can be constructed before the chain state manager
// exists; calls that need a component assert that it is there.
class MinerImpl : public interfaces::Mining
{
public:
    explicit MinerImpl(NodeContext& node) : m_node{node} {}

    bool runsTestChain() override { return chainman().GetParams().GetChainType() != ChainKind::MAIN; }
    bool inInitialDownload() override { return chainman().InInitialDownload(); }
    std::optional<interfaces::BlockRef> getTip() override { return MiningTip(chainman()); }

    std::optional<interfaces::BlockRef> waitForTipChange(uint256 current_tip, double timeout_ms) override
    {
        return WaitForMiningTipChange(chainman(), notifications(), current_tip, timeout_ms, m_interrupt_mining);
    }

    std::unique_ptr<interfaces::BlockTemplate> createNewBlock(const BlockCreateOptions& options, bool cooldown) override
    {
        // Checked before any waiting, so a bad value throws at once even while no tip is known. An
        // unset value skips the check.
        if (options.block_reserved_weight && *options.block_reserved_weight < MINIMUM_BLOCK_RESERVED_WEIGHT) {
            throw std::runtime_error(strprintf("block_reserved_weight (%zu) must be at least %u weight units",
                                               *options.block_reserved_weight, MINIMUM_BLOCK_RESERVED_WEIGHT));
        }
        // Waits for a first tip; a tip wait that ends without one means shutdown or interruption.
        const auto tip{WaitForMiningTipChange(chainman(), notifications(), uint256{}, 0, m_interrupt_mining)};
        // With a timeout of 0 the call above returns as soon as any tip exists, whatever hash it
        // was given.
        if (!tip) return nullptr;
        if (cooldown && !AwaitHeadersCatchUp(chainman(), notifications(), tip->hash, m_interrupt_mining)) {
            return nullptr;
        }
        AssemblerOptions assembler_options;
        // Assigns just the base part that the caller supplied; the remaining assembler fields keep
        // their defaults until the node's arguments are applied, which happens afterwards so that
        // they meet the caller's values.
        static_cast<BlockCreateOptions&>(assembler_options) = options;
        if (m_node.args) ApplyArgsManOptions(*m_node.args, assembler_options);
        auto block_template{
            BlockAssembler{chainman().GetActiveChainstate(), m_node.mempool.get(), assembler_options}.CreateNewBlock()};
        return std::make_unique<BlockTemplateImpl>(assembler_options, std::move(block_template), m_node);
    }

    void interruptWaits() override
    {
        WakeTipWaiters(notifications(), m_interrupt_mining);
    }

    bool validateBlock(const CBlock& block, const BlockCheckFlags& options, std::string& reason,
                       std::string& debug) override
    {
        BlockValidationState state;
        {
            MutexLockScope lock{cs_main};
            // The verdict travels in state, which is local and can therefore be read after cs_main
            // is released.
            TestBlockValidity(state, chainman().GetActiveChainstate(), block, options.check_pow,
                              options.check_merkle_root);
        }
        // Both strings are overwritten on success too, so callers should go by the return value.
        reason = state.GetRejectReason();
        debug = state.GetDebugMessage();
        return state.IsValid();
    }

    NodeContext* nodeContext() override { return &m_node; }

private:
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    KernelNotifications& notifications() { return *Assert(m_node.notifications); }

    // Read and written under the notifications' tip mutex only.
    bool m_interrupt_mining{false};
    NodeContext& m_node;
};

} // namespace
} // namespace node

namespace interfaces {

// With wait_loaded the call blocks until the chain state is marked loaded, and needs notifications
// and the shutdown signal in the context. Without it neither is touched.
std::unique_ptr<Mining> MakeMining(node::NodeContext& context, bool wait_loaded)
{
    if (wait_loaded) {
        node::KernelNotifications& notifications = *Assert(context.notifications);
        util::SignalInterrupt& shutdown = *Assert(context.shutdown_signal);
        std::unique_lock lock{notifications.m_tip_block_mutex};
        notifications.m_tip_changed.wait(lock, [&] {
            return notifications.ChainstateLoaded() || shutdown.IsRaised();
        });
        // Shutdown is tested by itself because either condition may have ended the wait; it wins
        // even when the chain state is loaded, and the caller gets null.
        if (shutdown.IsRaised()) return nullptr;
    }
    return std::make_unique<node::MinerImpl>(context);
}

} // namespace interfaces
