/*
 * Turns wallet data into key-value records and decides when they reach the database. WalletBatch
 * methods build a key from a kind name and identifying parts, then hand it to a batch picked at
 * construction: one from the database, or a GroupBatch if this thread has an open WriteGroup on
 * that database. A group gathers changes in order, Seal submits them together and Commit waits for
 * the outcome. Single-key reads look at gathered changes first. Callbacks travel the same way,
 * from transaction to group, and run once the writes they wait for have succeeded.
 */
#include <wallet/walletdb.h>

#include <hash.h>
#include <key_io.h>
#include <logging/logging.h>
#include <util/check.h>
#include <wallet/transaction.h>

#include <algorithm>
#include <map>
#include <tuple>

namespace wallet {

namespace {

//! A record key: its parts serialized one after the other, nothing between.
//! It refers to its parts, so it must not outlive them (build it in the
//! expression that writes it).
template <typename... T>
struct RecordKey {
    std::tuple<const T&...> parts;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        // The comma fold runs left to right, so the argument order of Key() is the byte order on
        // disk. Swapping two arguments changes the record's identity.
        std::apply([&](const auto&... p) { ((s << p), ...); }, parts);
    }
};

// Temporaries passed in live until the end of the full expression, which is enough when the key is
// built inside the Write or Erase call. A key kept in a variable needs named parts.
template <typename... T>
RecordKey<T...> Key(const T&... parts)
{
    return RecordKey<T...>{std::tie(parts...)};
}

//! The "bestblock" value: a version field nobody reads, then the hashes.
struct LocatorValue {
    // A reference, so that reading fills the caller's vector directly; this is also why writers
    // must supply a non-const vector.
    std::vector<uint256>& have;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << int32_t{70016} << have;
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        // Read only to move the stream past the version field to the hashes.
        int32_t version;
        s >> version >> have;
    }
};

std::vector<unsigned char> XpubBytes(const CExtPubKey& xpub)
{
    // The buffer gets its full size first because EncodeBytes writes through a raw pointer and
    // cannot grow it.
    std::vector<unsigned char> code(BIP32_EXTKEY_SIZE);
    xpub.EncodeBytes(code.data());
    return code;
}

// Copies the map into key order, so the cache records are written in the same sequence whatever
// order the source map iterates in.
template <typename Map>
std::map<typename Map::key_type, typename Map::mapped_type> Sorted(const Map& m)
{
    return {m.begin(), m.end()};
}

} // namespace

// Hashes the public key followed by the private key, so a change in either one, or a mismatched
// pair, gives a different value.
uint256 KeyCheckHash(const CPubKey& pubkey, const CPrivKey& privkey)
{
    HashWriter h;
    h.write(std::as_bytes(pubkey.AsBytes()));
    h.write(std::as_bytes(std::span{privkey}));
    return h.GetHash();
}

// Covers the encrypted bytes alone, so it can be checked without decrypting anything.
uint256 CryptedKeyChecksum(std::span<const unsigned char> crypted_secret)
{
    HashWriter h;
    h.write(std::as_bytes(crypted_secret));
    return h.GetHash();
}

// Reports bad text by throwing the stream failure type, so it fails like other unreadable record
// data. The members are assigned after both checks, so rejected text leaves the object as it was.
// Keys the parser puts in the local provider are dropped on return.
void WalletDescriptor::SetFromText(const std::string& text)
{
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptorString(text, keys, error, /*require_checksum=*/true)};
    if (parsed.empty()) throw std::ios_base::failure("Invalid descriptor: " + error);
    // One text can expand to several descriptors, but this object holds exactly one.
    if (parsed.size() > 1) throw std::ios_base::failure("Can't load a multipath descriptor from databases");
    descriptor = std::move(parsed.front());
    descriptor_id = DescriptorHashId(*descriptor);
}

bool WalletBatch::WriteNameRecord(const std::string& address, const std::string& label)
{
    return Write(Key(DBKeys::NAME, address), label);
}

