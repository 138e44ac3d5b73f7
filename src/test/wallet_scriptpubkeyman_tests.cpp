#include <wallet/scriptpubkeyman.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <message.h>
#include <psbt.h>
#include <script/descriptor.h>
#include <script/script_template.h>
#include <test/util/args_test_util.h>
#include <test/util/bip32_vectors.h>
#include <test/util/hexbytes.h>
#include <test/util/key_context.h>
#include <test/util/range_bound.h>
#include <test/util/spend_fixture.h>
#include <test/util/wallet_db_test_util.h>
#include <test/util/wallet_storage.h>
#include <tinyformat/tinyformat.h>
#include <util/time.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;
using test::TestWalletStorage;

namespace {

constexpr uint32_t H{0x80000000};
const SecureText PASSPHRASE{"correct horse"};

//! The manager with its protected state in view.
class TestSpkm : public DescriptorScriptPubKeyMan
{
public:
    using DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan;
    int32_t MaxCachedIndex() const { return m_max_cached_index; }
    const WalletDescriptor& Descriptor() const { return m_wallet_descriptor; }
    WalletDescriptor& MutableDescriptor() { return m_wallet_descriptor; }
    size_t ScriptCount() const { return m_script_indexes.size(); }
    size_t PubKeyCount() const { return m_pubkey_indexes.size(); }
    size_t ProviderCacheSize() const { return m_provider_cache.size(); }
    size_t PlainKeyCount() const { return m_plain_keys.size(); }
    size_t EncryptedKeyCount() const { return m_encrypted_keys.size(); }
    std::map<CScript, int32_t, ScriptLess> ScriptIndexes() const { return {m_script_indexes.begin(), m_script_indexes.end()}; }
    const std::map<CPubKey, int32_t>& PubKeyIndexes() const { return m_pubkey_indexes; }
    std::optional<int32_t> IndexOf(const CScript& script) const
    {
        const auto it{m_script_indexes.find(script)};
        return it == m_script_indexes.end() ? std::nullopt : std::optional{it->second};
    }
};

CExtPrivKey MasterFromSeed(const std::string& hex)
{
    CExtPrivKey master;
    master.FromSeed(test::FromHex(hex));
    return master;
}

CExtPrivKey TestMaster() { return MasterFromSeed(test::BIP32_SEEDS[0]); }

//! A descriptor parsed from text, with the private keys it names.
struct ParsedDescriptor {
    WalletDescriptor wd;
    std::vector<CKey> keys;
};

ParsedDescriptor Parse(const std::string& text, int32_t begin = 0, int32_t end = 0, int32_t next = 0)
{
    FlatSigningProvider provider;
    std::string error;
    auto parsed{ParseDescriptorString(text, provider, error, /*require_checksum=*/false)};
    if (parsed.empty()) throw std::runtime_error("bad test descriptor " + text + ": " + error);
    ParsedDescriptor out{WalletDescriptor{std::move(parsed[0]), 1700000000, begin, end, next}, {}};
    for (const auto& [id, key] : provider.keys) out.keys.push_back(key);
    return out;
}

bool Contains(const std::vector<uint8_t>& haystack, std::span<const unsigned char> needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

std::string Text(const util::Result<AddressDestination>& r) { return util::ResultErrorText(r).source_text; }

class SpkmTest : public test::KeyContextTest
{
protected:
    ScratchDirectory m_dir{"spkm"};
    std::unique_ptr<TestWalletStorage> m_storage;

    void SetUp() override
    {
        SelectChainParams(ChainKind::REGTEST);
        SetMockTime(std::chrono::seconds{1800000000});
        m_storage = std::make_unique<TestWalletStorage>(m_dir.path() / "w");
    }
    void TearDown() override
    {
        m_storage.reset();
        SetMockTime(std::chrono::seconds{0});
        SelectChainParams(ChainKind::REGTEST);
    }

    //! A generated manager of type over the test master key.
    std::unique_ptr<TestSpkm> Generated(OutputType type, bool internal = false, int64_t lookahead = 10,
                                        TestWalletStorage* storage = nullptr)
    {
        TestWalletStorage& s{storage ? *storage : *m_storage};
        auto spkm{std::make_unique<TestSpkm>(s, lookahead)};
        WalletBatch batch{s.Database()};
        EXPECT_TRUE(spkm->SetupDescriptorGeneration(batch, TestMaster(), type, internal));
        return spkm;
    }

    //! A manager over an imported descriptor, its private keys stored and its window filled.
    std::unique_ptr<TestSpkm> Imported(const std::string& text, int64_t lookahead = 10)
    {
        ParsedDescriptor parsed{Parse(text)};
        auto spkm{std::make_unique<TestSpkm>(*m_storage, parsed.wd, lookahead)};
        for (const CKey& key : parsed.keys) spkm->AddDescriptorKey(key, key.DerivePubKey());
        EXPECT_TRUE(spkm->TopUpKeypool());
        return spkm;
    }

    //! The script the manager produces at index, from its own descriptor.
    static CScript ScriptAt(const TestSpkm& spkm, int32_t index)
    {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        EXPECT_TRUE(spkm.Descriptor().descriptor->ExpandUsingCache(index, spkm.Descriptor().cache, scripts, out));
        return scripts.at(0);
    }
};

// ---- Default descriptors and generation ----

TEST_F(SpkmTest, DefaultDescriptorTextsFollowTypeChainAndNetwork)
{
    struct Case {
        ChainKind chain;
        OutputType type;
        bool internal;
        std::string form; // X stands for the master extended public key
    };
    const std::vector<Case> cases{
        {ChainKind::MAIN, OutputType::LEGACY, false, "pkh(X/44h/0h/0h/0/*)"},
        {ChainKind::MAIN, OutputType::P2SH_SEGWIT, false, "sh(wpkh(X/49h/0h/0h/0/*))"},
        {ChainKind::MAIN, OutputType::BECH32, false, "wpkh(X/84h/0h/0h/0/*)"},
        {ChainKind::MAIN, OutputType::BECH32M, false, "tr(X/86h/0h/0h/0/*)"},
        {ChainKind::MAIN, OutputType::LEGACY, true, "pkh(X/44h/0h/0h/1/*)"},
        {ChainKind::MAIN, OutputType::P2SH_SEGWIT, true, "sh(wpkh(X/49h/0h/0h/1/*))"},
        {ChainKind::MAIN, OutputType::BECH32, true, "wpkh(X/84h/0h/0h/1/*)"},
        {ChainKind::MAIN, OutputType::BECH32M, true, "tr(X/86h/0h/0h/1/*)"},
        {ChainKind::REGTEST, OutputType::LEGACY, false, "pkh(X/44h/1h/0h/0/*)"},
        {ChainKind::REGTEST, OutputType::P2SH_SEGWIT, true, "sh(wpkh(X/49h/1h/0h/1/*))"},
        {ChainKind::TESTNET4, OutputType::BECH32, false, "wpkh(X/84h/1h/0h/0/*)"},
        {ChainKind::SIGNET, OutputType::BECH32M, true, "tr(X/86h/1h/0h/1/*)"},
    };
    for (const Case& c : cases) {
        SelectChainParams(c.chain);
        const CExtPubKey xpub{TestMaster().ToPublic()};
        const WalletDescriptor wd{MakeDefaultDescriptor(xpub, c.type, c.internal)};
        std::string expected{c.form};
        expected.replace(expected.find('X'), 1, FormatExtPubKey(xpub));
        SCOPED_TRACE(expected);
        EXPECT_EQ(wd.descriptor->ToText(), AppendDescriptorChecksum(expected));
        EXPECT_EQ(wd.descriptor_id, DescriptorHashId(*wd.descriptor));
        EXPECT_EQ(wd.created_at, 1800000000u);
        EXPECT_EQ(wd.range_begin, 0);
        EXPECT_EQ(wd.range_end, 0);
        EXPECT_EQ(wd.next_index, 0);
        EXPECT_TRUE(wd.cache.ParentXpubs().empty());
    }
    SelectChainParams(ChainKind::MAIN);
    EXPECT_TRUE(FormatExtPubKey(TestMaster().ToPublic()) == test::BIP32_MASTER_XPUB);
}

//! The address of index i on the chain of type, derived step by step from the seed.
class OwnDerivation
{
public:
    OwnDerivation(const CExtPrivKey& master, OutputType type, bool main, bool internal) : m_type{type}
    {
        const uint32_t purpose{type == OutputType::LEGACY        ? 44u
                               : type == OutputType::P2SH_SEGWIT ? 49u
                               : type == OutputType::BECH32      ? 84u
                                                                 : 86u};
        CExtPrivKey k{master};
        for (const uint32_t step : {purpose | H, (main ? 0u : 1u) | H, 0u | H, internal ? 1u : 0u}) {
            CExtPrivKey child;
            EXPECT_TRUE(k.DeriveChild(child, step));
            k = child;
        }
        m_chain = k.ToPublic();
    }

    std::string Address(uint32_t i) const
    {
        CExtPubKey child;
        EXPECT_TRUE(m_chain.DeriveChild(child, i));
        const CPubKey& pub{child.pubkey};
        switch (m_type) {
        case OutputType::LEGACY: return FormatAddress(PKHash(pub));
        case OutputType::P2SH_SEGWIT: return FormatAddress(ScriptHash(ScriptForDestination(WitnessV0KeyHash(pub))));
        case OutputType::BECH32: return FormatAddress(WitnessV0KeyHash(pub));
        default: return FormatAddress(WitnessV1Taproot(XOnlyPubKey(pub).ApplyTapTweak(nullptr)->first));
        }
    }

private:
    OutputType m_type;
    CExtPubKey m_chain;
};

TEST_F(SpkmTest, FirstThousandAddressesOfEveryTemplateMatchOwnDerivation)
{
    int n{0};
    for (const ChainKind chain : {ChainKind::MAIN, ChainKind::REGTEST}) {
        SelectChainParams(chain);
        for (const std::string& seed : test::BIP32_SEEDS) {
            const CExtPrivKey master{MasterFromSeed(seed)};
            TestWalletStorage storage{m_dir.path() / ("seed" + std::to_string(n++))};
            for (const bool internal : {false, true}) {
                for (const OutputType type : OUTPUT_TYPES) {
                    SCOPED_TRACE(testing::Message() << "chain " << static_cast<int>(chain) << " seed " << seed << " type "
                                                    << OutputTypeName(type) << " internal " << internal);
                    TestSpkm spkm{storage, 1000};
                    {
                        WalletBatch batch{storage.Database()};
                        ASSERT_TRUE(batch.TxnBegin());
                        ASSERT_TRUE(spkm.SetupDescriptorGeneration(batch, master, type, internal));
                        ASSERT_TRUE(batch.TxnCommit());
                    }
                    const OwnDerivation own{master, type, chain == ChainKind::MAIN, internal};
                    for (uint32_t i = 0; i < 1000; ++i) {
                        const auto dest{spkm.GetNewDestination(type)};
                        ASSERT_TRUE(dest) << Text(dest);
                        ASSERT_EQ(FormatAddress(*dest), own.Address(i)) << "index " << i;
                    }
                }
            }
        }
    }
}

TEST_F(SpkmTest, GenerationStoresDescriptorMasterKeyAndWindow)
{
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        TestWalletStorage storage{m_dir.path() / (encrypted ? "enc" : "plain")};
        if (encrypted) storage.AddMasterKey(PASSPHRASE);
        const auto spkm{Generated(OutputType::BECH32, false, 25, &storage)};

        EXPECT_EQ(storage.CountRecords(DBKeys::WALLETDESCRIPTOR), 1u);
        EXPECT_EQ(storage.CountRecords(DBKeys::WALLETDESCRIPTORKEY), encrypted ? 0u : 1u);
        EXPECT_EQ(storage.CountRecords(DBKeys::WALLETDESCRIPTORCKEY), encrypted ? 1u : 0u);
        EXPECT_GT(storage.CountRecords(DBKeys::WALLETDESCRIPTORCACHE), 0u);
        EXPECT_EQ(spkm->Descriptor().range_end, 25);
        EXPECT_EQ(spkm->MaxCachedIndex(), 24);
        EXPECT_EQ(spkm->ScriptCount(), 25u);
        EXPECT_EQ(storage.IndexedScripts(), 25u);
        EXPECT_EQ(storage.OwnersOf(ScriptAt(*spkm, 24)), std::set<ScriptPubKeyMan*>{spkm.get()});
        EXPECT_FALSE(storage.IsWalletFlagSet(WALLET_FLAG_BLANK));
        EXPECT_EQ(spkm->HasEncryptedKeys(), encrypted);

        WalletBatch batch{storage.Database()};
        EXPECT_FALSE(spkm->SetupDescriptorGeneration(batch, MasterFromSeed(test::BIP32_SEEDS[1]), OutputType::BECH32, false));
        EXPECT_EQ(spkm->PlainKeyCount() + spkm->EncryptedKeyCount(), 1u);
    }
}

TEST_F(SpkmTest, DescriptorStringsPublicNormalizedAndPrivate)
{
    const auto spkm{Generated(OutputType::BECH32)};
    const CExtPrivKey master{TestMaster()};
    std::string pub_text, priv_text;
    ASSERT_TRUE(spkm->GetDescriptorString(pub_text, false));
    ASSERT_TRUE(spkm->GetDescriptorString(priv_text, true));

    CExtPrivKey account{master};
    for (const uint32_t step : {84 | H, 1 | H, 0 | H}) {
        CExtPrivKey child;
        ASSERT_TRUE(account.DeriveChild(child, step));
        account = child;
    }
    const CKeyID master_id{master.key.DerivePubKey().GetID()};
    const std::string fpr{BytesToHex(std::span{master_id.begin(), 4})};
    EXPECT_EQ(pub_text, AppendDescriptorChecksum("wpkh([" + fpr + "/84h/1h/0h]" + FormatExtPubKey(account.ToPublic()) + "/0/*)"));
    EXPECT_EQ(priv_text, AppendDescriptorChecksum("wpkh(" + FormatExtPrivKey(master) + "/84h/1h/0h/0/*)"));
}

// ---- The derivation window and addresses ----

TEST_F(SpkmTest, WindowGrowsOnlyPastTheLookAhead)
{
    const auto spkm{Generated(OutputType::BECH32, false, 1000)};
    EXPECT_EQ(spkm->Descriptor().range_end, 1000);
    EXPECT_EQ(spkm->MaxCachedIndex(), 999);
    EXPECT_EQ(spkm->KeypoolRemaining(), 1000u);

    ASSERT_TRUE(spkm->GetNewDestination(OutputType::BECH32));
    EXPECT_EQ(spkm->Descriptor().range_end, 1000);
    ASSERT_TRUE(spkm->GetNewDestination(OutputType::BECH32));
    EXPECT_EQ(spkm->Descriptor().range_end, 1001);
    EXPECT_EQ(spkm->MaxCachedIndex(), 1000);
    EXPECT_EQ(spkm->Descriptor().next_index, 2);
    EXPECT_EQ(spkm->KeypoolRemaining(), 999u);
}

TEST_F(SpkmTest, TopUpWithinTheWindowDerivesNothingYetWritesAndNotifies)
{
    const auto spkm{Generated(OutputType::BECH32, false, 1000)};
    spkm->MutableDescriptor().next_index = 10;
    int notified{0};
    spkm->NotifyAddressesAvailable.connect([&] { ++notified; });
    const int calls_before{m_storage->TopUpCalls()};
    ASSERT_TRUE(WalletBatch{m_storage->Database()}.EraseRecordTypes({DBKeys::WALLETDESCRIPTOR}));

    ASSERT_TRUE(spkm->TopUpKeypool(5));
    EXPECT_EQ(spkm->Descriptor().range_end, 1000);
    EXPECT_EQ(spkm->ScriptCount(), 1000u);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(m_storage->TopUpCalls(), calls_before + 1);
    EXPECT_EQ(m_storage->CountRecords(DBKeys::WALLETDESCRIPTOR), 1u);
}

TEST_F(SpkmTest, NonRangedDescriptorHasOneIndexAndHandsOutNothing)
{
    const CKey key{test::KeyFromByte(7)};
    const auto spkm{Imported("wpkh(" + FormatWifKey(key) + ")")};
    EXPECT_EQ(spkm->Descriptor().range_begin, 0);
    EXPECT_EQ(spkm->Descriptor().range_end, 1);
    EXPECT_EQ(spkm->MaxCachedIndex(), 0);
    EXPECT_EQ(spkm->ScriptCount(), 1u);
    EXPECT_TRUE(spkm->IsMine(ScriptForDestination(WitnessV0KeyHash(key.DerivePubKey()))));
    EXPECT_FALSE(spkm->IsHDCapable());
    EXPECT_FALSE(spkm->CanHandOutAddresses());
    EXPECT_EQ(Text(spkm->GetNewDestination(OutputType::BECH32)), "No addresses available");
}

TEST_F(SpkmTest, NewDestinationOfAnotherTypeIsAnInternalError)
{
    const auto spkm{Generated(OutputType::BECH32)};
    try {
        spkm->GetNewDestination(OutputType::LEGACY);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GetNewDestination: Types are inconsistent. Stored type does not match type of newly generated address");
    }
}

TEST_F(SpkmTest, LockedWalletWithHardenedRangeRunsOutAtTheWindowEnd)
{
    m_storage->AddMasterKey(PASSPHRASE);
    const auto spkm{Imported("wpkh(" + FormatExtPrivKey(TestMaster()) + "/0h/*h)", 3)};
    EXPECT_TRUE(spkm->HasEncryptedKeys());
    m_storage->Lock();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(spkm->GetNewDestination(OutputType::BECH32)) << i;
    EXPECT_EQ(Text(spkm->GetNewDestination(OutputType::BECH32)), "Error: Keypool ran out, please call keypoolrefill first");
    EXPECT_FALSE(spkm->TopUpKeypool());

    ASSERT_TRUE(m_storage->Unlock(PASSPHRASE));
    EXPECT_TRUE(spkm->GetNewDestination(OutputType::BECH32));
    EXPECT_EQ(spkm->Descriptor().next_index, 4);
}

TEST_F(SpkmTest, ReservationsReturnOnlyTheLastIndex)
{
    const auto spkm{Generated(OutputType::BECH32)};
    int64_t first{-1}, second{-1};
    const auto a{spkm->ReserveDestination(OutputType::BECH32, false, first)};
    const auto b{spkm->ReserveDestination(OutputType::BECH32, false, second)};
    ASSERT_TRUE(a && b);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    int notified{0};
    spkm->NotifyAddressesAvailable.connect([&] { ++notified; });

    ASSERT_TRUE(WalletBatch{m_storage->Database()}.EraseRecordTypes({DBKeys::WALLETDESCRIPTOR}));
    spkm->ReturnReservedDestination(first, false, *a);
    EXPECT_EQ(spkm->Descriptor().next_index, 2);
    EXPECT_EQ(m_storage->CountRecords(DBKeys::WALLETDESCRIPTOR), 1u);
    spkm->ReturnReservedDestination(second, false, *b);
    EXPECT_EQ(spkm->Descriptor().next_index, 1);
    EXPECT_EQ(notified, 2);

    int64_t again{-1};
    const auto c{spkm->ReserveDestination(OutputType::BECH32, false, again)};
    EXPECT_EQ(again, 1);
    EXPECT_TRUE(*c == *b);
}

TEST_F(SpkmTest, MarkUnusedAddressesHandsOutEverythingUpToTheUsedScript)
{
    const auto spkm{Generated(OutputType::BECH32, false, 10)};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(spkm->GetNewDestination(OutputType::BECH32));

    const auto used{spkm->MarkUnusedAddresses(ScriptAt(*spkm, 7))};
    ASSERT_EQ(used.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        AddressDestination expected;
        ASSERT_TRUE(ScriptToDestination(ScriptAt(*spkm, 3 + i), expected));
        EXPECT_TRUE(used[i].dest == expected) << i;
        EXPECT_FALSE(used[i].internal.has_value());
    }
    EXPECT_EQ(spkm->Descriptor().next_index, 8);
    EXPECT_EQ(spkm->Descriptor().range_end, 18);

    // An earlier script moves nothing but still tops up.
    spkm->MutableDescriptor().next_index = 12;
    EXPECT_TRUE(spkm->MarkUnusedAddresses(ScriptAt(*spkm, 2)).empty());
    EXPECT_EQ(spkm->Descriptor().next_index, 12);
    EXPECT_EQ(spkm->Descriptor().range_end, 22);
    EXPECT_TRUE(spkm->MarkUnusedAddresses(CScript() << OP_TRUE).empty());
    EXPECT_EQ(spkm->Descriptor().range_end, 22);
}

TEST_F(SpkmTest, MarkUnusedAddressesBesideNewDestinationsHandsOutEachIndexOnce)
{
    const auto spkm{Generated(OutputType::BECH32, false, 20)};
    std::vector<CScript> scripts;
    {
        // The same scripts, derived without the manager.
        std::string pub_text;
        ASSERT_TRUE(spkm->GetDescriptorString(pub_text, false));
        const ParsedDescriptor copy{Parse(pub_text)};
        for (int i = 0; i < 600; ++i) {
            std::vector<CScript> out;
            FlatSigningProvider unused;
            ASSERT_TRUE(copy.wd.descriptor->ExpandAt(i, DUMMY_SIGNING_PROVIDER, out, unused));
            scripts.push_back(out.at(0));
        }
    }

    constexpr int PER_THREAD{120};
    std::vector<std::vector<AddressDestination>> handed(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                const auto dest{spkm->GetNewDestination(OutputType::BECH32)};
                if (dest) handed[t].push_back(*dest);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 5; i < 300; i += 5) {
            for (const UsedDestination& used : spkm->MarkUnusedAddresses(scripts[i])) handed[2].push_back(used.dest);
        }
    });
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(handed[0].size() + handed[1].size(), 2u * PER_THREAD);
    std::set<std::string> all;
    size_t total{0};
    for (const auto& list : handed) {
        for (const AddressDestination& dest : list) {
            all.insert(FormatAddress(dest));
            ++total;
        }
    }
    EXPECT_EQ(all.size(), total) << "an address was handed out twice";
    const int32_t next{spkm->Descriptor().next_index};
    ASSERT_EQ(static_cast<size_t>(next), total);
    std::set<std::string> expected;
    for (int32_t i = 0; i < next; ++i) {
        AddressDestination dest;
        ASSERT_TRUE(ScriptToDestination(scripts.at(i), dest));
        expected.insert(FormatAddress(dest));
    }
    EXPECT_EQ(all, expected);
    EXPECT_EQ(spkm->Descriptor().range_end - 1, spkm->MaxCachedIndex());
    EXPECT_GE(spkm->Descriptor().range_end, next + 20 - 1);
}

