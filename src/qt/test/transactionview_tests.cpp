/*
 * Drives the history page as a user would, against one wallet whose node runs in the same process.
 * The setup sends three payments around today's midnight, and the tests then check date, type,
 * text and amount filters, the CSV export, the column layout, the context menu, the detail dialogs
 * and a fee bump. The view, its wallet model and the three txids are shared by the tests, so each
 * has to leave the view as it found it. Calls that block in a dialog are answered by a polling
 * timer, which must be armed before the call.
 */
#include <qt/test/txtestutil.h>

#include <node/interface_ui.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletmodel.h>

#include <QAbstractButton>
#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <functional>
#include <optional>
#include <set>

namespace {

using Model = TransactionTableModel;

//! The txids the view shows, among those asked about.
std::set<std::string> ShownOf(const QTableView& table, const std::set<std::string>& among)
{
    std::set<std::string> shown;
    const QAbstractItemModel& m{*table.model()};
    // Goes through the rows left after filtering, as the table's own model is asked. Txids outside
    // the given set are skipped, so mined rows never disturb a comparison, and a transaction with
    // several rows counts once.
    for (int r = 0; r < m.rowCount(); ++r) {
        const std::string txid{m.index(r, 0).data(Model::TxIdRole).toString().toStdString()};
        if (among.count(txid)) shown.insert(txid);
    }
    return shown;
}

//! Answers the next file dialog with path, from the event loop.
void AnswerFileDialog(const QString& path, std::function<void()> before_accept = {})
{
    // The timer has no parent and outlives this function; it deletes itself once it has answered.
    // Arm it before the call that opens the dialog, since that call does not return until the
    // dialog is closed.
    auto* timer{new QTimer};
    // Path and callback are captured by value because the function has returned by the first tick.
    // Whatever the callback itself refers to must still exist when the dialog is accepted.
    QObject::connect(timer, &QTimer::timeout, [timer, path, before_accept] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog{qobject_cast<QFileDialog*>(w)};
            if (!dialog || !dialog->isVisible()) continue;
            // Typed into the name field, as a user would, once the dialog has settled.
            auto* name{dialog->findChild<QLineEdit*>("fileNameEdit")};
            // Returning without deleting the timer means another try 50 ms later.
            if (!name) return;
            name->setText(path);
            // Runs with the name already typed but before the dialog closes, so anything it sets
            // up is in force when the caller starts writing the file.
            if (before_accept) before_accept();
            // Called by name because QFileDialog::accept is protected.
            QMetaObject::invokeMethod(dialog, "accept");
            timer->deleteLater();
            return;
        }
    });
    timer->start(50);
}

//! Presses the enabled "Send" answer of the next modal box, from the event loop.
void ConfirmNextBox()
{
    auto* timer{new QTimer};
    QObject::connect(timer, &QTimer::timeout, [timer] {
        // With no modal widget open the cast yields null, and the timer keeps polling.
        auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())};
        if (!box) return;
        for (QAbstractButton* b : box->buttons()) {
            // A box whose button is still disabled is left alone and looked at again 100 ms later,
            // so an answer that becomes available only after a delay is still pressed.
            if (box->buttonRole(b) == QMessageBox::YesRole && b->isEnabled()) {
                b->click();
                timer->deleteLater();
                return;
            }
        }
    });
    timer->start(100);
}

QString AmountText(qint64 amount)
{
    // The sign is split off first, because integer division would lose it for amounts under one
    // coin: -50'000'000 gives 0 and 50'000'000, printed as "-0.50000000". The remainder is padded
    // with zeros to eight digits, so 300'000'141 prints as "3.00000141".
    const qint64 a{amount < 0 ? -amount : amount};
    return QString("%1%2.%3").arg(amount < 0 ? "-" : "").arg(a / 100'000'000).arg(a % 100'000'000, 8, 10, QChar('0'));
}

} // namespace

