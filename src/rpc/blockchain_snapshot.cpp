// Moving the UTXO set in and out of snapshot files: dumptxoutset and
// loadtxoutset, with the preparation and the writer of a snapshot.

#include <rpc/blockchain.h>
#include <rpc/blockchain_internal.h>

#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/validation.h>
#include <common/args.h>
#include <kernel/coinstats.h>
#include <logging/logging.h>
#include <net.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/utxo_snapshot.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/descriptor_budget.h>
#include <util/fs_helpers.h>
#include <util/sync.h>
#include <util/time.h>
#include <validation.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// Counted in cursor records, so the shutdown check costs little per coin. Record 0 is checked too,
// so a walk can stop before it writes its first group.
constexpr uint32_t INTERRUPT_CHECK_INTERVAL{5000};

// Shared by the early check, the exclusive open and the final rename, so that the user reads the
// same advice whichever of them finds the path taken.
std::string AlreadyExistsMessage(const fs::path& path)
{
    return fs::PathToUtf8(path) + " already exists. If you are sure this is what you want, move it out of the way first";
}

/** Creates path for writing; never opens what is already there, a link
 *  included. Null with errno set on failure. */
std::FILE* CreateExclusive(const fs::path& path)
{
    // O_EXCL with O_CREAT makes the existence test and the creation one step, so nothing can slip
    // in between. A symbolic link fails here as well, even a dangling one. The mode is still
    // narrowed by the process umask.
    const int fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (fd < 0) return nullptr;
    std::FILE* file{::fdopen(fd, "wb")};
    // A failed fdopen does not take over the descriptor, so it has to be closed here or it would
    // leak.
    if (!file) ::close(fd);
    return file;
}

/** Moves from to to unless to exists (then false with EEXIST). Where the
 *  file system cannot rename that way, a hard link and an unlink do it. */
bool RenameNoReplace(const fs::path& from, const fs::path& to)
{
    // RENAME_NOREPLACE has the kernel refuse an existing target atomically. A plain rename would
    // silently overwrite it.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Only these two errors mean that the flag or the call is unsupported. Any other error, EEXIST
    // included, is the real answer and stays in errno for the caller.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // link also refuses an existing name with EEXIST, so the fallback keeps the no-replace rule.
    // For a moment both names refer to the same file.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    // The file is in place under its new name once the link exists, so the outcome of the unlink
    // does not change the result.
    return true;
}

/** Removes the temporary file on every way out until it has been renamed,
 *  then the record that let the next start remove it after a crash. */
class TemporaryFileGuard
{
public:
    // Takes over a file and a record that already exist, so it is built only after both have been
    // made. Failures before that point must drop the record themselves.
    TemporaryFileGuard(fs::path path, fs::path record) : m_path{std::move(path)}, m_record{std::move(record)} {}
    ~TemporaryFileGuard()
    {
        // An empty path means Release() has run. The file is removed before the record is
        // forgotten, so a crash between the two steps still leaves a record that names the file.
        if (!m_path.empty()) {
            std::error_code ec;
            // The error_code overload keeps the destructor from throwing. A file that is already
            // gone does not count as an error, so it gives no warning.
            fs::remove(m_path, ec);
            if (ec) LogWarning("Could not remove %s: %s", fs::PathToUtf8(m_path), ec.message());
        }
        node::ForgetUnfinishedDump(m_record);
    }
    // A copy would remove the file and forget the record a second time, possibly while the first
    // guard still needs them.
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
    // Called once the rename has succeeded. It only disarms the removal; the record is still
    // forgotten when the guard goes.
    void Release() { m_path.clear(); }

private:
    fs::path m_path;
    const fs::path m_record;
};

/** Switches network activity off for its life, so that peers are not judged
 *  by the chain's temporary state, and on again when it goes. */
