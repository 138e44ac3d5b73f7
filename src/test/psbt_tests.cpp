/*
 * Checks reading, writing, signing, merging and finalizing of partially signed transactions
 * (PSBTs). The first tests run published vectors through the reader and through the whole sequence
 * of roles. Helpers then build PSBTs byte by byte from key and value records, so that single
 * malformed or repeated records can be tested, and KeysByMap takes written ones apart to check
 * their order. Further tests fill the records directly and sign with a small provider of keys. The
 * last group feeds cut, altered and oversized input to the parser, partly in a child process with
 * capped memory.
 */
#include <addresstype.h>
#include <chainparamsbase.h>
#include <crypto/common.h>
#include <key_io.h>
#include <psbt.h>
#include <streams.h>
#include <test/util/key_context.h>
#include <test/util/psbt_vectors.h>
#include <test/util/sanitizer.h>
#include <test/util/sign_templates.h>
#include <test/util/stream_failure.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstddef>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace {

// Many tests compare PSBTs by these bytes instead of field by field, so a change in any written
// record shows up. What the writer leaves out, such as a version of 0, goes unnoticed by such a
// comparison.
std::vector<unsigned char> Write(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.WriteTo(s);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return {p, p + s.size()};
}

// Returns an empty string on success. A refusal that gives no message becomes "(empty error)", as
// it would otherwise look like a successful read.
std::string ParseError(std::span<const unsigned char> bytes)
{
    PartiallySignedTransaction psbt;
    std::string error;
    if (ParsePSBTBytes(psbt, std::as_bytes(bytes), error)) return "";
    return error.empty() ? "(empty error)" : error;
}

// For bytes that ought to be valid. A failed parse marks the test as failed but does not stop it,
// and the caller goes on with whatever the parser left in psbt.
PartiallySignedTransaction Read(std::span<const unsigned char> bytes)
{
    PartiallySignedTransaction psbt;
    std::string error;
    EXPECT_TRUE(ParsePSBTBytes(psbt, std::as_bytes(bytes), error)) << error;
    return psbt;
}

// Includes the witnesses, which the extracted transaction needs and which TX_NO_WITNESS would
// drop.
std::string SerializeToHex(const CMutableTransaction& tx)
{
    DataStream s;
    s << TX_WITH_WITNESS(tx);
    return BytesToHex(s.UnreadSpan());
}

// The vectors are read on the first call and kept until the program ends, so references into them
// stay valid in every test.
const test::PsbtVectors& Vectors()
{
    static const test::PsbtVectors vectors{test::ReadPsbtVectors()};
    return vectors;
}

} // namespace

class PsbtReader : public test::KeyContextTest
{
};

TEST_F(PsbtReader, StandardVectorsAreReadOrRefusedAndRoundTrip)
{
    // The first problem each invalid vector meets, as the reader names it.
    const std::map<std::string, std::string> refusals{
        {"Network transaction, not PSBT format",
         "Invalid PSBT magic bytes"},
        {"PSBT missing outputs",
         "Outputs provided does not match the number of outputs in transaction."},
        {"PSBT where one input has a filled scriptSig in the unsigned tx",
         "Unsigned tx does not have empty scriptSigs and scriptWitnesses."},
        {"PSBT where inputs and outputs are provided but without an unsigned tx",
         "No unsigned transaction was provided"},
        {"PSBT with duplicate keys in an input",
         "Duplicate Key, input non-witness utxo already provided"},
        {"PSBT with invalid global transaction typed key",
         "Global unsigned tx key is more than one byte type"},
        {"PSBT with invalid input witness utxo typed key",
         "Witness utxo key is more than one byte type"},
        {"PSBT with invalid pubkey length for input partial signature typed key",
         "Size of key was not the expected size for the type partial signature pubkey"},
        {"PSBT with invalid redeemscript typed key",
         "Input redeemScript key is more than one byte type"},
        {"PSBT with invalid witnessscript typed key",
         "Input witnessScript key is more than one byte type"},
        {"PSBT with invalid pubkey in input BIP 32 derivation paths typed key",
         "Size of key was not the expected size for the type BIP32 keypath"},
        {"PSBT with invalid non-witness utxo typed key",
         "Non-witness utxo key is more than one byte type"},
        {"PSBT with invalid final scriptsig typed key",
         "Final scriptSig key is more than one byte type"},
        {"PSBT with invalid final script witness typed key",
         "Final scriptWitness key is more than one byte type"},
        {"PSBT with invalid pubkey in output BIP 32 derivation paths typed key",
         "Size of key was not the expected size for the type BIP32 keypath"},
        {"PSBT with invalid input sighash type typed key",
         "Sighash type key is more than one byte type"},
        {"PSBT with invalid output redeemScript typed key",
         "Output redeemScript key is more than one byte type"},
        {"PSBT with invalid output witnessScript typed key",
         "Output witnessScript key is more than one byte type"},
        {"PSBT with unsigned tx serialized with witness serialization format",
         "Size of value was not the stated size"},
        {"PSBT with an invalid value data due to its size being not the stated size",
         "Size of value was not the stated size"},
        {"PSBT With PSBT_IN_TAP_INTERNAL_KEY key that is too long (incorrectly serialized as compressed DER)",
         "Size of value was not the stated size"},
        {"PSBT With PSBT_IN_TAP_KEY_SIG signature that is too short",
         "Input Taproot key path signature is shorter than 64 bytes"},
        {"PSBT With PSBT_IN_TAP_KEY_SIG signature that is too long",
         "Input Taproot key path signature is longer than 65 bytes"},
        {"PSBT With PSBT_IN_TAP_BIP32_DERIVATION key that is too long (incorrectly serialized as compressed DER)",
         "Input Taproot BIP32 keypath key is not at 33 bytes"},
        {"PSBT With PSBT_OUT_TAP_INTERNAL_KEY key that is too long (incorrectly serialized as compressed DER)",
         "Size of value was not the stated size"},
        {"PSBT With PSBT_OUT_TAP_BIP32_DERIVATION key that is too long (incorrectly serialized as compressed DER)",
         "Output Taproot BIP32 keypath key is not at 33 bytes"},
        {"PSBT With PSBT_IN_TAP_SCRIPT_SIG key that is too long (incorrectly serialized as compressed DER)",
         "Input Taproot script signature key is not 65 bytes"},
        {"PSBT With PSBT_IN_TAP_SCRIPT_SIG signature that is too long",
         "Input Taproot script path signature is longer than 65 bytes"},
        {"PSBT With PSBT_IN_TAP_SCRIPT_SIG signature that is too short",
         "Input Taproot script path signature is shorter than 64 bytes"},
        {"PSBT With PSBT_IN_TAP_LEAF_SCRIPT Control block that is too long",
         "Input Taproot leaf script key's control block size is not valid"},
        {"PSBT With PSBT_IN_TAP_LEAF_SCRIPT Control block that is too short",
         "Input Taproot leaf script key's control block size is not valid"},
        {"PSBT with x-only aggregate pubkey in input participant pubkeys keydata",
         "Input musig2 participants pubkeys aggregate key is not 34 bytes"},
        {"PSBT with an x-only input participant pubkey",
         "Input musig2 participant pubkey is invalid"},
        {"PSBT with x-only aggregate pubkey in output participant pubkeys keydata",
         "Output musig2 participants pubkeys aggregate key is not 34 bytes"},
        {"PSBT with an x-only output participant pubkey",
         "Output musig2 participants pubkeys aggregate key is not 34 bytes"},
        {"PSBT with x-only aggregate pubkey in public nonce keydata",
         "Input musig2 pubnonce key is not expected size of 67 or 99 bytes"},
        {"PSBT with an x-only participant pubkey in public nonce keydata",
         "Input musig2 pubnonce key is not expected size of 67 or 99 bytes"},
        {"PSBT with invalid public nonce valuedata length",
         "Input musig2 pubnonce value is not 66 bytes"},
        {"PSBT with x-only aggregate pubkey in partial sig keydata",
         "Input musig2 partial sig key is not expected size of 67 or 99 bytes"},
        {"PSBT with an x-only participant pubkey in partial sig keydata",
         "Input musig2 partial sig key is not expected size of 67 or 99 bytes"},
        {"PSBT with invalid partial sig valuedata length",
         "Size of value was not the stated size"},
    };
    // Without this bound an empty or cut list of vectors would let the loop pass with little or
    // nothing checked.
    ASSERT_GT(Vectors().parser.size(), 60u);
    size_t invalid = 0;
    for (const auto& c : Vectors().parser) {
        SCOPED_TRACE(c.bip + " " + c.name);
        const std::string error = ParseError(c.bytes);
        if (!c.valid) {
            ++invalid;
            EXPECT_EQ(error, refusals.at(c.name));
            continue;
        }
        ASSERT_EQ(error, "");
        // The written form is compared with itself after another round, not with the vector's
        // bytes, because the writer has its own record order and may leave records out. Once
        // written, a PSBT must come back byte for byte.
        const auto first = Write(Read(c.bytes));
        EXPECT_EQ(Write(Read(first)), first);
    }
    EXPECT_EQ(invalid, refusals.size());
}

// The role sequence of the standard on the test network: creator, updater,
// signers, combiner, finalizer and extractor give the listed bytes.
class PsbtRoles : public test::KeyContextTest
{
protected:
    // The chosen chain is shared by the whole process, so TearDown selects the main network again
    // for the tests that follow.
    void SetUp() override { SelectChainParams(ChainKind::TESTNET); }
    void TearDown() override { SelectChainParams(ChainKind::MAIN); }

    static const std::string& Value(const std::string& step, const std::string& key) { return Vectors().Value(step, key); }
    static std::vector<unsigned char> Hex(const std::string& hex) { return test::HexBytes(hex); }

    // Builds a key origin from the master key in the vectors: the first four bytes of its public
    // key's id as the fingerprint, and the steps of the path.
    static KeyOrigin Origin(const std::string& path)
    {
        const CExtPrivKey master = ParseExtPrivKey(Value("master", "ext_prv"));
        KeyOrigin origin;
        const CKeyID id = master.key.DerivePubKey().GetID();
        std::copy(id.begin(), id.begin() + 4, origin.fingerprint.begin());
        // Starts at the first slash, so a leading "m" is skipped, and stoul stops at the first
        // character that is not a digit. "m/0'/0'/2'" gives 0x80000000, 0x80000000 and 0x80000002.
        // The hardened bit is set on each step, marked or not, so this suits only paths that are
        // hardened throughout.
        for (size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1)) {
            origin.path.push_back(static_cast<uint32_t>(std::stoul(path.substr(pos + 1))) | 0x80000000);
        }
        return origin;
    }

    static Txid TxidFromDisplay(const std::string& hex)
    {
        auto bytes = Hex(hex);
        // Transaction ids are displayed with their bytes reversed from the order in which they are
        // stored.
        std::reverse(bytes.begin(), bytes.end());
        return Txid::FromUint256(uint256{bytes});
    }

    /** Signs every input with the keys of a signer step, without finalizing. */
    static PartiallySignedTransaction Sign(const std::string& step)
    {
        // Each signer starts again from the same updated PSBT, not from the other signer's result,
        // so that the combiner has two separate halves to join.
        PartiallySignedTransaction psbt = Read(Hex(Value("updater_sighash_all", "psbt")));
        FlatSigningProvider provider;
        for (const std::string& entry : Vectors().Values(step, "given_key (WIF, path)")) {
            // An entry is the key in WIF, a space and its path; only the key is used here.
            const CKey key = ParseWifKey(entry.substr(0, entry.find(' ')));
            EXPECT_TRUE(key.IsValid());
            // The provider holds keys and nothing else. The scripts needed for signing have to
            // come from the PSBT, where the updater put them.
            provider.keys[key.DerivePubKey().GetID()] = key;
        }
        const PrecomputedTransactionData txdata = PrecomputeTxDataForPSBT(psbt);
        for (unsigned int i = 0; i < psbt.inputs.size(); ++i) {
            // No type is requested, so the SIGHASH_ALL stored in each input applies. The result is
            // ignored, since one signer alone need not complete an input.
            SignOnePSBTInput(provider, psbt, i, &txdata, std::nullopt, nullptr, /*finalize=*/false);
        }
        return psbt;
    }
};