// ---- Loading ----

TEST_F(SpkmTest, LoadedCacheGivesTheSameScriptsWithoutKeys)
{
    const auto spkm{Generated(OutputType::BECH32M, false, 30)};
    TestSpkm loaded{*m_storage, spkm->Descriptor(), 30};
    loaded.LoadDescriptorCache(spkm->Descriptor().cache);
    EXPECT_EQ(loaded.AllScriptPubKeys(), spkm->AllScriptPubKeys());
    EXPECT_EQ(loaded.MaxCachedIndex(), 29);
    EXPECT_EQ(loaded.PubKeyCount(), spkm->PubKeyCount());
    EXPECT_FALSE(loaded.HasPrivateKeys());
    EXPECT_EQ(loaded.ScriptPubKeysFrom(25).size(), 5u);
    EXPECT_EQ(loaded.CachedRangeEnd(), 30);
}

TEST_F(SpkmTest, LoadingRefusesRepeatedScriptsUnexpandableIndexesAndMixedKeys)
{
    const CKey key{test::KeyFromByte(3)};
    {
        // A fixed key gives the same script at every index.
        ParsedDescriptor parsed{Parse("wpkh(" + BytesToHex(key.DerivePubKey().AsBytes()) + ")", 0, 2)};
        TestSpkm spkm{*m_storage, parsed.wd, 10};
        try {
            spkm.LoadDescriptorCache(parsed.wd.cache);
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Error: Already loaded script at index 1 as being at index 0");
        }
    }
    {
        // A ranged descriptor whose extended key is not in the cache.
        ParsedDescriptor parsed{Parse("wpkh(" + FormatExtPubKey(TestMaster().ToPublic()) + "/0/*)", 0, 3)};
        TestSpkm spkm{*m_storage, parsed.wd, 10};
        try {
            spkm.LoadDescriptorCache(DescriptorCache{});
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Error: Unable to expand wallet descriptor from cache");
        }
    }
    TestSpkm spkm{*m_storage, Parse("wpkh(" + BytesToHex(key.DerivePubKey().AsBytes()) + ")").wd, 10};
    EXPECT_TRUE(spkm.LoadPlainKey(key.DerivePubKey().GetID(), key));
    EXPECT_FALSE(spkm.LoadEncryptedKey(key.DerivePubKey().GetID(), key.DerivePubKey(), {1, 2, 3}));
    EXPECT_EQ(spkm.EncryptedKeyCount(), 0u);
}