class NetworkSuspension
{
public:
    // Meant to be built only while the network is active, because the destructor switches it on
    // unconditionally. A network that the user had switched off would otherwise come back on.
    explicit NetworkSuspension(CConnman& connman) : m_connman{connman}
    {
        m_connman.SetNetworkActive(false);
        // The setter reports nothing, so the state is read back. When this throws, the object was
        // never completed and its destructor does not run.
        if (m_connman.NetworkActive()) {
            throw MakeRPCErrorObject(RPC_MISC_ERROR, "Network activity could not be suspended.");
        }
    }
    ~NetworkSuspension() { m_connman.SetNetworkActive(true); }
    NetworkSuspension(const NetworkSuspension&) = delete;
    NetworkSuspension& operator=(const NetworkSuspension&) = delete;

private:
    CConnman& m_connman;
};

/** Invalidates a block for the life of the guard, taking back exactly its
 *  own marks after: a block the user marked stays marked. Its marks never
 *  reach the disk, so that a crash leaves the chain to the next start. */
class RollbackGuard
{
public:
    RollbackGuard(ChainstateManager& chainman, const CBlockIndex& block) : m_chainman{chainman}
    {
        try {
            InvalidateBlockByHash(m_chainman, block.GetBlockHash(), &m_marks);
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so marks already
            // set by a half-finished invalidation must be taken back here.
            Restore();
            throw;
        }
    }
    ~RollbackGuard() { Restore(); }
    RollbackGuard(const RollbackGuard&) = delete;
    RollbackGuard& operator=(const RollbackGuard&) = delete;

private:
    // Runs from the destructor, perhaps while another exception is unwinding the stack, so errors
    // must stop here: one that escaped would terminate the process. RPC errors are UniValue
    // objects rather than std::exception, hence the two handlers.
    void Restore()
    {
        // The command's outcome is already decided; a failure to restore the
        // chain can only be logged.
        try {
            TakeBackTemporaryMarks(m_chainman, m_marks);
        } catch (const UniValue& error) {
            LogError("Failed to restore the chain after dumptxoutset: %s", error.serialize());
        } catch (const std::exception& e) {
            LogError("Failed to restore the chain after dumptxoutset: %s", e.what());
        }
        m_marks.clear();
    }

    ChainstateManager& m_chainman;
    // Filled by the invalidation with the index entries it marked itself, and handed back to undo
    // just those. The guard does not own the entries.
    std::vector<CBlockIndex*> m_marks;
};

// Picks the block whose UTXO set is to be dumped. An explicit rollback option wins over the type;
// without one, "rollback" means the highest snapshot height in the chain parameters and "latest"
// the tip passed in. The result need not be on the active chain, which the caller checks later.
const CBlockIndex* ChooseTarget(const std::string& snapshot_type, const UniValue& options,
                                const CBlockIndex* tip, ChainstateManager& chainman)
{
    const UniValue& rollback{options.find_member("rollback")};
    if (!rollback.is_null()) {
        // The option goes with an omitted type or with "rollback". Combined with "latest" it is
        // contradictory and refused.
        if (!snapshot_type.empty() && snapshot_type != "rollback") {
            throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                     strprintf("Invalid snapshot type \"%s\" specified with rollback option", snapshot_type));
        }
        return ParseHashOrHeight(rollback, chainman);
    }
    if (snapshot_type == "rollback") {
        const std::vector<int32_t> snapshot_heights{chainman.GetParams().SnapshotHeights()};
        // max_element on an empty list returns the end iterator, which must not be dereferenced. A
        // chain without snapshot heights therefore stops here with an error.
        CHECK_NONFATAL(snapshot_heights.size() > 0);
        // The list is not assumed to be sorted: heights 100, 300 and 200 give 300.
        return ParseHashOrHeight(UniValue{*std::max_element(snapshot_heights.begin(), snapshot_heights.end())}, chainman);
    }
    if (snapshot_type == "latest") return tip;
    // An empty type without a rollback option ends here too, so omitting the type is only valid
    // together with that option.
    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                             strprintf("Invalid snapshot type \"%s\" specified. Please specify \"rollback\" or \"latest\"",
                                       snapshot_type));
}

} // namespace

