/*
 * Runs the port mapping thread against a fake gateway and watches the requests it sends and the
 * addresses it advertises. The gateway and interface lookups are global hooks that the fixture
 * replaces and later restores, so the thread must be stopped before they change back. Other tests
 * check the range of the random renewal wait and mix starts, stops and interrupts from several
 * threads.
 */
#include <mapport.h>

#include <chainparams.h>
#include <common/netif.h>
#include <net_settings.h>
#include <random/random.h>
#include <test/util/fake_gateway.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using namespace fake_gateway;

namespace {
// The address the fake gateway reports as external; the first fixture test expects it to be
// advertised with the chain's default port.
const std::array<uint8_t, 4> EXTERNAL{93, 184, 216, 34};

// Replaces the gateway and interface queries for one test.
class MapPortTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainKind::REGTEST);
        // The list is process-wide, so an entry left by an earlier test could satisfy Advertised
        // too soon.
        ClearLocalAddresses();
        // Only IPv4 has a gateway by default, so tests that do not replace this hook make no IPv6
        // requests.
        g_mapport_find_gateway = [](Network net) -> std::optional<CNetAddr> {
            if (net == NET_IPV4) return CNetAddr{std::array<uint8_t, 4>{127, 0, 0, 1}};
            return std::nullopt;
        };
    }
    void TearDown() override
    {
        // Stopping comes first, because a running thread could still call the hooks replaced
        // below.
        StartPortMapping(false);
        g_mapport_find_gateway = FindDefaultGateway;
        g_mapport_local_addresses = GetLocalAddresses;
        ClearLocalAddresses();
    }

    // Polls every 10 ms for about ten seconds and checks once more at the end. It returns false on
    // timeout, so callers wrap it in an ASSERT.
    static bool WaitFor(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 1000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return condition();
    }
    static bool Advertised(const CService& service) { return CopyLocalAddresses().contains(service); }
};
} // namespace

TEST(MapPortWaitTest, RenewalWaitLiesBetweenHalfAndFiveEighths)
{
    FastRandomContext rng;
    struct Case {
        uint32_t shortest;
        std::chrono::milliseconds low, high; // [low, high)
    };
    // The upper bound is five eighths cut to whole seconds: 60 s gives 37.5, so 37, and 30 s gives
    // 18.75, so 18. For 2400 s the range is 1200 to 1500 s.
    for (const Case& c : std::vector<Case>{{2400, 1200000ms, 1500000ms}, {60, 30000ms, 37000ms}, {30, 15000ms, 18000ms}}) {
        std::set<int64_t> seen;
        for (int i = 0; i < 200; ++i) {
            const auto wait = PortMappingRenewalWait(c.shortest, rng);
            EXPECT_GE(wait, c.low) << c.shortest;
            EXPECT_LT(wait, c.high) << c.shortest;
            seen.insert(wait.count());
        }
        // With a shortest lifetime of 30 s, whole seconds would allow just three values (15, 16
        // and 17), so more than 100 distinct ones need milliseconds.
        EXPECT_GT(seen.size(), 100u) << c.shortest; // random milliseconds, not whole seconds
    }
}

