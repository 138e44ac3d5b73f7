/*
 * Keeps running totals and a hash of the set of unspent outputs, and writes a record of both for
 * each block appended. CustomInit restores the state at the best block, CustomAppend carries it on
 * to a child block through ApplyBlockToSet, and CustomCommit stores the set hash. CustomRemove
 * first keeps the block's record under its hash, then undoes the block in the set hash and takes
 * the totals from the parent's record. The set hash, the totals and the current block hash must
 * move together. StatsForBlock uses none of them and answers from the stored records.
 */
#include <index/coinstatsindex.h>

#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <common/args.h>
#include <index/db_key.h>
#include <logging/logging.h>
#include <primitives/block.h>
#include <undo.h>
#include <util/check.h>
#include <validation.h>

#include <limits>

namespace {

//! The running set hash: "M" → numerator and denominator.
constexpr uint8_t DB_MUHASH{'M'};

// Eight 32-bit little-endian limbs, limb 0 first, 32 bytes in all; ReadArith relies on that order.
template <typename Stream>
void WriteArith(Stream& s, const arith_uint256& value)
{
    for (int i{0}; i < 8; ++i) WriteLE<Stream, uint32_t>(s, value.GetLimb(i));
}

template <typename Stream>
arith_uint256 ReadArith(Stream& s)
{
    arith_uint256 value;
    for (int i{0}; i < 8; ++i) value.SetLimb(i, ReadLE<uint32_t>(s));
    return value;
}

using DBVal = CoinStatsIndex::DBVal;

//! The record of (hash, height): under its height while on the chain the
//! index follows, under its hash once a reorganisation removed it.
bool FindStatsEntry(const IndexDatabase& db, const uint256& hash, int height, DBVal& result)
{
    HeightEntry<DBVal> entry;
    // CustomRemove leaves the height entry in place until another block overwrites it, so a
    // missing one means nothing was recorded at this height, and the hash key is not tried.
    if (!db.ReadValue(IndexHeightKey{height}, entry)) return false;
    if (entry.hash == hash) {
        result = entry.value;
        return true;
    }
    return db.ReadValue(IndexHashKey{hash}, result);
}

} // namespace

// The order of the fields is the stored format, and Unserialize must follow it. The sizes add up
// to 32 + 4 * 8 + 3 * 32 + 4 * 8 = 192 bytes; moving or adding a field would make existing records
// misread.
template <typename Stream>
void CoinStatsIndex::DBVal::Serialize(Stream& s) const
{
    s << muhash;
    WriteLE<Stream, uint64_t>(s, transaction_output_count);
    WriteLE<Stream, uint64_t>(s, bogo_size);
    WriteLE<Stream, int64_t>(s, total_amount);
    WriteLE<Stream, int64_t>(s, total_subsidy);
    WriteArith(s, total_prevout_spent_amount);
    WriteArith(s, total_new_outputs_ex_coinbase_amount);
    WriteArith(s, total_coinbase_amount);
    WriteLE<Stream, int64_t>(s, total_unspendables_genesis_block);
    WriteLE<Stream, int64_t>(s, total_unspendables_bip30);
    WriteLE<Stream, int64_t>(s, total_unspendables_scripts);
    WriteLE<Stream, int64_t>(s, total_unspendables_unclaimed_rewards);
}

template <typename Stream>
void CoinStatsIndex::DBVal::Unserialize(Stream& s)
{
    s >> muhash;
    transaction_output_count = ReadLE<uint64_t>(s);
    bogo_size = ReadLE<uint64_t>(s);
    total_amount = ReadLE<int64_t>(s);
    total_subsidy = ReadLE<int64_t>(s);
    total_prevout_spent_amount = ReadArith(s);
    total_new_outputs_ex_coinbase_amount = ReadArith(s);
    total_coinbase_amount = ReadArith(s);
    total_unspendables_genesis_block = ReadLE<int64_t>(s);
    total_unspendables_bip30 = ReadLE<int64_t>(s);
    total_unspendables_scripts = ReadLE<int64_t>(s);
    total_unspendables_unclaimed_rewards = ReadLE<int64_t>(s);
}

