// The summary commands of the client: -getinfo, -netinfo and -addrinfo.
// Each gathers its data in one call or batch and turns it into a report.

#include <cli/cli.h>

#include <common/args.h>
#include <common/clientversion.h>
#include <policy/feerate.h>
#include <rpc/client.h>
#include <rpc/request.h>
#include <tinyformat/tinyformat.h>
#include <util/chaintype.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <map>
#include <stdexcept>

#include <unistd.h>

namespace {
// The networks the reports know, by index; a peer or address on any other
// network is left out.
const std::array<std::string, NETWORK_COUNT> NETWORK_NAMES{"not_publicly_routable", "ipv4", "ipv6", "onion",
                                                           "i2p", "cjdns", "internal"};
// The order must match NETWORK_NAMES, because one index reads both arrays. A forgotten name would
// still compile and leave an empty string at the end.
const std::array<std::string, NETWORK_COUNT> NETWORK_SHORT_NAMES{"npr", "ipv4", "ipv6", "onion", "i2p", "cjdns", "int"};

// Turns a network name from the server into the index shared by the name arrays and the counters,
// so "i2p" gives 4. The match is exact, and any other text gives UNKNOWN_NETWORK, which callers
// must test for before they index with the result.
size_t NetworkIndexOf(const std::string& name)
{
    const auto it{std::ranges::find(NETWORK_NAMES, name)};
    return it == NETWORK_NAMES.end() ? UNKNOWN_NETWORK : static_cast<size_t>(it - NETWORK_NAMES.begin());
}

// Wraps a finished report as a reply with a null error and the id 1, so that it has the same form
// as the error replies the handlers hand back unchanged.
UniValue ReplyOf(UniValue result) { return MakeRPCReplyObject(std::move(result), UniValue{}, UniValue{1}, RPCProtocolVersion::V2); }

// The text a member holds as the server wrote it: numbers verbatim, strings,
// "1" or nothing for booleans, nothing for the rest.
std::string StoredText(const UniValue& value)
{
    // The default branch makes null, arrays and objects come out as empty text. PrintGetinfoResult
    // relies on this when it tests for an empty proxy or an empty warning. Taking numbers verbatim
    // keeps trailing zeros, so an amount sent as 0.10000000 is not shortened.
    switch (value.kind()) {
    case UniValue::VNUM: return value.raw_text();
    case UniValue::VSTR: return value.get_str();
    case UniValue::VBOOL: return value.as_bool() ? "1" : "";
    default: return "";
    }
}

// An array or object, as the typed reads of the reports require.
const std::vector<UniValue>& ListOf(const UniValue& value)
{
    // Both kinds are let through, and for an object the caller gets the values without their keys.
    // Null is refused too, so callers with an optional member test it for null first.
    if (!value.is_array() && !value.is_object()) throw std::runtime_error("JSON value is not an object or array as expected");
    return value.element_values();
}

// Makes a wallet with an empty name visible as a pair of quotes instead of a blank.
std::string QuotedIfEmpty(const std::string& name) { return name.empty() ? "\"\"" : name; }

// Decides between coloured and plain output. The setting is compared exactly, so "Always" is
// refused like any other unknown word.
bool ColourWanted()
{
    const std::string setting{g_option_store.StringOptionOr("-color", DEFAULT_COLOR_SETTING)};
    if (setting == "always") return true;
    if (setting == "never") return false;
    // With "auto", colour is used only when standard output is a terminal, which keeps escape
    // codes out of pipes and redirected files.
    if (setting == "auto") return isatty(STDOUT_FILENO) == 1;
    throw std::runtime_error("Invalid value for -color option. Valid values: always, auto, never.");
}

// Gives the text that follows the client version in the -netinfo title. The leading space belongs
// to the suffix, so the main chain adds nothing at all.
std::string ChainSuffix(ChainKind chain)
{
    switch (chain) {
    case ChainKind::MAIN: return "";
    case ChainKind::TESTNET: return " testnet";
    case ChainKind::SIGNET: return " signet";
    case ChainKind::REGTEST: return " regtest";
    case ChainKind::TESTNET4: return " testnet4";
    }
    // Reached only by a value outside the listed enumerators. The switch has no default, which
    // lets a compiler warn when a new chain is added without a case.
    return "";
}

// This is the client's clock, while the times it is compared with come from the server, so a
// difference between the two clocks shifts the ages in the peers listing.
int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// The help text is split into three tables at the places where a line has to contain the highest
// level. The NetinfoRequestHandler constructor formats those lines and joins the parts in order.
const std::vector<std::string> NETINFO_HELP_H1{
    "If that argument is passed, an optional additional \"outonly\" argument may be passed to obtain the listing with outbound peers only.",
    "Pass \"help\" or \"h\" to see this detailed help documentation.",
    "If more than two arguments are passed, only the first two are read and parsed.",
    "Suggestion: use -netinfo with the Linux watch(1) command for a live dashboard; see example below.",
    "",
    "Arguments:",
};
// The levels are spelled out here by hand, so a change to NETINFO_MAX_LEVEL also needs a change to
// these lines and to the column tests in HandleReply.
const std::vector<std::string> NETINFO_HELP_H2{
    "                                  0 - Peer counts for each reachable network as well as for block relay peers",
    "                                      and manual peers, and the list of local addresses and ports",
    "                                  1 - Like 0 but preceded by a peers listing (without address and version columns)",
    "                                  2 - Like 1 but with an address column",
    "                                  3 - Like 1 but with a version column",
    "                                  4 - Like 1 but with both address and version columns",
    "2. outonly (\"outonly\" or \"o\", optional) Return the peers listing with outbound peers only, i.e. to save screen space",
    "                                        when a node has many inbound peers. Only valid if a level is passed.",
    "",
    "help (\"help\" or \"h\", optional) Print this help documentation instead of the dashboard.",
    "",
    "Result:",
    "",
};
// Explains the columns that NetinfoRequestHandler::HandleReply prints. The letters and marks
// listed here are produced by ConnectionTypeLabel, ServicesText and the row formatting, and have
// to be kept in step with them.
const std::vector<std::string> NETINFO_HELP_H3{
    "  Column   Description",
    "  ------   -----------",
    "  <->      Direction",
    "           \"in\"  - inbound connections are those initiated by the peer",
    "           \"out\" - outbound connections are those initiated by us",
    "  type     Type of peer connection",
    "           \"full\"   - full relay, the default",
    "           \"block\"  - block relay; like full relay but does not relay transactions or addresses",
    "           \"manual\" - peer we manually added using RPC addnode or the -addnode/-connect config options",
    "           \"feeler\" - short-lived connection for testing addresses",
    "           \"addr\"   - address fetch; short-lived connection for requesting addresses",
    "           \"priv\"   - private broadcast; short-lived connection for broadcasting our transactions",
    "  net      Network the peer connected through (\"ipv4\", \"ipv6\", \"onion\", \"i2p\", \"cjdns\", or \"npr\" (not publicly routable))",
    "  serv     Services offered by the peer",
    "           \"n\" - NETWORK: peer can serve the full block chain",
    "           \"b\" - BLOOM: peer can handle bloom-filtered connections (see BIP 111)",
    "           \"w\" - WITNESS: peer can be asked for blocks and transactions with witness data (SegWit)",
    "           \"c\" - COMPACT_FILTERS: peer can handle basic block filter requests (see BIPs 157 and 158)",
    "           \"l\" - NETWORK_LIMITED: peer limited to serving only the last 288 blocks (~2 days)",
    "           \"2\" - P2P_V2: peer supports version 2 P2P transport protocol, as defined in BIP 324",
    "           \"u\" - UNKNOWN: unrecognized bit flag",
    "  v        Version of transport protocol used for the connection",
    "  mping    Minimum observed ping time, in milliseconds (ms)",
    "  ping     Last observed ping time, in milliseconds (ms)",
    "  send     Time since last message sent to the peer, in seconds",
    "  recv     Time since last message received from the peer, in seconds",
    "  txn      Time since last novel transaction received from the peer and accepted into our mempool, in minutes",
    "           \"*\" - we do not relay transactions to this peer (getpeerinfo \"relaytxes\" is false)",
    "  blk      Time since last novel block passing initial validity checks received from the peer, in minutes",
    "  hb       High-bandwidth BIP152 compact block relay",
    "           \".\" (to)   - we selected the peer as a high-bandwidth peer",
    "           \"*\" (from) - the peer selected us as a high-bandwidth peer",
    "  addrp    Total number of addresses processed, excluding those dropped due to rate limiting",
    "           \".\" - we do not relay addresses to this peer (getpeerinfo \"addr_relay_enabled\" is false)",
    "  addrl    Total number of addresses dropped due to rate limiting",
    "  age      Duration of connection to the peer, in minutes",
    "  asmap    Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used for diversifying",
    "           peer selection (only displayed if the -asmap config option is set)",
    "  id       Peer index, in increasing order of peer connections since node startup",
    "  address  IP address and port of the peer",
    "  version  Peer version and subversion concatenated, e.g. \"70016/Wendrik:21.0.0/\"",
    "",
    "* The peer counts table displays the number of peers for each reachable network as well as",
    "  the number of block relay peers and manual peers.",
    "",
    "* The local addresses table lists each local address broadcast by the node, the port, and the score.",
    "",
    "Examples:",
    "",
    "Peer counts table of reachable networks and list of local addresses",
    "> quendal-cli -netinfo",
    "",
    "The same, preceded by a peers listing without address and version columns",
    "> quendal-cli -netinfo 1",
    "",
    "Full dashboard",
};

// Ends every entry with a newline, the last one included, so an empty string in a table becomes a
// blank line and the next part starts on a line of its own.
std::string Lines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// A whole decimal text of 0..255: digits only, leading zeros allowed.
std::optional<uint8_t> ParseLevel(const std::string& text)
{
    // The empty text needs its own test because all_of is true for an empty range. Signs and
    // spaces fail the digit test, so "-1" and "+1" are not levels.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    unsigned value{0};
    for (char c : text) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps the value small however long the text is, so the
        // multiplication cannot overflow. "256" goes 2, 25, 256 and is refused, while "007" gives
        // 7.
        if (value > 255) return std::nullopt;
    }
    return static_cast<uint8_t>(value);
}
} // namespace

