#ifndef QUENDAL_TRANSPORT_H
#define QUENDAL_TRANSPORT_H

// A connection's transport turns the socket's byte stream into whole
// received messages and whole outgoing messages into bytes for the socket.
// The receive side is driven by the socket thread, the send side by the
// socket and message threads; each side has its own lock, taken inside every
// operation, so callers hold none of them.

#include <bip324.h>
#include <chainparams.h>
#include <crypto/sha256.h>
#include <key.h>
#include <protocol.h>
#include <streams.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

using NodeId = int64_t;

/** What a connection speaks; detecting until the encrypted handshake settles it. */
enum class TransportProtocolType : uint8_t {
    DETECTING = 0,
    V1 = 1,
    V2 = 2,
};

/** Transports stage received bytes at most this far ahead of what arrived. */
inline constexpr size_t MAX_RECEIVE_GROWTH{256 * 1024};

class Transport
{
public:
    struct Info {
        TransportProtocolType transport_type;
        std::optional<uint256> session_id; // an established encrypted session only
    };

    /** Bytes for the socket now (possibly none), whether more will follow,
     *  and the type of the message they belong to ("" for handshake bytes). */
    struct SendChunk {
        std::span<const uint8_t> bytes;
        bool more;
        const std::string& msg_type;
    };

    virtual ~Transport() = default;

    virtual Info InfoSnapshot() const = 0;

    // Receive side.
    virtual bool HasCompleteMessage() const = 0;
    /** Consumes bytes from the front of msg_bytes, maybe not all: call again
     *  while bytes remain and no message is complete. False is a protocol
     *  violation and the caller closes the connection. */
    virtual bool ConsumeReceivedBytes(std::span<const uint8_t>& msg_bytes) = 0;
    /** Only when HasCompleteMessage. reject is set for a message to drop; it
     *  is still returned so that its size can be counted. */
    virtual CNetMessage GetReceivedMessage(std::chrono::microseconds time, bool& reject) = 0;

    // Send side.
    /** Takes the payload over when a new message can be sent now; false
     *  leaves msg untouched. */
    virtual bool QueueMessageToSend(CSerializedNetMsg& msg) = 0;
    /** Changes nothing; the span stays valid until the next MarkBytesSent or
     *  QueueMessageToSend. */
    virtual SendChunk PeekBytesToSend(bool have_next_message) const = 0;
    /** n bytes of the last peeked span went out. */
    virtual void MarkBytesSent(size_t n) = 0;
    /** Memory held by pending send data. */
    virtual size_t SendBufferUsage() const = 0;

    /** After a failed outbound attempt: whether a plain reconnection may work. */
    virtual bool CanRetryAsV1() const = 0;
};

/** The plain transport: a 24-byte header, then the payload. */
class V1Transport final : public Transport
{
public:
    explicit V1Transport(NodeId node_id);

    Info InfoSnapshot() const override { return {TransportProtocolType::V1, std::nullopt}; }
    bool HasCompleteMessage() const override;
    bool ConsumeReceivedBytes(std::span<const uint8_t>& msg_bytes) override;
    CNetMessage GetReceivedMessage(std::chrono::microseconds time, bool& reject) override;
    bool QueueMessageToSend(CSerializedNetMsg& msg) override;
    SendChunk PeekBytesToSend(bool have_next_message) const override;
    void MarkBytesSent(size_t n) override;
    size_t SendBufferUsage() const override;
    bool CanRetryAsV1() const override { return false; }

private:
    int readHeader(std::span<const uint8_t> bytes);
    int ReadPayload(std::span<const uint8_t> bytes);
    bool CompleteInternal() const { return m_reading_payload && m_payload_pos == m_header.m_size; }
    const uint256& PayloadHash();
    void ResetReceive();

    const MessageStartChars m_net_magic;
    const NodeId m_peer_id;

    mutable std::mutex m_recv_lock;
    SHA256Hasher m_payload_hasher;
    uint256 m_payload_hash;
    bool m_reading_payload{false};
    std::array<uint8_t, P2PMessageHeader::HEADER_SIZE> m_header_buffer{};
    P2PMessageHeader m_header;
    DataStream m_payload;
    uint32_t m_header_pos{0};
    uint32_t m_payload_pos{0};

    mutable std::mutex m_send_lock;
    std::array<uint8_t, P2PMessageHeader::HEADER_SIZE> m_wire_header{};
    CSerializedNetMsg m_outgoing;
    bool m_header_pending{false};
    size_t m_send_offset{0};
};

enum class V2RecvState : uint8_t {
    PROBE_V1 = 0,
    PEER_KEY = 1,
    GARBAGE = 2,
    VERSION_PACKET = 3,
    APPLICATION = 4,
    MESSAGE_READY = 5,
    FALLBACK_V1 = 6,
};
enum class V2SendState : uint8_t {
    UNDECIDED = 0,
    AWAITING_PEER_KEY = 1,
    READY = 2,
    FALLBACK_V1 = 3,
};

/** The encrypted transport (BIP 324). A responder recognises a plain peer by
 *  its first 16 bytes and hands everything to an embedded V1Transport. */
class V2Transport final : public Transport
{
public:
    static constexpr uint32_t MAX_GARBAGE_LEN{4095};
    /** Contents of an application packet: id byte, 12-byte type, payload. */
    static constexpr uint32_t MAX_CONTENTS_LEN{1 + P2PMessageHeader::MESSAGE_TYPE_SIZE + MAX_PROTOCOL_MESSAGE_LENGTH};

    /** A fresh key, random entropy and random garbage of 0 to 4,095 bytes. */
    V2Transport(NodeId node_id, bool initiator);
    /** Explicit key, entropy and garbage (tests). */
    V2Transport(NodeId node_id, bool initiator, const CKey& key, std::span<const std::byte> ent32,
                std::vector<uint8_t> garbage);

    Info InfoSnapshot() const override;
    bool HasCompleteMessage() const override;
    bool ConsumeReceivedBytes(std::span<const uint8_t>& msg_bytes) override;
    CNetMessage GetReceivedMessage(std::chrono::microseconds time, bool& reject) override;
    bool QueueMessageToSend(CSerializedNetMsg& msg) override;
    SendChunk PeekBytesToSend(bool have_next_message) const override;
    void MarkBytesSent(size_t n) override;
    size_t SendBufferUsage() const override;
    bool CanRetryAsV1() const override;

private:
    size_t MaxBytesToProcess() const;
    void ProbeV1Prefix();
    bool ProcessReceivedKeyBytes();
    bool ProcessReceivedGarbageBytes();
    bool ProcessReceivedPacketBytes();
    void QueueHandshake(); // with m_send_lock held
    static std::optional<std::string> DecodeMessageType(std::span<const uint8_t>& contents);

    Bip324Cipher m_packet_cipher;
    const bool m_initiator;
    const NodeId m_peer_id;
    V1Transport m_plain_fallback;

    mutable std::mutex m_recv_lock;
    uint32_t m_packet_len{0};
    std::vector<uint8_t> m_recv_bytes;
    std::vector<uint8_t> m_peer_garbage;
    std::vector<uint8_t> m_recv_contents;
    V2RecvState m_rx_state;

    mutable std::mutex m_send_lock;
    std::vector<uint8_t> m_send_bytes;
    uint32_t m_send_offset{0};
    std::vector<uint8_t> m_our_garbage;
    std::string m_send_msg_type;
    V2SendState m_tx_state;
    bool m_sent_v1_header_size{false};
};

#endif // QUENDAL_TRANSPORT_H
