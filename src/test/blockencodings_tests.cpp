/*
 * Follows compact blocks from sender to receiver. A record made from a block and a nonce carries
 * the header, 6-byte short ids and some prefilled transactions; PartiallyDownloadedBlock takes it
 * through InitData, matches the ids against the pool and extra transactions, and FillBlock then
 * adds the missing ones and gives the block. Each object goes through these two calls once, in
 * that order. The tests share a six-transaction block and a pool, and tell Invalid (a malformed
 * record or wrong use) from Failed (colliding ids or a block that doesn't check out).
 */
#include <blockencodings.h>

#include <consensus/merkle.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <crypto/siphash.h>
#include <streams.h>
#include <test/util/pool_entries.h>
#include <test/util/stream_failure.h>
#include <txmempool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using ExtraTxs = std::vector<std::pair<Wtxid, CTransactionRef>>;

CTransactionRef Coinbase()
{
    CMutableTransaction tx;
    // The null outpoint marks a coinbase input, and the two one-byte opcodes give its script the
    // minimum length of 2.
    tx.vin.emplace_back(COutPoint{}, CScript{} << 1 << 2);
    tx.vout.emplace_back(50 * COIN, CScript{} << OP_TRUE);
    return MakeTransactionRef(std::move(tx));
}

/** A block of a coinbase and count - 1 unrelated transactions, with its merkle root. */
CBlock MakeBlock(size_t count)
{
    CBlock block;
    block.nVersion = 4;
    block.nTime = 1'700'000'000;
    block.nBits = 0x207fffff;
    block.vtx.push_back(Coinbase());
    // The loop index picks the outpoint each transaction spends, so the transactions and their ids
    // differ. With a count of 6 the block has the coinbase at 0 and the others at 1 to 5.
    for (uint32_t i = 1; i < count; ++i) block.vtx.push_back(test::MakePoolTx({test::ConfirmedOutpoint(i)}, {1000}));
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    return block;
}

template <typename T>
DataStream Serialized(const T& obj)
{
    DataStream s;
    s << obj;
    return s;
}

// The stream is taken by value, so reading uses up a copy and the caller can still inspect or
// compare its own bytes.
template <typename T>
T Deserialized(DataStream s)
{
    T obj;
    s >> obj;
    return obj;
}

// Holds the block and pool that the tests work on. A test chooses which block transactions the
// receiver already has by calling AddToPool before InitData.
class BlockEncodingsTest : public ::testing::Test
{
protected:
    BlockEncodingsTest() : m_block{MakeBlock(6)}, m_pool{test::MakeTestPool()} {}

    // A failed ASSERT leaves just this helper, not the test that called it, so the test goes on
    // after a failed add.
    void AddToPool(size_t position) { ASSERT_TRUE(test::AddToPool(*m_pool, m_block.vtx[position], 1000)); }

    //! The positions InitData left empty.
    static std::vector<size_t> Missing(const PartiallyDownloadedBlock& partial, size_t count)
    {
        std::vector<size_t> missing;
        for (size_t i = 0; i < count; ++i) {
            if (!partial.HasTransaction(i)) missing.push_back(i);
        }
        return missing;
    }

    CBlock m_block;
    // The fixture owns the pool and hands out a raw pointer, so it must outlive each
    // PartiallyDownloadedBlock made from it.
    std::unique_ptr<CTxMemPool> m_pool;
};

