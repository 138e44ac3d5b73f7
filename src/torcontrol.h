#ifndef QUENDAL_TORCONTROL_H
#define QUENDAL_TORCONTROL_H

// A client of the Tor daemon's control port that publishes an onion service
// for this node. Everything runs on the "torcontrol" thread inside its own
// libevent loop; nothing here is locked. Effects on shared node state go
// through the thread-safe local-address map, proxy table and reachable set.

#include <netaddress.h>
#include <util/fs.h>

#include <event2/util.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct event;
struct event_base;
struct bufferevent;

inline constexpr uint16_t DEFAULT_TOR_CONTROL_PORT{9051};
inline const std::string DEFAULT_TOR_CONTROL{"127.0.0.1:" + std::to_string(DEFAULT_TOR_CONTROL_PORT)};
inline constexpr uint16_t DEFAULT_TOR_SOCKS_PORT{9050};
//! The most unterminated input tolerated on the control connection.
inline constexpr size_t TOR_MAX_LINE_LENGTH{100000};
//! The most one reply may hold, in lines and in bytes of text: far above the
//! few lines a daemon answers to the commands sent here.
inline constexpr size_t TOR_MAX_REPLY_LINES{100000};
inline constexpr size_t TOR_MAX_REPLY_BYTES{32 << 20};
inline constexpr size_t TOR_COOKIE_SIZE{32};
inline constexpr size_t TOR_NONCE_SIZE{32};
inline constexpr float TOR_RETRY_MAX{600.0f};

//! One reply of the control protocol.
class TorControlReply
{
public:
    int status_code{0};
    //! Every line without its code and separator.
    std::vector<std::string> text_lines;

    void Reset()
    {
        status_code = 0;
        text_lines.clear();
    }
};

//! The line-based control connection. Hands every completed reply to the
//! handler queued with its command, in sending order; asynchronous events
//! (600 and above) are dropped.
class TorControlConnection
{
public:
    using ConnectionHandler = std::function<void(TorControlConnection&)>;
    using ReplyHandler = std::function<void(TorControlConnection&, const TorControlReply&)>;

    explicit TorControlConnection(event_base* base);
    ~TorControlConnection();
    TorControlConnection(const TorControlConnection&) = delete;
    TorControlConnection& operator=(const TorControlConnection&) = delete;

    //! Starts a non-blocking connection to tor_control_center (port 9051 when
    //! none is given); the outcome arrives through connected or disconnected.
    //! False when the attempt could not even start.
    bool Connect(const std::string& tor_control_center, const ConnectionHandler& connected,
                 const ConnectionHandler& disconnected);
    //! Queues cmd (sent with CR LF) and its reply handler; false when not connected.
    bool SendCommand(const std::string& cmd, const ReplyHandler& reply_handler);
    //! Drops the connection without notifying anybody, and with it the
    //! handlers of the commands still waiting for their replies.
    void Close();

private:
    static void readcb(bufferevent* bev, void* ctx);
    static void eventcb(bufferevent* bev, short what, void* ctx);
    //! Closes and tells on_disconnected, so that the owner reconnects.
    void CloseAndNotify();

    ConnectionHandler on_connected;
    ConnectionHandler on_disconnected;
    event_base* const m_event_base;
    bufferevent* buffer_event{nullptr};
    TorControlReply pending_reply;
    //! The text bytes of pending_reply.
    size_t pending_bytes{0};
    std::deque<ReplyHandler> handler_queue;
    //! Counts the closes, so that reading stops once a handler closed.
    uint64_t m_closes{0};
};

//! The keyword before the first space and the rest after it.
std::pair<std::string, std::string> SplitReplyLine(const std::string& s);
//! KEY=VALUE pairs (values unquoted and unescaped); empty on malformed text.
std::map<std::string, std::string> ParseReplyKeyValues(const std::string& s);

//! Why key cannot serve as an onion service key (empty when it can): the
//! check of a key read from the key file and of one the daemon hands over.
std::string OnionKeyProblem(std::string_view key);

//! HMAC-SHA256 keyed with key over cookie, client nonce and server nonce.
std::vector<uint8_t> SafeCookieDigest(const std::string& key, const std::vector<uint8_t>& cookie,
                                      const std::vector<uint8_t>& client_nonce,
                                      const std::vector<uint8_t>& server_nonce);

//! Drives the control dialogue: protocol information, authentication, the
//! SOCKS port, ADD_ONION; reconnects with back-off when the connection drops.
class TorController
{
public:
    TorController(event_base* base, const std::string& tor_control_center, const CService& target);
    ~TorController();
    TorController(const TorController&) = delete;
    TorController& operator=(const TorController&) = delete;

    //! The onion key file in the network's data directory.
    fs::path GetPrivateKeyFile() const;
    //! Runs from the retry timer.
    void Reconnect();

    //! The delay of the next reconnection, in seconds.
    float RetryDelay() const { return retry_delay; }
    //! The onion address currently advertised (invalid when none).
    const CService& PublishedService() const { return published_service; }

private:
    void connected_cb(TorControlConnection& conn);
    void disconnected_cb(TorControlConnection& conn);
    void protocolinfo_cb(TorControlConnection& conn, const TorControlReply& reply);
    void authchallenge_cb(TorControlConnection& conn, const TorControlReply& reply);
    void auth_cb(TorControlConnection& conn, const TorControlReply& reply);
    void get_socks_cb(TorControlConnection& conn, const TorControlReply& reply);
    void add_onion_cb(TorControlConnection& conn, const TorControlReply& reply);
    //! Schedules the next reconnection and grows the back-off.
    void ScheduleReconnect();
    static void reconnect_cb(evutil_socket_t fd, short what, void* arg);

    event_base* const m_event_base;
    const std::string control_address;
    TorControlConnection connection;
    std::string onion_private_key;
    //! Why the cached key file, which exists, could not be read; empty otherwise.
    std::string m_key_file_error;
    std::string onion_service_id;
    event* retry_event{nullptr};
    float retry_delay{1.0f};
    CService published_service;
    const CService onion_target;
    std::vector<uint8_t> auth_cookie;
    std::vector<uint8_t> client_nonce;
};

//! The next back-off delay after delay: 1.5 times longer, at most 600 s.
float NextTorRetryDelay(float delay);

//! Starts the "torcontrol" thread publishing an onion service towards target.
void StartTorControl(CService onion_service_target);
//! Breaks the control thread's loop; callable from any thread.
void InterruptTorControl();
//! Joins the control thread (interrupt first) and frees its loop.
void EndTorControl();

//! 127.0.0.1 with port: the default onion target.
CService LoopbackOnionTarget(uint16_t port);

#endif // QUENDAL_TORCONTROL_H
