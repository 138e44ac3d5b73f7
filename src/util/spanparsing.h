#ifndef QUENDAL_UTIL_SPANPARSING_H
#define QUENDAL_UTIL_SPANPARSING_H

// The moves hand-written parsers of descriptor and miniscript text are built
// from. They only narrow the span they are given; nothing is copied.

#include <span>
#include <string_view>

namespace util {

/** Whether sp starts with str; when it does and skip is set, str is removed from sp's front. */
bool ConsumeLiteral(std::string_view str, std::span<const char>& sp, bool skip = true);

/** Whether sp is exactly str "(" ... ")"; when it is, sp becomes the text between the parentheses. */
bool ConsumeCall(std::string_view str, std::span<const char>& sp);

/** Splits off the leading expression: everything up to a "," or a closing
 *  bracket at nesting level 0. sp is left starting at that character. */
std::span<const char> ConsumeExpression(std::span<const char>& sp);

/** Index of the first ch in sp before any ")", or -1. */
int FindNextCharInScope(std::span<const char> sp, char ch);

} // namespace util

#endif // QUENDAL_UTIL_SPANPARSING_H
