#include <index/txospenderindex.h>

#include <chain.h>
#include <common/args.h>
#include <crypto/siphash.h>
#include <logging/logging.h>
#include <primitives/block.h>
#include <random/random.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/sync.h>
#include <validation.h>

#include <ios>

namespace {

constexpr uint8_t DB_SPENDER{'s'};
//! "siphash_key" with its terminating zero byte.
constexpr std::array<uint8_t, 12> DB_SIPHASH_KEY{'s', 'i', 'p', 'h', 'a', 's', 'h', '_', 'k', 'e', 'y', 0};

struct SipHashKey {
    uint64_t k0{0};
    uint64_t k1{0};
    SERIALIZE_METHODS(SipHashKey, obj) { READWRITE(obj.k0, obj.k1); }
};

struct KeyRecord {
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::as_bytes(std::span{DB_SIPHASH_KEY}));
    }
};

/** "s", the outpoint hash, then the spending transaction's position. */
struct SpenderKey {
    uint64_t hash{0};
    TxFilePos pos;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        WriteLE<Stream, uint8_t>(s, DB_SPENDER);
        WriteLE<Stream, uint64_t>(s, hash);
        s << pos;
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        if (ReadLE<uint8_t>(s) != DB_SPENDER) throw std::ios_base::failure("Invalid format for spender index DB key");
        hash = ReadLE<uint64_t>(s);
        s >> pos;
    }
};

struct SpenderPrefix {
    uint64_t hash;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        WriteLE<Stream, uint8_t>(s, DB_SPENDER);
        WriteLE<Stream, uint64_t>(s, hash);
    }
};

} // namespace

std::unique_ptr<TxoSpenderIndex> g_txospenderindex;

TxoSpenderIndex::TxoSpenderIndex(std::unique_ptr<interfaces::Chain> chain, size_t cache_size, bool memory_only,
                                 bool wipe)
    : BaseIndex{std::move(chain), "txospenderindex"},
      m_db{std::make_unique<IndexDatabase>(g_option_store.DataDirectory() / "indexes" / "txospenderindex" / "db",
                                           cache_size, memory_only, wipe)}
{
    SipHashKey key;
    if (!m_db->ReadValue(KeyRecord{}, key)) {
        FastRandomContext rng;
        key.k0 = rng.NextUint64();
        key.k1 = rng.NextUint64();
        CDBBatch batch{*m_db};
        batch.PutValue(KeyRecord{}, key);
        m_db->WriteBatch(batch, /*fSync=*/true);
    }
    m_siphash_k0 = key.k0;
    m_siphash_k1 = key.k1;
}

TxoSpenderIndex::~TxoSpenderIndex()
{
    // The sync thread may still use the database until it is joined.
    Interrupt();
    Stop();
}

uint64_t TxoSpenderIndex::OutpointHash(const COutPoint& prevout) const
{
    DataStream bytes;
    bytes << prevout.hash;
    WriteLE<DataStream, uint32_t>(bytes, prevout.n);
    return SipHasher{m_siphash_k0, m_siphash_k1}.WriteBytes(bytes.UnreadSpan()).Finalize();
}

std::vector<std::pair<COutPoint, TxFilePos>> TxoSpenderIndex::CollectSpends(const interfaces::BlockInfo& block)
{
    std::vector<std::pair<COutPoint, TxFilePos>> spends;
    ForEachTxPos(*Assert(block.data), FlatFilePos{block.file_number, block.data_pos},
                 [&](const CTransaction& tx, const TxFilePos& pos) {
                     if (tx.IsCoinBase()) return;
                     for (const CTxIn& in : tx.vin) spends.emplace_back(in.prevout, pos);
                 });
    return spends;
}

bool TxoSpenderIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    CDBBatch batch{*m_db};
    for (const auto& [prevout, pos] : CollectSpends(block)) {
        batch.PutValue(SpenderKey{OutpointHash(prevout), pos}, uint8_t{0});
    }
    m_db->WriteBatch(batch);
    return true;
}

bool TxoSpenderIndex::CustomRemove(const interfaces::BlockInfo& block)
{
    CDBBatch batch{*m_db};
    for (const auto& [prevout, pos] : CollectSpends(block)) batch.DeleteKey(SpenderKey{OutpointHash(prevout), pos});
    m_db->WriteBatch(batch);
    return true;
}

util::Expected<TxoSpender, std::string> TxoSpenderIndex::ReadSpendingTx(const TxFilePos& pos) const
{
    if (!m_chainstate) return util::Unexpected{std::string{CANNOT_OPEN_BLOCK}};
    auto read{ReadTxAtPos(m_chainstate->m_blockman, pos)};
    if (!read) return util::Unexpected{read.error()};
    return TxoSpender{std::move(read->tx), read->block_hash};
}

const CBlockIndex* TxoSpenderIndex::ActiveBlockStoredAt(const uint256& block_hash, const FlatFilePos& pos) const
{
    MutexLockScope lock{cs_main};
    const CBlockIndex* block{BlockStoredAt(m_chainstate->m_blockman, block_hash, pos)};
    return m_chainstate->m_chain.Includes(block) ? block : nullptr;
}

bool TxoSpenderIndex::StartsTransaction(const CBlockIndex& block, const TxFilePos& pos) const
{
    CBlock data;
    // A block that cannot be read is reported as the failure it is.
    if (!m_chainstate->m_blockman.ReadBlock(data, block)) return true;
    bool starts{false};
    ForEachTxPos(data, pos, [&](const CTransaction&, const TxFilePos& tx_pos) {
        starts = starts || tx_pos.nTxOffset == pos.nTxOffset;
    });
    return starts;
}

util::Expected<std::optional<TxoSpender>, std::string> TxoSpenderIndex::FindSpender(const COutPoint& prevout) const
{
    const uint64_t hash{OutpointHash(prevout)};
    const std::unique_ptr<CDBIterator> it{m_db->OpenIterator()};
    for (it->SeekToKey(SpenderPrefix{hash}); it->IsValid(); it->Advance()) {
        SpenderKey key;
        if (!it->ReadKey(key) || key.hash != hash) break;
        auto spender{ReadSpendingTx(key.pos)};
        // Entries of blocks the chain left, or that the node forgot in an
        // unclean stop, stay until they are removed or overwritten: only a
        // block of the active chain, stored where the entry says, answers.
        std::optional<uint256> block_hash;
        if (spender) {
            block_hash = spender->block_hash;
        } else if (m_chainstate) {
            block_hash = ReadBlockHashAtPos(m_chainstate->m_blockman, key.pos);
        }
        const CBlockIndex* block{block_hash ? ActiveBlockStoredAt(*block_hash, key.pos) : nullptr};
        if (block_hash && !block) continue;
        // Such an entry may point into a block that took the forgotten one's
        // place; where no transaction of it starts, the entry is not its.
        if (!spender && block && !StartsTransaction(*block, key.pos)) continue;
        if (!spender) {
            LogError("Deserialize or I/O error - %s", spender.error());
            return util::Unexpected{
                strprintf("IO error finding spending tx for outpoint %s:%d.", prevout.hash.ToHexString(), prevout.n)};
        }
        for (const CTxIn& in : spender->tx->vin) {
            if (in.prevout == prevout) return std::optional<TxoSpender>{std::move(*spender)};
        }
        // Another outpoint with the same hash.
    }
    return std::optional<TxoSpender>{};
}
