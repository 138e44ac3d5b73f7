/*
 * Produces the script and witness data that spend an output, and reads such data back out of a
 * transaction. ProduceInputSignature matches the output script, signs through SignScriptStep, goes
 * a level deeper for script hashes and witness programs, and marks the result complete only if
 * verification accepts it. What is found on the way, such as partial signatures, key origins and
 * missing items, is collected in one SignatureData record, so a later call can continue an
 * unfinished attempt. Creators make the signatures, real or placeholder, while the signing
 * provider supplies keys, scripts and MuSig2 secret nonces.
 */
#include <script/sign.h>

#include <addresstype.h>
#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <musig.h>
#include <script/miniscript.h>
#include <serialize.h>
#include <util/check.h>

#include <algorithm>

using Stack = std::vector<std::vector<unsigned char>>;

namespace {
// Upper bound for the amount in CreateEcdsaSignature. The comparison there is unsigned, so -1
// turns into 18446744073709551615 and one test refuses negative and oversized amounts alike.
constexpr CAmount MAX_SIGNABLE_AMOUNT = 2'100'000'000'000'000;
// Takes the place of the leaf hash in MuSig2 session keys when a key path spend has no leaf.
const uint256 ZERO_LEAF;

bool IsTaprootVersion(SigVersion v) { return v == SigVersion::TAPROOT || v == SigVersion::TAPSCRIPT; }
} // namespace

// A complete record wins outright: this one is left as it is, or a complete argument replaces it
// whole. Between two unfinished records, scripts already present are kept, and only the two
// scripts and the partial signatures are carried over.
void SignatureData::Merge(SignatureData sigdata)
{
    if (complete) return;
    if (sigdata.complete) {
        *this = std::move(sigdata);
        return;
    }
    if (redeem_script.empty() && !sigdata.redeem_script.empty()) redeem_script = sigdata.redeem_script;
    if (witness_script.empty() && !sigdata.witness_script.empty()) witness_script = sigdata.witness_script;
    // Map merge leaves the existing entry in place when both records hold a signature for the same
    // key.
    partial_signatures.merge(sigdata.partial_signatures);
}

// Creators.

MutableTransactionSignatureCreator::MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_idx,
                                                                       const CAmount& amount, int hash_type)
    : m_txto{&tx}, m_input_idx{input_idx}, m_hash_type{hash_type}, m_amount{amount},
      m_checker{&tx, input_idx, amount, nullptr, MissingDataBehavior::RETURN_FALSE}, m_txdata{nullptr}
{
}

// Stores pointers to the transaction and to txdata, not copies, so both must outlive the creator.
// Taproot signing works only through this constructor, with txdata already prepared from the spent
// outputs; with a null txdata TaprootSighash returns nothing and the Schnorr and MuSig2 methods
// fail.
MutableTransactionSignatureCreator::MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_idx,
                                                                       const CAmount& amount,
                                                                       const PrecomputedTransactionData* txdata, int hash_type)
    : m_txto{&tx}, m_input_idx{input_idx}, m_hash_type{hash_type}, m_amount{amount},
      m_checker{&tx, input_idx, amount, txdata, MissingDataBehavior::RETURN_FALSE},
      m_txdata{txdata}
{
}

// Shared by the Schnorr and MuSig2 methods, so the rounds of one MuSig2 session sign the same
// message as long as transaction and hash type stay unchanged. Returns nullopt for missing data, a
// missing leaf hash in tapscript, or a hash type the digest refuses.
std::optional<uint256> MutableTransactionSignatureCreator::TaprootSighash(const uint256* leaf_hash, SigVersion sigversion) const
{
    Assert(IsTaprootVersion(sigversion));
    if (!m_txdata || !m_txdata->m_taproot_ready || !m_txdata->m_spent_outputs_ready) return std::nullopt;
    ScriptExecutionContext execdata;
    // The digest asserts that the annex state was set, so it has to be marked as known even though
    // no annex is ever signed for here.
    execdata.m_annex_init = true;
    execdata.m_has_annex = false;
    if (sigversion == SigVersion::TAPSCRIPT) {
        execdata.m_codeseparator_pos_init = true;
        // This value means that no OP_CODESEPARATOR has been executed. A tapscript signature made
        // here is therefore valid only for a check that runs before any separator.
        execdata.m_codeseparator_pos = 0xFFFFFFFF;
        if (!leaf_hash) return std::nullopt;
        execdata.m_tapleaf_hash_init = true;
        execdata.m_tapleaf_hash = *leaf_hash;
    }
    uint256 hash;
    if (!ComputeTaprootSignatureHash(hash, execdata, *m_txto, m_input_idx, m_hash_type & 0xFF, sigversion, *m_txdata,
                                     MissingDataBehavior::RETURN_FALSE)) {
        return std::nullopt;
    }
    return hash;
}

// Looks up the private key, signs the digest and appends the hash type as the last byte. An
// unknown key is an ordinary failure, which the caller records as a missing signature.
bool MutableTransactionSignatureCreator::CreateEcdsaSignature(const SigningProvider& provider, std::vector<unsigned char>& sig,
                                                              const CKeyID& keyid, const CScript& script_code,
                                                              SigVersion sigversion) const
{
    Assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0);
    CKey key;
    if (!provider.LookupKey(keyid, key)) return false;
    // Version 0 witness signatures commit to the amount and need compressed keys.
    if (sigversion == SigVersion::WITNESS_V0 &&
        (!key.IsCompressed() || static_cast<uint64_t>(m_amount) > static_cast<uint64_t>(MAX_SIGNABLE_AMOUNT))) {
        return false;
    }
    // Type 0 has a meaning in taproot only. For ECDSA it is replaced before hashing, so the digest
    // and the appended byte agree on 1, ALL.
    const int hash_type = m_hash_type == 0 ? 1 : m_hash_type;
    const uint256 hash = ComputeSignatureHash(script_code, *m_txto, m_input_idx, hash_type, m_amount, sigversion, m_txdata, nullptr);
    if (!key.SignEcdsa(hash, sig)) return false;
    sig.push_back(static_cast<unsigned char>(hash_type));
    return true;
}

