// The wallet loader: the chain client through which the node starts, loads
// and stops the wallets, and through which the graphical program creates,
// loads, restores and lists them.

#include <wallet/walletloader.h>

#include <common/args.h>
#include <common/file_text.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/scheduler.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/load.h>
#include <wallet/migration.h>
#include <wallet/registry.h>
#include <wallet/rpc/wallet.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletload.h>
#include <wallet/walletutil.h>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

CRPCCommand ForwardingCommand(WalletContext& context, const CRPCCommand& row)
{
    return CRPCCommand{row.category, row.name,
                       [&context, &row](const JSONRPCRequest& request, UniValue& result, bool last_handler) {
                           JSONRPCRequest wallet_request{request};
                           wallet_request.context = &context;
                           return row.handler(wallet_request, result, last_handler);
                       },
                       row.arg_names, row.identity};
}

namespace {

//! The result of a creation, load or restore: the wrapped wallet, or the error.
util::Result<std::unique_ptr<interfaces::Wallet>> Wrapped(WalletContext& context, std::shared_ptr<CWallet> wallet,
                                                          const bilingual_str& error)
{
    if (!wallet) return util::Error{error};
    return interfaces::WrapWallet(context, wallet);
}

//! Refuses a wallet name that is not UTF-8 (a folder named on another
//! system): the start-up list in the settings file and the node's JSON
//! replies can hold only UTF-8 text.
std::optional<bilingual_str> NonUtf8NameError(const std::string& name)
{
    if (IsWellFormedUtf8(name)) return std::nullopt;
    return FormatBilingual(TranslatableText{"The wallet \"%s\" cannot be opened: its name is not valid UTF-8 text, "
                                            "which the settings file cannot hold. Rename its folder to open it."},
                           common::EscapedBytes(name));
}

class WalletLoaderImpl : public interfaces::WalletLoader
{
public:
    WalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args)
    {
        m_context.chain = &chain;
        m_context.args = &args;
    }
    ~WalletLoaderImpl() override
    {
        UnloadAllWallets(m_context);
        m_rpc_commands.clear();
        m_rpc_handlers.clear();
    }

    void registerRpcs() override
    {
        for (const CRPCCommand& row : WalletRpcCommandTable()) {
            m_rpc_commands.push_back(ForwardingCommand(m_context, row));
            m_rpc_handlers.push_back(m_context.chain->registerRpcCommand(m_rpc_commands.back()));
        }
    }
    bool verifyAll() override { return VerifyWallets(m_context); }
    bool loadAll() override { return LoadConfiguredWallets(m_context); }
    void startAll(CScheduler& scheduler) override
    {
        m_context.scheduler = &scheduler;
        StartWallets(m_context);
    }
    void stopAll() override { UnloadAllWallets(m_context); }
    void setMockClock(int64_t seconds) override { SetMockTimeSeconds(seconds); }
    void schedulerMockForward(std::chrono::seconds delta) override
    {
        Assert(m_context.scheduler)->MockForwardTime(delta);
    }

