#ifndef QUENDAL_HTTPSERVER_H
#define QUENDAL_HTTPSERVER_H

// The embedded HTTP/1.1 server under JSON-RPC and REST. One event thread,
// "http", owns every socket, checks each request (allow list, method,
// handler, queue depth) and sends every reply; handlers run on the workers
// "http_pool_N". Start-up and shutdown drive it through InitHTTPServer,
// StartHTTPServer, InterruptHTTPServer and StopHTTPServer, in that order.

#include <netaddress.h>
#include <util/translation.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct event_base;
struct evhttp_connection;
struct evhttp_request;

namespace util {
class SignalInterrupt;
} // namespace util

/** Largest request header block and body accepted; libevent refuses more. */
inline constexpr size_t MAX_HEADERS_SIZE = 8192;
inline constexpr size_t MAX_SIZE = 0x02000000;

inline constexpr int64_t DEFAULT_HTTP_SERVER_TIMEOUT = 30;
inline constexpr int DEFAULT_HTTP_THREADS = 16;
inline constexpr int DEFAULT_HTTP_WORKQUEUE = 64;
/** The body of the 503 reply to a request that finds the work queue full. */
inline constexpr std::string_view WORK_QUEUE_FULL_TEXT{"Work queue depth exceeded"};

enum class HTTPRequestMethod { UNKNOWN = 0, GET = 1, POST = 2, HEAD = 3, PUT = 4 };

/** "GET", "POST", "HEAD", "PUT" or "unknown". */
std::string_view RequestMethodString(HTTPRequestMethod method);

/** One request in flight, shared by the event thread and the worker that
 *  runs its handler. The libevent handle is used by one thread at a time:
 *  the event thread until the work item is queued, the worker until
 *  WriteReply, the event thread after it. */
class HTTPRequest
{
public:
    HTTPRequest(evhttp_request* req, const util::SignalInterrupt& interrupt);
    /** Replies 500 "Unhandled request" when no reply was written. */
    ~HTTPRequest();
    HTTPRequest(const HTTPRequest&) = delete;
    HTTPRequest& operator=(const HTTPRequest&) = delete;

    /** Path and query as received, not decoded. */
    std::string RequestURI() const;
    /** The client's address and port; the invalid default without a connection. */
    CService PeerService() const;
    HTTPRequestMethod RequestMethod() const;
    /** The first query value of key (case-sensitive). Throws
     *  std::runtime_error when libevent cannot parse the URI. */
    std::optional<std::string> FindQueryValue(const std::string& key) const;
    /** (present, value) of the first header of that name, any case. */
    std::pair<bool, std::string> FindHeader(const std::string& name) const;
    /** The whole body; a second call returns "". */
    std::string TakeBody();
    /** Adds a reply header; repeated names are sent again, not replaced. */
    void AddReplyHeader(const std::string& name, const std::string& value);
    /** Queues the reply for the event thread; once only (an assertion). */
    void WriteReply(int status, std::span<const std::byte> body);
    void WriteReply(int status, std::string_view body = {})
    {
        WriteReply(status, std::as_bytes(std::span{body.data(), body.size()}));
    }
    /** Books a reply for WriteReplyAfter. Each waiting reply keeps its
     *  connection busy, so only a share of the connection limit may wait at
     *  once: false when none is left. */
    [[nodiscard]] bool BookReplyAfter();
    /** Gives back a booking that no reply will use. */
    void CancelReplyBooking();
    /** As WriteReply, but the event thread sends the reply only after delay,
     *  holding no worker meanwhile; booked first. StopHTTPServer sends
     *  waiting ones at once. A connection whose reply waits may be closed
     *  unanswered to make room for a new connection. */
    void WriteReplyAfter(std::chrono::milliseconds delay, int status, std::string_view body = {});
    /** Instead of a reply: the handler returns, and runs again on a worker
     *  after delay at the earliest, those due in the order requests were put
     *  back (one not yet due holds up none behind it), the connection held
     *  meanwhile with no worker. A request put back again right after it ran
     *  keeps its place at the front. For work that may not go on yet, such
     *  as the answer to a failed login while the pauses are booked ahead;
     *  StopHTTPServer answers such requests with 503. */
    void RunAgainAfter(std::chrono::milliseconds delay);
    /** The delay RunAgainAfter asked for, once; none when it was not called. */
    std::optional<std::chrono::milliseconds> TakeRunAgain() { return std::exchange(m_run_again, std::nullopt); }
    /** Whether the request waited to run again before. */
    bool RanAgain() const { return m_ran_again; }
    void MarkRanAgain() { m_ran_again = true; }
    /** What a handler keeps while its request waits to run again; freed
     *  with the request, however it ends. */
    std::shared_ptr<void>& RunAgainState() { return m_run_again_state; }
    /** Event thread, while the request waits to run again: its connection. */
    evhttp_connection* Connection() const;
    /** Event thread: the connection is being closed and frees the request
     *  with it; nothing is sent. */
    void Abandon();
    /** True once the client's connection is known to be closed or reset
     *  (not merely shut for sending): a call that waits for something else
     *  can end. Safe from any thread. */
    bool ClientGone() const { return m_client_gone.load(std::memory_order_relaxed); }
    /** Event thread: the connection was seen closed. */
    void MarkClientGone() { m_client_gone.store(true, std::memory_order_relaxed); }

private:
    void SendReply(int status, std::span<const std::byte> body, std::optional<std::chrono::milliseconds> delay);

