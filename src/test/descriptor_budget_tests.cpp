/*
 * Checks the process-wide accounting of file descriptors reserved at run time: what fits, what is
 * refused, and how the refusal reads. Reservations are objects that take from a shared budget and
 * give back when reset or destroyed, so the tests compare the held count before and after. Because
 * the budget and the process's open-file limit are global state, each test puts back an unset
 * budget when it is done or starts by setting its own. The last test changes the real soft limit
 * of the process and restores it on the way out.
 */
#include <util/descriptor_budget.h>

#include <tinyformat/tinyformat.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

// Gives each test a budget of 10 under a stated limit of 256 open files, and unsets the budget
// afterwards so that later tests in the same process are not refused.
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
    // The reservations of 6 and 4 use up the budget of 10, so even one more descriptor must be
    // refused, without changing the held count.
    const util::Result<util::DescriptorReservation> refused{util::ReserveDescriptors(1, "wallet \"c\"")};
    ASSERT_FALSE(refused);
    const std::string text{util::ResultErrorText(refused).source_text};
    EXPECT_NE(text.find("wallet \"c\""), std::string::npos) << text;
    EXPECT_NE(text.find("limit of 256 open files"), std::string::npos) << text;
    EXPECT_EQ(util::RunTimeDescriptorsHeld(), before + 10);
    // What a reservation gives back is there for the next one, once.
    first.value().Reset();
    // A second reset must give nothing back, otherwise the count would drop below the 4 that the
    // other reservation still holds.
    first.value().Reset();
    EXPECT_EQ(util::RunTimeDescriptorsHeld(), before + 4);
    // Room kept free for another open counts as taken.
    EXPECT_FALSE(util::ReserveDescriptors(2, "wallet \"d\"", /*keep_free=*/5));
    // 4 held, 2 asked for and 4 kept free make exactly 10; with 5 kept free it was 11. The result
    // is a temporary that gives its 2 back at the end of the statement, which is why 6 fit on the
    // next line.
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
        // The 3 descriptors pass from one owner to the next. The emptied owners must count zero,
        // or their destructors would give the same descriptors back again.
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

TEST(DescriptorBudget, StartupWalletsFitWhatAStartHasForThem)
{
    // A room of 11 takes a count of 5 and refuses 6. The refusal quotes the process limit of 256,
    // not the room.
    util::SetRunTimeDescriptorLimits({.budget = 100, .process_limit = 256, .startup_wallet_room = 11});
    EXPECT_TRUE(util::CheckStartupWallets(5, "wallet \"e\""));
    const util::Result<void> refused{util::CheckStartupWallets(6, "wallet \"f\"")};
    ASSERT_FALSE(refused);
    const std::string text{util::ResultErrorText(refused).source_text};
    EXPECT_NE(text.find("wallet \"f\" to load at the next start"), std::string::npos) << text;
    EXPECT_NE(text.find("limit of 256 open files"), std::string::npos) << text;
    // Default limits mean no restriction, so the huge count below passes and later tests start
    // clean.
    util::SetRunTimeDescriptorLimits({});
    EXPECT_TRUE(util::CheckStartupWallets(1 << 20, "wallet \"g\""));
}

TEST(DescriptorBudget, StartupWalletsAreCountedOnceHoweverSpelled)
{
    // Names are compared as cleaned-up paths: trailing slashes, "./" and "x/.." do not make a new
    // wallet, while "sub/w" is another one than "w". The empty name is an entry of its own and
    // equals "." and "w/..".
    const struct {
        std::vector<std::string> names;
        int count;
    } cases[]{
        {{}, 0},
        {{"w"}, 1},
        {{"w", "w", "w/", "./w", "x/../w", "w//"}, 1},
        {{"w", "x", "sub/w", "sub/w/"}, 3},
        {{"", "w"}, 2},
        {{"", "./", ".", "w/.."}, 1},
        {{"/abs/w", "/abs/w/", "/abs/./w"}, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::CountStartupWallets(c.names), c.count) << testing::PrintToString(c.names);
    }
}

// Where the hard limit has room, an open that does not fit raises the soft
// limit and its share with it; at the hard limit the refusal names that limit.
TEST(DescriptorBudget, RaisesTheSoftLimitUntilTheHardLimit)
{
    struct rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // The arithmetic below uses int and needs a finite hard limit of moderate size, and a soft
    // limit that is not tiny.
    if (before.rlim_max == RLIM_INFINITY || before.rlim_max > 1'000'000 || before.rlim_cur < 64) {
        GTEST_SKIP() << "no finite hard limit";
    }
    const int hard{static_cast<int>(before.rlim_max)};
    // Restoring in a destructor also covers the early returns that a failed ASSERT makes.
    struct Restore {
        rlimit limit;
        ~Restore()
        {
            setrlimit(RLIMIT_NOFILE, &limit);
            util::SetRunTimeDescriptorBudget(-1, 0);
        }
    } restore{before};
    struct rlimit lowered{before};
    // Keeps the soft limit at least 8 below the hard one, so there is room to raise it.
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, hard - 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const int soft{static_cast<int>(lowered.rlim_cur)};

    const int held{util::RunTimeDescriptorsHeld()};
    // A budget equal to what is already held leaves nothing free, so the next reservation can
    // succeed only by raising the soft limit.
    util::SetRunTimeDescriptorLimits({.budget = held, .process_limit = soft, .startup_wallet_room = 0, .may_raise = true});
    util::Result<util::DescriptorReservation> raised{util::ReserveDescriptors(4, "wallet \"r\"", /*keep_free=*/2)};
    ASSERT_TRUE(raised) << util::ResultErrorText(raised).source_text;
    struct rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_GT(static_cast<int>(now.rlim_cur), soft);
    // The budget must grow by exactly as much as the soft limit did.
    EXPECT_EQ(util::RunTimeDescriptorBudget(), held + static_cast<int>(now.rlim_cur) - soft);
    // The start-up list's room grew with it.
    EXPECT_TRUE(util::CheckStartupWallets(2, "wallet \"s\""));

    // What the soft limit can still gain. The request below asks for the free budget plus this
    // plus one, which is one more than could fit even at the hard limit.
    const int left{hard - static_cast<int>(now.rlim_cur)};
    const util::Result<util::DescriptorReservation> refused{
        util::ReserveDescriptors(util::RunTimeDescriptorBudget() - util::RunTimeDescriptorsHeld() + left + 1, "wallet \"t\"")};
    ASSERT_FALSE(refused);
    const std::string text{util::ResultErrorText(refused).source_text};
    EXPECT_NE(text.find(tfm::format("limit of %d open files, the hard limit", hard)), std::string::npos) << text;
    EXPECT_NE(text.find("higher hard limit of open files"), std::string::npos) << text;
}

} // namespace
