/*
 * Exercises block and undo storage end to end on scratch directories, from the key file and the
 * options to writing, reading, damaged files and index reloads. Many tests store a short regtest
 * chain through a harness, then compare what the manager reads with the entries it returned or
 * with a separate parser of the files. Damage is done directly to the files, behind the manager's
 * back, before it reads them again. Expected log lines are checked in a child process whose exit
 * code and stderr are matched, so the order of reads there must follow the order of the pattern.
 */
#include <node/blockstorage.h>

#include <consensus/validation.h>
#include <hash.h>
#include <node/blockmanager_args.h>
#include <pow.h>
#include <streams.h>
#include <test/util/args_test_util.h>
#include <test/util/block_files.h>
#include <test/util/log_to_stderr.h>
#include <test/util/stream_failure.h>
#include <undo.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using node::BlockManager;
using test::BlockManagerHarness;
using test::MineBlock;

namespace {

std::vector<std::byte> BlockBytes(const CBlock& block)
{
    DataStream s;
    s << WithParams(TX_WITH_WITNESS, block);
    return {s.begin(), s.end()};
}

// Combines the bytes from the highest address down: 2c 01 00 00 gives 0x12c, or 300. at() throws
// if the four bytes run past the end.
uint32_t ReadLE32(const std::vector<std::byte>& data, size_t at)
{
    uint32_t v{0};
    for (int i = 3; i >= 0; --i) v = (v << 8) | std::to_integer<uint32_t>(data.at(at + i));
    return v;
}

/** One record of a blk or rev file as an independent reader sees it. */
struct RawRecord {
    uint32_t offset; //!< of the payload, 8 bytes after the record start
    // For a rev file the 32 checksum bytes are appended here too, so the undo data is all but the
    // last 32.
    std::vector<std::byte> payload;
};

/** Parses message start, size and payload records, with trailing bytes of
 *  checksum_size after each payload (32 for rev files). */
std::vector<RawRecord> ParseRecords(const std::vector<std::byte>& file, const MessageStartChars& magic,
                                    size_t checksum_size)
{
    std::vector<RawRecord> records;
    size_t at{0};
    // Stops at the first place without a message start, which is how the pre-allocated space after
    // the last record ends the parse.
    while (at + 8 <= file.size() && std::memcmp(file.data() + at, magic.data(), 4) == 0) {
        const uint32_t size{ReadLE32(file, at + 4)};
        RawRecord rec{static_cast<uint32_t>(at + 8), {file.begin() + at + 8, file.begin() + at + 8 + size}};
        // With a size of 200 and a record at 0 the payload starts at 8, and the next record at
        // 208, or at 240 if a checksum follows.
        at += 8 + size;
        std::vector<std::byte> checksum{file.begin() + at, file.begin() + at + checksum_size};
        at += checksum_size;
        rec.payload.insert(rec.payload.end(), checksum.begin(), checksum.end());
        records.push_back(std::move(rec));
    }
    return records;
}

// One transaction that spent one coin, flagged as coinbase. The amount encodes the height, so
// UndoFor(2) holds 2 * COIN created at height 1, and a reader can tell which block's undo data it
// got.
CBlockUndo UndoFor(int height)
{
    CBlockUndo undo;
    undo.vtxundo.resize(1);
    undo.vtxundo[0].vprevout.emplace_back(CTxOut{height * COIN, CScript() << OP_TRUE}, height - 1, true);
    return undo;
}

class BlockStorageTest : public ::testing::Test
{
protected:
    BlockManagerHarness h{"blockstorage"};

