#ifndef QUENDAL_DBWRAPPER_H
#define QUENDAL_DBWRAPPER_H

#include <serialize.h>
#include <span.h>
#include <streams.h>
#include <util/fs.h>
#include <util/obfuscation.h>
#include <util/sync.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <leveldb/env.h>

#include <cstdarg>

namespace leveldb {
class Iterator;
class Status;
class WriteBatch;
} // namespace leveldb

/** What the owner of a database hands to CDBWrapper. */
struct DBParams {
    fs::path db_path;                 //!< directory of the database
    uint64_t cache_size_bytes{0};     //!< memory budget: half block cache, a quarter write buffer
    bool in_memory{false};            //!< keep everything in memory; nothing touches the disk
    bool wipe_existing{false};        //!< destroy any database at db_path first
    bool obfuscate_values{false};     //!< give a new, empty database a random value key
    bool compact_on_open{false};      //!< compact the whole key range after opening
};

/** Any LevelDB failure other than "not found". */
class dbwrapper_error : public std::runtime_error
{
public:
    explicit dbwrapper_error(const std::string& msg) : std::runtime_error(msg) {}
};

/** Forwards LevelDB's own log lines to ours, at debug level under the
 *  leveldb category; long lines are cut at 29,999 characters. */
class CQuendalLevelDBLogger : public leveldb::Logger
{
public:
    void Logv(const char* format, va_list ap) override;
};

/** Logs and throws dbwrapper_error for a failed status; nothing for OK. */
void HandleError(const leveldb::Status& status);

/** Removes the database at path; true on success. */
bool DestroyLevelDB(const std::string& path_str);

class CDBWrapper;

/** Writes collected for one atomic CDBWrapper::WriteBatch. One thread at a time. */
class CDBBatch
{
public:
    explicit CDBBatch(const CDBWrapper& parent);
    ~CDBBatch();
    CDBBatch(const CDBBatch&) = delete;
    CDBBatch& operator=(const CDBBatch&) = delete;

    void Reset();

    template <typename K, typename V>
    void PutValue(const K& key, const V& value)
    {
        m_key.reserve(KEY_RESERVE);
        m_key << key;
        m_value.reserve(VALUE_RESERVE);
        m_value << value;
        WriteImpl(m_key.UnreadSpan(), m_value);
        m_key.clear();
        m_value.clear();
    }

    template <typename K>
    void DeleteKey(const K& key)
    {
        m_key.reserve(KEY_RESERVE);
        m_key << key;
        EraseImpl(m_key.UnreadSpan());
        m_key.clear();
    }

    /** Byte size of the batch representation, to split very large writes. */
    size_t SizeEstimate() const;

private:
    friend class CDBWrapper;
    static constexpr size_t KEY_RESERVE{64};
    static constexpr size_t VALUE_RESERVE{1024};

    const CDBWrapper& m_parent;
    std::unique_ptr<leveldb::WriteBatch> m_batch;
    DataStream m_key;
    DataStream m_value;

    void WriteImpl(std::span<const std::byte> key, DataStream& value);
    void EraseImpl(std::span<const std::byte> key);
};

/** A cursor over a database in key order. One thread at a time; must not
 *  outlive its database. */
class CDBIterator
{
public:
    CDBIterator(const CDBWrapper& parent, std::unique_ptr<leveldb::Iterator> it);
    ~CDBIterator();
    CDBIterator(const CDBIterator&) = delete;
    CDBIterator& operator=(const CDBIterator&) = delete;

    bool IsValid() const;
    void SeekToStart();
    void Advance();

    /** Positions at the first key not less than key. */
    template <typename K>
    void SeekToKey(const K& key)
    {
        DataStream ssKey{};
        ssKey.reserve(64);
        ssKey << key;
        SeekImpl(ssKey.UnreadSpan());
    }

