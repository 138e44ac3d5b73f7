#ifndef QUENDAL_OUTPUTTYPE_H
#define QUENDAL_OUTPUTTYPE_H

#include <addresstype.h>
#include <script/script.h>
#include <script/signingprovider.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

/** The address format chosen for new addresses and change. */
enum class OutputType {
    LEGACY = 0,
    P2SH_SEGWIT = 1,
    BECH32 = 2,
    BECH32M = 3,
    UNKNOWN = 4,
};

/** The four selectable types, in display order. */
static constexpr std::array<OutputType, 4> OUTPUT_TYPES{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32,
                                                        OutputType::BECH32M};

/** Exact, case-sensitive match of a selectable type's name. */
std::optional<OutputType> OutputTypeFromName(std::string_view name);
const std::string& OutputTypeName(OutputType type);
/** "\"legacy\", \"p2sh-segwit\", \"bech32\", \"bech32m\"" for help and error texts. */
std::string ListOutputTypeNames();
/** The type a destination belongs to, if any. */
std::optional<OutputType> OutputTypeOfDestination(const AddressDestination& dest);

/** Wraps script into a destination of type (legacy, p2sh-segwit or bech32),
 *  adding the scripts needed to recognise it to provider. */
AddressDestination AddScriptAndGetDestination(FlatSigningProvider& provider, const CScript& script, OutputType type);

#endif // QUENDAL_OUTPUTTYPE_H
