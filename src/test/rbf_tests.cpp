/*
 * Checks that a transaction signals replaceability as soon as one of its inputs, in whatever
 * position, has a sequence number of 0xfffffffd or lower.
 */
#include <util/rbf.h>

#include <primitives/transaction.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Inputs differ in their sequence number alone. An empty list gives a transaction without inputs,
// which has nothing to signal with.
CTransaction WithSequences(const std::vector<uint32_t>& sequences)
{
    CMutableTransaction tx;
    for (const uint32_t seq : sequences) {
        CTxIn in;
        in.nSequence = seq;
        tx.vin.push_back(in);
    }
    return CTransaction{tx};
}

} // namespace

TEST(ReplacementSignal, OneLowSequenceAnywhereSuffices)
{
    const struct {
        std::vector<uint32_t> sequences;
        bool signals;
    } cases[]{
        {{}, false},
        {{0xffffffff}, false},
        {{0xfffffffe}, false},
        {{0xfffffffd}, true},
        {{0}, true},
        {{0xffffffff, 0xfffffffe, 0xfffffffd}, true},
        {{0xfffffffd, 0xffffffff}, true},
        {{0xffffffff, 0xfffffffe}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(AnyInputSignalsReplacement(WithSequences(c.sequences)), c.signals);
}
