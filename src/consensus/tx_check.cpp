/*
 * Checks a transaction without looking at the chain or at coins, stopping at the first failure, so
 * the order of the checks decides which reject reason is reported.
 */
#include <consensus/tx_check.h>

#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>

#include <set>

bool CheckTransactionSanity(const CTransaction& tx, TxValidationState& state)
{
    if (tx.vin.empty()) return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vin-empty");
    if (tx.vout.empty()) return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vout-empty");
    // Without witness data a byte weighs 4, so 1,000,000 bytes still pass and one more fails.
    if (GetSerializeSize(TX_NO_WITNESS(tx)) * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT) {
        return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-oversize");
    }

    CAmount value_out{0};
    for (const auto& txout : tx.vout) {
        if (txout.nValue < 0) return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vout-negative");
        if (txout.nValue > MAX_MONEY) return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vout-toolarge");
        // Both terms are within the money range here, so the sum cannot overflow.
        value_out += txout.nValue;
        if (!MoneyRange(value_out)) return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-txouttotal-toolarge");
    }

    // A repeated outpoint would spend one coin twice within the same transaction, and its value
    // would be counted twice as input.
    std::set<COutPoint> prevouts;
    for (const auto& txin : tx.vin) {
        if (!prevouts.insert(txin.prevout).second) return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-inputs-duplicate");
    }

    // The vin check at the top makes vin[0] valid here. A null prevout is the mark of a coinbase
    // input, so other transactions may not carry one.
    if (tx.IsCoinBase()) {
        if (tx.vin[0].scriptSig.size() < 2 || tx.vin[0].scriptSig.size() > 100) {
            return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-cb-length");
        }
    } else {
        for (const auto& txin : tx.vin) {
            if (txin.prevout.IsNull()) return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-prevout-null");
        }
    }
    return true;
}
