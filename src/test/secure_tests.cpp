/*
 * Exercises the secure allocator, its containers and the key buffer against LockedPool, whose
 * usage figures show whether memory is taken and given back. Other checks read memory after
 * release to see that it was zeroed.
 */
#include <support/allocators/secure.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

using SecureText = std::basic_string<char, std::char_traits<char>, secure_allocator<char>>;
using SecureByteVector = std::vector<unsigned char, secure_allocator<unsigned char>>;

TEST(SecureAllocator, DrawsFromTheLockedPoolAndReturnsToIt)
{
    // The pool is shared by the whole process, so usage is compared with a starting value and not
    // with zero.
    const auto before = LockedPool::Instance().Statistics().used;
    {
        SecureByteVector v(1000, 0x55);
        EXPECT_GE(LockedPool::Instance().Statistics().used, before + 1000);
        SecureText text(100, 'p');
        text += std::string(300, 'q'); // grows into a new block
        EXPECT_EQ(text.size(), 400u);
    }
    EXPECT_EQ(LockedPool::Instance().Statistics().used, before);
}

TEST(SecureAllocator, FreedBlocksReadAsZeroWhenTakenAgain)
{
    unsigned char* first;
    {
        secure_allocator<unsigned char> alloc;
        first = alloc.allocate(64);
        // A non-zero fill, so that zeros found later must come from the release and not from
        // untouched memory.
        std::fill_n(first, 64, 0xEE);
        alloc.deallocate(first, 64);
    }
    secure_allocator<unsigned char> alloc;
    unsigned char* again = alloc.allocate(64);
    EXPECT_EQ(again, first); // best fit hands back the same chunk
    EXPECT_TRUE(std::all_of(again, again + 64, [](unsigned char c) { return c == 0; }));
    alloc.deallocate(again, 64);
}

TEST(SecureAllocator, OversizedRequestThrowsBadAlloc)
{
    secure_allocator<unsigned char> alloc;
    // One byte more than an arena can hold, tried directly and then through a container.
    EXPECT_THROW(alloc.allocate(LockedPool::ARENA_SIZE + 1), std::bad_alloc);
    EXPECT_THROW(SecureByteVector(LockedPool::ARENA_SIZE + 1), std::bad_alloc);
}

TEST(SecureAllocator, ReleaseHelpersWipeAndEmpty)
{
    SecureText shortText("hunter2"); // short enough to live inside the object
    const char* inside = shortText.data();
    ReleaseSecureString(shortText);
    EXPECT_TRUE(shortText.empty());
    // Reads the seven characters and the terminator in place; the pointer stays valid because the
    // text lives inside the still existing object.
    EXPECT_TRUE(std::all_of(inside, inside + 8, [](char c) { return c == 0; }));

    SecureText longText(200, 'x');
    ReleaseSecureString(longText);
    EXPECT_TRUE(longText.empty());

    SecureByteVector bytes(50, 0x11);
    SecureBytesRelease(bytes);
    EXPECT_TRUE(bytes.empty());
    // Zero capacity shows that the block itself was given up, not just the size reset.
    EXPECT_EQ(bytes.capacity(), 0u);
}

TEST(SecureKeyBuffer, IsZeroedLockedAndReleased)
{
    const auto before = LockedPool::Instance().Statistics();
    {
        SecureKeyBuffer key = MakeSecureKeyBuffer();
        ASSERT_TRUE(key);
        EXPECT_TRUE(std::all_of(key->begin(), key->end(), [](unsigned char c) { return c == 0; }));
        key->fill(0x42);
        // The buffer draws exactly 32 bytes from the pool.
        EXPECT_EQ(LockedPool::Instance().Statistics().used, before.used + 32);
    }
    EXPECT_EQ(LockedPool::Instance().Statistics().used, before.used);
    // Releasing a null buffer is allowed and does nothing.
    FreeSecureKeyBuffer(nullptr);
    SecureKeyBuffer fresh = MakeSecureKeyBuffer();
    EXPECT_TRUE(std::all_of(fresh->begin(), fresh->end(), [](unsigned char c) { return c == 0; }));
}
