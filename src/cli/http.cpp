#include <cli/cli.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/messages.h>
#include <rpc/request.h>
#include <support/cleanse.h>
#include <tinyformat/tinyformat.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <limits>
#include <thread>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
//! Seconds the plain connection attempt after a failed call may take.
constexpr int CONNECT_PROBE_TIMEOUT{5};
//! The most the server reads of a request's headers and of its body.
constexpr size_t MAX_SERVER_HEADERS_SIZE{8192};
constexpr size_t MAX_SERVER_BODY_SIZE{0x02000000};
//! Room in the headers for the request line and the headers besides Authorization.
constexpr size_t HEADERS_ALLOWANCE{512};

struct EventBaseDeleter {
    void operator()(event_base* b) const { event_base_free(b); }
};
struct ConnectionDeleter {
    void operator()(evhttp_connection* c) const { evhttp_connection_free(c); }
};
struct RequestDeleter {
    void operator()(evhttp_request* r) const { evhttp_request_free(r); }
};
struct FreeDeleter {
    void operator()(char* p) const { free(p); }
};

std::unique_ptr<event_base, EventBaseDeleter> NewEventBase()
{
    std::unique_ptr<event_base, EventBaseDeleter> base{event_base_new()};
    ThrowPendingLibeventError();
    if (!base) throw std::runtime_error("cannot create event_base");
    return base;
}

std::unique_ptr<evhttp_connection, ConnectionDeleter> OpenHttpConnection(event_base* base, const std::string& host,
                                                                         uint16_t port)
{
    std::unique_ptr<evhttp_connection, ConnectionDeleter> conn{
        evhttp_connection_base_new(base, nullptr, host.c_str(), port)};
    ThrowPendingLibeventError();
    if (!conn) throw std::runtime_error("create connection failed");
    return conn;
}

void OnHttpReply(evhttp_request* req, void* arg)
{
    auto* reply{static_cast<HttpCallResult*>(arg)};
    if (!req) {
        reply->status = 0;
        return;
    }
    reply->status = evhttp_request_get_response_code(req);
    evbuffer* buf{evhttp_request_get_input_buffer(req)};
    if (buf) {
        const size_t size{evbuffer_get_length(buf)};
        const char* data{reinterpret_cast<const char*>(evbuffer_pullup(buf, size))};
        if (data) reply->body.assign(data, size);
        evbuffer_drain(buf, size);
    }
}

void OnHttpRequestError(evhttp_request_error err, void* arg)
{
    static_cast<HttpCallResult*>(arg)->error_code = static_cast<int>(err);
}

// Digits only, 1 to 65535; leading zeros allowed.
std::optional<uint16_t> ParsePortText(std::string_view text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    uint32_t value{0};
    for (char c : text) {
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<uint16_t>(value);
}

void JudgeHttpStatus(const HttpCallResult& response, const RpcEndpoint& endpoint, bool cookie_missing)
{
    if (response.status == 0) {
        std::string suffix;
        if (response.error_code != -1) {
            suffix = strprintf(" (error code %d - \"%s\")", response.error_code, HttpErrorText(response.error_code));
        } else if (!response.connect_failure.empty()) {
            suffix = strprintf(" (%s)", response.connect_failure);
        }
        throw CConnectionFailed(strprintf("Could not connect to the server %s:%d%s\n\nMake sure the quendald server "
                                          "is running and that you are connecting to the correct RPC port.\nUse "
                                          "\"quendal-cli -help\" for more info.",
                                          endpoint.host, endpoint.port, suffix));
    }
    if (response.status == 401) {
        if (cookie_missing) {
            throw std::runtime_error(strprintf(
                "Could not locate RPC credentials. No authentication cookie could be found, and RPC password is not "
                "set.  See -rpcpassword and -stdinrpcpass.  Configuration file: (%s)",
                fs::PathToUtf8(g_option_store.GetConfigFilePath())));
        }
        throw std::runtime_error("Authorization failed: Incorrect rpcuser or rpcpassword");
    }
    if (response.status == 503) throw std::runtime_error(strprintf("Server response: %s", response.body));
    if (response.status >= 400 && response.status != 400 && response.status != 404 && response.status != 500) {
        throw std::runtime_error(strprintf("server returned HTTP error %d", response.status));
    }
    if (response.body.empty()) throw std::runtime_error("no response from server");
}
} // namespace

