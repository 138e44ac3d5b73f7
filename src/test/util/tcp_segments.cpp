#include <test/util/tcp_segments.h>

// The kernel's own record of the connection; its counters are newer than the
// C library's copy of the structure, which is why this unit stands alone.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace test {

std::optional<uint32_t> DataSegmentsSent(int fd)
{
    tcp_info info{};
    socklen_t len{sizeof(info)};
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    if (len < offsetof(tcp_info, tcpi_data_segs_out) + sizeof(info.tcpi_data_segs_out)) return std::nullopt;
    return info.tcpi_data_segs_out;
}

} // namespace test
