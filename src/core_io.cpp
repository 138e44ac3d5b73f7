/*
 * Renders scripts, amounts and transactions as text and JSON, and reads transactions, blocks and
 * headers back from hex. TxToUniv drives the JSON side: it hands inputs to InputToUniv and output
 * scripts to ScriptToJSONObject, which in turn relies on ScriptToAsm, while AmountToJSON formats
 * the money values. On the reading side, hex becomes bytes first and is then deserialized, with
 * exceptions from malformed data turned into a false result. Transactions get an extra step, since
 * the same bytes can sometimes be read in two serialization forms and the scripts decide which one
 * is kept.
 */
#include <core_io.h>

#include <addresstype.h>
#include <coins.h>
#include <consensus/consensus.h>
#include <key_io.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/script_template.h>
#include <script/sigcheck.h>
#include <script/verify_flags.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <uint256.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <vector>

// Zero has no entry although SighashFromName maps "DEFAULT" to it, so the two lookups are not
// exact inverses: SighashTypeName(0) is empty.
const std::map<unsigned char, std::string> SighashTypeNames{
    {0x01, "ALL"},
    {0x02, "NONE"},
    {0x03, "SINGLE"},
    {0x81, "ALL|ANYONECANPAY"},
    {0x82, "NONE|ANYONECANPAY"},
    {0x83, "SINGLE|ANYONECANPAY"},
};

std::string SighashTypeName(unsigned char hash_type)
{
    const auto it{SighashTypeNames.find(hash_type)};
    return it != SighashTypeNames.end() ? it->second : std::string{};
}

util::Result<int> SighashFromName(const std::string& name)
{
    static const std::map<std::string, int> values{
        {"DEFAULT", 0},
        {"ALL", 0x01},
        {"ALL|ANYONECANPAY", 0x81},
        {"NONE", 0x02},
        {"NONE|ANYONECANPAY", 0x82},
        {"SINGLE", 0x03},
        {"SINGLE|ANYONECANPAY", 0x83},
    };
    if (const auto it{values.find(name)}; it != values.end()) return it->second;
    return util::Error{BilingualFromString("'" + name + "' is not a valid sighash parameter.")};
}

UniValue AmountToJSON(CAmount amount)
{
    // Division first, so that the smallest 64-bit value never overflows.
    int64_t quotient{amount / COIN};
    int64_t remainder{amount % COIN};
    // Integer division truncates toward zero, so for a negative amount neither part is positive
    // and both can be negated before formatting.
    if (amount < 0) {
        quotient = -quotient;
        remainder = -remainder;
    }
    // The sign is printed separately because a quotient of 0 cannot carry it: -1 gives quotient 0
    // and remainder 1, hence "-0.00000001".
    return UniValue{UniValue::VNUM, strprintf("%s%d.%08d", amount < 0 ? "-" : "", quotient, remainder)};
}

namespace {

/** The hex of a signature push, its hash type shown by name. */
std::string SignatureToAsm(const std::vector<uint8_t>& data)
{
    // Only data that passes the strict signature encoding check is split; other pushes stay plain
    // hex. Reading data.back() needs a non-empty vector, which ScriptToAsm ensures by sending only
    // pushes longer than 4 bytes. A signature ending in 0x81 loses that byte from the hex and
    // gains "[ALL|ANYONECANPAY]".
    if (ValidateSignatureEncoding(data, SCRIPT_VERIFY_STRICTENC, nullptr)) {
        const std::string name{SighashTypeName(data.back())};
        if (!name.empty()) return BytesToHex(std::span{data}.first(data.size() - 1)) + "[" + name + "]";
    }
    return BytesToHex(data);
}

} // namespace

