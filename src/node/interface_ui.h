#ifndef QUENDAL_NODE_INTERFACE_UI_H
#define QUENDAL_NODE_INTERFACE_UI_H

#include <kernel/notifications_interface.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <functional>
#include <string>

class CBlockIndex;

//! The node's hub of user-interface signals. Emitting calls every connected
//! callback synchronously on the emitting thread, in connection order.
//! Connecting and emitting are safe from any thread.
class NodeUiSignals
{
public:
    //! Styles of the start-up reports.
    static constexpr unsigned int STYLE_INIT_ERROR{0x10000202};
    static constexpr unsigned int STYLE_INIT_WARNING{0x10000201};

    using MessageBoxFn = std::function<bool(const bilingual_str& message, unsigned int style)>;

    //! Raises the message signal; the last callback's answer, false without one.
    static bool ThreadSafeMessageBox(const bilingual_str& message, unsigned int style);

    //! Appends `fn` to the message signal's callbacks.
    static boost::signals2::connection ConnectThreadSafeMessageBox(MessageBoxFn fn);

    //! Reports a start-up error to the user; always false, so callers can
    //! return its result.
    static bool InitError(const bilingual_str& message);

    //! Reports a start-up warning to the user; the start goes on.
    static void InitWarning(const bilingual_str& message);

    using AlertChangedFn = std::function<void()>;
    using BlockTipFn = std::function<void(SynchronizationState state, const CBlockIndex& tip, double progress)>;
    using HeaderTipFn = std::function<void(SynchronizationState state, int64_t height, int64_t time, bool presync)>;
    using ProgressFn = std::function<void(const std::string& title, int percent, bool resume_possible)>;

    //! The set of active warnings changed.
    static void EmitAlertChanged();
    //! A new active tip, with the estimated share of the chain verified.
    static void EmitBlockTip(SynchronizationState state, const CBlockIndex& tip, double verification_progress);
    //! A new best header, or a step of header pre-synchronisation.
    static void EmitHeaderTip(SynchronizationState state, int64_t height, int64_t time, bool presync);
    //! Progress of a long operation; title is the translated text.
    static void EmitProgress(const std::string& title, int percent, bool resume_possible);

    static boost::signals2::connection ConnectNotifyAlertChanged(AlertChangedFn fn);
    static boost::signals2::connection ConnectNotifyBlockTip(BlockTipFn fn);
    static boost::signals2::connection ConnectNotifyHeaderTip(HeaderTipFn fn);
    static boost::signals2::connection ConnectProgressUpdate(ProgressFn fn);
};

#endif // QUENDAL_NODE_INTERFACE_UI_H
