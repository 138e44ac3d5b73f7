#include <node/utxo_snapshot.h>

namespace node {

const fs::path SNAPSHOT_BLOCKHASH_FILENAME{fs::PathFromUtf8("base_blockhash")};

} // namespace node
