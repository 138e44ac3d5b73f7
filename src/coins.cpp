#include <coins.h>

#include <consensus/consensus.h>
#include <memusage.h>
#include <serialize.h>

size_t Coin::DynamicMemoryUsage() const
{
    return HeapAllocationUsage(out.scriptPubKey.allocated_memory());
}

const Coin coinEmpty;

// The bound follows from the weight, so the two are initialised in this order.
const size_t MIN_TRANSACTION_OUTPUT_WEIGHT{WITNESS_SCALE_FACTOR * ::GetSerializeSize(CTxOut())};
const size_t MAX_OUTPUTS_PER_BLOCK{MAX_BLOCK_WEIGHT / MIN_TRANSACTION_OUTPUT_WEIGHT};
