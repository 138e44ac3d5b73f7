/*
 * Turns base64 PSBT text into PartiallySignedTransaction objects, works on them and answers with
 * JSON or with new base64 text, one handler per RPC command. The handlers decode through
 * DecodePSBTArg, which raises the RPC error for unreadable text, and those that answer with a PSBT
 * encode it through EncodePSBT. The two commands that add data from the node share
 * UpdateAndSignPSBT, which fills in spent outputs, then signs, then trims, in that order. Nothing
 * is kept between calls: the handlers read the transaction index, the pool and the coins, and
 * change only their own local PSBTs. Throughout, record i of inputs or outputs describes entry i
 * of the unsigned transaction's vin or vout, so both must be built and moved together.
 */
#include <rpc/rawtransaction_psbt.h>

#include <base58.h>
#include <coins.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <index/txindex.h>
#include <node/coin.h>
#include <node/context.h>
#include <node/psbt.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <random/random.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/psbt_docs.h>
#include <rpc/rawtransaction.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/scan_objects.h>
#include <rpc/server_util.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <txmempool.h>
#include <util/bip32.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <map>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace {

// Takes any container with data() and size() over bytes: keys, hashes, scripts, signatures and
// fingerprints alike. The bytes are handed over in the order they are stored, so a hash is not
// reversed here the way a transaction id is for display.
template <typename Bytes>
std::string Hex(const Bytes& bytes)
{
    return BytesToHex(std::span<const uint8_t>{bytes.data(), bytes.size()});
}

// The common way in for PSBT text given by a caller. It either returns a parsed PSBT or throws, so
// the handlers need no check of their own after calling it. Base64 errors and errors in the PSBT
// structure both arrive through the one error string.
PartiallySignedTransaction DecodePSBTArg(std::string_view text)
{
    PartiallySignedTransaction psbt;
    std::string error;
    if (!ParsePSBTBase64(psbt, text, error)) {
        throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR, strprintf("TX decode failed %s", error));
    }
    return psbt;
}

