// Parsing, expanding, writing and inferring output descriptors.
#include <bench/key_context.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <key.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Extended public keys can derive only unhardened children, so the paths written after them carry
// no h. The hardened steps inside [deadbeef/...] merely record where a key came from.
const std::string XPUB_A = "xpub6ERApfZwUNrhLCkDtcHTcxd75RbzS1ed54G1LkBUHQVHQKqhMkhgbmJbZRkrgZw4koxb5JaHWkY4ALHY2grBGRjaDMzQLcgJvLJuZZvRcEL";
const std::string XPUB_B = "xpub68NZiKmJWnxxS6aaHmn81bvJeTESw724CRDs6HbuccFQN9Ku14VQrADWgqbhhTHBaohPX4CjNLf9fq9MYo6oDaPPLPxSb7gwQN3ih19Zm4Y";
const std::string PUB_C = "03a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd";
const std::string PUB_D = "0260b2003c386519fc9eadf2b5cf124dd8eea4c4e68d5e154050a9346ea98ce600";

// Needed before any key is parsed or derived. Extended keys are read under the selected chain's
// prefixes, and xpub is the main chain's; call_once keeps the selection to a single time however
// many benchmarks run.
void Setup()
{
    bench::EnsureKeyContext();
    static std::once_flag once;
    std::call_once(once, [] { SelectChainParams(ChainKind::MAIN); });
}

// Gives null unless the text yields exactly one descriptor, so both a parse failure and a text
// that expands to several end up as null. The error message is dropped.
std::unique_ptr<Descriptor> ParseOne(const std::string& text, FlatSigningProvider& keys)
{
    std::string error;
    auto descs = ParseDescriptorString(text, keys, error);
    if (descs.size() != 1) return nullptr;
    return std::move(descs[0]);
}

// One cheap and one costly case: a single-key output, and a taproot output with an internal key
// and two script leaves. The provider can go away on return because public derivation needs no
// private keys.
std::vector<std::unique_ptr<Descriptor>> ExpandSet()
{
    FlatSigningProvider keys;
    std::vector<std::unique_ptr<Descriptor>> v;
    v.push_back(ParseOne("wpkh(" + XPUB_A + "/0/*)", keys));
    v.push_back(ParseOne("tr(" + XPUB_A + "/0/*,{pk(" + XPUB_B + "/0/*),pk(" + XPUB_B + "/1/*)})", keys));
    return v;
}

void DescriptorParseRangedWpkh(benchmark::State& state)
{
    Setup();
    const std::string text = "wpkh([deadbeef/84h/0h/0h]" + XPUB_A + "/0/*)";
    for (auto _ : state) {
        // A new provider per pass, so keys from earlier parses do not pile up in it.
        FlatSigningProvider keys;
        std::string error;
        benchmark::DoNotOptimize(ParseDescriptorString(text, keys, error));
    }
}
BENCHMARK(DescriptorParseRangedWpkh)->Unit(benchmark::kMicrosecond);

void DescriptorExpand1000(benchmark::State& state)
{
    Setup();
    const auto descs = ExpandSet();
    for (auto _ : state) {
        for (const auto& d : descs) {
            // Starts empty for each descriptor and each pass, so no pass inherits entries from the
            // one before.
            DescriptorCache cache;
            for (int pos = 0; pos < 1000; ++pos) {
                std::vector<CScript> scripts;
                FlatSigningProvider out;
                if (!d->ExpandAt(pos, DUMMY_SIGNING_PROVIDER, scripts, out, &cache)) state.SkipWithError("expand");
            }
        }
    }
}
BENCHMARK(DescriptorExpand1000)->Unit(benchmark::kMillisecond);

void DescriptorExpandUsingCache1000(benchmark::State& state)
{
    Setup();
    const auto descs = ExpandSet();
    std::vector<DescriptorCache> caches(descs.size());
    for (size_t i = 0; i < descs.size(); ++i) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // A single expansion at position 0 fills the cache for all 1,000 positions: the last
        // derivation step is unhardened, so the children follow from the cached parent key.
        // caches[i] must stay paired with descs[i].
        descs[i]->ExpandAt(0, DUMMY_SIGNING_PROVIDER, scripts, out, &caches[i]);
    }
    for (auto _ : state) {
        for (size_t i = 0; i < descs.size(); ++i) {
            for (int pos = 0; pos < 1000; ++pos) {
                std::vector<CScript> scripts;
                FlatSigningProvider out;
                if (!descs[i]->ExpandUsingCache(pos, caches[i], scripts, out)) state.SkipWithError("expand");
            }
        }
    }
}
BENCHMARK(DescriptorExpandUsingCache1000)->Unit(benchmark::kMillisecond);

