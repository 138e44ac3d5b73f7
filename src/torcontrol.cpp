#include <torcontrol.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/private_file.h>
#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <logging/logging.h>
#include <net_settings.h>
#include <netbase.h>
#include <random/random.h>
#include <tinyformat/tinyformat.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/thread.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>

namespace {

// The HMAC keys of the SAFECOOKIE method, fixed by the Tor control protocol.
const std::string TOR_SAFE_SERVERKEY{"Tor safe cookie authentication server-to-controller hash"};
const std::string TOR_SAFE_CLIENTKEY{"Tor safe cookie authentication controller-to-server hash"};
const std::string ONION_KEY_FILE{"onion_v3_private_key"};
const std::string NEW_ONION_KEY{"NEW:ED25519-V3"};
constexpr float TOR_RETRY_FACTOR{1.5f};

event_base* gBase{nullptr};
std::thread torControlThread;

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// A reply line as it may be logged: safe characters only, and nothing of a
// private key (filtered first, so that no dropped character hides its name).
std::string LoggableReplyLine(std::string_view line)
{
    static const std::string NAME{"privatekey"};
    const std::string safe{FilterSafeChars(line)};
    const size_t pos{ToLowerAscii(safe).find(NAME)};
    if (pos == std::string::npos) return safe;
    return safe.substr(0, pos + NAME.size()) + " (not shown)";
}

// The password as a quoted string of the control protocol.
std::string QuoteControlString(std::string_view text)
{
    std::string out{"\""};
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string Unescape(std::string_view raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
            out += raw[i];
            continue;
        }
        const char next = raw[i + 1];
        if (next == 'n' || next == 't' || next == 'r') {
            out += next == 'n' ? '\n' : next == 't' ? '\t' : '\r';
            ++i;
        } else if (next >= '0' && next <= '7') {
            // Up to three octal digits; a first digit of 4 to 7 allows only two,
            // so that the value fits a byte.
            const size_t max_digits = next <= '3' ? 3 : 2;
            size_t n = 0;
            while (n < max_digits && i + 1 + n < raw.size() && raw[i + 1 + n] >= '0' && raw[i + 1 + n] <= '7') ++n;
            int value = 0;
            for (size_t k = 0; k < n; ++k) value = value * 8 + (raw[i + 1 + k] - '0');
            out += static_cast<char>(value);
            i += n;
        } else {
            out += next;
            ++i;
        }
    }
    return out;
}

