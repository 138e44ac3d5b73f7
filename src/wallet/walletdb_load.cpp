// Reading a wallet's records back into the wallet object at load.

#include <wallet/walletdb.h>

#include <crypto/aes.h>
#include <hash.h>
#include <key_io.h>
#include <logging/logging.h>
#include <script/script.h>
#include <util/bip32.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <wallet/legacy_spkm.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <ios>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace wallet {

namespace {

constexpr uint32_t HARDENED{0x80000000};

//! The error text of a record of type whose key or value has bytes left
//! after its fields.
std::string LeftoverBytesText(const std::string& type, const DataStream& key, const DataStream& value)
{
    return strprintf("Error reading wallet database: '%s' record with %u bytes left after its key and %u after its value",
                     type, key.size(), value.size());
}

//! Throws the stream failure of a record of type whose key or value has
//! bytes left after its fields, for readers whose faults end the load.
void ExpectRecordEnd(const std::string& type, const DataStream& key, const DataStream& value)
{
    if (!key.empty() || !value.empty()) throw std::ios_base::failure(LeftoverBytesText(type, key, value));
}

//! The public key of a record key; false (with err set) when it is invalid.
bool ReadValidPubKey(DataStream& key, CPubKey& pubkey, std::string& err, const char* corrupt_text)
{
    key >> Using<PubKeyFormatter>(pubkey);
    if (pubkey.IsValid()) return true;
    err = corrupt_text;
    return false;
}

//! A descriptor record's id from its key; the prefix walk guarantees it.
void ReadDescriptorId(DataStream& key, const uint256& expected)
{
    uint256 id;
    key >> id;
    Assert(id == expected);
}

//! The record's 74-byte extended public key; false, with err set, when the
//! value is short or does not hold a valid key (derivation from an invalid
//! key is a program fault, so a damaged file must stop here).
bool ReadXpub(DataStream& value, CExtPubKey& xpub, std::string& err)
{
    std::vector<unsigned char> code;
    value >> code;
    if (code.size() < BIP32_EXTKEY_SIZE) {
        err = "Error reading wallet database: descriptor cache entry too short";
        return false;
    }
    if (code.size() > BIP32_EXTKEY_SIZE) {
        err = "Error reading wallet database: descriptor cache entry too long";
        return false;
    }
    xpub.DecodeBytes(code.data());
    if (!xpub.pubkey.IsValid()) {
        err = "Error reading wallet database: descriptor cache entry CExtPubKey corrupt";
        return false;
    }
    return true;
}

// ---- Descriptors ----

struct DescriptorKeyCounts {
    int plain{0};
    int encrypted{0};
    //! Of the ranges read so far.
    uint64_t indexes{0};
    //! The indexes of the wallet's ranges, taken from the bound before any
    //! is expanded; each manager takes its share as it loads.
    HeldIndexes held;
};

//! A parent or derived key cache record of descriptor id into cache.
DBErrors ReadCacheRecord(const uint256& id, DataStream& key, DataStream& value, std::string& err, DescriptorCache& cache)
{
    ReadDescriptorId(key, id);
    uint32_t key_exp_index;
    key >> key_exp_index;
    // A key that ends after the expression index holds a parent key.
    std::optional<uint32_t> der_index;
    if (key.size() >= sizeof(uint32_t)) {
        uint32_t n;
        key >> n;
        der_index = n;
    }
    CExtPubKey xpub;
    if (!ReadXpub(value, xpub, err)) return DBErrors::CORRUPTED;
    if (der_index) {
        cache.StoreDerivedXpub(key_exp_index, *der_index, xpub);
    } else {
        cache.StoreParentXpub(key_exp_index, xpub);
    }
    return DBErrors::LOADED;
}

//! A last hardened key cache record of descriptor id into cache.
DBErrors ReadLastHardenedRecord(const uint256& id, DataStream& key, DataStream& value, std::string& err,
                                DescriptorCache& cache)
{
    ReadDescriptorId(key, id);
    uint32_t key_exp_index;
    key >> key_exp_index;
    CExtPubKey xpub;
    if (!ReadXpub(value, xpub, err)) return DBErrors::CORRUPTED;
    cache.StoreLastHardenedXpub(key_exp_index, xpub);
    return DBErrors::LOADED;
}

DBErrors LoadDescriptorCacheRecords(CWallet& wallet, DatabaseBatch& batch, const uint256& id, DescriptorCache& cache)
{
    const RecordLoadOutcome parents_and_derived{LoadRecordsOfType(
        wallet, batch, DBKeys::WALLETDESCRIPTORCACHE, RecordPrefix(DBKeys::WALLETDESCRIPTORCACHE, id),
        [&](CWallet&, DataStream& key, DataStream& value, std::string& err) {
            return ReadCacheRecord(id, key, value, err, cache);
        })};
    const RecordLoadOutcome last_hardened{LoadRecordsOfType(
        wallet, batch, DBKeys::WALLETDESCRIPTORLHCACHE, RecordPrefix(DBKeys::WALLETDESCRIPTORLHCACHE, id),
        [&](CWallet&, DataStream& key, DataStream& value, std::string& err) {
            return ReadLastHardenedRecord(id, key, value, err, cache);
        })};
    return WorseOf(parents_and_derived.result, last_hardened.result);
}

//! Calls read(key, value) on every record under prefix, the record type
//! already skipped; false when the records cannot all be read.
template <typename Fn>
bool ReadEachRecord(DatabaseBatch& batch, const DataStream& prefix, Fn read)
{
    const auto cursor{batch.GetPrefixCursor(prefix.UnreadSpan())};
    if (!cursor) return false;
    DataStream key, value;
    while (true) {
        key.clear();
        value.clear();
        const DatabaseCursor::Status status{cursor->Next(key, value)};
        if (status == DatabaseCursor::Status::AT_END) return true;
        if (status == DatabaseCursor::Status::STEP_FAILED) return false;
        std::string record_type;
        key >> record_type;
        if (!read(key, value)) return false;
    }
}

//! Whether desc's cache backs every index of its non-empty range, judged
//! from its last index: a hardened range needs a derived key per index.
bool CacheBacksRange(const WalletDescriptor& desc)
{
    const Descriptor& descriptor{*desc.descriptor};
    const auto expands_last{[&](const DescriptorCache& cache) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        return descriptor.ExpandUsingCache(desc.range_end - 1, cache, scripts, out);
    }};
    size_t most_derived{0};
    for (uint32_t k = 0; k <= descriptor.MaxKeyExprIndex(); ++k) {
        if (const XpubMap* derived{desc.cache.DerivedXpubsOf(k)}) most_derived = std::max(most_derived, derived->size());
    }
    if (most_derived > 0 && int64_t(most_derived) < int64_t{desc.range_end} - desc.range_begin) {
        // Too few for a hardened range: only one that needs none of them is backed.
        DescriptorCache without_derived;
        for (const auto& [index, xpub] : desc.cache.ParentXpubs()) without_derived.StoreParentXpub(index, xpub);
        for (const auto& [index, xpub] : desc.cache.LastHardenedXpubs()) without_derived.StoreLastHardenedXpub(index, xpub);
        if (!expands_last(without_derived)) return false;
    }
    return expands_last(desc.cache);
}

} // namespace

std::optional<std::string> DescriptorRangeFault(const uint256& id, const WalletDescriptor& desc, uint64_t& indexes,
                                                uint64_t max_indexes)
{
    // A negative index reaches the derivation as a hardened child number,
    // which it refuses by stopping the program. No writer hands out an
    // index outside the range, and a next index far past its end would have
    // the first top-up derive every key up to it. An empty range is one
    // that a migration made of a chain never used.
    if (desc.range_begin < 0 || desc.range_end < desc.range_begin || desc.next_index < desc.range_begin ||
        desc.next_index > desc.range_end) {
        return strprintf("Error reading wallet database: descriptor %s has an invalid range", id.ToHexString());
    }
    const int64_t count{int64_t{desc.range_end} - desc.range_begin};
    if (count == 0) return std::nullopt;
    // Every index of a descriptor that is not ranged gives the same script.
    if (!desc.descriptor->HasRangedKeys() && (desc.range_begin != 0 || count != 1)) {
        return strprintf("Error reading wallet database: descriptor %s is not ranged but has a range of %d indexes",
                         id.ToHexString(), count);
    }
    if (!CacheBacksRange(desc)) {
        return strprintf("Error reading wallet database: descriptor %s has a range of %d indexes that its cache cannot back",
                         id.ToHexString(), count);
    }
    // Counted as the bound counts them: by what the indexes hold.
    const uint64_t total{indexes + RangeWeight(*desc.descriptor, static_cast<uint64_t>(count))};
    if (total > max_indexes) {
        return strprintf("Error reading wallet database: descriptor %s takes the wallet's ranges to %u indexes, more than "
                         "the %u that this machine's memory can hold",
                         id.ToHexString(), total, max_indexes);
    }
    indexes = total;
    return std::nullopt;
}

