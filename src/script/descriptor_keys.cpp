/*
 * Turns key expressions of a descriptor into providers that yield a public key for a position, and
 * keeps the extended keys they derive in a cache. ParseKeyExpression is the way in: it peels off
 * an origin or hands over to the musig() parser, puts private keys it meets into the caller's
 * signing provider, and builds providers that themselves hold public data. Expanding with a write
 * cache stores extended keys under the expression's index, so that a later expansion with a read
 * cache needs no private key. That index must therefore stay the same between the two. CheckCache
 * derives the same keys again and reports entries that differ.
 */
#include <script/descriptor_keys.h>

#include <key_io.h>
#include <musig.h>
#include <support/cleanse.h>
#include <tinyformat/tinyformat.h>
#include <util/bip32.h>
#include <util/check.h>
#include <util/spanparsing.h>
#include <util/strencodings.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

// ---- descriptor cache ----

void DescriptorCache::StoreParentXpub(uint32_t key_exp_index, const CExtPubKey& xpub)
{
    // Overwrites without comparing, unlike MergeAndDiff. Expanding a range at positions 0, 1 and 2
    // stores the same parent three times under one index.
    m_parent_xpubs[key_exp_index] = xpub;
}

void DescriptorCache::StoreDerivedXpub(uint32_t key_exp_index, uint32_t der_index, const CExtPubKey& xpub)
{
    // The first index picks the key expression and the second the position; the inner map is
    // created on the first store for that expression.
    m_derived_xpubs[key_exp_index][der_index] = xpub;
}

void DescriptorCache::StoreLastHardenedXpub(uint32_t key_exp_index, const CExtPubKey& xpub)
{
    m_last_hardened_xpubs[key_exp_index] = xpub;
}

namespace {

// Shared lookup behind the public Find methods. On a miss xpub keeps the value the caller put
// there, so the result must be tested before xpub is used.
bool FindIn(const XpubMap& map, uint32_t index, CExtPubKey& xpub)
{
    const auto it = map.find(index);
    if (it == map.end()) return false;
    xpub = it->second;
    return true;
}

} // namespace

bool DescriptorCache::FindParentXpub(uint32_t key_exp_index, CExtPubKey& xpub) const
{
    return FindIn(m_parent_xpubs, key_exp_index, xpub);
}

bool DescriptorCache::FindDerivedXpub(uint32_t key_exp_index, uint32_t der_index, CExtPubKey& xpub) const
{
    const auto it = m_derived_xpubs.find(key_exp_index);
    return it != m_derived_xpubs.end() && FindIn(it->second, der_index, xpub);
}

// Lends a pointer into this cache instead of copying the map. Later stores leave it valid, since
// unordered_map does not move its elements, but it must not outlive the cache or an assignment to
// it.
const XpubMap* DescriptorCache::DerivedXpubsOf(uint32_t key_exp_index) const
{
    const auto it = m_derived_xpubs.find(key_exp_index);
    return it == m_derived_xpubs.end() ? nullptr : &it->second;
}

bool DescriptorCache::FindLastHardenedXpub(uint32_t key_exp_index, CExtPubKey& xpub) const
{
    return FindIn(m_last_hardened_xpubs, key_exp_index, xpub);
}

DescriptorCache DescriptorCache::MergeAndDiff(const DescriptorCache& other)
{
    // Every entry is checked before any is merged, so a conflict leaves this cache as it was.
    const auto check = [](const XpubMap& mine, const XpubMap& theirs, const char* what) {
        for (const auto& [index, xpub] : theirs) {
            const auto it = mine.find(index);
            // An equal entry is no conflict, so merging the same cache twice passes and the second
            // call returns an empty difference.
            if (it != mine.end() && !(it->second == xpub)) {
                throw std::runtime_error(std::string("MergeAndDiff: New cached ") + what +
                                         " xpub does not match already cached " + what + " xpub");
            }
        }
    };
    check(m_parent_xpubs, other.m_parent_xpubs, "parent");
    for (const auto& [index, map] : other.m_derived_xpubs) {
        // An expression for which this cache has no derived keys cannot conflict, so it needs no
        // comparison.
        const auto it = m_derived_xpubs.find(index);
        if (it != m_derived_xpubs.end()) check(it->second, map, "derived");
    }
    check(m_last_hardened_xpubs, other.m_last_hardened_xpubs, "last hardened");

    DescriptorCache diff;
    for (const auto& [index, xpub] : other.m_parent_xpubs) {
        // emplace leaves an existing entry alone and reports whether it inserted, which is how the
        // difference ends up with new entries only. Existing ones were found equal above.
        if (m_parent_xpubs.emplace(index, xpub).second) diff.StoreParentXpub(index, xpub);
    }
    for (const auto& [index, map] : other.m_derived_xpubs) {
        for (const auto& [pos, xpub] : map) {
            // The inner map is created here, once there is a key to put in it. Creating it in the
            // outer loop could leave an empty map behind, and IsEmpty would then report a cache
            // with content.
            if (m_derived_xpubs[index].emplace(pos, xpub).second) diff.StoreDerivedXpub(index, pos, xpub);
        }
    }
    for (const auto& [index, xpub] : other.m_last_hardened_xpubs) {
        if (m_last_hardened_xpubs.emplace(index, xpub).second) diff.StoreLastHardenedXpub(index, xpub);
    }
    return diff;
}

// Compares by two calls of < so that the chain code decides only between equal public keys. Depth,
// parent fingerprint and child number take no part: in a std::set, two keys that differ only there
// count as one.
bool operator<(const CExtPubKey& a, const CExtPubKey& b)
{
    if (a.pubkey < b.pubkey) return true;
    if (b.pubkey < a.pubkey) return false;
    return a.chaincode < b.chaincode;
}

// ---- key providers ----

namespace {

// The BIP32 fingerprint: the first 4 bytes of the 20-byte key id. Four bytes can collide, so it
// serves as a label in origins, while key lookups use the whole id.
std::array<unsigned char, 4> FingerprintOf(const CPubKey& key)
{
    const CKeyID id = key.GetID();
    std::array<unsigned char, 4> fp;
    std::copy(id.begin(), id.begin() + 4, fp.begin());
    return fp;
}

// Gives the inside of an origin without brackets, such as d34db33f/84h/0h; callers add the
// brackets. The fingerprint is 8 hex digits wide, which OriginPubkeyProvider::NormalizedKeyText
// relies on when it cuts one off.
std::string OriginText(const KeyOrigin& origin, bool apostrophe)
{
    return BytesToHex(std::span<const uint8_t>{origin.fingerprint}) + FormatKeyPath(origin.path, apostrophe);
}

/** Records the key and its origin as a fixed key would. */
void RecordKey(const CPubKey& key, const KeyOrigin& origin, FlatSigningProvider& out)
{
    const CKeyID id = key.GetID();
    out.origins.emplace(id, std::make_pair(key, origin));
    out.pubkeys.emplace(id, key);
}

/** from derived through the (unhardened) steps [begin, end); none when a step fails. */
std::optional<CExtPubKey> DerivePublic(CExtPubKey from, DerivationPath::const_iterator begin,
                                       DerivationPath::const_iterator end)
{
    for (auto it = begin; it != end; ++it) {
        CExtPubKey child;
        // A public key cannot derive a hardened child, so such a step ends the derivation with no
        // result, just as a failed derivation does.
        if ((*it & HARDENED_STEP) || !from.DeriveChild(child, *it)) return std::nullopt;
        from = child;
    }
    return from;
}

// A single fixed key, the same at every position. It ignores both caches and holds the public key
// alone; its private key, if there is one, is looked up in the signing provider passed to each
// call.
class ConstPubkeyProvider final : public PubkeyProvider
{
    CPubKey m_pubkey;
    // Set when the key is written by its x coordinate. It shortens the text and widens the private
    // key search; m_pubkey is still a full key with a parity byte.
    bool m_xonly;

