// Decoding large miniscripts.
#include <bench/key_context.h>
#include <key.h>
#include <pubkey.h>
#include <script/miniscript.h>

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace {

using miniscript::Availability;
using miniscript::MiniscriptContext;

// Knows every key and preimage; signatures are fixed bytes.
template <typename K>
struct BenchContext {
    using Key = K;
    // Has to suit Key: the benchmarks pair XOnlyPubKey with TAPSCRIPT and CPubKey with P2WSH. They
    // also initialise the struct with braces, so the context must stay the first member and the
    // preimages the second.
    MiniscriptContext ctx;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> preimages;

    MiniscriptContext MsContext() const { return ctx; }
    bool KeyLess(const Key& a, const Key& b) const { return a < b; }
    std::vector<unsigned char> KeyToBytes(const Key& k) const { return {k.begin(), k.end()}; }
    // Turns a key push back into a Key while a script is decoded. Bytes that do not form a key
    // give nullopt. The x-only branch checks the length before it constructs, so nothing but 32
    // bytes reaches that constructor; the other branch constructs first and then asks the key.
    std::optional<Key> KeyFromBytes(std::span<const unsigned char> bytes) const
    {
        if constexpr (std::is_same_v<Key, XOnlyPubKey>) {
            if (bytes.size() != 32) return std::nullopt;
            return XOnlyPubKey{bytes};
        } else {
            const CPubKey key{bytes};
            if (!key.IsValid()) return std::nullopt;
            return key;
        }
    }
    // The scripts built below push their keys in full, so no lookup is needed. A fragment that
    // names its key by hash would get no key from this context.
    std::optional<Key> KeyFromHash(std::span<const unsigned char>) const { return std::nullopt; }
    Availability SignForKey(const Key&, std::vector<unsigned char>& sig) const
    {
        // 64 bytes is the length of a Schnorr signature with the default hash type. No curve
        // arithmetic is done, so a satisfaction is timed without the cost of signing.
        sig.assign(64, 1);
        return Availability::YES;
    }
    bool CheckRelativeLock(uint32_t) const { return true; }
    bool CheckAbsoluteLock(uint32_t) const { return true; }
    Availability FindPreimage(miniscript::Fragment, std::span<const unsigned char> h, std::vector<unsigned char>& p) const
    {
        // The map is keyed by vector, so the span is copied for the search. An unknown hash leaves
        // p untouched.
        const auto it = preimages.find(std::vector<unsigned char>(h.begin(), h.end()));
        if (it == preimages.end()) return Availability::NO;
        p = it->second;
        return Availability::YES;
    }
};

// Gives the same key for the same i in every run. The last two bytes of the secret hold i, high
// byte first: i = 300 gives 1 and 44. The leading 1 keeps the secret non-zero for i = 0 and far
// below the curve order.
std::vector<unsigned char> XKey(int i)
{
    std::vector<unsigned char> secret(32, 0);
    secret[30] = i >> 8;
    secret[31] = i & 0xff;
    secret[0] = 1;
    CKey key;
    key.SetSecret(secret, true);
    const XOnlyPubKey x{key.DerivePubKey()};
    return {x.begin(), x.end()};
}

// thresh(k, X1, s:X2, ...) of the given children scripts.
template <typename Child>
CScript Thresh(size_t n, int k, Child child)
{
    // The running sum is on top of the stack when a later child begins. The swap lifts that
    // child's input above it and the add counts the child's 0 or 1, so a child must take exactly
    // one element. Three children give X1, SWAP X2 ADD, SWAP X3 ADD, then the comparison with k.
    CScript s;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) s << OP_SWAP;
        child(s, i);
        if (i > 0) s << OP_ADD;
    }
    return s << k << OP_EQUAL;
}

void MiniscriptDecodeThreshTapscript(benchmark::State& state)
{
    bench::EnsureKeyContext();
    std::vector<std::vector<unsigned char>> keys;
    // The children cycle through 100 keys, which saves a key derivation for each of them: child
    // 100 uses key 0 again.
    for (int i = 0; i < 100; ++i) keys.push_back(XKey(i));
    // A child is a push opcode, 32 key bytes and OP_CHECKSIG, with a swap and an add around it.
    // The division rounds down to 9,138 children, and the finished script has 328,968 bytes.
    const size_t n = (329000 - 3 + 2) / 36; // 36 bytes a child, the first two fewer
    const CScript s = Thresh(n, 1, [&](CScript& out, size_t i) { out << keys[i % keys.size()] << OP_CHECKSIG; });
    const BenchContext<XOnlyPubKey> ctx{MiniscriptContext::TAPSCRIPT, {}};
    for (auto _ : state) benchmark::DoNotOptimize(miniscript::NodeFromScript(s, ctx));
    state.counters["bytes"] = static_cast<double>(s.size());
}
BENCHMARK(MiniscriptDecodeThreshTapscript)->Unit(benchmark::kMillisecond);

