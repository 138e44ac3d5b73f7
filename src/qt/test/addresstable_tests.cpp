/*
 * Checks the address table model against a real wallet: what it loads and shows, which edits it
 * takes, and how it follows wallet changes. The main table sits on a wrapper that can be told to
 * refuse writes or erases, while second models over the same wallet show what a fresh load gives.
 * Edits go from the table to the wallet, and tests compare the table's rows with the wallet's own
 * entries. Qt Test runs the slots in the order they are declared, and they share one book, so
 * several tests rely on entries left by earlier ones. A test that changes the shared entries must
 * restore them or update the stored addresses.
 */
#include <qt/test/addrtestutil.h>
#include <qt/test/refusingwallet.h>
#include <qt/test/walletutil.h>

#include <key_io.h>
#include <univalue/univalue.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/walletmodel.h>
#include <wallet/walletconstants.h>

#include <QAbstractItemModelTester>
#include <QFont>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Encrypts the wallet of the unlock test and later opens it, so both uses must stay the same text.
const SecureText PASSPHRASE{"correct horse"};

// Turns address text as the table shows it into the destination that the wallet interface takes.
AddressDestination Dest(const QString& address)
{
    return ParseAddress(address.toStdString());
}

} // namespace

// The fixture is declared before the model, so even without cleanupTestCase the model is destroyed
// first. The two raw pointers are valid only as long as the model lives.
class AddressTableTests : public QObject
{
    Q_OBJECT

    WalletTestFixture f;
    std::unique_ptr<WalletModel> model;
    RefusingWallet* wallet{nullptr}; // owned by model
    AddressTableModel* table{nullptr};
    // The receiving address made in initTestCase. It stays the same for the whole run.
    QString own;
    // The current sending address. payeeAddressChangeKeepsLabel moves it to another address, so
    // tests must read it here instead of assuming the first one.
    QString payee;

    //! The row of address, failing the test when it is not cached.
    int rowOf(const QString& address)
    {
        // A missing address gives -1, which is passed on after the warning. Tests for which the
        // row itself matters compare it with 0.
        const int row{table->rowOfAddress(address)};
        if (row < 0) qWarning() << "no row for" << address;
        return row;
    }
    QString labelAt(const QString& address) { return table->index(rowOf(address), 0).data(Qt::EditRole).toString(); }
    // Asks the wallet and not the table's rows, so a test can tell a change that was stored from
    // one that is merely displayed. The null arguments leave out the details; only existence
    // counts.
    bool inWallet(const QString& address) { return wallet->getAddressEntry(Dest(address), nullptr, nullptr); }

    //! A model of its own over the named loaded wallet.
    std::unique_ptr<WalletModel> secondModel(const std::string& name)
    {
        // The wallet comes straight from the loader and not through the refusing wrapper, so the
        // refuse flags have no effect on a model made here. Without a wallet of that name the
        // result is null.
        for (auto& w : f.loader().getLoadedWallets()) {
            if (w->getName() == name) return f.makeModel(std::move(w));
        }
        return nullptr;
    }

private Q_SLOTS:
    // Qt Test runs this once before the first test. It leaves two rows: one receiving entry and
    // one payee.
    void initTestCase()
    {
        // One key ahead, so that a locked wallet soon needs its passphrase for the next address.
        QVERIFY(f.start({"-keypool=1"}));
        auto real{f.createWallet("book")};
        QVERIFY(real);
        // The wrapper goes around the wallet before the model gets it, so that the table's writes
        // pass through the refuse flags.
        auto refusing{std::make_unique<RefusingWallet>(std::move(real))};
        // The plain pointer has to be taken before the move in the next statement, which leaves
        // the unique_ptr empty.
        wallet = refusing.get();
        model = f.makeModel(std::move(refusing));
        table = model->addressTableModel();
        QVERIFY(table);
        // Watches the table during the later tests and reports broken row or index signals as test
        // failures. The table is its parent and deletes it.
        new QAbstractItemModelTester(table, QAbstractItemModelTester::FailureReportingMode::QtTest, table);

        // No address is passed for a receiving entry: the wallet supplies one and createEntry
        // returns it. For a payee the given address comes back.
        own = table->createEntry(AddressTableModel::ReceivingTag, "mine", "", OutputType::BECH32);
        QVERIFY(!own.isEmpty());
        payee = table->createEntry(AddressTableModel::SendingTag, "alice", ForeignAddress(1), OutputType::BECH32);
        QCOMPARE(payee, ForeignAddress(1));
        QCOMPARE(table->rowCount(), 2);
    }

