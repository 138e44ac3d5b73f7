#ifndef QUENDAL_RPC_TRANSACTION_RESULT_DOCS_H
#define QUENDAL_RPC_TRANSACTION_RESULT_DOCS_H

#include <rpc/util.h>

#include <string>
#include <vector>

/** The documentation of the fields TxToUniv always writes, "txid" described
 *  by txid_description; with include_change, outputs may carry "ischange". */
std::vector<RPCResult> TransactionResultDocs(const std::string& txid_description, bool include_change);

#endif // QUENDAL_RPC_TRANSACTION_RESULT_DOCS_H