// Signs for a key path when leaf_hash is null and for a tapscript leaf otherwise. A non-null
// merkle_root is handed on to the key, so that the signature fits the tweaked output key instead
// of the internal key.
bool MutableTransactionSignatureCreator::CreateSchnorrSignature(const SigningProvider& provider, std::vector<unsigned char>& sig,
                                                                const XOnlyPubKey& pubkey, const uint256* leaf_hash,
                                                                const uint256* merkle_root, SigVersion sigversion) const
{
    CKey key;
    bool found = false;
    // An x-only key does not say whether its y coordinate is even or odd, and key IDs are hashes
    // of full keys, so both candidates are tried.
    for (const CKeyID& id : pubkey.BothKeyIds()) {
        if (provider.LookupKey(id, key)) {
            found = true;
            break;
        }
    }
    if (!found) return false;
    const auto sighash = TaprootSighash(leaf_hash, sigversion);
    if (!sighash) return false;
    // The 64 bytes have to exist before SignBip340 fills them. Hash type 0 leaves the signature at
    // 64 bytes, which is how taproot expresses the default type; any other type makes it 65.
    sig.resize(64);
    if (!key.SignBip340(*sighash, sig, merkle_root, uint256())) return false;
    if (m_hash_type) sig.push_back(static_cast<unsigned char>(m_hash_type));
    return true;
}

// First round of MuSig2 for one participant. Returns an empty vector when the key is not held
// here, when the aggregate is unknown, or when the key is not among its participants.
std::vector<unsigned char> MutableTransactionSignatureCreator::CreateMuSig2PubNonce(
    const SigningProvider& provider, const CPubKey& aggregate_pubkey, const CPubKey& script_pubkey, const CPubKey& part_pubkey,
    const uint256* leaf_hash, const uint256* /*merkle_root*/, SigVersion sigversion, const SignatureData& sigdata) const
{
    Assert(IsTaprootVersion(sigversion));
    CKey key;
    if (!provider.LookupKey(part_pubkey.GetID(), key)) return {};
    const auto it = sigdata.musig2_participant_pubkeys.find(aggregate_pubkey);
    if (it == sigdata.musig2_participant_pubkeys.end()) return {};
    const std::vector<CPubKey>& participants = it->second;
    if (std::find(participants.begin(), participants.end(), part_pubkey) == participants.end()) return {};
    const auto sighash = TaprootSighash(leaf_hash, sigversion);
    if (!sighash) return {};
    MuSig2SecNonce secnonce;
    std::vector<unsigned char> out = key.MakeMuSig2Nonce(secnonce, *sighash, aggregate_pubkey, participants);
    if (out.empty()) return {};
    // The secret half goes to the provider under an ID made from script key, participant and
    // digest. CreateMuSig2PartialSignature computes the same ID to find it again, so any change to
    // the signed message between the rounds makes the lookup fail.
    provider.SetMuSig2SecNonce(ComputeMuSig2SessionId(script_pubkey, part_pubkey, *sighash), std::move(secnonce));
    return out;
}

// Second round of MuSig2 for one participant. It needs the public nonces of all participants in
// the record and the secret nonce that CreateMuSig2PubNonce left with the provider.
bool MutableTransactionSignatureCreator::CreateMuSig2PartialSignature(const SigningProvider& provider, uint256& partial_sig,
                                                                      const CPubKey& aggregate_pubkey,
                                                                      const CPubKey& script_pubkey, const CPubKey& part_pubkey,
                                                                      const uint256* leaf_hash, const MuSig2Tweaks& tweaks,
                                                                      SigVersion sigversion, const SignatureData& sigdata) const
{
    Assert(IsTaprootVersion(sigversion));
    CKey key;
    if (!provider.LookupKey(part_pubkey.GetID(), key)) return false;
    const auto it = sigdata.musig2_participant_pubkeys.find(aggregate_pubkey);
    if (it == sigdata.musig2_participant_pubkeys.end()) return false;
    const std::vector<CPubKey>& participants = it->second;
    if (std::find(participants.begin(), participants.end(), part_pubkey) == participants.end()) return false;
    const auto nonces = sigdata.musig2_pubnonces.find({script_pubkey, leaf_hash ? *leaf_hash : ZERO_LEAF});
    // With three participants and two nonces the round can't start yet. The failure is harmless:
    // the caller goes on and a later call with a fuller record tries again.
    if (nonces == sigdata.musig2_pubnonces.end() || nonces->second.size() != participants.size()) return false;
    const auto sighash = TaprootSighash(leaf_hash, sigversion);
    if (!sighash) return false;
    const uint256 session_id = ComputeMuSig2SessionId(script_pubkey, part_pubkey, *sighash);
    const auto secnonce = provider.LookupMuSig2SecNonce(session_id);
    if (!secnonce || !secnonce->get().IsValid()) return false;
    const auto sig = key.MakeMuSig2PartialSignature(*sighash, aggregate_pubkey, participants, nonces->second, secnonce->get(), tweaks);
    if (!sig) return false;
    partial_sig = *sig;
    // A secret nonce must not sign twice, since two signatures with one nonce reveal the private
    // key. Signing has to leave it invalid, and the session is then erased so that a repeated call
    // finds nothing to reuse.
    Assert(!secnonce->get().IsValid());
    provider.EraseMuSig2Session(session_id);
    return true;
}

// Last round of MuSig2: combines the partial signatures into one Schnorr signature. It uses no
// private key, so any holder of the full record can do it.
bool MutableTransactionSignatureCreator::AggregateMuSig2Signature(const std::vector<CPubKey>& participants,
                                                                  std::vector<unsigned char>& sig,
                                                                  const CPubKey& aggregate_pubkey, const CPubKey& script_pubkey,
                                                                  const uint256* leaf_hash, const MuSig2Tweaks& tweaks,
                                                                  SigVersion sigversion, const SignatureData& sigdata) const
{
    Assert(IsTaprootVersion(sigversion));
    if (participants.empty()) return false;
    const std::pair<CPubKey, uint256> session{script_pubkey, leaf_hash ? *leaf_hash : ZERO_LEAF};
    const auto nonces = sigdata.musig2_pubnonces.find(session);
    if (nonces == sigdata.musig2_pubnonces.end() || nonces->second.size() != participants.size()) return false;
    const auto psigs = sigdata.musig2_partial_sigs.find(session);
    // One partial signature per participant is required as well; with fewer the aggregate would
    // not verify.
    if (psigs == sigdata.musig2_partial_sigs.end() || psigs->second.size() != participants.size()) return false;
    const auto sighash = TaprootSighash(leaf_hash, sigversion);
    if (!sighash) return false;
    const auto res = AggregateMuSig2PartialSignatures(participants, aggregate_pubkey, tweaks, *sighash, nonces->second, psigs->second);
    if (!res) return false;
    sig = *res;
    if (m_hash_type) sig.push_back(static_cast<unsigned char>(m_hash_type));
    return true;
}

namespace {
const DummySignatureChecker g_dummy_checker;
// The two lengths are those of R and S. They give placeholder ECDSA signatures of 32 + 32 + 7 = 71
// bytes here and 33 + 32 + 7 = 72 bytes for the maximum variant.
const DummySignatureCreator g_dummy_creator(32, 32);
const DummySignatureCreator g_dummy_max_creator(33, 32);
} // namespace

