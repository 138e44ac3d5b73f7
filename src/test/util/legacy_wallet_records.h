#ifndef QUENDAL_TEST_UTIL_LEGACY_WALLET_RECORDS_H
#define QUENDAL_TEST_UTIL_LEGACY_WALLET_RECORDS_H

#include <addresstype.h>
#include <key.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <util/fs.h>
#include <wallet/crypter.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test {

//! The records of a legacy wallet, serialised with the wallet's own record
//! layouts, for the legacy-file writer: an HD chain with its keys, single
//! keys, watched and solvable scripts, transactions and address-book
//! entries, optionally encrypted.
class LegacyWalletRecords
{
public:
    using Bytes = std::vector<uint8_t>;

    LegacyWalletRecords();

    //! An HD seed with `external` receive and `internal` change keys below it.
    void AddHdChain(unsigned char seed_byte, uint32_t external, uint32_t internal);
    void AddKey(const CKey& key, int64_t created = 1600000000);
    void AddWatchScript(const CScript& script, int64_t created = 1600000000);
    void AddScript(const CScript& redeem_script);
    //! A transaction with one input from outside and an output paying each
    //! script, stored unconfirmed; returns it.
    CTransactionRef AddTx(const std::vector<std::pair<CScript, int64_t>>& outputs, const std::vector<COutPoint>& spends = {});
    //! Stores tx in the given state, as a block or the pool left it.
    void AddWalletTx(const CTransactionRef& tx, const wallet::TxState& state);
    void AddAddressBookEntry(const AddressDestination& dest, const std::string& label, const std::string& purpose);
    void SetFlags(uint64_t flags);
    //! Replaces every plain key by its encryption under a new master key
    //! wrapped by passphrase.
    void Encrypt(const SecureText& passphrase);

    //! Writes the legacy file to path; false on failure.
    bool WriteTo(const fs::path& path) const;
    //! Writes it with Berkeley DB's own loader (db5.3_load) instead, an
    //! independent writer of the format; false on failure.
    bool WriteWithBerkeleyDBLoader(const fs::path& path) const;

    const std::vector<CKey>& ReceiveKeys() const { return m_receive_keys; }
    const std::vector<CKey>& ChangeKeys() const { return m_change_keys; }
    const std::vector<CKey>& SingleKeys() const { return m_single_keys; }
    const std::map<Bytes, Bytes>& Records() const { return m_records; }

private:
    template <typename... K>
    void Put(const Bytes& value, const K&... key);

    std::map<Bytes, Bytes> m_records;
    std::map<CPubKey, CKey> m_plain_keys;
    std::vector<CKey> m_receive_keys;
    std::vector<CKey> m_change_keys;
    std::vector<CKey> m_single_keys;
    int64_t m_next_order{0};
    uint32_t m_next_prevout{1};
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_LEGACY_WALLET_RECORDS_H