// The cookie named by the daemon: only a regular file of exactly the size a
// daemon writes, so that a reply naming any other file learns nothing of it.
// Opened without waiting on a FIFO or following a link, and checked on the
// open descriptor, so a swap of the path in between changes nothing.
std::optional<std::vector<uint8_t>> ReadCookieFile(const std::string& path)
{
    if (path.find('\0') != std::string::npos) {
        LogWarning("tor: Authentication cookie %s could not be opened: %s", FilterSafeChars(path), "Invalid file name");
        return std::nullopt;
    }
    const RegularDescriptor opened{OpenRegularDescriptor(fs::PathFromUtf8(path), O_RDONLY | O_NOFOLLOW)};
    if (opened.fd < 0) {
        const std::string reason{!opened.opened && opened.error == ELOOP ? std::string{"Is a symbolic link"}
                                                                          : RegularDescriptorError(opened.error)};
        LogWarning("tor: Authentication cookie %s could not be opened (check permissions): %s", path, reason);
        return std::nullopt;
    }
    std::vector<uint8_t> cookie(TOR_COOKIE_SIZE);
    size_t got{0};
    if (opened.size == TOR_COOKIE_SIZE) {
        while (got < cookie.size()) {
            const ssize_t n{::read(opened.fd, cookie.data() + got, cookie.size() - got)};
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    ::close(opened.fd);
    if (got != TOR_COOKIE_SIZE) {
        LogWarning("tor: Authentication cookie %s is not exactly %i bytes, as is required by the spec", path,
                   TOR_COOKIE_SIZE);
        return std::nullopt;
    }
    return cookie;
}

} // namespace

TorControlConnection::TorControlConnection(event_base* base) : m_event_base{base} {}

TorControlConnection::~TorControlConnection()
{
    if (buffer_event) bufferevent_free(buffer_event);
}

void TorControlConnection::readcb(bufferevent* bev, void* ctx)
{
    auto* self = static_cast<TorControlConnection*>(ctx);
    const uint64_t closes{self->m_closes};
    evbuffer* input = bufferevent_get_input(bev);
    size_t n_read_out{0};
    while (char* line = evbuffer_readln(input, &n_read_out, EVBUFFER_EOL_CRLF)) {
        const std::string s{line, n_read_out};
        free(line);
        if (s.size() < 4) continue;
        TorControlReply& pending = self->pending_reply;
        pending.status_code = ParseIntegerExact<int>(s.substr(0, 3)).value_or(0);
        pending.text_lines.push_back(s.substr(4));
        self->pending_bytes += s.size() - 4;
        // Without a bound a reply that never ends would keep every line.
        if (pending.text_lines.size() > TOR_MAX_REPLY_LINES || self->pending_bytes > TOR_MAX_REPLY_BYTES) {
            LogWarning("tor: Disconnecting because a reply exceeds %u lines or %u bytes", TOR_MAX_REPLY_LINES,
                       TOR_MAX_REPLY_BYTES);
            self->CloseAndNotify();
            return;
        }
        if (s[3] != ' ') continue;
        TorControlReply reply{std::move(pending)};
        pending.Reset();
        self->pending_bytes = 0;
        if (reply.status_code >= 600) {
            // An asynchronous event: nobody asked for it.
        } else if (!self->handler_queue.empty()) {
            // Taken off first: the handler may close, which drops the queue.
            const ReplyHandler handler{std::move(self->handler_queue.front())};
            self->handler_queue.pop_front();
            handler(*self, reply);
            // Closed by the handler: the input went with the buffer event.
            if (self->m_closes != closes) return;
        } else {
            LogDebug(QDLog::TOR, "Received unexpected sync reply %i\n", reply.status_code);
        }
    }
    if (evbuffer_get_length(input) > TOR_MAX_LINE_LENGTH) {
        LogWarning("tor: Disconnecting because MAX_LINE_LENGTH exceeded");
        self->CloseAndNotify();
    }
}

void TorControlConnection::eventcb(bufferevent*, short what, void* ctx)
{
    auto* self = static_cast<TorControlConnection*>(ctx);
    if (what & BEV_EVENT_CONNECTED) {
        LogDebug(QDLog::TOR, "Successfully connected!\n");
        self->on_connected(*self);
    } else if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
        if (what & BEV_EVENT_ERROR) {
            LogDebug(QDLog::TOR, "Error connecting to Tor control socket\n");
        } else {
            LogDebug(QDLog::TOR, "End of stream\n");
        }
        self->CloseAndNotify();
    }
}

void TorControlConnection::CloseAndNotify()
{
    Close();
    // A copy: the handler may connect again, which replaces it.
    const ConnectionHandler notify{on_disconnected};
    if (notify) notify(*this);
}

