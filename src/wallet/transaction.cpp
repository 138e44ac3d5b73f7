/*
 * Turns a wallet transaction's state and metadata into their stored form and back, and brings the
 * state in line with the active chain. On writing, Serialize takes the hash and index from the two
 * TxStateSerialized functions and the string entries from StoredMapValue. On reading, Unserialize
 * calls Reset, then sets m_state through TxStateFromSerialized, and last calls TakeRecordEntries,
 * which depends on that state. Block heights stay at -1 after a read until RefreshBlockState gets
 * them from the chain.
 */
#include <wallet/transaction.h>

#include <interfaces/chain.h>
#include <tinyformat/tinyformat.h>

#include <charconv>
#include <string_view>
#include <type_traits>

namespace wallet {

namespace {

//! The signed 64-bit number a text spells, whatever the locale: white space
//! and one leading '+' are skipped; 0 when it is not a number.
int64_t LocaleFreeAtoi64(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) text.remove_suffix(1);
    // std::from_chars takes a '-' but no '+', so "+5" has to lose its sign here. "+-5" keeps it
    // and therefore reads as 0, not -5.
    if (text.size() >= 2 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
    int64_t value{0};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "12x", an empty text and a number beyond 64 bits all give
    // 0.
    if (ec != std::errc{} || end != text.data() + text.size()) return 0;
    return value;
}

} // namespace

TxState TxStateFromSerialized(const uint256& block_hash, int32_t index)
{
    if (block_hash.IsNull()) {
        if (index == 0) return TxStateInactive{};
    } else if (block_hash == uint256::ONE) {
        if (index == -1) return TxStateInactive{/*abandoned=*/true};
    } else if (index >= 0) {
        return TxStateConfirmed{block_hash, /*height=*/-1, index};
    } else if (index == -1) {
        return TxStateBlockConflicted{block_hash, /*height=*/-1};
    }
    // Reached by a null hash with a nonzero index, by ONE with an index other than -1, and by
    // other hashes with an index below -1. Keeping the pair lets the record be written back
    // unchanged.
    return TxStateUnrecognized{block_hash, index};
}

TxState ToTxState(const TxSyncState& state)
{
    return std::visit([](const auto& s) -> TxState { return s; }, state);
}

std::string TxStateText(const TxState& state)
{
    // Joined rather than formatted: a rescan logs one per transaction.
    return std::visit(
        [](const auto& s) -> std::string {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, TxStateConfirmed>) {
                return "Confirmed (block=" + s.confirmed_block_hash.ToHexString() +
                       ", height=" + std::to_string(s.confirmed_block_height) +
                       ", index=" + std::to_string(s.index_in_block) + ")";
            } else if constexpr (std::is_same_v<T, TxStateInMempool>) {
                return "InMempool";
            } else if constexpr (std::is_same_v<T, TxStateBlockConflicted>) {
                return "BlockConflicted (block=" + s.conflicting_block_hash.ToHexString() +
                       ", height=" + std::to_string(s.conflicting_block_height) + ")";
            } else if constexpr (std::is_same_v<T, TxStateInactive>) {
                return s.abandoned ? "Inactive (abandoned=1)" : "Inactive (abandoned=0)";
            } else {
                return "Unrecognized (block=" + s.block_hash.ToHexString() + ", index=" + std::to_string(s.index) + ")";
            }
        },
        state);
}

uint256 TxStateSerializedBlockHash(const TxState& state)
{
    return std::visit(
        [](const auto& s) -> uint256 {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, TxStateConfirmed>) return s.confirmed_block_hash;
            if constexpr (std::is_same_v<T, TxStateBlockConflicted>) return s.conflicting_block_hash;
            if constexpr (std::is_same_v<T, TxStateInactive>) return s.abandoned ? uint256::ONE : uint256{};
            if constexpr (std::is_same_v<T, TxStateUnrecognized>) return s.block_hash;
            // TxStateInMempool ends up here. With the index 0 it gets below, it reads back as
            // plain inactive, so being in the pool does not outlast a reload. A new state without
            // its own branch would be stored the same way.
            return uint256{};
        },
        state);
}

int32_t TxStateSerializedIndex(const TxState& state)
{
    return std::visit(
        [](const auto& s) -> int32_t {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, TxStateConfirmed>) return s.index_in_block;
            // The -1 is what tells this state from a confirmed one on reading, as both store a
            // real block hash.
            if constexpr (std::is_same_v<T, TxStateBlockConflicted>) return -1;
            if constexpr (std::is_same_v<T, TxStateInactive>) return s.abandoned ? -1 : 0;
            if constexpr (std::is_same_v<T, TxStateUnrecognized>) return s.index;
            return 0;
        },
        state);
}

