/*
 * Tests how a wallet keeps its key managers: which one is active for an output type and chain,
 * which scripts count as the wallet's, how the birth time moves, and what a refused or failed
 * change leaves behind. Wallets are built in a scratch directory and filled from fixed master
 * keys, so two wallets given the same key derive the same managers and scripts and can be
 * compared. The usual path is to set the look-ahead, set the flags, add the managers, and then
 * hold cs_wallet while the wallet's maps and script cache are compared with what the managers
 * themselves report. The top-up tests put a database that can refuse a write or a commit under the
 * wallet and check that memory still matches the state before the attempt.
 */
#include <wallet/wallet.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <key_io.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/legacy_wallet_file.h>
#include <test/util/wallet_test_util.h>
#include <wallet/legacy_spkm.h>
#include <wallet/migrate.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

using namespace wallet;

namespace {

// The wallets are locals of the test bodies, so they are destroyed before m_dir, the directory
// their database files are in.
class WalletKeyManagerTest : public test::KeyContextTest
{
protected:
    ScratchDirectory m_dir{"wallet_spkm"};

    // Early enough for the database files, because no wallet is created before the test body runs.
    void SetUp() override { SelectChainParams(ChainKind::REGTEST); }

    // The look-ahead has to be set before managers are added, since their first range is derived
    // from it. The blank flag leaves the wallet without managers, so a test starts from empty
    // active maps.
    std::unique_ptr<CWallet> NewWallet(const std::string& name, int64_t lookahead = 5)
    {
        auto w{std::make_unique<CWallet>(nullptr, name,
                                         std::make_unique<SQLiteDatabase>(m_dir.path() / name, m_dir.path() / name / "wallet.dat",
                                                                          DatabaseOptions{}))};
        w->m_lookahead_size = lookahead;
        w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
        return w;
    }
};

} // namespace