bool TorControlConnection::Connect(const std::string& tor_control_center, const ConnectionHandler& connected,
                                   const ConnectionHandler& disconnected)
{
    Close();
    const auto control_service = ResolveService(tor_control_center, DEFAULT_TOR_CONTROL_PORT, g_allow_name_lookup);
    if (!control_service) {
        LogWarning("tor: Failed to look up control center %s", tor_control_center);
        return false;
    }
    sockaddr_storage addr{};
    size_t addr_len{sizeof(addr)};
    if (!control_service->ToSockAddr(reinterpret_cast<sockaddr*>(&addr), addr_len)) {
        LogWarning("tor: Error parsing socket address %s", tor_control_center);
        return false;
    }
    buffer_event = bufferevent_socket_new(m_event_base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (!buffer_event) return false;
    bufferevent_setcb(buffer_event, readcb, nullptr, eventcb, this);
    bufferevent_enable(buffer_event, EV_READ | EV_WRITE);
    on_connected = connected;
    on_disconnected = disconnected;
    if (bufferevent_socket_connect(buffer_event, reinterpret_cast<sockaddr*>(&addr), static_cast<int>(addr_len)) < 0) {
        LogWarning("tor: Error connecting to address %s", tor_control_center);
        return false;
    }
    return true;
}

void TorControlConnection::Close()
{
    if (buffer_event) bufferevent_free(buffer_event);
    buffer_event = nullptr;
    // Whatever was asked on this connection is never answered on the next.
    handler_queue.clear();
    pending_reply.Reset();
    pending_bytes = 0;
    ++m_closes;
}

bool TorControlConnection::SendCommand(const std::string& cmd, const ReplyHandler& reply_handler)
{
    if (!buffer_event) return false;
    evbuffer* buf = bufferevent_get_output(buffer_event);
    if (!buf) return false;
    evbuffer_add(buf, cmd.data(), cmd.size());
    evbuffer_add(buf, "\r\n", 2);
    handler_queue.push_back(reply_handler);
    return true;
}

std::pair<std::string, std::string> SplitReplyLine(const std::string& s)
{
    const size_t space = s.find(' ');
    if (space == std::string::npos) return {s, ""};
    return {s.substr(0, space), s.substr(space + 1)};
}

std::map<std::string, std::string> ParseReplyKeyValues(const std::string& s)
{
    std::map<std::string, std::string> mapping;
    size_t ptr = 0;
    while (ptr < s.size()) {
        std::string key;
        while (ptr < s.size() && s[ptr] != '=' && s[ptr] != ' ') key += s[ptr++];
        if (ptr == s.size()) return {};
        if (s[ptr] == ' ') break; // the optional arguments after the pairs
        ++ptr;                    // the '='
        std::string value;
        if (ptr < s.size() && s[ptr] == '"') {
            ++ptr;
            bool escape_next = false;
            while (ptr < s.size() && (escape_next || s[ptr] != '"')) {
                escape_next = s[ptr] == '\\' && !escape_next;
                value += s[ptr++];
            }
            if (ptr == s.size()) return {};
            ++ptr; // the closing quote
            value = Unescape(value);
        } else {
            while (ptr < s.size() && s[ptr] != ' ') value += s[ptr++];
        }
        if (ptr < s.size() && s[ptr] == ' ') ++ptr;
        mapping[key] = value;
    }
    return mapping;
}

std::vector<uint8_t> SafeCookieDigest(const std::string& key, const std::vector<uint8_t>& cookie,
                                      const std::vector<uint8_t>& client_nonce,
                                      const std::vector<uint8_t>& server_nonce)
{
    HMACSHA256 hmac{reinterpret_cast<const unsigned char*>(key.data()), key.size()};
    hmac.Write(cookie.data(), cookie.size());
    hmac.Write(client_nonce.data(), client_nonce.size());
    hmac.Write(server_nonce.data(), server_nonce.size());
    std::vector<uint8_t> out(HMACSHA256::OUTPUT_SIZE);
    hmac.Finalize(out.data());
    return out;
}

std::string OnionKeyProblem(std::string_view key)
{
    if (key.size() > MAX_PRIVATE_FILE_SIZE) return strprintf("Is over %u bytes", MAX_PRIVATE_FILE_SIZE);
    // It is sent as one word of a command: a space or a line break would add
    // arguments or commands of its own.
    if (std::ranges::any_of(key, [](char c) { return c <= ' ' || c > '~'; })) {
        return "Holds a space, a line break or a character other than printable ASCII";
    }
    return {};
}

float NextTorRetryDelay(float delay) { return std::min(TOR_RETRY_MAX, delay * TOR_RETRY_FACTOR); }

TorController::TorController(event_base* base, const std::string& tor_control_center, const CService& target)
    : m_event_base{base}, control_address{tor_control_center}, connection{base}, onion_target{target}
{
    retry_event = event_new(m_event_base, -1, 0, reconnect_cb, this);
    if (!retry_event) LogWarning("tor: Failed to create event for reconnection: out of memory?");
    if (!connection.Connect(control_address, std::bind_front(&TorController::connected_cb, this),
                            std::bind_front(&TorController::disconnected_cb, this))) {
        LogWarning("tor: Initiating connection to Tor control port %s failed", control_address);
    }
    const RegularFileContent key{ReadRegularFile(GetPrivateKeyFile(), MAX_PRIVATE_FILE_SIZE)};
    if (key.bytes) {
        LogDebug(QDLog::TOR, "Reading cached private key from %s\n", fs::PathToUtf8(GetPrivateKeyFile()));
        m_key_file_error = OnionKeyProblem(*key.bytes);
        if (m_key_file_error.empty()) onion_private_key = *key.bytes;
    } else if (key.error != ENOENT) {
        m_key_file_error = key.reason;
    }
}

TorController::~TorController()
{
    if (retry_event) event_free(retry_event);
    if (published_service.IsValidAddress()) RemoveLocal(published_service);
}

fs::path TorController::GetPrivateKeyFile() const
{
    return fs::PathFromUtf8(g_option_store.DataDirectory(), ONION_KEY_FILE);
}

void TorController::connected_cb(TorControlConnection& conn)
{
    // The back-off starts again once a service is published, not on a mere
    // connection: a port that accepts and then fails is retried ever later.
    if (!conn.SendCommand("PROTOCOLINFO 1", std::bind_front(&TorController::protocolinfo_cb, this))) {
        LogWarning("tor: Error sending initial protocolinfo command");
    }
}

void TorController::protocolinfo_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.status_code != 250) {
        LogWarning("tor: Requesting protocol info failed");
        return;
    }
    std::set<std::string> methods;
    std::string cookiefile;
    for (const std::string& line : reply.text_lines) {
        const auto [keyword, rest] = SplitReplyLine(line);
        if (keyword == "AUTH") {
            const auto m = ParseReplyKeyValues(rest);
            if (const auto it = m.find("METHODS"); it != m.end()) {
                methods.clear();
                size_t start = 0;
                while (true) {
                    const size_t comma = it->second.find(',', start);
                    methods.insert(it->second.substr(start, comma - start));
                    if (comma == std::string::npos) break;
                    start = comma + 1;
                }
            }
            if (const auto it = m.find("COOKIEFILE"); it != m.end()) cookiefile = it->second;
        } else if (keyword == "VERSION") {
            const auto m = ParseReplyKeyValues(rest);
            if (const auto it = m.find("Tor"); it != m.end()) LogDebug(QDLog::TOR, "Connected to Tor version %s\n", it->second);
        }
    }
    for (const std::string& method : methods) LogDebug(QDLog::TOR, "Supported authentication method: %s\n", method);

    const auto auth = std::bind_front(&TorController::auth_cb, this);
    const std::string password = g_option_store.StringOptionOr("-torpassword", "");
    if (!password.empty()) {
        if (!methods.contains("HASHEDPASSWORD")) {
            LogWarning("tor: Password provided with -torpassword, but HASHEDPASSWORD authentication is not available");
            return;
        }
        // A line break would end the command early and start another one.
        if (HasLineBreak(password)) {
            LogWarning("tor: Password provided with -torpassword contains a line break and is not sent");
            return;
        }
        LogDebug(QDLog::TOR, "Using HASHEDPASSWORD authentication\n");
        conn.SendCommand("AUTHENTICATE " + QuoteControlString(password), auth);
    } else if (methods.contains("NULL")) {
        LogDebug(QDLog::TOR, "Using NULL authentication\n");
        conn.SendCommand("AUTHENTICATE", auth);
    } else if (methods.contains("SAFECOOKIE")) {
        LogDebug(QDLog::TOR, "Using SAFECOOKIE authentication, reading cookie authentication from %s\n", cookiefile);
        auto cookie{ReadCookieFile(cookiefile)};
        if (!cookie) return;
        auth_cookie = std::move(*cookie);
        client_nonce.assign(TOR_NONCE_SIZE, 0);
        RandomBytes(client_nonce);
        conn.SendCommand("AUTHCHALLENGE SAFECOOKIE " + BytesToHex(client_nonce),
                         std::bind_front(&TorController::authchallenge_cb, this));
    } else if (methods.contains("HASHEDPASSWORD")) {
        LogWarning("tor: The only supported authentication mechanism left is password, but no password provided with "
                   "-torpassword");
    } else {
        LogWarning("tor: No supported authentication method");
    }
}

