/*
 * Drives a node's peer message handling over real connections and checks what comes back: replies,
 * disconnects, discouraged addresses and per-peer statistics. Most tests speak raw wire messages
 * through a test peer that the fixture attaches as an inbound connection; the last fixture links
 * two complete nodes instead. Helpers build version, inventory, locator and header messages of
 * chosen sizes, so limits can be hit exactly. The clock is mocked and moves only when a test sets
 * it, which makes timeouts and timestamps exact. Peer ids count from 0 in connection order, so the
 * order of connecting decides which id a test queries.
 */
#include <net_processing.h>

#include <chain.h>
#include <common/args.h>
#include <netmessagemaker.h>
#include <node/peerman_args.h>
#include <pow.h>
#include <random/random.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/mining.h>
#include <test/util/net_peer.h>
#include <test/util/peerman_node.h>
#include <test/util/raw_peer_wait.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using test::Eventually;
using test::NetMsg;
using test::PeerNode;
using test::Payload;
using test::V1TestPeer;

namespace {

// Sent by the raw peers and also expected from the node, so the same constant is used on both
// sides of the comparisons.
constexpr ServiceFlags FULL_SERVICES{static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS)};

CService Routable(uint8_t last = 4) { return *ResolveService(tfm::format("1.2.3.%d", last), 8333, false); }

/** The mandatory fields of a "version" (46 bytes), then the optional ones when full. */
CSerializedNetMsg VersionMsg(int32_t version, bool full = true, uint64_t nonce = 0x1234, bool relay = true)
{
    // 26 zero bytes stand for one address entry: 8 of services, 16 of address, 2 of port. With 4
    // bytes of version, 8 of services and 8 of time in front, the short form comes to 46.
    const std::array<uint8_t, 26> addr{};
    CSerializedNetMsg msg{MakeSerializedNetMsg(NetMsgType::VERSION, version, uint64_t{FULL_SERVICES},
                                               NodeClock::Current(), addr)};
    if (full) {
        // Writing starts at the current end of the buffer, so the optional fields are appended.
        // They add 26 + 8 + 8 + 4 + 1 = 47 bytes, the user agent being a length byte and 7
        // characters, for 93 in total.
        ByteVectorWriter{msg.m_bytes, msg.m_bytes.size(), addr, nonce, std::string{"/raw:1/"}, int32_t{0},
                         uint8_t{relay}};
    }
    return msg;
}

/** The entries of the next message of type (an "inv", "getdata" or "notfound"); none when it never comes. */
std::optional<std::vector<CInv>> ReceiveInvs(V1TestPeer& peer, const std::string& type)
{
    const auto msg{peer.ReceiveType(type)};
    // A missing message gives nullopt, which stays distinct from a message that holds an empty
    // list.
    if (!msg) return std::nullopt;
    return test::ReadInvs(*msg);
}

// Headers of a regtest chain on top of prev (not submitted anywhere).
std::vector<CBlockHeader> HeaderChain(const CChainParams& params, const CBlockIndex& prev, int count)
{
    std::vector<CBlockHeader> headers;
    uint256 hash{prev.GetBlockHash()};
    uint32_t time{static_cast<uint32_t>(prev.GetBlockTime())};
    for (int i = 0; i < count; ++i) {
        CBlockHeader header;
        header.nVersion = 4;
        header.hashPrevBlock = hash;
        // Advances the running time and stores it, so header i is (i + 1) * 600 seconds after
        // prev.
        header.nTime = time += 600;
        header.nBits = prev.nBits;
        // Solving changes the nonce and so the hash; it has to come after the other fields are set
        // and before the hash is taken as the next header's parent.
        test::SolveHeader(header, params.GetConsensus());
        hash = header.BlockHash();
        headers.push_back(header);
    }
    return headers;
}

// Makes n distinct hashes by writing the index into the first three bytes, low byte first: entry
// 50000 (0xC350) starts 50 C3 00. That keeps them unique up to 2^24 entries. The fixed last byte
// keeps entry 0 from being the null hash.
std::vector<CInv> Invs(uint32_t type, size_t n)
{
    std::vector<CInv> invs;
    for (size_t i = 0; i < n; ++i) {
        uint256 hash;
        hash.data()[0] = static_cast<uint8_t>(i);
        hash.data()[1] = static_cast<uint8_t>(i >> 8);
        hash.data()[2] = static_cast<uint8_t>(i >> 16);
        hash.data()[31] = 0xEE;
        invs.emplace_back(type, hash);
    }
    return invs;
}

// Works for getheaders and getblocks alike, since both carry a version, a list of hashes and a
// stop hash. The n hashes are null, because the callers care about the count and not about a
// match; a null stop hash means no stop.
CSerializedNetMsg Locator(const std::string& type, size_t n)
{
    return MakeSerializedNetMsg(type, int32_t{PROTOCOL_VERSION}, std::vector<uint256>(n), uint256{});
}

