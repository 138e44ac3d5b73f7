#ifndef QUENDAL_SERIALIZE_H
#define QUENDAL_SERIALIZE_H

#include <prevector.h>
#include <span.h>
#include <util/serfloat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

/** The binary encoding shared by network messages, databases and files.
 *
 *  A stream is any object with write(std::span<const std::byte>) (a writer),
 *  or read(std::span<std::byte>) filling the span exactly and ignore(size_t)
 *  (a reader). Serialize(s, value) and Unserialize(s, value) pick the
 *  encoding by the value's type; a record declares its fields once with
 *  SERIALIZE_METHODS and READWRITE, and that one list drives writing,
 *  reading and size counting. Every error is a std::ios_base::failure
 *  (io_errc::stream) with a fixed message; after one, the reader's position
 *  is unspecified and the caller discards the stream or the record. */

/** The largest length or count a range-checked CompactSize may carry. */
inline constexpr uint64_t MAX_SERIALIZE_SIZE{0x02000000};

/** The most memory a reader commits ahead of the data it has actually read. */
inline constexpr unsigned int MAX_ALLOCATION_BATCH{5'000'000};

/** Bytes stored as raw data: in byte vectors, strings and fixed arrays. */
template <typename T>
concept ByteType = std::is_same_v<T, std::byte> || std::is_same_v<T, unsigned char> ||
                   std::is_same_v<T, char> || std::is_same_v<T, signed char>;

namespace ser_detail {
template <std::unsigned_integral U>
constexpr U ByteSwap(U v) noexcept
{
    if constexpr (sizeof(U) == 1) {
        return v;
    } else if constexpr (sizeof(U) == 2) {
        return __builtin_bswap16(v);
    } else if constexpr (sizeof(U) == 4) {
        return __builtin_bswap32(v);
    } else {
        static_assert(sizeof(U) == 8);
        return __builtin_bswap64(v);
    }
}

template <std::unsigned_integral U>
constexpr U NativeToLE(U v) noexcept
{
    if constexpr (std::endian::native == std::endian::big) return ByteSwap(v);
    return v;
}

/** Integers whose in-memory form is their encoded form on this machine, so
 *  vectors of them can be copied in bulk. bool is excluded: not every byte
 *  is a valid bool. */
template <typename T>
concept BulkInteger = std::integral<T> && !std::is_same_v<T, bool> &&
                      (sizeof(T) == 1 || std::endian::native == std::endian::little);

/** The stream failure: a std::ios_base::failure (io_errc::stream) whose
 *  what() is exactly its fixed message, with nothing appended, so that the
 *  text can be logged and compared as it stands. */
class StreamFailureError final : public std::ios_base::failure
{
    const char* m_message; // always a literal

public:
    explicit StreamFailureError(const char* message) : std::ios_base::failure(message), m_message{message} {}
    const char* what() const noexcept override { return m_message; }
};

[[noreturn]] inline void Fail(const char* message)
{
    throw StreamFailureError(message);
}
} // namespace ser_detail

// Fixed-width integers: two's complement, little-endian.

template <typename Stream, std::integral I>
void WriteLE(Stream& s, I value)
{
    using U = std::make_unsigned_t<I>;
    const U le = ser_detail::NativeToLE(static_cast<U>(value));
    std::byte buf[sizeof(U)];
    std::memcpy(buf, &le, sizeof(U));
    s.write(std::span<const std::byte>{buf, sizeof(U)});
}

template <std::integral I, typename Stream>
I ReadLE(Stream& s)
{
    using U = std::make_unsigned_t<I>;
    std::byte buf[sizeof(U)];
    s.read(std::span<std::byte>{buf, sizeof(U)});
    U le;
    std::memcpy(&le, buf, sizeof(U));
    return static_cast<I>(ser_detail::NativeToLE(le));
}

// CompactSize.

/** Bytes the CompactSize form of n takes: 1, 3, 5 or 9. */
constexpr unsigned int GetSizeOfCompactSize(uint64_t n)
{
    if (n < 253) return 1;
    if (n <= 0xFFFF) return 3;
    if (n <= 0xFFFFFFFF) return 5;
    return 9;
}