TEST_F(BlockEncodingsTest, ShortIdsAreSipHashOfWtxidKeyedByHeaderAndNonce)
{
    const uint64_t nonce{0x0102030405060708};
    const CBlockHeaderAndShortTxIDs record{m_block, nonce};
    ASSERT_EQ(record.prefilledtxn.size(), 1u);
    // The coinbase is prefilled because a receiver can't have it in its pool. It gets no short id,
    // so the id of position i is at i - 1.
    EXPECT_EQ(record.prefilledtxn[0].index, 0);
    EXPECT_EQ(record.prefilledtxn[0].tx, m_block.vtx[0]);
    ASSERT_EQ(record.shorttxids.size(), m_block.vtx.size() - 1);

    // Keys: the two first little-endian words of SHA-256(header || nonce).
    DataStream preimage;
    // The nonce goes directly after the 80 header bytes; another order would give other keys.
    preimage << m_block.GetBlockHeader() << nonce;
    unsigned char digest[32];
    SHA256Hasher{}.Write(reinterpret_cast<const unsigned char*>(preimage.data()), preimage.size()).Finalize(digest);
    for (size_t i = 1; i < m_block.vtx.size(); ++i) {
        const Wtxid& wtxid{m_block.vtx[i]->GetWitnessHash()};
        // The hash is cut to its low 48 bits, the 6 bytes that an id takes on the wire.
        const uint64_t expected{
            SipHasher{ReadLE64(digest), ReadLE64(digest + 8)}.WriteBytes({wtxid.data(), 32}).Finalize() &
            0xffff'ffff'ffffULL};
        EXPECT_EQ(record.shorttxids[i - 1], expected);
    }

    // Read back, the record has its hasher again and the same fields.
    const DataStream wire{Serialized(record)};
    const size_t coinbase_size{GetSerializeSize(TX_WITH_WITNESS(*m_block.vtx[0]))};
    // Header 80, nonce 8, id count 1, ids 6 * 5 = 30, prefilled count 1 and index 1 make 121
    // bytes, plus the coinbase with its witness.
    EXPECT_EQ(wire.size(), 80 + 8 + 1 + 6 * record.shorttxids.size() + 1 + 1 + coinbase_size);
    const auto read{Deserialized<CBlockHeaderAndShortTxIDs>(wire)};
    EXPECT_EQ(read.header, record.header);
    EXPECT_EQ(read.shorttxids, record.shorttxids);
    // The SipHash keys aren't sent, so this holds only if reading derives them again from the
    // header and nonce.
    EXPECT_EQ(read.GetShortID(m_block.vtx[1]->GetWitnessHash()), record.shorttxids[0]);
    ASSERT_EQ(read.prefilledtxn.size(), 1u);
    EXPECT_EQ(read.prefilledtxn[0].tx->GetWitnessHash(), m_block.vtx[0]->GetWitnessHash());
    const DataStream again{Serialized(read)};
    EXPECT_TRUE(std::ranges::equal(again, wire));
}

TEST_F(BlockEncodingsTest, WireLimitsRaiseTheirStreamFailures)
{
    CBlockHeaderAndShortTxIDs record{m_block, 1};
    // 2^48 is the first value that doesn't fit in 6 bytes, and 2^48 - 1 below is the last that
    // does. Writing must fail rather than drop the high bits.
    record.shorttxids[0] = uint64_t{1} << 48;
    EXPECT_STREAM_FAILURE(Serialized(record), "CustomUintFormatter value out of range");
    record.shorttxids[0] = (uint64_t{1} << 48) - 1;
    EXPECT_EQ(Deserialized<CBlockHeaderAndShortTxIDs>(Serialized(record)).shorttxids[0], record.shorttxids[0]);

    // 65536 short ids and no prefilled transactions: one position too many.
    DataStream too_many;
    // These streams are put together by hand, since they have to hold counts and indexes that a
    // record built from the test block would not.
    too_many << record.header << uint64_t{1};
    EmitCompactSize(too_many, 65536);
    const std::vector<std::byte> zeros(6 * 65536);
    too_many.write(zeros);
    EmitCompactSize(too_many, 0);
    EXPECT_STREAM_FAILURE(Deserialized<CBlockHeaderAndShortTxIDs>(too_many), "indexes overflowed 16 bits");

    DataStream big_index;
    big_index << record.header << uint64_t{1};
    EmitCompactSize(big_index, 0);
    EmitCompactSize(big_index, 1);
    // 65536 doesn't fit the 16-bit index. The index comes before its transaction and already
    // fails, so the stream needs no transaction after it.
    EmitCompactSize(big_index, 65536);
    EXPECT_STREAM_FAILURE(Deserialized<CBlockHeaderAndShortTxIDs>(big_index), "CompactSize exceeds limit of type");
}

