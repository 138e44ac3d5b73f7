/*
 * Takes wallets through encryption, unlocking, locking, passphrase changes and timed relocking,
 * and checks the result in memory and in the database file. The fixture opens each wallet on a
 * database that can be told to refuse a write or a commit; the handle to those faults belongs to
 * the wallet opened last, so a test arms it after opening. Several tests close one wallet object
 * and read its file into a second, which separates what was stored from what was only held in
 * memory. Where both locks are needed, m_crypt_state_mutex is taken before cs_wallet.
 */
#include <wallet/wallet.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <key_io.h>
#include <random/random.h>
#include <script/descriptor.h>
#include <streams.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/range_bound.h>
#include <test/util/wallet_test_util.h>
#include <util/scheduler.h>
#include <util/time.h>
#include <wallet/sqlite.h>
#include <wallet/walletconstants.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;
using namespace std::chrono_literals;

namespace {

// The length comes from the view, so a std::string with a zero byte inside keeps all its bytes. A
// plain literal is measured up to its first zero byte.
SecureText Pass(std::string_view text) { return SecureText{text.begin(), text.end()}; }

std::vector<unsigned char> FileBytes(const fs::path& path)
{
    // Binary mode and stream-buffer iterators hand over each byte as stored; formatted reading
    // would skip whitespace and spoil the search.
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

//! Whether any file below dir holds needle.
bool DirectoryHolds(const fs::path& dir, std::span<const unsigned char> needle)
{
    // The walk covers the whole directory and not just the main database file, so that side files
    // a database keeps next to it are searched too.
    for (const auto& entry : fs::recursive_directory_iterator{dir}) {
        if (!entry.is_regular_file()) continue;
        const std::vector<unsigned char> bytes{FileBytes(entry.path())};
        // An empty needle would match in a file that has any content, so a caller has to know that
        // its needle is not empty.
        if (std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end()) return true;
    }
    return false;
}

// Fixture shared by all tests here: a scratch directory with one subdirectory per wallet name, and
// helpers that open, reopen and inspect wallets in it.
class WalletEncryptTest : public test::KeyContextTest
{
protected:
    ScratchDirectory m_dir{"wallet_encrypt"};
    // Faults of the database opened last. Each OpenWallet or Reload replaces the pointer, so with
    // two wallets open only the newer one can be made to fail.
    std::shared_ptr<test::RefusingDatabase::Faults> m_faults;

    void SetUp() override { SelectChainParams(ChainKind::REGTEST); }

    fs::path Dir(const std::string& name) const { return m_dir.path() / name; }

    //! A new wallet file; with seed, eight default key managers over it.
    std::shared_ptr<CWallet> NewWallet(const std::string& name, std::optional<unsigned char> seed,
                                       uint64_t flags = WALLET_FLAG_DESCRIPTORS)
    {
        // Without a seed the blank flag is added to whatever flags were passed. With a seed the
        // flags are used as given, so a caller may combine the blank flag with key managers, as
        // the table test does.
        auto wallet{OpenWallet(name)};
        wallet->InitWalletFlags(flags | (seed ? 0 : WALLET_FLAG_BLANK));
        if (seed) test::AddDefaultKeyManagers(*wallet, test::MasterKey(*seed));
        return wallet;
    }
    std::shared_ptr<CWallet> OpenWallet(const std::string& name)
    {
        auto db{std::make_unique<test::RefusingDatabase>(Dir(name))};
        // The handle has to be copied out before the database is moved into the wallet; afterwards
        // db is null.
        m_faults = db->faults;
        auto wallet{std::make_shared<CWallet>(nullptr, name, std::move(db))};
        // Set before any key manager is added or loaded, so that each one works with this small
        // pool. The rollback test expects the 3 in its error text.
        wallet->m_lookahead_size = 3;
        return wallet;
    }
    //! The file of name read back into a new wallet object.
    std::shared_ptr<CWallet> Reload(const std::string& name)
    {
        // The earlier wallet object of this name should be gone by now, which is why callers close
        // it in an inner scope. A failed load is reported, but the wallet is still returned.
        auto wallet{OpenWallet(name)};
        WalletBatch batch{wallet->Database()};
        EXPECT_EQ(batch.LoadWalletRecords(*wallet), DBErrors::LOADED);
        return wallet;
    }

    static PKHash LegacyAddress(CWallet& wallet)
    {
        // Needs an active manager for legacy addresses: Assert stops the test program if no
        // destination comes back. Each call takes a new address, from the managers active at that
        // moment.
        auto dest{wallet.NewReceiveDestination(OutputType::LEGACY, "")};
        return std::get<PKHash>(*Assert(dest));
    }
    static bool Signs(const CWallet& wallet, const PKHash& address)
    {
        // Any result but OK counts as not signing, so false does not tell a locked wallet from an
        // address the wallet does not know.
        std::string signature;
        return wallet.SignMessageForAddress("message", address, signature) == MessageSignResult::OK;
    }
    static size_t ManagersWith(const CWallet& wallet, bool encrypted)
    {
        // A manager without private keys falls into neither count, so tests check both: 16
        // encrypted and 0 plain proves more than either number alone.
        MutexLockScope lock{wallet.cs_wallet};
        return std::count_if(wallet.m_spk_managers.begin(), wallet.m_spk_managers.end(), [&](const auto& entry) {
            return encrypted ? entry.second->HasEncryptedKeys() : entry.second->HasPrivateKeys() && !entry.second->HasEncryptedKeys();
        });
    }
    //! Every private key of every manager, decrypted; the wallet is unlocked.
    static std::vector<CKey> AllKeys(const CWallet& wallet)
    {
        // Lock order is cs_wallet, then the manager's own cs_desc_man. Duplicates are kept on
        // purpose: eight managers over one master key yield that key eight times, which the
        // directory scan test counts.
        MutexLockScope lock{wallet.cs_wallet};
        std::vector<CKey> keys;
        for (const auto& [id, spkm] : wallet.m_spk_managers) {
            const auto& desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan&>(*spkm)};
            MutexLockScope desc_lock{desc_spkm.cs_desc_man};
            for (const auto& [key_id, key] : desc_spkm.GetKeys()) keys.push_back(key);
        }
        return keys;
    }
};

} // namespace

