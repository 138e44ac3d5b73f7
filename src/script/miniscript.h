#ifndef QUENDAL_SCRIPT_MINISCRIPT_H
#define QUENDAL_SCRIPT_MINISCRIPT_H

// Miniscript: the structured language of spending conditions for version-0
// witness scripts and tapscript leaves. Every expression is a tree of
// fragments with a fixed script shape; each node carries a type (how it uses
// the stack, whether it can be dissatisfied, malleability, time-lock kinds)
// and the sizes that policy checks compare against limits, computed once
// when the node is built. Nodes are plain values, safe to read from several
// threads; only the duplicate-key mark is written after construction.

#include <script/script.h>
#include <util/check.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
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

/** A candidate witness stack for a node, bottom element first. */
struct StackCandidate {
    Availability available{Availability::YES};
    bool has_sig{false};
    bool malleable{false};
    bool non_canonical{false};
    size_t size{0};
    std::vector<std::vector<unsigned char>> stack;

    StackCandidate() = default;
    /** The stack of one element: available, canonical, size length + 1. */
    explicit StackCandidate(std::vector<unsigned char> elem) { Push(std::move(elem)); }

    StackCandidate& SetMalleable(bool x = true)
    {
        malleable |= x;
        return *this;
    }

    /** The unavailable candidate: no elements, and the largest size, so that it never wins on size. */
    static StackCandidate None()
    {
        StackCandidate c;
        c.SetAvailable(Availability::NO);
        return c;
    }
    void SetAvailable(Availability a)
    {
        available = a;
        if (a == Availability::NO) {
            stack.clear();
            size = std::numeric_limits<size_t>::max();
        }
    }
    /** Appends an element on top. */
    StackCandidate& Push(std::vector<unsigned char> elem, bool is_sig = false)
    {
        size += elem.size() + 1;
        stack.push_back(std::move(elem));
        has_sig |= is_sig;
        return *this;
    }
};

/** Joins two candidates: a's elements below b's. */
inline StackCandidate operator+(StackCandidate a, StackCandidate b)
{
    if (a.available == Availability::NO || b.available == Availability::NO) return StackCandidate::None();
    StackCandidate r;
    r.available = (a.available == Availability::YES && b.available == Availability::YES) ? Availability::YES : Availability::MAYBE;
    r.has_sig = a.has_sig || b.has_sig;
    r.malleable = a.malleable || b.malleable;
    r.non_canonical = a.non_canonical || b.non_canonical;
    r.size = a.size + b.size;
    r.stack = std::move(a.stack);
    for (auto& e : b.stack) r.stack.push_back(std::move(e));
    return r;
}

/** Dissatisfaction first, then satisfaction. */
struct InputResult {
    StackCandidate nsat;
    StackCandidate sat;
};