std::string ProbeConnection(const std::string& host, uint16_t port, int timeout_seconds)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res{nullptr};
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
        return "the host name could not be resolved";
    }
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> answers{res, &freeaddrinfo};
    const int fd{socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, res->ai_protocol)};
    if (fd < 0) return std::strerror(errno);
    int error{0};
    if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd pfd{fd, POLLOUT, 0};
            const int ready{poll(&pfd, 1, timeout_seconds * 1000)};
            socklen_t len{sizeof(error)};
            if (ready == 0) {
                error = ETIMEDOUT;
            } else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
                error = errno;
            }
        }
    }
    close(fd);
    if (error == 0) return {};
    if (error == ECONNREFUSED) return "connection refused: no node is listening on that port";
    return std::strerror(error);
}

std::string HttpErrorText(int code)
{
    switch (code) {
    case 0: return "timeout reached";
    case 1: return "EOF reached";
    case 2: return "error while reading header, or invalid header";
    case 3: return "error encountered while reading or writing";
    case 4: return "request was canceled";
    case 5: return "response body is larger than allowed";
    default: return "unknown";
    }
}

RpcEndpoint ResolveRpcEndpoint(const ArgsManager& args, std::string& warning)
{
    warning.clear();
    RpcEndpoint endpoint;
    endpoint.port = CurrentBaseChainParams().rpcPort;
    const std::string connect{args.StringOptionOr("-rpcconnect", DEFAULT_RPCCONNECT)};
    uint16_t connect_port{0};
    if (!SplitHostAndPort(connect, connect_port, endpoint.host)) {
        throw std::runtime_error(strprintf("Invalid port provided in -rpcconnect: %s", connect));
    }
    if (connect_port != 0) endpoint.port = connect_port;
    if (const auto rpcport{args.StringOption("-rpcport")}) {
        const auto port{ParsePortText(*rpcport)};
        if (!port) throw std::runtime_error(strprintf("Invalid port provided in -rpcport: %s", *rpcport));
        if (connect_port != 0) {
            warning = strprintf("Warning: Port specified in both -rpcconnect and -rpcport. Using -rpcport %u\n", *port);
        }
        endpoint.port = *port;
    }
    return endpoint;
}

int32_t ClampToInt32(int64_t value)
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

int32_t HttpClientTimeout(const ArgsManager& args)
{
    const int32_t timeout{ClampToInt32(args.IntOptionOr("-rpcclienttimeout", DEFAULT_HTTP_CLIENT_TIMEOUT))};
    return timeout <= 0 ? UNLIMITED_HTTP_TIMEOUT : timeout;
}

bool ReadAuthCookie(std::string& credentials)
{
    credentials.clear();
    const fs::path path{CookieFilePath()};
    if (path.empty()) return true;
    // The file is opened without waiting for a FIFO, and its size is looked
    // at before anything is read.
    RegularFileContent content{ReadRegularFile(path, MAX_COOKIE_FILE_SIZE)};
    if (!content.bytes) {
        if (content.error == ENOENT) return false;
        throw std::runtime_error(strprintf("Cannot read the RPC cookie file %s: %s", common::Quoted(path), content.reason));
    }
    std::string& bytes{*content.bytes};
    credentials.assign(bytes, 0, bytes.find('\n'));
    SecureZero(bytes.data(), bytes.size());
    return true;
}

