#ifndef QUENDAL_SCRIPT_DESCRIPTOR_KEYS_H
#define QUENDAL_SCRIPT_DESCRIPTOR_KEYS_H

// Key expressions of descriptors: the key providers and their parser. Private
// to the descriptor module (descriptor*.cpp and its tests).

#include <key.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

using DerivationPath = std::vector<uint32_t>;

inline constexpr uint32_t HARDENED_STEP{0x80000000};

enum class DeriveType {
    NOT_RANGED = 0,
    UNHARDENED_RANGED = 1, //!< a final "/*"
    HARDENED_RANGED = 2,   //!< a final "/*'" or "/*h"
};

enum class KeyTextStyle {
    PLAIN = 0,  //!< hardened steps written with the marker the text used
    LEGACY = 1, //!< every hardened step written "'": the text behind the descriptor's identity
};

enum class DescriptorTextMode {
    PUBLIC_FORM = 0,
    PRIVATE_FORM = 1,
    NORMALIZED_FORM = 2,
    COMPAT_FORM = 3,
};

/** Where a key expression stands; decides which keys and functions it may hold. */
enum class ParseScriptContext {
    TOP_LEVEL = 0,
    INSIDE_SH = 1,
    INSIDE_WPKH = 2,
    INSIDE_WSH = 3,
    INSIDE_TR = 4,
    INSIDE_MUSIG = 5,
};

/** One key expression of a descriptor. Immutable but for the musig()
 *  aggregate, filled on first use. */
class PubkeyProvider
{
public:
    explicit PubkeyProvider(uint32_t index) : m_key_expr_index{index} {}
    virtual ~PubkeyProvider() = default;

    /** The key at pos; its key and origin recorded in out; extended keys read
     *  from read_cache or stored into write_cache (at most one is given). */
    virtual std::optional<CPubKey> GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                             const DescriptorCache* read_cache = nullptr,
                                             DescriptorCache* write_cache = nullptr) const = 0;
    virtual bool HasRangeWildcard() const = 0;
    virtual size_t PubKeyByteSize() const = 0;
    virtual std::string KeyText(KeyTextStyle style = KeyTextStyle::PLAIN) const = 0;
    /** Writes the private form when arg has the key (true), else the public text. */
    virtual bool PrivateKeyText(const SigningProvider& arg, std::string& out) const = 0;
    virtual bool NormalizedKeyText(const SigningProvider& arg, std::string& out,
                                   const DescriptorCache* cache = nullptr) const = 0;
    virtual void AddPrivateKeys(int pos, const SigningProvider& arg, FlatSigningProvider& out) const = 0;
    virtual std::optional<CPubKey> RootPubKey() const = 0;
    virtual std::optional<CExtPubKey> RootExtPubKey() const = 0;
    virtual std::unique_ptr<PubkeyProvider> Duplicate() const = 0;
    virtual bool UsesBip32Derivation() const = 0;
    virtual size_t KeyCount() const { return 1; }
    /** What makes two keys that cannot be derived without private keys the
     *  same: root extended key, path and range; empty for keys that can. */
    virtual std::string UnderivedIdentity() const = 0;
    /** Adds to check how the entries of cache under this expression compare
     *  with what it derives (see Descriptor::CheckCache). */
    virtual void CheckCache(const SigningProvider& /*arg*/, const DescriptorCache& /*cache*/,
                            DescriptorCacheCheck& /*check*/) const
    {
    }

    const uint32_t m_key_expr_index;
};

using ProviderList = std::vector<std::unique_ptr<PubkeyProvider>>;

/** Evens out per-item lists of alternatives: count becomes the longest
 *  length (at least its value on entry), lists of one are copied up to it,
 *  and any other length that differs fails. */
template <typename T, typename Dup>
bool AlignAlternatives(std::vector<std::vector<T>>& lists, size_t& count, Dup dup)
{
    count = std::max<size_t>(count, 1);
    for (const auto& l : lists) count = std::max(count, l.size());
    for (auto& l : lists) {
        if (l.size() == count) continue;
        if (l.size() != 1) return false;
        while (l.size() < count) l.push_back(dup(l.front()));
    }
    return true;
}

/** Reads one key expression into one provider per multipath alternative;
 *  empty with error set on failure. Private keys met go to out. */
ProviderList ParseKeyExpression(uint32_t& key_exp_index, std::span<const char> sp, ParseScriptContext ctx,
                                FlatSigningProvider& out, std::string& error);

/** The key provider of a key found in a script, with its origin when
 *  provider knows it; none for keys not allowed in ctx. */
std::unique_ptr<PubkeyProvider> KeyExprFromPubKey(const CPubKey& pubkey, ParseScriptContext ctx,
                                                  const SigningProvider& provider);
std::unique_ptr<PubkeyProvider> KeyExprFromXOnly(const XOnlyPubKey& xkey, ParseScriptContext ctx,
                                                 const SigningProvider& provider);

/** Writes the key texts of a descriptor's miniscript in one mode. */
class KeyTextWriter
{
public:
    KeyTextWriter(const SigningProvider* arg, const std::vector<std::unique_ptr<PubkeyProvider>>& pubkeys,
                  DescriptorTextMode mode, const DescriptorCache* cache)
        : m_arg{arg}, m_pubkeys{pubkeys}, m_mode{mode}, m_cache{cache}
    {
    }
    std::optional<std::string> KeyText(uint32_t key, bool& has_priv_key) const;

private:
    const SigningProvider* m_arg;
    const std::vector<std::unique_ptr<PubkeyProvider>>& m_pubkeys;
    const DescriptorTextMode m_mode;
    const DescriptorCache* m_cache;
};

#endif // QUENDAL_SCRIPT_DESCRIPTOR_KEYS_H
