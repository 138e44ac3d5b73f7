#include <chain.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

TEST(CBlockIndex, GetAncestorFindsEveryHeightThroughSkips)
{
    std::vector<std::unique_ptr<CBlockIndex>> chain;
    for (int i = 0; i < 3000; ++i) {
        auto e = std::make_unique<CBlockIndex>();
        e->nHeight = i;
        e->pprev = i ? chain.back().get() : nullptr;
        e->BuildSkip();
        chain.push_back(std::move(e));
    }
    for (int from : {0, 1, 2, 17, 1024, 2047, 2999}) {
        for (int h = 0; h <= from; h += 7) {
            ASSERT_EQ(chain[from]->GetAncestor(h), chain[h].get()) << from << " " << h;
        }
        EXPECT_EQ(chain[from]->GetAncestor(from), chain[from].get());
        EXPECT_EQ(chain[from]->GetAncestor(from + 1), nullptr);
        EXPECT_EQ(chain[from]->GetAncestor(-1), nullptr);
    }
    EXPECT_TRUE(chain[0]->GetBlockHash().IsNull());
}