// ---- -getinfo ----

UniValue GetinfoRequestHandler::BuildRequest(const std::string&, const std::vector<std::string>& args)
{
    // Refuses arguments outright instead of ignoring them, so a mistyped command sends no request.
    if (!args.empty()) throw std::runtime_error("-getinfo takes no arguments");
    UniValue batch{UniValue::VARR};
    // A JSON-RPC server may answer a batch in any order, so the id and not the position ties an
    // answer to its question. HandleReply uses the same ids as indexes.
    batch.append(MakeJsonRpcRequest("getnetworkinfo", UniValue{}, UniValue{ID_NETWORKINFO}));
    batch.append(MakeJsonRpcRequest("getblockchaininfo", UniValue{}, UniValue{ID_BLOCKCHAININFO}));
    batch.append(MakeJsonRpcRequest("getwalletinfo", UniValue{}, UniValue{ID_WALLETINFO}));
    batch.append(MakeJsonRpcRequest("getbalances", UniValue{}, UniValue{ID_BALANCES}));
    return batch;
}

UniValue GetinfoRequestHandler::HandleReply(const UniValue& reply)
{
    const std::vector<UniValue> batch{ProcessBatchReply(reply)};
    // One comparison guards all four lookups below, which holds as long as ID_BALANCES is the
    // highest of the four ids.
    if (batch.size() <= ID_BALANCES) throw std::runtime_error("Batch member id is larger than batch size");
    // A failure of either node call ends the report, and that member is returned whole so the
    // caller sees the server's own error. If both failed, the network error wins. Errors of the
    // two wallet calls are not tested here, because the report is still useful without a wallet.
    if (!batch[ID_NETWORKINFO].find_member("error").is_null()) return batch[ID_NETWORKINFO];
    if (!batch[ID_BLOCKCHAININFO].find_member("error").is_null()) return batch[ID_BLOCKCHAININFO];

    // These four names refer into the batch and copy nothing, so the batch has to stay alive and
    // unchanged until the result is built.
    const UniValue& network{batch[ID_NETWORKINFO].find_member("result")};
    const UniValue& chain{batch[ID_BLOCKCHAININFO].find_member("result")};
    const UniValue& wallet{batch[ID_WALLETINFO].find_member("result")};
    const UniValue& balances{batch[ID_BALANCES].find_member("result")};

    UniValue result{UniValue::VOBJ};
    result.append_member("version", network.find_member("version"));
    result.append_member("blocks", chain.find_member("blocks"));
    result.append_member("headers", chain.find_member("headers"));
    result.append_member("verificationprogress", chain.find_member("verificationprogress"));
    result.append_member("timeoffset", network.find_member("timeoffset"));
    // The server sends these three figures as separate members of getnetworkinfo. They are grouped
    // here, and PrintGetinfoResult reads them back from this nested object.
    UniValue connections{UniValue::VOBJ};
    connections.append_member("in", network.find_member("connections_in"));
    connections.append_member("out", network.find_member("connections_out"));
    connections.append_member("total", network.find_member("connections"));
    result.append_member("connections", std::move(connections));
    result.append_member("networks", network.find_member("networks"));
    result.append_member("difficulty", chain.find_member("difficulty"));
    result.append_member("chain", chain.find_member("chain"));
    // The result is null when getwalletinfo failed, for instance when no wallet is loaded. The
    // wallet members are then left out, and PrintGetinfoResult tests for has_wallet being there,
    // not for its value.
    if (!wallet.is_null()) {
        result.append_member("has_wallet", UniValue{true});
        result.append_member("keypoolsize", wallet.find_member("keypoolsize"));
        result.append_member("walletname", wallet.find_member("walletname"));
        // The server sends this member only for wallets encrypted with a passphrase. Copying it
        // only when present lets the printed report leave out its line as well.
        if (!wallet.find_member("unlocked_until").is_null()) {
            result.append_member("unlocked_until", wallet.find_member("unlocked_until"));
        }
    }
    // Tested apart from the wallet information because the two calls can succeed or fail
    // independently of each other.
    if (!balances.is_null()) {
        result.append_member("balance", balances.find_member("mine").find_member("trusted"));
    }
    result.append_member("relayfee", network.find_member("relayfee"));
    result.append_member("warnings", network.find_member("warnings"));
    return ReplyOf(std::move(result));
}

