/*
 * Parses a Berkeley DB btree wallet file page by page, without the BDB library, and serves its
 * records read-only from memory. Load drives a PageReader in a fixed order: outer meta page, size
 * check, SetLayout, log check, then the outer root, which names the one subdatabase whose tree is
 * walked into m_entries. Batches and cursors look only at that map, while Backup copies the file
 * itself. A structure that fails a check raises std::runtime_error, which OpenLegacyWallet turns
 * into a status and a message.
 */
#include <wallet/migrate.h>

#include <logging/logging.h>
#include <streams.h>
#include <util/fs_helpers.h>
#include <wallet/walletconstants.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet {

namespace {

constexpr uint32_t BTREE_MAGIC{0x00053162};
// BTREE_MAGIC with its bytes reversed. A little-endian file stores 62 31 05 00, which reads as
// 0x00053162; a big-endian one stores 00 05 31 62, which the same read yields as 0x62310500.
constexpr uint32_t BTREE_MAGIC_OTHER_ORDER{0x62310500};
constexpr uint32_t BTREE_VERSION{9};
constexpr uint32_t SUBDATABASES_FLAG{0x20};
// Equal to the smallest page size ReadMeta accepts, so the meta fields can be read before the real
// page size is known.
constexpr size_t META_PAGE_SIZE{512};
constexpr size_t PAGE_HEADER_SIZE{26};
// Two bytes of length, then one byte holding the type and the deleted flag.
constexpr size_t ITEM_HEADER_SIZE{3};
//! Overflow references and branch items carry 9 more bytes after the header.
constexpr size_t FIXED_ITEM_SIZE{12};

// INTERNAL and LEAF pages make up the tree, OVERFLOW_DATA pages are reached only through
// ReadOverflow, and BTREE_META is checked only in ReadMeta. ReadPage returns other values too, so
// its callers must reject types they don't expect.
enum PageType : uint8_t {
    INTERNAL = 3,
    LEAF = 5,
    OVERFLOW_DATA = 7,
    BTREE_META = 9,
};

enum ItemType : uint8_t {
    KEYDATA = 1,
    OVERFLOW_REF = 3,
};

using Bytes = SerializeData;

// Assembles the value from single bytes, so neither the host's byte order nor alignment matters:
// 34 12 gives 0x1234, or 0x3412 with swap. There is no bounds check; the caller must know that at
// + 1 lies inside b.
uint16_t Get16(std::span<const std::byte> b, size_t at, bool swap)
{
    const uint16_t v = uint16_t(std::to_integer<uint16_t>(b[at]) | std::to_integer<uint16_t>(b[at + 1]) << 8);
    return swap ? __builtin_bswap16(v) : v;
}

uint32_t Get32(std::span<const std::byte> b, size_t at, bool swap)
{
    const uint32_t v = std::to_integer<uint32_t>(b[at]) | std::to_integer<uint32_t>(b[at + 1]) << 8 |
                       std::to_integer<uint32_t>(b[at + 2]) << 16 | std::to_integer<uint32_t>(b[at + 3]) << 24;
    return swap ? __builtin_bswap32(v) : v;
}

// The meta page fields the loader needs. other_order is detected for each meta page and must be
// passed as swap when reading the pages of that database.
struct MetaPage {
    uint32_t page_size;
    uint8_t encrypt_alg;
    uint32_t last_page;
    uint32_t root;
    bool other_order;
};

// The checked header of a page. On an overflow page hf_offset is the number of data bytes after
// the header and next_page the next link, 0 ending the chain; tree pages use neither here.
struct PageHeader {
    uint32_t next_page;
    uint16_t entries;
    uint16_t hf_offset;
    uint8_t type;
};

struct Item {
    uint8_t type;
    bool deleted;
    //! Key or data bytes (a branch item's separator); they point into the
    //! page buffer and are valid until the next page is read into it.
    std::span<const std::byte> data;
    //! An overflow reference's first page, or a branch item's child.
    uint32_t page;
};

//! Reads pages of one file and checks every structure it hands out.
class PageReader
{
public:
    explicit PageReader(AutoFile& file) : m_file{file} {}

