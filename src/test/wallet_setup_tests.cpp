/*
 * Checks how a descriptor wallet gets its script managers: from a fresh seed, from a fixed master
 * key, from imported descriptor texts and from an external signer program. The base fixture opens
 * wallets on scratch databases whose writes can be made to fail through a shared flag, which a
 * test raises after opening the wallet. Tests then compare the managers in memory with the records
 * in the database, after success and after failure. A derived fixture opens a wallet without
 * private keys and points the -signer option at a scripted program. The option store and the chain
 * parameters are global, so the fixture sets them before the test body runs.
 */
#include <wallet/wallet.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/range_bound.h>
#include <test/util/wallet_db_test_util.h>
#include <test/util/wallet_test_util.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/walletconstants.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace wallet;
using namespace std::chrono_literals;

namespace {


std::string ExpectedDefaultText(const CExtPrivKey& master, OutputType type, bool internal)
{
    const std::string xpub{FormatExtPubKey(master.ToPublic())};
    const std::string chain{internal ? "/1" : "/0"};
    switch (type) {
    case OutputType::LEGACY: return "pkh(" + xpub + "/44h/1h/0h" + chain + "/*)";
    case OutputType::P2SH_SEGWIT: return "sh(wpkh(" + xpub + "/49h/1h/0h" + chain + "/*))";
    case OutputType::BECH32: return "wpkh(" + xpub + "/84h/1h/0h" + chain + "/*)";
    case OutputType::BECH32M: return "tr(" + xpub + "/86h/1h/0h" + chain + "/*)";
    // UNKNOWN has no standard path and falls out of the switch to the empty result.
    case OutputType::UNKNOWN: break;
    }
    return {};
}

//! The text without its checksum.
std::string WithoutChecksum(const std::string& text) { return text.substr(0, text.find('#')); }

// Base fixture: owns the scratch directory and opens wallets in it with a small lookahead.
class WalletSetupTest : public test::KeyContextTest
{
protected:
    ScratchDirectory m_dir{"wallet_setup"};
    // Shared with the database of the wallet last opened through Open, which has moved into that
    // wallet. It is null until the first Open, and a further Open points it at the new database.
    std::shared_ptr<std::atomic<bool>> m_refuse;

    void SetUp() override
    {
        // Regtest is a test chain, which is why the expected paths carry coin type 1h.
        SelectChainParams(ChainKind::REGTEST);
        // The store outlives a single test, so the option is reset here and again in TearDown; a
        // signer command set by one test must not reach the next.
        g_option_store.OverrideOption("-signer", "");
    }
    void TearDown() override { g_option_store.OverrideOption("-signer", ""); }

    // The name is also the file name in the scratch directory, so tests that need separate wallets
    // must pass different names.
    std::unique_ptr<CWallet> Open(const std::string& name, uint64_t flags = WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK)
    {
        auto db{std::make_unique<test::RefusingDatabase>(m_dir.path() / name)};
        // Must come before the database is moved into the wallet, since db is null after that.
        m_refuse = db->refuse;
        auto wallet{std::make_unique<CWallet>(nullptr, name, std::move(db))};
        wallet->InitWalletFlags(flags);
        // This small lookahead keeps derivation short and is the source of the 3 keys that the
        // default setup test expects in each pool.
        wallet->m_lookahead_size = 3;
        return wallet;
    }

    // Asserts that an active manager exists for this type and chain and that it is a descriptor
    // manager, so callers can use the reference unchecked. The wallet still owns it.
    static DescriptorScriptPubKeyMan& Active(const CWallet& wallet, OutputType type, bool internal)
    {
        return *Assert(dynamic_cast<DescriptorScriptPubKeyMan*>(wallet.ActiveScriptPubKeyManFor(type, internal)));
    }
    // Returns the text with the extended public key, even when the manager holds the private one.
    // It ends in a checksum, which callers strip before comparing.
    static std::string PublicText(const DescriptorScriptPubKeyMan& spkm)
    {
        MutexLockScope lock{spkm.cs_desc_man};
        // The copied WalletDescriptor lives until the end of this statement, so its descriptor is
        // still valid while ToText runs.
        return spkm.CopyWalletDescriptor().descriptor->ToText();
    }