// Inverse of DecodePSBTArg: serializes into a memory stream, then encodes the whole buffer.
std::string EncodePSBT(const PartiallySignedTransaction& psbt)
{
    DataStream stream;
    psbt.WriteTo(stream);
    // The stream holds its bytes in another byte type than the encoder takes; the cast only
    // changes how the same memory is viewed. The span points into stream, which outlives the call.
    return Base64Encode(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
}

/** An empty PSBT around tx, whose scripts the caller has emptied. */
PartiallySignedTransaction WrapInPSBT(const CMutableTransaction& tx)
{
    PartiallySignedTransaction psbt;
    psbt.tx = tx;
    // One blank record per input, and below one per output. The code that walks a PSBT indexes
    // tx->vin and inputs with the same i, so differing sizes would lead to reads past the end.
    psbt.inputs.resize(tx.vin.size());
    psbt.outputs.resize(tx.vout.size());
    return psbt;
}

// Shared by combinepsbt and joinpsbts.
const RPCResult BASE64_PSBT_RESULT{RPCResult::Type::STR, "", "The base64-encoded partially signed transaction"};
// Shared by createpsbt and converttopsbt, so both document their result in the same words.
const RPCResult CREATED_PSBT_RESULT{RPCResult::Type::STR, "", "The resulting raw transaction (base64-encoded string)"};

// What decodepsbt shows of the records.

void AddKeyOrigin(UniValue& obj, const KeyOrigin& origin)
{
    // Writes the origin straight into the caller's object instead of nesting it, so
    // "master_fingerprint" and "path" sit beside the key they describe. Global xpubs, BIP 32
    // derivations and taproot derivations use this same layout.
    obj.set_member("master_fingerprint", Hex(origin.fingerprint));
    // Hardened steps are marked with h rather than an apostrophe, as in m/84h/0h/0h, which spares
    // callers from quoting trouble in a shell.
    obj.set_member("path", FormatKeyPathWithRoot(origin.path, /*apostrophe=*/false));
}

// An array of objects rather than one object keyed by identifier, because several records may
// share an identifier and differ only in subtype or key. An empty set gives an empty array; the
// input and output callers test for that first and leave the member out, while the global one
// prints it.
UniValue ProprietaryToJSON(const std::set<PSBTProprietaryRecord>& records)
{
    UniValue out{UniValue::VARR};
    for (const PSBTProprietaryRecord& record : records) {
        UniValue entry{UniValue::VOBJ};
        entry.set_member("identifier", Hex(record.identifier));
        entry.set_member("subtype", record.subtype);
        entry.set_member("key", Hex(record.key));
        entry.set_member("value", Hex(record.value));
        out.append(std::move(entry));
    }
    return out;
}

// Records whose type the parser does not know are kept as raw bytes, so key and value are both
// shown as plain hex with no attempt at decoding. The key hex includes whatever bytes the map
// holds as key.
UniValue UnknownToJSON(const PSBTUnknownMap& unknown)
{
    UniValue out{UniValue::VOBJ};
    for (const auto& [key, value] : unknown) out.set_member(Hex(key), Hex(value));
    return out;
}

// Used for redeem and witness scripts, which are shown without an address. The scriptPubKey of a
// witness_utxo is written separately in InputToJSON, because there the address is wanted.
UniValue ScriptObject(const CScript& script)
{
    UniValue out{UniValue::VOBJ};
    ScriptToJSONObject(script, out, /*include_hex=*/true, /*include_address=*/false);
    return out;
}

// Flattens the map into one object per public key. The order follows the map's key order, not the
// order of the records in the text that was parsed.
UniValue Bip32DerivsToJSON(const std::map<CPubKey, KeyOrigin>& derivs)
{
    UniValue out{UniValue::VARR};
    for (const auto& [pubkey, origin] : derivs) {
        UniValue entry{UniValue::VOBJ};
        entry.set_member("pubkey", Hex(pubkey));
        AddKeyOrigin(entry, origin);
        out.append(std::move(entry));
    }
    return out;
}

// The mapped value is a pair: first the leaf hashes the key appears in, second its origin. A key
// may have no leaf hashes, as an internal key that is in no script does; "leaf_hashes" is then an
// empty array, not a missing member.
UniValue TaprootDerivsToJSON(const PSBTTaprootDerivs& derivs)
{
    UniValue out{UniValue::VARR};
    for (const auto& [xonly, leaves_origin] : derivs) {
        UniValue entry{UniValue::VOBJ};
        entry.set_member("pubkey", Hex(xonly));
        AddKeyOrigin(entry, leaves_origin.second);
        UniValue leaf_hashes{UniValue::VARR};
        for (const uint256& leaf : leaves_origin.first) leaf_hashes.append(Hex(leaf));
        entry.set_member("leaf_hashes", std::move(leaf_hashes));
        out.append(std::move(entry));
    }
    return out;
}

// One object per aggregate key, with its participants in the order the record holds them. That
// order is worth keeping, since MuSig2 key aggregation gives a different aggregate for a different
// order of keys.
UniValue MuSig2ParticipantsToJSON(const PSBTMuSig2Participants& participants)
{
    UniValue out{UniValue::VARR};
    for (const auto& [aggregate, keys] : participants) {
        UniValue entry{UniValue::VOBJ};
        entry.set_member("aggregate_pubkey", Hex(aggregate));
        UniValue list{UniValue::VARR};
        for (const CPubKey& key : keys) list.append(Hex(key));
        entry.set_member("participant_pubkeys", std::move(list));
        out.append(std::move(entry));
    }
    return out;
}

// Serves both public nonces and partial signatures, which are stored alike and differ only in the
// value type and in the name given by value_key. The two map levels are flattened into one list:
// an aggregate key with 3 participants, used in 2 leaves, gives 2 outer entries of 3 each and so 6
// objects.
template <typename Value>
UniValue MuSig2EntriesToJSON(const std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, Value>>& entries,
                             const std::string& value_key)
{
    UniValue out{UniValue::VARR};
    for (const auto& [agg_leaf, per_participant] : entries) {
        for (const auto& [participant, value] : per_participant) {
            UniValue entry{UniValue::VOBJ};
            entry.set_member("participant_pubkey", Hex(participant));
            entry.set_member("aggregate_pubkey", Hex(agg_leaf.first));
            // A null leaf hash stands for signing with the key path, where no leaf is involved, so
            // the member is left out instead of being shown as zeros.
            if (!agg_leaf.second.IsNull()) entry.set_member("leaf_hash", Hex(agg_leaf.second));
            entry.set_member(value_key, Hex(value));
            out.append(std::move(entry));
        }
    }
    return out;
}

// A template because the hash that keys the map differs in type between the preimage kinds. With
// no preimages the member is not added at all, which lets InputToJSON call this without testing
// first.
template <typename Map>
void AddPreimages(UniValue& obj, const std::string& key, const Map& preimages)
{
    if (preimages.empty()) return;
    UniValue out{UniValue::VOBJ};
    for (const auto& [hash, preimage] : preimages) out.set_member(Hex(hash), Hex(preimage));
    obj.set_member(key, std::move(out));
}

// Adds the taproot members of an input to the object InputToJSON is building. A field that is not
// set adds nothing, so an input that spends no taproot output leaves the object as it was.
void AddTaprootInputFields(UniValue& in, const PSBTInputRecord& input)
{
    if (!input.taproot_key_path_sig.empty()) in.set_member("taproot_key_path_sig", Hex(input.taproot_key_path_sig));
    if (!input.taproot_script_path_sigs.empty()) {
        UniValue sigs{UniValue::VARR};
        // The map key pairs the x-only public key with the leaf hash, as one key can sign for
        // several leaves. Both parts are printed so that the signature can be matched to its leaf.
        for (const auto& [key_leaf, sig] : input.taproot_script_path_sigs) {
            UniValue entry{UniValue::VOBJ};
            entry.set_member("pubkey", Hex(key_leaf.first));
            entry.set_member("leaf_hash", Hex(key_leaf.second));
            entry.set_member("sig", Hex(sig));
            sigs.append(std::move(entry));
        }
        in.set_member("taproot_script_path_sigs", std::move(sigs));
    }
    if (!input.taproot_scripts.empty()) {
        UniValue scripts{UniValue::VARR};
        // Keyed by script and leaf version together, with a set of control blocks as value: the
        // same script may sit at more than one place in the tree, and each place has its own
        // merkle path and so its own control block.
        for (const auto& [script_version, control_blocks] : input.taproot_scripts) {
            UniValue entry{UniValue::VOBJ};
            entry.set_member("script", Hex(script_version.first));
            entry.set_member("leaf_ver", script_version.second);
            UniValue blocks{UniValue::VARR};
            for (const PSBTBytes& block : control_blocks) blocks.append(Hex(block));
            entry.set_member("control_blocks", std::move(blocks));
            scripts.append(std::move(entry));
        }
        in.set_member("taproot_scripts", std::move(scripts));
    }
    if (!input.taproot_bip32_derivs.empty()) {
        in.set_member("taproot_bip32_derivs", TaprootDerivsToJSON(input.taproot_bip32_derivs));
    }
    if (!input.taproot_internal_key.IsNull()) in.set_member("taproot_internal_key", Hex(input.taproot_internal_key));
    if (!input.taproot_merkle_root.IsNull()) in.set_member("taproot_merkle_root", Hex(input.taproot_merkle_root));
}

// Builds the JSON of one input record. Fields that are not set are left out, so a reader learns
// from a missing member that the PSBT carries no such data. Amounts are not added up here;
// DecodePSBTToJSON does that on the side.
UniValue InputToJSON(const PSBTInputRecord& input)
{
    UniValue in{UniValue::VOBJ};
    // An input may carry both the spent output alone and the whole previous transaction, so this
    // test and the next are independent and both members can appear.
    if (!input.witness_utxo.IsNull()) {
        UniValue utxo{UniValue::VOBJ};
        utxo.set_member("amount", AmountToJSON(input.witness_utxo.nValue));
        UniValue script{UniValue::VOBJ};
        ScriptToJSONObject(input.witness_utxo.scriptPubKey, script, /*include_hex=*/true, /*include_address=*/true);
        utxo.set_member("scriptPubKey", std::move(script));
        in.set_member("witness_utxo", std::move(utxo));
    }
    if (input.non_witness_utxo) {
        UniValue tx{UniValue::VOBJ};
        // An empty block hash is passed because the previous transaction is shown only for its
        // content, without saying where it was mined. The hex is left out too.
        TxToUniv(*input.non_witness_utxo, uint256{}, tx, /*include_hex=*/false);
        in.set_member("non_witness_utxo", std::move(tx));
    }
    if (!input.partial_signatures.empty()) {
        UniValue sigs{UniValue::VOBJ};
        // The map is keyed by key id, but the full public key is stored next to the signature, and
        // it is that key which names the JSON member.
        for (const auto& [keyid, pubkey_sig] : input.partial_signatures) {
            sigs.set_member(Hex(pubkey_sig.first), Hex(pubkey_sig.second));
        }
        in.set_member("partial_signatures", std::move(sigs));
    }
    // Only the low byte is turned into a name, since a signature carries its hash type in a single
    // byte. A stored 0x83, for instance, passes the mask unchanged and is SINGLE|ANYONECANPAY.
    if (input.sighash) in.set_member("sighash", SighashTypeName(static_cast<unsigned char>(*input.sighash & 0xff)));
    if (!input.redeem_script.empty()) in.set_member("redeem_script", ScriptObject(input.redeem_script));
    if (!input.witness_script.empty()) in.set_member("witness_script", ScriptObject(input.witness_script));
    if (!input.bip32_derivs.empty()) in.set_member("bip32_derivs", Bip32DerivsToJSON(input.bip32_derivs));
    if (!input.final_scriptSig.empty()) {
        UniValue script_sig{UniValue::VOBJ};
        // With decode_signatures set, a signature in the asm text is followed by the name of its
        // hash type instead of ending in the bare type byte. The hex member still has the exact
        // bytes.
        script_sig.set_member("asm", ScriptToAsm(input.final_scriptSig, /*decode_signatures=*/true));
        script_sig.set_member("hex", Hex(input.final_scriptSig));
        in.set_member("final_scriptSig", std::move(script_sig));
    }
    if (!input.final_scriptwitness.stack.empty()) {
        UniValue witness{UniValue::VARR};
        // Items are listed in stack order, and an empty item still gets its own entry. Skipping it
        // would shift the later items and misstate the witness, for example in a multisig spend,
        // whose first item is empty.
        for (const auto& item : input.final_scriptwitness.stack) witness.append(Hex(item));
        in.set_member("final_scriptwitness", std::move(witness));
    }
    AddPreimages(in, "ripemd160_preimages", input.ripemd160_preimages);
    AddPreimages(in, "sha256_preimages", input.sha256_preimages);
    AddPreimages(in, "hash160_preimages", input.hash160_preimages);
    AddPreimages(in, "hash256_preimages", input.hash256_preimages);
    AddTaprootInputFields(in, input);
    if (!input.musig2_participant_pubkeys.empty()) {
        in.set_member("musig2_participant_pubkeys", MuSig2ParticipantsToJSON(input.musig2_participant_pubkeys));
    }
    if (!input.musig2_pubnonces.empty()) {
        in.set_member("musig2_pubnonces", MuSig2EntriesToJSON(input.musig2_pubnonces, "pubnonce"));
    }
    if (!input.musig2_partial_sigs.empty()) {
        in.set_member("musig2_partial_sigs", MuSig2EntriesToJSON(input.musig2_partial_sigs, "partial_sig"));
    }
    if (!input.proprietary.empty()) in.set_member("proprietary", ProprietaryToJSON(input.proprietary));
    if (!input.unknown.empty()) in.set_member("unknown", UnknownToJSON(input.unknown));
    return in;
}

// Counterpart of InputToJSON for an output record, with the same rule that unset fields are left
// out. The amount and scriptPubKey are not here, since they belong to the unsigned transaction
// shown under "tx".
UniValue OutputToJSON(const PSBTOutputRecord& output)
{
    UniValue out{UniValue::VOBJ};
    if (!output.redeem_script.empty()) out.set_member("redeem_script", ScriptObject(output.redeem_script));
    if (!output.witness_script.empty()) out.set_member("witness_script", ScriptObject(output.witness_script));
    if (!output.bip32_derivs.empty()) out.set_member("bip32_derivs", Bip32DerivsToJSON(output.bip32_derivs));
    if (!output.taproot_internal_key.IsNull()) out.set_member("taproot_internal_key", Hex(output.taproot_internal_key));
    if (!output.taproot_tree.empty()) {
        UniValue tree{UniValue::VARR};
        // The leaves come in depth-first order with their depths, which is enough to rebuild the
        // tree. Depths 1, 2, 2 describe one leaf directly under the root beside a branch that
        // holds two leaves.
        for (const auto& [depth, leaf_ver, script] : output.taproot_tree) {
            UniValue leaf{UniValue::VOBJ};
            leaf.set_member("depth", depth);
            leaf.set_member("leaf_ver", leaf_ver);
            leaf.set_member("script", Hex(script));
            tree.append(std::move(leaf));
        }
        out.set_member("taproot_tree", std::move(tree));
    }
    if (!output.taproot_bip32_derivs.empty()) {
        out.set_member("taproot_bip32_derivs", TaprootDerivsToJSON(output.taproot_bip32_derivs));
    }
    if (!output.musig2_participant_pubkeys.empty()) {
        out.set_member("musig2_participant_pubkeys", MuSig2ParticipantsToJSON(output.musig2_participant_pubkeys));
    }
    if (!output.proprietary.empty()) out.set_member("proprietary", ProprietaryToJSON(output.proprietary));
    if (!output.unknown.empty()) out.set_member("unknown", UnknownToJSON(output.unknown));
    return out;
}

/** Adds amount to total when both stay in the money range; false otherwise. */
bool AddInRange(CAmount& total, CAmount amount)
{
    // The amount is tested first, so the sum is formed only from a value already in range and a
    // total that has been kept in range by earlier calls. On failure total keeps its old value:
    // with total 5 and amount -1 the result is false and total is still 5.
    if (!MoneyRange(amount) || !MoneyRange(total + amount)) return false;
    total += amount;
    return true;
}

// Builds the answer of decodepsbt. It needs psbt.tx to be set and as many records as the
// transaction has inputs and outputs; a PSBT returned by DecodePSBTArg is what it is given. Beside
// the plain conversion it sums inputs and outputs to work out the fee.
UniValue DecodePSBTToJSON(const PartiallySignedTransaction& psbt)
{
    UniValue result{UniValue::VOBJ};
    UniValue tx{UniValue::VOBJ};
    TxToUniv(CTransaction{*psbt.tx}, uint256{}, tx, /*include_hex=*/false);
    result.set_member("tx", std::move(tx));

    UniValue xpubs{UniValue::VARR};
    for (const auto& [origin, keys] : psbt.global_xpubs) {
        for (const CExtPubKey& xpub : keys) {
            // The array is sized for the key with its version bytes in front. As these are already
            // part of the encoded bytes, Base58Check is applied to the array as it is, with no
            // network prefix added here.
            unsigned char code[BIP32_EXTKEY_WITH_VERSION_SIZE];
            xpub.EncodeVersionedBytes(code);
            UniValue entry{UniValue::VOBJ};
            entry.set_member("xpub", Base58CheckEncode(code));
            AddKeyOrigin(entry, origin);
            xpubs.append(std::move(entry));
        }
    }
    result.set_member("global_xpubs", std::move(xpubs));
    result.set_member("psbt_version", uint64_t{psbt.VersionOrZero()});
    // Unlike in the input and output records, the global "proprietary" and "unknown" members are
    // present even when empty. The help text declares them as not optional, so leaving them out
    // would break the documented result.
    result.set_member("proprietary", ProprietaryToJSON(psbt.proprietary));
    result.set_member("unknown", UnknownToJSON(psbt.unknown));

    // Starts true and can only turn false, in either loop below. One unknown or out-of-range
    // amount is thus enough to leave out the fee, while the rest of the PSBT is still shown.
    bool amounts_known{true};
    CAmount total_in{0};
    UniValue inputs{UniValue::VARR};
    for (size_t i = 0; i < psbt.inputs.size(); ++i) {
        const PSBTInputRecord& input{psbt.inputs[i]};
        std::optional<CAmount> spent;
        // Taken first so that the previous transaction, if there is one, overrides it in the next
        // step. Its transaction id is named by the input being spent, whereas a lone witness_utxo
        // is just a claim about the amount.
        if (!input.witness_utxo.IsNull()) spent = input.witness_utxo.nValue;
        // The parser made sure the previous transaction has this output.
        if (input.non_witness_utxo) spent = input.non_witness_utxo->vout[psbt.tx->vin[i].prevout.n].nValue;
        // The test for a missing amount must come first, as it guards the dereference of spent. An
        // input with neither kind of previous output ends up here with spent unset.
        if (!spent || !AddInRange(total_in, *spent)) amounts_known = false;
        inputs.append(InputToJSON(input));
    }
    CAmount total_out{0};
    UniValue outputs{UniValue::VARR};
    for (size_t i = 0; i < psbt.outputs.size(); ++i) {
        outputs.append(OutputToJSON(psbt.outputs[i]));
        // The record and the amount come from two parallel lists, so i must be valid in both
        // psbt.outputs and tx->vout.
        if (!AddInRange(total_out, psbt.tx->vout[i].nValue)) amounts_known = false;
    }
    result.set_member("inputs", std::move(inputs));
    result.set_member("outputs", std::move(outputs));
    // Inputs of 30000 and 20000 with outputs of 45000 give a fee of 5000. If the second input has
    // no known amount, the fee is left out rather than computed as -15000. The difference is not
    // clamped, so outputs larger than the inputs show as a negative fee.
    if (amounts_known) result.set_member("fee", AmountToJSON(total_in - total_out));
    return result;
}

// Describes the descriptors argument for the two commands that take it. The fallback is the one
// difference between them: utxoupdatepsbt passes OMITTABLE, descriptorprocesspsbt REQUIRED.
RPCArg DescriptorsArg(RPCArg::Fallback fallback)
{
    return {"descriptors",
            RPCArg::Type::ARR,
            std::move(fallback),
            "An array of either strings or objects",
            {
                {"", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "An output descriptor"},
                {"",
                 RPCArg::Type::OBJ,
                 RPCArg::Optional::OMITTABLE,
                 "An object with an output descriptor and extra information",
                 {
                     {"desc", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "An output descriptor"},
                     {"range", RPCArg::Type::RANGE, RPCArg::Default{1000},
                      "Up to what index HD chains should be explored (either end or [begin,end])"},
                 }},
            }};
}

/** The provider of the descriptors argument (null: none). */
FlatSigningProvider DescriptorsProvider(const UniValue& descriptors, bool add_private_keys, const std::any& context)
{
    FlatSigningProvider provider;
    // Without descriptors the provider knows no keys or scripts. That still leaves useful work to
    // UpdateAndSignPSBT, which can look up spent outputs without it.
    if (descriptors.is_null()) return provider;
    const auto& interruption_point{EnsureAnyNodeContext(context).rpc_interrupt_check};
    for (const UniValue& descriptor : descriptors.as_array().element_values()) {
        // Each descriptor adds its keys and scripts to the same provider, so one provider answers
        // for the whole list. The node's interrupt check goes along because a ranged descriptor
        // may have to be expanded at many indexes.
        ExpandScanObject(descriptor, provider, add_private_keys, interruption_point);
    }
    return provider;
}

/** Gives each input without its previous transaction that transaction, from
 *  the transaction index or the pool, or else the spent output when the
 *  coins have it and it is a witness program. */
void FillSpentOutputs(PartiallySignedTransaction& psbt, const node::NodeContext& node,
                      const SigningProvider& provider)
{
    // Collects the outputs for which no full previous transaction was found, so that the coins are
    // looked up once for them together rather than input by input.
    std::map<COutPoint, Coin> coins;
    for (size_t i = 0; i < psbt.inputs.size(); ++i) {
        PSBTInputRecord& input{psbt.inputs[i]};
        // A previous transaction that came with the PSBT is kept as it is, and nothing is looked
        // up for that input.
        if (input.non_witness_utxo) continue;
        const COutPoint& prevout{psbt.tx->vin[i].prevout};
        CTransactionRef tx;
        if (g_txindex) {
            const auto found{g_txindex->FindTx(prevout.hash)};
            // A failed read of the index is an error for the whole command. A transaction that is
            // merely not in the index is a different case: found then holds an empty optional, and
            // the search goes on in the pool.
            if (!found) throw MakeRPCErrorObject(RPC_DATABASE_ERROR, found.error());
            if (*found) tx = (*found)->tx;
        }
        // The pool is asked only when the index gave nothing, and only if this node has one.
        // Without an index, unconfirmed parents are the ones found here, and confirmed ones are
        // left to the coins lookup.
        if (!tx && node.mempool) tx = node.mempool->get(prevout.hash);
        if (tx) {
            input.non_witness_utxo = tx;
        } else {
            coins.emplace(prevout, Coin{});
        }
    }
    // Nothing is left to look up when the inputs have their previous transactions, so the coins
    // are not touched.
    if (coins.empty()) return;
    node::LookupCoins(node, coins);
    for (size_t i = 0; i < psbt.inputs.size(); ++i) {
        PSBTInputRecord& input{psbt.inputs[i]};
        if (input.non_witness_utxo) continue;
        // The entry must exist: the inputs still without a previous transaction are exactly the
        // ones whose prevout was put into coins by the first loop, and the tests in both loops are
        // the same.
        const Coin& coin{coins.at(psbt.tx->vin[i].prevout)};
        // A null output means the coin is unknown or already spent; the input is then left
        // unfilled without an error. Others are filled only when they are witness outputs, because
        // a legacy signature does not commit to the amount and so needs the full previous
        // transaction. The provider is needed for P2SH, where the script alone does not tell
        // whether a witness program is inside.
        if (!coin.out.IsNull() && IsWitnessOutput(provider, coin.out.scriptPubKey)) input.witness_utxo = coin.out;
    }
}

} // namespace

