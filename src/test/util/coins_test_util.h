#ifndef QUENDAL_TEST_UTIL_COINS_TEST_UTIL_H
#define QUENDAL_TEST_UTIL_COINS_TEST_UTIL_H

#include <coins.h>
#include <uint256.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

//! An outpoint of a made-up transaction number i.
inline COutPoint TestOutPoint(uint32_t i, uint32_t n = 0)
{
    uint256 id;
    for (int b = 0; b < 4; ++b) id.data()[b] = static_cast<uint8_t>(i >> (8 * b));
    id.data()[31] = 0x5a; // never the null id
    return COutPoint{Txid::FromUint256(id), n};
}

//! An unspent coin of value whose script is script_size bytes of OP_TRUE;
//! above 36 bytes the script lives on the heap.
inline Coin TestCoin(CAmount value, size_t script_size = 40, uint32_t height = 1, bool coinbase = false)
{
    const std::vector<uint8_t> script(script_size, 0x51);
    return Coin{CTxOut{value, CScript{std::span{script}}}, height, coinbase};
}

//! Serves the given coins in their order, as a database cursor would; the
//! coins must outlive it.
class ListCoinsCursor : public CCoinsViewCursor
{
public:
    explicit ListCoinsCursor(std::span<const std::pair<COutPoint, Coin>> entries)
        : CCoinsViewCursor{uint256{}}, m_entries{entries} {}
    bool GetKey(COutPoint& key) const override
    {
        key = m_entries[m_pos].first;
        return true;
    }
    bool GetValue(Coin& coin) const override
    {
        coin = m_entries[m_pos].second;
        return true;
    }
    bool Valid() const override { return m_pos < m_entries.size(); }
    void Next() override { ++m_pos; }

private:
    std::span<const std::pair<COutPoint, Coin>> m_entries;
    size_t m_pos{0};
};

#endif // QUENDAL_TEST_UTIL_COINS_TEST_UTIL_H
