#include <cli/cli.h>

#include <common/args.h>
#include <common/messages.h>
#include <rpc/client.h>
#include <rpc/request.h>
#include <support/cleanse.h>
#include <tinyformat/tinyformat.h>
#include <util/exception.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

namespace {
const std::vector<std::string> CLI_COMMAND_OPTIONS{"-addrinfo", "-generate", "-getinfo", "-netinfo"};

// All that standard input may give: the node takes no request larger.
constexpr size_t MAX_STDIN_SIZE{0x02000000};

// Arguments that -stdin may add: far more than any method takes, and each
// one costs memory out of proportion to the byte that ends it.
constexpr size_t MAX_STDIN_ARGUMENTS{10'000};

// Bytes of standard input still allowed.
size_t g_stdin_budget{MAX_STDIN_SIZE};

// Reads one line of standard input into `line`, without its line feed; false
// when the input has ended before it. Raises when the input cannot be read or
// would exceed MAX_STDIN_SIZE in all, so that no call is made with a part.
bool ReadInputLine(std::string& line)
{
    line.clear();
    struct StdinLock {
        StdinLock() { flockfile(stdin); }
        ~StdinLock() { funlockfile(stdin); }
    } lock;
    bool any{false};
    for (int c; (c = getc_unlocked(stdin)) != EOF;) {
        any = true;
        if (g_stdin_budget == 0) {
            throw std::runtime_error(strprintf("Standard input is too large (over %u bytes)", MAX_STDIN_SIZE));
        }
        --g_stdin_budget;
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
    }
    if (std::ferror(stdin)) {
        throw std::runtime_error(strprintf("Standard input could not be read: %s", ErrnoMessage(errno)));
    }
    return any;
}

std::string ReadSecretLine(const char* prompt, const char* failure)
{
    ConsoleEchoGuard no_echo;
    if (!StdinIsPiped()) {
        std::cerr << prompt;
        std::cerr.flush();
    }
    std::string line;
    if (!ReadInputLine(line)) throw std::runtime_error(failure);
    if (StdinIsTerminal()) std::cout << std::endl;
    return line;
}

// Steps 2 to 4 of the flow: the password, the passphrase and extra arguments
// from standard input, in that order of lines.
void ReadStdinArguments(std::vector<std::string>& args)
{
    if (g_option_store.BoolOptionOr("-stdinrpcpass", false)) {
        std::string password{ReadSecretLine("RPC password> ", "-stdinrpcpass specified but failed to read from standard input")};
        g_option_store.OverrideOption("-rpcpassword", password);
        SecureZero(password.data(), password.size());
    }
    if (g_option_store.BoolOptionOr("-stdinwalletpassphrase", false)) {
        if (args.empty() || !args[0].starts_with("walletpassphrase")) {
            throw std::runtime_error("-stdinwalletpassphrase is only applicable for walletpassphrase(change)");
        }
        args.insert(args.begin() + 1, ReadSecretLine("Wallet passphrase> ",
                                                     "-stdinwalletpassphrase specified but failed to read from standard input"));
    }
    if (g_option_store.BoolOptionOr("-stdin", false)) {
        std::string line;
        for (size_t read{0}; ReadInputLine(line); ++read) {
            if (read == MAX_STDIN_ARGUMENTS) {
                throw std::runtime_error(strprintf("Standard input is too large (over %u arguments)", MAX_STDIN_ARGUMENTS));
            }
            args.push_back(line);
        }
        if (StdinIsTerminal()) std::cout << std::endl;
    }
}

// -generate: the new address first, then generatetoaddress. Returns null when
// the address request failed and text and status already hold its error.
std::unique_ptr<BaseRequestHandler> PrepareGenerate(std::vector<std::string>& args, std::string& text, int& status)
{
    const UniValue reply{RequestNewAddress()};
    const UniValue& error{reply.find_member("error")};
    if (!error.is_null()) {
        PrintErrorReply(error, text, status);
        return nullptr;
    }
    const std::string address{reply.find_member("result").get_str()};
    if (args.size() > 2) throw std::runtime_error("too many arguments (maximum 2 for nblocks and maxtries)");
    if (!args.empty() && args[0] == "0") {
        throw std::runtime_error(strprintf("the first argument (number of blocks to generate, default: %s) must be an "
                                           "integer value greater than zero", DEFAULT_NBLOCKS));
    }
    if (args.empty()) args.emplace_back(DEFAULT_NBLOCKS);
    args.insert(args.begin() + 1, address);
    return std::make_unique<GenerateToAddressRequestHandler>();
}

int RunCommand(int argc, char* argv[], std::string& text)
{
    int status{0};
    int first{1};
    while (first < argc && (argv[first][0] == '-' || argv[first][0] == '/')) ++first;
    std::vector<std::string> args(argv + first, argv + argc);

    ReadStdinArguments(args);
    RequireAtMostOneOf(g_option_store, CLI_COMMAND_OPTIONS);

    std::string method;
    std::unique_ptr<BaseRequestHandler> handler;
    const bool getinfo{g_option_store.BoolOptionOr("-getinfo", false)};
    if (getinfo) {
        handler = std::make_unique<GetinfoRequestHandler>();
    } else if (g_option_store.BoolOptionOr("-netinfo", false)) {
        auto netinfo{std::make_unique<NetinfoRequestHandler>()};
        if (!args.empty() && (args[0] == "h" || args[0] == "help")) {
            std::cout << netinfo->HelpText() << std::endl;
            return 0;
        }
        handler = std::move(netinfo);
    } else if (g_option_store.BoolOptionOr("-generate", false)) {
        handler = PrepareGenerate(args, text, status);
        if (!handler) return status;
    } else if (g_option_store.BoolOptionOr("-addrinfo", false)) {
        handler = std::make_unique<AddrinfoRequestHandler>();
    } else {
        handler = std::make_unique<DefaultRequestHandler>();
        if (args.empty()) throw std::runtime_error("too few parameters (need at least command)");
        method = args[0];
        args.erase(args.begin());
    }

    const std::optional<std::string> wallet{SelectedWalletName()};
    const UniValue reply{CallWithWaitRetry(*handler, method, args, wallet)};
    const UniValue& error{reply.find_member("error")};
    if (error.is_null()) {
        UniValue result{reply.find_member("result")};
        if (getinfo) {
            if (!wallet) FetchWalletBalances(result);
            PrintGetinfoResult(result);
        }
        FormatResult(result, text);
    } else {
        PrintErrorReply(error, text, status);
    }
    return status;
}
} // namespace

UniValue DefaultRequestHandler::BuildRequest(const std::string& method, const std::vector<std::string>& args)
{
    const UniValue params{g_option_store.BoolOptionOr("-named", DEFAULT_NAMED) ? ConvertNamedParams(method, args)
                                                                               : ConvertPositionalArguments(method, args)};
    return MakeJsonRpcRequest(method, params, UniValue{1});
}

UniValue DefaultRequestHandler::HandleReply(const UniValue& reply) { return reply.as_object(); }

UniValue GenerateToAddressRequestHandler::BuildRequest(const std::string&, const std::vector<std::string>& args)
{
    if (args.size() > 1) m_address = args[1];
    return MakeJsonRpcRequest("generatetoaddress", ConvertPositionalArguments("generatetoaddress", args), UniValue{1});
}

UniValue GenerateToAddressRequestHandler::HandleReply(const UniValue& reply)
{
    reply.require_type(UniValue::VOBJ);
    // A failed call keeps its error, so that it is printed with its status.
    const UniValue& error{reply.find_member("error")};
    if (!error.is_null()) return MakeRPCReplyObject(UniValue{}, error, UniValue{1}, RPCProtocolVersion::V2);
    UniValue result{UniValue::VOBJ};
    result.set_member("address", UniValue{m_address});
    result.set_member("blocks", reply.find_member("result"));
    return MakeRPCReplyObject(std::move(result), UniValue{}, UniValue{1}, RPCProtocolVersion::V2);
}

UniValue MakeJsonRpcRequest(const std::string& method, const UniValue& params, const UniValue& id)
{
    UniValue request{UniValue::VOBJ};
    request.set_member("method", UniValue{method});
    request.set_member("params", params);
    request.set_member("id", id);
    request.set_member("jsonrpc", UniValue{"2.0"});
    return request;
}

std::vector<UniValue> ProcessBatchReply(const UniValue& reply)
{
    if (!reply.is_array()) throw std::runtime_error("Batch must be an array");
    std::vector<UniValue> batch(reply.element_count());
    for (const UniValue& element : reply.element_values()) {
        if (!element.is_object()) throw std::runtime_error("Batch member must be an object");
        // Negative ids read as too large.
        const auto index{static_cast<size_t>(static_cast<uint32_t>(element.find_member("id").AsInteger<int32_t>()))};
        if (index >= batch.size()) throw std::runtime_error("Batch member id is larger than batch size");
        batch[index] = element;
    }
    return batch;
}

UniValue RequestNewAddress()
{
    DefaultRequestHandler handler;
    return CallWithWaitRetry(handler, "getnewaddress", {}, SelectedWalletName());
}

std::optional<std::string> SelectedWalletName()
{
    if (g_option_store.IsOptionNegated("-rpcwallet")) return std::nullopt;
    return g_option_store.StringOption("-rpcwallet");
}

void FormatResult(const UniValue& result, std::string& text)
{
    if (result.is_null()) return;
    text = result.is_str() ? result.get_str() : result.serialize(2);
}

int ErrorCodeStatus(int64_t code)
{
    if (code >= -255 && code <= 255 && code != 0) return static_cast<int>(code < 0 ? -code : code);
    return OUT_OF_RANGE_ERROR_STATUS;
}

void PrintErrorReply(const UniValue& error, std::string& text, int& status)
{
    const UniValue& code{error.find_member("code")};
    int64_t code_value{0};
    bool readable{code.is_number()};
    if (readable) {
        try {
            code_value = code.AsInteger<int64_t>();
        } catch (const std::exception&) {
            readable = false;
        }
    }
    if (!error.is_object() || !readable) {
        text = "error: " + error.serialize();
        status = 1;
        return;
    }
    text = "error code: " + code.raw_text() + "\n";
    const UniValue& message{error.find_member("message")};
    if (message.is_str()) {
        text += "error message:\n" + message.get_str();
        if (code_value == -19) {
            text += " Or for the CLI, specify the \"-rpcwallet=<walletname>\" option before the command";
            text += " (run \"quendal-cli -h\" for help or \"quendal-cli listwallets\" to see which wallets are "
                    "currently loaded).";
        }
    }
    status = ErrorCodeStatus(code_value);
}

void RequireAtMostOneOf(const ArgsManager& args, const std::vector<std::string>& names)
{
    std::string set;
    size_t count{0};
    for (const std::string& name : names) {
        if (!args.HasOption(name)) continue;
        set += (count++ ? ", " : "") + name;
    }
    if (count > 1) throw std::runtime_error(strprintf("Only one of %s may be specified.", set));
}

int CommandLineRPC(int argc, char* argv[])
{
    std::string text;
    int status{0};
    try {
        status = RunCommand(argc, argv, text);
    } catch (const fs::filesystem_error& e) {
        // The cookie's data directory under a home that cannot be used: named, not a library's text.
        text = "error: " + common::PathAccessError(e).source_text;
        status = 1;
    } catch (const std::exception& e) {
        text = std::string{"error: "} + e.what();
        status = 1;
    } catch (...) {
        PrintExceptionContinue(nullptr, "CommandLineRPC()");
        throw;
    }
    if (!text.empty()) (status == 0 ? std::cout : std::cerr) << text << std::endl;
    return status;
}
