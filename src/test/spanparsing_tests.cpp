/*
 * Checks the parsing helpers that recognise a piece at the front of a span and move the span past
 * it. Tables pair an input with the expected result and, for the consuming helpers, with what must
 * remain of the span, so that a refused parse is seen to leave its input alone.
 */
#include <util/spanparsing.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Only a view: the text must outlive the span, and the terminating null is not part of it.
std::span<const char> Span(std::string_view s) { return {s.data(), s.size()}; }
std::string Str(std::span<const char> sp) { return {sp.begin(), sp.end()}; }

} // namespace

TEST(SpanParsing, ConsumeExpressionStopsAtCommaOrCloseOnItsOwnLevel)
{
    // In "f(g(h),i)),j" the comma after g(h) lies inside a parenthesis and is passed over, while
    // the third closing parenthesis has no partner and ends the expression.
    const struct {
        const char* in;
        const char* expr;
        const char* rest;
    } cases[]{
        {"pk(A),pk(B)", "pk(A)", ",pk(B)"},
        {"a{b,c},d", "a{b,c}", ",d"},
        {"abc", "abc", ""},
        {")x", "", ")x"},
        {"f(g(h),i)),j", "f(g(h),i)", "),j"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        auto sp = Span(c.in);
        EXPECT_EQ(Str(util::ConsumeExpression(sp)), c.expr) << c.in;
        EXPECT_EQ(Str(sp), c.rest) << c.in;
    }
}

TEST(SpanParsing, ConsumeCallNarrowsOnlyAWholeCall)
{
    // The name, a parenthesis right behind it and a closing one at the very end are all required.
    const struct {
        const char* in;
        bool ok;
        const char* after;
    } cases[]{
        {"wsh(x)", true, "x"},
        {"wsh()", true, ""},
        {"wsh(x", false, "wsh(x"},
        {"wshx)", false, "wshx)"},
        {"wsh", false, "wsh"},
        {"sh(x)", false, "sh(x)"},
        {"wsi(x)", false, "wsi(x)"},
    };
    for (const auto& c : cases) {
        auto sp = Span(c.in);
        EXPECT_EQ(util::ConsumeCall("wsh", sp), c.ok) << c.in;
        EXPECT_EQ(Str(sp), c.after) << c.in;
    }
}

TEST(SpanParsing, ConsumeLiteralReadsNoFurtherThanTheSpan)
{
    // The span is "0" within "0x": a read past its end would see the 'x'.
    const std::string_view text{"0x"};
    std::span<const char> sp{text.data(), 1};
    EXPECT_FALSE(util::ConsumeLiteral("0x", sp));
    EXPECT_EQ(Str(sp), "0");

    auto full = Span("0xff");
    // With false as the last argument the match does not advance the span, so the next call finds
    // the prefix again.
    EXPECT_TRUE(util::ConsumeLiteral("0x", full, false));
    EXPECT_EQ(Str(full), "0xff");
    EXPECT_TRUE(util::ConsumeLiteral("0x", full));
    EXPECT_EQ(Str(full), "ff");
    // An empty literal matches and consumes nothing, leaving "ff" for the next check.
    EXPECT_TRUE(util::ConsumeLiteral("", full));
    EXPECT_FALSE(util::ConsumeLiteral("fg", full));
}

TEST(SpanParsing, FindNextCharInScopeStopsAtTheFirstClose)
{
    // In "a)b,c" the comma lies behind the close, hence -1. A search for ')' itself finds the one
    // that ends the scope, as in "ab)c)" at index 2.
    const struct {
        const char* in;
        char ch;
        int index;
    } cases[]{
        {"a,b)", ',', 1}, {"a)b,c", ',', -1}, {"ab)c)", ')', 2}, {"", ',', -1}, {"abc", ',', -1}, {",", ',', 0},
    };
    for (const auto& c : cases) EXPECT_EQ(util::FindNextCharInScope(Span(c.in), c.ch), c.index) << c.in;
}
