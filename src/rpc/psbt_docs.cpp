/*
 * Builds the result descriptions of the per-input and per-output maps of a decoded PSBT, as trees
 * of RPCResult values. Small helpers each return one subtree for a shape that recurs, either in
 * both maps or several times within one, and take as parameters only the names and words that
 * differ. The two constants at the end put those subtrees together with members written out in
 * place. They are initialised by running the helpers before main, so a helper must not depend on
 * state that is set up later. Nothing here looks at a PSBT: a change in the decoder's output has
 * to be repeated here by hand.
 */
#include <rpc/psbt_docs.h>

#include <policy/feerate.h>

#include <string>
#include <vector>

namespace {

using Type = RPCResult::Type;

// The argument key is the JSON member's name and what is the word placed in the texts:
// ("redeem_script", "redeem") gives the member redeem_script with "Disassembly of the redeem
// script". The object as a whole may be absent, but when it is present its three members are
// promised.
RPCResult ScriptDoc(const std::string& key, const std::string& what)
{
    return {Type::OBJ, key, /*optional=*/true, "",
            {
                {Type::STR, "asm", "Disassembly of the " + what + " script"},
                {Type::STR_HEX, "hex", "The raw " + what + " script bytes, hex-encoded"},
                {Type::STR, "type", "The type, eg 'pubkeyhash'"},
            }};
}

// The text for pubkey is a parameter because the input and output maps word it differently; the
// member names and the array's shape are the same in both.
RPCResult Bip32DerivsDoc(const std::string& pubkey_description)
{
    return {Type::ARR, "bip32_derivs", /*optional=*/true, "",
            {{Type::OBJ, "", "",
              {
                  {Type::STR, "pubkey", pubkey_description},
                  {Type::STR, "master_fingerprint", "The fingerprint of the master key"},
                  {Type::STR, "path", "The path"},
              }}}};
}

// Separate from Bip32DerivsDoc because its entries also carry leaf_hashes and name an x-only key.
// That inner array is not marked optional, so it is promised for every entry.
RPCResult TaprootBip32DerivsDoc()
{
    return {Type::ARR, "taproot_bip32_derivs", /*optional=*/true, "",
            {{Type::OBJ, "", "",
              {
                  {Type::STR, "pubkey", "The x-only public key this path corresponds to"},
                  {Type::STR, "master_fingerprint", "The fingerprint of the master key"},
                  {Type::STR, "path", "The path"},
                  {Type::ARR, "leaf_hashes", "The hashes of the leaves this pubkey appears in",
                   {{Type::STR_HEX, "hash", "The hash of a leaf this pubkey appears in"}}},
              }}}};
}

// Takes no parameter because both maps describe this array identically. Each entry ties one
// aggregate key to the list of keys it is made from, hence the array inside the object inside the
// array.
RPCResult MuSig2ParticipantsDoc()
{
    return {Type::ARR, "musig2_participant_pubkeys", /*optional=*/true, "",
            {{Type::OBJ, "", "",
              {
                  {Type::STR_HEX, "aggregate_pubkey",
                   "The compressed aggregate public key for which the participants create."},
                  {Type::ARR, "participant_pubkeys", "",
                   {{Type::STR_HEX, "pubkey", "The compressed public keys that are aggregated for aggregate_pubkey."}}},
              }}}};
}

// OBJ_USER_KEYS marks an object whose member names are data. The single entry "hash" is thus a
// placeholder for any number of pairs, with the hash as the name and the preimage as the value,
// and not a member literally called hash. The input map uses this for its four hash functions,
// which differ only in key.
RPCResult PreimagesDoc(const std::string& key)
{
    return {Type::OBJ_USER_KEYS, key, /*optional=*/true, "",
            {{Type::STR, "hash", "The hash and preimage that corresponds to it."}}};
}

// The member name is fixed and which only completes the description: "input" gives "The unknown
// input fields". As in PreimagesDoc, the one entry stands for pairs whose names come from the
// data.
RPCResult UnknownDoc(const std::string& which)
{
    return {Type::OBJ_USER_KEYS, "unknown", /*optional=*/true, "The unknown " + which + " fields",
            {{Type::STR_HEX, "key", "(key-value pair) An unknown key-value pair"}}};
}

// Public nonces and partial signatures are listed in the same way, by participant, aggregate key
// and optional leaf, so they share this shape. value_key is the JSON name of the last member and
// what is the phrase for the texts; they coincide for "pubnonce" but differ for "partial_sig" and
// "partial signature".
RPCResult MuSig2EntriesDoc(const std::string& key, const std::string& value_key, const std::string& what,
                           const std::string& value_description)
{
    return {Type::ARR, key, /*optional=*/true, "",
            {{Type::OBJ, "", "",
              {
                  {Type::STR_HEX, "participant_pubkey",
                   "The compressed public key of the participant that created this " + what + "."},
                  {Type::STR_HEX, "aggregate_pubkey",
                   "The compressed aggregate public key for which this " + what + " is for."},
                  {Type::STR_HEX, "leaf_hash", /*optional=*/true,
                   "The hash of the leaf script that contains the aggregate pubkey being signed for. Omitted when "
                   "signing for the internal key."},
                  {Type::STR_HEX, value_key, value_description},
              }}}};
}

} // namespace

// Outside the unnamed namespace because the header offers it to other code as well. The flag
// optional goes straight into the description; both uses below leave it at the default of true,
// and a caller whose map shows the array in every case passes false.
RPCResult PSBTProprietaryDoc(const std::string& which, bool optional)
{
    return {Type::ARR, "proprietary", optional, "The " + which + " proprietary map",
            {{Type::OBJ, "", "",
              {
                  {Type::STR_HEX, "identifier", "The hex string for the proprietary identifier"},
                  {Type::NUM, "subtype", "The number for the subtype"},
                  {Type::STR_HEX, "key", "The hex for the key"},
                  {Type::STR_HEX, "value", "The hex for the value"},
              }}}};
}

