#ifndef QUENDAL_WALLET_WALLETSTORAGE_H
#define QUENDAL_WALLET_WALLETSTORAGE_H

#include <script/script.h>
#include <wallet/crypter.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace wallet {

//! Byte order of output scripts, for the wallet's ordered script maps and sets.
struct ScriptLess {
    bool operator()(const CScript& a, const CScript& b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};
using OrderedScriptSet = std::set<CScript, ScriptLess>;

class ScriptPubKeyMan;
class WalletBatch;
class WalletDatabase;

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
};

} // namespace wallet

#endif // QUENDAL_WALLET_WALLETSTORAGE_H