// The fixed stacks satisfaction starts from.
inline const StackCandidate INVALID{StackCandidate::None()};
inline const StackCandidate ZERO{std::vector<unsigned char>{}};
inline const StackCandidate ONE{std::vector<unsigned char>{0x01}};
inline const StackCandidate ZERO32{StackCandidate{std::vector<unsigned char>(32, 0)}.SetMalleable()};
inline const StackCandidate EMPTY{};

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

    Node(const Node&) = default;
    Node& operator=(const Node&) = default;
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
    /** Marks every node whose keys repeat (in itself or across its subtree). */
    template <typename Ctx>
    void DuplicateKeyCheck(const Ctx& ctx) const
    {
        struct Comp {
            const Ctx* ctx;
            bool operator()(const Key& a, const Key& b) const { return ctx->KeyCompare(a, b); }
        };
        using KeySet = std::set<Key, Comp>;
        // Post-order walk with an explicit stack of (node, visited-children flag).
        std::vector<std::pair<const Node*, bool>> todo{{this, false}};
        std::vector<KeySet> results;
        while (!todo.empty()) {
            auto& [node, expanded] = todo.back();
            if (!expanded) {
                expanded = true;
                const Node* n = node;
                for (auto it = n->subs.rbegin(); it != n->subs.rend(); ++it) todo.emplace_back(&*it, false);
                continue;
            }
            const Node* n = node;
            todo.pop_back();
            KeySet own{Comp{&ctx}};
            bool dup = n->duplicate_keys.value_or(false);
            for (const Key& key : n->keys) dup |= !own.insert(key).second;
            std::vector<KeySet> child_sets;
            for (size_t i = 0; i < n->subs.size(); ++i) {
                child_sets.insert(child_sets.begin(), std::move(results.back()));
                results.pop_back();
            }
            for (size_t i = 0; i < n->subs.size(); ++i) {
                dup |= n->subs[i].duplicate_keys.value_or(false);
                KeySet& small = child_sets[i].size() < own.size() ? child_sets[i] : own;
                KeySet& large = child_sets[i].size() < own.size() ? own : child_sets[i];
                const size_t before = small.size() + large.size();
                large.merge(small);
                if (large.size() + small.size() != before || !small.empty()) dup = true;
                if (&large != &own) own = std::move(large);
            }
            n->duplicate_keys = dup;
            results.push_back(std::move(own));
        }
    }

    /** The best dissatisfaction and satisfaction of the tree. */
    template <typename Ctx>
    internal::InputResult ProduceInput(const Ctx& ctx) const
    {
        // Post-order with an explicit stack; results of children are kept in order.
        std::vector<std::pair<const Node*, bool>> todo{{this, false}};
        std::vector<internal::InputResult> results;
        while (!todo.empty()) {
            auto& [node, expanded] = todo.back();
            if (!expanded) {
                expanded = true;
                const Node* n = node;
                for (auto it = n->subs.rbegin(); it != n->subs.rend(); ++it) todo.emplace_back(&*it, false);
                continue;
            }
            const Node* n = node;
            todo.pop_back();
            std::vector<internal::InputResult> sub_results(n->subs.size());
            for (size_t i = n->subs.size(); i > 0; --i) {
                sub_results[i - 1] = std::move(results.back());
                results.pop_back();
            }
            results.push_back(n->ProduceOne(ctx, sub_results));
        }
        return std::move(results.back());
    }

private:
    template <typename Ctx>
    internal::InputResult ProduceOne(const Ctx& ctx, std::vector<internal::InputResult>& subres) const
    {
        using internal::StackCandidate;
        const auto zero32 = std::vector<unsigned char>(32, 0);
        auto sign = [&](const Key& key) {
            std::vector<unsigned char> sig;
            const Availability a = ctx.Sign(key, sig);
            StackCandidate c;
            c.Push(std::move(sig), true);
            c.SetAvailable(a);
            return c;
        };
        auto empty_elem = [] {
            StackCandidate c;
            c.Push({});
            return c;
        };
        switch (fragment) {
        case Fragment::PK_K:
            return {empty_elem(), sign(keys[0])};
        case Fragment::PK_H: {
            StackCandidate key_elem;
            key_elem.Push(ctx.ToPKBytes(keys[0]));
            return {empty_elem() + key_elem, sign(keys[0]) + key_elem};
        }
        case Fragment::OLDER:
            return {StackCandidate::None(), ctx.CheckOlder(k) ? StackCandidate{} : StackCandidate::None()};
        case Fragment::AFTER:
            return {StackCandidate::None(), ctx.CheckAfter(k) ? StackCandidate{} : StackCandidate::None()};
        case Fragment::SHA256:
        case Fragment::HASH256:
        case Fragment::RIPEMD160:
        case Fragment::HASH160: {
            std::vector<unsigned char> preimage;
            Availability a = Availability::NO;
            if (fragment == Fragment::SHA256) a = ctx.SatSHA256(data, preimage);
            if (fragment == Fragment::HASH256) a = ctx.SatHASH256(data, preimage);
            if (fragment == Fragment::RIPEMD160) a = ctx.SatRIPEMD160(data, preimage);
            if (fragment == Fragment::HASH160) a = ctx.SatHASH160(data, preimage);
            StackCandidate sat;
            sat.Push(std::move(preimage));
            sat.SetAvailable(a);
            StackCandidate nsat;
            nsat.Push(zero32);
            nsat.malleable = true; // any wrong 32-byte value dissatisfies
            return {nsat, sat};
        }
        case Fragment::WRAP_C:
            return std::move(subres[0]);
        case Fragment::WRAP_V:
            return {StackCandidate::None(), std::move(subres[0].sat)};
        case Fragment::AND_V:
            // X runs first, so its elements lie on top of Y's.
            return {StackCandidate::None(), std::move(subres[1].sat) + std::move(subres[0].sat)};
        case Fragment::MULTI: {
            // Signatures for the first k keys that can sign, in key order.
            StackCandidate sat = empty_elem();
            uint32_t count = 0;
            for (const Key& key : keys) {
                if (count == k) break;
                StackCandidate s = sign(key);
                if (s.available == Availability::NO) continue;
                sat = std::move(sat) + std::move(s);
                ++count;
            }
            if (count < k) sat = StackCandidate::None();
            StackCandidate nsat = empty_elem();
            for (uint32_t i = 0; i < k; ++i) nsat = std::move(nsat) + empty_elem();
            return {nsat, sat};
        }
        case Fragment::MULTI_A: {
            // One element per key, the last key's at the bottom.
            std::vector<StackCandidate> elems(keys.size());
            uint32_t count = 0;
            for (size_t i = 0; i < keys.size(); ++i) {
                if (count < k) {
                    StackCandidate s = sign(keys[i]);
                    if (s.available != Availability::NO) {
                        elems[i] = std::move(s);
                        ++count;
                        continue;
                    }
                }
                elems[i] = empty_elem();
            }
            StackCandidate sat, nsat;
            for (size_t i = keys.size(); i > 0; --i) {
                sat = std::move(sat) + std::move(elems[i - 1]);
                nsat = std::move(nsat) + empty_elem();
            }
            if (count < k) sat = StackCandidate::None();
            return {nsat, sat};
        }
        default:
            break;
        }
        return {StackCandidate::None(), StackCandidate::None()};
    }
};

