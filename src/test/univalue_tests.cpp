/*
 * Checks UniValue as a holder of JSON values: how it is built, converted and searched, and how its
 * members and elements change. A number is held as text, so many tests compare raw_text()
 * directly, and range errors surface only when AsInteger or as_real converts that text. Wrong-kind
 * access is expected to give type_error, while unusable text gives a std::runtime_error whose
 * exact message is checked. The tests share no changing state and need no order.
 */
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

namespace {

// Kind and text go in unchecked, so a conversion under test meets exactly this text.
UniValue Num(const char* text) { return UniValue(UniValue::VNUM, text); }

TEST(UniValueTest, IntegerConstructionKeepsDecimalText)
{
    const UniValue neg{-5};
    EXPECT_TRUE(neg.is_number());
    EXPECT_EQ(neg.raw_text(), "-5");
    // Both limits need more than the 53 bits of precision in a double, so a detour through
    // floating point would change their last digits.
    EXPECT_EQ(UniValue{std::numeric_limits<uint64_t>::max()}.raw_text(), "18446744073709551615");
    EXPECT_EQ(UniValue{std::numeric_limits<int64_t>::min()}.raw_text(), "-9223372036854775808");
    EXPECT_EQ(UniValue{7U}.raw_text(), "7");
}

TEST(UniValueTest, RealUsesSixteenSignificantDigits)
{
    // Sixteen digits print 0.1 as "0.1", where seventeen would give 0.10000000000000001. The
    // exponent form starts at 1e16, a whole value loses its fraction (3.0 gives "3"), and the
    // exponent has at least two digits, as in "1e-07".
    const std::pair<double, const char*> cases[]{
        {0.1, "0.1"}, {1e-7, "1e-07"}, {1e16, "1e+16"}, {2.5e20, "2.5e+20"},
        {3.0, "3"}, {1.0 / 3, "0.3333333333333333"}, {1e21, "1e+21"}, {-0.5, "-0.5"},
    };
    for (const auto& [d, text] : cases) {
        EXPECT_EQ(UniValue{d}.raw_text(), text) << d;
    }
}

TEST(UniValueTest, RealWithoutJsonFormThrows)
{
    // The message is compared too, which EXPECT_THROW alone would not do. It has the same wording
    // that make_number_text gives for refused text.
    try {
        UniValue v{std::nan("")};
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, "The string 'nan' is not a valid JSON number");
    }
    EXPECT_THROW(UniValue{std::numeric_limits<double>::infinity()}, std::runtime_error);
}

TEST(UniValueTest, ScalarConstructionSetsKindAndText)
{
    EXPECT_TRUE(UniValue{}.is_null());
    // A bool is held as "1" or as empty text. Since null also has empty text, the kind must be
    // consulted to tell false from null.
    EXPECT_EQ(UniValue{true}.raw_text(), "1");
    EXPECT_EQ(UniValue{false}.raw_text(), "");
    EXPECT_TRUE(UniValue{false}.is_bool());
    EXPECT_EQ(UniValue{"abc"}.get_str(), "abc");
    std::string s{"moved"};
    EXPECT_EQ(UniValue{std::move(s)}.get_str(), "moved");
    // Kind and text are taken as they are, without checking.
    const UniValue raw{UniValue::VNUM, "not a number"};
    EXPECT_EQ(raw.kind(), UniValue::VNUM);
    EXPECT_EQ(raw.raw_text(), "not a number");
}

