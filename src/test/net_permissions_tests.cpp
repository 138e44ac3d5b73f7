/*
 * Runs permission strings through ParseWhitelist and ParseWhitebind and compares flags, address
 * and error text with rows of expected values. A row holds either a parsed result or an error
 * message, and its ok field picks which one is checked. The last test covers the flag helpers:
 * some flags contain the bits of others, so naming, testing and clearing have to treat a flag as a
 * set of bits.
 */
#include <net_permissions.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using F = NetPermissionFlags;
using D = PeerDirection;
} // namespace

TEST(NetPermissionsTest, WhitelistValues)
{
    struct Case {
        std::string text;
        bool ok;
        F flags;
        D direction;
        std::string subnet_or_error;
    };
    const std::vector<Case> cases{
        {"1.2.3.4", true, F::Implicit, D::In, "1.2.3.4/32"},
        {"@1.2.3.0/24", true, F::None, D::In, "1.2.3.0/24"},
        {"noban@1.2.3.4", true, F::NoBan, D::In, "1.2.3.4/32"},
        {"in,out,noban@1.2.3.4", true, F::NoBan, D::Both, "1.2.3.4/32"},
        {"out,relay@::1", true, F::Relay, D::Out, "::1/128"},
        {",,bloom,@10.0.0.0/255.0.0.0", true, F::BloomFilter, D::In, "10.0.0.0/8"},
        {"bloomfilter,mempool,download,addr,forcerelay@1.2.3.4", true,
         F::BloomFilter | F::Mempool | F::Download | F::Addr | F::ForceRelay, D::In, "1.2.3.4/32"},
        {"all@1.2.3.4", true, F::All, D::In, "1.2.3.4/32"},
        {"in@1.2.3.4", false, F::None, D::None, "Only direction was set, no permissions: 'in@1.2.3.4'"},
        {"noban, relay@1.2.3.4", false, F::None, D::None, "Invalid P2P permission: ' relay'"},
        {"NoBan@1.2.3.4", false, F::None, D::None, "Invalid P2P permission: 'NoBan'"},
        {"noban@1.2.3.4/33", false, F::None, D::None, "Invalid netmask specified in -whitelist: '1.2.3.4/33'"},
        {"noban@a@1.2.3.4", false, F::None, D::None, "Invalid netmask specified in -whitelist: 'a@1.2.3.4'"},
        {"noban@example.com", false, F::None, D::None, "Invalid netmask specified in -whitelist: 'example.com'"},
    };
    for (const Case& c : cases) {
        WhitelistEntry entry;
        D direction{D::None};
        // Preloaded so that the success branch proves a good parse clears an old error instead of
        // leaving it.
        bilingual_str error{BilingualFromString("stale")};
        // A wrong result ends the test here, because the checks below would read outputs that do
        // not belong to the expected branch.
        ASSERT_EQ(ParseWhitelist(c.text, entry, direction, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_TRUE(error.empty()) << c.text;
            EXPECT_EQ(entry.m_flags, c.flags) << c.text;
            EXPECT_EQ(direction, c.direction) << c.text;
            EXPECT_EQ(entry.m_subnet.FormatSubnet(), c.subnet_or_error) << c.text;
        } else {
            EXPECT_EQ(error.source_text, c.subnet_or_error) << c.text;
            EXPECT_EQ(error.localized_text, c.subnet_or_error) << c.text;
        }
    }
}

TEST(NetPermissionsTest, WhitebindValues)
{
    struct Case {
        std::string text;
        bool ok;
        F flags;
        std::string service_or_error;
    };
    // Unlike a whitelist entry, a bind entry needs a port, and it accepts 'in' but refuses 'out'.
    // A host name such as localhost is refused, even with a port.
    const std::vector<Case> cases{
        {"127.0.0.1:8333", true, F::Implicit, "127.0.0.1:8333"},
        {"relay,noban@[::1]:18444", true, F::Relay | F::NoBan, "[::1]:18444"},
        {"in,mempool@1.2.3.4:1", true, F::Mempool, "1.2.3.4:1"},
        {"out,noban@1.2.3.4:1", false, F::None, "whitebind may only be used for incoming connections (\"out\" was passed)"},
        {"in@1.2.3.4:1", false, F::None, "Only direction was set, no permissions: 'in@1.2.3.4:1'"},
        {"noban@1.2.3.4", false, F::None, "Need to specify a port with -whitebind: '1.2.3.4'"},
        {"noban@localhost:8333", false, F::None, "Cannot resolve -whitebind address: 'localhost:8333'"},
        {"bogus@1.2.3.4:1", false, F::None, "Invalid P2P permission: 'bogus'"},
    };
    for (const Case& c : cases) {
        WhitebindEntry entry;
        bilingual_str error;
        ASSERT_EQ(ParseWhitebind(c.text, entry, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(entry.m_flags, c.flags) << c.text;
            EXPECT_EQ(entry.m_service.FormatAddrPort(), c.service_or_error) << c.text;
        } else {
            EXPECT_EQ(error.source_text, c.service_or_error) << c.text;
        }
    }
}

TEST(NetPermissionsTest, NamesShowCompositesWithWhatTheyImply)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(NetPermissionFlagNames(F::All),
              (V{"bloomfilter", "noban", "forcerelay", "relay", "mempool", "download", "addr"}));
    EXPECT_EQ(NetPermissionFlagNames(F::NoBan), (V{"noban", "download"}));
    EXPECT_EQ(NetPermissionFlagNames(F::ForceRelay), (V{"forcerelay", "relay"}));
    // 0x10 is the bit NoBan has beyond Download. On its own it names nothing, since a flag made of
    // several bits is listed only when all of them are set.
    EXPECT_EQ(NetPermissionFlagNames(static_cast<F>(0x10)), V{});
    EXPECT_EQ(NetPermissionFlagNames(F::Implicit), V{});
    EXPECT_EQ(NetPermissionHelpTexts.size(), 7u);

    F flags{F::NoBan};
    EXPECT_TRUE(NetPermissions::HasFlag(flags, F::Download));
    EXPECT_FALSE(NetPermissions::HasFlag(F::Download, F::NoBan)); // all bits, not any
    // NoBan loses its Download bit and keeps 0x10, so by the all-bits rule the value no longer
    // counts as NoBan.
    NetPermissions::ClearFlag(flags, F::Download);
    EXPECT_EQ(flags, static_cast<F>(0x10));
}