template <typename Stream>
void EmitCompactSize(Stream& s, uint64_t n)
{
    // One write per value: the prefix and the number go out together.
    std::byte buf[9];
    size_t len;
    if (n < 253) {
        buf[0] = static_cast<std::byte>(n);
        len = 1;
    } else {
        unsigned char prefix;
        if (n <= 0xFFFF) {
            prefix = 253;
            len = 3;
        } else if (n <= 0xFFFFFFFF) {
            prefix = 254;
            len = 5;
        } else {
            prefix = 255;
            len = 9;
        }
        buf[0] = static_cast<std::byte>(prefix);
        // All eight bytes go into the buffer (one fixed-size store); only len count.
        const uint64_t le = ser_detail::NativeToLE(n);
        std::memcpy(buf + 1, &le, sizeof(le));
    }
    s.write(std::span<const std::byte>{buf, len});
}

/** Reads a CompactSize, refusing longer forms than needed. With the range
 *  check on (all lengths and counts), values above MAX_SERIALIZE_SIZE fail. */
template <typename Stream>
uint64_t ReadCompactSize(Stream& s, bool range_check = true)
{
    const uint8_t first = ReadLE<uint8_t>(s);
    uint64_t n;
    if (first < 253) {
        n = first;
    } else if (first == 253) {
        n = ReadLE<uint16_t>(s);
        if (n < 253) ser_detail::Fail("non-canonical ReadCompactSize()");
    } else if (first == 254) {
        n = ReadLE<uint32_t>(s);
        if (n < 0x10000) ser_detail::Fail("non-canonical ReadCompactSize()");
    } else {
        n = ReadLE<uint64_t>(s);
        if (n < 0x100000000ULL) ser_detail::Fail("non-canonical ReadCompactSize()");
    }
    if (range_check && n > MAX_SERIALIZE_SIZE) ser_detail::Fail("ReadCompactSize(): size too large");
    return n;
}

// VarInt: base-128 groups, most significant first, each continuation group
// stored minus one so that every value has exactly one encoding.

enum class VarIntMode {
    DEFAULT,            //!< unsigned types
    NONNEGATIVE_SIGNED, //!< signed types whose values are never negative
};

template <VarIntMode Mode, typename I>
constexpr void CheckVarIntMode()
{
    static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
    static_assert(Mode != VarIntMode::DEFAULT || std::is_unsigned_v<I>, "use NONNEGATIVE_SIGNED for signed types");
    static_assert(Mode != VarIntMode::NONNEGATIVE_SIGNED || std::is_signed_v<I>, "NONNEGATIVE_SIGNED is for signed types");
}

template <VarIntMode Mode = VarIntMode::DEFAULT, typename Stream, typename I>
void EmitVarInt(Stream& s, I n)
{
    CheckVarIntMode<Mode, I>();
    std::byte buf[(sizeof(I) * 8 + 6) / 7];
    size_t pos = sizeof(buf);
    buf[--pos] = static_cast<std::byte>(n & 0x7F);
    while (n > 0x7F) {
        n = (n >> 7) - 1;
        buf[--pos] = static_cast<std::byte>((n & 0x7F) | 0x80);
    }
    s.write(std::span<const std::byte>{buf + pos, sizeof(buf) - pos});
}

template <typename I, VarIntMode Mode = VarIntMode::DEFAULT, typename Stream>
I ReadVarInt(Stream& s)
{
    CheckVarIntMode<Mode, I>();
    constexpr I max{std::numeric_limits<I>::max()};
    I n{0};
    while (true) {
        const uint8_t b = ReadLE<uint8_t>(s);
        if (n > (max >> 7)) ser_detail::Fail("ReadVarInt(): size too large");
        n = static_cast<I>((n << 7) | (b & 0x7F));
        if ((b & 0x80) == 0) return n;
        if (n == max) ser_detail::Fail("ReadVarInt(): size too large");
        ++n;
    }
}

// Declarations first, so that every overload is visible inside the templates
// that call each other (a vector of strings, a vector of vectors, ...).

template <typename Stream, std::integral I>
void Serialize(Stream& s, I value);
template <typename Stream, std::integral I>
void Unserialize(Stream& s, I& value);
template <typename Stream>
void Serialize(Stream& s, double value);
template <typename Stream>
void Unserialize(Stream& s, double& value);

