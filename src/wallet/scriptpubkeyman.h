#ifndef QUENDAL_WALLET_SCRIPTPUBKEYMAN_H
#define QUENDAL_WALLET_SCRIPTPUBKEYMAN_H

#include <addresstype.h>
#include <coins.h>
#include <common/messages.h>
#include <key.h>
#include <logging/logging.h>
#include <message.h>
#include <outputtype.h>
#include <primitives/salted_hashers.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <uint256.h>
#include <util/result.h>
#include <util/sync.h>
#include <util/translation.h>
#include <wallet/crypter.h>
#include <wallet/walletdb.h>
#include <wallet/logname.h>
#include <wallet/walletstorage.h>

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <condition_variable>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace wallet {

using ScriptSet = std::unordered_set<CScript, SaltedScriptHasher>;

//! A destination found in use, and which chain it came from when known.
struct UsedDestination {
    AddressDestination dest;
    std::optional<bool> internal;
};

//! Raised when some of a wallet's keys decrypt with a passphrase and others
//! do not: the file is damaged, and unlocking must not go on.
[[noreturn]] void ThrowPartlyDecryptableKeys();

//! A family of output scripts the wallet answers for: ownership, new
//! addresses, keys and signing. Every operation has a base answer, so a
//! manager overrides only what it supports. Managers are safe for use from
//! several threads; each guards its state with a lock of its own, taken
//! after the wallet's lock.
class ScriptPubKeyMan
{
public:
    explicit ScriptPubKeyMan(WalletStorage& storage) : m_storage{storage} {}
    virtual ~ScriptPubKeyMan() = default;
    ScriptPubKeyMan(const ScriptPubKeyMan&) = delete;
    ScriptPubKeyMan& operator=(const ScriptPubKeyMan&) = delete;

    virtual util::Result<AddressDestination> GetNewDestination(OutputType type);
    virtual bool IsMine(const CScript& /*script*/) const { return false; }
    //! IsMine of each of scripts into mine, which has as many.
    virtual void AreMine(std::span<const CScript* const> scripts, std::span<uint8_t> mine) const
    {
        for (size_t i = 0; i < scripts.size(); ++i) mine[i] = IsMine(*scripts[i]);
    }
    //! Whether master_key decrypts the manager's keys.
    virtual bool CheckDecryptionKey(const SecureKeyBytes& /*master_key*/) { return false; }
    //! Encrypts every plain key under master_key, writing through batch.
    virtual bool EncryptKeys(const SecureKeyBytes& /*master_key*/, WalletBatch& /*batch*/) { return false; }
    //! index receives the reserved position, for Keep/ReturnReservedDestination.
    virtual util::Result<AddressDestination> ReserveDestination(OutputType type, bool internal, int64_t& index);
    //! As ReserveDestination for a transaction that is committed next: a
    //! draw that needs no top-up changes memory only and stored is false,
    //! so that StoreDrawn writes it with the transaction's records.
    virtual util::Result<AddressDestination> ReserveUnstoredDestination(OutputType type, bool internal, int64_t& index,
                                                                        bool& stored)
    {
        stored = true;
        return ReserveDestination(type, internal, index);
    }
    //! Writes through batch the draws kept in memory only, and the top-up
    //! that follows them; false when a write fails.
    virtual bool StoreDrawn(WalletBatch& /*batch*/) { return true; }
    virtual void KeepReservedDestination(int64_t /*index*/, OutputType /*type*/) {}
    virtual void ReturnReservedDestination(int64_t /*index*/, bool /*internal*/, const AddressDestination& /*dest*/) {}
    //! size 0: the manager's own look-ahead.
    virtual bool TopUpKeypool(unsigned int /*size*/ = 0) { return false; }
    //! script was seen in use: every earlier unused address is handed out.
    virtual std::vector<UsedDestination> MarkUnusedAddresses(const CScript& /*script*/) { return {}; }
    virtual bool IsHDCapable() const { return false; }
    virtual bool CanHandOutAddresses(bool /*internal*/ = false) const { return false; }
    virtual bool HasPrivateKeys() const { return false; }
    virtual bool HasEncryptedKeys() const { return false; }
    virtual void RewriteDatabase() {}
    virtual uint32_t KeypoolRemaining() const { return 0; }
    virtual int64_t FirstKeyTime() const { return 0; }
    virtual std::unique_ptr<KeyMetadata> KeyMetadataFor(const AddressDestination& /*dest*/) const { return nullptr; }
    //! Public solving data for script, without private keys.
    virtual std::unique_ptr<SigningProvider> SolvingProviderFor(const CScript& /*script*/) const { return nullptr; }
    virtual bool CanProvideFor(const CScript& /*script*/, SignatureData& /*sigdata*/) { return false; }
    //! Signs what it can of tx; input_errors receives why other inputs are incomplete.
    virtual bool SignTransactionWithKeys(CMutableTransaction& /*tx*/, const std::map<COutPoint, Coin>& /*coins*/, int /*sighash*/,
                                         std::map<int, bilingual_str>& /*input_errors*/) const
    {
        return false;
    }
    virtual MessageSignResult SignTextMessage(const std::string& /*message*/, const PKHash& /*pkhash*/,
                                              std::string& /*signature*/) const
    {
        return MessageSignResult::SIGNING_FAILED;
    }
    //! Fills (and with sign, signs) what the manager knows of psbt; no
    //! error on success. n_signed, when given, counts the inputs done.
    virtual std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& /*psbt*/,
                                                      const PrecomputedTransactionData& /*txdata*/,
                                                      std::optional<int> /*sighash_type*/ = std::nullopt,
                                                      bool /*sign*/ = true, bool /*bip32derivs*/ = false,
                                                      int* /*n_signed*/ = nullptr, bool /*finalize*/ = true) const
    {
        return common::PSBTError::SIGNER_NO_PSBT_SUPPORT;
    }
    virtual uint256 ManagerId() const { return uint256::ZERO; }
    virtual ScriptSet AllScriptPubKeys() const { return {}; }

    //! One info line "[<wallet name>] <message>".
    template <typename... Args>
    void WalletLogPrintf(util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args) const
    {
        LogWalletLine(m_storage.DisplayName(), tinyformat::format(fmt, args...), QDLOG_SOURCE_LOCATION);
    }

    //! New addresses may be available: after a top-up or a returned reservation.
    boost::signals2::signal<void()> NotifyAddressesAvailable;
    //! The manager's descriptor was replaced; the new creation time.
    boost::signals2::signal<void(const ScriptPubKeyMan* spkm, int64_t new_birth_time)> NotifyBirthTimeChanged;

protected:
    WalletStorage& m_storage;
};

