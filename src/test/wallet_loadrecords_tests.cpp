/*
 * Writes wallet files, crafts or damages records in them, loads them through LoadWalletRecords and
 * checks the result code, the wallet in memory and what the load wrote back. A test closes the
 * wallet or database it wrote with before Reload opens the file anew, so that what it checks came
 * from the file. Whole states are compared as sorted text and maps (Snapshot, TxIndexes), because
 * pointers and the order of unordered containers can differ between two loads. LoadRecordByRecord
 * is a plainer load, used as the yardstick for the one that reads transactions ahead. Legacy files
 * take the same path through LegacyLoadTest, which builds the file from a map of records.
 */
#include <wallet/walletdb.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <random/random.h>
#include <script/descriptor.h>
#include <script/script_template.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/legacy_wallet_file.h>
#include <test/util/range_bound.h>
#include <test/util/wallet_db_test_util.h>
#include <test/util/wallet_test_util.h>
#include <util/strencodings.h>
#include <wallet/legacy_spkm.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace wallet;
using Bytes = std::vector<uint8_t>;

namespace {

// The bit that marks a hardened step of a BIP32 path, so {H, H, H | 5} stands for m/0'/0'/5'.
constexpr uint32_t H{0x80000000};

Bytes BytesOfStream(const DataStream& s) { return test::BytesOf(s); }

// Serves for record keys and values alike. The type of an argument decides how many bytes it
// takes, so callers spell int32_t{0} or uint8_t{3}: a bare literal would be written as an int and
// give another key or a value of the wrong length.
template <typename... T>
Bytes Ser(const T&... parts)
{
    return BytesOfStream(RecordPrefix(parts...));
}

std::string Hex(const DataStream& s) { return BytesToHex(s.UnreadSpan()); }

//! A plain key record's value: the DER key and its check hash.
Bytes PlainKeyValue(const CKey& key, std::optional<uint256> hash = std::nullopt)
{
    // The check hash covers the public key and the DER bytes together. Passing a hash replaces the
    // right one, which is how the legacy tests write a key with a wrong hash (uint256::ONE) or a
    // zero one.
    const CPrivKey der{key.ExportDer()};
    return Ser(der, hash.value_or(KeyCheckHash(key.DerivePubKey(), der)));
}

// The same n gives the same transaction again, so tests rebuild it to learn its txid instead of
// keeping it. For n = 4 it spends output 4 of a txid whose first byte is 4, and pays 4000.
CTransactionRef SpendOf(uint8_t n, bool coinbase = false)
{
    CMutableTransaction mtx;
    mtx.version = 2;
    if (coinbase) {
        // An input with the null outpoint is what makes a transaction a coinbase. All coinbases
        // share that outpoint, so n goes into the script to tell them apart.
        mtx.vin.emplace_back(COutPoint{});
        mtx.vin[0].scriptSig = CScript() << n << OP_0;
    } else {
        uint256 prev;
        prev.data()[0] = n;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), n});
    }
    mtx.vout.emplace_back(1000 * n, CScript() << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

//! Everything that loading puts into a wallet, as text, so that a mismatch
//! shows where.
std::string Snapshot(const CWallet& w)
{
    // The wallet's lock is taken before the lock of any key manager, the order used throughout
    // these tests; the reverse order could deadlock with a thread that holds the wallet's lock.
    MutexLockScope lock{w.cs_wallet};
    std::ostringstream out;
    out << "flags " << w.GetWalletFlags() << "\n";
    for (const auto& [id, spkm] : w.m_spk_managers) {
        // The cast is to a reference, so a manager of another class throws std::bad_cast.
        // Snapshots are therefore for descriptor wallets only.
        const auto& desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan&>(*spkm)};
        MutexLockScope desc_lock{desc_spkm.cs_desc_man};
        const WalletDescriptor wd{desc_spkm.CopyWalletDescriptor()};
        out << "spkm " << id.ToHexString() << " " << wd.descriptor->ToText() << " " << wd.created_at << " "
            << wd.range_begin << "-" << wd.range_end << " next " << wd.next_index << " derived to "
            << desc_spkm.CachedRangeEnd() << " remaining " << desc_spkm.KeypoolRemaining() << "\n";
        // The map is there for its order alone: the scripts come from a set whose order may differ
        // between two wallets with equal content. The counts are not printed.
        std::map<std::string, int> scripts;
        for (const CScript& script : desc_spkm.AllScriptPubKeys()) ++scripts[BytesToHex(std::span<const uint8_t>{script.data(), script.size()})];
        for (const auto& [script, n] : scripts) out << "  script " << script << "\n";
        for (const auto& [key_id, key] : desc_spkm.GetKeys()) {
            out << "  key " << BytesToHex(std::span<const uint8_t>{key_id.begin(), key_id.size()}) << " "
                << BytesToHex(std::span<const uint8_t>{key.begin(), key.size()}) << "\n";
        }
        // Copies a map into an ordered one, so that caches filled in a different order still print
        // the same lines.
        const auto sorted{[](const auto& m) { return std::map(m.begin(), m.end()); }};
        for (const auto& [i, xpub] : sorted(wd.cache.ParentXpubs())) {
            out << "  parent " << i << " " << FormatExtPubKey(xpub) << "\n";
        }
        for (const auto& [i, derived] : sorted(wd.cache.DerivedXpubs())) {
            for (const auto& [j, xpub] : sorted(derived)) out << "  derived " << i << "/" << j << " " << FormatExtPubKey(xpub) << "\n";
        }
        for (const auto& [i, xpub] : sorted(wd.cache.LastHardenedXpubs())) {
            out << "  last hardened " << i << " " << FormatExtPubKey(xpub) << "\n";
        }
    }
    for (bool internal : {false, true}) {
        for (const auto& [type, spkm] : internal ? w.m_internal_spk_managers : w.m_external_spk_managers) {
            out << "active " << OutputTypeName(type) << (internal ? " internal " : " external ")
                << spkm->ManagerId().ToHexString() << "\n";
        }
    }
    // The cache maps a script to pointers, which differ from one load to the next. They are
    // replaced by the managers' ids, and a multiset keeps a manager listed twice for one script
    // visible.
    std::map<std::string, std::multiset<std::string>> owners;
    for (const auto& [script, spkms] : w.m_script_owner_cache) {
        auto& ids{owners[BytesToHex(std::span<const uint8_t>{script.data(), script.size()})]};
        for (const ScriptPubKeyMan* spkm : spkms) ids.insert(spkm->ManagerId().ToHexString());
    }
    for (const auto& [script, ids] : owners) {
        out << "owner " << script;
        for (const std::string& id : ids) out << " " << id;
        out << "\n";
    }
    for (const auto& [dest, entry] : w.m_address_book) {
        out << "address " << FormatAddress(dest) << " label " << entry.label.value_or("(none)") << " purpose "
            << (entry.purpose ? PurposeToString(*entry.purpose) : "(none)") << " used " << entry.used << "\n";
        for (const auto& [id, request] : entry.requests) out << "  request " << id << " " << request << "\n";
    }
    // Whether a lock is stored or lasts for the session is left out of the text, so both kinds
    // look alike here. WrittenWalletReloadsTheSame relies on this when it locks its session coin
    // again before comparing.
    for (const auto& [outpoint, persisted] : w.m_locked_outpoints) out << "locked " << outpoint.hash.ToHexString() << ":" << outpoint.n << "\n";
    // Sorted by the txid's text, since the wallet's own map promises no order to rely on here. The
    // order position is printed beside the serialized record so that a change of position shows as
    // a plain number.
    std::map<std::string, std::string> txs;
    for (const auto& [txid, wtx] : w.mapWallet) {
        DataStream s;
        s << wtx;
        txs[txid.ToHexString()] = Hex(s) + " order " + std::to_string(wtx.order_pos);
    }
    for (const auto& [txid, text] : txs) out << "tx " << txid << " " << text << "\n";
    out << "orderposnext " << w.m_next_order_pos << "\n";
    for (const auto& [id, mkey] : w.m_master_keys) {
        DataStream s;
        s << mkey;
        out << "mkey " << id << " " << Hex(s) << "\n";
    }
    return out.str();
}

// Each test gets a scratch directory of its own, and a name stands for one wallet file in it:
// opening the same name again reads what was written before. Creating, opening and loading are
// separate steps, so that a test can change the file between them.
class LoadRecordsTest : public test::KeyContextTest
{
protected:
    ScratchDirectory m_dir{"loadrecords"};

    // Address text depends on the chain, and some records hold addresses as text, so the chain has
    // to be chosen before a wallet writes or reads any.
    void SetUp() override { SelectChainParams(ChainKind::REGTEST); }

    fs::path Dir(const std::string& name) const { return m_dir.path() / name; }

    std::unique_ptr<SQLiteDatabase> OpenDatabase(const std::string& name) const
    {
        DatabaseOptions options;
        // Files are only reopened while the test runs, never after a crash of the machine, so
        // waiting for the disk would cost time and prove nothing.
        options.skip_disk_sync = true;
        return std::make_unique<SQLiteDatabase>(Dir(name), Dir(name) / "wallet.dat", options);
    }

    // Opens the file without loading its records; callers go on with Load or set up a new wallet.
    std::unique_ptr<CWallet> OpenWallet(const std::string& name) const
    {
        auto wallet{std::make_unique<CWallet>(nullptr, name, OpenDatabase(name))};
        // A small look-ahead keeps derivation cheap, and many expected numbers rest on it: a fresh
        // ranged descriptor covers the indexes 0 to 2, giving 3 scripts, and eight of them hold 24
        // indexes. It must be set before the records load or a key manager is added.
        wallet->m_lookahead_size = 3;
        return wallet;
    }

    //! A descriptor wallet with default key managers of types over a fixed seed.
    std::unique_ptr<CWallet> NewDescriptorWallet(const std::string& name, const std::vector<OutputType>& types,
                                                 uint64_t flags = WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED) const
    {
        auto wallet{OpenWallet(name)};
        // The flags come before the key managers, so that the file says it is a descriptor wallet
        // by the time descriptor records are in it.
        wallet->InitWalletFlags(flags);
        // The seed is the same for every wallet, so two files with the same types hold the same
        // descriptors under the same ids. Each type gives two managers, one external and one
        // internal: one type makes 2, all four make 8.
        test::AddDefaultKeyManagers(*wallet, test::MasterKey(7), types);
        return wallet;
    }

    // Called without holding cs_wallet; the tests take that lock only after the load has returned.
    static DBErrors Load(CWallet& wallet)
    {
        WalletBatch batch{wallet.Database()};
        return batch.LoadWalletRecords(wallet);
    }

    //! Opens the file of name, loads it and returns the wallet.
    std::unique_ptr<CWallet> Reload(const std::string& name, DBErrors expected) const
    {
        auto wallet{OpenWallet(name)};
        // A wrong result is reported but does not end the test, and the wallet is returned in
        // either case, so a test can look at what a refused load left behind.
        EXPECT_EQ(Load(*wallet), expected);
        return wallet;
    }
};

// Takes the full key with its type in front and writes the bytes unchecked, which is what lets the
// tests store damaged records. An existing record under the same key is replaced; to have a second
// record for one id, a caller must alter the key, for instance by adding a byte.
void Put(WalletDatabase& db, const Bytes& key, const Bytes& value)
{
    EXPECT_TRUE(db.NewBatch()->WriteKey(DataStream{key}, DataStream{value}, /*overwrite=*/true));
}

// Gives nothing when the record is absent, so callers that dereference the result at once must
// know that the record is there.
std::optional<Bytes> Get(WalletDatabase& db, const Bytes& key)
{
    DataStream value;
    if (!db.NewBatch()->ReadKey(DataStream{key}, value)) return std::nullopt;
    return BytesOfStream(value);
}

//! The keys of every record of a kind.
std::vector<Bytes> KeysOf(WalletDatabase& db, const std::string& type)
{
    auto batch{db.NewBatch()};
    // The serialized type begins with its length, so asking for "walletdescriptor" records does
    // not also yield kinds whose names merely start that way.
    const DataStream prefix{RecordPrefix(type)};
    auto cursor{batch->GetPrefixCursor(prefix.UnreadSpan())};
    // The keys are copied out and the cursor is gone on return, so callers may delete or rewrite
    // the records while they go through the list.
    std::vector<Bytes> keys;
    DataStream k, v;
    while (cursor->Next(k, v) == DatabaseCursor::Status::HAS_RECORD) keys.push_back(BytesOfStream(k));
    return keys;
}

//! Overwrites bytes of the first cached extended key of a kind, from offset
//! within the key's 74 bytes.
void DamageCachedKey(WalletDatabase& db, const std::string& type, size_t offset, const Bytes& bytes)
{
    const Bytes key{KeysOf(db, type).at(0)};
    Bytes value{*Get(db, key)};
    // The value is one length byte and the 74 bytes of the key, hence the 1 added to the offset
    // below. By BIP32 the 74 bytes are the depth at 0, the parent's fingerprint at 1, the child
    // number at 5, the chain code at 9 and the public key at 41, whose first byte is the prefix
    // and whose x coordinate starts at 42.
    ASSERT_EQ(value.size(), 1 + BIP32_EXTKEY_SIZE);
    std::copy(bytes.begin(), bytes.end(), value.begin() + 1 + offset);
    Put(db, key, value);
}

