// Compact blocks: building records, short ids and reconstruction.

#include <blockencodings.h>

#include <crypto/common.h>
#include <hash.h>
#include <logging/logging.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <limits>
#include <mutex>
#include <unordered_map>

namespace {

//! Short ids are SipHash outputs, spread evenly already.
struct ShortIdHasher {
    size_t operator()(uint64_t id) const { return static_cast<size_t>(id); }
};

//! More ids than this in one bucket mean ids chosen to collide: give up.
constexpr size_t MAX_IDS_PER_BUCKET{12};

} // namespace

CBlockHeaderAndShortTxIDs::CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce)
    : header{block.GetBlockHeader()}, m_nonce{nonce}
{
    FillShortTxIDSelector();
    if (block.vtx.empty()) return;
    // The first transaction is the coinbase, which no receiver can have in its mempool, so it is
    // sent whole.
    prefilledtxn.push_back(PrefilledTx{0, block.vtx[0]});
    shorttxids.reserve(block.vtx.size() - 1);
    for (size_t i = 1; i < block.vtx.size(); ++i) shorttxids.push_back(GetShortID(block.vtx[i]->GetWitnessHash()));
}

void CBlockHeaderAndShortTxIDs::FillShortTxIDSelector()
{
    // The SipHash key is the first 16 bytes of SHA256(header, nonce), read as two little-endian
    // integers. Ids therefore change with the block and the nonce, and this must run again if
    // either field changes.
    HashWriter writer;
    writer << header << m_nonce;
    const uint256 digest{writer.GetSHA256()};
    m_hasher.emplace(ReadLE64(digest.data()), ReadLE64(digest.data() + 8));
}

uint64_t CBlockHeaderAndShortTxIDs::GetShortID(const Wtxid& wtxid) const
{
    Assert(m_hasher.has_value());
    // Masking keeps the low bits and relies on LIMIT being a power of two.
    return SipHasher::HashUint256(*m_hasher, std::span<const unsigned char, 32>{wtxid.data(), 32}) &
           (ShortTxIdField::LIMIT - 1);
}

PartiallyDownloadedBlock::PartiallyDownloadedBlock(const CTxMemPool* pool) : m_mutation_check{IsBlockMutated}, m_pool{pool}
{
}

ReadStatus_t PartiallyDownloadedBlock::InitData(const CBlockHeaderAndShortTxIDs& cmpctblock,
                                                const std::vector<std::pair<Wtxid, CTransactionRef>>& extra_txn)
{
    LogDebug(QDLog::CMPCTBLOCK, "Initializing PartiallyDownloadedBlock for block %s using a cmpctblock of %u bytes\n",
             cmpctblock.header.BlockHash().ToHexString(), GetSerializeSize(cmpctblock));
    const size_t count{cmpctblock.BlockTxCount()};
    if (cmpctblock.header.IsNull() || count == 0 || count > MAX_COMPACT_BLOCK_TXS) return ReadStatus_t::Invalid;
    // Refuses a second announcement while one is still held; FillBlock releases it.
    if (!header.IsNull() || !m_available.empty()) return ReadStatus_t::Invalid;

    header = cmpctblock.header;
    m_available.assign(count, nullptr);

    int64_t position{-1};
    for (size_t i = 0; i < cmpctblock.prefilledtxn.size(); ++i) {
        const PrefilledTx& prefilled{cmpctblock.prefilledtxn[i]};
        if (!prefilled.tx) return ReadStatus_t::Invalid;
        // Indexes count the slots skipped since the previous prefilled transaction: 0, 0, 2 become
        // positions 0, 1, 4. Positions strictly increase, so none is filled twice.
        position += int64_t{prefilled.index} + 1;
        // Each prefilled transaction can land at most one past the short ids
        // and the prefilled ones before it.
        if (position > std::numeric_limits<uint16_t>::max() ||
            static_cast<uint64_t>(position) > cmpctblock.shorttxids.size() + i) {
            return ReadStatus_t::Invalid;
        }
        m_available[position] = prefilled.tx;
    }
    m_prefilled_count = cmpctblock.prefilledtxn.size();

    // Sized for all ids up front, which keeps buckets short when ids are evenly spread.
    std::unordered_map<uint64_t, uint32_t, ShortIdHasher> slot_of_id(cmpctblock.shorttxids.size());
    // Short ids take, in order, the slots the prefilled transactions left free: with 0, 1 and 4
    // taken, two ids get slots 2 and 3.
    uint32_t slot{0};
    for (const uint64_t id : cmpctblock.shorttxids) {
        while (m_available[slot]) ++slot;
        slot_of_id.emplace(id, slot);
        ++slot;
        if (slot_of_id.bucket_size(slot_of_id.bucket(id)) > MAX_IDS_PER_BUCKET) return ReadStatus_t::Failed;
    }
    // emplace drops an id already present, so a smaller map means two equal ids. That can happen
    // by chance, hence Failed and not Invalid.
    if (slot_of_id.size() != cmpctblock.shorttxids.size()) return ReadStatus_t::Failed;

    // A slot matched twice stays empty so that the peer is asked for it;
    // matched marks it apart from a slot never matched.
    std::vector<bool> matched(count, false);
    // The first match fills the slot and a second, different one empties it for good, because
    // matched stays set. A transaction from extra_txn that equals the one in the slot is no
    // conflict, as it may be in the pool too.
    const auto offer{[&](const CTransactionRef& tx, bool from_extra) {
        const auto it{slot_of_id.find(cmpctblock.GetShortID(tx->GetWitnessHash()))};
        if (it == slot_of_id.end()) return;
        CTransactionRef& filled{m_available[it->second]};
        if (!matched[it->second]) {
            matched[it->second] = true;
            filled = tx;
            ++m_mempool_count;
            if (from_extra) ++m_extra_count;
        } else if (filled && (!from_extra || filled->GetWitnessHash() != tx->GetWitnessHash())) {
            filled.reset();
            --m_mempool_count;
            // The slot may have come from the pool: the extra count is a lower bound.
            if (from_extra && m_extra_count > 0) --m_extra_count;
        }
    }};
    if (m_pool) {
        std::lock_guard lock{m_pool->cs};
        for (const auto& [wtxid, entry] : m_pool->WtxidList()) {
            // Every short id has its transaction, so the rest need no hashing. A collision among
            // those goes unnoticed here and is left to the mutation check in FillBlock.
            if (m_mempool_count == cmpctblock.shorttxids.size()) break;
            offer(entry->GetSharedTx(), /*from_extra=*/false);
        }
    }
    for (const auto& [wtxid, tx] : extra_txn) {
        if (m_mempool_count == cmpctblock.shorttxids.size()) break;
        if (tx) offer(tx, /*from_extra=*/true);
    }

    LogDebug(QDLog::CMPCTBLOCK, "Initialized PartiallyDownloadedBlock for block %s using a cmpctblock of %u bytes\n",
             cmpctblock.header.BlockHash().ToHexString(), GetSerializeSize(cmpctblock));
    return ReadStatus_t::Ok;
}

