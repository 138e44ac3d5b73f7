#ifndef QUENDAL_SCRIPT_MINISCRIPT_H
#define QUENDAL_SCRIPT_MINISCRIPT_H

// Miniscript as signature production needs it: decoding a witness script or
// tapscript leaf into an expression tree and computing its best
// satisfaction. The fragments decoded here are the key checks (pk_k, pk_h
// and their c: and v: wrappers), multi (version-0 witness scripts), multi_a
// (tapscript), the hash locks, older, after, and and_v joining them. A
// script built of anything else does not decode.

#include <script/script.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace miniscript {

/** The script context of an expression. */
enum class MiniscriptContext {
    P2WSH,     //!< version-0 witness script; keys are full public keys
    TAPSCRIPT, //!< tapscript leaf; keys are x-only keys
};

/** Largest script accepted in each context. */
constexpr size_t MaxScriptSize(MiniscriptContext ctx) { return ctx == MiniscriptContext::P2WSH ? 3600 : 329482; }

enum class Fragment {
    PK_K,      //!< [key]
    PK_H,      //!< OP_DUP OP_HASH160 [keyhash] OP_EQUALVERIFY
    OLDER,     //!< [n] OP_CHECKSEQUENCEVERIFY
    AFTER,     //!< [n] OP_CHECKLOCKTIMEVERIFY
    SHA256,    //!< OP_SIZE 32 OP_EQUALVERIFY OP_SHA256 [hash] OP_EQUAL
    HASH256,   //!< OP_SIZE 32 OP_EQUALVERIFY OP_HASH256 [hash] OP_EQUAL
    RIPEMD160, //!< OP_SIZE 32 OP_EQUALVERIFY OP_RIPEMD160 [hash] OP_EQUAL
    HASH160,   //!< OP_SIZE 32 OP_EQUALVERIFY OP_HASH160 [hash] OP_EQUAL
    WRAP_C,    //!< [X] OP_CHECKSIG
    WRAP_V,    //!< [X] OP_VERIFY (or the -VERIFY form of X's last opcode)
    AND_V,     //!< [X] [Y]
    MULTI,     //!< [k] [key_n]* [n] OP_CHECKMULTISIG
    MULTI_A,   //!< [key_0] OP_CHECKSIG ([key_n] OP_CHECKSIGADD)* [k] OP_NUMEQUAL
};

/** The base type of an expression: B pushes one true/false value, V
 *  pushes nothing and aborts on failure, K pushes a key. An empty type is
 *  invalid. */
struct Type {
    enum : uint32_t { B = 1, V = 2, K = 4 };
    uint32_t bits{0};
    bool Has(uint32_t b) const { return (bits & b) == b && b != 0; }
    bool IsValid() const { return bits != 0; }
};

/** Availability of a satisfaction. */
enum class Availability : uint32_t {
    NO = 0,
    YES = 1,
    MAYBE = 2,
};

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

/** One node of an expression tree over key type Key. */
template <typename Key>
struct Node {
    Fragment fragment;
    uint32_t k{0};
    std::vector<Key> keys;
    std::vector<unsigned char> data;
    std::vector<std::unique_ptr<Node>> subs;
    MiniscriptContext m_script_ctx;
    Type typ;
    size_t scriptlen{0};
    mutable std::optional<bool> has_duplicate_keys;

