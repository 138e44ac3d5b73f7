#ifndef QUENDAL_TEST_UTIL_COIN_GROUPS_H
#define QUENDAL_TEST_UTIL_COIN_GROUPS_H

#include <consensus/amount.h>
#include <primitives/outpoint.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <wallet/coinselection.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace test {

/** Makes outputs with distinct outpoints, priced at the parameters' target
 *  rate, and groups of one output each under the parameters' long-term rate. */
class CoinMaker
{
public:
    explicit CoinMaker(const wallet::SelectionParams& params) : m_params{params} {}

    std::shared_ptr<wallet::COutput> Output(CAmount value, int32_t input_bytes, int32_t depth = 6, bool from_me = false)
    {
        return std::make_shared<wallet::COutput>(COutPoint{Txid{}, m_next_index++}, CTxOut{value, CScript{}}, depth,
                                                 input_bytes, input_bytes >= 0, true, 0, from_me,
                                                 m_params.m_target_fee_rate);
    }

    wallet::OutputGroup Group(CAmount value, int32_t input_bytes, uint64_t ancestors = 0, uint64_t descendants = 0)
    {
        wallet::OutputGroup group(m_params);
        group.AddCoin(Output(value, input_bytes), ancestors, descendants);
        return group;
    }

    /** One group per value, each input input_bytes long. */
    std::vector<wallet::OutputGroup> Groups(const std::vector<CAmount>& values, int32_t input_bytes = 68)
    {
        std::vector<wallet::OutputGroup> groups;
        for (CAmount value : values) groups.push_back(Group(value, input_bytes));
        return groups;
    }

    /** One group per (value, input bytes) pair. */
    std::vector<wallet::OutputGroup> Groups(const std::vector<std::pair<CAmount, int32_t>>& values_and_sizes)
    {
        std::vector<wallet::OutputGroup> groups;
        for (const auto& [value, input_bytes] : values_and_sizes) groups.push_back(Group(value, input_bytes));
        return groups;
    }

private:
    const wallet::SelectionParams& m_params;
    uint32_t m_next_index{0};
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_COIN_GROUPS_H
