/*
 * Keeps the block index on disk: which block files exist, what is known of each block, and a few
 * flags and rollback marks, as records of one key-value database told apart by the first byte of
 * their key. Saving turns each in-memory entry into a StoredBlockIndex, and WriteIndexBatch puts
 * those into one batch together with the file records. Loading runs the other way:
 * LoadBlockIndexGuts walks the block records, gets entries from the caller's insert function,
 * fills them through CopyTo and checks their proof of work. Copying to or from an entry takes
 * cs_main, as the entries are shared.
 */
#include <kernel/blocktreedb.h>

#include <consensus/params.h>
#include <logging/logging.h>
#include <pow.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <span>

namespace {

// Keys sort by these bytes first, so records of one kind lie together and a scan can stop at the
// first foreign prefix. Case matters: 'f' and 'F' are different kinds. DB_LAST_BLOCK and
// DB_REINDEX_FLAG are whole keys by themselves, as there is one such record each.
constexpr uint8_t DB_BLOCK_INDEX{'b'};
constexpr uint8_t DB_BLOCK_FILES{'f'};
constexpr uint8_t DB_LAST_BLOCK{'l'};
constexpr uint8_t DB_FLAG{'F'};
constexpr uint8_t DB_REINDEX_FLAG{'R'};
constexpr uint8_t DB_ROLLBACK_MARK{'T'};

struct BlockKey {
    uint8_t prefix{DB_BLOCK_INDEX};
    uint256 hash;
    SERIALIZE_METHODS(BlockKey, obj) { READWRITE(obj.prefix, obj.hash); }
};

struct FileKey {
    uint8_t prefix{DB_BLOCK_FILES};
    int32_t file{0};
    SERIALIZE_METHODS(FileKey, obj) { READWRITE(obj.prefix, obj.file); }
};

struct FlagKey {
    uint8_t prefix{DB_FLAG};
    std::string name;
    SERIALIZE_METHODS(FlagKey, obj) { READWRITE(obj.prefix, obj.name); }
};

struct RollbackKey {
    uint8_t prefix{DB_ROLLBACK_MARK};
    uint256 hash;
    SERIALIZE_METHODS(RollbackKey, obj) { READWRITE(obj.prefix, obj.hash); }
};

// A key as stored, whatever its length, for the records whose form is checked
// here rather than by their key's type.
struct RawKey {
    std::vector<std::byte> bytes;
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        bytes.resize(s.size());
        s.read(bytes);
    }
};

DBParams PlainValues(DBParams params)
{
    params.obfuscate_values = false;
    return params;
}

} // namespace

void CBlockFileInfo::AddBlock(uint32_t height, uint64_t time)
{
    // The first block must set both lower bounds, since a starting value of 0 would never be
    // undercut. That is why the count is raised only after these two tests. Blocks may arrive in
    // any order: heights 120 and then 118 in a new record give the range 118 to 120.
    if (block_count == 0 || height_first > height) height_first = height;
    if (block_count == 0 || time_first > time) time_first = time;
    ++block_count;
    if (height > height_last) height_last = height;
    if (time > time_last) time_last = time;
}

std::string CBlockFileInfo::ToString() const
{
    return strprintf("CBlockFileInfo(blocks=%u, size=%u, heights=%u...%u, time=%s...%s)", block_count, data_size,
                     height_first, height_last, FormatIso8601Date(static_cast<int64_t>(time_first)),
                     FormatIso8601Date(static_cast<int64_t>(time_last)));
}

StoredBlockIndex::StoredBlockIndex(const CBlockIndex& entry)
{
    MutexLockScope lock{cs_main};
    nHeight = entry.nHeight;
    nStatus = entry.nStatus;
    nTx = entry.nTx;
    nFile = entry.nFile;
    nBlockDataPos = entry.nBlockDataPos;
    nUndoDataPos = entry.nUndoDataPos;
    nVersion = entry.nVersion;
    // The parent pointer means nothing on disk, so its hash is stored; a block without a parent
    // gets the default hash.
    hashPrev = entry.pprev ? entry.pprev->GetBlockHash() : uint256{};
    hashMerkleRoot = entry.hashMerkleRoot;
    nTimestamp = entry.nTimestamp;
    nBits = entry.nBits;
    nHeaderNonce = entry.nHeaderNonce;
}