    std::optional<CKey> PrivateKey(const SigningProvider& arg) const
    {
        CKey key;
        if (m_xonly) {
            // An x-only text does not tell the parity of the key, so the private key may be filed
            // under the id of either full form. Trying just the id of m_pubkey would miss a key
            // whose real public key has the other parity.
            for (const CKeyID& id : XOnlyPubKey(m_pubkey).BothKeyIds()) {
                if (arg.LookupKey(id, key)) return key;
            }
            return std::nullopt;
        }
        if (!arg.LookupKey(m_pubkey.GetID(), key)) return std::nullopt;
        return key;
    }

public:
    ConstPubkeyProvider(uint32_t index, const CPubKey& pubkey, bool xonly)
        : PubkeyProvider(index), m_pubkey{pubkey}, m_xonly{xonly}
    {
    }
    std::optional<CPubKey> GetPubKey(int, const SigningProvider&, FlatSigningProvider& out, const DescriptorCache*,
                                     DescriptorCache*) const override
    {
        // The key is its own root, so its origin is its own fingerprint with an empty path. A
        // surrounding OriginPubkeyProvider later rewrites this entry, which is why it must be
        // recorded even though it says little.
        KeyOrigin origin;
        origin.fingerprint = FingerprintOf(m_pubkey);
        RecordKey(m_pubkey, origin, out);
        return m_pubkey;
    }
    bool HasRangeWildcard() const override { return false; }
    size_t PubKeyByteSize() const override { return m_pubkey.size(); }
    std::string KeyText(KeyTextStyle) const override
    {
        const std::string hex = BytesToHex(m_pubkey.AsBytes());
        // Drops the two hex digits of the parity byte: a 33-byte key of 66 digits is written as
        // 64.
        return m_xonly ? hex.substr(2) : hex;
    }
    bool PrivateKeyText(const SigningProvider& arg, std::string& out) const override
    {
        const auto key = PrivateKey(arg);
        if (!key) {
            // Falls back to the public text, so that a descriptor with some private keys missing
            // can still be written whole. The false result tells the caller that nothing secret
            // was written here.
            out = KeyText(KeyTextStyle::PLAIN);
            return false;
        }
        out = FormatWifKey(*key);
        return true;
    }
    bool NormalizedKeyText(const SigningProvider&, std::string& out, const DescriptorCache*) const override
    {
        out = KeyText(KeyTextStyle::PLAIN);
        return true;
    }
    void AddPrivateKeys(int, const SigningProvider& arg, FlatSigningProvider& out) const override
    {
        // Filed under the id of the private key's real public key, not of m_pubkey: for an x-only
        // key the two can differ in parity.
        if (auto key = PrivateKey(arg)) out.keys.emplace(key->DerivePubKey().GetID(), std::move(*key));
    }
    std::optional<CPubKey> RootPubKey() const override { return m_pubkey; }
    std::optional<CExtPubKey> RootExtPubKey() const override { return std::nullopt; }
    std::unique_ptr<PubkeyProvider> Duplicate() const override
    {
        return std::make_unique<ConstPubkeyProvider>(m_key_expr_index, m_pubkey, m_xonly);
    }
    bool UsesBip32Derivation() const override { return false; }
    // Empty because nothing in this key needs a private derivation step; BIP32PubkeyProvider
    // returns text here when one does.
    std::string UnderivedIdentity() const override { return {}; }
};

// An extended key with a path and an optional wildcard. It derives from m_root_xpub where the
// steps allow it; when a step is hardened it needs the root private key from the signing provider,
// or a cache filled by an earlier expansion.
class BIP32PubkeyProvider final : public PubkeyProvider
{
    CExtPubKey m_root_xpub;
    // The steps between root and wildcard, with the hardened bit set where it applies. The
    // wildcard itself is not in here but in m_derive.
    DerivationPath m_path;
    DeriveType m_derive;
    // Which hardened marker to write back, "'" or "h". One flag covers the whole key, so a text
    // that mixed both markers comes back with one.
    bool m_apostrophe;

    // Tells whether derivation needs a private key. One hardened step anywhere is enough, since
    // the steps after it start from a key that the public root cannot reach.
    bool IsHardened() const
    {
        if (m_derive == DeriveType::HARDENED_RANGED) return true;
        return std::any_of(m_path.begin(), m_path.end(), [](uint32_t s) { return s & HARDENED_STEP; });
    }

    // The provider returns a bare key, so depth, parent fingerprint, child number and chain code
    // are taken from the public root. Without the chain code the children would be wrong; without
    // the others the extended key text would be.
    std::optional<CExtPrivKey> RootPrivateKey(const SigningProvider& arg) const
    {
        CKey key;
        if (!arg.LookupKey(m_root_xpub.pubkey.GetID(), key)) return std::nullopt;
        CExtPrivKey ret;
        ret.nDepth = m_root_xpub.nDepth;
        ret.vchFingerprint = m_root_xpub.vchFingerprint;
        ret.nChild = m_root_xpub.nChild;
        ret.chaincode = m_root_xpub.chaincode;
        ret.key = std::move(key);
        return ret;
    }

    /** The private key at the end of m_path and, when a step was hardened, after the last such step. */
    std::optional<CExtPrivKey> DerivePath(const SigningProvider& arg, std::optional<CExtPrivKey>* last_hardened) const
    {
        auto key = RootPrivateKey(arg);
        if (!key) return std::nullopt;
        for (const uint32_t step : m_path) {
            CExtPrivKey child;
            if (!key->DeriveChild(child, step)) return std::nullopt;
            key = std::move(child);
            // Overwritten at each hardened step, so the last one remains. For the path 84h/0h/1
            // the result is the key after 0h, from which step 1 can be derived publicly. Left as
            // passed in when no step is hardened.
            if (last_hardened && (step & HARDENED_STEP)) *last_hardened = *key;
        }
        return key;
    }

    std::optional<uint32_t> FinalStep(int pos) const
    {
        if (m_derive == DeriveType::UNHARDENED_RANGED) return static_cast<uint32_t>(pos);
        if (m_derive == DeriveType::HARDENED_RANGED) return static_cast<uint32_t>(pos) | HARDENED_STEP;
        return std::nullopt;
    }

    std::string FormatKey(KeyTextStyle style, bool normalized) const
    {
        // The normalized form writes "h" whatever the parsed text used, and the legacy style
        // writes "'" and takes precedence over that. Both therefore give one spelling for keys
        // that differ only in the marker.
        const bool use_apostrophe = (!normalized && m_apostrophe) || style == KeyTextStyle::LEGACY;
        std::string ret = FormatExtPubKey(m_root_xpub) + FormatKeyPath(m_path, use_apostrophe);
        if (m_derive != DeriveType::NOT_RANGED) {
            ret += "/*";
            if (m_derive == DeriveType::HARDENED_RANGED) ret += use_apostrophe ? '\'' : 'h';
        }
        return ret;
    }

    /** What the keys of the text derive: the key at the end of the path (and
     *  its private form when a step needs it), and the key after the last
     *  hardened step of the path. */
    struct ExpectedKeys {
        size_t after_hardened{0}; //!< steps up to and including the last hardened one; 0 without one
        std::optional<CExtPrivKey> parent_priv;
        std::optional<CExtPubKey> parent;
        std::optional<CExtPubKey> last_hardened;
    };

    ExpectedKeys DeriveExpectedKeys(const SigningProvider& arg) const
    {
        const auto hardened_at = std::find_if(m_path.rbegin(), m_path.rend(), [](uint32_t s) { return s & HARDENED_STEP; });
        ExpectedKeys ret;
        // Distance from the found step to the front of the path. For 84h/0h/1 the reverse search
        // stops at 0h and the distance is 2, the number of steps up to and including it; with no
        // hardened step it is 0.
        ret.after_hardened = static_cast<size_t>(m_path.rend() - hardened_at);
        if (IsHardened()) {
            std::optional<CExtPrivKey> last_priv;
            // Fails as a whole when the root private key is unknown, leaving both private results
            // empty. The Check methods take those gaps as "cannot be compared", not as a
            // difference.
            ret.parent_priv = DerivePath(arg, &last_priv);
            if (ret.parent_priv) ret.parent = ret.parent_priv->ToPublic();
            if (last_priv) ret.last_hardened = last_priv->ToPublic();
        }
        // Reached without private keys. With no hardened step in the path the public root is
        // enough, which also covers a hardened wildcard behind an unhardened path: parent is then
        // set but parent_priv is not.
        if (!ret.parent && ret.after_hardened == 0) {
            ret.parent = DerivePublic(m_root_xpub, m_path.begin(), m_path.end());
        }
        return ret;
    }