TEST_F(WalletEncryptTest, EncryptionEndsLockedWithOneRecordAndAFreshSeed)
{
    auto wallet{NewWallet("seeded", 1)};
    // Taken before encryption, so it belongs to a manager of the old seed and later shows that the
    // old keys survived encryption.
    const PKHash old_address{LegacyAddress(*wallet)};
    const std::set<ScriptPubKeyMan*> old_active{wallet->ActiveScriptPubKeyMans()};
    int signals{0};
    wallet->NotifyLockStateChanged.connect([&](CWallet*) { ++signals; });

    ASSERT_TRUE(wallet->EncryptWallet(Pass("alpha")));
    EXPECT_TRUE(wallet->IsLockedWithMasterKey());
    // The plain master key is held only while unlocked; empty means locked.
    EXPECT_TRUE(wallet->m_plain_master_key.empty());
    EXPECT_EQ(signals, 1);
    // Fatal on failure, because the next line dereferences the first entry. The names bound there
    // refer into the map and are not copies.
    ASSERT_EQ(wallet->m_master_keys.size(), 1u);
    const auto& [id, record]{*wallet->m_master_keys.begin()};
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(wallet->m_master_key_max_id, 1u);
    // The 32-byte master key grows by 16 bytes when encrypted: 32 + 16 = 48.
    EXPECT_EQ(record.encrypted_key.size(), 48u);
    EXPECT_EQ(record.salt.size(), 8u);
    EXPECT_GE(record.nDeriveIterations, MASTER_KEY_MIN_ITERATIONS);
    DataStream stored;
    ASSERT_TRUE(test::ReadRecord(wallet->Database(), stored, DBKeys::MASTER_KEY, id));
    // The 48-byte key and the 8-byte salt each carry a one-byte length, giving 49 + 9 = 58. The
    // iteration count adds 4 and the remaining fields 5, which makes 67.
    EXPECT_EQ(stored.size(), 67u);

    // Eight new active managers over a new seed beside the eight old ones,
    // every key encrypted.
    EXPECT_EQ(wallet->m_spk_managers.size(), 16u);
    // Comparing pointers is sound here because the old managers still exist among the 16, so no
    // new one can sit at a former address.
    const std::set<ScriptPubKeyMan*> new_active{wallet->ActiveScriptPubKeyMans()};
    EXPECT_EQ(new_active.size(), 8u);
    for (ScriptPubKeyMan* spkm : new_active) EXPECT_FALSE(old_active.contains(spkm));
    EXPECT_EQ(ManagersWith(*wallet, /*encrypted=*/true), 16u);
    EXPECT_EQ(ManagersWith(*wallet, /*encrypted=*/false), 0u);
    // Each default manager stores one key. Zero plain records shows that the old ones were removed
    // and not merely joined by encrypted copies.
    EXPECT_EQ(test::CountRecords(wallet->Database(), DBKeys::WALLETDESCRIPTORKEY), 0u);
    EXPECT_EQ(test::CountRecords(wallet->Database(), DBKeys::WALLETDESCRIPTORCKEY), 16u);

    // The same old address fails while locked and signs once unlocked. The address requested after
    // that comes from the new active managers, so both seeds are tried.
    EXPECT_FALSE(Signs(*wallet, old_address));
    ASSERT_TRUE(wallet->UnlockWallet(Pass("alpha")));
    EXPECT_TRUE(Signs(*wallet, old_address));
    EXPECT_TRUE(Signs(*wallet, LegacyAddress(*wallet)));

    // Once encrypted, always: a second encryption changes nothing.
    EXPECT_FALSE(wallet->EncryptWallet(Pass("beta")));
    EXPECT_EQ(wallet->m_master_keys.size(), 1u);
    // The refused second encryption must not lock the wallet as a side effect; it was unlocked
    // just above.
    EXPECT_FALSE(wallet->IsLockedWithMasterKey());

    // A blank wallet gains no managers.
    auto blank{NewWallet("blank", std::nullopt)};
    // With no keys to encrypt, a blank wallet still gets a master key and ends locked, and it
    // stays flagged as blank.
    ASSERT_TRUE(blank->EncryptWallet(Pass("alpha")));
    EXPECT_TRUE(blank->m_spk_managers.empty());
    EXPECT_TRUE(blank->IsLockedWithMasterKey());
    EXPECT_TRUE(blank->IsWalletFlagSet(WALLET_FLAG_BLANK));
}