const BaseSignatureChecker& PLACEHOLDER_CHECKER = g_dummy_checker;
const BaseSignatureCreator& PLACEHOLDER_SIG_CREATOR = g_dummy_creator;
const BaseSignatureCreator& PLACEHOLDER_MAX_SIG_CREATOR = g_dummy_max_creator;

const BaseSignatureChecker& DummySignatureCreator::Checker() const { return g_dummy_checker; }

bool DummySignatureCreator::CreateEcdsaSignature(const SigningProvider&, std::vector<unsigned char>& sig, const CKeyID&,
                                                 const CScript&, SigVersion) const
{
    // A DER-shaped signature of the chosen R and S lengths with SIGHASH_ALL.
    sig.assign(m_r_len + m_s_len + 7, 0);
    sig[0] = 0x30;
    // Counts the bytes that follow, without the trailing hash type: 32 + 32 + 4 = 68 in a
    // signature of 71 bytes.
    sig[1] = m_r_len + m_s_len + 4;
    sig[2] = 0x02;
    sig[3] = m_r_len;
    // R and S start with a nonzero byte below 0x80. Strict DER refuses negative numbers and
    // needless leading zeros, so an all-zero body would not pass the encoding checks.
    sig[4] = 0x01;
    sig[4 + m_r_len] = 0x02;
    sig[5 + m_r_len] = m_s_len;
    sig[6 + m_r_len] = 0x01;
    sig[6 + m_r_len + m_s_len] = 0x01;
    return true;
}

bool DummySignatureCreator::CreateSchnorrSignature(const SigningProvider&, std::vector<unsigned char>& sig, const XOnlyPubKey&,
                                                   const uint256*, const uint256*, SigVersion) const
{
    sig.assign(64, 0);
    return true;
}

std::vector<unsigned char> DummySignatureCreator::CreateMuSig2PubNonce(const SigningProvider&, const CPubKey&, const CPubKey&,
                                                                       const CPubKey&, const uint256*, const uint256*,
                                                                       SigVersion, const SignatureData&) const
{
    // The size matters, not the content, but it must not be empty: SignMuSig2 reads an empty nonce
    // as failure.
    return std::vector<unsigned char>(MUSIG2_PUBNONCE_SIZE, 0);
}

bool DummySignatureCreator::CreateMuSig2PartialSignature(const SigningProvider&, uint256& partial_sig, const CPubKey&,
                                                         const CPubKey&, const CPubKey&, const uint256*, const MuSig2Tweaks&,
                                                         SigVersion, const SignatureData&) const
{
    // Any value but null would do, because SignMuSig2 drops a null partial signature.
    partial_sig = uint256::ONE;
    return true;
}

bool DummySignatureCreator::AggregateMuSig2Signature(const std::vector<CPubKey>&, std::vector<unsigned char>& sig,
                                                     const CPubKey&, const CPubKey&, const uint256*, const MuSig2Tweaks&,
                                                     SigVersion, const SignatureData&) const
{
    sig.assign(64, 0);
    return true;
}

// Signature production.

bool FindPubKeyById(const SigningProvider& provider, const SignatureData& sigdata, const CKeyID& address, CPubKey& pubkey)
{
    // The record is searched before the provider, so a key that came with partly signed data is
    // found even if the provider does not know it.
    if (const auto it = sigdata.partial_signatures.find(address); it != sigdata.partial_signatures.end()) {
        pubkey = it->second.first;
        return true;
    }
    if (const auto it = sigdata.bip32_derivs.find(address); it != sigdata.bip32_derivs.end()) {
        pubkey = it->second.first;
        return true;
    }
    if (const auto it = sigdata.taproot_pubkeys_by_id.find(address); it != sigdata.taproot_pubkeys_by_id.end()) {
        // Only the x coordinate is stored, so the full key returned is the one with even y. Its ID
        // can differ from the requested address if that was made from the odd key.
        pubkey = it->second.EvenFullKey();
        return true;
    }
    return provider.LookupPubKey(address, pubkey);
}

bool FindScriptById(const SigningProvider& provider, const SignatureData& sigdata, const Blob160& scriptid, CScript& script)
{
    // The provider comes first here, then the two scripts of the record. Each is compared by its
    // hash, so a redeem or witness script that belongs to another output is not returned by
    // mistake.
    if (provider.LookupScript(ScriptId(scriptid), script)) return true;
    if (Blob160(ScriptIdFromScript(sigdata.redeem_script)) == scriptid) {
        script = sigdata.redeem_script;
        return true;
    }
    if (Blob160(ScriptIdFromScript(sigdata.witness_script)) == scriptid) {
        script = sigdata.witness_script;
        return true;
    }
    return false;
}

// Returns the recorded signature for this key if there is one and asks the creator otherwise. The
// record is keyed by key ID alone, not by script, so it must belong to a single input.
bool ObtainEcdsaSignature(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
                          std::vector<unsigned char>& sig_out, const CPubKey& pubkey, const CScript& scriptcode,
                          SigVersion sigversion)
{
    const CKeyID keyid = pubkey.GetID();
    if (const auto it = sigdata.partial_signatures.find(keyid); it != sigdata.partial_signatures.end()) {
        sig_out = it->second.second;
        return true;
    }
    KeyOrigin origin;
    // Noted before signing is tried, so the origin is in the record even when the key is not held
    // here and another signer has to use it.
    if (provider.LookupKeyOrigin(keyid, origin)) sigdata.bip32_derivs.try_emplace(keyid, pubkey, std::move(origin));
    if (creator.CreateEcdsaSignature(provider, sig_out, keyid, scriptcode, sigversion)) {
        const bool inserted = sigdata.partial_signatures.emplace(keyid, std::make_pair(pubkey, sig_out)).second;
        // Cannot fail: the lookup at the top returned early if this key already had an entry.
        Assert(inserted);
        return true;
    }
    // Tells the caller which key is still needed. For multisig this can list more keys than the
    // threshold requires.
    sigdata.missing_signatures.push_back(keyid);
    return false;
}

bool LookupXOnlyKeyOrigin(const SigningProvider& provider, const XOnlyPubKey& key, KeyOrigin& origin)
{
    for (const CKeyID& id : key.BothKeyIds()) {
        if (provider.LookupKeyOrigin(id, origin)) return true;
    }
    return false;
}

namespace {

// The adapter through which miniscript satisfaction asks for keys, signatures,
// time locks and preimages.
struct ScriptSatisfierBase {
    // The members are references, so a satisfier must not outlive the call that builds it. Because
    // m_sigdata refers to a non-const record, the const methods below can still add signatures and
    // missing keys to it.
    const SigningProvider& m_provider;
    SignatureData& m_sigdata;
    const BaseSignatureCreator& m_creator;
    const CScript& m_script;

