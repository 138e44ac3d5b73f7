/*
 * Drives a connection manager from the outside and checks which outbound peers it opens, in what
 * order and after what delays. The fixtures send its connects to a loopback server, while seed
 * data, lookups, sockets and sleeps can each be swapped for scripted ones. A test first sets the
 * clock, network globals and options, then starts the manager and watches it through peer
 * statistics, the list of asked-for addresses, recorded thread events or the log. Lookup, proxies
 * and reachable networks are process-wide, so the fixture resets them around each test. Locals
 * that a replaced function refers to must outlive the manager's threads, which is why several
 * tests stop it before they end. The last tests use a manager that is configured but never
 * started.
 */
#include <net.h>

#include <addrdb.h>
#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <logging/logging.h>
#include <net_local.h>
#include <netbase.h>
#include <test/util/connman_fixture.h>
#include <test/util/fake_peers.h>
#include <test/util/loopback_server.h>
#include <test/util/net_peer.h>
#include <util/threadinterrupt.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using test::ConnmanTest;
using test::Eventually;
using test::FakeSocks5Proxy;
using test::MultiServer;
using test::RedirectedConnects;

namespace {

constexpr const char* ONION{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"};
// The bits are 1 and 8, so address records with these services show up as 9 in the checks below.
constexpr uint64_t FULL_NODE{NODE_NETWORK | NODE_WITNESS};
constexpr std::chrono::seconds T0{1'700'000'000};

// The host must be a numeric or onion text: lookup is off and the result is dereferenced without a
// check. The last-seen time comes from the node clock, so a test that mocks time sets it before it
// calls this. A replaced g_name_lookup still has to answer such calls, which arrive with lookup
// not allowed.
CAddress Addr(const std::string& host, uint16_t port = 8333, uint64_t services = FULL_NODE)
{
    // Seen an hour ago: fresh enough for every sample.
    return CAddress{*ResolveService(host, port, false), services, NodeClock::Current() - 3600};
}

CNetAddr Source() { return *ResolveHost("8.8.8.8", false); }

// A network with the built-in seed list and DNS seeds given.
struct SeededParams : CChainParams {
    // The base is copied, so everything but the seeds, such as the message start and the default
    // port, stays that of the selected network. The address manager of a test is filled from these
    // lists only by the manager's own threads.
    SeededParams(const CChainParams& base, std::vector<uint8_t> seeds, std::vector<std::string> dns = {})
        : CChainParams{base}
    {
        fixedSeeds = std::move(seeds);
        dnsSeeds = std::move(dns);
    }
};

// The passing of time on chosen threads, in the test's hands. Each sleep of
// the stepped thread is recorded, with what else that thread notes, and
// returns as if its time had passed once the test allows a step; sleeps of
// held threads last until the interrupt; other threads sleep as usual.
class SteppedInterrupt : public CThreadInterrupt
{
public:
    explicit SteppedInterrupt(std::string stepped, std::set<std::string> held = {})
        : m_stepped{std::move(stepped)}, m_held{std::move(held)}
    {
    }

    // The thread's name decides how it sleeps. A stepped sleep is recorded before it blocks, so
    // once WaitForEvents(n) returns and the n-th event is a sleep, the thread is in that sleep and
    // stays there until Allow or the interrupt. Tests use this to change peers or the clock
    // between two polls.
    bool SleepFor(Clock::duration rel_time) override
    {
        const std::string name{util::CurrentThreadName()};
        const bool stepped{name == m_stepped};
        // Threads that are neither stepped nor held sleep in real time, and leave m_mutex alone.
        if (!stepped && !m_held.contains(name)) return CThreadInterrupt::SleepFor(rel_time);
        std::unique_lock lock{m_mutex};
        if (stepped) {
            m_events.push_back(tfm::format("sleep %dms", std::chrono::duration_cast<std::chrono::milliseconds>(rel_time).count()));
        } else {
            ++m_held_sleeps;
        }
        m_cv.notify_all();
        // Only the stepped thread looks at m_steps, so a held thread can't use up a step meant for
        // it.
        m_cv.wait(lock, [&] { return IsInterrupted() || (stepped && m_steps > 0); });
        // The interrupt wins over steps still granted. Beyond this line a step ended the wait, so
        // m_steps is at least 1 and the decrement can't wrap.
        if (IsInterrupted()) return false;
        --m_steps;
        return true;
    }
    void Trigger() override
    {
        // The flag is set first, then the mutex is taken before notifying. A sleeper that has just
        // found the flag unset still holds the mutex until it waits, so it can't miss this
        // wake-up; without the lock it could block for good.
        CThreadInterrupt::Trigger();
        std::lock_guard lock{m_mutex};
        m_cv.notify_all();
    }

    /** Records event when called on the stepped thread. */
    void Note(const std::string& event)
    {
        // Lookups and sockets are also asked for by the test's own thread and by other manager
        // threads. Dropping their notes keeps the recorded sequence that of one thread, and so
        // exactly comparable.
        if (util::CurrentThreadName() != m_stepped) return;
        std::lock_guard lock{m_mutex};
        m_events.push_back(event);
        m_cv.notify_all();
    }
    // Steps add up and may be granted ahead of the sleeps that use them: after Allow(3) the next
    // three sleeps return at once and the fourth blocks.
    void Allow(size_t steps)
    {
        std::lock_guard lock{m_mutex};
        m_steps += steps;
        m_cv.notify_all();
    }
    std::vector<std::string> Events() const
    {
        // Returns a copy, so the caller can go through it while the stepped thread records more.
        std::lock_guard lock{m_mutex};
        return m_events;
    }
    /** Waits up to 30 s until the stepped thread has recorded n events. */
    bool WaitForEvents(size_t n) { return WaitUntil([&] { return m_events.size() >= n; }); }
    /** Waits up to 30 s until a held thread sleeps. */
    bool WaitForHeldSleep() { return WaitUntil([&] { return m_held_sleeps > 0; }); }

private:
    // pred runs with m_mutex held, so it reads the guarded fields directly and must not call a
    // method that locks. The result is false when 30 s pass without pred becoming true.
    template <typename Pred>
    bool WaitUntil(Pred pred)
    {
        std::unique_lock lock{m_mutex};
        return m_cv.wait_for(lock, std::chrono::seconds{30}, pred);
    }

    const std::string m_stepped;
    const std::set<std::string> m_held;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_events; // guarded by m_mutex
    size_t m_steps{0};                 // guarded by m_mutex
    int m_held_sleeps{0};              // guarded by m_mutex
};

// While it lives, every socket the connection layer asks for is handed to
// the function instead (a refused one is none). The manager must be stopped
// before it ends.
class ReplacedSockets
{
public:
    // The old factory is copied before the global is overwritten, so replacements that nest are
    // undone in reverse order. A copy of this object would put the old factory back too early,
    // hence the deleted copy operations.
    explicit ReplacedSockets(SocketFactory factory) : m_saved{g_socket_factory} { g_socket_factory = std::move(factory); }
    ~ReplacedSockets() { g_socket_factory = m_saved; }
    ReplacedSockets(const ReplacedSockets&) = delete;
    ReplacedSockets& operator=(const ReplacedSockets&) = delete;

private:
    SocketFactory m_saved;
};

// Outbound connections whose sockets all end at one loopback server.
class OutboundTest : public ConnmanTest
{
protected:
    void SetUp() override
    {
        // The reset comes before a test sets its own proxies, lookup or unreachable networks, so
        // each scenario starts from the same globals.
        ConnmanTest::SetUp();
        ResetNetworkState();
        m_options.dns_seed = false; // no DNS anywhere
        // Mock time jumps must not end the silent test peers.
        m_options.connect_grace = 24h;
    }
    void TearDown() override
    {
        ConnmanTest::TearDown();
        ResetNetworkState();
    }
    static void ResetNetworkState()
    {
        g_reachable_networks.Reset();
        ClearAllProxies();
        ClearLocalAddresses();
        // Tests install lambdas that refer to their local variables. By the time of TearDown those
        // are gone, so the global must not keep such a lambda for the next test.
        g_name_lookup = SystemResolve;
    }

    bool Open(const CAddress& addr, const std::string& dest = "", ConnectionType type = ConnectionType::OUTBOUND_FULL_RELAY,
              const std::optional<Proxy>& proxy = std::nullopt)
    {
        // The grant is empty, so a peer opened here takes none of the automatic slots. With an
        // empty dest the address is dialled; otherwise the text in dest is, and callers pass an
        // empty address.
        return m_connman->OpenPeerConnection(addr, /*count_failure=*/false, SlotGrant{}, dest, type, false, proxy);
    }
    // Every peer, handshake done or not, in the order they were added.
    std::vector<NodeStatsRecord> Peers() const
    {
        std::vector<NodeStatsRecord> out;
        m_connman->CollectNodeStats(out);
        return out;
    }
    size_t CountType(ConnectionType type) const
    {
        const auto peers{Peers()};
        return static_cast<size_t>(std::ranges::count_if(peers, [&](const auto& p) { return p.m_connection_type == type; }));
    }
    // Address and port must both match, and repeated connects count separately, so a result of 1
    // also shows there was no second attempt.
    size_t AskedFor(const CService& addr) const
    {
        const auto asked{m_redirect.Asked()};
        return static_cast<size_t>(std::ranges::count(asked, addr));
    }

    // A manager whose threads sleep on the given interrupt.
    void UseInterrupt(std::shared_ptr<CThreadInterrupt> interrupt, const CChainParams& params = CurrentChainParams())
    {
        // Must come before Start. The fixture's first manager is destroyed by this assignment, so
        // the message processor is pointed at the new one right after it. The params are held by
        // reference, so a test with its own keeps them alive beyond the manager.
        m_connman = std::make_unique<CConnman>(1, 2, m_addrman, m_netgroupman, params, /*network_active=*/true,
                                               std::move(interrupt));
        m_proc.connman = m_connman.get();
    }
    // The i-th peer opened counts as having finished its handshake.
    void MarkHandshakeDone(size_t i)
    {
        // Peers are counted from 0 in the order they were opened, whatever their type. No real
        // handshake takes place with the silent loopback peers, so setting the flag by hand is
        // what makes them count as ready.
        CNode* node{m_proc.Node(i)};
        ASSERT_TRUE(node);
        node->m_handshake_done = true;
    }
    std::vector<CAddress> KnownAddresses(int n) const
    {
        std::vector<CAddress> out;
        for (int i = 0; i < n; ++i) out.push_back(Addr(tfm::format("%d.%d.1.1", 20 + i / 256, i % 256)));
        return out;
    }

    // Log lines. The logger starts once per process, so a scenario whose log
    // matters runs in a death-test child: it logs to a file, collects its
    // failed checks, and ends with FinishChild, whose exit code is 0 only
    // when every check held (else the failures and the log go to stderr).
    void StartLogInChild()
    {
        // Output and path are set before StartLogging, which opens the file. Exit code 3 tells a
        // logger that failed to start from the 0 and 1 of FinishChild.
        QDLog::Logger& logger{LoggerInstance()};
        logger.m_print_to_file = true;
        logger.m_log_timestamps = false;
        m_log_path = m_datadir->NetDir() / "debug.log";
        logger.m_file_path = m_log_path;
        if (!logger.StartLogging()) std::_Exit(3);
        logger.SwitchOnCategory("net");
    }
    std::string LogText() const
    {
        // The file is read afresh on each call, so polling sees lines added since the last one.
        std::ifstream in{m_log_path};
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Matches any part of the log, so the start of a line is enough; a trailing newline in the
    // text ties it to the end of a line.
    bool Logged(std::string_view line) const { return LogText().find(line) != std::string::npos; }
    bool EventuallyLogged(std::string_view line) const
    {
        return Eventually([&] { return Logged(line); });
    }
    // Where the line first appears in the log, npos when it does not.
    size_t LogPosition(std::string_view line) const { return LogText().find(line); }
    void Check(bool ok, const std::string& what)
    {
        // A failed check doesn't end the scenario, so one run of the child reports every check
        // that failed and still gets to FinishChild.
        if (!ok) m_failures += what + "\n";
    }
    [[noreturn]] void FinishChild()
    {
        // Stopping first means the threads have written their last lines before the log is
        // printed.
        Stop();
        const bool ok{m_failures.empty()};
        if (!ok) std::fprintf(stderr, "%s--- log ---\n%s", m_failures.c_str(), LogText().c_str());
        // _Exit runs no destructors, so the clean-up is done by hand: the manager goes before the
        // data directory it uses, and both after LogText has read the log from there.
        m_connman.reset();
        m_datadir.reset();
        ResetNetworkState();
        std::_Exit(ok ? 0 : 1);
    }

    // The redirect is built from this server's port, so the server must stay declared before it.
    MultiServer m_server;
    RedirectedConnects m_redirect{m_server.port};
    std::optional<SeededParams> m_params; // outlives the manager using it
    fs::path m_log_path;
    std::string m_failures;
};

// Scenarios that check log lines; see StartLogInChild.
class OutboundLogTest : public OutboundTest
{
protected:
    void SetUp() override
    {
        // In this style the child is a new run of the test program that repeats the test up to the
        // death statement. It therefore starts with an unused logger and without threads copied
        // from the parent. It must be set before the first EXPECT_EXIT.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        OutboundTest::SetUp();
    }
};

// Shows the checks made before any socket is asked for. The order matters: a refusal as a
// duplicate needs the earlier peer to be still connected, which the silent loopback peers are.
TEST_F(OutboundTest, GateRefusesDuplicatesByAddressByNameAndOurOwnAddresses)
{
    BanMan banman{m_datadir->NetDir() / "banlist", nullptr, 86400};
    banman.BanAddress(*ResolveHost("7.7.7.7", false));
    banman.DiscourageAddress(*ResolveHost("7.7.7.8", false));
    m_options.ban_manager = &banman;
    Start();
    ASSERT_TRUE(Open(Addr("1.2.3.4")));
    EXPECT_FALSE(Open(Addr("1.2.3.4", 9999))); // by address: the port is not compared
    ASSERT_TRUE(Open(CAddress{}, "5.6.7.8:8333", ConnectionType::MANUAL));
    EXPECT_FALSE(Open(CAddress{}, "5.6.7.8:8333", ConnectionType::MANUAL)); // by name
    // A name for a connected address ends the attempt; another port is another service.
    EXPECT_FALSE(Open(CAddress{}, "1.2.3.4:8333", ConnectionType::MANUAL));
    EXPECT_TRUE(Open(CAddress{}, "1.2.3.4:9999", ConnectionType::MANUAL));
    ASSERT_TRUE(AddLocal(CService{*ResolveHost("9.9.9.9", false), 8333}, LocalScore::Manual));
    EXPECT_FALSE(Open(Addr("9.9.9.9", 1))); // our own
    EXPECT_FALSE(Open(Addr("7.7.7.7")));    // banned
    EXPECT_FALSE(Open(Addr("7.7.7.8")));    // discouraged
    EXPECT_EQ(m_redirect.Asked().size(), 3u);
    EXPECT_EQ(Peers().size(), 3u);
}

TEST_F(OutboundTest, NamesResolveThroughTheLookupFunctionOrGoToTheNameProxy)
{
    const std::vector<CNetAddr> seed{*ResolveHost("1.1.1.1", false), *ResolveHost("2.2.2.2", false),
                                     *ResolveHost("3.3.3.3", false)};
    // Numeric texts never reach the lookup function in the code under test,
    // but the test's own parsing does: hand those to the system resolver.
    g_name_lookup = [seed](const std::string& host, bool allow) -> std::vector<CNetAddr> {
        // Answers only when lookup is allowed, so the connection below also proves that the
        // manager asked with lookup on.
        if (host == "seed.test") return allow ? seed : std::vector<CNetAddr>{};
        return SystemResolve(host, /*allow_lookup=*/false);
    };
    Start();
    ASSERT_TRUE(Open(CAddress{}, "seed.test", ConnectionType::MANUAL));
    ASSERT_EQ(m_redirect.Asked().size(), 1u);
    const CService dialled{m_redirect.Asked()[0]};
    EXPECT_EQ(dialled.Port(), 18444); // the network's default port
    // Any address of the answer may be chosen, so all three are accepted.
    EXPECT_TRUE(dialled.FormatAddr() == "1.1.1.1" || dialled.FormatAddr() == "2.2.2.2" || dialled.FormatAddr() == "3.3.3.3");
    // The peer keeps the text it was asked for, without the port that was filled in.
    EXPECT_EQ(Peers()[0].m_peer_name, "seed.test");

    EXPECT_FALSE(Open(CAddress{}, "nowhere.test", ConnectionType::MANUAL));
    // An empty answer ends the attempt before a connect, so the count stays at the one for
    // seed.test.
    EXPECT_EQ(m_redirect.Asked().size(), 1u);

    // With a name proxy no lookup is made: the proxy gets the name itself.
    FakeSocks5Proxy proxy;
    // The lookup function still knows nothing of nowhere.test, and the same name failed just
    // above. That it opens now shows the text went to the proxy unresolved, with its own port.
    ASSERT_TRUE(SetHostNameProxy(proxy.AsProxy()));
    EXPECT_TRUE(Open(CAddress{}, "nowhere.test:5555", ConnectionType::MANUAL));
    EXPECT_EQ(proxy.Requests(), std::vector<std::string>{"nowhere.test:5555"});
    EXPECT_EQ(m_redirect.Asked().size(), 1u);
}

// Two limits are told apart. The second block-relay attempt fails on its type's limit of one while
// eight slots are free; the last attempt fails because 1 block-relay peer and 8 feelers hold all
// nine slots.
TEST_F(OutboundTest, TestConnectionsRespectTypeLimitsAndSlots)
{
    m_options.max_connections = 9; // 8 full-relay, 1 block-relay
    Start();
    EXPECT_FALSE(m_connman->OpenTestConnection("20.0.0.1:8333", ConnectionType::MANUAL, false));
    EXPECT_FALSE(m_connman->OpenTestConnection("20.0.0.1:8333", ConnectionType::INBOUND, false));
    EXPECT_FALSE(m_connman->OpenTestConnection("20.0.0.1:8333", ConnectionType::PRIVATE_BROADCAST, false));
    EXPECT_TRUE(m_connman->OpenTestConnection("20.0.0.1:8333", ConnectionType::BLOCK_RELAY, false));
    EXPECT_FALSE(m_connman->OpenTestConnection("20.0.0.2:8333", ConnectionType::BLOCK_RELAY, false));
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(m_connman->OpenTestConnection(tfm::format("21.0.0.%d:8333", i), ConnectionType::FEELER, false));
    }
    // All nine slots (the automatic limit capped by the connection limit) are taken.
    EXPECT_FALSE(m_connman->OpenTestConnection("22.0.0.1:8333", ConnectionType::ADDR_FETCH, false));
    EXPECT_EQ(Peers().size(), 9u);
}

// Relies on the order in which peers are listed, which is the order they were added: one anchor,
// eight full-relay peers, then one more block-relay peer that fills that type's target of two.
TEST_F(OutboundTest, AnchorsFirstThenFullRelayThenBlockRelayThenFeelers)
{
    // Comes first because Addr stamps its addresses from this clock, including those written to
    // the anchors file.
    SetMockTime(T0);
    g_reachable_networks.Remove(NET_ONION);
    // The unreachable anchor is dropped without a connect, and never tried again.
    DumpAnchors(m_datadir->NetDir() / "anchors.dat", {Addr("20.0.0.1"), Addr(ONION)});
    std::vector<CAddress> known;
    // Thirty different /16 groups leave plenty to choose from when each peer has to be in a group
    // of its own.
    for (int i = 0; i < 30; ++i) known.push_back(Addr(tfm::format("30.%d.0.1", i)));
    ASSERT_TRUE(m_addrman.Add(known, Source()));
    m_options.outbound_from_addrman = true;
    Start();

    ASSERT_TRUE(Eventually([&] { return Peers().size() == 10; }));
    const std::vector<NodeStatsRecord> peers{Peers()};
    EXPECT_EQ(peers[0].m_connection_type, ConnectionType::BLOCK_RELAY);
    EXPECT_EQ(peers[0].m_addr.FormatAddrPort(), "20.0.0.1:8333");
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(peers[i].m_connection_type, ConnectionType::OUTBOUND_FULL_RELAY) << i;
    EXPECT_EQ(peers[9].m_connection_type, ConnectionType::BLOCK_RELAY);
    EXPECT_TRUE(m_connman->AnchorAddresses().empty());
    // One connection per network group.
    std::set<std::vector<unsigned char>> groups;
    for (const auto& peer : peers) groups.insert(m_netgroupman.ComputeGroupKey(peer.m_addr));
    EXPECT_EQ(groups.size(), 10u);

    // At the targets only a feeler is made, once its timer has run out. It
    // tests new-table addresses: the handshakes (done by the message
    // processor in the node) move the connected ones to the tried table.
    std::this_thread::sleep_for(1500ms);
    // Mocked time stands still, so the real pause only gives the connecting thread several rounds
    // in which to open a peer too many.
    EXPECT_EQ(Peers().size(), 10u);
    for (const auto& peer : peers) m_addrman.Good(peer.m_addr);
    SetMockTime(T0 + 1h);
    ASSERT_TRUE(Eventually([&] { return CountType(ConnectionType::FEELER) == 1; }));
    // Ten peers and one feeler. The unreachable anchor would have made it twelve.
    EXPECT_EQ(m_redirect.Asked().size(), 11u);
}

// The interval runs on the mocked clock: a real pause of 1.5 s brings no second seed node, and a
// jump of 11 s, just past the ten, does.
TEST_F(OutboundTest, SeedNodesAreQueuedTenSecondsApartWhileFewPeers)
{
    SetMockTime(T0);
    m_options.outbound_from_addrman = true;
    m_options.seed_nodes = {"40.0.0.1:8333", "40.0.0.2:8333"};
    Start();
    // An empty address manager: one seed node at once.
    ASSERT_TRUE(Eventually([&] { return CountType(ConnectionType::ADDR_FETCH) == 1; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(CountType(ConnectionType::ADDR_FETCH), 1u);
    SetMockTime(T0 + 11s);
    ASSERT_TRUE(Eventually([&] { return CountType(ConnectionType::ADDR_FETCH) == 2; }));
    // Each seed node was dialled once, so the second fetch was the other node and not the first
    // again.
    EXPECT_EQ(AskedFor(*ResolveService("40.0.0.1", 8333, false)), 1u);
    EXPECT_EQ(AskedFor(*ResolveService("40.0.0.2", 8333, false)), 1u);
}

// Shows that the seeds enter the address manager only after the wait, and that an automatic
// connection follows from them. The added node takes a manual connection and doesn't put an
// address in the store, so a count of 0 means the seeds are still held back.
TEST_F(OutboundTest, FixedSeedsWaitSixtySecondsWhileOtherSourcesExist)
{
    SetMockTime(T0);
    // One IPv4 record: 30.0.0.1 port 8333.
    const SeededParams params{CurrentChainParams(), {0x01, 0x04, 30, 0, 0, 1, 0x20, 0x8D}};
    UseParams(params);
    m_options.outbound_from_addrman = true;
    m_options.added_nodes = {"50.0.0.1"}; // another source of peers: the seeds wait
    Start();
    ASSERT_TRUE(Eventually([&] { return CountType(ConnectionType::MANUAL) == 1; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(m_addrman.Count(), 0u);
    // One second past the 60, counted on the mocked clock from T0.
    SetMockTime(T0 + 61s);
    ASSERT_TRUE(Eventually([&] { return CountType(ConnectionType::OUTBOUND_FULL_RELAY) == 1; }));
    EXPECT_EQ(m_addrman.Count(), 1u);
    EXPECT_EQ(AskedFor(*ResolveService("30.0.0.1", 8333, false)), 1u);
}

TEST_F(OutboundTest, EmptyAddressManagerQueriesEveryDnsSeedThroughTheLookupFunction)
{
    std::vector<CNetAddr> answer;
    // More addresses than are taken from one answer: 40 are offered and 32 end up stored.
    for (int i = 0; i < 40; ++i) answer.push_back(*ResolveHost(tfm::format("90.%d.0.1", i), false));
    std::mutex mutex;
    std::vector<std::string> asked; // guarded by mutex
    g_name_lookup = [&](const std::string& host, bool allow) -> std::vector<CNetAddr> {
        // These are the test's own numeric texts. They are answered before the lock and not
        // recorded, so asked holds only seed queries.
        if (!allow) return SystemResolve(host, false);
        std::lock_guard lock{mutex};
        asked.push_back(host);
        // The queried name has the wanted services in front as a hexadecimal label: 1 + 8 = 9
        // gives x9. The stored entries carry the same 9.
        return host == "x9.seed-a.test" ? answer : std::vector<CNetAddr>{};
    };
    SetMockTime(T0);
    const SeededParams params{CurrentChainParams(), {}, {"seed-a.test", "seed-b.test"}};
    UseParams(params);
    m_options.dns_seed = true;
    Start();
    // Both seeds at once; the silent one becomes an address-fetch destination.
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock{mutex};
        return asked.size() == 2;
    }));
    ASSERT_TRUE(Eventually([&] { return m_addrman.Count() > 0; }));
    // Ends the threads before the entries are read, and before the locals that the lookup function
    // refers to go away.
    Stop();
    EXPECT_EQ(m_addrman.Count(), 32u);
    for (const auto& [entry, position] : m_addrman.ListEntries(/*from_tried=*/false)) {
        EXPECT_EQ(entry.Port(), 18444);
        EXPECT_EQ(entry.m_services, 9u);
        // Entries from DNS are given an age of at least three and less than seven days, and not
        // the current time, since nobody has seen them recently.
        EXPECT_LE(entry.m_time, T0.count() - 3 * 86400);
        EXPECT_GT(entry.m_time, T0.count() - 7 * 86400);
    }
    {
        std::lock_guard lock{mutex};
        // The silent seed was asked under the prefixed name, and only once.
        EXPECT_TRUE(std::ranges::count(asked, "x9.seed-b.test") == 1);
    }
}

// Nine added nodes compete for eight manual slots. They are taken in list order, so the ninth
// stays without a peer and is still listed.
TEST_F(OutboundTest, AddedNodesHoldTheEightManualSlots)
{
    for (int i = 1; i <= 9; ++i) m_options.added_nodes.push_back(tfm::format("50.0.0.%d", i));
    Start();
    ASSERT_TRUE(Eventually([&] { return CountType(ConnectionType::MANUAL) == 8; }));
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(CountType(ConnectionType::MANUAL), 8u);
    const auto rows{m_connman->ListAddedNodes(/*include_connected=*/true)};
    ASSERT_EQ(rows.size(), 9u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_TRUE(rows[i].m_connected) << i;
        EXPECT_FALSE(rows[i].m_inbound) << i;
        // The texts carry no port, so the default of the test network is filled in.
        EXPECT_EQ(rows[i].m_resolved_address.FormatAddrPort(), tfm::format("50.0.0.%d:18444", i + 1));
    }
    EXPECT_FALSE(rows[8].m_connected);
    // Leaving out the connected ones leaves just the ninth.
    EXPECT_EQ(m_connman->ListAddedNodes(/*include_connected=*/false).size(), 1u);
}

// A Tor proxy is set for onion addresses only. Until a handshake over it has succeeded, IPv4 and
// IPv6 are not picked; afterwards they are, and each time with that proxy handed out along with
// the network.
TEST_F(OutboundTest, PrivateBroadcastUsesOnionUntilTorWorksThenClearnetOnlyThroughTor)
{
    g_reachable_networks.Remove(NET_I2P);
    g_reachable_networks.Remove(NET_CJDNS);
    // The proxy's first destination speaks: its "version" earns our "verack".
    FakeSocks5Proxy tor{[](int fd) {
        V1Transport transport{100};
        test::RawPeer peer{fd, transport};
        peer.Send(test::NetMsg(NetMsgType::VERSION, {1, 2, 3}));
        LoopbackServer::DrainUntilClosed(fd);
    }};
    ASSERT_TRUE(SetProxyForNetwork(NET_ONION, tor.AsProxy()));
    ASSERT_TRUE(m_addrman.Add({Addr(ONION), Addr("60.0.0.1")}, Source()));
    m_options.private_broadcast = true;
    Start();

    std::optional<Proxy> proxy;
    // The pick is random among the networks that qualify, so a single onion result would prove
    // little. For onion no proxy is handed out, because that network already has one of its own.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(m_connman->PickPrivateBroadcastNetwork(proxy), NET_ONION);
        EXPECT_FALSE(proxy);
    }
    m_connman->AddPrivateBroadcastToOpen(1);
    ASSERT_TRUE(Eventually([&] { return CountType(ConnectionType::PRIVATE_BROADCAST) == 1; }));
    EXPECT_EQ(tor.Requests(), std::vector<std::string>{std::string{ONION} + ":8333"});
    // The processor must have handled the version message before the clearnet picks are expected.
    ASSERT_TRUE(m_proc.WaitFor([&] { return std::ranges::count(m_proc.types, NetMsgType::VERSION) == 1; }));

    // After the onion peer's handshake IPv4 and IPv6 are picked too, always with the Tor proxy.
    std::set<Network> picked;
    // A clearnet pick without the Tor endpoint returns before it is inserted and so never counts.
    // The wait succeeds only once onion, IPv4 and IPv6 have each come up in an acceptable form.
    ASSERT_TRUE(Eventually([&] {
        const auto net{m_connman->PickPrivateBroadcastNetwork(proxy)};
        if (net == NET_IPV4 || net == NET_IPV6) {
            if (!proxy || proxy->m_endpoint != tor.AsProxy().m_endpoint) return false;
        }
        if (net) picked.insert(*net);
        return picked.size() == 3;
    }));
    m_connman->AddPrivateBroadcastToOpen(1);
    ASSERT_TRUE(Eventually([&] { return CountType(ConnectionType::PRIVATE_BROADCAST) == 2; }));
    // The only onion address known is already connected, so the second request falls to the IPv4
    // one, and the proxy and not the redirect sees it.
    EXPECT_EQ(tor.Requests().back(), "60.0.0.1:8333");
    EXPECT_TRUE(m_redirect.Asked().empty()); // nothing went direct
    EXPECT_EQ(m_connman->PrivateBroadcastToOpen(), 0u);

    // Never without a proxy.
    EXPECT_FALSE(Open(Addr("61.0.0.1"), "", ConnectionType::PRIVATE_BROADCAST));
    EXPECT_TRUE(m_redirect.Asked().empty());
    g_reachable_networks.Remove(NET_ONION);
    // Without the onion network there is nothing left to pick, although IPv4 and IPv6 are still
    // reachable.
    EXPECT_FALSE(m_connman->PickPrivateBroadcastNetwork(proxy));
}

// ---- The seed-node phase and the DNS seeds ----

// Answers every DNS seed with nothing, noting the query on the seed thread.
NameLookupFunction SilentSeeds(std::shared_ptr<SteppedInterrupt> clock)
{
    // The clock is captured by value, so the global lookup function keeps it alive for as long as
    // it is installed.
    return [clock](const std::string& host, bool allow) -> std::vector<CNetAddr> {
        if (!allow) return SystemResolve(host, /*allow_lookup=*/false); // the test's own numeric texts
        clock->Note("lookup " + host);
        return {};
    };
}

TEST_F(OutboundLogTest, SeedNodePhasePollsEveryHalfSecondAndHandsOverOnceThirtySecondsHavePassed)
{
    // The first sleep is recorded and blocks on its own, so 3 steps give 4 events, the last one
    // waiting. At T0 + 30 s one more step leads to a fifth sleep, which shows the limit has to be
    // exceeded and not just met. At T0 + 31 s the next step ends the phase, so the record is five
    // sleeps and then the lookup. The mocked clock and the steps are independent: stepping through
    // a sleep doesn't move the 30 seconds on.
    EXPECT_EXIT(
        {
            StartLogInChild();
            SetMockTime(T0);
            auto clock{std::make_shared<SteppedInterrupt>("dnsseed")};
            g_name_lookup = SilentSeeds(clock);
            m_params.emplace(CurrentChainParams(), std::vector<uint8_t>{}, std::vector<std::string>{"seed-a.test"});
            UseInterrupt(clock, *m_params);
            m_options.dns_seed = true;
            m_options.seed_nodes = {"40.0.0.1:8333"};
            Check(m_connman->Start(m_scheduler, m_options), "start");
            Check(EventuallyLogged("-seednode enabled. Trying the provided seeds for 30 seconds before defaulting to the dnsseeds.\n"),
                  "phase announced");
            clock->Allow(3);
            Check(clock->WaitForEvents(4), "four polls");
            SetMockTime(T0 + 30s); // not yet more than 30 s
            clock->Allow(1);
            Check(clock->WaitForEvents(5), "a fifth poll");
            Check(!Logged("Couldn't connect"), "phase ended at 30 s");
            SetMockTime(T0 + 31s);
            clock->Allow(1);
            Check(EventuallyLogged("0 addresses found from DNS seeds\n"), "DNS seeds queried");
            Check(Logged("Couldn't connect to enough peers via seed nodes. Handing fetch logic to the DNS seeds.\n"),
                  "hand-over line");
            Check(LogPosition("Handing fetch logic") < LogPosition("Loading addresses from DNS seed seed-a.test\n"),
                  "hand-over before the seeds");
            const std::vector<std::string> polls(5, "sleep 500ms");
            std::vector<std::string> expected{polls};
            expected.push_back("lookup x9.seed-a.test");
            Check(clock->Events() == expected, "five half-second polls, then the seed");
            FinishChild();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(OutboundLogTest, TwoReadyFullRelayPeersEndTheSeedNodePhaseAndSkipTheDnsSeeds)
{
    // Peers 0, 1 and 2 are block-relay, full-relay and full-relay. The thread is blocked in its
    // first poll while they are opened. With 0 and 1 marked there are two finished handshakes but
    // one full-relay peer among them, so it polls again. Marking 2 makes two, and the next step
    // ends the phase. The record must then hold the two sleeps and no lookup: the DNS seeds are
    // skipped because of the same peers.
    EXPECT_EXIT(
        {
            StartLogInChild();
            auto clock{std::make_shared<SteppedInterrupt>("dnsseed")};
            g_name_lookup = SilentSeeds(clock);
            m_params.emplace(CurrentChainParams(), std::vector<uint8_t>{}, std::vector<std::string>{"seed-a.test"});
            UseInterrupt(clock, *m_params);
            Check(m_addrman.Add({Addr("30.0.0.1")}, Source()), "a known address");
            m_options.dns_seed = true;
            m_options.seed_nodes = {"40.0.0.1:8333"};
            Check(m_connman->Start(m_scheduler, m_options), "start");
            Check(clock->WaitForEvents(1), "first poll");
            // Only outbound-full-relay peers past their handshake count.
            Check(Open(Addr("50.0.0.1"), "", ConnectionType::BLOCK_RELAY), "block-relay peer");
            Check(Open(Addr("51.0.0.1")), "first full-relay peer");
            Check(Open(Addr("52.0.0.1")), "second full-relay peer");
            MarkHandshakeDone(0);
            MarkHandshakeDone(1);
            clock->Allow(1);
            Check(clock->WaitForEvents(2), "second poll");
            Check(!Logged("P2P peers available"), "one ready full-relay peer is not enough");
            MarkHandshakeDone(2);
            clock->Allow(1);
            Check(EventuallyLogged("Skipping DNS seeds. Enough peers have been found\n"), "DNS seeds skipped");
            Check(LogPosition("P2P peers available. Finished fetching data from seed nodes.\n") <
                      LogPosition("Skipping DNS seeds"),
                  "phase finished first");
            Check(clock->Events() == std::vector<std::string>(2, "sleep 500ms"), "no seed queried");
            FinishChild();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(OutboundLogTest, InterruptDuringTheSeedNodePhaseEndsTheThreadWithoutALine)
{
    // Uses the ordinary interrupt, so RaiseInterrupt has to cut a real half-second sleep short.
    // JoinThreads makes the log final before the lines that must be absent are looked for.
    // looked_up is atomic because it is written on the seed thread. Of the thread's messages only
    // the exit line may follow: an interrupted phase neither hands over to the DNS seeds nor
    // reports that they were skipped.
    EXPECT_EXIT(
        {
            StartLogInChild();
            std::atomic<bool> looked_up{false};
            g_name_lookup = [&](const std::string& host, bool allow) -> std::vector<CNetAddr> {
                if (allow) looked_up = true;
                return allow ? std::vector<CNetAddr>{} : SystemResolve(host, false);
            };
            m_params.emplace(CurrentChainParams(), std::vector<uint8_t>{}, std::vector<std::string>{"seed-a.test"});
            UseParams(*m_params);
            m_options.dns_seed = true;
            m_options.seed_nodes = {"40.0.0.1:8333"};
            Check(m_connman->Start(m_scheduler, m_options), "start");
            Check(EventuallyLogged("-seednode enabled."), "phase announced");
            m_connman->RaiseInterrupt();
            m_connman->JoinThreads();
            Check(Logged("dnsseed thread exit"), "thread ended");
            for (const char* line : {"Couldn't connect to enough peers", "P2P peers available", "Skipping DNS seeds",
                                     "Loading addresses from DNS seed", "addresses found from DNS seeds"}) {
                Check(!Logged(line), line);
            }
            Check(!looked_up, "no seed queried");
            FinishChild();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(OutboundLogTest, SeedsUnderInvalidAreNeitherQueriedNorAnnounced)
{
    // lookups is compared with the whole event record of the seed thread, so a sleep or an
    // additional query fails a case too. The two log lists only need their texts to be present or
    // absent.
    struct Case {
        std::vector<std::string> seeds;
        std::vector<std::string> lookups;
        std::vector<std::string> logged, not_logged;
    };
    // A seed is left out when its last label is invalid, in upper or lower case, with or without a
    // closing dot, and also when it is the whole name.
    const std::vector<Case> cases{
        {{"dummySeed.invalid.", "seed-a.test", "seed-b.INVALID", "invalid"},
         {"lookup x9.seed-a.test"},
         {"Loading addresses from DNS seed seed-a.test\n", "0 addresses found from DNS seeds\n"},
         {"DNS seed dummySeed", "DNS seed seed-b", "DNS seed invalid"}},
        // Nothing to query: the thread ends without a line.
        {{"dummySeed.invalid."}, {}, {}, {"Loading addresses from DNS seed", "addresses found from DNS seeds"}},
        // A name that only ends in the letters is an ordinary one.
        {{"seed.notinvalid"}, {"lookup x9.seed.notinvalid"}, {"Loading addresses from DNS seed seed.notinvalid\n"}, {}},
    };
    for (const Case& c : cases) {
        // Each case needs its own child, because the logger can start only once in a process.
        EXPECT_EXIT(
            {
                StartLogInChild();
                auto clock{std::make_shared<SteppedInterrupt>("dnsseed")};
                g_name_lookup = SilentSeeds(clock);
                m_params.emplace(CurrentChainParams(), std::vector<uint8_t>{}, c.seeds);
                UseInterrupt(clock, *m_params);
                m_options.dns_seed = true;
                Check(m_connman->Start(m_scheduler, m_options), "start");
                Check(EventuallyLogged("dnsseed thread exit"), "thread ended");
                Check(clock->Events() == c.lookups, "only real names queried");
                for (const std::string& line : c.logged) Check(Logged(line), line);
                for (const std::string& line : c.not_logged) Check(!Logged(line), line);
                FinishChild();
            },
            ::testing::ExitedWithCode(0), "")
            << c.seeds.front();
    }
}

// Replays the seed thread for different amounts of known addresses and compares the complete
// sequence of sleeps and lookups. Everything a run changes is created inside the loop, so no case
// sees addresses, peers or steps from another.
TEST_F(OutboundTest, DnsSeedBatchesOfThreeWaitElevenOrThreeHundredSecondsOnceAddressesAreKnown)
{
    const SeededParams params{CurrentChainParams(), {}, {"seed-a.test", "seed-b.test", "seed-c.test", "seed-d.test"}};
    // Takes the list by value and returns the longer one, so long_wait stays as it is when
    // long_batches is built from it.
    const auto repeat{[](std::vector<std::string> events, const std::string& event, size_t n) {
        events.insert(events.end(), n, event);
        return events;
    }};
    const std::vector<std::string> all_at_once(4, "lookup");
    // 300 s, slept at most 11 s at a time.
    const std::vector<std::string> long_wait{repeat(repeat({}, "sleep 11000ms", 27), "sleep 3000ms", 1)};
    // With four seeds: a wait, a batch of three, a second wait, then the one left over. That is 28
    // + 3 + 28 + 1 = 60 events.
    std::vector<std::string> long_batches{repeat(long_wait, "lookup", 3)};
    long_batches.insert(long_batches.end(), long_wait.begin(), long_wait.end());
    long_batches.push_back("lookup");
    struct Case {
        int known;
        bool force;
        int ready_peers;
        std::vector<std::string> events;
    };
    // No known address, or force, means no waiting at all. With 500 addresses offered a batch is
    // preceded by 11 s, with 3000 by 300 s, and two ready peers end the thread after the first
    // slice.
    const std::vector<Case> cases{
        {0, false, 0, all_at_once},
        {500, false, 0, {"sleep 11000ms", "lookup", "lookup", "lookup", "sleep 11000ms", "lookup"}},
        {3000, false, 0, long_batches},
        {3000, true, 0, all_at_once},
        // Enough peers during a wait end the thread.
        {3000, false, 2, {"sleep 11000ms"}},
    };
    for (const Case& c : cases) {
        AddrMan addrman{m_netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
        if (c.known > 0) {
            ASSERT_TRUE(addrman.Add(KnownAddresses(c.known), Source()));
        }
        if (c.known == 3000) {
            // The address manager may drop some of the 3000 when their places collide. At least
            // 1000 must be left, or the case wouldn't test the long wait.
            ASSERT_GE(addrman.Count(), 1000u);
        }
        auto clock{std::make_shared<SteppedInterrupt>("dnsseed")};
        g_name_lookup = [clock](const std::string& host, bool allow) -> std::vector<CNetAddr> {
            if (!allow) return SystemResolve(host, false);
            clock->Note("lookup");
            return {};
        };
        test::EchoProcessor proc;
        CConnman connman{1, 2, addrman, m_netgroupman, params, /*network_active=*/true, clock};
        proc.connman = &connman;
        CConnman::Options options{m_options};
        options.msgproc = &proc;
        options.dns_seed = true;
        options.force_dns_seed = c.force;
        ASSERT_TRUE(connman.Start(m_scheduler, options));
        // No step has been granted yet, so with addresses known the thread can't get beyond its
        // first sleep. The peers are therefore ready before it looks for them.
        for (int i = 0; i < c.ready_peers; ++i) {
            ASSERT_TRUE(connman.OpenPeerConnection(Addr(tfm::format("50.0.%d.1", i)), false, SlotGrant{}, "",
                                                   ConnectionType::OUTBOUND_FULL_RELAY, false));
            proc.Node(static_cast<size_t>(i))->m_handshake_done = true;
        }
        // More than any case uses, the longest having 56 sleeps, so the steps never decide where a
        // sequence ends.
        clock->Allow(1000);
        ASSERT_TRUE(clock->WaitForEvents(c.events.size())) << c.known;
        connman.RaiseInterrupt();
        connman.JoinThreads();
        // Compared only after the join, when nothing more can be recorded; an event beyond the
        // expected ones makes the lists differ.
        EXPECT_EQ(clock->Events(), c.events) << c.known << " " << c.force << " " << c.ready_peers;
    }
}

// ---- Connect mode ----

TEST_F(OutboundTest, ConnectModePausesGrowByHalfASecondPerPassUpToFiveSecondsAndNothingElseRuns)
{
    // Only the connecting thread is stepped, so other threads that try the same destinations leave
    // nothing in the record.
    auto clock{std::make_shared<SteppedInterrupt>("opencon")};
    // Everything automatic mode would use is there: fixed seeds, anchors,
    // known addresses and a seed node.
    m_params.emplace(CurrentChainParams(), std::vector<uint8_t>{0x01, 0x04, 30, 0, 0, 1, 0x20, 0x8D});
    UseInterrupt(clock, *m_params);
    const fs::path anchors{m_datadir->NetDir() / "anchors.dat"};
    DumpAnchors(anchors, {Addr("20.0.0.1")});
    ASSERT_TRUE(m_addrman.Add(KnownAddresses(20), Source()));
    // Counted and not assumed to be 20, since the store may keep fewer than it is offered.
    const size_t known{m_addrman.Count()};
    m_options.seed_nodes = {"40.0.0.1:8333"};
    // Two destinations, told apart by their families; every connect fails.
    m_options.specified_outbound = {"50.0.0.1:8333", "[2001:4860::1]:8333"};
    // Returning no socket makes the attempt fail at once, so the destinations never connect and
    // the loop goes on retrying both. The note turns each attempt into an event in order with the
    // sleeps.
    ReplacedSockets refused{[clock](int family, int, int) -> std::unique_ptr<Sock> {
        clock->Note(family == AF_INET6 ? "B" : "A");
        return nullptr;
    }};
    Start();
    // Half-second sleeps between one connect and the next, over passes 0 to 11:
    // min(pass, 10) after the first destination, one more after the second.
    const std::vector<int> gaps{0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 10, 11};
    // Passes 0 to 9 sleep 2 * pass + 1 times, 100 in total, and passes 10 and 11 sleep 21 times
    // each: 142 sleeps for 24 gaps.
    const size_t sleeps{static_cast<size_t>(std::accumulate(gaps.begin(), gaps.end(), 0))};
    clock->Allow(sleeps);
    // Then the 25th connect, and a sleep that waits for the next step.
    ASSERT_TRUE(clock->WaitForEvents(gaps.size() + 1 + sleeps + 1));
    const std::vector<std::string> events{clock->Events()};
    Stop();
    ASSERT_EQ(events.size(), gaps.size() + 1 + sleeps + 1);
    std::vector<int> seen;
    std::string expected_dest{"A"};
    for (const std::string& event : events) {
        // Each connect opens a new count and each sleep adds to the latest, which turns the record
        // back into a list of gaps. A sleep before the first connect, or two connects to the same
        // destination in a row, fails.
        if (event == "sleep 500ms") {
            ASSERT_FALSE(seen.empty());
            ++seen.back();
            continue;
        }
        ASSERT_EQ(event, expected_dest) << seen.size();
        expected_dest = expected_dest == "A" ? "B" : "A";
        seen.push_back(0);
    }
    seen.pop_back(); // after the last connect: the waiting sleep
    EXPECT_EQ(seen, gaps);
    EXPECT_TRUE(fs::exists(anchors)); // never read
    EXPECT_EQ(m_addrman.Count(), known); // no fixed seeds
    // The replaced factory stands in front of the redirect, so that never sees an attempt.
    EXPECT_TRUE(m_redirect.Asked().empty());
}

// Checks the same pauses against the real clock, with the ordinary interrupt.
TEST_F(OutboundTest, ConnectModeAttemptsAreSpacedAtLeastByTheirPauses)
{
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> attempts; // guarded by mutex
    ReplacedSockets refused{[&](int, int, int) -> std::unique_ptr<Sock> {
        // The thread for added nodes may dial too, and its attempts would make the gaps look
        // shorter.
        if (util::CurrentThreadName() == "opencon") {
            std::lock_guard lock{mutex};
            attempts.push_back(std::chrono::steady_clock::now());
        }
        return nullptr;
    }};
    m_options.specified_outbound = {"50.0.0.1:8333"};
    Start();
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock{mutex};
        return attempts.size() >= 4;
    }));
    Stop();
    // Pass k pauses k times after the destination and once more at its end.
    for (size_t k = 1; k < 4; ++k) EXPECT_GE(attempts[k] - attempts[k - 1], k * 500ms) << k;
}

TEST_F(OutboundTest, ConnectModeTakesNoOutboundSlotAndRetriesPlainOnEachPass)
{
    // "addcon" also runs retries: held in its first sleep, it leaves them to the connect loop.
    auto clock{std::make_shared<SteppedInterrupt>("-", std::set<std::string>{"addcon"})};
    UseInterrupt(clock);
    const MessageStartChars magic{CurrentChainParams().MessageStart()};
    MultiServer plain_only{[&](int fd, size_t) {
        MessageStartChars head{};
        // MSG_PEEK leaves the four bytes in the stream for whoever reads next, and MSG_WAITALL
        // waits for all of them. The network's message start means a plain connection, which is
        // then kept open; fewer than four bytes means the other side has already gone.
        if (recv(fd, head.data(), head.size(), MSG_PEEK | MSG_WAITALL) != 4 || head == magic) {
            LoopbackServer::DrainUntilClosed(fd);
            return;
        }
        // An encrypted attempt: hung up on without a byte.
        clock->WaitForHeldSleep();
        LoopbackServer::ReadExactly(fd, 64);
        shutdown(fd, SHUT_RDWR);
    }};
    // Takes over from the fixture's redirect, so connects now reach the server that accepts plain
    // connections only.
    RedirectedConnects redirect{plain_only.port};
    // Offering the encrypted transport makes the first attempt to each destination an encrypted
    // one, and so creates something to retry.
    m_options.local_services = static_cast<ServiceFlags>(NODE_NETWORK | NODE_P2P_V2);
    m_options.specified_outbound = {"50.0.0.1:8333", "51.0.0.1:8333", "52.0.0.1:8333"};
    Start();
    ASSERT_TRUE(Eventually([&] {
        const auto peers{Peers()};
        // A peer might be listed briefly while its encrypted attempt is still under way, so the
        // wait asks for three manual peers that all use the plain transport.
        return peers.size() == 3 && std::ranges::all_of(peers, [](const NodeStatsRecord& peer) {
                   return peer.m_connection_type == ConnectionType::MANUAL &&
                          peer.m_transport_type == TransportProtocolType::V1;
               });
    }));
    std::set<std::string> names;
    for (const auto& peer : Peers()) names.insert(peer.m_peer_name);
    EXPECT_EQ(names, (std::set<std::string>{"50.0.0.1:8333", "51.0.0.1:8333", "52.0.0.1:8333"}));
    // Every automatic slot is still free.
    for (int i = 0; i < 11; ++i) {
        EXPECT_TRUE(m_connman->OpenTestConnection(tfm::format("60.0.0.%d:8333", i), ConnectionType::FEELER, false)) << i;
    }
    EXPECT_FALSE(m_connman->OpenTestConnection("61.0.0.1:8333", ConnectionType::FEELER, false));
    // The server's handlers drain until the manager closes its sockets, so it is stopped while the
    // local server and redirect still exist.
    Stop();
}

// ---- Network-specific extra peers ----

TEST_F(OutboundTest, UnderservedNetworkIsReachableKnownAndWithoutFullRelayOrManualPeers)
{
    constexpr const char* V6A{"2001:4860::1"};
    constexpr const char* V6B{"2a00:1450::1"};
    FakeSocks5Proxy tor;
    struct Peer {
        const char* host;
        ConnectionType type;
    };
    // picked is the exact set that repeated draws must produce; an empty one means no network may
    // come out.
    struct Case {
        std::vector<Network> unreachable;
        std::vector<Peer> peers;
        std::vector<const char*> known;
        std::set<Network> picked;
    };
    const std::vector<Case> cases{
        {{}, {}, {}, {}},
        {{}, {}, {"30.0.0.1"}, {NET_IPV4}},
        // Several qualify: each comes out in turn.
        {{}, {}, {"30.0.0.1", V6A, ONION}, {NET_IPV4, NET_IPV6, NET_ONION}},
        {{NET_IPV6}, {}, {"30.0.0.1", V6A}, {NET_IPV4}},
        {{}, {{"31.0.0.1", ConnectionType::OUTBOUND_FULL_RELAY}}, {"30.0.0.1", V6A}, {NET_IPV6}},
        {{}, {{"31.0.0.1", ConnectionType::MANUAL}}, {"30.0.0.1"}, {}},
        // Block-relay-only peers and feelers leave a network underserved.
        {{}, {{"31.0.0.1", ConnectionType::BLOCK_RELAY}, {"32.0.0.1", ConnectionType::FEELER}}, {"30.0.0.1"}, {NET_IPV4}},
        {{}, {{ONION, ConnectionType::MANUAL}, {V6B, ConnectionType::OUTBOUND_FULL_RELAY}}, {ONION, V6A, "30.0.0.1"}, {NET_IPV4}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        // The reset also clears the proxies, so the onion proxy is set again after it, and the
        // networks of this case are removed only then.
        ResetNetworkState();
        ASSERT_TRUE(SetProxyForNetwork(NET_ONION, tor.AsProxy()));
        for (const Network net : c.unreachable) g_reachable_networks.Remove(net);
        AddrMan addrman{m_netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
        test::EchoProcessor proc;
        CConnman connman{1, 2, addrman, m_netgroupman, CurrentChainParams()};
        proc.connman = &connman;
        CConnman::Options options{m_options};
        options.msgproc = &proc;
        ASSERT_TRUE(connman.Start(m_scheduler, options));
        for (const Peer& peer : c.peers) {
            ASSERT_TRUE(connman.OpenPeerConnection(Addr(peer.host), false, SlotGrant{}, "", peer.type, false)) << i << peer.host;
        }
        // Added after the peers are open, so a peer's own address is not what makes its network
        // count as known.
        std::vector<CAddress> known;
        for (const char* host : c.known) known.push_back(Addr(host));
        if (!known.empty()) {
            ASSERT_TRUE(addrman.Add(known, Source()));
        }
        std::set<Network> picked;
        // One of the qualifying networks is drawn at random. With three of them, the chance that
        // 100 draws miss one is negligible, and a network that shouldn't qualify would very likely
        // turn up.
        for (int n = 0; n < 100; ++n) {
            if (const auto net{connman.PickUnderservedNetwork()}) picked.insert(*net);
        }
        EXPECT_EQ(picked, c.picked) << i;
    }
}

// Once both targets are met, with 8 full-relay and 2 block-relay peers, all on IPv4, IPv6
// addresses become known. One more full-relay peer is expected for that network, but not before
// its timer has run out.
TEST_F(OutboundTest, UnderservedNetworkGetsAFullRelayPeerAtTheTargetOncePastItsTimer)
{
    SetMockTime(T0);
    ASSERT_TRUE(m_addrman.Add(KnownAddresses(30), Source()));
    m_options.outbound_from_addrman = true;
    Start();
    ASSERT_TRUE(Eventually([&] {
        return CountType(ConnectionType::OUTBOUND_FULL_RELAY) == 8 && CountType(ConnectionType::BLOCK_RELAY) == 2;
    }));
    // IPv6 addresses in the tried table, where feelers do not look.
    const std::vector<CAddress> v6{Addr("2001:4860::1"), Addr("2a00:1450::1")};
    // Added only after the targets are met; earlier, one of the first ten peers could have been an
    // IPv6 one and the network wouldn't be underserved.
    ASSERT_TRUE(m_addrman.Add(v6, Source()));
    for (const CAddress& addr : v6) ASSERT_TRUE(m_addrman.Good(addr));
    const auto on_ipv6{[&] {
        const auto peers{Peers()};
        return std::ranges::count_if(peers, [](const NodeStatsRecord& peer) { return peer.m_addr.IsIPv6(); });
    }};
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(on_ipv6(), 0); // the timer has not run out
    SetMockTime(T0 + 1h);
    // The feeler timer has run out too, and a feeler comes first; it holds
    // the last automatic slot until it goes, as feelers do after the handshake.
    ASSERT_TRUE(Eventually([&] { return CountType(ConnectionType::FEELER) == 1; }));
    for (const auto& peer : Peers()) {
        // The 8 + 2 peers and the feeler fill all 11 automatic slots. Disconnecting the feeler
        // frees the one that the additional peer needs.
        if (peer.m_connection_type == ConnectionType::FEELER) m_connman->DisconnectNode(peer.m_peer_id);
    }
    ASSERT_TRUE(Eventually([&] { return on_ipv6() == 1; }));
    // One above the usual target of eight: the additional peer doesn't replace another.
    EXPECT_EQ(CountType(ConnectionType::OUTBOUND_FULL_RELAY), 9u);
    const auto peers{Peers()};
    const auto v6_peer{std::ranges::find_if(peers, [](const NodeStatsRecord& peer) { return peer.m_addr.IsIPv6(); })};
    EXPECT_EQ(v6_peer->m_connection_type, ConnectionType::OUTBOUND_FULL_RELAY);
}

// ---- Anchors across a restart ----

TEST_F(OutboundLogTest, AnchorsOutliveACleanRestartAndAreTriedFirstOnceEach)
{
    EXPECT_EXIT(
        {
            StartLogInChild();
            SetMockTime(T0);
            const fs::path anchors{m_datadir->NetDir() / "anchors.dat"};
            const fs::path kept{m_datadir->NetDir() / "anchors.kept"};
            m_options.outbound_from_addrman = true;
            Check(m_connman->Start(m_scheduler, m_options), "first start");
            for (const char* host : {"20.0.0.1", "21.0.0.1", "22.0.0.1"}) {
                Check(Open(Addr(host), "", ConnectionType::BLOCK_RELAY), host);
            }
            Check(Open(Addr("23.0.0.1")), "full-relay peer");
            Stop();
            Check(fs::exists(anchors), "anchors written");
            fs::copy_file(anchors, kept);
            fs::remove(anchors);
            m_connman->StopNodes();
            m_connman.reset(); // stops once more
            Check(!fs::exists(anchors), "anchors written once");
            fs::copy_file(kept, anchors);
            Check(ReadAnchors(kept) == std::vector<CAddress>{Addr("20.0.0.1"), Addr("21.0.0.1")},
                  "the first two block-relay-only peers");

            const size_t asked_before{m_redirect.Asked().size()};
            m_connman = std::make_unique<CConnman>(1, 2, m_addrman, m_netgroupman, CurrentChainParams());
            m_proc.connman = m_connman.get();
            Check(m_connman->Start(m_scheduler, m_options), "second start");
            Check(Logged("2 block-relay-only anchors will be tried for connections.\n"), "anchors read");
            Check(!fs::exists(anchors), "anchors file removed");
            Check(Eventually([&] { return CountType(ConnectionType::BLOCK_RELAY) == 2; }), "anchors connected");
            const auto peers{Peers()};
            Check(peers.size() == 2 && peers[0].m_addr.FormatAddrPort() == "21.0.0.1:8333" &&
                      peers[1].m_addr.FormatAddrPort() == "20.0.0.1:8333",
                  "the last anchor first, then the other");
            Check(Logged("Trying to make an anchor connection to 21.0.0.1:8333\n") &&
                      LogPosition("anchor connection to 21.0.0.1:8333") < LogPosition("anchor connection to 20.0.0.1:8333"),
                  "anchor lines");
            // Gone again, they are not tried a second time.
            for (const auto& peer : peers) m_connman->DisconnectNode(static_cast<const CNetAddr&>(peer.m_addr));
            Check(Eventually([&] { return Peers().empty(); }), "anchors disconnected");
            std::this_thread::sleep_for(1500ms);
            Check(m_redirect.Asked().size() == asked_before + 2, "each anchor dialled once");
            Check(m_connman->AnchorAddresses().empty(), "anchors used up");
            FinishChild();
        },
        ::testing::ExitedWithCode(0), "");
}
} // namespace

namespace {
// A manager that is never started, for its lists and caches.
struct Idle {
    // Options are applied without Start, so there are no threads and no sockets. The body runs
    // after all members are built, so the pointers it hands over are valid.
    Idle()
    {
        CConnman::Options options;
        options.msgproc = &proc;
        options.ban_manager = banman.get();
        connman.ApplyOptions(options);
    }
    struct Regtest {
        Regtest() { SelectChainParams(ChainKind::REGTEST); }
    } regtest; // first: the members below read the selected network
    test::EchoProcessor proc;
    test::TempDataDir datadir;
    std::unique_ptr<BanMan> banman{std::make_unique<BanMan>(datadir.NetDir() / "banlist", nullptr, 86400)};
    const NetGroupManager netgroupman{NetGroupManager::WithoutAsmap()};
    AddrMan addrman{netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    // Declared last: what it refers to is built before it and destroyed after it.
    CConnman connman{1, 2, addrman, netgroupman, CurrentChainParams()};
};
} // namespace

TEST(AddedNodesTest, DuplicatesByTextOrNumericServiceAreRefused)
{
    Idle idle;
    CConnman& connman{idle.connman};
    struct Case {
        const char* text;
        bool inserted;
    };
    for (const Case& c : {Case{"10.0.0.5", true}, Case{"10.0.0.5:18444", false}, Case{"10.0.0.5:1234", true},
                          Case{"node.test", true}, Case{"node.test", false}, Case{"other.test", true}}) {
        EXPECT_EQ(connman.InsertAddedNode({c.text, false}), c.inserted) << c.text;
    }
    EXPECT_FALSE(connman.EraseAddedNode("10.0.0.5:18444")); // texts compare exactly
    EXPECT_TRUE(connman.EraseAddedNode("10.0.0.5"));
    EXPECT_FALSE(connman.EraseAddedNode("10.0.0.5"));
    const auto rows{connman.ListAddedNodes(/*include_connected=*/true)};
    // Four of the six were inserted and one has been erased. The rest keep their order, so the
    // entry with port 1234 is now first.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].m_params.m_added_node, "10.0.0.5:1234");
    EXPECT_FALSE(rows[0].m_connected);
    // A resolved address is filled in only for a connected node, so here it stays invalid.
    EXPECT_FALSE(rows[0].m_resolved_address.IsValidAddress());

    // I2P has no ports.
    EXPECT_EQ(connman.DefaultPortFor("eaqseizeeutcokbjfivsyljof4ydcmrtgq2tmnzyhe5dwpb5hy7q.b32.i2p"), 0);
    EXPECT_EQ(connman.DefaultPortFor("10.0.0.5"), 18444);
}

TEST(AddedNodesTest, AutomaticConnectionsAvoidAddedNodesOnlyUpToTwentyThree)
{
    Idle idle;
    CConnman& connman{idle.connman};
    const CAddress target{Addr("10.0.0.1", 8333)};
    ASSERT_TRUE(connman.InsertAddedNode({"10.0.0.1:8333", false}));
    EXPECT_TRUE(connman.IsAddedNodeAddress(target));
    // Adds 22 entries to the first, which makes 23.
    for (int i = 2; i <= 23; ++i) ASSERT_TRUE(connman.InsertAddedNode({tfm::format("10.0.1.%d", i), false}));
    EXPECT_TRUE(connman.IsAddedNodeAddress(target)); // 23 entries
    ASSERT_TRUE(connman.InsertAddedNode({"10.0.2.1", false}));
    // The target is still on the list; with 24 entries the check no longer looks for it and
    // answers false.
    EXPECT_FALSE(connman.IsAddedNodeAddress(target)); // 24 entries
}

TEST(SeedsTest, BuiltInRecordsDecodeWithAgeAndServices)
{
    SetMockTime(T0);
    const std::vector<CAddress> seeds{ConvertSeeds({0x01, 0x04, 0x0A, 0x00, 0x00, 0x01, 0x1F, 0x90, // 10.0.0.1:8080
                                                    0x09, 0x04, 1, 2, 3, 4, 0x00, 0x01})};             // unknown network
    // A record of an unknown network still yields an entry, if an invalid one, so that decoding
    // can go on with the record after it.
    ASSERT_EQ(seeds.size(), 2u);
    EXPECT_EQ(seeds[0].FormatAddrPort(), "10.0.0.1:8080");
    EXPECT_EQ(seeds[0].m_services, 9u);
    // Built-in seeds are made to look between 7 and 14 days old, so older than those from DNS.
    EXPECT_LE(seeds[0].m_time, T0.count() - 7 * 86400);
    EXPECT_GT(seeds[0].m_time, T0.count() - 14 * 86400);
    EXPECT_FALSE(seeds[1].IsValidAddress());
    // The record announces four address bytes and only two follow.
    EXPECT_ANY_THROW(ConvertSeeds({0x01, 0x04, 0x0A, 0x00}));
    // There is no fixture here to undo the mocked time for the tests that run later.
    SetMockTime(0s);
}

TEST(AddressSamplingTest, AnswersAreCachedPerNetworkKeyAndNeverBanned)
{
    SetMockTime(T0);
    Idle idle;
    std::vector<CAddress> known;
    for (int i = 0; i < 20; ++i) known.push_back(Addr(tfm::format("70.%d.0.1", i)));
    ASSERT_TRUE(idle.addrman.Add(known, Source()));
    // The ban is given 30 days because the clock moves on by 27 h below, which would outlast the
    // ban manager's default of 86400 s, or 24 h. The counts at the end rely on it still holding.
    idle.banman->BanAddress(*ResolveHost("70.0.0.1", false), 30 * 86400);
    idle.banman->DiscourageAddress(*ResolveHost("70.1.0.1", false));
    const auto listed{[](const std::vector<CAddress>& addrs, const std::string& text) {
        return std::ranges::any_of(addrs, [&](const CAddress& a) { return a.FormatAddr() == text; });
    }};
    // The later sizes are worked out from the real count, in case the store kept fewer than 20.
    const size_t stored{idle.addrman.Count()};
    const std::vector<CAddress> all{idle.connman.SampleKnownAddresses(0, 0, std::nullopt)};
    // Zero for both limits means no limit, so only the banned and the discouraged address are
    // missing.
    EXPECT_EQ(all.size(), stored - 2);
    EXPECT_FALSE(listed(all, "70.0.0.1"));
    EXPECT_FALSE(listed(all, "70.1.0.1"));

    // a and b share a network key although their addresses differ, and c has another key. The
    // nodes have no socket; they only serve to look up cached answers.
    const CNode a{0, nullptr, Addr("8.8.8.8"), 0, 0, CService{}, "", ConnectionType::INBOUND, false, /*net_key=*/42, CNodeOptions{}};
    const CNode b{1, nullptr, Addr("9.9.9.9"), 0, 0, CService{}, "", ConnectionType::INBOUND, false, /*net_key=*/42, CNodeOptions{}};
    const CNode c{2, nullptr, Addr("7.7.7.1"), 0, 0, CService{}, "", ConnectionType::INBOUND, false, /*net_key=*/43, CNodeOptions{}};
    const std::vector<CAddress> first{idle.connman.CachedAddressResponse(a, 5, 100)};
    EXPECT_FALSE(first.empty());
    EXPECT_LE(first.size(), 5u); // banned ones are taken out after sampling
    // Added after the first answer was cached, so its presence tells a fresh answer from a cached
    // one.
    ASSERT_TRUE(idle.addrman.Add({Addr("80.0.0.1")}, Source()));
    // The same key gets the same answer whatever it asks, until the entry expires.
    EXPECT_EQ(idle.connman.CachedAddressResponse(b, 1000, 100), first);
    // One address more than before and still two left out: with 20 stored at first, 21 - 2 = 19.
    EXPECT_EQ(idle.connman.CachedAddressResponse(c, 1000, 100).size(), stored - 1); // a new key refills at once
    SetMockTime(T0 + 21h);
    // An entry lasts at least 21 h and at most 27 h, so the test looks at the lower end, where it
    // must still be there, and just past the upper one, where it must have been replaced.
    EXPECT_EQ(idle.connman.CachedAddressResponse(a, 1000, 100), first);
    SetMockTime(T0 + 27h + 1s);
    EXPECT_EQ(idle.connman.CachedAddressResponse(a, 1000, 100).size(), stored - 1);

    // All known addresses are IPv4, so a ban on that whole range leaves nothing to return.
    idle.banman->BanSubnet(ParseSubNet("0.0.0.0/0"));
    EXPECT_TRUE(idle.connman.SampleKnownAddresses(0, 0, std::nullopt).empty());
    SetMockTime(0s);
}
