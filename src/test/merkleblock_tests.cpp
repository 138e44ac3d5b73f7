/*
 * Checks partial merkle trees and the filtered blocks that carry them. Most tests build a tree
 * from txids and match flags, pass it through Wire and FromWire or alter the bytes in between, and
 * let Collect walk it back to a root and the matched positions. A malformed tree is reported by
 * the zero root, whereas missing or oversized data already fails in the stream. The last test
 * builds real blocks and selects transactions by bloom filter and by txid set.
 */
#include <merkleblock.h>

#include <common/bloom.h>
#include <consensus/merkle.h>
#include <random/random.h>
#include <streams.h>
#include <test/util/stream_failure.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

std::vector<Txid> RandomIds(FastRandomContext& rng, size_t n)
{
    std::vector<Txid> ids(n);
    for (Txid& id : ids) {
        uint256 hash;
        rng.FillBytes(std::span<unsigned char>{hash.begin(), hash.end()});
        id = Txid::FromUint256(hash);
    }
    return ids;
}

// The reference root comes from the full list of leaves, independent of the partial tree under
// test.
uint256 RootOf(const std::vector<Txid>& ids)
{
    std::vector<uint256> leaves;
    for (const Txid& id : ids) leaves.push_back(id.ToUint256());
    return MerkleRootOfLeaves(leaves);
}

// Gives the serialized tree as plain bytes that tests can alter: a four-byte transaction count,
// the counted hashes, then the counted flag bytes.
std::vector<unsigned char> Wire(const PartialMerkleTree& tree)
{
    DataStream s;
    s << tree;
    const auto span{s.UnreadSpan()};
    return {reinterpret_cast<const unsigned char*>(span.data()),
            reinterpret_cast<const unsigned char*>(span.data()) + span.size()};
}

PartialMerkleTree FromWire(const std::vector<unsigned char>& bytes)
{
    SpanReader reader{bytes};
    PartialMerkleTree tree;
    reader >> tree;
    return tree;
}

// Root, txids and positions are compared together, so an altered tree that still yields the right
// root but other matches counts as different.
struct Matches {
    uint256 root;
    std::vector<Txid> ids;
    std::vector<unsigned int> positions;
    friend bool operator==(const Matches&, const Matches&) = default;
};

// Takes the tree by value, so the walk works on a copy and the caller's tree can be inspected
// afterwards.
Matches Collect(PartialMerkleTree tree)
{
    Matches m;
    m.root = tree.CollectMatches(m.ids, m.positions);
    return m;
}

TEST(PartialMerkleTree, RandomMatchSetsRoundTripAndAnyFlippedHashOrFlagIsRejected)
{
    FastRandomContext rng{/*deterministic=*/true};
    // Sizes on and next to powers of two cover full trees as well as levels whose last node is
    // paired with itself.
    for (size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 100, 255, 256, 257, 1000, 1001, 4000}) {
        const std::vector<Txid> ids{RandomIds(rng, n)};
        const uint256 root{RootOf(ids)};
        for (int density : {0, 1, 2, 8, 64}) { // none, 1 in 2, 1 in 4, ...: matched when a draw below density hits
            SCOPED_TRACE(testing::Message() << n << " leaves, density " << density);
            std::vector<bool> flags(n);
            Matches expected{root, {}, {}};
            for (unsigned int i = 0; i < n; ++i) {
                // Density 0 matches nothing and 1 matches every leaf without drawing; 8 matches
                // about one leaf in eight.
                flags[i] = density == 1 || (density > 1 && rng.UniformBelow(uint64_t{0} + density) == 0);
                if (flags[i]) {
                    expected.ids.push_back(ids[i]);
                    expected.positions.push_back(i);
                }
            }
            const PartialMerkleTree built{ids, flags};
            const std::vector<unsigned char> wire{Wire(built)};
            ASSERT_EQ(Collect(FromWire(wire)), expected);

            // Flip one bit of a stored hash or of a flag bit the walk uses.
            const size_t hash_count{built.Hashes().size()};
            // Hashes follow the four-byte transaction count and their own compact size, which
            // takes one byte below 253 and three from there on: offset 5 or 7 for the counts
            // reached here.
            const size_t hashes_at{4 + (hash_count < 253 ? 1U : 3U)};
            const size_t flags_used{built.Bits().size()};
            // The flags end the message, packed eight to a byte and rounded up: 10 flags take the
            // last 2 bytes.
            const size_t flags_at{wire.size() - (flags_used + 7) / 8};
            for (int trial = 0; trial < 4; ++trial) {
                std::vector<unsigned char> bad{wire};
                if (trial % 2 == 0) {
                    bad[hashes_at + rng.UniformBelow(uint64_t{0} + hash_count * 32)] ^= uint8_t(1U << rng.UniformBelow(uint64_t{0} + 8));
                } else {
                    // Drawn only from the flags in use, so the padding in the last byte is left
                    // alone. Flag 9 is bit 1 of the second byte.
                    const size_t bit{rng.UniformBelow(uint64_t{0} + flags_used)};
                    bad[flags_at + bit / 8] ^= uint8_t(1U << (bit % 8));
                }
                // Compares the whole result instead of asking for a zero root, because a changed
                // hash can still give a well-formed tree with another root.
                EXPECT_NE(Collect(FromWire(bad)), expected) << "trial " << trial;
            }
        }
    }
}

