/*
 * Routes RPC requests to registered commands and tracks whether the server is warming up, running
 * or interrupted. ExecuteJSONRPCRequest hands a request to CRPCTable::Dispatch, which refuses it
 * during warm-up, looks the method up and tries its commands in order through RunCommand, where
 * named parameters become positions and exceptions become JSON error objects. Commands built from
 * a factory then run on a description kept per thread. The table has no lock of its own, so
 * commands are appended while RPC is not running. A shutdown calls InterruptRPC, then StopRPC.
 */
#include <rpc/server.h>

#include <common/args.h>
#include <common/system.h>
#include <node/context.h>
#include <logging/logging.h>
#include <rpc/protocol.h>
#include <rpc/server_util.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <tinyformat/tinyformat.h>
#include <util/fs.h>
#include <util/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

namespace {

std::mutex g_warmup_mutex;
bool fRPCInWarmup{true};
std::string g_warmup_status{"RPC server started"};
// Set once the warm-up has ended, which is for good: calls then skip the mutex.
std::atomic<bool> g_warmup_over{false};

std::atomic<bool> g_rpc_running{false};
// Start and interrupt in one order: a shutdown may come before the start.
std::mutex g_rpc_state_mutex;
bool g_rpc_interrupted{false}; // guarded by g_rpc_state_mutex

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
    // Stays valid while other threads add and remove their own records, because a std::list does
    // not move its elements.
    std::list<ActiveCommand>::iterator m_it;
};

// Runs one command and passes on its answer, where false means that it declined. Error objects
// raised by the command pass unchanged, a UniValue type error becomes RPC_TYPE_ERROR and other
// standard exceptions become RPC_MISC_ERROR. The conversion of named parameters sits inside the
// try as well, and the guard drops its record on each way out.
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

// Stops at the first command that accepts. With two commands last_handler is false for the first
// and true for the second; an empty list gives false, which Dispatch reports as an unknown method.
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
        // For "a|b" the first round has begin 0 and end 1 and tests "a"; the second has begin 2
        // and no further bar, tests "b" and then gives up.
        const size_t end{pattern.find('|', begin)};
        std::string alias{pattern.substr(begin, end == std::string::npos ? std::string::npos : end - begin)};
        if (table.contains(alias)) return alias;
        if (end == std::string::npos) return std::nullopt;
        begin = end + 1;
    }
}

const std::string& StopReply()
{
    static const std::string reply{"Zolta Core stopping"};
    return reply;
}

RPCHelpMan getrpcinfo()
{
    return RPCHelpMan{
        "getrpcinfo",
        "Returns details of the RPC server.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "active_commands", "All active commands",
                       {
                           {RPCResult::Type::OBJ, "", "Information about an active command",
                            {
                                {RPCResult::Type::STR, "method", "The name of the RPC command"},
                                {RPCResult::Type::NUM, "duration", "The running time in microseconds"},
                            }},
                       }},
                      {RPCResult::Type::STR, "logpath", "The complete file path to the debug log"},
                  }},
        ExamplesOf("getrpcinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            std::lock_guard lock{g_active_commands.mutex};
            UniValue active{UniValue::VARR};
            // One reading serves all entries, so their durations are comparable. A getrpcinfo call
            // started by RunCommand finds itself in the list too.
            const auto now{std::chrono::steady_clock::now()};
            for (const ActiveCommand& command : g_active_commands.list) {
                UniValue entry{UniValue::VOBJ};
                entry.append_member("method", command.method);
                entry.append_member("duration", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                                         now - command.start)
                                                                         .count()));
                active.append(std::move(entry));
            }
            UniValue result{UniValue::VOBJ};
            result.append_member("active_commands", std::move(active));
            result.append_member("logpath", fs::PathToUtf8(LoggerInstance().m_file_path));
            return result;
        },
    };
}

