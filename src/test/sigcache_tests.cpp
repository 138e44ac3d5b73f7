/*
 * Checks the signature and script execution caches: how a budget in MiB becomes table slots, what
 * an entry depends on, and when the checker stores or trusts one. An entry is a salted hash of the
 * checked data, so it must be computed by the same cache that it is stored in or looked up from.
 * The checker tests call the verification methods directly and then look into the cache to see
 * what they left there.
 */
#include <script/sigcache.h>

#include <test/util/log_to_stderr.h>
#include <test/util/p2wpkh_spend.h>
#include <test/util/test_signer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/** Reaches the checker's signature verification directly. */
class ExposedChecker : public CachingTransactionSignatureChecker
{
public:
    using CachingTransactionSignatureChecker::CachingTransactionSignatureChecker;
    using CachingTransactionSignatureChecker::VerifyEcdsa;
    using CachingTransactionSignatureChecker::VerifySchnorr;
};

/** One real ECDSA and one real Schnorr signature over a fixed hash. */
struct Signatures {
    // Members are initialized in the order of declaration, so key and hash must stay above the
    // keys and signatures made from them.
    test::TestSigner key{5};
    uint256 hash{uint8_t{42}};
    CPubKey pub{key.PubKey()};
    XOnlyPubKey xonly{key.XOnly()};
    Bytes ecdsa{key.SignDer(hash)};
    Bytes schnorr{key.SignSchnorr(hash)};
};

/** An entry whose eight candidate slots are all slot c of n. */
uint256 PinnedTo(uint32_t c, uint32_t n)
{
    // This is c * 2^32 / n rounded up, the smallest word w for which (w * n) >> 32 is c. For c = 3
    // and n = 10 it is 1288490189; times 10 that is 12884901890, and shifting by 32 gives 3. The
    // caller must keep c below n, or w would not fit 32 bits.
    const uint32_t w{static_cast<uint32_t>(((uint64_t{c} << 32) + n - 1) / n)};
    uint256 e;
    // Repeats the four bytes of w, lowest first, so the 32 bytes hold the same word eight times.
    for (size_t i = 0; i < 32; ++i) e.data()[i] = static_cast<uint8_t>(w >> (8 * (i % 4)));
    return e;
}

} // namespace

TEST(SigCache, MaxSigCacheSizeGivesEachCacheHalfAndSaturates)
{
    struct Case {
        int64_t mib;
        uint64_t bytes;
    };
    // A budget of 32 MiB gives each cache 16 * 2^20 = 16777216 bytes. Negative values count as 0,
    // and values above the maximum give the same 2^37 bytes as the maximum itself.
    for (const Case& c : {Case{32, 16777216}, Case{0, 0}, Case{-5, 0}, Case{1, 524288},
                          Case{std::numeric_limits<int64_t>::min(), 0}, Case{MAX_SIG_CACHE_MIB, uint64_t{1} << 37},
                          Case{MAX_SIG_CACHE_MIB + 1, uint64_t{1} << 37},
                          // Would wrap to 0 bytes if scaled unchecked.
                          Case{int64_t{1} << 45, uint64_t{1} << 37},
                          Case{std::numeric_limits<int64_t>::max(), uint64_t{1} << 37}}) {
        EXPECT_EQ(ValidationCacheBytesForMiB(c.mib), c.bytes) << c.mib;
    }
    // The largest budget still fits a table: 2^32 slots, capped to 2^32 - 1.
    EXPECT_EQ(ValidationCacheBytesForMiB(MAX_SIG_CACHE_MIB) / 32, uint64_t{1} << 32);
    // Ties the two default constants together, so that changing one without the other fails here.
    EXPECT_EQ(ValidationCacheBytesForMiB(DEFAULT_MAX_SIG_CACHE_MIB), DEFAULT_SIGNATURE_CACHE_BYTES);
}

