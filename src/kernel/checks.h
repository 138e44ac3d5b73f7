#ifndef QUENDAL_KERNEL_CHECKS_H
#define QUENDAL_KERNEL_CHECKS_H

#include <util/result.h>

namespace kernel {

struct Context;

//! Checks that the operating system's random generator works; the error
//! "OS cryptographic RNG sanity check failure. Aborting." when it does not.
util::Result<void> RunKernelSanityChecks(const Context& context);

} // namespace kernel

#endif // QUENDAL_KERNEL_CHECKS_H