// A cached key its descriptor does not derive is rebuilt from the private
// key, so that the manager holds the descriptor's own scripts; without the
// key (an encrypted wallet loads locked) it is a load error.
TEST_F(SpkmTest, LoadingRebuildsACachedKeyItsDescriptorDoesNotDerive)
{
    const auto generated{Generated(OutputType::BECH32, /*internal=*/true, 20)};
    const WalletDescriptor& wd{generated->Descriptor()};
    DescriptorCache damaged{wd.cache};
    CExtPubKey parent;
    ASSERT_TRUE(damaged.FindParentXpub(0, parent));
    parent.chaincode.data()[3] ^= 0x10;
    damaged.StoreParentXpub(0, parent);

    TestSpkm loaded{*m_storage, wd, 20};
    loaded.LoadPlainKey(TestMaster().key.DerivePubKey().GetID(), TestMaster().key);
    loaded.LoadDescriptorCache(damaged);
    EXPECT_EQ(loaded.AllScriptPubKeys(), generated->AllScriptPubKeys());
    EXPECT_TRUE(loaded.Descriptor().cache == wd.cache);

    TestSpkm without_key{*m_storage, wd, 20};
    try {
        without_key.LoadDescriptorCache(damaged);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string{e.what()}.find("cannot be settled without its private keys"), std::string::npos) << e.what();
    }
    EXPECT_EQ(without_key.ScriptCount(), 0u);
}

//! What loading wd must give: each index expanded on its own, in order.
struct IndexMaps {
    std::map<CScript, int32_t, ScriptLess> scripts;
    std::map<CPubKey, int32_t> pubkeys;
};

IndexMaps ExpandEachIndex(const WalletDescriptor& wd)
{
    IndexMaps maps;
    for (int32_t i = wd.range_begin; i < wd.range_end; ++i) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        EXPECT_TRUE(wd.descriptor->ExpandUsingCache(i, wd.cache, scripts, out)) << i;
        for (const CScript& script : scripts) maps.scripts.emplace(script, i);
        for (const auto& [id, pubkey] : out.pubkeys) maps.pubkeys.emplace(pubkey, i);
    }
    return maps;
}

//! wd as the load's first reading sees it: parsed again from its text.
WalletDescriptor Reparsed(const WalletDescriptor& wd)
{
    WalletDescriptor copy{Parse(wd.descriptor->ToText(), wd.range_begin, wd.range_end, wd.next_index).wd};
    copy.cache = wd.cache;
    return copy;
}

// Many ranges of every kind expanded at once across threads give each
// manager exactly the maps of expanding its indexes one by one, also for a
// range queued with another cache (which expands itself) or not queued.
TEST_F(SpkmTest, RangesExpandedAheadGiveTheMapsOfEachIndexAlone)
{
    std::vector<std::unique_ptr<TestSpkm>> sources;
    const int64_t sizes[]{1, 49, 50, 97, 130, 3, 200, 48};
    size_t n{0};
    for (const OutputType type : OUTPUT_TYPES) {
        for (const bool internal : {false, true}) sources.push_back(Generated(type, internal, sizes[n++ % std::size(sizes)]));
    }
    sources.push_back(Imported("wpkh(" + FormatExtPrivKey(TestMaster()) + "/0h/*h)", 60)); // every index cached
    sources.push_back(Imported("tr(" + FormatExtPrivKey(TestMaster()) + "/7/*,pk(" + FormatWifKey(test::KeyFromByte(4)) + "))", 70));
    sources.push_back(Imported("tr(" + FormatWifKey(test::KeyFromByte(5)) + ")"));

    CachedRangeExpansions ahead;
    for (size_t i = 0; i + 1 < sources.size(); ++i) {
        WalletDescriptor queued{Reparsed(sources[i]->Descriptor())};
        if (i == 2) queued.cache = DescriptorCache{}; // read differently: not to be taken
        ahead.Add(sources[i]->Descriptor().descriptor_id, std::move(queued));
    }
    ahead.Start();
    for (const auto& source : sources) {
        const WalletDescriptor& wd{source->Descriptor()};
        SCOPED_TRACE(wd.descriptor->ToText());
        TestSpkm loaded{*m_storage, wd, 10};
        loaded.LoadDescriptorCache(wd.cache, &ahead);
        const IndexMaps expected{ExpandEachIndex(wd)};
        EXPECT_EQ(loaded.ScriptIndexes(), expected.scripts);
        EXPECT_EQ(loaded.PubKeyIndexes(), expected.pubkeys);
        EXPECT_EQ(loaded.ScriptIndexes().size(), static_cast<size_t>(wd.range_end - wd.range_begin));
        EXPECT_EQ(loaded.MaxCachedIndex(), wd.range_end - 1);
        EXPECT_EQ(loaded.AllScriptPubKeys(), source->AllScriptPubKeys());
        // The wallet learns every script as this manager's.
        for (const CScript& script : loaded.AllScriptPubKeys()) {
            EXPECT_TRUE(m_storage->OwnersOf(script).contains(&loaded));
        }
    }
    EXPECT_FALSE(ahead.Take(sources[0]->Descriptor().descriptor_id, sources[0]->Descriptor())) << "taken once";
}

//! wd with the derived key of index pos dropped from its cache: a hardened
//! range then cannot expand that index.
WalletDescriptor WithoutDerivedKey(WalletDescriptor wd, uint32_t pos)
{
    DescriptorCache kept;
    for (const auto& [exp, derived] : wd.cache.DerivedXpubs()) {
        for (const auto& [at, xpub] : derived) {
            if (at != pos) kept.StoreDerivedXpub(exp, at, xpub);
        }
    }
    wd.cache = kept;
    return wd;
}

// An index that fails ahead fails the load at that index with the error of
// expanding it there, and the ranges queued after it still load.
TEST_F(SpkmTest, RangesExpandedAheadFailAsTheirOwnExpansionWould)
{
    const CKey key{test::KeyFromByte(3)};
    ParsedDescriptor fixed{Parse("wpkh(" + BytesToHex(key.DerivePubKey().AsBytes()) + ")", 0, 120)};
    const auto hardened{Imported("wpkh(" + FormatExtPrivKey(TestMaster()) + "/0h/*h)", 150)};
    // Index 100 lies in a worker's share; its cached key is dropped.
    const WalletDescriptor gap{WithoutDerivedKey(hardened->Descriptor(), 100)};
    const auto good{Generated(OutputType::BECH32, false, 90)};

    struct Case {
        const WalletDescriptor* wd;
        const char* error;
        int32_t recorded; // indexes recorded before the error
    };
    const Case cases[]{{&fixed.wd, "Error: Already loaded script at index 1 as being at index 0", 1},
                       {&gap, "Error: Unable to expand wallet descriptor from cache", 100},
                       {&good->Descriptor(), nullptr, 90}};
    CachedRangeExpansions ahead;
    for (const Case& c : cases) ahead.Add(c.wd->descriptor_id, Reparsed(*c.wd));
    ahead.Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wd->descriptor->ToText());
        for (CachedRangeExpansions* source : {&ahead, static_cast<CachedRangeExpansions*>(nullptr)}) {
            TestSpkm loaded{*m_storage, *c.wd, 10};
            try {
                loaded.LoadDescriptorCache(c.wd->cache, source);
                EXPECT_EQ(c.error, nullptr);
            } catch (const std::runtime_error& e) {
                ASSERT_NE(c.error, nullptr) << e.what();
                EXPECT_STREQ(e.what(), c.error);
            }
            EXPECT_EQ(loaded.MaxCachedIndex(), c.recorded - 1) << (source ? "ahead" : "alone");
        }
    }
}

