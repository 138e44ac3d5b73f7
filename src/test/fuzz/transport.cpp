// Peer bytes into the plain and encrypted transports.
#include <test/fuzz/fuzz.h>

#include <transport.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace {
/** Feeds data in pieces whose sizes come from the data itself; returns how
 *  many messages were accepted, or -1 when the transport refused the stream. */
int FeedAll(Transport& t, fuzz::Input data)
{
    int accepted{0};
    size_t step{1};
    while (!data.empty()) {
        std::span<const uint8_t> piece{data.first(std::min(step, data.size()))};
        const size_t offered{piece.size()};
        if (!t.ConsumeReceivedBytes(piece)) return -1;
        FUZZ_CHECK(piece.size() <= offered);
        data = data.subspan(offered - piece.size());
        step = 1 + (step * 31 + offered) % 700;
        if (t.HasCompleteMessage()) {
            bool reject{true};
            const CNetMessage msg{t.GetReceivedMessage(std::chrono::microseconds{0}, reject)};
            FUZZ_CHECK(msg.m_body.size() == msg.m_body_size || reject);
            FUZZ_CHECK(msg.m_body_size <= MAX_PROTOCOL_MESSAGE_LENGTH);
            if (!reject) ++accepted;
        }
    }
    return accepted;
}
} // namespace

bool fuzz::Transport(Input data)
{
    V1Transport plain{0};
    const int v1{FeedAll(plain, data)};
    // A responder probes for a plain peer first; an initiator reads a key.
    for (const bool initiator : {false, true}) {
        V2Transport encrypted{1, initiator};
        const int v2{FeedAll(encrypted, data)};
        if (!initiator && data.size() >= 16 && v2 != -1 &&
            encrypted.InfoSnapshot().transport_type == TransportProtocolType::V1) {
            FUZZ_CHECK(v2 == v1);
        }
    }
    return v1 > 0;
}

QUENDAL_FUZZ_ENTRY(fuzz::Transport)
