#ifndef QUENDAL_TEST_UTIL_GUARDED_PAGES_H
#define QUENDAL_TEST_UTIL_GUARDED_PAGES_H

#if defined(__unix__)

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <span>

namespace test {

/** Pages ending in one that may not be touched, so a read or write past
 *  the end of what is laid out against it ends the program. */
class GuardedPages
{
public:
    explicit GuardedPages(size_t usable)
        : m_page{size_t(sysconf(_SC_PAGESIZE))}, m_usable{(usable + m_page - 1) / m_page * m_page}
    {
        void* p = mmap(nullptr, m_usable + m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        m_base = p == MAP_FAILED ? nullptr : static_cast<std::byte*>(p);
        if (m_base && mprotect(m_base + m_usable, m_page, PROT_NONE) != 0) Unmap();
    }
    ~GuardedPages() { Unmap(); }
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;
    bool Ok() const { return m_base != nullptr; }
    /** n bytes that end right at the guard page. */
    std::span<std::byte> AtEnd(size_t n) const { return {m_base + m_usable - n, n}; }

private:
    size_t m_page;
    size_t m_usable;
    std::byte* m_base{nullptr};
    void Unmap()
    {
        if (m_base) munmap(m_base, m_usable + m_page);
        m_base = nullptr;
    }
};

} // namespace test

#endif
#endif
