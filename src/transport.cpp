/*
 * Moves peer messages between socket bytes and message objects, in a plain format and in an
 * encrypted one. On receipt, ConsumeReceivedBytes advances a state machine until
 * HasCompleteMessage holds; GetReceivedMessage then hands the message out and readies the machine
 * for the next. On sending, QueueMessageToSend accepts one message at a time, PeekBytesToSend
 * shows what is pending and MarkBytesSent advances through it until the buffer is free again. The
 * encrypted responder first compares incoming bytes with a plain header and may delegate both
 * directions to its embedded plain transport for good. Where both locks are needed, the receive
 * lock is taken first.
 */
#include <transport.h>

#include <crypto/hex_base.h>
#include <logging/logging.h>
#include <random/random.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace {
// Swapping with an empty temporary frees the capacity, which clear() alone would keep.
void Release(std::vector<uint8_t>& v) { std::vector<uint8_t>{}.swap(v); }
} // namespace

V1Transport::V1Transport(NodeId node_id) : m_net_magic{CurrentChainParams().MessageStart()}, m_peer_id{node_id}
{
    ResetReceive();
}

// Takes no lock itself: the constructor runs it before the object is shared, and the other callers
// already hold m_recv_lock. A null m_payload_hash tells PayloadHash to compute afresh, so it has
// to be cleared together with the hasher.
void V1Transport::ResetReceive()
{
    m_payload.clear();
    m_header_buffer.fill(0);
    m_reading_payload = false;
    m_header_pos = 0;
    m_payload_pos = 0;
    m_payload_hash = uint256{};
    m_payload_hasher.Reset();
}

bool V1Transport::HasCompleteMessage() const
{
    std::lock_guard lock{m_recv_lock};
    return CompleteInternal();
}

bool V1Transport::ConsumeReceivedBytes(std::span<const uint8_t>& msg_bytes)
{
    std::lock_guard lock{m_recv_lock};
    // One call reads only header or only payload bytes.
    const int n{m_reading_payload ? ReadPayload(msg_bytes) : readHeader(msg_bytes)};
    if (n < 0) {
        ResetReceive();
        return false;
    }
    // Zero is a valid count: once a message is complete, ReadPayload takes nothing more, so the
    // caller has to collect the message before further bytes are consumed.
    msg_bytes = msg_bytes.subspan(static_cast<size_t>(n));
    return true;
}

// Gathers the header across calls and returns the bytes used, or -1 for a header that ends the
// connection. With 10 of the 24 bytes buffered and 50 offered, it takes 14 and leaves 40 for
// ReadPayload in the next call.
int V1Transport::readHeader(std::span<const uint8_t> bytes)
{
    const uint32_t copy{std::min<uint32_t>(P2PMessageHeader::HEADER_SIZE - m_header_pos, bytes.size())};
    std::memcpy(m_header_buffer.data() + m_header_pos, bytes.data(), copy);
    m_header_pos += copy;
    if (m_header_pos < P2PMessageHeader::HEADER_SIZE) return static_cast<int>(copy);

    try {
        SpanReader{m_header_buffer} >> m_header;
    } catch (const std::exception&) {
        LogDebug(QDLog::NET, "Header error: Unable to deserialize, peer=%d\n", m_peer_id);
        return -1;
    }
    if (m_header.m_magic != m_net_magic) {
        LogDebug(QDLog::NET, "Header error: Wrong MessageStart %s received, peer=%d\n", BytesToHex(m_header.m_magic),
                 m_peer_id);
        return -1;
    }
    // The size is bounded before any payload is accepted, because ReadPayload relies on it for its
    // reservation and for its int result.
    if (m_header.m_size > MAX_PROTOCOL_MESSAGE_LENGTH) {
        LogDebug(QDLog::NET, "Header error: Size too large (%s, %u bytes), peer=%d\n",
                 FilterSafeChars(m_header.TypeText()), m_header.m_size, m_peer_id);
        return -1;
    }
    // For a declared size of 0 this alone completes the message, as m_payload_pos is already 0.
    m_reading_payload = true;
    return static_cast<int>(copy);
}

