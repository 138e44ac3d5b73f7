/*
 * Tests the receive page, its request history and the request dialog on a test node, from typed
 * input down to the bytes kept in the wallet. One wallet, model and page serve most slots, and
 * request numbers and row counts carry over from slot to slot, so the slots depend on the order in
 * which they are declared. A wrapper around the real wallet lets a test make erasing fail. The
 * restart test runs two slots in child processes, told apart by an environment variable: with it
 * set, slots that rely on the shared wallet skip themselves.
 */
#include <qt/test/addrtestutil.h>
#include <qt/test/refusingwallet.h>
#include <qt/test/walletutil.h>

#include <key_io.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/qrimagewidget.h>
#include <qt/receivecoinsdialog.h>
#include <qt/receiverequestdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/walletmodel.h>
#include <univalue/univalue.h>
#include <wallet/walletconstants.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <qrencode.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Empty in a normal run. In the child runs of the restart test it holds the directory through
// which the two runs share their data.
constexpr const char* RESTART_DIR_VARIABLE{"QUENDAL_REQUEST_RESTART_DIR"};
QString RestartDir() { return qEnvironmentVariable(RESTART_DIR_VARIABLE); }

// The stored form, written out field by field.
void PutLE(std::string& out, uint64_t v, int bytes)
{
    // Least significant byte first: 42 in 8 bytes becomes 2a followed by seven zero bytes.
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
// Writes the length in front of the text, in one byte below 253 and otherwise as the marker 253
// with two bytes. A text of 300 bytes starts with fd 2c 01. Two bytes reach to 65535, which is
// enough for the texts used here.
void PutText(std::string& out, const std::string& text)
{
    if (text.size() < 253) {
        PutLE(out, text.size(), 1);
    } else {
        out += static_cast<char>(253);
        PutLE(out, text.size(), 2);
    }
    out += text;
}
// Builds the expected record without the program's own serialisation, so a change of the stored
// layout is caught and not mirrored. The four fixed fields at the front take 4 + 8 + 4 + 4 = 20
// bytes, so the length of the address is at offset 20.
std::string StoredForm(int64_t id, uint32_t secs, const std::string& address, const std::string& label, int64_t amount,
                       const std::string& message)
{
    std::string out;
    PutLE(out, 1, 4);
    PutLE(out, static_cast<uint64_t>(id), 8);
    PutLE(out, secs, 4);
    PutLE(out, 1, 4);
    PutText(out, address);
    PutText(out, label);
    PutLE(out, static_cast<uint64_t>(amount), 8);
    PutText(out, message);
    // The two empty texts still take a zero length byte each and are part of the compared record.
    PutText(out, "");
    PutText(out, "");
    return out;
}

// Qt's list of top-level windows also has hidden ones, so the visibility test leaves out dialogs
// that were closed but not yet deleted.
std::vector<ReceiveRequestDialog*> OpenRequestDialogs()
{
    std::vector<ReceiveRequestDialog*> out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<ReceiveRequestDialog*>(w); d && d->isVisible()) out.push_back(d);
    }
    return out;
}

void CloseRequestDialogs()
{
    for (ReceiveRequestDialog* d : OpenRequestDialogs()) d->close();
    // Objects marked with deleteLater are normally deleted when control returns to the event loop.
    // Delivering those events here makes the dialogs go now, before the page or the model is torn
    // down.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The warning names the missing widget, so a failure right after it can be traced to an object
// name that changed.
template <typename T>
T* Child(QWidget* w, const char* name)
{
    T* c{w->findChild<T*>(name)};
    if (!c) qWarning() << "no child" << name;
    return c;
}

} // namespace

class ReceiveTests : public QObject
{
    Q_OBJECT

    WalletTestFixture f;
    std::unique_ptr<WalletModel> model;
    // Does not own the wallet: it points into the object that model owns, and gives the tests
    // access to the stored records and to the switch for refusing erases.
    RefusingWallet* wallet{nullptr};
    std::unique_ptr<ReceiveCoinsDialog> page;

    RecentRequestsTableModel* requests() { return model->recentRequestsModel(); }
    QTableView* history() { return Child<QTableView>(page.get(), "recentRequestsView"); }

