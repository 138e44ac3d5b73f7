// Parameter interaction, option validation and the settings derived from
// the options, process set-up, sanity checks and the data-directory locks.

#include <init.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/clientversion.h>
#include <common/file_text.h>
#include <common/messages.h>
#include <compat/files.h>
#include <consensus/consensus.h>
#include <compat/termination.h>
#include <httpserver.h>
#include <init/common.h>
#include <kernel/checks.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <logging/logging.h>
#include <net_settings.h>
#include <netbase.h>
#include <node/blockmanager_args.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/mempool_args.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>
#include <walletinitinterface.h>

#include <algorithm>
#include <span>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <limits>
#include <new>
#include <string>
#include <vector>

// Service bits the node starts with. CheckServiceOptions and AppInitParameterInteraction add bits
// for v2 transport, compact filters and bloom filters as the options ask for them; neither clears
// a bit.
uint64_t g_node_services{NODE_NETWORK_LIMITED | NODE_WITNESS};
std::set<BlockFilterType> g_active_filter_types;
int32_t g_available_fds{0};
int32_t g_connection_limit{DEFAULT_MAX_PEER_CONNECTIONS};
int32_t g_rpc_connection_limit{static_cast<int32_t>(DEFAULT_HTTP_CONNECTION_LIMIT)};
// Stays -1 until InitConnectionBudget has a plan that suffices. RunTimeBudget clamps its result at
// 0, so a negative value can only mean "not planned yet", never "no room left".
int32_t g_run_time_descriptors{-1};
int32_t g_descriptor_limit{0};
// Also -1 until planned. A sufficient plan implies limit >= Required(), which makes the stored
// room at least the wallets' own share and so never negative.
int32_t g_startup_wallet_room{-1};
int64_t g_peer_idle_timeout{DEFAULT_PEER_CONNECT_TIMEOUT};

void InitLoggingFromArgs(ArgsManager& args)
{
    init::ApplyLoggingOptions(args);
    init::LogPackageVersion();
}

namespace {

// Soft-sets a boolean and logs the line when the value was stored.
void SoftSetBool(ArgsManager& args, const std::string& name, bool value, const char* cause)
{
    // A value that is already there wins, whether the user gave it or an earlier rule stored it.
    // That makes the order of the rules in InitParameterInteraction matter: with -bind and
    // -connect both given, -listen becomes 1 first and the later attempt to set it to 0 changes
    // and logs nothing.
    if (args.SetBoolOptionIfUnset(name, value)) {
        LogInfo("parameter interaction: %s -> setting %s=%d\n", cause, name, value ? 1 : 0);
    }
}

} // namespace

// The rules run from cause to consequence. Those that may settle -listen come before the block
// that reads it, so one option can cascade: -proxy alone turns off -listen, -natpmp and -discover,
// and the -listen=0 block then turns off -listenonion and -i2pacceptincoming as well. Moving that
// block up would lose the second half.
void InitParameterInteraction(ArgsManager& args)
{
    // Listening on a chosen address implies listening.
    if (!args.OptionValues("-bind").empty()) SoftSetBool(args, "-listen", true, "-bind set");
    if (!args.OptionValues("-whitebind").empty()) SoftSetBool(args, "-listen", true, "-whitebind set");

    // The negated form, -noconnect, is tested separately because it need not leave a value in the
    // list. A -maxconnections of zero or less has the same effect, although InitConnectionBudget
    // later refuses a negative one.
    if (!args.OptionValues("-connect").empty() || args.IsOptionNegated("-connect") ||
        args.IntOptionOr("-maxconnections", DEFAULT_MAX_PEER_CONNECTIONS) <= 0) {
        // Only the chosen peers: no seeds, and no one connects to us.
        SoftSetBool(args, "-dnsseed", false, "-connect or -maxconnections=0 set");
        SoftSetBool(args, "-listen", false, "-connect or -maxconnections=0 set");
    }

    const std::string proxy{args.StringOptionOr("-proxy", "")};
    // Both an empty value and "0" mean that no proxy is used, so neither may switch listening off.
    if (!proxy.empty() && proxy != "0") {
        // Behind a proxy, listening or announcing our own addresses would
        // give the user's address away.
        SoftSetBool(args, "-listen", false, "-proxy set");
        SoftSetBool(args, "-natpmp", false, "-proxy set");
        SoftSetBool(args, "-discover", false, "-proxy set");
    }

    // Reads the value in force, be it the user's, the default or one soft-set above.
    if (!args.BoolOptionOr("-listen", DEFAULT_LISTEN)) {
        SoftSetBool(args, "-natpmp", false, "-listen=0");
        SoftSetBool(args, "-discover", false, "-listen=0");
        SoftSetBool(args, "-listenonion", false, "-listen=0");
        SoftSetBool(args, "-i2pacceptincoming", false, "-listen=0");
    }

    if (!args.OptionValues("-externalip").empty()) SoftSetBool(args, "-discover", false, "-externalip set");

    if (args.BoolOptionOr("-blocksonly", DEFAULT_BLOCKSONLY)) {
        SoftSetBool(args, "-whitelistrelay", false, "-blocksonly=1");
        // Without transaction relay the pool holds little; give the memory to the caches.
        constexpr int BLOCKSONLY_MAXMEMPOOL{5};
        // Set directly rather than through SoftSetBool, since the value is a number in text form.
        // A -maxmempool the user gave is kept, and then nothing is logged.
        if (args.SetOptionIfUnset("-maxmempool", Int64ToString(BLOCKSONLY_MAXMEMPOOL))) {
            LogInfo("parameter interaction: -blocksonly=1 -> setting -maxmempool=%d\n", BLOCKSONLY_MAXMEMPOOL);
        }
    }

    // Comes after the -blocksonly rule, so with both options on -whitelistrelay has already been
    // set to 0 and stays there.
    if (args.BoolOptionOr("-whitelistforcerelay", DEFAULT_WHITELISTFORCERELAY)) {
        SoftSetBool(args, "-whitelistrelay", true, "-whitelistforcerelay=1");
    }

    const std::vector<std::string> onlynets{args.OptionValues("-onlynet")};
    if (!onlynets.empty()) {
        // One IPv4 or IPv6 entry is enough to leave -dnsseed alone: "onion" by itself turns it
        // off, "onion" together with "ipv4" does not.
        const bool clearnet_reachable = std::any_of(onlynets.begin(), onlynets.end(), [](const std::string& name) {
            const Network net{NetworkFromName(name)};
            return net == NET_IPV4 || net == NET_IPV6;
        });
        if (!clearnet_reachable) SoftSetBool(args, "-dnsseed", false, "-onlynet excludes IPv4 and IPv6");
    }
}

