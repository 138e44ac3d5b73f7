/*
 * Checks a wallet's address book and address hand-out against a real SQLite file, comparing what
 * the wallet holds in memory, what the file holds and what was notified. The fixture builds a
 * regtest descriptor wallet from a fixed test key and collects its change notifications in one
 * vector that tests compare or clear. Tests change entries through the wallet and then read the
 * records straight from the database, keyed by formatted address. Opening again swaps in a new
 * wallet object over the same file; records are not loaded by that, so a test that needs them
 * loads them itself. The last two tests race threads over the wallet's lock and the database.
 */
#include <wallet/wallet.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <key_io.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/wallet_test_util.h>
#include <tinyformat/tinyformat.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace wallet;

namespace {

// One notification, its fields in the order of the signal's arguments. The defaulted comparison
// lets a test compare whole vectors, so a missing, extra or reordered notification fails as well
// as a wrong field.
struct Change {
    AddressDestination dest;
    std::string label;
    bool is_mine;
    AddressPurpose purpose;
    ChangeType status;
    bool operator==(const Change&) const = default;
};

// Fixture with one open wallet per test. The notification slot captures this, so a wallet must not
// outlive the members the slot writes to.
class WalletAddressBookTest : public test::KeyContextTest
{
protected:
    // Declared before m_wallet and so destroyed after it: the database file lies in this
    // directory.
    ScratchDirectory m_dir{"wallet_addrbook"};
    std::unique_ptr<CWallet> m_wallet;
    //! Notifications come after the wallet's lock is released, so writers on
    //! two threads can deliver them at once.
    std::mutex m_changes_mutex;
    // Appended to under m_changes_mutex. Tests read and clear it without the mutex, which holds as
    // long as no other thread is writing to the wallet at that moment.
    std::vector<Change> m_changes;
    // Derived from a key that is not given to the wallet, so its notifications must say is_mine is
    // false.
    AddressDestination m_foreign{PKHash{test::KeyFromByte(77).DerivePubKey()}};

    void SetUp() override
    {
        // Addresses are encoded for the selected chain, and the records are looked up by encoded
        // address, so the chain is chosen before anything else.
        SelectChainParams(ChainKind::REGTEST);
        Open();
        // Flags, look-ahead and master key are repeated by twin_of_keys in the storage test.
        // Change them together, or the twin stops predicting this wallet's addresses.
        m_wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
        m_wallet->m_lookahead_size = 3;
        test::AddDefaultKeyManagers(*m_wallet, test::MasterKey(9));
    }
    // Members are destroyed in reverse order, so m_changes and its mutex would go before m_wallet.
    // Dropping the wallet here ends it while the slot's targets still exist.
    void TearDown() override { m_wallet.reset(); }

    // Replaces m_wallet with a new object over the same file. Pointers and references into the old
    // wallet or its database are dead afterwards, while m_changes keeps what it had.
    void Open()
    {
        // Plain assignment would build the new wallet before destroying the old one, and both
        // would have the file open for a while.
        m_wallet.reset();
        m_wallet = std::make_unique<CWallet>(nullptr, "w1",
                                             std::make_unique<SQLiteDatabase>(m_dir.path() / "w1", m_dir.path() / "w1" / "wallet.dat",
                                                                              DatabaseOptions{}));
        // The signal belongs to the wallet object, so each new wallet has to be connected anew.
        m_wallet->NotifyAddressEntryChanged.connect(
            [this](const AddressDestination& dest, const std::string& label, bool is_mine, AddressPurpose purpose,
                   ChangeType status) {
                std::lock_guard lock{m_changes_mutex};
                m_changes.push_back({dest, label, is_mine, purpose, status});
            });
    }

