/*
 * Builds locale-independent decimal text and prefixed lists.
 */
#include <util/format.h>

#include <locale>
#include <sstream>

std::string JoinPrefixedItems(const std::vector<std::string>& items, const char* sep)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += sep;
        out += "- ";
        out += items[i];
    }
    return out;
}

namespace {
// A stream starts with the global locale, which could insert digit grouping; imbuing the classic
// one keeps 1234567 as plain digits.
template <typename T>
std::string ClassicDecimal(T n)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << n;
    return out.str();
}
} // namespace

std::string Int64ToString(int64_t n) { return ClassicDecimal(n); }

std::string ToDecimalString(uint32_t n) { return ClassicDecimal(n); }
