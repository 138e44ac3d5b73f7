/*
 * Checks the byte format of UTXO snapshots by serializing known values, comparing bytes at fixed
 * offsets and reading the same data back. The metadata tests go through two helpers, one that
 * turns a header into bytes and one that parses bytes and returns the error text, so damaged
 * copies of a good header can be matched against exact messages. Coin groups pass through a
 * temporary file, and the base block hash through a scratch directory.
 */
#include <node/utxo_snapshot.h>

#include <chainparams.h>
#include <coins.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/args_test_util.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

MessageStartChars RegtestMagic() { return CChainParams::ForRegtest({})->MessageStart(); }

std::vector<uint8_t> HeaderBytes(const node::SnapshotMetadata& metadata)
{
    DataStream s;
    s << metadata;
    std::vector<uint8_t> bytes;
    for (std::byte b : s) bytes.push_back(std::to_integer<uint8_t>(b));
    return bytes;
}

/** The error text of reading bytes as a header for this node's network. */
std::string ReadError(const std::vector<uint8_t>& bytes)
{
    // An empty result means that the read did not throw. Bytes left over after the header are not
    // looked at, so this cannot tell whether the input was longer than a header.
    DataStream s{std::span{reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}};
    node::SnapshotMetadata metadata{RegtestMagic()};
    try {
        s >> metadata;
    } catch (const std::ios_base::failure& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(SnapshotMetadata, HeaderIsFiftyOneBytesAndReadsBack)
{
    uint256 base;
    base.data()[0] = 0xab;
    const std::vector<uint8_t> bytes{HeaderBytes(node::SnapshotMetadata{RegtestMagic(), base, 1234})};
    ASSERT_EQ(bytes.size(), node::SNAPSHOT_HEADER_SIZE);
    // Five bytes of file magic and a two-byte version, low byte first, are followed by four bytes
    // of network magic, so the block hash starts at 5 + 2 + 4 = 11. The hash takes 32 bytes and
    // the coin count eight, which makes 51.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 7),
              (std::vector<uint8_t>{'u', 't', 'x', 'o', 0xff, 0x02, 0x00}));
    EXPECT_EQ(bytes[11], 0xab);

    DataStream s{std::span{reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}};
    node::SnapshotMetadata read{RegtestMagic()};
    s >> read;
    EXPECT_EQ(read.m_base_blockhash, base);
    EXPECT_EQ(read.m_coins_count, 1234u);
}

TEST(SnapshotMetadata, RefusesForeignMagicVersionsAndNetworks)
{
    const std::vector<uint8_t> good{HeaderBytes(node::SnapshotMetadata{RegtestMagic(), uint256{}, 1})};
    // Each call changes a fresh copy of the good header, so the cases do not add up. The copy
    // overwrites in place, so pos plus the replacement's length must stay within the header.
    const auto with{[&](size_t pos, std::vector<uint8_t> replacement) {
        std::vector<uint8_t> bytes{good};
        std::copy(replacement.begin(), replacement.end(), bytes.begin() + pos);
        return bytes;
    }};
    const MessageStartChars main_magic{CChainParams::ForMain()->MessageStart()};
    const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases{
        {with(4, {0xfe}), "Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot file or if "
                          "you are using an outdated snapshot format."},
        {with(5, {0x01, 0x00}), "Version of snapshot 1 does not match any of the supported versions."},
        {with(5, {0x03, 0x00}), "Version of snapshot 3 does not match any of the supported versions."},
        {with(7, {main_magic[0], main_magic[1], main_magic[2], main_magic[3]}),
         "The network of the snapshot (main) does not match the network of this node (regtest)."},
        {with(7, {0x01, 0x02, 0x03, 0x04}),
         "This snapshot has been created for an unrecognized network. This could be a custom signet, a new testnet or "
         "possibly caused by data corruption."},
    };
    for (const auto& [bytes, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(ReadError(bytes), message);
    }
    // Thirty bytes end 19 bytes into the block hash, after the magic, version and network have
    // passed, so here the read fails for lack of data.
    EXPECT_NE(ReadError({good.begin(), good.begin() + 30}), "");
}

TEST(SnapshotCoins, GroupsWriteTheStoredCoinFormAndReadBack)
{
    AutoFile file{std::tmpfile()};
    ASSERT_FALSE(file.IsNull());
    uint256 txid_bytes;
    txid_bytes.data()[0] = 7;
    const Txid txid{Txid::FromUint256(txid_bytes)};
    const CScript p2pkh{CScript() << OP_DUP << OP_HASH160 << std::vector<uint8_t>(20, 0x11) << OP_EQUALVERIFY
                                  << OP_CHECKSIG};
    const node::SnapshotCoins coins{{0, Coin{CTxOut{50 * COIN, p2pkh}, 100, true}},
                                    {2, Coin{CTxOut{1, CScript() << OP_TRUE}, 7, false}}};
    node::WriteSnapshotCoinGroup(file, txid, coins);

    file.seek(0, SEEK_SET);
    std::vector<std::byte> bytes(file.size());
    file.read(bytes);
    const auto at{[&](size_t i) { return std::to_integer<int>(bytes.at(i)); }};
    EXPECT_EQ(at(0), 7);
    EXPECT_EQ(at(32), 2);                       // coins in the group
    EXPECT_EQ(at(33), 0);                       // output index 0
    // The number is 100 * 2 + 1 = 201. Its low seven bits, 0x49, go in the last VarInt byte, and
    // the byte before holds (201 >> 7) - 1 = 0 plus the continuation bit 0x80.
    EXPECT_EQ(at(34), 0x80);                    // height 100, coinbase: 201 as a VarInt
    EXPECT_EQ(at(35), 0x49);
    // The amount is 5 followed by nine zeros in satoshis, which compresses to 1 + (5 - 1) * 10 + 9
    // = 50, or 0x32.
    EXPECT_EQ(at(36), 0x32);                    // 50 coins compressed
    EXPECT_EQ(at(37), 0x00);                    // key-hash script form, then the hash
    EXPECT_EQ(at(38 + 20), 2);                  // output index 2

    file.seek(0, SEEK_SET);
    const auto [read_txid, count]{node::ReadSnapshotCoinGroupHead(file)};
    EXPECT_EQ(read_txid, txid);
    ASSERT_EQ(count, 2u);
    for (const auto& [n, coin] : coins) {
        const auto [read_n, read_coin]{node::ReadSnapshotCoin(file)};
        EXPECT_EQ(read_n, n);
        EXPECT_EQ(read_coin.out, coin.out);
        EXPECT_EQ(read_coin.nHeight, coin.nHeight);
        EXPECT_EQ(read_coin.fCoinBase, coin.fCoinBase);
    }
}

TEST(SnapshotBaseBlockhash, ReadsTheStoredHashAndRefusesWhatIsNoRegularFile)
{
    const ScratchDirectory dir{"snapshot_base"};
    const uint256 hash{uint256::ONE};
    {
        DataStream s;
        s << hash;
        // The length is passed explicitly because the hash contains zero bytes, where a plain C
        // string would end.
        dir.Write("good/base_blockhash", std::string(reinterpret_cast<const char*>(s.data()), s.size()));
    }
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(dir.path() / "good"), hash);
    // A FIFO there once held the start-up for a writer.
    fs::create_directories(dir.path() / "fifo");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // blocking open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo" / "base_blockhash").c_str(), 0600), 0);
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(dir.path() / "fifo"), std::nullopt);
    fs::create_directories(dir.path() / "dir" / "base_blockhash");
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(dir.path() / "dir"), std::nullopt);
}
