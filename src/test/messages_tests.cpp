/*
 * Checks fee mode parsing and the exact wording of user-visible messages. The texts are compared
 * in full, so a change of wording, spacing or line break has to be repeated here. Messages made
 * for translation come as a bilingual_str, whose source and localized halves agree as long as no
 * translation is installed.
 */
#include <common/messages.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

TEST(Messages, ParsesFeeModesIgnoringCase)
{
    // Case is ignored but blanks are not trimmed, so a leading or trailing space makes a name
    // unknown, as does empty text.
    const std::pair<std::string, std::optional<EstimateMode>> cases[]{
        {"economical", EstimateMode::ECONOMICAL}, {"ECONOMICAL", EstimateMode::ECONOMICAL},
        {"Economical", EstimateMode::ECONOMICAL}, {"unset", EstimateMode::UNSET},
        {"conservative", EstimateMode::CONSERVATIVE}, {"", std::nullopt},
        {" economical", std::nullopt}, {"economical ", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // The start value shows that a failed parse leaves the caller's variable alone: after \"
        // economical\" it is still CONSERVATIVE.
        EstimateMode mode{EstimateMode::CONSERVATIVE};
        EXPECT_EQ(common::ParseFeeEstimateMode(text, mode), expected.has_value()) << text;
        EXPECT_EQ(mode, expected.value_or(EstimateMode::CONSERVATIVE)) << text;
    }
}

TEST(Messages, FeeModeTexts)
{
    EXPECT_EQ(common::FeeModeErrorText(),
              "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", \"conservative\"");
    EXPECT_EQ(common::FeeModesHelpText("default mode will be used"),
              "unset, economical, conservative \n"
              "unset means no mode set (default mode will be used). \n"
              "economical estimates use a shorter time horizon, making them more\n"
              "responsive to short-term drops in the prevailing fee market. This mode\n"
              "potentially returns a lower fee rate estimate.\n"
              "conservative estimates use a longer time horizon, making them\n"
              "less responsive to short-term drops in the prevailing fee market. This mode\n"
              "potentially returns a higher fee rate estimate.\n");
    EXPECT_EQ(common::FeeReasonText(FeeChoiceReason::MINIMUM_REQUIRED_FEE), "Minimum Required Fee");
    // A value without a text of its own gets a fallback text instead of an abort.
    EXPECT_EQ(common::FeeReasonText(static_cast<FeeChoiceReason>(8)), "Unknown");
}

TEST(Messages, ErrorTextsHaveEqualHalves)
{
    const bilingual_str none{common::PSBTErrorText(common::PSBTError::NO_ERRORS)};
    EXPECT_EQ(none.source_text, "No errors");
    EXPECT_EQ(none.localized_text, "No errors");
    EXPECT_EQ(common::TransactionErrorText(TxSubmitError::OK).source_text, "No error");
    EXPECT_EQ(common::TransactionErrorText(TxSubmitError::BURN_EXCEEDS_MAXIMUM).localized_text,
              "Unspendable output exceeds maximum configured by user (maxburnamount)");
}

TEST(OptionMessagesTest, DashesAndQuotesComeFromTheFormats)
{
    // Here the format supplies the dash, so the option name is passed bare; the amount warning and
    // the port message print the name as given, so their callers include the dash.
    // ResolveFailedMessage adds it again.
    EXPECT_EQ(common::InvalidAmountMessage("maxtxfee", "abc").source_text, "Invalid amount for -maxtxfee=<amount>: 'abc'");
    EXPECT_EQ(common::AmountHighWarning("-mintxfee").source_text, "-mintxfee is set very high!");
    EXPECT_EQ(common::InvalidPortMessage("-bind", "1.2.3.4:x").source_text, "Invalid port specified in -bind: '1.2.3.4:x'");
    const bilingual_str resolve{common::ResolveFailedMessage("externalip", "host.example")};
    EXPECT_EQ(resolve.source_text, "Cannot resolve -externalip address: 'host.example'");
    EXPECT_EQ(resolve.localized_text, resolve.source_text); // no translation installed
}
