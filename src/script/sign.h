/*
 * Signs transaction inputs by dividing the work between a signature creator, a SigningProvider
 * handed along with each call, and a SignatureData record that gathers results and gaps for one
 * input. ProduceInputSignature fills the record, and ApplySignatureData then writes it into the
 * input. ExtractSignatureData goes the other way, so that Merge can combine the work of several
 * parties. The creator is an interface: one implementation signs a real transaction, another makes
 * placeholders for estimating sizes. Each creator also supplies the checker that its own
 * signatures are verified with.
 */
#ifndef QUENDAL_SCRIPT_SIGN_H
#define QUENDAL_SCRIPT_SIGN_H

#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/sigcheck.h>
#include <script/sighash.h>
#include <script/verify.h>
#include <script/script.h>
#include <script/script_template.h>
#include <script/signingprovider.h>
#include <script/taproot_builder.h>
#include <uint256.h>
#include <util/translation.h>

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

// A forward declaration is enough because Coin appears here only inside a reference parameter;
// code that builds or reads the coins map needs the full definition.
class Coin;

/** Every verification flag of signing except SIGPUSHONLY. */
static constexpr script_verify_flags STANDARD_SCRIPT_CHECKS{0x1FFFDF};

/** Everything learned about one input while signing it. A plain value. */
struct SignatureData {
    // Merge takes over a complete record whole, so a flag set without verification would let
    // unfinished data replace good data.
    bool complete{false};     //!< set only by a successful verification
    bool uses_witness{false}; //!< when false the witness stack is cleared
    CScript script_sig;
    // A P2SH or P2WSH output commits only to a script's hash, so the spender must supply the
    // script itself. Holding it here also lets a party whose provider does not know it go on
    // signing.
    CScript redeem_script;
    CScript witness_script;
    CScriptWitness script_witness;
    TaprootSpendInfo taproot_spend;
    std::optional<TaprootBuilder> taproot_builder;
    // The full public key sits beside each signature because a key id is a hash and cannot be
    // turned back into the key.
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> partial_signatures;
    std::map<CKeyID, std::pair<CPubKey, KeyOrigin>> bip32_derivs;
    // A single value rather than a map, since a taproot output has just one output key.
    std::vector<unsigned char> taproot_key_path_sig;
    // A tapscript signature commits to its leaf, so the key alone does not identify it: one key
    // used in two leaves needs two entries.
    std::map<std::pair<XOnlyPubKey, uint256>, std::vector<unsigned char>> taproot_script_path_sigs;
    // A key may occur in several leaves; the set lists their hashes while the origin is stored
    // once.
    std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOrigin>> taproot_bip32_derivs;
    std::map<CKeyID, XOnlyPubKey> taproot_pubkeys_by_id;
    // The missing entries are reports for the caller, who can use them to ask another party for a
    // key, signature or script.
    std::vector<CKeyID> missing_pubkeys;
    std::vector<CKeyID> missing_signatures;
    // One slot is enough here and for the witness script, because neither P2SH nor P2WSH nests
    // within itself.
    Blob160 missing_redeemscript;
    uint256 missing_witnessscript;
    // One map per hash function: SHA256 and HASH256 digests are both 32 bytes, RIPEMD160 and
    // HASH160 both 20, so length could not tell which function a digest belongs to.
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> sha256_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> hash256_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> ripemd160_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> hash160_preimages;
    // The participants are a vector, not a set, because MuSig2 key aggregation depends on their
    // order; reordering them generally gives a different aggregate key.
    std::map<CPubKey, std::vector<CPubKey>> musig2_participant_pubkeys;
    // The outer key separates signing sessions and the inner key separates participants, so the
    // same participant can take part for several leaves. A public nonce is 66 bytes and needs a
    // vector, whereas a partial signature is a 32-byte scalar and fits a uint256.
    std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, std::vector<unsigned char>>> musig2_pubnonces;
    std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, uint256>> musig2_partial_sigs;

    /** Takes what another party learned about the same input: everything
     *  when it is complete, else scripts and ECDSA signatures this lacks. */
    void Merge(SignatureData sigdata);
};