/** The history page over a wallet of a node in this process. */
class TransactionViewTests : public QObject
{
    Q_OBJECT

    TxTestFixture m_fixture;
    // Declared before the view so that it is destroyed after it: the view is attached to this
    // model.
    std::unique_ptr<WalletModel> m_alice;
    std::unique_ptr<TransactionView> m_view;
    // Owned by m_view, so it dangles once the view is reset.
    QTableView* m_table{nullptr};
    //! Sent just before, at and just after today's midnight.
    std::string m_before, m_midnight, m_after;

    // Finds the widget by its object name, so the strings used in the tests must follow a rename
    // in the view. The result is null if nothing matches.
    QComboBox* combo(const char* name) { return m_view->findChild<QComboBox*>(name); }
    QLineEdit* field(const char* name) { return m_view->findChild<QLineEdit*>(name); }
    std::set<std::string> shown() { return ShownOf(*m_table, {m_before, m_midnight, m_after}); }

private Q_SLOTS:
    // Qt Test runs this once before the tests, which then run in the order they are declared.
    void initTestCase()
    {
        QVERIFY(m_fixture.start());
        m_alice = m_fixture.makeModel(m_fixture.createWallet("alice"));
        m_fixture.fund("alice");
        // These blocks also pay the wallet. No block is mined after the payments below, so they
        // stay unconfirmed, which the export, details and fee bump tests need.
        m_fixture.mine(4, m_fixture.newAddress("alice"));
        const qint64 midnight{GUIUtil::DayStart(QDate::currentDate()).toSecsSinceEpoch()};
        // Oldest first, 30 seconds either side of midnight. The loop's n ties each payment to an
        // address and an amount: m_before pays 1.0 to address 1, m_midnight 2.0 to address 2 and
        // m_after 3.0 to address 3. The search, amount and export tests rely on that pairing.
        const std::pair<std::string*, qint64> sends[]{{&m_before, midnight - 30}, {&m_midnight, midnight}, {&m_after, midnight + 30}};
        int n{1};
        for (const auto& [txid, time] : sends) {
            // Has to come before the send, which takes its time from the mocked clock.
            m_fixture.rpc("setmocktime", {std::to_string(time)});
            *txid = m_fixture.rpc("sendtoaddress", {OutsideAddress(n), std::to_string(n) + ".0", "", "", "false", "true"}, "alice").get_str();
            ++n;
        }
        m_fixture.rpc("setmocktime", {"0"});
        // Four entries between the bars: two blank, one real URL and one that is no URL. Only the
        // real one may end up in the context menu, under its host name.
        m_fixture.options->setData(m_fixture.options->index(OptionsModel::OptThirdPartyTxUrls, 0),
                                   " |   |https://explorer.example/tx/%s|not a url");
        m_view = std::make_unique<TransactionView>(m_fixture.style.get());
        m_view->attachWalletModel(m_alice.get());
        m_view->resize(1000, 600);
        m_view->show();
        m_table = m_view->findChild<QTableView*>("transactionView");
        QVERIFY(m_table);
        // The rows need not be there as soon as the view is shown, so the tests start only once
        // all three payments are listed.
        QVERIFY(WaitFor([&] { return shown().size() == 3; }));
    }

    void cleanupTestCase()
    {
        // The view goes first, then the model it uses, then the node beneath both.
        m_view.reset();
        m_alice.reset();
        m_fixture.stop();
    }

    // Qt Test calls this after each test function, so every test starts with all rows showing.
    void cleanup()
    {
        // The index and the filter are both reset, because the tests call chooseDate and
        // chooseType directly, without going through the boxes.
        combo("dateFilter")->setCurrentIndex(0);
        m_view->chooseDate(0);
        combo("typeFilter")->setCurrentIndex(0);
        m_view->chooseType(0);
        field("searchField")->clear();
        field("minAmountField")->clear();
        // Longer than the 200 ms typing delay, so a pending re-filter cannot fire in the middle of
        // the next test.
        QTest::qWait(300);
    }

