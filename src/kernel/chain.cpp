/*
 * Builds the block description passed to chain clients from an index entry, block data, both or
 * neither.
 */
#include <kernel/chain.h>

#include <chain.h>
#include <uint256.h>
#include <util/sync.h>
#include <validation.h>

namespace kernel {

interfaces::BlockInfo BuildBlockInfo(const CBlockIndex* index, const CBlock* data)
{
    // Static because the result may go on referring to this hash after the function has returned.
    static const uint256 no_hash{};
    interfaces::BlockInfo info{index ? *index->phashBlock : no_hash};
    if (index) {
        info.prev_hash = index->pprev ? index->pprev->phashBlock : nullptr;
        info.height = index->nHeight;
        info.chain_time_max = index->GetBlockTimeMax();
        MutexLockScope lock{cs_main};
        info.file_number = index->nFile;
        info.data_pos = index->nBlockDataPos;
    }
    info.data = data;
    return info;
}

} // namespace kernel
