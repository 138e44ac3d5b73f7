/*
 * Keeps a context's list of loaded wallets and the persistent setting that names the wallets to
 * load at start-up. A wallet enters through RegisterWallet, is handed out as shared pointers, and
 * leaves through UnregisterWallet, which saves and detaches it before taking it off the list.
 * Destruction can come later, with the last reference: DisposeWallet then wakes a thread waiting
 * in AwaitWalletRelease. The list and the load callbacks are guarded by the context's
 * wallets_mutex, the names awaiting release by a mutex of their own. LoadOnStartupChange edits the
 * start-up list ahead of a call and undoes that edit unless told to keep it.
 */
#include <wallet/registry.h>

#include <common/args.h>
#include <common/settings.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <logging/logging.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/descriptor_budget.h>
#include <wallet/context.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace wallet {

namespace {

// Names of wallets whose destruction a thread awaits, for all contexts.
Mutex g_release_mutex;
std::condition_variable g_release_cv;
// AwaitWalletRelease adds a name before dropping its reference, and DisposeWallet takes it out
// after the delete, so a name still present means the object may still exist.
std::set<std::string> g_wallets_being_released;

// Held from the look at the start-up list's room to the name's addition, so
// that two calls do not both take the last of it.
Mutex g_startup_list_mutex;

//! Why name cannot join the start-up list: a start under the node's limit
//! of open files would not load every wallet the list then names.
std::optional<bilingual_str> StartupListRoomError(interfaces::Chain& chain, const std::string& name)
{
    // The candidate goes in first, so the check sees the list as it would be after the addition:
    // with "a" and "b" set and name "c", three names are counted.
    std::vector<std::string> names{name};
    for (const common::SettingsValue& value : chain.settingValues("wallet")) {
        // A start refuses a value that is not a text before counting.
        if (value.is_str()) names.push_back(value.get_str());
    }
    const util::Result<void> fits{
        util::CheckStartupWallets(util::CountStartupWallets(names, ResolveWalletDir()), tfm::format("wallet \"%s\"", name))};
    if (!fits) return util::ResultErrorText(fits);
    return std::nullopt;
}

} // namespace

bool RegisterWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    MutexLockScope lock{context.wallets_mutex};
    Assert(wallet);
    // Identity decides here, not the name. Refusing an object already listed also keeps its
    // signals from being connected a second time.
    if (std::find(context.wallets.begin(), context.wallets.end(), wallet) != context.wallets.end()) return false;
    context.wallets.push_back(wallet);
    {
        // cs_wallet is taken inside wallets_mutex. A thread taking the two the other way round
        // could deadlock with this one.
        MutexLockScope wallet_lock{wallet->cs_wallet};
        wallet->ConnectScriptPubKeyManSignals();
    }
    wallet->NotifyAddressAvailabilityChanged();
    wallet->ReleaseTxNotifyCommands();
    return true;
}

bool UnregisterWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet,
                      std::optional<bool> load_on_start, std::vector<bilingual_str>& warnings)
{
    Assert(wallet);
    Assert(wallet->HaveChain());
    interfaces::Chain& chain{wallet->chain()};
    const std::string name{wallet->GetName()};
    {
        MutexLockScope wallet_lock{wallet->cs_wallet};
        // The best block is saved while the wallet is still attached, and cs_wallet is released
        // before the detach begins.
        wallet->SaveBestBlock();
    }
    wallet->DetachFromChain(/*start_held_commands=*/true);
    {
        MutexLockScope lock{context.wallets_mutex};
        const auto it{std::find(context.wallets.begin(), context.wallets.end(), wallet)};
        // Of two threads unloading the same wallet, one erases it and the other stops here, so its
        // holders are notified and the start-up list is changed once.
        if (it == context.wallets.end()) return false;
        context.wallets.erase(it);
    }
    // Holders (views, commands) drop their references now, so the wallet can go.
    wallet->NotifyUnload();
    ApplyLoadOnStartup(chain, name, load_on_start, warnings);
    return true;
}

bool UnregisterWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet,
                      std::optional<bool> load_on_start)
{
    std::vector<bilingual_str> warnings;
    return UnregisterWallet(context, wallet, load_on_start, warnings);
}

