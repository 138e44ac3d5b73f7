#ifndef QUENDAL_SCRIPT_MINISCRIPT_H
#define QUENDAL_SCRIPT_MINISCRIPT_H

// Miniscript: the structured language of spending conditions for version-0
// witness scripts and tapscript leaves. Every expression is a tree of
// fragments with a fixed script shape; each node carries a type (how it uses
// the stack, whether it can be dissatisfied, malleability, time-lock kinds)
// and the sizes that policy checks compare against limits, computed once
// when the node is built. Nodes are plain values, safe to read from several
// threads; only the duplicate-key mark is written after construction.

#include <hash.h>
#include <script/script.h>
#include <util/check.h>
#include <util/spanparsing.h>
#include <util/strencodings.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace miniscript {

/** The script context of an expression. */
enum class MiniscriptContext : uint32_t {
    P2WSH = 0,     //!< version-0 witness script; keys are 33-byte public keys
    TAPSCRIPT = 1, //!< tapscript leaf; keys are x-only keys
};

constexpr bool IsTapscript(MiniscriptContext ms_ctx) { return ms_ctx == MiniscriptContext::TAPSCRIPT; }

/** Largest script accepted in each context. */
constexpr size_t MaxScriptSize(MiniscriptContext ctx) { return IsTapscript(ctx) ? 329482 : 3600; }
//! Executed non-push opcodes a P2WSH script may have.
inline constexpr uint32_t MAX_P2WSH_OPS = 201;
//! Witness elements relay accepts for a P2WSH input (beside the script).
inline constexpr uint32_t MAX_P2WSH_STACK_ITEMS = 100;
//! Stack elements a tapscript may hold at once.
inline constexpr uint32_t MAX_TAPSCRIPT_STACK = 1000;

/** Most keys of one multi_a. */
static constexpr unsigned int MAX_PUBKEYS_PER_MULTI_A = 999;

/** The fragments; X, Y, Z are the children in stored order. */
enum class Fragment : uint32_t {
    CONST_0 = 0,    //!< OP_0
    CONST_1 = 1,    //!< OP_1
    PK_K = 2,       //!< [key]
    PK_H = 3,       //!< OP_DUP OP_HASH160 [keyhash] OP_EQUALVERIFY
    OLDER = 4,      //!< [k] OP_CHECKSEQUENCEVERIFY
    AFTER = 5,      //!< [k] OP_CHECKLOCKTIMEVERIFY
    SHA256 = 6,     //!< OP_SIZE 32 OP_EQUALVERIFY OP_SHA256 [hash] OP_EQUAL
    HASH256 = 7,    //!< OP_SIZE 32 OP_EQUALVERIFY OP_HASH256 [hash] OP_EQUAL
    RIPEMD160 = 8,  //!< OP_SIZE 32 OP_EQUALVERIFY OP_RIPEMD160 [hash] OP_EQUAL
    HASH160 = 9,    //!< OP_SIZE 32 OP_EQUALVERIFY OP_HASH160 [hash] OP_EQUAL
    WRAP_A = 10,    //!< OP_TOALTSTACK [X] OP_FROMALTSTACK
    WRAP_S = 11,    //!< OP_SWAP [X]
    WRAP_C = 12,    //!< [X] OP_CHECKSIG
    WRAP_D = 13,    //!< OP_DUP OP_IF [X] OP_ENDIF
    WRAP_V = 14,    //!< [X] OP_VERIFY (or the VERIFY form of X's last opcode)
    WRAP_J = 15,    //!< OP_SIZE OP_0NOTEQUAL OP_IF [X] OP_ENDIF
    WRAP_N = 16,    //!< [X] OP_0NOTEQUAL
    AND_V = 17,     //!< [X] [Y]
    AND_B = 18,     //!< [X] [Y] OP_BOOLAND
    OR_B = 19,      //!< [X] [Y] OP_BOOLOR
    OR_C = 20,      //!< [X] OP_NOTIF [Y] OP_ENDIF
    OR_D = 21,      //!< [X] OP_IFDUP OP_NOTIF [Y] OP_ENDIF
    OR_I = 22,      //!< OP_IF [X] OP_ELSE [Y] OP_ENDIF
    ANDOR = 23,     //!< [X] OP_NOTIF [Z] OP_ELSE [Y] OP_ENDIF
    THRESH = 24,    //!< [X1] ([Xi] OP_ADD)* [k] OP_EQUAL
    MULTI = 25,     //!< [k] [key_n]* [n] OP_CHECKMULTISIG (P2WSH only)
    MULTI_A = 26,   //!< [key_0] OP_CHECKSIG ([key_n] OP_CHECKSIGADD)* [k] OP_NUMEQUAL (tapscript only)
};

/** Availability of a satisfaction. */
enum class Availability : uint32_t {
    NO = 0,    //!< cannot be produced
    YES = 1,   //!< can be produced with the data at hand
    MAYBE = 2, //!< could be produced, but the data is not at hand
};

/** A set of type properties, one bit each. The empty set marks an invalid
 *  expression. Letter properties are written as literals ("Bzu"_mst). */
class Type
{
    uint32_t m_flags;
    explicit constexpr Type(uint32_t flags) noexcept : m_flags{flags} {}

public:
    constexpr Type() noexcept : m_flags{0} {}
    static constexpr Type Make(uint32_t flags) noexcept { return Type(flags); }

    constexpr Type operator|(Type x) const { return Type(m_flags | x.m_flags); }
    constexpr Type operator&(Type x) const { return Type(m_flags & x.m_flags); }
    /** Whether every property of x is in this set. */
    constexpr bool operator<<(Type x) const { return (x.m_flags & ~m_flags) == 0; }
    constexpr bool operator==(const Type&) const = default;
    constexpr bool operator<(Type x) const { return m_flags < x.m_flags; }
    /** This set when x holds, else the empty set. */
    constexpr Type If(bool x) const { return Type(x ? m_flags : 0); }
    constexpr uint32_t Bits() const { return m_flags; }
    constexpr bool Empty() const { return m_flags == 0; }
};

/** The type of the letters in the literal, at compile time. */
consteval Type operator""_mst(const char* c, size_t l)
{
    Type typ;
    for (const char* p = c; p < c + l; ++p) {
        const char ch = *p;
        const int bit = ch == 'B' ? 0 : ch == 'V' ? 1 : ch == 'K' ? 2 : ch == 'W' ? 3 : ch == 'z' ? 4 : ch == 'o' ? 5 :
                        ch == 'n' ? 6 : ch == 'd' ? 7 : ch == 'u' ? 8 : ch == 'e' ? 9 : ch == 'f' ? 10 : ch == 's' ? 11 :
                        ch == 'm' ? 12 : -1;
        if (bit < 0) throw "unknown type letter";
        typ = typ | Type::Make(uint32_t{1} << bit);
    }
    return typ;
}

// The properties without a letter.
inline constexpr Type VerifyCost = Type::Make(uint32_t{1} << 13); //!< the v wrapper costs an extra OP_VERIFY
inline constexpr Type RelTime = Type::Make(uint32_t{1} << 14);    //!< an older() measured in time
inline constexpr Type RelHeight = Type::Make(uint32_t{1} << 15);  //!< an older() measured in blocks
inline constexpr Type AbsTime = Type::Make(uint32_t{1} << 16);    //!< an after() measured in time
inline constexpr Type AbsHeight = Type::Make(uint32_t{1} << 17);  //!< an after() measured in blocks
inline constexpr Type NoLockMix = Type::Make(uint32_t{1} << 18);  //!< no satisfaction mixes lock units

namespace internal {

/** The type of a node from its fragment and its children's types, before
 *  SanitizeType. x, y, z are the first three children's types (empty where
 *  absent); sub_types all of them. Throws NonFatalCheckError when the
 *  parameters break the fragment's preconditions. */
Type ComputeType(Fragment fragment, Type x, Type y, Type z, const std::vector<Type>& sub_types, uint32_t k,
                 size_t data_size, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx);

/** The empty type when e has none of B, V, K, W; else e itself once its
 *  properties are checked consistent (NonFatalCheckError when not). */
Type SanitizeType(Type e);

} // namespace internal

namespace internal {

/** Most elements a valid witness stack can hold, in either context. */
static constexpr size_t MAX_STACK_ELEMENTS = 1000;

/** Witness elements shared between candidates: one element, or the parts
 *  below and above it joined. Joining shares both, so building a candidate
 *  from others costs no copy of their elements. */
struct StackPart {
    std::vector<unsigned char> elem;
    std::shared_ptr<const StackPart> below;
    std::shared_ptr<const StackPart> above;
};

/** A candidate witness stack for a node, bottom element first. */
struct StackCandidate {
    Availability available{Availability::YES};
    bool has_sig{false};
    bool malleable{false};
    bool non_canon{false};
    /** Set when the stack would exceed MAX_STACK_ELEMENTS: unavailable, not for want of data. */
    bool over_limit{false};
    uint64_t size{0};
    /** Number of elements. */
    size_t count{0};
    /** The elements; empty when count is 0. */
    std::shared_ptr<const StackPart> parts;

    StackCandidate() = default;
    /** The stack of one element: available, canonical, size length + 1. */
    explicit StackCandidate(std::vector<unsigned char> elem)
        : size{elem.size() + 1}, count{1}, parts{std::make_shared<const StackPart>(StackPart{std::move(elem), {}, {}})}
    {
    }

    /** The elements, bottom first. */
    std::vector<std::vector<unsigned char>> Stack() const
    {
        std::vector<std::vector<unsigned char>> out;
        out.reserve(count);
        std::vector<const StackPart*> todo;
        if (parts) todo.push_back(parts.get());
        while (!todo.empty()) {
            const StackPart* p = todo.back();
            todo.pop_back();
            if (!p->below) {
                out.push_back(p->elem);
                continue;
            }
            todo.push_back(p->above.get());
            todo.push_back(p->below.get());
        }
        return out;
    }

    /** The top element; count must not be 0. */
    const std::vector<unsigned char>& Top() const
    {
        const StackPart* p = parts.get();
        while (p->above) p = p->above.get();
        return p->elem;
    }

