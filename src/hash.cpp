/*
 * Builds the node's key-derivation, bloom-filter and tagged hashes on shared hash primitives. The
 * functions keep no state between calls. TaggedHashWriter also runs during static initialisation
 * to fill the writers at the end, so code running before main in another source file cannot count
 * on them being ready.
 */
#include <hash.h>

#include <crypto/hmac_sha512.h>

#include <bit>

void BIP32Hash(std::span<const unsigned char, 32> chain_code, uint32_t child, unsigned char header,
               std::span<const unsigned char, 32> data, std::span<unsigned char, 64> output)
{
    // Shifts make this big-endian on any host: child 0x80000001 becomes 80 00 00 01. The message
    // hashed is 1 + 32 + 4 = 37 bytes.
    unsigned char num[4];
    num[0] = (child >> 24) & 0xff;
    num[1] = (child >> 16) & 0xff;
    num[2] = (child >> 8) & 0xff;
    num[3] = child & 0xff;
    HMACSHA512(chain_code.data(), chain_code.size())
        .Write(&header, 1)
        .Write(data.data(), data.size())
        .Write(num, sizeof(num))
        .Finalize(output.data());
}

uint32_t Murmur3Hash32(uint32_t seed, std::span<const unsigned char> data)
{
    uint32_t h1{seed};
    constexpr uint32_t c1{0xcc9e2d51};
    constexpr uint32_t c2{0x1b873593};
    // Whole 4-byte words go through the loop, the rest through the switch: 7 bytes give one word
    // and a 3-byte tail.
    const size_t nblocks{data.size() / 4};
    for (size_t i = 0; i < nblocks; ++i) {
        const unsigned char* p = data.data() + 4 * i;
        uint32_t k1 = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        k1 *= c1;
        k1 = std::rotl(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = std::rotl(h1, 13);
        h1 = h1 * 5 + 0xe6546b64;
    }
    const unsigned char* tail = data.data() + nblocks * 4;
    uint32_t k1{0};
    switch (data.size() & 3) {
    case 3:
        k1 ^= uint32_t{tail[2]} << 16;
        [[fallthrough]];
    case 2:
        k1 ^= uint32_t{tail[1]} << 8;
        [[fallthrough]];
    case 1:
        // Longer tails fall through to here, so a tail is mixed once; a length divisible by 4
        // skips this.
        k1 ^= tail[0];
        k1 *= c1;
        k1 = std::rotl(k1, 15);
        k1 *= c2;
        h1 ^= k1;
    }
    h1 ^= static_cast<uint32_t>(data.size());
    h1 ^= h1 >> 16;
    h1 *= 0x85ebca6b;
    h1 ^= h1 >> 13;
    h1 *= 0xc2b2ae35;
    h1 ^= h1 >> 16;
    return h1;
}

uint256 SHA256Of256(const uint256& value)
{
    uint256 result;
    SHA256Hasher().Write(value.data(), uint256::WIDTH).Finalize(result.data());
    return result;
}

HashWriter TaggedHashWriter(std::string_view tag)
{
    unsigned char tag_hash[SHA256Hasher::OUTPUT_SIZE];
    SHA256Hasher().Write(reinterpret_cast<const unsigned char*>(tag.data()), tag.size()).Finalize(tag_hash);
    HashWriter writer;
    // Two 32-byte digests fill exactly one 64-byte SHA-256 block, so what a caller writes next
    // starts on a block boundary.
    writer.write(std::as_bytes(std::span{tag_hash}));
    writer.write(std::as_bytes(std::span{tag_hash}));
    return writer;
}

const HashWriter HASHER_TAPLEAF{TaggedHashWriter("TapLeaf")};
const HashWriter HASHER_TAPBRANCH{TaggedHashWriter("TapBranch")};
const HashWriter HASHER_TAPTWEAK{TaggedHashWriter("TapTweak")};
const HashWriter HASHER_TAPSIGHASH{TaggedHashWriter("TapSighash")};
const HashWriter HASHER_TXRELAY_SALT{TaggedHashWriter("Tx Relay Salting")};