TEST_F(WalletKeyManagerTest, ActivationKeepsOneChainPerManager)
{
    auto w{NewWallet("w1")};
    MutexLockScope lock{w->cs_wallet};
    // With no active manager the HD question is answered false, not true for want of a
    // counterexample.
    EXPECT_FALSE(w->CanProvideAddresses(false));
    EXPECT_FALSE(w->AllActiveAreHD());
    test::AddDefaultKeyManagers(*w, test::MasterKey(1), {OutputType::BECH32});
    ScriptPubKeyMan* receive{w->ActiveScriptPubKeyManFor(OutputType::BECH32, false)};
    ScriptPubKeyMan* change{w->ActiveScriptPubKeyManFor(OutputType::BECH32, true)};
    // One output type yields two managers, one per chain. The moves below mean something only if
    // they are distinct objects.
    ASSERT_TRUE(receive && change && receive != change);
    EXPECT_EQ(w->ActiveScriptPubKeyMans(), (std::set<ScriptPubKeyMan*>{receive, change}));
    EXPECT_EQ(w->IsInternalScriptPubKeyMan(receive), false);
    EXPECT_EQ(w->IsInternalScriptPubKeyMan(change), true);
    EXPECT_TRUE(w->AllActiveAreHD());
    EXPECT_TRUE(w->CanProvideAddresses(false));
    EXPECT_TRUE(w->CanProvideAddresses(true));
    EXPECT_EQ(w->ScriptPubKeyManById(receive->ManagerId()), receive);
    // Looking up an unknown id gives null, whereas activating one, further down, throws.
    EXPECT_EQ(w->ScriptPubKeyManById(uint256::ONE), nullptr);
    // The active pool size sums both chains, while the external one counts the receiving chain
    // alone.
    EXPECT_EQ(w->ActiveKeyPoolSize(), receive->KeypoolRemaining() + change->KeypoolRemaining());
    EXPECT_EQ(w->ExternalKeyPoolSize(), receive->KeypoolRemaining());
    // One master key behind every account.
    const auto xpubs{w->GetActiveHDPubKeys()};
    ASSERT_EQ(xpubs.size(), 1u);
    EXPECT_EQ(xpubs.begin()->pubkey, test::MasterKey(1).key.DerivePubKey());

    // The counter is connected after the setup, so it starts at zero and sees only the changes
    // made below.
    int signals{0};
    w->NotifyAddressAvailabilityChanged.connect([&] { ++signals; });
    const uint256 receive_id{receive->ManagerId()}, change_id{change->ManagerId()};
    // The receiving manager moves to the change chain and leaves the other.
    w->LoadActiveScriptPubKeyMan(receive_id, OutputType::BECH32, true);
    EXPECT_EQ(w->ActiveScriptPubKeyManFor(OutputType::BECH32, true), receive);
    EXPECT_EQ(w->ActiveScriptPubKeyManFor(OutputType::BECH32, false), nullptr);
    // The displaced manager is still stored but active nowhere. The nullopt tells that state apart
    // from false, which means active on the receiving chain.
    EXPECT_FALSE(w->IsScriptPubKeyManActive(change));
    EXPECT_EQ(w->IsInternalScriptPubKeyMan(change), std::nullopt);
    EXPECT_EQ(signals, 1);

    // An unknown id changes neither chain.
    EXPECT_THROW(w->LoadActiveScriptPubKeyMan(uint256::ONE, OutputType::LEGACY, false), std::out_of_range);
    // The receiving map was emptied by the move above. An entry made for LEGACY before the id was
    // looked up would raise its size from 0 to 1.
    EXPECT_EQ(w->m_external_spk_managers.size(), 0u);
    EXPECT_EQ(w->m_internal_spk_managers.size(), 1u);
    EXPECT_EQ(signals, 1);

    // Deactivating what is not active only signals.
    w->DeactivateScriptPubKeyMan(change_id, OutputType::BECH32, true);
    // The slot for this type and chain holds receive, not the manager named in the call, so it
    // must stay. Only the signal count moves, from 1 to 2.
    EXPECT_EQ(w->ActiveScriptPubKeyManFor(OutputType::BECH32, true), receive);
    EXPECT_EQ(signals, 2);
    // The record is looked up by output type and not by manager id, so erasing it without
    // comparing ids would lose the entry of a slot that is still in use.
    EXPECT_TRUE(test::HasRecord(w->Database(), DBKeys::ACTIVEINTERNALSPK, static_cast<uint8_t>(OutputType::BECH32)));
    w->DeactivateScriptPubKeyMan(receive_id, OutputType::BECH32, true);
    EXPECT_TRUE(w->ActiveScriptPubKeyMans().empty());
    EXPECT_EQ(signals, 3);
    EXPECT_FALSE(test::HasRecord(w->Database(), DBKeys::ACTIVEINTERNALSPK, static_cast<uint8_t>(OutputType::BECH32)));
    EXPECT_FALSE(w->CanProvideAddresses(true));
    // Deactivation empties the active maps but removes no manager: both are still stored.
    EXPECT_EQ(w->AllScriptPubKeyMans().size(), 2u);
}