// One node and raw test peers, at a mock time a little after the regtest
// genesis block so that mined blocks are recent.
class PeerManagerRawTest : public test::PeerNodeTest
{
protected:
    void SetUp() override
    {
        MakeNode("peerman_raw");
        ASSERT_TRUE(node->Start());
    }

    std::unique_ptr<V1TestPeer> Connect(const CService& addr = Routable(),
                                      NetPermissionFlags permissions = NetPermissionFlags::None)
    {
        return std::make_unique<V1TestPeer>(node->AddInbound(addr, permissions));
    }

    bool Discouraged(const CService& addr) { return node->banman->IsAddressDiscouraged(addr); }

    const CBlockIndex& Genesis() { return *node->chain.Lookup(node->chain.Params().GenesisBlock().BlockHash()); }
};

} // namespace

// An option that was not given must leave the struct's default alone, while one that was given
// must override it, with numbers clamped to the range of the field.
TEST(PeerManagerOptionsTest, ReadFromArgsOnlyWhenSet)
{
    PeerManagerOptions untouched;
    node::ApplyArgsManOptions(ArgsManager{}, untouched);
    EXPECT_FALSE(untouched.blocks_only_mode);
    EXPECT_EQ(untouched.extra_txs_for_reconstruction, 100u);
    EXPECT_EQ(untouched.headers_per_message, 2000);

    struct Case {
        std::string extra;
        uint32_t expected;
    };
    // Covers both ends of the clamp: -5 is raised to 0, 7 passes through, and 99999999999 is cut
    // to 2^32 - 1 = 4294967295.
    for (const Case& c : {Case{"-5", 0}, Case{"7", 7}, Case{"99999999999", 4294967295u}}) {
        ArgsManager args;
        for (const char* name : {"-blockreconstructionextratxn=<n>", "-blocksonly", "-capturemessages"}) {
            args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        }
        ASSERT_EQ(ParseWords(args, {"-blockreconstructionextratxn=" + c.extra, "-blocksonly", "-capturemessages=0"}),
                  "");
        PeerManagerOptions opts;
        // Set to true first, so that the false checked below can only come from
        // "-capturemessages=0".
        opts.record_messages = true;
        node::ApplyArgsManOptions(args, opts);
        EXPECT_EQ(opts.extra_txs_for_reconstruction, c.expected) << c.extra;
        EXPECT_TRUE(opts.blocks_only_mode);
        EXPECT_FALSE(opts.record_messages);
    }
}

// Compares the node's version message byte for byte, which works because the mocked clock stands
// still between the node's sending and the test's own encoding of the time field.
TEST_F(PeerManagerRawTest, SendsVersionWithByteExactFieldsThenFeaturesAndVerack)
{
    auto peer{Connect(Routable())};
    ASSERT_TRUE(peer->Send(VersionMsg(PROTOCOL_VERSION)));
    const auto version{peer->Receive()};
    ASSERT_TRUE(version && version->m_msg_type == NetMsgType::VERSION);
    std::vector<unsigned char> expected;
    // An IPv4 address travels in its IPv6-mapped form: ten zero bytes, ff ff, then the four octets
    // 1.2.3.4.
    const std::array<uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
    // The port is in network byte order, high byte first, unlike the little-endian integers around
    // it.
    const std::array<uint8_t, 2> port_be{0x20, 0x8d}; // 8333
    // 16 address bytes and 2 port bytes. The services in front of them are written separately,
    // which completes the 26-byte entry.
    const std::array<uint8_t, 18> empty_addr{};
    ByteVectorWriter{expected, 0, int32_t{70016}, uint64_t{FULL_SERVICES}, NodeClock::Current(), uint64_t{0}, mapped,
                     port_be, uint64_t{FULL_SERVICES}, empty_addr, uint64_t{0}, g_user_agent, int32_t{0}, uint8_t{1}};
    std::vector<unsigned char> got{Payload(*version)};
    ASSERT_EQ(got.size(), expected.size());
    // The nonce starts at 4 + 8 + 8 + 26 + 26 = 72 and is 8 bytes long. It is zeroed to match the
    // zero written in the expected bytes; the size check above guarantees that the range exists.
    std::fill(got.begin() + 72, got.begin() + 80, 0); // the nonce is the connection's own
    EXPECT_EQ(got, expected);

    std::vector<std::string> seen;
    ASSERT_TRUE(peer->ReceiveType(NetMsgType::VERACK, &seen));
    // The list holds what arrived up to and including the verack. The version was already taken by
    // the Receive() above, so it does not appear here.
    EXPECT_EQ(seen, (std::vector<std::string>{"wtxidrelay", "sendaddrv2", "verack"}));
    ASSERT_TRUE(peer->Send(NetMsg(NetMsgType::VERACK)));
    const auto sendcmpct{peer->ReceiveType(NetMsgType::SENDCMPCT)};
    ASSERT_TRUE(sendcmpct);
    // One byte 0 for no high-bandwidth mode, then the compact block version 2 as a 64-bit
    // little-endian number: 9 bytes.
    EXPECT_EQ(Payload(*sendcmpct), (std::vector<unsigned char>{0, 2, 0, 0, 0, 0, 0, 0, 0}));

    PeerStateStats stats;
    ASSERT_TRUE(node->peerman->FillPeerStats(0, stats));
    EXPECT_EQ(stats.start_height, 0);
    EXPECT_EQ(stats.their_services, FULL_SERVICES);
    EXPECT_TRUE(stats.relay_txs);
    EXPECT_FALSE(node->peerman->FillPeerStats(99, stats));
}