// The one unnamed object describes every element of the array. The ELLIPSIS entry stands for the
// members of a decoded transaction, which are not repeated here. final_scriptSig is written out
// because ScriptDoc would add a type member that this object does not have. CURRENCY_UNIT is read
// while this constant is being initialised, so it must itself be initialised by then.
const RPCResult g_psbt_inputs_doc{
    Type::ARR, "inputs", "",
    {{Type::OBJ, "", "",
      {
          {Type::OBJ, "non_witness_utxo", /*optional=*/true, "Decoded network transaction for non-witness UTXOs",
           {{Type::ELLIPSIS, "", ""}}},
          {Type::OBJ, "witness_utxo", /*optional=*/true, "Transaction output for witness UTXOs",
           {
               {Type::NUM, "amount", "The value in " + CURRENCY_UNIT},
               {Type::OBJ, "scriptPubKey", "",
                {
                    {Type::STR, "asm", "Disassembly of the output script"},
                    {Type::STR, "desc", "Inferred descriptor for the output"},
                    {Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                    {Type::STR, "type", "The type, eg 'pubkeyhash'"},
                    {Type::STR, "address", /*optional=*/true,
                     "The Quendal address (only if a well-defined address exists)"},
                }},
           }},
          {Type::OBJ_USER_KEYS, "partial_signatures", /*optional=*/true, "",
           {{Type::STR, "pubkey", "The public key and signature that corresponds to it."}}},
          {Type::STR, "sighash", /*optional=*/true, "The sighash type to be used"},
          ScriptDoc("redeem_script", "redeem"),
          ScriptDoc("witness_script", "witness"),
          Bip32DerivsDoc("The public key with the derivation path as the value."),
          {Type::OBJ, "final_scriptSig", /*optional=*/true, "",
           {
               {Type::STR, "asm", "Disassembly of the final signature script"},
               {Type::STR_HEX, "hex", "The raw final signature script bytes, hex-encoded"},
           }},
          {Type::ARR, "final_scriptwitness", /*optional=*/true, "",
           {{Type::STR_HEX, "", "hex-encoded witness data (if any)"}}},
          PreimagesDoc("ripemd160_preimages"),
          PreimagesDoc("sha256_preimages"),
          PreimagesDoc("hash160_preimages"),
          PreimagesDoc("hash256_preimages"),
          {Type::STR_HEX, "taproot_key_path_sig", /*optional=*/true,
           "hex-encoded signature for the Taproot key path spend"},
          {Type::ARR, "taproot_script_path_sigs", /*optional=*/true, "",
           {{Type::OBJ, "signature", /*optional=*/true, "The signature for the pubkey and leaf hash combination",
             {
                 {Type::STR, "pubkey", "The x-only pubkey for this signature"},
                 {Type::STR, "leaf_hash", "The leaf hash for this signature"},
                 {Type::STR, "sig", "The signature itself"},
             }}}},
          {Type::ARR, "taproot_scripts", /*optional=*/true, "",
           {{Type::OBJ, "", "",
             {
                 {Type::STR_HEX, "script", "A leaf script"},
                 {Type::NUM, "leaf_ver", "The version number for the leaf script"},
                 {Type::ARR, "control_blocks", "The control blocks for this script",
                  {{Type::STR_HEX, "control_block", "A hex-encoded control block for this script"}}},
             }}}},
          TaprootBip32DerivsDoc(),
          {Type::STR_HEX, "taproot_internal_key", /*optional=*/true, "The hex-encoded Taproot x-only internal key"},
          {Type::STR_HEX, "taproot_merkle_root", /*optional=*/true, "The hex-encoded Taproot merkle root"},
          MuSig2ParticipantsDoc(),
          MuSig2EntriesDoc("musig2_pubnonces", "pubnonce", "pubnonce", "The public nonce itself."),
          MuSig2EntriesDoc("musig2_partial_sigs", "partial_sig", "partial signature", "The partial signature itself."),
          UnknownDoc("input"),
          PSBTProprietaryDoc("input"),
      }}}};

// Shares the script, derivation, MuSig2, unknown and proprietary shapes with the inputs, but has
// no signatures or preimages. The order of taproot_tree carries meaning, since only depths are
// given: leaves at depths 1, 2, 2 describe a root with one leaf on one side and a branch of two
// leaves on the other.
const RPCResult g_psbt_outputs_doc{
    Type::ARR, "outputs", "",
    {{Type::OBJ, "", "",
      {
          ScriptDoc("redeem_script", "redeem"),
          ScriptDoc("witness_script", "witness"),
          Bip32DerivsDoc("The public key this path corresponds to"),
          {Type::STR_HEX, "taproot_internal_key", /*optional=*/true, "The hex-encoded Taproot x-only internal key"},
          {Type::ARR, "taproot_tree", /*optional=*/true,
           "The tuples that make up the Taproot tree, in depth first search order",
           {{Type::OBJ, "tuple", /*optional=*/true, "A single leaf script in the taproot tree",
             {
                 {Type::NUM, "depth", "The depth of this element in the tree"},
                 {Type::NUM, "leaf_ver", "The version of this leaf"},
                 {Type::STR, "script", "The hex-encoded script itself"},
             }}}},
          TaprootBip32DerivsDoc(),
          MuSig2ParticipantsDoc(),
          UnknownDoc("output"),
          PSBTProprietaryDoc("output"),
      }}}};