    // Both bounds are inclusive: a payment made at midnight is today's and
    // also ends a range that closes the day before.
    void datesAroundMidnight()
    {
        // Looked up by the value stored with the entry, so the test does not depend on the order
        // of the list.
        const int today{combo("dateFilter")->findData(TransactionView::Today)};
        m_view->chooseDate(today);
        QCOMPARE(shown(), (std::set{m_midnight, m_after}));
        auto* from{m_view->findChild<QDateTimeEdit*>("dateFrom")};
        auto* to{m_view->findChild<QDateTimeEdit*>("dateTo")};
        // isVisibleTo asks whether the frame itself is hidden inside the view, whatever the state
        // of the window.
        QVERIFY(!m_view->findChild<QFrame*>("dateRangeFrame")->isVisibleTo(m_view.get()));
        m_view->chooseDate(combo("dateFilter")->findData(TransactionView::Range));
        QVERIFY(m_view->findChild<QFrame*>("dateRangeFrame")->isVisibleTo(m_view.get()));
        const QDate yesterday{QDate::currentDate().addDays(-1)};
        // Date changes filter at once, unlike the typed fields, so no wait is needed. With both
        // ends on yesterday the range closes at today's midnight: the payment 30 seconds earlier
        // and the one at midnight are in, the one 30 seconds later is out.
        from->setDate(yesterday);
        to->setDate(yesterday);
        QCOMPARE(shown(), (std::set{m_before, m_midnight}));
        from->setDate(QDate::currentDate());
        to->setDate(QDate::currentDate());
        QCOMPARE(shown(), (std::set{m_midnight, m_after}));
        m_view->chooseDate(0);
        QVERIFY(!m_view->findChild<QFrame*>("dateRangeFrame")->isVisibleTo(m_view.get()));
        QCOMPARE(shown().size(), size_t{3});
    }

    // Typing re-filters once, after the field has been still for 200 ms.
    void searchTypeAndMinimum()
    {
        // The model behind the table is the filtered one, so its row count is the number of rows
        // on show.
        const QAbstractItemModel& shown_rows{*m_table->model()};
        const int all{shown_rows.rowCount()};
        const QString address{QString::fromStdString(OutsideAddress(2))};
        // The last twelve characters in upper case check that part of an address is enough and
        // that case does not matter.
        QTest::keyClicks(field("searchField"), address.right(12).toUpper());
        // No time has passed for the delay to run out, so the filter must not have been applied
        // yet.
        QCOMPARE(shown_rows.rowCount(), all);
        QTest::qWait(350);
        QCOMPARE(shown_rows.rowCount(), 1);
        QCOMPARE(shown(), (std::set{m_midnight}));
        field("searchField")->clear();
        QTest::qWait(300);
        QCOMPARE(shown_rows.rowCount(), all);

        // Gives the one type on show, or -1 if the number of distinct types differs from
        // type_count. An empty table also gives -1 for a count of 1, so begin() is never read from
        // an empty set; type_count must therefore be at least 1.
        const auto only = [&](int type_count) {
            std::set<int> types;
            for (int r = 0; r < shown_rows.rowCount(); ++r) types.insert(shown_rows.index(r, 0).data(Model::TypeRole).toInt());
            return static_cast<int>(types.size()) == type_count ? *types.begin() : -1;
        };
        m_view->chooseType(combo("typeFilter")->findText("Sent to"));
        QCOMPARE(shown_rows.rowCount(), 3);
        QCOMPARE(only(1), static_cast<int>(TransactionRecordType::SentToAddress));
        m_view->chooseType(combo("typeFilter")->findText("Mined"));
        // Besides the three payments the wallet holds nothing but mined rows.
        QCOMPARE(shown_rows.rowCount(), all - 3);
        QCOMPARE(only(1), static_cast<int>(TransactionRecordType::Mined));
        m_view->chooseType(combo("typeFilter")->findText("All"));
        QCOMPARE(shown_rows.rowCount(), all);

        // By the absolute amount: 2.5 lets the payment of 3 and the coinbases through.
        QTest::keyClicks(field("minAmountField"), "2.5");
        QTest::qWait(350);
        QCOMPARE(shown(), (std::set{m_after}));
        // Only the payments of 1.0 and 2.0 fall below the minimum. Payments have negative amounts,
        // so a signed comparison would drop the 3.0 one too.
        QCOMPARE(shown_rows.rowCount(), all - 2);
        // Accepted by the field but no amount: no minimum.
        field("minAmountField")->setText("1e5");
        QTest::qWait(350);
        QCOMPARE(shown_rows.rowCount(), all);
    }