    StackCandidate& SetAvailable(Availability a)
    {
        available = a;
        if (a == Availability::NO) {
            parts.reset();
            count = 0;
            size = std::numeric_limits<uint64_t>::max();
            has_sig = malleable = non_canon = false;
        }
        return *this;
    }
    StackCandidate& SetWithSig()
    {
        has_sig = true;
        return *this;
    }
    StackCandidate& SetNonCanon()
    {
        non_canon = true;
        return *this;
    }
    StackCandidate& SetMalleable(bool x = true)
    {
        malleable = x;
        return *this;
    }
};

/** a's elements, then b's on top. */
inline StackCandidate operator+(StackCandidate a, StackCandidate b)
{
    const bool no = a.available == Availability::NO || b.available == Availability::NO;
    // Refused before it is built: no stack this large can be valid.
    const bool too_big = a.count + b.count > MAX_STACK_ELEMENTS;
    if (!no && !too_big) {
        a.size += b.size;
        a.count += b.count;
        if (!a.parts) {
            a.parts = std::move(b.parts);
        } else if (b.parts) {
            a.parts = std::make_shared<const StackPart>(StackPart{{}, std::move(a.parts), std::move(b.parts)});
        }
    }
    a.has_sig |= b.has_sig;
    a.malleable |= b.malleable;
    a.non_canon |= b.non_canon;
    a.over_limit |= b.over_limit || too_big;
    if (no || too_big) {
        a.SetAvailable(Availability::NO);
    } else if (a.available == Availability::MAYBE || b.available == Availability::MAYBE) {
        a.available = Availability::MAYBE;
    }
    return a;
}

/** The better of two candidates: available, then needing no signature or
 *  not malleable, then the smaller when both are at hand. */
inline StackCandidate operator|(StackCandidate a, StackCandidate b)
{
    if (a.available == Availability::NO) {
        b.over_limit |= b.available == Availability::NO && a.over_limit;
        return b;
    }
    if (b.available == Availability::NO) return a;
    if (!a.has_sig && b.has_sig) return a;
    if (a.has_sig && !b.has_sig) return b;
    if (!a.has_sig && !b.has_sig) {
        // Either works without a signature, so anyone can swap one for the other.
        a.malleable = true;
        b.malleable = true;
    } else if (a.malleable != b.malleable) {
        return a.malleable ? b : a;
    }
    if (a.available == Availability::YES && b.available == Availability::YES) return b.size < a.size ? b : a;
    if (a.available == Availability::MAYBE && b.available == Availability::MAYBE) return b.size > a.size ? b : a;
    return a.available == Availability::YES ? a : b;
}

/** Dissatisfaction first, then satisfaction. */
struct InputResult {
    StackCandidate dissatisfy;
    StackCandidate satisfy;
};

// The fixed stacks satisfaction starts from.
inline const StackCandidate EMPTY{};
inline const StackCandidate INVALID{StackCandidate{}.SetAvailable(Availability::NO)};
inline const StackCandidate ZERO{std::vector<unsigned char>{}};
inline const StackCandidate ONE{std::vector<unsigned char>{0x01}};
inline const StackCandidate ZERO32{StackCandidate{std::vector<unsigned char>(32, 0)}.SetMalleable()};

/** The state of a walk that passes nothing down. */
struct DummyState {
};

} // namespace internal



namespace internal {

/** A count that may be absent, meaning the case cannot happen. */
struct OptionalCount {
    bool valid{false};
    uint32_t value{0};

    constexpr OptionalCount() = default;
    constexpr OptionalCount(uint32_t v) : valid{true}, value{v} {}
    static constexpr OptionalCount None() { return {}; }

    /** Both in sequence. */
    friend constexpr OptionalCount operator+(OptionalCount a, OptionalCount b)
    {
        if (!a.valid || !b.valid) return {};
        return a.value + b.value;
    }
    /** Either, counting the worse. */
    friend constexpr OptionalCount operator|(OptionalCount a, OptionalCount b)
    {
        if (!a.valid) return b;
        if (!b.valid) return a;
        return std::max(a.value, b.value);
    }
    constexpr bool operator==(const OptionalCount&) const = default;
};

/** Opcodes that are not pushes in the script, and those executed on top of
 *  them by the worst-case satisfaction and dissatisfaction. */
struct OpCounts {
    uint32_t count{0};
    OptionalCount satisfy;
    OptionalCount dissatisfy;
};

/** What a script part does to the stack: net is how many more elements exist
 *  before it runs than after, peak how much higher the stack gets while it
 *  runs than at its end. */
struct StackEffect {
    bool valid{false};
    int32_t net{0};
    int32_t peak{0};

    constexpr StackEffect() = default;
    constexpr StackEffect(int32_t n, int32_t p) : valid{true}, net{n}, peak{p} {}
    static constexpr StackEffect None() { return {}; }

    /** a runs first, then b. */
    friend constexpr StackEffect operator+(StackEffect a, StackEffect b)
    {
        if (!a.valid || !b.valid) return {};
        return {a.net + b.net, std::max(b.peak, b.net + a.peak)};
    }
    /** Either, counting the worse. */
    friend constexpr StackEffect operator|(StackEffect a, StackEffect b)
    {
        if (!a.valid) return b;
        if (!b.valid) return a;
        return {std::max(a.net, b.net), std::max(a.peak, b.peak)};
    }
    constexpr bool operator==(const StackEffect&) const = default;
};

struct StackSizes {
    StackEffect satisfy;
    StackEffect dissatisfy;
};

/** Witness bytes of a satisfaction / dissatisfaction, one length byte per element. */
struct WitnessSizes {
    OptionalCount satisfy;
    OptionalCount dissatisfy;
};

/** Length of the minimal push of the number v. */
inline size_t PushLength(int64_t v) { return (CScript() << v).size(); }

/** The per-child lists of a threshold: S[j] is the value of satisfying exactly j children. */
template <typename T, typename Sat, typename Dsat, typename Step>
std::vector<T> ThreshTable(size_t n, T start, Sat sat, Dsat dsat, Step step)
{
    std::vector<T> s{start};
    s.reserve(n + 1);
    for (size_t i = 0; i < n; ++i) {
        std::vector<T> next;
        next.reserve(s.size() + 1);
        next.push_back(s[0] + dsat(i) + step(i));
        for (size_t j = 1; j < s.size(); ++j) next.push_back(((s[j] + dsat(i)) | (s[j - 1] + sat(i))) + step(i));
        next.push_back(s.back() + sat(i) + step(i));
        s = std::move(next);
    }
    return s;
}

} // namespace internal

/** One node of an expression tree over key type Key (CPubKey, XOnlyPubKey or
 *  a key-expression index). A node owns its subtree by value; everything
 *  derived is computed once by the constructor. */
template <typename Key>
struct Node {
    Fragment fragment;
    uint32_t k{0};
    std::vector<Key> keys;
    std::vector<unsigned char> data;
    std::vector<Node> subs;
    MiniscriptContext script_ctx;
    internal::OpCounts ops;
    internal::StackSizes stack_sizes;
    internal::WitnessSizes witness_sizes;
    Type type;
    uint64_t script_len{0};
    /** Unset when built; written once by the duplicate-key check. */
    mutable std::optional<bool> duplicate_keys;

    Node(MiniscriptContext ctx, Fragment f, uint32_t val = 0) : fragment{f}, k{val}, script_ctx{ctx} { Derive(); }
    Node(MiniscriptContext ctx, Fragment f, std::vector<Node> sub, uint32_t val = 0)
        : fragment{f}, k{val}, subs{std::move(sub)}, script_ctx{ctx}
    {
        Derive();
    }
    Node(MiniscriptContext ctx, Fragment f, std::vector<Key> key, uint32_t val = 0)
        : fragment{f}, k{val}, keys{std::move(key)}, script_ctx{ctx}
    {
        Derive();
    }
    Node(MiniscriptContext ctx, Fragment f, std::vector<unsigned char> arg)
        : fragment{f}, data{std::move(arg)}, script_ctx{ctx}
    {
        Derive();
    }
    Node(MiniscriptContext ctx, Fragment f, std::vector<Node> sub, std::vector<Key> key, std::vector<unsigned char> arg,
         uint32_t val)
        : fragment{f}, k{val}, keys{std::move(key)}, data{std::move(arg)}, subs{std::move(sub)}, script_ctx{ctx}
    {
        Derive();
    }

    // Copies level by level, like the destructor, so any depth uses bounded stack.
    Node(const Node& other) : Node(other.CopyExact()) {}
    Node& operator=(const Node& other)
    {
        if (this != &other) *this = other.CopyExact();
        return *this;
    }
    Node(Node&&) noexcept = default;
    Node& operator=(Node&&) noexcept = default;

    // Releases the subtree level by level, so any depth uses bounded stack.
    ~Node()
    {
        std::vector<Node> work = std::move(subs);
        while (!work.empty()) {
            Node n = std::move(work.back());
            work.pop_back();
            for (auto& s : n.subs) work.push_back(std::move(s));
            n.subs.clear();
        }
    }

    /** Whether the node is well typed and its script within the context's limit. */
    bool IsValid() const { return !type.Empty() && script_len <= MaxScriptSize(script_ctx); }
    /** Whether the node is valid and can be a whole script (type B). */
    bool IsValidTopLevel() const { return IsValid() && type << "B"_mst; }

private:
    void Derive()
    {
        // The type first: its precondition checks guard the child and key
        // accesses of the other computations.
        const Type typ = CalcType();
        ops = CalcOps();
        stack_sizes = CalcStackSizes();
        witness_sizes = CalcWitnessSizes();
        type = typ;
        script_len = CalcScriptLen();
    }

    Type CalcType() const
    {
        std::vector<Type> sub_types;
        if (fragment == Fragment::THRESH) {
            sub_types.reserve(subs.size());
            for (const auto& sub : subs) sub_types.push_back(sub.type);
        }
        const Type x = subs.size() > 0 ? subs[0].type : Type{};
        const Type y = subs.size() > 1 ? subs[1].type : Type{};
        const Type z = subs.size() > 2 ? subs[2].type : Type{};
        return internal::SanitizeType(internal::ComputeType(fragment, x, y, z, sub_types, k, data.size(), subs.size(),
                                                            keys.size(), script_ctx));
    }

    uint64_t CalcScriptLen() const
    {
        uint64_t sum = 0;
        for (const auto& sub : subs) sum += sub.script_len;
        const uint64_t n = fragment == Fragment::THRESH ? subs.size() : keys.size();
        switch (fragment) {
        case Fragment::CONST_0:
        case Fragment::CONST_1: return 1;
        case Fragment::PK_K: return IsTapscript(script_ctx) ? 33 : 34;
        case Fragment::PK_H: return 24;
        case Fragment::OLDER:
        case Fragment::AFTER: return 1 + internal::PushLength(k);
        case Fragment::SHA256:
        case Fragment::HASH256: return 39;
        case Fragment::RIPEMD160:
        case Fragment::HASH160: return 27;
        case Fragment::MULTI: return 1 + internal::PushLength(n) + internal::PushLength(k) + 34 * n;
        case Fragment::MULTI_A: return 34 * n + internal::PushLength(k) + 1;
        case Fragment::AND_V: return sum;
        case Fragment::WRAP_V: return sum + (subs[0].type << VerifyCost);
        case Fragment::WRAP_S:
        case Fragment::WRAP_C:
        case Fragment::WRAP_N:
        case Fragment::AND_B:
        case Fragment::OR_B: return sum + 1;
        case Fragment::WRAP_A:
        case Fragment::OR_C: return sum + 2;
        case Fragment::WRAP_D:
        case Fragment::OR_D:
        case Fragment::OR_I:
        case Fragment::ANDOR: return sum + 3;
        case Fragment::WRAP_J: return sum + 4;
        case Fragment::THRESH: return sum + n + internal::PushLength(k);
        }
        Assume(false);
        return 0;
    }

