#include <init_main.h>

#include <addrdb.h>
#include <addrman.h>
#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/messages.h>
#include <common/run_command.h>
#include <common/system.h>
#include <dbwrapper.h>
#include <flatfile.h>
#include <httprpc.h>
#include <rest.h>
#include <httpserver.h>
#include <init.h>
#include <init/common.h>
#include <init/connman.h>
#include <init/embedded_asmap.h>
#include <init/indexes.h>
#include <init/peerman.h>
#include <interfaces/chain.h>
#include <interfaces/node.h>
#include <kernel/context.h>
#include <logging/logging.h>
#include <logging/ratelimiter.h>
#include <mapport.h>
#include <net_processing.h>
#include <net_settings.h>
#include <netgroup.h>
#include <node/blockmanager_args.h>
#include <node/blockstorage.h>
#include <node/caches.h>
#include <node/chainstate.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/kernel_notifications.h>
#include <node/mempool_args.h>
#include <policy/fees.h>
#include <node/mempool_persist.h>
#include <node/transaction.h>
#include <node/utxo_snapshot.h>
#include <random/random.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <torcontrol.h>
#include <txmempool.h>
#include <util/asmap.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/descriptor_budget.h>
#include <util/fs_helpers.h>
#include <util/scheduler.h>
#include <util/signalinterrupt.h>
#include <util/sync.h>
#include <util/thread.h>
#include <util/threadnames.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>
#include <walletinitinterface.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

//! What this process wrote to its pid file (empty before): a node given the
//! same -pid may have replaced it since, and its file must stay.
std::string g_pid_file_text;

} // namespace

fs::path PidFilePath(const ArgsManager& args)
{
    return ResolveDataDirPath(args, args.PathOption("-pid", fs::path{QUENDAL_PID_FILENAME}));
}

bool WritePidFile(const ArgsManager& args)
{
    if (args.IsOptionNegated("-pid")) return true;
    const fs::path path{PidFilePath(args)};
    const auto fail{[&path](const std::string& reason) {
        return NodeUiSignals::InitError(FormatBilingual(TranslatableText{"Unable to create the PID file '%s': %s"},
                                                        fs::PathToUtf8(path), reason));
    }};
    // Made afresh: a stale file, a FIFO (which would hold the start-up until
    // a reader came) or a link left at the path is replaced, not written into.
    const RegularFile opened{OpenFreshFile(path)};
    if (!opened.file) return fail(opened.reason);
    FILE* file{opened.file};
    const std::string text{strprintf("%d\n", static_cast<int>(getpid()))};
    std::fputs(text.c_str(), file);
    const bool written{std::ferror(file) == 0};
    if (std::fclose(file) != 0 || !written) return fail(ErrnoMessage(errno));
    g_pid_file_text = text;
    return true;
}

void RemovePidFile(const ArgsManager& args)
{
    if (g_pid_file_text.empty()) return;
    const fs::path path{PidFilePath(args)};
    const RegularFileContent content{ReadRegularFile(path, g_pid_file_text.size())};
    if (content.bytes != g_pid_file_text && content.error != ENOENT) {
        LogInfo("Leaving PID file %s: it no longer holds this process's id", fs::PathToUtf8(path));
        return;
    }
    std::error_code ec;
    if (fs::remove(path, ec)) return;
    LogWarning("Unable to remove PID file (%s): %s", fs::PathToUtf8(path), ec ? ec.message() : "File does not exist");
}

void RunStartupNotifyCommand(const ArgsManager& args)
{
    std::string command{args.StringOptionOr("-startupnotify", "")};
    if (!command.empty()) StartDetachedCommand(std::move(command));
}

void RunShutdownNotifyCommands(const ArgsManager& args)
{
    std::vector<std::thread> threads;
    for (const std::string& command : args.OptionValues("-shutdownnotify")) {
        threads.emplace_back(RunCommandLogged, command);
    }
    for (std::thread& t : threads) t.join();
}

void BlockNotifyCommand(const std::string& command, SynchronizationState state, const CBlockIndex& tip)
{
    if (state != SynchronizationState::POST_INIT) return;
    // The hash is hexadecimal digits only, so it goes into the user's command
    // as it is, wherever the user put "%s" (quoted or not).
    const std::string hash{tip.GetBlockHash().ToHexString()};
    std::string filled;
    size_t pos{0};
    for (size_t found; (found = command.find("%s", pos)) != std::string::npos; pos = found + 2) {
        filled.append(command, pos, found - pos);
        filled += hash;
    }
    filled.append(command, pos);
    StartDetachedCommand(std::move(filled));
}


namespace {

//! The wait for the first tip looks at the shutdown signal at least this
//! often: the signal handler can only raise the signal, not wake the waiters.
constexpr std::chrono::milliseconds TIP_WAIT_SLICE{100};

//! Free space the disk-space task wants beyond the usual margin.
constexpr uint64_t DISK_SPACE_WATCH_EXTRA{50 << 20};

//! The log rate limit per source location and its window.
constexpr uint64_t LOG_RATELIMIT_BYTES{1 << 20};
constexpr std::chrono::seconds LOG_RATELIMIT_WINDOW{3600};

//! The hub's signals are process-wide; the ban manager wants an object to raise them on.
NodeUiSignals g_ui_hub;

//! Where the chain-state part of start-up leaves the sequence.
enum class StartupStep { Continue, StopSuccess, StopFailure };

void InitMessage(const TranslatableText& text) { NodeUiSignals::InitMessage(TranslateLiteral(text)); }

} // namespace

bool ShutdownRequested(node::NodeContext& node)
{
    return Assert(node.shutdown_signal)->IsRaised();
}

