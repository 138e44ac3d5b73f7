/*
 * Implements the small value types that messages are built from: the type field of the plain
 * header, memory estimates for queued messages, and readable names for inventory entries and
 * service bits. Nothing here keeps mutable state, and apart from the asserted type length and the
 * exception of CInv::GetMessageType, odd input yields a result rather than an error.
 */
#include <protocol.h>

#include <tinyformat/tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <stdexcept>

P2PMessageHeader::P2PMessageHeader(const MessageStartChars& magic, std::string_view msg_type, uint32_t size)
    : m_magic{magic}, m_size{size}
{
    // A longer type is a caller error.
    Assert(msg_type.size() <= MESSAGE_TYPE_SIZE);
    // A shorter type leaves the rest of m_type at its zero initializer, the padding that
    // HasValidType demands.
    std::copy(msg_type.begin(), msg_type.end(), m_type.begin());
}

std::string P2PMessageHeader::TypeText() const
{
    // A type of the full 12 characters has no zero byte, and the whole field is then the text.
    const auto end{std::find(m_type.begin(), m_type.end(), 0)};
    return {m_type.begin(), end};
}

bool P2PMessageHeader::HasValidType() const
{
    // "tx" followed by ten zeros passes, while a non-zero byte after the first zero fails. A field
    // of zeros only passes too, with an empty text.
    const auto end{std::find(m_type.begin(), m_type.end(), 0)};
    if (!std::all_of(m_type.begin(), end, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; })) return false;
    return std::all_of(end, m_type.end(), [](uint8_t c) { return c == 0; });
}

size_t CNetMessage::MemoryUsage() const
{
    // A capacity up to 15 is taken as text held inside the string itself. A capacity of 30 needs
    // 31 bytes with the terminator, which MallocUsage rounds to 48.
    return sizeof(*this) + (m_msg_type.capacity() > 15 ? MallocUsage(m_msg_type.capacity() + 1) : 0) +
           (m_body.MemoryFootprint() - sizeof(DataStream)); // the record itself is in sizeof(*this)
}

CSerializedNetMsg CSerializedNetMsg::Copy() const
{
    CSerializedNetMsg copy;
    copy.m_bytes = m_bytes;
    copy.m_msg_type = m_msg_type;
    return copy;
}

size_t CSerializedNetMsg::MemoryUsage() const
{
    // Short type texts live inside the string record.
    return sizeof(*this) + (m_msg_type.capacity() > 15 ? MallocUsage(m_msg_type.capacity() + 1) : 0) +
           MallocUsage(m_bytes.capacity());
}

// The array size is part of the type, so a new message type needs the count raised here and in the
// header.
const std::array<std::string, 35> KnownMessageTypes{
    NetMsgType::VERSION,     NetMsgType::VERACK,      NetMsgType::ADDR,        NetMsgType::ADDRV2,
    NetMsgType::SENDADDRV2,  NetMsgType::INV,         NetMsgType::GETDATA,     NetMsgType::MERKLEBLOCK,
    NetMsgType::GETBLOCKS,   NetMsgType::GETHEADERS,  NetMsgType::TX,          NetMsgType::HEADERS,
    NetMsgType::BLOCK,       NetMsgType::GETADDR,     NetMsgType::MEMPOOL,     NetMsgType::PING,
    NetMsgType::PONG,        NetMsgType::NOTFOUND,    NetMsgType::FILTERLOAD,  NetMsgType::FILTERADD,
    NetMsgType::FILTERCLEAR, NetMsgType::SENDHEADERS, NetMsgType::FEEFILTER,   NetMsgType::SENDCMPCT,
    NetMsgType::CMPCTBLOCK,  NetMsgType::GETBLOCKTXN, NetMsgType::BLOCKTXN,    NetMsgType::GETCFILTERS,
    NetMsgType::CFILTER,     NetMsgType::GETCFHEADERS, NetMsgType::CFHEADERS,  NetMsgType::GETCFCHECKPT,
    NetMsgType::CFCHECKPT,   NetMsgType::WTXIDRELAY,  NetMsgType::SENDTXRCNCL,
};

std::string CInv::GetMessageType() const
{
    const std::string prefix{(m_inv_type & INV_WITNESS_FLAG) ? "witness-" : ""};
    // Clears bits 30 and 31 before the lookup: 0x40000001 becomes 1 and gives "witness-tx".
    switch (m_inv_type & ~(uint32_t{3} << 30)) {
    case INV_TX: return prefix + NetMsgType::TX;
    case INV_BLOCK: return prefix + NetMsgType::BLOCK;
    case INV_FILTERED_BLOCK: return prefix + NetMsgType::MERKLEBLOCK;
    case INV_CMPCT_BLOCK: return prefix + NetMsgType::CMPCTBLOCK;
    case INV_WTX: return prefix + "wtx";
    default:
        throw std::out_of_range(
            tfm::format("CInv::GetMessageType(): type=%d unknown type", static_cast<int32_t>(m_inv_type)));
    }
}

std::string CInv::Describe() const
{
    try {
        return tfm::format("%s %s", GetMessageType(), m_hash.ToHexString());
    } catch (const std::out_of_range&) {
        return tfm::format("0x%08x %s", m_inv_type, m_hash.ToHexString());
    }
}

bool CInv::IsGenTxMsg() const
{
    // Compares the whole value, so INV_WTX combined with the witness flag does not count.
    return m_inv_type == INV_TX || m_inv_type == INV_WTX || m_inv_type == (INV_TX | INV_WITNESS_FLAG);
}

std::string ServiceFlagName(unsigned bit)
{
    switch (bit) {
    case 0: return "NETWORK";
    case 2: return "BLOOM";
    case 3: return "WITNESS";
    case 6: return "COMPACT_FILTERS";
    case 10: return "NETWORK_LIMITED";
    case 11: return "P2P_V2";
    default: return tfm::format("UNKNOWN[2^%u]", bit);
    }
}

std::vector<std::string> ServiceFlagsToNames(uint64_t flags)
{
    std::vector<std::string> names;
    // The shifted one must be 64 bits wide to reach bit 63. Flags of 9 have bits 0 and 3 set and
    // give "NETWORK", "WITNESS".
    for (unsigned bit = 0; bit < 64; ++bit) {
        if (flags & (uint64_t{1} << bit)) names.push_back(ServiceFlagName(bit));
    }
    return names;
}

const HashWriter& g_tx_relay_salt_hasher{HASHER_TXRELAY_SALT};