    // Private keys found in the text land in keys, which the caller hands to AddWalletDescriptor
    // together with the result. range_end is exclusive: 10 stands for the indexes 0 to 9. The text
    // must yield exactly one descriptor, and the next index starts at 0.
    static WalletDescriptor Parse(const std::string& text, FlatSigningProvider& keys, int32_t range_end = 0)
    {
        std::string error;
        auto parsed{ParseDescriptorString(text, keys, error, /*require_checksum=*/false)};
        Assert(parsed.size() == 1);
        return WalletDescriptor{std::move(parsed[0]), 1'700'000'000, 0, range_end, 0};
    }
};

} // namespace

TEST_F(WalletSetupTest, DefaultSetupGivesEightActiveManagersOverOneSeed)
{
    auto wallet{Open("default")};
    // The mocked time makes the wallet's birth time predictable; it is the value checked below.
    SetMockTimeSeconds(1'700'000'123);
    wallet->SetupDescriptorScriptPubKeyMans();
    SetMockTimeSeconds(0);

    // Four output types times two chains, receiving and change, make 8.
    ASSERT_EQ(wallet->m_spk_managers.size(), 8u);
    EXPECT_EQ(wallet->ActiveScriptPubKeyMans().size(), 8u);
    // Open set this flag by default, so the setup itself must have cleared it.
    EXPECT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_BLANK));
    EXPECT_EQ(wallet->m_birthtime.load(), 1'700'000'123);

    // One seed: every descriptor starts with the same extended key.
    const std::string first{PublicText(Active(*wallet, OutputType::LEGACY, false))};
    // Cuts the key out of "pkh(xpub/44h...": it starts after the 4 characters of "pkh(" and ends
    // before the first slash. With the slash at position 115 the length is 115 - 4 = 111.
    const std::string xpub{first.substr(4, first.find('/') - 4)};
    const CExtPubKey master_pub{ParseExtPubKey(xpub)};
    ASSERT_TRUE(master_pub.pubkey.IsValid());
    // Depth 0 marks a master key; an account key derived from it would have a greater depth.
    EXPECT_EQ(master_pub.nDepth, 0);
    for (bool internal : {false, true}) {
        for (OutputType type : OUTPUT_TYPES) {
            SCOPED_TRACE(OutputTypeName(type) + (internal ? " change" : " receive"));
            DescriptorScriptPubKeyMan& spkm{Active(*wallet, type, internal)};
            EXPECT_TRUE(spkm.HasPrivateKeys());
            // Nothing has been handed out yet, so the whole lookahead of 3 remains.
            EXPECT_EQ(spkm.KeypoolRemaining(), 3u);
            const std::string text{WithoutChecksum(PublicText(spkm))};
            EXPECT_NE(text.find(xpub), std::string::npos) << text;
            EXPECT_EQ(*wallet->IsInternalScriptPubKeyMan(&spkm), internal);
        }
    }
    // Everything went to the file in its one transaction.
    EXPECT_EQ(test::CountRecords(wallet->Database(), DBKeys::WALLETDESCRIPTOR), 8u);
    // The active records are kept apart by chain, with one for each of the four types.
    EXPECT_EQ(test::CountRecords(wallet->Database(), DBKeys::ACTIVEEXTERNALSPK), 4u);
    EXPECT_EQ(test::CountRecords(wallet->Database(), DBKeys::ACTIVEINTERNALSPK), 4u);
    // Each descriptor stores its own copy of the one master key, hence 8 key records and not 1.
    EXPECT_EQ(test::CountRecords(wallet->Database(), DBKeys::WALLETDESCRIPTORKEY), 8u);
}

// The refusal starts after Open, so it hits the setup and not the creation of the wallet.
TEST_F(WalletSetupTest, FailedTransactionOfTheDefaultSetupRaises)
{
    auto wallet{Open("refused")};
    *m_refuse = true;
    try {
        wallet->SetupDescriptorScriptPubKeyMans();
        // Without this the test would pass silently if the setup returned normally.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // The first failing write inside the transaction says why.
        EXPECT_EQ(std::string{e.what()}, "the wallet file could not be written: database or disk is full");
    }
    *m_refuse = false;
    // Zero records of both kinds show that no descriptor or key from before the failure stayed
    // behind.
    EXPECT_EQ(test::CountRecords(wallet->Database(), DBKeys::WALLETDESCRIPTOR), 0u);
    EXPECT_EQ(test::CountRecords(wallet->Database(), DBKeys::WALLETDESCRIPTORKEY), 0u);
}

TEST_F(WalletSetupTest, FixedMasterKeyGivesTheStandardPathsAndTheirFirstScripts)
{
    auto wallet{Open("fixed")};
    const CExtPrivKey master{test::MasterKey(9)};
    {
        // The inner block ends the batch and releases cs_wallet before the checks below call into
        // the wallet again.
        MutexLockScope lock{wallet->cs_wallet};
        WalletBatch batch{wallet->Database()};
        wallet->SetupDescriptorsFromMasterKey(batch, master);
    }
    for (bool internal : {false, true}) {
        for (OutputType type : OUTPUT_TYPES) {
            EXPECT_EQ(WithoutChecksum(PublicText(Active(*wallet, type, internal))),
                      ExpectedDefaultText(master, type, internal));
        }
    }

    // m / purpose' / 1' / 0' / 0 / 0, derived with BIP32 alone.
    const auto first_key{[&](uint32_t purpose) {
        // Walks down from the master one step at a time, without any descriptor code, so an error
        // in the descriptor paths cannot hide in the expected value.
        CExtPrivKey key{master};
        // The top bit marks a hardened step: purpose 84 becomes 0x80000054. The last two steps are
        // unhardened and select the receiving chain and its index 0.
        for (uint32_t step : {purpose | 0x80000000U, 0x80000001U, 0x80000000U, 0U, 0U}) {
            CExtPrivKey child;
            // EXPECT and not ASSERT, because the lambda returns a value and a fatal assertion can
            // only be used in a function returning void.
            EXPECT_TRUE(key.DeriveChild(child, step));
            key = child;
        }
        return key.key.DerivePubKey();
    }};
    const CPubKey bip84{first_key(84)};
    // The null argument means no script tree, as BIP86 prescribes for outputs spent by key alone.
    // The first member of the result is the tweaked output key.
    const auto bip86{XOnlyPubKey{first_key(86)}.ApplyTapTweak(nullptr)};
    ASSERT_TRUE(bip86.has_value());

    // These must be the first receiving addresses taken from this wallet: a call made earlier
    // would move the index past 0 and away from the keys derived above.
    auto segwit{wallet->NewReceiveDestination(OutputType::BECH32, "")};
    auto taproot{wallet->NewReceiveDestination(OutputType::BECH32M, "")};
    ASSERT_TRUE(segwit && taproot);
    EXPECT_EQ(ScriptForDestination(*segwit), ScriptForDestination(AddressDestination{WitnessV0KeyHash{bip84}}));
    EXPECT_EQ(ScriptForDestination(*taproot), ScriptForDestination(AddressDestination{WitnessV1Taproot{bip86->first}}));
}

TEST_F(WalletSetupTest, LockedEncryptedWalletRefusesNewManagersBeforeStoringAnything)
{
    auto wallet{Open("locked")};
    MutexLockScope lock{wallet->cs_wallet};
    // A master key entry marks the wallet as encrypted, and as no passphrase was ever given it
    // counts as locked. An empty entry is enough, since nothing here tries to decrypt with it.
    wallet->m_master_keys[1] = CMasterKey{};
    WalletBatch batch{wallet->Database()};
    try {
        wallet->SetupDescriptorScriptPubKeyMan(batch, test::MasterKey(4), OutputType::BECH32, false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SetupDescriptorScriptPubKeyMan: Wallet is locked, cannot setup new descriptors");
    }
    // Neither memory nor database may show a trace, so the lock has to be checked before the
    // manager is created.
    EXPECT_TRUE(wallet->m_spk_managers.empty());
    EXPECT_EQ(test::CountRecords(wallet->Database(), DBKeys::WALLETDESCRIPTOR), 0u);
}

TEST_F(WalletSetupTest, ImportLabelsOnlyNonRangedReceivingScripts)
{
    const CKey key{test::KeyFromByte(5)};
    const std::string wif{FormatWifKey(key)};
    const std::string xprv{FormatExtPrivKey(test::MasterKey(6))};
    // The last field is the number of address book entries expected after the import.
    struct Case {
        std::string text;
        bool internal;
        size_t entries;
    };
    // The same single-key script gets a label on the receiving chain and none as change. The
    // ranged one gets none although it is receiving, as it stands for many addresses.
    const std::vector<Case> cases{
        {"pkh(" + wif + ")", false, 1},
        {"pkh(" + wif + ")", true, 0},
        {"wpkh(" + xprv + "/0/*)", false, 0},
    };
    int n{0};
    for (const Case& c : cases) {
        // Five characters name the descriptor kind and keep the whole text, which holds a private
        // key, out of the trace.
        SCOPED_TRACE(c.text.substr(0, 5) + (c.internal ? " internal" : ""));
        // A new wallet for each case: the first two share one text, so in a common wallet the
        // second would update the first instead of adding it.
        auto wallet{Open("import" + std::to_string(n++), WALLET_FLAG_DESCRIPTORS)};
        FlatSigningProvider keys;
        const WalletDescriptor desc{Parse(c.text, keys)};
        auto added{wallet->AddWalletDescriptor(desc, keys, "imported", c.internal)};
        ASSERT_TRUE(added) << util::ResultErrorText(added).source_text;
        EXPECT_TRUE((*added)->HasPrivateKeys());
        EXPECT_FALSE((*added)->AllScriptPubKeys().empty());
        EXPECT_EQ(wallet->ScriptPubKeyManById(desc.descriptor_id), *added);
        // Importing alone does not make a manager active; that takes a separate call such as
        // AddActiveScriptPubKeyManWithDb.
        EXPECT_FALSE(wallet->IsScriptPubKeyManActive(*added));
        MutexLockScope lock{wallet->cs_wallet};
        EXPECT_EQ(wallet->m_address_book.size(), c.entries);
        for (const auto& [dest, entry] : wallet->m_address_book) {
            EXPECT_EQ(entry.label, "imported");
            EXPECT_EQ(entry.purpose, AddressPurpose::RECEIVE);
        }
    }
}

TEST_F(WalletSetupTest, ImportErrorsComeBackAsResults)
{
    auto wallet{Open("import_errors", WALLET_FLAG_DESCRIPTORS)};
    // A hardened step past the extended public key cannot be derived.
    FlatSigningProvider no_keys;
    // Parsing succeeds, because the text is well formed. The failure comes later, when scripts are
    // derived: step 0h needs a private key, and no_keys stays empty.
    const WalletDescriptor hardened{Parse("wpkh(" + FormatExtPubKey(test::MasterKey(7).ToPublic()) + "/0h/*)", no_keys)};
    // Counts descriptors and cache entries together, so that a cache entry left without its
    // descriptor would be noticed too.
    const auto records{[&] {
        return std::pair{test::CountRecords(wallet->Database(), DBKeys::WALLETDESCRIPTOR),
                         test::CountRecords(wallet->Database(), DBKeys::WALLETDESCRIPTORCACHE)};
    }};
    const auto records_before{records()};
    auto failed{wallet->AddWalletDescriptor(hardened, no_keys, "", false)};
    ASSERT_FALSE(failed);
    EXPECT_EQ(util::ResultErrorText(failed).source_text, "Could not top up scriptPubKeys");
    // Nothing of the failed descriptor stays: no manager, no record.
    EXPECT_EQ(wallet->ScriptPubKeyManById(hardened.descriptor_id), nullptr);
    EXPECT_EQ(records(), records_before);

    // An update must cover the range already derived.
    FlatSigningProvider keys;
    // The first import covers indexes 0 to 9. The second, with end 4, covers 0 to 3 and would drop
    // 4 to 9, so it is refused. The message gives the range with both ends included.
    const std::string text{"wpkh(" + FormatExtPrivKey(test::MasterKey(8)) + "/0/*)"};
    ASSERT_TRUE(wallet->AddWalletDescriptor(Parse(text, keys, 10), keys, "", false));
    auto narrower{wallet->AddWalletDescriptor(Parse(text, keys, 4), keys, "", false)};
    ASSERT_FALSE(narrower);
    EXPECT_EQ(util::ResultErrorText(narrower).source_text, "new range must include current range = [0,9]");
}

// Widens an imported descriptor from 10 to 30'000 indexes and makes that fail in two ways: through
// the bound on range indexes and through refused writes. Manager, index count and database must
// then match what was noted before, also after the wallet is loaded again.
TEST_F(WalletSetupTest, FailedUpdateLeavesTheDescriptorAsItWas)
{
    const std::string text{"wpkh(" + FormatExtPrivKey(test::MasterKey(9)) + "/0/*)"};
    struct Case {
        std::string name;
        bool bound_full;
        bool refuse_writes;
        std::string error;
    };
    // Each error is a prefix, since the message of the first goes on after these words.
    const std::vector<Case> cases{
        {"bound", true, false, "Could not top up scriptPubKeys: the ranges of the loaded wallets would hold"},
        {"disk", false, true, "the wallet file could not be written: database or disk is full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name{"update_" + c.name};
        FlatSigningProvider keys;
        const WalletDescriptor desc{Parse(text, keys, 10)};
        // Yields range begin, range end, next index and script count, in that order; the std::get
        // calls below rely on these positions. It takes cs_desc_man itself.
        const auto state{[&](const DescriptorScriptPubKeyMan& spkm) {
            MutexLockScope lock{spkm.cs_desc_man};
            const WalletDescriptor wd{spkm.CopyWalletDescriptor()};
            return std::tuple{wd.range_begin, wd.range_end, wd.next_index, spkm.AllScriptPubKeys().size()};
        }};
        // Declared outside the inner block so that it outlives the first wallet and can be held
        // against the reopened one.
        decltype(state(std::declval<DescriptorScriptPubKeyMan&>())) before;
        {
            // The inner block destroys this wallet before the same file is opened again below.
            auto wallet{Open(name, WALLET_FLAG_DESCRIPTORS)};
            auto added{wallet->AddWalletDescriptor(desc, keys, "", false)};
            ASSERT_TRUE(added);
            DescriptorScriptPubKeyMan& spkm{**added};
            {
                MutexLockScope wallet_lock{wallet->cs_wallet};
                // Handing out an address moves the next index off its initial 0, so an update that
                // wrongly put back the freshly parsed descriptor would show.
                ASSERT_TRUE(spkm.GetNewDestination(OutputType::BECH32));
            }
            // Kept to check that the wallet still recognises a script from before the failed
            // update.
            const CScript first{*spkm.ScriptPubKeysFrom(0).begin()};
            before = state(spkm);
            // This count is not tied to one wallet, so indexes taken for the failed widening and
            // not given back would keep using up room.
            const uint64_t held{HeldRangeIndexes()};
            const size_t cache_records{test::CountRecords(wallet->Database(), DBKeys::WALLETDESCRIPTORCACHE)};

            // Optional, because the bound applies to one case and has to be lifted in mid-scope.
            std::optional<test::BoundAbove> bound;
            if (c.bound_full) bound.emplace(100);
            *m_refuse = c.refuse_writes;
            FlatSigningProvider again_keys;
            auto updated{wallet->AddWalletDescriptor(Parse(text, again_keys, 30'000), again_keys, "", false)};
            *m_refuse = false;
            // Both obstacles are gone before the checks, as taking the next address below has to
            // work normally.
            bound.reset();
            ASSERT_FALSE(updated);
            EXPECT_TRUE(util::ResultErrorText(updated).source_text.starts_with(c.error))
                << util::ResultErrorText(updated).source_text;
            EXPECT_EQ(state(spkm), before);
            EXPECT_EQ(HeldRangeIndexes(), held);
            EXPECT_TRUE(wallet->IsMineScript(first));
            std::string normalized;
            EXPECT_TRUE(spkm.NormalizedText(normalized));
            EXPECT_EQ(test::CountRecords(wallet->Database(), DBKeys::WALLETDESCRIPTORCACHE), cache_records);
            // The wallet goes on as before: the next address follows the last.
            // Taken under the wallet's lock first, as the wallet itself does.
            {
                MutexLockScope wallet_lock{wallet->cs_wallet};
                ASSERT_TRUE(spkm.GetNewDestination(OutputType::BECH32));
            }
            // Only the next index moves on, from 1 to 2. With a lookahead of 3 the existing range
            // up to 10 still suffices, so the noted range end stays valid for the reopened wallet.
            std::get<2>(before) += 1;
            EXPECT_EQ(std::get<2>(state(spkm)), std::get<2>(before));
        }
        // Built without Open, because the flags and managers are to come from the file through
        // LoadWalletRecords and not from a new setup.
        auto reopened{std::make_unique<CWallet>(nullptr, name, std::make_unique<test::RefusingDatabase>(m_dir.path() / name))};
        WalletBatch batch{reopened->Database()};
        ASSERT_EQ(batch.LoadWalletRecords(*reopened), DBErrors::LOADED);
        // The id of the descriptor parsed at the start finds the manager again, which also shows
        // that the failed update did not change it.
        const auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(reopened->ScriptPubKeyManById(desc.descriptor_id))};
        ASSERT_NE(spkm, nullptr);
        EXPECT_EQ(std::get<1>(state(*spkm)), std::get<1>(before));
        EXPECT_EQ(std::get<2>(state(*spkm)), std::get<2>(before));
    }
}

TEST_F(WalletSetupTest, ReimportUpdatesInPlaceAndLogsNoPrivateKey)
{
    const CExtPrivKey master{test::MasterKey(11)};
    const std::string xprv{FormatExtPrivKey(master)};
    const std::string text{"wpkh(" + xprv + "/0/*)"};
    const fs::path dir{m_dir.path() / "reimport"};
    // The body returns its findings as an exit code: 4 for a failed first import, 5 for a wrong
    // result of the second. What it logged comes back as text to be searched.
    const std::string log{test::LogOfChild(m_dir.path() / "reimport.log", false, [&] {
        auto wallet{std::make_unique<CWallet>(nullptr, "reimport", std::make_unique<SQLiteDatabase>(
                                                                          dir, dir / "wallet.dat", DatabaseOptions{}))};
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        wallet->m_lookahead_size = 3;
        FlatSigningProvider keys;
        const WalletDescriptor desc{Parse(text, keys, 3)};
        auto first{wallet->AddWalletDescriptor(desc, keys, "", false)};
        if (!first) std::_Exit(4);
        // Held to the end of the body, so the second AddWalletDescriptor runs under cs_wallet
        // while the first ran without it; the method has to work both ways.
        MutexLockScope lock{wallet->cs_wallet};
        WalletBatch batch{wallet->Database()};
        wallet->AddActiveScriptPubKeyManWithDb(batch, desc.descriptor_id, OutputType::BECH32, false);
        FlatSigningProvider again_keys;
        // The range grows from 3 to 6, which covers the old one and is therefore allowed. With no
        // address handed out, 6 keys must remain.
        auto second{wallet->AddWalletDescriptor(Parse(text, again_keys, 6), again_keys, "", false)};
        // In place: the same manager, still active, one manager in all.
        if (!second || *second != *first || wallet->m_spk_managers.size() != 1 ||
            wallet->ActiveScriptPubKeyManFor(OutputType::BECH32, false) != *first || (*first)->KeypoolRemaining() != 6) {
            std::_Exit(5);
        }
    })};
    // This line must be present, or the searches for secrets below would also pass on an empty
    // log. The # shows that the public text was logged with its checksum.
    EXPECT_NE(log.find("Update existing descriptor: wpkh(" + FormatExtPubKey(master.ToPublic()) + "/0/*)#"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(xprv), std::string::npos);
    // Skips the 4-character prefix and looks for the next 20 characters, so a shortened private
    // key would be found as well.
    EXPECT_EQ(log.find(xprv.substr(4, 20)), std::string::npos);
    EXPECT_EQ(log.find(FormatWifKey(master.key)), std::string::npos);
    const std::string secret_hex{BytesToHex(std::span<const uint8_t>{master.key.begin(), master.key.size()})};
    std::string lower_log{log};
    // The log is lowered so that the raw key is also found when written in capital hex digits.
    std::transform(lower_log.begin(), lower_log.end(), lower_log.begin(), ::tolower);
    EXPECT_EQ(lower_log.find(secret_hex), std::string::npos);
}

TEST_F(WalletSetupTest, LegacySetupAndCacheUpgradeRunOnlyWhenDue)
{
    auto wallet{Open("upgrade")};
    test::AddDefaultKeyManagers(*wallet, test::MasterKey(12), {OutputType::BECH32});
    // Taken from the wallet and not written as a number, so the check holds however many managers
    // the helper adds.
    const size_t managers{wallet->m_spk_managers.size()};
    wallet->SetupLegacyScriptPubKeyMan();
    EXPECT_EQ(wallet->m_spk_managers.size(), managers);
    EXPECT_EQ(wallet->FindLegacyDataSPKM(), nullptr);

    // Locked: nothing yet.
    wallet->m_master_keys[1] = CMasterKey{};
    wallet->UpgradeAllDescriptorCaches();
    EXPECT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    // Without master keys the wallet counts as unencrypted again, so the upgrade is now due.
    wallet->m_master_keys.clear();

    wallet->UpgradeAllDescriptorCaches();
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    uint64_t stored{0};
    // Reads the flags back from the database, since a flag set in memory alone would be lost on
    // the next load.
    ASSERT_TRUE(wallet->Database().NewBatch()->ReadValue(DBKeys::FLAGS, stored));
    EXPECT_TRUE(stored & WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    // Once only: a second call writes nothing (a refused write would raise).
    *m_refuse = true;
    EXPECT_NO_THROW(wallet->UpgradeAllDescriptorCaches());
    *m_refuse = false;
}

namespace {

//! An external-signer wallet and the scripted signer program.
class SignerSetupTest : public WalletSetupTest
{
protected:
    std::unique_ptr<CWallet> m_wallet;

    // The base SetUp comes first, as the chain must be selected before a wallet is opened. The
    // blank flag is set so that ExpectNothingStored can tell whether a setup got far enough to
    // clear it.
    void SetUp() override
    {
        WalletSetupTest::SetUp();
        m_wallet = Open("device", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER |
                                      WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK);
    }

    //! Points -signer at the scripted signer answering getdescriptors with
    //! descriptors (a JSON text), after sleep seconds.
    void UseSigner(const std::string& descriptors, int sleep = 0) const
    {
        // The reply is pasted in unquoted, so descriptors must itself be valid JSON. The closing
        // braces end the getdescriptors entry and then the whole object.
        m_dir.Write("scenario.json", R"j({"enumerate": {"reply": [{"fingerprint": "00000001"}]}, )j"
                                     R"j("getdescriptors": {"sleep": )j" +
                                         std::to_string(sleep) + R"j(, "reply": )j" + descriptors + "}}");
        g_option_store.OverrideOption("-signer", std::string{"python3 "} + QUENDAL_TEST_SIGNER + " --scenario=" +
                                                     (m_dir.path() / "scenario.json").string());
    }

    // Puts a path behind the public master key of a numbered seed. The path must be unhardened,
    // because a public key cannot derive hardened steps.
    static std::string Account(unsigned char seed, const std::string& path)
    {
        return FormatExtPubKey(test::MasterKey(seed).ToPublic()) + path;
    }

    // Looks at both memory and database, since a failed setup could leave a manager in the one or
    // a record in the other.
    void ExpectNothingStored() const
    {
        EXPECT_TRUE(m_wallet->m_spk_managers.empty());
        EXPECT_TRUE(m_wallet->ActiveScriptPubKeyMans().empty());
        EXPECT_TRUE(m_wallet->IsWalletFlagSet(WALLET_FLAG_BLANK));
        EXPECT_EQ(test::CountRecords(m_wallet->Database(), DBKeys::WALLETDESCRIPTOR), 0u);
        EXPECT_EQ(test::CountRecords(m_wallet->Database(), DBKeys::ACTIVEEXTERNALSPK), 0u);
        EXPECT_EQ(test::CountRecords(m_wallet->Database(), DBKeys::ACTIVEINTERNALSPK), 0u);
    }
};

} // namespace

TEST_F(SignerSetupTest, SignerDescriptorsBecomeActiveForTheirTypes)
{
    const std::string wpkh_receive{"wpkh(" + Account(1, "/0/*") + ")"};
    const std::string tr_receive{"tr(" + Account(2, "/0/*") + ")"};
    const std::string wpkh_change{"wpkh(" + Account(1, "/1/*") + ")"};
    // A raw script has no output type and is skipped.
    UseSigner(R"j({"receive": [")j" + wpkh_receive + R"j(", "raw(51)", ")j" + tr_receive + R"j("], "internal": [")j" +
              wpkh_change + R"j("]})j");
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        m_wallet->SetupDescriptorScriptPubKeyMans();
    }
    // The reply holds four descriptors, of which the raw one is skipped.
    EXPECT_EQ(m_wallet->m_spk_managers.size(), 3u);
    const auto text_of{[&](OutputType type, bool internal) {
        // The cast yields null both for a missing manager and for one of another kind. Either way
        // the text becomes "(none)", and the comparison fails without a crash.
        auto* spkm{dynamic_cast<ExternalSignerScriptPubKeyMan*>(m_wallet->ActiveScriptPubKeyManFor(type, internal))};
        return spkm ? WithoutChecksum(PublicText(*spkm)) : std::string{"(none)"};
    }};
    EXPECT_EQ(text_of(OutputType::BECH32, false), wpkh_receive);
    EXPECT_EQ(text_of(OutputType::BECH32M, false), tr_receive);
    EXPECT_EQ(text_of(OutputType::BECH32, true), wpkh_change);
    // The reply had no taproot descriptor for change, so that place stays empty and is not filled
    // from the receiving one.
    EXPECT_EQ(m_wallet->ActiveScriptPubKeyManFor(OutputType::BECH32M, true), nullptr);
    EXPECT_EQ(test::CountRecords(m_wallet->Database(), DBKeys::WALLETDESCRIPTOR), 3u);
    EXPECT_FALSE(m_wallet->IsWalletFlagSet(WALLET_FLAG_BLANK));
    EXPECT_TRUE(m_wallet->NewReceiveDestination(OutputType::BECH32, ""));
}

TEST_F(SignerSetupTest, UnusableRepliesLeaveNothingStored)
{
    // Carries its own quotes, ready to be placed in a JSON array.
    const std::string good{"\"wpkh(" + Account(1, "/0/*") + ")\""};
    FlatSigningProvider keys;
    std::string parse_error;
    // Lets the parser supply its own error text, so the expected message below follows the
    // parser's wording.
    EXPECT_TRUE(ParseDescriptorString("wpkh(nonsense)", keys, parse_error, false).empty());
    struct Case {
        std::string reply;
        std::string error;
    };
    const std::vector<Case> cases{
        {R"j(["not", "an", "object"])j", "SetupDescriptorScriptPubKeyMans: Unexpected result"},
        {R"j({"receive": "wpkh()", "internal": []})j", "SetupDescriptorScriptPubKeyMans: Unexpected result"},
        // The receiving chain is fine; the change chain is not an array.
        {R"j({"receive": [)j" + good + R"j(], "internal": {}})j", "SetupDescriptorScriptPubKeyMans: Unexpected result"},
        {R"j({"receive": [)j" + good + R"j(], "internal": ["wpkh(nonsense)"]})j",
         "SetupDescriptorScriptPubKeyMans: Invalid descriptor \"wpkh(nonsense)\" (" + parse_error + ")"},
    };
    // One wallet serves all cases, so each setup also starts from what the failures before it left
    // behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        UseSigner(c.reply);
        try {
            m_wallet->SetupDescriptorScriptPubKeyMans();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, c.error);
        }
        ExpectNothingStored();
    }
}

TEST_F(SignerSetupTest, MissingOrHungSignerFailsWithTheRunnersError)
{
    g_option_store.OverrideOption("-signer", "");
    try {
        m_wallet->SetupDescriptorScriptPubKeyMans();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "restart quendald with -signer=<cmd>");
    }
    ExpectNothingStored();

    // The reply would be well formed, but it comes after 30 seconds, while the setup below waits
    // 500 ms.
    UseSigner(R"j({"receive": [], "internal": []})j", /*sleep=*/30);
    const auto start{std::chrono::steady_clock::now()};
    try {
        m_wallet->SetupDescriptorScriptPubKeyMans(500ms);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string{e.what()}.find("timed out"), std::string::npos) << e.what();
    }
    // The limit lies below the 30 seconds of sleep, so it holds only if the wait was really cut
    // short, and far above 500 ms to leave room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ExpectNothingStored();
}