std::string ScriptToAsm(const CScript& script, bool decode_signatures)
{
    std::string text;
    // Pushes in an unspendable script are mere data, so bytes that happen to look like a signature
    // are left as hex there.
    const bool decode{decode_signatures && !script.IsUnspendable()};
    std::vector<uint8_t> data;
    // There is no step expression because NextOp moves pc past the opcode and its data.
    for (CScript::const_iterator pc{script.begin()}; pc < script.end();) {
        // The separator goes in before the read, so a cut-off push after other output still yields
        // a separate "[error]" word.
        if (!text.empty()) text += ' ';
        opcodetype opcode;
        if (!script.NextOp(pc, opcode, &data)) return text + "[error]";
        // Opcodes up to OP_PUSHDATA4 push the bytes held in data; an empty push therefore takes
        // the numeric branch and prints 0.
        if (opcode > OP_PUSHDATA4) {
            text += OpcodeName(opcode);
        } else if (data.size() <= 4) {
            // Script numbers are little-endian with the sign in the top bit: bytes e8 03 print
            // 1000 and a lone 81 prints -1. Minimal form is not required, so a padded 01 00 still
            // prints as 1.
            text += strprintf("%d", ScriptNum{data, /*require_minimal=*/false}.GetInt32());
        } else {
            text += decode ? SignatureToAsm(data) : BytesToHex(data);
        }
    }
    return text;
}

void ScriptToJSONObject(const CScript& script, UniValue& out, bool include_hex, bool include_address,
                        const SigningProvider* provider)
{
    out.set_member("asm", ScriptToAsm(script));
    if (include_address) {
        out.set_member("desc", DescriptorFromScript(script, provider ? *provider : DUMMY_SIGNING_PROVIDER)->ToText());
    }
    if (include_hex) out.set_member("hex", BytesToHex(std::span{script.data(), script.size()}));

    // Filled by the template matcher as a by-product; only the returned kind is used here.
    std::vector<std::vector<uint8_t>> solutions;
    const ScriptTemplate kind{MatchScriptTemplate(script, solutions)};
    AddressDestination dest;
    // A bare public-key script is shown without an address even if a destination can be extracted
    // from it.
    if (include_address && ScriptToDestination(script, dest) && kind != ScriptTemplate::PUBKEY) {
        out.set_member("address", FormatAddress(dest));
    }
    out.set_member("type", ScriptTemplateName(kind));
}

int32_t TransactionWeight(const CTransaction& tx)
{
    // With 100 bytes stripped and 150 bytes in full, the weight is 100 * 3 + 150 = 450, so a
    // witness byte counts once and any other byte four times.
    return static_cast<int32_t>(GetSerializeSize(TX_NO_WITNESS(tx)) * (WITNESS_SCALE_FACTOR - 1) +
                                GetSerializeSize(TX_WITH_WITNESS(tx)));
}

std::string TransactionToHex(const CTransaction& tx)
{
    DataStream stream;
    stream << TX_WITH_WITNESS(tx);
    return BytesToHex(std::span{stream.data(), stream.size()});
}

namespace {

UniValue InputToUniv(const CTxIn& txin, bool coinbase, const Coin* spent, TxVerbosity verbosity)
{
    UniValue in{UniValue::VOBJ};
    // A coinbase input spends no output and its scriptSig may hold arbitrary bytes, so it is given
    // as raw hex rather than disassembled.
    if (coinbase) {
        in.set_member("coinbase", BytesToHex(std::span{txin.scriptSig.data(), txin.scriptSig.size()}));
    } else {
        in.set_member("txid", txin.prevout.hash.ToHexString());
        in.set_member("vout", uint64_t{txin.prevout.n});
        UniValue script_sig{UniValue::VOBJ};
        script_sig.set_member("asm", ScriptToAsm(txin.scriptSig, /*decode_signatures=*/true));
        script_sig.set_member("hex", BytesToHex(std::span{txin.scriptSig.data(), txin.scriptSig.size()}));
        in.set_member("scriptSig", std::move(script_sig));
    }
    // Kept outside the branch above because a coinbase input can carry a witness too.
    if (!txin.scriptWitness.IsNull()) {
        UniValue witness{UniValue::VARR};
        witness.reserve_values(txin.scriptWitness.stack.size());
        for (const auto& item : txin.scriptWitness.stack) witness.append(BytesToHex(item));
        in.set_member("txinwitness", std::move(witness));
    }
    // Both conditions matter: at SHOW_DETAILS the caller may still supply coins, which then serve
    // only the fee.
    if (spent && verbosity == TxVerbosity::SHOW_PREVOUTS) {
        UniValue prevout{UniValue::VOBJ};
        prevout.set_member("generated", static_cast<bool>(spent->fCoinBase));
        prevout.set_member("height", uint64_t{spent->nHeight});
        prevout.set_member("value", AmountToJSON(spent->out.nValue));
        UniValue script_pub_key{UniValue::VOBJ};
        ScriptToJSONObject(spent->out.scriptPubKey, script_pub_key, /*include_hex=*/true, /*include_address=*/true);
        prevout.set_member("scriptPubKey", std::move(script_pub_key));
        in.set_member("prevout", std::move(prevout));
    }
    in.set_member("sequence", uint64_t{txin.nSequence});
    return in;
}

} // namespace

