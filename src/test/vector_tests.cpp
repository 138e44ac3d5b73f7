/*
 * Checks that joining two vectors keeps element order, accepts an empty operand on either side and
 * allocates exactly the joined size.
 */
#include <util/vector.h>

#include <gtest/gtest.h>

#include <string>

TEST(ConcatVectors, JoinsInOrderWithOneReservation)
{
    const std::vector<std::string> a{"a", "b"};
    const std::vector<std::string> b{"c"};
    const auto ab = ConcatVectors(a, b);
    EXPECT_EQ(ab, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ab.capacity(), 3u);
    EXPECT_EQ(ConcatVectors(a, {}), a);
    EXPECT_EQ(ConcatVectors({}, b), b);
}