namespace {

// Needed because the route is replaced by whichever thread calls RouteTerminationSignals while the
// watcher's thread may be reading it.
std::mutex g_termination_route_mutex;
std::function<bool()> g_termination_route; // guarded by g_termination_route_mutex

// Runs on the signal watcher's thread, never in the signal handler itself.
bool HandleTerminationSignal()
{
    // The route is copied under the lock and called after the lock is released. A route that takes
    // long, or that itself calls RouteTerminationSignals, would otherwise block on this
    // non-recursive mutex.
    std::function<bool()> route;
    {
        std::lock_guard lock{g_termination_route_mutex};
        route = g_termination_route;
    }
    bool raised;
    if (route) {
        raised = route();
    } else {
        // Without a route the request goes to g_shutdown, which therefore has to exist before a
        // signal can arrive; if it does not, the assertion ends the process.
        assert(g_shutdown && "g_shutdown");
        raised = g_shutdown->SignalShutdownRequest();
    }
    if (!raised) {
        LogError("Failed to send shutdown signal on Ctrl-C\n");
        return false;
    }
    return true;
}

// As the process-wide new handler this replaces std::bad_alloc: a failed operator new ends the
// process here instead of throwing. It must not return, because operator new would then simply try
// the allocation again.
[[noreturn]] void new_handler_terminate()
{
    // A failing allocation inside the logger below must end the process too.
    std::set_new_handler(std::terminate);
    LogError("Out of memory. Terminating.\n");
    std::terminate();
}

} // namespace

bool BasicProcessSetup()
{
    // The socket library needs no start on this platform.
    compat::InstallTerminationHandler(HandleTerminationSignal, init::ReopenDebugLog);
    std::set_new_handler(new_handler_terminate);
    return true;
}

// The function must return true once shutdown has been requested; false is logged as a failure.
// Passing an empty function restores the default route through g_shutdown. A signal handled at the
// same moment may still be running a copy of the previous route after this returns, so whatever
// that one refers to must stay alive.
void RouteTerminationSignals(std::function<bool()> request)
{
    std::lock_guard lock{g_termination_route_mutex};
    g_termination_route = std::move(request);
}

// The result may be lower than what was wanted, and it is the number to plan with:
// InitConnectionBudget passes it on to PlanDescriptors as the limit.
int RaiseDescriptorLimit(int wanted)
{
    return compat::RaiseOpenFileLimit(wanted);
}

// The fewest descriptors the node starts with. Ordinary peers are left out, so a plan with none of
// them still suffices. With own 100, rpc_min 20, peer_floor 12 and private_broadcast 0 this is
// 132; the examples below go on with these numbers.
int DescriptorNeeds::Required() const { return own + rpc_min + peer_floor + private_broadcast; }

