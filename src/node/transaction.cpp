#include <node/transaction.h>

#include <chain.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <txmempool.h>

namespace node {

CTransactionRef LookupTransaction(const CBlockIndex* block_index, const CTxMemPool* mempool, const Txid& txid,
                                  uint256& hash_block, const BlockManager& blockman)
{
    if (mempool && !block_index) {
        if (CTransactionRef tx{mempool->get(txid)}) return tx;
    }
    if (!block_index) return nullptr;
    CBlock block;
    if (!blockman.ReadBlock(block, *block_index)) return nullptr;
    for (const CTransactionRef& tx : block.vtx) {
        if (tx->GetHash() == txid) {
            hash_block = block_index->GetBlockHash();
            return tx;
        }
    }
    return nullptr;
}

} // namespace node
