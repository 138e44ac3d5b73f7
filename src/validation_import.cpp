// Loading blocks from blk-format files: the node's own during a reindex and
// the user's -loadblock files.

#include <validation.h>

#include <buffered_file.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <logging/logging.h>
#include <primitives/block.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>

#include <chrono>
#include <cstring>
#include <deque>

namespace {

//! Largest block a record may hold.
constexpr uint64_t MAX_BLOCK_SERIALIZED_SIZE{4'000'000};
//! Smallest record: a bare header.
constexpr uint64_t MIN_BLOCK_RECORD_SIZE{80};
//! Twice the largest block, so that a whole record fits behind a read header.
constexpr uint64_t IMPORT_BUFFER_SIZE{2 * MAX_BLOCK_SERIALIZED_SIZE};
//! One whole record with its message start and size stays rewindable.
constexpr uint64_t IMPORT_REWIND_LIMIT{MAX_BLOCK_SERIALIZED_SIZE + node::STORAGE_HEADER_BYTES};

using WaitingBlocks = std::multimap<uint256, FlatFilePos>;

/** Scans for the next record header from resume; the block size it claims,
 *  or nothing when the candidate was not a record (resume then lies one byte
 *  after its first byte). Throws at the end of the file and when interrupted. */
std::optional<uint32_t> FindRecord(BufferedFile& blkdat, const MessageStartChars& magic, uint64_t& resume,
                                   const util::SignalInterrupt& interrupt)
{
    blkdat.ScanForByte(std::byte{magic[0]}, [&interrupt] { return interrupt.IsRaised(); });
    resume = blkdat.Position() + 1;
    MessageStartChars found;
    blkdat.read(std::as_writable_bytes(std::span{found}));
    if (found != magic) return std::nullopt;
    uint32_t size;
    blkdat >> size;
    if (size < MIN_BLOCK_RECORD_SIZE || size > MAX_BLOCK_SERIALIZED_SIZE) return std::nullopt;
    return size;
}

/** Accepts the blocks that waited for parent, then those that waited for
 *  them, reading each again from its blk file. */
void AcceptWaitingChildren(ChainstateManager& chainman, const uint256& parent, WaitingBlocks& waiting, int& loaded)
{
    std::deque<uint256> queue{parent};
    while (!queue.empty()) {
        const uint256 head{queue.front()};
        queue.pop_front();
        auto range{waiting.equal_range(head)};
        while (range.first != range.second) {
            const auto entry{range.first++};
            auto block{std::make_shared<CBlock>()};
            if (chainman.m_blockman.ReadBlock(*block, entry->second, std::nullopt)) {
                const uint256 hash{block->GetHash()};
                LogDebug(QDLog::REINDEX, "%s: Processing out of order child %s of %s", "LoadExternalBlockFile",
                         hash.ToHexString(), head.ToHexString());
                MutexLockScope lock{cs_main};
                BlockValidationState state;
                if (chainman.AcceptBlock(block, state, nullptr, /*requested=*/true, &entry->second, nullptr,
                                         /*min_pow_checked=*/true)) {
                    ++loaded;
                    queue.push_back(hash);
                }
            }
            waiting.erase(entry);
            chainman.NotifyBestHeaderTip();
        }
    }
}

/** Handles the record whose block starts at the read position: accepts the
 *  block unless it is already stored or its predecessor is unknown. False
 *  when the scan must end. */
bool ImportRecord(ChainstateManager& chainman, BufferedFile& blkdat, uint32_t size, FlatFilePos* dbp,
                  WaitingBlocks* waiting, uint64_t& resume, int& loaded)
{
    const uint64_t block_offset{blkdat.Position()};
    if (dbp) dbp->nPos = static_cast<uint32_t>(block_offset);
    blkdat.SetReadLimit(block_offset + size);
    CBlockHeader header;
    blkdat >> header;
    const uint256 hash{header.GetHash()};
    resume = block_offset + size;
    // Only the header is decoded; the rest stays in the buffer should the block be needed.
    blkdat.SkipForwardTo(resume);

    const uint256& genesis{chainman.GetConsensus().hashGenesisBlock};
    bool read_whole{false};
    {
        MutexLockScope lock{cs_main};
        if (hash != genesis && !chainman.m_blockman.LookupBlockIndex(header.hashPrevBlock)) {
            LogDebug(QDLog::REINDEX, "%s: Out of order block %s, parent %s not known\n", "LoadExternalBlockFile",
                     hash.ToHexString(), header.hashPrevBlock.ToHexString());
            if (waiting) waiting->emplace(header.hashPrevBlock, *dbp);
            return true;
        }
        const CBlockIndex* entry{chainman.m_blockman.LookupBlockIndex(hash)};
        if (!entry || !(entry->nStatus & BLOCK_HAVE_DATA)) {
            blkdat.Seek(block_offset);
            auto block{std::make_shared<CBlock>()};
            blkdat >> WithParams(TX_WITH_WITNESS, *block);
            resume = blkdat.Position();
            read_whole = true;
            BlockValidationState state;
            if (chainman.AcceptBlock(block, state, nullptr, /*requested=*/true, dbp, nullptr,
                                     /*min_pow_checked=*/true)) {
                ++loaded;
            }
            if (state.IsError()) return false;
        } else if (hash != genesis && entry->nHeight % 1000 == 0) {
            LogDebug(QDLog::REINDEX, "Block Import: already had block %s at height %d\n", hash.ToHexString(),
                     entry->nHeight);
        }
    }

    const auto chain_empty{[&] {
        MutexLockScope lock{cs_main};
        return chainman.ActiveHeight() == -1;
    }};
    if (hash == genesis && chain_empty()) {
        BlockValidationState state;
        if (!chainman.GetActiveChainstate().ActivateBestChain(state, nullptr)) return false;
    }
    if (chainman.m_blockman.IsPruneMode() && chainman.m_blockman.m_files_indexed && read_whole) {
        // A pruning node must connect as it goes, or the files it reads could not be pruned.
        if (const auto result{chainman.ActivateAllBestChains()}; !result) {
            LogDebug(QDLog::REINDEX, "%s\n", ResultErrorText(result).source_text);
            return false;
        }
    }
    chainman.NotifyBestHeaderTip();
    if (waiting) AcceptWaitingChildren(chainman, hash, *waiting, loaded);
    return true;
}

} // namespace