void TorController::authchallenge_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.status_code != 250) {
        LogWarning("tor: SAFECOOKIE authentication challenge failed");
        return;
    }
    LogDebug(QDLog::TOR, "SAFECOOKIE authentication challenge successful\n");
    const auto [keyword, rest] = SplitReplyLine(reply.text_lines.empty() ? std::string{} : reply.text_lines[0]);
    if (keyword != "AUTHCHALLENGE") {
        LogWarning("tor: Invalid reply to AUTHCHALLENGE");
        return;
    }
    const auto m = ParseReplyKeyValues(rest);
    if (m.empty()) {
        LogWarning("tor: Error parsing AUTHCHALLENGE parameters: %s", FilterSafeChars(rest));
        return;
    }
    const auto hex_value = [&m](const std::string& key) {
        const auto it = m.find(key);
        if (it == m.end()) return std::vector<uint8_t>{};
        return TryParseHexBytes(it->second).value_or(std::vector<uint8_t>{});
    };
    const std::vector<uint8_t> server_hash = hex_value("SERVERHASH");
    const std::vector<uint8_t> server_nonce = hex_value("SERVERNONCE");
    LogDebug(QDLog::TOR, "AUTHCHALLENGE ServerHash %s ServerNonce %s\n", BytesToHex(server_hash), BytesToHex(server_nonce));
    if (server_nonce.size() != TOR_NONCE_SIZE) {
        LogWarning("tor: ServerNonce is not 32 bytes, as required by spec");
        return;
    }
    const auto expected = SafeCookieDigest(TOR_SAFE_SERVERKEY, auth_cookie, client_nonce, server_nonce);
    if (expected != server_hash) {
        LogWarning("tor: ServerHash %s does not match expected ServerHash %s", BytesToHex(server_hash),
                   BytesToHex(expected));
        return;
    }
    const auto client_hash = SafeCookieDigest(TOR_SAFE_CLIENTKEY, auth_cookie, client_nonce, server_nonce);
    conn.SendCommand("AUTHENTICATE " + BytesToHex(client_hash), std::bind_front(&TorController::auth_cb, this));
}