    bool CheckAbsoluteLock(uint32_t value) const { return m_creator.Checker().CheckLockTime(ScriptNum(value)); }
    bool CheckRelativeLock(uint32_t value) const { return m_creator.Checker().CheckSequence(ScriptNum(value)); }

    // Only 32-byte preimages: the hash fragments' OP_SIZE check refuses any other.
    miniscript::Availability FindPreimage(miniscript::Fragment kind, std::span<const unsigned char> hash,
                                          std::vector<unsigned char>& preimage) const
    {
        // Any kind other than the three named ones ends in the HASH160 map.
        const auto& map = kind == miniscript::Fragment::SHA256      ? m_sigdata.sha256_preimages
                          : kind == miniscript::Fragment::HASH256   ? m_sigdata.hash256_preimages
                          : kind == miniscript::Fragment::RIPEMD160 ? m_sigdata.ripemd160_preimages
                                                                    : m_sigdata.hash160_preimages;
        const auto it = map.find(std::vector<unsigned char>(hash.begin(), hash.end()));
        if (it == map.end() || it->second.size() != 32) return miniscript::Availability::NO;
        preimage = it->second;
        return miniscript::Availability::YES;
    }

    std::optional<CPubKey> FullKeyFromHash(std::span<const unsigned char> hash) const
    {
        Assert(hash.size() == 20);
        CKeyID id{Blob160{hash}};
        CPubKey pubkey;
        if (!FindPubKeyById(m_provider, m_sigdata, id, pubkey)) {
            // A script may hold only the hash of a key. If the key itself can't be found, its ID
            // is recorded so that the caller learns what is missing.
            m_sigdata.missing_pubkeys.push_back(id);
            return std::nullopt;
        }
        return pubkey;
    }
};

struct WshSatisfier : ScriptSatisfierBase {
    using Key = CPubKey;
    bool KeyLess(const Key& a, const Key& b) const { return a < b; }
    miniscript::MiniscriptContext MsContext() const { return miniscript::MiniscriptContext::P2WSH; }
    std::vector<unsigned char> KeyToBytes(const Key& key) const { return {key.begin(), key.end()}; }
    std::optional<Key> KeyFromBytes(std::span<const unsigned char> bytes) const
    {
        CPubKey pubkey{bytes};
        if (!pubkey.IsValid()) return std::nullopt;
        return pubkey;
    }
    std::optional<Key> KeyFromHash(std::span<const unsigned char> hash) const { return FullKeyFromHash(hash); }
    miniscript::Availability SignForKey(const Key& key, std::vector<unsigned char>& sig) const
    {
        // Signatures made while satisfying go through the same record as those of the templates,
        // so they survive even if the miniscript as a whole can't be satisfied yet.
        return ObtainEcdsaSignature(m_creator, m_sigdata, m_provider, sig, key, m_script, SigVersion::WITNESS_V0)
                   ? miniscript::Availability::YES
                   : miniscript::Availability::NO;
    }
};

struct TapSatisfier : ScriptSatisfierBase {
    // Part of the message in tapscript, and half of the key under which the record stores script
    // path signatures; the same key in another leaf needs its own signature.
    const uint256& m_leaf_hash;
    using Key = XOnlyPubKey;
    bool KeyLess(const Key& a, const Key& b) const { return a < b; }
    miniscript::MiniscriptContext MsContext() const { return miniscript::MiniscriptContext::TAPSCRIPT; }
    std::vector<unsigned char> KeyToBytes(const Key& key) const { return {key.begin(), key.end()}; }
    std::optional<Key> KeyFromBytes(std::span<const unsigned char> bytes) const
    {
        if (bytes.size() != 32) return std::nullopt;
        return XOnlyPubKey{bytes};
    }
    std::optional<Key> KeyFromHash(std::span<const unsigned char> hash) const
    {
        const auto full = FullKeyFromHash(hash);
        if (!full) return std::nullopt;
        // Drops the prefix byte that holds the parity and keeps the 32 bytes of the x coordinate.
        return XOnlyPubKey{std::span<const unsigned char>{full->begin() + 1, 32}};
    }
    miniscript::Availability SignForKey(const Key& key, std::vector<unsigned char>& sig) const
    {
        return ObtainTapscriptSignature(m_creator, m_sigdata, m_provider, sig, key, m_leaf_hash, SigVersion::TAPSCRIPT)
                   ? miniscript::Availability::YES
                   : miniscript::Availability::NO;
    }
};

// Uses a satisfaction only when it is non-malleable and carries a signature.
template <typename Satisfier>
bool SatisfyMiniscript(const CScript& script, const Satisfier& satisfier, Stack& result)
{
    // Parsing fails for a script that is not miniscript, and result is then left untouched.
    const auto node = miniscript::NodeFromScript(script, satisfier);
    if (!node) return false;
    auto input = node->ProduceInput(satisfier);
    const auto& sat = input.satisfy;
    // Without a signature, or with a malleable witness, a third party could replace the input
    // data, so such a satisfaction counts as none.
    if (sat.malleable || !sat.has_sig || sat.available == miniscript::Availability::NO) return false;
    result = sat.Stack();
    // Availability has a state between the two tested here. In that case result already holds a
    // stack, yet the function reports false.
    return sat.available == miniscript::Availability::YES;
}

// Builds an input script that pushes the values in order, each in its shortest form, since
// verification under standard flags refuses longer encodings.
CScript PushAll(const Stack& values)
{
    CScript result;
    for (const auto& v : values) {
        if (v.size() == 0) {
            result << OP_0;
        } else if (v.size() == 1 && v[0] >= 1 && v[0] <= 16) {
            // The byte 5 becomes OP_1 + 5 - 1, that is OP_5. A single zero byte is not the same as
            // an empty value, so it falls through to an ordinary push.
            result << static_cast<opcodetype>(OP_1 + v[0] - 1);
        } else if (v.size() == 1 && v[0] == 0x81) {
            result << OP_1NEGATE;
        } else {
            result << std::span<const uint8_t>{v};
        }
    }
    return result;
}

// Bytes the stack takes up in a serialized witness. A 64-byte signature, a 34-byte script and a
// 33-byte control block give 1 + 65 + 35 + 34 = 135.
size_t SerializedStackSize(const Stack& stack)
{
    size_t size = GetSizeOfCompactSize(stack.size());
    for (const auto& e : stack) size += GetSizeOfCompactSize(e.size()) + e.size();
    return size;
}

} // namespace

