/*
 * Tests the coin control dialog against a real wallet: its size, fee and change summary, tree and
 * list modes, sorting, copy menu and coin locks. The first class pays a fixed set of named coins
 * into one wallet, and its tests find rows by outpoint and compare the dialog's labels, the
 * selection object and the node's own RPC answers. The recipient amounts and the subtract-fee flag
 * are static members of the dialog, so a test sets what it depends on. Mode and sort persist in
 * QSettings and are cleared where a test needs the defaults. The second class runs this program
 * twice over one data directory to check that a lock outlives a restart.
 */
#include <qt/test/walletutil.h>

#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <qt/coincontroldialog.h>
#include <qt/coincontroltreewidget.h>
#include <qt/optionsmodel.h>
#include <qt/quendalunits.h>
#include <qt/walletmodel.h>
#include <wallet/coincontrol.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <map>

namespace {
using CC = CoinControlDialog;

// Expected texts are built in QDX, so they match the labels just while that is the display unit. A
// test that changes the unit has to set it back.
QString Amount(CAmount amount) { return QuendalUnits::FormatAmountWithUnit(QuendalUnit::QDX, amount); }

// Finds the label by object name and dereferences it unchecked, so the name must exist in the
// dialog.
QString Text(const QDialog& dialog, const char* name) { return dialog.findChild<QLabel*>(name)->text(); }

// The tree stays owned by the dialog, so the pointer must not outlive it.
QTreeWidget* Tree(const QDialog& dialog) { return dialog.findChild<QTreeWidget*>("treeWidget"); }

// Reads the outpoint from the data roles of the address column, not from the visible text. A group
// row has no valid txid there, so the empty result is how these tests tell groups from outputs.
std::optional<COutPoint> RowOutpoint(const QTreeWidgetItem* item)
{
    const auto txid{ParseUint256Hex(item->data(CC::COLUMN_ADDRESS, CC::TxidRole).toString().toStdString())};
    if (!txid) return std::nullopt;
    return COutPoint{Txid::FromUint256(*txid), item->data(CC::COLUMN_ADDRESS, CC::OutputIndexRole).toUInt()};
}

//! Every output row of the tree, top level and children.
std::vector<QTreeWidgetItem*> OutputRows(QTreeWidget* tree)
{
    // The iterator also descends into children, so the same call works in list mode and in tree
    // mode. The pointers belong to the tree and must be fetched again once it has been refilled.
    std::vector<QTreeWidgetItem*> rows;
    for (QTreeWidgetItemIterator it{tree}; *it; ++it) {
        if (RowOutpoint(*it)) rows.push_back(*it);
    }
    return rows;
}

// Null when no row shows the outpoint.
QTreeWidgetItem* RowFor(QTreeWidget* tree, const COutPoint& outpoint)
{
    for (QTreeWidgetItem* row : OutputRows(tree)) {
        if (RowOutpoint(row) == outpoint) return row;
    }
    return nullptr;
}

/** Opens the tree's context menu on row and triggers the entry named text;
 *  whether that entry was enabled goes to enabled. */
void UseMenu(CoinControlDialog& dialog, QTreeWidgetItem* row, const QString& text, bool* enabled = nullptr)
{
    QTreeWidget* tree{Tree(dialog)};
    // The menu position is computed from the row's visible rectangle, so the row has to be
    // scrolled into view first.
    tree->scrollToItem(row);
    // showMenu below blocks while the menu is open, so a timer running in the menu's own event
    // loop has to operate it. The timer deletes itself once it has found the menu.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, text, enabled] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        timer->stop();
        timer->deleteLater();
        for (QAction* action : menu->actions()) {
            // The text is compared with its mnemonic mark, so callers write "Copy &amount". When
            // no entry matches, enabled keeps its old value.
            if (action->text() != text) continue;
            if (enabled) *enabled = action->isEnabled();
            // A disabled entry is reported but not triggered.
            if (action->isEnabled()) action->trigger();
        }
        // Ends the menu's event loop, which lets the showMenu call below return.
        menu->close();
    });
    timer->start();
    // A direct call, so UseMenu returns after the menu is gone and its callers can check the
    // effect at once.
    QMetaObject::invokeMethod(&dialog, "showMenu", Qt::DirectConnection,
                              Q_ARG(QPoint, tree->visualItemRect(row).center()));
}

// Clicks the middle of the section, away from the edges where a press would start a resize.
void ClickHeader(QTreeWidget* tree, int section)
{
    QHeaderView* header{tree->header()};
    const QPoint at{header->sectionViewportPosition(section) + header->sectionSize(section) / 2, header->height() / 2};
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
}

// These settings outlive a dialog and a test. Without clearing them, the mode or sort left by one
// test would be the starting point of the next.
void ClearCoinControlSettings()
{
    QSettings settings;
    for (const char* key : {"nCoinControlMode", "nCoinControlSortColumn", "nCoinControlSortOrder"}) settings.remove(key);
}
} // namespace

// All tests share the one wallet that initTestCase fills, so a test that locks a coin unlocks it
// again, and the one that spends a coin has to stay last.
class CoinControlTests : public QObject
{
    Q_OBJECT

    WalletTestFixture m_fixture;
    // Holds the wallet for the whole class and is released in cleanupTestCase before the node
    // stops.
    std::unique_ptr<WalletModel> m_model;
    //! Coins by name: L1, L2 legacy (compressed keys), U legacy (uncompressed
    //! key), W segwit v0, T taproot, S to be spent, G1-G3 one address, B 12.5.
    std::map<std::string, COutPoint> m_coins;
    // Amounts in base units under the same names, so B is 1250000000.
    std::map<std::string, CAmount> m_values;

