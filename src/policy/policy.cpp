/*
 * Computes virtual sizes and dust thresholds, and decides whether a transaction's form, inputs and
 * witnesses are standard for relay. CheckTransactionStandard needs the transaction alone, while
 * the input and witness checks look up the spent outputs in a coins view. Pay-to-script-hash
 * inputs share one helper that runs the input script to recover the redeem script. Apart from the
 * global below, which no function here reads, nothing is kept between calls; limits that vary come
 * in as parameters.
 */
#include <policy/policy.h>

#include <coins.h>
#include <core_io.h>
#include <script/interpreter.h>
#include <script/script_template.h>
#include <serialize.h>
#include <util/check.h>

#include <algorithm>

uint32_t g_sigop_bytes{DEFAULT_BYTES_PER_SIGOP};

// The larger of the real weight and the weight charged for signature operations. Weight 400 with a
// sigop cost of 80 at 20 bytes each gives max(400, 1600) = 1600.
int64_t SigOpAdjustedWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    return std::max(weight, sigop_cost * int64_t{bytes_per_sigop});
}

int64_t VirtualSizeFromWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    // Adding the scale less one rounds up: at the witness scale of 4, weight 561 gives 564 / 4 =
    // 141, where plain division would give 140.
    return (SigOpAdjustedWeight(weight, sigop_cost, bytes_per_sigop) + WITNESS_SCALE - 1) / WITNESS_SCALE;
}

int64_t TransactionVirtualSize(const CTransaction& tx, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    return VirtualSizeFromWeight(TransactionWeight(tx), sigop_cost, bytes_per_sigop);
}

CAmount OutputDustThreshold(const CTxOut& txout, const FeeRate& dust_rate)
{
    const CScript& script{txout.scriptPubKey};
    // Such outputs can never be spent, so no spending cost applies. A threshold of 0 means that
    // even a zero value is not dust.
    if ((!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SCRIPT_SIZE) return 0;
    // Serialized output: 8 bytes of value, the length prefix and the script. A 22-byte witness
    // key-hash script gives 8 + 1 + 22 = 31, to which the assumed size of the spending input is
    // added.
    int32_t size{static_cast<int32_t>(8 + GetSizeOfCompactSize(script.size()) + script.size())};
    int version;
    std::vector<uint8_t> program;
    size += script.MatchWitnessProgram(version, program) ? DUST_SPEND_SIZE_WITNESS : DUST_SPEND_SIZE_LEGACY;
    return dust_rate.FeeForSize(size);
}

bool IsDustOutput(const CTxOut& txout, const FeeRate& dust_rate)
{
    // Strictly below: a value equal to the threshold is not dust.
    return txout.nValue < OutputDustThreshold(txout, dust_rate);
}

std::vector<uint32_t> ListDustOutputs(const CTransaction& tx, const FeeRate& dust_rate)
{
    std::vector<uint32_t> dust;
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        if (IsDustOutput(tx.vout[i], dust_rate)) dust.push_back(i);
    }
    return dust;
}