// Common core of utxoupdatepsbt and descriptorprocesspsbt: decode, fill in spent outputs, sign or
// update the inputs, update the outputs, trim. What it may do is decided by the provider: one that
// hides secrets makes this a pure update, and one that shows them lets it sign. Inputs that cannot
// be completed are returned as they stand, not reported as errors.
PartiallySignedTransaction UpdateAndSignPSBT(std::string_view psbt_text, const std::any& context,
                                             const SigningProvider& provider, std::optional<int> sighash,
                                             bool finalize)
{
    PartiallySignedTransaction psbt{DecodePSBTArg(psbt_text)};
    // Waits for the index to catch up with the blocks already connected, so that a transaction
    // confirmed just before the call is found by FillSpentOutputs.
    if (g_txindex) g_txindex->BlockUntilSyncedToCurrentChain();
    const node::NodeContext& node{EnsureAnyNodeContext(context)};
    FillSpentOutputs(psbt, node, provider);

    // Must follow FillSpentOutputs. A taproot signature hash commits to the amounts and scripts of
    // all spent outputs, so data computed before they are filled in would lack what signing needs.
    // It is computed once and used for every input in the loop.
    const PrecomputedTransactionData txdata{PrecomputeTxDataForPSBT(psbt)};
    for (unsigned int i = 0; i < psbt.inputs.size(); ++i) {
        // An input that already has its final scripts needs nothing more and is left untouched.
        if (PSBTInputHasFinalScripts(psbt.inputs[i])) continue;
        const common::PSBTError error{SignOnePSBTInput(provider, psbt, i, &txdata, sighash, nullptr, finalize)};
        // Only a conflict between the requested hash type and the one in the PSBT stops the
        // command. Any other result, such as a missing key or spent output, leaves that input
        // incomplete and the loop goes on, since a PSBT is meant to be passed on to further
        // signers.
        if (error == common::PSBTError::SIGHASH_NOT_MATCHING) throw PSBTErrorToRPCError(error);
    }
    // Outputs are updated with what the provider knows, such as scripts and key origins, so that a
    // signer can recognise which outputs are its own change.
    for (unsigned int i = 0; i < psbt.outputs.size(); ++i) UpdatePSBTOutput(provider, psbt, i);
    // Comes last because the signing above may still read the full previous transactions that are
    // dropped here.
    DropRedundantNonWitnessUtxos(psbt);
    return psbt;
}

