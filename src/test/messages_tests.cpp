#include <common/messages.h>

#include <gtest/gtest.h>

TEST(OptionMessagesTest, DashesAndQuotesComeFromTheFormats)
{
    EXPECT_EQ(common::InvalidAmountMessage("maxtxfee", "abc").source_text, "Invalid amount for -maxtxfee=<amount>: 'abc'");
    EXPECT_EQ(common::AmountHighWarning("-mintxfee").source_text, "-mintxfee is set very high!");
    EXPECT_EQ(common::InvalidPortMessage("-bind", "1.2.3.4:x").source_text, "Invalid port specified in -bind: '1.2.3.4:x'");
    const bilingual_str resolve{common::ResolveFailedMessage("externalip", "host.example")};
    EXPECT_EQ(resolve.source_text, "Cannot resolve -externalip address: 'host.example'");
    EXPECT_EQ(resolve.localized_text, resolve.source_text); // no translation installed
}
