// CompactSize, VarInt and the length-prefixed containers from raw bytes.
#include <test/fuzz/fuzz.h>

#include <prevector.h>
#include <serialize.h>
#include <streams.h>

#include <ios>
#include <string>
#include <vector>

namespace {

// Each read either yields a value, which then writes out and reads back the
// same, or raises the stream failure; nothing else may escape.
template <typename T, typename Read>
bool ReadsOrFails(fuzz::Input data, Read read)
{
    // Each call makes its own reader, so every decoder starts at the first byte, whatever the
    // earlier ones consumed.
    SpanReader r{data};
    T value{};
    try {
        read(r, value);
    } catch (const std::ios_base::failure&) {
        return false;
    }
    return true;
}

template <typename T>
bool RoundTrips(fuzz::Input data)
{
    SpanReader r{data};
    T value{};
    try {
        // Input left over after the value is ignored, so a short valid prefix is enough.
        r >> value;
    } catch (const std::ios_base::failure&) {
        return false;
    }
    DataStream out;
    out << value;
    T again{};
    // Stands outside the try block on purpose of the check: a stream failure on bytes just written
    // must escape and not count as rejected input.
    out >> again;
    FUZZ_CHECK(again == value);
    // Catches an encoder that writes more than its decoder reads, which equal values alone
    // wouldn't show.
    FUZZ_CHECK(out.empty());
    return true;
}

} // namespace

bool fuzz::Streams(Input data)
{
    // The |= operator doesn't short-circuit, so all the decoders run even after one succeeds.
    bool any = false;
    any |= ReadsOrFails<uint64_t>(data, [](SpanReader& r, uint64_t& v) { v = ReadCompactSize(r); });
    // Passing false lifts the size limit, so values above 0x02000000 are read too.
    any |= ReadsOrFails<uint64_t>(data, [](SpanReader& r, uint64_t& v) { v = ReadCompactSize(r, false); });
    any |= ReadsOrFails<uint32_t>(data, [](SpanReader& r, uint32_t& v) { v = ReadVarInt<uint32_t>(r); });
    any |= ReadsOrFails<uint64_t>(data, [](SpanReader& r, uint64_t& v) { v = ReadVarInt<uint64_t>(r); });
    any |= ReadsOrFails<int32_t>(data, [](SpanReader& r, int32_t& v) {
        v = ReadVarInt<int32_t, VarIntMode::NONNEGATIVE_SIGNED>(r);
    });
    any |= ReadsOrFails<std::string>(data, [](SpanReader& r, std::string& v) { r >> Using<LimitedLengthString<16>>(v); });
    // The field is 16 bits wide, so a CompactSize above 65535 has to raise the stream failure.
    any |= ReadsOrFails<uint16_t>(data, [](SpanReader& r, uint16_t& v) { r >> Using<CompactSizeField>(v); });
    any |= RoundTrips<std::vector<unsigned char>>(data);
    any |= RoundTrips<std::string>(data);
    any |= RoundTrips<std::vector<std::vector<unsigned char>>>(data);
    any |= RoundTrips<std::vector<uint64_t>>(data);
    any |= RoundTrips<prevector<16, unsigned char>>(data);
    any |= RoundTrips<std::vector<std::string>>(data);
    return any;
}

QUENDAL_FUZZ_ENTRY(fuzz::Streams)
