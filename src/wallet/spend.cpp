/*
 * Bounds how large transactions and inputs can get once signed, by asking the descriptor behind
 * each spent output for its largest satisfaction. The transaction entry points end in one shared
 * sum over fixed fields, outputs and inputs, while the single-input ones convert one input's
 * weight to virtual bytes. Both paths weigh an input through the same function. Failure travels up
 * as an empty optional and turns into -1 at the outer functions.
 */
#include <wallet/spend.h>

#include <consensus/consensus.h>
#include <outputtype.h>
#include <policy/policy.h>
#include <serialize.h>
#include <util/check.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

namespace wallet {
namespace {

// Outpoint (32 + 4) and sequence (4) of every input.
constexpr int64_t INPUT_FIXED_BYTES{32 + 4 + 4};
// Version and lock time.
constexpr int64_t TX_FIXED_BYTES{4 + 4};
// Marker and flag of the witness serialisation.
constexpr int64_t WITNESS_MARKER_WEIGHT{2};

// A descriptor without an output type counts as non-witness, while a type other than LEGACY,
// P2SH_SEGWIT included, counts as witness.
bool IsWitnessDescriptor(const Descriptor& desc)
{
    const std::optional<OutputType> type{desc.OutputTypeOf()};
    return type && *type != OutputType::LEGACY;
}

int64_t WeightToVirtualSize(int64_t weight) { return VirtualSizeFromWeight(weight, 0, 0); }

template <typename Tx>
SignedTxSize MaxSignedSize(const Tx& tx, const CWallet& wallet, const std::vector<CTxOut>& prev_outputs,
                           const CCoinControl* coin_control)
{
    // Descriptors are built per previous output but read by input index further down, so a length
    // mismatch must end here.
    if (!Assume(prev_outputs.size() == tx.vin.size())) return {};
    std::vector<std::unique_ptr<Descriptor>> descs;
    descs.reserve(prev_outputs.size());
    bool has_witness{false};
    for (const CTxOut& txout : prev_outputs) {
        // All descriptors are inferred before any input is weighed, because one witness input
        // changes the weight of the non-witness ones too. A null entry is kept so that indexes
        // stay aligned with tx.vin.
        descs.push_back(InferSpendDescriptor(wallet, coin_control, txout.scriptPubKey));
        if (descs.back() && IsWitnessDescriptor(*descs.back())) has_witness = true;
    }

    int64_t weight{(TX_FIXED_BYTES + GetSizeOfCompactSize(tx.vin.size()) + GetSizeOfCompactSize(tx.vout.size())) *
                   int64_t{WITNESS_SCALE_FACTOR}};
    if (has_witness) weight += WITNESS_MARKER_WEIGHT;
    for (const CTxOut& txout : tx.vout) {
        const uint64_t script_size{txout.scriptPubKey.size()};
        weight += static_cast<int64_t>(8 + GetSizeOfCompactSize(script_size) + script_size) * int64_t{WITNESS_SCALE_FACTOR};
    }
    const bool can_grind{wallet.PrivateKeysEnabled()};
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const CTxIn& input{tx.vin[i]};
        if (coin_control) {
            // Checked before the descriptor, so an input with a held weight does not fail the sum
            // for lack of one.
            if (const std::optional<int64_t> given{coin_control->FindInputWeight(input.prevout)}) {
                weight += *given;
                continue;
            }
        }
        if (!descs[i]) return {};
        const std::optional<int64_t> input_weight{SignedInputWeight(*descs[i], &input, coin_control, has_witness, can_grind)};
        if (!input_weight) return {};
        weight += *input_weight;
    }
    // Rounding up happens once, on the total: 40 fixed + 2 marker + 272 for one input + 248 for
    // two outputs is 562, hence 141 virtual bytes.
    return {WeightToVirtualSize(weight), weight};
}

template <typename Tx>
SignedTxSize MaxSignedSizeLookingUp(const Tx& tx, const CWallet& wallet, const CCoinControl* coin_control)
{
    std::vector<CTxOut> prev_outputs;
    prev_outputs.reserve(tx.vin.size());
    for (const CTxIn& input : tx.vin) {
        if (const CWalletTx* wtx{wallet.FindWalletTx(input.prevout.hash)}) {
            if (input.prevout.n >= wtx->tx->vout.size()) return {};
            prev_outputs.push_back(wtx->tx->vout[input.prevout.n]);
        } else if (std::optional<CTxOut> external{coin_control ? coin_control->FindExternalOutput(input.prevout)
                                                               : std::nullopt}) {
            prev_outputs.push_back(std::move(*external));
        } else {
            return {};
        }
    }
    return MaxSignedSize(tx, wallet, prev_outputs, coin_control);
}

} // namespace

