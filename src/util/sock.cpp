/*
 * Wraps one socket descriptor that the object owns and closes, with thin calls that pass on the
 * system's result and errno. On these, SendAll and RecvUntilTerminator build whole transfers: try
 * without blocking, sort errno with IsPermanentSocketError, check the deadline and the interrupt,
 * then wait in poll for a bounded slice. Trying before checking gives even a zero time-out one
 * attempt. These loops throw std::runtime_error on failure, while the thin calls report through
 * their return values.
 */
#include <util/sock.h>

#include <logging/logging.h>
#include <tinyformat/tinyformat.h>
#include <util/fs_helpers.h>
#include <util/time.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

Sock::Sock(SOCKET handle) : m_handle{handle} {}

// The source gives up the descriptor, so that only one destructor closes it.
Sock::Sock(Sock&& other) noexcept : m_handle{other.m_handle} { other.m_handle = INVALID_SOCKET; }

Sock& Sock::operator=(Sock&& other) noexcept
{
    // Without this test, self-assignment would close the descriptor and lose it.
    if (this != &other) {
        Close();
        m_handle = other.m_handle;
        other.m_handle = INVALID_SOCKET;
    }
    return *this;
}

Sock::~Sock() { Close(); }

void Sock::Close()
{
    if (m_handle == INVALID_SOCKET) return;
    if (close(m_handle) != 0) {
        LogWarning("Error closing socket %d: %s", m_handle, SocketErrorText(errno));
    }
    // Forgotten even when close() failed: on Linux the number is usually free again by then and
    // may soon belong to another file.
    m_handle = INVALID_SOCKET;
}

ssize_t Sock::Send(const void* data, size_t len, int flags) const
{
    // Without MSG_NOSIGNAL, writing to a stream whose connection is gone would raise SIGPIPE,
    // which ends the process by default; this way the call fails with EPIPE.
    return send(m_handle, data, len, flags | MSG_NOSIGNAL);
}

ssize_t Sock::Recv(void* buf, size_t len, int flags) const { return recv(m_handle, buf, len, flags); }

int Sock::ConnectTo(const sockaddr* addr, socklen_t len) const { return connect(m_handle, addr, len); }

int Sock::BindTo(const sockaddr* addr, socklen_t len) const { return bind(m_handle, addr, len); }

int Sock::ListenOn(int backlog) const { return listen(m_handle, backlog); }

std::unique_ptr<Sock> Sock::AcceptConnection(sockaddr* addr, socklen_t* len) const
{
    // accept() does not pass the listening socket's O_NONBLOCK on (Linux):
    // a blocking peer socket would let a peer that stops reading hold the
    // thread that sends to it, and every lock that thread holds. Close-on-exec
    // keeps the connection out of any program the process starts.
    const SOCKET handle{accept4(m_handle, addr, len, SOCK_NONBLOCK | SOCK_CLOEXEC)};
    if (handle == INVALID_SOCKET) return nullptr;
    try {
        return std::make_unique<Sock>(handle);
    } catch (const std::exception&) {
        // No Sock owns the descriptor yet when the allocation fails, so it is closed by hand.
        close(handle);
        return nullptr;
    }
}

int Sock::GetOption(int level, int name, void* value, socklen_t* len) const
{
    return getsockopt(m_handle, level, name, value, len);
}

int Sock::SetOption(int level, int name, const void* value, socklen_t len) const
{
    return setsockopt(m_handle, level, name, value, len);
}

int Sock::LocalName(sockaddr* addr, socklen_t* len) const { return getsockname(m_handle, addr, len); }

bool Sock::MakeNonBlocking() const
{
    // The flags are read first because F_SETFL replaces the whole set.
    const int flags{fcntl(m_handle, F_GETFL, 0)};
    return flags != -1 && fcntl(m_handle, F_SETFL, flags | O_NONBLOCK) != -1;
}

bool Sock::CanSelect() const { return true; }

// True means that poll worked, not that the socket is ready: after a time-out the result is still
// true and *ready is 0. On false, *ready is left untouched.
bool Sock::WaitFor(std::chrono::milliseconds timeout, Event wanted, Event* ready) const
{
    // A non-owning pointer: the map must not close this socket.
    const std::shared_ptr<const Sock> self{this, [](const Sock*) {}};
    SocketEventMap events{{self, Events{wanted}}};
    if (!WaitForMany(timeout, events)) return false;
    if (ready != nullptr) *ready = events.begin()->second.ready;
    return true;
}

bool Sock::WaitForMany(std::chrono::milliseconds timeout, SocketEventMap& events) const
{
    // poll rather than select: descriptors above 1023 would overrun an fd_set.
    if (events.empty()) return false;
    std::vector<pollfd> fds;
    fds.reserve(events.size());
    for (const auto& [sock, ev] : events) {
        if (!sock->CanSelect()) return false;
        pollfd fd{};
        fd.fd = sock->m_handle;
        if (ev.wanted & EV_RECV) fd.events |= POLLIN;
        if (ev.wanted & EV_SEND) fd.events |= POLLOUT;
        fds.push_back(fd);
    }
    // A negative time-out would make poll wait without end; the upper bound keeps the value within
    // an int.
    const auto ms{std::clamp<int64_t>(timeout.count(), 0, INT32_MAX)};
    if (poll(fds.data(), fds.size(), static_cast<int>(ms)) < 0) return false;
    size_t i{0};
    // The map has not changed since fds was filled, so this second pass meets the sockets in the
    // same order and i finds the matching entry.
    for (auto& [sock, ev] : events) {
        const short got{fds[i++].revents};
        ev.ready = 0;
        if (got & POLLIN) ev.ready |= EV_RECV;
        if (got & POLLOUT) ev.ready |= EV_SEND;
        // poll reports these whether asked for or not, so EV_ERR can appear in ready without being
        // in wanted.
        if (got & (POLLERR | POLLHUP | POLLNVAL)) ev.ready |= EV_ERR;
    }
    return true;
}

