#ifndef QUENDAL_BLOCKFILTER_H
#define QUENDAL_BLOCKFILTER_H

#include <cstdint>
#include <string>
#include <string_view>

/** The kinds of compact block filter. Only the basic filter is defined. */
enum class BlockFilterType : uint8_t {
    Basic = 0,
    Invalid = 255,
};

/** The filter type's name ("basic"), or an empty text for a type without one. */
const std::string& BlockFilterTypeToName(BlockFilterType filter_type);

/** Finds the type of a name (exact, case-sensitive); false when none has it. */
bool BlockFilterTypeFromName(std::string_view name, BlockFilterType& filter_type);

#endif // QUENDAL_BLOCKFILTER_H