TEST(UniValueTest, MakeNumberTextAcceptsOnlyOneWholeNumber)
{
    // Accepted text is kept as written: "-0" keeps its sign and "1E+2" its capital letter.
    for (const char* good : {"12", "-0.5", "1e-07", "0", "-0", "1E+2"}) {
        UniValue v;
        EXPECT_NO_THROW(v.make_number_text(good)) << good;
        EXPECT_EQ(v.raw_text(), good);
        EXPECT_TRUE(v.is_number());
    }
    // These break the JSON number grammar in different ways: "01" has a leading zero, "1." and
    // "1e+" lack digits after the point or exponent, and "12 " has something after a complete
    // number.
    for (const char* bad : {"12abc", "12 ", " 12", "abc", "-", "-x", "01", "1.", "", ".5", "+1", "1e", "1e+"}) {
        UniValue v{"unchanged"};
        try {
            v.make_number_text(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, std::string{"The string '"} + bad + "' is not a valid JSON number");
        }
        // A refused text must leave both kind and content alone. get_str() would throw if the
        // value had already become a number.
        EXPECT_EQ(v.get_str(), "unchanged");
    }
}

TEST(UniValueTest, AsIntegerParsesExactDecimalsInRange)
{
    EXPECT_EQ(Num("2147483647").AsInteger<int32_t>(), 2147483647);
    EXPECT_EQ(Num("-2147483648").AsInteger<int32_t>(), std::numeric_limits<int32_t>::min());
    // A minus sign before zero is allowed and simply yields 0.
    EXPECT_EQ(Num("-0").AsInteger<int64_t>(), 0);
    EXPECT_EQ(Num("65535").AsInteger<uint16_t>(), 65535);
    EXPECT_EQ(Num("18446744073709551615").AsInteger<uint64_t>(),
              std::numeric_limits<uint64_t>::max());

    // The second argument serves only to carry a type: int32_t{} makes T int32_t, and its value is
    // not used.
    const auto fails{[](const char* text, auto type_tag) {
        using T = decltype(type_tag);
        // The type_error handler comes first so that a kind error is reported as such. Every value
        // here is a number, so only the range error may pass.
        try {
            UniValue{UniValue::VNUM, text}.AsInteger<T>();
            ADD_FAILURE() << "accepted " << text;
        } catch (const UniValue::type_error&) {
            ADD_FAILURE() << "type error for " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, "JSON integer out of range") << text;
        }
    }};
    fails("2147483648", int32_t{});
    // "1.0" and "1e3" are whole in value but are still refused: an integer must be written as
    // plain digits with an optional minus.
    fails("1.0", int32_t{});
    fails("1e3", int64_t{});
    // A negative number must not wrap round to a large unsigned one, such as 4294967295 for -1.
    fails("-1", uint32_t{});
    fails("-1", uint64_t{});
    fails("65536", uint16_t{});
    fails("+1", int32_t{});
    fails(" 1", int32_t{});
    fails("", int64_t{});
    fails("-", int64_t{});
    fails("99999999999999999999999999999", uint64_t{});
}

TEST(UniValueTest, AsRealRefusesNonDecimalText)
{
    EXPECT_DOUBLE_EQ(Num("2.5").as_real(), 2.5);
    EXPECT_DOUBLE_EQ(Num("-1e3").as_real(), -1000.0);
    // Underflow rounds, as a classic stream would read it.
    EXPECT_EQ(Num("1e-400").as_real(), 0.0);
    // Overflow is refused, unlike the underflow above: 1e400 is beyond the largest double, about
    // 1.8e308. Hexadecimal, "nan", "inf" and surrounding white space are forms that C's strtod
    // reads, so they are listed to show that they do not pass here.
    for (const char* bad : {"", " 1", "1 ", "1\n", "0x10", "1e400", "-1e400", "nan", "inf", "1.5x"}) {
        try {
            UniValue{UniValue::VNUM, bad}.as_real();
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, "JSON double out of range") << bad;
        }
    }
    // The explicit length keeps the zero byte in the text. Built from a plain literal, the string
    // would end at that byte and be the valid number "1".
    EXPECT_THROW(UniValue(UniValue::VNUM, std::string("1\0", 2)).as_real(), std::runtime_error);
}