// Shows a PSBT as JSON. It works only from the text given and looks up nothing in the chain or the
// pool, so the fee appears only if the PSBT itself carries the spent amounts.
RPCHelpMan decodepsbt()
{
    return RPCHelpMan{
        "decodepsbt",
        "Return a JSON object representing the serialized, base64-encoded partially signed Quendal transaction.",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The PSBT base64 string"},
        },
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::OBJ,
                 "tx",
                 "The decoded network-serialized unsigned transaction.",
                 {{RPCResult::Type::ELLIPSIS, "", "The layout is the same as the output of decoderawtransaction."}}},
                {RPCResult::Type::ARR,
                 "global_xpubs",
                 "",
                 {{RPCResult::Type::OBJ,
                   "",
                   "",
                   {
                       {RPCResult::Type::STR, "xpub", "The extended public key this path corresponds to"},
                       {RPCResult::Type::STR_HEX, "master_fingerprint", "The fingerprint of the master key"},
                       {RPCResult::Type::STR, "path", "The path"},
                   }}}},
                {RPCResult::Type::NUM, "psbt_version",
                 "The PSBT version number. Not to be confused with the unsigned transaction version"},
                PSBTProprietaryDoc("global", /*optional=*/false),
                {RPCResult::Type::OBJ_USER_KEYS,
                 "unknown",
                 "The unknown global fields",
                 {{RPCResult::Type::STR_HEX, "key", "(key-value pair) An unknown key-value pair"}}},
                g_psbt_inputs_doc,
                g_psbt_outputs_doc,
                {RPCResult::Type::AMOUNT, "fee", /*optional=*/true,
                 "The transaction fee paid if all UTXOs slots in the PSBT have been filled."},
            }},
        RPCExamples{CliExampleLine("decodepsbt", "\"psbt\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            return DecodePSBTToJSON(DecodePSBTArg(self.ArgValue<std::string_view>(0)));
        },
    };
}