namespace {

//! Whether a shutdown was asked for during the start, which then ends here.
bool StopStartingOnShutdown(node::NodeContext& node)
{
    if (!ShutdownRequested(node)) return false;
    LogInfo("%s", SHUTDOWN_DURING_START_TEXT);
    return true;
}

} // namespace

void DiskSpaceWatch(node::NodeContext& node)
{
    try {
        if (HasFreeDiskSpace(Assert(node.args)->BlocksDirectory(), DISK_SPACE_WATCH_EXTRA)) return;
    } catch (const fs::filesystem_error& e) {
        // The blocks directory is gone (its disk unmounted): the next block
        // could not be stored.
        Assert(node.notifications)->fatalErrorOccurred(node::DiskSpaceQueryError(e));
        return;
    }
    LogError("Shutting down due to lack of disk space!\n");
    if (!Assert(node.shutdown_request)()) LogError("Failed to send shutdown signal after disk space check\n");
}

bool AppInitServers(node::NodeContext& node)
{
    Assert(node.args);
    SetHTTPConnectionLimit(static_cast<size_t>(g_rpc_connection_limit));
    if (!InitHTTPServer(*Assert(node.shutdown_signal), [](const bilingual_str& error) { NodeUiSignals::InitError(error); })) {
        return false;
    }
    StartRPC();
    node.rpc_interrupt_check = RpcInterruptionCheck;
    const auto report_error{[](const std::string& error) { NodeUiSignals::InitError(BilingualFromString(error)); }};
    if (!StartHTTPRPC(std::any{&node}, report_error)) return false;
    if (node.args->BoolOptionOr("-rest", DEFAULT_REST_ENABLE)) StartREST(std::any{&node});
    // A shutdown interrupts the worker pools at once, whether started or
    // not, and a pool interrupted before it starts refuses to: the start
    // then ends here, and the shutdown stops what did start.
    if (ShutdownRequested(node)) return true;
    try {
        StartHTTPServer();
    } catch (const std::runtime_error&) {
        if (!ShutdownRequested(node)) throw;
    }
    return true;
}

namespace {

//! The services that do not need the chain state, up to the servers.
bool StartServices(node::NodeContext& node, const ArgsManager& args)
{
    if (!WritePidFile(args)) return false;
    if (!init::StartLogging(args)) return false;
    LogInfo("Using at most %i automatic connections (%i file descriptors available)", g_connection_limit, g_available_fds);
    // Before the first wallet loads.
    util::SetRunTimeDescriptorLimits({.budget = g_run_time_descriptors,
                                      .process_limit = g_descriptor_limit,
                                      .startup_wallet_room = g_startup_wallet_room,
                                      .may_raise = true});

    if (const auto datadir{args.StringOption("-datadir")}; datadir && !fs::PathFromUtf8(*datadir).is_absolute()) {
        LogWarning("Relative datadir option '%s' specified, which will be interpreted relative to the current working directory '%s'. This is fragile, because if quendal is started in the future from a different location, it will be unable to locate the current data files. There could also be data loss if quendal is started while in a temporary directory.",
                   *datadir, fs::PathToUtf8(fs::current_path()));
    }

    Assert(!node.scheduler);
    node.scheduler = std::make_unique<CScheduler>();
    CScheduler& scheduler{*node.scheduler};
    scheduler.m_service_thread = std::thread(util::TraceThread, "scheduler", [&scheduler] { scheduler.ServeQueue(); });
    scheduler.scheduleEvery([] { MixPeriodicEntropy(); }, std::chrono::minutes{1});
    scheduler.scheduleEvery([&node] { DiskSpaceWatch(node); }, std::chrono::minutes{5});

    if (args.BoolOptionOr("-logratelimit", true)) {
        LoggerInstance().InstallRateLimiter(QDLog::LogRateLimiter::Create(
            [&scheduler](std::function<void()> task, std::chrono::milliseconds every) { scheduler.scheduleEvery(std::move(task), every); },
            LOG_RATELIMIT_BYTES, LOG_RATELIMIT_WINDOW));
    } else {
        LogInfo("Log rate limiting disabled");
    }

    Assert(!node.validation_signals);
    node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));

    Assert(!node.notifications);
    Assert(node.shutdown_request);
    node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_code, *Assert(node.warnings));
    node::ApplyArgsManOptions(args, *node.notifications);
    node.notifications->m_alert_notify = [&args](const std::string& message) { AlertNotify(args, message); };

    g_wallet_init_interface.Construct(node);
    NodeUiSignals::WalletsLoading();

    // Also without -server, so that the graphical console has them.
    RegisterAllCoreRPCCommands(g_rpc_table);
    for (const auto& client : node.chain_client_list) client->registerRpcs();

    if (!ValidateAddressOptions(args)) return false;
    if (!InitReachableNetworks(args)) return false;

    if (args.BoolOptionOr("-server", false)) {
        // Every later init message becomes what RPC callers are told during warm-up.
        NodeUiSignals::ConnectInitMessage([](const std::string& message) { SetWarmupStatus(message); });
        if (!AppInitServers(node)) {
            return NodeUiSignals::InitError(TranslateToBilingual(TranslatableText{"Unable to start HTTP server. See debug log for details."}));
        }
        if (ShutdownRequested(node)) return true;
    }

    for (const auto& client : node.chain_client_list) {
        if (!client->verifyAll()) return false;
    }
    g_listen = args.BoolOptionOr("-listen", DEFAULT_LISTEN);
    g_discover = args.BoolOptionOr("-discover", true);
    return true;
}