template <typename Stream, ByteType B, size_t N>
void Serialize(Stream& s, const B (&a)[N]);
template <typename Stream, ByteType B, size_t N>
void Unserialize(Stream& s, B (&a)[N]);
template <typename Stream, typename T, size_t N>
void Serialize(Stream& s, const std::array<T, N>& a);
template <typename Stream, typename T, size_t N>
void Unserialize(Stream& s, std::array<T, N>& a);
template <typename Stream, ByteType B, size_t E>
void Serialize(Stream& s, std::span<B, E> span);
template <typename Stream, ByteType B, size_t E>
    requires(!std::is_const_v<B>)
void Unserialize(Stream& s, std::span<B, E> span);

template <typename Stream, typename C, typename Tr, typename A>
void Serialize(Stream& s, const std::basic_string<C, Tr, A>& str);
template <typename Stream, typename C, typename Tr, typename A>
void Unserialize(Stream& s, std::basic_string<C, Tr, A>& str);
template <typename Stream, typename T, typename A>
void Serialize(Stream& s, const std::vector<T, A>& v);
template <typename Stream, typename T, typename A>
void Unserialize(Stream& s, std::vector<T, A>& v);
template <typename Stream, unsigned int N, typename T>
void Serialize(Stream& s, const prevector<N, T>& v);
template <typename Stream, unsigned int N, typename T>
void Unserialize(Stream& s, prevector<N, T>& v);

/** Records (and field wrappers) serialize themselves. */
template <typename Stream, typename T>
    requires requires(const T& t, Stream& s) { t.Serialize(s); }
void Serialize(Stream& s, const T& obj)
{
    obj.Serialize(s);
}

template <typename Stream, typename T>
    requires requires(T&& t, Stream& s) { std::forward<T>(t).Unserialize(s); }
void Unserialize(Stream& s, T&& obj)
{
    std::forward<T>(obj).Unserialize(s);
}

// Integers and floating point.

template <typename Stream, std::integral I>
void Serialize(Stream& s, I value)
{
    if constexpr (std::is_same_v<I, bool>) {
        WriteLE(s, static_cast<uint8_t>(value));
    } else {
        WriteLE(s, value);
    }
}

template <typename Stream, std::integral I>
void Unserialize(Stream& s, I& value)
{
    if constexpr (std::is_same_v<I, bool>) {
        value = ReadLE<uint8_t>(s) != 0;
    } else {
        value = ReadLE<I>(s);
    }
}

template <typename Stream>
void Serialize(Stream& s, double value)
{
    WriteLE(s, DoubleToBits(value));
}

template <typename Stream>
void Unserialize(Stream& s, double& value)
{
    value = BitsToDouble(ReadLE<uint64_t>(s));
}

// Fixed-size arrays: no length; byte arrays as raw bytes.

template <typename Stream, ByteType B, size_t N>
void Serialize(Stream& s, const B (&a)[N])
{
    s.write(std::as_bytes(std::span{a}));
}

template <typename Stream, ByteType B, size_t N>
void Unserialize(Stream& s, B (&a)[N])
{
    s.read(std::as_writable_bytes(std::span{a}));
}

template <typename Stream, typename T, size_t N>
void Serialize(Stream& s, const std::array<T, N>& a)
{
    if constexpr (ByteType<T>) {
        s.write(std::as_bytes(std::span{a}));
    } else {
        for (const T& e : a) Serialize(s, e);
    }
}

template <typename Stream, typename T, size_t N>
void Unserialize(Stream& s, std::array<T, N>& a)
{
    if constexpr (ByteType<T>) {
        s.read(std::as_writable_bytes(std::span{a}));
    } else {
        for (T& e : a) Unserialize(s, e);
    }
}

/** A span of bytes is written raw; reading one fills it exactly. */
template <typename Stream, ByteType B, size_t E>
void Serialize(Stream& s, std::span<B, E> span)
{
    s.write(std::as_bytes(span));
}

template <typename Stream, ByteType B, size_t E>
    requires(!std::is_const_v<B>)
void Unserialize(Stream& s, std::span<B, E> span)
{
    s.read(std::as_writable_bytes(span));
}

// Length-prefixed byte strings.