// Adds a "balances" object to a getinfo result, keyed by wallet name, by asking the server once
// for the list of wallets and then once per wallet. The result is left untouched when listing
// fails or when fewer than two wallets are loaded.
void FetchWalletBalances(UniValue& result)
{
    DefaultRequestHandler handler;
    const UniValue wallets{CallWithWaitRetry(handler, "listwallets", {}, std::nullopt)};
    // Failing to list wallets is not treated as an error of the report: the result simply stays
    // without balances.
    if (!wallets.find_member("error").is_null()) return;
    const UniValue& names{wallets.find_member("result")};
    // With a single wallet the "balance" member already covers it, and a table would only repeat
    // the figure.
    if (names.element_count() < 2) return;
    UniValue balances{UniValue::VOBJ};
    for (const UniValue& name : names.element_values()) {
        const std::string& wallet{name.get_str()};
        DefaultRequestHandler balance_handler;
        // The wallet name passed as the last argument directs the call to that wallet. The
        // listwallets call above passes nullopt because it concerns the whole server.
        const UniValue reply{CallWithWaitRetry(balance_handler, "getbalances", {}, wallet)};
        balances.set_member(wallet, reply.find_member("result").find_member("mine").find_member("trusted"));
    }
    result.set_member("balances", std::move(balances));
}

void ProgressBarText(double progress, std::string& text)
{
    // A value outside 0 to 1 adds nothing, and what the text already holds is kept.
    if (progress < 0 || progress > 1) return;
    // One block stands for 5 percent, and a started block counts as a whole one in both loops. A
    // progress of 0.5 gives 10 dark and 10 light blocks. With 0.52 the limits are 10.4 and 9.6,
    // giving 11 and 10, so the bar can be 21 blocks wide.
    for (int i = 0; i < progress / 0.05; ++i) text += "\u2592";
    for (int i = 0; i < (1 - progress) / 0.05; ++i) text += "\u2591";
}