// Shows the version numbers at which the reply changes: 31799 is refused and 31800 accepted, 70012
// still gets an alert and 70015 does not, and the two feature messages appear only for the current
// version.
TEST_F(PeerManagerRawTest, VersionVariantsDecideTheReply)
{
    struct Case {
        std::string name;
        CSerializedNetMsg msg;
        bool accepted;
        // Despite the name, the verack itself is the last entry, because ReceiveType records the
        // message it was waiting for too.
        std::vector<std::string> before_verack;
        bool alert;
    };
    std::vector<Case> cases;
    cases.push_back({"46 bytes", VersionMsg(PROTOCOL_VERSION, false), true, {"version", "wtxidrelay", "sendaddrv2", "verack"}, false});
    cases.push_back({"31799", VersionMsg(31799), false, {}, false});
    cases.push_back({"31800", VersionMsg(31800), true, {"version", "verack"}, true});
    cases.push_back({"70012", VersionMsg(70012), true, {"version", "verack"}, true});
    cases.push_back({"70015", VersionMsg(70015), true, {"version", "verack"}, false});
    uint8_t n{10};
    std::vector<std::unique_ptr<V1TestPeer>> peers; // kept open for the statistics below
    for (Case& c : cases) {
        // The reference is valid only within this pass, since the next emplace_back may move the
        // vector's elements.
        auto& peer{peers.emplace_back(Connect(Routable(n++)))};
        ASSERT_TRUE(peer->Send(std::move(c.msg)));
        if (!c.accepted) {
            EXPECT_TRUE(peer->Closed()) << c.name;
            continue;
        }
        std::vector<std::string> seen;
        ASSERT_TRUE(peer->ReceiveType(NetMsgType::VERACK, &seen)) << c.name;
        EXPECT_EQ(seen, c.before_verack) << c.name;
        if (c.alert) {
            // Receive() takes the very next message, so this also checks that the alert directly
            // follows the verack.
            const auto alert{peer->Receive()};
            ASSERT_TRUE(alert) << c.name;
            EXPECT_EQ(alert->m_msg_type, "alert");
            const std::vector<unsigned char> payload{Payload(*alert)};
            // Two length-prefixed byte strings: 1 + 96 + 1 + 70 = 168. The first prefix is at
            // offset 0 and the second at 1 + 96 = 97.
            ASSERT_EQ(payload.size(), 168u);
            EXPECT_EQ(payload[0], 96);
            EXPECT_EQ(payload[97], 70);
        }
        ASSERT_TRUE(peer->Send(NetMsg(NetMsgType::VERACK)));
        EXPECT_TRUE(peer->Alive()) << c.name;
    }
    // A 46-byte version leaves the defaults: height -1 and relay on.
    PeerStateStats stats;
    // Id 0 is the "46 bytes" case because it connected first. The lookup needs that peer to be
    // still connected.
    ASSERT_TRUE(node->peerman->FillPeerStats(0, stats));
    EXPECT_EQ(stats.start_height, -1);
    EXPECT_TRUE(stats.relay_txs);
}

// Messages at the wrong stage and unknown types have to be ignored without cost to the peer: the
// connection survives and the address is not discouraged.
TEST_F(PeerManagerRawTest, MessagesBeforeTheHandshakeAreIgnoredAndUnknownOnesToo)
{
    auto peer{Connect()};
    ASSERT_TRUE(peer->Send(Locator(NetMsgType::GETHEADERS, 1)));
    ASSERT_TRUE(peer->Send(VersionMsg(PROTOCOL_VERSION)));
    ASSERT_TRUE(peer->Send(Locator(NetMsgType::GETHEADERS, 1))); // before verack: ignored
    std::vector<std::string> seen;
    ASSERT_TRUE(peer->ReceiveType(NetMsgType::VERACK, &seen));
    ASSERT_TRUE(peer->Send(NetMsg(NetMsgType::VERACK)));
    ASSERT_TRUE(peer->Send(NetMsg("alert", {1, 2, 3})));
    ASSERT_TRUE(peer->Send(NetMsg("bogus")));
    ASSERT_TRUE(peer->Alive());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "headers"), 0);
    EXPECT_FALSE(Discouraged(Routable()));
}

