#ifndef QUENDAL_SCRIPT_DESCRIPTOR_H
#define QUENDAL_SCRIPT_DESCRIPTOR_H

// Output descriptors: text that stands for one or more output scripts and
// what is needed to solve them. Parsers and inference never throw: they give
// an empty result and one error text. A descriptor is immutable once built
// (but for the lazily computed aggregate key of a musig() expression), so
// calls on one descriptor are safe from several threads when each passes its
// own outputs and caches and it holds no musig() key still to be aggregated.

#include <key.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <uint256.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

/** Extended public keys by a 32-bit index (key-expression index or position). */
using XpubMap = std::unordered_map<uint32_t, CExtPubKey>;

/** Extended public keys an expansion derived, per key expression, so that
 *  later expansions and the normalized text need no private key. A plain
 *  value; no locking. */
class DescriptorCache
{
public:
    void StoreParentXpub(uint32_t key_exp_index, const CExtPubKey& xpub);
    bool FindParentXpub(uint32_t key_exp_index, CExtPubKey& xpub) const;
    void StoreDerivedXpub(uint32_t key_exp_index, uint32_t der_index, const CExtPubKey& xpub);
    bool FindDerivedXpub(uint32_t key_exp_index, uint32_t der_index, CExtPubKey& xpub) const;
    void StoreLastHardenedXpub(uint32_t key_exp_index, const CExtPubKey& xpub);
    bool FindLastHardenedXpub(uint32_t key_exp_index, CExtPubKey& xpub) const;

    XpubMap ParentXpubs() const { return m_parent_xpubs; }
    std::unordered_map<uint32_t, XpubMap> DerivedXpubs() const { return m_derived_xpubs; }
    XpubMap LastHardenedXpubs() const { return m_last_hardened_xpubs; }
    /** The derived keys of one key expression; null when it has none. */
    const XpubMap* DerivedXpubsOf(uint32_t key_exp_index) const;
    bool IsEmpty() const { return m_parent_xpubs.empty() && m_derived_xpubs.empty() && m_last_hardened_xpubs.empty(); }

    /** Adds other's entries that this cache lacks and returns them. Throws
     *  std::runtime_error when an entry conflicts; this cache is then unchanged. */
    DescriptorCache MergeAndDiff(const DescriptorCache& other);

    friend bool operator==(const DescriptorCache&, const DescriptorCache&) = default;

private:
    std::unordered_map<uint32_t, XpubMap> m_derived_xpubs;
    XpubMap m_parent_xpubs;
    XpubMap m_last_hardened_xpubs;
};

/** How a cache's extended keys compare with what its descriptor derives:
 *  from the keys the descriptor text holds through public steps, and through
 *  hardened steps from the private keys given. */
struct DescriptorCacheCheck {
    /** What the descriptor derives, from its own keys, for each entry that
     *  differs from it: storing these mends the cache. */
    DescriptorCache rebuilt;
    /** An entry differs from what another entry or its place in the path
     *  fixes, and no private key was given to tell which one is wrong. */
    bool unsettled{false};
    /** Some entry could be compared with nothing the descriptor fixes (a
     *  hardened step whose private key was not given). */
    bool unchecked{false};
};

/** Orders extended public keys by public key, then chain code. */
bool operator<(const CExtPubKey& a, const CExtPubKey& b);

/** A parsed or inferred descriptor. Owned through a unique pointer. */
class Descriptor
{
public:
    virtual ~Descriptor() = default;

    /** Whether some key differs per position. */
    virtual bool HasRangedKeys() const = 0;
    /** Whether the descriptor knows how to solve its scripts (not addr() or raw()). */
    virtual bool CanSolve() const = 0;
    /** Public text with checksum; with compat, every hardened step written "'". */
    virtual std::string ToText(bool compat_format = false) const = 0;
    /** False only for combo(), which yields several kinds of script. */
    virtual bool ProducesSingleScriptType() const = 0;
    virtual bool HasAllPrivateKeys(const SigningProvider& provider) const = 0;
    /** Text with the private keys provider holds; true when any was written. */
    virtual bool ToPrivateText(const SigningProvider& provider, std::string& out) const = 0;
    /** Text with extended keys moved to their last hardened step; false (out
     *  meaningless) when a needed private key is neither in provider nor in cache. */
    virtual bool ToNormalizedText(const SigningProvider& provider, std::string& out,
                                  const DescriptorCache* cache = nullptr) const = 0;
    /** Scripts at pos, with solving data into out; extended keys derived go to
     *  write_cache. False when a key cannot be produced; outputs then untouched. */
    virtual bool ExpandAt(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts,
                          FlatSigningProvider& out, DescriptorCache* write_cache = nullptr) const = 0;
    /** As ExpandAt, with extended keys from read_cache and no private keys. */
    virtual bool ExpandUsingCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts,
                                  FlatSigningProvider& out) const = 0;
    /** Adds to out the private keys provider holds for the keys at pos. */
    virtual void ExpandPrivateKeys(int pos, const SigningProvider& provider, FlatSigningProvider& out) const = 0;
    virtual std::optional<OutputType> OutputTypeOf() const = 0;
    virtual std::optional<int64_t> ScriptByteSize() const = 0;
    /** Most weight units satisfying this output adds; use_max_sig counts 72-byte ECDSA signatures. */
    virtual std::optional<int64_t> MaxWitnessWeight(bool use_max_sig) const = 0;
    virtual std::optional<int64_t> MaxStackElements() const = 0;
    /** Root public keys and root extended public keys of every key expression. */
    virtual void CollectKeys(std::set<CPubKey>& pubkeys, std::set<CExtPubKey>& ext_pubs) const = 0;
    virtual std::vector<std::string> CollectWarnings() const = 0;
    /** Compares every entry of cache that expansions read with what this
     *  descriptor derives; hardened steps need their private keys in provider. */
    virtual DescriptorCacheCheck CheckCache(const SigningProvider& provider, const DescriptorCache& cache) const = 0;
    virtual uint32_t MaxKeyExprIndex() const = 0;
    virtual size_t TotalKeyCount() const = 0;
};

/** The 8-character checksum of text, or empty when text holds a character
 *  outside the descriptor alphabet. */
std::string ComputeDescriptorChecksum(std::span<const char> text);

/** Checks the optional "#checksum" of a whole descriptor text and narrows sp
 *  to the part before it. False with error set (sp unchanged) on failure. */
bool CheckDescriptorChecksum(std::span<const char>& sp, bool require_checksum, std::string& error,
                             std::string* out_checksum = nullptr);

/** The (verified) checksum of a descriptor text; empty on any failure. */
std::string ExtractDescriptorChecksum(std::string_view descriptor);

/** text + "#" + its checksum. */
std::string AppendDescriptorChecksum(const std::string& text);

/** Parses descriptor text into one descriptor per multipath alternative.
 *  Private keys met go to out. Empty with error set on failure. */
std::vector<std::unique_ptr<Descriptor>> ParseDescriptorString(std::string_view descriptor, FlatSigningProvider& out,
                                                               std::string& error, bool require_checksum = false);

/** The identity of a descriptor: SHA-256 of its compatibility text with checksum. */
uint256 DescriptorHashId(const Descriptor& desc);

/** The most specific descriptor producing script, with what provider knows;
 *  addr() or raw() when nothing more is known. Never empty. */
std::unique_ptr<Descriptor> DescriptorFromScript(const CScript& script, const SigningProvider& provider);

#endif // QUENDAL_SCRIPT_DESCRIPTOR_H
