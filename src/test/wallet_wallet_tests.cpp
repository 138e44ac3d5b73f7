/*
 * Exercises the wallet object itself, without a node: its defaults, its flags, its log prefix, its
 * locked coins and its view of which outputs are spent. The fixture opens wallets over a database
 * whose writes, erases and commits can be made to fail on demand. Most tests on flags and locks
 * follow one pattern: change something, make the database refuse, then compare memory with the
 * record read back from the file. Closing a wallet and opening the same name again shows what
 * really reached the file.
 */
#include <wallet/wallet.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/wallet_db_test_util.h>
#include <test/util/wallet_test_util.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;

namespace {

class WalletObjectTest : public test::KeyContextTest
{
protected:
    ScratchDirectory m_dir{"wallet_object"};
    // Both switches are shared with the database opened last. Opening another wallet replaces
    // them, so a test that has two open can only make the newer one fail.
    std::shared_ptr<std::atomic<bool>> m_refuse;
    std::shared_ptr<test::RefusingDatabase::Faults> m_faults;

    void SetUp() override { SelectChainParams(ChainKind::REGTEST); }

    // The name picks the path, so the same name finds the same file again. A wallet of that name
    // has to be released before it is reopened.
    std::unique_ptr<CWallet> Open(const std::string& name = "w1")
    {
        auto db{std::make_unique<test::RefusingDatabase>(m_dir.path() / ("w_" + name))};
        // The switches are copied out before the database is moved into the wallet, because db is
        // empty afterwards.
        m_refuse = db->refuse;
        m_faults = db->faults;
        return std::make_unique<CWallet>(nullptr, name, std::move(db));
    }

    //! The flags record as the file holds it; nullopt when absent.
    std::optional<uint64_t> StoredFlags(CWallet& wallet)
    {
        // Absent and zero are different answers: a wallet whose flags were never written gives
        // nullopt, not 0.
        uint64_t flags{0};
        auto batch{wallet.Database().NewBatch()};
        if (!batch->ReadValue(DBKeys::FLAGS, flags)) return std::nullopt;
        return flags;
    }
};

} // namespace

