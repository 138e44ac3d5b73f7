#include <wallet/transaction.h>

#include <charconv>
#include <string_view>

namespace wallet {

namespace {

//! The signed 64-bit number a text spells, whatever the locale: white space
//! and one leading '+' are skipped; 0 when it is not a number.
int64_t LocaleFreeAtoi64(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) text.remove_suffix(1);
    if (text.size() >= 2 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
    int64_t value{0};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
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
    return TxStateUnrecognized{block_hash, index};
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
            if constexpr (std::is_same_v<T, TxStateBlockConflicted>) return -1;
            if constexpr (std::is_same_v<T, TxStateInactive>) return s.abandoned ? -1 : 0;
            if constexpr (std::is_same_v<T, TxStateUnrecognized>) return s.index;
            return 0;
        },
        state);
}

void CWalletTx::Reset()
{
    mapValue.clear();
    vOrderForm.clear();
    time_received = 0;
    time_smart = 0;
    order_pos = -1;
}

mapValue_t CWalletTx::StoredMapValue() const
{
    mapValue_t stored{mapValue};
    stored["fromaccount"] = "";
    if (order_pos != -1) stored["n"] = std::to_string(order_pos);
    if (time_smart != 0) stored["timesmart"] = std::to_string(time_smart);
    return stored;
}

void CWalletTx::TakeRecordEntries()
{
    const auto n{mapValue.find("n")};
    order_pos = n == mapValue.end() ? -1 : LocaleFreeAtoi64(n->second);
    const auto smart{mapValue.find("timesmart")};
    time_smart = smart == mapValue.end() ? 0 : static_cast<uint32_t>(LocaleFreeAtoi64(smart->second));
    for (const char* key : {"fromaccount", "spent", "n", "timesmart"}) mapValue.erase(key);
}

} // namespace wallet