TEST_F(PsbtRoles, StandardSequenceGivesTheListedBytes)
{
    // Creator.
    CMutableTransaction tx;
    tx.version = 2;
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        tx.vin.emplace_back(COutPoint{TxidFromDisplay(Value("creator", "input" + n + "_txid (display order)")),
                                      static_cast<uint32_t>(std::stoul(Value("creator", "input" + n + "_index")))});
        const auto script = Hex(Value("creator", "output" + n + "_scriptPubKey"));
        tx.vout.emplace_back(std::stoll(Value("creator", "output" + n + "_amount")), CScript(script.begin(), script.end()));
    }
    // The constructor makes the input and output records from the transaction; nothing is filled
    // in yet, and this is exactly the creator's PSBT.
    PartiallySignedTransaction psbt{tx};
    EXPECT_EQ(Write(psbt), Hex(Value("creator", "psbt")));

    // Updater: the previous transactions, then scripts and origins from a provider without keys.
    for (const std::string& hex : Vectors().Values("updater", "given_previous_tx")) {
        const auto bytes = Hex(hex);
        SpanReader reader{bytes};
        CTransactionRef prev;
        reader >> TX_WITH_WITNESS(prev);
        for (size_t i = 0; i < tx.vin.size(); ++i) {
            // Previous transactions are matched by their id, so the order in which the vectors
            // list them does not matter.
            if (tx.vin[i].prevout.hash != prev->GetHash()) continue;
            // The first input gets the whole previous transaction and the second only the output
            // it spends, so both forms of UTXO record are covered.
            if (i == 0) {
                psbt.inputs[i].non_witness_utxo = prev;
            } else {
                psbt.inputs[i].witness_utxo = prev->vout[tx.vin[i].prevout.n];
            }
        }
    }
    // With scripts, public keys and origins but no private keys, the signing call below adds what
    // it knows to each input and reports that more data is needed. That is how an updater fills
    // inputs.
    FlatSigningProvider provider;
    for (const char* kind : {"given_redeem_script", "given_witness_script"}) {
        for (const std::string& hex : Vectors().Values("updater", kind)) {
            const auto bytes = Hex(hex);
            const CScript script(bytes.begin(), bytes.end());
            provider.scripts[ScriptIdFromScript(script)] = script;
        }
    }
    for (const std::string& entry : Vectors().Values("updater", "given_pubkey")) {
        // An entry is the public key, a space and its path; the part after the space goes to
        // Origin().
        const auto bytes = Hex(entry.substr(0, entry.find(' ')));
        const CPubKey pubkey{bytes};
        provider.pubkeys[pubkey.GetID()] = pubkey;
        provider.origins[pubkey.GetID()] = {pubkey, Origin(entry.substr(entry.find(' ') + 1))};
    }
    const PrecomputedTransactionData txdata = PrecomputeTxDataForPSBT(psbt);
    for (unsigned int i = 0; i < psbt.inputs.size(); ++i) {
        EXPECT_EQ(SignOnePSBTInput(provider, psbt, i, &txdata, std::nullopt, nullptr, /*finalize=*/false),
                  common::PSBTError::NEEDS_MORE_DATA);
    }
    // Outputs are not signed, so they have their own function for adding scripts and derivations.
    for (unsigned int i = 0; i < psbt.outputs.size(); ++i) UpdatePSBTOutput(provider, psbt, i);
    EXPECT_EQ(Write(psbt), Hex(Value("updater", "psbt")));
    // The update above stored no signature type, as its bytes show. The type is set by hand to
    // reach the next listed stage, from which the signers start.
    for (auto& input : psbt.inputs) input.sighash = SIGHASH_ALL;
    EXPECT_EQ(Write(psbt), Hex(Value("updater_sighash_all", "psbt")));

    // Signers. The standard's second signer made one signature with a high R;
    // ours differs there, so it is swapped in for the comparison and our own
    // is checked by the extraction below.
    const PartiallySignedTransaction signed_1 = Sign("signer_1");
    EXPECT_EQ(Write(signed_1), Hex(Value("signer_1", "psbt")));
    const PartiallySignedTransaction signed_2 = Sign("signer_2");
    const PartiallySignedTransaction expected_2 = Read(Hex(Value("signer_2", "psbt")));
    PartiallySignedTransaction swapped = signed_2;
    const CPubKey high_r{Hex("02dab61ff49a14db6a7d02b0cd1fbb78fc4b18312b5b4e54dae4dba2fbfef536d7")};
    auto& ours = swapped.inputs[0].partial_signatures.at(high_r.GetID()).second;
    const auto& theirs = expected_2.inputs[0].partial_signatures.at(high_r.GetID()).second;
    // A high R needs an extra leading zero byte in DER, so the listed signature must be longer
    // than ours. If ours were not shorter, the difference would have some other cause and the swap
    // would hide it.
    EXPECT_LT(ours.size(), theirs.size());
    ours = theirs;
    EXPECT_EQ(Write(swapped), Hex(Value("signer_2", "psbt")));

    CMutableTransaction own;
    PartiallySignedTransaction own_merged;
    // Signatures of our own cannot be compared with the listed final bytes, so this merged PSBT is
    // finalized and each input is run through verification instead.
    ASSERT_TRUE(MergeAllPSBTs(own_merged, {signed_1, signed_2}));
    ASSERT_TRUE(FinalizeAndExtractPSBT(own_merged, own));
    for (unsigned int i = 0; i < own.vin.size(); ++i) EXPECT_TRUE(VerifyFinalizedPSBTInput(own_merged, i, nullptr)) << i;

    // Combiner, finalizer and extractor on the standard's own inputs.
    PartiallySignedTransaction combined;
    // The first argument is the listed signer's PSBT and the second contains the high-R signature,
    // so that every later stage can be compared byte for byte.
    ASSERT_TRUE(MergeAllPSBTs(combined, {Read(Hex(Value("signer_1", "psbt"))), expected_2}));
    EXPECT_EQ(Write(combined), Hex(Value("combiner", "psbt")));
    EXPECT_TRUE(FinalizeAllPSBTInputs(combined));
    EXPECT_EQ(Write(combined), Hex(Value("finalizer", "psbt")));
    CMutableTransaction extracted;
    // The inputs are already final here. Finalizing them again must succeed and leave only the
    // extraction to do.
    ASSERT_TRUE(FinalizeAndExtractPSBT(combined, extracted));
    EXPECT_EQ(SerializeToHex(extracted), Value("extractor", "tx"));

    PartiallySignedTransaction unknowns;
    // The two PSBTs hold records of types the reader does not know; merging has to keep those of
    // both sides.
    ASSERT_TRUE(MergeAllPSBTs(unknowns, {Read(Hex(Value("combiner_unknown", "given_psbt_0"))),
                                         Read(Hex(Value("combiner_unknown", "given_psbt_1")))}));
    EXPECT_EQ(Write(unknowns), Hex(Value("combiner_unknown", "psbt")));
}

// Hand-built PSBTs: a transaction with one input and one output, and maps of
// records given as hex.
namespace {

using Bytes = std::vector<unsigned char>;

// The hex strings below put spaces between fields for reading, as in "01020304 01000080"; the
// decoder has to skip them.
Bytes H(std::string_view hex)
{
    return test::HexBytes(hex);
}

// The key includes its leading type byte. Neither member includes a length; that is added when the
// record is written into a map.
struct Record {
    Bytes key;
    Bytes value;
};

// Writes the length as a CompactSize and then the bytes. The writer starts at the end of out, so
// what is already there stays. {0x51} becomes 01 51, and an empty value becomes a single 00.
void AppendByteString(Bytes& out, const Bytes& bytes)
{
    ByteVectorWriter writer{out, out.size()};
    EmitCompactSize(writer, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Records are written as given, neither sorted nor checked for repeats, which lets a test produce
// maps that the real writer would not. The closing 0x00 is a key of length zero and ends the map,
// so an empty list gives just that byte.
Bytes Map(const std::vector<Record>& records)
{
    Bytes out;
    for (const Record& r : records) {
        AppendByteString(out, r.key);
        AppendByteString(out, r.value);
    }
    out.push_back(0x00);
    return out;
}

// The input spends output 0 of a made-up transaction id. Tests that attach a previous transaction
// have to replace this outpoint, as the reader compares the ids.
CMutableTransaction OneInOneOut()
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{1}), 0});
    tx.vout.emplace_back(1'000, CScript() << OP_TRUE);
    return tx;
}

/** A transaction to spend: one input (a transaction without inputs reads as the extended form) and one output. */
CMutableTransaction PreviousTx()
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{9}), 0});
    tx.vout.emplace_back(5, CScript() << OP_TRUE);
    return tx;
}

// Leaves out witnesses, since the global transaction of a PSBT is in the old format. Without an
// input or output map of its own this is just the value of record 0x00.
Bytes TxBytes(const CMutableTransaction& tx)
{
    Bytes out;
    ByteVectorWriter writer{out, 0};
    writer << TX_NO_WITNESS(tx);
    return out;
}

/** The magic, a global map with the transaction and extra, one input map and one output map. */
Bytes Psbt(const std::vector<Record>& global, const std::vector<Record>& input, const std::vector<Record>& output,
           const CMutableTransaction& tx = OneInOneOut())
{
    Bytes out{PSBT_MAGIC_BYTES, PSBT_MAGIC_BYTES + 5};
    // The transaction record comes first and is present in each result. A test that needs it
    // missing, or needs another number of maps, joins the parts itself with Cat and Map.
    std::vector<Record> g{{{0x00}, TxBytes(tx)}};
    g.insert(g.end(), global.begin(), global.end());
    for (const Bytes& part : {Map(g), Map(input), Map(output)}) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes PubBytes(unsigned char n)
{
    const CPubKey pub = test::TestKey(n).DerivePubKey();
    return {pub.begin(), pub.end()};
}

Bytes XOnlyBytes(unsigned char n)
{
    const XOnlyPubKey key{test::TestKey(n).DerivePubKey()};
    return {key.begin(), key.end()};
}

/** A DER signature with the hash type byte. */
Bytes Signature(unsigned char n, unsigned char hash_type = SIGHASH_ALL)
{
    Bytes sig;
    // The signed digest is just the number n, unrelated to any PSBT. The signature is well formed
    // but would not verify for an input, which is enough for a reader that checks only the
    // encoding.
    EXPECT_TRUE(test::TestKey(n).SignEcdsa(uint256{n}, sig));
    sig.push_back(hash_type);
    return sig;
}

/** An extended public key record key: type 1, version bytes, depth, parent fingerprint, child, chain code, key. */
Bytes XpubKey(unsigned char depth, const Bytes& fingerprint, const Bytes& child, unsigned char n, const Bytes& version = H("043587cf"))
{
    // The lengths are 1, 4, 1, 4, 4, 32 and 33, together 79 bytes: the type byte and the 78 bytes
    // of an extended key. The chain code is the same for each key made here.
    return Cat({{0x01}, version, {depth}, fingerprint, child, Bytes(32, 0x42), PubBytes(n)});
}

} // namespace