    evhttp_request* req;
    const util::SignalInterrupt& m_interrupt;
    bool replySent{false};
    bool m_booked{false};
    std::optional<std::chrono::milliseconds> m_run_again;
    bool m_ran_again{false};
    std::shared_ptr<void> m_run_again_state;
    std::atomic<bool> m_client_gone{false};
};

/** Requests in flight per connection, so shutdown can wait for them. Its
 *  callbacks run on the event thread; safe from any thread. */
class HTTPRequestTracker
{
public:
    void AddRequest(evhttp_request* req);
    /** libevent's on-complete callback of a request. */
    void RemoveRequest(evhttp_request* req);
    /** libevent's close callback of a connection. */
    void RemoveConnection(const evhttp_connection* conn);
    size_t ConnectionCount() const;
    void WaitForNoConnections();

private:
    void EraseLocked(std::unordered_map<const evhttp_connection*, uint64_t>::iterator it);

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::unordered_map<const evhttp_connection*, uint64_t> m_tracker;
};

/** Bounds the open connections and the time a connection may wait for a
 *  request without sending, so that slow or idle clients cannot hold every
 *  descriptor, while a request whose bytes keep coming is read to its end.
 *  Bookkeeping only: the event thread reports what happens and closes what
 *  it is told to. Not thread-safe; the event thread owns it. */
class HTTPConnectionAdmission
{
public:
    using Clock = std::chrono::steady_clock;

    HTTPConnectionAdmission(size_t max_connections, std::chrono::seconds deadline)
        : m_max_connections{std::max<size_t>(max_connections, 1)}, m_deadline{deadline}
    {
    }

    /** What Admit closes, and for the log, what kind of connection it is. */
    struct Choice {
        evhttp_connection* conn{nullptr};
        std::string_view what;
    };
    /** Whether bytes of a request wait to be read on a connection. */
    using HasInput = std::function<bool(const evhttp_connection*)>;