    // Throws for an unknown name, so a typing error in a test cannot pass for a missing coin.
    COutPoint Coin(const std::string& name) { return m_coins.at(name); }

    // Matches the wallet's unspent outputs to names by address. Outputs on other addresses are
    // skipped.
    void FindCoins(const std::map<std::string, std::string>& names_by_address)
    {
        const UniValue unspent{m_fixture.rpc("listunspent", {}, "cc")};
        std::map<std::string, int> seen;
        for (const UniValue& u : unspent.element_values()) {
            const std::string address{u.find_member("address").get_str()};
            const auto name{names_by_address.find(address)};
            if (name == names_by_address.end()) continue;
            std::string key{name->second};
            // The three group coins share an address and are numbered in the order listed. G1 is
            // therefore not tied to 0.11, and the tests rely just on the sum and on membership.
            if (key == "G") key += std::to_string(++seen["G"]);
            const auto txid{ParseUint256Hex(u.find_member("txid").get_str())};
            m_coins[key] = COutPoint{Txid::FromUint256(*txid), u.find_member("vout").AsInteger<uint32_t>()};
            // Parsed from the number's text, so the amount never passes through floating point.
            QuendalUnits::ParseAmount(QuendalUnit::QDX, QString::fromStdString(u.find_member("amount").raw_text()),
                                      &m_values[key]);
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Ten base units per virtual byte, so every fee below is the size times ten.
        QVERIFY(m_fixture.start({"-fallbackfee=0.0001"}));
        ClearCoinControlSettings();
        // Kept until the end of this method, where it moves into the model that the tests use.
        auto wallet{m_fixture.createWallet("cc")};
        QVERIFY(wallet);
        // Paid from another wallet, so that no payment spends a coin made before it.
        QVERIFY(m_fixture.createWallet("other"));
        m_fixture.fund("other");

        // Maps address to name. The bech32 coins differ by their address alone, so each needs a
        // new one, except the group, which needs one address for three coins.
        std::map<std::string, std::string> names;
        auto address = [&](const char* type) { return m_fixture.rpc("getnewaddress", {"", type}, "cc").get_str(); };
        for (const char* n : {"L1", "L2"}) names[address("legacy")] = n;
        names[address("bech32")] = "W";
        names[address("bech32m")] = "T";
        names[address("bech32")] = "S";
        names[address("bech32")] = "B";
        const std::string group{address("bech32")};
        names[group] = "G";

        // A legacy key kept uncompressed, imported as its own descriptor.
        CKey key;
        // An uncompressed public key is 65 bytes instead of 33, which makes an input spending its
        // coin 32 bytes larger in the size estimate.
        key.GenerateNew(/*compressed=*/false);
        const std::string desc{"pkh(" + FormatWifKey(key) + ")"};
        // The import below takes the descriptor with its checksum, in the form desc#checksum, so
        // the node is asked for it first.
        const std::string checksum{
            m_fixture.rpc("getdescriptorinfo", {desc}).find_member("checksum").get_str()};
        const UniValue imported{m_fixture.rpc(
            "importdescriptors", {"[{\"desc\":\"" + desc + "#" + checksum + "\",\"timestamp\":\"now\"}]"}, "cc")};
        // A refused descriptor is reported inside the reply, so the success field has to be looked
        // at. The whole reply is printed when it is false.
        QVERIFY2(imported.at_index(0).find_member("success").as_bool(), imported.serialize().c_str());
        const std::string uncompressed{FormatAddress(PKHash(key.DerivePubKey()))};
        names[uncompressed] = "U";

        // Builds the JSON object for sendmany by hand. The text is one character long before the
        // first entry, and that is how the loop knows to leave out the comma.
        std::string outputs{"{"};
        const std::map<std::string, std::string> amounts{{"L1", "1"}, {"L2", "2"}, {"W", "0.7"}, {"T", "1.5"},
                                                         {"S", "0.4"}, {"B", "12.5"}, {"U", "0.3"}};
        for (const auto& [addr, name] : names) {
            // An address can stand in the object just once, but the group needs three outputs, so
            // it is paid separately below.
            if (name == "G") continue;
            outputs += (outputs.size() > 1 ? ",\"" : "\"") + addr + "\":" + amounts.at(name);
        }
        outputs += "}";
        m_fixture.rpc("sendmany", {"", outputs}, "other");
        for (const char* amount : {"0.11", "0.12", "0.13"}) m_fixture.rpc("sendtoaddress", {group, amount}, "other");
        // Confirms the payments. The block reward goes to the other wallet, so it adds no row to
        // the tree under test.
        m_fixture.mine(1, m_fixture.newAddress("other"));
        FindCoins(names);
        QStringList found;
        for (const auto& [name, outpoint] : m_coins) found << QString::fromStdString(name);
        // Seven single coins and three group coins. On failure the names that were found are
        // printed.
        QVERIFY2(m_coins.size() == 10, qPrintable(found.join(",")));
        m_model = m_fixture.makeModel(std::move(wallet));
    }

    void cleanupTestCase()
    {
        // The model uses a wallet of the running node, so it goes before the node is stopped.
        m_model.reset();
        m_fixture.stop();
    }

    void summaryEstimatesSizeAndFee_data()
    {
        QTest::addColumn<QStringList>("coins");
        QTest::addColumn<QList<qlonglong>>("recipients");
        QTest::addColumn<int>("bytes");
        // 67 + 2 x 34 + 10, and 2 + 1 for the witness marker, flag and item count.
        QTest::newRow("segwit v0, one recipient") << QStringList{"W"} << QList<qlonglong>{1000000} << 148;
        // Two inputs of 148, four outputs of 34 (three recipients and the change) and 10 more: 296
        // + 136 + 10 = 442. No witness bytes are added, as both inputs are legacy.
        QTest::newRow("two compressed legacy, three recipients")
            << QStringList{"L1", "L2"} << QList<qlonglong>{1000000, 1000000, 1000000} << 442;
        // The row above with one input 32 bytes larger: 442 + 32 = 474.
        QTest::newRow("one uncompressed legacy, three recipients")
            << QStringList{"L1", "U"} << QList<qlonglong>{1000000, 1000000, 1000000} << 474;
        // 57 + 2 x 34 + 10 + 3 = 138: the sum fits two outputs although no recipient is given.
        QTest::newRow("taproot, no recipients") << QStringList{"T"} << QList<qlonglong>{} << 138;
    }
    // Picks the coins through the selection object, without ticking rows, and compares each label
    // with a value computed from the row.
    void summaryEstimatesSizeAndFee()
    {
        QFETCH(QStringList, coins);
        QFETCH(QList<qlonglong>, recipients);
        QFETCH(int, bytes);
        wallet::CCoinControl control;
        CAmount total{0};
        for (const QString& c : coins) {
            control.AddPresetInput(Coin(c.toStdString()));
            total += m_values.at(c.toStdString());
        }
        // Static and shared with the other tests, so old recipients have to go before this row's
        // are added.
        CC::recipientAmounts.clear();
        CAmount pay{0};
        for (const qlonglong r : recipients) {
            CC::recipientAmounts << r;
            pay += r;
        }
        CC::subtractFeeFromRecipients = false;
        CoinControlDialog dialog{control, m_model.get(), m_fixture.style.get()};
        CC::refreshSummaryLabels(control, m_model.get(), &dialog);
        const CAmount fee{bytes * 10};
        QCOMPARE(Text(dialog, "labelCoinControlQuantity"), QString::number(coins.size()));
        QCOMPARE(Text(dialog, "labelCoinControlAmount"), Amount(total));
        QCOMPARE(Text(dialog, "labelCoinControlBytes"), "≈" + QString::number(bytes));
        QCOMPARE(Text(dialog, "labelCoinControlFee"), "≈" + Amount(fee));
        // The selected total less the fee. What the recipients get does not enter here.
        QCOMPARE(Text(dialog, "labelCoinControlAfterFee"), "≈" + Amount(total - fee));
        const bool paying{!recipients.isEmpty()};
        // Without recipients there is no payment to take change from, so the change label and its
        // caption are greyed out.
        QCOMPARE(dialog.findChild<QLabel*>("labelCoinControlChange")->isEnabled(), paying);
        QCOMPARE(dialog.findChild<QLabel*>("labelCoinControlChangeText")->isEnabled(), paying);
        // For the first row: 70000000 - 1000000 - 1480 = 68998520. Without recipients the label is
        // a plain zero, with no approximation sign.
        QCOMPARE(Text(dialog, "labelCoinControlChange"), paying ? "≈" + Amount(total - pay - fee) : Amount(0));
        // Ten is the fee of one byte in each row, for example 1480 / 148.
        const QString tip{"Can vary +/- 10 wendrik(s) per input."};
        for (const char* name : {"labelCoinControlFee", "labelCoinControlAfterFee", "labelCoinControlChange",
                                 "labelCoinControlFeeText", "labelCoinControlAfterFeeText",
                                 "labelCoinControlChangeText"}) {
            QCOMPARE(dialog.findChild<QLabel*>(name)->toolTip(), tip);
        }
    }

    void summaryChangeEdges_data()
    {
        QTest::addColumn<qlonglong>("pay");
        QTest::addColumn<bool>("subtract");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<qlonglong>("fee");
        QTest::addColumn<QString>("change");
        // The value of coin W, 0.7, which is the one input of all four rows. With a change output
        // it takes 148 bytes and so 1480 in fees.
        const CAmount w{70000000};
        // The change output is judged at 8 + 1 + 25 + 148 = 182 bytes: 546 at 3000 per 1000.
        QTest::newRow("dust change joins the fee") << qlonglong(w - 1480 - 545) << false << 114 << qlonglong(1480 + 545)
                                                   << Amount(0);
        // One unit more than in the row above: 546 remains after paying and the fee, so the output
        // is kept, the size stays 148 and the fee 1480.
        QTest::newRow("change at the dust threshold stays") << qlonglong(w - 1480 - 546) << false << 148 << qlonglong(1480)
                                                            << "≈" + Amount(546);
        // Paying the full 70000000 leaves no change, so the size drops by one output of 34 to 114
        // and the fee to 1140. The recipients bear it, so the change is exactly zero.
        QTest::newRow("fee from the amounts, exact total") << qlonglong(w) << true << 114 << qlonglong(1140) << Amount(0);
        // 80000000 asked from 70000000: the change turns negative, -10001480, and is shown without
        // the approximation sign.
        QTest::newRow("selection too small") << qlonglong(w + 10000000) << false << 148 << qlonglong(1480)
                                             << Amount(-10000000 - 1480);
    }
    // In the first row the fee is not 114 x 10. It is 1480, worked out with a change output, plus
    // the 545 that was too small to keep: 2025.
    void summaryChangeEdges()
    {
        QFETCH(qlonglong, pay);
        QFETCH(bool, subtract);
        QFETCH(int, bytes);
        QFETCH(qlonglong, fee);
        QFETCH(QString, change);
        wallet::CCoinControl control;
        control.AddPresetInput(Coin("W"));
        CC::recipientAmounts = {pay};
        CC::subtractFeeFromRecipients = subtract;
        // The send page's copy of the labels, with its insufficient-funds line.
        QDialog page;
        // The labels are found by object name, so a bare dialog with the right names can stand in
        // for the send page.
        for (const char* name : {"labelCoinControlQuantity", "labelCoinControlAmount", "labelCoinControlFee",
                                 "labelCoinControlAfterFee", "labelCoinControlBytes", "labelCoinControlChange",
                                 "labelCoinControlFeeText", "labelCoinControlAfterFeeText", "labelCoinControlBytesText",
                                 "labelCoinControlChangeText", "labelCoinControlInsuffFunds"}) {
            (new QLabel(&page))->setObjectName(name);
        }
        // isVisible() is false for any child of a window that is not shown, so the check of the
        // insufficient-funds line needs the page on screen.
        page.show();
        CC::refreshSummaryLabels(control, m_model.get(), &page);
        QCOMPARE(Text(page, "labelCoinControlBytes"), "≈" + QString::number(bytes));
        QCOMPARE(Text(page, "labelCoinControlFee"), "≈" + Amount(fee));
        QCOMPARE(Text(page, "labelCoinControlChange"), change);
        QCOMPARE(Text(page, "labelCoinControlAfterFee"), "≈" + Amount(70000000 - fee));
        // The line shows exactly when the change is below zero. A positive change starts with the
        // approximation sign, so the test of the first character tells them apart.
        QCOMPARE(page.findChild<QLabel*>("labelCoinControlInsuffFunds")->isVisible(), change.startsWith("-"));
        // Static, so it is put back for the tests that follow.
        CC::subtractFeeFromRecipients = false;
    }

    // A recipient is set but no coin is chosen, so the zeros come from the empty selection, not
    // from a missing payment.
    void summaryOfNothing()
    {
        wallet::CCoinControl control;
        CC::recipientAmounts = {1000};
        CoinControlDialog dialog{control, m_model.get(), m_fixture.style.get()};
        CC::refreshSummaryLabels(control, m_model.get(), &dialog);
        QCOMPARE(Text(dialog, "labelCoinControlQuantity"), QString("0"));
        // A plain zero, without the approximation sign that an estimate carries.
        QCOMPARE(Text(dialog, "labelCoinControlBytes"), QString("0"));
        for (const char* name : {"labelCoinControlAmount", "labelCoinControlFee", "labelCoinControlAfterFee"}) {
            QCOMPARE(Text(dialog, name), Amount(0));
        }
        QCOMPARE(Text(dialog, "labelCoinControlChange"), Amount(0));
        QCOMPARE(dialog.findChild<QLabel*>("labelCoinControlFee")->toolTip(),
                 QString("Can vary +/- 0 wendrik(s) per input."));
    }

    void treeAndListModes()
    {
        ClearCoinControlSettings();
        wallet::CCoinControl control;
        // Selected before the dialog exists, so the tick found below comes from the selection
        // object.
        control.AddPresetInput(Coin("G2"));
        CC::recipientAmounts.clear();
        {
            CoinControlDialog dialog{control, m_model.get(), m_fixture.style.get()};
            QTreeWidget* tree{Tree(dialog)};
            QVERIFY(dialog.findChild<QRadioButton*>("radioListMode")->isChecked());
            const auto rows{OutputRows(tree)};
            // In list mode each output is a top-level row, so the two counts agree.
            QCOMPARE(tree->topLevelItemCount(), int(rows.size()));
            // At least the named coins: FindCoins skips outputs it has no name for, but the dialog
            // may list them.
            QVERIFY(rows.size() >= m_coins.size());
            QCOMPARE(RowFor(tree, Coin("G2"))->checkState(0), Qt::Checked);
            QCOMPARE(RowFor(tree, Coin("G1"))->checkState(0), Qt::Unchecked);
            QVERIFY(tree->alternatingRowColors());
            QCOMPARE(Text(dialog, "labelCoinControlQuantity"), QString("1"));

            dialog.findChild<QRadioButton*>("radioTreeMode")->click();
            QVERIFY(!tree->alternatingRowColors());
            // Just the size of the earlier list is used from here on. Rows are looked up again
            // because the old pointers need not survive the change of mode.
            QCOMPARE(OutputRows(tree).size(), rows.size());
            QTreeWidgetItem* group{RowFor(tree, Coin("G2"))->parent()};
            QVERIFY(group);
            // A group row carries no outpoint, which keeps it out of OutputRows.
            QVERIFY(!RowOutpoint(group));
            QCOMPARE(group->childCount(), 3);
            QCOMPARE(group->text(0), QString("(3)"));
            // One of the three coins is selected, so the group is neither ticked nor clear.
            QCOMPARE(group->checkState(0), Qt::PartiallyChecked);
            QVERIFY(group->isExpanded());
            // The raw number behind the amount column: 0.11 + 0.12 + 0.13 gives 36000000.
            QCOMPARE(group->data(CC::COLUMN_AMOUNT, Qt::UserRole).toLongLong(),
                     m_values.at("G1") + m_values.at("G2") + m_values.at("G3"));
            // The group's own address is shown once, on the group row.
            QVERIFY(RowFor(tree, Coin("G1"))->text(CC::COLUMN_ADDRESS).isEmpty());
            QCOMPARE(group->text(CC::COLUMN_LABEL), QString("(no label)"));
            // In tree mode the top level holds groups, also for an address with a single coin.
            for (int i = 0; i < tree->topLevelItemCount(); ++i) QVERIFY(!RowOutpoint(tree->topLevelItem(i)));

            // Space on the partly ticked group ticks it all.
            tree->setCurrentItem(group);
            QTest::keyClick(tree, Qt::Key_Space);
            QCOMPARE(group->checkState(0), Qt::Checked);
            // Ticking the group has to reach the selection object for each of its coins, not just
            // change the boxes on screen.
            for (const char* g : {"G1", "G2", "G3"}) QVERIFY(control.IsPreset(Coin(g)));
            QCOMPARE(Text(dialog, "labelCoinControlQuantity"), QString("3"));
        }
        // Reopened in the mode it was left in.
        CoinControlDialog again{control, m_model.get(), m_fixture.style.get()};
        // The first dialog was destroyed at the end of its block, so the mode can come just from
        // the settings.
        QVERIFY(again.findChild<QRadioButton*>("radioTreeMode")->isChecked());
        QCOMPARE(RowFor(Tree(again), Coin("G1"))->parent()->checkState(0), Qt::Checked);
        again.show();
        QTest::keyClick(Tree(again), Qt::Key_Escape);
        // Ticks go into the selection at once, so Escape discards nothing and the dialog ends as
        // accepted.
        QCOMPARE(again.result(), int(QDialog::Accepted));
        ClearCoinControlSettings();
    }

    void headerClicksFollowTheSortRules()
    {
        ClearCoinControlSettings();
        wallet::CCoinControl control;
        {
            CoinControlDialog dialog{control, m_model.get(), m_fixture.style.get()};
            dialog.show();
            QTreeWidget* tree{Tree(dialog)};
            QHeaderView* header{tree->header()};
            // With the settings cleared, the dialog starts on section 1, largest first.
            QCOMPARE(header->sortIndicatorSection(), 1);
            QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
            // Each click: the section, then the sort it must leave.
            const std::vector<std::pair<int, std::pair<int, Qt::SortOrder>>> clicks{
                {1, {1, Qt::AscendingOrder}},  {2, {2, Qt::AscendingOrder}}, {2, {2, Qt::DescendingOrder}},
                {3, {3, Qt::AscendingOrder}},  {4, {4, Qt::DescendingOrder}}, {5, {5, Qt::DescendingOrder}},
                {0, {5, Qt::DescendingOrder}}, {1, {1, Qt::DescendingOrder}},
            };
            // A click on the current section reverses it. A new section starts ascending for 2 and
            // 3 and descending for 1, 4 and 5. Section 0 holds the tick boxes, and a click there
            // leaves the sort as it was. The clicks build on one another, so their order matters.
            for (const auto& [section, expected] : clicks) {
                ClickHeader(tree, section);
                QCOMPARE(header->sortIndicatorSection(), expected.first);
                QCOMPARE(header->sortIndicatorOrder(), expected.second);
                // For sections 2 and 3 the indicator alone is checked.
                if (expected.first == 2 || expected.first == 3) continue;
                // Amounts, dates and depths sort as numbers, not as their texts.
                for (int i = 1; i < tree->topLevelItemCount(); ++i) {
                    // Compares neighbours by the number stored under the user role. Equal values
                    // may stand in either order.
                    const qlonglong before{tree->topLevelItem(i - 1)->data(expected.first, Qt::UserRole).toLongLong()};
                    const qlonglong after{tree->topLevelItem(i)->data(expected.first, Qt::UserRole).toLongLong()};
                    QVERIFY(expected.second == Qt::DescendingOrder ? before >= after : before <= after);
                }
            }
            // 12.5 above 2 although its text sorts below.
            int at_b{-1}, at_l2{-1};
            // The last click left section 1 descending. An index of -1 means that the coin was not
            // found, and the check after the loop rejects it for both coins.
            for (int i = 0; i < tree->topLevelItemCount(); ++i) {
                if (RowOutpoint(tree->topLevelItem(i)) == Coin("B")) at_b = i;
                if (RowOutpoint(tree->topLevelItem(i)) == Coin("L2")) at_l2 = i;
            }
            QVERIFY(at_b >= 0 && at_l2 > at_b);
        }
        // Read after the dialog is gone: the last sort has to be in the settings by then.
        QSettings settings;
        QCOMPARE(settings.value("nCoinControlSortColumn").toInt(), 1);
        QCOMPARE(settings.value("nCoinControlSortOrder").toInt(), int(Qt::DescendingOrder));
        // Reopened with the stored sort.
        settings.setValue("nCoinControlSortColumn", 4);
        // Section 4 starts descending when clicked, so finding it ascending shows that the stored
        // order was used and not the default for a first click.
        settings.setValue("nCoinControlSortOrder", int(Qt::AscendingOrder));
        {
            CoinControlDialog reopened{control, m_model.get(), m_fixture.style.get()};
            QCOMPARE(Tree(reopened)->header()->sortIndicatorSection(), 4);
            QCOMPARE(Tree(reopened)->header()->sortIndicatorOrder(), Qt::AscendingOrder);
        }
        ClearCoinControlSettings();
    }

    void copyEntries()
    {
        ClearCoinControlSettings();
        wallet::CCoinControl control;
        CoinControlDialog dialog{control, m_model.get(), m_fixture.style.get()};
        dialog.show();
        QTreeWidgetItem* row{RowFor(Tree(dialog), Coin("B"))};
        UseMenu(dialog, row, "Copy &amount");
        // The copy has all eight decimals and no unit, unlike the text of a summary label.
        QCOMPARE(QApplication::clipboard()->text(), QString("12.50000000"));
        UseMenu(dialog, row, "Copy transaction &ID and output index");
        // The txid in hex, a colon and the output index.
        QCOMPARE(QApplication::clipboard()->text(),
                 QString::fromStdString(Coin("B").hash.ToHexString()) + ":" + QString::number(Coin("B").n));
        UseMenu(dialog, row, "&Copy address");
        QCOMPARE(QApplication::clipboard()->text(), row->text(CC::COLUMN_ADDRESS));

        // In the smallest unit the amount has group separators; the copy has none.
        m_fixture.options->changeDisplayUnit(QVariant::fromValue(QuendalUnit::VKP));
        {
            // A new dialog, built after the unit has changed, so its rows are formatted in the new
            // one.
            CoinControlDialog small{control, m_model.get(), m_fixture.style.get()};
            small.show();
            QTreeWidgetItem* b{RowFor(Tree(small), Coin("B"))};
            // U+2009 is the thin space that separates groups of digits. Its presence proves that
            // the copy below had something to strip.
            QVERIFY(b->text(CC::COLUMN_AMOUNT).contains(QChar(0x2009)));
            UseMenu(small, b, "Copy &amount");
            QCOMPARE(QApplication::clipboard()->text(), QString("1250000000"));
        }
        // Other tests compare labels with texts in QDX, so the unit must be back before they run.
        m_fixture.options->changeDisplayUnit(QVariant::fromValue(QuendalUnit::QDX));
    }

    void lockedCoinsNeverEnterTheSelection()
    {
        ClearCoinControlSettings();
        wallet::CCoinControl control;
        CoinControlDialog dialog{control, m_model.get(), m_fixture.style.get()};
        dialog.show();
        QTreeWidget* tree{Tree(dialog)};
        QTreeWidgetItem* row{RowFor(tree, Coin("L2"))};
        // Ticked first, so that the lock has a selected coin to take out of the selection.
        row->setCheckState(0, Qt::Checked);
        QVERIFY(control.IsPreset(Coin("L2")));

        bool enabled{false};
        UseMenu(dialog, row, "L&ock unspent", &enabled);
        QVERIFY(enabled);
        QVERIFY(row->isDisabled());
        QVERIFY(!control.IsPreset(Coin("L2")));
        QVERIFY(dialog.findChild<QLabel*>("labelLocked")->isVisible());
        QCOMPARE(Text(dialog, "labelLocked"), QString("(1 locked)"));
        // Asks the node, since a disabled row alone would not prove that the wallet holds the
        // lock.
        const UniValue locked{m_fixture.rpc("listlockunspent", {}, "cc")};
        QCOMPARE(locked.element_count(), size_t{1});
        QCOMPARE(locked.at_index(0).find_member("txid").get_str(), Coin("L2").hash.ToHexString());
        // The variable is still true from the first use, so false shows that the entry was found
        // and disabled.
        UseMenu(dialog, row, "L&ock unspent", &enabled);
        QVERIFY(!enabled);

        // Ticking a locked coin puts it back at once.
        row->setCheckState(0, Qt::Checked);
        // The tick is undone within setCheckState(), so neither the row nor the selection is left
        // with the locked coin.
        QCOMPARE(row->checkState(0), Qt::Unchecked);
        QVERIFY(!control.IsPreset(Coin("L2")));

        // Everything but the locked coin; then nothing, also what has no row.
        dialog.findChild<QPushButton*>("pushButtonSelectAll")->click();
        const auto rows{OutputRows(tree)};
        // The button passes over the locked row and ticks all others, hence one less than the row
        // count below.
        for (QTreeWidgetItem* r : rows) QCOMPARE(r->checkState(0), r == row ? Qt::Unchecked : Qt::Checked);
        QCOMPARE(control.ListPresetOutpoints().size(), rows.size() - 1);
        QCOMPARE(Text(dialog, "labelCoinControlQuantity"), QString::number(rows.size() - 1));
        // An invented outpoint, which no row shows. The next press has to drop it too, so clearing
        // cannot work through the rows alone.
        control.AddPresetInput(COutPoint{Txid::FromUint256(uint256::ONE), 7});
        dialog.findChild<QPushButton*>("pushButtonSelectAll")->click();
        for (QTreeWidgetItem* r : rows) QCOMPARE(r->checkState(0), Qt::Unchecked);
        QVERIFY(!control.HasPresetInputs());

        // A rebuilt tree keeps the lock; a locked outpoint left selected is dropped.
        control.AddPresetInput(Coin("L2"));
        {
            // Constructing the dialog is enough to drop the locked coin from the selection, with
            // no click needed.
            CoinControlDialog reopened{control, m_model.get(), m_fixture.style.get()};
            QVERIFY(RowFor(Tree(reopened), Coin("L2"))->isDisabled());
            QVERIFY(!control.IsPreset(Coin("L2")));
        }

        UseMenu(dialog, row, "&Unlock unspent", &enabled);
        QVERIFY(enabled);
        QVERIFY(!row->isDisabled());
        // The label disappears at zero instead of showing "(0 locked)".
        QVERIFY(!dialog.findChild<QLabel*>("labelLocked")->isVisible());
        QCOMPARE(m_fixture.rpc("listlockunspent", {}, "cc").element_count(), size_t{0});
    }

    // A lock or unlock that the wallet cannot write leaves the row as the
    // wallet holds the coin, and a box says what failed.
    void lockTheWalletCannotStoreLeavesTheRow()
    {
        ClearCoinControlSettings();
        wallet::CCoinControl control;
        CoinControlDialog dialog{control, m_model.get(), m_fixture.style.get()};
        dialog.show();
        QTreeWidgetItem* row{RowFor(Tree(dialog), Coin("L1"))};
        // Ticked so that the failed lock can be seen to leave both the tick and the selection
        // alone.
        row->setCheckState(0, Qt::Checked);
        const QString coin{Coin("L1").hash.ToHexString().c_str() + QString(":%1").arg(Coin("L1").n)};
        // The title and text of the one box that the menu entry opened.
        const auto use_with_failing_writes = [&](const QString& entry) -> QString {
            // Made anew for each use, so the count below covers this one menu entry.
            MessageBoxAnswerer answerer;
            answerer.answer(QMessageBox::Ok);
            {
                // Writes fail just while this object lives. Its block ends before the box is
                // examined.
                const FailingFileWrites full_disk;
                // When the failure cannot be set up, this text is returned and fails the caller's
                // comparison, naming the reason.
                if (!full_disk.active()) return "no file-size limit";
                UseMenu(dialog, row, entry);
            }
            // Returned as text too, so a missing or second box shows up in the comparison.
            if (answerer.seen().size() != 1) return QString("%1 boxes").arg(answerer.seen().size());
            return answerer.seen().front().title + ": " + answerer.seen().front().text;
        };
        // Counts the locks the wallet itself reports, to compare with what the row shows.
        const auto locks = [&] { return m_fixture.rpc("listlockunspent", {}, "cc").element_count(); };

        QCOMPARE(use_with_failing_writes("L&ock unspent"),
                 "Coin lock failed: The wallet could not store the lock of coin " + coin +
                     ": its file could not be written (the disk may be full). The coin is not locked.");
        // The row must agree with the wallet: no lock, no icon, still ticked, still selected, and
        // no lock counter.
        QVERIFY(!row->isDisabled());
        QVERIFY(row->icon(0).isNull());
        QCOMPARE(row->checkState(0), Qt::Checked);
        QVERIFY(control.IsPreset(Coin("L1")));
        QVERIFY(!dialog.findChild<QLabel*>("labelLocked")->isVisible());
        QCOMPARE(locks(), size_t{0});

        // The same entry with working writes. It shows that the failure did no lasting harm and
        // gives the unlock below a lock to fail on.
        UseMenu(dialog, row, "L&ock unspent");
        QVERIFY(row->isDisabled());
        QCOMPARE(use_with_failing_writes("&Unlock unspent"),
                 "Coin lock failed: The wallet could not remove the lock of coin " + coin +
                     " from its file: the file could not be written (the disk may be full). The coin is locked.");
        // The failed unlock keeps the coin locked in the row, in the counter and in the wallet.
        QVERIFY(row->isDisabled());
        QVERIFY(!row->icon(0).isNull());
        QVERIFY(!control.IsPreset(Coin("L1")));
        QCOMPARE(Text(dialog, "labelLocked"), QString("(1 locked)"));
        QCOMPARE(locks(), size_t{1});

        // Once the file can grow, the unlock goes through.
        UseMenu(dialog, row, "&Unlock unspent");
        QVERIFY(!row->isDisabled());
        QCOMPARE(locks(), size_t{0});
    }

    //! Last: it spends coin S.
    void spentCoinsLeaveTheSelection()
    {
        wallet::CCoinControl control;
        // The invented txid belongs to no transaction of the wallet, unlike S, which the wallet
        // will know as spent.
        const COutPoint unknown{Txid::FromUint256(uint256::ONE), 3};
        control.AddPresetInput(Coin("S"));
        control.AddPresetInput(unknown);
        control.AddPresetInput(Coin("W"));
        CC::recipientAmounts.clear();
        // Built by hand so that it spends exactly coin S: 0.4 goes in, 0.39 comes out and 0.01 is
        // the fee.
        const std::string raw{m_fixture
                                  .rpc("createrawtransaction",
                                       {"[{\"txid\":\"" + Coin("S").hash.ToHexString() +
                                            "\",\"vout\":" + std::to_string(Coin("S").n) + "}]",
                                        "{\"" + m_fixture.newAddress("other") + "\":0.39}"})
                                  .get_str()};
        // The "cc" wallet holds the key of S, so it signs. The transaction is then sent without a
        // block being mined, so the coin counts as spent while unconfirmed.
        const UniValue signed_tx{m_fixture.rpc("signrawtransactionwithwallet", {raw}, "cc")};
        m_fixture.rpc("sendrawtransaction", {signed_tx.find_member("hex").get_str()});
        CoinControlDialog dialog{control, m_model.get(), m_fixture.style.get()};
        CC::refreshSummaryLabels(control, m_model.get(), &dialog);
        // S leaves the selection because the wallet knows that it has been spent.
        QVERIFY(!control.IsPreset(Coin("S")));
        // Unknown to the wallet: kept, but not counted.
        QVERIFY(control.IsPreset(unknown));
        QVERIFY(control.IsPreset(Coin("W")));
        // Two outpoints remain selected, but just W has a known value, so the count is one and the
        // amount 0.7.
        QCOMPARE(Text(dialog, "labelCoinControlQuantity"), QString("1"));
        QCOMPARE(Text(dialog, "labelCoinControlAmount"), Amount(m_values.at("W")));
    }
};

QUENDAL_QT_TEST(CoinControlTests);

namespace {
// Set by locksSurviveARestart for its two runs: the data directory they share.
constexpr const char* LOCK_RESTART_DIR_VARIABLE{"QUENDAL_COIN_LOCK_RESTART_DIR"};

// Empty in an ordinary run. A value marks a process started by locksSurviveARestart.
QString LockRestartDir() { return qEnvironmentVariable(LOCK_RESTART_DIR_VARIABLE); }

// An unreadable file gives the same result as an empty one, so a caller that needs the file must
// check for that.
QString ReadText(const QString& path)
{
    QFile file{path};
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Replaces the old content. The length compared is that of the UTF-8 bytes, so a partial write
// counts as a failure.
bool WriteText(const QString& path, const QString& text)
{
    QFile file{path};
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) == text.toUtf8().size();
}
} // namespace

/** A coin locked from the coin control menu stays locked when the program
 *  starts again. A node starts once per process, so the test runs this
 *  program twice over one data directory. */
class CoinLockRestartTests : public QObject
{
    Q_OBJECT

