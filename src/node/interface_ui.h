#ifndef QUENDAL_NODE_INTERFACE_UI_H
#define QUENDAL_NODE_INTERFACE_UI_H

#include <util/translation.h>

#include <boost/signals2/connection.hpp>

#include <functional>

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
};

#endif // QUENDAL_NODE_INTERFACE_UI_H