TEST(PartialMerkleTree, SmallShapes)
{
    FastRandomContext rng{/*deterministic=*/true};
    const std::vector<Txid> one{RandomIds(rng, 1)};
    const PartialMerkleTree single{one, {true}};
    EXPECT_EQ(single.Bits(), std::vector<bool>{true});
    EXPECT_EQ(single.Hashes(), std::vector<uint256>{one[0].ToUint256()});
    EXPECT_EQ(Collect(single).root, one[0].ToUint256());

    const std::vector<Txid> three{RandomIds(rng, 3)};
    const PartialMerkleTree last{three, {false, false, true}};
    // Depth first: the root has a match below it (1), the left pair has none and is stored as one
    // hash (0), the right node has one (1), and so does its only leaf (1).
    EXPECT_EQ(last.Bits(), (std::vector<bool>{true, false, true, true}));
    const uint256 left_pair{RootOf({three[0], three[1]})};
    EXPECT_EQ(last.Hashes(), (std::vector<uint256>{left_pair, three[2].ToUint256()}));
    const Matches m{Collect(last)};
    EXPECT_EQ(m.root, RootOf(three));
    EXPECT_EQ(m.positions, std::vector<unsigned int>{2});
}

TEST(PartialMerkleTree, TransactionCountLimit)
{
    FastRandomContext rng{/*deterministic=*/true};
    // One transaction above the limit must give the zero root; dropping one id together with its
    // flag brings the tree exactly to the limit, which is accepted.
    std::vector<Txid> ids{RandomIds(rng, PartialMerkleTree::MAX_TRANSACTIONS + 1)};
    std::vector<bool> flags(ids.size(), false);
    flags[5] = true;
    EXPECT_TRUE(Collect(PartialMerkleTree{ids, flags}).root.IsNull());
    ids.pop_back();
    flags.pop_back();
    EXPECT_EQ(PartialMerkleTree::MAX_TRANSACTIONS, 16666U);
    EXPECT_EQ(Collect(PartialMerkleTree{ids, flags}).root, RootOf(ids));
}

TEST(PartialMerkleTree, MalformedTreesGiveTheZeroRoot)
{
    FastRandomContext rng{/*deterministic=*/true};
    const std::vector<Txid> ids{RandomIds(rng, 6)};
    // Matching leaves 1 and 4 of six gives 10 flags, hence two flag bytes with six padding bits.
    const PartialMerkleTree built{ids, {false, true, false, false, true, false}};
    const std::vector<unsigned char> wire{Wire(built)};
    ASSERT_EQ(Collect(FromWire(wire)).root, RootOf(ids));
    ASSERT_NE(built.Bits().size() % 8, 0U); // the last flag byte is padded with zero bits, and that is accepted

    // The flag bytes come last, after their one-byte count: one more whole byte fails.
    const size_t flag_count_at{wire.size() - 1 - (built.Bits().size() + 7) / 8};
    std::vector<unsigned char> longer{wire};
    // The count goes from 2 to 3 and a zero byte is appended, so the message still parses but has
    // a flag byte the walk does not reach.
    ++longer[flag_count_at];
    longer.push_back(0);
    EXPECT_TRUE(Collect(FromWire(longer)).root.IsNull());

    std::vector<unsigned char> no_transactions{wire};
    // The first four bytes are the transaction count; zeroing them leaves hashes and flags for a
    // tree without leaves.
    std::fill(no_transactions.begin(), no_transactions.begin() + 4, 0);
    EXPECT_TRUE(Collect(FromWire(no_transactions)).root.IsNull());

    // A duplicated transaction whose pair the walk descends into.
    const std::vector<Txid> dup{ids[0], ids[1], ids[2], ids[2]};
    // The match on the last leaf makes the walk open the pair, where the left and right hashes
    // turn out equal.
    EXPECT_TRUE(Collect(PartialMerkleTree{dup, {false, false, false, true}}).root.IsNull());
    EXPECT_TRUE(Collect(PartialMerkleTree{}).root.IsNull());
}

