/*
 * Runs TransactionFilterProxy over a small hand-made source model and compares the labels of the
 * rows that pass. The seven rows are rebuilt before each test, and each test puts its own proxy on
 * top of them, so filter settings do not carry over between tests. Within a test the proxy is
 * reused, and a filter is lifted again before the next one is tried. The last test counts filter
 * calls instead, to tell a re-run from a result that merely looks the same.
 */
#include <qt/test/util.h>

#include <qt/guiutil.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>

#include <QStandardItemModel>
#include <QTest>

#include <optional>

namespace {

using Model = TransactionTableModel;
using Type = TransactionRecordType;
using State = TransactionRecordState;

struct Item {
    const char* name; //!< also the label
    Type type;
    State state;
    QDateTime date;
    qint64 amount;
    const char* address;
};

//! A source model carrying the roles the filter reads, one row per item.
void Fill(QStandardItemModel& model, const std::vector<Item>& items)
{
    // The model is a member that outlives the single test, so the rows of the test before have to
    // go first.
    model.clear();
    for (const Item& i : items) {
        // The item has no owner until appendRow hands it to the model, which then deletes it.
        auto* cell{new QStandardItem};
        cell->setData(static_cast<int>(i.type), Model::TypeRole);
        cell->setData(static_cast<int>(i.state), Model::StatusRole);
        cell->setData(i.date, Model::DateRole);
        cell->setData(i.amount, Model::AmountRole);
        cell->setData(QString(i.address), Model::AddressRole);
        cell->setData(QString(i.name), Model::LabelRole);
        cell->setData(QString("%1").arg(qHash(QString(i.name)), 64, 16, QChar('0')), Model::TxIdRole);
        model.appendRow(cell);
    }
}

// No test sorts the proxy, so the labels come in source order, and the expected lists depend on
// that order.
QStringList Shown(const QSortFilterProxyModel& proxy)
{
    QStringList names;
    for (int r = 0; r < proxy.rowCount(); ++r) names << proxy.index(r, 0).data(Model::LabelRole).toString();
    return names;
}

// The year is fixed and the time is local, so the results do not depend on the day the test runs.
QDateTime At(int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return QDateTime(QDate(2026, month, day), QTime(hour, minute, second));
}

//! Counts the rows it is asked about, to see when the filter re-runs.
class CountingProxy : public TransactionFilterProxy
{
public:
    // Mutable because filterAcceptsRow, which counts it up, is const.
    mutable int asked{0};

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override
    {
        ++asked;
        return TransactionFilterProxy::filterAcceptsRow(row, parent);
    }
};

constexpr qint64 COIN_{100'000'000};

} // namespace

class TransactionFilterTests : public QObject
{
    Q_OBJECT

    QStandardItemModel m_source;

private Q_SLOTS:
    // Qt Test calls this before every test function. The dates sit on the edges that the ranges
    // probe: one second before midnight on 4 March, midnight itself and one second after. The
    // amounts include exactly 2 coins in both signs and, with -COIN_ * 3 / 2, one of -1.5 coins.
    void init()
    {
        Fill(m_source, {
                           {"end of january", Type::ReceivedWithAddress, State::Confirmed, At(1, 31, 23, 59), 5 * COIN_, "qdx1aaa"},
                           {"first of february", Type::SentToAddress, State::Confirmed, At(2, 1), -3 * COIN_, "qdx1bbb"},
                           {"mid february", Type::Mined, State::Immature, At(2, 15, 12), 50 * COIN_, "qdx1ccc"},
                           {"first of march", Type::SentToOther, State::Conflicted, At(3, 1), -COIN_ * 3 / 2, ""},
                           {"third of march late", Type::Other, State::Abandoned, At(3, 3, 23, 59, 59), -2 * COIN_, ""},
                           {"fourth of march", Type::ReceivedFromOther, State::Unconfirmed, At(3, 4), 2 * COIN_, "Bob"},
                           {"fourth of march later", Type::ReceivedFromOther, State::Unconfirmed, At(3, 4, 0, 0, 1), COIN_, "Bob"},
                       });
    }