// Handles one script level. For script hashes and witness programs, except taproot, it returns the
// script or hash to go on with instead of signatures, and ProduceInputSignature runs the next
// level. On failure the record can still have gained signatures and notes about what is missing.
bool SignScriptStep(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& script, Stack& ret,
                    ScriptTemplate& which_type, SigVersion sigversion, SignatureData& sigdata)
{
    // Callers pass the same stack for successive levels, so whatever they still need from the
    // previous one must have been copied out before the call.
    ret.clear();
    std::vector<unsigned char> sig;
    std::vector<std::vector<unsigned char>> solutions;
    which_type = MatchScriptTemplate(script, solutions);
    CScript script_ret;

    switch (which_type) {
    case ScriptTemplate::NONSTANDARD:
    case ScriptTemplate::NULL_DATA:
    case ScriptTemplate::WITNESS_UNKNOWN:
        return false;
    case ScriptTemplate::ANCHOR:
        // Spending this output takes no data at all, so the empty stack is already the full
        // answer.
        return true;
    case ScriptTemplate::PUBKEY:
        if (!ObtainEcdsaSignature(creator, sigdata, provider, sig, CPubKey(std::span<const uint8_t>{solutions[0]}), script, sigversion)) {
            return false;
        }
        ret.push_back(std::move(sig));
        return true;
    case ScriptTemplate::PUBKEYHASH: {
        const CKeyID keyid{Blob160{std::span<const uint8_t>{solutions[0]}}};
        CPubKey pubkey;
        if (!FindPubKeyById(provider, sigdata, keyid, pubkey)) {
            sigdata.missing_pubkeys.push_back(keyid);
            return false;
        }
        if (!ObtainEcdsaSignature(creator, sigdata, provider, sig, pubkey, script, sigversion)) return false;
        ret.push_back(std::move(sig));
        ret.emplace_back(pubkey.begin(), pubkey.end());
        return true;
    }
    case ScriptTemplate::SCRIPTHASH: {
        const Blob160 h{std::span<const uint8_t>{solutions[0]}};
        if (FindScriptById(provider, sigdata, h, script_ret)) {
            ret.emplace_back(script_ret.begin(), script_ret.end());
            return true;
        }
        sigdata.missing_redeemscript = h;
        return false;
    }
    case ScriptTemplate::MULTISIG: {
        // A 2-of-3 script yields five solutions: the threshold, three keys and the key count. The
        // loop below therefore runs from 1 to 3 and skips both ends.
        const size_t required = solutions.front()[0];
        ret.emplace_back(); // the extra element OP_CHECKMULTISIG consumes
        for (size_t i = 1; i < solutions.size() - 1; ++i) {
            // Every key is asked, so that the record collects every signature that can be made.
            const CPubKey pubkey{std::span<const uint8_t>{solutions[i]}};
            // The order of the two conditions matters: with the size test first, signing would
            // stop as soon as the threshold is met.
            if (ObtainEcdsaSignature(creator, sigdata, provider, sig, pubkey, script, sigversion) && ret.size() < required + 1) {
                ret.push_back(std::move(sig));
            }
        }
        // Complete means the threshold plus the extra element. With one of two signatures the
        // stack has size 2, is padded with an empty entry to 3, and is returned together with
        // false, so the partial result keeps its shape.
        const bool ok = ret.size() == required + 1;
        while (ret.size() < required + 1) ret.emplace_back();
        return ok;
    }
    case ScriptTemplate::WITNESS_V0_KEYHASH:
        // Hands the 20-byte key hash to the caller, which builds the script to be signed from it.
        ret.push_back(solutions[0]);
        return true;
    case ScriptTemplate::WITNESS_V0_SCRIPTHASH: {
        Blob160 h;
        // The program is the SHA-256 of the witness script, while scripts are looked up by
        // RIPEMD160 of SHA-256. Hashing the program once more therefore gives the ID without
        // knowing the script.
        RIPEMD160Hasher().Write(solutions[0].data(), solutions[0].size()).Finalize(h.data());
        if (FindScriptById(provider, sigdata, h, script_ret)) {
            ret.emplace_back(script_ret.begin(), script_ret.end());
            return true;
        }
        sigdata.missing_witnessscript = uint256{std::span<const uint8_t>{solutions[0]}};
        return false;
    }
    case ScriptTemplate::WITNESS_V1_TAPROOT:
        return SignTaprootOutput(provider, creator, XOnlyPubKey{std::span<const uint8_t>{solutions[0]}}, sigdata, ret);
    }
    Assert(false);
    return false;
}

// Fills script_sig and script_witness for one input and returns whether they pass verification. An
// unfinished result is stored as well, so that more signatures can be added later. A record that
// is already complete is returned unchanged.
bool ProduceInputSignature(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& fromPubKey,
                           SignatureData& sigdata)
{
    if (sigdata.complete) return true;

    Stack result;
    ScriptTemplate which_type;
    bool solved = SignScriptStep(provider, creator, fromPubKey, result, which_type, SigVersion::BASE, sigdata);
    bool P2SH = false;
    CScript subscript;

    if (solved && which_type == ScriptTemplate::SCRIPTHASH) {
        // The redeem script is signed as if it were the output script; no nesting.
        subscript = CScript(result[0].begin(), result[0].end());
        sigdata.redeem_script = subscript;
        // The step overwrites result, which is why the redeem script was copied to subscript
        // first. A second script hash inside it turns the success back into failure.
        solved = solved && SignScriptStep(provider, creator, subscript, result, which_type, SigVersion::BASE, sigdata) &&
                 which_type != ScriptTemplate::SCRIPTHASH;
        P2SH = true;
    }

    if (solved && which_type == ScriptTemplate::WITNESS_V0_KEYHASH) {
        CScript witnessscript;
        // For a key hash program the signed script is the usual pay-to-pubkey-hash script around
        // the same 20 bytes, not the program itself.
        witnessscript << OP_DUP << OP_HASH160 << std::span<const uint8_t>{result[0]} << OP_EQUALVERIFY << OP_CHECKSIG;
        ScriptTemplate subType;
        solved = solved && SignScriptStep(provider, creator, witnessscript, result, subType, SigVersion::WITNESS_V0, sigdata);
        // The signatures belong in the witness; result is cleared so that the input script ends up
        // empty, or with just the redeem script for P2SH.
        sigdata.script_witness.stack = result;
        sigdata.uses_witness = true;
        result.clear();
    } else if (solved && which_type == ScriptTemplate::WITNESS_V0_SCRIPTHASH) {
        CScript witnessscript(result[0].begin(), result[0].end());
        sigdata.witness_script = witnessscript;
        ScriptTemplate subType{ScriptTemplate::NONSTANDARD};
        solved = solved && SignScriptStep(provider, creator, witnessscript, result, subType, SigVersion::WITNESS_V0, sigdata) &&
                 subType != ScriptTemplate::SCRIPTHASH && subType != ScriptTemplate::WITNESS_V0_SCRIPTHASH &&
                 subType != ScriptTemplate::WITNESS_V0_KEYHASH;
        // Not a template: try it as a miniscript.
        if (!solved && result.empty()) {
            // Runs only if the template step left nothing behind. A multisig short of signatures
            // leaves a padded stack, which must be kept and not be replaced by the miniscript
            // attempt.
            WshSatisfier ms_satisfier{{provider, sigdata, creator, witnessscript}};
            solved = SatisfyMiniscript(witnessscript, ms_satisfier, result);
        }
        // Verification takes the last witness element as the script and compares its hash with the
        // program, so the script is pushed after the data it consumes.
        result.emplace_back(witnessscript.begin(), witnessscript.end());
        sigdata.script_witness.stack = result;
        sigdata.uses_witness = true;
        result.clear();
    } else if (which_type == ScriptTemplate::WITNESS_V1_TAPROOT && !P2SH) {
        // Set even when signing failed, so the witness already in the record is neither
        // overwritten nor cleared below.
        sigdata.uses_witness = true;
        if (solved) sigdata.script_witness.stack = std::move(result);
        result.clear();
    }
    // Removes a witness left over in the record when the output turned out not to use one.
    if (!sigdata.uses_witness) sigdata.script_witness.stack.clear();
    if (P2SH) result.emplace_back(subscript.begin(), subscript.end());
    // The redeem script was added last, because P2SH takes the top element of the stack as the
    // script to run.
    sigdata.script_sig = PushAll(result);

    // Signing reports only that data was found for the template. Running the real checks also
    // catches failures such as a recorded signature that does not fit this transaction.
    sigdata.complete = solved && VerifyInputScript(sigdata.script_sig, fromPubKey, &sigdata.script_witness,
                                                   STANDARD_SCRIPT_CHECKS, creator.Checker(), nullptr);
    return sigdata.complete;
}

