#ifndef QUENDAL_QT_CSVMODELWRITER_H
#define QUENDAL_QT_CSVMODELWRITER_H

#include <QList>
#include <QObject>
#include <QString>

class QAbstractItemModel;

/** Writes chosen columns of any item model to a comma-separated file.
 *  Every field is quoted; the model is read through the item-model
 *  interface only, on the GUI thread. */
class CSVModelWriter : public QObject
{
    Q_OBJECT

public:
    explicit CSVModelWriter(const QString& fileName, QObject* parent = nullptr);

    //! The model is not owned; it must outlive writeFile().
    void useModel(const QAbstractItemModel* model);
    //! Columns are written in the order they are appended; one model
    //! column may appear several times with different roles.
    void appendColumn(const QString& title, int column, int role = Qt::EditRole);

    //! Writes the header and one line per row. False when the file cannot
    //! be opened or any write, the flush or the close fails; the name then
    //! keeps what it held before (GUIUtil::SaveUserFile).
    bool writeFile();

private:
    struct CsvColumn {
        QString title;
        int column;
        int role;
    };

    QString fileName;
    const QAbstractItemModel* sourceModel{nullptr};
    QList<CsvColumn> columns;
};

#endif // QUENDAL_QT_CSVMODELWRITER_H
