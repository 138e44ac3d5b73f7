#include <qt/csvmodelwriter.h>

#include <qt/guiutil.h>

#include <QAbstractItemModel>
#include <QIODevice>
#include <QTextStream>

namespace {
void WriteQuoted(QTextStream& out, const QString& value)
{
    out << '"';
    if (value.contains('"')) {
        QString escaped{value};
        out << escaped.replace('"', QStringLiteral("\"\""));
    } else {
        out << value; // most fields: no copy
    }
    out << '"';
}
} // namespace

CSVModelWriter::CSVModelWriter(const QString& fileName_, QObject* parent) : QObject(parent), fileName(fileName_) {}

void CSVModelWriter::useModel(const QAbstractItemModel* model) { sourceModel = model; }

void CSVModelWriter::appendColumn(const QString& title, int column, int role)
{
    columns.append(CsvColumn{title, column, role});
}

bool CSVModelWriter::writeFile()
{
    QString reason;
    return GUIUtil::SaveUserFile(fileName, [this](QIODevice& device) {
        QTextStream out{&device};
        const int rows{sourceModel ? sourceModel->rowCount(QModelIndex()) : 0};

        for (int i = 0; i < columns.size(); ++i) {
            if (i) out << ',';
            WriteQuoted(out, columns[i].title);
        }
        out << '\n';

        for (int r = 0; r < rows; ++r) {
            for (int i = 0; i < columns.size(); ++i) {
                if (i) out << ',';
                const QVariant data{sourceModel->index(r, columns[i].column).data(columns[i].role)};
                WriteQuoted(out, data.toString());
            }
            out << '\n';
        }

        out.flush();
        return out.status() == QTextStream::Ok;
    }, reason);
}
