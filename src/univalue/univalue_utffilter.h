#ifndef QUENDAL_UNIVALUE_UNIVALUE_UTFFILTER_H
#define QUENDAL_UNIVALUE_UNIVALUE_UTFFILTER_H

#include <cstdint>
#include <string>

// Checks the bytes of a JSON string for UTF-8 structure and writes them,
// with backslash-u escapes (and their surrogate pairs) turned into UTF-8, to
// the output text. Over-long forms and code points above U+10FFFF are
// refused (RFC 3629): a filter in front of the reader must see what it sees.
class Utf8TextFilter
{
public:
    explicit Utf8TextFilter(std::string& out) : m_out{out} {}

    // A raw byte of the string.
    void push_back(unsigned char b)
    {
        if (m_state == 0) {
            if (b < 0x80) {
                // A half surrogate pair must be followed directly by its other half.
                if (m_surrogate_high != 0) m_valid = false;
                m_out.push_back(static_cast<char>(b));
            } else if (b < 0xC0) {
                m_valid = false;
            } else if (b < 0xE0) {
                m_codepoint = (b & 0x1F) << 6;
                m_state = 6;
                m_shortest = 0x80;
            } else if (b < 0xF0) {
                m_codepoint = (b & 0x0F) << 12;
                m_state = 12;
                m_shortest = 0x800;
            } else if (b < 0xF8) {
                m_codepoint = (b & 0x07) << 18;
                m_state = 18;
                m_shortest = 0x10000;
            } else {
                m_valid = false;
            }
            return;
        }
        if ((b & 0xC0) != 0x80) {
            m_valid = false;
            return;
        }
        m_state -= 6;
        m_codepoint |= static_cast<uint32_t>(b & 0x3F) << m_state;
        if (m_state != 0) return;
        if (m_codepoint < m_shortest || m_codepoint > MAX_CODEPOINT) {
            m_valid = false;
            return;
        }
        push_back_u(m_codepoint);
    }

    // A code point, from a complete multi-byte sequence or an escape.
    void push_back_u(uint32_t c)
    {
        if (m_state != 0) { // escape in the middle of a multi-byte sequence
            m_valid = false;
            return;
        }
        if (c >= 0xD800 && c < 0xDC00) {
            if (m_surrogate_high != 0) {
                m_valid = false;
            } else {
                m_surrogate_high = c;
            }
        } else if (c >= 0xDC00 && c < 0xE000) {
            if (m_surrogate_high != 0) {
                append_codepoint(0x10000 + ((m_surrogate_high - 0xD800) << 10) + (c - 0xDC00));
                m_surrogate_high = 0;
            } else {
                m_valid = false;
            }
        } else if (m_surrogate_high != 0) {
            m_valid = false;
        } else {
            append_codepoint(c);
        }
    }

    // True when the input so far is valid and nothing is left open; then
    // plain ASCII bytes may also be appended straight to the output.
    bool finalize() const { return m_valid && m_state == 0 && m_surrogate_high == 0; }
    bool valid() const { return m_valid; }

private:
    void append_codepoint(uint32_t c)
    {
        if (c <= 0x7F) {
            m_out.push_back(static_cast<char>(c));
        } else if (c <= 0x7FF) {
            m_out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            m_out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c <= 0xFFFF) {
            m_out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            m_out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            m_out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            m_out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            m_out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            m_out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            m_out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }

    static constexpr uint32_t MAX_CODEPOINT{0x10FFFF};

    std::string& m_out;
    bool m_valid{true};
    uint32_t m_codepoint{0};
    int m_state{0}; // bits still expected: 0, 6, 12 or 18
    uint32_t m_shortest{0}; // the smallest code point the sequence's length may carry
    uint32_t m_surrogate_high{0};
};

#endif // QUENDAL_UNIVALUE_UNIVALUE_UTFFILTER_H
