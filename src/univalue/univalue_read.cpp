/*
 * Turns JSON text into a UniValue tree without recursion. parse_json fetches one token after
 * another from ReadJsonToken, checks it against flags left by the tokens before it, and stores
 * what it carries. ReadJsonToken passes numbers to ScanNumber and strings to ScanString, which
 * decodes through Utf8TextFilter. Malformed input travels upwards as nullptr from the scanners,
 * JsonToken::Error from the tokenizer and false from the parser.
 */
#include <univalue/univalue.h>
#include <univalue/univalue_utffilter.h>

#include <crypto/hex_base.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace {
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Compares the length first, so nothing at or past end is read. The word need not end there:
// "nullx" matches "null", and the x then fails as the next token.
bool StartsWith(const char* p, const char* end, std::string_view word)
{
    return static_cast<size_t>(end - p) >= word.size() && std::string_view(p, word.size()) == word;
}

bool IsPlainAscii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Returns the end of the run of string bytes from p that need no decoding:
// printable ASCII other than the quotation mark and the backslash. Scans
// eight bytes at a time while none of them is special.
const char* SkipPlainAscii(const char* p, const char* end)
{
    constexpr uint64_t ONES{0x0101010101010101ULL};
    constexpr uint64_t HIGH{0x8080808080808080ULL};
    while (end - p >= 8) {
        uint64_t v;
        // memcpy allows an unaligned p. Byte order does not matter, as the test only asks whether
        // some byte is special, not which one.
        std::memcpy(&v, p, 8);
        // For a byte below 0x80 the subtraction sets the top bit only if the byte is below 0x20:
        // 0x0A - 0x20 gives 0xEA, 0x41 - 0x20 gives 0x21.
        const uint64_t below_space{(v - 0x20 * ONES) & ~v};
        // XOR turns a matching byte into zero, and taking one from zero gives 0xFF, whose top bit
        // is set.
        const uint64_t x_quote{v ^ ('"' * ONES)};
        const uint64_t x_backslash{v ^ ('\\' * ONES)};
        const uint64_t is_quote{(x_quote - ONES) & ~x_quote};
        const uint64_t is_backslash{(x_backslash - ONES) & ~x_backslash};
        // v itself is included so that bytes of 0x80 and above stop the scan too. A borrow starts
        // only at a special byte, so it may mark a neighbour as well but cannot stop a block that
        // is all plain. The loop below then finds the exact place.
        if ((v | below_space | is_quote | is_backslash) & HIGH) break;
        p += 8;
    }
    while (p < end && IsPlainAscii(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// Reads the number starting at p; returns its end, or nullptr when malformed.
const char* ScanNumber(const char* p, const char* end)
{
    // Reads *p unchecked: the caller must have seen a '-' or a digit there.
    if (*p == '-') {
        ++p;
        if (p == end || !IsDigit(*p)) return nullptr;
    }
    // A leading zero must stand alone in the integer part: "0" and "0.5" pass, "01" does not.
    if (*p == '0') {
        ++p;
        if (p < end && IsDigit(*p)) return nullptr;
    } else {
        while (p < end && IsDigit(*p)) ++p;
    }
    if (p < end && *p == '.') {
        ++p;
        if (p == end || !IsDigit(*p)) return nullptr;
        while (p < end && IsDigit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !IsDigit(*p)) return nullptr;
        while (p < end && IsDigit(*p)) ++p;
    }
    // Whatever follows is left to the next token, so "1x" yields the number 1 here and fails at
    // the x.
    return p;
}

// Reads the string whose opening quotation mark is at p[-1] into out; returns
// the position after the closing quotation mark, or nullptr when malformed.
const char* ScanString(const char* p, const char* end, std::string& out)
{
    Utf8TextFilter filter{out};
    while (true) {
        // The fast path is open only between complete characters. After the first half of a
        // surrogate pair, a plain letter has to go through push_back, which marks the string
        // invalid; copying it directly would skip that check.
        if (filter.finalize()) {
            // Plain ASCII runs need no decoding: copy them in one go.
            const char* run{p};
            p = SkipPlainAscii(p, end);
            out.append(run, p);
        }
        if (p >= end) return nullptr;
        const unsigned char c = static_cast<unsigned char>(*p);
        // Raw control characters are refused; a line break inside a string has to be written as an
        // escape.
        if (c < 0x20) return nullptr;
        if (c == '"') break;
        if (c == '\\') {
            ++p;
            if (p >= end) return nullptr;
            switch (*p) {
            // Even these simple escapes go through the filter, so that one placed in the middle of
            // a UTF-8 sequence is refused.
            case '"': filter.push_back('"'); break;
            case '\\': filter.push_back('\\'); break;
            case '/': filter.push_back('/'); break;
            case 'b': filter.push_back('\b'); break;
            case 'f': filter.push_back('\f'); break;
            case 'n': filter.push_back('\n'); break;
            case 'r': filter.push_back('\r'); break;
            case 't': filter.push_back('\t'); break;
            case 'u': {
                // Four digits and at least the closing quotation mark after them.
                if (end - p < 6) return nullptr;
                uint32_t codepoint{0};
                for (int i = 1; i <= 4; ++i) {
                    const int v{HexDigitValue(p[i])};
                    if (v < 0) return nullptr;
                    // Each digit shifts in four bits: "00e9" gives 0, 0, 0xE, 0xE9. A pair arrives
                    // as two escapes, and the filter joins 0xD83D and 0xDE00 to U+1F600.
                    codepoint = (codepoint << 4) | static_cast<uint32_t>(v);
                }
                filter.push_back_u(codepoint);
                // This leaves p on the last digit; the ++p shared with the other characters steps
                // past it.
                p += 4;
                break;
            }
            default:
                return nullptr;
            }
        } else {
            filter.push_back(c);
        }
        ++p;
        if (!filter.valid()) return nullptr;
    }
    // valid() alone would accept a string that ends inside a UTF-8 sequence or after half a
    // surrogate pair.
    if (!filter.finalize()) return nullptr;
    return p + 1;
}
} // namespace

JsonToken ReadJsonToken(std::string& token_text, size_t& consumed, const char* start, const char* end)
{
    token_text.clear();
    // Stays 0 for None and Error, even after leading white space, because only done() sets it.
    consumed = 0;
    const char* p{start};
    while (p < end && IsJsonSpace(*p)) ++p;
    if (p >= end) return JsonToken::None;

    const auto done{[&](const char* token_end, JsonToken kind) {
        consumed = static_cast<size_t>(token_end - start);
        return kind;
    }};
    switch (*p) {
    case '{': return done(p + 1, JsonToken::ObjectOpen);
    case '}': return done(p + 1, JsonToken::ObjectClose);
    case '[': return done(p + 1, JsonToken::ArrayOpen);
    case ']': return done(p + 1, JsonToken::ArrayClose);
    case ':': return done(p + 1, JsonToken::Colon);
    case ',': return done(p + 1, JsonToken::Comma);
    case 'n': return StartsWith(p, end, "null") ? done(p + 4, JsonToken::Null) : JsonToken::Error;
    case 't': return StartsWith(p, end, "true") ? done(p + 4, JsonToken::True) : JsonToken::Error;
    case 'f': return StartsWith(p, end, "false") ? done(p + 5, JsonToken::False) : JsonToken::Error;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
        const char* number_end{ScanNumber(p, end)};
        if (!number_end) return JsonToken::Error;
        token_text.assign(p, number_end);
        return done(number_end, JsonToken::Number);
    }
    case '"': {
        const char* string_end{ScanString(p + 1, end, token_text)};
        if (!string_end) return JsonToken::Error;
        return done(string_end, JsonToken::String);
    }
    default:
        return JsonToken::Error;
    }
}

bool UniValue::parse_json(std::string_view text)
{
    // What the next token may be. For {"a":1} the brace sets EXP_MEMBER_NAME; the name replaces it
    // by EXP_COLON and EXP_NOT_VALUE; the colon clears both and sets EXP_VALUE; the 1 clears that
    // and sets EXP_NOT_VALUE, which the closing brace satisfies.
    enum : uint32_t {
        EXP_MEMBER_NAME = 1U << 0,
        EXP_COLON = 1U << 1,
        EXP_ARRAY_ELEMENT = 1U << 2,
        EXP_VALUE = 1U << 3,
        EXP_NOT_VALUE = 1U << 4,
    };

    reset_null();
    uint32_t expect{0};
    // Open containers, outermost first. The members of every open container
    // wait in the shared scratch lists, deepest last, and move into their
    // container at its close in one exactly sized allocation; a nested
    // container's own slot sits in its parent's part of the scratch list.
    struct Frame {
        size_t child_start; // first scratch index of its elements; 0 for the outermost
        size_t key_start;
        VType kind;
    };
    std::vector<Frame> stack;
    std::vector<UniValue> elements;
    std::vector<std::string> keys;
    std::string token_text;
    JsonToken last{JsonToken::None};
    const char* p{text.data()};
    const char* const end{p + text.size()};

    // The stack is empty before the first token, so the test has to come last. A lone scalar never
    // fills it and ends the loop after one pass.
    do {
        size_t consumed{0};
        const JsonToken tok{ReadJsonToken(token_text, consumed, p, end)};
        // Text that is empty or breaks off inside a container ends here with None.
        if (tok == JsonToken::None || tok == JsonToken::Error) return false;
        p += consumed;

        const bool opens_value{tok == JsonToken::Null || tok == JsonToken::True || tok == JsonToken::False ||
                               tok == JsonToken::Number || tok == JsonToken::String ||
                               tok == JsonToken::ObjectOpen || tok == JsonToken::ArrayOpen};
        if (expect & EXP_VALUE) {
            if (!opens_value) return false;
            expect &= ~EXP_VALUE;
        } else if (expect & EXP_ARRAY_ELEMENT) {
            if (!opens_value && tok != JsonToken::ArrayClose) return false;
            expect &= ~EXP_ARRAY_ELEMENT;
        } else if (expect & EXP_MEMBER_NAME) {
            // The flag stays set here because the String case below needs it to tell a member name
            // from a string value.
            if (tok != JsonToken::ObjectClose && tok != JsonToken::String) return false;
        } else if (expect & EXP_COLON) {
            if (tok != JsonToken::Colon) return false;
            expect &= ~EXP_COLON;
        } else if (tok == JsonToken::Colon) {
            return false;
        }
        if (expect & EXP_NOT_VALUE) {
            // Catches values with no comma between them, as in [1 2].
            if (opens_value) return false;
            expect &= ~EXP_NOT_VALUE;
        }

        switch (tok) {
        case JsonToken::ObjectOpen:
        case JsonToken::ArrayOpen: {
            const VType kind{tok == JsonToken::ObjectOpen ? VOBJ : VARR};
            if (stack.empty()) {
                m_kind = kind;
            } else {
                elements.emplace_back(kind);
            }
            // The size is taken after the container's own slot was added, so that slot is at
            // child_start - 1, where the closing code looks for it.
            stack.push_back(Frame{elements.size(), keys.size(), kind});
            // With the limit at 512, the 512th open container passes and the 513th fails.
            if (stack.size() > JSON_MAX_DEPTH) return false;
            expect |= kind == VOBJ ? EXP_MEMBER_NAME : EXP_ARRAY_ELEMENT;
            break;
        }
        case JsonToken::ObjectClose:
        case JsonToken::ArrayClose: {
            // In [1,] the expected element also lets the bracket through above; only the
            // remembered comma refuses it.
            if (stack.empty() || last == JsonToken::Comma) return false;
            const VType kind{tok == JsonToken::ObjectClose ? VOBJ : VARR};
            const Frame frame{stack.back()};
            if (frame.kind != kind) return false;
            stack.pop_back();
            UniValue& container{stack.empty() ? *this : elements[frame.child_start - 1]};
            const auto first{elements.begin() + static_cast<ptrdiff_t>(frame.child_start)};
            // For [1,[2,3]] the inner close finds 1, the inner slot, 2 and 3, with child_start 2.
            // The last two move into elements[1], leaving two entries for the outer array.
            container.m_values.assign(std::make_move_iterator(first), std::make_move_iterator(elements.end()));
            // The emptied entries must go, or the parent would take them for children of its own.
            elements.erase(first, elements.end());
            if (kind == VOBJ) {
                const auto first_key{keys.begin() + static_cast<ptrdiff_t>(frame.key_start)};
                container.m_keys.assign(std::make_move_iterator(first_key), std::make_move_iterator(keys.end()));
                keys.erase(first_key, keys.end());
            }
            expect &= ~EXP_MEMBER_NAME;
            // A closed container counts as a finished value, so another value may not follow
            // directly.
            expect |= EXP_NOT_VALUE;
            break;
        }
        case JsonToken::Colon:
            if (stack.empty() || stack.back().kind != VOBJ) return false;
            expect |= EXP_VALUE;
            break;
        case JsonToken::Comma:
            if (stack.empty() || last == JsonToken::Comma || last == JsonToken::ArrayOpen) return false;
            expect |= stack.back().kind == VOBJ ? EXP_MEMBER_NAME : EXP_ARRAY_ELEMENT;
            break;
        case JsonToken::String:
            if (expect & EXP_MEMBER_NAME) {
                keys.push_back(std::move(token_text));
                expect &= ~EXP_MEMBER_NAME;
                expect |= EXP_COLON | EXP_NOT_VALUE;
                break;
            }
            [[fallthrough]];
        case JsonToken::Null:
        case JsonToken::True:
        case JsonToken::False:
        case JsonToken::Number: {
            UniValue& target{stack.empty() ? *this : elements.emplace_back()};
            switch (tok) {
            case JsonToken::Null: break;
            case JsonToken::True: target.m_kind = VBOOL; target.m_text.push_back('1'); break;
            case JsonToken::False: target.m_kind = VBOOL; break;
            case JsonToken::Number: target.m_kind = VNUM; target.m_text = std::move(token_text); break;
            default: target.m_kind = VSTR; target.m_text = std::move(token_text); break;
            }
            expect |= EXP_NOT_VALUE;
            break;
        }
        case JsonToken::None:
        case JsonToken::Error:
            return false;
        }
        last = tok;
    } while (!stack.empty());

    // Nothing but white space may follow the value.
    size_t consumed{0};
    // Text such as "1 2" fails here, after *this has already been filled.
    return ReadJsonToken(token_text, consumed, p, end) == JsonToken::None;
}