void TxToUniv(const CTransaction& tx, const uint256& block_hash, UniValue& entry, bool include_hex,
              const CTxUndo* txundo, TxVerbosity verbosity, const std::function<bool(const CTxOut&)>& is_change)
{
    // Raised before entry is touched; the later checks can raise with entry already partly filled.
    CHECK_NONFATAL(verbosity >= TxVerbosity::SHOW_DETAILS);

    entry.set_member("txid", tx.GetHash().ToHexString());
    entry.set_member("hash", tx.GetWitnessHash().ToHexString());
    entry.set_member("version", uint64_t{tx.version});
    entry.set_member("size", uint64_t{GetSerializeSize(TX_WITH_WITNESS(tx))});
    const int32_t weight{TransactionWeight(tx)};
    // Rounds up to whole virtual bytes: weight 450 gives 453 / 4 = 113, where plain division would
    // give 112.
    entry.set_member("vsize", (weight + 3) / 4);
    entry.set_member("weight", weight);
    entry.set_member("locktime", uint64_t{tx.nLockTime});

    // An undo record with fewer coins than inputs cannot be the transaction's own.
    if (txundo) CHECK_NONFATAL(txundo->vprevout.size() == tx.vin.size());
    const bool coinbase{tx.IsCoinBase()};
    // Summed only for the fee: a decoded transaction's outputs may add up past any integer.
    CAmount amount_in{0};
    // Cleared by the first overflow and never set again, so a sum that wrapped cannot pass as a
    // fee even if it ends up looking plausible.
    bool sums_fit{true};
    UniValue vin{UniValue::VARR};
    vin.reserve_values(tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        // Coins are matched to inputs by index, which relies on the size check above.
        const Coin* spent{txundo ? &txundo->vprevout[i] : nullptr};
        if (spent) sums_fit &= !__builtin_add_overflow(amount_in, spent->out.nValue, &amount_in);
        vin.append(InputToUniv(tx.vin[i], coinbase, spent, verbosity));
    }
    entry.set_member("vin", std::move(vin));

    CAmount amount_out{0};
    UniValue vout{UniValue::VARR};
    vout.reserve_values(tx.vout.size());
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const CTxOut& txout{tx.vout[i]};
        UniValue out{UniValue::VOBJ};
        out.set_member("value", AmountToJSON(txout.nValue));
        out.set_member("n", uint64_t{i});
        UniValue script_pub_key{UniValue::VOBJ};
        ScriptToJSONObject(txout.scriptPubKey, script_pub_key, /*include_hex=*/true, /*include_address=*/true);
        out.set_member("scriptPubKey", std::move(script_pub_key));
        // Calling an empty std::function throws, so it is tested first. The key is left out, not
        // set to false, for other outputs.
        if (is_change && is_change(txout)) out.set_member("ischange", true);
        vout.append(std::move(out));
        if (txundo) sums_fit &= !__builtin_add_overflow(amount_out, txout.nValue, &amount_out);
    }
    entry.set_member("vout", std::move(vout));

    if (txundo) {
        CAmount fee{0};
        sums_fit &= !__builtin_sub_overflow(amount_in, amount_out, &fee);
        // The range test also catches outputs worth more than the inputs, since the difference is
        // then negative.
        CHECK_NONFATAL(sums_fit && MoneyRange(fee));
        entry.set_member("fee", AmountToJSON(fee));
    }
    if (!block_hash.IsNull()) entry.set_member("blockhash", block_hash.ToHexString());
    if (include_hex) entry.set_member("hex", TransactionToHex(tx));
}