    // Works before SetLayout, since it takes a byte offset and does not mark the page as visited.
    // The byte order comes from the magic number alone, so the magic is read once unswapped to
    // choose swap and then checked again with it; a file that matches in neither order fails
    // there.
    MetaPage ReadMeta(uint32_t expected_page, uint64_t offset)
    {
        std::array<std::byte, META_PAGE_SIZE> raw;
        m_file.seek(static_cast<int64_t>(offset), SEEK_SET);
        m_file.read(raw);
        const uint32_t magic_le{Get32(raw, 12, false)};
        const bool swap{magic_le == BTREE_MAGIC_OTHER_ORDER};
        MetaPage meta{};
        meta.other_order = swap;
        if (Get32(raw, 8, swap) != expected_page) throw std::runtime_error{"Meta page number mismatch"};
        if (Get32(raw, 12, swap) != BTREE_MAGIC) throw std::runtime_error{"Not a BDB file"};
        if (Get32(raw, 16, swap) != BTREE_VERSION) throw std::runtime_error{"Unsupported BDB data file version number"};
        meta.page_size = Get32(raw, 20, swap);
        // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 5000 &
        // 4999 is not. The lower bound also rules out 0, by which Load later divides.
        if (meta.page_size < 512 || meta.page_size > 65536 || (meta.page_size & (meta.page_size - 1)) != 0) {
            throw std::runtime_error{"Bad page size"};
        }
        meta.encrypt_alg = std::to_integer<uint8_t>(raw[24]);
        if (std::to_integer<uint8_t>(raw[25]) != BTREE_META) {
            throw std::runtime_error{"Unexpected page type, should be 9 (BTree Metadata)"};
        }
        meta.last_page = Get32(raw, 32, swap);
        if (Get32(raw, 48, swap) != SUBDATABASES_FLAG) {
            throw std::runtime_error{"Unexpected database flags, should only be 0x20 (subdatabases)"};
        }
        meta.root = Get32(raw, 88, swap);
        return meta;
    }

    // Must run before CheckLogReset, CheckPageNumber and ReadPage, which rely on these bounds.
    // Page numbers run from 0 to last_page inclusive, hence one flag more than last_page; widening
    // to size_t first keeps the addition from wrapping in 32 bits.
    void SetLayout(uint32_t page_size, uint32_t last_page)
    {
        m_page_size = page_size;
        m_last_page = last_page;
        m_visited.assign(size_t{last_page} + 1, false);
    }

    //! Log sequence numbers of every page must be (0, 1): the file was
    //! flushed and needs no log.
    void CheckLogReset(bool swap)
    {
        std::array<std::byte, 8> lsn;
        // The 64-bit counter makes the offset product 64-bit too, so files beyond 4 GiB are
        // addressed correctly.
        for (uint64_t page = 0; page <= m_last_page; ++page) {
            m_file.seek(static_cast<int64_t>(page * m_page_size), SEEK_SET);
            m_file.read(lsn);
            if (Get32(lsn, 0, swap) != 0 || Get32(lsn, 4, swap) != 1) {
                throw std::runtime_error{"LSNs are not reset, this database is not completely flushed. Please reopen then "
                                         "close the database with a version that has BDB support"};
            }
        }
    }

    void CheckPageNumber(uint32_t page) const
    {
        if (page > m_last_page) throw std::runtime_error{"Page number is greater than database last page"};
    }

    //! Reads page (once per walk: a page met twice means a loop) into buf and
    //! returns its checked header; page_len is how much of it the file holds.
    PageHeader ReadPage(uint32_t page, bool swap, Bytes& buf, size_t& page_len)
    {
        CheckPageNumber(page);
        if (m_visited[page]) throw std::runtime_error{"Page is referenced more than once"};
        m_visited[page] = true;
        buf.resize(m_page_size);
        m_file.seek(static_cast<int64_t>(uint64_t{page} * m_page_size), SEEK_SET);
        m_file.read(std::span{buf}.first(PAGE_HEADER_SIZE));
        // The read may return fewer bytes than asked, and resize keeps what an earlier page left
        // in buf. Only the first page_len bytes belong to this page, so callers must bound their
        // spans by it.
        page_len = PAGE_HEADER_SIZE + m_file.detail_fread(std::span{buf}.subspan(PAGE_HEADER_SIZE));
        const std::span<const std::byte> b{buf.data(), page_len};
        if (Get32(b, 8, swap) != page) throw std::runtime_error{"Page number mismatch"};
        PageHeader h{};
        h.next_page = Get32(b, 16, swap);
        h.entries = Get16(b, 20, swap);
        h.hf_offset = Get16(b, 22, swap);
        const uint8_t level{std::to_integer<uint8_t>(b[24])};
        h.type = std::to_integer<uint8_t>(b[25]);
        // Overflow pages sit outside the tree and carry level 0; every other page must have a
        // level of at least 1.
        if (h.type == OVERFLOW_DATA ? level != 0 : level == 0) throw std::runtime_error{"Bad btree level"};
        return h;
    }