void DescriptorToText1000(benchmark::State& state)
{
    Setup();
    FlatSigningProvider keys;
    const auto d = ParseOne("wsh(multi(2,[deadbeef/48h/0h/0h/2h]" + XPUB_A + "/0/*," + XPUB_B + "/0/*," + PUB_C + "))", keys);
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(d->ToText());
    }
}
BENCHMARK(DescriptorToText1000)->Unit(benchmark::kMillisecond);

void DescriptorChecksum1KB(benchmark::State& state)
{
    // The checksum works on characters alone, so the text may be cut off in mid-descriptor and no
    // key or chain setup is needed.
    std::string text;
    while (text.size() < 1024) text += "wsh(multi(1,[deadbeef/0h]" + XPUB_A + "/*))";
    text.resize(1024);
    for (auto _ : state) benchmark::DoNotOptimize(ComputeDescriptorChecksum(std::span<const char>{text}));
}
BENCHMARK(DescriptorChecksum1KB)->Unit(benchmark::kMicrosecond);

void DescriptorFromScript1000(benchmark::State& state)
{
    Setup();
    FlatSigningProvider keys;
    FlatSigningProvider provider;
    std::vector<CScript> scripts;
    const std::string texts[] = {
        "pkh([deadbeef/44h/0h/0h]" + XPUB_A + "/0/*)",
        "sh(wpkh(" + XPUB_A + "/1/*))",
        "wsh(multi(1," + XPUB_A + "/2/*," + XPUB_B + "/2/*))",
        "wsh(and_v(v:pk(" + XPUB_A + "/3/*),older(144)))",
        "tr(" + XPUB_A + "/4/*,pk(" + XPUB_B + "/4/*))",
    };
    for (const auto& t : texts) {
        const auto d = ParseOne(t, keys);
        // Five descriptors at 200 positions each, with one script per position, give the 1,000
        // scripts of the name.
        for (int pos = 0; pos < 200; ++pos) {
            std::vector<CScript> s;
            // All expansions add to the same provider. Inference needs it, because a script
            // holding only a hash or an output key does not reveal the keys and inner scripts
            // behind it.
            d->ExpandAt(pos, keys, s, provider);
            scripts.insert(scripts.end(), s.begin(), s.end());
        }
    }
    for (auto _ : state) {
        for (const auto& s : scripts) benchmark::DoNotOptimize(DescriptorFromScript(s, provider));
    }
}
BENCHMARK(DescriptorFromScript1000)->Unit(benchmark::kMillisecond);

void MiniscriptParseWsh3600(benchmark::State& state)
{
    Setup();
    // An and_v chain of distinct keys, close to the largest witness script
    // whose satisfaction stays within the 100 witness elements.
    std::string body = "pk(" + PUB_D + ")";
    // A key check takes 35 bytes of script: a length byte, the 33-byte key and one opcode. The v:
    // form takes the same, with OP_CHECKSIGVERIFY as its opcode.
    size_t size = 35;
    int i = 0;
    // The key bound ends the loop first. 98 wrapped keys and the innermost one make 99 keys and 99
    // * 35 = 3,465 bytes; size alone would have allowed 102 keys.
    while (size + 35 <= 3600 && i < 98) {
        // Each key gets its own child index, 0 to 97, since miniscript rejects repeated keys.
        // Wrapping from the outside nests the expression 98 levels deep, which exercises the
        // parser's handling of depth.
        body = "and_v(v:pk(" + XPUB_A + "/" + std::to_string(i++) + ")," + body + ")";
        size += 35;
    }
    const std::string text = "wsh(" + body + ")";
    for (auto _ : state) {
        FlatSigningProvider keys;
        std::string error;
        if (ParseDescriptorString(text, keys, error).size() != 1) state.SkipWithError(error.c_str());
    }
}
BENCHMARK(MiniscriptParseWsh3600)->Unit(benchmark::kMillisecond);

} // namespace
