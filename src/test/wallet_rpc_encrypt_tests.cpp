/*
 * Drives the wallet encryption commands through the RPC table and checks both their replies and
 * the wallet object behind them: whether it is locked, and when its relock is due. The fixture
 * registers one wallet, "e", and runs a scheduler thread, so a relock queued by walletpassphrase
 * really fires; lock changes made by that thread are therefore awaited with a deadline instead of
 * being read once. Tests encrypt the wallet first, which leaves it locked, then unlock it with a
 * timeout in seconds. Injected faults, a held mutex and a missing scheduler stand for the ways an
 * unlock or relock can fail, and each such test checks that the earlier state survived.
 */
#include <wallet/rpc/wallet.h>

#include <chain.h>
#include <tinyformat/tinyformat.h>
#include <common/args.h>
#include <rpc/protocol.h>
#include <support/lockedpool.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_rpc.h>
#include <util/scheduler.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/registry.h>
#include <wallet/rpc/util.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace wallet;
using namespace std::chrono_literals;

namespace {

const std::string PASS{"correct horse"};
// Expected together with code -14 when a passphrase without a null character does not match.
const std::string WRONG{"Error: The wallet passphrase entered was incorrect."};

//! The encryption commands over an in-process node, with a scheduler of
//! their own serving the relock tasks.
class WalletRpcEncryptTest : public test::WalletRpcTest
{
protected:
    // The context holds a plain pointer to this object, so it has to outlive the commands that
    // queue relocks on it.
    CScheduler m_scheduler;
    std::shared_ptr<CWallet> m_wallet;

    // The context gets its scheduler before a test body can call walletpassphrase, which fails
    // when that pointer is null.
    void SetUp() override
    {
        // Without a thread inside ServeQueue() a queued relock would stay queued and LocksWithin()
        // would run into its limit.
        m_scheduler.m_service_thread = std::thread{[this] { m_scheduler.ServeQueue(); }};
        WalletRpcTest::SetUp();
        m_context.scheduler = &m_scheduler;
        m_wallet = Add("e");
    }
    void TearDown() override
    {
        // The fixture's own reference goes first, so it does not keep the wallet alive through the
        // base teardown. The scheduler still serves during that teardown and is stopped last.
        m_wallet.reset();
        WalletRpcTest::TearDown();
        m_scheduler.StopService();
    }

