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

/** Owns the process's signing context: creates and randomizes it on
 *  construction, destroys it on destruction. At most one exists at a time,
 *  so a replacement must release the old one before making the new one.
 *  Construct and destroy only while no other thread uses keys. */
class KeyContext
{
public:
    KeyContext();
    ~KeyContext();
    KeyContext(const KeyContext&) = delete;
    KeyContext& operator=(const KeyContext&) = delete;
};

} // namespace kernel

#endif // QUENDAL_KERNEL_CONTEXT_H