TEST(BlockTransactionsRequestTest, IndexesAreDifferentialOnTheWire)
{
    const BlockTransactionsRequest request{uint256{1}, {0, 1, 5, 300, 65535}};
    DataStream wire{Serialized(request)};
    // Skips the 32-byte block hash in front of the count and indexes.
    wire.ignore(32);
    std::vector<uint64_t> diffs(ReadCompactSize(wire));
    for (uint64_t& d : diffs) d = ReadCompactSize(wire);
    // Each value after the first is the index minus the one before, minus 1: 5 - 1 - 1 = 3, 300 -
    // 5 - 1 = 294 and 65535 - 300 - 1 = 65234.
    EXPECT_EQ(diffs, (std::vector<uint64_t>{0, 0, 3, 294, 65234}));
    EXPECT_EQ(Deserialized<BlockTransactionsRequest>(Serialized(request)).indexes, request.indexes);

    struct Case {
        std::string name;
        std::vector<uint64_t> diffs;
    };
    // Reading adds the difference and 1 to the last index. 65535 followed by 0 gives 65536, and 1
    // followed by 70000 gives 70002, both above 16 bits.
    for (const Case& c : std::vector<Case>{{"first above 16 bits", {65536}},
                                           {"sum above 16 bits", {65535, 0}},
                                           {"large step", {1, 70000}}}) {
        DataStream s;
        s << uint256{1};
        EmitCompactSize(s, c.diffs.size());
        for (const uint64_t d : c.diffs) EmitCompactSize(s, d);
        EXPECT_STREAM_FAILURE(Deserialized<BlockTransactionsRequest>(s), "differential value overflow") << c.name;
    }
    // Indexes must rise strictly. The pair 3, 3 would need a difference of -1 and 4, 2 one of -3,
    // so writing refuses them.
    for (const auto& indexes : std::vector<std::vector<uint16_t>>{{3, 3}, {4, 2}}) {
        EXPECT_STREAM_FAILURE(Serialized(BlockTransactionsRequest{uint256{1}, indexes}), "differential value overflow");
    }
}

TEST_F(BlockEncodingsTest, RebuildsFromPoolWithoutRequests)
{
    for (size_t i = 1; i < m_block.vtx.size(); ++i) AddToPool(i);
    const CBlockHeaderAndShortTxIDs record{m_block, 7};
    PartiallyDownloadedBlock partial{m_pool.get()};
    // The record goes through its wire form first, so this covers a received record with keys
    // derived on reading.
    ASSERT_EQ(partial.InitData(Deserialized<CBlockHeaderAndShortTxIDs>(Serialized(record)), {}), ReadStatus_t::Ok);
    EXPECT_TRUE(Missing(partial, m_block.vtx.size()).empty());
    EXPECT_EQ(partial.InitData(record, {}), ReadStatus_t::Invalid) << "initialised twice";

    CBlock rebuilt;
    ASSERT_EQ(partial.FillBlock(rebuilt, {}, /*witness_active=*/true), ReadStatus_t::Ok);
    EXPECT_EQ(rebuilt.BlockHash(), m_block.BlockHash());
    ASSERT_EQ(rebuilt.vtx.size(), m_block.vtx.size());
    // This compares pointers, not contents: the pool's transactions are reused without a copy.
    // Position 0 is left out because the coinbase was decoded from the wire into a new object.
    for (size_t i = 1; i < m_block.vtx.size(); ++i) EXPECT_EQ(rebuilt.vtx[i], m_block.vtx[i]) << "the pool's own";

    // The object is spent.
    EXPECT_FALSE(partial.HasTransaction(0));
    CBlock again;
    EXPECT_EQ(partial.FillBlock(again, {}, true), ReadStatus_t::Invalid);
}