void MiniscriptDecodeP2WSH3600(benchmark::State& state)
{
    bench::EnsureKeyContext();
    CKey key;
    key.GenerateNew(true);
    const CPubKey pub = key.DerivePubKey();
    const std::vector<unsigned char> k(pub.begin(), pub.end());
    // An and_v chain of v:pk checks ending in pk, as long as a witness script may be.
    CScript s;
    while (s.size() + 35 + 35 <= 3600) s << k << OP_CHECKSIGVERIFY;
    // The last check is not a VERIFY, because the script must leave its result on the stack. With
    // a compressed key each check takes 35 bytes, and the loop above keeps room for this one: 101
    // checks and this make 3,570 bytes, and one more would pass 3,600.
    s << k << OP_CHECKSIG;
    const BenchContext<CPubKey> ctx{MiniscriptContext::P2WSH, {}};
    for (auto _ : state) benchmark::DoNotOptimize(miniscript::NodeFromScript(s, ctx));
}
BENCHMARK(MiniscriptDecodeP2WSH3600)->Unit(benchmark::kMicrosecond);

// Decodes the script once, then satisfies it in every round.
template <typename Ctx>
void Satisfy(benchmark::State& state, const CScript& s, const Ctx& ctx)
{
    // Must be decoded with the context that later satisfies it, since that fixes the key type and
    // script rules. A null node ends the benchmark before its first round.
    const auto node = miniscript::NodeFromScript(s, ctx);
    if (!node) {
        state.SkipWithError("not a miniscript");
        return;
    }
    for (auto _ : state) {
        const auto input = node->ProduceInput(ctx);
        if (input.satisfy.available != Availability::YES) state.SkipWithError("not satisfied");
        benchmark::DoNotOptimize(input);
    }
}

// thresh(500, sha256(H0), a:sha256(H1), ...) of 1,000 hash locks, every preimage known.
void MiniscriptSatisfyThresh1000(benchmark::State& state)
{
    BenchContext<XOnlyPubKey> ctx{MiniscriptContext::TAPSCRIPT, {}};
    CScript s;
    for (int i = 0; i < 1000; ++i) {
        // Each h must be distinct, or a later map entry would replace an earlier one: i = 300
        // gives first bytes 44 and 1. p does not hash to h, which works because FindPreimage
        // merely looks h up.
        std::vector<unsigned char> h(32, 0), p(32, 0xaa);
        h[0] = i & 0xff;
        h[1] = i >> 8;
        p[0] = h[0];
        p[1] = h[1];
        ctx.preimages[h] = p;
        if (i > 0) s << OP_TOALTSTACK;
        // The decoder knows a hash lock by this exact sequence, size check included. The alt stack
        // holds the running sum meanwhile.
        s << OP_SIZE << 32 << OP_EQUALVERIFY << OP_SHA256 << h << OP_EQUAL;
        if (i > 0) s << OP_FROMALTSTACK << OP_ADD;
    }
    // OP_EQUAL wants a sum of exactly 500, so although every preimage is known, 500 of the
    // children must be dissatisfied.
    s << 500 << OP_EQUAL;
    Satisfy(state, s, ctx);
}
BENCHMARK(MiniscriptSatisfyThresh1000)->Unit(benchmark::kMillisecond);

// multi_a(500, K1, ..., K999), every key signing.
void MiniscriptSatisfyMultiA999(benchmark::State& state)
{
    bench::EnsureKeyContext();
    CScript s;
    // The first check starts the count and each later one adds to it. Every key is distinct here.
    for (int i = 0; i < 999; ++i) s << XKey(i) << (i == 0 ? OP_CHECKSIG : OP_CHECKSIGADD);
    // Exactly 500 of the 999 keys may count, so the other 499 need an empty signature, which adds
    // nothing.
    s << 500 << OP_NUMEQUAL;
    const BenchContext<XOnlyPubKey> ctx{MiniscriptContext::TAPSCRIPT, {}};
    Satisfy(state, s, ctx);
}
BENCHMARK(MiniscriptSatisfyMultiA999)->Unit(benchmark::kMillisecond);

} // namespace
