#ifndef QUENDAL_INIT_COMMON_H
#define QUENDAL_INIT_COMMON_H

#include <util/result.h>

class ArgsManager;

//! Start-up steps shared by the node programs: the logging options and the
//! start of logging. Run on the start-up thread.
namespace init {

//! Registers the logging options with their help texts.
void RegisterLoggingOptions(ArgsManager& args);

//! Copies the logging options into the logger's settings; run before
//! anything is logged to a file.
void ApplyLoggingOptions(const ArgsManager& args);

//! Logs the program's version line (kept in the early buffer until logging
//! starts).
void LogPackageVersion();

//! Switches on the categories of -debug and off those of -debugexclude; an
//! error naming the first unknown category.
util::Result<void> SetLoggingCategories(const ArgsManager& args);

//! Applies the global and per-category levels of -loglevel; an error for the
//! first value it cannot use.
util::Result<void> ApplyLogLevels(const ArgsManager& args);

//! Trims and opens the debug log and writes the first lines of the run.
//! False after reporting an initialisation error to the user.
bool StartLogging(const ArgsManager& args);

//! Opens the debug log afresh (SIGHUP, as after a log rotation); when that
//! fails, warns with the reason and logs on to the file open so far.
void ReopenDebugLog();

} // namespace init

#endif // QUENDAL_INIT_COMMON_H