    internal::OpCounts CalcOps() const
    {
        using internal::OptionalCount;
        const OptionalCount none;
        const uint32_t n = keys.size();
        uint32_t count = 0;
        for (const auto& sub : subs) count += sub.ops.count;
        const auto sat = [&](size_t i) { return subs[i].ops.satisfy; };
        const auto dsat = [&](size_t i) { return subs[i].ops.dissatisfy; };
        switch (fragment) {
        case Fragment::CONST_0: return {0, none, 0};
        case Fragment::CONST_1: return {0, 0, none};
        case Fragment::PK_K: return {0, 0, 0};
        case Fragment::PK_H: return {3, 0, 0};
        case Fragment::OLDER:
        case Fragment::AFTER: return {1, 0, none};
        case Fragment::SHA256:
        case Fragment::HASH256:
        case Fragment::RIPEMD160:
        case Fragment::HASH160: return {4, 0, none};
        case Fragment::MULTI: return {1, n, n};
        case Fragment::MULTI_A: return {n + 1, 0, 0};
        case Fragment::WRAP_A: return {count + 2, sat(0), dsat(0)};
        case Fragment::WRAP_S:
        case Fragment::WRAP_C:
        case Fragment::WRAP_N: return {count + 1, sat(0), dsat(0)};
        case Fragment::WRAP_D: return {count + 3, sat(0), 0};
        case Fragment::WRAP_J: return {count + 4, sat(0), 0};
        case Fragment::WRAP_V: return {count + (subs[0].type << VerifyCost), sat(0), none};
        case Fragment::AND_V: return {count, sat(0) + sat(1), none};
        case Fragment::AND_B: return {count + 1, sat(0) + sat(1), dsat(0) + dsat(1)};
        case Fragment::OR_B: return {count + 1, (sat(0) + dsat(1)) | (sat(1) + dsat(0)), dsat(0) + dsat(1)};
        case Fragment::OR_C: return {count + 2, sat(0) | (sat(1) + dsat(0)), none};
        case Fragment::OR_D: return {count + 3, sat(0) | (sat(1) + dsat(0)), dsat(0) + dsat(1)};
        case Fragment::OR_I: return {count + 3, sat(0) | sat(1), dsat(0) | dsat(1)};
        case Fragment::ANDOR: return {count + 3, (sat(1) + sat(0)) | (dsat(0) + sat(2)), dsat(0) + dsat(2)};
        case Fragment::THRESH: {
            const auto s = internal::ThreshTable<OptionalCount>(subs.size(), 0, sat, dsat, [](size_t) { return OptionalCount{0}; });
            return {count + static_cast<uint32_t>(subs.size()), s.at(k), s[0]};
        }
        }
        Assume(false);
        return {};
    }

    internal::StackSizes CalcStackSizes() const
    {
        using internal::StackEffect;
        const StackEffect none;
        const int32_t n = keys.size(), kk = k;
        const auto sat = [&](size_t i) { return subs[i].stack_sizes.satisfy; };
        const auto dsat = [&](size_t i) { return subs[i].stack_sizes.dissatisfy; };
        const StackEffect one{1, 1};
        switch (fragment) {
        case Fragment::CONST_0: return {none, {-1, 0}};
        case Fragment::CONST_1:
        case Fragment::OLDER:
        case Fragment::AFTER: return {{-1, 0}, none};
        case Fragment::PK_K: return {{-1, 0}, {-1, 0}};
        case Fragment::PK_H: return {{0, 2}, {0, 2}};
        case Fragment::SHA256:
        case Fragment::HASH256:
        case Fragment::RIPEMD160:
        case Fragment::HASH160: return {{0, 2}, none};
        case Fragment::MULTI: return {{kk, kk + n + 2}, {kk, kk + n + 2}};
        case Fragment::MULTI_A: return {{n - 1, n}, {n - 1, n}};
        case Fragment::WRAP_A:
        case Fragment::WRAP_S:
        case Fragment::WRAP_N: return {sat(0), dsat(0)};
        case Fragment::WRAP_C: return {sat(0) + one, dsat(0) + one};
        case Fragment::WRAP_D:
        case Fragment::WRAP_J: return {StackEffect{0, 1} + sat(0), {0, 1}};
        case Fragment::WRAP_V: return {sat(0) + one, none};
        case Fragment::AND_V: return {sat(0) + sat(1), none};
        case Fragment::AND_B: return {sat(0) + sat(1) + one, dsat(0) + dsat(1) + one};
        case Fragment::OR_B: return {((sat(0) + dsat(1)) | (dsat(0) + sat(1))) + one, dsat(0) + dsat(1) + one};
        case Fragment::OR_C: return {(sat(0) + one) | (dsat(0) + one + sat(1)), none};
        case Fragment::OR_D:
            return {(sat(0) + StackEffect{-1, 0} + one) | (dsat(0) + StackEffect{0, 0} + one + sat(1)),
                    dsat(0) + StackEffect{0, 0} + one + dsat(1)};
        case Fragment::OR_I: return {one + (sat(0) | sat(1)), one + (dsat(0) | dsat(1))};
        case Fragment::ANDOR: return {(sat(0) + one + sat(1)) | (dsat(0) + one + sat(2)), dsat(0) + one + dsat(2)};
        case Fragment::THRESH: {
            const auto step = [](size_t i) { return i == 0 ? StackEffect{0, 0} : StackEffect{1, 1}; };
            const auto s = internal::ThreshTable<StackEffect>(subs.size(), StackEffect{0, 0}, sat, dsat, step);
            return {s.at(k) + StackEffect{0, 1}, s[0] + StackEffect{0, 1}};
        }
        }
        Assume(false);
        return {};
    }

    internal::WitnessSizes CalcWitnessSizes() const
    {
        using internal::OptionalCount;
        const OptionalCount none;
        const uint32_t sig = IsTapscript(script_ctx) ? 66 : 73, key = IsTapscript(script_ctx) ? 33 : 34;
        const uint32_t n = keys.size();
        const auto sat = [&](size_t i) { return subs[i].witness_sizes.satisfy; };
        const auto dsat = [&](size_t i) { return subs[i].witness_sizes.dissatisfy; };
        switch (fragment) {
        case Fragment::CONST_0: return {none, 0};
        case Fragment::CONST_1:
        case Fragment::OLDER:
        case Fragment::AFTER: return {0, none};
        case Fragment::PK_K: return {sig, 1};
        case Fragment::PK_H: return {sig + key, key + 1};
        case Fragment::SHA256:
        case Fragment::HASH256:
        case Fragment::RIPEMD160:
        case Fragment::HASH160: return {33, none};
        case Fragment::MULTI: return {k * sig + 1, k + 1};
        case Fragment::MULTI_A: return {k * sig + n - k, n};
        case Fragment::WRAP_A:
        case Fragment::WRAP_S:
        case Fragment::WRAP_C:
        case Fragment::WRAP_N: return {sat(0), dsat(0)};
        case Fragment::WRAP_D: return {sat(0) + 2, 1};
        case Fragment::WRAP_V: return {sat(0), none};
        case Fragment::WRAP_J: return {sat(0), 1};
        case Fragment::AND_V: return {sat(0) + sat(1), none};
        case Fragment::AND_B: return {sat(0) + sat(1), dsat(0) + dsat(1)};
        case Fragment::OR_B: return {(dsat(0) + sat(1)) | (sat(0) + dsat(1)), dsat(0) + dsat(1)};
        case Fragment::OR_C: return {sat(0) | (dsat(0) + sat(1)), none};
        case Fragment::OR_D: return {sat(0) | (dsat(0) + sat(1)), dsat(0) + dsat(1)};
        case Fragment::OR_I: return {(sat(0) + 2) | (sat(1) + 1), (dsat(0) + 2) | (dsat(1) + 1)};
        case Fragment::ANDOR: return {(sat(0) + sat(1)) | (dsat(0) + sat(2)), dsat(0) + dsat(2)};
        case Fragment::THRESH: {
            const auto s = internal::ThreshTable<OptionalCount>(subs.size(), 0, sat, dsat, [](size_t) { return OptionalCount{0}; });
            return {s.at(k), s[0]};
        }
        }
        Assume(false);
        return {};
    }

public:
    /** Post-order walk without recursion: down(state, node, i) gives child i's
     *  state, up(state, node, child results) the node's result or nothing,
     *  which ends the walk with nothing. */
    template <typename Result, typename State, typename Down, typename Up>
    std::optional<Result> TreeEvalMaybe(State root_state, Down down, Up up) const
    {
        struct Entry {
            const Node* node;
            size_t expanded;
            State state;
        };
        std::vector<Entry> stack{{this, 0, std::move(root_state)}};
        std::vector<Result> results;
        while (!stack.empty()) {
            Entry& top = stack.back();
            if (top.expanded < top.node->subs.size()) {
                const size_t i = top.expanded++;
                State child = down(top.state, *top.node, i);
                stack.push_back({&top.node->subs[i], 0, std::move(child)});
                continue;
            }
            const size_t m = top.node->subs.size();
            Assume(results.size() >= m);
            std::optional<Result> r = up(std::move(top.state), *top.node, std::span<Result>{results}.last(m));
            if (!r) return std::nullopt;
            results.erase(results.end() - m, results.end());
            results.push_back(std::move(*r));
            stack.pop_back();
        }
        Assume(!results.empty());
        CHECK_NONFATAL(results.size() == 1);
        return std::move(results[0]);
    }

    /** The same walk with no state and an upward step that always succeeds. */
    template <typename Result, typename Up>
    Result TreeEval(Up up) const
    {
        return *TreeEvalMaybe<Result>(
            internal::DummyState{}, [](internal::DummyState, const Node&, size_t) { return internal::DummyState{}; },
            [&](internal::DummyState, const Node& node, std::span<Result> subs) { return std::optional<Result>(up(node, subs)); });
    }

    /** Marks in every node whether keys repeat in its subtree. */
    template <typename Ctx>
    void DuplicateKeyCheck(const Ctx& ctx) const
    {
        struct Comp {
            const Ctx* ctx;
            bool operator()(const Key& a, const Key& b) const { return ctx->KeyLess(a, b); }
        };
        using KeySet = std::set<Key, Comp>;
        TreeEval<std::optional<KeySet>>([&](const Node& node, std::span<std::optional<KeySet>> subs) -> std::optional<KeySet> {
            if (node.duplicate_keys == true) return std::nullopt;
            for (const auto& sub : subs) {
                if (!sub) {
                    node.duplicate_keys = true;
                    return std::nullopt;
                }
            }
            KeySet keys{node.keys.begin(), node.keys.end(), Comp{&ctx}};
            if (keys.size() != node.keys.size()) {
                node.duplicate_keys = true;
                return std::nullopt;
            }
            size_t expected = keys.size();
            for (auto& sub : subs) {
                expected += sub->size();
                if (keys.size() < sub->size()) std::swap(keys, *sub);
                keys.merge(*sub);
                if (keys.size() != expected) {
                    node.duplicate_keys = true;
                    return std::nullopt;
                }
            }
            node.duplicate_keys = false;
            return keys;
        });
    }

    // ---- analysis queries ----

    uint64_t ScriptSize() const { return script_len; }
    /** Executed non-push opcodes of the worst satisfaction; nothing when none exists. */
    std::optional<uint32_t> OpCount() const
    {
        if (!ops.satisfy.valid) return std::nullopt;
        return ops.count + ops.satisfy.value;
    }
    /** Witness elements of the worst satisfaction; the result left on the stack counts for B, K and W. */
    std::optional<uint32_t> StackItems() const
    {
        if (!stack_sizes.satisfy.valid) return std::nullopt;
        return static_cast<uint32_t>(stack_sizes.satisfy.net + ((type & "BKW"_mst).Empty() ? 0 : 1));
    }
    /** The highest the stack gets while the worst satisfaction runs. */
    std::optional<uint32_t> ExecStackItems() const
    {
        if (!stack_sizes.satisfy.valid) return std::nullopt;
        return static_cast<uint32_t>(stack_sizes.satisfy.peak + ((type & "BKW"_mst).Empty() ? 0 : 1));
    }
    /** Witness bytes of the worst satisfaction, length prefixes included. */
    std::optional<uint32_t> WitnessBytes() const
    {
        if (!witness_sizes.satisfy.valid) return std::nullopt;
        return witness_sizes.satisfy.value;
    }
    bool Valid() const { return IsValid(); }
    bool ValidTopLevel() const { return IsValidTopLevel(); }
    bool WithinOpLimit() const
    {
        if (IsTapscript(script_ctx)) return true;
        const auto ops_needed = OpCount();
        return !ops_needed || *ops_needed <= MAX_P2WSH_OPS;
    }
    bool WithinStackLimit() const
    {
        if (IsTapscript(script_ctx)) {
            const auto peak = ExecStackItems();
            return !peak || *peak <= MAX_TAPSCRIPT_STACK;
        }
        const auto items = StackItems();
        return !items || *items <= MAX_P2WSH_STACK_ITEMS;
    }
    /** A satisfaction, where one exists, obeys the script limits. */
    bool SatisfactionsFit() const { return Valid() && WithinOpLimit() && WithinStackLimit(); }
    bool NonMalleable() const { return type << "m"_mst; }
    bool RequiresSignature() const { return type << "s"_mst; }
    bool NoTimelockMix() const { return type << NoLockMix; }
    /** Known to hold no key twice; unknown until the duplicate-key check ran. */
    bool NoDuplicateKeys() const { return duplicate_keys == false; }
    bool SaneSubexpression() const { return SatisfactionsFit() && NonMalleable() && NoTimelockMix() && NoDuplicateKeys(); }
    bool Sane() const { return ValidTopLevel() && SaneSubexpression() && RequiresSignature(); }
    /** The first node, children first and in order, that is not a sane subexpression. */
    const Node* FirstInsaneSub() const
    {
        return TreeEval<const Node*>([](const Node& node, std::span<const Node*> subs) -> const Node* {
            for (const Node* sub : subs) {
                if (sub) return sub;
            }
            return node.SaneSubexpression() ? nullptr : &node;
        });
    }

