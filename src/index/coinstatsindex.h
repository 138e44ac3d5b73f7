#ifndef QUENDAL_INDEX_COINSTATSINDEX_H
#define QUENDAL_INDEX_COINSTATSINDEX_H

#include <arith_uint256.h>
#include <consensus/amount.h>
#include <crypto/muhash.h>
#include <index/base.h>
#include <kernel/coinstats.h>
#include <serialize.h>
#include <uint256.h>

#include <memory>
#include <optional>

class CBlockIndex;

/** The UTXO-set statistics after every block of the chain, with a MuHash of
 *  the set ("-coinstatsindex"). A running state is kept on the thread that
 *  drives the index and rolled back with the undo data on reorganisations;
 *  StatsForBlock reads only the database and is safe from any thread. */
class CoinStatsIndex final : public BaseIndex
{
public:
    CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, size_t cache_size, bool memory_only = false,
                   bool wipe = false);
    ~CoinStatsIndex() override;

    /** The statistics after block_index; none when the index has no record of it. */
    std::optional<kernel::CCoinsStats> StatsForBlock(const CBlockIndex& block_index) const;

    bool AllowPrune() const override { return true; }
    IndexDataNeeds CustomOptionsFlag() const override
    {
        return {.connect_undo_data = true, .disconnect_data = true, .disconnect_undo_data = true};
    }
    //! The running set hash is stored for the best block only.
    bool StateOnlyAtBestBlock() const override { return true; }

    /** The per-block record (192 bytes). */
    struct DBVal {
        uint256 muhash;
        uint64_t transaction_output_count{0};
        uint64_t bogo_size{0};
        CAmount total_amount{0};
        CAmount total_subsidy{0};
        arith_uint256 total_prevout_spent_amount{0};
        arith_uint256 total_new_outputs_ex_coinbase_amount{0};
        arith_uint256 total_coinbase_amount{0};
        CAmount total_unspendables_genesis_block{0};
        CAmount total_unspendables_bip30{0};
        CAmount total_unspendables_scripts{0};
        CAmount total_unspendables_unclaimed_rewards{0};

        template <typename Stream>
        void Serialize(Stream& s) const;
        template <typename Stream>
        void Unserialize(Stream& s);
    };

protected:
    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomCommit(CDBBatch& batch) override;
    bool CustomRemove(const interfaces::BlockInfo& block) override;
    IndexDatabase& GetIndexDB() const override { return *m_db; }

private:
    bool RevertBlock(const interfaces::BlockInfo& block);
    //! Applies (or, reverting, takes back) the block's outputs and spends to the running set hash.
    void ApplyBlockToSet(const interfaces::BlockInfo& block, bool revert, DBVal* totals);
    DBVal RunningTotals();
    CAmount BlockSubsidy(int height) const;
    void LoadTotals(const DBVal& totals);

    std::unique_ptr<IndexDatabase> m_db;
    MuHash3072 m_muhash;
    DBVal m_totals;
    uint256 m_current_block_hash;
};

/** The node's coin statistics index; null unless -coinstatsindex. */
extern std::unique_ptr<CoinStatsIndex> g_coin_stats_index;

#endif // QUENDAL_INDEX_COINSTATSINDEX_H
