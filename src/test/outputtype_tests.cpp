/*
 * Checks how output types map to and from their names, which type a destination belongs to, and
 * which scripts a signing provider gains when a destination is made for a script.
 */
#include <outputtype.h>

#include <gtest/gtest.h>

TEST(OutputType, NamesParseExactly)
{
    for (const OutputType t : OUTPUT_TYPES) EXPECT_EQ(OutputTypeFromName(OutputTypeName(t)), t);
    EXPECT_FALSE(OutputTypeFromName("Bech32"));
    EXPECT_FALSE(OutputTypeFromName("unknown"));
    // UNKNOWN can be printed, but its name does not parse back and is left out of the list of
    // names.
    EXPECT_EQ(OutputTypeName(OutputType::UNKNOWN), "unknown");
    EXPECT_EQ(ListOutputTypeNames(), "\"legacy\", \"p2sh-segwit\", \"bech32\", \"bech32m\"");
}

TEST(OutputType, OfDestination)
{
    EXPECT_EQ(OutputTypeOfDestination(PKHash()), OutputType::LEGACY);
    EXPECT_EQ(OutputTypeOfDestination(ScriptHash()), OutputType::LEGACY);
    EXPECT_EQ(OutputTypeOfDestination(WitnessV0KeyHash()), OutputType::BECH32);
    EXPECT_EQ(OutputTypeOfDestination(WitnessV0ScriptHash()), OutputType::BECH32);
    EXPECT_EQ(OutputTypeOfDestination(WitnessV1Taproot()), OutputType::BECH32M);
    EXPECT_EQ(OutputTypeOfDestination(WitnessUnknown{2, {1, 2}}), OutputType::BECH32M);
    // These two destinations belong to no output type, so the result is empty rather than UNKNOWN.
    EXPECT_FALSE(OutputTypeOfDestination(PayToAnchor()));
    EXPECT_FALSE(OutputTypeOfDestination(CNoDestination()));
}

TEST(OutputType, AddScriptAndGetDestination)
{
    const CScript script = CScript() << OP_2 << OP_EQUAL;
    {
        FlatSigningProvider p;
        EXPECT_EQ(AddScriptAndGetDestination(p, script, OutputType::LEGACY), AddressDestination(ScriptHash(script)));
        EXPECT_EQ(p.scripts.size(), 1u);
    }
    {
        FlatSigningProvider p;
        const CScript witprog = ScriptForDestination(WitnessV0ScriptHash(script));
        EXPECT_EQ(AddScriptAndGetDestination(p, script, OutputType::P2SH_SEGWIT), AddressDestination(ScriptHash(witprog)));
        // The wrapped form needs two entries: the script itself and the witness program that the
        // script hash commits to. The program is 34 bytes: a version opcode, a push opcode and a
        // 32-byte hash.
        EXPECT_EQ(p.scripts.size(), 2u);
        EXPECT_EQ(p.scripts.at(ScriptIdFromScript(witprog)).size(), 34u);
    }
    {
        FlatSigningProvider p;
        const CScript other = CScript() << OP_3;
        p.scripts[ScriptIdFromScript(script)] = other; // an existing entry stays
        EXPECT_EQ(AddScriptAndGetDestination(p, script, OutputType::BECH32), AddressDestination(WitnessV0ScriptHash(script)));
        EXPECT_EQ(p.scripts.at(ScriptIdFromScript(script)), other);
    }
}
