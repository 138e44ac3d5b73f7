// The node's option table: every option with its help text, flags and
// help category.

#include <init.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <checkqueue.h>
#include <common/args.h>
#include <node/caches.h>
#include <httpserver.h>
#include <init/common.h>
#include <init_main.h>
#include <kernel/mempool_options.h>
#include <kernel/blockmanager_opts.h>
#include <net_permissions.h>
#include <netbase.h>
#include <node/blockmanager_args.h>
#include <node/miner.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <rest.h>
#include <rpc/shared_docs.h>
#include <torcontrol.h>
#include <script/sigcache.h>
#include <txdb.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>
#include <walletinitinterface.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

using kernel::DEFAULT_ACCEPT_NON_STD_TXN;
using kernel::DEFAULT_ANCESTOR_LIMIT;
using kernel::DEFAULT_CLUSTER_LIMIT;
using kernel::DEFAULT_CLUSTER_SIZE_LIMIT_KVB;
using kernel::DEFAULT_DESCENDANT_LIMIT;
using node::DEFAULT_BLOCK_MIN_TX_FEE;
using node::DEFAULT_PRINT_MODIFIED_FEE;

namespace {

// Defaults of components the node does not have yet; they read these
// options once they exist and take the constants with them.
constexpr unsigned int DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN{100};
// The unit is part of the contract: the help of -maxmempool speaks of megabytes and prints this
// number as it stands, so a change to another unit would have to touch both places.
constexpr unsigned int DEFAULT_MAX_MEMPOOL_SIZE_MB{300};
// Hours, not days: 336 is 14 * 24, so the help of -mempoolexpiry announces two weeks.
constexpr unsigned int DEFAULT_MEMPOOL_EXPIRY_HOURS{336};
// Booleans are printed through %u in the help texts, so true shows up as "default: 1" and false as
// "default: 0", which matches what a user would type after the equals sign.
constexpr bool DEFAULT_PERSIST_MEMPOOL{true};
constexpr bool DEFAULT_PERSIST_V1_DAT{false};
// Seconds: 60 * 60 * 24 = 86400, one day. The help of -bantime prints the product, so the text
// must go on saying seconds.
constexpr int64_t DEFAULT_MISBEHAVING_BANTIME{60 * 60 * 24};
constexpr bool DEFAULT_TXRECONCILIATION_ENABLE{false};
constexpr int32_t DEFAULT_ADDRMAN_CONSISTENCY_CHECKS{0};
constexpr int DEFAULT_STOPATHEIGHT{0};
// Fills the "maximum" in the help of -limitclustercount and does nothing else in this table.
// Changing it here alters the text shown to the user, not a check.
constexpr unsigned int MAX_CLUSTER_COUNT_LIMIT{64};
constexpr bool DEFAULT_ACCEPT_STALE_FEE_ESTIMATES{false};
// Hours, printed in the help of -acceptstalefeeestimates; 60 hours is two and a half days.
constexpr int MAX_FILE_AGE_HOURS{60};
constexpr bool DEFAULT_RPC_DOC_CHECK{false};

// Turns a list into one line of help text. The separator goes between items only, so an empty list
// gives an empty string and a single item comes back without a separator.
std::string JoinWith(const std::vector<std::string>& items, const std::string& sep)
{
    std::string out;
    // The separator is put in front of every item except the one at index 0. With items {"a", "b",
    // "c"} and ", " the string grows as "a", "a, b", "a, b, c", so no trailing separator has to be
    // cut off afterwards.
    for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

//! The parameters of the five networks, for the defaults in help texts.
struct NetworkDefaults {
    // Both arrays run parallel to ORDER: slot i of each holds the same network. The struct owns
    // the objects, so a reference obtained from them is good only as long as the NetworkDefaults
    // lives, which is until RegisterNodeOptions returns.
    std::unique_ptr<CChainBaseParams> base[5];
    // The full parameters supply P2P ports, consensus values and the consistency check defaults;
    // the RPC port comes from the base parameters instead. That is why each network needs an entry
    // in both arrays.
    std::unique_ptr<const CChainParams> full[5];

    // Order of the help texts: main, testnet3, testnet4, signet, regtest.
    static constexpr std::array<ChainKind, 5> ORDER{ChainKind::MAIN, ChainKind::TESTNET, ChainKind::TESTNET4,
                                                    ChainKind::SIGNET, ChainKind::REGTEST};

    // Builds the parameters of all five networks, not just the one the node will run on, because a
    // single help text quotes several of them side by side. After construction every slot has been
    // assigned, and the accessors below dereference them without a null check.
    explicit NetworkDefaults(const ArgsManager& args)
    {
        // The bound comes from ORDER, while the two arrays have a literal size of 5. A sixth
        // network needs both array sizes, the ORDER type and the index constants extended
        // together; lengthening ORDER alone would write past the arrays.
        for (size_t i = 0; i < ORDER.size(); ++i) {
            base[i] = MakeChainBaseParams(ORDER[i]);
            // The full parameters are made with access to args, so whatever is read from args is
            // read as it stands at this moment. The results are stored and not refreshed if args
            // change later.
            full[i] = MakeChainParams(args, ORDER[i]);
        }
    }
    // Here and in the accessors below, i is a position in ORDER, from 0 to 4, and is not range
    // checked. Pass one of the named constants MAIN to REGTEST and not a ChainKind value converted
    // to a number.
    uint16_t P2PPort(size_t i) const { return full[i]->GetDefaultPort(); }
    uint16_t RpcPort(size_t i) const { return base[i]->rpcPort; }
    // Returned as hex text because the option itself takes <hex>: the default in the help can be
    // copied straight back onto the command line. The same holds for MinimumWork.
    std::string AssumeValid(size_t i) const { return full[i]->GetConsensus().assumedValidBlock.ToHexString(); }
    std::string MinimumWork(size_t i) const { return full[i]->GetConsensus().nMinimumChainWork.ToHexString(); }
};

// Names for the positions in NetworkDefaults::ORDER. They are tied to it by order alone and
// nothing checks the match at compile time: swapping two entries there without swapping them here
// would print, say, the signet port under the testnet4 label.
constexpr size_t MAIN{0}, TESTNET{1}, TESTNET4{2}, SIGNET{3}, REGTEST{4};

// Like the other Add functions, this only describes options to args; no value is read, parsed or
// checked here. Limits and conflicts mentioned in a text, such as a minimum or "incompatible
// with", are words for the user at this point. nets is needed for the defaults of -assumevalid and
// -minimumchainwork.
void AddGeneralOptions(ArgsManager& args, const NetworkDefaults& nets)
{
    using F = ArgsManager::Flags;
    // CAT is the heading under which the group is listed. Each Add function defines its own, so a
    // call moved from one function to another changes its group without any edit to the call
    // itself.
    constexpr auto CAT{OptionsCategory::GENERAL};
    // The first argument is the option name, with a hint such as =<n> after it when a value is
    // expected. The hint is there for the reader of the help and says nothing about the type of
    // the value.
    args.AddArg("-version", "Print version and exit", F::ANY_VALUE, CAT);
    // The text holds a literal %s meant for the user, so it is passed as a plain string. Wrapping
    // it in strprintf would make %s a placeholder waiting for an argument; it would then have to
    // be written as %%s.
    args.AddArg("-alertnotify=<cmd>", "Execute command when an alert is raised (%s in cmd is replaced by message)",
                F::ANY_VALUE, CAT);
    // Four placeholders, four networks, filled strictly by position. Regtest is left out of the
    // text, and therefore its value is not passed either; adding one without the other breaks the
    // format.
    args.AddArg("-assumevalid=<hex>",
                strprintf("If this block is in the chain assume that it and its ancestors are valid and potentially "
                          "skip their script verification (0 to verify all, default: %s, testnet3: %s, testnet4: %s, "
                          "signet: %s)",
                          nets.AssumeValid(MAIN), nets.AssumeValid(TESTNET), nets.AssumeValid(TESTNET4),
                          nets.AssumeValid(SIGNET)),
                F::ANY_VALUE, CAT);
    args.AddArg("-blocksdir=<dir>", "Specify directory to hold blocks subdirectory for *.dat files (default: <datadir>)",
                F::ANY_VALUE, CAT);
    args.AddArg("-blocksxor",
                strprintf("Whether an XOR-key applies to blocksdir *.dat files. The created XOR-key will be zeros for "
                          "an existing blocksdir or when `-blocksxor=0` is set, and random for a freshly initialized "
                          "blocksdir. (default: %u)",
                          kernel::DEFAULT_USE_BLOCKS_KEY),
                F::ANY_VALUE, CAT);
    // As with -alertnotify, the %s belongs to the user's command and must reach the help
    // unformatted, so no strprintf here.
    args.AddArg("-blocknotify=<cmd>", "Execute command when the best block changes (%s in cmd is replaced by block hash)",
                F::ANY_VALUE, CAT);
    args.AddArg("-blockreconstructionextratxn=<n>",
                strprintf("Extra transactions to keep in memory for compact block reconstructions (default: %u)",
                          DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN),
                F::ANY_VALUE, CAT);
    args.AddArg("-blocksonly",
                strprintf("Whether to reject transactions from network peers. Disables automatic broadcast and "
                          "rebroadcast of transactions, unless the source peer has the 'forcerelay' permission. RPC "
                          "transactions are not affected. (default: %u)",
                          DEFAULT_BLOCKSONLY),
                F::ANY_VALUE, CAT);
    args.AddArg("-coinstatsindex",
                strprintf("Maintain coinstats index used by the gettxoutsetinfo RPC (default: %u)", DEFAULT_COINSTATSINDEX),
                F::ANY_VALUE, CAT);
    args.AddArg("-conf=<file>",
                strprintf("Specify path to read-only configuration file. Relative paths will be prefixed by datadir "
                          "location (only useable from command line, not configuration file) (default: %s)",
                          QUENDAL_CONF_FILENAME),
                F::ANY_VALUE, CAT);
    // The one option in the table with NO_NEGATION. Others, such as -connect, -proxy, -onion and
    // -settings, advertise a -no form in their own help, so the flag cannot simply be copied to
    // them.
    args.AddArg("-datadir=<dir>", "Specify data directory", F::ANY_VALUE | F::NO_NEGATION, CAT);
    // DEBUG_HELP marks options meant for the longer listing that -help-debug asks for. It concerns
    // the help output; the option is registered like any other.
    args.AddArg("-dbbatchsize",
                strprintf("Maximum database write batch size in bytes (default: %u)", CoinsViewOptions::DEFAULT_DB_BATCH_SIZE),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    // Both figures are byte counts divided by node::MiB, so the help shows whole mebibytes and
    // drops any remainder. The default comes from a function call, so the text shows what that
    // function returned when the options were registered.
    args.AddArg("-dbcache=<n>",
                strprintf("Maximum database cache size <n> MiB (minimum %d, default: %d). Make sure you have enough RAM. "
                          "In addition, unused memory allocated to the mempool is shared with this cache (see "
                          "-maxmempool).",
                          node::MIN_DB_CACHE_BYTES / node::MiB, node::DefaultDbCacheBytes() / node::MiB),
                F::ANY_VALUE, CAT);
    // Name, text and flags of this option come from the args manager itself; only the category is
    // chosen here. It is therefore the one entry of this group that cannot be reworded in this
    // function.
    args.AddIncludeConfOption(CAT);
    args.AddArg("-allowignoredconf",
                strprintf("For backwards compatibility, treat an unused %s file in the datadir as a warning, not an "
                          "error.",
                          QUENDAL_CONF_FILENAME),
                F::ANY_VALUE, CAT);
    args.AddArg("-loadblock=<file>", "Imports blocks from external file on startup", F::ANY_VALUE, CAT);
    // The help of -dbcache refers to this option by name, because unused mempool memory is lent to
    // that cache. Keep the two texts in agreement.
    args.AddArg("-maxmempool=<n>",
                strprintf("Keep the transaction memory pool below <n> megabytes (default: %u)", DEFAULT_MAX_MEMPOOL_SIZE_MB),
                F::ANY_VALUE, CAT);
    args.AddArg("-mempoolexpiry=<n>",
                strprintf("Do not keep transactions in the mempool longer than <n> hours (default: %u)",
                          DEFAULT_MEMPOOL_EXPIRY_HOURS),
                F::ANY_VALUE, CAT);
    // Same layout as -assumevalid: main, testnet3, testnet4, signet, with regtest absent from both
    // the text and the argument list.
    args.AddArg("-minimumchainwork=<hex>",
                strprintf("Minimum work assumed to exist on a valid chain in hex (default: %s, testnet3: %s, "
                          "testnet4: %s, signet: %s)",
                          nets.MinimumWork(MAIN), nets.MinimumWork(TESTNET), nets.MinimumWork(TESTNET4),
                          nets.MinimumWork(SIGNET)),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    // Three ranges share one number. As the text has it, 0 lets the node choose, a positive value
    // is a thread count up to the printed maximum, and a negative one counts cores to spare:
    // -par=-2 on a machine with 8 cores leaves 2 of them free.
    args.AddArg("-par=<n>",
                strprintf("Set the number of script verification threads (0 = auto, up to %d, <0 = leave that many "
                          "cores free, default: %d)",
                          MAX_SCRIPTCHECK_THREADS, DEFAULT_SCRIPTCHECK_THREADS),
                F::ANY_VALUE, CAT);
    args.AddArg("-persistmempool",
                strprintf("Whether to save the mempool on shutdown and load on restart (default: %u)", DEFAULT_PERSIST_MEMPOOL),
                F::ANY_VALUE, CAT);
    args.AddArg("-persistmempoolv1",
                strprintf("Whether a mempool.dat file created by -persistmempool or the savemempool RPC will be written "
                          "in the legacy format (version 1) or the current format (version 2). This temporary option "
                          "will be removed in the future. (default: %u)",
                          DEFAULT_PERSIST_V1_DAT),
                F::ANY_VALUE, CAT);
    args.AddArg("-pid=<file>",
                strprintf("Specify pid file. Relative paths will be prefixed by a net-specific datadir location. "
                          "(default: %s)",
                          QUENDAL_PID_FILENAME),
                F::ANY_VALUE, CAT);
    // The number selects a mode as well as a size: 0 keeps all blocks, 1 allows only manual
    // pruning by RPC, and values from the printed minimum upward are a target in MiB. The constant
    // is in bytes, and dividing twice by 1024 gives MiB: 5242880 bytes would print as 5.
    args.AddArg("-prune=<n>",
                strprintf("Reduce storage requirements by enabling pruning (deleting) of old blocks. This allows the "
                          "pruneblockchain RPC to be called to delete specific blocks and enables automatic pruning of "
                          "old blocks if a target size in MiB is provided. This mode is incompatible with -txindex. "
                          "Warning: Reverting this setting requires re-downloading the entire blockchain. (default: 0 = "
                          "disable pruning blocks, 1 = allow manual pruning via RPC, >=%u = automatically prune block "
                          "files to stay under the specified target size in MiB)",
                          node::MIN_DISK_SPACE_FOR_BLOCK_FILES / 1024 / 1024),
                F::ANY_VALUE, CAT);
    args.AddArg("-reindex",
                "If enabled, wipe chain state and block index, and rebuild them from blk*.dat files on disk. Also wipe "
                "and rebuild other optional indexes that are active. If an assumeutxo snapshot was loaded, its "
                "chainstate will be wiped as well. The snapshot can then be reloaded via RPC.",
                F::ANY_VALUE, CAT);
    args.AddArg("-reindex-chainstate",
                "If enabled, wipe chain state, and rebuild it from blk*.dat files on disk. If an assumeutxo snapshot "
                "was loaded, its chainstate will be wiped as well. The snapshot can then be reloaded via RPC.",
                F::ANY_VALUE, CAT);
    // Two file names fill two %s in this order: first the configuration file, which the user is
    // told to edit instead, then the settings file, which is the default. Both are inserted with
    // %s, so swapping them would still format and yield a wrong text.
    args.AddArg("-settings=<file>",
                strprintf("Specify path to dynamic settings data file. Can be disabled with -nosettings. File is "
                          "written at runtime and not meant to be edited by users (use %s instead for custom "
                          "settings). Relative paths will be prefixed by datadir location. (default: %s)",
                          QUENDAL_CONF_FILENAME, QUENDAL_SETTINGS_FILENAME),
                F::ANY_VALUE, CAT);
    args.AddArg("-startupnotify=<cmd>", "Execute command on startup.", F::ANY_VALUE, CAT);
    args.AddArg("-shutdownnotify=<cmd>",
                "Execute command immediately before beginning shutdown. The need for shutdown may be urgent, so be "
                "careful not to delay it long (if the command doesn't require interaction with the server, consider "
                "having it fork into the background).",
                F::ANY_VALUE, CAT);
    args.AddArg("-txindex",
                strprintf("Maintain a full transaction index, used by the getrawtransaction rpc call (default: %u)",
                          DEFAULT_TXINDEX),
                F::ANY_VALUE, CAT);
    args.AddArg("-txospenderindex",
                strprintf("Maintain a transaction output spender index, used by the gettxspendingprevout rpc call "
                          "(default: %u)",
                          DEFAULT_TXOSPENDERINDEX),
                F::ANY_VALUE, CAT);
    // The list of values is written out by hand with the one type Basic, so a further filter type
    // has to be added here to appear in the help. The second sentence is appended after formatting
    // and is not scanned for placeholders.
    args.AddArg("-blockfilterindex=<type>",
                strprintf("Maintain an index of compact filters by block (default: %s, values: %s).",
                          DEFAULT_BLOCKFILTERINDEX, BlockFilterTypeToName(BlockFilterType::Basic)) +
                    " If <type> is not supplied or if <type> = 1, indexes for all known types are enabled.",
                F::ANY_VALUE, CAT);
}

// Covers peers, listening, proxies and peer permissions. nets supplies the P2P ports, which appear
// plainly under -port and increased by one under -bind.
void AddConnectionOptions(ArgsManager& args, const NetworkDefaults& nets)
{
    using F = ArgsManager::Flags;
    constexpr auto CAT{OptionsCategory::CONNECTIONS};
    // PER_NETWORK marks a value that makes sense for one network only, as the address of a peer
    // does. In this table -bind, -connect, -port, -rpcbind and -rpcport carry it too. The printed
    // limit is the same constant that -maxconnections quotes as the separate limit for manual
    // connections.
    args.AddArg("-addnode=<ip>",
                strprintf("Add a node to connect to and attempt to keep the connection open (see the addnode RPC help "
                          "for more info). This option can be specified multiple times to add multiple nodes; "
                          "connections are limited to %u at a time and are counted separately from the "
                          "-maxconnections limit.",
                          MAX_ADDNODE_CONNECTIONS),
                F::ANY_VALUE | F::PER_NETWORK, CAT);
    // The %s is filled with a fixed sentence that starts with a space, so it follows the full stop
    // before it correctly. Without that space the two sentences would run together.
    args.AddArg("-asmap=<file>",
                strprintf("Specify asn mapping used for bucketing of the peers. Relative paths will be prefixed by the "
                          "net-specific datadir location.%s",
                          " If a bool arg is given (-asmap or -asmap=1), the embedded mapping data in the binary will "
                          "be used."),
                F::ANY_VALUE, CAT);
    args.AddArg("-bantime=<n>",
                strprintf("Default duration (in seconds) of manually configured bans (default: %u)",
                          DEFAULT_MISBEHAVING_BANTIME),
                F::ANY_VALUE, CAT);
    // The onion port is the P2P port plus one, the same rule the help of -port states as x+1: a
    // network on port 9000 would show 9001. The port is a uint16_t, but the sum is computed as
    // int, so 65535 would print as 65536 and not wrap to 0.
    args.AddArg("-bind=<addr>[:<port>][=onion]",
                strprintf("Bind to given address and always listen on it (default: 0.0.0.0). Use [host]:port notation "
                          "for IPv6. Append =onion to tag any incoming connections to that address and port as incoming "
                          "Tor connections (default: 127.0.0.1:%u=onion, testnet3: 127.0.0.1:%u=onion, testnet4: "
                          "127.0.0.1:%u=onion, signet: 127.0.0.1:%u=onion, regtest: 127.0.0.1:%u=onion)",
                          nets.P2PPort(MAIN) + 1, nets.P2PPort(TESTNET) + 1, nets.P2PPort(TESTNET4) + 1,
                          nets.P2PPort(SIGNET) + 1, nets.P2PPort(REGTEST) + 1),
                F::ANY_VALUE | F::PER_NETWORK, CAT);
    args.AddArg("-cjdnsreachable",
                "If set, then this host is configured for CJDNS (connecting to fc00::/8 addresses would lead us to "
                "the CJDNS network, see doc/cjdns.md) (default: 0)",
                F::ANY_VALUE, CAT);
    // The negated form has a meaning of its own here: -noconnect switches automatic connections
    // off instead of naming a peer. The defaults of -dnsseed and -listen also depend on this
    // option, as their texts say.
    args.AddArg("-connect=<ip>",
                "Connect only to the specified node; -noconnect disables automatic connections (the rules for this "
                "peer are the same as for -addnode). This option can be specified multiple times to connect to "
                "multiple nodes.",
                F::ANY_VALUE | F::PER_NETWORK, CAT);
    // This default is a condition and not a constant, so it is spelled out in the text. A change
    // to the rule that picks the value has to be repeated here by hand.
    args.AddArg("-discover", "Discover own IP addresses (default: 1 when listening and no -externalip or -proxy)",
                F::ANY_VALUE, CAT);
    args.AddArg("-dns", strprintf("Allow DNS lookups for -addnode, -seednode and -connect (default: %u)", DEFAULT_NAME_LOOKUP),
                F::ANY_VALUE, CAT);
    args.AddArg("-dnsseed",
                strprintf("Query for peer addresses via DNS lookup, if low on addresses (default: %u unless -connect "
                          "used or -maxconnections=0)",
                          DEFAULT_DNSSEED),
                F::ANY_VALUE, CAT);
    args.AddArg("-externalip=<ip>", "Specify your own public address", F::ANY_VALUE, CAT);
    args.AddArg("-fixedseeds",
                strprintf("Allow fixed seeds if DNS seeds don't provide peers (default: %u)", DEFAULT_FIXEDSEEDS),
                F::ANY_VALUE, CAT);
    args.AddArg("-forcednsseed",
                strprintf("Always query for peer addresses via DNS lookup (default: %u)", DEFAULT_FORCEDNSSEED),
                F::ANY_VALUE, CAT);
    args.AddArg("-listen",
                strprintf("Accept connections from outside (default: %u if no -proxy, -connect or -maxconnections=0)",
                          DEFAULT_LISTEN),
                F::ANY_VALUE, CAT);
    args.AddArg("-listenonion", strprintf("Automatically create Tor onion service (default: %d)", DEFAULT_LISTEN_ONION),
                F::ANY_VALUE, CAT);
    // Three separate budgets are named so that the user does not add them up wrongly: automatic
    // peers, manual peers and private broadcast connections. The arguments follow that order, and
    // since all three are printed with %u, a swap would go unnoticed.
    args.AddArg("-maxconnections=<n>",
                strprintf("Maintain at most <n> automatic connections to peers (default: %u). This limit does not apply "
                          "to connections manually added via -addnode or the addnode RPC, which have a separate limit "
                          "of %u. It does not apply to short-lived private broadcast connections either, which have a "
                          "separate limit of %u.",
                          DEFAULT_MAX_PEER_CONNECTIONS, MAX_ADDNODE_CONNECTIONS, MAX_PRIVATE_BROADCAST_CONNECTIONS),
                F::ANY_VALUE, CAT);
    // The value is in units of 1000 bytes, not 1024: 5000 means 5,000,000 bytes. The same goes for
    // -maxsendbuffer.
    args.AddArg("-maxreceivebuffer=<n>",
                strprintf("Maximum per-connection receive buffer, <n>*1000 bytes (default: %u)", DEFAULT_MAXRECEIVEBUFFER),
                F::ANY_VALUE, CAT);
    args.AddArg("-maxsendbuffer=<n>",
                strprintf("Maximum per-connection memory usage for the send buffer, <n>*1000 bytes (default: %u)",
                          DEFAULT_MAXSENDBUFFER),
                F::ANY_VALUE, CAT);
    // The default is printed with %s, not %u, as the option takes a number with an optional unit.
    // By the rule in the text, 1m is 1,000,000 bytes while 1M is 1,048,576, and a bare 1 is read
    // as 1M.
    args.AddArg("-maxuploadtarget=<n>",
                strprintf("Tries to keep outbound traffic under the given target per 24h. Limit does not apply to peers "
                          "with 'download' permission or blocks created within past week. 0 = no limit (default: %s). "
                          "Optional suffix units [k|K|m|M|g|G|t|T] (default: M). Lowercase is 1000 base while "
                          "uppercase is 1024 base",
                          DEFAULT_MAX_UPLOAD_TARGET),
                F::ANY_VALUE, CAT);
    args.AddArg("-onion=<ip:port>",
                "Use separate SOCKS5 proxy to reach peers via Tor onion services, set -noonion to disable (default: "
                "-proxy)",
                F::ANY_VALUE, CAT);
    args.AddArg("-i2psam=<ip:port>", "I2P SAM proxy to reach I2P peers and accept I2P connections", F::ANY_VALUE, CAT);
    args.AddArg("-i2pacceptincoming",
                strprintf("Whether to accept inbound I2P connections (default: %i). Ignored if -i2psam is not set. "
                          "Listening for inbound I2P connections is done through the SAM proxy, not by binding to a "
                          "local address and port.",
                          DEFAULT_I2P_ACCEPT_INCOMING),
                F::ANY_VALUE, CAT);
    // The network names are fetched when the options are registered, so the list in the help
    // follows ListNetworkNames and needs no upkeep here. Unroutable networks are excluded since
    // one cannot make outbound connections to them.
    args.AddArg("-onlynet=<net>",
                "Make automatic outbound connections only to network <net> (" +
                    JoinWith(ListNetworkNames(/*include_unroutable=*/false), ", ") +
                    "). Inbound and manual connections are not affected by this option. It can be specified "
                    "multiple times to allow multiple networks.",
                F::ANY_VALUE, CAT);
    args.AddArg("-v2transport", strprintf("Support v2 transport (default: %u)", DEFAULT_V2_TRANSPORT), F::ANY_VALUE, CAT);
    args.AddArg("-peerbloomfilters",
                strprintf("Support filtering of blocks and transaction with bloom filters (default: %u)",
                          DEFAULT_PEERBLOOMFILTERS),
                F::ANY_VALUE, CAT);
    args.AddArg("-peerblockfilters",
                strprintf("Serve compact block filters to peers per BIP 157 (default: %u)", DEFAULT_PEERBLOCKFILTERS),
                F::ANY_VALUE, CAT);
    args.AddArg("-txreconciliation",
                strprintf("Enable transaction reconciliations per BIP 330 (default: %d)", DEFAULT_TXRECONCILIATION_ENABLE),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    // Five placeholders and five ports, this time with regtest. The last sentence promises the x+1
    // rule that the defaults of -bind are computed with; the two must stay in step.
    args.AddArg("-port=<port>",
                strprintf("Listen for connections on <port> (default: %u, testnet3: %u, testnet4: %u, signet: %u, "
                          "regtest: %u). Not relevant for I2P (see doc/i2p.md). If set to a value x, the default onion "
                          "listening port will be set to x+1.",
                          nets.P2PPort(MAIN), nets.P2PPort(TESTNET), nets.P2PPort(TESTNET4), nets.P2PPort(SIGNET),
                          nets.P2PPort(REGTEST)),
                F::ANY_VALUE | F::PER_NETWORK, CAT);
    // The first piece of each argument is wrapped in std::string because two string literals
    // cannot be joined with +. VALUE_REQUIRED appears on this option alone: a bare -proxy names no
    // server to connect through. The optional =<network> suffix is part of the value, so the value
    // may itself contain an equals sign.
    args.AddArg(std::string{"-proxy="} + "<ip>[:<port>]" + "[=<network>]",
                std::string{"Connect through SOCKS5 proxy, set -noproxy to disable. "} +
                    "Could end in =network to set the proxy only for that network. " +
                    "The network can be any of ipv4, ipv6, tor or cjdns. " + "(default: disabled)",
                F::ANY_VALUE | F::VALUE_REQUIRED, CAT);
    args.AddArg("-proxyrandomize",
                strprintf("Randomize credentials for every proxy connection. This enables Tor stream isolation "
                          "(default: %u)",
                          DEFAULT_PROXYRANDOMIZE),
                F::ANY_VALUE, CAT);
    args.AddArg("-seednode=<ip>",
                "Connect to a node to retrieve peer addresses, and disconnect. This option can be specified multiple "
                "times to connect to multiple nodes. During startup, seednodes will be tried before dnsseeds.",
                F::ANY_VALUE, CAT);
    args.AddArg("-networkactive",
                "Enable all P2P network activity (default: 1). Can be changed by the setnetworkactive RPC command",
                F::ANY_VALUE, CAT);
    args.AddArg("-timeout=<n>",
                strprintf("Specify socket connection timeout in milliseconds. If an initial attempt to connect is "
                          "unsuccessful after this amount of time, drop it (minimum: 1, default: %d)",
                          DEFAULT_CONNECT_TIMEOUT),
                F::ANY_VALUE, CAT);
    args.AddArg("-peertimeout=<n>",
                strprintf("Specify a p2p connection timeout delay in seconds. After connecting to a peer, wait this "
                          "amount of time before considering disconnection based on inactivity (minimum: 1, default: "
                          "%d)",
                          DEFAULT_PEER_CONNECT_TIMEOUT),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    args.AddArg("-torcontrol=<ip>:<port>",
                strprintf("Tor control host and port to use if onion listening enabled (default: %s). If no port is "
                          "specified, the default port of %i will be used.",
                          strprintf("127.0.0.1:%u", DEFAULT_TOR_CONTROL_PORT), DEFAULT_TOR_CONTROL_PORT),
                F::ANY_VALUE, CAT);
    // MASKED_IN_LOG is for values that should not be written out in the log. It is also set on
    // -rpcauth, -rpcpassword and -rpcuser; a new option that takes a credential needs it as well.
    args.AddArg("-torpassword=<pass>", "Tor control port password (default: empty)", F::ANY_VALUE | F::MASKED_IN_LOG, CAT);
    args.AddArg("-natpmp", strprintf("Use PCP or NAT-PMP to map the listening port (default: %u)", DEFAULT_NATPMP),
                F::ANY_VALUE, CAT);
    // The permission descriptions are joined in from NetPermissionHelpTexts, but the set of
    // default permissions after them is typed by hand and has to be edited when those defaults
    // change.
    args.AddArg("-whitebind=<[permissions@]addr>",
                "Bind to the given address and add permission flags to the peers connecting to it. Use [host]:port "
                "notation for IPv6. Allowed permissions: " +
                    JoinWith(NetPermissionHelpTexts, ", ") +
                    ". Specify multiple permissions separated by commas (default: download,noban,mempool,relay). Can "
                    "be specified multiple times.",
                F::ANY_VALUE, CAT);
    // Refers back to -whitebind for the permissions so that the list is not printed twice. The
    // difference is what gets matched: there the local address a peer connects to, here the
    // address of the peer itself.
    args.AddArg("-whitelist=<[permissions@]IP address or network>",
                "Add permission flags to the peers using the given IP address (e.g. 1.2.3.4) or CIDR-notated network "
                "(e.g. 1.2.3.0/24). Uses the same permissions as -whitebind. Additional flags \"in\" and \"out\" "
                "control whether permissions apply to incoming connections and/or manual (default: incoming only). "
                "Can be specified multiple times.",
                F::ANY_VALUE, CAT);
}

// Options for tests and diagnosis. nets is used for the consistency check defaults, which are
// quoted for main and regtest.
void AddDebuggingOptions(ArgsManager& args, const NetworkDefaults& nets)
{
    using F = ArgsManager::Flags;
    constexpr auto CAT{OptionsCategory::TESTING};
    args.AddArg("-fastprune", "Use smaller block files and lower minimum prune height for testing purposes",
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    args.AddArg("-checkblocks=<n>", strprintf("How many blocks to check at startup (default: %u, 0 = all)", DEFAULT_CHECKBLOCKS),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    // The descriptions come from a shared list, but the range "0-4" is fixed text. If the list
    // gains or loses a level, the range must be adjusted here.
    args.AddArg("-checklevel=<n>",
                strprintf("How thorough the block verification of -checkblocks is: %s (0-4, default: %u)",
                          JoinWith(g_check_level_descriptions, ", "), DEFAULT_CHECKLEVEL),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    // Reads nets.full directly, as NetworkDefaults has no accessor for this value. -checkmempool
    // quotes the same two calls, so both options show identical defaults.
    args.AddArg("-checkblockindex",
                strprintf("Do a consistency check for the block tree, chainstate, and other validation data structures "
                          "every <n> operations. Use 0 to disable. (default: %u, regtest: %u)",
                          nets.full[MAIN]->DefaultConsistencyChecks(), nets.full[REGTEST]->DefaultConsistencyChecks()),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    args.AddArg("-checkaddrman=<n>",
                strprintf("Run addrman consistency checks every <n> operations. Use 0 to disable. (default: %u)",
                          DEFAULT_ADDRMAN_CONSISTENCY_CHECKS),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    args.AddArg("-checkmempool=<n>",
                strprintf("Run mempool consistency checks every <n> transactions. Use 0 to disable. (default: %u, "
                          "regtest: %u)",
                          nets.full[MAIN]->DefaultConsistencyChecks(), nets.full[REGTEST]->DefaultConsistencyChecks()),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    args.AddArg("-deprecatedrpc=<method>", "Allows deprecated RPC method(s) to be used", F::ANY_VALUE | F::DEBUG_HELP, CAT);
    args.AddArg("-stopafterblockimport",
                strprintf("Stop running after importing blocks from disk (default: %u)", DEFAULT_STOPAFTERBLOCKIMPORT),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    args.AddArg("-stopatheight",
                strprintf("Stop running after reaching the given height in the main chain (default: %u). Blocks after "
                          "target height may be processed during shutdown.",
                          DEFAULT_STOPATHEIGHT),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    // Still described in full because, as the text says, the wallet uses the limit when it selects
    // coins. The same applies to -limitdescendantcount, while the two size variants at the end of
    // this function have no text left.
    args.AddArg("-limitancestorcount=<n>",
                strprintf("Deprecated setting to not accept transactions if number of in-mempool ancestors is <n> or "
                          "more (default: %u); replaced by cluster limits (see -limitclustercount) and only used by "
                          "wallet for coin selection",
                          DEFAULT_ANCESTOR_LIMIT),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    args.AddArg("-limitdescendantcount=<n>",
                strprintf("Deprecated setting to not accept transactions if any ancestor would have <n> or more "
                          "in-mempool descendants (default: %u); replaced by cluster limits (see -limitclustercount) "
                          "and only used by wallet for coin selection",
                          DEFAULT_DESCENDANT_LIMIT),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    args.AddArg("-test=<option>", "Pass a test-only option. Options include : " + JoinWith(TEST_OPTIONS_DOC, ", ") + ".",
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    // The count is of other transactions: by the wording, a limit of <n> refuses a transaction
    // connected to <n> or more others.
    args.AddArg("-limitclustercount=<n>",
                strprintf("Do not accept transactions into mempool which are directly or indirectly connected to <n> "
                          "or more other unconfirmed transactions (default: %u, maximum: %u)",
                          DEFAULT_CLUSTER_LIMIT, MAX_CLUSTER_COUNT_LIMIT),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    args.AddArg("-limitclustersize=<n>",
                strprintf("Do not accept transactions whose virtual size with all in-mempool connected transactions "
                          "exceeds <n> kilobytes (default: %u)",
                          DEFAULT_CLUSTER_SIZE_LIMIT_KVB),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    args.AddArg("-capturemessages", "Capture all P2P messages to disk", F::ANY_VALUE | F::DEBUG_HELP, CAT);
    // Starts from a std::string for the same reason as -proxy: the pieces are joined with + and
    // the first two would otherwise both be literals.
    args.AddArg("-mocktime=<n>", std::string{"Replace actual time with "} + "UNIX epoch time" + " (default: 0)",
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    // One number covers two caches: <n> MiB is the limit for their sum, not for each of them.
    args.AddArg("-maxsigcachesize=<n>",
                strprintf("Limit sum of signature cache and script execution cache sizes to <n> MiB (default: %u)",
                          DEFAULT_MAX_SIG_CACHE_MIB),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    args.AddArg("-maxtipage=<n>",
                strprintf("Maximum tip age in seconds to consider node in initial block download (default: %u)",
                          DEFAULT_MAX_TIP_AGE),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    args.AddArg("-printpriority",
                strprintf("Log transaction fee rate in %s/kvB when mining blocks (default: %u)", CURRENCY_UNIT,
                          DEFAULT_PRINT_MODIFIED_FEE),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    // Among the options this function lists under TESTING, the only one without DEBUG_HELP, so it
    // is not confined to the debugging help.
    args.AddArg("-uacomment=<cmt>", "Append comment to the user agent string", F::ANY_VALUE, CAT);
    // These three names are registered with an empty text and the NOT_LISTED category in place of
    // CAT. That keeps them known to args without advertising them. Nothing in this table gives
    // them an effect.
    args.AddArg("-checkpoints", "", F::ANY_VALUE, OptionsCategory::NOT_LISTED);
    args.AddArg("-limitancestorsize", "", F::ANY_VALUE, OptionsCategory::NOT_LISTED);
    args.AddArg("-limitdescendantsize", "", F::ANY_VALUE, OptionsCategory::NOT_LISTED);
}

// Takes no nets, unlike the groups above: its defaults are policy constants that the texts quote
// once for all networks.
void AddRelayOptions(ArgsManager& args)
{
    using F = ArgsManager::Flags;
    constexpr auto CAT{OptionsCategory::RELAY};
    args.AddArg("-acceptnonstdtxn",
                strprintf("Relay and mine \"non-standard\" transactions (test networks only; default: %u)",
                          DEFAULT_ACCEPT_NON_STD_TXN),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    // Fee options print two strings, first the currency unit and then the default passed through
    // FormatAmount. The raw constant is not printed directly, since the text promises a rate in
    // that currency per kvB. -dustrelayfee, -minrelaytxfee and -blockmintxfee follow the same
    // pattern.
    args.AddArg("-incrementalrelayfee=<amt>",
                strprintf("Fee rate (in %s/kvB) used to define cost of relay, used for mempool limiting and replacement "
                          "policy. (default: %s)",
                          CURRENCY_UNIT, FormatAmount(DEFAULT_INCREMENTAL_RELAY_FEE)),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    args.AddArg("-dustrelayfee=<amt>",
                strprintf("Fee rate (in %s/kvB) used to define dust, the value of an output such that it will cost more "
                          "than its value in fees at this fee rate to spend it. (default: %s)",
                          CURRENCY_UNIT, FormatAmount(DEFAULT_DUST_RELAY_FEE)),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    // Registered from the relay group but filed under TESTING, so it appears among the debugging
    // options. The first %s sits inside the parenthesis: with the constants above, the text reads
    // "(regtest only; default: 0) fee estimates are considered stale if they are 60 hours old".
    args.AddArg("-acceptstalefeeestimates",
                strprintf("Read fee estimates even if they are stale (%sdefault: %u) fee estimates are considered stale "
                          "if they are %s hours old",
                          "regtest only; ", DEFAULT_ACCEPT_STALE_FEE_ESTIMATES, MAX_FILE_AGE_HOURS),
                F::ANY_VALUE | F::DEBUG_HELP, OptionsCategory::TESTING);
    args.AddArg("-bytespersigop",
                strprintf("Equivalent bytes per sigop in transactions for relay and mining (default: %u)",
                          DEFAULT_BYTES_PER_SIGOP),
                F::ANY_VALUE, CAT);
    args.AddArg("-datacarrier", strprintf("Relay and mine data carrier transactions (default: %u)", DEFAULT_ACCEPT_DATACARRIER),
                F::ANY_VALUE, CAT);
    // The limit applies to all data outputs of a transaction added together. With a limit of 100,
    // two outputs of 40 bytes pass and two of 60 do not, although each one alone would fit.
    args.AddArg("-datacarriersize",
                strprintf("Relay and mine transactions whose data-carrying raw scriptPubKeys in aggregate are of this "
                          "size or less, allowing multiple outputs (default: %u)",
                          DEFAULT_DATACARRIER_BYTES),
                F::ANY_VALUE, CAT);
    args.AddArg("-permitbaremultisig",
                strprintf("Relay transactions creating non-P2SH multisig outputs (default: %u)", DEFAULT_PERMIT_BAREMULTISIG),
                F::ANY_VALUE, CAT);
    args.AddArg("-minrelaytxfee=<amt>",
                strprintf("Fees (in %s/kvB) smaller than this are considered zero fee for relaying, mining and "
                          "transaction creation (default: %s)",
                          CURRENCY_UNIT, FormatAmount(DEFAULT_MIN_RELAY_TX_FEE)),
                F::ANY_VALUE, CAT);
    args.AddArg("-privatebroadcast",
                strprintf("Broadcast transactions submitted via sendrawtransaction RPC using short-lived connections "
                          "through the Tor or I2P networks, without putting them in the mempool first. Transactions "
                          "submitted through the wallet are not affected by this option (default: %u)",
                          DEFAULT_PRIVATE_BROADCAST),
                F::ANY_VALUE, CAT);
    // This and -whitelistrelay only matter for peers whitelisted with default permissions, that
    // is, where the entry itself names no permissions.
    args.AddArg("-whitelistforcerelay",
                strprintf("Add 'forcerelay' permission to whitelisted peers with default permissions. This will relay "
                          "transactions even if the transactions were already in the mempool. (default: %d)",
                          DEFAULT_WHITELISTFORCERELAY),
                F::ANY_VALUE, CAT);
    args.AddArg("-whitelistrelay",
                strprintf("Add 'relay' permission to whitelisted peers with default permissions. This will accept "
                          "relayed transactions even when not relaying transactions (default: %d)",
                          DEFAULT_WHITELISTRELAY),
                F::ANY_VALUE, CAT);
}

// Options for building block templates. They need no per-network values, so nets is not passed.
void AddBlockCreationOptions(ArgsManager& args)
{
    using F = ArgsManager::Flags;
    constexpr auto CAT{OptionsCategory::MINING};
    args.AddArg("-blockmaxweight=<n>", strprintf("Set maximum BIP141 block weight (default: %d)", DEFAULT_BLOCK_MAX_WEIGHT),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    // Counts toward the room that -blockmaxweight allows: weight reserved here is not available
    // for transactions chosen from the mempool.
    args.AddArg("-blockreservedweight=<n>",
                strprintf("Reserve space for the fixed-size block header plus the largest coinbase transaction the "
                          "mining software may add to the block. Only affects mining RPC clients, not IPC clients. "
                          "(default: %d).",
                          DEFAULT_BLOCK_RESERVED_WEIGHT),
                F::ANY_VALUE, CAT);
    args.AddArg("-blockmintxfee=<amt>",
                strprintf("Set lowest fee rate (in %s/kvB) for transactions to be included in block creation. "
                          "(default: %s)",
                          CURRENCY_UNIT, FormatAmount(DEFAULT_BLOCK_MIN_TX_FEE)),
                F::ANY_VALUE, CAT);
    args.AddArg("-blockversion=<n>", "Override block version to test forking scenarios", F::ANY_VALUE | F::DEBUG_HELP, CAT);
}

// nets is needed for one option, -rpcport, whose defaults come from the base parameters. The other
// entries quote constants or fixed text.
void AddRpcServerOptions(ArgsManager& args, const NetworkDefaults& nets)
{
    using F = ArgsManager::Flags;
    constexpr auto CAT{OptionsCategory::RPC_SERVER};
    args.AddArg("-rest", strprintf("Accept public REST requests (default: %u)", DEFAULT_REST_ENABLE), F::ANY_VALUE, CAT);
    args.AddArg("-rpcallowip=<ip>",
                "Allow JSON-RPC connections from specified source. Valid values for <ip> are a single IP (e.g. "
                "1.2.3.4), a network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all ipv4 "
                "(0.0.0.0/0), or all ipv6 (::/0). RFC4193 is allowed only if -cjdnsreachable=0. This option can be "
                "specified multiple times",
                F::ANY_VALUE, CAT);
    // The value has three parts divided by a colon and a dollar sign, for instance
    // alice:<salt>$<hash>. The client still sends the plain password; only its salted hash is
    // given to the node.
    args.AddArg("-rpcauth=<userpw>",
                "Username and HMAC-SHA-256 hashed password for JSON-RPC connections. The field <userpw> comes in the "
                "format: <USERNAME>:<SALT>$<HASH>. A canonical python script is included in share/rpcauth. The client "
                "then connects normally using the rpcuser=<USERNAME>/rpcpassword=<PASSWORD> pair of arguments. This "
                "option can be specified multiple times",
                F::ANY_VALUE | F::MASKED_IN_LOG, CAT);
    // Has an effect only together with -rpcallowip, as the text warns: giving the bind address
    // alone leaves the server on localhost.
    args.AddArg("-rpcbind=<addr>[:port]",
                "Bind to given address to listen for JSON-RPC connections. Do not expose the RPC server to untrusted "
                "networks such as the public internet! This option is ignored unless -rpcallowip is also passed. Port "
                "is optional and overrides -rpcport. Use [host]:port notation for IPv6. This option can be specified "
                "multiple times (default: 127.0.0.1 and ::1 i.e., localhost)",
                F::ANY_VALUE | F::PER_NETWORK, CAT);
    args.AddArg("-rpcdoccheck",
                strprintf("Throw a non-fatal error at runtime if the documentation for an RPC is incorrect (default: %u)",
                          DEFAULT_RPC_DOC_CHECK),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    args.AddArg("-rpccookiefile=<loc>",
                "Location of the auth cookie. Relative paths will be prefixed by a net-specific datadir location. "
                "(default: data dir)",
                F::ANY_VALUE, CAT);
    // A umask of 0077 clears all group and other bits: a file created with mode 0666 ends up as
    // 0600, readable and writable by its owner only.
    args.AddArg("-rpccookieperms=<readable-by>",
                "Set permissions on the RPC auth cookie file so that it is readable by [owner|group|all] (default: "
                "owner [via umask 0077])",
                F::ANY_VALUE, CAT);
    args.AddArg("-rpcpassword=<pw>", "Password for JSON-RPC connections", F::ANY_VALUE | F::MASKED_IN_LOG, CAT);
    args.AddArg("-rpcport=<port>",
                strprintf("Listen for JSON-RPC connections on <port> (default: %u, testnet3: %u, testnet4: %u, signet: "
                          "%u, regtest: %u)",
                          nets.RpcPort(MAIN), nets.RpcPort(TESTNET), nets.RpcPort(TESTNET4), nets.RpcPort(SIGNET),
                          nets.RpcPort(REGTEST)),
                F::ANY_VALUE | F::PER_NETWORK, CAT);
    args.AddArg("-rpcservertimeout=<n>",
                strprintf("Timeout during HTTP requests (default: %d)", DEFAULT_HTTP_SERVER_TIMEOUT),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    args.AddArg("-rpcthreads=<n>", strprintf("Set the number of threads to service RPC calls (default: %d)", DEFAULT_HTTP_THREADS),
                F::ANY_VALUE, CAT);
    args.AddArg("-rpcuser=<user>", "Username for JSON-RPC connections", F::ANY_VALUE | F::MASKED_IN_LOG, CAT);
    // Repeating the option for one user narrows the access instead of widening it. With
    // alice:getblock,stop and alice:getblock,uptime, the intersection leaves alice just getblock.
    args.AddArg("-rpcwhitelist=<whitelist>",
                "Set a whitelist to filter incoming RPC calls for a specific user. The field <whitelist> comes in the "
                "format: <USERNAME>:<rpc 1>,<rpc 2>,...,<rpc n>. If multiple whitelists are set for a given user, they "
                "are set-intersected. See -rpcwhitelistdefault documentation for information on default whitelist "
                "behavior.",
                F::ANY_VALUE, CAT);
    // No single default is printed because the behaviour depends on -rpcwhitelist. With only
    // -rpcwhitelist=alice:getblock set, another user bob counts as having an empty list and may
    // call nothing; adding -rpcwhitelistdefault=0 lifts that for bob. With a value of 1 and no
    // whitelist at all, every user is shut out.
    args.AddArg("-rpcwhitelistdefault",
                "Sets default behavior for rpc whitelisting. Unless rpcwhitelistdefault is set to 0, if any "
                "-rpcwhitelist is set, the rpc server acts as if all rpc users are subject to "
                "empty-unless-otherwise-specified whitelists. If rpcwhitelistdefault is set to 1 and no -rpcwhitelist "
                "is set, rpc server acts as if all rpc users are subject to empty whitelists.",
                F::ANY_VALUE, CAT);
    args.AddArg("-rpcworkqueue=<n>",
                strprintf("Set the maximum depth of the work queue to service RPC calls (default: %d)", DEFAULT_HTTP_WORKQUEUE),
                F::ANY_VALUE | F::DEBUG_HELP, CAT);
    args.AddArg("-server", "Accept command line and JSON-RPC commands", F::ANY_VALUE, CAT);
}

} // namespace


// Fills args with the complete option table. It has to run before the command line is interpreted
// against that table. can_listen_ipc tells whether the calling program can accept connections on a
// Unix socket, and decides if -ipcbind exists for it.
void RegisterNodeOptions(ArgsManager& args, bool can_listen_ipc)
{
    using F = ArgsManager::Flags;
    args.AddHelpOptions();
    // In the TESTING group but without DEBUG_HELP, so that the ordinary help still tells the user
    // how to reach the longer one.
    args.AddArg("-help-debug", "Print help message with debugging options and exit", F::ANY_VALUE, OptionsCategory::TESTING);
    init::RegisterLoggingOptions(args);

    // Made once and lent by reference to the four groups that quote per-network defaults, so the
    // ten parameter objects are not built again for each group. It must come before the first of
    // those calls.
    const NetworkDefaults nets{args};
    // Names that are accepted but get no help text. They are collected over the course of the
    // function and handed to args in one call at its end, so an entry appended after that call
    // would have no effect.
    std::vector<std::string> hidden_args{"-dbcrashratio", "-forcecompactdb",
                                         // Registered again, with help, by the graphical program.
                                         "-choosedatadir", "-lang=<lang>", "-min", "-resetguisettings", "-splash",
                                         "-uiplatform"};

    AddGeneralOptions(args, nets);
    AddConnectionOptions(args, nets);
    // Wallet options are registered through a global interface object, so this table does not name
    // them and needs no edit when they change.
    g_wallet_init_interface.RegisterWalletOptions(args);
    // Notification sockets do not exist; their options still parse.
    for (const char* name : {"-zmqpubhashblock=<address>", "-zmqpubhashtx=<address>", "-zmqpubrawblock=<address>",
                             "-zmqpubrawtx=<address>", "-zmqpubsequence=<n>", "-zmqpubhashblockhwm=<n>",
                             "-zmqpubhashtxhwm=<n>", "-zmqpubrawblockhwm=<n>", "-zmqpubrawtxhwm=<n>",
                             "-zmqpubsequencehwm=<n>"}) {
        // The hints such as =<address> are kept in the same form AddArg names use, although no
        // help is printed for these entries.
        hidden_args.emplace_back(name);
    }
    AddDebuggingOptions(args, nets);
    AddChainSelectionOptions(args);
    AddRelayOptions(args);
    AddBlockCreationOptions(args);
    AddRpcServerOptions(args, nets);
    // Without IPC support the option is not registered at all, and it is not put in hidden_args
    // either. That differs from the sockets above, whose names are accepted regardless.
    if (can_listen_ipc) {
        args.AddArg("-ipcbind=<address>",
                    "Bind to Unix socket address and listen for incoming connections. Valid address values are "
                    "\"unix\" to listen on the default path, <datadir>/node.sock, or \"unix:/custom/path\" to specify "
                    "a custom path. Can be specified multiple times to listen on multiple paths. Default behavior is "
                    "not to listen on any path. If relative paths are specified, they are interpreted relative to the "
                    "network data directory. If paths include any parent directory components and the parent "
                    "directories do not exist, they will be created.",
                    F::ANY_VALUE, OptionsCategory::INTERPROCESS);
    }
    // There is no background mode here; the options are accepted and do nothing.
    hidden_args.emplace_back("-daemon");
    hidden_args.emplace_back("-daemonwait");
    // Must stay the last step, after everything has been appended to hidden_args.
    args.AddHiddenOptions(hidden_args);
}
