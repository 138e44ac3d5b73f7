// Transactions in their wire form, with and without witness data.
#include <test/fuzz/fuzz.h>

#include <consensus/tx_check.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>

#include <ios>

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
    }
    return decoded;
}

QUENDAL_FUZZ_ENTRY(fuzz::Transaction)