bool WalletBatch::EraseNameRecord(const std::string& address)
{
    return Erase(Key(DBKeys::NAME, address));
}

// The purpose has its own kind, so it is written and erased independently of the label for the
// same address.
bool WalletBatch::WritePurposeRecord(const std::string& address, const std::string& purpose)
{
    return Write(Key(DBKeys::PURPOSE, address), purpose);
}

bool WalletBatch::ErasePurposeRecord(const std::string& address)
{
    return Erase(Key(DBKeys::PURPOSE, address));
}

// The used state is the presence of a record: true stores "1" under (destdata, address, "used"),
// false erases that record.
bool WalletBatch::WriteAddressUsedRecord(const AddressDestination& dest, bool used)
{
    const std::string address{FormatAddress(dest)};
    const std::string data_key{"used"};
    if (!used) return Erase(Key(DBKeys::DESTDATA, address, data_key));
    return Write(Key(DBKeys::DESTDATA, address, data_key), std::string{"1"});
}

// The "rr" prefix keeps request ids apart from the "used" entry of the same address: id "7" is
// stored under "rr7".
bool WalletBatch::WriteReceiveRequestRecord(const AddressDestination& dest, const std::string& id, const std::string& request)
{
    return Write(Key(DBKeys::DESTDATA, FormatAddress(dest), "rr" + id), request);
}

bool WalletBatch::EraseReceiveRequestRecord(const AddressDestination& dest, const std::string& id)
{
    return Erase(Key(DBKeys::DESTDATA, FormatAddress(dest), "rr" + id));
}

// Removes the used mark and all receive requests of the address together, since both share the
// kind and address at the front of their keys.
bool WalletBatch::EraseAddressDataRecords(const AddressDestination& dest)
{
    // The address text carries its length, so a longer address that begins
    // with this one is not matched.
    const DataStream prefix{RecordPrefix(DBKeys::DESTDATA, FormatAddress(dest))};
    return m_batch->DeletePrefix(prefix.UnreadSpan());
}

bool WalletBatch::WriteTxRecord(const CWalletTx& wtx)
{
    return Write(Key(DBKeys::TX, wtx.GetHash().ToUint256()), wtx);
}

bool WalletBatch::EraseTxRecord(const uint256& txid)
{
    return Erase(Key(DBKeys::TX, txid));
}

// The key is the kind name alone, so a wallet has one such record.
bool WalletBatch::WriteOrderPosNext(int64_t next)
{
    return Write(Key(DBKeys::ORDERPOSNEXT), next);
}

// The flags are stored as one 64-bit value, so the caller passes the complete set and not just the
// bit that changed.
bool WalletBatch::WriteWalletFlags(uint64_t flags)
{
    return Write(Key(DBKeys::FLAGS), flags);
}

// The locator goes under BESTBLOCK_NOMERKLE, while BESTBLOCK gets an empty list.
// ReadBestBlockLocator prefers BESTBLOCK when it has hashes, so an old list left there would hide
// the new one.
bool WalletBatch::WriteBestBlock(const CBlockLocator& locator)
{
    std::vector<uint256> none;
    Write(Key(DBKeys::BESTBLOCK), LocatorValue{none});
    // A copy is needed because LocatorValue takes a non-const vector and the locator is const.
    std::vector<uint256> have{locator.vHave};
    return Write(Key(DBKeys::BESTBLOCK_NOMERKLE), LocatorValue{have});
}

bool WalletBatch::ReadBestBlockLocator(CBlockLocator& locator)
{
    std::vector<uint256> have;
    LocatorValue value{have};
    if (m_batch->ReadValue(Key(DBKeys::BESTBLOCK), value) && !have.empty()) {
        locator.vHave = std::move(have);
        return true;
    }
    // An unsuccessful or empty first read may have touched the vector, so the fallback starts
    // clean. If this read fails too, the caller's locator is unchanged.
    have.clear();
    if (!m_batch->ReadValue(Key(DBKeys::BESTBLOCK_NOMERKLE), value)) return false;
    locator.vHave = std::move(have);
    return true;
}

