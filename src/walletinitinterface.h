#ifndef QUENDAL_WALLETINITINTERFACE_H
#define QUENDAL_WALLETINITINTERFACE_H

class ArgsManager;
namespace node {
struct NodeContext;
} // namespace node

/** The node's hook into the wallet at start-up: the wallet's options, its
 *  parameter interaction and the construction of its loader. One constant
 *  instance lives for the whole process; called from the start-up thread. */
class WalletInitInterface
{
public:
    /** Whether this build can hold wallets (the HTTP server then serves "/wallet/"). */
    virtual bool SupportsWallets() const = 0;
    /** Registers the wallet options with args. */
    virtual void RegisterWalletOptions(ArgsManager& args) const = 0;
    /** Settles the wallet options against the node's; false stops start-up. */
    virtual bool ParameterInteraction() const = 0;
    /** Adds the wallet loader to node's chain clients unless wallets are disabled. */
    virtual void Construct(node::NodeContext& node) const = 0;

    virtual ~WalletInitInterface() = default;
};

extern const WalletInitInterface& g_wallet_init_interface;

#endif // QUENDAL_WALLETINITINTERFACE_H