    /** Each cached key of a hardened range against the child of parent_priv;
     *  without it they are left unchecked. */
    void CheckHardenedRange(const DescriptorCache& cache, const std::optional<CExtPrivKey>& parent_priv,
                            DescriptorCacheCheck& check) const
    {
        const XpubMap* derived = cache.DerivedXpubsOf(m_key_expr_index);
        if (!derived) return;
        for (const auto& [pos, cached] : *derived) {
            // Entries are keyed by the plain position, and the hardened bit is added only for the
            // derivation below. An entry that already carries the bit would map to the same child
            // as another position, so it is passed over.
            if (pos & HARDENED_STEP) continue;
            CExtPrivKey child;
            if (!parent_priv) {
                check.unchecked = true;
            } else if (parent_priv->DeriveChild(child, pos | HARDENED_STEP)) {
                // Stored under the plain position again, so the rebuilt entry replaces the
                // differing one when it is written back.
                if (const CExtPubKey expected = child.ToPublic(); !(cached == expected)) {
                    check.rebuilt.StoreDerivedXpub(m_key_expr_index, pos, expected);
                }
            }
        }
    }

    /** The cached last hardened key, when the path has a hardened step and the
     *  cache holds one. Without the private key it stands for it: only what
     *  its place in the path fixes is checked. */
    std::optional<CExtPubKey> CheckLastHardened(const DescriptorCache& cache, const ExpectedKeys& expected,
                                                DescriptorCacheCheck& check) const
    {
        const size_t after_hardened = expected.after_hardened;
        CExtPubKey cached;
        if (after_hardened == 0 || !cache.FindLastHardenedXpub(m_key_expr_index, cached)) return std::nullopt;
        if (expected.last_hardened) {
            if (!(cached == *expected.last_hardened)) {
                check.rebuilt.StoreLastHardenedXpub(m_key_expr_index, *expected.last_hardened);
            }
        } else {
            check.unchecked = true;
            // Depth and child number are the two things the path fixes without a private key. With
            // a root of depth 0 and the path 84h/0h/1, the key must have depth 2 and child number
            // 0x80000000. The cast keeps the sum in the one byte that a depth has.
            if (cached.nDepth != static_cast<unsigned char>(m_root_xpub.nDepth + after_hardened) ||
                cached.nChild != m_path[after_hardened - 1]) {
                check.unsettled = true;
            }
        }
        // Returned even when it differed: CheckCache uses it as a starting point only when it
        // could derive no parent from the descriptor's own keys.
        return cached;
    }

    /** The cached parent, when there is one, compared with parent: a
     *  difference is rebuilt when parent is trusted, else unsettled. */
    std::optional<CExtPubKey> CheckParent(const DescriptorCache& cache, const std::optional<CExtPubKey>& parent,
                                          bool trusted, DescriptorCacheCheck& check) const
    {
        CExtPubKey cached;
        if (!cache.FindParentXpub(m_key_expr_index, cached)) return std::nullopt;
        if (!parent) {
            // There was neither a private key nor a cached last hardened key to derive a parent
            // from, so the cached one has nothing to be held against.
            check.unchecked = true;
        } else if (!(cached == *parent)) {
            if (trusted) {
                check.rebuilt.StoreParentXpub(m_key_expr_index, *parent);
            } else {
                // The parent compared with came from another cached key, so the two entries
                // disagree and either could be the wrong one. Nothing is rebuilt in that case.
                check.unsettled = true;
            }
        }
        return cached;
    }

    /** Cached keys of an unhardened range or a single key against what parent
     *  derives. The wallet writes none, but an expansion would take one
     *  before its parent's child. */
    void CheckDerived(const DescriptorCache& cache, const std::optional<CExtPubKey>& parent, bool trusted,
                      DescriptorCacheCheck& check) const
    {
        const XpubMap* derived = cache.DerivedXpubsOf(m_key_expr_index);
        if (!derived) return;
        for (const auto& [pos, cached] : *derived) {
            if (pos & HARDENED_STEP) continue;
            if (!parent) {
                check.unchecked = true;
                continue;
            }
            CExtPubKey expected;
            if (m_derive == DeriveType::NOT_RANGED) {
                // Without a wildcard the key at every position is the parent itself, as it is in
                // GetPubKey.
                expected = *parent;
            } else if (!parent->DeriveChild(expected, pos)) {
                // No child exists at this position, so there is no expected key to compare the
                // entry with or to store.
                continue;
            }
            if (cached == expected) continue;
            if (trusted) {
                check.rebuilt.StoreDerivedXpub(m_key_expr_index, pos, expected);
            } else {
                check.unsettled = true;
            }
        }
    }

public:
    BIP32PubkeyProvider(uint32_t index, const CExtPubKey& xpub, DerivationPath path, DeriveType derive, bool apostrophe)
        : PubkeyProvider(index), m_root_xpub{xpub}, m_path{std::move(path)}, m_derive{derive}, m_apostrophe{apostrophe}
    {
    }

