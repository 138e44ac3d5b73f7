/*
 * Walks a cursor over a view's coins, gathers consecutive coins of one txid into a group, and
 * feeds each finished group first to the counters and then to the chosen hash. The type of the
 * hash object selects the overloads, so one walk template serves the ordered hash, the MuHash and
 * no hash. The public entry opens the cursor and looks up its best block under cs_main, then runs
 * the walk outside that lock scope.
 */
#include <kernel/coinstats.h>

#include <chain.h>
#include <coins.h>
#include <crypto/muhash.h>
#include <hash.h>
#include <logging/logging.h>
#include <node/blockstorage.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <span.h>
#include <streams.h>
#include <util/check.h>
#include <util/sync.h>
#include <validation.h>

#include <cstddef>
#include <map>
#include <type_traits>

namespace kernel {
namespace {

// The bytes both set hashes consume for one coin: outpoint, the packed
// height-and-coinbase word, then the output.
template <typename Stream>
void SerializeUtxoEntry(Stream& s, const COutPoint& outpoint, const Coin& coin)
{
    s << outpoint;
    // Height and coinbase flag share one word: height 100 gives 200, or 201 for a coinbase output.
    // Another width or order would change both set hashes.
    s << static_cast<uint32_t>(coin.nHeight * 2 + (coin.fCoinBase ? 1u : 0u));
    s << coin.out;
}

DataStream EntryBytes(const COutPoint& outpoint, const Coin& coin)
{
    DataStream s;
    SerializeUtxoEntry(s, outpoint, coin);
    return s;
}

using OutputGroup = std::map<uint32_t, Coin>;

// Counts the group as one transaction, then each of its outputs. An empty group is refused, since
// it would count a transaction with nothing unspent.
void ApplyOutputsToStats(CCoinsStats& stats, const OutputGroup& outputs)
{
    Assert(!outputs.empty());
    ++stats.transaction_count;
    for (const auto& [n, coin] : outputs) {
        ++stats.output_count;
        if (stats.total_amount) {
            CAmount sum;
            if (__builtin_add_overflow(*stats.total_amount, coin.out.nValue, &sum)) {
                // An overflow drops the total for good: the test above then skips the sum for the
                // remaining coins, while the other figures go on.
                stats.total_amount.reset();
            } else {
                stats.total_amount = sum;
            }
        }
        stats.bogo_size += UtxoBogoSize(coin.out.scriptPubKey);
    }
}

// The map yields outputs by ascending index, which matters here because the writer's hash depends
// on the order of its input.
void HashTransactionOutputs(HashWriter& writer, const Txid& txid, const OutputGroup& outputs)
{
    for (const auto& [n, coin] : outputs) SerializeUtxoEntry(writer, COutPoint{txid, n}, coin);
}

void HashTransactionOutputs(MuHash3072& muhash, const Txid& txid, const OutputGroup& outputs)
{
    for (const auto& [n, coin] : outputs) MuHashInsertCoin(muhash, COutPoint{txid, n}, coin);
}

// Lets the same walk run without a hash; utxo_hash then keeps its initial zero.
void HashTransactionOutputs(std::nullptr_t, const Txid&, const OutputGroup&) {}

void FinalizeHash(HashWriter& writer, CCoinsStats& stats) { stats.utxo_hash = writer.GetHash(); }

void FinalizeHash(MuHash3072& muhash, CCoinsStats& stats)
{
    muhash.FinalDigest(std::span<unsigned char, 32>{stats.utxo_hash.data(), 32});
}

void FinalizeHash(std::nullptr_t, CCoinsStats&) {}

} // namespace

uint64_t UtxoBogoSize(const CScript& script_pub_key)
{
    // A 25-byte script gives 50 + 25 = 75.
    return 32 /* txid */ + 4 /* index */ + 4 /* height and coinbase */ + 8 /* amount */ + 2 /* script length */ +
           script_pub_key.size();
}

void MuHashInsertCoin(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    const DataStream s{EntryBytes(outpoint, coin)};
    muhash.AddElement(std::span{UCharCast(s.data()), s.size()});
}

// The bytes must equal those given at insertion, height and coinbase flag included, for the
// removal to cancel that coin.
void MuHashRemoveCoin(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    const DataStream s{EntryBytes(outpoint, coin)};
    muhash.RemoveElement(std::span{UCharCast(s.data()), s.size()});
}

template <typename T>
bool ComputeUTXOStats(CCoinsView* view, CCoinsStats& stats, T hash_obj,
                      const std::function<void()>& interruption_point, std::unique_ptr<CCoinsViewCursor> pcursor)
{
    Assert(pcursor);
    Txid prev_txid{};
    OutputGroup outputs;
    const auto close_group{[&] {
        ApplyOutputsToStats(stats, outputs);
        HashTransactionOutputs(hash_obj, prev_txid, outputs);
        outputs.clear();
    }};
    for (; pcursor->Valid(); pcursor->Next()) {
        if (interruption_point) interruption_point();
        COutPoint key;
        Coin coin;
        if (!pcursor->GetKey(key) || !pcursor->GetValue(coin)) {
            LogError("%s: unable to read value\n", "ComputeUTXOStats");
            // By now stats may be partly filled; the public overload discards it on false.
            return false;
        }
        // A new txid ends the previous group. This must come before prev_txid is overwritten,
        // because the hash still needs the old txid. A transaction whose coins did not arrive
        // consecutively would be counted more than once.
        if (!outputs.empty() && key.hash != prev_txid) close_group();
        prev_txid = key.hash;
        outputs.insert_or_assign(key.n, std::move(coin));
        ++stats.coins_count;
    }
    // No later key closes the last group, so it is closed here; an empty set has none.
    if (!outputs.empty()) close_group();
    FinalizeHash(hash_obj, stats);
    stats.disk_size = view->EstimateDiskSize();
    return true;
}

// The template's body is visible in this source file alone, so each hash type needs an explicit
// instantiation.
template bool ComputeUTXOStats(CCoinsView*, CCoinsStats&, HashWriter, const std::function<void()>&,
                               std::unique_ptr<CCoinsViewCursor>);
template bool ComputeUTXOStats(CCoinsView*, CCoinsStats&, MuHash3072, const std::function<void()>&,
                               std::unique_ptr<CCoinsViewCursor>);
template bool ComputeUTXOStats(CCoinsView*, CCoinsStats&, std::nullptr_t, const std::function<void()>&,
                               std::unique_ptr<CCoinsViewCursor>);

std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsView* view,
                                            node::BlockManager& blockman,
                                            const std::function<void()>& interruption_point)
{
    std::unique_ptr<CCoinsViewCursor> pcursor;
    const CBlockIndex* pindex{nullptr};
    {
        MutexLockScope lock{cs_main};
        pcursor = view->Cursor();
        pindex = pcursor ? blockman.LookupBlockIndex(pcursor->GetBestBlock()) : nullptr;
    }
    // No coins written yet, or a write that stopped half-way: nothing to count.
    if (!pindex) return std::nullopt;
    CCoinsStats stats{pindex->nHeight, pindex->GetBlockHash()};
    bool ok{false};
    switch (hash_type) {
    case CoinStatsHashType::SerializedHash:
        ok = ComputeUTXOStats(view, stats, HashWriter{}, interruption_point, std::move(pcursor));
        break;
    case CoinStatsHashType::MuHash:
        ok = ComputeUTXOStats(view, stats, MuHash3072{}, interruption_point, std::move(pcursor));
        break;
    case CoinStatsHashType::None:
        ok = ComputeUTXOStats(view, stats, nullptr, interruption_point, std::move(pcursor));
        break;
    }
    if (!ok) return std::nullopt;
    return stats;
}

} // namespace kernel