// A wallet lists every manager it loads as an owner of each of its scripts,
// in load order for a script that several produce, and lists a manager whose
// range fails under none, whether the range was expanded ahead or alone.
TEST_F(SpkmTest, LoadedRangesListTheirManagersAsOwnersInLoadOrder)
{
    const std::string xprv{FormatExtPrivKey(TestMaster())};
    const auto wpkh{Imported("wpkh(" + xprv + "/0/*)", 60)};
    const auto combo{Imported("combo(" + xprv + "/0/*)", 80)}; // holds wpkh's scripts and pkh's
    const auto pkh{Imported("pkh(" + xprv + "/0/*)", 30)};
    // wpkh's first script at every index: index 1 fails once index 0 is recorded.
    std::vector<CScript> first_scripts;
    FlatSigningProvider first;
    ASSERT_TRUE(wpkh->Descriptor().descriptor->ExpandUsingCache(0, wpkh->Descriptor().cache, first_scripts, first));
    const ParsedDescriptor fixed{Parse("wpkh(" + BytesToHex(first.pubkeys.begin()->second.AsBytes()) + ")", 0, 2)};
    // Index 100's cached key is dropped: the range fails in a worker's share.
    const auto hardened{Imported("wpkh(" + xprv + "/0h/*h)", 150)};
    const WalletDescriptor gap{WithoutDerivedKey(hardened->Descriptor(), 100)};
    const auto unqueued{Imported("sh(wpkh(" + xprv + "/0/*))", 70)}; // queued with another cache
    const auto late{Imported("combo(" + xprv + "/1/*)", 90)};

    struct Load {
        const WalletDescriptor* wd;
        bool fails;
    };
    const Load loads[]{{&wpkh->Descriptor(), false}, {&combo->Descriptor(), false}, {&fixed.wd, true},
                       {&pkh->Descriptor(), false},  {&gap, true},                   {&unqueued->Descriptor(), false},
                       {&late->Descriptor(), false}};
    const auto hex{[](const CScript& script) { return BytesToHex(std::span<const uint8_t>{script.data(), script.size()}); }};
    // Each script's owners as their places in loads.
    std::map<std::string, std::vector<size_t>> expected;
    for (size_t n = 0; n < std::size(loads); ++n) {
        if (loads[n].fails) continue;
        for (const auto& [script, index] : ExpandEachIndex(*loads[n].wd).scripts) expected[hex(script)].push_back(n);
    }
    ASSERT_EQ(expected.at(hex(first_scripts.at(0))), (std::vector<size_t>{0, 1}));

    for (const bool queued : {true, false}) {
        SCOPED_TRACE(queued ? "ahead" : "alone");
        const fs::path dir{m_dir.path() / (queued ? "ahead" : "alone")};
        DatabaseOptions options;
        options.skip_disk_sync = true;
        CWallet wallet{nullptr, "owners", std::make_unique<SQLiteDatabase>(dir, dir / "wallet.dat", options)};
        CachedRangeExpansions ahead;
        if (queued) {
            for (const Load& load : loads) {
                WalletDescriptor copy{Reparsed(*load.wd)};
                if (load.wd == &unqueued->Descriptor()) copy.cache = DescriptorCache{};
                ahead.Add(load.wd->descriptor_id, std::move(copy));
            }
            ahead.Start();
        }
        std::vector<std::unique_ptr<TestSpkm>> managers;
        for (const Load& load : loads) {
            managers.push_back(std::make_unique<TestSpkm>(wallet, *load.wd, 10));
            try {
                managers.back()->LoadDescriptorCache(load.wd->cache, queued ? &ahead : nullptr);
                EXPECT_FALSE(load.fails) << load.wd->descriptor->ToText();
            } catch (const std::runtime_error& e) {
                EXPECT_TRUE(load.fails) << e.what();
            }
        }
        std::map<std::string, std::vector<size_t>> owners;
        MutexLockScope lock{wallet.cs_wallet};
        for (const auto& [script, spkms] : wallet.m_script_owner_cache) {
            for (const ScriptPubKeyMan* spkm : spkms) {
                const auto it{std::find_if(managers.begin(), managers.end(), [&](const auto& m) { return m.get() == spkm; })};
                ASSERT_NE(it, managers.end());
                owners[hex(script)].push_back(static_cast<size_t>(it - managers.begin()));
            }
        }
        EXPECT_EQ(owners, expected);
    }
}

// A range that begins past 0 holds no index below it: after its load a
// top-up goes on from its end, and a fresh manager (as an import with that
// range makes) starts at its begin.
TEST_F(SpkmTest, TopUpsDeriveOnlyIndexesOfTheRange)
{
    const auto source{Generated(OutputType::BECH32, false, 10)};
    WalletDescriptor wd{source->Descriptor()};
    wd.range_begin = wd.next_index = 50;
    wd.range_end = 80;
    TestSpkm loaded{*m_storage, wd, 40};
    loaded.LoadDescriptorCache(wd.cache);
    EXPECT_EQ(loaded.MaxCachedIndex(), 79);
    EXPECT_EQ(loaded.CachedRangeEnd(), 80);
    TestSpkm fresh{*m_storage, wd, 40};
    for (TestSpkm* spkm : {&loaded, &fresh}) {
        ASSERT_TRUE(spkm->TopUpKeypool());
        EXPECT_EQ(spkm->Descriptor().range_end, 90);
        EXPECT_EQ(spkm->MaxCachedIndex(), 89);
        EXPECT_EQ(spkm->ScriptCount(), 40u) << "indexes 50 to 89";
        EXPECT_FALSE(spkm->IndexOf(ScriptAt(*spkm, 49)));
        EXPECT_FALSE(spkm->IndexOf(ScriptAt(*spkm, 0)));
        EXPECT_EQ(spkm->IndexOf(ScriptAt(*spkm, 50)), 50);
    }
    EXPECT_EQ(loaded.ScriptPubKeysFrom(loaded.CachedRangeEnd() - 10).size(), 10u);

    // At the top of the index space the load and its top-up end at once.
    wd.range_begin = wd.next_index = 0x7ffffff0;
    wd.range_end = 0x7fffffff;
    TestSpkm high{*m_storage, wd, 1000};
    high.LoadDescriptorCache(wd.cache);
    ASSERT_EQ(high.CachedRangeEnd(), 0x7fffffff) << "a top-up would go on from here";
    ASSERT_TRUE(high.TopUpKeypool());
    EXPECT_EQ(high.ScriptCount(), 15u);
}

using test::BoundAbove;

// At the end of a range that cannot grow, the index space's or the bound's,
// only the range's addresses are handed out, each the wallet's, and then
// the key pool's error says why; the next index never passes the range,
// and a used address at the top marks the range used without stopping.
TEST_F(SpkmTest, AddressesEndWithTheRangeThatCannotGrow)
{
    constexpr int32_t TOP{0x7fffffff};
    const auto source{Generated(OutputType::BECH32, false, 10)};
    WalletDescriptor top{source->Descriptor()};
    top.range_begin = top.next_index = TOP - 3;
    top.range_end = TOP;
    struct Row {
        const char* name;
        OutputType type; // BECH32: the top range, else a generated range [0, 10) the bound keeps from growing
        bool mark_top_used_first;
        int handed_out;
        const char* error;
    };
    const Row rows[]{
        {"the index space", OutputType::BECH32, false, 3, "Error: Keypool ran out: the descriptor has no index left to hand out"},
        {"the index space, its top address seen in use", OutputType::BECH32, true, 0,
         "Error: Keypool ran out: the descriptor has no index left to hand out"},
        {"the bound", OutputType::LEGACY, false, 10,
         "Error: Keypool ran out, and it cannot grow: the ranges of the loaded wallets would hold"},
        {"the bound, its top address seen in use", OutputType::BECH32M, true, 0, "it cannot grow"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<TestSpkm> spkm;
        std::unique_ptr<BoundAbove> bound;
        if (row.type == OutputType::BECH32) {
            spkm = std::make_unique<TestSpkm>(*m_storage, top, 1000);
            spkm->LoadDescriptorCache(top.cache);
            spkm->LoadPlainKey(TestMaster().key.DerivePubKey().GetID(), TestMaster().key);
        } else {
            spkm = Generated(row.type, false, 10);
            bound = std::make_unique<BoundAbove>(0);
        }
        const int32_t end{spkm->Descriptor().range_end};
        if (row.mark_top_used_first) {
            EXPECT_EQ(spkm->MarkUnusedAddresses(ScriptAt(*spkm, end - 1)).size(),
                      static_cast<size_t>(end - spkm->Descriptor().range_begin));
            EXPECT_EQ(spkm->Descriptor().next_index, end);
        }
        for (int n = 0; n < row.handed_out; ++n) {
            const auto dest{spkm->GetNewDestination(row.type)};
            ASSERT_TRUE(dest) << n << ": " << Text(dest);
            EXPECT_TRUE(spkm->IsMine(ScriptForDestination(*dest))) << n;
        }
        for (int n = 0; n < 2; ++n) {
            const auto dest{spkm->GetNewDestination(row.type)};
            ASSERT_FALSE(dest) << "an address past the range";
            EXPECT_NE(Text(dest).find(row.error), std::string::npos) << Text(dest);
        }
        EXPECT_EQ(spkm->Descriptor().next_index, end);
        EXPECT_EQ(spkm->Descriptor().range_end, end);
        EXPECT_TRUE(spkm->MarkUnusedAddresses(ScriptAt(*spkm, end - 1)).empty());
        EXPECT_EQ(spkm->Descriptor().next_index, end);
    }
}

// Top-ups of every wallet draw on one bound: a range grows only while all
// the loaded ranges together stay within it, and a refused top-up says why;
// what a dropped manager held is free again.
TEST_F(SpkmTest, TopUpsOfAllWalletsShareOneBound)
{
    const BoundAbove bound{100};
    const uint64_t max{MaxRangeIndexes()};
    auto first{Generated(OutputType::BECH32, false, 10)};
    ASSERT_TRUE(first->TopUpKeypool(60));
    const auto second{Generated(OutputType::BECH32M, true, 10)};
    EXPECT_EQ(second->Descriptor().range_end, 10);
    EXPECT_FALSE(second->TopUpKeypool(50));
    EXPECT_EQ(second->Descriptor().range_end, 10);
    EXPECT_EQ(second->MaxCachedIndex(), 9) << "nothing derived";
    ASSERT_TRUE(second->TopUpRefusal());
    EXPECT_NE(second->TopUpRefusal()->find(strprintf("would hold %u indexes' worth of keys, more than the %u that this machine's memory can hold",
                                                     max + 10, max)),
              std::string::npos)
        << *second->TopUpRefusal();
    EXPECT_FALSE(first->TopUpRefusal());
    first.reset();
    ASSERT_TRUE(second->TopUpKeypool(50));
    EXPECT_EQ(second->Descriptor().range_end, 50);
    EXPECT_FALSE(second->TopUpRefusal());

    // A new manager whose key pool does not fit is an error, not an empty range.
    try {
        Generated(OutputType::LEGACY, false, 100);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string{e.what()}.find("The key pool of 100 addresses (-keypool) cannot be made: the ranges"),
                  std::string::npos)
            << e.what();
    }
}

// A call's budget is taken whole or not at all, a budget within it takes
// only what the reserve lacks, and what no top-up drew goes back at its end.
TEST(CallIndexBudgetTest, TakesAllOrNoneAndGivesBackWhatWasNotDrawn)
{
    const uint64_t base{HeldRangeIndexes()};
    const BoundAbove bound{100};
    IndexReserve reserve;
    HeldIndexes drawn;
    {
        const CallIndexBudget call{reserve, 60};
        ASSERT_TRUE(call.Taken());
        EXPECT_EQ(HeldRangeIndexes(), base + 60);
        IndexReserve other;
        const CallIndexBudget refused{other, 50};
        EXPECT_FALSE(refused.Taken());
        EXPECT_EQ(HeldRangeIndexes(), base + 60) << "a refused budget takes nothing";
        {
            const CallIndexBudget within{reserve, 70};
            ASSERT_TRUE(within.Taken());
            EXPECT_EQ(HeldRangeIndexes(), base + 70);
            reserve.Draw(45, drawn);
        }
        EXPECT_EQ(HeldRangeIndexes(), base + 60);
        reserve.Draw(100, drawn);
        EXPECT_EQ(drawn.Count(), 60u) << "no more than the reserve holds";
    }
    EXPECT_EQ(HeldRangeIndexes(), base + 60) << "what was drawn stays with its holder";
    ASSERT_TRUE(drawn.Resize(0));
    EXPECT_EQ(HeldRangeIndexes(), base);
}