// Call it with cs_main held across the whole body, as dumptxoutset does. The flush, the statistics
// and the cursor must all describe the same chain state, or the coin count in the file header
// would not match the coins walked afterwards.
UTXOSnapshotPreparation PrepareUTXOSnapshot(Chainstate& chainstate, const std::function<void()>& interruption_point)
{
    // The statistics and the cursor both read the coins database directly, so what is still only
    // in the cache has to be flushed first.
    FlushCoinsForReading(chainstate);
    std::optional<kernel::CCoinsStats> stats{GetUTXOStats(&chainstate.CoinsDB(), chainstate.m_blockman,
                                                          kernel::CoinStatsHashType::SerializedHash, interruption_point,
                                                          nullptr, /*index_requested=*/true)};
    if (!stats) throw MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Unable to read UTXO set");
    std::unique_ptr<CCoinsViewCursor> cursor{chainstate.CoinsDB().Cursor()};
    // The base comes from the hash in the statistics rather than from the current tip, which ties
    // it to the set that was actually counted.
    const CBlockIndex* base{CHECK_NONFATAL(chainstate.m_blockman.LookupBlockIndex(stats->block_hash))};
    return {std::move(cursor), std::move(*stats), base};
}

// Writes the header, then the coins grouped by transaction, and closes the file. It takes the file
// by value, so the file is closed on every way out. The cursor must stand at its start and stats
// must come from the same preparation. The rename from temppath to path is left to the caller.
UniValue WriteUTXOSnapshot(Chainstate& chainstate, CCoinsViewCursor& cursor, const kernel::CCoinsStats& stats,
                           const CBlockIndex& base, AutoFile afile, const fs::path& path, const fs::path& temppath,
                           const std::function<void()>& interruption_point)
{
    const std::string title{strprintf("writing UTXO snapshot at height %s (%s) to file %s (via %s)", base.nHeight,
                                      base.GetBlockHash().ToHexString(), fs::PathToUtf8(path),
                                      fs::PathToUtf8(temppath))};
    const SteadyTimePoint start{SteadyNow()};
    // Not a scope timer: completion is logged only once the whole file is written.
    LogInfo("WriteUTXOSnapshot: %s started", title);
    // Builds and logs the error but leaves the throw to its callers. An err of 0 means that no
    // system call left a reason, and the message then says "unknown error".
    const auto write_failure{[&](int err) {
        const std::string reason{err != 0 ? ErrnoMessage(err) : std::string{"unknown error"}};
        LogInfo("WriteUTXOSnapshot: %s failed: %s", title, reason);
        return MakeRPCErrorObject(RPC_MISC_ERROR,
                                  strprintf("Unable to write UTXO snapshot to %s: %s", fs::PathToUtf8(path), reason));
    }};

    uint64_t written_coins_count{0};
    int close_error{0};
    try {
        // Cleared so that an error left over from earlier work is not reported as the cause of a
        // failed write.
        errno = 0;
        // The header states the coin count before any coin is written, which is why the number
        // written is compared with it after the walk.
        afile << node::SnapshotMetadata{chainstate.m_chainman.GetParams().MessageStart(), base.GetBlockHash(),
                                        stats.coins_count};
        COutPoint key;
        Txid last_hash;
        node::SnapshotCoins coins;
        // Starts the first group with the first key's hash, so that the first coin does not look
        // like a change of transaction and flush an empty group. An empty set skips this and
        // writes the header alone.
        if (cursor.Valid() && cursor.GetKey(key)) last_hash = key.hash;
        // Writes the collected coins under one transaction hash and empties the list. For keys
        // (A,0), (A,2), (B,1), group A with two coins goes out when B appears and group B with one
        // after the loop, making a count of 3. This relies on the cursor giving the outputs of a
        // transaction next to each other.
        const auto write_group{[&] {
            node::WriteSnapshotCoinGroup(afile, last_hash, coins);
            written_coins_count += coins.size();
            coins.clear();
        }};
        for (uint32_t iter{0}; cursor.Valid(); ++iter, cursor.Next()) {
            if (iter % INTERRUPT_CHECK_INTERVAL == 0 && interruption_point) interruption_point();
            Coin coin;
            // An unreadable record is skipped here, but not unnoticed: the count then falls short
            // and the check after the loop fails. The loop header still advances the cursor on
            // continue.
            if (!cursor.GetKey(key) || !cursor.GetValue(coin)) continue;
            if (key.hash != last_hash) {
                // The group must go out before last_hash changes, because the lambda captures
                // last_hash by reference and writes it as the group's hash.
                write_group();
                last_hash = key.hash;
            }
            coins.emplace_back(key.n, std::move(coin));
        }
        // The last transaction has no following key to trigger its write, so it is flushed here.
        if (!coins.empty()) write_group();
        // A shortfall or excess would make the header wrong, so the dump fails before the file can
        // be renamed into place.
        CHECK_NONFATAL(written_coins_count == stats.coins_count);
        errno = 0;
        // Buffered bytes reach the disk here: a full disk may show only now.
        if (afile.Close() != 0) close_error = errno != 0 ? errno : EIO;
    } catch (const std::ios_base::failure&) {
        throw write_failure(errno);
    } catch (const UniValue&) {
        // An RPC error raised during the walk is logged as a stop and passed on unchanged, since
        // it already carries its own message.
        LogInfo("WriteUTXOSnapshot: %s stopped", title);
        throw;
    }
    // Thrown outside the try block on purpose: inside it, the UniValue handler above would catch
    // it and log a second line for the same failure.
    if (close_error != 0) throw write_failure(close_error);
    LogInfo("WriteUTXOSnapshot: %s completed (%.2fs)", title,
            std::chrono::duration<double>(SteadyNow() - start).count());

    UniValue result{UniValue::VOBJ};
    result.set_member("coins_written", written_coins_count);
    result.set_member("base_hash", base.GetBlockHash().ToHexString());
    result.set_member("base_height", int64_t{base.nHeight});
    result.set_member("path", fs::PathToUtf8(path));
    // This is the hash computed from the coins database during preparation; the written file is
    // not read back.
    result.set_member("txoutset_hash", stats.utxo_hash.ToHexString());
    result.set_member("nchaintx", base.m_chain_tx_count);
    return result;
}