void ReportIndexStartFailure(node::NodeContext& node)
{
    Assert(node.chainman)->GetNotifications().fatalErrorOccurred(
        TranslateToBilingual(TranslatableText{"Failed to start indexes, shutting down…"}));
}

} // namespace

void SnapshotDownloadCompleted(node::NodeContext& node)
{
    if (node.connman && node.chainman && !node.chainman->m_blockman.IsPruneMode()) {
        LogInfo("[snapshot] re-enabling NODE_NETWORK services");
        node.connman->AddLocalServices(NODE_NETWORK);
    }
    LogInfo("[snapshot] restarting indexes");
    Assert(node.validation_signals)->SyncWithValidationInterfaceQueue();
    if (!RestartIndexes(node)) ReportIndexStartFailure(node); // indexes
}

namespace {

//! Why an undo file holding undo data cannot be read, or the last block file
//! or its undo file (where the next blocks go) cannot be written: a message
//! naming the file and the reason, or no value.
std::optional<std::string> BlockFileAccessProblem(const node::BlockManager& blockman)
{
    std::set<int> with_undo;
    int last{0};
    {
        MutexLockScope lock{cs_main};
        for (const auto& [hash, entry] : blockman.m_block_index) {
            if (entry.nStatus & BLOCK_HAVE_UNDO_DATA) with_undo.insert(entry.nFile);
            if (entry.nStatus & BLOCK_HAVE_DATA) last = std::max(last, entry.nFile);
        }
    }
    const fs::path blocks{blockman.GetBlockPosFilename(FlatFilePos{0, 0}).parent_path()};
    const FlatFileSeq undo_files{blocks, "rev", node::UNDOFILE_CHUNK_SIZE};
    for (const int file : with_undo) {
        if (const auto problem{FileAccessProblem(undo_files.PathFor(FlatFilePos{file, 0}), /*for_writing=*/false)}) {
            return "Cannot read undo file " + *problem;
        }
    }
    if (const auto problem{FileAccessProblem(blockman.GetBlockPosFilename(FlatFilePos{last, 0}), /*for_writing=*/true)}) {
        return "Cannot write block file " + *problem;
    }
    if (const auto problem{FileAccessProblem(undo_files.PathFor(FlatFilePos{last, 0}), /*for_writing=*/true)}) {
        return "Cannot write undo file " + *problem;
    }
    return std::nullopt;
}

//! Whether the blocks directory holds any blk file. A pruned node may have
//! lost blk00000.dat and those after it.
bool HasBlockFiles(const fs::path& blocks)
{
    std::error_code ec;
    for (fs::directory_iterator it{blocks, ec}; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
        const std::string name{fs::PathToUtf8(it->path().filename())};
        if (name.size() == 12 && name.starts_with("blk") && name.ends_with(".dat")) return true;
    }
    return false;
}

} // namespace