// An index counts against the bound by what it holds at the peak of a load:
// one of a single key and script counts as one, and one of many keys or
// scripts at least what a node was measured to hold for it (VmHWM of a real
// node over the load of a wallet of one such range). A top-up of many-key
// indexes that would pass the bound is refused with nothing derived, though
// as many single-key indexes fit.
TEST_F(SpkmTest, IndexesCountWhatTheirKeysHold)
{
    const std::string xpub{FormatExtPubKey(TestMaster().ToPublic())};
    const auto keys{[&](int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += strprintf("%s%s/%d/*", i ? "," : "", xpub, i);
        return out;
    }};
    constexpr uint64_t GIB{uint64_t{1} << 30};
    const uint64_t per_index{GIB / MaxRangeIndexes(GIB)};
    const struct {
        std::string text;
        uint64_t measured; // bytes an index held at the peak of a load
    } rows[]{
        {"wpkh(" + keys(1) + ")", 502},
        {"tr(" + keys(1) + ")", 502},
        {"combo(" + keys(1) + ")", 1442},
        {"wsh(sortedmulti(2," + keys(20) + "))", 4381},
        {"tr(" + xpub + "/1000/*,multi_a(2," + keys(100) + "))", 26515},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const ParsedDescriptor parsed{Parse(row.text)};
        const uint64_t weight{RangeIndexWeight(*parsed.wd.descriptor)};
        EXPECT_GE(weight * per_index, row.measured);
        if (row.measured <= per_index) {
            EXPECT_EQ(weight, 1u) << "a single-key index counts as one";
        }
        EXPECT_EQ(RangeWeight(*parsed.wd.descriptor, 7), 7 * weight);
    }

    const BoundAbove bound{100};
    const auto single{Generated(OutputType::BECH32, false, 20)};
    EXPECT_EQ(single->Descriptor().range_end, 20);
    const ParsedDescriptor multi{Parse("wsh(sortedmulti(2," + keys(20) + "))")};
    const uint64_t weight{RangeIndexWeight(*multi.wd.descriptor)};
    ASSERT_GT(20 * weight, 80u);
    TestSpkm many{*m_storage, multi.wd, 20};
    EXPECT_FALSE(many.TopUpKeypool());
    EXPECT_EQ(many.MaxCachedIndex(), -1) << "nothing derived";
    ASSERT_TRUE(many.TopUpRefusal());
    EXPECT_NE(many.TopUpRefusal()->find(strprintf("would hold %u indexes' worth of keys", HeldRangeIndexes() + 20 * weight)),
              std::string::npos)
        << *many.TopUpRefusal();
    EXPECT_EQ(many.TopUpGrowth(0), 20 * weight);
    // What fits of it is taken by its weight.
    const uint64_t held{HeldRangeIndexes()};
    ASSERT_TRUE(many.TopUpKeypool(80 / weight));
    EXPECT_EQ(HeldRangeIndexes() - held, (80 / weight) * weight);
}

// A range is queued ahead only within a bound on the queued indexes, so that
// a huge one is not sized at once; one whose cache the load mends is dropped
// from the queue and freed instead of held beside its own expansion.
TEST_F(SpkmTest, RangesQueuedAheadStayWithinBoundsAndAreFreedWhenNotTaken)
{
    const auto source{Generated(OutputType::BECH32, true, 20)};
    WalletDescriptor huge{source->Descriptor()};
    huge.range_end = 0x7fffffff;
    {
        CachedRangeExpansions ahead;
        ahead.Add(huge.descriptor_id, Reparsed(huge));
        EXPECT_EQ(ahead.IndexCount(), 0u) << "left to its manager";
        ahead.Start();
        EXPECT_EQ(ahead.Take(huge.descriptor_id, huge), nullptr);
    }

    const WalletDescriptor& wd{source->Descriptor()};
    DescriptorCache damaged{wd.cache};
    CExtPubKey parent;
    ASSERT_TRUE(damaged.FindParentXpub(0, parent));
    parent.chaincode.data()[3] ^= 0x10;
    damaged.StoreParentXpub(0, parent);
    WalletDescriptor queued{Reparsed(wd)};
    queued.cache = damaged;
    CachedRangeExpansions ahead;
    ahead.Add(wd.descriptor_id, std::move(queued));
    ahead.Start();
    EXPECT_EQ(ahead.IndexCount(), 20u);
    TestSpkm loaded{*m_storage, wd, 20};
    loaded.LoadPlainKey(TestMaster().key.DerivePubKey().GetID(), TestMaster().key);
    loaded.LoadDescriptorCache(damaged, &ahead);
    EXPECT_EQ(loaded.AllScriptPubKeys(), source->AllScriptPubKeys());
    EXPECT_EQ(ahead.HeldIndexCount(), 0u) << "the stray cache's expansion is still held";
}

// What the load refuses of a range read from a file before anything is
// sized from it, and the edges that still load; a top-up stops short of
// the bound the load applies.
TEST_F(SpkmTest, LoadRefusesRangesTheCacheCannotBackOrMemoryCannotHold)
{
    const auto ranged{Generated(OutputType::BECH32, false, 10)};
    const auto hardened{Imported("wpkh(" + FormatExtPrivKey(TestMaster()) + "/0h/*h)", 60)};
    const WalletDescriptor holed{WithoutDerivedKey(hardened->Descriptor(), 10)};
    const ParsedDescriptor fixed{Parse("wpkh(" + BytesToHex(test::KeyFromByte(3).DerivePubKey().AsBytes()) + ")")};
    constexpr int32_t TOP{0x7fffffff};
    const uint64_t bound{MaxRangeIndexes()};
    ASSERT_LT(bound, uint64_t{TOP}) << "a machine of 600 GB or more";
    struct Row {
        const WalletDescriptor* wd;
        int32_t next, begin, end;
        uint64_t before; // indexes of the ranges read earlier
        uint64_t max;
        const char* fault; // part of the error, none when the range loads
    };
    const Row rows[]{
        {&ranged->Descriptor(), 0, 0, 10, 0, 10, nullptr},
        {&ranged->Descriptor(), 0, 0, 11, 0, 10, "takes the wallet's ranges to 11 indexes, more than the 10 that"},
        {&ranged->Descriptor(), 0, 0, 10, 1, 10, "to 11 indexes"},
        {&ranged->Descriptor(), 0, 0, 0, 10, 10, nullptr},
        {&ranged->Descriptor(), 7, 7, 7, 0, 10, nullptr},
        {&ranged->Descriptor(), TOP - 15, TOP - 15, TOP, 0, 15, nullptr},
        {&ranged->Descriptor(), 0, 0, TOP, 0, bound, "more than the"},
        {&ranged->Descriptor(), 0, -5, 10, 0, 100, "has an invalid range"},
        {&ranged->Descriptor(), 11, 0, 10, 0, 100, "has an invalid range"},
        {&fixed.wd, 0, 0, 1, 0, 100, nullptr},
        {&fixed.wd, 0, 0, 0, 0, 100, nullptr},
        {&fixed.wd, 0, 0, 2, 0, 100, "is not ranged but has a range of 2 indexes"},
        {&fixed.wd, 1, 1, 2, 0, 100, "is not ranged but has a range of 1 indexes"},
        {&fixed.wd, 0, 0, TOP, 0, bound, "is not ranged"},
        {&hardened->Descriptor(), 0, 0, 60, 0, 100, nullptr},
        {&hardened->Descriptor(), 0, 0, 61, 0, 100, "has a range of 61 indexes that its cache cannot back"},
        {&hardened->Descriptor(), 0, 0, TOP, 0, bound, "that its cache cannot back"},
        {&holed, 0, 0, 60, 0, 100, "has a range of 60 indexes that its cache cannot back"},
        {&holed, 20, 20, 60, 0, 100, nullptr},
    };
    for (const Row& row : rows) {
        WalletDescriptor wd{*row.wd};
        wd.next_index = row.next;
        wd.range_begin = row.begin;
        wd.range_end = row.end;
        SCOPED_TRACE(strprintf("%s [%d,%d) next %d", wd.descriptor->ToText(), row.begin, row.end, row.next));
        uint64_t indexes{row.before};
        const std::optional<std::string> fault{DescriptorRangeFault(wd.descriptor_id, wd, indexes, row.max)};
        if (!row.fault) {
            EXPECT_FALSE(fault) << *fault;
            EXPECT_EQ(indexes, row.before + static_cast<uint64_t>(row.end - row.begin));
            continue;
        }
        ASSERT_TRUE(fault);
        EXPECT_NE(fault->find(row.fault), std::string::npos) << *fault;
        EXPECT_NE(fault->find(wd.descriptor_id.ToHexString()), std::string::npos) << *fault;
    }

    // A wallet that handed out five million addresses loads on a machine of 3 GB.
    EXPECT_GE(MaxRangeIndexes(uint64_t{3} << 30), 5'000'000u);
    // The range a top-up to the top would make is one the load refuses.
    EXPECT_FALSE(ranged->TopUpKeypool(TOP));
    EXPECT_EQ(ranged->Descriptor().range_end, 10);
    EXPECT_EQ(ranged->MaxCachedIndex(), 9);
}