namespace {

/** A script a transaction could plausibly carry. */
bool ScriptSane(const CScript& script)
{
    return script.size() <= MAX_SCRIPT_SIZE && script.HasOnlyKnownOps();
}

bool TransactionScriptsSane(const CMutableTransaction& tx)
{
    // Coinbase scriptSig bytes need not form a script, so only the outputs are judged in that
    // case.
    const bool coinbase{tx.vin.size() == 1 && tx.vin[0].prevout.IsNull()};
    if (!coinbase) {
        for (const CTxIn& txin : tx.vin) {
            if (!ScriptSane(txin.scriptSig)) return false;
        }
    }
    for (const CTxOut& txout : tx.vout) {
        if (!ScriptSane(txout.scriptPubKey)) return false;
    }
    return true;
}

/** A transaction that reads from every byte of data, or nothing. */
std::optional<CMutableTransaction> ReadWholeTransaction(std::span<const uint8_t> data, const TransactionSerParams& params)
{
    try {
        SpanReader reader{data};
        CMutableTransaction tx;
        ReadTransaction(reader, tx, params);
        // Leftover bytes mean the data was not really in this form, which helps tell the two
        // serializations apart.
        if (!reader.empty()) return std::nullopt;
        return tx;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The forms collide when a transaction has no inputs: after the version, bytes 00 01 are the
// witness marker and flag, but also mean zero inputs and one output in the legacy form. A sane
// witness reading returns at once, and the legacy form is tried only after that.
std::optional<CMutableTransaction> ParseTransactionBytes(std::span<const uint8_t> data, bool try_no_witness,
                                                         bool try_witness)
{
    std::optional<CMutableTransaction> with_witness;
    if (try_witness) {
        with_witness = ReadWholeTransaction(data, TX_WITH_WITNESS);
        if (with_witness && TransactionScriptsSane(*with_witness)) return with_witness;
    }
    std::optional<CMutableTransaction> legacy;
    if (try_no_witness) {
        legacy = ReadWholeTransaction(data, TX_NO_WITNESS);
        if (legacy && TransactionScriptsSane(*legacy)) return legacy;
    }
    // No reading looked sane, so any complete one is still accepted, the witness form first. The
    // result is empty when neither form read, or when both flags are false.
    return with_witness ? with_witness : legacy;
}

std::optional<std::vector<uint8_t>> HexToBytes(std::string_view hex)
{
    if (!IsHexString(hex)) return std::nullopt;
    return TryParseHexBytes(hex);
}

} // namespace

bool ParseHexTransaction(CMutableTransaction& tx, std::string_view hex, bool try_no_witness, bool try_witness)
{
    const auto bytes{HexToBytes(hex)};
    if (!bytes) return false;
    std::optional<CMutableTransaction> result{ParseTransactionBytes(*bytes, try_no_witness, try_witness)};
    if (!result) return false;
    tx = std::move(*result);
    return true;
}

bool ParseHexBlock(CBlock& block, std::string_view hex)
{
    const auto bytes{HexToBytes(hex)};
    if (!bytes) return false;
    try {
        // The reader works on a span over bytes, so bytes must outlive it.
        SpanReader reader{*bytes};
        // The parameters reach the block's transactions, whose encoding depends on them; data is
        // read straight into the caller's object, unlike in ParseHexTransaction.
        reader >> WithParams(TX_WITH_WITNESS, block);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool ParseHexBlockHeader(CBlockHeader& header, std::string_view hex)
{
    const auto bytes{HexToBytes(hex)};
    if (!bytes) return false;
    try {
        SpanReader reader{*bytes};
        // A header contains no transactions, so no witness parameters are needed. A failed read
        // may leave some fields already overwritten.
        reader >> header;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}
