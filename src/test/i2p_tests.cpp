/*
 * Runs i2p::sam::Session against a scripted SAM bridge on loopback and checks the connections, key
 * file and log output that result. A test sets the bridge's answers, then calls Listen, Accept or
 * Connect on a session; the bridge's Serve replies to the request lines and records them, and the
 * test compares those records with what the session returned. Records are shared between the
 * server's threads and the test, so they are read under the bridge's mutex or through Count. A
 * blob from MakeKeyBlob stands for a router key throughout, and expected addresses are worked out
 * from its leading bytes. Sessions with a key path keep their key in a directory made for the
 * test, while those without one ask for a transient destination.
 */
#include <i2p.h>

#include <logging/logging.h>
#include <netbase.h>
#include <random/random.h>
#include <test/util/args_test_util.h>
#include <test/util/line_server.h>
#include <test/util/raw_http_client.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A key blob as the router hands it out: 384 bytes of public keys, a
// certificate of type 5 with cert_len bytes, then private keys.
std::vector<uint8_t> MakeKeyBlob(size_t cert_len, size_t private_len = 32)
{
    std::vector<uint8_t> blob(387 + cert_len + private_len);
    // Filled in pieces of at most 32 bytes; for 426 bytes the last piece starts at 416 and has 10.
    for (size_t i = 0; i < blob.size(); i += 32) RandomBytes(std::span{blob}.subspan(i, std::min<size_t>(32, blob.size() - i)));
    // The certificate header is written after the random fill, which would otherwise overwrite it.
    // The length is big-endian: cert_len 7 gives the bytes 5, 0, 7.
    blob[384] = 5;
    blob[385] = static_cast<uint8_t>(cert_len >> 8);
    blob[386] = static_cast<uint8_t>(cert_len);
    return blob;
}

std::string I2PBase64(std::span<const uint8_t> bytes) { return i2p::SwapBase64Alphabet(Base64Encode(bytes)); }

// Returns the value of key in a SAM reply or request line, or an empty string if the key is
// absent. The search includes the space before the key, so a key that is the tail of a longer one
// does not match, and neither does one at the very start of the line.
std::string Word(const std::string& line, const std::string& key)
{
    const auto pos = line.find(" " + key + "=");
    if (pos == std::string::npos) return {};
    const auto start = pos + key.size() + 2;
    // For the last word find gives npos, and substr cuts the huge count to the end of the line. In
    // "SESSION STATUS RESULT=OK" the space before RESULT is at 14, so start is 14 + 6 + 2 = 22 and
    // the result is "OK".
    return line.substr(start, line.find(' ', start) - start);
}

// A SAM 3.1 bridge on loopback, written from the SAM documentation: every
// connection says HELLO first; SESSION CREATE keeps its connection as the
// session's control socket; STREAM CONNECT and STREAM ACCEPT turn their
// connection into a stream that echoes what it receives.
class FakeSamBridge
{
public:
    Proxy proxy() const { return Proxy{CService{std::array<uint8_t, 4>{127, 0, 0, 1}, m_server.port}, false}; }
    int connections() const { return m_server.connections.load(); }

    // What the bridge answers; set before the client acts.
    FakeSetting<std::string> connect_result{"OK"};
    FakeSetting<std::string> session_result{"OK"};
    // While this is empty, STREAM ACCEPT is answered with OK and then nothing follows, as when no
    // peer calls.
    FakeSetting<std::string> accept_line; // the line announcing an inbound stream
    // Must hold at least 394 bytes in a test that reaches NAMING LOOKUP, because Serve takes that
    // many from it; shorter keys are for tests that fail before a lookup.
    FakeSetting<std::vector<uint8_t>> generated_key{MakeKeyBlob(7)};
    // Sent as they are instead of the usual answers when set.
    FakeSetting<std::string> dest_reply;
    FakeSetting<std::string> session_reply;

    // Guards the three vectors below and m_control_fds. Count and CloseControlSockets lock it
    // themselves and it is not recursive, so a test must not call them while it holds the lock.
    // Tests declare their lock after the bridge, so it is released before the bridge is destroyed
    // and a serving thread cannot be left waiting for it.
    std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<std::string> session_ids;
    std::vector<std::string> session_destinations;