TEST_F(PeerManagerRawTest, ConnectionToItselfIsDropped)
{
    // Both ends of the connection go once the node sees its own nonce come back.
    ASSERT_TRUE(node->ConnectTo(*node));
    EXPECT_TRUE(Eventually([&] { return node->connman->CountNodes(PeerDirection::Both) == 0; }));
}

// Both feature messages belong between version and verack. Sent later they end the connection, but
// without marking the address.
TEST_F(PeerManagerRawTest, FeatureMessagesAfterVerackDisconnect)
{
    for (const std::string type : {NetMsgType::WTXIDRELAY, NetMsgType::SENDADDRV2}) {
        auto peer{Connect()};
        ASSERT_TRUE(peer->Handshake());
        ASSERT_TRUE(peer->Send(NetMsg(type)));
        EXPECT_TRUE(peer->Closed()) << type;
        EXPECT_FALSE(Discouraged(Routable())) << type;
    }
}

TEST_F(PeerManagerRawTest, EachOffenceDisconnectsAndDiscourages)
{
    const CChainParams& params{node->chain.Params()};
    // HeaderChain returns a solved header, so the loop below raises the nonce until the proof of
    // work fails. On regtest about half of all hashes pass, so it ends after a few steps.
    auto bad_pow{HeaderChain(params, Genesis(), 1)};
    while (CheckHeaderProofOfWork(bad_pow[0], params.GetConsensus())) ++bad_pow[0].nNonce;
    // The first two headers still link to genesis; only the third names a parent that is not the
    // header before it.
    auto broken_chain{HeaderChain(params, Genesis(), 3)};
    broken_chain[2].hashPrevBlock = uint256::ONE;
    auto bad_target{HeaderChain(params, Genesis(), 1)};
    // In compact form, exponent 0x23 = 35 and mantissa 1 give 256^(35 - 3) = 2^256, one more than
    // 256 bits can hold.
    bad_target[0].nBits = 0x23000001; // far beyond the proof-of-work limit
    auto mutated{node->chain.Mine()};
    // The block hash covers just the header, so the proof of work still holds and only the
    // comparison with the transactions can expose the change.
    mutated->vtx.push_back(mutated->vtx[0]); // same header, transactions that do not match it

    struct Case {
        std::string name;
        CSerializedNetMsg msg;
    };
    std::vector<Case> cases;
    // One more than the 2000 headers a message may carry. The inv and getdata cases below likewise
    // exceed their limit of 50000 by one.
    cases.push_back({"2001 headers", MakeHeadersMsg(HeaderChain(params, Genesis(), 2001))});
    cases.push_back({"non-continuous", MakeHeadersMsg(broken_chain)});
    cases.push_back({"target out of range", MakeHeadersMsg(bad_target)});
    cases.push_back({"invalid proof of work", MakeHeadersMsg(bad_pow)});
    cases.push_back({"inv 50001", MakeSerializedNetMsg(NetMsgType::INV, Invs(INV_BLOCK, 50001))});
    cases.push_back({"getdata 50001", MakeSerializedNetMsg(NetMsgType::GETDATA, Invs(INV_BLOCK, 50001))});
    cases.push_back({"mutated block", MakeSerializedNetMsg(NetMsgType::BLOCK, TX_WITH_WITNESS(*mutated))});
    uint8_t n{20};
    for (Case& c : cases) {
        const CService addr{Routable(n++)};
        auto peer{Connect(addr)};
        ASSERT_TRUE(peer->Handshake()) << c.name;
        ASSERT_TRUE(peer->Send(std::move(c.msg))) << c.name;
        EXPECT_TRUE(peer->Closed()) << c.name;
        // Polled, because the address may be marked at a slightly different moment from the
        // closing of the socket that the test sees.
        EXPECT_TRUE(Eventually([&] { return Discouraged(addr); })) << c.name;
    }
}

