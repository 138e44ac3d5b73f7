#ifndef QUENDAL_NETMESSAGEMAKER_H
#define QUENDAL_NETMESSAGEMAKER_H

// Makers of outgoing peer-to-peer messages: the payload values are
// serialized in order with the wire encoding (little-endian integers,
// compact-size counts and lengths, hashes as stored).

#include <primitives/block.h>
#include <protocol.h>
#include <serialize.h>
#include <streams.h>

#include <string>
#include <utility>
#include <vector>

/** A message of type msg_type whose payload is args, serialized in order. */
template <typename... Args>
CSerializedNetMsg MakeSerializedNetMsg(std::string msg_type, const Args&... args)
{
    CSerializedNetMsg msg;
    msg.m_msg_type = std::move(msg_type);
    ByteVectorWriter{msg.m_bytes, 0, args...};
    return msg;
}

/** "headers": each header followed by a zero transaction count. */
inline CSerializedNetMsg MakeHeadersMsg(const std::vector<CBlockHeader>& headers)
{
    CSerializedNetMsg msg;
    msg.m_msg_type = NetMsgType::HEADERS;
    ByteVectorWriter w{msg.m_bytes, 0};
    EmitCompactSize(w, headers.size());
    for (const CBlockHeader& header : headers) w << header << uint8_t{0};
    return msg;
}

#endif // QUENDAL_NETMESSAGEMAKER_H