namespace {

//! A descriptor that is not ranged has its one script at index 0, which an
//! empty range would leave out of the wallet. A record of (0,0,0) is one
//! stored before the manager's first top-up, which gives every such
//! descriptor [0,1): it is read as that. Any other empty range is a fault.
std::optional<std::string> ReadUnrangedEmptyRange(const uint256& id, WalletDescriptor& desc)
{
    if (desc.descriptor->HasRangedKeys() || desc.range_end != desc.range_begin) return std::nullopt;
    if (desc.range_begin == 0 && desc.next_index == 0) {
        desc.range_end = 1;
        return std::nullopt;
    }
    return strprintf("Error reading wallet database: descriptor %s is not ranged but has an empty range at %d",
                     id.ToHexString(), desc.range_begin);
}

//! Reads every descriptor and its cache, silently, takes the indexes of
//! all their ranges from the bound at once into held, and then queues the
//! ranges that can be expanded: the load proper reads them again in its
//! order and reports every fault there, taking the expansions of those that
//! match. False, with nothing queued, when the bound cannot hold them; err
//! then says so.
bool QueueRangeExpansions(DatabaseBatch& batch, CachedRangeExpansions& ahead, HeldIndexes& held, std::string& err)
{
    uint64_t indexes{0};
    std::vector<std::pair<uint256, WalletDescriptor>> ranges;
    ReadEachRecord(batch, RecordPrefix(DBKeys::WALLETDESCRIPTOR), [&](DataStream& key, DataStream& value) {
        try {
            uint256 id;
            key >> id;
            WalletDescriptor desc;
            value >> desc;
            if (!key.empty() || !value.empty()) return true;
            if (ReadUnrangedEmptyRange(id, desc)) return true;
            std::string err;
            const bool cache_read{
                ReadEachRecord(batch, RecordPrefix(DBKeys::WALLETDESCRIPTORCACHE, id), [&](DataStream& k, DataStream& v) {
                    return ReadCacheRecord(id, k, v, err, desc.cache) == DBErrors::LOADED;
                }) &&
                ReadEachRecord(batch, RecordPrefix(DBKeys::WALLETDESCRIPTORLHCACHE, id), [&](DataStream& k, DataStream& v) {
                    return ReadLastHardenedRecord(id, k, v, err, desc.cache) == DBErrors::LOADED;
                })};
            // Checked with its cache, before anything is sized from it.
            if (cache_read && !DescriptorRangeFault(id, desc, indexes, std::numeric_limits<uint64_t>::max())) {
                ranges.emplace_back(id, std::move(desc));
            }
        } catch (const std::exception&) {
            // Left to the load proper, which reports it.
        }
        return true;
    });
    // All of them or none: a wallet past the bound is refused before any
    // of its ranges is expanded.
    if (!held.Resize(indexes)) {
        err = strprintf("Error loading wallet: its ranges hold %u indexes' worth of keys, and %s", indexes,
                        RangeMemoryText(indexes));
        return false;
    }
    for (auto& [id, desc] : ranges) ahead.Add(id, std::move(desc));
    return true;
}

RecordLoadOutcome LoadDescriptorPlainKeys(CWallet& wallet, DatabaseBatch& batch, const uint256& id,
                                          DescriptorScriptPubKeyMan& spkm)
{
    return LoadRecordsOfType(
        wallet, batch, DBKeys::WALLETDESCRIPTORKEY, RecordPrefix(DBKeys::WALLETDESCRIPTORKEY, id),
        [&](CWallet&, DataStream& key, DataStream& value, std::string& err) {
            ReadDescriptorId(key, id);
            CPubKey pubkey;
            if (!ReadValidPubKey(key, pubkey, err, "Error reading wallet database: descriptor unencrypted key CPubKey corrupt")) {
                return DBErrors::CORRUPTED;
            }
            CPrivKey privkey;
            uint256 hash;
            value >> privkey >> hash;
            if (KeyCheckHash(pubkey, privkey) != hash) {
                err = "Error reading wallet database: descriptor unencrypted key CPubKey/CPrivKey corrupt";
                return DBErrors::CORRUPTED;
            }
            // The hash already ties the two together; deriving again would
            // cost a point multiplication per key.
            CKey privkey_obj;
            if (!privkey_obj.ImportDer(privkey, pubkey, /*skip_check=*/true)) {
                err = "Error reading wallet database: descriptor unencrypted key CPrivKey corrupt";
                return DBErrors::CORRUPTED;
            }
            spkm.LoadPlainKey(pubkey.GetID(), privkey_obj);
            return DBErrors::LOADED;
        });
}

RecordLoadOutcome LoadDescriptorEncryptedKeys(CWallet& wallet, DatabaseBatch& batch, const uint256& id,
                                              DescriptorScriptPubKeyMan& spkm)
{
    return LoadRecordsOfType(
        wallet, batch, DBKeys::WALLETDESCRIPTORCKEY, RecordPrefix(DBKeys::WALLETDESCRIPTORCKEY, id),
        [&](CWallet&, DataStream& key, DataStream& value, std::string& err) {
            ReadDescriptorId(key, id);
            CPubKey pubkey;
            if (!ReadValidPubKey(key, pubkey, err, "Error reading wallet database: descriptor encrypted key CPubKey corrupt")) {
                return DBErrors::CORRUPTED;
            }
            std::vector<unsigned char> crypted_secret;
            value >> crypted_secret;
            spkm.LoadEncryptedKey(pubkey.GetID(), pubkey, crypted_secret);
            return DBErrors::LOADED;
        });
}

std::string UnrecognizedDescriptorText(const CWallet& wallet, int last_client, const std::string& details)
{
    std::string text{strprintf("Error: Unrecognized descriptor found in wallet %s. ", wallet.DisplayName())};
    text += last_client > WALLET_CLIENT_VERSION
                ? "The wallet might have been created on a newer version. "
                : "The database might be corrupted or the software version is not compatible with one of your wallet descriptors. ";
    text += "Please try running the latest software version";
    return strprintf("%s\nDetails: %s", text, details);
}

DBErrors LoadOneDescriptor(CWallet& wallet, DatabaseBatch& batch, int last_client, DataStream& key, DataStream& value,
                           std::string& err, DescriptorKeyCounts& counts, CachedRangeExpansions& ahead)
{
    uint256 id;
    key >> id;
    // A key with bytes past the id names a descriptor loaded already: its
    // manager must not replace the one the wallet's indexes point at.
    if (!key.empty()) {
        err = LeftoverBytesText(DBKeys::WALLETDESCRIPTOR, key, value);
        return DBErrors::CORRUPTED;
    }
    if (wallet.ScriptPubKeyManById(id)) {
        err = strprintf("Error reading wallet database: a second record for descriptor %s", id.ToHexString());
        return DBErrors::CORRUPTED;
    }
    WalletDescriptor desc;
    try {
        value >> desc;
    } catch (const std::ios_base::failure& e) {
        err = UnrecognizedDescriptorText(wallet, last_client, e.what());
        return DBErrors::UNKNOWN_DESCRIPTOR_FOUND;
    }
    if (!value.empty()) {
        err = LeftoverBytesText(DBKeys::WALLETDESCRIPTOR, key, value);
        return DBErrors::CORRUPTED;
    }
    const DBErrors cache_result{LoadDescriptorCacheRecords(wallet, batch, id, desc.cache)};
    if (auto fault{ReadUnrangedEmptyRange(id, desc)}) {
        err = std::move(*fault);
        return DBErrors::CORRUPTED;
    }
    const uint64_t indexes_before{counts.indexes};
    if (auto fault{DescriptorRangeFault(id, desc, counts.indexes, std::numeric_limits<uint64_t>::max())}) {
        err = std::move(*fault);
        return DBErrors::CORRUPTED;
    }
    // Taken for all the ranges before any was expanded; more only for a
    // range that the first reading did not count.
    const uint64_t count{counts.indexes - indexes_before};
    if (count > counts.held.Count() && !counts.held.Resize(count)) {
        err = strprintf("Error loading wallet: descriptor %s holds %u indexes' worth of keys, and %s", id.ToHexString(), count,
                        RangeMemoryText(count - counts.held.Count()));
        return DBErrors::TOO_LARGE;
    }
    // The manager takes the cache when it loads it.
    const DescriptorCache cache{std::move(desc.cache)};
    desc.cache = DescriptorCache{};
    DescriptorScriptPubKeyMan& spkm{wallet.LoadDescriptorScriptPubKeyManRecord(id, desc)};
    if (spkm.ManagerId() != id) {
        err = "The descriptor ID calculated by the wallet differs from the one in DB";
        return DBErrors::CORRUPTED;
    }

    Assert(wallet.ScriptPubKeyManById(id) == &spkm);
    spkm.HoldLoadedIndexes(counts.held, count);

    const RecordLoadOutcome plain{LoadDescriptorPlainKeys(wallet, batch, id, spkm)};
    const RecordLoadOutcome encrypted{LoadDescriptorEncryptedKeys(wallet, batch, id, spkm)};
    // After the keys: the cache is checked against what they derive.
    spkm.LoadDescriptorCache(cache, &ahead);
    counts.plain += plain.record_count;
    counts.encrypted += encrypted.record_count;
    return WorseOf(WorseOf(cache_result, plain.result), encrypted.result);
}

// ---- Legacy key data ----

//! The legacy data key manager the readers fill; the legacy pass runs
//! first on an empty non-descriptor wallet, so it can always be made.
LegacyDataSPKM& LegacyManager(CWallet& wallet)
{
    return *Assert(wallet.EnsureLegacyDataSPKM());
}

//! Runs read, turning a decoding exception into CORRUPTED (keeping an error
//! text already set).
template <typename Fn>
DBErrors CorruptOnException(std::string& err, Fn read)
{
    try {
        return read();
    } catch (const std::exception& e) {
        if (err.empty()) err = e.what();
        return DBErrors::CORRUPTED;
    }
}

DBErrors LoadHDChainRecord(CWallet& wallet, DataStream&, DataStream& value, std::string& err)
{
    MutexLockScope lock{wallet.cs_wallet};
    return CorruptOnException(err, [&] {
        HDChain chain;
        value >> chain;
        LegacyManager(wallet).LoadActiveHDChain(chain);
        return DBErrors::LOADED;
    });
}

DBErrors LoadKeyRecord(CWallet& wallet, DataStream& key, DataStream& value, std::string& err)
{
    MutexLockScope lock{wallet.cs_wallet};
    return CorruptOnException(err, [&] {
        CPubKey pubkey;
        if (!ReadValidPubKey(key, pubkey, err, "Error reading wallet database: CPubKey corrupt")) return DBErrors::CORRUPTED;
        CPrivKey privkey;
        value >> privkey;
        // Old files stored no hash; a value that ends here has none.
        uint256 hash;
        if (value.size() >= hash.size()) value >> hash;
        const bool has_hash{!hash.IsNull()};
        if (has_hash && KeyCheckHash(pubkey, privkey) != hash) {
            err = "Error reading wallet database: CPubKey/CPrivKey corrupt";
            return DBErrors::CORRUPTED;
        }
        CKey privkey_obj;
        if (!privkey_obj.ImportDer(privkey, pubkey, /*skip_check=*/has_hash)) {
            err = "Error reading wallet database: CPrivKey corrupt";
            return DBErrors::CORRUPTED;
        }
        if (!LegacyManager(wallet).StoreKeyPair(privkey_obj, pubkey)) {
            err = "Error reading wallet database: LegacyDataSPKM::LoadKey failed";
            return DBErrors::CORRUPTED;
        }
        return DBErrors::LOADED;
    });
}

DBErrors LoadCryptedKeyRecord(CWallet& wallet, DataStream& key, DataStream& value, std::string& err)
{
    MutexLockScope lock{wallet.cs_wallet};
    return CorruptOnException(err, [&] {
        CPubKey pubkey;
        if (!ReadValidPubKey(key, pubkey, err, "Error reading wallet database: CPubKey corrupt")) return DBErrors::CORRUPTED;
        std::vector<unsigned char> crypted_secret;
        value >> crypted_secret;
        bool checksum_valid{false};
        if (!value.empty()) {
            uint256 checksum;
            value >> checksum;
            if (CryptedKeyChecksum(crypted_secret) != checksum) {
                err = "Error reading wallet database: Encrypted key corrupt";
                return DBErrors::CORRUPTED;
            }
            checksum_valid = true;
        }
        if (!LegacyManager(wallet).LoadCryptedKey(pubkey, crypted_secret, checksum_valid)) {
            err = "Error reading wallet database: LegacyDataSPKM::LoadCryptedKey failed";
            return DBErrors::CORRUPTED;
        }
        return DBErrors::LOADED;
    });
}

DBErrors LoadCScriptRecord(CWallet& wallet, DataStream& key, DataStream& value, std::string& err)
{
    Blob160 script_id; // not compared with the script: the manager hashes it itself
    key >> script_id;
    CScript script;
    value >> script;
    if (!LegacyManager(wallet).LoadCScript(script)) {
        err = "Error reading wallet database: LegacyDataSPKM::LoadCScript failed";
        return DBErrors::RECOVERABLE_ERROR;
    }
    return DBErrors::LOADED;
}

//! The (internal, index) position of an HD key from its metadata; none,
//! with err set, when the path is not m/0'/0'/i' or m/0'/1'/i'.
std::optional<std::pair<bool, uint32_t>> HDKeyPosition(const KeyMetadata& meta, std::string& err)
{
    if (meta.hdKeypath == "s" || meta.hdKeypath == "m") return std::pair{false, uint32_t{0}};
    std::vector<uint32_t> path;
    if (meta.has_key_origin) {
        path = meta.key_origin.path;
    } else if (!ParseKeyPath(meta.hdKeypath, path)) {
        err = "Error reading wallet database: keymeta with invalid HD keypath";
        return std::nullopt;
    }
    if (path.size() != 3) {
        err = "Error reading wallet database: keymeta found with unexpected path";
        return std::nullopt;
    }
    if (path[0] != HARDENED) {
        err = strprintf("Unexpected path index of 0x%08x (expected 0x80000000) for the element at index 0", path[0]);
        return std::nullopt;
    }
    if (path[1] != HARDENED && path[1] != (HARDENED | 1)) {
        err = strprintf("Unexpected path index of 0x%08x (expected 0x80000000 or 0x80000001) for the element at index 1", path[1]);
        return std::nullopt;
    }
    if ((path[2] & HARDENED) == 0) {
        err = strprintf("Unexpected path index of 0x%08x (expected to be greater than or equal to 0x80000000)", path[2]);
        return std::nullopt;
    }
    return std::pair{path[1] == (HARDENED | 1), path[2] & ~HARDENED};
}

DBErrors LoadKeyMetaRecord(CWallet& wallet, DataStream& key, DataStream& value, std::string& err,
                           std::map<CKeyID, HDChain>& hd_chains)
{
    CPubKey pubkey;
    key >> Using<PubKeyFormatter>(pubkey);
    KeyMetadata meta;
    value >> meta;
    LegacyManager(wallet).LoadKeyMeta(pubkey.GetID(), meta);

    if (meta.nVersion < KeyMetadata::VERSION_WITH_HDDATA || meta.hd_seed_id.IsNull() || meta.hdKeypath.empty()) {
        return DBErrors::LOADED;
    }
    const auto position{HDKeyPosition(meta, err)};
    if (!position) return DBErrors::RECOVERABLE_ERROR;
    const auto [internal, index] = *position;
    auto [it, inserted] = hd_chains.try_emplace(meta.hd_seed_id);
    HDChain& chain{it->second};
    if (inserted) {
        chain.nVersion = HDChain::VERSION_HD_BASE;
        chain.seed_id = meta.hd_seed_id;
    }
    if (internal) {
        chain.nVersion = HDChain::VERSION_HD_CHAIN_SPLIT;
        chain.nInternalChainCounter = std::max(chain.nInternalChainCounter, index + 1);
    } else {
        chain.nExternalChainCounter = std::max(chain.nExternalChainCounter, index + 1);
    }
    return DBErrors::LOADED;
}

DBErrors LoadWatchScriptRecord(CWallet& wallet, DataStream& key, DataStream& value, std::string&)
{
    CScript script;
    key >> script;
    uint8_t marker;
    value >> marker;
    if (marker == '1') LegacyManager(wallet).LoadWatchScript(script);
    return DBErrors::LOADED;
}

DBErrors LoadWatchMetaRecord(CWallet& wallet, DataStream& key, DataStream& value, std::string&)
{
    CScript script;
    key >> script;
    KeyMetadata meta;
    value >> meta;
    LegacyManager(wallet).LoadScriptMeta(ScriptIdFromScript(script), meta);
    return DBErrors::LOADED;
}

DBErrors LoadDefaultKeyRecord(CWallet&, DataStream&, DataStream& value, std::string& err)
{
    CPubKey pubkey;
    try {
        value >> Using<PubKeyFormatter>(pubkey);
    } catch (const std::exception& e) {
        err = e.what();
        return DBErrors::CORRUPTED;
    }
    if (!pubkey.IsValid()) {
        err = "Error reading wallet database: Default Key corrupt";
        return DBErrors::CORRUPTED;
    }
    return DBErrors::LOADED;
}

DBErrors RefuseOldKeyRecord(CWallet&, DataStream&, DataStream&, std::string& err)
{
    err = "Found unsupported 'wkey' record, try loading with version 0.18";
    return DBErrors::LOAD_REFUSED;
}

//! Keeps the HD chains that key metadata names besides the active one.
DBErrors AddRetiredHDChains(CWallet& wallet, const std::map<CKeyID, HDChain>& hd_chains)
{
    if (hd_chains.empty()) return DBErrors::LOADED;
    LegacyDataSPKM* spkm{wallet.FindLegacyDataSPKM()};
    if (!spkm) {
        wallet.WalletLogPrintf("Inactive HD Chains found but no Legacy ScriptPubKeyMan\n");
        return DBErrors::CORRUPTED;
    }
    const CKeyID active_seed{spkm->ActiveHDChain().seed_id};
    for (const auto& [seed_id, chain] : hd_chains) {
        if (seed_id != active_seed) spkm->AddRetiredHDChain(chain);
    }
    return DBErrors::LOADED;
}

// ---- Address book ----

DBErrors LoadNameRecord(CWallet& wallet, DataStream& key, DataStream& value, std::string&)
{
    std::string address, label;
    key >> address;
    value >> label;
    wallet.m_address_book[ParseAddress(address)].label = label;
    return DBErrors::LOADED;
}

DBErrors LoadPurposeRecord(CWallet& wallet, DataStream& key, DataStream& value, std::string&)
{
    std::string address, purpose_text;
    key >> address;
    value >> purpose_text;
    const std::optional<AddressPurpose> purpose{PurposeFromString(purpose_text)};
    if (!purpose) {
        wallet.WalletLogPrintf("Warning: nonstandard purpose string '%s' for address '%s'\n", purpose_text, address);
    }
    wallet.m_address_book[ParseAddress(address)].purpose = purpose;
    return DBErrors::LOADED;
}

DBErrors LoadDestDataRecord(CWallet& wallet, DataStream& key, DataStream& value, std::string&)
{
    std::string address, data_key, data_value;
    key >> address >> data_key;
    value >> data_value;
    const AddressDestination dest{ParseAddress(address)};
    if (data_key == "used") {
        wallet.LoadPreviouslySpent(dest);
    } else if (data_key.size() >= 2 && data_key.starts_with("rr")) {
        wallet.LoadReceiveRequest(dest, data_key.substr(2), data_value);
    }
    return DBErrors::LOADED;
}

// ---- Transactions ----

constexpr const char* CORRUPT_TX_TEXT{
    "Error: Corrupt transaction found. This can be fixed by removing transactions from wallet and rescanning."};

//! Loads the record of txid, decode filling the new entry from its value.
//! unindexed as for CWallet::LoadWalletTx.
template <typename Decode>
DBErrors LoadTxRecordOf(CWallet& wallet, const Txid& txid, Decode decode, std::string& err, bool& any_unordered,
                        std::vector<CWalletTx*>* unindexed = nullptr)
{
    DBErrors result{DBErrors::LOADED};
    bool inserted_here{false};
    const auto fill{[&](CWalletTx& wtx, bool inserted) {
        if (!inserted) {
            err = CORRUPT_TX_TEXT;
            result = DBErrors::CORRUPTED;
            return false;
        }
        inserted_here = true;
        decode(wtx);
        if (wtx.GetHash() != txid) return false;
        if (wtx.order_pos == -1) any_unordered = true;
        return true;
    }};
    bool loaded;
    try {
        loaded = wallet.LoadWalletTx(txid, fill, unindexed);
    } catch (...) {
        // A half-read record must not stay behind in the map.
        if (inserted_here) wallet.mapWallet.erase(txid);
        throw;
    }
    if (!loaded) {
        // A record holding another transaction than its key names would be
        // counted twice once a rescan finds the real one; drop it.
        if (inserted_here) wallet.mapWallet.erase(txid);
        result = WorseOf(result, DBErrors::RESCAN_REQUIRED);
    }
    return result;
}

DBErrors LoadTxRecord(CWallet& wallet, DataStream& key, DataStream& value, std::string& err, bool& any_unordered)
{
    uint256 hash;
    key >> hash;
    ExpectRecordEnd(DBKeys::TX, key, {});
    return LoadTxRecordOf(
        wallet, Txid::FromUint256(hash),
        [&](CWalletTx& wtx) {
            value >> wtx;
            ExpectRecordEnd(DBKeys::TX, key, value);
        },
        err, any_unordered);
}

//! What the "tx" pass run early did: its result, the lines it would have
//! logged, the fault it would have raised, the records it entered. Outside
//! TxRecordsAhead, whose optional holds one, so that it is complete there.
struct EarlyTxPass {
    DBErrors result{DBErrors::LOADED};
    bool any_unordered{false};
    std::vector<std::string> log;
    std::exception_ptr fault;
    std::vector<CWalletTx*> loaded;
};

//! The "tx" records, read while the descriptors expand on the worker
//! threads and decoded meanwhile by a few threads of their own; their pass
//! runs then too, in the same order, but for the owned outputs, which are
//! entered where the pass stands in the load, once the key managers are
//! loaded, with what the pass logged and raised. Used by the loading thread
//! only, which holds cs_wallet; the threads that look ownership up only read
//! the wallet meanwhile. Reads silently.
class TxRecordsAhead
{
public:
    TxRecordsAhead() = default;
    TxRecordsAhead(const TxRecordsAhead&) = delete;
    TxRecordsAhead& operator=(const TxRecordsAhead&) = delete;
    ~TxRecordsAhead() { StopHelpers(/*drop=*/true); }