node::ChainstateLoadResult InitAndLoadChainstate(node::NodeContext& node, bool reindex_requested,
                                                 bool reindex_chainstate_requested,
                                                 const kernel::CacheSizes& cache_sizes, const ArgsManager& args)
{
    node::KernelNotifications& notifications{*Assert(node.notifications)};
    notifications.MarkChainstateLoaded(false);
    node.mempool.reset();
    node.chainman.reset();

    const CChainParams& chainparams{CurrentChainParams()};
    kernel::MemPoolOptions mempool_opts{
        .consistency_check_ratio = chainparams.DefaultConsistencyChecks() ? 1 : 0,
        .signals = node.validation_signals.get(),
    };
    // Option validation has already parsed these, so this cannot fail.
    Assert(node::ApplyArgsManOptions(args, chainparams, mempool_opts));
    Assert(!node.mempool);
    bilingual_str mempool_error;
    node.mempool = std::make_unique<CTxMemPool>(mempool_opts, mempool_error);
    if (!mempool_error.empty()) return {node::ChainstateLoadStatus::FatalFailure, mempool_error};
    LogInfo("* Using %.1f MiB for in-memory UTXO set (plus up to %.1f MiB of unused mempool space)",
            static_cast<double>(cache_sizes.coins) / node::MiB,
            static_cast<double>(mempool_opts.max_pool_bytes) / node::MiB);

    ChainstateManager::Options chainman_opts{
        .chainparams = chainparams,
        .data_directory = args.DataDirectory(),
        .kernel_notifications = notifications,
        .signals = node.validation_signals.get(),
    };
    Assert(ApplyArgsManOptions(args, chainman_opts));

    node::BlockManager::Options blockman_opts{
        .chain_params = chainparams,
        .blocks_directory = args.BlocksDirectory(),
        .kernel_notifications = notifications,
        .tree_db_params = DBParams{
            .db_path = args.DataDirectory() / "blocks" / "index",
            .cache_size_bytes = cache_sizes.block_tree_db,
            .in_memory = false,
            .wipe_existing = reindex_requested,
        },
    };
    Assert(node::ApplyArgsManOptions(args, blockman_opts));

    Assert(!node.chainman);
    try {
        node.chainman = std::make_unique<ChainstateManager>(*Assert(node.shutdown_signal), std::move(chainman_opts),
                                                            std::move(blockman_opts));
    } catch (const dbwrapper_error& e) {
        LogError("%s", e.what());
        return node::DatabaseLoadFailure({"Error opening block database"}, e.what());
    } catch (const std::exception& e) {
        return {node::ChainstateLoadStatus::FatalFailure,
                BilingualFromString(tinyformat::format("Failed to initialize ChainstateManager: %s", e.what()))};
    }
    ChainstateManager& chainman{*node.chainman};
    if (chainman.m_interrupt.IsRaised()) return {node::ChainstateLoadStatus::Interrupted, {}};

    chainman.m_background_done = [&node] { SnapshotDownloadCompleted(node); };

    node::ChainstateLoadOptions options;
    options.mempool = Assert(node.mempool.get());
    options.coins_db_memory_only = false;
    node::BlockManager& blockman{chainman.m_blockman};
    if (!reindex_requested && blockman.TreeDB().HoldsNoKeys() && HasBlockFiles(blockman.BlocksDir())) {
        // Block files without an index: a reindex was killed between the
        // wipe and its flag. It starts again, as -reindex would have.
        LogWarning("The block index is empty but block files exist; reindexing them");
        blockman.TreeDB().SetReindexing(true);
        if (blockman.IsPruneMode()) {
            try {
                blockman.CleanupBlockRevFiles();
            } catch (const fs::filesystem_error& e) {
                return {node::ChainstateLoadStatus::FatalFailure, common::PathAccessError(e)};
            }
        }
    }
    // A reindex cut short leaves coins of the index it wiped: they go too, and the reindex starts again.
    options.wipe_coins_db =
        reindex_requested || reindex_chainstate_requested || blockman.TreeDB().IsReindexing();
    options.prune_mode = chainman.m_blockman.IsPruneMode();
    options.check_blocks = args.IntOptionOr("-checkblocks", DEFAULT_CHECKBLOCKS);
    options.check_level = args.IntOptionOr("-checklevel", DEFAULT_CHECKLEVEL);
    options.full_verification_required = args.HasOption("-checkblocks") || args.HasOption("-checklevel");
    options.coins_read_error_callback = [] {
        NodeUiSignals::ThreadSafeMessageBox(TranslateToBilingual(TranslatableText{"Error reading from database, shutting down."}),
                                            NodeUiSignals::StyleError);
    };

    const auto guarded{[](const auto& step) -> node::ChainstateLoadResult {
        try {
            return step();
        } catch (const std::exception& e) {
            LogError("%s\n", e.what());
            return node::DatabaseLoadFailure({"Error loading databases"}, e.what());
        }
    }};

    InitMessage(TranslatableText{"Loading block index…"});
    auto result{guarded([&] { return node::LoadChainstate(chainman, cache_sizes, options); })};
    if (result.first != node::ChainstateLoadStatus::Success) return result;
    // Found now, by name, rather than as damage while verifying or as a
    // failed write at the next block, which would end the node.
    if (const auto problem{BlockFileAccessProblem(chainman.m_blockman)}) {
        return {node::ChainstateLoadStatus::FatalFailure, BilingualFromString(*problem)};
    }

    InitMessage(TranslatableText{"Verifying blocks…"});
    if (chainman.m_blockman.m_have_pruned && options.check_blocks > MIN_BLOCKS_TO_KEEP) {
        LogWarning("pruned datadir may not have more than %d blocks; only checking available blocks\n", MIN_BLOCKS_TO_KEEP);
    }
    result = guarded([&] { return node::VerifyChainstateAtStartup(chainman, options); });
    if (result.first == node::ChainstateLoadStatus::Success) {
        LogInfo("Block index and chainstate loaded");
        notifications.MarkChainstateLoaded(true);
    }
    return result;
}