TEST_F(MapPortTest, UnsupportedPcpFallsBackToNatPmpAndRestartsWithANewNonce)
{
    FakeGateway gateway{[](const std::vector<uint8_t>& r) {
        // Requests are told apart by length alone: 60 bytes is PCP, which is refused, 2 bytes asks
        // NAT-PMP for the external address, and the rest are mapping requests granted for 2400
        // seconds.
        if (r.size() == 60) return std::vector<std::vector<uint8_t>>{PCP_UNSUPPORTED_VERSION};
        if (r.size() == 2) return std::vector<std::vector<uint8_t>>{NatPmpExternalAnswer(0, EXTERNAL)};
        return std::vector<std::vector<uint8_t>>{NatPmpMapAnswer(r, 0, 2400)};
    }};
    const CService external{CNetAddr{EXTERNAL}, static_cast<uint16_t>(CurrentChainParams().GetDefaultPort())};
    StartPortMapping(true);
    StartPortMapping(true); // a second start leaves the running thread alone
    ASSERT_TRUE(WaitFor([&] { return Advertised(external); }));
    EXPECT_EQ(CopyLocalAddresses().at(external), 3);

    // The thread now waits about 20 minutes for the renewal; a stop ends it at once.
    const auto start = std::chrono::steady_clock::now();
    StartPortMapping(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // Read after the stop, so no further request can arrive while they are counted.
    auto requests = gateway.Requests();
    ASSERT_EQ(requests.size(), 3u); // PCP, then NAT-PMP's two requests in the same pass
    // Bytes 24 to 35 of the PCP request hold its 12-byte nonce.
    const std::vector<uint8_t> first_nonce(requests[0].begin() + 24, requests[0].begin() + 36);

    StartPortMapping(true);
    ASSERT_TRUE(WaitFor([&] { return gateway.Requests().size() >= 4; }));
    StartPortMapping(false);
    requests = gateway.Requests();
    // The new run tries PCP first again and does not remember that the gateway refused it.
    EXPECT_EQ(requests[3].size(), 60u);
    EXPECT_NE(std::vector<uint8_t>(requests[3].begin() + 24, requests[3].begin() + 36), first_nonce);
}

TEST_F(MapPortTest, IPv6PinholesAreAskedForPublicIPv6AddressesOnly)
{
    g_mapport_find_gateway = [](Network net) -> std::optional<CNetAddr> {
        // A link-local address needs its scope, given here as 1, to name the interface it belongs
        // to.
        if (net == NET_IPV6) return CNetAddr{std::array<uint8_t, 16>{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1};
        return std::nullopt;
    };
    // Atomic because the port mapping thread increments it while the test polls.
    std::atomic<int> queried{0};
    g_mapport_local_addresses = [&queried] {
        ++queried;
        return std::vector<CNetAddr>{
            CNetAddr{std::array<uint8_t, 4>{8, 8, 8, 8}},                                                   // IPv4
            CNetAddr{std::array<uint8_t, 16>{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},       // link-local
            CNetAddr{std::array<uint8_t, 16>{0x20, 0x01, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, // public
        };
    };
    // Counts the sockets made: one PCP request, for the public address (its
    // bind fails here, which ends that request).
    FakeGateway gateway{[](const std::vector<uint8_t>&) { return std::vector<std::vector<uint8_t>>{}; }};
    StartPortMapping(true);
    ASSERT_TRUE(WaitFor([&] { return queried.load() > 0 && gateway.sockets_made.load() > 0; }));
    // Leaves time for a wrong second query or socket to appear before the exact counts are
    // checked.
    std::this_thread::sleep_for(50ms);
    StartPortMapping(false);
    EXPECT_EQ(queried.load(), 1);
    EXPECT_EQ(gateway.sockets_made.load(), 1);
}

TEST_F(MapPortTest, ConcurrentStartsAndStopsLeaveOneThreadOrNone)
{
    // Without a gateway the threads have nobody to send requests to, so the test is about starting
    // and stopping alone.
    g_mapport_find_gateway = [](Network) -> std::optional<CNetAddr> { return std::nullopt; };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i] {
            for (int k = 0; k < 20; ++k) {
                // Shifts the mix by thread number: thread 0 goes interrupt, stop, start,
                // interrupt, start, stop, while thread 1 begins one step further on.
                if ((i + k) % 3 == 0) {
                    InterruptPortMapping();
                } else {
                    StartPortMapping((i + k) % 2 == 0);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // There is nothing to compare here: the test passes if no call crashes or hangs, and if a
    // clean start and stop still work after the mixed calls.
    StartPortMapping(false);
    StartPortMapping(true);
    StartPortMapping(false);
}
