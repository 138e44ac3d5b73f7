#ifndef QUENDAL_UTIL_SOCK_H
#define QUENDAL_UTIL_SOCK_H

// The one owner of an operating-system socket, with its calls as virtual
// operations so that connection code can be driven by substitute sockets.
// A Sock has no lock: its const operations may run on several threads at
// once (one sends while another waits); closing, moving and destruction must
// not overlap any other use, which the owner ensures.

#include <util/threadinterrupt.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include <sys/socket.h>

/** A socket handle; POSIX descriptors are small non-negative integers. */
using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET{-1};

/** Send flag for bytes that are followed at once by more: the kernel holds a
 *  partial segment for them, so that a message header and its payload leave
 *  in one packet. 0 where the platform has no such flag. */
#ifdef MSG_MORE
inline constexpr int SEND_MORE_FOLLOWS{MSG_MORE};
#else
inline constexpr int SEND_MORE_FOLLOWS{0};
#endif

/** The longest single readiness wait inside the time-out loops. */
inline constexpr std::chrono::milliseconds MAX_IO_WAIT_MS{1000};

class Sock
{
public:
    using Event = uint8_t;
    static constexpr Event EV_RECV = 1; // readable
    static constexpr Event EV_SEND = 2; // writable
    static constexpr Event EV_ERR = 4;  // error or exceptional condition

    struct Events {
        explicit Events(Event w) : wanted{w} {}
        Event wanted;
        Event ready{0};
    };

    struct HashSharedPtrSock {
        size_t operator()(const std::shared_ptr<const Sock>& s) const
        {
            return s ? std::hash<SOCKET>{}(s->m_handle) : ~size_t{0};
        }
    };
    struct EqualSharedPtrSock {
        bool operator()(const std::shared_ptr<const Sock>& a, const std::shared_ptr<const Sock>& b) const
        {
            if (a && b) return a->m_handle == b->m_handle;
            return !a && !b;
        }
    };
    /** The sockets of one wait, each with the events wanted and found. */
    using SocketEventMap = std::unordered_map<std::shared_ptr<const Sock>, Events, HashSharedPtrSock, EqualSharedPtrSock>;

    /** Takes ownership of handle. */
    explicit Sock(SOCKET handle);
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    Sock(Sock&& other) noexcept;
    /** Closes its own handle, takes the other's and leaves the other empty. */
    virtual Sock& operator=(Sock&& other) noexcept;
    virtual ~Sock();

    // The raw calls: the platform's results unchanged (-1 with errno set).
    /** send() with MSG_NOSIGNAL added, so a closed peer never raises SIGPIPE. */
    virtual ssize_t Send(const void* data, size_t len, int flags) const;
    virtual ssize_t Recv(void* buf, size_t len, int flags) const;
    virtual int ConnectTo(const sockaddr* addr, socklen_t len) const;
    virtual int BindTo(const sockaddr* addr, socklen_t len) const;
    virtual int ListenOn(int backlog) const;
    /** A new Sock owning the accepted handle, non-blocking and close-on-exec
     *  like the sockets the factory makes, or null on failure (errno set). */
    virtual std::unique_ptr<Sock> AcceptConnection(sockaddr* addr, socklen_t* len) const;
    virtual int GetOption(int level, int name, void* value, socklen_t* len) const;
    virtual int SetOption(int level, int name, const void* value, socklen_t len) const;
    virtual int LocalName(sockaddr* addr, socklen_t* len) const;
    virtual bool MakeNonBlocking() const;
    /** Always true: the readiness wait takes descriptors of any value. */
    virtual bool CanSelect() const;

    /** Waits on this socket alone; stores the events found in *ready when
     *  given. False when the wait itself failed. A time-out is success with
     *  no events. */
    virtual bool WaitFor(std::chrono::milliseconds timeout, Event wanted, Event* ready = nullptr) const;
    /** Waits on every socket of the map and fills each entry's ready bits.
     *  False (ready bits untouched) when the wait failed or the map is empty. */
    virtual bool WaitForMany(std::chrono::milliseconds timeout, SocketEventMap& events) const;

    /** Sends every byte or throws std::runtime_error (error, time-out on the
     *  steady clock, or interruption checked at least once a second). */
    virtual void SendAll(std::span<const unsigned char> data, std::chrono::milliseconds timeout,
                         CThreadInterrupt& interrupt) const;
    virtual void SendAll(const std::string& data, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt) const;

    /** Reads up to and including terminator, consuming no byte after it, and
     *  returns what came before it. Throws std::runtime_error on error, close,
     *  time-out, interruption or max bytes without a terminator. */
    virtual std::string RecvUntilTerminator(uint8_t terminator, std::chrono::milliseconds timeout,
                                            CThreadInterrupt& interrupt, size_t max_data) const;

    /** Peeks one byte: false with the reason in errmsg when the peer closed
     *  or the socket failed; unread data is left in place. */
    virtual bool IsStillConnected(std::string& errmsg) const;

    SOCKET Get() const { return m_handle; }

protected:
    SOCKET m_handle;

private:
    /** Closes an owned handle, warning when the system refuses; never fails. */
    void Close();
};

/** "%s (%d)" with the system's text for a socket error, or "Unknown error (%d)". */
std::string SocketErrorText(int code);
/** False for the transient errors (would block, interrupted, in progress). */
bool IsPermanentSocketError(int code);

#endif // QUENDAL_UTIL_SOCK_H
