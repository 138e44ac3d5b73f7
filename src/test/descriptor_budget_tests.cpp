#include <util/descriptor_budget.h>

#include <gtest/gtest.h>

#include <utility>

namespace {

class DescriptorBudgetTest : public ::testing::Test
{
protected:
    void SetUp() override { util::SetRunTimeDescriptorBudget(10, 256); }
    void TearDown() override { util::SetRunTimeDescriptorBudget(-1, 0); }
};

TEST_F(DescriptorBudgetTest, RefusesWhatDoesNotFitAndNamesTheLimit)
{
    const int before{util::RunTimeDescriptorsHeld()};
    util::Result<util::DescriptorReservation> first{util::ReserveDescriptors(6, "wallet \"a\"")};
    ASSERT_TRUE(first);
    util::Result<util::DescriptorReservation> second{util::ReserveDescriptors(4, "wallet \"b\"")};
    ASSERT_TRUE(second);
    EXPECT_EQ(util::RunTimeDescriptorsHeld(), before + 10);
    const util::Result<util::DescriptorReservation> refused{util::ReserveDescriptors(1, "wallet \"c\"")};
    ASSERT_FALSE(refused);
    const std::string text{util::ResultErrorText(refused).source_text};
    EXPECT_NE(text.find("wallet \"c\""), std::string::npos) << text;
    EXPECT_NE(text.find("limit of 256 open files"), std::string::npos) << text;
    EXPECT_EQ(util::RunTimeDescriptorsHeld(), before + 10);
    // What a reservation gives back is there for the next one, once.
    first.value().Reset();
    first.value().Reset();
    EXPECT_EQ(util::RunTimeDescriptorsHeld(), before + 4);
    // Room kept free for another open counts as taken.
    EXPECT_FALSE(util::ReserveDescriptors(2, "wallet \"d\"", /*keep_free=*/5));
    EXPECT_TRUE(util::ReserveDescriptors(2, "wallet \"d\"", /*keep_free=*/4));
    EXPECT_TRUE(util::ReserveDescriptors(6, "wallet \"c\""));
}

TEST_F(DescriptorBudgetTest, MovedReservationsCountOnce)
{
    const int before{util::RunTimeDescriptorsHeld()};
    {
        util::Result<util::DescriptorReservation> taken{util::ReserveDescriptors(3, "a backup")};
        ASSERT_TRUE(taken);
        util::DescriptorReservation moved{std::move(taken.value())};
        util::DescriptorReservation assigned;
        assigned = std::move(moved);
        EXPECT_EQ(assigned.Count(), 3);
        EXPECT_EQ(moved.Count(), 0);
        EXPECT_EQ(util::RunTimeDescriptorsHeld(), before + 3);
    }
    EXPECT_EQ(util::RunTimeDescriptorsHeld(), before);
}

TEST(DescriptorBudget, UnsetRefusesNothing)
{
    util::SetRunTimeDescriptorBudget(-1, 0);
    EXPECT_TRUE(util::ReserveDescriptors(1 << 20, "a wallet in a tool"));
}

} // namespace