std::shared_ptr<Descriptor> ParsedDescriptor(const std::string& text)
{
    FlatSigningProvider provider;
    std::string error;
    auto parsed{ParseDescriptorString(text, provider, error, /*require_checksum=*/false)};
    // Text that gives no descriptor leaves the list empty, and at() then throws, so a typing error
    // in a test cannot pass for a null descriptor.
    return std::shared_ptr<Descriptor>{std::move(parsed.at(0))};
}

//! wpkh() of one key: a descriptor that is not ranged.
WalletDescriptor UnrangedDescriptor(int32_t begin, int32_t end, int32_t next)
{
    // The arguments here run begin, end, next, while the stored record and the two helpers that
    // write ranges run next, begin, end. Mixing them up still compiles, as all are int32_t.
    return {ParsedDescriptor("wpkh(" + BytesToHex(test::KeyFromByte(9).DerivePubKey().AsBytes()) + ")"), 1700000000,
            begin, end, next};
}

// The id does not depend on the range, so any range will do to work it out; the tests use it to
// find a descriptor stored with the range [0,0).
uint256 UnrangedDescriptorId() { return UnrangedDescriptor(0, 1, 0).descriptor_id; }

//! The descriptor's record with its private key, as a wallet with keys needs.
void PutUnrangedDescriptor(WalletDatabase& db, int32_t next, int32_t begin, int32_t end)
{
    const WalletDescriptor wd{UnrangedDescriptor(begin, end, next)};
    Put(db, Ser(DBKeys::WALLETDESCRIPTOR, wd.descriptor_id), Ser(wd));
    const CKey key{test::KeyFromByte(9)};
    // The key record is keyed by the descriptor's id and the public key. Leaving it out would make
    // the load fail for the missing private key, whatever the range, and the range cases would
    // test nothing.
    Put(db, Ser(DBKeys::WALLETDESCRIPTORKEY, wd.descriptor_id, Using<PubKeyFormatter>(key.DerivePubKey())),
        PlainKeyValue(key));
}

//! Sets the next index and range of descriptor id's record.
void SetDescriptorRange(WalletDatabase& db, const uint256& id, int32_t next, int32_t begin, int32_t end)
{
    Bytes value{*Get(db, Ser(DBKeys::WALLETDESCRIPTOR, id))};
    // These are the last three fields of the record, 4 bytes each, so the 12 bytes at the end of
    // the value are replaced and the descriptor text and creation time before them stay as they
    // were.
    const Bytes numbers{Ser(next, begin, end)};
    std::copy(numbers.begin(), numbers.end(), value.end() - numbers.size());
    Put(db, Ser(DBKeys::WALLETDESCRIPTOR, id), value);
}

//! Deletes every record of a kind whose key holds id.
void DeleteRecordsOf(WalletDatabase& db, const std::string& type, const uint256& id)
{
    for (const Bytes& key : KeysOf(db, type)) {
        // The id is looked for anywhere in the key, as other fields may follow it; a 32-byte id
        // does not turn up in another descriptor's key by chance.
        if (std::search(key.begin(), key.end(), id.begin(), id.end()) != key.end()) {
            EXPECT_TRUE(db.NewBatch()->DeleteKey(DataStream{key}));
        }
    }
}

} // namespace

// A wallet written through the wallet's own operations and closed comes back
// with the same key managers, scripts, keys, caches, address book, locked
// coins and transactions.
TEST_F(LoadRecordsTest, WrittenWalletReloadsTheSame)
{
    std::string before;
    // Kept outside the block, because the coin has to be locked once more in the reloaded wallet.
    COutPoint session_lock;
    {
        auto w{NewDescriptorWallet("full", {OUTPUT_TYPES.begin(), OUTPUT_TYPES.end()})};
        MutexLockScope lock{w->cs_wallet};
        const auto receive{w->NewReceiveDestination(OutputType::BECH32, "alice")};
        const auto change{w->NewChangeDestination(OutputType::BECH32M)};
        ASSERT_TRUE(receive && change);
        // A label that is empty differs from no label at all, which Snapshot prints as "(none)";
        // this address checks that the difference survives the file.
        ASSERT_TRUE(w->NewReceiveDestination(OutputType::LEGACY, ""));
        auto& extra{dynamic_cast<DescriptorScriptPubKeyMan&>(*w->ActiveScriptPubKeyManFor(OutputType::BECH32, false))};
        const CKey imported{test::KeyFromByte(9)};
        {
            MutexLockScope desc_lock{extra.cs_desc_man};
            // A key that the descriptor itself does not use, so that the manager holds two keys
            // and both must come back.
            extra.AddDescriptorKey(imported, imported.DerivePubKey());
        }

        WalletBatch batch{w->Database()};
        const AddressDestination payee{PKHash{test::KeyFromByte(3).DerivePubKey()}};
        ASSERT_TRUE(w->PutAddressBookEntry(payee, "bob", AddressPurpose::SEND));
        ASSERT_TRUE(w->StoreReceiveRequest(batch, *receive, "1", "invoice one"));
        // The batch knows only the database, so this writes the file and not the wallet.
        // LoadPreviouslySpent sets the same mark in memory, without which the snapshot taken below
        // would lack it.
        ASSERT_TRUE(batch.WriteAddressUsedRecord(*receive, true));
        w->LoadPreviouslySpent(*receive);
        ASSERT_TRUE(w->LockOutpoint(COutPoint{SpendOf(1)->GetHash(), 0}, /*persist=*/true));
        session_lock = COutPoint{SpendOf(2)->GetHash(), 0};
        // Not persisted, so it must be absent after the reload.
        ASSERT_TRUE(w->LockOutpoint(session_lock, /*persist=*/false));

        // One transaction for each state that is stored in its own way: confirmed, conflicted by a
        // block, abandoned and unrecognized.
        const std::vector<std::pair<CTransactionRef, TxState>> txs{
            {SpendOf(1), TxStateConfirmed{uint256::ONE, -1, 4}},
            {SpendOf(2), TxStateBlockConflicted{uint256::ONE, -1}},
            {SpendOf(3), TxStateInactive{.abandoned = true}},
            {SpendOf(4), TxStateUnrecognized{uint256::ZERO, 5}},
        };
        for (size_t i = 0; i < txs.size(); ++i) {
            CWalletTx wtx{txs[i].first, txs[i].second};
            wtx.order_pos = static_cast<int64_t>(i);
            wtx.time_received = 1700000000 + i;
            // Odd records get a smart time and even ones keep 0, so both a set and an unset field
            // pass through the file.
            wtx.time_smart = i % 2 ? 1700000100 + i : 0;
            wtx.mapValue["comment"] = "payment " + std::to_string(i);
            wtx.vOrderForm.emplace_back("Message", "m" + std::to_string(i));
            ASSERT_TRUE(batch.WriteTxRecord(wtx));
            // The record goes to the file above and into the wallet's map here, since the snapshot
            // reads memory and the reload reads the file. The callback returns true to keep the
            // entry.
            ASSERT_TRUE(w->LoadWalletTx(wtx.GetHash(), [&](CWalletTx& entry, bool) {
                entry = wtx;
                return true;
            }));
        }
        // Set in memory and in the file, one past the last position used: positions 0 to 3 are
        // taken, so the next is 4.
        w->m_next_order_pos = txs.size();
        ASSERT_TRUE(batch.WriteOrderPosNext(w->m_next_order_pos));
        // Taken as the last step before the block ends and the wallet closes, so it covers all the
        // changes above.
        before = Snapshot(*w);
    }

    auto loaded{Reload("full", DBErrors::LOADED)};
    MutexLockScope lock{loaded->cs_wallet};
    EXPECT_FALSE(loaded->IsOutpointLocked(session_lock)) << "a lock for the session only is not stored";
    // Snapshot lists session locks too, so the lock is put back before the comparison; without it
    // the texts would differ by one "locked" line.
    loaded->LockOutpoint(session_lock, false);
    EXPECT_EQ(Snapshot(*loaded), before);
    // Four output types, each with an external and an internal manager.
    EXPECT_EQ(loaded->m_spk_managers.size(), 8u);
    EXPECT_EQ(Get(loaded->Database(), Ser(DBKeys::VERSION)), Ser(int32_t{310112}));
}

// Encrypted keys come back encrypted: every script is known while the wallet
// is locked (so loading needs no private derivation), no private key is, and
// the keys decrypt once the master key is there.
TEST_F(LoadRecordsTest, EncryptedWalletLoadsLockedAndDecryptsWhenUnlocked)
{
    SecureKeyBytes master(CRYPTER_KEY_SIZE);
    RandomBytes(master);
    CMasterKey record;
    // Of the form a passphrase unwraps; its bytes are never unwrapped here.
    record.encrypted_key.assign(CRYPTER_KEY_SIZE + 16, 1);
    // What the managers hold before encryption, gathered by descriptor id, to be compared once
    // with the locked wallet and once with the unlocked one.
    std::map<uint256, std::map<CKeyID, CKey>> keys;
    std::map<uint256, ScriptSet> scripts;
    {
        auto w{NewDescriptorWallet("enc", {OutputType::BECH32, OutputType::BECH32M})};
        MutexLockScope lock{w->cs_wallet};
        for (const auto& [id, spkm] : w->m_spk_managers) {
            auto& desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan&>(*spkm)};
            MutexLockScope desc_lock{desc_spkm.cs_desc_man};
            keys[id] = desc_spkm.GetKeys();
            ASSERT_EQ(keys[id].size(), 1u);
            scripts[id] = desc_spkm.AllScriptPubKeys();
        }
        // The master key is put in place by hand, with its record and highest id in the wallet and
        // the plain key in memory, so that no passphrase has to be stretched.
        w->m_master_keys[1] = record;
        w->m_master_key_max_id = 1;
        w->m_plain_master_key = master;
        WalletBatch batch{w->Database()};
        // The master key record and the encrypted keys go into one transaction, so the file cannot
        // end up with keys whose master key is missing or with part of the keys still plain.
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(batch.WriteMasterKeyRecord(1, record));
        for (const auto& [id, spkm] : w->m_spk_managers) ASSERT_TRUE(spkm->EncryptKeys(master, batch));
        ASSERT_TRUE(batch.TxnCommit());
        // Encrypting must also remove the plain records, or the private keys would stay readable
        // in the file.
        EXPECT_TRUE(KeysOf(w->Database(), DBKeys::WALLETDESCRIPTORKEY).empty());
    }

    auto loaded{Reload("enc", DBErrors::LOADED)};
    {
        MutexLockScope lock{loaded->cs_wallet};
        ASSERT_EQ(loaded->m_master_keys.size(), 1u);
        // Compared in serialized form, which covers all the stored fields at once.
        EXPECT_EQ(Ser(loaded->m_master_keys.at(1)), Ser(record));
        EXPECT_EQ(loaded->m_master_key_max_id, 1u);
        EXPECT_TRUE(loaded->IsLockedWithMasterKey());
        EXPECT_TRUE(loaded->AnyEncryptedKeys());
        ASSERT_EQ(loaded->m_spk_managers.size(), 4u);
        for (const auto& [id, spkm] : loaded->m_spk_managers) {
            auto& desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan&>(*spkm)};
            // The scripts are complete while the keys are locked, which is possible because the
            // public keys they derive from are cached in the file.
            EXPECT_EQ(desc_spkm.AllScriptPubKeys(), scripts.at(id));
            MutexLockScope desc_lock{desc_spkm.cs_desc_man};
            for (const auto& [key_id, key] : keys.at(id)) EXPECT_FALSE(desc_spkm.GetKey(key_id));
        }
        // Setting the plain master key stands in for unlocking with a passphrase, which the
        // made-up record could not do.
        loaded->m_plain_master_key = master;
        for (const auto& [id, spkm] : loaded->m_spk_managers) {
            auto& desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan&>(*spkm)};
            // The key is checked first, as it would be on an unlock; only then is it of use to
            // compare the decrypted keys.
            EXPECT_TRUE(desc_spkm.CheckDecryptionKey(master));
            MutexLockScope desc_lock{desc_spkm.cs_desc_man};
            EXPECT_EQ(desc_spkm.GetKeys(), keys.at(id));
        }
    }
    // Without private keys the master key still protects the encrypted keys
    // the file holds, so it stays.
    Put(loaded->Database(), Ser(DBKeys::FLAGS),
        Ser(uint64_t{WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED | WALLET_FLAG_DISABLE_PRIVATE_KEYS}));
    // The first wallet closes the file before a second one opens it.
    loaded.reset();
    auto again{Reload("enc", DBErrors::LOADED)};
    EXPECT_TRUE(again->HasMasterKeys());
    EXPECT_EQ(KeysOf(again->Database(), DBKeys::MASTER_KEY).size(), 1u);
}

