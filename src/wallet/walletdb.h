#ifndef QUENDAL_WALLET_WALLETDB_H
#define QUENDAL_WALLET_WALLETDB_H

#include <addresstype.h>
#include <chain.h>
#include <key.h>
#include <outputtype.h>
#include <primitives/outpoint.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <serialize.h>
#include <uint256.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/walletconstants.h>

#include <cstdint>
#include <functional>
#include <ios>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace wallet {

class CWallet;
class CWalletTx;

//! The client version written into the "version" record.
constexpr int32_t WALLET_CLIENT_VERSION{310112};

//! A public key as records store it: a CompactSize length, then the bytes.
//! An over-long or mismatched length reads as an invalid key without
//! failing the stream (the bytes are still consumed).
struct PubKeyFormatter {
    template <typename Stream>
    static void Ser(Stream& s, const CPubKey& key)
    {
        const auto bytes{key.AsBytes()};
        EmitCompactSize(s, bytes.size());
        s.write(std::as_bytes(bytes));
    }
    template <typename Stream>
    static void Unser(Stream& s, CPubKey& key)
    {
        const uint64_t len{ReadCompactSize(s)};
        if (len > CPubKey::SIZE) {
            s.ignore(len);
            key = CPubKey{};
            return;
        }
        std::array<uint8_t, CPubKey::SIZE> buf{};
        s.read(std::as_writable_bytes(std::span{buf}.first(len)));
        key.Set(std::span{buf}.first(len));
    }
};

//! Metadata of a legacy wallet's key or watched script.
struct KeyMetadata {
    static constexpr int32_t VERSION_BASIC{1};
    static constexpr int32_t VERSION_WITH_HDDATA{10};
    static constexpr int32_t VERSION_WITH_KEY_ORIGIN{12};

    int32_t nVersion{VERSION_WITH_KEY_ORIGIN};
    int64_t nCreateTime{0};
    std::string hdKeypath;
    CKeyID hd_seed_id;
    KeyOrigin key_origin;
    bool has_key_origin{false};

    SERIALIZE_METHODS(KeyMetadata, obj)
    {
        READWRITE(obj.nVersion, obj.nCreateTime);
        if (obj.nVersion >= VERSION_WITH_HDDATA) READWRITE(obj.hdKeypath, obj.hd_seed_id);
        if (obj.nVersion >= VERSION_WITH_KEY_ORIGIN) READWRITE(obj.key_origin.fingerprint, obj.key_origin.path, obj.has_key_origin);
    }
};

//! The HD chain state of a legacy wallet.
struct HDChain {
    static constexpr int32_t VERSION_HD_BASE{1};
    static constexpr int32_t VERSION_HD_CHAIN_SPLIT{2};

    int32_t nVersion{VERSION_HD_CHAIN_SPLIT};
    uint32_t nExternalChainCounter{0};
    CKeyID seed_id;
    uint32_t nInternalChainCounter{0};

    SERIALIZE_METHODS(HDChain, obj)
    {
        READWRITE(obj.nVersion, obj.nExternalChainCounter, obj.seed_id);
        if (obj.nVersion > VERSION_HD_BASE) READWRITE(obj.nInternalChainCounter);
    }
};

//! A descriptor as the wallet stores it. The id is the record's key, not
//! part of the value: reading recomputes it from the parsed descriptor.
class WalletDescriptor
{
public:
    std::shared_ptr<Descriptor> descriptor;
    uint256 descriptor_id;
    uint64_t created_at{0};
    int32_t next_index{0};
    int32_t range_begin{0};
    int32_t range_end{0};
    DescriptorCache cache;

    WalletDescriptor() = default;
    WalletDescriptor(std::shared_ptr<Descriptor> desc, uint64_t created, int32_t begin, int32_t end, int32_t next)
        : descriptor{std::move(desc)}, descriptor_id{DescriptorHashId(*descriptor)}, created_at{created},
          next_index{next}, range_begin{begin}, range_end{end}
    {
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << descriptor->ToText() << created_at << next_index << range_begin << range_end;
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::string text;
        s >> text >> created_at >> next_index >> range_begin >> range_end;
        SetFromText(text);
    }

private:
    //! Parses text (checksum required); raises std::ios_base::failure.
    void SetFromText(const std::string& text);
};

//! The bytes every record key that begins with these parts starts with.
template <typename... T>
DataStream RecordPrefix(const T&... parts)
{
    DataStream s;
    (s << ... << parts);
    return s;
}

//! The check hash kept beside a plain private key: double SHA-256 of the
//! public key bytes and then the private key bytes.
uint256 KeyCheckHash(const CPubKey& pubkey, const CPrivKey& privkey);
//! The checksum kept beside a legacy encrypted key: double SHA-256 of it.
uint256 CryptedKeyChecksum(std::span<const unsigned char> crypted_secret);

//! What one walk over the records of a kind found: the worst reader result
//! and the number of records visited (failed ones included).
struct RecordLoadOutcome {
    DBErrors result{DBErrors::LOADED};
    int record_count{0};
};

