#ifndef QUENDAL_QT_TRANSACTIONVIEW_H
#define QUENDAL_QT_TRANSACTIONVIEW_H

#ifndef Q_MOC_RUN
#include <primitives/transaction_identifier.h>
#endif

#include <QList>
#include <QWidget>

class PlatformStyle;
class QAction;
class QComboBox;
class QDateTimeEdit;
class QFrame;
class QLineEdit;
class QMenu;
class QModelIndex;
class QTableView;
class QTimer;
class TransactionDescDialog;
class TransactionFilterProxy;
class WalletModel;

/** The history page: filters, the sortable table of a wallet's
 *  transactions, its context menu, CSV export and details dialogs. Inert
 *  until a wallet model is attached. GUI thread only. */
class TransactionView : public QWidget
{
    Q_OBJECT

public:
    explicit TransactionView(const PlatformStyle* platformStyle, QWidget* parent = nullptr);
    ~TransactionView() override;

    void attachWalletModel(WalletModel* model);

    //! The entries of the date filter, stored as their data.
    enum DateFilterChoice { All, Today, ThisWeek, ThisMonth, LastMonth, ThisYear, Range };

protected:
    void changeEvent(QEvent* e) override;
    bool eventFilter(QObject* obj, QEvent* event) override;

Q_SIGNALS:
    void doubleClicked(const QModelIndex&);
    void message(const QString& title, const QString& message, unsigned int style);
    void bumpedFee(const Txid& txid);

public Q_SLOTS:
    void chooseDate(int idx);
    void chooseType(int idx);
    void changedAmount();
    void changedSearch();
    void exportClicked();
    void closeOpenedDialogs();
    void focusTransaction(const QModelIndex&);
    void focusTransaction(const Txid& txid);

private Q_SLOTS:
    void contextualMenu(const QPoint&);
    void dateRangeChanged();
    void showDetails();
    void copyAddress();
    void editLabel();
    void copyLabel();
    void copyAmount();
    void copyTxID();
    void copyTxHex();
    void copyTxPlainText();
    void openThirdPartyTxUrl(QString url);
    void abandonTx();
    void bumpFee(bool checked);

private:
    QWidget* buildDateRangeFrame();
    void buildContextMenu();
    //! Restores the saved header layout, or sets the default widths.
    void applyHeaderLayout();
    //! The first selected row, or an invalid index.
    QModelIndex firstSelected() const;

    WalletModel* m_model{nullptr};
    TransactionFilterProxy* m_proxy_model{nullptr};
    QTableView* m_table_view;
    QComboBox* m_date_filter;
    QComboBox* m_type_filter;
    QLineEdit* m_search_field;
    QLineEdit* m_min_amount_field;
    QMenu* m_context_menu;
    QFrame* m_date_range_frame;
    QDateTimeEdit* m_date_from_edit;
    QDateTimeEdit* m_date_to_edit;
    QAction* m_abandon_action{nullptr};
    QAction* m_bump_fee_action{nullptr};
    QAction* m_copy_address_action{nullptr};
    QAction* m_copy_label_action{nullptr};
    const PlatformStyle* const m_platform_style;
    QList<TransactionDescDialog*> m_opened_dialogs;
    bool m_menu_separated{false};
    //! Whether the header layout was restored or set (once the table had columns).
    bool m_header_applied{false};
};

#endif // QUENDAL_QT_TRANSACTIONVIEW_H
