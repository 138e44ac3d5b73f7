#ifndef QUENDAL_UNIVALUE_UNIVALUE_H
#define QUENDAL_UNIVALUE_UNIVALUE_H

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// The JSON value used by RPC, REST, the settings file and the clients.
//
// Numbers are kept as their JSON text and only parsed by the typed
// accessors, so amounts and large integers pass through unchanged. Object
// members keep their insertion order; keys may repeat and every lookup by
// key takes the first match. A UniValue is a plain value type: copying
// copies the whole tree. Not safe for concurrent modification.
class UniValue
{
public:
    enum VType : uint32_t { VNULL = 0, VOBJ = 1, VARR = 2, VSTR = 3, VNUM = 4, VBOOL = 5 };

    // Raised by the typed accessors when the value is of another kind.
    class type_error : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    constexpr UniValue() = default;
    // Stores kind and text unchanged, without checking them.
    UniValue(VType kind, std::string text = {}) : m_kind{kind}, m_text{std::move(text)} {}
    UniValue(bool b) { make_bool(b); }
    template <std::integral T>
        requires(!std::same_as<T, bool> && std::is_signed_v<T>)
    UniValue(T n) { make_int(n); }
    template <std::integral T>
        requires(!std::same_as<T, bool> && std::is_unsigned_v<T>)
    UniValue(T n) { make_uint(n); }
    template <std::floating_point T>
    UniValue(T d) { make_real(d); }
    UniValue(const std::string& s) { make_str(s); }
    UniValue(std::string&& s) { make_str(std::move(s)); }
    UniValue(const char* s) { make_str(s); }

    // Setters: each resets the value to null first.
    void reset_null();
    void make_object() { reset_null(); m_kind = VOBJ; }
    void make_array() { reset_null(); m_kind = VARR; }
    void make_bool(bool b);
    void make_str(std::string s);
    void make_int(int64_t n);
    void make_uint(uint64_t n);
    // Throws std::runtime_error for NaN and infinities (no JSON form).
    void make_real(double d);
    // Throws std::runtime_error unless the whole text is one JSON number.
    void make_number_text(std::string text);

    // Plain inspection, no kind checks.
    VType kind() const { return m_kind; }
    const std::string& raw_text() const { return m_text; }
    bool is_null() const { return m_kind == VNULL; }
    bool is_object() const { return m_kind == VOBJ; }
    bool is_array() const { return m_kind == VARR; }
    bool is_str() const { return m_kind == VSTR; }
    bool is_number() const { return m_kind == VNUM; }
    bool is_bool() const { return m_kind == VBOOL; }
    // Number of elements or members; 0 for scalars.
    size_t element_count() const { return m_values.size(); }
    bool empty() const { return m_values.empty(); }

    // Throws type_error when the kind is not `expected`.
    void require_type(VType expected) const;

    // Typed accessors; each throws type_error on a kind mismatch.
    const std::string& get_str() const;
    bool as_bool() const;
    // Throws std::runtime_error "JSON integer out of range" unless the text
    // is a plain decimal integer that fits T.
    template <typename T>
    T AsInteger() const;
    // Throws std::runtime_error "JSON double out of range" on bad text.
    double as_real() const;
    const UniValue& as_object() const;
    const UniValue& as_array() const;
    const std::vector<std::string>& member_names() const;
    // Elements of an array or member values of an object.
    const std::vector<UniValue>& element_values() const;

    // Lookups: return NullJsonValue when nothing matches, never throw.
    const UniValue& find_member(const std::string& key) const;
    const UniValue& at_key(std::string_view key) const;
    const UniValue& at_index(size_t index) const;
    bool find_key(std::string_view key, size_t& index) const;

    // Builders; each requires the kind it builds and throws type_error else.
    void set_member(std::string key, UniValue value);
    void append_member(std::string key, UniValue value);
    void merge_members(const UniValue& other);
    void append(UniValue value);
    void append_all(const std::vector<UniValue>& values);
    void reserve_values(size_t n);
    // Objects only: replaces the map's content by the members (last one wins).
    void to_member_map(std::map<std::string, UniValue>& out) const;

    // Reads exactly one JSON value, optionally surrounded by white space.
    // On false the value holds a partial result that callers discard.
    bool parse_json(std::string_view text);
    // Width 0 gives compact text; otherwise members and elements go on
    // lines of their own, indented by width spaces per level.
    std::string serialize(unsigned int width = 0, unsigned int level = 0) const;

private:
    void write_to(std::string& out, unsigned int width, unsigned int level) const;

    VType m_kind{VNULL};
    std::string m_text;
    std::vector<std::string> m_keys;
    std::vector<UniValue> m_values;
};

extern template int32_t UniValue::AsInteger<int32_t>() const;
extern template uint32_t UniValue::AsInteger<uint32_t>() const;
extern template int64_t UniValue::AsInteger<int64_t>() const;
extern template uint64_t UniValue::AsInteger<uint64_t>() const;
extern template uint16_t UniValue::AsInteger<uint16_t>() const;

// The shared null value returned by lookups that find nothing.
extern const UniValue NullJsonValue;

// Name of a kind ("null", "object", ...), nullptr for any other number.
const char* UniValueTypeName(UniValue::VType kind);

// The most arrays and objects that may be open at once while reading.
inline constexpr size_t JSON_MAX_DEPTH{512};

enum class JsonToken {
    Error,
    None, // end of text
    ObjectOpen,
    ObjectClose,
    ArrayOpen,
    ArrayClose,
    Colon,
    Comma,
    Null,
    True,
    False,
    Number,
    String,
};

// Reads the first token of [start, end). token_text receives the characters
// of a number or the decoded bytes of a string; consumed counts leading
// white space and the token.
JsonToken ReadJsonToken(std::string& token_text, size_t& consumed, const char* start, const char* end);

// Escapes a text for a JSON string (without the quotation marks). Bytes of
// 0x80 and above are kept as they are.
std::string JsonEscape(std::string_view text);

// Whether text is well-formed UTF-8, as the reader requires of a string
// (no over-long forms, surrogates or code points above U+10FFFF).
bool IsWellFormedUtf8(std::string_view text);

#endif // QUENDAL_UNIVALUE_UNIVALUE_H