// Replaces the object made by GetinfoRequestHandler::HandleReply, with or without the addition
// from FetchWalletBalances, by one string holding the readable report. Lines for optional members
// appear only if the member is there.
void PrintGetinfoResult(UniValue& result)
{
    // An object that carries an error is left as it is, so it can still be reported as one.
    if (!result.find_member("error").is_null()) return;
    // A bad -color value throws here, before the result has been changed.
    const bool colour{ColourWanted()};
    // Without colour all of these are empty strings, so the format calls below need no second
    // version for plain output.
    const std::string reset{colour ? "\x1b[0m" : ""};
    const std::string green{colour ? "\x1b[32m" : ""};
    const std::string blue{colour ? "\x1b[34m" : ""};
    const std::string yellow{colour ? "\x1b[33m" : ""};
    const std::string magenta{colour ? "\x1b[35m" : ""};
    const std::string cyan{colour ? "\x1b[36m" : ""};

    std::string text{tfm::format("%sChain: %s%s\n", blue, StoredText(result.find_member("chain")), reset)};
    text += tfm::format("Blocks: %s\n", StoredText(result.find_member("blocks")));
    text += tfm::format("Headers: %s\n", StoredText(result.find_member("headers")));
    const double progress{result.find_member("verificationprogress").as_real()};
    std::string bar;
    // The bar is shown only while the node is clearly behind. At 0.5 the line reads as 20 blocks,
    // a space and 50.0000%, and at 0.995 it is just 99.5000%.
    if (progress < 0.99) {
        ProgressBarText(progress, bar);
        bar += " ";
    }
    text += tfm::format("Verification progress: %s%.4f%%\n", bar, progress * 100);
    text += tfm::format("Difficulty: %s\n\n", StoredText(result.find_member("difficulty")));

    const UniValue& connections{result.find_member("connections")};
    text += tfm::format("%sNetwork: in %s, out %s, total %s%s\n", green, StoredText(connections.find_member("in")),
                        StoredText(connections.find_member("out")), StoredText(connections.find_member("total")), reset);
    text += tfm::format("Version: %s\n", StoredText(result.find_member("version")));
    text += tfm::format("Time offset (s): %s\n", StoredText(result.find_member("timeoffset")));

    // Proxies in first-seen order, each with the networks behind it.
    std::vector<std::pair<std::string, std::vector<std::string>>> proxies;
    for (const UniValue& net : ListOf(result.find_member("networks"))) {
        const std::string proxy{StoredText(net.find_member("proxy"))};
        // A network reached without a proxy has empty text here and is left out of the list.
        if (proxy.empty()) continue;
        auto it{std::ranges::find_if(proxies, [&](const auto& entry) { return entry.first == proxy; })};
        // Inserting can move the whole vector, so the iterator is taken anew from insert before it
        // is used on the next line. If ipv4 and ipv6 go through proxy p and onion through q, the
        // line becomes "p (ipv4, ipv6), q (onion)".
        if (it == proxies.end()) it = proxies.insert(proxies.end(), {proxy, {}});
        it->second.push_back(StoredText(net.find_member("name")));
    }
    std::string proxy_text;
    for (const auto& [proxy, names] : proxies) {
        std::string joined;
        for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
        proxy_text += (proxy_text.empty() ? "" : ", ") + tfm::format("%s (%s)", proxy, joined);
    }
    text += tfm::format("Proxies: %s\n", proxy_text.empty() ? "n/a" : proxy_text);
    text += tfm::format("Min tx relay fee rate (%s/kvB): %s\n\n", CURRENCY_UNIT, StoredText(result.find_member("relayfee")));

    if (!result.find_member("has_wallet").is_null()) {
        text += tfm::format("%sWallet: %s%s\n", magenta, QuotedIfEmpty(StoredText(result.find_member("walletname"))), reset);
        text += tfm::format("Keypool size: %s\n", StoredText(result.find_member("keypoolsize")));
        if (!result.find_member("unlocked_until").is_null()) {
            text += tfm::format("Unlocked until: %s\n", StoredText(result.find_member("unlocked_until")));
        }
    }
    if (!result.find_member("balance").is_null()) {
        text += tfm::format("%sBalance:%s %s\n\n", cyan, reset, StoredText(result.find_member("balance")));
    }
    const UniValue& balances{result.find_member("balances")};
    if (!balances.is_null()) {
        // The first pass finds the widest amount so that the second can align the figures on the
        // right. The minimum of 10 is the length of an amount such as 0.00000000.
        size_t width{10};
        for (const UniValue& balance : balances.element_values()) width = std::max(width, StoredText(balance).size());
        text += tfm::format("%sBalances%s\n", cyan, reset);
        // Values and names are two parallel lists of the same object, so one index picks the
        // amount and its wallet.
        for (size_t i = 0; i < balances.element_count(); ++i) {
            text += tfm::format("%*s %s\n", static_cast<int>(width), StoredText(balances.element_values()[i]),
                                QuotedIfEmpty(balances.member_names()[i]));
        }
        text += "\n";
    }
    // The server sends its warnings as a list: one per line after the label.
    // A single text is printed as it stands.
    const UniValue& warnings{result.find_member("warnings")};
    // An empty list takes the other branch, where StoredText gives empty text for an array and the
    // line ends in "(none)".
    if (warnings.is_array() && !warnings.empty()) {
        text += tfm::format("%sWarnings:%s", yellow, reset);
        for (const UniValue& warning : warnings.element_values()) text += "\n" + StoredText(warning);
    } else {
        const std::string warning_text{StoredText(warnings)};
        text += tfm::format("%sWarnings:%s %s", yellow, reset, warning_text.empty() ? "(none)" : warning_text);
    }
    // The object is overwritten only at the very end, because the connections, balances and
    // warnings used above are references into it.
    result = UniValue{text};
}

