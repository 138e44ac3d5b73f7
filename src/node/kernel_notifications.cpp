/*
 * Turns the validation kernel's reports into recorded state, user interface signals and, when
 * needed, a shutdown. Tip and load changes are written under one mutex and announced on one
 * condition variable, on which the mining interface's waits sleep. Warnings go through the shared
 * registry, and flush and fatal errors end in the same abort call.
 */
#include <node/kernel_notifications.h>

#include <chain.h>
#include <common/args.h>
#include <logging/logging.h>
#include <node/abort.h>
#include <node/interface_ui.h>
#include <node/warnings.h>

namespace node {

kernel::InterruptResult KernelNotifications::blockTip(SynchronizationState state, CBlockIndex& index,
                                                      double verification_progress)
{
    {
        MutexLockScope lock{m_tip_block_mutex};
        m_last_tip_hash = index.GetBlockHash();
        m_tip_changed.notify_all();
    }
    NodeUiSignals::NotifyBlockTip(state, index, verification_progress);
    // Tested after the signal, so the stopping block is still shown. With a stop height of 100,
    // tip 99 continues, while 100 and 101 interrupt.
    if (m_stop_height != 0 && index.nHeight >= m_stop_height) {
        if (!m_request_shutdown()) LogError("Failed to send shutdown signal after reaching stop height\n");
        return kernel::Interrupted{};
    }
    return {};
}

void KernelNotifications::MarkChainstateLoaded(bool loaded)
{
    MutexLockScope lock{m_tip_block_mutex};
    m_chainstate_loaded = loaded;
    // Without this, a wait for a first tip would return at once on the old state's hash.
    if (!loaded) m_last_tip_hash.reset();
    m_tip_changed.notify_all();
}

void KernelNotifications::headerTipUpdated(SynchronizationState state, int64_t height, int64_t timestamp,
                                           bool presync)
{
    NodeUiSignals::NotifyHeaderTip(state, height, timestamp, presync);
}

void KernelNotifications::progressUpdated(bilingual_str title, int progress_percent, bool resume_possible)
{
    NodeUiSignals::ProgressUpdate(title.localized_text, progress_percent, resume_possible);
}

void KernelNotifications::warningRaised(kernel::KernelWarning id, const bilingual_str& message)
{
    if (m_warning_registry.Raise(id, message) && m_alert_notify) m_alert_notify(message.source_text);
}

void KernelNotifications::warningCleared(kernel::KernelWarning id)
{
    m_warning_registry.Clear(id);
}

void KernelNotifications::flushFailed(const bilingual_str& message)
{
    AbortNode(m_request_shutdown, m_exit_code, message, &m_warning_registry);
}

void KernelNotifications::fatalErrorOccurred(const bilingual_str& message)
{
    // Static, so both branches below are lasting objects of one type and the choice passes a
    // reference, not a temporary copy.
    static const std::function<bool()> no_request;
    AbortNode(m_abort_requests_shutdown ? m_request_shutdown : no_request, m_exit_code, message,
              &m_warning_registry);
}

void ApplyArgsManOptions(const ArgsManager& args, KernelNotifications& notifications)
{
    // Saturates, so a huge height never wraps to one that stops at once.
    notifications.m_stop_height = args.Int32OptionOr("-stopatheight", notifications.m_stop_height);
}

} // namespace node
