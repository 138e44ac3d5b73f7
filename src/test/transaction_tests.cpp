/*
 * Checks how transactions are serialized, hashed, printed, summed and measured. Helpers build a
 * small fixed transaction, turn it into bytes and read it back, so most tests compare bytes or ids
 * from two separate routes. The serialization parameter decides whether witness data is written
 * and whether a zero input count is read as the marker of the extended form; several tests turn on
 * that ambiguity.
 */
#include <primitives/transaction.h>

#include <crypto/sha256.h>
#include <memusage.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// All 32 bytes are the same, so the printed hash does not depend on byte order.
Txid TxidOf(uint8_t b)
{
    uint256 h;
    for (auto& x : h) x = b;
    return Txid::FromUint256(h);
}

// Both variants spend the same outputs, but the 71-byte push sits in the first input's witness or
// in its scriptSig, so their txids differ. The second input has neither, which leaves an empty
// witness stack beside a filled one.
CMutableTransaction TwoInTwoOut(bool witness)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(TxidOf(0x11), 0, CScript(), 0xfffffffe);
    mtx.vin.emplace_back(TxidOf(0x22), 3);
    CScript spk;
    spk << OP_0 << Bytes(20, 0x33);
    mtx.vout.emplace_back(150'000'000, spk);
    mtx.vout.emplace_back(42, spk);
    mtx.nLockTime = 500;
    if (witness) {
        mtx.vin[0].scriptWitness.stack = {Bytes(71, 0x30), Bytes(33, 0x02)};
    } else {
        mtx.vin[0].scriptSig << Bytes(71, 0x30);
    }
    return mtx;
}

template <typename T>
Bytes Ser(const TransactionSerParams& params, const T& tx)
{
    DataStream ds;
    ds << params(tx);
    const auto* p = reinterpret_cast<const uint8_t*>(ds.data());
    return Bytes(p, p + ds.size());
}

// Hashes with the bare hasher, so the expected ids do not come from the transaction classes under
// test.
uint256 IndependentSha256d(const Bytes& b)
{
    uint256 once, twice;
    SHA256Hasher().Write(b.data(), b.size()).Finalize(once.data());
    SHA256Hasher().Write(once.data(), 32).Finalize(twice.data());
    return twice;
}

// Input must be consumed to its last byte, otherwise the calling test fails. Malformed input
// leaves as an exception, which ReadError turns into text.
CMutableTransaction Read(const TransactionSerParams& params, const Bytes& b)
{
    DataStream ds{std::as_bytes(std::span{b})};
    CMutableTransaction mtx;
    ds >> params(mtx);
    EXPECT_TRUE(ds.empty());
    return mtx;
}

// Returns an empty string when the read succeeds. Without the category text find gives npos, and
// substr then keeps the whole message.
std::string ReadError(const Bytes& b)
{
    try {
        Read(TX_WITH_WITNESS, b);
    } catch (const std::ios_base::failure& e) {
        // The library appends its category text to the message.
        const std::string what = e.what();
        return what.substr(0, what.find(": iostream error"));
    }
    return "";
}

} // namespace

TEST(Transaction, IdsMatchIndependentDoubleSha256)
{
    const CTransaction plain{TwoInTwoOut(false)};
    const CTransaction wit{TwoInTwoOut(true)};
    EXPECT_FALSE(plain.HasWitnessData());
    EXPECT_TRUE(wit.HasWitnessData());
    // The txid leaves the witness out and the witness hash covers it, so the two agree only for a
    // transaction without witness data.
    EXPECT_EQ(plain.GetHash().ToUint256(), IndependentSha256d(Ser(TX_NO_WITNESS, plain)));
    EXPECT_EQ(plain.GetWitnessHash().ToUint256(), plain.GetHash().ToUint256());
    EXPECT_EQ(wit.GetHash().ToUint256(), IndependentSha256d(Ser(TX_NO_WITNESS, wit)));
    EXPECT_EQ(wit.GetWitnessHash().ToUint256(), IndependentSha256d(Ser(TX_WITH_WITNESS, wit)));
    EXPECT_NE(wit.GetWitnessHash().ToUint256(), wit.GetHash().ToUint256());
    EXPECT_EQ(TwoInTwoOut(true).ComputeTxid(), wit.GetHash());
}