// Tells whether spending the script uses a witness, directly or through P2SH. In the P2SH case the
// provider must know the redeem script; if it does not, the answer is false.
bool IsWitnessOutput(const SigningProvider& provider, const CScript& script)
{
    int version;
    std::vector<unsigned char> program;
    if (script.MatchWitnessProgram(version, program)) return true;
    if (script.IsP2SH()) {
        std::vector<std::vector<unsigned char>> solutions;
        if (MatchScriptTemplate(script, solutions) != ScriptTemplate::SCRIPTHASH) return false;
        Assert(solutions[0].size() == 20);
        CScript redeem;
        if (provider.LookupScript(ScriptId(Blob160{std::span<const uint8_t>{solutions[0]}}), redeem)) {
            return redeem.MatchWitnessProgram(version, program);
        }
    }
    return false;
}

// Taproot.

bool ObtainTapscriptSignature(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
                              std::vector<unsigned char>& sig_out, const XOnlyPubKey& pubkey, const uint256& leaf_hash,
                              SigVersion sigversion)
{
    KeyOrigin origin;
    if (LookupXOnlyKeyOrigin(provider, pubkey, origin)) {
        auto it = sigdata.taproot_bip32_derivs.find(pubkey);
        if (it == sigdata.taproot_bip32_derivs.end()) {
            sigdata.taproot_bip32_derivs.emplace(pubkey, std::make_pair(std::set<uint256>{leaf_hash}, origin));
        } else {
            // One key can occur in several leaves, so the leaf hash joins the set and the origin
            // found first stays.
            it->second.first.insert(leaf_hash);
        }
    }
    const auto lookup_key = std::make_pair(pubkey, leaf_hash);
    if (const auto it = sigdata.taproot_script_path_sigs.find(lookup_key); it != sigdata.taproot_script_path_sigs.end()) {
        sig_out = it->second;
        return true;
    }
    // The plain private key is tried first. If it is not held, the key may be a MuSig2 aggregate,
    // for which SignMuSig2 moves the session forward.
    if (creator.CreateSchnorrSignature(provider, sig_out, pubkey, &leaf_hash, nullptr, sigversion)) {
        sigdata.taproot_script_path_sigs[lookup_key] = sig_out;
    } else if (!SignMuSig2(creator, sigdata, provider, sig_out, pubkey, nullptr, &leaf_hash, sigversion)) {
        return false;
    }
    // SignMuSig2 returns true even when it produced nothing but nonces or partial signatures. Only
    // an entry in the record proves that a finished signature exists.
    const auto it = sigdata.taproot_script_path_sigs.find(lookup_key);
    if (it == sigdata.taproot_script_path_sigs.end()) return false;
    sig_out = it->second;
    return true;
}

