/*
 * Builds, decodes and queries Golomb-Rice coded sets of the scripts a block touches. Building
 * gathers the scripts, hashes each into [0, N × M) under a key taken from the block hash, sorts
 * the values and writes their count followed by the coded gaps. Matching hashes the queried
 * scripts under the same key, sorts them and walks both ascending sequences side by side, decoding
 * as it goes. The encoded bytes hold just the count and the gaps, so reader and writer must be
 * given the same parameters.
 */
#include <blockfilter.h>

#include <crypto/siphash.h>
#include <hash.h>
#include <primitives/block.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <undo.h>
#include <util/check.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>

namespace {

// The lookups, the type set and the list text below all derive from this map. A new entry also
// needs a case in ParamsForType, which throws for anything but Basic.
const std::map<BlockFilterType, std::string> g_filter_types{
    {BlockFilterType::Basic, "basic"},
};

// Above 64, the writer's shift by 64 - nbits would be negative, which is undefined. Zero passes
// and leaves the callers' loops with nothing to do.
void CheckBitCount(int nbits)
{
    if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
}

/** Writes bits most significant first; a partial byte goes out on Flush. */
class BitStreamWriter
{
public:
    explicit BitStreamWriter(ByteVectorWriter& out) : m_out{out} {}
    // Sends out the last partial byte, so the underlying writer must outlive this object.
    ~BitStreamWriter() { Flush(); }

    /** Appends the low nbits of data. */
    void Write(uint64_t data, int nbits)
    {
        CheckBitCount(nbits);
        while (nbits > 0) {
            const int bits{std::min(8 - m_offset, nbits)};
            // The left shift discards bits already written, the right shift lines the rest up
            // behind those in the buffer. With m_offset 5 and nbits 5, the top three bits fill the
            // byte; the next round puts the other two at the top of a new one.
            m_buffer |= static_cast<uint8_t>((data << (64 - nbits)) >> (56 + m_offset));
            m_offset += bits;
            nbits -= bits;
            if (m_offset == 8) Flush();
        }
    }

    void Flush()
    {
        // Without this test, a flush on a byte boundary would append a stray zero byte, which the
        // checked decoding rejects as excess data.
        if (m_offset == 0) return;
        WriteLE<ByteVectorWriter, uint8_t>(m_out, m_buffer);
        m_buffer = 0;
        m_offset = 0;
    }

private:
    ByteVectorWriter& m_out;
    uint8_t m_buffer{0};
    int m_offset{0};
};

/** Reads bits most significant first, fetching a byte only when the last is used up. */
class BitStreamReader
{
public:
    explicit BitStreamReader(SpanReader& in) : m_in{in} {}