// ---- -netinfo ----

NetinfoRequestHandler::NetinfoRequestHandler()
{
    // Builds the whole help text once per handler. It reads the namespace tables above, which are
    // filled during static initialization, so a handler must not be created earlier than that, for
    // example as a global in another source file.
    const int max{NETINFO_MAX_LEVEL};
    m_help = "-netinfo (level [outonly]) | help\n\nReturns a network peer connections dashboard with information from the "
             "remote server.\nThis human-readable interface will change regularly and is not intended to be a stable "
             "API.\nUnder the hood, -netinfo fetches the data by calling getpeerinfo and getnetworkinfo.\n";
    m_help += tfm::format("An optional argument from 0 to %d can be passed for different peers listings; values above %d "
                          "up to 255 are parsed as %d.\n", max, max, max);
    m_help += Lines(NETINFO_HELP_H1);
    m_help += tfm::format("1. level (integer 0-%d, optional)  Specify the info level of the peers dashboard (default 0):\n", max);
    m_help += Lines(NETINFO_HELP_H2);
    m_help += tfm::format("* The peers listing in levels 1-%d displays all of the peers sorted by direction and minimum "
                          "ping time:\n\n", max);
    m_help += Lines(NETINFO_HELP_H3);
    m_help += tfm::format("> quendal-cli -netinfo %d\n\n", max);
    m_help += "Full dashboard, but with outbound peers only\n";
    m_help += tfm::format("> quendal-cli -netinfo %d outonly\n\n", max);
    m_help += "Full live dashboard, adjust --interval or --no-title as needed (Linux)\n";
    m_help += tfm::format("> watch --interval 1 --no-title quendal-cli -netinfo %d\n\n", max);
    m_help += "See this help\n> quendal-cli -netinfo help\n";
}

size_t NetinfoRequestHandler::NetworkIndex(const std::string& name) { return NetworkIndexOf(name); }

std::string NetinfoRequestHandler::ConnectionTypeLabel(const std::string& type)
{
    // A lookup with find leaves the shared map unchanged, and a type without an entry, inbound
    // ones among them, gives a blank label. Labels have at most six characters, the width of the
    // type column.
    static const std::map<std::string, std::string, std::less<>> labels{
        {"outbound-full-relay", "full"}, {"block-relay-only", "block"}, {"manual", "manual"},
        {"feeler", "feeler"},            {"addr-fetch", "addr"},        {"private-broadcast", "priv"}};
    const auto it{labels.find(type)};
    return it == labels.end() ? "" : it->second;
}