void TorController::auth_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.status_code != 250) {
        LogWarning("tor: Authentication failed");
        return;
    }
    LogDebug(QDLog::TOR, "Authentication successful\n");
    if (g_option_store.StringOptionOr("-onion", "").empty()) {
        conn.SendCommand("GETINFO net/listeners/socks", std::bind_front(&TorController::get_socks_cb, this));
    }
    // A new service would be saved over the key that could not be read.
    if (!m_key_file_error.empty()) {
        LogWarning("tor: Cannot use the service private key in %s (%s); no service is published",
                   fs::PathToUtf8(GetPrivateKeyFile()), m_key_file_error);
        return;
    }
    if (onion_private_key.empty()) onion_private_key = NEW_ONION_KEY;
    conn.SendCommand(strprintf("ADD_ONION %s Port=%i,%s", onion_private_key, CurrentChainParams().GetDefaultPort(),
                               onion_target.FormatAddrPort()),
                     std::bind_front(&TorController::add_onion_cb, this));
}

void TorController::get_socks_cb(TorControlConnection&, const TorControlReply& reply)
{
    static const std::string PREFIX{"net/listeners/socks="};
    std::string location;
    if (reply.status_code == 250) {
        for (const std::string& line : reply.text_lines) {
            if (!line.starts_with(PREFIX)) continue;
            const std::string rest = line.substr(PREFIX.size());
            size_t start = 0;
            while (start <= rest.size()) {
                const size_t space = std::min(rest.find(' ', start), rest.size());
                std::string piece = rest.substr(start, space - start);
                start = space + 1;
                if (piece.empty()) continue;
                if ((piece[0] == '"' || piece[0] == '\'') && piece.size() >= 2 && piece.back() == piece[0]) {
                    piece = piece.substr(1, piece.size() - 2);
                    if (piece.empty()) continue;
                }
                location = piece;
                if (piece.starts_with("127.0.0.1:")) break;
            }
        }
        if (!location.empty()) {
            LogDebug(QDLog::TOR, "Get SOCKS port command yielded %s\n", location);
        } else {
            LogWarning("tor: Get SOCKS port command returned nothing");
        }
    } else if (reply.status_code == 510) {
        LogWarning("tor: Get SOCKS port command failed with unrecognized command (You probably should upgrade Tor)");
    } else {
        LogWarning("tor: Get SOCKS port command failed; error code %d", reply.status_code);
    }

    CService socks = location.empty() ? CService{} : ParseNumericService(location, DEFAULT_TOR_SOCKS_PORT);
    if (!socks.IsValidAddress()) socks = CService{std::array<uint8_t, 4>{127, 0, 0, 1}, DEFAULT_TOR_SOCKS_PORT};
    LogDebug(QDLog::TOR, "Configuring onion proxy for %s\n", socks.FormatAddrPort());
    SetProxyForNetwork(NET_ONION, Proxy{socks, /*stream_isolation=*/true});
    const auto onlynet = g_option_store.OptionValues("-onlynet");
    if (onlynet.empty() || std::ranges::any_of(onlynet, [](const std::string& n) { return NetworkFromName(n) == NET_ONION; })) {
        g_reachable_networks.Add(NET_ONION);
    }
}