void ChainstateManager::LoadExternalBlockFile(AutoFile& file_in, FlatFilePos* dbp,
                                              std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent)
{
    Assert(!dbp == !blocks_with_unknown_parent);
    const SteadyTimePoint start{SteadyNow()};
    int loaded{0};
    try {
        BufferedFile blkdat{file_in, IMPORT_BUFFER_SIZE, IMPORT_REWIND_LIMIT};
        uint64_t resume{blkdat.Position()};
        while (!blkdat.AtEnd()) {
            if (m_interrupt.IsRaised()) return;
            blkdat.Seek(resume);
            blkdat.SetReadLimit(std::nullopt);
            uint32_t size;
            try {
                const auto found{FindRecord(blkdat, GetParams().MessageStart(), resume, m_interrupt)};
                if (!found) continue;
                size = *found;
            } catch (const std::exception&) {
                // The end of the file, or nothing more that can be read.
                break;
            }
            try {
                if (!ImportRecord(*this, blkdat, size, dbp, blocks_with_unknown_parent, resume, loaded)) break;
            } catch (const std::exception& e) {
                // A truncated record, or one whose size does not match its block.
                LogDebug(QDLog::REINDEX, "%s: unexpected data at file offset 0x%x - %s. continuing\n",
                         "LoadExternalBlockFile", resume - 1, e.what());
            }
        }
    } catch (const std::runtime_error& e) {
        GetNotifications().fatalErrorOccurred(
            FormatBilingual({"System error while loading external block file: %s"}, e.what()));
    }
    const auto elapsed{std::chrono::duration_cast<std::chrono::milliseconds>(SteadyNow() - start)};
    LogInfo("Loaded %i blocks from external file in %dms", loaded, elapsed.count());
}