TEST_F(WalletObjectTest, FreshWalletHasTheDefaults)
{
    // Taken before the wallet is built, so the lower bound on the resubmission time holds however
    // long construction takes. The upper bound uses a later clock reading for the same reason.
    const auto before{NodeClock::now()};
    auto w{Open("")};
    EXPECT_EQ(w->DisplayName(), "default wallet");
    EXPECT_EQ(w->UserDisplayName(), "default wallet");
    EXPECT_EQ(Open("w1")->DisplayName(), "w1");
    EXPECT_EQ(w->m_last_block_processed_height, -1);
    EXPECT_TRUE(w->m_last_block_processed_hash.IsNull());
    // The largest time stands for no known birth time; zero would instead claim that the wallet is
    // as old as the epoch.
    EXPECT_EQ(w->m_birthtime.load(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(w->GetWalletFlags(), 0u);
    EXPECT_TRUE(w->PrivateKeysEnabled());
    EXPECT_FALSE(w->HaveChain());
    EXPECT_FALSE(w->m_relay_own_txs);
    EXPECT_FALSE(w->m_abort_scan || w->m_scan_running || w->m_scan_holds_passphrase);
    EXPECT_EQ(w->m_scan_fraction.load(), 0.0);
    EXPECT_EQ(w->m_tip_received_time.load(), 0);
    // The first resubmission comes between 12 and 36 hours from now.
    EXPECT_GE(w->m_resubmit_due, before + std::chrono::hours{12});
    EXPECT_LT(w->m_resubmit_due, NodeClock::now() + std::chrono::hours{36});
    EXPECT_EQ(w->m_fee_target_blocks, 6);
    EXPECT_TRUE(w->m_spend_unconfirmed_change);
    EXPECT_TRUE(w->m_opt_in_rbf);
    EXPECT_TRUE(w->m_fallback_fee_enabled);
    // The two arguments are a fee and the size it pays for, so this is 1000 per 1000 units of
    // size. The fallback rate below is zero even though the fallback is enabled.
    EXPECT_EQ(w->m_min_tx_feerate, FeeRate(1000, 1000));
    EXPECT_EQ(w->m_fallback_feerate, FeeRate(0, 1000));
    EXPECT_EQ(w->m_discard_feerate, FeeRate(10000, 1000));
    EXPECT_EQ(w->m_consolidation_feerate, FeeRate(10000, 1000));
    EXPECT_EQ(w->m_partial_spend_fee_limit, 0);
    EXPECT_EQ(w->m_address_type_default, OutputType::BECH32);
    EXPECT_FALSE(w->m_change_type_default);
    EXPECT_EQ(w->m_max_tx_fee_default, 10000000);
    EXPECT_EQ(w->m_lookahead_size, 1000);
    EXPECT_TRUE(w->m_tx_notify_command.empty());
    EXPECT_FALSE(w->HasMasterKeys());
    EXPECT_FALSE(w->IsLockedWithMasterKey());
    // Never attached: returns at once.
    w->DetachFromChain();
}

// Unknown bits of the lower half belong to other programs and are kept; an
// unknown upper bit means a wallet this program must not open.
TEST_F(WalletObjectTest, UnknownUpperFlagsRefusedLowerKept)
{
    // One unknown bit from each half of the 64-bit flags: bit 3 lies in the lower 32 bits, bit 36
    // in the upper.
    constexpr uint64_t BIT3{1ULL << 3}, BIT36{1ULL << 36};
    auto w{Open()};
    EXPECT_FALSE(w->AdoptStoredFlags(WALLET_FLAG_DESCRIPTORS | BIT36));
    // Refusal is complete: the known descriptor flag that came along with the bad bit is not taken
    // over either.
    EXPECT_EQ(w->GetWalletFlags(), 0u);
    EXPECT_TRUE(w->AdoptStoredFlags(WALLET_FLAG_DESCRIPTORS | BIT3));
    EXPECT_EQ(w->GetWalletFlags(), WALLET_FLAG_DESCRIPTORS | BIT3);
    EXPECT_TRUE(w->IsWalletFlagSet(BIT3));

    auto fresh{Open("w2")};
    // The death test runs its statement in a child process, so this wallet is still uninitialised
    // here and the valid call on the next line can succeed.
    EXPECT_DEATH(fresh->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | BIT36), "");
    fresh->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK | BIT3);
    EXPECT_EQ(StoredFlags(*fresh), WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK | BIT3);
    // A second initialisation is a programming error.
    EXPECT_DEATH(fresh->InitWalletFlags(WALLET_FLAG_DESCRIPTORS), "");
    WalletBatch batch{fresh->Database()};
    // Clearing the blank flag must write the remaining flags back as they are, including the
    // unknown bit 3.
    fresh->UnsetBlankFlagWithDB(batch);
    EXPECT_EQ(StoredFlags(*fresh), WALLET_FLAG_DESCRIPTORS | BIT3);
}