TEST_F(PsbtReader, EdgeCasesGiveTheirVerdicts)
{
    const Bytes magic{PSBT_MAGIC_BYTES, PSBT_MAGIC_BYTES + 5};
    const Bytes origin = H("01020304 01000080");
    const CMutableTransaction prev = PreviousTx();
    // Spending output 0 of prev makes the ids match. The second variant asks for output 1, which
    // prev does not have, so its id check passes and the index check is reached.
    CMutableTransaction spends_prev = OneInOneOut();
    spends_prev.vin[0].prevout = COutPoint{prev.ComputeTxid(), 0};
    CMutableTransaction spends_prev_1 = spends_prev;
    spends_prev_1.vin[0].prevout.n = 1;
    CMutableTransaction two_inputs = OneInOneOut();
    // The copied input gets another index, so the transaction spends two different outputs and
    // needs two input maps.
    two_inputs.vin.push_back(two_inputs.vin[0]);
    two_inputs.vin[1].prevout.n = 1;

    // An output map with only a taproot tree record. A leaf is its depth, its version, the
    // script's length and the script: 01c00151 is a leaf at depth 1, version 0xc0, with the
    // one-byte script 51.
    const auto tree = [](const Bytes& leaves) { return std::vector<Record>{{{0x06}, leaves}}; };
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error; // empty: accepted
    };
    // Most rows break one thing, so the message shows which check refused it. fe01000002 is
    // 33,554,433, one more than the largest size accepted, and fd0100 writes the length 1 in three
    // bytes where one would do. The two xpubs differ in depth, parent, child and version but share
    // chain code and public key, and count as the same key. With both keys of a nonce invalid, the
    // aggregate is the one reported.
    const std::vector<Case> cases{
        {"four bytes", H("70736274"), "SpanReader::read(): end of data"},
        {"bad magic", H("70736274fe00"), "Invalid PSBT magic bytes"},
        {"magic alone", magic, "Separator is missing at the end of the global map"},
        {"no transaction", Cat({magic, {0x00}}), "No unsigned transaction was provided"},
        {"trailing bytes", Cat({Psbt({}, {}, {}), {0x00}}), "extra data after PSBT"},
        {"too few input maps", Cat({magic, Map({{{0x00}, TxBytes(two_inputs)}}), Map({})}),
         "Inputs provided does not match the number of inputs in transaction."},
        {"too few output maps", Cat({magic, Map({{{0x00}, TxBytes(OneInOneOut())}}), Map({})}),
         "Outputs provided does not match the number of outputs in transaction."},
        {"version 0", Psbt({{{0xfb}, H("00000000")}}, {}, {}), ""},
        {"version 2", Psbt({{{0xfb}, H("02000000")}}, {}, {}), "Unsupported version number"},
        {"version key too long", Psbt({{{0xfb, 0x00}, H("00000000")}}, {}, {}), "Global version key is more than one byte type"},
        {"version value too short", Psbt({{{0xfb}, H("000000")}}, {}, {}), "Size of value was not the stated size"},
        {"version value too long", Psbt({{{0xfb}, H("0000000000")}}, {}, {}), "Size of value was not the stated size"},
        {"global type 2 is unknown", Psbt({{{0x02, 0x01}, {0x05}}}, {}, {}), ""},
        {"proprietary, empty identifier, subtype 0", Psbt({{{0xfc, 0x00, 0x00}, {}}}, {}, {}), ""},
        {"proprietary subtype too large", Psbt({{H("fc00fe01000002"), {}}}, {}, {}), "ReadCompactSize(): size too large"},
        {"non-canonical key length", Cat({magic, H("fd0100")}), "non-canonical ReadCompactSize()"},
        {"xpub key too short", Psbt({{Bytes(78, 0x01), origin}}, {}, {}), "Size of key was not the expected size for the type global xpub"},
        {"xpub at depth 0 with a parent", Psbt({{XpubKey(0, H("01000000"), H("00000000"), 3), origin}}, {}, {}), "Invalid pubkey"},
        {"xpubs differing in depth, parent, child and version",
         Psbt({{XpubKey(1, H("01000000"), H("00000001"), 3), origin},
               {XpubKey(2, H("02000000"), H("00000002"), 3, H("0488b21e")), H("05060708")}},
              {}, {}),
         "Duplicate key, global xpub already provided"},
        {"xpub origin empty", Psbt({{XpubKey(1, H("01000000"), H("00000001"), 3), {}}}, {}, {}), "Invalid length for HD key path"},
        {"xpub origin of 5 bytes", Psbt({{XpubKey(1, H("01000000"), H("00000001"), 3), H("0102030405")}}, {}, {}),
         "Invalid length for HD key path"},
        {"previous transaction of another id", Psbt({}, {{{0x00}, TxBytes(prev)}}, {}), "Non-witness UTXO does not match outpoint hash"},
        {"previous output beyond it", Psbt({}, {{{0x00}, TxBytes(prev)}}, {}, spends_prev_1),
         "Input specifies output index that does not exist"},
        {"previous transaction matches", Psbt({}, {{{0x00}, TxBytes(prev)}}, {}, spends_prev), ""},
        {"partial signature of a wrongly sized key",
         Psbt({}, {{Cat({{0x02, 0x04}, Bytes(XOnlyBytes(3))}), Signature(3)}}, {}), "Invalid pubkey"},
        {"partial signature not DER", Psbt({}, {{Cat({{0x02}, PubBytes(3)}), H("300601")}}, {}), "Signature is not a valid encoding"},
        {"partial signature empty", Psbt({}, {{Cat({{0x02}, PubBytes(3)}), {}}}, {}), "Signature is not a valid encoding"},
        {"partial signature of undefined hash type", Psbt({}, {{Cat({{0x02}, PubBytes(3)}), Signature(3, 0x05)}}, {}),
         "Signature is not a valid encoding"},
        {"partial signature", Psbt({}, {{Cat({{0x02}, PubBytes(3)}), Signature(3)}}, {}), ""},
        {"sha256 preimage key of 32 bytes", Psbt({}, {{Cat({{0x0b}, Bytes(31, 1)}), {1}}}, {}),
         "Size of key was not the expected size for the type sha256 preimage"},
        {"leaf script key of 33 bytes", Psbt({}, {{Cat({{0x15}, Bytes(32, 1)}), {0xc0}}}, {}), "Taproot leaf script key is not at least 34 bytes"},
        {"leaf script without version", Psbt({}, {{Cat({{0x15}, Bytes(33, 1)}), {}}}, {}), "Input Taproot leaf script must be at least 1 byte"},
        {"taproot derivation shorter than its leaf hashes",
         // The one hash runs past the value into the next record.
         Psbt({}, {{Cat({{0x16}, XOnlyBytes(3)}), Cat({{0x01}, Bytes(16, 7)})}, {{0x09}, Bytes(20, 0)}}, {}),
         "Input Taproot BIP32 keypath has an invalid length"},
        {"taproot derivation with a 3-byte origin",
         Psbt({}, {{Cat({{0x16}, XOnlyBytes(3)}), H("00010203")}}, {}), "Invalid length for HD key path"},
        {"taproot derivation, fingerprint only", Psbt({}, {{Cat({{0x16}, XOnlyBytes(3)}), H("0001020304")}}, {}), ""},
        {"participants of an uncompressed aggregate",
         Psbt({}, {{Cat({{0x1a, 0x04}, Bytes(32, 1)}), PubBytes(3)}}, {}), "Input musig2 aggregate pubkey is invalid"},
        {"participant off the curve", Psbt({}, {{Cat({{0x1a}, PubBytes(4)}), Cat({{0x02}, Bytes(32, 0)})}}, {}),
         "Input musig2 participant pubkey is invalid"},
        {"participants not a multiple of 33", Psbt({}, {{Cat({{0x1a}, PubBytes(4)}), Cat({PubBytes(3), {0x02}})}}, {}),
         "Input musig2 participants pubkeys value size is not a multiple of 33"},
        {"output participants not a multiple of 33", Psbt({}, {}, {{Cat({{0x08}, PubBytes(4)}), Cat({PubBytes(3), {0x02}})}}),
         "Output musig2 participants pubkeys value size is not a multiple of 33"},
        {"nonce of an invalid participant", Psbt({}, {{Cat({{0x1b}, H("05"), Bytes(32, 1), PubBytes(3)}), Bytes(66, 1)}}, {}),
         "musig2 participant pubkey is invalid"},
        {"nonce of an invalid aggregate and participant",
         Psbt({}, {{Cat({{0x1b}, H("05"), Bytes(32, 1), H("05"), Bytes(32, 1)}), Bytes(66, 1)}}, {}),
         "musig2 aggregate pubkey is invalid"},
        {"nonce of 65 bytes", Psbt({}, {{Cat({{0x1b}, PubBytes(3), PubBytes(4)}), Bytes(65, 1)}}, {}),
         "Input musig2 pubnonce value is not 66 bytes"},
        {"partial sig of 31 bytes", Psbt({}, {{Cat({{0x1c}, PubBytes(3), PubBytes(4)}), Bytes(31, 1)}}, {}),
         "Size of value was not the stated size"},
        {"two leaves at depth 128 alone", Psbt({}, {}, tree(Cat({H("80c0 0151"), H("80c0 0151")}))), "Output Taproot tree is malformed"},
        {"tree leaf at depth 129", Psbt({}, {}, tree(H("81c00151"))), "Output Taproot tree has as leaf greater than Taproot maximum depth"},
        {"tree leaf version c1", Psbt({}, {}, tree(H("00c10151"))), "Output Taproot tree has a leaf with an invalid leaf version"},
        {"tree leaf cut short", Psbt({}, {}, tree(H("00c00251"))), "SpanReader::read(): end of data"},
        {"tree empty", Psbt({}, {}, tree({})), "Output Taproot tree must not be empty"},
        {"tree of one leaf at depth 1", Psbt({}, {}, tree(H("01c00151"))), "Output Taproot tree is malformed"},
        {"tree of two leaves at depth 1", Psbt({}, {}, tree(H("01c00151 01c00152"))), ""},
        {"tree with a leaf after it is whole", Psbt({}, {}, tree(H("01c00151 01c00152 01c00153"))), "Output Taproot tree is malformed"},
        {"tree of one leaf, version 0xc0", Psbt({}, {}, tree(H("00c00151"))), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseError(c.bytes), c.error);
    }

    // A whole tree down to depth 128: one leaf per depth from 1 to 127, two at 128.
    Bytes deep;
    // The leaves fill the tree exactly: 1/2 + 1/4 and so on down to depth 127 leaves 1/2^127 free,
    // which two leaves at depth 128 take up. The loop adds the first of those two.
    for (int depth = 1; depth <= 128; ++depth) deep.insert(deep.end(), {static_cast<unsigned char>(depth), 0xc0, 0x01, 0x51});
    // 0x80 is depth 128. Without this second leaf the tree would have a gap and be malformed.
    deep.insert(deep.end(), {0x80, 0xc0, 0x01, 0x51});
    EXPECT_EQ(ParseError(Psbt({}, {}, tree(deep))), "");
}

