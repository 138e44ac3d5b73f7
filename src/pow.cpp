/*
 * Checks header proof of work and computes the difficulty the next block must meet. A header's
 * compact bits are decoded to a target and compared with either its block hash or its yespower
 * hash, depending on height where that is known. Yespower work goes through a result cache and a
 * memory region that are both thread-local, so no locking is needed. NextWorkRequired retargets
 * periodically until the ASERT activation height, then hands over to NextAsertWorkRequired, which
 * picks an anchor block and leaves the arithmetic to ComputeAsertTarget.
 */
#include <pow.h>

#include <chain.h>
#include <primitives/block.h>
#include <serialize.h>

#include <algorithm>
#include <cstdlib>

#include <cassert>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

// Spelled as single characters so that sizeof counts no terminating zero. The bytes enter the
// hash, so changing one changes the yespower hash of existing headers.
constexpr uint8_t HEADER_PERSONALISATION[] = {'T', 'a', 'r', 'n', 'b', 'e', 'k', '/', 'y', 'e',
                                              's', 'p', 'o', 'w', 'e', 'r', '1', '.', '0'};

// Drops the negative and overflow flags that DeriveTarget tests.
arith_uint256 Decode(uint32_t bits)
{
    arith_uint256 t;
    t.FromCompact(bits);
    return t;
}

/** This thread's yespower region, released when the thread ends. */
class ThreadRegion
{
public:
    ThreadRegion()
    {
        // A throw here skips the destructor, so a region that failed to initialise is not
        // released.
        if (yespower_init_local(&m_local) != 0) throw std::runtime_error("yespower_init_local() failed");
    }
    ~ThreadRegion() { yespower_release_local(&m_local); }
    // A copy would release the same region a second time.
    ThreadRegion(const ThreadRegion&) = delete;
    ThreadRegion& operator=(const ThreadRegion&) = delete;
    YespowerLocal* get() { return &m_local; }

private:
    YespowerLocal m_local;
};

/** Collects the serialized header without touching the heap. */
struct HeaderBytes {
    uint8_t bytes[CBlockHeader::SIZE];
    size_t size{0};
    void write(std::span<const std::byte> src)
    {
        assert(size + src.size() <= sizeof(bytes));
        std::memcpy(bytes + size, src.data(), src.size());
        size += src.size();
    }
};

YespowerCacheEntry* ThreadCache()
{
    // The trailing () value-initialises the entries, so no filled flag starts out indeterminate.
    // The array lives on the heap, with just the pointer in thread storage.
    thread_local std::unique_ptr<YespowerCacheEntry[]> cache{new YespowerCacheEntry[YESPOWER_CACHE_ENTRIES]()};
    return cache.get();
}

} // namespace

const YespowerParams HEADER_YESPOWER_PARAMS{YESPOWER_1_0, 2048, 8, HEADER_PERSONALISATION,
                                            sizeof(HEADER_PERSONALISATION)};

std::optional<arith_uint256> DeriveTarget(uint32_t nBits, const uint256& pow_limit)
{
    bool negative, overflow;
    arith_uint256 target;
    target.FromCompact(nBits, &negative, &overflow);
    // The upper bound matters as much as the malformed cases: without it a header could claim a
    // target easier than the network allows.
    if (negative || target.IsZero() || overflow || target > ToArith(pow_limit)) return std::nullopt;
    return target;
}

bool CheckHashAgainstTarget(const uint256& hash, uint32_t nBits, const Consensus::Params& params)
{
    const auto target = DeriveTarget(nBits, params.powLimit);
    // A hash equal to the target passes; an invalid nBits fails before the comparison.
    return target && ToArith(hash) <= *target;
}

bool CheckProofOfWork(const uint256& hash, uint32_t nBits, const Consensus::Params& params)
{
    return CheckHashAgainstTarget(hash, nBits, params);
}

bool IsYespowerHeight(int32_t height, const Consensus::Params& params)
{
    return height >= params.yespowerActivationHeight;
}