    //! Reads the records; a fault of the walk is kept for the pass to report.
    void Read(DatabaseBatch& batch)
    {
        try {
            const DataStream prefix{RecordPrefix(DBKeys::TX)};
            if (ReadUnordered(batch, prefix)) return;
            const auto cursor{batch.GetPrefixCursor(prefix.UnreadSpan())};
            if (!cursor) {
                m_walk = Walk::NO_CURSOR;
                return;
            }
            DataStream key, value;
            std::unique_ptr<Chunk> chunk;
            while (true) {
                key.clear();
                value.clear();
                const DatabaseCursor::Status status{cursor->Next(key, value)};
                if (status == DatabaseCursor::Status::AT_END) break;
                if (status == DatabaseCursor::Status::STEP_FAILED) {
                    m_walk = Walk::STEP_FAILED;
                    break;
                }
                std::string record_type;
                key >> record_type;
                if (record_type != DBKeys::TX) throw std::logic_error("record outside its prefix");
                if (!chunk) chunk = NewChunk();
                Keep(*chunk, key, value.UnreadSpan());
                if (chunk->records.size() == CHUNK_RECORDS) Queue(std::move(chunk));
            }
            if (chunk) Queue(std::move(chunk));
            if (m_walk != Walk::STEP_FAILED) m_walk = Walk::COMPLETE;
        } catch (...) {
            // Left to the pass, which reads the records again.
            StopHelpers(/*drop=*/true);
            m_walk = Walk::NOT_READ;
            m_chunks.clear();
        }
    }