namespace {

//! An output script's kind as relay sees it: bare multisig counts as multisig
//! only within its key limits, else it is nonstandard.
ScriptTemplate OutputKind(const CScript& script)
{
    std::vector<std::vector<uint8_t>> solutions;
    const ScriptTemplate kind{MatchScriptTemplate(script, solutions)};
    if (kind == ScriptTemplate::MULTISIG) {
        // For multisig the first solution holds the required signatures and the last the number of
        // keys, one byte each. A 2-of-1 script fails on m > n.
        const int m{solutions.front()[0]};
        const int n{solutions.back()[0]};
        if (n < 1 || n > int{BARE_MULTISIG_KEYS_LIMIT} || m < 1 || m > n) return ScriptTemplate::NONSTANDARD;
    }
    return kind;
}

//! The stack left by running an input script alone with no signature
//! checker; nothing when the script fails or leaves nothing.
std::optional<std::vector<uint8_t>> TopOfInputScript(const CScript& input_script)
{
    // For a push-only input script the top item is its last push, which for pay-to-script-hash is
    // the serialized redeem script. An empty top item is still returned as a value, distinct from
    // nullopt.
    ScriptStack stack;
    if (!ExecuteScript(stack, input_script, SCRIPT_VERIFY_NONE, BaseSignatureChecker(), SigVersion::BASE)) {
        return std::nullopt;
    }
    if (stack.empty()) return std::nullopt;
    return stack.back();
}

bool IsPayToAnchorScript(const CScript& script)
{
    return script.size() == 4 && script[0] == OP_1 && script[1] == 0x02 && script[2] == 0x4e && script[3] == 0x73;
}

// A single item is a key path signature. Otherwise the last item is the control block and the one
// before it the script, with the script's arguments in front.
bool TapscriptSpendIsStandard(const std::vector<std::vector<uint8_t>>& stack)
{
    if (stack.empty()) return false;
    if (stack.size() == 1) return true; // key path
    if (!stack.back().empty() && stack.back()[0] == 0x50) return false; // annex
    const std::vector<uint8_t>& control{stack.back()};
    if (control.empty()) return false;
    // The mask drops the parity bit, so 0xc0 and 0xc1 both mean tapscript. Other leaf versions
    // pass with no limit on item sizes.
    if ((control[0] & 0xfe) == 0xc0) {
        // The bound leaves out script and control block: of 5 items, only 0 to 2 are measured.
        for (size_t i = 0; i + 2 < stack.size(); ++i) {
            if (stack[i].size() > TAPSCRIPT_STACK_ITEM_SIZE_LIMIT) return false;
        }
    }
    return true;
}

// Needs a non-empty stack, which CheckWitnessStandard ensures by skipping inputs without a
// witness. The last item is the witness script and the rest are its arguments.
bool WitnessV0ScriptSpendIsStandard(const std::vector<std::vector<uint8_t>>& stack)
{
    if (stack.back().size() > P2WSH_SCRIPT_SIZE_LIMIT) return false;
    const size_t items{stack.size() - 1};
    if (items > P2WSH_STACK_ITEMS_LIMIT) return false;
    for (size_t i = 0; i < items; ++i) {
        if (stack[i].size() > P2WSH_STACK_ITEM_SIZE_LIMIT) return false;
    }
    return true;
}

bool InputWitnessIsStandard(const CTxIn& txin, const CScript& spent_script)
{
    // An anchor is spent with no witness at all, so one that is present is refused.
    if (IsPayToAnchorScript(spent_script)) return false;
    const bool wrapped{spent_script.IsP2SH()};
    int version;
    std::vector<uint8_t> program;
    if (wrapped) {
        const auto redeem{TopOfInputScript(txin.scriptSig)};
        // A witness is accepted only where a witness program is spent, directly or through the
        // redeem script.
        if (!redeem || !CScript(redeem->begin(), redeem->end()).MatchWitnessProgram(version, program)) return false;
    } else if (!spent_script.MatchWitnessProgram(version, program)) {
        return false;
    }
    const auto& stack{txin.scriptWitness.stack};
    if (version == 0 && program.size() == 32) return WitnessV0ScriptSpendIsStandard(stack);
    // Version 1 nested in pay-to-script-hash has no taproot meaning, so it falls through to the
    // final return, as do 20-byte version 0 programs and later versions.
    if (version == 1 && program.size() == 32 && !wrapped) return TapscriptSpendIsStandard(stack);
    return true;
}

} // namespace

// The first rule broken sets reason and ends the check; on success reason is left as it was.
bool CheckTransactionStandard(const CTransaction& tx, const std::optional<uint32_t>& max_datacarrier_bytes,
                              bool permit_bare_multisig, const FeeRate& dust_rate, std::string& reason)
{
    // Compared as a signed number, so 0xffffffff counts as -1.
    const int32_t version{static_cast<int32_t>(tx.version)};
    if (version < STANDARD_TX_VERSION_MIN || version > STANDARD_TX_VERSION_MAX) {
        reason = "version";
        return false;
    }
    if (TransactionWeight(tx) > STANDARD_TX_WEIGHT_LIMIT) {
        reason = "tx-size";
        return false;
    }
    for (const CTxIn& txin : tx.vin) {
        if (txin.scriptSig.size() > STANDARD_SCRIPTSIG_SIZE_LIMIT) {
            reason = "scriptsig-size";
            return false;
        }
        if (!txin.scriptSig.HasOnlyPushes()) {
            reason = "scriptsig-not-pushonly";
            return false;
        }
    }
    // One budget for all null-data outputs of the transaction together.
    uint64_t datacarrier_budget{max_datacarrier_bytes.value_or(0)};
    for (const CTxOut& txout : tx.vout) {
        const ScriptTemplate kind{OutputKind(txout.scriptPubKey)};
        if (kind == ScriptTemplate::NONSTANDARD) {
            reason = "scriptpubkey";
            return false;
        }
        if (kind == ScriptTemplate::NULL_DATA) {
            // Comparing before subtracting keeps the unsigned budget from wrapping. With a budget
            // of 100, a 60-byte script leaves 40 and a following 50-byte one fails.
            if (txout.scriptPubKey.size() > datacarrier_budget) {
                reason = "datacarrier";
                return false;
            }
            datacarrier_budget -= txout.scriptPubKey.size();
        } else if (kind == ScriptTemplate::MULTISIG && !permit_bare_multisig) {
            reason = "bare-multisig";
            return false;
        }
    }
    // A single dust output is left to the ephemeral-dust rules.
    if (ListDustOutputs(tx, dust_rate).size() > DUST_OUTPUTS_PER_TX_LIMIT) {
        reason = "dust";
        return false;
    }
    return true;
}

