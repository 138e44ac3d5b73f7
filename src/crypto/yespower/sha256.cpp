/*
 * Hashes messages with SHA-256 and builds HMAC-SHA256 and PBKDF2 on top. Update gathers input in
 * the context's 64-byte buffer and hands full blocks to the transform; final adds padding and
 * length, so a context goes through init, updates, then one final. An HMAC context is two such
 * hashes that have already absorbed the padded key. PBKDF2 keys one context and copies it, so the
 * key is absorbed once; for a single iteration with a short salt tail it lays out the padded
 * blocks itself and calls the transform directly.
 */
#include <crypto/yespower/sha256.h>

#include <cstring>

namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t IV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31, since a shift by 32 would be undefined.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t Be32Dec(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline void Be32Enc(uint8_t* p, uint32_t x)
{
    p[0] = static_cast<uint8_t>(x >> 24);
    p[1] = static_cast<uint8_t>(x >> 16);
    p[2] = static_cast<uint8_t>(x >> 8);
    p[3] = static_cast<uint8_t>(x);
}
inline void Be64Enc(uint8_t* p, uint64_t x)
{
    Be32Enc(p, static_cast<uint32_t>(x >> 32));
    Be32Enc(p + 4, static_cast<uint32_t>(x));
}

/** The 64-byte final block of a message whose last partial block is in
 *  buf[0..r): 0x80, zeros, then the 64-bit bit count. Fits when r < 56. */
void PadLastBlock(uint8_t block[64], size_t r, uint64_t bits)
{
    block[r] = 0x80;
    // At r = 55 the length is zero and the bit count follows 0x80 directly; a larger r would make
    // the subtraction wrap.
    std::memset(block + r + 1, 0, 56 - r - 1);
    Be64Enc(block + 56, bits);
}

} // namespace

void yespower_sha256_transform(uint32_t state[8], const uint8_t block[64], uint32_t W[64], uint32_t S[8])
{
    for (int i = 0; i < 16; ++i) W[i] = Be32Dec(block + 4 * i);
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = Rotr(W[i - 15], 7) ^ Rotr(W[i - 15], 18) ^ (W[i - 15] >> 3);
        const uint32_t s1 = Rotr(W[i - 2], 17) ^ Rotr(W[i - 2], 19) ^ (W[i - 2] >> 10);
        W[i] = W[i - 16] + s0 + W[i - 7] + s1;
    }
    // S holds the working variables a to h in order. The rounds shift them along in place, so
    // state keeps the old chaining value until it is added in at the end.
    std::memcpy(S, state, 32);
    for (int i = 0; i < 64; ++i) {
        const uint32_t e = S[4], a = S[0];
        const uint32_t t1 = S[7] + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & S[5]) ^ (~e & S[6])) + K[i] + W[i];
        const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & S[1]) ^ (a & S[2]) ^ (S[1] & S[2]));
        S[7] = S[6];
        S[6] = S[5];
        S[5] = S[4];
        S[4] = S[3] + t1;
        S[3] = S[2];
        S[2] = S[1];
        S[1] = S[0];
        S[0] = t1 + t2;
    }
    for (int i = 0; i < 8; ++i) state[i] += S[i];
}

void yespower_sha256_init(yespower_sha256_ctx* ctx)
{
    ctx->count = 0;
    std::memcpy(ctx->state, IV, sizeof(IV));
}

void yespower_sha256_update(yespower_sha256_ctx* ctx, const uint8_t* in, size_t len)
{
    uint32_t W[64], S[8];
    // The count is in bits, so this is the number of bytes waiting in buf, 0 to 63.
    size_t r = (ctx->count >> 3) & 0x3f;
    ctx->count += static_cast<uint64_t>(len) << 3;
    // Input that exactly fills the buffer goes on to be compressed, so buf never keeps a full
    // block between calls. With r = 60, three bytes are only stored, while four complete the
    // block.
    if (len < 64 - r) {
        if (len) std::memcpy(ctx->buf + r, in, len);
        return;
    }
    std::memcpy(ctx->buf + r, in, 64 - r);
    yespower_sha256_transform(ctx->state, ctx->buf, W, S);
    in += 64 - r;
    len -= 64 - r;
    while (len >= 64) {
        yespower_sha256_transform(ctx->state, in, W, S);
        in += 64;
        len -= 64;
    }
    if (len) std::memcpy(ctx->buf, in, len);
}

void yespower_sha256_final(uint8_t out[32], yespower_sha256_ctx* ctx)
{
    uint32_t W[64], S[8];
    const size_t r = (ctx->count >> 3) & 0x3f;
    if (r < 56) {
        PadLastBlock(ctx->buf, r, ctx->count);
    } else {
        // No room is left for the 8-byte count. With r = 60, 0x80 goes to byte 60 and zeros to 61
        // to 63; that block is compressed, and a second one of 56 zeros and the count follows.
        ctx->buf[r] = 0x80;
        std::memset(ctx->buf + r + 1, 0, 64 - r - 1);
        yespower_sha256_transform(ctx->state, ctx->buf, W, S);
        std::memset(ctx->buf, 0, 56);
        Be64Enc(ctx->buf + 56, ctx->count);
    }
    yespower_sha256_transform(ctx->state, ctx->buf, W, S);
    for (int i = 0; i < 8; ++i) Be32Enc(out + 4 * i, ctx->state[i]);
    std::memset(ctx, 0, sizeof(*ctx));
}

void yespower_sha256_buf(const uint8_t* in, size_t len, uint8_t out[32])
{
    yespower_sha256_ctx ctx;
    yespower_sha256_init(&ctx);
    yespower_sha256_update(&ctx, in, len);
    yespower_sha256_final(out, &ctx);
}

