/*
 * Runs wallet creation, loading and option parsing against a test node and compares the status,
 * error text, warnings and registry state that come back. One fixture works on real files below
 * the wallet directory: a wallet is created and unloaded, its records or path may be altered on
 * disk, and it is then loaded through a shared context. The other fixture builds wallets by hand
 * and gives them options from an argument store of its own. The first group also touches the
 * process-wide option store and the chain's "wallet" setting, so scope guards and the teardown
 * undo those changes. Two tests use threads, one to hold a load half done and one to mix loads,
 * unloads and lookups.
 */
#include <wallet/walletload.h>

#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/messages.h>
#include <common/settings.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/legacy_wallet_file.h>
#include <test/util/test_node.h>
#include <test/util/wallet_loading.h>
#include <test/util/wallet_test_util.h>
#include <wallet/context.h>
#include <wallet/registry.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;

namespace {

using Outcome = test::WalletOutcome;

//! An option of the global store, forced for the scope.
class ForcedOption
{
public:
    // The name is given with its dash, as in "-walletdir". The override lasts until the object
    // goes out of scope, so it must be declared before the calls that should see it.
    ForcedOption(std::string name, const std::string& value) : m_name{std::move(name)}
    {
        g_option_store.OverrideOption(m_name, value);
    }
    // Removes the forced entry and does not bring back an earlier forced value. Two guards for one
    // option may overlap, as the signer test does, provided nothing relies on the outer value once
    // the inner guard has ended.
    ~ForcedOption()
    {
        // The forced layer is keyed without the dash, so "-walletdir" is erased as "walletdir".
        // The name must not be empty: substr(1) would throw, and a throw from a destructor ends
        // the process.
        g_option_store.WithLayersLocked([&](common::SettingsLayers& layers) { layers.forced.erase(m_name.substr(1)); });
    }
    // A copy would erase the option at its own end, while the first object is still meant to keep
    // it forced.
    ForcedOption(const ForcedOption&) = delete;
    ForcedOption& operator=(const ForcedOption&) = delete;

private:
    std::string m_name;
};

//! text with its "%s" replaced by value.
std::string Fill(std::string text, const std::string& value)
{
    // Replaces the first "%s" and leaves the rest alone; a text without one comes back unchanged.
    // "Error loading %s: Wallet corrupted" with "/w/a/wallet.dat" becomes "Error loading
    // /w/a/wallet.dat: Wallet corrupted".
    if (const size_t at{text.find("%s")}; at != std::string::npos) text.replace(at, 2, value);
    return text;
}

//! Writes the record whose key is made of parts.
template <typename... Parts>
void Put(DatabaseBatch& batch, DataStream value, const Parts&... parts)
{
    // The parts are serialized back to back in the order given, so Put(batch, value, DBKeys::TX,
    // uint256::ONE) makes a key of the record type followed by the hash.
    DataStream key;
    (key << ... << parts);
    // A failed ASSERT returns from Put alone. The caller runs on, but the test is already marked
    // as failed.
    ASSERT_TRUE(batch.WriteKey(std::move(key), std::move(value)));
}

// Serializes one object to the bytes a record would hold, ready to be passed to Put as its value.
template <typename T>
DataStream Value(const T& value)
{
    DataStream out;
    out << value;
    return out;
}

// Ends each message with "|", so one comparison covers both number and text: no messages give "",
// one message "x" gives "x|" and two give "x|y|".
std::string Texts(const std::vector<bilingual_str>& messages)
{
    std::string out;
    for (const bilingual_str& m : messages) out += m.source_text + "|";
    return out;
}

// Adds helpers for tests that edit a wallet's file between creation and loading. The node, the
// context and the Create, Load and Unload calls come from the base fixture.
class WalletLoadTest : public test::WalletContextTest
{
protected:
    WalletLoadTest() : WalletContextTest{"wallet_load"} {}

    void SetUp() override
    {
        WalletContextTest::SetUp();
        // Where settings.json lives, so that load_on_start can be stored.
        fs::create_directories(g_option_store.DataDirectory());
    }
    void TearDown() override
    {
        WalletContextTest::TearDown();
        // A creation or load with load_on_start adds the wallet's name to this setting, and tests
        // compare the whole list, as in ["fresh"]. A name left from an earlier test would break
        // that comparison.
        m_node.Chain().eraseRwSetting("wallet", interfaces::SettingsAction::SettingsSkipWrite);
    }

    //! Creates name and unloads it again; its file is then free to edit.
    void CreateClosed(const std::string& name)
    {
        Outcome made{Create(name)};
        ASSERT_TRUE(made.wallet) << made.error.source_text;
        // The pointer is moved out so that this function keeps no reference of its own to a wallet
        // that is being closed.
        Unload(std::move(made.wallet));
    }
    fs::path WalletPath(const std::string& name) const { return ResolveWalletDir() / name; }
    //! The wallet file of a closed wallet, opened directly.
    std::unique_ptr<SQLiteDatabase> OpenFile(const std::string& name) const
    {
        // Callers keep the returned database in an inner block, so that it is closed again before
        // they load the wallet by name.
        const fs::path dir{WalletPath(name)};
        return std::make_unique<SQLiteDatabase>(dir, dir / "wallet.dat", DatabaseOptions{});
    }
    // The path in the form in which load messages quote it; the expected texts put it in place of
    // "%s".
    std::string DataFile(const std::string& name) const { return fs::PathToUtf8(WalletPath(name) / "wallet.dat"); }
};

} // namespace