// Gives one character per service in the order the server lists them. A missing list gives empty
// text, but a value that is neither null nor a list throws in ListOf.
std::string NetinfoRequestHandler::ServicesText(const UniValue& names)
{
    std::string letters;
    if (names.is_null()) return letters;
    for (const UniValue& name : ListOf(names)) {
        const std::string& text{name.get_str()};
        // These two names are tested first because their initials would mislead: NETWORK_LIMITED
        // would show the same "n" as NETWORK, and P2P_V2 would show "p". The other names use their
        // first letter in lower case, so WITNESS gives "w".
        if (text == "NETWORK_LIMITED") {
            letters += 'l';
        } else if (text == "P2P_V2") {
            letters += '2';
        } else if (!text.empty()) {
            const char c{text[0]};
            letters += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return letters;
}

std::string NetinfoRequestHandler::PingText(double seconds)
{
    // HandleReply stores -1 for a ping the server did not send, and that shows as a blank.
    if (seconds < 0) return "";
    const double ms{std::round(seconds * 1000)};
    // Six digits are the most that still leave a space in the seven-character ping columns. 0.0123
    // seconds prints as 12, while 1000 seconds would be 1000000 and prints as "-".
    if (ms > 999999) return "-";
    return tfm::format("%d", static_cast<int64_t>(ms));
}

// The long form of the services for level 0, where no peers listing is shown. NETWORK and
// NETWORK_LIMITED become "network, network limited".
std::string LocalServicesText(const UniValue& names)
{
    std::string text;
    if (names.is_null()) return text;
    for (const UniValue& name : ListOf(names)) text += (text.empty() ? "" : ", ") + name.get_str();
    for (char& c : text) {
        if (c == '_') c = ' ';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

UniValue NetinfoRequestHandler::BuildRequest(const std::string&, const std::vector<std::string>& args)
{
    if (!args.empty()) {
        const auto level{ParseLevel(args[0])};
        if (!level) {
            throw std::runtime_error(tfm::format("invalid -netinfo level argument: %s\nFor more information, run: "
                                                 "quendal-cli -netinfo help", args[0]));
        }
        // Levels above the maximum are accepted and lowered to it, so only text that ParseLevel
        // refuses is an error.
        m_details_level = std::min<uint8_t>(*level, NETINFO_MAX_LEVEL);
        if (args.size() > 1) {
            // Level 0 prints no listing that could be narrowed, so a second argument is refused
            // whatever it says. This is tested before its spelling to give the more helpful
            // message.
            if (*level == 0) {
                throw std::runtime_error(tfm::format("invalid -netinfo outonly argument: %s\nThe outonly argument is only "
                                                     "valid for a level greater than 0 (the first argument). For more "
                                                     "information, run: quendal-cli -netinfo help", args[1]));
            }
            if (args[1] != "o" && args[1] != "outonly") {
                throw std::runtime_error(tfm::format("invalid -netinfo outonly argument: %s\nFor more information, run: "
                                                     "quendal-cli -netinfo help", args[1]));
            }
            // Affects the listing alone. HandleReply still counts inbound peers in the table below
            // it.
            m_outbound_only = true;
        }
    }
    UniValue batch{UniValue::VARR};
    batch.append(MakeJsonRpcRequest("getpeerinfo", UniValue{}, UniValue{ID_PEERINFO}));
    batch.append(MakeJsonRpcRequest("getnetworkinfo", UniValue{}, UniValue{ID_NETWORKINFO}));
    return batch;
}

UniValue NetinfoRequestHandler::HandleReply(const UniValue& reply)
{
    const std::vector<UniValue> batch{ProcessBatchReply(reply)};
    // One test covers both members as long as ID_NETWORKINFO is the higher of the two ids.
    if (batch.size() <= ID_NETWORKINFO) throw std::runtime_error("Batch member id is larger than batch size");
    if (!batch[ID_PEERINFO].find_member("error").is_null()) return batch[ID_PEERINFO];
    if (!batch[ID_NETWORKINFO].find_member("error").is_null()) return batch[ID_NETWORKINFO];

    const UniValue& network{batch[ID_NETWORKINFO].find_member("result")};
    // Tested before the peers are read, since the reads below take members such as connection_type
    // without a fallback. 209899 is refused and 209900 accepted.
    if (network.find_member("version").AsInteger<int32_t>() < 209900) {
        throw std::runtime_error("-netinfo requires quendald server to be running v0.21.0 and up");
    }
    // Read once, so all ages in the listing are measured from the same moment.
    const int64_t now{NowSeconds()};
    const bool details{m_details_level != 0};

    const UniValue& peers{batch[ID_PEERINFO].find_member("result")};
    // Stricter than ListOf, which would also take an object: the peers must come as an array.
    peers.require_type(UniValue::VARR);
    for (const UniValue& peer : peers.element_values()) {
        const size_t net{NetworkIndex(peer.find_member("network").get_str())};
        // The peer is skipped before any counter is touched, so it is missing from the totals as
        // well as from the listing.
        if (net == UNKNOWN_NETWORK) continue;
        const bool outbound{!peer.find_member("inbound").as_bool()};
        const UniValue& relay{peer.find_member("relaytxes")};
        // A peer without this member counts as one we relay transactions to, so its txn column
        // does not get the "*" mark.
        const bool relays_txs{relay.is_null() ? true : relay.as_bool()};
        const std::string& type{peer.find_member("connection_type").get_str()};
        const size_t direction{outbound ? 1U : 0U};
        // The first index is the row of the counts table: 0 in, 1 out, 2 total. The slot after the
        // last network holds the sum of the row. An outbound onion peer raises [1][3], [1][7],
        // [2][3] and [2][7]. The counters are added to and not reset here, so a handler serves one
        // reply.
        ++m_counts[direction][net];
        ++m_counts[direction][NETWORK_COUNT];
        ++m_counts[2][net];
        ++m_counts[2][NETWORK_COUNT];
        if (type == "block-relay-only") ++m_block_relay_count;
        if (type == "manual") ++m_manual_count;
        // Stands after the counting on purpose: the table includes every peer on a known network,
        // while rows are built only for the peers that will be listed.
        if (!details || (m_outbound_only && !outbound)) continue;

        // Covers members the server may leave out. With a fallback of -1 a missing ping stays
        // distinct from a real ping of 0.
        const auto number_or{[&](const char* key, double fallback) {
            const UniValue& v{peer.find_member(key)};
            return v.is_null() ? fallback : v.as_real();
        }};
        const auto int64_or{[&](const char* key) {
            const UniValue& v{peer.find_member(key)};
            return v.is_null() ? int64_t{0} : v.AsInteger<int64_t>();
        }};
        const int64_t conntime{peer.find_member("conntime").AsInteger<int64_t>()};
        const UniValue& transport{peer.find_member("transport_protocol_type")};
        const UniValue& mapped_as{peer.find_member("mapped_as")};
        const UniValue& addr_relay{peer.find_member("addr_relay_enabled")};
        // A start time of 0 means unknown and leaves the age blank. Otherwise the age is in whole
        // minutes, so 150 seconds give 2. A peer without a transport member is taken to use v1.
        PeerRow row{
            .address = peer.find_member("addr").get_str(),
            .sub_version = peer.find_member("subver").get_str(),
            .connection_type = type,
            .network = NETWORK_SHORT_NAMES[net],
            .age = conntime == 0 ? "" : tfm::format("%d", (now - conntime) / 60),
            .services = ServicesText(peer.find_member("servicesnames")),
            .transport = transport.is_null() ? "v1" : transport.get_str(),
            .min_ping = number_or("minping", -1),
            .ping = number_or("pingtime", -1),
            .addr_processed = int64_or("addr_processed"),
            .addr_rate_limited = int64_or("addr_rate_limited"),
            .last_block = peer.find_member("last_block").AsInteger<int64_t>(),
            .last_recv = peer.find_member("lastrecv").AsInteger<int64_t>(),
            .last_send = peer.find_member("lastsend").AsInteger<int64_t>(),
            .last_transaction = peer.find_member("last_transaction").AsInteger<int64_t>(),
            .id = peer.find_member("id").AsInteger<int32_t>(),
            .mapped_as = mapped_as.is_null() ? 0 : mapped_as.AsInteger<int32_t>(),
            .version = peer.find_member("version").AsInteger<int32_t>(),
            .addr_relay = addr_relay.is_null() ? false : addr_relay.as_bool(),
            .hb_from = peer.find_member("bip152_hb_from").as_bool(),
            .hb_to = peer.find_member("bip152_hb_to").as_bool(),
            .outbound = outbound,
            .relays_txs = relays_txs,
        };
        // The columns grow to fit the widest entry. The extra character separates the address from
        // the version that may follow it. The widths must be complete before the first line is
        // printed, which is why rows are collected first and formatted later.
        m_address_width = std::max(m_address_width, row.address.size() + 1);
        m_addrp_width = std::max(m_addrp_width, tfm::format("%d", row.addr_processed).size());
        m_addrl_width = std::max(m_addrl_width, tfm::format("%d", row.addr_rate_limited).size());
        m_age_width = std::max(m_age_width, row.age.size());
        m_id_width = std::max(m_id_width, tfm::format("%d", row.id).size());
        m_services_width = std::max(m_services_width, row.services.size());
        // One peer with a mapped AS is enough to show the column for the whole listing.
        if (row.mapped_as != 0) m_asmap_shown = true;
        m_peers.push_back(std::move(row));
    }

    // The title carries the short service letters only when details are on. At level 0 the
    // services are spelled out further down instead.
    std::string text{tfm::format("%s client %s%s - server %i%s%s\n\n", CLIENT_PRODUCT_NAME, FullVersionString(),
                                 ChainSuffix(g_option_store.SelectedChainType()),
                                 network.find_member("protocolversion").AsInteger<int32_t>(),
                                 network.find_member("subversion").get_str(),
                                 details ? " - services " + ServicesText(network.find_member("localservicesnames")) : "")};

    if (details && !m_peers.empty()) {
        std::sort(m_peers.begin(), m_peers.end(), [](const PeerRow& a, const PeerRow& b) {
            // Inbound peers come first: when a is inbound and b outbound, b.outbound is true and a
            // goes ahead. Within a direction the lowest ping leads, so peers with an unknown ping
            // of -1 stand at the top. Peers with equal pings come in no fixed order.
            if (a.outbound != b.outbound) return b.outbound;
            return a.min_ping < b.min_ping;
        });
        const bool address_column{m_details_level == 2 || m_details_level == 4};
        const bool version_column{m_details_level == 3 || m_details_level == 4};
        const auto w{[](size_t width) { return static_cast<int>(width); }};
        // The header and the rows take their widths from the same members, so a change to the
        // spacing in one format string has to be matched in the other.
        text += tfm::format("<->   type   net %*s  v  mping   ping send recv  txn  blk  hb %*s%*s%*s ", w(m_services_width),
                            "serv", w(m_addrp_width), "addrp", w(m_addrl_width), "addrl", w(m_age_width), "age");
        if (m_asmap_shown) text += " asmap ";
        // A column that is not wanted gets width 0 and empty text, which lets one format string
        // serve all levels.
        text += tfm::format("%*s %-*s%s\n", w(m_id_width), "id", address_column ? w(m_address_width) : 0,
                            address_column ? "address" : "", version_column ? "version" : "");
        for (const PeerRow& row : m_peers) {
            // "v2" shows as "2". Any text that is not a "v" and one more character, such as a
            // transport still being detected, shows as a blank.
            const std::string transport_digit{row.transport.size() == 2 && row.transport[0] == 'v' ? row.transport.substr(1) : " "};
            // A time of 0 means it never happened and gives a blank instead of a huge age. The
            // divisor selects the unit: 1 for seconds, 60 for whole minutes.
            const auto ago{[&](int64_t when, int64_t divisor) { return when == 0 ? std::string{} : tfm::format("%d", (now - when) / divisor); }};
            // A blank means no transaction so far, and "*" means none so far from a peer we do not
            // relay transactions to. Once a time is known, it is shown in either case.
            const std::string txn{row.last_transaction == 0 ? (row.relays_txs ? "" : "*") : ago(row.last_transaction, 60)};
            const std::string addrp{row.addr_processed == 0 ? (row.addr_relay ? "" : ".") : tfm::format("%d", row.addr_processed)};
            const std::string addrl{row.addr_rate_limited == 0 ? "" : tfm::format("%d", row.addr_rate_limited)};
            const std::string asmap{m_asmap_shown && row.mapped_as != 0 ? tfm::format("%d", row.mapped_as) : ""};
            std::string version{tfm::format("%d%s", row.version, row.sub_version)};
            // Version 0 with an empty subversion means the peer has not told us either, so the
            // column stays blank.
            if (version == "0") version.clear();
            // The AS number is passed as text to an integer format. This works because tinyformat
            // formats by the type of the argument, and it lets a peer without a number show blanks
            // instead of 0.
            text += tfm::format("%3s %6s %5s %*s %2s%7s%7s%5s%5s%5s%5s  %2s %*s%*s%*s%*i %*i %-*s%s\n",
                                row.outbound ? "out" : "in", ConnectionTypeLabel(row.connection_type), row.network,
                                w(m_services_width), row.services, transport_digit, PingText(row.min_ping),
                                PingText(row.ping), ago(row.last_send, 1), ago(row.last_recv, 1), txn,
                                ago(row.last_block, 60), std::string{row.hb_to ? "." : " "} + (row.hb_from ? "*" : " "),
                                w(m_addrp_width), addrp, w(m_addrl_width), addrl, w(m_age_width), row.age,
                                m_asmap_shown ? 7 : 0, asmap, w(m_id_width), row.id, address_column ? w(m_address_width) : 0,
                                address_column ? row.address : "", version_column ? version : "");
        }
        // Closes the listing with the units of the time columns.
        text += tfm::format("                %*s         ms     ms  sec  sec  min  min                %*s\n\n",
                            w(m_services_width), "", w(m_age_width), "min");
    }

    // Counts: the reachable networks the server lists, then npr and int when they have peers.
    text += "     ";
    // Keeps the indexes in the order the headings are printed, so the rows below put their figures
    // under the right names.
    std::vector<size_t> columns;
    for (const UniValue& net : ListOf(network.find_member("networks"))) {
        if (!net.find_member("reachable").as_bool()) continue;
        const std::string& name{net.find_member("name").get_str()};
        const size_t index{NetworkIndex(name)};
        if (index == UNKNOWN_NETWORK) continue;
        text += tfm::format("%8s", name);
        columns.push_back(index);
    }
    // Index 0 is npr and 6 is int. They get a column only if the total row has peers for them, so
    // the usual table stays narrow.
    for (const size_t index : {size_t{0}, size_t{6}}) {
        if (m_counts[2][index] == 0) continue;
        text += tfm::format("%8s", NETWORK_SHORT_NAMES[index]);
        columns.push_back(index);
    }
    text += "   total   block";
    if (m_manual_count != 0) text += "  manual";
    const std::array<const char*, 3> row_names{"in", "out", "total"};
    for (size_t row = 0; row < row_names.size(); ++row) {
        text += tfm::format("\n%-5s", row_names[row]);
        for (const size_t column : columns) text += tfm::format("%8i", m_counts[row][column]);
        text += tfm::format("   %5i", m_counts[row][NETWORK_COUNT]);
        // The counts by connection type have no split by direction and are printed on the out row
        // only. The manual figure needs the same condition as its heading, or the two would no
        // longer match.
        if (row == 1) {
            text += tfm::format("   %5i", int{m_block_relay_count});
            if (m_manual_count != 0) text += tfm::format("   %5i", int{m_manual_count});
        }
    }

    if (m_details_level == 0) {
        text += tfm::format("\n\nLocal services: %s", LocalServicesText(network.find_member("localservicesnames")));
    }

    text += "\n\nLocal addresses";
    const std::vector<UniValue>& local{ListOf(network.find_member("localaddresses"))};
    if (local.empty()) {
        text += ": n/a\n";
    } else {
        size_t width{0};
        // The longest address plus one character sets the width, so the port column lines up
        // below.
        for (const UniValue& addr : local) width = std::max(width, addr.find_member("address").get_str().size() + 1);
        for (const UniValue& addr : local) {
            text += tfm::format("\n%-*s    port %6i    score %6i", static_cast<int>(width), addr.find_member("address").get_str(),
                                addr.find_member("port").AsInteger<int32_t>(), addr.find_member("score").AsInteger<int32_t>());
        }
    }
    return ReplyOf(UniValue{text});
}

// ---- -addrinfo ----

UniValue AddrinfoRequestHandler::BuildRequest(const std::string&, const std::vector<std::string>& args)
{
    // Refuses arguments before any request is made, as -getinfo does.
    if (!args.empty()) throw std::runtime_error("-addrinfo takes no arguments");
    // A count of "0" asks the server for all the addresses it knows, where the call would
    // otherwise return a limited number. The text goes through the conversion so that it is sent
    // in the type the call expects.
    return MakeJsonRpcRequest("getnodeaddresses", ConvertPositionalArguments("getnodeaddresses", {"0"}), UniValue{1});
}

UniValue AddrinfoRequestHandler::HandleReply(const UniValue& reply)
{
    if (!reply.find_member("error").is_null()) return reply;
    const std::vector<UniValue>& addresses{ListOf(reply.find_member("result"))};
    // Only the first address is looked at, as the server's version decides whether the member
    // exists at all. An empty list cannot be tested this way and goes on to give a report of
    // zeros.
    if (!addresses.empty() && addresses.front().find_member("network").is_null()) {
        throw std::runtime_error("-addrinfo requires quendald server to be running v22.0 and up");
    }
    std::array<uint64_t, NETWORK_COUNT> counts{};
    for (const UniValue& address : addresses) {
        const size_t index{NetworkIndexOf(address.find_member("network").get_str())};
        // Addresses on an unknown network are dropped here, before UNKNOWN_NETWORK could be used
        // as an index.
        if (index != UNKNOWN_NETWORK) ++counts[index];
    }
    UniValue known{UniValue::VOBJ};
    uint64_t total{0};
    // Indexes 1 to 5 are ipv4 to cjdns. The two outer entries, not_publicly_routable and internal,
    // are left out of both the list and the total, so the total equals the sum of the figures
    // shown. Networks without addresses are still listed, with 0.
    for (size_t i = 1; i <= 5; ++i) {
        known.append_member(NETWORK_NAMES[i], UniValue{counts[i]});
        total += counts[i];
    }
    known.append_member("total", UniValue{total});
    UniValue result{UniValue::VOBJ};
    result.append_member("addresses_known", std::move(known));
    return ReplyOf(std::move(result));
}