// Advances MuSig2 signing for each known aggregate that leads to script_pubkey. The rounds are
// tried from the last to the first: aggregate, then partial signatures, then nonces, so repeated
// calls with a growing record reach a full signature. Results go into the record; true does not
// mean that a signature was made.
bool SignMuSig2(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
                std::vector<unsigned char>& sig_out, const XOnlyPubKey& script_pubkey, const uint256* merkle_root,
                const uint256* leaf_hash, SigVersion sigversion)
{
    Assert(IsTaprootVersion(sigversion));
    const uint256& lh = leaf_hash ? *leaf_hash : ZERO_LEAF;

    KeyOrigin agg_origin;
    // The path from the aggregate to the script key, if one was recorded. Without it only an
    // aggregate equal to the script key can be used.
    if (const auto it = sigdata.taproot_bip32_derivs.find(script_pubkey); it != sigdata.taproot_bip32_derivs.end()) {
        agg_origin = it->second.second;
    }

    // Copy: the loop below adds entries to the record.
    const auto aggregates = sigdata.musig2_participant_pubkeys;
    for (const auto& [agg_pub, participants] : aggregates) {
        if (participants.empty()) continue;

        for (const CPubKey& part : participants) {
            KeyOrigin part_origin;
            if (!provider.LookupKeyOrigin(part.GetID(), part_origin)) continue;
            const XOnlyPubKey xpart{part};
            // Adds the participants' origins to the record for other signers. try_emplace keeps an
            // existing entry, and the leaf hash is added to either.
            auto it = sigdata.taproot_bip32_derivs.try_emplace(xpart, std::set<uint256>{}, part_origin).first;
            if (leaf_hash) it->second.first.insert(lh);
        }

        MuSig2Tweaks tweaks;
        // Becomes the key the signature is finally checked against: the aggregate, then its
        // derived child, then the tweaked output key. Together with the leaf hash it names the
        // session.
        CPubKey plain_pub = agg_pub;
        if (XOnlyPubKey(agg_pub) != script_pubkey) {
            // The script key must be derived from the aggregate along the origin's path.
            if (agg_origin.path.empty()) continue;
            // Aggregates and paths may come from a partially signed transaction:
            // only a compressed key derives, and only along unhardened steps.
            if (!agg_pub.IsCompressed()) continue;
            const CKeyID agg_id = agg_pub.GetID();
            // The fingerprint is shorter than the key ID, so only the leading bytes are compared.
            // A mismatch means that the path starts from another key.
            if (!std::equal(agg_origin.fingerprint.begin(), agg_origin.fingerprint.end(), agg_id.begin())) continue;
            CExtPubKey extpub = MakeMuSig2SyntheticXpub(agg_pub);
            bool derived = true;
            for (const uint32_t child : agg_origin.path) {
                uint256 tweak;
                CExtPubKey next;
                if ((child >> 31) != 0 || !extpub.DeriveChild(next, child, &tweak)) {
                    derived = false;
                    break;
                }
                // The tweaks are kept in derivation order, since signing has to apply the same
                // steps to the aggregate. False marks a plain BIP32 tweak; the taproot tweak below
                // is x-only and uses true.
                tweaks.emplace_back(tweak, false);
                extpub = next;
            }
            if (!derived) return false;
            // The origin comes from outside (a partially signed transaction):
            // a path that leads elsewhere means this aggregate cannot sign here.
            if (XOnlyPubKey(extpub.pubkey) != script_pubkey) continue;
            plain_pub = extpub.pubkey;
        }

        if (sigversion == SigVersion::TAPROOT && merkle_root) {
            // Two kinds of null are told apart: a null pointer skips the tweak because the key is
            // already the output key, while a null root still tweaks, as for an output without
            // scripts.
            const uint256* root = merkle_root->IsNull() ? nullptr : merkle_root;
            tweaks.emplace_back(script_pubkey.TapTweakHash(root), true);
            const auto tweaked = script_pubkey.ApplyTapTweak(root);
            if (!tweaked) return false;
            // The tweak returns an x-only key with a parity flag, and the flag selects which of
            // the two full keys with this x coordinate is meant.
            plain_pub = tweaked->first.BothFullKeys()[tweaked->second ? 1 : 0];
        }

        std::vector<unsigned char> sig;
        // Succeeds once the record holds a nonce and a partial signature from every participant.
        // The earlier rounds are then not needed for this aggregate.
        if (creator.AggregateMuSig2Signature(participants, sig, agg_pub, plain_pub, leaf_hash, tweaks, sigversion, sigdata)) {
            if (sigversion == SigVersion::TAPROOT) {
                sigdata.taproot_key_path_sig = sig;
            } else {
                sigdata.taproot_script_path_sigs[{script_pubkey, lh}] = sig;
            }
            continue;
        }

        const std::pair<CPubKey, uint256> session{plain_pub, lh};
        for (const CPubKey& part : participants) {
            uint256 partial_sig;
            // Asked for every participant, since several of the keys may be held here. Keys that
            // are not held simply fail, and a partial signature already recorded stays.
            if (creator.CreateMuSig2PartialSignature(provider, partial_sig, agg_pub, plain_pub, part, leaf_hash, tweaks,
                                                     sigversion, sigdata) &&
                !partial_sig.IsNull()) {
                sigdata.musig2_partial_sigs[session].try_emplace(part, partial_sig);
            }
        }
        // Partial signatures show that the nonce round is over for this session, so no further
        // nonce is made.
        if (const auto it = sigdata.musig2_partial_sigs.find(session); it != sigdata.musig2_partial_sigs.end() && !it->second.empty()) {
            continue;
        }

        // Creates the session entry even if no nonce follows. That does no harm, because the later
        // rounds compare the number of nonces with the number of participants.
        auto& nonces = sigdata.musig2_pubnonces[session];
        for (const CPubKey& part : participants) {
            // A nonce already published must stay: replacing it would no longer fit the secret
            // nonce kept for it or the partial signatures others make from it.
            if (nonces.count(part)) continue;
            std::vector<unsigned char> pubnonce =
                creator.CreateMuSig2PubNonce(provider, agg_pub, plain_pub, part, leaf_hash, merkle_root, sigversion, sigdata);
            if (!pubnonce.empty()) sigdata.musig2_pubnonces[session][part] = std::move(pubnonce);
        }
    }
    (void)sig_out;
    return true;
}

bool SignTapscriptLeaf(const SigningProvider& provider, const BaseSignatureCreator& creator, SignatureData& sigdata,
                       int leaf_version, std::span<const unsigned char> script_bytes, Stack& result)
{
    // Only leaves of the tapscript version can be satisfied; the rules for other versions are
    // unknown here.
    if (leaf_version != 0xc0) return false;
    const uint256 leaf_hash = TapleafHash(static_cast<uint8_t>(leaf_version), script_bytes);
    const CScript script(script_bytes.begin(), script_bytes.end());
    TapSatisfier ms_satisfier{{provider, sigdata, creator, script}, leaf_hash};
    return SatisfyMiniscript(script, ms_satisfier, result);
}