    //! The items of a tree page, each kept inside the page.
    static std::vector<Item> ReadItems(std::span<const std::byte> page, const PageHeader& h, bool swap)
    {
        const bool leaf{h.type == LEAF};
        const char* position_error{leaf ? "Data record position not in page" : "Internal record position not in page"};
        std::vector<Item> items;
        items.reserve(h.entries);
        for (size_t i = 0; i < h.entries; ++i) {
            const size_t slot_end{PAGE_HEADER_SIZE + 2 * (i + 1)};
            if (slot_end > page.size()) throw std::runtime_error{position_error};
            const size_t index{Get16(page, slot_end - 2, swap)};
            // An item may not start inside the slots read so far. For i = 2 the slot occupies
            // bytes 30 and 31, so slot_end is 32 and index must be at least 32, with room for the
            // item header.
            if (index < slot_end || index + ITEM_HEADER_SIZE > page.size()) throw std::runtime_error{position_error};
            const size_t len{Get16(page, index, swap)};
            const uint8_t type_byte{std::to_integer<uint8_t>(page[index + 2])};
            Item item{};
            // The top bit marks deletion and the rest is the type: 0x81 is a deleted KEYDATA item,
            // 0x83 a deleted overflow reference.
            item.type = type_byte & 0x7f;
            item.deleted = (type_byte & 0x80) != 0;
            size_t body{index + ITEM_HEADER_SIZE};
            // A branch item keeps its child's page number at bytes 4 to 7 and its separator from
            // byte 12, so body moves past the fixed part before the length check below.
            if (item.type == KEYDATA && !leaf) {
                if (index + FIXED_ITEM_SIZE > page.size()) throw std::runtime_error{"Record length exceeds page"};
                item.page = Get32(page, index + 4, swap);
                body = index + FIXED_ITEM_SIZE;
            } else if (item.type == OVERFLOW_REF && leaf) {
                if (index + FIXED_ITEM_SIZE > page.size()) throw std::runtime_error{"Record length exceeds page"};
                item.page = Get32(page, index + 4, swap);
                // The item's bytes live in the overflow chain, so data stays empty and len is not
                // used.
                items.push_back(item);
                continue;
            } else if (item.type != KEYDATA) {
                throw std::runtime_error{leaf ? "Unknown record type in records page" : "Unknown record type in internal page"};
            }
            if (body + len > page.size()) throw std::runtime_error{"Record length exceeds page"};
            item.data = page.subspan(body, len);
            items.push_back(item);
        }
        return items;
    }

    //! The bytes of an overflow chain, joined in chain order.
    Bytes ReadOverflow(uint32_t first, bool swap)
    {
        Bytes out;
        // Page 0 ends the chain, so a first page of 0 gives an empty result. A chain that loops is
        // stopped by ReadPage's visited check.
        for (uint32_t page = first; page != 0;) {
            size_t len{0};
            const PageHeader h{ReadPage(page, swap, m_overflow_buf, len)};
            if (h.type != OVERFLOW_DATA) throw std::runtime_error{"Bad overflow record page type"};
            if (PAGE_HEADER_SIZE + size_t{h.hf_offset} > len) throw std::runtime_error{"Overflow record length exceeds page"};
            const auto data{std::span{m_overflow_buf}.subspan(PAGE_HEADER_SIZE, h.hf_offset)};
            out.insert(out.end(), data.begin(), data.end());
            page = h.next_page;
        }
        return out;
    }

private:
    AutoFile& m_file;
    uint32_t m_page_size{0};
    uint32_t m_last_page{0};
    // Shared by tree and overflow pages and cleared only by SetLayout, so a load passes each page
    // through ReadPage at most once and the walk must end.
    std::vector<bool> m_visited;
    // Separate from the caller's page buffer: ReadLeafRecords follows overflow chains while its
    // remaining items still point into the leaf page.
    Bytes m_overflow_buf;
};

// Leaf items alternate between key and value, so key being set means the next live item is its
// value. When a key is already in entries, try_emplace keeps the earlier value.
void ReadLeafRecords(PageReader& reader, std::span<const std::byte> page, const PageHeader& h, bool swap, BerkeleyROData& entries)
{
    const std::vector<Item> items{PageReader::ReadItems(page, h, swap)};
    if (items.size() % 2 != 0) throw std::runtime_error{"Records page has odd number of records"};
    std::optional<Bytes> key;
    for (const Item& item : items) {
        if (item.deleted) continue;
        Bytes data{item.type == OVERFLOW_REF ? reader.ReadOverflow(item.page, swap) : Bytes(item.data.begin(), item.data.end())};
        if (!key) {
            key = std::move(data);
        } else {
            entries.try_emplace(std::move(*key), std::move(data));
            key.reset();
        }
    }
}

//! Copies src to dest, which is created owner-only; a copy of a wallet
//! holds its keys.
} // namespace