namespace {
// The time-out loops run on the steady clock: the node clock stands still
// under mock time, which would block a thread until shutdown.
std::chrono::milliseconds Remaining(SteadyTimePoint deadline)
{
    const auto left{std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyNow())};
    // The cap brings the loops back to test the interrupt long before a distant deadline; the
    // floor covers a deadline already passed.
    return std::clamp(left, std::chrono::milliseconds{0}, MAX_IO_WAIT_MS);
}
} // namespace

void Sock::SendAll(std::span<const unsigned char> data, std::chrono::milliseconds timeout,
                   CThreadInterrupt& interrupt) const
{
    const SteadyTimePoint deadline{SteadyNow() + timeout};
    size_t sent{0};
    for (;;) {
        // Never waits inside send(), whatever the socket's mode: the time-out
        // and the interruption are only checked between calls.
        const ssize_t n{Send(data.data() + sent, data.size() - sent, MSG_DONTWAIT)};
        if (n > 0) {
            sent += static_cast<size_t>(n);
            if (sent == data.size()) return;
        } else {
            const int err{errno};
            if (IsPermanentSocketError(err)) throw std::runtime_error(tfm::format("send(): %s", SocketErrorText(err)));
        }
        if (SteadyNow() >= deadline) {
            throw std::runtime_error(
                tfm::format("Send timeout (sent only %u of %u bytes before that)", sent, data.size()));
        }
        if (interrupt) {
            throw std::runtime_error(
                tfm::format("Send interrupted (sent only %u of %u bytes before that)", sent, data.size()));
        }
        // The result is ignored: whether the socket is ready, the slice ran out or poll failed,
        // the next send() decides.
        WaitFor(Remaining(deadline), EV_SEND);
    }
}

void Sock::SendAll(const std::string& data, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt) const
{
    SendAll(std::span{reinterpret_cast<const unsigned char*>(data.data()), data.size()}, timeout, interrupt);
}

std::string Sock::RecvUntilTerminator(uint8_t terminator, std::chrono::milliseconds timeout,
                                      CThreadInterrupt& interrupt, size_t max_data) const
{
    const SteadyTimePoint deadline{SteadyNow() + timeout};
    std::string data;
    for (;;) {
        // The terminator needs room within the limit: with max_data 5, "abcd" plus the terminator
        // is returned, but five other bytes fill data and fail this test.
        if (data.size() >= max_data) {
            throw std::runtime_error(tfm::format("Received too many bytes without a terminator (%u)", data.size()));
        }
        char buf[512];
        // Peek first so that nothing after the terminator leaves the socket.
        const ssize_t peeked{Recv(buf, std::min(sizeof(buf), max_data - data.size()), MSG_PEEK | MSG_DONTWAIT)};
        if (peeked == 0) throw std::runtime_error("Connection unexpectedly closed by peer");
        if (peeked < 0) {
            const int err{errno};
            if (IsPermanentSocketError(err)) throw std::runtime_error(tfm::format("recv(): %s", SocketErrorText(err)));
        } else {
            const auto p{static_cast<size_t>(peeked)};
            const auto end{std::find(buf, buf + p, static_cast<char>(terminator))};
            const bool found{end != buf + p};
            const size_t n{found ? static_cast<size_t>(end - buf) + 1 : p};
            // Takes only what was peeked, up to and including the terminator, which is then left
            // out of data. Those bytes are already queued, so the call does not wait, provided no
            // other thread reads this socket.
            const ssize_t got{Recv(buf, n, 0)};
            if (got < 0 || static_cast<size_t>(got) != n) {
                throw std::runtime_error(tfm::format(
                    "recv() returned %u bytes on attempt to read %u bytes but previous peek claimed %u bytes are available",
                    got, n, p));
            }
            data.append(buf, found ? n - 1 : n);
            if (found) return data;
        }
        if (SteadyNow() >= deadline) {
            throw std::runtime_error(
                tfm::format("Receive timeout (received %u bytes without terminator before that)", data.size()));
        }
        if (interrupt) {
            throw std::runtime_error(
                tfm::format("Receive interrupted (received %u bytes without terminator before that)", data.size()));
        }
        WaitFor(Remaining(deadline), EV_RECV);
    }
}

// Peeking leaves the byte for the next real read. A peer that closed after sending data counts as
// connected until that data has been read; only then does recv give 0.
bool Sock::IsStillConnected(std::string& errmsg) const
{
    if (m_handle == INVALID_SOCKET) {
        errmsg = "not connected";
        return false;
    }
    char c;
    // Never block: a quiet live peer must not stall the caller.
    const ssize_t n{Recv(&c, 1, MSG_PEEK | MSG_DONTWAIT)};
    if (n == 0) {
        errmsg = "closed";
        return false;
    }
    if (n < 0) {
        const int err{errno};
        if (!IsPermanentSocketError(err)) return true;
        errmsg = SocketErrorText(err);
        return false;
    }
    return true;
}

std::string SocketErrorText(int code) { return ErrnoMessage(code); }

bool IsPermanentSocketError(int code)
{
    // These codes mean try again later: no data or buffer space yet, a signal, or a connect still
    // under way. Any other code makes the transfer loops give up.
    return code != EAGAIN && code != EWOULDBLOCK && code != EINTR && code != EINPROGRESS;
}
