// Built only with the graphical program, whose layer brings in Qt.
#if __has_include(<QCoreApplication>)

#include <qt/translation.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTranslator>

namespace {
// A catalogue that knows one message, in the core context only.
class OneMessageCatalogue : public QTranslator
{
public:
    QString translate(const char* context, const char* source, const char* = nullptr, int = -1) const override
    {
        if (QByteArray{context} == "quendal-core" && QByteArray{source} == "Loading wallet…") return QString::fromUtf8("Wallet wird geladen…");
        // A null string tells Qt that this catalogue has no entry, so the lookup ends with the
        // source text.
        return {};
    }
    // Nothing is loaded from a file, so the base class would call itself empty and
    // installTranslator would return false.
    bool isEmpty() const override { return false; }
};
} // namespace

TEST(QtTranslation, HookTranslatesFromLoadedCatalogueOrKeepsText)
{
    // The hook is global; it is put back at the end for the tests that follow.
    const TranslationFunction saved = g_translation_function;
    InstallTranslationFunction();
    EXPECT_EQ(TranslateLiteral(TranslatableText{"Loading wallet…"}), "Loading wallet…");

    // QCoreApplication keeps references to argc and argv, so both are declared outside its block
    // and outlive it.
    int argc = 1;
    char name[] = "test_quendal";
    char* argv[] = {name, nullptr};
    {
        QCoreApplication app{argc, argv};
        OneMessageCatalogue catalogue;
        ASSERT_TRUE(QCoreApplication::installTranslator(&catalogue));
        const bilingual_str msg = TranslateToBilingual(TranslatableText{"Loading wallet…"});
        EXPECT_EQ(msg.source_text, "Loading wallet…");
        EXPECT_EQ(msg.localized_text, "Wallet wird geladen…");
        EXPECT_EQ(TranslateLiteral(TranslatableText{"Done loading"}), "Done loading");
        QCoreApplication::removeTranslator(&catalogue);
    }
    g_translation_function = saved;
}

#endif
