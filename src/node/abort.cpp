#include <node/abort.h>

#include <logging/logging.h>
#include <node/interface_ui.h>
#include <node/warnings.h>

#include <algorithm>

namespace node {

namespace {

// True when the registry already holds this very message: a failing disk
// fails every later write the same way, and the user is told once.
bool AlreadyReported(Warnings* warnings, const bilingual_str& message)
{
    if (!warnings || warnings->Raise(Warning::FatalInternalError, message)) return false;
    const auto active{warnings->ActiveMessages()};
    return std::ranges::any_of(active, [&](const bilingual_str& m) { return m.source_text == message.source_text; });
}

} // namespace

void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
               const bilingual_str& message, Warnings* warnings)
{
    if (AlreadyReported(warnings, message)) {
        LogError("Fatal internal error again: %s\n", message.source_text);
    } else {
        NodeUiSignals::InitError(ConcatBilingual(
            TranslateToBilingual(TranslatableText("A fatal internal error occurred, see debug.log for details: ")),
            message));
    }
    exit_status.store(1);
    if (shutdown_request && !shutdown_request()) LogError("Failed to send shutdown signal\n");
}

} // namespace node
