/*
 * Checks the wire format byte by byte and the way reads fail. Values are written into a
 * DataStream, compared with expected hex and read back, while SizeCounter and GetSerializeSize
 * must agree with the real length. Malformed input must raise a stream failure with a known
 * message, and a false length must not cause a large allocation. The small types declared first
 * combine field wrappers, inheritance and stream parameters for the later tests. A last test feeds
 * random bytes to the decoders.
 */
#include <serialize.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/util/bytes.h>

#include <test/util/stream_failure.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ios>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::byte> Bytes(const DataStream& s) { return {s.begin(), s.end()}; }

struct Record {
    uint32_t version{0};
    std::string name;
    std::vector<unsigned char> blob;
    uint16_t port{0};
    int64_t height{0};
    std::vector<uint32_t> ids;

    // One field list serves writing, reading and size counting, so its order is the wire order and
    // moving a field changes the format.
    SERIALIZE_METHODS(Record, obj)
    {
        READWRITE(obj.version, obj.name, obj.blob, Using<CompactSizeField>(obj.port),
                  Using<VarIntField<VarIntMode::NONNEGATIVE_SIGNED>>(obj.height),
                  Using<VectorField<VarIntField<>>>(obj.ids));
    }
    bool operator==(const Record&) const = default;
};

struct Derived : Record {
    bool flag{false};
    // The base fields come first, then the flag; the reader follows the same order.
    SERIALIZE_METHODS(Derived, obj) { READWRITE(AsBase<Record>(obj), obj.flag); }
};

// Exactly 24 bytes in memory, which does not divide the allocation batch evenly.
struct Elem24 {
    uint64_t a{0}, b{0}, c{0};
    SERIALIZE_METHODS(Elem24, obj) { READWRITE(obj.a, obj.b, obj.c); }
};

struct Format {
    bool wide{false};
};

struct ParamUser {
    uint32_t value{0};
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        // The format travels with the stream and not with the object. The extra template keyword
        // is required because Stream is a template parameter.
        if (s.template GetParams<Format>().wide) {
            WriteLE(s, uint64_t{value});
        } else {
            WriteLE(s, value);
        }
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        // Must make the same choice as Serialize, or the following fields would be read from the
        // wrong position.
        value = s.template GetParams<Format>().wide ? static_cast<uint32_t>(ReadLE<uint64_t>(s)) : ReadLE<uint32_t>(s);
    }
};

} // namespace

TEST(Serialize, WritesIntegersLittleEndian)
{
    DataStream s;
    s << uint8_t{0x01} << int16_t{-2} << uint32_t{0x04030201} << int64_t{-1} << true;
    // -2 as a 16-bit value is fffe, written low byte first as fe ff; a bool takes one byte.
    EXPECT_EQ(Bytes(s), TestBytes("01 feff 01020304 ffffffffffffffff 01"));
    uint8_t a;
    int16_t b;
    uint32_t c;
    int64_t d;
    bool e;
    s >> a >> b >> c >> d >> e;
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, -2);
    EXPECT_EQ(c, 0x04030201u);
    EXPECT_EQ(d, -1);
    EXPECT_TRUE(e);
}

TEST(Serialize, EncodesCompactSizeInShortestForm)
{
    // The values lie on both sides of each change of form: 252 is the last to fit in one byte, and
    // fd, fe and ff introduce two, four and eight bytes.
    const struct {
        uint64_t value;
        const char* hex;
    } cases[] = {
        {0, "00"},
        {252, "fc"},
        {253, "fdfd00"},
        {65535, "fdffff"},
        {65536, "fe00000100"},
        {4294967295, "feffffffff"},
        {4294967296, "ff0000000001000000"},
        {std::numeric_limits<uint64_t>::max(), "ffffffffffffffffff"},
    };
    for (const auto& c : cases) {
        DataStream s;
        EmitCompactSize(s, c.value);
        EXPECT_EQ(Bytes(s), TestBytes(c.hex)) << c.value;
        EXPECT_EQ(GetSizeOfCompactSize(c.value), s.size());
        SizeCounter counter;
        EmitCompactSize(counter, c.value);
        EXPECT_EQ(counter.size(), s.size());
        // The range check is switched off because the largest values here exceed
        // MAX_SERIALIZE_SIZE. This read drains the stream, so the size comparisons come before it.
        EXPECT_EQ(ReadCompactSize(s, false), c.value);
        EXPECT_TRUE(s.empty());
    }
}

