/*
 * Builds, checks and searches JSON values held as a kind, a text and two parallel lists. The
 * setters clear whatever was there and then fill only what the new kind uses; numbers set from C++
 * types become text that must pass the reader's own number rule. Typed accessors check the kind
 * before they interpret the text and throw on a mismatch, whereas the lookups hand back a shared
 * null. In an object, name i and value i share one index in m_keys and m_values, so code that
 * changes one list must change the other.
 */
#include <univalue/univalue.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

// Containers of values relocate their elements by moving only when moving
// cannot throw.
static_assert(std::is_nothrow_move_constructible_v<UniValue>);

// Constant initialization makes this usable from constructors of static objects elsewhere,
// whatever order they run in.
constinit const UniValue NullJsonValue{};

const char* UniValueTypeName(UniValue::VType kind)
{
    switch (kind) {
    case UniValue::VNULL: return "null";
    case UniValue::VOBJ: return "object";
    case UniValue::VARR: return "array";
    case UniValue::VSTR: return "string";
    case UniValue::VNUM: return "number";
    case UniValue::VBOOL: return "bool";
    }
    return nullptr;
}

// The lists are cleared along with the text because element_count() and at_key() read them without
// looking at the kind.
void UniValue::reset_null()
{
    m_kind = VNULL;
    m_text.clear();
    m_keys.clear();
    m_values.clear();
}

void UniValue::make_bool(bool b)
{
    reset_null();
    m_kind = VBOOL;
    // True is the text "1" and false is empty text; as_bool, the reader and the writer all depend
    // on this.
    if (b) m_text.push_back('1');
}

// Taking s by value lets a value be set from its own text: the copy exists before reset_null
// clears m_text.
void UniValue::make_str(std::string s)
{
    reset_null();
    m_kind = VSTR;
    m_text = std::move(s);
}

void UniValue::make_int(int64_t n)
{
    // The longest result is "-9223372036854775808" with 20 characters, so the conversion cannot
    // run out of room.
    char buf[24];
    const auto res{std::to_chars(buf, buf + sizeof(buf), n)};
    make_number_text(std::string(buf, res.ptr));
}

void UniValue::make_uint(uint64_t n)
{
    char buf[24];
    const auto res{std::to_chars(buf, buf + sizeof(buf), n)};
    make_number_text(std::string(buf, res.ptr));
}

void UniValue::make_real(double d)
{
    // to_chars is locale-independent and writes exactly what printf's %.16g
    // would in the classic locale.
    char buf[40];
    // Sixteen digits do not tell every double apart: 0.1 + 0.2 is written as "0.3". NaN and
    // infinity come out as letters, which make_number_text refuses.
    const auto res{std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::general, 16)};
    make_number_text(std::string(buf, res.ptr));
}

void UniValue::make_number_text(std::string text)
{
    // ReadJsonToken skips leading white space, which a number text must not have.
    std::string token;
    size_t consumed{0};
    // Checking before the reset leaves the old value in place when the text is refused. "1 " fails
    // because only one of its two characters is consumed, "01" because the reader takes no leading
    // zero.
    const bool valid{!text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9')) &&
                     ReadJsonToken(token, consumed, text.data(), text.data() + text.size()) == JsonToken::Number &&
                     consumed == text.size()};
    if (!valid) throw std::runtime_error("The string '" + text + "' is not a valid JSON number");
    reset_null();
    m_kind = VNUM;
    m_text = std::move(text);
}

void UniValue::require_type(VType expected) const
{
    if (m_kind != expected) {
        throw type_error(std::string{"JSON value of type "} + UniValueTypeName(m_kind) +
                         " is not of expected type " + UniValueTypeName(expected));
    }
}

const std::string& UniValue::get_str() const
{
    require_type(VSTR);
    return m_text;
}

bool UniValue::as_bool() const
{
    require_type(VBOOL);
    return m_text == "1";
}

template <typename T>
T UniValue::AsInteger() const
{
    require_type(VNUM);
    // from_chars takes a minus sign only for signed types, no plus sign, no
    // white space, and reports overflow instead of wrapping.
    T result{};
    const char* const first{m_text.data()};
    const char* const last{first + m_text.size()};
    // Parsing stops at the first character that is no digit, so "1.0" and "1e3" throw although
    // they are whole numbers; "65536" throws for uint16_t.
    const auto [ptr, ec]{std::from_chars(first, last, result, 10)};
    if (ec != std::errc{} || ptr != last) throw std::runtime_error("JSON integer out of range");
    return result;
}

// The template body is visible only in this file, so a further integer type needs its own line
// here or its callers fail to link.
template int32_t UniValue::AsInteger<int32_t>() const;
template uint32_t UniValue::AsInteger<uint32_t>() const;
template int64_t UniValue::AsInteger<int64_t>() const;
template uint64_t UniValue::AsInteger<uint64_t>() const;
template uint16_t UniValue::AsInteger<uint16_t>() const;

