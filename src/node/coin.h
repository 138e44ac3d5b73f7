#ifndef QUENDAL_NODE_COIN_H
#define QUENDAL_NODE_COIN_H

#include <map>

class COutPoint;
class Coin;

namespace node {

struct NodeContext;

/** Fills each entry of coins with the unspent coin of its outpoint, or with
 *  the empty coin (value -1) when there is none: an output of a pool
 *  transaction (when node.mempool is set) or of the active chain state's
 *  coins cache. Takes cs_main, then the pool's lock; node.chainman must be set. */
void LookupCoins(const NodeContext& node, std::map<COutPoint, Coin>& coins);

} // namespace node

#endif // QUENDAL_NODE_COIN_H