TEST(UniValueTest, KindMismatchNamesBothKinds)
{
    // The message gives the actual kind first and the expected one second.
    try {
        UniValue{5}.get_str();
        FAIL() << "no exception";
    } catch (const UniValue::type_error& e) {
        EXPECT_EQ(std::string{e.what()}, "JSON value of type number is not of expected type string");
    }
    // Kinds are not converted into each other: the string "1" is no number, and the number 1 is no
    // bool.
    EXPECT_THROW(UniValue{"1"}.AsInteger<int32_t>(), UniValue::type_error);
    EXPECT_THROW(UniValue{1}.as_bool(), UniValue::type_error);
    EXPECT_THROW(UniValue{}.as_real(), UniValue::type_error);
    EXPECT_THROW(UniValue{UniValue::VARR}.as_object(), UniValue::type_error);
    EXPECT_THROW(UniValue{UniValue::VOBJ}.as_array(), UniValue::type_error);
    EXPECT_THROW(UniValue{UniValue::VARR}.member_names(), UniValue::type_error);
    EXPECT_THROW(UniValue{UniValue::VARR}.append_member("a", 1), UniValue::type_error);
    EXPECT_THROW(UniValue{UniValue::VOBJ}.append(1), UniValue::type_error);
    // The target is an object here, so it is the argument's kind that must be refused.
    EXPECT_THROW(UniValue{UniValue::VOBJ}.merge_members(UniValue{UniValue::VARR}), UniValue::type_error);
}

TEST(UniValueTest, TypeNames)
{
    EXPECT_STREQ(UniValueTypeName(UniValue::VNULL), "null");
    EXPECT_STREQ(UniValueTypeName(UniValue::VOBJ), "object");
    EXPECT_STREQ(UniValueTypeName(UniValue::VARR), "array");
    EXPECT_STREQ(UniValueTypeName(UniValue::VSTR), "string");
    EXPECT_STREQ(UniValueTypeName(UniValue::VNUM), "number");
    EXPECT_STREQ(UniValueTypeName(UniValue::VBOOL), "bool");
    // A value outside the named kinds gives a null pointer, so a caller that prints the name has
    // to allow for it.
    EXPECT_EQ(UniValueTypeName(static_cast<UniValue::VType>(6)), nullptr);
}

TEST(UniValueTest, SetMemberReplacesInPlaceAppendMemberAddsDuplicate)
{
    UniValue obj{UniValue::VOBJ};
    obj.set_member("a", 1);
    obj.set_member("b", 2);
    // The second "a" takes over the first one's slot, even with a value of another kind, so the
    // order stays a, b.
    obj.set_member("a", "x");
    ASSERT_EQ(obj.member_names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(obj.find_member("a").get_str(), "x");

    // No search for an existing key is made: there are now three entries, and lookup still finds
    // the first "a", holding "x" and not 3.
    obj.append_member("a", 3);
    EXPECT_EQ(obj.element_count(), 3U);
    EXPECT_EQ(obj.find_member("a").get_str(), "x");
    // 99 matches no position, so the later check proves that find_key wrote the index.
    size_t index{99};
    ASSERT_TRUE(obj.find_key("b", index));
    EXPECT_EQ(index, 1U);
    EXPECT_FALSE(obj.find_key("c", index));
    EXPECT_FALSE(UniValue{UniValue::VOBJ}.find_key("a", index));
}

TEST(UniValueTest, MissingLookupsReturnSharedNull)
{
    UniValue arr{UniValue::VARR};
    arr.append(1);
    arr.append("two");
    EXPECT_EQ(arr.at_index(1).get_str(), "two");
    // Addresses are compared because a miss must return the one shared object, not merely some
    // null value. That reference also stays valid after a temporary such as the one on the next
    // line is gone.
    EXPECT_EQ(&arr.at_index(2), &NullJsonValue);
    EXPECT_EQ(&UniValue{"s"}.at_index(0), &NullJsonValue);
    // Looking up a key in an array is a plain miss, whereas member_names() on an array throws.
    EXPECT_EQ(&arr.find_member("a"), &NullJsonValue);
    UniValue obj{UniValue::VOBJ};
    obj.append_member("k", true);
    EXPECT_TRUE(obj.at_key("k").as_bool());
    // Members of an object can be reached by position as well as by key.
    EXPECT_TRUE(obj.at_index(0).as_bool());
    EXPECT_EQ(&obj.at_key("missing"), &NullJsonValue);
    EXPECT_TRUE(NullJsonValue.is_null());
}

TEST(UniValueTest, ElementValuesRequiresContainer)
{
    try {
        UniValue{"s"}.element_values();
        FAIL() << "no exception";
    } catch (const UniValue::type_error&) {
        // A plain runtime_error is wanted, since two kinds would do and no single expected kind
        // can be named.
        FAIL() << "wrong exception type";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, "JSON value is not an object or array as expected");
    }
    UniValue obj{UniValue::VOBJ};
    obj.append_member("a", 1);
    EXPECT_EQ(obj.element_values().size(), 1U);
}