// Records crafted into a wallet file, each with the result it must give.
TEST_F(LoadRecordsTest, CraftedRecordsGiveTheirResults)
{
    // An id that belongs to no descriptor in the crafted files, so a record under it or naming it
    // cannot match.
    const uint256 other_id{uint256::ONE};
    // The fields in the record's order: text, creation time, next index, range begin and range
    // end. The text is written as given, so it need not parse.
    const auto descriptor_value{[](const std::string& text) {
        return Ser(text, uint64_t{1700000000}, int32_t{0}, int32_t{0}, int32_t{3});
    }};
    // With base_wallet the file first gets a descriptor wallet of one output type, and craft is
    // given the id of its external descriptor; without it the file is new and the id is null.
    // check may be null when the result code says enough.
    struct Case {
        std::string name;
        bool base_wallet;
        std::function<void(WalletDatabase& db, const uint256& id)> craft;
        DBErrors expected;
        std::function<void(CWallet& w)> check;
    };
    const std::vector<Case> cases{
        {"an empty file", false, [](WalletDatabase&, const uint256&) {}, DBErrors::LOADED,
         [](CWallet& w) { EXPECT_EQ(Get(w.Database(), Ser(DBKeys::VERSION)), Ser(int32_t{310112})); }},
        {"flags with bit 36", true,
         [](WalletDatabase& db, const uint256&) { Put(db, Ser(DBKeys::FLAGS), Ser(WALLET_FLAG_DESCRIPTORS | (uint64_t{1} << 36))); },
         DBErrors::NEWER_VERSION, [](CWallet& w) { EXPECT_TRUE(w.m_spk_managers.empty()); }},
        {"flags with bits 34 and 5", true,
         [](WalletDatabase& db, const uint256&) {
             // Unlike bit 36 in the case before, bit 5 does not stop the load and stays set in
             // memory: a strange flag in the lower half of the 64 bits is tolerated, one in the
             // upper half is not.
             Put(db, Ser(DBKeys::FLAGS), Ser(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED | (uint64_t{1} << 5)));
         },
         DBErrors::LOADED, [](CWallet& w) { EXPECT_TRUE(w.IsWalletFlagSet(uint64_t{1} << 5)); }},
        {"flags without bit 34", true,
         [](WalletDatabase& db, const uint256&) {
             Put(db, Ser(DBKeys::FLAGS), Ser(WALLET_FLAG_BLANK));
             // Three bytes are no transaction. Had the load gone on to the records, the result
             // would be corruption, so LEGACY_FORMAT shows that the flags alone decided.
             Put(db, Ser(DBKeys::TX, uint256::ONE), Bytes{1, 2, 3});
         },
         DBErrors::LEGACY_FORMAT,
         [](CWallet& w) {
             EXPECT_TRUE(w.m_spk_managers.empty()) << "nothing is read after the flags";
             // The version is not written either, so a refused file is left as it was.
             EXPECT_FALSE(Get(w.Database(), Ser(DBKeys::VERSION)));
         }},
        {"legacy key data in a file without flags", false,
         [](WalletDatabase& db, const uint256&) {
             const CKey key{test::KeyFromByte(1)};
             Put(db, Ser(DBKeys::KEY, Using<PubKeyFormatter>(key.DerivePubKey())), PlainKeyValue(key));
         },
         DBErrors::LEGACY_FORMAT, nullptr},
        {"a pool record in a descriptor wallet", true,
         [](WalletDatabase& db, const uint256&) { Put(db, Ser(DBKeys::POOL, int64_t{1}), Bytes{0}); },
         DBErrors::LEGACY_ENTRY_IN_DESCRIPTOR_WALLET,
         [](CWallet& w) { EXPECT_TRUE(w.ActiveScriptPubKeyManFor(OutputType::BECH32, false)) << "later passes still run"; }},
        {"a descriptor that does not parse", true,
         [&](WalletDatabase& db, const uint256&) {
             Put(db, Ser(DBKeys::WALLETDESCRIPTOR, other_id), descriptor_value("wpkh(nokey)#00000000"));
             // This names the descriptor that failed to parse. Were it read, the missing manager
             // would count as corruption and hide the clearer result.
             Put(db, Ser(DBKeys::ACTIVEEXTERNALSPK, uint8_t{3}), Ser(other_id));
         },
         DBErrors::UNKNOWN_DESCRIPTOR_FOUND,
         [](CWallet& w) { EXPECT_TRUE(w.m_external_spk_managers.empty()) << "active records are not read"; }},
        {"a descriptor stored under another id", true,
         [&](WalletDatabase& db, const uint256& id) {
             // The value is sound and only its key is wrong, which shows that the id is worked out
             // from the descriptor and compared with the key.
             Put(db, Ser(DBKeys::WALLETDESCRIPTOR, other_id), *Get(db, Ser(DBKeys::WALLETDESCRIPTOR, id)));
         },
         DBErrors::CORRUPTED, nullptr},
        {"a descriptor key with a wrong check hash", true,
         [](WalletDatabase& db, const uint256&) {
             const Bytes key{KeysOf(db, DBKeys::WALLETDESCRIPTORKEY).at(0)};
             Bytes value{*Get(db, key)};
             // The check hash stands at the end of the value, so this flips one bit of the hash
             // and leaves the key itself intact.
             value.back() ^= 1;
             Put(db, key, value);
         },
         DBErrors::CORRUPTED, nullptr},
        {"a descriptor cache entry shorter than an extended key", true,
         [](WalletDatabase& db, const uint256&) { Put(db, KeysOf(db, DBKeys::WALLETDESCRIPTORCACHE).at(0), Ser(Bytes(10, 1))); },
         DBErrors::CORRUPTED, nullptr},
        // Damaged files reach derivation from the cached keys, which stops
        // the program on an invalid key or a negative index.
        {"a cached parent key with a bad key prefix", true,
         [](WalletDatabase& db, const uint256&) { DamageCachedKey(db, DBKeys::WALLETDESCRIPTORCACHE, 41, {5, 0, 0, 0, 0, 0, 0, 0}); },
         DBErrors::CORRUPTED, nullptr},
        {"a cached parent key at depth 0 with a parent fingerprint", true,
         [](WalletDatabase& db, const uint256&) { DamageCachedKey(db, DBKeys::WALLETDESCRIPTORCACHE, 0, {0, 1, 2, 3, 4}); },
         DBErrors::CORRUPTED, nullptr},
        {"a last hardened key off the curve", true,
         [](WalletDatabase& db, const uint256&) { DamageCachedKey(db, DBKeys::WALLETDESCRIPTORLHCACHE, 42, Bytes(32, 0)); },
         DBErrors::CORRUPTED, nullptr},
        {"a descriptor range starting below 0", true,
         [](WalletDatabase& db, const uint256& id) {
             Bytes value{*Get(db, Ser(DBKeys::WALLETDESCRIPTOR, id))};
             const Bytes begin{Ser(int32_t{-5})};
             // The value ends with next, begin and end of 4 bytes each, so begin starts 8 bytes
             // before the end.
             std::copy(begin.begin(), begin.end(), value.end() - 8);
             Put(db, Ser(DBKeys::WALLETDESCRIPTOR, id), value);
         },
         DBErrors::CORRUPTED, nullptr},
        {"an active descriptor without its private key", true,
         [](WalletDatabase& db, const uint256& id) {
             for (const Bytes& key : KeysOf(db, DBKeys::WALLETDESCRIPTORKEY)) {
                 if (std::search(key.begin(), key.end(), id.begin(), id.end()) != key.end()) {
                     EXPECT_TRUE(db.NewBatch()->DeleteKey(DataStream{key}));
                 }
             }
             // The internal descriptor's key is still there, so the failure comes from the
             // external one alone.
             EXPECT_EQ(KeysOf(db, DBKeys::WALLETDESCRIPTORKEY).size(), 1u);
         },
         DBErrors::CORRUPTED, nullptr},
        {"a last hardened record missing though the flag says all are cached", true,
         [](WalletDatabase& db, const uint256&) {
             EXPECT_TRUE(db.NewBatch()->DeleteKey(DataStream{KeysOf(db, DBKeys::WALLETDESCRIPTORLHCACHE).at(0)}));
         },
         DBErrors::LOADED,
         [](CWallet& w) {
             // One record for each of the two descriptors: the one deleted above was derived again
             // and written back.
             EXPECT_EQ(KeysOf(w.Database(), DBKeys::WALLETDESCRIPTORLHCACHE).size(), 2u) << "rebuilt and stored";
             for (const auto& [id, spkm] : w.m_spk_managers) {
                 std::string text;
                 // The normalized text is built from the last hardened key, so it fails for a
                 // manager whose cache was not mended.
                 EXPECT_TRUE(dynamic_cast<DescriptorScriptPubKeyMan&>(*spkm).NormalizedText(text));
             }
         }},
        {"a descriptor record repeated under its key with a byte added", true,
         [](WalletDatabase& db, const uint256& id) {
             Bytes key{Ser(DBKeys::WALLETDESCRIPTOR, id)};
             const Bytes value{*Get(db, key)};
             // The longer key sorts right after the sound one, so the sound record loads first and
             // the copy meets a manager that already exists.
             key.push_back(0);
             Put(db, key, value);
         },
         DBErrors::CORRUPTED,
         [](CWallet& w) {
             // The manager first loaded stays, and the wallet's indexes
             // point at managers it holds.
             std::set<const ScriptPubKeyMan*> held;
             // The pointers are compared and never followed, so an index entry left over from a
             // dropped second manager shows as a failed expectation and not as a read of freed
             // memory.
             for (const auto& [id, spkm] : w.m_spk_managers) held.insert(spkm.get());
             EXPECT_EQ(held.size(), 2u);
             for (const auto& [script, owners] : w.m_script_owner_cache) {
                 for (const ScriptPubKeyMan* owner : owners) EXPECT_TRUE(held.contains(owner));
             }
         }},
        {"a descriptor record with a byte past its value", true,
         [](WalletDatabase& db, const uint256& id) {
             Bytes value{*Get(db, Ser(DBKeys::WALLETDESCRIPTOR, id))};
             value.push_back(0);
             Put(db, Ser(DBKeys::WALLETDESCRIPTOR, id), value);
         },
         DBErrors::CORRUPTED, nullptr},
        // A migration makes one of a chain that was never used.
        {"an empty descriptor range", true,
         [](WalletDatabase& db, const uint256& id) { SetDescriptorRange(db, id, 0, 0, 0); }, DBErrors::LOADED,
         [](CWallet& w) {
             // The wallet's lock before the manager's, as the wallet's own top-ups take them.
             MutexLockScope lock{w.cs_wallet};
             auto& spkm{dynamic_cast<DescriptorScriptPubKeyMan&>(*w.ActiveScriptPubKeyManFor(OutputType::BECH32, false))};
             // The range [0,0) is valid and holds no script. The top-up then extends it by the
             // look-ahead to [0,3), hence the 3 below.
             EXPECT_TRUE(spkm.AllScriptPubKeys().empty());
             EXPECT_TRUE(spkm.TopUpKeypool());
             EXPECT_EQ(spkm.AllScriptPubKeys().size(), 3u);
         }},
        {"a next index past the range end", true,
         [](WalletDatabase& db, const uint256& id) { SetDescriptorRange(db, id, 4, 0, 3); }, DBErrors::CORRUPTED, nullptr},
        {"a next index before the range", true,
         [](WalletDatabase& db, const uint256& id) { SetDescriptorRange(db, id, 0, 1, 3); }, DBErrors::CORRUPTED, nullptr},
        // Refused before anything is sized from them: too large for this
        // machine, and the whole wallet before any of its ranges loads.
        {"a descriptor range of 2^31 - 1 indexes", true,
         [](WalletDatabase& db, const uint256& id) { SetDescriptorRange(db, id, 0, 0, 0x7fffffff); }, DBErrors::TOO_LARGE,
         [](CWallet& w) { EXPECT_TRUE(w.m_spk_managers.empty()) << "nothing loads"; }},
        {"a descriptor that is not ranged with a range of 2^31 - 1 indexes", true,
         [](WalletDatabase& db, const uint256&) {
             FlatSigningProvider provider;
             std::string error;
             auto parsed{ParseDescriptorString("wpkh(" + BytesToHex(test::KeyFromByte(9).DerivePubKey().AsBytes()) + ")",
                                               provider, error, /*require_checksum=*/false)};
             // Written begin, end, next. The ranged descriptor in the case before gives TOO_LARGE
             // for the same length; this one has a single script, so such a range can only be
             // damage.
             const WalletDescriptor wd{std::move(parsed.at(0)), 1700000000, 0, 0x7fffffff, 0};
             Put(db, Ser(DBKeys::WALLETDESCRIPTOR, wd.descriptor_id), Ser(wd));
         },
         DBErrors::CORRUPTED, nullptr},
        // What a manager holds before its first top-up, which makes it [0,1).
        {"a descriptor that is not ranged with an empty range at 0", true,
         [](WalletDatabase& db, const uint256&) { PutUnrangedDescriptor(db, 0, 0, 0); }, DBErrors::LOADED,
         [](CWallet& w) {
             MutexLockScope lock{w.cs_wallet};
             const auto& spkm{dynamic_cast<const DescriptorScriptPubKeyMan&>(*w.ScriptPubKeyManById(UnrangedDescriptorId()))};
             // The range was stored as [0,0), yet the one script is there after loading.
             EXPECT_EQ(spkm.AllScriptPubKeys().size(), 1u);
         }},
        {"a descriptor that is not ranged with an empty range at 5", true,
         [](WalletDatabase& db, const uint256&) { PutUnrangedDescriptor(db, 5, 5, 5); }, DBErrors::CORRUPTED, nullptr},
        {"an active record naming a combo() descriptor", true,
         [&](WalletDatabase& db, const uint256&) {
             const std::string text{"combo(" + BytesToHex(test::KeyFromByte(9).DerivePubKey().AsBytes()) + ")"};
             const WalletDescriptor wd{ParsedDescriptor(text), 1700000000, 0, 1, 0};
             Put(db, Ser(DBKeys::WALLETDESCRIPTOR, wd.descriptor_id), Ser(wd));
             // Replaces the base wallet's own active record of this type. A combo() descriptor
             // stands for several script types at once, so it has no one output type to be active
             // for.
             Put(db, Ser(DBKeys::ACTIVEEXTERNALSPK, uint8_t{2}), Ser(wd.descriptor_id));
         },
         DBErrors::CORRUPTED, nullptr},
        {"a descriptor range at the top of the index space", true,
         [](WalletDatabase& db, const uint256& id) { SetDescriptorRange(db, id, 0x7ffffff0, 0x7ffffff0, 0x7fffffff); },
         DBErrors::LOADED,
         [](CWallet& w) {
             MutexLockScope lock{w.cs_wallet};
             auto& spkm{dynamic_cast<DescriptorScriptPubKeyMan&>(*w.ActiveScriptPubKeyManFor(OutputType::BECH32, false))};
             // The end of the range is the largest int32_t, so there is no index after it and a
             // top-up that added to it would overflow.
             ASSERT_EQ(spkm.CachedRangeEnd(), 0x7fffffff) << "a top-up would go on from here";
             EXPECT_TRUE(spkm.TopUpKeypool());
             // The range runs from 0x7ffffff0 up to but not including 0x7fffffff, which is 15
             // indexes. The top-up before reports success although it can add nothing.
             EXPECT_EQ(spkm.AllScriptPubKeys().size(), 15u);
             EXPECT_TRUE(spkm.GetNewDestination(OutputType::BECH32));
         }},
        {"an inactive descriptor without its private key", true,
         [](WalletDatabase& db, const uint256& id) {
             // Without its active record the descriptor is merely kept by the wallet; its private
             // key is required all the same.
             EXPECT_TRUE(db.NewBatch()->DeleteKey(DataStream{Ser(DBKeys::ACTIVEEXTERNALSPK, uint8_t{2})}));
             DeleteRecordsOf(db, DBKeys::WALLETDESCRIPTORKEY, id);
         },
         DBErrors::CORRUPTED, nullptr},
        {"inactive descriptor records without flags", true,
         [](WalletDatabase& db, const uint256&) {
             EXPECT_TRUE(db.NewBatch()->DeleteKey(DataStream{Ser(DBKeys::FLAGS)}));
             // The active records go as well, so that the descriptor records alone must be enough
             // to tell damage from a new, empty file.
             EXPECT_TRUE(WalletBatch{db}.EraseRecordTypes({DBKeys::ACTIVEEXTERNALSPK, DBKeys::ACTIVEINTERNALSPK}));
         },
         DBErrors::CORRUPTED, [](CWallet& w) { EXPECT_TRUE(w.m_spk_managers.empty()) << "nothing is read without flags"; }},
        {"a flags record with a byte past its value", true,
         [](WalletDatabase& db, const uint256&) {
             Bytes value{*Get(db, Ser(DBKeys::FLAGS))};
             value.push_back(0);
             Put(db, Ser(DBKeys::FLAGS), value);
         },
         DBErrors::CORRUPTED, nullptr},
        {"an active record naming no descriptor", true,
         [&](WalletDatabase& db, const uint256&) { Put(db, Ser(DBKeys::ACTIVEINTERNALSPK, uint8_t{3}), Ser(other_id)); },
         DBErrors::CORRUPTED, nullptr},
        {"an active record of an unknown output type", true,
         [](WalletDatabase& db, const uint256& id) { Put(db, Ser(DBKeys::ACTIVEEXTERNALSPK, uint8_t{9}), Ser(id)); },
         DBErrors::CORRUPTED, nullptr},
        {"two active records for one type", true,
         [](WalletDatabase& db, const uint256& id) { Put(db, Ser(DBKeys::ACTIVEEXTERNALSPK, uint8_t{2}, uint8_t{0xff}), Ser(id)); },
         DBErrors::CORRUPTED, nullptr},
        {"descriptor records without flags", true,
         [](WalletDatabase& db, const uint256&) { EXPECT_TRUE(db.NewBatch()->DeleteKey(DataStream{Ser(DBKeys::FLAGS)})); },
         DBErrors::CORRUPTED, nullptr},
        {"a repeated master key id", true,
         [](WalletDatabase& db, const uint256&) {
             CMasterKey mkey;
             Put(db, Ser(DBKeys::MASTER_KEY, uint32_t{1}), Ser(mkey));
             // The same id under a key with one byte more; a second write under the same key would
             // only replace the first record.
             Put(db, Ser(DBKeys::MASTER_KEY, uint32_t{1}, uint8_t{0}), Ser(mkey));
         },
         DBErrors::CORRUPTED, nullptr},
        {"a transaction under another txid", true,
         [](WalletDatabase& db, const uint256&) {
             // The record decodes, but the transaction in it does not hash to the txid in its key.
             // It can be fetched again from the chain, so the load asks for a rescan instead of
             // reporting corruption.
             Put(db, Ser(DBKeys::TX, uint256::ONE), Ser(CWalletTx{SpendOf(1), TxStateInactive{}}));
         },
         DBErrors::RESCAN_REQUIRED, [](CWallet& w) { EXPECT_TRUE(w.mapWallet.empty()) << "the mis-keyed record is dropped"; }},
        {"an undecodable next order position", true,
         [](WalletDatabase& db, const uint256&) { Put(db, Ser(DBKeys::ORDERPOSNEXT), Bytes{1, 2, 3}); },
         DBErrors::RECOVERABLE_ERROR, nullptr},
        // A record that alone loads with a warning does not spare the file
        // the checks that follow the records.
        {"a missing descriptor key beside a next order position of 9 bytes", true,
         [](WalletDatabase& db, const uint256& id) {
             DeleteRecordsOf(db, DBKeys::WALLETDESCRIPTORKEY, id);
             // On its own this gives RECOVERABLE_ERROR. The missing key is the worse of the two
             // faults, and the worse one must be reported.
             Put(db, Ser(DBKeys::ORDERPOSNEXT), Bytes(9, 1));
         },
         DBErrors::CORRUPTED, nullptr},
        {"a missing descriptor key beside a transaction under another txid", true,
         [](WalletDatabase& db, const uint256& id) {
             DeleteRecordsOf(db, DBKeys::WALLETDESCRIPTORKEY, id);
             // On its own this gives RESCAN_REQUIRED, which likewise must not hide the missing
             // key.
             Put(db, Ser(DBKeys::TX, uint256::ONE), Ser(CWalletTx{SpendOf(1), TxStateInactive{}}));
         },
         DBErrors::CORRUPTED, nullptr},
        {"old descriptor caches beside an undecodable next order position", true,
         [](WalletDatabase& db, const uint256&) {
             Put(db, Ser(DBKeys::FLAGS), Ser(WALLET_FLAG_DESCRIPTORS));
             EXPECT_TRUE(WalletBatch{db}.EraseRecordTypes({DBKeys::WALLETDESCRIPTORLHCACHE}));
             // The damaged position gives a warning only, so the upgrade of the caches still has
             // to run; the check looks for the new flag and for one rebuilt record in each of the
             // two managers.
             Put(db, Ser(DBKeys::ORDERPOSNEXT), Bytes{1, 2, 3});
         },
         DBErrors::RECOVERABLE_ERROR,
         [](CWallet& w) {
             EXPECT_TRUE(w.IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
             EXPECT_EQ(KeysOf(w.Database(), DBKeys::WALLETDESCRIPTORLHCACHE).size(), 2u);
         }},
        // The next position is taken by adding 1.
        {"a next order position at its maximum", true,
         [](WalletDatabase& db, const uint256&) {
             // It decodes without error, but taking the next position from it would overflow, so
             // the value itself is refused.
             Put(db, Ser(DBKeys::ORDERPOSNEXT), Ser(std::numeric_limits<int64_t>::max()));
         },
         DBErrors::CORRUPTED, nullptr},
        {"a negative next order position", true,
         [](WalletDatabase& db, const uint256&) { Put(db, Ser(DBKeys::ORDERPOSNEXT), Ser(int64_t{-1})); },
         DBErrors::CORRUPTED, nullptr},
        {"a truncated address label", true,
         [](WalletDatabase& db, const uint256&) { Put(db, Ser(DBKeys::NAME, std::string{"bcrt1q"}), Bytes{}); },
         DBErrors::CORRUPTED, nullptr},
        {"a nonstandard purpose", true,
         [](WalletDatabase& db, const uint256&) {
             const std::string address{FormatAddress(PKHash{test::KeyFromByte(3).DerivePubKey()})};
             Put(db, Ser(DBKeys::NAME, address), Ser(std::string{"carol"}));
             // A purpose that is none of the known ones is dropped while the label beside it is
             // kept, and so is the "destdata" entry below, which is neither a used mark nor a
             // request.
             Put(db, Ser(DBKeys::PURPOSE, address), Ser(std::string{"gift"}));
             Put(db, Ser(DBKeys::DESTDATA, address, std::string{"other"}), Ser(std::string{"x"}));
         },
         DBErrors::LOADED,
         [](CWallet& w) {
             const std::string address{FormatAddress(PKHash{test::KeyFromByte(3).DerivePubKey()})};
             // Searched by its text, as that is the form in which the record named the address.
             const auto it{std::find_if(w.m_address_book.begin(), w.m_address_book.end(),
                                        [&](const auto& e) { return FormatAddress(e.first) == address; })};
             ASSERT_NE(it, w.m_address_book.end());
             const AddressBookEntry& entry{it->second};
             EXPECT_EQ(entry.label, "carol");
             EXPECT_FALSE(entry.purpose);
             EXPECT_FALSE(entry.used);
             EXPECT_TRUE(entry.requests.empty());
         }},
        {"an old version, an unordered transaction and an orphaned coinbase", true,
         [](WalletDatabase& db, const uint256&) {
             Put(db, Ser(DBKeys::VERSION), Ser(int32_t{200000}));
             // The record is stored as inactive and without an order position; both are put right
             // while loading.
             const CWalletTx coinbase{SpendOf(5, /*coinbase=*/true), TxStateInactive{}};
             Put(db, Ser(DBKeys::TX, coinbase.GetHash().ToUint256()), Ser(coinbase));
         },
         DBErrors::LOADED,
         [](CWallet& w) {
             EXPECT_EQ(Get(w.Database(), Ser(DBKeys::VERSION)), Ser(int32_t{310112}));
             ASSERT_EQ(w.mapWallet.size(), 1u);
             const CWalletTx& wtx{w.mapWallet.begin()->second};
             EXPECT_TRUE(wtx.isAbandoned());
             EXPECT_EQ(wtx.order_pos, 0);
             // The transaction took position 0, so the next is 1, and that has to be in the file
             // too or the next start would hand out 0 again.
             EXPECT_EQ(Get(w.Database(), Ser(DBKeys::ORDERPOSNEXT)), Ser(int64_t{1}));
             // Read back from the file, since the mark in memory alone would be lost with the
             // wallet.
             DataStream stored{*Get(w.Database(), Ser(DBKeys::TX, wtx.GetHash().ToUint256()))};
             CWalletTx read;
             stored >> read;
             EXPECT_TRUE(read.isAbandoned());
         }},
        {"descriptor caches from before last hardened keys were kept", true,
         [](WalletDatabase& db, const uint256&) {
             Put(db, Ser(DBKeys::FLAGS), Ser(WALLET_FLAG_DESCRIPTORS));
             // Takes the file back to the older form: no flag for the last hardened keys and no
             // records of them. The check expects both to return, in memory and in the file.
             EXPECT_TRUE(WalletBatch{db}.EraseRecordTypes({DBKeys::WALLETDESCRIPTORLHCACHE}));
         },
         DBErrors::LOADED,
         [](CWallet& w) {
             EXPECT_TRUE(w.IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
             EXPECT_EQ(Get(w.Database(), Ser(DBKeys::FLAGS)),
                       Ser(uint64_t{WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED}));
             EXPECT_EQ(KeysOf(w.Database(), DBKeys::WALLETDESCRIPTORLHCACHE).size(), 2u);
         }},
    };

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        SCOPED_TRACE(c.name);
        // The position in the list names the file, so no case sees what another has written.
        const std::string name{"case" + std::to_string(i)};
        uint256 id;
        if (c.base_wallet) {
            auto w{NewDescriptorWallet(name, {OutputType::BECH32})};
            // The wallet ends with this block, so the file is closed before the case changes it.
            // The id says which of the two descriptors the case is about.
            id = w->ActiveScriptPubKeyManFor(OutputType::BECH32, false)->ManagerId();
        }
        {
            // The database has a block of its own for the same reason: the changes are finished
            // and the file is closed when Reload opens it.
            auto db{OpenDatabase(name)};
            c.craft(*db, id);
        }
        auto w{Reload(name, c.expected)};
        if (c.check) c.check(*w);
    }
}

namespace {

//! A wallet's transaction indexes as text: the order index in its order,
//! the spenders of each outpoint, the owned outputs, and each record's
//! position, state and metadata; names stand for the txids.
struct TxIndexes {
    std::vector<std::string> order;
    // A multiset, because one outpoint can have several spenders when transactions conflict.
    std::map<std::string, std::multiset<std::string>> spenders;
    std::set<std::string> own_outputs;
    std::map<std::string, std::string> records;
    bool operator==(const TxIndexes&) const = default;
};

// Found by GoogleTest through the argument's namespace, so a failed comparison prints lines that
// can be read side by side instead of raw bytes.
void PrintTo(const TxIndexes& x, std::ostream* os)
{
    for (const std::string& name : x.order) *os << "order " << name << "\n";
    for (const auto& [outpoint, names] : x.spenders) {
        for (const std::string& name : names) *os << "spent " << outpoint << " by " << name << "\n";
    }
    for (const std::string& outpoint : x.own_outputs) *os << "own " << outpoint << "\n";
    for (const auto& [name, text] : x.records) *os << "record " << name << " " << text << "\n";
}

TxIndexes IndexesOf(const CWallet& w, const std::map<Txid, std::string>& names)
{
    MutexLockScope lock{w.cs_wallet};
    const auto name{[&](const Txid& txid) {
        const auto it{names.find(txid)};
        // A txid without a name is written in hex, so an empty map of names is allowed and a
        // transaction that should not be there is still shown.
        return it == names.end() ? txid.ToHexString() : it->second;
    }};
    const auto point{[&](const COutPoint& o) { return name(o.hash) + ":" + std::to_string(o.n); }};
    TxIndexes x;
    for (const auto& [pos, wtx] : w.m_tx_order) x.order.push_back(name(wtx->GetHash()));
    for (const auto& [outpoint, txid] : w.m_outpoint_spenders) x.spenders[point(outpoint)].insert(name(txid));
    for (const auto& [outpoint, owned] : w.m_own_outputs) {
        // Compares addresses: an owned output must refer to the wallet's own record, not to a copy
        // or to a record already dropped.
        EXPECT_EQ(&owned.wtx, &w.mapWallet.at(outpoint.hash));
        x.own_outputs.insert(point(outpoint));
    }
    for (const auto& [txid, wtx] : w.mapWallet) {
        // Each record's handle is its own entry of the order index.
        EXPECT_TRUE(wtx.ordered_entry && (*wtx.ordered_entry)->second == &wtx) << name(txid);
        // The position leads the text, and the first test below relies on that when it replaces
        // only what comes before the first space.
        std::string text{std::to_string(wtx.order_pos) + " " + TxStateText(wtx.m_state) + " smart " +
                         std::to_string(wtx.time_smart)};
        for (const auto& [k, v] : wtx.mapValue) text += " " + k + "=" + v;
        for (const auto& [k, v] : wtx.vOrderForm) text += " form " + k + "=" + v;
        x.records[name(txid)] = text;
    }
    return x;
}

} // namespace

// Transaction records with spends between them, a block-conflicted parent,
// two spends of one outpoint that differ only in their signatures, two
// records sharing an order position and one without a position load into
// the indexes they describe; a record under another txid is dropped, and a
// damaged record ends the load with the records read before it indexed.
TEST_F(LoadRecordsTest, TxRecordsBuildTheirIndexes)
{
    // An output of a transaction that the wallet does not hold. The byte 0xee keeps these txids
    // apart from the block hashes below; foreign(1) is printed as "f1:1".
    const auto foreign{[](uint8_t n) {
        uint256 prev;
        prev.data()[0] = n;
        prev.data()[1] = 0xee;
        return COutPoint{Txid::FromUint256(prev), n};
    }};
    const auto tx{[](std::vector<COutPoint> ins, std::vector<CTxOut> outs, uint8_t sig = 0) {
        CMutableTransaction mtx;
        mtx.version = 2;
        for (const COutPoint& in : ins) mtx.vin.emplace_back(in);
        // The script is part of what is hashed, so two transactions that differ only in sig have
        // different txids, as two signatures of one payment would. With 0 the script stays empty.
        if (sig) mtx.vin[0].scriptSig = CScript() << sig;
        mtx.vout = std::move(outs);
        return MakeTransactionRef(std::move(mtx));
    }};
    uint256 conflict_block, confirm_block;
    conflict_block.data()[0] = 7;
    confirm_block.data()[0] = 9;

    CScript mine;
    {
        auto w{NewDescriptorWallet("base", {OutputType::BECH32})};
        MutexLockScope lock{w->cs_wallet};
        // A script of the base wallet. The files of all three parts are copies of that wallet's
        // file, so the script is theirs as well.
        mine = ScriptForDestination(*w->NewReceiveDestination(OutputType::BECH32, ""));
    }
    const CScript other{CScript() << OP_TRUE};
    const CTransactionRef a{tx({foreign(1)}, {CTxOut{5000, mine}, CTxOut{100, other}})};
    const CTransactionRef b{tx({COutPoint{a->GetHash(), 0}}, {CTxOut{4000, mine}})};
    const CTransactionRef c{tx({COutPoint{b->GetHash(), 0}}, {CTxOut{3000, mine}})};
    // d1 and d2 spend the same output of a, which goes to a script that is not the wallet's, and
    // pay the same script and amount, so they count as two versions of one payment.
    const CTransactionRef d1{tx({COutPoint{a->GetHash(), 1}}, {CTxOut{90, mine}}, 1)};
    const CTransactionRef d2{tx({COutPoint{a->GetHash(), 1}}, {CTxOut{90, mine}}, 2)};
    const CTransactionRef e{tx({foreign(2)}, {CTxOut{7, other}})};
    const CTransactionRef u{tx({foreign(3)}, {CTxOut{8, mine}})};
    struct Row {
        std::string name;
        CTransactionRef tx;
        TxState state;
        // Positions need not be unique: d1 and e share 3. The value -1 means that the record has
        // none.
        int64_t pos;
        uint32_t received;
        uint32_t smart;
    };
    const std::vector<Row> rows{
        {"a", a, TxStateConfirmed{confirm_block, -1, 3}, 0, 100, 0},
        {"b", b, TxStateBlockConflicted{conflict_block, -1}, 1, 200, 0},
        {"c", c, TxStateInactive{}, 2, 300, 0},
        {"d1", d1, TxStateInactive{}, 3, 400, 410},
        {"e", e, TxStateInactive{}, 3, 450, 0},
        {"d2", d2, TxStateInactive{}, 5, 500, 510},
        {"u", u, TxStateInactive{}, -1, 250, 0},
    };
    std::map<Txid, std::string> names;
    for (const Row& row : rows) names[row.tx->GetHash()] = row.name;
    for (uint8_t n : {1, 2, 3}) names[foreign(n).hash] = "f" + std::to_string(n);
    // The records in the file's order, that is by the bytes of their txids.
    std::vector<const Row*> by_key;
    for (const Row& row : rows) by_key.push_back(&row);
    // The file keeps keys in the order of their raw bytes, so the txids are compared in the same
    // way. The expectations about shared positions and about where a load stops depend on this
    // order.
    std::sort(by_key.begin(), by_key.end(), [](const Row* x, const Row* y) {
        return std::memcmp(x->tx->GetHash().data(), y->tx->GetHash().data(), 32) < 0;
    });

    const auto write_file{[&](const std::string& name) {
        fs::create_directories(Dir(name));
        fs::copy_file(Dir("base") / "wallet.dat", Dir(name) / "wallet.dat");
        auto db{OpenDatabase(name)};
        WalletBatch batch{*db};
        for (const Row& row : rows) {
            CWalletTx wtx{row.tx, row.state};
            wtx.order_pos = row.pos;
            wtx.time_received = row.received;
            wtx.time_smart = row.smart;
            wtx.mapValue["comment"] = row.name;
            wtx.vOrderForm.emplace_back("Message", row.name);
            EXPECT_TRUE(batch.WriteTxRecord(wtx));
        }
        // One past the highest position, 5, and so the position that is taken next.
        EXPECT_TRUE(batch.WriteOrderPosNext(6));
        EXPECT_TRUE(batch.WriteLockedOutpointRecord(COutPoint{a->GetHash(), 0}));
    }};

    const std::string conflicted{"BlockConflicted (block=" + conflict_block.ToHexString() + ", height=-1)"};
    const std::string confirmed{"Confirmed (block=" + confirm_block.ToHexString() + ", height=-1, index=3)"};
    const std::string inactive{"Inactive (abandoned=0)"};
    TxIndexes expected;
    // All spends are listed, whether or not the spent output is in the wallet, so "f1:1" appears
    // beside "a:0".
    expected.spenders = {{"f1:1", {"a"}}, {"a:0", {"b"}}, {"b:0", {"c"}}, {"a:1", {"d1", "d2"}},
                         {"f2:2", {"e"}}, {"f3:3", {"u"}}};
    // Outputs to the wallet's own script. Missing are a:1 and e:0, which pay to the other script.
    expected.own_outputs = {"a:0", "b:0", "c:0", "d1:0", "d2:0", "u:0"};
    // The later conflicting spend takes the older one's metadata; the child
    // of the conflicted parent stays as stored before the wallet knows its
    // height.
    expected.records = {
        {"a", "0 " + confirmed + " smart 0 comment=a form Message=a"},
        {"b", "1 " + conflicted + " smart 0 comment=b form Message=b"},
        {"c", "2 " + inactive + " smart 0 comment=c form Message=c"},
        {"d1", "3 " + inactive + " smart 410 comment=d1 form Message=d1"},
        {"e", "3 " + inactive + " smart 0 comment=e form Message=e"},
        {"d2", "5 " + inactive + " smart 410 comment=d1 form Message=d1"},
        {"u", "-1 " + inactive + " smart 0 comment=u form Message=u"},
    };

    {
        SCOPED_TRACE("all records sound, one without a position");
        write_file("sound");
        auto w{Reload("sound", DBErrors::LOADED)};
        // Renumbered by receive time around the record that had no position.
        TxIndexes renumbered{expected};
        // By receive time u (250) falls between b (200) and c (300). It takes position 2, right
        // after b, and the records from 2 on move up by one: c from 2 to 3, d1 and e from 3 to 4,
        // d2 from 5 to 6.
        renumbered.order = {"a", "b", "u", "c", "d1", "e", "d2"};
        for (auto& [name, pos] : std::map<std::string, std::string>{{"u", "2"}, {"c", "3"}, {"d1", "4"}, {"e", "4"}, {"d2", "6"}}) {
            std::string& text{renumbered.records[name]};
            // Replaces the number before the first space and keeps the state and metadata, which
            // the renumbering must not touch.
            text = pos + text.substr(text.find(' '));
        }
        EXPECT_EQ(IndexesOf(*w, names), renumbered);
        // It was stored as 6 and moves up with the others, since d2 now has 6.
        EXPECT_EQ(w->m_next_order_pos, 7);
        EXPECT_TRUE(w->IsOutpointLocked(COutPoint{a->GetHash(), 0}));
    }
    {
        SCOPED_TRACE("a record under another txid");
        write_file("miskeyed");
        uint256 wrong;
        wrong.data()[0] = 0x55;
        // The record is whole but filed under a txid that is not its own. The database is a
        // temporary, so the file is closed again at the end of this statement.
        Put(*OpenDatabase("miskeyed"), Ser(DBKeys::TX, wrong), Ser(CWalletTx{tx({foreign(9)}, {CTxOut{1, mine}}), TxStateInactive{}}));
        auto w{Reload("miskeyed", DBErrors::RESCAN_REQUIRED)};
        // Nothing is renumbered after a fault; records sharing a position
        // keep the file's order.
        TxIndexes as_stored{expected};
        // The record u keeps its position of -1 and therefore comes first. After c come the
        // records at 3, in the order of their keys, and then d2 at 5.
        as_stored.order = {"u", "a", "b", "c"};
        for (const Row* row : by_key) {
            if (row->pos == 3) as_stored.order.push_back(row->name);
        }
        as_stored.order.push_back("d2");
        EXPECT_EQ(IndexesOf(*w, names), as_stored);
        EXPECT_FALSE(w->mapWallet.contains(Txid::FromUint256(wrong)));
    }
    {
        SCOPED_TRACE("a damaged record in the middle of the file");
        write_file("damaged");
        uint256 damaged{by_key[3]->tx->GetHash().ToUint256()};
        // Flipping the last bit of the last byte gives a key right beside that of the fourth
        // record. Whether it falls just before or just after depends on that bit, so read_before
        // is worked out by comparing bytes and not by counting.
        damaged.data()[31] ^= 1;
        {
            auto db{OpenDatabase("damaged")};
            Bytes value{*Get(*db, Ser(DBKeys::TX, by_key[3]->tx->GetHash().ToUint256()))};
            // Half of a record that itself decodes, so reading starts well and runs out of data.
            value.resize(value.size() / 2);
            Put(*db, Ser(DBKeys::TX, damaged), value);
        }
        const std::string log{test::LogOfChild(m_dir.path() / "damaged.log", false, [&] {
            auto w{OpenWallet("damaged")};
            // This runs in a child process, whose failed expectations would not reach the test, so
            // a wrong result is told by the exit status.
            if (Load(*w) != DBErrors::CORRUPTED) std::_Exit(4);
        })};
        EXPECT_NE(log.find("end of data"), std::string::npos) << log;
        auto w{Reload("damaged", DBErrors::CORRUPTED)};
        std::set<std::string> read_before;
        for (const Row* row : by_key) {
            if (std::memcmp(row->tx->GetHash().data(), damaged.data(), 32) < 0) read_before.insert(row->name);
        }
        const TxIndexes loaded{IndexesOf(*w, names)};
        std::set<std::string> in_map;
        for (const auto& [name, text] : loaded.records) in_map.insert(name);
        EXPECT_EQ(in_map, read_before);
        // The map and the order index must agree, so a record whose reading failed may not stay in
        // one of them.
        EXPECT_EQ(loaded.order.size(), read_before.size());
        for (const auto& [outpoint, spent_by] : loaded.spenders) {
            // An entry by a record that was not read would point to a transaction the wallet does
            // not hold.
            for (const std::string& name : spent_by) EXPECT_TRUE(read_before.contains(name)) << name;
        }
        EXPECT_FALSE(w->mapWallet.contains(Txid::FromUint256(damaged))) << "the half-read record is not left behind";
    }
}

namespace {

//! Loads w's records pass by pass, each "tx" record read and inserted on its
//! own: the reference for the load that reads them ahead.
DBErrors LoadRecordByRecord(CWallet& w)
{
    // Held through all the passes, which work on the wallet's members directly.
    MutexLockScope lock{w.cs_wallet};
    const auto batch{w.Database().NewBatch()};
    uint64_t flags{0};
    EXPECT_TRUE(batch->ReadValue(DBKeys::FLAGS, flags));
    EXPECT_TRUE(w.AdoptStoredFlags(flags));
    // The descriptors come first, since the passes for active managers and decryption keys refer
    // to the managers made here.
    DBErrors result{LoadDescriptorWalletRecords(w, *batch, WALLET_CLIENT_VERSION)};
    bool any_unordered{false};
    try {
        // WorseOf keeps the gravest result so far, so a later pass that goes well cannot wipe out
        // an earlier fault.
        result = WorseOf(result, LoadAddressBookRecords(w, *batch));
        result = WorseOf(result, LoadActiveSPKMs(w, *batch));
        result = WorseOf(result, LoadDecryptionKeys(w, *batch));
        // The flag for records without a position is not used here, as all records of the test
        // that calls this carry one.
        result = WorseOf(result, LoadTxRecords(w, *batch, any_unordered));
    } catch (const std::runtime_error& e) {
        // The log of this load is compared line by line with that of the real one, so the error
        // has to be logged here too.
        w.WalletLogPrintf("%s\n", e.what());
        result = DBErrors::CORRUPTED;
    }
    return result;
}

//! The lines of log from the last descriptor summary on: those of the last
//! load (the child's log begins with what its parent had logged).
std::string FromDescriptorLine(const std::string& log)
{
    const size_t at{log.rfind("Descriptors: ")};
    // With no line break before the match, rfind gives npos, and adding 1 wraps it to 0, so the
    // text is then returned from its start.
    return at == std::string::npos ? log : log.substr(log.rfind('\n', at) + 1);
}

} // namespace

// Hundreds of "tx" records, more than one thread decodes, load into the same
// map, indexes, owned outputs and birth time, with the same results and log
// lines, as when each record is read and inserted on its own; also when
// records in the middle hold another transaction than their key, repeat a
// txid, or cannot be decoded.
TEST_F(LoadRecordsTest, TxRecordsReadAheadLoadAsOneByOne)
{
    std::vector<CScript> mine;
    {
        auto w{NewDescriptorWallet("base", {OutputType::BECH32, OutputType::BECH32M})};
        MutexLockScope lock{w->cs_wallet};
        for (OutputType type : {OutputType::BECH32, OutputType::BECH32M, OutputType::BECH32}) {
            mine.push_back(ScriptForDestination(*w->NewReceiveDestination(type, "")));
        }
    }
    const CScript other{CScript() << OP_TRUE};
    uint256 block;
    block.data()[0] = 3;
    // Chains of spends that cross the file's order, outputs ours and not,
    // shared positions and a few states.
    std::vector<CWalletTx> records;
    // Enough records to span several chunks of the read-ahead. They form chains of three: 1 spends
    // 0, 2 spends 1, and 3 starts anew from an outside output.
    for (uint32_t i = 0; i < 900; ++i) {
        CMutableTransaction mtx;
        mtx.version = 2;
        if (i % 3 != 0 && !records.empty()) {
            mtx.vin.emplace_back(COutPoint{records.back().GetHash(), 0});
        } else {
            uint256 prev;
            // The number fills the first four bytes, which keeps the outside txids distinct for
            // all 900 records, where a single byte would repeat after 256.
            std::memcpy(prev.data(), &i, sizeof(i));
            prev.data()[31] = 0xee;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), i});
        }
        // One record in four pays its first output elsewhere and one in five gets a second output
        // of ours. Record 7 thus owns nothing, record 5 owns both of its outputs.
        mtx.vout.emplace_back(1000 + i, i % 4 == 3 ? other : mine[i % mine.size()]);
        mtx.vout.emplace_back(7, i % 5 == 0 ? mine[0] : other);
        // The tests run in this order: 77 divides by both 7 and 11 and is confirmed, 143 divides
        // by 11 and 13 and is conflicted but not abandoned, and 13 is inactive and abandoned.
        const TxState state{i % 7 == 0   ? TxState{TxStateConfirmed{block, -1, static_cast<int>(i)}}
                            : i % 11 == 0 ? TxState{TxStateBlockConflicted{block, -1}}
                                          : TxState{TxStateInactive{.abandoned = i % 13 == 0}}};
        // The reference lasts only until the next record is added, as the vector may then move its
        // contents; it is not used beyond this pass of the loop.
        CWalletTx& wtx{records.emplace_back(MakeTransactionRef(std::move(mtx)), state)};
        // Neighbours share a position, 0 and 1 both having 0, so the order index depends on the
        // order of insertion as well. The two loads agree only if they insert in the same order.
        wtx.order_pos = i / 2;
        wtx.time_received = 1700000000 + i;
        wtx.time_smart = i % 2 ? 1700000000 + i : 0;
        wtx.mapValue["comment"] = std::to_string(i);
    }
    const auto key_after{[](const uint256& txid) {
        // A zero byte added to a key gives the smallest key above it, so this record comes right
        // after the sound one of the same txid.
        Bytes key{Ser(DBKeys::TX, txid)};
        key.push_back(0);
        return key;
    }};
    struct Case {
        std::string name;
        std::function<void(WalletDatabase& db)> craft;
        DBErrors expected;
    };
    const std::vector<Case> cases{
        {"sound records", [](WalletDatabase&) {}, DBErrors::LOADED},
        {"another transaction under a txid, and a txid twice", [&](WalletDatabase& db) {
             uint256 wrong{records[400].GetHash().ToUint256()};
             // The last bit decides, so the wrong key lies beside that of record 400, and the
             // fault falls among sound records.
             wrong.data()[31] ^= 1;
             Put(db, Ser(DBKeys::TX, wrong), Ser(records[401]));
             // A key with a byte past the txid names the same txid again.
             Put(db, key_after(records[500].GetHash().ToUint256()), Ser(records[501]));
             // The txid is already loaded when this is reached, and the value cannot be decoded
             // either; both ways of loading must come to the same verdict.
             Put(db, key_after(records[600].GetHash().ToUint256()), Bytes{1, 2, 3});
         },
         DBErrors::CORRUPTED},
        {"an undecodable record in the middle", [&](WalletDatabase& db) {
             uint256 damaged{records[450].GetHash().ToUint256()};
             damaged.data()[31] ^= 1;
             Bytes value{Ser(records[450])};
             // The loss is at the end, so the transaction itself may decode before the missing
             // bytes are noticed.
             value.resize(value.size() - 9);
             Put(db, Ser(DBKeys::TX, damaged), value);
         },
         DBErrors::CORRUPTED},
        {"a key too short for a txid", [](WalletDatabase& db) { Put(db, Ser(DBKeys::TX, uint64_t{7}), Bytes{0}); },
         DBErrors::CORRUPTED},
        {"bytes past a record's key and past another's value", [&](WalletDatabase& db) {
             WalletBatch batch{db};
             // The sound key is removed first, so this transaction is found only under the key
             // that is too long and the key is its one fault.
             EXPECT_TRUE(batch.EraseTxRecord(records[100].GetHash().ToUint256()));
             Put(db, key_after(records[100].GetHash().ToUint256()), Ser(records[100]));
             Bytes value{Ser(records[200])};
             value.push_back(0);
             Put(db, Ser(DBKeys::TX, records[200].GetHash().ToUint256()), value);
         },
         DBErrors::CORRUPTED},
        {"records rewritten and erased, the table's order far from the keys'", [&](WalletDatabase& db) {
             // A rewrite moves the record to the table's end; the txids
             // descending make the table's order the keys' reverse.
             std::vector<const CWalletTx*> sorted;
             // Pointers into records are good here, since nothing is added to the vector any more.
             for (const CWalletTx& wtx : records) sorted.push_back(&wtx);
             std::sort(sorted.begin(), sorted.end(), [](const CWalletTx* a, const CWalletTx* b) { return b->GetHash() < a->GetHash(); });
             WalletBatch batch{db};
             for (size_t i = 0; i < sorted.size(); ++i) {
                 // A third of the records is erased and later written anew, another third
                 // (remainder 2) is written over while present, and the rest stays. That mixes the
                 // ways in which a table can come to its order.
                 if (i % 3 == 0) {
                     EXPECT_TRUE(batch.EraseTxRecord(sorted[i]->GetHash().ToUint256()));
                 }
             }
             for (size_t i = 0; i < sorted.size(); ++i) {
                 if (i % 3 != 1) {
                     EXPECT_TRUE(batch.WriteTxRecord(*sorted[i]));
                 }
             }
             // Damaged keys of other lengths among them: a short one, and
             // one past a txid that the sound record of the txid precedes.
             Put(db, key_after(records[20].GetHash().ToUint256()), Ser(records[21]));
             Bytes shorter{Ser(DBKeys::TX, records[30].GetHash().ToUint256())};
             shorter.resize(shorter.size() - 1);
             Put(db, shorter, Ser(records[30]));
         },
         DBErrors::CORRUPTED},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        SCOPED_TRACE(c.name);
        const std::string name{"ahead" + std::to_string(i)};
        fs::create_directories(Dir(name));
        fs::copy_file(Dir("base") / "wallet.dat", Dir(name) / "wallet.dat");
        {
            auto db{OpenDatabase(name)};
            WalletBatch batch{*db};
            // All 900 records are written before the case makes its change, so a case can replace
            // or remove any of them.
            for (const CWalletTx& wtx : records) EXPECT_TRUE(batch.WriteTxRecord(wtx));
            c.craft(*db);
        }
        // The same file both ways, one after the other, so that the log
        // lines name the same wallet.
        struct Loaded {
            DBErrors result;
            TxIndexes indexes;
            std::string snapshot;
            int64_t birthtime;
            size_t tx_count;
        };
        // Each call makes a fresh wallet from the file and closes it on return. All that is
        // compared is copied out first.
        const auto load{[&](const std::function<DBErrors(CWallet&)>& how) {
            auto w{OpenWallet(name)};
            const DBErrors result{how(*w)};
            // No names are given, so the txids appear in hex.
            return Loaded{result, IndexesOf(*w, {}), Snapshot(*w), w->m_birthtime, w->mapWallet.size()};
        }};
        const Loaded ahead{load(Load)};
        const Loaded one_by_one{load(LoadRecordByRecord)};
        EXPECT_EQ(ahead.result, c.expected);
        EXPECT_EQ(one_by_one.result, c.expected);
        EXPECT_EQ(ahead.indexes, one_by_one.indexes);
        EXPECT_EQ(ahead.snapshot, one_by_one.snapshot);
        EXPECT_EQ(ahead.birthtime, one_by_one.birthtime);
        // After a fault the number of records depends on where it lies; there the comparison with
        // the other load is the check.
        if (c.expected == DBErrors::LOADED) {
            EXPECT_EQ(ahead.tx_count, records.size());
        }

        // The load is run again in a child process, so that its log can be caught by itself.
        const std::string ahead_log{test::LogOfChild(Dir(name) / "ahead.log", false, [&] { load(Load); })};
        const std::string one_by_one_log{
            test::LogOfChild(Dir(name) / "one_by_one.log", false, [&] { load(LoadRecordByRecord); })};
        EXPECT_EQ(FromDescriptorLine(ahead_log), FromDescriptorLine(one_by_one_log));

        // A walk in the table's order that fails, past a few chunks or at
        // once, leaves the records to the walk in key order.
        using Walk = test::RefusingDatabase::Faults::Walk;
        // The walk fails without a cursor, at its first step, after 700 records, or by yielding a
        // record of another kind after 300. The later failures come when part of the records has
        // already been read, and that part must not count twice.
        for (const auto& [walk, records_first] : {std::pair{Walk::NO_CURSOR, 0}, {Walk::FAILS_STEP, 0}, {Walk::FAILS_STEP, 700},
                                                   {Walk::FOREIGN_RECORD, 300}}) {
            SCOPED_TRACE(testing::Message() << "unordered walk " << static_cast<int>(walk) << " after " << records_first);
            const auto load_faulty{[&] {
                auto db{std::make_unique<test::RefusingDatabase>(Dir(name))};
                // The faults are set before the wallet takes the database over, after which the
                // pointer here is empty.
                db->faults->unordered_walk = walk;
                db->faults->unordered_records = records_first;
                auto w{std::make_unique<CWallet>(nullptr, name, std::move(db))};
                // Has to equal the value in OpenWallet, or the snapshots would differ in their
                // ranges and scripts.
                w->m_lookahead_size = 3;
                const DBErrors result{Load(*w)};
                return Loaded{result, IndexesOf(*w, {}), Snapshot(*w), w->m_birthtime, w->mapWallet.size()};
            }};
            const Loaded faulty{load_faulty()};
            EXPECT_EQ(faulty.result, c.expected);
            EXPECT_EQ(faulty.indexes, one_by_one.indexes);
            EXPECT_EQ(faulty.snapshot, one_by_one.snapshot);
            // The log must match as well, so a failed walk may not leave lines of its own after
            // the descriptor summary.
            const std::string faulty_log{test::LogOfChild(Dir(name) / "faulty.log", false, [&] { load_faulty(); })};
            EXPECT_EQ(FromDescriptorLine(faulty_log), FromDescriptorLine(one_by_one_log));
        }
    }
}