// Stopping at the declared size leaves the bytes of the following message in the caller's span.
// With a size of 100, 90 bytes read and 30 offered, 10 are taken and 20 remain.
int V1Transport::ReadPayload(std::span<const uint8_t> bytes)
{
    const uint32_t n{std::min<uint32_t>(m_header.m_size - m_payload_pos, bytes.size())};
    // Storage grows at most 256 KiB ahead of what arrived, so a large declared
    // size costs nothing before its bytes exist.
    if (m_payload.size() < size_t{m_payload_pos} + n) {
        m_payload.reserve(std::min<size_t>(m_header.m_size, size_t{m_payload_pos} + n + MAX_RECEIVE_GROWTH));
    }
    // Hashing each piece as it arrives spares a second pass over the payload when the message is
    // collected.
    m_payload_hasher.Write(bytes.data(), n);
    m_payload.write(std::as_bytes(bytes.first(n)));
    m_payload_pos += n;
    return static_cast<int>(n);
}

// Double SHA-256 of the payload, cached until ResetReceive. Finalizing ends the running hash, so
// this may only be called once the whole payload has been written.
const uint256& V1Transport::PayloadHash()
{
    if (m_payload_hash.IsNull()) {
        m_payload_hasher.Finalize(m_payload_hash.data());
        SHA256Hasher{}.Write(m_payload_hash.data(), uint256::WIDTH).Finalize(m_payload_hash.data());
    }
    return m_payload_hash;
}

CNetMessage V1Transport::GetReceivedMessage(std::chrono::microseconds time, bool& reject)
{
    std::lock_guard lock{m_recv_lock};
    reject = false;
    Assert(CompleteInternal());
    CNetMessage msg;
    // The payload moves out without a copy. The sizes below therefore come from the header, not
    // from the buffer that was just emptied.
    msg.m_body = std::move(m_payload);
    msg.m_msg_type = m_header.TypeText();
    msg.m_received_at = time;
    msg.m_body_size = m_header.m_size;
    msg.m_wire_size = m_header.m_size + P2PMessageHeader::HEADER_SIZE;

    // This refers to m_payload_hash itself, so it is of use only until ResetReceive clears that
    // field below.
    const uint256& hash{PayloadHash()};
    uint32_t entropy;
    std::memcpy(&entropy, hash.data(), sizeof(entropy));
    MixEventEntropy(entropy);
    // Only the leading bytes of the hash are compared, as many as the checksum field holds. A
    // mismatch drops the message but not the connection: the declared length was consumed in full,
    // so the stream is still in step.
    if (!std::equal(m_header.m_checksum.begin(), m_header.m_checksum.end(), hash.begin())) {
        LogDebug(QDLog::NET, "Header error: Wrong checksum (%s, %u bytes), expected %s was %s, peer=%d\n",
                 FilterSafeChars(msg.m_msg_type), msg.m_body_size,
                 BytesToHex(std::span{hash.data(), P2PMessageHeader::CHECKSUM_SIZE}), BytesToHex(m_header.m_checksum),
                 m_peer_id);
        reject = true;
    } else if (!m_header.HasValidType()) {
        LogDebug(QDLog::NET, "Header error: Invalid message type (%s, %u bytes), peer=%d\n",
                 FilterSafeChars(msg.m_msg_type), msg.m_body_size, m_peer_id);
        reject = true;
    }
    // Runs for rejected messages too, since the next header can only be read from a cleared state.
    ResetReceive();
    return msg;
}

bool V1Transport::QueueMessageToSend(CSerializedNetMsg& msg)
{
    std::lock_guard lock{m_send_lock};
    // Refuses while any header or payload byte is unsent. After the last byte the payload is
    // released and the offset is 0, so 0 < 0 fails and a new message is accepted.
    if (m_header_pending || m_send_offset < m_outgoing.m_bytes.size()) return false;
    uint256 hash;
    SHA256Hasher{}.Write(msg.m_bytes.data(), msg.m_bytes.size()).Finalize(hash.data());
    SHA256Hasher{}.Write(hash.data(), uint256::WIDTH).Finalize(hash.data());
    // The header needs the type and size from msg, so it must be built before msg is moved into
    // m_outgoing. Its checksum is the start of the same double hash that PayloadHash computes on
    // the receiving side.
    P2PMessageHeader header{m_net_magic, msg.m_msg_type, static_cast<uint32_t>(msg.m_bytes.size())};
    std::copy_n(hash.begin(), P2PMessageHeader::CHECKSUM_SIZE, header.m_checksum.begin());
    std::vector<unsigned char> wire;
    ByteVectorWriter{wire, 0, header};
    std::copy(wire.begin(), wire.end(), m_wire_header.begin());
    m_outgoing = std::move(msg);
    m_header_pending = true;
    m_send_offset = 0;
    return true;
}

