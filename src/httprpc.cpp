#include <httprpc.h>

#include <common/args.h>
#include <crypto/hmac_sha256.h>
#include <httpserver.h>
#include <logging/logging.h>
#include <random/random.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <support/cleanse.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace {

// The challenge sent with every 401 reply.
constexpr std::string_view WWW_AUTH_HEADER_DATA{"Basic realm=\"jsonrpc\""};

struct Credential {
    std::string user;
    std::string salt;
    std::string hash; //!< lower-case hex HMAC-SHA-256 of the password, keyed with the salt text
};

// Written by InitRPCAuthentication before the handler is registered, then only read.
std::vector<Credential> g_credentials;
std::map<std::string, std::set<std::string>, std::less<>> g_whitelists;
bool g_whitelist_default{false};

// Failed logins wait for their answer on the event loop, not on a worker.
// At most as many as there are workers pause at once; later ones queue
// behind them in line, so wrong passwords are answered no faster than when
// each pause held a worker, while correct logins, checked as soon as they
// come, are served meanwhile. The event loop holds no more answers than the
// work queue would: each keeps its connection busy, and without a bound they
// would take every connection. A failed login that finds every lane booked
// its share ahead, or no room for one more answer, waits in line for its
// turn.
class FailedLoginPauses
{
public:
    using Clock = std::chrono::steady_clock;
    struct Booking {
        size_t lane;
        Clock::time_point due; //!< when the answer to a wrong password may go out
    };

    void Reset(size_t lanes, size_t queue_depth)
    {
        std::lock_guard lock{m_mutex};
        m_lane_free.assign(std::max<size_t>(lanes, 1), Clock::time_point{});
        // Pauses a lane may have booked ahead: its own and its share of the queue.
        m_lane_depth = 1 + (std::max<size_t>(queue_depth, 1) + m_lane_free.size() - 1) / m_lane_free.size();
    }

    class Place;

    //! A pause for a failed login (place: its place in line, if it has one), or while every lane
    //! is booked its share ahead, or logins wait in line before this one,
    //! how long until it looks again. Those in line book in the order they came.
    std::variant<Booking, Clock::duration> Book(const Place* place)
    {
        std::lock_guard lock{m_mutex};
        if (m_lane_free.empty()) m_lane_free.resize(1);
        const auto now{Clock::now()};
        const auto lane{std::ranges::min_element(m_lane_free)};
        const auto due{std::max(now, *lane) + FAILED_LOGIN_PAUSE};
        const auto ahead{static_cast<int64_t>(m_lane_depth) * FAILED_LOGIN_PAUSE};
        if (due - now > ahead) return due - now - ahead;
        if (!m_line.empty()) {
            if (!place) return Clock::duration::zero(); // it takes its place at the end
            if (place->m_ticket != *m_line.begin()) return LineRetry(*place);
        }
        *lane = due;
        return Booking{static_cast<size_t>(lane - m_lane_free.begin()), due};
    }

    //! A booking that no answer will use: its pause is free again.
    void GiveBack(const Booking& booking)
    {
        std::lock_guard lock{m_mutex};
        if (booking.lane < m_lane_free.size()) m_lane_free[booking.lane] -= FAILED_LOGIN_PAUSE;
    }

    //! Held by a failed login that could not book at once, until it books or
    //! its request ends: failures after it then wait behind it, so that they
    //! cannot keep taking the pauses it waits for, and it goes before all who
    //! came after it.
    class Place
    {
    public:
        explicit Place(FailedLoginPauses& pauses) : m_pauses{pauses}
        {
            std::lock_guard lock{m_pauses.m_mutex};
            m_ticket = m_pauses.m_next_ticket++;
            m_pauses.m_line.insert(m_ticket);
        }
        ~Place()
        {
            std::lock_guard lock{m_pauses.m_mutex};
            m_pauses.m_line.erase(m_ticket);
        }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