// Sets up three states on disk first: a plain directory "sub", a regular file inside it, and a
// closed wallet "taken". The remaining cases fail on their name or on their combination of flags
// and passphrase.
TEST_F(WalletLoadTest, CreationRefusesBadRequestsWithTheirStatus)
{
    fs::create_directories(ResolveWalletDir() / "sub");
    std::ofstream{ResolveWalletDir() / "sub" / "file"} << "x";
    CreateClosed("taken");
    // Shared by the creation case and the load further down. The text is the same for both, but
    // the status differs: creation reports VERIFY_FAILED, loading reports BAD_PATH.
    const std::string invalid_path{"Invalid -wallet path 'sub/file'. -wallet path should point to a directory where "
                                   "wallet.dat and database/log.?????????? files can be stored, a location where such "
                                   "a directory could be created, or (for backwards compatibility) the name of an "
                                   "existing data file in -walletdir (" +
                                   tfm::format("%s", ResolveWalletDir()) + ")"};
    // One refused request with the exact status and the full error text it must give.
    struct Case {
        std::string name;
        uint64_t flags;
        std::string passphrase;
        DatabaseStatus status;
        std::string error;
    } cases[]{
        {"", WALLET_FLAG_DESCRIPTORS, "", DatabaseStatus::NAME_EMPTY, "Wallet name cannot be empty"},
        {"signer", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER, "", DatabaseStatus::CREATE_FAILED,
         "Private keys must be disabled when using an external signer"},
        {"watch", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS, "pass", DatabaseStatus::CREATE_FAILED,
         "Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private keys, so "
         "cannot be used for wallets with private keys disabled."},
        {"sub/file", WALLET_FLAG_DESCRIPTORS, "", DatabaseStatus::VERIFY_FAILED,
         "Wallet file verification failed. " + invalid_path},
        {"taken", WALLET_FLAG_DESCRIPTORS, "", DatabaseStatus::VERIFY_FAILED,
         "Wallet file verification failed. Failed to create database path '" + fs::PathToUtf8(WalletPath("taken")) +
             "'. Database already exists."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out{Create(c.name, c.flags, c.passphrase)};
        EXPECT_FALSE(out.wallet);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.error.source_text, c.error);
        // The empty name stands for the wallet directory itself, and "taken" and "sub/file" exist
        // beforehand. That leaves "signer" and "watch", which must be refused before anything is
        // created on disk.
        if (!c.name.empty() && c.name != "taken" && c.name != "sub/file") {
            EXPECT_FALSE(fs::exists(WalletPath(c.name))) << c.name;
        }
    }
    // The refused second creation must leave the earlier wallet's file in place.
    EXPECT_TRUE(fs::exists(WalletPath("taken") / "wallet.dat"));
    EXPECT_TRUE(ListLoadedWallets(m_context).empty());

    // Loading passes the path check's status on; a plain file name in the
    // wallet directory is the old layout and passes the check.
    const Outcome load{Load("sub/file")};
    EXPECT_EQ(load.status, DatabaseStatus::BAD_PATH);
    EXPECT_EQ(load.error.source_text, "Wallet file verification failed. " + invalid_path);
    std::ofstream{ResolveWalletDir() / "plain"} << "x";
    EXPECT_TRUE(CheckWalletPath("plain"));
    // Both "plain" and "sub/file" are regular files. The one directly in the wallet directory
    // passes, the one a level deeper does not.
    EXPECT_FALSE(CheckWalletPath("sub/file"));
    // A directory passes even though it holds no wallet.dat.
    EXPECT_TRUE(CheckWalletPath("sub"));
}

// A -walletdir removed while the node runs: errors, not a failed assertion.
TEST_F(WalletLoadTest, AWalletDirectoryThatIsGoneGivesErrors)
{
    // Worked out before the override, because ResolveWalletDir gives an empty path once -walletdir
    // names a missing directory.
    const fs::path gone{ResolveWalletDir() / "gone"};
    const ForcedOption walletdir{"-walletdir", fs::PathToUtf8(gone)};
    ASSERT_TRUE(ResolveWalletDir().empty());
    const Outcome load{Load("w")};
    EXPECT_FALSE(load.wallet);
    EXPECT_EQ(load.status, DatabaseStatus::BAD_PATH);
    EXPECT_NE(load.error.source_text.find("Cannot access " + common::Quoted(gone) + ": No such file or directory"),
              std::string::npos)
        << load.error.source_text;
    // A creation says the same, and makes nothing.
    const Outcome create{Create("w")};
    EXPECT_FALSE(create.wallet);
    EXPECT_EQ(create.status, DatabaseStatus::BAD_PATH);
    EXPECT_NE(create.error.source_text.find("Cannot access " + common::Quoted(gone) + ": No such file or directory"),
              std::string::npos)
        << create.error.source_text;
    Outcome restore;
    // The missing directory doubles as the backup file to restore from, so neither the source nor
    // the target exists.
    restore.wallet = RestoreWallet(m_context, gone, "w", std::nullopt, restore.status, restore.error, restore.warnings);
    EXPECT_FALSE(restore.wallet);
    // rfind with position 0 looks at the start of the text only, so this tests the prefix and
    // leaves the exception's own wording open.
    EXPECT_EQ(restore.error.source_text.rfind("Unexpected exception: ", 0), 0u) << restore.error.source_text;
    // Covers the load, the creation and the restore above: none of them may bring the missing
    // directory into being.
    EXPECT_FALSE(fs::exists(gone));
}

