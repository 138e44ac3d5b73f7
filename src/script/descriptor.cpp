/*
 * Turns descriptor text such as wsh(multi(2,A,B)) into a tree of objects, writes the tree back as
 * text, expands it into output scripts at a position, and finds a descriptor for a given script.
 * Parsing strips and checks the checksum, then recurses by context; each level returns one
 * descriptor per multipath alternative, and an empty list means nothing was accepted. Expansion
 * derives a node's keys, expands its inner descriptors and hands both to that class's script
 * builder. Inference runs the other way, trying fixed templates before miniscript and ending in
 * addr() or raw() at top level.
 */
#include <script/descriptor.h>

#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <key_io.h>
#include <script/descriptor_keys.h>
#include <script/miniscript.h>
#include <script/script_template.h>
#include <script/taproot_builder.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/spanparsing.h>
#include <util/strencodings.h>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

// ---- checksum ----

namespace {

// Three groups of 32: a change of case moves a letter by a multiple of 32.
constexpr std::string_view INPUT_CHARSET = "0123456789()[],'/*abcdefgh@:$%{}"
                                           "IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~"
                                           "ijklmnopqrstuvwxyzABCDEFGH`#\"\\ ";
constexpr std::string_view CHECKSUM_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Feeds one 5-bit symbol into a 40-bit state. The low 35 bits move up by five, val fills the gap,
// and each set bit among the five that drop off the top mixes in its own constant. val must stay
// below 32, or it would overlap the shifted bits.
uint64_t PolyMod(uint64_t c, int val)
{
    const uint8_t c0 = c >> 35;
    c = ((c & 0x7ffffffffULL) << 5) ^ static_cast<uint64_t>(val);
    if (c0 & 1) c ^= 0xf5dee51989ULL;
    if (c0 & 2) c ^= 0xa9fdca3312ULL;
    if (c0 & 4) c ^= 0x1bab10e32dULL;
    if (c0 & 8) c ^= 0x3706b1677aULL;
    if (c0 & 16) c ^= 0x644d626ffdULL;
    return c;
}

// Maps a byte to its place in INPUT_CHARSET, or to -1 when it is not there. The table is built
// once, on first use, and the largest position, 94, fits int8_t. The casts to unsigned char matter
// where char is signed: a byte of 0x80 or above would otherwise become a negative index.
const std::array<int8_t, 256>& CharPositions()
{
    static const std::array<int8_t, 256> table = [] {
        std::array<int8_t, 256> t;
        t.fill(-1);
        for (size_t i = 0; i < INPUT_CHARSET.size(); ++i) t[static_cast<unsigned char>(INPUT_CHARSET[i])] = static_cast<int8_t>(i);
        return t;
    }();
    return table;
}

// Refers to the same characters without a copy, so the text behind the span must outlive the
// result.
std::string_view View(std::span<const char> sp) { return {sp.data(), sp.size()}; }

} // namespace

// Returns eight characters, or an empty string once a byte outside INPUT_CHARSET turns up, which
// CheckDescriptorChecksum takes as its error signal. Each character feeds the low five bits of its
// position, and its group number (0 to 2) is saved until three of them make one more symbol. For
// "pk(" the positions are 71, 66 and 10, so the symbols are 7, 2, 10 and then (2 * 3 + 2) * 3 + 0
// = 24.
std::string ComputeDescriptorChecksum(std::span<const char> text)
{
    const auto& positions = CharPositions();
    uint64_t c = 1;
    int cls = 0;
    int clscount = 0;
    for (const char ch : text) {
        const int pos = positions[static_cast<unsigned char>(ch)];
        if (pos < 0) return {};
        c = PolyMod(c, pos & 31);
        // Three group numbers in base 3 reach at most 26, so the combined value fits the five bits
        // that PolyMod accepts.
        cls = cls * 3 + (pos >> 5);
        if (++clscount == 3) {
            c = PolyMod(c, cls);
            cls = 0;
            clscount = 0;
        }
    }
    // One or two group numbers are left over when the length is not a multiple of three. Dropping
    // them would leave the case of the last letters unprotected, since case shows only in the
    // group number.
    if (clscount > 0) c = PolyMod(c, cls);
    // Eight zero symbols shift the state by its full 40 bits, so that the last input symbols are
    // mixed in as well before the eight output characters are read.
    for (int j = 0; j < 8; ++j) c = PolyMod(c, 0);
    c ^= 1;
    std::string ret(8, ' ');
    // The first character comes from the top five bits: j = 0 shifts by 35 and j = 7 by 0.
    for (int j = 0; j < 8; ++j) ret[j] = CHECKSUM_CHARSET[(c >> (5 * (7 - j))) & 31];
    return ret;
}

// Verifies an optional '#' suffix and, on success only, narrows sp to the text before it. On
// failure sp keeps its value and error says why. out_checksum may be null; otherwise it receives
// the computed checksum even when the text carried none. With require_checksum unset a missing
// suffix passes, but a wrong one still fails.
bool CheckDescriptorChecksum(std::span<const char>& sp, bool require_checksum, std::string& error,
                             std::string* out_checksum)
{
    const size_t hashes = std::count(sp.begin(), sp.end(), '#');
    // '#' belongs to INPUT_CHARSET, so the checksum computation alone would not reject a second
    // one.
    if (hashes > 1) {
        error = "Multiple '#' symbols";
        return false;
    }
    const size_t at = hashes ? static_cast<size_t>(std::find(sp.begin(), sp.end(), '#') - sp.begin()) : sp.size();
    const std::span<const char> payload = sp.first(at);
    if (!hashes && require_checksum) {
        error = "Missing checksum";
        return false;
    }
    if (hashes) {
        // The '#' itself is not counted: "raw(00)#" followed by eight characters has size 16 and
        // at 7, which gives 16 - 7 - 1 = 8.
        const size_t len = sp.size() - at - 1;
        if (len != 8) {
            error = strprintf("Expected 8 character checksum, not %u characters", len);
            return false;
        }
    }
    // Computed even when there is no suffix to compare with, because this is also the step that
    // catches foreign characters in the payload.
    const std::string checksum = ComputeDescriptorChecksum(payload);
    if (checksum.empty()) {
        error = "Invalid characters in payload";
        return false;
    }
    if (hashes) {
        const std::string_view provided = View(sp.subspan(at + 1));
        if (provided != checksum) {
            error = strprintf("Provided checksum '%s' does not match computed checksum '%s'", provided, checksum);
            return false;
        }
    }
    if (out_checksum) *out_checksum = checksum;
    sp = payload;
    return true;
}

// Gives the checksum for text with or without a suffix; the descriptor itself is not parsed. An
// empty result means a malformed or wrong suffix, or a character outside the charset.
std::string ExtractDescriptorChecksum(std::string_view descriptor)
{
    std::string ret;
    std::string error;
    std::span<const char> sp{descriptor.data(), descriptor.size()};
    if (!CheckDescriptorChecksum(sp, false, error, &ret)) return {};
    return ret;
}

// Expects text without a suffix, made of INPUT_CHARSET characters alone. The result is then in the
// form that CheckDescriptorChecksum accepts.
std::string AppendDescriptorChecksum(const std::string& text)
{
    return text + "#" + ComputeDescriptorChecksum(std::span<const char>{text});
}

// ---- descriptor classes ----

namespace {

using miniscript::MiniscriptContext;
using MsNode = miniscript::Node<uint32_t>;

// Base of the descriptor tree. A node owns its key expressions and its inner descriptors. The base
// does the text, the expansion and the walks over the tree, while a subclass mostly supplies its
// script in BuildScripts and its sizes. A size of nullopt means unknown, and the wrappers pass
// that on instead of guessing.
class DescriptorImpl : public Descriptor
{
protected:
    // The order matters: BuildScripts receives the derived keys in this order, and miniscript
    // trees refer to keys by their index in this list.
    const std::vector<std::unique_ptr<PubkeyProvider>> m_key_exprs;
    const std::string m_fn_name;
    // Not const, unlike its neighbours, because MiniscriptDescriptor fills it in its constructor
    // body.
    std::vector<std::string> m_warning_texts;
    const std::vector<std::unique_ptr<DescriptorImpl>> m_subdescriptor_args;

    // Text that goes before the keys, such as the threshold of multi(). Empty means there is no
    // such argument, and WriteText then writes no comma for it.
    virtual std::string ExtraArgText() const { return {}; }
    // Called by ExpandCommon with one key per entry of m_key_exprs and one script per inner
    // descriptor, in the same order. What a signer needs besides the output script, such as an
    // inner script, goes into out. An empty result means that no script can be made from this
    // input.
    virtual std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript> scripts,
                                              FlatSigningProvider& out) const = 0;

