#ifndef QUENDAL_TEST_UTIL_MINISCRIPT_RANDOM_H
#define QUENDAL_TEST_UTIL_MINISCRIPT_RANDOM_H

#include <script/miniscript.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <random>
#include <vector>

namespace test {

// Random well-typed trees over real keys: a pool grows from leaves by
// wrapping and joining members it already holds, keeping what types.
template <typename Key>
std::vector<miniscript::Node<Key>> RandomMiniscriptTrees(miniscript::MiniscriptContext c, const std::vector<Key>& keys, size_t attempts,
                                                         std::mt19937& rng, std::vector<std::vector<unsigned char>> hashes = {})
{
    using T = miniscript::Node<Key>;
    std::vector<T> pool;
    const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const auto random_keys = [&](size_t n) {
        std::vector<Key> chosen(keys);
        std::shuffle(chosen.begin(), chosen.end(), rng);
        chosen.resize(n);
        return chosen;
    };
    pool.emplace_back(c, miniscript::Fragment::CONST_0);
    pool.emplace_back(c, miniscript::Fragment::CONST_1);
    for (const Key& key : keys) {
        pool.emplace_back(c, miniscript::Fragment::PK_K, std::vector<Key>{key});
        pool.emplace_back(c, miniscript::Fragment::PK_H, std::vector<Key>{key});
    }
    for (uint32_t v : {1U, 144U, 4194305U, 500000001U}) {
        pool.emplace_back(c, miniscript::Fragment::OLDER, v);
        pool.emplace_back(c, miniscript::Fragment::AFTER, v);
    }
    // The hash locks, with the given hashes (sha256, hash256, ripemd160, hash160) or random ones.
    const miniscript::Fragment locks[]{miniscript::Fragment::SHA256, miniscript::Fragment::HASH256, miniscript::Fragment::RIPEMD160, miniscript::Fragment::HASH160};
    for (size_t i = 0; i < std::size(locks); ++i) {
        const bool big = locks[i] == miniscript::Fragment::SHA256 || locks[i] == miniscript::Fragment::HASH256;
        std::vector<unsigned char> hash(big ? 32 : 20, static_cast<unsigned char>(pick(256)));
        if (i < hashes.size()) hash = hashes[i];
        pool.emplace_back(c, locks[i], std::move(hash));
    }
    const miniscript::Fragment many = miniscript::IsTapscript(c) ? miniscript::Fragment::MULTI_A : miniscript::Fragment::MULTI;
    pool.emplace_back(c, many, random_keys(3), 2);
    const miniscript::Fragment wrappers[]{miniscript::Fragment::WRAP_A, miniscript::Fragment::WRAP_S, miniscript::Fragment::WRAP_C, miniscript::Fragment::WRAP_D,
                              miniscript::Fragment::WRAP_V, miniscript::Fragment::WRAP_J, miniscript::Fragment::WRAP_N};
    const miniscript::Fragment joins[]{miniscript::Fragment::AND_V, miniscript::Fragment::AND_B, miniscript::Fragment::OR_B, miniscript::Fragment::OR_C, miniscript::Fragment::OR_D, miniscript::Fragment::OR_I};
    for (size_t i = 0; i < attempts; ++i) {
        std::optional<T> node;
        const size_t kind = pick(10);
        if (kind < 4) {
            std::vector<T> subs{pool[pick(pool.size())]};
            node.emplace(c, wrappers[pick(std::size(wrappers))], std::move(subs));
        } else if (kind < 8) {
            std::vector<T> subs{pool[pick(pool.size())], pool[pick(pool.size())]};
            node.emplace(c, joins[pick(std::size(joins))], std::move(subs));
        } else if (kind == 8) {
            std::vector<T> subs{pool[pick(pool.size())], pool[pick(pool.size())], pool[pick(pool.size())]};
            node.emplace(c, miniscript::Fragment::ANDOR, std::move(subs));
        } else {
            std::vector<T> subs;
            const size_t n = 1 + pick(4);
            for (size_t j = 0; j < n; ++j) subs.push_back(pool[pick(pool.size())]);
            node.emplace(c, miniscript::Fragment::THRESH, std::move(subs), static_cast<uint32_t>(1 + pick(n)));
        }
        if (node->type.Empty() || node->script_len > 600) continue;
        pool.push_back(std::move(*node));
    }
    return pool;
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_MINISCRIPT_RANDOM_H