//! A destination that a reservation kept for a transaction being built:
//! given back when the transaction is not committed after all.
struct KeptDestination {
    ScriptPubKeyMan* spkm{nullptr};
    int64_t index{-1};
    bool internal{false};
    AddressDestination dest;
    //! Whether the draw is in the file; when not, the commit of the
    //! transaction stores it.
    bool stored{true};

    void GiveBack() const { spkm->ReturnReservedDestination(index, internal, dest); }
};

//! The key manager of a descriptor wallet: one output descriptor, derived
//! index by index with a look-ahead window, its private keys plain or
//! encrypted under the wallet's master key, its state in wallet records.
//! Every public operation takes cs_desc_man unless said otherwise.
//! One index of a range expanded from the cache: what the load records of it.
struct CachedExpansion {
    bool ok{false};
    std::vector<CScript> scripts;
    std::vector<CPubKey> pubkeys;
};

//! What the load records of a range's expansions: the index of each script
//! and public key, an owner entry for the wallet per distinct new script and
//! how many indexes were recorded; fault holds the load's error text when an
//! index could not be recorded, and nothing from that index on is.
struct RecordedExpansions {
    std::unordered_map<CScript, int32_t, SaltedScriptHasher> script_indexes;
    std::map<CPubKey, int32_t> pubkey_indexes;
    ScriptOwnerNodes owner_nodes;
    int32_t count{0};
    std::string fault;
    //! The node began shutting down: recording stopped before the end.
    bool interrupted{false};
};

//! Thrown when a load stops because the node is shutting down: the wallet
//! is not loaded, and its file is left as it was.
class LoadInterrupted : public std::runtime_error
{
public:
    LoadInterrupted() : std::runtime_error{"Loading the wallet stopped: the node is shutting down"} {}
};