    uint64_t Read(int nbits)
    {
        CheckBitCount(nbits);
        uint64_t data{0};
        while (nbits > 0) {
            if (m_offset == 8) {
                m_buffer = ReadLE<uint8_t>(m_in);
                m_offset = 0;
            }
            const int bits{std::min(8 - m_offset, nbits)};
            // The cast drops the used bits, which promotion to int would otherwise keep above bit
            // 7. With m_offset 3 and bits 2, the fourth and fifth bits of the byte end up at the
            // bottom of data.
            data = (data << bits) | (static_cast<uint8_t>(m_buffer << m_offset) >> (8 - bits));
            m_offset += bits;
            nbits -= bits;
        }
        return data;
    }

private:
    SpanReader& m_in;
    uint8_t m_buffer{0};
    // Bits of m_buffer already used; 8 means none are left, so the first Read fetches a byte.
    int m_offset{8};
};

// Writes x >> p as one-bits closed by a zero, then the low p bits. With p 19, x = 1500000 has
// quotient 2 and remainder 451424: the bits 110, then 19 bits of remainder, 22 in all.
void GolombRiceEncode(BitStreamWriter& writer, uint8_t p, uint64_t x)
{
    // The quotient in unary, in runs of at most 64 one-bits.
    for (uint64_t q{x >> p}; q > 0;) {
        const int nbits{static_cast<int>(std::min<uint64_t>(q, 64))};
        writer.Write(~uint64_t{0}, nbits);
        q -= nbits;
    }
    writer.Write(0, 1);
    // Write takes the low p bits alone, so the quotient needs no masking out.
    writer.Write(x, p);
}

// Inverse of GolombRiceEncode. Values are not byte-aligned, so they can be decoded only in
// sequence from the first.
uint64_t GolombRiceDecode(BitStreamReader& reader, uint8_t p)
{
    uint64_t q{0};
    while (reader.Read(1) == 1) ++q;
    const uint64_t r{reader.Read(p)};
    return (q << p) + r;
}

uint64_t ReadFilterSize(SpanReader& stream)
{
    const uint64_t n{ReadCompactSize(stream)};
    // The bound makes the constructor's narrowing to 32 bits lossless and keeps N × M, a product
    // of two 32-bit numbers, within 64 bits.
    if (n > std::numeric_limits<uint32_t>::max()) ser_detail::Fail("N must be <2^32");
    return n;
}

// Reads the first 16 bytes of the block hash as two little-endian keys, so one script hashes
// differently in the filters of different blocks.
GolombRiceParams BasicParams(const uint256& block_hash)
{
    SpanReader key{std::span{block_hash.data(), 16}};
    const uint64_t key0{ReadLE<uint64_t>(key)};
    const uint64_t key1{ReadLE<uint64_t>(key)};
    return GolombRiceParams{.sip_key0 = key0, .sip_key1 = key1, .rice_p = BASIC_RICE_P, .range_m = BASIC_RANGE_M};
}

GolombRiceParams ParamsForType(BlockFilterType filter_type, const uint256& block_hash)
{
    if (filter_type != BlockFilterType::Basic) throw std::invalid_argument("unknown filter_type");
    return BasicParams(block_hash);
}

// Collects the scripts of outputs the block creates and of those it spends. The set merges
// repeats, so N counts distinct scripts, not outputs.
GolombRiceFilter::ElementSet BasicFilterElements(const CBlock& block, const CBlockUndo& block_undo)
{
    GolombRiceFilter::ElementSet elements;
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& out : tx->vout) {
            const CScript& script{out.scriptPubKey};
            // The emptiness test must come first, since script[0] needs a byte to read.
            if (script.empty() || script[0] == OP_RETURN) continue;
            elements.emplace(script.begin(), script.end());
        }
    }
    for (const CTxUndo& tx_undo : block_undo.vtxundo) {
        for (const Coin& prevout : tx_undo.vprevout) {
            const CScript& script{prevout.out.scriptPubKey};
            if (script.empty()) continue;
            elements.emplace(script.begin(), script.end());
        }
    }
    return elements;
}

} // namespace

const std::string& BlockFilterTypeToName(BlockFilterType filter_type)
{
    // Static because the function returns a reference, which must stay valid after the call.
    static const std::string unknown;
    const auto it{g_filter_types.find(filter_type)};
    return it != g_filter_types.end() ? it->second : unknown;
}

// On a miss filter_type keeps its old value, so callers must test the result.
bool BlockFilterTypeFromName(std::string_view name, BlockFilterType& filter_type)
{
    for (const auto& [type, type_name] : g_filter_types) {
        if (type_name == name) {
            filter_type = type;
            return true;
        }
    }
    return false;
}

const std::set<BlockFilterType>& BlockFilterTypeSet()
{
    static const std::set<BlockFilterType> types{[] {
        std::set<BlockFilterType> all;
        for (const auto& entry : g_filter_types) all.insert(entry.first);
        return all;
    }()};
    return types;
}

const std::string& BlockFilterTypeListText()
{
    static const std::string text{[] {
        std::string joined;
        for (const auto& [type, name] : g_filter_types) {
            if (!joined.empty()) joined += ", ";
            joined += name;
        }
        return joined;
    }()};
    return text;
}

size_t ElementHasher::operator()(const std::vector<unsigned char>& element) const
{
    return std::hash<std::string_view>{}(std::string_view{reinterpret_cast<const char*>(element.data()), element.size()});
}

// The single zero byte is the count N = 0, the same encoding the building constructor gives for no
// elements.
GolombRiceFilter::GolombRiceFilter(const GolombRiceParams& params) : m_params{params}, m_encoded{0} {}

GolombRiceFilter::GolombRiceFilter(const GolombRiceParams& params, std::vector<unsigned char> encoded, bool skip_check)
    : m_params{params}, m_encoded{std::move(encoded)}
{
    SpanReader stream{m_encoded};
    m_N = static_cast<uint32_t>(ReadFilterSize(stream));
    m_F = uint64_t{m_N} * m_params.range_m;
    // Skipping the check leaves the deltas undecoded here; they are first read when matching.
    if (skip_check) return;
    BitStreamReader reader{stream};
    // Decoded for the reader's progress alone. The reader fetches bytes only on demand, so
    // whatever remains in the stream afterwards was not needed by the N values.
    for (uint64_t i{0}; i < m_N; ++i) GolombRiceDecode(reader, m_params.rice_p);
    // The fill bits of the last byte are not examined.
    if (!stream.empty()) ser_detail::Fail("encoded_filter contains excess data");
}