    // ---- output ----

    /** The node's script, written front to back in one pass; ctx gives each
     *  key's bytes (KeyToBytes), whose Hash160 a pk_h commits to. */
    template <typename Ctx>
    CScript ToScript(const Ctx& ctx) const
    {
        CScript out;
        // The state: whether an OP_VERIFY follows that the last opcode may absorb.
        Walk(
            false,
            [](const Node& node, size_t pos) -> size_t {
                if (node.fragment == Fragment::ANDOR) return pos < 3 ? std::array<size_t, 3>{0, 2, 1}[pos] : NO_CHILD;
                return pos < node.subs.size() ? pos : NO_CHILD;
            },
            [](bool verify, const Node& node, size_t i) {
                if (node.fragment == Fragment::WRAP_V) return true;
                if (node.fragment == Fragment::WRAP_S || (node.fragment == Fragment::AND_V && i == 1)) return verify;
                return false;
            },
            [&](bool verify, const Node& node, size_t pos, bool done) {
                node.WriteScriptPart(ctx, verify, pos, done, out);
                return true;
            });
        return out;
    }

    /** The node's text, with each key written by ctx.KeyText(key, any_private)
     *  (an optional text); nothing when a key has no text. One pass. */
    template <typename Ctx>
    std::optional<std::string> ToString(const Ctx& ctx, bool& any_private) const
    {
        std::string out;
        // The state: whether the node's text follows a wrapper letter.
        const bool ok = Walk(
            false,
            [](const Node& node, size_t pos) -> size_t {
                switch (node.Form()) {
                case TextForm::KEY_SUGAR: return NO_CHILD;
                case TextForm::T_SUGAR:
                case TextForm::U_SUGAR: return pos == 0 ? 0 : NO_CHILD;
                case TextForm::L_SUGAR: return pos == 0 ? 1 : NO_CHILD;
                case TextForm::AND_N: return pos < 2 ? pos : NO_CHILD;
                case TextForm::PLAIN: break;
                }
                return pos < node.subs.size() ? pos : NO_CHILD;
            },
            [](bool, const Node& node, size_t) {
                switch (node.fragment) {
                case Fragment::WRAP_A:
                case Fragment::WRAP_S:
                case Fragment::WRAP_C:
                case Fragment::WRAP_D:
                case Fragment::WRAP_V:
                case Fragment::WRAP_J:
                case Fragment::WRAP_N: return true;
                default: return node.Form() != TextForm::PLAIN && node.Form() != TextForm::AND_N;
                }
            },
            [&](bool wrapped, const Node& node, size_t pos, bool done) {
                return node.WriteTextPart(ctx, wrapped, pos, done, out, any_private);
            });
        if (!ok) return std::nullopt;
        return out;
    }

    template <typename Ctx>
    std::optional<std::string> ToString(const Ctx& ctx) const
    {
        bool any_private = false;
        return ToString(ctx, any_private);
    }

private:
    // A copy of every field, derived values and duplicate-key answers included.
    Node CopyExact() const
    {
        return TreeEval<Node>([](const Node& node, std::span<Node> subs) {
            Node copy{Shell{}, node};
            copy.subs.reserve(subs.size());
            for (Node& sub : subs) copy.subs.push_back(std::move(sub));
            return copy;
        });
    }
    struct Shell {
    };
    // Every field of other but its children.
    Node(Shell, const Node& other)
        : fragment{other.fragment}, k{other.k}, keys{other.keys}, data{other.data}, script_ctx{other.script_ctx},
          ops{other.ops}, stack_sizes{other.stack_sizes}, witness_sizes{other.witness_sizes}, type{other.type},
          script_len{other.script_len}, duplicate_keys{other.duplicate_keys}
    {
    }

    static constexpr size_t NO_CHILD = std::numeric_limits<size_t>::max();

    /** Front-to-back walk without recursion. order(node, pos) names the child
     *  visited at position pos (NO_CHILD when none is left), down(state, node,
     *  child) its state; emit(state, node, pos, false) runs before the child at
     *  pos, emit(state, node, pos, true) after the last. Stops at a false emit. */
    template <typename Order, typename Down, typename Emit>
    bool Walk(bool root_state, Order order, Down down, Emit emit) const
    {
        struct Frame {
            const Node* node;
            size_t pos;
            bool state;
        };
        std::vector<Frame> stack{{this, 0, root_state}};
        while (!stack.empty()) {
            Frame& top = stack.back();
            const size_t child = order(*top.node, top.pos);
            if (!emit(top.state, *top.node, top.pos, child == NO_CHILD)) return false;
            if (child == NO_CHILD) {
                stack.pop_back();
                continue;
            }
            ++top.pos;
            const Node* next = &top.node->subs[child];
            const bool state = down(top.state, *top.node, child);
            stack.push_back({next, 0, state});
        }
        return true;
    }

    template <typename Ctx>
    void WriteScriptPart(const Ctx& ctx, bool verify, size_t pos, bool done, CScript& out) const
    {
        const auto key_hash = [&](const Key& key) {
            const std::vector<unsigned char> bytes = ctx.KeyToBytes(key);
            std::vector<unsigned char> hash(Hash160Hasher::OUTPUT_SIZE);
            Hash160Hasher().Write(bytes.data(), bytes.size()).Finalize(hash);
            return hash;
        };
        const auto hash_lock = [&](opcodetype hash_op) {
            out << OP_SIZE << int64_t{32} << OP_EQUALVERIFY << hash_op << data << (verify ? OP_EQUALVERIFY : OP_EQUAL);
        };
        if (!done) {
            switch (fragment) {
            case Fragment::WRAP_A: out << OP_TOALTSTACK; break;
            case Fragment::WRAP_S: out << OP_SWAP; break;
            case Fragment::WRAP_D: out << OP_DUP << OP_IF; break;
            case Fragment::WRAP_J: out << OP_SIZE << OP_0NOTEQUAL << OP_IF; break;
            case Fragment::OR_C:
                if (pos == 1) out << OP_NOTIF;
                break;
            case Fragment::OR_D:
                if (pos == 1) out << OP_IFDUP << OP_NOTIF;
                break;
            case Fragment::OR_I: out << (pos == 0 ? OP_IF : OP_ELSE); break;
            case Fragment::ANDOR:
                if (pos > 0) out << (pos == 1 ? OP_NOTIF : OP_ELSE);
                break;
            case Fragment::THRESH:
                if (pos >= 2) out << OP_ADD;
                break;
            default: break;
            }
            return;
        }
        switch (fragment) {
        case Fragment::CONST_0: out << OP_0; return;
        case Fragment::CONST_1: out << OP_1; return;
        case Fragment::PK_K: out << ctx.KeyToBytes(keys[0]); return;
        case Fragment::PK_H: out << OP_DUP << OP_HASH160 << key_hash(keys[0]) << OP_EQUALVERIFY; return;
        case Fragment::OLDER: out << int64_t{k} << OP_CHECKSEQUENCEVERIFY; return;
        case Fragment::AFTER: out << int64_t{k} << OP_CHECKLOCKTIMEVERIFY; return;
        case Fragment::SHA256: hash_lock(OP_SHA256); return;
        case Fragment::RIPEMD160: hash_lock(OP_RIPEMD160); return;
        case Fragment::HASH256: hash_lock(OP_HASH256); return;
        case Fragment::HASH160: hash_lock(OP_HASH160); return;
        case Fragment::WRAP_A: out << OP_FROMALTSTACK; return;
        case Fragment::WRAP_S: return;
        case Fragment::WRAP_C: out << (verify ? OP_CHECKSIGVERIFY : OP_CHECKSIG); return;
        case Fragment::WRAP_D:
        case Fragment::WRAP_J:
        case Fragment::OR_C:
        case Fragment::OR_D:
        case Fragment::OR_I:
        case Fragment::ANDOR: out << OP_ENDIF; return;
        case Fragment::WRAP_V:
            if (subs[0].type << VerifyCost) out << OP_VERIFY;
            return;
        case Fragment::WRAP_N: out << OP_0NOTEQUAL; return;
        case Fragment::AND_V: return;
        case Fragment::AND_B: out << OP_BOOLAND; return;
        case Fragment::OR_B: out << OP_BOOLOR; return;
        case Fragment::THRESH:
            if (subs.size() >= 2) out << OP_ADD;
            out << int64_t{k} << (verify ? OP_EQUALVERIFY : OP_EQUAL);
            return;
        case Fragment::MULTI:
            CHECK_NONFATAL(!IsTapscript(script_ctx));
            out << int64_t{k};
            for (const Key& key : keys) out << ctx.KeyToBytes(key);
            out << static_cast<int64_t>(keys.size()) << (verify ? OP_CHECKMULTISIGVERIFY : OP_CHECKMULTISIG);
            return;
        case Fragment::MULTI_A:
            CHECK_NONFATAL(IsTapscript(script_ctx));
            for (size_t i = 0; i < keys.size(); ++i) out << ctx.KeyToBytes(keys[i]) << (i == 0 ? OP_CHECKSIG : OP_CHECKSIGADD);
            out << int64_t{k} << (verify ? OP_NUMEQUALVERIFY : OP_NUMEQUAL);
            return;
        }
        Assume(false);
    }

    /** How a node is written as text: the sugared forms skip or merge children. */
    enum class TextForm { PLAIN, KEY_SUGAR, T_SUGAR, L_SUGAR, U_SUGAR, AND_N };
    TextForm Form() const
    {
        switch (fragment) {
        case Fragment::WRAP_C:
            if (subs[0].fragment == Fragment::PK_K || subs[0].fragment == Fragment::PK_H) return TextForm::KEY_SUGAR;
            break;
        case Fragment::AND_V:
            if (subs[1].fragment == Fragment::CONST_1) return TextForm::T_SUGAR;
            break;
        case Fragment::OR_I:
            if (subs[0].fragment == Fragment::CONST_0) return TextForm::L_SUGAR;
            if (subs[1].fragment == Fragment::CONST_0) return TextForm::U_SUGAR;
            break;
        case Fragment::ANDOR:
            if (subs[2].fragment == Fragment::CONST_0) return TextForm::AND_N;
            break;
        default: break;
        }
        return TextForm::PLAIN;
    }

