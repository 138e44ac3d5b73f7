/*
 * Checks the names of six removal reasons and the abort on an unnamed value.
 */
#include <kernel/mempool_removal_reason.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(MemPoolRemovalReason, NamesEveryReason)
{
    const std::pair<MemPoolRemovalReason, std::string> cases[]{
        {MemPoolRemovalReason::EXPIRY, "expiry"},     {MemPoolRemovalReason::SIZELIMIT, "sizelimit"},
        {MemPoolRemovalReason::REORG, "reorg"},       {MemPoolRemovalReason::BLOCK, "block"},
        {MemPoolRemovalReason::CONFLICT, "conflict"}, {MemPoolRemovalReason::REPLACED, "replaced"},
    };
    for (const auto& [reason, name] : cases) EXPECT_EQ(RemovalReasonName(reason), name);
}

TEST(MemPoolRemovalReasonDeathTest, UnknownReasonIsAnInternalError)
{
    // The cast value must match no enumerator: a new reason numbered 6 would return a name instead
    // of aborting, and this test would need a higher number.
    EXPECT_DEATH(RemovalReasonName(static_cast<MemPoolRemovalReason>(6)), "Assertion `false' failed");
}

} // namespace
