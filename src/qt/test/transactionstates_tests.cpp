/*
 * Runs a node with two wallets and checks what the transaction history shows for real
 * transactions: rows, sort keys, states, labels, the context menu and the details document.
 * initTestCase() starts the node, creates a model per wallet and lets BuildScenario() fill m_s
 * with the ids that the slots look up. The slots share this chain and run in the order of
 * declaration. One stores a transaction that a later one reads, and the last two mine blocks and
 * invalidate one. Expected depths hold only at their place in that order, so a block mined earlier
 * would break them.
 */
#include <qt/test/txtestutil.h>

#include <interfaces/node.h>
#include <qt/transactiondesc.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletmodel.h>
#include <key_io.h>
#include <logging/logging.h>
#include <tinyformat/tinyformat.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QTableView>
#include <QRegularExpression>
#include <QTest>

namespace {

using Model = TransactionTableModel;
using Type = TransactionRecordType;
using State = TransactionRecordState;

constexpr qint64 COIN_{100'000'000};

// The model hands out type and state as integers inside a QVariant, so the enums are converted
// before comparing.
int T(Type t) { return static_cast<int>(t); }
int S(State s) { return static_cast<int>(s); }

//! The fee of a wallet transaction, a negative amount as the wallet reports it.
qint64 FeeOf(TxTestFixture& f, const std::string& txid)
{
    // The amount is read as the JSON number's raw text, which avoids rounding through a double.
    // Dropping the point turns "-0.00001410" into "-000001410", which parses as -1410. This relies
    // on the number being written with all eight decimals.
    std::string fee{f.rpc("gettransaction", {txid}, "alice").find_member("fee").raw_text()};
    std::erase(fee, '.');
    return std::stoll(fee);
}

// One transaction can have several rows; they are returned in the model's own order, and rows()
// relies on that to tell the first payee from the second. An unknown id gives an empty list.
std::vector<int> RowsOf(const Model& model, const std::string& txid)
{
    std::vector<int> rows;
    for (int r = 0; r < model.rowCount(); ++r) {
        if (model.index(r, 0).data(Model::TxIdRole).toString().toStdString() == txid) rows.push_back(r);
    }
    return rows;
}

qint64 Amount(const Model& model, int row) { return model.index(row, 0).data(Model::AmountRole).toLongLong(); }
QString SortKey(const Model& model, int row) { return model.index(row, Model::StatusColumn).data(Qt::EditRole).toString(); }

} // namespace

/** Rows and display states of real transactions: a node run without
 *  broadcasting by the wallet (so that a transaction can be abandoned), a
 *  peer that mines a double spend, and two wallets signing one payment. */
class TransactionStatesTests : public QObject
{
    Q_OBJECT

    TxTestFixture m_fixture;
    // The models are declared after the fixture and members are destroyed in reverse order, so the
    // models go first even if cleanupTestCase() has not run.
    std::unique_ptr<WalletModel> m_alice;
    std::unique_ptr<WalletModel> m_bob;
    // Filled once in initTestCase(). The table in states() keeps references to its strings, so
    // they must not be replaced while that slot runs.
    TxScenario m_s;
    std::string m_incoming; //!< Alice to Bob, in the pool

    Model& alice() { return *m_alice->transactionTableModel(); }