    // Finds the parent (the key at the end of m_path) and then the final key, in one of three
    // ways: from the read cache, through private keys when a step is hardened, or by public
    // derivation alone. Any failure returns before out or the write cache is touched.
    std::optional<CPubKey> GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                     const DescriptorCache* read_cache, DescriptorCache* write_cache) const override
    {
        KeyOrigin origin;
        origin.fingerprint = FingerprintOf(m_root_xpub.pubkey);
        origin.path = m_path;
        const auto final_step = FinalStep(pos);
        if (final_step) origin.path.push_back(*final_step);

        CExtPubKey final_key = m_root_xpub;
        CExtPubKey parent = m_root_xpub;
        std::optional<CExtPubKey> last_hardened;
        if (read_cache) {
            // A key stored for this very position wins over one derived from the parent. That is
            // why CheckDerived also compares such entries for ranges that could do without them.
            if (!read_cache->FindDerivedXpub(m_key_expr_index, pos, final_key)) {
                // The child of a hardened range cannot be derived from a public parent, so a
                // position that was not expanded into the cache has no key here.
                if (m_derive == DeriveType::HARDENED_RANGED) return std::nullopt;
                if (!read_cache->FindParentXpub(m_key_expr_index, parent)) return std::nullopt;
                // This is already the answer for a key without a wildcard. For a range it is
                // overwritten by the child on the next line.
                final_key = parent;
                if (m_derive == DeriveType::UNHARDENED_RANGED && !parent.DeriveChild(final_key, pos)) return std::nullopt;
            }
        } else if (IsHardened()) {
            std::optional<CExtPrivKey> last_priv;
            auto key = DerivePath(arg, &last_priv);
            if (!key) return std::nullopt;
            // Taken before the wildcard step below replaces key; afterwards the parent could no
            // longer be cached.
            parent = key->ToPublic();
            if (final_step) {
                CExtPrivKey child;
                if (!key->DeriveChild(child, *final_step)) return std::nullopt;
                key = std::move(child);
            }
            final_key = key->ToPublic();
            if (last_priv) last_hardened = last_priv->ToPublic();
        } else {
            // IsHardened covers a hardened wildcard, so it has been handled by the private branch
            // above and DeriveChild below gets a plain position.
            Assume(m_derive != DeriveType::HARDENED_RANGED);
            for (const uint32_t step : m_path) {
                CExtPubKey child;
                if (!parent.DeriveChild(child, step)) return std::nullopt;
                parent = child;
            }
            final_key = parent;
            if (m_derive == DeriveType::UNHARDENED_RANGED && !parent.DeriveChild(final_key, pos)) return std::nullopt;
        }
        RecordKey(final_key.pubkey, origin, out);

        if (write_cache) {
            // A parent serves every position of an unhardened range, so one entry is enough. A
            // hardened range needs one entry per position, because its children cannot be derived
            // from a public parent.
            if (m_derive != DeriveType::HARDENED_RANGED) {
                write_cache->StoreParentXpub(m_key_expr_index, parent);
                if (last_hardened && last_hardened->pubkey.IsValid()) {
                    // Not needed to expand again, since the parent is cached as well.
                    // NormalizedKeyText reads it to write its text without a private key.
                    write_cache->StoreLastHardenedXpub(m_key_expr_index, *last_hardened);
                }
            } else {
                write_cache->StoreDerivedXpub(m_key_expr_index, pos, final_key);
            }
        }
        return final_key.pubkey;
    }
    bool HasRangeWildcard() const override { return m_derive != DeriveType::NOT_RANGED; }
    size_t PubKeyByteSize() const override { return 33; }
    std::string KeyText(KeyTextStyle style) const override { return FormatKey(style, false); }
    bool PrivateKeyText(const SigningProvider& arg, std::string& out) const override
    {
        // Depends on the root private key alone, so this answers the question without deriving
        // anything. A key known only further down the path does not count.
        const auto key = RootPrivateKey(arg);
        if (!key) {
            out = KeyText(KeyTextStyle::PLAIN);
            return false;
        }
        out = FormatExtPrivKey(*key) + FormatKeyPath(m_path, m_apostrophe);
        if (m_derive != DeriveType::NOT_RANGED) {
            out += "/*";
            if (m_derive == DeriveType::HARDENED_RANGED) out += m_apostrophe ? '\'' : 'h';
        }
        return true;
    }
    bool NormalizedKeyText(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const override
    {
        // Here the last hardened step is the wildcard, which has no single key to stand for it.
        // The key stays as it is, with just the marker made uniform.
        if (m_derive == DeriveType::HARDENED_RANGED) {
            out = FormatKey(KeyTextStyle::PLAIN, true);
            return true;
        }
        // Index of the last hardened step. The value m_path.size() means none was found; for
        // 84h/0h/1 it ends as 1, so the first two steps go into the origin and the third stays
        // behind the key.
        size_t last = m_path.size();
        for (size_t i = m_path.size(); i > 0; --i) {
            if (m_path[i - 1] & HARDENED_STEP) {
                last = i - 1;
                break;
            }
        }
        if (last == m_path.size()) {
            out = KeyText(KeyTextStyle::PLAIN);
            return true;
        }
        const DerivationPath origin_path(m_path.begin(), m_path.begin() + last + 1);
        const DerivationPath end_path(m_path.begin() + last + 1, m_path.end());
        CExtPubKey xpub;
        // The cache is tried first because it needs no private key. A missing or invalid entry
        // falls back to deriving, and only when that also fails is the result false, with out left
        // untouched.
        if (!cache || !cache->FindLastHardenedXpub(m_key_expr_index, xpub) || !xpub.pubkey.IsValid()) {
            std::optional<CExtPrivKey> last_priv;
            if (!DerivePath(arg, &last_priv) || !last_priv) return false;
            xpub = last_priv->ToPublic();
        }
        Assume(xpub.pubkey.IsValid());
        KeyOrigin origin;
        origin.fingerprint = FingerprintOf(m_root_xpub.pubkey);
        origin.path = origin_path;
        out = "[" + OriginText(origin, false) + "]" + FormatExtPubKey(xpub) + FormatKeyPath(end_path, false);
        if (m_derive != DeriveType::NOT_RANGED) {
            Assume(m_derive == DeriveType::UNHARDENED_RANGED);
            out += "/*";
        }
        return true;
    }
    void AddPrivateKeys(int pos, const SigningProvider& arg, FlatSigningProvider& out) const override
    {
        // Nothing is added when the root private key is missing; the method has no result to
        // report that. The private key is derived even for an unhardened path, because signing
        // needs the key at the end.
        auto key = DerivePath(arg, nullptr);
        if (!key) return;
        if (const auto step = FinalStep(pos)) {
            CExtPrivKey child;
            if (!key->DeriveChild(child, *step)) return;
            key = std::move(child);
        }
        out.keys.emplace(key->key.DerivePubKey().GetID(), key->key);
    }
    std::optional<CPubKey> RootPubKey() const override { return std::nullopt; }
    std::optional<CExtPubKey> RootExtPubKey() const override { return m_root_xpub; }
    std::unique_ptr<PubkeyProvider> Duplicate() const override
    {
        return std::make_unique<BIP32PubkeyProvider>(m_key_expr_index, m_root_xpub, m_path, m_derive, m_apostrophe);
    }
    bool UsesBip32Derivation() const override { return true; }
    // The public text when deriving the key needs a private one, else empty. The legacy style
    // makes two texts that differ only in "'" and "h" give the same identity.
    std::string UnderivedIdentity() const override
    {
        return IsHardened() ? FormatKey(KeyTextStyle::LEGACY, false) : std::string{};
    }
    void CheckCache(const SigningProvider& arg, const DescriptorCache& cache, DescriptorCacheCheck& check) const override
    {
        const ExpectedKeys expected = DeriveExpectedKeys(arg);
        // Entries an expansion never reads (a parent of a hardened range, a
        // last hardened key of a path without one) are left as they are.
        if (m_derive == DeriveType::HARDENED_RANGED) {
            CheckHardenedRange(cache, expected.parent_priv, check);
            return;
        }
        const auto cached_last_hardened = CheckLastHardened(cache, expected, check);
        // A parent derived from a cached key is only as good as that key.
        std::optional<CExtPubKey> parent = expected.parent;
        // Set when the parent was derived from the descriptor's own keys. Only then may a
        // differing entry be replaced; otherwise a difference shows that two cached keys disagree.
        bool trusted = parent.has_value();
        if (!parent && cached_last_hardened) {
            // The steps from after_hardened on contain no hardened one, so public derivation can
            // take them. For 84h/0h/1 this derives step 1 from the cached key.
            parent = DerivePublic(*cached_last_hardened, m_path.begin() + expected.after_hardened, m_path.end());
        }
        const auto cached_parent = CheckParent(cache, parent, trusted, check);
        if (!parent && cached_parent) {
            // Last resort: the cached parent itself, checked against nothing, still lets
            // CheckDerived find derived entries that do not follow from it. They are reported as
            // unsettled and not rebuilt.
            parent = cached_parent;
            trusted = false;
        }
        CheckDerived(cache, parent, trusted, check);
    }
};

// Adds a written origin, as in [d34db33f/84h], to any other provider. Keys, caches and private key
// lookups pass through to m_inner; what it changes is the text and the origin recorded in the
// expansion.
class OriginPubkeyProvider final : public PubkeyProvider
{
    KeyOrigin m_origin;
    std::unique_ptr<PubkeyProvider> m_inner;
    bool m_apostrophe;

public:
    OriginPubkeyProvider(uint32_t index, KeyOrigin origin, std::unique_ptr<PubkeyProvider> inner, bool apostrophe)
        : PubkeyProvider(index), m_origin{std::move(origin)}, m_inner{std::move(inner)}, m_apostrophe{apostrophe}
    {
    }
    std::optional<CPubKey> GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                     const DescriptorCache* read_cache, DescriptorCache* write_cache) const override
    {
        const auto pub = m_inner->GetPubKey(pos, arg, out, read_cache, write_cache);
        if (!pub) return std::nullopt;
        const auto it = out.origins.find(pub->GetID());
        Assume(out.pubkeys.contains(pub->GetID()));
        Assume(it != out.origins.end() && it->second.first == *pub);
        if (it != out.origins.end()) {
            // Edits in place the entry that m_inner has just recorded, so m_inner must run first.
            // With [d34db33f/84h] around a key that recorded the path 0/5, the entry becomes
            // d34db33f with 84h/0/5.
            KeyOrigin& origin = it->second.second;
            origin.fingerprint = m_origin.fingerprint;
            origin.path.insert(origin.path.begin(), m_origin.path.begin(), m_origin.path.end());
        }
        return pub;
    }
    bool HasRangeWildcard() const override { return m_inner->HasRangeWildcard(); }
    size_t PubKeyByteSize() const override { return m_inner->PubKeyByteSize(); }
    std::string KeyText(KeyTextStyle style) const override
    {
        const bool use_apostrophe = m_apostrophe || style == KeyTextStyle::LEGACY;
        return "[" + OriginText(m_origin, use_apostrophe) + "]" + m_inner->KeyText(style);
    }
    bool PrivateKeyText(const SigningProvider& arg, std::string& out) const override
    {
        std::string sub;
        const bool ret = m_inner->PrivateKeyText(arg, sub);
        out = "[" + OriginText(m_origin, m_apostrophe) + "]" + sub;
        return ret;
    }
    bool NormalizedKeyText(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const override
    {
        std::string sub;
        if (!m_inner->NormalizedKeyText(arg, sub, cache)) return false;
        // An inner key that moved its hardened steps into an origin shares this bracket.
        if (!sub.empty() && sub[0] == '[') {
            // Cuts the 9 characters "[" plus 8 hex digits from the inner text and keeps its path.
            // [d34db33f/48h] around [aabbccdd/0h]xpub/1 becomes [d34db33f/48h/0h]xpub/1; two
            // brackets in a row could not be parsed again.
            out = "[" + OriginText(m_origin, false) + sub.substr(9);
        } else {
            out = "[" + OriginText(m_origin, false) + "]" + sub;
        }
        return true;
    }
    void AddPrivateKeys(int pos, const SigningProvider& arg, FlatSigningProvider& out) const override
    {
        m_inner->AddPrivateKeys(pos, arg, out);
    }
    std::optional<CPubKey> RootPubKey() const override { return m_inner->RootPubKey(); }
    std::optional<CExtPubKey> RootExtPubKey() const override { return m_inner->RootExtPubKey(); }
    std::unique_ptr<PubkeyProvider> Duplicate() const override
    {
        return std::make_unique<OriginPubkeyProvider>(m_key_expr_index, m_origin, m_inner->Duplicate(), m_apostrophe);
    }
    bool UsesBip32Derivation() const override { return m_inner->UsesBip32Derivation(); }
    std::string UnderivedIdentity() const override { return m_inner->UnderivedIdentity(); }
    void CheckCache(const SigningProvider& arg, const DescriptorCache& cache, DescriptorCacheCheck& check) const override
    {
        m_inner->CheckCache(arg, cache, check);
    }
};

// One key aggregated from several participants, with an optional unhardened derivation on top.
// Either the participants are ranged or the aggregate is, not both. The aggregate has a
// key-expression index of its own, apart from those of the participants.
class MuSigPubkeyProvider final : public PubkeyProvider
{
    std::vector<std::unique_ptr<PubkeyProvider>> m_participants;
    DerivationPath m_path;
    // Derives from the aggregate key; built on the first expansion that succeeds and kept from
    // then on. It stays null with ranged participants, as their aggregate differs per position.
    // Being mutable, it is written by const calls without a lock.
    mutable std::unique_ptr<PubkeyProvider> m_aggregate_provider;
    mutable std::optional<CPubKey> m_aggregate_key;
    DeriveType m_derive;
    bool m_ranged_participants;

