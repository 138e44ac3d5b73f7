#include <cuckoocache.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

/** An entry whose eight words are the given ones. */
uint256 EntryOfWords(const std::array<uint32_t, 8>& words, uint8_t tag = 0)
{
    uint256 e;
    for (size_t k = 0; k < 8; ++k) {
        for (size_t b = 0; b < 4; ++b) e.data()[4 * k + b] = static_cast<uint8_t>(words[k] >> (8 * b));
    }
    // Byte 0 is the low byte of word 0: a tag there keeps the slot for
    // tables far smaller than 2^24.
    e.data()[0] = tag;
    return e;
}

/** The word that lands in slot c of a table whose size is a power of two. */
uint32_t WordFor(uint32_t c, uint32_t slot_count) { return static_cast<uint32_t>((uint64_t{c} << 32) / slot_count); }

/** An entry whose eight candidates are all slot c. */
uint256 Pinned(uint32_t c, uint32_t slot_count, uint8_t tag = 0)
{
    const uint32_t w{WordFor(c, slot_count)};
    return EntryOfWords({w, w, w, w, w, w, w, w}, tag);
}

} // namespace

TEST(CuckooSet, SizesFromSlotsAndBytes)
{
    struct Case {
        uint64_t bytes;
        uint32_t slots;
        uint8_t depth;
        uint32_t generation;
    };
    for (const Case& c : {Case{16 << 20, 524288, 19, 235929}, Case{0, 2, 1, 1}, Case{63, 2, 1, 1},
                          Case{524288, 16384, 14, 7372}, Case{96, 3, 1, 1}, Case{32 * 20, 20, 4, 9}}) {
        CuckooSet set;
        const auto [slots, bytes]{set.SetSlotsForBytes(c.bytes)};
        EXPECT_EQ(slots, c.slots) << c.bytes;
        EXPECT_EQ(bytes, uint64_t{c.slots} * 32) << c.bytes;
        EXPECT_EQ(set.MaxDepth(), c.depth) << c.bytes;
        EXPECT_EQ(set.GenerationSize(), c.generation) << c.bytes;
        for (uint32_t i = 0; i < slots; ++i) ASSERT_TRUE(set.IsFree(i));
    }
}

TEST(CuckooSet, CandidatesAreTheScaledLittleEndianWords)
{
    CuckooSet set;
    set.SetSlots(10);
    const uint256 e{EntryOfWords({0, 0xFFFFFFFF, 0x80000000, 0x19999999, 0x1999999A, 0x7FFFFFFF, 0x40000000, 0xE6666667}, 0)};
    EXPECT_EQ(set.CandidatesOf(e), (CuckooSet::Candidates{0, 9, 5, 0, 1, 4, 2, 9}));
}

TEST(CuckooSet, ErasedEntryStaysFindableUntilItsSlotIsReused)
{
    CuckooSet set;
    set.SetSlots(64);
    const uint256 a{Pinned(7, 64, 1)}, b{Pinned(7, 64, 2)};
    EXPECT_FALSE(set.Contains(a, false));
    set.Insert(a);
    EXPECT_FALSE(set.IsFree(7));
    EXPECT_TRUE(set.Contains(a, true));
    EXPECT_TRUE(set.IsFree(7));
    EXPECT_TRUE(set.Contains(a, false));
    set.Insert(b);
    EXPECT_TRUE(set.Contains(b, false));
    EXPECT_FALSE(set.Contains(a, false));
}

TEST(CuckooSet, InsertingAHeldEntryRefreshesItInPlace)
{
    CuckooSet set;
    set.SetSlots(64);
    const uint256 a{Pinned(3, 64, 1)}, b{Pinned(3, 64, 2)};
    set.Insert(a);
    EXPECT_TRUE(set.Contains(a, true));
    set.Insert(a);
    EXPECT_FALSE(set.IsFree(3));
    // Not free any more, so a newcomer for the same slot has to displace it
    // and, with an even depth, loses.
    ASSERT_EQ(set.MaxDepth(), 6);
    set.Insert(b);
    EXPECT_TRUE(set.Contains(a, false));
    EXPECT_FALSE(set.Contains(b, false));
}

TEST(CuckooSet, FullCandidatesDisplaceUpToMaxDepthThenDropOne)
{
    // Two entries fighting over one slot swap once per round; the parity of
    // the depth decides which one is left.
    for (const auto& [slots, newcomer_kept] : {std::pair{8u, true}, std::pair{16u, false}, std::pair{32u, true}}) {
        CuckooSet set;
        set.SetSlots(slots);
        const uint256 old{Pinned(1, slots, 1)}, newcomer{Pinned(1, slots, 2)};
        set.Insert(old);
        set.Insert(newcomer);
        EXPECT_EQ(set.Contains(newcomer, false), newcomer_kept) << slots;
        EXPECT_EQ(set.Contains(old, false), !newcomer_kept) << slots;
    }
}

TEST(CuckooSet, VictimFollowsThePreviousOneCyclically)
{
    constexpr uint32_t N{32}; // depth 5
    CuckooSet set;
    set.SetSlots(N);
    const std::array<uint32_t, 8> cands{10, 11, 12, 13, 14, 15, 16, 17};
    std::array<uint256, 8> holders;
    for (size_t k = 0; k < 8; ++k) {
        holders[k] = Pinned(cands[k], N, static_cast<uint8_t>(k + 1));
        set.Insert(holders[k]);
    }
    std::array<uint32_t, 8> words;
    for (size_t k = 0; k < 8; ++k) words[k] = WordFor(cands[k], N);
    const uint256 e{EntryOfWords(words, 0x40)};
    ASSERT_EQ(set.CandidatesOf(e), cands);
    // Rounds: e takes 11 (second candidate), holder 11 takes it back, e
    // takes 12 (after 11), holder 12 takes it back, e takes 13; holder 13
    // is then dropped.
    set.Insert(e);
    EXPECT_TRUE(set.Contains(e, false));
    for (size_t k = 0; k < 8; ++k) EXPECT_EQ(set.Contains(holders[k], false), k != 3) << k;
}

TEST(CuckooSet, FullGenerationFreesEntriesNotRefreshedSince)
{
    constexpr uint32_t N{32};
    CuckooSet set;
    set.SetSlots(N);
    const uint32_t gen{set.GenerationSize()};
    ASSERT_EQ(gen, 14u);
    uint32_t next_slot{0};
    auto insert_new = [&] {
        const uint32_t slot{next_slot++};
        set.Insert(Pinned(slot, N));
        return slot;
    };
    std::vector<uint32_t> first;
    for (uint32_t i = 0; i < gen; ++i) first.push_back(insert_new());
    // The countdown ran out: this insert finds a full generation and starts
    // a new one, freeing nothing since all were current.
    insert_new();
    for (const uint32_t s : first) ASSERT_FALSE(set.IsFree(s));
    set.Insert(Pinned(first[0], N)); // refreshed into the new generation
    while (next_slot < 2 * gen) insert_new();
    for (const uint32_t s : first) ASSERT_FALSE(set.IsFree(s));
    insert_new(); // the next generation test: the first generation ages out
    EXPECT_FALSE(set.IsFree(first[0]));
    for (size_t i = 1; i < first.size(); ++i) EXPECT_TRUE(set.IsFree(first[i])) << i;
    // Freed, not erased: still found until the slot is reused.
    EXPECT_TRUE(set.Contains(Pinned(first[1], N), false));
}