/** Turns keys into signatures for one input. Shared freely while signing. */
class BaseSignatureCreator
{
public:
    // Virtual so that a creator can be destroyed through a pointer to this base.
    virtual ~BaseSignatureCreator() = default;
    // Must suit the signatures this creator makes: a real checker would reject placeholders, and
    // their result could never count as complete.
    virtual const BaseSignatureChecker& Checker() const = 0;
    // sigversion selects the hashing scheme. Witness version 0 also commits to the amount spent,
    // legacy does not, so a signature made for one fails under the other.
    virtual bool CreateEcdsaSignature(const SigningProvider& provider, std::vector<unsigned char>& sig, const CKeyID& keyid,
                                      const CScript& script_code, SigVersion sigversion) const = 0;
    // The hashes are pointers because either may be absent: a key path spend has no leaf, and a
    // script path signature uses the untweaked key and so needs no merkle root.
    virtual bool CreateSchnorrSignature(const SigningProvider& provider, std::vector<unsigned char>& sig,
                                        const XOnlyPubKey& pubkey, const uint256* leaf_hash, const uint256* merkle_root,
                                        SigVersion sigversion) const = 0;
    // First MuSig2 round. sigdata is const, so storing the returned nonce in the record is up to
    // the caller. There is no success flag; the returned vector is all the caller gets.
    virtual std::vector<unsigned char> CreateMuSig2PubNonce(const SigningProvider& provider, const CPubKey& aggregate_pubkey,
                                                            const CPubKey& script_pubkey, const CPubKey& part_pubkey,
                                                            const uint256* leaf_hash, const uint256* merkle_root,
                                                            SigVersion sigversion, const SignatureData& sigdata) const = 0;
    // Second MuSig2 round. A partial signature commits to the sum of the nonces, so the nonces of
    // all participants must be in sigdata first.
    virtual bool CreateMuSig2PartialSignature(const SigningProvider& provider, uint256& partial_sig,
                                              const CPubKey& aggregate_pubkey, const CPubKey& script_pubkey,
                                              const CPubKey& part_pubkey, const uint256* leaf_hash,
                                              const MuSig2Tweaks& tweaks, SigVersion sigversion,
                                              const SignatureData& sigdata) const = 0;
    // Final MuSig2 step: combines the partial signatures into one ordinary Schnorr signature,
    // which needs a contribution from each participant, made over the same hash and tweaks.
    virtual bool AggregateMuSig2Signature(const std::vector<CPubKey>& participants, std::vector<unsigned char>& sig,
                                          const CPubKey& aggregate_pubkey, const CPubKey& script_pubkey,
                                          const uint256* leaf_hash, const MuSig2Tweaks& tweaks, SigVersion sigversion,
                                          const SignatureData& sigdata) const = 0;
};

/** Signs one input of a mutable transaction; borrows the transaction and
 *  the precomputed data, which must outlive it. */
class MutableTransactionSignatureCreator : public BaseSignatureCreator
{
public:
    // One creator serves one input: a transaction with three inputs takes three, with indexes 0 to
    // 2. amount is the value of the output being spent; a wrong one makes witness signatures
    // invalid.
    MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_idx, const CAmount& amount, int hash_type);
    // Unless the hash type has ANYONECANPAY, a taproot hash covers the amounts and scripts of all
    // outputs being spent. txdata can carry these; a single amount cannot.
    MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_idx, const CAmount& amount,
                                       const PrecomputedTransactionData* txdata, int hash_type);

    // The checker is a member, so the reference is valid only while this creator lives.
    const BaseSignatureChecker& Checker() const override { return m_checker; }
    bool CreateEcdsaSignature(const SigningProvider& provider, std::vector<unsigned char>& sig, const CKeyID& keyid,
                              const CScript& script_code, SigVersion sigversion) const override;
    bool CreateSchnorrSignature(const SigningProvider& provider, std::vector<unsigned char>& sig, const XOnlyPubKey& pubkey,
                                const uint256* leaf_hash, const uint256* merkle_root, SigVersion sigversion) const override;
    std::vector<unsigned char> CreateMuSig2PubNonce(const SigningProvider& provider, const CPubKey& aggregate_pubkey,
                                                    const CPubKey& script_pubkey, const CPubKey& part_pubkey,
                                                    const uint256* leaf_hash, const uint256* merkle_root,
                                                    SigVersion sigversion, const SignatureData& sigdata) const override;
    bool CreateMuSig2PartialSignature(const SigningProvider& provider, uint256& partial_sig, const CPubKey& aggregate_pubkey,
                                      const CPubKey& script_pubkey, const CPubKey& part_pubkey, const uint256* leaf_hash,
                                      const MuSig2Tweaks& tweaks, SigVersion sigversion,
                                      const SignatureData& sigdata) const override;
    bool AggregateMuSig2Signature(const std::vector<CPubKey>& participants, std::vector<unsigned char>& sig,
                                  const CPubKey& aggregate_pubkey, const CPubKey& script_pubkey, const uint256* leaf_hash,
                                  const MuSig2Tweaks& tweaks, SigVersion sigversion,
                                  const SignatureData& sigdata) const override;

