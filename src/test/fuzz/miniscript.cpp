// Miniscript decoding of witness and tapscript scripts, and satisfaction of
// what decodes. The first byte picks the context and what the satisfier has.
#include <test/fuzz/fuzz.h>

#include <pubkey.h>
#include <script/miniscript.h>
#include <script/script.h>

#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace {

using miniscript::Availability;
using miniscript::MiniscriptContext;

// Signs for keys whose last byte has the chosen parity; knows every
// SHA-256 preimage or none; timelocks pass below a threshold.
template <typename K>
struct FuzzSatisfier {
    using Key = K;
    // Decides the signature size in SignForKey, and MsContext reports it to the miniscript code.
    MiniscriptContext ctx;
    // First input byte. Bit 0 has already picked the context, bit 1 is the key parity that signs,
    // bit 2 grants preimages, and the whole byte scales both timelock thresholds.
    uint8_t choice;

    bool KeyLess(const Key& a, const Key& b) const { return a < b; }
    MiniscriptContext MsContext() const { return ctx; }
    std::vector<unsigned char> KeyToBytes(const Key& k) const { return {k.begin(), k.end()}; }
    std::optional<Key> KeyFromBytes(std::span<const unsigned char> bytes) const
    {
        if constexpr (std::is_same_v<Key, XOnlyPubKey>) {
            if (bytes.size() != XOnlyPubKey::size()) return std::nullopt;
            return XOnlyPubKey{bytes};
        } else {
            const CPubKey key{bytes};
            if (!key.IsValid()) return std::nullopt;
            return key;
        }
    }
    std::optional<Key> KeyFromHash(std::span<const unsigned char> hash) const
    {
        // Any hash stands for a key made from its bytes.
        std::vector<unsigned char> bytes(hash.begin(), hash.end());
        // A 20-byte hash gets twelve zero bytes at its end, so the last byte of such a key is even
        // and SignForKey signs for it only while bit 1 of choice is clear.
        bytes.resize(32);
        if constexpr (std::is_same_v<Key, XOnlyPubKey>) {
            return XOnlyPubKey{std::span<const unsigned char>{bytes}};
        } else {
            bytes.insert(bytes.begin(), 0x02);
            return CPubKey{std::span<const unsigned char>{bytes}};
        }
    }
    Availability SignForKey(const Key& key, std::vector<unsigned char>& sig) const
    {
        // With choice 2 keys ending in an odd byte sign, with choice 0 those ending in an even
        // one. The key must not be empty, as its last byte is read.
        if ((*(key.end() - 1) & 1) != (choice >> 1 & 1)) return Availability::NO;
        // The filler is no real signature. CheckCandidate looks at element counts and sizes, so
        // only the length matters here.
        sig.assign(ctx == MiniscriptContext::P2WSH ? 72 : 64, 0x01);
        return Availability::YES;
    }
    // Choice 0 passes no lock. From choice 30 the threshold is 503316480, above 500000000, so some
    // time-based locks pass as well as heights. The cast keeps the shift out of signed overflow.
    bool CheckAbsoluteLock(uint32_t v) const { return v < (uint32_t{choice} << 24); }
    // The threshold is at most 255 << 8 = 65280, below bit 22, so relative locks counted in time
    // never pass.
    bool CheckRelativeLock(uint32_t v) const { return v < (uint32_t{choice} << 8); }
    Availability Preimage(std::vector<unsigned char>& p) const
    {
        if (!(choice & 4)) return Availability::NO;
        p.assign(32, 0);
        return Availability::YES;
    }
    Availability FindPreimage(miniscript::Fragment, std::span<const unsigned char>, std::vector<unsigned char>& p) const
    {
        return Preimage(p);
    }
};

void CheckCandidate(const miniscript::internal::StackCandidate& c)
{
    if (c.available == Availability::NO) {
        FUZZ_CHECK(c.count == 0 && !c.parts);
        return;
    }
    const auto stack = c.Stack();
    FUZZ_CHECK(stack.size() == c.count);
    size_t size = 0;
    // One byte per element for its length prefix: a 72-byte signature and an empty element make 73
    // + 1 = 74.
    for (const auto& elem : stack) size += elem.size() + 1;
    FUZZ_CHECK(size == c.size);
}

template <typename Key>
bool DecodeAndSatisfy(const CScript& script, MiniscriptContext ctx, uint8_t choice)
{
    const FuzzSatisfier<Key> sat{ctx, choice};
    const auto node = miniscript::NodeFromScript(script, sat);
    // Not an error: most byte strings are no miniscript, and the input then counts as not decoded.
    if (!node) return false;
    FUZZ_CHECK(node->IsValidTopLevel());
    FUZZ_CHECK(node->script_len <= miniscript::MaxScriptSize(ctx));
    const auto input = node->ProduceInput(sat);
    CheckCandidate(input.dissatisfy);
    CheckCandidate(input.satisfy);
    return true;
}

} // namespace

bool fuzz::Miniscript(Input data)
{
    if (data.empty()) return false;
    const CScript script(data.begin() + 1, data.end());
    const uint8_t choice{data[0]};
    // Key type and context must go together. First byte 7, for example, means tapscript, odd keys
    // sign, and preimages are known.
    if (choice & 1) return DecodeAndSatisfy<XOnlyPubKey>(script, MiniscriptContext::TAPSCRIPT, choice);
    return DecodeAndSatisfy<CPubKey>(script, MiniscriptContext::P2WSH, choice);
}

QUENDAL_FUZZ_ENTRY(fuzz::Miniscript)
