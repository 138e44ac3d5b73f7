/*
 * Checks how a wallet transaction is split into history rows and how each row's display status is
 * derived, using hand-made inputs with no node or wallet running. Helpers in the unnamed namespace
 * build the two kinds of input, a view of a transaction and a confirmation status. The test slots
 * pass them to decompose() and refreshStatus() and compare the outcome with written-out
 * expectations. Each slot makes its own records, so the only order that matters is that
 * initTestCase() selects the chain first.
 */
#include <qt/test/util.h>

#include <chainparams.h>
#include <key_io.h>
#include <qt/transactionrecord.h>

#include <QTest>

#include <limits>
#include <string>
#include <vector>

namespace {

using Type = TransactionRecordType;
using State = TransactionRecordState;

// Tables multiply before dividing: COIN_ * 3 / 10 is exactly 30,000,000, while 3 / 10 on its own
// would be 0 in integer arithmetic.
constexpr CAmount COIN_{100'000'000};

// One output together with what the wallet would say about it. The flags are independent, so a
// case can own an output without owning its address. Cases fill the fields by position: {COIN_ /
// 2, 2, true, true, true} sets mine, change and dest_mine, and a bool inserted between them would
// silently shift the rest.
struct Out {
    CAmount value;
    int dest; //!< 0: no destination; n: the n-th test address
    bool mine{false};
    bool change{false};
    bool dest_mine{false};
};

// The number is kept in a single byte, so 1 to 255 give distinct destinations and 256 would wrap
// around to 0. Equal numbers must give equal destinations, because the expected rows name their
// address through the same function.
AddressDestination TestDestination(int n)
{
    if (n == 0) return CNoDestination{};
    Blob160 hash;
    hash.data()[0] = static_cast<uint8_t>(n);
    return WitnessV0KeyHash{hash};
}

// Credit and debit are not summed from the outputs; the caller has to pass totals that fit the
// flags. For the payment with change, the outputs are 1 and 0.5 coins and the debit is 1.5 coins
// plus 100,000, so the fee that remains is 100,000.
interfaces::WalletTxView MakeView(const std::vector<bool>& inputs, const std::vector<Out>& outs, CAmount credit,
                                  CAmount debit, bool coinbase = false,
                                  std::map<std::string, std::string> metadata = {})
{
    CMutableTransaction mtx;
    for (size_t i = 0; i < inputs.size(); ++i) {
        // Counting from 1 gives every input a different previous transaction and keeps ordinary
        // inputs apart from the null id used for a coinbase.
        Txid prev{Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)})};
        // A coinbase input spends no output, which is expressed by the null id with the highest
        // possible index.
        mtx.vin.emplace_back(coinbase ? Txid{} : prev, coinbase ? std::numeric_limits<uint32_t>::max() : 0);
    }
    interfaces::WalletTxView view;
    for (const Out& o : outs) {
        // The script merely pushes the number and does not pay to the test address. The expected
        // addresses can therefore only come from output_destination below.
        mtx.vout.emplace_back(o.value, CScript{} << static_cast<int64_t>(o.dest));
        // These four lists run parallel to the transaction's outputs: entry i describes output i,
        // so each must grow by one per output.
        view.output_owned.push_back(o.mine);
        view.output_change.push_back(o.change);
        view.output_destination.push_back(TestDestination(o.dest));
        view.output_destination_owned.push_back(o.dest_mine);
    }
    // Moving empties mtx, so this has to follow the loops that fill it.
    view.transaction = MakeTransactionRef(std::move(mtx));
    view.input_owned = inputs;
    view.credit_amount = credit;
    view.debit_amount = debit;
    view.display_time = 1'700'000'000;
    view.metadata = std::move(metadata);
    view.coinbase = coinbase;
    return view;
}

// An expected history row. Debits are zero or negative, credits zero or positive, and output is
// the index of the transaction output the row stands for.
struct Row {
    Type type;
    std::string address;
    CAmount debit;
    CAmount credit;
    int output;
};

std::string Address(int n) { return FormatAddress(TestDestination(n)); }