UniValue SendJsonRpcOverHttp(BaseRequestHandler& handler, const std::string& method,
                             const std::vector<std::string>& args, const std::optional<std::string>& wallet)
{
    std::string warning;
    const RpcEndpoint endpoint{ResolveRpcEndpoint(g_option_store, warning)};
    if (!warning.empty()) std::cerr << warning;

    auto base{NewEventBase()};
    auto conn{OpenHttpConnection(base.get(), endpoint.host, endpoint.port)};
    evhttp_connection_set_timeout(conn.get(), HttpClientTimeout(g_option_store));

    HttpCallResult response;
    std::unique_ptr<evhttp_request, RequestDeleter> req{evhttp_request_new(OnHttpReply, &response)};
    if (!req) throw std::runtime_error("create http request failed");
    evhttp_request_set_error_cb(req.get(), OnHttpRequestError);

    std::string credentials;
    bool cookie_missing{false};
    if (g_option_store.StringOptionOr("-rpcpassword", "").empty()) {
        cookie_missing = !ReadAuthCookie(credentials);
    } else {
        credentials = g_option_store.StringOptionOr("-rpcuser", "") + ":" +
                      g_option_store.StringOptionOr("-rpcpassword", "");
    }

    evkeyvalq* headers{evhttp_request_get_output_headers(req.get())};
    evhttp_add_header(headers, "Host", endpoint.host.c_str());
    evhttp_add_header(headers, "Connection", "close");
    evhttp_add_header(headers, "Content-Type", "application/json");
    std::string authorization{"Basic " + Base64Encode(credentials)};
    const size_t authorization_size{authorization.size()};
    evhttp_add_header(headers, "Authorization", authorization.c_str());
    SecureZero(authorization.data(), authorization.size());
    SecureZero(credentials.data(), credentials.size());
    // What the server would drop unread, leaving only "EOF reached" to say.
    if (authorization_size > MAX_SERVER_HEADERS_SIZE - HEADERS_ALLOWANCE) {
        throw std::runtime_error(strprintf("The RPC user name and password are too long (%u bytes encoded; the server "
                                           "reads at most %u bytes of request headers)",
                                           authorization_size, MAX_SERVER_HEADERS_SIZE));
    }

    const std::string body{handler.BuildRequest(method, args).serialize() + "\n"};
    if (body.size() > MAX_SERVER_BODY_SIZE) {
        throw std::runtime_error(strprintf("The request is too large (%u bytes; the server takes at most %u)",
                                           body.size(), MAX_SERVER_BODY_SIZE));
    }
    evbuffer_add(evhttp_request_get_output_buffer(req.get()), body.data(), body.size());

    std::string path{"/"};
    if (wallet) {
        std::unique_ptr<char, FreeDeleter> encoded{evhttp_uriencode(wallet->data(), wallet->size(), false)};
        if (!encoded) throw CConnectionFailed("uri-encode failed");
        path = "/wallet/" + std::string{encoded.get()};
    }

    // The connection owns the request once it is handed over, also on failure.
    const int sent{evhttp_make_request(conn.get(), req.release(), EVHTTP_REQ_POST, path.c_str())};
    ThrowPendingLibeventError();
    if (sent != 0) throw CConnectionFailed("send http request failed");
    event_base_dispatch(base.get());
    ThrowPendingLibeventError();

    // libevent says only that no connection was made; one plain attempt tells why.
    if (response.status == 0 && response.error_code == -1) {
        response.connect_failure = ProbeConnection(endpoint.host, endpoint.port, CONNECT_PROBE_TIMEOUT);
    }
    JudgeHttpStatus(response, endpoint, cookie_missing);
    UniValue value;
    if (!value.parse_json(response.body)) throw std::runtime_error("couldn't parse reply from server");
    UniValue reply{handler.HandleReply(value)};
    if (reply.empty()) throw std::runtime_error("expected reply to have result, error and id properties");
    return reply;
}

UniValue CallWithWaitRetry(BaseRequestHandler& handler, const std::string& method,
                           const std::vector<std::string>& args, const std::optional<std::string>& wallet)
{
    const bool wait{g_option_store.BoolOptionOr("-rpcwait", false)};
    const int32_t timeout{ClampToInt32(g_option_store.IntOptionOr("-rpcwaittimeout", DEFAULT_WAIT_CLIENT_TIMEOUT))};
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{timeout}};
    while (true) {
        try {
            UniValue reply{SendJsonRpcOverHttp(handler, method, args, wallet)};
            if (wait) {
                const UniValue& error{reply.find_member("error")};
                const UniValue& code{error.find_member("code")};
                if (code.is_number() && code.raw_text() == "-28") {
                    throw CConnectionFailed("server in warmup");
                }
            }
            return reply;
        } catch (const CConnectionFailed& e) {
            if (wait && (timeout <= 0 || std::chrono::steady_clock::now() < deadline)) {
                std::this_thread::sleep_for(std::chrono::seconds{1});
                continue;
            }
            // Without -rpcwait nothing was retried, so nothing timed out.
            if (!wait) throw;
            throw CConnectionFailed(strprintf("timeout on transient error: %s", e.what()));
        }
    }
}
