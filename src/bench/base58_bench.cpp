/*
 * Times Base58Check and Bech32m encoding and decoding over fixed inputs. Each decode benchmark
 * encodes its text before the loop, so it reads a string with a valid checksum and the encoding
 * stays out of the measured time.
 */
#include <base58.h>
#include <bech32.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

const std::vector<unsigned char> PAYLOAD{0x00, 0xeb, 0x15, 0x23, 0x1d, 0xfc, 0xeb, 0x60, 0x92, 0x58, 0x86,
                                         0xb6, 0x7d, 0x06, 0x52, 0x99, 0x92, 0x59, 0x15, 0xae, 0xb1};

void Base58CheckEncodeBench(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(Base58CheckEncode(PAYLOAD));
}

void Base58CheckDecodeBench(benchmark::State& state)
{
    const std::string text{Base58CheckEncode(PAYLOAD)};
    std::vector<unsigned char> out;
    for (auto _ : state) benchmark::DoNotOptimize(Base58CheckDecode(text, out, 64));
}

// Values of 0 to 31, the range of one Bech32 character. Since 7 and 32 share no factor, the first
// 32 entries hold each value once and the rest repeat them: entry 5 is 35 % 32 = 3, and so is
// entry 37.
std::vector<uint8_t> Values()
{
    std::vector<uint8_t> v(52);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((i * 7) % 32);
    return v;
}

void Bech32EncodeBench(benchmark::State& state)
{
    const std::vector<uint8_t> values{Values()};
    for (auto _ : state) benchmark::DoNotOptimize(bech32::Bech32Encode(bech32::Encoding::BECH32M, "zvk", values));
}

void Bech32DecodeBench(benchmark::State& state)
{
    const std::string text{bech32::Bech32Encode(bech32::Encoding::BECH32M, "zvk", Values())};
    for (auto _ : state) benchmark::DoNotOptimize(bech32::Bech32Decode(text));
}

} // namespace

BENCHMARK(Base58CheckEncodeBench);
BENCHMARK(Base58CheckDecodeBench);
BENCHMARK(Bech32EncodeBench);
BENCHMARK(Bech32DecodeBench);
