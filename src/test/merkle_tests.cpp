/*
 * Checks merkle roots, merkle paths and block serialization against slow references built here
 * from plain double SHA-256. H joins two nodes, Leaf makes distinguishable leaves, and NaivePath
 * hashes whole levels to give the path that WalkMerklePath has to reproduce. The later tests use
 * Tx to build small blocks, compare the txid and witness roots, and pin the byte sizes from which
 * block weight is computed.
 */
#include <consensus/merkle.h>

#include <crypto/sha256.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Hashes the 64-byte concatenation of a and b twice, left child first; swapping the arguments
// gives a different node.
uint256 H(const uint256& a, const uint256& b)
{
    unsigned char buf[64];
    std::copy(a.begin(), a.end(), buf);
    std::copy(b.begin(), b.end(), buf + 32);
    uint256 once, twice;
    SHA256Hasher().Write(buf, 64).Finalize(once.data());
    SHA256Hasher().Write(once.data(), 32).Finalize(twice.data());
    return twice;
}

uint256 Leaf(uint8_t b)
{
    uint256 h;
    h.data()[0] = b;
    // A second nonzero byte at the far end lets a comparison notice a lost tail; Leaf(3) holds 3
    // in byte 0 and 21 in byte 31.
    h.data()[31] = static_cast<uint8_t>(b * 7);
    return h;
}

/** Whole-tree reference: path of leaf pos level by level. */
std::vector<uint256> NaivePath(std::vector<uint256> level, uint32_t pos)
{
    std::vector<uint256> path;
    while (level.size() > 1) {
        // An odd level repeats its last node, so index pos ^ 1 exists for the last leaf too. With
        // three leaves and pos 2 the sibling is index 3, the copy of leaf 2.
        if (level.size() & 1) level.push_back(level.back());
        path.push_back(level[pos ^ 1]);
        std::vector<uint256> next;
        for (size_t i = 0; i < level.size(); i += 2) next.push_back(H(level[i], level[i + 1]));
        level = std::move(next);
        pos >>= 1;
    }
    return path;
}

// lock goes into both the spent output index and the lock time, so different values give different
// txids.
CTransactionRef Tx(uint32_t lock, bool witness = false)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint(Txid{}, lock));
    if (witness) mtx.vin[0].scriptWitness.stack = {{0x01}};
    mtx.vout.emplace_back(1, CScript());
    mtx.nLockTime = lock;
    return MakeTransactionRef(std::move(mtx));
}

} // namespace

TEST(Merkle, RootOfSmallTreesAndMutation)
{
    const uint256 A = Leaf(1), B = Leaf(2), C = Leaf(3);
    EXPECT_EQ(MerkleRootOfLeaves({}), uint256{});
    EXPECT_EQ(MerkleRootOfLeaves({A}), A);
    // Starts as true so that the call has to clear it for the check below to pass.
    bool mutated = true;
    const uint256 abc = MerkleRootOfLeaves({A, B, C}, &mutated);
    EXPECT_EQ(abc, H(H(A, B), H(C, C)));
    EXPECT_FALSE(mutated);
    // Three leaves already hash C with itself, so spelling out the second C gives the same root;
    // only the flag tells the two lists apart.
    EXPECT_EQ(MerkleRootOfLeaves({A, B, C, C}, &mutated), abc);
    EXPECT_TRUE(mutated);
    // A repeated pair higher up is detected too.
    MerkleRootOfLeaves({A, B, A, B}, &mutated);
    EXPECT_TRUE(mutated);
    // A occurs twice but not as the two halves of one pair, so nothing is reported.
    MerkleRootOfLeaves({A, B, C, A}, &mutated);
    EXPECT_FALSE(mutated);
}

TEST(Merkle, PathMatchesWholeTreeForEverySizeAndPosition)
{
    const uint256 A = Leaf(1), B = Leaf(2), C = Leaf(3);
    EXPECT_EQ(WalkMerklePath({A, B, C}, 2), (std::vector<uint256>{C, H(A, B)}));
    EXPECT_TRUE(WalkMerklePath({A}, 0).empty());
    EXPECT_TRUE(WalkMerklePath({}, 0).empty());
    for (uint32_t n = 2; n <= 40; ++n) {
        std::vector<uint256> leaves;
        for (uint32_t i = 0; i < n; ++i) leaves.push_back(Leaf(static_cast<uint8_t>(i + 1)));
        for (uint32_t pos = 0; pos < n; ++pos) {
            ASSERT_EQ(WalkMerklePath(leaves, pos), NaivePath(leaves, pos)) << n << " " << pos;
        }
    }
}

