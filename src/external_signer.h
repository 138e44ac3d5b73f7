#ifndef QUENDAL_EXTERNAL_SIGNER_H
#define QUENDAL_EXTERNAL_SIGNER_H

// Signers reached through an external program named by -signer: the
// program is run once per request, without a shell, and answers in JSON.

#include <common/run_command.h>

#include <chrono>
#include <string>
#include <vector>

/** One signer the external program reports. A plain value. */
class ExternalSigner
{
public:
    ExternalSigner(std::vector<std::string> command, std::string chain, std::string fingerprint, std::string name)
        : m_command{std::move(command)}, m_chain{std::move(chain)}, m_fingerprint{std::move(fingerprint)},
          m_name{std::move(name)}
    {
    }

    //! The program and its leading arguments.
    std::vector<std::string> m_command;
    //! The network name passed to the program.
    std::string m_chain;
    //! Master key fingerprint, as the program reports it.
    std::string m_fingerprint;
    //! The program's "model", or empty.
    std::string m_name;

    /** Runs command (split on blanks and tabs, with the extra argument
     *  "enumerate") and appends one signer per entry of its answer; an entry
     *  whose fingerprint is already listed is skipped. Throws
     *  std::runtime_error for a program that fails or answers in another form,
     *  and for an entry with an "error" member or without a fingerprint. */
    static bool Enumerate(const std::string& command, std::vector<ExternalSigner>& signers, const std::string& chain,
                          std::chrono::milliseconds timeout = DEFAULT_COMMAND_TIMEOUT);
};

/** command split at every blank and tab; adjacent separators give empty words. */
std::vector<std::string> SplitSignerCommand(const std::string& command);

#endif // QUENDAL_EXTERNAL_SIGNER_H
