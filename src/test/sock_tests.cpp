/*
 * Runs the Sock wrapper against real kernel sockets: connected AF_UNIX pairs for transfers,
 * loopback TCP where connect or accept matters. Small helpers write test bytes, turn a thrown
 * std::runtime_error into its text and fill a send buffer, so that tests can compare exact
 * messages for timeouts, interrupts and closed peers. Time limits are measured with SteadyNow, in
 * some tests while the mock clock stands still. Sock objects own the descriptors, so resetting one
 * end of a pair is how a test closes the peer.
 */
#include <util/sock.h>
#include <util/threadinterrupt.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {
// Two connected stream ends, both blocking at first. They are held by pointer so that a test can
// close one end and keep the other.
struct SockPair {
    SockPair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = std::make_unique<Sock>(fds[0]);
        b = std::make_unique<Sock>(fds[1]);
    }
    std::unique_ptr<Sock> a, b;
};

// F_GETFD changes nothing and fails on a closed descriptor. The kernel reuses numbers, so ask
// before anything else is opened.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A failed ASSERT leaves only this helper: the test is marked as failed, but the caller carries
// on.
void Write(const Sock& s, const std::string& text) { ASSERT_EQ(s.Send(text.data(), text.size(), 0), ssize_t(text.size())); }

// An empty result means that f threw nothing; exceptions of other types pass through.
std::string ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Fills the send buffer of s so that the next send would block.
void FillSendBuffer(const Sock& s)
{
    // Has to come before the loop: nobody reads the other end, so on a blocking socket the last
    // send would never return. The socket stays non-blocking afterwards.
    ASSERT_TRUE(s.MakeNonBlocking());
    const std::vector<char> chunk(65536);
    while (s.Send(chunk.data(), chunk.size(), 0) > 0) {}
}
} // namespace

TEST(SockTest, MoveClosesTheTargetOnceAndEmptiesTheSource)
{
    SockPair first, second;
    // The numbers are noted before the move, since afterwards the objects no longer tell which
    // descriptor was whose.
    const int old_target{first.a->Get()};
    const int moved{second.a->Get()};
    *first.a = std::move(*second.a);
    EXPECT_FALSE(IsOpen(old_target));
    EXPECT_EQ(first.a->Get(), moved);
    EXPECT_EQ(second.a->Get(), INVALID_SOCKET);
    second.a.reset(); // closes nothing
    EXPECT_TRUE(IsOpen(moved));
    first.a.reset();
    EXPECT_FALSE(IsOpen(moved));
}

TEST(SockTest, WaitReportsReadinessAndTimeouts)
{
    SockPair p;
    // The preset 0xFF shows that a timeout counts as success and still overwrites the result with
    // 0.
    Sock::Event ready{0xFF};
    EXPECT_TRUE(p.a->WaitFor(0ms, Sock::EV_RECV, &ready));
    EXPECT_EQ(ready, 0);
    Write(*p.b, "x");
    EXPECT_TRUE(p.a->WaitFor(0ms, Sock::EV_RECV | Sock::EV_SEND, &ready));
    EXPECT_EQ(ready, Sock::EV_RECV | Sock::EV_SEND);

    Sock::SocketEventMap none;
    // Having nothing to wait for is a failure, unlike a timeout.
    EXPECT_FALSE(p.a->WaitForMany(1000ms, none));
}

TEST(SockTest, FailedConnectIsReportedAsError)
{
    // A port nobody listens on: bind, read the port, close.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    {
        Sock probe{socket(AF_INET, SOCK_STREAM, 0)};
        // The port in addr is 0, so the kernel picks a free one, and LocalName writes it back into
        // addr for the connect below.
        ASSERT_EQ(probe.BindTo(reinterpret_cast<sockaddr*>(&addr), len), 0);
        ASSERT_EQ(probe.LocalName(reinterpret_cast<sockaddr*>(&addr), &len), 0);
    }
    Sock s{socket(AF_INET, SOCK_STREAM, 0)};
    ASSERT_TRUE(s.MakeNonBlocking());
    // The result is left unchecked because a non-blocking connect normally returns before the
    // outcome is known; the wait delivers it.
    s.ConnectTo(reinterpret_cast<sockaddr*>(&addr), len);
    Sock::Event ready{0};
    ASSERT_TRUE(s.WaitFor(2000ms, Sock::EV_RECV, &ready));
    // The error is reported although only EV_RECV was asked for.
    EXPECT_TRUE(ready & Sock::EV_ERR);
}