TEST_F(PsbtReader, RepeatedKeyIsRefusedInEveryMap)
{
    const Bytes origin = H("01020304");
    const Bytes xpub = XpubKey(1, H("01000000"), H("00000001"), 3);
    const CMutableTransaction prev = PreviousTx();
    CMutableTransaction spends_prev = OneInOneOut();
    spends_prev.vin[0].prevout = COutPoint{prev.ComputeTxid(), 0};
    const Bytes nonce_key = Cat({{0x1b}, PubBytes(3), PubBytes(4)});
    const Bytes psig_key = Cat({{0x1c}, PubBytes(3), PubBytes(4)});
    // The values index the array of maps built for each case: 0, 1 and 2.
    enum Where { GLOBAL, INPUT, OUTPUT };
    struct Case {
        Where where;
        Record record;
        std::string error;
    };
    // Each record has to be valid on its own, since it is first read once and accepted. The repeat
    // can then be refused for nothing but its key. Values are filled only as far as the reader
    // checks them, such as 66 bytes for a nonce or 64 for a Taproot signature.
    const std::vector<Case> cases{
        {GLOBAL, {{0x00}, TxBytes(OneInOneOut())}, "Duplicate Key, unsigned tx already provided"},
        {GLOBAL, {xpub, origin}, "Duplicate key, global xpub already provided"},
        {GLOBAL, {{0xfb}, H("00000000")}, "Duplicate Key, version already provided"},
        {GLOBAL, {{0xfc, 0x01, 0x41, 0x00}, {}}, "Duplicate Key, proprietary key already found"},
        {GLOBAL, {{0x02}, {}}, "Duplicate Key, key for unknown value already provided"},
        {INPUT, {{0x00}, TxBytes(prev)}, "Duplicate Key, input non-witness utxo already provided"},
        {INPUT, {{0x01}, H("0500000000000000 0151")}, "Duplicate Key, input witness utxo already provided"},
        {INPUT, {Cat({{0x02}, PubBytes(3)}), Signature(3)}, "Duplicate Key, input partial signature for pubkey already provided"},
        {INPUT, {{0x03}, H("01000000")}, "Duplicate Key, input sighash type already provided"},
        {INPUT, {{0x04}, {0x51}}, "Duplicate Key, input redeemScript already provided"},
        {INPUT, {{0x05}, {0x51}}, "Duplicate Key, input witnessScript already provided"},
        {INPUT, {Cat({{0x06}, PubBytes(3)}), origin}, "Duplicate Key, pubkey derivation path already provided"},
        {INPUT, {{0x07}, {0x51}}, "Duplicate Key, input final scriptSig already provided"},
        {INPUT, {{0x08}, H("0101 51")}, "Duplicate Key, input final scriptWitness already provided"},
        {INPUT, {Cat({{0x0a}, Bytes(20, 1)}), {1}}, "Duplicate Key, input ripemd160 preimage already provided"},
        {INPUT, {Cat({{0x0b}, Bytes(32, 1)}), {1}}, "Duplicate Key, input sha256 preimage already provided"},
        {INPUT, {Cat({{0x0c}, Bytes(20, 1)}), {1}}, "Duplicate Key, input hash160 preimage already provided"},
        {INPUT, {Cat({{0x0d}, Bytes(32, 1)}), {1}}, "Duplicate Key, input hash256 preimage already provided"},
        {INPUT, {{0x13}, Bytes(64, 1)}, "Duplicate Key, input Taproot key signature already provided"},
        {INPUT, {Cat({{0x14}, XOnlyBytes(3), Bytes(32, 1)}), Bytes(64, 1)}, "Duplicate Key, input Taproot script signature already provided"},
        {INPUT, {Cat({{0x15}, Bytes(33, 1)}), {0x51, 0xc0}}, "Duplicate Key, input Taproot leaf script already provided"},
        {INPUT, {Cat({{0x16}, XOnlyBytes(3)}), H("00 01020304")}, "Duplicate Key, input Taproot BIP32 keypath already provided"},
        {INPUT, {{0x17}, XOnlyBytes(3)}, "Duplicate Key, input Taproot internal key already provided"},
        {INPUT, {{0x18}, Bytes(32, 1)}, "Duplicate Key, input Taproot merkle root already provided"},
        {INPUT, {Cat({{0x1a}, PubBytes(4)}), PubBytes(3)}, "Duplicate Key, input participant pubkeys for an aggregate key already provided"},
        {INPUT, {nonce_key, Bytes(66, 1)}, "Duplicate Key, input musig2 pubnonce already provided"},
        {INPUT, {psig_key, Bytes(32, 1)}, "Duplicate Key, input musig2 partial sig already provided"},
        {INPUT, {{0xfc, 0x00, 0x07}, {}}, "Duplicate Key, proprietary key already found"},
        {INPUT, {{0x09, 0x01}, {}}, "Duplicate Key, key for unknown value already provided"},
        {OUTPUT, {{0x00}, {0x51}}, "Duplicate Key, output redeemScript already provided"},
        {OUTPUT, {{0x01}, {0x51}}, "Duplicate Key, output witnessScript already provided"},
        {OUTPUT, {Cat({{0x02}, PubBytes(3)}), origin}, "Duplicate Key, pubkey derivation path already provided"},
        {OUTPUT, {{0x05}, XOnlyBytes(3)}, "Duplicate Key, output Taproot internal key already provided"},
        {OUTPUT, {{0x06}, H("00c00151")}, "Duplicate Key, output Taproot tree already provided"},
        {OUTPUT, {Cat({{0x07}, XOnlyBytes(3)}), H("00 01020304")}, "Duplicate Key, output Taproot BIP32 keypath already provided"},
        {OUTPUT, {Cat({{0x08}, PubBytes(4)}), PubBytes(3)}, "Duplicate Key, output participant pubkeys for an aggregate key already provided"},
        {OUTPUT, {{0xfc, 0x00, 0x07, 0x01}, {}}, "Duplicate Key, proprietary key already found"},
        {OUTPUT, {{0x03}, {}}, "Duplicate Key, key for unknown value already provided"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error + " (map " + std::to_string(c.where) + ")");
        std::vector<Record> maps[3];
        maps[c.where] = {c.record};
        // With the map cleared, the first parse sees the transaction once, and the push_back below
        // adds the second copy.
        if (c.where == GLOBAL && c.record.key == Bytes{0x00}) maps[GLOBAL].clear(); // Psbt() adds the transaction
        // An input's previous transaction must match the outpoint, so that one case needs the
        // spending transaction. The conditional yields a temporary, which the const reference
        // keeps alive to the end of the loop body.
        const CMutableTransaction& tx = c.where == INPUT && c.record.key == Bytes{0x00} ? spends_prev : OneInOneOut();
        // Reading the record once must succeed; otherwise the refusal below could come from the
        // record itself.
        EXPECT_EQ(ParseError(Psbt(maps[GLOBAL], maps[INPUT], maps[OUTPUT], tx)), "") << "once";
        maps[c.where].push_back(c.record);
        EXPECT_EQ(ParseError(Psbt(maps[GLOBAL], maps[INPUT], maps[OUTPUT], tx)), c.error);
    }
}

namespace {

/** The keys of every map of a written PSBT, map by map. */
std::vector<std::vector<Bytes>> KeysByMap(const Bytes& psbt)
{
    // Skips the five magic bytes. The bytes are taken to be well formed, as they come from the
    // writer.
    SpanReader s{std::span{psbt}.subspan(5)};
    std::vector<std::vector<Bytes>> maps(1);
    while (!s.empty()) {
        Bytes key;
        UnserializeByteVector(s, key);
        // A key of length zero is the separator, so it closes the current map and opens the next.
        if (key.empty()) {
            maps.emplace_back();
            continue;
        }
        Bytes value;
        // The value is not returned, but it has to be read to reach the next key.
        UnserializeByteVector(s, value);
        maps.back().push_back(std::move(key));
    }
    // The last separator opened a map that does not exist. With one input and one output, three
    // separators leave four entries, and dropping the last gives three.
    maps.pop_back();
    return maps;
}

PSBTProprietaryRecord Proprietary(const Bytes& identifier, uint8_t subtype)
{
    PSBTProprietaryRecord r;
    r.identifier = identifier;
    r.subtype = subtype;
    // The identifier's length is written as a single byte, which is a valid CompactSize up to 252.
    // Identifier 0x42 with subtype 1 gives fc 01 42 01.
    r.key = Cat({{0xfc, static_cast<unsigned char>(identifier.size())}, identifier, {subtype}});
    r.value = {0x01};
    return r;
}

} // namespace

class PsbtWriter : public test::KeyContextTest
{
};

TEST_F(PsbtWriter, EveryMapIsWrittenInItsOrder)
{
    PartiallySignedTransaction psbt{OneInOneOut()};
    // Global: extended keys by origin (fewer steps first), proprietary, then unknown records.
    CExtPubKey xpub;
    const Bytes xpub_key = XpubKey(1, H("01000000"), H("00000001"), 3);
    // The extended key starts after the type byte. Decoding a built record saves setting depth,
    // fingerprint, child and chain code one by one.
    xpub.DecodeVersionedBytes(xpub_key.data() + 1);
    CExtPubKey xpub2 = xpub;
    xpub2.pubkey = test::TestKey(4).DerivePubKey();
    // Both origins have the same fingerprint. The shorter path has the larger first step, so an
    // order that compared steps before lengths would put the longer one first and fail the test.
    const KeyOrigin longer{{1, 2, 3, 4}, {1, 2}}, shorter{{1, 2, 3, 4}, {5}};
    psbt.global_xpubs[longer].insert(xpub);
    psbt.global_xpubs[shorter].insert(xpub2);
    // Unknown and proprietary records are inserted in descending order here, so the ascending
    // order expected below cannot come from the order of insertion.
    psbt.unknown[{0x0f, 0x01}] = {1};
    psbt.unknown[{0x0e}] = {1};
    psbt.proprietary.insert(Proprietary({0x42}, 1));
    psbt.proprietary.insert(Proprietary({0x41}, 9));
    psbt.psbt_version = 0;

    PSBTInputRecord& in = psbt.inputs[0];
    const CMutableTransaction prev = PreviousTx();
    // The outpoint has to name prev, as the written PSBT is read back at the end and the reader
    // checks the id of the previous transaction.
    psbt.tx->vin[0].prevout = COutPoint{prev.ComputeTxid(), 0};
    in.non_witness_utxo = MakeTransactionRef(prev);
    in.witness_utxo = CTxOut(5, CScript() << OP_TRUE);
    const CPubKey p3 = test::TestKey(3).DerivePubKey(), p4 = test::TestKey(4).DerivePubKey();
    // Partial signatures are kept by the hash of the public key, but the derivations below by the
    // public key itself. The same two keys can therefore appear in a different order in the two
    // groups.
    in.partial_signatures[p3.GetID()] = {p3, Signature(3)};
    in.partial_signatures[p4.GetID()] = {p4, Signature(4)};
    in.sighash = SIGHASH_ALL;
    in.redeem_script = CScript() << OP_TRUE;
    in.witness_script = CScript() << OP_TRUE;
    in.bip32_derivs[p4] = KeyOrigin{};
    in.bip32_derivs[p3] = KeyOrigin{};
    in.ripemd160_preimages[Blob160{Bytes(20, 2)}] = {1};
    in.sha256_preimages[uint256{Bytes(32, 2)}] = {1};
    in.sha256_preimages[uint256{Bytes(32, 1)}] = {1};
    in.hash160_preimages[Blob160{Bytes(20, 2)}] = {1};
    in.hash256_preimages[uint256{Bytes(32, 2)}] = {1};
    in.taproot_key_path_sig = Bytes(64, 1);
    const XOnlyPubKey x3{p3}, x4{p4};
    in.taproot_script_path_sigs[{x4, uint256{1}}] = Bytes(64, 1);
    in.taproot_script_path_sigs[{x3, uint256{2}}] = Bytes(64, 1);
    // The longer block starts with the smaller byte: 65 bytes from 0xc0 against 33 bytes from
    // 0xc1. Plain byte order would write the long one first, while the expected list has the short
    // one first.
    const Bytes long_block = Cat({{0xc0}, Bytes(64, 0)}), short_block = Cat({{0xc1}, Bytes(32, 0)});
    in.taproot_scripts[{{0x51}, 0xc0}] = {long_block, short_block};
    in.taproot_bip32_derivs[x3] = {{uint256{2}, uint256{1}}, KeyOrigin{}};
    in.taproot_internal_key = x3;
    in.taproot_merkle_root = uint256{3};
    in.musig2_participant_pubkeys[p4] = {p3};
    // The same aggregate key appears with a leaf hash and, on the next line, with a null one. The
    // null hash is left out of the record's key, so the keys are 99 and 67 bytes long.
    in.musig2_pubnonces[{p4, uint256{1}}][p3] = Bytes(66, 1);
    in.musig2_pubnonces[{p4, uint256{}}][p3] = Bytes(66, 1);
    in.musig2_partial_sigs[{p4, uint256{}}][p3] = uint256{1};
    in.proprietary.insert(Proprietary({0x41}, 2));
    in.unknown[{0x09}] = {1};

    PSBTOutputRecord& out = psbt.outputs[0];
    out.redeem_script = CScript() << OP_TRUE;
    out.witness_script = CScript() << OP_TRUE;
    out.bip32_derivs[p4] = KeyOrigin{};
    out.taproot_internal_key = x4;
    // One leaf at depth 0 is already a whole tree, which the reader requires when the bytes are
    // read back.
    out.taproot_tree = {{0, 0xc0, {0x51}}};
    out.taproot_bip32_derivs[x4] = {{}, KeyOrigin{}};
    out.musig2_participant_pubkeys[p4] = {p3};
    out.proprietary.insert(Proprietary({0x41}, 3));
    out.unknown[{0x03}] = {1};

    const Bytes written = Write(psbt);
    const auto maps = KeysByMap(written);
    ASSERT_EQ(maps.size(), 3u);
    const auto pub = [](const CPubKey& k) { return Bytes(k.begin(), k.end()); };
    const auto xo = [](const XOnlyPubKey& k) { return Bytes(k.begin(), k.end()); };
    const auto blob = [](const auto& h) { return Bytes(h.begin(), h.end()); };
    unsigned char code[78];
    xpub2.EncodeVersionedBytes(code);
    const Bytes xpub2_key = Cat({{0x01}, Bytes(code, code + 78)});
    // Reuses the buffer, so xpub2_key had to be copied out of it first.
    xpub.EncodeVersionedBytes(code);
    // The key with the shorter origin comes first, then proprietary records and then unknown ones.
    // No 0xfb key is listed, as a version of 0 is not written.
    const std::vector<Bytes> global{{0x00}, xpub2_key, Cat({{0x01}, Bytes(code, code + 78)}), H("fc014109"), H("fc014201"), {0x0e}, {0x0f, 0x01}};
    EXPECT_EQ(maps[0], global);

    // The test keys' order by hash and by value is worked out here rather than assumed, so the
    // expected list holds whatever those keys are.
    const bool p3_first = p3.GetID() < p4.GetID();
    const CPubKey& sig_a = p3_first ? p3 : p4;
    const CPubKey& sig_b = p3_first ? p4 : p3;
    const CPubKey& der_a = p3 < p4 ? p3 : p4;
    const CPubKey& der_b = p3 < p4 ? p4 : p3;
    const bool x3_first = x3 < x4;
    // Known types come in ascending order, followed by the proprietary and the unknown records.
    // That is why 0x09 stands last although its number is smaller than most. Within a nonce or
    // partial signature key the participant comes before the aggregate key.
    const std::vector<Bytes> input{
        {0x00},
        {0x01},
        Cat({{0x02}, pub(sig_a)}),
        Cat({{0x02}, pub(sig_b)}),
        {0x03},
        {0x04},
        {0x05},
        Cat({{0x06}, pub(der_a)}),
        Cat({{0x06}, pub(der_b)}),
        Cat({{0x0a}, Bytes(20, 2)}),
        Cat({{0x0b}, Bytes(32, 1)}),
        Cat({{0x0b}, Bytes(32, 2)}),
        Cat({{0x0c}, Bytes(20, 2)}),
        Cat({{0x0d}, Bytes(32, 2)}),
        {0x13},
        x3_first ? Cat({{0x14}, xo(x3), blob(uint256{2})}) : Cat({{0x14}, xo(x4), blob(uint256{1})}),
        x3_first ? Cat({{0x14}, xo(x4), blob(uint256{1})}) : Cat({{0x14}, xo(x3), blob(uint256{2})}),
        Cat({{0x15}, short_block}),
        Cat({{0x15}, long_block}),
        Cat({{0x16}, xo(x3)}),
        {0x17},
        {0x18},
        Cat({{0x1a}, pub(p4)}),
        Cat({{0x1b}, pub(p3), pub(p4)}),
        Cat({{0x1b}, pub(p3), pub(p4), blob(uint256{1})}),
        Cat({{0x1c}, pub(p3), pub(p4)}),
        H("fc014102"),
        {0x09},
    };
    EXPECT_EQ(maps[1], input);
    // In an output map the proprietary records stand after the derivations and before the Taproot
    // fields, unlike in an input map, where they follow the known types. Unknown records are last
    // in both.
    const std::vector<Bytes> output{{0x00}, {0x01}, Cat({{0x02}, pub(p4)}), H("fc014103"), {0x05}, {0x06}, Cat({{0x07}, xo(x4)}),
                                    Cat({{0x08}, pub(p4)}), {0x03}};
    EXPECT_EQ(maps[2], output);

    // What was written reads back into the same record.
    EXPECT_EQ(Write(Read(written)), written);
    // The leaf hashes of a taproot derivation are written in ascending order.
    const PartiallySignedTransaction back = Read(written);
    EXPECT_EQ(back.inputs[0].taproot_bip32_derivs.at(x3).first, (std::set<uint256>{uint256{1}, uint256{2}}));
    EXPECT_EQ(back.psbt_version, std::nullopt); // version 0 is not written
}