//! What one index of desc's range counts for against the bound: an index
//! of one key and one script counts as one, and each further key or
//! script adds what it holds at the peak of a load, so that a wallet the
//! bound admits fits the machine whatever its descriptors derive.
uint64_t RangeIndexWeight(const Descriptor& desc);
//! What a range of desc holding that many indexes counts for: the counts
//! that HeldIndexes, TakeRangeIndexes and MaxRangeIndexes take or give are
//! all in this measure.
uint64_t RangeWeight(const Descriptor& desc, uint64_t indexes);
//! The most indexes the ranges of every loaded wallet may hold together,
//! each counted by RangeWeight: total_memory over what an index of one key
//! holds at the peak of a load (none: no bound beyond what an index can
//! address).
uint64_t MaxRangeIndexes(std::optional<uint64_t> total_memory);
//! The same for this machine's memory, or the figure given for tests.
uint64_t MaxRangeIndexes();
//! For tests: the bound acts as if the machine had total_memory bytes
//! (none: the machine's own figure again).
void SetRangeMemoryForTests(std::optional<uint64_t> total_memory);
//! The indexes that the loaded wallets' ranges hold, counted against
//! MaxRangeIndexes: a load takes its wallet's at once before expanding any,
//! and a top-up what it adds. Safe from any thread.
uint64_t HeldRangeIndexes();
//! Takes count indexes; false, taking none, when that would pass the bound.
bool TakeRangeIndexes(uint64_t count);
void ReturnRangeIndexes(uint64_t count);
//! Why the ranges cannot hold wanted indexes more (the text for a refused
//! top-up or load).
std::string RangeMemoryText(uint64_t wanted);
//! Why a new wallet's key pools of lookahead addresses each cannot be made.
std::string KeyPoolRefusalText(int64_t lookahead, const std::string& refusal);

//! Indexes taken from the bound, given back when dropped unless passed on.
class HeldIndexes
{
public:
    HeldIndexes() = default;
    ~HeldIndexes() { ReturnRangeIndexes(m_count); }
    HeldIndexes(const HeldIndexes&) = delete;
    HeldIndexes& operator=(const HeldIndexes&) = delete;
    //! Holds count in all, taking or returning the difference; false, with
    //! nothing changed, when taking would pass the bound.
    bool Resize(uint64_t count);
    //! Moves count of these to into, which holds them from then on.
    void Give(uint64_t count, HeldIndexes& into);
    uint64_t Count() const { return m_count; }

private:
    uint64_t m_count{0};
};

//! Indexes that calls on one wallet took from the bound ahead of its key
//! managers' top-ups, which draw from them first. Safe from any thread.
class IndexReserve
{
public:
    //! Moves up to count of the reserved indexes to into.
    void Draw(uint64_t count, HeldIndexes& into);

private:
    friend class CallIndexBudget;
    std::mutex m_mutex;
    HeldIndexes m_held;
};

//! The indexes a whole call needs, taken from the bound at once before it
//! changes anything: a call that the bound would refuse part-way is refused
//! at its start, and no other call takes them between its top-ups. They
//! wait in reserve for the wallet's top-ups; what those did not use goes
//! back when the call ends, whether it succeeded or not. A budget within a
//! call that holds one takes only what the reserve lacks.
class CallIndexBudget
{
public:
    CallIndexBudget(IndexReserve& reserve, uint64_t count);
    ~CallIndexBudget();
    CallIndexBudget(const CallIndexBudget&) = delete;
    CallIndexBudget& operator=(const CallIndexBudget&) = delete;
    //! False when count did not fit beside what the loaded wallets hold:
    //! nothing was taken then.
    bool Taken() const { return m_taken; }

private:
    IndexReserve& m_reserve;
    uint64_t m_added{0};
    bool m_taken{false};
};

/** The ranges of a wallet's descriptors expanded from their caches ahead of
 *  the load, all descriptors at once over the cores: each index costs
 *  public-key derivations, and a wallet holds thousands of indexes. The load
 *  takes each descriptor's expansions in its turn and waits only for those.
 *  Used from the loading thread alone; dropping it stops and joins the
 *  workers. */
class CachedRangeExpansions
{
public:
    //! stop_requested, when given, is asked between steps: once it answers
    //! true the workers stop and Take throws LoadInterrupted.
    explicit CachedRangeExpansions(std::function<bool()> stop_requested = {});
    ~CachedRangeExpansions();
    CachedRangeExpansions(const CachedRangeExpansions&) = delete;
    CachedRangeExpansions& operator=(const CachedRangeExpansions&) = delete;

