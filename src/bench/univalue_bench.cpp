/*
 * Times the parsing and writing of one JSON document of roughly 10 MB. The document is generated
 * from a fixed start state on first use and then shared, so building it stays outside the timed
 * loops. Parsing reads its compact text, while the two writing benchmarks share one body and
 * differ only in the indent. Throughput is reported in bytes.
 */
#include <univalue/univalue.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

// An RPC-like reply of about 10 MB: an array of transaction-like objects
// with hex strings, amounts, integers, booleans and nested arrays.
UniValue MakeDocument()
{
    constexpr size_t TARGET_BYTES{10'000'000};
    UniValue txs{UniValue::VARR};
    uint64_t state{0x9E3779B97F4A7C15};
    // A xorshift step: a state of zero would stay zero, so the start value must be nonzero.
    const auto next{[&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }};
    static constexpr char HEX[]{"0123456789abcdef"};
    size_t approx{0};
    while (approx < TARGET_BYTES) {
        UniValue tx{UniValue::VOBJ};
        std::string txid(64, '0');
        for (char& c : txid) c = HEX[next() & 0xF];
        tx.append_member("txid", txid);
        tx.append_member("size", static_cast<int64_t>(next() % 100000));
        // The digits are not padded, so 42 gives 0.00042 and 42000 gives 0.00042000.
        tx.append_member("fee", UniValue{UniValue::VNUM, "0.000" + std::to_string(next() % 100000)});
        tx.append_member("confirmed", next() % 2 == 0);
        // Quotes and a newline need escaping, and the last letter takes two bytes in UTF-8.
        tx.append_member("comment", "payment \"note\" caf\xC3\xA9\n");
        UniValue outs{UniValue::VARR};
        for (int i = 0; i < 3; ++i) {
            UniValue out{UniValue::VOBJ};
            out.append_member("n", i);
            out.append_member("value", static_cast<double>(next() % 1000000) / 1e8);
            std::string script(50, '0');
            for (char& c : script) c = HEX[next() & 0xF];
            out.append_member("script", script);
            outs.append(std::move(out));
        }
        tx.append_member("vout", std::move(outs));
        // An estimate per object, not a measurement: the loop ends after 23,810 objects, and
        // doc_bytes reports the real compact size.
        approx += 420;
        txs.append(std::move(tx));
    }
    UniValue doc{UniValue::VOBJ};
    doc.append_member("result", std::move(txs));
    doc.append_member("error", UniValue{});
    doc.append_member("id", 1);
    return doc;
}

const UniValue& Document()
{
    // Built by the first caller and kept until exit, so callers must fetch it before their timed
    // loop.
    static const UniValue doc{MakeDocument()};
    return doc;
}

void JsonParse10MB(benchmark::State& state)
{
    const std::string text{Document().serialize()};
    for (auto _ : state) {
        UniValue v;
        if (!v.parse_json(text)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["doc_bytes"] = static_cast<double>(text.size());
}

// Both writers count the bytes they write, so their rates compare.
void JsonWrite(benchmark::State& state, unsigned indent)
{
    const UniValue& doc{Document()};
    int64_t written{0};
    size_t bytes{0};
    for (auto _ : state) {
        std::string text{doc.serialize(indent)};
        // Each pass writes the same document, so the last size stands for all, while written sums
        // them for the rate.
        bytes = text.size();
        written += static_cast<int64_t>(bytes);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(written);
    state.counters["written_bytes"] = static_cast<double>(bytes);
}

void JsonWrite10MB(benchmark::State& state) { JsonWrite(state, 0); }
void JsonWriteIndented10MB(benchmark::State& state) { JsonWrite(state, 4); }

} // namespace

BENCHMARK(JsonParse10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonWrite10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonWriteIndented10MB)->Unit(benchmark::kMillisecond);
