#ifndef QUENDAL_MUSIG_H
#define QUENDAL_MUSIG_H

#include <pubkey.h>
#include <uint256.h>

#include <secp256k1_musig.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

// MuSig2 (BIP 327) over the library's musig module. Participant lists are
// used in the order given: aggregation is order-dependent and never sorted
// here. All functions use only the library's static context and may run in
// any thread.

/** Size of a serialized public nonce. */
constexpr size_t MUSIG2_PUBNONCE_SIZE = 66;

/** An ordered list of (32-byte tweak, x-only flag) pairs: flag false is a
 *  plain (BIP32) tweak, true an x-only (taproot) tweak. */
using MuSig2Tweaks = std::vector<std::pair<uint256, bool>>;

/** Parses every participant and aggregates them in list order into cache.
 *  False for an empty list or an unparsable key. */
bool BuildMuSig2KeyAggCache(const std::vector<CPubKey>& participants, secp256k1_musig_keyagg_cache& cache);

/** The compressed aggregate key of the participants, or nothing. */
std::optional<CPubKey> AggregateMuSig2PubKeys(const std::vector<CPubKey>& participants);

/** As above, leaving the aggregation cache in cache; gives nothing when
 *  expected_aggregate is given and differs from the result. */
std::optional<CPubKey> AggregateMuSig2PubKeys(const std::vector<CPubKey>& participants,
                                              secp256k1_musig_keyagg_cache& cache,
                                              const std::optional<CPubKey>& expected_aggregate);

/** Applies the tweaks to cache in list order; false on the first failure. */
bool ApplyMuSig2Tweaks(secp256k1_musig_keyagg_cache& cache, const MuSig2Tweaks& tweaks);

/** SHA-256 naming one signing session: the signing key (after any tweaks),
 *  the participant and the message, keys written with a length byte. */
uint256 ComputeMuSig2SessionId(const CPubKey& signing_pubkey, const CPubKey& participant, const uint256& sighash);

/** Verifies every partial signature and combines them into the 64-byte
 *  BIP340 signature; nothing on any missing, extra or invalid contribution. */
std::optional<std::vector<unsigned char>> AggregateMuSig2PartialSignatures(
    const std::vector<CPubKey>& participants, const CPubKey& aggregate, const MuSig2Tweaks& tweaks,
    const uint256& sighash, const std::map<CPubKey, std::vector<unsigned char>>& pubnonces,
    const std::map<CPubKey, uint256>& partial_sigs);

/** Move-only owner of one secret nonce, held in locked memory and wiped
 *  before release. A nonce must sign at most once: signing wipes it. */
class MuSig2SecNonce
{
public:
    /** Allocates a zeroed library object; throws std::bad_alloc when the
     *  locked pool is exhausted. */
    MuSig2SecNonce();
    MuSig2SecNonce(MuSig2SecNonce&&) noexcept;
    MuSig2SecNonce& operator=(MuSig2SecNonce&&) noexcept;
    MuSig2SecNonce(const MuSig2SecNonce&) = delete;
    MuSig2SecNonce& operator=(const MuSig2SecNonce&) = delete;
    ~MuSig2SecNonce();

    /** The library object, or null once wiped (or moved from). */
    secp256k1_musig_secnonce* Raw();
    /** Wipes the 132 bytes, returns them to the pool; the owner becomes invalid. */
    void Wipe();
    bool IsValid() const;

private:
    struct Holder;
    std::unique_ptr<Holder> m_holder;
};

#endif // QUENDAL_MUSIG_H