    //! Queues desc's range (expanded with its cache) under id; before Start.
    //! A range that would take the queued indexes past a bound is not
    //! queued: its manager expands it step by step in its turn, so that
    //! memory follows what is recorded.
    void Add(const uint256& id, WalletDescriptor desc);
    //! The indexes of every queued range.
    size_t IndexCount() const;
    //! The indexes of the queued ranges whose expansions or records are
    //! still held here: neither taken nor dropped.
    size_t HeldIndexCount();
    //! Expands each range's first index here (it may fill a musig()
    //! aggregate that the workers then only read) and starts the workers.
    void Start();
    //! The expansions of id's range recorded from its first index, once all
    //! are done; null when id was not queued or was with another range or
    //! cache (the range is then dropped: its expansion stops and what it
    //! holds is freed), or was taken already. Rethrows what an expansion of the range
    //! threw; throws LoadInterrupted when stopped first.
    RecordedExpansions* Take(const uint256& id, const WalletDescriptor& wd);

private:
    struct Range;
    struct Chunk {
        Range* range;
        size_t from;
        size_t to;
    };
    void RunChunk(const Chunk& chunk);
    //! Records range's expansions once all are done; whichever thread ran
    //! its last part calls this, outside the lock.
    void Record(Range& range);
    //! Marks range done, freeing it when dropped meanwhile; takes the lock.
    void Finish(Range& range);
    //! Whether to stop: asked to, or dropped.
    bool Stopping();
    //! Runs queued chunks until none is left.
    void RunChunks();

    std::vector<std::unique_ptr<Range>> m_ranges;
    //! What the queued ranges weigh against the bound on queued indexes.
    uint64_t m_queued_weight{0};
    std::vector<Chunk> m_chunks;
    std::atomic<size_t> m_next_chunk{0};
    std::atomic<bool> m_stop{false};
    const std::function<bool()> m_stop_requested;
    std::mutex m_mutex;
    std::condition_variable m_chunk_done;
    //! The first worker, which starts and joins the others; none when it
    //! could not start.
    std::vector<std::thread> m_workers;
};

class DescriptorScriptPubKeyMan : public ScriptPubKeyMan
{
public:
    DescriptorScriptPubKeyMan(WalletStorage& storage, const WalletDescriptor& descriptor, int64_t lookahead);
    //! An empty manager, given its descriptor by SetupDescriptorGeneration.
    DescriptorScriptPubKeyMan(WalletStorage& storage, int64_t lookahead);

    mutable RecursiveMutex cs_desc_man;

