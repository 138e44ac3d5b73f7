#ifndef QUENDAL_INDEX_TXINDEX_H
#define QUENDAL_INDEX_TXINDEX_H

#include <index/base.h>
#include <index/disktxpos.h>
#include <primitives/transaction.h>

#include <memory>
#include <utility>
#include <vector>

/** Transaction id → position in the block files, for every transaction of
 *  the chain after the genesis block ("-txindex"). Entries are never
 *  deleted: a transaction mined again points at its latest block. */
class TxIndex : public BaseIndex
{
public:
    TxIndex(std::unique_ptr<interfaces::Chain> chain, size_t cache_size, bool memory_only = false, bool wipe = false);
    ~TxIndex() override;

    /** The transaction and the hash of the block it was read from; false when
     *  unknown or unreadable (the latter logged). Safe from any thread. */
    bool FindTx(const Txid& txid, uint256& block_hash, CTransactionRef& tx) const;
    /** False when absent or unreadable. */
    bool ReadTxPosition(const Txid& txid, TxFilePos& pos) const;
    /** Writes the entries in one batch. */
    bool WriteBlockPositions(const std::vector<std::pair<Txid, TxFilePos>>& positions);

    bool AllowPrune() const override { return false; }

protected:
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    IndexDatabase& GetIndexDB() const override { return *m_db; }

private:
    const std::unique_ptr<IndexDatabase> m_db;
};

/** The node's transaction index; null unless -txindex. */
extern std::unique_ptr<TxIndex> g_txindex;

#endif // QUENDAL_INDEX_TXINDEX_H