    //! Waits until the row's state is the given one, the wallet having caught up.
    bool waitState(const std::string& txid, Type type, State state)
    {
        // The row is looked up again at every poll, since it may be missing at first or move when
        // others are inserted. The check for a negative row comes first so that the model is not
        // asked about it.
        return WaitFor([&] {
            const int row{RowOf(alice(), txid, T(type))};
            return row >= 0 && alice().index(row, 0).data(Model::StatusRole).toInt() == S(state);
        });
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_fixture.start({"-walletbroadcast=0"}));
        m_alice = m_fixture.makeModel(m_fixture.createWallet("alice"));
        m_bob = m_fixture.makeModel(m_fixture.createWallet("bob"));
        m_alice->startPollBalance();
        m_bob->startPollBalance();
        // RPC errors are thrown as UniValue, which std::exception does not cover, so they need a
        // handler of their own for the message to reach the test log.
        try {
            QVERIFY(BuildScenario(m_fixture, m_s));
        } catch (const UniValue& e) {
            QFAIL(e.serialize().c_str());
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        QVERIFY(WaitFor([&] { return m_alice->lastProcessedBlock() == m_fixture.node().tipBlockHash(); }));
        // Every notice of the scenario has reached the table.
        const std::string coinbase{m_fixture.rpc("getblock", {m_s.coinbase_block}).find_member("tx").at_index(0).get_str()};
        // The block's first transaction is its coinbase. Reaching the tip is not taken as proof
        // that the rows are there, so the rows themselves are awaited too.
        QVERIFY(WaitFor([&] { return RowOf(alice(), coinbase, T(Type::Mined)) >= 0; }));
        QVERIFY(WaitFor([&] { return RowOf(alice(), m_s.double_spend, T(Type::SentToAddress)) >= 0; }));
    }

    void cleanupTestCase()
    {
        // The models work on wallets of the running node, so they are released before the node is
        // stopped. Resetting an empty pointer does nothing, which covers a setup that failed
        // early.
        m_alice.reset();
        m_bob.reset();
        m_fixture.stop();
    }

    void rows()
    {
        const Model& model{alice()};
        int mined{0};
        for (int r = 0; r < model.rowCount(); ++r) {
            if (model.index(r, 0).data(Model::TypeRole).toInt() != T(Type::Mined)) continue;
            ++mined;
            QCOMPARE(Amount(model, r), 50 * COIN_);
            QVERIFY(!model.index(r, 0).data(Model::AddressRole).toString().isEmpty());
        }
        QCOMPARE(mined, 111);  // 110 funding blocks and the newest one

        // A payment with change: one row, the fee on it, nothing for the change.
        const std::vector<int> payment{RowsOf(model, m_s.payment)};
        QCOMPARE(payment.size(), size_t{1});
        QCOMPARE(model.index(payment[0], 0).data(Model::TypeRole).toInt(), T(Type::SentToAddress));
        // FeeOf() is negative, hence the plus sign: sending one coin with a fee of 1410 gives
        // -100,000,000 - 1410 = -100,001,410.
        QCOMPARE(Amount(model, payment[0]), -COIN_ + FeeOf(m_fixture, m_s.payment));
        QCOMPARE(model.index(payment[0], 0).data(Model::AddressRole).toString().toStdString(), OutsideAddress(1));

        // Two payees: the whole fee on the first row in output order.
        const std::vector<int> two{RowsOf(model, m_s.two_payees)};
        QCOMPARE(two.size(), size_t{2});
        // The order of the two outputs is not assumed. An amount of exactly 0.4 or 0.6 coins
        // carries no fee, so the first row must differ from both and the second must be one of
        // them. The sum below then pins the whole amount.
        const auto plain = [](qint64 v) { return v == -COIN_ * 4 / 10 || v == -COIN_ * 6 / 10; };
        QVERIFY(!plain(Amount(model, two[0])) && plain(Amount(model, two[1])));
        QCOMPARE(Amount(model, two[0]) + Amount(model, two[1]), -COIN_ + FeeOf(m_fixture, m_s.two_payees));

        // Paying oneself: a debit and a credit row for the same output.
        const int sent{RowOf(model, m_s.self_payment, T(Type::SentToAddress))};
        const int received{RowOf(model, m_s.self_payment, T(Type::ReceivedWithAddress))};
        QVERIFY(sent >= 0 && received >= 0);
        QCOMPARE(RowsOf(model, m_s.self_payment).size(), size_t{2});
        QCOMPARE(Amount(model, sent), -COIN_ * 3 / 10 + FeeOf(m_fixture, m_s.self_payment));
        QCOMPARE(Amount(model, received), COIN_ * 3 / 10);
        // Both rows stand for the same output, so they must name the same address.
        QCOMPARE(model.index(sent, 0).data(Model::AddressRole), model.index(received, 0).data(Model::AddressRole));
        // Same output index, the debit ranked before the credit.
        QCOMPARE(SortKey(model, sent).chopped(1), SortKey(model, received).chopped(1));
        // The last character depends on the row's type. As the rest of the two keys is equal, it
        // alone decides the order, and 2 puts the debit ahead of the credit.
        QVERIFY(SortKey(model, sent).endsWith("-2") && SortKey(model, received).endsWith("-3"));

        // Inputs from two wallets: each sees one summary row of its net effect.
        for (const auto& [wallet, amount] : {std::pair{m_alice.get(), -50 * COIN_}, std::pair{m_bob.get(), -2 * COIN_}}) {
            const Model& m{*wallet->transactionTableModel()};
            // Both wallets know the transaction under the same id, but each model computes the row
            // from its own wallet's share.
            const std::vector<int> mixed{RowsOf(m, m_s.mixed)};
            QCOMPARE(mixed.size(), size_t{1});
            QCOMPARE(m.index(mixed[0], 0).data(Model::TypeRole).toInt(), T(Type::Other));
            QCOMPARE(Amount(m, mixed[0]), amount);
            // A summary row belongs to no single recipient, so the address column shows a
            // placeholder.
            QCOMPARE(m.index(mixed[0], Model::AddressColumn).data(Qt::DisplayRole).toString(), QString("(n/a)"));
        }
    }

