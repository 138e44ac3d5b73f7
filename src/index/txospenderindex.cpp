#include <index/txospenderindex.h>

#include <chain.h>
#include <common/args.h>
#include <crypto/siphash.h>
#include <logging/logging.h>
#include <node/abort.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <random/random.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/sync.h>
#include <validation.h>

#include <algorithm>
#include <ios>
#include <stdexcept>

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
    std::lock_guard lock{m_write_mutex};
    // Until the best block moves here, a lookup must still count this
    // block as the index's.
    m_appended_pos = FlatFilePos{block.file_number, block.data_pos};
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

node::PlacedBlock TxoSpenderIndex::ActiveBlockPlacedAt(const FlatFilePos& pos) const
{
    if (!m_chainstate) return {};
    MutexLockScope lock{cs_main};
    const node::PlacedBlock placed{m_chainstate->m_blockman.BlockPlacedAt(pos)};
    return placed.entry && m_chainstate->m_chain.Includes(placed.entry) ? placed : node::PlacedBlock{};
}

util::Expected<TxoSpender, std::string> TxoSpenderIndex::ReadSpendingTx(const TxFilePos& pos) const
{
    const CBlockIndex* block{ActiveBlockPlacedAt(pos).entry};
    if (!block) return util::Unexpected{strprintf("no block of the active chain is stored at %s", pos.ToString())};
    auto tx{ReadTxInBlock(m_chainstate->m_blockman, *block, pos)};
    if (!tx) return util::Unexpected{std::move(tx.error().message)};
    if (!*tx) {
        return util::Unexpected{strprintf("no transaction of block %s starts at offset %u",
                                          block->GetBlockHash().ToHexString(), pos.nTxOffset)};
    }
    return TxoSpender{std::move(*tx), block->GetBlockHash()};
}

void TxoSpenderIndex::RemoveStaleEntries(const std::vector<StaleEntry>& entries) const
{
    // While catching up, the best block lags behind the blocks written.
    if (entries.empty() || !GetIndexSummary().synced) return;
    std::lock_guard write_lock{m_write_mutex};
    const IndexSyncSummary summary{GetIndexSummary()};
    CDBBatch batch{*m_db};
    bool any{false};
    {
        MutexLockScope lock{cs_main};
        const CBlockIndex* best{m_chainstate->m_blockman.LookupBlockIndex(summary.best_block_hash)};
        for (const StaleEntry& entry : entries) {
            // The block the block index places at the entry's position, and
            // whether it is in the index's chain: an entry there may be the
            // index's own, which the active chain left or has yet to reach,
            // and the stored position may vouch for it.
            const node::PlacedBlock placed{m_chainstate->m_blockman.BlockPlacedAt(entry.pos)};
            const bool in_index_chain{placed.entry && best &&
                                      best->GetAncestor(placed.entry->nHeight) == placed.entry};
            // Inside the one block stored there, an offset where none of its
            // transactions starts is no entry of it.
            const bool removable{entry.inside_active
                                     ? placed.entry && placed.alone
                                     : placed.alone && !in_index_chain && entry.pos != m_appended_pos};
            if (!removable) continue;
            batch.DeleteKey(SpenderKey{entry.hash, entry.pos});
            any = true;
        }
    }
    if (!any) return;
    try {
        m_db->WriteBatch(batch);
    } catch (const std::runtime_error& e) {
        node::NodeContext& node{*Assert(m_chain->nodeContext())};
        node::AbortNode(node.shutdown_request, node.exit_code,
                        BilingualFromString(strprintf("Failed to remove stale entries from %s: %s", IndexName(),
                                                      e.what())),
                        node.warnings.get());
    }
}

util::Expected<std::optional<TxoSpender>, std::string> TxoSpenderIndex::FindSpender(const COutPoint& prevout) const
{
    const uint64_t hash{OutpointHash(prevout)};
    std::vector<StaleEntry> stale;
    util::Expected<std::optional<TxoSpender>, std::string> result{std::optional<TxoSpender>{}};
    const std::unique_ptr<CDBIterator> it{m_db->OpenIterator()};
    for (it->SeekToKey(SpenderPrefix{hash}); m_chainstate && it->IsValid(); it->Advance()) {
        SpenderKey key;
        if (!it->ReadKey(key) || key.hash != hash) break;
        // Entries of blocks the chain left, or that the node forgot in an
        // unclean stop, stay until they are removed or overwritten: only a
        // transaction of an active block, starting where the entry says,
        // answers.
        const node::PlacedBlock placed{ActiveBlockPlacedAt(key.pos)};
        if (!placed.entry) {
            stale.push_back({key.hash, key.pos, /*inside_active=*/false});
            continue;
        }
        auto spender{ReadTxAtEntry(m_chainstate->m_blockman, placed, key.pos, prevout)};
        if (!spender) {
            result = util::Unexpected{strprintf("IO error finding spending tx for outpoint %s:%d: %s",
                                                prevout.hash.ToHexString(), prevout.n, spender.error().message)};
            break;
        }
        // An entry of a forgotten block may point into the block that took
        // its place, where no transaction starts or another one does.
        const auto spends{[&](const CTransaction& tx) {
            for (const CTxIn& in : tx.vin) {
                if (in.prevout == prevout) return true;
            }
            return false;
        }};
        if (!*spender || !spends(**spender)) {
            // A transaction there that spends another outpoint of the same
            // hash holds that outpoint's entry.
            const bool collision{*spender && std::ranges::any_of((*spender)->vin, [&](const CTxIn& in) {
                return OutpointHash(in.prevout) == key.hash;
            })};
            if (!collision) stale.push_back({key.hash, key.pos, /*inside_active=*/true});
            continue;
        }
        result = std::optional<TxoSpender>{TxoSpender{std::move(*spender), placed.entry->GetBlockHash()}};
        break;
    }
    RemoveStaleEntries(stale);
    return result;
}