namespace {

/** The cached yespower check for a header whose block hash h is known. */
bool CheckYespowerCached(const CBlockHeader& header, const uint256& h, uint32_t nBits, const Consensus::Params& params)
{
    YespowerCacheEntry* cache = ThreadCache();
    // The first two hash bytes form a little-endian number, so 0x34, 0x12 give 0x1234, and the
    // mask then picks the slot. The mask reaches every slot only if the entry count is a power of
    // two, and at most 65536 slots can be used.
    const size_t slot = (h.data()[0] | (size_t{h.data()[1]} << 8)) & (YESPOWER_CACHE_ENTRIES - 1);
    YespowerCacheEntry& e = cache[slot];
    // The full hash is compared because different headers can share a slot, and nBits because the
    // verdict depends on it. Failures are cached as well as successes.
    if (e.filled && e.bits == nBits && e.block_hash == h) return e.result;
    const bool r = CheckHashAgainstTarget(YespowerHeaderHash(header), nBits, params);
    // Replaces whatever held the slot. If hashing throws, this is not reached and no verdict is
    // stored.
    e = {h, nBits, r, true};
    return r;
}

} // namespace

bool CheckHeaderProofOfWork(const CBlockHeader& header, const Consensus::Params& params)
{
    // Rejects unusable bits before the costly yespower hash is attempted.
    if (!DeriveTarget(header.nBits, params.powLimit)) return false;
    const uint256 h = header.GetHash();
    // Without a height the right hash is unknown, so either one is accepted, the cheaper first.
    // This is looser than the check at a height, which accepts just one of them.
    if (CheckHashAgainstTarget(h, header.nBits, params)) return true;
    if (params.yespowerActivationHeight != Consensus::NEVER_ACTIVE_HEIGHT) {
        return CheckYespowerCached(header, h, header.nBits, params);
    }
    return false;
}

bool CheckHeaderProofOfWorkAtHeight(const CBlockHeader& header, int32_t height, const Consensus::Params& params)
{
    return CheckHeaderProofOfWorkAtHeight(header, header.GetHash(), height, params);
}

// Taking the block hash from the caller saves rehashing the header; it must belong to this header,
// as it also keys the cache.
bool CheckHeaderProofOfWorkAtHeight(const CBlockHeader& header, const uint256& block_hash, int32_t height,
                                    const Consensus::Params& params)
{
    if (IsYespowerHeight(height, params)) return CheckYespowerCached(header, block_hash, header.nBits, params);
    return CheckHashAgainstTarget(block_hash, header.nBits, params);
}

uint256 YespowerHeaderHash(const CBlockHeader& header)
{
    HeaderBytes writer;
    Serialize(writer, header);
    assert(writer.size == CBlockHeader::SIZE);
    const uint8_t* bytes = writer.bytes;

    // Built on a thread's first hash and reused for its later ones.
    thread_local ThreadRegion region;
    uint256 out;
    if (yespower(region.get(), bytes, CBlockHeader::SIZE, HEADER_YESPOWER_PARAMS, out.data()) != 0) {
        // Throwing keeps a local failure from being mistaken for a header with bad work.
        throw std::runtime_error("yespower(): proof-of-work hashing failed, out of memory?");
    }
    return out;
}

bool CheckYespowerProofOfWork(const CBlockHeader& header, uint32_t nBits, const Consensus::Params& params)
{
    return CheckYespowerCached(header, header.GetHash(), nBits, params);
}