// The counterpart of the offences above: the largest permitted sizes keep the peer connected.
TEST_F(PeerManagerRawTest, LimitsAtTheirEdges)
{
    const CChainParams& params{node->chain.Params()};
    {
        // Exactly 2000 headers are taken and the node asks for more at once.
        auto peer{Connect(Routable(40))};
        ASSERT_TRUE(peer->Handshake());
        // This request has to be consumed first, or the wait below would return it instead of the
        // follow-up.
        ASSERT_TRUE(peer->ReceiveType(NetMsgType::GETHEADERS)); // the initial one
        const auto headers{HeaderChain(params, Genesis(), 2000)};
        ASSERT_TRUE(peer->Send(MakeHeadersMsg(headers)));
        const auto more{peer->ReceiveType(NetMsgType::GETHEADERS)};
        ASSERT_TRUE(more);
        DataStream body{Payload(*more)};
        CBlockLocator locator;
        // Only the locator is read; the stop hash after it stays in the stream. A locator lists
        // the newest hash first, so its front shows how far the node got.
        body >> locator;
        EXPECT_EQ(locator.vHave.front(), headers.back().BlockHash());
    }
    struct Case {
        std::string name;
        CSerializedNetMsg msg;
        bool kept;
    };
    std::vector<Case> cases;
    // A locator may have 101 hashes; 102 is the first size that costs the connection.
    cases.push_back({"getheaders 101", Locator(NetMsgType::GETHEADERS, 101), true});
    cases.push_back({"getheaders 102", Locator(NetMsgType::GETHEADERS, 102), false});
    cases.push_back({"getblocks 101", Locator(NetMsgType::GETBLOCKS, 101), true});
    cases.push_back({"getblocks 102", Locator(NetMsgType::GETBLOCKS, 102), false});
    cases.push_back({"inv 50000", MakeSerializedNetMsg(NetMsgType::INV, Invs(INV_BLOCK, 50000)), true});
    cases.push_back({"getdata 50000", MakeSerializedNetMsg(NetMsgType::GETDATA, Invs(INV_BLOCK, 50000)), true});
    uint8_t n{50};
    for (Case& c : cases) {
        const CService addr{Routable(n++)};
        auto peer{Connect(addr)};
        ASSERT_TRUE(peer->Handshake()) << c.name;
        ASSERT_TRUE(peer->Send(std::move(c.msg))) << c.name;
        if (c.kept) {
            EXPECT_TRUE(peer->Alive()) << c.name;
        } else {
            EXPECT_TRUE(peer->Closed()) << c.name;
        }
        // Locator overruns only disconnect.
        EXPECT_FALSE(Discouraged(addr)) << c.name;
    }
}

// Two exemptions that differ: a loopback peer is disconnected without being discouraged, while a
// peer with the NoBan permission also keeps its connection.
TEST_F(PeerManagerRawTest, ExemptAndLocalPeersAreNotDiscouraged)
{
    const CService local{*ResolveService("127.0.0.1", 18444, false)};
    auto loopback{Connect(local)};
    ASSERT_TRUE(loopback->Handshake());
    auto noban{Connect(Routable(70), NetPermissionFlags::NoBan)};
    ASSERT_TRUE(noban->Handshake());
    // Ids follow the order of connecting: 0 is the loopback peer, 1 the NoBan peer. Id 42 below
    // belongs to nobody and must throw.
    node->peerman->UnitTestMisbehaving(0);
    node->peerman->UnitTestMisbehaving(1);
    EXPECT_TRUE(loopback->Closed());
    EXPECT_FALSE(Discouraged(local));
    EXPECT_TRUE(noban->Alive());
    EXPECT_FALSE(Discouraged(Routable(70)));
    EXPECT_THROW(node->peerman->UnitTestMisbehaving(42), NonFatalCheckError);
}

// Getblocks answers with at most 500 hashes. When the peer fetches the last of them, the node
// sends an inv of its tip, which prompts the peer to ask for the rest, here blocks 501 to 505.
TEST_F(PeerManagerRawTest, ServesBlocksAndTheGetblocksContinuation)
{
    const auto blocks{node->chain.Extend(505)};
    const uint256 tip{node->TipHash()};
    auto peer{Connect()};
    ASSERT_TRUE(peer->Handshake());
    ASSERT_TRUE(peer->Send(MakeSerializedNetMsg(NetMsgType::GETBLOCKS, int32_t{PROTOCOL_VERSION},
                                                std::vector<uint256>{node->chain.Params().GenesisBlock().BlockHash()},
                                                uint256{})));
    // A missing inv becomes an empty list, so the size check fails cleanly instead of an empty
    // optional being read.
    const auto announced{ReceiveInvs(*peer, NetMsgType::INV).value_or(std::vector<CInv>{})};
    ASSERT_EQ(announced.size(), 500u);
    // blocks[i] has height i + 1, so the 500 entries run from blocks[0] at height 1 to blocks[499]
    // at height 500.
    EXPECT_EQ(announced.front().m_hash, blocks[0]->BlockHash());
    EXPECT_EQ(announced.back().m_hash, blocks[499]->BlockHash());

    // The 500th block comes whole, with witness data, then an inv of the tip.
    ASSERT_TRUE(peer->Send(MakeSerializedNetMsg(NetMsgType::GETDATA,
                                                std::vector<CInv>{CInv{INV_BLOCK | INV_WITNESS_FLAG, blocks[499]->BlockHash()}})));
    const auto block{peer->ReceiveType(NetMsgType::BLOCK)};
    ASSERT_TRUE(block);
    CBlock got;
    DataStream block_body{Payload(*block)};
    block_body >> TX_WITH_WITNESS(got);
    EXPECT_EQ(got.BlockHash(), blocks[499]->BlockHash());
    EXPECT_EQ(ReceiveInvs(*peer, NetMsgType::INV), std::vector<CInv>{CInv(INV_BLOCK, tip)});

    // A locator at the tip yields nothing; a getheaders reply of one header is 82 bytes.
    ASSERT_TRUE(peer->Send(MakeSerializedNetMsg(NetMsgType::GETBLOCKS, int32_t{PROTOCOL_VERSION},
                                                std::vector<uint256>{tip}, uint256{})));
    // blocks[503] is height 504 and the tip is 505, so exactly one header follows the locator.
    ASSERT_TRUE(peer->Send(MakeSerializedNetMsg(NetMsgType::GETHEADERS, int32_t{PROTOCOL_VERSION},
                                                std::vector<uint256>{blocks[503]->BlockHash()}, uint256{})));
    const auto headers{peer->ReceiveType(NetMsgType::HEADERS)};
    ASSERT_TRUE(headers);
    // 1 count byte, 80 header bytes and 1 byte for the empty transaction count.
    EXPECT_EQ(headers->m_body.size(), 82u);
}

