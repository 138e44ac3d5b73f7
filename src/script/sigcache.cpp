/*
 * Spares repeated verification by remembering what has already passed. A signature check is hashed
 * with its salted, tagged hasher into an entry; VerifyThroughCache looks that entry up, runs the
 * real check on a miss and stores a success if asked. CachingTransactionSignatureChecker puts this
 * in front of the base class's two verify hooks. ValidationCache adds a second table for whole
 * transactions, whose entries cover the wtxid and the flags.
 */
#include <script/sigcache.h>

#include <logging/logging.h>
#include <random/random.h>
#include <support/cleanse.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace {

// Half a MiB per requested MiB, since two caches share the total: 32 gives 32 * 2^19 bytes, or 16
// MiB each.
constexpr int64_t BYTES_PER_MIB_HALF{int64_t{1} << 19};

/** The salt, then a 32-byte block of the tag and zeros: one whole SHA-256
 *  block, so each entry starts from a finished compression. */
void PrimeTagged(SHA256Hasher& hasher, const std::array<unsigned char, 32>& salt, unsigned char tag)
{
    std::array<unsigned char, 32> block{};
    block[0] = tag;
    hasher.Write(salt.data(), salt.size()).Write(block.data(), block.size());
}

std::array<unsigned char, 32> DrawSalt()
{
    std::array<unsigned char, 32> salt;
    RandomBytes(salt);
    return salt;
}

} // namespace

uint64_t ValidationCacheBytesForMiB(int64_t mib)
{
    // Clamping comes before the multiplication, so the largest product is 2^18 * 2^19 = 2^37.
    return static_cast<uint64_t>(std::clamp<int64_t>(mib, 0, MAX_SIG_CACHE_MIB) * BYTES_PER_MIB_HALF);
}

SignatureCache::SignatureCache(uint64_t bytes)
{
    std::array<unsigned char, 32> salt{DrawSalt()};
    // The tag is the only difference between the two primed states; it keeps the two signature
    // kinds apart in the one table they share.
    PrimeTagged(ecdsa_hasher, salt, 'E');
    PrimeTagged(schnorr_hasher, salt, 'S');
    // Wipes the local copy once both hashers have absorbed it.
    SecureZero(salt.data(), salt.size());
    const auto [count, approx_bytes]{valid_signatures.SetSlotsForBytes(bytes)};
    LogInfo("Using %zu MiB out of %zu MiB requested for signature cache, able to store %zu elements",
            static_cast<size_t>(approx_bytes >> 20), static_cast<size_t>(bytes >> 20), static_cast<size_t>(count));
}

// The hasher is taken by value on purpose: each call extends its own copy, and the primed member
// stays as it was for the next entry.
uint256 SignatureCache::Finish(SHA256Hasher hasher, const uint256& sighash, std::span<const unsigned char> key,
                               std::span<const unsigned char> sig)
{
    uint256 entry;
    hasher.Write(sighash.data(), sighash.size()).Write(key.data(), key.size()).Write(sig.data(), sig.size());
    hasher.Finalize(entry.data());
    return entry;
}

uint256 SignatureCache::EcdsaEntry(const uint256& sighash, const CPubKey& pubkey, std::span<const unsigned char> sig) const
{
    return Finish(ecdsa_hasher, sighash, std::span{pubkey.data(), pubkey.size()}, sig);
}

uint256 SignatureCache::SchnorrEntry(const uint256& sighash, const XOnlyPubKey& pubkey,
                                     std::span<const unsigned char> sig) const
{
    return Finish(schnorr_hasher, sighash, std::span{pubkey.data(), pubkey.size()}, sig);
}

bool SignatureCache::Lookup(const uint256& entry, bool erase) const
{
    // Lookups that ask for erasure also hold only the shared lock, so Contains has to tolerate
    // several threads marking slots at once.
    std::shared_lock shared{lock};
    return valid_signatures.Contains(entry, erase);
}

void SignatureCache::Store(const uint256& entry)
{
    std::unique_lock exclusive{lock};
    valid_signatures.Insert(entry);
}

namespace {

/** A hit skips verify; a verified signature is stored only when asked. */
template <typename Verify>
bool VerifyThroughCache(SignatureCache& cache, const uint256& entry, bool store, Verify verify)
{
    // The lock is not held between lookup and store, so two threads may both miss, verify and
    // insert the same entry.
    if (cache.Lookup(entry, !store)) return true;
    if (!verify()) return false;
    if (store) cache.Store(entry);
    return true;
}

} // namespace

bool CachingTransactionSignatureChecker::VerifyEcdsa(std::span<const unsigned char> sig, const CPubKey& pubkey,
                                                     const uint256& sighash) const
{
    // The qualified base call is needed: a plain VerifyEcdsa would dispatch back to this override
    // and recurse without end.
    return VerifyThroughCache(sig_cache, sig_cache.EcdsaEntry(sighash, pubkey, sig), store,
                              [&] { return TransactionSignatureChecker::VerifyEcdsa(sig, pubkey, sighash); });
}

bool CachingTransactionSignatureChecker::VerifySchnorr(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey,
                                                       const uint256& sighash) const
{
    return VerifyThroughCache(sig_cache, sig_cache.SchnorrEntry(sighash, pubkey, sig), store,
                              [&] { return TransactionSignatureChecker::VerifySchnorr(sig, pubkey, sighash); });
}

ValidationCache::ValidationCache(uint64_t script_execution_cache_bytes, uint64_t signature_cache_bytes)
    : sig_cache{signature_cache_bytes}
{
    std::array<unsigned char, 32> salt{DrawSalt()};
    // Two copies of the 32-byte salt fill one 64-byte SHA-256 block, so each copied hasher starts
    // with that compression done.
    script_cache_hasher.Write(salt.data(), salt.size()).Write(salt.data(), salt.size());
    SecureZero(salt.data(), salt.size());
    const auto [count, approx_bytes]{script_cache.SetSlotsForBytes(script_execution_cache_bytes)};
    LogInfo("Using %zu MiB out of %zu MiB requested for script execution cache, able to store %zu elements",
            static_cast<size_t>(approx_bytes >> 20), static_cast<size_t>(script_execution_cache_bytes >> 20),
            static_cast<size_t>(count));
}

uint256 ValidationCache::ScriptExecutionCacheEntry(const Wtxid& wtxid, script_verify_flags flags) const
{
    unsigned char flag_bytes[8];
    // Writes the lowest byte first whatever the host's byte order: flags 0x0102 start as 02 01.
    // Flags belong in the entry because passing under one set says nothing about another.
    for (int i = 0; i < 8; ++i) flag_bytes[i] = static_cast<unsigned char>(flags >> (8 * i));
    SHA256Hasher hasher{script_cache_hasher};
    uint256 entry;
    hasher.Write(wtxid.data(), wtxid.size()).Write(flag_bytes, sizeof(flag_bytes));
    hasher.Finalize(entry.data());
    return entry;
}