    /** Genesis and `count` blocks on it, stored, each with undo data. */
    std::vector<CBlockIndex*> StoreChain(int count, size_t padding = 0)
    {
        // Genesis is stored without undo data, so entries[i] is the block at height i while the
        // rev file has records only from height 1 on.
        std::vector<CBlockIndex*> entries{h.Store(h.Params().GenesisBlock())};
        for (int height = 1; height <= count; ++height) {
            const CBlock block{MineBlock(h.Params(), entries.back()->GetBlockHash(), height, 1'700'000'000 + height, padding)};
            entries.push_back(h.Store(block));
            BlockValidationState state;
            MutexLockScope lock{cs_main};
            EXPECT_TRUE(h.Manager().WriteBlockUndo(UndoFor(height), state, *entries.back())) << state.Describe();
        }
        return entries;
    }
};

} // namespace

// Checks the file format without the manager's own reader: each record is parsed by hand from the
// decoded bytes and matched with the positions the index entries hold.
TEST_F(BlockStorageTest, SmallChainFilesReadBackWithAnIndependentReader)
{
    const std::vector<CBlockIndex*> entries{StoreChain(3)};
    ASSERT_EQ(entries.size(), 4u);
    // Positions point at the payload, behind 4 bytes of message start and 4 of size.
    EXPECT_EQ(entries[0]->GetBlockPos(), (FlatFilePos{0, 8}));
    const MessageStartChars& magic{h.Params().MessageStart()};

    // A fresh blocks directory is obfuscated with a random key.
    ASSERT_EQ(fs::file_size(h.BlocksDir() / "xor.dat"), 8u);
    EXPECT_TRUE(static_cast<bool>(h.Manager().BlocksKey()));

    // Every write closed its file, so the files are complete while the manager lives.
    const auto blk{ParseRecords(test::ReadDeobfuscated(h.BlocksDir() / "blk00000.dat"), magic, 0)};
    ASSERT_EQ(blk.size(), 4u);
    const auto rev{ParseRecords(test::ReadDeobfuscated(h.BlocksDir() / "rev00000.dat"), magic, 32)};
    ASSERT_EQ(rev.size(), 3u);
    CBlock block;
    for (int height = 0; height <= 3; ++height) {
        EXPECT_EQ(blk[height].offset, entries[height]->nBlockDataPos);
        DataStream s{blk[height].payload};
        s >> WithParams(TX_WITH_WITNESS, block);
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(block.GetHash(), entries[height]->GetBlockHash());
        if (height == 0) continue;

        const RawRecord& undo{rev[height - 1]};
        EXPECT_EQ(undo.offset, entries[height]->nUndoDataPos);
        const std::span<const std::byte> data{std::span{undo.payload}.first(undo.payload.size() - 32)};
        HashWriter checksum;
        // The checksum covers the parent's block hash before the undo data, so undo data moved to
        // a block with another parent would not verify.
        checksum << entries[height - 1]->GetBlockHash();
        checksum.write(data);
        const uint256 stored{std::span<const uint8_t>{reinterpret_cast<const uint8_t*>(undo.payload.data()) + data.size(), 32}};
        EXPECT_EQ(stored, checksum.GetHash());
        DataStream us{data};
        CBlockUndo back;
        us >> back;
        EXPECT_EQ(back.vtxundo.at(0).vprevout.at(0).out.nValue, height * COIN);
    }
}

TEST_F(BlockStorageTest, ReadsBackWhatItWrote)
{
    const std::vector<CBlockIndex*> entries{StoreChain(2)};
    for (int height = 0; height <= 2; ++height) {
        CBlock block;
        ASSERT_TRUE(h.Manager().ReadBlock(block, *entries[height]));
        EXPECT_EQ(block.GetHash(), entries[height]->GetBlockHash());
        // Without a hash the proof of work is checked instead.
        ASSERT_TRUE(h.Manager().ReadBlock(block, entries[height]->GetBlockPos(), std::nullopt));
        const auto raw{h.Manager().ReadRawBlock(entries[height]->GetBlockPos())};
        ASSERT_TRUE(raw.has_value());
        EXPECT_EQ(*raw, BlockBytes(block));
    }
    CBlockUndo undo;
    ASSERT_TRUE(h.Manager().ReadBlockUndo(undo, *entries[2]));
    EXPECT_EQ(undo.vtxundo.at(0).vprevout.at(0).out.nValue, 2 * COIN);

    const auto raw{*h.Manager().ReadRawBlock(entries[1]->GetBlockPos())};
    // Bytes 4 to 35 are the previous block hash, after the 4-byte version. The pair is an offset
    // and a length, not a start and an end.
    const auto part{h.Manager().ReadRawBlock(entries[1]->GetBlockPos(), std::pair<size_t, size_t>{4, 32})};
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(*part, std::vector<std::byte>(raw.begin() + 4, raw.begin() + 36));
    EXPECT_EQ(*h.Manager().ReadRawBlock(entries[1]->GetBlockPos(), std::pair<size_t, size_t>{0, raw.size()}), raw);
}

TEST_F(BlockStorageTest, BadRangesAreRefusedWithoutIoFailure)
{
    const std::vector<CBlockIndex*> entries{StoreChain(1)};
    const FlatFilePos pos{entries[1]->GetBlockPos()};
    const size_t size{h.Manager().ReadRawBlock(pos)->size()};
    // An empty range, one byte too many, a start at the end, and two whose sums wrap: 1 + SIZE_MAX
    // is 0 and SIZE_MAX + 2 is 1. A bare check of offset plus length against the size would let
    // the last two through.
    const std::pair<size_t, size_t> cases[]{{0, 0}, {0, size + 1}, {size, 1}, {1, SIZE_MAX}, {SIZE_MAX, 2}};
    for (const auto& part : cases) {
        const auto result{h.Manager().ReadRawBlock(pos, part)};
        ASSERT_FALSE(result.has_value()) << part.first << "," << part.second;
        EXPECT_EQ(result.error(), node::ReadRawError::BadRange);
    }
    // A position under 8 leaves no room for the record header before it, and counts as an I/O
    // failure, not a bad range.
    EXPECT_EQ(h.Manager().ReadRawBlock(FlatFilePos{0, 7}).error(), node::ReadRawError::IoFailure);
}

TEST_F(BlockStorageTest, ReadsOfMissingOrCutFilesFailWithTheirErrors)
{
    const std::vector<CBlockIndex*> entries{StoreChain(3)};
    const fs::path blk{h.BlocksDir() / "blk00000.dat"};
    const FlatFilePos last{entries[3]->GetBlockPos()};
    // Runs in a child process, where failed assertions would not reach the parent, so distinct
    // exit codes name the step that went wrong. The cuts only shorten the file and the rename
    // comes last, since later steps need what earlier ones left. After the cut at nPos + 20 a
    // plain read runs out of data, while a range starting at 30 already fails in the skip. The cut
    // at nPos - 3 leaves 5 of the 8 header bytes, the one at nPos - 8 none.
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            BlockManager& m{h.Manager()};
            CBlock block;
            const auto fails{[&](const FlatFilePos& pos, std::optional<std::pair<size_t, size_t>> part = {}) {
                const auto raw{m.ReadRawBlock(pos, part)};
                if (raw || raw.error() != node::ReadRawError::IoFailure) std::_Exit(1);
            }};
            // Cut inside the last block's data, after a read of it: its reads
            // fail, a skip past the cut as well, the blocks before it still read.
            if (!m.ReadBlock(block, *entries[3])) std::_Exit(3);
            fs::resize_file(blk, last.nPos + 20);
            fails(last);
            fails(last, std::pair<size_t, size_t>{30, 1});
            if (m.ReadBlock(block, *entries[3]) || !m.ReadBlock(block, *entries[2])) std::_Exit(2);
            // Cut inside its record header, and just before it.
            fs::resize_file(blk, last.nPos - 3);
            fails(last);
            fs::resize_file(blk, last.nPos - 8);
            fails(last);
            // A file that is not there, and one moved away after reads from it.
            fails(FlatFilePos{1, 8});
            if (!m.ReadBlock(block, *entries[1])) std::_Exit(4);
            fs::rename(blk, blk.string() + ".moved");
            fails(entries[1]->GetBlockPos());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Read from block file failed: AutoFile::read: end of file for FlatFilePos\\(nFile=0, nPos=[0-9]+\\) in "
        "[^ ]*/blk00000\\.dat while reading raw block"
        ".*Read from block file failed: AutoFile::ignore: end of file for FlatFilePos.* while reading raw block"
        ".*Read from block file failed: AutoFile::read: end of file for FlatFilePos.* while reading raw block"
        ".*Read from block file failed: AutoFile::read: end of file for FlatFilePos.* while reading raw block"
        ".*Read from block file failed: AutoFile::read: end of file for FlatFilePos.* while reading raw block"
        ".*Unable to open file .*blocks/blk00001.dat"
        ".*OpenBlockFile failed for FlatFilePos\\(nFile=1, nPos=8\\) while reading raw block"
        ".*Unable to open file .*blocks/blk00000.dat"
        ".*OpenBlockFile failed for FlatFilePos\\(nFile=0, nPos=[0-9]+\\) while reading raw block");
}

namespace {

/** XORs one stored byte with mask; the blocks key cancels out. */
void FlipBits(const fs::path& file, uint32_t offset, uint8_t mask)
{
    // Both in and out are given so that the file keeps its content. A stored f5 under key byte f0
    // reads as 05; mask 01 turns it into f4, which reads as 04.
    std::fstream f{file, std::ios::binary | std::ios::in | std::ios::out};
    f.seekg(offset);
    const char b = static_cast<char>(f.get() ^ mask);
    // Reading moved the shared file position on by one, so it has to be set back before the write.
    f.seekp(offset);
    f.put(b);
}

// Stores four blocks on genesis and damages chosen records before each test. Block 4 and undo 3
// stay whole, to show that damage does not spread to neighbouring records.
class CorruptFilesTest : public BlockStorageTest
{
protected:
    std::vector<CBlockIndex*> entries;
    fs::path blk, rev;

