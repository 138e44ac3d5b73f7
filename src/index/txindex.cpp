#include <index/txindex.h>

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

bool TxIndex::FindTx(const Txid& txid, uint256& block_hash, CTransactionRef& tx) const
{
    TxFilePos pos;
    if (!m_chainstate || !ReadTxPosition(txid, pos)) return false;
    auto read{ReadTxAtPos(m_chainstate->m_blockman, pos)};
    if (!read) {
        if (read.error() == CANNOT_OPEN_BLOCK) {
            LogError("OpenBlockFile failed");
        } else {
            LogError("Deserialize or I/O error - %s", read.error());
        }
        return false;
    }
    if (read->tx->GetHash() != txid) {
        LogError("txid mismatch");
        return false;
    }
    {
        // An entry written for a block the node forgot in an unclean stop
        // names a block it does not know, or data other blocks have taken.
        MutexLockScope lock{cs_main};
        if (!BlockStoredAt(m_chainstate->m_blockman, read->block_hash, pos)) return false;
    }
    block_hash = read->block_hash;
    tx = std::move(read->tx);
    return true;
}