    // Ends the sessions' control connections from the router's side. shutdown wakes a thread
    // blocked in ReadLine on the socket and lets the client see the end of the stream, but leaves
    // the descriptor open, so its number cannot be reused under that thread.
    void CloseControlSockets()
    {
        std::lock_guard lock{mutex};
        for (int fd : m_control_fds) shutdown(fd, SHUT_RDWR);
        m_control_fds.clear();
    }
    // Counts requests by how their line begins, over all connections so far. A refused request
    // counts too, unlike in session_ids, which holds accepted sessions only.
    int Count(const std::string& prefix)
    {
        std::lock_guard lock{mutex};
        return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                              [&](const std::string& r) { return r.starts_with(prefix); }));
    }

private:
    // Handles one connection until the client closes it or it becomes a stream. Each line is
    // recorded before it is answered, so a client that has its reply can rely on the request being
    // in the list.
    void Serve(int fd)
    {
        const auto send = [fd](const std::string& text) { MultiLoopbackServer::Send(fd, text + "\n"); };
        while (auto line = m_server.ReadLine(fd)) {
            {
                std::lock_guard lock{mutex};
                requests.push_back(*line);
            }
            if (line->starts_with("HELLO VERSION")) {
                send("HELLO REPLY RESULT=OK VERSION=3.1");
            } else if (line->starts_with("DEST GENERATE") && !dest_reply.Get().empty()) {
                send(dest_reply.Get());
            } else if (line->starts_with("SESSION CREATE") && !session_reply.Get().empty()) {
                send(session_reply.Get());
            } else if (line->starts_with("DEST GENERATE")) {
                const std::vector<uint8_t> key{generated_key.Get()};
                // The min keeps first() within the key for the tests that hand out keys of 100 or
                // 0 bytes, where a fixed count would be undefined behaviour.
                send("DEST REPLY PUB=" + I2PBase64(std::span{key}.first(std::min<size_t>(391, key.size()))) +
                     " PRIV=" + I2PBase64(key));
            } else if (line->starts_with("SESSION CREATE")) {
                // A refusal records no session and leaves the connection open for further
                // requests.
                if (const std::string result{session_result.Get()}; result != "OK") {
                    send("SESSION STATUS RESULT=" + result);
                    continue;
                }
                std::string dest = Word(*line, "DESTINATION");
                // A new random key for each transient session, so two of them have different
                // destinations. It has no certificate bytes, so the destination is the first 387
                // of its 419 bytes.
                if (dest == "TRANSIENT") dest = I2PBase64(MakeKeyBlob(0));
                {
                    // Recorded before the OK goes out, so that a test can look at the session as
                    // soon as its call has returned, and an ACCEPT that follows finds the ID.
                    std::lock_guard lock{mutex};
                    session_ids.push_back(Word(*line, "ID"));
                    session_destinations.push_back(dest);
                    m_control_fds.push_back(fd);
                }
                send("SESSION STATUS RESULT=OK DESTINATION=" + dest);
            } else if (line->starts_with("NAMING LOOKUP")) {
                const std::vector<uint8_t> key{generated_key.Get()};
                // The value is the same whatever name is asked for; it does not hash to the
                // address in the name.
                send("NAMING REPLY RESULT=OK NAME=" + Word(*line, "NAME") + " VALUE=" + I2PBase64(std::span{key}.first(394)));
            } else if (line->starts_with("STREAM CONNECT")) {
                const std::string result{connect_result.Get()};
                send("STREAM STATUS RESULT=" + result);
                // From here the bytes belong to the stream, so Serve must not read them as SAM
                // lines. After any other result the connection stays in command mode.
                if (result == "OK") return m_server.Echo(fd);
            } else if (line->starts_with("STREAM ACCEPT")) {
                bool known;
                {
                    std::lock_guard lock{mutex};
                    // Only the ID of the latest session is accepted. The empty check comes first
                    // because back() on an empty vector is undefined.
                    known = !session_ids.empty() && session_ids.back() == Word(*line, "ID");
                }
                if (!known) {
                    send("STREAM STATUS RESULT=INVALID_ID");
                    continue;
                }
                send("STREAM STATUS RESULT=OK");
                if (const std::string announce{accept_line.Get()}; !announce.empty()) {
                    // The pause makes the announcement arrive separately from the status line,
                    // like a peer that calls some time after the accept.
                    std::this_thread::sleep_for(50ms);
                    send(announce);
                    return m_server.Echo(fd);
                }
            } else {
                send("UNKNOWN");
            }
        }
    }

    std::vector<int> m_control_fds;
    // Last, so that its threads stop before the fields above go.
    MultiLoopbackServer m_server{[this](int fd) { Serve(fd); }};
};