    void SetUp() override
    {
        entries = StoreChain(4);
        blk = h.BlocksDir() / "blk00000.dat";
        rev = h.BlocksDir() / "rev00000.dat";
        const uint32_t undo_size{static_cast<uint32_t>(GetSerializeSize(UndoFor(1)))};
        // This is the first byte of the message start: fa becomes 05, so the reader sees 05bfb5da.
        FlipBits(blk, entries[1]->nBlockDataPos - 8, 0xff);         // block 1: wrong message start
        // The size is little-endian, so its highest byte sits just before the payload. Setting bit
        // 0x02 there adds 2 * 2^24 = 33,554,432 to the real size.
        FlipBits(blk, entries[2]->nBlockDataPos - 1, 0x02);         // block 2: size above 33,554,432
        // Byte 10 lies in the previous block hash, so the block still parses and only its own hash
        // gives the damage away.
        FlipBits(blk, entries[3]->nBlockDataPos + 10, 0x01);        // block 3: one bit of its header
        FlipBits(rev, entries[1]->nUndoDataPos + undo_size + 5, 1); // undo 1: checksum
        FlipBits(rev, entries[2]->nUndoDataPos + 3, 0x10);          // undo 2: data
        // Must hit the last record, as a cut removes everything behind it.
        fs::resize_file(rev, entries[4]->nUndoDataPos + 2);         // undo 4: truncated
    }

    /** Runs every failing read; each must fail cleanly. */
    void ReadAll()
    {
        // Eight reads fail here, in the order that the log pattern of BadRecordsLogWhatFailed
        // expects; a read added or moved here needs the same change there.
        BlockManager& m{h.Manager()};
        CBlock block;
        CBlockUndo undo;
        EXPECT_EQ(m.ReadRawBlock(entries[1]->GetBlockPos()).error(), node::ReadRawError::IoFailure);
        EXPECT_EQ(m.ReadRawBlock(entries[2]->GetBlockPos()).error(), node::ReadRawError::IoFailure);
        EXPECT_FALSE(m.ReadBlock(block, *entries[3]));
        EXPECT_FALSE(m.ReadBlockUndo(undo, *entries[1]));
        EXPECT_FALSE(m.ReadBlockUndo(undo, *entries[2]));
        EXPECT_FALSE(m.ReadBlockUndo(undo, *entries[4]));
        // A good block under another block's hash.
        EXPECT_FALSE(m.ReadBlock(block, entries[4]->GetBlockPos(), entries[0]->GetBlockHash()));
        // Genesis has no undo data: its undo position is null.
        EXPECT_FALSE(m.ReadBlockUndo(undo, *entries[0]));
        // Undamaged records still read.
        EXPECT_TRUE(m.ReadBlock(block, *entries[4]));
        EXPECT_TRUE(m.ReadBlockUndo(undo, *entries[3]));
    }
};

} // namespace

TEST_F(CorruptFilesTest, BadRecordsFailAndNothingStoredChanges)
{
    // The copies are taken after the damage, so they check that a failed read neither repairs nor
    // rewrites a file.
    const auto blk_before{test::ReadDeobfuscated(blk)};
    const auto rev_before{test::ReadDeobfuscated(rev)};
    ReadAll();
    // Closing first makes any write that the manager does on shutdown show up in the comparison,
    // too.
    h.Close();
    EXPECT_EQ(test::ReadDeobfuscated(blk), blk_before);
    EXPECT_EQ(test::ReadDeobfuscated(rev), rev_before);
}

TEST_F(CorruptFilesTest, BadRecordsLogWhatFailed)
{
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            ReadAll();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Block magic mismatch for FlatFilePos\\(nFile=0, nPos=[0-9]+\\) in [^ ]*/blk00000\\.dat: [0-9a-f]{8} versus "
        "expected fabfb5da while reading raw block"
        ".*Block data is larger than maximum deserialization size for FlatFilePos.* in [^ ]*/blk00000\\.dat: "
        "33554[0-9]+ versus 33554432 while reading raw block"
        ".*GetHash\\(\\) doesn't match index at FlatFilePos.* while reading block \\("
        ".*Checksum mismatch at FlatFilePos.* in [^ ]*/rev00000\\.dat while reading block undo"
        ".*Checksum mismatch at FlatFilePos.* in [^ ]*/rev00000\\.dat while reading block undo"
        ".*Deserialize or I/O error - .* at FlatFilePos.* in [^ ]*/rev00000\\.dat while reading block undo"
        ".*GetHash\\(\\) doesn't match index at .* while reading block \\([0-9a-f]+ != [0-9a-f]+\\)"
        ".*OpenUndoFile failed for FlatFilePos\\(nFile=-1, nPos=0\\) while reading block undo");
}

