#ifndef QUENDAL_INDEX_TXOSPENDERINDEX_H
#define QUENDAL_INDEX_TXOSPENDERINDEX_H

#include <index/base.h>
#include <index/disktxpos.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/expected.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/** The confirmed transaction spending an output, and its block's hash. */
struct TxoSpender {
    CTransactionRef tx;
    uint256 block_hash;
};

/** For every spent output of the chain, where its spending transaction lies
 *  in the block files ("-txospenderindex"). Entries are filed under a
 *  SipHash of the outpoint with a key of this database; collisions are
 *  resolved by reading the candidates. Lookups are safe from any thread. */
class TxoSpenderIndex final : public BaseIndex
{
public:
    TxoSpenderIndex(std::unique_ptr<interfaces::Chain> chain, size_t cache_size, bool memory_only = false,
                    bool wipe = false);
    ~TxoSpenderIndex() override;

    /** The spender of prevout; nothing when unspent; an error text when the
     *  active chain's block that an entry names cannot be read or does not
     *  match its header. Entries that no block of the active chain holds are
     *  passed over and removed. */
    util::Expected<std::optional<TxoSpender>, std::string> FindSpender(const COutPoint& prevout) const;
    /** The transaction starting at pos inside the active chain's block
     *  stored there, with that block's hash; an error text when there is
     *  none, or the block cannot be read or does not match its header. */
    util::Expected<TxoSpender, std::string> ReadSpendingTx(const TxFilePos& pos) const;
    /** The block's spent outpoints with the positions of their spending transactions. */
    static std::vector<std::pair<COutPoint, TxFilePos>> CollectSpends(const interfaces::BlockInfo& block);

    bool AllowPrune() const override { return false; }
    IndexDataNeeds CustomOptionsFlag() const override { return {.disconnect_data = true}; }

protected:
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomRemove(const interfaces::BlockInfo& block) override;
    IndexDatabase& GetIndexDB() const override { return *m_db; }

private:
    //! An entry a lookup passed over; inside_active when an active block is
    //! stored at its position but no transaction of it starts at the offset.
    struct StaleEntry {
        uint64_t hash;
        TxFilePos pos;
        bool inside_active;
    };

    uint64_t OutpointHash(const COutPoint& prevout) const;
    //! The active chain's block that the block index places at pos; a null entry when none. Takes cs_main.
    node::PlacedBlock ActiveBlockPlacedAt(const FlatFilePos& pos) const;
    //! Erases those of entries that no block of the index's own chain can hold.
    void RemoveStaleEntries(const std::vector<StaleEntry>& entries) const;

    std::unique_ptr<IndexDatabase> m_db;
    uint64_t m_siphash_k0{0};
    uint64_t m_siphash_k1{0};
    //! Held while a block's entries are written, and while a lookup removes
    //! stale ones, which it must not do to the block being appended.
    mutable std::mutex m_write_mutex;
    //! The position of the block appended last; guarded by m_write_mutex.
    FlatFilePos m_appended_pos;
};

/** The node's spender index; null unless -txospenderindex. */
extern std::unique_ptr<TxoSpenderIndex> g_txospenderindex;

#endif // QUENDAL_INDEX_TXOSPENDERINDEX_H