//! Reads one record into the wallet. key is positioned just after the kind
//! name; err receives the text to log when the result is not LOADED.
using RecordLoadFn = std::function<DBErrors(CWallet& wallet, DataStream& key, DataStream& value, std::string& err)>;

//! The worse of two load results.
inline DBErrors WorseOf(DBErrors a, DBErrors b) { return a < b ? b : a; }

//! Actions run once the open database transaction commits or aborts.
struct TxnListener {
    std::function<void()> commit_action;
    std::function<void()> abort_action;
};

class WriteGroup;

//! Typed access to one wallet database's records over one database batch.
//! Short-lived; used by one thread at a time. All writers report failure
//! by their result only. Made while the thread has a WriteGroup open on
//! the database, it writes into that group.
class WalletBatch
{
public:
    explicit WalletBatch(WalletDatabase& database);
    WalletBatch(const WalletBatch&) = delete;
    WalletBatch& operator=(const WalletBatch&) = delete;

    bool WriteNameRecord(const std::string& address, const std::string& label);
    bool EraseNameRecord(const std::string& address);
    bool WritePurposeRecord(const std::string& address, const std::string& purpose);
    bool ErasePurposeRecord(const std::string& address);
    //! used: writes the "used" data record; not used: erases it.
    bool WriteAddressUsedRecord(const AddressDestination& dest, bool used);
    bool WriteReceiveRequestRecord(const AddressDestination& dest, const std::string& id, const std::string& request);
    bool EraseReceiveRequestRecord(const AddressDestination& dest, const std::string& id);
    //! Every data record of the address (and only of that address).
    bool EraseAddressDataRecords(const AddressDestination& dest);

    bool WriteTxRecord(const CWalletTx& wtx);
    bool EraseTxRecord(const uint256& txid);
    bool WriteOrderPosNext(int64_t next);
    bool WriteWalletFlags(uint64_t flags);
    //! An empty locator under "bestblock", the given one under "bestblock_nomerkle".
    bool WriteBestBlock(const CBlockLocator& locator);
    //! "bestblock" when it holds hashes, else "bestblock_nomerkle".
    bool ReadBestBlockLocator(CBlockLocator& locator);
    bool WriteLockedOutpointRecord(const COutPoint& outpoint);
    bool EraseLockedOutpointRecord(const COutPoint& outpoint);
    bool WriteMasterKeyRecord(uint32_t id, const CMasterKey& key);
    bool WriteActiveSpkmRecord(OutputType type, const uint256& id, bool internal);
    bool EraseActiveSpkmRecord(OutputType type, bool internal);
    bool WriteDescriptorRecord(const uint256& id, const WalletDescriptor& descriptor);
    //! Fails when the key is already stored.
    bool WriteDescriptorKeyRecord(const uint256& id, const CPubKey& pubkey, const CPrivKey& privkey);
    //! Fails when an encrypted key is already stored; on success the plain
    //! key record of the same key is erased.
    bool WriteEncryptedDescriptorKeyRecord(const uint256& id, const CPubKey& pubkey, const std::vector<unsigned char>& secret);
    bool WriteDescriptorCacheRecords(const uint256& id, const DescriptorCache& cache);
    bool WriteKeyMetadataRecord(const KeyMetadata& meta, const CPubKey& pubkey, bool overwrite);
    bool WriteLegacyCryptedKeyRecord(const CPubKey& pubkey, const std::vector<unsigned char>& secret, const KeyMetadata& meta);
    //! Erases every record of each type; false at the first failure.
    bool EraseRecordTypes(const std::unordered_set<std::string>& types);

    bool TxnBegin();
    //! On success runs the commit actions in order and forgets the listeners.
    bool TxnCommit();
    //! On success runs the abort actions in order and forgets the listeners.
    bool TxnAbort();
    //! Needs an open transaction.
    void AddTxnListener(TxnListener listener);
    //! Runs action once the writes made so far are on disk: at once outside
    //! a transaction, at its commit, or when the write group is stored.
    //! Never run when they are not stored.
    void OnStored(std::function<void()> action);

    DatabaseBatch& Batch() { return *m_batch; }
    //! Whether a write, begin or commit of this batch failed.
    bool WriteFailed() const { return !m_batch->LastWriteError().empty(); }
    //! A failed call's reason when its write failed: that the wallet file
    //! could not be written, and why.
    std::string WriteFailureText() const;

    //! Reads every record into wallet, which must be empty (no key managers,
    //! flags 0), under its lock. After a result other than LOADED nothing
    //! has been written back; after LOADED the "version" record, the order
    //! of transactions, descriptor caches and extraneous master keys may be
    //! brought up to date.
    DBErrors LoadWalletRecords(CWallet& wallet);

private:
    template <typename K, typename V>
    bool Write(const K& key, const V& value, bool overwrite = true)
    {
        return m_batch->WriteValue(key, value, overwrite);
    }
    template <typename K>
    bool Erase(const K& key)
    {
        return m_batch->EraseValue(key);
    }

    std::unique_ptr<DatabaseBatch> m_batch;
    std::vector<TxnListener> m_txn_listeners;
    WriteGroup* m_group{nullptr};
};

