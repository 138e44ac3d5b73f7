#ifndef QUENDAL_WALLET_WALLETSTORAGE_H
#define QUENDAL_WALLET_WALLETSTORAGE_H

#include <primitives/salted_hashers.h>
#include <script/script.h>
#include <wallet/crypter.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wallet {

//! Byte order of output scripts, for the wallet's ordered script maps and sets.
struct ScriptLess {
    bool operator()(const CScript& a, const CScript& b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};
using OrderedScriptSet = std::set<CScript, ScriptLess>;

//! SipHash of an output script's bytes under a key drawn per container.
class SaltedScriptHasher
{
public:
    size_t operator()(const CScript& script) const noexcept
    {
        return m_hasher(std::span<const unsigned char>{script.data(), script.size()});
    }

private:
    RandomKeySipHasher m_hasher;
};

class HeldIndexes;
class ScriptPubKeyMan;
class WalletBatch;
class WalletDatabase;

//! The key managers that produce each script, in the order they came to.
using ScriptOwnerMap = std::unordered_map<CScript, std::vector<ScriptPubKeyMan*>, SaltedScriptHasher>;
//! Entries of a ScriptOwnerMap made away from the wallet, one per script,
//! each with no owner yet and room for one.
using ScriptOwnerNodes = std::vector<ScriptOwnerMap::node_type>;

//! What a key manager sees of the wallet that owns it. The wallet outlives
//! its key managers; any thread holding a key manager may call these.
class WalletStorage
{
public:
    virtual ~WalletStorage() = default;

    //! The wallet name, or "default wallet" when it is empty; for log lines.
    virtual std::string DisplayName() const = 0;
    //! The wallet's database, present for the wallet's whole life.
    virtual WalletDatabase& Database() const = 0;
    //! Whether any bit of `flags` is set.
    virtual bool IsWalletFlagSet(uint64_t flags) const = 0;
    //! Clears the "blank" flag and writes the flags through `batch`; raises
    //! a runtime error when the write fails.
    virtual void UnsetBlankFlagWithDB(WalletBatch& batch) = 0;
    //! Runs `cb` with the decrypted master key (empty while locked) under
    //! the wallet lock and returns its result.
    virtual bool RunWithMasterKey(const std::function<bool(const SecureKeyBytes&)>& cb) const = 0;
    //! Whether the wallet holds any master-key record.
    virtual bool HasMasterKeys() const = 0;
    //! True when master keys exist and none is decrypted.
    virtual bool IsLockedWithMasterKey() const = 0;
    //! `spkm` now produces `scripts`: the wallet records it as an owner of
    //! each. Called without taking the key manager's lock.
    virtual void KeyManagerToppedUp(const OrderedScriptSet& scripts, ScriptPubKeyMan* spkm) = 0;
    //! `spkm` no longer produces `scripts` (a top-up was taken back): the
    //! wallet drops it from their owners.
    virtual void KeyManagerDropped(const OrderedScriptSet& scripts, ScriptPubKeyMan* spkm) = 0;
    //! Whether the node is shutting down: a long load or top-up stops
    //! between its steps. Never, without a node.
    virtual bool StopRequested() const { return false; }
    //! Moves up to count of the indexes that the running call took for the
    //! wallet's top-ups to into (see CallIndexBudget); none by default.
    virtual void DrawReservedIndexes(uint64_t /*count*/, HeldIndexes& /*into*/) {}
    //! As KeyManagerToppedUp for the scripts that key `nodes`, which the
    //! wallet takes (`nodes` is left empty): a wallet may enter them into
    //! its owner map as they are.
    virtual void KeyManagerLoaded(ScriptOwnerNodes& nodes, ScriptPubKeyMan* spkm)
    {
        OrderedScriptSet scripts;
        for (ScriptOwnerMap::node_type& node : nodes) scripts.insert(std::move(node.key()));
        nodes.clear();
        KeyManagerToppedUp(scripts, spkm);
    }
};

} // namespace wallet

#endif // QUENDAL_WALLET_WALLETSTORAGE_H
