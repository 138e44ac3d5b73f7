// Partially signed transactions in their binary form, and the JSON form
// that decodepsbt shows of their transaction.
#include <test/fuzz/fuzz.h>

#include <core_io.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <streams.h>
#include <uint256.h>
#include <univalue/univalue.h>

#include <algorithm>
#include <exception>
#include <string>

bool fuzz::Psbt(Input data)
{
    PartiallySignedTransaction psbt;
    std::string error;
    if (!ParsePSBTBytes(psbt, std::as_bytes(data), error)) {
        FUZZ_CHECK(!error.empty());
        return false;
    }
    FUZZ_CHECK(psbt.tx.has_value());
    const CTransaction tx{*psbt.tx};
    UniValue shown{UniValue::VOBJ};
    TxToUniv(tx, uint256{}, shown, /*include_hex=*/false);
    FUZZ_CHECK(shown.at_key("vout").element_count() == tx.vout.size());
    (void)CountUnfinalizedInputs(psbt);
    for (unsigned int i = 0; i < psbt.inputs.size(); ++i) {
        CTxOut spent;
        (void)psbt.SpentOutputOf(spent, i);
    }
    // What was read writes out in a form that reads back and writes the same.
    DataStream out;
    try {
        psbt.WriteTo(out);
    } catch (const std::exception&) {
        return true; // a key that parsed as bytes but is no valid point
    }
    PartiallySignedTransaction again;
    FUZZ_CHECK(ParsePSBTBytes(again, std::span<const std::byte>{out.data(), out.size()}, error));
    DataStream out_again;
    again.WriteTo(out_again);
    FUZZ_CHECK((out.size() == out_again.size() && std::equal(out.begin(), out.end(), out_again.begin())));
    return true;
}

QUENDAL_FUZZ_ENTRY(fuzz::Psbt)
