/*
 * Sets up the process-wide shutdown signal and gives a node context the callbacks that request a
 * shutdown or abort after a failed write.
 */
#include <node/context.h>

#include <addrman.h>
#include <banman.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/mining.h>
#include <kernel/context.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/abort.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <policy/fees.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/scheduler.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

std::optional<util::SignalInterrupt> g_shutdown;

namespace node {

// Defined here, where the member types are complete: unique_ptr cannot destroy a type that is only
// forward-declared.
NodeContext::NodeContext() = default;
NodeContext::~NodeContext() = default;

void InitContext(NodeContext& node)
{
    Assert(!g_shutdown);
    g_shutdown.emplace();
    node.args = &g_option_store;
    node.shutdown_signal = &*g_shutdown;
    node.shutdown_request = [&node] {
        // The signal is raised before the waiters are woken, so a woken waiter finds it set.
        const bool raised{Assert(node.shutdown_signal)->SignalShutdownRequest()};
        // Without this a start-up waiting for its first tip would only see
        // the request once a block connects, which may be never.
        if (node.notifications) {
            MutexLockScope lock{node.notifications->m_tip_block_mutex};
            node.notifications->m_tip_changed.notify_all();
        }
        return raised;
    };
}

std::function<void(const std::string&)> WriteFailureHandler(NodeContext& node)
{
    // Captures the context by reference, so it must outlive the handler; its members are read when
    // a write fails, not now.
    return [&node](const std::string& message) {
        AbortNode(node.shutdown_request, node.exit_code, BilingualFromString(message), node.warnings.get());
    };
}

} // namespace node
