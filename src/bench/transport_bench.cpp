// Message framing throughput of both transports, and the encrypted handshake.
// Compare with SHA256Bytes (the plain transport hashes every payload twice)
// and ChaCha20Poly1305Seal (the encrypted one seals and opens each packet).
#include <bench/key_context.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <key.h>
#include <protocol.h>
#include <transport.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

void Setup()
{
    bench::EnsureKeyContext();
    SelectChainParams(ChainKind::REGTEST);
}

/** Moves what from has to send into to, collecting complete messages. */
size_t Move(Transport& from, Transport& to)
{
    size_t messages{0};
    for (;;) {
        const auto chunk{from.PeekBytesToSend(false)};
        if (chunk.bytes.empty()) return messages;
        std::span<const uint8_t> in{chunk.bytes};
        const size_t n{in.size()};
        while (!in.empty()) {
            if (!to.ConsumeReceivedBytes(in)) return messages;
            if (to.HasCompleteMessage()) {
                bool reject;
                benchmark::DoNotOptimize(to.GetReceivedMessage(std::chrono::microseconds{0}, reject));
                ++messages;
            }
        }
        from.MarkBytesSent(n);
    }
}

/** Sends 1 MiB in messages of `size` bytes from a to b. */
void RoundTrip(benchmark::State& state, Transport& a, Transport& b, size_t size)
{
    const std::vector<uint8_t> payload(size, 0x5a);
    const size_t count{(size_t{1} << 20) / size};
    for (auto _ : state) {
        for (size_t i = 0; i < count; ++i) {
            CSerializedNetMsg msg;
            msg.m_msg_type = "block";
            msg.m_bytes = payload;
            a.QueueMessageToSend(msg);
            Move(a, b);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
}

void V1TransportRoundTrip1MB(benchmark::State& state)
{
    Setup();
    V1Transport a{0}, b{1};
    RoundTrip(state, a, b, size_t{1} << 20);
}
BENCHMARK(V1TransportRoundTrip1MB);

std::pair<std::unique_ptr<V2Transport>, std::unique_ptr<V2Transport>> Handshake()
{
    auto a{std::make_unique<V2Transport>(0, true)};
    auto b{std::make_unique<V2Transport>(1, false)};
    for (int i = 0; i < 3; ++i) {
        Move(*a, *b);
        Move(*b, *a);
    }
    return {std::move(a), std::move(b)};
}

void V2TransportRoundTrip1MB(benchmark::State& state)
{
    Setup();
    auto [a, b] = Handshake();
    RoundTrip(state, *a, *b, 4096);
}
BENCHMARK(V2TransportRoundTrip1MB);

void V2Handshake(benchmark::State& state)
{
    Setup();
    for (auto _ : state) benchmark::DoNotOptimize(Handshake());
}
BENCHMARK(V2Handshake);

// The floor of V2Handshake: per side one key, one encoding and one agreement.
void EllSwiftCreateAndEcdh(benchmark::State& state)
{
    Setup();
    const std::array<std::byte, 32> ent{};
    for (auto _ : state) {
        CKey a, b;
        a.GenerateNew(true);
        b.GenerateNew(true);
        const auto ea{a.MakeEllSwiftPubKey(ent)}, eb{b.MakeEllSwiftPubKey(ent)};
        benchmark::DoNotOptimize(a.EllSwiftSharedSecret(eb, ea, true));
        benchmark::DoNotOptimize(b.EllSwiftSharedSecret(ea, eb, false));
    }
}
BENCHMARK(EllSwiftCreateAndEcdh);

} // namespace
