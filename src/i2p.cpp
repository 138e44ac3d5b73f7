/*
 * Talks to an I2P router's SAM bridge in one-line text requests and replies, and turns I2P
 * destinations into network addresses. Listen and Connect first make sure a session exists, then
 * open a further bridge socket that becomes the stream; Accept waits on the socket Listen handed
 * out until the bridge names a peer. Each request passes through one helper that sends it, parses
 * the reply and masks private keys for messages. The mutex guards the session id, key, own address
 * and control socket, and is released before the slow waits for peers. Helpers report failure by
 * throwing std::runtime_error, which Listen, Accept and Connect catch, log and turn into false.
 */
#include <i2p.h>

#include <common/private_file.h>
#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <logging/logging.h>
#include <random/random.h>
#include <tinyformat/tinyformat.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <chrono>
#include <iomanip>
#include <sstream>
#include <stdexcept>

using namespace std::chrono_literals;

namespace i2p {
namespace {
constexpr auto SEND_TIMEOUT{1000ms};
// Serves Accept twice: as the longest sleep before the stop signal is looked at again, and as the
// time limit for reading the peer's line once data has arrived.
constexpr auto ACCEPT_WAIT{1000ms};
// Three minutes, because some requests, such as STREAM CONNECT, are answered only after the router
// has tried to reach the peer over the network.
constexpr auto RECV_TIMEOUT{180000ms};

std::string ProxyText(const Proxy& proxy)
{
    return proxy.m_is_local_socket ? proxy.m_local_socket_path : proxy.m_endpoint.FormatAddrPort();
}

// The private key under key in reply, decoded; an error does not show it.
std::vector<uint8_t> PrivateKeyValue(const sam::SamReply& reply, const std::string& key)
{
    auto decoded = Base64Decode(SwapBase64Alphabet(reply.Value(key)));
    if (!decoded) {
        throw std::runtime_error(strprintf("Cannot decode Base64 of %s= in the reply to \"%s\"", key, reply.request_text));
    }
    return std::move(*decoded);
}

// The path in double quotes, '"' and '&' escaped with '&'.
std::string QuotedPath(const fs::path& path)
{
    std::ostringstream out;
    // With '&' as escape, the backslashes of a Windows path stay single, where the default escape
    // of std::quoted would double them. Example: a"b&c comes out as "a&"b&&c".
    out << std::quoted(fs::PathToUtf8(path), '"', '&');
    return out.str();
}
} // namespace

// The swap is its own inverse, so one function serves both directions: "a+b/" becomes "a-b~", and
// a second pass restores "a+b/". Characters outside the two pairs, '=' padding included, pass
// through.
std::string SwapBase64Alphabet(std::string_view text)
{
    std::string out{text};
    for (char& c : out) {
        switch (c) {
        case '+': c = '-'; break;
        case '-': c = '+'; break;
        case '/': c = '~'; break;
        case '~': c = '/'; break;
        default: break;
        }
    }
    return out;
}

std::vector<uint8_t> DecodeI2PBase64Text(std::string_view text)
{
    auto decoded = Base64Decode(SwapBase64Alphabet(text));
    // The message quotes the input in full, so this function is for public destinations; private
    // keys go through PrivateKeyValue, whose error names just the key and the request.
    if (!decoded) throw std::runtime_error(strprintf("Cannot decode Base64: \"%s\"", std::string{text}));
    return std::move(*decoded);
}

CNetAddr DestinationToAddress(std::span<const uint8_t> destination)
{
    // A .b32.i2p name is the SHA-256 of the whole binary destination, certificate included. The 32
    // bytes give 52 Base32 characters without padding (256 bits / 5, rounded up), so one byte too
    // many or too few in the input yields a different address.
    std::array<uint8_t, SHA256Hasher::OUTPUT_SIZE> hash;
    SHA256Hasher{}.Write(destination.data(), destination.size()).Finalize(hash.data());
    const std::string text = Base32Encode(hash, /*pad=*/false) + ".b32.i2p";
    CNetAddr addr;
    if (!addr.SetFromSpecialName(text)) throw std::runtime_error(strprintf("Cannot parse I2P address: \"%s\"", text));
    return addr;
}

CNetAddr DestinationTextToAddress(std::string_view text)
{
    return DestinationToAddress(DecodeI2PBase64Text(text));
}

namespace sam {

// A blob starts with the public destination, followed by the secret parts. The destination is 387
// fixed bytes plus a certificate whose length stands in the last two of them, so the cut point has
// to be computed.
std::vector<uint8_t> PrivateKeyDestination(std::span<const uint8_t> key)
{
    if (key.size() > MAX_PRIVATE_FILE_SIZE) {
        throw std::runtime_error(strprintf("The private key is too long (%d > %d)", key.size(), MAX_PRIVATE_FILE_SIZE));
    }
    // Must come before the length bytes are read: with at least 387 bytes, offsets 385 and 386 are
    // both in range.
    if (key.size() < DESTINATION_MIN_SIZE) {
        throw std::runtime_error(strprintf("The private key is too short (%d < %d)", key.size(), DESTINATION_MIN_SIZE));
    }
    // Big-endian, high byte first. Bytes 0x00 0x04 give a certificate length of 4 and a
    // destination of 387 + 4 = 391 bytes. The maximum is 65535, so the sum cannot overflow.
    const size_t cert_len = size_t{key[CERT_LEN_POS]} << 8 | key[CERT_LEN_POS + 1];
    const size_t dest_len = DESTINATION_MIN_SIZE + cert_len;
    // Without this check a damaged length would make the copy below run past the end of the key.
    if (dest_len > key.size()) {
        throw std::runtime_error(strprintf("Certificate length (%d) designates that the private key should be %d "
                                           "bytes, but it is only %d bytes",
                                           cert_len, dest_len, key.size()));
    }
    return {key.begin(), key.begin() + dest_len};
}

std::string SamReply::Value(const std::string& key) const
{
    const auto it = pairs.find(key);
    // A word without '=' is stored with no value and counts as missing here, while "KEY=" yields
    // an empty string and is accepted.
    if (it == pairs.end() || !it->second) {
        throw std::runtime_error(strprintf("Missing %s= in the reply to \"%s\": \"%s\"", key, request_text, shown_text));
    }
    return *it->second;
}

Session::Session(const fs::path& key_path, const Proxy& control_host, std::shared_ptr<CThreadInterrupt> interrupt)
    : m_key_path{key_path}, m_sam_proxy{control_host}, m_stop_signal{std::move(interrupt)}, m_is_transient{false}
{
}

Session::Session(const Proxy& control_host, std::shared_ptr<CThreadInterrupt> interrupt)
    : m_sam_proxy{control_host}, m_stop_signal{std::move(interrupt)}, m_is_transient{true}
{
}

Session::~Session()
{
    // Disconnect expects the mutex to be held by its caller and does not take it itself.
    std::lock_guard lock{m_mutex};
    Disconnect();
}

bool Session::Listen(Connection& conn)
{
    try {
        // Held for the session and the accept socket together, so the id that STREAM ACCEPT names
        // is still the current one. The lock ends with the try block, which lets the handler call
        // CheckControlSock, since that locks the same non-recursive mutex.
        std::lock_guard lock{m_mutex};
        CreateIfNotCreatedAlready();
        conn.local_address = m_own_address;
        conn.stream_socket = OpenAcceptSocket();
        return true;
    } catch (const std::runtime_error& e) {
        LogError("Couldn't listen: %s\n", e.what());
        CheckControlSock();
    }
    return false;
}

bool Session::Accept(Connection& conn)
{
    std::string error;
    bool close_session{false};
    // Runs without the mutex, so outbound connects can proceed while this thread waits for a peer,
    // however long that takes.
    while (!*m_stop_signal) {
        Sock::Event ready{0};
        if (!conn.stream_socket->WaitFor(ACCEPT_WAIT, Sock::EV_RECV, &ready)) {
            error = "wait on socket failed";
            break;
        }
        // A timeout with no event is the normal idle case: loop again, which rechecks the stop
        // signal.
        if (ready == 0) continue;
        std::string line;
        try {
            line = conn.stream_socket->RecvUntilTerminator('\n', ACCEPT_WAIT, *m_stop_signal, MAX_MSG_SIZE);
        } catch (const std::runtime_error& e) {
            error = e.what();
            break;
        }
        try {
            // The line is expected to be the peer's destination in I2P Base64. Port 0 is used
            // because SAM 3.1 streams have no ports.
            conn.remote_address = CService{DestinationTextToAddress(line), 0};
            return true;
        } catch (const std::runtime_error& e) {
            // A status line such as "STREAM STATUS RESULT=I2P_ERROR" is not Base64, so it lands
            // here through the decoding error. It condemns the whole session, whereas other
            // undecodable text fails just this accept.
            if (line.find("RESULT=I2P_ERROR") != std::string::npos) {
                error = strprintf("unexpected reply that hints the session is unusable: %s", line);
                close_session = true;
            } else {
                error = e.what();
            }
            break;
        }
    }
    if (*m_stop_signal) {
        LogDebug(QDLog::I2P, "Accept was interrupted\n");
    } else {
        LogDebug(QDLog::I2P, "Error accepting%s: %s\n", close_session ? " (will close the session)" : "", error);
    }
    if (close_session) {
        std::lock_guard lock{m_mutex};
        // With the control socket gone, the next Listen or Connect builds a new session.
        Disconnect();
    } else {
        CheckControlSock();
    }
    return false;
}

bool Session::Connect(const CService& to, Connection& conn, bool& proxy_error)
{
    // Refused before the bridge is contacted, so the bridge is not blamed.
    if (to.Port() != 0) {
        LogDebug(QDLog::I2P, "Error connecting to %s, connection refused due to arbitrary port %s\n",
                 to.FormatAddrPort(), to.Port());
        proxy_error = false;
        return false;
    }
    // Assume the bridge is at fault until it says otherwise: an exception from session setup, the
    // lookup or a broken socket then leaves the right value behind.
    proxy_error = true;
    conn.remote_address = to;
    try {
        std::string session_id;
        std::unique_ptr<Sock> sock;
        {
            // The lock covers session setup and opening the bridge socket only. The id and address
            // are copied out, because the exchanges below may last minutes and would otherwise
            // block every other user of the session.
            std::lock_guard lock{m_mutex};
            CreateIfNotCreatedAlready();
            session_id = m_id;
            conn.local_address = m_own_address;
            sock = OpenBridgeSocket();
        }
        const SamReply lookup = Exchange(*sock, strprintf("NAMING LOOKUP NAME=%s", to.FormatAddr()), true);
        const std::string destination = lookup.Value("VALUE");
        // The result is left unchecked by Exchange, since the code below has to tell its failure
        // values apart.
        const SamReply reply = Exchange(
            *sock, strprintf("STREAM CONNECT ID=%s DESTINATION=%s SILENT=false", session_id, destination), false);
        const std::string result = reply.Value("RESULT");
        if (result == "OK") {
            conn.stream_socket = std::move(sock);
            return true;
        }
        // The router no longer knows this id, so the session is dropped and a later call creates a
        // fresh one. The inner scope frees the mutex before the throw leads to CheckControlSock,
        // which takes it again.
        if (result == "INVALID_ID") {
            {
                std::lock_guard lock{m_mutex};
                Disconnect();
            }
            throw std::runtime_error("Invalid session id");
        }
        // These two results mean the bridge worked and the peer did not answer; other failures
        // keep proxy_error true.
        if (result == "CANT_REACH_PEER" || result == "TIMEOUT") proxy_error = false;
        throw std::runtime_error(strprintf("\"%s\"", reply.full_text));
    } catch (const std::runtime_error& e) {
        LogDebug(QDLog::I2P, "Error connecting to %s: %s\n", to.FormatAddrPort(), e.what());
        CheckControlSock();
    }
    return false;
}

// Sends one line, reads one line and splits it at spaces. With check_result, anything but
// RESULT=OK throws, including a reply that has no RESULT at all; without it the caller must judge
// the reply.
SamReply Session::Exchange(const Sock& sock, const std::string& request, bool check_result) const
{
    sock.SendAll(request + "\n", SEND_TIMEOUT, *m_stop_signal);
    SamReply reply;
    reply.request_text = request.starts_with("SESSION CREATE") ? "SESSION CREATE ..." : request;
    reply.full_text = sock.RecvUntilTerminator('\n', RECV_TIMEOUT, *m_stop_signal, MAX_MSG_SIZE);
    // The replies to these carry a private key, which no message may show.
    const bool carries_key{request.starts_with("SESSION CREATE") || request.starts_with("DEST GENERATE")};
    size_t start{0};
    while (true) {
        // find returns npos at the last word, and min turns that into the end of the text.
        const size_t end = std::min(reply.full_text.find(' ', start), reply.full_text.size());
        const std::string_view word{reply.full_text.data() + start, end - start};
        const size_t eq = word.find('=');
        std::optional<std::string> value;
        // Split at the first '=' only, so Base64 padding survives: "PRIV=ab==" gives key "PRIV"
        // and value "ab==".
        if (eq != std::string_view::npos) value = std::string{word.substr(eq + 1)};
        const std::string key{word.substr(0, eq)};
        if (start > 0) reply.shown_text += ' ';
        reply.shown_text += value && carries_key && (key == "DESTINATION" || key == "PRIV") ? key + "=(not shown)"
                                                                                           : std::string{word};
        // The first of several equal keys wins. The value is moved away here, so shown_text has to
        // be built before this.
        reply.pairs.try_emplace(key, std::move(value));
        if (end == reply.full_text.size()) break;
        start = end + 1;
    }
    if (check_result && reply.Value("RESULT") != "OK") {
        throw std::runtime_error(strprintf("Unexpected reply to \"%s\": \"%s\"", reply.request_text, reply.shown_text));
    }
    return reply;
}

std::unique_ptr<Sock> Session::OpenBridgeSocket() const
{
    auto sock = m_sam_proxy.OpenSocket();
    if (!sock) throw std::runtime_error(strprintf("Cannot connect to %s", ProxyText(m_sam_proxy)));
    // MIN and MAX are equal, which pins the protocol version: a bridge that cannot speak 3.1 does
    // not answer OK, and the call throws.
    Exchange(*sock, "HELLO VERSION MIN=3.1 MAX=3.1", true);
    return sock;
}

// Call with the mutex held. A live control socket means the session still exists and nothing is
// done; otherwise a new session gets a new id, and a persistent one keeps its address by reusing
// the stored key.
void Session::CreateIfNotCreatedAlready()
{
    std::string errmsg;
    if (m_control_socket && m_control_socket->IsStillConnected(errmsg)) return;

    const std::string kind = m_is_transient ? "transient" : "persistent";
    std::array<uint8_t, 32> random;
    RandomBytes(random);
    std::reverse(random.begin(), random.end());
    // Ten hex digits carry 40 random bits, enough to keep ids on the same router from colliding in
    // practice.
    const std::string session_id = BytesToHex(random).substr(0, 10);
    LogDebug(QDLog::I2P, "Creating %s I2P SAM session %s with %s\n", kind, session_id, ProxyText(m_sam_proxy));

    auto sock = OpenBridgeSocket();
    if (m_is_transient) {
        const SamReply reply = Exchange(*sock,
                                        strprintf("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=TRANSIENT SIGNATURE_TYPE=7 "
                                                  "i2cp.leaseSetEncType=4,0 inbound.quantity=1 outbound.quantity=1",
                                                  session_id),
                                        true);
        m_key_bytes = PrivateKeyValue(reply, "DESTINATION");
    } else {
        // Read again for each new session rather than taken from m_key_bytes, so the file decides
        // which address is used.
        const RegularFileContent stored{ReadRegularFile(m_key_path, MAX_PRIVATE_FILE_SIZE)};
        if (stored.bytes) {
            const std::vector<uint8_t> key(stored.bytes->begin(), stored.bytes->end());
            // Checked before the bridge is sent it, and named: an empty or cut key is no key.
            try {
                (void)PrivateKeyDestination(key);
            } catch (const std::runtime_error& e) {
                throw std::runtime_error(
                    strprintf("Cannot use the I2P private key in %s: %s", QuotedPath(m_key_path), e.what()));
            }
            m_key_bytes = key;
        } else if (stored.error == ENOENT) {
            // Stores the key before the session is requested: if saving fails, this throws and no
            // address is announced that a restart would lose.
            CreateAndStoreKey(*sock);
        } else {
            // A key that is there but cannot be read is kept, not replaced by a new one.
            throw std::runtime_error(
                strprintf("Cannot read I2P private key from %s: %s", QuotedPath(m_key_path), stored.reason));
        }
        // No signature type here: it is a property of the key, fixed when the key was generated.
        // The whole private blob is sent, which is why Exchange shortens this request in messages.
        Exchange(*sock,
                 strprintf("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=%s i2cp.leaseSetEncType=4,0 "
                           "inbound.quantity=3 outbound.quantity=3",
                           session_id, SwapBase64Alphabet(Base64Encode(m_key_bytes))),
                 true);
    }
    // Also validates a transient key, which has not been checked until now; a malformed one throws
    // before the session is adopted.
    m_own_address = CService{DestinationToAddress(OwnDestination()), 0};
    m_id = session_id;
    // Taken over only after every step that can throw. On an earlier failure the local socket
    // closes, and the half-made session ends with it.
    m_control_socket = std::move(sock);
    std::string title = kind;
    title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    LogInfo("%s I2P SAM session %s created, my address=%s", title, m_id, m_own_address.FormatAddrPort());
}

std::unique_ptr<Sock> Session::OpenAcceptSocket()
{
    // The socket that asks is also the one that will carry the stream: after OK the bridge writes
    // the peer's destination on it, which Accept reads.
    auto sock = OpenBridgeSocket();
    const SamReply reply = Exchange(*sock, strprintf("STREAM ACCEPT ID=%s SILENT=false", m_id), false);
    const std::string result = reply.Value("RESULT");
    if (result == "OK") return sock;
    // Listen already holds the mutex, so Disconnect may be called directly.
    if (result == "INVALID_ID") Disconnect();
    throw std::runtime_error(strprintf("\"%s\"", reply.full_text));
}

void Session::GenerateDestination(const Sock& sock)
{
    // RESULT is not checked; a reply without a usable PRIV= makes the next line throw instead.
    const SamReply reply = Exchange(sock, "DEST GENERATE SIGNATURE_TYPE=7", false);
    std::vector<uint8_t> key{PrivateKeyValue(reply, "PRIV")};
    // Checked as a key read back from the file is, so that nothing is saved
    // that every later start would refuse.
    try {
        (void)PrivateKeyDestination(key);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(strprintf("The I2P private key from the SAM bridge is refused: %s", e.what()));
    }
    // Assigned last, so a refused key leaves the previous bytes untouched.
    m_key_bytes = std::move(key);
}

void Session::CreateAndStoreKey(const Sock& sock)
{
    GenerateDestination(sock);
    // Owner-only from the first byte and renamed into place, so the key is
    // never readable by others nor left truncated by a crash.
    if (!WritePrivateFile(m_key_path, m_key_bytes)) {
        throw std::runtime_error(strprintf("Cannot save I2P private key to %s", QuotedPath(m_key_path)));
    }
}

std::vector<uint8_t> Session::OwnDestination() const { return PrivateKeyDestination(m_key_bytes); }

void Session::CheckControlSock()
{
    // Callers must not hold the mutex, as locking it twice on one thread is undefined behaviour.
    // Called after failures, so that a session whose control connection has died is recreated by
    // the next Listen or Connect.
    std::lock_guard lock{m_mutex};
    std::string errmsg;
    if (m_control_socket && !m_control_socket->IsStillConnected(errmsg)) {
        LogDebug(QDLog::I2P, "Control socket error: %s\n", errmsg);
        Disconnect();
    }
}

// Needs the mutex held. Closing the control socket is what ends the session on the router, so no
// request is sent. Calling it again without a session does nothing further.
void Session::Disconnect()
{
    if (m_control_socket) {
        LogInfo("Destroying I2P SAM session %s", m_id);
        m_control_socket.reset();
    }
    m_id.clear();
}

} // namespace sam
} // namespace i2p