    template <typename Ctx>
    bool WriteTextPart(const Ctx& ctx, bool wrapped, size_t pos, bool done, std::string& out, bool& any_private) const
    {
        const char* const prefix = wrapped ? ":" : "";
        const auto key_text = [&](const Key& key) {
            const std::optional<std::string> text = ctx.KeyText(key, any_private);
            if (text) out += *text;
            return text.has_value();
        };
        const auto call = [&](const char* name) {
            out += prefix;
            out += name;
            out += '(';
        };
        const auto binary = [&](const char* name) {
            if (!done && pos == 0) call(name);
            if (!done && pos > 0) out += ',';
            if (done) out += ')';
            return true;
        };
        const auto letter = [&](char c) {
            if (!done) out += c;
            return true;
        };
        switch (Form()) {
        case TextForm::KEY_SUGAR:
            call(subs[0].fragment == Fragment::PK_K ? "pk" : "pkh");
            if (!key_text(subs[0].keys[0])) return false;
            out += ')';
            return true;
        case TextForm::T_SUGAR: return letter('t');
        case TextForm::L_SUGAR: return letter('l');
        case TextForm::U_SUGAR: return letter('u');
        case TextForm::AND_N: return binary("and_n");
        case TextForm::PLAIN: break;
        }
        switch (fragment) {
        case Fragment::WRAP_A: return letter('a');
        case Fragment::WRAP_S: return letter('s');
        case Fragment::WRAP_C: return letter('c');
        case Fragment::WRAP_D: return letter('d');
        case Fragment::WRAP_V: return letter('v');
        case Fragment::WRAP_J: return letter('j');
        case Fragment::WRAP_N: return letter('n');
        case Fragment::PK_K:
        case Fragment::PK_H:
            call(fragment == Fragment::PK_K ? "pk_k" : "pk_h");
            if (!key_text(keys[0])) return false;
            out += ')';
            return true;
        case Fragment::OLDER:
        case Fragment::AFTER:
            call(fragment == Fragment::OLDER ? "older" : "after");
            out += std::to_string(k) + ")";
            return true;
        case Fragment::SHA256:
        case Fragment::HASH256:
        case Fragment::RIPEMD160:
        case Fragment::HASH160: {
            static constexpr char HEX[] = "0123456789abcdef";
            call(fragment == Fragment::SHA256 ? "sha256" : fragment == Fragment::HASH256 ? "hash256" : fragment == Fragment::RIPEMD160 ? "ripemd160" : "hash160");
            for (unsigned char c : data) {
                out += HEX[c >> 4];
                out += HEX[c & 15];
            }
            out += ')';
            return true;
        }
        case Fragment::CONST_0:
        case Fragment::CONST_1:
            out += prefix;
            out += fragment == Fragment::CONST_1 ? '1' : '0';
            return true;
        case Fragment::AND_V: return binary("and_v");
        case Fragment::AND_B: return binary("and_b");
        case Fragment::OR_B: return binary("or_b");
        case Fragment::OR_C: return binary("or_c");
        case Fragment::OR_D: return binary("or_d");
        case Fragment::OR_I: return binary("or_i");
        case Fragment::ANDOR: return binary("andor");
        case Fragment::THRESH:
            if (!done && pos == 0) {
                call("thresh");
                out += std::to_string(k);
            }
            out += done ? ')' : ',';
            return true;
        case Fragment::MULTI:
        case Fragment::MULTI_A:
            CHECK_NONFATAL(IsTapscript(script_ctx) == (fragment == Fragment::MULTI_A));
            call(fragment == Fragment::MULTI ? "multi" : "multi_a");
            out += std::to_string(k);
            for (const Key& key : keys) {
                out += ',';
                if (!key_text(key)) return false;
            }
            out += ')';
            return true;
        }
        Assume(false);
        return false;
    }

public:
    /** A deep copy whose nodes are derived afresh; the duplicate-key answers start unknown. */
    Node CopyTree() const
    {
        return TreeEval<Node>([](const Node& node, std::span<Node> subs) {
            std::vector<Node> children;
            children.reserve(subs.size());
            for (Node& sub : subs) children.push_back(std::move(sub));
            return Node(node.script_ctx, node.fragment, std::move(children), node.keys, node.data, node.k);
        });
    }

    /** The best dissatisfaction and satisfaction of the tree, from what ctx
     *  can sign (SignForKey), lock checks (CheckRelativeLock,
     *  CheckAbsoluteLock), preimages (FindPreimage) and key bytes (KeyToBytes). */
    template <typename Ctx>
    internal::InputResult ProduceInput(const Ctx& ctx) const
    {
        return TreeEval<internal::InputResult>([&](const Node& node, std::span<internal::InputResult> subs) {
            internal::InputResult r = node.ProduceOne(ctx, subs);
            node.CheckSatisfaction(r);
            return r;
        });
    }

private:
    template <typename Ctx>
    internal::StackCandidate Sig(const Ctx& ctx, const Key& key) const
    {
        std::vector<unsigned char> sig;
        const Availability a = ctx.SignForKey(key, sig);
        return std::move(internal::StackCandidate{std::move(sig)}.SetWithSig().SetAvailable(a));
    }

    // The candidates of one node from its children's.
    template <typename Ctx>
    internal::InputResult ProduceOne(const Ctx& ctx, std::span<internal::InputResult> subres) const
    {
        using namespace internal;
        const auto mal = [](StackCandidate c) { return std::move(c.SetMalleable().SetNonCanon()); };
        const auto nc = [](StackCandidate c) { return std::move(c.SetNonCanon()); };
        // Copies of children's candidates where one is used twice.
        const auto x = [&]() -> InputResult& { return subres[0]; };
        const auto y = [&]() -> InputResult& { return subres[1]; };
        const auto z = [&]() -> InputResult& { return subres[2]; };
        switch (fragment) {
        case Fragment::CONST_0: return {EMPTY, INVALID};
        case Fragment::CONST_1: return {INVALID, EMPTY};
        case Fragment::PK_K: return {ZERO, Sig(ctx, keys[0])};
        case Fragment::PK_H: {
            const StackCandidate key{ctx.KeyToBytes(keys[0])};
            StackCandidate sig = Sig(ctx, keys[0]);
            const Availability a = sig.available;
            return {ZERO + key, (std::move(sig) + key).SetAvailable(a)};
        }
        case Fragment::OLDER: return {INVALID, ctx.CheckRelativeLock(k) ? EMPTY : INVALID};
        case Fragment::AFTER: return {INVALID, ctx.CheckAbsoluteLock(k) ? EMPTY : INVALID};
        case Fragment::SHA256:
        case Fragment::HASH256:
        case Fragment::RIPEMD160:
        case Fragment::HASH160: {
            std::vector<unsigned char> preimage;
            const Availability a = ctx.FindPreimage(fragment, std::span<const unsigned char>{data}, preimage);
            return {ZERO32, std::move(StackCandidate{std::move(preimage)}.SetAvailable(a))};
        }
        case Fragment::WRAP_A:
        case Fragment::WRAP_S:
        case Fragment::WRAP_C:
        case Fragment::WRAP_N: return std::move(x());
        case Fragment::WRAP_D: return {ZERO, std::move(x().satisfy) + ONE};
        case Fragment::WRAP_V: return {INVALID, std::move(x().satisfy)};
        case Fragment::WRAP_J: {
            StackCandidate d = ZERO;
            d.SetMalleable(x().dissatisfy.available != Availability::NO && !x().dissatisfy.has_sig);
            return {std::move(d), std::move(x().satisfy)};
        }
        case Fragment::AND_V: return {nc(y().dissatisfy + x().satisfy), y().satisfy + x().satisfy};
        case Fragment::AND_B:
            return {((y().dissatisfy + x().dissatisfy) | mal(y().satisfy + x().dissatisfy)) | mal(y().dissatisfy + x().satisfy),
                    y().satisfy + x().satisfy};
        case Fragment::OR_B:
            return {y().dissatisfy + x().dissatisfy,
                    ((y().dissatisfy + x().satisfy) | (y().satisfy + x().dissatisfy)) | mal(y().satisfy + x().satisfy)};
        case Fragment::OR_C: return {INVALID, x().satisfy | (y().satisfy + x().dissatisfy)};
        case Fragment::OR_D: return {y().dissatisfy + x().dissatisfy, x().satisfy | (y().satisfy + x().dissatisfy)};
        case Fragment::OR_I:
            return {(x().dissatisfy + ONE) | (y().dissatisfy + ZERO), (x().satisfy + ONE) | (y().satisfy + ZERO)};
        case Fragment::ANDOR:
            return {nc(y().dissatisfy + x().satisfy) | (z().dissatisfy + x().dissatisfy),
                    (y().satisfy + x().satisfy) | (z().satisfy + x().dissatisfy)};
        case Fragment::MULTI: {
            std::vector<StackCandidate> s{ZERO};
            for (const Key& key : keys) {
                const StackCandidate sig = Sig(ctx, key);
                std::vector<StackCandidate> next{s[0]};
                for (size_t j = 1; j < s.size(); ++j) next.push_back(s[j] | (s[j - 1] + sig));
                next.push_back(s.back() + sig);
                s = std::move(next);
            }
            StackCandidate d = ZERO;
            for (uint32_t i = 0; i < k; ++i) d = std::move(d) + ZERO;
            return {std::move(d), std::move(s[k])};
        }
        case Fragment::MULTI_A: {
            CHECK_NONFATAL(k != 0);
            std::vector<StackCandidate> s{EMPTY};
            for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
                const StackCandidate sig = Sig(ctx, *it);
                std::vector<StackCandidate> next{s[0] + ZERO};
                for (size_t j = 1; j < s.size(); ++j) next.push_back((s[j] + ZERO) | (s[j - 1] + sig));
                next.push_back(s.back() + sig);
                s = std::move(next);
            }
            return {std::move(s[0]), std::move(s[k])};
        }
        case Fragment::THRESH: {
            // Every stack below holds, per child, its satisfaction or its
            // dissatisfaction: when even the shorter ones sum over the limit,
            // none can be valid, and building them would cost children squared.
            size_t least = 0;
            for (const InputResult& r : subres) {
                const bool d = r.dissatisfy.available != Availability::NO, t = r.satisfy.available != Availability::NO;
                least += d && t ? std::min(r.dissatisfy.count, r.satisfy.count)
                         : d    ? r.dissatisfy.count
                         : t    ? r.satisfy.count
                                : 0;
            }
            if (least > MAX_STACK_ELEMENTS) {
                StackCandidate over = INVALID;
                over.over_limit = true;
                return {over, over};
            }
            std::vector<StackCandidate> s{EMPTY};
            for (size_t i = subres.size(); i > 0; --i) {
                const InputResult& r = subres[i - 1];
                std::vector<StackCandidate> next{s[0] + r.dissatisfy};
                next.reserve(s.size() + 1);
                // s[j - 1] is not needed after its use here.
                for (size_t j = 1; j < s.size(); ++j) next.push_back((s[j] + r.dissatisfy) | (std::move(s[j - 1]) + r.satisfy));
                next.push_back(std::move(s.back()) + r.satisfy);
                s = std::move(next);
            }
            StackCandidate d = INVALID;
            for (size_t i = 0; i < s.size(); ++i) {
                if (i != 0 && i != k) s[i].SetMalleable().SetNonCanon();
                if (i != k) d = std::move(d) | s[i];
            }
            return {std::move(d), std::move(s[k])};
        }
        }
        Assume(false);
        return {INVALID, INVALID};
    }

    // What the node's type promises of its candidates. A candidate refused for
    // its element count is left aside: no valid witness could take its place.
    void CheckSatisfaction(const internal::InputResult& r) const
    {
        using internal::StackCandidate;
        const StackCandidate& sat = r.satisfy;
        const StackCandidate& dsat = r.dissatisfy;
        const bool sat_ok = sat.available != Availability::NO, dsat_ok = dsat.available != Availability::NO;
        if (type << "z"_mst) {
            if (sat_ok) CHECK_NONFATAL(sat.count == 0);
            if (dsat_ok) CHECK_NONFATAL(dsat.count == 0);
        }
        if (type << "o"_mst) {
            if (sat_ok) CHECK_NONFATAL(sat.count == 1);
            if (dsat_ok) CHECK_NONFATAL(dsat.count == 1);
        }
        if (type << "n"_mst) {
            if (sat_ok) CHECK_NONFATAL(sat.count != 0 && !sat.Top().empty());
            if (dsat_ok) CHECK_NONFATAL(dsat.count != 0);
        }
        if (type << "d"_mst && !dsat.over_limit) {
            CHECK_NONFATAL(dsat_ok);
            CHECK_NONFATAL(!dsat.has_sig);
            CHECK_NONFATAL(dsat.malleable || !dsat.non_canon);
        }
        if (type << "f"_mst && dsat_ok) CHECK_NONFATAL(dsat.has_sig);
        if (type << "s"_mst && sat_ok) CHECK_NONFATAL(sat.has_sig);
        if (type << "me"_mst && !dsat.over_limit) {
            CHECK_NONFATAL(dsat_ok);
            CHECK_NONFATAL(!dsat.malleable);
        }
        if (type << "m"_mst && sat_ok) CHECK_NONFATAL(!sat.malleable);
        if (sat_ok && !sat.malleable) CHECK_NONFATAL(!sat.non_canon);
    }
};