    // Opens a wallet, marks it as synced to the genesis block and registers it, so that commands
    // can find it by name. The inner scope releases cs_wallet before RegisterWallet takes the
    // registry's lock.
    std::shared_ptr<CWallet> Add(const std::string& name)
    {
        auto wallet{Open(name)};
        {
            MutexLockScope lock{wallet->cs_wallet};
            wallet->m_last_block_processed_hash = m_node.At(0)->GetBlockHash();
            wallet->m_last_block_processed_height = 0;
        }
        EXPECT_TRUE(RegisterWallet(m_context, wallet));
        return wallet;
    }
    UniValue Call(const std::string& method, std::vector<UniValue> params = {})
    {
        return test::CallWalletRpc("/wallet/e", method, std::move(params));
    }
    // For calls expected to fail: returns the error code and message. Where the exact error does
    // not matter, tests just compare the code with 0.
    std::pair<int, std::string> Error(const std::string& method, std::vector<UniValue> params = {})
    {
        return test::WalletRpcError("/wallet/e", method, std::move(params));
    }
    // On success encryptwallet replies with a string and the wallet is left locked. A failing
    // ASSERT returns from this helper alone, and the calling test carries on.
    void Encrypt() { ASSERT_TRUE(Call("encryptwallet", {PASS}).is_str()); }
    bool Locked() const { return m_wallet->IsLockedWithMasterKey(); }
    //! Whether the wallet locks within limit.
    bool LocksWithin(std::chrono::milliseconds limit) const
    {
        // The steady clock does not follow SetMockTime(), so the limit is real waiting time.
        const auto end{std::chrono::steady_clock::now() + limit};
        // The lock state is read before the deadline, so a wallet that is already locked gives
        // true even with a limit of zero.
        while (!Locked()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

} // namespace

// Holds the mutex a rescan would hold and shows that the relock neither locks the wallet meanwhile
// nor blocks the scheduler's single thread.
TEST_F(WalletRpcEncryptTest, TheRelockWaitsForABusyWalletWithoutStallingOtherTasks)
{
    Encrypt();
    std::unique_lock rescan{m_wallet->m_crypt_state_mutex};
    ASSERT_TRUE(Call("walletpassphrase", {PASS, 0}).is_null());
    EXPECT_FALSE(Locked());

    // The relock is due at once and finds the wallet busy; a task queued
    // after it still runs.
    std::promise<void> ran;
    // Due 50 ms from now, behind the relock with its timeout of 0. If the relock waited on the
    // mutex inside its task, this one could not start and the wait below would time out after 5 s.
    m_scheduler.scheduleFromNow([&ran] { ran.set_value(); }, 50ms);
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(Locked());

    // Nothing calls walletpassphrase again, so the lock seen below must come from the relock
    // trying once more.
    rescan.unlock();
    EXPECT_TRUE(LocksWithin(5s));
    // Zero means that no relock is pending.
    EXPECT_EQ(m_wallet->m_relock_at, 0);
}

TEST_F(WalletRpcEncryptTest, OnlyTheLatestUnlockRelocksAndWalletlockVoidsIt)
{
    Encrypt();
    ASSERT_TRUE(Locked());
    Call("walletpassphrase", {PASS, 3600});
    // The first deadline lies about 3600 s ahead and the second about 1 s, so the second unlock
    // must replace the stored time with an earlier one.
    const int64_t first{m_wallet->m_relock_at};
    Call("walletpassphrase", {PASS, 1});
    EXPECT_LT(m_wallet->m_relock_at, first);
    EXPECT_TRUE(LocksWithin(5s));

    // Locked by hand before the second is over: the pending relock is voided, which shows as a
    // deadline of 0.
    Call("walletpassphrase", {PASS, 1});
    EXPECT_TRUE(Call("walletlock").is_null());
    EXPECT_TRUE(Locked());
    EXPECT_EQ(m_wallet->m_relock_at, 0);
    // Locking a locked wallet is fine.
    EXPECT_TRUE(Call("walletlock").is_null());

    // The capped timeout.
    SetMockTime(std::chrono::seconds{2'000'000'000});
    // Under mock time the sum is exact: 200,000,000 s is cut to 100,000,000 s, giving a deadline
    // of 2,100,000,000.
    Call("walletpassphrase", {PASS, 200'000'000});
    EXPECT_EQ(m_wallet->m_relock_at, 2'000'000'000 + 100'000'000);
    // Zero returns to the real clock, which later tests in the same process rely on.
    SetMockTime(0s);
    Call("walletlock");
}

// If the wallet stayed unlocked after the scheduling failed, nothing would ever lock it again.
TEST_F(WalletRpcEncryptTest, AnUnlockThatCannotScheduleItsRelockLeavesTheWalletLocked)
{
    Encrypt();
    m_context.scheduler = nullptr;
    EXPECT_NE(Error("walletpassphrase", {PASS, 60}).first, 0);
    EXPECT_TRUE(Locked());
    EXPECT_EQ(m_wallet->m_relock_at, 0);
}

// The key pool is topped up on unlock; when that cannot be stored the call
// fails and the wallet is as it was: locked, or unlocked under its own relock.
TEST_F(WalletRpcEncryptTest, AnUnlockWhoseTopUpCannotBeStoredLeavesTheWalletAsItWas)
{
    // Encrypted before any fault is set, so the faults below hit the draw and the unlock alone.
    Encrypt();
    // A draw whose record is refused leaves its index taken, so the pool has
    // one key to add on unlock.
    const auto draw_refused{[this] {
        Refuse("e", true);
        EXPECT_NE(Error("getnewaddress").first, 0);
        Refuse("e", false);
    }};
    draw_refused();
    // The flag is not set back here, yet the next unlock succeeds: one failed commit uses it up.
    Faults("e").fail_commit = true;
    EXPECT_NE(Error("walletpassphrase", {PASS, 600}).first, 0);
    EXPECT_TRUE(Locked());
    EXPECT_EQ(m_wallet->m_relock_at, 0);

    ASSERT_TRUE(Call("walletpassphrase", {PASS, 600}).is_null());
    const int64_t relock_at{m_wallet->m_relock_at};
    // The successful unlock filled the pool again, so another index must be spent to give the next
    // unlock something to store.
    draw_refused();
    Faults("e").fail_commit = true;
    EXPECT_NE(Error("walletpassphrase", {PASS, 1}).first, 0);
    EXPECT_FALSE(Locked());
    // Had the failed call installed its own timeout of 1 s, the deadline would have moved about
    // ten minutes earlier.
    EXPECT_EQ(m_wallet->m_relock_at, relock_at);
    Call("walletlock");
}

// Each row breaks a rule that a later check could also complain about, and the expected error
// shows which check came first. With {"", -1}, for instance, the negative timeout is reported and
// not the empty passphrase.
TEST_F(WalletRpcEncryptTest, ChecksRunInOrderBeforeAnyKeyWork)
{
    using Row = std::tuple<std::string, std::vector<UniValue>, int, std::string>;
    // Ends in "before " because each command appends its own wording.
    const std::string rescanning{"Error: the wallet is currently being used to rescan the blockchain for related "
                                 "transactions. Please call `abortrescan` before "};
    const std::vector<Row> unencrypted{
        {"walletlock", {}, -15, "Error: running with an unencrypted wallet, but walletlock was called."},
        {"walletpassphrase", {PASS, 1}, -15, "Error: running with an unencrypted wallet, but walletpassphrase was called."},
        {"walletpassphrasechange", {PASS, "x"}, -15,
         "Error: running with an unencrypted wallet, but walletpassphrasechange was called."},
        {"encryptwallet", {""}, -8, "passphrase cannot be empty"},
    };
    for (const auto& [method, params, code, message] : unencrypted) {
        EXPECT_EQ(Error(method, params), std::pair(code, message)) << method;
    }
    Encrypt();
    // The passphrases with a null character are built with an explicit length, since a plain C
    // string would end at the zero byte and test a different passphrase.
    const std::vector<Row> encrypted{
        {"encryptwallet", {PASS}, -15, "Error: running with an encrypted wallet, but encryptwallet was called."},
        {"walletpassphrase", {"", -1}, -8, "Timeout cannot be negative."},
        {"walletpassphrase", {"", 1}, -8, "passphrase cannot be empty"},
        {"walletpassphrase", {PASS + "x", 1}, -14, WRONG},
        {"walletpassphrase", {std::string{"a\0b", 3}, 1}, -14,
         "Error: The wallet passphrase entered is incorrect. It contains a null character (ie - a zero byte). If the "
         "passphrase was set with a version of this software prior to 25.0, please try again with only the "
         "characters up to — but not including — the first null character. If this is successful, please set a new "
         "passphrase to avoid this issue in the future."},
        {"walletpassphrasechange", {PASS, ""}, -8, "passphrase cannot be empty"},
        {"walletpassphrasechange", {"", "new"}, -8, "passphrase cannot be empty"},
        {"walletpassphrasechange", {"other", "new"}, -14, WRONG},
        {"walletpassphrasechange", {std::string{"\0", 1}, "new"}, -14,
         "Error: The old wallet passphrase entered is incorrect. It contains a null character (ie - a zero byte). If "
         "the old passphrase was set with a version of this software prior to 25.0, please try again with only the "
         "characters up to — but not including — the first null character."},
    };
    for (const auto& [method, params, code, message] : encrypted) {
        EXPECT_EQ(Error(method, params), std::pair(code, message)) << method;
        // Checked after each row, so a refused call that unlocked the wallet is caught at the row
        // that did it.
        EXPECT_TRUE(Locked()) << method;
    }

    // The reservation lasts until the reserver leaves scope, so the calls below all meet a rescan
    // that needs the passphrase.
    WalletRescanReserver reserver{*m_wallet};
    ASSERT_TRUE(reserver.reserve(/*with_passphrase=*/true));
    EXPECT_EQ(Error("walletlock"), std::pair(-4, rescanning + "locking the wallet."));
    // PASS is the right passphrase here, which leaves the rescan as the reason for the refusal.
    EXPECT_EQ(Error("walletpassphrasechange", {PASS, "new"}), std::pair(-4, rescanning + "changing the passphrase."));
    // Wallet "e" is encrypted by now, so encryptwallet needs a second, unencrypted wallet to reach
    // its rescan check.
    const auto plain{Add("plain")};
    WalletRescanReserver plain_reserver{*plain};
    ASSERT_TRUE(plain_reserver.reserve(/*with_passphrase=*/true));
    EXPECT_EQ(test::WalletRpcError("/wallet/plain", "encryptwallet", {PASS}),
              std::pair(-4, rescanning + "encrypting the wallet."));
    EXPECT_FALSE(plain->HasMasterKeys());

    // The private-keys test comes first, even while such a rescan runs.
    const fs::path path{m_dir.path() / "watch"};
    const auto watch_only{std::make_shared<CWallet>(&m_node.Chain(), "watch",
                                                    std::make_unique<SQLiteDatabase>(path, path / "wallet.dat", DatabaseOptions{}))};
    // The flags are set before registration, so no command sees the wallet without them.
    watch_only->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    ASSERT_TRUE(RegisterWallet(m_context, watch_only));
    WalletRescanReserver watch_reserver{*watch_only};
    ASSERT_TRUE(watch_reserver.reserve(/*with_passphrase=*/true));
    EXPECT_EQ(test::WalletRpcError("/wallet/watch", "encryptwallet", {PASS}),
              std::pair(-16, std::string{"Error: wallet does not contain private keys, nothing to encrypt."}));
}

TEST_F(WalletRpcEncryptTest, ANewPassphraseReplacesTheOldAndLockedMemoryIsGivenBack)
{
    Encrypt();
    // Taken once locked: encrypting gives back the plain keys' locked memory.
    const size_t locked_before{LockedPool::Instance().Statistics().used};
    Call("walletpassphrase", {PASS, 3600});
    // Changing the passphrase of an unlocked wallet leaves it unlocked.
    EXPECT_TRUE(Call("walletpassphrasechange", {PASS, "new one"}).is_null());
    EXPECT_FALSE(Locked());
    Call("walletlock");
    EXPECT_EQ(Error("walletpassphrase", {PASS, 1}), std::pair(-14, WRONG));
    Call("walletpassphrase", {"new one", 3600});
    EXPECT_FALSE(Locked());
    Call("walletlock");
    // Compared after a change, a refused unlock and a good one. A passphrase copy or decrypted key
    // still held by any of them would make the figure larger.
    EXPECT_EQ(LockedPool::Instance().Statistics().used, locked_before);
}

// A passphrase is held in one allocation of locked memory: a longer one is
// refused by name and changes nothing; the longest that fits works.
TEST_F(WalletRpcEncryptTest, APassphraseLongerThanLockedMemoryHoldsIsRefusedWithTheLimit)
{
    // 1 << 20 is 1,048,576 bytes, far over the limit; big is 204,800 bytes and must fit.
    const std::string too_long(1 << 20, 'p');
    const std::string longest(MAX_PASSPHRASE_BYTES, 'q');
    const std::string big(200 * 1024, 'r');
    // Ties the limit to the pool: one byte more than the longest passphrase is a whole arena.
    ASSERT_EQ(MAX_PASSPHRASE_BYTES + 1, LockedPool::ARENA_SIZE);
    const auto refused{[](size_t size) {
        return std::pair<int, std::string>{RPC_INVALID_PARAMETER, tfm::format("Passphrase is too long: %u bytes, at most %u bytes can be "
                                                            "held in locked memory",
                                                            size, MAX_PASSPHRASE_BYTES)};
    }};
    EXPECT_EQ(Error("encryptwallet", {too_long}), refused(too_long.size()));
    // The smallest refused length, one byte over the limit.
    EXPECT_EQ(Error("encryptwallet", {longest + "x"}), refused(longest.size() + 1));
    EXPECT_FALSE(m_wallet->HasMasterKeys());
    ASSERT_TRUE(Call("encryptwallet", {longest}).is_str());
    EXPECT_EQ(Error("walletpassphrase", {too_long, 10}), refused(too_long.size()));
    EXPECT_TRUE(Locked());
    EXPECT_TRUE(Call("walletpassphrase", {longest, 10}).is_null());
    EXPECT_FALSE(Locked());
    Call("walletlock");
    EXPECT_EQ(Error("walletpassphrasechange", {longest, too_long}), refused(too_long.size()));
    // The old passphrase is measured too, even when the new one fits.
    EXPECT_EQ(Error("walletpassphrasechange", {too_long, big}), refused(too_long.size()));
    EXPECT_TRUE(Call("walletpassphrasechange", {longest, big}).is_null());
    EXPECT_TRUE(Call("walletpassphrase", {big, 10}).is_null());

    // Sent to "/" since the wallet does not exist yet. The refusal must leave no directory behind,
    // and the name can then be used by the call that succeeds.
    EXPECT_EQ(test::WalletRpcError("/", "createwallet", {"c", false, false, too_long}), refused(too_long.size()));
    EXPECT_FALSE(fs::exists(ResolveWalletDir() / "c"));
    EXPECT_EQ(test::CallWalletRpc("/", "createwallet", {"c", false, false, big}).find_member("name").get_str(), "c");
}
