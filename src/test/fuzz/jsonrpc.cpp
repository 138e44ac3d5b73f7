// JSON-RPC requests and batches as the HTTP server hands them over,
// dispatched to the commands that decode transactions, PSBTs, scripts,
// descriptors and messages without a running node.
#include <test/fuzz/fuzz.h>

#include <rpc/output_script.h>
#include <rpc/rawtransaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/signmessage.h>
#include <univalue/univalue.h>

#include <exception>
#include <string_view>

namespace {

const CRPCTable& DecoderTable()
{
    static const CRPCTable table{[] {
        CRPCTable t;
        AppendRawTransactionCommands(t);
        AppendOutputScriptCommands(t);
        AppendMessageSigningCommands(t);
        return t;
    }()};
    return table;
}

/** One request: a malformed one or a failing command ends in an error object. */
void Run(const UniValue& request)
{
    JSONRPCRequest jreq;
    try {
        jreq.parse(request);
        const UniValue result{DecoderTable().Dispatch(jreq)};
        (void)result.serialize();
    } catch (const UniValue& error) {
        FUZZ_CHECK(error.is_object());
    } catch (const std::exception&) {
        // Commands that need the node say so with a plain exception.
    }
}

} // namespace

bool fuzz::JsonRpc(Input data)
{
    // Longer bodies only repeat the paths of short ones, more slowly.
    if (data.size() > 20'000) return false;
    UniValue value;
    if (!value.parse_json(std::string_view{reinterpret_cast<const char*>(data.data()), data.size()})) return false;
    if (InWarmup()) EndWarmup();
    if (value.is_array()) {
        for (size_t i = 0; i < value.element_count() && i < 20; ++i) Run(value.at_index(i));
    } else {
        Run(value);
    }
    return true;
}

QUENDAL_FUZZ_ENTRY(fuzz::JsonRpc)
