/*
 * Checks the serialized form of undo data, which holds the coins a block spent, grouped by
 * transaction. Single coins are compared with exact hex and read back; whole blocks make a round
 * trip. The remaining tests cover input that must be replaced or refused: an overlong script, a
 * cut stream and an excessive count.
 */
#include <undo.h>

#include <streams.h>
#include <test/util/hexbytes.h>
#include <test/util/stream_failure.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

namespace {

// A standard pay-to-pubkey-hash script whose 20 hash bytes all equal fill, so it takes the short
// script form and the tests can tell coins apart.
CScript P2PKH(unsigned char fill)
{
    return CScript() << OP_DUP << OP_HASH160 << Bytes(20, fill) << OP_EQUALVERIFY << OP_CHECKSIG;
}

std::string UndoHex(const Coin& coin)
{
    DataStream s;
    s << Using<TxInUndoFormatter>(coin);
    return test::ToHex(s.UnreadSpan());
}

} // namespace

TEST(UndoTest, CoinUndoFormByHeight)
{
    // code = height * 2 + coinbase, a legacy zero byte above height 0, then the
    // amount code (50 coins: 0x32) and the script code (kind 0, 20 bytes).
    struct Case {
        uint32_t height;
        bool coinbase;
        std::string hex;
    };
    // Height 100 with coinbase gives the code 201, which needs two bytes: 80 carries on, and (0 +
    // 1) * 128 + 0x49 is 201. Height 0 has no legacy byte, so its amount follows the code
    // directly.
    const Case cases[]{
        {0, false, "00" "32" "00" "0000000000000000000000000000000000000000"},
        {0, true, "01" "32" "00" "0000000000000000000000000000000000000000"},
        {1, false, "02" "00" "32" "00" "0000000000000000000000000000000000000000"},
        {100, true, "80" "49" "00" "32" "00" "0000000000000000000000000000000000000000"},
    };
    for (const Case& c : cases) {
        const Coin coin{CTxOut{50 * COIN, P2PKH(0)}, c.height, c.coinbase};
        EXPECT_EQ(UndoHex(coin), c.hex) << c.height;
        DataStream s{test::FromHex(c.hex)};
        Coin back;
        s >> Using<TxInUndoFormatter>(back);
        // Nothing may be left over, which shows that the reader skips the legacy byte exactly when
        // the writer adds it.
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(back.nHeight, c.height);
        EXPECT_EQ(back.IsCoinBase(), c.coinbase);
        EXPECT_EQ(back.out, coin.out);
    }
}

TEST(UndoTest, BlockUndoRoundTripsAndCountsItsSize)
{
    CBlockUndo undo;
    undo.vtxundo.resize(2);
    undo.vtxundo[0].vprevout.emplace_back(CTxOut{1, P2PKH(1)}, 5, true);
    undo.vtxundo[0].vprevout.emplace_back(CTxOut{123456789, CScript() << OP_TRUE}, 7, false);
    undo.vtxundo[1].vprevout.emplace_back(CTxOut{0, CScript() << OP_RETURN << Bytes(80, 9)}, 1 << 20, false);

    DataStream s;
    s << undo;
    // The computed size must match the bytes really written.
    EXPECT_EQ(GetSerializeSize(undo), s.size());
    EXPECT_EQ(std::to_integer<int>(s[0]), 2); // CompactSize count of transactions
    CBlockUndo back;
    s >> back;
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(back.vtxundo.size(), 2u);
    ASSERT_EQ(back.vtxundo[0].vprevout.size(), 2u);
    for (size_t t = 0; t < undo.vtxundo.size(); ++t) {
        for (size_t i = 0; i < undo.vtxundo[t].vprevout.size(); ++i) {
            const Coin& a = undo.vtxundo[t].vprevout[i];
            const Coin& b = back.vtxundo[t].vprevout[i];
            EXPECT_EQ(a.out, b.out);
            EXPECT_EQ(a.nHeight, b.nHeight);
            EXPECT_EQ(a.IsCoinBase(), b.IsCoinBase());
        }
    }
}

TEST(UndoTest, OverlongScriptBecomesReturnAndIsSkipped)
{
    // A raw script above 10,000 bytes is not loaded: it reads as OP_RETURN and
    // the bytes after it are still read correctly.
    CTxUndo undo;
    // One byte above the limit, so this is the shortest script that gets replaced.
    const Bytes nops(10'001, OP_NOP);
    undo.vprevout.emplace_back(CTxOut{5, CScript(nops.begin(), nops.end())}, 3, false);
    undo.vprevout.emplace_back(CTxOut{6, P2PKH(2)}, 4, false);
    DataStream s;
    s << undo;
    CTxUndo back;
    s >> back;
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(back.vprevout.size(), 2u);
    EXPECT_EQ(back.vprevout[0].out.scriptPubKey, CScript() << OP_RETURN);
    // Only the script is replaced; the amount is kept.
    EXPECT_EQ(back.vprevout[0].out.nValue, 5);
    EXPECT_EQ(back.vprevout[1].out, (CTxOut{6, P2PKH(2)}));
}

TEST(UndoTest, TruncatedOrOversizedUndoFails)
{
    CBlockUndo undo;
    undo.vtxundo.resize(1);
    undo.vtxundo[0].vprevout.emplace_back(CTxOut{1, P2PKH(1)}, 5, true);
    DataStream full;
    full << undo;
    // Lacks just the final byte, so the failure comes at the very end of the last coin.
    DataStream cut{full.UnreadSpan().first(full.size() - 1)};
    CBlockUndo back;
    EXPECT_STREAM_FAILURE(cut >> back, "DataStream::read(): end of data");

    // The prefix fe announces a four-byte little-endian count, here 0x02000001, one above the
    // largest size accepted. It fails on the count itself, before any transaction is read.
    DataStream huge{test::FromHex("fe01000002")}; // 33,554,433 transactions
    EXPECT_STREAM_FAILURE(huge >> back, "ReadCompactSize(): size too large");
}
