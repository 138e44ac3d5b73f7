// The node window's console line reader beside reading JSON text of the
// same length.

#include <qt/rpcconsole.h>
#include <univalue/univalue.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

const std::string NESTED_LINE{"getblock(getblockhash(getblockcount() 1)[0], 2)[tx][0][vout][1][scriptPubKey][address]"};

void ConsoleParseLine(benchmark::State& state)
{
    for (auto _ : state) {
        std::string result;
        benchmark::DoNotOptimize(RPCConsole::ParseConsoleLine(nullptr, result, NESTED_LINE, /*execute=*/false));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(NESTED_LINE.size()));
}

void ConsoleParseLineJsonBaseline(benchmark::State& state)
{
    std::string json{R"({"method":"getblock","params":[{"method":"getblockhash","params":[1]},2],"q":["tx",0]})"};
    json.resize(NESTED_LINE.size(), ' ');
    for (auto _ : state) {
        UniValue value;
        benchmark::DoNotOptimize(value.parse_json(json));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
}

} // namespace

BENCHMARK(ConsoleParseLine);
BENCHMARK(ConsoleParseLineJsonBaseline);