TEST(PartialMerkleTree, FalseCountsFailOnTheMissingBytes)
{
    // The announced count is far above the two hashes' worth of bytes that follow, so reading must
    // end at the end of the data.
    std::vector<unsigned char> announced{1, 0, 0, 0, 0xfe, 0x00, 0x00, 0x00, 0x01}; // 16777216 hashes
    announced.resize(announced.size() + 64, 0xab);
    PartialMerkleTree tree;
    EXPECT_STREAM_FAILURE(SpanReader(announced) >> tree, "SpanReader::read(): end of data");
    // 0xfe introduces a four-byte little-endian count, here 33554433, which is refused as a size
    // before any hash is read.
    const std::vector<unsigned char> too_many{1, 0, 0, 0, 0xfe, 0x01, 0x00, 0x00, 0x02};
    EXPECT_STREAM_FAILURE(SpanReader(too_many) >> tree, "ReadCompactSize(): size too large");
}

CTransactionRef TxPaying(const CScript& script, const COutPoint& spent)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(spent);
    mtx.vout.emplace_back(1, script);
    return MakeTransactionRef(std::move(mtx));
}

TEST(FilteredBlock, FilterFollowsOutputsWithinOneBlockAndTxidSetMarksWithoutListing)
{
    const std::vector<unsigned char> key(33, 0x02);
    CBlock block;
    for (uint32_t i = 0; i < 12; ++i) {
        block.vtx.push_back(TxPaying(CScript{} << OP_TRUE, COutPoint{Txid::FromUint256(uint256::ONE), i}));
    }
    block.vtx[5] = TxPaying(CScript{} << key << OP_CHECKSIG, COutPoint{Txid::FromUint256(uint256::ONE), 5});
    // This script holds no key and matches only through the output it spends. The filter has to
    // pick up that output on matching transaction 5, which therefore must come earlier in the
    // block.
    block.vtx[9] = TxPaying(CScript{} << OP_TRUE, COutPoint{block.vtx[5]->GetHash(), 0});
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);

    Bip37BloomFilter filter{std::vector<unsigned char>(256, 0), 8, 99, BLOOM_UPDATE_ALL};
    filter.Add(key);
    FilteredBlock filtered{block, &filter, nullptr};
    EXPECT_EQ(filtered.matched_txn, (std::vector<std::pair<unsigned int, Txid>>{{5, block.vtx[5]->GetHash()},
                                                                               {9, block.vtx[9]->GetHash()}}));
    Matches m{Collect(filtered.txn)};
    EXPECT_EQ(m.root, block.hashMerkleRoot);
    EXPECT_EQ(m.positions, (std::vector<unsigned int>{5, 9}));

    const std::set<Txid> wanted{block.vtx[2]->GetHash(), block.vtx[11]->GetHash()};
    FilteredBlock by_id{block, nullptr, &wanted};
    // Selection by txid set marks the tree but leaves matched_txn empty; only the filter fills
    // that list.
    EXPECT_TRUE(by_id.matched_txn.empty());
    m = Collect(by_id.txn);
    EXPECT_EQ(m.positions, (std::vector<unsigned int>{2, 11}));

    DataStream s;
    s << by_id;
    EXPECT_EQ(s.size(), CBlockHeader::SIZE + Wire(by_id.txn).size());
}

} // namespace
