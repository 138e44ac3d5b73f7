#ifndef QUENDAL_HTTPRPC_H
#define QUENDAL_HTTPRPC_H

// JSON-RPC over HTTP: HTTP Basic authentication against salted credential
// entries (cookie, -rpcuser/-rpcpassword, -rpcauth), per-user method
// whitelists, single calls and batches. Start-up calls StartHTTPRPC after
// StartRPC and before StartHTTPServer; shutdown calls InterruptHTTPRPC after
// InterruptHTTPServer and StopHTTPRPC before StopRPC. The credentials are
// written once by StartHTTPRPC and only read afterwards, from any worker.

#include <any>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

class HTTPRequest;
class JSONRPCRequest;
class UniValue;

/** The pause before a failed login is answered. */
inline constexpr std::chrono::milliseconds FAILED_LOGIN_PAUSE{250};

/** Gets the text of a start-up failure that the user must see (it names the
 *  file or option and the reason). */
using RPCInitErrorFn = std::function<void(const std::string&)>;

/** Sets up the credentials and registers the handler for "/" and "/wallet/".
 *  False (after logging why, and telling report_error when given) when the
 *  credentials cannot be set up; the node's start-up then stops. context is
 *  handed to every command. */
bool StartHTTPRPC(const std::any& context, const RPCInitErrorFn& report_error = {});
/** Logs only: the HTTP server already refuses new requests. */
void InterruptHTTPRPC();
/** Unregisters the handlers. */
void StopHTTPRPC();

/** Rebuilds the credential list and whitelists from the options; writes the
 *  cookie file when no -rpcpassword is set. False on a bad option or a
 *  cookie that cannot be written. */
bool InitRPCAuthentication(const RPCInitErrorFn& report_error = {});

/** The JSON-RPC handler of one HTTP request, run on a worker. True when it
 *  answered 200 or 204. */
bool HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req);

/** Checks an Authorization value "Basic <base64 of user:password>". Sets
 *  user (also when the password is wrong). */
bool CheckAuthorizationHeader(std::string_view header, std::string& user);

/** Whether some credential entry holds user and password. The same work is
 *  done for every entry and whatever the inputs, so the time taken tells
 *  nothing about which user names exist. */
bool MatchUserCredentials(std::string_view user, std::string_view password);

/** Equality of a (the secret or the stored text) and b; its time depends
 *  only on the length of a. */
bool ConstantTimeTextEqual(std::string_view a, std::string_view b);

/** Answers req with the error reply for error (status from its code). */
void WriteJSONRPCErrorReply(HTTPRequest* req, const UniValue& error, const JSONRPCRequest& jreq);

#endif // QUENDAL_HTTPRPC_H