TEST_F(BlockEncodingsTest, MissingTransactionsMustFillTheGapsExactly)
{
    // With 1 and 3 in the pool and the coinbase prefilled, positions 2, 4 and 5 stay open. The
    // missing transactions have to be given in that order.
    AddToPool(1);
    AddToPool(3);
    const CBlockHeaderAndShortTxIDs record{m_block, 7};
    const std::vector<CTransactionRef> gaps{m_block.vtx[2], m_block.vtx[4], m_block.vtx[5]};
    struct Case {
        std::string name;
        std::vector<CTransactionRef> missing;
        ReadStatus_t expected;
    };
    const std::vector<Case> cases{
        {"exact", gaps, ReadStatus_t::Ok},
        {"one too few", {gaps[0], gaps[1]}, ReadStatus_t::Invalid},
        {"one too many", {gaps[0], gaps[1], gaps[2], m_block.vtx[1]}, ReadStatus_t::Invalid},
        // A wrong transaction is what a short-id collision leaves: the merkle root tells.
        {"wrong transaction", {gaps[0], gaps[1], m_block.vtx[1]}, ReadStatus_t::Failed},
    };
    for (const Case& c : cases) {
        // Each case needs a new object, because FillBlock spends it even when it fails; the second
        // call at the end of the loop body checks this.
        PartiallyDownloadedBlock partial{m_pool.get()};
        ASSERT_EQ(partial.InitData(record, {}), ReadStatus_t::Ok);
        EXPECT_EQ(Missing(partial, m_block.vtx.size()), (std::vector<size_t>{2, 4, 5}));
        CBlock rebuilt;
        EXPECT_EQ(partial.FillBlock(rebuilt, c.missing, true), c.expected) << c.name;
        if (c.expected == ReadStatus_t::Ok) {
            EXPECT_EQ(rebuilt.BlockHash(), m_block.BlockHash());
        }
        EXPECT_EQ(partial.FillBlock(rebuilt, c.missing, true), ReadStatus_t::Invalid) << c.name;
    }

    PartiallyDownloadedBlock partial{m_pool.get()};
    // The hook replaces the mutation check and reports each block as mutated. FillBlock must then
    // fail even though the right transactions are given.
    partial.m_mutation_check = [](const CBlock&, bool) { return true; };
    ASSERT_EQ(partial.InitData(record, {}), ReadStatus_t::Ok);
    CBlock rebuilt;
    EXPECT_EQ(partial.FillBlock(rebuilt, gaps, true), ReadStatus_t::Failed);
}

TEST_F(BlockEncodingsTest, PrefilledIndexesAreDifferential)
{
    CBlockHeaderAndShortTxIDs record{m_block, 7};
    // Differences of 0 mean "directly after the one before", so these land at 0, 1 and 2. The
    // short ids take the free positions in order: 3, 4 and 5.
    record.prefilledtxn = {{0, m_block.vtx[0]}, {0, m_block.vtx[1]}, {0, m_block.vtx[2]}};
    record.shorttxids = {record.GetShortID(m_block.vtx[3]->GetWitnessHash()),
                         record.GetShortID(m_block.vtx[4]->GetWitnessHash()),
                         record.GetShortID(m_block.vtx[5]->GetWitnessHash())};
    {
        AddToPool(4);
        PartiallyDownloadedBlock partial{m_pool.get()};
        ASSERT_EQ(partial.InitData(record, {}), ReadStatus_t::Ok);
        EXPECT_EQ(Missing(partial, 6), (std::vector<size_t>{3, 5}));
        CBlock rebuilt;
        ASSERT_EQ(partial.FillBlock(rebuilt, {m_block.vtx[3], m_block.vtx[5]}, true), ReadStatus_t::Ok);
        EXPECT_EQ(rebuilt.BlockHash(), m_block.BlockHash());
    }
    // Prefilled at 0 and 2 between short ids: differential 0, 1.
    record.prefilledtxn = {{0, m_block.vtx[0]}, {1, m_block.vtx[2]}};
    record.shorttxids = {record.GetShortID(m_block.vtx[1]->GetWitnessHash())};
    {
        // InitData accepts a null pool; nothing is matched then, and each short id stays missing.
        PartiallyDownloadedBlock partial{nullptr};
        ASSERT_EQ(partial.InitData(record, {}), ReadStatus_t::Ok);
        EXPECT_EQ(Missing(partial, 3), (std::vector<size_t>{1}));
    }

    struct Case {
        std::string name;
        std::vector<PrefilledTx> prefilled;
        size_t short_ids;
    };
    // A prefilled position may not exceed the number of short ids plus the prefilled entries
    // before it, or a gap would remain that nothing fills. In the first case the second position
    // is 0 + 2 + 1 = 3, but 1 + 1 = 2 is the highest allowed.
    const std::vector<Case> invalid{
        {"past the short ids and the prefilled before it", {{0, m_block.vtx[0]}, {2, m_block.vtx[1]}}, 1},
        {"first past the short ids", {{2, m_block.vtx[0]}}, 1},
        {"null transaction", {{0, nullptr}}, 1},
        {"nothing at all", {}, 0},
    };
    for (const Case& c : invalid) {
        record.prefilledtxn = c.prefilled;
        record.shorttxids.assign(c.short_ids, 5);
        PartiallyDownloadedBlock partial{nullptr};
        EXPECT_EQ(partial.InitData(record, {}), ReadStatus_t::Invalid) << c.name;
    }
    record.prefilledtxn = {{0, m_block.vtx[0]}};
    record.shorttxids.resize(MAX_COMPACT_BLOCK_TXS);
    // The ids are distinct so that no collision comes into play. Together with the prefilled
    // coinbase the count is one above the limit.
    for (size_t i = 0; i < record.shorttxids.size(); ++i) record.shorttxids[i] = i;
    PartiallyDownloadedBlock too_big{nullptr};
    EXPECT_EQ(too_big.InitData(record, {}), ReadStatus_t::Invalid);
    // The size is brought back to a small one, so that the null header is the sole fault left.
    record.shorttxids.resize(3);
    record.header.SetNull();
    PartiallyDownloadedBlock null_header{nullptr};
    EXPECT_EQ(null_header.InitData(record, {}), ReadStatus_t::Invalid);
}

