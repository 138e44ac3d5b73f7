/*
 * Writes key paths as text and reads them back, though ParseKeyPath accepts only the apostrophe
 * form of what the two formatters produce.
 */
#include <util/bip32.h>

#include <charconv>
#include <string_view>

namespace {
constexpr uint32_t HARDENED_BIT{0x80000000U};
} // namespace

std::string FormatKeyPath(const std::vector<uint32_t>& path, bool apostrophe)
{
    std::string out;
    for (const uint32_t index : path) {
        out += '/';
        // Index 0x80000001 is written as 1 followed by the marker.
        out += std::to_string(index & ~HARDENED_BIT);
        if (index & HARDENED_BIT) out += apostrophe ? '\'' : 'h';
    }
    return out;
}

std::string FormatKeyPathWithRoot(const std::vector<uint32_t>& path, bool apostrophe)
{
    return "m" + FormatKeyPath(path, apostrophe);
}

bool ParseKeyPath(const std::string& text, std::vector<uint32_t>& path)
{
    if (text.empty()) return true;
    std::string_view rest{text};
    bool first{true};
    while (true) {
        const size_t slash{rest.find('/')};
        std::string_view item{rest.substr(0, slash)};
        if (item == "m") {
            // The root is optional but may only come first: "m/0" and "0" both append 0, while
            // "0/m" fails.
            if (!first) return false;
        } else {
            uint32_t hardened{0};
            const size_t tick{item.find('\'')};
            if (tick != std::string_view::npos) {
                // find gives the first apostrophe, so "1''" fails here too.
                if (tick != item.size() - 1) return false;
                item.remove_suffix(1);
                hardened = HARDENED_BIT;
            }
            // from_chars takes no sign or spaces, but it must consume the whole item.
            if (item.empty()) return false;
            uint32_t number{0};
            const auto [end, ec]{std::from_chars(item.data(), item.data() + item.size(), number)};
            if (ec != std::errc{} || end != item.data() + item.size()) return false;
            // The number may use all 32 bits, so "2147483648" gives the same index as "0'".
            path.push_back(number | hardened);
        }
        first = false;
        if (slash == std::string_view::npos) break;
        // After a trailing slash the next item is empty, which is refused above.
        rest.remove_prefix(slash + 1);
    }
    return true;
}
