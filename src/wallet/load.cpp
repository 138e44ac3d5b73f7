// The wallets at node start-up and shutdown: checking the wallet directory
// and the configured wallets, loading them, starting their periodic work and
// unloading them all.

#include <wallet/load.h>

#include <common/args.h>
#include <common/messages.h>
#include <compat/open_files.h>
#include <interfaces/chain.h>
#include <logging/logging.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/scheduler.h>
#include <tinyformat/tinyformat.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/migration.h>
#include <wallet/registry.h>
#include <wallet/unfinished.h>
#include <wallet/wallet.h>
#include <wallet/walletload.h>
#include <wallet/walletutil.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace wallet {

namespace {

bilingual_str InvalidWalletValueError()
{
    return TranslateToBilingual(TranslatableText{
        "Invalid value detected for '-wallet' or '-nowallet'. '-wallet' requires a string value, while '-nowallet' "
        "accepts only '1' to disable all wallets"});
}

//! Checks -walletdir and stores its canonical form; false after reporting.
bool VerifyWalletDir(WalletContext& context)
{
    ArgsManager& args{*context.args};
    if (!args.HasOption("-walletdir")) return true;
    const fs::path typed{args.PathOption("-walletdir")};
    std::error_code ec;
    const fs::path canonical{fs::canonical(typed, ec)};
    const std::string shown{fs::PathToUtf8(typed)};
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        // A folder on the way that may not be entered, a loop of links: it may
        // well exist, so say why it cannot be used.
        context.chain->reportInitError(common::PathAccessError(fs::filesystem_error("canonical", typed, ec)));
        return false;
    }
    if (ec || !fs::exists(canonical)) {
        context.chain->reportInitError(FormatBilingual(TranslatableText{"Specified -walletdir \"%s\" does not exist"}, shown));
        return false;
    }
    if (!fs::is_directory(canonical)) {
        context.chain->reportInitError(FormatBilingual(TranslatableText{"Specified -walletdir \"%s\" is not a directory"}, shown));
        return false;
    }
    if (!typed.is_absolute()) {
        context.chain->reportInitError(FormatBilingual(TranslatableText{"Specified -walletdir \"%s\" is a relative path"}, shown));
        return false;
    }
    args.OverrideOption("-walletdir", fs::PathToUtf8(canonical));
    return true;
}

//! The values of the "wallet" setting, in order; none after reporting a
//! value that is not a text.
std::optional<std::vector<std::string>> ConfiguredWalletNames(interfaces::Chain& chain)
{
    std::vector<std::string> names;
    for (const common::SettingsValue& value : chain.settingValues("wallet")) {
        if (!value.is_str()) {
            chain.reportInitError(InvalidWalletValueError());
            return std::nullopt;
        }
        names.push_back(value.get_str());
    }
    return names;
}

//! Opens the existing wallet database of name as the option store says.
std::unique_ptr<WalletDatabase> OpenConfiguredDatabase(const ArgsManager& args, const std::string& name, bool verify,
                                                       DatabaseStatus& status, bilingual_str& error,
                                                       std::function<bool()> interrupted = {})
{
    DatabaseOptions options;
    ApplyDatabaseArgs(args, options);
    options.must_exist = true;
    options.check_integrity = verify;
    options.interrupted = std::move(interrupted);
    return OpenWalletDatabase(name, options, status, error);
}

//! The path a configured name stands for.
fs::path ConfiguredWalletPath(const std::string& name)
{
    return JoinToAbsolutePath(ResolveWalletDir(), fs::PathFromUtf8(name));
}