    // A unique_ptr cannot be moved out of an initializer list, hence the push_back. A null sub
    // gives an empty list, not a list holding a null entry.
    static std::vector<std::unique_ptr<DescriptorImpl>> One(std::unique_ptr<DescriptorImpl> sub)
    {
        std::vector<std::unique_ptr<DescriptorImpl>> v;
        if (sub) v.push_back(std::move(sub));
        return v;
    }
    std::vector<std::unique_ptr<PubkeyProvider>> DupKeys() const
    {
        std::vector<std::unique_ptr<PubkeyProvider>> v;
        for (const auto& k : m_key_exprs) v.push_back(k->Duplicate());
        return v;
    }
    std::vector<std::unique_ptr<DescriptorImpl>> DupSubs() const
    {
        std::vector<std::unique_ptr<DescriptorImpl>> v;
        for (const auto& s : m_subdescriptor_args) v.push_back(s->Duplicate());
        return v;
    }

public:
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, std::string name)
        : m_key_exprs{std::move(pubkeys)}, m_fn_name{std::move(name)}
    {
    }
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, std::unique_ptr<DescriptorImpl> script,
                   std::string name)
        : m_key_exprs{std::move(pubkeys)}, m_fn_name{std::move(name)}, m_subdescriptor_args{One(std::move(script))}
    {
    }
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys,
                   std::vector<std::unique_ptr<DescriptorImpl>> scripts, std::string name)
        : m_key_exprs{std::move(pubkeys)}, m_fn_name{std::move(name)}, m_subdescriptor_args{std::move(scripts)}
    {
    }

    // A deep copy. Parsing needs it when one part of an expression has a single form while another
    // part has several multipath alternatives, since each resulting descriptor owns all of its
    // parts.
    virtual std::unique_ptr<DescriptorImpl> Duplicate() const = 0;
    // Size in bytes of what satisfies the script, length bytes included, before any weight factor.
    // Where the argument is used, true counts the larger ECDSA signature, which is one byte
    // longer.
    virtual std::optional<int64_t> MaxSatisfactionBytes(bool) const { return std::nullopt; }

    // True for a node without inner descriptors, because all_of holds on an empty list. addr() and
    // raw() override it, as they know no keys.
    bool CanSolve() const override
    {
        return std::all_of(m_subdescriptor_args.begin(), m_subdescriptor_args.end(), [](const auto& s) { return s->CanSolve(); });
    }
    bool HasRangedKeys() const override
    {
        for (const auto& k : m_key_exprs) {
            if (k->HasRangeWildcard()) return true;
        }
        for (const auto& s : m_subdescriptor_args) {
            if (s->HasRangedKeys()) return true;
        }
        return false;
    }
    bool ProducesSingleScriptType() const override { return true; }
    std::optional<OutputType> OutputTypeOf() const override { return std::nullopt; }
    std::optional<int64_t> ScriptByteSize() const override { return std::nullopt; }
    std::optional<int64_t> MaxWitnessWeight(bool) const override { return std::nullopt; }
    std::optional<int64_t> MaxStackElements() const override { return std::nullopt; }

    // ---- text ----

    virtual bool SubdescriptorArgsText(const SigningProvider* arg, std::string& ret, DescriptorTextMode mode,
                                       const DescriptorCache* cache) const
    {
        // The result has two meanings. In PRIVATE_FORM it tells whether a private key was written,
        // so it starts as false and a part without one does not end the loop. In the other modes
        // it tells whether the text is complete, so the first failure ends the call.
        bool any = mode != DescriptorTextMode::PRIVATE_FORM;
        for (size_t i = 0; i < m_subdescriptor_args.size(); ++i) {
            if (i) ret += ',';
            std::string t;
            const bool ok = m_subdescriptor_args[i]->WriteText(arg, t, mode, cache);
            if (!ok && mode != DescriptorTextMode::PRIVATE_FORM) return false;
            any = any || ok;
            ret += t;
        }
        return any;
    }

    // Writes one key in the wanted form. arg is read only for PRIVATE_FORM and NORMALIZED_FORM and
    // may be null for the others. A missing private key is no failure here: PRIVATE_FORM notes the
    // outcome in any and returns true, so text in which only some keys are private can still be
    // written.
    static bool KeyTextFor(const PubkeyProvider& key, const SigningProvider* arg, std::string& out,
                           DescriptorTextMode mode, const DescriptorCache* cache, bool& any)
    {
        switch (mode) {
        case DescriptorTextMode::PUBLIC_FORM: out = key.KeyText(KeyTextStyle::PLAIN); return true;
        case DescriptorTextMode::COMPAT_FORM: out = key.KeyText(KeyTextStyle::LEGACY); return true;
        case DescriptorTextMode::PRIVATE_FORM: any |= key.PrivateKeyText(*arg, out); return true;
        case DescriptorTextMode::NORMALIZED_FORM: return key.NormalizedKeyText(*arg, out, cache);
        }
        return false;
    }

    // Builds the name, the extra argument, the keys and the inner descriptors in that order. pos
    // counts the arguments written so far and so decides on commas: multi(2,A,B) starts at 1
    // because of its threshold, while sh() stays at 0 and puts no comma before its inner script.
    // In PRIVATE_FORM, false means that no private key was written, though out still gets the
    // whole text; in the other modes false leaves out untouched.
    virtual bool WriteText(const SigningProvider* arg, std::string& out, DescriptorTextMode mode,
                           const DescriptorCache* cache) const
    {
        const std::string extra = ExtraArgText();
        size_t pos = extra.empty() ? 0 : 1;
        std::string ret = m_fn_name + "(" + extra;
        bool any = mode != DescriptorTextMode::PRIVATE_FORM;
        for (const auto& key : m_key_exprs) {
            if (pos++) ret += ',';
            std::string tmp;
            if (!KeyTextFor(*key, arg, tmp, mode, cache, any)) return false;
            ret += tmp;
        }
        std::string sub;
        const bool sub_ok = SubdescriptorArgsText(arg, sub, mode, cache);
        if (!sub_ok && mode != DescriptorTextMode::PRIVATE_FORM) return false;
        any = any || sub_ok;
        // A tr() without leaves has an empty sub, and a comma here would turn tr(K) into tr(K,).
        if (pos && !sub.empty()) ret += ',';
        out = std::move(ret) + std::move(sub) + ")";
        return any;
    }

    // No provider is passed, so only the two modes that can do without one are used.
    std::string ToText(bool compat_format) const final
    {
        std::string ret;
        WriteText(nullptr, ret, compat_format ? DescriptorTextMode::COMPAT_FORM : DescriptorTextMode::PUBLIC_FORM, nullptr);
        return AppendDescriptorChecksum(ret);
    }
    // The checksum covers the text with its private keys, so it is not the one ToText gives for
    // the same descriptor. A false result from WriteText still leaves the text in out.
    bool ToPrivateText(const SigningProvider& arg, std::string& out) const override
    {
        const bool ret = WriteText(&arg, out, DescriptorTextMode::PRIVATE_FORM, nullptr);
        out = AppendDescriptorChecksum(out);
        return ret;
    }
    bool ToNormalizedText(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const final
    {
        const bool ret = WriteText(&arg, out, DescriptorTextMode::NORMALIZED_FORM, cache);
        out = AppendDescriptorChecksum(out);
        return ret;
    }

    // ---- expansion ----

    bool ExpandCommon(int pos, const SigningProvider& arg, const DescriptorCache* read_cache,
                      std::vector<CScript>& output_scripts, FlatSigningProvider& out, DescriptorCache* write_cache) const
    {
        // Keys and inner scripts are first collected in a local provider. If a key or an inner
        // descriptor fails, the call returns false with out and output_scripts as they were. In a
        // nested call, out is the local provider of the parent node.
        FlatSigningProvider subprovider;
        std::vector<CPubKey> pubkeys;
        pubkeys.reserve(m_key_exprs.size());
        for (const auto& p : m_key_exprs) {
            const auto pubkey = p->GetPubKey(pos, arg, subprovider, read_cache, write_cache);
            if (!pubkey) return false;
            pubkeys.push_back(*pubkey);
        }
        std::vector<CScript> subscripts;
        for (const auto& sub : m_subdescriptor_args) {
            std::vector<CScript> outscripts;
            if (!sub->ExpandCommon(pos, arg, read_cache, outscripts, subprovider, write_cache)) return false;
            // Exactly one script per inner descriptor is relied on here. combo(), which gives
            // several, and tr() and rawtr(), which may give none, are accepted by the parser at
            // top level only.
            Assume(outscripts.size() == 1);
            subscripts.push_back(std::move(outscripts.at(0)));
        }
        // Reached only once nothing can fail any more in this node's keys and inner descriptors.
        // BuildScripts then adds this node's own data to the same out.
        out.MergeFrom(std::move(subprovider));
        output_scripts = BuildScripts(pubkeys, subscripts, out);
        return true;
    }
    bool ExpandAt(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts,
                  FlatSigningProvider& out, DescriptorCache* write_cache) const final
    {
        return ExpandCommon(pos, provider, nullptr, output_scripts, out, write_cache);
    }
    // Has no provider to ask, so keys must come from the cache or from what the expression itself
    // holds. If one cannot be derived from these, the call returns false.
    bool ExpandUsingCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts,
                          FlatSigningProvider& out) const final
    {
        return ExpandCommon(pos, DUMMY_SIGNING_PROVIDER, &read_cache, output_scripts, out, nullptr);
    }
    // Adds whatever private keys can be found and does not report the ones that are missing;
    // HasAllPrivateKeys answers that question.
    void ExpandPrivateKeys(int pos, const SigningProvider& provider, FlatSigningProvider& out) const final
    {
        for (const auto& p : m_key_exprs) p->AddPrivateKeys(pos, provider, out);
        for (const auto& sub : m_subdescriptor_args) sub->ExpandPrivateKeys(pos, provider, out);
    }
    // Tries position 0 only. A node with neither keys nor inner descriptors, such as addr(), gives
    // false, where the loops alone would let it through as true.
    bool HasAllPrivateKeys(const SigningProvider& arg) const final
    {
        if (m_key_exprs.empty() && m_subdescriptor_args.empty()) return false;
        for (const auto& sub : m_subdescriptor_args) {
            if (!sub->HasAllPrivateKeys(arg)) return false;
        }
        FlatSigningProvider tmp;
        for (const auto& p : m_key_exprs) {
            // Emptied for each key, or a private key found for an earlier one would hide that this
            // one has none.
            tmp.keys.clear();
            p->AddPrivateKeys(0, arg, tmp);
            if (tmp.keys.empty()) return false;
        }
        return true;
    }
    // Collects into sets, so a key that appears in several places of the tree is listed once.
    void CollectKeys(std::set<CPubKey>& pubkeys, std::set<CExtPubKey>& ext_pubs) const final
    {
        for (const auto& p : m_key_exprs) {
            if (const auto pk = p->RootPubKey()) pubkeys.insert(*pk);
            if (const auto xpub = p->RootExtPubKey()) ext_pubs.insert(*xpub);
        }
        for (const auto& sub : m_subdescriptor_args) sub->CollectKeys(pubkeys, ext_pubs);
    }
    // A node's own warnings come first, then those from below, so a warning about a miniscript
    // deep in a tr() still reaches the top.
    std::vector<std::string> CollectWarnings() const final
    {
        std::vector<std::string> ret = m_warning_texts;
        for (const auto& sub : m_subdescriptor_args) {
            const auto w = sub->CollectWarnings();
            ret.insert(ret.end(), w.begin(), w.end());
        }
        return ret;
    }
    // Calls f on each key expression of the whole tree, with a list of pending nodes instead of
    // recursion. Nodes are taken from the back, so the order is not that of the text and f must
    // not depend on it. The uses below take a maximum, a sum and one shared check result, for
    // which order does not matter.
    template <typename F>
    void VisitKeys(F f) const
    {
        std::vector<const DescriptorImpl*> todo{this};
        while (!todo.empty()) {
            const DescriptorImpl* d = todo.back();
            todo.pop_back();
            for (const auto& p : d->m_key_exprs) f(*p);
            for (const auto& sub : d->m_subdescriptor_args) todo.push_back(sub.get());
        }
    }
    DescriptorCacheCheck CheckCache(const SigningProvider& provider, const DescriptorCache& cache) const final
    {
        DescriptorCacheCheck check;
        VisitKeys([&](const PubkeyProvider& p) { p.CheckCache(provider, cache, check); });
        return check;
    }
    // A tree without keys gives 0, the same as a tree whose only key has index 0.
    uint32_t MaxKeyExprIndex() const final
    {
        uint32_t max = 0;
        VisitKeys([&](const PubkeyProvider& p) { max = std::max(max, p.m_key_expr_index); });
        return max;
    }
    size_t TotalKeyCount() const final
    {
        size_t n = 0;
        VisitKeys([&](const PubkeyProvider& p) { n += p.KeyCount(); });
        return n;
    }
};

// The length of the script-number push of x.
int64_t NumLen(int64_t x) { return static_cast<int64_t>(miniscript::internal::PushLength(x)); }

