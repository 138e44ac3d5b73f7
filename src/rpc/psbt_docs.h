#ifndef QUENDAL_RPC_PSBT_DOCS_H
#define QUENDAL_RPC_PSBT_DOCS_H

// The descriptions of the input and output maps that decodepsbt shows. Built
// before the program's main routine, never changed, read without a lock.

#include <rpc/util.h>

#include <string>

//! The array "inputs": one object per input map, every member optional.
extern const RPCResult g_psbt_inputs_doc;
//! The array "outputs": one object per output map, every member optional.
extern const RPCResult g_psbt_outputs_doc;

//! The array "proprietary" of a map; which is "global", "input" or "output".
RPCResult PSBTProprietaryDoc(const std::string& which, bool optional = true);

#endif // QUENDAL_RPC_PSBT_DOCS_H