    WalletTestFixture m_fixture;

    //! The listlockunspent entries as "txid:vout" lines.
    QString listedLocks()
    {
        // Joined without a trailing newline, so a single lock equals the plain "txid:vout" text of
        // its row.
        QStringList lines;
        const UniValue locks{m_fixture.rpc("listlockunspent", {}, "locks")};
        for (const UniValue& lock : locks.element_values()) {
            lines << QString::fromStdString(lock.find_member("txid").get_str()) + ":" +
                         QString::number(lock.find_member("vout").AsInteger<uint32_t>());
        }
        return lines.join('\n');
    }

    // Goes by name because the payer wallet may be loaded as well. The handle moves into the
    // model, and null means that the wallet is not loaded.
    std::unique_ptr<WalletModel> lockWalletModel()
    {
        for (auto& wallet : m_fixture.loader().getLoadedWallets()) {
            if (wallet->getName() == "locks") return m_fixture.makeModel(std::move(wallet));
        }
        return nullptr;
    }

private Q_SLOTS:
    void locksSurviveARestart()
    {
        // The variable is set in the child processes, so a child cannot start further children.
        if (!LockRestartDir().isEmpty()) QSKIP("a run of its own inside the restart test");
        const QString dir{QString::fromStdString(fs::PathToUtf8(TestTempDir() / "lock-restart-datadir"))};
        QVERIFY(QDir{}.mkpath(dir));
        const std::vector<std::string> env{std::string{LOCK_RESTART_DIR_VARIABLE} + "=" + dir.toStdString()};
        // The order is fixed: the second run reads what the first one left in the directory. Zero
        // is the exit code of a run without failures.
        QCOMPARE(RunTestInChild("CoinLockRestartTests", "lockThenStop", env), 0);
        QCOMPARE(RunTestInChild("CoinLockRestartTests", "lockShowsAfterTheRestart", env), 0);
        // A skipped test also exits with zero, so the files are what prove that both runs did
        // their work. The check for content keeps two missing files from comparing as equal.
        const QString before{ReadText(dir + "/locks-before-restart")};
        QVERIFY(!before.isEmpty());
        QCOMPARE(ReadText(dir + "/locks-after-restart"), before);
    }

