/*
 * Checks how block index entries, block file statistics, flags and rollback marks are encoded,
 * stored in the LevelDB block index and loaded back. The first tests compare encodings in memory;
 * the fixture tests then run a block manager over an on-disk index through cycles of writing,
 * closing, raw access and reopening. LevelDB lets one handle hold a database at a time, so the raw
 * helpers need the manager's database closed. Bad input is planted through the batch writer or as
 * raw bytes, and the load must then refuse, correct or skip it. Log text is checked in child
 * processes that print to stderr.
 */
#include <kernel/blocktreedb.h>

#include <consensus/params.h>
#include <node/blockstorage.h>
#include <pow.h>
#include <streams.h>
#include <test/util/block_files.h>
#include <test/util/hexbytes.h>
#include <test/util/log_to_stderr.h>
#include <tinyformat/tinyformat.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <test/util/raw_leveldb.h>

#include <gtest/gtest.h>

#include <leveldb/db.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Covers the unread bytes only, so it has to be called before the stream is read back; afterwards
// the result would be empty.
std::string Hex(const DataStream& s) { return test::ToHex(s.UnreadSpan()); }

// Sets the file number and both positions whatever the status says, so a test can tell that the
// encoder goes by the status bits and not by which fields happen to be non-zero. No predecessor or
// hash pointer is set here; callers that need them add them.
CBlockIndex EntryWithStatus(uint32_t status)
{
    CBlockIndex entry;
    entry.nHeight = 300;
    entry.nStatus = status;
    entry.nTx = 2;
    entry.nFile = 1;
    entry.nBlockDataPos = 8;
    // Large enough to need two VarInt bytes: the low seven bits of 200 are 0x48, and 200 / 128 - 1
    // = 0 gives the leading 0x80, hence "8048" in the expected records.
    entry.nUndoDataPos = 200;
    entry.nVersion = 4;
    entry.hashMerkleRoot = uint256{1};
    entry.nTimestamp = 0x01020304;
    entry.nBits = 0x207fffff;
    entry.nHeaderNonce = 9;
    return entry;
}

} // namespace

TEST(StoredBlockIndexTest, StoresPositionsAsTheStatusSays)
{
    // version 8E ED 3C, height 300 = 81 2C, status, nTx 2, then what the
    // status bits ask for, then the 80-byte header.
    const uint256 merkle{1};
    // Header integers are little-endian, so the time 0x01020304 appears as 04030201. The 64 zeros
    // are the predecessor hash of an entry without pprev. The sizes add up to 4 + 32 + 32 + 4 + 4
    // + 4 = 80 bytes.
    const std::string header_hex{"04000000" + std::string(64, '0') + test::ToHex(std::as_bytes(std::span{merkle.data(), 32})) +
                                 "04030201" "ffff7f20" "09000000"};
    struct Case {
        uint32_t status;
        std::string positions;
    };
    // The file number is stored if either the data or the undo bit is set, and each position only
    // with its own bit. A validity level alone, as in the first case, stores none of the three.
    const Case cases[]{
        {BLOCK_VALID_TREE, ""},
        {BLOCK_VALID_TRANSACTIONS | BLOCK_HAVE_DATA, "01" "08"},
        {BLOCK_HAVE_UNDO_DATA, "01" "8048"},
        {BLOCK_VALID_CONNECTED | BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_DATA, "01" "08" "8048"},
    };
    for (const Case& c : cases) {
        const CBlockIndex entry{EntryWithStatus(c.status)};
        DataStream s;
        s << StoredBlockIndex{entry};
        // Printing the status as two hex digits matches its VarInt form only while the value stays
        // below 128; a case with a higher status would need a multi-byte expectation.
        EXPECT_EQ(Hex(s), "8eed3c" "812c" + strprintf("%02x", c.status) + "02" + c.positions + header_hex) << c.status;

        StoredBlockIndex back;
        s >> back;
        EXPECT_TRUE(s.empty());
        CBlockIndex loaded;
        back.CopyTo(loaded);
        EXPECT_EQ(loaded.nHeight, 300);
        EXPECT_EQ(loaded.nStatus, c.status);
        // Fields left out of the record come back as zero, although the source entry had them set.
        // Data and undo share one file number, so either bit is enough to restore it.
        EXPECT_EQ(loaded.nFile, c.positions.empty() ? 0 : 1);
        EXPECT_EQ(loaded.nBlockDataPos, (c.status & BLOCK_HAVE_DATA) ? 8u : 0u);
        EXPECT_EQ(loaded.nUndoDataPos, (c.status & BLOCK_HAVE_UNDO_DATA) ? 200u : 0u);
        EXPECT_EQ(back.Header().GetHash(), entry.GetBlockHeader().GetHash());
    }
}

