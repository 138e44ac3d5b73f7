/*
 * Lays out Berkeley DB B-tree files byte by byte, so tests can choose page size, byte order, page
 * fill and overflow. Builder appends pages to one growing image: Leaves packs items into leaf
 * pages, sending long ones through Overflow, Tree stacks branch pages on them until one root
 * remains, and Build ties that root to the meta pages. Code keeps page numbers and offsets, as
 * adding a page may reallocate the image. WriteWithBerkeleyDBLoader bypasses all this and feeds a
 * text dump to an external tool.
 */
#include <test/util/legacy_wallet_file.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace test {

namespace {

constexpr size_t HEADER{26};

struct Node {
    uint32_t page;
    Bytes first_key;
};

class Builder
{
public:
    Builder(const LegacyFileOptions& o) : m_opt{o}
    {
        m_out.page_size = o.page_size;
        m_out.big_endian = o.big_endian;
    }

    // Appends a zeroed page and derives its number from the new image size: at 4096 bytes a page,
    // the third call leaves 12288 bytes and returns 2.
    uint32_t NewPage()
    {
        m_out.image.resize(m_out.image.size() + m_opt.page_size, 0);
        const auto page{static_cast<uint32_t>(m_out.image.size() / m_opt.page_size - 1)};
        const size_t at{m_out.PageOffset(page)};
        m_out.Put32(at, 0);
        m_out.Put32(at + 4, 1);
        m_out.Put32(at + 8, page);
        return page;
    }

    void Header(uint32_t page, uint32_t next, uint16_t entries, uint16_t hf, uint8_t level, uint8_t type)
    {
        const size_t at{m_out.PageOffset(page)};
        m_out.Put32(at + 16, next);
        m_out.Put16(at + 20, entries);
        m_out.Put16(at + 22, hf);
        m_out.image[at + 24] = level;
        m_out.image[at + 25] = type;
    }

    uint32_t Overflow(const Bytes& data)
    {
        const size_t chunk{m_opt.page_size - HEADER};
        uint32_t first{0};
        uint32_t prev{0};
        // Page 0 is the outer meta page, so 0 can mean that no page exists yet; testing first as
        // well gives even empty data one page.
        for (size_t done = 0; done < data.size() || first == 0; done += chunk) {
            const uint32_t page{NewPage()};
            m_out.overflow_pages.push_back(page);
            const size_t n{std::min(chunk, data.size() - done)};
            std::copy_n(data.begin() + done, n, m_out.image.begin() + m_out.PageOffset(page) + HEADER);
            // On an overflow page the field at offset 22 holds the byte count, not the offset of
            // the lowest item as in Fill.
            Header(page, 0, 1, static_cast<uint16_t>(n), 0, 7);
            if (prev != 0) m_out.Put32(m_out.PageOffset(prev) + 16, page);
            if (first == 0) first = page;
            prev = page;
        }
        return first;
    }

    //! Places raw item bodies from the page's end backwards, slots in order.
    void Fill(uint32_t page, const std::vector<Bytes>& bodies, uint8_t level, uint8_t type)
    {
        const size_t at{m_out.PageOffset(page)};
        size_t free_end{m_opt.page_size};
        for (size_t i = 0; i < bodies.size(); ++i) {
            free_end -= bodies[i].size();
            // Bodies grow down towards the slot array that follows the header, so the two must not
            // meet. The outer leaf's two 7-byte bodies on a 4096-byte page land at 4089 and 4082,
            // above slots ending at 30.
            if (free_end < HEADER + 2 * bodies.size()) throw std::logic_error("legacy writer: page overfull");
            std::copy(bodies[i].begin(), bodies[i].end(), m_out.image.begin() + at + free_end);
            m_out.Put16(at + HEADER + 2 * i, static_cast<uint16_t>(free_end));
        }
        Header(page, 0, static_cast<uint16_t>(bodies.size()), static_cast<uint16_t>(free_end), level, type);
    }

    Bytes KeyData(const Bytes& data, bool deleted)
    {
        Bytes body(3);
        Set16(body, 0, static_cast<uint16_t>(data.size()));
        body[2] = static_cast<uint8_t>(1 | (deleted ? 0x80 : 0));
        body.insert(body.end(), data.begin(), data.end());
        return body;
    }

    // Fixed 12-byte body left in the leaf for a chained item: the chain's first page at offset 4,
    // the item's full length at offset 8.
    Bytes OverflowRef(uint32_t first, size_t total, bool deleted)
    {
        Bytes body(12, 0);
        Set16(body, 0, 0);
        body[2] = static_cast<uint8_t>(3 | (deleted ? 0x80 : 0));
        Set32(body, 4, first);
        Set32(body, 8, static_cast<uint32_t>(total));
        return body;
    }