BerkeleyRODatabase::BerkeleyRODatabase(const fs::path& filepath, bool open) : m_file{filepath}
{
    if (open) Open();
}

void BerkeleyRODatabase::Open()
{
    // Never waits for a FIFO put in the file's place since it was checked.
    AutoFile file{OpenRegularFile(m_file).file};
    if (file.IsNull()) throw std::runtime_error{"BerkeleyRODatabase: Failed to open database file"};
    Load(file);
    // Everything has been read into m_entries by now, so a failed close is logged and the load
    // still counts.
    if (file.Close() != 0) LogError("Failed to close file: %s", ErrnoMessage(errno));
}

void BerkeleyRODatabase::Load(AutoFile& file)
{
    // Entries are cleared first and replaced only after the whole walk, so a load that throws
    // leaves the map empty instead of half filled.
    m_entries.clear();
    PageReader reader{file};
    const MetaPage outer{reader.ReadMeta(0, 0)};
    const uint64_t size{file.size()};
    // Pages count from 0: a file of 40960 bytes with 4096-byte pages must name page 9 as its last.
    if (static_cast<uint32_t>(size / outer.page_size - 1) != outer.last_page) {
        throw std::runtime_error{"Last page number could not fit in file"};
    }
    if (outer.encrypt_alg != 0) throw std::runtime_error{"BDB builtin encryption is not supported"};
    // The page count now matches the file's size, which bounds everything below.
    reader.SetLayout(outer.page_size, outer.last_page);
    reader.CheckLogReset(outer.other_order);

    Bytes page;
    size_t page_len{0};
    const PageHeader root{reader.ReadPage(outer.root, outer.other_order, page, page_len)};
    if (root.type != LEAF) throw std::runtime_error{"Unexpected outer database root page type"};
    if (root.entries != 2) throw std::runtime_error{"Unexpected number of entries in outer database root page"};
    // These items point into page, so the subdatabase's number must be decoded before the walk
    // below reuses that buffer.
    const std::vector<Item> names{PageReader::ReadItems({page.data(), page_len}, root, outer.other_order)};
    constexpr std::string_view MAIN{LEGACY_DATA_TABLE_NAME};
    if (names[0].type != KEYDATA || names[0].data.size() != MAIN.size() ||
        std::memcmp(names[0].data.data(), MAIN.data(), MAIN.size()) != 0) {
        throw std::runtime_error{"Subdatabase has an unexpected name"};
    }
    if (names[1].type != KEYDATA || names[1].data.size() != 4) {
        throw std::runtime_error{"Subdatabase page number has unexpected length"};
    }
    // Stored as data, so most significant byte first in either byte order.
    const std::span<const std::byte> num{names[1].data};
    // For example, 00 00 00 02 is page 2, whatever outer.other_order says.
    const uint32_t sub_page{std::to_integer<uint32_t>(num[0]) << 24 | std::to_integer<uint32_t>(num[1]) << 16 |
                            std::to_integer<uint32_t>(num[2]) << 8 | std::to_integer<uint32_t>(num[3])};
    if (sub_page > outer.last_page) throw std::runtime_error{"Page number is greater than database last page"};

    const MetaPage inner{reader.ReadMeta(sub_page, uint64_t{sub_page} * outer.page_size)};
    if (inner.page_size != outer.page_size) throw std::runtime_error{"Unexpected page size"};
    // The reader keeps the outer layout for the walk, so inner page numbers are checked against
    // the outer last page.
    if (inner.last_page > outer.last_page) throw std::runtime_error{"Subdatabase last page is greater than database last page"};
    if (inner.encrypt_alg != 0) throw std::runtime_error{"BDB builtin encryption is not supported"};

    BerkeleyROData entries;
    // An explicit stack instead of recursion, so the depth of the tree does not consume call
    // stack. It holds page numbers, not items, because each ReadPage overwrites the buffer the
    // items point into.
    std::vector<uint32_t> stack{inner.root};
    while (!stack.empty()) {
        const uint32_t number{stack.back()};
        stack.pop_back();
        const PageHeader h{reader.ReadPage(number, inner.other_order, page, page_len)};
        const std::span<const std::byte> body{page.data(), page_len};
        if (h.type == INTERNAL) {
            for (const Item& item : PageReader::ReadItems(body, h, inner.other_order)) {
                if (!item.deleted) stack.push_back(item.page);
            }
        } else if (h.type == LEAF) {
            ReadLeafRecords(reader, body, h, inner.other_order, entries);
        } else {
            throw std::runtime_error{"Unexpected page type"};
        }
    }
    m_entries = std::move(entries);
}

