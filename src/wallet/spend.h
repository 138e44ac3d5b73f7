#ifndef QUENDAL_WALLET_SPEND_H
#define QUENDAL_WALLET_SPEND_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <primitives/transaction.h>
#include <random/random.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <util/result.h>
#include <wallet/coinselection.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletconstants.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

class CCoinControl;
class CWallet;
struct CRecipient;

//! Upper bound of a transaction's size once signed; both -1 when some input
//! cannot be bounded.
struct SignedTxSize {
    int64_t vsize{-1};
    int64_t weight{-1};
};

// Size bounds of signed inputs and transactions, from the descriptors that
// spend each previous output. They sign nothing and raise nothing: an input
// that cannot be bounded gives -1. Callers hold the wallet's lock.

//! The descriptor that spends script, inferred from the wallet's solving
//! data for it and, when given, the coin control's extra solving data.
std::unique_ptr<Descriptor> InferSpendDescriptor(const CWallet& wallet, const CCoinControl* coin_control,
                                                 const CScript& script);

//! Weight of input once signed through desc (outpoint, sequence, scriptSig
//! length and witness included). tx_has_witness says whether the
//! transaction carries witness data; without can_grind, and for external
//! pre-selected inputs, signatures are sized at their maximum. Empty when
//! desc cannot say how it is satisfied.
std::optional<int64_t> SignedInputWeight(const Descriptor& desc, const CTxIn* input, const CCoinControl* coin_control,
                                         bool tx_has_witness, bool can_grind);

//! Virtual size of an input spending txout at outpoint, solved with provider
//! alone; -1 without a provider or a bound.
int32_t MaxSignedInputSize(const CTxOut& txout, const COutPoint& outpoint, const SigningProvider* provider,
                           bool can_grind, const CCoinControl* coin_control);
//! The same with the wallet's own solving data for txout.
int32_t MaxSignedInputSize(const CTxOut& txout, const CWallet& wallet, const CCoinControl* coin_control);

//! Size of tx once signed; prev_outputs holds the spent output of each
//! input, in input order. A weight the coin control holds for an input is
//! taken as it is.
SignedTxSize MaxSignedTxSize(const CMutableTransaction& tx, const CWallet& wallet,
                             const std::vector<CTxOut>& prev_outputs, const CCoinControl* coin_control);
SignedTxSize MaxSignedTxSize(const CTransaction& tx, const CWallet& wallet, const std::vector<CTxOut>& prev_outputs,
                             const CCoinControl* coin_control);
//! The same, with each spent output taken from the wallet's transactions or
//! the coin control's external inputs; {-1, -1} when one is in neither.
SignedTxSize MaxSignedTxSize(const CMutableTransaction& tx, const CWallet& wallet, const CCoinControl* coin_control);
SignedTxSize MaxSignedTxSize(const CTransaction& tx, const CWallet& wallet, const CCoinControl* coin_control);

// Spendable outputs. Callers hold the wallet's lock.

/** The candidates of one scan, by output type. */
struct OutputsByType {
    std::map<OutputType, std::vector<COutput>> coins;
    //! Sum of the nominal values.
    CAmount total_amount{0};
    //! Sum of the effective values of the outputs that have one.
    std::optional<CAmount> total_effective_amount;

    void Append(OutputType type, const COutput& output);
    size_t Size() const;
    std::optional<CAmount> GetEffectiveTotalAmount() const { return total_effective_amount; }
    //! Every output, by ascending type, each type in stored order.
    std::vector<COutput> Flatten() const;
};

//! Shuffles each type's outputs on its own.
void ShuffleGroupedOutputs(OutputsByType& outputs, FastRandomContext& rng);

/** Which outputs a scan keeps, and when it may stop early. */
struct OutputFilter {
    CAmount min_amount{1};
    CAmount max_amount{MAX_MONEY};
    //! Stop once the kept total reaches this; MAX_MONEY never stops.
    CAmount min_sum_amount{MAX_MONEY};
    //! Stop once this many are kept; 0 never stops.
    uint64_t max_count{0};
    bool include_immature_coinbase{false};
    bool skip_locked{true};
    //! Keep version-3 parents and others apart, as the coin control's version demands.
    bool check_version_trucs{true};
};