// Only the script cache makes a script the wallet's: a key manager that
// could derive it does not count until it has.
TEST_F(WalletKeyManagerTest, ScriptBeyondTheLookAheadNeedsATopUp)
{
    // Both wallets get the same master key, so they derive the same chain and differ only in how
    // far: look-ahead 2 against 8.
    auto small{NewWallet("small", 2)};
    auto large{NewWallet("large", 8)};
    test::AddDefaultKeyManagers(*small, test::MasterKey(2), {OutputType::BECH32M});
    test::AddDefaultKeyManagers(*large, test::MasterKey(2), {OutputType::BECH32M});
    MutexLockScope lock_small{small->cs_wallet};
    MutexLockScope lock_large{large->cs_wallet};
    const ScriptSet all{large->ActiveScriptPubKeyManFor(OutputType::BECH32M, false)->AllScriptPubKeys()};
    std::vector<CScript> beyond;
    for (const CScript& script : all) {
        if (!small->IsMineScript(script)) beyond.push_back(script);
    }
    // Without this check the loops below could pass by running over nothing.
    ASSERT_FALSE(beyond.empty());
    for (const CScript& script : beyond) {
        EXPECT_TRUE(small->ScriptPubKeyMansForScript(script).empty());
        EXPECT_EQ(small->SigningProviderForScript(script), nullptr);
    }
    // The target equals the look-ahead of the large wallet, so the grown range has to cover every
    // script collected above.
    EXPECT_TRUE(small->TopUpActiveKeyPools(8));
    for (const CScript& script : beyond) {
        EXPECT_TRUE(small->IsMineScript(script));
        EXPECT_EQ(small->ScriptPubKeyMansForScript(script).size(), 1u);
        EXPECT_NE(small->SigningProviderForScript(script), nullptr);
        ASSERT_EQ(small->WalletDescriptorsForScript(script).size(), 1u);
    }
    // A script that no manager derives stays foreign however far the ranges grow.
    EXPECT_FALSE(small->IsMineScript(CScript() << OP_TRUE));
}

TEST_F(WalletKeyManagerTest, BirthTimeOnlyFalls)
{
    auto w{NewWallet("w1")};
    MutexLockScope lock{w->cs_wallet};
    test::AddDefaultKeyManagers(*w, test::MasterKey(3), {OutputType::BECH32});
    // Starting from the largest value lets the first manager's time replace it, so the result is
    // the minimum over the receiving and the change manager.
    int64_t earliest{std::numeric_limits<int64_t>::max()};
    for (ScriptPubKeyMan* spkm : w->AllScriptPubKeyMans()) earliest = std::min(earliest, spkm->FirstKeyTime());
    EXPECT_EQ(w->m_birthtime.load(), earliest);
    // A later manager does not raise it.
    auto later{std::make_unique<DescriptorScriptPubKeyMan>(*w, 1)};
    WalletBatch batch{w->Database()};
    // The mock clock stands 1000 seconds past the earliest key while the descriptor is generated,
    // which dates the new manager later. It is reset at once so that nothing afterwards runs on
    // the mocked time.
    SetMockTime(std::chrono::seconds{earliest + 1000});
    later->SetupDescriptorGeneration(batch, test::MasterKey(4), OutputType::LEGACY, false);
    SetMockTime(std::chrono::seconds{0});
    // If the new manager were not younger, an unchanged birth time would prove nothing.
    ASSERT_GT(later->FirstKeyTime(), earliest);
    // The id is read before the move, because later is null afterwards.
    const uint256 id{later->ManagerId()};
    w->StoreScriptPubKeyMan(id, std::move(later));
    EXPECT_EQ(w->m_birthtime.load(), earliest);
    // Storing a manager does not activate it, so it belongs to neither chain.
    EXPECT_FALSE(w->IsInternalScriptPubKeyMan(w->ScriptPubKeyManById(id)).has_value());
}

// The active maps and the script owners point at the manager held under an
// id: a second one for the id is refused, and the first stays.
TEST_F(WalletKeyManagerTest, ASecondManagerUnderAnIdIsRefused)
{
    auto w{NewWallet("w1")};
    MutexLockScope lock{w->cs_wallet};
    test::AddDefaultKeyManagers(*w, test::MasterKey(3), {OutputType::BECH32});
    ScriptPubKeyMan* active{w->ActiveScriptPubKeyManFor(OutputType::BECH32, false)};
    ASSERT_TRUE(active);
    const uint256 id{active->ManagerId()};
    auto& desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan&>(*active)};
    // The descriptor lock is held only while copying and is released when the lambda returns,
    // before the wallet is asked to store anything.
    const WalletDescriptor desc{[&] {
        MutexLockScope desc_lock{desc_spkm.cs_desc_man};
        return desc_spkm.CopyWalletDescriptor();
    }()};
    // Replacing the held manager would destroy the object that active and the wallet's own maps
    // point at, so the store has to throw before it changes anything.
    EXPECT_THROW(w->StoreScriptPubKeyMan(id, std::make_unique<DescriptorScriptPubKeyMan>(*w, desc, 1)), std::runtime_error);
    EXPECT_EQ(w->ScriptPubKeyManById(id), active);
    const CScript script{*desc_spkm.AllScriptPubKeys().begin()};
    EXPECT_EQ(w->ScriptPubKeyMansForScript(script), std::set<ScriptPubKeyMan*>{active});
}