    void lockThenStop()
    {
        if (LockRestartDir().isEmpty()) QSKIP("runs as the first run of locksSurviveARestart");
        // Uses the shared directory, so the wallet and its lock are still there for the second
        // run.
        QVERIFY(m_fixture.start({}, fs::PathFromUtf8(LockRestartDir().toStdString())));
        QVERIFY(m_fixture.createWallet("locks"));
        QVERIFY(m_fixture.createWallet("payer"));
        m_fixture.fund("payer");
        // Two coins, so the second run can tell a restored lock from a dialog that disables each
        // row.
        for (const char* amount : {"1", "2"}) m_fixture.rpc("sendtoaddress", {m_fixture.newAddress("locks"), amount}, "payer");
        m_fixture.mine(1, m_fixture.newAddress("payer"));
        {
            // The block ends the dialog and the model before the node is stopped.
            auto model{lockWalletModel()};
            QVERIFY(model);
            ClearCoinControlSettings();
            wallet::CCoinControl control;
            CoinControlDialog dialog{control, model.get(), m_fixture.style.get()};
            dialog.show();
            const auto rows{OutputRows(Tree(dialog))};
            QCOMPARE(rows.size(), size_t{2});
            bool enabled{false};
            UseMenu(dialog, rows[0], "L&ock unspent", &enabled);
            QVERIFY(enabled);
            QVERIFY(rows[0]->isDisabled());
            const QString listed{listedLocks()};
            // The wallet's list must name the very coin whose row was used, and no other.
            QCOMPARE(listed, RowOutpoint(rows[0])->hash.ToHexString().c_str() + QString(":") +
                                 QString::number(RowOutpoint(rows[0])->n));
            // Kept for the second run and for the parent, which compares the two files.
            QVERIFY(WriteText(LockRestartDir() + "/locks-before-restart", listed));
        }
        m_fixture.stop();
    }

