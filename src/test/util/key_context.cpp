#include <test/util/key_context.h>

#include <key.h>

#include <mutex>
#include <vector>

namespace test {

void EnsureKeyContext()
{
    // Created on first use only, so that tests of the random generator's
    // start-up still see an unseeded generator.
    static std::once_flag once;
    std::call_once(once, [] { InitKeyContext(); });
}

CKey NewKey()
{
    CKey key;
    key.GenerateNew(/*compressed=*/true);
    return key;
}

CKey KeyFromByte(unsigned char n, bool compressed)
{
    std::vector<unsigned char> secret(32, 0);
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, compressed);
    return key;
}

} // namespace test
