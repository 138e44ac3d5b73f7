#ifndef QUENDAL_INIT_EMBEDDED_ASMAP_H
#define QUENDAL_INIT_EMBEDDED_ASMAP_H

#include <array>
#include <cstddef>

namespace init {

/** The mapping built into the program for a bare -asmap. No real routing
 *  data ships with it: it only maps the documentation prefix 2001:db8::/32
 *  to the documentation AS 64496, so every real address keeps its prefix
 *  group, as without an asmap. */
inline constexpr std::array<std::byte, 12> EMBEDDED_ASMAP{
    std::byte{0xfb}, std::byte{0x13}, std::byte{0xec}, std::byte{0x0f}, std::byte{0xb8}, std::byte{0x3f},
    std::byte{0xec}, std::byte{0xfe}, std::byte{0x1d}, std::byte{0xf2}, std::byte{0xbe}, std::byte{0x07},
};

} // namespace init

#endif // QUENDAL_INIT_EMBEDDED_ASMAP_H
