#ifndef QUENDAL_TEST_UTIL_KEY_CONTEXT_H
#define QUENDAL_TEST_UTIL_KEY_CONTEXT_H

#include <gtest/gtest.h>

class CKey;

namespace test {

/** Creates the signing context once per test process, as node start-up does. */
void EnsureKeyContext();

/** A fresh random compressed key. */
CKey NewKey();

/** A fixed key: secret 00 ... 00 n. */
CKey KeyFromByte(unsigned char n, bool compressed = true);

/** Base of test suites that use private keys. */
class KeyContextTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { EnsureKeyContext(); }
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_KEY_CONTEXT_H