const char* TARGET{"eaqseizeeutcokbjfivsyljof4ydcmrtgq2tmnzyhe5dwpb5hy7q.b32.i2p"};

// The default port 0 is what Connect takes; a test passes another one to see it refused.
CService Target(uint16_t port = 0)
{
    CNetAddr addr;
    EXPECT_TRUE(addr.SetFromSpecialName(TARGET));
    return CService{addr, port};
}

// Sends text over the stream and reads the echo back.
std::string RoundTrip(const Sock& sock, const std::string& text)
{
    CThreadInterrupt interrupt;
    sock.SendAll(text + "\n", 2000ms, interrupt);
    return sock.RecvUntilTerminator('\n', 5000ms, interrupt, 1000);
}

class I2PSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process ID and the fixture's address keep tests that run at the same time in
        // separate directories.
        m_dir = fs::temp_directory_path() / ("quendal_i2p_" + std::to_string(getpid()) + "_" +
                                             std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path KeyPath() const { return m_dir / "i2p_private_key"; }

    // Shared with the sessions and new for each test, so triggering it in one test does not stop
    // the sessions of another.
    std::shared_ptr<CThreadInterrupt> m_interrupt{std::make_shared<CThreadInterrupt>()};
    fs::path m_dir;
};

} // namespace

TEST(I2PConversionTest, AlphabetSwapIsItsOwnInverseAndDecodeRejectsBadText)
{
    EXPECT_EQ(i2p::SwapBase64Alphabet("a+b/c-d~e="), "a-b~c+d/e=");
    EXPECT_EQ(i2p::SwapBase64Alphabet(i2p::SwapBase64Alphabet("+/-~xyz")), "+/-~xyz");
    const std::vector<uint8_t> bytes{0xfb, 0xff, 0xbf};
    // The 24 bits of fb ff bf split into 62, 63, 62, 63, which is "+/+/" in standard Base64 and so
    // covers both characters that the swap changes.
    EXPECT_EQ(I2PBase64(bytes), "-~-~");
    EXPECT_EQ(i2p::DecodeI2PBase64Text("-~-~"), bytes);
    try {
        i2p::DecodeI2PBase64Text("not base64!");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot decode Base64: \"not base64!\"");
    }
    // The address is the Base32 SHA-256 of the destination.
    const auto addr = i2p::DestinationToAddress(std::vector<uint8_t>(387, 0));
    EXPECT_TRUE(addr.IsI2P());
    EXPECT_TRUE(addr.FormatAddr().ends_with(".b32.i2p"));
    // A SHA-256 hash has 256 bits, and at 5 bits a character that takes 52 characters without
    // padding; ".b32.i2p" adds 8.
    EXPECT_EQ(addr.FormatAddr().size(), 52u + 8u);
}

TEST_F(I2PSessionTest, TransientConnectCarriesAStream)
{
    FakeSamBridge bridge;
    i2p::sam::Session session{bridge.proxy(), m_interrupt};
    i2p::Connection conn;
    bool proxy_error{false};
    ASSERT_TRUE(session.Connect(Target(), conn, proxy_error));
    ASSERT_TRUE(conn.stream_socket);
    // The bridge's lookup answer is an unrelated random key, so this holds only if the remote
    // address is the one asked for and not one derived from the answer.
    EXPECT_EQ(conn.remote_address, Target());
    EXPECT_TRUE(conn.local_address.IsI2P());
    EXPECT_EQ(conn.local_address.Port(), 0);
    EXPECT_EQ(RoundTrip(*conn.stream_socket, "version bytes"), "version bytes");

    std::lock_guard lock{bridge.mutex};
    ASSERT_EQ(bridge.session_ids.size(), 1u);
    EXPECT_EQ(bridge.session_ids[0].size(), 10u);
    // The own address is the one of the destination the router made.
    const auto blob = i2p::DecodeI2PBase64Text(bridge.session_destinations[0]);
    EXPECT_EQ(conn.local_address, CService(i2p::DestinationToAddress(std::span{blob}.first(387)), 0));
    const std::vector<std::string> expected_tail{
        "HELLO VERSION MIN=3.1 MAX=3.1", std::string{"NAMING LOOKUP NAME="} + TARGET};
    EXPECT_TRUE(std::find(bridge.requests.begin(), bridge.requests.end(), expected_tail[1]) != bridge.requests.end());
    // Request 0 is the HELLO of the control connection. A transient session has no DEST GENERATE,
    // so SESSION CREATE comes straight after it.
    EXPECT_TRUE(bridge.requests[1].find("DESTINATION=TRANSIENT SIGNATURE_TYPE=7 i2cp.leaseSetEncType=4,0 "
                                        "inbound.quantity=1 outbound.quantity=1") != std::string::npos);
}