namespace internal {

/** One script operation: the opcode and the bytes it pushes. */
using Opcode = std::pair<opcodetype, std::vector<unsigned char>>;

/** The script's operations, last first; nothing when the script cannot be
 *  read, pushes are not minimal, or a check is followed by a separate OP_VERIFY.
 *  The VERIFY opcodes are split into their plain form and OP_VERIFY, and
 *  OP_1 to OP_16 carry their number as a byte. */
std::optional<std::vector<Opcode>> ScriptToOpcodeList(const CScript& script);

/** The number an operation pushes, when it is a minimal push of at most four bytes. */
std::optional<int64_t> ReadScriptNumber(const Opcode& in);

/** The steps of the decoder's work stack. */
enum class DecodeStep : uint32_t {
    SINGLE = 0,            //!< the expression ending here
    SEQUENCE = 1,          //!< an expression, maybe the second half of an and_v
    WRAPPED = 2,           //!< an expression under s: or a:
    EXPECT_SWAP = 3,
    EXPECT_TOALT = 4,
    MAKE_C = 5,
    MAKE_D = 6,
    MAKE_V = 7,
    MAKE_J = 8,
    MAKE_N = 9,
    OPTIONAL_AND_V = 10,   //!< an and_v partner before the expression, unless a branch starts there
    MAKE_AND_V = 11,
    MAKE_AND_B = 12,
    MAKE_ANDOR = 13,
    MAKE_OR_B = 14,
    MAKE_OR_C = 15,
    MAKE_OR_D = 16,
    THRESH_NEXT = 17,      //!< the next thresh child, or the first
    THRESH_DONE = 18,
    AFTER_ENDIF = 19,      //!< what precedes a branch's OP_ENDIF
    AFTER_ENDIF_NOTIF = 20,
    AFTER_ENDIF_ELSE = 21,
};

template <typename Key>
class NodeDecoder
{
    using NodeT = Node<Key>;
    using Iter = std::vector<Opcode>::const_iterator;

    struct Work {
        DecodeStep step;
        int64_t n{-1};
        int64_t k{-1};
    };

    Iter& m_in;
    const Iter m_last;
    const MiniscriptContext m_ms;
    std::vector<Work> m_todo;
    std::vector<NodeT> m_built;

    size_t Left() const { return static_cast<size_t>(m_last - m_in); }
    const Opcode& In(size_t i) const { return m_in[i]; }
    bool Is(size_t i, opcodetype code) const { return Left() > i && In(i).first == code; }
    void Push(DecodeStep s, int64_t n = -1, int64_t k = -1) { m_todo.push_back({s, n, k}); }
    void Build(NodeT node) { m_built.push_back(std::move(node)); }

    bool Wrap(Fragment f)
    {
        if (m_built.empty()) return false;
        std::vector<NodeT> subs;
        subs.push_back(std::move(m_built.back()));
        m_built.back() = NodeT(m_ms, f, std::move(subs));
        return true;
    }
    // The most recent node stands first in the script.
    bool Combine(Fragment f)
    {
        if (m_built.size() < 2) return false;
        std::vector<NodeT> subs;
        subs.push_back(std::move(m_built.back()));
        m_built.pop_back();
        subs.push_back(std::move(m_built.back()));
        m_built.back() = NodeT(m_ms, f, std::move(subs));
        return true;
    }

public:
    NodeDecoder(Iter& in, Iter last, MiniscriptContext ms) : m_in{in}, m_last{last}, m_ms{ms} {}

    template <typename Ctx>
    std::optional<NodeT> Run(const Ctx& ctx)
    {
        m_todo.push_back({DecodeStep::SEQUENCE});
        while (!m_todo.empty()) {
            if (!m_built.empty() && !m_built.back().IsValid()) return std::nullopt;
            const Work w = m_todo.back();
            m_todo.pop_back();
            if (!Step(w, ctx)) return std::nullopt;
        }
        if (m_built.size() != 1) return std::nullopt;
        m_built[0].DuplicateKeyCheck(ctx);
        if (!m_built[0].IsValidTopLevel()) return std::nullopt;
        return std::move(m_built[0]);
    }

private:
    template <typename Ctx>
    bool Step(const Work& w, const Ctx& ctx)
    {
        switch (w.step) {
        case DecodeStep::SINGLE: return Single(ctx);
        case DecodeStep::SEQUENCE:
            Push(DecodeStep::OPTIONAL_AND_V);
            Push(DecodeStep::SINGLE);
            return true;
        case DecodeStep::WRAPPED:
            if (Left() == 0) return false;
            if (In(0).first == OP_FROMALTSTACK) {
                ++m_in;
                Push(DecodeStep::EXPECT_TOALT);
            } else {
                Push(DecodeStep::EXPECT_SWAP);
            }
            Push(DecodeStep::SEQUENCE);
            return true;
        case DecodeStep::OPTIONAL_AND_V:
            if (Left() > 0 && !Is(0, OP_IF) && !Is(0, OP_ELSE) && !Is(0, OP_NOTIF) && !Is(0, OP_TOALTSTACK) && !Is(0, OP_SWAP)) {
                Push(DecodeStep::MAKE_AND_V);
                Push(DecodeStep::SEQUENCE);
            }
            return true;
        case DecodeStep::EXPECT_SWAP:
            if (!Is(0, OP_SWAP) || m_built.empty()) return false;
            ++m_in;
            return Wrap(Fragment::WRAP_S);
        case DecodeStep::EXPECT_TOALT:
            if (!Is(0, OP_TOALTSTACK) || m_built.empty()) return false;
            ++m_in;
            return Wrap(Fragment::WRAP_A);
        case DecodeStep::MAKE_C: return Wrap(Fragment::WRAP_C);
        case DecodeStep::MAKE_D: return Wrap(Fragment::WRAP_D);
        case DecodeStep::MAKE_V: return Wrap(Fragment::WRAP_V);
        case DecodeStep::MAKE_J: return Wrap(Fragment::WRAP_J);
        case DecodeStep::MAKE_N: return Wrap(Fragment::WRAP_N);
        case DecodeStep::MAKE_AND_V: return Combine(Fragment::AND_V);
        case DecodeStep::MAKE_AND_B: return Combine(Fragment::AND_B);
        case DecodeStep::MAKE_OR_B: return Combine(Fragment::OR_B);
        case DecodeStep::MAKE_OR_C: return Combine(Fragment::OR_C);
        case DecodeStep::MAKE_OR_D: return Combine(Fragment::OR_D);
        case DecodeStep::MAKE_ANDOR: {
            // The last three are X (most recent), Z and Y: the script reads X NOTIF Z ELSE Y ENDIF.
            if (m_built.size() < 3) return false;
            NodeT x = std::move(m_built.back());
            m_built.pop_back();
            NodeT z = std::move(m_built.back());
            m_built.pop_back();
            std::vector<NodeT> subs;
            subs.push_back(std::move(x));
            subs.push_back(std::move(m_built.back()));
            subs.push_back(std::move(z));
            m_built.back() = NodeT(m_ms, Fragment::ANDOR, std::move(subs));
            return true;
        }
        case DecodeStep::THRESH_NEXT:
            if (Left() == 0) return false;
            if (In(0).first == OP_ADD) {
                ++m_in;
                Push(DecodeStep::THRESH_NEXT, w.n + 1, w.k);
                Push(DecodeStep::WRAPPED);
            } else {
                Push(DecodeStep::THRESH_DONE, w.n + 1, w.k);
                Push(DecodeStep::SINGLE);
            }
            return true;
        case DecodeStep::THRESH_DONE: {
            if (w.k < 1 || w.k > w.n || m_built.size() < static_cast<uint64_t>(w.n)) return false;
            std::vector<NodeT> subs;
            subs.reserve(w.n);
            for (int64_t i = 0; i < w.n; ++i) {
                subs.push_back(std::move(m_built.back()));
                m_built.pop_back();
            }
            Build(NodeT(m_ms, Fragment::THRESH, std::move(subs), static_cast<uint32_t>(w.k)));
            return true;
        }
        case DecodeStep::AFTER_ENDIF:
            if (Left() == 0) return false;
            if (Is(0, OP_ELSE)) {
                ++m_in;
                Push(DecodeStep::AFTER_ENDIF_ELSE);
                Push(DecodeStep::SEQUENCE);
            } else if (Is(0, OP_IF)) {
                if (Is(1, OP_DUP)) {
                    m_in += 2;
                    Push(DecodeStep::MAKE_D);
                } else if (Is(1, OP_0NOTEQUAL) && Is(2, OP_SIZE)) {
                    m_in += 3;
                    Push(DecodeStep::MAKE_J);
                } else {
                    return false;
                }
            } else if (Is(0, OP_NOTIF)) {
                ++m_in;
                Push(DecodeStep::AFTER_ENDIF_NOTIF);
            } else {
                return false;
            }
            return true;
        case DecodeStep::AFTER_ENDIF_NOTIF:
            if (Left() == 0) return false;
            if (Is(0, OP_IFDUP)) {
                ++m_in;
                Push(DecodeStep::MAKE_OR_D);
            } else {
                Push(DecodeStep::MAKE_OR_C);
            }
            Push(DecodeStep::SINGLE);
            return true;
        case DecodeStep::AFTER_ENDIF_ELSE:
            if (Is(0, OP_IF)) {
                ++m_in;
                return Combine(Fragment::OR_I);
            }
            if (Is(0, OP_NOTIF)) {
                ++m_in;
                Push(DecodeStep::MAKE_ANDOR);
                Push(DecodeStep::SINGLE);
                return true;
            }
            return false;
        }
        return false;
    }