namespace {

//! Whether the databases are to be rebuilt after a load failure with error.
bool AskToRebuild(const ArgsManager& args, const bilingual_str& error)
{
    if (args.HasTestOption("reindex_after_failure_noninteractive_yes")) return true;
    const bilingual_str message{ConcatBilingual(ConcatBilingual(error, BilingualFromString(".\n\n")),
                                                TranslateToBilingual(TranslatableText{"Do you want to rebuild the databases now?"}))};
    return NodeUiSignals::ThreadSafeQuestionBox(
        message, error.source_text + ".\nPlease restart with -reindex or -reindex-chainstate to recover.",
        NodeUiSignals::StyleIconError | NodeUiSignals::StyleButtonOk | NodeUiSignals::StyleButtonAbort | NodeUiSignals::StyleModal);
}

//! On a node that has pruned its blocks and now starts without pruning
//! (turned off by a setting), offers to prune again, at the size kept from
//! before (else the least); true when pruning is on again, in the settings
//! file too, for a load without the rebuild.
bool AskToPruneAgain(node::NodeContext& node, const bilingual_str& error)
{
    // A block database that could not be opened leaves no chain state manager.
    if (!node.chainman) return false;
    ArgsManager& args{*Assert(node.args)};
    const node::BlockManager& blockman{node.chainman->m_blockman};
    if (!blockman.m_have_pruned || blockman.IsPruneMode()) return false;
    // Options that refuse pruning, and a -prune that the settings file cannot override.
    if (args.BoolOptionOr("-txindex", DEFAULT_TXINDEX) || args.BoolOptionOr("-txospenderindex", DEFAULT_TXOSPENDERINDEX) ||
        args.BoolOptionOr("-reindex-chainstate", false) || !args.SettingsFilePath()) {
        return false;
    }
    bool fixed{false};
    common::SettingsValue previous;
    args.WithLayersLocked([&](common::SettingsLayers& layers) {
        fixed = layers.command_line.contains("prune") || layers.forced.contains("prune");
        if (const auto it{layers.rw_settings.find("prune-prev")}; it != layers.rw_settings.end()) previous = it->second;
    });
    if (fixed) return false;
    const int64_t mib{std::max(SettingAsInt64Or(previous, 0), static_cast<int64_t>(node::MIN_DISK_SPACE_FOR_BLOCK_FILES >> 20))};
    const bilingual_str question{ConcatBilingual(
        ConcatBilingual(error, BilingualFromString(".\n\n")),
        FormatBilingual(TranslatableText{"Do you want to turn pruning on again, at %d MiB, and start with the blocks "
                                         "this node has kept? Cancel offers to rebuild the databases instead."},
                        mib))};
    if (!NodeUiSignals::ThreadSafeQuestionBox(
            question, error.source_text + strprintf(".\nPlease restart with -prune=%d to prune again as before.", mib),
            NodeUiSignals::StyleIconError | NodeUiSignals::StyleButtonOk | NodeUiSignals::StyleButtonCancel |
                NodeUiSignals::StyleModal)) {
        return false;
    }
    common::SettingsValue prune_before;
    args.WithLayersLocked([&](common::SettingsLayers& layers) {
        if (const auto it{layers.rw_settings.find("prune")}; it != layers.rw_settings.end()) prune_before = it->second;
        layers.rw_settings["prune"] = common::SettingsValue{mib};
        layers.rw_settings.erase("prune-prev");
    });
    std::vector<std::string> errors;
    if (args.SaveSettingsFile(&errors)) {
        LogInfo("Pruning is on again at %d MiB, as the user chose", mib);
        return true;
    }
    // The file keeps the old values: so does the node.
    args.WithLayersLocked([&](common::SettingsLayers& layers) {
        if (prune_before.is_null()) {
            layers.rw_settings.erase("prune");
        } else {
            layers.rw_settings["prune"] = prune_before;
        }
        if (!previous.is_null()) layers.rw_settings["prune-prev"] = previous;
    });
    NodeUiSignals::InitWarning(BilingualFromString(errors.empty() ? std::string{} : errors.front()));
    return false;
}

//! The database cache sizes, logged.
node::NodeCacheSizes StartupCacheSizes(const ArgsManager& args)
{
    node::WarnOversizedDbCache(args);
    const node::NodeCacheSizes sizes{node::SplitCacheSizes(args, g_active_filter_types.size())};
    const auto mib{[](uint64_t bytes) { return static_cast<double>(bytes) / node::MiB; }};
    LogInfo("Cache configuration:");
    LogInfo("* Using %.1f MiB for block index database", mib(sizes.kernel.block_tree_db));
    LogIndexCacheSizes(args, sizes.index); // indexes
    LogInfo("* Using %.1f MiB for chain state database", mib(sizes.kernel.coins_db));
    return sizes;
}

//! Pruning, or the full-node service bit.
void PruneOrAnnounceService(ChainstateManager& chainman)
{
    if (chainman.m_blockman.IsPruneMode()) {
        if (!chainman.m_blockman.m_files_indexed) return;
        MutexLockScope lock{cs_main};
        for (const auto& chainstate : chainman.m_chainstates) {
            InitMessage(TranslatableText{"Pruning blockstore…"});
            chainstate->PruneAndFlush();
        }
    } else if (!chainman.BackgroundSyncRange()) {
        LogInfo("Setting NODE_NETWORK in non-prune mode");
        g_node_services |= NODE_NETWORK;
    } else {
        LogInfo("Running node in NODE_NETWORK_LIMITED mode until snapshot background sync completes");
    }
}

//! The free-space checks of the data and blocks directories; a query that
//! fails throws fs::filesystem_error.
bool CheckStartupDiskSpaceOrThrow(const ChainstateManager& chainman, const ArgsManager& args, bool any_reindex)
{
    for (const fs::path& dir : {args.DataDirectory(), args.BlocksDirectory()}) {
        if (!HasFreeDiskSpace(dir)) {
            return NodeUiSignals::InitError(FormatBilingual(TranslatableText{"Disk space is low for %s"}, dir));
        }
    }
    const int height{[&] {
        MutexLockScope lock{cs_main};
        return chainman.ActiveHeight();
    }()};
    if (any_reindex || height > 1) return true;
    const uint64_t assumed_gb{chainman.GetParams().AssumedBlockchainSize()};
    uint64_t needed{assumed_gb << 30};
    if (chainman.m_blockman.IsPruneMode()) needed = std::min(needed, chainman.m_blockman.GetPruneTarget());
    if (!HasFreeDiskSpace(args.BlocksDirectory(), needed)) {
        NodeUiSignals::InitWarning(FormatBilingual(
            TranslatableText{"Disk space for %s may not accommodate the block files. Approximately %u GB of data will be stored in this directory."},
            args.BlocksDirectory(), assumed_gb));
    }
    return true;
}

//! The free-space checks; a query that fails (a directory that cannot be
//! reached) is an init error naming the directory and the cause.
bool CheckStartupDiskSpace(const ChainstateManager& chainman, const ArgsManager& args, bool any_reindex)
{
    try {
        return CheckStartupDiskSpaceOrThrow(chainman, args, any_reindex);
    } catch (const fs::filesystem_error& e) {
        return NodeUiSignals::InitError(node::DiskSpaceQueryError(e));
    }
}

// --- address services ---
//! The network groups from -asmap, the address manager from peers.dat and
//! the ban manager from banlist.json.
bool StartAddressServices(node::NodeContext& node, const ArgsManager& args)
{
    Assert(!node.netgroupman);
    if (args.HasOption("-asmap") && !args.IsOptionNegated("-asmap")) {
        const std::string value{args.StringOptionOr("-asmap", "")};
        std::span<const std::byte> asmap;
        if (TextAsBool(value)) {
            asmap = init::EMBEDDED_ASMAP;
            if (!CheckStandardAsmap(asmap)) {
                return NodeUiSignals::InitError(TranslateToBilingual(TranslatableText{"Could not read embedded asmap data"}));
            }
            node.netgroupman = std::make_unique<NetGroupManager>(NetGroupManager::BorrowingAsmap(asmap));
            LogInfo("Opened asmap data (%zu bytes) from embedded byte array\n", asmap.size());
        } else {
            const fs::path path{ResolveDataDirPath(args, fs::PathFromUtf8(value))};
            // A path that cannot be looked at is not missing: opening it names why.
            if (std::error_code ec; !fs::exists(path, ec) && !ec) {
                return NodeUiSignals::InitError(FormatBilingual(TranslatableText{"Could not find asmap file %s"}, path));
            }
            std::string open_error;
            std::vector<std::byte> loaded{DecodeAsmap(path, &open_error)};
            if (!open_error.empty()) {
                return NodeUiSignals::InitError(FormatBilingual(TranslatableText{"Could not open asmap file %s: %s"}, path, open_error));
            }
            if (loaded.empty()) {
                return NodeUiSignals::InitError(FormatBilingual(TranslatableText{"Could not parse asmap file %s"}, path));
            }
            node.netgroupman = std::make_unique<NetGroupManager>(NetGroupManager::OwningAsmap(std::move(loaded)));
        }
        LogInfo("Using asmap version %s for IP bucketing", node.netgroupman->AsmapVersionHash().ToHexString());
    } else {
        node.netgroupman = std::make_unique<NetGroupManager>(NetGroupManager::WithoutAsmap());
        LogInfo("Using /16 prefix for IP bucketing");
    }

    Assert(!node.addrman);
    InitMessage(TranslatableText{"Loading P2P addresses…"});
    auto addrman{LoadAddrman(*node.netgroupman, args)};
    if (!addrman) return NodeUiSignals::InitError(util::ResultErrorText(addrman));
    node.addrman = std::move(addrman.value());

    Assert(!node.banman);
    node.banman = std::make_unique<BanMan>(args.DataDirectory() / "banlist", &g_ui_hub,
                                           args.IntOptionOr("-bantime", DEFAULT_MISBEHAVING_BANTIME),
                                           node::WriteFailureHandler(node));
    if (const auto& error{node.banman->LoadError()}) return NodeUiSignals::InitError(*error);
    return true;
}

//! Writes peers.dat, which the connection manager does when it stops, and
//! releases the three in dependency order; the ban manager writes its list
//! as it goes.
void StopAddressServices(node::NodeContext& node)
{
    // peers.dat was written when the connection manager stopped its peers;
    // before it starts nothing can change the addresses.
    node.banman.reset();
    node.addrman.reset();
    node.netgroupman.reset();
}
// --- end address services ---

// --- fee estimator ---
//! Creates the fee estimator (none under -blocksonly) from its file and
//! schedules its hourly write.
bool StartFeeEstimator(node::NodeContext& node, const ArgsManager& args)
{
    const bool read_stale{args.BoolOptionOr("-acceptstalefeeestimates", DEFAULT_ACCEPT_STALE_FEE_ESTIMATES)};
    if (read_stale && args.SelectedChainType() != ChainKind::REGTEST) {
        return NodeUiSignals::InitError(BilingualFromString(
            tinyformat::format("acceptstalefeeestimates is not supported on %s chain.", args.SelectedChainName())));
    }
    if (args.BoolOptionOr("-blocksonly", DEFAULT_BLOCKSONLY)) return true;
    Assert(!node.fee_estimator);
    try {
        node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(FeeEstimatesPath(args), read_stale,
                                                                     args.NetworkDataDirectoryCreated());
    } catch (const fs::filesystem_error& e) {
        return NodeUiSignals::InitError(BilingualFromString(
            tinyformat::format("Unable to read the fee estimates file: %s", e.what())));
    }
    node.validation_signals->RegisterValidationInterface(node.fee_estimator.get());
    node.scheduler->scheduleEvery([estimator = node.fee_estimator.get()] { estimator->FlushFeeEstimates(); },
                                  FEE_FLUSH_INTERVAL);
    return true;
}

//! Writes the estimates after the last events reached the estimator.
void StopFeeEstimator(node::NodeContext& node)
{
    if (!node.fee_estimator) return;
    node.fee_estimator->FlushAtShutdown();
    if (node.validation_signals) node.validation_signals->RemoveSubscriber(node.fee_estimator.get());
}
// --- end fee estimator ---

//! The chain state, the wallets, pruning, disk space and -blocknotify.
StartupStep StartChainstate(node::NodeContext& node, const ArgsManager& args)
{
    const node::NodeCacheSizes all_cache_sizes{StartupCacheSizes(args)};
    const kernel::CacheSizes& cache_sizes{all_cache_sizes.kernel};
    Assert(!node.mempool);
    Assert(!node.chainman);
    bool reindex_requested{args.BoolOptionOr("-reindex", false)};
    const bool reindex_chainstate_requested{args.BoolOptionOr("-reindex-chainstate", false)};

    auto [status, error]{InitAndLoadChainstate(node, reindex_requested, reindex_chainstate_requested, cache_sizes, args)};
    if (status == node::ChainstateLoadStatus::Failure && !reindex_requested && !ShutdownRequested(node)) {
        const bool pruning_again{AskToPruneAgain(node, error)};
        if (!pruning_again && !AskToRebuild(args, error)) return StartupStep::StopFailure;
        reindex_requested = !pruning_again;
        if (!Assert(node.shutdown_signal)->Clear()) LogError("Internal error: failed to reset shutdown signal.\n");
        std::tie(status, error) = InitAndLoadChainstate(node, reindex_requested, reindex_chainstate_requested, cache_sizes, args);
    }
    if (status != node::ChainstateLoadStatus::Success && status != node::ChainstateLoadStatus::Interrupted) {
        NodeUiSignals::InitError(error);
        return StartupStep::StopFailure;
    }
    if (StopStartingOnShutdown(node)) return StartupStep::StopSuccess;
    // Before any call can dump again: what a crash left in the way goes.
    node::RemoveUnfinishedDumps(args.DataDirectory());
    ChainstateManager& chainman{*Assert(node.chainman)};
    Assert(node.notifications);
    init::CreatePeerManager(node, args);
    // A reindex resumed from its stored flag rebuilds the indexes as one asked for does: their best
    // blocks are not in the block index it starts from.
    const bool reindexing{reindex_requested || !chainman.m_blockman.m_files_indexed};
    if (!CreateAndInitIndexes(node, args, all_cache_sizes.index, reindexing)) { // indexes
        return StartupStep::StopFailure;
    }

    for (const auto& client : node.chain_client_list) {
        // A shutdown may have stopped a wallet's load.
        if (!client->loadAll()) return ShutdownRequested(node) ? StartupStep::StopSuccess : StartupStep::StopFailure;
    }
    PruneOrAnnounceService(chainman);
    if (!CheckStartupDiskSpace(chainman, args, reindexing || reindex_chainstate_requested)) {
        return StartupStep::StopFailure;
    }
    if (const std::string command{args.StringOptionOr("-blocknotify", "")}; !command.empty()) {
        // Connected for the life of the process.
        NodeUiSignals::ConnectNotifyBlockTip([command](SynchronizationState state, const CBlockIndex& tip, double) {
            BlockNotifyCommand(command, state, tip);
        });
    }
    return StartupStep::Continue;
}

//! Blocks until the chain has a tip or a shutdown is requested; true for a tip.
bool WaitForFirstTip(node::NodeContext& node)
{
    node::KernelNotifications& notifications{*node.notifications};
    MutexLockScope lock{notifications.m_tip_block_mutex, "kernel_notifications.m_tip_block_mutex"};
    while (!notifications.LastTipHash() && !ShutdownRequested(node)) {
        notifications.m_tip_changed.wait_for(lock, TIP_WAIT_SLICE);
    }
    return !ShutdownRequested(node);
}

//! The tip report to the log and the caller.
void ReportTip(ChainstateManager& chainman, interfaces::BlockAndHeaderTipInfo* tip_info)
{
    int tip_height;
    {
        MutexLockScope lock{cs_main, "chainman.GetMutex()"};
        const CBlockIndex& tip{*Assert(chainman.ActiveTip())};
        LogInfo("block tree size = %u", chainman.m_blockman.m_block_index.size());
        tip_height = tip.nHeight;
        if (tip_info) {
            tip_info->block_height = tip.nHeight;
            tip_info->block_time = tip.GetBlockTime();
            tip_info->verification_progress = chainman.GuessVerificationProgress(&tip);
            if (const CBlockIndex* header{chainman.m_best_header}) {
                tip_info->header_height = header->nHeight;
                tip_info->header_time = header->GetBlockTime();
            }
        }
    }
    LogInfo("nBestHeight = %d", tip_height);
}

//! The initial load thread, the first tip and the end of the warm-up.
bool CompleteStartup(node::NodeContext& node, const ArgsManager& args, interfaces::BlockAndHeaderTipInfo* tip_info)
{
    ChainstateManager& chainman{*node.chainman};
    std::vector<fs::path> import_paths;
    for (const std::string& file : args.OptionValues("-loadblock")) import_paths.push_back(fs::PathFromUtf8(file));

    Assert(!node.init_load_thread.joinable());
    node.init_load_thread = std::thread(util::TraceThread, "initload", [&chainman, &args, &node, paths = std::move(import_paths)] {
        InitLoadTask(chainman, args, node, paths);
    });

    if (!WaitForFirstTip(node)) return true;
    ReportTip(chainman, tip_info);
    init::SetPeerManagerBestBlock(node);
    if (!init::StartConnman(node, args, g_ui_hub)) return false; // connection manager
    // A start clears an interrupt that came before it, so that the threads
    // it starts would never end: a shutdown asked meanwhile interrupts again.
    if (StopStartingOnShutdown(node)) {
        InterruptTorControl(); // connection manager
        init::InterruptConnman(node); // connection manager
        return true;
    }

    // Calls run from here on.
    EndWarmup();
    InitMessage(TranslatableText{"Done loading"});
    for (const auto& client : node.chain_client_list) client->startAll(*node.scheduler);
    node.scheduler->scheduleEvery([banman = node.banman.get()] { banman->DumpBanlist(); }, DUMP_BANS_INTERVAL);
    init::StartPeerManagerTasks(node);
    RunStartupNotifyCommand(args);
    return true;
}

} // namespace