    //! Creates a request through the page's form, by keyboard.
    void createByKeyboard(const QString& label, const QString& amount, const QString& message)
    {
        auto* label_edit{Child<QLineEdit>(page.get(), "reqLabel")};
        label_edit->setFocus();
        QTest::keyClicks(label_edit, label);
        // Going on by Tab makes the test depend on the tab order: the amount field has to come
        // right after the label.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClicks(QApplication::focusWidget(), amount);
        Child<QLineEdit>(page.get(), "reqMessage")->setFocus();
        QTest::keyClicks(QApplication::focusWidget(), message);
        // Return in the message field submits the form; no button is clicked.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    }

    void startWallet(const std::vector<std::string>& args, fs::path datadir = {})
    {
        // The directory is passed by value and moved on. When left out it is an empty path.
        QVERIFY(f.start(args, std::move(datadir)));
        std::unique_ptr<interfaces::Wallet> real;
        // After a restart the node may already have loaded "recv" from its data directory. That
        // wallet is taken over; a new one is created only when there is none.
        for (auto& w : f.loader().getLoadedWallets()) {
            if (w->getName() == "recv") real = std::move(w);
        }
        if (!real) real = f.createWallet("recv");
        QVERIFY(real);
        auto refusing{std::make_unique<RefusingWallet>(std::move(real))};
        // Taken before ownership moves to the model. The move hands over the pointer and not the
        // object, so the address stays valid.
        wallet = refusing.get();
        model = f.makeModel(std::move(refusing));
        page = std::make_unique<ReceiveCoinsDialog>(f.style.get());
        page->attachWalletModel(model.get());
        page->show();
        // Keyboard input in these tests goes to QApplication::focusWidget(), which is null while
        // no window of the application is active.
        QApplication::setActiveWindow(page.get());
        QVERIFY(QTest::qWaitForWindowActive(page.get()));
    }

    void stopWallet()
    {
        // Torn down from the outside in: the dialogs and the page use the model, and the model
        // uses the node.
        CloseRequestDialogs();
        page.reset();
        model.reset();
        f.stop();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A child run starts its own wallet on the shared directory, inside the slot it was
        // started for.
        if (!RestartDir().isEmpty()) return;
        // New addresses default to taproot, which only a taproot key manager serves.
        startWallet({"-addresstype=bech32m"});
    }

    // In a child run the slot has normally stopped its wallet already, and this is then a second
    // call with page and model empty.
    void cleanupTestCase() { stopWallet(); }

    // Leaves request number 1 behind; the next slots count on that row.
    void enterCreatesARequest()
    {
        if (!RestartDir().isEmpty()) QSKIP("a run of its own inside the restart test");
        auto* type{Child<QComboBox>(page.get(), "addressType")};
        QCOMPARE(type->currentText(), QString("Bech32m (Taproot)"));
        // Picks a type other than the default, so that the address checked below proves that the
        // selection was used.
        type->setCurrentIndex(type->findText("Bech32 (SegWit)"));

        createByKeyboard("Coffee & cake", "1.5", "table 4");
        QCOMPARE(requests()->rowCount(), 1);
        const RequestHistoryEntry& entry{requests()->entryAt(0)};
        QCOMPARE(entry.id, int64_t{1});
        QCOMPARE(entry.recipient.label, QString("Coffee & cake"));
        // 1.5 coins of 100,000,000 units each.
        QCOMPARE(entry.recipient.amount, CAmount{150'000'000});
        QCOMPARE(entry.recipient.message, QString("table 4"));
        QVERIFY(std::holds_alternative<WitnessV0KeyHash>(ParseAddress(entry.recipient.address.toStdString())));
        // The label is also found in the address book, not just in the request history.
        QCOMPARE(model->addressTableModel()->labelOf(entry.recipient.address), QString("Coffee & cake"));
        // The form is empty again; the type stays.
        QVERIFY(Child<QLineEdit>(page.get(), "reqLabel")->text().isEmpty());
        QVERIFY(Child<QLineEdit>(page.get(), "reqMessage")->text().isEmpty());
        QCOMPARE(type->currentText(), QString("Bech32 (SegWit)"));

        const auto dialogs{OpenRequestDialogs()};
        QCOMPARE(dialogs.size(), size_t{1});
        ReceiveRequestDialog* dialog{dialogs[0]};
        QCOMPARE(dialog->windowTitle(), QString("Request payment to Coffee & cake"));
        const QString uri{GUIUtil::FormatPaymentUri(entry.recipient)};
        QVERIFY(uri.contains("&message="));
        // Target and text both escaped: the ampersands of the query read as entities.
        const QString escaped{GUIUtil::EscapeHtmlText(uri)};
        QCOMPARE(Child<QLabel>(dialog, "uri_content")->text(), "<a href=\"" + escaped + "\">" + escaped + "</a>");
        // Within the label the separator reads "&amp;message", so a bare "&message" would mean
        // that the escaping was left out.
        QVERIFY(!Child<QLabel>(dialog, "uri_content")->text().contains("&message"));
        QCOMPARE(Child<QLabel>(dialog, "address_content")->text(), entry.recipient.address);
        QCOMPARE(Child<QLabel>(dialog, "amount_content")->text(), QString("1.50000000 ZLTA"));
        QCOMPARE(Child<QLabel>(dialog, "wallet_content")->text(), QString("recv"));
        // isVisibleTo looks at whether the button was hidden itself, whatever the state of the
        // window around it.
        QVERIFY(!Child<QPushButton>(dialog, "btnVerify")->isVisibleTo(dialog));

        // The QR code's modules are libqrencode's for the URI.
        auto* qr{Child<QRImageWidget>(dialog, "qr_code")};
        const auto matrix{EncoderMatrix(uri)};
        QCOMPARE(ReadModules(qr->pixmap().toImage(), static_cast<int>(matrix.size()), 20), matrix);

        // The unit follows the options while the dialog is open.
        f.options->setData(f.options->index(OptionsModel::OptDisplayUnit, 0), QVariant::fromValue(QuendalUnit::mQDX));
        // The same 150,000,000 units at 100,000 per milli unit give 1500, now with five decimals.
        QCOMPARE(Child<QLabel>(dialog, "amount_content")->text(), QString("1500.00000 mZLTA"));
        QCOMPARE(requests()->headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Requested (mZLTA)"));
        // The options are shared by the slots, and later ones expect amounts in the whole unit
        // again.
        f.options->setData(f.options->index(OptionsModel::OptDisplayUnit, 0), QVariant::fromValue(QuendalUnit::QDX));

        // Copying from the dialog.
        QTest::mouseClick(Child<QPushButton>(dialog, "btnCopyURI"), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), uri);
        QTest::mouseClick(Child<QPushButton>(dialog, "btnCopyAddress"), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), entry.recipient.address);
        CloseRequestDialogs();
    }

