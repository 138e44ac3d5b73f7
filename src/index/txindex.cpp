#include <index/txindex.h>

#include <chain.h>
#include <common/args.h>
#include <logging/logging.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <util/check.h>
#include <util/sync.h>
#include <validation.h>

namespace {

constexpr uint8_t DB_TXINDEX{'t'};

struct TxKey {
    const Txid& txid;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        WriteLE<Stream, uint8_t>(s, DB_TXINDEX);
        ::Serialize(s, txid);
    }
};

} // namespace

std::unique_ptr<TxIndex> g_txindex;

TxIndex::TxIndex(std::unique_ptr<interfaces::Chain> chain, size_t cache_size, bool memory_only, bool wipe)
    : BaseIndex{std::move(chain), "txindex"},
      m_db{std::make_unique<IndexDatabase>(g_option_store.DataDirectory() / "indexes" / "txindex", cache_size,
                                           memory_only, wipe)}
{
}

TxIndex::~TxIndex()
{
    // The sync thread may still use the database until it is joined.
    Interrupt();
    Stop();
}

bool TxIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    if (block.height == 0) return true;
    std::vector<std::pair<Txid, TxFilePos>> positions;
    const CBlock& data{*Assert(block.data)};
    positions.reserve(data.vtx.size());
    ForEachTxPos(data, FlatFilePos{block.file_number, block.data_pos},
                 [&](const CTransaction& tx, const TxFilePos& pos) { positions.emplace_back(tx.GetHash(), pos); });
    return WriteBlockPositions(positions);
}

bool TxIndex::WriteBlockPositions(const std::vector<std::pair<Txid, TxFilePos>>& positions)
{
    CDBBatch batch{*m_db};
    for (const auto& [txid, pos] : positions) batch.PutValue(TxKey{txid}, pos);
    m_db->WriteBatch(batch);
    return true;
}

bool TxIndex::ReadTxPosition(const Txid& txid, TxFilePos& pos) const { return m_db->ReadValue(TxKey{txid}, pos); }

util::Expected<std::optional<TxAtPos>, std::string> TxIndex::FindTx(const Txid& txid) const
{
    TxFilePos pos;
    if (!m_chainstate || !ReadTxPosition(txid, pos)) return std::optional<TxAtPos>{};
    node::PlacedBlock placed;
    {
        MutexLockScope lock{cs_main};
        placed = m_chainstate->m_blockman.BlockPlacedAt(pos);
    }
    // Any block the node keeps there answers, on the active chain or not; an
    // entry where it keeps none is a forgotten block's.
    if (!placed.entry) return std::optional<TxAtPos>{};
    auto read{ReadTxAtEntry(m_chainstate->m_blockman, placed, pos, txid)};
    if (!read) return util::Unexpected{std::move(read.error().message)};
    // An entry of a forgotten block may point into the block now stored in its place.
    if (!*read || (*read)->GetHash() != txid) return std::optional<TxAtPos>{};
    return std::optional<TxAtPos>{TxAtPos{std::move(*read), placed.entry->GetBlockHash()}};
}