    Node(Fragment f, MiniscriptContext ctx) : fragment{f}, m_script_ctx{ctx} {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Releases the subtree level by level, so any depth uses bounded stack.
    ~Node()
    {
        std::vector<std::unique_ptr<Node>> work = std::move(subs);
        while (!work.empty()) {
            std::unique_ptr<Node> n = std::move(work.back());
            work.pop_back();
            for (auto& s : n->subs) work.push_back(std::move(s));
            n->subs.clear();
        }
    }

    bool IsValid() const { return typ.IsValid(); }
    bool IsB() const { return typ.Has(Type::B); }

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
                for (auto it = n->subs.rbegin(); it != n->subs.rend(); ++it) todo.emplace_back(it->get(), false);
                continue;
            }
            const Node* n = node;
            todo.pop_back();
            KeySet own{Comp{&ctx}};
            bool dup = n->has_duplicate_keys.value_or(false);
            for (const Key& key : n->keys) dup |= !own.insert(key).second;
            std::vector<KeySet> child_sets;
            for (size_t i = 0; i < n->subs.size(); ++i) {
                child_sets.insert(child_sets.begin(), std::move(results.back()));
                results.pop_back();
            }
            for (size_t i = 0; i < n->subs.size(); ++i) {
                dup |= n->subs[i]->has_duplicate_keys.value_or(false);
                KeySet& small = child_sets[i].size() < own.size() ? child_sets[i] : own;
                KeySet& large = child_sets[i].size() < own.size() ? own : child_sets[i];
                const size_t before = small.size() + large.size();
                large.merge(small);
                if (large.size() + small.size() != before || !small.empty()) dup = true;
                if (&large != &own) own = std::move(large);
            }
            n->has_duplicate_keys = dup;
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
                for (auto it = n->subs.rbegin(); it != n->subs.rend(); ++it) todo.emplace_back(it->get(), false);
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
        }
        return {StackCandidate::None(), StackCandidate::None()};
    }
};

template <typename Key>
using NodeRef = std::unique_ptr<Node<Key>>;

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

// Decoder of the fragments above, reading operations from the front.
template <typename Ctx>
class Decoder
{
public:
    using Key = typename Ctx::Key;
    using NodeT = Node<Key>;

    Decoder(const std::vector<Op>& ops, const Ctx& ctx) : m_ops{ops}, m_ctx{ctx}, m_ms{ctx.MsContext()} {}

