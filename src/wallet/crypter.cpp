#include <wallet/crypter.h>

#include <random/random.h>

namespace wallet {

CMasterKey::CMasterKey() : salt(CRYPTER_SALT_SIZE)
{
    RandomBytes(salt);
}

} // namespace wallet