//! The configured names met so far, told apart by the data file they open:
//! "w1", "w1/", "./w1", its absolute path, a link to it or a way through a
//! link ("link/../w1") are one wallet, and opening it twice would fail on
//! its lock. The file is looked up by the path as given, as the open
//! resolves it: a ".." after a link leads from the link's target. Names
//! that open no file are told apart by their lexical form.
class ConfiguredWallets
{
public:
    //! False when name leads to a wallet met before.
    bool Insert(const std::string& name)
    {
        const fs::path given{ConfiguredWalletPath(name)};
        const std::optional<compat::FileIdentity> file{WalletDataFileIdentity(given)};
        fs::path path{given.lexically_normal()};
        while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
        for (const auto& [seen_path, seen_file] : m_seen) {
            if (file ? seen_file == file : (!seen_file && seen_path == path)) return false;
        }
        m_seen.emplace_back(std::move(path), file);
        return true;
    }

private:
    std::vector<std::pair<fs::path, std::optional<compat::FileIdentity>>> m_seen;
};

//! Why the configured wallet name could not be loaded; the start-up list
//! may hold several.
bilingual_str WalletLoadError(const std::string& name, const bilingual_str& cause)
{
    return ConcatBilingual(FormatBilingual(TranslatableText{"Wallet \"%s\" could not be loaded: "}, name), cause);
}

//! The warnings as one message, a line each.
bilingual_str JoinLines(const std::vector<bilingual_str>& warnings)
{
    bilingual_str joined;
    for (const bilingual_str& warning : warnings) {
        if (!joined.empty()) joined = ConcatBilingual(std::move(joined), BilingualFromString("\n"));
        joined = ConcatBilingual(std::move(joined), warning);
    }
    return joined;
}

//! Takes off the start-up list the wallets whose creation or restore a crash
//! cut after it had put them there: the call did not happen, so its entry
//! goes too. Their files go at the next creation or restore of the name.
void DropUnfinishedFromStartupList(interfaces::Chain& chain)
{
    const common::SettingsValue listed{chain.readRwSetting("wallet")};
    if (!listed.is_array()) return;
    for (const common::SettingsValue& value : listed.element_values()) {
        if (!value.is_str() || !IsUnfinishedWallet(ConfiguredWalletPath(value.get_str()))) continue;
        const std::string& name{value.get_str()};
        if (RemoveWalletSetting(chain, name)) {
            LogInfo("Wallet %s was not made whole before the node stopped; it is taken off the start-up list\n",
                    EscapeLogField(name));
        } else {
            chain.reportInitWarning(FormatBilingual(
                TranslatableText{"Wallet %s, whose creation did not finish, could not be taken off the start-up list"},
                name));
        }
    }
}

} // namespace

bool VerifyWallets(WalletContext& context)
{
    ArgsManager& args{*Assert(context.args)};
    interfaces::Chain& chain{*context.chain};
    if (!VerifyWalletDir(context)) return false;
    LogInfo("Using wallet directory %s\n", fs::PathToUtf8(ResolveWalletDir()));
    // A migration that did not finish may have left wallets on the start-up list.
    SettleUnfinishedMigrations(context);
    DropUnfinishedFromStartupList(chain);
    LogDBInfo();
    chain.reportInitMessage(TranslateLiteral(TranslatableText{"Verifying wallet(s)…"}));

    if (!args.HasOption("-wallet")) {
        // An unnamed wallet directly in the wallet directory loads by default,
        // without the settings file being rewritten.
        DatabaseStatus status;
        bilingual_str error;
        if (OpenConfiguredDatabase(args, "", /*verify=*/false, status, error)) {
            common::SettingsValue unnamed{UniValue::VARR};
            unnamed.append(UniValue{std::string{}});
            chain.overwriteRwSetting("wallet", std::move(unnamed), interfaces::SettingsAction::SettingsSkipWrite);
        }
    }

    const auto names{ConfiguredWalletNames(chain)};
    if (!names) return false;
    ConfiguredWallets seen;
    for (const std::string& name : *names) {
        if (!seen.Insert(name)) {
            chain.reportInitWarning(FormatBilingual(TranslatableText{"Ignoring duplicate -wallet %s."}, name));
            continue;
        }
        DatabaseStatus status;
        bilingual_str error;
        const bool opened{OpenConfiguredDatabase(args, name, /*verify=*/true, status, error,
                                                 [&chain] { return chain.shutdownRequested(); }) != nullptr};
        // A shutdown during the checks: no error, and the start ends after this step.
        if (chain.shutdownRequested()) return true;
        if (opened) continue;
        if (status == DatabaseStatus::NOT_PRESENT) {
            chain.reportInitWarning(BilingualFromString(
                strprintf("Skipping -wallet path that doesn't exist. %s", error.source_text)));
        } else if (status != DatabaseStatus::LEGACY_UNSUPPORTED) {
            chain.reportInitError(error);
            return false;
        }
    }
    return true;
}