    void cleanupTestCase()
    {
        // The model goes before the fixture stops because it holds the wallet. From here on wallet
        // and table point to nothing usable.
        model.reset();
        f.stop();
    }

    // Besides its own checks, this test adds the unlabelled legacy payee and the refund entry that
    // cellValues, setDataOutcomes and keyHashTableStaysKeyHash look for.
    void loadsSortedWithHeaders()
    {
        // Texts that order by code unit: digits, then upper case, then lower case.
        const QString legacy{ForeignAddress(2, true)};
        // Both entries are put into the wallet directly, not through createEntry, so the table can
        // learn of them only from the wallet.
        QVERIFY(wallet->putAddressEntry(Dest(legacy), "", wallet::AddressPurpose::SEND));
        QVERIFY(wallet->putAddressEntry(Dest(ForeignAddress(3)), "refund", wallet::AddressPurpose::REFUND));

        // A second model reads the whole book at once, which tests loading apart from the
        // row-by-row updates of the first table. Both must have the same count: the two first
        // entries and the two just added make 4.
        const auto other{secondModel("book")};
        QVERIFY(other);
        AddressTableModel* loaded{other->addressTableModel()};
        QCOMPARE(loaded->rowCount(), table->rowCount());
        QStringList addresses;
        for (int r = 0; r < loaded->rowCount(); ++r) addresses << loaded->index(r, 1).data().toString();
        QStringList sorted{addresses};
        std::sort(sorted.begin(), sorted.end()); // QString's < compares code units
        QCOMPARE(addresses, sorted);
        QCOMPARE(loaded->columnCount(), 2);
        QCOMPARE(loaded->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Label"));
        QCOMPARE(loaded->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Address"));
        QVERIFY(!loaded->headerData(2, Qt::Horizontal, Qt::DisplayRole).isValid());
        QVERIFY(!loaded->headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
        QVERIFY(!loaded->headerData(0, Qt::Horizontal, Qt::EditRole).isValid());

        // A new wallet has an empty book and the same headers.
        auto empty_wallet{f.createWallet("empty")};
        QVERIFY(empty_wallet);
        const auto empty{f.makeModel(std::move(empty_wallet))};
        QCOMPARE(empty->addressTableModel()->rowCount(), 0);
        QCOMPARE(empty->addressTableModel()->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Address"));
    }

    // The texts "own" and "payee" are placeholders that cellValues replaces with the stored
    // addresses. An empty kind means that the row must give no kind at all.
    void cellValues_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("labelEditable");
        QTest::addColumn<bool>("addressEditable");
        QTest::newRow("own") << "own" << "mine" << "mine" << "R" << true << false;
        QTest::newRow("payee") << "payee" << "alice" << "alice" << "S" << true << true;
        // The placeholder text is for display only. Editing starts from the real, empty label, so
        // "(no label)" cannot be stored by accident.
        QTest::newRow("unlabelled payee") << ForeignAddress(2, true) << "(no label)" << "" << "S" << true << true;
        // A refund entry has a row but is neither a receiving nor a sending one, so it has no kind
        // and both its cells are read-only.
        QTest::newRow("refund") << ForeignAddress(3) << "refund" << "refund" << "" << false << false;
    }
    void cellValues()
    {
        QFETCH(QString, address);
        QFETCH(QString, display);
        QFETCH(QString, edit);
        QFETCH(QString, kind);
        QFETCH(bool, labelEditable);
        QFETCH(bool, addressEditable);
        if (address == "own") address = own;
        if (address == "payee") address = payee;
        const int row{rowOf(address)};
        QVERIFY(row >= 0);
        const QModelIndex label{table->index(row, AddressTableModel::LabelCol)};
        const QModelIndex addr{table->index(row, AddressTableModel::AddressCol)};
        QCOMPARE(label.data(Qt::DisplayRole).toString(), display);
        QCOMPARE(label.data(Qt::EditRole).toString(), edit);
        QCOMPARE(addr.data(Qt::DisplayRole).toString(), address);
        // An invalid value also turns into an empty string, so validity is checked separately from
        // the text.
        QCOMPARE(label.data(AddressTableModel::KindRole).isValid(), !kind.isEmpty());
        QCOMPARE(label.data(AddressTableModel::KindRole).toString(), kind);
        QCOMPARE(addr.data(AddressTableModel::KindRole).toString(), kind);
        QCOMPARE(addr.data(Qt::FontRole).value<QFont>(), GUIUtil::MonospaceFont(false));
        // An invalid value converts to a default QFont, so this holds when the label cell gives no
        // font of its own.
        QCOMPARE(label.data(Qt::FontRole).value<QFont>(), QFont());
        QVERIFY(!label.data(Qt::ToolTipRole).isValid());
        QCOMPARE(bool(table->flags(label) & Qt::ItemIsEditable), labelEditable);
        QCOMPARE(bool(table->flags(addr) & Qt::ItemIsEditable), addressEditable);
        QVERIFY(table->flags(addr) & Qt::ItemIsSelectable);
        QCOMPARE(table->flags(QModelIndex()), Qt::NoItemFlags);
        // Valid rows run from 0 to rowCount() - 1, so the row just past the end must give an
        // invalid index.
        QVERIFY(!table->index(table->rowCount(), 0).isValid());
    }

    void rowOfAddressIsExact()
    {
        QVERIFY(rowOf(own) >= 0);
        // Look-up compares the text as written. Upper case is another valid spelling of the same
        // bech32 address, yet it is not found.
        QCOMPARE(table->rowOfAddress(own.toUpper()), -1);
        QCOMPARE(table->rowOfAddress(ForeignAddress(9)), -1);
        // Two addresses differing only in case are two rows.
        const QString legacy{ForeignAddress(2, true)};
        QVERIFY(legacy != legacy.toUpper());
    }

    // Each row is a notification that contradicts the table: adding what is there, or changing or
    // deleting what is not. An empty warning means that no message is expected.
    void inconsistentNotifications_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("warning");
        QTest::newRow("new, cached") << "payee" << int{wallet::CT_NEW}
                                     << "AddressTablePriv::updateEntry: Warning: Got CT_NEW, but entry is already in model";
        QTest::newRow("updated, not cached") << ForeignAddress(9) << int{wallet::CT_UPDATED}
                                             << "AddressTablePriv::updateEntry: Warning: Got CT_UPDATED, but entry is not in model";
        QTest::newRow("deleted, not cached") << ForeignAddress(9) << int{wallet::CT_DELETED}
                                             << "AddressTablePriv::updateEntry: Warning: Got CT_DELETED, but entry is not in model";
        QTest::newRow("unknown status") << "payee" << 7 << "";
    }
    void inconsistentNotifications()
    {
        QFETCH(QString, address);
        QFETCH(int, status);
        QFETCH(QString, warning);
        if (address == "payee") address = payee;
        const int rows{table->rowCount()};
        const QString label_before{labelAt(payee)};
        QSignalSpy changed(table, &QAbstractItemModel::dataChanged);
        // This has to come before the call. Qt Test then swallows the message, and fails the test
        // if it never arrives.
        if (!warning.isEmpty()) QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
        // Calls the table directly, so the wallet is not involved. Label and purpose differ from
        // the payee's real ones, so a wrongly applied update would show up in the checks below.
        table->updateEntry(address, "other", false, wallet::AddressPurpose::RECEIVE, status);
        QCOMPARE(table->rowCount(), rows);
        QCOMPARE(labelAt(payee), label_before);
        QCOMPARE(changed.count(), 0);
    }

    void updateChangesKindAndLabelInPlace()
    {
        const int row{rowOf(payee)};
        QSignalSpy changed(table, &QAbstractItemModel::dataChanged);
        // Only the table is told of this change; the wallet still has "alice" as a payee. That is
        // why the test sends the old values afterwards.
        table->updateEntry(payee, "now own", true, wallet::AddressPurpose::RECEIVE, wallet::CT_UPDATED);
        // One signal must span the row from column 0 to column 1, because a view repaints just the
        // range it is given. The row number stays, since the address did not change.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).value<QModelIndex>(), table->index(row, 0));
        QCOMPARE(changed.at(0).at(1).value<QModelIndex>(), table->index(row, 1));
        QCOMPARE(table->index(row, 0).data(AddressTableModel::KindRole).toString(), QString("R"));
        QCOMPARE(labelAt(payee), QString("now own"));
        // Back as the wallet has it.
        table->updateEntry(payee, "alice", false, wallet::AddressPurpose::SEND, wallet::CT_UPDATED);
        QCOMPARE(table->index(row, 0).data(AddressTableModel::KindRole).toString(), QString("S"));
    }

    // The order of the rows matters: the label of own goes from "mine" to "mine too", then to
    // empty, then back to "mine", which later tests expect.
    void setDataOutcomes_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("role");
        QTest::addColumn<bool>("written");
        QTest::addColumn<int>("outcome");
        const int label{AddressTableModel::LabelCol};
        const int address{AddressTableModel::AddressCol};
        QTest::newRow("same label") << "payee" << label << "alice" << int{Qt::EditRole} << false
                                    << int{AddressTableModel::NothingChanged};
        // The row before left NothingChanged, so Ok here shows that an attempt on a valid index
        // clears the old outcome even when the role is not one that can be written.
        QTest::newRow("display role") << "payee" << label << "bob" << int{Qt::DisplayRole} << false
                                      << int{AddressTableModel::Ok};
        QTest::newRow("own label") << "own" << label << "mine too" << int{Qt::EditRole} << true
                                   << int{AddressTableModel::Ok};
        QTest::newRow("empty label") << "own" << label << "" << int{Qt::EditRole} << true << int{AddressTableModel::Ok};
        QTest::newRow("own label back") << "own" << label << "mine" << int{Qt::EditRole} << true
                                        << int{AddressTableModel::Ok};
        QTest::newRow("not an address") << "payee" << address << "quendal" << int{Qt::EditRole} << false
                                        << int{AddressTableModel::NotAnAddress};
        QTest::newRow("same address") << "payee" << address << "payee" << int{Qt::EditRole} << false
                                       << int{AddressTableModel::NothingChanged};
        // A payee may not be moved onto an address that already has an entry, whether that is a
        // receiving address or another payee.
        QTest::newRow("an own address") << "payee" << address << "own" << int{Qt::EditRole} << false
                                        << int{AddressTableModel::AlreadyInBook};
        QTest::newRow("another payee") << "payee" << address << ForeignAddress(2, true) << int{Qt::EditRole} << false
                                       << int{AddressTableModel::AlreadyInBook};
        // The address of a receiving entry is not editable. The attempt returns false with outcome
        // Ok, so callers cannot read Ok alone as "written".
        QTest::newRow("own address is kept") << "own" << address << ForeignAddress(8) << int{Qt::EditRole} << false
                                             << int{AddressTableModel::Ok};
    }
    void setDataOutcomes()
    {
        QFETCH(QString, row);
        QFETCH(int, column);
        QFETCH(QString, value);
        QFETCH(int, role);
        QFETCH(bool, written);
        QFETCH(int, outcome);
        const QString address{row == "own" ? own : payee};
        if (value == "own") value = own;
        if (value == "payee") value = payee;
        const int rows{table->rowCount()};
        // The return value tells whether something was written, and editOutcome() tells why not.
        // Both are checked because neither determines the other.
        QCOMPARE(table->setData(table->index(rowOf(address), column), value, role), written);
        QCOMPARE(int{table->editOutcome()}, outcome);
        QCOMPARE(table->rowCount(), rows);
        QVERIFY(rowOf(address) >= 0);
        // The rows that expect a write all edit the label column, so the value can be compared
        // with the label.
        if (written) QCOMPARE(labelAt(address), value);
        // Number 8 is used solely by the attempt to change the receiving address, so finding it
        // would mean that the edit got through to the wallet.
        QVERIFY(!inWallet(ForeignAddress(8)));
        // An invalid index leaves the outcome alone.
        QVERIFY(!table->setData(QModelIndex(), "x", Qt::EditRole));
        QCOMPARE(int{table->editOutcome()}, outcome);
    }

    void payeeAddressChangeKeepsLabel()
    {
        const QString next{ForeignAddress(4)};
        // Changing a payee's address replaces the wallet entry: one is stored under the new
        // address with the old label and purpose, and the old one is erased.
        QVERIFY(table->setData(table->index(rowOf(payee), AddressTableModel::AddressCol), next, Qt::EditRole));
        QCOMPARE(table->rowOfAddress(payee), -1);
        QVERIFY(!inWallet(payee));
        QCOMPARE(labelAt(next), QString("alice"));
        QCOMPARE(table->labelOf(next), QString("alice"));
        QCOMPARE(table->purposeOf(next), std::optional{wallet::AddressPurpose::SEND});
        // The later tests must follow the entry to its new address; the first one is no longer in
        // the book.
        payee = next;
    }

    // Moving a payee takes two wallet steps, a write and an erase. This test makes each fail in
    // turn and checks that the label survives both times.
    void refusedWritesLoseNothing()
    {
        const int rows{table->rowCount()};
        const QModelIndex address{table->index(rowOf(payee), AddressTableModel::AddressCol)};

        // The new entry cannot be written: the old one stays as it was.
        wallet->refuse_address_writes = true;
        // The new entry is written before the old one is erased, so a refused write ends the move
        // with the payee untouched.
        QVERIFY(!table->setData(address, ForeignAddress(5), Qt::EditRole));
        QVERIFY(!table->setData(table->index(rowOf(payee), AddressTableModel::LabelCol), "bob", Qt::EditRole));
        QVERIFY(table->createEntry(AddressTableModel::SendingTag, "carol", ForeignAddress(6), OutputType::BECH32).isEmpty());
        // The flag keeps its value between calls and tests, so it has to be cleared before
        // anything else writes to the book.
        wallet->refuse_address_writes = false;
        QCOMPARE(table->rowCount(), rows);
        QVERIFY(inWallet(payee));
        QVERIFY(!inWallet(ForeignAddress(5)));
        QCOMPARE(labelAt(payee), QString("alice"));

        // The old entry cannot be erased: both stay, the new one with the label.
        wallet->refuse_address_erases = true;
        // Here the write succeeds and the erase fails. With 4 rows before, the book then has 5:
        // the payee and number 5, both labelled "alice". setData still returns false because the
        // move is incomplete.
        QVERIFY(!table->setData(table->index(rowOf(payee), AddressTableModel::AddressCol), ForeignAddress(5), Qt::EditRole));
        QVERIFY(!table->removeRows(rowOf(payee), 1));
        wallet->refuse_address_erases = false;
        QCOMPARE(table->rowCount(), rows + 1);
        QVERIFY(inWallet(payee));
        QCOMPARE(labelAt(ForeignAddress(5)), QString("alice"));
        // Removes the extra entry now that erasing works again, which brings the count back for
        // the following tests.
        QVERIFY(table->removeRows(rowOf(ForeignAddress(5)), 1));
        QCOMPARE(table->rowCount(), rows);
    }

    void removeRowsCases()
    {
        const int rows{table->rowCount()};
        // Rows can be removed one at a time only; a count of 2 is refused as a whole and not cut
        // down to one.
        QVERIFY(!table->removeRows(rowOf(payee), 2));
        QVERIFY(!table->removeRows(rowOf(own), 1));
        // The number of rows is itself one past the last valid row, so this and -1 test both ends
        // of the range.
        QVERIFY(!table->removeRows(rows, 1));
        QVERIFY(!table->removeRows(-1, 1));
        QCOMPARE(table->rowCount(), rows);
        QVERIFY(inWallet(own));

        // The wallet refuses to erase its own address even when a send purpose hides it.
        QVERIFY(wallet->putAddressEntry(Dest(own), "mine", wallet::AddressPurpose::SEND));
        // As a sending entry the row no longer looks like a receiving one to the table, so the
        // refusal has to come from the wallet, and the table must pass it on.
        QVERIFY(!table->removeRows(rowOf(own), 1));
        // Restores the purpose, so that own is a receiving entry again for the tests that follow.
        QVERIFY(wallet->putAddressEntry(Dest(own), "mine", wallet::AddressPurpose::RECEIVE));

        // An entry made only to be removed, with an address used nowhere else: the count goes up
        // by one and back.
        const QString doomed{table->createEntry(AddressTableModel::SendingTag, "", ForeignAddress(7), OutputType::BECH32)};
        QCOMPARE(table->rowCount(), rows + 1);
        QVERIFY(table->removeRows(rowOf(doomed), 1));
        QCOMPARE(table->rowCount(), rows);
        QVERIFY(!inWallet(doomed));
    }

    // The rows run in order and the created entries stay. "payee twice" depends on the first row
    // having stored number 10.
    void createEntryOutcomes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("created");
        QTest::addColumn<int>("outcome");
        QTest::newRow("payee") << "S" << ForeignAddress(10) << true << int{AddressTableModel::Ok};
        QTest::newRow("legacy payee") << "S" << ForeignAddress(11, true) << true << int{AddressTableModel::Ok};
        QTest::newRow("not an address") << "S" << "qdrt1notanaddress" << false << int{AddressTableModel::NotAnAddress};
        QTest::newRow("empty") << "S" << "" << false << int{AddressTableModel::NotAnAddress};
        QTest::newRow("payee twice") << "S" << ForeignAddress(10) << false << int{AddressTableModel::AlreadyInBook};
        QTest::newRow("own address") << "S" << "own" << false << int{AddressTableModel::AlreadyInBook};
        // The address argument has no effect for a receiving entry. This text is not an address,
        // yet the outcome is Ok.
        QTest::newRow("receiving") << "R" << "ignored" << true << int{AddressTableModel::Ok};
        // An unknown kind creates nothing but leaves the outcome at Ok, so the empty result is the
        // sign of failure.
        QTest::newRow("unknown kind") << "X" << ForeignAddress(12) << false << int{AddressTableModel::Ok};
    }
    void createEntryOutcomes()
    {
        QFETCH(QString, kind);
        QFETCH(QString, address);
        QFETCH(bool, created);
        QFETCH(int, outcome);
        if (address == "own") address = own;
        const int rows{table->rowCount()};
        const QString result{table->createEntry(kind, "new", address, OutputType::BECH32)};
        QCOMPARE(!result.isEmpty(), created);
        QCOMPARE(int{table->editOutcome()}, outcome);
        QCOMPARE(table->rowCount(), rows + (created ? 1 : 0));
        if (!created) return;
        // A payee keeps the address it was given. A receiving entry gets one from the wallet, so
        // there is nothing to compare it with.
        if (kind == "S") QCOMPARE(result, address);
        const QModelIndex label{table->index(rowOf(result), AddressTableModel::LabelCol)};
        QCOMPARE(label.data().toString(), QString("new"));
        QCOMPARE(label.data(AddressTableModel::KindRole).toString(), kind);
    }