    //! The pass over the records read, run before the key managers load
    //! (their keys are derived meanwhile): everything but the owned outputs,
    //! which Load enters once the managers are there. What the pass logs and
    //! raises is kept for Load to log and raise where the pass stands.
    void LoadEarly(CWallet& wallet)
    {
        if (m_walk != Walk::COMPLETE && m_walk != Walk::STEP_FAILED) return;
        EarlyTxPass& early{m_early.emplace()};
        try {
            early.result = Pass(wallet, early);
        } catch (...) {
            early.fault = std::current_exception();
        }
    }

    //! LoadTxRecords' walk over the "tx" records into result; false when
    //! they were not read ahead.
    bool Load(CWallet& wallet, bool& any_unordered, DBErrors& result)
    {
        if (m_walk == Walk::NOT_READ) return false;
        if (m_walk == Walk::NO_CURSOR) {
            wallet.WalletLogPrintf("Error getting database cursor for '%s' records\n", DBKeys::TX);
            result = DBErrors::CORRUPTED;
            return true;
        }
        if (!m_early) LoadEarly(wallet);
        for (const std::string& line : m_early->log) wallet.WalletLogPrintf("%s\n", line);
        // As the pass would have, also for the records before a fault.
        EnterOwnOutputs(wallet, m_early->loaded);
        if (m_early->fault) std::rethrow_exception(m_early->fault);
        if (m_early->any_unordered) any_unordered = true;
        result = m_early->result;
        return true;
    }

    //! Whether every wallet transaction came from these records, none of
    //! them a coinbase: then there is no coinbase to give up.
    bool NoCoinbaseLoaded(const CWallet& wallet) const
    {
        return m_early && !m_early->fault && m_early->loaded.size() == wallet.mapWallet.size() &&
               std::none_of(m_chunks.begin(), m_chunks.end(), [](const auto& c) { return c->any_coinbase; });
    }

private:
    //! The pass over the records read, but for their owned outputs.
    DBErrors Pass(CWallet& wallet, EarlyTxPass& early)
    {
        RunQueued();
        StopHelpers(/*drop=*/false);
        size_t count{0}, inputs{0}, outputs{0};
        for (const auto& chunk : m_chunks) {
            count += chunk->records.size();
            inputs += chunk->inputs;
            outputs += chunk->outputs;
        }
        // A record turns block conflicted here only through a parent that is.
        const bool any_conflicted{!wallet.mapWallet.empty() ||
                                  std::any_of(m_chunks.begin(), m_chunks.end(), [](const auto& c) { return c->any_conflicted; })};
        wallet.ReserveForLoadedTxs(count, inputs, outputs);
        DBErrors result{DBErrors::LOADED};
        std::vector<CWalletTx*> unindexed;
        unindexed.reserve(count);
        try {
            for (const auto& chunk : m_chunks) {
                for (Record& record : chunk->records) {
                    std::string err;
                    const DBErrors record_result{LoadRecord(wallet, record, any_conflicted, err, early.any_unordered, unindexed)};
                    if (record_result != DBErrors::LOADED) early.log.push_back(err);
                    result = WorseOf(result, record_result);
                }
            }
        } catch (...) {
            // What was loaded before the fault stays indexed.
            early.loaded = unindexed;
            wallet.IndexLoadedTxs(unindexed);
            throw;
        }
        early.loaded = unindexed;
        wallet.IndexLoadedTxs(unindexed);
        if (m_walk == Walk::STEP_FAILED) {
            early.log.push_back(strprintf("Error reading next '%s' record for wallet database", DBKeys::TX));
            result = DBErrors::CORRUPTED;
        }
        return result;
    }

    //! One record: its txid, or the fault its key raised; its value's bytes,
    //! then the decoded entry or the fault decoding raised, for the pass to
    //! raise at the same point.
    struct Record {
        Txid txid;
        std::exception_ptr key_fault;
        size_t value_begin{0};
        size_t value_size{0};
        WalletTxMap::node_type node;
        std::exception_ptr value_fault;
        //! The value holds another transaction than the key names.
        bool other_txid{false};
    };
    //! Consecutive records: the unit of the helpers' work.
    struct Chunk {
        std::vector<Record> records;
        std::vector<std::byte> values;
        size_t inputs{0};
        size_t outputs{0};
        bool any_conflicted{false};
        bool any_coinbase{false};
    };
    //! A chunk to decode.
    struct Task {
        Chunk* chunk;
    };
    enum class Walk { NOT_READ, NO_CURSOR, STEP_FAILED, COMPLETE };

    //! Enough records to share the work, few enough to start early.
    static constexpr size_t CHUNK_RECORDS{256};

    //! A few: the descriptors' workers have the other cores meanwhile.
    static unsigned HelperCount() { return std::clamp(std::thread::hardware_concurrency() / 4, 1u, 3u); }

    std::unique_ptr<Chunk> NewChunk()
    {
        auto chunk{std::make_unique<Chunk>()};
        chunk->records.reserve(CHUNK_RECORDS);
        return chunk;
    }