bool WalletBatch::WriteLockedOutpointRecord(const COutPoint& outpoint)
{
    // The outpoint is wholly in the key, giving each locked output its own record; the value is
    // the single character byte 49.
    return Write(Key(DBKeys::LOCKED_UTXO, outpoint.hash.ToUint256(), outpoint.n), uint8_t{'1'});
}

bool WalletBatch::EraseLockedOutpointRecord(const COutPoint& outpoint)
{
    return Erase(Key(DBKeys::LOCKED_UTXO, outpoint.hash.ToUint256(), outpoint.n));
}

bool WalletBatch::WriteMasterKeyRecord(uint32_t id, const CMasterKey& key)
{
    return Write(Key(DBKeys::MASTER_KEY, id), key);
}

// The key holds the direction and the output type, and the id is the value, so there is one active
// manager for each such pair. The type is stored as its enum number in one byte, so renumbering
// OutputType would change the meaning of stored records.
bool WalletBatch::WriteActiveSpkmRecord(OutputType type, const uint256& id, bool internal)
{
    const std::string& kind{internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK};
    return Write(Key(kind, static_cast<uint8_t>(type)), id);
}

bool WalletBatch::EraseActiveSpkmRecord(OutputType type, bool internal)
{
    const std::string& kind{internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK};
    return Erase(Key(kind, static_cast<uint8_t>(type)));
}

bool WalletBatch::WriteDescriptorRecord(const uint256& id, const WalletDescriptor& descriptor)
{
    return Write(Key(DBKeys::WALLETDESCRIPTOR, id), descriptor);
}

bool WalletBatch::WriteDescriptorKeyRecord(const uint256& id, const CPubKey& pubkey, const CPrivKey& privkey)
{
    const uint256 check{KeyCheckHash(pubkey, privkey)};
    // The value is the private key followed by the check hash. With overwrite off, a record
    // already stored for this key makes the call return false instead of being replaced.
    return Write(Key(DBKeys::WALLETDESCRIPTORKEY, id, Using<PubKeyFormatter>(pubkey)), Key(privkey, check), /*overwrite=*/false);
}

bool WalletBatch::WriteEncryptedDescriptorKeyRecord(const uint256& id, const CPubKey& pubkey,
                                                    const std::vector<unsigned char>& secret)
{
    // The encrypted record goes in before the plain one is erased. If this write is refused, the
    // plain record is untouched and the key is still there.
    if (!Write(Key(DBKeys::WALLETDESCRIPTORCKEY, id, Using<PubKeyFormatter>(pubkey)), secret, /*overwrite=*/false)) {
        return false;
    }
    // A plain copy left behind would keep the secret in the clear while the
    // caller believes the key is encrypted.
    return Erase(Key(DBKeys::WALLETDESCRIPTORKEY, id, Using<PubKeyFormatter>(pubkey)));
}

// Stops at the first failed write and does not undo earlier ones; a caller that needs all or
// nothing must hold a transaction.
bool WalletBatch::WriteDescriptorCacheRecords(const uint256& id, const DescriptorCache& cache)
{
    for (const auto& [key_exp, xpub] : Sorted(cache.ParentXpubs())) {
        if (!Write(Key(DBKeys::WALLETDESCRIPTORCACHE, id, key_exp), XpubBytes(xpub))) return false;
    }
    for (const auto& [key_exp, derived] : Sorted(cache.DerivedXpubs())) {
        for (const auto& [der_index, xpub] : Sorted(derived)) {
            // Derived keys share a kind with parent keys and differ by the extra index: (id, 0) is
            // a parent, (id, 0, 5) is its derived key 5.
            if (!Write(Key(DBKeys::WALLETDESCRIPTORCACHE, id, key_exp, der_index), XpubBytes(xpub))) return false;
        }
    }
    for (const auto& [key_exp, xpub] : Sorted(cache.LastHardenedXpubs())) {
        // These keys have the same (id, key_exp) shape as parent keys, so without their own kind
        // they would overwrite them.
        if (!Write(Key(DBKeys::WALLETDESCRIPTORLHCACHE, id, key_exp), XpubBytes(xpub))) return false;
    }
    return true;
}

