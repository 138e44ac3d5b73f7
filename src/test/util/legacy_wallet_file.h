#ifndef QUENDAL_TEST_UTIL_LEGACY_WALLET_FILE_H
#define QUENDAL_TEST_UTIL_LEGACY_WALLET_FILE_H

#include <util/fs.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace test {

using Bytes = std::vector<uint8_t>;

//! One leaf item of the record tree; items pair up as key, value.
struct LegacyItem {
    Bytes data;
    bool deleted{false};
};

struct LegacyFileOptions {
    uint32_t page_size{4096};
    //! Every 2- and 4-byte field most significant byte first.
    bool big_endian{false};
    //! At most this many items per leaf page (even); 0: as many as fit.
    size_t items_per_leaf{0};
    //! At most this many children per internal page; 0: as many as fit.
    size_t children_per_branch{0};
    //! Items longer than this go to overflow chains; 0: a quarter page.
    size_t overflow_above{0};
};

//! Where the writer put things, for tests that damage a file on purpose.
struct LegacyFileLayout {
    Bytes image;
    uint32_t page_size{0};
    bool big_endian{false};
    uint32_t sub_meta_page{0};
    uint32_t root_page{0};
    std::vector<uint32_t> leaf_pages;
    std::vector<uint32_t> internal_pages;
    std::vector<uint32_t> overflow_pages;

    size_t PageOffset(uint32_t page) const { return size_t{page} * page_size; }
    //! Writes a 2- or 4-byte field in the file's byte order.
    void Put16(size_t at, uint16_t v);
    void Put32(size_t at, uint32_t v);
    uint16_t Get16(size_t at) const;
    uint32_t Get32(size_t at) const;
};

//! Builds a legacy B-tree wallet file image: an outer meta page, the outer
//! leaf naming "main", its meta page, a tree of leaf and internal pages in
//! key order as given, and overflow chains for long items. LSNs are reset.
LegacyFileLayout BuildLegacyFile(const std::vector<LegacyItem>& items, const LegacyFileOptions& options = {});

//! The items of a record map, in key order.
std::vector<LegacyItem> ItemsOf(const std::map<Bytes, Bytes>& records);

//! Writes bytes to path; false on failure.
bool WriteBytes(const fs::path& path, const Bytes& bytes);

//! Writes records into path with Berkeley DB's own loader (db5.3_load, then
//! its LSN reset), table "main", at page_size (0: the loader's default); an
//! independent writer of the format. False on failure.
bool WriteWithBerkeleyDBLoader(const std::map<Bytes, Bytes>& records, const fs::path& path, int page_size = 0);

} // namespace test

#endif // QUENDAL_TEST_UTIL_LEGACY_WALLET_FILE_H