TEST_F(BlockStorageTest, AddsHeadersWithWorkAndTracksTheBestHeader)
{
    MutexLockScope lock{cs_main};
    BlockManager& m{h.Manager()};
    const CBlock genesis{h.Params().GenesisBlock()};
    const CBlock b1{MineBlock(h.Params(), genesis.GetHash(), 1, genesis.nTime + 600)};
    CBlockIndex* best{nullptr};
    CBlockIndex* g{m.AddHeaderEntry(genesis, best)};
    EXPECT_EQ(best, g);
    CBlockIndex* e1{m.AddHeaderEntry(b1, best)};
    EXPECT_EQ(best, e1);
    EXPECT_EQ(e1->pprev, g);
    EXPECT_EQ(e1->nHeight, 1);
    // Work adds up along the chain: both blocks have the same difficulty, so the second entry
    // holds twice the proof of one.
    EXPECT_EQ(e1->nChainWork, ComputeBlockProof(genesis.nBits) * 2);
    EXPECT_EQ(e1->nMaxTimestamp, b1.nTime);
    EXPECT_EQ(e1->nStatus & BLOCK_VALID_MASK, uint32_t{BLOCK_VALID_TREE});
    EXPECT_EQ(e1->nSequenceId, SEQ_ID_INIT_FROM_DISK);
    EXPECT_EQ(m.LookupBlockIndex(b1.GetHash()), e1);
    EXPECT_EQ(m.LookupBlockIndex(uint256{5}), nullptr);

    // Adding it again gives the same entry and leaves a better best header alone.
    CBlockIndex* other{g};
    // b1 has more work than g, yet other stays g: an entry that already exists is returned without
    // an update of the best header.
    EXPECT_EQ(m.AddHeaderEntry(b1, other), e1);
    EXPECT_EQ(other, g);
    EXPECT_EQ(m.AllEntries().size(), 2u);
}

TEST_F(BlockStorageTest, WalksDownToTheFirstEntryWithStatus)
{
    const std::vector<CBlockIndex*> e{StoreChain(4)};
    MutexLockScope lock{cs_main};
    BlockManager& m{h.Manager()};
    // The walk goes on while the parent has the status, so it ends at the lowest block of an
    // unbroken run, here genesis.
    EXPECT_EQ(m.FirstBlockWithStatus(*e[4], BLOCK_HAVE_DATA), e[0]);
    // The third argument is a floor: the run goes on below e[2], but the walk stops there.
    EXPECT_EQ(m.FirstBlockWithStatus(*e[4], BLOCK_HAVE_DATA, e[2]), e[2]);
    EXPECT_EQ(m.FirstBlockWithStatus(*e[4], BLOCK_HAVE_UNDO_DATA), e[1]);
    EXPECT_TRUE(m.HasDataDownTo(*e[4], *e[1], BLOCK_HAVE_DATA));
    // Genesis never has undo data, yet the chain is complete down to it.
    EXPECT_TRUE(m.HasDataDownTo(*e[4], *e[0], BLOCK_HAVE_MASK));
    // Makes a gap at height 2. It breaks the range from 4 down to 1, and also one that starts at
    // the gap itself.
    e[2]->nStatus &= ~uint32_t{BLOCK_HAVE_DATA};
    EXPECT_FALSE(m.HasDataDownTo(*e[4], *e[1], BLOCK_HAVE_DATA));
    EXPECT_FALSE(m.HasDataDownTo(*e[2], *e[1], BLOCK_HAVE_DATA));
}

TEST_F(BlockStorageTest, OrdersCandidatesByWorkThenArrivalThenAddress)
{
    // An array fixes the address order, entries[0] below entries[1] below entries[2], which the
    // last tie-break needs.
    CBlockIndex entries[3];
    entries[0].nChainWork = 10;
    entries[1].nChainWork = 10;
    entries[2].nChainWork = 11;
    const node::BlockIndexCandidateLess less;
    // Less means a worse candidate: work 10 sorts before 11, so the best one comes last.
    EXPECT_TRUE(less(&entries[0], &entries[2]));
    EXPECT_FALSE(less(&entries[2], &entries[0]));
    entries[0].nSequenceId = 5;
    entries[1].nSequenceId = 3;
    EXPECT_TRUE(less(&entries[0], &entries[1])); // arrived later
    entries[0].nSequenceId = 3;
    EXPECT_TRUE(less(&entries[1], &entries[0])); // higher address
    // An entry is not less than itself, as an ordered set requires of its comparison.
    EXPECT_FALSE(less(&entries[0], &entries[0]));
}

