#ifndef QUENDAL_INTERFACES_WALLET_H
#define QUENDAL_INTERFACES_WALLET_H

#include <interfaces/chain.h>

namespace interfaces {

/** The chain client that creates, loads and lists the wallets. The wallet
 *  component implements it; a program without that component makes none. */
class WalletLoader : public ChainClient
{
};

} // namespace interfaces

#endif // QUENDAL_INTERFACES_WALLET_H