int DescriptorNeeds::Wanted() const
{
    // Clamped in 64 bits because the request comes straight from -maxconnections and may exceed an
    // int. The clamp needs peer_floor to be no larger than MAX_NODE_DESCRIPTORS, since its upper
    // bound must not fall below 0. With rpc_wanted 60 and 125 peers requested, the total is 100 +
    // 60 + 12 + 0 + 125 = 297.
    const int64_t peers{std::clamp<int64_t>(peers_requested, 0, MAX_NODE_DESCRIPTORS - peer_floor)};
    return static_cast<int>(own + std::max(rpc_min, rpc_wanted) + peer_floor + private_broadcast + peers);
}

// What the limit leaves for start-up wallets once everything else that is required has its share.
// The wallets' own share sits inside Required() through own, so it is taken out again first. If 3
// wallets took 4 descriptors each, a limit of 140 would give 140 - (132 - 12) = 20. The result is
// negative when even the rest does not fit.
int DescriptorNeeds::StartupWalletRoom(int limit) const { return limit - (Required() - wallets * WALLET_DESCRIPTORS); }

int DescriptorNeeds::WalletsThatFit(int available) const
{
    // Rounds down to whole wallets: at 4 descriptors each, 125 available leave room for 5, which
    // is one wallet. The clamp turns a negative room into 0 and never reports more wallets than
    // were asked for.
    return std::clamp(StartupWalletRoom(available) / WALLET_DESCRIPTORS, 0, wallets);
}

int DescriptorPlan::RunTimeBudget(const DescriptorNeeds& needs, int limit) const
{
    // run_time is part of own and is taken out here because it is the very share being measured.
    // The sum is made in 64 bits so that no mix of settings can overflow. If 30 of own's 100 were
    // run_time, with 60 RPC connections and 125 peers, the others would come to 70 + 60 + 12 + 0 +
    // 125 = 267, and a limit of 400 would leave 133.
    const int64_t others{int64_t{needs.own} - needs.run_time + rpc_connections + needs.peer_floor +
                         needs.private_broadcast + peers};
    return static_cast<int>(std::clamp<int64_t>(int64_t{limit} - others, 0, INT32_MAX));
}

// Splits the limit in order of priority: first all that is required, then peers, then further RPC
// connections. When enough is false the shares have not been worked out, and the caller must not
// use them.
DescriptorPlan PlanDescriptors(const DescriptorNeeds& needs, int limit)
{
    DescriptorPlan plan;
    // Descriptors beyond Wanted() are not handed out here; RunTimeBudget counts them later from
    // the full limit. A negative limit is treated as 0.
    plan.available = std::max(0, std::min(limit, needs.Wanted()));
    if (plan.available < needs.Required()) {
        plan.enough = false;
        return plan;
    }
    // Peers come before RPC connections beyond the fewest that RPC keeps.
    const int spare{plan.available - needs.Required()};
    // Peers may take the whole spare amount. With a limit of 200, spare is 200 - 132 = 68 and all
    // 68 go to peers, although 125 were requested.
    plan.peers = static_cast<int>(std::min<int64_t>(
        std::clamp<int64_t>(needs.peers_requested, 0, MAX_NODE_DESCRIPTORS - needs.peer_floor), spare));
    // RPC gets its minimum plus whatever the peers left, up to what it wants. A limit of 200
    // leaves 20 + 68 - 68 = 20; a limit of 280 has 148 spare, of which peers take 125, so RPC gets
    // 20 + 23 = 43 of the 60 wanted.
    plan.rpc_connections = std::min(std::max(needs.rpc_min, needs.rpc_wanted), needs.rpc_min + spare - plan.peers);
    plan.enough = true;
    return plan;
}

namespace {

//! The directory the wallets to load are named in, as the wallet's start
//! resolves it: -walletdir, or the data directory's "wallets" where present.
fs::path StartupWalletDir(const ArgsManager& args)
{
    if (args.HasOption("-walletdir")) return args.PathOption("-walletdir");
    fs::path path{args.DataDirectory()};
    std::error_code ec;
    // The overload with an error code does not throw: a "wallets" directory that cannot be
    // examined counts as absent, and the data directory itself is used.
    if (fs::is_directory(path / "wallets", ec)) path /= "wallets";
    return path;
}

} // namespace

