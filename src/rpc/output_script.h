#ifndef QUENDAL_RPC_OUTPUT_SCRIPT_H
#define QUENDAL_RPC_OUTPUT_SCRIPT_H

// Commands on output scripts, addresses and descriptors that need neither the
// chain nor a wallet: validateaddress, createmultisig, deriveaddresses and
// getdescriptorinfo. They keep no state and take no lock.

#include <univalue/univalue.h>

#include <cstdint>
#include <functional>

class CRPCTable;
class Descriptor;
class FlatSigningProvider;

/** Appends the four output-script commands to table. */
void AppendOutputScriptCommands(CRPCTable& table);

/** The addresses of desc at the positions first to last (both included), as
 *  a JSON array, expanding with provider. interruption_point is called before
 *  each position, so that a shutdown can end a long range by what it raises.
 *  Raises -5 when a position cannot be derived or a script has no address (a
 *  combo() expansion's bare-key script is skipped), -1 when nothing was
 *  derived. */
UniValue DeriveAddressList(const Descriptor& desc, int64_t first, int64_t last, const FlatSigningProvider& provider,
                           const std::function<void()>& interruption_point);

#endif // QUENDAL_RPC_OUTPUT_SCRIPT_H