    util::Result<AddressDestination> GetNewDestination(OutputType type) override;
    bool IsMine(const CScript& script) const override;
    //! Under one taking of the lock.
    void AreMine(std::span<const CScript* const> scripts, std::span<uint8_t> mine) const override;
    bool CheckDecryptionKey(const SecureKeyBytes& master_key) override;
    bool EncryptKeys(const SecureKeyBytes& master_key, WalletBatch& batch) override;
    util::Result<AddressDestination> ReserveDestination(OutputType type, bool internal, int64_t& index) override;
    util::Result<AddressDestination> ReserveUnstoredDestination(OutputType type, bool internal, int64_t& index,
                                                                bool& stored) override;
    bool StoreDrawn(WalletBatch& batch) override;
    void ReturnReservedDestination(int64_t index, bool internal, const AddressDestination& dest) override;
    bool TopUpKeypool(unsigned int size = 0) override;
    std::vector<UsedDestination> MarkUnusedAddresses(const CScript& script) override;
    bool IsHDCapable() const override;
    bool CanHandOutAddresses(bool internal = false) const override;
    bool HasPrivateKeys() const override;
    bool HasEncryptedKeys() const override;
    uint32_t KeypoolRemaining() const override;
    int64_t FirstKeyTime() const override;
    std::unique_ptr<KeyMetadata> KeyMetadataFor(const AddressDestination& dest) const override;
    std::unique_ptr<SigningProvider> SolvingProviderFor(const CScript& script) const override;
    bool CanProvideFor(const CScript& script, SignatureData& sigdata) override;
    bool SignTransactionWithKeys(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                 std::map<int, bilingual_str>& input_errors) const override;
    MessageSignResult SignTextMessage(const std::string& message, const PKHash& pkhash,
                                      std::string& signature) const override;
    std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& psbt, const PrecomputedTransactionData& txdata,
                                              std::optional<int> sighash_type = std::nullopt, bool sign = true,
                                              bool bip32derivs = false, int* n_signed = nullptr,
                                              bool finalize = true) const override;
    uint256 ManagerId() const override;
    ScriptSet AllScriptPubKeys() const override;

    // Loading, in this order after construction: the cache, plain keys, encrypted keys.
    bool LoadPlainKey(const CKeyID& key_id, const CKey& key);
    //! False while plain keys are loaded.
    bool LoadEncryptedKey(const CKeyID& key_id, const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret);
    //! Derives the stored range from cache alone, or takes it from ahead
    //! when that expanded the same range and cache; throws
    //! std::runtime_error when an index cannot be expanded or two indexes
    //! give one script, LoadInterrupted when the node shuts down meanwhile.
    //! Runs after the plain keys are loaded: a cached key the descriptor
    //! does not derive is first rebuilt from the descriptor's keys (written
    //! by the next CheckLoadedCache or UpgradeDescriptorCache), or throws
    //! when that cannot be done.
    void LoadDescriptorCache(const DescriptorCache& cache, CachedRangeExpansions* ahead = nullptr);

    //! The scripts derived at min_index or later.
    ScriptSet ScriptPubKeysFrom(int32_t min_index) const;
    //! One past the highest index derived so far; takes no lock.
    int32_t CachedRangeEnd() const;
    //! Caller holds cs_desc_man.
    bool HoldsPrivateKey(const CKeyID& key_id) const;
    //! Caller holds cs_desc_man.
    WalletDescriptor CopyWalletDescriptor() const;

    //! Encrypted private keys by key id: public key and ciphertext.
    using EncryptedKeyMap = std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>>;
    //! The first half of EncryptKeys: every plain key encrypted under
    //! master_key and written through batch, with memory left as it is, so
    //! that an aborted transaction leaves the manager usable. None when the
    //! manager already holds encrypted keys or a key fails to encrypt or write.
    std::optional<EncryptedKeyMap> WriteEncryptedKeys(const SecureKeyBytes& master_key, WalletBatch& batch) const;
    //! The second half, once the records are committed: keys replaces the
    //! plain keys, which are forgotten.
    void AdoptEncryptedKeys(EncryptedKeyMap keys);

    //! Derives up to size (0: the look-ahead) indexes past next_index,
    //! writing new cache items and the descriptor through batch. False when
    //! an index cannot be derived (e.g. a hardened step while locked), when
    //! the loaded wallets' ranges would pass MaxRangeIndexes (see
    //! TopUpRefusal), or when the node shuts down meanwhile (what was
    //! derived stays); throws when a cache write fails.
    bool TopUpWithDB(WalletBatch& batch, unsigned int size = 0);
    //! Why a top-up's transaction could not be committed.
    static std::string TopUpCommitFailureText(const std::string& wallet_name);
    //! Whether a top-up to size would derive nothing and leave the record as
    //! it is, so that it needs no transaction.
    bool TopUpChangesNothing(unsigned int size);
    //! TopUpWithDB, unless it would change nothing.
    bool TopUpWithinTxn(WalletBatch& batch, unsigned int size = 0);
    //! Why the last top-up was refused for memory; none when it was not.
    std::optional<std::string> TopUpRefusal() const;
    //! Why the look-ahead could not follow the last payment deep in the key
    //! pool, for the user: later addresses are not watched until a top-up
    //! succeeds. None when it could.
    std::optional<std::string> LookAheadFailure() const;
    //! Whether the range ends at the last index a descriptor can derive.
    bool RangeAtTop() const;
    //! The indexes a top-up to size would take from the bound.
    uint64_t TopUpGrowth(unsigned int size) const;
    //! Whether a top-up to size leaves size addresses to hand out: false
    //! when the range would have to pass the last index the descriptor can
    //! derive.
    bool TopUpHolds(unsigned int size) const;
    //! The loaded range's indexes, taken by the load from the bound.
    void HoldLoadedIndexes(HeldIndexes& from, uint64_t count);

    //! Stores a private key of the descriptor, encrypted when the wallet has
    //! master keys; memory changes only once the record is written. False
    //! when the wallet is locked or encryption or the write fails. Caller
    //! holds cs_desc_man.
    bool AddDescriptorKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey);
    //! The private key of key_id, decrypted when the wallet is encrypted and
    //! unlocked. Caller holds cs_desc_man.
    std::optional<CKey> GetKey(const CKeyID& key_id) const;
    //! Every private key; an undecryptable one is an invalid key. Caller
    //! holds cs_desc_man.
    std::map<CKeyID, CKey> GetKeys() const;

    //! The solving data of script's index, with the private keys when asked.
    std::unique_ptr<FlatSigningProvider> SigningProviderForScript(const CScript& script, bool include_private) const;
    //! Caller holds cs_desc_man.
    std::unique_ptr<FlatSigningProvider> SigningProviderAt(int32_t index, bool include_private) const;
    //! The provider of pubkey's index, only when it holds pubkey's private key.
    std::unique_ptr<FlatSigningProvider> SigningProviderForPubKey(const CPubKey& pubkey) const;

    //! Gives an empty manager the default descriptor of type over master_key
    //! and stores the master private key; false when it already has a
    //! descriptor. Throws std::runtime_error when a write fails.
    bool SetupDescriptorGeneration(WalletBatch& batch, const CExtPrivKey& master_key, OutputType type, bool internal);
    //! Stores one private key through a batch of its own; throws on failure.
    void AddDescriptorKey(const CKey& key, const CPubKey& pubkey);
    bool MatchesWalletDescriptor(const WalletDescriptor& descriptor) const;
    //! Whether descriptor may replace the current one; error says why not.
    bool CheckDescriptorUpdate(const WalletDescriptor& descriptor, std::string& error) const;
    //! Replaces the descriptor (same id, range covering the current one) and
    //! empties the script maps; the caller then loads the cache or tops up.
    util::Result<void> ReplaceWalletDescriptor(const WalletDescriptor& descriptor);
    //! What a call that changes the manager puts back when one of its steps
    //! fails: the descriptor with its range and cache, the derived scripts,
    //! the keys and the indexes held against the bound.
    struct SavedState {
        WalletDescriptor descriptor;
        std::unordered_map<CScript, int32_t, SaltedScriptHasher> script_indexes;
        std::map<CPubKey, int32_t> pubkey_indexes;
        int32_t max_cached_index;
        std::map<CKeyID, CKey> plain_keys;
        EncryptedKeyMap encrypted_keys;
        uint64_t held_indexes;
        std::optional<std::string> look_ahead_failure;
    };
    SavedState SaveState() const;
    //! Puts saved back; the indexes taken since are given back to the bound.
    //! The descriptor record is written again at the next top-up.
    void RestoreState(SavedState saved);
    //! What a draw of an address puts back when its writes are not stored:
    //! the descriptor with its range, next index and cache, and the indexes
    //! held against the bound. The scripts and keys of the indexes the draw
    //! derived are dropped by their index, so that none is copied here.
    struct DrawState {
        WalletDescriptor descriptor;
        int32_t max_cached_index;
        uint64_t held_indexes;
        std::optional<std::string> look_ahead_failure;
    };
    DrawState SaveDrawState() const;
    //! Where the manager stands: next index, range end, highest index derived.
    using DrawMark = std::tuple<int32_t, int32_t, int32_t>;
    DrawMark CurrentDrawMark() const;
    //! Puts saved back when the manager still stands at after, where the
    //! failed draw left it; false, changing nothing, when another call drew
    //! or grew the range since (its writes carry the draw's, and the index
    //! stays spent). The wallet forgets the dropped scripts' owner. Caller
    //! holds the wallet's lock.
    bool RestoreDrawState(DrawState saved, const DrawMark& after);
    //! Throws std::runtime_error when the write fails.
    void WriteDescriptor();
    //! Caches last-hardened extended keys for old wallets; needs the keys
    //! (does nothing while locked). Throws on failure.
    void UpgradeDescriptorCache();
    //! After a load whose flags say every last-hardened key is cached:
    //! rebuilds cache entries the listings need but the records lack, from
    //! the plain private keys. The error when they cannot be rebuilt; throws
    //! when a derivation or write fails.
    std::optional<std::string> CheckLoadedCache();
    //! The descriptor text with checksum: normalized public form, or with
    //! priv the private form (false when a private key is not available).
    bool GetDescriptorString(std::string& out, bool priv) const;
    //! The normalized public text with checksum, as the listings name a
    //! parent descriptor: written once, then kept until the descriptor or
    //! its cache changes. False when it cannot be written (a hardened step
    //! whose extended key is not cached).
    bool NormalizedText(std::string& out) const;