namespace ser_detail {
/** Reads size bytes into v (emptied first), growing v by at most
 *  MAX_ALLOCATION_BATCH bytes ahead of the data read. */
template <typename Stream, typename V>
void ReadBytesInBatches(Stream& s, V& v, uint64_t size)
{
    using T = typename V::value_type;
    static_assert(ByteType<T>);
    v.clear();
    size_t done = 0;
    while (done < size) {
        const size_t step = std::min<size_t>(size - done, MAX_ALLOCATION_BATCH);
        if constexpr (requires { v.set_size_uninitialized(done + step); }) {
            v.set_size_uninitialized(done + step);
        } else {
            v.resize(done + step);
        }
        s.read(std::as_writable_bytes(std::span<T>{v.data() + done, step}));
        done += step;
    }
}
} // namespace ser_detail

/** Reads a CompactSize length and then the bytes into v, so that a false length
 *  costs no more than one batch. Works on byte vectors of any allocator, on a
 *  byte prevector and on strings. */
template <typename Stream, typename V>
void UnserializeByteVector(Stream& s, V& v)
{
    ser_detail::ReadBytesInBatches(s, v, ReadCompactSize(s));
}

template <typename Stream, typename C, typename Tr, typename A>
void Serialize(Stream& s, const std::basic_string<C, Tr, A>& str)
{
    static_assert(ByteType<C>);
    EmitCompactSize(s, str.size());
    if (!str.empty()) s.write(std::as_bytes(std::span{str.data(), str.size()}));
}

template <typename Stream, typename C, typename Tr, typename A>
void Unserialize(Stream& s, std::basic_string<C, Tr, A>& str)
{
    UnserializeByteVector(s, str);
}

// Vectors: a CompactSize count, then the elements.

namespace ser_detail {
/** Reads count elements into v, reserving at most MAX_ALLOCATION_BATCH bytes'
 *  worth of elements ahead of those read. read_one(stream, element) fills one. */
template <bool Bulk, typename Stream, typename V, typename ReadOne>
void ReadElements(Stream& s, V& v, uint64_t count, ReadOne read_one)
{
    using T = typename V::value_type;
    constexpr size_t batch{std::max<size_t>(1, MAX_ALLOCATION_BATCH / sizeof(T))};
    v.clear();
    size_t done = 0;
    while (done < count) {
        const size_t target = std::min<uint64_t>(count, done + batch);
        v.reserve(target);
        if constexpr (Bulk) {
            // Integers are read in one piece; the reserve above bounds the memory committed.
            v.resize(target);
            s.read(std::as_writable_bytes(std::span<T>{v.data() + done, target - done}));
        } else {
            while (v.size() < target) {
                v.emplace_back();
                read_one(s, v.back());
            }
        }
        done = target;
    }
}
} // namespace ser_detail

template <typename Stream, typename T, typename A>
void Serialize(Stream& s, const std::vector<T, A>& v)
{
    static_assert(!std::is_same_v<T, bool>, "std::vector<bool> has no serialization");
    EmitCompactSize(s, v.size());
    if constexpr (ser_detail::BulkInteger<T>) {
        if (!v.empty()) s.write(std::as_bytes(std::span{v.data(), v.size()}));
    } else {
        for (const T& e : v) Serialize(s, e);
    }
}

template <typename Stream, typename T, typename A>
void Unserialize(Stream& s, std::vector<T, A>& v)
{
    static_assert(!std::is_same_v<T, bool>, "std::vector<bool> has no serialization");
    if constexpr (ByteType<T>) {
        UnserializeByteVector(s, v);
    } else {
        const uint64_t count = ReadCompactSize(s);
        ser_detail::ReadElements<ser_detail::BulkInteger<T>>(s, v, count, [](Stream& st, T& e) { Unserialize(st, e); });
    }
}

template <typename Stream, unsigned int N, typename T>
void Serialize(Stream& s, const prevector<N, T>& v)
{
    EmitCompactSize(s, v.size());
    if constexpr (ser_detail::BulkInteger<T>) {
        if (!v.empty()) s.write(std::as_bytes(std::span{v.data(), v.size()}));
    } else {
        for (const T& e : v) Serialize(s, e);
    }
}

