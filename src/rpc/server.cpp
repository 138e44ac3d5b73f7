#include <rpc/server.h>

#include <common/args.h>
#include <logging/logging.h>
#include <rpc/protocol.h>
#include <util/check.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace {

std::mutex g_warmup_mutex;
bool fRPCInWarmup{true};
std::string g_warmup_status{"RPC server started"};

std::atomic<bool> g_rpc_running{false};

struct ActiveCommand {
    std::string method;
    std::chrono::steady_clock::time_point start;
};

struct ActiveCommands {
    std::mutex mutex;
    std::list<ActiveCommand> list;
} g_active_commands;

// Keeps the record of one running command; removing it needs no search.
class ActiveCommandGuard
{
public:
    explicit ActiveCommandGuard(const std::string& method)
    {
        std::lock_guard lock{g_active_commands.mutex};
        m_it = g_active_commands.list.insert(g_active_commands.list.end(),
                                             ActiveCommand{method, std::chrono::steady_clock::now()});
    }
    ~ActiveCommandGuard()
    {
        std::lock_guard lock{g_active_commands.mutex};
        g_active_commands.list.erase(m_it);
    }
    ActiveCommandGuard(const ActiveCommandGuard&) = delete;
    ActiveCommandGuard& operator=(const ActiveCommandGuard&) = delete;

private:
    std::list<ActiveCommand>::iterator m_it;
};

bool RunCommand(const CRPCCommand& command, const JSONRPCRequest& request, UniValue& result, bool last_handler)
{
    try {
        ActiveCommandGuard guard{request.method};
        if (request.params.is_object()) {
            return command.handler(NamedToPositional(request, command.arg_names), result, last_handler);
        }
        return command.handler(request, result, last_handler);
    } catch (const UniValue&) {
        throw;
    } catch (const UniValue::type_error& e) {
        throw MakeRPCErrorObject(RPC_TYPE_ERROR, e.what());
    } catch (const std::exception& e) {
        throw MakeRPCErrorObject(RPC_MISC_ERROR, e.what());
    }
}

bool RunCommandList(const std::vector<const CRPCCommand*>& commands, const JSONRPCRequest& request, UniValue& result)
{
    for (size_t i = 0; i < commands.size(); ++i) {
        if (RunCommand(*commands[i], request, result, i + 1 == commands.size())) return true;
    }
    return false;
}

[[noreturn]] void ThrowInvalidParameter(const std::string& message)
{
    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, message);
}

// The first alias of pattern ("a|b") that names a parameter in table.
template <typename Table>
std::optional<std::string> FindAlias(const std::string& pattern, const Table& table)
{
    size_t begin{0};
    while (true) {
        const size_t end{pattern.find('|', begin)};
        std::string alias{pattern.substr(begin, end == std::string::npos ? std::string::npos : end - begin)};
        if (table.contains(alias)) return alias;
        if (end == std::string::npos) return std::nullopt;
        begin = end + 1;
    }
}

} // namespace

CRPCTable g_rpc_table;

UniValue CRPCTable::Dispatch(const JSONRPCRequest& request) const
{
    {
        std::lock_guard lock{g_warmup_mutex};
        if (fRPCInWarmup) throw MakeRPCErrorObject(RPC_IN_WARMUP, g_warmup_status);
    }
    if (const auto it{m_commands.find(request.method)}; it != m_commands.end()) {
        UniValue result;
        if (RunCommandList(it->second, request, result)) return result;
    }
    throw MakeRPCErrorObject(RPC_METHOD_NOT_FOUND, "Method not found");
}

std::vector<std::string> CRPCTable::ListCommandNames() const
{
    std::vector<std::string> names;
    names.reserve(m_commands.size());
    for (const auto& [name, commands] : m_commands) names.push_back(name);
    return names;
}

UniValue CRPCTable::DumpArgumentMaps(const JSONRPCRequest& request) const
{
    JSONRPCRequest map_request{request};
    map_request.mode = JSONRPCRequest::ARG_MAP;
    UniValue maps{UniValue::VARR};
    for (const auto& [name, commands] : m_commands) {
        UniValue result;
        if (RunCommandList(commands, map_request, result)) maps.append_all(result.element_values());
    }
    return maps;
}

void CRPCTable::appendCommand(const std::string& name, const CRPCCommand* command)
{
    CHECK_NONFATAL(!IsRPCRunning());
    m_commands[name].push_back(command);
}

bool CRPCTable::dropCommand(const std::string& name, const CRPCCommand* command)
{
    const auto it{m_commands.find(name)};
    if (it == m_commands.end()) return false;
    return std::erase(it->second, command) > 0;
}

