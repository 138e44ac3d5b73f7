#ifndef QUENDAL_NODE_KERNEL_NOTIFICATIONS_H
#define QUENDAL_NODE_KERNEL_NOTIFICATIONS_H

#include <kernel/notifications_interface.h>
#include <uint256.h>
#include <util/sync.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class ArgsManager;

namespace node {

class Warnings;

/** The node's answer to the validation kernel's reports: records the last
 *  tip for waiters, forwards tips, headers and progress to the user
 *  interface, stops at -stopatheight, keeps the warnings registry and turns
 *  flush and fatal errors into an orderly abort. Called from validation
 *  threads; the only lock it takes is m_tip_block_mutex, never held while a
 *  signal runs or shutdown is requested. */
class KernelNotifications : public kernel::Notifications
{
public:
    /** Runs the -alertnotify command with a warning's text. */
    using AlertNotifyFn = std::function<void(const std::string& message)>;

    /** The three arguments are held by reference and must outlive this. */
    KernelNotifications(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_code,
                        Warnings& warnings)
        : m_request_shutdown{shutdown_request}, m_exit_code{exit_code}, m_warning_registry{warnings}
    {
    }
    // A temporary function would be gone before the first request.
    KernelNotifications(std::function<bool()>&&, std::atomic<int>&, Warnings&) = delete;

    /** Records the tip and wakes the waiters, tells the user interface, and
     *  interrupts (requesting shutdown) at or above a non-zero stop height. */
    kernel::InterruptResult blockTip(SynchronizationState state, CBlockIndex& index,
                                     double verification_progress) override;
    void headerTipUpdated(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) override;
    void progressUpdated(bilingual_str title, int progress_percent, bool resume_possible) override;
    /** Registers the warning; a new one (not one already active) runs the
     *  alert command with its untranslated text. */
    void warningRaised(kernel::KernelWarning id, const bilingual_str& message) override;
    void warningCleared(kernel::KernelWarning id) override;
    /** Both abort the node; a fatal error requests shutdown only while
     *  m_abort_requests_shutdown holds. */
    void flushFailed(const bilingual_str& message) override;
    void fatalErrorOccurred(const bilingual_str& message) override;

    /** The hash of the block last passed to blockTip; empty before the first.
     *  The caller holds m_tip_block_mutex. */
    std::optional<uint256> LastTipHash() const { return m_last_tip_hash; }

    /** Records whether the chain state is loaded and wakes every tip waiter;
     *  clearing it also forgets the last tip, which belonged to the old state.
     *  Takes m_tip_block_mutex. */
    void MarkChainstateLoaded(bool loaded);
    /** The caller holds m_tip_block_mutex. */
    bool ChainstateLoaded() const { return m_chainstate_loaded; }

    //! 0: never stop; otherwise stop once the tip reaches this height.
    int32_t m_stop_height{0};
    //! False: a fatal error does everything else but does not request shutdown.
    bool m_abort_requests_shutdown{true};
    //! Set by the chain state manager before the first warning; empty runs nothing.
    AlertNotifyFn m_alert_notify;

    //! Waiters for a tip hold this while reading LastTipHash and waiting on m_tip_changed.
    Mutex m_tip_block_mutex;
    std::condition_variable m_tip_changed;

private:
    std::optional<uint256> m_last_tip_hash; // guarded by m_tip_block_mutex
    bool m_chainstate_loaded{false};        // guarded by m_tip_block_mutex
    const std::function<bool()>& m_request_shutdown;
    std::atomic<int>& m_exit_code;
    Warnings& m_warning_registry;
};

/** Takes the stop height from -stopatheight when it is given. */
void ApplyArgsManOptions(const ArgsManager& args, KernelNotifications& notifications);

} // namespace node

#endif // QUENDAL_NODE_KERNEL_NOTIFICATIONS_H
