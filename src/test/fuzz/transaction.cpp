// Transactions in their wire form, with and without witness data.
#include <test/fuzz/fuzz.h>

#include <consensus/tx_check.h>
#include <core_io.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/check.h>

#include <ios>

namespace {

/** The JSON form decoderawtransaction shows, and the one with a fee that
 *  blocks show, over spent coins whose values come from the outputs. */
void ShowAsJson(const CTransaction& tx)
{
    UniValue plain{UniValue::VOBJ};
    TxToUniv(tx, uint256{}, plain, /*include_hex=*/true);
    FUZZ_CHECK(plain.at_key("vout").element_count() == tx.vout.size());
    if (tx.vout.empty()) return;
    CTxUndo undo;
    for (size_t i = 0; i < tx.vin.size(); ++i) undo.vprevout.emplace_back(tx.vout[i % tx.vout.size()], 1, false);
    UniValue with_fee{UniValue::VOBJ};
    try {
        TxToUniv(tx, uint256::ONE, with_fee, false, &undo);
    } catch (const NonFatalCheckError&) {
        FUZZ_CHECK(with_fee.at_key("fee").is_null()); // no fee in the money range
    }
}

} // namespace

bool fuzz::Transaction(Input data)
{
    bool decoded = false;
    for (const auto params : {TX_WITH_WITNESS, TX_NO_WITNESS}) {
        SpanReader r{data};
        CMutableTransaction mtx;
        try {
            r >> params(mtx);
        } catch (const std::ios_base::failure&) {
            continue;
        }
        decoded = true;
        const CTransaction tx{mtx};
        // What was accepted writes out in a form that reads back the same.
        DataStream out;
        out << params(tx);
        CMutableTransaction again;
        out >> params(again);
        FUZZ_CHECK(CTransaction{again} == tx);
        FUZZ_CHECK(GetSerializeSize(params(tx)) <= data.size());
        TxValidationState state;
        FUZZ_CHECK(CheckTransactionSanity(tx, state) == state.IsValid());
        ShowAsJson(tx);
    }
    return decoded;
}

QUENDAL_FUZZ_ENTRY(fuzz::Transaction)