JSONRPCRequest NamedToPositional(const JSONRPCRequest& request, const CRPCCommand::ArgNames& arg_names)
{
    const auto& keys{request.params.member_names()};
    const auto& values{request.params.element_values()};
    std::unordered_map<std::string, const UniValue*> table;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!table.emplace(keys[i], &values[i]).second) {
            ThrowInvalidParameter("Parameter " + keys[i] + " specified multiple times");
        }
    }

    UniValue positional{UniValue::VARR};
    UniValue options{UniValue::VOBJ};
    size_t holes{0};
    size_t initial_holes{0};
    std::optional<std::string> initial_param;
    for (const auto& [pattern, named_only] : arg_names) {
        const std::optional<std::string> key{FindAlias(pattern, table)};
        if (named_only) {
            if (key) {
                options.append_member(*key, *table.at(*key));
                table.erase(*key);
            }
            continue;
        }
        if (!options.empty() || key) {
            for (; holes > 0; --holes) positional.append(UniValue{});
            if (!initial_param) initial_param = pattern;
        } else {
            ++holes;
            if (positional.empty()) initial_holes = holes;
        }
        if (key) {
            if (!options.empty()) {
                ThrowInvalidParameter("Parameter " + *key + " conflicts with parameter " + options.member_names().front());
            }
            positional.append(*table.at(*key));
            table.erase(*key);
        }
        if (!options.empty()) {
            positional.append(std::move(options));
            options = UniValue{UniValue::VOBJ};
        }
    }

    // "args" carries the leading parameters by position.
    if (const auto it{table.find("args")}; it != table.end()) {
        const UniValue args{*it->second};
        table.erase(it);
        if (args.is_array()) {
            if (initial_holes < args.element_count() && initial_param) {
                ThrowInvalidParameter("Parameter " + *initial_param +
                                      " specified twice both as positional and named argument");
            }
            UniValue merged{args};
            const auto& named{positional.element_values()};
            for (size_t i = args.element_count(); i < named.size(); ++i) merged.append(named[i]);
            positional = std::move(merged);
        }
    }

    for (const auto& key : keys) {
        if (table.contains(key)) ThrowInvalidParameter("Unknown named parameter " + key);
    }

    JSONRPCRequest out{request};
    out.params = std::move(positional);
    return out;
}

UniValue ExecuteJSONRPCRequest(const JSONRPCRequest& request, bool catch_errors)
{
    UniValue result;
    if (catch_errors) {
        try {
            result = g_rpc_table.Dispatch(request);
        } catch (const UniValue& error) {
            return MakeRPCReplyObject(UniValue{}, error, request.id, request.version);
        } catch (const std::exception& e) {
            return MakeRPCReplyObject(UniValue{}, MakeRPCErrorObject(RPC_MISC_ERROR, e.what()), request.id,
                                      request.version);
        }
    } else {
        result = g_rpc_table.Dispatch(request);
    }
    return MakeRPCReplyObject(std::move(result), UniValue{}, request.id, request.version);
}

void StartRPC()
{
    LogDebug(QDLog::RPC, "Starting RPC\n");
    g_rpc_running.exchange(true);
}

void InterruptRPC()
{
    static std::once_flag once;
    std::call_once(once, [] {
        LogDebug(QDLog::RPC, "Interrupting RPC\n");
        g_rpc_running.exchange(false);
    });
}

void StopRPC()
{
    static std::once_flag once;
    std::call_once(once, [] {
        LogDebug(QDLog::RPC, "Stopping RPC\n");
        Assert(!g_rpc_running);
        LogDebug(QDLog::RPC, "RPC stopped.\n");
    });
}

bool IsRPCRunning() { return g_rpc_running.load(); }

void RpcInterruptionCheck()
{
    if (!IsRPCRunning()) throw MakeRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Shutting down");
}

void SetWarmupStatus(const std::string& status)
{
    std::lock_guard lock{g_warmup_mutex};
    g_warmup_status = status;
}

void EndWarmup()
{
    std::lock_guard lock{g_warmup_mutex};
    Assert(fRPCInWarmup);
    fRPCInWarmup = false;
}

bool InWarmup(std::string* status)
{
    std::lock_guard lock{g_warmup_mutex};
    if (status) *status = g_warmup_status;
    return fRPCInWarmup;
}

bool DeprecatedRpcEnabled(const std::string& name)
{
    const auto values{g_option_store.OptionValues("-deprecatedrpc")};
    return std::find(values.begin(), values.end(), name) != values.end();
}
