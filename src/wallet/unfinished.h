#ifndef QUENDAL_WALLET_UNFINISHED_H
#define QUENDAL_WALLET_UNFINISHED_H

// A wallet that is being created or restored carries a mark beside its data
// file: a second name (a hard link) of that very file, removed once the
// wallet is whole and on disk. A crash in between leaves a wallet that is
// told apart from a finished one (it is not listed, and a load says it does
// not exist) and that the next creation or restore of the name removes:
// only a file that is the mark's own, never one a user put there.

#include <util/fs.h>
#include <util/result.h>

#include <vector>

namespace wallet {

//! The mark of the wallet at path while a creation of it runs.
fs::path CreationMarkPath(const fs::path& path);
//! The mark of the wallet at path while a restore of it runs; the backup is
//! copied to this name first.
fs::path RestoreMarkPath(const fs::path& path);

//! Whether the wallet at path is one whose creation or restore did not
//! finish: a mark is there, and the data file is missing or the mark's file.
bool IsUnfinishedWallet(const fs::path& path);

//! Removes what a cut creation or restore of the wallet at path left: a
//! mark and, when the data file is the mark's file, the data file and its
//! journal; an empty journal with no data file. Nothing that this process
//! or another holds open. An error when a journal with content has no data
//! file: replayed into a new file it would damage it. Raises
//! fs::filesystem_error when a file cannot be looked at or removed.
util::Result<void> RemoveUnfinishedWallet(const fs::path& path);

//! Gives the file at mark the name data_file too, which must be free, and
//! stores that. False when the file system has no hard links: the file is
//! then moved to data_file and carries no mark. Raises fs::filesystem_error.
bool LinkMarkedFile(const fs::path& mark, const fs::path& data_file);

//! Makes the data file of a new wallet in the existing directory path: an
//! empty owner-only file, under its creation mark first; as LinkMarkedFile.
bool MakeMarkedDataFile(const fs::path& path);

//! The wallet is whole: removes its mark and stores that, and the entries
//! of the directories made for it (deepest first). Raises
//! fs::filesystem_error.
void RemoveMark(const fs::path& mark, const std::vector<fs::path>& made_directories);

//! Removes the data file at data_file, its journal and the mark (each one
//! given), which a failed creation or restore made. Never raises; failures
//! are logged.
void RemoveMadeFiles(const fs::path& data_file, const fs::path& mark) noexcept;

} // namespace wallet

#endif // QUENDAL_WALLET_UNFINISHED_H