// Length of the size prefix that Bitcoin puts before variable-length data: 252 takes 1 byte, 253
// takes 3 and 65536 takes 5.
int64_t CompactSizeLen(uint64_t x) { return x < 253 ? 1 : x <= 0xFFFF ? 3 : x <= 0xFFFFFFFF ? 5 : 9; }

// An output known by its address alone. The script can be rebuilt from the address, but no key or
// inner script is known, so the descriptor is not solvable. It has no private form either:
// ToPrivateText returns false and leaves its output argument as it was.
class AddressDescriptor final : public DescriptorImpl
{
    const AddressDestination m_dest;

protected:
    std::string ExtraArgText() const override { return FormatAddress(m_dest); }
    std::vector<CScript> BuildScripts(std::span<const CPubKey>, std::span<const CScript>, FlatSigningProvider&) const override
    {
        return {ScriptForDestination(m_dest)};
    }

public:
    explicit AddressDescriptor(AddressDestination dest) : DescriptorImpl({}, "addr"), m_dest{std::move(dest)} {}
    bool CanSolve() const override { return false; }
    bool ToPrivateText(const SigningProvider&, std::string&) const override { return false; }
    std::optional<OutputType> OutputTypeOf() const override { return OutputTypeOfDestination(m_dest); }
    std::optional<int64_t> ScriptByteSize() const override { return ScriptForDestination(m_dest).size(); }
    std::unique_ptr<DescriptorImpl> Duplicate() const override { return std::make_unique<AddressDescriptor>(m_dest); }
};

// A script given literally as hex. Like addr() it is not solvable and has no private form; its
// output type is taken from the destination that the script converts to.
class RawDescriptor final : public DescriptorImpl
{
    const CScript m_raw_script;

protected:
    std::string ExtraArgText() const override { return BytesToHex(std::span<const uint8_t>{m_raw_script.data(), m_raw_script.size()}); }
    std::vector<CScript> BuildScripts(std::span<const CPubKey>, std::span<const CScript>, FlatSigningProvider&) const override
    {
        return {m_raw_script};
    }

public:
    explicit RawDescriptor(CScript script) : DescriptorImpl({}, "raw"), m_raw_script{std::move(script)} {}
    bool CanSolve() const override { return false; }
    bool ToPrivateText(const SigningProvider&, std::string&) const override { return false; }
    std::optional<OutputType> OutputTypeOf() const override
    {
        AddressDestination dest;
        ScriptToDestination(m_raw_script, dest);
        return OutputTypeOfDestination(dest);
    }
    std::optional<int64_t> ScriptByteSize() const override { return m_raw_script.size(); }
    std::unique_ptr<DescriptorImpl> Duplicate() const override { return std::make_unique<RawDescriptor>(m_raw_script); }
};

// Wraps one key in the list that the base class takes, with push_back for the same reason as in
// One.
std::vector<std::unique_ptr<PubkeyProvider>> Keys(std::unique_ptr<PubkeyProvider> key)
{
    std::vector<std::unique_ptr<PubkeyProvider>> v;
    v.push_back(std::move(key));
    return v;
}

// A key followed by a signature check. Inside tr() the key is written as 32 bytes without its
// parity byte, elsewhere in its full form. m_xonly_key carries that choice from the parser to both
// the script and the sizes, which have to agree.
class PKDescriptor final : public DescriptorImpl
{
    const bool m_xonly_key;

protected:
    std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript>, FlatSigningProvider&) const override
    {
        if (m_xonly_key) {
            const XOnlyPubKey xkey{keys[0]};
            return {CScript() << std::span<const uint8_t>{xkey.begin(), xkey.size()} << OP_CHECKSIG};
        }
        return {BuildPubKeyScript(keys[0])};
    }

public:
    PKDescriptor(std::unique_ptr<PubkeyProvider> prov, bool xonly = false)
        : DescriptorImpl(Keys(std::move(prov)), "pk"), m_xonly_key{xonly}
    {
    }
    std::optional<int64_t> ScriptByteSize() const override
    {
        // With an x-only key the script is a push byte, 32 key bytes and OP_CHECKSIG, 34 in all.
        // Otherwise it is the key's own length plus the same two bytes, so 35 for a compressed
        // key.
        return m_xonly_key ? 34 : static_cast<int64_t>(m_key_exprs.at(0)->PubKeyByteSize()) + 2;
    }
    // One length byte plus the signature: 65 bytes for Schnorr with its sighash byte, 71 or 72 for
    // ECDSA. The bool is added as 0 or 1.
    std::optional<int64_t> MaxSatisfactionBytes(bool use_max_sig) const override { return m_xonly_key ? 66 : 72 + use_max_sig; }
    // Outside the witness each byte weighs four units. The dereference holds because the override
    // above has no nullopt case.
    std::optional<int64_t> MaxWitnessWeight(bool use_max_sig) const override { return 4 * *MaxSatisfactionBytes(use_max_sig); }
    std::optional<int64_t> MaxStackElements() const override { return 1; }
    std::unique_ptr<DescriptorImpl> Duplicate() const override
    {
        return std::make_unique<PKDescriptor>(m_key_exprs.at(0)->Duplicate(), m_xonly_key);
    }
};

class PKHDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript>, FlatSigningProvider&) const override
    {
        return {ScriptForDestination(PKHash(keys[0]))};
    }

public:
    explicit PKHDescriptor(std::unique_ptr<PubkeyProvider> prov) : DescriptorImpl(Keys(std::move(prov)), "pkh") {}
    std::optional<OutputType> OutputTypeOf() const override { return OutputType::LEGACY; }
    // OP_DUP, OP_HASH160, a push byte, 20 hash bytes, OP_EQUALVERIFY and OP_CHECKSIG add up to 25.
    std::optional<int64_t> ScriptByteSize() const override { return 25; }
    // The signature push takes 1 + 71 or 1 + 72 bytes and the key push 1 plus the key length. For
    // a 33-byte key that is 106 or 107 bytes, which the weight below turns into 424 or 428.
    std::optional<int64_t> MaxSatisfactionBytes(bool use_max_sig) const override
    {
        return 73 + use_max_sig + static_cast<int64_t>(m_key_exprs.at(0)->PubKeyByteSize());
    }
    std::optional<int64_t> MaxWitnessWeight(bool use_max_sig) const override { return 4 * *MaxSatisfactionBytes(use_max_sig); }
    std::optional<int64_t> MaxStackElements() const override { return 2; }
    std::unique_ptr<DescriptorImpl> Duplicate() const override { return std::make_unique<PKHDescriptor>(m_key_exprs.at(0)->Duplicate()); }
};

class WPKHDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript>, FlatSigningProvider&) const override
    {
        return {ScriptForDestination(WitnessV0KeyHash(keys[0]))};
    }

public:
    explicit WPKHDescriptor(std::unique_ptr<PubkeyProvider> prov) : DescriptorImpl(Keys(std::move(prov)), "wpkh") {}
    std::optional<OutputType> OutputTypeOf() const override { return OutputType::BECH32; }
    std::optional<int64_t> ScriptByteSize() const override { return 22; }
    // Made up of 1 + 71 for the signature and 1 + 33 for the key, whose length is fixed because
    // this output type takes compressed keys. The bytes lie in the witness, so the weight below
    // equals this count and is not multiplied by four.
    std::optional<int64_t> MaxSatisfactionBytes(bool use_max_sig) const override { return 106 + use_max_sig; }
    std::optional<int64_t> MaxWitnessWeight(bool use_max_sig) const override { return *MaxSatisfactionBytes(use_max_sig); }
    std::optional<int64_t> MaxStackElements() const override { return 2; }
    std::unique_ptr<DescriptorImpl> Duplicate() const override { return std::make_unique<WPKHDescriptor>(m_key_exprs.at(0)->Duplicate()); }
};

// Several scripts for one key: four when the key is compressed, and two otherwise, as the segwit
// forms need a compressed key. It is the one class here whose expansion can give more than one
// script, so the parser does not let it be nested. It leaves the size estimates unknown, since the
// scripts differ in size.
class ComboDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript>, FlatSigningProvider& out) const override
    {
        std::vector<CScript> ret;
        ret.push_back(BuildPubKeyScript(keys[0]));
        ret.push_back(ScriptForDestination(PKHash(keys[0])));
        if (keys[0].IsCompressed()) {
            const CScript p2wpkh = ScriptForDestination(WitnessV0KeyHash(keys[0]));
            const ScriptId id = ScriptIdFromScript(p2wpkh);
            // The P2SH form below pays to the hash of this script, so a signer has to find the
            // script under that id in order to spend the output.
            out.scripts.emplace(id, p2wpkh);
            ret.push_back(p2wpkh);
            ret.push_back(ScriptForDestination(ScriptHash(id)));
        }
        return ret;
    }

public:
    explicit ComboDescriptor(std::unique_ptr<PubkeyProvider> prov) : DescriptorImpl(Keys(std::move(prov)), "combo") {}
    bool ProducesSingleScriptType() const override { return false; }
    std::unique_ptr<DescriptorImpl> Duplicate() const override { return std::make_unique<ComboDescriptor>(m_key_exprs.at(0)->Duplicate()); }
};

class MultisigDescriptor final : public DescriptorImpl
{
    const uint32_t m_required;
    const bool m_sort_keys;

protected:
    std::string ExtraArgText() const override { return strprintf("%i", m_required); }
    std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript>, FlatSigningProvider&) const override
    {
        // Sorts a copy of the derived keys at each expansion. The sorted order can change from one
        // position to the next, while m_key_exprs must keep the order of the text.
        std::vector<CPubKey> sorted(keys.begin(), keys.end());
        if (m_sort_keys) std::sort(sorted.begin(), sorted.end());
        return {BuildMultisigScript(m_required, sorted)};
    }

public:
    MultisigDescriptor(uint32_t threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, bool sorted = false)
        : DescriptorImpl(std::move(providers), sorted ? "sortedmulti" : "multi"), m_required{threshold}, m_sort_keys{sorted}
    {
    }
    // Each key takes a push byte and its own length, and the leading 1 is OP_CHECKMULTISIG. For 2
    // of 3 compressed keys this gives 1 + 1 + 1 + 3 * 34 = 105.
    std::optional<int64_t> ScriptByteSize() const override
    {
        int64_t keys = 0;
        for (const auto& p : m_key_exprs) keys += 1 + static_cast<int64_t>(p->PubKeyByteSize());
        return 1 + NumLen(m_key_exprs.size()) + NumLen(m_required) + keys;
    }
    // The extra byte is the dummy element that OP_CHECKMULTISIG pops in addition to the
    // signatures. A threshold of 2 gives 2 * 72 + 1 = 145, or 147 with the larger signatures.
    std::optional<int64_t> MaxSatisfactionBytes(bool use_max_sig) const override { return (72 + use_max_sig) * int64_t{m_required} + 1; }
    std::optional<int64_t> MaxWitnessWeight(bool use_max_sig) const override { return 4 * *MaxSatisfactionBytes(use_max_sig); }
    std::optional<int64_t> MaxStackElements() const override { return 1 + int64_t{m_required}; }
    std::unique_ptr<DescriptorImpl> Duplicate() const override
    {
        return std::make_unique<MultisigDescriptor>(m_required, DupKeys(), m_sort_keys);
    }
};