    void dateRanges()
    {
        TransactionFilterProxy proxy;
        proxy.setSourceModel(&m_source);
        const struct {
            const char* name;
            std::optional<QDateTime> from, to;
            QStringList shown;
        } cases[]{
            {"no bounds", std::nullopt, std::nullopt,
             {"end of january", "first of february", "mid february", "first of march", "third of march late",
              "fourth of march", "fourth of march later"}},
            // Last month seen on 15 March: both bounds inclusive, so midnight on 1 March passes.
            {"last month", GUIUtil::DayStart(QDate(2026, 2, 1)), GUIUtil::DayStart(QDate(2026, 3, 1)),
             {"first of february", "mid february", "first of march"}},
            {"this month", GUIUtil::DayStart(QDate(2026, 3, 1)), std::nullopt,
             {"first of march", "third of march late", "fourth of march", "fourth of march later"}},
            // A range of 1 to 3 March ends at midnight of the 4th, inclusive.
            {"range", GUIUtil::DayStart(QDate(2026, 3, 1)), GUIUtil::DayStart(QDate(2026, 3, 3)).addDays(1),
             {"first of march", "third of march late", "fourth of march"}},
        };
        // One proxy serves all cases in turn, so an absent bound must also clear the one set
        // before: "this month" shows rows after 1 March only if the upper bound of "last month" is
        // gone.
        for (const auto& c : cases) {
            proxy.setDateRange(c.from, c.to);
            QVERIFY2(Shown(proxy) == c.shown, c.name);
        }
    }

    void searchTypeAndAmount()
    {
        TransactionFilterProxy proxy;
        proxy.setSourceModel(&m_source);
        // The search ignores case and matches inside a text, so "later" is found as well as
        // "late".
        proxy.setSearchText("MARCH LATE");
        QCOMPARE(Shown(proxy), QStringList({"third of march late", "fourth of march later"}));
        // This text occurs in no label, only in the address qdx1bbb.
        proxy.setSearchText("QDX1B");
        QCOMPARE(Shown(proxy), QStringList({"first of february"}));
        const QString txid{m_source.index(2, 0).data(Model::TxIdRole).toString()};
        // The tail is used because the head of the id is padding that all rows have in common.
        // Upper case shows that ids are compared without case too.
        proxy.setSearchText(txid.right(10).toUpper());
        QCOMPARE(Shown(proxy), QStringList({"mid february"}));
        proxy.setSearchText("");
        QCOMPARE(proxy.rowCount(), 7);

        // Each type has a bit of its own, so several types are combined with a bitwise or.
        const auto bit = [](Type t) { return TransactionFilterProxy::typeBit(static_cast<int>(t)); };
        proxy.setTypeMask(bit(Type::SentToAddress) | bit(Type::SentToOther));
        QCOMPARE(Shown(proxy), QStringList({"first of february", "first of march"}));
        proxy.setTypeMask(bit(Type::Other));
        QCOMPARE(Shown(proxy), QStringList({"third of march late"}));
        proxy.setTypeMask(TransactionFilterProxy::AllTypes);
        QCOMPARE(proxy.rowCount(), 7);

        // By the absolute net amount: -3 passes a minimum of 2, 1.5 does not.
        proxy.setMinimumAmount(2 * COIN_);
        // The minimum is inclusive: the rows of exactly -2 and 2 coins pass, while the one of 1
        // coin drops out.
        QCOMPARE(Shown(proxy), QStringList({"end of january", "first of february", "mid february",
                                            "third of march late", "fourth of march"}));
        // No absolute amount is below zero, so a minimum of 0 lets every row through.
        proxy.setMinimumAmount(0);
        QCOMPARE(proxy.rowCount(), 7);
    }

    void inactiveRows()
    {
        TransactionFilterProxy proxy;
        proxy.setSourceModel(&m_source);
        QVERIFY(Shown(proxy).contains("first of march"));
        // Inactive covers the conflicted row but not the abandoned one, so just one of the seven
        // rows goes.
        proxy.setShowInactive(false);
        QVERIFY(!Shown(proxy).contains("first of march"));
        QVERIFY(Shown(proxy).contains("third of march late"));
        QCOMPARE(proxy.rowCount(), 6);
    }

    void unchangedSearchDoesNotRefilter()
    {
        CountingProxy proxy;
        proxy.setSourceModel(&m_source);
        QCOMPARE(proxy.rowCount(), 7);
        proxy.setSearchText("bob");
        QCOMPARE(proxy.rowCount(), 2);
        const int after_first{proxy.asked};
        // Makes sure that the counter works at all; otherwise the equality below would hold
        // trivially at zero.
        QVERIFY(after_first > 0);
        proxy.setSearchText("bob");
        QCOMPARE(proxy.rowCount(), 2);
        // The rowCount call before this matters: the proxy may put off filtering until its rows
        // are asked for.
        QCOMPARE(proxy.asked, after_first);
        // "bo" finds the same two rows by their address Bob, so only the counter can show that the
        // filter ran again.
        proxy.setSearchText("bo");
        QCOMPARE(proxy.rowCount(), 2);
        QVERIFY(proxy.asked > after_first);
    }
};

QUENDAL_QT_TEST(TransactionFilterTests);
#include "transactionfilter_tests.moc"