    void exportShownRows()
    {
        // Narrows the export to one row, so the whole file can be compared.
        QTest::keyClicks(field("searchField"), QString::fromStdString(OutsideAddress(3)));
        QTest::qWait(350);
        QCOMPARE(m_table->model()->rowCount(), 1);
        const QString path{QString::fromStdString(fs::PathToUtf8(TestTempDir() / "history.csv"))};
        QSignalSpy messages{m_view.get(), &TransactionView::message};
        AnswerFileDialog(path);
        m_view->exportClicked();
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.at(0).at(0).toString(), QString("Exporting Successful"));
        QCOMPARE(messages.at(0).at(1).toString(), "The transaction history was successfully saved to " + path + ".");
        QCOMPARE(messages.at(0).at(2).toUInt(), 0u);

        // Dropping the point turns the fee into the smallest unit, provided the text has eight
        // decimals: "-0.00000141" becomes -141. Added to -300'000'000 below, that makes
        // -300'000'141, exported as "-3.00000141".
        std::string fee{m_fixture.rpc("gettransaction", {m_after}, "alice").find_member("fee").raw_text()};
        std::erase(fee, '.');
        // m_after was sent 30 seconds after midnight, which fixes the time part.
        const QString date{QDate::currentDate().toString("yyyy-MM-dd") + "T00:00:30.000"};
        const QString expected{"\"Confirmed\",\"Date\",\"Type\",\"Label\",\"Address\",\"Amount (ZLTA)\",\"ID\"\n"
                               "\"false\",\"" + date + "\",\"Sent to\",\"\",\"" + QString::fromStdString(OutsideAddress(3)) +
                               "\",\"" + AmountText(-300'000'000 + std::stoll(fee)) + "\",\"" +
                               QString::fromStdString(m_after) + "\"\n"};
        QFile file{path};
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), expected);

        // A long name the folder takes, 240 bytes, is saved as well.
        const QString long_name{QString::fromStdString(fs::PathToUtf8(TestTempDir())) + "/" + QString(236, 'h') + ".csv"};
        AnswerFileDialog(long_name);
        m_view->exportClicked();
        QCOMPARE(messages.count(), 2);
        QCOMPARE(messages.at(1).at(0).toString(), QString("Exporting Successful"));
        QFile long_file{long_name};
        QVERIFY(long_file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(long_file.readAll()), expected);

        // The whole history to a full disk: told, and no file left.
        field("searchField")->clear();
        QTest::qWait(350);
        QVERIFY(m_table->model()->rowCount() > 1);
        const QString full{QString::fromStdString(fs::PathToUtf8(TestTempDir() / "history-full.csv"))};
        // Only from the choice of the name on: the node in this process writes too.
        std::optional<FailingFileWrites> full_disk;
        // The optional is filled from inside the dialog, while exportClicked is still running, and
        // it outlives that call.
        AnswerFileDialog(full, [&full_disk] { full_disk.emplace(); });
        m_view->exportClicked();
        // Shows that the callback ran and the failure was in force; otherwise the checks below
        // could pass or fail for another reason.
        QVERIFY(full_disk && full_disk->active());
        // Lifted before anything else happens, so the node can write again.
        full_disk.reset();
        QCOMPARE(messages.count(), 3);
        QCOMPARE(messages.at(2).at(0).toString(), QString("Exporting Failed"));
        QCOMPARE(messages.at(2).at(1).toString(), "There was an error trying to save the transaction history to " + full + ".");
        QCOMPARE(messages.at(2).at(2).toUInt(), unsigned{NodeUiSignals::StyleError});
        QVERIFY(!QFile::exists(full));
    }

    // The default widths take effect with the model; a saved layout wins
    // over them, and a view that never had a model saves none.
    void headerLayout()
    {
        const std::pair<int, int> defaults[]{{Model::StatusColumn, 30}, {Model::TypeColumn, 113}};
        for (const auto& [column, width] : defaults) QCOMPARE(m_table->columnWidth(column), width);
        // At least 120, and a date fits on one line.
        const QString date{GUIUtil::FormatDateTime(QDateTime(QDate(2026, 12, 28), QTime(22, 55)))};
        QVERIFY(m_table->columnWidth(Model::DateColumn) >= 120);
        QVERIFY(m_table->columnWidth(Model::DateColumn) > m_table->fontMetrics().horizontalAdvance(date) + 6);
        // The labels and addresses take the room that is left, not the amounts.
        QVERIFY(!m_table->horizontalHeader()->stretchLastSection());
        QCOMPARE(m_table->horizontalHeader()->sectionResizeMode(Model::AddressColumn), QHeaderView::Stretch);
        QVERIFY(m_table->columnWidth(Model::AmountColumn) >= 120);
        const int address_before{m_table->columnWidth(Model::AddressColumn)};
        // Prints the measured width on failure.
        QVERIFY2(address_before > 2 * m_table->columnWidth(Model::AmountColumn), qPrintable(QString::number(address_before)));
        m_view->resize(1200, 600);
        // Of the 200 extra pixels at least 150 must go to the address column. The layout may
        // settle later, hence the wait.
        QVERIFY(WaitFor([&] { return m_table->columnWidth(Model::AddressColumn) >= address_before + 150; }));
        m_view->resize(1000, 600);
        {
            // This view lives only in its block: its changed date column is saved when it goes.
            // The unused view that follows has no model and must not overwrite that layout, so the
            // third view has to find 177 again.
            TransactionView view{m_fixture.style.get()};
            view.attachWalletModel(m_alice.get());
            view.findChild<QTableView*>("transactionView")->setColumnWidth(Model::DateColumn, 177);
        }
        { TransactionView unused{m_fixture.style.get()}; }
        TransactionView view{m_fixture.style.get()};
        view.attachWalletModel(m_alice.get());
        auto* table{view.findChild<QTableView*>("transactionView")};
        QCOMPARE(table->columnWidth(Model::DateColumn), 177);
        QCOMPARE(table->columnWidth(Model::TypeColumn), 113);
        QCOMPARE(table->horizontalHeader()->sortIndicatorSection(), int{Model::DateColumn});
        QSettings{}.remove("TransactionViewHeaderState-2025");
    }

    void contextMenuEntries()
    {
        auto* menu{m_view->findChild<QMenu*>("contextMenu")};
        QStringList texts;
        int separators{0};
        for (QAction* a : menu->actions()) {
            if (a->isSeparator()) ++separators;
            else texts << a->text();
        }
        // The order counts as well as the texts. The last entry comes from the URL set in
        // initTestCase.
        QCOMPARE(texts, (QStringList{"&Copy address", "Copy &label", "Copy &amount", "Copy transaction &ID",
                                     "Copy &raw transaction", "Copy full transaction &details", "&Show transaction details",
                                     "Increase transaction &fee", "A&bandon transaction", "&Edit address label",
                                     "Show in explorer.example"}));
        QCOMPARE(separators, 2);

        // Copies of the selected row.
        m_view->focusTransaction(TxTestFixture::ParseTxidText(m_after));
        // Empties the clipboard so that text left from earlier cannot satisfy the first
        // comparison.
        QApplication::clipboard()->clear();
        for (const auto& [entry, text] : {std::pair{"Copy transaction &ID", QString::fromStdString(m_after)},
                                          std::pair{"&Copy address", QString::fromStdString(OutsideAddress(3))}}) {
            for (QAction* a : menu->actions()) {
                if (a->text() == entry) a->trigger();
            }
            QCOMPARE(QApplication::clipboard()->text(), text);
        }
        QTest::keyClick(m_table, Qt::Key_C, Qt::ControlModifier);
        // Only the middle of the copied line is compared, since the time before it and the amount
        // after it are not the point here. A missing label reads "(no label)" here but is an empty
        // field in the CSV export.
        QVERIFY(QApplication::clipboard()->text().contains(" Unconfirmed. Sent to (no label) "));
    }

    void detailsDialogsCloseWhenDisabled()
    {
        // The second dialog is opened while the first is still up, so showDetails must return
        // without waiting for its dialog to close.
        m_view->focusTransaction(TxTestFixture::ParseTxidText(m_before));
        QMetaObject::invokeMethod(m_view.get(), "showDetails");
        m_view->focusTransaction(TxTestFixture::ParseTxidText(m_midnight));
        QMetaObject::invokeMethod(m_view.get(), "showDetails");
        // Closed dialogs may still exist as hidden widgets, so only visible ones count. The titles
        // are sorted because topLevelWidgets promises no order.
        const auto dialogs = [] {
            QStringList titles;
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (qobject_cast<TransactionDescDialog*>(w) && w->isVisible()) titles << w->windowTitle();
            }
            titles.sort();
            return titles;
        };
        QStringList expected{"Details for " + QString::fromStdString(m_before), "Details for " + QString::fromStdString(m_midnight)};
        expected.sort();
        QCOMPARE(dialogs(), expected);
        TransactionDescDialog* dialog{nullptr};
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // Either dialog will do, as both payments have the same status.
            if (auto* d{qobject_cast<TransactionDescDialog*>(w)}) dialog = d;
        }
        QVERIFY(dialog);
        QVERIFY(dialog->findChild<QTextEdit*>("detailText")->toPlainText().contains("Status: 0/unconfirmed, in memory pool"));
        m_view->setEnabled(false);
        QVERIFY(WaitFor([&] { return dialogs().isEmpty(); }));
        // The view is shared, so it has to be usable again for the next test.
        m_view->setEnabled(true);
    }

    // A fee bump selects the replacement's rows.
    void feeBumpSelectsReplacement()
    {
        // Stays last, because it replaces m_after and so changes the payments that the other tests
        // search for and count.
        m_view->focusTransaction(TxTestFixture::ParseTxidText(m_after));
        QSignalSpy bumped{m_view.get(), &TransactionView::bumpedFee};
        // Armed first, because trigger() returns only after the box has been answered; the signal
        // is counted right after it.
        ConfirmNextBox();
        m_view->findChild<QAction*>("bumpFeeAction")->trigger();
        QCOMPARE(bumped.count(), 1);
        const std::string replacement{bumped.at(0).at(0).value<Txid>().ToHexString()};
        QCOMPARE(m_fixture.rpc("gettransaction", {m_after}, "alice").find_member("replaced_by_txid").get_str(), replacement);
        // The selection may follow the signal with some delay. The size is checked first, so
        // selected[0] is read only when there is exactly one row.
        QVERIFY(WaitFor([&] {
            const QModelIndexList selected{m_table->selectionModel()->selectedRows(0)};
            return selected.size() == 1 && selected[0].data(Model::TxIdRole).toString().toStdString() == replacement;
        }));
    }
};

// The class is defined in a source file, so the generated moc code has to be included here, after
// the definition.
QUENDAL_QT_TEST(TransactionViewTests);
#include "transactionview_tests.moc"
