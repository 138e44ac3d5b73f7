#ifndef QUENDAL_SCRIPT_SIGCACHE_H
#define QUENDAL_SCRIPT_SIGCACHE_H

#include <crypto/sha256.h>
#include <cuckoocache.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/sigcheck.h>
#include <script/verify_flags.h>
#include <uint256.h>

#include <cstdint>
#include <shared_mutex>
#include <span>

/** Byte budget of each of the two caches when -maxsigcachesize is not given. */
static constexpr uint64_t DEFAULT_SIGNATURE_CACHE_BYTES{uint64_t{16} << 20};
static constexpr uint64_t DEFAULT_SCRIPT_EXECUTION_CACHE_BYTES{uint64_t{16} << 20};
/** The default of -maxsigcachesize: both caches together, in MiB. */
static constexpr int64_t DEFAULT_MAX_SIG_CACHE_MIB{32};
/** Above this many MiB -maxsigcachesize changes nothing: each cache would
 *  already need more than the 2^32 - 1 slots a table can have. */
static constexpr int64_t MAX_SIG_CACHE_MIB{int64_t{1} << 18};

/** The byte budget each cache gets from -maxsigcachesize=mib: half of the
 *  total, with negative totals as 0 and totals above MAX_SIG_CACHE_MIB as
 *  that, so that the MiB-to-byte scaling never overflows. */
uint64_t ValidationCacheBytesForMiB(int64_t mib);

/** Signatures that verified, keyed by a salted hash of what was verified.
 *  Safe for concurrent use: lookups share a lock, stores take it alone. The
 *  salt is drawn at construction and never leaves the object. */
class SignatureCache
{
public:
    /** Sizes the table for the byte budget and logs the size it got. */
    explicit SignatureCache(uint64_t bytes);

    SignatureCache(const SignatureCache&) = delete;
    SignatureCache& operator=(const SignatureCache&) = delete;

    /** The entry of an ECDSA check: the hash, the key's serialized bytes and the signature. */
    uint256 EcdsaEntry(const uint256& sighash, const CPubKey& pubkey, std::span<const unsigned char> sig) const;
    /** The entry of a Schnorr check; never equal to an ECDSA entry of the same data. */
    uint256 SchnorrEntry(const uint256& sighash, const XOnlyPubKey& pubkey, std::span<const unsigned char> sig) const;

    /** Whether the entry is held; with erase its slot may be reused. */
    bool Lookup(const uint256& entry, bool erase) const;
    void Store(const uint256& entry);

    /** Slots of the table, for reporting. */
    uint32_t SlotCount() const { return valid_signatures.SlotCount(); }

private:
    static uint256 Finish(SHA256Hasher hasher, const uint256& sighash, std::span<const unsigned char> key,
                          std::span<const unsigned char> sig);

    SHA256Hasher ecdsa_hasher;
    SHA256Hasher schnorr_hasher;
    CuckooSet valid_signatures;
    mutable std::shared_mutex lock;
};

/** The signature checker of block and pool validation: answers from the
 *  cache when it can, and with store set adds the signatures it verified.
 *  Without store it only reads, marking each hit erasable, since a check
 *  that will not come again should not keep entries alive. Never caches a
 *  failure. The cache is borrowed and must outlive the checker. */
class CachingTransactionSignatureChecker : public TransactionSignatureChecker
{
public:
    CachingTransactionSignatureChecker(const CTransaction* tx, unsigned int input_index, const CAmount& amount,
                                       const PrecomputedTransactionData* txdata, MissingDataBehavior mdb, bool store_verified,
                                       SignatureCache& cache)
        : TransactionSignatureChecker{tx, input_index, amount, txdata, mdb}, store{store_verified}, sig_cache{cache}
    {
    }

protected:
    bool VerifyEcdsa(std::span<const unsigned char> sig, const CPubKey& pubkey, const uint256& sighash) const override;
    bool VerifySchnorr(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey, const uint256& sighash) const override;

private:
    const bool store;
    SignatureCache& sig_cache;
};

/** The signature cache and the script execution cache, which remembers
 *  transactions whose inputs all verified under given flags. The script
 *  execution cache has no lock: its users hold cs_main. */
class ValidationCache
{
public:
    /** Builds the signature cache, then sizes the script execution cache;
     *  each logs the size it got. */
    ValidationCache(uint64_t script_execution_cache_bytes, uint64_t signature_cache_bytes);

    ValidationCache(const ValidationCache&) = delete;
    ValidationCache& operator=(const ValidationCache&) = delete;

    /** The script execution cache's entry of a transaction under flags. */
    uint256 ScriptExecutionCacheEntry(const Wtxid& wtxid, script_verify_flags flags) const;

    /** Primed with the salt twice; copy it, never change it. */
    SHA256Hasher script_cache_hasher;
    CuckooSet script_cache;
    SignatureCache sig_cache;
};

#endif // QUENDAL_SCRIPT_SIGCACHE_H