// Tries the key path, first with the internal key and then with the output key, and turns to the
// scripts only if neither gives a signature. Signatures and nonces made on the way stay in the
// record even when it returns false.
bool SignTaprootOutput(const SigningProvider& provider, const BaseSignatureCreator& creator, const XOnlyPubKey& output,
                       SignatureData& sigdata, Stack& result)
{
    TaprootSpendInfo spenddata;
    TaprootBuilder builder;
    // Provider data is merged into what the record already has, so both sources contribute leaves
    // and control blocks.
    if (provider.LookupTaprootSpendData(output, spenddata)) sigdata.taproot_spend.MergeFrom(spenddata);
    if (provider.LookupTaprootBuilder(output, builder)) sigdata.taproot_builder = builder;
    // try_emplace leaves participants that the record already lists for an aggregate unchanged.
    for (const auto& [agg, parts] : provider.ListMuSig2Aggregates()) sigdata.musig2_participant_pubkeys.try_emplace(agg, parts);

    KeyOrigin origin;
    const XOnlyPubKey internal_key = sigdata.taproot_spend.internal_key;
    if (LookupXOnlyKeyOrigin(provider, internal_key, origin)) {
        sigdata.taproot_bip32_derivs.try_emplace(internal_key, std::set<uint256>{}, origin);
    }
    if (LookupXOnlyKeyOrigin(provider, output, origin)) sigdata.taproot_bip32_derivs.try_emplace(output, std::set<uint256>{}, origin);

    // Leaves its result in the record and returns nothing, because SignMuSig2 may complete just
    // one round. The callers test the length of the recorded signature instead.
    auto make_keypath_sig = [&](const XOnlyPubKey& pk, const uint256* merkle_root) {
        std::vector<unsigned char> sig;
        if (creator.CreateSchnorrSignature(provider, sig, pk, nullptr, merkle_root, SigVersion::TAPROOT)) {
            sigdata.taproot_key_path_sig = sig;
        } else {
            SignMuSig2(creator, sigdata, provider, sig, pk, merkle_root, nullptr, SigVersion::TAPROOT);
        }
    };

    // Key path first.
    if (sigdata.taproot_key_path_sig.size() == 0) make_keypath_sig(internal_key, &sigdata.taproot_spend.merkle_root);
    // The output key is already tweaked, so no merkle root is passed. This covers a provider that
    // holds the final key itself.
    if (sigdata.taproot_key_path_sig.size() == 0) make_keypath_sig(output, nullptr);
    if (sigdata.taproot_key_path_sig.size()) {
        result = Stack{sigdata.taproot_key_path_sig};
        return true;
    }

    // Script path: the smallest witness of any satisfiable leaf.
    std::optional<Stack> smallest;
    for (const auto& [key, control_blocks] : sigdata.taproot_spend.scripts) {
        Stack stack;
        if (control_blocks.empty()) continue; // nothing proves this leaf
        if (SignTapscriptLeaf(provider, creator, sigdata, key.second, key.first, stack)) {
            // Verification takes the control block from the top of the witness and the script from
            // below it, so the order of these two pushes is fixed.
            stack.push_back(key.first);
            stack.push_back(*control_blocks.begin());
            // On equal size the earlier leaf stays. All leaves are tried even after a success, so
            // the record also gains the signatures of the larger ones.
            if (!smallest || SerializedStackSize(stack) < SerializedStackSize(*smallest)) smallest = std::move(stack);
        }
    }
    if (smallest) {
        result = std::move(*smallest);
        return true;
    }
    return false;
}

// Whole transactions.

bool SignatureExtractorChecker::CheckEcdsaSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                                                    const CScript& script_code, SigVersion sigversion) const
{
    // Only signatures that verify are recorded. This makes a script run collect them as a side
    // effect, even if the run as a whole fails later.
    if (!m_checker.CheckEcdsaSignature(sig, pubkey, script_code, sigversion)) return false;
    const CPubKey key{pubkey};
    m_sigdata.partial_signatures.try_emplace(key.GetID(), key, std::vector<unsigned char>(sig.begin(), sig.end()));
    return true;
}

namespace {
// A checker that rejects every signature: reading an input script's pushes.
const BaseSignatureChecker g_reject_all_checker;
} // namespace

// Rebuilds a record from an input that may be only partly signed. It first verifies the input with
// a checker that collects valid signatures; if that fails, it unwraps the scripts and, for
// multisig, matches the signatures to keys itself.
SignatureData ExtractSignatureData(const CMutableTransaction& tx, unsigned int nIn, const CTxOut& txout)
{
    SignatureData data;
    Assert(tx.vin.size() > nIn);
    data.script_sig = tx.vin[nIn].scriptSig;
    data.script_witness = tx.vin[nIn].scriptWitness;

    std::vector<std::vector<unsigned char>> stack;
    // Running the input script is the way to get at its pushed values. The result is ignored, as
    // the stack filled so far is all that is used.
    ExecuteScript(stack, data.script_sig, SCRIPT_VERIFY_STRICTENC, g_reject_all_checker, SigVersion::BASE);
    std::vector<std::vector<unsigned char>> witness_stack = data.script_witness.stack;

    // No precomputed data is passed, so a check that needs it returns false instead of asserting.
    const MutableTransactionSignatureChecker tx_checker(&tx, nIn, txout.nValue, nullptr, MissingDataBehavior::RETURN_FALSE);
    SignatureExtractorChecker extractor_checker(data, tx_checker);
    if (VerifyInputScript(data.script_sig, txout.scriptPubKey, &data.script_witness, STANDARD_SCRIPT_CHECKS,
                          extractor_checker, nullptr)) {
        data.complete = true;
        return data;
    }

    std::vector<std::vector<unsigned char>> solutions;
    ScriptTemplate script_type = MatchScriptTemplate(txout.scriptPubKey, solutions);
    SigVersion sigversion = SigVersion::BASE;
    CScript next_script = txout.scriptPubKey;

    if (script_type == ScriptTemplate::SCRIPTHASH && !stack.empty() && !stack.back().empty()) {
        CScript redeem_script(stack.back().begin(), stack.back().end());
        data.redeem_script = redeem_script;
        next_script = std::move(redeem_script);
        // solutions now describes the redeem script. If that is a witness program, the next block
        // goes on with it, which covers a witness script nested in P2SH.
        script_type = MatchScriptTemplate(next_script, solutions);
        stack.pop_back();
    }
    if (script_type == ScriptTemplate::WITNESS_V0_SCRIPTHASH && !witness_stack.empty() && !witness_stack.back().empty()) {
        CScript witness_script(witness_stack.back().begin(), witness_stack.back().end());
        data.witness_script = witness_script;
        next_script = std::move(witness_script);
        script_type = MatchScriptTemplate(next_script, solutions);
        witness_stack.pop_back();
        // From here on the signatures are those of the witness, and sigversion must change with
        // them, because the digest differs from the legacy one.
        stack = std::move(witness_stack);
        witness_stack.clear();
        sigversion = SigVersion::WITNESS_V0;
    }
    if (script_type == ScriptTemplate::MULTISIG && !stack.empty()) {
        Assert(solutions.size() > 1);
        // The first solution is the threshold and the last the key count: 2-of-3 gives five
        // entries, so 5 - 2 = 3 keys at positions 1 to 3.
        const size_t num_pubkeys = solutions.size() - 2;
        size_t last_success_key = 0;
        for (const auto& sig : stack) {
            // OP_CHECKMULTISIG needs signatures in key order, so the search goes on after the last
            // match: if key 0 matched, the next signature starts at key 1. A signature that
            // matches no key leaves the position unchanged.
            for (size_t i = last_success_key; i < num_pubkeys; ++i) {
                const std::vector<unsigned char>& pubkey = solutions[i + 1];
                // A key whose signature was collected during verification counts as matched
                // without checking again.
                if (data.partial_signatures.count(CPubKey(std::span<const uint8_t>{pubkey}).GetID()) ||
                    extractor_checker.CheckEcdsaSignature(sig, pubkey, next_script, sigversion)) {
                    last_success_key = i + 1;
                    break;
                }
            }
        }
    }
    return data;
}

// Overwrites both fields, so an unfinished record replaces what the input held before.
void ApplySignatureData(CTxIn& input, const SignatureData& data)
{
    input.scriptSig = data.script_sig;
    input.scriptWitness = data.script_witness;
}