namespace internal {

/** One decoded operation. */
struct Op {
    opcodetype code;
    std::vector<unsigned char> data;
};

inline std::optional<std::vector<Op>> SplitScript(const CScript& script)
{
    std::vector<Op> ops;
    auto it = script.begin();
    while (it != script.end()) {
        Op op;
        if (!script.NextOp(it, op.code, &op.data)) return std::nullopt;
        ops.push_back(std::move(op));
    }
    return ops;
}

inline std::optional<int64_t> ParseNumber(const Op& op)
{
    if (op.code == OP_0) return 0;
    if (op.code >= OP_1 && op.code <= OP_16) return static_cast<int64_t>(op.code) - 0x50;
    if (op.code > OP_0 && op.code <= OP_PUSHDATA4) {
        if (!IsMinimalPush(op.data, op.code)) return std::nullopt;
        try {
            return ScriptNum(op.data, true, 5).GetInt64();
        } catch (const scriptnum_error&) {
        }
    }
    return std::nullopt;
}

/** A push of exactly len bytes in its shortest form. */
inline bool IsDataPush(const Op* op, size_t len) { return op && op->data.size() == len && op->code == len; }

// Decoder of the key checks, multi, multi_a, hash locks, older, after and
// and_v chains of them, reading operations from the front.
template <typename Ctx>
class Decoder
{
public:
    using Key = typename Ctx::Key;
    using NodeT = Node<Key>;

    Decoder(const std::vector<Op>& ops, const Ctx& ctx) : m_ops{ops}, m_ctx{ctx}, m_ms{ctx.MsContext()} {}

