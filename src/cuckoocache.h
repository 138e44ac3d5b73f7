#ifndef QUENDAL_CUCKOOCACHE_H
#define QUENDAL_CUCKOOCACHE_H

#include <uint256.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

/** A fixed-size set of 256-bit entries, each with eight candidate slots
 *  taken from its own bits (entries must already be uniformly random, such
 *  as salted hashes). Memory is fixed by SetSlots; old entries are aged out
 *  in generations, and a full table drops an entry rather than grow.
 *
 *  Contains may run on many threads at once as long as no Insert or SetSlots
 *  runs: its only write, marking a slot erasable, is an atomic byte
 *  operation. Insert and SetSlots need exclusive access. */
class CuckooSet
{
public:
    using Candidates = std::array<uint32_t, 8>;

    CuckooSet() = default;
    CuckooSet(const CuckooSet&) = delete;
    CuckooSet& operator=(const CuckooSet&) = delete;

    /** Sizes the table for max(2, n) slots, all free; returns the slot count. */
    uint32_t SetSlots(uint32_t n)
    {
        slot_count = std::max<uint32_t>(2, n);
        max_depth = static_cast<uint8_t>(std::log2(static_cast<float>(slot_count)));
        slots.assign(slot_count, uint256{});
        const uint64_t flag_bytes{(uint64_t{slot_count} + 7) / 8};
        free_flags = std::make_unique<std::atomic<uint8_t>[]>(flag_bytes);
        for (uint64_t i = 0; i < flag_bytes; ++i) free_flags[i].store(0xFF, std::memory_order_relaxed);
        generation_flags.assign(slot_count, false);
        generation_size = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{slot_count} * 45 / 100));
        generation_countdown = generation_size;
        return slot_count;
    }

    /** Sizes the table for a byte budget (32 bytes a slot, at most 2^32 - 1
     *  slots); returns the slot count and the table's bytes. */
    std::pair<uint32_t, uint64_t> SetSlotsForBytes(uint64_t bytes)
    {
        const uint64_t wanted{std::min<uint64_t>(bytes / sizeof(uint256), std::numeric_limits<uint32_t>::max())};
        const uint32_t count{SetSlots(static_cast<uint32_t>(wanted))};
        return {count, uint64_t{count} * sizeof(uint256)};
    }

    /** Whether the entry is held. With mark_erasable its slot becomes free,
     *  though the entry stays findable until the slot is reused. */
    bool Contains(const uint256& entry, bool mark_erasable) const
    {
        for (const uint32_t slot : CandidatesOf(entry)) {
            if (slots[slot] == entry) {
                if (mark_erasable) SetFree(slot);
                return true;
            }
        }
        return false;
    }

    /** Adds the entry, or refreshes it when already held. */
    void Insert(uint256 entry)
    {
        GenerationStep();
        Candidates cands{CandidatesOf(entry)};
        for (const uint32_t slot : cands) {
            if (slots[slot] == entry) {
                ClearFree(slot);
                generation_flags[slot] = true;
                return;
            }
        }
        bool carry_generation{true};
        std::optional<uint32_t> last;
        for (uint8_t depth = 0; depth < max_depth; ++depth) {
            for (const uint32_t slot : cands) {
                if (IsFree(slot)) {
                    slots[slot] = entry;
                    ClearFree(slot);
                    generation_flags[slot] = carry_generation;
                    return;
                }
            }
            const uint32_t victim{VictimAfter(cands, last)};
            std::swap(slots[victim], entry);
            const bool old_generation{generation_flags[victim]};
            generation_flags[victim] = carry_generation;
            carry_generation = old_generation;
            last = victim;
            cands = CandidatesOf(entry);
        }
        // The entry in hand, the last one displaced, is dropped.
    }

    /** Slot k is the k-th little-endian 32-bit word of the entry scaled to the table. */
    Candidates CandidatesOf(const uint256& entry) const
    {
        Candidates out;
        const uint8_t* p{entry.data()};
        for (size_t k = 0; k < out.size(); ++k) {
            const uint32_t w{uint32_t{p[4 * k]} | uint32_t{p[4 * k + 1]} << 8 | uint32_t{p[4 * k + 2]} << 16 |
                             uint32_t{p[4 * k + 3]} << 24};
            out[k] = static_cast<uint32_t>((uint64_t{w} * slot_count) >> 32);
        }
        return out;
    }

    uint32_t SlotCount() const { return slot_count; }
    uint8_t MaxDepth() const { return max_depth; }
    uint32_t GenerationSize() const { return generation_size; }
    bool IsFree(uint32_t slot) const
    {
        return (free_flags[slot / 8].load(std::memory_order_relaxed) >> (slot % 8)) & 1;
    }

private:
    void SetFree(uint32_t slot) const
    {
        free_flags[slot / 8].fetch_or(static_cast<uint8_t>(1U << (slot % 8)), std::memory_order_relaxed);
    }
    void ClearFree(uint32_t slot) const
    {
        free_flags[slot / 8].fetch_and(static_cast<uint8_t>(~(1U << (slot % 8))), std::memory_order_relaxed);
    }

    /** The candidate after the previous victim, cyclically; the second
     *  candidate when there was none or it is not among them. */
    static uint32_t VictimAfter(const Candidates& cands, std::optional<uint32_t> last)
    {
        if (last) {
            const auto it{std::find(cands.begin(), cands.end(), *last)};
            if (it != cands.end()) return cands[(static_cast<size_t>(it - cands.begin()) + 1) % cands.size()];
        }
        return cands[1];
    }

    /** Once the countdown runs out: when the current generation is full,
     *  free every slot outside it and start a new one; otherwise test again
     *  later, sooner the fuller it is. */
    void GenerationStep()
    {
        if (generation_countdown > 0) {
            --generation_countdown;
            return;
        }
        uint32_t live{0};
        for (uint32_t i = 0; i < slot_count; ++i) {
            if (generation_flags[i] && !IsFree(i)) ++live;
        }
        if (live >= generation_size) {
            for (uint32_t i = 0; i < slot_count; ++i) {
                if (generation_flags[i]) {
                    generation_flags[i] = false;
                } else {
                    SetFree(i);
                }
            }
            generation_countdown = generation_size;
        } else {
            generation_countdown = std::max<uint32_t>({1, generation_size / 16, generation_size - live});
        }
    }

    std::vector<uint256> slots;
    uint32_t slot_count{0};
    std::unique_ptr<std::atomic<uint8_t>[]> free_flags;
    std::vector<bool> generation_flags;
    uint32_t generation_countdown{0};
    uint32_t generation_size{0};
    uint8_t max_depth{0};
};

#endif // QUENDAL_CUCKOOCACHE_H
