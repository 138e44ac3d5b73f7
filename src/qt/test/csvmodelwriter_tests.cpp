/*
 * Checks the bytes a CSVModelWriter leaves on disk and the targets it must refuse. A test builds a
 * small item model with MakeModel where it needs one, hands it to the writer, appends the columns,
 * calls writeFile() and compares the file, read back through ReadAll, with literal bytes. The
 * tests put their files into one shared temporary directory under names of their own; the
 * full-disk test takes a fresh directory, as it lists what the writer left behind.
 */
#include <qt/test/util.h>
#include <qt/test/walletutil.h>

#include <qt/csvmodelwriter.h>

#include <QDir>
#include <QFile>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// A file that is missing or cannot be opened reads as empty, so a comparison with expected text
// fails instead of stopping the run.
QByteArray ReadAll(const QString& path)
{
    QFile f{path};
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

//! Two columns of texts, the second also carrying a number under the user role.
QStandardItemModel* MakeModel(const QList<QStringList>& rows, QObject* parent)
{
    auto* model = new QStandardItemModel(0, 2, parent);
    for (const auto& texts : rows) {
        QList<QStandardItem*> items;
        for (const auto& text : texts) {
            auto* item = new QStandardItem(text);
            // The number is the text's length in UTF-16 units, line breaks included: "l1\nl2"
            // stores 5. The third exported column reads it back through this role.
            item->setData(text.size(), Qt::UserRole);
            items << item;
        }
        model->appendRow(items);
    }
    return model;
}
} // namespace

