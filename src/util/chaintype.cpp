/*
 * Converts network types to their names and back from two separate lists, so a new kind needs an
 * entry in both.
 */
#include <util/chaintype.h>

#include <cassert>

std::string ChainTypeName(ChainKind chain)
{
    switch (chain) {
    case ChainKind::MAIN: return "main";
    case ChainKind::TESTNET: return "test";
    case ChainKind::SIGNET: return "signet";
    case ChainKind::REGTEST: return "regtest";
    case ChainKind::TESTNET4: return "testnet4";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    assert(false);
}

std::optional<ChainKind> ChainTypeFromName(std::string_view name)
{
    if (name == "main") return ChainKind::MAIN;
    if (name == "test") return ChainKind::TESTNET;
    if (name == "signet") return ChainKind::SIGNET;
    if (name == "regtest") return ChainKind::REGTEST;
    if (name == "testnet4") return ChainKind::TESTNET4;
    return std::nullopt;
}