void CWalletTx::ResetCaches()
{
    for (CachableAmount& amount : m_amounts) amount.Reset();
    cache_empty = true;
    m_change_cached = false;
    m_cached_change = 0;
    m_cached_from_me.reset();
}

void CWalletTx::ReplaceTransaction(CTransactionRef new_tx)
{
    // Metadata, state and the cached amounts stay as they were.
    tx = std::move(new_tx);
}

bool CWalletTx::MatchesIgnoringScripts(const CWalletTx& other) const
{
    CMutableTransaction mine{*tx};
    CMutableTransaction theirs{*other.tx};
    // Cleared on mutable copies, so both wallet records keep their signatures.
    for (CTxIn& in : mine.vin) in.scriptSig.clear();
    for (CTxIn& in : theirs.vin) in.scriptSig.clear();
    return CTransaction{mine}.GetWitnessHash() == CTransaction{theirs}.GetWitnessHash();
}

std::optional<int> CWalletTx::RefreshBlockState(interfaces::Chain& chain)
{
    std::optional<int> tip_below;
    const auto refresh{[&](const uint256& block_hash, int32_t& height) {
        // One look: a block connected between a look at the block and one at
        // the tip would be neither on the chain nor above its tip.
        bool active{false};
        bool invalid{false};
        int found_height{-1};
        int tip{-1};
        const bool found{chain.findBlock(block_hash, interfaces::FoundBlock()
                                                         .onActiveChain(active)
                                                         .height(found_height)
                                                         .invalid(invalid)
                                                         .tipHeight(tip))};
        if (found) height = found_height;
        if (active) return;
        // This assignment destroys the alternative that block_hash and height refer to, so neither
        // may be used from here on. With the tip at 100, a valid block at 105 makes the result
        // 100, while one at 98 on another branch leaves it empty.
        m_state = TxStateInactive{};
        // A known block above the tip is still to come unless the node marked
        // it invalid; an unknown one only while the node syncs or reindexes.
        // Otherwise it is a branch the node does not follow.
        if (found ? !invalid && found_height > tip : chain.inInitialDownload()) tip_below = tip;
    }};
    // The other states name no block to look up: they stay untouched and the result is empty.
    if (auto* confirmed{state<TxStateConfirmed>()}) {
        refresh(confirmed->confirmed_block_hash, confirmed->confirmed_block_height);
    } else if (auto* conflicted{state<TxStateBlockConflicted>()}) {
        refresh(conflicted->conflicting_block_hash, conflicted->conflicting_block_height);
    }
    return tip_below;
}

void CWalletTx::Reset()
{
    // TakeRecordEntries only adds to the map, so entries from an earlier read would otherwise
    // survive.
    mapValue.clear();
    vOrderForm.clear();
    time_received = 0;
    time_smart = 0;
    order_pos = -1;
    abandoned_with_coinbase = false;
}

mapValue_t CWalletTx::StoredMapValue() const
{
    mapValue_t stored{mapValue};
    stored["fromaccount"] = "";
    // An unset position is left out, and a missing "n" reads back as -1. The same goes for
    // "timesmart" and 0.
    if (order_pos != -1) stored["n"] = std::to_string(order_pos);
    if (time_smart != 0) stored["timesmart"] = std::to_string(time_smart);
    if (abandoned_with_coinbase && isAbandoned()) stored["abandoned_with_coinbase"] = "1";
    return stored;
}

void CWalletTx::TakeRecordEntries(std::vector<std::pair<std::string, std::string>>& entries)
{
    // Picked out on the way rather than stored and erased: a load reads
    // thousands of records.
    const std::string* n{nullptr};
    // Both pointers refer to values inside entries. They stay valid because the loop neither
    // resizes the vector nor moves those values away.
    const std::string* smart{nullptr};
    bool with_coinbase{false};
    for (auto& [k, v] : entries) {
        if (k == "n") {
            n = &v;
        } else if (k == "timesmart") {
            smart = &v;
        } else if (k == "abandoned_with_coinbase") {
            with_coinbase = true;
        } else if (k != "fromaccount" && k != "spent") {
            // Assigning by key makes the later of two equal keys win. "fromaccount" and "spent"
            // are dropped; StoredMapValue adds the first again on writing.
            mapValue[std::move(k)] = std::move(v);
        }
    }
    // "12" gives 12 and a missing entry -1, but an entry that is not a number gives 0, which
    // counts as a set position.
    order_pos = n ? LocaleFreeAtoi64(*n) : -1;
    time_smart = smart ? static_cast<uint32_t>(LocaleFreeAtoi64(*smart)) : 0;
    // Stale on a record no longer abandoned: an older version keeps the
    // entry whatever the state becomes.
    abandoned_with_coinbase = with_coinbase && isAbandoned();
}

} // namespace wallet