    private:
        friend class FailedLoginPauses;
        FailedLoginPauses& m_pauses;
        uint64_t m_ticket;
    };

private:
    // How soon a login behind others in line looks again.
    static constexpr std::chrono::milliseconds LINE_RETRY_MIN{5};
    static constexpr std::chrono::milliseconds LINE_RETRY_MAX{50};

    //! About when those before place in line may have booked, at one pause
    //! per lane: those further back look again less often, so that many in
    //! line cost the workers little. m_mutex held.
    Clock::duration LineRetry(const Place& place) const
    {
        const Clock::duration step{Clock::duration{FAILED_LOGIN_PAUSE} / static_cast<int64_t>(m_lane_free.size())};
        const auto most{LINE_RETRY_MAX / std::max(step, Clock::duration{1}) + 1};
        int64_t ahead{0};
        for (auto it{m_line.begin()}; it != m_line.end() && *it != place.m_ticket && ahead < most; ++it) ++ahead;
        return std::clamp<Clock::duration>(step * ahead, LINE_RETRY_MIN, LINE_RETRY_MAX);
    }

    std::mutex m_mutex;
    std::vector<Clock::time_point> m_lane_free;
    size_t m_lane_depth{1};
    std::set<uint64_t> m_line; //!< tickets of those in line, oldest first
    uint64_t m_next_ticket{0};
};

FailedLoginPauses g_failed_logins;
// How soon a login that found no room for its answer looks again.
constexpr std::chrono::milliseconds ANSWER_ROOM_RETRY{20};

// Calls that wait for the chain hold their worker and their connection for
// as long as they wait. Only so many may wait at once that a worker and
// connections stay for every other call, a stop and a correct login among
// them; a wait beyond that is turned away at once, as a full work queue is.
class WaitingCalls
{
public:
    void Reset(size_t workers, size_t connections)
    {
        m_max = std::max<size_t>(std::min(workers > 1 ? workers - 1 : 1, connections / 2), 1);
    }
    [[nodiscard]] bool Enter()
    {
        size_t waiting{m_waiting.load(std::memory_order_relaxed)};
        do {
            if (waiting >= m_max) return false;
        } while (!m_waiting.compare_exchange_weak(waiting, waiting + 1, std::memory_order_relaxed));
        return true;
    }
    void Leave() { m_waiting.fetch_sub(1, std::memory_order_relaxed); }

private:
    std::atomic<size_t> m_waiting{0};
    std::atomic<size_t> m_max{1};
};

WaitingCalls g_waiting_calls;

bool WaitsForTheChain(const UniValue& call)
{
    if (!call.is_object()) return false;
    const UniValue& method{call.at_key("method")};
    if (!method.is_str()) return false;
    const std::string& name{method.get_str()};
    if (name == "waitfornewblock" || name == "waitforblock" || name == "waitforblockheight") return true;
    if (name != "getblocktemplate") return false;
    // Only a long poll waits.
    const UniValue& params{call.at_key("params")};
    const UniValue& request{params.is_array() ? params.at_index(0) : params.at_key("template_request")};
    return request.is_object() && !request.at_key("longpollid").is_null();
}

bool WaitsForTheChainAnywhere(const UniValue& body)
{
    if (!body.is_array()) return WaitsForTheChain(body);
    return std::ranges::any_of(body.element_values(), [](const UniValue& call) { return WaitsForTheChain(call); });
}

void RefuseOverload(HTTPRequest* req)
{
    // The client's next try comes on a new connection, which admission weighs against the others.
    req->AddReplyHeader("Connection", "close");
    req->WriteReply(503, WORK_QUEUE_FULL_TEXT);
}

