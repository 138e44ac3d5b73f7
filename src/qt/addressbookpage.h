#ifndef QUENDAL_QT_ADDRESSBOOKPAGE_H
#define QUENDAL_QT_ADDRESSBOOKPAGE_H

#include <QDialog>
#include <QSortFilterProxyModel>
#include <QString>

class AddressTableModel;
class PlatformStyle;
class QItemSelection;
class QLabel;
class QLineEdit;
class QMenu;
class QModelIndex;
class QPushButton;
class QTableView;

/** Admits the rows of one kind ("S" or "R") that match the search. */
class AddressBookSortFilterProxyModel final : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    AddressBookSortFilterProxyModel(const QString& kind, QObject* parent);

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

private:
    const QString m_kind;
};

/** One kind of address-book entry of one wallet, as a manager window
 *  (search, copy, edit, add, delete, export) or as a modal picker that
 *  returns the chosen address. GUI thread only. */
class AddressBookPage : public QDialog
{
    Q_OBJECT

public:
    enum Tab {
        SendingList = 0,
        ReceivingList = 1,
    };

    enum Mode {
        Picker = 0,  //!< choose an address and return it
        Manager = 1, //!< view and edit the list
    };

    AddressBookPage(const PlatformStyle* platformStyle, Mode mode, Tab tab, QWidget* parent = nullptr);
    ~AddressBookPage() override;

    //! The model must outlive the page; none leaves the table empty.
    void attachModel(AddressTableModel* model);
    const QString& chosenAddress() const { return m_chosen_address; }

public Q_SLOTS:
    void done(int retval) override;

private Q_SLOTS:
    void on_deleteAddress_clicked();
    void on_newAddress_clicked();
    void on_copyAddress_clicked();
    void onCopyLabelAction();
    void onEditAction();
    void on_exportButton_clicked();
    void selectionChanged();
    void contextualMenu(const QPoint& point);
    //! Selects the row of the address the "&New" dialog saved, once it is there.
    void selectNewAddress(const QModelIndex& parent, int begin, int /*end*/);

private:
    void buildForm();
    bool selectAddressRow(const QString& address);

    struct Form {
        QLabel* labelExplanation;
        QLineEdit* searchLineEdit;
        QTableView* tableView;
        QPushButton* newAddress;
        QPushButton* copyAddress;
        QPushButton* deleteAddress;
        QPushButton* exportButton;
        QPushButton* closeButton;
    };
    Form* form;
    AddressTableModel* model{nullptr};
    AddressBookSortFilterProxyModel* proxyModel{nullptr};
    const Mode mode;
    const Tab tab;
    QString m_chosen_address;
    QString newAddressToSelect;
    QMenu* contextMenu;
};

#endif // QUENDAL_QT_ADDRESSBOOKPAGE_H