bool PartiallyDownloadedBlock::HasTransaction(size_t position) const
{
    // The header is null before InitData and after FillBlock; past this point, a position outside
    // the block is a caller's error.
    if (header.IsNull()) return false;
    Assert(position < m_available.size());
    return m_available[position] != nullptr;
}

ReadStatus_t PartiallyDownloadedBlock::FillBlock(CBlock& block, const std::vector<CTransactionRef>& missing,
                                                 bool witness_active)
{
    if (header.IsNull()) return ReadStatus_t::Invalid;
    // Taken now because Spend clears the header before the log lines need the hash.
    const uint256 hash{header.BlockHash()};
    block = CBlock{header};
    block.vtx.resize(m_available.size());
    size_t next_missing{0};
    for (size_t i = 0; i < m_available.size(); ++i) {
        if (m_available[i]) {
            // Moving the transactions out uses the object up, so every path from here on goes
            // through Spend, and another FillBlock needs a new InitData.
            block.vtx[i] = std::move(m_available[i]);
        } else {
            if (next_missing >= missing.size()) return Spend(ReadStatus_t::Invalid);
            block.vtx[i] = missing[next_missing++];
        }
    }
    Spend(ReadStatus_t::Ok);
    // missing must hold exactly the empty slots' transactions in block order: with 5 slots and 3
    // filled, exactly 2. Too few or too many is Invalid.
    if (next_missing != missing.size()) return ReadStatus_t::Invalid;
    // Failed, not Invalid: a short id collision may have put a wrong transaction from our own pool
    // in the block. The block is already filled in here, so callers may use it only on Ok.
    if (m_mutation_check(block, witness_active)) return ReadStatus_t::Failed;

    // Checked first so that sizes are not summed for a message nobody logs.
    if (LogCategoryEnabled(QDLog::CMPCTBLOCK, util::log::Level::Debug)) {
        uint64_t missing_bytes{0};
        for (const CTransactionRef& tx : missing) missing_bytes += tx->ComputeTotalSize();
        LogDebug(QDLog::CMPCTBLOCK,
                 "Successfully reconstructed block %s with %u txn prefilled, %u txn from mempool (incl at least %u "
                 "from extra pool) and %u txn (%u bytes) requested\n",
                 hash.ToHexString(), m_prefilled_count, m_mempool_count, m_extra_count, missing.size(), missing_bytes);
        if (missing.size() < 5) {
            for (const CTransactionRef& tx : missing) {
                LogDebug(QDLog::CMPCTBLOCK, "Reconstructed block %s required tx %s\n", hash.ToHexString(),
                         tx->GetHash().ToHexString());
            }
        }
    }
    return ReadStatus_t::Ok;
}

// Passes the status through so that FillBlock can reset the object and return in one statement.
ReadStatus_t PartiallyDownloadedBlock::Spend(ReadStatus_t status)
{
    header.SetNull();
    m_available.clear();
    return status;
}