RPCHelpMan help()
{
    return RPCHelpMan{
        "help",
        "List all commands, or get help for a specified command.\n",
        {
            {"command", RPCArg::Type::STR, RPCArg::DefaultText{"all commands"}, "The command to get help on"},
        },
        {
            RPCResult{RPCResult::Type::STR, "", "The help text"},
            RPCResult{RPCResult::Type::UNCHECKED, "", ""},
        },
        RPCExamples{""},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const auto command{self.OptionalArg<std::string_view>(self.GetParamIndex("command"))};
            // A reserved word in place of a command name: it returns the argument maps instead of
            // a help text.
            if (command == "dump_all_command_conversions") return g_rpc_table.DumpArgumentMaps(request);
            return g_rpc_table.HelpText(std::string{command.value_or("")}, request);
        },
    };
}

RPCArgOptions HiddenOption()
{
    RPCArgOptions options;
    options.hidden = true;
    return options;
}

RPCHelpMan stop()
{
    return RPCHelpMan{
        "stop",
        "Request a graceful shutdown of Zolta Core.",
        {
            {"wait", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE, "how long to wait in ms", HiddenOption()},
        },
        RPCResult{RPCResult::Type::STR, "", "A string with the content '" + StopReply() + "'"},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& jsonRequest) -> UniValue {
            // The shutdown is asked for first; the optional wait only delays the answer.
            CHECK_NONFATAL((CHECK_NONFATAL(EnsureAnyNodeContext(jsonRequest.context).shutdown_request))());
            const UniValue& wait{jsonRequest.params.at_index(0)};
            if (wait.is_number()) SleepFor(std::chrono::milliseconds{wait.AsInteger<int>()});
            return StopReply();
        },
    };
}

RPCHelpMan uptime()
{
    return RPCHelpMan{
        "uptime",
        "Returns the total uptime of the server.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "", "The number of seconds that the server has been running"},
        ExamplesOf("uptime", ""),
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(ProcessUptime()).count());
        },
    };
}

// The table stores pointers into this array, so it needs static storage. It must also stand above
// g_rpc_table, because globals of one source file are initialised in order of definition.
const CRPCCommand g_server_commands[]{
    {"control", &getrpcinfo},
    {"control", &help},
    {"control", &stop},
    {"control", &uptime},
};

CRPCTable MakeServerTable()
{
    CRPCTable table;
    for (const CRPCCommand& command : g_server_commands) table.appendCommand(command.name, &command);
    return table;
}

/** The descriptions this thread has made, one per factory, so that a call
 *  does not build its description anew. Each thread keeps its own: a
 *  description's request pointer stays private to the thread running it.
 *  A factory may read options (deprecated members in its documentation),
 *  so a description made before the options last changed is made again. */
class ThreadDescriptions
{
public:
    // Runs request on this thread's description for factory, building it on first use or after an
    // option change. The busy test comes before the rebuild, since replacing the description would
    // destroy the one an outer call is still running on.
    UniValue Run(CRPCCommand::Factory factory, const JSONRPCRequest& request)
    {
        Entry& entry{m_entries[factory]};
        // A nested call of the same command on this thread gets its own.
        if (entry.busy) return factory().HandleRequest(request);
        // Read before the factory runs: if options change while the description is being built,
        // the older number is stored and the next call builds it again.
        const uint64_t generation{g_option_store.Generation()};
        if (!entry.description || entry.generation != generation) {
            // Cleared first, so that a factory that throws leaves no outdated description behind
            // and the next call tries again.
            entry.description.reset();
            entry.description = std::make_unique<const RPCHelpMan>(factory());
            entry.generation = generation;
        }
        entry.busy = true;
        // Clears busy when HandleRequest throws as well; otherwise later calls on this thread
        // would build a fresh description each time.
        const struct Release {
            bool& busy;
            ~Release() { busy = false; }
        } release{entry.busy};
        return entry.description->HandleRequest(request);
    }

private:
    struct Entry {
        std::unique_ptr<const RPCHelpMan> description;
        uint64_t generation{0};
        bool busy{false};
    };
    // Node-based: entries keep their address while nested calls add others.
    std::unordered_map<CRPCCommand::Factory, Entry> m_entries;
};