// Merges copies of one transaction that were signed separately. The PSBTs must be for the same
// unsigned transaction; to put different transactions together there is joinpsbts.
RPCHelpMan combinepsbt()
{
    return RPCHelpMan{
        "combinepsbt",
        "Combine multiple partially signed Quendal transactions into one transaction.\n"
        "Implements the Combiner role.\n",
        {
            {"txs",
             RPCArg::Type::ARR,
             RPCArg::Optional::REQUIRED,
             "The base64 strings of partially signed transactions",
             {{"psbt", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "A base64 string of a PSBT"}}},
        },
        BASE64_PSBT_RESULT,
        RPCExamples{CliExampleLine("combinepsbt", R"('["mybase64_1", "mybase64_2", "mybase64_3"]')")},
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            const UniValue& txs{self.ArgValue<const UniValue&>(0).as_array()};
            // Only an empty list is refused. A list of one is accepted, unlike in joinpsbts, where
            // at least two are needed.
            if (txs.empty()) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Parameter 'txs' cannot be empty");
            std::vector<PartiallySignedTransaction> psbts;
            // All texts are decoded before any merging starts, so one that cannot be read ends the
            // command with the decoding error, whatever the others hold.
            for (const UniValue& text : txs.element_values()) psbts.push_back(DecodePSBTArg(text.get_str()));
            PartiallySignedTransaction merged;
            if (!MergeAllPSBTs(merged, psbts)) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "PSBTs not compatible (different transactions)");
            }
            return EncodePSBT(merged);
        },
    };
}

// Tries to build final scripts from the signatures in the PSBT, using no keys and no node data.
// The answer has either "hex" or "psbt", never both, and "complete" in either case.
RPCHelpMan finalizepsbt()
{
    return RPCHelpMan{
        "finalizepsbt",
        "Finalize the inputs of a PSBT. If the transaction is fully signed, it will produce a\n"
        "network serialized transaction which can be broadcast with sendrawtransaction. Otherwise a PSBT will be\n"
        "created which has the final_scriptSig and final_scriptwitness fields filled for inputs that are complete.\n"
        "Implements the Finalizer and Extractor roles.\n",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "A base64 string of a PSBT"},
            {"extract", RPCArg::Type::BOOL, RPCArg::Default{true},
             "If true and the transaction is complete,\n"
             "                             extract and return the complete transaction in normal network "
             "serialization instead of the PSBT."},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR, "psbt", /*optional=*/true,
                       "The base64-encoded partially signed transaction if not extracted"},
                      {RPCResult::Type::STR_HEX, "hex", /*optional=*/true,
                       "The hex-encoded network transaction if extracted"},
                      {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                  }},
        RPCExamples{CliExampleLine("finalizepsbt", "\"psbt\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            PartiallySignedTransaction psbt{DecodePSBTArg(self.ArgValue<std::string_view>(0))};
            const bool extract{self.ArgValue<bool>(1)};
            CMutableTransaction mtx;
            // Works on psbt in place. If some inputs cannot be finalized, the progress made on the
            // others stays in psbt and is what the caller gets back; mtx is used only when the
            // result is true.
            const bool complete{FinalizeAndExtractPSBT(psbt, mtx)};
            UniValue result{UniValue::VOBJ};
            // Three cases arise. Complete with extract gives "hex" and complete true; complete
            // without extract gives "psbt" and complete true; incomplete gives "psbt" and complete
            // false, whatever extract says.
            if (complete && extract) {
                result.set_member("hex", TransactionToHex(CTransaction{mtx}));
            } else {
                result.set_member("psbt", EncodePSBT(psbt));
            }
            result.set_member("complete", complete);
            return result;
        },
    };
}