// Tells failures that concern the peer from those that concern the bridge: an unreachable peer or
// a timeout leaves proxy_error false, while a router error or a bridge that cannot be reached sets
// it.
TEST_F(I2PSessionTest, ConnectResultsDecideProxyError)
{
    struct Case {
        std::string result;
        bool proxy_error;
    };
    for (const Case& c : std::vector<Case>{{"CANT_REACH_PEER", false}, {"TIMEOUT", false}, {"I2P_ERROR", true}}) {
        FakeSamBridge bridge;
        bridge.connect_result = c.result;
        i2p::sam::Session session{bridge.proxy(), m_interrupt};
        i2p::Connection conn;
        // Starts as the opposite of the expected value, so the check fails if Connect does not
        // write it.
        bool proxy_error{!c.proxy_error};
        EXPECT_FALSE(session.Connect(Target(), conn, proxy_error)) << c.result;
        EXPECT_EQ(proxy_error, c.proxy_error) << c.result;
        EXPECT_FALSE(conn.stream_socket);
    }
    // A port is refused before the bridge hears anything.
    FakeSamBridge bridge;
    i2p::sam::Session session{bridge.proxy(), m_interrupt};
    i2p::Connection conn;
    bool proxy_error{true};
    EXPECT_FALSE(session.Connect(Target(8333), conn, proxy_error));
    EXPECT_FALSE(proxy_error);
    EXPECT_EQ(bridge.connections(), 0);

    // No bridge at all is the proxy's fault.
    i2p::sam::Session nowhere{Proxy{CService{std::array<uint8_t, 4>{127, 0, 0, 1}, FreeLoopbackPort()}, false}, m_interrupt};
    proxy_error = false;
    EXPECT_FALSE(nowhere.Connect(Target(), conn, proxy_error));
    EXPECT_TRUE(proxy_error);
}

// INVALID_ID means the router no longer knows the session, so the client has to drop it. The
// second Connect on the same object then sends a new SESSION CREATE with a new ID.
TEST_F(I2PSessionTest, InvalidIdMakesTheNextConnectCreateANewSession)
{
    FakeSamBridge bridge;
    bridge.connect_result = "INVALID_ID";
    i2p::sam::Session session{bridge.proxy(), m_interrupt};
    i2p::Connection conn;
    bool proxy_error{false};
    EXPECT_FALSE(session.Connect(Target(), conn, proxy_error));
    EXPECT_TRUE(proxy_error);
    bridge.connect_result = "OK";
    EXPECT_TRUE(session.Connect(Target(), conn, proxy_error));
    std::lock_guard lock{bridge.mutex};
    ASSERT_EQ(bridge.session_ids.size(), 2u);
    EXPECT_NE(bridge.session_ids[0], bridge.session_ids[1]);
    // A transient session gets a new destination each time.
    EXPECT_NE(bridge.session_destinations[0], bridge.session_destinations[1]);
}

