#include <rpc/node.h>

#include <chainparams.h>
#include <httpserver.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <index/txospenderindex.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <logging/logging.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <support/lockedpool.h>
#include <tinyformat/tinyformat.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/scheduler.h>
#include <util/sync.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

UniValue LockedMemoryInfoToJSON()
{
    const LockedPool::Stats stats{LockedPool::Instance().Statistics()};
    UniValue result{UniValue::VOBJ};
    result.set_member("used", stats.used);
    result.set_member("free", stats.free);
    result.set_member("total", stats.total);
    result.set_member("locked", stats.locked);
    result.set_member("chunks_used", stats.chunks_used);
    result.set_member("chunks_free", stats.chunks_free);
    return result;
}

std::string MallocInfoText()
{
#if defined(__GLIBC__)
    char* buffer{nullptr};
    size_t size{0};
    FILE* stream{open_memstream(&buffer, &size)};
    if (!stream) return {};
    const bool written{malloc_info(0, stream) == 0};
    std::fclose(stream);
    std::string text{written && buffer ? std::string(buffer, size) : std::string{}};
    std::free(buffer);
    return text;
#else
    return {};
#endif
}

void ApplyLogCategoryList(const UniValue& categories, bool enable)
{
    QDLog::Logger& logger{LoggerInstance()};
    for (const UniValue& element : categories.element_values()) {
        const std::string& name{element.get_str()};
        if (!(enable ? logger.SwitchOnCategory(name) : logger.SwitchOffCategory(name))) {
            throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "unknown logging category " + name);
        }
    }
}

namespace {

// The largest mock time whose nanoseconds still fit a signed 64-bit count.
constexpr int64_t MAX_MOCK_TIME{9'223'372'036};
// The logger's bit of the HTTP library's own messages.
constexpr uint64_t LIBEVENT_CATEGORY_BIT{uint64_t{1} << 17};

RPCArgOptions NoTypeCheck()
{
    RPCArgOptions options;
    options.no_type_check = true;
    return options;
}

RPCHelpMan getmemoryinfo()
{
    return RPCHelpMan{
        "getmemoryinfo",
        "Returns an object containing information about memory usage.\n",
        {
            {"mode", RPCArg::Type::STR, RPCArg::Default{"stats"},
             "determines what kind of information is returned.\n"
             "  - \"stats\" returns general statistics about memory usage in the daemon.\n"
             "  - \"mallocinfo\" returns an XML string describing low-level heap state (only available if compiled "
             "with glibc)."},
        },
        {
            RPCResult{"mode \"stats\"",
                      RPCResult::Type::OBJ,
                      "",
                      "",
                      {
                          {RPCResult::Type::OBJ,
                           "locked",
                           "Information about locked memory manager",
                           {
                               {RPCResult::Type::NUM, "used", "Number of bytes used"},
                               {RPCResult::Type::NUM, "free", "Number of bytes available in current arenas"},
                               {RPCResult::Type::NUM, "total", "Total number of bytes managed"},
                               {RPCResult::Type::NUM, "locked",
                                "Amount of bytes that succeeded locking. If this number is smaller than total, "
                                "locking pages failed at some point and key data could be swapped to disk."},
                               {RPCResult::Type::NUM, "chunks_used", "Number allocated chunks"},
                               {RPCResult::Type::NUM, "chunks_free", "Number unused chunks"},
                           }},
                      }},
            RPCResult{"mode \"mallocinfo\"", RPCResult::Type::STR, "", "\"<malloc version=\"1\">...\""},
        },
        ExamplesOf("getmemoryinfo", ""),
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            const std::string mode{self.ArgValue<std::string_view>(0)};
            if (mode == "stats") {
                UniValue result{UniValue::VOBJ};
                result.set_member("locked", LockedMemoryInfoToJSON());
                return result;
            }
            if (mode == "mallocinfo") {
                std::string text{MallocInfoText()};
                if (text.empty()) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "mallocinfo mode not available");
                return text;
            }
            throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "unknown mode " + mode);
        },
    };
}