// A record whose key or value holds bytes past its fields is another record
// than the one written: a key with a byte added repeats one, whatever it
// holds. Only the locked coin's marker value is not read, and a damaged
// next order position stays recoverable.
TEST_F(LoadRecordsTest, BytesPastARecordsFieldsDamageIt)
{
    const std::string address{FormatAddress(PKHash{test::KeyFromByte(3).DerivePubKey()})};
    const CWalletTx wtx{SpendOf(1), TxStateInactive{}};
    {
        auto w{NewDescriptorWallet("base", {OutputType::BECH32})};
        // Adds a sound record for the kinds that the base wallet lacks, since each case below
        // needs a record to damage.
        WalletDatabase& db{w->Database()};
        Put(db, Ser(DBKeys::NAME, address), Ser(std::string{"carol"}));
        Put(db, Ser(DBKeys::PURPOSE, address), Ser(std::string{"send"}));
        Put(db, Ser(DBKeys::DESTDATA, address, std::string{"used"}), Ser(std::string{"1"}));
        Put(db, Ser(DBKeys::LOCKED_UTXO, wtx.GetHash().ToUint256(), uint32_t{0}), Ser(uint8_t{'1'}));
        Put(db, Ser(DBKeys::TX, wtx.GetHash().ToUint256()), Ser(wtx));
        Put(db, Ser(DBKeys::ORDERPOSNEXT), Ser(int64_t{1}));
        Put(db, Ser(DBKeys::MASTER_KEY, uint32_t{1}), Ser(CMasterKey{}));
    }
    // The undamaged file has to load cleanly, or the failures below would not show that the added
    // byte caused them.
    Reload("base", DBErrors::LOADED);
    struct Case {
        std::string type;
        //! The first key of the type this long, with two more bytes added,
        //! or the first of any length.
        size_t key_size;
        bool in_key;
        DBErrors expected;
    };
    // A cache record for a parent key has one index after the id and one for a derived key has
    // two, so the length of the key is what tells them apart.
    const size_t parent_key_size{Ser(DBKeys::WALLETDESCRIPTORCACHE, uint256{}, uint32_t{0}).size()};
    std::vector<Case> cases;
    for (const std::string* type : {&DBKeys::WALLETDESCRIPTOR, &DBKeys::WALLETDESCRIPTORCACHE, &DBKeys::WALLETDESCRIPTORLHCACHE,
                                    &DBKeys::WALLETDESCRIPTORKEY, &DBKeys::ACTIVEEXTERNALSPK, &DBKeys::NAME, &DBKeys::PURPOSE,
                                    &DBKeys::DESTDATA, &DBKeys::TX, &DBKeys::MASTER_KEY}) {
        // Each of these ten kinds is tried with the byte on the key and with the byte on the
        // value.
        for (bool in_key : {true, false}) cases.push_back({*type, 0, in_key, DBErrors::CORRUPTED});
    }
    // Three bytes past a parent key's index are no derivation index.
    cases.push_back({DBKeys::WALLETDESCRIPTORCACHE, parent_key_size, true, DBErrors::CORRUPTED});
    cases.push_back({DBKeys::LOCKED_UTXO, 0, true, DBErrors::CORRUPTED});
    // The coin is named by the key alone, so a longer value changes nothing, while the same byte
    // on the key above is corruption.
    cases.push_back({DBKeys::LOCKED_UTXO, 0, false, DBErrors::LOADED});
    cases.push_back({DBKeys::FLAGS, 0, false, DBErrors::CORRUPTED});
    cases.push_back({DBKeys::ORDERPOSNEXT, 0, true, DBErrors::RECOVERABLE_ERROR});
    cases.push_back({DBKeys::ORDERPOSNEXT, 0, false, DBErrors::RECOVERABLE_ERROR});

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        SCOPED_TRACE(c.type + (c.key_size ? " of key size " + std::to_string(c.key_size) : "") +
                     (c.in_key ? ": a byte past the key" : ": a byte past the value"));
        const std::string name{"past" + std::to_string(i)};
        fs::create_directories(Dir(name));
        fs::copy_file(Dir("base") / "wallet.dat", Dir(name) / "wallet.dat");
        {
            auto db{OpenDatabase(name)};
            const std::vector<Bytes> keys{KeysOf(*db, c.type)};
            // A size of 0 accepts any key, so the first one of the kind is taken.
            const auto key{std::find_if(keys.begin(), keys.end(), [&](const Bytes& k) { return !c.key_size || k.size() == c.key_size; })};
            ASSERT_NE(key, keys.end());
            Bytes damaged_key{*key};
            Bytes value{*Get(*db, *key)};
            (c.in_key ? damaged_key : value).push_back(0);
            // With the zero byte added above this makes three bytes, one short of the four of a
            // derivation index.
            if (c.key_size) damaged_key.insert(damaged_key.end(), {1, 2});
            // A changed key adds a second record beside the sound one, while a changed value
            // replaces the record.
            Put(*db, damaged_key, value);
        }
        Reload(name, c.expected);
    }
}