// The tapscript counterpart of multi(): the keys are checked one after another and the valid
// signatures are counted, as OP_CHECKMULTISIG is not available there.
class MultiADescriptor final : public DescriptorImpl
{
    const uint32_t m_required;
    const bool m_sort_keys;

protected:
    std::string ExtraArgText() const override { return strprintf("%i", m_required); }
    std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript>, FlatSigningProvider&) const override
    {
        std::vector<XOnlyPubKey> xkeys;
        for (const auto& k : keys) xkeys.emplace_back(k);
        // Sorted in x-only form, after the parity byte is gone, so the order can differ from the
        // one sortedmulti() gets from the full keys.
        if (m_sort_keys) std::sort(xkeys.begin(), xkeys.end());
        CScript ret;
        for (size_t i = 0; i < xkeys.size(); ++i) {
            // The first check leaves 0 or 1 on the stack as the starting count. Each
            // OP_CHECKSIGADD then needs a count to add to, which is why the first key takes the
            // other opcode.
            ret << std::span<const uint8_t>{xkeys[i].begin(), xkeys[i].size()} << (i == 0 ? OP_CHECKSIG : OP_CHECKSIGADD);
        }
        ret.AppendInteger(m_required);
        // The count must equal the threshold, so a signature beyond the required number makes the
        // script fail; the other keys need an empty element instead.
        ret << OP_NUMEQUAL;
        return {ret};
    }

public:
    MultiADescriptor(uint32_t threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, bool sorted = false)
        : DescriptorImpl(std::move(providers), sorted ? "sortedmulti_a" : "multi_a"), m_required{threshold}, m_sort_keys{sorted}
    {
    }
    std::optional<int64_t> ScriptByteSize() const override
    {
        // Each key takes 34 bytes (push byte, 32 bytes, opcode), followed by the threshold and
        // OP_NUMEQUAL. For 2 of 3 this gives 3 * 34 + 1 + 1 = 104.
        return 34 * static_cast<int64_t>(m_key_exprs.size()) + NumLen(m_required) + 1;
    }
    std::optional<int64_t> MaxSatisfactionBytes(bool) const override
    {
        // Each key needs a stack element, an empty one if it does not sign. For 2 of 3, two
        // signatures of 1 + 65 bytes and one empty element of 1 byte make 133, which is 65 * 2 +
        // 3.
        return 65 * int64_t{m_required} + static_cast<int64_t>(m_key_exprs.size());
    }
    std::optional<int64_t> MaxStackElements() const override { return static_cast<int64_t>(m_key_exprs.size()); }
    std::unique_ptr<DescriptorImpl> Duplicate() const override
    {
        return std::make_unique<MultiADescriptor>(m_required, DupKeys(), m_sort_keys);
    }
};

/** sh() and wsh(): one inner script, pushed when spending. */
class WrapperDescriptor : public DescriptorImpl
{
protected:
    /** The inner script's size and most satisfaction bytes, when both are known. */
    std::optional<std::pair<int64_t, int64_t>> InnerSizes(bool use_max_sig) const
    {
        const auto& sub = m_subdescriptor_args.at(0);
        const auto len = sub->ScriptByteSize();
        const auto sat = sub->MaxSatisfactionBytes(use_max_sig);
        if (!len || !sat) return std::nullopt;
        return std::make_pair(*len, *sat);
    }

public:
    WrapperDescriptor(std::unique_ptr<DescriptorImpl> desc, std::string name) : DescriptorImpl({}, std::move(desc), std::move(name)) {}
    // One more than the inner script needs, for the script itself: sh(pkh(K)) takes a signature, a
    // key and the inner script, so 2 + 1 = 3.
    std::optional<int64_t> MaxStackElements() const final
    {
        const auto n = m_subdescriptor_args.at(0)->MaxStackElements();
        if (!n) return std::nullopt;
        return *n + 1;
    }
};

class SHDescriptor final : public WrapperDescriptor
{
protected:
    std::vector<CScript> BuildScripts(std::span<const CPubKey>, std::span<const CScript> scripts, FlatSigningProvider& out) const override
    {
        const ScriptId id = ScriptIdFromScript(scripts[0]);
        // The output shows only a hash, so the inner script is recorded under its id for whoever
        // has to spend it.
        out.scripts.emplace(id, scripts[0]);
        return {ScriptForDestination(ScriptHash(id))};
    }

public:
    explicit SHDescriptor(std::unique_ptr<DescriptorImpl> desc) : WrapperDescriptor(std::move(desc), "sh")
    {
        Assume(m_subdescriptor_args.size() == 1);
    }
    std::optional<OutputType> OutputTypeOf() const override
    {
        Assume(m_subdescriptor_args.size() == 1);
        // wpkh() and wsh() report BECH32, which makes this a P2SH-wrapped segwit output. Any other
        // answer from the inner descriptor, nullopt included, means legacy.
        if (m_subdescriptor_args.at(0)->OutputTypeOf() == OutputType::BECH32) return OutputType::P2SH_SEGWIT;
        return OutputType::LEGACY;
    }
    // OP_HASH160, a push byte, 20 hash bytes and OP_EQUAL.
    std::optional<int64_t> ScriptByteSize() const override { return 23; }
    // Not counting the larger signatures, sh(wpkh(K)) gives 4 * (1 + 22) + 106 = 198, and
    // sh(pkh(K)) with a compressed key gives 4 * (1 + 25) + 4 * 106 = 528.
    std::optional<int64_t> MaxWitnessWeight(bool use_max_sig) const override
    {
        const auto sizes = InnerSizes(use_max_sig);
        if (!sizes) return std::nullopt;
        const auto [len, sat] = *sizes;
        // The inner script is pushed in the input script; its satisfaction lies in the witness for segwit.
        return 4 * (1 + len) + (m_subdescriptor_args.at(0)->OutputTypeOf() == OutputType::BECH32 ? sat : 4 * sat);
    }
    std::unique_ptr<DescriptorImpl> Duplicate() const override
    {
        return std::make_unique<SHDescriptor>(m_subdescriptor_args.at(0)->Duplicate());
    }
};

class WSHDescriptor final : public WrapperDescriptor
{
protected:
    std::vector<CScript> BuildScripts(std::span<const CPubKey>, std::span<const CScript> scripts, FlatSigningProvider& out) const override
    {
        // Stored under the 20-byte script id, although the output commits to a 32-byte hash.
        // TemplateFromScript derives that id from the hash when it looks the script up again.
        out.scripts.emplace(ScriptIdFromScript(scripts[0]), scripts[0]);
        return {ScriptForDestination(WitnessV0ScriptHash(scripts[0]))};
    }

public:
    explicit WSHDescriptor(std::unique_ptr<DescriptorImpl> desc) : WrapperDescriptor(std::move(desc), "wsh") {}
    std::optional<OutputType> OutputTypeOf() const override { return OutputType::BECH32; }
    std::optional<int64_t> ScriptByteSize() const override { return 34; }
    // The witness holds the script with its size prefix as well as the data that satisfies it. A 2
    // of 3 multi() of compressed keys gives 1 + 105 + 145 = 251. Since the script is already
    // counted here, an enclosing sh() adds only the short script that it pushes itself.
    std::optional<int64_t> MaxSatisfactionBytes(bool use_max_sig) const override
    {
        const auto sizes = InnerSizes(use_max_sig);
        if (!sizes) return std::nullopt;
        const auto [len, sat] = *sizes;
        return CompactSizeLen(len) + len + sat;
    }
    std::optional<int64_t> MaxWitnessWeight(bool use_max_sig) const override { return MaxSatisfactionBytes(use_max_sig); }
    std::unique_ptr<DescriptorImpl> Duplicate() const override
    {
        return std::make_unique<WSHDescriptor>(m_subdescriptor_args.at(0)->Duplicate());
    }
};

// An internal key and an optional tree of leaf scripts. The inner descriptors are the leaves from
// left to right, and m_depths holds the depth of each, which is enough to rebuild the tree:
// {A,{B,C}} is kept as A, B, C with depths 1, 2, 2. The two lists must stay equally long and in
// the same order.
class TRDescriptor final : public DescriptorImpl
{
    const std::vector<int> m_depths;

protected:
    std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript> scripts, FlatSigningProvider& out) const override
    {
        TaprootBuilder builder;
        Assume(m_depths.size() == scripts.size());
        for (size_t pos = 0; pos < m_depths.size(); ++pos) {
            // Leaves must go in from left to right, because the depths describe the tree only in
            // that order. 0xc0 is the leaf version of tapscript.
            builder.AddLeaf(m_depths[pos], std::span<const unsigned char>{scripts[pos].data(), scripts[pos].size()}, 0xc0);
        }
        // Both the tree and the key are tested before FinalizeWithKey, which computes the output
        // key from them. An empty list tells that there is no output to pay to.
        if (!builder.IsComplete()) return {};
        Assume(keys.size() == 1);
        const XOnlyPubKey xpk{keys[0]};
        if (!xpk.IsFullyValid()) return {};
        builder.FinalizeWithKey(xpk);
        const WitnessV1Taproot output{builder.OutputKey()};
        // The whole builder is kept under the output key, so that a spender can later find the
        // leaf scripts and their Merkle paths. An entry that is already there is replaced.
        out.tr_trees.insert_or_assign(builder.OutputKey(), builder);
        return {ScriptForDestination(output)};
    }
    bool SubdescriptorArgsText(const SigningProvider* arg, std::string& ret, DescriptorTextMode mode,
                               const DescriptorCache* cache) const override
    {
        // Nothing is written for a tree without leaves, so PRIVATE_FORM has to report that no
        // private key was written.
        if (m_depths.empty()) return mode != DescriptorTextMode::PRIVATE_FORM;
        bool any = mode != DescriptorTextMode::PRIVATE_FORM;
        // path has one entry per level on the way to the current leaf, plus one for the root,
        // which gets no brace. false means that the left side is being written. For depths 1, 2, 2
        // it grows to two entries and writes "{A", then to three and writes ",{B", and after ",C"
        // the two upper entries are true and write "}}", giving {A,{B,C}}. A single leaf of depth
        // 0 has only the root entry and so no braces.
        std::vector<bool> path;
        for (size_t pos = 0; pos < m_depths.size(); ++pos) {
            if (pos) ret += ',';
            while (static_cast<int>(path.size()) <= m_depths[pos]) {
                if (!path.empty()) ret += '{';
                path.push_back(false);
            }
            std::string tmp;
            const bool ok = m_subdescriptor_args[pos]->WriteText(arg, tmp, mode, cache);
            if (!ok && mode != DescriptorTextMode::PRIVATE_FORM) return false;
            any = any || ok;
            ret += tmp;
            // A true entry means that the right side of this branch has just been written, so the
            // branch closes. That may complete the parent's right side too, hence the loop.
            while (!path.empty() && path.back()) {
                if (path.size() > 1) ret += '}';
                path.pop_back();
            }
            if (!path.empty()) path.back() = true;
        }
        return any;
    }