//! Gathers the writes that this thread makes through WalletBatch objects on
//! one database while it is open, so that a call or a scanned block stores
//! them in one transaction, with one commit. Reads through such a batch see
//! the gathered writes (cursors do not). Groups handed over by several
//! threads are stored in the order they were handed over, those waiting
//! together in one commit.
class WriteGroup
{
public:
    explicit WriteGroup(WalletDatabase& database);
    //! Stores what is left, as Commit does.
    ~WriteGroup();
    WriteGroup(const WriteGroup&) = delete;
    WriteGroup& operator=(const WriteGroup&) = delete;

    //! Hands the writes to the database without waiting; batches made
    //! afterwards write directly. Seal under the lock that ordered the
    //! changes, wait after releasing it.
    void Seal();
    //! Seals and waits until the writes are on disk; whether they are.
    bool Commit();
    //! After a failed Commit: that the wallet file could not be written, and
    //! why when the database said.
    std::string FailureText() const;
    //! Runs action once the writes are on disk.
    void OnStored(std::function<void()> action) { m_on_stored.push_back(std::move(action)); }

    //! The open group of this thread on database, if any.
    static WriteGroup* ActiveOn(const WalletDatabase& database);

    WalletDatabase& Database() const { return m_database; }
    std::vector<PendingWrite>& Writes() { return m_writes; }
    //! The position of the last write or erase of key, if it can still be
    //! replaced in place (no prefix erase after it, not before from).
    std::optional<size_t> ReplaceablePosition(std::span<const std::byte> key, size_t from) const;
    void Append(PendingWrite&& write);
    //! Drops the writes from position size on.
    void Truncate(size_t size);

private:
    WalletDatabase& m_database;
    WriteGroup* m_outer;
    //! Joined an open group of the same database: that group stores.
    bool m_joined{false};
    bool m_sealed{false};
    std::optional<uint64_t> m_ticket;
    std::optional<bool> m_result;
    std::string m_failure;
    std::vector<PendingWrite> m_writes;
    std::map<std::vector<std::byte>, size_t> m_last_position;
    std::optional<size_t> m_last_prefix_erase;
    std::vector<std::function<void()>> m_on_stored;
};

//! Runs func inside one transaction of batch: aborted when func returns
//! false. Exceptions from func pass to the caller.
bool RunWithinTxn(WalletBatch& batch, std::string_view process_desc, const std::function<bool(WalletBatch&)>& func);
//! The same on a batch of its own over database.
bool RunWithinTxn(WalletDatabase& database, std::string_view process_desc, const std::function<bool(WalletBatch&)>& func);

//! Whether the database holds an "mkey" record, that is, is encrypted.
bool HasMasterKeyRecord(DatabaseBatch& batch);

// The passes of LoadWalletRecords; each reads its kinds into the wallet,
// whose lock the caller holds, and returns the worst result. Exceptions from
// decoding a record pass to the caller unless a reader says otherwise.

//! Walks the records whose key starts with prefix (all of kind type) and
//! hands each to load. A failed step ends the walk as CORRUPTED.
RecordLoadOutcome LoadRecordsOfType(CWallet& wallet, DatabaseBatch& batch, const std::string& type,
                                    const DataStream& prefix, const RecordLoadFn& load);
//! The same over every record of kind type.
RecordLoadOutcome LoadRecordsOfType(CWallet& wallet, DatabaseBatch& batch, const std::string& type,
                                    const RecordLoadFn& load);
//! Legacy key data into the wallet's legacy data key manager; in a
//! descriptor wallet only checks that there is none.
DBErrors LoadLegacyWalletRecords(CWallet& wallet, DatabaseBatch& batch, int last_client);
//! Descriptors with their caches and keys, each into a key manager.
DBErrors LoadDescriptorWalletRecords(CWallet& wallet, DatabaseBatch& batch, int last_client);
//! Why the load refuses the range of descriptor id, read from a file, when
//! it does: an index outside it, a range that the descriptor and its cache
//! cannot back, or one that takes indexes (those of the wallet's ranges
//! read before it, which gains this one's when it loads) past max_indexes. Costs no
//! more than two expansions; nothing is sized from the range.
std::optional<std::string> DescriptorRangeFault(const uint256& id, const WalletDescriptor& desc, uint64_t& indexes,
                                                uint64_t max_indexes);
DBErrors LoadAddressBookRecords(CWallet& wallet, DatabaseBatch& batch);
//! any_unordered is set when a loaded transaction has no order position.
DBErrors LoadTxRecords(CWallet& wallet, DatabaseBatch& batch, bool& any_unordered);
DBErrors LoadActiveSPKMs(CWallet& wallet, DatabaseBatch& batch);
DBErrors LoadDecryptionKeys(CWallet& wallet, DatabaseBatch& batch);

//! Whether the database holds any record of a legacy-only kind. Raises
//! std::runtime_error when a cursor cannot be made.
bool HasLegacyTypeRecords(CWallet& wallet, DatabaseBatch& batch);
//! The same through a batch of its own on the wallet's database.
bool HasLegacyTypeRecords(CWallet& wallet);

} // namespace wallet

#endif // QUENDAL_WALLET_WALLETDB_H
