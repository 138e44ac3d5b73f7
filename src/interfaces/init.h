#ifndef QUENDAL_INTERFACES_INIT_H
#define QUENDAL_INTERFACES_INIT_H

#include <memory>

namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

class Chain;
class Echo;
class Mining;
class Node;
class WalletLoader;

/** The program's start-up object: the factory of the interfaces through which
 *  the program's entry and the node reach each other, and the answer to
 *  whether the process takes part in interprocess communication. One per
 *  process; it refers to the node context and does not own it. */
class Init
{
public:
    virtual ~Init() = default;

    virtual std::unique_ptr<Node> makeNodeInterface() = 0;
    virtual std::unique_ptr<Chain> makeChainInterface() = 0;
    //! Waits until the chain state is loaded; none when shutdown came first.
    virtual std::unique_ptr<Mining> makeMiningInterface() = 0;
    //! The wallet loader over chain; every program here has the wallet component.
    virtual std::unique_ptr<WalletLoader> makeWalletLoader(Chain& chain) = 0;
    virtual std::unique_ptr<Echo> makeEchoInterface() = 0;
    //! The process's interprocess service; null in a process without one.
    virtual void* interprocessInterface() = 0;
    virtual bool canListenInterprocess() = 0;
    //! The executable's name for the version line, or null.
    virtual const char* executableName() = 0;
    //! The mining interface of the older protocol; throws where it is not offered.
    virtual std::unique_ptr<Mining> makeLegacyMiningInterface() = 0;
};

//! The daemon's start-up object over node, which must outlive it; it runs
//! the context's once-per-process set-up. The argument count, strings and
//! exit status are not used.
std::unique_ptr<Init> CreateDaemonInit(node::NodeContext& node, int argc, char* argv[], int& exit_status);

//! The graphical program's start-up object; it owns its node context and
//! runs the context's once-per-process set-up. The arguments are not used.
std::unique_ptr<Init> makeQuendalQtInit(int argc, char* argv[]);

} // namespace interfaces

//! Gives the node context its own chain and mining interfaces (the mining
//! one does not wait for the chain state), replacing earlier ones; true.
bool CreateNodeInterfaces(node::NodeContext& node);

#endif // QUENDAL_INTERFACES_INIT_H