std::unique_ptr<Descriptor> InferSpendDescriptor(const CWallet& wallet, const CCoinControl* coin_control,
                                                 const CScript& script)
{
    MultiSigningProvider provider;
    for (const ScriptPubKeyMan* spkm : wallet.ScriptPubKeyMansForScript(script)) {
        if (std::unique_ptr<SigningProvider> solving{spkm->SolvingProviderFor(script)}) {
            provider.Append(std::move(solving));
        }
    }
    if (coin_control) provider.Append(std::make_unique<FlatSigningProvider>(coin_control->m_solving_data));
    return DescriptorFromScript(script, provider);
}

std::optional<int64_t> SignedInputWeight(const Descriptor& desc, const CTxIn* input, const CCoinControl* coin_control,
                                         bool tx_has_witness, bool can_grind)
{
    // Another party signs an external input; it may not grind its signatures.
    const bool use_max_sig{!can_grind || (coin_control && input && coin_control->IsPresetExternal(input->prevout))};
    const std::optional<int64_t> satisfaction{desc.MaxWitnessWeight(use_max_sig)};
    const std::optional<int64_t> elements{desc.MaxStackElements()};
    if (!satisfaction || !elements) return std::nullopt;

    const bool is_witness{IsWitnessDescriptor(desc)};
    // Satisfaction is in weight units, so a legacy one is divided by four to get scriptSig bytes:
    // 428 gives 107, whose length fits in one byte, while a length of 253 takes three.
    const int64_t script_sig_len_size{
        is_witness ? 1 : static_cast<int64_t>(GetSizeOfCompactSize(static_cast<uint64_t>(*satisfaction / WITNESS_SCALE_FACTOR)))};
    int64_t witness_count_size{0};
    if (is_witness) {
        witness_count_size = GetSizeOfCompactSize(static_cast<uint64_t>(*elements));
    } else if (tx_has_witness) {
        // Once a transaction carries witness data, each input has a stack count, so a non-witness
        // input pays one byte for its zero.
        witness_count_size = 1;
    }
    // Only the first part is scaled, as satisfaction already is a weight. A legacy input with 428
    // in a witness transaction gives (40 + 1) * 4 + 1 + 428 = 593.
    return (INPUT_FIXED_BYTES + script_sig_len_size) * int64_t{WITNESS_SCALE_FACTOR} + witness_count_size + *satisfaction;
}

int32_t MaxSignedInputSize(const CTxOut& txout, const COutPoint& outpoint, const SigningProvider* provider,
                           bool can_grind, const CCoinControl* coin_control)
{
    if (!provider) return -1;
    const std::unique_ptr<Descriptor> desc{DescriptorFromScript(txout.scriptPubKey, *provider)};
    if (!desc) return -1;
    const CTxIn input{outpoint, CScript{}, CTxIn::SEQUENCE_FINAL};
    // Passing true assumes a witness transaction, so a legacy input includes its empty stack
    // count: 593 rounds up to 149 virtual bytes, where 592 would give 148.
    const std::optional<int64_t> weight{SignedInputWeight(*desc, &input, coin_control, true, can_grind)};
    if (!weight) return -1;
    return static_cast<int32_t>(WeightToVirtualSize(*weight));
}

int32_t MaxSignedInputSize(const CTxOut& txout, const CWallet& wallet, const CCoinControl* coin_control)
{
    const std::unique_ptr<SigningProvider> provider{wallet.SigningProviderForScript(txout.scriptPubKey)};
    // The null outpoint ties the bound to the script, not to a particular coin. The local provider
    // outlives the call that borrows it.
    return MaxSignedInputSize(txout, COutPoint{}, provider.get(), wallet.PrivateKeysEnabled(), coin_control);
}

SignedTxSize MaxSignedTxSize(const CMutableTransaction& tx, const CWallet& wallet,
                             const std::vector<CTxOut>& prev_outputs, const CCoinControl* coin_control)
{
    return MaxSignedSize(tx, wallet, prev_outputs, coin_control);
}

SignedTxSize MaxSignedTxSize(const CTransaction& tx, const CWallet& wallet, const std::vector<CTxOut>& prev_outputs,
                             const CCoinControl* coin_control)
{
    return MaxSignedSize(tx, wallet, prev_outputs, coin_control);
}

// Every input's output must be found, even when the coin control holds that input's weight,
// because outputs are gathered before any weight is read.
SignedTxSize MaxSignedTxSize(const CMutableTransaction& tx, const CWallet& wallet, const CCoinControl* coin_control)
{
    return MaxSignedSizeLookingUp(tx, wallet, coin_control);
}

SignedTxSize MaxSignedTxSize(const CTransaction& tx, const CWallet& wallet, const CCoinControl* coin_control)
{
    return MaxSignedSizeLookingUp(tx, wallet, coin_control);
}

} // namespace wallet