TEST_F(I2PSessionTest, PersistentKeyIsGeneratedOnceStoredOwnerOnlyAndReused)
{
    CService first_address;
    {
        FakeSamBridge bridge;
        i2p::sam::Session session{KeyPath(), bridge.proxy(), m_interrupt};
        i2p::Connection conn;
        ASSERT_TRUE(session.Listen(conn));
        first_address = conn.local_address;
        EXPECT_EQ(bridge.Count("DEST GENERATE SIGNATURE_TYPE=7"), 1);
        const std::vector<uint8_t> key{bridge.generated_key.Get()};
        // The generated key has a 7-byte certificate, so 387 + 7 = 394 bytes make up the
        // destination.
        EXPECT_EQ(first_address, CService(i2p::DestinationToAddress(std::span{key}.first(394)), 0));
    }
    struct stat st{};
    ASSERT_EQ(stat(KeyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    size_t files{0};
    for ([[maybe_unused]] const auto& e : fs::directory_iterator{m_dir}) ++files;
    EXPECT_EQ(files, 1u); // no temporary file left beside it

    // After a restart the file's key is sent and the address stays.
    FakeSamBridge bridge;
    // A different key from the first bridge's, so the address could not stay the same if the
    // session asked for a key again.
    bridge.generated_key = MakeKeyBlob(0);
    i2p::sam::Session session{KeyPath(), bridge.proxy(), m_interrupt};
    i2p::Connection conn;
    ASSERT_TRUE(session.Listen(conn));
    EXPECT_EQ(conn.local_address, first_address);
    EXPECT_EQ(bridge.Count("DEST GENERATE"), 0);
    std::lock_guard lock{bridge.mutex};
    ASSERT_EQ(bridge.session_destinations.size(), 1u);
    // The whole blob is sent, the 32 private bytes included, because the router needs them to act
    // for the destination.
    EXPECT_EQ(i2p::DecodeI2PBase64Text(bridge.session_destinations[0]).size(), 394u + 32u);
}

TEST_F(I2PSessionTest, KeyFileLengthsDecideTheDestination)
{
    struct Case {
        size_t cert_len;
        size_t file_size;
        bool ok;
    };
    // 387 bytes with no certificate is a whole destination; a certificate of
    // 3 needs 390; fewer than 387 is too short.
    for (const Case& c : std::vector<Case>{{0, 387, true}, {3, 390, true}, {3, 389, false}, {0, 386, false}}) {
        // Without private bytes the blob is exactly 387 + cert_len long, so the resize changes it
        // only in the two failing cases. With cert_len 3 and 389 bytes, the header promises 3
        // bytes and 2 are there.
        auto blob = MakeKeyBlob(c.cert_len, 0);
        blob.resize(c.file_size);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the session reads it.
        std::ofstream{KeyPath(), std::ios::binary}.write(reinterpret_cast<const char*>(blob.data()), blob.size());
        FakeSamBridge bridge;
        i2p::sam::Session session{KeyPath(), bridge.proxy(), m_interrupt};
        i2p::Connection conn;
        EXPECT_EQ(session.Listen(conn), c.ok) << c.cert_len << " " << c.file_size;
        if (c.ok) {
            EXPECT_EQ(conn.local_address,
                      CService(i2p::DestinationToAddress(std::span{blob}.first(387 + c.cert_len)), 0));
        }
        EXPECT_EQ(bridge.Count("DEST GENERATE"), 0); // a damaged file is not replaced
        fs::remove(KeyPath());
    }
}

TEST_F(I2PSessionTest, GeneratedKeyThatTheNextStartWouldRefuseIsNotStored)
{
    auto cut = MakeKeyBlob(7, 0);
    // The blob had 394 bytes; its header still says 7 certificate bytes, but only 390 - 387 = 3
    // are left.
    cut.resize(390); // the certificate runs past the end
    for (const std::vector<uint8_t>& key : {std::vector<uint8_t>(100, 1), std::vector<uint8_t>{}, cut}) {
        FakeSamBridge bridge;
        bridge.generated_key = key;
        i2p::sam::Session session{KeyPath(), bridge.proxy(), m_interrupt};
        i2p::Connection conn;
        EXPECT_FALSE(session.Listen(conn)) << key.size();
        EXPECT_EQ(bridge.Count("DEST GENERATE"), 1) << key.size();
        // The key is checked before it is used, so no session is asked for with a key that could
        // not be loaded later.
        EXPECT_EQ(bridge.Count("SESSION CREATE"), 0) << key.size();
        EXPECT_FALSE(fs::exists(KeyPath())) << key.size();
        // A good key on the next try is stored and used.
        bridge.generated_key = MakeKeyBlob(7);
        EXPECT_TRUE(session.Listen(conn)) << key.size();
        EXPECT_TRUE(fs::exists(KeyPath())) << key.size();
        // The next key must start without a file, or the session would load this one and not ask
        // the bridge.
        fs::remove(KeyPath());
    }
}

namespace {
// Starts logging to log, then fails a session on each reply of the bridge
// that carries a private key the node cannot use.
[[noreturn]] void RefusedKeysChild(const fs::path& log, const fs::path& key_path)
{
    auto& logger = LoggerInstance();
    logger.m_file_path = log;
    logger.m_print_to_file = true;
    logger.m_print_to_console = false;
    logger.SwitchOnCategory("i2p");
    if (!logger.StartLogging()) std::_Exit(2);
    auto interrupt = std::make_shared<CThreadInterrupt>();
    i2p::Connection conn;
    bool proxy_error;
    // The first key has a character outside Base64. The second decodes, but its 12 characters give
    // only 9 bytes, far below the 387 of a destination. The second pass gets a DEST GENERATE only
    // because the first stored no key file.
    for (const std::string reply : {"DEST REPLY PUB=x PRIV=SECRET*KEY", "DEST REPLY PUB=x PRIV=SECRETKEYAAA"}) {
        FakeSamBridge bridge;
        bridge.dest_reply = reply;
        i2p::sam::Session session{key_path, bridge.proxy(), interrupt};
        if (session.Listen(conn)) std::_Exit(3);
    }
    // These sessions have no key path, so the bridge's secret comes in the SESSION CREATE reply:
    // once beside an error and once with OK but undecodable.
    for (const std::string reply : {"SESSION STATUS RESULT=I2P_ERROR DESTINATION=SECRETKEY",
                                    "SESSION STATUS RESULT=OK DESTINATION=SECRET*KEY"}) {
        FakeSamBridge bridge;
        bridge.session_reply = reply;
        i2p::sam::Session session{bridge.proxy(), interrupt};
        if (session.Connect(Target(), conn, proxy_error)) std::_Exit(3);
    }
    // _Exit runs no destructors and need not flush stdio buffers, so buffered output is written
    // out here for the parent to read.
    std::fflush(nullptr);
    std::_Exit(0);
}
} // namespace

// The logger starts only once per process, so the child that logs is a new
// process (the threadsafe style).
// Without the session fixture: the child ends by _Exit, so a directory of
// its own from a set-up would be left behind.
TEST(I2PSessionLogTest, PrivateKeysFromTheBridgeNeverReachTheLog)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the threadsafe style the child runs this body again up to EXPECT_EXIT. Both processes
    // must arrive at the same directory, or the parent would look for the log in the wrong place.
    const ScratchDirectory dir{"i2p_log", ScratchDirectory::InChild::PARENTS};
    const fs::path log = dir.path() / "debug.log";
    EXPECT_EXIT(RefusedKeysChild(log, dir.path() / "i2p_private_key"), ::testing::ExitedWithCode(0), "");
    std::ifstream in{log};
    const std::string text{std::istreambuf_iterator<char>{in}, {}};
    // An empty log would pass this check too. The messages looked for below show that the four
    // failures were really logged, each with the key left out.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_NE(text.find("Cannot decode Base64 of PRIV= in the reply to \"DEST GENERATE SIGNATURE_TYPE=7\""),
              std::string::npos) << text;
    EXPECT_NE(text.find("The private key is too short"), std::string::npos) << text;
    EXPECT_NE(text.find("RESULT=I2P_ERROR DESTINATION=(not shown)"), std::string::npos) << text;
    EXPECT_NE(text.find("Cannot decode Base64 of DESTINATION= in the reply to \"SESSION CREATE ...\""),
              std::string::npos) << text;
}