TEST_F(PsbtWriter, FinalScriptsLeaveOnlyUtxoFinalAndUnknownRecords)
{
    // The vector whose first input is finalized keeps its UTXO and final records only.
    PartiallySignedTransaction psbt{OneInOneOut()};
    // Fills records of many kinds. Only the UTXO, proprietary and unknown ones may still be
    // written once a final script is present.
    PSBTInputRecord& in = psbt.inputs[0];
    const CPubKey p3 = test::TestKey(3).DerivePubKey();
    in.witness_utxo = CTxOut(5, CScript() << OP_TRUE);
    in.partial_signatures[p3.GetID()] = {p3, Signature(3)};
    in.sighash = SIGHASH_ALL;
    in.redeem_script = CScript() << OP_TRUE;
    in.bip32_derivs[p3] = KeyOrigin{};
    in.sha256_preimages[uint256{1}] = {1};
    in.taproot_key_path_sig = Bytes(64, 1);
    in.taproot_internal_key = XOnlyPubKey{p3};
    in.musig2_participant_pubkeys[p3] = {p3};
    in.proprietary.insert(Proprietary({0x41}, 2));
    in.unknown[{0x09}] = {1};
    for (int final_kind = 0; final_kind < 2; ++final_kind) {
        SCOPED_TRACE(final_kind ? "witness" : "scriptSig");
        // Each kind of final script is set on a fresh copy, so either one alone has to suppress
        // the other records.
        PartiallySignedTransaction copy = psbt;
        if (final_kind) {
            copy.inputs[0].final_scriptwitness.stack = {{0x01}};
        } else {
            copy.inputs[0].final_scriptSig = CScript() << OP_TRUE;
        }
        const auto keys = KeysByMap(Write(copy));
        // What is left is the witness UTXO, the final script (0x07 for scriptSig, 0x08 for the
        // witness), the proprietary record and the unknown one. The partial signature, type,
        // scripts and derivations are gone.
        const std::vector<Bytes> expected{{0x01}, {static_cast<unsigned char>(final_kind ? 0x08 : 0x07)}, H("fc014102"), {0x09}};
        EXPECT_EQ(keys[1], expected);
    }
}

TEST_F(PsbtWriter, RecordsThatDoNotComeBackAsRead)
{
    // A previous transaction read with its witness is written without it; the id still matches.
    CMutableTransaction prev;
    prev.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{9}), 0});
    prev.vin[0].scriptWitness.stack = {{0x01, 0x02}};
    prev.vout.emplace_back(5, CScript() << OP_TRUE);
    CMutableTransaction spend = OneInOneOut();
    // The id does not cover the witness, so the outpoint matches prev with or without it.
    spend.vin[0].prevout = COutPoint{prev.ComputeTxid(), 0};
    Bytes with_witness;
    ByteVectorWriter{with_witness, 0} << TX_WITH_WITNESS(prev);
    const Bytes read = Psbt({}, {{{0x00}, with_witness}}, {}, spend);
    const Bytes written = Write(Read(read));
    // The witness is lost in the first round trip, which makes the result shorter. From then on
    // the bytes no longer change.
    EXPECT_LT(written.size(), read.size());
    EXPECT_EQ(Write(Read(written)), written);

    // A nonce under a 99-byte key with a zero leaf hash is written with a 67-byte
    // key; read beside a 67-byte key of the same participant, the first one stays.
    const Bytes short_key = Cat({{0x1b}, PubBytes(3), PubBytes(4)});
    // The key is 1 + 33 + 33 + 32 = 99 bytes, the last 32 being the zero leaf hash. The short key
    // stops after 67.
    const Bytes long_key = Cat({short_key, Bytes(32, 0)});
    PartiallySignedTransaction both = Read(Psbt({}, {{long_key, Bytes(66, 1)}, {short_key, Bytes(66, 2)}}, {}));
    const auto& nonces = both.inputs[0].musig2_pubnonces;
    ASSERT_EQ(nonces.size(), 1u);
    // The long key's record was read first, so its nonce of 0x01 bytes stays and the 0x02 bytes
    // are dropped without an error. The two keys differ as bytes, so the reader does not see a
    // repeat.
    EXPECT_EQ(nonces.begin()->second.begin()->second, Bytes(66, 1));
    EXPECT_EQ(KeysByMap(Write(both))[1], std::vector<Bytes>{short_key});

    // Two leaf-script records of one script and version share one entry; the shorter control block is written first.
    const Bytes long_block = Cat({{0xc0}, Bytes(64, 0)}), short_block = Cat({{0xc1}, Bytes(32, 0)});
    PartiallySignedTransaction leaves =
        Read(Psbt({}, {{Cat({{0x15}, long_block}), {0x51, 0xc0}}, {Cat({{0x15}, short_block}), {0x51, 0xc0}}}, {}));
    ASSERT_EQ(leaves.inputs[0].taproot_scripts.size(), 1u);
    EXPECT_EQ(leaves.inputs[0].taproot_scripts.begin()->second.size(), 2u);
    // The records were read with the long block first, so this order comes from the writer.
    EXPECT_EQ(KeysByMap(Write(leaves))[1], (std::vector<Bytes>{Cat({{0x15}, short_block}), Cat({{0x15}, long_block})}));

    // Unknown global records are kept and written after the proprietary ones.
    const Bytes unknown_first = Psbt({{{0x02, 0x01}, {0x05}}, {{0xfc, 0x00, 0x00}, {}}}, {}, {});
    // The unknown record was read before the proprietary one and changes places with it when
    // written.
    EXPECT_EQ(KeysByMap(Write(Read(unknown_first)))[0], (std::vector<Bytes>{{0x00}, {0xfc, 0x00, 0x00}, {0x02, 0x01}}));
}

TEST_F(PsbtWriter, InvalidDerivationKeyFailsTheWrite)
{
    PartiallySignedTransaction psbt{OneInOneOut()};
    // A default public key is invalid. It can be stored in the map, but writing it has to throw
    // instead of producing a record that no reader would accept.
    psbt.outputs[0].bip32_derivs[CPubKey()] = KeyOrigin{};
    DataStream s;
    EXPECT_STREAM_FAILURE(psbt.WriteTo(s), "Invalid CPubKey being serialized");
}

// Provides one key, a provider that can sign for it as witness v0 or as a Taproot key path, and a
// PSBT spending an output of a given script. SetUp has to run first, because the Taproot script
// and the provider's tree both depend on the finalized builder.
class PsbtOperations : public test::KeyContextTest
{
protected:
    const CKey m_key = test::TestKey(5);
    const CPubKey m_pub = m_key.DerivePubKey();
    TaprootBuilder m_keypath;
    FlatSigningProvider m_provider;

    void SetUp() override
    {
        // No leaves are added, so this output can be spent only through its key path. The output
        // key exists only after this call.
        m_keypath.FinalizeWithKey(XOnlyPubKey(m_pub));
        m_provider.keys[m_pub.GetID()] = m_key;
        m_provider.pubkeys[m_pub.GetID()] = m_pub;
        // Trees are looked up by output key, which is what the spent script contains, not by
        // internal key.
        m_provider.tr_trees[m_keypath.OutputKey()] = m_keypath;
    }

    CScript Taproot() const { return ScriptForDestination(WitnessV1Taproot(m_keypath.OutputKey())); }
    CScript P2wpkh() const { return ScriptForDestination(WitnessV0KeyHash(m_pub)); }