TEST_F(WalletEncryptTest, NoSecretIsLeftInTheWalletDirectory)
{
    // The raw bytes of the old master key, the new seed's key and the wallet's own master key are
    // searched for in the files after encryption.
    auto wallet{NewWallet("secrets", 2)};
    const CKey old_master{test::MasterKey(2).key};
    // The scan finds a key where there is one.
    ASSERT_TRUE(DirectoryHolds(Dir("secrets"), std::span{old_master.begin(), old_master.size()}));

    ASSERT_TRUE(wallet->EncryptWallet(Pass("alpha")));
    ASSERT_TRUE(wallet->UnlockWallet(Pass("alpha")));
    std::vector<CKey> keys{AllKeys(*wallet)};
    // Eight old managers and eight new ones with one key each. The count of 8 for the old master
    // key proves that the other 8 belong to the new seed, which the test cannot know beforehand.
    ASSERT_EQ(keys.size(), 16u);
    ASSERT_TRUE(std::count(keys.begin(), keys.end(), old_master) == 8);
    // A copy, because the wallet is destroyed before the scan. Its size is checked since an empty
    // needle would match everywhere.
    const SecureKeyBytes master_key{wallet->m_plain_master_key};
    ASSERT_EQ(master_key.size(), 32u);
    // Closes the database first, so that the scan sees the files as they are left on disk.
    wallet.reset();

    EXPECT_FALSE(DirectoryHolds(Dir("secrets"), master_key));
    for (const CKey& key : keys) {
        EXPECT_FALSE(DirectoryHolds(Dir("secrets"), std::span{key.begin(), key.size()}));
    }
}

TEST_F(WalletEncryptTest, UnlockLockAndChangeFollowTheTable)
{
    // A wallet that was never encrypted has no lock state: locking and unlocking both report
    // false, and it does not count as locked.
    auto plain{NewWallet("plain", 3)};
    EXPECT_FALSE(plain->LockWallet());
    EXPECT_FALSE(plain->IsLockedWithMasterKey());
    EXPECT_FALSE(plain->UnlockWallet(Pass("alpha")));

    auto wallet{NewWallet("table", 3, WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK)};
    ASSERT_TRUE(wallet->EncryptWallet(Pass("alpha")));
    // Copied now and compared after the table has run: changing the passphrase twice keeps the
    // record's salt.
    const std::vector<unsigned char> salt{wallet->m_master_keys.at(1).salt};
    // A locked wallet lends an empty key.
    EXPECT_TRUE(wallet->RunWithMasterKey([](const SecureKeyBytes& key) { return key.empty(); }));
    // Connected after encryption, so that the signal of the encryption itself is not counted.
    int signals{0};
    wallet->NotifyLockStateChanged.connect([&](CWallet*) { ++signals; });

    enum class Op { UNLOCK, LOCK, CHANGE };
    struct Step {
        Op op;
        std::string first;
        std::string second;
        bool result;
        bool locked_after;
    };
    using namespace std::string_literals;
    // The rows run in order on one wallet, each starting from the state the row before left, so
    // inserting or moving one alters those after it. The s suffix keeps "ga\0mma" at six bytes; as
    // a plain literal it would become "ga".
    const std::vector<Step> steps{
        {Op::UNLOCK, "wrong", "", false, true},
        {Op::UNLOCK, "alph", "", false, true},
        {Op::UNLOCK, "alpha", "", true, false},
        {Op::UNLOCK, "alpha", "", true, false},
        {Op::LOCK, "", "", true, true},
        {Op::LOCK, "", "", true, true},
        // A wrong old passphrase leaves even an unlocked wallet locked.
        {Op::UNLOCK, "alpha", "", true, false},
        {Op::CHANGE, "wrong", "beta", false, true},
        // A right one keeps an unlocked wallet unlocked, a locked one locked.
        {Op::UNLOCK, "alpha", "", true, false},
        {Op::CHANGE, "alpha", "beta", true, false},
        {Op::LOCK, "", "", true, true},
        {Op::UNLOCK, "alpha", "", false, true},
        {Op::CHANGE, "beta", "ga\0mma"s, true, true},
        // Every byte counts, also after a zero byte.
        {Op::UNLOCK, "ga", "", false, true},
        {Op::UNLOCK, "ga\0mmb"s, "", false, true},
        {Op::UNLOCK, "ga\0mma"s, "", true, false},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s{steps[i]};
        SCOPED_TRACE(i);
        // Signals are counted per step. The change with the passphrase "wrong" returns false and
        // still adds one signal, because it locks the wallet; a failed unlock adds none.
        const int signals_before{signals};
        bool result{false};
        switch (s.op) {
        case Op::UNLOCK: result = wallet->UnlockWallet(Pass(s.first)); break;
        case Op::LOCK: result = wallet->LockWallet(); break;
        case Op::CHANGE: result = wallet->ChangePassphrase(Pass(s.first), Pass(s.second)); break;
        }
        EXPECT_EQ(result, s.result);
        EXPECT_EQ(wallet->IsLockedWithMasterKey(), s.locked_after);
        // Every lock and every change is announced; an unlock when it works.
        EXPECT_EQ(signals - signals_before, s.op == Op::UNLOCK && !s.result ? 0 : 1);
    }
    EXPECT_EQ(wallet->m_master_keys.size(), 1u);
    EXPECT_EQ(wallet->m_master_keys.at(1).salt, salt);
    // The lent key has its full 32 bytes again, as the last row left the wallet unlocked; before
    // the table it was empty.
    EXPECT_TRUE(wallet->RunWithMasterKey([](const SecureKeyBytes& key) { return key.size() == 32; }));
}

