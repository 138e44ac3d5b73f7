/*
 * Drives an external signing program by running it as a command and reading its JSON reply.
 * Enumerate asks the program which devices it knows and builds one ExternalSigner per fingerprint;
 * the other requests then address that device by putting its fingerprint and network on the
 * command line. Signing sends the transaction as text on standard input and merges the reply into
 * the caller's PSBT. Enumerate reports a bad reply by throwing, while SignPsbt returns false with
 * an error text.
 */
#include <external_signer.h>

#include <psbt.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

// Splits at each single space or tab, with no quoting or escaping, so a path containing a space
// becomes two words. Blanks are not collapsed: "a", two spaces and "b" give "a", "" and "b", and
// an empty command gives one empty word.
std::vector<std::string> SplitSignerCommand(const std::string& command)
{
    // Starting with one empty word means words.back() below always has an element to extend.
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

// Appends to signers without clearing it, so devices already in the list count as duplicates too.
// Entries added before a later one throws stay in the list. The result is never false; failures
// seen here are thrown.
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
        // A device listed again ends the list.
        if (std::any_of(signers.begin(), signers.end(),
                        [&](const ExternalSigner& signer) { return signer.m_fingerprint == fingerprint; })) {
            break;
        }
        const UniValue& model{entry.at_key("model")};
        // The model is optional: a missing or non-text one leaves the name empty.
        std::string name{model.is_str() ? model.get_str() : std::string{}};
        signers.emplace_back(SplitSignerCommand(command), chain, fingerprint, std::move(name));
    }
    return true;
}

// Taking first by value lets callers pass m_command and keep it unchanged.
std::vector<std::string> ConcatWords(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::vector<std::string> ExternalSigner::ChainArgs() const { return {"--chain", m_chain}; }

namespace {

/** The program, the device and the network, then one request's words. */
std::vector<std::string> DeviceCommand(const ExternalSigner& signer, const std::vector<std::string>& request)
{
    // For the command "signer", fingerprint "00c0ffee" and chain "main", an address request
    // becomes: signer --fingerprint 00c0ffee --chain main displayaddress --desc, then the
    // descriptor.
    return ConcatWords(ConcatWords(ConcatWords(signer.m_command, {"--fingerprint", signer.m_fingerprint}),
                                   signer.ChainArgs()),
                       request);
}

} // namespace

UniValue ExternalSigner::ShowAddress(const std::string& descriptor, std::chrono::milliseconds timeout) const
{
    return RunCommandParseJSON(DeviceCommand(*this, {"displayaddress", "--desc", descriptor}), "", timeout);
}

UniValue ExternalSigner::FetchDescriptors(int account, std::chrono::milliseconds timeout) const
{
    return RunCommandParseJSON(DeviceCommand(*this, {"getdescriptors", "--account", std::to_string(account)}), "",
                               timeout);
}

namespace {

/** Whether some input names a key of the device with these fingerprint bytes. */
bool AnyInputNamesFingerprint(const PartiallySignedTransaction& psbt, const std::vector<uint8_t>& fingerprint)
{
    const auto matches{[&](const KeyOrigin& origin) {
        // The sizes must be compared first, because std::equal reads as many bytes from the origin
        // as fingerprint holds. It also keeps the empty vector, used for a fingerprint that is not
        // valid hex, from matching.
        return fingerprint.size() == origin.fingerprint.size() &&
               std::equal(fingerprint.begin(), fingerprint.end(), origin.fingerprint.begin());
    }};
    // One matching key in one input is enough. Taproot entries keep the key origin as the second
    // half of their value, hence second.second.
    return std::any_of(psbt.inputs.begin(), psbt.inputs.end(), [&](const PSBTInputRecord& input) {
        return std::any_of(input.bip32_derivs.begin(), input.bip32_derivs.end(),
                           [&](const auto& entry) { return matches(entry.second); }) ||
               std::any_of(input.taproot_bip32_derivs.begin(), input.taproot_bip32_derivs.end(),
                           [&](const auto& entry) { return matches(entry.second.second); });
    });
}

} // namespace

bool ExternalSigner::SignPsbt(PartiallySignedTransaction& psbt, std::string& error,
                              std::chrono::milliseconds timeout) const
{
    DataStream stream;
    psbt.WriteTo(stream);
    // Encoded before the fingerprint check because the mismatch message quotes it as well.
    const std::string encoded{Base64Encode(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()})};

    // A device that holds none of the keys is not bothered with the request.
    if (!AnyInputNamesFingerprint(psbt, TryParseHexBytes(m_fingerprint).value_or(std::vector<uint8_t>{}))) {
        error = "Signer fingerprint " + m_fingerprint + " does not match any of the inputs:\n" + encoded;
        return false;
    }

    // The signtx request travels on standard input, which keeps a long PSBT out of the argument
    // list.
    const std::vector<std::string> args{
        ConcatWords(ConcatWords(m_command, {"--stdin", "--fingerprint", m_fingerprint}), ChainArgs())};
    const UniValue reply{RunCommandParseJSON(args, "signtx " + encoded, timeout)};
    if (const UniValue& refusal{reply.at_key("error")}; refusal.is_str()) {
        error = refusal.get_str();
        return false;
    }
    const UniValue& signed_text{reply.at_key("psbt")};
    if (!signed_text.is_str()) {
        error = "Unexpected result from signer";
        return false;
    }
    // Decoding into a separate object leaves the caller's psbt untouched when the reply is
    // malformed.
    PartiallySignedTransaction signed_psbt;
    std::string decode_error;
    if (!ParsePSBTBase64(signed_psbt, signed_text.get_str(), decode_error)) {
        error = strprintf("TX decode failed %s", decode_error);
        return false;
    }
    // The answer is the program's word only: signatures for another
    // transaction (a stale answer, a swapped request) are never taken.
    if (!psbt.MergeFrom(signed_psbt)) {
        error = strprintf("Signer %s returned a PSBT of another transaction", m_fingerprint);
        return false;
    }
    return true;
}
