#ifndef QUENDAL_SCRIPT_SIGNINGPROVIDER_H
#define QUENDAL_SCRIPT_SIGNINGPROVIDER_H

#include <addresstype.h>
#include <key.h>
#include <musig.h>
#include <pubkey.h>
#include <script/script.h>
#include <script/taproot_builder.h>
#include <uint256.h>
#include <util/sync.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

/** Where a key comes from: the master key's fingerprint and the path. */
struct KeyOrigin {
    std::array<unsigned char, 4> fingerprint{};
    /** Child numbers; hardened ones have bit 31 set. */
    std::vector<uint32_t> path;

    friend bool operator==(const KeyOrigin& a, const KeyOrigin& b) = default;
    friend bool operator<(const KeyOrigin& a, const KeyOrigin& b)
    {
        if (a.fingerprint != b.fingerprint) return a.fingerprint < b.fingerprint;
        return a.path < b.path;
    }
};

/** Answers what signing asks about keys and scripts. The base knows
 *  nothing. The operations are const; the MuSig2 session operations change
 *  data that the provider only points to. */
class SigningProvider
{
public:
    virtual ~SigningProvider() = default;
    virtual bool LookupScript(const ScriptId&, CScript&) const { return false; }
    virtual bool ContainsScript(const ScriptId&) const { return false; }
    virtual bool LookupPubKey(const CKeyID&, CPubKey&) const { return false; }
    virtual bool LookupKey(const CKeyID&, CKey&) const { return false; }
    virtual bool ContainsKey(const CKeyID&) const { return false; }
    virtual bool LookupKeyOrigin(const CKeyID&, KeyOrigin&) const { return false; }
    virtual bool LookupTaprootSpendData(const XOnlyPubKey&, TaprootSpendInfo&) const { return false; }
    virtual bool LookupTaprootBuilder(const XOnlyPubKey&, TaprootBuilder&) const { return false; }
    virtual std::vector<CPubKey> LookupMuSig2Participants(const CPubKey&) const { return {}; }
    virtual std::map<CPubKey, std::vector<CPubKey>> ListMuSig2Aggregates() const { return {}; }
    virtual void SetMuSig2SecNonce(const uint256&, MuSig2SecNonce&&) const {}
    virtual std::optional<std::reference_wrapper<MuSig2SecNonce>> LookupMuSig2SecNonce(const uint256&) const { return std::nullopt; }
    virtual void EraseMuSig2Session(const uint256&) const {}
};

/** A provider that knows nothing; used to re-produce inputs from collected signatures only. */
extern const SigningProvider& DUMMY_SIGNING_PROVIDER;

/** Secret nonces of MuSig2 sessions by session id, owned by whoever drives signing. */
using MuSig2SessionNonces = std::map<uint256, MuSig2SecNonce>;

/** Plain maps, filled by descriptor expansion and partially signed
 *  transaction handling. Takes no lock: its owner serialises access. */
class FlatSigningProvider final : public SigningProvider
{
public:
    std::map<ScriptId, CScript> scripts;
    std::map<CKeyID, CPubKey> pubkeys;
    std::map<CKeyID, std::pair<CPubKey, KeyOrigin>> origins;
    std::map<CKeyID, CKey> keys;
    std::map<XOnlyPubKey, TaprootBuilder> tr_trees;
    std::map<CPubKey, std::vector<CPubKey>> aggregate_pubkeys;
    /** Not owned; may be null (then nonces are not kept). */
    MuSig2SessionNonces* musig2_secnonces{nullptr};

    bool LookupScript(const ScriptId& scriptid, CScript& script) const override;
    bool LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool LookupKeyOrigin(const CKeyID& keyid, KeyOrigin& info) const override;
    bool LookupKey(const CKeyID& keyid, CKey& key) const override;
    bool ContainsKey(const CKeyID& keyid) const override { return keys.count(keyid) > 0; }
    bool LookupTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendInfo& spenddata) const override;
    bool LookupTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;
    std::vector<CPubKey> LookupMuSig2Participants(const CPubKey& aggregate) const override;
    std::map<CPubKey, std::vector<CPubKey>> ListMuSig2Aggregates() const override { return aggregate_pubkeys; }
    /** Keeps the first nonce of a session id: a second one is refused and dropped. */
    void SetMuSig2SecNonce(const uint256& session_id, MuSig2SecNonce&& nonce) const override;
    std::optional<std::reference_wrapper<MuSig2SecNonce>> LookupMuSig2SecNonce(const uint256& session_id) const override;
    void EraseMuSig2Session(const uint256& session_id) const override;

    /** Moves over every entry whose key is absent here; this provider's
     *  values win and conflicting entries stay in b. */
    FlatSigningProvider& MergeFrom(FlatSigningProvider&& b);
};