uint32_t NextWorkRequired(const CBlockIndex* pindexLast, const CBlockHeader* pblock, const Consensus::Params& params)
{
    assert(pindexLast != nullptr);
    if (pindexLast->nHeight + 1 >= params.asertActivationHeight) {
        return NextAsertWorkRequired(pindexLast, pblock, params);
    }
    const uint32_t limit_bits = ToArith(params.powLimit).ToCompact();
    const int64_t interval = params.DifficultyAdjustmentInterval();

    // True while the next block lies inside a period, where the target is carried over except
    // under the minimum-difficulty rule.
    if ((pindexLast->nHeight + 1) % interval != 0) {
        if (params.powAllowMinDifficulty) {
            // A block more than twice the spacing after its parent may use the easiest target.
            if (pblock && pblock->GetBlockTime() > pindexLast->GetBlockTime() + params.nPowTargetSpacing * 2) {
                return limit_bits;
            }
            // Otherwise the last target that was not such a minimum-difficulty block.
            const CBlockIndex* e = pindexLast;
            while (e->pprev && e->nHeight % interval != 0 && e->nBits == limit_bits) e = e->pprev;
            return e->nBits;
        }
        return pindexLast->nBits;
    }

    // With an interval of 2016 and the last block at 4031, the first is 4031 - 2015 = 2016, so the
    // measured time spans 2015 gaps between blocks.
    const int height_first = pindexLast->nHeight - static_cast<int>(interval - 1);
    assert(height_first >= 0);
    const CBlockIndex* first = pindexLast->GetAncestor(height_first);
    assert(first);

    if (params.powNoRetarget) return pindexLast->nBits;

    // Widened before subtracting, so a last block stamped earlier than the first gives a negative
    // span, which the clamp then raises to a quarter of the timespan.
    int64_t actual = static_cast<int64_t>(pindexLast->nTimestamp) - static_cast<int64_t>(first->nTimestamp);
    if (actual < params.powRetargetTimespan / 4) actual = params.powRetargetTimespan / 4;
    if (actual > params.powRetargetTimespan * 4) actual = params.powRetargetTimespan * 4;

    // Under BIP94 the period's first block supplies the old target, so a minimum-difficulty last
    // block cannot carry its easy target into the next period.
    const CBlockIndex* base = params.enforceBip94 ? first : pindexLast;
    arith_uint256 t = Decode(base->nBits);
    // Kept modulo 2^256: blocks already in the chain depend on the wrapped value.
    t.MultiplyBy32(static_cast<uint32_t>(actual));
    t.DivideBy(arith_uint256{static_cast<uint64_t>(params.powRetargetTimespan)});
    const arith_uint256 limit = ToArith(params.powLimit);
    if (t > limit) t = limit;
    return t.ToCompact();
}

uint32_t NextAsertWorkRequired(const CBlockIndex* pindexLast, const CBlockHeader* pblock,
                               const Consensus::Params& params)
{
    const int32_t next_height = pindexLast->nHeight + 1;
    assert(next_height >= params.asertActivationHeight);
    const bool yespower_era = next_height >= params.yespowerActivationHeight;
    if (yespower_era) assert(params.yespowerAnchorBits != 0);

    // The anchor is the last block before the era begins, or the genesis block if the era begins
    // at height 0.
    int32_t anchor_height = (yespower_era ? params.yespowerActivationHeight : params.asertActivationHeight) - 1;
    if (anchor_height < 0) anchor_height = 0;
    const CBlockIndex* anchor = pindexLast->GetAncestor(anchor_height);
    assert(anchor);

    int64_t anchor_parent_time;
    if (yespower_era) {
        // The yespower anchor is treated as having arrived exactly one spacing after its parent,
        // so the real gap before it does not shift the new schedule.
        anchor_parent_time = anchor->GetBlockTime() - params.nPowTargetSpacing;
    } else {
        anchor_parent_time = anchor->pprev ? anchor->pprev->GetBlockTime() : anchor->GetBlockTime();
    }

    int64_t eval_time = pindexLast->GetBlockTime();
    if (next_height >= params.rttActivationHeight) {
        assert(pblock);
        // From this height the candidate's own timestamp can ease its target. Stamped 30000
        // seconds after its parent, it is evaluated at parent time plus 8400; up to 21600 seconds
        // after, the parent's time stands. This is why pblock may not be null here.
        eval_time = std::max<int64_t>(pindexLast->GetBlockTime(), pblock->GetBlockTime() - 21600);
    }

    const int64_t time_diff = eval_time - anchor_parent_time;
    const int64_t height_diff = pindexLast->nHeight - anchor->nHeight;
    const arith_uint256 ref = Decode(yespower_era ? params.yespowerAnchorBits : anchor->nBits);
    return ComputeAsertTarget(ref, params.nPowTargetSpacing, time_diff, height_diff, ToArith(params.powLimit),
                              params.asertHalfLife)
        .ToCompact();
}