// The defaults describe a mature, trusted transaction in the active chain. Height and depth are
// taken as given and not checked against each other, and the coinbase flag is left alone, so a
// test that needs it sets it on the result.
interfaces::WalletTxStatus Status(int height, int depth, int maturity = 0, bool in_chain = true,
                                  bool abandoned = false, bool trusted = true)
{
    interfaces::WalletTxStatus s;
    s.confirm_height = height;
    s.chain_depth = depth;
    s.maturity_blocks_left = maturity;
    s.confirmed_on_chain = in_chain;
    s.abandoned = abandoned;
    s.counts_as_trusted = trusted;
    s.received_at = 1'700'000'000;
    return s;
}

// Two different, non-null hashes, so that neither equals the null lastBlockHash of a record that
// has never been refreshed.
const uint256 BLOCK_A{uint256{1}};
const uint256 BLOCK_B{uint256{2}};

} // namespace

class TransactionRecordTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Address() formats with the selected chain's parameters; Qt Test runs this slot before the
    // others.
    void initTestCase() { SelectChainParams(ChainKind::REGTEST); }

    void decompose()
    {
        const CAmount fee{100'000};
        // Both keys are present wherever the map is used, so a case proves which one is picked:
        // "to" for a payment, "from" for a receipt or a coinbase.
        const std::map<std::string, std::string> to_from{{"to", "Alice's shop"}, {"from", "Bob"}};
        struct Case {
            const char* name;
            interfaces::WalletTxView view;
            std::vector<Row> rows;
        };
        // Outside the coinbase cases, a case's rows add up to credit minus debit. Paying an own
        // address: 1.2 coins come back and 1.2 plus the fee go out; the rows are -(1 + fee) and
        // +1, together minus the fee. Mixed inputs: 0.3 - 1 gives the single row of -0.7. The
        // coinbase cases pass zero totals, so their 50 coins must be read from the output itself.
        const std::vector<Case> cases{
            {"coinbase to an own address",
             MakeView({false}, {{50 * COIN_, 1, true, false, true}}, 0, 0, true),
             {{Type::Mined, Address(1), 0, 50 * COIN_, 0}}},
            {"coinbase to a script the wallet owns but has no address for",
             MakeView({false}, {{50 * COIN_, 1, true, false, false}}, 0, 0, true, to_from),
             {{Type::Mined, "Bob", 0, 50 * COIN_, 0}}},
            {"payment with change: the fee joins the payee's row, the change has none",
             MakeView({true}, {{COIN_, 1}, {COIN_ / 2, 2, true, true, true}}, COIN_ / 2, COIN_ * 3 / 2 + fee),
             {{Type::SentToAddress, Address(1), -(COIN_ + fee), 0, 0}}},
            {"two outside recipients: the whole fee on the first",
             MakeView({true, true}, {{COIN_, 1}, {2 * COIN_, 2}}, 0, 3 * COIN_ + fee),
             {{Type::SentToAddress, Address(1), -(COIN_ + fee), 0, 0},
              {Type::SentToAddress, Address(2), -2 * COIN_, 0, 1}}},
            {"payment to an own receiving address: a debit and a credit row for one output",
             MakeView({true}, {{COIN_, 3, true, false, true}, {COIN_ / 5, 4, true, true, true}},
                      COIN_ * 6 / 5, COIN_ * 6 / 5 + fee),
             {{Type::SentToAddress, Address(3), -(COIN_ + fee), 0, 0},
              {Type::ReceivedWithAddress, Address(3), 0, COIN_, 0}}},
            {"mixed inputs: one summary row whatever the outputs",
             MakeView({true, false}, {{COIN_, 1, true, false, true}, {3 * COIN_, 2}}, COIN_ * 3 / 10, COIN_),
             {{Type::Other, "", -COIN_ * 7 / 10, 0, 0}}},
            {"nothing of the wallet's", MakeView({false}, {{COIN_, 1}}, 0, 0), {}},
            {"paid by the wallet to a script without address: the value map's recipient",
             MakeView({true}, {{COIN_, 0}}, 0, COIN_ + fee, false, to_from),
             {{Type::SentToOther, "Alice's shop", -(COIN_ + fee), 0, 0}}},
            {"paid by the wallet to a script without address, no value map",
             MakeView({true}, {{COIN_, 0}}, 0, COIN_ + fee), {{Type::SentToOther, "", -(COIN_ + fee), 0, 0}}},
            {"received on a script that is not an own address: the value map's sender",
             MakeView({false}, {{COIN_, 1}, {2 * COIN_, 0, true}}, 2 * COIN_, 0, false, to_from),
             {{Type::ReceivedFromOther, "Bob", 0, 2 * COIN_, 1}}},
            {"received, no value map", MakeView({false}, {{2 * COIN_, 0, true}}, 2 * COIN_, 0),
             {{Type::ReceivedFromOther, "", 0, 2 * COIN_, 0}}},
            {"received by others' inputs: change flags do not hide credits",
             MakeView({false, false}, {{COIN_, 5, true, true, true}}, COIN_, 0),
             {{Type::ReceivedWithAddress, Address(5), 0, COIN_, 0}}},
            {"a view without transaction", interfaces::WalletTxView{}, {}},
        };
        for (const Case& c : cases) {
            const QList<TransactionRecord> got{TransactionRecord::decompose(c.view)};
            // The count is checked first because a mismatch leaves the slot before got[i] could
            // run out of range. It also covers the view without transaction: no rows are expected,
            // so the loop that dereferences the transaction is not entered.
            QVERIFY2(got.size() == static_cast<qsizetype>(c.rows.size()), c.name);
            for (size_t i = 0; i < c.rows.size(); ++i) {
                const TransactionRecord& r{got[i]};
                const Row& want{c.rows[i]};
                QVERIFY2(r.type == want.type, c.name);
                QVERIFY2(r.address == want.address, c.name);
                QVERIFY2(r.debit == want.debit, c.name);
                QVERIFY2(r.credit == want.credit, c.name);
                QVERIFY2(r.outputIndex == want.output, c.name);
                QVERIFY2(r.txid == c.view.transaction->GetHash(), c.name);
                QVERIFY2(r.time == 1'700'000'000, c.name);
                // decompose() leaves the status at its initial values; refreshStatus() is what
                // fills in state, sort key and block hash.
                QVERIFY2(r.status.state == State::Unconfirmed && r.status.sortKey.empty() &&
                             r.status.lastBlockHash.IsNull(),
                         c.name);
            }
        }
    }

    // The key is compared as text, so numbers are padded with zeros: "0000000005" sorts before
    // "0000000012", whereas "5" would sort after "12". The fields are height, coinbase flag, time,
    // output index and a digit that depends on the row's type.
    void sortKey()
    {
        TransactionRecord r;
        r.type = Type::SentToAddress;
        r.outputIndex = 1;
        r.refreshStatus(Status(5, 1), BLOCK_A);
        QCOMPARE(QString::fromStdString(r.status.sortKey), QString("0000000005-0-1700000000-001-2"));

        TransactionRecord received;
        received.type = Type::ReceivedFromOther;
        // The largest int takes the place of a height when there is no block. It has exactly ten
        // digits, so it fills the padded field without widening it.
        received.refreshStatus(Status(std::numeric_limits<int>::max(), 0), BLOCK_A);
        QCOMPARE(QString::fromStdString(received.status.sortKey), QString("2147483647-0-1700000000-000-3"));

        TransactionRecord mined;
        mined.type = Type::Mined;
        interfaces::WalletTxStatus s{Status(12, 3, 97)};
        s.coinbase = true;
        mined.refreshStatus(s, BLOCK_A);
        QCOMPARE(QString::fromStdString(mined.status.sortKey), QString("0000000012-1-1700000000-000-9"));
        // Unconfirmed rows come after every confirmed one in ascending order.
        QVERIFY(r.status.sortKey < received.status.sortKey);
    }

    void states()
    {
        struct Case {
            const char* name;
            Type type;
            interfaces::WalletTxStatus status;
            State state;
            int matures_in;
            bool counts;
        };
        // The boundary between Confirming and Confirmed lies between depths 5 and 6. Mined rows
        // ignore depth: blocks left to maturity give Immature or MinedNotAccepted depending on the
        // chain flag, and zero blocks left gives Confirmed even at depth 0. Conflicted and
        // abandoned rows still report true for the balance flag, since it follows the trusted flag
        // for rows that are not mined.
        const Case cases[]{
            {"conflicted", Type::SentToAddress, Status(7, -1), State::Conflicted, 0, true},
            {"unconfirmed", Type::SentToAddress, Status(0, 0), State::Unconfirmed, 0, true},
            {"abandoned", Type::SentToAddress, Status(0, 0, 0, false, true), State::Abandoned, 0, true},
            {"one confirmation", Type::ReceivedWithAddress, Status(1, 1), State::Confirming, 0, true},
            {"five confirmations", Type::ReceivedWithAddress, Status(1, 5), State::Confirming, 0, true},
            {"six confirmations", Type::ReceivedWithAddress, Status(1, 6), State::Confirmed, 0, true},
            {"untrusted", Type::ReceivedFromOther, Status(0, 0, 0, false, false, false), State::Unconfirmed, 0,
             false},
            {"immature in the chain", Type::Mined, Status(1, 91, 10), State::Immature, 10, false},
            {"immature off the chain", Type::Mined, Status(1, 0, 10, false), State::MinedNotAccepted, 0, false},
            {"matured whatever the depth", Type::Mined, Status(1, 0, 0, false), State::Confirmed, 0, true},
            {"other rows follow the depth", Type::Other, Status(1, 2), State::Confirming, 0, true},
        };
        for (const Case& c : cases) {
            // A new record for each case, because a refresh can keep values from an earlier one,
            // as the check after the loop shows.
            TransactionRecord r;
            r.type = c.type;
            r.refreshStatus(c.status, BLOCK_A);
            QVERIFY2(r.status.state == c.state, c.name);
            QVERIFY2(r.status.maturesIn == c.matures_in, c.name);
            QVERIFY2(r.status.countsTowardBalance == c.counts, c.name);
            QVERIFY2(r.status.depth == c.status.chain_depth, c.name);
        }

        // Leaving the active chain keeps the maturity last seen.
        TransactionRecord mined;
        mined.type = Type::Mined;
        mined.refreshStatus(Status(1, 91, 10), BLOCK_A);
        // Nine blocks left are passed here while ten are expected below, which tells a kept value
        // from an overwritten one.
        mined.refreshStatus(Status(1, 0, 9, false), BLOCK_B);
        QCOMPARE(mined.status.state, State::MinedNotAccepted);
        QCOMPARE(mined.status.maturesIn, 10);
    }

    void staleness()
    {
        TransactionRecord r;
        // A record that was never refreshed has no block to match, so it counts as stale.
        QVERIFY(r.statusIsStale(BLOCK_A));
        r.refreshStatus(Status(1, 1), BLOCK_A);
        QVERIFY(!r.statusIsStale(BLOCK_A));
        QVERIFY(r.statusIsStale(BLOCK_B));
        // The flag makes the record stale although the block is the same; the next refresh has to
        // clear it, or the record would stay stale.
        r.status.needsRefresh = true;
        QVERIFY(r.statusIsStale(BLOCK_A));
        r.refreshStatus(Status(1, 2), BLOCK_A);
        QVERIFY(!r.status.needsRefresh);
        QVERIFY(!r.statusIsStale(BLOCK_A));
    }

    void txidHex()
    {
        TransactionRecord r;
        r.txid = Txid::FromUint256(uint256{"00000000000000000000000000000000000000000000000000000000000000ab"});
        // The text keeps leading zeros: 62 of them and the two digits of the value make up the
        // full 64.
        QCOMPARE(r.txidHex(), QString(62, '0') + "ab");
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the moc output has to be included here, after the
// class definition.
QUENDAL_QT_TEST(TransactionRecordTests);
#include "transactionrecord_tests.moc"
