/*
 * Checks the text for each of several script error codes, with raw numbers to pin the numbering
 * itself.
 */
#include <script/script_error.h>

#include <gtest/gtest.h>

TEST(ScriptErrorTest, TextsFollowTheFixedNumbering)
{
    EXPECT_EQ(ScriptErrorText(SERR_OK), "No error");
    EXPECT_EQ(ScriptErrorText(SERR_EVAL_FALSE), "Script evaluated without error but finished with a false/empty top stack element");
    EXPECT_EQ(ScriptErrorText(static_cast<ScriptError_t>(32)), "Signature must be zero for failed CHECK(MULTI)SIG operation");
    EXPECT_EQ(ScriptErrorText(static_cast<ScriptError_t>(45)), "Invalid Schnorr signature size");
    EXPECT_EQ(ScriptErrorText(static_cast<ScriptError_t>(54)), "Signature is found in scriptCode");
}

TEST(ScriptErrorTest, UnknownCodesGiveUnknownError)
{
    // Code 1 lies between codes that have texts, 55 comes right after the known 54, and -1 covers
    // negative input.
    for (int code : {1, 55, 1000, -1}) {
        EXPECT_EQ(ScriptErrorText(static_cast<ScriptError_t>(code)), "unknown error") << code;
    }
}
