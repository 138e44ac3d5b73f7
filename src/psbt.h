#ifndef QUENDAL_PSBT_H
#define QUENDAL_PSBT_H

#include <common/messages.h>
#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/taproot_builder.h>
#include <streams.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

// Partially signed transactions: the binary form of version 0 with the
// taproot and MuSig2 fields, and the operations of the roles that act on it.
// Every record here is a plain value that its owner serialises access to.

static constexpr unsigned char PSBT_MAGIC_BYTES[5] = {'p', 's', 'b', 't', 0xff};

// Global record types.
static constexpr uint8_t PSBT_GLOBAL_UNSIGNED_TX = 0x00;
static constexpr uint8_t PSBT_GLOBAL_XPUB = 0x01;
static constexpr uint8_t PSBT_GLOBAL_VERSION = 0xFB;
static constexpr uint8_t PSBT_GLOBAL_PROPRIETARY = 0xFC;

// Input record types.
static constexpr uint8_t PSBT_IN_NON_WITNESS_UTXO = 0x00;
static constexpr uint8_t PSBT_IN_WITNESS_UTXO = 0x01;
static constexpr uint8_t PSBT_IN_PARTIAL_SIG = 0x02;
static constexpr uint8_t PSBT_IN_SIGHASH = 0x03;
static constexpr uint8_t PSBT_IN_REDEEMSCRIPT = 0x04;
static constexpr uint8_t PSBT_IN_WITNESSSCRIPT = 0x05;
static constexpr uint8_t PSBT_IN_BIP32_DERIVATION = 0x06;
static constexpr uint8_t PSBT_IN_SCRIPTSIG = 0x07;
static constexpr uint8_t PSBT_IN_SCRIPTWITNESS = 0x08;
static constexpr uint8_t PSBT_IN_RIPEMD160 = 0x0A;
static constexpr uint8_t PSBT_IN_SHA256 = 0x0B;
static constexpr uint8_t PSBT_IN_HASH160 = 0x0C;
static constexpr uint8_t PSBT_IN_HASH256 = 0x0D;
static constexpr uint8_t PSBT_IN_TAP_KEY_SIG = 0x13;
static constexpr uint8_t PSBT_IN_TAP_SCRIPT_SIG = 0x14;
static constexpr uint8_t PSBT_IN_TAP_LEAF_SCRIPT = 0x15;
static constexpr uint8_t PSBT_IN_TAP_BIP32_DERIVATION = 0x16;
static constexpr uint8_t PSBT_IN_TAP_INTERNAL_KEY = 0x17;
static constexpr uint8_t PSBT_IN_TAP_MERKLE_ROOT = 0x18;
static constexpr uint8_t PSBT_IN_MUSIG2_PARTICIPANT_PUBKEYS = 0x1A;
static constexpr uint8_t PSBT_IN_MUSIG2_PUB_NONCE = 0x1B;
static constexpr uint8_t PSBT_IN_MUSIG2_PARTIAL_SIG = 0x1C;
static constexpr uint8_t PSBT_IN_PROPRIETARY = 0xFC;

// Output record types.
static constexpr uint8_t PSBT_OUT_REDEEMSCRIPT = 0x00;
static constexpr uint8_t PSBT_OUT_WITNESSSCRIPT = 0x01;
static constexpr uint8_t PSBT_OUT_BIP32_DERIVATION = 0x02;
static constexpr uint8_t PSBT_OUT_TAP_INTERNAL_KEY = 0x05;
static constexpr uint8_t PSBT_OUT_TAP_TREE = 0x06;
static constexpr uint8_t PSBT_OUT_TAP_BIP32_DERIVATION = 0x07;
static constexpr uint8_t PSBT_OUT_MUSIG2_PARTICIPANT_PUBKEYS = 0x08;
static constexpr uint8_t PSBT_OUT_PROPRIETARY = 0xFC;