/** The wallet's unspent outputs that coin_control and filter let a
 *  transaction spend, priced at feerate (with their ancestors' bump fees)
 *  when one is given. Pre-selected inputs are left out. */
OutputsByType CollectAvailableOutputs(const CWallet& wallet, const CCoinControl* coin_control,
                                      std::optional<FeeRate> feerate, const OutputFilter& filter = {});

/** The output whose payment the chain of change at outpoint descends from;
 *  outpoint's transaction must be the wallet's (NonFatalCheckError otherwise). */
const CTxOut& FindNonChangeParentOutput(const CWallet& wallet, const COutPoint& outpoint);

/** Spendable outputs, locked ones too, under the address of the payment
 *  they descend from. */
std::map<AddressDestination, std::vector<COutput>> ListCoinsByAddress(const CWallet& wallet);

// Output groups.

/** One rung of the selection ladder. */
struct LadderStep {
    EligibilityFilter filter;
    //! Outputs of different types may be combined on this rung.
    bool mix_output_types{true};
};

/** Packs outputs into groups (one per output, or per script of at most
 *  OUTPUT_GROUP_MAX_ENTRIES when params avoid partial spends) and files each
 *  under every rung's filter that accepts it; groups no rung takes go to
 *  discarded. */
GroupsByFilter BuildOutputGroups(const CWallet& wallet, const OutputsByType& outputs, const SelectionParams& params,
                                 const std::vector<LadderStep>& ladder, std::vector<OutputGroup>& discarded);

/** The groups of BuildOutputGroups, packed once and filed under one filter
 *  when asked, so that rungs never reached cost nothing. */
class PreparedGroups
{
public:
    PreparedGroups(const CWallet& wallet, const OutputsByType& outputs, const SelectionParams& params,
                   const std::vector<LadderStep>& ladder);

    //! Appends the groups no rung's filter takes, in packing order.
    void AppendDiscarded(std::vector<OutputGroup>& discarded) const;
    //! The groups filter takes, as BuildOutputGroups files them; false, with
    //! filed untouched, when it takes none. For selection, the lists over
    //! all types stay empty when only one type has groups, as
    //! SelectPerOutputType then never reads them.
    bool File(const EligibilityFilter& filter, TypedGroups& filed, bool for_selection = false) const;
    //! The distinct filters of the ladder, first rung first.
    const std::vector<EligibilityFilter>& Filters() const { return m_filters; }

private:
    struct Packed {
        OutputGroup group;
        OutputType type;
        bool insert_positive;
        bool insert_mixed;
        //! The last group of a script that fills several.
        bool partial;
    };
    bool Takes(const Packed& packed, const EligibilityFilter& filter) const;

    std::vector<EligibilityFilter> m_filters;
    std::vector<Packed> m_packed;
};

//! Outputs one group of a script holds at most.
inline constexpr size_t OUTPUT_GROUP_MAX_ENTRIES{100};

// The selection driver. Failures carry the message a user sees; an empty
// message means too little money under the rules.

//! Default of -walletrejectlongchains.
//! Weight cap of a version-3 transaction that spends unconfirmed outputs.
inline constexpr int32_t TRUC_CHILD_MAX_WEIGHT{4000};

/** The coin control's pre-selected inputs, priced at the target rate. */
util::Result<OutputsByType> CollectPresetInputs(const CWallet& wallet, const CCoinControl& coin_control,
                                                const SelectionParams& params);

/** The inputs that fund target: the preset ones, and automatic ones when
 *  they are allowed and needed. */
util::Result<SelectionResult> SelectInputs(const CWallet& wallet, OutputsByType& available,
                                           const OutputsByType& preset, CAmount target,
                                           const CCoinControl& coin_control, const SelectionParams& params);

/** The rungs of the eligibility ladder for the wallet's settings, the
 *  node's chain limits and -walletrejectlongchains, strictest first. */
