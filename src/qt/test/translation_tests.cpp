// The embedded translation bundle: the English catalogue loads from the
// resources, gives the plural texts their English forms under any locale, and
// the options dialog offers what is embedded.
#include <qt/test/util.h>

#include <common/args.h>
#include <init.h>
#include <qt/guiutil.h>
#include <qt/optionsdialog.h>
#include <qt/quendal.h>
#include <qt/qvaluecombobox.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QTranslator>

#include <string>
#include <vector>

class TranslationTests : public QObject
{
    Q_OBJECT

    static void Parse(std::vector<std::string> words)
    {
        static bool registered{false};
        // The rows of pluralForms() call this many times over one global option store, so the
        // options are registered on the first call only.
        if (!registered) {
            RegisterNodeOptions(g_option_store, false);
            registerGuiOptions(g_option_store);
            registered = true;
        }
        words.insert(words.begin(), "quendal-qt");
        // The pointers lead into words, which must stay unchanged until the parse returns; the
        // program name is therefore put in front first.
        std::vector<const char*> argv;
        for (const auto& w : words) argv.push_back(w.c_str());
        std::string error;
        QVERIFY2(g_option_store.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error), error.c_str());
    }

private Q_SLOTS:
    void englishCatalogueEmbedded()
    {
        QVERIFY(QDir{":/translations"}.entryList().contains("en"));
        QTranslator english;
        QVERIFY(english.load("en", ":/translations/"));
        // The language is read from the catalogue itself, not from its file name: "en" is loaded
        // and "en_US" comes back.
        QCOMPARE(english.language(), QString{"en_US"});
        // The shell's texts and those of the wallet pages alike.
        QVERIFY(!english.translate("QObject", "%n day(s)", "", 6).isEmpty());
        QVERIFY(!english.translate("TransactionDesc", "matures in %n more block(s)", nullptr, 2).isEmpty());
    }

    // Qt Test runs pluralForms() once for each row added here, 3 languages times 8 durations, so
    // 24 runs. The column names must match those fetched there.
    void pluralForms_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<qint64>("secs");
        QTest::addColumn<QString>("text");
        // 365.2425 days of 86400 seconds. The 47 weeks added to 15 years below are 28425600
        // seconds, still short of another year, so they stay weeks.
        constexpr qint64 YEAR{31556952};
        const struct {
            qint64 secs;
            const char* text;
        } rows[]{
            {1, "1 second"},
            {59, "59 seconds"},
            {60, "1 minute"},
            {3 * 3600, "3 hours"},
            {6 * 86400, "6 days"},
            {14 * 86400, "2 weeks"},
            {15 * YEAR + 47 * 604800, "15 years and 47 weeks"},
            {YEAR + 604800, "1 year and 1 week"},
        };
        // English users, users of a language nobody translated yet, and
        // the C locale of a bare session.
        for (const char* lang : {"en_US", "de_DE", "C"}) {
            for (const auto& row : rows) {
                QTest::addRow("%s %s", lang, row.text) << QString{lang} << row.secs << QString{row.text};
            }
        }
    }

    void pluralForms()
    {
        QFETCH(QString, lang);
        QFETCH(qint64, secs);
        QFETCH(QString, text);
        Parse({"-lang=" + lang.toStdString()});
        // The translators live for one row: a QTranslator takes itself out of the application when
        // destroyed, so the next row starts without them.
        QTranslator qt_base, qt_territory, base, territory;
        loadTranslators(qt_base, qt_territory, base, territory);
        QCOMPARE(GUIUtil::FormatRoughDuration(secs), text);
        // Without a loaded catalogue Qt would just put 1 for %n and keep the "(s)", so this match
        // needs the English singular form.
        QCOMPARE(QCoreApplication::translate("QuendalGUI", "%n active connection(s) to Quendal network.", nullptr, 1),
                 QString{"1 active connection to Quendal network."});
    }

    // The language list is what the bundle holds, the system default first.
    void languageList()
    {
        OptionsDialog dialog{nullptr, true};
        auto* lang{dialog.findChild<QValueComboBox*>("lang")};
        QVERIFY(lang);
        QCOMPARE(lang->itemText(0), QString{"(default)"});
        QCOMPARE(lang->itemData(0), QVariant{QString{}});
        const QStringList entries{QDir{":translations"}.entryList()};
        QCOMPARE(lang->count(), entries.size() + 1);
        const int english{lang->findData(QString{"en"})};
        // findData() gives -1 for a missing entry, and index 0 is the default, so a real language
        // sits above both.
        QVERIFY(english > 0);
        QCOMPARE(lang->itemText(english), QString{"American English (en)"});
    }
};

QUENDAL_QT_TEST(TranslationTests);

#include "translation_tests.moc"