bool LoadConfiguredWallets(WalletContext& context)
{
    interfaces::Chain& chain{*context.chain};
    try {
        const auto names{ConfiguredWalletNames(chain)};
        if (!names) return false;
        const auto failed{[&](const std::string& name, const bilingual_str& error) {
            // A load that a shutdown stopped is no start-up error.
            if (!chain.shutdownRequested()) chain.reportInitError(WalletLoadError(name, error));
            return false;
        }};
        // Every wallet is read before any grows its key pools: a start that
        // fails for a wallet too large beside the others then leaves the
        // files as they were, and the next start with the same wallets
        // does not fail for key pools this one wrote.
        std::vector<CWallet::ReadWallet> read;
        // Compared as verification compares them, which warned of the duplicates.
        ConfiguredWallets seen;
        for (const std::string& name : *names) {
            if (!seen.Insert(name)) continue;
            DatabaseStatus status;
            bilingual_str error;
            std::unique_ptr<WalletDatabase> database{
                OpenConfiguredDatabase(*context.args, name, /*verify=*/false, status, error)};
            if (!database && status == DatabaseStatus::NOT_PRESENT) continue;
            if (!database && status == DatabaseStatus::LEGACY_UNSUPPORTED) {
                chain.reportInitWarning(error);
                continue;
            }
            chain.reportInitMessage(TranslateLiteral(TranslatableText{"Loading wallet…"}));
            std::vector<bilingual_str> warnings;
            CWallet::ReadWallet one;
            if (database) one = CWallet::ReadExisting(context, name, std::move(database), error, warnings);
            if (!warnings.empty()) chain.reportInitWarning(JoinLines(warnings));
            if (!one.wallet) return failed(name, error);
            read.push_back(std::move(one));
        }
        for (const CWallet::ReadWallet& one : read) {
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            const bool opened{CWallet::FinishOpening(context, one, error, warnings)};
            if (!warnings.empty()) chain.reportInitWarning(JoinLines(warnings));
            if (!opened) return failed(one.wallet->GetName(), error);
            AnnounceLoadedWallet(context, one.wallet);
            RegisterWallet(context, one.wallet);
        }
    } catch (const fs::filesystem_error& e) {
        chain.reportInitError(common::PathAccessError(e));
        return false;
    } catch (const std::runtime_error& e) {
        chain.reportInitError(BilingualFromString(e.what()));
        return false;
    }
    return true;
}

void StartWallets(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets(context)) {
        CWallet::SyncWithMempoolAfterLoad(*wallet);
    }
    Assert(context.scheduler)->scheduleEvery([&context] { ResubmitDueWalletTxs(context); }, std::chrono::minutes{1});
}

void UnloadAllWallets(WalletContext& context)
{
    std::vector<std::shared_ptr<CWallet>> wallets{ListLoadedWallets(context)};
    while (!wallets.empty()) {
        std::shared_ptr<CWallet> wallet{std::move(wallets.back())};
        wallets.pop_back();
        UnregisterWallet(context, wallet, /*load_on_start=*/std::nullopt);
        AwaitWalletRelease(std::move(wallet));
    }
    // Those of wallets unloaded earlier too: nothing is left to start once
    // the wallets have gone.
    FinishHandedOverTxNotifyCommands();
}

} // namespace wallet