    //! The text record of kind for dest's address, or nullopt.
    std::optional<std::string> Record(const std::string& kind, const AddressDestination& dest)
    {
        DataStream value;
        // A missing record gives nullopt and an empty stored text gives an empty string, so tests
        // can tell "not written" from "written empty".
        if (!test::ReadRecord(m_wallet->Database(), value, kind, FormatAddress(dest))) return std::nullopt;
        std::string text;
        value >> text;
        return text;
    }
    // Like Record, but for the keys with a third part: data_key is "used" or "rr" followed by a
    // request's id.
    std::optional<std::string> DataRecord(const AddressDestination& dest, const std::string& data_key)
    {
        DataStream value;
        if (!test::ReadRecord(m_wallet->Database(), value, DBKeys::DESTDATA, FormatAddress(dest), data_key)) {
            return std::nullopt;
        }
        std::string text;
        value >> text;
        return text;
    }
    // Draws an address of the wallet's own. It leaves an entry labelled "mine" in the book, so a
    // later label change counts as an update, and it clears m_changes so that the test starts from
    // no notifications.
    AddressDestination Own()
    {
        auto dest{m_wallet->NewReceiveDestination(OutputType::BECH32, "mine")};
        EXPECT_TRUE(dest);
        m_changes.clear();
        return *dest;
    }
};

} // namespace

// Follows a drawn address into the book, the file and the signal, then checks that change
// addresses get no entry and how reservations return or keep an index.
TEST_F(WalletAddressBookTest, NewDestinations)
{
    // No key managers are added to this wallet, so each request fails, and the error has to name
    // the output type asked for.
    auto none{std::make_unique<CWallet>(nullptr, "empty", std::make_unique<SQLiteDatabase>(m_dir.path() / "e", m_dir.path() / "e" / "wallet.dat", DatabaseOptions{}))};
    const auto missing{none->NewReceiveDestination(OutputType::BECH32M, "x")};
    ASSERT_FALSE(missing);
    EXPECT_EQ(util::ResultErrorText(missing).source_text, "Error: No bech32m addresses available.");
    EXPECT_EQ(util::ResultErrorText(none->NewChangeDestination(OutputType::LEGACY)).source_text,
              "Error: No legacy addresses available.");

    const auto dest{m_wallet->NewReceiveDestination(OutputType::BECH32M, "pay me")};
    ASSERT_TRUE(dest);
    ASSERT_TRUE(std::holds_alternative<WitnessV1Taproot>(*dest));
    MutexLockScope lock{m_wallet->cs_wallet};
    EXPECT_TRUE(m_wallet->IsMineDestination(*dest));
    // Exactly one notification: the draw and its labelling are reported together as one new entry.
    EXPECT_EQ(m_changes, (std::vector<Change>{{*dest, "pay me", true, AddressPurpose::RECEIVE, CT_NEW}}));
    EXPECT_EQ(Record(DBKeys::NAME, *dest), "pay me");
    EXPECT_EQ(Record(DBKeys::PURPOSE, *dest), "receive");

    const auto change{m_wallet->NewChangeDestination(OutputType::LEGACY)};
    ASSERT_TRUE(change);
    EXPECT_TRUE(std::holds_alternative<PKHash>(*change));
    EXPECT_TRUE(m_wallet->IsMineDestination(*change));
    // Passing true also finds entries that have no label, so nullptr here means that the change
    // address has no entry of either sort.
    EXPECT_EQ(m_wallet->FindAddressBookEntry(*change, true), nullptr);

    // A reservation reserves one index however often it is asked; given
    // back, the same destination comes again; kept, it does not.
    AddressDestination first;
    {
        // Leaving this scope without Keep gives the index back, which is why the next reservation
        // must see first again.
        DestinationReservation reservation{*m_wallet, OutputType::BECH32};
        first = *reservation.Reserve(true);
        EXPECT_EQ(*reservation.Reserve(true), first);
    }
    {
        DestinationReservation reservation{*m_wallet, OutputType::BECH32};
        EXPECT_EQ(*reservation.Reserve(true), first);
        // After Keep the destructor no longer returns the index, so the third reservation moves on
        // to another destination.
        reservation.Keep();
    }
    DestinationReservation reservation{*m_wallet, OutputType::BECH32};
    EXPECT_NE(*reservation.Reserve(true), first);
}

