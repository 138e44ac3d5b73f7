#ifndef QUENDAL_UTIL_TRANSLATION_H
#define QUENDAL_UTIL_TRANSLATION_H

#include <tinyformat/tinyformat.h>

#include <functional>
#include <sstream>
#include <string>

/** A message as written and in the user's language. An untranslated message
 *  carries the same text in both halves. */
struct bilingual_str {
    std::string source_text;
    std::string localized_text;

    bool empty() const { return source_text.empty(); }
    bool operator==(const bilingual_str&) const = default;
};

using TranslationFunction = std::function<std::string(const char*)>;

/** The process's translation hook. The graphical program installs one before
 *  its entry runs; the headless programs leave it empty. Read-only afterwards,
 *  so an installed function must be safe to call from any thread. */
extern TranslationFunction g_translation_function;

/** A message literal marked for translation. The text has static storage. */
struct TranslatableText {
    const char* text;
    const TranslationFunction* translate;

    constexpr TranslatableText(const char* literal, const TranslationFunction* fn = &g_translation_function)
        : text{literal}, translate{fn}
    {
    }
};

/** A message that is not translated: both halves are text. */
bilingual_str BilingualFromString(std::string text);

/** The literal's translation, or a copy of its text when there is no hook. */
std::string TranslateLiteral(const TranslatableText& literal);

bilingual_str TranslateToBilingual(const TranslatableText& literal);

/** The literal formatted with args, both halves with the same arguments.
 *  Raises tinyformat::format_error when either half does not match them. */
template <typename... Args>
bilingual_str FormatBilingual(const TranslatableText& literal, const Args&... args)
{
    bilingual_str out;
    {
        std::ostringstream s;
        tinyformat::format(s, literal.text, args...);
        out.source_text = s.str();
    }
    const std::string translated = TranslateLiteral(literal);
    std::ostringstream s;
    tinyformat::format(s, translated.c_str(), args...);
    out.localized_text = s.str();
    return out;
}

/** first followed by second, half by half. */
bilingual_str ConcatBilingual(bilingual_str first, const bilingual_str& second);

#endif // QUENDAL_UTIL_TRANSLATION_H