// Takes the same five arguments as createrawtransaction and builds the transaction in the same
// way, then wraps it in a PSBT with blank records. No spent outputs are looked up, so the inputs
// carry no amounts until another command adds them.
RPCHelpMan createpsbt()
{
    return RPCHelpMan{
        "createpsbt",
        "Creates a transaction in the Partially Signed Transaction format.\n"
        "Implements the Creator role.\n"
        "Note that the transaction's inputs are not signed, and\n"
        "it is not stored in the wallet or transmitted to the network.\n",
        RawTransactionArgDocs(),
        CREATED_PSBT_RESULT,
        RPCExamples{CliExampleLine("createpsbt", R"("[{\"txid\":\"myid\",\"vout\":0}]" "[{\"address\":0.01}]")")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const UniValue& replaceable_value{request.params.at_index(3)};
            // Keeps three states apart: true, false and not given. The raw parameter is read
            // because a plain bool would turn a missing argument into one of the two answers, and
            // BuildRawTransaction could no longer tell that the caller had left the choice open.
            const std::optional<bool> replaceable{
                replaceable_value.is_null() ? std::nullopt : std::optional{replaceable_value.as_bool()}};
            const CMutableTransaction tx{BuildRawTransaction(self.ArgValue<const UniValue&>(0),
                                                             self.ArgValue<const UniValue&>(1),
                                                             self.ArgValue<const UniValue&>(2), replaceable,
                                                             self.ArgValue<uint32_t>(4))};
            // The new transaction has no signatures yet, which meets the condition of WrapInPSBT
            // that its input scripts are empty.
            return EncodePSBT(WrapInPSBT(tx));
        },
    };
}

// Wraps an existing raw transaction in a PSBT. The unsigned transaction in a PSBT must have empty
// input scripts, so signature data is either refused or thrown away, depending on permitsigdata.
RPCHelpMan converttopsbt()
{
    return RPCHelpMan{
        "converttopsbt",
        "Converts a network serialized transaction to a PSBT. This should be used only with createrawtransaction and "
        "fundrawtransaction\n"
        "createpsbt and walletcreatefundedpsbt should be used for new applications.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The hex string of a raw transaction"},
            {"permitsigdata", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If true, any signatures in the input will be discarded and conversion\n"
             "                              will continue. If false, RPC will fail if any signatures are present."},
            {"iswitness", RPCArg::Type::BOOL, RPCArg::DefaultText{"depends on heuristic tests"},
             "Whether the transaction hex is a serialized witness transaction.\n"
             "If iswitness is not present, heuristic tests will be used in decoding.\n"
             "If true, only witness deserialization will be tried.\n"
             "If false, only non-witness deserialization will be tried.\n"
             "This boolean should reflect whether the transaction has inputs\n"
             "(e.g. fully valid, or on-chain transactions), if known by the caller."},
        },
        CREATED_PSBT_RESULT,
        RPCExamples{"\nCreate a transaction\n" +
                    CliExampleLine("createrawtransaction",
                                   R"("[{\"txid\":\"myid\",\"vout\":0}]" "[{\"data\":\"00010203\"}]")") +
                    "\nConvert the transaction to a PSBT\n" + CliExampleLine("converttopsbt", "\"rawtransaction\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const bool permit_sig_data{self.ArgValue<bool>(1)};
            const UniValue& witness_value{request.params.at_index(2)};
            // Together with the next line this maps the argument onto two flags. Not given: both
            // decodings are tried. True: only the witness form. False: only the legacy form. At
            // least one flag is therefore set in every case.
            const bool try_witness{witness_value.is_null() || witness_value.as_bool()};
            const bool try_legacy{witness_value.is_null() || !witness_value.as_bool()};
            CMutableTransaction tx;
            // Trying both forms matters for a transaction without inputs. Its legacy form has an
            // input count of 00 right after the version, which is also where the witness form has
            // its 00 marker, so the bytes alone can be read either way.
            if (!ParseHexTransaction(tx, self.ArgValue<std::string_view>(0), try_legacy, try_witness)) {
                throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed");
            }
            for (CTxIn& input : tx.vin) {
                // Either kind of data is enough to refuse, and the first input that has some ends
                // the command. Since tx is a local copy, inputs cleared before that have no effect
                // outside.
                if ((!input.scriptSig.empty() || !input.scriptWitness.IsNull()) && !permit_sig_data) {
                    throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR,
                                             "Inputs must not have scriptSigs and scriptWitnesses");
                }
                // Runs for each input that was not refused. With permitsigdata true this is where
                // existing signatures are dropped; otherwise both fields are already empty and
                // nothing is lost.
                input.scriptSig.clear();
                input.scriptWitness.SetNull();
            }
            return EncodePSBT(WrapInPSBT(tx));
        },
    };
}

// Adds spent outputs, scripts and key origins to a PSBT without signing. It goes through the same
// function as descriptorprocesspsbt and differs in the provider it hands over.
RPCHelpMan utxoupdatepsbt()
{
    return RPCHelpMan{
        "utxoupdatepsbt",
        "Updates all segwit inputs and outputs in a PSBT with data from output descriptors, the UTXO set, txindex, or "
        "the mempool.\n",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "A base64 string of a PSBT"},
            DescriptorsArg(RPCArg::Optional::OMITTABLE),
        },
        RPCResult{RPCResult::Type::STR, "", "The base64-encoded partially signed transaction with inputs updated"},
        RPCExamples{CliExampleLine("utxoupdatepsbt", "\"psbt\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const FlatSigningProvider provider{
                DescriptorsProvider(request.params.at_index(1), /*add_private_keys=*/false, request.context)};
            // Secrets are held back twice: the descriptors are expanded without private keys, and
            // this wrapper hides any secret from the signing code. The signing pass in
            // UpdateAndSignPSBT can thus add only public data. Key origins stay visible, as they
            // are part of what the caller wants added. The wrapper keeps a pointer, so provider
            // must live as long as it does.
            const HidingSigningProvider public_only{&provider, /*hide_secret=*/true, /*hide_origin=*/false};
            return EncodePSBT(UpdateAndSignPSBT(self.ArgValue<std::string_view>(0), request.context, public_only,
                                                /*sighash=*/std::nullopt, /*finalize=*/false));
        },
    };
}

