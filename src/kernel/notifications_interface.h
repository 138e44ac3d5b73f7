#ifndef QUENDAL_KERNEL_NOTIFICATIONS_INTERFACE_H
#define QUENDAL_KERNEL_NOTIFICATIONS_INTERFACE_H

#include <util/translation.h>

#include <cstdint>
#include <variant>

class CBlockIndex;

/** Where the node is in bringing its chain up to date. */
enum class SynchronizationState { INIT_REINDEX = 0, INIT_DOWNLOAD = 1, POST_INIT = 2 };

namespace kernel {

/** Asks the caller to stop the work in progress. */
struct Interrupted {
};
/** Empty (go on) or Interrupted. */
using InterruptResult = std::variant<std::monostate, Interrupted>;

/** Warnings the kernel raises and clears. */
enum class KernelWarning : uint32_t {
    UNKNOWN_NEW_RULES_ACTIVATED = 0,
    LARGE_WORK_INVALID_CHAIN = 1,
};

/** How the validation kernel reports to its host: tips, headers, progress,
 *  warnings and failures that must stop the node. Called from validation
 *  threads; the base bodies do nothing. */
class Notifications
{
public:
    virtual ~Notifications() = default;

    virtual InterruptResult blockTip(SynchronizationState state, CBlockIndex& index, double verification_progress)
    {
        (void)state;
        (void)index;
        (void)verification_progress;
        return {};
    }
    virtual void headerTipUpdated(SynchronizationState state, int64_t height, int64_t timestamp, bool presync)
    {
        (void)state;
        (void)height;
        (void)timestamp;
        (void)presync;
    }
    virtual void progressUpdated(bilingual_str title, int progress_percent, bool resume_possible)
    {
        (void)title;
        (void)progress_percent;
        (void)resume_possible;
    }
    virtual void warningRaised(KernelWarning id, const bilingual_str& message)
    {
        (void)id;
        (void)message;
    }
    virtual void warningCleared(KernelWarning id) { (void)id; }
    /** A flush of the chain state failed; the node must stop. */
    virtual void flushFailed(const bilingual_str& message) { (void)message; }
    /** Data is at risk (full disk, unreadable block); the node must stop. */
    virtual void fatalErrorOccurred(const bilingual_str& message) { (void)message; }
};

} // namespace kernel

#endif // QUENDAL_KERNEL_NOTIFICATIONS_INTERFACE_H
