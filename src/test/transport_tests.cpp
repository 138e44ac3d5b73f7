/*
 * Drives the plain V1 and encrypted V2 transports in memory, with no sockets. Helpers drain what
 * one transport wants to send and feed it to another, whole or in small steps, collecting the
 * finished messages. Pairs of real transports cover ordinary traffic, while hand-made headers and
 * a raw cipher peer supply input that a real sender does not produce. The V2 tests follow the
 * handshake from public key and garbage to terminator and version packet, and only then exchange
 * messages.
 */
#include <bip324.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <crypto/sha256.h>
#include <key.h>
#include <protocol.h>
#include <random/random.h>
#include <streams.h>
#include <transport.h>
#include <test/util/key_context.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <vector>

namespace {
/** Heap bytes in use, small blocks and mapped ones. */
size_t HeapInUse()
{
    // The allocator may map large blocks separately, and those are missing from uordblks, so both
    // figures are added.
    const auto info{mallinfo2()};
    return info.uordblks + info.hblkhd;
}
} // namespace

namespace {
using Bytes = std::vector<uint8_t>;

CSerializedNetMsg Msg(const std::string& type, Bytes payload)
{
    CSerializedNetMsg msg;
    msg.m_msg_type = type;
    msg.m_bytes = std::move(payload);
    return msg;
}

// Byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15. Giving messages different seeds
// exposes any that are swapped or mixed.
Bytes Payload(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

/** Everything a transport has to send now, marked as sent. */
Bytes Drain(Transport& t)
{
    Bytes out;
    for (;;) {
        // The argument says whether another message waits behind this one; here none does. An
        // empty chunk means that there is nothing to send.
        const auto chunk{t.PeekBytesToSend(false)};
        if (chunk.bytes.empty()) return out;
        // Copied before the bytes are marked sent, because the chunk is only a view and marking
        // can release the storage behind it.
        out.insert(out.end(), chunk.bytes.begin(), chunk.bytes.end());
        t.MarkBytesSent(chunk.bytes.size());
    }
}

/** The wire form of one message sent by a fresh plain transport. */
Bytes V1Wire(const std::string& type, const Bytes& payload)
{
    V1Transport sender{0};
    auto msg{Msg(type, payload)};
    EXPECT_TRUE(sender.QueueMessageToSend(msg));
    return Drain(sender);
}

// A message copied out of the transport, so it stays valid while more bytes are fed. A rejected
// message is recorded as well, with reject set.
struct Received {
    std::string type;
    Bytes body;
    bool reject;
    uint32_t wire_size;
};

/** Feeds bytes step by step (at most step per call) and collects the messages.
 *  False when the transport refused the stream. */
bool Feed(Transport& t, std::span<const uint8_t> bytes, std::vector<Received>& out, size_t step = SIZE_MAX)
{
    while (!bytes.empty()) {
        std::span<const uint8_t> piece{bytes.first(std::min(step, bytes.size()))};
        const size_t before{piece.size()};
        // The call shortens piece by what it took and may stop early. A 32-byte ping fed whole
        // takes two calls, 24 bytes of header and then 8 of payload, so the loop advances by the
        // difference and not by step.
        if (!t.ConsumeReceivedBytes(piece)) return false;
        bytes = bytes.subspan(before - piece.size());
        // Checked after each call, so a finished message is fetched before the next bytes go in.
        if (t.HasCompleteMessage()) {
            bool reject{false};
            CNetMessage msg{t.GetReceivedMessage(std::chrono::microseconds{1}, reject)};
            const auto body{msg.m_body.UnreadSpan()};
            out.push_back({msg.m_msg_type, Bytes(reinterpret_cast<const uint8_t*>(body.data()),
                                                 reinterpret_cast<const uint8_t*>(body.data()) + body.size()),
                           reject, msg.m_wire_size});
        }
    }
    return true;
}

class TransportTest : public test::KeyContextTest
{
protected:
    void SetUp() override { SelectChainParams(ChainKind::MAIN); }
    const MessageStartChars& Magic() const { return CurrentChainParams().MessageStart(); }

    // Size and payload are independent: the checksum covers the payload given, while size is only
    // what the header declares. Tests use this to announce 8 bytes or the maximum without
    // supplying any. The result is 24 bytes: magic 4, type 12, size 4, checksum 4.
    Bytes Header(const MessageStartChars& magic, const std::string& type, uint32_t size, const Bytes& payload = {})
    {
        P2PMessageHeader header{magic, type, size};
        uint256 hash;
        SHA256Hasher{}.Write(payload.data(), payload.size()).Finalize(hash.data());
        // Input and output may share the buffer, since Write has taken the bytes in before
        // Finalize overwrites them.
        SHA256Hasher{}.Write(hash.data(), 32).Finalize(hash.data());
        std::copy_n(hash.begin(), 4, header.m_checksum.begin());
        std::vector<unsigned char> wire;
        // The temporary writes the header into wire, from position 0, as it is constructed.
        ByteVectorWriter{wire, 0, header};
        return wire;
    }
};
} // namespace

TEST_F(TransportTest, V1ByteAtATimeEqualsOnePiece)
{
    Bytes stream;
    // An empty, a short and a longer payload, so message ends fall at different places in the
    // joined stream.
    for (const auto& [type, size] : std::vector<std::pair<std::string, size_t>>{{"verack", 0}, {"ping", 8}, {"tx", 3000}}) {
        const Bytes wire{V1Wire(type, Payload(size))};
        stream.insert(stream.end(), wire.begin(), wire.end());
    }
    std::vector<Received> whole, bytewise;
    V1Transport a{1}, b{2};
    ASSERT_TRUE(Feed(a, stream, whole));
    ASSERT_TRUE(Feed(b, stream, bytewise, 1));
    ASSERT_EQ(whole.size(), 3u);
    ASSERT_EQ(bytewise.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(whole[i].type, bytewise[i].type);
        EXPECT_EQ(whole[i].body, bytewise[i].body);
        EXPECT_FALSE(whole[i].reject);
    }
    EXPECT_EQ(whole[2].body, Payload(3000));
    // 3000 bytes of payload and 24 of header.
    EXPECT_EQ(whole[2].wire_size, 3024u);

    // The call that completes the header takes no payload byte; size 0 completes at once.
    V1Transport c{3};
    const Bytes ping{V1Wire("ping", Payload(8))};
    std::span<const uint8_t> in{ping};
    ASSERT_TRUE(c.ConsumeReceivedBytes(in));
    // The 8 payload bytes are left in the view for the next call.
    EXPECT_EQ(in.size(), 8u);
    EXPECT_FALSE(c.HasCompleteMessage());
    const Bytes verack{V1Wire("verack", {})};
    V1Transport d{4};
    std::span<const uint8_t> in2{verack};
    ASSERT_TRUE(d.ConsumeReceivedBytes(in2));
    EXPECT_TRUE(d.HasCompleteMessage());
}

TEST_F(TransportTest, V1RefusesBadHeaders)
{
    struct Case {
        Bytes header;
        bool ok;
    };
    const MessageStartChars other{0x0b, 0x11, 0x09, 0x07};
    // The size limit is inclusive: the maximum itself passes and one byte more fails. The last
    // case is well formed but carries a different magic.
    const Case cases[]{
        {Header(Magic(), "block", MAX_PROTOCOL_MESSAGE_LENGTH), true},
        {Header(Magic(), "block", MAX_PROTOCOL_MESSAGE_LENGTH + 1), false},
        {Header(other, "ping", 0), false},
    };
    for (const auto& c : cases) {
        V1Transport t{1};
        std::span<const uint8_t> in{c.header};
        EXPECT_EQ(t.ConsumeReceivedBytes(in), c.ok);
    }
}

TEST_F(TransportTest, V1RejectsBadChecksumOrTypeAndReadsTheNext)
{
    Bytes bad_sum{Header(Magic(), "ping", 8, Payload(8))};
    // The checksum starts at offset 4 + 12 + 4 = 20. Changing it leaves magic and size valid, so
    // the reader still knows where the message ends.
    bad_sum[20] ^= 1;
    const Bytes ping_body{Payload(8)};
    bad_sum.insert(bad_sum.end(), ping_body.begin(), ping_body.end());
    Bytes bad_type{Header(Magic(), "ping", 0)};
    // The type field starts at offset 4. "ping" fills its places 0 to 3 and the ending zero is
    // place 4, so place 5 must be zero as well.
    bad_type[4 + 5] = 'x'; // a byte after the zero that ends the type
    Bytes stream{bad_sum};
    stream.insert(stream.end(), bad_type.begin(), bad_type.end());
    const Bytes good{V1Wire("pong", Payload(8))};
    stream.insert(stream.end(), good.begin(), good.end());

    V1Transport t{1};
    std::vector<Received> got;
    // Feed succeeds because a rejected message is not a broken stream; compare
    // V1RefusesBadHeaders, where the transport itself refuses.
    ASSERT_TRUE(Feed(t, stream, got));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].reject);
    EXPECT_TRUE(got[1].reject);
    EXPECT_FALSE(got[2].reject);
    EXPECT_EQ(got[2].type, "pong");
    EXPECT_EQ(got[2].body, Payload(8));
}