    static void Keep(Chunk& chunk, DataStream& key, std::span<const std::byte> value)
    {
        Record& record{chunk.records.emplace_back()};
        try {
            uint256 hash;
            key >> hash;
            ExpectRecordEnd(DBKeys::TX, key, {});
            record.txid = Txid::FromUint256(hash);
        } catch (...) {
            record.key_fault = std::current_exception();
            return;
        }
        record.value_begin = chunk.values.size();
        record.value_size = value.size();
        chunk.values.insert(chunk.values.end(), value.begin(), value.end());
    }

    //! Below, at or above zero as a sorts before, with or after b in the
    //! database's key order: bytewise, a key before every longer key it begins.
    static int KeyOrder(std::span<const std::byte> a, std::span<const std::byte> b)
    {
        const size_t common{std::min(a.size(), b.size())};
        if (const int order{common == 0 ? 0 : std::memcmp(a.data(), b.data(), common)}) return order;
        return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
    }

    //! Reads the records in the order the database finds fastest and queues
    //! them in key order, as the ordered walk would have read them. False,
    //! keeping nothing, when that walk fails: the ordered walk then reads
    //! them again and meets (and reports) the fault itself.
    bool ReadUnordered(DatabaseBatch& batch, const DataStream& prefix)
    {
        //! Where a record's bytes were kept: its key past the type, then its
        //! value.
        struct Place {
            //! The key's first bytes, big-endian, zeros past its end: most
            //! keys differ there already.
            uint64_t head;
            uint32_t block;
            uint32_t begin;
            uint32_t key_size;
            uint32_t value_size;
        };
        //! Blocks that are filled, not grown: growing would copy them again.
        constexpr size_t BLOCK_BYTES{size_t{1} << 20};
        std::vector<std::vector<std::byte>> blocks;
        std::vector<Place> places;
        try {
            const auto cursor{batch.GetPrefixCursorUnordered(prefix.UnreadSpan())};
            if (!cursor) return false;
            DataStream key, value;
            std::string record_type;
            while (true) {
                key.clear();
                value.clear();
                const DatabaseCursor::Status status{cursor->Next(key, value)};
                if (status == DatabaseCursor::Status::AT_END) break;
                if (status == DatabaseCursor::Status::STEP_FAILED) return false;
                key >> record_type;
                if (record_type != DBKeys::TX) return false;
                const size_t size{key.size() + value.size()};
                if (size > std::numeric_limits<uint32_t>::max()) return false;
                if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < size) {
                    blocks.emplace_back().reserve(std::max(BLOCK_BYTES, size));
                }
                std::vector<std::byte>& block{blocks.back()};
                uint64_t head{0};
                for (size_t i = 0; i < sizeof(head); ++i) {
                    head = (head << 8) | (i < key.size() ? std::to_integer<uint8_t>(key.UnreadSpan()[i]) : 0);
                }
                places.push_back({head, static_cast<uint32_t>(blocks.size() - 1), static_cast<uint32_t>(block.size()),
                                  static_cast<uint32_t>(key.size()), static_cast<uint32_t>(value.size())});
                block.insert(block.end(), key.begin(), key.end());
                block.insert(block.end(), value.begin(), value.end());
            }
        } catch (...) {
            return false;
        }
        const auto key_of{[&](const Place& place) {
            return std::span{blocks[place.block]}.subspan(place.begin, place.key_size);
        }};
        // Every key begins with the same type, so the rests sort as the keys.
        std::sort(places.begin(), places.end(), [&](const Place& a, const Place& b) {
            if (a.head != b.head) return a.head < b.head;
            if (const int order{KeyOrder(key_of(a), key_of(b))}) return order < 0;
            // A key held twice keeps the order read.
            return std::tie(a.block, a.begin) < std::tie(b.block, b.begin);
        });
        DataStream key;
        std::unique_ptr<Chunk> chunk;
        for (const Place& place : places) {
            key.clear();
            key.write(key_of(place));
            if (!chunk) chunk = NewChunk();
            Keep(*chunk, key, std::span{blocks[place.block]}.subspan(place.begin + place.key_size, place.value_size));
            if (chunk->records.size() == CHUNK_RECORDS) Queue(std::move(chunk));
        }
        if (chunk) Queue(std::move(chunk));
        m_walk = Walk::COMPLETE;
        return true;
    }

    //! Hands chunk to the helpers, starting them with the first full one: a
    //! wallet of few records is decoded by the pass alone.
    void Queue(std::unique_ptr<Chunk> chunk)
    {
        Chunk* queued{m_chunks.emplace_back(std::move(chunk)).get()};
        if (!m_helpers_started && queued->records.size() == CHUNK_RECORDS) StartHelpers();
        Push({queued});
    }

    void StartHelpers()
    {
        m_helpers_started = true;
        try {
            for (unsigned i = 0; i < HelperCount(); ++i) m_helpers.emplace_back([this] { Help(); });
        } catch (const std::system_error&) {
            // Fewer helpers, or none: the pass does the rest itself.
        }
    }

    void Push(Task task)
    {
        {
            std::lock_guard lock{m_mutex};
            m_tasks.push_back(task);
        }
        m_wake.notify_one();
    }

    //! Takes the next task; false once there is none and none will come.
    bool Take(Task& task, bool wait)
    {
        std::unique_lock lock{m_mutex};
        if (wait) m_wake.wait(lock, [&] { return !m_tasks.empty() || m_closing; });
        if (m_tasks.empty()) return false;
        task = m_tasks.front();
        m_tasks.pop_front();
        ++m_busy;
        return true;
    }

    void Done()
    {
        {
            std::lock_guard lock{m_mutex};
            --m_busy;
        }
        m_idle.notify_all();
    }

    static void Run(const Task& task) { Decode(*task.chunk); }

    void Help()
    {
        Task task;
        while (Take(task, /*wait=*/true)) {
            Run(task);
            Done();
        }
    }

    //! Runs the queued tasks beside the helpers until all are done.
    void RunQueued()
    {
        Task task;
        while (Take(task, /*wait=*/false)) {
            Run(task);
            Done();
        }
        std::unique_lock lock{m_mutex};
        m_idle.wait(lock, [&] { return m_busy == 0; });
    }

    //! Ends the helpers once the tasks are done, or at once dropping them.
    void StopHelpers(bool drop)
    {
        {
            std::lock_guard lock{m_mutex};
            if (drop) m_tasks.clear();
            m_closing = true;
        }
        m_wake.notify_all();
        for (std::thread& helper : m_helpers) helper.join();
        m_helpers.clear();
    }

    static void Decode(Chunk& chunk)
    {
        // The entries are made as nodes of a map of mapWallet's type, for
        // the pass to hand over without moving the records.
        WalletTxMap maker;
        DataStream value;
        for (Record& record : chunk.records) {
            if (record.key_fault) continue;
            try {
                value.clear();
                value.write(std::span{chunk.values}.subspan(record.value_begin, record.value_size));
                record.node = maker.extract(maker.try_emplace(record.txid, nullptr, TxStateInactive{}).first);
                CWalletTx& wtx{record.node.mapped()};
                value >> wtx;
                ExpectRecordEnd(DBKeys::TX, {}, value);
                record.other_txid = wtx.GetHash() != record.txid;
                chunk.any_conflicted = chunk.any_conflicted || wtx.isBlockConflicted();
                chunk.any_coinbase = chunk.any_coinbase || wtx.IsCoinBase();
                chunk.inputs += wtx.tx->vin.size();
                chunk.outputs += wtx.tx->vout.size();
            } catch (...) {
                record.value_fault = std::current_exception();
                record.node = {};
            }
        }
        chunk.values = {};
    }

    static bool OnlyDescriptorManagers(const CWallet& wallet)
    {
        return std::all_of(wallet.m_spk_managers.begin(), wallet.m_spk_managers.end(), [](const auto& entry) {
            return dynamic_cast<const DescriptorScriptPubKeyMan*>(entry.second.get()) != nullptr;
        });
    }

    //! LoadTxRecordOf for a record read ahead.
    static DBErrors LoadRecord(CWallet& wallet, Record& record, bool any_conflicted, std::string& err, bool& any_unordered,
                               std::vector<CWalletTx*>& unindexed)
    {
        if (record.key_fault) std::rethrow_exception(record.key_fault);
        const auto repeated{[&] {
            err = CORRUPT_TX_TEXT;
            return WorseOf(DBErrors::CORRUPTED, DBErrors::RESCAN_REQUIRED);
        }};
        if (record.node.empty() || record.other_txid) {
            // The txid's first record stands, whatever this one holds.
            if (wallet.mapWallet.contains(record.txid)) return repeated();
            if (record.node.empty()) std::rethrow_exception(record.value_fault);
            return DBErrors::RESCAN_REQUIRED;
        }
        LoadedTxFacts facts;
        facts.conflicted_parents_possible = any_conflicted;
        facts.owned_later = true;
        const bool unordered{record.node.mapped().order_pos == -1};
        if (!wallet.LoadWalletTx(record.node, unindexed, facts)) return repeated();
        if (unordered) any_unordered = true;
        return DBErrors::LOADED;
    }