// A wallet without private keys has nothing for master keys to protect.
TEST_F(LoadRecordsTest, ExtraneousMasterKeysAreRemoved)
{
    {
        auto db{OpenDatabase("watch")};
        // The file is written without a wallet, since one with private keys disabled would not
        // make these records itself.
        Put(*db, Ser(DBKeys::FLAGS), Ser(uint64_t{WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS}));
        CMasterKey mkey;
        Put(*db, Ser(DBKeys::MASTER_KEY, uint32_t{1}), Ser(mkey));
        // The ids are not consecutive, so a removal that merely counted up from 1 would leave this
        // record.
        Put(*db, Ser(DBKeys::MASTER_KEY, uint32_t{4}), Ser(mkey));
    }
    auto w{Reload("watch", DBErrors::LOADED)};
    EXPECT_FALSE(w->HasMasterKeys());
    // Removed from the file too, or the keys would be back at the next load.
    EXPECT_TRUE(KeysOf(w->Database(), DBKeys::MASTER_KEY).empty());
}

// The summary lines count records over every descriptor and every legacy kind.
TEST_F(LoadRecordsTest, CountLinesSumOverAllDescriptors)
{
    {
        auto w{NewDescriptorWallet("counts", {OutputType::BECH32})};
        // The external manager gets two more keys and the internal one gets one.
        for (auto [internal, extra] : {std::pair{false, 2}, {true, 1}}) {
            auto& spkm{dynamic_cast<DescriptorScriptPubKeyMan&>(*w->ActiveScriptPubKeyManFor(OutputType::BECH32, internal))};
            // The wallet's lock comes first, as on every path into a key manager.
            MutexLockScope wallet_lock{w->cs_wallet};
            MutexLockScope lock{spkm.cs_desc_man};
            for (int k = 0; k < extra; ++k) {
                // The external keys come from the bytes 20 and 22, the internal one from 21, so no
                // key is counted twice by accident.
                const CKey key{test::KeyFromByte(static_cast<unsigned char>(20 + 2 * k + internal))};
                spkm.AddDescriptorKey(key, key.DerivePubKey());
            }
        }
    }
    const std::string log{test::LogOfChild(m_dir.path() / "counts.log", false, [&] {
        auto w{OpenWallet("counts")};
        if (Load(*w) != DBErrors::LOADED) std::_Exit(4);
    })};
    // Each descriptor has its own key and there are three more, 2 + 3 = 5. A line that showed only
    // the last descriptor would give a smaller number.
    EXPECT_NE(log.find("[counts] Descriptors: 2, Descriptor Keys: 5 plaintext, 0 encrypted, 5 total."), std::string::npos)
        << log;
}

