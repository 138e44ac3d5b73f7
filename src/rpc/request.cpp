#include <rpc/request.h>

#include <common/args.h>
#include <crypto/sha256.h>
#include <logging/logging.h>
#include <rpc/protocol.h>
#include <random/random.h>
#include <support/cleanse.h>
#include <tinyformat/tinyformat.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <array>
#include <cerrno>
#include <span>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

UniValue MakeRPCErrorObject(int32_t code, const std::string& message)
{
    UniValue error{UniValue::VOBJ};
    error.reserve_values(2);
    error.append_member("code", code);
    error.append_member("message", message);
    return error;
}

UniValue MakeRPCReplyObject(UniValue result, UniValue error, std::optional<UniValue> id,
                            RPCProtocolVersion version)
{
    UniValue reply{UniValue::VOBJ};
    reply.reserve_values(3); // its members in one allocation
    if (version == RPCProtocolVersion::V2) {
        reply.append_member("jsonrpc", "2.0");
        if (error.is_null()) {
            reply.append_member("result", std::move(result));
        } else {
            reply.append_member("error", std::move(error));
        }
    } else if (error.is_null()) {
        reply.append_member("result", std::move(result));
        reply.append_member("error", UniValue{});
    } else {
        reply.append_member("result", UniValue{});
        reply.append_member("error", std::move(error));
    }
    if (id) reply.append_member("id", std::move(*id));
    return reply;
}

void JSONRPCRequest::parse(const UniValue& request)
{
    if (!request.is_object()) throw MakeRPCErrorObject(RPC_INVALID_REQUEST, "Invalid Request object");

    // The id comes first so that every later error reply carries it.
    size_t index;
    if (request.find_key("id", index)) {
        id = request.element_values()[index];
    } else {
        id.reset();
    }

    version = RPCProtocolVersion::LEGACY;
    const UniValue& jsonrpc{request.at_key("jsonrpc")};
    if (!jsonrpc.is_null()) {
        if (!jsonrpc.is_str()) throw MakeRPCErrorObject(RPC_INVALID_REQUEST, "jsonrpc field must be a string");
        if (jsonrpc.get_str() == "2.0") {
            version = RPCProtocolVersion::V2;
        } else if (jsonrpc.get_str() != "1.0") {
            throw MakeRPCErrorObject(RPC_INVALID_REQUEST, "JSON-RPC version not supported");
        }
    }

    const UniValue& method_value{request.at_key("method")};
    if (method_value.is_null()) throw MakeRPCErrorObject(RPC_INVALID_REQUEST, "Missing method");
    if (!method_value.is_str()) throw MakeRPCErrorObject(RPC_INVALID_REQUEST, "Method must be a string");
    method = method_value.get_str();

    // -logips is only looked up for a line that is written.
    if (LogCategoryEnabled(QDLog::RPC, util::log::Level::Debug)) {
        if (g_option_store.BoolOptionOr("-logips", false)) {
            LogDebug(QDLog::RPC, "ThreadRPCServer method=%s user=%s peeraddr=%s\n", FilterSafeChars(method), user,
                     peerAddress);
        } else {
            LogDebug(QDLog::RPC, "ThreadRPCServer method=%s user=%s\n", FilterSafeChars(method), user);
        }
    }

    const UniValue& params_value{request.at_key("params")};
    if (params_value.is_array() || params_value.is_object()) {
        params = params_value;
    } else if (params_value.is_null()) {
        params = UniValue{UniValue::VARR};
    } else {
        throw MakeRPCErrorObject(RPC_INVALID_REQUEST, "Params must be an array or object");
    }
}

int JSONRPCErrorStatus(int32_t code)
{
    switch (code) {
    case RPC_INVALID_REQUEST: return 400;
    case RPC_METHOD_NOT_FOUND: return 404;
    default: return 500;
    }
}

std::string JSONRPCErrorReplyBody(const UniValue& error, const JSONRPCRequest& req)
{
    return MakeRPCReplyObject(UniValue{}, error, req.id, req.version).serialize() + "\n";
}