/** The separator that ends every map. */
static constexpr uint8_t PSBT_SEPARATOR = 0x00;

/** The highest version of the format this reader accepts. */
static constexpr uint32_t PSBT_HIGHEST_VERSION = 0;

/** Orders key origins by fingerprint, then fewer steps first, then by step. */
struct KeyOriginOrder {
    bool operator()(const KeyOrigin& a, const KeyOrigin& b) const;
};

/** Orders extended keys by public key, then chain code; keys equal in both are one element. */
struct ExtPubKeyOrder {
    bool operator()(const CExtPubKey& a, const CExtPubKey& b) const;
};

/** A record under the proprietary type, kept as read. Identity and order by the whole key. */
struct PSBTProprietaryRecord {
    uint64_t subtype{0};
    std::vector<unsigned char> identifier;
    /** The whole record key, type included. */
    std::vector<unsigned char> key;
    std::vector<unsigned char> value;

    friend bool operator<(const PSBTProprietaryRecord& a, const PSBTProprietaryRecord& b) { return a.key < b.key; }
    friend bool operator==(const PSBTProprietaryRecord& a, const PSBTProprietaryRecord& b) { return a.key == b.key; }
};

using PSBTBytes = std::vector<unsigned char>;
/** Whole key bytes (type included) to value bytes. */
using PSBTUnknownMap = std::map<PSBTBytes, PSBTBytes>;
using PSBTTaprootScripts = std::map<std::pair<PSBTBytes, int>, std::set<PSBTBytes, ShortestVectorFirstComparator>>;
using PSBTTaprootDerivs = std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOrigin>>;
using PSBTMuSig2Participants = std::map<CPubKey, std::vector<CPubKey>>;
/** (depth, leaf version, script) in depth-first order. */
using PSBTTaprootLeaf = std::tuple<uint8_t, uint8_t, PSBTBytes>;

/** What one input carries besides the unsigned transaction. */
struct PSBTInputRecord {
    CTransactionRef non_witness_utxo;
    /** The null output when absent. */
    CTxOut witness_utxo;
    CScript redeem_script;
    CScript witness_script;
    CScript final_scriptSig;
    CScriptWitness final_scriptwitness;
    std::map<CPubKey, KeyOrigin> bip32_derivs;
    std::map<CKeyID, std::pair<CPubKey, PSBTBytes>> partial_signatures;
    std::map<Blob160, PSBTBytes> ripemd160_preimages;
    std::map<uint256, PSBTBytes> sha256_preimages;
    std::map<Blob160, PSBTBytes> hash160_preimages;
    std::map<uint256, PSBTBytes> hash256_preimages;
    PSBTBytes taproot_key_path_sig;
    std::map<std::pair<XOnlyPubKey, uint256>, PSBTBytes> taproot_script_path_sigs;
    PSBTTaprootScripts taproot_scripts;
    PSBTTaprootDerivs taproot_bip32_derivs;
    /** All zero when absent. */
    XOnlyPubKey taproot_internal_key;
    /** Zero when absent. */
    uint256 taproot_merkle_root;
    PSBTMuSig2Participants musig2_participant_pubkeys;
    /** (aggregate key, leaf hash or zero for the key path) to participant nonces. */
    std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, PSBTBytes>> musig2_pubnonces;
    std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, uint256>> musig2_partial_sigs;
    PSBTUnknownMap unknown;
    std::set<PSBTProprietaryRecord> proprietary;
    std::optional<int> sighash;

    /** Reads one input map with its separator; raises the stream failure at the first problem. */
    void ReadFrom(SpanReader& s);
    /** Appends the map with its separator; an input with final scripts loses its signing data. */
    template <typename Stream>
    void WriteTo(Stream& s) const;

    /** Takes what other has and this lacks; entries present here win. */
    void MergeFrom(const PSBTInputRecord& other);
    void ExportToSignatureData(SignatureData& sigdata) const;
    void ImportSignatureData(const SignatureData& sigdata);
};

