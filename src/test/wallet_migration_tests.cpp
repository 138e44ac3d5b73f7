#include <wallet/migration.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <script/script_template.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/legacy_wallet_records.h>
#include <test/util/wallet_loading.h>
#include <util/descriptor_budget.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <wallet/legacy_spkm.h>
#include <wallet/migrate.h>
#include <wallet/receive.h>
#include <wallet/registry.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using Bytes = std::vector<uint8_t>;
using migration_testing::StorageStep;

namespace {

const SecureText PASSPHRASE{"migration passphrase"};

Bytes FileBytes(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return Bytes{std::istreambuf_iterator<char>{in}, {}};
}

//! Every record of a database, as bytes.
std::map<Bytes, Bytes> AllRecords(WalletDatabase& db)
{
    std::map<Bytes, Bytes> out;
    auto batch{db.NewBatch()};
    auto cursor{batch->GetNewCursor()};
    DataStream k, v;
    while (cursor->Next(k, v) == DatabaseCursor::Status::HAS_RECORD) {
        const auto ks{k.UnreadSpan()}, vs{v.UnreadSpan()};
        out[Bytes{reinterpret_cast<const uint8_t*>(ks.data()), reinterpret_cast<const uint8_t*>(ks.data()) + ks.size()}] =
            Bytes{reinterpret_cast<const uint8_t*>(vs.data()), reinterpret_cast<const uint8_t*>(vs.data()) + vs.size()};
        k.clear();
        v.clear();
    }
    return out;
}

//! The names directly in dir, sorted.
std::set<std::string> Entries(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(fs::PathToUtf8(entry.path().filename()));
    return names;
}

//! The wallet stored at name under wallet_dir, read again from its SQLite file.
std::unique_ptr<CWallet> ReloadWallet(const fs::path& wallet_dir, const std::string& name)
{
    DatabaseOptions options;
    options.must_exist = true;
    options.wanted_kind = DatabaseKind::SQLITE_FILE;
    DatabaseStatus status;
    bilingual_str error;
    auto db{MakeDatabase(wallet_dir / name, options, status, error)};
    EXPECT_TRUE(db) << error.source_text;
    if (!db) return nullptr;
    auto wallet{std::make_unique<CWallet>(nullptr, name, std::move(db))};
    wallet->m_lookahead_size = 5;
    WalletBatch batch{wallet->Database()};
    EXPECT_EQ(batch.LoadWalletRecords(*wallet), DBErrors::LOADED);
    return wallet;
}

CScript P2PKH(const CKey& key) { return ScriptForDestination(PKHash{key.DerivePubKey()}); }
CScript P2WPKH(const CKey& key) { return ScriptForDestination(WitnessV0KeyHash{key.DerivePubKey()}); }

class MigrationTest : public test::KeyContextTest
{
protected:
    ScratchDirectory m_dir{"migration"};

    void SetUp() override
    {
        SelectChainParams(ChainKind::REGTEST);
        fs::create_directories(WalletDir());
        g_option_store.WithLayersLocked([&](common::SettingsLayers& layers) {
            layers.command_line["walletdir"] = {common::SettingsValue{fs::PathToUtf8(WalletDir())}};
        });
        g_option_store.ForgetCachedPaths();
        ASSERT_EQ(ResolveWalletDir(), WalletDir());
    }
    void TearDown() override
    {
        migration_testing::FailStorageStep(StorageStep::NONE);
        g_option_store.WithLayersLocked([&](common::SettingsLayers& layers) { layers.command_line.erase("walletdir"); });
        g_option_store.ForgetCachedPaths();
    }

    fs::path WalletDir() const { return m_dir.path() / "wallets"; }

    //! Writes the legacy file of name: name/wallet.dat, or the plain file name.
    fs::path WriteLegacy(const std::string& name, const test::LegacyWalletRecords& records, bool plain_file = false) const
    {
        const fs::path path{plain_file ? WalletDir() / name : WalletDir() / name / "wallet.dat"};
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(records.WriteTo(path));
        return path;
    }

    //! The legacy wallet of name read into a wallet object without a chain.
    static std::unique_ptr<CWallet> OpenLegacy(const std::string& name, const fs::path& file)
    {
        auto wallet{std::make_unique<CWallet>(nullptr, name, std::make_unique<BerkeleyRODatabase>(file))};
        wallet->m_lookahead_size = 5;
        WalletBatch batch{wallet->Database()};
        EXPECT_EQ(batch.LoadWalletRecords(*wallet), DBErrors::LOADED);
        return wallet;
    }

    std::unique_ptr<CWallet> Reload(const std::string& name) const { return ReloadWallet(WalletDir(), name); }

    //! The storage move and the conversion without extra wallets.
    static util::Result<void> Convert(CWallet& wallet)
    {
        MutexLockScope lock{wallet.cs_wallet};
        bilingual_str error;
        if (!wallet.MoveStorageToSQLite(error)) return util::Error{error};
        std::optional<MigrationData> data{wallet.GetDescriptorsForLegacy(error)};
        if (!data) return util::Error{error};
        const bool done{RunWithinTxn(wallet.Database(), "apply migration process", [&](WalletBatch& batch) {
            util::Result<void> applied{wallet.ApplyMigrationData(batch, *data)};
            if (!applied) error = ResultErrorText(applied);
            return bool{applied};
        })};
        if (!done) return util::Error{error};
        if (!wallet.PlaceMigratedStorage(/*remove=*/false, error)) return util::Error{error};
        return {};
    }
};

//! A small HD wallet with an imported key, two transactions and two
//! address-book entries.
test::LegacyWalletRecords HdRecords(const CKey& foreign)
{
    test::LegacyWalletRecords records;
    records.AddHdChain(30, /*external=*/3, /*internal=*/2);
    records.AddKey(test::KeyFromByte(31));
    const CTransactionRef received{records.AddTx({{P2WPKH(records.ReceiveKeys()[1]), 50000}, {P2PKH(records.SingleKeys()[0]), 7000}})};
    records.AddTx({{P2PKH(foreign), 20000}, {P2WPKH(records.ChangeKeys()[0]), 29000}}, {COutPoint{received->GetHash(), 0}});
    records.AddAddressBookEntry(WitnessV0KeyHash{records.ReceiveKeys()[1].DerivePubKey()}, "salary", "receive");
    records.AddAddressBookEntry(PKHash{foreign.DerivePubKey()}, "shop", "send");
    return records;
}

} // namespace