TEST(SigCache, EntriesDependOnKindSaltAndEveryInput)
{
    const Signatures s;
    // The caches have the same size, so different entries for the same input can only come from
    // the salt.
    SignatureCache one{1 << 10}, two{1 << 10};
    const uint256 e{one.EcdsaEntry(s.hash, s.pub, s.ecdsa)};
    EXPECT_EQ(e, one.EcdsaEntry(s.hash, s.pub, s.ecdsa));
    EXPECT_NE(e, two.EcdsaEntry(s.hash, s.pub, s.ecdsa)); // a fresh salt per cache
    // The very same bytes after the salt under both kinds: the 33-byte key
    // split into a 32-byte key and the first byte of the signature.
    const Bytes pub(s.pub.begin(), s.pub.end());
    // Moving the last key byte to the front of the signature keeps the joined bytes identical, so
    // only the separation by signature kind can make the two entries differ.
    Bytes shifted_sig{pub.back()};
    shifted_sig.insert(shifted_sig.end(), s.ecdsa.begin(), s.ecdsa.end());
    const XOnlyPubKey head{std::span{pub.data(), 32}};
    EXPECT_NE(e, one.SchnorrEntry(s.hash, head, shifted_sig));
    Bytes sig2{s.ecdsa};
    sig2.back() ^= 1;
    EXPECT_NE(e, one.EcdsaEntry(s.hash, s.pub, sig2));
    EXPECT_NE(e, one.EcdsaEntry(uint256{uint8_t{43}}, s.pub, s.ecdsa));
    EXPECT_NE(e, one.EcdsaEntry(s.hash, s.key.PubKey(false), s.ecdsa));
}

TEST(SigCache, LookupWithEraseKeepsTheEntryFindable)
{
    SignatureCache cache{1 << 12};
    const uint256 e{cache.EcdsaEntry(uint256{uint8_t{1}}, test::TestSigner{1}.PubKey(), Bytes{1, 2, 3})};
    EXPECT_FALSE(cache.Lookup(e, false));
    cache.Store(e);
    // Erasing only marks the slot as free to reuse; the entry is still found until another one
    // overwrites it, hence the repeated lookups.
    EXPECT_TRUE(cache.Lookup(e, true));
    EXPECT_TRUE(cache.Lookup(e, true));
    EXPECT_TRUE(cache.Lookup(e, false));
}

TEST(SigCache, CheckerStoresOnlyVerifiedSignaturesAndOnlyWhenAsked)
{
    const Signatures s;
    const test::P2wpkhSpend spend{1};
    Bytes bad_ecdsa{s.ecdsa};
    // The third byte from the end lies inside the last integer of the DER signature, so the
    // encoding stays well formed and it is the signature check that fails.
    bad_ecdsa[bad_ecdsa.size() - 3] ^= 0x01;
    Bytes bad_schnorr{s.schnorr};
    bad_schnorr[5] ^= 0x01;
    struct Case {
        bool schnorr, store, valid, expect_stored;
    };
    for (const Case& c : {Case{false, true, true, true}, Case{false, false, true, false}, Case{false, true, false, false},
                          Case{true, true, true, true}, Case{true, false, true, false}, Case{true, true, false, false}}) {
        // A new cache for each case means that the first verification cannot be answered by an
        // earlier one.
        SignatureCache cache{1 << 12};
        // The spend is there to construct the checker; the hash to verify is passed to the call
        // directly.
        const ExposedChecker checker{&spend.tx, 0, test::P2wpkhSpend::AMOUNT, &spend.txdata, MissingDataBehavior::ABORT, c.store, cache};
        const Bytes& sig{c.schnorr ? (c.valid ? s.schnorr : bad_schnorr) : (c.valid ? s.ecdsa : bad_ecdsa)};
        const uint256 entry{c.schnorr ? cache.SchnorrEntry(s.hash, s.xonly, sig) : cache.EcdsaEntry(s.hash, s.pub, sig)};
        auto verify = [&] {
            return c.schnorr ? checker.VerifySchnorr(sig, s.xonly, s.hash) : checker.VerifyEcdsa(sig, s.pub, s.hash);
        };
        const auto label{testing::Message() << "schnorr " << c.schnorr << " store " << c.store << " valid " << c.valid};
        EXPECT_EQ(verify(), c.valid) << label;
        // Looks up without erasing, so the check does not alter the entry before the second
        // verification.
        EXPECT_EQ(cache.Lookup(entry, false), c.expect_stored) << label;
        // A failure is verified, and fails, again.
        EXPECT_EQ(verify(), c.valid) << label;
    }
}

