/*
 * Checks that a translated message keeps its source and localized halves apart through
 * translation, formatting and joining. Small hooks stand in for a translator: one changes the text
 * visibly, one is empty and one returns a wrong format.
 */
#include <util/translation.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {
const TranslationFunction g_upper{[](const char* text) {
    std::string s{text};
    // The cast matters because toupper is undefined for negative char values.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}};
const TranslationFunction g_empty_fn;
// Asks for two arguments whatever the source text asks for.
const TranslationFunction g_bad_translation{[](const char*) { return std::string{"%s %s"}; }};
} // namespace

TEST(Translation, UntranslatedHalvesAreEqual)
{
    const bilingual_str empty = BilingualFromString("");
    EXPECT_TRUE(empty.source_text.empty());
    EXPECT_TRUE(empty.localized_text.empty());
    const bilingual_str msg = TranslateToBilingual(TranslatableText{"hello"});
    EXPECT_EQ(msg.source_text, "hello");
    EXPECT_EQ(msg.localized_text, "hello");
    // A hook pointer set to an empty function is untranslated, not a failure.
    EXPECT_EQ(TranslateLiteral(TranslatableText{"plain", &g_empty_fn}), "plain");
    EXPECT_EQ(TranslateLiteral(TranslatableText{"plain", nullptr}), "plain");
}

TEST(Translation, HookChangesOnlyTheLocalizedHalf)
{
    const bilingual_str msg = TranslateToBilingual(TranslatableText{"hello", &g_upper});
    EXPECT_EQ(msg.source_text, "hello");
    EXPECT_EQ(msg.localized_text, "HELLO");
    // The hook runs on the format before the argument is put in, so x stays lower case.
    const bilingual_str f = FormatBilingual(TranslatableText{"got %s", &g_upper}, "x");
    EXPECT_EQ(f.source_text, "got x");
    EXPECT_EQ(f.localized_text, "GOT x");
}

TEST(Translation, FormatErrorsInEitherHalfRaise)
{
    EXPECT_THROW(FormatBilingual(TranslatableText{"%s %s"}, 1), tinyformat::format_error);
    // The source half formats well here; only the localized one lacks an argument.
    EXPECT_THROW(FormatBilingual(TranslatableText{"%s", &g_bad_translation}, 1), tinyformat::format_error);
}

TEST(Translation, ConcatKeepsHalvesApart)
{
    const bilingual_str a{"a", "A"};
    const bilingual_str b{"b", "B"};
    // The parentheses keep the macro from splitting the braces at their comma.
    EXPECT_EQ(ConcatBilingual(a, b), (bilingual_str{"ab", "AB"}));
    EXPECT_EQ(ConcatBilingual(BilingualFromString(""), b), b);
}