public:
    TRDescriptor(std::unique_ptr<PubkeyProvider> internal_key, std::vector<std::unique_ptr<DescriptorImpl>> descs,
                 std::vector<int> depths)
        : DescriptorImpl(Keys(std::move(internal_key)), std::move(descs), "tr"), m_depths{std::move(depths)}
    {
        Assume(m_subdescriptor_args.size() == m_depths.size());
    }
    std::optional<OutputType> OutputTypeOf() const override { return OutputType::BECH32M; }
    std::optional<int64_t> ScriptByteSize() const override { return 34; }
    // Counts a spend with the internal key alone, which is one length byte and a 65-byte
    // signature. The leaves do not enter into this figure.
    std::optional<int64_t> MaxWitnessWeight(bool) const override { return 1 + 65; }
    std::optional<int64_t> MaxStackElements() const override { return 1; }
    std::unique_ptr<DescriptorImpl> Duplicate() const override
    {
        return std::make_unique<TRDescriptor>(m_key_exprs.at(0)->Duplicate(), DupSubs(), m_depths);
    }
};

// The given key is the output key itself: it is put into the script without a tweak, whereas tr()
// computes the output key from an internal key and a tree. If there is a tree behind the key, this
// descriptor does not know it.
class RawTRDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript>, FlatSigningProvider&) const override
    {
        Assume(keys.size() == 1);
        const XOnlyPubKey xpk{keys[0]};
        if (!xpk.IsFullyValid()) return {};
        return {ScriptForDestination(WitnessV1Taproot(xpk))};
    }

public:
    explicit RawTRDescriptor(std::unique_ptr<PubkeyProvider> key) : DescriptorImpl(Keys(std::move(key)), "rawtr") {}
    std::optional<OutputType> OutputTypeOf() const override { return OutputType::BECH32M; }
    std::optional<int64_t> ScriptByteSize() const override { return 34; }
    std::optional<int64_t> MaxWitnessWeight(bool) const override { return 1 + 65; }
    std::optional<int64_t> MaxStackElements() const override { return 1; }
    std::unique_ptr<DescriptorImpl> Duplicate() const override { return std::make_unique<RawTRDescriptor>(m_key_exprs.at(0)->Duplicate()); }
};

/** Key bytes of a descriptor's miniscript at one expansion. */
class ScriptMaker
{
    // A reference, so the list must outlive this object. BuildScripts keeps it in a local variable
    // for the length of the call.
    const std::vector<CPubKey>& m_keys;
    const MiniscriptContext m_script_ctx;

public:
    ScriptMaker(const std::vector<CPubKey>& keys, MiniscriptContext ctx) : m_keys{keys}, m_script_ctx{ctx} {}
    // key is the index stored in the tree. For tapscript the first of the 33 bytes of a compressed
    // key is dropped, which leaves the 32-byte x-only form.
    std::vector<unsigned char> KeyToBytes(uint32_t key) const
    {
        const CPubKey& pk = m_keys.at(key);
        if (miniscript::IsTapscript(m_script_ctx)) return {pk.begin() + 1, pk.end()};
        return {pk.begin(), pk.end()};
    }
};

// A miniscript inside wsh() or in a leaf of tr(). The tree holds indexes into m_key_exprs and no
// keys, so one tree serves every position. Keys and tree therefore belong together: a copy must
// keep the order of the keys.
class MiniscriptDescriptor final : public DescriptorImpl
{
    const MsNode m_ms_tree;

protected:
    std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript>, FlatSigningProvider& out) const override
    {
        const bool tap = miniscript::IsTapscript(m_ms_tree.script_ctx);
        for (const CPubKey& pk : keys) {
            if (tap) {
                const XOnlyPubKey xpk{pk};
                Hash160Hasher h;
                h.Write(xpk.begin(), xpk.size());
                CKeyID id;
                h.Finalize(std::span<unsigned char>{id.begin(), id.size()});
                // Tapscript names a key by the hash of its 32-byte form, so the key is stored
                // under that hash and not under the usual id. KeyParser::KeyFromHash depends on
                // such entries to decode a script that holds only a key hash.
                out.pubkeys.emplace(id, pk);
            } else {
                out.pubkeys.emplace(pk.GetID(), pk);
            }
        }
        const std::vector<CPubKey> key_list(keys.begin(), keys.end());
        return {m_ms_tree.ToScript(ScriptMaker(key_list, m_ms_tree.script_ctx))};
    }

public:
    MiniscriptDescriptor(std::vector<std::unique_ptr<PubkeyProvider>> providers, MsNode node)
        : DescriptorImpl(std::move(providers), "?"), m_ms_tree{std::move(node)}
    {
        // Unsafe relative locks: above 65535 blocks or 65535 * 512 seconds.
        std::vector<const MsNode*> todo{&m_ms_tree};
        while (!todo.empty()) {
            const MsNode* n = todo.back();
            todo.pop_back();
            // Bit 0x400000 chooses time units over blocks and is masked out before the range test.
            // older(65535) passes, older(65536) gives the warning on height, and older(4259840),
            // which is 0x400000 + 65536, gives the one on time.
            if (n->fragment == miniscript::Fragment::OLDER && (n->k & ~0x400000U) > 0xffff) {
                if (n->k & 0x400000U) {
                    m_warning_texts.push_back(strprintf("time-based relative locktime: older(%u) > (65535 * 512) seconds is unsafe", n->k));
                } else {
                    m_warning_texts.push_back(strprintf("height-based relative locktime: older(%u) > 65535 blocks is unsafe", n->k));
                }
            }
            for (const auto& sub : n->subs) todo.push_back(&sub);
        }
    }
    // Replaces the base version entirely, since the tree writes its own function names; the "?"
    // given to the constructor does not reach the text. out changes only if the tree could be
    // written.
    bool WriteText(const SigningProvider* arg, std::string& out, DescriptorTextMode mode,
                   const DescriptorCache* cache) const override
    {
        bool has_priv_key = false;
        const auto res = m_ms_tree.ToString(KeyTextWriter(arg, m_key_exprs, mode, cache), has_priv_key);
        if (res) out = *res;
        if (mode == DescriptorTextMode::PRIVATE_FORM) return has_priv_key;
        return res.has_value();
    }
    bool CanSolve() const override { return true; }
    std::optional<int64_t> ScriptByteSize() const override { return static_cast<int64_t>(m_ms_tree.ScriptSize()); }
    // The tree gives a single figure, so the argument for the signature size has no effect here.
    std::optional<int64_t> MaxSatisfactionBytes(bool) const override
    {
        const auto w = m_ms_tree.WitnessBytes();
        if (!w) return std::nullopt;
        return *w;
    }
    std::optional<int64_t> MaxStackElements() const override
    {
        const auto n = m_ms_tree.StackItems();
        if (!n) return std::nullopt;
        return *n;
    }
    std::unique_ptr<DescriptorImpl> Duplicate() const override
    {
        return std::make_unique<MiniscriptDescriptor>(DupKeys(), m_ms_tree.CopyTree());
    }
};

// ---- miniscript key context ----

/** Connects the miniscript reader and decoder to the descriptor's key
 *  expressions. Reading and decoding add keys through a const interface,
 *  hence the mutable members. */
class KeyParser
{
public:
    using Key = uint32_t;

    // Reading text needs out and decoding a script needs in; the callers pass null for the other
    // one, and each method that adds a key assumes its own. key_exp_index is kept by reference, so
    // that numbering goes on with the caller's other keys, and it must outlive this object.
    KeyParser(FlatSigningProvider* out, const SigningProvider* in, MiniscriptContext ctx, uint32_t& key_exp_index)
        : m_out{out}, m_in{in}, m_script_ctx{ctx}, m_next_key_index{key_exp_index}
    {
    }

    MiniscriptContext MsContext() const { return m_script_ctx; }

    ParseScriptContext DescriptorContext() const
    {
        return miniscript::IsTapscript(m_script_ctx) ? ParseScriptContext::INSIDE_TR : ParseScriptContext::INSIDE_WSH;
    }

    // Returns the index at which the new key is stored. On failure nothing is added to m_keys, and
    // the reason stays in m_key_error, where ParseMiniscript looks for it after the parse.
    std::optional<Key> ParseKeyText(std::span<const char> text) const
    {
        Assume(m_out);
        const Key key = static_cast<Key>(m_keys.size());
        auto pk = ParseKeyExpression(m_next_key_index, text, DescriptorContext(), *m_out, m_key_error);
        if (pk.empty()) return std::nullopt;
        m_keys.push_back(std::move(pk));
        return key;
    }

    std::optional<std::string> KeyText(const Key& key, bool&) const { return Alternative(key).KeyText(); }

    /** Orders keys by their public key at position 0 of the alternative in
     *  use; keys that need private keys to derive, by root and path. */
    bool KeyLess(const Key& a, const Key& b) const
    {
        // Both references can be held at once because inserting into a std::map does not move the
        // entries it already has.
        const auto& ka = KeyAtZero(a);
        const auto& kb = KeyAtZero(b);
        if (ka && kb) return *ka < *kb;
        // When only one of the two could be derived, the one that could not sorts first. A fixed
        // choice is needed to keep the order consistent.
        if (ka || kb) return !ka;
        return Alternative(a).UnderivedIdentity() < Alternative(b).UnderivedIdentity();
    }

    /** The key at position 0 of the alternative in use, derived once: the
     *  duplicate check compares each key many times. */
    const std::optional<CPubKey>& KeyAtZero(const Key& key) const
    {
        // The alternative is part of the map key, so a change of m_alternative cannot bring back a
        // key derived for another one. A failed derivation is stored too, as an empty optional,
        // and is not tried again.
        const auto [it, added] = m_derived.try_emplace({key, m_alternative});
        if (added) {
            FlatSigningProvider dummy;
            it->second = Alternative(key).GetPubKey(0, dummy, dummy);
        }
        return it->second;
    }

    // Adds a key found in a script. The length is tested first, as an x-only key needs exactly 32
    // bytes. m_keys grows only on success, so the indexes handed out have no gaps.
    std::optional<Key> KeyFromBytes(std::span<const unsigned char> bytes) const
    {
        Assume(m_in);
        const Key key = static_cast<Key>(m_keys.size());
        std::unique_ptr<PubkeyProvider> pk;
        if (miniscript::IsTapscript(m_script_ctx)) {
            if (bytes.size() != 32) return std::nullopt;
            pk = KeyExprFromXOnly(XOnlyPubKey{bytes}, ParseScriptContext::INSIDE_TR, *m_in);
        } else {
            const CPubKey pubkey{bytes};
            if (!pubkey.IsValid()) return std::nullopt;
            pk = KeyExprFromPubKey(pubkey, ParseScriptContext::INSIDE_WSH, *m_in);
        }
        if (!pk) return std::nullopt;
        m_keys.emplace_back();
        m_keys.back().push_back(std::move(pk));
        return key;
    }

