/*
 * Drives the address book page and its edit dialog with simulated keys, clicks and menus on a
 * wallet model, and checks both what the view shows and what the address table holds. Modal
 * dialogs block the code that opens them, so a test first prepares a ModalScript or a timer and
 * then triggers the dialog; the answers are given while the dialog is open. Effects of mnemonics
 * and inline editing arrive a little later and are waited for. Sending addresses come from
 * ForeignAddress(n), and n identifies a row throughout.
 */
#include <qt/test/addrtestutil.h>
#include <qt/test/walletutil.h>

#include <key_io.h>
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/editaddressdialog.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/walletmodel.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

// Replaces the content of a field as a user would. The old text is selected first, so the first
// key overwrites it; an empty text needs Delete, because keyClicks with no characters would leave
// the old text standing. The field keeps the focus, which lets callers send the next key to the
// dialog's focusWidget().
void TypeInto(QWidget* dialog, const char* field, const QString& text)
{
    auto* edit{dialog->findChild<QLineEdit*>(field)};
    QVERIFY(edit);
    edit->setFocus();
    edit->selectAll();
    if (text.isEmpty()) {
        QTest::keyClick(edit, Qt::Key_Delete);
    } else {
        QTest::keyClicks(edit, text);
    }
}

//! The dialog's OK button pressed; Return does not reach it while the address field holds no address.
void PressOk(QWidget* dialog)
{
    auto* box{dialog->findChild<QDialogButtonBox*>("buttonBox")};
    QVERIFY(box);
    box->button(QDialogButtonBox::Ok)->click();
}

} // namespace

// The slots share one wallet and run in the order they are declared, so they build on each other:
// newByKeyboardSelectsTheRow adds address 5, editByKeyboard turns it into 6 and deleteByKeyboard
// removes it. pickerAcceptsAndRejects adds a second receiving address, so tabsShowTheirKind, which
// expects own alone, has to come before it.
class AddressBookPageTests : public QObject
{
    Q_OBJECT

    WalletTestFixture f;
    std::unique_ptr<WalletModel> model;
    // Borrowed from model; not to be used once model is reset.
    AddressTableModel* table{nullptr};
    // The wallet's own receiving address, labelled "shop".
    QString own;