    Bytes Branch(const Bytes& key, uint32_t child)
    {
        Bytes body(12, 0);
        Set16(body, 0, static_cast<uint16_t>(key.size()));
        body[2] = 1;
        Set32(body, 4, child);
        body.insert(body.end(), key.begin(), key.end());
        return body;
    }

    // Keeps the given order without sorting. A key and its value always share a leaf, hence the
    // steps of two.
    std::vector<Node> Leaves(const std::vector<LegacyItem>& items)
    {
        const size_t threshold{m_opt.overflow_above ? m_opt.overflow_above : m_opt.page_size / 4};
        const size_t room{m_opt.page_size - HEADER};
        std::vector<Node> leaves;
        std::vector<Bytes> bodies;
        Bytes first_key;
        size_t used{0};
        uint32_t page{0};
        auto flush = [&] {
            if (page == 0) return;
            Fill(page, bodies, 1, 5);
            leaves.push_back({page, first_key});
            bodies.clear();
            used = 0;
            page = 0;
        };
        for (size_t i = 0; i < items.size(); i += 2) {
            // Space the pair takes, with a 2-byte slot for each item: a 33-byte key and a 100-byte
            // value cost 38 + 105 = 143, while a chained item costs 14 whatever its length.
            const size_t cost = [&] {
                size_t c{0};
                for (size_t j = i; j < std::min(i + 2, items.size()); ++j) {
                    c += 2 + (items[j].data.size() > threshold ? 12 : 3 + items[j].data.size());
                }
                return c;
            }();
            // Counts the pair about to be added: with a limit of 4, a leaf holding 4 items is
            // full, since 4 + 2 > 4.
            const bool full{m_opt.items_per_leaf != 0 && bodies.size() + 2 > m_opt.items_per_leaf};
            if (page != 0 && (used + cost > room || full)) flush();
            if (page == 0) {
                page = NewPage();
                m_out.leaf_pages.push_back(page);
                first_key = items[i].data;
            }
            for (size_t j = i; j < std::min(i + 2, items.size()); ++j) {
                const LegacyItem& item{items[j]};
                bodies.push_back(item.data.size() > threshold ? OverflowRef(Overflow(item.data), item.data.size(), item.deleted)
                                                              : KeyData(item.data, item.deleted));
            }
            used += cost;
        }
        // No items still gives one empty leaf, because Tree needs at least one node to return as
        // root.
        if (page == 0) {
            page = NewPage();
            m_out.leaf_pages.push_back(page);
        }
        flush();
        return leaves;
    }

    // Groups nodes under branch pages, level by level, until one is left; a lone leaf is itself
    // the root. With 5 leaves and a limit of 2 children, the levels hold 5, 3, 2 and 1 pages. The
    // limit must be 0 or at least 2, since with 1 no level would be smaller than the one below.
    uint32_t Tree(std::vector<Node> level_nodes)
    {
        uint8_t level{1};
        while (level_nodes.size() > 1) {
            ++level;
            std::vector<Node> parents;
            std::vector<Bytes> bodies;
            size_t used{0};
            uint32_t page{0};
            Bytes first;
            auto flush = [&] {
                Fill(page, bodies, level, 3);
                parents.push_back({page, first});
                bodies.clear();
                used = 0;
                page = 0;
            };
            for (const Node& child : level_nodes) {
                // The first entry of a branch stores an empty key, as it covers everything below
                // the second entry's key.
                const Bytes key{page == 0 ? Bytes{} : child.first_key};
                const size_t cost{2 + 12 + key.size()};
                const bool full{m_opt.children_per_branch != 0 && bodies.size() >= m_opt.children_per_branch};
                if (page != 0 && (used + cost > m_opt.page_size - HEADER || full)) flush();
                if (page == 0) {
                    page = NewPage();
                    m_out.internal_pages.push_back(page);
                    first = child.first_key;
                }
                bodies.push_back(Branch(bodies.empty() ? Bytes{} : child.first_key, child.page));
                // After a flush, cost still includes a key that was stored empty, so used may
                // exceed the real fill but never falls short of it.
                used += cost;
            }
            flush();
            level_nodes = std::move(parents);
        }
        return level_nodes.front().page;
    }

    void Meta(uint32_t page, uint32_t root)
    {
        const size_t at{m_out.PageOffset(page)};
        m_out.Put32(at + 12, 0x00053162);
        m_out.Put32(at + 16, 9);
        m_out.Put32(at + 20, m_opt.page_size);
        m_out.image[at + 24] = 0;
        m_out.image[at + 25] = 9;
        m_out.Put32(at + 48, 0x20);
        m_out.Put32(at + 88, root);
    }