std::unique_ptr<CoinStatsIndex> g_coin_stats_index;

CoinStatsIndex::CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, size_t cache_size, bool memory_only,
                               bool wipe)
    : BaseIndex{std::move(chain), "coinstatsindex"}
{
    const fs::path indexes{g_option_store.DataDirectory() / "indexes"};
    if (const fs::path old{indexes / "coinstats"}; fs::exists(old)) {
        LogWarning("Old version of coinstatsindex found at %s. This folder can be safely deleted unless you plan to "
                   "downgrade your node to version 29 or lower.",
                   fs::PathToUtf8(old));
    }
    const fs::path path{indexes / "coinstatsindex"};
    // Opening the database creates its directories, naming what stands in the way.
    m_db = std::make_unique<IndexDatabase>(path / "db", cache_size, memory_only, wipe);
}

CoinStatsIndex::~CoinStatsIndex()
{
    // The sync thread may still use the database until it is joined.
    Interrupt();
    // This has to happen in the body: m_db is destroyed before the base class's destructor starts.
    Stop();
}

CAmount CoinStatsIndex::BlockSubsidy(int height) const
{
    return BlockSubsidyAtHeight(height, m_chainstate->m_blockman.GetParams().GetConsensus());
}

// Fills in the digest on a copy, so m_totals itself never carries a current one.
CoinStatsIndex::DBVal CoinStatsIndex::RunningTotals()
{
    DBVal totals{m_totals};
    m_muhash.FinalDigest(std::span<unsigned char, 32>{totals.muhash.data(), 32});
    return totals;
}

void CoinStatsIndex::LoadTotals(const DBVal& totals)
{
    m_totals = totals;
    // The loaded digest would be stale after the next block; m_muhash holds the live set hash.
    m_totals.muhash = uint256{};
}

// Going forward, outputs are inserted, spent coins removed and totals updated, so totals must not
// be null. Reverting does the opposite to the set hash alone and passes null, because RevertBlock
// reloads the totals from a record. Transactions are walked in block order both ways: MuHash does
// not depend on the order of insertions and removals, so a coin created and spent within the block
// cancels out.
void CoinStatsIndex::ApplyBlockToSet(const interfaces::BlockInfo& block, bool revert, DBVal* totals)
{
    const CBlock& data{*Assert(block.data)};
    for (size_t i{0}; i < data.vtx.size(); ++i) {
        const CTransaction& tx{*data.vtx[i]};
        const bool coinbase{tx.IsCoinBase()};
        // A coinbase overwritten under the duplicate-coinbase rule never entered the set.
        if (coinbase && IsOverwrittenCoinbaseBlock(block.hash, block.height)) {
            if (totals) totals->total_unspendables_bip30 += BlockSubsidy(block.height);
            continue;
        }
        for (uint32_t j{0}; j < tx.vout.size(); ++j) {
            const CTxOut& out{tx.vout[j]};
            if (out.scriptPubKey.IsUnspendable()) {
                if (totals) totals->total_unspendables_scripts += out.nValue;
                continue;
            }
            // Reverting must build the very same coin, height and coinbase flag included, or the
            // removal would not cancel the earlier insertion.
            const Coin coin{out, static_cast<uint32_t>(block.height), coinbase};
            if (revert) {
                kernel::MuHashRemoveCoin(m_muhash, COutPoint{tx.GetHash(), j}, coin);
                continue;
            }
            kernel::MuHashInsertCoin(m_muhash, COutPoint{tx.GetHash(), j}, coin);
            (coinbase ? totals->total_coinbase_amount : totals->total_new_outputs_ex_coinbase_amount) +=
                static_cast<uint64_t>(out.nValue);
            ++totals->transaction_output_count;
            totals->total_amount += out.nValue;
            totals->bogo_size += kernel::UtxoBogoSize(out.scriptPubKey);
        }
        if (coinbase) continue;
        // The coinbase spends nothing and has no undo entry, so the undo data runs one behind:
        // transaction 1 uses vtxundo[0]. Within it, vprevout[j] is the coin spent by input j.
        const CTxUndo& tx_undo{Assert(block.undo_data)->vtxundo.at(i - 1)};
        for (size_t j{0}; j < tx_undo.vprevout.size(); ++j) {
            const Coin& spent{tx_undo.vprevout[j]};
            const COutPoint& outpoint{tx.vin.at(j).prevout};
            if (revert) {
                kernel::MuHashInsertCoin(m_muhash, outpoint, spent);
                continue;
            }
            kernel::MuHashRemoveCoin(m_muhash, outpoint, spent);
            totals->total_prevout_spent_amount += static_cast<uint64_t>(spent.out.nValue);
            --totals->transaction_output_count;
            totals->total_amount -= spent.out.nValue;
            totals->bogo_size -= kernel::UtxoBogoSize(spent.out.scriptPubKey);
        }
    }
}