// Counts what the options call for without opening anything. It reads g_active_filter_types, so
// InitBlockFilters must have run before it, or the block filter indexes would be missing from the
// count.
DescriptorNeeds NodeDescriptorNeeds(const ArgsManager& args, int64_t peers_requested, const fs::path& wallet_dir)
{
    DescriptorNeeds needs;
    needs.peers_requested = peers_requested;
    int own{NODE_BASE_DESCRIPTORS + NODE_DATABASES * DATABASE_DESCRIPTORS + BLOCK_FILE_DESCRIPTORS};
    int indexes{static_cast<int>(g_active_filter_types.size())};
    // Each option that is on adds one to the number of filter types: -txindex with one filter type
    // makes two indexes.
    for (const char* name : {"-txindex", "-txospenderindex", "-coinstatsindex"}) indexes += args.BoolOptionOr(name, false);
    own += indexes * INDEX_DESCRIPTORS;
    // A loaded wallet holds its database and journal; a backup or a wallet
    // loaded later takes from the room kept beside them.
    if (!args.BoolOptionOr("-disablewallet", false)) {
        // A name in the settings file and on the command line loads once.
        needs.wallets =
            std::min(util::CountStartupWallets(args.OptionValues("-wallet"), wallet_dir), MAX_PLANNED_WALLETS);
        // Kept in a field of its own as well as being added to own below, so that RunTimeBudget
        // can subtract it again. The part for wallets loaded later is reserved even when no wallet
        // is named at start.
        needs.run_time = needs.wallets * WALLET_DESCRIPTORS + WALLETS_LOADED_LATER * LATER_WALLET_DESCRIPTORS;
    } else {
        needs.run_time = DUMP_DESCRIPTORS;
    }
    own += needs.run_time;
    if (args.BoolOptionOr("-server", false)) {
        // Clamped before the cast, so that a huge -rpcthreads cannot wrap around; zero or a
        // negative number counts as one thread.
        const int threads{static_cast<int>(std::clamp<int64_t>(
            args.IntOptionOr("-rpcthreads", DEFAULT_HTTP_THREADS), 1, MAX_PLANNED_RPC_THREADS))};
        // Fewer than two -rpcbind values still count as two listening sockets in the sum below.
        // With 4 threads and no -rpcbind, own grows by 4 + 1 + 2 = 7.
        const size_t binds{args.OptionValues("-rpcbind").size()};
        // A file each worker and the urgent worker may hold open, and the listening sockets.
        own += threads + 1 + static_cast<int>(std::clamp<size_t>(binds, 2, MAX_PLANNED_BINDS));
        // One connection for each worker and some to spare; this many are kept even if no ordinary
        // peer fits.
        needs.rpc_min = threads + SPARE_RPC_CONNECTIONS;
        needs.rpc_wanted = static_cast<int>(DEFAULT_HTTP_CONNECTION_LIMIT);
    }
    needs.own = own;
    const size_t binds{args.OptionValues("-bind").size() + args.OptionValues("-whitebind").size()};
    // The connection being accepted or opened, the manual ones, the listening
    // sockets (the wildcard binds and the onion service's take three).
    needs.peer_floor = 1 + MAX_ADDNODE_CONNECTIONS + static_cast<int>(std::min<size_t>(binds, MAX_PLANNED_BINDS)) + 3;
    // Part of Required() too, so with -privatebroadcast on these connections are not traded
    // against ordinary peers.
    needs.private_broadcast =
        args.BoolOptionOr("-privatebroadcast", DEFAULT_PRIVATE_BROADCAST) ? MAX_PRIVATE_BROADCAST_CONNECTIONS : 0;
    return needs;
}

