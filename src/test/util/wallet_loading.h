#ifndef QUENDAL_TEST_UTIL_WALLET_LOADING_H
#define QUENDAL_TEST_UTIL_WALLET_LOADING_H

#include <common/args.h>
#include <test/util/key_context.h>
#include <test/util/test_node.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/registry.h>
#include <wallet/walletconstants.h>
#include <wallet/walletload.h>
#include <wallet/wallet.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

//! What a creation, load or restore reported.
struct WalletOutcome {
    std::shared_ptr<wallet::CWallet> wallet;
    wallet::DatabaseStatus status{wallet::DatabaseStatus::OK};
    bilingual_str error;
    std::vector<bilingual_str> warnings;
};

/** A wallet context over an in-process node whose scratch directory is the
 *  wallet directory, with the global option store as the node's and the
 *  wallets' options. Wallets still listed at the end are unloaded. */
class WalletContextTest : public KeyContextTest
{
protected:
    explicit WalletContextTest(const std::string& node_name) : m_node{node_name} {}

    void SetUp() override
    {
        m_node.node.args = &g_option_store;
        m_context.chain = &m_node.Chain();
        m_context.args = &g_option_store;
    }
    void TearDown() override
    {
        for (auto& wallet : wallet::ListLoadedWallets(m_context)) Unload(std::move(wallet));
    }

    //! Unregisters wallet (when listed) and waits until its files are closed.
    void Unload(std::shared_ptr<wallet::CWallet>&& wallet)
    {
        wallet::UnregisterWallet(m_context, wallet, std::nullopt);
        wallet::AwaitWalletRelease(std::move(wallet));
    }
    WalletOutcome Create(const std::string& name, uint64_t flags = wallet::WALLET_FLAG_DESCRIPTORS,
                         const std::string& passphrase = "", std::optional<bool> load_on_start = std::nullopt)
    {
        wallet::DatabaseOptions options;
        options.must_create = true;
        options.skip_disk_sync = true;
        options.new_wallet_flags = flags;
        options.new_wallet_passphrase = SecureText{passphrase.begin(), passphrase.end()};
        WalletOutcome out;
        out.wallet = wallet::CreateWallet(m_context, name, load_on_start, options, out.status, out.error, out.warnings);
        return out;
    }
    WalletOutcome Load(const std::string& name, std::optional<bool> load_on_start = std::nullopt)
    {
        wallet::DatabaseOptions options;
        options.must_exist = true;
        options.skip_disk_sync = true;
        WalletOutcome out;
        out.wallet = wallet::OpenWallet(m_context, name, load_on_start, options, out.status, out.error, out.warnings);
        return out;
    }

    TestNode m_node;
    wallet::WalletContext m_context;
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_WALLET_LOADING_H
