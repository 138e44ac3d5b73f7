#ifndef QUENDAL_RPC_SHARED_DOCS_H
#define QUENDAL_RPC_SHARED_DOCS_H

// Descriptions and help texts that several commands share. Built before the
// program's main routine, never changed, read without a lock; users copy them
// into their method descriptions.

#include <rpc/util.h>

#include <string>
#include <vector>

extern const std::vector<RPCResult> g_chainstate_result_fields;
extern const std::vector<RPCResult> g_deployment_result_fields;
//! The inputs of getblock at verbosity 3, with their previous outputs.
extern const RPCResult g_block_prevout_vin_doc;

extern const RPCArg g_scan_object_arg;
extern const RPCArg g_scan_action_arg;
extern const RPCArg g_scan_objects_arg;
extern const RPCResult g_scan_abort_result;
extern const RPCResult g_scan_idle_status_result;
extern const RPCResult g_scan_progress_status_result;

//! The "warnings" result: one string in the deprecated form, else an array;
//! chosen when a command's help is built, as the option may change it.
RPCResult WarningsResultDoc();

extern const std::vector<std::string> g_check_level_descriptions;
extern const std::vector<std::string> g_connection_type_descriptions;
extern const std::vector<std::string> g_transport_type_descriptions;
//! Two main-network witness key-hash addresses for help examples.
extern const std::vector<std::string> g_example_addresses;

#endif // QUENDAL_RPC_SHARED_DOCS_H