// The block's hash is not among the stored fields; hashing this rebuilt header yields it again, so
// every header field has to survive storage unchanged.
CBlockHeader StoredBlockIndex::Header() const
{
    CBlockHeader header;
    header.nVersion = nVersion;
    header.hashPrevBlock = hashPrev;
    header.hashMerkleRoot = hashMerkleRoot;
    header.nTime = nTimestamp;
    header.nBits = nBits;
    header.nNonce = nHeaderNonce;
    return header;
}

// Leaves entry.pprev alone, because the record knows the parent by hash only; LoadBlockIndexGuts
// links it.
void StoredBlockIndex::CopyTo(CBlockIndex& entry) const
{
    MutexLockScope lock{cs_main};
    entry.nHeight = nHeight;
    entry.nFile = nFile;
    entry.nBlockDataPos = nBlockDataPos;
    entry.nUndoDataPos = nUndoDataPos;
    entry.nVersion = nVersion;
    entry.hashMerkleRoot = hashMerkleRoot;
    entry.nTimestamp = nTimestamp;
    entry.nBits = nBits;
    entry.nHeaderNonce = nHeaderNonce;
    entry.nStatus = nStatus;
    entry.nTx = nTx;
}

namespace kernel {

BlockTreeDB::BlockTreeDB(const DBParams& params) : CDBWrapper{PlainValues(params)} {}

void BlockTreeDB::WriteIndexBatch(const std::vector<std::pair<int, const CBlockFileInfo*>>& files, int last_file,
                                  const std::vector<const CBlockIndex*>& entries, bool clear_reindexing,
                                  const std::set<const CBlockIndex*>& unfinal_failures)
{
    // Everything goes through one batch, so a crash leaves either the old state or the new one,
    // never block entries that refer to file records not yet written.
    CDBBatch batch{*this};
    for (const auto& [file, info] : files) batch.PutValue(FileKey{DB_BLOCK_FILES, file}, *info);
    batch.PutValue(DB_LAST_BLOCK, int32_t{last_file});
    for (const CBlockIndex* entry : entries) {
        StoredBlockIndex stored{*entry};
        // Only the stored copy loses the failure bit; the entry in memory keeps it. After a
        // restart such a block no longer counts as failed on the strength of this bit.
        if (unfinal_failures.contains(entry)) stored.nStatus &= ~uint32_t{BLOCK_FAILED_VALID};
        batch.PutValue(BlockKey{DB_BLOCK_INDEX, entry->GetBlockHash()}, stored);
    }
    // Removed in the same batch as the index data, so the flag cannot vanish while the data
    // written with it is lost.
    if (clear_reindexing) batch.DeleteKey(DB_REINDEX_FLAG);
    WriteBatch(batch, /*fSync=*/true);
}

bool BlockTreeDB::LoadFileInfo(int file, CBlockFileInfo& info) const
{
    return ReadValue(FileKey{DB_BLOCK_FILES, file}, info);
}

bool BlockTreeDB::LoadLastFile(int& file) const
{
    // Reading into a local leaves file untouched when there is no record.
    int32_t stored{0};
    if (!ReadValue(DB_LAST_BLOCK, stored)) return false;
    file = stored;
    return true;
}

void BlockTreeDB::SetReindexing(bool reindexing)
{
    // The flag is the presence of its key, which is all IsReindexing looks at; clearing therefore
    // deletes the record instead of storing a '0'.
    if (reindexing) {
        WriteValue(DB_REINDEX_FLAG, uint8_t{'1'}, /*fSync=*/true);
    } else {
        CDBBatch batch{*this};
        batch.DeleteKey(DB_REINDEX_FLAG);
        WriteBatch(batch, /*fSync=*/true);
    }
}

bool BlockTreeDB::IsReindexing() const { return HasKey(DB_REINDEX_FLAG); }

void BlockTreeDB::StoreFlag(const std::string& name, bool value)
{
    WriteValue(FlagKey{DB_FLAG, name}, static_cast<uint8_t>(value ? '1' : '0'));
}

// The result says whether the flag was ever stored, and value holds its setting. A flag stored as
// false thus differs from a missing one, which leaves value as it was.
bool BlockTreeDB::LoadFlag(const std::string& name, bool& value) const
{
    uint8_t stored{0};
    if (!ReadValue(FlagKey{DB_FLAG, name}, stored)) return false;
    value = stored == '1';
    return true;
}

// A mark exists or does not, so its value is never read back. The write is synced in both
// directions.
void BlockTreeDB::StoreRollbackMark(const uint256& hash, bool rolled_back)
{
    CDBBatch batch{*this};
    if (rolled_back) {
        batch.PutValue(RollbackKey{DB_ROLLBACK_MARK, hash}, uint8_t{'1'});
    } else {
        batch.DeleteKey(RollbackKey{DB_ROLLBACK_MARK, hash});
    }
    WriteBatch(batch, /*fSync=*/true);
}

std::vector<uint256> BlockTreeDB::LoadRollbackMarks() const
{
    std::vector<uint256> hashes;
    std::unique_ptr<CDBIterator> cursor{OpenIterator()};
    // From the prefix alone: a key cut short may sort before every full one.
    for (cursor->SeekToKey(DB_ROLLBACK_MARK); cursor->IsValid(); cursor->Advance()) {
        RawKey raw;
        // Keys come in sorted order, so the first one with another prefix ends the marks.
        if (!cursor->ReadKey(raw) || raw.bytes.empty() || raw.bytes[0] != std::byte{DB_ROLLBACK_MARK}) break;
        // A whole key is 1 prefix byte plus 32 hash bytes, 33 in all. A shorter one could not fill
        // the hash below, and a longer one would be read with its tail ignored.
        if (raw.bytes.size() != 1 + uint256::size()) {
            // Its first bytes may name a block, but no mark was written so:
            // obeying it would roll back what nobody asked for.
            constexpr size_t SHOWN{40};
            // The minimum keeps first() within the key: 20 bytes are shown whole, while of 50 the
            // first 40 are shown, followed by "...".
            const auto shown{std::span{raw.bytes}.first(std::min(raw.bytes.size(), SHOWN))};
            LogWarning("Skipping a malformed rollback record in the block index: key of %u bytes %s%s",
                       raw.bytes.size(), BytesToHex(std::span{reinterpret_cast<const uint8_t*>(shown.data()), shown.size()}),
                       raw.bytes.size() > SHOWN ? "..." : "");
            continue;
        }
        DataStream stream{raw.bytes};
        RollbackKey key;
        stream >> key;
        hashes.push_back(key.hash);
    }
    return hashes;
}

// Returns false on an interrupt as well as on bad data, so a caller has to look at interrupt to
// tell them apart; entries inserted before that stay. No block records at all counts as success.
bool BlockTreeDB::LoadBlockIndexGuts(const Consensus::Params& params,
                                     const std::function<CBlockIndex*(const uint256&)>& insert,
                                     const util::SignalInterrupt& interrupt) const
{
    std::unique_ptr<CDBIterator> cursor{OpenIterator()};
    cursor->SeekToKey(BlockKey{DB_BLOCK_INDEX, uint256{}});
    for (; cursor->IsValid(); cursor->Advance()) {
        if (interrupt.IsRaised()) return false;
        BlockKey key;
        if (!cursor->ReadKey(key) || key.prefix != DB_BLOCK_INDEX) break;
        StoredBlockIndex record;
        if (!cursor->ReadValue(record)) {
            LogError("%s: failed to read value\n", "LoadBlockIndexGuts");
            return false;
        }
        const uint256 hash{record.Header().GetHash()};
        CBlockIndex* entry{insert(hash)};
        // Records come in key order, not by height, so the parent's own record may still lie
        // ahead. For linking to work, insert must hand out one and the same entry each time it is
        // given the same hash.
        entry->pprev = insert(record.hashPrev);
        record.CopyTo(*entry);

        // Must follow CopyTo, which fills the height and nBits used here.
        if (IsYespowerHeight(entry->nHeight, params)) {
            // Hashing every stored header with yespower would make loading slow;
            // the target alone is still checked.
            if (!DeriveTarget(entry->nBits, params.powLimit)) {
                LogError("%s: invalid nBits: %s\n", "LoadBlockIndexGuts", entry->Describe());
                return false;
            }
        } else if (!CheckProofOfWork(hash, entry->nBits, params)) {
            LogError("%s: CheckProofOfWork failed: %s\n", "LoadBlockIndexGuts", entry->Describe());
            return false;
        }
    }
    return true;
}

} // namespace kernel
