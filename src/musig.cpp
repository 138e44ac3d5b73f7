/*
 * Combines several signers' keys, nonces and partial signatures into one MuSig2 key and one
 * 64-byte signature, and owns the secret nonces used in signing. The aggregation cache links the
 * steps: it is built from the participants, changed by the tweaks and then read by the signing
 * session. Failures come back as false or an empty result. Secret nonces live in a separate holder
 * that erases its memory before giving it back to the pool.
 */
#include <musig.h>

#include <hash.h>
#include <support/cleanse.h>
#include <support/lockedpool.h>

#include <secp256k1.h>

#include <new>

bool BuildMuSig2KeyAggCache(const std::vector<CPubKey>& participants, secp256k1_musig_keyagg_cache& cache)
{
    if (participants.empty()) return false;
    // Both vectors get their full size up front: ptrs stores addresses of elements of parsed,
    // which would dangle if parsed grew later.
    std::vector<secp256k1_pubkey> parsed(participants.size());
    std::vector<const secp256k1_pubkey*> ptrs(participants.size());
    for (size_t i = 0; i < participants.size(); ++i) {
        if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &parsed[i], participants[i].data(), participants[i].size())) {
            return false;
        }
        ptrs[i] = &parsed[i];
    }
    return secp256k1_musig_pubkey_agg(secp256k1_context_static, nullptr, &cache, ptrs.data(), ptrs.size());
}

std::optional<CPubKey> AggregateMuSig2PubKeys(const std::vector<CPubKey>& participants,
                                              secp256k1_musig_keyagg_cache& cache,
                                              const std::optional<CPubKey>& expected_aggregate)
{
    if (!BuildMuSig2KeyAggCache(participants, cache)) return std::nullopt;
    secp256k1_pubkey agg;
    if (!secp256k1_musig_pubkey_get(secp256k1_context_static, &agg, &cache)) return std::nullopt;
    unsigned char ser[CPubKey::COMPRESSED_SIZE];
    size_t len = sizeof(ser);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, ser, &len, &agg, SECP256K1_EC_COMPRESSED);
    CPubKey result{std::span<const unsigned char>{ser, len}};
    // A caller that already knows the aggregate key passes it here, so a wrong participant or
    // order is caught. The cache has been written by then, even though nothing is returned.
    if (expected_aggregate && *expected_aggregate != result) return std::nullopt;
    return result;
}

std::optional<CPubKey> AggregateMuSig2PubKeys(const std::vector<CPubKey>& participants)
{
    secp256k1_musig_keyagg_cache cache;
    return AggregateMuSig2PubKeys(participants, cache, std::nullopt);
}

uint256 ComputeMuSig2SessionId(const CPubKey& signing_pubkey, const CPubKey& participant, const uint256& sighash)
{
    SHA256Hasher hasher;
    for (const CPubKey* key : {&signing_pubkey, &participant}) {
        const unsigned char len = static_cast<unsigned char>(key->size());
        // The length byte keeps the two keys apart in the hash: a compressed key is written as 33
        // followed by its 33 bytes.
        hasher.Write(&len, 1);
        hasher.Write(key->data(), key->size());
    }
    hasher.Write(sighash.data(), uint256::WIDTH);
    uint256 id;
    hasher.Finalize(id.data());
    return id;
}

bool ApplyMuSig2Tweaks(secp256k1_musig_keyagg_cache& cache, const MuSig2Tweaks& tweaks)
{
    for (const auto& [tweak, xonly] : tweaks) {
        // Each call changes cache in place, so a tweak acts on the key left by the one before it.
        // A failure midway leaves the earlier tweaks applied; AggregateMuSig2PartialSignatures
        // then gives up its local cache.
        const int ok = xonly
            ? secp256k1_musig_pubkey_xonly_tweak_add(secp256k1_context_static, nullptr, &cache, tweak.data())
            : secp256k1_musig_pubkey_ec_tweak_add(secp256k1_context_static, nullptr, &cache, tweak.data());
        if (!ok) return false;
    }
    return true;
}