TEST(UniValueTest, MergeMembersAppendsAllIncludingDuplicates)
{
    UniValue a{UniValue::VOBJ};
    a.append_member("x", 1);
    UniValue b{UniValue::VOBJ};
    b.append_member("x", 2);
    b.append_member("y", 3);
    a.merge_members(b);
    EXPECT_EQ(a.member_names(), (std::vector<std::string>{"x", "x", "y"}));
    // The first "x" wins the lookup, so the target's own value hides the merged one.
    EXPECT_EQ(a.find_member("x").AsInteger<int32_t>(), 1);
    // The source grows while it is being read. The copy must cover just the three members present
    // at the start, giving six.
    a.merge_members(a);
    EXPECT_EQ(a.element_count(), 6U);
}

TEST(UniValueTest, AppendAllCopiesInOrder)
{
    UniValue arr{UniValue::VARR};
    arr.append(0);
    arr.append_all({UniValue{1}, UniValue{"2"}});
    ASSERT_EQ(arr.element_count(), 3U);
    EXPECT_EQ(arr.at_index(2).get_str(), "2");
    // The argument comes from the array being extended, so appending must cope with its own
    // elements as input. Index 5 is then the copy of index 2.
    arr.append_all(arr.element_values());
    EXPECT_EQ(arr.element_count(), 6U);
    EXPECT_EQ(arr.at_index(5).get_str(), "2");
}

TEST(UniValueTest, ToMemberMapKeepsLastDuplicate)
{
    UniValue obj{UniValue::VOBJ};
    obj.append_member("a", 1);
    obj.append_member("b", 2);
    obj.append_member("a", 3);
    // The stale entry must be gone afterwards: a size of 2 leaves room only for "a" and "b".
    std::map<std::string, UniValue> m{{"stale", UniValue{}}};
    obj.to_member_map(m);
    ASSERT_EQ(m.size(), 2U);
    // The last duplicate wins here, the opposite of find_member, which returns the first.
    EXPECT_EQ(m.at("a").AsInteger<int32_t>(), 3);
    std::map<std::string, UniValue> untouched{{"keep", UniValue{}}};
    // A value that is not an object neither throws nor clears the map.
    UniValue{UniValue::VARR}.to_member_map(untouched);
    EXPECT_EQ(untouched.size(), 1U);
}

TEST(UniValueTest, SettersResetPreviousContent)
{
    UniValue v{UniValue::VOBJ};
    v.append_member("a", 1);
    // Changing the kind drops the old member, so nothing of the object shows through the array.
    v.make_array();
    EXPECT_TRUE(v.is_array());
    EXPECT_TRUE(v.empty());
    v.make_str("s");
    EXPECT_EQ(v.element_count(), 0U);
    // The text "s" must go along with the kind.
    v.reset_null();
    EXPECT_TRUE(v.is_null());
    EXPECT_TRUE(v.raw_text().empty());
}

} // namespace
