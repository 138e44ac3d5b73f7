// The graphical program's start-up object: it owns the node context, which
// the program's windows reach only through the interfaces made here.

#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <util/check.h>

#include <memory>
#include <stdexcept>

namespace init {
namespace {

class QuendalQtInit : public interfaces::Init
{
public:
    QuendalQtInit()
    {
        node::InitContext(m_node);
        m_node.init_interface = this;
    }

    std::unique_ptr<interfaces::Node> makeNodeInterface() override { return interfaces::CreateNodeInterface(&m_node); }
    std::unique_ptr<interfaces::Chain> makeChainInterface() override { return interfaces::CreateChainInterface(m_node); }
    std::unique_ptr<interfaces::Mining> makeMiningInterface() override
    {
        return interfaces::MakeMining(m_node, /*wait_loaded=*/true);
    }
    // The wallet component does not exist yet, so there is no loader to make.
    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain&) override
    {
        Assert(m_node.args);
        return nullptr;
    }
    std::unique_ptr<interfaces::Echo> makeEchoInterface() override { return common::CreateEchoInterface(); }
    void* interprocessInterface() override { return nullptr; }
    bool canListenInterprocess() override { return false; }
    const char* executableName() override { return "quendal-qt"; }
    std::unique_ptr<interfaces::Mining> makeLegacyMiningInterface() override
    {
        throw std::runtime_error("Old mining interface (@2) not supported. Please update your client!");
    }

private:
    node::NodeContext m_node;
};

} // namespace
} // namespace init

namespace interfaces {
std::unique_ptr<Init> makeQuendalQtInit(int /*argc*/, char* /*argv*/[])
{
    return std::make_unique<init::QuendalQtInit>();
}
} // namespace interfaces