    /** A PSBT of one input spending spent (as a witness UTXO) and one output. */
    static PartiallySignedTransaction Spending(const CScript& spent)
    {
        PartiallySignedTransaction psbt{OneInOneOut()};
        // A witness UTXO carries no transaction id to compare with the outpoint, so any script can
        // be placed here without building a previous transaction.
        psbt.inputs[0].witness_utxo = CTxOut(5'000, spent);
        return psbt;
    }

    common::PSBTError Sign(PartiallySignedTransaction& psbt, std::optional<int> sighash, bool finalize = false) const
    {
        // Worked out from the PSBT as it stands at the call, so UTXOs have to be in place before
        // signing. Only input 0 is signed.
        const PrecomputedTransactionData txdata = PrecomputeTxDataForPSBT(psbt);
        return SignOnePSBTInput(m_provider, psbt, 0, &txdata, sighash, nullptr, finalize);
    }
};

TEST_F(PsbtOperations, WitnessUtxoAloneNeedsAWitnessSpend)
{
    PartiallySignedTransaction psbt = Spending(ScriptForDestination(PKHash(m_pub)));
    const Bytes before = Write(psbt);
    // The provider has the key for this script, but a P2PKH spend is not a witness spend, and the
    // witness UTXO alone does not suffice for it. The comparison below shows that the refused call
    // left the PSBT as it was.
    EXPECT_EQ(Sign(psbt, std::nullopt, true), common::PSBTError::NEEDS_MORE_DATA);
    EXPECT_EQ(Write(psbt), before);

    PartiallySignedTransaction none{OneInOneOut()};
    // With no UTXO of either kind there is nothing to sign for, which is a different error from
    // missing data.
    EXPECT_EQ(Sign(none, std::nullopt), common::PSBTError::INPUTS_MISSING_OR_SPENT);
    const PrecomputedTransactionData txdata = PrecomputeTxDataForPSBT(none);
    // The PSBT has one input, so index 1 is out of range and throws instead of returning an error.
    EXPECT_THROW(SignOnePSBTInput(m_provider, none, 1, &txdata, std::nullopt, nullptr, false), std::out_of_range);
}

TEST_F(PsbtOperations, SighashIsChosenCheckedAndStored)
{
    struct Case {
        const char* name;
        bool taproot;
        std::optional<int> stored;
        std::optional<int> requested;
        common::PSBTError result;
        std::optional<int> stored_after;
        size_t key_sig_size; // taproot: size of the key-path signature made; else the partial signature's last byte
    };
    // Without a request the type is DEFAULT for Taproot and ALL for witness v0, and it is not
    // stored. DEFAULT gives a 64-byte signature, while an explicit type adds a byte. A stored ALL
    // therefore matches the witness v0 default but not the Taproot one, which is why the same
    // stored value passes in one row and is refused in another.
    const std::vector<Case> cases{
        {"taproot, none asked: default, not stored", true, std::nullopt, std::nullopt, common::PSBTError::NO_ERRORS, std::nullopt, 64},
        {"taproot, all asked: stored", true, std::nullopt, SIGHASH_ALL, common::PSBTError::NO_ERRORS, SIGHASH_ALL, 65},
        {"witness v0, none asked: all, not stored", false, std::nullopt, std::nullopt, common::PSBTError::NO_ERRORS, std::nullopt, SIGHASH_ALL},
        {"witness v0, single anyone-can-pay asked: stored", false, std::nullopt, 0x83, common::PSBTError::NO_ERRORS, 0x83, 0x83},
        {"stored all, none asked", false, SIGHASH_ALL, std::nullopt, common::PSBTError::NO_ERRORS, SIGHASH_ALL, SIGHASH_ALL},
        {"stored all, none asked, taproot", true, SIGHASH_ALL, std::nullopt, common::PSBTError::SIGHASH_NOT_MATCHING, SIGHASH_ALL, 0},
        {"stored all, 2 asked: refused", false, SIGHASH_ALL, 2, common::PSBTError::SIGHASH_NOT_MATCHING, SIGHASH_ALL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartiallySignedTransaction psbt = Spending(c.taproot ? Taproot() : P2wpkh());
        psbt.inputs[0].sighash = c.stored;
        EXPECT_EQ(Sign(psbt, c.requested, /*finalize=*/false), c.result);
        const PSBTInputRecord& in = psbt.inputs[0];
        EXPECT_EQ(in.sighash, c.stored_after);
        if (c.result != common::PSBTError::NO_ERRORS) {
            // A refusal must leave no signature of either kind behind.
            EXPECT_TRUE(in.taproot_key_path_sig.empty() && in.partial_signatures.empty());
        } else if (c.taproot) {
            EXPECT_EQ(in.taproot_key_path_sig.size(), c.key_sig_size);
        } else {
            ASSERT_EQ(in.partial_signatures.size(), 1u);
            EXPECT_EQ(in.partial_signatures.begin()->second.second.back(), c.key_sig_size);
        }
    }

    // A stored signature made with another type refuses the default.
    PartiallySignedTransaction psbt = Spending(Taproot());
    // The 65th byte marks this signature as ALL, which conflicts with the DEFAULT that applies
    // when nothing is asked.
    psbt.inputs[0].taproot_key_path_sig = Cat({Bytes(64, 1), {0x01}});
    EXPECT_EQ(Sign(psbt, std::nullopt), common::PSBTError::SIGHASH_NOT_MATCHING);
    // The opposite case: a 64-byte signature counts as DEFAULT, so asking for ALL is refused.
    psbt.inputs[0].taproot_key_path_sig = Bytes(64, 1);
    EXPECT_EQ(Sign(psbt, SIGHASH_ALL), common::PSBTError::SIGHASH_NOT_MATCHING);
    // A type above 255 matches no signature byte.
    psbt = Spending(P2wpkh());
    ASSERT_EQ(Sign(psbt, std::nullopt), common::PSBTError::NO_ERRORS);
    // With no stored type, the mismatch has to come from the signature made above. Its last byte
    // is 0x01, and so is the low byte of 0x101, so a comparison cut down to one byte would wrongly
    // accept it.
    psbt.inputs[0].sighash.reset();
    EXPECT_EQ(Sign(psbt, 0x101), common::PSBTError::SIGHASH_NOT_MATCHING);
}

TEST_F(PsbtOperations, SingleIsNotSignedForAnInputWithoutAnOutputOfItsIndex)
{
    // Two inputs of the key, one output: input 1 has no output of its index.
    CMutableTransaction tx = OneInOneOut();
    // Input 1 gets the same key and another index. The single output belongs to input 0.
    tx.vin.push_back(tx.vin[0]);
    tx.vin[1].prevout.n = 1;
    struct Case {
        const char* name;
        const CScript spent;
        unsigned int index;
        int sighash;
        bool signs;
    };
    // SINGLE is to be refused at index 1 for each kind of script, alone or with ANYONECANPAY. The
    // last three rows show that the index alone is no reason to refuse, as ALL and NONE sign
    // there, and that SINGLE works at index 0.
    const std::vector<Case> cases{
        {"legacy, single", ScriptForDestination(PKHash(m_pub)), 1, SIGHASH_SINGLE, false},
        {"witness v0, single", P2wpkh(), 1, SIGHASH_SINGLE, false},
        {"witness v0, single anyone-can-pay", P2wpkh(), 1, SIGHASH_SINGLE | SIGHASH_ANYONECANPAY, false},
        {"taproot, single", Taproot(), 1, SIGHASH_SINGLE, false},
        {"witness v0, all", P2wpkh(), 1, SIGHASH_ALL, true},
        {"witness v0, none", P2wpkh(), 1, SIGHASH_NONE, true},
        {"witness v0, single with its output", P2wpkh(), 0, SIGHASH_SINGLE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartiallySignedTransaction psbt{tx};
        CMutableTransaction prev;
        // One output for each input, both paying the same script. The transaction has no inputs,
        // which is fine here because the PSBT is written but not read back.
        prev.vout.resize(2);
        for (CTxOut& out : prev.vout) {
            out.nValue = 5'000;
            out.scriptPubKey = c.spent;
        }
        for (unsigned int i = 0; i < 2; ++i) {
            psbt.tx->vin[i].prevout = COutPoint{prev.ComputeTxid(), i};
            psbt.inputs[i].non_witness_utxo = MakeTransactionRef(prev);
        }
        const Bytes before = Write(psbt);
        const PrecomputedTransactionData txdata = PrecomputeTxDataForPSBT(psbt);
        const common::PSBTError result{SignOnePSBTInput(m_provider, psbt, c.index, &txdata, c.sighash, nullptr, true)};
        EXPECT_EQ(result, c.signs ? common::PSBTError::NO_ERRORS : common::PSBTError::NEEDS_MORE_DATA);
        // The call asks for finalizing, so an input that signs is complete at once. One that is
        // refused must have no final scripts, and its PSBT must be unchanged down to the stored
        // type.
        EXPECT_EQ(PSBTInputHasFinalScripts(psbt.inputs[c.index]), c.signs);
        if (!c.signs) {
            EXPECT_EQ(Write(psbt), before);
        }
        // Only the first rows carry such a signature.
        EXPECT_FALSE(SignsSingleWithoutOutput(psbt, c.index));
    }
}

TEST_F(PsbtOperations, SingleSignaturesWithoutAnOutputAreFoundWhereverTheyAre)
{
    CMutableTransaction tx = OneInOneOut();
    tx.vin.push_back(tx.vin[0]);
    tx.vin[1].prevout.n = 1;
    // Has the outer form of a DER signature: the tag 0x30, the length 0x44 and 68 bytes. The
    // contents are filler, so the search must not depend on the signature being correct.
    const Bytes der = Cat({{0x30, 0x44}, Bytes(0x44, 0x11)});
    const CPubKey pub = m_pub;
    struct Case {
        const char* name;
        std::function<void(PSBTInputRecord&)> put;
        bool found;
    };
    // The inputs have no UTXO, so signatures in a final witness or script have to be recognized
    // without the spent script. The 64-byte Taproot row is made of 0x03 bytes: its last byte looks
    // like SINGLE, but at that length there is no type byte and it must not be reported.
    const std::vector<Case> cases{
        {"nothing", [](PSBTInputRecord&) {}, false},
        {"partial, single", [&](PSBTInputRecord& in) { in.partial_signatures[pub.GetID()] = {pub, Cat({der, {0x03}})}; }, true},
        {"partial, single anyone-can-pay", [&](PSBTInputRecord& in) { in.partial_signatures[pub.GetID()] = {pub, Cat({der, {0x83}})}; }, true},
        {"partial, all", [&](PSBTInputRecord& in) { in.partial_signatures[pub.GetID()] = {pub, Cat({der, {0x01}})}; }, false},
        {"stored type single", [](PSBTInputRecord& in) { in.sighash = SIGHASH_SINGLE; }, true},
        {"taproot key path, single", [](PSBTInputRecord& in) { in.taproot_key_path_sig = Cat({Bytes(64, 1), {0x03}}); }, true},
        {"taproot key path, default", [](PSBTInputRecord& in) { in.taproot_key_path_sig = Bytes(64, 3); }, false},
        {"final witness, single", [&](PSBTInputRecord& in) {
             in.final_scriptwitness.stack = {Cat({der, {0x03}}), Bytes(pub.begin(), pub.end())};
         }, true},
        {"final witness, all", [&](PSBTInputRecord& in) {
             in.final_scriptwitness.stack = {Cat({der, {0x01}}), Bytes(pub.begin(), pub.end())};
         }, false},
        {"final script, single", [&](PSBTInputRecord& in) {
             in.final_scriptSig = CScript() << Cat({der, {0x83}}) << Bytes(pub.begin(), pub.end());
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartiallySignedTransaction psbt{tx};
        // Both inputs get the same record. Input 0 has an output of its index and must not be
        // reported; input 1 has none, so there the record decides.
        c.put(psbt.inputs[0]);
        c.put(psbt.inputs[1]);
        EXPECT_FALSE(SignsSingleWithoutOutput(psbt, 0));
        EXPECT_EQ(SignsSingleWithoutOutput(psbt, 1), c.found);
    }
}

TEST_F(PsbtOperations, GoodSpendsAreJudgedByTheirSignaturesNotByTheirOtherItems)
{
    // Input 1 of two, one output: a SINGLE signature there commits to no output.
    CMutableTransaction tx = OneInOneOut();
    tx.vin.push_back(tx.vin[0]);
    tx.vin[1].prevout.n = 1;
    // Only the last four of the 32 secret bytes depend on n, so counting up gives different keys
    // and the same ones in each run.
    const auto key_of = [](uint32_t n, bool compressed) {
        std::vector<unsigned char> secret(32, 0x22);
        WriteBE32(secret.data() + 28, n);
        CKey key;
        key.SetSecret(secret, compressed);
        return key;
    };
    const auto tapleaf = [](const XOnlyPubKey& key) {
        return CScript() << std::vector<unsigned char>(key.begin(), key.end()) << OP_CHECKSIG;
    };
    // The first key from n on whose leaf hash (taproot) or public key ends as wanted.
    const auto search = [&](uint32_t n, bool taproot, const std::function<bool(uint8_t)>& wanted) {
        // Tries one key after another until the last byte fits, on average 256 tries for an end of
        // 0x03. Taproot looks at the last byte of the leaf hash. Otherwise it is the last byte of
        // the uncompressed public key.
        for (;; ++n) {
            const CPubKey pub{key_of(n, /*compressed=*/taproot).DerivePubKey()};
            const uint8_t last{taproot ? TapleafHash(TAPROOT_LEAF_TAPSCRIPT, tapleaf(XOnlyPubKey{pub})).begin()[31]
                                       : pub.data()[pub.size() - 1]};
            if (wanted(last)) return n;
        }
    };
    const auto single_end = [](uint8_t b) { return b == 0x03; };
    // Compares the low five bits, so that 0x83, SINGLE with ANYONECANPAY, is ruled out together
    // with 0x03.
    const auto other_end = [](uint8_t b) { return (b & 0x1f) != 0x03; };

    struct Case {
        const char* name;
        bool taproot;
        uint32_t key;
        bool forged_single; // the leaf's signature replaced by one with a SINGLE type byte
        bool looks_single;  // the control block or key ends in 0x03
    };
    const std::vector<Case> cases{
        {"script path, sibling hash ends in 0x03", true, search(1, true, single_end), false, true},
        {"script path, sibling hash ends otherwise", true, search(1, true, other_end), false, false},
        {"script path, a SINGLE signature in the leaf", true, search(1, true, other_end), true, false},
        {"P2PKH, uncompressed key ends in 0x03", false, search(1, false, single_end), false, true},
        {"P2PKH, uncompressed key ends otherwise", false, search(1, false, other_end), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatSigningProvider provider{m_provider};
        CScript spent;
        if (c.taproot) {
            // The device signs the leaf; the sibling's key and the internal key are others'.
            TaprootBuilder tree;
            // With two leaves at depth 1 the control block is 1 + 32 + 32 = 65 bytes and ends with
            // the sibling's leaf hash. That is the length of a Schnorr signature with a type byte,
            // so the chosen sibling decides whether the block looks like a SINGLE signature.
            tree.AddLeaf(1, tapleaf(XOnlyPubKey{m_pub}), TAPROOT_LEAF_TAPSCRIPT)
                .AddLeaf(1, tapleaf(XOnlyPubKey{key_of(c.key, true).DerivePubKey()}), TAPROOT_LEAF_TAPSCRIPT)
                .FinalizeWithKey(XOnlyPubKey{test::TestKey(7).DerivePubKey()});
            ASSERT_TRUE(tree.IsComplete());
            provider.tr_trees[tree.OutputKey()] = tree;
            spent = ScriptForDestination(WitnessV1Taproot(tree.OutputKey()));
        } else {
            // An uncompressed public key also has 65 bytes, which gives the P2PKH rows the same
            // likeness.
            const CKey key{key_of(c.key, false)};
            provider.keys[key.DerivePubKey().GetID()] = key;
            provider.pubkeys[key.DerivePubKey().GetID()] = key.DerivePubKey();
            spent = ScriptForDestination(PKHash(key.DerivePubKey()));
        }
        PartiallySignedTransaction psbt{tx};
        CMutableTransaction prev;
        prev.vout.resize(2);
        for (CTxOut& out : prev.vout) {
            out.nValue = 5'000;
            out.scriptPubKey = spent;
        }
        for (unsigned int i = 0; i < 2; ++i) {
            psbt.tx->vin[i].prevout = COutPoint{prev.ComputeTxid(), i};
            psbt.inputs[i].non_witness_utxo = MakeTransactionRef(prev);
            // The Taproot rows carry both kinds of UTXO record; the P2PKH rows only the previous
            // transaction.
            if (c.taproot) psbt.inputs[i].witness_utxo = prev.vout[i];
        }
        const PrecomputedTransactionData txdata = PrecomputeTxDataForPSBT(psbt);
        // The signature is made with the default type and finalized. What looks like SINGLE below
        // is therefore not a signature, except where the test forges one.
        ASSERT_EQ(SignOnePSBTInput(provider, psbt, 1, &txdata, std::nullopt, nullptr, true), common::PSBTError::NO_ERRORS);
        PSBTInputRecord& input{psbt.inputs[1]};
        // The item the form alone would take for a SINGLE signature.
        const Bytes& lookalike{c.taproot ? input.final_scriptwitness.stack.back()
                                         : Bytes(input.final_scriptSig.end() - 65, input.final_scriptSig.end())};
        // This is the control block or the uncompressed key. It is a copy, so the forging below
        // does not change it.
        ASSERT_EQ(lookalike.size(), 65u);
        EXPECT_EQ(lookalike.back() == 0x03, c.looks_single);
        // The leaf's signature is 64 bytes long, and the extra byte turns it into a 65-byte one of
        // type SINGLE. It no longer verifies, but its type must still be noticed.
        if (c.forged_single) input.final_scriptwitness.stack[0].push_back(SIGHASH_SINGLE);

        const std::vector<PSBTInputSignature> sigs{InputSignatures(psbt, 1)};
        ASSERT_EQ(sigs.size(), 1u);
        EXPECT_EQ(sigs[0].schnorr, c.taproot);
        // One signature must be found, with its own type: DEFAULT for a 64-byte Schnorr signature
        // and ALL for the P2PKH one. The lookalike must not be counted, whatever its last byte.
        EXPECT_EQ(sigs[0].HashType(), c.forged_single ? SIGHASH_SINGLE : c.taproot ? SIGHASH_DEFAULT : SIGHASH_ALL);
        EXPECT_EQ(SignsSingleWithoutOutput(psbt, 1), c.forged_single);
    }
}

TEST_F(PsbtOperations, ExtractionFailsWhileAnInputIsIncompleteButKeepsTheFinalizedOnes)
{
    CMutableTransaction tx = OneInOneOut();
    tx.vin.push_back(tx.vin[0]);
    tx.vin[1].prevout.n = 1;
    PartiallySignedTransaction psbt{tx};
    psbt.inputs[0].witness_utxo = CTxOut(5'000, P2wpkh());
    // The provider has no key for this output, so input 1 stays incomplete.
    psbt.inputs[1].witness_utxo = CTxOut(5'000, ScriptForDestination(WitnessV0KeyHash(test::TestKey(6).DerivePubKey())));
    const PrecomputedTransactionData txdata = PrecomputeTxDataForPSBT(psbt);
    // Signed but not finalized, which leaves the finalizing to the extraction call.
    EXPECT_EQ(SignOnePSBTInput(m_provider, psbt, 0, &txdata, std::nullopt, nullptr, false), common::PSBTError::NO_ERRORS);
    CMutableTransaction result;
    // Extraction fails because of input 1 and leaves result untouched. Input 0 has been finalized
    // on the way, and the caller's PSBT keeps that.
    EXPECT_FALSE(FinalizeAndExtractPSBT(psbt, result));
    EXPECT_TRUE(result.vin.empty());
    EXPECT_TRUE(PSBTInputHasFinalScripts(psbt.inputs[0]));
    EXPECT_TRUE(VerifyFinalizedPSBTInput(psbt, 0, &txdata));
    EXPECT_FALSE(PSBTInputHasFinalScripts(psbt.inputs[1]));
    EXPECT_EQ(CountUnfinalizedInputs(psbt), 1u);
}

TEST_F(PsbtOperations, PreviousTransactionsAreDroppedOnlyWhenEveryInputIsTaproot)
{
    const CMutableTransaction prev = PreviousTx();
    struct Case {
        const char* name;
        std::vector<CScript> spent;
        std::optional<int> sighash;
        bool dropped;
    };
    // A Taproot signature commits to the amounts of all spent outputs, so it does not need the
    // previous transactions to prove them. Witness v0 commits only to its own input's amount, and
    // ANYONECANPAY likewise limits a Taproot signature to its own input. One such input is enough
    // to keep the previous transactions.
    const std::vector<Case> cases{
        {"taproot only", {Taproot(), Taproot()}, std::nullopt, true},
        {"taproot and witness v0", {Taproot(), P2wpkh()}, std::nullopt, false},
        {"taproot, anyone-can-pay", {Taproot(), Taproot()}, SIGHASH_ALL | SIGHASH_ANYONECANPAY, false},
        {"taproot, all", {Taproot(), Taproot()}, SIGHASH_ALL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMutableTransaction tx = OneInOneOut();
        tx.vin.assign(c.spent.size(), CTxIn{COutPoint{prev.ComputeTxid(), 0}});
        PartiallySignedTransaction psbt{tx};
        for (size_t i = 0; i < c.spent.size(); ++i) {
            psbt.inputs[i].witness_utxo = CTxOut(5, c.spent[i]);
            psbt.inputs[i].non_witness_utxo = MakeTransactionRef(prev);
        }
        // Only the last input gets the type, and yet both inputs must keep their previous
        // transaction in the ANYONECANPAY row.
        psbt.inputs.back().sighash = c.sighash;
        DropRedundantNonWitnessUtxos(psbt);
        // The answer holds for the PSBT as a whole: either each input loses the record or none
        // does.
        for (const auto& in : psbt.inputs) EXPECT_EQ(in.non_witness_utxo == nullptr, c.dropped);
    }
}

TEST_F(PsbtOperations, MergingKeepsWhatIsPresentAndSkipsProprietaryRecords)
{
    PartiallySignedTransaction a = Spending(P2wpkh()), b = Spending(P2wpkh());
    // The two sides disagree on the type, and the side being merged into keeps its own. The redeem
    // script is missing there, so it is taken over from b.
    a.inputs[0].sighash = SIGHASH_ALL;
    b.inputs[0].sighash = 2;
    b.inputs[0].redeem_script = CScript() << OP_TRUE;
    b.inputs[0].musig2_pubnonces[{m_pub, uint256{}}][m_pub] = Bytes(66, 1);
    // Same aggregate key and leaf hash as in b but another participant, so the nonces must be
    // joined inside one entry, giving two, and not replaced as a whole.
    a.inputs[0].musig2_pubnonces[{m_pub, uint256{}}][test::TestKey(6).DerivePubKey()] = Bytes(66, 2);
    for (auto* p : {&a, &b}) {
        // The subtypes differ, so the records would add up to two if they were merged. The sizes
        // checked below stay at one in the global, input and output maps.
        p->proprietary.insert(Proprietary({0x41}, p == &a ? 1 : 2));
        p->inputs[0].proprietary.insert(Proprietary({0x41}, p == &a ? 1 : 2));
        p->outputs[0].proprietary.insert(Proprietary({0x41}, p == &a ? 1 : 2));
    }
    ASSERT_TRUE(a.MergeFrom(b));
    EXPECT_EQ(a.inputs[0].sighash, SIGHASH_ALL);
    EXPECT_EQ(a.inputs[0].redeem_script, CScript() << OP_TRUE);
    EXPECT_EQ(a.inputs[0].musig2_pubnonces.begin()->second.size(), 2u);
    EXPECT_EQ(a.proprietary.size(), 1u);
    EXPECT_EQ(a.inputs[0].proprietary.size(), 1u);
    EXPECT_EQ(a.outputs[0].proprietary.size(), 1u);

    PartiallySignedTransaction other = a;
    // Another lock time makes it another transaction. Merging must refuse it and leave a
    // unchanged, and a single stranger in a list makes the whole merge fail.
    other.tx->nLockTime = 1;
    const Bytes before = Write(a);
    EXPECT_FALSE(a.MergeFrom(other));
    EXPECT_EQ(Write(a), before);
    PartiallySignedTransaction merged;
    EXPECT_FALSE(MergeAllPSBTs(merged, {a, a, other}));
}

// Joining PSBTs changes the transaction: every signature of a joined input is
// void, taproot and MuSig2 ones included, or the input could never be finalized.
TEST_F(PsbtOperations, AppendInputClearsEveryVoidedSignature)
{
    // A real key-path signature for the old transaction. The other kinds are filled in by hand,
    // since the test only asks whether they are removed.
    PartiallySignedTransaction source = Spending(Taproot());
    ASSERT_EQ(Sign(source, std::nullopt), common::PSBTError::NO_ERRORS);
    PSBTInputRecord record = source.inputs[0];
    ASSERT_EQ(record.taproot_key_path_sig.size(), 64u);
    record.taproot_script_path_sigs[{XOnlyPubKey(m_pub), uint256{1}}] = Bytes(64, 1);
    record.musig2_pubnonces[{m_pub, uint256{}}][m_pub] = Bytes(66, 1);
    record.musig2_partial_sigs[{m_pub, uint256{}}][m_pub] = uint256{1};
    record.partial_signatures[m_pub.GetID()] = {m_pub, Signature(5)};
    record.final_scriptSig = CScript() << OP_TRUE;

    CMutableTransaction other_tx = OneInOneOut();
    other_tx.vin[0].prevout.n = 7;
    PartiallySignedTransaction joined{other_tx};
    joined.inputs[0].witness_utxo = CTxOut(5'000, P2wpkh());
    CTxIn same_but_witness = joined.tx->vin[0];
    // Differs from the present input only in its witness. It still counts as the same input, so
    // adding it must fail and leave the number of inputs at one.
    same_but_witness.scriptWitness.stack = {{0x01}};
    // The call takes the record by reference and may change it, so the refused attempt uses a
    // copy.
    PSBTInputRecord copy = record;
    EXPECT_FALSE(joined.AppendInput(same_but_witness, copy));
    EXPECT_EQ(joined.inputs.size(), 1u);

    ASSERT_TRUE(joined.AppendInput(source.tx->vin[0], record));
    // Both the caller's record and the one now stored in the PSBT must be cleared, while the UTXO
    // has to survive, as signing again depends on it.
    for (const PSBTInputRecord* in : {&record, &joined.inputs[1]}) {
        EXPECT_TRUE(in->partial_signatures.empty());
        EXPECT_TRUE(in->final_scriptSig.empty());
        EXPECT_TRUE(in->taproot_key_path_sig.empty());
        EXPECT_TRUE(in->taproot_script_path_sigs.empty());
        EXPECT_TRUE(in->musig2_pubnonces.empty());
        EXPECT_TRUE(in->musig2_partial_sigs.empty());
        EXPECT_EQ(in->witness_utxo, source.inputs[0].witness_utxo);
    }
    // The output is added before signing, because the new signatures commit to all outputs.
    ASSERT_TRUE(joined.AppendOutput(CTxOut(1, CScript() << OP_TRUE), PSBTOutputRecord{}));

    // The joined input signs afresh and finalizes.
    const PrecomputedTransactionData txdata = PrecomputeTxDataForPSBT(joined);
    // Both inputs belong to the fixture's key, one as witness v0 and one as Taproot, and are
    // signed for the joined transaction.
    for (unsigned int i = 0; i < 2; ++i) {
        EXPECT_EQ(SignOnePSBTInput(m_provider, joined, i, &txdata, std::nullopt, nullptr, false), common::PSBTError::NO_ERRORS);
    }
    CMutableTransaction extracted;
    EXPECT_TRUE(FinalizeAndExtractPSBT(joined, extracted));
    // Verification would fail here if an old signature had been carried over, since it commits to
    // the former transaction.
    EXPECT_TRUE(VerifyFinalizedPSBTInput(joined, 1, &txdata));
}

TEST_F(PsbtOperations, FillingATaprootOutputRecordsItsTree)
{
    TaprootBuilder tree;
    tree.AddLeaf(1, CScript() << OP_TRUE, TAPROOT_LEAF_TAPSCRIPT).AddLeaf(1, CScript() << OP_FALSE, TAPROOT_LEAF_TAPSCRIPT);
    tree.FinalizeWithKey(XOnlyPubKey(m_pub));
    FlatSigningProvider provider;
    provider.tr_trees[tree.OutputKey()] = tree;
    PartiallySignedTransaction psbt{OneInOneOut()};
    // The output has to pay to the tree's key, as that is how the provider's tree is found for it.
    psbt.tx->vout[0].scriptPubKey = ScriptForDestination(WitnessV1Taproot(tree.OutputKey()));
    UpdatePSBTOutput(provider, psbt, 0);
    const PSBTOutputRecord& out = psbt.outputs[0];
    EXPECT_EQ(out.taproot_internal_key, XOnlyPubKey(m_pub));
    ASSERT_EQ(out.taproot_tree.size(), 2u);
    // The record is a flat list of leaves with their depths; both leaves lie directly below the
    // root.
    EXPECT_EQ(std::get<0>(out.taproot_tree[0]), 1);
    // Its export rebuilds the same spend data.
    SignatureData sigdata;
    out.ExportToSignatureData(sigdata);
    // Two scripts show that the list of depths was enough to rebuild the tree with both of its
    // leaves.
    EXPECT_EQ(sigdata.taproot_spend.scripts.size(), 2u);
    EXPECT_EQ(Write(Read(Write(psbt))), Write(psbt));
    // Outputs are checked like inputs: an index beyond the last one throws.
    EXPECT_THROW(UpdatePSBTOutput(provider, psbt, 1), std::out_of_range);
}

// Hostile input: cut, altered and oversized PSBTs are refused cleanly.
class PsbtHostile : public test::KeyContextTest
{
};

TEST_F(PsbtHostile, EveryTruncationOfAValidVectorIsRefused)
{
    for (const auto& c : Vectors().parser) {
        if (!c.valid) continue;
        SCOPED_TRACE(c.name);
        for (size_t len = 0; len < c.bytes.size(); ++len) {
            // An empty error means that the prefix was accepted. The full length is not tried
            // here, because the vector itself is valid.
            if (ParseError(std::span{c.bytes}.first(len)).empty()) ADD_FAILURE() << "prefix of " << len << " bytes read";
        }
    }
}

TEST_F(PsbtHostile, SingleByteMutationsAreReadOrRefused)
{
    size_t read = 0, refused = 0;
    for (const auto& c : Vectors().parser) {
        if (!c.valid) continue;
        SCOPED_TRACE(c.name);
        for (size_t pos = 0; pos < c.bytes.size(); ++pos) {
            // One change per position, the kind of change rotating with it.
            {
                static constexpr unsigned char FLIPS[]{0x01, 0x80, 0xff};
                Bytes mutated = c.bytes;
                // Position 0 flips the lowest bit, position 1 the highest and position 2 all
                // eight, and then it starts over. Each position is thus changed once per vector,
                // which keeps the number of parses down.
                mutated[pos] ^= FLIPS[pos % 3];
                PartiallySignedTransaction psbt;
                std::string error;
                if (!ParsePSBTBytes(psbt, std::as_bytes(std::span{mutated}), error)) {
                    // A refusal has to say why; the message itself depends on the byte and is not
                    // checked.
                    EXPECT_FALSE(error.empty());
                    ++refused;
                    continue;
                }
                ++read;
                // What is read can be written, and the written form reads back the same.
                Bytes written;
                // Input that the reader lets through must not make the writer throw. The first
                // written form may differ from the altered bytes, so stability is checked from
                // there on.
                ASSERT_NO_THROW(written = Write(psbt)) << "position " << pos;
                EXPECT_EQ(Write(Read(written)), written) << "position " << pos;
            }
        }
    }
    // Both outcomes have to occur, or one half of the checks above would not have run at all.
    EXPECT_GT(read, 0u);
    EXPECT_GT(refused, 0u);
}

namespace {

// The order matters: the child's exit codes 0, 1 and 2 are cast to these values.
enum class CappedRead { READ, END_OF_DATA, OTHER };

/** Parses bytes in a child process whose address space is capped at what
 *  the process uses now plus cap_mib; an allocation beyond it fails there. */
CappedRead ReadUnderMemoryCap(const Bytes& bytes, size_t cap_mib)
{
    // The limit applies to a process as a whole, so it is set in a child and the test program
    // keeps its own memory.
    const pid_t pid = fork();
    if (pid == 0) {
        size_t vm_kib = 0;
        std::ifstream status{"/proc/self/status"};
        for (std::string line; std::getline(status, line);) {
            // VmSize is given in KiB. If the line is missing, the value stays 0 and the child
            // gives up below.
            if (line.starts_with("VmSize:")) vm_kib = std::stoul(line.substr(7));
        }
        // The cap is relative to what the child already uses. With 200,000 KiB in use and 64 MiB
        // allowed on top it is (200,000 + 65,536) * 1024 = 271,908,864 bytes.
        const rlim_t cap = (vm_kib + cap_mib * 1024) * 1024;
        const rlimit limit{cap, cap};
        // Code 3 means that the cap could not be set. Parsing without it would prove nothing, so
        // the parent reports a failure.
        if (vm_kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        PartiallySignedTransaction psbt;
        std::string error;
        const bool ok = ParsePSBTBytes(psbt, std::as_bytes(std::span{bytes}), error);
        // Leaves without running exit handlers or flushing buffers that were copied from the
        // parent. An allocation failure that the parser reports as an error ends up as code 2.
        _exit(ok ? 0 : (error == "SpanReader::read(): end of data" ? 1 : 2));
    }
    int status = 0;
    // An exit by signal or a code above 2 is a failure of the test itself. A child that dies from
    // an uncaught exception falls under this as well and is not taken for a refusal.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 2) {
        ADD_FAILURE() << "the capped child did not run";
        return CappedRead::OTHER;
    }
    return static_cast<CappedRead>(WEXITSTATUS(status));
}

} // namespace

TEST_F(PsbtHostile, HugeDeclaredCountsAreRefusedWithoutALargeAllocation)
{
    // After the fe prefix the four bytes are little-endian: 0x02000000. It is the largest count
    // accepted, so the size check passes and the reader goes on to the elements.
    const Bytes max_count = H("fe00000002"); // 33,554,432
    // A participant-keys record whose value claims that many bytes, cut short in the input map.
    Bytes participants = Psbt({}, {}, {});
    // An empty input map and an empty output map are one byte each. Without them the next record
    // falls into the input map.
    participants.resize(participants.size() - 2); // without the input and output separators
    // 0x22 is the key's length, 34: the type byte 0x1a and a 33-byte public key. The value claims
    // max_count bytes, but 40 follow.
    participants = Cat({participants, {0x22, 0x1a}, PubBytes(4), max_count, Bytes(40, 2)});
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // One row for each place where a count from the input could size a container. Each declares
    // the maximum and supplies 80 bytes or fewer.
    const std::vector<Case> cases{
        {"inputs", Cat({{PSBT_MAGIC_BYTES, PSBT_MAGIC_BYTES + 5}, Map({{{0x00}, Cat({H("02000000"), max_count, Bytes(80, 0)})}})})},
        {"witness elements", Psbt({}, {{{0x08}, Cat({max_count, Bytes(40, 1)})}}, {})},
        {"leaf hashes", Psbt({}, {{Cat({{0x16}, XOnlyBytes(3)}), Cat({max_count, Bytes(40, 1)})}}, {})},
        {"participant keys", participants},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes& bytes = c.bytes;
        EXPECT_LT(bytes.size(), 160u);
        // The reader must run out of data while reading elements. Reserving room for the declared
        // count first would take 1 GiB for the leaf hashes alone, at 32 bytes each.
        EXPECT_EQ(ParseError(bytes), "SpanReader::read(): end of data");
        // Instrumented, the sanitizer's allocator ends a capped process by itself.
        if (!test::UNDER_SANITIZER) {
            // The error must be the same with only 64 MiB to spare. A large allocation would fail
            // there and give another message.
            EXPECT_EQ(ReadUnderMemoryCap(bytes, 64), CappedRead::END_OF_DATA);
        }
    }
}

// A taproot tree of 2^22 empty leaves at depth 22 (12.6 MB) is judged from its
// depths: reading it stays far below the gigabytes that tracking every leaf's
// merkle branch would take. It does need more than the 64 MiB above, which
// shows that the cap bites.
TEST_F(PsbtHostile, LargestTaprootTreeIsReadWithoutTrackingItsBranches)
{
    if (test::UNDER_SANITIZER) GTEST_SKIP() << "the sanitizer's allocator ends a process whose memory is capped by itself";
    Bytes leaves;
    leaves.reserve(3 << 22);
    // Each leaf is three bytes: depth 22, version 0xc0 and an empty script. 2^22 leaves at depth
    // 22 fill the tree exactly, so it is well formed and has to be accepted.
    for (size_t i = 0; i < (size_t{1} << 22); ++i) leaves.insert(leaves.end(), {22, 0xc0, 0x00});
    const Bytes big_tree = Psbt({}, {}, {{{0x06}, leaves}});
    // The record is complete, so the refusal cannot be the end of data; it is the memory that runs
    // out. With 512 MiB the same bytes must be read.
    EXPECT_EQ(ReadUnderMemoryCap(big_tree, 64), CappedRead::OTHER);
    EXPECT_EQ(ReadUnderMemoryCap(big_tree, 512), CappedRead::READ);
}

TEST_F(PsbtHostile, MalformedBase64IsRefused)
{
    const auto& valid = Vectors().parser;
    const auto it = std::find_if(valid.begin(), valid.end(), [](const auto& c) { return c.valid; });
    ASSERT_NE(it, valid.end());
    const std::string text = Base64Encode(it->bytes);
    PartiallySignedTransaction psbt;
    std::string error;
    EXPECT_TRUE(ParsePSBTBase64(psbt, text, error)) << error;
    // The division binds before the mask, which rounds down to a multiple of four. A text of 220
    // characters is split at 108, between two groups, so each half is itself whole Base64.
    const std::string half = text.substr(0, text.size() / 2 & ~size_t{3});
    // White space between groups, too much padding, a missing last character, a character outside
    // the alphabet and padding in the middle are all refused before any PSBT check, as the shared
    // message shows.
    const std::vector<std::string> bad{
        half + " " + text.substr(half.size()),
        half + "\n" + text.substr(half.size()),
        text + "=",
        text.substr(0, text.size() - 1),
        "*" + text.substr(1),
        text.substr(0, 4) + "====" + text.substr(4),
    };
    for (const std::string& t : bad) {
        PartiallySignedTransaction p;
        EXPECT_FALSE(ParsePSBTBase64(p, t, error));
        EXPECT_EQ(error, "invalid base64");
    }
}
