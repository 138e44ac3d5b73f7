/*
 * Lets key managers run against a real SQLite wallet file without a full wallet object. Records
 * written through Database() reach that file, while the flags, the unlocked master key and the
 * script index are held in memory. AddMasterKey has to run before Unlock can succeed, since Unlock
 * decrypts the record which that call kept. Key managers report their scripts as they top up or
 * are dropped, and tests read the result back from the index or from the stored records. One mutex
 * guards the key state and another the index.
 */
#ifndef QUENDAL_TEST_UTIL_WALLET_STORAGE_H
#define QUENDAL_TEST_UTIL_WALLET_STORAGE_H

#include <random/random.h>
#include <streams.h>
#include <support/allocators/secure.h>
#include <util/fs.h>
#include <util/sync.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>
#include <wallet/walletconstants.h>
#include <wallet/walletdb.h>
#include <wallet/walletstorage.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

//! What key managers see of a wallet, over a real SQLite wallet file: the
//! flags, one passphrase-protected master key ("mkey" record) that can be
//! locked and unlocked, and the script-to-manager index.
class TestWalletStorage final : public wallet::WalletStorage
{
public:
    explicit TestWalletStorage(const fs::path& dir,
                               uint64_t flags = wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK)
        : m_dir{dir}, m_flags{flags}
    {
        wallet::DatabaseOptions options;
        options.skip_disk_sync = true;
        m_db = std::make_unique<wallet::SQLiteDatabase>(dir, dir / "wallet.dat", options);
    }

    std::string DisplayName() const override { return "spkm test"; }
    wallet::WalletDatabase& Database() const override { return *m_db; }
    // True when at least one of the given bits is set, so asking for two flags of which only one
    // is set also answers true.
    bool IsWalletFlagSet(uint64_t flags) const override { return (m_flags.load() & flags) != 0; }
    void UnsetBlankFlagWithDB(wallet::WalletBatch& batch) override
    {
        // The bit is cleared in memory before the write, so it stays cleared here even when the
        // write fails and this throws.
        m_flags &= ~wallet::WALLET_FLAG_BLANK;
        if (!batch.WriteWalletFlags(m_flags.load())) throw std::runtime_error("writing wallet flags failed");
    }
    bool RunWithMasterKey(const std::function<bool(const wallet::SecureKeyBytes&)>& cb) const override
    {
        MutexLockScope lock{m_key_mutex};
        // The callback runs with the mutex held, and receives an empty key while the storage is
        // locked or has no master key yet.
        return cb(m_master_key);
    }
    bool HasMasterKeys() const override
    {
        MutexLockScope lock{m_key_mutex};
        return m_has_master_key;
    }
    bool IsLockedWithMasterKey() const override
    {
        MutexLockScope lock{m_key_mutex};
        // An empty key alone does not mean locked: before AddMasterKey the key is empty too, but
        // there is nothing to unlock.
        return m_has_master_key && m_master_key.empty();
    }
    void KeyManagerToppedUp(const wallet::OrderedScriptSet& scripts, wallet::ScriptPubKeyMan* spkm) override
    {
        MutexLockScope lock{m_index_mutex};
        // Reporting the same script twice for one manager leaves a single index entry but counts
        // two calls.
        for (const CScript& script : scripts) m_owners[script].insert(spkm);
        ++m_top_up_calls;
    }
    void KeyManagerDropped(const wallet::OrderedScriptSet& scripts, wallet::ScriptPubKeyMan* spkm) override
    {
        MutexLockScope lock{m_index_mutex};
        for (const CScript& script : scripts) {
            const auto it{m_owners.find(script)};
            if (it == m_owners.end()) continue;
            it->second.erase(spkm);
            // Scripts without an owner leave the index, so IndexedScripts counts owned scripts
            // only. Erasing here does not disturb the loop, which walks the caller's set.
            if (it->second.empty()) m_owners.erase(it);
        }
    }

    bool StopRequested() const override { return m_stop_requested; }
    //! What StopRequested answers from now on.
    void SetStopRequested(bool requested) { m_stop_requested = requested; }

    // Changes the flags in memory only; no flags record is written.
    void SetFlags(uint64_t flags) { m_flags = flags; }
    uint64_t Flags() const { return m_flags; }