    /** An and_v chain of verify fragments ending in one B fragment. */
    std::optional<NodeT> Decode()
    {
        std::vector<NodeT> parts;
        while (m_pos < m_ops.size()) {
            auto node = DecodeOne();
            if (!node || !node->IsValid()) return std::nullopt;
            parts.push_back(std::move(*node));
        }
        if (parts.empty()) return std::nullopt;
        NodeT root = std::move(parts.back());
        parts.pop_back();
        while (!parts.empty()) {
            NodeT left = std::move(parts.back());
            parts.pop_back();
            if (!(left.type << "V"_mst)) return std::nullopt;
            std::vector<NodeT> pair;
            pair.push_back(std::move(left));
            pair.push_back(std::move(root));
            root = NodeT(m_ms, Fragment::AND_V, std::move(pair));
            if (!root.IsValid()) return std::nullopt;
        }
        return root;
    }

private:
    const Op* Peek(size_t off = 0) const { return m_pos + off < m_ops.size() ? &m_ops[m_pos + off] : nullptr; }
    bool Is(size_t off, opcodetype code) const
    {
        const Op* op = Peek(off);
        return op && op->code == code;
    }

    NodeT Wrap(Fragment f, NodeT n)
    {
        std::vector<NodeT> sub;
        sub.push_back(std::move(n));
        return NodeT(m_ms, f, std::move(sub));
    }

    // Wraps a K or B node ending at the current position with c: / v: as its next opcode says.
    std::optional<NodeT> WrapCheck(NodeT n)
    {
        if (n.type << "K"_mst) {
            if (Is(0, OP_CHECKSIGVERIFY)) {
                ++m_pos;
                return Wrap(Fragment::WRAP_V, Wrap(Fragment::WRAP_C, std::move(n)));
            }
            if (!Is(0, OP_CHECKSIG)) return std::nullopt;
            ++m_pos;
            n = Wrap(Fragment::WRAP_C, std::move(n));
        }
        if (n.type << "B"_mst && Is(0, OP_VERIFY)) {
            ++m_pos;
            n = Wrap(Fragment::WRAP_V, std::move(n));
        }
        return n;
    }

    // A B node whose last opcode was just read; its VERIFY form makes it v:.
    NodeT MaybeVerify(NodeT n, bool verify) { return verify ? Wrap(Fragment::WRAP_V, std::move(n)) : std::move(n); }