Transport::SendChunk V1Transport::PeekBytesToSend(bool have_next_message) const
{
    std::lock_guard lock{m_send_lock};
    // Header and payload live in separate buffers and go out as separate chunks. While the header
    // is pending, a non-empty payload counts as more to come even when no further message waits.
    if (m_header_pending) {
        return {std::span{m_wire_header}.subspan(m_send_offset), have_next_message || !m_outgoing.m_bytes.empty(),
                m_outgoing.m_msg_type};
    }
    return {std::span{m_outgoing.m_bytes}.subspan(m_send_offset), have_next_message, m_outgoing.m_msg_type};
}

// n must not exceed the span last peeked, because the end of a buffer is detected by equality. The
// offset counts within the header first and then restarts for the payload: marks of 10 and 14
// bring it to 24, which ends the header and sets it back to 0.
void V1Transport::MarkBytesSent(size_t n)
{
    std::lock_guard lock{m_send_lock};
    m_send_offset += n;
    if (m_header_pending) {
        if (m_send_offset == P2PMessageHeader::HEADER_SIZE) {
            m_header_pending = false;
            m_send_offset = 0;
        }
    } else if (m_send_offset == m_outgoing.m_bytes.size()) {
        // Release the storage, not just its contents.
        Release(m_outgoing.m_bytes);
        m_send_offset = 0;
    }
}

size_t V1Transport::SendBufferUsage() const
{
    std::lock_guard lock{m_send_lock};
    return m_outgoing.MemoryUsage();
}

namespace {
// Short ids of the encrypted transport; ids 0 and 29 to 32 carry no type.
constexpr std::array<const char*, 33> SHORT_MESSAGE_IDS{
    "",
    NetMsgType::ADDR,        NetMsgType::BLOCK,     NetMsgType::BLOCKTXN,    NetMsgType::CMPCTBLOCK,
    NetMsgType::FEEFILTER,   NetMsgType::FILTERADD, NetMsgType::FILTERCLEAR, NetMsgType::FILTERLOAD,
    NetMsgType::GETBLOCKS,   NetMsgType::GETBLOCKTXN, NetMsgType::GETDATA,   NetMsgType::GETHEADERS,
    NetMsgType::HEADERS,     NetMsgType::INV,       NetMsgType::MEMPOOL,     NetMsgType::MERKLEBLOCK,
    NetMsgType::NOTFOUND,    NetMsgType::PING,      NetMsgType::PONG,        NetMsgType::SENDCMPCT,
    NetMsgType::TX,          NetMsgType::GETCFILTERS, NetMsgType::CFILTER,   NetMsgType::GETCFHEADERS,
    NetMsgType::CFHEADERS,   NetMsgType::GETCFCHECKPT, NetMsgType::CFCHECKPT, NetMsgType::ADDRV2,
    "", "", "", "",
};

// The inverse of SHORT_MESSAGE_IDS, for the sending side. It is built on first use, and
// initialisation of a local static is thread-safe, so concurrent first calls from several
// connections build it once.
const std::map<std::string, uint8_t>& ShortIdByType()
{
    static const std::map<std::string, uint8_t> map{[] {
        std::map<std::string, uint8_t> m;
        // Starts at 1 because a leading 0 byte announces a spelled-out type, as DecodeMessageType
        // reads it.
        for (uint8_t id = 1; id < SHORT_MESSAGE_IDS.size(); ++id) m.emplace(SHORT_MESSAGE_IDS[id], id);
        return m;
    }()};
    return map;
}

// The longest the garbage phase can get: 4,095 bytes of garbage and a 16-byte terminator make
// 4,111. ProcessReceivedGarbageBytes gives up at exactly this size.
constexpr size_t MAX_HANDSHAKE_BUFFER{V2Transport::MAX_GARBAGE_LEN + Bip324Cipher::GARBAGE_TERMINATOR_LEN};

std::span<const std::byte> AsBytes(const std::vector<uint8_t>& v) { return std::as_bytes(std::span{v}); }

CKey FreshKey()
{
    CKey key;
    key.GenerateNew(true);
    return key;
}

std::array<std::byte, 32> FreshEntropy()
{
    std::array<std::byte, 32> ent;
    FastRandomContext{}.FillBytes(ent);
    return ent;
}

std::vector<uint8_t> FreshGarbage()
{
    FastRandomContext rng;
    // The + 1 makes the full 4,095 bytes reachable, since the bound itself is excluded.
    std::vector<uint8_t> garbage(rng.UniformBelow(V2Transport::MAX_GARBAGE_LEN + 1));
    rng.FillBytes(garbage);
    return garbage;
}
} // namespace