namespace {

//! Reloads the pool file into the active chain state's pool; without
//! -persistmempool nothing is read, yet the load counts as tried.
void LoadMempoolAtStartup(ChainstateManager& chainman, const ArgsManager& args)
{
    Chainstate& chainstate{chainman.GetActiveChainstate()};
    CTxMemPool* pool{chainstate.m_mempool};
    if (!pool) return;
    const fs::path path{node::ShouldPersistMempool(args) ? node::GetMempoolFilePath(args) : fs::path{}};
    node::ImportMempoolOptions opts;
    opts.missing_file_expected = args.NetworkDataDirectoryCreated();
    opts.set_aside_unreadable = true;
    node::LoadMempool(*pool, path, node::PoolFileSubmitter(chainman), &chainman.m_interrupt, opts);
    if (!chainman.m_interrupt.IsRaised()) pool->SetLoadAttempted(true);
}

} // namespace

void InitLoadTask(ChainstateManager& chainman, const ArgsManager& args, node::NodeContext& node,
                  std::vector<fs::path> import_paths)
{
    node::ImportBlocks(chainman, import_paths);
    {
        MutexLockScope lock{cs_main};
        chainman.UpdateIBDStatus();
    }
    if (args.BoolOptionOr("-stopafterblockimport", DEFAULT_STOPAFTERBLOCKIMPORT)) {
        LogInfo("Stopping after block import");
        if (!Assert(node.shutdown_request)()) LogError("Failed to send shutdown signal after finishing block import\n");
        return;
    }
    if (!StartIndexBackgroundSync(node)) { // indexes
        ReportIndexStartFailure(node);
        return;
    }
    LoadMempoolAtStartup(chainman, args);
}