    void sortKeys()
    {
        const Model& model{alice()};
        const UniValue tx{m_fixture.rpc("gettransaction", {m_s.payment}, "alice")};
        const int height{tx.find_member("blockheight").AsInteger<int>()};
        const int payment{RowOf(model, m_s.payment, T(Type::SentToAddress))};
        // The height is padded to ten digits, and the 0 after it marks a transaction that is not a
        // coinbase.
        QVERIFY(SortKey(model, payment).startsWith(QString::fromStdString(tinyformat::format("%010d-0-", height))));
        // Without a block the largest int stands in for the height, which puts the row after the
        // confirmed ones in ascending order.
        QVERIFY(SortKey(model, RowOf(model, m_s.unconfirmed, T(Type::SentToAddress))).startsWith("2147483647-0-"));
        int mined{-1};
        for (int r = 0; r < model.rowCount() && mined < 0; ++r) {
            if (model.index(r, 0).data(Model::TypeRole).toInt() == T(Type::Mined)) mined = r;
        }
        // The height takes positions 0 to 9, so the three characters from position 10 are the
        // coinbase flag between its dashes, as in "0000000012-1-".
        QVERIFY(SortKey(model, mined).mid(10, 3) == "-1-");
        // The date column sorts by the time first, then the sort key.
        const QString date_key{model.index(payment, Model::DateColumn).data(Qt::EditRole).toString()};
        const qint64 time{model.index(payment, 0).data(Model::DateRole).toDateTime().toSecsSinceEpoch()};
        // The time is padded to 20 digits to make text order equal numeric order: 1700000000
        // becomes ten zeros followed by its ten digits.
        QCOMPARE(date_key, QString("%1").arg(time, 20, 10, QChar('0')) + "-" + SortKey(model, payment));
    }

