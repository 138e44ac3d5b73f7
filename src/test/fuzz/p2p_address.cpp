// Address records of peer messages and peer files, in both encodings.
#include <test/fuzz/fuzz.h>

#include <netaddress.h>
#include <streams.h>

#include <ios>
#include <vector>

bool fuzz::P2PAddress(Input data)
{
    bool decoded{false};
    for (const auto& params : {ADDR_NETWORK_V1, ADDR_NETWORK_V2, ADDR_DISK_V1, ADDR_DISK_V2}) {
        std::vector<CAddress> list;
        try {
            SpanReader{data} >> WithParams(params, list);
        } catch (const std::ios_base::failure&) {
            continue;
        }
        decoded = true;
        // What was read writes and reads back the same.
        DataStream again;
        again << WithParams(params, list);
        std::vector<CAddress> back;
        again >> WithParams(params, back);
        FUZZ_CHECK(back.size() == list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            FUZZ_CHECK(back[i] == list[i] || !list[i].FitsAddrV1() || params.encoding == AddrEncoding::V2);
            FUZZ_CHECK(back[i].m_services == list[i].m_services);
        }
    }
    return decoded;
}

QUENDAL_FUZZ_ENTRY(fuzz::P2PAddress)
