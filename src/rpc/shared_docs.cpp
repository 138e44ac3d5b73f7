/*
 * Defines description tables at namespace scope, constructed in the order they are written, plus
 * one function that builds its description on each call. The RPCResult trees serve twice:
 * RPCHelpMan renders them as help text and, with -rpcdoccheck on, compares them with the value a
 * command returned. Keys, types and optional flags therefore have to match what the commands
 * write, not just read well. The RPCArg trees likewise feed both the help and the type check of
 * the parameters. One constant is copied into another, so their order here matters.
 */
#include <rpc/shared_docs.h>

#include <policy/feerate.h>
#include <rpc/server.h>

// A list of object members, to be placed inside an OBJ result. Under -rpcdoccheck a returned key
// missing from this list is an error, and so is a listed key that is not returned, unless it is
// marked optional as snapshot_blockhash is. Adding a field to the answer thus means adding it here
// too.
const std::vector<RPCResult> g_chainstate_result_fields{
    {RPCResult::Type::NUM, "blocks", "number of blocks in this chainstate"},
    {RPCResult::Type::STR_HEX, "bestblockhash", "blockhash of the tip"},
    {RPCResult::Type::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
    {RPCResult::Type::STR_HEX, "target", "The difficulty target"},
    {RPCResult::Type::NUM, "difficulty", "difficulty of the tip"},
    {RPCResult::Type::NUM, "verificationprogress", "progress towards the network tip"},
    {RPCResult::Type::STR_HEX, "snapshot_blockhash", /*optional=*/true,
     "the base block of the snapshot this chainstate is based on, if any"},
    {RPCResult::Type::NUM, "coins_db_cache_bytes", "size of the coinsdb cache"},
    {RPCResult::Type::NUM, "coins_tip_cache_bytes", "size of the coinstip cache"},
    {RPCResult::Type::BOOL, "validated",
     "whether the chainstate is fully validated. True if all blocks in the chainstate were validated, false if the "
     "chain is based on a snapshot and the snapshot has not yet been validated."},
};

// The optional flags follow the conditions given in the texts. For example, a "locked_in"
// deployment has bip9 with bit and statistics, but its statistics lack threshold and possible; a
// "buried" one has no bip9 at all. Dropping a flag would make the result check report the key as
// missing in those states.
const std::vector<RPCResult> g_deployment_result_fields{
    {RPCResult::Type::STR, "type", "one of \"buried\", \"bip9\""},
    {RPCResult::Type::NUM, "height", /*optional=*/true,
     "height of the first block which the rules are or will be enforced (only for \"buried\" type, or \"bip9\" type "
     "with \"active\" status)"},
    {RPCResult::Type::BOOL, "active", "true if the rules are enforced for the mempool and the next block"},
    {RPCResult::Type::OBJ, "bip9", /*optional=*/true, "status of bip9 softforks (only for \"bip9\" type)",
     {
         {RPCResult::Type::NUM, "bit", /*optional=*/true,
          "the bit (0-28) in the block version field used to signal this softfork (only for \"started\" and "
          "\"locked_in\" status)"},
         {RPCResult::Type::NUM_TIMESTAMP, "start_time", "the minimum median time past of a block at which the bit gains its meaning"},
         {RPCResult::Type::NUM_TIMESTAMP, "timeout",
          "the median time past of a block at which the deployment is considered failed if not yet locked in"},
         {RPCResult::Type::NUM, "min_activation_height", "minimum height of blocks for which the rules may be enforced"},
         {RPCResult::Type::STR, "status",
          "status of deployment at specified block (one of \"defined\", \"started\", \"locked_in\", \"active\", "
          "\"failed\")"},
         {RPCResult::Type::NUM, "since", "height of the first block to which the status applies"},
         {RPCResult::Type::STR, "status_next", "status of deployment at the next block"},
         {RPCResult::Type::OBJ, "statistics", /*optional=*/true,
          "numeric statistics about signalling for a softfork (only for \"started\" and \"locked_in\" status)",
          {
              {RPCResult::Type::NUM, "period", "the length in blocks of the signalling period"},
              {RPCResult::Type::NUM, "threshold", /*optional=*/true,
               "the number of blocks with the version bit set required to activate the feature (only for "
               "\"started\" status)"},
              {RPCResult::Type::NUM, "elapsed", "the number of blocks elapsed since the beginning of the current period"},
              {RPCResult::Type::NUM, "count", "the number of blocks with the version bit set in the current period"},
              {RPCResult::Type::BOOL, "possible", /*optional=*/true,
               "returns false if there are not enough blocks left in this period to pass activation threshold (only "
               "for \"started\" status)"},
          }},
         {RPCResult::Type::STR, "signalling", /*optional=*/true,
          "indicates blocks that signalled with a # and blocks that did not with a -"},
     }},
};

// The ELLIPSIS has to stay the first member: RPCResult::CheckReturned accepts an object as it is
// when its first documented member is an ELLIPSIS. Placed later, it would no longer stop the
// check, and the fields it stands for would be reported as not in the doc.
const RPCResult g_block_prevout_vin_doc{
    RPCResult::Type::ARR, "vin", "",
    {
        {RPCResult::Type::OBJ, "", "",
         {
             {RPCResult::Type::ELLIPSIS, "", "The same output as verbosity = 2"},
             {RPCResult::Type::OBJ, "prevout", "(Only if undo information is available)",
              {
                  {RPCResult::Type::BOOL, "generated", "Coinbase or not"},
                  {RPCResult::Type::NUM, "height", "The height of the prevout"},
                  {RPCResult::Type::AMOUNT, "value", "The value in " + CURRENCY_UNIT},
                  {RPCResult::Type::OBJ, "scriptPubKey", "", ScriptPubKeyResultDocs()},
              }},
         }},
    }};

// The name is empty because this describes an array element, which has no key. The default of 1000
// only appears in the help: RPCHelpMan fills in defaults for top-level parameters, not for members
// of an object inside an array, so the code that reads a scan object has to apply it.
const RPCArg g_scan_object_arg{
    "", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "An object with output descriptor and metadata",
    {
        {"desc", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "An output descriptor"},
        {"range", RPCArg::Type::RANGE, RPCArg::Default{1000},
         "The range of HD chain indexes to explore (either end or [begin,end])"},
    }};

// The type check sees only that this is a string; the three words are not enforced by the
// description. The line breaks are kept in the help, where each further line starts under the
// right-hand column.
const RPCArg g_scan_action_arg{"action", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
                               "The action to execute\n"
                               "\"start\" for starting a scan\n"
                               "\"abort\" for aborting the current scan (returns true when abort was successful)\n"
                               "\"status\" for progress report (in %) of the current scan"};

namespace {

// The one-line form replaces the one RPCArg::ToString would build from the members, which would be
// ["descriptor",{"desc":"str","range":n or [n,n]},...] in the command's synopsis.
RPCArgOptions ScanObjectsOptions()
{
    RPCArgOptions options;
    options.oneline_description = "[scanobjects,...]";
    return options;
}

} // namespace

// The two inner entries are alternatives for each element, not a fixed pair. The argument is
// omittable because only "start" needs it; that condition stands in the text alone and is not
// checked by the description. It copies g_scan_object_arg, which must be constructed first and so
// stay above.
const RPCArg g_scan_objects_arg{
    "scanobjects", RPCArg::Type::ARR, RPCArg::Optional::OMITTABLE,
    "Array of scan objects. Required for \"start\" action\nEvery scan object is either a string descriptor or an object:",
    {
        {"descriptor", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "An output descriptor"},
        g_scan_object_arg,
    },
    ScanObjectsOptions()};

// The first text of this and the next two results is the condition under which that form is
// returned, shown in the help as "Result (when action=='abort'):". A command lists them as
// alternatives, and the result check is content when one of them matches.
const RPCResult g_scan_abort_result{
    "when action=='abort'", RPCResult::Type::BOOL, "success",
    "True if scan will be aborted (not necessarily before this RPC returns), or false if there is no scan to abort"};

// Matches a null result, so an idle scan is told apart from a running one by the kind of value and
// not by a field.
const RPCResult g_scan_idle_status_result{
    "when action=='status' and no scan is in progress - possibly already completed", RPCResult::Type::JSON_NULL, "", ""};

const RPCResult g_scan_progress_status_result{
    "when action=='status' and a scan is currently in progress", RPCResult::Type::OBJ, "", "",
    {{RPCResult::Type::NUM, "progress", "Approximate percent complete"}}};

// For the first five entries the position equals the level they describe, 0 to 4. The last entry
// is a remark on all levels, so the size of the list is not the number of levels.
const std::vector<std::string> g_check_level_descriptions{
    "level 0 reads the blocks from disk",
    "level 1 verifies block validity",
    "level 2 verifies undo data",
    "level 3 checks disconnection of tip blocks",
    "level 4 tries to reconnect the blocks",
    "each level includes the checks of the previous levels",
};

const std::vector<std::string> g_connection_type_descriptions{
    "outbound-full-relay (default automatic connections)",
    "block-relay-only (does not relay transactions or addresses)",
    "inbound (initiated by the peer)",
    "manual (added via addnode RPC or -addnode/-connect configuration options)",
    "addr-fetch (short-lived automatic connection for soliciting addresses)",
    "feeler (short-lived automatic connection for testing addresses)",
    "private-broadcast (short-lived automatic connection for broadcasting privacy-sensitive transactions)",
};

const std::vector<std::string> g_transport_type_descriptions{
    "detecting (peer could be v1 or v2)",
    "v1 (plaintext transport protocol)",
    "v2 (BIP324 encrypted transport protocol)",
};

const std::vector<std::string> g_example_addresses{
    "zvk1qzyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3vln6hv",
    "zvk1qyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zrzkulm",
};

// Reads the option on each call, unlike the constants above, which are fixed before options can be
// parsed.
RPCResult WarningsResultDoc()
{
    if (DeprecatedRpcEnabled("warnings")) {
        return {RPCResult::Type::STR, "warnings", "any network and blockchain warnings (DEPRECATED)"};
    }
    // An array description needs an element description, or the RPCResult constructor fails its
    // check; the element has an empty key because array elements have no name.
    return {RPCResult::Type::ARR, "warnings",
            "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the latest warning as a "
            "single string)",
            {{RPCResult::Type::STR, "", "warning"}}};
}