std::vector<LadderStep> SelectionLadder(const CWallet& wallet, const SelectionParams& params);

/** Climbs the eligibility ladder over available until a rung funds target. */
util::Result<SelectionResult> AutoSelectInputs(const CWallet& wallet, OutputsByType& available, CAmount target,
                                               const SelectionParams& params);

/** The least wasteful result over the types one at a time, else over all
 *  types together when mixing is allowed. */
util::Result<SelectionResult> SelectPerOutputType(interfaces::Chain& chain, CAmount target, TypedGroups& groups,
                                                  const SelectionParams& params, bool allow_mixed_output_types);

/** Runs the solvers over one set of group lists; the least wasteful result. */
util::Result<SelectionResult> RunSelectionAlgorithms(interfaces::Chain& chain, CAmount target, GroupLists& groups,
                                                     const SelectionParams& params);

// Transaction creation.

/** A built transaction. */
struct CreatedTransactionResult {
    CTransactionRef transaction;
    CAmount fee_paid;
    FeeEstimateDetail fee_calculation;
    std::optional<uint32_t> change_position;
    //! The change destination the build reserved, to be given back when the
    //! transaction is not committed.
    std::optional<KeptDestination> kept_change;
};

//! Lock times below this are block heights.
inline constexpr uint32_t LOCKTIME_HEIGHT_THRESHOLD{500000000};
//! A tip older than this many seconds turns anti-fee-sniping off.
inline constexpr int64_t MAX_ANTI_FEE_SNIPING_TIP_AGE{8 * 60 * 60};
//! Weight bounds a caller may set on a transaction.
inline constexpr int32_t MIN_STANDARD_TX_WEIGHT{260};
inline constexpr int32_t MAX_BUILT_TX_WEIGHT{400000};
//! Virtual size assumed for spending change that cannot be sized.
inline constexpr int32_t DUMMY_NESTED_P2WPKH_INPUT_SIZE{91};

/** Builds a transaction paying recipients; change goes to change_pos when
 *  given. Takes the wallet's lock. Tries a build that avoids partial spends
 *  too, when -maxapsfee allows it, and keeps the cheaper one within it. */
util::Result<CreatedTransactionResult> CreateSpendTransaction(CWallet& wallet, const std::vector<CRecipient>& recipients,
                                                              std::optional<uint32_t> change_pos,
                                                              const CCoinControl& coin_control, bool sign = true);

/** One build of CreateSpendTransaction; the caller holds the wallet's lock. */
util::Result<CreatedTransactionResult> CreateTransactionInternal(CWallet& wallet,
                                                                 const std::vector<CRecipient>& recipients,
                                                                 std::optional<uint32_t> change_pos,
                                                                 const CCoinControl& coin_control, bool sign);

/** Funds tx, whose inputs are given and whose outputs are the recipients:
 *  its inputs become pre-selected ones (external ones when the wallet does
 *  not own them), its version and lock time are kept. Unsigned. With
 *  lock_inputs, the inputs of the result are locked in memory. */
util::Result<CreatedTransactionResult> FundTransactionInputs(CWallet& wallet, const CMutableTransaction& tx,
                                                             const std::vector<CRecipient>& recipients,
                                                             std::optional<uint32_t> change_pos, bool lock_inputs,
                                                             CCoinControl coin_control);

/** Whether the block is recent enough, and the node past its initial
 *  download, for anti-fee-sniping; the block must be known to the chain. */
bool IsCurrentForAntiFeeSniping(interfaces::Chain& chain, const uint256& block_hash);

/** Sets tx's lock time to block_height, now and then a little below it,
 *  when the block is recent and the node is past its initial download; else
 *  0. tx has an input and non-final sequences. */
void ApplyAntiFeeSniping(CMutableTransaction& tx, FastRandomContext& rng, interfaces::Chain& chain,
                         const uint256& block_hash, int block_height);

} // namespace wallet

#endif // QUENDAL_WALLET_SPEND_H