using test::BoundAbove;

// A load takes the indexes of all of a wallet's ranges from the bound at
// once, beside those of the wallets already loaded, before it expands any:
// a wallet past it is refused as too large, with nothing loaded and
// nothing held, and loads once the others are gone. What a node tops up
// within the bound loads within it again.
TEST_F(LoadRecordsTest, LoadsTakeAllRangesAtOnceWithinOneBound)
{
    // The returned wallet is dropped at once; only the files are wanted, and the ranges it held
    // are given back.
    NewDescriptorWallet("first", {OUTPUT_TYPES.begin(), OUTPUT_TYPES.end()});
    NewDescriptorWallet("second", {OUTPUT_TYPES.begin(), OUTPUT_TYPES.end()});
    uint64_t indexes{0};
    {
        // The count covers the whole process, so the share of one wallet is measured as a
        // difference.
        const uint64_t before{HeldRangeIndexes()};
        auto w{Reload("first", DBErrors::LOADED)};
        indexes = HeldRangeIndexes() - before;
        ASSERT_EQ(indexes, 8u * 3u) << "eight ranges of the look-ahead";
    }
    // Taken after the wallet above is gone. The tests below must come back to this number, or a
    // load or a refusal has kept indexes.
    const uint64_t held{HeldRangeIndexes()};
    {
        // One index too few for the wallet's 24. Seven of its eight ranges would fit, so an empty
        // wallet shows that the ranges are taken together.
        const BoundAbove bound{indexes - 1};
        auto w{Reload("first", DBErrors::TOO_LARGE)};
        MutexLockScope lock{w->cs_wallet};
        EXPECT_TRUE(w->m_spk_managers.empty());
        EXPECT_TRUE(w->m_script_owner_cache.empty());
        EXPECT_EQ(HeldRangeIndexes(), held);
    }
    {
        // Room for 47 indexes: the first wallet takes 24 and leaves 23, one less than the second
        // needs.
        const BoundAbove bound{2 * indexes - 1};
        auto first{Reload("first", DBErrors::LOADED)};
        Reload("second", DBErrors::TOO_LARGE);
        // The node's own top-ups stop at the same bound: 2 more in each of
        // the eight ranges fit in the 23 indexes left, 1 more in seven of
        // them after that, and the file then holds all 47 and still loads.
        EXPECT_TRUE(first->TopUpActiveKeyPools(5));
        // Fails because the eighth range finds no index left, though the seven before it were
        // extended and keep what they got.
        EXPECT_FALSE(first->TopUpActiveKeyPools(6));
        first.reset();
        // With the first wallet gone the second one fits. It is dropped at the end of the
        // statement, which frees the bound for the 47 indexes of the next line.
        Reload("second", DBErrors::LOADED);
        Reload("first", DBErrors::LOADED);
    }
    EXPECT_EQ(HeldRangeIndexes(), held);
}