// Updates a PSBT as utxoupdatepsbt does, but with descriptors that may contain private keys, and
// so signs what they can sign. The keys are held in a local provider and are gone when the call
// returns.
RPCHelpMan descriptorprocesspsbt()
{
    return RPCHelpMan{
        "descriptorprocesspsbt",
        "Update all segwit inputs in a PSBT with information from output descriptors, the UTXO set or the mempool.\n"
        "Then, sign the inputs we are able to with information from the output descriptors.",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The transaction base64 string"},
            DescriptorsArg(RPCArg::Optional::REQUIRED),
            {"sighashtype", RPCArg::Type::STR, RPCArg::Default{"DEFAULT for Taproot, ALL otherwise"},
             "The signature hash type to sign with if not specified by the PSBT. Must be one of\n"
             "       \"DEFAULT\"\n"
             "       \"ALL\"\n"
             "       \"NONE\"\n"
             "       \"SINGLE\"\n"
             "       \"ALL|ANYONECANPAY\"\n"
             "       \"NONE|ANYONECANPAY\"\n"
             "       \"SINGLE|ANYONECANPAY\""},
            {"bip32derivs", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Include BIP 32 derivation paths for public keys if we know them"},
            {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "Also finalize inputs if possible"},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR, "psbt", "The base64-encoded partially signed transaction"},
                      {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                      {RPCResult::Type::STR_HEX, "hex", /*optional=*/true,
                       "The hex-encoded network transaction if complete"},
                  }},
        RPCExamples{CliExampleLine("descriptorprocesspsbt", R"("psbt" "[\"descriptor1\", \"descriptor2\"]")") +
                    CliExampleLine("descriptorprocesspsbt", R"("psbt" "[{\"desc\":\"mydescriptor\", \"range\":21}]")")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const FlatSigningProvider provider{
                DescriptorsProvider(self.ArgValue<const UniValue&>(1), /*add_private_keys=*/true, request.context)};
            // With no hash type given the optional is empty, which leaves the choice to the PSBT,
            // or else to the default of the kind of output being spent.
            const std::optional<int> sighash{ParseSighashArg(request.params.at_index(2))};
            const bool bip32derivs{self.ArgValue<bool>(3)};
            const bool finalize{self.ArgValue<bool>(4)};
            // Secrets are let through here, as signing needs them. The bip32derivs flag is
            // inverted because the wrapper asks what to hide: true means origins are not hidden
            // and derivation paths get into the PSBT.
            const HidingSigningProvider signer{&provider, /*hide_secret=*/false, /*hide_origin=*/!bip32derivs};
            const PartiallySignedTransaction psbt{
                UpdateAndSignPSBT(self.ArgValue<std::string_view>(0), request.context, signer, sighash, finalize)};

            // Counts final scripts, not signatures. With finalize false, an input that has just
            // been fully signed still lacks its final scripts, so "complete" is false and no "hex"
            // is given; finalizepsbt can then finish the job.
            const bool complete{CountUnfinalizedInputs(psbt) == 0};
            UniValue result{UniValue::VOBJ};
            result.set_member("psbt", EncodePSBT(psbt));
            result.set_member("complete", complete);
            if (complete) {
                // Extraction changes the PSBT it is given, and psbt is const here, so it runs on a
                // copy. The "psbt" member was already encoded from the untouched original.
                PartiallySignedTransaction psbtx_copy{psbt};
                CMutableTransaction mtx;
                // No input was left unfinalized, so extraction is expected to succeed. If it
                // fails, that is an internal error, and the check reports it to the caller without
                // ending the process.
                CHECK_NONFATAL(FinalizeAndExtractPSBT(psbtx_copy, mtx));
                result.set_member("hex", TransactionToHex(CTransaction{mtx}));
            }
            return result;
        },
    };
}

// Builds one larger transaction from several different ones, in three steps: decode and pick the
// version and lock time, gather everything into merged, then copy into joined in random order. Two
// PSBTs that spend the same output cannot be joined.
RPCHelpMan joinpsbts()
{
    return RPCHelpMan{
        "joinpsbts",
        "Joins multiple distinct PSBTs with different inputs and outputs into one PSBT with inputs and outputs from "
        "all of the PSBTs\n"
        "No input in any of the PSBTs can be in more than one of the PSBTs.\n",
        {
            {"txs",
             RPCArg::Type::ARR,
             RPCArg::Optional::REQUIRED,
             "The base64 strings of partially signed transactions",
             {{"psbt", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "A base64 string of a PSBT"}}},
        },
        BASE64_PSBT_RESULT,
        RPCExamples{CliExampleLine("joinpsbts", "'[\"psbt1\", \"psbt2\"]'")},
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            const UniValue& txs{self.ArgValue<const UniValue&>(0).as_array()};
            if (txs.element_count() < 2) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "At least two PSBTs are required to join PSBTs.");
            }
            std::vector<PartiallySignedTransaction> psbts;
            // Starts at the lowest result allowed and rises to the highest version seen, while the
            // lock time below starts at the top value and falls to the lowest seen. Versions 1 and
            // 2 with lock times 800000 and 0 give version 2 and lock time 0.
            uint32_t best_version{1};
            uint32_t best_locktime{0xffffffff};
            for (const UniValue& text : txs.element_values()) {
                psbts.push_back(DecodePSBTArg(text.get_str()));
                best_version = std::max(best_version, psbts.back().tx->version);
                best_locktime = std::min(best_locktime, psbts.back().tx->nLockTime);
            }

            PartiallySignedTransaction merged;
            // The transaction is held in an optional, which has to be given a value before its
            // version and lock time can be set and before inputs can be appended.
            merged.tx = CMutableTransaction{};
            merged.tx->version = best_version;
            merged.tx->nLockTime = best_locktime;
            for (PartiallySignedTransaction& psbt : psbts) {
                for (size_t i = 0; i < psbt.tx->vin.size(); ++i) {
                    // The append reports false when the output is already being spent in merged. A
                    // transaction cannot spend one output twice, so the command stops and names it
                    // by transaction id and output index.
                    if (!merged.AppendInput(psbt.tx->vin[i], psbt.inputs[i])) {
                        const COutPoint& prevout{psbt.tx->vin[i].prevout};
                        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                                 strprintf("Input %s:%d exists in multiple PSBTs",
                                                           prevout.hash.ToHexString(), prevout.n));
                    }
                }
                for (size_t i = 0; i < psbt.tx->vout.size(); ++i) {
                    // Outputs have no such check: two PSBTs may pay the same script the same
                    // amount, and both payments must then be kept.
                    merged.AppendOutput(psbt.tx->vout[i], psbt.outputs[i]);
                }
                // Keys are gathered under their origin, so an xpub present in several PSBTs is
                // listed once. For unknown records insert does not overwrite, so if two PSBTs hold
                // different values for one key, the value from the earlier PSBT stays.
                for (const auto& [origin, keys] : psbt.global_xpubs) merged.global_xpubs[origin].insert(keys.begin(), keys.end());
                merged.unknown.insert(psbt.unknown.begin(), psbt.unknown.end());
            }

            // Shuffled so that the joined transaction does not tell whose input is whose.
            const auto shuffled{[](size_t n) {
                std::vector<size_t> order(n);
                // Fills order with 0 to n-1, the positions that are then shuffled.
                std::iota(order.begin(), order.end(), size_t{0});
                FastRandomContext rng;
                // Swaps each position with a random one at or before it, which makes every order
                // equally likely. For n = 3, i = 1 picks from 2 positions and i = 2 from 3, giving
                // 2 * 3 = 6 ways for the 6 possible orders. The + 1 lets an element stay where it
                // is. With n of 0 or 1 the loop does not run.
                for (size_t i = 1; i < n; ++i) std::swap(order[i], order[rng.UniformBelow(uint64_t{i + 1})]);
                return order;
            }};
            PartiallySignedTransaction joined;
            joined.tx = CMutableTransaction{};
            joined.tx->version = merged.tx->version;
            joined.tx->nLockTime = merged.tx->nLockTime;
            // The transaction input and its record are taken with the same i, which keeps them
            // paired in the new order. The result of the append needs no test, as merged already
            // holds no output twice. The outputs get a separate shuffle below, so their order says
            // nothing about that of the inputs.
            for (const size_t i : shuffled(merged.tx->vin.size())) {
                joined.AppendInput(merged.tx->vin[i], merged.inputs[i]);
            }
            for (const size_t i : shuffled(merged.tx->vout.size())) {
                joined.AppendOutput(merged.tx->vout[i], merged.outputs[i]);
            }
            // Global records belong to no particular input or output, so they are carried over
            // without regard to the new order.
            joined.unknown = merged.unknown;
            joined.global_xpubs = merged.global_xpubs;
            return EncodePSBT(joined);
        },
    };
}
// Reports how far a PSBT has come and who has to act next, for each input and for the whole. The
// evaluation is given only the decoded PSBT, and this handler turns its result into JSON, leaving
// out whatever could not be determined.
RPCHelpMan analyzepsbt()
{
    return RPCHelpMan{
        "analyzepsbt",
        "Analyzes and provides information about the current status of a PSBT and its inputs\n",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "A base64 string of a PSBT"},
        },
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::ARR,
                 "inputs",
                 /*optional=*/true,
                 "",
                 {{RPCResult::Type::OBJ,
                   "",
                   "",
                   {
                       {RPCResult::Type::BOOL, "has_utxo", "Whether a UTXO is provided"},
                       {RPCResult::Type::BOOL, "is_final", "Whether the input is finalized"},
                       {RPCResult::Type::OBJ,
                        "missing",
                        /*optional=*/true,
                        "Things that are missing that are required to complete this input",
                        {
                            {RPCResult::Type::ARR,
                             "pubkeys",
                             /*optional=*/true,
                             "",
                             {{RPCResult::Type::STR_HEX, "keyid", "Public key ID, hash160 of the public key, of a "
                                                                  "public key whose BIP 32 derivation path is missing"}}},
                            {RPCResult::Type::ARR,
                             "signatures",
                             /*optional=*/true,
                             "",
                             {{RPCResult::Type::STR_HEX, "keyid", "Public key ID, hash160 of the public key, of a "
                                                                  "public key whose signature is missing"}}},
                            {RPCResult::Type::STR_HEX, "redeemscript", /*optional=*/true,
                             "Hash160 of the redeem script that is missing"},
                            {RPCResult::Type::STR_HEX, "witnessscript", /*optional=*/true,
                             "SHA256 of the witness script that is missing"},
                        }},
                       {RPCResult::Type::STR, "next", /*optional=*/true, "Role of the next person that this input needs to go to"},
                   }}}},
                {RPCResult::Type::NUM, "estimated_vsize", /*optional=*/true,
                 "Estimated vsize of the final signed transaction"},
                {RPCResult::Type::AMOUNT, "estimated_feerate", /*optional=*/true,
                 "Estimated feerate of the final signed transaction in " + CURRENCY_UNIT +
                     "/kvB. Shown only if all UTXO slots in the PSBT have been filled"},
                {RPCResult::Type::AMOUNT, "fee", /*optional=*/true,
                 "The transaction fee paid. Shown only if all UTXO slots in the PSBT have been filled"},
                {RPCResult::Type::STR, "next", "Role of the next person that this psbt needs to go to"},
                {RPCResult::Type::STR, "error", /*optional=*/true, "Error message (if there is one)"},
            }},
        RPCExamples{CliExampleLine("analyzepsbt", "\"psbt\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            const node::PSBTEvaluation analysis{node::EvaluatePSBT(DecodePSBTArg(self.ArgValue<std::string_view>(0)))};
            UniValue result{UniValue::VOBJ};
            UniValue inputs{UniValue::VARR};
            for (const node::PSBTInputEvaluation& input : analysis.inputs) {
                UniValue in{UniValue::VOBJ};
                in.set_member("has_utxo", input.has_utxo);
                in.set_member("is_final", input.is_final);
                in.set_member("next", PSBTRoleText(input.next));
                UniValue missing{UniValue::VOBJ};
                // Turns a list of key ids into a JSON array of hex; shared by the missing public
                // keys and the missing signatures.
                const auto key_ids{[](const std::vector<CKeyID>& ids) {
                    UniValue out{UniValue::VARR};
                    for (const CKeyID& id : ids) out.append(Hex(id));
                    return out;
                }};
                if (!input.missing_pubkeys.empty()) missing.set_member("pubkeys", key_ids(input.missing_pubkeys));
                if (!input.missing_redeemscript.IsNull()) missing.set_member("redeemscript", Hex(input.missing_redeemscript));
                if (!input.missing_witnessscript.IsNull()) {
                    missing.set_member("witnessscript", Hex(input.missing_witnessscript));
                }
                if (!input.missing_signatures.empty()) {
                    missing.set_member("signatures", key_ids(input.missing_signatures));
                }
                // The object is filled first and attached only if something went into it, so an
                // input that lacks nothing has no "missing" member at all.
                if (!missing.empty()) in.set_member("missing", std::move(missing));
                inputs.append(std::move(in));
            }
            // Left out for a PSBT without inputs, which is why the help text marks it as optional.
            if (!inputs.empty()) result.set_member("inputs", std::move(inputs));
            if (analysis.estimated_vsize) result.set_member("estimated_vsize", uint64_t{*analysis.estimated_vsize});
            if (analysis.estimated_feerate) {
                // The rate is given per 1000 virtual bytes. A fee of 500 for an estimated 250
                // vbytes is 500 * 1000 / 250 = 2000 base units per kvB, which is then shown as a
                // coin amount.
                result.set_member("estimated_feerate", AmountToJSON(analysis.estimated_feerate->FeePerThousand()));
            }
            if (analysis.fee) result.set_member("fee", AmountToJSON(*analysis.fee));
            // Always present, unlike the estimates above: even a PSBT whose size or fee cannot be
            // worked out has a role that comes next.
            result.set_member("next", PSBTRoleText(analysis.next));
            // A problem found by the evaluation is returned as a member of a normal result. Only
            // text that cannot be decoded makes the command itself fail.
            if (!analysis.error.empty()) result.set_member("error", analysis.error);
            return result;
        },
    };
}