namespace {
// Whether this process wrote the cookie file, and so must remove it.
bool g_generated_cookie{false};
// The digest of the cookie written: a node given the same -rpccookiefile may
// have replaced it since, and its cookie must stay.
std::array<unsigned char, SHA256Hasher::OUTPUT_SIZE> g_cookie_digest{};

std::array<unsigned char, SHA256Hasher::OUTPUT_SIZE> CookieDigest(std::string_view cookie)
{
    std::array<unsigned char, SHA256Hasher::OUTPUT_SIZE> digest{};
    SHA256Hasher{}.Write(reinterpret_cast<const unsigned char*>(cookie.data()), cookie.size()).Finalize(digest.data());
    return digest;
}

// Creates path afresh (whatever stood there removed, never followed), with
// exactly perms, and writes content. On failure the reason, with nothing left
// at path; else empty.
std::string WriteNewPrivateFile(const fs::path& path, fs::perms perms, std::string_view content)
{
    const RegularFile opened{OpenFreshFile(path)};
    if (!opened.file) return opened.reason;
    const int fd{fileno(opened.file)};
    // The mode of the creation is reduced by the umask; set the exact set
    // before the secret goes in.
    int error{fchmod(fd, static_cast<mode_t>(perms)) == 0 ? 0 : errno};
    size_t written{0};
    while (error == 0 && written < content.size()) {
        const ssize_t n{write(fd, content.data() + written, content.size() - written)};
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) error = n < 0 ? errno : EIO;
        if (n > 0) written += size_t(n);
    }
    if (std::fclose(opened.file) != 0 && error == 0) error = errno;
    if (error == 0) return {};
    // Part of a secret must not stay behind.
    ::unlink(path.c_str());
    return ErrnoMessage(error);
}
} // namespace

fs::path CookieFilePath(bool temp)
{
    fs::path path{g_option_store.PathOption("-rpccookiefile", ".cookie")};
    if (path.empty()) return {};
    path = ResolveDataDirPath(g_option_store, path, /*net_specific=*/true);
    if (temp) path += ".tmp";
    return path;
}

GenerateAuthCookieResult GenerateAuthCookie(const std::optional<fs::perms>& perms, std::string& user,
                                            std::string& password, std::string* error)
{
    unsigned char secret[32];
    StrongRandomBytes(secret);
    std::string cookie_password{BytesToHex(std::span<const uint8_t>{secret})};
    SecureZero(secret, sizeof(secret));
    std::string cookie{std::string{COOKIEAUTH_USER} + ":" + cookie_password};

    const fs::path temp_path{CookieFilePath(/*temp=*/true)};
    if (temp_path.empty()) {
        SecureZero(cookie.data(), cookie.size());
        SecureZero(cookie_password.data(), cookie_password.size());
        return GenerateAuthCookieResult::Disabled;
    }
    const auto fail{[&](std::string message) {
        SecureZero(cookie_password.data(), cookie_password.size());
        LogWarning("%s", message);
        if (error) *error = std::move(message);
        return GenerateAuthCookieResult::Failed;
    }};
    const auto open_failed{[&](const fs::path& file, const std::string& reason) {
        SecureZero(cookie.data(), cookie.size());
        return fail(strprintf("Unable to open cookie authentication file %s for writing: %s", fs::PathToUtf8(file),
                              reason));
    }};
    const fs::path path{CookieFilePath()};
    // A stale cookie, a FIFO or a link is replaced; a directory, a device or
    // a socket that -rpccookiefile names is not, and no file holding the
    // secret is made beside it (as /dev/null.tmp would be).
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return open_failed(path, ErrnoMessage(EISDIR));
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)) {
            return open_failed(path, "Not a regular file");
        }
    }
    // A file left by an earlier run may have any mode, or be a link: never
    // write into it.
    const std::string write_error{WriteNewPrivateFile(
        temp_path, perms.value_or(fs::perms::owner_read | fs::perms::owner_write), cookie)};
    if (!write_error.empty()) return open_failed(temp_path, write_error);
    const auto digest{CookieDigest(cookie)};
    SecureZero(cookie.data(), cookie.size());
    if (!RenameReplacing(temp_path, path)) {
        const int rename_error{errno};
        ::unlink(temp_path.c_str());
        return fail(strprintf("Unable to rename cookie authentication file %s to %s: %s", fs::PathToUtf8(temp_path),
                              fs::PathToUtf8(path), ErrnoMessage(rename_error)));
    }
    std::error_code ec;
    g_generated_cookie = true;
    g_cookie_digest = digest;
    LogInfo("Generated RPC authentication cookie %s\n", fs::PathToUtf8(path));
    LogInfo("Permissions used for cookie: %s\n", PermissionsToText(fs::status(path, ec).permissions()));

    user = COOKIEAUTH_USER;
    password = std::move(cookie_password);
    return GenerateAuthCookieResult::Generated;
}

void DeleteAuthCookie()
{
    if (!g_generated_cookie) return;
    g_generated_cookie = false;
    const fs::path path{CookieFilePath()};
    // A cookie is a line of a few dozen bytes.
    RegularFileContent content{ReadRegularFile(path, 4096)};
    const bool ours{content.bytes && CookieDigest(*content.bytes) == g_cookie_digest};
    if (content.bytes) SecureZero(content.bytes->data(), content.bytes->size());
    if (!ours) {
        if (content.error != ENOENT) {
            LogInfo("Leaving cookie file %s: it no longer holds this node's cookie\n", fs::PathToUtf8(path));
        }
        return;
    }
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) LogWarning("Unable to remove random auth cookie file %s: %s\n", fs::PathToUtf8(path), ec.message());
}
