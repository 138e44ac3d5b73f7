#include <httpserver.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/messages.h>
#include <logging/logging.h>
#include <netbase.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/sock.h>
#include <util/strencodings.h>
#include <util/threadnames.h>
#include <util/threadpool.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/http_struct.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <event2/util.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <ranges>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {
struct HTTPHandlerEntry {
    std::string prefix;
    bool exact_match;
    HTTPRequestHandler handler;
    HTTPUrgentTest urgent;
};

event_base* g_event_base{nullptr};
evhttp* g_http{nullptr};
std::vector<evhttp_bound_socket*> g_bound_sockets;
std::vector<CSubNet> g_rpc_allow_subnets;
std::mutex g_handlers_mutex;
std::vector<HTTPHandlerEntry> g_handlers;
int g_max_queue_depth{1};
// Requests that run again, queued on g_threadpool_http: each was counted
// against the depth when it came, and is not counted again, so that those
// waiting their turn cannot turn away the calls that come meanwhile.
std::atomic<size_t> g_queued_reruns{0};
// Requests from this size on are followed by a trim of the allocator.
constexpr size_t LARGE_REQUEST_BODY_SIZE{1 << 20};
ThreadPool g_threadpool_http{"http"};
// One worker of its own for requests such as a stop: they get through
// while every other worker waits on a lock or a device.
ThreadPool g_threadpool_urgent{"httpurgent"};
constexpr size_t MAX_URGENT_QUEUE_DEPTH{4};
std::thread g_thread_http;
HTTPRequestTracker g_requests;
size_t g_http_connection_limit{DEFAULT_HTTP_CONNECTION_LIMIT};
// The rest is used on the event thread only.
std::optional<HTTPConnectionAdmission> g_admission;
std::vector<bufferevent*> g_new_connections;
event* g_admit_event{nullptr};
event* g_deadline_timer{nullptr};
// An accept that fails for want of a descriptor leaves the socket readable:
// libevent would try again at once, and warn each time. The listener rests
// for a while instead. The stop closes the list before it frees the listeners.
constexpr timeval ACCEPT_PAUSE{0, 500'000};
event* g_accept_resume_timer{nullptr};
bool g_accept_failing{false};
std::mutex g_paused_listeners_mutex;
std::vector<evconnlistener*> g_paused_listeners; // guarded by g_paused_listeners_mutex
bool g_listeners_closing{false};                 // guarded by g_paused_listeners_mutex
// At the limit with nothing to close but a new connection, the listeners
// rest until a connection makes room: the next ones wait in the system's
// queue in the order they came, instead of a flood that reconnects at once
// going ahead of a client each time one of its connections is refused.
bool g_full_pause{false}; // event thread only
constexpr timeval FULL_PAUSE_CHECK{0, 50'000}; // a silent connection's MIN_SILENT_TIME
event* g_full_resume_timer{nullptr};
// Postponed replies booked by workers and not yet sent or dropped.
std::atomic<size_t> g_postponed_replies{0};

class HTTPEvent;
// Postponed replies by connection, so that admission can close one; the
// request tells a reply from a later one on a connection at the same address.
struct PostponedReply {
    HTTPEvent* event;
    evhttp_request* req;
};
std::unordered_map<evhttp_connection*, PostponedReply> g_postponed; // event thread only
// The request each connection is being answered for, so that its call can
// learn when the client goes; looked at every WATCH_INTERVAL.
struct BusyRequest {
    std::weak_ptr<HTTPRequest> req;
    evhttp_request* evreq;
    //! An end of input may be a client that only shut its sending side and
    //! still reads, or one that has gone: only data sent to it tells, by a
    //! reset. An interim answer is such data, which every HTTP/1.1 client
    //! reads past; an HTTP/1.0 one may not get one.
    bool may_probe;
    bool probed{false};
};
std::unordered_map<evhttp_connection*, BusyRequest> g_busy_requests; // event thread only
constexpr timeval WATCH_INTERVAL{0, 200'000};
event* g_watch_timer{nullptr};


// Versions 2.1.6 up to 2.1.9 read the next request of a connection while
// the current one is unanswered; reading pauses until the reply is sent.
bool LibeventNeedsReadPause()
{
    static const bool needed{[] {
        const auto version{event_get_version_number()};
        return version >= 0x02010600 && version < 0x02010900;
    }()};
    return needed;
}

bool ClientAllowed(const CNetAddr& addr)
{
    if (!addr.IsValidAddress()) return false;
    return std::ranges::any_of(g_rpc_allow_subnets, [&](const CSubNet& subnet) { return subnet.Contains(addr); });
}

bool InitHTTPAllowList(const std::function<void(const bilingual_str&)>& report_error)
{
    g_rpc_allow_subnets.clear();
    g_rpc_allow_subnets.emplace_back(ParseNumericService("127.0.0.1", 0), uint8_t{8});
    g_rpc_allow_subnets.emplace_back(ParseNumericService("::1", 0));
    for (const std::string& text : g_option_store.OptionValues("-rpcallowip")) {
        const CSubNet subnet{ParseSubNet(text)};
        if (!subnet.IsValidSubnet()) {
            report_error(BilingualFromString(strprintf(
                "Invalid -rpcallowip subnet specification: %s. Valid values are a single IP (e.g. 1.2.3.4), a "
                "network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all ipv4 "
                "(0.0.0.0/0), or all ipv6 (::/0). RFC4193 is allowed only if -cjdnsreachable=0.",
                text)));
            return false;
        }
        g_rpc_allow_subnets.push_back(subnet);
    }
    std::string allowed;
    for (const CSubNet& subnet : g_rpc_allow_subnets) allowed += subnet.FormatSubnet() + " ";
    LogDebug(QDLog::HTTP, "Allowing HTTP connections from: %s\n", allowed);
    return true;
}

bool HTTPBindAddresses(evhttp* http)
{
    const uint16_t default_port{static_cast<uint16_t>(
        g_option_store.IntOptionOr("-rpcport", CurrentBaseChainParams().rpcPort))};
    std::vector<std::pair<std::string, uint16_t>> endpoints;
    const auto allow_ips{g_option_store.OptionValues("-rpcallowip")};
    const auto binds{g_option_store.OptionValues("-rpcbind")};
    if (allow_ips.empty() || binds.empty()) {
        endpoints.emplace_back("::1", default_port);
        endpoints.emplace_back("127.0.0.1", default_port);
        if (!allow_ips.empty()) {
            LogWarning("Option -rpcallowip was specified without -rpcbind; this doesn't usually make sense");
        }
        if (!binds.empty()) {
            LogWarning("Option -rpcbind was ignored because -rpcallowip was not specified, refusing to allow everyone to connect");
        }
    } else {
        for (const std::string& bind : binds) {
            uint16_t port{default_port};
            std::string host;
            if (!SplitHostAndPort(bind, port, host)) {
                LogError("%s\n", common::InvalidPortMessage("-rpcbind", bind).source_text);
                return false;
            }
            endpoints.emplace_back(host, port);
        }
    }

    for (const auto& [host, port] : endpoints) {
        LogInfo("Binding RPC on address %s port %i", host, port);
        evhttp_bound_socket* bound{evhttp_bind_socket_with_handle(http, host.empty() ? nullptr : host.c_str(), port)};
        if (!bound) {
            LogWarning("Binding RPC on address %s port %i failed.", host, port);
            continue;
        }
        const auto addr{ResolveHost(host, /*allow_lookup=*/false)};
        if (host.empty() || (addr && addr->IsAnyAddress())) {
            LogWarning("The RPC server is not safe to expose to untrusted networks such as the public internet");
        }
        const int one{1};
        if (setsockopt(evhttp_bound_socket_get_fd(bound), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
            LogInfo("WARNING: Unable to set TCP_NODELAY on RPC server socket, continuing anyway\n");
        }
        g_bound_sockets.push_back(bound);
    }
    return !g_bound_sockets.empty();
}

void libevent_log_cb(int severity, const char* msg)
{
    switch (severity) {
    case EVENT_LOG_DEBUG: LogDebug(QDLog::LIBEVENT, "%s", msg); break;
    case EVENT_LOG_MSG: LogInfo("libevent: %s", msg); break;
    case EVENT_LOG_WARN: LogWarning("libevent: %s", msg); break;
    default: LogError("libevent: %s", msg); break;
    }
}

void ParkRequest(const std::shared_ptr<HTTPRequest>& req, const std::string& path, const HTTPRequestHandler& handler,
                 ThreadPool& pool, std::chrono::milliseconds delay);

// Runs a handler on a worker. Exceptions end in a 500 reply that closes
// the connection, so no client waits for an answer that never comes.
void RunHandler(const std::shared_ptr<HTTPRequest>& req, const std::string& path, const HTTPRequestHandler& handler,
                ThreadPool& pool)
{
    std::string error;
    try {
        handler(req.get(), path);
        if (const auto delay{req->TakeRunAgain()}) ParkRequest(req, path, handler, pool, *delay);
        return;
    } catch (const std::exception& e) {
        LogWarning("Unexpected error while processing request for '%s'. Error msg: '%s'", req->RequestURI(), e.what());
        error = e.what();
    } catch (...) {
        LogWarning("Unknown error while processing request for '%s'", req->RequestURI());
        error = "unknown error";
    }
    req->TakeRunAgain();
    req->AddReplyHeader("Connection", "close");
    req->WriteReply(500, error);
}

// Requests put back by their handlers (RunAgainAfter), held on the event
// thread unanswered and in the order they came back, so that their
// connections wait their turn without holding a worker.
struct ParkedRequest {
    std::shared_ptr<HTTPRequest> req;
    std::string path;
    HTTPRequestHandler handler;
    ThreadPool* pool;
    std::chrono::steady_clock::time_point due;
    evhttp_connection* conn{nullptr}; //!< set on the event thread; null once the connection closed
};
constexpr std::string_view SHUTDOWN_REJECT_TEXT{"Request rejected during server shutdown"};
std::mutex g_parking_mutex;
std::vector<std::pair<ParkedRequest, bool>> g_parking; // guarded by g_parking_mutex; with whether at the front
event* g_parking_event{nullptr};                       // moves g_parking to g_parked
std::deque<ParkedRequest> g_parked;                    // event thread only
event* g_parked_timer{nullptr};                        // runs the first of g_parked that is due
bool g_parked_closing{false};                          // event thread only: answer instead of holding

void ParkRequest(const std::shared_ptr<HTTPRequest>& req, const std::string& path, const HTTPRequestHandler& handler,
                 ThreadPool& pool, std::chrono::milliseconds delay)
{
    const bool front{req->RanAgain()};
    {
        std::lock_guard lock{g_parking_mutex};
        g_parking.emplace_back(ParkedRequest{req, path, handler, &pool, std::chrono::steady_clock::now() + delay}, front);
    }
    event_active(g_parking_event, 0, 0);
}

// When parked may run: a request whose client is gone is answered at once.
std::chrono::steady_clock::time_point ParkedDue(const ParkedRequest& parked)
{
    return parked.req->ClientGone() ? std::chrono::steady_clock::time_point{} : parked.due;
}

void ArmParkedTimer()
{
    if (g_parked.empty() || !g_parked_timer) return;
    const auto first{std::ranges::min(g_parked | std::views::transform(ParkedDue))};
    const auto wait{std::max(first - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())};
    const auto micros{std::chrono::ceil<std::chrono::microseconds>(wait).count()};
    const timeval tv{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
    event_add(g_parked_timer, &tv);
}

void AnswerParked()
{
    for (ParkedRequest& parked : std::exchange(g_parked, {})) parked.req->WriteReply(503, SHUTDOWN_REJECT_TEXT);
}

void TakeParked(evutil_socket_t, short, void*)
{
    std::vector<std::pair<ParkedRequest, bool>> taken;
    {
        std::lock_guard lock{g_parking_mutex};
        taken.swap(g_parking);
    }
    for (auto& [parked, front] : taken) {
        parked.conn = parked.req->Connection();
        if (parked.conn && g_admission) g_admission->RequestParked(parked.conn, std::chrono::steady_clock::now(), front);
        if (front) {
            g_parked.push_front(std::move(parked));
        } else {
            g_parked.push_back(std::move(parked));
        }
    }
    if (g_parked_closing) return AnswerParked();
    ArmParkedTimer();
}

// conn is about to be closed for room: its waiting request goes with it, unanswered.
void DropParked(evhttp_connection* conn)
{
    const auto it{std::ranges::find(g_parked, conn, &ParkedRequest::conn)};
    if (it == g_parked.end()) return;
    it->req->Abandon();
    g_parked.erase(it);
}

// conn closed: a request of it still waiting keeps no pointer to it, and is
// answered now rather than at its time, so that what its handler kept for the
// next run, such as a place in a line of logins, goes at once.
void ForgetParkedConnection(evhttp_connection* conn)
{
    bool gone{false};
    for (ParkedRequest& parked : g_parked) {
        if (parked.conn == conn) {
            parked.conn = nullptr;
            parked.req->MarkClientGone();
            gone = true;
        }
    }
    if (gone) ArmParkedTimer();
}

// One at a time, the first that is due in the order they came back, so that
// the first keeps its turn when it is put back again; one not yet due holds
// up none behind it, which may be the one a line of logins waits for.
void RunFirstParked(evutil_socket_t, short, void*)
{
    const auto now{std::chrono::steady_clock::now()};
    const auto it{std::ranges::find_if(g_parked, [&](const ParkedRequest& p) { return ParkedDue(p) <= now; })};
    if (it == g_parked.end()) return ArmParkedTimer();
    ParkedRequest parked{std::move(*it)};
    g_parked.erase(it);
    if (parked.req->ClientGone()) {
        parked.req->WriteReply(503, SHUTDOWN_REJECT_TEXT); // frees what the gone connection left
        return ArmParkedTimer();
    }
    parked.req->MarkRanAgain();
    if (parked.conn && g_admission) g_admission->RequestArrived(parked.conn);
    ThreadPool& pool{*parked.pool};
    const bool counted{&pool == &g_threadpool_http};
    if (counted) ++g_queued_reruns;
    auto submitted{pool.Submit([parked, counted] {
        if (counted) --g_queued_reruns;
        RunHandler(parked.req, parked.path, parked.handler, *parked.pool);
    })};
    if (!submitted) {
        if (counted) --g_queued_reruns;
        parked.req->WriteReply(503, SHUTDOWN_REJECT_TEXT);
    }
    ArmParkedTimer();
}

// Connection admission.

// Drops conn's postponed reply, if it has one, before conn is freed with it.
void CancelPostponedReply(evhttp_connection* conn);
// conn is gone; its reply, owned by libevent no more, is still sent.
void ForgetPostponedReply(evhttp_connection* conn);
void PostponeOnEventThread(evhttp_request* req, int status, std::chrono::milliseconds delay);
void PauseWhileFull();
void ResumeAfterFull();

void ConnectionClosed(evhttp_connection* conn, void*)
{
    if (const auto it{g_busy_requests.find(conn)}; it != g_busy_requests.end()) {
        if (const auto req{it->second.req.lock()}) req->MarkClientGone();
        g_busy_requests.erase(it);
    }
    g_requests.RemoveConnection(conn);
    ForgetPostponedReply(conn);
    ForgetParkedConnection(conn);
    if (g_admission) g_admission->Closed(conn);
    ResumeAfterFull();
}

// Once a large request's reply is out, its body, parse and reply buffers
// are free but stay with the allocator's arenas; the pages go back to the
// system. libevent frees the request after this callback, hence the next turn.
void ReleaseMemoryAfterLargeRequest()
{
#ifdef __GLIBC__
    event_base_once(g_event_base, -1, EV_TIMEOUT, [](evutil_socket_t, short, void*) {
        malloc_trim(0);
    }, nullptr, nullptr);
#endif
}

// The worker frees its own parse and reply of a large request when its
// handler returns, which may come after the event thread's trim.
void ReleaseMemoryOnWorker()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void RequestCompleted(evhttp_request* req, void* large)
{
    g_requests.RemoveRequest(req);
    if (large) ReleaseMemoryAfterLargeRequest();
    if (evhttp_connection* conn{evhttp_request_get_connection(req)}) {
        g_busy_requests.erase(conn);
        if (g_admission) {
            g_admission->ReplySent(conn, HTTPConnectionAdmission::Clock::now(),
                                   evhttp_request_get_response_code(req) == 401 /* unauthorized */);
        }
        ResumeAfterFull();
    }
}

// libevent asks for a connection's buffer before the connection exists;
// admission runs once the accept is done, before any of its bytes are read.
bufferevent* http_new_connection_cb(event_base* base, void*)
{
    if (g_accept_failing) {
        LogInfo("Accepting HTTP connections again");
        g_accept_failing = false;
    }
    bufferevent* bev{bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE)};
    if (bev) {
        g_new_connections.push_back(bev);
        event_active(g_admit_event, 0, 0);
        // No more accepts in this turn than admission can weigh against the others.
        if (g_admission && g_admission->Count() + g_new_connections.size() >= g_http_connection_limit) PauseWhileFull();
    }
    return bev;
}

int ConnectionSocket(const evhttp_connection* conn)
{
    return bufferevent_getfd(evhttp_connection_get_bufferevent(const_cast<evhttp_connection*>(conn)));
}

// Bytes of a request under way: read by libevent, or still in the socket.
bool ConnectionHasInput(const evhttp_connection* conn)
{
    bufferevent* bev{evhttp_connection_get_bufferevent(const_cast<evhttp_connection*>(conn))};
    if (evbuffer_get_length(bufferevent_get_input(bev)) > 0) return true;
    int pending{0};
    return ioctl(bufferevent_getfd(bev), FIONREAD, &pending) == 0 && pending > 0;
}

// Counts a connection's bytes as they come, so that a request whose bytes
// keep coming is not taken for a silent one.
void InputCame(evbuffer*, const evbuffer_cb_info* info, void* arg)
{
    if (info->n_added > 0 && g_admission) {
        g_admission->InputArrived(static_cast<evhttp_connection*>(arg), HTTPConnectionAdmission::Clock::now());
    }
}

void AdmitNewConnections(evutil_socket_t, short, void*)
{
    const auto now{HTTPConnectionAdmission::Clock::now()};
    bool refused{false};
    for (bufferevent* bev : std::exchange(g_new_connections, {})) {
        // libevent gives each connection's buffer the connection as callback argument.
        void* arg{nullptr};
        bufferevent_getcb(bev, nullptr, nullptr, nullptr, &arg);
        auto* conn{static_cast<evhttp_connection*>(arg)};
        if (!conn || evhttp_connection_get_bufferevent(conn) != bev) continue;
        evhttp_connection_set_closecb(conn, ConnectionClosed, nullptr);
        evbuffer_add_cb(bufferevent_get_input(bev), InputCame, conn);
        if (const auto drop{g_admission->Admit(conn, now, ConnectionHasInput)}; drop.conn) {
            LogDebug(QDLog::HTTP, "HTTP connection limit of %d reached, closing %s\n", g_http_connection_limit, drop.what);
            refused = drop.conn == conn;
            CancelPostponedReply(drop.conn);
            DropParked(drop.conn);
            evhttp_connection_free(drop.conn);
        } else {
            refused = false;
        }
    }
    if (refused) {
        PauseWhileFull();
    } else {
        ResumeAfterFull();
    }
}

bool SocketFailed(ssize_t result)
{
    return result < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Whether conn's client has gone. Nothing is read while a call runs, so the
// socket itself is looked at: a reset tells, an end of input does not, as
// a client may shut only its sending side and wait for the answer; an
// interim answer then draws a reset from one that has gone.
bool ClientHasGone(evhttp_connection* conn, BusyRequest& busy)
{
    const int fd{ConnectionSocket(conn)};
    if (fd < 0) return false;
    char byte;
    const ssize_t n{recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT)};
    if (SocketFailed(n)) return true;
    if (n != 0 || !busy.may_probe) return false;
    if (!busy.probed) {
        // Nothing of the reply may have gone out before it.
        bufferevent* bev{evhttp_connection_get_bufferevent(conn)};
        if (evbuffer_get_length(bufferevent_get_output(bev)) > 0) return false;
        busy.probed = true;
        constexpr std::string_view probe{"HTTP/1.1 100 Continue\r\n\r\n"};
        if (SocketFailed(send(fd, probe.data(), probe.size(), MSG_DONTWAIT | MSG_NOSIGNAL))) return true;
    }
    // After the end of input a reset shows in the socket's error, not in a read.
    int error{0};
    socklen_t size{sizeof(error)};
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0;
}

void WatchBusyConnections(evutil_socket_t, short, void*)
{
    bool gone{false};
    for (auto& [conn, busy] : g_busy_requests) {
        const auto req{busy.req.lock()};
        if (!req || req->ClientGone()) continue;
        if (ClientHasGone(conn, busy)) {
            req->MarkClientGone();
            gone = true;
        }
    }
    if (gone) ArmParkedTimer(); // one that waited to run again is answered now
}

// The reply to req is about to go out: nothing else may be written on its connection.
void ReplyStarts(evhttp_request* req)
{
    evhttp_connection* conn{evhttp_request_get_connection(req)};
    if (const auto it{g_busy_requests.find(conn)}; it != g_busy_requests.end() && it->second.evreq == req) {
        g_busy_requests.erase(it);
    }
}

// A connection whose client has sent nothing for the server's time-out is
// told so if it can take an answer: what it sent is read and dropped first,
// so that the close after the answer comes as an end, not a reset that
// could discard the answer.
void RefuseLate(evhttp_connection* conn)
{
    bufferevent* bev{evhttp_connection_get_bufferevent(conn)};
    const int fd{bufferevent_getfd(bev)};
    if (fd < 0 || evbuffer_get_length(bufferevent_get_output(bev)) > 0) return;
    char scratch[4096];
    for (int i = 0; i < 16 && recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) > 0; ++i) {
    }
    constexpr std::string_view refusal{"HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"};
    if (send(fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) shutdown(fd, SHUT_WR);
}

void DropLateConnections(evutil_socket_t, short, void*)
{
    for (evhttp_connection* conn : g_admission->Late(HTTPConnectionAdmission::Clock::now())) {
        LogDebug(QDLog::HTTP, "Closing an HTTP connection whose request did not arrive in time\n");
        if (g_admission->AwaitsAnswer(conn)) RefuseLate(conn);
        evhttp_connection_free(conn);
    }
}


void AcceptFailed(evconnlistener* listener, void*)
{
    const int err{EVUTIL_SOCKET_ERROR()};
    {
        std::lock_guard lock{g_paused_listeners_mutex};
        if (g_listeners_closing) return;
        evconnlistener_disable(listener);
        g_paused_listeners.push_back(listener);
    }
    event_add(g_accept_resume_timer, &ACCEPT_PAUSE);
    if (!g_accept_failing) {
        LogWarning("Accepting HTTP connections is paused: accept failed: %s", SocketErrorText(err));
        g_accept_failing = true;
    }
}

void ResumeAccepting(evutil_socket_t, short, void*)
{
    std::lock_guard lock{g_paused_listeners_mutex};
    for (evconnlistener* listener : std::exchange(g_paused_listeners, {})) {
        if (!g_full_pause) evconnlistener_enable(listener); // else the end of that pause enables it
    }
}

void SetListenersEnabled(bool enabled)
{
    std::lock_guard lock{g_paused_listeners_mutex};
    if (g_listeners_closing) return;
    for (evhttp_bound_socket* socket : g_bound_sockets) {
        evconnlistener* listener{evhttp_bound_socket_get_listener(socket)};
        // One resting after a failed accept comes back on its own timer.
        if (std::ranges::find(g_paused_listeners, listener) != g_paused_listeners.end()) continue;
        if (enabled) {
            evconnlistener_enable(listener);
        } else {
            evconnlistener_disable(listener);
        }
    }
}

void PauseWhileFull()
{
    if (g_full_pause) return;
    g_full_pause = true;
    SetListenersEnabled(false);
    // Room can also come from a state no event reports, such as a late request.
    event_add(g_full_resume_timer, &FULL_PAUSE_CHECK);
}

// Something may have made room: the next accept finds out. While nothing
// could be closed for it, the next connections wait in the system's queue,
// rather than being accepted only to be closed, and the timer looks again.
void ResumeAfterFull()
{
    if (!g_full_pause) return;
    if (g_admission && !g_admission->CanMakeRoom(HTTPConnectionAdmission::Clock::now(), ConnectionHasInput)) return;
    g_full_pause = false;
    event_del(g_full_resume_timer);
    SetListenersEnabled(true);
}

void StartConnectionAdmission(event_base* base, evhttp* http, std::chrono::seconds deadline)
{
    g_admission.emplace(g_http_connection_limit, deadline);
    g_admit_event = Assert(event_new(base, -1, 0, AdmitNewConnections, nullptr));
    g_accept_resume_timer = Assert(event_new(base, -1, 0, ResumeAccepting, nullptr));
    g_full_resume_timer = Assert(event_new(base, -1, 0, [](evutil_socket_t, short, void*) {
        ResumeAfterFull();
        if (g_full_pause) event_add(g_full_resume_timer, &FULL_PAUSE_CHECK);
    }, nullptr));
    g_full_pause = false;
    g_parking_event = Assert(event_new(base, -1, 0, TakeParked, nullptr));
    g_parked_timer = Assert(event_new(base, -1, 0, RunFirstParked, nullptr));
    g_parked_closing = false;
    {
        std::lock_guard lock{g_paused_listeners_mutex};
        g_listeners_closing = false;
    }
    g_accept_failing = false;
    for (evhttp_bound_socket* socket : g_bound_sockets) {
        evconnlistener_set_error_cb(evhttp_bound_socket_get_listener(socket), AcceptFailed);
    }
    g_deadline_timer = Assert(event_new(base, -1, EV_PERSIST, DropLateConnections, nullptr));
    const timeval second{1, 0};
    event_add(g_deadline_timer, &second);
    g_watch_timer = Assert(event_new(base, -1, EV_PERSIST, WatchBusyConnections, nullptr));
    event_add(g_watch_timer, &WATCH_INTERVAL);
    evhttp_set_bevcb(http, http_new_connection_cb, nullptr);
    LogDebug(QDLog::HTTP, "HTTP server keeps at most %d connections\n", g_http_connection_limit);
}

// On the event thread, before the server object is freed: its connections
// close without admission, and the loop may end.
void StopConnectionAdmission()
{
    g_new_connections.clear();
    g_postponed.clear();
    g_busy_requests.clear();
    AnswerParked();
    if (g_parking_event) event_free(g_parking_event);
    if (g_parked_timer) event_free(g_parked_timer);
    g_parking_event = g_parked_timer = nullptr;
    if (g_watch_timer) event_free(g_watch_timer);
    g_watch_timer = nullptr;
    if (g_deadline_timer) event_free(g_deadline_timer);
    if (g_admit_event) event_free(g_admit_event);
    if (g_accept_resume_timer) event_free(g_accept_resume_timer);
    if (g_full_resume_timer) event_free(g_full_resume_timer);
    g_deadline_timer = g_admit_event = g_accept_resume_timer = g_full_resume_timer = nullptr;
    g_full_pause = false;
    g_admission.reset();
}

// Reads a short body without taking it from the request. A full urgent
// queue sends the request the ordinary way.
bool IsUrgent(const HTTPHandlerEntry& entry, evhttp_request* req)
{
    if (!entry.urgent || g_threadpool_urgent.QueuedTaskCount() >= MAX_URGENT_QUEUE_DEPTH) return false;
    evbuffer* input{evhttp_request_get_input_buffer(req)};
    const size_t length{evbuffer_get_length(input)};
    if (length == 0 || length >= MAX_URGENT_BODY_SIZE) return false;
    std::string body(length, '\0');
    if (evbuffer_copyout(input, body.data(), length) != static_cast<ev_ssize_t>(length)) return false;
    return entry.urgent(body);
}

void http_request_cb(evhttp_request* req, void* arg)
{
    evhttp_connection* conn{evhttp_request_get_connection(Assert(req))};
    Assert(conn);
    g_requests.AddRequest(req);
    if (g_admission) g_admission->RequestArrived(conn);
    static char large_marker; // the on-complete argument of large requests
    const bool large{evbuffer_get_length(evhttp_request_get_input_buffer(req)) >= LARGE_REQUEST_BODY_SIZE};
    evhttp_request_set_on_complete_cb(req, RequestCompleted, large ? &large_marker : nullptr);
    evhttp_connection_set_closecb(conn, ConnectionClosed, nullptr);
    if (LibeventNeedsReadPause()) bufferevent_disable(evhttp_connection_get_bufferevent(conn), EV_READ);

    auto hreq{std::make_shared<HTTPRequest>(req, *static_cast<const util::SignalInterrupt*>(arg))};
    g_busy_requests[conn] = {hreq, req, req->major == 1 && req->minor >= 1};
    const CService peer{hreq->PeerService()};
    if (!ClientAllowed(peer)) {
        LogDebug(QDLog::HTTP, "HTTP request from %s rejected: Client network is not allowed RPC access\n", peer.FormatAddrPort());
        hreq->WriteReply(403);
        return;
    }
    const HTTPRequestMethod method{hreq->RequestMethod()};
    if (method == HTTPRequestMethod::UNKNOWN) {
        LogDebug(QDLog::HTTP, "HTTP request from %s rejected: Unknown HTTP request method\n", peer.FormatAddrPort());
        hreq->WriteReply(405);
        return;
    }
    const std::string uri{hreq->RequestURI()};
    LogDebug(QDLog::HTTP, "Received a %s request for %s from %s\n", RequestMethodString(method),
             FilterSafeChars(uri, URI_TEXT).substr(0, 100), peer.FormatAddrPort());

    std::lock_guard lock{g_handlers_mutex};
    const auto entry{std::ranges::find_if(g_handlers, [&](const HTTPHandlerEntry& e) {
        return e.exact_match ? uri == e.prefix : uri.starts_with(e.prefix);
    })};
    if (entry == g_handlers.end()) {
        hreq->WriteReply(404);
        return;
    }
    if (IsUrgent(*entry, req)) {
        auto submitted{g_threadpool_urgent.Submit(
            [hreq, path = uri.substr(entry->prefix.size()), handler = entry->handler] {
                RunHandler(hreq, path, handler, g_threadpool_urgent);
            })};
        if (submitted) return;
    }
    const size_t queued{g_threadpool_http.QueuedTaskCount()};
    if (queued - std::min(queued, g_queued_reruns.load()) >= static_cast<size_t>(g_max_queue_depth)) {
        LogWarning("Request rejected because http work queue depth exceeded, it can be increased with the -rpcworkqueue= setting");
        hreq->WriteReply(503, WORK_QUEUE_FULL_TEXT);
        return;
    }
    // The item keeps its own copy of the handler, which may be unregistered meanwhile.
    auto submitted{g_threadpool_http.Submit([hreq, path = uri.substr(entry->prefix.size()), handler = entry->handler,
                                             large] {
        RunHandler(hreq, path, handler, g_threadpool_http);
        if (large) ReleaseMemoryOnWorker();
    })};
    if (!submitted) {
        LogWarning("HTTP request rejected during server shutdown: '%s'", SubmitErrorText(submitted.error()));
        hreq->WriteReply(503, SHUTDOWN_REJECT_TEXT);
    }
}

void http_reject_request_cb(evhttp_request* req, void*)
{
    LogDebug(QDLog::HTTP, "Rejecting request while shutting down\n");
    evhttp_send_error(req, 503, nullptr);
}

void ThreadHTTP(event_base* base)
{
    util::NameThread("http");
    pthread_setname_np(pthread_self(), "http"); // visible in /proc
    LogDebug(QDLog::HTTP, "Entering http event loop\n");
    event_base_dispatch(base);
    LogDebug(QDLog::HTTP, "Exited http event loop\n");
}

// How much later than the server's own time-out libevent's fires.
constexpr int64_t LIBEVENT_TIMEOUT_MARGIN{3};

int ServerTimeout()
{
    // libevent takes an int: clamp instead of letting large values wrap.
    const int64_t requested{g_option_store.IntOptionOr("-rpcservertimeout", DEFAULT_HTTP_SERVER_TIMEOUT)};
    const int64_t clamped{std::clamp<int64_t>(requested, 1, std::numeric_limits<int32_t>::max())};
    if (clamped != requested) {
        LogWarning("-rpcservertimeout=%d is out of range, using %d seconds", requested, clamped);
    }
    return static_cast<int>(clamped);
}

void SendOnEventThread(evhttp_request* req, int status)
{
    ReplyStarts(req);
    evhttp_send_reply(req, status, nullptr, nullptr);
    if (LibeventNeedsReadPause()) {
        if (evhttp_connection* conn{evhttp_request_get_connection(req)}) {
            bufferevent_enable(evhttp_connection_get_bufferevent(conn), EV_READ | EV_WRITE);
        }
    }
}

// Runs an action once on the event thread, then frees itself.
class HTTPEvent
{
public:
    HTTPEvent(event_base* base, std::function<void()> action)
        : m_action(std::move(action)), m_event(event_new(base, -1, 0, &HTTPEvent::Run, this))
    {
        Assert(m_event);
    }
    ~HTTPEvent() { event_free(m_event); }
    // Runs the action after delay, or earlier when FlushDelayedEvents comes first.
    void TriggerAfter(std::chrono::milliseconds delay);
    // Frees a delayed event without running its action; event thread only.
    static void Cancel(HTTPEvent* event);
    // Runs every delayed event now, and those added later at once.
    static void FlushDelayedEvents();
    static void ResetFlush();

private:
    static void Run(evutil_socket_t, short, void* arg)
    {
        auto* event{static_cast<HTTPEvent*>(arg)};
        {
            std::lock_guard lock{g_delayed_mutex};
            // A timer added from another thread counts from the loop's cached
            // time, which can lag ours: never answer before the deadline.
            if (event->m_deadline && !event->m_flushed) {
                const auto now{std::chrono::steady_clock::now()};
                if (now < *event->m_deadline) {
                    event->Arm(std::chrono::ceil<std::chrono::microseconds>(*event->m_deadline - now));
                    return;
                }
            }
            g_delayed.erase(event);
        }
        const std::unique_ptr<HTTPEvent> self{event};
        self->m_action();
    }

    void Arm(std::chrono::microseconds delay)
    {
        const auto micros{delay.count()};
        const timeval tv{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
        event_add(m_event, &tv);
    }

    static inline std::mutex g_delayed_mutex;
    static inline std::set<HTTPEvent*> g_delayed; //!< guarded by g_delayed_mutex
    static inline bool g_flushing{false};         //!< guarded by g_delayed_mutex

    std::function<void()> m_action;
    event* m_event;
    std::optional<std::chrono::steady_clock::time_point> m_deadline; //!< guarded by g_delayed_mutex
    bool m_flushed{false};                                           //!< guarded by g_delayed_mutex
};

/** Replies handed over by workers, sent in order by one event on the event
 *  thread. Only the first reply after a drain activates the event, so a
 *  burst of replies costs one wake-up of the loop and no allocation of
 *  events. */
class ReplyQueue
{
public:
    struct Reply {
        evhttp_request* req;
        int status;
        std::optional<std::chrono::milliseconds> delay;
    };

    void Init(event_base* base)
    {
        m_event = event_new(base, -1, 0, &ReplyQueue::Run, this);
        Assert(m_event);
    }
    void Free()
    {
        if (m_event) event_free(m_event);
        m_event = nullptr;
    }
    void Push(Reply reply)
    {
        bool first;
        {
            std::lock_guard lock{m_mutex};
            first = m_pending.empty();
            m_pending.push_back(reply);
        }
        if (first) event_active(m_event, 0, 0);
    }

private:
    static void Run(evutil_socket_t, short, void* arg)
    {
        auto* self{static_cast<ReplyQueue*>(arg)};
        {
            std::lock_guard lock{self->m_mutex};
            self->m_draining.swap(self->m_pending);
        }
        for (const Reply& reply : self->m_draining) {
            if (reply.delay) {
                PostponeOnEventThread(reply.req, reply.status, *reply.delay);
            } else {
                SendOnEventThread(reply.req, reply.status);
            }
        }
        self->m_draining.clear();
    }

    std::mutex m_mutex;
    std::vector<Reply> m_pending; //!< guarded by m_mutex
    std::vector<Reply> m_draining; //!< event thread only
    event* m_event{nullptr};
};

ReplyQueue g_replies;

void PostponeOnEventThread(evhttp_request* req, int status, std::chrono::milliseconds delay)
{
    ReplyStarts(req);
    evhttp_connection* conn{evhttp_request_get_connection(req)};
    auto* event{new HTTPEvent(g_event_base, [req, status, conn] {
        if (const auto it{g_postponed.find(conn)}; it != g_postponed.end() && it->second.req == req) g_postponed.erase(it);
        g_postponed_replies.fetch_sub(1, std::memory_order_relaxed);
        SendOnEventThread(req, status);
    })};
    if (conn) {
        g_postponed[conn] = {event, req};
        if (g_admission) g_admission->ReplyPostponed(conn, HTTPConnectionAdmission::Clock::now());
        ResumeAfterFull();
    }
    event->TriggerAfter(delay);
}

void CancelPostponedReply(evhttp_connection* conn)
{
    const auto it{g_postponed.find(conn)};
    if (it == g_postponed.end()) return;
    HTTPEvent::Cancel(it->second.event);
    g_postponed.erase(it);
    g_postponed_replies.fetch_sub(1, std::memory_order_relaxed);
}

void ForgetPostponedReply(evhttp_connection* conn) { g_postponed.erase(conn); }

void HTTPEvent::TriggerAfter(std::chrono::milliseconds delay)
{
    std::lock_guard lock{g_delayed_mutex};
    g_delayed.insert(this);
    m_deadline = std::chrono::steady_clock::now() + delay;
    if (g_flushing) {
        m_flushed = true;
        event_active(m_event, EV_TIMEOUT, 0);
        return;
    }
    Arm(delay);
}

void HTTPEvent::Cancel(HTTPEvent* event)
{
    {
        std::lock_guard lock{g_delayed_mutex};
        g_delayed.erase(event);
    }
    delete event;
}

void HTTPEvent::FlushDelayedEvents()
{
    std::lock_guard lock{g_delayed_mutex};
    g_flushing = true;
    for (HTTPEvent* ev : g_delayed) {
        ev->m_flushed = true;
        event_active(ev->m_event, EV_TIMEOUT, 0);
    }
}

void HTTPEvent::ResetFlush()
{
    std::lock_guard lock{g_delayed_mutex};
    g_flushing = false;
}
} // namespace

std::string_view RequestMethodString(HTTPRequestMethod method)
{
    switch (method) {
    case HTTPRequestMethod::GET: return "GET";
    case HTTPRequestMethod::POST: return "POST";
    case HTTPRequestMethod::HEAD: return "HEAD";
    case HTTPRequestMethod::PUT: return "PUT";
    case HTTPRequestMethod::UNKNOWN: break;
    }
    return "unknown";
}

// Requests.

HTTPRequest::HTTPRequest(evhttp_request* req_in, const util::SignalInterrupt& interrupt)
    : req(req_in), m_interrupt(interrupt)
{
}

evhttp_connection* HTTPRequest::Connection() const { return req ? evhttp_request_get_connection(req) : nullptr; }

void HTTPRequest::Abandon()
{
    replySent = true;
    req = nullptr;
}

HTTPRequest::~HTTPRequest()
{
    if (m_booked) g_postponed_replies.fetch_sub(1, std::memory_order_relaxed);
    if (!replySent) {
        LogWarning("Unhandled HTTP request");
        WriteReply(500, "Unhandled request");
    }
}

std::string HTTPRequest::RequestURI() const { return evhttp_request_get_uri(req); }

CService HTTPRequest::PeerService() const
{
    evhttp_connection* conn{evhttp_request_get_connection(req)};
    if (!conn) return {};
    // The peer's socket address as accepted: no text to print and parse again
    // on the event thread for every request.
    if (const sockaddr* sa{evhttp_connection_get_addr(conn)}) {
        const size_t length{sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)};
        if (CService service; service.FromSockAddr(sa, length)) return service.IsInternalAddr() ? CService{} : service;
    }
    char* address{nullptr};
    uint16_t port{0};
    evhttp_connection_get_peer(conn, &address, &port);
    if (!address) return {};
    return ParseNumericService(address, port);
}

HTTPRequestMethod HTTPRequest::RequestMethod() const
{
    switch (evhttp_request_get_command(req)) {
    case EVHTTP_REQ_GET: return HTTPRequestMethod::GET;
    case EVHTTP_REQ_POST: return HTTPRequestMethod::POST;
    case EVHTTP_REQ_HEAD: return HTTPRequestMethod::HEAD;
    case EVHTTP_REQ_PUT: return HTTPRequestMethod::PUT;
    default: return HTTPRequestMethod::UNKNOWN;
    }
}

std::optional<std::string> HTTPRequest::FindQueryValue(const std::string& key) const
{
    const std::unique_ptr<evhttp_uri, decltype(&evhttp_uri_free)> uri{evhttp_uri_parse(evhttp_request_get_uri(req)),
                                                                       &evhttp_uri_free};
    if (!uri) throw std::runtime_error("URI parsing failed, it likely contained RFC 3986 invalid characters");
    const char* query{evhttp_uri_get_query(uri.get())};
    if (!query) return std::nullopt;
    evkeyvalq params;
    std::optional<std::string> value;
    if (evhttp_parse_query_str(query, &params) == 0) {
        for (const evkeyval* kv = params.tqh_first; kv != nullptr; kv = kv->next.tqe_next) {
            if (key == kv->key) {
                value = kv->value;
                break;
            }
        }
    }
    evhttp_clear_headers(&params);
    return value;
}

std::pair<bool, std::string> HTTPRequest::FindHeader(const std::string& name) const
{
    const evkeyvalq* headers{Assert(evhttp_request_get_input_headers(req))};
    const char* value{evhttp_find_header(headers, name.c_str())};
    if (!value) return {false, {}};
    return {true, value};
}

std::string HTTPRequest::TakeBody()
{
    evbuffer* buf{evhttp_request_get_input_buffer(req)};
    if (!buf) return {};
    const size_t size{evbuffer_get_length(buf)};
    const unsigned char* data{evbuffer_pullup(buf, size)};
    std::string body{data ? std::string(reinterpret_cast<const char*>(data), size) : std::string{}};
    evbuffer_drain(buf, size);
    return body;
}

void HTTPRequest::AddReplyHeader(const std::string& name, const std::string& value)
{
    evkeyvalq* headers{Assert(evhttp_request_get_output_headers(req))};
    evhttp_add_header(headers, name.c_str(), value.c_str());
}

void HTTPRequest::WriteReply(int status, std::span<const std::byte> body)
{
    SendReply(status, body, std::nullopt);
}

bool HTTPRequest::BookReplyAfter()
{
    const size_t limit{MaxPostponedReplies(g_http_connection_limit)};
    size_t booked{g_postponed_replies.load(std::memory_order_relaxed)};
    do {
        if (booked >= limit) return false;
    } while (!g_postponed_replies.compare_exchange_weak(booked, booked + 1, std::memory_order_relaxed));
    m_booked = true;
    return true;
}

void HTTPRequest::CancelReplyBooking()
{
    if (std::exchange(m_booked, false)) g_postponed_replies.fetch_sub(1, std::memory_order_relaxed);
}

void HTTPRequest::WriteReplyAfter(std::chrono::milliseconds delay, int status, std::string_view body)
{
    Assert(std::exchange(m_booked, false));
    SendReply(status, std::as_bytes(std::span{body.data(), body.size()}), delay);
}

void HTTPRequest::RunAgainAfter(std::chrono::milliseconds delay)
{
    Assert(!replySent && req);
    m_run_again = delay;
}

void HTTPRequest::SendReply(int status, std::span<const std::byte> body, std::optional<std::chrono::milliseconds> delay)
{
    Assert(!replySent && req);
    if (m_interrupt.IsRaised()) AddReplyHeader("Connection", "close");
    evbuffer* out{Assert(evhttp_request_get_output_buffer(req))};
    evbuffer_add(out, body.data(), body.size());
    // Everything that touches the connection runs on the event thread.
    g_replies.Push({req, status, delay});
    replySent = true;
    req = nullptr;
}

// Tracker.

void HTTPRequestTracker::AddRequest(evhttp_request* req)
{
    const evhttp_connection* conn{Assert(evhttp_request_get_connection(Assert(req)))};
    std::lock_guard lock{m_mutex};
    ++m_tracker[conn];
}

void HTTPRequestTracker::RemoveRequest(evhttp_request* req)
{
    const evhttp_connection* conn{Assert(evhttp_request_get_connection(Assert(req)))};
    std::lock_guard lock{m_mutex};
    const auto it{m_tracker.find(conn)};
    if (it != m_tracker.end() && it->second > 0) {
        if (--it->second == 0) EraseLocked(it);
    }
}

void HTTPRequestTracker::RemoveConnection(const evhttp_connection* conn)
{
    Assert(conn);
    std::lock_guard lock{m_mutex};
    const auto it{m_tracker.find(conn)};
    if (it != m_tracker.end()) EraseLocked(it);
}

void HTTPRequestTracker::EraseLocked(std::unordered_map<const evhttp_connection*, uint64_t>::iterator it)
{
    m_tracker.erase(it);
    if (m_tracker.empty()) m_cv.notify_all();
}

size_t HTTPRequestTracker::ConnectionCount() const
{
    std::lock_guard lock{m_mutex};
    return m_tracker.size();
}

void HTTPRequestTracker::WaitForNoConnections()
{
    std::unique_lock lock{m_mutex};
    m_cv.wait(lock, [&] { return m_tracker.empty(); });
}

// Admission.

namespace {
constexpr std::string_view CLOSE_NEW{"the new connection"};
constexpr std::string_view CLOSE_SILENT{"one that has sent nothing since it connected"};
constexpr std::string_view CLOSE_IDLE{"one idle after its last reply"};
constexpr std::string_view CLOSE_POSTPONED{"one whose failed login waits for its answer"};
constexpr std::string_view CLOSE_SLOW{"one whose request is still incomplete"};
constexpr std::string_view CLOSE_PARKED{"one whose failed login waits its turn for a pause"};
constexpr std::string_view CLOSE_REFUSED{"one idle after its login was refused"};
} // namespace

HTTPConnectionAdmission::Choice HTTPConnectionAdmission::Admit(evhttp_connection* conn, Clock::time_point now,
                                                               const HasInput& has_input)
{
    m_connections[conn] = {State::WAITING, now, false, now};
    if (m_connections.size() <= m_max_connections) return {};
    return Pick(conn, now, has_input);
}

bool HTTPConnectionAdmission::CanMakeRoom(Clock::time_point now, const HasInput& has_input) const
{
    return m_connections.size() < m_max_connections || Pick(nullptr, now, has_input).conn;
}

HTTPConnectionAdmission::Choice HTTPConnectionAdmission::Pick(const evhttp_connection* conn, Clock::time_point now,
                                                              const HasInput& has_input) const
{
    // A failed login only waits to be told so: a new connection, which may
    // carry a correct login or a stop, comes first. The last to fail goes;
    // one that waited longer keeps its turn.
    if (evhttp_connection* c{Youngest(conn, [](const Entry& e) { return e.state == State::PARKED; })}) {
        return {c, CLOSE_PARKED};
    }
    if (evhttp_connection* c{Youngest(conn, [](const Entry& e) { return e.state == State::POSTPONED; })}) {
        return {c, CLOSE_POSTPONED};
    }
    // So is one kept idle after its login was refused.
    if (evhttp_connection* c{OldestQuiet(conn, [](const Entry& e) { return e.served && e.refused; }, has_input)}) {
        return {c, CLOSE_REFUSED};
    }
    const auto fair{std::min<Clock::duration>(m_deadline, FAIR_REQUEST_TIME)};
    const auto silent_long{[&](const Entry& e) { return !e.served && now - e.since >= fair; }};
    if (evhttp_connection* c{OldestQuiet(conn, silent_long, has_input)}) return {c, CLOSE_SILENT};
    // A client's first bytes may be on their way: the oldest silent one goes,
    // so that a flood's connections go before a client's newer one, and none
    // before a short while, in which a client sends.
    const auto silent_a_while{[&](const Entry& e) { return !e.served && now - e.since >= MIN_SILENT_TIME; }};
    if (evhttp_connection* c{OldestQuiet(conn, silent_a_while, has_input)}) return {c, CLOSE_SILENT};
    // Then a younger one, which had the longest of them to send; a kept
    // connection between a client's calls only after all of those.
    if (evhttp_connection* c{OldestQuiet(conn, [](const Entry& e) { return !e.served; }, has_input)}) {
        return {c, CLOSE_SILENT};
    }
    // A kept connection of a client whose login was right goes only when no
    // request is under way: a slow sender, whose login is not known yet, is
    // not kept at the expense of a correct client, though it had less than
    // the fair time. With no such connection at stake it has that time.
    evhttp_connection* idle{OldestQuiet(conn, [](const Entry& e) { return e.served; }, has_input)};
    evhttp_connection* slow{nullptr};
    Clock::time_point slow_since{};
    for (const auto& [other, entry] : m_connections) {
        if (other == conn || other == idle || entry.state != State::WAITING) continue;
        if (!idle && now - entry.since < fair) continue;
        // The silent ones went above: what is left waiting is under way, or idle after a reply.
        if (entry.served && !entry.sent && !(has_input && has_input(other))) continue;
        if (!slow || entry.since < slow_since) {
            slow = other;
            slow_since = entry.since;
        }
    }
    if (slow) return {slow, CLOSE_SLOW};
    if (idle) return {idle, CLOSE_IDLE};
    return {const_cast<evhttp_connection*>(conn), CLOSE_NEW};
}

evhttp_connection* HTTPConnectionAdmission::OldestQuiet(const evhttp_connection* conn,
                                                        const std::function<bool(const Entry&)>& pick,
                                                        const HasInput& has_input) const
{
    std::vector<std::pair<Clock::time_point, evhttp_connection*>> waiting;
    for (const auto& [other, entry] : m_connections) {
        // One whose request is under way is not silent, though libevent took every byte it sent.
        if (other != conn && entry.state == State::WAITING && !entry.sent && pick(entry)) {
            waiting.emplace_back(entry.since, other);
        }
    }
    // Oldest first; only as many are looked at for input as it takes.
    std::ranges::sort(waiting, {}, &std::pair<Clock::time_point, evhttp_connection*>::first);
    for (const auto& [since, other] : waiting) {
        if (!has_input || !has_input(other)) return other;
    }
    return nullptr;
}

evhttp_connection* HTTPConnectionAdmission::Oldest(const evhttp_connection* conn,
                                                   const std::function<bool(const Entry&)>& pick) const
{
    return Edge(conn, pick, /*youngest=*/false);
}

evhttp_connection* HTTPConnectionAdmission::Youngest(const evhttp_connection* conn,
                                                     const std::function<bool(const Entry&)>& pick) const
{
    return Edge(conn, pick, /*youngest=*/true);
}

evhttp_connection* HTTPConnectionAdmission::Edge(const evhttp_connection* conn,
                                                 const std::function<bool(const Entry&)>& pick, bool youngest) const
{
    evhttp_connection* found{nullptr};
    Clock::time_point found_since{};
    for (const auto& [other, entry] : m_connections) {
        if (other == conn || !pick(entry)) continue;
        if (!found || (youngest ? entry.since > found_since : entry.since < found_since)) {
            found = other;
            found_since = entry.since;
        }
    }
    return found;
}

void HTTPConnectionAdmission::InputArrived(evhttp_connection* conn, Clock::time_point now)
{
    const auto it{m_connections.find(conn)};
    if (it == m_connections.end() || it->second.state != State::WAITING) return;
    it->second.active = now;
    it->second.sent = true;
}

void HTTPConnectionAdmission::RequestArrived(evhttp_connection* conn)
{
    if (const auto it{m_connections.find(conn)}; it != m_connections.end()) it->second.state = State::BUSY;
}

void HTTPConnectionAdmission::ReplyPostponed(evhttp_connection* conn, Clock::time_point now)
{
    if (const auto it{m_connections.find(conn)}; it != m_connections.end()) it->second = {State::POSTPONED, now, false, now};
}

void HTTPConnectionAdmission::ReplySent(evhttp_connection* conn, Clock::time_point now, bool login_refused)
{
    if (const auto it{m_connections.find(conn)}; it != m_connections.end()) {
        it->second = {State::WAITING, now, true, now, false, login_refused};
    }
}

void HTTPConnectionAdmission::RequestParked(evhttp_connection* conn, Clock::time_point now, bool again)
{
    const auto it{m_connections.find(conn)};
    if (it == m_connections.end()) return;
    // A run again left since as it was: busy entries do not use it.
    const auto since{again ? it->second.since : now};
    it->second = {State::PARKED, since, false, since};
}

void HTTPConnectionAdmission::Closed(evhttp_connection* conn) { m_connections.erase(conn); }

std::vector<evhttp_connection*> HTTPConnectionAdmission::Late(Clock::time_point now) const
{
    std::vector<evhttp_connection*> late;
    for (const auto& [conn, entry] : m_connections) {
        if (entry.state == State::WAITING && now - entry.active > m_deadline) late.push_back(conn);
    }
    return late;
}

bool HTTPConnectionAdmission::AwaitsAnswer(const evhttp_connection* conn) const
{
    const auto it{m_connections.find(const_cast<evhttp_connection*>(conn))};
    return it != m_connections.end() && it->second.state == State::WAITING && (!it->second.served || it->second.sent);
}

void SetHTTPConnectionLimit(size_t max_connections) { g_http_connection_limit = std::max<size_t>(max_connections, 1); }

size_t HTTPConnectionLimit() { return g_http_connection_limit; }

// Server.

bool InitHTTPServer(const util::SignalInterrupt& interrupt, const std::function<void(const bilingual_str&)>& report_error)
{
    const auto report{report_error ? report_error : [](const bilingual_str& msg) { LogError("%s", msg.source_text); }};
    if (!InitHTTPAllowList(report)) return false;

    event_set_log_callback(&libevent_log_cb);
    SetLibeventDebugLogging(LogCategoryEnabled(QDLog::LIBEVENT, util::log::Level::Debug));
    evthread_use_pthreads();

    // The precise monotonic clock: with the coarse one, timers such as the
    // pause after a failed login fire early and have to be re-armed.
    std::unique_ptr<event_config, decltype(&event_config_free)> config{event_config_new(), &event_config_free};
    if (!config) throw std::runtime_error("cannot create event_config");
    event_config_set_flag(config.get(), EVENT_BASE_FLAG_PRECISE_TIMER);
    std::unique_ptr<event_base, decltype(&event_base_free)> base{event_base_new_with_config(config.get()), &event_base_free};
    if (!base) throw std::runtime_error("cannot create event_base");
    std::unique_ptr<evhttp, decltype(&evhttp_free)> http{evhttp_new(base.get()), &evhttp_free};
    if (!http) {
        LogError("Couldn't create evhttp. Exiting.");
        return false;
    }
    const int timeout{ServerTimeout()};
    // The server's own watch decides first, so that a client it refuses for
    // silence gets an answer: libevent's would close without one.
    evhttp_set_timeout(http.get(), static_cast<int>(std::min<int64_t>(int64_t{timeout} + LIBEVENT_TIMEOUT_MARGIN,
                                                                      std::numeric_limits<int32_t>::max())));
    evhttp_set_max_headers_size(http.get(), MAX_HEADERS_SIZE);
    evhttp_set_max_body_size(http.get(), MAX_SIZE);
    evhttp_set_gencb(http.get(), http_request_cb, const_cast<util::SignalInterrupt*>(&interrupt));
    if (!HTTPBindAddresses(http.get())) {
        LogError("Unable to bind any endpoint for RPC server");
        g_bound_sockets.clear(); // freed with the server object
        return false;
    }
    LogDebug(QDLog::HTTP, "Initialized HTTP server\n");
    g_max_queue_depth = std::max<int64_t>(g_option_store.IntOptionOr("-rpcworkqueue", DEFAULT_HTTP_WORKQUEUE), 1);
    LogDebug(QDLog::HTTP, "set work queue of depth %d", g_max_queue_depth);

    g_postponed_replies = 0;
    HTTPEvent::ResetFlush();
    StartConnectionAdmission(base.get(), http.get(), std::chrono::seconds{timeout});
    g_event_base = base.release();
    g_http = http.release();
    g_replies.Init(g_event_base);
    return true;
}

void StartHTTPServer()
{
    const int threads{static_cast<int>(std::clamp<int64_t>(
        g_option_store.IntOptionOr("-rpcthreads", DEFAULT_HTTP_THREADS), 1, std::numeric_limits<int>::max()))};
    LogInfo("Starting HTTP server with %d worker threads", threads);
    g_threadpool_http.Start(threads);
    g_threadpool_urgent.Start(1);
    g_thread_http = std::thread(ThreadHTTP, g_event_base);
}

void InterruptHTTPServer()
{
    LogDebug(QDLog::HTTP, "Interrupting HTTP server\n");
    if (g_http) evhttp_set_gencb(g_http, http_reject_request_cb, nullptr);
    g_threadpool_http.Interrupt();
    g_threadpool_urgent.Interrupt();
}

void StopHTTPServer()
{
    LogDebug(QDLog::HTTP, "Stopping HTTP server\n");
    LogDebug(QDLog::HTTP, "Waiting for HTTP worker threads to exit\n");
    g_threadpool_urgent.Stop();
    g_threadpool_http.Stop();
    {
        std::lock_guard lock{g_paused_listeners_mutex};
        g_listeners_closing = true;
        g_paused_listeners.clear();
    }
    for (evhttp_bound_socket* socket : g_bound_sockets) evhttp_del_accept_socket(g_http, socket);
    g_bound_sockets.clear();
    if (const size_t n{g_requests.ConnectionCount()}; n > 0) {
        LogDebug(QDLog::HTTP, "Waiting for %d connections to stop HTTP server\n", n);
    }
    // The workers are gone: requests put back to run again get 503.
    if (g_event_base) {
        event_base_once(g_event_base, -1, EV_TIMEOUT, [](evutil_socket_t, short, void*) {
            g_parked_closing = true;
            TakeParked(-1, 0, nullptr);
        }, nullptr, nullptr);
    }
    HTTPEvent::FlushDelayedEvents();
    g_requests.WaitForNoConnections();
    if (g_http) {
        // The server object belongs to the event thread; free it there.
        event_base_once(g_event_base, -1, EV_TIMEOUT, [](evutil_socket_t, short, void*) {
            StopConnectionAdmission();
            evhttp_free(g_http);
            g_http = nullptr;
        }, nullptr, nullptr);
    }
    if (g_event_base) {
        LogDebug(QDLog::HTTP, "Waiting for HTTP event thread to exit\n");
        if (g_thread_http.joinable()) g_thread_http.join();
        // With nothing left to serve the loop often returns before the posted
        // free runs (or never started): the event thread is gone, free it here.
        if (g_http) {
            StopConnectionAdmission();
            evhttp_free(g_http);
            g_http = nullptr;
        }
        g_replies.Free();
        event_base_free(g_event_base);
        g_event_base = nullptr;
    }
    LogDebug(QDLog::HTTP, "Stopped HTTP server\n");
}

void RegisterHTTPHandler(const std::string& prefix, bool exact_match, const HTTPRequestHandler& handler,
                         const HTTPUrgentTest& urgent)
{
    LogDebug(QDLog::HTTP, "Registering HTTP handler for %s (exactmatch %d)\n", prefix, exact_match);
    std::lock_guard lock{g_handlers_mutex};
    g_handlers.push_back({prefix, exact_match, handler, urgent});
}

void UnregisterHTTPHandler(const std::string& prefix, bool exact_match)
{
    std::lock_guard lock{g_handlers_mutex};
    const auto it{std::ranges::find_if(g_handlers, [&](const HTTPHandlerEntry& e) {
        return e.prefix == prefix && e.exact_match == exact_match;
    })};
    if (it != g_handlers.end()) {
        LogDebug(QDLog::HTTP, "Unregistering HTTP handler for %s (exactmatch %d)\n", prefix, exact_match);
        g_handlers.erase(it);
    }
}

event_base* HTTPEventBase() { return g_event_base; }

void SetLibeventDebugLogging(bool enable)
{
    event_enable_debug_logging(enable ? EVENT_DBG_ALL : EVENT_DBG_NONE);
}
