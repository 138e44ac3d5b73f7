#ifndef QUENDAL_QT_COINCONTROLTREEWIDGET_H
#define QUENDAL_QT_COINCONTROLTREEWIDGET_H

#include <QTreeWidget>

/** The coin control dialog's tree: Space toggles the current row's tick,
 *  Escape closes the dialog as accepted. */
class CoinControlTreeWidget : public QTreeWidget
{
    Q_OBJECT

public:
    explicit CoinControlTreeWidget(QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

#endif // QUENDAL_QT_COINCONTROLTREEWIDGET_H
