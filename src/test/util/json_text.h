#ifndef QUENDAL_TEST_UTIL_JSON_TEXT_H
#define QUENDAL_TEST_UTIL_JSON_TEXT_H

#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <string>

namespace test {

/** text parsed as JSON; text that does not parse fails the test. */
inline UniValue Json(const std::string& text)
{
    UniValue v;
    EXPECT_TRUE(v.parse_json(text)) << text;
    return v;
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_JSON_TEXT_H