/** Keys and scripts under a recursive mutex, with add operations: the
 *  base of the legacy key store. Safe for concurrent use. */
class FillableSigningProvider : public SigningProvider
{
public:
    bool LookupScript(const ScriptId& scriptid, CScript& script) const override;
    bool ContainsScript(const ScriptId& scriptid) const override;
    bool LookupPubKey(const CKeyID& address, CPubKey& pubkey) const override;
    bool LookupKey(const CKeyID& address, CKey& key) const override;
    bool ContainsKey(const CKeyID& address) const override;

    virtual bool AddKeyWithPubKey(const CKey& key, const CPubKey& pubkey);
    virtual bool AddPrivateKey(const CKey& key) { return AddKeyWithPubKey(key, key.DerivePubKey()); }
    virtual std::set<CKeyID> ListKeyIds() const;
    /** Refuses scripts over 520 bytes (logged). */
    virtual bool AddCScript(const CScript& script);
    virtual std::set<ScriptId> ListScriptIds() const;

protected:
    mutable RecursiveMutex cs_KeyStore;
    std::map<CKeyID, CKey> mapKeys;
    std::map<ScriptId, CScript> mapScripts;

    /** Adds the version-0 witness program of a compressed key; cs_KeyStore held. */
    void LearnWitnessScriptsOfKey(const CPubKey& pubkey);
};

/** A filtering view of another provider, hiding secrets and/or origins. */
class HidingSigningProvider : public SigningProvider
{
public:
    HidingSigningProvider(const SigningProvider* provider, bool hide_secret, bool hide_origin)
        : m_hide_secret{hide_secret}, m_hide_origin{hide_origin}, m_provider{provider} {}
    bool LookupScript(const ScriptId& scriptid, CScript& script) const override;
    bool LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool LookupKey(const CKeyID& keyid, CKey& key) const override;
    bool LookupKeyOrigin(const CKeyID& keyid, KeyOrigin& info) const override;
    bool LookupTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendInfo& spenddata) const override;
    bool LookupTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;
    std::vector<CPubKey> LookupMuSig2Participants(const CPubKey& aggregate) const override;
    std::map<CPubKey, std::vector<CPubKey>> ListMuSig2Aggregates() const override;
    void SetMuSig2SecNonce(const uint256& session_id, MuSig2SecNonce&& nonce) const override;
    std::optional<std::reference_wrapper<MuSig2SecNonce>> LookupMuSig2SecNonce(const uint256& session_id) const override;
    void EraseMuSig2Session(const uint256& session_id) const override;

private:
    const bool m_hide_secret;
    const bool m_hide_origin;
    const SigningProvider* m_provider;
};

/** Several owned providers asked in turn; the first that answers wins. */
class MultiSigningProvider : public SigningProvider
{
public:
    void Append(std::unique_ptr<SigningProvider>&& provider) { m_providers.push_back(std::move(provider)); }
    bool LookupScript(const ScriptId& scriptid, CScript& script) const override;
    bool LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool LookupKey(const CKeyID& keyid, CKey& key) const override;
    bool LookupKeyOrigin(const CKeyID& keyid, KeyOrigin& info) const override;
    bool LookupTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendInfo& spenddata) const override;
    bool LookupTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;

private:
    std::vector<std::unique_ptr<SigningProvider>> m_providers;
};

/** The id of the single key a destination pays to, or the all-zero id. */
CKeyID KeyIdForDestination(const SigningProvider& provider, const AddressDestination& dest);

#endif // QUENDAL_SCRIPT_SIGNINGPROVIDER_H
