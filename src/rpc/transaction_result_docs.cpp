/*
 * Builds the description of a decoded transaction for the help and result check of commands that
 * return one, leaving two points to the caller: the text for "txid" and whether outputs may carry
 * "ischange".
 */
#include <rpc/transaction_result_docs.h>

#include <policy/feerate.h>

std::vector<RPCResult> TransactionResultDocs(const std::string& txid_description, bool include_change)
{
    // Collected in a variable first, since the list may grow by one field before it is placed
    // inside "vout" below.
    std::vector<RPCResult> output_fields{
        {RPCResult::Type::AMOUNT, "value", "The value in " + CURRENCY_UNIT},
        {RPCResult::Type::NUM, "n", "index"},
        {RPCResult::Type::OBJ, "scriptPubKey", "", ScriptPubKeyResultDocs()},
    };
    // The field is optional even when documented, as it is written only for change outputs.
    // Without include_change, the result check would report it as a key that is not in the doc.
    if (include_change) {
        output_fields.push_back(
            {RPCResult::Type::BOOL, "ischange", /*optional=*/true, "Output script is change (only present if true)"});
    }
    // In "vin", an input has either "coinbase" or the txid, vout and scriptSig fields, so all of
    // these are optional; only "sequence" is expected on every input. The weight range comes from
    // rounding up: a vsize of 141 stands for a weight of 561 to 564.
    return {
        {RPCResult::Type::STR_HEX, "txid", txid_description},
        {RPCResult::Type::STR_HEX, "hash", "The transaction hash (differs from txid for witness transactions)"},
        {RPCResult::Type::NUM, "size", "The serialized transaction size"},
        {RPCResult::Type::NUM, "vsize", "The virtual transaction size (differs from size for witness transactions)"},
        {RPCResult::Type::NUM, "weight", "The transaction's weight (between vsize*4-3 and vsize*4)"},
        {RPCResult::Type::NUM, "version", "The version"},
        {RPCResult::Type::NUM_TIMESTAMP, "locktime", "The lock time"},
        {RPCResult::Type::ARR, "vin", "",
         {
             {RPCResult::Type::OBJ, "", "",
              {
                  {RPCResult::Type::STR_HEX, "coinbase", /*optional=*/true, "The coinbase value (only if coinbase transaction)"},
                  {RPCResult::Type::STR_HEX, "txid", /*optional=*/true, "The transaction id (if not coinbase transaction)"},
                  {RPCResult::Type::NUM, "vout", /*optional=*/true, "The output number (if not coinbase transaction)"},
                  {RPCResult::Type::OBJ, "scriptSig", /*optional=*/true, "The script (if not coinbase transaction)",
                   {
                       {RPCResult::Type::STR, "asm", "Disassembly of the signature script"},
                       {RPCResult::Type::STR_HEX, "hex", "The raw signature script bytes, hex-encoded"},
                   }},
                  {RPCResult::Type::ARR, "txinwitness", /*optional=*/true, "",
                   {
                       {RPCResult::Type::STR_HEX, "hex", "hex-encoded witness data (if any)"},
                   }},
                  {RPCResult::Type::NUM, "sequence", "The script sequence number"},
              }},
         }},
        {RPCResult::Type::ARR, "vout", "",
         {
             {RPCResult::Type::OBJ, "", "", output_fields},
         }},
    };
}
