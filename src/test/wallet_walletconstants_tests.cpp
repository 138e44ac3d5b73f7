/*
 * Checks the wallet's constant tables against values spelled out again here: the flag numbers and
 * names in both directions, the kinds of record that count as legacy, and the result description
 * for the last processed block. The three tests share no state and open no database.
 */
#include <wallet/walletconstants.h>

#include <rpc/util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wallet;

namespace {

TEST(WalletConstantsTest, FlagNamesMapBothWays)
{
    const std::vector<std::pair<uint64_t, std::string>> flags{
        {0x1, "avoid_reuse"},
        {0x2, "key_origin_metadata"},
        {0x4, "last_hardened_xpub_cached"},
        {0x100000000, "disable_private_keys"},
        {0x200000000, "blank"},
        {0x400000000, "descriptor_wallet"},
        {0x800000000, "external_signer"},
    };
    // The loop below looks up only the seven flags listed here, so the size checks are what
    // catches an extra entry in either map.
    ASSERT_EQ(WALLET_FLAG_NAMES.size(), flags.size());
    ASSERT_EQ(WALLET_FLAGS_BY_NAME.size(), flags.size());
    uint64_t all{0};
    for (const auto& [flag, name] : flags) {
        EXPECT_EQ(WALLET_FLAG_NAMES.at(flag), name);
        EXPECT_EQ(WALLET_FLAGS_BY_NAME.at(name), flag);
        all |= flag;
    }
    // The seven bits join to 0xF00000007, so a flag added to KNOWN_WALLET_FLAGS without a row
    // above fails here.
    EXPECT_EQ(all, KNOWN_WALLET_FLAGS);
    EXPECT_EQ(MUTABLE_WALLET_FLAGS, WALLET_FLAG_AVOID_REUSE);
    ASSERT_EQ(WALLET_FLAG_WARNINGS.size(), 1u);
    EXPECT_TRUE(WALLET_FLAG_WARNINGS.at(WALLET_FLAG_AVOID_REUSE).starts_with("You need to rescan the blockchain"));
}

TEST(WalletConstantsTest, RecordsOfDescriptorWalletsAreNotLegacyKinds)
{
    EXPECT_EQ(LEGACY_RECORD_KINDS.size(), 10u);
    for (const char* kind : {"ckey", "cscript", "defaultkey", "hdchain", "keymeta", "key", "wkey", "pool",
                             "watchmeta", "watchs"}) {
        EXPECT_TRUE(LEGACY_RECORD_KINDS.contains(kind)) << kind;
    }
    // These survive a migration.
    for (const std::string* kind : {&DBKeys::MASTER_KEY, &DBKeys::TX, &DBKeys::NAME, &DBKeys::PURPOSE,
                                    &DBKeys::DESTDATA, &DBKeys::FLAGS, &DBKeys::VERSION, &DBKeys::ORDERPOSNEXT,
                                    &DBKeys::LOCKED_UTXO, &DBKeys::BESTBLOCK, &DBKeys::BESTBLOCK_NOMERKLE}) {
        EXPECT_FALSE(LEGACY_RECORD_KINDS.contains(*kind)) << *kind;
    }
    EXPECT_EQ(LEGACY_WALLET_OUTPUT_TYPES,
              (std::set<OutputType>{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}));
}

TEST(WalletConstantsTest, LastProcessedBlockResultChecksReplies)
{
    // CheckReturned answers with a UniValue, and just a boolean true counts as a match; is_bool is
    // asked first so that an answer of another type gives false.
    const auto holds = [](const UniValue& answer) { return answer.is_bool() && answer.as_bool(); };
    UniValue good{UniValue::VOBJ};
    good.append_member("hash", std::string(64, 'a'));
    good.append_member("height", 7);
    EXPECT_TRUE(holds(RESULT_LAST_PROCESSED_BLOCK.CheckReturned(good)));
    // The same hash without a height: the reply must be rejected, which shows that the height is
    // required.
    UniValue bad{UniValue::VOBJ};
    bad.append_member("hash", std::string(64, 'a'));
    EXPECT_FALSE(holds(RESULT_LAST_PROCESSED_BLOCK.CheckReturned(bad)));
    EXPECT_EQ(RESULT_LAST_PROCESSED_BLOCK.m_key, "lastprocessedblock");
}

} // namespace