    // The history's widths take effect with the model: the label and the
    // message share the room the window gives, the amount keeps its width;
    // the layout is kept for the next page.
    void historyColumns()
    {
        // A layout stored earlier would be restored and hide the default widths checked below.
        QSettings{}.remove("RecentRequestsViewHeaderState");
        auto fresh{std::make_unique<ReceiveCoinsDialog>(f.style.get())};
        fresh->attachWalletModel(model.get());
        fresh->resize(1200, 500);
        fresh->show();
        QVERIFY(QTest::qWaitForWindowExposed(fresh.get()));
        auto* table{Child<QTableView>(fresh.get(), "recentRequestsView")};
        QCOMPARE(table->columnWidth(RecentRequestsTableModel::Date), 130);
        QCOMPARE(table->columnWidth(RecentRequestsTableModel::Amount), 180);
        // Of the 1200 pixels the date and the amount take 130 + 180 = 310. The rest, about 890, is
        // shared by two columns at roughly 445 each less the frame, so 300 is a cautious lower
        // bound.
        const int label{table->columnWidth(RecentRequestsTableModel::Label)};
        QVERIFY2(label > 300, qPrintable(QString::number(label)));
        // An odd remainder cannot be halved evenly, hence the tolerance of one pixel.
        QVERIFY(qAbs(table->columnWidth(RecentRequestsTableModel::Message) - label) <= 1);
        table->setColumnWidth(RecentRequestsTableModel::Date, 150);
        // Destroying the page is what writes the layout, so it has to be gone before the settings
        // are read and the next page is made.
        fresh.reset();
        QVERIFY(QSettings{}.contains("RecentRequestsViewHeaderState"));
        ReceiveCoinsDialog again{f.style.get()};
        again.attachWalletModel(model.get());
        QCOMPARE(Child<QTableView>(&again, "recentRequestsView")->columnWidth(RecentRequestsTableModel::Date), 150);
        // Removed again so that the check after the unused page can tell whether that page wrote
        // anything.
        QSettings{}.remove("RecentRequestsViewHeaderState");
        // A page that never had a wallet keeps no layout.
        { ReceiveCoinsDialog unused{f.style.get()}; }
        QVERIFY(!QSettings{}.contains("RecentRequestsViewHeaderState"));
    }