    QTableView* tableOf(AddressBookPage& page) { return page.findChild<QTableView*>("tableView"); }
    QPushButton* button(AddressBookPage& page, const char* name) { return page.findChild<QPushButton*>(name); }
    QStringList shownAddresses(AddressBookPage& page)
    {
        QStringList out;
        // Reads the model of the view, not the address table, so the result has the filter applied
        // and follows the order on screen.
        const QAbstractItemModel* shown{tableOf(page)->model()};
        for (int r = 0; r < shown->rowCount(); ++r) out << shown->index(r, AddressTableModel::AddressCol).data().toString();
        return out;
    }
    QString selectedAddress(AddressBookPage& page)
    {
        // Gives an empty string when no row is selected, so a comparison with an expected address
        // fails instead of reading a missing row.
        const QModelIndexList rows{tableOf(page)->selectionModel()->selectedRows(AddressTableModel::AddressCol)};
        return rows.isEmpty() ? QString() : rows.first().data().toString();
    }
    void selectRow(AddressBookPage& page, const QString& address)
    {
        // The row is a position in the view as it is filtered and sorted now, not a row of the
        // address table. A failed QVERIFY leaves this helper but not its caller, so a caller that
        // relies on the selection has to check for itself.
        const int row{static_cast<int>(shownAddresses(page).indexOf(address))};
        QVERIFY(row >= 0);
        tableOf(page)->setFocus();
        tableOf(page)->selectRow(row);
    }
    void showActive(QWidget& w)
    {
        // Key clicks for mnemonics and focus changes need an active window, so this waits until
        // the window really is active.
        w.show();
        QApplication::setActiveWindow(&w);
        QVERIFY(QTest::qWaitForWindowActive(&w));
    }
    //! The entries of the page's context menu over the row of address.
    QStringList menuOver(AddressBookPage& page, const QString& address, const QString& choose = {})
    {
        QStringList entries;
        // Set before the event is sent, because sendEvent does not return while the menu is open.
        // The timer fires in the menu's event loop, notes the entries and then ends the menu, so
        // the list is filled by the time it is returned.
        QTimer::singleShot(0, [&] {
            auto* menu{qobject_cast<QMenu*>(QApplication::activePopupWidget())};
            if (!menu) return;
            for (QAction* a : menu->actions()) entries << a->text();
            QAction* pick{nullptr};
            for (QAction* a : menu->actions()) {
                if (a->text() == choose) pick = a;
            }
            // The entry is chosen with Return, as from the keyboard. If no entry matches, the menu
            // must still be closed, or the call that opened it would not come back.
            if (pick) {
                menu->setActiveAction(pick);
                QTest::keyClick(menu, Qt::Key_Return);
            } else {
                menu->close();
            }
        });
        QTableView* view{tableOf(page)};
        // Without an address the point lies 5 right of and 5 above the lower left corner of the
        // viewport: with the corner at (0, 199) that is (5, 194). This is below the rows as long
        // as they do not fill the view.
        QPoint at{view->viewport()->rect().bottomLeft() - QPoint(-5, 5)};
        if (!address.isEmpty()) {
            selectRow(page, address);
            const int row{static_cast<int>(shownAddresses(page).indexOf(address))};
            at = view->visualRect(view->model()->index(row, 0)).center();
        }
        // The position is given in viewport coordinates, the same ones visualRect uses, and the
        // event goes to the viewport for that reason.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
        QApplication::sendEvent(view->viewport(), &event);
        return entries;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(f.start());
        auto w{f.createWallet("pages")};
        QVERIFY(w);
        model = f.makeModel(std::move(w));
        table = model->addressTableModel();
        // createEntry returns the address of the new entry, here one the wallet makes itself since
        // none is passed; an empty result means failure.
        own = table->createEntry(AddressTableModel::ReceivingTag, "shop", "", OutputType::BECH32);
        QVERIFY(!own.isEmpty());
        // The labels are picked for the tests below: quotes and a comma for the export, an empty
        // label for the "(no label)" text, and mixed case for sorting. Ignoring case, "(no
        // label)", alice, Bob, carol is the order; with case, Bob would come before alice.
        for (const auto& [label, fill] : std::vector<std::pair<QString, int>>{
                 {"alice", 1}, {"Bob \"the builder\"", 2}, {"", 3}, {"carol, jr", 4}}) {
            QVERIFY(!table->createEntry(AddressTableModel::SendingTag, label, ForeignAddress(fill), OutputType::BECH32).isEmpty());
        }
    }

    void cleanupTestCase()
    {
        // The model took over the wallet the fixture created, so it is released before the fixture
        // stops.
        model.reset();
        f.stop();
    }