bool AppInitMain(node::NodeContext& node, interfaces::BlockAndHeaderTipInfo* tip_info)
{
    const ArgsManager& args{*Assert(node.args)};
    if (!init::ParseUploadTarget(args)) return false; // connection manager
    if (!StartServices(node, args)) return false;
    // A shutdown asked for while the wallets were checked.
    if (StopStartingOnShutdown(node)) return true;
    if (!StartAddressServices(node, args)) return false; // address services
    init::CreateConnman(node, args); // connection manager
    if (!CheckBindOptions(args) || !InitUserAgent(args) || !CheckDnsSeedOption(args) || !InitProxies(args) ||
        !InitExternalAddresses(args)) {
        return false;
    }
    if (!StartFeeEstimator(node, args)) return false; // fee estimator
    switch (StartChainstate(node, args)) {
    case StartupStep::StopSuccess: return true;
    case StartupStep::StopFailure: return false;
    case StartupStep::Continue: break;
    }
    return CompleteStartup(node, args, tip_info);
}

void InterruptNode(node::NodeContext& node)
{
    // A signer waiting for a button would hold its call, and the stop, for minutes.
    InterruptRunCommands();
    if (node.args) RunShutdownNotifyCommands(*node.args);
    if (node.notifications) {
        MutexLockScope lock{node.notifications->m_tip_block_mutex, "kernel_notifications.m_tip_block_mutex"};
        node.notifications->m_tip_changed.notify_all();
    }
    InterruptHTTPServer();
    InterruptHTTPRPC();
    InterruptREST();
    InterruptRPC();
    InterruptTorControl(); // connection manager
    InterruptPortMapping(); // connection manager
    init::InterruptConnman(node); // connection manager
    InterruptIndexes(node); // indexes
}