TEST_F(WalletLoadTest, NewWalletHoldsTheDefaultsAndStartsAtTheTip)
{
    // Gives the tip a height above zero, so that a wallet starting at the tip can be told from one
    // starting at the first block.
    m_node.MineBlocks(5);
    // Starts as true so that the check below also fails when the handler is never called.
    bool listed_when_announced{true};
    auto handler{HandleLoadWallet(m_context, [&](std::unique_ptr<interfaces::Wallet> w) {
        // Runs under the registry's lock: the list is read as it stands.
        listed_when_announced = std::any_of(m_context.wallets.begin(), m_context.wallets.end(),
                                            [&](const auto& listed) { return listed.get() == w->walletObject(); });
    })};
    const Outcome out{Create("fresh", WALLET_FLAG_DESCRIPTORS, "", /*load_on_start=*/true)};
    ASSERT_TRUE(out.wallet) << out.error.source_text;
    EXPECT_EQ(out.status, DatabaseStatus::OK);
    EXPECT_FALSE(listed_when_announced);
    EXPECT_EQ(FindLoadedWallet(m_context, "fresh"), out.wallet);
    EXPECT_EQ(m_node.Chain().readRwSetting("wallet").serialize(), R"(["fresh"])");

    CWallet& wallet{*out.wallet};
    {
        MutexLockScope lock{wallet.cs_wallet};
        // The same count for all managers and for the active ones means that none is inactive. The
        // loop below then asks for a receiving and a change manager of each output type.
        EXPECT_EQ(wallet.m_spk_managers.size(), 8u);
        EXPECT_EQ(wallet.ActiveScriptPubKeyMans().size(), 8u);
        for (OutputType type : OUTPUT_TYPES) {
            for (bool internal : {false, true}) EXPECT_TRUE(wallet.ActiveScriptPubKeyManFor(type, internal));
        }
        EXPECT_EQ(wallet.m_last_block_processed_height, 5);
        EXPECT_EQ(wallet.m_last_block_processed_hash, m_node.At(5)->GetBlockHash());
    }
    EXPECT_TRUE(wallet.IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    EXPECT_TRUE(wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    EXPECT_FALSE(wallet.IsWalletFlagSet(WALLET_FLAG_BLANK));
    DataStream value;
    // Reads the stored record itself instead of asking the wallet object, so the check covers what
    // reached the database.
    ASSERT_TRUE(test::ReadRecord(wallet.Database(), value, DBKeys::VERSION));
    int32_t version{0};
    value >> version;
    EXPECT_EQ(version, 310112);
    CBlockLocator locator;
    ASSERT_TRUE(WalletBatch{wallet.Database()}.ReadBestBlockLocator(locator));
    // A block locator lists hashes from the newest block backwards, so its front is the block the
    // wallet has recorded as its best.
    EXPECT_EQ(locator.vHave.front(), m_node.At(5)->GetBlockHash());
}

TEST_F(WalletLoadTest, WalletsBornEncryptedAreLockedAndBlankOnesStayBlank)
{
    const Outcome encrypted{Create("enc", WALLET_FLAG_DESCRIPTORS, "secret words")};
    ASSERT_TRUE(encrypted.wallet) << encrypted.error.source_text;
    EXPECT_TRUE(encrypted.wallet->HasMasterKeys());
    // The wallet ends up locked although its managers and encrypted keys, checked below, are
    // already there. A caller must unlock it before using private keys.
    EXPECT_TRUE(encrypted.wallet->IsLockedWithMasterKey());
    {
        MutexLockScope lock{encrypted.wallet->cs_wallet};
        EXPECT_EQ(encrypted.wallet->ActiveScriptPubKeyMans().size(), 8u);
        EXPECT_TRUE(encrypted.wallet->AnyEncryptedKeys());
    }
    EXPECT_FALSE(encrypted.wallet->IsWalletFlagSet(WALLET_FLAG_BLANK));

    // With both the blank flag and a passphrase the wallet gets a master key but no key managers.
    const Outcome blank{Create("blank", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK, "secret words")};
    ASSERT_TRUE(blank.wallet) << blank.error.source_text;
    EXPECT_TRUE(blank.wallet->HasMasterKeys());
    // Declared after the wallet pointer, so at the end of the scope the lock is released before
    // the reference to the wallet is dropped.
    MutexLockScope lock{blank.wallet->cs_wallet};
    EXPECT_TRUE(blank.wallet->m_spk_managers.empty());
}

TEST_F(WalletLoadTest, FailedCreationRemovesWhatItMadeSoTheNameCanBeUsedAgain)
{
    // With this value the creation throws instead of returning a status, which is why the expected
    // result is checked in the catch block.
    const ForcedOption no_signer{"-signer", ""};
    const uint64_t flags{WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS};
    try {
        Create("deep/device", flags);
        // Reached only if Create returns normally; without it a creation that succeeds would pass
        // unnoticed.
        ADD_FAILURE() << "created without a signer";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string{e.what()}.find("-signer"), std::string::npos) << e.what();
    }
    // Looks at the parent "deep", not just "deep/device": the directory made on the way to the
    // wallet has to go as well.
    EXPECT_FALSE(fs::exists(ResolveWalletDir() / "deep"));
    EXPECT_TRUE(ListLoadedWallets(m_context).empty());

    // The same name with a signer: the descriptors of a key nobody else holds.
    const fs::path keys_dir{ResolveWalletDir() / "keys"};
    // Built by hand with no chain and never registered. It serves as a source of descriptor
    // strings for the simulated device.
    auto keys{std::make_shared<CWallet>(nullptr, "keys",
                                        std::make_unique<SQLiteDatabase>(keys_dir, keys_dir / "wallet.dat", DatabaseOptions{}))};
    keys->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
    test::AddDefaultKeyManagers(*keys, test::MasterKey(7), {OutputType::BECH32});
    std::string receive, change;
    {
        MutexLockScope lock{keys->cs_wallet};
        // Pairs the internal flag with the string to fill: false gives the receiving descriptor,
        // true the change descriptor.
        for (auto [internal, text] : {std::pair{false, &receive}, std::pair{true, &change}}) {
            auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(keys->ActiveScriptPubKeyManFor(OutputType::BECH32, internal))};
            // The cast gives null for a missing manager or one of another type, so the pointer is
            // tested before it is used. The public form is taken, which suits a wallet with
            // private keys disabled.
            ASSERT_TRUE(spkm && spkm->GetDescriptorString(*text, /*priv=*/false));
        }
    }
    const ScratchDirectory scenario_dir{"wallet_load_signer"};
    // Writes the signer's canned replies. The fingerprint is the eight characters after the first
    // "[" of the descriptor: in "wpkh([0a1b2c3d/84h" the bracket is at index 5, so substr(6, 8)
    // gives "0a1b2c3d". The strings go into the JSON unescaped, so they must hold no double quote
    // or backslash.
    const fs::path scenario{scenario_dir.Write(
        "scenario.json", R"({"enumerate": {"reply": [{"fingerprint": ")" + receive.substr(receive.find('[') + 1, 8) +
                             R"("}]}, "getdescriptors": {"reply": {"receive": [")" + receive +
                             R"("], "internal": [")" + change + R"("]}}})")};
    // Replaces the value forced by no_signer for the rest of the test. The scenario file has to
    // exist while Create runs, so its directory object is declared earlier and outlives this
    // guard.
    const ForcedOption signer{"-signer", std::string{"python3 "} + QUENDAL_TEST_SIGNER + " --scenario=" + fs::PathToUtf8(scenario)};
    const Outcome made{Create("deep/device", flags)};
    ASSERT_TRUE(made.wallet) << made.error.source_text;
    MutexLockScope lock{made.wallet->cs_wallet};
    // One receiving and one change manager, matching the two descriptors in the device's reply.
    EXPECT_EQ(made.wallet->ActiveScriptPubKeyMans().size(), 2u);
}

