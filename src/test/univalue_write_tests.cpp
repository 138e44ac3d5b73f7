/*
 * Checks the JSON text that UniValue writes, in compact and indented form, and that parse_json
 * reads it back. Most tests build a value by hand and compare serialize() with a literal string.
 * The round trip instead compares the two values with Same, so it holds for whatever indentation
 * was used.
 */
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

// Holding the text directly keeps "1e+21" and integers beyond 64 bits exactly as written.
UniValue Num(const char* text) { return UniValue(UniValue::VNUM, text); }

// Deep equality: kinds, texts, keys and order.
bool Same(const UniValue& a, const UniValue& b)
{
    // Numbers are compared as text, so 1 and 1.0 would count as different.
    if (a.kind() != b.kind() || a.raw_text() != b.raw_text()) return false;
    if (!a.is_object() && !a.is_array()) return true;
    if (a.element_count() != b.element_count()) return false;
    // The array case must be kept out, since member_names() throws on an array.
    if (a.is_object() && a.member_names() != b.member_names()) return false;
    for (size_t i = 0; i < a.element_count(); ++i) {
        // Going by position compares each duplicate key's own value; a lookup by key would see
        // only the first.
        if (!Same(a.at_index(i), b.at_index(i))) return false;
    }
    return true;
}

TEST(JsonWriteTest, CompactHasNoWhiteSpace)
{
    UniValue inner{UniValue::VARR};
    inner.append(2);
    inner.append(3);
    UniValue arr{UniValue::VARR};
    arr.append(1);
    arr.append(inner);
    arr.append(true);
    EXPECT_EQ(arr.serialize(), "[1,[2,3],true]");

    UniValue obj{UniValue::VOBJ};
    obj.append_member("a", UniValue{});
    obj.append_member("b", false);
    obj.append_member("c", "x");
    EXPECT_EQ(obj.serialize(), R"({"a":null,"b":false,"c":"x"})");
    EXPECT_EQ(UniValue{UniValue::VARR}.serialize(), "[]");
    EXPECT_EQ(UniValue{UniValue::VOBJ}.serialize(), "{}");
    EXPECT_EQ(Num("1e+21").serialize(), "1e+21");
}

TEST(JsonWriteTest, IndentedClosesAtOpeningIndentation)
{
    UniValue list{UniValue::VARR};
    list.append(1);
    list.append(2);
    UniValue obj{UniValue::VOBJ};
    obj.append_member("a", list);
    EXPECT_EQ(obj.serialize(4), "{\n    \"a\": [\n        1,\n        2\n    ]\n}");
    // With indentation, an empty container still gets a line break between its brackets, unlike
    // the compact "[]".
    EXPECT_EQ(UniValue{UniValue::VARR}.serialize(4), "[\n]");
    UniValue nested{UniValue::VARR};
    nested.append(UniValue{UniValue::VOBJ});
    EXPECT_EQ(nested.serialize(2), "[\n  {\n  }\n]");
    // A starting level indents as if nested that deep.
    EXPECT_EQ(list.serialize(2, 2), "[\n    1,\n    2\n  ]");
}

TEST(JsonWriteTest, EscapesControlCharactersQuotesAndBackslashOnly)
{
    // 0x7F is escaped although JSON does not demand it, while the UTF-8 bytes and the slash pass
    // unchanged.
    EXPECT_EQ(JsonEscape("\"\\\n\x01\x7F\xC3\xA9/"), "\\\"\\\\\\n\\u0001\\u007f\xC3\xA9/");
    EXPECT_EQ(JsonEscape("\b\t\f\r\x1B"), "\\b\\t\\f\\r\\u001b");
    // The count gives a string of one zero byte; a plain literal would arrive empty.
    EXPECT_EQ(JsonEscape(std::string(1, '\0')), "\\u0000");
    UniValue obj{UniValue::VOBJ};
    obj.append_member("k\"ey", "v\nal");
    EXPECT_EQ(obj.serialize(), R"({"k\"ey":"v\nal"})");
}

TEST(JsonWriteTest, WriteThenReadGivesEqualValue)
{
    UniValue doc{UniValue::VOBJ};
    doc.append_member("int", -42);
    doc.append_member("big", Num("123456789012345678901234567890"));
    doc.append_member("real", 0.1);
    // The s suffix keeps the text after the embedded zero byte.
    doc.append_member("str", "ctl\x01\x1F\x7F nul\0 \xC3\xA9 \xF0\x9F\x98\x80 \"\\/"s);
    doc.append_member("dup", 1);
    // Both entries must survive, so reading has to append members and not replace them.
    doc.append_member("dup", 2);
    UniValue arr{UniValue::VARR};
    arr.append(UniValue{});
    arr.append(true);
    arr.append(UniValue{UniValue::VOBJ});
    arr.append(UniValue{UniValue::VARR});
    doc.append_member("", arr);
    for (unsigned width : {0U, 1U, 4U}) {
        UniValue back;
        ASSERT_TRUE(back.parse_json(doc.serialize(width))) << width;
        EXPECT_TRUE(Same(doc, back)) << doc.serialize(width);
    }
}

TEST(JsonWriteTest, InvalidUtf8IsWrittenUnchangedAndThenRefused)
{
    // 0xE9 opens a three-byte UTF-8 sequence that never continues. Writing does not check this, so
    // written text is readable only if its strings were valid UTF-8.
    const UniValue s{"\xE9"};
    EXPECT_EQ(s.serialize(), "\"\xE9\"");
    UniValue back;
    EXPECT_FALSE(back.parse_json(s.serialize()));
}

} // namespace
