#ifndef QUENDAL_WALLET_MIGRATE_H
#define QUENDAL_WALLET_MIGRATE_H

#include <support/allocators/zeroafterfree.h>
#include <wallet/db.h>

#include <algorithm>
#include <map>
#include <span>
#include <memory>
#include <string>
#include <vector>

class AutoFile;

namespace wallet {

//! Bytewise order, a shorter key first when it begins the other; also
//! compares with plain byte spans, so lookups need no copy.
struct BytesLess {
    using is_transparent = void;
    bool operator()(std::span<const std::byte> a, std::span<const std::byte> b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

using BerkeleyROData = std::map<SerializeData, SerializeData, BytesLess>;

//! A legacy B-tree wallet file, read whole into memory by Open and served
//! read-only. After Open the records never change, so batches and cursors
//! may be used from several threads; they must not outlive the database.
class BerkeleyRODatabase : public WalletDatabase
{
public:
    //! With open set, reads the file at once (raising std::runtime_error).
    explicit BerkeleyRODatabase(const fs::path& filepath, bool open = true);

    //! Parses the whole file; every structural problem raises
    //! std::runtime_error and leaves no record loaded.
    void Open() override;
    //! Parses an already open file (tests and the fuzz target use this on
    //! files in memory). Raises std::runtime_error as Open does.
    void Load(AutoFile& file);

    bool Compact() override { return false; }
    //! Copies the file (owner-only) to dest, or to dest/"wallet.dat" when
    //! dest is a directory; false with a warning on failure. Copied only by
    //! a migration, to a new name of its own: own_keys is not looked at.
    using WalletDatabase::Backup;
    util::Result<void> Backup(const std::string& dest, const std::function<bool()>& interrupted,
                              std::span<const std::byte> own_keys) const override;
    void CloseConnection() override {}
    std::string DataFilePath() const override { return fs::PathToUtf8(m_file); }
    std::vector<fs::path> ListFiles() const override { return {m_file}; }
    std::string Format() const override { return "bdb_ro"; }
    std::unique_ptr<DatabaseBatch> NewBatch() override;

    const BerkeleyROData& Entries() const { return m_entries; }

private:
    const fs::path m_file;
    BerkeleyROData m_entries;
};

//! Appends the records of a range to the streams it is given.
class BerkeleyROCursor : public DatabaseCursor
{
public:
    BerkeleyROCursor(const BerkeleyRODatabase& database, std::span<const std::byte> prefix = {});
    Status Next(DataStream& key, DataStream& value) override;

private:
    BerkeleyROData::const_iterator m_cursor;
    BerkeleyROData::const_iterator m_cursor_end;
};

//! Reads only: writes report success without storing, erasures and
//! transactions report failure.
class BerkeleyROBatch : public DatabaseBatch
{
public:
    explicit BerkeleyROBatch(const BerkeleyRODatabase& database) : m_database{database} {}

    bool ReadKey(DataStream&& key, DataStream& value) override;
    bool WriteKey(DataStream&&, DataStream&&, bool = true) override { return true; }
    bool DeleteKey(DataStream&&) override { return false; }
    bool KeyExists(DataStream&& key) override;

    void Close() override {}
    bool DeletePrefix(std::span<const std::byte>) override { return false; }
    std::unique_ptr<DatabaseCursor> GetNewCursor() override;
    std::unique_ptr<DatabaseCursor> GetPrefixCursor(std::span<const std::byte> prefix) override;
    bool TxnBegin() override { return false; }
    bool TxnCommit() override { return false; }
    bool TxnAbort() override { return false; }
    bool HasActiveTxn() override { return false; }

private:
    const BerkeleyRODatabase& m_database;
};

//! Opens the legacy file of path read-only; LOAD_FAILED with the reason on
//! any problem.
std::unique_ptr<BerkeleyRODatabase> OpenLegacyWallet(const fs::path& path, const DatabaseOptions& options,
                                                     DatabaseStatus& status, bilingual_str& error);

} // namespace wallet

#endif // QUENDAL_WALLET_MIGRATE_H