    // Page numbers follow from the order of the NewPage calls: 0, 1 and 2 are taken first, so the
    // first leaf is page 3.
    LegacyFileLayout Build(const std::vector<LegacyItem>& items)
    {
        NewPage();                                // 0: outer meta
        const uint32_t outer_leaf{NewPage()};     // 1: names the sub-database
        m_out.sub_meta_page = NewPage();          // 2: its meta page
        m_out.root_page = Tree(Leaves(items));
        const uint32_t sub{m_out.sub_meta_page};
        // The page number is item data here, stored most significant byte first whatever the
        // file's byte order: page 2 becomes 00 00 00 02.
        Fill(outer_leaf, {KeyData({'m', 'a', 'i', 'n'}, false),
                          KeyData({uint8_t(sub >> 24), uint8_t(sub >> 16), uint8_t(sub >> 8), uint8_t(sub)}, false)},
             1, 5);
        Meta(0, outer_leaf);
        Meta(sub, m_out.root_page);
        // The last page number is final only once the whole tree exists, so both meta pages get it
        // here.
        const auto last{static_cast<uint32_t>(m_out.image.size() / m_opt.page_size - 1)};
        m_out.Put32(32, last);
        m_out.Put32(m_out.PageOffset(sub) + 32, last);
        return std::move(m_out);
    }

private:
    // Item bodies are built outside the image, so they need their own writers. Swapping and then
    // storing the low byte first gives 0x1234 as 34 12, or as 12 34 with big_endian.
    void Set16(Bytes& b, size_t at, uint16_t v) const
    {
        if (m_opt.big_endian) v = __builtin_bswap16(v);
        b[at] = uint8_t(v);
        b[at + 1] = uint8_t(v >> 8);
    }
    void Set32(Bytes& b, size_t at, uint32_t v) const
    {
        if (m_opt.big_endian) v = __builtin_bswap32(v);
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    }

    const LegacyFileOptions m_opt;
    LegacyFileLayout m_out;
};

} // namespace

void LegacyFileLayout::Put16(size_t at, uint16_t v)
{
    if (big_endian) v = __builtin_bswap16(v);
    image.at(at) = uint8_t(v);
    image.at(at + 1) = uint8_t(v >> 8);
}

void LegacyFileLayout::Put32(size_t at, uint32_t v)
{
    if (big_endian) v = __builtin_bswap32(v);
    for (int i = 0; i < 4; ++i) image.at(at + i) = uint8_t(v >> (8 * i));
}

uint16_t LegacyFileLayout::Get16(size_t at) const
{
    const uint16_t v = uint16_t(image.at(at) | image.at(at + 1) << 8);
    return big_endian ? __builtin_bswap16(v) : v;
}

uint32_t LegacyFileLayout::Get32(size_t at) const
{
    uint32_t v{0};
    for (int i = 0; i < 4; ++i) v |= uint32_t{image.at(at + i)} << (8 * i);
    return big_endian ? __builtin_bswap32(v) : v;
}

LegacyFileLayout BuildLegacyFile(const std::vector<LegacyItem>& items, const LegacyFileOptions& options)
{
    return Builder{options}.Build(items);
}

// The map compares keys bytewise as unsigned values, which hands Leaves its items in B-tree order.
std::vector<LegacyItem> ItemsOf(const std::map<Bytes, Bytes>& records)
{
    std::vector<LegacyItem> items;
    for (const auto& [k, v] : records) {
        items.push_back({k});
        items.push_back({v});
    }
    return items;
}

bool WriteBytes(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool WriteWithBerkeleyDBLoader(const std::map<Bytes, Bytes>& records, const fs::path& path, int page_size)
{
    fs::path dump{path};
    dump += ".dump";
    FILE* out{std::fopen(dump.c_str(), "w")};
    if (!out) return false;
    std::fputs("VERSION=3\nformat=bytevalue\ndatabase=main\ntype=btree\n", out);
    if (page_size) std::fprintf(out, "db_pagesize=%d\n", page_size);
    std::fputs("HEADER=END\n", out);
    for (const auto& [k, v] : records) {
        for (const Bytes* b : {&k, &v}) {
            std::fputc(' ', out);
            for (uint8_t c : *b) std::fprintf(out, "%02x", c);
            std::fputc('\n', out);
        }
    }
    std::fputs("DATA=END\n", out);
    std::fclose(out);
    // The LSN reset runs only if the load succeeded, and std::system gives 0 only if both did.
    const std::string load{"db5.3_load -f '" + dump.string() + "' '" + path.string() + "' && db5.3_load -r lsn '" +
                           path.string() + "'"};
    const bool ok{std::system(load.c_str()) == 0};
    fs::remove(dump);
    return ok;
}

} // namespace test
