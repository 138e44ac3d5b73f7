#include <node/coin.h>

#include <coins.h>
#include <node/context.h>
#include <util/check.h>
#include <validation.h>

namespace node {

void LookupCoins(const NodeContext& node, std::map<COutPoint, Coin>& coins)
{
    ChainstateManager& chainman{*Assert(node.chainman)};
    MutexLockScope lock{cs_main};
    CCoinsViewCache& view{chainman.CurrentChainstate().CoinsTip()};
    for (auto& [outpoint, coin] : coins) {
        if (std::optional<Coin> found{view.GetCoin(outpoint)}) {
            coin = std::move(*found);
        } else {
            coin.Clear();
        }
    }
}

} // namespace node
