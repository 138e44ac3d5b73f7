#ifndef QUENDAL_NODE_TIMEOFFSETS_H
#define QUENDAL_NODE_TIMEOFFSETS_H

#include <util/sync.h>

#include <chrono>
#include <cstddef>
#include <deque>

namespace node {
class Warnings;
} // namespace node

/** The clock offsets that outbound peers reported (their time minus ours),
 *  the last 50 of them, and the clock warning they call for. Advisory only.
 *  Safe for concurrent use. */
class TimeOffsets
{
public:
    //! warnings must outlive this.
    explicit TimeOffsets(node::Warnings& warnings) : m_warnings{warnings} {}

    //! Keeps offset, dropping the oldest sample beyond 50.
    void Add(std::chrono::seconds offset);
    //! The median of the samples; 0 with fewer than 5.
    std::chrono::seconds MedianOffset() const;
    //! Raises the clock warning when the median is more than ten minutes
    //! off, and clears it otherwise; true when out of sync.
    bool WarnIfOutOfSync() const;

    static constexpr size_t MAX_SIZE{50};
    static constexpr size_t MIN_SAMPLES{5};
    static constexpr std::chrono::minutes WARN_THRESHOLD{10};

private:
    mutable Mutex m_mutex;
    std::deque<std::chrono::seconds> m_offsets; // guarded by m_mutex
    node::Warnings& m_warnings;
};

#endif // QUENDAL_NODE_TIMEOFFSETS_H
