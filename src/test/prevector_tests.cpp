/*
 * Checks a vector that keeps its first N elements inside the object and moves to the heap beyond
 * that. Fixed cases pin down when it allocates, how much, and when it goes back inline, by reading
 * capacity() and allocated_memory() after a step. The last test applies the same pseudo-random
 * operations to a std::vector and compares the contents after each one.
 */
#include <prevector.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using Vec16 = prevector<16, unsigned char>;

TEST(Prevector, StaysInlineUpToNAndGrowsByHalfBeyond)
{
    Vec16 v;
    for (unsigned char i = 0; i < 16; ++i) v.push_back(i);
    EXPECT_EQ(v.capacity(), 16u);
    EXPECT_EQ(v.allocated_memory(), 0u);
    v.push_back(16);
    EXPECT_EQ(v.size(), 17u);
    EXPECT_EQ(v.capacity(), 25u); // 17 + 17 / 2
    EXPECT_EQ(v.allocated_memory(), 25u);
    for (unsigned char i = 0; i < 17; ++i) EXPECT_EQ(v[i], i);
}

TEST(Prevector, CopyTakesExactlyTheCountItNeeds)
{
    Vec16 v;
    for (unsigned char i = 0; i < 20; ++i) v.push_back(i);
    EXPECT_GT(v.capacity(), 20u);
    // v grew once, at the 17th push, to a capacity of 25. The copy is sized from the 20 elements,
    // not from that capacity.
    const Vec16 copy{v};
    EXPECT_EQ(copy.capacity(), 20u);
    EXPECT_EQ(copy, v);

    Vec16 small;
    small.push_back(1);
    const Vec16 small_copy{small};
    EXPECT_EQ(small_copy.allocated_memory(), 0u);

    // Assignment keeps a larger heap buffer it already has.
    Vec16 target;
    for (int i = 0; i < 40; ++i) target.push_back(0);
    const auto cap = target.capacity();
    // The 40 pushes took target through capacities 25, 39 and 60, so 20 elements fit the buffer it
    // has.
    target = copy;
    EXPECT_EQ(target.capacity(), cap);
    EXPECT_EQ(target, v);
}

TEST(Prevector, ResizingFollowsTheCapacityRules)
{
    Vec16 heap(40);
    const auto cap = heap.capacity();
    heap.set_size(10);
    EXPECT_EQ(heap.size(), 10u);
    EXPECT_EQ(heap.capacity(), cap); // shrinking frees nothing
    EXPECT_GT(heap.allocated_memory(), 0u);

    Vec16 v;
    v.push_back(7);
    v.push_back(8);
    // A resize asks for exactly 20, where growth by push_back would add half on top. The 18 new
    // elements read as zero.
    v.set_size(20);
    EXPECT_EQ(v.capacity(), 20u);
    EXPECT_EQ(v[0], 7);
    EXPECT_EQ(v[1], 8);
    for (unsigned i = 2; i < 20; ++i) EXPECT_EQ(v[i], 0) << i;

    // Moving back inline once the count fits.
    v.set_size(3);
    // set_size alone keeps the buffer. Asking for a capacity of at most 16 moves the elements back
    // into the object, and the capacity then reads 16, not 3.
    v.set_capacity(3);
    EXPECT_EQ(v.allocated_memory(), 0u);
    EXPECT_EQ(v.capacity(), 16u);
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(v[1], 8);
}

TEST(Prevector, EqualContentsCompareEqualWhateverTheStorage)
{
    const std::vector<unsigned char> src{1, 2, 3};
    Vec16 inline_v(src.begin(), src.end());
    Vec16 heap_v(30);
    // An emptied vector keeps its heap buffer, so the three pushes land there while inline_v holds
    // the same bytes inside the object.
    heap_v.set_size(0);
    heap_v.push_back(1);
    heap_v.push_back(2);
    heap_v.push_back(3);
    EXPECT_GT(heap_v.allocated_memory(), 0u);
    EXPECT_EQ(inline_v, heap_v);
    heap_v.push_back(4);
    EXPECT_FALSE(inline_v == heap_v);
}

// Every operation, checked against std::vector over a deterministic mix
// that crosses the inline/heap boundary often.
TEST(Prevector, MatchesStdVectorUnderMixedOperations)
{
    prevector<8, int32_t> p;
    std::vector<int32_t> r;
    uint32_t seed = 1;
    // The shift drops the low eight bits, which repeat after short periods in a generator of this
    // kind.
    auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 8); };
    for (int step = 0; step < 3000; ++step) {
        const auto op = next() % 9;
        const int32_t value = static_cast<int32_t>(next());
        switch (op) {
        case 0: p.push_back(value); r.push_back(value); break;
        case 1: if (!r.empty()) { p.pop_back(); r.pop_back(); } break;
        case 2: { const auto pos = next() % (r.size() + 1); p.insert(p.begin() + pos, value); r.insert(r.begin() + pos, value); break; }
        case 3: { const auto pos = next() % (r.size() + 1); const auto n = next() % 10; p.insert(p.begin() + pos, n, value); r.insert(r.begin() + pos, n, value); break; }
        // n may be 0 or reach the end, so empty and full tail ranges occur too.
        case 4: if (!r.empty()) { const auto pos = next() % r.size(); const auto n = next() % (r.size() - pos + 1); p.erase(p.begin() + pos, p.begin() + pos + n); r.erase(r.begin() + pos, r.begin() + pos + n); } break;
        case 5: { const auto n = next() % 20; p.resize(n); r.resize(n); break; }
        case 6: { const std::vector<int32_t> src(next() % 12, value); p.insert(p.end(), src.begin(), src.end()); r.insert(r.end(), src.begin(), src.end()); break; }
        case 7: { prevector<8, int32_t> moved{std::move(p)}; p = moved; break; }
        case 8: p.shrink_to_fit(); break;
        }
        ASSERT_EQ(p.size(), r.size()) << step;
        ASSERT_TRUE(std::equal(p.begin(), p.end(), r.begin(), r.end())) << step;
        // Only this bound is checked, as the two containers grow by different rules.
        ASSERT_GE(p.capacity(), p.size());
    }
}
