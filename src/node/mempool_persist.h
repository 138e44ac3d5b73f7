#ifndef QUENDAL_NODE_MEMPOOL_PERSIST_H
#define QUENDAL_NODE_MEMPOOL_PERSIST_H

// The pool file "mempool.dat": the pool's transactions with their arrival
// times and fee deltas, the deltas of transactions not in the pool, and the
// unbroadcast set. Loading re-submits every transaction through acceptance.

#include <primitives/transaction.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

class ArgsManager;
class Chainstate;
class CTxMemPool;
namespace util {
class SignalInterrupt;
} // namespace util

namespace node {

static constexpr uint64_t MEMPOOL_DUMP_VERSION_NO_XOR_KEY{1};
static constexpr uint64_t MEMPOOL_DUMP_VERSION{2};

/** Opens a file (path, C mode text); null on failure. */
using FopenFn = std::function<std::FILE*(const fs::path&, const char*)>;

/** Opens path for reading when it is a regular file; null otherwise, so that
 *  a FIFO never holds the load, and shutdown with it. The mode is not used. */
std::FILE* OpenRegularFileForLoad(const fs::path& path, const char* mode);

/** Creates path afresh for the dump (OpenFreshFile): never written through a
 *  link, never waiting for a FIFO's reader. On failure null; the dump gives
 *  the reason. The mode is not used. */
std::FILE* OpenFreshFileForDump(const fs::path& path, const char* mode);

/** How LoadMempool treats what it reads. */
struct ImportMempoolOptions {
    FopenFn open_file{OpenRegularFileForLoad};
    //! Give every loaded transaction the current time as its arrival time.
    bool use_current_time{false};
    bool apply_fee_delta_priority{true};
    bool apply_unbroadcast_set{true};
    //! A missing file is no news (a data directory created by this start):
    //! say so only in the debug log.
    bool missing_file_expected{false};
    //! The node's own pool file: one that cannot be read wholly is moved
    //! aside (SetAsideUnreadableFile), so that later dumps save the pool.
    bool set_aside_unreadable{false};
};

/** Submits one transaction with its acceptance time (seconds) to the pool;
 *  true when the pool accepted it. Called without the pool lock. */
using MempoolSubmitFn = std::function<bool(const CTransactionRef& tx, int64_t accept_time)>;

/** Writes the pool to path through path + ".new" and a rename, in format 1
 *  when the pool's write_v1_file option is set, else 2. False when nothing
 *  was moved over path: the failure is logged and, when error is given,
 *  put there in words that name the file and say why; no temporary file is
 *  left. A file at path that a load in this process could not read and left
 *  in place is not replaced (false) while it stays there. Takes the pool
 *  lock only while copying; two dumps never overlap. */
bool DumpMempool(const CTxMemPool& pool, const fs::path& path, const FopenFn& open_file = OpenFreshFileForDump,
                 bool skip_disk_sync = false, std::string* error = nullptr);

/** True while a file at path that a load in this process could not read
 *  stands there, so that DumpMempool leaves it alone. */
bool MempoolFileKept(const fs::path& path);

/** Reads a file written by DumpMempool and submits its transactions, each
 *  as soon as its record is read whole; the fee deltas and the unbroadcast
 *  set that follow are applied entry by entry. A truncated or malformed file
 *  or an unknown version gives false, and what was read before the damage
 *  stays applied; the log says how far the read got. Such a file, or one that
 *  is there but cannot be opened, is moved aside when set_aside_unreadable,
 *  else kept from later dumps (DumpMempool). Transactions the pool refuses
 *  do not make it false; bytes after the unbroadcast set are not read. An
 *  empty path, a missing file or a raised interrupt give false. A failure is
 *  logged and, when error is given, put there in words that name the file
 *  and say why. */
bool LoadMempool(CTxMemPool& pool, const fs::path& path, const MempoolSubmitFn& submit,
                 const util::SignalInterrupt* interrupt, const ImportMempoolOptions& opts = {},
                 std::string* error = nullptr);

/** LoadMempool through the pool acceptance of active_chainstate (each
 *  submission under cs_main), stopped by its manager's interrupt. */
bool LoadMempool(CTxMemPool& pool, const fs::path& path, Chainstate& active_chainstate,
                 const ImportMempoolOptions& opts = {});

/** The network's data directory joined with "mempool.dat". */
fs::path GetMempoolFilePath(const ArgsManager& args);

static constexpr bool DEFAULT_PERSIST_MEMPOOL{true};

/** "-persistmempool", DEFAULT_PERSIST_MEMPOOL when not given. */
bool ShouldPersistMempool(const ArgsManager& args);

} // namespace node

#endif // QUENDAL_NODE_MEMPOOL_PERSIST_H