// A flag change the database refused must not act until a restart.
TEST_F(WalletObjectTest, RefusedFlagWriteLeavesFlagsAsTheyWere)
{
    constexpr uint64_t INITIAL{WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK};
    auto w{Open()};
    w->InitWalletFlags(INITIAL);
    // Runs one change while the database refuses writes, then requires the exact error text and
    // the same flags in memory as before. The switch belongs to the wallet opened last, so the
    // wallet passed in has to be that one.
    const auto expect_refused{[&](CWallet& wallet, const std::function<void()>& change, const std::string& text) {
        const uint64_t before{wallet.GetWalletFlags()};
        *m_refuse = true;
        try {
            change();
            // Reached only when the change did not throw. It records a failure without leaving the
            // function, so the switch is still turned off below.
            ADD_FAILURE() << "no error for " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, text);
        }
        *m_refuse = false;
        EXPECT_EQ(wallet.GetWalletFlags(), before);
    }};
    expect_refused(*w, [&] { w->SetWalletFlagAndStore(WALLET_FLAG_AVOID_REUSE); },
                   "the wallet file could not be written: database or disk is full");
    expect_refused(*w, [&] { w->UnsetWalletFlagAndStore(WALLET_FLAG_BLANK); },
                   "the wallet file could not be written: database or disk is full");
    expect_refused(*w, [&] {
        WalletBatch batch{w->Database()};
        w->UnsetBlankFlagWithDB(batch);
    }, "the wallet file could not be written: database or disk is full");
    EXPECT_EQ(StoredFlags(*w), INITIAL);
    // Reopening drops the object's memory, so the next check relies on the file alone.
    w.reset();
    w = Open();
    ASSERT_EQ(StoredFlags(*w), INITIAL);
    // Loads the stored flags into the new object. The changes below start from memory, so without
    // this step the descriptor flag would be missing from what they write.
    ASSERT_TRUE(w->AdoptStoredFlags(INITIAL));

    // Writes that succeed change memory and file alike.
    w->SetWalletFlagAndStore(WALLET_FLAG_AVOID_REUSE);
    w->UnsetWalletFlagAndStore(WALLET_FLAG_BLANK);
    EXPECT_EQ(w->GetWalletFlags(), WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE);
    EXPECT_EQ(StoredFlags(*w), WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE);

    auto fresh{Open("w2")};
    expect_refused(*fresh, [&] { fresh->InitWalletFlags(WALLET_FLAG_DESCRIPTORS); },
                   "the wallet file could not be written: database or disk is full");
    // The refused first write must leave no record at all, not one holding zero.
    EXPECT_FALSE(StoredFlags(*fresh));
}

TEST_F(WalletObjectTest, LogLinesCarryTheWalletName)
{
    const std::string log{test::LogOfChild(m_dir.path() / "debug.log", false, [&] {
        // The prefix is the display name in brackets, so a wallet with an empty name logs as
        // "default wallet".
        Open("w1")->WalletLogPrintf("Releasing wallet %s.\n", "w1");
        Open("")->WalletLogPrintf("mapWallet.size() = %u\n", 3u);
    })};
    EXPECT_NE(log.find("[w1] Releasing wallet w1.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[default wallet] mapWallet.size() = 3\n"), std::string::npos) << log;
}

// A name's line feeds and other control bytes cannot start forged lines.
TEST_F(WalletObjectTest, ControlBytesOfAWalletNameAreEscapedInItsLogLines)
{
    // The part after the line feed looks like a log line of a wallet named y, and the end is a
    // terminal sequence that clears the screen.
    const std::string forged{"x\n[y] Wallet completed loading\r\x1b[2J"};
    const std::string log{test::LogOfChild(m_dir.path() / "debug.log", false, [&] {
        // The prefix is escaped by the wallet, but an argument is the caller's duty, which is why
        // the name passes through EscapeLogField here.
        Open(forged)->WalletLogPrintf("Releasing wallet %s..\n", EscapeLogField(forged));
    })};
    EXPECT_NE(log.find("[x\\x0a[y] Wallet completed loading\\x0d\\x1b[2J] Releasing wallet x\\x0a[y] Wallet completed "
                       "loading\\x0d\\x1b[2J..\n"),
              std::string::npos)
        << log;
    // The escaped text could be present next to a raw copy, so the absence of a line starting with
    // "[y]" is checked separately.
    EXPECT_EQ(log.find("\n[y]"), std::string::npos) << log;
}