namespace {

// Each of the steps below reports its own error and answers false.

void WarnRemovedOptions(const ArgsManager& args)
{
    // Removed options only bring a warning, so a configuration that still carries them goes on
    // starting.
    if (args.HasOption("-checkpoints")) {
        NodeUiSignals::InitWarning(TranslateToBilingual(
            TranslatableText{"Option '-checkpoints' is set but checkpoints were removed. This option has no effect."}));
    }
    if (args.HasOption("-limitancestorsize")) {
        NodeUiSignals::InitWarning(TranslateToBilingual(TranslatableText{
            "Option '-limitancestorsize' is given but ancestor size limits have been replaced with cluster size "
            "limits (see -limitclustersize). This option has no effect."}));
    }
    if (args.HasOption("-limitdescendantsize")) {
        NodeUiSignals::InitWarning(TranslateToBilingual(TranslatableText{
            "Option '-limitdescendantsize' is given but descendant size limits have been replaced with cluster size "
            "limits (see -limitclustersize). This option has no effect."}));
    }
}

bool CheckConfigSections(const ArgsManager& args, const CChainParams& chainparams)
{
    const std::string network{ChainTypeName(args.SelectedChainType())};
    bilingual_str errors;
    // The errors are gathered before any is shown, so one start names every misplaced setting.
    // Unknown sections further down are collected the same way but only warned about.
    for (const std::string& name : args.TopSectionOnlyNetworkOptions()) {
        errors = ConcatBilingual(
            errors, FormatBilingual(TranslatableText{"Config setting for %s only applied on %s network when in [%s] section."},
                                    name, network, network));
        errors = ConcatBilingual(errors, BilingualFromString("\n"));
    }
    if (!errors.empty()) return NodeUiSignals::InitError(errors);

    if (chainparams.GetChainType() == ChainKind::TESTNET) {
        LogInfo("Warning: Support for testnet3 is deprecated and will be removed in an upcoming release. Consider "
                "switching to testnet4.\n");
    }

    bilingual_str warnings;
    for (const ConfigSection& section : args.UnknownSections()) {
        warnings = ConcatBilingual(warnings, BilingualFromString(strprintf("%s:%i ", section.file, section.line)));
        warnings = ConcatBilingual(warnings, FormatBilingual(TranslatableText{"Section [%s] is not recognized."},
                                                             common::TextExcerpt(section.name)));
        warnings = ConcatBilingual(warnings, BilingualFromString("\n"));
    }
    if (!warnings.empty()) NodeUiSignals::InitWarning(warnings);
    return true;
}

bool InitBlockFilters(const ArgsManager& args)
{
    // This single value decides the form of the option: empty or "1" selects the basic filter, "0"
    // none, and anything else makes the loop read the whole list as filter names. The result is a
    // set, so a name given twice counts as one index.
    const std::string filters{args.StringOptionOr("-blockfilterindex", DEFAULT_BLOCKFILTERINDEX)};
    if (filters.empty() || filters == "1") {
        g_active_filter_types.insert(BlockFilterType::Basic);
    } else if (filters != "0") {
        for (const std::string& name : args.OptionValues("-blockfilterindex")) {
            BlockFilterType type;
            if (!BlockFilterTypeFromName(name, type)) {
                return NodeUiSignals::InitError(FormatBilingual(TranslatableText{"Unknown -blockfilterindex value %s."}, name));
            }
            g_active_filter_types.insert(type);
        }
    }
    return true;
}

bool CheckServiceOptions(const ArgsManager& args)
{
    if (args.BoolOptionOr("-v2transport", DEFAULT_V2_TRANSPORT)) g_node_services |= NODE_P2P_V2;
    if (args.BoolOptionOr("-peerblockfilters", DEFAULT_PEERBLOCKFILTERS)) {
        // Relies on InitBlockFilters having filled the set. The service bit is added only after
        // this test, so the node does not announce filters it has no index for.
        if (!g_active_filter_types.count(BlockFilterType::Basic)) {
            return NodeUiSignals::InitError(
                TranslateToBilingual(TranslatableText{"Cannot set -peerblockfilters without -blockfilterindex."}));
        }
        g_node_services |= NODE_COMPACT_FILTERS;
    }
    // Any value other than 0 counts as pruning. The two indexes refused here store positions in
    // the block files, and pruning deletes those files; both also answer false from AllowPrune.
    if (args.IntOptionOr("-prune", 0) != 0) {
        if (args.BoolOptionOr("-txindex", DEFAULT_TXINDEX)) {
            return NodeUiSignals::InitError(TranslateToBilingual(TranslatableText{"Prune mode is incompatible with -txindex."}));
        }
        if (args.BoolOptionOr("-txospenderindex", DEFAULT_TXOSPENDERINDEX)) {
            return NodeUiSignals::InitError(
                TranslateToBilingual(TranslatableText{"Prune mode is incompatible with -txospenderindex."}));
        }
        // Rebuilding the chain state replays the blocks from disk, which a pruned node no longer
        // has in full.
        if (args.BoolOptionOr("-reindex-chainstate", false)) {
            return NodeUiSignals::InitError(TranslateToBilingual(
                TranslatableText{"Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead."}));
        }
    }
    // -dnsseed may have been soft-set rather than given: -connect together with -forcednsseed ends
    // here, because InitParameterInteraction turned -dnsseed off.
    if (args.BoolOptionOr("-forcednsseed", DEFAULT_FORCEDNSSEED) && !args.BoolOptionOr("-dnsseed", DEFAULT_DNSSEED)) {
        return NodeUiSignals::InitError(
            TranslateToBilingual(TranslatableText{"Cannot set -forcednsseed to true when setting -dnsseed to false."}));
    }
    return true;
}

bool InitConnectionBudget(const ArgsManager& args)
{
    const int bind_count{static_cast<int>(args.OptionValues("-bind").size() + args.OptionValues("-whitebind").size())};
    const bool listen{args.BoolOptionOr("-listen", DEFAULT_LISTEN)};
    // After InitParameterInteraction a bind address has already soft-set -listen to 1, so this
    // catches an explicit -listen=0.
    if (bind_count != 0 && !listen) {
        return NodeUiSignals::InitError(BilingualFromString("Cannot set -bind or -whitebind together with -listen=0"));
    }
    // Likewise, -listen=0 soft-sets -listenonion to 0, which leaves only an explicit
    // -listenonion=1 to be refused.
    if (!listen && args.BoolOptionOr("-listenonion", DEFAULT_LISTEN_ONION)) {
        return NodeUiSignals::InitError(BilingualFromString("Cannot set -listen=0 together with -listenonion=1"));
    }

    const int64_t requested{args.IntOptionOr("-maxconnections", DEFAULT_MAX_PEER_CONNECTIONS)};
    // Zero is accepted and simply yields a plan without ordinary peers.
    if (requested < 0) {
        return NodeUiSignals::InitError(BilingualFromString("-maxconnections must be greater or equal than zero"));
    }
    const DescriptorNeeds needs{NodeDescriptorNeeds(args, requested, StartupWalletDir(args))};
    // Beyond the plan, room for what the node opens as it runs; more is
    // asked for later while the hard limit allows.
    const int limit{RaiseDescriptorLimit(
        static_cast<int>(std::min<int64_t>(int64_t{needs.Wanted()} + util::RUN_TIME_DESCRIPTOR_HEADROOM, INT32_MAX)))};
    const DescriptorPlan plan{PlanDescriptors(needs, limit)};
    g_available_fds = plan.available;
    // The budget globals below are left untouched on this path. The second sentence of the error
    // tells the user how many of the named wallets could be loaded, which is often what has to be
    // reduced.
    if (!plan.enough) {
        bilingual_str error{FormatBilingual(
            TranslatableText{"Not enough file descriptors available. %d available, %d required."}, plan.available,
            needs.Required())};
        if (needs.wallets > 0) {
            error = ConcatBilingual(error, BilingualFromString(" "));
            error = ConcatBilingual(
                error, FormatBilingual(TranslatableText{"%d of the %d wallets to load fit in this limit."},
                                       needs.WalletsThatFit(plan.available), needs.wallets));
        }
        return NodeUiSignals::InitError(error);
    }
    g_connection_limit = plan.peers;
    g_rpc_connection_limit = plan.rpc_connections;
    // Based on the whole limit rather than plan.available, so descriptors raised beyond the plan
    // benefit what is opened later.
    g_run_time_descriptors = plan.RunTimeBudget(needs, limit);
    g_descriptor_limit = limit;
    g_startup_wallet_room = needs.StartupWalletRoom(limit);
    // The last figure is a remainder and covers peer_floor and private_broadcast besides
    // plan.peers. In the example with a limit of 200 it is 200 - 100 - 20 = 80, made up of 68
    // peers and the floor of 12.
    LogInfo("File descriptors: %d planned for (of %d wanted), %d kept for the node's own files, %d for RPC "
            "connections, %d for peers and listening sockets",
            plan.available, needs.Wanted(), needs.own, plan.rpc_connections,
            plan.available - needs.own - plan.rpc_connections);
    LogInfo("File descriptors: %d for wallets, backups and dumps opened as the node runs, %d of them beyond the "
            "plan under a limit of %d open files",
            g_run_time_descriptors, std::max(0, limit - plan.available), limit);
    // Also reached when the cap of MAX_NODE_DESCRIPTORS, rather than the limit, reduced the
    // number.
    if (g_connection_limit < requested) {
        NodeUiSignals::InitWarning(FormatBilingual(
            TranslatableText{"Reducing -maxconnections from %d to %d, because of system limitations."}, requested,
            g_connection_limit));
    }
    return true;
}

bool InitLoggingLevels(const ArgsManager& args)
{
    if (auto result{init::SetLoggingCategories(args)}; !result) return NodeUiSignals::InitError(util::ResultErrorText(result));
    if (auto result{init::ApplyLogLevels(args)}; !result) return NodeUiSignals::InitError(util::ResultErrorText(result));
    return true;
}

bool CheckMiningOptions(const ArgsManager& args)
{
    // Only tests that the amount can be parsed; the parsed value is dropped. An option that was
    // not given passes.
    if (const auto fee{args.StringOption("-blockmintxfee")}; fee && !ParseAmount(*fee)) {
        return NodeUiSignals::InitError(common::InvalidAmountMessage("blockmintxfee", *fee));
    }
    const int64_t max_weight{args.IntOptionOr("-blockmaxweight", DEFAULT_BLOCK_MAX_WEIGHT)};
    if (max_weight > static_cast<int64_t>(MAX_BLOCK_WEIGHT)) {
        return NodeUiSignals::InitError(FormatBilingual(
            TranslatableText{"Specified -blockmaxweight (%d) exceeds consensus maximum block weight (%d)"}, max_weight,
            MAX_BLOCK_WEIGHT));
    }
    // Both bounds are inclusive: exactly MINIMUM_BLOCK_RESERVED_WEIGHT and exactly
    // MAX_BLOCK_WEIGHT are accepted.
    const int64_t reserved{args.IntOptionOr("-blockreservedweight", DEFAULT_BLOCK_RESERVED_WEIGHT)};
    if (reserved > static_cast<int64_t>(MAX_BLOCK_WEIGHT)) {
        return NodeUiSignals::InitError(FormatBilingual(
            TranslatableText{"Specified -blockreservedweight (%d) exceeds consensus maximum block weight (%d)"}, reserved,
            MAX_BLOCK_WEIGHT));
    }
    if (reserved < MINIMUM_BLOCK_RESERVED_WEIGHT) {
        return NodeUiSignals::InitError(FormatBilingual(
            TranslatableText{"Specified -blockreservedweight (%d) is lower than minimum safety value of (%d)"}, reserved,
            MINIMUM_BLOCK_RESERVED_WEIGHT));
    }
    return true;
}

bool CheckTestOptions(const ArgsManager& args, const CChainParams& chainparams)
{
    const std::vector<std::string> tests{args.OptionValues("-test")};
    if (tests.empty()) return true;
    // On another network any -test value stops the start, while on regtest an unknown name only
    // brings a warning.
    if (chainparams.GetChainType() != ChainKind::REGTEST) {
        return NodeUiSignals::InitError(BilingualFromString("-test=<option> can only be used with regtest"));
    }
    for (const std::string& test : tests) {
        if (!IsTestOptionName(test)) {
            NodeUiSignals::InitWarning(
                FormatBilingual(TranslatableText{"Unrecognised option \"%s\" provided in -test=<option>."}, test));
        }
    }
    return true;
}

// The components parse their options into records thrown away here, so
// that their errors stop start-up before anything is opened.
bool CheckComponentOptions(const ArgsManager& args, const CChainParams& chainparams)
{
    // Declared before the option records because they are initialized with it; it has to outlive
    // both.
    kernel::Notifications notifications;
    ChainstateManagerOptions chainman_opts{.chainparams = chainparams,
                                           .data_directory = args.DataDirectory(),
                                           .kernel_notifications = notifications};
    if (auto result{ApplyArgsManOptions(args, chainman_opts)}; !result) {
        return NodeUiSignals::InitError(util::ResultErrorText(result));
    }
    // No database is opened from this record, so its cache size can be 0.
    kernel::BlockManagerOpts blockman_opts{.chain_params = chainparams,
                                           .blocks_directory = args.BlocksDirectory(),
                                           .kernel_notifications = notifications,
                                           .tree_db_params = DBParams{.db_path = args.DataDirectory() / "blocks" / "index",
                                                                      .cache_size_bytes = 0}};
    if (auto result{node::ApplyArgsManOptions(args, blockman_opts)}; !result) {
        return NodeUiSignals::InitError(util::ResultErrorText(result));
    }
    kernel::MemPoolOptions mempool_opts;
    if (auto result{node::ApplyArgsManOptions(args, chainparams, mempool_opts)}; !result) {
        return NodeUiSignals::InitError(util::ResultErrorText(result));
    }
    return true;
}

} // namespace

