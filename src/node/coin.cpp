/*
 * Looks up unspent coins for a set of outpoints, reading through the memory pool when the node has
 * one and straight from the active chain state's cache otherwise.
 */
#include <node/coin.h>

#include <coins.h>
#include <node/context.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <optional>

namespace node {

void LookupCoins(const NodeContext& node, std::map<COutPoint, Coin>& coins)
{
    ChainstateManager& chainman{*Assert(node.chainman)};
    MutexLockScope lock{cs_main};
    CCoinsViewCache& tip{chainman.CurrentChainstate().CoinsTip()};
    // Outputs of pool transactions are served on top of the chain's coins.
    std::optional<MutexLockScope<RecursiveMutex>> pool_lock;
    // Declared after the lock, so the view is destroyed while the pool is still locked.
    std::optional<CCoinsViewMemPool> pool_view;
    if (node.mempool) {
        pool_lock.emplace(node.mempool->cs);
        pool_view.emplace(&tip, *node.mempool);
    }
    const CCoinsView& view{pool_view ? static_cast<const CCoinsView&>(*pool_view) : tip};
    for (auto& [outpoint, coin] : coins) {
        if (std::optional<Coin> found{view.GetCoin(outpoint)}) {
            coin = std::move(*found);
        } else {
            // Clears whatever the caller's entry held before.
            coin.Clear();
        }
    }
}

} // namespace node