TEST_F(BlockStorageTest, UndoDataIsWrittenOnce)
{
    const std::vector<CBlockIndex*> e{StoreChain(1)};
    const uintmax_t size{fs::file_size(h.BlocksDir() / "rev00000.dat")};
    const uint32_t pos{e[1]->nUndoDataPos};
    BlockValidationState state;
    MutexLockScope lock{cs_main};
    // Returns true without writing, though the data differs: the entry already has undo data, and
    // its position must go on naming the first record.
    EXPECT_TRUE(h.Manager().WriteBlockUndo(UndoFor(7), state, *e[1]));
    EXPECT_EQ(e[1]->nUndoDataPos, pos);
    EXPECT_EQ(fs::file_size(h.BlocksDir() / "rev00000.dat"), size);
    // The files are pre-allocated; the statistics count only what was written.
    const size_t block1_size{h.Manager().ReadRawBlock(e[1]->GetBlockPos())->size()};
    // A block costs its size plus 8 header bytes, undo data its size plus 40: 8 of header and 32
    // of checksum. A second undo record would add to this total, while the file size might hide it
    // in the pre-allocated space.
    EXPECT_EQ(h.Manager().StoredBytes(), (BlockBytes(h.Params().GenesisBlock()).size() + 8) + (block1_size + 8) +
                                             (GetSerializeSize(UndoFor(1)) + 40));
}

namespace {

// Uses the small file limit of 65,536 bytes, so that a few padded blocks fill a file. Add stores a
// block without undo data, which leaves each test to decide when that is written.
class FastPruneTest : public ::testing::Test
{
protected:
    BlockManagerHarness h{"blockstorage_fastprune", /*fast_prune=*/true};