TEST(StoredBlockIndexTest, AcceptsAnyRecordVersionAndTakesThePredecessorHash)
{
    CBlockIndex parent{EntryWithStatus(0)};
    const uint256 parent_hash{7};
    // The entry holds a pointer, not a copy, so parent_hash must outlive parent. The value 7 is
    // not the real hash of the parent's header, which shows that the record takes the hash through
    // this pointer instead of computing it.
    parent.phashBlock = &parent_hash;
    CBlockIndex child{EntryWithStatus(BLOCK_HAVE_DATA)};
    child.pprev = &parent;
    DataStream s;
    s << StoredBlockIndex{child};
    std::string hex{Hex(s)};
    ASSERT_EQ(hex.substr(0, 6), "8eed3c");
    // Six hex digits give way to two, so the version shrinks from three bytes to one. The fields
    // after it still decode, because a VarInt marks its own end.
    hex.replace(0, 6, "05"); // an old record version
    DataStream old{test::FromHex(hex)};
    StoredBlockIndex back;
    old >> back;
    EXPECT_TRUE(old.empty());
    EXPECT_EQ(back.hashPrev, parent_hash);
    EXPECT_EQ(back.nBlockDataPos, 8u);
}

TEST(CBlockFileInfoTest, CountsBlocksAndKeepsTheirRanges)
{
    CBlockFileInfo info;
    EXPECT_EQ(info, CBlockFileInfo{});
    // The blocks come in mixed order: the second lowers the first height and raises the last time,
    // while the third raises the last height and lowers the first time. Heights and times
    // therefore have to be tracked independently of each other.
    info.AddBlock(10, 1'700'000'000);
    info.AddBlock(5, 1'800'000'000);
    info.AddBlock(12, 1'600'000'000);
    EXPECT_EQ(info.block_count, 3u);
    EXPECT_EQ(info.height_first, 5u);
    EXPECT_EQ(info.height_last, 12u);
    EXPECT_EQ(info.time_first, 1'600'000'000u);
    EXPECT_EQ(info.time_last, 1'800'000'000u);
    info.data_size = 1000;
    EXPECT_EQ(info.ToString(), "CBlockFileInfo(blocks=3, size=1000, heights=5...12, time=2020-09-13...2027-01-15)");

    // The first block sets the lower bounds even when they are above zero.
    CBlockFileInfo one;
    one.AddBlock(7, 100);
    EXPECT_EQ(one.height_first, 7u);
    EXPECT_EQ(one.time_first, 100u);
}

// The values sit on the edges where the encoding grows. 127 is the last one-byte value and 128 the
// first two-byte one; 16511 is the last that fits two bytes (ff7f) and 16512 the first that takes
// three (808000). Since the values all differ, a swapped pair of fields would show up as well.
TEST(CBlockFileInfoTest, StoresSevenVarInts)
{
    CBlockFileInfo info;
    info.block_count = 1;
    info.data_size = 128;
    info.undo_size = 255;
    info.height_first = 0;
    info.height_last = 16511;
    info.time_first = 16512;
    info.time_last = 127;
    DataStream s;
    s << info;
    EXPECT_EQ(Hex(s), "01" "8000" "807f" "00" "ff7f" "808000" "7f");
    CBlockFileInfo back;
    s >> back;
    EXPECT_EQ(back, info);
}

namespace {

using test::BlockManagerHarness;
using test::MineBlock;


// Writes one record around the block-tree code, for keys and values its own writer would not
// produce. Default LevelDB options do not create a database, so one must already exist at the
// path. A failed ASSERT leaves only this helper; the calling test carries on with a recorded
// failure.
void PutRaw(const fs::path& path, const std::string& key, const std::string& value)
{
    leveldb::DB* db{nullptr};
    leveldb::Options options;
    ASSERT_TRUE(leveldb::DB::Open(options, fs::PathToUtf8(path), &db).ok());
    ASSERT_TRUE(db->Put({}, key, value).ok());
    // Deleting the handle releases the directory lock, so the manager can open the database again.
    delete db;
}

// The key is 33 bytes: the letter b and the hash bytes in memory order, not in the reversed order
// used when a hash is displayed.
std::string BlockKeyOf(const uint256& hash)
{
    return "b" + std::string{reinterpret_cast<const char*>(hash.data()), 32};
}

// The length is passed explicitly because records contain zero bytes, which would cut off a string
// built from a bare pointer.
std::string Serialized(const StoredBlockIndex& record)
{
    DataStream s;
    s << record;
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// Gives each test its own block manager harness. The hashes vector is indexed by height, with
// genesis at 0; StoreAndWrite appends to it, so a second call in the same test would break that
// indexing.
class BlockTreeDBTest : public ::testing::Test
{
protected:
    BlockManagerHarness h{"blocktreedb"};
    std::vector<uint256> hashes;

    fs::path IndexDir() const { return h.BlocksDir() / "index"; }

    /** Stores genesis and count blocks, writes the index and closes it. */
    void StoreAndWrite(int count)
    {
        CBlockIndex* tip{h.Store(h.Params().GenesisBlock())};
        hashes.push_back(tip->GetBlockHash());
        for (int height = 1; height <= count; ++height) {
            // Each block is mined on the hash of the one before, and its time is the base plus its
            // height, so later checks can work out the expected timestamps.
            tip = h.Store(MineBlock(h.Params(), tip->GetBlockHash(), height, 1'700'000'000 + height));
            hashes.push_back(tip->GetBlockHash());
        }
        // The index is written and closed under cs_main. Storing blocks alone does not replace
        // this step: the tests that look at the files rely on the changes being written before the
        // database closes.
        MutexLockScope lock{cs_main};
        h.Manager().WriteIndexChanges();
        h.Close();
    }

    // Reopens the existing database without wiping it and returns the loader's verdict. Some tests
    // call this while the manager is still open, others after Close; both work. The manager stays
    // open afterwards, so a test must close it before any raw access.
    bool Load()
    {
        h.Reopen();
        MutexLockScope lock{cs_main};
        return h.Manager().LoadBlockIndexDB(std::nullopt);
    }
};

} // namespace

TEST_F(BlockTreeDBTest, StoresPlainRecordsUnderTheirKeys)
{
    StoreAndWrite(2);
    const auto raw{test::RawLevelDBContents(IndexDir())};
    // The lengths given to these string constructors matter because the keys contain zero bytes.
    // Here it is 15: a length byte, a zero byte and 13 letters.
    EXPECT_EQ(raw.count(std::string{"\x0e\x00obfuscate_key", 15}), 0u); // values are stored plain
    EXPECT_EQ(raw.at(std::string{"l"}), std::string("\0\0\0\0", 4));
    // A file record's key is the letter f followed by the file number in four bytes, so file 0 has
    // a five-byte key.
    ASSERT_EQ(raw.count(std::string{"f\0\0\0\0", 5}), 1u);
    DataStream info_bytes{std::as_bytes(std::span{raw.at(std::string{"f\0\0\0\0", 5})})};
    CBlockFileInfo info;
    info_bytes >> info;
    EXPECT_EQ(info.block_count, 3u);
    EXPECT_EQ(info.height_last, 2u);
    for (const uint256& hash : hashes) {
        const std::string& value{raw.at(BlockKeyOf(hash))};
        EXPECT_EQ(value.substr(0, 3), "\x8e\xed\x3c");
        DataStream s{std::as_bytes(std::span{value})};
        StoredBlockIndex record;
        s >> record;
        EXPECT_EQ(record.Header().GetHash(), hash);
    }
    // One record under "l", one for file 0 and one per block: 2 + 3 = 5. The exact count catches
    // stray keys that the lookups above would miss.
    EXPECT_EQ(raw.size(), 2 + hashes.size());
}

TEST_F(BlockTreeDBTest, LoadsTheIndexBackWithWorkCountsAndCursor)
{
    StoreAndWrite(3);
    ASSERT_TRUE(Load());
    MutexLockScope lock{cs_main};
    node::BlockManager& m{h.Manager()};
    ASSERT_EQ(m.AllEntries().size(), 4u);
    const CBlockIndex* tip{m.LookupBlockIndex(hashes[3])};
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->nHeight, 3);
    // Comparing pointers shows that the loader linked the entries to each other, and did not
    // merely restore equal contents.
    EXPECT_EQ(tip->pprev, m.LookupBlockIndex(hashes[2]));
    EXPECT_EQ(tip->GetAncestor(0), m.LookupBlockIndex(hashes[0]));
    // Chain work, transaction count and maximum timestamp run along the chain. Four blocks of
    // equal difficulty with one transaction each give four times the proof of genesis and a count
    // of 4.
    EXPECT_EQ(tip->nChainWork, ComputeBlockProof(h.Params().GenesisBlock().nBits) * 4);
    EXPECT_EQ(tip->m_chain_tx_count, 4u);
    EXPECT_EQ(tip->nMaxTimestamp, 1'700'000'003u);
    EXPECT_TRUE(tip->nStatus & BLOCK_HAVE_DATA);
    EXPECT_TRUE(m.m_files_indexed);
    EXPECT_FALSE(m.m_have_pruned);
    CBlock block;
    EXPECT_TRUE(m.ReadBlock(block, *tip));
    // The statistics and cursor continue the file where the index left it.
    const uint64_t used{tip->nBlockDataPos + GetBlockSerializedSize(TX_WITH_WITNESS, block)};
    EXPECT_EQ(m.StoredBytes(), used);
    const CBlock next{MineBlock(h.Params(), hashes[3], 4, 1'700'000'004)};
    // A block's position points past the 8 bytes written in front of it, so the next block lands
    // at the end of the used space plus 8.
    EXPECT_EQ(m.WriteBlock(next, 4), (FlatFilePos{0, static_cast<uint32_t>(used + 8)}));
}

TEST_F(BlockTreeDBTest, EmptyDatabaseLoadsAnEmptyIndex)
{
    h.Close();
    ASSERT_TRUE(Load());
    MutexLockScope lock{cs_main};
    EXPECT_TRUE(h.Manager().AllEntries().empty());
    EXPECT_EQ(h.Manager().StoredBytes(), 0u);
    // With nothing loaded the cursor starts at the beginning of file 0, so the first block's data
    // begins at offset 8.
    EXPECT_EQ(h.Manager().WriteBlock(h.Params().GenesisBlock(), 0), (FlatFilePos{0, 8}));
}

TEST_F(BlockTreeDBTest, UnknownSnapshotBaseIsFatal)
{
    StoreAndWrite(1);
    // The steps of Load are spelled out here because Load passes no snapshot hash. The failure is
    // reported both as a false result and as one fatal error notification.
    h.Reopen();
    MutexLockScope lock{cs_main};
    EXPECT_FALSE(h.Manager().LoadBlockIndexDB(uint256{1}));
    EXPECT_EQ(h.notifications.fatal_errors,
              std::vector<std::string>{"Assumeutxo data not found for the given blockhash '" + uint256{1}.ToHexString() + "'."});
}

TEST_F(BlockTreeDBTest, FlagsAndTheReindexMarkPersist)
{
    {
        // The reference is confined to this block, since the Load below reopens the database and
        // would leave it dangling.
        kernel::BlockTreeDB& db{h.Manager().TreeDB()};
        bool value{true};
        // A flag that was never stored makes LoadFlag return false, which is distinct from a flag
        // stored with the value false.
        EXPECT_FALSE(db.LoadFlag("prunedblockfiles", value));
        db.StoreFlag("prunedblockfiles", true);
        ASSERT_TRUE(db.LoadFlag("prunedblockfiles", value));
        EXPECT_TRUE(value);
        db.SetReindexing(true);
        EXPECT_TRUE(db.IsReindexing());
        db.SetReindexing(false);
        EXPECT_FALSE(db.IsReindexing());
        // The mark is set again on purpose, so that it is still there when the database is
        // reopened.
        db.SetReindexing(true);
    }
    ASSERT_TRUE(Load());
    EXPECT_TRUE(h.Manager().m_have_pruned);
    EXPECT_FALSE(h.Manager().m_files_indexed); // an unfinished reindex resumes
    h.Close();
    const auto raw{test::RawLevelDBContents(IndexDir())};
    EXPECT_EQ(raw.at(std::string{"R"}), "1");
    // The byte 0x10 is the length of the flag name, 16 characters.
    EXPECT_EQ(raw.at(std::string{"F\x10prunedblockfiles"}), "1");

    // Wiping starts a reindex.
    h.Reopen(/*wipe=*/true);
    EXPECT_FALSE(h.Manager().m_files_indexed);
    EXPECT_TRUE(h.Manager().TreeDB().IsReindexing());
}

// The record under "l" still names file 0 here, as only file records are added. The loader looks
// past it for file 1, stops at the missing file 2 and so does not reach file 3.
TEST_F(BlockTreeDBTest, FileRecordsPastTheLastFileLoadUpToAGap)
{
    StoreAndWrite(1);
    const auto put_info = [&](char file, uint32_t data_size) {
        CBlockFileInfo info;
        info.data_size = data_size;
        DataStream s;
        s << info;
        // The file number takes four little-endian bytes, so the given char and three zero bytes
        // make up any number this test needs.
        PutRaw(IndexDir(), std::string{"f"} + file + std::string(3, '\0'), {reinterpret_cast<const char*>(s.data()), s.size()});
    };
    put_info(1, 1000);
    put_info(3, 5000); // after a gap: not loaded
    ASSERT_TRUE(Load());
    MutexLockScope lock{cs_main};
    const CBlockIndex* b{h.Manager().LookupBlockIndex(hashes[1])};
    // Block 1 is the last block in file 0, so its position plus its raw size is the space used
    // there, genesis included.
    const uint64_t file0{b->nBlockDataPos + h.Manager().ReadRawBlock(b->GetBlockPos())->size()};
    EXPECT_EQ(h.Manager().StoredBytes(), file0 + 1000);
}

namespace {

/** Headers with real proof of work and entries for them, linked by height,
 *  for writing records straight into a block-tree database. */
class StoredHeaders
{
public:
    // Works in two passes because the entries hold pointers into both vectors. All hashes are in
    // place and m_entries has its final size before the first pointer is taken; growing either
    // vector later would leave dangling pointers. Copying the object would leave the copy's
    // entries pointing into the source.
    StoredHeaders(const CChainParams& params, int count)
    {
        std::vector<CBlock> blocks;
        for (int height = 0; height < count; ++height) {
            // Only height 0 has a null predecessor; the condition also keeps back() from being
            // called on an empty vector.
            blocks.push_back(MineBlock(params, height ? m_hashes.back() : uint256{}, height, 1'700'000'000 + height));
            m_hashes.push_back(blocks.back().GetHash());
        }
        m_entries.resize(count);
        for (int height = 0; height < count; ++height) {
            m_entries[height] = CBlockIndex{blocks[height]};
            m_entries[height].phashBlock = &m_hashes[height];
            m_entries[height].nHeight = height;
            m_entries[height].nTx = 1;
            m_entries[height].nStatus = BLOCK_VALID_TREE;
            if (height > 0) m_entries[height].pprev = &m_entries[height - 1];
        }
    }

    CBlockIndex& operator[](int height) { return m_entries[height]; }
    const uint256& Hash(int height) const { return m_hashes[height]; }

    /** Writes the records of the given heights. */
    void Write(kernel::BlockTreeDB& db, const std::vector<int>& heights) const
    {
        std::vector<const CBlockIndex*> entries;
        for (const int height : heights) entries.push_back(&m_entries[height]);
        db.WriteIndexBatch({}, 0, entries);
    }

private:
    std::vector<uint256> m_hashes;
    std::vector<CBlockIndex> m_entries;
};

} // namespace

// Only the middle record carries the obsolete mark. Loading replaces it with BLOCK_FAILED_VALID
// and passes the failure on to the header at height 2, whose own record has no mark; the header at
// height 0 stays unmarked.
TEST_F(BlockTreeDBTest, RebuildsFailureMarksFromOlderRecords)
{
    StoredHeaders headers{h.Params(), 3};
    headers[1].nStatus |= BLOCK_FAILED_CHILD_OBSOLETE;
    headers.Write(h.Manager().TreeDB(), {0, 1, 2});
    ASSERT_TRUE(Load());
    {
        MutexLockScope lock{cs_main};
        node::BlockManager& m{h.Manager()};
        EXPECT_EQ(m.LookupBlockIndex(headers.Hash(1))->nStatus, uint32_t{BLOCK_VALID_TREE | BLOCK_FAILED_VALID});
        EXPECT_TRUE(m.LookupBlockIndex(headers.Hash(2))->nStatus & BLOCK_FAILED_VALID);
        EXPECT_FALSE(m.LookupBlockIndex(headers.Hash(0))->nStatus & BLOCK_FAILED_VALID);
        m.WriteIndexChanges(); // the corrected marks are written back
    }
    h.Close();
    DataStream s{std::as_bytes(std::span{test::RawLevelDBContents(IndexDir()).at(BlockKeyOf(headers.Hash(1)))})};
    StoredBlockIndex record;
    s >> record;
    EXPECT_EQ(record.nStatus, uint32_t{BLOCK_VALID_TREE | BLOCK_FAILED_VALID});
}

TEST_F(BlockTreeDBTest, BadRecordsStopTheLoad)
{
    StoredHeaders headers{h.Params(), 4};
    // A nonce that breaks the header's proof of work.
    CBlockIndex bad_pow{headers[1]};
    while (CheckProofOfWork(bad_pow.GetBlockHeader().GetHash(), bad_pow.nBits, h.Params().GetConsensus())) {
        ++bad_pow.nHeaderNonce;
    }
    const uint256 bad_pow_hash{bad_pow.GetBlockHeader().GetHash()};
    // The copied entry still points at the hash of the unchanged header, so it needs a pointer to
    // its own. Its copied pprev remains right, as the predecessor is the same.
    bad_pow.phashBlock = &bad_pow_hash;
    struct Case {
        const char* what;
        std::function<void(kernel::BlockTreeDB&)> write;
    };
    const Case cases[]{
        {"truncated value", [&](kernel::BlockTreeDB&) {}},
        {"bad proof of work", [&](kernel::BlockTreeDB& db) { db.WriteIndexBatch({}, 0, {&bad_pow}); }},
        {"non-contiguous", [&](kernel::BlockTreeDB& db) { headers.Write(db, {0, 1, 3}); }},
    };
    for (const Case& c : cases) {
        // Wiping before each case keeps the previous bad record from causing the next failure.
        h.Reopen(/*wipe=*/true);
        c.write(h.Manager().TreeDB());
        h.Close();
        if (std::string{c.what} == "truncated value") {
            // The full record has 86 bytes: 3 for the version, one each for height, status and
            // transaction count, and 80 of header. Cutting at 50 ends it inside the merkle root.
            PutRaw(IndexDir(), BlockKeyOf(headers.Hash(2)), Serialized(StoredBlockIndex{headers[2]}).substr(0, 50));
        }
        EXPECT_FALSE(Load()) << c.what;
    }

    // A blk file that the index says holds data must be there.
    h.Reopen(/*wipe=*/true);
    // This changes the shared headers, so it comes after the cases that write headers[0]
    // unmodified.
    headers[0].nStatus |= BLOCK_HAVE_DATA;
    headers[0].nFile = 4;
    headers.Write(h.Manager().TreeDB(), {0});
    h.Close();
    EXPECT_FALSE(Load());
}

TEST_F(BlockTreeDBTest, FromTheYespowerHeightOnlyTheTargetIsChecked)
{
    StoredHeaders headers{h.Params(), 2};
    Consensus::Params params{h.Params().GetConsensus()};
    // Puts the header at height 1 at the activation height, while height 0 stays below it and has
    // its proof of work checked.
    params.yespowerActivationHeight = 1;
    CBlockIndex wrong_nonce{headers[1]};
    wrong_nonce.nHeaderNonce += 12345;
    const uint256 wrong_nonce_hash{wrong_nonce.GetBlockHeader().GetHash()};
    wrong_nonce.phashBlock = &wrong_nonce_hash;
    CBlockIndex bad_target{headers[1]};
    bad_target.nBits = 0x21010000; // above the proof-of-work limit
    const uint256 bad_target_hash{bad_target.GetBlockHeader().GetHash()};
    bad_target.phashBlock = &bad_target_hash;

    util::SignalInterrupt interrupt;
    std::map<uint256, CBlockIndex> loaded;
    // Finds or creates the entry for a hash, as the loader asks for both a record's own hash and
    // its predecessor's. A null hash means no predecessor. Map nodes do not move, so the pointers
    // to key and entry stay valid as more are inserted.
    const auto insert = [&](const uint256& hash) -> CBlockIndex* {
        if (hash.IsNull()) return nullptr;
        const auto it{loaded.try_emplace(hash).first};
        it->second.phashBlock = &it->first;
        return &it->second;
    };
    const DBParams db_params{.db_path = h.BlocksDir() / "yespower", .cache_size_bytes = 1 << 20};
    {
        kernel::BlockTreeDB db{db_params};
        db.WriteIndexBatch({}, 0, {&headers[0], &wrong_nonce});
        EXPECT_TRUE(db.LoadBlockIndexGuts(params, insert, interrupt));
        // The predecessor named by the changed header is headers[0], which has a record of its
        // own, so no third entry appears.
        EXPECT_EQ(loaded.size(), 2u);
        db.WriteIndexBatch({}, 0, {&bad_target});
        EXPECT_FALSE(db.LoadBlockIndexGuts(params, insert, interrupt));
        // The statement runs in a child process, so redirecting the log does not affect the other
        // tests. std::_Exit ends the child without running destructors or exit handlers.
        EXPECT_EXIT(
            {
                StartLoggingToStderr();
                (void)db.LoadBlockIndexGuts(params, insert, interrupt);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "LoadBlockIndexGuts: invalid nBits: CBlockIndex\\(.*nHeight=1");
        interrupt.SignalShutdownRequest();
        EXPECT_FALSE(db.LoadBlockIndexGuts(h.Params().GetConsensus(), insert, interrupt));
    }
}

TEST_F(BlockTreeDBTest, BadRecordsLogWhy)
{
    StoredHeaders headers{h.Params(), 4};
    // Height 2 is left out here, so the child's first load meets the gap before anything else has
    // been changed.
    headers.Write(h.Manager().TreeDB(), {0, 1, 3});
    h.Close();
    CBlockIndex bad_pow{headers[1]};
    while (CheckProofOfWork(bad_pow.GetBlockHeader().GetHash(), bad_pow.nBits, h.Params().GetConsensus())) {
        ++bad_pow.nHeaderNonce;
    }
    const uint256 bad_pow_hash{bad_pow.GetBlockHeader().GetHash()};
    bad_pow.phashBlock = &bad_pow_hash;
    // The child provokes four failures in a row, and the pattern expects their messages in the
    // same order: the gap, a one-byte value, bad proof of work and the absent block file. The
    // one-byte value is added on top of the gap, yet reading fails first, because records are
    // decoded before heights are compared. Changes to headers stay in the child.
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            (void)Load();
            h.Close();
            PutRaw(IndexDir(), BlockKeyOf(headers.Hash(2)), "\x01");
            (void)Load();
            h.Reopen(/*wipe=*/true);
            h.Manager().TreeDB().WriteIndexBatch({}, 0, {&bad_pow});
            (void)Load();
            h.Reopen(/*wipe=*/true);
            headers[0].nStatus |= BLOCK_HAVE_DATA;
            headers[0].nFile = 4;
            headers.Write(h.Manager().TreeDB(), {0});
            (void)Load();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "LoadBlockIndex: block index is non-contiguous, index of height 2 missing"
        ".*LoadBlockIndexGuts: failed to read value"
        ".*LoadBlockIndexGuts: CheckProofOfWork failed: CBlockIndex\\(pprev=.*, nHeight=1, merkle=[0-9a-f]+, hashBlock="
        ".*Checking all blk files are present\\.\\.\\..*Unable to open file .*blk00004.dat");
}

TEST_F(BlockTreeDBTest, MalformedRollbackKeysAreSkippedByName)
{
    const uint256 first{0x11}, second{0x22};
    kernel::BlockTreeDB* db{&h.Manager().TreeDB()};
    db->StoreRollbackMark(first, /*rolled_back=*/true);
    db->StoreRollbackMark(second, /*rolled_back=*/true);
    h.Close();
    const std::string first_key{"T" + std::string{reinterpret_cast<const char*>(first.data()), 32}};
    // Cut short, before every full key and between the two; one byte too long.
    const std::string malformed[]{std::string{"T\x00", 2}, "T\x15", first_key + "x"};
    for (const std::string& key : malformed) PutRaw(IndexDir(), key, "1");

    // The parent keeps its database closed while the child runs, so the child can open it. The
    // messages are expected in key order, not in the order of the malformed array.
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            h.Reopen();
            (void)h.Manager().TreeDB().LoadRollbackMarks();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Skipping a malformed rollback record in the block index: key of 2 bytes 5400\n"
        ".*key of 34 bytes 5411" + std::string(62, '0') + "78\n.*key of 2 bytes 5415\n");

    h.Reopen();
    // The earlier pointer belonged to the database that was closed, so it has to be fetched again.
    db = &h.Manager().TreeDB();
    EXPECT_EQ(db->LoadRollbackMarks(), (std::vector<uint256>{first, second}));
    // Forgetting a mark deletes its own key, and nothing else.
    db->StoreRollbackMark(first, /*rolled_back=*/false);
    EXPECT_EQ(db->LoadRollbackMarks(), (std::vector<uint256>{second}));
    h.Close();
    const auto raw{test::RawLevelDBContents(IndexDir())};
    EXPECT_EQ(raw.count(first_key), 0u);
    // One malformed key begins with the whole of first_key, so deleting by prefix instead of by
    // exact key would remove it too.
    for (const std::string& key : malformed) EXPECT_EQ(raw.count(key), 1u) << test::ToHex(std::as_bytes(std::span{key}));
}