TEST_F(I2PSessionTest, KeyFileThatCannotBeReadIsKept)
{
    // A FIFO must not hold the session until a writer comes; neither it nor a
    // directory may be replaced by a newly generated key.
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "directory");
        if (fifo) {
            ASSERT_EQ(::mkfifo(KeyPath().c_str(), 0600), 0);
        } else {
            fs::create_directory(KeyPath());
        }
        FakeSamBridge bridge;
        i2p::sam::Session session{KeyPath(), bridge.proxy(), m_interrupt};
        i2p::Connection conn;
        EXPECT_FALSE(session.Listen(conn));
        EXPECT_EQ(bridge.Count("DEST GENERATE"), 0);
        EXPECT_EQ(bridge.Count("SESSION CREATE"), 0);
        // The type is compared because a replacement would be a regular file under the same name.
        EXPECT_EQ(fs::status(KeyPath()).type(), fifo ? fs::file_type::fifo : fs::file_type::directory);
        fs::remove(KeyPath());
    }
}

// The bridge reads its setting at each request, so the same session object is refused first and
// accepted on its second Listen.
TEST_F(I2PSessionTest, RefusedSessionCreateFailsUntilTheRouterAgrees)
{
    FakeSamBridge bridge;
    bridge.session_result = "DUPLICATED_DEST";
    i2p::sam::Session session{KeyPath(), bridge.proxy(), m_interrupt};
    i2p::Connection conn;
    EXPECT_FALSE(session.Listen(conn));
    bridge.session_result = "OK";
    EXPECT_TRUE(session.Listen(conn));
}