TEST_F(WalletEncryptTest, UnlockingCachesTheLastHardenedKeys)
{
    auto wallet{NewWallet("hardened", 4)};
    ASSERT_TRUE(wallet->EncryptWallet(Pass("alpha")));
    // As an older wallet file would be read back.
    wallet->UnsetWalletFlagAndStore(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    // A wrong passphrase must not get as far as the caching, so the flag stays unset.
    EXPECT_FALSE(wallet->UnlockWallet(Pass("wrong")));
    EXPECT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    // A file that refuses the flag's write does not fail the unlock, nor
    // leave a wallet unlocked behind an error: the next unlock caches.
    m_faults->FailWrite(1);
    // The unlock succeeds although its first write is refused; only the flag stays unset, which
    // tells the next unlock to try again.
    ASSERT_TRUE(wallet->UnlockWallet(Pass("alpha")));
    EXPECT_FALSE(wallet->IsLockedWithMasterKey());
    EXPECT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    ASSERT_TRUE(wallet->LockWallet());
    ASSERT_TRUE(wallet->UnlockWallet(Pass("alpha")));
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    uint64_t stored{0};
    // Read through a new batch, to show that the flag reached the database and not just the wallet
    // object.
    ASSERT_TRUE(wallet->Database().NewBatch()->ReadValue(DBKeys::FLAGS, stored));
    EXPECT_TRUE(stored & WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
}

// An older file without the last hardened keys: an unlock whose write of
// them fails leaves them uncached in memory too, so that a later unlock
// writes them before the flag says they are stored.
TEST_F(WalletEncryptTest, AFailedCachingOfTheLastHardenedKeysIsDoneAgain)
{
    {
        // The inner scope closes this wallet before its file is read again. Flag and cache records
        // are both removed, so the reloaded wallet holds no last hardened keys even in memory.
        auto wallet{NewWallet("older", 4)};
        ASSERT_TRUE(wallet->EncryptWallet(Pass("alpha")));
        wallet->UnsetWalletFlagAndStore(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
        ASSERT_TRUE(WalletBatch{wallet->Database()}.EraseRecordTypes({DBKeys::WALLETDESCRIPTORLHCACHE}));
    }
    auto wallet{Reload("older")};
    // Armed only after Reload, which replaces m_faults. The first write of the unlock is the one
    // refused.
    m_faults->FailWrite(1);
    ASSERT_TRUE(wallet->UnlockWallet(Pass("alpha")));
    EXPECT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    ASSERT_TRUE(wallet->LockWallet());
    ASSERT_TRUE(wallet->UnlockWallet(Pass("alpha")));
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    // Every manager's keys are in the file.
    MutexLockScope lock{wallet->cs_wallet};
    // One record per manager. If the failed attempt had left keys cached in memory, the second
    // unlock could set the flag with records still absent, and this count would fall short.
    EXPECT_EQ(test::CountRecords(wallet->Database(), DBKeys::WALLETDESCRIPTORLHCACHE), wallet->m_spk_managers.size());
}

TEST_F(WalletEncryptTest, KeysThatDecryptOnlyInPartRaise)
{
    // Two private keys in a single descriptor give one manager that can decrypt in part. Which of
    // them is checked last depends on their key IDs, so the greater ID is worked out below instead
    // of being assumed.
    const CKey first{test::KeyFromByte(31)};
    const CKey second{test::KeyFromByte(32)};
    uint256 desc_id;
    {
        auto wallet{NewWallet("partial", std::nullopt)};
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptorString("wsh(multi(1," + FormatWifKey(first) + "," + FormatWifKey(second) + "))",
                                          keys, error, false)};
        ASSERT_EQ(parsed.size(), 1u) << error;
        // The descriptor has no wildcard, so its range values are all 0. The ID is kept because it
        // is part of the database key of each stored private key.
        const WalletDescriptor desc{std::move(parsed[0]), 1'700'000'000, 0, 0, 0};
        desc_id = desc.descriptor_id;
        ASSERT_TRUE(wallet->AddWalletDescriptor(desc, keys, "", false));
        ASSERT_TRUE(wallet->EncryptWallet(Pass("alpha")));
    }
    {
        // Damage the key that is checked last, so that the first decrypts.
        const CPubKey last{std::max(first.DerivePubKey().GetID(), second.DerivePubKey().GetID()) ==
                                   first.DerivePubKey().GetID()
                               ? first.DerivePubKey()
                               : second.DerivePubKey()};
        // Opened directly, with no wallet on top, once the first wallet has been closed.
        test::RefusingDatabase db{Dir("partial")};
        DataStream key;
        // This must match the layout the wallet writes: record type, descriptor ID, public key.
        // The read below fails the test if it does not.
        key << DBKeys::WALLETDESCRIPTORCKEY << desc_id << Using<PubKeyFormatter>(last);
        DataStream value;
        // Reads with a copy of the key stream, since the original is still needed for the write.
        ASSERT_TRUE(db.NewBatch()->ReadKey(DataStream{key}, value));
        std::vector<unsigned char> crypted;
        value >> crypted;
        // One flipped bit keeps the length and the record format intact, so the file still loads;
        // only the decrypted secret no longer fits its public key.
        crypted[0] ^= 1;
        DataStream damaged;
        damaged << crypted;
        ASSERT_TRUE(db.NewBatch()->WriteKey(std::move(key), std::move(damaged), /*overwrite=*/true));
    }
    auto wallet{Reload("partial")};
    // Loading cannot notice the damage, because the keys are not decrypted until someone unlocks.
    ASSERT_TRUE(wallet->IsLockedWithMasterKey());
    try {
        // A correct passphrase with a damaged key must raise instead of returning false, which
        // would look like a wrong passphrase.
        wallet->UnlockWallet(Pass("alpha"));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    }
    // The exception must leave the wallet locked, with no half-accepted key. A wrong passphrase
    // still gives a plain false afterwards.
    EXPECT_TRUE(wallet->IsLockedWithMasterKey());
    EXPECT_FALSE(wallet->UnlockWallet(Pass("beta")));
}

TEST_F(WalletEncryptTest, CalibrationFollowsTheMeasuredTime)
{
    SecureKeyBytes master_key(32);
    StrongRandomBytes(master_key);
    struct Case {
        std::chrono::nanoseconds per_reading;
        uint32_t start;
        uint32_t expected;
    };
    // The target is 100 ms, and each measurement scales the count by target over time. At 400 ms
    // the first scaling gives 25000 * 100 / 400 = 6250, below the floor of 25000. At 100 ms the
    // count of 60000 scales to itself twice, and so does the mean.
    const std::vector<Case> cases{
        // No measurable time: both scalings give 0, so the floor.
        {0ns, 25000, 25000},
        // 50 ms per derivation: 50000, then 100000; their mean.
        {50ms, 25000, 75000},
        // Slower than the target: the floor again.
        {400ms, 25000, 25000},
        // A change of passphrase starts from the stored count.
        {100ms, 60000, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.per_reading.count());
        // Each derivation is measured by two readings; this clock advances
        // per_reading between the two.
        std::chrono::steady_clock::time_point fake{};
        // Readings alternate: the first returns t, the second t + per_reading, the third that same
        // value again. The machine's real speed therefore never enters. The state is declared
        // inside the loop, so each case begins on a start reading.
        bool start_reading{true};
        const CalibrationClock clock{[&] {
            if (!start_reading) fake += c.per_reading;
            start_reading = !start_reading;
            return fake;
        }};
        CMasterKey record;
        // The count is input and output: calibration starts from it and overwrites it with the
        // result.
        record.nDeriveIterations = c.start;
        ASSERT_TRUE(WrapMasterKey(Pass("alpha"), master_key, record, clock));
        EXPECT_EQ(record.nDeriveIterations, c.expected);
        EXPECT_EQ(record.encrypted_key.size(), 48u);
        SecureKeyBytes unwrapped;
        // Unwrapping derives from the count stored in the record, so success proves that the key
        // was wrapped with that final count and not with one used while measuring.
        ASSERT_TRUE(UnwrapMasterKey(Pass("alpha"), record, unwrapped));
        EXPECT_EQ(unwrapped, master_key);
    }

    // The real clock aims at 100 ms, never below the floor.
    CMasterKey record;
    ASSERT_TRUE(WrapMasterKey(Pass("alpha"), master_key, record));
    // Only the lower bound can be checked, as the count depends on the speed of the machine.
    EXPECT_GE(record.nDeriveIterations, MASTER_KEY_MIN_ITERATIONS);
}

TEST_F(WalletEncryptTest, TimedRelockLocksWhenDueAndOnlyForTheLatestUnlock)
{
    auto wallet{NewWallet("timed", std::nullopt)};
    ASSERT_TRUE(wallet->EncryptWallet(Pass("alpha")));
    struct MockTime {
        // A guard object, so that the real clock returns even when a failed ASSERT leaves the test
        // early; 0 switches the mock time off.
        MockTime() { SetMockTimeSeconds(1'700'000'000); }
        ~MockTime() { SetMockTimeSeconds(0); }
    } mock_time;

    // Two unlocks: the second replaces the first's time.
    ASSERT_TRUE(wallet->UnlockWallet(Pass("alpha")));
    // Returns the absolute due second, 1'700'000'000 + 60, which also identifies this request in
    // later calls.
    const int64_t first{wallet->SetRelockAfter(60)};
    EXPECT_EQ(first, 1'700'000'060);
    SetMockTimeSeconds(1'700'000'010);
    const int64_t second{wallet->SetRelockAfter(10)};
    EXPECT_EQ(second, 1'700'000'020);
    EXPECT_EQ(wallet->m_relock_at, second);
    // RelockIfDue goes by whether its argument is still the time held in m_relock_at: the first
    // request has been replaced and does nothing. The second locks although the mock clock stands
    // at 1'700'000'010, ten seconds before its due time.
    EXPECT_FALSE(wallet->RelockIfDue(first));
    EXPECT_FALSE(wallet->IsLockedWithMasterKey());
    EXPECT_TRUE(wallet->RelockIfDue(second));
    EXPECT_TRUE(wallet->IsLockedWithMasterKey());
    // Zero means that no relock is pending.
    EXPECT_EQ(wallet->m_relock_at, 0);
    // The timeout is capped.
    EXPECT_EQ(wallet->SetRelockAfter(200'000'000), 1'700'000'010 + MAX_UNLOCK_TIMEOUT);

    // On the scheduler: nothing before the due second, locked at it.
    CScheduler scheduler;
    std::thread service{[&] { scheduler.ServeQueue(); }};
    // Destroyed before the thread and the scheduler, being declared after them. Without it, an
    // early return would destroy a thread that can still be joined, which ends the program.
    struct Service {
        CScheduler& scheduler;
        std::thread& thread;
        ~Service()
        {
            scheduler.StopService();
            thread.join();
        }
    } stop_on_exit{scheduler, service};
    ASSERT_TRUE(wallet->UnlockWallet(Pass("alpha")));
    // The delay is given twice, as the due second for the wallet and as the waiting time for the
    // scheduler, and the two have to agree.
    ScheduleRelock(scheduler, wallet, wallet->SetRelockAfter(100), 100s);
    scheduler.MockForwardTime(99s);
    // Gives the service thread real time to run a job that came too early. 99 s plus these 0.2 s
    // is still short of 100 s.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(wallet->IsLockedWithMasterKey());
    scheduler.MockForwardTime(1s);
    // The job runs on the other thread, so its effect is polled for, up to 500 * 10 ms = 5 s,
    // instead of being expected at once.
    for (int i = 0; i < 500 && !wallet->IsLockedWithMasterKey(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(wallet->IsLockedWithMasterKey());

    // A relock due after the wallet is gone does nothing.
    ASSERT_TRUE(wallet->UnlockWallet(Pass("alpha")));
    ScheduleRelock(scheduler, wallet, wallet->SetRelockAfter(5), 5s);
    std::weak_ptr<CWallet> weak{wallet};
    wallet.reset();
    // Expired right after the reset, so the queued job does not keep the wallet alive. The job
    // then comes due and has to cope with the missing wallet.
    EXPECT_TRUE(weak.expired());
    scheduler.MockForwardTime(5s);
    std::this_thread::sleep_for(100ms);
}

TEST_F(WalletEncryptTest, FailedEncryptionLeavesTheWalletUnencryptedAndUsable)
{
    // Writes of an encryption: the master-key record, then one per key
    // manager, then the new seed's; a failure at any of them, of the commit,
    // or the bound refusing the new seed's key pool, rolls everything back.
    struct Case {
        // Number of the write to refuse, counted from arming; 0 refuses none.
        int fail_write;
        bool fail_commit;
        bool bound_full;
        std::string reason;
    };
    const std::string full{"the wallet file could not be written: database or disk is full"};
    // For eight managers, write 1 is the master-key record, 2 and 9 are the first and last
    // manager, and 10 is the first write for the new seed; 30 falls later among those. The commit
    // and the bound follow as cases of their own.
    const std::vector<Case> cases{{1, false, false, full},  {2, false, false, full},  {9, false, false, full},
                                  {10, false, false, full}, {30, false, false, full}, {0, true, false, full},
                                  {0, false, true, "The key pool of 3 addresses (-keypool) cannot be made"}};
    int n{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::string name{"rollback" + std::to_string(n++)};
        {
            auto wallet{NewWallet(name, 5)};
            const PKHash address{LegacyAddress(*wallet)};
            const std::set<ScriptPubKeyMan*> old_active{wallet->ActiveScriptPubKeyMans()};
            // Compared after the failure: the range indexes taken for the new seed's managers must
            // have been given back.
            const uint64_t held{HeldRangeIndexes()};
            int signals{0};
            wallet->NotifyLockStateChanged.connect([&](CWallet*) { ++signals; });
            m_faults->FailWrite(c.fail_write);
            m_faults->fail_commit = c.fail_commit;
            std::optional<test::BoundAbove> bound;
            if (c.bound_full) bound.emplace(0);
            bilingual_str error;
            EXPECT_FALSE(wallet->EncryptWallet(Pass("alpha"), &error));
            EXPECT_TRUE(error.source_text.starts_with(c.reason)) << error.source_text;
            // The bound is lifted and the write fault disarmed before the checks, because handing
            // out another address needs both to work.
            bound.reset();
            m_faults->fail_write = 0;
            // Nothing in the test clears this, so false means that the database used the fault up
            // and the commit was really attempted.
            EXPECT_FALSE(m_faults->fail_commit);
            EXPECT_EQ(signals, 0);
            EXPECT_FALSE(wallet->HasMasterKeys());
            EXPECT_EQ(wallet->m_master_key_max_id, 0u);
            EXPECT_FALSE(wallet->IsLockedWithMasterKey());
            EXPECT_EQ(wallet->m_spk_managers.size(), 8u);
            // The very same manager objects are active again, not equal ones built anew.
            EXPECT_EQ(wallet->ActiveScriptPubKeyMans(), old_active);
            EXPECT_EQ(HeldRangeIndexes(), held);
            EXPECT_EQ(ManagersWith(*wallet, /*encrypted=*/false), 8u);
            EXPECT_EQ(ManagersWith(*wallet, /*encrypted=*/true), 0u);
            EXPECT_TRUE(Signs(*wallet, address));
            // An address handed out now is of the old seed, whose records are stored.
            EXPECT_TRUE(Signs(*wallet, LegacyAddress(*wallet)));
        }
        // The checks above concern memory. The file is read separately, since a rollback could
        // restore one and miss the other.
        auto reopened{Reload(name)};
        EXPECT_FALSE(reopened->HasMasterKeys());
        EXPECT_EQ(test::CountRecords(reopened->Database(), DBKeys::MASTER_KEY), 0u);
        EXPECT_EQ(test::CountRecords(reopened->Database(), DBKeys::WALLETDESCRIPTOR), 8u);
        EXPECT_EQ(test::CountRecords(reopened->Database(), DBKeys::WALLETDESCRIPTORKEY), 8u);
        EXPECT_EQ(test::CountRecords(reopened->Database(), DBKeys::WALLETDESCRIPTORCKEY), 0u);
        EXPECT_EQ(ManagersWith(*reopened, /*encrypted=*/false), 8u);
    }

    // The wallet that failed once encrypts at the next attempt.
    auto wallet{Reload("rollback3")};
    // The name ends in the case index: rollback3 is the wallet whose tenth write was refused, the
    // first one for the new seed.
    ASSERT_TRUE(wallet->EncryptWallet(Pass("alpha")));
    EXPECT_TRUE(wallet->IsLockedWithMasterKey());
    EXPECT_EQ(wallet->m_spk_managers.size(), 16u);
}

TEST_F(WalletEncryptTest, FailedWriteOfAChangedPassphraseKeepsTheOldOne)
{
    {
        auto wallet{NewWallet("change_write", std::nullopt)};
        test::AddDefaultKeyManagers(*wallet, test::MasterKey(7), {OutputType::BECH32});
        ASSERT_TRUE(wallet->EncryptWallet(Pass("alpha")));
        ASSERT_TRUE(wallet->UnlockWallet(Pass("alpha")));
        // The wallet is unlocked at this point, so the check after the change shows that a failed
        // write also locks it.
        m_faults->FailWrite(1);
        EXPECT_FALSE(wallet->ChangePassphrase(Pass("alpha"), Pass("beta")));
        EXPECT_TRUE(wallet->IsLockedWithMasterKey());
        EXPECT_FALSE(wallet->UnlockWallet(Pass("beta")));
        // The record in memory must still be the old one. Had it been replaced before the write
        // failed, "beta" would open this object while the file still wanted "alpha".
        EXPECT_TRUE(wallet->UnlockWallet(Pass("alpha")));
    }
    auto reopened{Reload("change_write")};
    EXPECT_FALSE(reopened->UnlockWallet(Pass("beta")));
    EXPECT_TRUE(reopened->UnlockWallet(Pass("alpha")));
}

TEST_F(WalletEncryptTest, ChangeGoesOnToTheRecordThePassphraseOpens)
{
    auto wallet{NewWallet("two_records", std::nullopt)};
    test::AddDefaultKeyManagers(*wallet, test::MasterKey(8), {OutputType::BECH32});
    ASSERT_TRUE(wallet->EncryptWallet(Pass("second")));
    // An earlier record, under another passphrase, of a key that opens nothing.
    SecureKeyBytes other_key(32);
    StrongRandomBytes(other_key);
    CMasterKey other;
    // A clock that stands still measures no time, so calibration ends at the floor and the count
    // does not depend on the machine.
    const CalibrationClock still{[] { return std::chrono::steady_clock::time_point{}; }};
    ASSERT_TRUE(WrapMasterKey(Pass("first"), other_key, other, still));
    {
        MutexLockScope lock{wallet->cs_wallet};
        // ID 0 comes before the wallet's own record 1, so this one is met first. It is added in
        // memory only.
        wallet->m_master_keys.emplace(0, other);
    }

    EXPECT_TRUE(wallet->UnlockWallet(Pass("second")));
    // Record 0 does not open with "second", so the change must move on to record 1 instead of
    // giving up at the first mismatch.
    EXPECT_TRUE(wallet->ChangePassphrase(Pass("second"), Pass("third")));
    EXPECT_FALSE(wallet->IsLockedWithMasterKey());
    EXPECT_TRUE(wallet->LockWallet());
    EXPECT_TRUE(wallet->UnlockWallet(Pass("third")));
    // The record "first" opens is refused by the key managers.
    EXPECT_FALSE(wallet->UnlockWallet(Pass("first")));
    EXPECT_FALSE(wallet->ChangePassphrase(Pass("first"), Pass("fourth")));
    EXPECT_TRUE(wallet->IsLockedWithMasterKey());
    // "first" does unwrap record 0, but the key inside is refused, so the record must not be
    // wrapped again under "fourth".
    EXPECT_EQ(wallet->m_master_keys.at(0).encrypted_key, other.encrypted_key);
}

TEST_F(WalletEncryptTest, LockStateSignalComesAfterTheLocksAreReleased)
{
    auto wallet{NewWallet("signal", std::nullopt)};
    std::vector<bool> free_in_handler;
    wallet->NotifyLockStateChanged.connect([&](CWallet* w) {
        // Another thread must be able to take both locks from the handler.
        bool free{false};
        // A separate thread is needed: the handler's own thread might re-enter a mutex it already
        // holds, and that would prove nothing. Trying without blocking turns a held lock into
        // false, where waiting would deadlock with the join.
        std::thread probe{[&] {
            std::unique_lock crypt{w->m_crypt_state_mutex, std::try_to_lock};
            std::unique_lock lock{w->cs_wallet, std::try_to_lock};
            free = crypt.owns_lock() && lock.owns_lock();
        }};
        probe.join();
        free_in_handler.push_back(free);
    });
    ASSERT_TRUE(wallet->EncryptWallet(Pass("alpha")));
    ASSERT_TRUE(wallet->UnlockWallet(Pass("alpha")));
    ASSERT_TRUE(wallet->ChangePassphrase(Pass("alpha"), Pass("beta")));
    ASSERT_TRUE(wallet->LockWallet());
    ASSERT_TRUE(wallet->UnlockWallet(Pass("beta")));
    // The returned time is handed straight back, so it matches m_relock_at and the wallet locks.
    ASSERT_TRUE(wallet->RelockIfDue(wallet->SetRelockAfter(0)));
    SecureKeyBytes key;
    ASSERT_TRUE(UnwrapMasterKey(Pass("beta"), wallet->m_master_keys.at(1), key));
    ASSERT_TRUE(wallet->UnlockWithMasterKey(key));
    // Seven announcements: encryption, unlock, change, lock, unlock, relock and the unlock with
    // the bare master key. The comparison fails on a held lock as well as on a signal too many or
    // too few.
    EXPECT_EQ(free_in_handler, std::vector<bool>(7, true));
}

TEST_F(WalletEncryptTest, ConcurrentEncryptUnlockLockAndChangeBesideSigning)
{
    auto wallet{NewWallet("threads", std::nullopt)};
    test::AddDefaultKeyManagers(*wallet, test::MasterKey(9), {OutputType::LEGACY});
    const PKHash address{LegacyAddress(*wallet)};
    std::atomic<bool> done{false};
    std::atomic<int> signed_count{0};
    // cs_wallet is not fair: every loop pauses so the others get their turn.
    const auto pause{[] { std::this_thread::sleep_for(1ms); }};
    // Runs from before the encryption until all workers have ended, so signing meets the wallet
    // plain, locked and unlocked. Its attempts may fail; they are there to compete for the locks.
    std::thread signer{[&] {
        while (!done) {
            if (Signs(*wallet, address)) ++signed_count;
            pause();
        }
    }};

    // Racing encryptions: exactly one wins.
    std::atomic<int> encrypted{0};
    std::vector<std::thread> encrypters;
    for (int i = 0; i < 3; ++i) {
        encrypters.emplace_back([&] {
            if (wallet->EncryptWallet(Pass("alpha"))) ++encrypted;
        });
    }
    // Joined before the next workers start, so that these always meet an encrypted wallet.
    for (std::thread& t : encrypters) t.join();
    EXPECT_EQ(encrypted, 1);
    EXPECT_EQ(wallet->m_master_keys.size(), 1u);

    std::vector<std::thread> workers;
    workers.emplace_back([&] {
        for (int i = 0; i < 4; ++i) {
            // The passphrase may change between the two attempts and both can miss, so the result
            // is not checked.
            if (!wallet->UnlockWallet(Pass("alpha"))) wallet->UnlockWallet(Pass("beta"));
            pause();
            wallet->LockWallet();
            pause();
        }
    });
    workers.emplace_back([&] {
        for (int i = 0; i < 2; ++i) {
            // Swaps the passphrase to whichever of the two is not in force, so it is one of them
            // at any time.
            if (!wallet->ChangePassphrase(Pass("alpha"), Pass("beta"))) wallet->ChangePassphrase(Pass("beta"), Pass("alpha"));
            pause();
        }
    });
    workers.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            {
                // As a management command would: both locks, in their order.
                MutexLockScope crypt{wallet->m_crypt_state_mutex};
                MutexLockScope lock{wallet->cs_wallet};
                wallet->RelockIfDue(wallet->SetRelockAfter(0));
            }
            pause();
        }
    });
    for (std::thread& t : workers) t.join();
    // Set before the join, since the signer's loop ends only on this flag.
    done = true;
    signer.join();

    // Whatever the interleaving, one of the two passphrases opens the wallet.
    EXPECT_TRUE(wallet->UnlockWallet(Pass("alpha")) || wallet->UnlockWallet(Pass("beta")));
    // The unlock above leaves the wallet open under either passphrase; signing then shows that the
    // key itself came through all the changes.
    EXPECT_TRUE(Signs(*wallet, address));
}
