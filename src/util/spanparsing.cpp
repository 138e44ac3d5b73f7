#include <util/spanparsing.h>

#include <algorithm>
#include <cstdint>

namespace util {

bool ConsumeLiteral(std::string_view str, std::span<const char>& sp, bool skip)
{
    if (sp.size() < str.size()) return false;
    if (!std::equal(str.begin(), str.end(), sp.begin())) return false;
    if (skip) sp = sp.subspan(str.size());
    return true;
}

bool ConsumeCall(std::string_view str, std::span<const char>& sp)
{
    if (sp.size() < str.size() + 2) return false;
    if (sp[str.size()] != '(' || sp.back() != ')') return false;
    if (!std::equal(str.begin(), str.end(), sp.begin())) return false;
    sp = sp.subspan(str.size() + 1, sp.size() - str.size() - 2);
    return true;
}

std::span<const char> ConsumeExpression(std::span<const char>& sp)
{
    int level = 0;
    size_t pos = 0;
    for (; pos < sp.size(); ++pos) {
        const char c = sp[pos];
        if (c == '(' || c == '{') {
            ++level;
        } else if (c == ')' || c == '}') {
            if (level == 0) break;
            --level;
        } else if (c == ',' && level == 0) {
            break;
        }
    }
    const std::span<const char> expr = sp.first(pos);
    sp = sp.subspan(pos);
    return expr;
}

int FindNextCharInScope(std::span<const char> sp, char ch)
{
    const int32_t len = static_cast<int32_t>(sp.size());
    for (int32_t i = 0; i < len; ++i) {
        if (sp[i] == ch) return i;
        if (sp[i] == ')') break;
    }
    return -1;
}

} // namespace util