protected:
    //! Hashed: every output the wallet meets is looked up here.
    std::unordered_map<CScript, int32_t, SaltedScriptHasher> m_script_indexes;
    std::map<CPubKey, int32_t> m_pubkey_indexes;
    int32_t m_max_cached_index{-1};
    std::map<CKeyID, CKey> m_plain_keys;
    EncryptedKeyMap m_encrypted_keys;
    bool m_keys_verified{false};
    int64_t m_lookahead;
    //! Lent to the providers this manager builds; signers keep nonces here
    //! between rounds.
    mutable MuSig2SessionNonces m_musig2_nonces;
    //! Public data of each index already expanded; never private keys.
    mutable std::map<int32_t, FlatSigningProvider> m_provider_cache;
    WalletDescriptor m_wallet_descriptor;
    //! The range's indexes, held against the bound of every loaded wallet.
    HeldIndexes m_held_indexes;
    std::optional<std::string> m_top_up_refusal;
    //! See LookAheadFailure; cleared by the next top-up that succeeds.
    std::optional<std::string> m_look_ahead_failure;
    //! NormalizedText's result; reset wherever m_wallet_descriptor or its
    //! cache changes. Guarded by cs_desc_man.
    mutable std::optional<std::string> m_normalized_text;

    //! Writes the descriptor record through batch; with only_if_changed not
    //! when the stored record already holds the same bytes. Caller holds
    //! cs_desc_man. Every write of the record goes through here.
    bool StoreDescriptorRecord(WalletBatch& batch, bool only_if_changed);