TEST(Transaction, RoundTripsWithAndWithoutWitness)
{
    const CMutableTransaction wit = TwoInTwoOut(true);
    const Bytes ext = Ser(TX_WITH_WITNESS, wit);
    ASSERT_GE(ext.size(), 6U);
    // The version fills bytes 0 to 3. A plain form has its input count at byte 4, where a zero
    // announces the extended form.
    EXPECT_EQ(ext[4], 0x00); // marker
    EXPECT_EQ(ext[5], 0x01); // flag
    const CTransaction back{Read(TX_WITH_WITNESS, ext)};
    EXPECT_EQ(back.GetWitnessHash(), CTransaction{wit}.GetWitnessHash());
    EXPECT_EQ(back.vin[0].scriptWitness, wit.vin[0].scriptWitness);
    EXPECT_EQ(back.ComputeTotalSize(), ext.size());

    const Bytes stripped = Ser(TX_NO_WITNESS, wit);
    const CMutableTransaction noexit = Read(TX_NO_WITNESS, stripped);
    EXPECT_FALSE(noexit.HasWitnessData());
    // Dropping the witness must not change the txid.
    EXPECT_EQ(noexit.ComputeTxid(), back.GetHash());
    EXPECT_LT(stripped.size(), ext.size());

    // Empty witness stacks are written plain even when witness is allowed.
    const CMutableTransaction plain = TwoInTwoOut(false);
    EXPECT_EQ(Ser(TX_WITH_WITNESS, plain), Ser(TX_NO_WITNESS, plain));
    EXPECT_EQ(CTransaction{Read(TX_WITH_WITNESS, Ser(TX_WITH_WITNESS, plain))}.GetHash(), plain.ComputeTxid());

    // The shared form serializes the same way.
    DataStream ds;
    const CTransactionRef ref = MakeTransactionRef(wit);
    ds << TX_WITH_WITNESS(ref);
    CTransactionRef again;
    ds >> TX_WITH_WITNESS(again);
    EXPECT_EQ(again->GetWitnessHash(), ref->GetWitnessHash());
}

TEST(Transaction, RefusesMalformedExtendedForms)
{
    // version, marker 0, flag, one input, one output, [witness], lock time
    auto build = [](uint8_t flag, bool with_item) {
        // Seven bytes up to the input count, then a 32-byte hash. The next ten are the output
        // index (4), an empty script (1), the sequence (4) and the output count (1). An output of
        // value 1 with an empty script takes nine.
        Bytes b{2, 0, 0, 0, 0x00, flag, 1};
        b.insert(b.end(), 32, 0x44);
        b.insert(b.end(), {0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 1});
        b.insert(b.end(), {1, 0, 0, 0, 0, 0, 0, 0, 0});
        // Bit 0 of the flag announces witness stacks, so flag 2 is followed directly by the lock
        // time, while flag 3 carries a stack and an unknown bit.
        if (flag & 1) {
            if (with_item) {
                // One stack item of length 1; the other branch writes a stack of zero items.
                b.insert(b.end(), {1, 1, 0xaa});
            } else {
                b.push_back(0);
            }
        }
        b.insert(b.end(), {0, 0, 0, 0});
        return b;
    };
    EXPECT_EQ(ReadError(build(1, false)), "Superfluous witness record");
    EXPECT_EQ(ReadError(build(2, false)), "Unknown transaction optional data");
    // Flag 3 gives either error: with an item the leftover bit 2 is refused, while with an empty
    // stack the superfluous witness is noticed first.
    EXPECT_EQ(ReadError(build(3, true)), "Unknown transaction optional data");
    EXPECT_EQ(ReadError(build(3, false)), "Superfluous witness record");
    EXPECT_EQ(ReadError(build(1, true)), "");
    Bytes cut = build(1, true);
    // Leaves three of the lock time's four bytes.
    cut.pop_back();
    EXPECT_EQ(ReadError(cut), "DataStream::read(): end of data");
}

TEST(Transaction, NoInputsIsAmbiguousWithWitnessAllowed)
{
    CMutableTransaction mtx;
    mtx.vout.emplace_back(5, CScript());
    mtx.nLockTime = 0x01020304;
    // After the flag, the value's low byte 5 is taken as the input count. Only 12 bytes remain (7
    // of the value, 1 script length, 4 lock time), too few for the first 32-byte hash.
    Bytes b = Ser(TX_NO_WITNESS, mtx); // 02000000 00 01 ...
    // Witness allowed: the output count byte 1 is taken as the flag, which fails.
    EXPECT_EQ(ReadError(b), "DataStream::read(): end of data");

    // Output count 0: reads as no outputs and the next four bytes as the lock time.
    const Bytes zero{2, 0, 0, 0, 0, 0, 4, 3, 2, 1};
    DataStream ds{std::as_bytes(std::span{zero})};
    CMutableTransaction got;
    ds >> TX_WITH_WITNESS(got);
    EXPECT_TRUE(got.vin.empty());
    EXPECT_TRUE(got.vout.empty());
    EXPECT_EQ(got.nLockTime, 0x01020304U);
    EXPECT_EQ(ds.size(), 0U);

    // Without witness, the extended form is misread: marker = no inputs, flag = one output.
    const Bytes ext = Ser(TX_WITH_WITNESS, TwoInTwoOut(true));
    DataStream misread{std::as_bytes(std::span{ext})};
    CMutableTransaction wrong;
    try {
        // Here the input count 2 and seven bytes of 0x11 become the value, the next 0x11 a script
        // length of 17, and four more the lock time. That is 29 of the hash's 32 bytes, so the
        // read ends with data left over.
        misread >> TX_NO_WITNESS(wrong);
        EXPECT_TRUE(wrong.vin.empty());
        EXPECT_EQ(wrong.vout.size(), 1U);
    } catch (const std::ios_base::failure&) {
        // a misread that runs into bad lengths is fine too
    }
}