// Each step of the storage move fails in turn: before the new database is in
// place the legacy file is byte for byte what it was and nothing new is left
// beside it; a failure after the rename leaves the complete new database.
TEST_F(MigrationTest, StorageMoveFailureAtEachStep)
{
    const CKey foreign{test::KeyFromByte(90)};
    const test::LegacyWalletRecords records{HdRecords(foreign)};
    int round{0};
    for (const bool plain_file : {false, true}) {
        for (const StorageStep step : {StorageStep::READ_RECORDS, StorageStep::CREATE_DATABASE, StorageStep::BEGIN,
                                       StorageStep::WRITE, StorageStep::COMMIT, StorageStep::SYNC, StorageStep::REOPEN,
                                       StorageStep::REPLACE, StorageStep::PLACED_REOPEN, StorageStep::NONE}) {
            SCOPED_TRACE("plain file " + std::to_string(plain_file) + ", step " + std::to_string(int(step)));
            const std::string name{"w" + std::to_string(round++) + (plain_file ? ".dat" : "")};
            const fs::path file{WriteLegacy(name, records, plain_file)};
            const Bytes original{FileBytes(file)};
            const std::set<std::string> top_before{Entries(WalletDir())};
            const std::map<Bytes, Bytes> legacy_records{[&] {
                BerkeleyRODatabase db{file};
                return AllRecords(db);
            }()};
            auto wallet{OpenLegacy(name, file)};
            migration_testing::FailStorageStep(step);
            bilingual_str error;
            bool moved;
            {
                MutexLockScope lock{wallet->cs_wallet};
                moved = wallet->MoveStorageToSQLite(error);
                // Until it is placed, the new database waits under its temporary name.
                if (moved) {
                    EXPECT_EQ(FileBytes(file), original);
                    moved = wallet->PlaceMigratedStorage(/*remove=*/false, error);
                }
            }
            migration_testing::FailStorageStep(StorageStep::NONE);
            EXPECT_EQ(moved, step == StorageStep::NONE) << error.source_text;
            EXPECT_EQ(Entries(WalletDir()), top_before);
            if (step != StorageStep::PLACED_REOPEN && step != StorageStep::NONE) {
                EXPECT_EQ(FileBytes(file), original);
                EXPECT_TRUE(IsBDBFile(file));
                if (step < StorageStep::REPLACE) {
                    EXPECT_EQ(wallet->Database().Format(), "bdb_ro");
                }
                if (!plain_file) {
                    EXPECT_EQ(Entries(file.parent_path()), std::set<std::string>{"wallet.dat"});
                }
                continue;
            }
            const fs::path target{WalletDir() / name};
            ASSERT_TRUE(fs::is_directory(target));
            std::set<std::string> in_target{Entries(target)};
            in_target.erase("wallet.dat-journal");
            EXPECT_EQ(in_target, std::set<std::string>{"wallet.dat"});
            ASSERT_TRUE(IsSQLiteFile(target / "wallet.dat"));
            if (moved) {
                EXPECT_EQ(wallet->Database().Format(), "sqlite");
                EXPECT_EQ(AllRecords(wallet->Database()), legacy_records);
            } else {
                wallet.reset();
                DatabaseOptions options;
                options.must_exist = true;
                DatabaseStatus status;
                bilingual_str open_error;
                auto db{MakeDatabase(target, options, status, open_error)};
                ASSERT_TRUE(db) << open_error.source_text;
                EXPECT_EQ(AllRecords(*db), legacy_records);
            }
        }
    }
}

// A plain HD wallet with an imported key: every old address stays the
// wallet's, the transactions and address book stay, no legacy record is
// left, and the wallet reads back the same from its new file.
TEST_F(MigrationTest, PlainHdWalletBecomesDescriptorWallet)
{
    const CKey foreign{test::KeyFromByte(90)};
    const test::LegacyWalletRecords records{HdRecords(foreign)};
    WriteLegacy("hd", records);
    std::set<Txid> txids;
    {
        auto wallet{OpenLegacy("hd", WalletDir() / "hd" / "wallet.dat")};
        {
            MutexLockScope lock{wallet->cs_wallet};
            for (const auto& [txid, wtx] : wallet->mapWallet) txids.insert(txid);
        }
        ASSERT_EQ(txids.size(), 2u);
        const auto converted{Convert(*wallet)};
        ASSERT_TRUE(converted) << ResultErrorText(converted).source_text;
    }
    auto wallet{Reload("hd")};
    ASSERT_TRUE(wallet);
    MutexLockScope lock{wallet->cs_wallet};
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    EXPECT_FALSE(wallet->FindLegacyDataSPKM());
    EXPECT_FALSE(HasLegacyTypeRecords(*wallet));
    for (const auto* keys : {&records.ReceiveKeys(), &records.ChangeKeys(), &records.SingleKeys()}) {
        for (const CKey& key : *keys) {
            for (const CScript& script : {P2PKH(key), P2WPKH(key)}) EXPECT_TRUE(wallet->IsMineScript(script)) << BytesToHex(std::span<const uint8_t>{script.data(), script.size()});
        }
    }
    EXPECT_FALSE(wallet->IsMineScript(P2PKH(foreign)));
    std::set<Txid> after;
    for (const auto& [txid, wtx] : wallet->mapWallet) after.insert(txid);
    EXPECT_EQ(after, txids);
    ASSERT_EQ(wallet->m_address_book.size(), 2u);
    const AddressBookEntry* shop{wallet->FindAddressBookEntry(PKHash{foreign.DerivePubKey()})};
    ASSERT_TRUE(shop);
    EXPECT_EQ(shop->label, "shop");
    // The seed carries on as the new active managers' master key.
    EXPECT_TRUE(wallet->ActiveScriptPubKeyManFor(OutputType::BECH32, false));
    EXPECT_TRUE(wallet->ActiveScriptPubKeyManFor(OutputType::BECH32M, true));
}

// A chain whose change branch never handed out a key becomes a descriptor of
// an empty range, which the new wallet loads and tops up.
TEST_F(MigrationTest, AnUnusedChangeBranchBecomesAnEmptyRange)
{
    test::LegacyWalletRecords records;
    records.AddHdChain(30, /*external=*/2, /*internal=*/0);
    WriteLegacy("unused", records);
    {
        auto wallet{OpenLegacy("unused", WalletDir() / "unused" / "wallet.dat")};
        const auto converted{Convert(*wallet)};
        ASSERT_TRUE(converted) << ResultErrorText(converted).source_text;
    }
    auto wallet{Reload("unused")};
    ASSERT_TRUE(wallet);
    MutexLockScope lock{wallet->cs_wallet};
    std::vector<std::pair<int32_t, int32_t>> ranges;
    for (ScriptPubKeyMan* spkm : wallet->AllScriptPubKeyMans()) {
        auto& desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan&>(*spkm)};
        MutexLockScope desc_lock{desc_spkm.cs_desc_man};
        const WalletDescriptor wd{desc_spkm.CopyWalletDescriptor()};
        if (wd.descriptor->HasRangedKeys()) ranges.emplace_back(wd.range_begin, wd.range_end);
    }
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), std::pair{0, 0}), 1);
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), std::pair{0, 2}), 1);
}

