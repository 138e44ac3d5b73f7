#include <node/coin.h>

#include <coins.h>
#include <node/context.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

namespace node {

namespace {

void FillFrom(const CCoinsView& view, std::map<COutPoint, Coin>& coins)
{
    for (auto& [outpoint, coin] : coins) {
        if (std::optional<Coin> found{view.GetCoin(outpoint)}) {
            coin = std::move(*found);
        } else {
            coin.Clear();
        }
    }
}

} // namespace

void LookupCoins(const NodeContext& node, std::map<COutPoint, Coin>& coins)
{
    ChainstateManager& chainman{*Assert(node.chainman)};
    MutexLockScope lock{cs_main};
    CCoinsViewCache& tip{chainman.CurrentChainstate().CoinsTip()};
    if (!node.mempool) return FillFrom(tip, coins);
    MutexLockScope pool_lock{node.mempool->cs};
    FillFrom(CCoinsViewMemPool{&tip, *node.mempool}, coins);
}

} // namespace node