TEST(Serialize, RejectsNonCanonicalCompactSize)
{
    // Each value would fit a shorter form: fdfc00 holds 252, feffff0000 holds 65535, and
    // ffffffffff00000000 holds 4294967295.
    for (const char* hex : {"fdfc00", "fd0000", "feffff0000", "fe00000000", "ffffffffff00000000", "ff0000000000000000"}) {
        DataStream s{TestBytes(hex)};
        EXPECT_STREAM_FAILURE(ReadCompactSize(s), "non-canonical ReadCompactSize()") << hex;
    }
    DataStream ok{TestBytes("fdfd00")};
    EXPECT_EQ(ReadCompactSize(ok), 253u);
}

TEST(Serialize, RangeChecksCompactSize)
{
    DataStream s;
    EmitCompactSize(s, MAX_SERIALIZE_SIZE);
    EXPECT_EQ(ReadCompactSize(s), MAX_SERIALIZE_SIZE);
    EmitCompactSize(s, MAX_SERIALIZE_SIZE + 1);
    // The encoding is canonical, so only the limit can refuse it; the same value passes below with
    // the check off.
    EXPECT_STREAM_FAILURE(ReadCompactSize(s), "ReadCompactSize(): size too large");
    EmitCompactSize(s, MAX_SERIALIZE_SIZE + 1);
    EXPECT_EQ(ReadCompactSize(s, false), MAX_SERIALIZE_SIZE + 1);
}

TEST(Serialize, CompactSizeEndingEarlyFailsWithTheStreamsMessage)
{
    // fe promises four bytes and two follow. The error comes from the stream, so its text names
    // the stream class and not ReadCompactSize.
    DataStream s{TestBytes("fe0102")};
    EXPECT_STREAM_FAILURE(ReadCompactSize(s), "DataStream::read(): end of data");
    const auto bytes = TestBytes("fd01");
    SpanReader r{bytes};
    EXPECT_STREAM_FAILURE(ReadCompactSize(r), "SpanReader::read(): end of data");
}

TEST(Serialize, EncodesVarIntWithOneFormPerValue)
{
    // Groups of seven bits, highest first, with the top bit set on all but the last. Each
    // continued group adds one before the next shift, which gives every value a single form: 8000
    // is (0 + 1) * 128 + 0 = 128, and 8100 is (1 + 1) * 128 = 256.
    const struct {
        uint64_t value;
        const char* hex;
    } cases[] = {
        {0, "00"}, {127, "7f"}, {128, "8000"}, {255, "807f"}, {256, "8100"}, {16383, "fe7f"},
        {16384, "ff00"}, {65535, "82fe7f"}, {4294967295, "8efefefe7f"},
        {std::numeric_limits<uint64_t>::max(), "80fefefefefefefefe7f"},
    };
    for (const auto& c : cases) {
        DataStream s;
        EmitVarInt(s, c.value);
        EXPECT_EQ(Bytes(s), TestBytes(c.hex)) << c.value;
        EXPECT_EQ(ReadVarInt<uint64_t>(s), c.value);
        // The integer type must not affect the bytes: the 32-bit form equals the 64-bit one.
        if (c.value <= std::numeric_limits<uint32_t>::max()) {
            EmitVarInt(s, static_cast<uint32_t>(c.value));
            EXPECT_EQ(Bytes(s), TestBytes(c.hex));
            EXPECT_EQ(ReadVarInt<uint32_t>(s), c.value);
        }
    }
    DataStream s;
    EmitVarInt<VarIntMode::NONNEGATIVE_SIGNED>(s, int32_t{0x7FFFFFFF});
    EXPECT_EQ((ReadVarInt<int32_t, VarIntMode::NONNEGATIVE_SIGNED>(s)), 0x7FFFFFFF);
}

