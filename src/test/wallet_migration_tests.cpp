#include <wallet/migration.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <key_io.h>
#include <script/script_template.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/legacy_wallet_records.h>
#include <util/strencodings.h>
#include <wallet/legacy_spkm.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <fstream>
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

    //! The wallet stored at the name, read again from its SQLite file.
    std::unique_ptr<CWallet> Reload(const std::string& name) const
    {
        DatabaseOptions options;
        options.must_exist = true;
        options.wanted_kind = DatabaseKind::SQLITE_FILE;
        DatabaseStatus status;
        bilingual_str error;
        auto db{MakeDatabase(WalletDir() / name, options, status, error)};
        EXPECT_TRUE(db) << error.source_text;
        if (!db) return nullptr;
        auto wallet{std::make_unique<CWallet>(nullptr, name, std::move(db))};
        wallet->m_lookahead_size = 5;
        WalletBatch batch{wallet->Database()};
        EXPECT_EQ(batch.LoadWalletRecords(*wallet), DBErrors::LOADED);
        return wallet;
    }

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
                                       StorageStep::WRITE, StorageStep::COMMIT, StorageStep::SYNC, StorageStep::REPLACE,
                                       StorageStep::REOPEN, StorageStep::NONE}) {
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
            }
            migration_testing::FailStorageStep(StorageStep::NONE);
            EXPECT_EQ(moved, step == StorageStep::NONE) << error.source_text;
            EXPECT_EQ(Entries(WalletDir()), top_before);
            if (step != StorageStep::REOPEN && step != StorageStep::NONE) {
                EXPECT_EQ(FileBytes(file), original);
                EXPECT_TRUE(IsBDBFile(file));
                EXPECT_EQ(wallet->Database().Format(), "bdb_ro");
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