std::vector<std::shared_ptr<CWallet>> ListLoadedWallets(WalletContext& context)
{
    MutexLockScope lock{context.wallets_mutex};
    // The copy is made under the lock. Its pointers keep the wallets alive, so a caller that holds
    // on to it delays AwaitWalletRelease.
    return context.wallets;
}

std::shared_ptr<CWallet> FindLoadedWallet(WalletContext& context, const std::string& name)
{
    MutexLockScope lock{context.wallets_mutex};
    for (const std::shared_ptr<CWallet>& wallet : context.wallets) {
        if (wallet->GetName() == name) return wallet;
    }
    return nullptr;
}

std::shared_ptr<CWallet> SoleLoadedWallet(WalletContext& context, size_t& count)
{
    MutexLockScope lock{context.wallets_mutex};
    count = context.wallets.size();
    // count tells the two null results apart: 0 means nothing is loaded, 2 or more that there is
    // no single wallet to choose.
    return count == 1 ? context.wallets.front() : nullptr;
}

std::unique_ptr<interfaces::Handler> HandleLoadWallet(WalletContext& context, interfaces::WalletLoadedFn fn)
{
    MutexLockScope lock{context.wallets_mutex};
    // The position is kept for the erase below, so the container must leave it valid while other
    // callbacks are added and removed.
    const auto entry{context.load_callbacks.insert(context.load_callbacks.end(), std::move(fn))};
    // The cleanup refers to context, which must outlive the handler. It takes wallets_mutex, so it
    // cannot erase an entry while another thread is announcing a wallet.
    return common::WrapCleanupFunction([&context, entry] {
        MutexLockScope cleanup_lock{context.wallets_mutex};
        context.load_callbacks.erase(entry);
    });
}

void AnnounceLoadedWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    MutexLockScope lock{context.wallets_mutex};
    for (const interfaces::WalletLoadedFn& fn : context.load_callbacks) {
        fn(interfaces::WrapWallet(context, wallet));
    }
}

void ApplyLoadOnStartup(interfaces::Chain& chain, const std::string& name, std::optional<bool> load_on_start,
                        std::vector<bilingual_str>& warnings)
{
    // No value is not the same as false: it leaves the list alone, while false takes the name off.
    if (!load_on_start) return;
    MutexLockScope lock{g_startup_list_mutex};
    if (*load_on_start) {
        if (const auto no_room{StartupListRoomError(chain, name)}) {
            warnings.push_back(ConcatBilingual(
                BilingualFromString("Wallet load on startup setting was not updated, so wallet will not be loaded "
                                    "next node startup. "),
                *no_room));
            return;
        }
    }
    if (*load_on_start && !AddWalletSetting(chain, name)) {
        warnings.push_back(BilingualFromString("Wallet load on startup setting could not be updated, so wallet may "
                                               "not be loaded next node startup."));
    } else if (!*load_on_start && !RemoveWalletSetting(chain, name)) {
        warnings.push_back(BilingualFromString("Wallet load on startup setting could not be updated, so wallet may "
                                               "still be loaded next node startup."));
    }
}

namespace {

bool ListsWallet(interfaces::Chain& chain, const std::string& name)
{
    const common::SettingsValue value{chain.readRwSetting("wallet")};
    if (!value.is_array()) return false;
    return std::ranges::any_of(value.element_values(), [&](const common::SettingsValue& element) {
        return element.is_str() && element.get_str() == name;
    });
}

} // namespace

LoadOnStartupChange::LoadOnStartupChange(WalletContext& context, const std::string& name,
                                         std::optional<bool> load_on_start)
    : m_name{name}
{
    if (!load_on_start || !context.chain) return;
    m_add = *load_on_start;
    interfaces::Chain& chain{*context.chain};
    // The list already is as asked. m_changed stays false, so the destructor will not remove a
    // name that was there before, and a disabled settings file is no error.
    if (ListsWallet(chain, name) == m_add) return;
    fs::path path;
    const ArgsManager& args{context.args ? *context.args : g_option_store};
    if (!args.SettingsFilePath(&path)) {
        m_error = TranslateToBilingual(TranslatableText{"Wallet load on startup setting could not be updated: the "
                                                        "settings file is disabled (-nosettings). Nothing was changed."});
        return;
    }
    MutexLockScope lock{g_startup_list_mutex};
    if (m_add) {
        m_error = StartupListRoomError(chain, name);
        if (m_error) return;
    }
    // Read before the write, which would hide whether a list existed. The destructor needs it to
    // choose between an empty list and none.
    m_list_was_unset = chain.readRwSetting("wallet").is_null();
    if (!(m_add ? AddWalletSetting(chain, name) : RemoveWalletSetting(chain, name))) {
        m_error = FormatBilingual(TranslatableText{"Wallet load on startup setting could not be updated: the settings "
                                                   "file %s could not be written. Nothing was changed."},
                                  fs::PathToUtf8(path));
        return;
    }
    m_chain = &chain;
    m_changed = true;
}

