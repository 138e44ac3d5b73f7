#ifndef QUENDAL_KERNEL_MEMPOOL_OPTIONS_H
#define QUENDAL_KERNEL_MEMPOOL_OPTIONS_H

#include <policy/feerate.h>
#include <policy/policy.h>

#include <cstdint>
#include <optional>

class ValidationSignals;

namespace kernel {

static constexpr int64_t DEFAULT_MAX_MEMPOOL_SIZE_MB{300};
static constexpr unsigned int DEFAULT_MEMPOOL_EXPIRY_HOURS{336};
static constexpr uint32_t DEFAULT_CLUSTER_LIMIT{64};
static constexpr int64_t DEFAULT_CLUSTER_SIZE_LIMIT_KVB{101};
static constexpr int64_t DEFAULT_ANCESTOR_LIMIT{25};
static constexpr int64_t DEFAULT_DESCENDANT_LIMIT{25};
static constexpr bool DEFAULT_ACCEPT_NON_STD_TXN{false};
static constexpr bool DEFAULT_PERSIST_V1_DAT{false};

/** Size limits of the pool's clusters and of a transaction's relatives. */
struct PoolLimits {
    uint32_t cluster_count_max{DEFAULT_CLUSTER_LIMIT};
    int64_t cluster_vbytes_max{DEFAULT_CLUSTER_SIZE_LIMIT_KVB * 1000};
    int64_t ancestor_count_max{DEFAULT_ANCESTOR_LIMIT};
    int64_t descendant_count_max{DEFAULT_DESCENDANT_LIMIT};
};

/** Every setting of the transaction pool. The pool keeps a copy made at its
 *  construction; later changes to the source do not reach it. */
struct MemPoolOptions {
    //! Run the consistency check on one call in N; 0 never.
    int32_t consistency_check_ratio{0};
    int64_t max_pool_bytes{DEFAULT_MAX_MEMPOOL_SIZE_MB * 1'000'000};
    //! Seconds an entry may stay before it expires.
    int64_t entry_expiry{int64_t{DEFAULT_MEMPOOL_EXPIRY_HOURS} * 60 * 60};
    FeeRate incremental_feerate{DEFAULT_INCREMENTAL_RELAY_FEE, 1000};
    FeeRate relay_floor_feerate{DEFAULT_MIN_RELAY_TX_FEE, 1000};
    FeeRate dust_feerate{DEFAULT_DUST_RELAY_FEE, 1000};
    //! Byte budget of null-data outputs per transaction; empty when none are relayed.
    std::optional<uint32_t> datacarrier_max_bytes{DEFAULT_DATACARRIER_BYTES};
    bool allow_bare_multisig{DEFAULT_PERMIT_BAREMULTISIG};
    bool standard_only{!DEFAULT_ACCEPT_NON_STD_TXN};
    //! Write the pool file in format 1 (no obfuscation key).
    bool write_v1_file{DEFAULT_PERSIST_V1_DAT};
    PoolLimits pool_limits{};
    //! Publisher of the pool's events; may be null, then none are raised.
    ValidationSignals* signals{nullptr};
};

} // namespace kernel

#endif // QUENDAL_KERNEL_MEMPOOL_OPTIONS_H
