/*
 * Builds messages in two halves, the source text and its translation, falling back to the source
 * text when no translation function is installed.
 */
#include <util/translation.h>

TranslationFunction g_translation_function;

bilingual_str BilingualFromString(std::string text)
{
    bilingual_str out;
    out.localized_text = text;
    out.source_text = std::move(text);
    return out;
}

std::string TranslateLiteral(const TranslatableText& literal)
{
    // Both the pointer and the function behind it may be empty; calling an empty std::function
    // would throw.
    if (literal.translate && *literal.translate) return (*literal.translate)(literal.text);
    return literal.text;
}

bilingual_str TranslateToBilingual(const TranslatableText& literal)
{
    return bilingual_str{literal.text, TranslateLiteral(literal)};
}

bilingual_str ConcatBilingual(bilingual_str first, const bilingual_str& second)
{
    first.source_text += second.source_text;
    first.localized_text += second.localized_text;
    return first;
}
