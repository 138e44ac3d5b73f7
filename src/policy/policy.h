#ifndef QUENDAL_POLICY_POLICY_H
#define QUENDAL_POLICY_POLICY_H

// Relay policy: the stateless rules a consensus-valid transaction must also
// meet to enter the pool, and the size measures shared by the pool, mining and
// RPC. Every function is pure and re-entrant; none logs.

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/verify_flags.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CCoinsViewCache;

static constexpr int32_t STANDARD_TX_VERSION_MIN{1};
static constexpr int32_t STANDARD_TX_VERSION_MAX{3};
static constexpr int32_t STANDARD_TX_WEIGHT_LIMIT{400000};
static constexpr unsigned int STANDARD_TX_NONWITNESS_SIZE_MIN{65};
static constexpr int64_t STANDARD_TX_SIGOPS_COST_LIMIT{16000};
static constexpr unsigned int STANDARD_SCRIPTSIG_SIZE_LIMIT{1650};
static constexpr unsigned int LEGACY_SIGOPS_PER_TX_LIMIT{2500};
static constexpr unsigned int P2SH_REDEEM_SIGOPS_LIMIT{15};
static constexpr unsigned int BARE_MULTISIG_KEYS_LIMIT{3};
static constexpr unsigned int DUST_OUTPUTS_PER_TX_LIMIT{1};
static constexpr int32_t DUST_SPEND_SIZE_LEGACY{148};
static constexpr int32_t DUST_SPEND_SIZE_WITNESS{67};
static constexpr unsigned int P2WSH_SCRIPT_SIZE_LIMIT{3600};
static constexpr unsigned int P2WSH_STACK_ITEMS_LIMIT{100};
static constexpr unsigned int P2WSH_STACK_ITEM_SIZE_LIMIT{80};
static constexpr unsigned int TAPSCRIPT_STACK_ITEM_SIZE_LIMIT{80};
static constexpr int64_t WITNESS_SCALE{4};
/** Script checks for relay: every flag up to bit 20 except SIGPUSHONLY. */
static constexpr script_verify_flags STANDARD_POLICY_SCRIPT_FLAGS{0x1FFFDF};

/** Defaults of the relay options, per 1,000 virtual bytes where a rate. */
static constexpr CAmount DEFAULT_DUST_RELAY_FEE{3000};
static constexpr CAmount DEFAULT_INCREMENTAL_RELAY_FEE{100};
static constexpr CAmount DEFAULT_MIN_RELAY_TX_FEE{100};
inline constexpr unsigned int DEFAULT_BYTES_PER_SIGOP{20};
static constexpr bool DEFAULT_ACCEPT_DATACARRIER{true};
static constexpr uint32_t DEFAULT_DATACARRIER_BYTES{100000};
static constexpr bool DEFAULT_PERMIT_BAREMULTISIG{true};

/** Bytes per signature operation in virtual sizes ("-bytespersigop"). A
 *  node-wide setting: written once at start-up before any thread reads it. */
extern uint32_t g_sigop_bytes;

/** The larger of weight and sigop_cost * bytes_per_sigop. */
int64_t SigOpAdjustedWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop);

/** (SigOpAdjustedWeight + 3) / 4: whole virtual bytes, rounded up. */
int64_t VirtualSizeFromWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop);

/** VirtualSizeFromWeight of the transaction's weight. */
int64_t TransactionVirtualSize(const CTransaction& tx, int64_t sigop_cost, uint32_t bytes_per_sigop);

/** The smallest value at which txout is not dust at dust_rate; 0 for an
 *  unspendable output. */
CAmount OutputDustThreshold(const CTxOut& txout, const FeeRate& dust_rate);

/** The output's value is below its dust threshold. */
bool IsDustOutput(const CTxOut& txout, const FeeRate& dust_rate);

/** The indexes of tx's dust outputs, ascending. */
std::vector<uint32_t> ListDustOutputs(const CTransaction& tx, const FeeRate& dust_rate);

/** The transaction's own form meets policy. On false, reason names the first
 *  broken rule; on true it is left as it was. An empty max_datacarrier_bytes
 *  means no null-data output is standard. */
bool CheckTransactionStandard(const CTransaction& tx, const std::optional<uint32_t>& max_datacarrier_bytes,
                              bool permit_bare_multisig, const FeeRate& dust_rate, std::string& reason);

/** False when the inputs' legacy signature operations together exceed
 *  LEGACY_SIGOPS_PER_TX_LIMIT. tx must not be a coinbase. */
bool CheckSigopsBIP54(const CTransaction& tx, const CCoinsViewCache& coins);

/** The spent outputs and the input scripts meet policy. coins holds every
 *  spent coin; a missing one reads as an empty script. */
bool CheckInputsStandard(const CTransaction& tx, const CCoinsViewCache& coins);

/** The witness data meets policy. */
bool CheckWitnessStandard(const CTransaction& tx, const CCoinsViewCache& coins);

/** Some input spends a witness program other than pay-to-anchor, directly or
 *  inside a pay-to-script-hash redeem script: a failed script check may then
 *  stem from a stripped witness. */
bool MayHaveStrippedWitness(const CTransaction& tx, const CCoinsViewCache& coins);

#endif // QUENDAL_POLICY_POLICY_H
