// The graphical program's start-up object: it owns the node context, which
// the program's windows reach only through the interfaces made here.

#include <init/node_init.h>
#include <interfaces/init.h>
#include <node/context.h>

#include <memory>

namespace init {
namespace {

// The context is a base so that it exists before the factory that refers to it.
struct OwnedNodeContext {
    node::NodeContext m_owned_node;
};

class QuendalQtInit : private OwnedNodeContext, public NodeInit
{
public:
    QuendalQtInit() : NodeInit{m_owned_node, "quendal-qt"} {}
};

} // namespace
} // namespace init

namespace interfaces {
std::unique_ptr<Init> makeQuendalQtInit(int /*argc*/, char* /*argv*/[])
{
    return std::make_unique<init::QuendalQtInit>();
}
} // namespace interfaces
