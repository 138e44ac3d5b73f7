/*
 * Places key buffers in the process-wide locked pool, throwing std::bad_alloc when it has no block
 * and wiping each buffer before its release.
 */
#include <support/allocators/secure.h>

#include <new>

void FreeSecureKeyBuffer(SecureKeyData* p)
{
    if (p == nullptr) return;
    SecureZero(p->data(), p->size());
    LockedPool::Instance().Release(p);
}

SecureKeyBuffer MakeSecureKeyBuffer()
{
    void* block = LockedPool::Instance().Allocate(sizeof(SecureKeyData));
    if (block == nullptr) throw std::bad_alloc();
    auto* key = new (block) SecureKeyData{};
    return SecureKeyBuffer{key};
}