    //! Enters the owned outputs of txs, in their order, as the pass would
    //! have; a few threads of their own look the ownership of later slices
    //! up and make their entries while this one enters the earlier ones.
    static void EnterOwnOutputs(CWallet& wallet, const std::vector<CWalletTx*>& txs)
    {
        constexpr size_t SLICE{256};
        if (txs.size() < 2 * SLICE || !OnlyDescriptorManagers(wallet)) {
            for (const CWalletTx* wtx : txs) wallet.RefreshOwnOutputs(*wtx);
            return;
        }
        struct Slice {
            //! The entries of the owned outputs, in order.
            std::vector<OwnOutputMap::node_type> entries;
            bool failed{false};
            bool done{false}; // guarded by mutex
        };
        std::vector<Slice> slices((txs.size() + SLICE - 1) / SLICE);
        std::atomic<size_t> next{0};
        std::mutex mutex;
        std::condition_variable done;
        const auto look_up{[&](size_t s) {
            Slice& slice{slices[s]};
            try {
                LookUpOwnOutputs(wallet, std::span{txs}.subspan(s * SLICE, std::min(SLICE, txs.size() - s * SLICE)),
                                 slice.entries);
            } catch (...) {
                // Entered by this thread's pass, which meets the fault itself.
                slice.failed = true;
            }
            {
                std::lock_guard lock{mutex};
                slice.done = true;
            }
            done.notify_all();
        }};
        const auto run{[&] {
            for (size_t s{next++}; s < slices.size(); s = next++) look_up(s);
        }};
        std::vector<std::thread> threads;
        try {
            // The descriptors' workers are done by now: the cores are free.
            const unsigned count{std::clamp(std::thread::hardware_concurrency(), 2u, 8u) - 1};
            for (unsigned i = 0; i < count && i + 1 < slices.size(); ++i) threads.emplace_back(run);
        } catch (const std::system_error&) {
            // Fewer threads, or none: this one looks the rest up itself.
        }
        try {
            for (size_t s = 0; s < slices.size(); ++s) {
                // Not taken yet: this thread looks it up itself.
                if (size_t untaken{s}; next.compare_exchange_strong(untaken, s + 1)) look_up(s);
                {
                    std::unique_lock lock{mutex};
                    done.wait(lock, [&] { return slices[s].done; });
                }
                Slice& slice{slices[s]};
                if (!slice.failed) {
                    wallet.AddOwnOutputs(slice.entries);
                    continue;
                }
                for (size_t t = s * SLICE; t < std::min(txs.size(), (s + 1) * SLICE); ++t) wallet.RefreshOwnOutputs(*txs[t]);
            }
        } catch (...) {
            next = slices.size();
            for (std::thread& thread : threads) thread.join();
            throw;
        }
        for (std::thread& thread : threads) thread.join();
    }

    //! The entries of the outputs of txs that IsMineOutput accepts, in
    //! order, into entries. Each manager is asked once for all the scripts
    //! listed under it, so that its lock is taken once; reads the wallet only.
    static void LookUpOwnOutputs(const CWallet& wallet, std::span<CWalletTx* const> txs,
                                 std::vector<OwnOutputMap::node_type>& entries)
    {
        std::vector<const CScript*> scripts;
        // Each manager asked, and the scripts' places in scripts.
        std::vector<std::pair<const ScriptPubKeyMan*, std::vector<uint32_t>>> asks;
        for (const CWalletTx* wtx : txs) {
            for (const CTxOut& txout : wtx->tx->vout) {
                const auto owners{wallet.m_script_owner_cache.find(txout.scriptPubKey)};
                if (owners != wallet.m_script_owner_cache.end()) {
                    for (const ScriptPubKeyMan* owner : owners->second) {
                        auto ask{std::find_if(asks.begin(), asks.end(), [&](const auto& a) { return a.first == owner; })};
                        if (ask == asks.end()) ask = asks.insert(asks.end(), {owner, {}});
                        ask->second.push_back(static_cast<uint32_t>(scripts.size()));
                    }
                }
                scripts.push_back(&txout.scriptPubKey);
            }
        }
        std::vector<uint8_t> mine(scripts.size(), 0);
        std::vector<const CScript*> asked;
        std::vector<uint8_t> answers;
        for (const auto& [owner, places] : asks) {
            asked.clear();
            for (const uint32_t place : places) asked.push_back(scripts[place]);
            answers.assign(asked.size(), 0);
            owner->AreMine(asked, answers);
            for (size_t i = 0; i < places.size(); ++i) mine[places[i]] |= answers[i];
        }
        OwnOutputMap maker;
        size_t place{0};
        for (const CWalletTx* wtx : txs) {
            const std::vector<CTxOut>& vout{wtx->tx->vout};
            for (uint32_t i = 0; i < vout.size(); ++i) {
                if (!mine[place++]) continue;
                const auto made{maker.try_emplace(COutPoint{wtx->GetHash(), i}, OwnedOutput{*wtx, vout[i]}).first};
                entries.push_back(maker.extract(made));
            }
        }
    }

    //! Every chunk read, in key order; the vector is the loading
    //! thread's, each chunk the helper's that works on it meanwhile.
    std::vector<std::unique_ptr<Chunk>> m_chunks;
    std::optional<EarlyTxPass> m_early;
    Walk m_walk{Walk::NOT_READ};

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Task> m_tasks;
    unsigned m_busy{0};
    bool m_closing{false};
    std::vector<std::thread> m_helpers;
    bool m_helpers_started{false};
};

DBErrors LoadLockedCoinRecord(CWallet& wallet, DataStream& key, DataStream& value, std::string&)
{
    uint256 hash;
    uint32_t n;
    key >> hash >> n;
    // Only the key counts; the value is a marker.
    value.ignore(value.size());
    wallet.LoadLockedOutpoint(COutPoint{Txid::FromUint256(hash), n}, /*persisted=*/true);
    return DBErrors::LOADED;
}

DBErrors LoadOrderPosNextRecord(CWallet& wallet, DataStream& key, DataStream& value, std::string& err)
{
    try {
        value >> wallet.m_next_order_pos;
        ExpectRecordEnd(DBKeys::ORDERPOSNEXT, key, value);
    } catch (const std::exception& e) {
        err = e.what();
        return DBErrors::RECOVERABLE_ERROR;
    }
    // Positions count up from 0 and the next one is taken by adding 1: a
    // negative or last value would order new transactions before the old.
    if (wallet.m_next_order_pos < 0 || wallet.m_next_order_pos == std::numeric_limits<int64_t>::max()) {
        err = strprintf("Error reading wallet database: the next transaction order position %d is out of range",
                        wallet.m_next_order_pos);
        return DBErrors::CORRUPTED;
    }
    return DBErrors::LOADED;
}

//! A coinbase that is in no block of the chain (orphaned by a
//! reorganisation, or its block marked invalid) is given up, with whatever
//! spends it, until its block is back. One whose block the node has yet to
//! connect is only waiting for it. What a coinbase confirmed again left
//! given up (its block back while the wallet was closed) comes back.
void AbandonInactiveCoinbases(CWallet& wallet)
{
    std::vector<Txid> orphaned;
    std::set<Txid> given_back;
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        if (!wtx.tx) continue;
        if (wtx.abandoned_with_coinbase) given_back.insert(txid);
        if (!wtx.IsCoinBase() || wallet.m_coinbases_awaiting_block.contains(txid)) continue;
        if (wtx.isInactive()) orphaned.push_back(txid);
    }
    wallet.m_coinbases_awaiting_block.clear();
    for (const Txid& txid : orphaned) wallet.AbandonTransaction(wallet.mapWallet.at(txid), nullptr, /*with_coinbase=*/true);
    // Without a chain a stored block proves nothing.
    if (given_back.empty() || !wallet.HaveChain()) return;
    WalletBatch batch{wallet.Database()};
    wallet.GiveBackWithCoinbase(batch, std::move(given_back), /*notify=*/false);
}

// ---- Master keys and active managers ----

DBErrors LoadMasterKeyRecord(CWallet& wallet, DataStream& key, DataStream& value, std::string& err)
{
    MutexLockScope lock{wallet.cs_wallet};
    return CorruptOnException(err, [&] {
        uint32_t id;
        key >> id;
        CMasterKey master_key;
        value >> master_key;
        if (wallet.m_master_keys.contains(id)) {
            err = strprintf("Error reading wallet database: duplicate CMasterKey id %u", id);
            return DBErrors::CORRUPTED;
        }
        wallet.m_master_keys.emplace(id, std::move(master_key));
        wallet.m_master_key_max_id = std::max(wallet.m_master_key_max_id, id);
        return DBErrors::LOADED;
    });
}

//! Finds descriptors whose records are incomplete in ways the listings would
//! meet as internal faults: a descriptor of a wallet with private keys that
//! has none, and a cache the flags call complete that is not
//! (rebuilt where the private keys allow). false, logged, when one remains.
bool CheckLoadedDescriptors(CWallet& wallet)
{
    const std::set<ScriptPubKeyMan*> active{wallet.ActiveScriptPubKeyMans()};
    const bool with_private_keys{!wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    const bool cache_complete{wallet.IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED)};
    for (const auto& [id, spkm] : wallet.m_spk_managers) {
        auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm.get())};
        if (!desc_spkm) continue;
        // Active or not: no descriptor without private keys enters such a
        // wallet, and its listings could not show it.
        if (with_private_keys && !desc_spkm->HasPrivateKeys()) {
            wallet.WalletLogPrintf("Error reading wallet database: %s descriptor %s has no private key in a wallet with private keys\n",
                                   active.contains(desc_spkm) ? "active" : "inactive", id.ToHexString());
            return false;
        }
        if (!cache_complete) continue;
        std::optional<std::string> error;
        try {
            error = desc_spkm->CheckLoadedCache();
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error) {
            wallet.WalletLogPrintf("%s\n", *error);
            return false;
        }
    }
    return true;
}