V2Transport::V2Transport(NodeId node_id, bool initiator)
    : V2Transport{node_id, initiator, FreshKey(), FreshEntropy(), FreshGarbage()}
{
}

V2Transport::V2Transport(NodeId node_id, bool initiator, const CKey& key, std::span<const std::byte> ent32,
                         std::vector<uint8_t> garbage)
    : m_packet_cipher{key, ent32}, m_initiator{initiator}, m_peer_id{node_id}, m_plain_fallback{node_id},
      m_rx_state{initiator ? V2RecvState::PEER_KEY : V2RecvState::PROBE_V1}, m_our_garbage{std::move(garbage)},
      m_tx_state{initiator ? V2SendState::AWAITING_PEER_KEY : V2SendState::UNDECIDED}
{
    // A peer stops looking for the terminator after this much garbage, so a longer run would break
    // the handshake.
    Assert(m_our_garbage.size() <= MAX_GARBAGE_LEN);
    // An initiator speaks first. A responder queues nothing until the peer's first bytes show
    // which protocol it uses.
    if (initiator) {
        std::lock_guard lock{m_send_lock};
        QueueHandshake();
    }
}

// Puts our public key and garbage into the send buffer as one unencrypted run. The terminator
// cannot follow yet, as it is derived from the shared secret, and m_our_garbage is kept because
// the version packet still has to authenticate it.
void V2Transport::QueueHandshake()
{
    const auto key{m_packet_cipher.GetOurPubKey().data()};
    m_send_bytes.clear();
    m_send_bytes.reserve(key.size() + m_our_garbage.size());
    const auto* k{reinterpret_cast<const uint8_t*>(key.data())};
    m_send_bytes.insert(m_send_bytes.end(), k, k + key.size());
    m_send_bytes.insert(m_send_bytes.end(), m_our_garbage.begin(), m_our_garbage.end());
}

// The number of bytes the current state may take before they must be processed. Stopping at each
// boundary keeps bytes of the next phase out of m_recv_bytes.
size_t V2Transport::MaxBytesToProcess() const
{
    switch (m_rx_state) {
    case V2RecvState::PROBE_V1: return 16 - m_recv_bytes.size();
    case V2RecvState::PEER_KEY: return ElligatorSwiftKey::SIZE - m_recv_bytes.size();
    case V2RecvState::GARBAGE: return 1; // the terminator is looked for after each byte
    case V2RecvState::VERSION_PACKET:
    case V2RecvState::APPLICATION:
        // The packet size is unknown until the 3-byte length field is in. After that, m_packet_len
        // counts the contents only and EXPANSION covers length field, header byte and tag: 100
        // bytes of contents make a packet of 120, of which 117 are still due once the length is
        // buffered.
        if (m_recv_bytes.size() < Bip324Cipher::LENGTH_LEN) return Bip324Cipher::LENGTH_LEN - m_recv_bytes.size();
        return m_packet_len + Bip324Cipher::EXPANSION - m_recv_bytes.size();
    case V2RecvState::MESSAGE_READY:
    case V2RecvState::FALLBACK_V1: return 0;
    }
    return 0;
}

