#ifndef QUENDAL_KERNEL_CONTEXT_H
#define QUENDAL_KERNEL_CONTEXT_H

namespace kernel {

/** Process-wide kernel set-up. The first construction in a process chooses the
 *  hash and cipher routines for this processor (each guarded by its
 *  self-test), logs the choices and seeds the random generator; later ones do
 *  nothing. Holds no data; safe to construct from any thread. */
struct Context {
    Context();
};

} // namespace kernel

#endif // QUENDAL_KERNEL_CONTEXT_H
