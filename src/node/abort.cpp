#include <node/abort.h>

#include <logging/logging.h>
#include <node/interface_ui.h>
#include <node/warnings.h>

namespace node {

void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
               const bilingual_str& message, Warnings* warnings)
{
    if (warnings) warnings->Raise(Warning::FatalInternalError, message);
    NodeUiSignals::InitError(ConcatBilingual(
        TranslateToBilingual(TranslatableText("A fatal internal error occurred, see debug.log for details: ")), message));
    exit_status.store(1);
    if (shutdown_request && !shutdown_request()) LogError("Failed to send shutdown signal\n");
}

} // namespace node