bool V2Transport::ConsumeReceivedBytes(std::span<const uint8_t>& msg_bytes)
{
    std::lock_guard lock{m_recv_lock};
    if (m_rx_state == V2RecvState::FALLBACK_V1) return m_plain_fallback.ConsumeReceivedBytes(msg_bytes);

    while (!msg_bytes.empty()) {
        const size_t limit{MaxBytesToProcess()};
        const size_t n{std::min(limit, msg_bytes.size())};
        if (m_recv_bytes.size() + n > m_recv_bytes.capacity()) {
            switch (m_rx_state) {
            // One reservation serves the whole handshake: ProcessReceivedKeyBytes empties the
            // buffer with clear(), which keeps the capacity for the garbage.
            case V2RecvState::PROBE_V1:
            case V2RecvState::PEER_KEY:
            case V2RecvState::GARBAGE: m_recv_bytes.reserve(MAX_HANDSHAKE_BUFFER); break;
            case V2RecvState::VERSION_PACKET:
            case V2RecvState::APPLICATION:
                // Grow at most 256 KiB ahead of what arrived.
                m_recv_bytes.reserve(m_recv_bytes.size() + std::min(msg_bytes.size() + MAX_RECEIVE_GROWTH, limit));
                break;
            case V2RecvState::MESSAGE_READY:
            case V2RecvState::FALLBACK_V1: break;
            }
        }
        m_recv_bytes.insert(m_recv_bytes.end(), msg_bytes.begin(), msg_bytes.begin() + n);
        // The bytes leave the caller's span before they are processed. From here on m_recv_bytes
        // holds the only copy the handlers work from.
        msg_bytes = msg_bytes.subspan(n);

        bool ok{true};
        switch (m_rx_state) {
        case V2RecvState::PROBE_V1:
            ProbeV1Prefix();
            // The caller offers the rest again, which then goes to the fallback.
            if (m_rx_state == V2RecvState::FALLBACK_V1) return true;
            break;
        case V2RecvState::PEER_KEY: ok = ProcessReceivedKeyBytes(); break;
        case V2RecvState::GARBAGE: ok = ProcessReceivedGarbageBytes(); break;
        case V2RecvState::VERSION_PACKET:
        case V2RecvState::APPLICATION: ok = ProcessReceivedPacketBytes(); break;
        // The limit in this state is 0, so nothing was taken and the rest stays with the caller
        // until GetReceivedMessage returns the state to APPLICATION. Without this return the loop
        // would spin forever.
        case V2RecvState::MESSAGE_READY: return true;
        case V2RecvState::FALLBACK_V1: Assert(!"unreachable"); break;
        }
        if (!ok) return false;
    }
    return true;
}

// Runs after each piece, so a single differing byte already starts the key exchange, while a match
// shorter than 16 bytes just waits for more. On a mismatch the bytes stay in m_recv_bytes, because
// they are the start of the peer's key.
void V2Transport::ProbeV1Prefix()
{
    // The first 16 bytes of a plain "version" header of our network.
    std::array<uint8_t, 16> prefix{};
    const auto& magic{CurrentChainParams().MessageStart()};
    std::copy(magic.begin(), magic.end(), prefix.begin());
    // Bytes 11 to 15 keep their initial zeros, which are the padding of the 12-byte type field.
    std::memcpy(prefix.data() + 4, "version", 7);

    const size_t len{std::min(prefix.size(), m_recv_bytes.size())};
    if (!std::equal(m_recv_bytes.begin(), m_recv_bytes.begin() + len, prefix.begin())) {
        m_rx_state = V2RecvState::PEER_KEY;
        std::lock_guard lock{m_send_lock};
        m_tx_state = V2SendState::AWAITING_PEER_KEY;
        QueueHandshake();
    } else if (m_recv_bytes.size() == prefix.size()) {
        std::lock_guard lock{m_send_lock};
        // Replays the 16 bytes already removed from the caller's span. They are fewer than a
        // 24-byte header, so the plain transport only buffers them and cannot reject them, which
        // the assertion relies on.
        std::span<const uint8_t> feed{m_recv_bytes};
        const bool ok{m_plain_fallback.ConsumeReceivedBytes(feed)};
        Assert(ok && feed.empty());
        m_rx_state = V2RecvState::FALLBACK_V1;
        m_tx_state = V2SendState::FALLBACK_V1;
        Release(m_recv_bytes);
        Release(m_send_bytes);
    }
}

