#include <common/messages.h>
#include <common/file_text.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <iomanip>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

namespace common {
namespace {

// Built on first use; static initialisation of a local is thread-safe.
const std::vector<std::pair<std::string, EstimateMode>>& FeeModesTable()
{
    static const std::vector<std::pair<std::string, EstimateMode>> table{
        {"unset", EstimateMode::UNSET},
        {"economical", EstimateMode::ECONOMICAL},
        {"conservative", EstimateMode::CONSERVATIVE},
    };
    return table;
}

std::string FeeModeDescription(const std::string& name, EstimateMode mode, const std::string& unset_description)
{
    switch (mode) {
    case EstimateMode::UNSET: return strprintf("%s means no mode set (%s). \n", name, unset_description);
    case EstimateMode::ECONOMICAL:
        return strprintf("%s estimates use a shorter time horizon, making them more\n"
                         "responsive to short-term drops in the prevailing fee market. This mode\n"
                         "potentially returns a lower fee rate estimate.\n",
                         name);
    case EstimateMode::CONSERVATIVE:
        return strprintf("%s estimates use a longer time horizon, making them\n"
                         "less responsive to short-term drops in the prevailing fee market. This mode\n"
                         "potentially returns a higher fee rate estimate.\n",
                         name);
    }
    Assert(false);
    return {};
}

bilingual_str Untranslated(std::string text) { return BilingualFromString(std::move(text)); }

} // namespace

bool ParseFeeEstimateMode(std::string_view text, EstimateMode& mode)
{
    const std::string upper{ToUpperAscii(text)};
    for (const auto& [name, member] : FeeModesTable()) {
        if (ToUpperAscii(name) == upper) {
            mode = member;
            return true;
        }
    }
    return false;
}

std::string JoinFeeModeNames(const std::string& separator)
{
    std::string out;
    for (const auto& [name, mode] : FeeModesTable()) {
        if (!out.empty()) out += separator;
        out += name;
    }
    return out;
}

std::string FeeModesHelpText(const std::string& unset_description)
{
    std::string descriptions;
    for (const auto& [name, mode] : FeeModesTable()) descriptions += FeeModeDescription(name, mode, unset_description);
    return strprintf("%s \n%s", JoinFeeModeNames(", "), descriptions);
}

std::string FeeModeErrorText()
{
    return "Invalid estimate_mode parameter, must be one of: \"" + JoinFeeModeNames("\", \"") + "\"";
}

std::string FeeReasonText(FeeChoiceReason reason)
{
    static const std::map<FeeChoiceReason, std::string> texts{
        {FeeChoiceReason::NONE, "None"},
        {FeeChoiceReason::HALF_TARGET_60, "Half Target 60% Threshold"},
        {FeeChoiceReason::TARGET_85, "Target 85% Threshold"},
        {FeeChoiceReason::DOUBLE_TARGET_95, "Double Target 95% Threshold"},
        {FeeChoiceReason::CONSERVATIVE_DOUBLE_TARGET, "Conservative Double Target longer horizon"},
        {FeeChoiceReason::MEMPOOL_MIN_FEE, "Mempool Min Fee"},
        {FeeChoiceReason::FALLBACK_FEE, "Fallback fee"},
        {FeeChoiceReason::MINIMUM_REQUIRED_FEE, "Minimum Required Fee"},
    };
    const auto it{texts.find(reason)};
    return it == texts.end() ? "Unknown" : it->second;
}

bilingual_str PSBTErrorText(PSBTError error)
{
    switch (error) {
    case PSBTError::INPUTS_MISSING_OR_SPENT: return Untranslated("Inputs missing or spent");
    case PSBTError::SIGHASH_NOT_MATCHING: return Untranslated("Specified sighash value does not match value stored in PSBT");
    case PSBTError::SIGNER_NOT_FOUND: return Untranslated("External signer not found");
    case PSBTError::SIGNER_FAILED: return Untranslated("External signer failed to sign");
    case PSBTError::SIGNER_NO_PSBT_SUPPORT: return Untranslated("Signer does not support PSBT");
    case PSBTError::NEEDS_MORE_DATA: return Untranslated("Input needs additional signatures or other data");
    case PSBTError::NO_ERRORS: return Untranslated("No errors");
    }
    Assert(false);
    return {};
}

bilingual_str TransactionErrorText(TxSubmitError error)
{
    switch (error) {
    case TxSubmitError::OK: return Untranslated("No error");
    case TxSubmitError::INPUTS_MISSING_OR_SPENT: return Untranslated("Inputs missing or spent");
    case TxSubmitError::ALREADY_IN_UTXO_SET: return Untranslated("Transaction outputs already in utxo set");
    case TxSubmitError::REJECTED_BY_MEMPOOL: return Untranslated("Transaction rejected by mempool");
    case TxSubmitError::MEMPOOL_INTERNAL_ERROR: return Untranslated("Mempool internal error");
    case TxSubmitError::FEE_EXCEEDS_MAXIMUM:
        return Untranslated("Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
    case TxSubmitError::BURN_EXCEEDS_MAXIMUM:
        return Untranslated("Unspendable output exceeds maximum configured by user (maxburnamount)");
    case TxSubmitError::INVALID_PACKAGE: return Untranslated("Transaction rejected due to invalid package");
    }
    Assert(false);
    return {};
}

bilingual_str InvalidAmountMessage(const std::string& option, const std::string& value)
{
    return FormatBilingual("Invalid amount for -%s=<amount>: '%s'", option, value);
}

bilingual_str AmountHighWarning(const std::string& option)
{
    return FormatBilingual("%s is set very high!", option);
}

bilingual_str InvalidPortMessage(const std::string& option, const std::string& value)
{
    return FormatBilingual("Invalid port specified in %s: '%s'", option, value);
}

bilingual_str ResolveFailedMessage(const std::string& option, const std::string& value)
{
    return FormatBilingual("Cannot resolve -%s address: '%s'", option, value);
}

std::string Quoted(const std::string& text)
{
    std::ostringstream out;
    out << std::quoted(text, '"', '&');
    return out.str();
}

std::string Quoted(const fs::path& path)
{
    // A name the system refused (too long, a loop of links) may be huge or
    // hold control bytes.
    return Quoted(TextExcerpt(fs::PathToUtf8(path), MAX_PATH_EXCERPT));
}

bilingual_str PathAccessError(const fs::filesystem_error& e)
{
    if (e.path1().empty()) return BilingualFromString(e.what());
    // Creating a directory at a link to nothing fails with "File exists".
    const std::string reason{e.code() == std::errc::file_exists && IsLinkToNothing(e.path1()) ? LINK_TO_NOTHING
                                                                                            : e.code().message()};
    return FormatBilingual(TranslatableText("Cannot access %s: %s"), Quoted(e.path1()), reason);
}

} // namespace common
