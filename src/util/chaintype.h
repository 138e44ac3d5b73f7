#ifndef QUENDAL_UTIL_CHAINTYPE_H
#define QUENDAL_UTIL_CHAINTYPE_H

#include <optional>
#include <string>
#include <string_view>

/** The network type. The values are fixed. */
enum class ChainKind {
    MAIN = 0,
    TESTNET = 1,
    SIGNET = 2,
    REGTEST = 3,
    TESTNET4 = 4,
};

/** "main", "test", "signet", "regtest" or "testnet4". */
std::string ChainTypeName(ChainKind chain);

/** The kind whose name equals name exactly; nothing for any other text. */
std::optional<ChainKind> ChainTypeFromName(std::string_view name);

#endif // QUENDAL_UTIL_CHAINTYPE_H