    //! Makes a random master key, stores it under passphrase and keeps it
    //! unlocked; returns it.
    wallet::SecureKeyBytes AddMasterKey(const SecureText& passphrase)
    {
        wallet::SecureKeyBytes key(wallet::CRYPTER_KEY_SIZE);
        RandomBytes(key);
        wallet::CMasterKey record;
        wallet::CKeyCrypter crypter;
        // The steps depend on each other: the passphrase sets up the crypter, which encrypts the
        // key, and the finished record is stored under id 1. A failure throws before any member
        // has changed.
        if (!crypter.DeriveFromPassphrase(passphrase, record.salt, record.nDeriveIterations, record.derivation_method) ||
            !crypter.Encrypt(key, record.encrypted_key) || !wallet::WalletBatch{*m_db}.WriteMasterKeyRecord(1, record)) {
            throw std::runtime_error("storing the master key failed");
        }
        MutexLockScope lock{m_key_mutex};
        m_record = record;
        m_has_master_key = true;
        m_master_key = key;
        return key;
    }
    void Lock()
    {
        MutexLockScope lock{m_key_mutex};
        // The record and m_has_master_key stay, which is what makes the storage count as locked
        // and lets Unlock recover the key.
        m_master_key.clear();
    }
    bool Unlock(const SecureText& passphrase)
    {
        MutexLockScope lock{m_key_mutex};
        wallet::CKeyCrypter crypter;
        wallet::SecureKeyBytes key;
        if (!crypter.DeriveFromPassphrase(passphrase, m_record.salt, m_record.nDeriveIterations,
                                          m_record.derivation_method) ||
            !crypter.Decrypt(m_record.encrypted_key, key)) {
            return false;
        }
        // Decryption went into a local key, so a failed attempt leaves the current lock state as
        // it was.
        m_master_key = std::move(key);
        return true;
    }

    std::set<wallet::ScriptPubKeyMan*> OwnersOf(const CScript& script) const
    {
        MutexLockScope lock{m_index_mutex};
        const auto it{m_owners.find(script)};
        return it == m_owners.end() ? std::set<wallet::ScriptPubKeyMan*>{} : it->second;
    }
    size_t IndexedScripts() const
    {
        MutexLockScope lock{m_index_mutex};
        return m_owners.size();
    }
    int TopUpCalls() const
    {
        MutexLockScope lock{m_index_mutex};
        return m_top_up_calls;
    }

    //! Every record, key bytes to value bytes.
    std::map<std::vector<uint8_t>, std::vector<uint8_t>> Records() const
    {
        std::map<std::vector<uint8_t>, std::vector<uint8_t>> out;
        auto batch{m_db->NewBatch()};
        auto cursor{batch->GetNewCursor()};
        DataStream k, v;
        while (cursor->Next(k, v) == wallet::DatabaseCursor::Status::HAS_RECORD) {
            const auto* kp{reinterpret_cast<const uint8_t*>(k.data())};
            const auto* vp{reinterpret_cast<const uint8_t*>(v.data())};
            out[{kp, kp + k.size()}] = {vp, vp + v.size()};
        }
        return out;
    }
    //! The number of records whose key starts with the record kind name.
    size_t CountRecords(const std::string& kind) const
    {
        // A record key begins with its kind as a serialized string, length byte first: "mkey"
        // gives 4, 'm', 'k', 'e', 'y'. The length keeps a kind from matching a longer one that
        // starts with the same letters.
        std::vector<uint8_t> prefix{static_cast<uint8_t>(kind.size())};
        prefix.insert(prefix.end(), kind.begin(), kind.end());
        size_t n{0};
        for (const auto& [key, value] : Records()) {
            if (key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin())) ++n;
        }
        return n;
    }
    //! The bytes of the wallet file, or of another file beside it.
    std::vector<uint8_t> FileBytes(const std::string& name = "wallet.dat") const
    {
        std::ifstream in{m_dir / name, std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    }

private:
    fs::path m_dir;
    std::unique_ptr<wallet::SQLiteDatabase> m_db;
    std::atomic<uint64_t> m_flags;
    std::atomic<bool> m_stop_requested{false};
    // Recursive, so that a callback inside RunWithMasterKey may ask HasMasterKeys or
    // IsLockedWithMasterKey on the same thread.
    mutable RecursiveMutex m_key_mutex;
    bool m_has_master_key{false};
    wallet::SecureKeyBytes m_master_key;
    wallet::CMasterKey m_record;
    mutable Mutex m_index_mutex;
    std::map<CScript, std::set<wallet::ScriptPubKeyMan*>, wallet::ScriptLess> m_owners;
    int m_top_up_calls{0};
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_WALLET_STORAGE_H
