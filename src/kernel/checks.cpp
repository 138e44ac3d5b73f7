/*
 * Turns a failed self-check of the random generator into an error result; success carries no
 * value.
 */
#include <kernel/checks.h>

#include <random/random.h>
#include <util/translation.h>

namespace kernel {

util::Result<void> RunKernelSanityChecks(const Context&)
{
    if (!RandomSelfCheck()) {
        return util::Error{BilingualFromString("OS cryptographic RNG sanity check failure. Aborting.")};
    }
    return {};
}

} // namespace kernel