// An encrypted wallet migrates under its passphrase and stays encrypted:
// no key is stored in the clear and the passphrase unlocks it afterwards.
TEST_F(MigrationTest, EncryptedWalletStaysEncrypted)
{
    const CKey foreign{test::KeyFromByte(90)};
    test::LegacyWalletRecords records{HdRecords(foreign)};
    records.Encrypt(PASSPHRASE);
    WriteLegacy("enc", records);
    {
        auto wallet{OpenLegacy("enc", WalletDir() / "enc" / "wallet.dat")};
        ASSERT_TRUE(wallet->IsLockedWithMasterKey());
        ASSERT_TRUE(wallet->UnlockWallet(PASSPHRASE));
        const auto converted{Convert(*wallet)};
        ASSERT_TRUE(converted) << ResultErrorText(converted).source_text;
    }
    auto wallet{Reload("enc")};
    ASSERT_TRUE(wallet);
    EXPECT_TRUE(wallet->IsLockedWithMasterKey());
    for (const auto& [key, value] : AllRecords(wallet->Database())) {
        DataStream s{key};
        std::string type;
        s >> type;
        EXPECT_NE(type, DBKeys::WALLETDESCRIPTORKEY);
        EXPECT_NE(type, DBKeys::KEY);
    }
    EXPECT_FALSE(wallet->UnlockWallet(SecureText{"wrong"}));
    ASSERT_TRUE(wallet->UnlockWallet(PASSPHRASE));
    MutexLockScope lock{wallet->cs_wallet};
    for (const CKey& key : records.ReceiveKeys()) EXPECT_TRUE(wallet->IsMineScript(P2WPKH(key)));
    const std::optional<CKey> found{wallet->GetKey(records.SingleKeys()[0].DerivePubKey().GetID())};
    ASSERT_TRUE(found);
    EXPECT_TRUE(*found == records.SingleKeys()[0]);
}

// A locked wallet gives no descriptors, and a transaction that no resulting
// wallet owns stops the conversion with its id.
TEST_F(MigrationTest, ConversionErrors)
{
    const CKey foreign{test::KeyFromByte(90)};
    {
        test::LegacyWalletRecords records{HdRecords(foreign)};
        records.Encrypt(PASSPHRASE);
        WriteLegacy("locked", records);
        auto wallet{OpenLegacy("locked", WalletDir() / "locked" / "wallet.dat")};
        const auto converted{Convert(*wallet)};
        ASSERT_FALSE(converted);
        EXPECT_EQ(ResultErrorText(converted).source_text,
                  "Error: Unable to produce descriptors for this legacy wallet. Make sure to provide the wallet's "
                  "passphrase if it is encrypted.");
    }
    {
        test::LegacyWalletRecords records{HdRecords(foreign)};
        const CTransactionRef stranger{records.AddTx({{P2PKH(test::KeyFromByte(91)), 1000}})};
        WriteLegacy("stranger", records);
        auto wallet{OpenLegacy("stranger", WalletDir() / "stranger" / "wallet.dat")};
        const auto converted{Convert(*wallet)};
        ASSERT_FALSE(converted);
        EXPECT_EQ(ResultErrorText(converted).source_text,
                  "Error: Transaction " + stranger->GetHash().ToHexString() +
                      " in wallet cannot be identified to belong to migrated wallets");
    }
}

namespace {

//! A legacy wallet with watched and solvable scripts besides its keys, and
//! transactions paying each kind.
struct MixedWallet {
    test::LegacyWalletRecords records;
    CKey foreign{test::KeyFromByte(92)};
    CScript watched;
    CScript multisig;
    CTransactionRef pays_watched;
    CTransactionRef pays_own;
    CTransactionRef pays_both;

    MixedWallet()
    {
        records.AddHdChain(40, 2, 1);
        watched = P2PKH(foreign);
        records.AddWatchScript(watched);
        multisig = BuildMultisigScript(1, {records.ReceiveKeys()[0].DerivePubKey(), foreign.DerivePubKey()});
        records.AddScript(multisig);
        pays_watched = records.AddTx({{watched, 11000}});
        pays_own = records.AddTx({{P2WPKH(records.ReceiveKeys()[1]), 22000}});
        pays_both = records.AddTx({{watched, 3000}, {P2WPKH(records.ChangeKeys()[0]), 4000}});
        records.AddAddressBookEntry(PKHash{foreign.DerivePubKey()}, "watched", "receive");
        records.AddAddressBookEntry(WitnessV0KeyHash{records.ReceiveKeys()[1].DerivePubKey()}, "own", "receive");
        records.AddAddressBookEntry(PKHash{test::KeyFromByte(93).DerivePubKey()}, "payee", "send");
    }
};

std::set<Txid> TxidsOf(CWallet& wallet)
{
    MutexLockScope lock{wallet.cs_wallet};
    std::set<Txid> out;
    for (const auto& [txid, wtx] : wallet.mapWallet) out.insert(txid);
    return out;
}

std::set<std::string> LabelsOf(CWallet& wallet)
{
    MutexLockScope lock{wallet.cs_wallet};
    std::set<std::string> out;
    for (const auto& [dest, entry] : wallet.m_address_book) out.insert(entry.label.value_or(""));
    return out;
}

class MigrationFlowTest : public test::WalletContextTest
{
protected:
    MigrationFlowTest() : WalletContextTest{"wallet_migration"} {}

    void TearDown() override
    {
        SetMockTime(std::chrono::seconds{0});
        WalletContextTest::TearDown();
        m_node.Chain().eraseRwSetting("wallet", interfaces::SettingsAction::SettingsSkipWrite);
    }

    fs::path WalletDir() const { return ResolveWalletDir(); }

    fs::path WriteLegacy(const std::string& name, const test::LegacyWalletRecords& records, bool plain_file = false) const
    {
        const fs::path path{plain_file ? WalletDir() / name : WalletDir() / name / "wallet.dat"};
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(records.WriteTo(path));
        return path;
    }

    util::Result<MigrationResult> Migrate(const std::string& name, const SecureText& passphrase = {})
    {
        return MigrateLegacyToDescriptor(name, passphrase, m_context);
    }

    common::SettingsValue WalletSetting() { return m_node.Chain().readRwSetting("wallet"); }

    std::vector<std::string> LoadedNames()
    {
        std::vector<std::string> names;
        for (const auto& wallet : ListLoadedWallets(m_context)) names.push_back(wallet->GetName());
        return names;
    }

    //! Unloads every result wallet of a migration.
    void UnloadResult(MigrationResult& result)
    {
        for (auto* slot : {&result.wallet, &result.watchonly_wallet, &result.solvables_wallet}) {
            if (*slot) Unload(std::move(*slot));
        }
    }
};

} // namespace

