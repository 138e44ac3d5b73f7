#ifndef QUENDAL_QT_RECEIVECOINSDIALOG_H
#define QUENDAL_QT_RECEIVECOINSDIALOG_H

#include <QDialog>
#include <QModelIndex>

class PlatformStyle;
class QAction;
class QComboBox;
class QItemSelection;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTableView;
class QuendalAmountField;
class WalletModel;

/** The receive page of one wallet: a form asking for a new receiving
 *  address with an optional label, amount and message, and the history of
 *  payment requests, which can be reopened, copied and removed. Return
 *  creates a request, Escape clears the form; neither closes the page.
 *  GUI thread only. */
class ReceiveCoinsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ReceiveCoinsDialog(const PlatformStyle* platformStyle, QWidget* parent = nullptr);
    ~ReceiveCoinsDialog() override;

    void attachWalletModel(WalletModel* model);

public Q_SLOTS:
    void clear();
    void reject() override;
    void accept() override;

private Q_SLOTS:
    void on_receiveButton_clicked();
    void on_showRequestButton_clicked();
    void on_removeRequestButton_clicked();
    void on_recentRequestsView_doubleClicked(const QModelIndex& index);
    void recentRequestsView_selectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
    void updateDisplayUnit();
    void showMenu(const QPoint& point);
    void copyURI();
    void copyAddress();
    void copyLabel();
    void copyMessage();
    void copyAmount();

private:
    struct Form {
        QLineEdit* reqLabel;
        QuendalAmountField* reqAmount;
        QComboBox* addressType;
        QLineEdit* reqMessage;
        QPushButton* receiveButton;
        QPushButton* clearButton;
        QTableView* recentRequestsView;
        QPushButton* showRequestButton;
        QPushButton* removeRequestButton;
    };
    void buildForm();
    void applyHeaderLayout();
    void addAddressTypeItem(int type, const QString& text, const QString& tooltip);
    QModelIndex selectedRequestIndex() const;
    void copyRequestColumn(int column);
    void openRequest(int row);

    Form* form;
    WalletModel* model{nullptr};
    QMenu* contextMenu;
    QAction* copyLabelAction;
    QAction* copyMessageAction;
    QAction* copyAmountAction;
    const PlatformStyle* platformStyle;
    bool m_header_applied{false};
};

#endif // QUENDAL_QT_RECEIVECOINSDIALOG_H
