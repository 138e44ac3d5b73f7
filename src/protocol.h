#ifndef QUENDAL_PROTOCOL_H
#define QUENDAL_PROTOCOL_H

// The vocabulary both transports and message processing share: the plain
// message header, the received and outgoing message records, the known
// message types, inventory entries and the names of the service bits.
// Plain values with no locks.

#include <chainparams.h>
#include <hash.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

/** The largest payload a peer may send in one message. */
inline constexpr uint32_t MAX_PROTOCOL_MESSAGE_LENGTH{4'000'000};

/** Heap memory the allocator hands out for a block of n bytes: 0 without a
 *  block, else rounded as ((n + 31) / 16) * 16. */
constexpr size_t MallocUsage(size_t n) { return n == 0 ? 0 : ((n + 31) / 16) * 16; }

/** The 24-byte header of the plain transport. */
class P2PMessageHeader
{
public:
    static constexpr size_t MESSAGE_START_SIZE = 4;
    static constexpr size_t MESSAGE_TYPE_SIZE = 12;
    static constexpr size_t CHECKSUM_SIZE = 4;
    static constexpr size_t HEADER_SIZE = MESSAGE_START_SIZE + MESSAGE_TYPE_SIZE + 4 + CHECKSUM_SIZE;

    P2PMessageHeader() = default;
    /** The type must be at most 12 characters (an assertion otherwise); the
     *  checksum starts zero and is set by the sender. */
    P2PMessageHeader(const MessageStartChars& magic, std::string_view msg_type, uint32_t size);

    /** The type field up to its first zero byte. */
    std::string TypeText() const;
    /** Printable ASCII up to the first zero byte, zeros after it. */
    bool HasValidType() const;

    SERIALIZE_METHODS(P2PMessageHeader, obj) { READWRITE(obj.m_magic, obj.m_type, obj.m_size, obj.m_checksum); }

    MessageStartChars m_magic{};
    std::array<uint8_t, MESSAGE_TYPE_SIZE> m_type{};
    uint32_t m_size{0};
    std::array<uint8_t, CHECKSUM_SIZE> m_checksum{};
};

/** A message received from a peer, owned by whoever took it from the transport. */
class CNetMessage
{
public:
    CNetMessage() = default;
    CNetMessage(CNetMessage&&) = default;
    CNetMessage& operator=(CNetMessage&&) = default;
    CNetMessage(const CNetMessage&) = delete;
    CNetMessage& operator=(const CNetMessage&) = delete;

    /** Estimated memory of the record and its blocks, for flow control. */
    size_t MemoryUsage() const;

    DataStream m_body;
    std::chrono::microseconds m_received_at{0}; // node clock
    uint32_t m_body_size{0};
    uint32_t m_wire_size{0}; // with the framing of its transport
    std::string m_msg_type;
};

/** A message to send: its serialized payload and type. */
struct CSerializedNetMsg {
    CSerializedNetMsg() = default;
    CSerializedNetMsg(CSerializedNetMsg&&) = default;
    CSerializedNetMsg& operator=(CSerializedNetMsg&&) = default;
    // Copying a payload is never implicit.
    CSerializedNetMsg(const CSerializedNetMsg&) = delete;
    CSerializedNetMsg& operator=(const CSerializedNetMsg&) = delete;
    CSerializedNetMsg Copy() const;

    /** Estimated memory of the record and its blocks, for flow control. */
    size_t MemoryUsage() const;

    std::vector<unsigned char> m_bytes;
    std::string m_msg_type;
};