RPCHelpMan logging()
{
    return RPCHelpMan{
        "logging",
        "Gets and sets the logging configuration.\n"
        "When called without an argument, returns the list of categories with status that are currently being debug "
        "logged or not.\n"
        "When called with arguments, adds or removes categories from debug logging and return the lists above.\n"
        "The arguments are evaluated in order \"include\", \"exclude\".\n"
        "If an item is both included and excluded, it will thus end up being excluded.\n"
        "The valid logging categories are: " +
            LoggerInstance().CategoryNamesText() +
            "\n"
            "In addition, the following are available as category names with special meanings:\n"
            "  - \"all\",  \"1\" : represent all logging categories.\n",
        {
            {"include", RPCArg::Type::ARR, RPCArg::Optional::OMITTABLE, "The categories to add to debug logging",
             {{"include_category", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "the valid logging category"}}},
            {"exclude", RPCArg::Type::ARR, RPCArg::Optional::OMITTABLE, "The categories to remove from debug logging",
             {{"exclude_category", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "the valid logging category"}}},
        },
        RPCResult{RPCResult::Type::OBJ_USER_KEYS,
                  "",
                  "keys are the logging categories, and values indicates its status",
                  {
                      {RPCResult::Type::BOOL, "category", "if being debug logged or not. false:inactive, true:active"},
                  }},
        RPCExamples{CliExampleLine("logging", "\"[\\\"all\\\"]\" \"[\\\"http\\\"]\"") +
                    RpcCurlExampleLine("logging", "[\"all\"], [\"libevent\"]")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            QDLog::Logger& logger{LoggerInstance()};
            const uint64_t before{logger.CategoryMask()};
            if (const UniValue& include{request.params.at_index(0)}; include.is_array()) {
                ApplyLogCategoryList(include, /*enable=*/true);
            }
            if (const UniValue& exclude{request.params.at_index(1)}; exclude.is_array()) {
                ApplyLogCategoryList(exclude, /*enable=*/false);
            }
            const uint64_t after{logger.CategoryMask()};
            if ((before ^ after) & LIBEVENT_CATEGORY_BIT) SetLibeventDebugLogging((after & LIBEVENT_CATEGORY_BIT) != 0);

            UniValue result{UniValue::VOBJ};
            for (const QDLog::LogCategory& category : logger.CategoryStates()) result.set_member(category.category, category.active);
            return result;
        },
    };
}

RPCHelpMan getindexinfo()
{
    return RPCHelpMan{
        "getindexinfo",
        "Returns the status of one or all available indices currently running in the node.\n",
        {
            {"index_name", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
             "Filter results for an index with a specific name."},
        },
        RPCResult{RPCResult::Type::OBJ_USER_KEYS,
                  "",
                  "",
                  {
                      {RPCResult::Type::OBJ,
                       "name",
                       "The name of the index",
                       {
                           {RPCResult::Type::BOOL, "synced", "Whether the index is synced or not"},
                           {RPCResult::Type::NUM, "best_block_height", "The block height to which the index is synced"},
                       }},
                  }},
        RPCExamples{CliExampleLine("getindexinfo", "") + RpcCurlExampleLine("getindexinfo", "") +
                    CliExampleLine("getindexinfo", "txindex") + RpcCurlExampleLine("getindexinfo", JsonParamsOfCliArgs("getindexinfo", "txindex"))},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& name_arg{request.params.at_index(0)};
            const std::string filter{name_arg.is_null() ? "" : name_arg.get_str()};
            UniValue result{UniValue::VOBJ};
            const auto add{[&](const BaseIndex& index) {
                const IndexSyncSummary summary{index.GetIndexSummary()};
                if (!filter.empty() && filter != summary.name) return;
                UniValue entry{UniValue::VOBJ};
                entry.set_member("synced", UniValue{summary.synced});
                entry.set_member("best_block_height", UniValue{summary.best_block_height});
                result.set_member(summary.name, std::move(entry));
            }};
            if (g_txindex) add(*g_txindex);
            if (g_coin_stats_index) add(*g_coin_stats_index);
            if (g_txospenderindex) add(*g_txospenderindex);
            VisitBlockFilterIndexes([&](const BlockFilterIndex& index) { add(index); });
            return result;
        },
    };
}