TEST(Merkle, BlockRootsAndWitnessRoot)
{
    CBlock block;
    block.vtx = {Tx(0)};
    EXPECT_EQ(ComputeBlockMerkleRoot(block), block.vtx[0]->GetHash().ToUint256());
    // The coinbase counts as a zero leaf in the witness tree, so a block with only a coinbase has
    // the zero root.
    EXPECT_EQ(ComputeWitnessMerkleRoot(block), uint256{});
    EXPECT_TRUE(ComputeTransactionMerklePath(block, 0).empty());

    block.vtx = {Tx(0), Tx(1, true), Tx(2)};
    EXPECT_EQ(ComputeWitnessMerkleRoot(block),
              H(H(uint256{}, block.vtx[1]->GetWitnessHash().ToUint256()),
                H(block.vtx[2]->GetWitnessHash().ToUint256(), block.vtx[2]->GetWitnessHash().ToUint256())));
    bool mutated = true;
    const uint256 root = ComputeBlockMerkleRoot(block, &mutated);
    EXPECT_FALSE(mutated);
    block.vtx.push_back(block.vtx.back());
    EXPECT_EQ(ComputeBlockMerkleRoot(block, &mutated), root);
    EXPECT_TRUE(mutated);
}

TEST(Block, HeaderIs80BytesAndHashIsSha256d)
{
    CBlockHeader h;
    h.nVersion = 1;
    h.hashPrevBlock = Leaf(9);
    h.nTime = 1234;
    h.nBits = 0x1d00ffff;
    h.nNonce = 42;
    DataStream ds;
    ds << h;
    ASSERT_EQ(ds.size(), 80U);
    uint256 once, twice;
    SHA256Hasher().Write(reinterpret_cast<const unsigned char*>(ds.data()), 80).Finalize(once.data());
    SHA256Hasher().Write(once.data(), 32).Finalize(twice.data());
    EXPECT_EQ(h.GetHash(), twice);

    // One byte short of a header, so the read of the last field has to fail.
    std::vector<std::byte> short_header(reinterpret_cast<const std::byte*>(ds.data()),
                                        reinterpret_cast<const std::byte*>(ds.data()) + 79);
    SpanReader reader{std::span<const std::byte>{short_header}};
    CBlockHeader back;
    try {
        reader >> back;
        FAIL();
    } catch (const std::ios_base::failure& e) {
        EXPECT_EQ(std::string(e.what()).rfind("SpanReader::read(): end of data", 0), 0U);
    }
}

TEST(Block, SerializedSizesGiveWeight)
{
    // A transaction of 100 bytes plain and 150 extended.
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint(Txid{}, 0));
    mtx.vout.emplace_back(1, CScript());
    // 4 version, 1 input count, 36 outpoint, 1 script length, 4 sequence, 1 output count, 8 value,
    // 1 script length, 4 lock time.
    const size_t base = GetSerializeSize(TX_NO_WITNESS(mtx)); // 60
    mtx.vout[0].scriptPubKey = CScript(std::vector<uint8_t>(100 - base));
    ASSERT_EQ(GetSerializeSize(TX_NO_WITNESS(mtx)), 100U);
    // Of the 50 extra bytes, 2 are marker and flag, 1 is the stack count and 1 the item length,
    // which leaves 46 of data.
    mtx.vin[0].scriptWitness.stack = {std::vector<uint8_t>(150 - 100 - 2 - 1 - 1)};
    ASSERT_EQ(GetSerializeSize(TX_WITH_WITNESS(mtx)), 150U);

    CBlock block;
    block.vtx = {MakeTransactionRef(mtx)};
    const size_t full = GetBlockSerializedSize(TX_WITH_WITNESS, block);
    const size_t stripped = GetBlockSerializedSize(TX_NO_WITNESS, block);
    // 80 header bytes, 1 for the transaction count and 150 for the transaction; stripped it is 80
    // + 1 + 100.
    EXPECT_EQ(full, 231U);
    EXPECT_EQ(stripped, 181U);
    EXPECT_EQ(3 * stripped + full, 774U);
    DataStream ds;
    ds << TX_WITH_WITNESS(block);
    EXPECT_EQ(ds.size(), full);
    CBlock back;
    ds >> TX_WITH_WITNESS(back);
    EXPECT_EQ(back.GetHash(), block.GetHash());
    EXPECT_EQ(back.vtx[0]->GetWitnessHash(), block.vtx[0]->GetWitnessHash());

    // 253 is the first count that needs a three-byte compact size.
    block.vtx.assign(253, MakeTransactionRef(mtx));
    EXPECT_EQ(GetBlockSerializedSize(TX_NO_WITNESS, block), 80U + 3 + 253 * 100);
}
