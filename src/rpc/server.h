#ifndef QUENDAL_RPC_SERVER_H
#define QUENDAL_RPC_SERVER_H

// The process-wide RPC command table, the warm-up state and the RPC running
// flag with its start, interrupt and stop steps.

#include <rpc/request.h>
#include <rpc/util.h>
#include <univalue/univalue.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/** One registered command. The table keeps pointers and never owns them: the
 *  registrant keeps the command alive for as long as it is registered. */
class CRPCCommand
{
public:
    //! Runs the request into result; false declines, so that the next command
    //! of the name may try. last_handler is set for the name's last command.
    using Handler = std::function<bool(const JSONRPCRequest& request, UniValue& result, bool last_handler)>;
    //! Positional parameters in order: a name pattern ("a|b" for aliases) and
    //! whether it is a named-only member of an options object.
    using ArgNames = std::vector<std::pair<std::string, bool>>;

    CRPCCommand(std::string category, std::string name, Handler handler, ArgNames arg_names, intptr_t identity)
        : category{std::move(category)}, name{std::move(name)}, handler{std::move(handler)},
          arg_names{std::move(arg_names)}, identity{identity}
    {
    }

    //! A command described by factory. Each thread makes its description
    //! once and runs its calls on it (again after the options change).
    using Factory = RPCHelpMan (*)();
    CRPCCommand(std::string category, Factory factory);

    std::string category; //!< help category; "hidden" keeps it out of the overview
    std::string name;
    Handler handler;
    ArgNames arg_names;
    intptr_t identity; //!< equal for registrations of one implementation
};

/** Method names, in byte-wise order, to the commands registered under them.
 *  Dispatch may run on many threads at once: the map is written only before
 *  StartRPC and after the servers have stopped, so it is read without a lock. */
class CRPCTable
{
public:
    /** Runs the request: -28 during warm-up, -32601 when no command of the name
     *  handles it, else the result. Raises JSON error objects only. */
    UniValue Dispatch(const JSONRPCRequest& request) const;

    /** Every name of the map in ascending order, also those now empty. */
    std::vector<std::string> ListCommandNames() const;

    /** The text that "help" returns for name (all commands when empty). */
    std::string HelpText(const std::string& name, const JSONRPCRequest& request) const;

    /** One array of the argument maps of all commands, in name order. */
    UniValue DumpArgumentMaps(const JSONRPCRequest& request) const;

    /** Appends command under name. A non-fatal check failure while RPC runs. */
    void appendCommand(const std::string& name, const CRPCCommand* command);

    /** Removes every registration of command under name; true when one was removed. */
    bool dropCommand(const std::string& name, const CRPCCommand* command);

private:
    std::map<std::string, std::vector<const CRPCCommand*>> m_commands;
};

extern CRPCTable g_rpc_table;

/** Named parameters of request turned into positions along arg_names; raises
 *  -8 for repeated, conflicting, doubly given or unknown names. */
JSONRPCRequest NamedToPositional(const JSONRPCRequest& request, const CRPCCommand::ArgNames& arg_names);

/** Runs request through g_rpc_table into a reply object. With catch_errors a
 *  failure becomes the reply's error; without it, it propagates. */
UniValue ExecuteJSONRPCRequest(const JSONRPCRequest& request, bool catch_errors);

/** Sets the running flag, unless InterruptRPC came first. */
void StartRPC();
/** Clears the running flag for good; only the first call has an effect. */
void InterruptRPC();
/** Requires InterruptRPC first; only the first call has an effect. */
void StopRPC();
bool IsRPCRunning();
/** The -9 "Shutting down" error, for a call the shutdown cut short. */
UniValue ShuttingDownError();
/** Raises ShuttingDownError() once RPC is interrupted; for long-running commands. */
void RpcInterruptionCheck();

/** Replaces the text that calls during warm-up answer with. */
void SetWarmupStatus(const std::string& status);
/** Ends the warm-up; a second call ends the process. */
void EndWarmup();
/** Whether RPC is still warming up; fills status with the current text when given. */
bool InWarmup(std::string* status = nullptr);

/** Whether name is one of the values of -deprecatedrpc, byte for byte. */
bool DeprecatedRpcEnabled(const std::string& name);

#endif // QUENDAL_RPC_SERVER_H