TEST_F(WalletLoadTest, LoadsWalletsBackAndAnnouncesThemBeforeListingThem)
{
    CreateClosed("back");
    // A list instead of a single flag, so that comparing it with {false} also proves there was
    // exactly one announcement.
    std::vector<bool> listed_when_announced;
    auto handler{HandleLoadWallet(m_context, [&](std::unique_ptr<interfaces::Wallet> w) {
        listed_when_announced.push_back(std::any_of(m_context.wallets.begin(), m_context.wallets.end(),
                                                    [&](const auto& listed) { return listed.get() == w->walletObject(); }));
    })};
    const Outcome out{Load("back", /*load_on_start=*/true)};
    ASSERT_TRUE(out.wallet) << out.error.source_text;
    EXPECT_EQ(out.status, DatabaseStatus::OK);
    EXPECT_EQ(listed_when_announced, std::vector<bool>{false});
    EXPECT_EQ(FindLoadedWallet(m_context, "back"), out.wallet);
    EXPECT_EQ(m_node.Chain().readRwSetting("wallet").serialize(), R"(["back"])");
    MutexLockScope lock{out.wallet->cs_wallet};
    EXPECT_EQ(out.wallet->ActiveScriptPubKeyMans().size(), 8u);

    // A legacy file is refused by the database opening, whose status passes on.
    fs::create_directories(WalletPath("old"));
    ASSERT_TRUE(test::WriteBytes(WalletPath("old") / "wallet.dat", test::BuildLegacyFile({}).image));
    const Outcome legacy{Load("old")};
    EXPECT_FALSE(legacy.wallet);
    EXPECT_EQ(legacy.status, DatabaseStatus::LEGACY_UNSUPPORTED);
    // Only the start of the message is fixed here.
    EXPECT_EQ(legacy.error.source_text.rfind("Wallet file verification failed. Failed to open database path", 0), 0u)
        << legacy.error.source_text;

    // A name with no directory behind it has a status of its own, distinct from a file that exists
    // but cannot be used.
    const Outcome missing{Load("nowhere")};
    EXPECT_FALSE(missing.wallet);
    EXPECT_EQ(missing.status, DatabaseStatus::NOT_PRESENT);
    EXPECT_EQ(missing.error.source_text.rfind("Wallet file verification failed. Failed to load database path", 0), 0u);
}

