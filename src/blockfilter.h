#ifndef QUENDAL_BLOCKFILTER_H
#define QUENDAL_BLOCKFILTER_H

#include <uint256.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class CBlock;
class CBlockUndo;

/** The kinds of compact block filter. Only the basic filter is defined. */
enum class BlockFilterType : uint8_t {
    Basic = 0,
    Invalid = 255,
};

/** The filter type's name ("basic"), or an empty text for a type without one. */
const std::string& BlockFilterTypeToName(BlockFilterType filter_type);

/** Finds the type of a name (exact, case-sensitive); false when none has it. */
bool BlockFilterTypeFromName(std::string_view name, BlockFilterType& filter_type);

/** Every type that has a name. */
const std::set<BlockFilterType>& BlockFilterTypeSet();

/** The names in type order, joined with ", ", for help texts. */
const std::string& BlockFilterTypeListText();

/** The parameters of one Golomb-Rice coded set. */
struct GolombRiceParams {
    uint64_t sip_key0{0};
    uint64_t sip_key1{0};
    //! Bits of each remainder.
    uint8_t rice_p{0};
    //! Inverse false-positive rate.
    uint32_t range_m{1};
};

/** Hash of a filter element for in-memory sets; not the filter's own hash. */
struct ElementHasher {
    size_t operator()(const std::vector<unsigned char>& element) const;
};

/** A Golomb-Rice coded set of byte strings: hashed into [0, N × M), sorted,
 *  and the deltas coded. Immutable once built; safe to share between threads. */
class GolombRiceFilter
{
public:
    using Element = std::vector<unsigned char>;
    using ElementSet = std::unordered_set<Element, ElementHasher>;

    /** The empty set. */
    explicit GolombRiceFilter(const GolombRiceParams& params = {});
    /** Decodes encoded; unless skip_check, the whole set is decoded to check
     *  it (throws the stream's failure on malformed bytes). */
    GolombRiceFilter(const GolombRiceParams& params, std::vector<unsigned char> encoded, bool skip_check);
    /** Encodes elements; throws std::invalid_argument for 2^32 or more. */
    GolombRiceFilter(const GolombRiceParams& params, const ElementSet& elements);

    uint32_t GetN() const { return m_N; }
    const GolombRiceParams& GetParams() const { return m_params; }
    const std::vector<unsigned char>& GetEncoded() const { return m_encoded; }

    /** Whether one of the elements may be in the set (false positives at about 1/M). */
    bool MatchAnyElement(const ElementSet& elements) const;

private:
    uint64_t HashToRange(const Element& element) const;
    std::vector<uint64_t> BuildHashedSet(const ElementSet& elements) const;
    bool MatchInternal(const std::vector<uint64_t>& sorted_queries) const;

    GolombRiceParams m_params;
    uint32_t m_N{0};
    //! F = N × M.
    uint64_t m_F{0};
    std::vector<unsigned char> m_encoded;
};

inline constexpr uint8_t BASIC_RICE_P{19};
inline constexpr uint32_t BASIC_RANGE_M{784931};

/** The compact filter of one block. Immutable; safe to share between threads. */
class BlockFilter
{
public:
    /** Type Invalid, zero hash, an empty filter. */
    BlockFilter() = default;
    /** Builds the filter from the block and its undo data (empty for the
     *  genesis block); throws std::invalid_argument "unknown filter_type". */
    BlockFilter(BlockFilterType filter_type, const CBlock& block, const CBlockUndo& block_undo);
    /** From stored bytes, decoded as GolombRiceFilter does. */
    BlockFilter(BlockFilterType filter_type, const uint256& block_hash, std::vector<unsigned char> filter,
                bool skip_check);

    BlockFilterType GetFilterType() const { return m_filter_type; }
    const uint256& GetBlockHash() const { return m_block_hash; }
    const GolombRiceFilter& GetFilter() const { return m_filter; }
    const std::vector<unsigned char>& GetEncodedFilter() const { return m_filter.GetEncoded(); }

    /** Double SHA-256 of the encoded filter. */
    uint256 FilterHash() const;
    /** Double SHA-256 of the filter hash followed by prev_header. */
    uint256 ChainHeader(const uint256& prev_header) const;

private:
    BlockFilterType m_filter_type{BlockFilterType::Invalid};
    uint256 m_block_hash;
    GolombRiceFilter m_filter;
};

#endif // QUENDAL_BLOCKFILTER_H