void RequireMockableChain(const std::string& command)
{
    if (!CurrentChainParams().IsMockableChain()) {
        throw std::runtime_error(command + " is for regression testing (-regtest mode) only");
    }
}

RPCHelpMan setmocktime()
{
    return RPCHelpMan{
        "setmocktime",
        "Set the local time to given timestamp (-regtest only)\n",
        {
            {"timestamp", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED,
             "UNIX epoch time\nPass 0 to go back to using the system time."},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{""},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            RequireMockableChain("setmocktime");
            MutexLockScope lock{cs_main};
            const int64_t time{self.ArgValue<const UniValue&>(0).AsInteger<int64_t>()};
            if (time < 0 || time > MAX_MOCK_TIME) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                         strprintf("Mocktime must be in the range [0, %s], not %s.", MAX_MOCK_TIME, time));
            }
            SetMockTimeSeconds(time);
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            for (const auto& client : node.chain_client_list) client->setMockClock(time);
            return UniValue{};
        },
    };
}

RPCHelpMan mockscheduler()
{
    return RPCHelpMan{
        "mockscheduler",
        "Bump the scheduler into the future (-regtest only)\n",
        {
            {"delta_time", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED,
             "Number of seconds to forward the scheduler into the future."},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{""},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            RequireMockableChain("mockscheduler");
            const int64_t delta{self.ArgValue<const UniValue&>(0).AsInteger<int64_t>()};
            if (delta < 1 || delta > 3600) throw std::runtime_error("delta_time must be between 1 and 3600 seconds (1 hr)");
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CHECK_NONFATAL(node.scheduler)->MockForwardTime(std::chrono::seconds{delta});
            CHECK_NONFATAL(node.validation_signals)->SyncWithValidationInterfaceQueue();
            for (const auto& client : node.chain_client_list) client->schedulerMockForward(std::chrono::seconds{delta});
            return UniValue{};
        },
    };
}

RPCHelpMan EchoCommand(const std::string& name)
{
    std::vector<RPCArg> args;
    for (int i = 0; i < 10; ++i) {
        args.push_back({"arg" + std::to_string(i), RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "", NoTypeCheck()});
    }
    return RPCHelpMan{
        name,
        "Simply echo back the input arguments. This command is for testing.\n"
        "\nIt will return an internal bug report when arg9='trigger_internal_bug' is passed.\n"
        "\nThe difference between echo and echojson is that echojson has argument conversion enabled in the client-side "
        "table in quendal-cli and the GUI. There is no server-side difference.",
        args,
        RPCResult{RPCResult::Type::UNCHECKED, "", "Returns whatever was passed in"},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            if (request.params.element_count() > 9) {
                const UniValue& arg9{request.params.at_index(9)};
                CHECK_NONFATAL(!(arg9.is_str() && arg9.get_str() == "trigger_internal_bug"));
            }
            return request.params;
        },
    };
}

RPCHelpMan echo() { return EchoCommand("echo"); }
RPCHelpMan echojson() { return EchoCommand("echojson"); }

RPCHelpMan echoipc()
{
    return RPCHelpMan{
        "echoipc",
        "Echo back the input argument, passing it through a spawned process in a multiprocess build.\n"
        "This command is for testing.\n",
        {{"arg", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The string to echo"}},
        RPCResult{RPCResult::Type::STR, "echo", "The echoed string."},
        ExamplesOf("echo", "\"Hello world\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            // Neither program has an interprocess channel: the echo object is local.
            std::unique_ptr<interfaces::Echo> echo{node.init_interface ? node.init_interface->makeEchoInterface()
                                                                       : common::CreateEchoInterface()};
            return CHECK_NONFATAL(echo)->reply(std::string{self.ArgValue<std::string_view>(0)});
        },
    };
}

} // namespace

void AppendNodeCommands(CRPCTable& table)
{
    static const CRPCCommand commands[]{
        {"control", &getmemoryinfo},
        {"control", &logging},
        {"util", &getindexinfo},
        {"hidden", &setmocktime},
        {"hidden", &mockscheduler},
        {"hidden", &echo},
        {"hidden", &echojson},
        {"hidden", &echoipc},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