/** What one output carries. */
struct PSBTOutputRecord {
    CScript redeem_script;
    CScript witness_script;
    std::map<CPubKey, KeyOrigin> bip32_derivs;
    /** All zero when absent. */
    XOnlyPubKey taproot_internal_key;
    std::vector<PSBTTaprootLeaf> taproot_tree;
    PSBTTaprootDerivs taproot_bip32_derivs;
    PSBTMuSig2Participants musig2_participant_pubkeys;
    PSBTUnknownMap unknown;
    std::set<PSBTProprietaryRecord> proprietary;

    void ReadFrom(SpanReader& s);
    template <typename Stream>
    void WriteTo(Stream& s) const;

    void MergeFrom(const PSBTOutputRecord& other);
    void ExportToSignatureData(SignatureData& sigdata) const;
    void ImportSignatureData(const SignatureData& sigdata);
};

/** A partially signed transaction. Operations other than reading expect
 *  tx to be present and one record per input and output of it. */
struct PartiallySignedTransaction {
    std::optional<CMutableTransaction> tx;
    /** Origins to the extended keys that share them. */
    std::map<KeyOrigin, std::set<CExtPubKey, ExtPubKeyOrder>, KeyOriginOrder> global_xpubs;
    std::vector<PSBTInputRecord> inputs;
    std::vector<PSBTOutputRecord> outputs;
    PSBTUnknownMap unknown;
    std::optional<uint32_t> psbt_version;
    std::set<PSBTProprietaryRecord> proprietary;

    PartiallySignedTransaction() = default;
    /** Copies tx, scriptSigs and witnesses as they are, with one empty record per input and output. */
    explicit PartiallySignedTransaction(const CMutableTransaction& unsigned_tx);

    /** Reads the binary form from the magic bytes on into this empty record;
     *  raises the stream failure with its message at the first problem.
     *  Bytes after the last output map are left unread. */
    void ReadFrom(SpanReader& s);
    /** Appends the binary form to a DataStream or a ByteVectorWriter; tx
     *  must be present. Fails only with "Invalid CPubKey being serialized",
     *  leaving what was written. */
    template <typename Stream>
    void WriteTo(Stream& s) const;

    uint32_t VersionOrZero() const { return psbt_version.value_or(0); }

    /** The output that input input_index spends, from its previous
     *  transaction when it has one (which must match), else from its
     *  witness UTXO; false when neither gives it. */
    bool SpentOutputOf(CTxOut& out, unsigned int input_index) const;

    /** Merges a PSBT of the same transaction; false, with nothing changed, for another one. */
    bool MergeFrom(const PartiallySignedTransaction& other);
    /** False when tx has an input equal to txin (witness not compared).
     *  Otherwise appends both; the signatures the new transaction voids are
     *  cleared from record, which the caller passes in and gets changed. */
    bool AppendInput(const CTxIn& txin, PSBTInputRecord& record);
    bool AppendOutput(const CTxOut& txout, const PSBTOutputRecord& record);
};

/** Reads a whole PSBT; false with error set on any problem or trailing bytes. */
bool ParsePSBTBytes(PartiallySignedTransaction& psbt, std::span<const std::byte> bytes, std::string& error);
/** Decodes base64 text ("invalid base64" when it is not) and reads it. */
bool ParsePSBTBase64(PartiallySignedTransaction& psbt, std::string_view text, std::string& error);

/** The roles in the order they act; a lower value acts earlier. */
enum class PSBTRole {
    CREATOR = 0,
    UPDATER = 1,
    SIGNER = 2,
    FINALIZER = 3,
    EXTRACTOR = 4,
};

/** "creator", "updater", "signer", "finalizer" or "extractor". */
std::string PSBTRoleText(PSBTRole role);

/** Whether the input has a final scriptSig or witness. */
bool PSBTInputHasFinalScripts(const PSBTInputRecord& input);
/** The number of inputs without final scripts. */
size_t CountUnfinalizedInputs(const PartiallySignedTransaction& psbt);