namespace {

//! Writes every chain state that still has its coins views; with release,
//! also lets go of the views. The caller holds cs_main.
void FlushChainstates(ChainstateManager& chainman, bool release)
{
    for (const auto& chainstate : chainman.m_chainstates) {
        if (!chainstate->CanFlushToDisk()) continue;
        // A failure is logged and has stopped the node already.
        (void)chainstate->ForceFlushStateToDisk();
        if (release) chainstate->ResetCoinsViews();
    }
}

} // namespace

void Shutdown(node::NodeContext& node)
{
    static Mutex shutdown_mutex;
    MutexLockScope lock{shutdown_mutex, "shutdown_mutex", __FILE__, __LINE__, /*try_lock=*/true};
    if (!lock.owns_lock()) return;
    LogInfo("Shutdown in progress...");
    const ArgsManager& args{*Assert(node.args)};
    util::NameThread("shutoff");
    if (node.mempool) node.mempool->BumpUpdateCounter(1);

    StopHTTPRPC();
    StopREST();
    StopRPC();
    StopHTTPServer();
    for (const auto& client : node.chain_client_list) client->stopAll();
    StopPortMapping(); // connection manager
    init::UnsubscribePeerManager(node);
    init::StopConnman(node); // connection manager
    EndTorControl(); // connection manager

    if (node.init_load_thread.joinable()) node.init_load_thread.join();
    if (node.scheduler) node.scheduler->StopService();
    init::DestroyPeerManager(node); // before the connection manager and the address services
    node.connman.reset(); // connection manager
    StopAddressServices(node); // address services

    if (node.mempool && node.mempool->WasLoadAttempted() && node::ShouldPersistMempool(args)) {
        const fs::path path{node::GetMempoolFilePath(args)};
        // The pool and the fee deltas set for it would be gone at the next start without a word.
        if (std::string error; !node::DumpMempool(*node.mempool, path, node::OpenFreshFileForDump,
                                                  /*skip_disk_sync=*/false, &error) &&
                               !node::MempoolFileKept(path)) {
            node::WriteFailureHandler(node)(tinyformat::format("Failed to dump mempool: %s", error));
        }
    }
    if (node.chainman) {
        MutexLockScope cs{cs_main};
        FlushChainstates(*node.chainman, /*release=*/false);
    }
    if (node.validation_signals) node.validation_signals->RunPendingCallbacks();
    StopIndexes(node); // indexes
    StopFeeEstimator(node); // fee estimator
    if (node.chainman) {
        MutexLockScope cs{cs_main};
        FlushChainstates(*node.chainman, /*release=*/true);
    }
    node.chain_client_list.clear();
    if (node.validation_signals) node.validation_signals->RemoveAllSubscribers();

    node.mempool.reset();
    node.chainman.reset();
    node.fee_estimator.reset(); // fee estimator
    node.validation_signals.reset();
    node.scheduler.reset();
    node.key_context.reset();
    node.kernel_context.reset();

    RemovePidFile(args);
    LogInfo("Shutdown done");
}
