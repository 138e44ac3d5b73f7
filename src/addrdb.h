#ifndef QUENDAL_ADDRDB_H
#define QUENDAL_ADDRDB_H

#include <netaddress.h>
#include <util/fs.h>
#include <util/result.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class AddrMan;
class ArgsManager;
class AutoFile;
class NetGroupManager;

/** Raised by ReadFileDB when the file does not exist. */
class DbNotFoundError : public std::exception
{
public:
    DbNotFoundError() = default;
};

/** Raised by ReadFileDB when the file is there but cannot be read at all:
 *  it is not a regular file, cannot be opened or is too large. Its text names
 *  the file and the reason. */
class DbUnreadableError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/** The largest anchors.dat read: the node writes at most two addresses, each
 *  well under 600 bytes. */
constexpr uint64_t MAX_ANCHORS_FILE_SIZE{64 * 1024};

/** The node's byte-format files (peers.dat, anchors.dat): the network's
 *  message start, a body and a double SHA-256 checksum over both. They are
 *  written to an exclusively created temporary file beside the target, which
 *  is committed and renamed over it, so a reader always sees a whole file. */

/** Why path could not be written: its name and the cause. */
std::string FileWriteError(const fs::path& path, const std::string& cause);

/** Creates "<prefix>.%04x" in dir with a fresh random number, exclusively:
 *  a name another writer holds is never reused, another number is drawn.
 *  Returns the path and the file opened for writing, or a null file. */
std::pair<fs::path, FILE*> CreateTemporaryFile(const fs::path& dir, const std::string& prefix);

/** Writes the envelope with data's body to file; false after logging when
 *  writing raised an error. */
bool SerializeDB(AutoFile& file, const AddrMan& data);

/** Writes data to path through a temporary file named "<prefix>.%04x";
 *  true only when the complete file is at path. On failure the old file at
 *  path stays as it was, no temporary file is left and error, when given,
 *  says why, naming path. */
bool SerializeFileDB(const std::string& prefix, const fs::path& path, const AddrMan& data, std::string* error = nullptr);
bool SerializeFileDB(const std::string& prefix, const fs::path& path, const std::vector<CAddress>& anchors,
                     std::string* error = nullptr);

/** Reads path into data. Throws DbNotFoundError when the file does not
 *  exist, DbUnreadableError when it cannot be opened or (anchors) is too
 *  large, std::runtime_error when it has another network's magic or a wrong
 *  checksum, or whatever the body reader throws. */
void ReadFileDB(const fs::path& path, AddrMan& data);
void ReadFileDB(const fs::path& path, std::vector<CAddress>& anchors);

/** Writes peers.dat in the network's data directory; on failure error, when
 *  given, says why. */
bool SavePeerAddresses(const ArgsManager& args, const AddrMan& addr, std::string* error = nullptr);

/** The address manager of the node, read from peers.dat. A missing file or
 *  one of a newer format (kept as peers.dat.bak) gives a fresh manager and
 *  a fresh file (an error when it cannot be written); any other failure is
 *  an error and leaves the file alone. */
util::Result<std::unique_ptr<AddrMan>> LoadAddrman(const NetGroupManager& netgroupman, const ArgsManager& args);

/** Writes the block-relay-only anchors to path. */
void DumpAnchors(const fs::path& anchors_db_path, const std::vector<CAddress>& anchors);

/** The anchors at path, empty when it cannot be read. A file that was read,
 *  whole or damaged, is removed; one that could not be opened (not a regular
 *  file, unreadable, too large) is left as it is, and kept, when given, is
 *  set so that the caller does not write anchors over it. Every failure but
 *  a missing file is logged as a warning naming the file; none is raised. */
std::vector<CAddress> ReadAnchors(const fs::path& anchors_db_path, bool* kept = nullptr);

#endif // QUENDAL_ADDRDB_H
