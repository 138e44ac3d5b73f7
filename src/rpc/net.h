#ifndef QUENDAL_RPC_NET_H
#define QUENDAL_RPC_NET_H

// The network commands (traffic, bans, the address manager) and the
// transaction inclusion proofs.

class CRPCTable;
class UniValue;

/** Appends the network commands to table, in their fixed order. */
void AppendNetworkCommands(CRPCTable& table);

/** Appends gettxoutproof and verifytxoutproof to table. */
void AppendTxOutProofCommands(CRPCTable& table);

/** One object per user-nameable network (ipv4, ipv6, onion, i2p, cjdns):
 *  its name, reachability and proxy. */
UniValue NetworksInfoToJSON();

#endif // QUENDAL_RPC_NET_H