template <typename Stream, unsigned int N, typename T>
void Unserialize(Stream& s, prevector<N, T>& v)
{
    if constexpr (ByteType<T>) {
        UnserializeByteVector(s, v);
    } else {
        const uint64_t count = ReadCompactSize(s);
        ser_detail::ReadElements<ser_detail::BulkInteger<T>>(s, v, count, [](Stream& st, T& e) { Unserialize(st, e); });
    }
}

namespace ser_detail {
// For classes that have Serialize members of their own and so cannot call
// the free functions unqualified (which would also find types' overloads
// by argument-dependent lookup).
template <typename Stream, typename T>
void SerializeObject(Stream& s, const T& obj) { Serialize(s, obj); }
template <typename Stream, typename T>
void UnserializeObject(Stream& s, T&& obj) { Unserialize(s, obj); }
} // namespace ser_detail

// Field forms (formatters). Using<F>(field) serializes a field with the
// formatter F, whose Ser(stream, value) and Unser(stream, value) give the
// encoding.

template <typename Formatter, typename T>
class Wrapper
{
    static_assert(std::is_lvalue_reference_v<T>, "Wrapper holds a reference to the field");
    T m_object;

public:
    explicit Wrapper(T obj) : m_object(obj) {}
    template <typename Stream>
    void Serialize(Stream& s) const { Formatter().Ser(s, m_object); }
    template <typename Stream>
    void Unserialize(Stream& s) { Formatter().Unser(s, m_object); }
};

template <typename Formatter, typename T>
Wrapper<Formatter, T&> Using(T&& field)
{
    return Wrapper<Formatter, T&>(field);
}

/** The field's own encoding. */
struct DefaultFormatter {
    template <typename Stream, typename T>
    static void Ser(Stream& s, const T& t) { Serialize(s, t); }
    template <typename Stream, typename T>
    static void Unser(Stream& s, T& t) { Unserialize(s, t); }
};

/** An integer as a VarInt. */
template <VarIntMode Mode = VarIntMode::DEFAULT>
struct VarIntField {
    template <typename Stream, typename I>
    void Ser(Stream& s, I v) { EmitVarInt<Mode>(s, v); }
    template <typename Stream, typename I>
    void Unser(Stream& s, I& v) { v = ReadVarInt<I, Mode>(s); }
};

/** A narrower unsigned integer stored as a (range-checked) CompactSize. */
struct CompactSizeField {
    template <typename Stream, std::unsigned_integral I>
    void Ser(Stream& s, I v) { EmitCompactSize(s, v); }
    template <typename Stream, std::unsigned_integral I>
    void Unser(Stream& s, I& v)
    {
        const uint64_t n = ReadCompactSize(s);
        if (n > std::numeric_limits<I>::max()) ser_detail::Fail("CompactSize exceeds limit of type");
        v = static_cast<I>(n);
    }
};

/** A text string whose length must not exceed Limit. */
template <size_t Limit>
struct LimitedLengthString {
    template <typename Stream>
    void Ser(Stream& s, const std::string& str) { Serialize(s, str); }
    template <typename Stream>
    void Unser(Stream& s, std::string& str)
    {
        const uint64_t size = ReadCompactSize(s);
        if (size > Limit) ser_detail::Fail("String length limit exceeded");
        ser_detail::ReadBytesInBatches(s, str, size);
    }
};

/** A vector whose elements use the field form ElemFormatter. */
template <typename ElemFormatter>
struct VectorField {
    template <typename Stream, typename V>
    void Ser(Stream& s, const V& v)
    {
        EmitCompactSize(s, v.size());
        ElemFormatter f;
        for (const auto& e : v) f.Ser(s, e);
    }
    template <typename Stream, typename V>
    void Unser(Stream& s, V& v)
    {
        const uint64_t count = ReadCompactSize(s);
        ElemFormatter f;
        ser_detail::ReadElements<false>(s, v, count, [&f](Stream& st, typename V::value_type& e) { f.Unser(st, e); });
    }
};

// Records.

struct ActionSerialize {
    static constexpr bool ForRead() { return false; }
    template <typename Stream, typename... Args>
    static void SerReadWriteMany(Stream& s, const Args&... args) { (Serialize(s, args), ...); }
};

