/*
 * Checks the rules that accept or refuse signatures, public keys and lock values, looking at the
 * returned verdict and often at the error code too. Small byte strings are fed to the encoding
 * checks under chosen flags, where the flag set decides which rules apply. The transaction
 * checkers keep a pointer to a local transaction that the tests go on changing, so an expectation
 * depends on the fields assigned just before it. Two small checker classes at the end show which
 * calls a deferring checker passes on.
 */
#include <script/sigcheck.h>

#include <test/util/script_test_util.h>

#include <gtest/gtest.h>

#include <vector>

using Bytes = std::vector<unsigned char>;

namespace {

// A strict DER signature with one-byte R and S, plus a hash type.
Bytes Der(unsigned char r, unsigned char s, unsigned char hash_type = SIGHASH_ALL)
{
    // The length 0x06 covers two elements of three bytes (tag, length, value); the two header
    // bytes and the hash type are not counted, so the result is nine bytes long.
    return {0x30, 0x06, 0x02, 0x01, r, 0x02, 0x01, s, hash_type};
}

} // namespace

TEST(SigCheckTest, StrictDerEncoding)
{
    EXPECT_TRUE(IsValidDerEncoding(Der(1, 1)));
    // The parentheses select the count constructor: eight bytes, one fewer than the shortest
    // signature with its hash type.
    EXPECT_FALSE(IsValidDerEncoding(Bytes(8, 0x30)));
    // One byte over the limit: 2 header bytes, two elements of at most 2 + 33 bytes and the hash
    // type make 73.
    Bytes too_long(74, 0);
    EXPECT_FALSE(IsValidDerEncoding(too_long));
    struct Case {
        Bytes sig;
        bool valid;
    };
    // The one valid row needs its leading zero because 0x81 alone would read as negative; before
    // 0x01 the same zero is refused as padding.
    const std::vector<Case> cases{
        {{0x31, 0x06, 0x02, 0x01, 1, 0x02, 0x01, 1, 1}, false},      // not a sequence
        {{0x30, 0x07, 0x02, 0x01, 1, 0x02, 0x01, 1, 1}, false},      // wrong total
        {{0x30, 0x06, 0x03, 0x01, 1, 0x02, 0x01, 1, 1}, false},      // R not an integer
        {{0x30, 0x06, 0x02, 0x00, 1, 0x02, 0x02, 1, 1}, false},      // empty R
        {{0x30, 0x06, 0x02, 0x01, 0x81, 0x02, 0x01, 1, 1}, false},   // negative R
        {{0x30, 0x07, 0x02, 0x02, 0x00, 0x01, 0x02, 0x01, 1, 1}, false}, // padded R
        {{0x30, 0x07, 0x02, 0x02, 0x00, 0x81, 0x02, 0x01, 1, 1}, true},
        {{0x30, 0x06, 0x02, 0x01, 1, 0x03, 0x01, 1, 1}, false},      // S not an integer
        {{0x30, 0x06, 0x02, 0x01, 1, 0x02, 0x01, 0x81, 1}, false},   // negative S
        {{0x30, 0x07, 0x02, 0x01, 1, 0x02, 0x02, 0x00, 0x01, 1}, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(IsValidDerEncoding(cases[i].sig), cases[i].valid) << i;
}

TEST(SigCheckTest, SignatureAndKeyEncodingRules)
{
    ScriptError_t err{SERR_OK};
    const script_verify_flags all{~uint64_t{0}};
    // An empty signature passes under any flags, since scripts use it to fail a check on purpose.
    EXPECT_TRUE(ValidateSignatureEncoding({}, all, &err));
    EXPECT_FALSE(ValidateSignatureEncoding(Bytes{1, 2, 3}, SCRIPT_VERIFY_DERSIG, &err));
    EXPECT_EQ(err, SERR_SIG_DER);
    EXPECT_TRUE(ValidateSignatureEncoding(Bytes{1, 2, 3}, 0, &err));
    // After the 0x80 bit is masked off, the base type must be 1, 2 or 3; here it is 0, 4 and 0.
    for (unsigned char bad : {0x00, 0x04, 0x80}) {
        EXPECT_FALSE(ValidateSignatureEncoding(Der(1, 1, bad), SCRIPT_VERIFY_STRICTENC, &err));
        EXPECT_EQ(err, SERR_SIG_HASHTYPE);
    }
    for (unsigned char good : {0x01, 0x02, 0x03, 0x81, 0x82, 0x83}) EXPECT_TRUE(ValidateSignatureEncoding(Der(1, 1, good), SCRIPT_VERIFY_STRICTENC, &err));
    // S above half the order.
    Bytes high{0x30, 0x25, 0x02, 0x01, 0x01, 0x02, 0x20};
    // The leading 0x7f keeps S positive, and with 31 bytes of 0xff it fills the declared 0x20
    // bytes.
    high.push_back(0x7f);
    for (int i = 0; i < 31; ++i) high.push_back(0xff);
    high.push_back(SIGHASH_ALL);
    // 7 + 32 + 1 bytes make 40, and 40 - 3 gives 37, which is 0x25.
    high[1] = static_cast<unsigned char>(high.size() - 3);
    EXPECT_TRUE(ValidateSignatureEncoding(high, SCRIPT_VERIFY_DERSIG, &err));
    EXPECT_FALSE(ValidateSignatureEncoding(high, SCRIPT_VERIFY_LOW_S, &err));
    EXPECT_EQ(err, SERR_SIG_HIGH_S);

    Bytes hybrid(65, 1);
    hybrid[0] = 0x06;
    EXPECT_TRUE(CPubKey{hybrid}.IsValid());
    EXPECT_FALSE(ValidatePubKeyEncoding(hybrid, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, &err));
    EXPECT_EQ(err, SERR_PUBKEYTYPE);
    Bytes uncompressed(65, 1);
    uncompressed[0] = 0x04;
    // The compressed-key flag has no effect under BASE; the same key fails once the version is
    // WITNESS_V0.
    EXPECT_TRUE(ValidatePubKeyEncoding(uncompressed, SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SigVersion::BASE, &err));
    EXPECT_FALSE(ValidatePubKeyEncoding(uncompressed, SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SigVersion::WITNESS_V0, &err));
    EXPECT_EQ(err, SERR_WITNESS_PUBKEYTYPE);
    EXPECT_TRUE(ValidatePubKeyEncoding(Bytes{5}, 0, SigVersion::BASE, &err));
}

TEST(SigCheckTest, LockTimeAndSequenceRules)
{
    CMutableTransaction tx;
    tx.vin.resize(1);
    tx.vin[0].nSequence = 0;
    // From 500000000 upwards a lock time is a timestamp, below it a block height, and the two
    // kinds never compare.
    tx.nLockTime = 500000000;
    const MutableTransactionSignatureChecker checker{&tx, 0, 0, nullptr, MissingDataBehavior::RETURN_FALSE};
    EXPECT_FALSE(checker.CheckLockTime(ScriptNum{499999999})) << "height against time";
    EXPECT_TRUE(checker.CheckLockTime(ScriptNum{500000000}));
    EXPECT_FALSE(checker.CheckLockTime(ScriptNum{500000001}));
    tx.vin[0].nSequence = CTxIn::SEQUENCE_FINAL;
    EXPECT_FALSE(checker.CheckLockTime(ScriptNum{500000000})) << "a final input disables the lock time";

    tx.vin[0].nSequence = 10;
    // Relative locks need transaction version 2 or higher.
    tx.version = 1;
    EXPECT_FALSE(checker.CheckSequence(ScriptNum{10}));
    tx.version = 0xffffffff;
    EXPECT_TRUE(checker.CheckSequence(ScriptNum{10})) << "the version is compared unsigned";
    tx.version = 2;
    EXPECT_TRUE(checker.CheckSequence(ScriptNum{10}));
    EXPECT_FALSE(checker.CheckSequence(ScriptNum{11}));
    // Bit 0x00400000 selects time units and the low 16 bits hold the value 10, so a time lock of 5
    // is met but a block lock is not.
    tx.vin[0].nSequence = 0x0040000a;
    EXPECT_FALSE(checker.CheckSequence(ScriptNum{10})) << "blocks against time";
    EXPECT_TRUE(checker.CheckSequence(ScriptNum{0x00400005}));
    // The top bit switches relative locking off for the input, so even a lock of 0 fails.
    tx.vin[0].nSequence = 0x80000000;
    EXPECT_FALSE(checker.CheckSequence(ScriptNum{0}));
}

TEST(SigCheckDeathTest, MissingDataAndSchnorrSizes)
{
    CMutableTransaction tx;
    tx.vin.resize(1);
    const MutableTransactionSignatureChecker no_amount{&tx, 0, -1, nullptr, MissingDataBehavior::RETURN_FALSE};
    Bytes key(33, 2);
    EXPECT_FALSE(no_amount.CheckEcdsaSignature(Der(1, 1), key, CScript(), SigVersion::WITNESS_V0));
    EXPECT_FALSE(no_amount.CheckEcdsaSignature({}, key, CScript(), SigVersion::BASE));
    // A key starting with 4 must be 65 bytes long, so 33 bytes are not a valid key.
    EXPECT_FALSE(no_amount.CheckEcdsaSignature(Der(1, 1), Bytes(33, 4), CScript(), SigVersion::BASE));

    ScriptExecutionContext ctx;
    ScriptError_t err{SERR_OK};
    const Bytes xkey(32, 1);
    EXPECT_FALSE(no_amount.CheckSchnorrSignature(Bytes(63, 1), xkey, SigVersion::TAPROOT, ctx, &err));
    EXPECT_EQ(err, SERR_SCHNORR_SIG_SIZE);
    // The default hash type 0 must be left out, giving 64 bytes; spelling it out is an error.
    Bytes sig65(65, 1);
    sig65.back() = 0;
    EXPECT_FALSE(no_amount.CheckSchnorrSignature(sig65, xkey, SigVersion::TAPROOT, ctx, &err));
    EXPECT_EQ(err, SERR_SCHNORR_SIG_HASHTYPE);
    // Clears the previous error so that the next check can show err is left untouched.
    err = SERR_OK;
    EXPECT_FALSE(no_amount.CheckSchnorrSignature(Bytes(64, 1), xkey, SigVersion::TAPROOT, ctx, &err));
    EXPECT_EQ(err, SERR_OK) << "missing data sets no error";

    const MutableTransactionSignatureChecker aborting{&tx, 0, -1, nullptr, MissingDataBehavior::ABORT};
    EXPECT_DEATH(aborting.CheckEcdsaSignature(Der(1, 1), key, CScript(), SigVersion::WITNESS_V0), "Missing data");
}

namespace {

class CountingChecker : public BaseSignatureChecker
{
public:
    mutable int calls{0};
    // Counts, then answers; the differing results of the two lock checks reveal a mixed-up
    // forward.
    bool CheckLockTime(const ScriptNum&) const override { return ++calls, true; }
    bool CheckSequence(const ScriptNum&) const override { return ++calls, false; }
    bool CheckSchnorrSignature(std::span<const unsigned char>, std::span<const unsigned char>, SigVersion,
                               ScriptExecutionContext&, ScriptError_t*) const override
    {
        return ++calls, true;
    }
};

class EcdsaOnlyChecker : public DeferringSignatureChecker
{
public:
    using DeferringSignatureChecker::DeferringSignatureChecker;
    bool CheckEcdsaSignature(std::span<const unsigned char>, std::span<const unsigned char>, const CScript&, SigVersion) const override
    {
        return true;
    }
};

} // namespace

TEST(SigCheckTest, DeferringCheckerForwardsAllButEcdsa)
{
    const CountingChecker inner;
    const EcdsaOnlyChecker outer{inner};
    ScriptExecutionContext ctx;
    EXPECT_TRUE(outer.CheckLockTime(ScriptNum{1}));
    EXPECT_FALSE(outer.CheckSequence(ScriptNum{1}));
    EXPECT_TRUE(outer.CheckSchnorrSignature({}, {}, SigVersion::TAPROOT, ctx, nullptr));
    EXPECT_EQ(inner.calls, 3);
    // The wrapped checker inherits a refusing ECDSA check, so true can come only from the
    // override.
    EXPECT_TRUE(outer.CheckEcdsaSignature({}, {}, CScript(), SigVersion::BASE));
    EXPECT_FALSE(BaseSignatureChecker{}.CheckEcdsaSignature({}, {}, CScript(), SigVersion::BASE));
}
