#include <support/cleanse.h>

#include <cstring>

void SecureZero(void* ptr, std::size_t len)
{
    if (len == 0) return;
    std::memset(ptr, 0, len);
    // The empty asm statement claims to read the memory, so the compiler
    // cannot treat the memset as a dead store.
    __asm__ __volatile__("" : : "r"(ptr) : "memory");
}