// Scales the reference target by 2^(elapsed_over_schedule / nHalfLife) in integer arithmetic. On
// schedule the target is unchanged, one half-life late doubles it, and one half-life early halves
// it. The result is kept between 1 and powLimit.
arith_uint256 ComputeAsertTarget(const arith_uint256& refTarget, int64_t nPowTargetSpacing, int64_t nTimeDiff,
                                 int64_t nHeightDiff, const arith_uint256& powLimit, int64_t nHalfLife)
{
    assert(!refTarget.IsZero() && refTarget <= powLimit);
    assert(nHeightDiff >= 0);
    assert(std::llabs(nTimeDiff - nPowTargetSpacing * nHeightDiff) < (int64_t{1} << 47));
    // The bound above leaves room for one more spacing; the difference that is
    // scaled by 2^16 must itself stay below 2^47 or the product overflows.
    const int64_t elapsed_over_schedule = nTimeDiff - nPowTargetSpacing * (nHeightDiff + 1);
    assert(std::llabs(elapsed_over_schedule) < (int64_t{1} << 47));

    const int64_t exponent = (elapsed_over_schedule * 65536) / nHalfLife;
    // The shift rounds down, so the fraction stays non-negative for early blocks too: an exponent
    // of -32768 becomes shifts -1 and frac 32768, which is -1 + 0.5.
    int64_t shifts = exponent >> 16;
    const uint64_t frac = static_cast<uint16_t>(exponent);
    // A cubic approximation of 65536 * (2^(frac / 65536) - 1), with 2^47 added for rounding. For
    // frac 32768 it gives 27138, a multiplier of 92674 / 65536, about 1.414.
    const uint64_t factor = ((uint64_t{195766423245049} * frac + uint64_t{971821376} * frac * frac +
                              uint64_t{5127} * frac * frac * frac + (uint64_t{1} << 47)) >> 48);

    arith_uint256 next = refTarget;
    // The multiplier below fits in 17 bits and 239 + 17 = 256, so a smaller target cannot
    // overflow. Larger ones are halved first, and shifts counts the halvings to restore them.
    const arith_uint256 bound = arith_uint256{1} << 239;
    while (next >= bound) {
        next >>= 1;
        ++shifts;
    }
    next.MultiplyBy32(static_cast<uint32_t>(65536 + factor));
    // Removes the factor of 65536 carried by the multiplier.
    shifts -= 16;
    if (shifts <= 0) {
        next >>= static_cast<unsigned int>(std::min<int64_t>(-shifts, 256));
    } else {
        const unsigned int s = static_cast<unsigned int>(std::min<int64_t>(shifts, 256));
        const arith_uint256 shifted = next << s;
        // Shifting back reveals bits lost off the top; such a target is far beyond the limit, so
        // the limit replaces it.
        next = (shifted >> s) != next ? powLimit : shifted;
    }
    // A zero target would be refused by DeriveTarget, so the hardest result is 1.
    if (next.IsZero()) return arith_uint256{1};
    if (next > powLimit) return powLimit;
    return next;
}

bool IsDifficultyTransitionPermitted(const Consensus::Params& params, int64_t height, uint32_t old_nbits,
                                     uint32_t new_nbits)
{
    // Minimum-difficulty blocks may jump to the limit and back, so no step can be bounded.
    if (params.powAllowMinDifficulty) return true;
    const arith_uint256 limit = ToArith(params.powLimit);

    if (height >= params.asertActivationHeight) {
        bool negative, overflow;
        arith_uint256 new_target;
        new_target.FromCompact(new_nbits, &negative, &overflow);
        if (negative || overflow || new_target.IsZero() || new_target > limit) return false;
        arith_uint256 floor = Decode(old_nbits) >> 2;
        // Rounded through the compact form as new_nbits was, so a drop to exactly a quarter is not
        // refused over lost low bits. A rise is bounded by the limit alone.
        floor = Decode(floor.ToCompact());
        return floor <= new_target;
    }

    if (height % params.DifficultyAdjustmentInterval() != 0) return old_nbits == new_nbits;
    // A 233-bit target times a span below 2^23 stays under 2^256. Beyond that the retarget product
    // may wrap, and bounds computed from it would mean nothing.
    if (Decode(old_nbits).BitLength() > 233) return true;

    const arith_uint256 observed = Decode(new_nbits);
    // Repeats the retarget arithmetic of NextWorkRequired, compact rounding included, so the
    // extreme permitted values compare as equal. Four timespans give the easiest target and a
    // quarter the hardest.
    auto bound = [&](int64_t timespan) {
        arith_uint256 t = Decode(old_nbits);
        t.MultiplyBy32(static_cast<uint32_t>(timespan));
        t.DivideBy(arith_uint256{static_cast<uint64_t>(params.powRetargetTimespan)});
        if (t > limit) t = limit;
        return Decode(t.ToCompact());
    };
    if (bound(params.powRetargetTimespan * 4) < observed) return false;
    if (bound(params.powRetargetTimespan / 4) > observed) return false;
    return true;
}