UniValue RunDescribedCommand(CRPCCommand::Factory factory, const JSONRPCRequest& request)
{
    thread_local ThreadDescriptions descriptions;
    return descriptions.Run(factory, request);
}

} // namespace

// The factory is run here for the name and for the argument names, and again later by each thread
// that runs the command. Its address serves as the identity, so two registrations of one factory
// count as the same implementation in the help. The handler never declines, so commands registered
// after it under the same name are not reached.
CRPCCommand::CRPCCommand(std::string category, Factory factory)
    : CRPCCommand{std::move(category), factory().m_name,
                  [factory](const JSONRPCRequest& request, UniValue& result, bool) {
                      result = RunDescribedCommand(factory, request);
                      return true;
                  },
                  factory().ArgNamesForTable(), reinterpret_cast<intptr_t>(factory)}
{
}

CRPCTable g_rpc_table{MakeServerTable()};

// Gets each text by calling the handler in HELP mode and catching the HelpResult it raises; a
// handler that returns normally adds nothing. An empty name gives the overview by category,
// another name the full text.
std::string CRPCTable::HelpText(const std::string& name, const JSONRPCRequest& request) const
{
    // Sorted by category, then name; each name shown through its first command.
    std::vector<std::pair<std::string, const CRPCCommand*>> entries;
    for (const auto& [command_name, commands] : m_commands) {
        if (!commands.empty()) entries.emplace_back(commands.front()->category + command_name, commands.front());
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    JSONRPCRequest help_request{request};
    help_request.mode = JSONRPCRequest::HELP;
    help_request.params = UniValue{};
    std::set<intptr_t> shown;
    std::string category;
    std::string out;
    for (const auto& [key, command] : entries) {
        // With name "stop" just the commands of that name pass, hidden ones included; with an
        // empty name all pass except the hidden ones.
        if (command->name != name && (!name.empty() || command->category == "hidden")) continue;
        help_request.method = command->name;
        if (!shown.insert(command->identity).second) continue;
        try {
            UniValue unused;
            command->handler(help_request, unused, true);
        } catch (const HelpResult& e) {
            std::string text{e.what()};
            if (name.empty()) {
                text = text.substr(0, text.find('\n'));
                // The entries are sorted by category, so a change opens a new group: "control"
                // gives the heading "== Control ==", with a blank line before it unless it is the
                // first.
                if (command->category != category) {
                    if (!out.empty()) out += "\n";
                    category = command->category;
                    out += "== " + UppercaseFirstChar(category) + " ==\n";
                }
            }
            out += text + "\n";
        }
    }
    if (out.empty()) out = strprintf("help: unknown command: %s\n", name);
    out.pop_back();
    return out;
}

UniValue CRPCTable::Dispatch(const JSONRPCRequest& request) const
{
    // Pairs with the release store in EndWarmup: a thread that sees true also sees what was
    // written before the warm-up ended. A thread that still sees false asks again under the mutex,
    // so a late view costs a lock and not a wrong refusal.
    if (!g_warmup_over.load(std::memory_order_acquire)) {
        std::lock_guard lock{g_warmup_mutex};
        if (fRPCInWarmup) throw MakeRPCErrorObject(RPC_IN_WARMUP, g_warmup_status);
    }
    if (const auto it{m_commands.find(request.method)}; it != m_commands.end()) {
        UniValue result;
        if (RunCommandList(it->second, request, result)) return result;
    }
    // Reached for an unknown name, for a name whose commands were all dropped, and when each
    // command declined.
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
    // Dispatch reads the map without a lock, so it must not grow while requests may be running.
    CHECK_NONFATAL(!IsRPCRunning());
    m_commands[name].push_back(command);
}

bool CRPCTable::dropCommand(const std::string& name, const CRPCCommand* command)
{
    const auto it{m_commands.find(name)};
    if (it == m_commands.end()) return false;
    // The name stays in the map even when its list becomes empty; HelpText skips such a name and
    // Dispatch reports it as not found.
    return std::erase(it->second, command) > 0;
}

// Rebuilds an object of named parameters as an array in the order of arg_names. Names leave the
// lookup table as they are placed, so what remains at the end is unknown. With parameters a, b and
// c, {"c": 5} gives [null, null, 5], while {"a": 1} gives [1], because gaps at the end are not
// filled.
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
    // holes counts the omitted parameters since the last one placed; initial_holes keeps the count
    // before the first one placed, which is the number of leading positions that "args" may fill.
    size_t holes{0};
    size_t initial_holes{0};
    std::optional<std::string> initial_param;
    for (const auto& [pattern, named_only] : arg_names) {
        const std::optional<std::string> key{FindAlias(pattern, table)};
        // Named-only members are gathered until the next positional entry of arg_names, which
        // receives them as one object; they must therefore be listed before it.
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
            // With parameters a, b and c, and c given by name, initial_holes is 2: "args" with two
            // values fits, while a third would claim the place of c as well. When nothing was
            // placed by name, the length of "args" is not limited here.
            if (initial_holes < args.element_count() && initial_param) {
                ThrowInvalidParameter("Parameter " + *initial_param +
                                      " specified twice both as positional and named argument");
            }
            UniValue merged{args};
            const auto& named{positional.element_values()};
            // Shorter "args" keep the nulls of the gap: [1] with c = 5 gives [1, null, 5].
            for (size_t i = args.element_count(); i < named.size(); ++i) merged.append(named[i]);
            positional = std::move(merged);
        }
    }

    // Walks the request's own order, not the table's, so that with several unknown names the first
    // one given is reported.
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
    std::lock_guard lock{g_rpc_state_mutex};
    if (g_rpc_interrupted) {
        LogDebug(QDLog::RPC, "Not starting RPC: it was interrupted\n");
        return;
    }
    LogDebug(QDLog::RPC, "Starting RPC\n");
    g_rpc_running.exchange(true);
}

