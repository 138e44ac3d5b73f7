#ifndef QUENDAL_RPC_DESTINATION_H
#define QUENDAL_RPC_DESTINATION_H

// What address commands report about a destination, and the multisignature
// redeem scripts the multisig commands build.

#include <addresstype.h>
#include <outputtype.h>
#include <pubkey.h>
#include <univalue/univalue.h>

#include <vector>

class FlatSigningProvider;

/** The script and witness facts of dest: "isscript", "iswitness",
 *  "witness_version" and "witness_program" where they apply. */
UniValue DescribeDestination(const AddressDestination& dest);

/** Replaces script_out by the bare required-of-keys multisig script, records
 *  it in provider and returns the destination of type that pays to it
 *  (legacy when a key is not compressed). Raises -8 for a threshold below 1
 *  or above the key count, more than 20 keys, or a legacy script over 520
 *  bytes. type must not be bech32m or unknown. */
AddressDestination BuildMultisigDestination(int required, const std::vector<CPubKey>& pubkeys, OutputType type,
                                            FlatSigningProvider& provider, CScript& script_out);

#endif // QUENDAL_RPC_DESTINATION_H