namespace NetMsgType {
inline constexpr const char* VERSION{"version"};
inline constexpr const char* VERACK{"verack"};
inline constexpr const char* ADDR{"addr"};
inline constexpr const char* ADDRV2{"addrv2"};
inline constexpr const char* SENDADDRV2{"sendaddrv2"};
inline constexpr const char* INV{"inv"};
inline constexpr const char* GETDATA{"getdata"};
inline constexpr const char* MERKLEBLOCK{"merkleblock"};
inline constexpr const char* GETBLOCKS{"getblocks"};
inline constexpr const char* GETHEADERS{"getheaders"};
inline constexpr const char* TX{"tx"};
inline constexpr const char* HEADERS{"headers"};
inline constexpr const char* BLOCK{"block"};
inline constexpr const char* GETADDR{"getaddr"};
inline constexpr const char* MEMPOOL{"mempool"};
inline constexpr const char* PING{"ping"};
inline constexpr const char* PONG{"pong"};
inline constexpr const char* NOTFOUND{"notfound"};
inline constexpr const char* FILTERLOAD{"filterload"};
inline constexpr const char* FILTERADD{"filteradd"};
inline constexpr const char* FILTERCLEAR{"filterclear"};
inline constexpr const char* SENDHEADERS{"sendheaders"};
inline constexpr const char* FEEFILTER{"feefilter"};
inline constexpr const char* SENDCMPCT{"sendcmpct"};
inline constexpr const char* CMPCTBLOCK{"cmpctblock"};
inline constexpr const char* GETBLOCKTXN{"getblocktxn"};
inline constexpr const char* BLOCKTXN{"blocktxn"};
inline constexpr const char* GETCFILTERS{"getcfilters"};
inline constexpr const char* CFILTER{"cfilter"};
inline constexpr const char* GETCFHEADERS{"getcfheaders"};
inline constexpr const char* CFHEADERS{"cfheaders"};
inline constexpr const char* GETCFCHECKPT{"getcfcheckpt"};
inline constexpr const char* CFCHECKPT{"cfcheckpt"};
inline constexpr const char* WTXIDRELAY{"wtxidrelay"};
inline constexpr const char* SENDTXRCNCL{"sendtxrcncl"};
} // namespace NetMsgType

/** The 35 message types this node knows, in their fixed order. */
extern const std::array<std::string, 35> KnownMessageTypes;

/** Traffic of any type outside KnownMessageTypes is counted under this key. */
inline constexpr const char* NET_MESSAGE_TYPE_OTHER{"*other*"};

enum GetDataMsg : uint32_t {
    INV_UNDEFINED = 0,
    INV_TX = 1,
    INV_BLOCK = 2,
    INV_FILTERED_BLOCK = 3,
    INV_CMPCT_BLOCK = 4,
    INV_WTX = 5,
    INV_WITNESS_FLAG = uint32_t{1} << 30,
};

/** An inventory entry: what kind of object and its hash. */
class CInv
{
public:
    CInv() = default;
    CInv(uint32_t type, const uint256& hash) : m_inv_type{type}, m_hash{hash} {}

    SERIALIZE_METHODS(CInv, obj) { READWRITE(obj.m_inv_type, obj.m_hash); }

    /** "tx", "block", … with "witness-" before it when bit 30 is set; throws
     *  std::out_of_range for a base type outside 1 to 5. */
    std::string GetMessageType() const;
    /** "%s %s" of the type and hash, or "0x%08x %s" for an unknown type. */
    std::string Describe() const;
    bool IsGenTxMsg() const;

    friend bool operator==(const CInv& a, const CInv& b) = default;
    friend bool operator<(const CInv& a, const CInv& b)
    {
        return a.m_inv_type < b.m_inv_type || (a.m_inv_type == b.m_inv_type && a.m_hash < b.m_hash);
    }

    uint32_t m_inv_type{0};
    uint256 m_hash;
};

/** "NETWORK", "WITNESS", …, or "UNKNOWN[2^bit]". */
std::string ServiceFlagName(unsigned bit);
/** The names of the set bits, lowest first. */
std::vector<std::string> ServiceFlagsToNames(uint64_t flags);

/** The tagged writer for "Tx Relay Salting"; copy it and keep writing. */
extern const HashWriter& g_tx_relay_salt_hasher;

#endif // QUENDAL_PROTOCOL_H