void InterruptRPC()
{
    static std::once_flag once;
    std::call_once(once, [] {
        LogDebug(QDLog::RPC, "Interrupting RPC\n");
        // Both flags change under one lock, so StartRPC either finds the interrupt or has its
        // running flag cleared here.
        std::lock_guard lock{g_rpc_state_mutex};
        g_rpc_interrupted = true;
        g_rpc_running.exchange(false);
    });
}

void StopRPC()
{
    static std::once_flag once;
    std::call_once(once, [] {
        LogDebug(QDLog::RPC, "Stopping RPC\n");
        // Holds after InterruptRPC, and also when RPC was not started at all.
        Assert(!g_rpc_running);
        DeleteAuthCookie();
        LogDebug(QDLog::RPC, "RPC stopped.\n");
    });
}

bool IsRPCRunning() { return g_rpc_running.load(); }

UniValue ShuttingDownError() { return MakeRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Shutting down"); }

void RpcInterruptionCheck()
{
    // The flag is also false before StartRPC, so a call made then is cut short too.
    if (!IsRPCRunning()) throw ShuttingDownError();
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
    // Both are set under the mutex; the atomic comes last, since calls that see it no longer look
    // at fRPCInWarmup.
    fRPCInWarmup = false;
    g_warmup_over.store(true, std::memory_order_release);
}

bool InWarmup(std::string* status)
{
    std::lock_guard lock{g_warmup_mutex};
    if (status) *status = g_warmup_status;
    return fRPCInWarmup;
}

bool DeprecatedRpcEnabled(const std::string& name)
{
    // Read anew on each call; a ThreadDescriptions entry built from the answer is remade when the
    // option store's generation changes.
    const auto values{g_option_store.OptionValues("-deprecatedrpc")};
    return std::find(values.begin(), values.end(), name) != values.end();
}