TEST(Transaction, DebugTexts)
{
    CMutableTransaction mtx;
    CScript coinbase_sig;
    coinbase_sig << Bytes(30, 0xab);
    // A default outpoint is the null one, with index 4294967295, and as the sole input it makes
    // this a coinbase.
    mtx.vin.emplace_back(COutPoint(), coinbase_sig);
    mtx.vout.emplace_back(150'000'000, CScript() << OP_TRUE);
    const CTransaction tx{mtx};
    std::string ab30;
    for (int i = 0; i < 30; ++i) ab30 += "ab";
    // A coinbase script is printed whole: the push length 0x1e (30), then the 30 bytes. The
    // ordinary input below prints only the first 12 bytes of the same script, and shows its
    // sequence because 7 is not the final value.
    EXPECT_EQ(tx.vin[0].DebugString(), "CTxIn(COutPoint(0000000000, 4294967295), coinbase 1e" + ab30 + ")");
    EXPECT_EQ(tx.vout[0].DebugString(), "CTxOut(nValue=1.50000000, scriptPubKey=51)");

    const CTxIn spend(TxidOf(0xcd), 1, coinbase_sig, 7);
    EXPECT_EQ(spend.DebugString(), "CTxIn(COutPoint(cdcdcdcdcd, 1), scriptSig=1eababababababababababab, nSequence=7)");
    const std::string text = tx.DebugString();
    // Searching backwards from position 0 can match only there, so this tests the prefix.
    EXPECT_EQ(text.rfind("CTransaction(hash=" + tx.GetHash().ToHexString().substr(0, 10) +
                             ", ver=2, vin.size=1, vout.size=1, nLockTime=0)\n",
                         0),
              0U);
    EXPECT_NE(text.find("    CScriptWitness()\n"), std::string::npos);
    EXPECT_TRUE(tx.IsCoinBase());
}

TEST(Transaction, ValueOutChecksTheMoneyRange)
{
    CMutableTransaction mtx;
    mtx.vout.emplace_back(MAX_MONEY, CScript());
    EXPECT_EQ(CTransaction{mtx}.GetValueOut(), MAX_MONEY);
    // Each output is in range by itself; only the sum, MAX_MONEY + 1, is not.
    mtx.vout.emplace_back(1, CScript());
    try {
        CTransaction{mtx}.GetValueOut();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GetValueOut: value out of range");
    }
    mtx.vout = {CTxOut(-1, CScript())};
    EXPECT_THROW(CTransaction{mtx}.GetValueOut(), std::runtime_error);
}

TEST(Transaction, DynamicUsageCountsHeapBlocks)
{
    EXPECT_EQ(AllocationUsage(0), 0U);
    // These sizes fit a 16-byte overhead on top of the size rounded up to 16: 17 becomes 32 + 16 =
    // 48. Zero bytes need no block at all.
    EXPECT_EQ(AllocationUsage(1), 32U);
    EXPECT_EQ(AllocationUsage(16), 32U);
    EXPECT_EQ(AllocationUsage(17), 48U);
    const CTransaction tx{TwoInTwoOut(true)};
    // Counts capacity, not size, since that is what the heap holds. The terms are the two arrays,
    // the first input's stack and its two items; the second input's empty stack adds nothing.
    size_t expect = AllocationUsage(tx.vin.capacity() * sizeof(CTxIn)) +
                    AllocationUsage(tx.vout.capacity() * sizeof(CTxOut)) +
                    AllocationUsage(tx.vin[0].scriptWitness.stack.capacity() * sizeof(Bytes)) +
                    AllocationUsage(tx.vin[0].scriptWitness.stack[0].capacity()) +
                    AllocationUsage(tx.vin[0].scriptWitness.stack[1].capacity());
    EXPECT_EQ(TransactionDynamicUsage(tx), expect); // all scripts inline
}