TEST_F(WalletKeyManagerTest, LegacyDataManagerOnlyForALegacyFile)
{
    // A descriptor wallet never gets one.
    auto descriptor_wallet{NewWallet("w1")};
    {
        MutexLockScope lock{descriptor_wallet->cs_wallet};
        // NewWallet sets the descriptor flag, and with it the call returns null and leaves no
        // manager behind.
        EXPECT_EQ(descriptor_wallet->EnsureLegacyDataSPKM(), nullptr);
        EXPECT_TRUE(descriptor_wallet->AllScriptPubKeyMans().empty());
    }

    // A legacy file read for migration gets one manager, active for the three
    // legacy types in both chains; a second call changes nothing.
    const fs::path legacy_dir{m_dir.path() / "legacy"};
    fs::create_directories(legacy_dir);
    ASSERT_TRUE(test::WriteBytes(legacy_dir / "wallet.dat", test::BuildLegacyFile(test::ItemsOf({})).image));
    DatabaseStatus status{DatabaseStatus::OK};
    bilingual_str error;
    auto db{OpenLegacyWallet(legacy_dir, DatabaseOptions{}, status, error)};
    ASSERT_TRUE(db) << error.source_text;
    CWallet legacy{nullptr, "legacy", std::move(db)};
    MutexLockScope lock{legacy.cs_wallet};
    // Finding only looks and creates nothing, so the answer is null until the Ensure call below.
    EXPECT_EQ(legacy.FindLegacyDataSPKM(), nullptr);
    LegacyDataSPKM* spkm{legacy.EnsureLegacyDataSPKM()};
    ASSERT_NE(spkm, nullptr);
    // Three types in two chains make six slots, all holding the same pointer, yet the wallet
    // counts a single manager at the end.
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
        for (const bool internal : {false, true}) {
            EXPECT_EQ(legacy.ActiveScriptPubKeyManFor(type, internal), spkm);
        }
    }
    EXPECT_EQ(legacy.ActiveScriptPubKeyManFor(OutputType::BECH32M, false), nullptr);
    EXPECT_EQ(legacy.EnsureLegacyDataSPKM(), spkm);
    EXPECT_EQ(legacy.AllScriptPubKeyMans().size(), 1U);
}