    std::optional<NodeT> DecodeOne()
    {
        const Op& op = m_ops[m_pos];
        // pk_h
        if (op.code == OP_DUP && Is(1, OP_HASH160) && IsDataPush(Peek(2), 20) && Is(3, OP_EQUALVERIFY)) {
            const auto key = m_ctx.FromPKHBytes(Peek(2)->data.begin(), Peek(2)->data.end());
            if (!key) return std::nullopt;
            m_pos += 4;
            return WrapCheck(NodeT(m_ms, Fragment::PK_H, std::vector<Key>{*key}));
        }
        // hash locks
        if (op.code == OP_SIZE && Peek(1) && ParseNumber(*Peek(1)) == 32 && Is(2, OP_EQUALVERIFY) && Peek(3) && Peek(4) &&
            (Is(5, OP_EQUAL) || Is(5, OP_EQUALVERIFY))) {
            const opcodetype h = Peek(3)->code;
            std::optional<Fragment> f;
            if (h == OP_SHA256 && IsDataPush(Peek(4), 32)) f = Fragment::SHA256;
            if (h == OP_HASH256 && IsDataPush(Peek(4), 32)) f = Fragment::HASH256;
            if (h == OP_RIPEMD160 && IsDataPush(Peek(4), 20)) f = Fragment::RIPEMD160;
            if (h == OP_HASH160 && IsDataPush(Peek(4), 20)) f = Fragment::HASH160;
            if (!f) return std::nullopt;
            std::vector<unsigned char> hash = Peek(4)->data;
            const bool verify = Is(5, OP_EQUALVERIFY);
            m_pos += 6;
            return MaybeVerify(NodeT(m_ms, *f, std::move(hash)), verify);
        }
        // older / after
        if (Peek(1) && (Peek(1)->code == OP_CHECKSEQUENCEVERIFY || Peek(1)->code == OP_CHECKLOCKTIMEVERIFY)) {
            const auto num = ParseNumber(op);
            if (!num || *num < 1 || *num >= 0x80000000LL) return std::nullopt;
            const Fragment f = Peek(1)->code == OP_CHECKSEQUENCEVERIFY ? Fragment::OLDER : Fragment::AFTER;
            m_pos += 2;
            return WrapCheck(NodeT(m_ms, f, static_cast<uint32_t>(*num)));
        }
        // multi_a
        if (IsTapscript(m_ms) && IsDataPush(&op, 32) && Is(1, OP_CHECKSIG) && Peek(2) &&
            (IsDataPush(Peek(2), 32) || ParseNumber(*Peek(2)))) {
            size_t i = 0;
            std::vector<Key> keys;
            while (IsDataPush(Peek(i), 32) && Is(i + 1, keys.empty() ? OP_CHECKSIG : OP_CHECKSIGADD)) {
                const auto key = m_ctx.FromPKBytes(Peek(i)->data.begin(), Peek(i)->data.end());
                if (!key) return std::nullopt;
                keys.push_back(*key);
                i += 2;
            }
            if (Peek(i) && (Is(i + 1, OP_NUMEQUAL) || Is(i + 1, OP_NUMEQUALVERIFY))) {
                const auto num = ParseNumber(*Peek(i));
                if (!num || *num < 1 || *num > static_cast<int64_t>(keys.size()) || keys.size() > MAX_PUBKEYS_PER_MULTI_A) {
                    return std::nullopt;
                }
                const bool verify = Is(i + 1, OP_NUMEQUALVERIFY);
                m_pos += i + 2;
                return MaybeVerify(NodeT(m_ms, Fragment::MULTI_A, std::move(keys), static_cast<uint32_t>(*num)), verify);
            }
            // Otherwise a single key check: fall through to pk_k.
        }
        // multi
        if (!IsTapscript(m_ms) && ParseNumber(op) && IsDataPush(Peek(1), 33)) {
            size_t i = 1;
            std::vector<Key> keys;
            while (IsDataPush(Peek(i), 33)) {
                const auto key = m_ctx.FromPKBytes(Peek(i)->data.begin(), Peek(i)->data.end());
                if (!key) return std::nullopt;
                keys.push_back(*key);
                ++i;
            }
            const auto k = ParseNumber(op);
            const auto n_keys = Peek(i) ? ParseNumber(*Peek(i)) : std::nullopt;
            if (n_keys && *n_keys == static_cast<int64_t>(keys.size()) && *k >= 1 && *k <= *n_keys &&
                keys.size() <= MAX_PUBKEYS_PER_MULTISIG && (Is(i + 1, OP_CHECKMULTISIG) || Is(i + 1, OP_CHECKMULTISIGVERIFY))) {
                const bool verify = Is(i + 1, OP_CHECKMULTISIGVERIFY);
                m_pos += i + 2;
                return MaybeVerify(NodeT(m_ms, Fragment::MULTI, std::move(keys), static_cast<uint32_t>(*k)), verify);
            }
        }
        // pk_k
        if (IsDataPush(&op, IsTapscript(m_ms) ? 32 : 33)) {
            const auto key = m_ctx.FromPKBytes(op.data.begin(), op.data.end());
            if (!key) return std::nullopt;
            ++m_pos;
            return WrapCheck(NodeT(m_ms, Fragment::PK_K, std::vector<Key>{*key}));
        }
        return std::nullopt;
    }

    const std::vector<Op>& m_ops;
    const Ctx& m_ctx;
    const MiniscriptContext m_ms;
    size_t m_pos{0};
};

} // namespace internal

/** Decodes script in the satisfier's context; nothing when it is no
 *  expression of the fragments decoded here, too long, or not of type B. */
template <typename Ctx>
std::optional<Node<typename Ctx::Key>> NodeFromScript(const CScript& script, const Ctx& ctx)
{
    if (script.size() > MaxScriptSize(ctx.MsContext())) return std::nullopt;
    const auto ops = internal::SplitScript(script);
    if (!ops) return std::nullopt;
    internal::Decoder<Ctx> decoder(*ops, ctx);
    auto root = decoder.Decode();
    if (!root || !root->IsValidTopLevel()) return std::nullopt;
    root->DuplicateKeyCheck(ctx);
    return root;
}

} // namespace miniscript

#endif // QUENDAL_SCRIPT_MINISCRIPT_H