// ---- Legacy files ----

namespace {

//! One legacy file's records.
struct LegacyRecords {
    // Sorted by key bytes, and a key added twice keeps the later value only.
    std::map<Bytes, Bytes> records;

    // The value comes first because the key may have any number of parts. Returning the object
    // lets a whole file be written as one expression.
    template <typename... K>
    LegacyRecords& Add(const Bytes& value, const K&... key)
    {
        records[Ser(key...)] = value;
        return *this;
    }
};

// The text of the path is stored as given, so the tests can also write one that does not parse.
KeyMetadata HDMeta(const CKeyID& seed, const std::string& path)
{
    KeyMetadata meta;
    meta.nVersion = KeyMetadata::VERSION_WITH_HDDATA;
    meta.nCreateTime = 1500000000;
    meta.hdKeypath = path;
    meta.hd_seed_id = seed;
    return meta;
}

Bytes LegacyPub(const CKey& key) { return Ser(Using<PubKeyFormatter>(key.DerivePubKey())); }

} // namespace

// Runs the same load over files in the old format. The file is built whole from the given records
// and opened through a read-only database, so these tests look at the wallet in memory and not at
// anything written back.
class LegacyLoadTest : public LoadRecordsTest
{
protected:
    std::unique_ptr<CWallet> LoadLegacy(const std::string& name, const LegacyRecords& records, DBErrors expected) const
    {
        const fs::path file{Dir(name + ".dat")};
        EXPECT_TRUE(test::WriteBytes(file, test::BuildLegacyFile(test::ItemsOf(records.records)).image));
        auto w{std::make_unique<CWallet>(nullptr, name, std::make_unique<BerkeleyRODatabase>(file))};
        EXPECT_EQ(Load(*w), expected);
        return w;
    }
};

