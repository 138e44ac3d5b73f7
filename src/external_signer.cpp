#include <external_signer.h>

#include <tinyformat/tinyformat.h>
#include <univalue/univalue.h>

#include <algorithm>
#include <stdexcept>

std::vector<std::string> SplitSignerCommand(const std::string& command)
{
    std::vector<std::string> words{std::string{}};
    for (const char c : command) {
        if (c == ' ' || c == '\t') {
            words.emplace_back();
        } else {
            words.back() += c;
        }
    }
    return words;
}

bool ExternalSigner::Enumerate(const std::string& command, std::vector<ExternalSigner>& signers,
                               const std::string& chain, std::chrono::milliseconds timeout)
{
    std::vector<std::string> args{SplitSignerCommand(command)};
    args.emplace_back("enumerate");
    const UniValue result{RunCommandParseJSON(args, "", timeout)};
    if (!result.is_array()) {
        throw std::runtime_error(strprintf("'%s' received invalid response, expected array of signers", command));
    }
    for (const UniValue& entry : result.element_values()) {
        if (const UniValue& error{entry.at_key("error")}; !error.is_null()) {
            if (error.is_str()) throw std::runtime_error(strprintf("'%s' error: %s", command, error.get_str()));
            throw std::runtime_error(strprintf("'%s' error", command));
        }
        const UniValue& fingerprint_value{entry.at_key("fingerprint")};
        if (fingerprint_value.is_null()) {
            throw std::runtime_error(strprintf("'%s' received invalid response, missing signer fingerprint", command));
        }
        const std::string& fingerprint{fingerprint_value.get_str()};
        // A device listed twice counts once; the entries after it still count.
        if (std::any_of(signers.begin(), signers.end(),
                        [&](const ExternalSigner& signer) { return signer.m_fingerprint == fingerprint; })) {
            continue;
        }
        const UniValue& model{entry.at_key("model")};
        std::string name{model.is_str() ? model.get_str() : std::string{}};
        signers.emplace_back(SplitSignerCommand(command), chain, fingerprint, std::move(name));
    }
    return true;
}