    // The rules that recognise one expression ending at the current position.
    template <typename Ctx>
    bool Single(const Ctx& ctx)
    {
        if (Left() == 0) return false;
        const Opcode& top = In(0);
        if (top.first == OP_1 || top.first == OP_0) {
            ++m_in;
            Build(NodeT(m_ms, top.first == OP_1 ? Fragment::CONST_1 : Fragment::CONST_0));
            return true;
        }
        if (top.second.size() == 33 || top.second.size() == 32) {
            auto key = ctx.KeyFromBytes(std::span<const unsigned char>{top.second});
            if (!key) return false;
            ++m_in;
            Build(NodeT(m_ms, Fragment::PK_K, std::vector<Key>{std::move(*key)}));
            return true;
        }
        if (Left() >= 5 && Is(0, OP_VERIFY) && Is(1, OP_EQUAL) && Is(3, OP_HASH160) && In(2).second.size() == 20 && Is(4, OP_DUP)) {
            auto key = ctx.KeyFromHash(std::span<const unsigned char>{In(2).second});
            if (!key) return false;
            m_in += 5;
            Build(NodeT(m_ms, Fragment::PK_H, std::vector<Key>{std::move(*key)}));
            return true;
        }
        if (Left() >= 2 && (Is(0, OP_CHECKSEQUENCEVERIFY) || Is(0, OP_CHECKLOCKTIMEVERIFY))) {
            if (const auto v = ReadScriptNumber(In(1))) {
                const Fragment f = Is(0, OP_CHECKSEQUENCEVERIFY) ? Fragment::OLDER : Fragment::AFTER;
                m_in += 2;
                if (*v < 1 || *v > 0x7FFFFFFFL) return false;
                Build(NodeT(m_ms, f, static_cast<uint32_t>(*v)));
                return true;
            }
        }
        if (Left() >= 7 && Is(0, OP_EQUAL) && Is(3, OP_VERIFY) && Is(4, OP_EQUAL) && ReadScriptNumber(In(5)) == 32 &&
            Is(6, OP_SIZE)) {
            const auto hash = HashFragment(In(2).first, In(1).second.size());
            if (hash) {
                std::vector<unsigned char> data = In(1).second;
                m_in += 7;
                Build(NodeT(m_ms, *hash, std::move(data)));
                return true;
            }
        }
        if (Left() >= 3 && Is(0, OP_CHECKMULTISIG)) return Multi(ctx);
        if (Left() >= 4 && Is(0, OP_NUMEQUAL)) return MultiA(ctx);
        const struct {
            opcodetype code;
            DecodeStep step;
        } wrappers[]{{OP_CHECKSIG, DecodeStep::MAKE_C}, {OP_VERIFY, DecodeStep::MAKE_V}, {OP_0NOTEQUAL, DecodeStep::MAKE_N}};
        for (const auto& [code, step] : wrappers) {
            if (top.first == code) {
                ++m_in;
                Push(step);
                Push(DecodeStep::SINGLE);
                return true;
            }
        }
        if (Left() >= 3 && Is(0, OP_EQUAL)) {
            if (const auto v = ReadScriptNumber(In(1))) {
                if (*v < 1) return false;
                m_in += 2;
                Push(DecodeStep::THRESH_NEXT, 0, *v);
                return true;
            }
        }
        if (top.first == OP_ENDIF) {
            ++m_in;
            Push(DecodeStep::AFTER_ENDIF);
            Push(DecodeStep::SEQUENCE);
            return true;
        }
        if (top.first == OP_BOOLAND || top.first == OP_BOOLOR) {
            ++m_in;
            Push(top.first == OP_BOOLAND ? DecodeStep::MAKE_AND_B : DecodeStep::MAKE_OR_B);
            Push(DecodeStep::SINGLE);
            Push(DecodeStep::WRAPPED);
            return true;
        }
        return false;
    }

    static std::optional<Fragment> HashFragment(opcodetype code, size_t len)
    {
        if (code == OP_SHA256 && len == 32) return Fragment::SHA256;
        if (code == OP_RIPEMD160 && len == 20) return Fragment::RIPEMD160;
        if (code == OP_HASH256 && len == 32) return Fragment::HASH256;
        if (code == OP_HASH160 && len == 20) return Fragment::HASH160;
        return std::nullopt;
    }

    template <typename Ctx>
    bool Multi(const Ctx& ctx)
    {
        if (IsTapscript(m_ms)) return false;
        const auto n = ReadScriptNumber(In(1));
        if (!n || *n < 1 || *n > MAX_PUBKEYS_PER_MULTISIG || Left() < static_cast<size_t>(*n) + 3) return false;
        std::vector<Key> keys;
        for (int64_t i = 0; i < *n; ++i) {
            if (In(2 + i).second.size() != 33) return false;
            auto key = ctx.KeyFromBytes(std::span<const unsigned char>{In(2 + i).second});
            if (!key) return false;
            keys.push_back(std::move(*key));
        }
        const auto k = ReadScriptNumber(In(*n + 2));
        if (!k || *k < 1 || *k > *n) return false;
        m_in += *n + 3;
        std::reverse(keys.begin(), keys.end());
        Build(NodeT(m_ms, Fragment::MULTI, std::move(keys), static_cast<uint32_t>(*k)));
        return true;
    }

    template <typename Ctx>
    bool MultiA(const Ctx& ctx)
    {
        if (!IsTapscript(m_ms)) return false;
        const auto k = ReadScriptNumber(In(1));
        if (!k || *k < 1 || *k > MAX_PUBKEYS_PER_MULTI_A || Left() < 2 * static_cast<size_t>(*k) + 2) return false;
        std::vector<Key> keys;
        for (size_t p = 2;; p += 2) {
            if (Left() < p + 2 || !(Is(p, OP_CHECKSIGADD) || Is(p, OP_CHECKSIG)) || In(p + 1).second.size() != 32) return false;
            auto key = ctx.KeyFromBytes(std::span<const unsigned char>{In(p + 1).second});
            if (!key) return false;
            keys.push_back(std::move(*key));
            if (keys.size() > MAX_PUBKEYS_PER_MULTI_A) return false;
            if (Is(p, OP_CHECKSIG)) break;
        }
        if (keys.size() < static_cast<size_t>(*k)) return false;
        m_in += 2 + 2 * keys.size();
        std::reverse(keys.begin(), keys.end());
        Build(NodeT(m_ms, Fragment::MULTI_A, std::move(keys), static_cast<uint32_t>(*k)));
        return true;
    }
};

/** Decodes from in (advanced past what is used) towards last: the tree, its
 *  duplicate-key marks set, when it is a valid whole script. */
template <typename Key, typename Ctx>
std::optional<Node<Key>> DecodeNodeFromOpcodes(std::vector<Opcode>::const_iterator& in,
                                               std::vector<Opcode>::const_iterator last, const Ctx& ctx)
{
    return NodeDecoder<Key>(in, last, ctx.MsContext()).Run(ctx);
}

} // namespace internal

/** Decodes script in the context's script context (ctx supplies MsContext(),
 *  KeyFromBytes, KeyFromHash and KeyLess). Nothing when the script is over
 *  the context's size limit, is no miniscript, or is not a valid whole script. */
template <typename Ctx>
std::optional<Node<typename Ctx::Key>> NodeFromScript(const CScript& script, const Ctx& ctx)
{
    if (script.size() > MaxScriptSize(ctx.MsContext())) return std::nullopt;
    const auto list = internal::ScriptToOpcodeList(script);
    if (!list) return std::nullopt;
    auto in = list->cbegin();
    auto node = internal::DecodeNodeFromOpcodes<typename Ctx::Key>(in, list->cend(), ctx);
    if (!node || in != list->cend()) return std::nullopt;
    return node;
}

namespace internal {

/** The work items of the text reader. */
enum class ParseStep : uint32_t {
    Prefixed = 0,   //!< wrapper letters and a colon, then a bare expression
    Bare = 1,       //!< one fragment keyword and its arguments
    WrapS = 2,
    WrapA = 3,
    WrapC = 4,
    WrapD = 5,
    WrapV = 6,
    WrapJ = 7,
    WrapN = 8,
    WrapU = 9,      //!< X becomes or_i(X,0)
    WrapT = 10,     //!< X becomes and_v(X,1)
    MakeAndN = 11,
    MakeAndV = 12,
    MakeAndB = 13,
    MakeAndOr = 14,
    MakeOrB = 15,
    MakeOrC = 16,
    MakeOrD = 17,
    MakeOrI = 18,
    ThreshNext = 19, //!< after a thresh argument: another one or the end
    NeedComma = 20,
    NeedClose = 21,
};

/** Reads miniscript text with keys from ctx.ParseKeyText. Iterative: nesting
 *  grows two heap stacks, never the call stack. The running size estimate
 *  stops huge texts before they are read in full. */
template <typename Key, typename Ctx>
class TextReader
{
    using NodeT = Node<Key>;
    struct Work {
        ParseStep step;
        int64_t n{-1};
        int64_t k{-1};
    };

    std::span<const char> m_in;
    const Ctx& m_ctx;
    const MiniscriptContext m_ms;
    std::vector<Work> m_pending;
    std::vector<NodeT> m_built;
    // Starts at 1: every leaf below adds its length minus one.
    size_t m_script_size{1};

    bool TooBig() const { return m_script_size > MaxScriptSize(m_ms); }
    void Push(ParseStep s, int64_t n = -1, int64_t k = -1) { m_pending.push_back({s, n, k}); }

    static size_t NumberLen(int64_t n) { return 1 + (n > 16) + (n > 0x7f) + (n > 0x7fff) + (n > 0x7fffff); }

    void Wrap(Fragment f)
    {
        std::vector<NodeT> subs;
        subs.push_back(std::move(m_built.back()));
        m_built.back() = NodeT(m_ms, f, std::move(subs));
    }
    void Join(Fragment f)
    {
        NodeT y = std::move(m_built.back());
        m_built.pop_back();
        std::vector<NodeT> subs;
        subs.push_back(std::move(m_built.back()));
        subs.push_back(std::move(y));
        m_built.back() = NodeT(m_ms, f, std::move(subs));
    }
    void Join3(Fragment f, std::optional<NodeT> third)
    {
        NodeT z = third ? std::move(*third) : std::move(m_built.back());
        if (!third) m_built.pop_back();
        NodeT y = std::move(m_built.back());
        m_built.pop_back();
        std::vector<NodeT> subs;
        subs.push_back(std::move(m_built.back()));
        subs.push_back(std::move(y));
        subs.push_back(std::move(z));
        m_built.back() = NodeT(m_ms, f, std::move(subs));
    }

    /** name(...) taken whole from the input; the text between the brackets. */
    std::optional<std::span<const char>> Call(std::string_view name)
    {
        std::span<const char> expr = util::ConsumeExpression(m_in);
        if (!util::ConsumeCall(name, expr)) return std::nullopt;
        return expr;
    }

    static std::optional<int64_t> Number(std::span<const char> text)
    {
        return ParseIntegerExact<int64_t>(std::string_view{text.data(), text.size()});
    }

    bool KeyCall(std::string_view name, Fragment f, bool checksig, size_t size)
    {
        const auto inner = Call(name);
        if (!inner) return false;
        auto key = m_ctx.ParseKeyText(*inner);
        if (!key) return false;
        m_built.push_back(NodeT(m_ms, f, std::vector<Key>{std::move(*key)}));
        if (checksig) Wrap(Fragment::WRAP_C);
        m_script_size += size;
        return true;
    }

    bool HashCall(std::string_view name, Fragment f, size_t len)
    {
        const auto inner = Call(name);
        if (!inner) return false;
        const std::string_view hex{inner->data(), inner->size()};
        if (!IsHexString(hex)) return false;
        auto bytes = TryParseHexBytes(hex);
        if (!bytes || bytes->size() != len) return false;
        m_built.push_back(NodeT(m_ms, f, std::move(*bytes)));
        m_script_size += len == 32 ? 38 : 26;
        return true;
    }

    bool LockCall(std::string_view name, Fragment f)
    {
        const auto inner = Call(name);
        if (!inner) return false;
        const auto n = Number(*inner);
        if (!n || *n < 1 || *n > 0x7fffffff) return false;
        m_built.push_back(NodeT(m_ms, f, static_cast<uint32_t>(*n)));
        m_script_size += NumberLen(*n);
        return true;
    }

