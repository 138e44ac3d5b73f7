#ifndef QUENDAL_WALLET_LOGNAME_H
#define QUENDAL_WALLET_LOGNAME_H

#include <string>
#include <string_view>

namespace wallet {

//! text with every control byte, line feed included, and byte 127 written as
//! "\x%02x": a wallet name or path put into a log line must not be able to
//! start a line of its own (the logger keeps line feeds of the message).
inline std::string EscapeLogField(std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b{static_cast<unsigned char>(c)};
        if (b < 32 || b == 127) {
            out += "\\x";
            out += HEX[b >> 4];
            out += HEX[b & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace wallet

#endif // QUENDAL_WALLET_LOGNAME_H
