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

} // namespace wallet

#endif // QUENDAL_WALLET_LOGNAME_H