    // multi(k,K1,...) and multi_a: the keys end at the next "," or ")", brackets not tracked.
    bool Multi(bool tap)
    {
        if (IsTapscript(m_ms) != tap) return false;
        const int comma = util::FindNextCharInScope(m_in, ',');
        if (comma < 1) return false;
        const auto k = Number(m_in.first(comma));
        if (!k) return false;
        m_in = m_in.subspan(comma + 1);
        std::vector<Key> keys;
        while (true) {
            const int next_comma = util::FindNextCharInScope(m_in, ',');
            const int len = next_comma == -1 ? util::FindNextCharInScope(m_in, ')') : next_comma;
            if (len < 1) return false;
            auto key = m_ctx.ParseKeyText(m_in.first(len));
            if (!key) return false;
            keys.push_back(std::move(*key));
            m_in = m_in.subspan(len + 1);
            if (next_comma == -1) break;
        }
        const size_t max_keys = tap ? MAX_PUBKEYS_PER_MULTI_A : 20;
        if (keys.empty() || keys.size() > max_keys) return false;
        if (*k < 1 || *k > static_cast<int64_t>(keys.size())) return false;
        const size_t n = keys.size();
        m_script_size += tap ? 34 * n + PushLength(*k) : 2 + (n > 16) + (*k > 16) + 34 * n;
        m_built.push_back(NodeT(m_ms, tap ? Fragment::MULTI_A : Fragment::MULTI, std::move(keys), static_cast<uint32_t>(*k)));
        return true;
    }

    void Binary(ParseStep make, size_t size)
    {
        m_script_size += size;
        Push(make);
        Push(ParseStep::NeedClose);
        Push(ParseStep::Prefixed);
        Push(ParseStep::NeedComma);
        Push(ParseStep::Prefixed);
    }

    bool Prefixed()
    {
        size_t colon = 0;
        for (size_t i = 1; i < m_in.size(); ++i) {
            if (m_in[i] == ':') {
                colon = i;
                break;
            }
            if (m_in[i] < 'a' || m_in[i] > 'z') break;
        }
        if (colon == 0) {
            Push(ParseStep::Bare);
            return true;
        }
        bool last_v = false;
        for (size_t i = 0; i < colon; ++i) {
            if (TooBig()) return false;
            const char c = m_in[i];
            if (c == 'v' && last_v) return false;
            last_v = c == 'v';
            switch (c) {
            case 'a': m_script_size += 2; Push(ParseStep::WrapA); break;
            case 's': m_script_size += 1; Push(ParseStep::WrapS); break;
            case 'c': m_script_size += 1; Push(ParseStep::WrapC); break;
            case 'd': m_script_size += 3; Push(ParseStep::WrapD); break;
            case 'j': m_script_size += 4; Push(ParseStep::WrapJ); break;
            case 'n': m_script_size += 1; Push(ParseStep::WrapN); break;
            case 'v': Push(ParseStep::WrapV); break;
            case 'u': m_script_size += 4; Push(ParseStep::WrapU); break;
            case 't': m_script_size += 1; Push(ParseStep::WrapT); break;
            case 'l':
                m_script_size += 4;
                m_built.push_back(NodeT(m_ms, Fragment::CONST_0));
                Push(ParseStep::MakeOrI);
                break;
            default: return false;
            }
        }
        Push(ParseStep::Bare);
        m_in = m_in.subspan(colon + 1);
        return true;
    }

    bool Bare()
    {
        using util::ConsumeLiteral;
        const bool tap = IsTapscript(m_ms);
        if (ConsumeLiteral("0", m_in)) {
            m_built.push_back(NodeT(m_ms, Fragment::CONST_0));
            return true;
        }
        if (ConsumeLiteral("1", m_in)) {
            m_built.push_back(NodeT(m_ms, Fragment::CONST_1));
            return true;
        }
        if (ConsumeLiteral("pk(", m_in, false)) return KeyCall("pk", Fragment::PK_K, true, tap ? 33 : 34);
        if (ConsumeLiteral("pkh(", m_in, false)) return KeyCall("pkh", Fragment::PK_H, true, 24);
        if (ConsumeLiteral("pk_k(", m_in, false)) return KeyCall("pk_k", Fragment::PK_K, false, tap ? 32 : 33);
        if (ConsumeLiteral("pk_h(", m_in, false)) return KeyCall("pk_h", Fragment::PK_H, false, 23);
        if (ConsumeLiteral("sha256(", m_in, false)) return HashCall("sha256", Fragment::SHA256, 32);
        if (ConsumeLiteral("ripemd160(", m_in, false)) return HashCall("ripemd160", Fragment::RIPEMD160, 20);
        if (ConsumeLiteral("hash256(", m_in, false)) return HashCall("hash256", Fragment::HASH256, 32);
        if (ConsumeLiteral("hash160(", m_in, false)) return HashCall("hash160", Fragment::HASH160, 20);
        if (ConsumeLiteral("after(", m_in, false)) return LockCall("after", Fragment::AFTER);
        if (ConsumeLiteral("older(", m_in, false)) return LockCall("older", Fragment::OLDER);
        if (ConsumeLiteral("multi(", m_in)) return Multi(false);
        if (ConsumeLiteral("multi_a(", m_in)) return Multi(true);
        if (ConsumeLiteral("thresh(", m_in)) {
            const int comma = util::FindNextCharInScope(m_in, ',');
            if (comma < 1) return false;
            const auto k = Number(m_in.first(comma));
            if (!k || *k < 1) return false;
            m_in = m_in.subspan(comma + 1);
            m_script_size += 1 + NumberLen(*k);
            Push(ParseStep::ThreshNext, 1, *k);
            Push(ParseStep::Prefixed);
            return true;
        }
        if (ConsumeLiteral("andor(", m_in)) {
            m_script_size += 5;
            Push(ParseStep::MakeAndOr);
            Push(ParseStep::NeedClose);
            Push(ParseStep::Prefixed);
            Push(ParseStep::NeedComma);
            Push(ParseStep::Prefixed);
            Push(ParseStep::NeedComma);
            Push(ParseStep::Prefixed);
            return true;
        }
        if (ConsumeLiteral("and_n(", m_in)) return Binary(ParseStep::MakeAndN, 5), true;
        if (ConsumeLiteral("and_b(", m_in)) return Binary(ParseStep::MakeAndB, 2), true;
        if (ConsumeLiteral("and_v(", m_in)) return Binary(ParseStep::MakeAndV, 1), true;
        if (ConsumeLiteral("or_b(", m_in)) return Binary(ParseStep::MakeOrB, 2), true;
        if (ConsumeLiteral("or_c(", m_in)) return Binary(ParseStep::MakeOrC, 3), true;
        if (ConsumeLiteral("or_d(", m_in)) return Binary(ParseStep::MakeOrD, 4), true;
        if (ConsumeLiteral("or_i(", m_in)) return Binary(ParseStep::MakeOrI, 4), true;
        return false;
    }

    bool ThreshNext(int64_t n, int64_t k)
    {
        if (m_in.empty()) return false;
        if (m_in[0] == ',') {
            m_in = m_in.subspan(1);
            m_script_size += 2;
            Push(ParseStep::ThreshNext, n + 1, k);
            Push(ParseStep::Prefixed);
            return true;
        }
        if (m_in[0] != ')' || k > n) return false;
        m_in = m_in.subspan(1);
        std::vector<NodeT> subs;
        subs.reserve(n);
        for (int64_t i = 0; i < n; ++i) {
            subs.push_back(std::move(m_built.back()));
            m_built.pop_back();
        }
        std::reverse(subs.begin(), subs.end());
        m_built.push_back(NodeT(m_ms, Fragment::THRESH, std::move(subs), static_cast<uint32_t>(k)));
        return true;
    }

    bool Need(char c)
    {
        if (m_in.empty() || m_in[0] != c) return false;
        m_in = m_in.subspan(1);
        return true;
    }

    bool Step(const Work& w)
    {
        switch (w.step) {
        case ParseStep::Prefixed: return Prefixed();
        case ParseStep::Bare: return Bare();
        case ParseStep::WrapS: Wrap(Fragment::WRAP_S); return true;
        case ParseStep::WrapA: Wrap(Fragment::WRAP_A); return true;
        case ParseStep::WrapC: Wrap(Fragment::WRAP_C); return true;
        case ParseStep::WrapD: Wrap(Fragment::WRAP_D); return true;
        case ParseStep::WrapJ: Wrap(Fragment::WRAP_J); return true;
        case ParseStep::WrapN: Wrap(Fragment::WRAP_N); return true;
        case ParseStep::WrapV:
            if (m_built.back().type << VerifyCost) ++m_script_size;
            Wrap(Fragment::WRAP_V);
            return true;
        case ParseStep::WrapU:
            m_built.push_back(NodeT(m_ms, Fragment::CONST_0));
            Join(Fragment::OR_I);
            return true;
        case ParseStep::WrapT:
            m_built.push_back(NodeT(m_ms, Fragment::CONST_1));
            Join(Fragment::AND_V);
            return true;
        case ParseStep::MakeAndN: Join3(Fragment::ANDOR, NodeT(m_ms, Fragment::CONST_0)); return true;
        case ParseStep::MakeAndV: Join(Fragment::AND_V); return true;
        case ParseStep::MakeAndB: Join(Fragment::AND_B); return true;
        case ParseStep::MakeAndOr: Join3(Fragment::ANDOR, std::nullopt); return true;
        case ParseStep::MakeOrB: Join(Fragment::OR_B); return true;
        case ParseStep::MakeOrC: Join(Fragment::OR_C); return true;
        case ParseStep::MakeOrD: Join(Fragment::OR_D); return true;
        case ParseStep::MakeOrI: Join(Fragment::OR_I); return true;
        case ParseStep::ThreshNext: return ThreshNext(w.n, w.k);
        case ParseStep::NeedComma: return Need(',');
        case ParseStep::NeedClose: return Need(')');
        }
        return false;
    }

public:
    TextReader(std::span<const char> in, const Ctx& ctx) : m_in{in}, m_ctx{ctx}, m_ms{ctx.MsContext()} {}

    std::optional<NodeT> Run()
    {
        Push(ParseStep::Prefixed);
        while (!m_pending.empty()) {
            if (TooBig()) return std::nullopt;
            const Work w = m_pending.back();
            m_pending.pop_back();
            if (!Step(w)) return std::nullopt;
        }
        Assume(m_built.size() >= 1);
        CHECK_NONFATAL(m_built.size() == 1);
        Assume(m_built[0].ScriptSize() == m_script_size);
        if (!m_in.empty()) return std::nullopt;
        m_built[0].DuplicateKeyCheck(m_ctx);
        return std::move(m_built[0]);
    }
};

/** Reads one miniscript expression (no checksum, no enclosing function).
 *  Nothing when the text is no valid expression for ctx's context; a key
 *  error is left to ctx. */
template <typename Key, typename Ctx>
std::optional<Node<Key>> Parse(std::span<const char> in, const Ctx& ctx)
{
    return TextReader<Key, Ctx>(in, ctx).Run();
}

} // namespace internal

/** Reads miniscript text; ctx supplies MsContext(), ParseKeyText and KeyLess. */
template <typename Ctx>
std::optional<Node<typename Ctx::Key>> FromString(const std::string& str, const Ctx& ctx)
{
    return internal::Parse<typename Ctx::Key>(std::span<const char>{str}, ctx);
}

} // namespace miniscript

#endif // QUENDAL_SCRIPT_MINISCRIPT_H
