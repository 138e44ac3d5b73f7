/*
 * Checks how a flag mask is turned into names and how missing signature data is handled. Names are
 * ordered alphabetically, not by bit, and bits without a name are gathered into one hex element at
 * the end. The name table maps a name to its bit position, not to its mask.
 */
#include <script/verify_flags.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Names = std::vector<std::string>;

TEST(VerifyFlagsTest, NamesComeInNameOrder)
{
    EXPECT_EQ(ScriptVerifyFlagsToNames(0), Names{});
    // 0x4001 is bits 0 and 14; sorting puts NULLFAIL (bit 14) ahead of P2SH (bit 0).
    EXPECT_EQ(ScriptVerifyFlagsToNames(0x4001), (Names{"NULLFAIL", "P2SH"}));
    EXPECT_EQ(ScriptVerifyFlagsToNames(0x801), (Names{"P2SH", "WITNESS"}));
    EXPECT_EQ(ScriptVerifyFlagsToNames(0x10), Names{"NULLDUMMY"});
}

TEST(VerifyFlagsTest, UnnamedBitsFormOneHexElement)
{
    // Bit 21 is the first one past the named bits, and its value is padded to eight hex digits.
    EXPECT_EQ(ScriptVerifyFlagsToNames(uint64_t{1} << 21), Names{"0x00200000"});
    EXPECT_EQ(ScriptVerifyFlagsToNames((uint64_t{1} << 21) | 1), (Names{"P2SH", "0x00200000"}));
    EXPECT_EQ(ScriptVerifyFlagsToNames(uint64_t{1} << 40 | uint64_t{1} << 22), Names{"0x10000400000"});
}

TEST(VerifyFlagsTest, AllDefinedBitsGiveAllNames)
{
    const Names expected{"CHECKLOCKTIMEVERIFY", "CHECKSEQUENCEVERIFY", "CLEANSTACK", "CONST_SCRIPTCODE", "DERSIG",
                         "DISCOURAGE_OP_SUCCESS", "DISCOURAGE_UPGRADABLE_NOPS", "DISCOURAGE_UPGRADABLE_PUBKEYTYPE",
                         "DISCOURAGE_UPGRADABLE_TAPROOT_VERSION", "DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM", "LOW_S",
                         "MINIMALDATA", "MINIMALIF", "NULLDUMMY", "NULLFAIL", "P2SH", "SIGPUSHONLY", "STRICTENC",
                         "TAPROOT", "WITNESS", "WITNESS_PUBKEYTYPE"};
    EXPECT_EQ(ScriptVerifyFlagsToNames(0x1fffff), expected);
    EXPECT_EQ(ScriptVerifyFlagNameTable().size(), 21U);
    EXPECT_EQ(ScriptVerifyFlagNameTable().at("TAPROOT"), 17);
    EXPECT_EQ(uint64_t{1} << ScriptVerifyFlagNameTable().at("CONST_SCRIPTCODE"), SCRIPT_VERIFY_CONST_SCRIPTCODE);
}

TEST(VerifyFlagsDeathTest, MissingDataReturnsFalseOrEndsTheProcess)
{
    EXPECT_FALSE(ApplyMissingDataBehavior(MissingDataBehavior::RETURN_FALSE));
    // The death test matches this text against what the child process writes to standard error.
    EXPECT_DEATH(ApplyMissingDataBehavior(MissingDataBehavior::ABORT), "Missing data");
}