bool V2Transport::ProcessReceivedKeyBytes()
{
    static constexpr uint8_t VERSION_TYPE[12]{'v', 'e', 'r', 's', 'i', 'o', 'n', 0, 0, 0, 0, 0};
    // ProbeV1Prefix compares the network magic as well, so a plain header with a different magic
    // ends up here. Its type field sits in bytes 4 to 15.
    if (!m_initiator && m_recv_bytes.size() >= 16 && std::equal(m_recv_bytes.begin() + 4, m_recv_bytes.begin() + 16, VERSION_TYPE)) {
        // A plain peer of another network.
        LogDebug(QDLog::NET, "V2 transport error: V1 peer with wrong MessageStart %s\n",
                 BytesToHex(std::span{m_recv_bytes}.first(4)));
        return false;
    }
    if (m_recv_bytes.size() < ElligatorSwiftKey::SIZE) return true;

    const ElligatorSwiftKey their_key{AsBytes(m_recv_bytes)};
    // Held to the end so that the READY state and the queued version packet become visible
    // together. If our key had already gone out, a sender seeing READY with an empty buffer could
    // otherwise put an application packet ahead of the version packet.
    std::lock_guard lock{m_send_lock};
    m_packet_cipher.DeriveKeys(their_key, m_initiator);
    m_rx_state = V2RecvState::GARBAGE;
    m_recv_bytes.clear();
    m_tx_state = V2SendState::READY;

    const auto terminator{m_packet_cipher.GetSendGarbageTerminator()};
    const auto* t{reinterpret_cast<const uint8_t*>(terminator.data())};
    // Appended rather than assigned, because our key and garbage may still be partly unsent and
    // m_send_offset counts from their start.
    m_send_bytes.insert(m_send_bytes.end(), t, t + terminator.size());
    // The version packet: empty contents, bound to our garbage.
    const size_t at{m_send_bytes.size()};
    m_send_bytes.resize(at + Bip324Cipher::EXPANSION);
    m_packet_cipher.SealPacket({}, AsBytes(m_our_garbage), /*ignore=*/false,
                               std::as_writable_bytes(std::span{m_send_bytes}.subspan(at)));
    Release(m_our_garbage);
    return true;
}

// Called after each single byte, so the terminator can only be at the end of the buffer. What
// precedes it is kept as m_peer_garbage to authenticate the first packet. A peer that sends no
// garbage matches at 16 bytes and leaves it empty.
bool V2Transport::ProcessReceivedGarbageBytes()
{
    const auto terminator{m_packet_cipher.GetReceiveGarbageTerminator()};
    if (m_recv_bytes.size() >= terminator.size() &&
        std::ranges::equal(AsBytes(m_recv_bytes).last(terminator.size()), terminator)) {
        m_peer_garbage.assign(m_recv_bytes.begin(), m_recv_bytes.end() - terminator.size());
        m_recv_bytes.clear();
        m_rx_state = V2RecvState::VERSION_PACKET;
    } else if (m_recv_bytes.size() == MAX_HANDSHAKE_BUFFER) {
        LogDebug(QDLog::NET, "V2 transport error: missing garbage terminator, peer=%d\n", m_peer_id);
        return false;
    }
    return true;
}

bool V2Transport::ProcessReceivedPacketBytes()
{
    // Reached once per packet, because MaxBytesToProcess stops exactly here. That matters:
    // decrypting a length advances the cipher's state, so a repeated call would put both ends out
    // of step.
    if (m_recv_bytes.size() == Bip324Cipher::LENGTH_LEN) {
        m_packet_len = m_packet_cipher.OpenLength(AsBytes(m_recv_bytes));
        // The peer chooses this number, so it is bounded before it steers reservations and read
        // limits.
        if (m_packet_len > MAX_CONTENTS_LEN) {
            LogDebug(QDLog::NET, "V2 transport error: packet too large (%u bytes), peer=%d\n", m_packet_len, m_peer_id);
            return false;
        }
        return true;
    }
    // Anything between the length field and the full packet just waits for more bytes. The
    // smallest full packet has empty contents and is 20 bytes long.
    if (m_recv_bytes.size() <= Bip324Cipher::LENGTH_LEN ||
        m_recv_bytes.size() != m_packet_len + size_t{Bip324Cipher::EXPANSION}) {
        return true;
    }
    // The length field was already handled by OpenLength, so OpenPacket gets only what follows it,
    // with an output buffer of exactly the contents' size.
    m_recv_contents.resize(m_packet_len);
    bool ignore{false};
    if (!m_packet_cipher.OpenPacket(AsBytes(m_recv_bytes).subspan(Bip324Cipher::LENGTH_LEN), AsBytes(m_peer_garbage),
                                    ignore, std::as_writable_bytes(std::span{m_recv_contents}))) {
        LogDebug(QDLog::NET, "V2 transport error: packet decryption failure (%u bytes), peer=%d\n", m_packet_len,
                 m_peer_id);
        return false;
    }
    // Only the first packet, decoy or not, is bound to the garbage.
    Release(m_peer_garbage);
    uint32_t entropy;
    std::memcpy(&entropy, m_recv_bytes.data() + m_recv_bytes.size() - sizeof(entropy), sizeof(entropy));
    MixEventEntropy(entropy);
    // A decoy leaves the state as it was, so the next packet is awaited in the same phase.
    if (!ignore) {
        // The version packet's contents are not interpreted.
        m_rx_state = m_rx_state == V2RecvState::VERSION_PACKET ? V2RecvState::APPLICATION : V2RecvState::MESSAGE_READY;
    }
    // An empty buffer makes MaxBytesToProcess start over at the next packet's length field. The
    // contents are kept only for a finished message, where GetReceivedMessage reads them.
    Release(m_recv_bytes);
    if (m_rx_state != V2RecvState::MESSAGE_READY) Release(m_recv_contents);
    return true;
}