    CBlockIndex* Add(const uint256& prev, int height, size_t padding)
    {
        return h.Store(MineBlock(h.Params(), prev, height, 1'700'000'000 + height, padding));
    }
};

} // namespace

TEST_F(FastPruneTest, MovesOnWhenAFileIsFullAndFinalizesIt)
{
    // Records of about 30,000 bytes: two fit below 65,536, the third starts file 1.
    CBlockIndex* g{h.Store(h.Params().GenesisBlock())};
    CBlockIndex* b1{Add(g->GetBlockHash(), 1, 30'000)};
    CBlockIndex* b2{Add(b1->GetBlockHash(), 2, 30'000)};
    EXPECT_EQ(b2->nFile, 0);
    const uint32_t used{b2->nBlockDataPos + static_cast<uint32_t>(h.Manager().ReadRawBlock(b2->GetBlockPos())->size())};
    EXPECT_GT(fs::file_size(h.BlocksDir() / "blk00000.dat"), used); // pre-allocated
    CBlockIndex* b3{Add(b2->GetBlockHash(), 3, 30'000)};
    EXPECT_EQ(b3->GetBlockPos(), (FlatFilePos{1, 8}));
    EXPECT_EQ(fs::file_size(h.BlocksDir() / "blk00000.dat"), used); // cut to its used size

    // A block larger than a fast-prune file still fits, alone.
    CBlockIndex* big{Add(b3->GetBlockHash(), 4, 70'000)};
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->GetBlockPos(), (FlatFilePos{2, 8}));
    CBlock block;
    EXPECT_TRUE(h.Manager().ReadBlock(block, *big));
    EXPECT_TRUE(h.notifications.fatal_errors.empty());
}

TEST_F(FastPruneTest, RevFileOfALeftFileIsFinalizedWithItsLastUndo)
{
    CBlockIndex* g{h.Store(h.Params().GenesisBlock())};
    CBlockIndex* b1{Add(g->GetBlockHash(), 1, 40'000)};
    CBlockIndex* b2{Add(b1->GetBlockHash(), 2, 40'000)}; // file 1: file 0's undo data is not written yet
    ASSERT_EQ(b2->nFile, 1);
    BlockValidationState state;
    MutexLockScope lock{cs_main};
    // b1 is the highest block in file 0, and block writing has moved on to file 1, so no more undo
    // data is due: the rev file is cut to this one record.
    ASSERT_TRUE(h.Manager().WriteBlockUndo(UndoFor(1), state, *b1));
    EXPECT_EQ(b1->GetUndoPos(), (FlatFilePos{0, 8}));
    EXPECT_EQ(fs::file_size(h.BlocksDir() / "rev00000.dat"), GetSerializeSize(UndoFor(1)) + 40);
    // Undo data goes to the rev file with the number of the block's own file. File 1 is still
    // being written, so its rev file keeps the pre-allocated space.
    ASSERT_TRUE(h.Manager().WriteBlockUndo(UndoFor(2), state, *b2));
    EXPECT_EQ(b2->GetUndoPos(), (FlatFilePos{1, 8}));
    EXPECT_GT(fs::file_size(h.BlocksDir() / "rev00001.dat"), GetSerializeSize(UndoFor(2)) + 40); // still open
}

TEST(BlocksKeyTest, NewDirectoriesGetAStableRandomKey)
{
    ScratchDirectory dir{"blockskey"};
    const auto params{CChainParams::ForRegtest({})};
    test::RecordingNotifications notifications;
    const auto opts = [&](const fs::path& blocks, bool use_key) {
        return kernel::BlockManagerOpts{.chain_params = *params, .use_blocks_key = use_key, .blocks_directory = blocks,
                                        .kernel_notifications = notifications};
    };
    const auto key_file = [](const fs::path& blocks) {
        std::ifstream in{blocks / "xor.dat", std::ios::binary};
        return std::string{std::istreambuf_iterator<char>{in}, {}};
    };

    // Empty, or holding only hidden files: a first run.
    const fs::path fresh{dir.path() / "fresh"};
    const Obfuscation key{node::InitBlocksdirXorKey(opts(fresh, true))};
    EXPECT_TRUE(static_cast<bool>(key));
    EXPECT_EQ(key_file(fresh).size(), 8u);
    // The second call finds the stored key and returns it. A new one here would make files written
    // under the first unreadable.
    EXPECT_EQ(node::InitBlocksdirXorKey(opts(fresh, true)).HexKey(), key.HexKey());
    dir.Write("hidden/.lock", "");
    EXPECT_TRUE(static_cast<bool>(node::InitBlocksdirXorKey(opts(dir.path() / "hidden", true))));

    // Files from before the key: a zero key, and they stay plain.
    dir.Write("old/blk00000.dat", "x");
    EXPECT_FALSE(static_cast<bool>(node::InitBlocksdirXorKey(opts(dir.path() / "old", true))));
    EXPECT_EQ(key_file(dir.path() / "old"), std::string(8, '\0'));
    EXPECT_FALSE(static_cast<bool>(node::InitBlocksdirXorKey(opts(dir.path() / "plain", false))));

    try {
        // Turning the key off for a directory that has one must throw, since the files written
        // with it could not be read as plain ones.
        node::InitBlocksdirXorKey(opts(fresh, false));
        ADD_FAILURE() << "a stored key was disabled";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()},
                  "The blocksdir XOR-key can not be disabled when a random key was already stored! Stored key: '" +
                      key.HexKey() + "', stored path: '" + fs::PathToUtf8(fresh / "xor.dat") + "'.");
    }
}

TEST(BlocksKeyTest, RefusesAKeyFileOfAnyOtherSizeOrKindNamingIt)
{
    ScratchDirectory dir{"blockskeybad"};
    const auto params{CChainParams::ForRegtest({})};
    test::RecordingNotifications notifications;
    // Gives the error text, or an empty string when the key was set up.
    const auto init = [&](const std::string& name) {
        const kernel::BlockManagerOpts opts{.chain_params = *params, .use_blocks_key = true,
                                            .blocks_directory = dir.path() / name, .kernel_notifications = notifications};
        try {
            node::InitBlocksdirXorKey(opts);
        } catch (const std::runtime_error& e) {
            return std::string{e.what()};
        }
        return std::string{};
    };
    const auto key_path = [&](const std::string& name) { return fs::PathToUtf8(dir.path() / name / "xor.dat"); };
    struct Case {
        std::string name;
        std::string content;
        std::string reason;
    };
    // A short file is not padded and a long one is not cut to 8 bytes: both are refused, and so is
    // an empty one, which might otherwise pass for a first run.
    const std::vector<Case> cases{
        {"empty", "", "is 0 bytes long; it must be exactly 8 bytes"},
        {"short", "12345", "is 5 bytes long; it must be exactly 8 bytes"},
        {"long", std::string(17, 'k'), "is 17 bytes long; it must be exactly 8 bytes"},
    };
    for (const Case& c : cases) {
        dir.Write(c.name + "/xor.dat", c.content);
        EXPECT_EQ(init(c.name), "XOR key file " + key_path(c.name) + " " + c.reason) << c.name;
    }
    fs::create_directories(dir.path() / "dir" / "xor.dat");
    // rfind with position 0 checks only the start, as the system's own error text follows the
    // colon.
    EXPECT_EQ(init("dir").rfind("Cannot open XOR key file " + key_path("dir") + ": ", 0), 0u) << init("dir");

    // A dangling link is replaced by a fresh file, not written through.
    fs::create_directories(dir.path() / "link");
    fs::create_symlink(dir.path() / "target", dir.path() / "link" / "xor.dat");
    EXPECT_EQ(init("link"), "");
    // Had the key been written through the link, target would exist now.
    EXPECT_FALSE(fs::exists(dir.path() / "target"));
    EXPECT_EQ(fs::file_size(dir.path() / "link" / "xor.dat"), 8u);

    // Root ignores permission bits, so the creation would succeed and the check would fail.
    if (geteuid() != 0) {
        fs::create_directories(dir.path() / "readonly");
        fs::permissions(dir.path() / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(init("readonly"), "Cannot create XOR key file " + key_path("readonly") + ": Permission denied (13)");
        fs::permissions(dir.path() / "readonly", fs::perms::owner_all);
    }
}

TEST(BlockManagerArgsTest, AppliesPruneXorAndFastPruneOptions)
{
    const auto params{CChainParams::ForRegtest({})};
    test::RecordingNotifications notifications;
    struct Case {
        std::vector<std::string> words;
        std::string error;
        uint64_t prune_target;
    };
    // Values are MiB, except 0 for off and 1 for manual. 550 gives 550 * 1,048,576 = 576,716,800.
    // The largest value is 2^44 - 1, since one more shifted by 20 bits is 2^64 and wraps to 0. On
    // an error the target keeps its initial 0.
    const Case cases[]{
        {{}, "", 0},
        {{"-prune=0"}, "", 0},
        {{"-prune=1"}, "", node::PRUNE_TARGET_MANUAL},
        {{"-prune=549"}, "Prune configured below the minimum of 550 MiB.  Please use a higher number.", 0},
        {{"-prune=550"}, "", 576'716'800},
        {{"-prune=-1"}, "Prune cannot be configured with a negative value.", 0},
        {{"-prune=17592186044415"}, "", uint64_t{17592186044415} << 20},
        // Larger values would wrap around 64 bits to a small target.
        {{"-prune=17592186044416"}, "Prune configured above the maximum of 17592186044415 MiB.", 0},
        {{"-prune=9223372036854775807"}, "Prune configured above the maximum of 17592186044415 MiB.", 0},
    };
    for (const Case& c : cases) {
        // A new manager for each case keeps the option of one from carrying over to the next.
        ArgsManager args;
        args.AddArg("-prune=<n>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        ASSERT_EQ(ParseWords(args, c.words), "");
        kernel::BlockManagerOpts opts{.chain_params = *params, .kernel_notifications = notifications};
        const auto result{node::ApplyArgsManOptions(args, opts)};
        EXPECT_EQ(util::ResultErrorText(result).source_text, c.error) << (c.words.empty() ? "" : c.words[0]);
        EXPECT_EQ(opts.prune_target_bytes, c.prune_target) << (c.words.empty() ? "" : c.words[0]);
    }

    ArgsManager args;
    for (const char* name : {"-blocksxor", "-fastprune", "-forcecompactdb"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    }
    ASSERT_EQ(ParseWords(args, {"-blocksxor=0", "-fastprune", "-forcecompactdb"}), "");
    kernel::BlockManagerOpts opts{.chain_params = *params, .kernel_notifications = notifications};
    ASSERT_TRUE(node::ApplyArgsManOptions(args, opts));
    EXPECT_FALSE(opts.use_blocks_key);
    EXPECT_TRUE(opts.fast_prune_files);
    EXPECT_TRUE(opts.tree_db_params.compact_on_open);
}

TEST_F(BlockStorageTest, FailedWritesAndFlushesAreReported)
{
    // Something in the way of blk00000.dat and rev00000.dat that cannot be opened as a file.
    fs::create_directories(h.BlocksDir() / "blk00000.dat");
    const CBlock genesis{h.Params().GenesisBlock()};
    MutexLockScope lock{cs_main};
    // The failure comes back as a null position and is reported as a fatal error; nothing is
    // thrown.
    EXPECT_TRUE(h.Manager().WriteBlock(genesis, 0).IsNull());
    ASSERT_EQ(h.notifications.fatal_errors,
              std::vector<std::string>{"Failed to write block. (" + fs::PathToUtf8(h.BlocksDir() / "blk00000.dat") +
                                       ": Is a directory (21))"});
    // No record of the block outlives the failure: later writes would look for it in a file never made.
    EXPECT_EQ(h.Manager().StoredBytes(), 0u);
    EXPECT_FALSE(h.Manager().SyncBlockFile(0, /*finalize=*/false, /*finalize_undo=*/false));
    EXPECT_EQ(h.notifications.flush_errors,
              std::vector<std::string>{"Flushing block file to disk failed. This is likely the result of an I/O error."});
    EXPECT_TRUE(fs::is_directory(h.BlocksDir() / "blk00000.dat"));
}

TEST_F(BlockStorageTest, RecordsBlocksAlreadyInTheFiles)
{
    // Reindexing finds blocks in place: their file statistics and cursor follow them.
    const CBlock block{MineBlock(h.Params(), h.Params().GenesisBlock().GetHash(), 1, 1'700'000'001)};
    const size_t size{GetBlockSerializedSize(TX_WITH_WITNESS, block)};
    { std::ofstream file{h.BlocksDir() / "blk00002.dat"}; } // the file that holds them
    // The position names the payload, so the file counts as used up to 8 + size.
    h.Manager().RecordStoredBlock(block, 1, FlatFilePos{2, 8});
    EXPECT_EQ(h.Manager().StoredBytes(), 8 + size);
    // This record would end at size, short of the 8 + size already counted, and the larger end is
    // kept.
    h.Manager().RecordStoredBlock(block, 1, FlatFilePos{2, 0}); // an earlier record never shrinks the file
    EXPECT_EQ(h.Manager().StoredBytes(), 8 + size);
    MutexLockScope lock{cs_main};
    // The next write goes behind the record that was found. With a size of 200 the used part ends
    // at 208 and the new payload begins at 216.
    EXPECT_EQ(h.Manager().WriteBlock(block, 2), (FlatFilePos{2, static_cast<uint32_t>(8 + size + 8)}));
}

TEST_F(BlockStorageTest, BlocksAtAndAboveASnapshotBaseStartARunOfFiles)
{
    const std::vector<CBlockIndex*> e{StoreChain(2)};
    // Must be set before the writes below: from height 5 on, blocks go to a run of their own,
    // while file 0 goes on with the rest.
    h.Manager().m_snapshot_height = 5;
    MutexLockScope lock{cs_main};
    // One block serves for all the writes, as the height passed in picks the run, not the block.
    const CBlock block{MineBlock(h.Params(), e[2]->GetBlockHash(), 3, 1'700'000'003)};
    EXPECT_EQ(h.Manager().WriteBlock(block, 5), (FlatFilePos{1, 8}));
    const FlatFilePos second{h.Manager().WriteBlock(block, 6)};
    EXPECT_EQ(second.nFile, 1);
    EXPECT_GT(second.nPos, 8u);
    // Blocks below the base keep filling the regular run.
    EXPECT_EQ(h.Manager().WriteBlock(block, 3).nFile, 0);
}

TEST_F(BlockStorageTest, ReadingWithoutAHashChecksTheProofOfWork)
{
    // Mined for a valid proof, then spoiled: the nonce is raised until the hash misses the target.
    // About half of all hashes pass on regtest, so this takes a few steps.
    CBlock block{MineBlock(h.Params(), h.Params().GenesisBlock().GetHash(), 1, 1'700'000'001)};
    while (CheckProofOfWork(block.GetHash(), block.nBits, h.Params().GetConsensus())) ++block.nNonce;
    FlatFilePos pos;
    {
        MutexLockScope lock{cs_main};
        pos = h.Manager().WriteBlock(block, 1);
    }
    CBlock read;
    EXPECT_TRUE(h.Manager().ReadBlock(read, pos, block.GetHash())); // a known hash skips the check
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            CBlock again;
            std::_Exit(h.Manager().ReadBlock(again, pos, std::nullopt) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "Errors in block header at FlatFilePos\\(nFile=0, nPos=8\\) while reading block");
}

TEST(SignetBlockStorageTest, StoredBlocksNeedASolutionOnSignet)
{
    CChainParams::SigNetOptions options;
    // An empty solution would satisfy this challenge, so the block below is refused for having no
    // witness commitment, not for a wrong solution.
    options.challengeScript = std::vector<uint8_t>{OP_TRUE};
    BlockManagerHarness h{"blockstorage_signet", false, CChainParams::ForSignet(options)};
    CBlock block{h.Params().GenesisBlock()};
    // The right side is evaluated first, so this is the genesis hash. The change makes it a
    // different block, which no longer has the exception that genesis gets.
    block.hashPrevBlock = block.GetHash(); // no witness commitment: no solution
    block.nTime += 1;
    FlatFilePos pos;
    {
        MutexLockScope lock{cs_main};
        pos = h.Manager().WriteBlock(block, 1);
    }
    CBlock read;
    // The hash given is the right one, and a known hash skips the proof of work, so it is the
    // signet solution that fails.
    EXPECT_FALSE(h.Manager().ReadBlock(read, pos, block.GetHash()));
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            CBlock again;
            std::_Exit(h.Manager().ReadBlock(again, pos, block.GetHash()) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "Errors in block solution at FlatFilePos\\(nFile=0, nPos=8\\) while reading block");
    // The genesis block needs none.
    MutexLockScope lock{cs_main};
    const FlatFilePos genesis_pos{h.Manager().WriteBlock(h.Params().GenesisBlock(), 0)};
    EXPECT_TRUE(h.Manager().ReadBlock(read, genesis_pos, h.Params().GenesisBlock().GetHash()));
}

// A look-up finds the block at a position by its placement, kept beside the
// index from every write and load, dropped with the block's file.
TEST_F(BlockStorageTest, PlacesStoredBlocksByPositionThroughARestartUntilTheirFileIsForgotten)
{
    const std::vector<CBlockIndex*> entries{StoreChain(3)};
    // Hashes and positions are copied here, since the checks after Reopen cannot lean on entries
    // of the manager that was closed.
    std::vector<std::pair<uint256, FlatFilePos>> stored;
    for (const CBlockIndex* entry : entries) {
        MutexLockScope lock{cs_main};
        stored.emplace_back(entry->GetBlockHash(), entry->GetBlockPos());
    }
    const auto expect_placed{[&](bool checked_first) {
        for (const auto& [hash, pos] : stored) {
            // The calls after Reopen come with cs_main already held, so this works only because
            // the mutex can be locked again by its holder.
            MutexLockScope lock{cs_main};
            const node::PlacedBlock placed{h.Manager().BlockPlacedAt(pos)};
            ASSERT_NE(placed.entry, nullptr);
            EXPECT_EQ(placed.entry->GetBlockHash(), hash);
            // Only entries[1] was read through ReadCheckedBlock, so it alone may be marked as
            // checked, and only until the restart.
            EXPECT_EQ(placed.checked, checked_first && hash == stored[1].first);
            EXPECT_TRUE(placed.alone);
            // Only the exact payload position matches: not the start of the record 8 bytes before
            // it, not a byte inside the block, and not the same offset in the next file.
            for (const FlatFilePos& other : {FlatFilePos{pos.nFile, pos.nPos - 8}, FlatFilePos{pos.nFile, pos.nPos + 1},
                                             FlatFilePos{pos.nFile + 1, pos.nPos}}) {
                EXPECT_EQ(h.Manager().BlockPlacedAt(other).entry, nullptr);
            }
        }
    }};
    CBlock block;
    ASSERT_TRUE(h.Manager().ReadCheckedBlock(block, *entries[1]));
    expect_placed(/*checked_first=*/true);
    {
        MutexLockScope lock{cs_main};
        h.Manager().WriteIndexChanges();
    }
    h.Reopen();
    MutexLockScope lock{cs_main};
    ASSERT_TRUE(h.Manager().LoadBlockIndexDB(std::nullopt));
    // Nothing read whole since this start.
    expect_placed(/*checked_first=*/false);
    // The whole chain is in one file, so forgetting it drops all four placements.
    h.Manager().ForgetBlockFile(stored[1].second.nFile);
    for (const auto& [hash, pos] : stored) EXPECT_EQ(h.Manager().BlockPlacedAt(pos).entry, nullptr);
}

// The placements are built from the loaded records before anything checks the
// files they name: a damaged file number sizes no memory, and the load fails
// on the missing file as it always did.
TEST_F(BlockStorageTest, ADamagedFileNumberInTheIndexSizesNoPlacements)
{
    const std::vector<CBlockIndex*> entries{StoreChain(2)};
    {
        MutexLockScope lock{cs_main};
        // A table indexed by file number would need over two billion slots for this value.
        entries[2]->nFile = std::numeric_limits<int>::max();
        // The number was changed directly, so the entry has to be marked by hand for
        // WriteIndexChanges to write it.
        h.Manager().m_dirty_entries.insert(entries[2]);
        h.Manager().WriteIndexChanges();
    }
    h.Reopen();
    MutexLockScope lock{cs_main};
    bool loaded{true};
    EXPECT_NO_THROW(loaded = h.Manager().LoadBlockIndexDB(std::nullopt));
    EXPECT_FALSE(loaded);
}