bool CheckSigopsBIP54(const CTransaction& tx, const CCoinsViewCache& coins)
{
    // A coinbase input refers to no real coin, so callers must rule it out first, as
    // CheckInputsStandard does.
    Assert(!tx.IsCoinBase());
    uint64_t sigops{0};
    for (const CTxIn& txin : tx.vin) {
        const CScript& spent{coins.AccessCoinRef(txin.prevout).out.scriptPubKey};
        sigops += txin.scriptSig.CountSigOps(true);
        sigops += spent.CountP2SHSigOps(txin.scriptSig);
        // The total runs over all inputs; checking it inside the loop ends the work as soon as the
        // limit is passed.
        if (sigops > LEGACY_SIGOPS_PER_TX_LIMIT) return false;
    }
    return true;
}

bool CheckInputsStandard(const CTransaction& tx, const CCoinsViewCache& coins)
{
    if (tx.IsCoinBase()) return true;
    if (!CheckSigopsBIP54(tx, coins)) return false;
    for (const CTxIn& txin : tx.vin) {
        const CScript& spent{coins.AccessCoinRef(txin.prevout).out.scriptPubKey};
        std::vector<std::vector<uint8_t>> solutions;
        const ScriptTemplate kind{MatchScriptTemplate(spent, solutions)};
        if (kind == ScriptTemplate::NONSTANDARD || kind == ScriptTemplate::WITNESS_UNKNOWN) return false;
        if (kind == ScriptTemplate::SCRIPTHASH) {
            const auto redeem{TopOfInputScript(txin.scriptSig)};
            if (!redeem) return false;
            // This limit holds for each redeem script by itself, besides the transaction-wide
            // total checked above.
            if (CScript(redeem->begin(), redeem->end()).CountSigOps(true) > P2SH_REDEEM_SIGOPS_LIMIT) return false;
        }
    }
    return true;
}

bool CheckWitnessStandard(const CTransaction& tx, const CCoinsViewCache& coins)
{
    if (tx.IsCoinBase()) return true;
    for (const CTxIn& txin : tx.vin) {
        if (txin.scriptWitness.IsNull()) continue;
        if (!InputWitnessIsStandard(txin, coins.AccessCoinRef(txin.prevout).out.scriptPubKey)) return false;
    }
    return true;
}

// Looks only at what is spent, not at whether a witness is present. True means some input spends a
// witness program, directly or nested, so a missing witness could explain a failure.
bool MayHaveStrippedWitness(const CTransaction& tx, const CCoinsViewCache& coins)
{
    if (tx.IsCoinBase()) return false;
    for (const CTxIn& txin : tx.vin) {
        const CScript& spent{coins.AccessCoinRef(txin.prevout).out.scriptPubKey};
        int version;
        std::vector<uint8_t> program;
        if (spent.MatchWitnessProgram(version, program)) {
            // Anchors need no witness, so they say nothing about stripping and the search goes on
            // to the next input.
            if (!CScript::IsP2AProgram(version, program)) return true;
            continue;
        }
        if (spent.IsP2SH()) {
            const auto redeem{TopOfInputScript(txin.scriptSig)};
            // A redeem script that cannot be recovered does not settle the answer; later inputs
            // still can.
            if (redeem && CScript(redeem->begin(), redeem->end()).MatchWitnessProgram(version, program)) return true;
        }
    }
    return false;
}