/** Copies the first PSBT of the non-empty list into result and merges the
 *  others into it; false at the first one of another transaction. */
bool MergeAllPSBTs(PartiallySignedTransaction& result, const std::vector<PartiallySignedTransaction>& psbts);

/** Signature-hash data of tx, with the spent outputs when all are known. */
PrecomputedTransactionData PrecomputeTxDataForPSBT(const PartiallySignedTransaction& psbt);

/** Whether the input's final scripts satisfy the output it spends under the
 *  standard flags; without txdata, signature checks fail. */
bool VerifyFinalizedPSBTInput(const PartiallySignedTransaction& psbt, unsigned int input_index,
                              const PrecomputedTransactionData* txdata);

/** A signature an input carries. */
struct PSBTInputSignature {
    bool schnorr{false};
    std::vector<uint8_t> bytes;

    /** SIGHASH_DEFAULT for a 64-byte Schnorr signature, else the last byte;
     *  -1 when empty. */
    int HashType() const;

    bool operator==(const PSBTInputSignature&) const = default;
};

/** The signatures input input_index carries: its partial and taproot ones and
 *  those its final scripts hand to signature checks, run against the spent
 *  output (never its scripts, keys, control block or annex). Final scripts
 *  that cannot spend, or whose spent output is unknown, count every item with
 *  the form of a signature. */
std::vector<PSBTInputSignature> InputSignatures(const PartiallySignedTransaction& psbt, unsigned int input_index);

/** Whether input input_index, which has no output of its index, carries a
 *  signature made with SINGLE (low five bits of the type 3), or its record
 *  asks for one: such a signature commits to no output. */
bool SignsSingleWithoutOutput(const PartiallySignedTransaction& psbt, unsigned int input_index);

/** The hash type an input is signed with when sighash is asked: sighash, or
 *  without one the default of its kind (DEFAULT for taproot, else ALL). */
int AskedSighashOfKind(bool taproot, std::optional<int> sighash);

/** Prepares input input_index for signing with type: writes type into its
 *  record unless it is the default of its kind. SIGHASH_NOT_MATCHING when the
 *  record names another type or a signature it holds carries another;
 *  NEEDS_MORE_DATA when type is SINGLE and the input has no output of its
 *  index. Nothing is written unless NO_ERRORS. */
common::PSBTError WriteSighashIntoInput(PartiallySignedTransaction& psbt, unsigned int input_index, bool taproot, int type);

/** Signs (or only fills, with a provider without keys) input input_index.
 *  Without txdata, placeholder signatures are made (size estimates). With
 *  out_sigdata, receives what is missing. With finalize, complete inputs get
 *  their final scripts. An input with no output of its index is not signed
 *  with SIGHASH_SINGLE. Throws std::out_of_range for a bad index. */
common::PSBTError SignOnePSBTInput(const SigningProvider& provider, PartiallySignedTransaction& psbt, unsigned int input_index,
                                   const PrecomputedTransactionData* txdata, std::optional<int> sighash,
                                   SignatureData* out_sigdata, bool finalize);

/** Fills output output_index with scripts, origins and taproot data the provider knows. */
void UpdatePSBTOutput(const SigningProvider& provider, PartiallySignedTransaction& psbt, unsigned int output_index);

/** Finalizes every input it can; true when all are final. */
bool FinalizeAllPSBTInputs(PartiallySignedTransaction& psbt);

/** Finalizes and, when every input is final, writes the network transaction into result. */
bool FinalizeAndExtractPSBT(PartiallySignedTransaction& psbt, CMutableTransaction& result);

/** Drops previous transactions when every input is a witness program of
 *  version 1 or above signed without anyone-can-pay. */
void DropRedundantNonWitnessUtxos(PartiallySignedTransaction& psbt);

#endif // QUENDAL_PSBT_H