bool WalletBatch::WriteKeyMetadataRecord(const KeyMetadata& meta, const CPubKey& pubkey, bool overwrite)
{
    return Write(Key(DBKeys::KEYMETA, Using<PubKeyFormatter>(pubkey)), meta, overwrite);
}

bool WalletBatch::WriteLegacyCryptedKeyRecord(const CPubKey& pubkey, const std::vector<unsigned char>& secret,
                                              const KeyMetadata& meta)
{
    if (!WriteKeyMetadataRecord(meta, pubkey, /*overwrite=*/true)) return false;
    const uint256 checksum{CryptedKeyChecksum(secret)};
    // Named because the key on the next line outlives this expression and only refers to its
    // parts; a temporary here would leave it dangling.
    const auto pubkey_field{Using<PubKeyFormatter>(pubkey)};
    const auto key{Key(DBKeys::CRYPTED_KEY, pubkey_field)};
    if (!Write(key, Key(secret, checksum), /*overwrite=*/false)) {
        // Already there: keep the stored key and give it the checksum.
        std::vector<unsigned char> stored;
        if (!m_batch->ReadValue(key, stored)) return false;
        if (!Write(key, Key(stored, checksum), /*overwrite=*/true)) return false;
    }
    Erase(Key(DBKeys::KEY, Using<PubKeyFormatter>(pubkey)));
    return true;
}

// Each kind is removed through its serialized prefix. A failure ends the loop with earlier kinds
// already erased in the batch; an empty set succeeds.
bool WalletBatch::EraseRecordTypes(const std::unordered_set<std::string>& types)
{
    for (const std::string& type : types) {
        const DataStream prefix{RecordPrefix(type)};
        if (!m_batch->DeletePrefix(prefix.UnreadSpan())) return false;
    }
    return true;
}

namespace {

// Head of this thread's chain of groups, innermost first and linked through m_outer. Being per
// thread, it needs no lock, and a batch on another thread does not join these groups.
thread_local WriteGroup* g_write_groups{nullptr};

// The position index needs keys that own their bytes, since a span into m_writes would dangle once
// that vector grows.
std::vector<std::byte> KeyBytes(std::span<const std::byte> key) { return {key.begin(), key.end()}; }

//! A batch that writes into its thread's write group; a transaction on it
//! marks a point that an abort goes back to.
class GroupBatch : public DatabaseBatch
{
public:
    explicit GroupBatch(WriteGroup& group) : m_group{group} {}
    ~GroupBatch() override { Close(); }

