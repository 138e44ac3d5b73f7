// The daemon's start-up object: the factory of the node's interfaces for
// the headless program, which runs in one process and offers no
// interprocess communication.

#include <init/node_init.h>
#include <interfaces/init.h>

#include <memory>

namespace interfaces {
std::unique_ptr<Init> CreateDaemonInit(node::NodeContext& node, int /*argc*/, char* /*argv*/[], int& /*exit_status*/)
{
    return std::make_unique<init::NodeInit>(node, "quendald");
}
} // namespace interfaces
