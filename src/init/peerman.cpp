#include <init/peerman.h>

#include <chain.h>
#include <net_processing.h>
#include <node/context.h>
#include <node/peerman_args.h>
#include <util/check.h>
#include <util/sync.h>
#include <validation.h>
#include <validationinterface.h>

#include <chrono>

namespace init {

void CreatePeerManager(node::NodeContext& node, const ArgsManager& args)
{
    Assert(!node.peerman);
    PeerManagerOptions options;
    node::ApplyArgsManOptions(args, options);
    node.peerman = PeerManager::Create(*Assert(node.connman), *Assert(node.addrman), node.banman.get(),
                                       *Assert(node.chainman), node.mempool.get(), *Assert(node.warnings), options);
    Assert(node.validation_signals)->RegisterValidationInterface(node.peerman.get());
}

void SetPeerManagerBestBlock(node::NodeContext& node)
{
    if (!node.peerman) return;
    int height;
    std::chrono::seconds time;
    {
        MutexLockScope lock{cs_main};
        const CBlockIndex& tip{*Assert(Assert(node.chainman)->ActiveTip())};
        height = tip.nHeight;
        time = std::chrono::seconds{tip.GetBlockTime()};
    }
    node.peerman->SetBestBlockInfo(height, time);
}

void UnsubscribePeerManager(node::NodeContext& node)
{
    if (node.peerman && node.validation_signals) node.validation_signals->RemoveSubscriber(node.peerman.get());
}

} // namespace init
