#ifndef QUENDAL_KERNEL_COINSTATS_H
#define QUENDAL_KERNEL_COINSTATS_H

// Statistics of a whole UTXO set: counts, the size measure, the amount and
// an optional set hash. The per-coin serialisation here is what both hashes
// consume, so that snapshots and any later index agree on one value.

#include <arith_uint256.h>
#include <consensus/amount.h>
#include <uint256.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class CCoinsView;
class CCoinsViewCursor;
class COutPoint;
class CScript;
class Coin;
class MuHash3072;
namespace node {
class BlockManager;
} // namespace node

namespace kernel {

enum class CoinStatsHashType {
    SerializedHash, //!< SHA-256d over every coin in database order: "hash_serialized_3"
    MuHash,         //!< order-independent set hash: "muhash"
    None,
};

struct CCoinsStats {
    int height{0};
    uint256 block_hash{};
    //! Transactions with at least one unspent output.
    uint64_t transaction_count{0};
    uint64_t output_count{0};
    uint64_t bogo_size{0};
    //! All zero for CoinStatsHashType::None.
    uint256 utxo_hash{};
    uint64_t disk_size{0};
    //! Empty once the sum would leave the signed 64-bit range.
    std::optional<CAmount> total_amount{0};
    uint64_t coins_count{0};
    //! Set when the figures come from the coin statistics index.
    bool from_index{false};

    // Filled only by the coin statistics index; zero from a scan.
    CAmount total_subsidy{0};
    CAmount total_unspendables_genesis_block{0};
    CAmount total_unspendables_bip30{0};
    CAmount total_unspendables_scripts{0};
    CAmount total_unspendables_unclaimed_rewards{0};
    arith_uint256 total_prevout_spent_amount{0};
    arith_uint256 total_new_outputs_ex_coinbase_amount{0};
    arith_uint256 total_coinbase_amount{0};

    CCoinsStats() = default;
    CCoinsStats(int block_height, const uint256& hash) : height{block_height}, block_hash{hash} {}
};

/** 50 plus the script length: the storage-independent size of one output. */
uint64_t UtxoBogoSize(const CScript& script_pub_key);

void MuHashInsertCoin(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin);
void MuHashRemoveCoin(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin);

/** Walks every coin of view once. The statistics describe the view's best
 *  block; nothing when it has none or blockman's index does not hold it, and
 *  nothing on an unreadable record.
 *  interruption_point (may be empty) is called once per coin; whatever it
 *  throws ends the walk and reaches the caller. Takes cs_main only to open
 *  the cursor. */
std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsView* view,
                                            node::BlockManager& blockman,
                                            const std::function<void()>& interruption_point = {});

/** The walk itself over cursor (not null), with hash_obj one of HashWriter,
 *  MuHash3072 or std::nullptr_t for no hash. False on an unreadable record. */
template <typename T>
bool ComputeUTXOStats(CCoinsView* view, CCoinsStats& stats, T hash_obj,
                      const std::function<void()>& interruption_point, std::unique_ptr<CCoinsViewCursor> pcursor);

} // namespace kernel

#endif // QUENDAL_KERNEL_COINSTATS_H