class CsvModelWriterTests : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void writesQuotedFieldsByteExact_data()
    {
        QTest::addColumn<QList<QStringList>>("rows");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("no rows: header only") << QList<QStringList>{} << QByteArray("\"Label\",\"Address\",\"Len\"\n");
        QTest::newRow("plain") << QList<QStringList>{{"a", "b"}}
                               << QByteArray("\"Label\",\"Address\",\"Len\"\n\"a\",\"b\",\"1\"\n");
        // Each inner quote is written twice within the surrounding pair, so say "hi" becomes "say
        // ""hi""".
        QTest::newRow("quote doubled") << QList<QStringList>{{"say \"hi\"", "x"}}
                                       << QByteArray("\"Label\",\"Address\",\"Len\"\n\"say \"\"hi\"\"\",\"x\",\"1\"\n");
        QTest::newRow("comma and line break kept")
            << QList<QStringList>{{"one, two", "l1\nl2"}}
            << QByteArray("\"Label\",\"Address\",\"Len\"\n\"one, two\",\"l1\nl2\",\"5\"\n");
        QTest::newRow("empty fields") << QList<QStringList>{{"", ""}}
                                      << QByteArray("\"Label\",\"Address\",\"Len\"\n\"\",\"\",\"0\"\n");
        QTest::newRow("utf-8 without byte order mark")
            << QList<QStringList>{{QString::fromUtf8("µ€"), "z"}}
            << QByteArray("\"Label\",\"Address\",\"Len\"\n\"\xc2\xb5\xe2\x82\xac\",\"z\",\"1\"\n");
        QTest::newRow("two rows") << QList<QStringList>{{"a", "1"}, {"b", "22"}}
                                  << QByteArray("\"Label\",\"Address\",\"Len\"\n\"a\",\"1\",\"1\"\n\"b\",\"22\",\"2\"\n");
    }
    void writesQuotedFieldsByteExact()
    {
        QFETCH(QList<QStringList>, rows);
        QFETCH(QByteArray, expected);
        auto* model = MakeModel(rows, this);
        // Rows of the table share this path, so a later, shorter export also proves that nothing
        // of the longer one before it remains.
        const QString path{m_dir.filePath("out.csv")};
        CSVModelWriter writer{path};
        writer.useModel(model);
        writer.appendColumn("Label", 0, Qt::EditRole);
        writer.appendColumn("Address", 1, Qt::DisplayRole);
        writer.appendColumn("Len", 1, Qt::UserRole);
        QVERIFY(writer.writeFile());
        QCOMPARE(ReadAll(path), expected);
        // A failed check returns before this line; the parent given to MakeModel then frees the
        // model.
        delete model;
    }

    void columnsFollowAppendOrderAndTruncate()
    {
        auto* model = MakeModel({{"first", "second"}}, this);
        const QString path{m_dir.filePath("order.csv")};
        {
            QFile f{path};
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Far longer than the export, so that old bytes past its end would show. The block
            // closes the file before the writer opens it.
            f.write(QByteArray(500, 'x'));
        }
        CSVModelWriter writer{path};
        writer.useModel(model);
        writer.appendColumn("B", 1, Qt::EditRole);
        writer.appendColumn("A", 0, Qt::EditRole);
        // Column 7 lies outside the two-column model and the role below holds no data; both give
        // an empty quoted field, not a failure.
        writer.appendColumn("Missing", 7, Qt::EditRole);
        writer.appendColumn("\"Q\"", 0, Qt::UserRole + 40);
        QVERIFY(writer.writeFile());
        QCOMPARE(ReadAll(path), QByteArray("\"B\",\"A\",\"Missing\",\"\"\"Q\"\"\"\n\"second\",\"first\",\"\",\"\"\n"));
        delete model;
    }

    void withoutModelWritesHeader()
    {
        const QString path{m_dir.filePath("nomodel.csv")};
        CSVModelWriter writer{path};
        writer.appendColumn("Only", 0);
        // Without useModel() there are no rows to write, which counts as success.
        QVERIFY(writer.writeFile());
        QCOMPARE(ReadAll(path), QByteArray("\"Only\"\n"));
    }

    void unwritableTargetsFail()
    {
        const QString missing_dir{m_dir.filePath("no/such/dir/out.csv")};
        CSVModelWriter writer{missing_dir};
        writer.appendColumn("A", 0);
        QVERIFY(!writer.writeFile());
        QVERIFY(!QFile::exists(missing_dir));

        // Root may write despite the mode bits, so this part holds only for other users.
        if (::geteuid() != 0) {
            const QString locked{m_dir.filePath("locked.csv")};
            {
                QFile f{locked};
                QVERIFY(f.open(QIODevice::WriteOnly));
            }
            // Only the file is locked, its folder still takes new names: a writer that swaps files
            // by renaming has to refuse this one too.
            QVERIFY(::chmod(QFile::encodeName(locked).constData(), 0444) == 0);
            CSVModelWriter w2{locked};
            w2.appendColumn("A", 0);
            QVERIFY(!w2.writeFile());
            QCOMPARE(ReadAll(locked), QByteArray());
        }
        // A full device reports its error when the file closes.
        if (QFile::exists("/dev/full")) {
            CSVModelWriter full{"/dev/full"};
            full.appendColumn("A", 0);
            QVERIFY(!full.writeFile());
        }
    }

    // A disk that fills during the export: the export fails, whatever stood
    // at the name stays, and no part of the new file is left beside it. A
    // history past the stream's buffer once wrote its first part, failed,
    // and still closed without an error.
    void fullDiskFailsAndKeepsWhatStood_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<bool>("existing");
        // A line is 53 to 55 bytes: 60 rows come to about 3,200 bytes, already past the 2,500
        // allowed, and 600 rows to about 33,000.
        QTest::newRow("a few rows, new file") << 60 << false;
        QTest::newRow("a few rows, over a file") << 60 << true;
        QTest::newRow("past the stream's buffer, new file") << 600 << false;
        QTest::newRow("past the stream's buffer, over a file") << 600 << true;
        // The body finds this row by the word its tag begins with and then sets the limit to zero.
        QTest::newRow("nothing may grow, over a file") << 600 << true;
    }
    void fullDiskFailsAndKeepsWhatStood()
    {
        QFETCH(int, rows);
        QFETCH(bool, existing);
        QList<QStringList> texts;
        for (int r = 0; r < rows; ++r) texts << QStringList{QString("label %1").arg(r), QString(40, QChar('a' + r % 26))};
        auto* model = MakeModel(texts, this);
        QTemporaryDir dir;
        const QString path{dir.filePath("history.csv")};
        const QByteArray before{"\"Label\",\"Address\"\n\"kept\",\"x\"\n"};
        if (existing) {
            QFile f{path};
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(before), qint64(before.size()));
        }
        CSVModelWriter writer{path};
        writer.useModel(model);
        writer.appendColumn("Label", 0);
        writer.appendColumn("Address", 1);
        bool written;
        {
            // Room for some 50 lines.
            const bool none{QByteArray(QTest::currentDataTag()).startsWith("nothing")};
            const FailingFileWrites full_disk{rlim_t{none ? 0U : 2500U}};
            QVERIFY(full_disk.active());
            written = writer.writeFile();
        }
        QVERIFY(!written);
        if (existing) {
            QCOMPARE(ReadAll(path), before);
        } else {
            QVERIFY(!QFile::exists(path));
        }
        // Hidden entries count as well, so a temporary file with a leading dot would be found.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 existing ? QStringList{"history.csv"} : QStringList{});
        // With room again the same export is whole.
        QVERIFY(writer.writeFile());
        // No text here holds a line break, so the count is one header line plus one per row.
        QCOMPARE(ReadAll(path).count('\n'), rows + 1);
        delete model;
    }

    // What is not a regular file is refused at once: nothing waits for a
    // FIFO's reader, and nothing is written into a device through a link.
    void otherKindsAreRefusedAtOnce()
    {
        const QString device_link{m_dir.filePath("null.csv")};
        QCOMPARE(::symlink("/dev/null", QFile::encodeName(device_link).constData()), 0);
        const QString fifo{m_dir.filePath("fifo.csv")};
        // Opening a FIFO for writing normally blocks until someone reads from it.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // The device first: before the kind was checked, the FIFO would wait for good.
        for (const QString& path : {device_link, fifo}) {
            CSVModelWriter writer{path};
            writer.appendColumn("A", 0);
            QVERIFY2(!writer.writeFile(), qPrintable(path));
        }
        // lstat looks at the name itself: the FIFO is still there and was not replaced by a
        // regular file.
        struct stat st{};
        QCOMPARE(::lstat(QFile::encodeName(fifo).constData(), &st), 0);
        QVERIFY(S_ISFIFO(st.st_mode));
    }
};

QUENDAL_QT_TEST(CsvModelWriterTests);
#include "csvmodelwriter_tests.moc"