void TorController::add_onion_cb(TorControlConnection&, const TorControlReply& reply)
{
    if (reply.status_code == 250) {
        LogDebug(QDLog::TOR, "ADD_ONION successful\n");
        std::string service_id;
        std::string private_key;
        for (const std::string& line : reply.text_lines) {
            const auto m = ParseReplyKeyValues(line);
            if (const auto it = m.find("ServiceID"); it != m.end()) service_id = it->second;
            if (const auto it = m.find("PrivateKey"); it != m.end()) private_key = it->second;
        }
        const uint16_t port{CurrentChainParams().GetDefaultPort()};
        const CService service{service_id.empty() ? CService{} : ParseNumericService(service_id + ".onion", port)};
        if (!service.IsValidAddress() || !service.IsTor()) {
            LogWarning("tor: Error parsing ADD_ONION parameters:");
            for (const std::string& line : reply.text_lines) LogWarning("    %s", LoggableReplyLine(line));
            return;
        }
        // A key the next start would refuse is neither kept nor saved.
        if (!private_key.empty()) {
            if (const std::string problem{OnionKeyProblem(private_key)}; !problem.empty()) {
                LogWarning("tor: The service private key from the Tor daemon is refused (%s); it is not saved", problem);
            } else {
                onion_private_key = private_key;
            }
        }
        onion_service_id = service_id;
        published_service = service;
        retry_delay = 1.0f;
        LogInfo("Got tor service ID %s, advertising service %s\n", onion_service_id, published_service.FormatAddrPort());
        if (onion_private_key != NEW_ONION_KEY) {
            const fs::path key_file = GetPrivateKeyFile();
            // Owner-only and renamed into place: a crash never leaves a torn key.
            if (WritePrivateFile(key_file, std::span{reinterpret_cast<const uint8_t*>(onion_private_key.data()),
                                                     onion_private_key.size()})) {
                LogDebug(QDLog::TOR, "Cached service private key to %s\n", fs::PathToUtf8(key_file));
            } else {
                LogWarning("tor: Error writing service private key to %s", fs::PathToUtf8(key_file));
            }
        }
        AddLocal(published_service, LOCAL_MANUAL);
    } else if (reply.status_code == 510) {
        LogWarning("tor: Add onion failed with unrecognized command (You probably need to upgrade Tor)");
    } else {
        LogWarning("tor: Add onion failed; error code %d", reply.status_code);
    }
}

void TorController::disconnected_cb(TorControlConnection&)
{
    if (published_service.IsValidAddress()) {
        RemoveLocal(published_service);
        published_service = CService{};
    }
    ScheduleReconnect();
}

void TorController::ScheduleReconnect()
{
    LogDebug(QDLog::TOR, "Not connected to Tor control port %s, retrying in %.2f s\n", control_address, retry_delay);
    if (retry_event) {
        const auto ms = static_cast<int64_t>(static_cast<double>(retry_delay) * 1000.0);
        timeval time{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        event_add(retry_event, &time);
    }
    retry_delay = NextTorRetryDelay(retry_delay);
}

void TorController::Reconnect()
{
    if (!connection.Connect(control_address, std::bind_front(&TorController::connected_cb, this),
                            std::bind_front(&TorController::disconnected_cb, this))) {
        LogWarning("tor: Re-initiating connection to Tor control port %s failed", control_address);
        // Keep trying: a name that does not resolve now may resolve later.
        ScheduleReconnect();
    }
}

void TorController::reconnect_cb(evutil_socket_t, short, void* arg)
{
    static_cast<TorController*>(arg)->Reconnect();
}

namespace {
void RunTorControlLoop(CService onion_service_target)
{
    TorController controller{gBase, g_option_store.StringOptionOr("-torcontrol", DEFAULT_TOR_CONTROL),
                             onion_service_target};
    event_base_dispatch(gBase);
}
} // namespace

void StartTorControl(CService onion_service_target)
{
    assert(!gBase);
    evthread_use_pthreads();
    gBase = event_base_new();
    if (!gBase) {
        LogWarning("tor: Unable to create event_base");
        return;
    }
    torControlThread = std::thread{&util::TraceThread, "torcontrol",
                                   [onion_service_target] { RunTorControlLoop(onion_service_target); }};
}

void InterruptTorControl()
{
    if (!gBase) return;
    LogInfo("tor: Thread interrupt\n");
    event_base_once(gBase, -1, EV_TIMEOUT, [](evutil_socket_t, short, void*) { event_base_loopbreak(gBase); },
                    nullptr, nullptr);
}

void EndTorControl()
{
    if (!gBase) return;
    torControlThread.join();
    event_base_free(gBase);
    gBase = nullptr;
}

CService LoopbackOnionTarget(uint16_t port)
{
    return CService{std::array<uint8_t, 4>{127, 0, 0, 1}, port};
}