std::vector<std::string> SplitByChars(std::string_view text, std::string_view separators)
{
    std::vector<std::string> pieces;
    size_t begin{0};
    while (true) {
        const size_t end{text.find_first_of(separators, begin)};
        pieces.emplace_back(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
        if (end == std::string_view::npos) return pieces;
        begin = end + 1;
    }
}

std::string HMACHex(std::string_view key, std::string_view message)
{
    unsigned char mac[HMACSHA256::OUTPUT_SIZE];
    HMACSHA256{reinterpret_cast<const unsigned char*>(key.data()), key.size()}
        .Write(reinterpret_cast<const unsigned char*>(message.data()), message.size())
        .Finalize(mac);
    return BytesToHex(std::span<const uint8_t>{mac});
}

void AddCredential(const std::string& user, std::string& password)
{
    unsigned char salt_bytes[16];
    StrongRandomBytes(salt_bytes);
    std::string salt{BytesToHex(std::span<const uint8_t>{salt_bytes})};
    std::string hash{HMACHex(salt, password)};
    g_credentials.push_back({user, std::move(salt), std::move(hash)});
    SecureZero(password.data(), password.size());
}

// The plain credentials: the cookie, or -rpcuser/-rpcpassword.
bool InitPlainCredentials(const RPCInitErrorFn& report_error)
{
    const auto fail{[&report_error](const std::string& message) {
        if (report_error) report_error(message);
        return false;
    }};
    std::string user;
    std::string password;
    if (g_option_store.StringOptionOr("-rpcpassword", "").empty()) {
        std::optional<fs::perms> perms;
        if (const auto word{g_option_store.StringOption("-rpccookieperms")}) {
            perms = ParsePermissionSetting(*word);
            if (!perms) {
                const std::string message{
                    strprintf("Invalid -rpccookieperms=%s; must be one of 'owner', 'group', or 'all'.", *word)};
                LogError("%s", message);
                return fail(message);
            }
        }
        std::string error;
        switch (GenerateAuthCookie(perms, user, password, &error)) {
        case GenerateAuthCookieResult::Failed: return fail(error);
        case GenerateAuthCookieResult::Disabled: LogInfo("RPC authentication cookie file generation is disabled."); break;
        case GenerateAuthCookieResult::Generated: LogInfo("Using random cookie authentication."); break;
        }
    } else {
        LogInfo("Using rpcuser/rpcpassword authentication.");
        LogWarning("The use of rpcuser/rpcpassword is less secure, because credentials are configured in plain text. "
                   "It is recommended that locally-run instances switch to cookie-based auth, or otherwise to use "
                   "hashed rpcauth credentials. See share/rpcauth in the source directory for more information.");
        user = g_option_store.StringOptionOr("-rpcuser", "");
        password = g_option_store.StringOptionOr("-rpcpassword", "");
    }
    if (!user.empty() || !password.empty()) AddCredential(user, password);
    return true;
}

bool InitRPCAuthEntries()
{
    const auto entries{g_option_store.OptionValues("-rpcauth")};
    if (entries.empty()) return true;
    LogInfo("Using rpcauth authentication.\n");
    for (const std::string& entry : entries) {
        const auto fields{SplitByChars(entry, ":")};
        const auto parts{SplitByChars(fields.back(), "$")};
        if (fields.size() != 2 || parts.size() != 2) {
            LogWarning("Invalid -rpcauth argument.");
            return false;
        }
        g_credentials.push_back({fields[0], parts[0], parts[1]});
    }
    return true;
}

void InitWhitelists()
{
    const auto values{g_option_store.OptionValues("-rpcwhitelist")};
    g_whitelist_default = g_option_store.BoolOptionOr("-rpcwhitelistdefault", !values.empty());
    for (const std::string& value : values) {
        const size_t colon{value.find(':')};
        const std::string user{value.substr(0, colon)};
        const bool existed{g_whitelists.contains(user)};
        std::set<std::string>& whitelist{g_whitelists[user]};
        if (colon == std::string::npos) continue;
        const auto names{SplitByChars(std::string_view{value}.substr(colon + 1), ", ")};
        std::set<std::string> allowed(names.begin(), names.end());
        if (existed) {
            std::set<std::string> both;
            std::ranges::set_intersection(allowed, whitelist, std::inserter(both, both.end()));
            allowed = std::move(both);
        }
        whitelist = std::move(allowed);
    }
}

// The user's whitelist, or null for a user who has none.
const std::set<std::string>* WhitelistOf(const std::string& user)
{
    const auto it{g_whitelists.find(user)};
    return it == g_whitelists.end() ? nullptr : &it->second;
}

bool MayCall(const std::string& user, const std::string& method)
{
    const auto* whitelist{WhitelistOf(user)};
    if (!whitelist || whitelist->contains(method)) return true;
    LogWarning("RPC User %s not allowed to call method %s", user, method);
    return false;
}

void WriteJSONReply(HTTPRequest* req, const UniValue& reply)
{
    std::string body{reply.serialize()};
    body += '\n'; // in place: no second copy of the reply
    req->AddReplyHeader("Content-Type", "application/json");
    req->WriteReply(200, body);
}

// Every element runs on a record of its own, so a malformed element is never
// answered with the id of the element before it.
UniValue RunBatch(const JSONRPCRequest& base, const UniValue& batch)
{
    UniValue replies{UniValue::VARR};
    for (const UniValue& element : batch.element_values()) {
        JSONRPCRequest jreq{base};
        UniValue reply;
        try {
            jreq.parse(element);
            reply = ExecuteJSONRPCRequest(jreq, /*catch_errors=*/true);
        } catch (const UniValue& error) {
            reply = MakeRPCReplyObject(UniValue{}, error, jreq.id, jreq.version);
        } catch (const std::exception& e) {
            reply = MakeRPCReplyObject(UniValue{}, MakeRPCErrorObject(RPC_PARSE_ERROR, e.what()), jreq.id, jreq.version);
        }
        if (!jreq.IsNotification()) replies.append(std::move(reply));
    }
    return replies;
}

// Answers an authenticated request; raises error objects and other failures.
bool ServeJSONRPC(HTTPRequest* req, JSONRPCRequest& jreq)
{
    UniValue body;
    if (!body.parse_json(req->TakeBody())) throw MakeRPCErrorObject(RPC_PARSE_ERROR, "Parse error");
    jreq.URI = req->RequestURI();

    const auto* whitelist{WhitelistOf(jreq.user)};
    if (!whitelist && g_whitelist_default) {
        LogWarning("RPC User %s not allowed to call any methods", jreq.user);
        req->WriteReply(403);
        return false;
    }

    const bool waits{WaitsForTheChainAnywhere(body)};
    if (waits && !g_waiting_calls.Enter()) {
        LogWarning("Request rejected because as many calls wait for the chain as the RPC workers and connections "
                   "allow, it can be increased with the -rpcthreads= setting");
        RefuseOverload(req);
        return false;
    }
    const auto leave{[waits](void*) { if (waits) g_waiting_calls.Leave(); }};
    const std::unique_ptr<void, decltype(leave)> waiting{&g_waiting_calls, leave};

    UniValue reply;
    if (body.is_object()) {
        jreq.parse(body);
        if (!MayCall(jreq.user, jreq.method)) {
            req->WriteReply(403);
            return false;
        }
        // A legacy call's error becomes an HTTP error status; a 2.0 call's stays in the reply.
        reply = ExecuteJSONRPCRequest(jreq, /*catch_errors=*/jreq.version == RPCProtocolVersion::V2);
        if (jreq.IsNotification()) {
            req->WriteReply(204);
            return true;
        }
    } else if (body.is_array()) {
        if (whitelist) {
            // Nothing of the batch runs unless all of it may.
            for (const UniValue& element : body.element_values()) {
                if (!element.is_object()) throw MakeRPCErrorObject(RPC_INVALID_REQUEST, "Invalid Request object");
                if (!MayCall(jreq.user, element.at_key("method").get_str())) {
                    req->WriteReply(403);
                    return false;
                }
            }
        }
        reply = RunBatch(jreq, body);
        if (reply.empty() && !body.empty()) {
            req->WriteReply(204);
            return true;
        }
    } else {
        throw MakeRPCErrorObject(RPC_PARSE_ERROR, "Top-level object parse error");
    }
    WriteJSONReply(req, reply);
    return true;
}

// A stop must reach the node while every worker waits, say on a wallet
// whose signer waits for a button. The urgent worker still checks the login.
bool IsStopCall(std::string_view body)
{
    UniValue call;
    if (!call.parse_json(body) || !call.is_object()) return false;
    const UniValue& method{call.at_key("method")};
    return method.is_str() && method.get_str() == "stop";
}

} // namespace

