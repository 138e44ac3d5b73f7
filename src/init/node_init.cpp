/*
 * Hands out the node's interfaces, each built on request over the one node context given to the
 * constructor.
 */
#include <init/node_init.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <util/check.h>

#include <stdexcept>

namespace init {

NodeInit::NodeInit(node::NodeContext& node, const char* executable_name)
    : m_node{node}, m_executable_name{executable_name}
{
    // The context is set up before this object registers itself in it. The context then holds a
    // plain pointer to it, which is valid only as long as this object lives.
    node::InitContext(m_node);
    m_node.init_interface = this;
}

std::unique_ptr<interfaces::Node> NodeInit::makeNodeInterface() { return interfaces::CreateNodeInterface(&m_node); }

std::unique_ptr<interfaces::Chain> NodeInit::makeChainInterface() { return interfaces::CreateChainInterface(m_node); }

std::unique_ptr<interfaces::Mining> NodeInit::makeMiningInterface()
{
    return interfaces::MakeMining(m_node, /*wait_loaded=*/true);
}

std::unique_ptr<interfaces::WalletLoader> NodeInit::makeWalletLoader(interfaces::Chain& chain)
{
    // The arguments must already be set in the context, or the assertion fails.
    return interfaces::CreateWalletLoader(chain, *Assert(m_node.args));
}

std::unique_ptr<interfaces::Echo> NodeInit::makeEchoInterface() { return common::CreateEchoInterface(); }

std::unique_ptr<interfaces::Mining> NodeInit::makeLegacyMiningInterface()
{
    // Throws instead of returning null, so an old client gets a readable reason.
    throw std::runtime_error("Old mining interface (@2) not supported. Please update your client!");
}

} // namespace init