private:
    // The input and hash type come from the members, so calls with equal arguments agree while the
    // transaction is unchanged. MuSig2 relies on this, as partial signatures over different hashes
    // do not add up. The result is optional because a hash cannot always be computed.
    std::optional<uint256> TaprootSighash(const uint256* leaf_hash, SigVersion sigversion) const;

    const CMutableTransaction* m_txto;
    unsigned int m_input_idx;
    int m_hash_type;
    CAmount m_amount;
    // Members are initialized in declaration order, so this is built before m_txdata: its
    // initializer must use the constructor's argument, not that member. The members above it are
    // already set.
    GenericTransactionSignatureChecker<CMutableTransaction> m_checker;
    const PrecomputedTransactionData* m_txdata;
};

/** Accepts any non-empty signature: for solvability tests and size estimates. */
class DummySignatureChecker final : public BaseSignatureChecker
{
public:
    // Empty must still fail, because scripts use an empty signature to mean that a key did not
    // sign. A 71-byte placeholder passes; a zero-length one does not.
    bool CheckEcdsaSignature(std::span<const unsigned char> sig, std::span<const unsigned char>, const CScript&,
                             SigVersion) const override
    {
        return sig.size() != 0;
    }
    // The error argument is left untouched, even when the result is false.
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char>, SigVersion,
                               ScriptExecutionContext&, ScriptError_t*) const override
    {
        return sig.size() != 0;
    }
    // Lock times pass because there is no transaction here to compare them with.
    bool CheckLockTime(const ScriptNum&) const override { return true; }
    bool CheckSequence(const ScriptNum&) const override { return true; }
};

/** Makes correctly sized placeholder signatures. */
class DummySignatureCreator final : public BaseSignatureCreator
{
public:
    // The lengths are those of r and s. DER framing and the hash type byte add 7 bytes, so 32 and
    // 32 give 71, and 33 and 32 give 72; r takes 33 bytes when its top bit is set and a zero byte
    // must precede it.
    DummySignatureCreator(signed char r_len, signed char s_len) : m_r_len{r_len}, m_s_len{s_len} {}
    const BaseSignatureChecker& Checker() const override;
    bool CreateEcdsaSignature(const SigningProvider&, std::vector<unsigned char>& sig, const CKeyID&, const CScript&,
                              SigVersion) const override;
    bool CreateSchnorrSignature(const SigningProvider&, std::vector<unsigned char>& sig, const XOnlyPubKey&, const uint256*,
                                const uint256*, SigVersion) const override;
    std::vector<unsigned char> CreateMuSig2PubNonce(const SigningProvider&, const CPubKey&, const CPubKey&, const CPubKey&,
                                                    const uint256*, const uint256*, SigVersion,
                                                    const SignatureData&) const override;
    bool CreateMuSig2PartialSignature(const SigningProvider&, uint256& partial_sig, const CPubKey&, const CPubKey&,
                                      const CPubKey&, const uint256*, const MuSig2Tweaks&, SigVersion,
                                      const SignatureData&) const override;
    bool AggregateMuSig2Signature(const std::vector<CPubKey>&, std::vector<unsigned char>& sig, const CPubKey&,
                                  const CPubKey&, const uint256*, const MuSig2Tweaks&, SigVersion,
                                  const SignatureData&) const override;

private:
    signed char m_r_len;
    signed char m_s_len;
};

// These references are bound in another source file, so the initializer of a global elsewhere must
// not use them: the order between source files is not fixed.
extern const BaseSignatureChecker& PLACEHOLDER_CHECKER;
/** 71-byte ECDSA placeholders. */
extern const BaseSignatureCreator& PLACEHOLDER_SIG_CREATOR;
/** 72-byte ECDSA placeholders. */
extern const BaseSignatureCreator& PLACEHOLDER_MAX_SIG_CREATOR;