    void escapeClearsAndKeepsThePage()
    {
        if (!RestartDir().isEmpty()) QSKIP("a run of its own inside the restart test");
        auto* label{Child<QLineEdit>(page.get(), "reqLabel")};
        label->setFocus();
        QTest::keyClicks(label, "half typed");
        // In a QDialog, Escape by default closes the window. Here it has to clear the form, leave
        // the page open and create no request.
        QTest::keyClick(label, Qt::Key_Escape);
        QVERIFY(label->text().isEmpty());
        QVERIFY(page->isVisible());
        QCOMPARE(requests()->rowCount(), 1);
    }

    void qrLimitAndPng_data()
    {
        QTest::addColumn<int>("length");
        // The two rows lie on either side of the limit: the longest URI that gets a code and the
        // first that does not.
        QTest::newRow("255 characters") << 255;
        QTest::newRow("256 characters") << 256;
    }
    void qrLimitAndPng()
    {
        if (!RestartDir().isEmpty()) QSKIP("a run of its own inside the restart test");
        QFETCH(int, length);
        SendCoinsRecipient info;
        info.address = QString::fromStdString(f.newAddress("recv"));
        // The first character brings the "message" parameter into the URI. From then on each "x"
        // adds exactly one character, so the loop meets the length without overshooting.
        info.message = "m";
        while (GUIUtil::FormatPaymentUri(info).size() < length) info.message += "x";
        const QString uri{GUIUtil::FormatPaymentUri(info)};
        QCOMPARE(uri.size(), length);

        ReceiveRequestDialog dialog;
        dialog.attachWalletModel(model.get());
        dialog.setRequestInfo(info);
        dialog.show();
        auto* qr{Child<QRImageWidget>(&dialog, "qr_code")};
        auto* save{Child<QPushButton>(&dialog, "btnSaveAs")};
        // Without amount and label only URI, address and wallet rows.
        QVERIFY(!Child<QLabel>(&dialog, "amount_tag")->isVisible());
        QVERIFY(!Child<QLabel>(&dialog, "label_content")->isVisible());
        QVERIFY(Child<QLabel>(&dialog, "message_content")->isVisible());
        // The 256 character row ends in this branch: no picture, the explanation in its place, and
        // nothing to save.
        if (length > MAX_QR_DATA_LENGTH) {
            QVERIFY(qr->pixmap().isNull());
            QCOMPARE(qr->text(), QString("Resulting URI too long, try to reduce the text for label / message."));
            QVERIFY(!save->isEnabled());
            return;
        }
        const auto matrix{EncoderMatrix(uri)};
        QVERIFY(!matrix.empty());
        QCOMPARE(ReadModules(qr->pixmap().toImage(), static_cast<int>(matrix.size()), 20), matrix);
        QVERIFY(save->isEnabled());

        QTemporaryDir dir;
        // Queued before the click because the click does not return until the file dialog is
        // closed.
        QTimer::singleShot(50, [&] {
            auto* files{qobject_cast<QFileDialog*>(QApplication::activeModalWidget())};
            if (!files) return;
            ChooseFile(files, dir.path(), "request");
            QMetaObject::invokeMethod(files, "accept");
        });
        QTest::mouseClick(save, Qt::LeftButton);
        QImage saved;
        QVERIFY(saved.load(dir.filePath("request.png"), "PNG"));
        QCOMPARE(saved.convertToFormat(QImage::Format_RGB32), qr->pixmap().toImage().convertToFormat(QImage::Format_RGB32));
    }

