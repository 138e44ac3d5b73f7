// Hex texts of transactions, blocks and headers, as RPC arguments carry
// them; the input is read both as such a text and as the bytes to encode.
#include <test/fuzz/fuzz.h>

#include <chainparamsbase.h>
#include <core_io.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>

#include <string>
#include <utility>

namespace {

/** The JSON forms of what decoded must be writable, and its hex must read back. */
void CheckTransaction(const CTransaction& tx)
{
    CMutableTransaction again;
    const bool witness{tx.HasWitnessData()};
    FUZZ_CHECK(ParseHexTransaction(again, TransactionToHex(tx), !witness, witness));
    FUZZ_CHECK(CTransaction{again} == tx);
    UniValue entry{UniValue::VOBJ};
    TxToUniv(tx, uint256{}, entry, true);
    FUZZ_CHECK(entry.at_key("vin").element_count() == tx.vin.size());
}

} // namespace

bool fuzz::HexDecode(Input data)
{
    // Addresses in the JSON forms are written for the main network.
    static const bool selected{(SelectChainParams(ChainKind::MAIN), true)};
    (void)selected;
    const std::string text(data.begin(), data.end());
    bool decoded = false;
    for (const std::string& hex : {text, BytesToHex(data)}) {
        for (const auto& [try_no_witness, try_witness] : {std::pair{true, true}, {true, false}, {false, true}}) {
            CMutableTransaction tx;
            if (ParseHexTransaction(tx, hex, try_no_witness, try_witness)) {
                decoded = true;
                CheckTransaction(CTransaction{tx});
            }
        }
        CBlock block;
        if (ParseHexBlock(block, hex)) {
            decoded = true;
            for (const CTransactionRef& tx : block.vtx) CheckTransaction(*tx);
        }
        CBlockHeader header;
        if (ParseHexBlockHeader(header, hex)) decoded = true;
    }
    return decoded;
}

QUENDAL_FUZZ_ENTRY(fuzz::HexDecode)