// The handler picks a target block, claims the temporary path, rolls the chain back if needed,
// prepares under cs_main, then writes without that lock and renames. Cleanup rests on the reverse
// destruction of its locals: chain, network, temporary file and, last, the marks lock. Moving a
// declaration changes that order.
RPCHelpMan dumptxoutset()
{
    return RPCHelpMan{
        "dumptxoutset",
        "Write the serialized UTXO set to a file. This can be used in loadtxoutset afterwards if this snapshot height "
        "is supported in the chainparams as well.\n\n"
        "Unless the \"latest\" type is requested, the node will roll back to the requested height and network activity "
        "will be suspended during this process. Because of this it is discouraged to interact with the node in any "
        "other way during the execution of this call to avoid inconsistent results and race conditions, particularly "
        "RPCs that interact with blockstorage.\n\n"
        "This call may take several minutes. Make sure to use no RPC timeout (quendal-cli -rpcclienttimeout=0)",
        {
            {"path", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "Path to the output file. If relative, will be prefixed by datadir."},
            {"type", RPCArg::Type::STR, RPCArg::Default{""},
             "The type of snapshot to create. Can be \"latest\" to create a snapshot of the current UTXO set or "
             "\"rollback\" to temporarily roll back the state of the node to a historical block before creating the "
             "snapshot of a historical UTXO set. This parameter can be omitted if a separate \"rollback\" named "
             "parameter is specified indicating the height or hash of a specific historical block. If \"rollback\" is "
             "specified and separate \"rollback\" named parameter is not specified, this will roll back to the latest "
             "valid snapshot block that can currently be loaded with loadtxoutset."},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             {
                 {"rollback", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE,
                  "Height or hash of the block to roll back to before creating the snapshot. Note: The further this "
                  "number is from the tip, the longer this process will take. Consider setting a higher "
                  "-rpcclienttimeout value in this case.",
                  HashOrHeightOptions()},
             }},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "coins_written", "the number of coins written in the snapshot"},
                      {RPCResult::Type::STR_HEX, "base_hash", "the hash of the base of the snapshot"},
                      {RPCResult::Type::NUM, "base_height", "the height of the base of the snapshot"},
                      {RPCResult::Type::STR, "path", "the absolute path that the snapshot was written to"},
                      {RPCResult::Type::STR_HEX, "txoutset_hash", "the hash of the UTXO set contents"},
                      {RPCResult::Type::NUM, "nchaintx", "the number of transactions in the chain up to and including the base block"},
                  }},
        RPCExamples{CliExampleLine("-rpcclienttimeout=0 dumptxoutset", "utxo.dat latest") +
                    CliExampleLine("-rpcclienttimeout=0 dumptxoutset", "utxo.dat rollback") +
                    CliExampleLine("-rpcclienttimeout=0 -named dumptxoutset", "utxo.dat rollback=853456")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            const std::string snapshot_type{request.params.at_index(1).is_null() ? ""
                                                                                  : request.params.at_index(1).get_str()};
            const UniValue& options_param{request.params.at_index(2)};
            const UniValue options{options_param.is_null() ? UniValue{UniValue::VOBJ} : options_param};
            // A rollback marks blocks: one such call at a time, from the tip it finds.
            std::optional<MutexLockScope<Mutex>> marks_lock;
            // The lock lives in the outer scope, so it is held until the chain has been restored.
            // A "latest" dump sets no marks and does not wait for it.
            if (snapshot_type == "rollback" || !options.find_member("rollback").is_null()) {
                marks_lock.emplace(chainman.m_marks_mutex);
            }
            const CBlockIndex* tip;
            {
                MutexLockScope lock{cs_main};
                tip = chainman.ActiveTip();
            }
            const CBlockIndex* target{ChooseTarget(snapshot_type, options, tip, chainman)};

            const ArgsManager& args{EnsureAnyNodeArgs(request.context)};
            const fs::path path{JoinToAbsolutePath(args.DataDirectory(), fs::PathFromUtf8(self.ArgValue<std::string_view>(0)))};
            const fs::path temppath{fs::PathFromUtf8(fs::PathToUtf8(path) + ".incomplete")};
            // An early check, so that a taken name is reported before a long rollback and write.
            // symlink_status looks at the link itself, so a dangling link counts as taken. The
            // exclusive open and the no-replace rename still cover a name that appears later.
            for (const fs::path& taken : {path, temppath}) {
                // Nothing is recorded for a temporary path that is not the node's.
                if (fs::exists(fs::symlink_status(taken))) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, AlreadyExistsMessage(taken));
                }
            }
            // The file being written, counted before anything is: the
            // descriptors the node's own files need are never spent on it.
            const util::Result<util::DescriptorReservation> room{
                util::ReserveDescriptors(1, "a dump of the coins to " + fs::PathToUtf8(path),
                                          /*keep_free=*/util::BACKUP_DESCRIPTORS)};
            if (!room) throw MakeRPCErrorObject(RPC_MISC_ERROR, util::ResultErrorText(room).source_text);
            fs::path record;
            try {
                // Recorded before the file is created: a crash in between leaves a record without
                // a file, not a leftover file that the next start knows nothing about.
                record = node::RecordUnfinishedDump(args.DataDirectory(), temppath);
            } catch (const std::runtime_error& e) {
                throw MakeRPCErrorObject(RPC_MISC_ERROR, e.what());
            }
            std::FILE* file{CreateExclusive(temppath)};
            if (!file) {
                // Saved at once, because forgetting the record may make system calls that
                // overwrite errno.
                const int err{errno};
                // The guard does not exist yet, so the record has to be dropped by hand on this
                // path.
                node::ForgetUnfinishedDump(record);
                // Something took the temporary name after the check above: a file gives EEXIST,
                // and a link may show as ELOOP.
                if (err == EEXIST || err == ELOOP) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, AlreadyExistsMessage(temppath));
                }
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Couldn't open file " + fs::PathToUtf8(temppath) +
                                                                    " for writing: " + ErrnoMessage(err) + ".");
            }
            AutoFile afile{file};
            // From here on the guard removes the file on every exit. It is declared before the
            // rollback guard, so the removal comes after the chain has been restored.
            TemporaryFileGuard temp_guard{temppath, record};

            CConnman& connman{EnsureNodeConnman(node)};
            // Declared in this order so that the chain comes back before the network does.
            std::optional<NetworkSuspension> suspension;
            std::optional<RollbackGuard> rollback;
            // When the target is already the tip, nothing is invalidated and the network stays on.
            if (target != tip) {
                if (chainman.m_blockman.IsPruneMode()) {
                    MutexLockScope lock{cs_main};
                    const CBlockIndex* current_tip{chainman.ActiveTip()};
                    const CBlockIndex* first_block{
                        chainman.m_blockman.FirstBlockWithStatus(*current_tip, BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_DATA)};
                    // Undoing blocks needs their data and undo data on disk. With a target at 800,
                    // a first complete block at 800 passes and one at 801 is refused. Checking now
                    // avoids starting a rollback that cannot finish.
                    if (first_block->nHeight > target->nHeight) {
                        throw MakeRPCErrorObject(RPC_MISC_ERROR, "Could not roll back to requested height since "
                                                                 "necessary block data is already pruned.");
                    }
                }
                // A network that is already off gets no guard, and so is not switched on at the
                // end.
                if (connman.NetworkActive()) suspension.emplace(connman);
                const CBlockIndex* successor{nullptr};
                {
                    MutexLockScope lock{cs_main};
                    const CChain& active_chain{chainman.ActiveChain()};
                    // Invalidating the block after the target makes the target the tip: with a tip
                    // at 110 and a target at 100, block 101 is invalidated. A target off the
                    // active chain gives no successor, so nothing is rolled back and the tip check
                    // below refuses it.
                    if (active_chain[target->nHeight] == target) successor = active_chain[target->nHeight + 1];
                }
                if (successor) rollback.emplace(chainman, *successor);
            }

            std::optional<UTXOSnapshotPreparation> prepared;
            Chainstate* chainstate;
            {
                MutexLockScope lock{cs_main};
                chainstate = &chainman.CurrentChainstate();
                // The chain may have moved since the tip was first read, and the rollback may have
                // ended elsewhere. The tip is therefore compared again under the same lock that
                // the preparation needs.
                if (chainstate->m_chain.Tip() != target) {
                    LogWarning("dumptxoutset failed to roll back to requested height, reverting to tip.\n");
                    throw MakeRPCErrorObject(RPC_MISC_ERROR, "Could not roll back to requested height.");
                }
                prepared.emplace(PrepareUTXOSnapshot(*chainstate, node.rpc_interrupt_check));
            }
            // cs_main is released by now, so the long write does not block the rest of the node.
            // It works from the cursor and statistics prepared under the lock.
            UniValue result{WriteUTXOSnapshot(*chainstate, *prepared->cursor, prepared->stats, *prepared->base,
                                              std::move(afile), path, temppath, node.rpc_interrupt_check)};
            if (!RenameNoReplace(temppath, path)) {
                // Something created the destination during the write. It is left untouched, and
                // the guard removes the finished temporary file.
                if (errno == EEXIST) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, AlreadyExistsMessage(path));
                throw fs::filesystem_error{"rename", temppath, path, std::error_code{errno, std::generic_category()}};
            }
            // Must follow the rename: released earlier, a failed rename would leave the temporary
            // file behind.
            temp_guard.Release();
            prepared->cursor.reset();
            return result;
        },
    };
}