// A shutdown stops a long load between its steps, expanded alone or ahead,
// with nothing loaded; and a long top-up, with what it derived kept, so that
// the next top-up goes on from there.
TEST_F(SpkmTest, ShutdownStopsLongLoadsAndTopUps)
{
    const auto source{Generated(OutputType::BECH32, false, 10)};
    WalletDescriptor wd{source->Descriptor()};
    wd.range_end = 100'000;
    {
        m_storage->SetStopRequested(true);
        TestSpkm alone{*m_storage, wd, 10};
        EXPECT_THROW(alone.LoadDescriptorCache(wd.cache), LoadInterrupted);
        EXPECT_EQ(alone.ScriptCount(), 0u);
        EXPECT_EQ(alone.MaxCachedIndex(), -1);
        m_storage->SetStopRequested(false);
    }
    {
        // Asked a few times first: the workers stop midway.
        std::atomic<int> asked{0};
        CachedRangeExpansions ahead{[&] { return ++asked > 5; }};
        ahead.Add(wd.descriptor_id, Reparsed(wd));
        ahead.Start();
        TestSpkm queued{*m_storage, wd, 10};
        EXPECT_THROW(queued.LoadDescriptorCache(wd.cache, &ahead), LoadInterrupted);
        EXPECT_EQ(queued.ScriptCount(), 0u);
        EXPECT_TRUE(m_storage->OwnersOf(ScriptAt(queued, 50'000)).empty());
    }

    const auto spkm{Generated(OutputType::BECH32, /*internal=*/true, 10)};
    m_storage->SetStopRequested(true);
    EXPECT_FALSE(spkm->TopUpKeypool(1000));
    const int32_t derived{spkm->MaxCachedIndex()};
    EXPECT_GT(derived, 9);
    EXPECT_LT(derived, 999);
    EXPECT_EQ(spkm->Descriptor().range_end, 10);
    m_storage->SetStopRequested(false);
    ASSERT_TRUE(spkm->TopUpKeypool(1000));
    EXPECT_EQ(spkm->Descriptor().range_end, 1000);
    EXPECT_EQ(spkm->MaxCachedIndex(), 999);
    EXPECT_EQ(spkm->ScriptCount(), 1000u);
}

//! Many-key descriptors over count extended public keys of the test master,
//! each written as path (its hardened child i, then path).
std::string ManyKeys(size_t count, const std::string& path, uint32_t first = 0)
{
    std::string keys;
    for (size_t i = 0; i < count; ++i) {
        CExtPrivKey child;
        EXPECT_TRUE(TestMaster().DeriveChild(child, (first + static_cast<uint32_t>(i)) | H));
        keys += (i ? "," : "") + FormatExtPubKey(child.ToPublic()) + path;
    }
    return keys;
}

struct ManyKeyCase {
    std::string name;
    std::string text;
    size_t keys;
    int32_t indexes;
};

std::vector<ManyKeyCase> ManyKeyCases()
{
    return {
        {"wsh multi of 15", "wsh(multi(1," + ManyKeys(15, "/0/*") + "))", 15, 400},
        {"tr with multi_a of 100", "tr(" + ManyKeys(1, "/9999/*", 200) + ",multi_a(1," + ManyKeys(100, "/*") + "))", 101, 40},
        {"wsh multi of 3", "wsh(multi(1," + ManyKeys(3, "/0/*") + "))", 3, 2000},
    };
}

// A top-up derives each key of each index about once, however many keys an
// index has, and records what each index expands to alone.
TEST_F(SpkmTest, ManyKeyTopUpsDeriveEachKeyOnce)
{
    for (const ManyKeyCase& c : ManyKeyCases()) {
        SCOPED_TRACE(c.name);
        ParsedDescriptor parsed{Parse(c.text)};
        TestSpkm spkm{*m_storage, parsed.wd, c.indexes};
        const uint64_t before{PublicChildDerivationsOnThisThread()};
        ASSERT_TRUE(spkm.TopUpKeypool());
        const uint64_t derived{PublicChildDerivationsOnThisThread() - before};
        ASSERT_EQ(spkm.MaxCachedIndex(), c.indexes - 1);
        const uint64_t needed{c.keys * static_cast<uint64_t>(c.indexes)};
        EXPECT_GE(derived, needed);
        EXPECT_LE(derived, 2 * needed);

        std::set<CScript, ScriptLess> expected;
        for (int32_t i = 0; i < c.indexes; ++i) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            ASSERT_TRUE(parsed.wd.descriptor->ExpandAt(i, FlatSigningProvider{}, scripts, out));
            for (const CScript& script : scripts) {
                ASSERT_EQ(spkm.IndexOf(script), i);
                expected.insert(script);
            }
        }
        EXPECT_EQ(spkm.ScriptCount(), expected.size());
    }
}

// A shutdown stops a top-up after about as many keys whatever an index costs.
TEST_F(SpkmTest, ShutdownStopsManyKeyTopUpsAfterLittleWork)
{
    for (const ManyKeyCase& c : ManyKeyCases()) {
        SCOPED_TRACE(c.name);
        ParsedDescriptor parsed{Parse(c.text)};
        TestSpkm spkm{*m_storage, parsed.wd, 1};
        m_storage->SetStopRequested(true);
        EXPECT_FALSE(spkm.TopUpKeypool(c.indexes));
        m_storage->SetStopRequested(false);
        // Keys of the indexes derived before the shutdown was seen.
        const uint64_t keys{c.keys * static_cast<uint64_t>(spkm.MaxCachedIndex() + 1)};
        EXPECT_GT(keys, 0u);
        EXPECT_LE(keys, 512u + c.keys);
    }
}

// ---- Replacing and upgrading ----

TEST_F(SpkmTest, ReplacementMustCoverTheCurrentRange)
{
    const std::string text{"wpkh(" + FormatExtPubKey(TestMaster().ToPublic()) + "/0/*)"};
    ParsedDescriptor current{Parse(text, 0, 1000)};
    struct Case {
        int32_t begin, end;
        std::string error;
    };
    const std::vector<Case> cases{
        {5, 2000, "new range must include current range = [0,999]"},
        {0, 500, "new range must include current range = [0,999]"},
        {0, 2000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        TestSpkm spkm{*m_storage, current.wd, 10};
        ASSERT_TRUE(spkm.TopUpKeypool());
        ASSERT_EQ(spkm.ScriptCount(), 1000u);
        std::optional<int64_t> birth;
        spkm.NotifyBirthTimeChanged.connect([&](const ScriptPubKeyMan*, int64_t t) { birth = t; });
        ParsedDescriptor update{Parse(text, c.begin, c.end)};
        update.wd.created_at = 1600000000;
        const auto result{spkm.ReplaceWalletDescriptor(update.wd)};
        EXPECT_EQ(util::ResultErrorText(result).source_text, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(spkm.ScriptCount(), 0u);
            EXPECT_EQ(spkm.PubKeyCount(), 0u);
            EXPECT_EQ(spkm.MaxCachedIndex(), -1);
            EXPECT_EQ(spkm.Descriptor().range_end, 2000);
            EXPECT_EQ(birth, 1600000000);
        } else {
            EXPECT_EQ(spkm.ScriptCount(), 1000u);
            EXPECT_FALSE(birth);
        }
    }

    TestSpkm spkm{*m_storage, current.wd, 10};
    const ParsedDescriptor other{Parse("pkh(" + FormatExtPubKey(TestMaster().ToPublic()) + "/0/*)", 0, 2000)};
    std::string error;
    EXPECT_FALSE(spkm.CheckDescriptorUpdate(other.wd, error));
    EXPECT_EQ(error, "can only update matching descriptor");
    EXPECT_EQ(util::ResultErrorText(spkm.ReplaceWalletDescriptor(other.wd)).source_text, "can only update matching descriptor");
    EXPECT_TRUE(spkm.MatchesWalletDescriptor(current.wd));
    EXPECT_FALSE(TestSpkm(*m_storage, 10).MatchesWalletDescriptor(WalletDescriptor{}));
}

TEST_F(SpkmTest, CacheUpgradeAddsLastHardenedKeysOnlyWhenUnlockedAndNeeded)
{
    const auto generated{Generated(OutputType::BECH32)};
    WalletDescriptor old{generated->Descriptor()};
    old.cache = DescriptorCache{};
    for (const auto& [index, xpub] : generated->Descriptor().cache.ParentXpubs()) old.cache.StoreParentXpub(index, xpub);
    ASSERT_TRUE(old.cache.LastHardenedXpubs().empty());

    auto upgraded_with = [&](uint64_t flags) {
        m_storage->SetFlags(flags);
        TestSpkm spkm{*m_storage, old, 10};
        spkm.LoadPlainKey(TestMaster().key.DerivePubKey().GetID(), TestMaster().key);
        spkm.UpgradeDescriptorCache();
        return !spkm.Descriptor().cache.LastHardenedXpubs().empty();
    };
    EXPECT_FALSE(upgraded_with(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    ASSERT_TRUE(WalletBatch{m_storage->Database()}.EraseRecordTypes({DBKeys::WALLETDESCRIPTORLHCACHE}));
    EXPECT_TRUE(upgraded_with(WALLET_FLAG_DESCRIPTORS));
    EXPECT_EQ(m_storage->CountRecords(DBKeys::WALLETDESCRIPTORLHCACHE), 1u);

    TestSpkm no_keys{*m_storage, old, 10};
    EXPECT_THROW(no_keys.UpgradeDescriptorCache(), std::runtime_error);
    m_storage->AddMasterKey(PASSPHRASE);
    m_storage->Lock();
    no_keys.UpgradeDescriptorCache(); // locked: nothing to do
}

// The kept normalized text needs no keys, only the cache: an old cache
// without last-hardened keys cannot give it, the upgraded one gives the
// public descriptor text, and later top-ups keep it.
TEST_F(SpkmTest, NormalizedTextComesFromTheCacheAndFollowsItsUpgrade)
{
    const auto generated{Generated(OutputType::BECH32)};
    std::string public_text;
    ASSERT_TRUE(generated->GetDescriptorString(public_text, false));
    std::string text;
    ASSERT_TRUE(generated->NormalizedText(text));
    EXPECT_EQ(text, public_text);

    WalletDescriptor old{generated->Descriptor()};
    old.cache = DescriptorCache{};
    for (const auto& [index, xpub] : generated->Descriptor().cache.ParentXpubs()) old.cache.StoreParentXpub(index, xpub);
    m_storage->SetFlags(WALLET_FLAG_DESCRIPTORS);
    TestSpkm spkm{*m_storage, old, 10};
    spkm.LoadPlainKey(TestMaster().key.DerivePubKey().GetID(), TestMaster().key);
    EXPECT_FALSE(spkm.NormalizedText(text));
    spkm.UpgradeDescriptorCache();
    ASSERT_TRUE(spkm.NormalizedText(text));
    EXPECT_EQ(text, public_text);
    WalletBatch batch{m_storage->Database()};
    ASSERT_TRUE(spkm.TopUpWithDB(batch, 40));
    ASSERT_TRUE(spkm.NormalizedText(text));
    EXPECT_EQ(text, public_text);
}

// ---- Keys and encryption ----

TEST_F(SpkmTest, KeyWhoseRecordFailsToWriteStaysOutOfMemory)
{
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        TestWalletStorage storage{m_dir.path() / (encrypted ? "enc" : "plain")};
        if (encrypted) storage.AddMasterKey(PASSPHRASE);
        const CKey key{test::KeyFromByte(9)};
        const CPubKey pub{key.DerivePubKey()};
        ParsedDescriptor parsed{Parse("wpkh(" + BytesToHex(pub.AsBytes()) + ")")};
        TestSpkm spkm{storage, parsed.wd, 10};

        // A record already in the file makes the manager's own write fail.
        WalletBatch batch{storage.Database()};
        if (encrypted) {
            ASSERT_TRUE(batch.WriteEncryptedDescriptorKeyRecord(spkm.ManagerId(), pub, {1, 2, 3}));
        } else {
            ASSERT_TRUE(batch.WriteDescriptorKeyRecord(spkm.ManagerId(), pub, key.ExportDer()));
        }
        MutexLockScope lock{spkm.cs_desc_man};
        EXPECT_FALSE(spkm.AddDescriptorKeyWithDB(batch, key, pub));
        EXPECT_FALSE(spkm.HoldsPrivateKey(pub.GetID()));
        EXPECT_FALSE(spkm.HasPrivateKeys());
        EXPECT_FALSE(spkm.GetKey(pub.GetID()));
        EXPECT_THROW(spkm.AddDescriptorKey(key, pub), std::runtime_error);
        EXPECT_FALSE(spkm.HasPrivateKeys());
    }
}

TEST_F(SpkmTest, StoringAKeyInALockedWalletFails)
{
    m_storage->AddMasterKey(PASSPHRASE);
    m_storage->Lock();
    const CKey key{test::KeyFromByte(4)};
    TestSpkm spkm{*m_storage, Parse("wpkh(" + BytesToHex(key.DerivePubKey().AsBytes()) + ")").wd, 10};
    WalletBatch batch{m_storage->Database()};
    MutexLockScope lock{spkm.cs_desc_man};
    EXPECT_FALSE(spkm.AddDescriptorKeyWithDB(batch, key, key.DerivePubKey()));
    EXPECT_FALSE(spkm.HasPrivateKeys());
    EXPECT_EQ(m_storage->CountRecords(DBKeys::WALLETDESCRIPTORCKEY), 0u);
}

TEST_F(SpkmTest, EncryptionLeavesNoPlainKeyInRecordsOrFile)
{
    const auto spkm{Generated(OutputType::BECH32)};
    const CKey secret{TestMaster().key};
    ASSERT_TRUE(Contains(m_storage->FileBytes(), std::span{secret.begin(), secret.size()}));

    const SecureKeyBytes master_key{m_storage->AddMasterKey(PASSPHRASE)};
    WalletBatch batch{m_storage->Database()};
    ASSERT_TRUE(batch.TxnBegin());
    ASSERT_TRUE(spkm->EncryptKeys(master_key, batch));
    ASSERT_TRUE(batch.TxnCommit());

    EXPECT_EQ(m_storage->CountRecords(DBKeys::WALLETDESCRIPTORKEY), 0u);
    EXPECT_EQ(m_storage->CountRecords(DBKeys::WALLETDESCRIPTORCKEY), 1u);
    for (const std::string file : {"wallet.dat", "wallet.dat-journal"}) {
        SCOPED_TRACE(file);
        EXPECT_FALSE(Contains(m_storage->FileBytes(file), std::span{secret.begin(), secret.size()}));
    }
    EXPECT_EQ(spkm->PlainKeyCount(), 0u);
    EXPECT_TRUE(spkm->HasEncryptedKeys());
    EXPECT_FALSE(spkm->EncryptKeys(master_key, batch));

    MutexLockScope lock{spkm->cs_desc_man};
    const auto decrypted{spkm->GetKey(secret.DerivePubKey().GetID())};
    ASSERT_TRUE(decrypted);
    EXPECT_TRUE(*decrypted == secret);
}

TEST_F(SpkmTest, FailedEncryptionKeepsBothMapsAsTheyWere)
{
    const auto spkm{Generated(OutputType::BECH32)};
    const CKey other_key{test::KeyFromByte(5)};
    spkm->AddDescriptorKey(other_key, other_key.DerivePubKey());
    ASSERT_EQ(spkm->PlainKeyCount(), 2u);
    const SecureKeyBytes master_key{m_storage->AddMasterKey(PASSPHRASE)};

    struct Case {
        std::string name;
        SecureKeyBytes key;
        bool record_in_the_way;
    };
    const std::vector<Case> cases{
        {"encryption fails", SecureKeyBytes(16, 1), false},
        {"write fails", master_key, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WalletBatch batch{m_storage->Database()};
        ASSERT_TRUE(batch.TxnBegin());
        if (c.record_in_the_way) {
            // Whichever key comes second in id order meets an existing record.
            const CPubKey a{TestMaster().key.DerivePubKey()}, b{other_key.DerivePubKey()};
            const CPubKey& second{a.GetID() < b.GetID() ? b : a};
            ASSERT_TRUE(batch.WriteEncryptedDescriptorKeyRecord(spkm->ManagerId(), second, {9, 9}));
        }
        EXPECT_FALSE(spkm->EncryptKeys(c.key, batch));
        ASSERT_TRUE(batch.TxnAbort());
        EXPECT_EQ(spkm->PlainKeyCount(), 2u);
        EXPECT_EQ(spkm->EncryptedKeyCount(), 0u);
        EXPECT_EQ(m_storage->CountRecords(DBKeys::WALLETDESCRIPTORKEY), 2u);
        EXPECT_EQ(m_storage->CountRecords(DBKeys::WALLETDESCRIPTORCKEY), 0u);
    }
    WalletBatch batch{m_storage->Database()};
    EXPECT_TRUE(spkm->EncryptKeys(master_key, batch));
    EXPECT_EQ(spkm->EncryptedKeyCount(), 2u);
}

TEST_F(SpkmTest, CheckDecryptionKeyCases)
{
    SecureKeyBytes good(32, 0x11), bad(32, 0x22);
    // Two keys, the first in id order first.
    CKey k1{test::KeyFromByte(1)}, k2{test::KeyFromByte(2)};
    if (k2.DerivePubKey().GetID() < k1.DerivePubKey().GetID()) std::swap(k1, k2);
    auto crypt = [](const SecureKeyBytes& mk, const CKey& key) {
        std::vector<unsigned char> out;
        HashWriter h;
        const CPubKey pub{key.DerivePubKey()};
        h.write(std::as_bytes(std::span{pub.data(), pub.size()}));
        EXPECT_TRUE(EncryptWithMasterKey(mk, SecureKeyBytes(key.begin(), key.end()), h.GetHash(), out));
        return out;
    };
    auto manager = [&](const std::vector<std::pair<CKey, SecureKeyBytes>>& keys) {
        auto spkm{std::make_unique<TestSpkm>(*m_storage, 10)};
        for (const auto& [key, mk] : keys) {
            EXPECT_TRUE(spkm->LoadEncryptedKey(key.DerivePubKey().GetID(), key.DerivePubKey(), crypt(mk, key)));
        }
        return spkm;
    };

    EXPECT_TRUE(manager({})->CheckDecryptionKey(good));
    EXPECT_TRUE(manager({{k1, good}, {k2, good}})->CheckDecryptionKey(good));
    EXPECT_FALSE(manager({{k1, good}, {k2, good}})->CheckDecryptionKey(bad));
    EXPECT_FALSE(manager({{k1, bad}, {k2, good}})->CheckDecryptionKey(good));
    try {
        manager({{k1, good}, {k2, bad}})->CheckDecryptionKey(good);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    }
    // Once every key was proven, only the first is tried.
    {
        TestSpkm half{*m_storage, 10};
        half.LoadEncryptedKey(k1.DerivePubKey().GetID(), k1.DerivePubKey(), crypt(good, k1));
        ASSERT_TRUE(half.CheckDecryptionKey(good));
        half.LoadEncryptedKey(k2.DerivePubKey().GetID(), k2.DerivePubKey(), crypt(bad, k2));
        EXPECT_TRUE(half.CheckDecryptionKey(good));
    }
    TestSpkm plain{*m_storage, 10};
    plain.LoadPlainKey(k1.DerivePubKey().GetID(), k1);
    EXPECT_FALSE(plain.CheckDecryptionKey(good));
}

TEST_F(SpkmTest, LockedWalletHasNoPrivateKeysAndCannotSign)
{
    m_storage->AddMasterKey(PASSPHRASE);
    const auto spkm{Generated(OutputType::BECH32)};
    const CScript script{ScriptAt(*spkm, 0)};
    m_storage->Lock();

    {
        MutexLockScope lock{spkm->cs_desc_man};
        EXPECT_FALSE(spkm->GetKey(TestMaster().key.DerivePubKey().GetID()));
        EXPECT_TRUE(spkm->GetKeys().empty());
    }
    EXPECT_TRUE(spkm->SigningProviderForScript(script, true)->keys.empty());
    std::string text;
    EXPECT_FALSE(spkm->GetDescriptorString(text, true));
    EXPECT_TRUE(spkm->GetDescriptorString(text, false));

    test::SpendFixture<Coin> spend{std::vector<CScript>{script}};
    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(spkm->SignTransactionWithKeys(spend.tx, spend.coins, SIGHASH_DEFAULT, errors));
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(spend.tx.vin[0].scriptWitness.IsNull());

    ASSERT_TRUE(m_storage->Unlock(PASSPHRASE));
    errors.clear();
    EXPECT_TRUE(spkm->SignTransactionWithKeys(spend.tx, spend.coins, SIGHASH_DEFAULT, errors));
    spend.ExpectAllVerify();
}

// ---- Signing ----

TEST_F(SpkmTest, SpendsOfEveryTemplateSignAndVerify)
{
    for (const OutputType type : OUTPUT_TYPES) {
        SCOPED_TRACE(OutputTypeName(type));
        const auto spkm{Generated(type)};
        const auto dest{spkm->GetNewDestination(type)};
        ASSERT_TRUE(dest);
        test::SpendFixture<Coin> spend{std::vector<CScript>{ScriptForDestination(*dest), ScriptAt(*spkm, 5)}};
        std::map<int, bilingual_str> errors;
        EXPECT_TRUE(spkm->SignTransactionWithKeys(spend.tx, spend.coins, SIGHASH_DEFAULT, errors));
        EXPECT_TRUE(errors.empty());
        spend.ExpectAllVerify();
    }

    // A taproot leaf: the internal key has no private key here.
    const CPubKey internal{test::KeyFromByte(77).DerivePubKey()};
    const auto leaf{Imported("tr(" + BytesToHex(std::span{internal.begin() + 1, 32}) + ",pk(" +
                             FormatExtPrivKey(TestMaster()) + "/0/*))")};
    test::SpendFixture<Coin> spend{std::vector<CScript>{ScriptAt(*leaf, 3)}};
    std::map<int, bilingual_str> errors;
    EXPECT_TRUE(leaf->SignTransactionWithKeys(spend.tx, spend.coins, SIGHASH_DEFAULT, errors));
    EXPECT_EQ(spend.tx.vin[0].scriptWitness.stack.size(), 3u); // signature, leaf script, control block
    spend.ExpectAllVerify();
}

TEST_F(SpkmTest, ProvidersCachePublicDataAndDeriveKeysEachTime)
{
    const auto spkm{Generated(OutputType::BECH32)};
    const CScript script{ScriptAt(*spkm, 2)};
    EXPECT_EQ(spkm->ProviderCacheSize(), 0u);
    const auto first{spkm->SigningProviderForScript(script, true)};
    ASSERT_TRUE(first);
    EXPECT_EQ(spkm->ProviderCacheSize(), 1u);
    const auto second{spkm->SigningProviderForScript(script, true)};
    EXPECT_EQ(spkm->ProviderCacheSize(), 1u);
    EXPECT_EQ(second->keys.size(), 1u);
    EXPECT_TRUE(second->keys == first->keys);
    EXPECT_TRUE(second->musig2_secnonces != nullptr);

    const auto solving{spkm->SolvingProviderFor(script)};
    ASSERT_TRUE(solving);
    CKey key;
    EXPECT_FALSE(solving->LookupKey(second->keys.begin()->first, key));
    EXPECT_FALSE(spkm->SolvingProviderFor(CScript() << OP_TRUE));
}

TEST_F(SpkmTest, KeyMetadataGivesTheOriginOfAnAddress)
{
    const auto spkm{Generated(OutputType::BECH32, true)};
    AddressDestination dest;
    ASSERT_TRUE(ScriptToDestination(ScriptAt(*spkm, 4), dest));
    const auto meta{spkm->KeyMetadataFor(dest)};
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->has_key_origin);
    EXPECT_EQ(meta->key_origin.path, (std::vector<uint32_t>{84 | H, 1 | H, 0 | H, 1, 4}));
    const CKeyID master_id{TestMaster().key.DerivePubKey().GetID()};
    EXPECT_TRUE(std::equal(meta->key_origin.fingerprint.begin(), meta->key_origin.fingerprint.end(), master_id.begin()));
    EXPECT_EQ(meta->nCreateTime, 1800000000);
    EXPECT_EQ(meta->nVersion, KeyMetadata::VERSION_WITH_KEY_ORIGIN);
    EXPECT_FALSE(spkm->KeyMetadataFor(PKHash(test::KeyFromByte(8).DerivePubKey())));
}

TEST_F(SpkmTest, SignedMessagesVerify)
{
    const auto spkm{Generated(OutputType::LEGACY)};
    const auto dest{spkm->GetNewDestination(OutputType::LEGACY)};
    ASSERT_TRUE(dest);
    const PKHash pkhash{std::get<PKHash>(*dest)};
    std::string signature;
    EXPECT_EQ(spkm->SignTextMessage("pay me", pkhash, signature), MessageSignResult::OK);
    EXPECT_EQ(VerifySignedMessage(FormatAddress(pkhash), signature, "pay me"), MessageCheckResult::OK);
    EXPECT_EQ(VerifySignedMessage(FormatAddress(pkhash), signature, "pay you"), MessageCheckResult::NOT_SIGNED);

    std::string other;
    EXPECT_EQ(spkm->SignTextMessage("pay me", PKHash(test::KeyFromByte(8).DerivePubKey()), other),
              MessageSignResult::PRIVATE_KEY_NOT_AVAILABLE);
    EXPECT_TRUE(other.empty());
}

class FillPSBTTest : public SpkmTest
{
protected:
    std::unique_ptr<TestSpkm> m_spkm;
    void SetUp() override
    {
        SpkmTest::SetUp();
        m_spkm = Generated(OutputType::BECH32);
    }
    void TearDown() override
    {
        m_spkm.reset();
        SpkmTest::TearDown();
    }

    //! One input per script, each with its witness UTXO unless left out.
    PartiallySignedTransaction Psbt(const std::vector<CScript>& scripts, const std::set<size_t>& without_utxo = {})
    {
        test::SpendFixture<CTxOut> spend{scripts};
        spend.tx.vout.emplace_back(1000, ScriptAt(*m_spkm, 9));
        PartiallySignedTransaction psbt{spend.tx};
        for (size_t i = 0; i < scripts.size(); ++i) {
            if (!without_utxo.contains(i)) psbt.inputs[i].witness_utxo = spend.Spends(i);
        }
        return psbt;
    }
};

TEST_F(FillPSBTTest, FillingWithoutSigningAddsPathsAndCountsInputs)
{
    PartiallySignedTransaction psbt{Psbt({ScriptAt(*m_spkm, 0), ScriptAt(*m_spkm, 1), ScriptAt(*m_spkm, 2)}, {2})};
    int n_signed{-1};
    const auto err{m_spkm->FillPSBT(psbt, PrecomputeTxDataForPSBT(psbt), std::nullopt, /*sign=*/false,
                                    /*bip32derivs=*/true, &n_signed)};
    EXPECT_FALSE(err);
    EXPECT_EQ(n_signed, 2);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(psbt.inputs[i].partial_signatures.empty());
        EXPECT_FALSE(PSBTInputHasFinalScripts(psbt.inputs[i]));
        ASSERT_EQ(psbt.inputs[i].bip32_derivs.size(), 1u);
        EXPECT_EQ(psbt.inputs[i].bip32_derivs.begin()->second.path, (std::vector<uint32_t>{84 | H, 1 | H, 0 | H, 0, uint32_t(i)}));
    }
    EXPECT_TRUE(psbt.inputs[2].bip32_derivs.empty());
    EXPECT_EQ(psbt.outputs[1].bip32_derivs.size(), 1u);

    // Without derivations asked for, origins stay out.
    PartiallySignedTransaction bare{Psbt({ScriptAt(*m_spkm, 0)})};
    EXPECT_FALSE(m_spkm->FillPSBT(bare, PrecomputeTxDataForPSBT(bare), std::nullopt, false, false));
    EXPECT_TRUE(bare.inputs[0].bip32_derivs.empty());
    EXPECT_TRUE(bare.outputs[1].bip32_derivs.empty());
}

TEST_F(FillPSBTTest, SigningFinalizesOwnInputsAndLeavesOthers)
{
    PartiallySignedTransaction psbt{Psbt({ScriptAt(*m_spkm, 0), CScript() << OP_TRUE, ScriptAt(*m_spkm, 1)})};
    int n_signed{-1};
    const auto err{m_spkm->FillPSBT(psbt, PrecomputeTxDataForPSBT(psbt), SIGHASH_ALL, true, false, &n_signed)};
    EXPECT_FALSE(err);
    EXPECT_EQ(n_signed, 2);
    EXPECT_TRUE(PSBTInputHasFinalScripts(psbt.inputs[0]));
    EXPECT_FALSE(PSBTInputHasFinalScripts(psbt.inputs[1]));
    EXPECT_TRUE(PSBTInputHasFinalScripts(psbt.inputs[2]));
    const PrecomputedTransactionData txdata{PrecomputeTxDataForPSBT(psbt)};
    EXPECT_TRUE(VerifyFinalizedPSBTInput(psbt, 0, &txdata));
    EXPECT_TRUE(VerifyFinalizedPSBTInput(psbt, 2, &txdata));
}

TEST_F(FillPSBTTest, ShortPreviousTransactionStopsAtThatInput)
{
    PartiallySignedTransaction psbt{Psbt({CScript() << OP_TRUE, ScriptAt(*m_spkm, 0)}, {0})};
    CMutableTransaction prev;
    prev.vout.emplace_back(1000, CScript() << OP_TRUE);
    psbt.tx->vin[0].prevout = COutPoint{CTransaction{prev}.GetHash(), 5};
    psbt.inputs[0].non_witness_utxo = MakeTransactionRef(prev);
    int n_signed{-1};
    const auto err{m_spkm->FillPSBT(psbt, PrecomputeTxDataForPSBT(psbt), std::nullopt, true, true, &n_signed)};
    EXPECT_EQ(err, common::PSBTError::INPUTS_MISSING_OR_SPENT);
    EXPECT_EQ(n_signed, 0);
    EXPECT_FALSE(PSBTInputHasFinalScripts(psbt.inputs[1]));
    EXPECT_TRUE(psbt.inputs[1].bip32_derivs.empty());
    EXPECT_TRUE(psbt.outputs[1].bip32_derivs.empty());
}

TEST_F(FillPSBTTest, ForeignScriptIsSignedThroughAKeyItsPathsName)
{
    const auto provider{m_spkm->SigningProviderForScript(ScriptAt(*m_spkm, 3), false)};
    ASSERT_EQ(provider->pubkeys.size(), 1u);
    const CPubKey pub{provider->pubkeys.begin()->second};
    const CScript p2pk{BuildPubKeyScript(pub)};
    ASSERT_FALSE(m_spkm->IsMine(p2pk));

    // A bare key script is spent with its whole previous transaction.
    CMutableTransaction prev;
    prev.vout.emplace_back(test::SPEND_AMOUNT, p2pk);
    PartiallySignedTransaction psbt{Psbt({p2pk}, {0})};
    psbt.tx->vin[0].prevout = COutPoint{CTransaction{prev}.GetHash(), 0};
    psbt.inputs[0].non_witness_utxo = MakeTransactionRef(prev);
    PartiallySignedTransaction unnamed{psbt};
    psbt.inputs[0].bip32_derivs[pub] = provider->origins.begin()->second.second;
    int n_signed{-1};
    EXPECT_FALSE(m_spkm->FillPSBT(psbt, PrecomputeTxDataForPSBT(psbt), std::nullopt, true, false, &n_signed));
    EXPECT_EQ(n_signed, 1);
    ASSERT_TRUE(PSBTInputHasFinalScripts(psbt.inputs[0]));
    const PrecomputedTransactionData txdata{PrecomputeTxDataForPSBT(psbt)};
    EXPECT_TRUE(VerifyFinalizedPSBTInput(psbt, 0, &txdata));

    // The same input without a path naming the key stays for other signers.
    EXPECT_FALSE(m_spkm->FillPSBT(unnamed, PrecomputeTxDataForPSBT(unnamed), std::nullopt, true, false, &n_signed));
    EXPECT_EQ(n_signed, 0);
    EXPECT_FALSE(PSBTInputHasFinalScripts(unnamed.inputs[0]));
}

TEST_F(SpkmTest, LogLinesNameTheWalletAndCarryNoSecret)
{
    const CExtPrivKey master{TestMaster()};
    const std::string log{test::LogOfChild(m_dir.path() / "debug.log", /*trace=*/true, [&] {
        TestWalletStorage storage{m_dir.path() / "child"};
        auto spkm{Generated(OutputType::BECH32, false, 10, &storage)};
        spkm->MarkUnusedAddresses(ScriptAt(*spkm, 7));
        // One key under the right master key and one under another.
        const SecureKeyBytes good{storage.AddMasterKey(PASSPHRASE)};
        WalletBatch batch{storage.Database()};
        spkm->EncryptKeys(good, batch);
        const CKey other{test::KeyFromByte(6)};
        std::vector<unsigned char> crypted;
        HashWriter h;
        h.write(std::as_bytes(std::span{other.DerivePubKey().data(), other.DerivePubKey().size()}));
        EncryptWithMasterKey(SecureKeyBytes(32, 0x33), SecureKeyBytes(other.begin(), other.end()), h.GetHash(), crypted);
        spkm->LoadEncryptedKey(other.DerivePubKey().GetID(), other.DerivePubKey(), crypted);
        try {
            spkm->CheckDecryptionKey(good);
        } catch (const std::runtime_error&) {
        }
    })};
    EXPECT_NE(log.find("[spkm test] MarkUnusedAddresses: Detected a used keypool item at index 7, mark all keypool "
                       "items up to this item as used\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("The wallet is probably corrupted: Some keys decrypt but not all."), std::string::npos);
    EXPECT_NE(log.find("SQLite Statement"), std::string::npos);
    for (const std::string& secret : {BytesToHex(std::span{master.key.begin(), master.key.size()}), FormatWifKey(master.key),
                                      FormatExtPrivKey(master)}) {
        EXPECT_EQ(log.find(secret), std::string::npos);
    }
}

// ---- The base interface ----

TEST_F(SpkmTest, BaseInterfaceAnswersNothing)
{
    ScriptPubKeyMan base{*m_storage};
    int64_t index{7};
    EXPECT_EQ(util::ResultErrorText(base.GetNewDestination(OutputType::BECH32)), BilingualFromString("Not supported"));
    EXPECT_EQ(util::ResultErrorText(base.ReserveDestination(OutputType::BECH32, false, index)), BilingualFromString("Not supported"));
    EXPECT_FALSE(base.IsMine(CScript() << OP_TRUE));
    EXPECT_FALSE(base.TopUpKeypool());
    EXPECT_TRUE(base.ManagerId().IsNull());
    EXPECT_TRUE(base.AllScriptPubKeys().empty());
    std::string signature;
    EXPECT_EQ(base.SignTextMessage("m", PKHash{}, signature), MessageSignResult::SIGNING_FAILED);
    PartiallySignedTransaction psbt{CMutableTransaction{}};
    EXPECT_EQ(base.FillPSBT(psbt, PrecomputedTransactionData{}), common::PSBTError::SIGNER_NO_PSBT_SUPPORT);

    // A descriptor manager before its generation has nothing to give either.
    TestSpkm empty{*m_storage, 10};
    EXPECT_FALSE(empty.TopUpKeypool());
    EXPECT_FALSE(empty.CanHandOutAddresses());
    EXPECT_EQ(Text(empty.GetNewDestination(OutputType::BECH32)), "No addresses available");
    std::string text;
    EXPECT_FALSE(empty.GetDescriptorString(text, false));
    EXPECT_TRUE(empty.ManagerId().IsNull());
}

// ---- The wallet directory ----

TEST(WalletDir, ResolvesFromOptionOrDataDirectory)
{
    ScratchDirectory dir{"walletdir"};
    fs::create_directories(dir.path() / "data" / "regtest");
    fs::create_directories(dir.path() / "elsewhere");
    dir.Write("a_file", "x");
    SelectChainParams(ChainKind::REGTEST);
    const fs::path net_dir{dir.path() / "data" / "regtest"};

    auto resolve = [&](const std::optional<std::string>& walletdir) {
        g_option_store.WithLayersLocked([&](common::SettingsLayers& layers) {
            layers.command_line["datadir"] = {common::SettingsValue{fs::PathToUtf8(dir.path() / "data")}};
            if (walletdir) {
                layers.command_line["walletdir"] = {common::SettingsValue{*walletdir}};
            } else {
                layers.command_line.erase("walletdir");
            }
        });
        g_option_store.ForgetCachedPaths();
        return ResolveWalletDir();
    };
    const std::string elsewhere{fs::PathToUtf8(dir.path() / "elsewhere")};
    EXPECT_EQ(resolve(elsewhere + "/"), dir.path() / "elsewhere");
    EXPECT_EQ(resolve(elsewhere + "/../elsewhere"), dir.path() / "elsewhere");
    EXPECT_EQ(resolve(fs::PathToUtf8(dir.path() / "missing")), fs::path{});
    EXPECT_EQ(resolve(fs::PathToUtf8(dir.path() / "a_file")), fs::path{});
    EXPECT_EQ(resolve(std::nullopt), net_dir);
    { std::ofstream{net_dir / "wallets"} << "not a directory"; }
    EXPECT_EQ(resolve(std::nullopt), net_dir);
    fs::remove(net_dir / "wallets");
    fs::create_directories(net_dir / "wallets");
    EXPECT_EQ(resolve(std::nullopt), net_dir / "wallets");
    // Relative paths stay relative.
    EXPECT_EQ(resolve("."), fs::path{"."});

    g_option_store.WithLayersLocked([](common::SettingsLayers& layers) {
        layers.command_line.erase("datadir");
        layers.command_line.erase("walletdir");
    });
    g_option_store.ForgetCachedPaths();
}

} // namespace
