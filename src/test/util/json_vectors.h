#ifndef QUENDAL_TEST_UTIL_JSON_VECTORS_H
#define QUENDAL_TEST_UTIL_JSON_VECTORS_H

#include <test/util/hexbytes.h>
#include <univalue/univalue.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

/** Reads a JSON vector file below the test data directory. */
inline UniValue ReadJsonVectors(const std::string& name)
{
    std::ifstream f(std::string(QUENDAL_TEST_DATA_DIR) + "/" + name);
    if (!f) throw std::runtime_error("cannot open " + name);
    std::stringstream ss;
    ss << f.rdbuf();
    UniValue v;
    if (!v.parse_json(ss.str())) throw std::runtime_error("bad JSON in " + name);
    return v;
}

/** Bytes of a hex string value, as unsigned char. */
inline std::vector<unsigned char> HexValue(const UniValue& v)
{
    const auto b = FromHex(v.get_str());
    return {reinterpret_cast<const unsigned char*>(b.data()), reinterpret_cast<const unsigned char*>(b.data()) + b.size()};
}

inline std::vector<unsigned char> HexBytes(std::string_view hex)
{
    const auto b = FromHex(hex);
    return {reinterpret_cast<const unsigned char*>(b.data()), reinterpret_cast<const unsigned char*>(b.data()) + b.size()};
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_JSON_VECTORS_H