    // The two kinds of page split the same table: four foreign addresses on one, the single own
    // address on the other. Deleting is offered for sending addresses alone, by button, menu and
    // keyboard alike.
    void tabsShowTheirKind()
    {
        AddressBookPage sending(f.style.get(), AddressBookPage::Manager, AddressBookPage::SendingList);
        sending.attachModel(table);
        QCOMPARE(sending.windowTitle(), "Sending addresses - " + model->shownWalletName());
        QCOMPARE(shownAddresses(sending).size(), 4);
        QVERIFY(!shownAddresses(sending).contains(own));

        AddressBookPage receiving(f.style.get(), AddressBookPage::Manager, AddressBookPage::ReceivingList);
        receiving.attachModel(table);
        QCOMPARE(shownAddresses(receiving), QStringList{own});
        showActive(receiving);
        QVERIFY(!button(receiving, "newAddress")->isVisible());
        QVERIFY(!button(receiving, "deleteAddress")->isVisible());
        selectRow(receiving, own);
        // Checked again with a row selected, since a selection could have brought the button back.
        QVERIFY(!button(receiving, "deleteAddress")->isVisible());
        QCOMPARE(menuOver(receiving, own), (QStringList{"&Copy Address", "Copy &Label", "&Edit"}));
        // Nothing of the keyboard deletes an own row.
        QTest::keyClick(&receiving, Qt::Key_D, Qt::AltModifier);
        QTest::keyClick(tableOf(receiving), Qt::Key_Delete);
        // A mnemonic acts a moment after its key press. Without this pause the checks below would
        // pass before a wrong deletion had a chance to happen.
        QTest::qWait(200);
        QCOMPARE(shownAddresses(receiving), QStringList{own});
        // The view could hide a row that is gone or keep one for a while, so the table is asked as
        // well.
        QVERIFY(table->rowOfAddress(own) >= 0);

        showActive(sending);
        QCOMPARE(menuOver(sending, ForeignAddress(1)), (QStringList{"&Copy Address", "Copy &Label", "&Edit", "&Delete"}));
        QVERIFY(menuOver(sending, {}).isEmpty()); // below the rows
        // Labels sort without case; an unlabelled row sorts as "(no label)".
        QCOMPARE(shownAddresses(sending), (QStringList{ForeignAddress(3), ForeignAddress(1), ForeignAddress(2), ForeignAddress(4)}));
    }

    void searchFilters_data()
    {
        // The search text, and the numbers of the addresses that must remain. "*" stands for any
        // run of characters and "?" for one, so "?ob" finds Bob; "no label" finds row 3 by its
        // displayed text, as its stored label is empty. The last six characters of address 4 must
        // not occur in the other addresses.
        QTest::addColumn<QString>("search");
        QTest::addColumn<QList<int>>("shown");
        QTest::newRow("everything") << "*" << QList<int>{1, 2, 3, 4};
        QTest::newRow("other case") << "ALICE" << QList<int>{1};
        QTest::newRow("any one character") << "?ob" << QList<int>{2};
        QTest::newRow("unlabelled rows") << "no label" << QList<int>{3};
        QTest::newRow("part of an address") << ForeignAddress(4).right(6) << QList<int>{4};
        QTest::newRow("nothing") << "zzz" << QList<int>{};
    }
    void searchFilters()
    {
        QFETCH(QString, search);
        QFETCH(QList<int>, shown);
        AddressBookPage page(f.style.get(), AddressBookPage::Manager, AddressBookPage::SendingList);
        page.attachModel(table);
        // Typed key by key, so the filter passes through the partial texts before the final one is
        // compared.
        QTest::keyClicks(page.findChild<QLineEdit*>("searchLineEdit"), search);
        QStringList expected;
        for (int fill : shown) expected << ForeignAddress(fill);
        QStringList got{shownAddresses(page)};
        // The page orders rows by label and the expected list is in order of number, so both are
        // sorted: this test is about which rows remain, not their order.
        got.sort();
        expected.sort();
        QCOMPARE(got, expected);
    }