bool ConstantTimeTextEqual(std::string_view a, std::string_view b)
{
    if (b.empty()) return a.empty();
    size_t accumulator{a.size() ^ b.size()};
    size_t j{0}; // i modulo the length of b, kept without a division
    for (size_t i = 0; i < a.size(); ++i) {
        accumulator |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[j]);
        ++j;
        j &= size_t{0} - size_t{j != b.size()};
    }
    return accumulator == 0;
}

bool MatchUserCredentials(std::string_view user, std::string_view password)
{
    // No early exit: every entry costs one HMAC whether its user matches or not.
    bool matched{false};
    for (const Credential& credential : g_credentials) {
        const bool user_ok{ConstantTimeTextEqual(credential.user, user)};
        const bool hash_ok{ConstantTimeTextEqual(HMACHex(credential.salt, password), credential.hash)};
        matched |= user_ok & hash_ok;
    }
    return matched;
}

bool CheckAuthorizationHeader(std::string_view header, std::string& user)
{
    constexpr std::string_view prefix{"Basic "};
    if (!header.starts_with(prefix)) return false;
    auto decoded{Base64Decode(TrimChars(header.substr(prefix.size()), " \f\n\r\t\v"))};
    if (!decoded) return false;
    std::string credentials(decoded->begin(), decoded->end());
    SecureZero(decoded->data(), decoded->size());
    const size_t colon{credentials.find(':')};
    if (colon == std::string::npos) {
        SecureZero(credentials.data(), credentials.size());
        return false;
    }
    user = credentials.substr(0, colon);
    const bool ok{MatchUserCredentials(user, std::string_view{credentials}.substr(colon + 1))};
    SecureZero(credentials.data(), credentials.size());
    return ok;
}