TEST_F(PeerManagerRawTest, RandomPayloadsForEveryTypeNeverCrash)
{
    // The fixed seed makes each run send the same payloads, so a failure can be reproduced.
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<std::string> types(KnownMessageTypes.begin(), KnownMessageTypes.end());
    types.push_back("alert");
    auto peer{Connect()};
    ASSERT_TRUE(peer->Handshake());
    for (int round = 0; round < 3; ++round) {
        for (const std::string& type : types) {
            if (type == NetMsgType::WTXIDRELAY || type == NetMsgType::SENDADDRV2 || type == NetMsgType::VERSION) {
                continue; // these end the connection by design after the handshake
            }
            // Lengths run from 0 to 299, so empty payloads can occur too.
            std::vector<unsigned char> payload(rng.UniformBelow(uint64_t{300}));
            for (auto& b : payload) b = static_cast<unsigned char>(rng.NextUint64());
            // Send fails once the node has closed the connection. The break leaves only the inner
            // loop, and the later rounds then stop at their first send.
            if (!peer->Send(NetMsg(type, payload))) break;
        }
    }
    // The peer may have been punished for a random payload; the node lives on.
    auto other{Connect(Routable(90))};
    ASSERT_TRUE(other->Handshake());
    EXPECT_TRUE(other->Alive());
}

namespace {

/** Serves a chain to raw peers: headers on request and announced at once,
 *  blocks on request except the withheld ones. */
class ChainServer
{
public:
    // The blocks must be in chain order, since the headers are sent in this order as one message
    // and have to link up. They must also number at most 2000 to fit in it.
    explicit ChainServer(const std::vector<std::shared_ptr<CBlock>>& blocks)
    {
        for (const auto& block : blocks) {
            m_headers.push_back(block->GetBlockHeader());
            m_blocks.emplace(block->BlockHash(), block);
        }
    }

    void Announce(V1TestPeer& peer) { peer.Send(MakeHeadersMsg(m_headers)); }

    /** One round: what arrived at peer is answered; false once it is closed.
     *  Requested block hashes are added to requested. */
    bool Serve(V1TestPeer& peer, const std::set<uint256>& withhold, std::set<uint256>* requested = nullptr)
    {
        // The result is kept until the end, so messages that arrived before a close are still
        // handled in this round.
        const bool open{peer.Pump(5ms)};
        while (auto msg{peer.TryReceive()}) {
            if (msg->m_msg_type == NetMsgType::GETHEADERS) {
                Announce(peer);
            } else if (msg->m_msg_type == NetMsgType::GETDATA) {
                DataStream body{Payload(*msg)};
                std::vector<CInv> invs;
                body >> invs;
                for (const CInv& inv : invs) {
                    // Recorded before the withhold check, so a test can see that a block was asked
                    // for even though it is never delivered.
                    if (requested) requested->insert(inv.m_hash);
                    const auto it{m_blocks.find(inv.m_hash)};
                    // Withheld and unknown blocks are skipped without a notfound. The node gets no
                    // hint and keeps the request in flight, which is what creates a stall.
                    if (it == m_blocks.end() || withhold.contains(inv.m_hash)) continue;
                    peer.Send(MakeSerializedNetMsg(NetMsgType::BLOCK, TX_WITH_WITNESS(*it->second)));
                }
            }
        }
        return open;
    }

private:
    std::vector<CBlockHeader> m_headers;
    std::map<uint256, std::shared_ptr<CBlock>> m_blocks;
};

} // namespace