    void storedRecordsAreByteExact()
    {
        if (!RestartDir().isEmpty()) QSKIP("a run of its own inside the restart test");
        SendCoinsRecipient info;
        info.address = QString::fromStdString(f.newAddress("recv"));
        // Four characters but five bytes in UTF-8, so the record shows whether the length counts
        // bytes.
        info.label = QString::fromUtf8("Käse");
        info.amount = 42;
        info.message = QString(300, QChar('m')); // a three-byte length
        requests()->storeNewRequest(info);
        // New requests appear in row 0, as the history puts the newest first.
        const RequestHistoryEntry& entry{requests()->entryAt(0)};
        QCOMPARE(entry.id, int64_t{2});
        // The time is taken from the entry, since the clock may have moved on since it was stored.
        // The next check keeps it within a minute of now.
        const auto secs{static_cast<uint32_t>(entry.date.toSecsSinceEpoch())};
        QVERIFY(std::abs(int64_t{secs} - QDateTime::currentSecsSinceEpoch()) < 60);
        const std::string expected{StoredForm(2, secs, info.address.toStdString(), "K\xc3\xa4se", 42, std::string(300, 'm'))};
        const std::vector<std::string> stored{wallet->getReceiveRequests()};
        // Searched for and not expected at a position, so the order in which the wallet returns
        // its records does not matter.
        QVERIFY(std::find(stored.begin(), stored.end(), expected) != stored.end());

        // The display of that row.
        QCOMPARE(requests()->index(0, RecentRequestsTableModel::Amount).data().toString(), QString("0.00000042"));
        // 130 is Qt::AlignRight (2) combined with Qt::AlignVCenter (128).
        QCOMPARE(requests()->index(0, RecentRequestsTableModel::Amount).data(Qt::TextAlignmentRole).toInt(), 130);
        QCOMPARE(requests()->index(0, RecentRequestsTableModel::Label).data().toString(), QString::fromUtf8("Käse"));
    }

    // Adds request number 3 with nothing filled in. The placeholders belong to the display role;
    // the edit role gives the plain values, so the placeholder text is never taken for a label.
    void emptyRequestShowsPlaceholders()
    {
        if (!RestartDir().isEmpty()) QSKIP("a run of its own inside the restart test");
        Child<QPushButton>(page.get(), "receiveButton")->click();
        CloseRequestDialogs();
        QCOMPARE(requests()->entryAt(0).id, int64_t{3});
        const auto cell{[&](int column, int role) { return requests()->index(0, column).data(role).toString(); }};
        QCOMPARE(cell(RecentRequestsTableModel::Label, Qt::DisplayRole), QString("(no label)"));
        QCOMPARE(cell(RecentRequestsTableModel::Message, Qt::DisplayRole), QString("(no message)"));
        QCOMPARE(cell(RecentRequestsTableModel::Amount, Qt::DisplayRole), QString("(no amount requested)"));
        QVERIFY(cell(RecentRequestsTableModel::Label, Qt::EditRole).isEmpty());
        QVERIFY(cell(RecentRequestsTableModel::Message, Qt::EditRole).isEmpty());
        QCOMPARE(cell(RecentRequestsTableModel::Amount, Qt::EditRole), QString("0.00000000"));

        // Its context menu offers only the URI and the address.
        history()->clearSelection();
        // A single row is selected so that the menu has a definite request to work on.
        history()->selectRow(0);
        QStringList enabled;
        QTimer::singleShot(0, [&] {
            auto* menu{qobject_cast<QMenu*>(QApplication::activePopupWidget())};
            if (!menu) return;
            for (QAction* a : menu->actions()) {
                if (a->isEnabled()) enabled << a->text();
            }
            menu->close();
        });
        // Invoked by name, as the slot is not called directly from outside the page. The timer
        // above has to be queued first, since it is what closes the menu.
        QMetaObject::invokeMethod(page.get(), "showMenu", Q_ARG(QPoint, QPoint(1, 1)));
        QCOMPARE(enabled, (QStringList{"Copy &URI", "&Copy address"}));
    }

