#ifndef QUENDAL_CORE_IO_H
#define QUENDAL_CORE_IO_H

// Text and JSON forms of scripts, transactions, blocks and amounts, shared by
// RPC, REST and the graphical program, and the hex readers of transactions,
// blocks and headers. Free functions without state: any thread may call them.

#include <consensus/amount.h>
#include <util/result.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

class CBlock;
class CBlockHeader;
class CScript;
class CTransaction;
class CTxOut;
class CTxUndo;
class SigningProvider;
class UniValue;
class uint256;
struct CMutableTransaction;

/** How much of a transaction its JSON form shows. */
enum class TxVerbosity {
    SHOW_IDS = 0,      //!< only the transaction ids (block forms)
    SHOW_DETAILS = 1,  //!< every field
    SHOW_PREVOUTS = 2, //!< also the outputs the inputs spend
};

/** The names of the six defined signature-hash types, by type byte. */
extern const std::map<unsigned char, std::string> SighashTypeNames;

/** The name of a signature-hash type byte ("ALL|ANYONECANPAY" for 0x81), or
 *  an empty text for a byte without one. */
std::string SighashTypeName(unsigned char hash_type);

/** The signature-hash type of an exact, case-sensitive name ("DEFAULT" is 0),
 *  or the message "'<name>' is not a valid sighash parameter.". */
util::Result<int> SighashFromName(const std::string& name);

/** An amount as a JSON number of whole coins with exactly eight decimals,
 *  formatted from integers (never through floating point). */
UniValue AmountToJSON(CAmount amount);

/** The script as assembly text: pushes of up to 4 bytes as numbers, longer
 *  ones as hex, other opcodes by name, "[error]" where a push is cut off.
 *  With decode_signatures, signature pushes of spendable scripts show their
 *  hash type by name in brackets. */
std::string ScriptToAsm(const CScript& script, bool decode_signatures = false);

/** Sets "asm", "desc" (with include_address), "hex" (with include_hex),
 *  "address" (with include_address, when the script has one) and "type" on
 *  out. The descriptor is inferred with what provider knows (nothing when
 *  it is null). */
void ScriptToJSONObject(const CScript& script, UniValue& out, bool include_hex, bool include_address = false,
                        const SigningProvider* provider = nullptr);

/** Three times the size without witness data plus the size with it. */
int32_t TransactionWeight(const CTransaction& tx);

/** The transaction serialized with its witness data, as lower-case hex. */
std::string TransactionToHex(const CTransaction& tx);

/** Fills entry with the transaction's JSON form. verbosity must be at least
 *  SHOW_DETAILS. With txundo (one coin per input, in order) it adds "fee",
 *  and at SHOW_PREVOUTS each input's "prevout"; a zero block_hash is left
 *  out; is_change marks outputs with "ischange". Raises NonFatalCheckError
 *  for a verbosity below SHOW_DETAILS or a fee outside the money range. */
void TxToUniv(const CTransaction& tx, const uint256& block_hash, UniValue& entry, bool include_hex,
              const CTxUndo* txundo = nullptr, TxVerbosity verbosity = TxVerbosity::SHOW_DETAILS,
              const std::function<bool(const CTxOut&)>& is_change = {});

/** Decodes hex into tx, trying the witness form (try_witness) and the legacy
 *  form (try_no_witness); a reading must use every byte. When both read,
 *  the one whose scripts look sane wins, the witness form on a tie. tx is
 *  replaced only on success. */
bool ParseHexTransaction(CMutableTransaction& tx, std::string_view hex, bool try_no_witness = false,
                         bool try_witness = true);

/** Decodes a block (with witness data) from hex; trailing bytes are ignored.
 *  On false the block may hold partly read data. */
bool ParseHexBlock(CBlock& block, std::string_view hex);

/** Decodes an 80-byte header from hex; trailing bytes are ignored. */
bool ParseHexBlockHeader(CBlockHeader& header, std::string_view hex);

#endif // QUENDAL_CORE_IO_H