// The file refuses writes, as a full disk would: a new address is no
// success then, and the wallet is as it was: the range, its scripts and the
// indexes held against the bound, in memory and in the file; once the file
// takes writes again the same address comes. Receiving addresses fail at the
// commit of their group, change addresses at their own.
TEST_F(WalletAddressBookTest, ANewAddressThatIsNotStoredLeavesTheWalletAsItWas)
{
    // A TEMP trigger belongs to the connection that created it and fires for that connection's
    // writes alone, so it must be made on the wallet's own handle. It is not stored in the file
    // either.
    sqlite3* db{static_cast<SQLiteDatabase&>(m_wallet->Database()).m_db};
    // The condition in when picks which inserted keys are refused; other writes still succeed.
    // ABORT undoes the failing statement but leaves an open transaction open, so undoing the rest
    // is up to the wallet.
    const auto refuse{[&](const char* when) {
        const std::string sql{strprintf("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main WHEN %s "
                                        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                                        when)};
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    }};
    const auto accept{[&] { ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER temp.refuse", nullptr, nullptr, nullptr), SQLITE_OK); }};
    // Builds a wallet with the fixture's setup but its own file. The same key and the same number
    // of draws give the same addresses, so its next draw is the expected value for m_wallet.
    const auto twin_of_keys{[&](const char* name) {
        auto twin{std::make_unique<CWallet>(nullptr, name, std::make_unique<SQLiteDatabase>(m_dir.path() / name, m_dir.path() / name / "wallet.dat", DatabaseOptions{}))};
        twin->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
        twin->m_lookahead_size = 3;
        test::AddDefaultKeyManagers(*twin, test::MasterKey(9));
        return twin;
    }};
    // A twin of the same keys draws what the wallet should hand out.
    auto twin{twin_of_keys("twin")};
    // Receiving and change addresses are drawn from separate managers, so one twin serves both
    // passes and stays level with the wallet in each.
    for (const bool internal : {false, true}) {
        SCOPED_TRACE(internal ? "change" : "receive");
        const auto draw{[&](CWallet& w) {
            return internal ? w.NewChangeDestination(OutputType::BECH32) : w.NewReceiveDestination(OutputType::BECH32, "label");
        }};
        // The first draw of each chain grows the range by one the next time.
        ASSERT_TRUE(draw(*m_wallet));
        ASSERT_TRUE(draw(*twin));
        // The cast to a reference throws if the active manager is of another kind, so the test
        // cannot go on with the wrong type.
        auto& spkm{dynamic_cast<DescriptorScriptPubKeyMan&>(*m_wallet->ActiveScriptPubKeyManFor(OutputType::BECH32, internal))};
        // Snapshot of all that a failed draw could leave behind: the draw mark, the number of
        // scripts, whether the wallet recognises each of them, the held indexes and the size of
        // the book. HeldRangeIndexes takes no wallet, so the twin must not draw between the two
        // snapshots.
        const auto state{[&] {
            MutexLockScope lock{m_wallet->cs_wallet};
            const ScriptSet scripts{spkm.AllScriptPubKeys()};
            const bool owned{std::ranges::all_of(scripts, [&](const CScript& s) { return m_wallet->IsMineScript(s); })};
            return std::tuple{spkm.CurrentDrawMark(), scripts.size(), owned, HeldRangeIndexes(),
                              m_wallet->ListAddrBookAddresses(std::nullopt).size()};
        }};
        const auto before{state()};
        // The descriptor's record as raw bytes. Comparing it later shows that the file, and not
        // just the memory, is back where it was.
        DataStream record_before;
        ASSERT_TRUE(test::ReadRecord(m_wallet->Database(), record_before, DBKeys::WALLETDESCRIPTOR, spkm.ManagerId()));

        // The name record fails for a receiving address, the descriptor
        // record for a change address.
        refuse(internal ? "substr(NEW.key, 1, 17) = X'1077616C6C657464657363726970746F72'" : "substr(NEW.key, 1, 5) = X'046E616D65'");
        // Only the receiving call takes this flag; a failed change address is recognised by its
        // error text instead.
        bool storage_failed{false};
        const auto refused{internal ? m_wallet->NewChangeDestination(OutputType::BECH32)
                                    : m_wallet->NewReceiveDestination(OutputType::BECH32, "n-fill-247", &storage_failed)};
        ASSERT_FALSE(refused);
        if (internal) {
            EXPECT_TRUE(util::ResultErrorText(refused).source_text.starts_with("the wallet file could not be written: "));
        } else {
            EXPECT_TRUE(storage_failed);
            EXPECT_EQ(util::ResultErrorText(refused).source_text, "Error: fail to write address book 'name' entry");
        }
        // The trigger has to go before the retry below, which must be able to write the same
        // records.
        accept();
        EXPECT_EQ(state(), before);
        DataStream record_after;
        ASSERT_TRUE(test::ReadRecord(m_wallet->Database(), record_after, DBKeys::WALLETDESCRIPTOR, spkm.ManagerId()));
        EXPECT_TRUE(std::ranges::equal(record_after, record_before));

        // Counting each chain's draws from 0, both wallets made draw 0, and the wallet's draw 1
        // was refused. The twin now makes draw 1, and the wallet's retry must match it; had the
        // failure used up the index, the wallet would hand out draw 2.
        const auto expected{draw(*twin)};
        const auto retried{draw(*m_wallet)};
        ASSERT_TRUE(expected && retried);
        EXPECT_EQ(*retried, *expected);
    }
    // Out of keys is no storage failure.
    bool storage_failed{false};
    // With no key managers the request fails before there is anything to store, so the flag must
    // stay false and callers can tell the two failures apart.
    auto none{std::make_unique<CWallet>(nullptr, "empty", std::make_unique<SQLiteDatabase>(m_dir.path() / "e", m_dir.path() / "e" / "wallet.dat", DatabaseOptions{}))};
    EXPECT_FALSE(none->NewReceiveDestination(OutputType::BECH32, "x", &storage_failed));
    EXPECT_FALSE(storage_failed);
    // Reloaded, the file hands out what a twin of the same history does.
    Open();
    // Opening again closed the old connection, so db, and with it refuse and accept, must not be
    // used from here on. The batch is made on the new database, and the records are loaded before
    // anything is drawn.
    WalletBatch batch{m_wallet->Database()};
    ASSERT_EQ(batch.LoadWalletRecords(*m_wallet), DBErrors::LOADED);
    // Both made two receiving draws that counted, so this compares the third. The refused attempt
    // must not show in the reloaded range.
    EXPECT_EQ(*m_wallet->NewReceiveDestination(OutputType::BECH32, ""), *twin->NewReceiveDestination(OutputType::BECH32, ""));
}

TEST_F(WalletAddressBookTest, ChangeTypeFollowsRecipientsAndManagers)
{
    const CKey key{test::KeyFromByte(5)};
    const CRecipient pkh{PKHash{key.DerivePubKey()}, 1}, wpkh{WitnessV0KeyHash{key.DerivePubKey()}, 1},
        sh{ScriptHash{CScript() << OP_TRUE}, 1}, tr{WitnessV1Taproot{XOnlyPubKey{key.DerivePubKey()}}, 1};
    // The cases depend on which types have a change manager, not on what the manager does, so this
    // one object stands in for each of them.
    ScriptPubKeyMan any{*m_wallet};
    using T = OutputType;
    // A requested type wins even without a manager for it, and a legacy default comes next.
    // Otherwise a recipient's type is matched if it has a manager, the newer type first: {pkh, sh}
    // gives P2SH_SEGWIT and {pkh, tr} gives BECH32M. With no recipients BECH32M is taken. If
    // nothing fits, the default is returned, as for {wpkh} with only a legacy manager.
    struct Case {
        std::optional<T> requested;
        T default_type;
        std::vector<T> change_managers;
        std::vector<CRecipient> recipients;
        T expected;
    } cases[]{
        {std::nullopt, T::BECH32, {T::LEGACY, T::P2SH_SEGWIT, T::BECH32, T::BECH32M}, {pkh}, T::LEGACY},
        {std::nullopt, T::BECH32, {T::LEGACY, T::P2SH_SEGWIT, T::BECH32, T::BECH32M}, {}, T::BECH32M},
        {std::nullopt, T::BECH32, {T::LEGACY, T::P2SH_SEGWIT, T::BECH32, T::BECH32M}, {sh, wpkh}, T::BECH32},
        {std::nullopt, T::BECH32, {T::LEGACY, T::P2SH_SEGWIT, T::BECH32, T::BECH32M}, {pkh, sh}, T::P2SH_SEGWIT},
        {std::nullopt, T::BECH32, {T::LEGACY, T::P2SH_SEGWIT, T::BECH32, T::BECH32M}, {pkh, tr}, T::BECH32M},
        {T::P2SH_SEGWIT, T::BECH32, {T::BECH32M}, {tr}, T::P2SH_SEGWIT},
        {std::nullopt, T::LEGACY, {T::BECH32M}, {tr}, T::LEGACY},
        {std::nullopt, T::BECH32, {T::BECH32}, {pkh, tr}, T::BECH32},
        {std::nullopt, T::P2SH_SEGWIT, {T::LEGACY}, {wpkh}, T::P2SH_SEGWIT},
        {std::nullopt, T::P2SH_SEGWIT, {}, {pkh}, T::P2SH_SEGWIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(OutputTypeName(c.expected));
        // Also drops the fixture's own change managers from the map, so each case sees just the
        // types it lists.
        m_wallet->m_internal_spk_managers.clear();
        for (T type : c.change_managers) m_wallet->m_internal_spk_managers[type] = &any;
        m_wallet->m_address_type_default = c.default_type;
        EXPECT_EQ(m_wallet->ChooseChangeType(c.requested, c.recipients), c.expected);
    }
    // The map holds plain pointers to any, which is destroyed when this test returns, before
    // TearDown destroys the wallet.
    m_wallet->m_internal_spk_managers.clear();
}

// Takes entries through their whole life: labelled, given a purpose, given receive requests,
// deleted, and written by the migration writer. Each step checks memory, file and signal.
TEST_F(WalletAddressBookTest, EntriesAndTheirRecords)
{
    const AddressDestination own{Own()};
    MutexLockScope lock{m_wallet->cs_wallet};

    // A new entry without purpose: only the name is written; the signal
    // names the purpose by ownership.
    ASSERT_TRUE(m_wallet->PutAddressBookEntry(m_foreign, "shop", std::nullopt));
    EXPECT_EQ(Record(DBKeys::NAME, m_foreign), "shop");
    EXPECT_FALSE(Record(DBKeys::PURPOSE, m_foreign));
    ASSERT_TRUE(m_wallet->PutAddressBookEntry(own, "renamed", std::nullopt));
    EXPECT_EQ(m_changes, (std::vector<Change>{{m_foreign, "shop", false, AddressPurpose::SEND, CT_NEW},
                                              {own, "renamed", true, AddressPurpose::RECEIVE, CT_UPDATED}}));
    // The signal said SEND, but that was worked out from ownership. The filter goes by the stored
    // purpose, and none is stored yet.
    EXPECT_EQ(m_wallet->ListAddrBookLabels(AddressPurpose::SEND), std::set<std::string>{});
    ASSERT_TRUE(m_wallet->PutAddressBookEntry(m_foreign, "shop", AddressPurpose::SEND));
    EXPECT_EQ(Record(DBKeys::PURPOSE, m_foreign), "send");
    EXPECT_EQ(m_changes.back().status, CT_UPDATED);
    EXPECT_EQ(m_wallet->ListAddrBookLabels(AddressPurpose::SEND), std::set<std::string>{"shop"});
    EXPECT_EQ(m_wallet->ListAddrBookLabels(std::nullopt), (std::set<std::string>{"renamed", "shop"}));

    // Receive requests: a change entry until a label comes, which counts as new.
    const AddressDestination other{WitnessV0KeyHash{test::KeyFromByte(6).DerivePubKey()}};
    WalletBatch batch{m_wallet->Database()};
    // The id becomes part of the record's key: request "1" is stored under "rr1".
    ASSERT_TRUE(m_wallet->StoreReceiveRequest(batch, other, "1", "req one"));
    ASSERT_TRUE(m_wallet->StoreReceiveRequest(batch, own, "2", "req two"));
    EXPECT_EQ(DataRecord(other, "rr1"), "req one");
    EXPECT_EQ(m_wallet->FindAddressBookEntry(other), nullptr);
    ASSERT_NE(m_wallet->FindAddressBookEntry(other, true), nullptr);
    // Labelled entries are own and m_foreign, which makes 2. With the filter's second field false
    // the unlabelled other is counted as well, which makes 3.
    EXPECT_EQ(m_wallet->ListAddrBookAddresses(std::nullopt).size(), 2u);
    EXPECT_EQ(m_wallet->ListAddrBookAddresses(AddressBookFilter{std::nullopt, false}).size(), 3u);
    EXPECT_EQ(m_wallet->ListAddrBookAddresses(AddressBookFilter{"shop", true}), std::vector<AddressDestination>{m_foreign});
    const std::vector<std::string> requests{m_wallet->AllReceiveRequests()};
    // Compared as sets, so the test does not depend on the order in which requests are listed.
    EXPECT_EQ(std::set<std::string>(requests.begin(), requests.end()), (std::set<std::string>{"req one", "req two"}));
    ASSERT_TRUE(m_wallet->PutAddressBookEntry(other, "later", std::nullopt));
    EXPECT_EQ(m_changes.back().status, CT_NEW);
    ASSERT_TRUE(m_wallet->EraseReceiveRequest(batch, other, "1"));
    EXPECT_FALSE(DataRecord(other, "rr1"));
    EXPECT_TRUE(m_wallet->FindAddressBookEntry(other)->requests.empty());

    // Own entries stay with every record; others go with all of theirs.
    m_wallet->LoadPreviouslySpent(own);
    // The wallet's mark and the file's record are set by separate calls here, so that the refused
    // deletion below has a "used" record to preserve.
    ASSERT_TRUE(batch.WriteAddressUsedRecord(own, true));
    EXPECT_TRUE(m_wallet->IsDestinationReused(ScriptForDestination(own)));
    // An OP_RETURN script has no destination to look up, so the answer is false.
    EXPECT_FALSE(m_wallet->IsDestinationReused(CScript() << OP_RETURN));
    EXPECT_FALSE(m_wallet->DelAddressBook(own));
    EXPECT_NE(m_wallet->FindAddressBookEntry(own), nullptr);
    EXPECT_EQ(Record(DBKeys::NAME, own), "renamed");
    EXPECT_EQ(DataRecord(own, "rr2"), "req two");
    EXPECT_EQ(DataRecord(own, "used"), "1");
    // Gives the entry a request record, so the deletion has to remove more than name and purpose.
    ASSERT_TRUE(m_wallet->StoreReceiveRequest(batch, m_foreign, "3", "req three"));
    m_changes.clear();
    ASSERT_TRUE(m_wallet->DelAddressBook(m_foreign));
    // A deletion is announced with an empty label, though the entry had "shop" until then.
    EXPECT_EQ(m_changes, (std::vector<Change>{{m_foreign, "", false, AddressPurpose::SEND, CT_DELETED}}));
    EXPECT_EQ(m_wallet->FindAddressBookEntry(m_foreign, true), nullptr);
    EXPECT_FALSE(Record(DBKeys::NAME, m_foreign));
    EXPECT_FALSE(Record(DBKeys::PURPOSE, m_foreign));
    EXPECT_FALSE(DataRecord(m_foreign, "rr3"));

    // The migration writer stores every part of an entry.
    const AddressDestination migrated{ScriptHash{CScript() << OP_2}};
    AddressBookEntry entry;
    entry.label = "old";
    entry.purpose = AddressPurpose::REFUND;
    entry.used = true;
    entry.requests = {{"a", "ra"}, {"b", "rb"}};
    // This writes records only as far as the checks go: request ids "a" and "b" become "rra" and
    // "rrb", and the used flag becomes the text "1".
    m_wallet->WriteAddressBookEntry(batch, migrated, entry);
    EXPECT_EQ(Record(DBKeys::NAME, migrated), "old");
    EXPECT_EQ(Record(DBKeys::PURPOSE, migrated), "refund");
    EXPECT_EQ(DataRecord(migrated, "rra"), "ra");
    EXPECT_EQ(DataRecord(migrated, "rrb"), "rb");
    EXPECT_EQ(DataRecord(migrated, "used"), "1");
}

// Two writers of one entry: the label left in memory is the one in the file.
TEST_F(WalletAddressBookTest, ConcurrentLabelsEndAlikeInMemoryAndFile)
{
    // Copies the label while the lock is held, so the result stays valid after the entry changes
    // or the wallet is replaced.
    const auto label_in_memory{[&] {
        MutexLockScope lock{m_wallet->cs_wallet};
        return *m_wallet->FindAddressBookEntry(m_foreign)->label;
    }};
    // Whether the two writers overlap is a matter of timing, so one round could pass by luck.
    for (int round = 0; round < 100; ++round) {
        // Lets both threads go at the same moment. A latch cannot be reset, so each round makes
        // its own, and both threads are joined before it goes out of scope.
        std::latch start{2};
        const auto writer{[&](const std::string& label) {
            start.arrive_and_wait();
            EXPECT_TRUE(m_wallet->PutAddressBookEntry(m_foreign, label, AddressPurpose::SEND));
        }};
        std::thread a{writer, "alpha"}, b{writer, "beta"};
        a.join();
        b.join();
        // Either label may win. What matters is that the last one in memory is also the last one
        // written.
        ASSERT_EQ(Record(DBKeys::NAME, m_foreign), label_in_memory()) << "round " << round;
    }
    const std::string in_memory{label_in_memory()};
    Open();
    // The new wallet has loaded nothing, so this reads what really reached the file.
    EXPECT_EQ(Record(DBKeys::NAME, m_foreign), in_memory);
}

TEST_F(WalletAddressBookTest, RemovalWaitsForTheWalletsLockBeforeTheDatabase)
{
    // A writer that holds the wallet's lock and then writes, while a removal
    // starts: the removal must not hold the database's writer slot while it
    // waits for that lock, or neither ever ends.
    ASSERT_TRUE(m_wallet->PutAddressBookEntry(m_foreign, "gone", AddressPurpose::SEND));
    const AddressDestination other{PKHash{test::KeyFromByte(78).DerivePubKey()}};
    std::promise<void> finished;
    // The scenario runs on a thread of its own so that the test's thread can wait with a time
    // limit; joining directly would hang along with a deadlock.
    std::thread both{[&] {
        // Makes sure that holder has the wallet's lock before the removal starts.
        std::latch locked{1};
        std::thread holder{[&] {
            MutexLockScope lock{m_wallet->cs_wallet};
            locked.count_down();
            // Gives the removal time to start and run into the held lock. The test cannot observe
            // that moment, so it waits a fixed time.
            std::this_thread::sleep_for(std::chrono::milliseconds{200});
            EXPECT_TRUE(m_wallet->PutAddressBookEntry(other, "kept", AddressPurpose::SEND));
        }};
        locked.wait();
        EXPECT_TRUE(m_wallet->DelAddressBook(m_foreign));
        holder.join();
        // Set after the removal has returned and holder is joined, so a ready future means that
        // both have ended.
        finished.set_value();
    }};
    if (finished.get_future().wait_for(std::chrono::seconds{20}) != std::future_status::ready) {
        // The two threads wait for each other for ever: nothing can end them.
        ADD_FAILURE() << "the removal and the writer deadlocked";
        // _Exit does not flush stdio buffers, so without this the failure message could be lost.
        std::fflush(stdout);
        std::_Exit(1);
    }
    both.join();
    EXPECT_EQ(m_wallet->FindAddressBookEntry(m_foreign, true), nullptr);
    EXPECT_FALSE(Record(DBKeys::NAME, m_foreign));
    EXPECT_EQ(Record(DBKeys::NAME, other), "kept");
}