std::optional<std::vector<unsigned char>> AggregateMuSig2PartialSignatures(
    const std::vector<CPubKey>& participants, const CPubKey& aggregate, const MuSig2Tweaks& tweaks,
    const uint256& sighash, const std::map<CPubKey, std::vector<unsigned char>>& pubnonces,
    const std::map<CPubKey, uint256>& partial_sigs)
{
    if (participants.empty()) return std::nullopt;
    secp256k1_musig_keyagg_cache cache;
    // The comparison with aggregate is made on the fresh cache, so aggregate must be the key
    // before any tweak.
    if (!AggregateMuSig2PubKeys(participants, cache, aggregate)) return std::nullopt;
    // With distinct participants, equal counts plus a successful lookup of each one below mean
    // that neither map holds an extra entry.
    if (pubnonces.size() != participants.size() || partial_sigs.size() != participants.size()) return std::nullopt;

    const size_t n = participants.size();
    std::vector<secp256k1_pubkey> keys(n);
    std::vector<secp256k1_musig_pubnonce> nonces(n);
    std::vector<secp256k1_musig_partial_sig> psigs(n);
    std::vector<const secp256k1_musig_pubnonce*> nonce_ptrs(n);
    std::vector<const secp256k1_musig_partial_sig*> psig_ptrs(n);
    for (size_t i = 0; i < n; ++i) {
        const CPubKey& p = participants[i];
        const auto nonce_it = pubnonces.find(p);
        if (nonce_it == pubnonces.end() || nonce_it->second.size() != MUSIG2_PUBNONCE_SIZE) return std::nullopt;
        const auto psig_it = partial_sigs.find(p);
        if (psig_it == partial_sigs.end()) return std::nullopt;
        if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &keys[i], p.data(), p.size())) return std::nullopt;
        if (!secp256k1_musig_pubnonce_parse(secp256k1_context_static, &nonces[i], nonce_it->second.data())) return std::nullopt;
        if (!secp256k1_musig_partial_sig_parse(secp256k1_context_static, &psigs[i], psig_it->second.data())) return std::nullopt;
        nonce_ptrs[i] = &nonces[i];
        psig_ptrs[i] = &psigs[i];
    }

    secp256k1_musig_aggnonce aggnonce;
    if (!secp256k1_musig_nonce_agg(secp256k1_context_static, &aggnonce, nonce_ptrs.data(), n)) return std::nullopt;
    // Tweaks must be in the cache before the session is made, because the session's challenge
    // covers the final key. In the other order the signature would not fit the tweaked key.
    if (!ApplyMuSig2Tweaks(cache, tweaks)) return std::nullopt;
    secp256k1_musig_session session;
    if (!secp256k1_musig_nonce_process(secp256k1_context_static, &session, &aggnonce, sighash.data(), &cache)) return std::nullopt;
    for (size_t i = 0; i < n; ++i) {
        // Checking the shares one by one stops a bad one here; the aggregation below does not
        // itself tell whether the combined signature is valid.
        if (!secp256k1_musig_partial_sig_verify(secp256k1_context_static, psig_ptrs[i], nonce_ptrs[i], &keys[i], &cache, &session)) {
            return std::nullopt;
        }
    }
    std::vector<unsigned char> sig(64);
    if (!secp256k1_musig_partial_sig_agg(secp256k1_context_static, sig.data(), &session, psig_ptrs.data(), n)) return std::nullopt;
    return sig;
}

// The inner holder owns the library object in locked memory.
struct MuSig2SecNonce::Holder {
    secp256k1_musig_secnonce* nonce{nullptr};

    Holder()
    {
        void* p = LockedPool::Instance().Allocate(sizeof(secp256k1_musig_secnonce));
        if (p == nullptr) throw std::bad_alloc();
        nonce = static_cast<secp256k1_musig_secnonce*>(p);
        SecureZero(nonce, sizeof(*nonce));
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { Release(); }

    void Release()
    {
        // Wipe and the destructor both end here. The null check makes a second call do nothing, so
        // the memory is returned only once.
        if (nonce == nullptr) return;
        SecureZero(nonce, sizeof(*nonce));
        LockedPool::Instance().Release(nonce);
        nonce = nullptr;
    }
};

MuSig2SecNonce::MuSig2SecNonce() : m_holder{std::make_unique<Holder>()} {}
// A move hands over the Holder and leaves the source without one, hence the m_holder tests in Raw,
// Wipe and IsValid.
MuSig2SecNonce::MuSig2SecNonce(MuSig2SecNonce&&) noexcept = default;
MuSig2SecNonce& MuSig2SecNonce::operator=(MuSig2SecNonce&&) noexcept = default;
MuSig2SecNonce::~MuSig2SecNonce() = default;

secp256k1_musig_secnonce* MuSig2SecNonce::Raw()
{
    return m_holder ? m_holder->nonce : nullptr;
}

void MuSig2SecNonce::Wipe()
{
    if (m_holder) m_holder->Release();
}

bool MuSig2SecNonce::IsValid() const
{
    return m_holder && m_holder->nonce != nullptr;
}
