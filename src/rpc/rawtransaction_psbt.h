#ifndef QUENDAL_RPC_RAWTRANSACTION_PSBT_H
#define QUENDAL_RPC_RAWTRANSACTION_PSBT_H

// The partially signed transaction commands of the raw-transaction table.
// None keeps state; only utxoupdatepsbt and descriptorprocesspsbt read the
// node (transaction index, pool, coins), and none stores or relays anything.

#include <psbt.h>
#include <rpc/util.h>

#include <optional>
#include <string_view>

class SigningProvider;

RPCHelpMan decodepsbt();
RPCHelpMan combinepsbt();
RPCHelpMan finalizepsbt();
RPCHelpMan createpsbt();
RPCHelpMan converttopsbt();
RPCHelpMan utxoupdatepsbt();
RPCHelpMan descriptorprocesspsbt();
RPCHelpMan joinpsbts();

/** Decodes psbt_text, fills in the previous transactions or outputs its
 *  inputs spend (transaction index, pool, coins), signs what provider
 *  allows under sighash, optionally finalizing, and adds the output data
 *  provider knows. Raises -22 for a text that does not decode or a sighash
 *  that contradicts an input's. */
PartiallySignedTransaction UpdateAndSignPSBT(std::string_view psbt_text, const std::any& context,
                                             const SigningProvider& provider, std::optional<int> sighash,
                                             bool finalize);

#endif // QUENDAL_RPC_RAWTRANSACTION_PSBT_H