TEST(SigCache, CheckerTrustsAHitAndMarksItErasableOnlyWithoutStore)
{
    // A cached entry for a signature that does not verify shows that a hit
    // skips verification.
    const Signatures s;
    const test::P2wpkhSpend spend{1};
    // The same 64 bytes serve for both kinds; neither check would accept them, so a true result
    // can only come from the cache.
    const Bytes forged(64, 0x33);
    for (const bool schnorr : {false, true}) {
        for (const bool store : {true, false}) {
            SignatureCache cache{uint64_t{1} << 20};
            const uint256 entry{schnorr ? cache.SchnorrEntry(s.hash, s.xonly, forged) : cache.EcdsaEntry(s.hash, s.pub, forged)};
            cache.Store(entry);
            const ExposedChecker checker{&spend.tx, 0, test::P2wpkhSpend::AMOUNT, &spend.txdata, MissingDataBehavior::ABORT, store, cache};
            EXPECT_TRUE(schnorr ? checker.VerifySchnorr(forged, s.xonly, s.hash) : checker.VerifyEcdsa(forged, s.pub, s.hash));
            // A newcomer for the entry's slot overwrites it only if the hit
            // made the slot erasable; otherwise the entry moves aside.
            CuckooSet shape;
            // Needs the same slot count as the cache, since an entry's candidate slots depend on
            // the size of the table.
            shape.SetSlots(cache.SlotCount());
            // Relies on the entry sitting in its first candidate slot, as the table was empty. The
            // newcomer has that slot as its only candidate, so it must displace or overwrite what
            // is there.
            cache.Store(PinnedTo(shape.CandidatesOf(entry)[0], cache.SlotCount()));
            // With store the entry must survive the newcomer; without it the hit has given the
            // slot up and the entry is gone. The expected result is therefore store itself.
            EXPECT_EQ(cache.Lookup(entry, false), store) << "schnorr " << schnorr << " store " << store;
        }
    }
}

TEST(SigCache, ScriptExecutionEntriesDependOnFlagsAndSalt)
{
    // Equal sizes again leave the salt as the only difference between the two.
    const ValidationCache one{1 << 12, 1 << 12}, two{1 << 12, 1 << 12};
    const Wtxid w{Wtxid::FromUint256(uint256{uint8_t{9}})};
    const uint256 e{one.ScriptExecutionCacheEntry(w, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS)};
    EXPECT_EQ(e, one.ScriptExecutionCacheEntry(w, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS));
    EXPECT_NE(e, one.ScriptExecutionCacheEntry(w, SCRIPT_VERIFY_P2SH));
    // Bit 40 lies above the low 32 bits, so the entries would be equal if the flags were cut to 32
    // bits before hashing.
    EXPECT_NE(e, one.ScriptExecutionCacheEntry(w, (SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS) | (uint64_t{1} << 40)));
    EXPECT_NE(e, one.ScriptExecutionCacheEntry(Wtxid::FromUint256(uint256{uint8_t{8}}), SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS));
    EXPECT_NE(e, two.ScriptExecutionCacheEntry(w, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS));
}

// Runs the cache setup in a child process, where the log can go to stderr and be matched by the
// death test.
class SigCacheLog : public ::testing::Test
{
protected:
    [[noreturn]] static void LogSizesAndExit(int64_t mib)
    {
        StartLoggingToStderr();
        const uint64_t bytes{ValidationCacheBytesForMiB(mib)};
        const ValidationCache caches{bytes, bytes};
        // Ends the child at once, without running destructors; the exit code tells the parent
        // whether both caches got the same number of slots.
        std::_Exit(caches.sig_cache.SlotCount() == caches.script_cache.SlotCount() ? 0 : 1);
    }

    // The threadsafe style starts the test program anew for the child instead of only forking. The
    // flag is global, so TearDown sets it to "fast" for the tests that follow.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void TearDown() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(SigCacheLog, ReportsTheSizeEachCacheGot)
{
    struct Case {
        int64_t mib;
        const char* expected;
    };
    // Entries take 32 bytes: 16777216 / 32 = 524288. A budget of 1 MiB leaves 524288 bytes per
    // cache, logged as 0 MiB because the size is rounded down, yet enough for 16384 entries. A
    // budget of 0 still yields a table of 2.
    for (const Case& c : {Case{32, "Using 16 MiB out of 16 MiB requested for signature cache, able to store 524288 elements\n"
                                   "Using 16 MiB out of 16 MiB requested for script execution cache, able to store 524288 elements\n"},
                          Case{0, "Using 0 MiB out of 0 MiB requested for signature cache, able to store 2 elements\n"
                                  "Using 0 MiB out of 0 MiB requested for script execution cache, able to store 2 elements\n"},
                          Case{1, "Using 0 MiB out of 0 MiB requested for signature cache, able to store 16384 elements\n"
                                  "Using 0 MiB out of 0 MiB requested for script execution cache, able to store 16384 elements\n"}}) {
        // The expected text is used as a pattern searched for in the child's stderr, so other log
        // output around it does no harm.
        EXPECT_EXIT(LogSizesAndExit(c.mib), ::testing::ExitedWithCode(0), c.expected)
            << c.mib;
    }
}