    // Collects the participants' keys and records each in out. One missing key means no result,
    // since an aggregate of fewer keys would be another key.
    std::optional<std::vector<CPubKey>> SortedKeys(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                                   const DescriptorCache* read_cache, DescriptorCache* write_cache) const
    {
        std::vector<CPubKey> keys;
        for (const auto& p : m_participants) {
            const auto key = p->GetPubKey(pos, arg, out, read_cache, write_cache);
            if (!key) return std::nullopt;
            keys.push_back(*key);
        }
        // The aggregate depends on the order of its keys. Sorting makes musig(A,B) and musig(B,A)
        // the same key, while the texts keep the order as written.
        std::sort(keys.begin(), keys.end());
        return keys;
    }

public:
    MuSigPubkeyProvider(uint32_t index, std::vector<std::unique_ptr<PubkeyProvider>> participants, DerivationPath path,
                        DeriveType derive)
        : PubkeyProvider(index), m_participants{std::move(participants)}, m_path{std::move(path)}, m_derive{derive}
    {
        // Kept as a field because it decides in every expansion whether the aggregate can be
        // reused.
        m_ranged_participants = std::any_of(m_participants.begin(), m_participants.end(),
                                            [](const auto& p) { return p->HasRangeWildcard(); });
        if (m_ranged_participants && m_derive != DeriveType::NOT_RANGED) {
            throw std::runtime_error("musig(): Cannot have both ranged participants and ranged derivation");
        }
        // An aggregate has no private key of its own, so a hardened child could not be derived.
        // ParseMuSig refuses both of these cases with an error text before it gets here.
        if (m_derive == DeriveType::HARDENED_RANGED) throw std::runtime_error("musig(): Cannot have hardened derivation");
    }

