#ifndef QUENDAL_RPC_NODE_H
#define QUENDAL_RPC_NODE_H

// The node control and diagnostic commands: memory and index status, the
// logging categories, mock time, the mock scheduler and the echo commands.

#include <string>

class CRPCTable;
class UniValue;

/** Appends the node control commands to table, in their fixed order. */
void AppendNodeCommands(CRPCTable& table);

/** The locked-memory pool's six counts as a JSON object. */
UniValue LockedMemoryInfoToJSON();

/** The heap report of the C library as XML text; empty when it has none. */
std::string MallocInfoText();

/** Switches every category named in categories (a JSON array of strings) on
 *  or off, in order; -8 "unknown logging category <name>" at the first
 *  unknown name, the earlier ones keeping their change. */
void ApplyLogCategoryList(const UniValue& categories, bool enable);

#endif // QUENDAL_RPC_NODE_H
