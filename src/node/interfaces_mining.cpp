// The mining interface over the node context. Tip waits sleep on the kernel
// notifications' tip condition; the chain is read under cs_main only after
// the tip mutex is released.

#include <chain.h>
#include <chainparams.h>
#include <interfaces/mining.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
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

//! A template must leave at least this much weight for the coinbase and header.
constexpr size_t MINIMUM_BLOCK_RESERVED_WEIGHT{2000};
//! About a century: the longest wait a caller can ask for.
constexpr double MAX_WAIT_MS{3.1556952e12};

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
    const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::milli>{std::clamp(timeout_ms, 0.0, MAX_WAIT_MS)});
    {
        std::unique_lock lock{notifications.m_tip_block_mutex};
        const auto stopped = [&] { return interrupt || chainman.m_interrupt.IsRaised(); };
        notifications.m_tip_changed.wait(lock, [&] { return notifications.LastTipHash().has_value() || stopped(); });
        // The deadline counts from the first tip on, so a wait for "any change" can start on an empty chain.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        notifications.m_tip_changed.wait_until(lock, deadline, [&] {
            return stopped() || (notifications.LastTipHash() && *notifications.LastTipHash() != current_tip);
        });
        if (stopped()) {
            interrupt = false;
            return std::nullopt;
        }
    }
    return MiningTip(chainman);
}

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

    std::unique_ptr<interfaces::BlockTemplate> createNewBlock(const BlockCreateOptions& options, bool /*cooldown*/) override
    {
        if (options.block_reserved_weight && *options.block_reserved_weight < MINIMUM_BLOCK_RESERVED_WEIGHT) {
            throw std::runtime_error(strprintf("block_reserved_weight (%zu) must be at least %u weight units",
                                               *options.block_reserved_weight, MINIMUM_BLOCK_RESERVED_WEIGHT));
        }
        // The block assembler is not part of this node yet; say so at once
        // rather than after waiting for a tip.
        throw std::runtime_error("Block templates are not available: this node cannot assemble blocks yet");
    }

    void interruptWaits() override
    {
        {
            MutexLockScope lock{notifications().m_tip_block_mutex};
            m_interrupt_mining = true;
        }
        notifications().m_tip_changed.notify_all();
    }

    bool validateBlock(const CBlock&, const BlockCheckFlags&, std::string&, std::string&) override
    {
        // Checking a block on top of the tip needs the validation routine for
        // unconnected blocks, which this node does not have yet.
        throw std::runtime_error("Block validation without connecting is not available in this node yet");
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

std::unique_ptr<Mining> MakeMining(node::NodeContext& context, bool wait_loaded)
{
    if (wait_loaded) {
        node::KernelNotifications& notifications = *Assert(context.notifications);
        util::SignalInterrupt& shutdown = *Assert(context.shutdown_signal);
        std::unique_lock lock{notifications.m_tip_block_mutex};
        notifications.m_tip_changed.wait(lock, [&] {
            return notifications.ChainstateLoaded() || shutdown.IsRaised();
        });
        if (shutdown.IsRaised()) return nullptr;
    }
    return std::make_unique<node::MinerImpl>(context);
}

} // namespace interfaces