namespace {
locale_t ClassicLocale()
{
    // Plain strtod follows the process locale; where that uses a decimal comma, "1.5" would stop
    // at the point. The locale is created once, on first use.
    static const locale_t loc{newlocale(LC_ALL_MASK, "C", locale_t{})};
    return loc;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
} // namespace

double UniValue::as_real() const
{
    require_type(VNUM);
    const std::string& s{m_text};
    const auto fail{[] { return std::runtime_error("JSON double out of range"); }};
    // The text is checked again here because the constructor from kind and text stores it as
    // given.
    if (s.empty() || IsJsonSpace(s.front()) || IsJsonSpace(s.back())) throw fail();
    if (s.find('\0') != std::string::npos) throw fail();
    if (s.size() >= 2 && s[0] == '0' && s[1] == 'x') throw fail();
    // Only decimal notation, as a classic-locale stream would read it: this
    // keeps strtod from taking hexadecimal forms, "inf" or "nan".
    for (const char c : s) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) throw fail();
    }
    char* end{nullptr};
    const double d{strtod_l(s.c_str(), &end, ClassicLocale())};
    // "1-2" passes the character check but leaves a tail. An overflow such as 1e400 becomes
    // infinity and is refused, while 1e-400 is accepted as zero or a tiny value.
    if (end != s.c_str() + s.size() || std::isinf(d)) throw fail();
    return d;
}

const UniValue& UniValue::as_object() const
{
    require_type(VOBJ);
    return *this;
}

const UniValue& UniValue::as_array() const
{
    require_type(VARR);
    return *this;
}

const std::vector<std::string>& UniValue::member_names() const
{
    require_type(VOBJ);
    return m_keys;
}

const std::vector<UniValue>& UniValue::element_values() const
{
    if (m_kind != VOBJ && m_kind != VARR) throw std::runtime_error("JSON value is not an object or array as expected");
    return m_values;
}

// Scans from the front, so lookup time grows with the number of members. index is written only on
// a match.
bool UniValue::find_key(std::string_view key, size_t& index) const
{
    for (size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i] == key) {
            index = i;
            return true;
        }
    }
    return false;
}

const UniValue& UniValue::find_member(const std::string& key) const
{
    if (m_kind != VOBJ) return NullJsonValue;
    return at_key(key);
}

// Needs no kind check, since only objects ever hold keys. The returned reference points into
// m_values and dies when that list reallocates.
const UniValue& UniValue::at_key(std::string_view key) const
{
    size_t index{0};
    if (!find_key(key, index)) return NullJsonValue;
    return m_values[index];
}

const UniValue& UniValue::at_index(size_t index) const
{
    if ((m_kind != VOBJ && m_kind != VARR) || index >= m_values.size()) return NullJsonValue;
    return m_values[index];
}

void UniValue::set_member(std::string key, UniValue value)
{
    require_type(VOBJ);
    size_t index{0};
    if (find_key(key, index)) {
        // Only the first match is replaced; later members with the same key stay.
        m_values[index] = std::move(value);
    } else {
        append_member(std::move(key), std::move(value));
    }
}

// Does not look for the key, so a repeated one is stored too and stays hidden from lookups behind
// the first.
void UniValue::append_member(std::string key, UniValue value)
{
    require_type(VOBJ);
    m_keys.push_back(std::move(key));
    m_values.push_back(std::move(value));
}

void UniValue::merge_members(const UniValue& other)
{
    require_type(VOBJ);
    other.require_type(VOBJ);
    // Copy first: other may be this very object.
    std::vector<std::string> keys{other.m_keys};
    std::vector<UniValue> values{other.m_values};
    reserve_values(m_values.size() + values.size());
    // Merging {"a":2} into {"a":1} keeps both members, and a lookup still gives 1.
    for (size_t i = 0; i < keys.size(); ++i) append_member(std::move(keys[i]), std::move(values[i]));
}

void UniValue::append(UniValue value)
{
    require_type(VARR);
    m_values.push_back(std::move(value));
}

void UniValue::append_all(const std::vector<UniValue>& values)
{
    require_type(VARR);
    if (&values == &m_values) {
        // Inserting a vector's own range into it is undefined.
        const std::vector<UniValue> copy{values};
        m_values.insert(m_values.end(), copy.begin(), copy.end());
        return;
    }
    m_values.insert(m_values.end(), values.begin(), values.end());
}

void UniValue::reserve_values(size_t n)
{
    if (m_kind == VOBJ) m_keys.reserve(n);
    m_values.reserve(n);
}

void UniValue::to_member_map(std::map<std::string, UniValue>& out) const
{
    // For any other kind the map keeps its old content.
    if (m_kind != VOBJ) return;
    out.clear();
    for (size_t i = 0; i < m_keys.size(); ++i) out[m_keys[i]] = m_values[i];
}