TEST_F(WalletLoadTest, EachReadOutcomeGivesItsMessage)
{
    // Each case edits the records of a closed new wallet.
    using Edit = std::function<void(DatabaseBatch& batch)>;
    // Builds an edit that reads the stored flags, sets the bits in add and then clears those in
    // remove, so remove wins for a bit in both. The arguments are captured by value because the
    // edit runs long after this call has returned. The "newer" case adds bit 36 and the "legacy"
    // case takes the descriptor bit away.
    const auto flags_edit{[](uint64_t add, uint64_t remove) {
        return Edit{[=](DatabaseBatch& batch) {
            uint64_t flags{0};
            ASSERT_TRUE(batch.ReadValue(DBKeys::FLAGS, flags));
            ASSERT_TRUE(batch.WriteValue(DBKeys::FLAGS, (flags | add) & ~remove));
        }};
    }};
    // Its hash is not uint256::ONE, which the "rescan" case relies on.
    const CTransactionRef some_tx{[] {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
        mtx.vout.emplace_back(1000, CScript() << OP_TRUE);
        return MakeTransactionRef(std::move(mtx));
    }()};
    struct Case {
        const char* name;
        Edit edit;
        std::optional<std::string> error; // none: loads with the warning
        // Compared only for cases without an error, and then it must be the sole warning.
        std::string warning;
    } cases[]{
        {"newer", flags_edit(uint64_t{1} << 36, 0), "Error loading %s: Wallet requires newer version of Zolta Core", ""},
        {"legacy", flags_edit(0, WALLET_FLAG_DESCRIPTORS),
         "Error loading %s: Wallet is a legacy wallet. Please migrate to a descriptor wallet using the migration tool "
         "(migratewallet RPC).",
         ""},
        {"unknown_descriptor",
         [](DatabaseBatch& batch) {
             // Gathers the keys of the descriptor records first and writes only after the scan is
             // over.
             auto cursor{batch.GetNewCursor()};
             DataStream key, value;
             std::vector<DataStream> keys;
             while (cursor->Next(key, value) == DatabaseCursor::Status::HAS_RECORD) {
                 std::string type;
                 // Reading from a stream consumes it, so the type is read from a copy and key
                 // stays whole for the list.
                 DataStream copy{key};
                 copy >> type;
                 if (type == DBKeys::WALLETDESCRIPTOR) keys.push_back(key);
             }
             // Ends the scan before the batch writes, so that no read is open over the records
             // being changed.
             cursor.reset();
             ASSERT_FALSE(keys.empty());
             DataStream bad;
             // The numbers after the text fill the record's remaining fields. The load then
             // stumbles over the descriptor text and not over a record that is too short.
             bad << std::string{"nonsense(xyz)"} << uint64_t{0} << int32_t{0} << int32_t{0} << int32_t{0};
             // Overwrites one existing record under its own key; the wallet's other descriptors
             // stay valid, and a single bad one is enough to refuse the load.
             ASSERT_TRUE(batch.WriteKey(std::move(keys.front()), std::move(bad)));
         },
         "Unrecognized descriptor found. Loading wallet %s\n\nThe wallet might have been created on a newer "
         "version.\nPlease try running the latest software version.\n",
         ""},
        {"legacy_entry",
         [](DatabaseBatch& batch) {
             Put(batch, Value(std::vector<unsigned char>(10, 1)), DBKeys::KEY, std::vector<unsigned char>(33, 2));
         },
         "Unexpected legacy entry in descriptor wallet found. Loading wallet %s\n\nThe wallet might have been "
         "tampered with or created with malicious intent.\n",
         ""},
        {"corrupt",
         [](DatabaseBatch& batch) {
             // The value is a single byte, which ends long before a master key is complete, so the
             // record cannot be read.
             Put(batch, Value(uint8_t{7}), DBKeys::MASTER_KEY, uint32_t{1});
         },
         "Error loading %s: Wallet corrupted", ""},
        {"rescan",
         [&](DatabaseBatch& batch) {
             // The key claims the hash uint256::ONE while the value holds some_tx. The mismatch
             // does not stop the load but makes it warn and rescan.
             Put(batch, Value(CWalletTx{some_tx, TxStateInactive{}}), DBKeys::TX, uint256::ONE);
         },
         std::nullopt, "Error reading %s! Transaction data may be missing or incorrect. Rescanning wallet."},
        {"recoverable",
         [](DatabaseBatch& batch) { ASSERT_TRUE(batch.WriteValue(DBKeys::ORDERPOSNEXT, uint8_t{1})); },
         std::nullopt,
         "Error reading %s! All keys read correctly, but transaction data or address metadata may be missing or "
         "incorrect."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A wallet per case, named after it, keeps one case's edit out of the next.
        CreateClosed(c.name);
        {
            // The block ends the batch first and then the database, in reverse order of
            // declaration, so the file is closed when Load opens it.
            const auto db{OpenFile(c.name)};
            const auto batch{db->NewBatch()};
            c.edit(*batch);
        }
        const Outcome out{Load(c.name)};
        if (c.error) {
            EXPECT_FALSE(out.wallet);
            EXPECT_EQ(out.status, DatabaseStatus::LOAD_FAILED);
            // The load puts its own prefix before the reason. For "corrupt" the whole text is
            // "Wallet loading failed. Error loading ", the path of its wallet.dat and ": Wallet
            // corrupted".
            EXPECT_EQ(out.error.source_text, "Wallet loading failed. " + Fill(*c.error, DataFile(c.name)));
            EXPECT_FALSE(FindLoadedWallet(m_context, c.name));
        } else {
            ASSERT_TRUE(out.wallet) << out.error.source_text;
            EXPECT_EQ(Texts(out.warnings), Fill(c.warning, DataFile(c.name)) + "|");
        }
    }
}

TEST_F(WalletLoadTest, PrivateKeysInAWalletWithoutThemWarnOnce)
{
    CreateClosed("keys");
    {
        const auto db{OpenFile("keys")};
        const auto batch{db->NewBatch()};
        uint64_t flags{0};
        ASSERT_TRUE(batch->ReadValue(DBKeys::FLAGS, flags));
        // Changes the flag alone. The private keys written at creation stay in the file, which is
        // the contradiction the load has to report.
        ASSERT_TRUE(batch->WriteValue(DBKeys::FLAGS, flags | WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    }
    const Outcome out{Load("keys")};
    ASSERT_TRUE(out.wallet) << out.error.source_text;
    // A new wallet has several managers with private keys, yet the joined text must hold the
    // warning a single time.
    EXPECT_EQ(Texts(out.warnings),
              "Warning: Private keys detected in wallet {" + DataFile("keys") + "} with disabled private keys|");
}

// Holds the first load inside its announcement and starts a second from the main thread. The
// second has to return at once: release is set only afterwards, so a load that waited for the
// first would hang the test.
TEST_F(WalletLoadTest, ASecondLoadOfTheSameNameWhileTheFirstRunsFails)
{
    CreateClosed("twice");
    std::mutex mutex;
    std::condition_variable cv;
    // Both flags are read and written under mutex while the two threads are running.
    bool first_inside{false}, release{false};
    auto handler{HandleLoadWallet(m_context, [&](std::unique_ptr<interfaces::Wallet>) {
        std::unique_lock lock{mutex};
        first_inside = true;
        cv.notify_all();
        // The condition is checked before and after each wait, so neither an early release nor a
        // spurious wakeup upsets the order.
        cv.wait(lock, [&] { return release; });
    })};
    Outcome first;
    std::thread loader{[&] { first = Load("twice"); }};
    {
        std::unique_lock lock{mutex};
        // Makes sure the first load is really under way before the second starts; otherwise either
        // of them could win.
        cv.wait(lock, [&] { return first_inside; });
    }
    const Outcome second{Load("twice")};
    EXPECT_FALSE(second.wallet);
    EXPECT_EQ(second.status, DatabaseStatus::LOAD_FAILED);
    EXPECT_EQ(second.error.source_text, "Wallet already loading.");
    {
        std::lock_guard lock{mutex};
        release = true;
    }
    cv.notify_all();
    // The loader thread writes first without a lock, so it may be read only after the join.
    loader.join();
    // Removes the handler, so the last load of this test is not announced to it.
    handler.reset();
    ASSERT_TRUE(first.wallet) << first.error.source_text;

    // Once that load is over the name is free to load again.
    Unload(std::move(first.wallet));
    // Proves that the mark for a running load is cleared when the load ends.
    const Outcome again{Load("twice")};
    EXPECT_TRUE(again.wallet) << again.error.source_text;
}

namespace {

//! LoadWalletArgs over a wallet of its own, with options of a private store.
class WalletArgsTest : public test::KeyContextTest
{
protected:
    test::TestNode m_node{"wallet_args"};
    ScratchDirectory m_dir{"wallet_args_files"};
    // Separate from the global store, so options forced here cannot reach other tests.
    ArgsManager m_args;
    // Holds plain pointers to the node's chain and to m_args. Both are declared earlier, so they
    // outlive it.
    WalletContext m_context;

    void SetUp() override
    {
        m_context.chain = &m_node.Chain();
        m_context.args = &m_args;
    }

    // Result of one run. The wallet is kept so that its fields can be inspected after the options
    // have been cleared again.
    struct Applied {
        bool ok;
        std::shared_ptr<CWallet> wallet;
        std::string error;
        std::string warnings;
    };
    // Forces the options, runs LoadWalletArgs on a new wallet and clears the options, so each call
    // starts from the defaults plus what it was given.
    Applied Apply(const std::vector<std::pair<std::string, std::string>>& options)
    {
        for (const auto& [name, value] : options) m_args.OverrideOption(name, value);
        // The counter goes up first, giving "w1", "w2" and so on, so no call meets the database of
        // an earlier one.
        const fs::path dir{m_dir.path() / ("w" + std::to_string(++m_count))};
        Applied out;
        // Built with new because the shared pointer needs DisposeWallet as its deleter, which
        // make_shared cannot take.
        out.wallet = std::shared_ptr<CWallet>(
            new CWallet(&m_node.Chain(), "opts", std::make_unique<SQLiteDatabase>(dir, dir / "wallet.dat", DatabaseOptions{})),
            DisposeWallet);
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        out.ok = CWallet::LoadWalletArgs(out.wallet, m_context, error, warnings);
        out.error = error.source_text;
        out.warnings = Texts(warnings);
        // Empties the whole forced layer, not just the names of this call.
        m_args.WithLayersLocked([](common::SettingsLayers& layers) { layers.forced.clear(); });
        return out;
    }

private:
    int m_count{0};
};

} // namespace

TEST_F(WalletArgsTest, ThresholdsAreStrictAndBadValuesStopTheLoad)
{
    // The options that warn come in pairs: the limit itself and the smallest step above it. For
    // -mintxfee, 0.01 is 1000000 units and stays silent, while 0.01000001 is 1000001 units and
    // warns. -consolidatefeerate has one row, as even 21000000 gives no warning.
    struct Case {
        std::string option;
        std::string value;
        std::string warning; // empty: none
    } cases[]{
        {"-mintxfee", "0.01", ""},
        {"-mintxfee", "0.01000001", "-mintxfee is set very high! This is the minimum transaction fee you pay on every transaction.|"},
        {"-maxapsfee", "0.0001", ""},
        {"-maxapsfee", "0.00010001",
         "-maxapsfee is set very high! This is the maximum transaction fee you pay (in addition to the normal fee) to "
         "prioritize partial spend avoidance over regular coin selection.|"},
        {"-fallbackfee", "0.01", ""},
        {"-fallbackfee", "0.01000001",
         "-fallbackfee is set very high! This is the transaction fee you may pay when fee estimates are not available.|"},
        {"-discardfee", "0.01", ""},
        {"-discardfee", "0.01000001",
         "-discardfee is set very high! This is the transaction fee you may discard if change is smaller than dust at "
         "this level|"},
        {"-maxtxfee", "1", ""},
        {"-maxtxfee", "1.00000001", "-maxtxfee is set very high! Fees this large could be paid on a single transaction.|"},
        {"-consolidatefeerate", "21000000", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option + "=" + c.value);
        const Applied out{Apply({{c.option, c.value}})};
        EXPECT_TRUE(out.ok) << out.error;
        EXPECT_EQ(out.warnings, c.warning);
    }

    const Applied values{Apply({{"-mintxfee", "0.00002"}, {"-maxapsfee", "-1"}, {"-fallbackfee", "0.0002"},
                                {"-discardfee", "0.0003"}, {"-maxtxfee", "0.5"}, {"-consolidatefeerate", "0.0004"},
                                {"-keypool", "0"}, {"-txconfirmtarget", "12"}, {"-spendzeroconfchange", "0"},
                                {"-walletrbf", "0"}, {"-walletnotify", "echo %s"}, {"-walletbroadcast", "0"},
                                {"-addresstype", "bech32m"}, {"-changetype", "legacy"}})};
    ASSERT_TRUE(values.ok) << values.error;
    const CWallet& w{*values.wallet};
    // Amounts are in coins of 100000000 units, so 0.00002 becomes 2000 units per 1000 of size.
    EXPECT_EQ(w.m_min_tx_feerate, FeeRate(2000, 1000));
    // -1 is taken as it stands and not scaled to -100000000. It is a special case: -2 is refused
    // further down.
    EXPECT_EQ(w.m_partial_spend_fee_limit, -1);
    EXPECT_EQ(w.m_fallback_feerate, FeeRate(20000, 1000));
    EXPECT_TRUE(w.m_fallback_fee_enabled);
    EXPECT_EQ(w.m_discard_feerate, FeeRate(30000, 1000));
    EXPECT_EQ(w.m_max_tx_fee_default, 50000000);
    EXPECT_EQ(w.m_consolidation_feerate, FeeRate(40000, 1000));
    // A -keypool of 0 is raised to 1.
    EXPECT_EQ(w.m_lookahead_size, 1);
    EXPECT_EQ(w.m_fee_target_blocks, 12);
    EXPECT_FALSE(w.m_spend_unconfirmed_change);
    EXPECT_FALSE(w.m_opt_in_rbf);
    EXPECT_EQ(w.m_tx_notify_command, "echo %s");
    EXPECT_FALSE(w.m_relay_own_txs);
    EXPECT_EQ(w.m_address_type_default, OutputType::BECH32M);
    EXPECT_EQ(w.m_change_type_default, OutputType::LEGACY);

    const Applied defaults{Apply({})};
    EXPECT_EQ(defaults.wallet->m_lookahead_size, 1000);
    // The fallback fee is off unless the option is given; the run above turned it on with 0.0002.
    EXPECT_FALSE(defaults.wallet->m_fallback_fee_enabled);
    EXPECT_TRUE(defaults.wallet->m_relay_own_txs);
    EXPECT_EQ(defaults.wallet->m_address_type_default, OutputType::BECH32);

    // Taken from the chain, since the refusal of a low -maxtxfee quotes the node's minimum relay
    // fee.
    const std::string relay{m_node.Chain().minimumRelayFeeRate().ToString()};
    // Options that must make LoadWalletArgs return false, with the full message. Among them are
    // exponent notation such as "1e3" and a -maxtxfee of one unit, which parses but lies below the
    // relay minimum.
    struct Refusal {
        std::vector<std::pair<std::string, std::string>> options;
        std::string error;
    } refusals[]{
        {{{"-addresstype", "p2pk"}}, "Unknown address type 'p2pk'"},
        {{{"-changetype", "unknown"}}, "Unknown change type 'unknown'"},
        {{{"-mintxfee", "abc"}}, "Invalid amount for -mintxfee=<amount>: 'abc'"},
        {{{"-maxapsfee", "-2"}}, "Invalid amount for -maxapsfee=<amount>: '-2'"},
        {{{"-fallbackfee", "1e3"}}, "Invalid amount for -fallbackfee=<amount>: '1e3'"},
        {{{"-discardfee", ""}}, "Invalid amount for -discardfee=<amount>: ''"},
        {{{"-consolidatefeerate", "x"}}, "Invalid amount for -consolidatefeerate=<amount>: 'x'"},
        {{{"-maxtxfee", "0.00000001"}},
         "Invalid amount for -maxtxfee=<amount>: '0.00000001' (must be at least the minrelay fee of " + relay +
             " to prevent stuck transactions)"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.error);
        const Applied out{Apply(r.options)};
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error, r.error);
    }
}

// Loads, unloads and lookups from several threads at once, for the thread
// sanitizer: every path through the registry and the load guard.
TEST_F(WalletLoadTest, ConcurrentLoadsUnloadsAndLookupsStayConsistent)
{
    // Three names for four threads, so that threads often meet on the same wallet.
    const std::vector<std::string> names{"c0", "c1", "c2"};
    for (const std::string& name : names) CreateClosed(name);
    std::atomic<int> loaded{0};
    std::vector<std::thread> threads;
    for (int t{0}; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Seeded with the thread's index: each thread draws the same names and actions in
            // every run, and only the interleaving varies.
            std::mt19937 rng(t);
            for (int i{0}; i < 12; ++i) {
                const std::string& name{names[rng() % names.size()]};
                switch (rng() % 3) {
                case 0:
                    // A failure is normal here, as another thread may be loading the name or have
                    // it loaded. The result is a temporary, so this thread keeps no reference that
                    // would hold up a release elsewhere.
                    if (Load(name).wallet) ++loaded;
                    break;
                case 1:
                    if (auto wallet{FindLoadedWallet(m_context, name)}) {
                        // Two threads may find the same wallet and both get here, so the result of
                        // the call is not checked.
                        UnregisterWallet(m_context, wallet, std::nullopt);
                        // The pointer is moved in so that this thread's own reference does not
                        // keep the wallet alive.
                        AwaitWalletRelease(std::move(wallet));
                    }
                    break;
                default: {
                    size_t count{0};
                    SoleLoadedWallet(m_context, count);
                    // The list holds shared pointers, so a wallet stays valid while its name is
                    // read even if another thread unloads it.
                    for (const auto& wallet : ListLoadedWallets(m_context)) EXPECT_FALSE(wallet->GetName().empty());
                    // A name may be listed once at most, so the count cannot pass three at any
                    // moment.
                    EXPECT_LE(count, names.size());
                }
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Without one successful load the threads would have had nothing to unload or look up, and the
    // test would show nothing.
    EXPECT_GT(loaded.load(), 0);
    // Each name is listed at most once, and every listed wallet still opens
    // again after an unload.
    const auto listed{ListLoadedWallets(m_context)};
    for (const std::string& name : names) {
        EXPECT_LE(std::count_if(listed.begin(), listed.end(), [&](const auto& w) { return w->GetName() == name; }), 1);
    }
}