    void states()
    {
        const Model& model{alice()};
        // This depth is asked from the wallet, while the table spells out the small depths, 3 and
        // 2, that the scenario leads to.
        const int confirmations{m_fixture.rpc("gettransaction", {m_s.payment}, "alice").find_member("confirmations").AsInteger<int>()};
        const struct {
            // A reference, not a copy: the strings live in m_s, which outlives the table.
            const std::string& txid;
            Type type;
            State state;
            QString tooltip;
        } cases[]{
            {m_s.payment, Type::SentToAddress, State::Confirmed, QString("Confirmed (%1 confirmations)").arg(confirmations)},
            {m_s.mixed, Type::Other, State::Confirming, "Confirming (3 of 6 recommended confirmations)"},
            {m_s.unconfirmed, Type::SentToAddress, State::Unconfirmed, "Unconfirmed"},
            {m_s.abandonable, Type::SentToAddress, State::Unconfirmed, "Unconfirmed"},
            {m_s.conflicted, Type::SentToAddress, State::Conflicted, "Conflicted"},
            {m_s.double_spend, Type::SentToAddress, State::Confirming, "Confirming (2 of 6 recommended confirmations)"},
        };
        for (const auto& c : cases) {
            const int row{RowOf(model, c.txid, T(c.type))};
            QVERIFY(row >= 0);
            QCOMPARE(model.index(row, 0).data(Model::StatusRole).toInt(), S(c.state));
            // The added line break makes the comparison cover the whole first line of the tooltip,
            // so "Unconfirmed" followed by more text on that line would not pass.
            QVERIFY2(model.index(row, 0).data(Qt::ToolTipRole).toString().startsWith(c.tooltip + "\n"),
                     qPrintable(model.index(row, 0).data(Qt::ToolTipRole).toString()));
        }
        // The newest coinbase waits for maturity.
        const int immature{RowOf(model, m_fixture.rpc("getblock", {m_s.coinbase_block}).find_member("tx").at_index(0).get_str(),
                                 T(Type::Mined))};
        QVERIFY(immature >= 0);
        QCOMPARE(model.index(immature, 0).data(Model::StatusRole).toInt(), S(State::Immature));
        // The second number is a total depth: 1 confirmation now plus the 100 further blocks that
        // details() expects make 101.
        QVERIFY(model.index(immature, 0).data(Qt::ToolTipRole).toString().startsWith(
            "Immature (1 confirmations, will be available after 101)"));
        QCOMPARE(model.index(immature, Model::AmountColumn).data(Qt::DisplayRole).toString(), QString("[50.00000000]"));
    }

    // Not counted toward the balance: amount in brackets and grey; the copied
    // amount and the plain text have no brackets.
    void untrustedIncoming()
    {
        const std::string txid{m_fixture.rpc("sendtoaddress", {m_fixture.newAddress("bob"), "0.7"}, "alice").get_str()};
        // The node runs with -walletbroadcast=0, so the payment has to be sent out explicitly
        // before Bob's wallet can see it.
        m_fixture.broadcast("alice", txid);
        // Kept for details(), which reads the same row of Bob's wallet and therefore has to run
        // after this slot.
        m_incoming = txid;
        const Model& model{*m_bob->transactionTableModel()};
        QVERIFY(WaitFor([&] { return RowOf(model, txid, T(Type::ReceivedWithAddress)) >= 0; }));
        const int row{RowOf(model, txid, T(Type::ReceivedWithAddress))};
        // The row's presence and its state are awaited separately, since a row can exist before
        // its status has been updated.
        QVERIFY(WaitFor([&] { return model.index(row, 0).data(Model::StatusRole).toInt() == S(State::Unconfirmed); }));
        QCOMPARE(model.index(row, Model::AmountColumn).data(Qt::DisplayRole).toString(), QString("[0.70000000]"));
        for (int column = 0; column < model.columnCount(); ++column) {
            QCOMPARE(model.index(row, column).data(Qt::ForegroundRole).value<QColor>(), QColor(128, 128, 128));
        }
        QCOMPARE(model.index(row, 0).data(Model::FormattedAmountRole).toString(), QString("0.70000000"));
        QVERIFY(model.index(row, 0).data(Model::PlainTextRole).toString().endsWith(" 0.70000000"));
        QVERIFY(model.index(row, 0).data(Model::PlainTextRole).toString().contains(". Received with (no label) "));
        // An unconfirmed receipt is not reported as confirmed; the first block changes this, as
        // statesAsBlocksAreMined() checks.
        QVERIFY(!model.index(row, 0).data(Model::ConfirmedRole).toBool());
        // An address without label shows in parentheses after a space.
        const QString address{model.index(row, 0).data(Model::AddressRole).toString()};
        // The cell has the form of label, space and address in parentheses. With an empty label
        // only the leading space remains in front of the parenthesis.
        QCOMPARE(model.index(row, Model::AddressColumn).data(Qt::DisplayRole).toString(), " (" + address + ")");
    }