    std::optional<CPubKey> GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                     const DescriptorCache* read_cache, DescriptorCache* write_cache) const override
    {
        if (!m_aggregate_provider && !m_ranged_participants) {
            // Receives the origins recorded on this first pass, which exists just to find the
            // aggregate. The pass below records them in out. Position 0 stands for every position
            // because no participant is ranged.
            FlatSigningProvider scratch;
            const auto keys = SortedKeys(0, arg, scratch, read_cache, write_cache);
            if (!keys) return std::nullopt;
            m_aggregate_key = AggregateMuSig2PubKeys(*keys);
            if (!m_aggregate_key) return std::nullopt;
            if (m_derive != DeriveType::NOT_RANGED || !m_path.empty()) {
                m_aggregate_provider = std::make_unique<BIP32PubkeyProvider>(
                    m_key_expr_index, MakeMuSig2SyntheticXpub(*m_aggregate_key), m_path, m_derive, false);
            } else {
                m_aggregate_provider = std::make_unique<ConstPubkeyProvider>(m_key_expr_index, *m_aggregate_key, false);
            }
        }
        const auto keys = SortedKeys(pos, arg, out, read_cache, write_cache);
        if (!keys) return std::nullopt;
        std::optional<CPubKey> result;
        if (m_aggregate_provider) {
            const FlatSigningProvider dummy;
            // An empty signing provider is enough: the path has no hardened step. The extended
            // keys are cached under the index of the musig() itself, which is the entry that
            // CheckCache compares.
            result = m_aggregate_provider->GetPubKey(pos, dummy, out, read_cache, write_cache);
            if (!result) return std::nullopt;
            out.aggregate_pubkeys.emplace(*m_aggregate_key, *keys);
        } else {
            // A path on ranged participants has no provider to derive with, so it yields no key
            // here.
            if (!m_ranged_participants || !m_path.empty()) return std::nullopt;
            const auto agg = AggregateMuSig2PubKeys(*keys);
            if (!agg) return std::nullopt;
            const FlatSigningProvider dummy;
            // A temporary fixed key records the aggregate in out as any other key would be. No
            // cache is involved, so the expression's own index has no entries for ranged
            // participants.
            result = ConstPubkeyProvider(m_key_expr_index, *agg, false).GetPubKey(pos, dummy, out, nullptr, nullptr);
            out.aggregate_pubkeys.emplace(*agg, *keys);
        }
        if (!result || !result->IsValid()) return std::nullopt;
        return result;
    }
    bool HasRangeWildcard() const override { return m_derive != DeriveType::NOT_RANGED || m_ranged_participants; }
    size_t PubKeyByteSize() const override { return 32; }
    std::string KeyText(KeyTextStyle style) const override
    {
        std::string ret = "musig(";
        for (size_t i = 0; i < m_participants.size(); ++i) {
            if (i) ret += ',';
            ret += m_participants[i]->KeyText(style);
        }
        return ret + ")" + Suffix();
    }
    std::string Suffix() const
    {
        // The marker argument makes no difference, because no step of the aggregate's path may be
        // hardened.
        return FormatKeyPath(m_path, false) + (m_derive != DeriveType::NOT_RANGED ? "/*" : "");
    }
    bool PrivateKeyText(const SigningProvider& arg, std::string& out) const override
    {
        bool any = false;
        out = "musig(";
        for (size_t i = 0; i < m_participants.size(); ++i) {
            if (i) out += ',';
            std::string sub;
            // True when at least one participant's private key was written; the others appear in
            // public form. The |= must not be replaced by a short-circuiting ||, or later
            // participants would be left out of the text.
            any |= m_participants[i]->PrivateKeyText(arg, sub);
            out += sub;
        }
        out += ")" + Suffix();
        return any;
    }
    bool NormalizedKeyText(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const override
    {
        std::string ret = "musig(";
        for (size_t i = 0; i < m_participants.size(); ++i) {
            if (i) ret += ',';
            std::string sub;
            // One participant that cannot be normalized fails the whole expression. The text is
            // built in ret, so out is not left half written.
            if (!m_participants[i]->NormalizedKeyText(arg, sub, cache)) return false;
            ret += sub;
        }
        out = ret + ")" + Suffix();
        return true;
    }
    void AddPrivateKeys(int pos, const SigningProvider& arg, FlatSigningProvider& out) const override
    {
        // Adds what is known of the participants' keys. The aggregate itself has no private key to
        // add.
        for (const auto& p : m_participants) p->AddPrivateKeys(pos, arg, out);
    }
    std::optional<CPubKey> RootPubKey() const override { return std::nullopt; }
    std::optional<CExtPubKey> RootExtPubKey() const override { return std::nullopt; }
    std::unique_ptr<PubkeyProvider> Duplicate() const override
    {
        std::vector<std::unique_ptr<PubkeyProvider>> copies;
        for (const auto& p : m_participants) copies.push_back(p->Duplicate());
        return std::make_unique<MuSigPubkeyProvider>(m_key_expr_index, std::move(copies), m_path, m_derive);
    }
    bool UsesBip32Derivation() const override
    {
        return std::all_of(m_participants.begin(), m_participants.end(), [](const auto& p) { return p->UsesBip32Derivation(); });
    }
    // The aggregate counts as a key beside its participants: a musig() of 3 plain keys counts 4,
    // matching the four key-expression indices that parsing it takes.
    size_t KeyCount() const override { return m_participants.size() + 1; }
    void CheckCache(const SigningProvider& arg, const DescriptorCache& cache, DescriptorCacheCheck& check) const override
    {
        for (const auto& p : m_participants) p->CheckCache(arg, cache, check);
        // The aggregate's extended keys, cached under this expression, follow
        // from the participants' keys: from the text where it fixes them,
        // else from the cache.
        if (m_ranged_participants || (m_derive == DeriveType::NOT_RANGED && m_path.empty())) return;
        bool trusted = true;
        std::vector<CPubKey> keys;
        FlatSigningProvider scratch;
        for (const auto& p : m_participants) {
            auto key = p->GetPubKey(0, arg, scratch, nullptr, nullptr);
            if (!key) {
                trusted = false;
                // The text alone did not give this key, so the cached one stands in. One such
                // participant is enough to make the aggregate, and all that follows from it,
                // depend on the cache.
                key = p->GetPubKey(0, arg, scratch, &cache, nullptr);
            }
            if (!key) {
                check.unchecked = true;
                return;
            }
            keys.push_back(*key);
        }
        std::sort(keys.begin(), keys.end());
        const auto aggregate = AggregateMuSig2PubKeys(keys);
        if (!aggregate) return;
        // Collected apart from check because the inner provider regards its root as given and
        // would report every difference as rebuilt. Whether that holds depends on how the
        // participants' keys were obtained.
        DescriptorCacheCheck own;
        BIP32PubkeyProvider(m_key_expr_index, MakeMuSig2SyntheticXpub(*aggregate), m_path, m_derive, false)
            .CheckCache(arg, cache, own);
        if (trusted) {
            // The participants' entries have other indices, so the merge meets no conflicting
            // entry from them.
            check.rebuilt.MergeAndDiff(own.rebuilt);
        } else if (!own.rebuilt.IsEmpty()) {
            // The aggregate was computed from cached keys, so a difference may as well come from a
            // wrong participant entry. The rebuilt keys are dropped.
            check.unsettled = true;
        }
        check.unsettled |= own.unsettled;
        check.unchecked |= own.unchecked;
    }
    std::string UnderivedIdentity() const override
    {
        for (const auto& p : m_participants) {
            // One participant that needs a private step makes the aggregate unknown, so the text
            // of the whole expression becomes its identity, not just that participant's part.
            if (!p->UnderivedIdentity().empty()) return KeyText(KeyTextStyle::LEGACY);
        }
        return {};
    }
};

// ---- key-expression parser ----

std::string_view View(std::span<const char> sp) { return {sp.data(), sp.size()}; }

// Yields one piece more than there are separators, so the result is never empty: empty input gives
// one empty piece, and "a/" gives "a" and "". The callers' split[0] and split.back() rely on this.
// The pieces point into sp and must not outlive its text.
std::vector<std::span<const char>> Split(std::span<const char> sp, char sep, bool keep_sep = false)
{
    std::vector<std::span<const char>> ret;
    size_t start = 0;
    for (size_t i = 0; i < sp.size(); ++i) {
        if (sp[i] == sep) {
            ret.push_back(sp.subspan(start, i - start + (keep_sep ? 1 : 0)));
            start = i + 1;
        }
    }
    ret.push_back(sp.subspan(start));
    return ret;
}

std::optional<uint32_t> ParseDerivationStep(std::span<const char> elem, bool& apostrophe, std::string& error,
                                            bool& has_hardened)
{
    bool hardened = false;
    if (!elem.empty() && (elem.back() == '\'' || elem.back() == 'h')) {
        // Set only when a marker is present, so unhardened steps leave it alone and the last
        // marker read decides for the whole key.
        apostrophe = elem.back() == '\'';
        elem = elem.first(elem.size() - 1);
        hardened = true;
    }
    const auto value = ParseIntegerExact<uint32_t>(View(elem));
    if (!value) {
        error = strprintf("Key path value '%s' is not a valid uint32", View(elem));
        return std::nullopt;
    }
    // The top bit marks a hardened step, so the largest number is 2147483647. "44h" becomes
    // 0x8000002C, and writing 2147483692 for the same value is refused.
    if (*value > 0x7FFFFFFFUL) {
        error = strprintf("Key path value %u is out of range", *value);
        return std::nullopt;
    }
    // Accumulates, so a caller can pass one flag through many steps; ParseDerivationPath clears it
    // at its start.
    has_hardened |= hardened;
    return *value | (hardened ? HARDENED_STEP : 0);
}

// Gives one path per multipath alternative and exactly one, perhaps empty, without a multipath
// step. With xpub/<0;1>/5 the results are 0/5 and 1/5, in the order written.
bool ParseDerivationPath(const std::vector<std::span<const char>>& split, std::vector<DerivationPath>& out,
                         bool& apostrophe, std::string& error, bool allow_multipath, bool& has_hardened)
{
    has_hardened = false;
    DerivationPath path;
    std::optional<size_t> multipath_at;
    std::vector<uint32_t> multipath_values;
    // Element 0 is the key or fingerprint in front of the first slash, or the empty text before it
    // in a musig() suffix, so steps begin at 1.
    for (size_t i = 1; i < split.size(); ++i) {
        const std::span<const char> elem = split[i];
        if (!elem.empty() && elem.front() == '<' && elem.back() == '>') {
            if (!allow_multipath) {
                error = strprintf("Key path value '%s' specifies multipath in a section where multipath is not allowed", View(elem));
                return false;
            }
            if (multipath_at) {
                error = "Multiple multipath key path specifiers found";
                return false;
            }
            const auto values = Split(elem.subspan(1, elem.size() - 2), ';');
            if (values.size() < 2) {
                error = "Multipath key path specifiers must have at least two items";
                return false;
            }
            for (const auto& v : values) {
                bool hardened_here = false;
                const auto step = ParseDerivationStep(v, apostrophe, error, hardened_here);
                if (!step) return false;
                has_hardened |= hardened_here;
                // Compared with the hardened bit included: <0;0h> holds two different steps and
                // passes, while <0;0> is refused.
                if (std::find(multipath_values.begin(), multipath_values.end(), *step) != multipath_values.end()) {
                    error = strprintf("Duplicated key path value %u in multipath specifier", *step);
                    return false;
                }
                multipath_values.push_back(*step);
            }
            multipath_at = path.size();
            // Holds the place, so that later steps land at the right index. It is overwritten with
            // each alternative at the end.
            path.push_back(0);
            continue;
        }
        bool hardened_here = false;
        const auto step = ParseDerivationStep(elem, apostrophe, error, hardened_here);
        if (!step) return false;
        has_hardened |= hardened_here;
        path.push_back(*step);
    }
    if (!multipath_at) {
        out.push_back(std::move(path));
        return true;
    }
    for (const uint32_t v : multipath_values) {
        path[*multipath_at] = v;
        out.push_back(path);
    }
    return true;
}

// Removes a final "*", "*'" or "*h" from split. This has to happen before ParseDerivationPath,
// which takes numbers only. Any other last element stays in place and is parsed as a step.
DeriveType ParseWildcardSuffix(std::vector<std::span<const char>>& split, bool& apostrophe)
{
    const std::string_view last = View(split.back());
    if (last == "*") {
        split.pop_back();
        return DeriveType::UNHARDENED_RANGED;
    }
    if (last == "*'" || last == "*h") {
        apostrophe = last == "*'";
        split.pop_back();
        return DeriveType::HARDENED_RANGED;
    }
    return DeriveType::NOT_RANGED;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Parses a key with its path but no origin. Success gives one provider per multipath alternative
// and advances key_exp_index by one; failure gives an empty list with error set and leaves the
// index alone.
ProviderList ParseKeyWithoutOrigin(uint32_t& key_exp_index, std::span<const char> sp, ParseScriptContext ctx,
                                   FlatSigningProvider& out, bool& apostrophe, std::string& error)
{
    ProviderList ret;
    // Only these two contexts accept 65-byte keys; in the others the checks below refuse them, for
    // hex and for private keys alike.
    const bool permit_uncompressed = ctx == ParseScriptContext::TOP_LEVEL || ctx == ParseScriptContext::INSIDE_SH;
    auto split = Split(sp, '/');
    std::string str{View(split[0])};
    // The copy may hold a private key's text: wiped on every way out.
    struct Wipe {
        std::string& s;
        // The object is declared after str and so destroyed before it, while the buffer still
        // exists. Swapping the two declarations would make this write to freed memory.
        ~Wipe() { SecureZero(s.data(), s.size()); }
    } wipe{str};
    if (str.empty()) {
        error = "No key provided";
        return {};
    }
    if (IsSpace(str.front()) || IsSpace(str.back())) {
        error = strprintf("Key '%s' is invalid due to whitespace", str);
        return {};
    }
    // Fixed keys take no derivation, so hex and WIF are tried only when there is no slash. Such a
    // key followed by a path goes on to the extended key parsers and fails there.
    if (split.size() == 1) {
        if (IsHexString(str)) {
            const auto data = *TryParseHexBytes(str);
            const CPubKey pubkey{data};
            // A 65-byte key may start with 4, 6 or 7. The last two are the hybrid forms, which
            // repeat the parity in the prefix, and are refused in every context.
            if (pubkey.IsValid() && !pubkey.IsCompressed() && pubkey[0] != 4) {
                error = "Hybrid public keys are not allowed";
                return {};
            }
            if (pubkey.IsValid() && pubkey.CheckOnCurve()) {
                if (permit_uncompressed || pubkey.IsCompressed()) {
                    ret.push_back(std::make_unique<ConstPubkeyProvider>(key_exp_index, pubkey, false));
                    ++key_exp_index;
                    return ret;
                }
                error = "Uncompressed keys are not allowed";
                return {};
            }
            if (data.size() == 32 && ctx == ParseScriptContext::INSIDE_TR) {
                const XOnlyPubKey xonly{data};
                // An x coordinate stands for two points, of which the even one is used by
                // convention. The flag passed below makes the key print as 64 digits again.
                const CPubKey full = xonly.EvenFullKey();
                if (full.CheckOnCurve()) {
                    ret.push_back(std::make_unique<ConstPubkeyProvider>(key_exp_index, full, true));
                    ++key_exp_index;
                    return ret;
                }
            }
            error = strprintf("Pubkey '%s' is invalid", str);
            return {};
        }
        CKey key = ParseWifKey(str);
        if (key.IsValid()) {
            if (permit_uncompressed || key.IsCompressed()) {
                const CPubKey pubkey = key.DerivePubKey();
                // The public key was derived on the line before because key is moved away here.
                // The provider created next keeps the public key only and finds this entry again
                // by its id.
                out.keys.emplace(pubkey.GetID(), std::move(key));
                ret.push_back(std::make_unique<ConstPubkeyProvider>(key_exp_index, pubkey, ctx == ParseScriptContext::INSIDE_TR));
                ++key_exp_index;
                return ret;
            }
            error = "Uncompressed keys are not allowed";
            return {};
        }
    }
    CExtPrivKey extkey = ParseExtPrivKey(str);
    CExtPubKey extpubkey = ParseExtPubKey(str);
    if (!extkey.key.IsValid() && !extpubkey.pubkey.IsValid()) {
        error = strprintf("key '%s' is not valid", str);
        return {};
    }
    std::vector<DerivationPath> paths;
    const DeriveType type = ParseWildcardSuffix(split, apostrophe);
    bool has_hardened = false;
    if (!ParseDerivationPath(split, paths, apostrophe, error, true, has_hardened)) return {};
    if (extkey.key.IsValid()) {
        extpubkey = extkey.ToPublic();
        // Only the root key is stored, not those along the path.
        // BIP32PubkeyProvider::RootPrivateKey looks it up under this id and derives the rest on
        // demand.
        out.keys.emplace(extpubkey.pubkey.GetID(), extkey.key);
    }
    for (auto& path : paths) {
        // All alternatives share one index. For <0;1> both providers carry the same number, and
        // the index moves on once after the loop.
        ret.push_back(std::make_unique<BIP32PubkeyProvider>(key_exp_index, extpubkey, std::move(path), type, apostrophe));
    }
    ++key_exp_index;
    return ret;
}

ProviderList ParseMuSig(uint32_t& key_exp_index, std::span<const char> sp, ParseScriptContext ctx,
                        FlatSigningProvider& out, std::string& error)
{
    if (ctx != ParseScriptContext::INSIDE_TR) {
        error = "musig() is only allowed in tr() and rawtr()";
        return {};
    }
    const auto pieces = Split(sp, ')', true);
    // Split leaves an empty last piece after a final ")".
    std::vector<std::span<const char>> parts;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i + 1 == pieces.size() && pieces[i].empty()) continue;
        parts.push_back(pieces[i]);
    }
    if (parts.size() > 2) {
        error = "Too many ')' in musig() expression";
        return {};
    }
    // At least one piece exists: ParseKeyExpression comes here only for text that starts with
    // "musig(", so the first piece is not empty.
    std::span<const char> expr = parts[0];
    if (!util::ConsumeCall("musig", expr)) {
        error = "Invalid musig() expression";
        return {};
    }
    if (expr.empty()) {
        error = "musig(): Must contain key expressions";
        return {};
    }
    std::vector<ProviderList> participants;
    bool any_ranged = false;
    bool all_bip32 = true;
    size_t max_alts = 1;
    while (!expr.empty()) {
        if (!participants.empty()) {
            if (expr[0] != ',') {
                error = strprintf("musig(): expected ',', got '%c'", expr[0]);
                return {};
            }
            expr = expr.subspan(1);
        }
        const auto arg = util::ConsumeExpression(expr);
        // Each participant takes its own index, so the aggregate, created last, gets the number
        // after them: with two plain keys starting at 0, they have 0 and 1 and the musig() has 2.
        auto pk = ParseKeyExpression(key_exp_index, arg, ParseScriptContext::INSIDE_MUSIG, out, error);
        if (pk.empty()) {
            error = strprintf("musig(): %s", error);
            return {};
        }
        // Looking at the first alternative is enough, because the alternatives of one expression
        // differ in a path step but share the kind of key and the wildcard.
        any_ranged |= pk[0]->HasRangeWildcard();
        all_bip32 &= pk[0]->UsesBip32Derivation();
        max_alts = std::max(max_alts, pk.size());
        participants.push_back(std::move(pk));
    }
    std::vector<DerivationPath> paths;
    DeriveType deriv_type = DeriveType::NOT_RANGED;
    if (parts.size() == 2 && !parts[1].empty() && parts[1][0] == '/') {
        if (!all_bip32) {
            error = "musig(): derivation requires all participants to be xpubs or xprvs";
            return {};
        }
        if (any_ranged) {
            error = "musig(): Cannot have ranged participant keys if musig() also has derivation";
            return {};
        }
        auto split = Split(parts[1], '/');
        // The marker style is of no use here, since hardened steps are refused.
        bool dummy = false;
        deriv_type = ParseWildcardSuffix(split, dummy);
        // Needs its own check: ParseWildcardSuffix removes the wildcard from split, so
        // has_hardened below does not cover it.
        if (deriv_type == DeriveType::HARDENED_RANGED) {
            error = "musig(): Cannot have hardened child derivation";
            return {};
        }
        bool has_hardened = false;
        if (!ParseDerivationPath(split, paths, dummy, error, true, has_hardened)) {
            error = "musig(): " + error;
            return {};
        }
        if (has_hardened) {
            error = "musig(): cannot have hardened derivation steps";
            return {};
        }
    } else if (parts.size() == 2) {
        // Text after the closing bracket must be a derivation: refuse anything else.
        error = strprintf("musig(): unexpected text '%s' after the closing bracket", View(parts[1]));
        return {};
    } else {
        // One empty path stands for "no derivation", so the loop below still builds one provider.
        paths.emplace_back();
    }
    // Participants and aggregate may not both vary, as there would be no single way to pair their
    // alternatives. From here on at least one of the two counts is 1.
    if (max_alts > 1 && paths.size() > 1) {
        error = "musig(): Cannot have multipath participant keys if musig() is also multipath";
        return {};
    }
    ProviderList ret;
    if (max_alts > 1) {
        size_t count = 0;
        // Brings the participants' lists to a common length, with Duplicate supplying the copies.
        // In musig(A/<0;1>,B) the key B is needed in both results, so each result must own one.
        if (!AlignAlternatives(participants, count, [](const auto& p) { return p->Duplicate(); })) {
            error = "musig(): Multipath derivation paths have mismatched lengths";
            return {};
        }
        for (size_t i = 0; i < count; ++i) {
            std::vector<std::unique_ptr<PubkeyProvider>> pks;
            for (auto& p : participants) pks.push_back(std::move(p[i]));
            ret.push_back(std::make_unique<MuSigPubkeyProvider>(key_exp_index, std::move(pks), paths[0], deriv_type));
        }
    } else {
        for (size_t i = 0; i < paths.size(); ++i) {
            std::vector<std::unique_ptr<PubkeyProvider>> pks;
            // Each provider owns its participants, so every path but the last gets copies and the
            // last takes the originals. After the loop the participant lists hold null pointers.
            for (auto& p : participants) pks.push_back(i + 1 == paths.size() ? std::move(p[0]) : p[0]->Duplicate());
            ret.push_back(std::make_unique<MuSigPubkeyProvider>(key_exp_index, std::move(pks), paths[i], deriv_type));
        }
    }
    ++key_exp_index;
    return ret;
}

} // namespace