    void showAndRemoveSelectedRows()
    {
        if (!RestartDir().isEmpty()) QSKIP("a run of its own inside the restart test");
        // Rows 0 to 2 of four: the newest three after the date sort.
        QCOMPARE(requests()->rowCount(), 3);
        // The fourth request, again an empty one, so that one row is left over when three are
        // removed.
        Child<QPushButton>(page.get(), "receiveButton")->click();
        CloseRequestDialogs();
        QCOMPARE(requests()->rowCount(), 4);
        history()->clearSelection();
        history()->selectionModel()->select(QItemSelection(requests()->index(0, 0), requests()->index(2, 3)),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QVERIFY(Child<QPushButton>(page.get(), "showRequestButton")->isEnabled());
        QTest::mouseClick(Child<QPushButton>(page.get(), "showRequestButton"), Qt::LeftButton);
        // One dialog opens for each selected row, not one for the selection.
        QCOMPARE(OpenRequestDialogs().size(), size_t{3});
        CloseRequestDialogs();

        // Remembered before the removal, because the row moves from index 3 to index 0 once the
        // three above it are gone.
        const int64_t kept{requests()->entryAt(3).id};
        QTest::mouseClick(Child<QPushButton>(page.get(), "removeRequestButton"), Qt::LeftButton);
        QCOMPARE(requests()->rowCount(), 1);
        QCOMPARE(requests()->entryAt(0).id, kept);
        // The rows have to leave the wallet's store too; otherwise they would be back the next
        // time the history is loaded.
        QCOMPARE(wallet->getReceiveRequests().size(), size_t{1});
        QVERIFY(!Child<QPushButton>(page.get(), "removeRequestButton")->isEnabled());

        // Bounds: nothing is erased.
        QVERIFY(!requests()->removeRows(0, 0));
        // A range that starts before the first row is refused, and so is the next one, which asks
        // for two rows where one exists. A range that does not fit is not carried out in part.
        QVERIFY(!requests()->removeRows(-1, 1));
        QVERIFY(!requests()->removeRows(0, 2));
        QCOMPARE(wallet->getReceiveRequests().size(), size_t{1});
    }

    void refusedEraseDropsWhatWasErased()
    {
        if (!RestartDir().isEmpty()) QSKIP("a run of its own inside the restart test");
        // Three new requests join the one kept by the previous slot, which makes four rows.
        for (int i = 0; i < 3; ++i) {
            SendCoinsRecipient info;
            info.address = QString::fromStdString(f.newAddress("recv"));
            info.label = QString("r%1").arg(i);
            requests()->storeNewRequest(info);
        }
        QCOMPARE(requests()->rowCount(), 4);
        // With two erases allowed, the row at index 2 is the first one refused. It has to move up
        // to index 0 afterwards.
        const int64_t third{requests()->entryAt(2).id};
        wallet->request_erases_left = 2;
        // The call reports failure although two rows were erased. Model and wallet have to agree
        // on the two that remain, or the history would show requests that are no longer stored.
        QVERIFY(!requests()->removeRows(0, 3));
        wallet->request_erases_left.reset();
        // The two erased rows are gone; the refused one and the rest stay.
        QCOMPARE(requests()->rowCount(), 2);
        QCOMPARE(requests()->entryAt(0).id, third);
        QCOMPARE(wallet->getReceiveRequests().size(), size_t{2});
    }

    void undecodableRecordIsSkipped()
    {
        if (!RestartDir().isEmpty()) QSKIP("a run of its own inside the restart test");
        const AddressDestination dest{ParseAddress(f.newAddress("recv"))};
        // Three bytes are fewer than the first field alone needs, so reading fails at once.
        QVERIFY(wallet->putReceiveRequest(dest, "90", std::string("\x01\x00\x00", 3)));
        QVERIFY(wallet->putReceiveRequest(dest, "91", StoredForm(0, 1, "x", "", 0, ""))); // id 0: never shown
        std::string long_form{StoredForm(92, 1, "a", "", 0, "")};
        long_form.replace(20, 2, std::string("\xfd\x01\x00", 3)); // a non-canonical length for "a"
        QVERIFY(wallet->putReceiveRequest(dest, "92", long_form));
        // Extra bytes after a complete record do not make it unreadable: number 93 is loaded.
        QVERIFY(wallet->putReceiveRequest(dest, "93", StoredForm(93, 1, "ok", "", 0, "") + "trailing"));

        // Each call absorbs one warning, and the test fails if an announced one does not come.
        // Three of the four records are left out but two warnings are expected, because the one
        // with id 0 is dropped without this message.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("skipped a stored request that cannot be read"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("skipped a stored request that cannot be read"));
        // A second model on the same wallet reads the stored records when it is built. The page
        // keeps its own model, which does not learn of them.
        RecentRequestsTableModel loaded(model.get());
        QCOMPARE(loaded.rowCount(), 3); // the two earlier requests and id 93
        bool has93{false};
        for (int r = 0; r < loaded.rowCount(); ++r) has93 |= loaded.entryAt(r).id == 93;
        QVERIFY(has93);
        // The next number follows the highest loaded one.
        SendCoinsRecipient info;
        info.address = QString::fromStdString(f.newAddress("recv"));
        loaded.storeNewRequest(info);
        // 93 + 1 = 94: numbering goes on from the highest number loaded and does not fill the gaps
        // below it.
        QCOMPARE(loaded.entryAt(0).id, int64_t{94});
        for (const char* id : {"90", "91", "92", "93", "94"}) QVERIFY(wallet->putReceiveRequest(dest, id, ""));
        QVERIFY(wallet->putReceiveRequest(ParseAddress(info.address.toStdString()), "94", ""));
    }

    void addressTypesFollowTheKeyManagers()
    {
        if (!RestartDir().isEmpty()) QSKIP("a run of its own inside the restart test");
        // A blank wallet given every descriptor of "recv" but the taproot ones.
        std::string error;
        auto blank_wallet{f.createWallet("notaproot", {}, wallet::WALLET_FLAG_BLANK, &error)};
        QVERIFY2(blank_wallet, error.c_str());
        const auto blank{f.makeModel(std::move(blank_wallet))};
        ReceiveCoinsDialog other(f.style.get());
        other.attachWalletModel(blank.get());
        auto* receive{Child<QPushButton>(&other, "receiveButton")};
        QVERIFY(!receive->isEnabled()); // no key manager at all yet

        UniValue imports{UniValue::VARR};
        // The "true" asks for the descriptors with their private keys, which a wallet that is to
        // create and sign for its own addresses needs.
        const UniValue listed{f.rpc("listdescriptors", {"true"}, "recv")};
        for (const UniValue& d : listed.at_key("descriptors").element_values()) {
            // Taproot descriptors are written as tr(...), so the prefix is enough to leave them
            // out.
            if (d.at_key("desc").get_str().starts_with("tr(")) continue;
            UniValue item{UniValue::VOBJ};
            item.append_member("desc", d.at_key("desc"));
            // Only active descriptors are used to hand out new addresses; without this the wallet
            // could still not receive.
            item.append_member("active", true);
            item.append_member("internal", d.at_key("internal"));
            // No scan of old blocks is needed, as the test is about address types and not about
            // coins.
            item.append_member("timestamp", "now");
            imports.append(item);
        }
        const UniValue result{f.rpc("importdescriptors", {imports.serialize()}, "notaproot")};
        for (const UniValue& r : result.element_values()) QVERIFY(r.at_key("success").as_bool());
        // The open page has to notice the new key managers by itself, without being attached
        // again, so the button is waited for.
        QVERIFY(WaitFor([&] { return receive->isEnabled(); }));
        QVERIFY(!blank->walletInterface().hasTaprootReceiving());

        // A fresh page: three types, and legacy chosen since the taproot default is not offered.
        ReceiveCoinsDialog fresh(f.style.get());
        fresh.attachWalletModel(blank.get());
        auto* types{Child<QComboBox>(&fresh, "addressType")};
        // The page of the "recv" wallet offers four types; the missing one here is taproot.
        QCOMPARE(types->count(), 3);
        QCOMPARE(types->findText("Bech32m (Taproot)"), -1);
        QCOMPARE(types->currentText(), QString("Base58 (Legacy)"));
        QCOMPARE(types->itemData(2, Qt::ToolTipRole).toString(),
                 QString("Generates a native segwit address (BIP-173). Some old wallets don't support it."));
        // The other page still has its taproot entry, so the choice depends on the wallet attached
        // to a page.
        QCOMPARE(Child<QComboBox>(page.get(), "addressType")->count(), 4);
    }

    // Runs the two slots below one after the other, each in a process of its own, so nothing held
    // in memory can carry the requests over; they have to come from the disk.
    void requestsSurviveARestart()
    {
        if (!RestartDir().isEmpty()) QSKIP("a run of its own inside the restart test");
        const QString dir{QString::fromStdString(fs::PathToUtf8(TestTempDir() / "request-restart"))};
        QVERIFY(QDir{}.mkpath(dir));
        const std::vector<std::string> env{std::string{RESTART_DIR_VARIABLE} + "=" + dir.toStdString()};
        QCOMPARE(RunTestInChild("ReceiveTests", "storeThenStop", env), 0);
        QCOMPARE(RunTestInChild("ReceiveTests", "readAfterRestart", env), 0);
        // A skipped slot also ends with exit code 0. The file is created at the end of the second
        // run and proves that its checks were really carried out.
        QFile done(dir + "/read-back");
        QVERIFY(done.exists());
    }

    void storeThenStop()
    {
        if (RestartDir().isEmpty()) QSKIP("runs as the first run of requestsSurviveARestart");
        // Both runs use this same path, which is how the second one finds the wallet of the first.
        startWallet({}, fs::PathFromUtf8(RestartDir().toStdString()) / "datadir");
        createByKeyboard("first", "0.25", "one");
        createByKeyboard("second", "", "");
        QCOMPARE(requests()->rowCount(), 2);
        QFile out(RestartDir() + "/stored");
        QVERIFY(out.open(QIODevice::WriteOnly));
        // One record per line in hex, because the raw bytes may themselves contain a newline.
        for (const std::string& s : wallet->getReceiveRequests()) out.write(QByteArray::fromStdString(s).toHex() + "\n");
        out.close();
        // The node is shut down in order before the process ends, so the second run opens what a
        // normal stop leaves behind.
        stopWallet();
    }

    void readAfterRestart()
    {
        if (RestartDir().isEmpty()) QSKIP("runs as the second run of requestsSurviveARestart");
        startWallet({}, fs::PathFromUtf8(RestartDir().toStdString()) / "datadir");
        QFile in(RestartDir() + "/stored");
        QVERIFY(in.open(QIODevice::ReadOnly));
        QStringList before;
        // The file ends in a newline, so the split gives an empty last piece, which is not a
        // record.
        for (const QByteArray& line : in.readAll().split('\n')) {
            if (!line.isEmpty()) before << line;
        }
        QStringList after;
        for (const std::string& s : wallet->getReceiveRequests()) after << QByteArray::fromStdString(s).toHex();
        // Compares the bytes and also the order in which the wallet returns the records.
        QCOMPARE(after, before);
        QCOMPARE(requests()->rowCount(), 2);
        // Sorted by date, newest first; equal seconds fall back to no order, so look by label.
        QStringList labels{requests()->entryAt(0).recipient.label, requests()->entryAt(1).recipient.label};
        labels.sort();
        QCOMPARE(labels, (QStringList{"first", "second"}));
        for (int r = 0; r < 2; ++r) {
            const RequestHistoryEntry& e{requests()->entryAt(r)};
            // 0.25 coins are 25,000,000 units. The request typed without an amount comes back as
            // 0.
            QCOMPARE(e.recipient.amount, e.recipient.label == "first" ? CAmount{25'000'000} : CAmount{0});
        }
        createByKeyboard("third", "", "");
        // The two loaded requests have the numbers 1 and 2, so the count goes on and does not
        // start over.
        QCOMPARE(requests()->entryAt(0).id, int64_t{3});
        QFile done(RestartDir() + "/read-back");
        // Opening for writing creates the file, and its existence is all that counts. A failed
        // check above returns earlier, so it appears only after they have passed.
        QVERIFY(done.open(QIODevice::WriteOnly));
        stopWallet();
    }
};

QUENDAL_QT_TEST(ReceiveTests);
#include "receive_tests.moc"