    // A script that holds only a key's hash can be decoded only if the provider knows the key. In
    // tapscript the hash is that of the 32-byte form, under which
    // MiniscriptDescriptor::BuildScripts records its keys.
    std::optional<Key> KeyFromHash(std::span<const unsigned char> bytes) const
    {
        Assume(bytes.size() == 20);
        Assume(m_in);
        CKeyID keyid{Blob160{bytes}};
        CPubKey pubkey;
        if (!m_in->LookupPubKey(keyid, pubkey)) return std::nullopt;
        auto pk = KeyExprFromPubKey(pubkey, DescriptorContext(), *m_in);
        if (!pk) return std::nullopt;
        const Key key = static_cast<Key>(m_keys.size());
        m_keys.emplace_back();
        m_keys.back().push_back(std::move(pk));
        return key;
    }

    // A key without multipath has one entry, which stands for each alternative. Until AlignKeys
    // has run the lists may differ in length, so m_alternative cannot be used on such a list
    // directly.
    const PubkeyProvider& Alternative(const Key& key) const
    {
        const auto& list = m_keys.at(key);
        return *list.at(list.size() == 1 ? 0 : m_alternative);
    }

    // The outer index is the key number used in the tree, the inner one the multipath alternative.
    mutable std::vector<std::vector<std::unique_ptr<PubkeyProvider>>> m_keys;
    mutable std::string m_key_error;
    /** The multipath alternative KeyLess compares and KeyText writes. */
    size_t m_alternative{0};

private:
    mutable std::map<std::pair<Key, size_t>, std::optional<CPubKey>> m_derived;
    FlatSigningProvider* m_out;
    const SigningProvider* m_in;
    const MiniscriptContext m_script_ctx;
    uint32_t& m_next_key_index;
};

// ---- descriptor parser ----

using DescList = std::vector<std::unique_ptr<DescriptorImpl>>;

std::string LeftoverError(std::span<const char> rest)
{
    return strprintf("Unexpected text '%s' after the expression", View(rest));
}

// On success each list has count entries, so the i-th descriptor can take the i-th entry of every
// list.
bool AlignKeys(std::vector<ProviderList>& lists, size_t& count)
{
    count = 1;
    return AlignAlternatives(lists, count, [](const auto& p) { return p->Duplicate(); });
}

// Names the first subexpression at fault, or the whole expression if there is none. The tests run
// in a fixed order and the first property that fails gives the message. A node that is sane comes
// here only because it has no known witness size, which leads to the last line.
std::string InsaneText(const MsNode& node, const KeyParser& parser)
{
    const MsNode* sub = node.FirstInsaneSub();
    const MsNode& bad = sub ? *sub : node;
    std::string ret = *bad.ToString(parser);
    if (!bad.IsValid()) return ret + " is invalid";
    if (!node.Sane()) {
        ret += " is not sane";
        if (!bad.NonMalleable()) return ret + ": malleable witnesses exist";
        // Only the script as a whole has to require a signature. A part that does without one is
        // normal, so it is not blamed for this.
        if (&bad == &node && !bad.RequiresSignature()) return ret + ": witnesses without signature exist";
        if (!bad.NoTimelockMix()) return ret + ": contains mixes of timelocks expressed in blocks and seconds";
        if (!bad.NoDuplicateKeys()) return ret + ": contains duplicate public keys";
        if (!bad.SatisfactionsFit()) return ret + ": needs witnesses that may exceed resource limits";
        return ret;
    }
    return ret + " is not satisfiable";
}

// Declared ahead because the two functions call each other: ParseTr reads its leaves with
// ParseScript, and ParseScript passes tr() on to ParseTr.
DescList ParseScript(uint32_t& key_exp_index, std::span<const char>& sp, ParseScriptContext ctx,
                     FlatSigningProvider& out, std::string& error);

// Reads the text between the parentheses, a threshold and then keys, and returns one descriptor
// per multipath alternative. The limits are tested after all keys have been read, so multi(1)
// without a key fails on the number of keys and not on its threshold.
DescList ParseMulti(uint32_t& key_exp_index, std::span<const char> expr, ParseScriptContext ctx,
                    FlatSigningProvider& out, std::string& error, bool multi_a, bool sorted)
{
    const auto threshold_text = util::ConsumeExpression(expr);
    const auto thres = ParseIntegerExact<uint32_t>(View(threshold_text));
    if (!thres) {
        error = strprintf("Multi threshold '%s' is not valid", View(threshold_text));
        return {};
    }
    std::vector<ProviderList> providers;
    size_t script_size = 0;
    while (!expr.empty()) {
        if (expr[0] != ',') {
            error = strprintf("Multi: expected ',', got '%c'", expr[0]);
            return {};
        }
        expr = expr.subspan(1);
        const auto arg = util::ConsumeExpression(expr);
        auto pks = ParseKeyExpression(key_exp_index, arg, ctx, out, error);
        if (pks.empty()) {
            error = strprintf("Multi: %s", error);
            return {};
        }
        // The first alternative stands for the others in the size count. The 1 is the push byte
        // before the key.
        script_size += pks[0]->PubKeyByteSize() + 1;
        providers.push_back(std::move(pks));
    }
    const size_t n = providers.size();
    if (!multi_a && (n == 0 || n > 20)) {
        error = strprintf("Cannot have %u keys in multisig; must have between 1 and %d keys, inclusive", n, 20);
        return {};
    }
    if (multi_a && (n == 0 || n > miniscript::MAX_PUBKEYS_PER_MULTI_A)) {
        error = strprintf("Cannot have %u keys in multi_a; must have between 1 and %d keys, inclusive", n,
                          miniscript::MAX_PUBKEYS_PER_MULTI_A);
        return {};
    }
    if (*thres < 1) {
        error = strprintf("Multisig threshold cannot be %d, must be at least 1", *thres);
        return {};
    }
    if (*thres > n) {
        error = strprintf("Multisig threshold cannot be larger than the number of keys; threshold is %d but only %u keys specified",
                          *thres, n);
        return {};
    }
    if (ctx == ParseScriptContext::TOP_LEVEL && n > 3) {
        error = strprintf("Cannot have %u pubkeys in bare multisig; only at most 3 pubkeys", n);
        return {};
    }
    // The 3 covers the threshold, the key count and OP_CHECKMULTISIG. With compressed keys, 15 fit
    // (15 * 34 + 3 = 513) and 16 do not (547). The limit applies because the script is pushed as
    // one stack element when spending, and 520 bytes is the most such an element may have.
    if (ctx == ParseScriptContext::INSIDE_SH && script_size + 3 > 520) {
        error = strprintf("P2SH script is too large, %d bytes is larger than %d bytes", script_size + 3, 520);
        return {};
    }
    size_t count = 0;
    if (!AlignKeys(providers, count)) {
        error = "multi(): Multipath derivation paths have mismatched lengths";
        return {};
    }
    DescList ret;
    for (size_t i = 0; i < count; ++i) {
        std::vector<std::unique_ptr<PubkeyProvider>> keys;
        // Each slot is moved from exactly once, as every alternative goes to a descriptor of its
        // own.
        for (auto& p : providers) keys.push_back(std::move(p[i]));
        if (multi_a) {
            ret.push_back(std::make_unique<MultiADescriptor>(*thres, std::move(keys), sorted));
        } else {
            ret.push_back(std::make_unique<MultisigDescriptor>(*thres, std::move(keys), sorted));
        }
    }
    return ret;
}

// Reads the internal key and, after a comma, an optional tree of leaves. The leaves are gathered
// as one list of alternatives per leaf and turned round at the end into one list of leaves per
// resulting descriptor.
DescList ParseTr(uint32_t& key_exp_index, std::span<const char> expr, FlatSigningProvider& out, std::string& error)
{
    auto arg = util::ConsumeExpression(expr);
    auto internal_keys = ParseKeyExpression(key_exp_index, arg, ParseScriptContext::INSIDE_TR, out, error);
    if (internal_keys.empty()) {
        error = strprintf("tr(): %s", error);
        return {};
    }
    size_t max_alts = internal_keys.size();
    std::vector<DescList> subscripts;
    std::vector<int> depths;
    if (!expr.empty()) {
        if (expr[0] != ',') {
            error = strprintf("tr: expected ',', got '%c'", expr[0]);
            return {};
        }
        expr = expr.subspan(1);
        // One entry for each open '{', false while its left side is read and true for its right
        // side. For {A,{B,C}} there are 1, 2 and 2 entries when A, B and C are read, and these
        // become the depths. After C both entries are true, so two '}' are consumed, the list is
        // empty and the loop ends. A single leaf without braces gets depth 0.
        std::vector<bool> branches;
        do {
            while (util::ConsumeLiteral("{", expr)) {
                branches.push_back(false);
                // Taproot allows at most 128 steps from a leaf to the root, so a deeper leaf could
                // not be spent.
                if (branches.size() > 128) {
                    error = strprintf("tr() supports at most %i nesting levels", 128);
                    return {};
                }
            }
            auto leaf_text = util::ConsumeExpression(expr);
            auto leaf = ParseScript(key_exp_index, leaf_text, ParseScriptContext::INSIDE_TR, out, error);
            if (leaf.empty()) return {};
            // The leaf text was already cut out as one expression, so anything that ParseScript
            // leaves over is stray text behind a complete script.
            if (!leaf_text.empty()) {
                error = LeftoverError(leaf_text);
                return {};
            }
            // Ends up as the longest list among the internal key and the leaves; the lists with a
            // single alternative are brought up to that length below.
            max_alts = std::max(max_alts, leaf.size());
            subscripts.push_back(std::move(leaf));
            depths.push_back(static_cast<int>(branches.size()));
            while (!branches.empty() && branches.back()) {
                if (!util::ConsumeLiteral("}", expr)) {
                    error = "tr(): expected '}' after script expression";
                    return {};
                }
                branches.pop_back();
            }
            if (!branches.empty()) {
                if (!util::ConsumeLiteral(",", expr)) {
                    error = "tr(): expected ',' after script expression";
                    return {};
                }
                branches.back() = true;
            }
        } while (!branches.empty());
        if (!expr.empty()) {
            error = "tr(): expected ')' after script expression";
            return {};
        }
    }
    Assume(TaprootBuilder::ValidDepths(depths));
    if (!AlignAlternatives(subscripts, max_alts, [](const auto& d) { return d->Duplicate(); })) {
        error = "tr(): Multipath subscripts have mismatched lengths";
        return {};
    }
    // A single internal key is paired with each set of leaves: tr(K,pk(L/<0;1>)) gives two
    // descriptors that both use K. Two internal keys against three alternatives of a leaf have no
    // clear pairing and are refused.
    if (internal_keys.size() == 1) {
        while (internal_keys.size() < max_alts) internal_keys.push_back(internal_keys.front()->Duplicate());
    } else if (internal_keys.size() != max_alts) {
        error = "tr(): Multipath internal key mismatches multipath subscripts lengths";
        return {};
    }
    DescList ret;
    for (size_t i = 0; i < max_alts; ++i) {
        DescList leaves;
        for (auto& leaf : subscripts) leaves.push_back(std::move(leaf[i]));
        ret.push_back(std::make_unique<TRDescriptor>(std::move(internal_keys[i]), std::move(leaves), depths));
    }
    return ret;
}