GolombRiceFilter::GolombRiceFilter(const GolombRiceParams& params, const ElementSet& elements) : m_params{params}
{
    if (elements.size() > std::numeric_limits<uint32_t>::max()) throw std::invalid_argument("N must be <2^32");
    m_N = static_cast<uint32_t>(elements.size());
    m_F = uint64_t{m_N} * m_params.range_m;
    ByteVectorWriter out{m_encoded, 0};
    EmitCompactSize(out, m_N);
    if (elements.empty()) return;
    // Declared after out and so destroyed before it: the destructor's flush puts the last partial
    // byte into m_encoded.
    BitStreamWriter writer{out};
    uint64_t last{0};
    for (const uint64_t value : BuildHashedSet(elements)) {
        // Sorted input keeps the difference from going below zero. Two elements with the same hash
        // give a delta of 0 and both still count in N.
        GolombRiceEncode(writer, m_params.rice_p, value - last);
        last = value;
    }
}

uint64_t GolombRiceFilter::HashToRange(const Element& element) const
{
    // Scales the hash in proportion to the range: a hash of 2^63 lands at F / 2, and the result
    // stays below F.
    const uint64_t hash{SipHasher{m_params.sip_key0, m_params.sip_key1}.WriteBytes(element).Finalize()};
    // The high half of the 128-bit product: a reduction without division.
    return static_cast<uint64_t>((static_cast<unsigned __int128>(hash) * m_F) >> 64);
}

std::vector<uint64_t> GolombRiceFilter::BuildHashedSet(const ElementSet& elements) const
{
    std::vector<uint64_t> values;
    values.reserve(elements.size());
    for (const Element& element : elements) values.push_back(HashToRange(element));
    std::sort(values.begin(), values.end());
    return values;
}

// Merges two ascending sequences in one pass. For set values 5, 9 and queries 3, 9: 3 is passed
// over at 5, 9 waits for the next value and then matches. An empty query list never matches.
bool GolombRiceFilter::MatchInternal(const std::vector<uint64_t>& sorted_queries) const
{
    SpanReader stream{m_encoded};
    const uint64_t n{ReadFilterSize(stream)};
    Assert(n == m_N);
    BitStreamReader reader{stream};
    uint64_t value{0};
    size_t query{0};
    for (uint32_t i{0}; i < m_N; ++i) {
        value += GolombRiceDecode(reader, m_params.rice_p);
        while (true) {
            // No queries remain, and later set values can only be equal or larger, so the rest
            // need no decoding.
            if (query == sorted_queries.size()) return false;
            if (sorted_queries[query] == value) return true;
            if (sorted_queries[query] > value) break;
            ++query;
        }
    }
    return false;
}

bool GolombRiceFilter::MatchAnyElement(const ElementSet& elements) const
{
    return MatchInternal(BuildHashedSet(elements));
}

BlockFilter::BlockFilter(BlockFilterType filter_type, const CBlock& block, const CBlockUndo& block_undo)
    : m_filter_type{filter_type}, m_block_hash{block.GetHash()}
{
    m_filter = GolombRiceFilter{ParamsForType(filter_type, m_block_hash), BasicFilterElements(block, block_undo)};
}

BlockFilter::BlockFilter(BlockFilterType filter_type, const uint256& block_hash, std::vector<unsigned char> filter,
                         bool skip_check)
    : m_filter_type{filter_type}, m_block_hash{block_hash},
      m_filter{ParamsForType(filter_type, block_hash), std::move(filter), skip_check}
{
}

uint256 BlockFilter::FilterHash() const
{
    HashWriter writer;
    writer.write(std::as_bytes(std::span{GetEncodedFilter()}));
    return writer.GetHash();
}

// The order of the two hashes is part of the result: swapping them would give another header.
uint256 BlockFilter::ChainHeader(const uint256& prev_header) const
{
    const uint256 filter_hash{FilterHash()};
    HashWriter writer;
    writer.write(std::as_bytes(std::span{filter_hash.data(), uint256::WIDTH}));
    writer.write(std::as_bytes(std::span{prev_header.data(), uint256::WIDTH}));
    return writer.GetHash();
}