TEST(Serialize, RejectsVarIntBeyondItsType)
{
    // Both the shift by seven bits and the added one can pass the maximum, so the rows exercise
    // each step, for unsigned and signed types.
    const struct {
        const char* hex;
        bool is_signed;
    } cases[] = {
        {"8efefeff00", false},          // continued group past 0x1FFFFFF
        {"8efefefeff", false},          // continuation once n equals the maximum
        {"8efefefe7f", true},           // 4294967295 does not fit int32
        {"86fefefeff", true},           // continuation once n equals INT32_MAX
        {"80808080808080808080", false}, // endless continuation
    };
    for (const auto& c : cases) {
        DataStream s{TestBytes(c.hex)};
        if (c.is_signed) {
            // The extra parentheses keep the comma between the template arguments from splitting
            // the macro argument.
            EXPECT_STREAM_FAILURE((ReadVarInt<int32_t, VarIntMode::NONNEGATIVE_SIGNED>(s)), "ReadVarInt(): size too large") << c.hex;
        } else {
            EXPECT_STREAM_FAILURE(ReadVarInt<uint32_t>(s), "ReadVarInt(): size too large") << c.hex;
        }
    }
    // The same bytes as the refused signed row except the last, which ends the number: INT32_MAX
    // itself is accepted.
    DataStream max{TestBytes("86fefefe7f")};
    EXPECT_EQ((ReadVarInt<int32_t, VarIntMode::NONNEGATIVE_SIGNED>(max)), 0x7FFFFFFF);
}

TEST(Serialize, ByteVectorWithFalseLengthCommitsAtMostOneBatch)
{
    DataStream s;
    // Claims 20,000,000 bytes while 100 follow. The vector may grow only batch by batch as data
    // arrives, so the claim alone cannot force the full allocation.
    EmitCompactSize(s, 20'000'000);
    s.write(std::vector<std::byte>(100));
    std::vector<unsigned char> v;
    EXPECT_STREAM_FAILURE(UnserializeByteVector(s, v), "DataStream::read(): end of data");
    EXPECT_LE(v.size(), MAX_ALLOCATION_BATCH);
    EXPECT_LE(v.capacity(), MAX_ALLOCATION_BATCH);
}

