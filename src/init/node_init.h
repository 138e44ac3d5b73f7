#ifndef QUENDAL_INIT_NODE_INIT_H
#define QUENDAL_INIT_NODE_INIT_H

#include <interfaces/init.h>

#include <memory>

namespace node {
struct NodeContext;
} // namespace node

namespace init {

/** The start-up object shared by the programs that run a node in one
 *  process without interprocess communication: the interface factory over
 *  a node context, which must outlive it. Runs the context's once-per-
 *  process set-up. */
class NodeInit : public interfaces::Init
{
public:
    NodeInit(node::NodeContext& node, const char* executable_name);

    std::unique_ptr<interfaces::Node> makeNodeInterface() override;
    std::unique_ptr<interfaces::Chain> makeChainInterface() override;
    std::unique_ptr<interfaces::Mining> makeMiningInterface() override;
    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain& chain) override;
    std::unique_ptr<interfaces::Echo> makeEchoInterface() override;
    void* interprocessInterface() override { return nullptr; }
    bool canListenInterprocess() override { return false; }
    const char* executableName() override { return m_executable_name; }
    std::unique_ptr<interfaces::Mining> makeLegacyMiningInterface() override;

private:
    node::NodeContext& m_node;
    const char* m_executable_name;
};

} // namespace init

#endif // QUENDAL_INIT_NODE_INIT_H