// An fd_set covers descriptors 0 to 1023, so a wait built on select() could not handle the 1500
// used here.
TEST(SockTest, WaitWorksForDescriptorsAbove1023)
{
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlimit before{lim};
    // Ordinary users start at a soft limit of 1024 with a much higher hard limit.
    if (lim.rlim_cur <= 1500 && lim.rlim_max > 1500) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    // Serves as a scope guard: the old limit comes back on every way out, including the skip and
    // failed assertions.
    const std::unique_ptr<const rlimit, void (*)(const rlimit*)> restore{
        &before, [](const rlimit* l) { setrlimit(RLIMIT_NOFILE, l); }};
    // The limit is one above the highest descriptor allowed, so descriptor 1500 needs at least
    // 1501.
    if (lim.rlim_cur <= 1500) {
        GTEST_SKIP() << "needs descriptor 1500, but the hard limit on open files is " << lim.rlim_max
                     << " (ulimit -Hn)";
    }
    SockPair p;
    // The duplicate refers to the same socket but is a descriptor of its own, so p.a and s each
    // close theirs once.
    const int high{dup2(p.a->Get(), 1500)};
    ASSERT_EQ(high, 1500);
    Sock s{high};
    Write(*p.b, "x");
    Sock::Event ready{0};
    EXPECT_TRUE(s.WaitFor(1000ms, Sock::EV_RECV, &ready));
    EXPECT_EQ(ready, Sock::EV_RECV);
}

TEST(SockTest, RecvUntilTerminatorStopsAtTheTerminator)
{
    CThreadInterrupt interrupt;
    SockPair p;
    Write(*p.b, "abc\ndef");
    EXPECT_EQ(p.a->RecvUntilTerminator('\n', 1000ms, interrupt, 100), "abc");
    char rest[8]{};
    // The newline was taken off the socket but not returned, and nothing behind it was consumed:
    // just the 3 bytes "def" remain.
    EXPECT_EQ(p.a->Recv(rest, sizeof(rest), 0), 3);
    EXPECT_STREQ(rest, "def");

    Write(*p.b, "abcd");
    EXPECT_EQ(ErrorOf([&] { p.a->RecvUntilTerminator('\n', 1000ms, interrupt, 3); }),
              "Received too many bytes without a terminator (3)");

    SockPair q;
    Write(*q.b, "ab");
    // Bytes sent before the close still arrive, so the reader gets "ab" first and then the end of
    // the stream.
    q.b.reset();
    EXPECT_EQ(ErrorOf([&] { q.a->RecvUntilTerminator('\n', 1000ms, interrupt, 100); }),
              "Connection unexpectedly closed by peer");
}

