#ifndef QUENDAL_TEST_UTIL_TCP_SEGMENTS_H
#define QUENDAL_TEST_UTIL_TCP_SEGMENTS_H

#include <cstdint>
#include <optional>

namespace test {

/** The number of segments carrying data that the TCP socket fd has sent, or
 *  nothing when the system does not report it. */
std::optional<uint32_t> DataSegmentsSent(int fd);

} // namespace test

#endif // QUENDAL_TEST_UTIL_TCP_SEGMENTS_H