struct ActionUnserialize {
    static constexpr bool ForRead() { return true; }
    template <typename Stream, typename... Args>
    static void SerReadWriteMany(Stream& s, Args&&... args) { (Unserialize(s, args), ...); }
};

/** Declares a record's fields once for writing, reading and size counting:
 *
 *      SERIALIZE_METHODS(CFoo, obj) { READWRITE(obj.a, obj.b); }
 *
 *  Inside, obj is const when writing; ser_action.ForRead() tells the two apart. */
#define SERIALIZE_METHODS(cls, obj)                                                        \
    template <typename Stream>                                                             \
    void Serialize(Stream& s) const                                                        \
    {                                                                                      \
        static_assert(std::is_same_v<const cls&, decltype(*this)>, "wrong class name");    \
        SerializationOps(*this, s, ActionSerialize{});                                     \
    }                                                                                      \
    template <typename Stream>                                                             \
    void Unserialize(Stream& s)                                                            \
    {                                                                                      \
        SerializationOps(*this, s, ActionUnserialize{});                                   \
    }                                                                                      \
    template <typename Stream, typename Type, typename Operation>                          \
    static void SerializationOps(Type& obj, Stream& s, Operation ser_action)

#define READWRITE(...) (ser_action.SerReadWriteMany(s, __VA_ARGS__))

/** A record's base-class part, for serializing it first in a derived record. */
template <typename Base, typename Derived>
Base& AsBase(Derived& x)
{
    static_assert(std::is_base_of_v<Base, Derived>);
    return x;
}
template <typename Base, typename Derived>
const Base& AsBase(const Derived& x)
{
    static_assert(std::is_base_of_v<Base, Derived>);
    return x;
}

// Parameters.

/** Forwards every read and write to the underlying stream and lets record
 *  serializers ask for the parameter record with GetParams<P>(). Holds
 *  references only: the stream and the record must outlive it. */
template <typename SubStream, typename Params>
class ParameterStream
{
    const Params& m_params;
    SubStream& m_substream;

public:
    ParameterStream(SubStream& substream, const Params& params) : m_params{params}, m_substream{substream} {}

    template <typename U>
    ParameterStream& operator<<(const U& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
    template <typename U>
    ParameterStream& operator>>(U&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

    void write(std::span<const std::byte> src) { m_substream.write(src); }
    void read(std::span<std::byte> dst) { m_substream.read(dst); }
    void ignore(size_t num) { m_substream.ignore(num); }

    /** The innermost parameter record of type P: parameters of other types
     *  are passed through to the stream below. */
    template <typename P>
    const P& GetParams() const
    {
        if constexpr (std::is_convertible_v<const Params&, const P&>) {
            return m_params;
        } else {
            return m_substream.template GetParams<P>();
        }
    }
};

/** Binds a parameter record to one object for one write or read. */
template <typename Params, typename T>
class ParamsWrapper
{
    const Params& m_params;
    T& m_object;

public:
    ParamsWrapper(const Params& params, T& obj) : m_params{params}, m_object{obj} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ParameterStream<Stream, Params> ps{s, m_params};
        ser_detail::SerializeObject(ps, m_object);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        ParameterStream<Stream, Params> ps{s, m_params};
        ser_detail::UnserializeObject(ps, m_object);
    }
};

template <typename Params, typename T>
ParamsWrapper<Params, std::remove_reference_t<T>> WithParams(const Params& params, T&& obj)
{
    return ParamsWrapper<Params, std::remove_reference_t<T>>{params, obj};
}

// Sizes.

/** A writer that stores nothing and counts the bytes written to it. */
class SizeCounter
{
    size_t m_size{0};

public:
    SizeCounter() = default;

    void write(std::span<const std::byte> src) { m_size += src.size(); }

    /** Counts num bytes without producing them. */
    void seek(size_t num) { m_size += num; }

    template <typename T>
    SizeCounter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

    size_t size() const { return m_size; }
};

/** The number of bytes obj serializes to, computed without building them. */
template <typename T>
size_t GetSerializeSize(const T& obj)
{
    SizeCounter counter;
    Serialize(counter, obj);
    return counter.size();
}

#endif // QUENDAL_SERIALIZE_H