bool V2Transport::HasCompleteMessage() const
{
    std::lock_guard lock{m_recv_lock};
    if (m_rx_state == V2RecvState::FALLBACK_V1) return m_plain_fallback.HasCompleteMessage();
    return m_rx_state == V2RecvState::MESSAGE_READY;
}

// Strips the type from the front, so that on success contents covers only the payload. A non-zero
// first byte is a short id: 18 means PING, with the payload starting at byte 1. A zero is followed
// by a 12-byte name, with the payload at byte 13. Empty contents, an id beyond the table and a
// short or malformed name give nullopt.
std::optional<std::string> V2Transport::DecodeMessageType(std::span<const uint8_t>& contents)
{
    if (contents.empty()) return std::nullopt;
    const uint8_t first{contents[0]};
    contents = contents.subspan(1);
    if (first != 0) {
        if (first < SHORT_MESSAGE_IDS.size()) return SHORT_MESSAGE_IDS[first];
        return std::nullopt;
    }
    if (contents.size() < P2PMessageHeader::MESSAGE_TYPE_SIZE) return std::nullopt;
    std::string type;
    bool ended{false};
    for (size_t i = 0; i < P2PMessageHeader::MESSAGE_TYPE_SIZE; ++i) {
        const uint8_t c{contents[i]};
        if (c == 0) {
            // After the first zero only zeros may follow: "ab" padded with zeros passes, but
            // another letter after the padding is refused. A name filling all 12 bytes needs no
            // zero.
            ended = true;
        } else if (ended || c < 0x20 || c > 0x7F) {
            return std::nullopt;
        } else {
            type.push_back(static_cast<char>(c));
        }
    }
    contents = contents.subspan(P2PMessageHeader::MESSAGE_TYPE_SIZE);
    return type;
}

CNetMessage V2Transport::GetReceivedMessage(std::chrono::microseconds time, bool& reject)
{
    std::lock_guard lock{m_recv_lock};
    if (m_rx_state == V2RecvState::FALLBACK_V1) return m_plain_fallback.GetReceivedMessage(time, reject);
    Assert(m_rx_state == V2RecvState::MESSAGE_READY);

    CNetMessage msg;
    // A view into m_recv_contents, which must therefore stay untouched until the payload has been
    // copied into the message.
    std::span<const uint8_t> contents{m_recv_contents};
    const auto type{DecodeMessageType(contents)};
    // Counts the whole packet: a ping with an 8-byte payload has 9 bytes of contents and 29 on the
    // wire.
    msg.m_wire_size = static_cast<uint32_t>(m_recv_contents.size() + Bip324Cipher::EXPANSION);
    msg.m_received_at = time;
    if (type) {
        reject = false;
        msg.m_msg_type = *type;
        msg.m_body_size = static_cast<uint32_t>(contents.size());
        msg.m_body.write(std::as_bytes(contents));
    } else {
        LogDebug(QDLog::NET, "V2 transport error: invalid message type (%u bytes contents), peer=%d\n",
                 m_recv_contents.size(), m_peer_id);
        reject = true;
    }
    Release(m_recv_contents);
    // Lets ConsumeReceivedBytes take bytes again. This holds after a rejected type too, since the
    // packet was consumed whole and the next one can be read.
    m_rx_state = V2RecvState::APPLICATION;
    return msg;
}

