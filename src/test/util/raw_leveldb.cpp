/*
 * Walks a LevelDB database from first key to last and copies the stored bytes; a failed open
 * records a test failure and yields an empty map.
 */
#include <test/util/raw_leveldb.h>

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <memory>

namespace test {

std::map<std::string, std::string> RawLevelDBContents(const fs::path& path)
{
    leveldb::DB* db{nullptr};
    leveldb::Options options;
    EXPECT_TRUE(leveldb::DB::Open(options, fs::PathToUtf8(path), &db).ok());
    std::map<std::string, std::string> out;
    if (!db) return out;
    std::unique_ptr<leveldb::Iterator> it{db->NewIterator({})};
    for (it->SeekToFirst(); it->Valid(); it->Next()) out[it->key().ToString()] = it->value().ToString();
    // The iterator must be gone before the database it came from is deleted.
    it.reset();
    delete db;
    return out;
}

} // namespace test