LoadOnStartupChange::~LoadOnStartupChange()
{
    if (!m_changed) return;
    // The opposite edit undoes the change. If no list was set and "w" was added, removing it
    // leaves the setting null again instead of an empty array.
    if (!(m_add ? RemoveWalletSetting(*m_chain, m_name, m_list_was_unset) : AddWalletSetting(*m_chain, m_name))) {
        LogWarning("The start-up list of wallets could not be put back after a failed call; it %s %s",
                   m_add ? "still names" : "no longer names", EscapeLogField(m_name));
    }
}

bool AddWalletSetting(interfaces::Chain& chain, const std::string& name)
{
    return chain.modifyRwSetting("wallet", [&](common::SettingsValue& value) -> std::optional<interfaces::SettingsAction> {
        if (!value.is_array()) value.make_array();
        for (const common::SettingsValue& element : value.element_values()) {
            // A name already listed is not appended again, and nothing is written.
            if (element.is_str() && element.get_str() == name) return interfaces::SettingsAction::SettingsSkipWrite;
        }
        value.append(name);
        return interfaces::SettingsAction::SettingsWrite;
    });
}

bool RemoveWalletSetting(interfaces::Chain& chain, const std::string& name, bool drop_empty)
{
    return chain.modifyRwSetting("wallet", [&](common::SettingsValue& value) -> std::optional<interfaces::SettingsAction> {
        if (!value.is_array()) return interfaces::SettingsAction::SettingsSkipWrite;
        common::SettingsValue kept{common::SettingsValue::VARR};
        for (const common::SettingsValue& element : value.element_values()) {
            // Every copy of the name goes, and elements that are not text are kept: removing "a"
            // from ["a", "b", "a"] leaves ["b"].
            if (!(element.is_str() && element.get_str() == name)) kept.append(element);
        }
        // Equal counts mean the name was not found, so the file need not be written.
        if (kept.element_count() == value.element_count()) return interfaces::SettingsAction::SettingsSkipWrite;
        value = drop_empty && kept.element_count() == 0 ? common::SettingsValue{} : std::move(kept);
        return interfaces::SettingsAction::SettingsWrite;
    });
}

void DisposeWallet(CWallet* wallet)
{
    // Copied now, because the name is needed after the delete.
    const std::string name{wallet->GetName()};
    wallet->WalletLogPrintf("Releasing wallet %s..\n", EscapeLogField(name));
    delete wallet;
    bool erased;
    {
        MutexLockScope lock{g_release_mutex};
        // The name goes only after the destructor has finished, so a woken waiter finds the object
        // gone. Nothing is erased when no thread awaits this wallet.
        erased = g_wallets_being_released.erase(name) > 0;
    }
    if (erased) g_release_cv.notify_all();
}

void AwaitWalletRelease(std::shared_ptr<CWallet>&& wallet)
{
    const std::string name{wallet->GetName()};
    {
        MutexLockScope lock{g_release_mutex};
        // This must precede the reset, which may run DisposeWallet on this very thread. Added
        // later, the name would never be erased and the wait would not end. The lock is dropped
        // first because DisposeWallet takes it too.
        g_wallets_being_released.insert(name);
    }
    wallet.reset();
    MutexLockScope lock{g_release_mutex};
    // The condition is tested before sleeping, so a wallet destroyed during the reset causes no
    // wait. Wake-ups for other names go back to sleep.
    g_release_cv.wait(lock, [&] { return g_wallets_being_released.count(name) == 0; });
}

} // namespace wallet