//! Whether some passphrase could unwrap record into a master key: a
//! record of another form can decrypt nothing, whatever the passphrase.
bool CouldUnwrapMasterKey(const CMasterKey& record)
{
    return record.derivation_method == 0 && record.nDeriveIterations >= 1 && record.salt.size() == CRYPTER_SALT_SIZE &&
           record.encrypted_key.size() == CRYPTER_KEY_SIZE + AES_BLOCKSIZE;
}

//! Encrypted private keys that no stored master key could decrypt (their
//! record gone, or of no usable form): such a wallet would pass for an
//! unencrypted one and hand out addresses whose keys cannot be had.
bool EncryptedKeysWithoutMasterKey(const CWallet& wallet)
{
    if (!wallet.AnyEncryptedKeys()) return false;
    return std::none_of(wallet.m_master_keys.begin(), wallet.m_master_keys.end(),
                        [](const auto& entry) { return CouldUnwrapMasterKey(entry.second); });
}

//! Removes the master keys of a wallet without private keys that has no
//! encrypted key: they protect nothing. false when a record cannot go.
bool RemoveExtraneousMasterKeys(CWallet& wallet, DatabaseBatch& batch)
{
    wallet.WalletLogPrintf("Detected extraneous encryption keys in this wallet without private keys. Removing extraneous encryption keys.\n");
    for (const auto& [id, master_key] : wallet.m_master_keys) {
        if (!batch.DeleteKey(RecordPrefix(DBKeys::MASTER_KEY, id))) {
            wallet.WalletLogPrintf("Error: Unable to remove extraneous encryption key '%u'. Wallet corrupt.\n", id);
            return false;
        }
    }
    wallet.m_master_keys.clear();
    return true;
}

} // namespace

RecordLoadOutcome LoadRecordsOfType(CWallet& wallet, DatabaseBatch& batch, const std::string& type,
                                    const DataStream& prefix, const RecordLoadFn& load)
{
    RecordLoadOutcome outcome;
    const auto cursor{batch.GetPrefixCursor(prefix.UnreadSpan())};
    if (!cursor) {
        wallet.WalletLogPrintf("Error getting database cursor for '%s' records\n", type);
        outcome.result = DBErrors::CORRUPTED;
        return outcome;
    }
    DataStream key, value;
    while (true) {
        // The legacy reader appends to the streams it is given.
        key.clear();
        value.clear();
        const DatabaseCursor::Status status{cursor->Next(key, value)};
        if (status == DatabaseCursor::Status::AT_END) break;
        if (status == DatabaseCursor::Status::STEP_FAILED) {
            wallet.WalletLogPrintf("Error reading next '%s' record for wallet database\n", type);
            outcome.result = DBErrors::CORRUPTED;
            break;
        }
        std::string record_type;
        key >> record_type;
        Assert(record_type == type);
        std::string err;
        DBErrors result{load(wallet, key, value, err)};
        // Bytes past a record's fields make it another record than the one
        // read (a key with bytes added repeats one already loaded).
        if (result == DBErrors::LOADED && (!key.empty() || !value.empty())) {
            err = LeftoverBytesText(type, key, value);
            result = DBErrors::CORRUPTED;
        }
        if (result != DBErrors::LOADED) wallet.WalletLogPrintf("%s\n", err);
        outcome.result = WorseOf(outcome.result, result);
        ++outcome.record_count;
    }
    return outcome;
}

RecordLoadOutcome LoadRecordsOfType(CWallet& wallet, DatabaseBatch& batch, const std::string& type,
                                    const RecordLoadFn& load)
{
    return LoadRecordsOfType(wallet, batch, type, RecordPrefix(type), load);
}

namespace {

//! Whether the file holds a record of one of types (or cannot tell).
template <typename Types>
bool HasRecordsOfTypes(DatabaseBatch& batch, const Types& types)
{
    for (const std::string& type : types) {
        const DataStream prefix{RecordPrefix(type)};
        const auto cursor{batch.GetPrefixCursor(prefix.UnreadSpan())};
        if (!cursor) throw std::runtime_error(strprintf("Error getting database cursor for '%s' records", type));
        DataStream key, value;
        if (cursor->Next(key, value) != DatabaseCursor::Status::AT_END) return true;
    }
    return false;
}

//! The record types only a descriptor wallet holds; made on first use,
//! since the names are globals of another file.
const std::array<std::string, 7>& DescriptorRecordKinds()
{
    static const std::array<std::string, 7> kinds{
        DBKeys::WALLETDESCRIPTOR, DBKeys::WALLETDESCRIPTORCACHE, DBKeys::WALLETDESCRIPTORLHCACHE,
        DBKeys::WALLETDESCRIPTORKEY, DBKeys::WALLETDESCRIPTORCKEY, DBKeys::ACTIVEEXTERNALSPK,
        DBKeys::ACTIVEINTERNALSPK,
    };
    return kinds;
}

//! The stored flag word into flags, none without a "flags" record; false,
//! logged, when the record holds no flag word or a file with descriptor
//! records has none: such a wallet would load as another kind of wallet.
bool ReadStoredFlags(CWallet& wallet, DatabaseBatch& batch, std::optional<uint64_t>& flags)
{
    DataStream value;
    if (batch.ReadKey(RecordPrefix(DBKeys::FLAGS), value)) {
        uint64_t word;
        try {
            value >> word;
            ExpectRecordEnd(DBKeys::FLAGS, {}, value);
        } catch (const std::exception&) {
            wallet.WalletLogPrintf("Error reading wallet database: wallet flags record corrupt\n");
            return false;
        }
        flags = word;
        return true;
    }
    if (batch.KeyExists(RecordPrefix(DBKeys::FLAGS))) {
        wallet.WalletLogPrintf("Error reading wallet database: wallet flags record unreadable\n");
        return false;
    }
    if (HasRecordsOfTypes(batch, DescriptorRecordKinds())) {
        wallet.WalletLogPrintf("Error reading wallet database: descriptor wallet without its wallet flags record\n");
        return false;
    }
    return true;
}

} // namespace

bool HasLegacyTypeRecords(CWallet&, DatabaseBatch& batch)
{
    return HasRecordsOfTypes(batch, LEGACY_RECORD_KINDS);
}

bool HasLegacyTypeRecords(CWallet& wallet)
{
    const auto batch{wallet.Database().NewBatch()};
    return HasLegacyTypeRecords(wallet, *batch);
}

DBErrors LoadLegacyWalletRecords(CWallet& wallet, DatabaseBatch& batch, int last_client)
{
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        if (!HasLegacyTypeRecords(wallet, batch)) return DBErrors::LOADED;
        wallet.WalletLogPrintf("Error: Unexpected legacy entry found in descriptor wallet %s. The wallet might have been tampered with or created with malicious intent.\n",
                               wallet.DisplayName());
        return DBErrors::LEGACY_ENTRY_IN_DESCRIPTOR_WALLET;
    }
    // Legacy key data is only ever read through the read-only reader; found
    // anywhere else (a file without flags) it is a legacy wallet that must
    // be migrated, not read.
    if (wallet.Database().Format() != "bdb_ro") {
        return HasLegacyTypeRecords(wallet, batch) ? DBErrors::LEGACY_FORMAT : DBErrors::LOADED;
    }

    const RecordLoadOutcome hd_chain{LoadRecordsOfType(wallet, batch, DBKeys::HDCHAIN, LoadHDChainRecord)};
    const RecordLoadOutcome keys{LoadRecordsOfType(wallet, batch, DBKeys::KEY, LoadKeyRecord)};
    const RecordLoadOutcome crypted_keys{LoadRecordsOfType(wallet, batch, DBKeys::CRYPTED_KEY, LoadCryptedKeyRecord)};
    const RecordLoadOutcome scripts{LoadRecordsOfType(wallet, batch, DBKeys::CSCRIPT, LoadCScriptRecord)};
    DBErrors result{WorseOf(WorseOf(hd_chain.result, keys.result), WorseOf(crypted_keys.result, scripts.result))};

    // Versions 0.4.0 and 0.5.0 wrote encrypted keys that must be rewritten.
    if (crypted_keys.record_count > 0 && (last_client == 40000 || last_client == 50000)) {
        result = WorseOf(result, DBErrors::REWRITE_REQUIRED);
    }

    std::map<CKeyID, HDChain> hd_chains;
    const RecordLoadOutcome key_meta{LoadRecordsOfType(
        wallet, batch, DBKeys::KEYMETA, [&](CWallet& w, DataStream& key, DataStream& value, std::string& err) {
            return LoadKeyMetaRecord(w, key, value, err, hd_chains);
        })};
    result = WorseOf(result, key_meta.result);
    result = WorseOf(result, AddRetiredHDChains(wallet, hd_chains));

    for (const auto& [type, load] : {std::pair{&DBKeys::WATCHS, &LoadWatchScriptRecord},
                                     {&DBKeys::WATCHMETA, &LoadWatchMetaRecord},
                                     {&DBKeys::DEFAULTKEY, &LoadDefaultKeyRecord},
                                     {&DBKeys::OLD_KEY, &RefuseOldKeyRecord}}) {
        result = WorseOf(result, LoadRecordsOfType(wallet, batch, *type, load).result);
    }

    if (result <= DBErrors::RECOVERABLE_ERROR) {
        wallet.WalletLogPrintf("Legacy Wallet Keys: %u plaintext, %u encrypted, %u w/ metadata, %u total.\n",
                               keys.record_count, crypted_keys.record_count, key_meta.record_count,
                               keys.record_count + crypted_keys.record_count);
    }
    return result;
}