    bool ReadKey(DataStream&& key, DataStream& value) override
    {
        if (const PendingWrite* w{Pending(key.UnreadSpan())}) {
            // A pending erase must answer here; falling through to the database would bring back a
            // record that the group has already removed.
            if (w->kind == PendingWrite::Kind::ERASE || w->kind == PendingWrite::Kind::ERASE_PREFIX) return false;
            value.clear();
            value.write(w->value.UnreadSpan());
            return true;
        }
        return Reader().ReadKey(std::move(key), value);
    }
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
    {
        if (!overwrite) {
            // KeyExists takes its stream by rvalue, so it gets a copy and the key remains usable
            // for the insert.
            if (KeyExists(DataStream{key})) return false;
            // Appended rather than passed to Put, so a pending erase of the same key stays ahead
            // of the insert.
            m_group.Append({PendingWrite::Kind::INSERT, std::move(key), std::move(value)});
            return true;
        }
        Put({PendingWrite::Kind::WRITE, std::move(key), std::move(value)});
        return true;
    }
    // Succeeds even when the key does not exist; a storage failure shows up later, in the group's
    // Commit.
    bool DeleteKey(DataStream&& key) override
    {
        Put({PendingWrite::Kind::ERASE, std::move(key), {}});
        return true;
    }
    bool KeyExists(DataStream&& key) override
    {
        if (const PendingWrite* w{Pending(key.UnreadSpan())}) {
            return w->kind == PendingWrite::Kind::WRITE || w->kind == PendingWrite::Kind::INSERT;
        }
        return Reader().KeyExists(std::move(key));
    }
    // An open transaction is undone, but changes gathered outside it belong to the group and stay
    // there.
    void Close() override
    {
        if (m_in_txn) TxnAbort();
        m_reader.reset();
    }
    bool DeletePrefix(std::span<const std::byte> prefix) override
    {
        DataStream key;
        key.write(prefix);
        // Keeps its place in the sequence, because it must remove matching writes before it and
        // spare those after it.
        m_group.Append({PendingWrite::Kind::ERASE_PREFIX, std::move(key), {}});
        return true;
    }
    // The cursors come straight from the database batch and, unlike ReadKey, do not consult the
    // gathered changes.
    std::unique_ptr<DatabaseCursor> GetNewCursor() override { return Reader().GetNewCursor(); }
    std::unique_ptr<DatabaseCursor> GetPrefixCursor(std::span<const std::byte> prefix) override
    {
        return Reader().GetPrefixCursor(prefix);
    }
    std::unique_ptr<DatabaseCursor> GetPrefixCursorUnordered(std::span<const std::byte> prefix) override
    {
        return Reader().GetPrefixCursorUnordered(prefix);
    }
    bool TxnBegin() override
    {
        if (m_in_txn) return false;
        m_in_txn = true;
        // With 5 changes gathered, the mark is 5; if the transaction adds 3, an abort cuts the
        // list from 8 back to 5.
        m_txn_start = m_group.Writes().size();
        return true;
    }
    bool TxnCommit() override
    {
        if (!m_in_txn) return false;
        // Dropping the mark is enough: the changes are already in the group and reach disk with
        // it.
        m_in_txn = false;
        return true;
    }
    bool TxnAbort() override
    {
        if (!m_in_txn) return false;
        m_group.Truncate(m_txn_start);
        m_in_txn = false;
        return true;
    }
    bool HasActiveTxn() override { return m_in_txn; }

private:
    DatabaseBatch& Reader()
    {
        // Opened on first need, so a batch that only writes takes no database batch.
        if (!m_reader) m_reader = m_group.Database().NewBatch();
        return *m_reader;
    }
    //! The last gathered change that decides key's value, if any.
    const PendingWrite* Pending(std::span<const std::byte> key) const
    {
        const auto& writes{m_group.Writes()};
        // Searches newest first, so a write after a prefix erase wins over it, and a prefix erase
        // wins over the writes before it.
        for (auto it{writes.rbegin()}; it != writes.rend(); ++it) {
            const auto k{it->key.UnreadSpan()};
            if (it->kind == PendingWrite::Kind::ERASE_PREFIX) {
                if (key.size() >= k.size() && std::equal(k.begin(), k.end(), key.begin())) return &*it;
            } else if (std::ranges::equal(k, key)) {
                return &*it;
            }
        }
        return nullptr;
    }
    //! A later write of a key replaces the earlier one: the record is
    //! stored once.
    void Put(PendingWrite&& write)
    {
        // Inside a transaction, changes before the mark may not be replaced, because an abort only
        // cuts the tail and could not restore them.
        const size_t from{m_in_txn ? m_txn_start : 0};
        if (const auto pos{m_group.ReplaceablePosition(write.key.UnreadSpan(), from)}) {
            m_group.Writes()[*pos] = std::move(write);
        } else {
            m_group.Append(std::move(write));
        }
    }

    WriteGroup& m_group;
    std::unique_ptr<DatabaseBatch> m_reader;
    bool m_in_txn{false};
    size_t m_txn_start{0};
};

} // namespace

// The group is looked up once, here, so a batch made before a group begins keeps writing directly
// to the database.
WalletBatch::WalletBatch(WalletDatabase& database) : m_group{WriteGroup::ActiveOn(database)}
{
    if (m_group) {
        m_batch = std::make_unique<GroupBatch>(*m_group);
    } else {
        m_batch = database.NewBatch();
    }
}