// Watched and solvable scripts go to the two extra wallets, each transaction
// and receive entry to the wallet that owns it; the backup holds the legacy
// file; the three wallets load again after they were unloaded.
TEST_F(MigrationFlowTest, WatchedAndSolvableScriptsGetWalletsOfTheirOwn)
{
    SetMockTime(std::chrono::seconds{1800000000});
    const MixedWallet mixed;
    const fs::path file{WriteLegacy("mixed", mixed.records)};
    const Bytes original{FileBytes(file)};

    auto migrated{Migrate("mixed")};
    ASSERT_TRUE(migrated) << ResultErrorText(migrated).source_text;
    MigrationResult& result{*migrated};
    EXPECT_EQ(result.wallet_name, "mixed");
    ASSERT_TRUE(result.wallet && result.watchonly_wallet && result.solvables_wallet);
    EXPECT_EQ(result.watchonly_wallet->GetName(), "mixed_watchonly");
    EXPECT_EQ(result.solvables_wallet->GetName(), "mixed_solvables");
    EXPECT_EQ(result.backup_path, WalletDir() / "mixed_1800000000.legacy.bak");
    EXPECT_EQ(FileBytes(result.backup_path), original);
    EXPECT_EQ(fs::status(result.backup_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    for (CWallet* extra : {result.watchonly_wallet.get(), result.solvables_wallet.get()}) {
        EXPECT_EQ(extra->GetWalletFlags(), WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK | WALLET_FLAG_DESCRIPTORS |
                                               WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    }
    EXPECT_EQ(TxidsOf(*result.wallet), (std::set<Txid>{mixed.pays_own->GetHash(), mixed.pays_both->GetHash()}));
    EXPECT_EQ(TxidsOf(*result.watchonly_wallet), (std::set<Txid>{mixed.pays_watched->GetHash(), mixed.pays_both->GetHash()}));
    EXPECT_EQ(LabelsOf(*result.wallet), (std::set<std::string>{"own", "payee"}));
    // Entries the migrated wallet keeps are copied into both extra wallets;
    // the solvables wallet also labels its own scripts with the empty label.
    EXPECT_EQ(LabelsOf(*result.watchonly_wallet), (std::set<std::string>{"own", "watched", "payee"}));
    EXPECT_EQ(LabelsOf(*result.solvables_wallet), (std::set<std::string>{"", "own", "payee"}));
    {
        MutexLockScope lock{result.solvables_wallet->cs_wallet};
        EXPECT_TRUE(result.solvables_wallet->IsMineScript(ScriptForDestination(ScriptHash{mixed.multisig})));
        EXPECT_TRUE(result.solvables_wallet->IsMineScript(ScriptForDestination(WitnessV0ScriptHash{mixed.multisig})));
    }
    {
        MutexLockScope lock{result.watchonly_wallet->cs_wallet};
        EXPECT_TRUE(result.watchonly_wallet->IsMineScript(mixed.watched));
    }
    {
        MutexLockScope lock{result.wallet->cs_wallet};
        EXPECT_FALSE(result.wallet->IsMineScript(mixed.watched));
        for (const CKey& key : mixed.records.ReceiveKeys()) EXPECT_TRUE(result.wallet->IsMineScript(P2WPKH(key)));
    }
    EXPECT_EQ(WalletSetting().serialize(), R"(["mixed_watchonly","mixed_solvables"])");
    EXPECT_FALSE(IsBDBFile(file));

    UnloadResult(result);
    for (const std::string name : {"mixed", "mixed_watchonly", "mixed_solvables"}) {
        test::WalletOutcome loaded{Load(name)};
        ASSERT_TRUE(loaded.wallet) << name << ": " << loaded.error.source_text;
        EXPECT_TRUE(loaded.wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    }
}

// The checks before anything changes, with their messages.
TEST_F(MigrationFlowTest, RefusalsBeforeAnyChange)
{
    test::WalletOutcome made{Create("modern")};
    ASSERT_TRUE(made.wallet);
    auto loaded{Migrate("modern")};
    ASSERT_FALSE(loaded);
    EXPECT_EQ(ResultErrorText(loaded).source_text, "Error: This wallet is already a descriptor wallet");
    Unload(std::move(made.wallet));
    auto closed{Migrate("modern")};
    ASSERT_FALSE(closed);
    EXPECT_EQ(ResultErrorText(closed).source_text, "Error: This wallet is already a descriptor wallet");
    auto missing{Migrate("nothing here")};
    ASSERT_FALSE(missing);
    EXPECT_EQ(ResultErrorText(missing).source_text, "Error: Wallet does not exist");

    test::LegacyWalletRecords records{HdRecords(test::KeyFromByte(90))};
    records.Encrypt(PASSPHRASE);
    const fs::path file{WriteLegacy("locked", records)};
    const Bytes original{FileBytes(file)};
    const std::set<std::string> before{Entries(WalletDir())};
    SetMockTime(std::chrono::seconds{1800000100});
    const struct {
        SecureText passphrase;
        std::string error;
    } cases[]{
        {SecureText{}, "Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."},
        {SecureText{"wrong"}, "Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."},
        {SecureText{"wro\0ng", 6},
         "Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase contains a null "
         "character (ie - a zero byte). If this passphrase was set with a version of this software prior to 25.0, "
         "please try again with only the characters up to — but not including — the first null character."},
    };
    for (const auto& c : cases) {
        SetMockTime(std::chrono::seconds{NodeClock::Current() + 1});
        auto refused{Migrate("locked", c.passphrase)};
        ASSERT_FALSE(refused);
        EXPECT_EQ(ResultErrorText(refused).source_text, c.error);
        EXPECT_EQ(FileBytes(file), original);
        // A refused attempt leaves no copy of the keys behind.
        EXPECT_EQ(Entries(WalletDir()), before);
    }
    EXPECT_TRUE(LoadedNames().empty());
    // The right passphrase, within the second of the last refusal, migrates
    // it under that second's backup name, and it stays encrypted under it.
    auto migrated{Migrate("locked", PASSPHRASE)};
    ASSERT_TRUE(migrated) << ResultErrorText(migrated).source_text;
    EXPECT_EQ(migrated->backup_path, WalletDir() / tfm::format("locked_%d.legacy.bak", NodeClock::Current()));
    EXPECT_EQ(FileBytes(migrated->backup_path), original);
    EXPECT_TRUE(migrated->wallet->IsLockedWithMasterKey());
    EXPECT_TRUE(migrated->wallet->UnlockWallet(PASSPHRASE));
}

// Two wallets of the same last name migrated within one second: the second
// backup takes the next free name and the first one stays as it was.
TEST_F(MigrationFlowTest, BackupNeverOverwritesAnother)
{
    SetMockTime(std::chrono::seconds{1800000200});
    const test::LegacyWalletRecords records{HdRecords(test::KeyFromByte(90))};
    WriteLegacy("a/shop", records);
    test::LegacyWalletRecords other{records};
    other.AddKey(test::KeyFromByte(77));
    const fs::path b_file{WriteLegacy("b/shop", other)};
    const Bytes b_original{FileBytes(b_file)};
    auto first{Migrate("a/shop")};
    ASSERT_TRUE(first) << ResultErrorText(first).source_text;
    const fs::path backup{WalletDir() / "shop_1800000200.legacy.bak"};
    EXPECT_EQ(first->backup_path, backup);
    const Bytes first_backup{FileBytes(backup)};
    auto second{Migrate("b/shop")};
    ASSERT_TRUE(second) << ResultErrorText(second).source_text;
    EXPECT_EQ(second->backup_path, WalletDir() / "shop_1800000200_1.legacy.bak");
    EXPECT_EQ(FileBytes(second->backup_path), b_original);
    EXPECT_EQ(FileBytes(backup), first_backup);
    EXPECT_FALSE(fs::exists(WalletDir() / "shop_1800000200.legacy.bak.tmp"));
    EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"a/shop", "b/shop"}));
}

// One migration of a name at a time; a note that a cut migration left is
// settled by the next one, while a damaged note refuses it and stays, also
// at the start.
TEST_F(MigrationFlowTest, OneNotePerMigration)
{
    fs::create_directories(WalletDir());
    const std::set<std::string> before{Entries(WalletDir())};
    bilingual_str error;
    auto first{MigrationNote::Begin(m_context, "noted", error)};
    ASSERT_TRUE(first) << error.source_text;
    EXPECT_FALSE(MigrationNote::Begin(m_context, "noted", error));
    EXPECT_EQ(error.source_text, "Error: This wallet is being migrated already");
    auto other{MigrationNote::Begin(m_context, "other", error)};
    ASSERT_TRUE(other) << error.source_text;
    other->Finish();
    other.reset();
    std::set<std::string> noted{Entries(WalletDir())};
    ASSERT_EQ(noted.size(), before.size() + 1);
    first.reset();
    // The process that wrote it is gone as far as the note can tell.
    auto again{MigrationNote::Begin(m_context, "noted", error)};
    ASSERT_TRUE(again) << error.source_text;
    EXPECT_EQ(Entries(WalletDir()), noted);
    again.reset();

    std::set<std::string> added;
    std::ranges::set_difference(noted, before, std::inserter(added, added.end()));
    const fs::path note{WalletDir() / *added.begin()};
    std::ofstream{note, std::ios::trunc} << "{\"wallet\":";
    EXPECT_FALSE(MigrationNote::Begin(m_context, "noted", error));
    EXPECT_TRUE(error.source_text.starts_with("Error: The note of an earlier migration " + fs::PathToUtf8(note) +
                                              " cannot be read"))
        << error.source_text;
    SettleUnfinishedMigrations(m_context);
    EXPECT_EQ(Entries(WalletDir()), noted);
    fs::remove(note);
}

// The last wallet to load fails after the other two loaded: none stays
// loaded or on disk, the names leave the start-up setting, and the legacy
// wallet is back under its name, with no backup of the attempt beside it.
TEST_F(MigrationFlowTest, LoadFailureRollsEverythingBack)
{
    SetMockTime(std::chrono::seconds{1800000300});
    common::SettingsValue kept{common::SettingsValue::VARR};
    kept.append("kept");
    m_node.Chain().overwriteRwSetting("wallet", kept, interfaces::SettingsAction::SettingsSkipWrite);
    const common::SettingsValue setting_before{WalletSetting()};
    const MixedWallet mixed;
    for (const bool plain_file : {false, true}) {
        SCOPED_TRACE(plain_file);
        SetMockTime(std::chrono::seconds{NodeClock::Current() + 1});
        const std::string name{plain_file ? "mixed.dat" : "mixed"};
        const fs::path file{WriteLegacy(name, mixed.records, plain_file)};
        const Bytes original{FileBytes(file)};
        const std::set<std::string> before{Entries(WalletDir())};
        std::vector<std::string> announced;
        auto handler{HandleLoadWallet(m_context, [&](std::unique_ptr<interfaces::Wallet> wallet) {
            announced.push_back(wallet->getName());
            if (wallet->getName().ends_with("_solvables")) throw std::runtime_error("solvables refused");
        })};
        auto migrated{Migrate(name)};
        handler.reset();
        ASSERT_FALSE(migrated);
        EXPECT_EQ(ResultErrorText(migrated).source_text, "solvables refused");
        EXPECT_EQ(announced, (std::vector<std::string>{name, name + "_watchonly", name + "_solvables"}));
        EXPECT_TRUE(LoadedNames().empty());
        EXPECT_EQ(WalletSetting().serialize(), setting_before.serialize());
        // The node's settings file lives here too; its wallet setting is checked above.
        std::set<std::string> expected{before}, after{Entries(WalletDir())};
        expected.erase("settings.json");
        after.erase("settings.json");
        EXPECT_EQ(after, expected);
        // The legacy wallet is back, as the wallet directory of its name.
        EXPECT_EQ(FileBytes(WalletDir() / name / "wallet.dat"), original);
        EXPECT_EQ(Entries(WalletDir() / name), std::set<std::string>{"wallet.dat"});
    }
}

// From the making of its extra wallets until it has ended, whole or taken
// back, the migration holds the names it works on, so that its rollback
// never removes a wallet another call holds: a load, creation, restore
// (loading or not) or unload of any of them, at any of its reloads, is told
// "Wallet already loading."
TEST_F(MigrationFlowTest, TheNamesOfAMigrationAreItsOwnUntilItEnds)
{
    SetMockTime(std::chrono::seconds{1800000700});
    const fs::path backup{[&] {
        test::WalletOutcome source{Create("held_source")};
        EXPECT_TRUE(source.wallet) << source.error.source_text;
        const fs::path path{WalletDir() / "held_source.bak"};
        EXPECT_TRUE(source.wallet->CopyWalletFile(fs::PathToUtf8(path)));
        Unload(std::move(source.wallet));
        return path;
    }()};
    // The wallets the migration published so far: the registry is locked
    // while it announces one.
    std::map<std::string, std::unique_ptr<interfaces::Wallet>> published;
    // Each answers as another call on name would; the error text or "ok".
    using Call = std::function<std::string(const std::string& name)>;
    const auto answer{[](const test::WalletOutcome& out) { return out.error.empty() ? "ok" : out.error.source_text; }};
    const auto restore{[&](const std::string& name, bool load) {
        test::WalletOutcome out;
        out.wallet = RestoreWallet(m_context, backup, name, std::nullopt, out.status, out.error, out.warnings, load);
        return answer(out);
    }};
    const std::vector<std::pair<std::string, Call>> calls{
        {"load", [&](const std::string& name) { return answer(Load(name)); }},
        {"create", [&](const std::string& name) { return answer(Create(name)); }},
        {"restore", [&](const std::string& name) { return restore(name, true); }},
        {"restore without loading", [&](const std::string& name) { return restore(name, false); }},
        {"unload", [&](const std::string& name) -> std::string {
             const auto loaded{published.find(name)};
             if (loaded == published.end()) return "not loaded";
             // One that got through would wait here for the registry the announcement holds.
             if (LoadGuard{name}.Held()) return "would unload";
             const util::Result<void> unloaded{loaded->second->unloadWallet()};
             return unloaded ? "ok" : ResultErrorText(unloaded).source_text;
         }},
    };
    const MixedWallet mixed;
    for (const bool rolled_back : {false, true}) {
        SCOPED_TRACE(rolled_back ? "taken back" : "whole");
        const std::string name{rolled_back ? "held_back" : "held_whole"};
        const std::vector<std::string> names{name, name + "_watchonly", name + "_solvables"};
        const fs::path file{WriteLegacy(name, mixed.records)};
        const Bytes original{FileBytes(file)};
        auto handler{HandleLoadWallet(m_context, [&](std::unique_ptr<interfaces::Wallet> announced) {
            const std::string publishing{announced->getName()};
            published[publishing] = std::move(announced);
            for (const std::string& held : names) EXPECT_FALSE(LoadGuard{held}.Held()) << held << " at " << publishing;
            for (const std::string& target : names) {
                for (const auto& [what, call] : calls) {
                    const std::string got{call(target)};
                    if (got != "not loaded") {
                        EXPECT_EQ(got, LoadGuard::BusyError().source_text) << what << " of " << target << " at " << publishing;
                    }
                }
            }
            if (rolled_back && publishing.ends_with("_solvables")) {
                // The rollback waits until the wallets it unloads are let go.
                published.clear();
                throw std::runtime_error("solvables refused");
            }
        })};
        auto migrated{Migrate(name)};
        handler.reset();
        published.clear();
        ASSERT_EQ(bool{migrated}, !rolled_back) << (migrated ? "" : ResultErrorText(migrated).source_text);
        if (rolled_back) {
            EXPECT_EQ(ResultErrorText(migrated).source_text, "solvables refused");
            EXPECT_TRUE(LoadedNames().empty());
            EXPECT_EQ(FileBytes(file), original);
        } else {
            EXPECT_EQ(LoadedNames(), names);
            UnloadResult(*migrated);
        }
        // Once it has ended the names are free again.
        for (const std::string& free : names) EXPECT_TRUE(LoadGuard{free}.Held()) << free;
    }
}

// An earlier migration of the name that did not finish is settled only
// over names no other call holds: while one loads the wallet the earlier
// migration made, the new one is refused and that wallet keeps its files.
TEST_F(MigrationFlowTest, AnEarlierCutMigrationIsSettledOnlyOverFreeNames)
{
    SetMockTime(std::chrono::seconds{1800000800});
    const MixedWallet mixed;
    const fs::path file{WriteLegacy("again", mixed.records)};
    const Bytes original{FileBytes(file)};
    bilingual_str error;
    {
        // What a migration cut after making its watch-only wallet leaves.
        auto cut{MigrationNote::Begin(m_context, "again", error)};
        ASSERT_TRUE(cut) << error.source_text;
        ASSERT_TRUE(cut->NoteExtraWallet("again_watchonly", /*listed_before=*/false, error)) << error.source_text;
    }
    test::WalletOutcome made{Create("again_watchonly")};
    ASSERT_TRUE(made.wallet) << made.error.source_text;
    Unload(std::move(made.wallet));
    const fs::path extra_file{WalletDir() / "again_watchonly" / "wallet.dat"};
    {
        const LoadGuard other{"again_watchonly"};
        ASSERT_TRUE(other.Held());
        auto refused{Migrate("again")};
        ASSERT_FALSE(refused);
        EXPECT_EQ(ResultErrorText(refused).source_text, "Error: The migration of wallet again that did not finish "
                                                        "could not be settled: wallet again_watchonly is being loaded");
        EXPECT_TRUE(fs::exists(extra_file));
        EXPECT_EQ(FileBytes(file), original);
    }
    // Once the name is free the earlier migration is taken back and this one runs.
    auto migrated{Migrate("again")};
    ASSERT_TRUE(migrated) << ResultErrorText(migrated).source_text;
    ASSERT_TRUE(migrated->watchonly_wallet);
    EXPECT_EQ(migrated->watchonly_wallet->GetName(), "again_watchonly");
    UnloadResult(*migrated);
}

// A migration that read the legacy file while another migration of the name
// ran, and gets the name once that one has ended, finds a descriptor wallet
// there: it is refused, and the wallet the other made keeps its files,
// whether it is still loaded or not.
TEST_F(MigrationFlowTest, ALegacyWalletReadBeforeAnotherMigrationOfItEndedIsNotMigratedAgain)
{
    SetMockTime(std::chrono::seconds{1800000900});
    const MixedWallet mixed;
    test::LegacyWalletRecords keys_only;
    keys_only.AddHdChain(50, 2, 1);
    const std::vector<std::pair<std::string, const test::LegacyWalletRecords*>> cases{
        {"twice_mixed", &mixed.records}, {"twice_keys", &keys_only}};
    for (const auto& [name, records] : cases) {
        for (const bool still_loaded : {true, false}) {
            SCOPED_TRACE(name + (still_loaded ? ", loaded" : ", unloaded"));
            const std::string wallet_name{name + (still_loaded ? "_l" : "_u")};
            WriteLegacy(wallet_name, *records);
            // What the by-name entry holds once it has opened the file.
            WalletContext private_context;
            private_context.args = m_context.args;
            util::Result<std::shared_ptr<CWallet>> read_before{OpenLegacyForMigration(private_context, wallet_name)};
            ASSERT_TRUE(read_before) << ResultErrorText(read_before).source_text;

            auto first{Migrate(wallet_name)};
            ASSERT_TRUE(first) << ResultErrorText(first).source_text;
            const std::vector<std::string> loaded{LoadedNames()};
            if (!still_loaded) UnloadResult(*first);
            const fs::path dir{WalletDir() / wallet_name};
            const std::set<std::string> entries{Entries(dir)};
            const Bytes unloaded_bytes{still_loaded ? Bytes{} : FileBytes(dir / "wallet.dat")};

            auto again{MigrateLegacyToDescriptor(std::move(*read_before), {}, m_context)};
            ASSERT_FALSE(again);
            EXPECT_EQ(ResultErrorText(again).source_text, "Error: This wallet is already a descriptor wallet");
            EXPECT_EQ(LoadedNames(), still_loaded ? loaded : std::vector<std::string>{});
            EXPECT_EQ(Entries(dir), entries);
            EXPECT_TRUE(IsSQLiteFile(dir / "wallet.dat"));
            if (still_loaded) {
                UnloadResult(*first);
            } else {
                EXPECT_EQ(FileBytes(dir / "wallet.dat"), unloaded_bytes);
            }
        }
    }
}

// Under every budget of descriptors a migration either succeeds whole or is
// refused with a message naming the limit, the legacy file byte for byte as
// it was and nothing new beside it.
TEST_F(MigrationFlowTest, RefusedAtTheLimitNamesItAndChangesNothing)
{
    SetMockTime(std::chrono::seconds{1800000500});
    const MixedWallet mixed;
    struct Unset {
        ~Unset() { util::SetRunTimeDescriptorBudget(-1, 0); }
    } unset;
    bool migrated_once{false};
    for (int spare = 0; spare <= 40 && !migrated_once; ++spare) {
        SCOPED_TRACE(spare);
        SetMockTime(std::chrono::seconds{NodeClock::Current() + 1});
        const std::string name{"edge" + std::to_string(spare)};
        const fs::path file{WriteLegacy(name, mixed.records)};
        const Bytes original{FileBytes(file)};
        std::set<std::string> before{Entries(WalletDir())};
        util::SetRunTimeDescriptorBudget(util::RunTimeDescriptorsHeld() + spare, 256);
        auto migrated{Migrate(name)};
        util::SetRunTimeDescriptorBudget(-1, 0);
        if (migrated) {
            migrated_once = true;
            UnloadResult(*migrated);
            continue;
        }
        const std::string text{ResultErrorText(migrated).source_text};
        EXPECT_NE(text.find("limit of 256 open files"), std::string::npos) << text;
        EXPECT_EQ(FileBytes(file), original);
        EXPECT_EQ(Entries(WalletDir() / name), std::set<std::string>{"wallet.dat"});
        std::set<std::string> after{Entries(WalletDir())};
        before.erase("settings.json");
        after.erase("settings.json");
        EXPECT_EQ(after, before);
        EXPECT_TRUE(LoadedNames().empty());
    }
    EXPECT_TRUE(migrated_once);
}

// The layouts and contents that shape the result: the unnamed wallet, a
// plain file, a wallet without legacy records, one with watched scripts
// only, and a conversion that fails and is rolled back.
TEST_F(MigrationFlowTest, ResultShapes)
{
    SetMockTime(std::chrono::seconds{1800000400});
    const MixedWallet mixed;
    {
        SCOPED_TRACE("the unnamed wallet");
        WriteLegacy("", mixed.records);
        auto migrated{Migrate("")};
        ASSERT_TRUE(migrated) << ResultErrorText(migrated).source_text;
        EXPECT_EQ(migrated->wallet_name, "");
        EXPECT_EQ(migrated->watchonly_wallet->GetName(), "default_wallet_watchonly");
        EXPECT_EQ(migrated->solvables_wallet->GetName(), "default_wallet_solvables");
        EXPECT_EQ(migrated->backup_path, WalletDir() / "default_wallet_1800000400.legacy.bak");
        UnloadResult(*migrated);
    }
    {
        SCOPED_TRACE("a plain file, and a name with a trailing separator");
        const test::LegacyWalletRecords records{HdRecords(test::KeyFromByte(90))};
        WriteLegacy("old.dat", records, /*plain_file=*/true);
        auto migrated{Migrate("old.dat")};
        ASSERT_TRUE(migrated) << ResultErrorText(migrated).source_text;
        EXPECT_TRUE(IsSQLiteFile(WalletDir() / "old.dat" / "wallet.dat"));
        EXPECT_FALSE(migrated->watchonly_wallet || migrated->solvables_wallet);
        UnloadResult(*migrated);
        WriteLegacy("a/b", records);
        auto trailing{Migrate("a/b/")};
        ASSERT_TRUE(trailing) << ResultErrorText(trailing).source_text;
        EXPECT_EQ(trailing->backup_path, WalletDir() / "b_1800000400.legacy.bak");
        UnloadResult(*trailing);
    }
    {
        SCOPED_TRACE("no legacy records");
        test::LegacyWalletRecords bare;
        WriteLegacy("bare", bare);
        auto migrated{Migrate("bare")};
        ASSERT_TRUE(migrated) << ResultErrorText(migrated).source_text;
        EXPECT_EQ(migrated->wallet->GetWalletFlags() & WALLET_FLAG_DESCRIPTORS, WALLET_FLAG_DESCRIPTORS);
        MutexLockScope lock{migrated->wallet->cs_wallet};
        EXPECT_TRUE(migrated->wallet->m_spk_managers.empty());
    }
    {
        SCOPED_TRACE("watched scripts only");
        test::LegacyWalletRecords watching;
        watching.AddWatchScript(mixed.watched);
        const CTransactionRef tx{watching.AddTx({{mixed.watched, 5000}})};
        watching.AddAddressBookEntry(PKHash{mixed.foreign.DerivePubKey()}, "watched", "receive");
        WriteLegacy("watching", watching);
        auto migrated{Migrate("watching")};
        ASSERT_TRUE(migrated) << ResultErrorText(migrated).source_text;
        EXPECT_EQ(migrated->wallet_name, "watching_watchonly");
        EXPECT_FALSE(migrated->watchonly_wallet);
        EXPECT_EQ(TxidsOf(*migrated->wallet), std::set<Txid>{tx->GetHash()});
        EXPECT_FALSE(fs::exists(WalletDir() / "watching" / "wallet.dat"));
        UnloadResult(*migrated);
    }
    {
        SCOPED_TRACE("a conversion that fails");
        MixedWallet failing;
        const CTransactionRef stranger{failing.records.AddTx({{P2PKH(test::KeyFromByte(99)), 1000}})};
        const fs::path file{WriteLegacy("failing", failing.records)};
        const Bytes original{FileBytes(file)};
        const std::string setting_before{WalletSetting().serialize()};
        auto migrated{Migrate("failing")};
        ASSERT_FALSE(migrated);
        EXPECT_EQ(ResultErrorText(migrated).source_text, "Error: Transaction " + stranger->GetHash().ToHexString() +
                                                             " in wallet cannot be identified to belong to migrated wallets");
        EXPECT_EQ(FileBytes(file), original);
        for (const std::string extra : {"failing_watchonly", "failing_solvables"}) EXPECT_FALSE(fs::exists(WalletDir() / extra));
        EXPECT_EQ(WalletSetting().serialize(), setting_before);
    }
}

// Files written by Berkeley DB's own loader, plain and encrypted, migrate
// like those of the project's writer.
TEST_F(MigrationFlowTest, FilesOfBerkeleyDBsLoaderMigrate)
{
    if (std::system("command -v db5.3_load > /dev/null 2>&1") != 0) GTEST_SKIP() << "db5.3_load is not installed";
    SetMockTime(std::chrono::seconds{1800000500});
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        MixedWallet mixed;
        if (encrypted) mixed.records.Encrypt(PASSPHRASE);
        const std::string name{encrypted ? "bdb_enc" : "bdb"};
        fs::create_directories(WalletDir() / name);
        ASSERT_TRUE(mixed.records.WriteWithBerkeleyDBLoader(WalletDir() / name / "wallet.dat"));
        auto migrated{Migrate(name, encrypted ? PASSPHRASE : SecureText{})};
        ASSERT_TRUE(migrated) << ResultErrorText(migrated).source_text;
        EXPECT_EQ(TxidsOf(*migrated->wallet), (std::set<Txid>{mixed.pays_own->GetHash(), mixed.pays_both->GetHash()}));
        EXPECT_EQ(TxidsOf(*migrated->watchonly_wallet),
                  (std::set<Txid>{mixed.pays_watched->GetHash(), mixed.pays_both->GetHash()}));
        EXPECT_EQ(LabelsOf(*migrated->watchonly_wallet), (std::set<std::string>{"own", "watched", "payee"}));
        ASSERT_TRUE(migrated->solvables_wallet);
        EXPECT_EQ(migrated->wallet->HasMasterKeys(), encrypted);
        UnloadResult(*migrated);
    }
}