TEST_F(TransportTest, V1LargeDeclaredPayloadGrowsOnlyWithArrivingBytes)
{
    V1Transport t{1};
    const Bytes header{Header(Magic(), "block", MAX_PROTOCOL_MESSAGE_LENGTH)};
    std::span<const uint8_t> in{header};
    ASSERT_TRUE(t.ConsumeReceivedBytes(in));
    // Allocated before the baseline is taken, so that the test's own buffer does not count as
    // growth.
    const Bytes chunk(10'000, 0xAB);
    const size_t baseline{HeapInUse()};
    size_t received{0};
    while (received < 1'000'000) {
        // A fresh view each round, because consuming shortens it.
        std::span<const uint8_t> piece{chunk};
        ASSERT_TRUE(t.ConsumeReceivedBytes(piece));
        received += chunk.size();
        // A little slack for the allocator's own bookkeeping.
        ASSERT_LE(HeapInUse(), baseline + received + MAX_RECEIVE_GROWTH + 4096) << received;
    }
    EXPECT_FALSE(t.HasCompleteMessage());
}

TEST_F(TransportTest, V1SendSideAcceptsOneMessageAtATime)
{
    V1Transport t{1};
    EXPECT_FALSE(t.CanRetryAsV1());
    EXPECT_EQ(t.InfoSnapshot().transport_type, TransportProtocolType::V1);
    EXPECT_FALSE(t.InfoSnapshot().session_id);

    auto first{Msg("ping", Payload(8))};
    ASSERT_TRUE(t.QueueMessageToSend(first));
    auto second{Msg("pong", Payload(8))};
    // A refused message stays with the caller, who can offer the same object again later, as
    // happens below.
    EXPECT_FALSE(t.QueueMessageToSend(second));
    EXPECT_EQ(second.m_bytes.size(), 8u); // left untouched

    auto chunk{t.PeekBytesToSend(false)};
    EXPECT_EQ(chunk.bytes.size(), 24u);
    // Set because the payload follows the header, although no further message waits.
    EXPECT_TRUE(chunk.more);
    EXPECT_EQ(chunk.msg_type, "ping");
    t.MarkBytesSent(24);
    const auto payload_chunk{t.PeekBytesToSend(false)};
    EXPECT_EQ(payload_chunk.bytes.size(), 8u);
    EXPECT_FALSE(payload_chunk.more);
    // Same last chunk, but the caller now announces another message, so more becomes true.
    EXPECT_TRUE(t.PeekBytesToSend(true).more);
    // One of the 8 payload bytes is still unsent, and that alone keeps the transport busy.
    t.MarkBytesSent(7);
    EXPECT_FALSE(t.QueueMessageToSend(second));
    t.MarkBytesSent(1);
    EXPECT_EQ(t.SendBufferUsage(), sizeof(CSerializedNetMsg)); // payload storage released
    ASSERT_TRUE(t.QueueMessageToSend(second));
    Drain(t);

    // An empty payload is done with its header.
    auto empty{Msg("verack", {})};
    ASSERT_TRUE(t.QueueMessageToSend(empty));
    EXPECT_FALSE(t.PeekBytesToSend(false).more);
    t.MarkBytesSent(24);
    auto next{Msg("ping", Payload(8))};
    EXPECT_TRUE(t.QueueMessageToSend(next));
}

namespace {
using test::NewKey;

std::array<std::byte, 32> Entropy(uint8_t seed)
{
    std::array<std::byte, 32> e;
    e.fill(std::byte{seed});
    return e;
}

// The seed sets the id, the entropy and the garbage byte (0x41 for seed 1), so the two ends of a
// pair should get different seeds. The key comes from NewKey.
std::unique_ptr<V2Transport> MakeV2(bool initiator, size_t garbage_len, uint8_t seed = 1)
{
    Bytes garbage(garbage_len, static_cast<uint8_t>(seed + 0x40));
    return std::make_unique<V2Transport>(seed, initiator, NewKey(), Entropy(seed), garbage);
}

/** Moves bytes both ways until neither side has any to send. */
bool Pump(Transport& a, Transport& b, std::vector<Received>& at_a, std::vector<Received>& at_b, size_t step = SIZE_MAX)
{
    // The bound turns two transports that keep answering each other into a failure instead of a
    // hang.
    for (int round = 0; round < 100; ++round) {
        // Both sides are drained before either is fed, so what a side sends in one round answers
        // only earlier rounds.
        const Bytes ab{Drain(a)}, ba{Drain(b)};
        if (ab.empty() && ba.empty()) return true;
        // Also false when either side refuses its bytes. Messages already collected stay in the
        // output vectors.
        if (!Feed(b, ab, at_b, step) || !Feed(a, ba, at_a, step)) return false;
    }
    return false;
}

/** A hand-driven initiator over a raw cipher, for packets V2Transport never sends. */
struct RawInitiator {
    // Call order matters: Hello goes out first, Derive needs the responder's key, and Packet needs
    // the keys made by Derive. The garbage is kept because the first packet after the terminator
    // must authenticate it.
    explicit RawInitiator(const Bytes& garbage) : m_garbage{garbage}, m_cipher{NewKey(), Entropy(9)} {}

    // The 64-byte encoded public key followed directly by the garbage, with nothing that tells the
    // responder where the garbage ends.
    Bytes Hello() const
    {
        const auto key{m_cipher.GetOurPubKey().data()};
        Bytes out(reinterpret_cast<const uint8_t*>(key.data()), reinterpret_cast<const uint8_t*>(key.data()) + 64);
        out.insert(out.end(), m_garbage.begin(), m_garbage.end());
        return out;
    }
    /** Derives keys from the responder's first 64 bytes and returns our terminator. */
    Bytes Derive(const Bytes& responder_hello)
    {
        // Only the first 64 bytes are the responder's key; its garbage may follow. The flag true
        // selects the initiator's side of the key derivation.
        m_cipher.DeriveKeys(ElligatorSwiftKey{std::as_bytes(std::span{responder_hello}.first(64))}, true);
        const auto t{m_cipher.GetSendGarbageTerminator()};
        return {reinterpret_cast<const uint8_t*>(t.data()), reinterpret_cast<const uint8_t*>(t.data()) + t.size()};
    }
    // The additional data is authenticated but not sent, so the output is the contents plus
    // EXPANSION bytes. Sealing advances the cipher, which means packets must be fed in the order
    // they were made.
    Bytes Packet(const Bytes& contents, bool ignore, const Bytes& aad = {})
    {
        Bytes out(contents.size() + Bip324Cipher::EXPANSION);
        m_cipher.SealPacket(std::as_bytes(std::span{contents}), std::as_bytes(std::span{aad}), ignore,
                            std::as_writable_bytes(std::span{out}));
        return out;
    }

    Bytes m_garbage;
    Bip324Cipher m_cipher;
};

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
} // namespace

TEST_F(TransportTest, V2PairTalksBothWaysWithAnyGarbage)
{
    // One end sends no garbage while the other sends the longest allowed, 4095 bytes, and then the
    // roles swap.
    for (const size_t garbage : {size_t{0}, size_t{4095}}) {
        SCOPED_TRACE(garbage);
        auto init{MakeV2(true, garbage, 1)}, resp{MakeV2(false, 4095 - garbage, 2)};
        std::vector<Received> at_init, at_resp;
        EXPECT_EQ(init->InfoSnapshot().transport_type, TransportProtocolType::DETECTING);
        ASSERT_TRUE(Pump(*init, *resp, at_init, at_resp));
        ASSERT_EQ(init->InfoSnapshot().transport_type, TransportProtocolType::V2);
        ASSERT_EQ(resp->InfoSnapshot().transport_type, TransportProtocolType::V2);
        // Equal session ids show that both ends derived the same secret.
        EXPECT_EQ(init->InfoSnapshot().session_id, resp->InfoSnapshot().session_id);

        // More than 224 packets in each direction, so both ends rekey.
        for (int i = 0; i < 300; ++i) {
            // Alternates a type that has a short id with one that needs the long form. Lengths run
            // from 0 to 49, and the seed wraps at 256, so message 299 has 49 bytes and seed 43.
            auto a{Msg(i % 2 ? "ping" : "version", Payload(i % 50, i))};
            auto b{Msg("inv", Payload(37, i))};
            ASSERT_TRUE(init->QueueMessageToSend(a));
            ASSERT_TRUE(resp->QueueMessageToSend(b));
            ASSERT_TRUE(Pump(*init, *resp, at_init, at_resp));
        }
        ASSERT_EQ(at_resp.size(), 300u);
        ASSERT_EQ(at_init.size(), 300u);
        for (int i = 0; i < 300; ++i) {
            EXPECT_EQ(at_resp[i].type, i % 2 ? "ping" : "version");
            EXPECT_EQ(at_resp[i].body, Payload(i % 50, i));
            EXPECT_EQ(at_init[i].body, Payload(37, i));
            EXPECT_FALSE(at_init[i].reject);
        }
    }
}

TEST_F(TransportTest, V2ByteAtATimeEqualsOnePiece)
{
    std::vector<std::vector<Received>> results;
    // The step applies to the handshake as well, so key, garbage, terminator and packets are all
    // cut at each byte.
    for (const size_t step : {SIZE_MAX, size_t{1}}) {
        auto init{MakeV2(true, 100, 1)}, resp{MakeV2(false, 50, 2)};
        std::vector<Received> at_init, at_resp;
        auto m{Msg("block", Payload(5000))};
        ASSERT_TRUE(Pump(*init, *resp, at_init, at_resp, step));
        ASSERT_TRUE(init->QueueMessageToSend(m));
        ASSERT_TRUE(Pump(*init, *resp, at_init, at_resp, step));
        results.push_back(at_resp);
    }
    ASSERT_EQ(results[0].size(), 1u);
    ASSERT_EQ(results[1].size(), 1u);
    EXPECT_EQ(results[0][0].type, results[1][0].type);
    EXPECT_EQ(results[0][0].body, results[1][0].body);
    // One byte of short type id, 5000 of payload and 20 of packet overhead.
    EXPECT_EQ(results[0][0].wire_size, 1u + 5000 + 20);
}

TEST_F(TransportTest, V2ResponderFallsBackForAPlainPeer)
{
    auto resp{MakeV2(false, 10)};
    V1Transport plain{7};
    std::vector<Received> at_plain, at_resp;
    auto version{Msg("version", Payload(100))};
    ASSERT_TRUE(plain.QueueMessageToSend(version));
    // Fed byte by byte, so the responder has to hold the beginning of the header until it can
    // decide, then hand it on to the plain reader without loss.
    ASSERT_TRUE(Pump(plain, *resp, at_plain, at_resp, 1));
    ASSERT_EQ(at_resp.size(), 1u);
    EXPECT_EQ(at_resp[0].type, "version");
    EXPECT_EQ(at_resp[0].body, Payload(100));
    EXPECT_EQ(resp->InfoSnapshot().transport_type, TransportProtocolType::V1);

    auto reply{Msg("verack", {})};
    ASSERT_TRUE(resp->QueueMessageToSend(reply));
    ASSERT_TRUE(Pump(plain, *resp, at_plain, at_resp));
    ASSERT_EQ(at_plain.size(), 1u);
    EXPECT_EQ(at_plain[0].type, "verack");
}

TEST_F(TransportTest, V2ResponderAnswersAtTheFirstMismatchingByte)
{
    auto resp{MakeV2(false, 33)};
    // A responder stays silent until the input shows which protocol the peer speaks.
    EXPECT_TRUE(resp->PeekBytesToSend(false).bytes.empty());
    // Flipping all bits of the first magic byte is enough to rule out a plain header.
    const Bytes first{static_cast<uint8_t>(Magic()[0] ^ 0xFF)};
    std::span<const uint8_t> in{first};
    ASSERT_TRUE(resp->ConsumeReceivedBytes(in));
    // The 64-byte public key and the 33 bytes of garbage.
    EXPECT_EQ(resp->PeekBytesToSend(false).bytes.size(), 64u + 33u);
    EXPECT_FALSE(resp->CanRetryAsV1());
}

TEST_F(TransportTest, V2ResponderRefusesAnotherNetworksPlainHeaderAtByte16)
{
    auto resp{MakeV2(false, 0)};
    const Bytes header{Header({0x0b, 0x11, 0x09, 0x07}, "version", 100)};
    // Magic (4) and type (12) fill 16 bytes. With 15 the type is still incomplete, so the
    // responder goes on; the last one completes "version" under a foreign magic.
    std::span<const uint8_t> first15{std::span{header}.first(15)};
    ASSERT_TRUE(resp->ConsumeReceivedBytes(first15));
    std::span<const uint8_t> byte16{std::span{header}.subspan(15, 1)};
    EXPECT_FALSE(resp->ConsumeReceivedBytes(byte16));
}

TEST_F(TransportTest, V2GarbageWithoutTerminatorFailsAt4111Bytes)
{
    auto resp{MakeV2(false, 0)};
    // The longest garbage, 4095 bytes, and the 16-byte terminator make 4111. Once that many bytes
    // have passed without a terminator, none can follow.
    RawInitiator peer{Bytes(4111, 0x55)};
    const Bytes hello{peer.Hello()};
    std::vector<Received> got;
    // Everything but the last byte is accepted, which pins the failure to that exact byte.
    ASSERT_TRUE(Feed(*resp, std::span{hello}.first(64 + 4110), got));
    std::span<const uint8_t> last{std::span{hello}.last(1)};
    EXPECT_FALSE(resp->ConsumeReceivedBytes(last));
}

TEST_F(TransportTest, V2ReadsDecoysAndShortAndLongTypes)
{
    auto resp{MakeV2(false, 5)};
    const Bytes garbage(4095, 0x33);
    RawInitiator peer{garbage};
    std::vector<Received> got;
    ASSERT_TRUE(Feed(*resp, peer.Hello(), got));
    // The responder can send its key only after it has read Hello, so this drain must follow the
    // feed.
    const Bytes terminator{peer.Derive(Drain(*resp))};
    // The keys exist, but the peer's terminator and version packet have not arrived yet.
    EXPECT_EQ(resp->InfoSnapshot().transport_type, TransportProtocolType::DETECTING);

    // A long type is a zero byte followed by 12 bytes of name. This one holds "a", 0x7F and zeros,
    // with an empty body.
    Bytes long_0x7f(13, 0);
    long_0x7f[1] = 'a';
    long_0x7f[2] = 0x7F;
    // Each call to Packet advances the cipher, and a braced list is evaluated from left to right,
    // so the packets are sealed in the order they are sent. Ordinary function arguments would not
    // promise that.
    const Bytes stream{Concat({
        terminator,
        peer.Packet({1, 2, 3}, /*ignore=*/true, garbage), // decoy bound to the garbage
        peer.Packet({}, false),                           // version packet, bound to nothing
        peer.Packet({18, 9, 9}, false),                   // "ping" by short id
        peer.Packet({29}, false),                         // an id without a type
        peer.Packet({33}, false),                         // no such id
        peer.Packet(long_0x7f, false),
        peer.Packet({7, 7}, /*ignore=*/true),
        peer.Packet({21, 5}, false),
    })};
    ASSERT_TRUE(Feed(*resp, stream, got));
    // Of the eight packets, the two decoys and the version packet yield no message, which leaves
    // five.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].type, "ping");
    EXPECT_EQ(got[0].body, (Bytes{9, 9}));
    // Id 29 is passed on with an empty type and not rejected, whereas id 33 is rejected. Neither
    // ends the connection.
    EXPECT_EQ(got[1].type, "");
    EXPECT_FALSE(got[1].reject);
    EXPECT_TRUE(got[2].reject);
    EXPECT_EQ(got[3].type, "a\x7f");
    EXPECT_FALSE(got[3].reject);
    EXPECT_EQ(got[4].type, "tx");
    EXPECT_EQ(resp->InfoSnapshot().transport_type, TransportProtocolType::V2);
}

TEST_F(TransportTest, V2PacketSizeLimit)
{
    for (const uint32_t len : {V2Transport::MAX_CONTENTS_LEN, V2Transport::MAX_CONTENTS_LEN + 1}) {
        auto resp{MakeV2(false, 0)};
        RawInitiator peer{{}};
        std::vector<Received> got;
        ASSERT_TRUE(Feed(*resp, peer.Hello(), got));
        const Bytes terminator{peer.Derive(Drain(*resp))};
        // The version packet needs no additional data here because this peer sent no garbage.
        const Bytes stream{Concat({terminator, peer.Packet({}, false)})};
        ASSERT_TRUE(Feed(*resp, stream, got));
        const Bytes big{peer.Packet(Bytes(len, 0), false)};
        // The encrypted length is the packet's first 3 bytes, so an oversized packet is refused
        // before any of its contents arrive.
        std::span<const uint8_t> length{std::span{big}.first(3)};
        EXPECT_EQ(resp->ConsumeReceivedBytes(length), len == V2Transport::MAX_CONTENTS_LEN);
    }
}

TEST_F(TransportTest, V2SendSideQueuesOnlyWhenReadyAndIdle)
{
    auto init{MakeV2(true, 0)}, resp{MakeV2(false, 0, 2)};
    auto ping{Msg("ping", Payload(8))};
    // Refused because no keys have been agreed yet.
    EXPECT_FALSE(init->QueueMessageToSend(ping));
    std::vector<Received> at_init, at_resp;
    ASSERT_TRUE(Pump(*init, *resp, at_init, at_resp));

    ASSERT_TRUE(init->QueueMessageToSend(ping));
    // Unlike a refused message, an accepted one gives its payload to the transport.
    EXPECT_TRUE(ping.m_bytes.empty());
    auto chunk{init->PeekBytesToSend(true)};
    EXPECT_EQ(chunk.bytes.size(), 1u + 8 + 20); // short id 18
    EXPECT_EQ(chunk.msg_type, "ping");
    // True only because the argument announces another message.
    EXPECT_TRUE(chunk.more);
    init->MarkBytesSent(5);
    auto pong{Msg("pong", Payload(8))};
    EXPECT_FALSE(init->QueueMessageToSend(pong));
    // Uses just the size kept in the view; its bytes are not read after the first mark.
    init->MarkBytesSent(chunk.bytes.size() - 5);
    auto version{Msg("version", Payload(8))};
    ASSERT_TRUE(init->QueueMessageToSend(version));
    // "version" has no short id, so its type takes 13 bytes instead of 1, for 41 in total against
    // 29 for the ping.
    EXPECT_EQ(init->PeekBytesToSend(false).bytes.size(), 13u + 8 + 20); // long form
}

TEST_F(TransportTest, V2RetryAsV1OnlyForASilentPeer)
{
    auto init{MakeV2(true, 0)};
    EXPECT_FALSE(init->CanRetryAsV1());
    // 24 bytes is the length of a plain header. Having sent that much and received nothing is what
    // permits the retry.
    init->MarkBytesSent(24);
    EXPECT_TRUE(init->CanRetryAsV1());
    const Bytes one{0x01};
    std::span<const uint8_t> in{one};
    // A single received byte shows that the peer is not silent, which withdraws the permission.
    ASSERT_TRUE(init->ConsumeReceivedBytes(in));
    EXPECT_FALSE(init->CanRetryAsV1());

    // A responder has no such fallback: it did not choose the protocol, the peer did.
    auto resp{MakeV2(false, 0)};
    resp->MarkBytesSent(0);
    EXPECT_FALSE(resp->CanRetryAsV1());
}
