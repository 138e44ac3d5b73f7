#ifndef QUENDAL_CLI_CLI_H
#define QUENDAL_CLI_CLI_H

// The command-line RPC client: its options, the JSON-RPC call over HTTP and
// the dispatch and printing of one command. Single-threaded; everything here
// runs on the thread that entered main and uses the process option store.

#include <univalue/univalue.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class ArgsManager;

inline constexpr const char* DEFAULT_RPCCONNECT{"127.0.0.1"};
inline constexpr int DEFAULT_HTTP_CLIENT_TIMEOUT{900};
inline constexpr int DEFAULT_WAIT_CLIENT_TIMEOUT{0};
inline constexpr const char* DEFAULT_NBLOCKS{"1"};
inline constexpr int DEFAULT_MAX_TRIES{1000000};
inline constexpr int NETINFO_MAX_LEVEL{4};
inline constexpr bool DEFAULT_NAMED{false};
inline constexpr const char* DEFAULT_COLOR_SETTING{"auto"};
//! libevent has no unlimited time-out: five average Gregorian years stand in.
inline constexpr int32_t UNLIMITED_HTTP_TIMEOUT{5 * 31556952};
//! The status of a server error whose code has no absolute value in 1..255.
inline constexpr int OUT_OF_RANGE_ERROR_STATUS{1};

// ---- start-up and console ----

/** Fills the client's option table. */
void RegisterClientOptions(ArgsManager& args);
/** -1 when the command is to run, 0 after help or version, 1 after an error. */
int AppInitRPC(int argc, char* argv[]);

/** libevent's log callback. It only records an error: throwing through the
 *  library's C frames is undefined, so the caller raises it afterwards. */
void ClientLibeventLog(int severity, const char* msg);
/** Raises "libevent error: %s" when the callback recorded one since the last call. */
void ThrowPendingLibeventError();

/** Echo of typed characters on a terminal stdin; nothing when stdin is no terminal. */
void EnableConsoleEcho(bool enable);
/** Echo off for its lifetime, back on when destroyed (also while unwinding). */
class ConsoleEchoGuard
{
public:
    ConsoleEchoGuard() { EnableConsoleEcho(false); }
    ~ConsoleEchoGuard() { EnableConsoleEcho(true); }
    ConsoleEchoGuard(const ConsoleEchoGuard&) = delete;
    ConsoleEchoGuard& operator=(const ConsoleEchoGuard&) = delete;
};
bool StdinIsTerminal();
inline bool StdinIsPiped() { return !StdinIsTerminal(); }

// ---- JSON-RPC over HTTP ----

/** A transport failure that -rpcwait may retry. */
class CConnectionFailed : public std::runtime_error
{
public:
    explicit CConnectionFailed(const std::string& msg) : std::runtime_error(msg) {}
};

/** What the libevent callbacks saw of one request. */
struct HttpCallResult {
    int status{0};      //!< HTTP status, 0 when no response arrived
    int error_code{-1}; //!< libevent request error, -1 when none fired
    std::string body;
    //! Why no connection could be made; empty when unknown
    std::string connect_failure;
};

/** Opens and closes one TCP connection to host:port, waiting at most
 *  timeout_seconds. Empty when it was made, else why it failed
 *  ("connection refused: no node is listening on that port", ...). */
std::string ProbeConnection(const std::string& host, uint16_t port, int timeout_seconds);

/** The text of a libevent request error code ("unknown" for others). */
std::string HttpErrorText(int code);

/** Host and port to call, from the selected network, -rpcconnect and -rpcport.
 *  Raises std::runtime_error on an invalid port; warning receives the text
 *  for a port given in both options (empty otherwise). */
struct RpcEndpoint {
    std::string host;
    uint16_t port{0};
};
RpcEndpoint ResolveRpcEndpoint(const ArgsManager& args, std::string& warning);

/** A 64-bit option read as a 32-bit value, saturated rather than wrapped. */
int32_t ClampToInt32(int64_t value);
/** The connection time-out for -rpcclienttimeout: 0 or below means unlimited. */
int32_t HttpClientTimeout(const ArgsManager& args);

/** Far above the node's own cookie, "__cookie__:" and 64 hexadecimal digits. */
inline constexpr uint64_t MAX_COOKIE_FILE_SIZE{4096};

/** The first line of the auth cookie into credentials; false when there is no
 *  such file; true with empty credentials when the cookie is disabled. Raises
 *  std::runtime_error naming the file and the reason when it is there but is
 *  not a regular file, is larger than MAX_COOKIE_FILE_SIZE or cannot be read. */
bool ReadAuthCookie(std::string& credentials);

/** Builds the request and reads the answer of one kind of call. */
class BaseRequestHandler
{
public:
    virtual ~BaseRequestHandler() = default;
    /** The JSON to send: one request object or a batch array. */
    virtual UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) = 0;
    /** The reply object with "result" and "error" that the dispatcher reads. */
    virtual UniValue HandleReply(const UniValue& reply) = 0;
};

/** One call: the method with its arguments, positional or (-named) named. */
class DefaultRequestHandler : public BaseRequestHandler
{
public:
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    UniValue HandleReply(const UniValue& reply) override;
};

