/*
 * Turns a UniValue tree back into JSON text and offers the string escaping and UTF-8 check that go
 * with it. serialize creates the output and write_to appends to it, calling itself for each child
 * one level deeper. Strings and member names both pass through a table built at compile time,
 * while number text is written as stored.
 */
#include <univalue/univalue.h>
#include <univalue/univalue_utffilter.h>

#include <array>
#include <cstdint>

namespace {
// Escaped form of each byte; length 0 means the byte stands for itself.
struct Escape {
    // Holds the longest form, six characters, plus a final 0; the output goes by len.
    char text[7];
    uint8_t len;
};

constexpr std::array<Escape, 256> MakeEscapeTable()
{
    std::array<Escape, 256> table{};
    constexpr char hex[]{"0123456789abcdef"};
    const auto set_u{[&](unsigned b) {
        table[b] = Escape{{'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xF], 0}, 6};
    }};
    for (unsigned b = 0; b < 0x20; ++b) set_u(b);
    set_u(0x7F);
    // The short forms must be set after the loop, since they overwrite the longer ones it gave to
    // the same control characters.
    table['\b'] = Escape{{'\\', 'b'}, 2};
    table['\t'] = Escape{{'\\', 't'}, 2};
    table['\n'] = Escape{{'\\', 'n'}, 2};
    table['\f'] = Escape{{'\\', 'f'}, 2};
    table['\r'] = Escape{{'\\', 'r'}, 2};
    table['"'] = Escape{{'\\', '"'}, 2};
    table['\\'] = Escape{{'\\', '\\'}, 2};
    return table;
}

constexpr std::array<Escape, 256> ESCAPES{MakeEscapeTable()};

void AppendEscaped(std::string& out, std::string_view text)
{
    const char* p{text.data()};
    const char* const end{p + text.size()};
    while (p < end) {
        // Copy the run of bytes that need no escape in one go.
        const char* run{p};
        while (p < end && ESCAPES[static_cast<unsigned char>(*p)].len == 0) ++p;
        out.append(run, p);
        if (p == end) break;
        const Escape& e{ESCAPES[static_cast<unsigned char>(*p)]};
        out.append(e.text, e.len);
        ++p;
    }
}
} // namespace

std::string JsonEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 2);
    AppendEscaped(out, text);
    return out;
}

bool IsWellFormedUtf8(std::string_view text)
{
    std::string decoded;
    Utf8TextFilter filter{decoded};
    for (const char c : text) {
        filter.push_back(static_cast<unsigned char>(c));
        if (!filter.valid()) return false;
    }
    // A text that breaks off inside a sequence, such as E2 82, is still valid() after its last
    // byte; only finalize() notices. The decoded copy is dropped.
    return filter.finalize();
}

std::string UniValue::serialize(unsigned int width, unsigned int level) const
{
    std::string out;
    out.reserve(1024);
    write_to(out, width, level);
    return out;
}

void UniValue::write_to(std::string& out, unsigned int width, unsigned int level) const
{
    // Levels 0 and 1 both mean the outermost value. With width 2 its elements are indented by 2
    // spaces and its closing bracket by 0; one level down it is 4 and 2.
    const unsigned int lvl{level == 0 ? 1 : level};
    switch (m_kind) {
    case VNULL:
        out += "null";
        break;
    case VNUM:
        out += m_text;
        break;
    case VBOOL:
        out += m_text == "1" ? "true" : "false";
        break;
    case VSTR:
        out += '"';
        AppendEscaped(out, m_text);
        out += '"';
        break;
    case VARR:
        out += '[';
        if (width) out += '\n';
        for (size_t i = 0; i < m_values.size(); ++i) {
            if (width) out.append(size_t{width} * lvl, ' ');
            m_values[i].write_to(out, width, lvl + 1);
            if (i + 1 != m_values.size()) out += ',';
            if (width) out += '\n';
        }
        if (width) out.append(size_t{width} * (lvl - 1), ' ');
        out += ']';
        break;
    case VOBJ:
        out += '{';
        if (width) out += '\n';
        for (size_t i = 0; i < m_values.size(); ++i) {
            if (width) out.append(size_t{width} * lvl, ' ');
            out += '"';
            // Relies on m_keys being as long as m_values.
            AppendEscaped(out, m_keys[i]);
            out += "\":";
            if (width) out += ' ';
            m_values[i].write_to(out, width, lvl + 1);
            if (i + 1 != m_values.size()) out += ',';
            if (width) out += '\n';
        }
        if (width) out.append(size_t{width} * (lvl - 1), ' ');
        out += '}';
        break;
    }
}