// Copies the file on disk, not the loaded entries, and ignores the other two arguments. A
// directory as dest receives the copy under the legacy data file name.
util::Result<void> BerkeleyRODatabase::Backup(const std::string& dest, const std::function<bool()>&,
                                               std::span<const std::byte>) const
{
    fs::path dst{fs::PathFromUtf8(dest)};
    if (fs::is_directory(dst)) dst = LegacyDataFilePath(dst);
    std::string error;
    try {
        // The copy may overwrite an existing dst, so a dst that is the source under another path
        // or link is refused first.
        if (fs::exists(dst) && fs::equivalent(m_file, dst)) {
            error = strprintf("cannot backup to wallet source file %s", fs::PathToUtf8(dst));
        } else {
            CopyFileOwnerOnly(m_file, dst, /*exclusive=*/false);
            LogInfo("copied %s to %s\n", fs::PathToUtf8(m_file), fs::PathToUtf8(dst));
            return {};
        }
    } catch (const fs::filesystem_error& e) {
        error = strprintf("error copying %s to %s - %s", fs::PathToUtf8(m_file), fs::PathToUtf8(dst), e.code().message());
    }
    LogWarning("%s", error);
    return util::Error{BilingualFromString(error)};
}

std::unique_ptr<DatabaseBatch> BerkeleyRODatabase::NewBatch()
{
    return std::make_unique<BerkeleyROBatch>(*this);
}

// Keys with a given prefix lie together in the sorted map, so the range starts at lower_bound and
// ends at the first key without the prefix. With keys aa, ab, abc and b, prefix ab covers ab and
// abc; an empty prefix covers every key. The iterators point into the database's map, so loading
// it again invalidates the cursor.
BerkeleyROCursor::BerkeleyROCursor(const BerkeleyRODatabase& database, std::span<const std::byte> prefix)
{
    const BerkeleyROData& entries{database.Entries()};
    m_cursor = entries.lower_bound(prefix);
    m_cursor_end = std::find_if(m_cursor, entries.end(), [&](const auto& entry) {
        // The size test comes first because std::equal would read past the end of a key shorter
        // than the prefix.
        return entry.first.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), entry.first.begin());
    });
}

// Writes to the streams without clearing them, unlike ReadKey; at the end of the range both are
// left untouched.
DatabaseCursor::Status BerkeleyROCursor::Next(DataStream& key, DataStream& value)
{
    if (m_cursor == m_cursor_end) return Status::AT_END;
    key.write(m_cursor->first);
    value.write(m_cursor->second);
    ++m_cursor;
    return Status::HAS_RECORD;
}

// When the key is missing, value keeps its former contents; it is cleared only once a record is
// found.
bool BerkeleyROBatch::ReadKey(DataStream&& key, DataStream& value)
{
    const auto it{m_database.Entries().find(key.UnreadSpan())};
    if (it == m_database.Entries().end()) return false;
    value.clear();
    value.write(it->second);
    return true;
}

bool BerkeleyROBatch::KeyExists(DataStream&& key)
{
    return m_database.Entries().contains(key.UnreadSpan());
}

std::unique_ptr<DatabaseCursor> BerkeleyROBatch::GetNewCursor()
{
    return std::make_unique<BerkeleyROCursor>(m_database);
}

std::unique_ptr<DatabaseCursor> BerkeleyROBatch::GetPrefixCursor(std::span<const std::byte> prefix)
{
    return std::make_unique<BerkeleyROCursor>(m_database, prefix);
}

// Returns null with LOAD_FAILED and a message when a std::runtime_error is thrown, which covers
// the parser's checks and filesystem errors alike. The options are not consulted.
std::unique_ptr<BerkeleyRODatabase> OpenLegacyWallet(const fs::path& path, const DatabaseOptions&, DatabaseStatus& status,
                                                     bilingual_str& error)
{
    try {
        auto db{std::make_unique<BerkeleyRODatabase>(LegacyDataFilePath(path))};
        status = DatabaseStatus::OK;
        return db;
    } catch (const std::runtime_error& e) {
        // Both halves, as every other opener sets them.
        error = BilingualFromString(e.what());
        status = DatabaseStatus::LOAD_FAILED;
        return nullptr;
    }
}

} // namespace wallet