namespace {

//! LoadDescriptorWalletRecords, running meanwhile on this thread while the
//! workers expand the ranges.
template <typename Fn>
DBErrors LoadDescriptorWalletRecordsWith(CWallet& wallet, DatabaseBatch& batch, int last_client, Fn meanwhile)
{
    DescriptorKeyCounts counts;
    CachedRangeExpansions ahead{[&wallet] { return wallet.StopRequested(); }};
    if (std::string err; !QueueRangeExpansions(batch, ahead, counts.held, err)) {
        wallet.WalletLogPrintf("%s\n", err);
        return DBErrors::TOO_LARGE;
    }
    ahead.Start();
    wallet.ReserveScriptOwners(ahead.IndexCount());
    meanwhile();
    const RecordLoadOutcome outcome{LoadRecordsOfType(
        wallet, batch, DBKeys::WALLETDESCRIPTOR, [&](CWallet& w, DataStream& key, DataStream& value, std::string& err) {
            return LoadOneDescriptor(w, batch, last_client, key, value, err, counts, ahead);
        })};
    if (outcome.result <= DBErrors::RECOVERABLE_ERROR) {
        wallet.WalletLogPrintf("Descriptors: %u, Descriptor Keys: %u plaintext, %u encrypted, %u total.\n",
                               outcome.record_count, counts.plain, counts.encrypted, counts.plain + counts.encrypted);
    }
    return outcome.result;
}

//! LoadTxRecords over records read ahead (when their read completed).
DBErrors LoadTxRecordsAhead(CWallet& wallet, DatabaseBatch& batch, bool& any_unordered, TxRecordsAhead& ahead)
{
    DBErrors result;
    if (!ahead.Load(wallet, any_unordered, result)) {
        result = LoadRecordsOfType(wallet, batch, DBKeys::TX,
                                   [&](CWallet& w, DataStream& key, DataStream& value, std::string& err) {
                                       return LoadTxRecord(w, key, value, err, any_unordered);
                                   })
                     .result;
    }
    result = WorseOf(result, LoadRecordsOfType(wallet, batch, DBKeys::LOCKED_UTXO, LoadLockedCoinRecord).result);
    result = WorseOf(result, LoadRecordsOfType(wallet, batch, DBKeys::ORDERPOSNEXT, LoadOrderPosNextRecord).result);
    return result;
}

} // namespace

DBErrors LoadDescriptorWalletRecords(CWallet& wallet, DatabaseBatch& batch, int last_client)
{
    return LoadDescriptorWalletRecordsWith(wallet, batch, last_client, [] {});
}

DBErrors LoadAddressBookRecords(CWallet& wallet, DatabaseBatch& batch)
{
    DBErrors result{DBErrors::LOADED};
    for (const auto& [type, load] : {std::pair{&DBKeys::NAME, &LoadNameRecord}, {&DBKeys::PURPOSE, &LoadPurposeRecord},
                                     {&DBKeys::DESTDATA, &LoadDestDataRecord}}) {
        result = WorseOf(result, LoadRecordsOfType(wallet, batch, *type, load).result);
    }
    return result;
}

DBErrors LoadTxRecords(CWallet& wallet, DatabaseBatch& batch, bool& any_unordered)
{
    TxRecordsAhead none;
    return LoadTxRecordsAhead(wallet, batch, any_unordered, none);
}

DBErrors LoadActiveSPKMs(CWallet& wallet, DatabaseBatch& batch)
{
    DBErrors result{DBErrors::LOADED};
    std::set<std::pair<OutputType, bool>> seen;
    for (const std::string* type : {&DBKeys::ACTIVEEXTERNALSPK, &DBKeys::ACTIVEINTERNALSPK}) {
        const bool internal{type == &DBKeys::ACTIVEINTERNALSPK};
        const RecordLoadOutcome outcome{LoadRecordsOfType(
            wallet, batch, *type, [&](CWallet& w, DataStream& key, DataStream& value, std::string& err) {
                uint8_t type_byte;
                key >> type_byte;
                uint256 id;
                value >> id;
                // A damaged file must not reach the wallet's own checks,
                // which stop the program.
                if (type_byte > static_cast<uint8_t>(OutputType::UNKNOWN) || !w.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) ||
                    !w.ScriptPubKeyManById(id)) {
                    err = strprintf("Error reading wallet database: active ScriptPubKeyMan record without a matching descriptor (%s)",
                                    id.ToHexString());
                    return DBErrors::CORRUPTED;
                }
                // The wallet's checks of its active managers take each one's
                // type from its descriptor, and stop the program without one.
                const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(w.ScriptPubKeyManById(id))};
                std::optional<OutputType> desc_type;
                if (desc_spkm) {
                    MutexLockScope desc_lock{desc_spkm->cs_desc_man};
                    desc_type = desc_spkm->CopyWalletDescriptor().descriptor->OutputTypeOf();
                }
                if (!desc_type) {
                    err = strprintf("Error reading wallet database: active ScriptPubKeyMan record names descriptor %s, "
                                    "which has no single output type (Combo descriptors cannot be set to active)",
                                    id.ToHexString());
                    return DBErrors::CORRUPTED;
                }
                const OutputType output_type{static_cast<OutputType>(type_byte)};
                if (!seen.emplace(output_type, internal).second) {
                    err = "Multiple ScriptpubKeyMans specified for a single type";
                    return DBErrors::CORRUPTED;
                }
                w.LoadActiveScriptPubKeyMan(id, output_type, internal);
                return DBErrors::LOADED;
            })};
        result = WorseOf(result, outcome.result);
    }
    return result;
}

DBErrors LoadDecryptionKeys(CWallet& wallet, DatabaseBatch& batch)
{
    return LoadRecordsOfType(wallet, batch, DBKeys::MASTER_KEY, LoadMasterKeyRecord).result;
}

DBErrors WalletBatch::LoadWalletRecords(CWallet& wallet)
{
    MutexLockScope lock{wallet.cs_wallet};
    DatabaseBatch& batch{*m_batch};
    int32_t last_client{WALLET_CLIENT_VERSION};
    const bool has_version{batch.ReadValue(DBKeys::VERSION, last_client)};
    if (has_version) wallet.WalletLogPrintf("Last client version = %d\n", last_client);

    DBErrors result{DBErrors::LOADED};
    bool any_unordered{false};
    try {
        std::optional<uint64_t> flags;
        if (!ReadStoredFlags(wallet, batch, flags)) return DBErrors::CORRUPTED;
        if (flags) {
            if (!wallet.AdoptStoredFlags(*flags)) {
                wallet.WalletLogPrintf("Error reading wallet database: Unknown non-tolerable wallet flags found\n");
                return DBErrors::NEWER_VERSION;
            }
            if (wallet.Database().Format() != "bdb_ro" && !wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                return DBErrors::LEGACY_FORMAT;
            }
        }
        TxRecordsAhead txs_ahead;
        result = WorseOf(LoadLegacyWalletRecords(wallet, batch, last_client),
                         LoadDescriptorWalletRecordsWith(wallet, batch, last_client, [&] {
                             txs_ahead.Read(batch);
                             txs_ahead.LoadEarly(wallet);
                         }));
        if (result == DBErrors::UNKNOWN_DESCRIPTOR_FOUND || result == DBErrors::TOO_LARGE) return result;
        result = WorseOf(result, LoadAddressBookRecords(wallet, batch));
        result = WorseOf(result, LoadActiveSPKMs(wallet, batch));
        result = WorseOf(result, LoadDecryptionKeys(wallet, batch));
        result = WorseOf(result, LoadTxRecordsAhead(wallet, batch, any_unordered, txs_ahead));
        if (!txs_ahead.NoCoinbaseLoaded(wallet)) AbandonInactiveCoinbases(wallet);
    } catch (const LoadInterrupted& e) {
        // Not a fault of the file: it is refused only for now.
        wallet.WalletLogPrintf("%s\n", e.what());
        return DBErrors::LOAD_REFUSED;
    } catch (const std::runtime_error& e) {
        wallet.WalletLogPrintf("%s\n", e.what());
        result = DBErrors::CORRUPTED;
    } catch (...) {
        result = DBErrors::CORRUPTED;
    }
    // A wallet that loads with a warning (a record dropped, a rescan to do)
    // gets every check a clean one gets: a damage elsewhere in the file must
    // still refuse it. Only a clean one is renumbered.
    if (result != DBErrors::LOADED && result != DBErrors::RESCAN_REQUIRED && result != DBErrors::RECOVERABLE_ERROR) {
        return result;
    }
    // Before anything is written to the file.
    if (EncryptedKeysWithoutMasterKey(wallet)) {
        wallet.WalletLogPrintf("Error reading wallet database: encrypted private keys, but no master key (\"%s\" "
                               "record) that could decrypt them\n",
                               DBKeys::MASTER_KEY);
        return DBErrors::MASTER_KEY_MISSING;
    }

    if (result == DBErrors::LOADED && any_unordered && wallet.ReorderWalletTxs() != DBErrors::LOADED) {
        return DBErrors::LOAD_REFUSED;
    }
    try {
        wallet.UpgradeAllDescriptorCaches();
    } catch (...) {
        return DBErrors::CORRUPTED;
    }
    if (!CheckLoadedDescriptors(wallet)) return DBErrors::CORRUPTED;
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) && wallet.HasMasterKeys() && !wallet.AnyEncryptedKeys()) {
        if (!RemoveExtraneousMasterKeys(wallet, batch)) return DBErrors::CORRUPTED;
    }
    if (result == DBErrors::LOADED && (!has_version || last_client != WALLET_CLIENT_VERSION)) {
        batch.WriteValue(DBKeys::VERSION, WALLET_CLIENT_VERSION);
    }
    return result;
}

} // namespace wallet
