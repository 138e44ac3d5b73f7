#ifndef QUENDAL_KERNEL_CHAIN_H
#define QUENDAL_KERNEL_CHAIN_H

#include <interfaces/chain.h>

class CBlock;
class CBlockIndex;

namespace kernel {

/** The client's view of a block: from index (may be null) and the block data
 *  passed with the event (may be null). Takes cs_main for the file position
 *  when index is given. The result refers to index and data. */
interfaces::BlockInfo BuildBlockInfo(const CBlockIndex* index, const CBlock* data);

} // namespace kernel

#endif // QUENDAL_KERNEL_CHAIN_H
