#ifndef QUENDAL_QT_ADDRESSTABLEMODEL_H
#define QUENDAL_QT_ADDRESSTABLEMODEL_H

#ifndef Q_MOC_RUN // the wallet headers use language features moc cannot read
#include <outputtype.h>
#include <wallet/wallet.h>
#endif

// For the meta-type declaration of wallet::AddressPurpose, which the slot takes.
#include <qt/walletmodel.h>

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class AddressTablePriv;

//! One cached address-book entry.
struct AddressBookRow {
    enum Kind : int32_t {
        Payee = 0,     //!< someone the user pays ("send")
        Own = 1,       //!< one of the wallet's receiving addresses ("receive")
        Concealed = 2, //!< a refund address, listed by no page
    };
    Kind kind{Payee};
    QString label;
    QString address;
};
// Insertions move the rows behind by memory copy, not one by one.
Q_DECLARE_TYPEINFO(AddressBookRow, Q_RELOCATABLE_TYPE);

/** The Qt table model of one wallet's address book: payee rows and own
 *  rows with their labels, sorted by address text. Edits go to the wallet;
 *  the cache follows only the wallet's address-book notifications, which
 *  the wallet model forwards to updateEntry. GUI thread only. */
class AddressTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    /** With keyHashOnly the model lists only key-hash (legacy) addresses,
     *  also those notified later: the message-signing picker's table. */
    explicit AddressTableModel(WalletModel* parent, bool keyHashOnly = false);
    ~AddressTableModel() override;

    enum ColumnIndex {
        LabelCol = 0,
        AddressCol = 1,
    };

    enum RoleIndex {
        KindRole = Qt::UserRole, //!< "S", "R", or nothing for a concealed row
    };

    //! Why the last edit or creation failed; Ok when it did not, or had no reason.
    enum EditOutcome {
        Ok = 0,
        NothingChanged = 1,
        NotAnAddress = 2,
        AlreadyInBook = 3,
        UnlockRefused = 4,
        NoNewKey = 5,
    };

    static const QString SendingTag;   //!< "S": payee rows
    static const QString ReceivingTag; //!< "R": own rows

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    //! True when the change was written; the row changes when the wallet says so.
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    //! Deletes one payee entry; true when the wallet erased it.
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    /** Adds a payee (kind "S") or has the wallet make a new receiving
     *  address (kind "R", address ignored), asking for an unlock when the
     *  first try fails. The entry's address text, or an empty text with
     *  the reason in editOutcome. */
    QString createEntry(const QString& kind, const QString& label, const QString& address, OutputType type);

    /** Empty when the address has no entry. The key-hash table asks the
     *  wallet, since it does not list every entry; the full table answers
     *  from its rows, which hold the same entries. */
    QString labelOf(const QString& address) const;
    std::optional<wallet::AddressPurpose> purposeOf(const QString& address) const;
    //! The cached row whose address is exactly the text, or -1.
    int rowOfAddress(const QString& address) const;
    OutputType defaultAddressType() const;
    QString shownWalletName() const;
    EditOutcome editOutcome() const { return m_edit_outcome; }

public Q_SLOTS:
    //! Applies one address-book change; status is a wallet::ChangeType.
    void updateEntry(const QString& address, const QString& label, bool isMine, wallet::AddressPurpose purpose,
                     int status);

private:
    friend class AddressTablePriv;

    std::optional<AddressBookRow> bookEntry(const QString& address) const;
    bool setLabel(const AddressBookRow& row, const QString& label);
    bool setPayeeAddress(const AddressBookRow& row, const QString& address);

    WalletModel* const m_wallet_model;
    const bool m_key_hash_only;
    std::unique_ptr<AddressTablePriv> m_priv;
    QStringList m_columns;
    EditOutcome m_edit_outcome{Ok};
};

#endif // QUENDAL_QT_ADDRESSTABLEMODEL_H