    /** A new connection, waiting for its first request from now. Returns the
     *  one to close to stay within the limit, nullptr while there is room.
     *  A connection whose request is being answered is never closed, nor one
     *  whose request is under way before it had a fair time to arrive, unless
     *  a correct client's kept connection would go instead. In order: the
     *  youngest of those whose failed login waits its turn for a pause, then
     *  of those whose failed login waits out its pause; the one idle longest
     *  after its login was refused; the one silent longest since it
     *  connected, if that is the fair time; the oldest silent one that has
     *  been for MIN_SILENT_TIME, then the oldest younger one; the oldest
     *  whose request is still incomplete; the one idle longest after a
     *  reply; else conn itself. */
    Choice Admit(evhttp_connection* conn, Clock::time_point now, const HasInput& has_input = {});
    /** Whether a new connection would find room now, or one Admit would close for it. */
    bool CanMakeRoom(Clock::time_point now, const HasInput& has_input = {}) const;
    /** Bytes came on conn: while it waits for a request, its time without
     *  sending starts again. */
    void InputArrived(evhttp_connection* conn, Clock::time_point now);
    /** A whole request arrived: conn is busy until its reply has gone out. */
    void RequestArrived(evhttp_connection* conn);
    /** conn's reply waits on a timer from now (a failed login's pause): it
     *  holds no worker, and may be closed for a new connection. */
    void ReplyPostponed(evhttp_connection* conn, Clock::time_point now);
    /** conn's request waits to run again, unanswered (a failed login waiting
     *  its turn for a pause): it may be closed for a new connection. It waits
     *  its turn from now, or, put back again, from when it was first put back. */
    void RequestParked(evhttp_connection* conn, Clock::time_point now, bool again = false);
    /** The reply went out; conn waits for its next request from now. With
     *  login_refused the reply refused the request's login. */
    void ReplySent(evhttp_connection* conn, Clock::time_point now, bool login_refused = false);
    void Closed(evhttp_connection* conn);
    /** Connections waiting for a request that sent nothing for longer than the deadline. */
    std::vector<evhttp_connection*> Late(Clock::time_point now) const;
    /** Whether conn, waiting, may take a refusal: it was never answered, or
     *  sent part of a request since. One idle after a reply is just closed,
     *  since a refusal could cross the client's next request. */
    bool AwaitsAnswer(const evhttp_connection* conn) const;
    size_t Count() const { return m_connections.size(); }

private:
    enum class State { WAITING, BUSY, POSTPONED, PARKED };
    struct Entry {
        State state;
        Clock::time_point since;  //!< when the state began; unused while busy
        bool served{false};       //!< a reply went out on it before
        Clock::time_point active; //!< while waiting: when it last sent, or began to wait
        bool sent{false};         //!< while waiting: bytes of a request came
        bool refused{false};      //!< while waiting: the last reply refused its login
    };
    //! What Admit closes for conn (none: a newcomer that is not kept yet).
    Choice Pick(const evhttp_connection* conn, Clock::time_point now, const HasInput& has_input) const;
    //! The oldest connection other than conn that pick accepts, or nullptr.
    evhttp_connection* Oldest(const evhttp_connection* conn, const std::function<bool(const Entry&)>& pick) const;
    //! The youngest connection other than conn that pick accepts, or nullptr.
    evhttp_connection* Youngest(const evhttp_connection* conn, const std::function<bool(const Entry&)>& pick) const;
    //! Oldest or Youngest.
    evhttp_connection* Edge(const evhttp_connection* conn, const std::function<bool(const Entry&)>& pick,
                            bool youngest) const;
    //! The oldest waiting connection other than conn that pick accepts and
    //! that has no input, or nullptr.
    evhttp_connection* OldestQuiet(const evhttp_connection* conn, const std::function<bool(const Entry&)>& pick,
                                   const HasInput& has_input) const;

    const size_t m_max_connections;
    const std::chrono::seconds m_deadline;
    std::unordered_map<evhttp_connection*, Entry> m_connections;
};

/** Largest number of connections the server keeps open; set before
 *  InitHTTPServer from the node's descriptor budget. */
void SetHTTPConnectionLimit(size_t max_connections);
size_t HTTPConnectionLimit();
inline constexpr size_t DEFAULT_HTTP_CONNECTION_LIMIT = 256;
/** How long a request under way is safe from being closed for room. */
inline constexpr std::chrono::seconds FAIR_REQUEST_TIME{2};
/** How long a new connection that has sent nothing is safe from being closed for room. */
inline constexpr std::chrono::milliseconds MIN_SILENT_TIME{50};
/** The share of the connections that postponed replies may keep busy: the
 *  rest stays for the clients that are answered at once. */
inline size_t MaxPostponedReplies(size_t max_connections) { return std::max<size_t>(max_connections / 4, 1); }

/** A handler gets the request and the URI after its prefix; its result is ignored. */
using HTTPRequestHandler = std::function<bool(HTTPRequest* req, const std::string& path)>;

/** Allow list, libevent set-up, listening sockets; false (after reporting
 *  the error) when the server cannot run. Options come from the process
 *  option store. report_error shows option errors to the user. */
bool InitHTTPServer(const util::SignalInterrupt& interrupt,
                    const std::function<void(const bilingual_str&)>& report_error = {});
/** Starts the workers and the event thread. */
void StartHTTPServer();
/** New requests get 503; queued ones still run. */
void InterruptHTTPServer();
/** Drains the workers, stops listening, waits for open requests, joins "http". */
void StopHTTPServer();

/** Tells from a short request body whether the request goes to the urgent
 *  worker, which queued requests never hold up. */
using HTTPUrgentTest = std::function<bool(std::string_view body)>;
/** Bodies from this size on are never urgent, and are not looked at. */
inline constexpr size_t MAX_URGENT_BODY_SIZE = 1024;

/** The first matching entry, in registration order, handles a request:
 *  exact entries match the whole URI, others its beginning. A request the
 *  entry's urgent test picks runs on the urgent worker. */
void RegisterHTTPHandler(const std::string& prefix, bool exact_match, const HTTPRequestHandler& handler,
                         const HTTPUrgentTest& urgent = {});
void UnregisterHTTPHandler(const std::string& prefix, bool exact_match);

/** The server's event base; null before InitHTTPServer and after StopHTTPServer. */
event_base* HTTPEventBase();
/** Switches libevent's own debug messages on or off. */
void SetLibeventDebugLogging(bool enable);

#endif // QUENDAL_HTTPSERVER_H