// The node downloads at most 1024 blocks ahead. While block 1 is missing the window covers heights
// 1 to 1024 and cannot move, so a peer with nothing left to fetch exposes the one holding block 1.
// The timeout is 2 s at first and 4 s after the first drop.
TEST_F(PeerManagerRawTest, StallingPeerIsDroppedAfterTheTimeoutWhichThenDoubles)
{
    // A chain longer than the download window; both stallers withhold block 1.
    test::TestChain source{"peerman_stall_source"};
    const auto blocks{source.Extend(1100)};
    ChainServer server{blocks};
    const std::set<uint256> withhold{blocks[0]->BlockHash()};
    // Heights count from 1 while the vector counts from 0. The index is null until the node knows
    // the header, and block status is read under cs_main.
    const auto has_data{[&](int height) {
        MutexLockScope lock{cs_main};
        const CBlockIndex* index{node->chain.Manager().m_blockman.LookupBlockIndex(blocks[height - 1]->BlockHash())};
        return index && (index->nStatus & BLOCK_HAVE_DATA);
    }};
    const auto inbound{[&] { return node->connman->CountNodes(PeerDirection::In); }};

    auto first{Connect(Routable(100))};
    ASSERT_TRUE(first->Handshake());
    std::set<uint256> first_asked;
    ASSERT_TRUE(Eventually([&] { return server.Serve(*first, withhold, &first_asked) && first_asked.contains(blocks[0]->BlockHash()); }));
    auto second{Connect(Routable(101))};
    ASSERT_TRUE(second->Handshake());
    // Pushing the headers tells the node that this peer has the chain, without waiting for it to
    // ask.
    server.Announce(*second);
    std::set<uint256> second_asked;
    // The second fills the window up to its end, then waits on the first.
    ASSERT_TRUE(Eventually([&] {
        // The first peer is served as well, because it also holds requests for other blocks. In
        // the end block 1 has to be the only gap.
        server.Serve(*first, withhold, &first_asked);
        server.Serve(*second, withhold, &second_asked);
        for (int height = 2; height <= 1024; ++height) {
            if (!has_data(height)) return false;
        }
        return true;
    }));
    // Two round trips: the node has then run a send pass for the second peer
    // with nothing left to fetch, which starts the stall clock at this time.
    const auto stall_start{CurrentMockTime()};
    ASSERT_TRUE(second->Alive());
    ASSERT_TRUE(second->Alive());
    // Exactly 2 s is not yet over the limit; the 3 s set below is.
    SetMockTime(stall_start + 2s);
    ASSERT_TRUE(second->Alive());
    ASSERT_TRUE(second->Alive());
    EXPECT_EQ(inbound(), 2u); // not more than 2 s yet
    SetMockTime(stall_start + 3s);
    EXPECT_TRUE(first->Closed());

    // Block 1 moves to the second peer, which withholds it too; a third peer
    // finds it stalling, and now only after 4 s.
    ASSERT_TRUE(Eventually([&] { return server.Serve(*second, withhold, &second_asked) && second_asked.contains(blocks[0]->BlockHash()); }));
    auto third{Connect(Routable(102))};
    ASSERT_TRUE(third->Handshake());
    server.Announce(*third);
    // Gives the third peer time to take whatever is open to it. It withholds nothing, but block 1
    // is in flight from the second peer and is therefore not requested from it.
    for (int i = 0; i < 50; ++i) {
        server.Serve(*second, withhold);
        server.Serve(*third, {});
    }
    // As above: the third peer's send pass starts the second's stall clock.
    ASSERT_TRUE(third->Alive());
    ASSERT_TRUE(third->Alive());
    // The second stall began at stall_start + 3 s, so this is exactly the doubled timeout and both
    // peers stay. One more second exceeds it.
    SetMockTime(stall_start + 3s + 4s);
    ASSERT_TRUE(third->Alive());
    ASSERT_TRUE(third->Alive());
    EXPECT_EQ(inbound(), 2u);
    SetMockTime(stall_start + 3s + 5s);
    EXPECT_TRUE(second->Closed());
    // The third peer then delivers block 1 and the rest.
    EXPECT_TRUE(Eventually([&] {
        // Once block 1 arrives the stored blocks connect, the window moves on, and heights 1025 to
        // 1100 can be fetched.
        server.Serve(*third, {});
        return node->TipHash() == blocks.back()->BlockHash();
    }));
}