ProviderList ParseKeyExpression(uint32_t& key_exp_index, std::span<const char> sp, ParseScriptContext ctx,
                                FlatSigningProvider& out, std::string& error)
{
    // Only tests for the prefix and leaves it in sp, since ParseMuSig consumes the call itself.
    // This must precede the split at ']': the participants may each have an origin, and the
    // brackets would be counted together.
    if (util::ConsumeLiteral("musig(", sp, false)) return ParseMuSig(key_exp_index, sp, ctx, out, error);
    const auto origin_split = Split(sp, ']');
    if (origin_split.size() > 2) {
        error = "Multiple ']' characters found for a single pubkey";
        return {};
    }
    // One flag runs through origin and key, so the last marker read decides the style of both when
    // the text is written again.
    bool apostrophe = false;
    if (origin_split.size() == 1) return ParseKeyWithoutOrigin(key_exp_index, origin_split[0], ctx, out, apostrophe, error);
    if (origin_split[0].empty() || origin_split[0][0] != '[') {
        error = strprintf("Key origin start '[ character expected but not found, got '%c' instead",
                          origin_split[0].empty() ? ']' : origin_split[0][0]);
        return {};
    }
    const auto slash_split = Split(origin_split[0].subspan(1), '/');
    if (slash_split[0].size() != 8) {
        error = strprintf("Fingerprint is not 4 bytes (%u characters instead of 8 characters)", slash_split[0].size());
        return {};
    }
    const std::string fpr_hex{View(slash_split[0])};
    if (!IsHexString(fpr_hex)) {
        error = strprintf("Fingerprint '%s' is not hex", fpr_hex);
        return {};
    }
    const auto fpr_bytes = *TryParseHexBytes(fpr_hex);
    KeyOrigin info;
    std::copy(fpr_bytes.begin(), fpr_bytes.end(), info.fingerprint.begin());
    std::vector<DerivationPath> path;
    bool has_hardened = false;
    // The multipath flag is false here: an origin describes one given key, so it has one path, and
    // path.at(0) below always exists.
    if (!ParseDerivationPath(slash_split, path, apostrophe, error, false, has_hardened)) return {};
    info.path = path.at(0);
    // On failure this list is empty and error is set; the loop then adds nothing, and the empty
    // result passes the failure on.
    auto providers = ParseKeyWithoutOrigin(key_exp_index, origin_split[1], ctx, out, apostrophe, error);
    ProviderList ret;
    for (auto& p : providers) {
        // The wrapper takes over the index of the key inside it, so an origin uses up no index of
        // its own.
        const uint32_t index = p->m_key_expr_index;
        ret.push_back(std::make_unique<OriginPubkeyProvider>(index, info, std::move(p), apostrophe));
    }
    return ret;
}