// Records the largest single allocation made through it.
template <typename T>
struct PeakAllocator {
    using value_type = T;
    // Static, so that copies of the allocator inside a string report to the same counter; each T
    // has its own, and a test must reset it first.
    static inline size_t peak{0};
    PeakAllocator() = default;
    // Containers convert an allocator between element types, which needs this constructor.
    template <typename U>
    PeakAllocator(const PeakAllocator<U>&) noexcept {}
    T* allocate(size_t n)
    {
        peak = std::max(peak, n * sizeof(T));
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
    bool operator==(const PeakAllocator&) const = default;
};
using PeakString = std::basic_string<char, std::char_traits<char>, PeakAllocator<char>>;

TEST(Serialize, StringWithFalseLengthCommitsAtMostOneBatch)
{
    // Five bytes claiming the largest length a read accepts.
    DataStream prefix{TestBytes("fe00000002")};
    PeakString str;
    PeakAllocator<char>::peak = 0;
    EXPECT_STREAM_FAILURE(prefix >> str, "DataStream::read(): end of data");
    // The extra byte is the string's terminator.
    EXPECT_LE(PeakAllocator<char>::peak, MAX_ALLOCATION_BATCH + 1);

    DataStream limited{TestBytes("fe00000002")};
    std::string text;
    EXPECT_STREAM_FAILURE(limited >> Using<LimitedLengthString<MAX_SERIALIZE_SIZE>>(text),
                          "DataStream::read(): end of data");
    EXPECT_LE(text.capacity(), MAX_ALLOCATION_BATCH);

    // A true length over several batches still reads whole, in the same format.
    const PeakString big(MAX_ALLOCATION_BATCH * 2 + 5, 'q');
    DataStream s;
    s << big;
    // Old content must be replaced, not extended.
    std::string back{"old"};
    s >> back;
    EXPECT_EQ(back.size(), big.size());
    EXPECT_EQ(back.find_first_not_of('q'), std::string::npos);
}

TEST(Serialize, ByteVectorOverSeveralBatchesRoundTrips)
{
    // Two full batches and a rest of 17 bytes, so the read also has to handle a short last step.
    std::vector<unsigned char> big(MAX_ALLOCATION_BATCH * 2 + 17);
    // The bytes vary with the position, so a batch written to the wrong place would usually show.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
    DataStream s;
    s << big;
    std::vector<unsigned char> back{1, 2, 3};
    s >> back;
    EXPECT_EQ(back, big);
    // The other byte container reads the same format.
    prevector<36, unsigned char> pv;
    s << big;
    s >> pv;
    EXPECT_TRUE(std::equal(pv.begin(), pv.end(), big.begin(), big.end()));
}

TEST(Serialize, VectorOfRecordsReservesInBatches)
{
    static_assert(sizeof(Elem24) == 24);
    DataStream s;
    EmitCompactSize(s, 1'000'000);
    s.write(std::vector<std::byte>(24 * 10));
    std::vector<Elem24> v;
    EXPECT_STREAM_FAILURE(s >> v, "DataStream::read(): end of data");
    // 208,333 records of 24 bytes make 4,999,992, the most that fit in 5,000,000 bytes. Only ten
    // records follow, so the read fails within the first batch.
    EXPECT_EQ(v.capacity(), 208'333u);

    DataStream ints;
    EmitCompactSize(ints, 10'000'000);
    ints.write(std::vector<std::byte>(16));
    std::vector<uint16_t> shorts;
    EXPECT_STREAM_FAILURE(ints >> shorts, "DataStream::read(): end of data");
    // The same 5,000,000 bytes hold 2,500,000 elements of two bytes: the cap is on bytes, not on
    // elements.
    EXPECT_EQ(shorts.capacity(), 2'500'000u);
}

TEST(Serialize, RoundTripsContainers)
{
    // Includes an empty vector and one of 300 bytes, whose length no longer fits in a single byte;
    // the text of 253 characters is the shortest with that property.
    const std::vector<std::vector<unsigned char>> stack{{}, {1}, std::vector<unsigned char>(300, 9)};
    const std::vector<std::string> texts{"", "a", std::string(253, 'x')};
    const std::vector<int64_t> numbers{-1, 0, std::numeric_limits<int64_t>::min()};
    const std::array<unsigned char, 4> raw{1, 2, 3, 4};
    const std::array<uint16_t, 2> pair{0x0102, 0x0304};
    DataStream s;
    s << stack << texts << numbers << raw << pair;
    // Fixed arrays have no length prefix: four single bytes and two 16-bit values take 4 bytes
    // each.
    EXPECT_EQ(s.size(), GetSerializeSize(stack) + GetSerializeSize(texts) + GetSerializeSize(numbers) + 4 + 4);
    std::vector<std::vector<unsigned char>> stack2;
    std::vector<std::string> texts2;
    std::vector<int64_t> numbers2;
    std::array<unsigned char, 4> raw2;
    std::array<uint16_t, 2> pair2;
    s >> stack2 >> texts2 >> numbers2 >> raw2 >> pair2;
    EXPECT_EQ(stack2, stack);
    EXPECT_EQ(texts2, texts);
    EXPECT_EQ(numbers2, numbers);
    EXPECT_EQ(raw2, raw);
    EXPECT_EQ(pair2, pair);
    EXPECT_TRUE(s.empty());
}

TEST(Serialize, RecordFieldsDriveWritingReadingAndCounting)
{
    Derived d;
    d.version = 7;
    d.name = "node";
    d.blob = {0xAA, 0xBB};
    d.port = 8337;
    d.height = 1'000'000;
    d.ids = {0, 128, 70000};
    d.flag = true;
    DataStream s;
    s << d;
    // Port 8337 is 0x2091, hence fd 91 20. The height bc8340 reads as 60 + 1 = 61, then 61 * 128 +
    // 3 + 1 = 7812, then 7812 * 128 + 64 = 1,000,000. The ids follow their count 03 in the same
    // form.
    EXPECT_EQ(Bytes(s), TestBytes("07000000 04 6e6f6465 02 aabb fd9120 bc8340 03 00 8000 83a170 01"));
    EXPECT_EQ(GetSerializeSize(d), s.size());
    Derived back;
    s >> back;
    // The inherited comparison covers only the Record part, so the flag is checked separately.
    EXPECT_EQ(static_cast<const Record&>(back), static_cast<const Record&>(d));
    EXPECT_TRUE(back.flag);
}

TEST(Serialize, FieldFormsEnforceTheirLimits)
{
    DataStream s;
    // One more than a 16-bit port can hold; it must be refused and not wrapped to 0.
    EmitCompactSize(s, 65536);
    uint16_t port;
    EXPECT_STREAM_FAILURE(s >> Using<CompactSizeField>(port), "CompactSize exceeds limit of type");

    std::string text;
    s.clear();
    s << std::string(257, 'u');
    EXPECT_STREAM_FAILURE(s >> Using<LimitedLengthString<256>>(text), "String length limit exceeded");
    // Drops whatever the refused read left in the stream before the accepted length of 256 is
    // tried.
    s.clear();
    s << std::string(256, 'u');
    s >> Using<LimitedLengthString<256>>(text);
    EXPECT_EQ(text.size(), 256u);
}

TEST(Serialize, ParametersReachNestedSerializers)
{
    const ParamUser obj{0x11223344};
    const Format wide{true}, narrow{false};
    DataStream s;
    s << WithParams(wide, obj) << WithParams(narrow, obj);
    // The same object takes eight bytes under one format and four under the other, and size
    // counting sees the parameters as well.
    EXPECT_EQ(Bytes(s), TestBytes("4433221100000000 44332211"));
    EXPECT_EQ(GetSerializeSize(WithParams(wide, obj)), 8u);
    ParamUser a, b;
    s >> WithParams(wide, a) >> WithParams(narrow, b);
    EXPECT_EQ(a.value, obj.value);
    EXPECT_EQ(b.value, obj.value);

    // Parameters of another kind pass through to the stream below.
    struct Other {};
    const Other other;
    DataStream t;
    ParameterStream outer{t, wide};
    // inner holds only Other, so the request for Format has to reach outer; eight bytes show that
    // the wide format was found.
    ParameterStream inner{outer, other};
    inner << obj;
    EXPECT_EQ(t.size(), 8u);
}

TEST(Serialize, DoublesUseTheirBitPattern)
{
    DataStream s;
    s << 1.0 << -0.0;
    EXPECT_EQ(Bytes(s), TestBytes("000000000000f03f 0000000000000080"));
    double a, b;
    s >> a >> b;
    EXPECT_EQ(a, 1.0);
    // Comparing with -0.0 would also accept 0.0, so the sign bit is tested.
    EXPECT_TRUE(std::signbit(b));
}

// Random bytes into every deserializer: each either yields a value or
// raises the stream failure, never anything else.
TEST(Serialize, RandomInputGivesValueOrStreamFailure)
{
    // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
    std::mt19937_64 rng{42};
    size_t failures = 0, values = 0;
    for (int iter = 0; iter < 5000; ++iter) {
        // Lengths from 0 to 47, so empty and cut inputs occur often.
        std::vector<std::byte> input(rng() % 48);
        for (auto& b : input) b = static_cast<std::byte>(rng());
        // Bias the first byte toward the multi-byte prefixes.
        if (!input.empty() && rng() % 2) input[0] = static_cast<std::byte>(0xFD + rng() % 3);
        // Each decoder gets a new reader and so starts at the first byte, whatever the previous
        // one consumed. Only stream failures are caught; another exception type would escape and
        // fail the test.
        auto attempt = [&](auto read) {
            SpanReader r{input};
            try {
                read(r);
                ++values;
            } catch (const std::ios_base::failure&) {
                ++failures;
            }
        };
        attempt([](SpanReader& r) { ReadCompactSize(r); });
        attempt([](SpanReader& r) { ReadCompactSize(r, false); });
        attempt([](SpanReader& r) { ReadVarInt<uint32_t>(r); });
        attempt([](SpanReader& r) { ReadVarInt<uint64_t>(r); });
        attempt([](SpanReader& r) { ReadVarInt<int32_t, VarIntMode::NONNEGATIVE_SIGNED>(r); });
        attempt([](SpanReader& r) { std::vector<unsigned char> v; r >> v; });
        attempt([](SpanReader& r) { std::string v; r >> v; });
        attempt([](SpanReader& r) { std::string v; r >> Using<LimitedLengthString<16>>(v); });
        attempt([](SpanReader& r) { std::vector<std::vector<unsigned char>> v; r >> v; });
        attempt([](SpanReader& r) { std::vector<uint64_t> v; r >> v; });
        attempt([](SpanReader& r) { prevector<16, unsigned char> v; r >> v; });
        attempt([](SpanReader& r) { Derived v; r >> v; });
        attempt([](SpanReader& r) { double v; r >> v; });
        // The fuzz target's body adds the round trips of what decoded.
        fuzz::Streams({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
    }
    // Both outcomes must occur among the 65,000 attempts, or the random input would exercise just
    // one path.
    EXPECT_GT(failures, 0u);
    EXPECT_GT(values, 0u);
}