    void abandonFromContextMenu()
    {
        TransactionView view{m_fixture.style.get()};
        view.attachWalletModel(m_alice.get());
        view.resize(900, 500);
        view.show();
        // The widgets are found by object name. A renamed one yields a null pointer, which the
        // check below catches before anything is dereferenced.
        auto* table{view.findChild<QTableView*>("transactionView")};
        auto* menu{view.findChild<QMenu*>("contextMenu")};
        QAction* abandon{view.findChild<QAction*>("abandonAction")};
        QVERIFY(table && menu && abandon);
        const auto rightClick = [&](const std::string& txid) {
            // The search runs on the table's own model, whose rows may be sorted or filtered
            // differently from alice(), so row numbers of one must not be used in the other.
            const QModelIndexList hits{table->model()->match(table->model()->index(0, 0), Model::TxIdRole,
                                                             QString::fromStdString(txid), 1, Qt::MatchExactly)};
            // A failure here returns only from the lambda, not from the slot; the test is still
            // recorded as failed.
            QVERIFY(!hits.isEmpty());
            // Scrolling comes first because the rectangle of a row outside the visible part lies
            // outside the viewport, and the click would miss it.
            table->scrollTo(hits[0]);
            const QRect rect{table->visualRect(hits[0].siblingAtColumn(Model::DateColumn))};
            // The click selects the row the menu will act on. The menu's slot is then called by
            // name with the same point, in viewport coordinates.
            QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, rect.center());
            QMetaObject::invokeMethod(&view, "contextualMenu", Q_ARG(QPoint, rect.center()));
        };
        rightClick(m_s.payment);
        // Abandoning is refused for a confirmed payment and, in the next step, for one that is
        // still unconfirmed. Only the transaction prepared for it enables the action.
        QVERIFY(!abandon->isEnabled());
        // An open popup menu would take the next mouse click, so it is hidden before another row
        // is clicked.
        menu->hide();
        rightClick(m_s.unconfirmed);
        QVERIFY(!abandon->isEnabled());
        menu->hide();
        rightClick(m_s.abandonable);
        QVERIFY(abandon->isEnabled());
        QVERIFY(menu->isVisible());
        abandon->trigger();
        menu->hide();
        // The new state arrives through the wallet's notification and a later refresh, so it is
        // awaited and not read right after the trigger.
        QVERIFY(waitState(m_s.abandonable, Type::SentToAddress, State::Abandoned));
        const int row{RowOf(alice(), m_s.abandonable, T(Type::SentToAddress))};
        for (int column = 0; column < alice().columnCount(); ++column) {
            QCOMPARE(alice().index(row, column).data(Qt::ForegroundRole).value<QColor>(), QColor(200, 100, 100));
        }
        QVERIFY(alice().index(row, 0).data(Qt::ToolTipRole).toString().startsWith("Abandoned\n"));
    }

    // Labels of the address book: shown instead of the address, searched,
    // and edited from the history page.
    void labels()
    {
        const std::string shop{OutsideAddress(2)};
        const std::string unnamed{OutsideAddress(3)};
        // The angle brackets reveal any HTML escaping: the cells, the plain text and the tooltip
        // checked below must show them unchanged.
        m_fixture.rpc("setlabel", {shop, "Shop <1>"}, "alice");
        const Model& model{alice()};
        // Finds the row of one payee within the two-payee transaction, or -1 when no row has that
        // address.
        const auto rowFor = [&](const std::string& address) {
            for (int r : RowsOf(model, m_s.two_payees)) {
                if (model.index(r, 0).data(Model::AddressRole).toString().toStdString() == address) return r;
            }
            return -1;
        };
        const int named{rowFor(shop)};
        const int plain{rowFor(unnamed)};
        QVERIFY(named >= 0 && plain >= 0);
        // The label is set through RPC, so the model learns of it with a delay.
        QVERIFY(WaitFor([&] { return model.index(named, 0).data(Model::LabelRole).toString() == "Shop <1>"; }));
        const QString address{QString::fromStdString(shop)};
        QCOMPARE(model.index(named, Model::AddressColumn).data(Qt::DisplayRole).toString(), QString("Shop <1>"));
        QCOMPARE(model.index(named, Model::AddressColumn).data(Qt::EditRole).toString(), "Shop <1> (" + address + ")");
        // An invalid value means that the view's default colour is used; an address without label
        // gets grey instead, as checked below.
        QVERIFY(!model.index(named, Model::AddressColumn).data(Qt::ForegroundRole).isValid());
        QVERIFY(model.index(named, 0).data(Model::PlainTextRole).toString().contains("Sent to (Shop <1>) " + address + " -"));
        QVERIFY(model.index(named, 0).data(Qt::ToolTipRole).toString().endsWith("\nSent to Shop <1> (" + address + ")"));
        QCOMPARE(model.index(plain, Model::AddressColumn).data(Qt::DisplayRole).toString(),
                 " (" + QString::fromStdString(unnamed) + ")");
        QCOMPARE(model.index(plain, Model::AddressColumn).data(Qt::ForegroundRole).value<QColor>(), QColor(140, 140, 140));

        TransactionView view{m_fixture.style.get()};
        view.attachWalletModel(m_alice.get());
        view.show();
        QLineEdit* search{nullptr};
        // The search field is recognised by the start of its placeholder text, so changing that
        // text means changing it here too.
        for (QLineEdit* e : view.findChildren<QLineEdit*>()) {
            if (e->placeholderText().startsWith("Enter address")) search = e;
        }
        QVERIFY(search);
        // Different case and an incomplete word: the filter must match a part of "Shop <1>"
        // regardless of case and take the bracket literally.
        search->setText("SHOP <");
        auto* table{view.findChild<QTableView*>("transactionView")};
        QVERIFY(WaitFor([&] { return table->model()->rowCount() == 1; }));
        QCOMPARE(table->model()->index(0, 0).data(Model::AddressRole).toString(), address);

        // The label's own dialog: editing an entry of the book, or adding one.
        const auto editDialogTitle = [&](const std::string& address_text) {
            search->setText(QString::fromStdString(address_text));
            // The count alone is not enough. When the second address is searched, the one row of
            // the first search may still be showing, so the address is compared as well.
            WaitFor([&] {
                return table->model()->rowCount() == 1 &&
                       table->model()->index(0, 0).data(Model::AddressRole).toString().toStdString() == address_text;
            });
            table->selectRow(0);
            for (QAction* a : view.findChild<QMenu*>("contextMenu")->actions()) {
                if (a->text() == "&Edit address label") a->trigger();
            }
            QString title;
            // The dialog is looked for after trigger() has returned, so it has to open without
            // blocking. Its title is read before it is closed, and closing it keeps the next call
            // from finding the old one. If no dialog appears the title stays empty and the
            // comparison fails.
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->isVisible() && qobject_cast<QDialog*>(w)) {
                    title = w->windowTitle();
                    w->close();
                }
            }
            return title;
        };
        // The labelled address already has an entry to edit, while the other has none and gets the
        // dialog for a new one.
        QCOMPARE(editDialogTitle(shop), QString("Edit sending address"));
        QCOMPARE(editDialogTitle(unnamed), QString("New sending address"));
    }

    void details()
    {
        interfaces::Wallet& wallet{m_alice->walletInterface()};
        const auto doc = [&](const std::string& txid, Type type) {
            const QModelIndex idx{alice().index(RowOf(alice(), txid, T(type)), 0)};
            return idx.data(Model::DetailsHtmlRole).toString();
        };
        const QString self{doc(m_s.self_payment, Type::SentToAddress)};
        // Four confirmations are below the recommended six, so the document still says
        // unconfirmed. The number is fixed, so this slot has to run before more blocks are mined.
        QVERIFY(self.startsWith("<html><font face='verdana, arial, helvetica, sans-serif'><b>Status:</b> 4/unconfirmed<br>"));
        for (const char* label : {"<b>Total debit:</b>", "<b>Total credit:</b>", "<b>Transaction fee:</b>", "<b>Net amount:</b>",
                                  "<b>Transaction total size:</b>", "<b>Transaction virtual size:</b>", "<b>Output index:</b>"}) {
            QVERIFY2(self.contains(label), label);
        }
        QVERIFY(!self.contains("<b>To:</b>") && !self.contains("<b>Debit:</b>"));
        QVERIFY(self.endsWith("<br></font></html>"));
        QVERIFY(!self.contains("Debug information"));

        const QString payment{doc(m_s.payment, Type::SentToAddress)};
        QVERIFY(payment.contains("<b>To:</b> " + QString::fromStdString(OutsideAddress(1)) + "<br>"));
        // The transaction also has a change output, but only the payee is itemised as a debit.
        QCOMPARE(payment.count("<b>Debit:</b>"), 1);

        const QString mixed{doc(m_s.mixed, Type::Other)};
        QCOMPARE(mixed.count("<b>Debit:</b>"), 1);
        QCOMPARE(mixed.count("<b>Credit:</b>"), 0);

        const QString conflicted{doc(m_s.conflicted, Type::SentToAddress)};
        // The two confirmations are those of the double spend, the same depth that states()
        // expects for it.
        QVERIFY(conflicted.contains("<b>Status:</b> conflicted with a transaction with 2 confirmations<br>"));

        const std::string coinbase{m_fixture.rpc("getblock", {m_s.coinbase_block}).find_member("tx").at_index(0).get_str()};
        const QString immature{doc(coinbase, Type::Mined)};
        QVERIFY(immature.contains("<b>Source:</b> Generated<br>"));
        // The newest coinbase has one confirmation: 101 required minus 1 leaves 100 blocks.
        QVERIFY(immature.contains(" (matures in 100 more block(s))<br>"));
        QVERIFY(immature.contains("Generated coins must mature 101 blocks"));

        // Received on an own address of the address book.
        const Model& bob{*m_bob->transactionTableModel()};
        const QString received{bob.index(RowOf(bob, m_incoming, T(Type::ReceivedWithAddress)), 0).data(Model::DetailsHtmlRole).toString()};
        const QString address{bob.index(RowOf(bob, m_incoming, T(Type::ReceivedWithAddress)), 0).data(Model::AddressRole).toString()};
        // Relies on m_incoming from untrustedIncoming(). The sender is unknown to Bob, while the
        // recipient is an entry of his own address book.
        QVERIFY(received.contains("<b>From:</b> unknown<br><b>To:</b> " + address + " (own address)<br>"));
        QVERIFY(received.contains("<b>Credit:</b> "));

        // The order form's messages, in order, and the merchant of a stored request.
        const auto built{wallet.buildTransaction({wallet::CRecipient{ParseAddress(OutsideAddress(10)), COIN_ / 10}},
                                                 wallet::CCoinControl{}, /*sign=*/true, std::nullopt)};
        QVERIFY(built);
        const std::string cn{"\x06\x03\x55\x04\x03", 5};
        // The request carries two names, Issuer and Shop; the document is expected to name the
        // later one as the merchant.
        const std::string request{"\x12\x0bx509+sha256" + cn + "\x13\x06Issuer" + cn + "\x13\x04Shop"};
        // The order form is a list of pairs, so a key may appear twice and the order is kept.
        // "Other" is included to show that unrelated keys are left out of the document.
        wallet.commitBuiltTransaction(built->transaction, {},
                                      {{"Message", "first"}, {"Message", "second <b>"}, {"PaymentRequest", request}, {"Other", "x"}},
                                      built->kept_change);
        const std::string ordered{built->transaction->GetHash().ToHexString()};
        QVERIFY(WaitFor([&] { return RowOf(alice(), ordered, T(Type::SentToAddress)) >= 0; }));
        const QString form{doc(ordered, Type::SentToAddress)};
        // The pattern is one unbroken run up to the end of the document, so it proves the order of
        // the messages, the escaping of <b> and the absence of "Other". The output index is left
        // open, because the position of the change output is not fixed.
        QVERIFY(form.contains(QRegularExpression("<b>Output index:</b> [0-9]<br>"
                                                 "<br><b>Message:</b><br>first<br>"
                                                 "<br><b>Message:</b><br>second &lt;b&gt;<br>"
                                                 "<b>Merchant:</b> Shop \\(Certificate was not verified\\)<br>"
                                                 "</font></html>$")));

        // With a debug category on, the debug section with the inputs found unspent.
        QVERIFY(LoggerInstance().SwitchOnCategory("qt"));
        const QString debug{doc(ordered, Type::SentToAddress)};
        // Switched off before the checks: a failing check leaves the slot at once, and the
        // category would stay on for the slots that follow.
        LoggerInstance().SwitchOffCategory("qt");
        QVERIFY(debug.contains("<hr><br>Debug information<br><br>"));
        QVERIFY(debug.contains("<br><b>Transaction:</b><br>"));
        QVERIFY(debug.contains(QRegularExpression("<br><b>Inputs:</b><ul><li>[^<]* Amount=.*IsMine=true</li>")));
        QVERIFY(debug.endsWith("</ul></font></html>"));

        // A transaction the wallet does not hold: a short document, nothing read from it.
        TransactionRecord gone;
        // The id is well formed but belongs to no transaction in the wallet, so the document can
        // contain nothing beyond the id itself.
        gone.txid = TxTestFixture::ParseTxidText(std::string(64, '3'));
        QCOMPARE(TransactionDesc::DetailsHtml(m_fixture.node(), wallet, gone, QuendalUnit::QDX),
                 "<html><font face='verdana, arial, helvetica, sans-serif'><b>Transaction ID:</b> " +
                     QString(64, '3') + "<br></font></html>");
    }

    // The pool's transaction through its confirmations, block by block.
    void statesAsBlocksAreMined()
    {
        // The row is looked up once and stays valid in the loop, because the blocks pay an outside
        // address and add no mined row to Alice's table.
        const int row{RowOf(alice(), m_s.unconfirmed, T(Type::SentToAddress))};
        for (int depth = 1; depth <= 6; ++depth) {
            m_fixture.mine(1, OutsideAddress(9));
            // Depths 1 to 5 show the count out of six, and depth 6 switches to the confirmed text.
            const QString tip{depth < 6 ? QString("Confirming (%1 of 6 recommended confirmations)").arg(depth)
                                        : QString("Confirmed (6 confirmations)")};
            // Waiting after every single block makes sure each depth is really seen; mining all
            // six at once would skip the steps between.
            QVERIFY2(WaitFor([&] { return alice().index(row, 0).data(Qt::ToolTipRole).toString().startsWith(tip); }),
                     qPrintable(tip));
            QCOMPARE(alice().index(row, 0).data(Model::ConfirmedRole).toBool(), true);
        }
        QCOMPARE(alice().index(row, 0).data(Model::StatusRole).toInt(), S(State::Confirmed));
    }

    // Run last: the invalidated block leaves the peer's chain behind.
    void notAccepted()
    {
        const std::string coinbase{m_fixture.rpc("getblock", {m_s.coinbase_block}).find_member("tx").at_index(0).get_str()};
        // Invalidating a block also removes those built on it, so the six blocks of the previous
        // slot leave the active chain as well.
        m_fixture.rpc("invalidateblock", {m_s.coinbase_block});
        // The row is expected to remain after its block is gone, with only its state changed.
        QVERIFY(waitState(coinbase, Type::Mined, State::MinedNotAccepted));
        const int row{RowOf(alice(), coinbase, T(Type::Mined))};
        QVERIFY(alice().index(row, 0).data(Qt::ToolTipRole).toString().startsWith("Generated but not accepted\n"));
        const QString doc{alice().index(row, 0).data(Model::DetailsHtmlRole).toString()};
        QVERIFY(doc.contains("<b>Credit:</b> (not accepted)<br>"));
    }
};

QUENDAL_QT_TEST(TransactionStatesTests);
#include "transactionstates_tests.moc"