void yespower_hmac_sha256_init(yespower_hmac_sha256_ctx* ctx, const uint8_t* key, size_t keylen)
{
    uint8_t khash[32];
    // A key of exactly 64 bytes is used as it is. khash is declared outside the branch because key
    // still points to it in the loops below.
    if (keylen > 64) {
        yespower_sha256_buf(key, keylen, khash);
        key = khash;
        keylen = 32;
    }
    uint8_t pad[64];
    yespower_sha256_init(&ctx->inner);
    std::memset(pad, 0x36, 64);
    for (size_t i = 0; i < keylen; ++i) pad[i] ^= key[i];
    // Bytes past keylen stay 0x36, which equals padding the key with zeros. The pad is one whole
    // block, so it is compressed at once and the count stands at 512 bits.
    yespower_sha256_update(&ctx->inner, pad, 64);
    yespower_sha256_init(&ctx->outer);
    std::memset(pad, 0x5c, 64);
    for (size_t i = 0; i < keylen; ++i) pad[i] ^= key[i];
    yespower_sha256_update(&ctx->outer, pad, 64);
}

void yespower_hmac_sha256_update(yespower_hmac_sha256_ctx* ctx, const uint8_t* in, size_t len)
{
    yespower_sha256_update(&ctx->inner, in, len);
}

void yespower_hmac_sha256_final(uint8_t out[32], yespower_hmac_sha256_ctx* ctx)
{
    uint8_t ihash[32];
    // The inner digest has to be complete before the outer hash absorbs it. Both contexts are
    // zeroed on the way, so ctx needs a new init before reuse.
    yespower_sha256_final(ihash, &ctx->inner);
    yespower_sha256_update(&ctx->outer, ihash, 32);
    yespower_sha256_final(out, &ctx->outer);
}

void yespower_hmac_sha256_buf(const uint8_t* key, size_t keylen, const uint8_t* in, size_t len, uint8_t out[32])
{
    yespower_hmac_sha256_ctx ctx;
    yespower_hmac_sha256_init(&ctx, key, keylen);
    yespower_hmac_sha256_update(&ctx, in, len);
    yespower_hmac_sha256_final(out, &ctx);
}

void yespower_pbkdf2_sha256(const uint8_t* passwd, size_t passwdlen, const uint8_t* salt, size_t saltlen,
                            uint64_t iterations, uint8_t* out, size_t dklen)
{
    yespower_hmac_sha256_ctx keyed;
    yespower_hmac_sha256_init(&keyed, passwd, passwdlen);

    // The salt's tail of r bytes, the 4-byte counter and 0x80 must fit in front of the bit count
    // at byte 56, hence r + 4 < 56. Whole 32-byte outputs need no truncation, and one iteration
    // needs no XOR chain. An 80-byte salt gives r = 16, the counter in bytes 16 to 19 and 0x80 at
    // 20.
    if (iterations == 1 && dklen % 32 == 0 && saltlen % 64 <= 51) {
        // Absorb the salt once; each output block then costs one inner and one
        // outer compression, only the counter changing between blocks.
        yespower_sha256_ctx salted = keyed.inner;
        yespower_sha256_update(&salted, salt, saltlen);
        const size_t r = saltlen % 64;
        uint8_t iblock[64], oblock[64];
        std::memcpy(iblock, salted.buf, r);
        // salted.count already includes the 512 bits of key pad; an 80-byte salt gives 512 + 640 +
        // 32 = 1184.
        PadLastBlock(iblock, r + 4, salted.count + 32);
        std::memset(oblock, 0, 64);
        // The outer message is the 64-byte key pad and a 32-byte digest, 768 bits, so only the
        // first 32 bytes change between outputs.
        PadLastBlock(oblock, 32, 64 * 8 + 256);
        uint32_t W[64], S[8], st[8];
        for (size_t i = 0; i * 32 < dklen; ++i) {
            Be32Enc(iblock + r, static_cast<uint32_t>(i + 1));
            std::memcpy(st, salted.state, 32);
            yespower_sha256_transform(st, iblock, W, S);
            for (int k = 0; k < 8; ++k) Be32Enc(oblock + 4 * k, st[k]);
            std::memcpy(st, keyed.outer.state, 32);
            yespower_sha256_transform(st, oblock, W, S);
            for (int k = 0; k < 8; ++k) Be32Enc(out + 32 * i + 4 * k, st[k]);
        }
        return;
    }

    yespower_hmac_sha256_ctx salted = keyed;
    yespower_hmac_sha256_update(&salted, salt, saltlen);
    for (size_t i = 0; i * 32 < dklen; ++i) {
        uint8_t ivec[4], U[32], T[32];
        Be32Enc(ivec, static_cast<uint32_t>(i + 1));
        yespower_hmac_sha256_ctx h = salted;
        yespower_hmac_sha256_update(&h, ivec, 4);
        yespower_hmac_sha256_final(U, &h);
        std::memcpy(T, U, 32);
        // U already holds the first iteration, so the loop starts at 2. Each further one MACs the
        // previous U under the bare key, without the salt, and is XORed into T.
        for (uint64_t j = 2; j <= iterations; ++j) {
            h = keyed;
            yespower_hmac_sha256_update(&h, U, 32);
            yespower_hmac_sha256_final(U, &h);
            for (int k = 0; k < 32; ++k) T[k] ^= U[k];
        }
        // A dklen of 40 copies 32 bytes, then 8.
        const size_t clen = dklen - i * 32 < 32 ? dklen - i * 32 : 32;
        std::memcpy(out + i * 32, T, clen);
    }
}