// Expects InitParameterInteraction to have run, since several checks read values it soft-sets. The
// order inside matters as well: InitBlockFilters fills the set that CheckServiceOptions tests and
// InitConnectionBudget counts. The first step to fail ends the sequence, but globals set by
// earlier steps keep their values.
bool AppInitParameterInteraction(const ArgsManager& args)
{
    const CChainParams& chainparams{CurrentChainParams()};

    WarnRemovedOptions(args);
    if (chainparams.GetChainType() == ChainKind::SIGNET) {
        LogInfo("Signet derived magic (message start): %s\n", BytesToHex(std::span<const uint8_t>{chainparams.MessageStart()}));
    }
    if (!CheckConfigSections(args, chainparams)) return false;

    // Resolved early and inside a try block, so that a path that cannot be created or reached
    // becomes a readable start-up error before the checks that need it.
    fs::path blocks_dir;
    try {
        // The first call creates the directory.
        blocks_dir = args.BlocksDirectory();
    } catch (const fs::filesystem_error& e) {
        return NodeUiSignals::InitError(common::PathAccessError(e));
    }
    if (!fs::is_directory(blocks_dir)) {
        return NodeUiSignals::InitError(FormatBilingual(TranslatableText{"Specified blocks directory \"%s\" does not exist."},
                                                        args.StringOptionOr("-blocksdir", "")));
    }

    if (!InitBlockFilters(args)) return false;
    if (!CheckServiceOptions(args)) return false;
    if (!InitConnectionBudget(args)) return false;
    if (!InitLoggingLevels(args)) return false;

    g_connect_timeout_ms = args.Int32OptionOr("-timeout", DEFAULT_CONNECT_TIMEOUT);
    // An unusable -timeout quietly falls back to the default, whereas an unusable -peertimeout
    // below stops the start.
    if (g_connect_timeout_ms <= 0) g_connect_timeout_ms = DEFAULT_CONNECT_TIMEOUT;
    g_peer_idle_timeout = args.IntOptionOr("-peertimeout", DEFAULT_PEER_CONNECT_TIMEOUT);
    if (g_peer_idle_timeout <= 0) {
        return NodeUiSignals::InitError(BilingualFromString("peertimeout must be a positive integer."));
    }

    if (!CheckMiningOptions(args)) return false;
    // The current value serves as the default, so g_sigop_bytes is unchanged when the option is
    // absent.
    g_sigop_bytes = static_cast<uint32_t>(args.IntOptionOr("-bytespersigop", g_sigop_bytes));
    if (!g_wallet_init_interface.ParameterInteraction()) return false;

    if (const auto mocktime{args.IntOption("-mocktime")}) SetMockTimeSeconds(*mocktime);
    if (args.BoolOptionOr("-peerbloomfilters", DEFAULT_PEERBLOOMFILTERS)) g_node_services |= NODE_BLOOM;

    if (!CheckTestOptions(args, chainparams)) return false;
    return CheckComponentOptions(args, chainparams);
}