// Defers the action to the innermost pending stage. In a transaction it waits as a listener with
// an empty abort action; in a group it waits for the group; otherwise it runs at once.
void WalletBatch::OnStored(std::function<void()> action)
{
    if (m_batch->HasActiveTxn()) {
        AddTxnListener({std::move(action), [] {}});
    } else if (m_group) {
        m_group->OnStored(std::move(action));
    } else {
        action();
    }
}

WriteGroup::WriteGroup(WalletDatabase& database) : m_database{database}, m_outer{g_write_groups}
{
    // Must run before this group enters the chain, or ActiveOn would find the group itself. A
    // joined group gathers no writes: batches skip it and use the outer one.
    m_joined = ActiveOn(database) != nullptr;
    g_write_groups = this;
}

// Commits a group that the caller did not commit. Exceptions are caught because one leaving a
// destructor would end the program.
WriteGroup::~WriteGroup()
{
    try {
        if (!Commit()) LogWarning("Wallet records of %s could not be stored", m_database.DataFilePath());
    } catch (const std::exception& e) {
        LogWarning("%s", e.what());
    }
}

// Databases are compared by address, and sealed groups are passed over because they accept no more
// changes.
WriteGroup* WriteGroup::ActiveOn(const WalletDatabase& database)
{
    for (WriteGroup* g{g_write_groups}; g; g = g->m_outer) {
        if (&g->m_database == &database && !g->m_joined && !g->m_sealed) return g;
    }
    return nullptr;
}

void WriteGroup::Seal()
{
    if (m_sealed) return;
    m_sealed = true;
    // Groups end in the order they began on a thread.
    if (g_write_groups == this) g_write_groups = m_outer;
    // The outer group holds the writes, so the waiting actions move there; the result here is true
    // because this group stores nothing itself.
    if (m_joined) {
        if (WriteGroup* outer{ActiveOn(m_database)}) {
            for (auto& action : m_on_stored) outer->OnStored(std::move(action));
        }
        m_on_stored.clear();
        m_result = true;
        return;
    }
    // With nothing to store there is no ticket, and Commit then counts as successful and still
    // runs the actions.
    if (m_writes.empty()) return;
    m_ticket = m_database.SubmitWrites(std::move(m_writes));
    m_writes.clear();
    // The index holds positions in m_writes, so it is emptied along with it.
    m_last_position.clear();
}

// Submitting and waiting are separate, so a caller may Seal early and Commit later. The result is
// remembered: a second call returns it without waiting or running the actions again.
bool WriteGroup::Commit()
{
    Seal();
    if (!m_result) {
        m_result = m_ticket ? m_database.WaitForWrites(*m_ticket, &m_failure) : true;
        if (*m_result) {
            for (const auto& action : m_on_stored) action();
        }
        m_on_stored.clear();
    }
    return *m_result;
}

// Finds an earlier change that a new one may overwrite in place. It must lie at or after from, be
// a plain write or erase, and have no later prefix erase. With a write at 3 and a prefix erase at
// 4, reusing 3 would let the erase remove the new value.
std::optional<size_t> WriteGroup::ReplaceablePosition(std::span<const std::byte> key, size_t from) const
{
    const auto it{m_last_position.find(KeyBytes(key))};
    if (it == m_last_position.end() || it->second < from) return std::nullopt;
    if (m_last_prefix_erase && *m_last_prefix_erase > it->second) return std::nullopt;
    const PendingWrite::Kind kind{m_writes[it->second].kind};
    if (kind != PendingWrite::Kind::WRITE && kind != PendingWrite::Kind::ERASE) return std::nullopt;
    return it->second;
}

void WriteGroup::Append(PendingWrite&& write)
{
    if (write.kind == PendingWrite::Kind::ERASE_PREFIX) {
        // Prefix erases are tracked apart from the index because they affect keys that it does not
        // list. The size before push_back is the new entry's position.
        m_last_prefix_erase = m_writes.size();
    } else {
        m_last_position[KeyBytes(write.key.UnreadSpan())] = m_writes.size();
    }
    m_writes.push_back(std::move(write));
}