/** Miniscript in wsh() or a tr() leaf. Empty with no error when the text is no miniscript. */
DescList ParseMiniscript(uint32_t& key_exp_index, std::span<const char> expr, ParseScriptContext ctx,
                         FlatSigningProvider& out, std::string& error)
{
    // Text outside wsh() is read as tapscript even where no miniscript is allowed. If it turns out
    // to be miniscript, the context test below can then give a more exact error than an unknown
    // function name.
    const auto ms_ctx = ctx == ParseScriptContext::INSIDE_WSH ? MiniscriptContext::P2WSH : MiniscriptContext::TAPSCRIPT;
    KeyParser parser(&out, nullptr, ms_ctx, key_exp_index);
    auto node = miniscript::internal::Parse<uint32_t>(expr, parser);
    // Tested before the node, because a bad key can leave no node at all, and the caller would
    // then take the text for something other than miniscript.
    if (!parser.m_key_error.empty()) {
        error = std::move(parser.m_key_error);
        return {};
    }
    if (!node) return {};
    if (ctx != ParseScriptContext::INSIDE_WSH && ctx != ParseScriptContext::INSIDE_TR) {
        error = "Miniscript expressions can only be used in wsh or tr.";
        return {};
    }
    if (!node->Sane() || !node->WitnessBytes()) {
        error = InsaneText(*node, parser);
        return {};
    }
    // A sane script requires a signature, so it names at least one key.
    CHECK_NONFATAL(!parser.m_keys.empty());
    size_t count = 0;
    if (!AlignKeys(parser.m_keys, count)) {
        error = "Miniscript: Multipath derivation paths have mismatched lengths";
        return {};
    }
    // Every alternative must hold distinct keys, not only the first.
    for (size_t i = 1; i < count; ++i) {
        parser.m_alternative = i;
        // With m_alternative set to i, KeyLess compares the i-th keys. Take A/<0;1> and A/<2;1> in
        // one script: alternative 0 uses A/0 and A/2, which differ, but alternative 1 uses A/1
        // twice and is refused.
        const MsNode copy = node->CopyTree();
        copy.DuplicateKeyCheck(parser);
        if (!copy.Sane()) {
            error = InsaneText(copy, parser);
            return {};
        }
    }
    DescList ret;
    for (size_t i = 0; i < count; ++i) {
        std::vector<std::unique_ptr<PubkeyProvider>> keys;
        for (auto& k : parser.m_keys) keys.push_back(std::move(k.at(i)));
        // The keys are moved out but the tree is copied, as all alternatives share the same tree
        // of key indexes.
        ret.push_back(std::make_unique<MiniscriptDescriptor>(std::move(keys), node->CopyTree()));
    }
    return ret;
}

// Makes one descriptor of type D per multipath alternative of a single key. An empty list, which
// means that the key could not be parsed, gives an empty result and so passes the failure on. Only
// PKDescriptor takes the second argument, hence the choice at compile time.
template <typename D>
DescList OneKeyEach(ProviderList keys, bool xonly = false)
{
    DescList ret;
    for (auto& k : keys) {
        if constexpr (std::is_same_v<D, PKDescriptor>) {
            ret.push_back(std::make_unique<PKDescriptor>(std::move(k), xonly));
        } else {
            ret.push_back(std::make_unique<D>(std::move(k)));
        }
    }
    return ret;
}

DescList ParseScript(uint32_t& key_exp_index, std::span<const char>& sp, ParseScriptContext ctx,
                     FlatSigningProvider& out, std::string& error)
{
    using util::ConsumeCall;
    // Takes one expression off the front of sp and leaves the rest there. The caller has to look
    // at that rest, as only it knows whether more text may follow.
    const auto expr_all = util::ConsumeExpression(sp);
    std::span<const char> expr = expr_all;
    // Reads everything left in expr as one key and puts the function's name before the key
    // parser's message, so error is set whenever the list is empty.
    const auto key_arg = [&](ParseScriptContext key_ctx, const char* prefix) -> ProviderList {
        auto keys = ParseKeyExpression(key_exp_index, expr, key_ctx, out, error);
        if (keys.empty()) error = strprintf("%s%s", prefix, error);
        return keys;
    };
    const bool top = ctx == ParseScriptContext::TOP_LEVEL;
    if (ConsumeCall("pk", expr)) {
        auto keys = key_arg(ctx, "pk(): ");
        return OneKeyEach<PKDescriptor>(std::move(keys), ctx == ParseScriptContext::INSIDE_TR);
    }
    // In a leaf of tr() this test fails on purpose of the context, and pkh() goes on to the
    // miniscript parser at the end.
    if ((top || ctx == ParseScriptContext::INSIDE_SH || ctx == ParseScriptContext::INSIDE_WSH) && ConsumeCall("pkh", expr)) {
        return OneKeyEach<PKHDescriptor>(key_arg(ctx, "pkh(): "));
    }
    if (ConsumeCall("combo", expr)) {
        if (!top) {
            error = "Can only have combo() at top level";
            return {};
        }
        return OneKeyEach<ComboDescriptor>(key_arg(ctx, "combo(): "));
    }
    // A successful ConsumeCall has already cut the name off expr, so each later test runs only if
    // the earlier ones failed.
    const bool multi = ConsumeCall("multi", expr);
    const bool sortedmulti = !multi && ConsumeCall("sortedmulti", expr);
    const bool multi_a = !multi && !sortedmulti && ConsumeCall("multi_a", expr);
    const bool sortedmulti_a = !multi && !sortedmulti && !multi_a && ConsumeCall("sortedmulti_a", expr);
    if (multi || sortedmulti) {
        if (!top && ctx != ParseScriptContext::INSIDE_SH && ctx != ParseScriptContext::INSIDE_WSH) {
            error = "Can only have multi/sortedmulti at top level, in sh(), or in wsh()";
            return {};
        }
        return ParseMulti(key_exp_index, expr, ctx, out, error, false, sortedmulti);
    }
    if (multi_a || sortedmulti_a) {
        if (ctx != ParseScriptContext::INSIDE_TR) {
            error = "Can only have multi_a/sortedmulti_a inside tr()";
            return {};
        }
        return ParseMulti(key_exp_index, expr, ctx, out, error, true, sortedmulti_a);
    }
    if (ConsumeCall("wpkh", expr)) {
        if (!top && ctx != ParseScriptContext::INSIDE_SH) {
            error = "Can only have wpkh() at top level or inside sh()";
            return {};
        }
        // The key is read in a context of its own, so the same key rules hold for wpkh() at top
        // level and inside sh().
        return OneKeyEach<WPKHDescriptor>(key_arg(ParseScriptContext::INSIDE_WPKH, "wpkh(): "));
    }
    const bool is_sh = ConsumeCall("sh", expr);
    const bool is_wsh = !is_sh && ConsumeCall("wsh", expr);
    if (is_sh || is_wsh) {
        if (is_sh && !top) {
            error = "Can only have sh() at top level";
            return {};
        }
        if (is_wsh && !top && ctx != ParseScriptContext::INSIDE_SH) {
            error = "Can only have wsh() at top level or inside sh()";
            return {};
        }
        // expr now holds only the text between the parentheses. What ParseScript leaves in it is
        // therefore text behind the inner script, as the x in wsh(pk(A)x), and is refused below.
        auto inner = ParseScript(key_exp_index, expr, is_sh ? ParseScriptContext::INSIDE_SH : ParseScriptContext::INSIDE_WSH,
                                 out, error);
        if (inner.empty()) return {};
        if (!expr.empty()) {
            error = LeftoverError(expr);
            return {};
        }
        DescList ret;
        for (auto& d : inner) {
            if (is_sh) {
                ret.push_back(std::make_unique<SHDescriptor>(std::move(d)));
            } else {
                ret.push_back(std::make_unique<WSHDescriptor>(std::move(d)));
            }
        }
        return ret;
    }
    if (ConsumeCall("addr", expr)) {
        if (!top) {
            error = "Can only have addr() at top level";
            return {};
        }
        AddressDestination dest = ParseAddress(View(expr));
        if (!IsValidDestination(dest)) {
            error = "Address is not valid";
            return {};
        }
        DescList ret;
        ret.push_back(std::make_unique<AddressDescriptor>(std::move(dest)));
        return ret;
    }
    if (ConsumeCall("tr", expr)) {
        if (!top) {
            error = "Can only have tr at top level";
            return {};
        }
        return ParseTr(key_exp_index, expr, out, error);
    }
    if (ConsumeCall("rawtr", expr)) {
        if (!top) {
            error = "Can only have rawtr at top level";
            return {};
        }
        // The key is split off first, so that a second argument is reported as one too many and
        // does not show up as part of a bad key.
        const auto arg = util::ConsumeExpression(expr);
        if (!expr.empty()) {
            error = "rawtr(): only one key expected.";
            return {};
        }
        auto keys = ParseKeyExpression(key_exp_index, arg, ParseScriptContext::INSIDE_TR, out, error);
        if (keys.empty()) {
            error = strprintf("rawtr(): %s", error);
            return {};
        }
        return OneKeyEach<RawTRDescriptor>(std::move(keys));
    }
    if (ConsumeCall("raw", expr)) {
        if (!top) {
            error = "Can only have raw() at top level";
            return {};
        }
        const std::string_view hex = View(expr);
        if (!IsHexString(hex)) {
            error = "Raw script is not hex";
            return {};
        }
        // The dereference relies on the hex test just above.
        const auto bytes = *TryParseHexBytes(hex);
        DescList ret;
        ret.push_back(std::make_unique<RawDescriptor>(CScript(bytes.begin(), bytes.end())));
        return ret;
    }
    // Works on expr_all, the expression as it came in, because the miniscript parser has to see
    // the function name as well.
    auto ms = ParseMiniscript(key_exp_index, expr_all, ctx, out, error);
    // An empty list with an empty error means that the text is no miniscript either, and only then
    // is a general message written. This works only if error was empty when parsing began.
    if (!ms.empty() || !error.empty()) return ms;
    if (ctx == ParseScriptContext::INSIDE_SH) {
        error = "A function is needed within P2SH";
    } else if (ctx == ParseScriptContext::INSIDE_WSH) {
        error = "A function is needed within P2WSH";
    } else {
        error = strprintf("'%s' is not a valid descriptor function", View(expr_all));
    }
    return {};
}

} // namespace

