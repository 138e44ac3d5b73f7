#ifndef QUENDAL_TEST_UTIL_RANGE_BOUND_H
#define QUENDAL_TEST_UTIL_RANGE_BOUND_H

#include <wallet/scriptpubkeyman.h>

#include <cstdint>
#include <optional>

namespace test {

//! Makes the bound on loaded indexes extra more than what is held now, for
//! the life of the object.
class BoundAbove
{
public:
    explicit BoundAbove(uint64_t extra)
    {
        // The bound is memory over a fixed cost per index.
        constexpr uint64_t GIB{uint64_t{1} << 30};
        const uint64_t per_index{GIB / wallet::MaxRangeIndexes(GIB)};
        wallet::SetRangeMemoryForTests((wallet::HeldRangeIndexes() + extra) * per_index);
    }
    ~BoundAbove() { wallet::SetRangeMemoryForTests(std::nullopt); }
    BoundAbove(const BoundAbove&) = delete;
    BoundAbove& operator=(const BoundAbove&) = delete;
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_RANGE_BOUND_H