TEST_F(I2PSessionTest, AcceptTakesTheAnnouncedPeerAndCarriesTheStream)
{
    FakeSamBridge bridge;
    const auto peer_key = MakeKeyBlob(0, 0);
    // The blob has neither certificate nor private bytes, so all 387 bytes are the destination and
    // the address below is the hash of the whole.
    bridge.accept_line = I2PBase64(peer_key); // SAM 3.1 announces the bare destination
    i2p::sam::Session session{KeyPath(), bridge.proxy(), m_interrupt};
    i2p::Connection conn;
    // Listen has to come first: it creates the session whose ID the bridge looks for in STREAM
    // ACCEPT.
    ASSERT_TRUE(session.Listen(conn));
    ASSERT_TRUE(session.Accept(conn));
    EXPECT_EQ(conn.remote_address, CService(i2p::DestinationToAddress(peer_key), 0));
    EXPECT_EQ(RoundTrip(*conn.stream_socket, "inbound"), "inbound");
}

// An announcement that does not decode spoils just that one accept, while an error status in its
// place means the session itself is gone. The second Listen shows the difference: it reuses the
// open session (1 ID) or creates another (2 IDs).
TEST_F(I2PSessionTest, AcceptFailuresKeepOrCloseTheSession)
{
    struct Case {
        std::string line;
        bool closes_session;
    };
    for (const Case& c : std::vector<Case>{{"not*base64", false}, {"STREAM STATUS RESULT=I2P_ERROR MESSAGE=gone", true}}) {
        FakeSamBridge bridge;
        bridge.accept_line = c.line;
        i2p::sam::Session session{KeyPath(), bridge.proxy(), m_interrupt};
        i2p::Connection conn;
        ASSERT_TRUE(session.Listen(conn));
        EXPECT_FALSE(session.Accept(conn));
        bridge.accept_line = "";
        i2p::Connection again;
        ASSERT_TRUE(session.Listen(again));
        std::lock_guard lock{bridge.mutex};
        EXPECT_EQ(bridge.session_ids.size(), c.closes_session ? 2u : 1u) << c.line;
    }
}

TEST_F(I2PSessionTest, DeadControlSocketIsReplacedAndInterruptEndsAccept)
{
    FakeSamBridge bridge;
    i2p::sam::Session session{KeyPath(), bridge.proxy(), m_interrupt};
    i2p::Connection conn;
    ASSERT_TRUE(session.Listen(conn));
    bridge.CloseControlSockets();
    i2p::Connection second;
    // The client may notice the closed control socket only after a moment, and until then Listen
    // succeeds on the old session. The loop retries for up to 100 pauses of 20 ms, about 2 s.
    for (int i = 0; i < 100 && bridge.Count("SESSION CREATE") < 2; ++i) {
        ASSERT_TRUE(session.Listen(second));
        if (bridge.Count("SESSION CREATE") < 2) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(bridge.Count("SESSION CREATE"), 2);

    // accept_line is empty, so no peer is ever announced and Accept waits until the interrupt
    // comes. The 100 ms give it time to get that far.
    std::thread trigger{[&] {
        std::this_thread::sleep_for(100ms);
        m_interrupt->Trigger();
    }};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.Accept(second));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // Must be joined before the function ends, because destroying a joinable std::thread
    // terminates the process.
    trigger.join();
}
