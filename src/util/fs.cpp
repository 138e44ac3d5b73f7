/*
 * Converts paths to and from UTF-8 by reinterpreting bytes between char and char8_t; the explicit
 * size keeps views without a terminator valid.
 */
#include <util/fs.h>

namespace fs {

std::string PathToUtf8(const path& p)
{
    const std::u8string text = p.u8string();
    return std::string{reinterpret_cast<const char*>(text.data()), text.size()};
}

path PathFromUtf8(std::string_view utf8)
{
    return path{std::u8string_view{reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()}};
}

path PathFromUtf8(const path& base, std::string_view utf8)
{
    return base / PathFromUtf8(utf8);
}

} // namespace fs
