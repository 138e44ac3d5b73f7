/*
 * Constructs and destroys the context member by member, out of line.
 */
#include <wallet/context.h>

#include <wallet/wallet.h>

namespace wallet {

WalletContext::WalletContext() = default;
WalletContext::~WalletContext() = default;

} // namespace wallet