TEST_F(LegacyLoadTest, RecordsGiveTheirResults)
{
    const CKey k1{test::KeyFromByte(1)}, k2{test::KeyFromByte(2)}, k3{test::KeyFromByte(3, /*compressed=*/false)};
    const CKeyID seed{test::KeyFromByte(40).DerivePubKey().GetID()};
    const CKeyID other_seed{test::KeyFromByte(41).DerivePubKey().GetID()};
    // These bytes are never decrypted here; the load can check them only against the checksum that
    // follows them in the value.
    const Bytes crypted{Bytes(48, 0x5c)};
    const Bytes crypted_value{Ser(crypted, CryptedKeyChecksum(crypted))};
    const CScript redeem{BuildMultisigScript(1, {k1.DerivePubKey()})};
    const CScript watched{ScriptForDestination(PKHash{test::KeyFromByte(50).DerivePubKey()})};
    // A chain of the oldest version with an external counter of 12. One key of its seed is given
    // the index 30 below, to show that the stored counter is not raised from key metadata.
    HDChain active;
    active.nVersion = HDChain::VERSION_HD_BASE;
    active.nExternalChainCounter = 12;
    active.seed_id = seed;

    struct Case {
        std::string name;
        LegacyRecords records;
        DBErrors expected;
        std::function<void(CWallet& w, LegacyDataSPKM& spkm)> check;
    };
    const std::vector<Case> cases{
        {"plain keys with a hash, without one and with a zero hash",
         LegacyRecords{}
             .Add(PlainKeyValue(k1), DBKeys::KEY, Using<PubKeyFormatter>(k1.DerivePubKey()))
             .Add(Ser(k2.ExportDer()), DBKeys::KEY, Using<PubKeyFormatter>(k2.DerivePubKey()))
             .Add(PlainKeyValue(k3, uint256::ZERO), DBKeys::KEY, Using<PubKeyFormatter>(k3.DerivePubKey())),
         DBErrors::LOADED,
         [&](CWallet&, LegacyDataSPKM& spkm) {
             // The three keys differ in what follows the key in the value and in compression, and
             // each must be found under its own id.
             for (const CKey* k : {&k1, &k2, &k3}) {
                 CKey found;
                 ASSERT_TRUE(spkm.LookupKey(k->DerivePubKey().GetID(), found));
                 EXPECT_TRUE(found == *k);
             }
         }},
        {"a key whose hash does not match",
         LegacyRecords{}.Add(PlainKeyValue(k1, uint256::ONE), DBKeys::KEY, Using<PubKeyFormatter>(k1.DerivePubKey())),
         DBErrors::CORRUPTED, nullptr},
        {"a key without hash that is not the public key's",
         LegacyRecords{}.Add(Ser(k2.ExportDer()), DBKeys::KEY, Using<PubKeyFormatter>(k1.DerivePubKey())),
         DBErrors::CORRUPTED, nullptr},
        {"encrypted keys written by 0.5.0",
         LegacyRecords{}.Add(Ser(int32_t{50000}), DBKeys::VERSION).Add(crypted_value, DBKeys::CRYPTED_KEY, Using<PubKeyFormatter>(k1.DerivePubKey())),
         DBErrors::REWRITE_REQUIRED, nullptr},
        {"encrypted keys written by 0.6.0",
         LegacyRecords{}
             .Add(Ser(int32_t{60000}), DBKeys::VERSION)
             .Add(Ser(CMasterKey{}), DBKeys::MASTER_KEY, uint32_t{1})
             .Add(crypted_value, DBKeys::CRYPTED_KEY, Using<PubKeyFormatter>(k1.DerivePubKey()))
             .Add(Ser(crypted), DBKeys::CRYPTED_KEY, Using<PubKeyFormatter>(k2.DerivePubKey())),
         DBErrors::LOADED,
         [&](CWallet& w, LegacyDataSPKM& spkm) {
             EXPECT_EQ(w.m_master_keys.size(), 1u);
             EXPECT_TRUE(spkm.ContainsKey(k1.DerivePubKey().GetID()));
             // This key was stored without a checksum, the form written before checksums were
             // kept, and is accepted.
             EXPECT_TRUE(spkm.ContainsKey(k2.DerivePubKey().GetID()));
         }},
        {"an encrypted key with a wrong checksum",
         LegacyRecords{}.Add(Ser(crypted, uint256::ONE), DBKeys::CRYPTED_KEY, Using<PubKeyFormatter>(k1.DerivePubKey())),
         DBErrors::CORRUPTED, nullptr},
        {"an encrypted key beside plain keys",
         LegacyRecords{}
             .Add(PlainKeyValue(k1), DBKeys::KEY, Using<PubKeyFormatter>(k1.DerivePubKey()))
             .Add(crypted_value, DBKeys::CRYPTED_KEY, Using<PubKeyFormatter>(k2.DerivePubKey())),
         DBErrors::CORRUPTED, nullptr},
        {"key metadata of a retired seed gives its counters",
         LegacyRecords{}
             .Add(Ser(active), DBKeys::HDCHAIN)
             .Add(Ser(HDMeta(other_seed, "m/0'/1'/7'")), DBKeys::KEYMETA, Using<PubKeyFormatter>(k1.DerivePubKey()))
             .Add(Ser(HDMeta(other_seed, "m/0'/0'/3'")), DBKeys::KEYMETA, Using<PubKeyFormatter>(k2.DerivePubKey()))
             .Add(Ser(HDMeta(seed, "m/0'/0'/30'")), DBKeys::KEYMETA, Using<PubKeyFormatter>(k3.DerivePubKey())),
         DBErrors::LOADED,
         [&](CWallet&, LegacyDataSPKM& spkm) {
             EXPECT_EQ(Ser(spkm.ActiveHDChain()), Ser(active)) << "the active chain keeps its stored counters";
             const std::vector<HDChain> retired{spkm.RetiredHDChains()};
             ASSERT_EQ(retired.size(), 1u);
             // A key on the internal branch was seen, so the chain must be of the version that has
             // a separate internal counter.
             EXPECT_EQ(retired[0].nVersion, HDChain::VERSION_HD_CHAIN_SPLIT);
             EXPECT_EQ(retired[0].seed_id, other_seed);
             // A counter is one past the highest index seen: 7 on the internal branch gives 8, and
             // 3 on the external branch gives 4.
             EXPECT_EQ(retired[0].nInternalChainCounter, 8u);
             EXPECT_EQ(retired[0].nExternalChainCounter, 4u);
         }},
        {"the seed's own metadata and an origin over the path text",
         [&] {
             KeyMetadata with_origin{HDMeta(other_seed, "m/0'/0'/1'")};
             with_origin.nVersion = KeyMetadata::VERSION_WITH_KEY_ORIGIN;
             // Ends in 5 where the path text says 1. The counter of 6 expected below shows that
             // the origin is used and not the text, which would give 2.
             with_origin.key_origin.path = {H, H, H | 5};
             with_origin.has_key_origin = true;
             return LegacyRecords{}
                 .Add(Ser(HDMeta(seed, "s")), DBKeys::KEYMETA, Using<PubKeyFormatter>(k1.DerivePubKey()))
                 .Add(Ser(with_origin), DBKeys::KEYMETA, Using<PubKeyFormatter>(k2.DerivePubKey()));
         }(),
         DBErrors::LOADED,
         [&](CWallet&, LegacyDataSPKM& spkm) {
             const std::vector<HDChain> retired{spkm.RetiredHDChains()};
             // No record names an active chain, so both seeds count as retired.
             ASSERT_EQ(retired.size(), 2u);
             for (const HDChain& chain : retired) {
                 EXPECT_EQ(chain.nVersion, HDChain::VERSION_HD_BASE);
                 // The seed's own metadata, with the path "s", gives a counter of 1; the other
                 // seed gives 5 + 1 = 6. No internal key was seen, so both chains are of the base
                 // version.
                 EXPECT_EQ(chain.nExternalChainCounter, chain.seed_id == seed ? 1u : 6u);
             }
         }},
        {"key metadata with an unexpected path",
         LegacyRecords{}.Add(Ser(HDMeta(seed, "m/1'/0'/0'")), DBKeys::KEYMETA, Using<PubKeyFormatter>(k1.DerivePubKey())),
         DBErrors::RECOVERABLE_ERROR,
         [&](CWallet&, LegacyDataSPKM& spkm) {
             KeyOrigin origin;
             // The odd path costs a warning, but the key's origin stays known to the wallet.
             EXPECT_TRUE(spkm.LookupKeyOrigin(k1.DerivePubKey().GetID(), origin)) << "the metadata is kept";
         }},
        {"key metadata with a path that does not parse",
         LegacyRecords{}.Add(Ser(HDMeta(seed, "m/0'/x")), DBKeys::KEYMETA, Using<PubKeyFormatter>(k1.DerivePubKey())),
         DBErrors::RECOVERABLE_ERROR, nullptr},
        {"key metadata with an unhardened last step",
         LegacyRecords{}.Add(Ser(HDMeta(seed, "m/0'/0'/4")), DBKeys::KEYMETA, Using<PubKeyFormatter>(k1.DerivePubKey())),
         DBErrors::RECOVERABLE_ERROR, nullptr},
        {"scripts, watched scripts, a default key and a pool record",
         LegacyRecords{}
             .Add(Ser(redeem), DBKeys::CSCRIPT, ScriptIdFromScript(redeem))
             .Add(Bytes{'1'}, DBKeys::WATCHS, watched)
             .Add(Ser(HDMeta(seed, "")), DBKeys::WATCHMETA, watched)
             .Add(LegacyPub(k1), DBKeys::DEFAULTKEY)
             .Add(Bytes{1, 2}, DBKeys::POOL, int64_t{1}),
         DBErrors::LOADED,
         [&](CWallet&, LegacyDataSPKM& spkm) {
             CScript found;
             EXPECT_TRUE(spkm.LookupScript(ScriptIdFromScript(redeem), found));
             EXPECT_EQ(found, redeem);
             EXPECT_TRUE(spkm.IsWatchedScript(watched));
         }},
        {"an invalid default key", LegacyRecords{}.Add(Ser(Bytes(33, 9)), DBKeys::DEFAULTKEY), DBErrors::CORRUPTED, nullptr},
        {"an obsolete wkey record", LegacyRecords{}.Add(Bytes{1}, DBKeys::OLD_KEY, LegacyPub(k1)), DBErrors::LOAD_REFUSED, nullptr},
    };

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        SCOPED_TRACE(c.name);
        auto w{LoadLegacy("legacy" + std::to_string(i), c.records, c.expected)};
        // Cases without a check may have been refused before a legacy manager was made, so the
        // lookup below is left to those that expect one.
        if (!c.check) continue;
        // The checks read the wallet and its key manager directly and rely on the lock being held
        // here.
        MutexLockScope lock{w->cs_wallet};
        LegacyDataSPKM* spkm{w->FindLegacyDataSPKM()};
        ASSERT_TRUE(spkm);
        c.check(*w, *spkm);
    }
}

TEST_F(LegacyLoadTest, CountLineAndLegacyEntryChecks)
{
    const CKey k1{test::KeyFromByte(1)}, k2{test::KeyFromByte(2)};
    const CKeyID seed{test::KeyFromByte(40).DerivePubKey().GetID()};
    const LegacyRecords records{LegacyRecords{}
                                    .Add(PlainKeyValue(k1), DBKeys::KEY, Using<PubKeyFormatter>(k1.DerivePubKey()))
                                    .Add(PlainKeyValue(k2), DBKeys::KEY, Using<PubKeyFormatter>(k2.DerivePubKey()))
                                    .Add(Ser(HDMeta(seed, "m/0'/0'/0'")), DBKeys::KEYMETA, Using<PubKeyFormatter>(k1.DerivePubKey()))};
    const std::string log{test::LogOfChild(m_dir.path() / "legacy.log", false, [&] {
        auto w{LoadLegacy("counted", records, DBErrors::LOADED)};
        // A failure inside the child is told by its exit status, as above.
        if (!HasLegacyTypeRecords(*w)) std::_Exit(4);
    })};
    EXPECT_NE(log.find("[counted] Legacy Wallet Keys: 2 plaintext, 0 encrypted, 1 w/ metadata, 2 total."), std::string::npos)
        << log;

    // The same kinds of record are refused in a descriptor wallet.
    LegacyRecords tampered{records};
    // The flag alone makes the difference: the records that loaded before are now foreign to the
    // kind of wallet the file says it is.
    tampered.Add(Ser(uint64_t{WALLET_FLAG_DESCRIPTORS}), DBKeys::FLAGS);
    auto w{LoadLegacy("tampered", tampered, DBErrors::LEGACY_ENTRY_IN_DESCRIPTOR_WALLET)};
    // The refused records must not have created a legacy key manager on the way.
    EXPECT_FALSE(w->FindLegacyDataSPKM());
}
