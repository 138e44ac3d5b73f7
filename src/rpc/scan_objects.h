#ifndef QUENDAL_RPC_SCAN_OBJECTS_H
#define QUENDAL_RPC_SCAN_OBJECTS_H

// Scan objects: a descriptor text, or {"desc", "range"}, standing for the
// output scripts of the descriptor over a range of positions. Used by the
// UTXO-set, block-filter and activity scans and by descriptor signing.

#include <script/script.h>
#include <univalue/univalue.h>

#include <functional>
#include <vector>

class FlatSigningProvider;

/** The output scripts of scan_object, position by position and, within a
 *  position, descriptor by descriptor (a multipath text gives several). The
 *  range defaults to 0 to 1000, both included; a descriptor without ranged
 *  keys is expanded at position 0 only. provider gives the keys the text
 *  names and receives what expansion derives, and with add_private_keys the
 *  private keys at each position. interruption_point is called before each
 *  position, so that a shutdown can end a long range by what it raises.
 *  Raises -8 for a malformed object or range, -5 when the text does not parse
 *  or a position cannot be derived; what was added to provider then stays. */
std::vector<CScript> ExpandScanObject(const UniValue& scan_object, FlatSigningProvider& provider,
                                      bool add_private_keys, const std::function<void()>& interruption_point);

#endif // QUENDAL_RPC_SCAN_OBJECTS_H
