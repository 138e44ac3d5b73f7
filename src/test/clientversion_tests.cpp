#include <common/clientversion.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

TEST(ClientVersion, VersionTexts)
{
    EXPECT_EQ(FullVersionString(), "v31.1.12");
    EXPECT_EQ(FormatVersionNumber(CLIENT_VERSION), "31.1.12");
    // The major part counts in steps of 10000: 250000 / 10000 = 25, remainder 0.
    EXPECT_EQ(FormatVersionNumber(250000), "25.0.0");
    EXPECT_EQ(FormatVersionNumber(1), "0.0.1");
}

TEST(ClientVersion, UserAgentComments)
{
    EXPECT_EQ(FormatUserAgent(CLIENT_NAME, CLIENT_VERSION, {}), "/Wendrik:31.1.12/");
    EXPECT_EQ(FormatUserAgent(CLIENT_NAME, CLIENT_VERSION, {"a"}), "/Wendrik:31.1.12(a)/");
    EXPECT_EQ(FormatUserAgent(CLIENT_NAME, CLIENT_VERSION, {"a", "b"}), "/Wendrik:31.1.12(a; b)/");
}

TEST(ClientVersion, HoldersAndLicence)
{
    EXPECT_EQ(HoldersNotice("(C) "), "(C) The Zolta Core developers\n(C) The Quendal Core developers");
    const std::string text = LicenseText();
    EXPECT_EQ(text.back(), '\n');
    size_t empty_lines = 0;
    // Stepping by one counts overlapping matches, so three newlines in a row make two empty lines.
    for (size_t pos = text.find("\n\n"); pos != std::string::npos; pos = text.find("\n\n", pos + 1)) ++empty_lines;
    EXPECT_EQ(empty_lines, 2u);
    EXPECT_NE(text.find("This is experimental software.\n"), std::string::npos);
    EXPECT_EQ(text.rfind("Copyright (C) ", 0), 0u);
}
