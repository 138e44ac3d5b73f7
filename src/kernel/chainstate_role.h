#ifndef QUENDAL_KERNEL_CHAINSTATE_ROLE_H
#define QUENDAL_KERNEL_CHAINSTATE_ROLE_H

namespace kernel {

/** The role of the chain state that raised an event. */
struct ChainstateRole {
    //! Its blocks are fully validated (not a snapshot awaiting validation).
    bool fully_validated{true};
    //! It is the background chain state validating the blocks below a snapshot.
    bool background{false};
};

} // namespace kernel

#endif // QUENDAL_KERNEL_CHAINSTATE_ROLE_H
