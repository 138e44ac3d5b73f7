#ifndef QUENDAL_RPC_NET_H
#define QUENDAL_RPC_NET_H

// The network commands (traffic, bans, the address manager) and the
// transaction inclusion proofs.

#include <cstdint>

class CRPCTable;
class UniValue;
struct NodeStatsRecord;
struct PeerStateStats;

/** Appends the network commands to table, in their fixed order. */
void AppendNetworkCommands(CRPCTable& table);

/** Appends gettxoutproof and verifytxoutproof to table. */
void AppendTxOutProofCommands(CRPCTable& table);

/** Appends getblockfrompeer to table. */
void AppendBlockFetchCommands(CRPCTable& table);

/** The names of the set service bits, lowest bit first. */
UniValue ServiceNamesToJSON(uint64_t services);

/** The getpeerinfo object of one peer from the connection manager's and the
 *  peer manager's records; optional keys are left out, never null. */
UniValue PeerInfoJson(const NodeStatsRecord& stats, const PeerStateStats& state);

/** One object per user-nameable network (ipv4, ipv6, onion, i2p, cjdns):
 *  its name, reachability and proxy. */
UniValue NetworksInfoToJSON();

#endif // QUENDAL_RPC_NET_H
