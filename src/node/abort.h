#ifndef QUENDAL_NODE_ABORT_H
#define QUENDAL_NODE_ABORT_H

#include <util/translation.h>

#include <atomic>
#include <functional>

namespace node {

class Warnings;

/** The node's way out when it cannot go on safely: raises the fatal-error
 *  warning in warnings (when given), tells the user, stores 1 in
 *  exit_status and, when shutdown_request is set, asks the node to stop.
 *  Safe from any thread. */
void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
               const bilingual_str& message, Warnings* warnings);

} // namespace node

#endif // QUENDAL_NODE_ABORT_H
