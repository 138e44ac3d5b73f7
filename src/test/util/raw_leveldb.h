#ifndef QUENDAL_TEST_UTIL_RAW_LEVELDB_H
#define QUENDAL_TEST_UTIL_RAW_LEVELDB_H

#include <util/fs.h>

#include <map>
#include <string>

namespace test {

/** Every key and value of a closed LevelDB database as stored, read without
 *  the wrapper, so tests can check the on-disk form independently. */
std::map<std::string, std::string> RawLevelDBContents(const fs::path& path);

} // namespace test

#endif // QUENDAL_TEST_UTIL_RAW_LEVELDB_H
