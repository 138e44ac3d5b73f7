#ifndef QUENDAL_NODE_UTXO_SNAPSHOT_H
#define QUENDAL_NODE_UTXO_SNAPSHOT_H

#include <util/fs.h>

namespace node {

/** The marker file in a snapshot chain state's directory that holds the
 *  hash of the snapshot's base block. */
extern const fs::path SNAPSHOT_BLOCKHASH_FILENAME;

} // namespace node

#endif // QUENDAL_NODE_UTXO_SNAPSHOT_H