    /** False when the current key does not deserialise. */
    template <typename K>
    bool ReadKey(K& key)
    {
        try {
            DataStream ssKey{KeyImpl()};
            ssKey >> key;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    /** False when the current value does not deserialise. */
    template <typename V>
    bool ReadValue(V& value)
    {
        try {
            DataStream ssValue{ValueImpl()};
            ObfuscationKeyOf().XorWithKey(ssValue.UnreadSpan());
            ssValue >> value;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

private:
    const CDBWrapper& m_parent;
    std::unique_ptr<leveldb::Iterator> m_it;

    void SeekImpl(std::span<const std::byte> key);
    std::span<const std::byte> KeyImpl() const;
    std::span<const std::byte> ValueImpl() const;
    const Obfuscation& ObfuscationKeyOf() const;
};

struct LevelDBHandles;

/** One LevelDB database with typed records, values XORed with a stored
 *  8-byte key. Safe for concurrent use by several threads (LevelDB's own
 *  guarantee); the wrapper's fields do not change after construction, but
 *  for the record of a failed write. After a write failed, every later
 *  write of this handle is refused: LevelDB's log may then hold a part of
 *  the failed record, and records written after it would make the log
 *  unreadable at the next open, which drops such a tail. */
class CDBWrapper
{
public:
    /** Opens the database; throws dbwrapper_error on any LevelDB failure. */
    explicit CDBWrapper(const DBParams& params);
    ~CDBWrapper();
    CDBWrapper(const CDBWrapper&) = delete;
    CDBWrapper& operator=(const CDBWrapper&) = delete;

    /** False when the key is absent or the stored value does not deserialise. */
    template <typename K, typename V>
    bool ReadValue(const K& key, V& value) const
    {
        DataStream ssKey{};
        ssKey.reserve(CDBBatch::KEY_RESERVE);
        ssKey << key;
        std::optional<std::string> raw{ReadImpl(ssKey.UnreadSpan())};
        if (!raw) return false;
        try {
            DataStream ssValue{std::as_bytes(std::span{raw->data(), raw->size()})};
            m_obfuscation.XorWithKey(ssValue.UnreadSpan());
            ssValue >> value;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    template <typename K, typename V>
    void WriteValue(const K& key, const V& value, bool fSync = false)
    {
        CDBBatch batch(*this);
        batch.PutValue(key, value);
        WriteBatch(batch, fSync);
    }

    template <typename K>
    bool HasKey(const K& key) const
    {
        DataStream ssKey{};
        ssKey.reserve(CDBBatch::KEY_RESERVE);
        ssKey << key;
        return ExistsImpl(ssKey.UnreadSpan());
    }

    /** Applies every entry of the batch atomically; synced when fSync.
     *  Throws dbwrapper_error when the write fails, and without writing
     *  when an earlier write of this handle failed. */
    void WriteBatch(CDBBatch& batch, bool fSync = false);

    /** Whether a write of this handle failed; nothing more is written then. */
    bool WriteFailed() const { return m_write_failed.load(); }

    /** LevelDB's approximate memory use in bytes; 0 when unknown. */
    size_t DynamicMemoryUsage() const;

    std::unique_ptr<CDBIterator> OpenIterator() const;

    /** Whether the database holds no key at all. */
    bool HoldsNoKeys() const;

    /** Approximate on-disk size of the keys from key_begin (inclusive) to key_end (exclusive). */
    template <typename K>
    size_t EstimateRangeSize(const K& key_begin, const K& key_end) const
    {
        DataStream begin{}, end{};
        begin.reserve(CDBBatch::KEY_RESERVE);
        end.reserve(CDBBatch::KEY_RESERVE);
        begin << key_begin;
        end << key_end;
        return EstimateSizeImpl(begin.UnreadSpan(), end.UnreadSpan());
    }

    /** Compacts the whole key space. */
    void CompactAll() const;

    const Obfuscation& ObfuscationKey() const { return m_obfuscation; }

private:
    friend class CDBBatch;
    friend class CDBIterator;

    std::unique_ptr<LevelDBHandles> m_db_context;
    std::string db_name;
    Obfuscation m_obfuscation;
    std::atomic<bool> m_write_failed{false};
    //! Serialises the writes, so that none starts after one that failed.
    Mutex m_write_mutex;
    //! The error of the failed write; guarded by m_write_mutex.
    std::string m_write_failure;

    LevelDBHandles& DBContext() const;
    std::optional<std::string> ReadImpl(std::span<const std::byte> key) const;
    bool ExistsImpl(std::span<const std::byte> key) const;
    size_t EstimateSizeImpl(std::span<const std::byte> begin, std::span<const std::byte> end) const;
};

#endif // QUENDAL_DBWRAPPER_H