// A legacy file whose flags disable private keys yet holds some (a file
// another tool wrote or edited, or a damaged one) is refused with a message
// naming what it holds, whichever writer made it: the file byte for byte as
// it was, nothing left beside it, nothing loaded. Encrypted keys under the
// flag are refused by the load already (it would drop the master keys as
// extraneous, and the legacy file is not written). The same flag over
// watched scripts only migrates and keeps the flag.
TEST_F(MigrationFlowTest, FlagsThatDisablePrivateKeysOverKeysAreRefused)
{
    SetMockTime(std::chrono::seconds{1800000600});
    const bool have_loader{std::system("command -v db5.3_load > /dev/null 2>&1") == 0};
    const CScript watched{P2PKH(test::KeyFromByte(59))};
    const std::string against{"Error: The wallet's flags disable private keys, yet it holds "};
    const struct {
        const char* name;
        std::function<void(test::LegacyWalletRecords&)> fill;
        std::optional<std::string> error;
    } cases[]{
        {"key", [](test::LegacyWalletRecords& r) { r.AddKey(test::KeyFromByte(57)); },
         against + "private keys; it is not migrated"},
        {"hd", [](test::LegacyWalletRecords& r) { r.AddHdChain(58, 2, 1); }, against + "an HD seed; it is not migrated"},
        {"key_and_watched",
         [&](test::LegacyWalletRecords& r) {
             r.AddKey(test::KeyFromByte(57));
             r.AddWatchScript(watched);
         },
         against + "private keys; it is not migrated"},
        {"crypted",
         [](test::LegacyWalletRecords& r) {
             r.AddKey(test::KeyFromByte(57));
             r.Encrypt(PASSPHRASE);
         },
         "Wallet loading failed. Error loading "},
        {"watched", [&](test::LegacyWalletRecords& r) { r.AddWatchScript(watched); }, std::nullopt},
    };
    for (const bool loader : {false, true}) {
        if (loader && !have_loader) continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string{c.name} + (loader ? " by Berkeley DB's loader" : ""));
            SetMockTime(std::chrono::seconds{NodeClock::Current() + 1});
            test::LegacyWalletRecords records;
            records.SetFlags(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
            c.fill(records);
            const std::string name{std::string{"nokeys_"} + c.name + (loader ? "_bdb" : "")};
            const fs::path file{WalletDir() / name / "wallet.dat"};
            fs::create_directories(file.parent_path());
            ASSERT_TRUE(loader ? records.WriteWithBerkeleyDBLoader(file) : records.WriteTo(file));
            const Bytes original{FileBytes(file)};
            const std::set<std::string> before{Entries(WalletDir())};
            auto migrated{Migrate(name, PASSPHRASE)};
            if (!c.error) {
                ASSERT_TRUE(migrated) << ResultErrorText(migrated).source_text;
                EXPECT_TRUE(migrated->wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
                {
                    MutexLockScope lock{migrated->wallet->cs_wallet};
                    EXPECT_TRUE(migrated->wallet->IsMineScript(watched));
                }
                UnloadResult(*migrated);
                continue;
            }
            ASSERT_FALSE(migrated);
            EXPECT_TRUE(ResultErrorText(migrated).source_text.starts_with(*c.error)) << ResultErrorText(migrated).source_text;
            EXPECT_EQ(FileBytes(file), original);
            EXPECT_EQ(Entries(WalletDir()), before);
            EXPECT_EQ(Entries(WalletDir() / name), std::set<std::string>{"wallet.dat"});
            EXPECT_TRUE(LoadedNames().empty());
        }
    }
}

