// JSON documents as read by the RPC server and the settings file.
#include <test/fuzz/fuzz.h>

#include <univalue/univalue.h>

#include <string_view>

bool fuzz::Json(Input data)
{
    const std::string_view text{reinterpret_cast<const char*>(data.data()), data.size()};
    UniValue v;
    if (!v.parse_json(text)) return false;
    // Whatever was accepted must write out and read back the same.
    const std::string written{v.serialize()};
    UniValue again;
    FUZZ_CHECK(again.parse_json(written));
    FUZZ_CHECK(again.serialize() == written);
    return true;
}

QUENDAL_FUZZ_ENTRY(fuzz::Json)