bool V2Transport::QueueMessageToSend(CSerializedNetMsg& msg)
{
    std::lock_guard lock{m_send_lock};
    if (m_tx_state == V2SendState::FALLBACK_V1) return m_plain_fallback.QueueMessageToSend(msg);
    // Requiring an empty buffer allows one packet at a time and holds application messages back
    // until the handshake bytes have gone out.
    if (m_tx_state != V2SendState::READY || !m_send_bytes.empty()) return false;

    std::vector<uint8_t> contents;
    const auto& ids{ShortIdByType()};
    if (const auto it{ids.find(msg.m_msg_type)}; it != ids.end()) {
        contents.reserve(1 + msg.m_bytes.size());
        contents.push_back(it->second);
    } else {
        contents.reserve(1 + P2PMessageHeader::MESSAGE_TYPE_SIZE + msg.m_bytes.size());
        // The resize fills with zeros, which supplies both the leading 0 byte and the padding
        // after a shorter name.
        contents.resize(1 + P2PMessageHeader::MESSAGE_TYPE_SIZE);
        Assert(msg.m_msg_type.size() <= P2PMessageHeader::MESSAGE_TYPE_SIZE);
        std::copy(msg.m_msg_type.begin(), msg.m_msg_type.end(), contents.begin() + 1);
    }
    contents.insert(contents.end(), msg.m_bytes.begin(), msg.m_bytes.end());
    m_send_bytes.resize(contents.size() + Bip324Cipher::EXPANSION);
    m_packet_cipher.SealPacket(AsBytes(contents), {}, /*ignore=*/false, std::as_writable_bytes(std::span{m_send_bytes}));
    m_send_msg_type = msg.m_msg_type;
    // The payload now exists in encrypted form in m_send_bytes, so the plain copy is dropped at
    // once.
    Release(msg.m_bytes);
    return true;
}

Transport::SendChunk V2Transport::PeekBytesToSend(bool have_next_message) const
{
    std::lock_guard lock{m_send_lock};
    if (m_tx_state == V2SendState::FALLBACK_V1) return m_plain_fallback.PeekBytesToSend(have_next_message);
    // Before READY no message can be queued, so a waiting one does not count as more to come.
    return {std::span{m_send_bytes}.subspan(m_send_offset), have_next_message && m_tx_state == V2SendState::READY,
            m_send_msg_type};
}

void V2Transport::MarkBytesSent(size_t n)
{
    std::lock_guard lock{m_send_lock};
    if (m_tx_state == V2SendState::FALLBACK_V1) return m_plain_fallback.MarkBytesSent(n);
    if (m_tx_state == V2SendState::AWAITING_PEER_KEY && m_send_offset == 0 && n > 0) {
        LogDebug(QDLog::NET, "start sending v2 handshake to peer=%d\n", m_peer_id);
    }
    m_send_offset += n;
    // Noted before the offset is reset below, and never cleared. If key and garbage go out in a
    // single call, the offset passes 24 here and is 0 again a few lines later, yet CanRetryAsV1
    // still learns of it.
    if (m_send_offset >= P2PMessageHeader::HEADER_SIZE) m_sent_v1_header_size = true;
    if (m_send_offset == m_send_bytes.size()) {
        m_send_offset = 0;
        Release(m_send_bytes);
    }
}

size_t V2Transport::SendBufferUsage() const
{
    std::lock_guard lock{m_send_lock};
    if (m_tx_state == V2SendState::FALLBACK_V1) return m_plain_fallback.SendBufferUsage();
    return sizeof(m_send_bytes) + MallocUsage(m_send_bytes.capacity());
}

// True when at least a plain header's worth of bytes went out and not one came back, which is how
// a node that only speaks the plain protocol behaves when it takes our key for a bad header. Any
// received byte rules a retry out.
bool V2Transport::CanRetryAsV1() const
{
    if (!m_initiator) return false;
    std::lock_guard recv_lock{m_recv_lock};
    if (m_rx_state != V2RecvState::PEER_KEY || !m_recv_bytes.empty()) return false;
    std::lock_guard send_lock{m_send_lock};
    return m_sent_v1_header_size;
}

Transport::Info V2Transport::InfoSnapshot() const
{
    std::lock_guard lock{m_recv_lock};
    if (m_rx_state == V2RecvState::FALLBACK_V1) return {TransportProtocolType::V1, std::nullopt};
    // The keys exist from the key exchange on, but the session is reported only after the version
    // packet has been authenticated. Until then the transport counts as detecting.
    if (m_rx_state == V2RecvState::APPLICATION || m_rx_state == V2RecvState::MESSAGE_READY) {
        const auto id{m_packet_cipher.GetSessionID()};
        return {TransportProtocolType::V2, uint256{std::span{reinterpret_cast<const uint8_t*>(id.data()), id.size()}}};
    }
    return {TransportProtocolType::DETECTING, std::nullopt};
}