    util::Result<std::unique_ptr<interfaces::Wallet>> createNewWallet(const std::string& name,
                                                                      const SecureText& passphrase,
                                                                      uint64_t creation_flags,
                                                                      std::vector<bilingual_str>& warnings) override
    {
        DatabaseOptions options{OptionsFromStore()};
        options.must_create = true;
        options.new_wallet_flags = creation_flags;
        options.new_wallet_passphrase = passphrase;
        DatabaseStatus status;
        bilingual_str error;
        std::shared_ptr<CWallet> wallet{
            CreateWallet(m_context, name, /*load_on_start=*/true, options, status, error, warnings)};
        return Wrapped(m_context, std::move(wallet), error);
    }
    util::Result<std::unique_ptr<interfaces::Wallet>> loadOneWallet(const std::string& name,
                                                                    std::vector<bilingual_str>& warnings) override
    {
        if (auto error{NonUtf8NameError(name)}) return util::Error{std::move(*error)};
        DatabaseOptions options{OptionsFromStore()};
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        std::shared_ptr<CWallet> wallet{
            OpenWallet(m_context, name, /*load_on_start=*/true, options, status, error, warnings)};
        return Wrapped(m_context, std::move(wallet), error);
    }
    std::string getWalletDirectory() override { return fs::PathToUtf8(ResolveWalletDir()); }
    util::Result<std::unique_ptr<interfaces::Wallet>> restoreFromBackup(const std::string& backup_file,
                                                                        const std::string& wallet_name,
                                                                        std::vector<bilingual_str>& warnings,
                                                                        bool load_after_restore) override
    {
        DatabaseStatus status;
        bilingual_str error;
        std::shared_ptr<CWallet> wallet{RestoreWallet(m_context, fs::PathFromUtf8(backup_file), wallet_name,
                                                      /*load_on_start=*/true, status, error, warnings,
                                                      load_after_restore, /*allow_unnamed=*/false)};
        if (!error.empty()) return util::Error{error};
        return interfaces::WrapWallet(m_context, wallet);
    }
    util::Result<interfaces::MigrationOutcome> migrateLegacyWallet(const std::string& name,
                                                                  const SecureText& passphrase) override
    {
        if (auto error{NonUtf8NameError(name)}) return util::Error{std::move(*error)};
        util::Result<MigrationResult> migrated{MigrateLegacyToDescriptor(name, passphrase, m_context)};
        if (!migrated) return util::Error{ResultErrorText(migrated)};
        interfaces::MigrationOutcome outcome;
        outcome.wallet = interfaces::WrapWallet(m_context, migrated->wallet);
        if (migrated->watchonly_wallet) outcome.watchonly_wallet_name = migrated->watchonly_wallet->GetName();
        if (migrated->solvables_wallet) outcome.solvables_wallet_name = migrated->solvables_wallet->GetName();
        outcome.backup_path = migrated->backup_path;
        return outcome;
    }
    bool isFileEncrypted(const std::string& wallet_name) override
    {
        for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets(m_context)) {
            if (wallet->GetName() == wallet_name) return wallet->HasMasterKeys();
        }
        DatabaseOptions options;
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(wallet_name, options, status, error)};
        if (!database && status == DatabaseStatus::LEGACY_UNSUPPORTED) {
            options.wanted_kind = DatabaseKind::LEGACY_READ_ONLY;
            database = OpenWalletDatabase(wallet_name, options, status, error);
        }
        if (!database) return false;
        const std::unique_ptr<DatabaseBatch> batch{database->NewBatch()};
        return HasMasterKeyRecord(*batch);
    }
    std::vector<std::pair<std::string, std::string>> listWalletDirectory() override
    {
        std::vector<std::pair<std::string, std::string>> paths;
        for (auto& [path, format] : ListDatabases(ResolveWalletDir())) {
            if (format == UNREADABLE_WALLET_FORMAT) continue;
            paths.emplace_back(fs::PathToUtf8(path), std::move(format));
        }
        return paths;
    }
    std::vector<std::unique_ptr<interfaces::Wallet>> getLoadedWallets() override
    {
        std::vector<std::unique_ptr<interfaces::Wallet>> wallets;
        for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets(m_context)) {
            wallets.push_back(interfaces::WrapWallet(m_context, wallet));
        }
        return wallets;
    }
    std::unique_ptr<interfaces::Handler> handleWalletLoaded(interfaces::WalletLoadedFn fn) override
    {
        return HandleLoadWallet(m_context, std::move(fn));
    }
    WalletContext* walletContext() override { return &m_context; }

private:
    //! The database options that the option store dictates.
    DatabaseOptions OptionsFromStore() const
    {
        DatabaseOptions options;
        ApplyDatabaseArgs(*m_context.args, options);
        return options;
    }

    WalletContext m_context;
    std::vector<std::unique_ptr<interfaces::Handler>> m_rpc_handlers;
    //! The node's handlers point at these, so they must never move.
    std::list<CRPCCommand> m_rpc_commands;
};

} // namespace

} // namespace wallet

namespace interfaces {

std::unique_ptr<WalletLoader> CreateWalletLoader(Chain& chain, ArgsManager& args)
{
    return std::make_unique<wallet::WalletLoaderImpl>(chain, args);
}

} // namespace interfaces