TEST_F(WalletKeyManagerTest, TopUpOfAllRangesThatFailsGrowsNone)
{
    // The last write of the whole top-up, or its commit, fails: every range
    // was derived by then, and none may stay grown.
    enum class Fault { LAST_WRITE, COMMIT };
    for (Fault fault : {Fault::LAST_WRITE, Fault::COMMIT}) {
        SCOPED_TRACE(fault == Fault::LAST_WRITE ? "last write" : "commit");
        const std::string name{fault == Fault::LAST_WRITE ? "write" : "commit"};
        // Builds a wallet with look-ahead 2 and four ranges: two output types in two chains. The
        // faults handle is copied out before the database moves into the wallet, so the test can
        // still arm it afterwards.
        const auto make{[&](const std::string& dir) {
            auto db{std::make_unique<test::RefusingDatabase>(m_dir.path() / dir)};
            auto faults{db->faults};
            auto w{std::make_unique<CWallet>(nullptr, dir, std::move(db))};
            w->m_lookahead_size = 2;
            w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
            test::AddDefaultKeyManagers(*w, test::MasterKey(3), {OutputType::BECH32, OutputType::BECH32M});
            return std::pair{std::move(w), faults};
        }};
        // A twin counts the writes the top-up makes.
        auto [twin, twin_faults]{make(name + "_twin")};
        // A limit that is never reached lets all writes through. The call comes after the setup,
        // so the count covers the top-up and not the records written while the managers were
        // added.
        twin_faults->FailWrite(std::numeric_limits<int>::max());
        ASSERT_TRUE(twin->TopUpActiveKeyPools(8));
        // The second wallet has the same key, look-ahead and types, so its top-up makes the same
        // number of writes, and failing the write with this number fails the last one.
        const int writes{twin_faults->writes};

        auto [w, faults]{make(name)};
        MutexLockScope lock{w->cs_wallet};
        // Maps manager ids to the ends of their cached ranges. Ids agree between the two wallets
        // because their descriptors do, so whole maps can be compared.
        const auto ends{[&](CWallet& wallet) {
            std::map<uint256, int32_t> result;
            for (const auto& [id, spkm] : wallet.m_spk_managers) {
                result[id] = dynamic_cast<const DescriptorScriptPubKeyMan&>(*spkm).CachedRangeEnd();
            }
            return result;
        }};
        const auto before{ends(*w)};
        const size_t owners{w->m_script_owner_cache.size()};
        // Read after the twin has grown, so the twin's share is in both readings and a difference
        // can come only from the failed top-up.
        const uint64_t held{HeldRangeIndexes()};
        if (fault == Fault::LAST_WRITE) {
            faults->FailWrite(writes);
        } else {
            faults->fail_commit = true;
        }
        try {
            w->TopUpActiveKeyPools(8);
            ADD_FAILURE() << "the top-up did not fail";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, "the wallet file could not be written: database or disk is full");
        }
        EXPECT_EQ(ends(*w), before);
        EXPECT_EQ(w->m_script_owner_cache.size(), owners);
        EXPECT_EQ(HeldRangeIndexes(), held);
        // The twin's grown range supplies scripts that this wallet derived and then gave up. The
        // wallet's script cache and the manager must give the same answer for each of them.
        for (const CScript& script : twin->ActiveScriptPubKeyManFor(OutputType::BECH32M, false)->AllScriptPubKeys()) {
            const auto* spkm{w->ActiveScriptPubKeyManFor(OutputType::BECH32M, false)};
            EXPECT_EQ(w->IsMineScript(script), spkm->IsMine(script));
        }

        // What was put back tops up whole afterwards.
        EXPECT_TRUE(w->TopUpActiveKeyPools(8));
        EXPECT_EQ(ends(*w), ends(*twin));
    }
}

TEST_F(WalletKeyManagerTest, TopUpOfOneRangeWhoseWriteFailsSaysTheFileCouldNotBeWritten)
{
    // The single range a new change address tops up: the write of its
    // record fails (its cache items are public derivations: none to write).
    auto db{std::make_unique<test::RefusingDatabase>(m_dir.path() / "one")};
    auto faults{db->faults};
    CWallet w{nullptr, "one", std::move(db)};
    w.m_lookahead_size = 2;
    w.InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
    test::AddDefaultKeyManagers(w, test::MasterKey(3), {OutputType::BECH32});
    // The cast gives access to the single manager's own top-up, which bypasses the one that spans
    // all active ranges.
    auto* change{dynamic_cast<DescriptorScriptPubKeyMan*>(w.ActiveScriptPubKeyManFor(OutputType::BECH32, true))};
    ASSERT_TRUE(change);
    // Under the wallet's lock, as the wallet tops up: the lock order matches.
    MutexLockScope wallet_lock{w.cs_wallet};
    // Armed after the setup, so the first write of the top-up is the one refused.
    faults->FailWrite(1);
    try {
        change->TopUpKeypool(8);
        ADD_FAILURE() << "the top-up did not fail";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, "the wallet file could not be written: database or disk is full");
    }
    // The refused write must leave the manager able to grow again, with nothing reset by hand in
    // between.
    EXPECT_TRUE(change->TopUpKeypool(8));
}