bool RunSanityChecks(const kernel::Context& kernel)
{
    if (auto result{kernel::RunKernelSanityChecks(kernel)}; !result) {
        // Shows the specific cause first; its result is ignored because the general message that
        // follows returns the failure.
        NodeUiSignals::InitError(util::ResultErrorText(result));
        return NodeUiSignals::InitError(FormatBilingual(
            TranslatableText{"Initialization sanity check failed. %s is shutting down."}, CLIENT_PRODUCT_NAME));
    }
    if (!CheckKeyContext()) {
        return NodeUiSignals::InitError(FormatBilingual(
            TranslatableText{"Elliptic curve cryptography sanity check failure. %s is shutting down."}, CLIENT_PRODUCT_NAME));
    }
    // The lock error comes early this way, before anything is written.
    return LockDataDirectories(/*probe=*/true);
}

namespace {

constexpr const char* LOCK_FILE_NAME{".lock"};

//! The directory may well be writable: the next line names the lock file and
//! why it could not be opened.
bilingual_str LockWriteError(const fs::path& dir, int error)
{
    const fs::path lock_file{dir / LOCK_FILE_NAME};
    std::error_code ec;
    // ENOENT alone could also mean that the directory is missing. symlink_status looks at the link
    // itself instead of following it, so it still finds a link whose target is gone.
    const bool dangling{error == ENOENT && fs::is_symlink(fs::symlink_status(lock_file, ec))};
    const std::string reason{dangling ? "it is a link to nothing" : ErrnoMessage(error)};
    return ConcatBilingual(
        FormatBilingual(TranslatableText{"Cannot write to directory '%s'; check permissions."}, fs::PathToUtf8(dir)),
        BilingualFromString(strprintf("\nThe lock file %s cannot be opened for writing: %s.", fs::PathToUtf8(lock_file), reason)));
}

std::optional<bilingual_str> LockError(const fs::path& dir, bool probe)
{
    switch (util::LockDirectory(dir, fs::PathFromUtf8(LOCK_FILE_NAME), probe)) {
    case util::LockResult::Acquired:
        return std::nullopt;
    case util::LockResult::WriteFailed:
        // errno still holds the cause from LockDirectory. A call placed between the two could
        // overwrite it and make the message name the wrong reason.
        return LockWriteError(dir, errno);
    case util::LockResult::NotAFile:
        return FormatBilingual(TranslatableText{"Cannot lock directory %s: its lock file %s is not a regular file."},
                               fs::PathToUtf8(dir), fs::PathToUtf8(dir / LOCK_FILE_NAME));
    case util::LockResult::LockFailed:
        return FormatBilingual(TranslatableText{"Cannot obtain a lock on directory %s. %s is probably already running."},
                               fs::PathToUtf8(dir), CLIENT_PRODUCT_NAME);
    }
    // Each listed result returns above, so only a value outside them gets here.
    assert(false);
}

} // namespace

// Shows the error that LockError only builds. LockNetworkDataDirectoryEarly uses LockError
// directly and leaves the reporting to its caller.
bool LockOneDirectory(const fs::path& dir, bool probe)
{
    if (const auto error{LockError(dir, probe)}) return NodeUiSignals::InitError(*error);
    return true;
}

bool LockDataDirectories(bool probe)
{
    // The blocks directory is not tried once the data directory has failed, so the user sees a
    // single error.
    return LockOneDirectory(g_option_store.DataDirectory(), probe) &&
           LockOneDirectory(g_option_store.BlocksDirectory(), probe);
}

bool LockDataDirectoriesForRun()
{
    return LockDataDirectories(/*probe=*/false);
}

std::optional<bilingual_str> LockNetworkDataDirectoryEarly(const fs::path& net_data_dir)
{
    // Passes probe as false, like LockDataDirectoriesForRun and unlike the check in
    // RunSanityChecks. An empty result means success.
    return LockError(net_data_dir, /*probe=*/false);
}