// Builds a key expression for inference from a script, with the origin if the provider knows one.
// Null means the key could not be written in this context: a hybrid prefix, or an uncompressed key
// outside the top level and sh().
std::unique_ptr<PubkeyProvider> KeyExprFromPubKey(const CPubKey& pubkey, ParseScriptContext ctx,
                                                  const SigningProvider& provider)
{
    if (!pubkey.IsValid() || (pubkey[0] != 2 && pubkey[0] != 3 && pubkey[0] != 4)) return nullptr;
    if (ctx != ParseScriptContext::TOP_LEVEL && ctx != ParseScriptContext::INSIDE_SH && !pubkey.IsCompressed()) return nullptr;
    auto key = std::make_unique<ConstPubkeyProvider>(0, pubkey, false);
    KeyOrigin info;
    if (provider.LookupKeyOrigin(pubkey.GetID(), info)) {
        return std::make_unique<OriginPubkeyProvider>(0, std::move(info), std::move(key), false);
    }
    return key;
}

std::unique_ptr<PubkeyProvider> KeyExprFromXOnly(const XOnlyPubKey& xkey, ParseScriptContext,
                                                 const SigningProvider& provider)
{
    auto key = std::make_unique<ConstPubkeyProvider>(0, xkey.EvenFullKey(), true);
    // The origin may be filed under the full key of either parity; the first one found is used.
    // The key itself is written x-only either way.
    for (const CKeyID& id : xkey.BothKeyIds()) {
        KeyOrigin info;
        if (provider.LookupKeyOrigin(id, info)) {
            return std::make_unique<OriginPubkeyProvider>(0, std::move(info), std::move(key), false);
        }
    }
    return key;
}

// Writes one key in the form that m_mode asks for. m_arg must be set for the private and
// normalized forms, which dereference it. Only the normalized form can fail, when a key it needs
// is out of reach.
std::optional<std::string> KeyTextWriter::KeyText(uint32_t key, bool& has_priv_key) const
{
    const PubkeyProvider& p = *m_pubkeys.at(key);
    std::string ret;
    switch (m_mode) {
    case DescriptorTextMode::PUBLIC_FORM: return p.KeyText(KeyTextStyle::PLAIN);
    case DescriptorTextMode::COMPAT_FORM: return p.KeyText(KeyTextStyle::LEGACY);
    case DescriptorTextMode::PRIVATE_FORM:
        // Accumulates over calls, so after a whole descriptor has been written the flag tells
        // whether any private key went in. The caller has to clear it first. A key without a
        // private form still returns its public text.
        has_priv_key |= p.PrivateKeyText(*m_arg, ret);
        return ret;
    case DescriptorTextMode::NORMALIZED_FORM:
        if (!p.NormalizedKeyText(*m_arg, ret, m_cache)) return std::nullopt;
        return ret;
    }
    return std::nullopt;
}