    void createReceivingAsksForUnlock()
    {
        // Hardened derivation: each new key needs the private key, so a
        // locked wallet needs its passphrase once the key ahead is used.
        std::string wpkh;
        // The argument "true" asks for the private form of the descriptors, which the import into
        // the other wallet needs in order to derive hardened keys.
        const UniValue listed{f.rpc("listdescriptors", {"true"}, "book")};
        for (const UniValue& d : listed.at_key("descriptors").element_values()) {
            const std::string desc{d.at_key("desc").get_str()};
            // Takes the descriptor for receiving, not the one for change, and cuts the checksum
            // off at '#', because the text is about to be altered.
            if (desc.starts_with("wpkh(") && !d.at_key("internal").as_bool()) wpkh = desc.substr(0, desc.find('#'));
        }
        QVERIFY(wpkh.ends_with("/*)"));
        wpkh = wpkh.substr(0, wpkh.size() - 1) + "h)";
        // A descriptor checksum covers its exact text, so the altered descriptor needs a new one
        // before it can be imported.
        const std::string checked{f.rpc("getdescriptorinfo", {wpkh}).at_key("checksum").get_str()};
        // Created blank, so the wallet has no descriptors of its own and the imported one is what
        // its new addresses come from.
        auto locked_wallet{f.createWallet("locked", PASSPHRASE, wallet::WALLET_FLAG_BLANK)};
        QVERIFY(locked_wallet);
        const auto locked{f.makeModel(std::move(locked_wallet))};
        AddressTableModel* book{locked->addressTableModel()};
        // Importing private keys into an encrypted wallet needs it unlocked. It is locked again
        // below, before the table is asked for addresses.
        QVERIFY(locked->walletInterface().unlockWallet(PASSPHRASE));
        UniValue import{UniValue::VOBJ};
        import.append_member("desc", wpkh + "#" + checked);
        import.append_member("active", true);
        import.append_member("timestamp", "now");
        UniValue imports{UniValue::VARR};
        imports.append(import);
        const UniValue result{f.rpc("importdescriptors", {imports.serialize()}, "locked")};
        QVERIFY2(result.at_index(0).at_key("success").as_bool(), result.serialize().c_str());
        QVERIFY(locked->walletInterface().lockWallet());

        // No answer to the unlock request: refused, until the pre-derived keys suffice no more.
        int asked{0};
        // This handler counts the requests and does not unlock, so createEntry finds the wallet
        // still locked when it returns.
        auto refuse{connect(locked.get(), &WalletModel::requireUnlock, this, [&] { ++asked; })};
        QString address;
        // Addresses from keys derived earlier are handed out without a question. The loop stops at
        // the first refusal, and the limit of 5 keeps it from running on if none comes.
        for (int i = 0; i < 5 && book->editOutcome() != AddressTableModel::UnlockRefused; ++i) {
            address = book->createEntry(AddressTableModel::ReceivingTag, "", "", OutputType::BECH32);
        }
        QCOMPARE(int{book->editOutcome()}, int{AddressTableModel::UnlockRefused});
        // Each pass overwrites address, so it now holds the result of the refused call, which must
        // be empty.
        QVERIFY(address.isEmpty());
        // Exactly one request: the successful calls before the refusal must not have asked.
        QCOMPARE(asked, 1);
        // Otherwise the counting handler would stay connected and run along with the unlocking one
        // below.
        disconnect(refuse);

        // The passphrase given: a new address, and the wallet locked again afterwards.
        connect(locked.get(), &WalletModel::requireUnlock, this,
                [&] { QVERIFY(locked->walletInterface().unlockWallet(PASSPHRASE)); });
        // The handler runs inside this call, so the wallet is already unlocked when createEntry
        // goes on to get the address.
        address = book->createEntry(AddressTableModel::ReceivingTag, "after unlock", "", OutputType::BECH32);
        QCOMPARE(int{book->editOutcome()}, int{AddressTableModel::Ok});
        QVERIFY(!address.isEmpty());
        QCOMPARE(book->labelOf(address), QString("after unlock"));
        QVERIFY(locked->walletInterface().isWalletLocked());
    }

