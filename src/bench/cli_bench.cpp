/*
 * Times two pieces of client work on generated input: turning typed parameters into JSON, and
 * building the peer report from a node's reply. Each has a companion that only parses JSON, so the
 * cost above plain parsing can be read off. Both sides of a pair draw on the same generator,
 * NamedTexts or NetinfoReply, which runs before the timed loop.
 */
#include <cli/cli.h>
#include <rpc/client.h>

#include <univalue/univalue.h>

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

namespace {
// Values as a user types them for a method whose parameters the conversion
// table knows: JSON arguments by name and by position.
std::vector<std::string> NamedTexts()
{
    std::vector<std::string> texts;
    for (int i = 0; i < 1000; ++i) {
        // For i = 12 the value is [12,{"k":"v12"},true] and the text pushed below is
        // arg2=[12,{"k":"v12"},true]. Names repeat every ten entries, so the list holds many texts
        // for one name.
        const std::string value{"[" + std::to_string(i) + ",{\"k\":\"v" + std::to_string(i) + "\"},true]"};
        // The first ten by position (the table knows ten), the rest by name.
        texts.push_back(i < 10 ? value : "arg" + std::to_string(i % 10) + "=" + value);
    }
    return texts;
}

void CliConvertNamedParams(benchmark::State& state)
{
    const std::vector<std::string> texts{NamedTexts()};
    for (auto _ : state) benchmark::DoNotOptimize(ConvertNamedParams("echojson", texts));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

// The same values parsed as JSON alone: the floor for the conversion.
void CliConvertNamedParamsJsonOnly(benchmark::State& state)
{
    std::vector<std::string> values;
    // Cuts off the "argN=" prefix. A positional text starts with the bracket, so find returns 0
    // and it is kept whole.
    for (const std::string& text : NamedTexts()) values.push_back(text.substr(text.find('[')));
    for (auto _ : state) {
        for (const std::string& value : values) {
            UniValue parsed;
            benchmark::DoNotOptimize(parsed.parse_json(value));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}

std::string NetinfoReply()
{
    // Times in the reply are set back from the present, so the ages in the report stay small and
    // do not depend on when the benchmark runs.
    const int64_t now{static_cast<int64_t>(std::time(nullptr))};
    const char* networks[]{"ipv4", "ipv6", "onion", "i2p", "cjdns"};
    std::string peers;
    for (int i = 0; i < 1000; ++i) {
        if (i) peers += ",";
        peers += R"({"id":)" + std::to_string(i) + R"(,"addr":"10.)" + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                 R"(.1:8333","network":")" + networks[i % 5] + R"(","inbound":)" + (i % 3 ? "true" : "false") +
                 R"(,"connection_type":")" + (i % 3 ? "inbound" : "outbound-full-relay") +
                 R"(","subver":"/Wendrik:1.0.0/","version":70016,"conntime":)" + std::to_string(now - 60 * i) +
                 R"(,"servicesnames":["NETWORK","WITNESS","P2P_V2"],"transport_protocol_type":"v2","minping":0.0)" +
                 std::to_string(i % 97) + R"(,"pingtime":0.1,"addr_processed":)" + std::to_string(i * 7) +
                 R"(,"addr_rate_limited":0,"last_block":)" + std::to_string(now - i) + R"(,"lastrecv":)" +
                 std::to_string(now - 2) + R"(,"lastsend":)" + std::to_string(now - 1) +
                 R"(,"last_transaction":0,"relaytxes":true,"mapped_as":0,"bip152_hb_from":false,"bip152_hb_to":false})";
    }
    const std::string network{R"({"version":250000,"protocolversion":70016,"subversion":"/Wendrik:1.0.0/",)"
                              R"("localservicesnames":["NETWORK","WITNESS"],"networks":[{"name":"ipv4","reachable":true},)"
                              R"({"name":"ipv6","reachable":true},{"name":"onion","reachable":true}],"localaddresses":[]})"};
    // Shaped as a batch reply: id 0 carries the peer array and id 1 the network information.
    return R"([{"result":[)" + peers + R"(],"error":null,"id":0},{"result":)" + network + R"(,"error":null,"id":1}])";
}

void CliNetinfoReport(benchmark::State& state)
{
    UniValue reply;
    // Parsed once ahead of the loop, so that the figure covers the report alone.
    reply.parse_json(NetinfoReply());
    for (auto _ : state) {
        // A new handler per iteration keeps one report's state out of the next. The argument
        // reaches it only through BuildRequest, which therefore comes before HandleReply.
        NetinfoRequestHandler handler;
        handler.BuildRequest("", {"4"});
        benchmark::DoNotOptimize(handler.HandleReply(reply));
    }
}

// Parsing the reply's JSON text, which the client does before the report.
void CliNetinfoReplyParse(benchmark::State& state)
{
    const std::string text{NetinfoReply()};
    for (auto _ : state) {
        UniValue reply;
        benchmark::DoNotOptimize(reply.parse_json(text));
    }
}
} // namespace

BENCHMARK(CliConvertNamedParams);
BENCHMARK(CliConvertNamedParamsJsonOnly);
BENCHMARK(CliNetinfoReport)->Unit(benchmark::kMillisecond);
BENCHMARK(CliNetinfoReplyParse)->Unit(benchmark::kMillisecond);