// The handler opens the file, reads its metadata, and has the chainstate manager load the coins
// from the same stream. It then changes the advertised services and connects blocks already
// stored. Errors up to and including activation are raised to the caller; a failure to connect
// further blocks is only logged.
RPCHelpMan loadtxoutset()
{
    return RPCHelpMan{
        "loadtxoutset",
        "Load the serialized UTXO set from a file.\n"
        "Once this snapshot is loaded, its contents will be deserialized into a second chainstate data structure, "
        "which is then used to sync to the network's tip. Meanwhile, the original chainstate will complete the initial "
        "block download process in the background, eventually validating up to the block that the snapshot is based "
        "upon.\n\n"
        "The result is a usable node that can be used for wallet operations within minutes, and remains fully "
        "validated, despite the snapshot being obtained from another source: its contents are checked against the "
        "hash listed for its base block.\n\n"
        "You can find more information on this process in the `assumeutxo` design document.",
        {
            {"path", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "path to the snapshot file. If relative, will be prefixed by datadir."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "coins_loaded", "the number of coins loaded from the snapshot"},
                      {RPCResult::Type::STR_HEX, "tip_hash", "the hash of the base of the snapshot"},
                      {RPCResult::Type::NUM, "base_height", "the height of the base of the snapshot"},
                      {RPCResult::Type::STR, "path", "the absolute path that the snapshot was loaded from"},
                  }},
        RPCExamples{CliExampleLine("-rpcclienttimeout=0 loadtxoutset", "utxo.dat")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            const fs::path path{ResolveDataDirPath(EnsureNodeArgs(node),
                                                   fs::PathFromUtf8(self.ArgValue<std::string_view>(0)))};
            // Held until the handler returns, so the descriptor stays accounted for during the
            // whole load.
            const util::Result<util::DescriptorReservation> room{
                util::ReserveDescriptors(1, "the snapshot " + fs::PathToUtf8(path), /*keep_free=*/util::BACKUP_DESCRIPTORS)};
            if (!room) throw MakeRPCErrorObject(RPC_MISC_ERROR, util::ResultErrorText(room).source_text);
            // A FIFO or a device would hold the call, and shutdown with it.
            RegularFile opened{OpenRegularFile(path)};
            if (!opened.file) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Couldn't open file " + fs::PathToUtf8(path) +
                                                                    " for reading: " + opened.reason + ".");
            }
            AutoFile afile{opened.file};
            node::SnapshotMetadata metadata{chainman.GetParams().MessageStart()};
            try {
                // Leaves the stream just past the metadata, where ActivateSnapshot continues with
                // the coins. A malformed header is thus reported before activation begins.
                afile >> metadata;
            } catch (const std::ios_base::failure& e) {
                throw MakeRPCErrorObject(RPC_DESERIALIZATION_ERROR, strprintf("Unable to parse metadata: %s", e.what()));
            }
            const util::Result<CBlockIndex*> activation{chainman.ActivateSnapshot(afile, metadata, /*in_memory=*/false)};
            if (!activation) {
                throw MakeRPCErrorObject(RPC_INTERNAL_ERROR,
                                         strprintf("Unable to load UTXO snapshot: %s. (%s)",
                                                   util::ResultErrorText(activation).source_text, fs::PathToUtf8(path)));
            }
            // Blocks below the snapshot are not served until the background validation ends.
            if (node.connman) {
                node.connman->RemoveLocalServices(NODE_NETWORK);
                node.connman->AddLocalServices(NODE_NETWORK_LIMITED);
            }
            // Blocks above the base that the node already holds go onto the new chain at once.
            BlockValidationState state;
            // The snapshot is already active at this point, so a failure here is logged and the
            // call still reports success.
            if (!chainman.GetActiveChainstate().ActivateBestChain(state)) {
                LogWarning("[snapshot] could not connect the stored blocks above the base (%s)", state.Describe());
            }
            const CBlockIndex& base{*CHECK_NONFATAL(*activation)};
            UniValue result{UniValue::VOBJ};
            // This is the count stated in the file's metadata, returned once activation has
            // succeeded.
            result.set_member("coins_loaded", metadata.m_coins_count);
            result.set_member("tip_hash", base.GetBlockHash().ToHexString());
            result.set_member("base_height", int64_t{base.nHeight});
            result.set_member("path", fs::PathToUtf8(path));
            return result;
        },
    };
}