    void lockShowsAfterTheRestart()
    {
        if (LockRestartDir().isEmpty()) QSKIP("runs as the second run of locksSurviveARestart");
        // No wallet is created or locked here, so what the dialog shows comes from the data
        // directory. The wallet has to be loaded by the node's start.
        QVERIFY(m_fixture.start({}, fs::PathFromUtf8(LockRestartDir().toStdString())));
        {
            auto model{lockWalletModel()};
            QVERIFY(model);
            const QString listed{listedLocks()};
            QCOMPARE(listed, ReadText(LockRestartDir() + "/locks-before-restart"));
            wallet::CCoinControl control;
            CoinControlDialog dialog{control, model.get(), m_fixture.style.get()};
            // Counted over all rows: the locked coin must be disabled with its icon, and the other
            // one must stay usable.
            int disabled{0};
            for (QTreeWidgetItem* row : OutputRows(Tree(dialog))) {
                if (!row->isDisabled()) continue;
                ++disabled;
                QCOMPARE(RowOutpoint(row)->hash.ToHexString() + ":" + std::to_string(RowOutpoint(row)->n),
                         listed.toStdString());
                QVERIFY(!row->icon(0).isNull());
            }
            QCOMPARE(disabled, 1);
            QCOMPARE(Text(dialog, "labelLocked"), QString("(1 locked)"));
            // Written after the checks. A failed check returns earlier, so the file exists just
            // when the lock was shown correctly.
            QVERIFY(WriteText(LockRestartDir() + "/locks-after-restart", listed));
        }
        m_fixture.stop();
    }
};

QUENDAL_QT_TEST(CoinLockRestartTests);
#include "coincontroldialog_tests.moc"
