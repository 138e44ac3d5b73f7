#ifndef QUENDAL_NODE_COIN_H
#define QUENDAL_NODE_COIN_H

#include <map>

class COutPoint;
class Coin;

namespace node {

struct NodeContext;

/** Fills each entry of coins with the unspent coin of its outpoint, or with
 *  the empty coin (value -1) when there is none. Reads the active chain
 *  state's coins cache under cs_main; node.chainman must be set. This node
 *  has no memory pool yet, so outputs of unconfirmed transactions are not
 *  found. */
void LookupCoins(const NodeContext& node, std::map<COutPoint, Coin>& coins);

} // namespace node

#endif // QUENDAL_NODE_COIN_H