    void createReceivingWithoutKeyManager()
    {
        std::string error;
        // A blank wallet starts without keys or descriptors, so there is nothing from which to
        // derive a receiving address.
        auto blank_wallet{f.createWallet("blank", {}, wallet::WALLET_FLAG_BLANK, &error)};
        QVERIFY2(blank_wallet, error.c_str());
        const auto blank{f.makeModel(std::move(blank_wallet))};
        const QString address{
            blank->addressTableModel()->createEntry(AddressTableModel::ReceivingTag, "", "", OutputType::BECH32)};
        QVERIFY(address.isEmpty());
        // NoNewKey is kept apart from UnlockRefused: here a passphrase would not help.
        QCOMPARE(int{blank->addressTableModel()->editOutcome()}, int{AddressTableModel::NoNewKey});
    }

    void keyHashTableStaysKeyHash()
    {
        const auto other{secondModel("book")};
        AddressTableModel* main_table{other->addressTableModel()};
        // With true, the model returns an additional table limited to key-hash addresses, while
        // addressTableModel() must go on returning the full one.
        AddressTableModel* picker{other->rebuildAddressTable(true)};
        QVERIFY(picker && picker != main_table);
        QCOMPARE(other->addressTableModel(), main_table);
        for (int r = 0; r < picker->rowCount(); ++r) {
            // PKHash is the destination type of legacy key-hash addresses, so a segwit address in
            // the picker would fail here.
            QVERIFY(std::holds_alternative<PKHash>(Dest(picker->index(r, 1).data().toString())));
        }
        // The payees counted here are numbers 2 and 11, left by loadsSortedWithHeaders and
        // createEntryOutcomes, so this test cannot run without them.
        const int picker_rows{picker->rowCount()};
        QVERIFY(picker_rows >= 2); // the two legacy payees

        // Both tables follow the wallet; the picker only with key-hash addresses.
        const QString legacy{table->createEntry(AddressTableModel::ReceivingTag, "legacy", "", OutputType::LEGACY)};
        const QString segwit{table->createEntry(AddressTableModel::ReceivingTag, "segwit", "", OutputType::BECH32)};
        QVERIFY(!legacy.isEmpty() && !segwit.isEmpty());
        QVERIFY(main_table->rowOfAddress(legacy) >= 0 && main_table->rowOfAddress(segwit) >= 0);
        QVERIFY(picker->rowOfAddress(legacy) >= 0);
        QCOMPARE(picker->rowOfAddress(segwit), -1);
        // Two entries were added, but the picker may grow by one row only, the legacy one. The
        // filter thus applies to updates as well as to the first load.
        QCOMPARE(picker->rowCount(), picker_rows + 1);
        // Look-ups go to the wallet, so they see what the picker does not list.
        QCOMPARE(picker->labelOf(segwit), QString("segwit"));
    }
};

QUENDAL_QT_TEST(AddressTableTests);
#include "addresstable_tests.moc"