/** Produces the input script and witness spending script_pubkey into
 *  sigdata; true when the result verifies under the standard flags. What is
 *  missing is recorded in sigdata, not raised. */
bool ProduceInputSignature(const SigningProvider& provider, const BaseSignatureCreator& creator,
                           const CScript& script_pubkey, SignatureData& sigdata);

/** One template step over script; see ProduceInputSignature. */
bool SignScriptStep(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& script,
                    std::vector<std::vector<unsigned char>>& ret, ScriptTemplate& which_type, SigVersion sigversion,
                    SignatureData& sigdata);

// Takes the full public key where the creator needs only its id, so that the key is at hand to be
// recorded with the signature in partial_signatures.
bool ObtainEcdsaSignature(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
                          std::vector<unsigned char>& sig_out, const CPubKey& pubkey, const CScript& scriptcode,
                          SigVersion sigversion);
// Both the provider and the record can be sources, so a key learned from another party is usable
// too. Use pubkey only when this returns true.
bool FindPubKeyById(const SigningProvider& provider, const SignatureData& sigdata, const CKeyID& address, CPubKey& pubkey);
// A 160-bit id can serve both script kinds: RIPEMD160 of the 32-byte hash in a P2WSH output equals
// the HASH160 of the same script.
bool FindScriptById(const SigningProvider& provider, const SignatureData& sigdata, const Blob160& scriptid, CScript& script);

/** Whether script is a witness program, or a P2SH whose known redeem script is one. */
bool IsWitnessOutput(const SigningProvider& provider, const CScript& script);

// Taproot steps.
bool LookupXOnlyKeyOrigin(const SigningProvider& provider, const XOnlyPubKey& key, KeyOrigin& origin);
// result receives witness elements: a key path spend is a lone signature, while a script path
// spend ends with the script and its control block.
bool SignTaprootOutput(const SigningProvider& provider, const BaseSignatureCreator& creator, const XOnlyPubKey& output,
                       SignatureData& sigdata, std::vector<std::vector<unsigned char>>& result);
// The leaf hash covers the version as well as the script, so the same script under another version
// is a different leaf.
bool SignTapscriptLeaf(const SigningProvider& provider, const BaseSignatureCreator& creator, SignatureData& sigdata,
                       int leaf_version, std::span<const unsigned char> script, std::vector<std::vector<unsigned char>>& result);
// leaf_hash is a reference, not a pointer, since a script path signature always belongs to a leaf.
bool ObtainTapscriptSignature(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
                              std::vector<unsigned char>& sig_out, const XOnlyPubKey& pubkey, const uint256& leaf_hash,
                              SigVersion sigversion);
// MuSig2 takes two rounds, so a call may have no final signature to give until the other
// participants' nonces and partial signatures are in sigdata. The pointer arguments let it serve
// both key path and leaf.
bool SignMuSig2(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
                std::vector<unsigned char>& sig_out, const XOnlyPubKey& script_pubkey, const uint256* merkle_root,
                const uint256* leaf_hash, SigVersion sigversion);

// Whole transactions.

/** Collects the ECDSA signatures that verify into a record. */
class SignatureExtractorChecker final : public DeferringSignatureChecker
{
public:
    // sigdata is held by reference and must outlive the checker.
    SignatureExtractorChecker(SignatureData& sigdata, const BaseSignatureChecker& checker)
        : DeferringSignatureChecker(checker), m_sigdata(sigdata) {}
    // Can write to the record although const, because constness does not extend through a
    // reference member. Verification is what pairs a signature with its key: a multisig input
    // carries signatures without saying which key made each.
    bool CheckEcdsaSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                             const CScript& script_code, SigVersion sigversion) const override;

private:
    SignatureData& m_sigdata;
};

/** What input n_in already carries: scripts and the signatures that verify. */
SignatureData ExtractSignatureData(const CMutableTransaction& tx, unsigned int n_in, const CTxOut& txout);
/** Writes a record's input script and witness into the input. */
void ApplySignatureData(CTxIn& input, const SignatureData& data);

/** Signs every input it can; input_errors receives why each other input is
 *  not fully signed (and loses stale entries of inputs now complete). True
 *  when no input has an error. */
bool SignTransactionInputs(CMutableTransaction& mtx, const SigningProvider& provider,
                           const std::map<COutPoint, Coin>& coins, int sighash, std::map<int, bilingual_str>& input_errors);

#endif // QUENDAL_SCRIPT_SIGN_H