    /** An and_v chain of verify fragments ending in one B fragment. */
    std::unique_ptr<NodeT> Decode()
    {
        std::vector<std::unique_ptr<NodeT>> parts;
        while (m_pos < m_ops.size()) {
            auto node = DecodeOne();
            if (!node || !node->IsValid()) return nullptr;
            parts.push_back(std::move(node));
        }
        if (parts.empty()) return nullptr;
        std::unique_ptr<NodeT> root = std::move(parts.back());
        parts.pop_back();
        while (!parts.empty()) {
            std::unique_ptr<NodeT> left = std::move(parts.back());
            parts.pop_back();
            if (!left->typ.Has(Type::V)) return nullptr;
            auto join = std::make_unique<NodeT>(Fragment::AND_V, m_ms);
            join->scriptlen = left->scriptlen + root->scriptlen;
            join->typ = root->typ;
            join->subs.push_back(std::move(left));
            join->subs.push_back(std::move(root));
            root = std::move(join);
            if (root->scriptlen > MaxScriptSize(m_ms)) return nullptr;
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

    std::unique_ptr<NodeT> Leaf(Fragment f, uint32_t bits, size_t nops)
    {
        auto n = std::make_unique<NodeT>(f, m_ms);
        n->typ.bits = bits;
        for (size_t i = 0; i < nops; ++i) n->scriptlen += OpSize(m_ops[m_pos + i]);
        m_pos += nops;
        return n;
    }

    static size_t OpSize(const Op& op)
    {
        if (op.code > OP_PUSHDATA4) return 1;
        const size_t len = op.data.size();
        return len + (op.code < OP_PUSHDATA1 ? 1 : op.code == OP_PUSHDATA1 ? 2 : op.code == OP_PUSHDATA2 ? 3 : 5);
    }

    // Wraps a K or B node ending at the current position with c: / v: as its next opcode says.
    std::unique_ptr<NodeT> Wrap(std::unique_ptr<NodeT> n)
    {
        if (!n) return n;
        auto wrap = [&](Fragment f, uint32_t bits) {
            auto w = std::make_unique<NodeT>(f, m_ms);
            w->typ.bits = bits;
            w->scriptlen = n->scriptlen + 1;
            w->subs.push_back(std::move(n));
            ++m_pos;
            n = std::move(w);
        };
        if (n->typ.Has(Type::K)) {
            if (!Is(0, OP_CHECKSIG) && !Is(0, OP_CHECKSIGVERIFY)) return nullptr;
            const bool verify = Is(0, OP_CHECKSIGVERIFY);
            wrap(Fragment::WRAP_C, Type::B);
            if (verify) {
                // v:c:X is written with OP_CHECKSIGVERIFY, which the c: wrapper already counted.
                auto v = std::make_unique<NodeT>(Fragment::WRAP_V, m_ms);
                v->typ.bits = Type::V;
                v->scriptlen = n->scriptlen;
                v->subs.push_back(std::move(n));
                return v;
            }
        }
        if (n->typ.Has(Type::B) && Is(0, OP_VERIFY)) wrap(Fragment::WRAP_V, Type::V);
        return n;
    }

    std::unique_ptr<NodeT> DecodeOne()
    {
        const Op& op = m_ops[m_pos];
        // pk_h
        if (op.code == OP_DUP && Is(1, OP_HASH160) && Peek(2) && Peek(2)->data.size() == 20 && Is(3, OP_EQUALVERIFY)) {
            const auto key = m_ctx.FromPKHBytes(Peek(2)->data.begin(), Peek(2)->data.end());
            if (!key) return nullptr;
            auto n = Leaf(Fragment::PK_H, Type::K, 4);
            n->keys.push_back(*key);
            return Wrap(std::move(n));
        }
        // hash locks
        if (op.code == OP_SIZE && Peek(1) && ParseNumber(*Peek(1)) == 32 && Is(2, OP_EQUALVERIFY) && Peek(3) && Peek(4) &&
            (Is(5, OP_EQUAL) || Is(5, OP_EQUALVERIFY))) {
            const opcodetype h = Peek(3)->code;
            const size_t len = Peek(4)->data.size();
            std::optional<Fragment> f;
            if (h == OP_SHA256 && len == 32) f = Fragment::SHA256;
            if (h == OP_HASH256 && len == 32) f = Fragment::HASH256;
            if (h == OP_RIPEMD160 && len == 20) f = Fragment::RIPEMD160;
            if (h == OP_HASH160 && len == 20) f = Fragment::HASH160;
            if (!f) return nullptr;
            std::vector<unsigned char> hash = Peek(4)->data;
            const bool verify = Is(5, OP_EQUALVERIFY);
            auto n = Leaf(*f, Type::B, verify ? 5 : 6);
            n->data = std::move(hash);
            if (verify) {
                n->scriptlen += 1;
                ++m_pos;
                auto v = std::make_unique<NodeT>(Fragment::WRAP_V, m_ms);
                v->typ.bits = Type::V;
                v->scriptlen = n->scriptlen;
                v->subs.push_back(std::move(n));
                return v;
            }
            return n;
        }
        // older / after
        if (Peek(1) && (Peek(1)->code == OP_CHECKSEQUENCEVERIFY || Peek(1)->code == OP_CHECKLOCKTIMEVERIFY)) {
            const auto num = ParseNumber(op);
            if (!num || *num < 1 || *num >= 0x80000000LL) return nullptr;
            auto n = Leaf(Peek(1)->code == OP_CHECKSEQUENCEVERIFY ? Fragment::OLDER : Fragment::AFTER, Type::B, 2);
            n->k = static_cast<uint32_t>(*num);
            return Wrap(std::move(n));
        }
        // multi_a
        if (m_ms == MiniscriptContext::TAPSCRIPT && op.data.size() == 32 && Is(1, OP_CHECKSIG) && Peek(2) &&
            (Peek(2)->data.size() == 32 || ParseNumber(*Peek(2)))) {
            size_t i = 0;
            std::vector<Key> keys;
            while (Peek(i) && Peek(i)->data.size() == 32 && Is(i + 1, keys.empty() ? OP_CHECKSIG : OP_CHECKSIGADD)) {
                const auto key = m_ctx.FromPKBytes(Peek(i)->data.begin(), Peek(i)->data.end());
                if (!key) return nullptr;
                keys.push_back(*key);
                i += 2;
            }
            if (Peek(i) && (Is(i + 1, OP_NUMEQUAL) || Is(i + 1, OP_NUMEQUALVERIFY))) {
                const auto num = ParseNumber(*Peek(i));
                if (!num || *num < 1 || *num > static_cast<int64_t>(keys.size()) || keys.size() > 999) return nullptr;
                const bool verify = Is(i + 1, OP_NUMEQUALVERIFY);
                auto n = Leaf(Fragment::MULTI_A, Type::B, i + 2);
                n->k = static_cast<uint32_t>(*num);
                n->keys = std::move(keys);
                if (verify) {
                    auto v = std::make_unique<NodeT>(Fragment::WRAP_V, m_ms);
                    v->typ.bits = Type::V;
                    v->scriptlen = n->scriptlen;
                    v->subs.push_back(std::move(n));
                    return v;
                }
                return n;
            }
            // Otherwise a single key check: fall through to pk_k.
        }
        // multi
        if (m_ms == MiniscriptContext::P2WSH && ParseNumber(op) && Peek(1) && !Peek(1)->data.empty()) {
            size_t i = 1;
            std::vector<Key> keys;
            while (Peek(i) && !Peek(i)->data.empty() && Peek(i)->code <= OP_PUSHDATA4 && Peek(i)->data.size() >= 33) {
                const auto key = m_ctx.FromPKBytes(Peek(i)->data.begin(), Peek(i)->data.end());
                if (!key) return nullptr;
                keys.push_back(*key);
                ++i;
            }
            const auto k = ParseNumber(op);
            const auto n_keys = Peek(i) ? ParseNumber(*Peek(i)) : std::nullopt;
            if (!keys.empty() && n_keys && *n_keys == static_cast<int64_t>(keys.size()) && *k >= 1 && *k <= *n_keys &&
                keys.size() <= 20 && (Is(i + 1, OP_CHECKMULTISIG) || Is(i + 1, OP_CHECKMULTISIGVERIFY))) {
                const bool verify = Is(i + 1, OP_CHECKMULTISIGVERIFY);
                auto n = Leaf(Fragment::MULTI, Type::B, i + 2);
                n->k = static_cast<uint32_t>(*k);
                n->keys = std::move(keys);
                if (verify) {
                    auto v = std::make_unique<NodeT>(Fragment::WRAP_V, m_ms);
                    v->typ.bits = Type::V;
                    v->scriptlen = n->scriptlen;
                    v->subs.push_back(std::move(n));
                    return v;
                }
                return n;
            }
        }
        // pk_k
        if (op.code <= OP_PUSHDATA4 && !op.data.empty()) {
            const auto key = m_ctx.FromPKBytes(op.data.begin(), op.data.end());
            if (!key) return nullptr;
            auto n = Leaf(Fragment::PK_K, Type::K, 1);
            n->keys.push_back(*key);
            return Wrap(std::move(n));
        }
        return nullptr;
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
NodeRef<typename Ctx::Key> NodeFromScript(const CScript& script, const Ctx& ctx)
{
    if (script.size() > MaxScriptSize(ctx.MsContext())) return nullptr;
    const auto ops = internal::SplitScript(script);
    if (!ops) return nullptr;
    internal::Decoder<Ctx> decoder(*ops, ctx);
    auto root = decoder.Decode();
    if (!root) return nullptr;
    root->DuplicateKeyCheck(ctx);
    if (!root->IsB() || root->scriptlen > MaxScriptSize(ctx.MsContext())) return nullptr;
    return root;
}

} // namespace miniscript

#endif // QUENDAL_SCRIPT_MINISCRIPT_H
