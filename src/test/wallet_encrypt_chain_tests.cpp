#include <wallet/wallet.h>

#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <test/util/wallet_chain.h>
#include <util/sync.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace wallet;
using namespace std::chrono_literals;

namespace {

SecureText Pass(std::string_view text) { return SecureText{text.begin(), text.end()}; }

class WalletEncryptChainTest : public test::WalletChainTest
{
};

} // namespace

// Encrypting, unlocking, locking and re-keying a wallet that follows the
// chain: blocks paying it arrive on the notification thread while other
// threads change its lock state and sign. Nothing deadlocks, every payment
// is recorded, and one of the passphrases opens the wallet at the end.
TEST_F(WalletEncryptChainTest, LockStateChangesBesideChainEventsAndSigning)
{
    const auto wallet{Open("crypt_chain", 7, 20)};
    ASSERT_EQ(Attach(wallet), "");
    const CScript payee{NewScript(*wallet)};
    const auto first{m_node.MineBlocks(1, payee)};
    m_node.MineBlocks(COINBASE_MATURITY, CScript() << OP_TRUE);
    m_node.SyncWithSignals();
    const COutPoint coin{first.front()->vtx[0]->GetHash(), 0};

    std::atomic<bool> done{false};
    std::atomic<int> signed_count{0};
    // cs_wallet is not fair: every loop pauses so the others get their turn.
    const auto pause{[] { std::this_thread::sleep_for(1ms); }};
    std::thread signer{[&] {
        while (!done) {
            CMutableTransaction mtx;
            mtx.version = 2;
            mtx.vin.emplace_back(coin);
            mtx.vout.emplace_back(COIN, CScript() << OP_TRUE);
            bool signed_now{false};
            {
                MutexLockScope lock{wallet->cs_wallet};
                signed_now = wallet->SignWalletTransaction(mtx);
            }
            if (signed_now) ++signed_count;
            pause();
        }
    }};

    std::vector<std::thread> workers;
    workers.emplace_back([&] { EXPECT_TRUE(wallet->EncryptWallet(Pass("alpha"))); });
    workers.emplace_back([&] {
        for (int i = 0; i < 6; ++i) {
            if (!wallet->UnlockWallet(Pass("alpha"))) wallet->UnlockWallet(Pass("beta"));
            pause();
            wallet->LockWallet();
            pause();
        }
    });
    workers.emplace_back([&] {
        for (int i = 0; i < 3; ++i) {
            if (!wallet->ChangePassphrase(Pass("alpha"), Pass("beta"))) wallet->ChangePassphrase(Pass("beta"), Pass("alpha"));
            pause();
        }
    });
    // Blocks paying the wallet, delivered on the node's notification thread.
    constexpr int PAID_BLOCKS{10};
    for (int i = 0; i < PAID_BLOCKS; ++i) {
        m_node.MineBlocks(1, payee);
        pause();
    }
    for (std::thread& t : workers) t.join();
    m_node.SyncWithSignals();
    done = true;
    signer.join();

    {
        MutexLockScope lock{wallet->cs_wallet};
        EXPECT_EQ(wallet->mapWallet.size(), 1u + PAID_BLOCKS);
        EXPECT_EQ(wallet->m_last_block_processed_height, m_node.chain->Tip()->nHeight);
    }
    EXPECT_TRUE(wallet->HasMasterKeys());
    EXPECT_TRUE(wallet->UnlockWallet(Pass("alpha")) || wallet->UnlockWallet(Pass("beta")));
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.vin.emplace_back(coin);
    mtx.vout.emplace_back(COIN, CScript() << OP_TRUE);
    MutexLockScope lock{wallet->cs_wallet};
    EXPECT_TRUE(wallet->SignWalletTransaction(mtx));
}
