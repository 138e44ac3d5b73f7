#ifndef QUENDAL_RPC_REQUEST_H
#define QUENDAL_RPC_REQUEST_H

// The JSON-RPC wire objects: the request record, the reply and error objects
// and the HTTP status of an error reply. Both JSON-RPC 2.0 and the legacy form
// without a version member are spoken. All of these are plain values. Also
// the authentication cookie file, which local clients read to log in.

#include <univalue/univalue.h>
#include <util/fs.h>

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

enum class RPCProtocolVersion {
    LEGACY = 0, //!< no "jsonrpc" member, a null one, or "1.0"
    V2 = 1,     //!< "2.0"
};

/** An error object: "code" and then "message". Every RPC failure is raised as one. */
UniValue MakeRPCErrorObject(int32_t code, const std::string& message);

/** A reply object. A null error means success; "id" only when one is given. */
UniValue MakeRPCReplyObject(UniValue result, UniValue error, std::optional<UniValue> id,
                            RPCProtocolVersion version);

class JSONRPCRequest
{
public:
    enum Mode { EXECUTE = 0, HELP = 1, ARG_MAP = 2 };

    //! Present (possibly null) when the request had an "id" member.
    std::optional<UniValue> id{UniValue{}};
    std::string method;
    //! An array or an object; an empty array when none were given.
    UniValue params{UniValue::VARR};
    Mode mode{EXECUTE};
    std::string URI;
    std::string user;
    std::string peerAddress;
    //! Carries the node context to the command handlers.
    std::any context;
    RPCProtocolVersion version{RPCProtocolVersion::LEGACY};
    //! Set by the transport: true once the client has gone, so a call that
    //! waits can end and free its place. Unset, the client never goes.
    std::function<bool()> client_gone;

    bool ClientGone() const { return client_gone && client_gone(); }

    /** Fills id, version, method and params from a request object; raises an
     *  error object (-32600) on a malformed one. Fields set before the failing
     *  step keep their new values. */
    void parse(const UniValue& request);

    /** A JSON-RPC 2.0 request without "id": answered without a body. */
    bool IsNotification() const { return !id && version == RPCProtocolVersion::V2; }
};

/** HTTP status of an error reply: 400 for -32600, 404 for -32601, 500 else. */
int JSONRPCErrorStatus(int32_t code);

/** The body of an error reply to req: compact JSON and a line feed. The
 *  status comes from JSONRPCErrorStatus of the error's "code". */
std::string JSONRPCErrorReplyBody(const UniValue& error, const JSONRPCRequest& req);

/** The user name written into the cookie file. */
inline constexpr std::string_view COOKIEAUTH_USER{"__cookie__"};

enum class GenerateAuthCookieResult {
    Disabled = 0, //!< no cookie file wanted (-norpccookiefile)
    Failed = 1,
    Generated = 2,
};

/** The cookie file's absolute path (-rpccookiefile under the network's data
 *  directory), or its temporary sibling; empty when the cookie is switched off. */
fs::path CookieFilePath(bool temp = false);

/** Writes a fresh "__cookie__:<64 hex>" cookie and sets user and password to
 *  it (untouched unless Generated). The file is created exclusively with
 *  perms (owner read and write when none) before the secret goes in, so it
 *  is never readable by others, then renamed into place. On Failed the
 *  warning that was logged, naming the file and the reason, goes to `error`
 *  when given. Not thread-safe. */
GenerateAuthCookieResult GenerateAuthCookie(const std::optional<fs::perms>& perms, std::string& user,
                                            std::string& password, std::string* error = nullptr);

/** Removes the cookie file when this process wrote it. */
void DeleteAuthCookie();

#endif // QUENDAL_RPC_REQUEST_H