/** generatetoaddress; the reply is shown as {"address", "blocks"}. */
class GenerateToAddressRequestHandler : public BaseRequestHandler
{
public:
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    UniValue HandleReply(const UniValue& reply) override;

private:
    std::string m_address;
};

/** One HTTP POST to the node. Raises CConnectionFailed or std::runtime_error. */
UniValue SendJsonRpcOverHttp(BaseRequestHandler& handler, const std::string& method,
                             const std::vector<std::string>& args, const std::optional<std::string>& wallet);
/** SendJsonRpcOverHttp, retried once a second under -rpcwait. */
UniValue CallWithWaitRetry(BaseRequestHandler& handler, const std::string& method,
                           const std::vector<std::string>& args, const std::optional<std::string>& wallet);

// ---- dispatch and printing ----

UniValue MakeJsonRpcRequest(const std::string& method, const UniValue& params, const UniValue& id);
/** The replies of a batch indexed by their id; raises std::runtime_error when malformed. */
std::vector<UniValue> ProcessBatchReply(const UniValue& reply);
UniValue RequestNewAddress();
std::optional<std::string> SelectedWalletName();

/** A null result leaves text alone; a string is taken verbatim; else pretty JSON. */
void FormatResult(const UniValue& result, std::string& text);
/** The text and exit status of a server error. */
void PrintErrorReply(const UniValue& error, std::string& text, int& status);
/** Exit status for a server error code: its absolute value in 1..255, else
 *  OUT_OF_RANGE_ERROR_STATUS, since the system keeps only 8 bits. */
int ErrorCodeStatus(int64_t code);

/** Raises "Only one of %s may be specified." when two or more of names are set. */
void RequireAtMostOneOf(const ArgsManager& args, const std::vector<std::string>& names);

// ---- summary commands ----

//! The networks -netinfo and -addrinfo know, and the index of any other.
inline constexpr size_t NETWORK_COUNT{7};
inline constexpr size_t UNKNOWN_NETWORK{255};

/** -getinfo: four calls in one batch merged into one summary object. */
struct GetinfoRequestHandler : public BaseRequestHandler {
    static constexpr int ID_NETWORKINFO{0};
    static constexpr int ID_BLOCKCHAININFO{1};
    static constexpr int ID_WALLETINFO{2};
    static constexpr int ID_BALANCES{3};
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    UniValue HandleReply(const UniValue& reply) override;
};
/** Adds "balances" (wallet name to trusted balance) when two or more wallets are loaded. */
void FetchWalletBalances(UniValue& result);
/** Replaces an error-free -getinfo result by its report text. */
void PrintGetinfoResult(UniValue& result);
/** Appends a 20-character bar for a progress in 0..1. */
void ProgressBarText(double progress, std::string& text);

/** -netinfo: the peer dashboard from getpeerinfo and getnetworkinfo. */
class NetinfoRequestHandler : public BaseRequestHandler
{
public:
    static constexpr int ID_PEERINFO{0};
    static constexpr int ID_NETWORKINFO{1};

    NetinfoRequestHandler();
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    UniValue HandleReply(const UniValue& reply) override;
    const std::string& HelpText() const { return m_help; }

    static size_t NetworkIndex(const std::string& name);
    static std::string ConnectionTypeLabel(const std::string& type);
    static std::string ServicesText(const UniValue& names);
    static std::string PingText(double seconds);

    struct PeerRow {
        std::string address;
        std::string sub_version;
        std::string connection_type;
        std::string network;
        std::string age;
        std::string services;
        std::string transport;
        double min_ping;
        double ping;
        int64_t addr_processed;
        int64_t addr_rate_limited;
        int64_t last_block;
        int64_t last_recv;
        int64_t last_send;
        int64_t last_transaction;
        int32_t id;
        int32_t mapped_as;
        int32_t version;
        bool addr_relay;
        bool hb_from;
        bool hb_to;
        bool outbound;
        bool relays_txs;
    };

private:
    //! Rows inbound, outbound, both; a column per network and one for all.
    std::array<std::array<uint16_t, NETWORK_COUNT + 1>, 3> m_counts{};
    uint8_t m_block_relay_count{0};
    uint8_t m_manual_count{0};
    uint8_t m_details_level{0};
    bool m_outbound_only{false};
    bool m_asmap_shown{false};
    size_t m_address_width{0};
    size_t m_addrp_width{5};
    size_t m_addrl_width{6};
    size_t m_age_width{5};
    size_t m_id_width{2};
    size_t m_services_width{6};
    std::vector<PeerRow> m_peers;
    std::string m_help;
};
/** Service names as a readable list: "network, witness". */
std::string LocalServicesText(const UniValue& names);

/** -addrinfo: the known addresses counted per network. */
struct AddrinfoRequestHandler : public BaseRequestHandler {
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    UniValue HandleReply(const UniValue& reply) override;
};

/** The command flow after start-up; returns the exit status. */
int CommandLineRPC(int argc, char* argv[]);

#endif // QUENDAL_CLI_CLI_H