// Entry point for text. Returns several descriptors when a key has multipath alternatives, in the
// order of those alternatives, and an empty list with the reason in error on failure. Keys met on
// the way may already have been added to out when a later part fails.
std::vector<std::unique_ptr<Descriptor>> ParseDescriptorString(std::string_view descriptor, FlatSigningProvider& out,
                                                               std::string& error, bool require_checksum)
{
    std::span<const char> sp{descriptor.data(), descriptor.size()};
    if (!CheckDescriptorChecksum(sp, require_checksum, error)) return {};
    // One counter for the whole text, passed by reference through every level, so that numbering
    // runs on across nested expressions.
    uint32_t key_exp_index = 0;
    auto parsed = ParseScript(key_exp_index, sp, ParseScriptContext::TOP_LEVEL, out, error);
    if (parsed.empty()) return {};
    if (!sp.empty()) {
        error = LeftoverError(sp);
        return {};
    }
    std::vector<std::unique_ptr<Descriptor>> ret;
    for (auto& d : parsed) ret.push_back(std::move(d));
    return ret;
}

// A single SHA-256 over the compatibility form of the text, checksum included. The id depends on
// every character of that form, so a change in how it is written gives the same descriptor a
// different id.
uint256 DescriptorHashId(const Descriptor& desc)
{
    const std::string text = desc.ToText(true);
    uint256 id;
    SHA256Hasher().Write(reinterpret_cast<const unsigned char*>(text.data()), text.size()).Finalize(id.data());
    return id;
}

// ---- inference ----

namespace {

// Returns null when the script does not have this form, and the caller then goes on with other
// forms. The result is the unsorted variant, which keeps the order found in the script.
std::unique_ptr<DescriptorImpl> MultiAFromScript(const CScript& script, ParseScriptContext ctx,
                                                 const SigningProvider& provider)
{
    const auto match = MatchMultiAScript(script);
    if (!match) return nullptr;
    std::vector<std::unique_ptr<PubkeyProvider>> keys;
    for (const auto& k : match->second) {
        if (k.size() != 32) return nullptr;
        keys.push_back(KeyExprFromXOnly(XOnlyPubKey{k}, ctx, provider));
    }
    return std::make_unique<MultiADescriptor>(match->first, std::move(keys));
}

std::unique_ptr<DescriptorImpl> DescriptorFromScriptIn(const CScript& script, ParseScriptContext ctx,
                                                       const SigningProvider& provider);

// Prefers a full tr() and needs the provider's spend data for that. If the tree cannot be rebuilt,
// or one leaf has another version or cannot be described, the tree is given up as a whole and
// rawtr() describes just the output key. Null is left for a key that is not valid.
std::unique_ptr<DescriptorImpl> TaprootFromScript(const std::vector<uint8_t>& program, const SigningProvider& provider)
{
    const XOnlyPubKey output{program};
    TaprootSpendInfo spend;
    if (provider.LookupTaprootSpendData(output, spend)) {
        if (const auto tree = InferTapTree(spend, output)) {
            DescList leaves;
            std::vector<int> depths;
            bool ok = true;
            for (const auto& [depth, script, leaf_ver] : *tree) {
                std::unique_ptr<DescriptorImpl> leaf;
                if (leaf_ver == 0xc0) {
                    leaf = DescriptorFromScriptIn(CScript(script.begin(), script.end()), ParseScriptContext::INSIDE_TR, provider);
                }
                if (!leaf) {
                    ok = false;
                    break;
                }
                leaves.push_back(std::move(leaf));
                depths.push_back(depth);
            }
            if (ok) {
                auto key = KeyExprFromXOnly(spend.internal_key, ParseScriptContext::INSIDE_TR, provider);
                return std::make_unique<TRDescriptor>(std::move(key), std::move(leaves), std::move(depths));
            }
        }
    }
    if (output.IsFullyValid()) {
        return std::make_unique<RawTRDescriptor>(KeyExprFromXOnly(output, ParseScriptContext::INSIDE_TR, provider));
    }
    return nullptr;
}

// Handles the standard script forms where the context allows them. Null means that the form is
// unknown, not allowed here, or lacks a key or inner script in the provider, and the caller then
// tries the next method.
std::unique_ptr<DescriptorImpl> TemplateFromScript(const CScript& script, ParseScriptContext ctx,
                                                   const SigningProvider& provider)
{
    std::vector<std::vector<uint8_t>> data;
    const ScriptTemplate kind = MatchScriptTemplate(script, data);
    const bool top = ctx == ParseScriptContext::TOP_LEVEL;
    const bool sh = ctx == ParseScriptContext::INSIDE_SH;
    const bool wsh = ctx == ParseScriptContext::INSIDE_WSH;
    // Finds the key behind a 20-byte hash. A provider that does not know it leads to null and so
    // to a less specific descriptor.
    const auto lookup = [&](const std::vector<uint8_t>& id, ParseScriptContext key_ctx) -> std::unique_ptr<PubkeyProvider> {
        CPubKey pubkey;
        if (!provider.LookupPubKey(CKeyID{Blob160{id}}, pubkey)) return nullptr;
        return KeyExprFromPubKey(pubkey, key_ctx, provider);
    };
    switch (kind) {
    case ScriptTemplate::PUBKEY:
        if (top || sh || wsh) {
            if (auto key = KeyExprFromPubKey(CPubKey{data[0]}, ctx, provider)) return std::make_unique<PKDescriptor>(std::move(key));
        }
        break;
    case ScriptTemplate::PUBKEYHASH:
        if (top || sh || wsh) {
            if (auto key = lookup(data[0], ctx)) return std::make_unique<PKHDescriptor>(std::move(key));
        }
        break;
    case ScriptTemplate::WITNESS_V0_KEYHASH:
        if (top || sh) {
            if (auto key = lookup(data[0], ParseScriptContext::INSIDE_WPKH)) return std::make_unique<WPKHDescriptor>(std::move(key));
        }
        break;
    case ScriptTemplate::MULTISIG:
        if (top || sh || wsh) {
            std::vector<std::unique_ptr<PubkeyProvider>> keys;
            // data holds the threshold first, the key count last and the keys between them. For 2
            // of 3 that makes five entries, with keys at 1 to 3.
            for (size_t i = 1; i + 1 < data.size(); ++i) {
                auto key = KeyExprFromPubKey(CPubKey{data[i]}, ctx, provider);
                if (!key) return nullptr;
                keys.push_back(std::move(key));
            }
            return std::make_unique<MultisigDescriptor>(data[0][0], std::move(keys));
        }
        break;
    case ScriptTemplate::SCRIPTHASH:
        // Allowed at top level only, as sh() cannot be nested. Together with the similar test for
        // wsh() this also bounds the recursion.
        if (top) {
            CScript inner;
            if (provider.LookupScript(ScriptId{Blob160{data[0]}}, inner)) {
                if (auto sub = DescriptorFromScriptIn(inner, ParseScriptContext::INSIDE_SH, provider)) {
                    return std::make_unique<SHDescriptor>(std::move(sub));
                }
            }
        }
        break;
    case ScriptTemplate::WITNESS_V0_SCRIPTHASH:
        if (top || sh) {
            ScriptId id;
            // The output holds the SHA-256 of the script, and RIPEMD-160 over it gives the 20-byte
            // id under which the script is stored, so the script can be found without knowing it
            // beforehand.
            RIPEMD160Hasher().Write(data[0].data(), data[0].size()).Finalize(id.data());
            CScript inner;
            if (provider.LookupScript(id, inner)) {
                if (auto sub = DescriptorFromScriptIn(inner, ParseScriptContext::INSIDE_WSH, provider)) {
                    return std::make_unique<WSHDescriptor>(std::move(sub));
                }
            }
        }
        break;
    case ScriptTemplate::WITNESS_V1_TAPROOT:
        if (top) return TaprootFromScript(data[0], provider);
        break;
    default: break;
    }
    return nullptr;
}

// Goes from the most specific form to the most general. The fixed forms come before miniscript,
// which could also describe some of them, so that a plain key check in a leaf becomes a
// PKDescriptor. Nested calls may return null, in which case the outer level also falls back.
std::unique_ptr<DescriptorImpl> DescriptorFromScriptIn(const CScript& script, ParseScriptContext ctx,
                                                       const SigningProvider& provider)
{
    const bool tr = ctx == ParseScriptContext::INSIDE_TR;
    // A push of 32 bytes, the key and OP_CHECKSIG make exactly 34 bytes, so the size test must
    // come first to keep the two index accesses in range.
    if (tr && script.size() == 34 && script[0] == 32 && script[33] == OP_CHECKSIG) {
        const XOnlyPubKey key{std::span<const unsigned char>{script.data() + 1, 32}};
        return std::make_unique<PKDescriptor>(KeyExprFromXOnly(key, ctx, provider), true);
    }
    if (tr) {
        if (auto ret = MultiAFromScript(script, ctx, provider)) return ret;
    }
    if (auto ret = TemplateFromScript(script, ctx, provider)) return ret;
    if (ctx == ParseScriptContext::INSIDE_WSH || tr) {
        // Only there to satisfy KeyParser, which keeps a reference to it; decoding a script does
        // not use the count.
        uint32_t key_exp_index = 0;
        KeyParser parser(nullptr, &provider, tr ? MiniscriptContext::TAPSCRIPT : MiniscriptContext::P2WSH, key_exp_index);
        auto node = miniscript::NodeFromScript(script, parser);
        // A script that decodes but is not sane is not described as miniscript, just as
        // ParseMiniscript refuses such text.
        if (node && node->Sane()) {
            std::vector<std::unique_ptr<PubkeyProvider>> keys;
            // Keys decoded from a script have a single alternative each, so index 0 is the whole
            // list.
            for (auto& k : parser.m_keys) keys.push_back(std::move(k.at(0)));
            return std::make_unique<MiniscriptDescriptor>(std::move(keys), std::move(*node));
        }
    }
    // Inside another script there is no addr() or raw() to fall back on, so the enclosing level
    // must learn that this part is unknown.
    if (ctx != ParseScriptContext::TOP_LEVEL) return nullptr;
    AddressDestination dest;
    // The address is used only if it leads back to the very same script; otherwise the descriptor
    // would stand for a different output, and raw() keeps the exact bytes.
    if (ScriptToDestination(script, dest) && ScriptForDestination(dest) == script) {
        return std::make_unique<AddressDescriptor>(std::move(dest));
    }
    return std::make_unique<RawDescriptor>(script);
}

} // namespace

// The result is not null, since at top level the search ends in raw() for a script that nothing
// else describes.
std::unique_ptr<Descriptor> DescriptorFromScript(const CScript& script, const SigningProvider& provider)
{
    return DescriptorFromScriptIn(script, ParseScriptContext::TOP_LEVEL, provider);
}
