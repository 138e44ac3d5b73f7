/*
 * Checks the trickle limit at its steps: 70 plus 5 per full thousand waiting, reaching the 1000
 * cap at 186000.
 */
#include <net_processing_impl.h>

#include <gtest/gtest.h>

#include <utility>

TEST(TxTrickleTest, LimitGrowsWithTheQueueUpToItsCap)
{
    const std::pair<size_t, size_t> cases[]{
        {0, 70}, {999, 70}, {1000, 75}, {1999, 75}, {2000, 80}, {185999, 995}, {186000, 1000}, {10'000'000, 1000},
    };
    for (const auto& [waiting, limit] : cases) EXPECT_EQ(peerman_detail::TxTrickleLimit(waiting), limit) << waiting;
}