bool CoinStatsIndex::CustomInit(const std::optional<interfaces::BlockRef>& block)
{
    // Before the first block the set is empty, whatever a record says: the
    // record belongs to a best block the index no longer starts from.
    m_muhash = MuHash3072{};
    LoadTotals(DBVal{});
    m_current_block_hash = uint256{};
    if (!block) return true;
    // Only a stored set hash that is present but unreadable fails here. If the key is absent, the
    // digest comparison below decides.
    if (!m_db->ReadValue(DB_MUHASH, m_muhash) && m_db->HasKey(DB_MUHASH)) return ReportUnreadableState();
    DBVal entry;
    if (!FindStatsEntry(*m_db, block->hash, block->height, entry)) return ReportUnreadableState();
    uint256 digest;
    m_muhash.FinalDigest(std::span<unsigned char, 32>{digest.data(), 32});
    // The set hash and the block's record are stored under separate keys. Equal digests show that
    // they describe the same set; totals are loaded only after that.
    if (digest != entry.muhash) return ReportUnreadableState();
    LoadTotals(entry);
    m_current_block_hash = block->hash;
    return true;
}

bool CoinStatsIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    const CAmount subsidy{BlockSubsidy(block.height)};
    m_totals.total_subsidy += subsidy;
    if (block.height == 0) {
        // The genesis outputs never enter the set.
        m_totals.total_unspendables_genesis_block += subsidy;
    } else {
        const uint256& prev_hash{*Assert(block.prev_hash)};
        // The set hash can only be carried from a block to its direct child, so a block with
        // another parent is not applied.
        if (m_current_block_hash != prev_hash) {
            LogError("previous block header belongs to unexpected block %s; expected %s",
                     m_current_block_hash.ToHexString(), prev_hash.ToHexString());
            return false;
        }
        ApplyBlockToSet(block, /*revert=*/false, &m_totals);
    }
    // Whatever the coinbase did not claim is gone for good.
    const arith_uint256 unclaimed{
        (m_totals.total_prevout_spent_amount + static_cast<uint64_t>(m_totals.total_subsidy)) -
        (m_totals.total_new_outputs_ex_coinbase_amount + m_totals.total_coinbase_amount +
         static_cast<uint64_t>(m_totals.total_unspendables_genesis_block) +
         static_cast<uint64_t>(m_totals.total_unspendables_bip30) +
         static_cast<uint64_t>(m_totals.total_unspendables_scripts) +
         static_cast<uint64_t>(m_totals.total_unspendables_unclaimed_rewards))};
    // All totals are cumulative, so earlier unclaimed rewards are already subtracted and only this
    // block's share remains. With a subsidy of 50, inputs of 10, other outputs of 8 and a coinbase
    // of 51, that is (10 + 50) - (8 + 51) = 1. Were more accounted for than came in, the unsigned
    // difference would wrap to a huge value and fail this check.
    Assert(unclaimed <= arith_uint256(std::numeric_limits<CAmount>::max()));
    m_totals.total_unspendables_unclaimed_rewards += static_cast<CAmount>(unclaimed.GetLow64());

    m_current_block_hash = block.hash;
    // The record is written at once, while the set hash waits for CustomCommit. Records may
    // therefore exist beyond the stored best block; appending at that height again overwrites
    // them.
    m_db->WriteValue(IndexHeightKey{block.height}, HeightEntry<DBVal>{block.hash, RunningTotals()});
    return true;
}

