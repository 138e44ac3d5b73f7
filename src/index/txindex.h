#ifndef QUENDAL_INDEX_TXINDEX_H
#define QUENDAL_INDEX_TXINDEX_H

#include <index/base.h>
#include <index/disktxpos.h>
#include <primitives/transaction.h>
#include <util/expected.h>

#include <memory>
#include <optional>
#include <string>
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

    /** The transaction and the hash of its block, which may be off the
     *  active chain (the caller decides); nothing when unknown, or when no
     *  block the node keeps holds it where its entry says (an entry of a
     *  block forgotten in an unclean stop); an error naming the block when
     *  the data stored there cannot be read or does not match its header.
     *  Reads about one transaction, whatever the block's size. Safe from any
     *  thread. */
    util::Expected<std::optional<TxAtPos>, std::string> FindTx(const Txid& txid) const;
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