// A lock that is also stored must be erased with its record, however the
// outpoint was locked before.
TEST_F(WalletObjectTest, LockedCoinsAndTheirRecords)
{
    const COutPoint a{Txid::FromUint256(uint256::ONE), 0}, b{Txid::FromUint256(uint256::ONE), 1};
    // Looks for the record itself, keyed by txid and output number, so a lock in memory cannot
    // pass for a stored one.
    const auto stored{[&](CWallet& w, const COutPoint& o) {
        return test::HasRecord(w.Database(), DBKeys::LOCKED_UTXO, o.hash.ToUint256(), o.n);
    }};
    auto w{Open()};
    {
        // The scope ends before the wallet is reset below, as the lock must let go of the mutex
        // before the wallet that owns it is destroyed.
        MutexLockScope lock{w->cs_wallet};
        EXPECT_TRUE(w->UnlockOutpoint(a)); // not locked: nothing to do
        EXPECT_TRUE(w->LockOutpoint(a, false));
        EXPECT_FALSE(stored(*w, a));
        // Locking an already locked coin again may raise it from session-only to stored. The map
        // has to remember that, or the unlock below would leave the record behind.
        EXPECT_TRUE(w->LockOutpoint(a, true));
        EXPECT_TRUE(stored(*w, a));
        EXPECT_TRUE(w->UnlockOutpoint(a));
        EXPECT_FALSE(w->IsOutpointLocked(a));
        EXPECT_FALSE(stored(*w, a));
        EXPECT_TRUE(w->LockOutpoint(b, true));
    }
    w.reset();
    w = Open();
    {
        MutexLockScope lock{w->cs_wallet};
        EXPECT_FALSE(stored(*w, a));
        EXPECT_TRUE(stored(*w, b));
        // What the loader finds in the file comes back stored.
        w->LoadLockedOutpoint(b, true);
        // Loading the same coin again as not stored must not lower the entry, because its record
        // would then never be erased.
        w->LoadLockedOutpoint(b, false);
        EXPECT_TRUE(w->m_locked_outpoints.at(b));
        EXPECT_TRUE(w->LockOutpoint(a, false));
        std::vector<COutPoint> listed;
        w->ListLockedOutpoints(listed);
        // The list comes in outpoint order, not in the order of locking: b was locked before a.
        EXPECT_EQ(listed, (std::vector<COutPoint>{a, b}));

        // A refused write leaves each coin as it was: unlocked, locked for
        // the session only, or locked and stored.
        *m_refuse = true;
        const COutPoint c{Txid::FromUint256(uint256::ONE), 2};
        EXPECT_FALSE(w->LockOutpoint(c, true));
        EXPECT_FALSE(w->IsOutpointLocked(c));
        EXPECT_FALSE(w->LockOutpoint(a, true));
        EXPECT_FALSE(w->m_locked_outpoints.at(a));
        // Stored already: nothing to write, so nothing to refuse.
        EXPECT_TRUE(w->LockOutpoint(b, true));
        EXPECT_TRUE(w->m_locked_outpoints.at(b));
        // A refused erase leaves the coins locked too: the record would
        // lock them again at the next load. Locks for the session only
        // need no erase.
        const std::map<COutPoint, bool> before{{a, false}, {b, true}};
        EXPECT_FALSE(w->UnlockOutpoint(b));
        // The call fails as a whole. Coin a, whose lock needs no erase, stays locked as well
        // because b cannot be released.
        EXPECT_FALSE(w->UnlockAllOutpoints());
        EXPECT_EQ(w->m_locked_outpoints, before);
        EXPECT_TRUE(w->UnlockOutpoint(a));
        // Locks a again for the session so that the next steps start with one session-only and one
        // stored lock.
        EXPECT_TRUE(w->LockOutpoint(a, false));
        *m_refuse = false;
        EXPECT_TRUE(stored(*w, b));

        // Unlocking all takes back the erases made before a failed commit.
        EXPECT_TRUE(w->LockOutpoint(c, true));
        // The erases of b and c go through and only the commit fails, so both records must come
        // back. The fault is used up by that commit: the second call below succeeds without a
        // reset.
        m_faults->fail_commit = true;
        EXPECT_FALSE(w->UnlockAllOutpoints());
        EXPECT_EQ(w->m_locked_outpoints, (std::map<COutPoint, bool>{{a, false}, {b, true}, {c, true}}));
        EXPECT_TRUE(stored(*w, b));
        EXPECT_TRUE(stored(*w, c));
        EXPECT_TRUE(w->UnlockAllOutpoints());
        EXPECT_TRUE(w->m_locked_outpoints.empty());
        EXPECT_FALSE(stored(*w, b));
        EXPECT_FALSE(stored(*w, c));

        // Several coins at once: every record or none, and memory follows
        // the file. Locks for the session only write nothing, so they
        // cannot fail.
        const std::vector<COutPoint> three{a, b, c};
        const auto none_stored{[&] { return !stored(*w, a) && !stored(*w, b) && !stored(*w, c); }};
        // Two of the three records are written before the third write fails, so the call has to
        // undo records it had already made.
        m_faults->FailWrite(3);
        EXPECT_FALSE(w->LockOutpoints(three, true));
        EXPECT_TRUE(w->m_locked_outpoints.empty());
        EXPECT_TRUE(none_stored());
        *m_refuse = true;
        EXPECT_TRUE(w->LockOutpoints(three, false));
        *m_refuse = false;
        EXPECT_TRUE(none_stored());
        // The repeated coin does no harm. Coins a and c rise from session-only to stored, while b,
        // which is not in the list, keeps its session lock.
        EXPECT_TRUE(w->LockOutpoints(std::vector<COutPoint>{a, c, a}, true));
        const std::map<COutPoint, bool> two_stored{{a, true}, {b, false}, {c, true}};
        EXPECT_EQ(w->m_locked_outpoints, two_stored);
        // Of the three coins only a and c have records, so the second erase is that of c. The
        // erase of a has to be undone, and b must stay locked although it needed no erase.
        m_faults->FailErase(2);
        EXPECT_FALSE(w->UnlockOutpoints(three));
        EXPECT_EQ(w->m_locked_outpoints, two_stored);
        EXPECT_TRUE(stored(*w, a) && stored(*w, c));
        EXPECT_TRUE(w->UnlockOutpoints(three));
        EXPECT_TRUE(w->m_locked_outpoints.empty());
        EXPECT_TRUE(none_stored());
    }
}

