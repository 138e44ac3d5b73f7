/*
 * Carries the peer manager from creation to destruction inside the node context; each step after
 * creation does nothing when node.peerman is null, so shutdown also works after a start that ended
 * early.
 */
#include <init/peerman.h>

#include <addrman.h>
#include <banman.h>
#include <chain.h>
#include <net_processing.h>
#include <node/context.h>
#include <node/peerman_args.h>
#include <node/warnings.h>
#include <util/check.h>
#include <util/scheduler.h>
#include <validation.h>
#include <validationinterface.h>

namespace init {

void CreatePeerManager(node::NodeContext& node, const ArgsManager& args)
{
    Assert(!node.peerman);
    if (!node.connman) return;
    PeerManagerOptions options;
    node::ApplyArgsManOptions(args, options);
    // The ban manager and memory pool go in as raw pointers that may be null; the asserted ones
    // must already exist.
    node.peerman = PeerManager::Create(*node.connman, *Assert(node.addrman), node.banman.get(), *Assert(node.chainman),
                                       node.mempool.get(), *Assert(node.warnings), options);
    // Registered by raw pointer, so UnsubscribePeerManager has to run before DestroyPeerManager.
    Assert(node.validation_signals)->RegisterValidationInterface(node.peerman.get());
}

void SetPeerManagerBestBlock(node::NodeContext& node)
{
    if (!node.peerman) return;
    MutexLockScope lock{cs_main};
    // Needs a tip, as it is dereferenced below: start-up calls this after WaitForFirstTip.
    const CBlockIndex* tip{Assert(node.chainman)->ActiveTip()};
    node.peerman->SetBestBlockInfo(tip->nHeight, std::chrono::seconds{tip->GetBlockTime()});
}

void StartPeerManagerTasks(node::NodeContext& node)
{
    if (node.peerman) node.peerman->StartScheduledTasks(*Assert(node.scheduler));
}

void UnsubscribePeerManager(node::NodeContext& node)
{
    if (node.peerman && node.validation_signals) node.validation_signals->RemoveSubscriber(node.peerman.get());
}

void DestroyPeerManager(node::NodeContext& node) { node.peerman.reset(); }

} // namespace init