// Stores the full state, not the digest, since a digest cannot be updated with further coins.
bool CoinStatsIndex::CustomCommit(CDBBatch& batch)
{
    // With the locator in one batch: the stored set hash belongs to the stored best block.
    batch.PutValue(DB_MUHASH, m_muhash);
    return true;
}

bool CoinStatsIndex::CustomRemove(const interfaces::BlockInfo& block)
{
    CDBBatch batch{*m_db};
    const std::unique_ptr<CDBIterator> db_it{m_db->OpenIterator()};
    if (!index_util::CopyHeightIndexToHashIndex<DBVal>(*db_it, batch, IndexName(), block.height, block.hash)) {
        return false;
    }
    // The copy under the hash is written before the state is rolled back, and so before a
    // replacement block can take over the height entry.
    m_db->WriteBatch(batch);
    return RevertBlock(block);
}

bool CoinStatsIndex::RevertBlock(const interfaces::BlockInfo& block)
{
    DBVal previous;
    if (block.height > 0) {
        const uint256& prev_hash{*Assert(block.prev_hash)};
        HeightEntry<DBVal> entry;
        if (!m_db->ReadValue(IndexHeightKey{block.height - 1}, entry)) return false;
        previous = entry.value;
        // The height below may hold a block of another branch; the parent's own record is then
        // looked for under its hash.
        if (entry.hash != prev_hash) {
            LogWarning("previous block header belongs to unexpected block %s; expected %s", entry.hash.ToHexString(),
                       prev_hash.ToHexString());
            if (!m_db->ReadValue(IndexHashKey{prev_hash}, previous)) {
                LogError("previous block header not found; expected %s", prev_hash.ToHexString());
                return false;
            }
        }
        ApplyBlockToSet(block, /*revert=*/true, nullptr);
    }
    uint256 out;
    m_muhash.FinalDigest(std::span<unsigned char, 32>{out.data(), 32});
    // Undoing the block must give exactly the set hash recorded after its parent. A mismatch stops
    // the program before the parent's totals are paired with a wrong set.
    Assert(previous.muhash == out);
    LoadTotals(previous);
    m_current_block_hash = block.prev_hash ? *block.prev_hash : uint256{};
    return true;
}

std::optional<kernel::CCoinsStats> CoinStatsIndex::StatsForBlock(const CBlockIndex& block_index) const
{
    kernel::CCoinsStats stats{block_index.nHeight, block_index.GetBlockHash()};
    stats.from_index = true;
    DBVal entry;
    // A block that a reorganisation removed is still answered, through its hash key, once another
    // block has taken its height.
    if (!FindStatsEntry(*m_db, stats.block_hash, stats.height, entry)) return std::nullopt;
    stats.utxo_hash = entry.muhash;
    stats.output_count = entry.transaction_output_count;
    stats.bogo_size = entry.bogo_size;
    stats.total_amount = entry.total_amount;
    stats.total_subsidy = entry.total_subsidy;
    stats.total_prevout_spent_amount = entry.total_prevout_spent_amount;
    stats.total_new_outputs_ex_coinbase_amount = entry.total_new_outputs_ex_coinbase_amount;
    stats.total_coinbase_amount = entry.total_coinbase_amount;
    stats.total_unspendables_genesis_block = entry.total_unspendables_genesis_block;
    stats.total_unspendables_bip30 = entry.total_unspendables_bip30;
    stats.total_unspendables_scripts = entry.total_unspendables_scripts;
    stats.total_unspendables_unclaimed_rewards = entry.total_unspendables_unclaimed_rewards;
    return stats;
}