namespace {
// False when the request is not to be served: a wrong password, answered
// after its pause, or put off until a pause and room for its answer are
// free. The login is checked at once, so that a correct one never waits
// behind wrong ones; only a failure takes its place in the line of pauses.
bool CheckLoginUnderPause(HTTPRequest* req, std::string_view authorization, std::string& user)
{
    // Held from the failure until the login books its pause: the request
    // ran before, and its password was found wrong then.
    std::shared_ptr<void>& place{req->RunAgainState()};
    if (!place && CheckAuthorizationHeader(authorization, user)) return true;
    // A failure takes a place in line only when it cannot book at once, so
    // that failures checked side by side do not queue behind each other.
    const auto booked{g_failed_logins.Book(static_cast<const FailedLoginPauses::Place*>(place.get()))};
    if (const auto* wait{std::get_if<FailedLoginPauses::Clock::duration>(&booked)}) {
        if (!place) place = std::make_shared<FailedLoginPauses::Place>(g_failed_logins);
        req->RunAgainAfter(std::chrono::ceil<std::chrono::milliseconds>(*wait));
        return false;
    }
    const auto& booking{std::get<FailedLoginPauses::Booking>(booked)};
    if (!req->BookReplyAfter()) {
        g_failed_logins.GiveBack(booking);
        if (!place) place = std::make_shared<FailedLoginPauses::Place>(g_failed_logins);
        req->RunAgainAfter(ANSWER_ROOM_RETRY);
        return false;
    }
    place.reset();
    // Logged at the pace of the pauses, not of the guesses.
    LogWarning("ThreadRPCServer incorrect password attempt from %s", req->PeerService().FormatAddrPort());
    req->AddReplyHeader("WWW-Authenticate", std::string{WWW_AUTH_HEADER_DATA});
    const auto delay{std::chrono::ceil<std::chrono::milliseconds>(
        std::max(booking.due - FailedLoginPauses::Clock::now(), FailedLoginPauses::Clock::duration::zero()))};
    req->WriteReplyAfter(delay, 401);
    return false;
}
} // namespace

