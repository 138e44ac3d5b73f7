#ifndef QUENDAL_WALLET_LOGNAME_H
#define QUENDAL_WALLET_LOGNAME_H

#include <logging/logging.h>

#include <string>
#include <string_view>

namespace wallet {

//! text with every control byte, line feed included, and byte 127 written as
//! "\x%02x": a wallet name or path put into a log line must not be able to
//! start a line of its own (the logger keeps line feeds of the message).
inline std::string EscapeLogField(std::string_view text)
{
    std::string out{EscapeLogText(text)};
    for (size_t pos{0}; (pos = out.find('\n', pos)) != std::string::npos;) out.replace(pos, 1, "\\x0a");
    return out;
}

//! Logs "[name] message" at info level. The message is formatted once by the
//! caller and joined here, since a rescan logs a line per transaction.
inline void LogWalletLine(std::string_view name, const std::string& message, const SourceLocation& source_loc)
{
    std::string line{"["};
    line += EscapeLogField(name);
    line += "] ";
    line += message;
    LogWriteEntry(LogEntry{QDLog::ALL, util::log::Level::Info, true, source_loc, std::move(line)});
}

} // namespace wallet

#endif // QUENDAL_WALLET_LOGNAME_H