TEST_F(WalletObjectTest, SpentOnlyByLiveWalletTransactions)
{
    auto w{Open()};
    MutexLockScope lock{w->cs_wallet};
    CMutableTransaction parent_mtx;
    parent_mtx.vin.emplace_back(COutPoint{});
    // Two outputs: the spends below take output 1, and output 0 shows that a spend does not spread
    // to its neighbour.
    parent_mtx.vout.resize(2);
    const CTransaction parent{parent_mtx};
    const COutPoint spent{parent.GetHash(), 1};
    // Registers a spend of the same output in both maps. The value must differ between calls: with
    // equal inputs and outputs the txid would repeat, and the new state would be dropped in favour
    // of the existing record.
    const auto add{[&](const TxState& state, CAmount value) -> CWalletTx& {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(spent);
        mtx.vout.emplace_back(value, CScript() << OP_TRUE);
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        w->m_outpoint_spenders.emplace(spent, tx->GetHash());
        return w->mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash()),
                                    std::forward_as_tuple(tx, state))
            .first->second;
    }};
    // A spender the wallet does not hold is ignored.
    w->m_outpoint_spenders.emplace(spent, Txid::FromUint256(uint256{7}));
    EXPECT_FALSE(w->IsOutputSpent(spent));
    // None of these spenders counts: one is abandoned, one lost to a block, and the third is in
    // the pool state but has a rival recorded against it.
    add(TxStateInactive{true}, 1);
    add(TxStateBlockConflicted{uint256::ONE, 3}, 2);
    CWalletTx& pool_conflicted{add(TxStateInMempool{}, 3)};
    pool_conflicted.mempool_conflicts.insert(Txid::FromUint256(uint256{9}));
    EXPECT_FALSE(w->IsOutputSpent(spent));
    EXPECT_FALSE(w->HasSpentOutput(parent));
    // Only the recorded rival is removed, so the change from unspent to spent comes from
    // mempool_conflicts alone. The dead spenders are still registered and must not hide the live
    // one.
    pool_conflicted.mempool_conflicts.clear();
    EXPECT_TRUE(w->IsOutputSpent(spent));
    EXPECT_TRUE(w->HasSpentOutput(parent));
    EXPECT_FALSE(w->IsOutputSpent(COutPoint{parent.GetHash(), 0}));
}