// Confirmed coins stay with the wallet that owns their script: the
// migrated wallet keeps the coinbase paying its key, the watch-only wallet
// gets the one paying the watched script, both spendable in full after the
// chain was followed again.
TEST_F(MigrationFlowTest, BalancesStayWithTheirWallets)
{
    SetMockTime(std::chrono::seconds{1800000600});
    MixedWallet mixed;
    const auto own_block{m_node.MineBlocks(1, P2WPKH(mixed.records.ReceiveKeys()[0]))};
    const auto watched_block{m_node.MineBlocks(1, mixed.watched)};
    m_node.MineBlocks(100);
    const CTransactionRef own_coinbase{own_block[0]->vtx[0]}, watched_coinbase{watched_block[0]->vtx[0]};
    mixed.records.AddWalletTx(own_coinbase, TxStateConfirmed{own_block[0]->GetHash(), 1, 0});
    mixed.records.AddWalletTx(watched_coinbase, TxStateConfirmed{watched_block[0]->GetHash(), 2, 0});
    WriteLegacy("coins", mixed.records);
    auto migrated{Migrate("coins")};
    ASSERT_TRUE(migrated) << ResultErrorText(migrated).source_text;
    m_node.SyncWithSignals();
    EXPECT_EQ(WalletBalance(*migrated->wallet).trusted, own_coinbase->vout[0].nValue);
    EXPECT_EQ(WalletBalance(*migrated->watchonly_wallet).trusted, watched_coinbase->vout[0].nValue);
    EXPECT_EQ(WalletBalance(*migrated->solvables_wallet).trusted, 0);
    EXPECT_TRUE(TxidsOf(*migrated->wallet).contains(own_coinbase->GetHash()));
    EXPECT_FALSE(TxidsOf(*migrated->wallet).contains(watched_coinbase->GetHash()));
    EXPECT_TRUE(TxidsOf(*migrated->watchonly_wallet).contains(watched_coinbase->GetHash()));
}