    // Exports the same three filtered rows four times: to a new file, under a long name, to a
    // folder that refuses it, and over an existing file while writes fail.
    void exportIsByteExact()
    {
        AddressBookPage page(f.style.get(), AddressBookPage::Manager, AddressBookPage::SendingList);
        page.attachModel(table);
        // No address holds an "o": the unlabelled row, Bob "the builder" and carol, jr.
        QTest::keyClicks(page.findChild<QLineEdit*>("searchLineEdit"), "o");
        QTemporaryDir dir;
        // The name chosen in the dialog is "book"; finding the file here shows that the suffix was
        // added.
        const QString path{dir.filePath("book.csv")};
        // The script has to exist before the click, which opens the dialog. Its steps name the
        // class of the dialog they answer, and done() tells whether they have run.
        ModalScript script{{{"QFileDialog", [&](QWidget* w) {
            auto* dialog{static_cast<QFileDialog*>(w)};
            QCOMPARE(dialog->windowTitle(), QString("Export Address List"));
            ChooseFile(dialog, dir.path(), "book");
            QMetaObject::invokeMethod(dialog, "accept");
        }}}};
        QTest::mouseClick(button(page, "exportButton"), Qt::LeftButton);
        QVERIFY(script.done());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The rows come in view order, 3, 2, 4, without alice, whom the filter hides. Fields are
        // quoted throughout, a quote inside is doubled, so Bob "the builder" becomes "Bob ""the
        // builder""", and the unlabelled row exports an empty label instead of the displayed text.
        const QByteArray expected{"\"Label\",\"Address\"\n"
                                  "\"\",\"" + ForeignAddress(3).toUtf8() + "\"\n"
                                  "\"Bob \"\"the builder\"\"\",\"" + ForeignAddress(2).toUtf8() + "\"\n"
                                  "\"carol, jr\",\"" + ForeignAddress(4).toUtf8() + "\"\n"};
        QCOMPARE(file.readAll(), expected);

        // A long name the folder takes, 242 bytes, is saved as well.
        const QString long_name{QString(238, 'h') + ".csv"};
        QTemporaryDir long_dir;
        ModalScript long_script{{{"QFileDialog", [&](QWidget* w) {
            ChooseFile(static_cast<QFileDialog*>(w), long_dir.path(), long_name);
            QMetaObject::invokeMethod(w, "accept");
        }}}};
        QTest::mouseClick(button(page, "exportButton"), Qt::LeftButton);
        QVERIFY(long_script.done());
        QFile long_file(long_dir.filePath(long_name));
        QVERIFY(long_file.open(QIODevice::ReadOnly));
        QCOMPARE(long_file.readAll(), expected);

        // A file that cannot be written is reported. A folder that takes no
        // file even from root, and none of whose files blocks a read (the
        // dialogs look into the files of the folders they have shown).
        QString message;
        ModalScript failing{{{"QFileDialog", [&](QWidget* w) {
                                 ChooseFile(static_cast<QFileDialog*>(w), "/proc/sys/kernel", "book.csv");
                                 QMetaObject::invokeMethod(w, "accept");
                             }},
                             NoteMessage(message)}};
        QTest::mouseClick(button(page, "exportButton"), Qt::LeftButton);
        QVERIFY(WaitFor([&] { return failing.done(); }));
        QCOMPARE(message, QString("There was an error trying to save the address list to /proc/sys/kernel/book.csv. Please try again."));

        // Over the list saved before, on a full disk: told, and that list stays.
        message.clear();
        // An optional, so that the failing writes can start inside the file dialog's step and end
        // at the reset below, before the test reads the files again.
        std::optional<FailingFileWrites> full_disk;
        // Three steps in the order the dialogs appear: the file choice, the question whether to
        // replace the file, and the error report.
        ModalScript replacing{{{"QFileDialog", [&](QWidget* w) {
                                   ChooseFile(static_cast<QFileDialog*>(w), dir.path(), "book.csv");
                                   full_disk.emplace(); // from the choice on: the wallet in this process writes too
                                   QMetaObject::invokeMethod(w, "accept");
                               }},
                               {"QMessageBox", [](QWidget* w) {
                                   static_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); // replace it
                               }},
                               NoteMessage(message)}};
        QTest::mouseClick(button(page, "exportButton"), Qt::LeftButton);
        QVERIFY(WaitFor([&] { return replacing.done(); }));
        // Proves that the write failure was in force; otherwise the checks after it would say
        // nothing about a full disk.
        QVERIFY(full_disk && full_disk->active());
        full_disk.reset();
        QCOMPARE(message, "There was an error trying to save the address list to " + path + ". Please try again.");
        QFile kept(path);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // The earlier export must be unchanged byte for byte, so a failed export may not truncate
        // the file it was to replace.
        QCOMPARE(kept.readAll(), expected);
        // Hidden files are listed too, so a half-written temporary file left behind would show up
        // here.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"book.csv"});
    }

    void newByKeyboardSelectsTheRow()
    {
        AddressBookPage page(f.style.get(), AddressBookPage::Manager, AddressBookPage::SendingList);
        page.attachModel(table);
        showActive(page);
        const QString address{ForeignAddress(5)};
        QString refusal;
        // A refused address leaves the dialog open, so the same dialog is answered twice with the
        // message box in between. The label is typed in the first step alone, and the check for
        // "dave" below shows that it survived the refusal.
        ModalScript script{{
            // A malformed address first, then the correct one.
            {"EditAddressDialog", [&](QWidget* dialog) {
                 QCOMPARE(dialog->windowTitle(), QString("New sending address"));
                 TypeInto(dialog, "labelEdit", "dave");
                 // Moves from the label to the address field, so the tab order is tested along the
                 // way.
                 QTest::keyClick(dialog->focusWidget(), Qt::Key_Tab);
                 QTest::keyClicks(dialog->focusWidget(), "qdrt1qqqq");
                 PressOk(dialog);
             }},
            NoteMessage(refusal),
            {"EditAddressDialog", [&](QWidget* dialog) {
                 TypeInto(dialog, "addressEdit", address);
                 // With a valid address in the field, Return is enough to accept the dialog.
                 QTest::keyClick(dialog->focusWidget(), Qt::Key_Return);
             }, true},
        }};
        // A mnemonic presses its button and clicks it a moment later.
        QTest::keyClick(&page, Qt::Key_N, Qt::AltModifier);
        // Waits for the dialog to be gone as well, because the page selects the new row after the
        // dialog has closed.
        QVERIFY(WaitFor([&] { return script.done() && !QApplication::activeModalWidget(); }));
        QCOMPARE(refusal, QString("The entered address \"qdrt1qqqq\" is not a valid Quendal address."));
        QCOMPARE(table->labelOf(address), QString("dave"));
        QCOMPARE(selectedAddress(page), address);
        // With the focus back on the table, the user can carry on by keyboard from the new row.
        QCOMPARE(page.focusWidget(), tableOf(page));
    }

    void newRefusesDuplicates_data()
    {
        // "own" is a placeholder the test replaces with the receiving address, and %1 in a message
        // is filled with the address under test. For the empty address the message therefore shows
        // a pair of quotes with nothing between them.
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("message");
        QTest::newRow("own address") << "own"
                                     << "Address \"%1\" already exists as a receiving address with label \"shop\" and so "
                                        "cannot be added as a sending address.";
        QTest::newRow("payee") << ForeignAddress(1) << "The entered address \"%1\" is already in the address book with label \"alice\".";
        QTest::newRow("empty") << "" << "The entered address \"%1\" is not a valid Quendal address.";
    }
    void newRefusesDuplicates()
    {
        QFETCH(QString, address);
        QFETCH(QString, message);
        if (address == "own") address = own;
        const int rows{table->rowCount()};
        // The dialog is used without a page here, so exec() below is what blocks until the script
        // ends it.
        EditAddressDialog dialog(EditAddressDialog::AddSending);
        dialog.attachModel(table);
        QString shown;
        // The entry is tried, the refusal is noted, and the dialog, which has to be still open, is
        // left with Escape. That is why exec() returns Rejected.
        ModalScript script{{
            {"EditAddressDialog", [&](QWidget* w) {
                 TypeInto(w, "addressEdit", address);
                 PressOk(w);
             }},
            NoteMessage(shown),
            {"EditAddressDialog", [&](QWidget* w) { QTest::keyClick(w->focusWidget(), Qt::Key_Escape); }, true},
        }};
        QCOMPARE(dialog.exec(), int{QDialog::Rejected});
        QVERIFY(script.done());
        QCOMPARE(shown, message.arg(address));
        // A refusal must not leave a partly created entry behind.
        QCOMPARE(table->rowCount(), rows);
    }

    void editByKeyboard()
    {
        AddressBookPage page(f.style.get(), AddressBookPage::Manager, AddressBookPage::SendingList);
        page.attachModel(table);
        showActive(page);

        // In place: F2 on the label, a new text, Return.
        selectRow(page, ForeignAddress(5));
        // A failure in selectRow does not end this test, and first() on the empty selection below
        // would then be invalid.
        if (QTest::currentTestFailed()) return;
        QTableView* view{tableOf(page)};
        // F2 edits the current cell, so the label column has to be made current; selecting the row
        // does not ensure that.
        view->setCurrentIndex(view->selectionModel()->selectedRows(AddressTableModel::LabelCol).first());
        QTest::keyClick(view, Qt::Key_F2);
        QLineEdit* editor{nullptr};
        // The editor is a child of the viewport and exists while a cell is being edited, so its
        // appearance shows that editing has begun.
        QVERIFY(WaitFor([&] { return (editor = view->viewport()->findChild<QLineEdit*>()) != nullptr; }));
        // Selects the old label, so that "david" replaces it instead of being added to it.
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(editor, "david");
        QTest::keyClick(editor, Qt::Key_Return);
        // The delegate commits on its next turn of the event loop.
        QVERIFY(WaitFor([&] { return table->labelOf(ForeignAddress(5)) == "david"; }));

        // The dialog: a new label and a new address in one go; the entry keeps the new label.
        ModalScript script{{{"EditAddressDialog", [&](QWidget* dialog) {
            QCOMPARE(dialog->windowTitle(), QString("Edit sending address"));
            QCOMPARE(dialog->findChild<QLineEdit*>("labelEdit")->text(), QString("david"));
            TypeInto(dialog, "labelEdit", "dave");
            TypeInto(dialog, "addressEdit", ForeignAddress(6));
            QTest::keyClick(dialog->focusWidget(), Qt::Key_Return);
        }}}};
        menuOver(page, ForeignAddress(5), "&Edit");
        QVERIFY(WaitFor([&] { return script.done() && !QApplication::activeModalWidget(); }));
        QCOMPARE(table->rowOfAddress(ForeignAddress(5)), -1);
        QCOMPARE(table->labelOf(ForeignAddress(6)), QString("dave"));
    }

    void editDialogEdgeCases_data()
    {
        // "keep" means the address field is left alone; another text, the empty one included, is
        // put into it. accepted tells whether the dialog finishes, and message is empty where no
        // message box is expected.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("newAddress");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("message");
        QTest::newRow("nothing changed") << int{EditAddressDialog::ChangeSending} << "keep" << true << "";
        QTest::newRow("address emptied") << int{EditAddressDialog::ChangeSending} << "" << false
                                         << "The entered address \"\" is not a valid Quendal address.";
        QTest::newRow("malformed address") << int{EditAddressDialog::ChangeSending} << "qdrt1qqqq" << true << "";
        QTest::newRow("receiving label") << int{EditAddressDialog::ChangeReceiving} << "keep" << true << "";
    }
    void editDialogEdgeCases()
    {
        QFETCH(int, mode);
        QFETCH(QString, newAddress);
        QFETCH(bool, accepted);
        QFETCH(QString, message);
        const QString address{mode == EditAddressDialog::ChangeReceiving ? own : ForeignAddress(6)};
        const QString label{table->labelOf(address)};
        auto* dialog{new EditAddressDialog(static_cast<EditAddressDialog::Mode>(mode))};
        // The dialog deletes itself after closing, so it is created with new and is not touched
        // again once it has been accepted.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->attachModel(table);
        dialog->showRow(table->rowOfAddress(address));
        auto* address_edit{dialog->findChild<QValidatedLineEdit*>("addressEdit")};
        QCOMPARE(address_edit->text(), address);
        // A receiving address belongs to the wallet, so its label can be edited but the address
        // field is locked.
        QCOMPARE(address_edit->isEnabled(), mode != EditAddressDialog::ChangeReceiving);
        if (newAddress != "keep") address_edit->setText(newAddress);

        QString shown;
        // Where no message is expected this step stays unused and shown stays empty, so done() is
        // not checked here.
        ModalScript script{{NoteMessage(shown)}};
        QSignalSpy finished(dialog, &QDialog::finished);
        dialog->show();
        // Calls the slot directly instead of pressing a button, so accept() runs whatever the
        // address field holds.
        QMetaObject::invokeMethod(dialog, "accept");
        QCOMPARE(shown, message);
        QCOMPARE(finished.count(), accepted ? 1 : 0);
        // A refused dialog is still open and has to be closed here, or it would outlive the test.
        if (!accepted) dialog->close();
        // None of the cases changes the entry: its label and address have to be as before, also
        // after an accepted dialog.
        QCOMPARE(table->labelOf(address), label);
        QVERIFY(table->rowOfAddress(address) >= 0);
    }

    void deleteByKeyboard()
    {
        AddressBookPage page(f.style.get(), AddressBookPage::Manager, AddressBookPage::SendingList);
        page.attachModel(table);
        showActive(page);
        // Needs address 6 as editByKeyboard left it. Once it is deleted, the four sending
        // addresses from initTestCase remain for the tests that follow.
        selectRow(page, ForeignAddress(6));
        QVERIFY(button(page, "deleteAddress")->isEnabled());
        QTest::keyClick(&page, Qt::Key_D, Qt::AltModifier);
        QVERIFY(WaitFor([&] { return !shownAddresses(page).contains(ForeignAddress(6)); }));
        // The row has to leave the table and not just the view; labelOf gives an empty text for an
        // address it does not know.
        QCOMPARE(table->rowOfAddress(ForeignAddress(6)), -1);
        QVERIFY(table->labelOf(ForeignAddress(6)).isEmpty());
    }

    void pickerAcceptsAndRejects()
    {
        // Closed without choosing: rejected.
        {
            AddressBookPage picker(f.style.get(), AddressBookPage::Picker, AddressBookPage::SendingList);
            picker.attachModel(table);
            QCOMPARE(picker.windowTitle(), QString("Choose the address to send coins to"));
            QVERIFY(!button(picker, "exportButton")->isVisible());
            // The mnemonic in this text is why the cases below press Alt+H to choose.
            QCOMPARE(button(picker, "closeButton")->text(), QString("C&hoose"));
            // exec() blocks, so the keys are sent by a timer that runs in the picker's own event
            // loop. The timer is tied to the picker and does not fire once the picker is gone.
            QTimer::singleShot(100, &picker, [&] {
                QApplication::setActiveWindow(&picker);
                QTest::keyClick(&picker, Qt::Key_Escape);
            });
            QCOMPARE(picker.exec(), int{QDialog::Rejected});
            QVERIFY(picker.chosenAddress().isEmpty());
        }
        // The row the view highlights when it takes the focus, not clicked:
        // Choose takes it.
        {
            AddressBookPage picker(f.style.get(), AddressBookPage::Picker, AddressBookPage::SendingList);
            picker.attachModel(table);
            QString highlighted;
            // Starts as true, so the check below fails if the timer's code never ran.
            bool selected{true};
            QTimer::singleShot(100, &picker, [&] {
                QApplication::setActiveWindow(&picker);
                QTableView* view{tableOf(picker)};
                view->setFocus();
                // Reads the current row, which is distinct from the selection: taking the focus
                // makes a row current without selecting it.
                highlighted = view->currentIndex().siblingAtColumn(AddressTableModel::AddressCol).data().toString();
                selected = view->selectionModel()->hasSelection();
                QTest::keyClick(&picker, Qt::Key_H, Qt::AltModifier);
            });
            QCOMPARE(picker.exec(), int{QDialog::Accepted});
            QVERIFY(!highlighted.isEmpty());
            QVERIFY(!selected);
            QCOMPARE(picker.chosenAddress(), highlighted);
        }
        // A row chosen by keyboard: accepted with its address.
        {
            AddressBookPage picker(f.style.get(), AddressBookPage::Picker, AddressBookPage::SendingList);
            picker.attachModel(table);
            QString highlighted;
            QTimer::singleShot(100, &picker, [&] {
                QApplication::setActiveWindow(&picker);
                // Down both moves to a row and selects it, so here the selection decides the
                // address, unlike in the case above.
                QTest::keyClick(tableOf(picker), Qt::Key_Down);
                highlighted = selectedAddress(picker);
                QTest::keyClick(&picker, Qt::Key_H, Qt::AltModifier);
            });
            QCOMPARE(picker.exec(), int{QDialog::Accepted});
            QVERIFY(!highlighted.isEmpty());
            QCOMPARE(picker.chosenAddress(), highlighted);
        }
        // The message-signing picker: key-hash rows of the wallet's own addresses.
        const QString legacy{table->createEntry(AddressTableModel::ReceivingTag, "sign", "", OutputType::LEGACY)};
        // Passing true gives a separate table limited to key-hash addresses: the bech32 address
        // own is missing from it, and the new legacy one is its single row. The last check of this
        // test makes sure that the model still hands out its ordinary table.
        AddressTableModel* key_hash{model->rebuildAddressTable(true)};
        AddressBookPage picker(f.style.get(), AddressBookPage::Picker, AddressBookPage::ReceivingList);
        picker.attachModel(key_hash);
        QCOMPARE(shownAddresses(picker), QStringList{legacy});
        QTimer::singleShot(100, &picker, [&] {
            QTableView* view{tableOf(picker)};
            // A double click on the row, as the view reports it.
            view->selectRow(0);
            // The signal is raised directly; it has to accept the picker without the Choose button
            // being pressed.
            QMetaObject::invokeMethod(view, "doubleClicked", Q_ARG(QModelIndex, view->model()->index(0, 1)));
        });
        QCOMPARE(picker.exec(), int{QDialog::Accepted});
        QCOMPARE(picker.chosenAddress(), legacy);
        QCOMPARE(model->addressTableModel(), table);
    }

    // Closing the manager reports Rejected when no row was selected and Accepted when one was. The
    // page hides rather than ends, so the same object is shown again and the spy counts both
    // closings.
    void managerCloseReports()
    {
        AddressBookPage page(f.style.get(), AddressBookPage::Manager, AddressBookPage::SendingList);
        page.attachModel(table);
        QSignalSpy finished(&page, &QDialog::finished);
        showActive(page);
        QTest::keyClick(&page, Qt::Key_L, Qt::AltModifier);
        QVERIFY(WaitFor([&] { return finished.count() == 1; }));
        QCOMPARE(finished.at(0).at(0).toInt(), int{QDialog::Rejected});
        showActive(page);
        selectRow(page, ForeignAddress(1));
        QTest::keyClick(&page, Qt::Key_L, Qt::AltModifier);
        QVERIFY(WaitFor([&] { return finished.count() == 2; }));
        QCOMPARE(finished.at(1).at(0).toInt(), int{QDialog::Accepted});
        QVERIFY(!page.isVisible());

        // Copying by the buttons takes the edit role: an empty label stays empty.
        showActive(page);
        selectRow(page, ForeignAddress(1));
        QTest::keyClick(&page, Qt::Key_C, Qt::AltModifier);
        QVERIFY(WaitFor([&] { return QApplication::clipboard()->text() == ForeignAddress(1); }));
        // The clipboard still holds address 1 at this point, so finding it empty afterwards proves
        // that the label was copied, and that it was not the displayed "(no label)".
        selectRow(page, ForeignAddress(3));
        menuOver(page, ForeignAddress(3), "Copy &Label");
        QVERIFY(QApplication::clipboard()->text().isEmpty());
    }
};

// The class with Q_OBJECT is defined in a source file, so the generated moc code is included
// below, after the definition it needs.
QUENDAL_QT_TEST(AddressBookPageTests);
#include "addressbookpage_tests.moc"