bool InitRPCAuthentication(const RPCInitErrorFn& report_error)
{
    g_credentials.clear();
    g_whitelists.clear();
    g_failed_logins.Reset(
        static_cast<size_t>(std::max(g_option_store.Int32OptionOr("-rpcthreads", DEFAULT_HTTP_THREADS), 1)),
        static_cast<size_t>(std::max<int64_t>(g_option_store.IntOptionOr("-rpcworkqueue", DEFAULT_HTTP_WORKQUEUE), 1)));
    if (!InitPlainCredentials(report_error) || !InitRPCAuthEntries()) return false;
    InitWhitelists();
    return true;
}

void WriteJSONRPCErrorReply(HTTPRequest* req, const UniValue& error, const JSONRPCRequest& jreq)
{
    const int code{error.at_key("code").AsInteger<int>()};
    req->AddReplyHeader("Content-Type", "application/json");
    req->WriteReply(JSONRPCErrorStatus(code), JSONRPCErrorReplyBody(error, jreq));
}

bool HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req)
{
    if (req->RequestMethod() != HTTPRequestMethod::POST) {
        req->WriteReply(405, "JSONRPC server handles only POST requests");
        return false;
    }
    const auto [has_authorization, authorization]{req->FindHeader("authorization")};
    if (!has_authorization) {
        req->AddReplyHeader("WWW-Authenticate", std::string{WWW_AUTH_HEADER_DATA});
        req->WriteReply(401);
        return false;
    }

    JSONRPCRequest jreq;
    jreq.context = context;
    jreq.peerAddress = req->PeerService().FormatAddrPort();
    jreq.client_gone = [req] { return req->ClientGone(); };
    if (!CheckLoginUnderPause(req, authorization, jreq.user)) return false;

    try {
        return ServeJSONRPC(req, jreq);
    } catch (const UniValue& error) {
        WriteJSONRPCErrorReply(req, error, jreq);
    } catch (const std::exception& e) {
        WriteJSONRPCErrorReply(req, MakeRPCErrorObject(RPC_PARSE_ERROR, e.what()), jreq);
    }
    return false;
}

bool StartHTTPRPC(const std::any& context, const RPCInitErrorFn& report_error)
{
    LogDebug(QDLog::RPC, "Starting HTTP RPC server\n");
    if (!InitRPCAuthentication(report_error)) return false;
    g_waiting_calls.Reset(
        static_cast<size_t>(std::max(g_option_store.Int32OptionOr("-rpcthreads", DEFAULT_HTTP_THREADS), 1)),
        HTTPConnectionLimit());
    const auto handler{[context](HTTPRequest* req, const std::string&) { return HTTPReq_JSONRPC(context, req); }};
    RegisterHTTPHandler("/", true, handler, IsStopCall);
    // Wallets are always built in: their calls come under /wallet/<name>.
    RegisterHTTPHandler("/wallet/", false, handler, IsStopCall);
    Assert(HTTPEventBase());
    return true;
}

void InterruptHTTPRPC()
{
    LogDebug(QDLog::RPC, "Interrupting HTTP RPC server\n");
}

void StopHTTPRPC()
{
    LogDebug(QDLog::RPC, "Stopping HTTP RPC server\n");
    UnregisterHTTPHandler("/", true);
    UnregisterHTTPHandler("/wallet/", false);
}