TEST(SockTest, RecvUntilTerminatorTimesOutOnTheSteadyClockUnderMockTime)
{
    CThreadInterrupt interrupt;
    SockPair p;
    Write(*p.b, "ab");
    // The mock clock now stands still; a timeout counted on it would never run out.
    SetMockTimeSeconds(1'700'000'000);
    const auto start{SteadyNow()};
    const std::string error{ErrorOf([&] { p.a->RecvUntilTerminator('\n', 100ms, interrupt, 100); })};
    SetMockTimeSeconds(0);
    EXPECT_EQ(error, "Receive timeout (received 2 bytes without terminator before that)");
    EXPECT_LT(SteadyNow() - start, 2s);

    interrupt.Trigger();
    // The first call already took "ab" off the socket, hence 0 bytes here.
    EXPECT_EQ(ErrorOf([&] { p.a->RecvUntilTerminator('\n', 10000ms, interrupt, 100); }),
              "Receive interrupted (received 0 bytes without terminator before that)");
}

TEST(SockTest, SendAllTimesOutOrStopsOnInterrupt)
{
    SockPair p;
    FillSendBuffer(*p.a);
    CThreadInterrupt interrupt;
    const std::string data(1000, 'x');
    SetMockTimeSeconds(1'700'000'000);
    EXPECT_EQ(ErrorOf([&] { p.a->SendAll(data, 100ms, interrupt); }),
              "Send timeout (sent only 0 of 1000 bytes before that)");
    SetMockTimeSeconds(0);

    // The interrupt comes after about 100 ms against a timeout of 60 s, so finishing within 3 s
    // can only be due to the interrupt.
    std::thread trigger{[&] {
        std::this_thread::sleep_for(100ms);
        interrupt.Trigger();
    }};
    const auto start{SteadyNow()};
    // EXPECT rather than ASSERT: returning before the join would destroy a running std::thread,
    // which ends the program.
    EXPECT_EQ(ErrorOf([&] { p.a->SendAll(data, 60000ms, interrupt); }),
              "Send interrupted (sent only 0 of 1000 bytes before that)");
    EXPECT_LT(SteadyNow() - start, 3s);
    trigger.join();
}

TEST(SockTest, SendAllTimesOutOnABlockingSocket)
{
    SockPair p; // blocking, as a socket handed over by another component may be
    const std::vector<char> chunk(65536);
    // MSG_DONTWAIT applies to these sends alone and leaves the socket blocking, which
    // FillSendBuffer would not.
    while (p.a->Send(chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {}
    CThreadInterrupt interrupt;
    // Should the send wait after all, ending the other side ends it, with another error.
    std::promise<void> done;
    std::thread watchdog{[&, finished = done.get_future()] {
        if (finished.wait_for(3s) == std::future_status::timeout) shutdown(p.b->Get(), SHUT_RDWR);
    }};
    const auto start{SteadyNow()};
    EXPECT_EQ(ErrorOf([&] { p.a->SendAll(std::string(1000, 'x'), 100ms, interrupt); }),
              "Send timeout (sent only 0 of 1000 bytes before that)");
    EXPECT_LT(SteadyNow() - start, 3s);
    // Lets the watchdog finish at once; otherwise the join would wait out the rest of its 3 s.
    done.set_value();
    watchdog.join();
}

TEST(SockTest, AcceptedSocketIsNonBlockingAndCloseOnExec)
{
    // The listening socket is blocking too: the mode is the accept's own.
    Sock listener{socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    ASSERT_EQ(listener.BindTo(reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(listener.LocalName(reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(listener.ListenOn(1), 0);
    Sock client{socket(AF_INET, SOCK_STREAM, 0)};
    // The kernel completes the handshake into the listen queue, so this blocking connect returns
    // before anyone accepts.
    ASSERT_EQ(client.ConnectTo(reinterpret_cast<sockaddr*>(&addr), len), 0);
    sockaddr_storage peer{};
    socklen_t peer_len{sizeof(peer)};
    const std::unique_ptr<Sock> accepted{listener.AcceptConnection(reinterpret_cast<sockaddr*>(&peer), &peer_len)};
    ASSERT_TRUE(accepted);
    // Must stop the test on failure, because the Recv below would hang on a blocking socket.
    ASSERT_TRUE(fcntl(accepted->Get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(accepted->Get(), F_GETFD) & FD_CLOEXEC);
    // Nothing to read: an answer at once, not a wait.
    char c;
    EXPECT_EQ(accepted->Recv(&c, 1, 0), -1);
    EXPECT_FALSE(IsPermanentSocketError(errno));
}

TEST(SockTest, SendToClosedPeerFailsWithoutSignal)
{
    SockPair p;
    // The check that follows compares only the start of the message: rfind from position 0 can
    // match at index 0 alone.
    p.b.reset();
    CThreadInterrupt interrupt;
    // Without MSG_NOSIGNAL this would end the process with SIGPIPE.
    EXPECT_EQ(ErrorOf([&] { p.a->SendAll(std::string{"x"}, 1000ms, interrupt); }).rfind("send(): ", 0), 0u);
}

TEST(SockTest, IsStillConnectedPeeksWithoutConsuming)
{
    SockPair p;
    std::string error;
    EXPECT_TRUE(p.a->IsStillConnected(error));
    Write(*p.b, "z");
    EXPECT_TRUE(p.a->IsStillConnected(error));
    char c{0};
    // The byte is still there, so the connection check before it only peeked.
    EXPECT_EQ(p.a->Recv(&c, 1, 0), 1);
    EXPECT_EQ(c, 'z');
    p.b.reset();
    EXPECT_FALSE(p.a->IsStillConnected(error));
    EXPECT_EQ(error, "closed");

    Sock empty{INVALID_SOCKET};
    EXPECT_FALSE(empty.IsStillConnected(error));
    EXPECT_EQ(error, "not connected");
}

TEST(SockTest, ErrorTextsAndTransientCodes)
{
    EXPECT_FALSE(IsPermanentSocketError(EAGAIN));
    EXPECT_FALSE(IsPermanentSocketError(EINTR));
    EXPECT_FALSE(IsPermanentSocketError(EINPROGRESS));
    EXPECT_TRUE(IsPermanentSocketError(ECONNRESET));
    EXPECT_EQ(SocketErrorText(ECONNRESET), std::string{strerror(ECONNRESET)} + " (" + std::to_string(ECONNRESET) + ")");
}