public:
    //! Notes that the descriptor record on disk is the manager's descriptor
    //! as it is now (the manager was just loaded from it).
    void NoteDescriptorRecordStored();

private:
    //! What the descriptor record's value is made of.
    struct DescriptorRecordState {
        const Descriptor* descriptor{nullptr};
        uint64_t created_at{0};
        int32_t next_index{0};
        int32_t range_begin{0};
        int32_t range_end{0};
        bool operator==(const DescriptorRecordState&) const = default;
    };
    DescriptorRecordState RecordState() const;
    int32_t TopUpEnd(unsigned int size) const;

    //! The record known to be on disk; empty while unknown or while a write
    //! is not yet stored. m_record_write_seq numbers the writes, so that only
    //! the latest one may set it.
    std::mutex m_record_mutex;
    std::optional<DescriptorRecordState> m_stored_record;
    uint64_t m_record_write_seq{0};

    FlatSigningProvider KeysProvider() const;
    //! Compares the loaded cache with what the descriptor derives from its
    //! own keys and the plain private keys, rebuilding what differs into
    //! m_cache_mends; throws when entries disagree beyond repair.
    void MendLoadedCache();
    //! Writes m_cache_mends, once; throws when the write fails.
    void WriteCacheMends();
    //! Cache entries rebuilt at load, still to be written.
    DescriptorCache m_cache_mends;
    //! After a failed call was put back: the record on disk is unknown, and
    //! the normalized text is made again. Caller holds cs_desc_man.
    void ForgetStoredRecord();
    //! GetNewDestination's top-ups and draw, written through batch.
    util::Result<AddressDestination> DrawWithDB(WalletBatch& batch);
    //! Whether the next index is in the range and derived.
    bool NextIndexCached() const;
    //! Hands out the next index, which is cached, in memory only.
    util::Result<AddressDestination> DrawCached();
    bool ExpandIndexForTopUp(int32_t index, const FlatSigningProvider& keys, WalletBatch& batch,
                             OrderedScriptSet& new_scripts);
    void RecordExpansion(int32_t index, const std::vector<CScript>& scripts, const FlatSigningProvider& out,
                         OrderedScriptSet& new_scripts);
    //! Derives index 0 from the private keys and writes the cache items it
    //! adds; throws on failure.
    void CacheFromPrivateKeys();
    bool EncryptSecret(const SecureKeyBytes& master_key, const CKey& key, const CPubKey& pubkey,
                       std::vector<unsigned char>& crypted) const;
    void WriteDescriptorIgnoringResult();
};

} // namespace wallet

#endif // QUENDAL_WALLET_SCRIPTPUBKEYMAN_H