// A child process migrating a wallet is killed at random moments: once the
// cut migration is settled, as at the next start, the name holds either the
// untouched legacy file or the whole migrated wallet with nothing left
// beside it, and every backup is the legacy file byte for byte. A legacy
// file left behind migrates afterwards.
TEST_F(MigrationFlowTest, KilledMigrationLeavesOneWholeWallet)
{
    const test::LegacyWalletRecords records{HdRecords(test::KeyFromByte(90))};
    std::mt19937 rng{63};
    int migrated_rounds{0}, legacy_rounds{0};
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        const std::string name{"k" + std::to_string(round) + (round % 3 == 2 ? ".dat" : "")};
        const fs::path file{WriteLegacy(name, records, /*plain_file=*/round % 3 == 2)};
        const Bytes original{FileBytes(file)};
        std::set<Txid> txids;
        {
            auto wallet{std::make_unique<CWallet>(nullptr, name, std::make_unique<BerkeleyRODatabase>(file))};
            WalletBatch batch{wallet->Database()};
            ASSERT_EQ(batch.LoadWalletRecords(*wallet), DBErrors::LOADED);
            txids = TxidsOf(*wallet);
        }
        const pid_t child{fork()};
        ASSERT_GE(child, 0);
        if (child == 0) {
            SetMockTime(std::chrono::seconds{1800001000 + round});
            try {
                const auto result{Migrate(name)};
                std::_Exit(result ? 0 : 1);
            } catch (...) {
                std::_Exit(2);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds{rng() % 60000});
        kill(child, SIGKILL);
        int wstatus{0};
        ASSERT_EQ(waitpid(child, &wstatus, 0), child);
        if (WIFEXITED(wstatus)) {
            ASSERT_EQ(WEXITSTATUS(wstatus), 0);
        }
        // As at the next start: the cut migration is settled, and nothing of
        // it is left beside the name.
        SettleUnfinishedMigrations(m_context);
        for (const auto& entry : fs::directory_iterator{WalletDir()}) {
            const std::string entry_name{fs::PathToUtf8(entry.path().filename())};
            EXPECT_FALSE(entry_name.starts_with(".")) << entry_name;
        }
        EXPECT_FALSE(fs::exists(WalletDir() / name / "wallet.dat.migrating"));

        const fs::path backup{WalletDir() / tfm::format("%s_%d.legacy.bak", name, 1800001000 + round)};
        const bool has_backup{fs::exists(backup)};
        if (has_backup) {
            EXPECT_EQ(FileBytes(backup), original);
        }
        if (IsBDBFile(file)) {
            ++legacy_rounds;
            EXPECT_EQ(FileBytes(file), original);
            // What the killed migration left beside the name does not stop the next one.
            SetMockTime(std::chrono::seconds{1800002000 + round});
            auto again{Migrate(name)};
            SetMockTime(std::chrono::seconds{0});
            ASSERT_TRUE(again) << ResultErrorText(again).source_text;
            UnloadResult(*again);
        } else {
            ++migrated_rounds;
            EXPECT_TRUE(has_backup);
        }
        auto reloaded{ReloadWallet(WalletDir(), name)};
        ASSERT_TRUE(reloaded);
        EXPECT_TRUE(reloaded->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
        EXPECT_FALSE(HasLegacyTypeRecords(*reloaded));
        EXPECT_EQ(TxidsOf(*reloaded), txids);
    }
    EXPECT_GT(migrated_rounds + legacy_rounds, 0);
}