void WriteGroup::Truncate(size_t size)
{
    if (size >= m_writes.size()) return;
    m_writes.resize(size);
    // The index knows just the latest position of a key, so it is rebuilt. A key written at 1 and
    // again at 6 must point back to 1 after a cut to 5.
    m_last_position.clear();
    m_last_prefix_erase.reset();
    for (size_t i{0}; i < m_writes.size(); ++i) {
        if (m_writes[i].kind == PendingWrite::Kind::ERASE_PREFIX) {
            m_last_prefix_erase = i;
        } else {
            m_last_position[KeyBytes(m_writes[i].key.UnreadSpan())] = i;
        }
    }
}

bool WalletBatch::TxnBegin()
{
    return m_batch->TxnBegin();
}

namespace {

std::string WriteFailureFor(const std::string& reason)
{
    if (reason.empty()) return "the wallet file could not be written";
    return strprintf("the wallet file could not be written: %s", reason);
}

} // namespace

std::string WalletBatch::WriteFailureText() const
{
    return WriteFailureFor(m_batch->LastWriteError());
}

std::string WriteGroup::FailureText() const
{
    return WriteFailureFor(m_failure);
}

bool WalletBatch::TxnCommit()
{
    // On failure the listeners stay registered, so a following TxnAbort can still run their abort
    // actions.
    if (!m_batch->TxnCommit()) return false;
    if (m_group) {
        // On disk only when the group is stored.
        for (TxnListener& l : m_txn_listeners) m_group->OnStored(std::move(l.commit_action));
    } else {
        for (const TxnListener& l : m_txn_listeners) l.commit_action();
    }
    m_txn_listeners.clear();
    return true;
}

bool WalletBatch::TxnAbort()
{
    if (!m_batch->TxnAbort()) return false;
    for (const TxnListener& l : m_txn_listeners) l.abort_action();
    // Cleared so that the next transaction on this batch starts without old listeners.
    m_txn_listeners.clear();
    return true;
}

void WalletBatch::AddTxnListener(TxnListener listener)
{
    // Outside a transaction a listener would wait for some later, unrelated one.
    Assert(m_batch->HasActiveTxn());
    m_txn_listeners.push_back(std::move(listener));
}

// A false result from func aborts the transaction and undoes its writes. When the batch belongs to
// a group, true means the changes were gathered, not that they are on disk.
bool RunWithinTxn(WalletBatch& batch, std::string_view process_desc, const std::function<bool(WalletBatch&)>& func)
{
    if (!batch.TxnBegin()) {
        LogDebug(QDLog::WALLETDB, "Error: cannot create db txn for %s\n", process_desc);
        return false;
    }
    if (!func(batch)) {
        LogDebug(QDLog::WALLETDB, "Error: %s failed\n", process_desc);
        batch.TxnAbort();
        return false;
    }
    if (!batch.TxnCommit()) {
        LogDebug(QDLog::WALLETDB, "Error: cannot commit db txn for %s\n", process_desc);
        return false;
    }
    return true;
}

bool RunWithinTxn(WalletDatabase& database, std::string_view process_desc, const std::function<bool(WalletBatch&)>& func)
{
    // This batch joins the thread's open group on the database, if there is one.
    WalletBatch batch{database};
    return RunWithinTxn(batch, process_desc, func);
}

// One record under the prefix settles the answer, so the cursor advances once. A missing cursor or
// any other status counts as no master key.
bool HasMasterKeyRecord(DatabaseBatch& batch)
{
    const DataStream prefix{RecordPrefix(DBKeys::MASTER_KEY)};
    auto cursor{batch.GetPrefixCursor(prefix.UnreadSpan())};
    if (!cursor) return false;
    DataStream key, value;
    return cursor->Next(key, value) == DatabaseCursor::Status::HAS_RECORD;
}

} // namespace wallet