TEST_F(BlockEncodingsTest, ShortIdCollisionsInTheRecordFail)
{
    CBlockHeaderAndShortTxIDs record{m_block, 7};
    // Two positions with the same id can't be told apart, so the record can't be used. That is
    // Failed and not Invalid, as honest transactions can collide too.
    record.shorttxids[1] = record.shorttxids[0];
    PartiallyDownloadedBlock equal_ids{m_pool.get()};
    EXPECT_EQ(equal_ids.InitData(record, {}), ReadStatus_t::Failed);

    // Ids that share one bucket of the table, as a sender could choose them.
    record.shorttxids.resize(20);
    // Asks the standard library how many buckets a map of this size gets. Multiples of that number
    // share a bucket if an integer hashes to itself and the bucket is the remainder, which this
    // test relies on.
    const size_t buckets{std::unordered_map<uint64_t, uint32_t>(record.shorttxids.size()).bucket_count()};
    // The first 13 ids fall into one bucket and the rest are spread out. 13 is refused and 12
    // below is accepted, which fixes the limit from both sides.
    for (size_t i = 0; i < record.shorttxids.size(); ++i) record.shorttxids[i] = i < 13 ? i * buckets : i;
    PartiallyDownloadedBlock clustered{m_pool.get()};
    EXPECT_EQ(clustered.InitData(record, {}), ReadStatus_t::Failed);
    for (size_t i = 0; i < record.shorttxids.size(); ++i) record.shorttxids[i] = i < 12 ? i * buckets : i + 1;
    PartiallyDownloadedBlock twelve{m_pool.get()};
    EXPECT_EQ(twelve.InitData(record, {}), ReadStatus_t::Ok);
}

TEST_F(BlockEncodingsTest, ExtraTransactionsFillWhatThePoolLacks)
{
    AddToPool(1);
    const CBlockHeaderAndShortTxIDs record{m_block, 7};
    const auto extra_of{[&](size_t i) { return std::make_pair(m_block.vtx[i]->GetWitnessHash(), m_block.vtx[i]); }};
    // An unused ring slot, a transaction also in the pool, and two the pool lacks.
    const ExtraTxs extra{{Wtxid{}, nullptr}, extra_of(1), extra_of(2), extra_of(4)};
    PartiallyDownloadedBlock partial{m_pool.get()};
    ASSERT_EQ(partial.InitData(record, extra), ReadStatus_t::Ok);
    EXPECT_EQ(Missing(partial, m_block.vtx.size()), (std::vector<size_t>{3, 5}));
    CBlock rebuilt;
    ASSERT_EQ(partial.FillBlock(rebuilt, {m_block.vtx[3], m_block.vtx[5]}, true), ReadStatus_t::Ok);
    EXPECT_EQ(rebuilt.BlockHash(), m_block.BlockHash());
}

} // namespace
