#ifndef QUENDAL_EXTERNAL_SIGNER_H
#define QUENDAL_EXTERNAL_SIGNER_H

// Signers reached through an external program named by -signer: the
// program is run once per request, without a shell, and answers in JSON.

#include <common/run_command.h>
#include <univalue/univalue.h>

#include <chrono>
#include <string>
#include <vector>

struct PartiallySignedTransaction;

//! How long the program may take to show an address or sign: a person
//! checks the device's screen and confirms, so this is minutes, not the
//! runner's default, which bounds listing devices and exporting descriptors.
inline constexpr std::chrono::milliseconds SIGNER_CONFIRM_TIMEOUT{std::chrono::minutes{5}};

/** One signer the external program reports. A plain value; every exchange
 *  runs the program once and blocks its caller until it ends or its bound
 *  passes, and any thread may run one. The runner's failures (a program
 *  that cannot start, fails, answers no JSON or overruns) reach the caller
 *  as its std::runtime_error. */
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
     *  "enumerate") and appends one signer per entry of its answer, up to the
     *  first entry whose fingerprint is already listed (signers passed in
     *  included), which ends the list. Throws
     *  std::runtime_error for a program that fails or answers in another form,
     *  and for an entry with an "error" member or without a fingerprint. */
    static bool Enumerate(const std::string& command, std::vector<ExternalSigner>& signers, const std::string& chain,
                          std::chrono::milliseconds timeout = DEFAULT_COMMAND_TIMEOUT);

    //! "--chain" and the network name.
    std::vector<std::string> ChainArgs() const;

    /** Asks the device to show the address of descriptor (a descriptor text
     *  with its checksum) and returns the program's answer as it came. */
    UniValue ShowAddress(const std::string& descriptor, std::chrono::milliseconds timeout = SIGNER_CONFIRM_TIMEOUT) const;

    /** The device's descriptors for account, the answer as it came. */
    UniValue FetchDescriptors(int account, std::chrono::milliseconds timeout = DEFAULT_COMMAND_TIMEOUT) const;

    /** Has the device sign psbt; on success the signatures and other records
     *  of its answer are merged into psbt. False with error set, and psbt as
     *  it was, when no input names this device's fingerprint (the program is
     *  then not run), when the device refuses or answers without a readable
     *  PSBT, and when the PSBT it answers is of another transaction. */
    bool SignPsbt(PartiallySignedTransaction& psbt, std::string& error,
                  std::chrono::milliseconds timeout = SIGNER_CONFIRM_TIMEOUT) const;
};

/** command split at every blank and tab; adjacent separators give empty words. */
std::vector<std::string> SplitSignerCommand(const std::string& command);

//! first followed by second.
std::vector<std::string> ConcatWords(std::vector<std::string> first, const std::vector<std::string>& second);

#endif // QUENDAL_EXTERNAL_SIGNER_H