namespace {

// Two nodes on loopback over their own chain states, at a mock time just
// after the blocks they mine, so that neither is in initial download.
class PeerManagerSyncTest : public test::KeyContextTest
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainKind::REGTEST);
        // The chain has to be selected first, since the time comes from its genesis block. 28
        // steps of 600 s leave room for the highest block mined here, at height 22.
        SetMockTime(std::chrono::seconds{CurrentChainParams().GenesisBlock().nTime + 600 * 28});
        m_datadir = std::make_unique<test::TempDataDir>();
        source = std::make_unique<PeerNode>("peerman_sync_a");
        sink = std::make_unique<PeerNode>("peerman_sync_b");
        ASSERT_TRUE(source->Start());
        ASSERT_TRUE(sink->Start());
    }
    void TearDown() override
    {
        // The nodes go before the data directory, in reverse order of creation. The process-wide
        // interrupt and mock clock are then reset, so that later tests do not inherit them.
        sink.reset();
        source.reset();
        m_datadir.reset();
        g_proxy_interrupt.Clear();
        SetMockTime(0s);
    }

    std::unique_ptr<test::TempDataDir> m_datadir;
    std::unique_ptr<PeerNode> source;
    std::unique_ptr<PeerNode> sink;
};

} // namespace

TEST_F(PeerManagerSyncTest, SyncsHeadersFirstThenFollowsAReorganisation)
{
    const auto blocks{source->chain.Extend(20)};
    ASSERT_TRUE(sink->ConnectTo(*source));
    ASSERT_TRUE(Eventually([&] { return sink->TipHash() == blocks.back()->BlockHash(); }));

    // A heavier branch from height 15 replaces the last five blocks on both.
    const CBlockIndex* fork{source->chain.Lookup(blocks[14]->BlockHash())};
    // Height 16 again, on top of blocks[14] at height 15. The salt keeps the block from coming out
    // the same as blocks[15], which has the same parent.
    std::shared_ptr<CBlock> block{source->chain.Mine(fork, {}, 0, /*salt=*/1)};
    ASSERT_TRUE(source->chain.Process(block));
    for (int i = 0; i < 6; ++i) {
        // 16 + i is the parent's height, so the six blocks take heights 17 to 22. The branch
        // passes the old tip of 20 at height 21.
        block = source->chain.MineOn(block->BlockHash(), 16 + i, block->nTime);
        ASSERT_TRUE(source->chain.Process(block));
    }
    ASSERT_EQ(source->TipHash(), block->BlockHash());
    EXPECT_TRUE(Eventually([&] { return sink->TipHash() == block->BlockHash(); }));

    PeerStateStats stats;
    // The sink opened the connection, so the source is its peer 0.
    ASSERT_TRUE(sink->peerman->FillPeerStats(0, stats));
    EXPECT_EQ(stats.sync_height, 22);
    EXPECT_TRUE(stats.heights_in_flight.empty());

    // Every peer gone: the peer manager's counters are back at zero (it
    // asserts so when the last one is finalized).
    sink->connman->DisconnectNode(NodeId{0});
    EXPECT_TRUE(Eventually([&] {
        return sink->connman->CountNodes(PeerDirection::Both) == 0 &&
               source->connman->CountNodes(PeerDirection::Both) == 0;
    }));
}

// FetchBlock returns an error text on failure and nullopt on success. A failed call must not leave
// the block listed as in flight.
TEST_F(PeerManagerRawTest, FetchBlockAsksThePeerOrLeavesNoRequestBehind)
{
    const auto blocks{node->chain.Extend(2)};
    const CBlockIndex& index{*node->chain.Lookup(blocks[1]->BlockHash())};
    EXPECT_EQ(node->peerman->FetchBlock(7, index), "Peer does not exist");

    // Version exchanged but no verack: the request cannot go out, and none stays recorded.
    auto half{Connect(Routable(110))};
    ASSERT_TRUE(half->Send(VersionMsg(PROTOCOL_VERSION)));
    ASSERT_TRUE(half->ReceiveType(NetMsgType::VERACK));
    // Waits until the node has recorded the version's services, so that the error checked next
    // comes from the missing verack and not from an unprocessed version.
    ASSERT_TRUE(Eventually([&] {
        PeerStateStats stats;
        return node->peerman->FillPeerStats(0, stats) && stats.their_services == FULL_SERVICES;
    }));
    EXPECT_EQ(node->peerman->FetchBlock(0, index), "Peer not fully connected");
    PeerStateStats stats;
    ASSERT_TRUE(node->peerman->FillPeerStats(0, stats));
    EXPECT_TRUE(stats.heights_in_flight.empty());

    auto full{Connect(Routable(111))};
    ASSERT_TRUE(full->Handshake());
    // The round trip makes sure that the node has handled this peer's verack before the fetch.
    ASSERT_TRUE(full->Alive());
    EXPECT_EQ(node->peerman->FetchBlock(1, index), std::nullopt);
    EXPECT_EQ(ReceiveInvs(*full, NetMsgType::GETDATA),
              std::vector<CInv>{CInv(INV_BLOCK | INV_WITNESS_FLAG, blocks[1]->BlockHash())});
    ASSERT_TRUE(node->peerman->FillPeerStats(1, stats));
    // blocks[1] is at height 2, and the request stays in flight because the test never answers the
    // getdata.
    EXPECT_EQ(stats.heights_in_flight, std::vector<int>{2});
}
