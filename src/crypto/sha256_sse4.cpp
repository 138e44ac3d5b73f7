// Built with -msse4.1; only called after the processor was checked.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// One block at a time: the message schedule is computed four words per
// vector operation while the rounds stay scalar. Everything but the entry
// point has internal linkage, so no code built for SSE4.1 is shared with
// another unit.

namespace {

alignas(16) constexpr uint32_t K[64] = {
    0x428a2f98ul, 0x71374491ul, 0xb5c0fbcful, 0xe9b5dba5ul, 0x3956c25bul, 0x59f111f1ul, 0x923f82a4ul, 0xab1c5ed5ul,
    0xd807aa98ul, 0x12835b01ul, 0x243185beul, 0x550c7dc3ul, 0x72be5d74ul, 0x80deb1feul, 0x9bdc06a7ul, 0xc19bf174ul,
    0xe49b69c1ul, 0xefbe4786ul, 0x0fc19dc6ul, 0x240ca1ccul, 0x2de92c6ful, 0x4a7484aaul, 0x5cb0a9dcul, 0x76f988daul,
    0x983e5152ul, 0xa831c66dul, 0xb00327c8ul, 0xbf597fc7ul, 0xc6e00bf3ul, 0xd5a79147ul, 0x06ca6351ul, 0x14292967ul,
    0x27b70a85ul, 0x2e1b2138ul, 0x4d2c6dfcul, 0x53380d13ul, 0x650a7354ul, 0x766a0abbul, 0x81c2c92eul, 0x92722c85ul,
    0xa2bfe8a1ul, 0xa81a664bul, 0xc24b8b70ul, 0xc76c51a3ul, 0xd192e819ul, 0xd6990624ul, 0xf40e3585ul, 0x106aa070ul,
    0x19a4c116ul, 0x1e376c08ul, 0x2748774cul, 0x34b0bcb5ul, 0x391c0cb3ul, 0x4ed8aa4aul, 0x5b9cca4ful, 0x682e6ff3ul,
    0x748f82eeul, 0x78a5636ful, 0x84c87814ul, 0x8cc70208ul, 0x90befffaul, 0xa4506cebul, 0xbef9a3f7ul, 0xc67178f2ul};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Maj(a, b, c) as b ^ ((a ^ b) & (b ^ c)), carrying a ^ b into the next
// round, where it is b ^ c.
inline void Round(uint32_t a, uint32_t b, uint32_t, uint32_t& d, uint32_t e, uint32_t f, uint32_t g, uint32_t& h, uint32_t kw, uint32_t& bc)
{
    // Nested rotations: rotr6(e ^ rotr5(e ^ rotr14(e))) is rotr6 ^ rotr11 ^ rotr25.
    const uint32_t t1 = h + Rotr(e ^ Rotr(e ^ Rotr(e, 14), 5), 6) + (g ^ (e & (f ^ g))) + kw;
    const uint32_t ab = a ^ b;
    const uint32_t t2 = Rotr(a ^ Rotr(a ^ Rotr(a, 9), 11), 2) + (b ^ (ab & bc));
    bc = ab;
    d += t1;
    h = t1 + t2;
}

inline __m128i Xor(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }

// No vector rotation before AVX-512: each rotation is two shifts.
inline __m128i Sigma0(__m128i x)
{
    const __m128i right = Xor(Xor(_mm_srli_epi32(x, 7), _mm_srli_epi32(x, 18)), _mm_srli_epi32(x, 3));
    return Xor(right, Xor(_mm_slli_epi32(x, 25), _mm_slli_epi32(x, 14)));
}

inline __m128i Sigma1(__m128i x)
{
    const __m128i right = Xor(Xor(_mm_srli_epi32(x, 17), _mm_srli_epi32(x, 19)), _mm_srli_epi32(x, 10));
    return Xor(right, Xor(_mm_slli_epi32(x, 15), _mm_slli_epi32(x, 13)));
}

// Words t..t+3 from x0 = words t-16..t-13, ..., x3 = words t-4..t-1. The
// top two depend on the bottom two, so sigma1 is applied in two halves.
inline __m128i NextWords(__m128i x0, __m128i x1, __m128i x2, __m128i x3)
{
    __m128i w = _mm_add_epi32(_mm_add_epi32(x0, Sigma0(_mm_alignr_epi8(x1, x0, 4))), _mm_alignr_epi8(x3, x2, 4));
    w = _mm_add_epi32(w, _mm_move_epi64(Sigma1(_mm_shuffle_epi32(x3, 0xee))));
    return _mm_add_epi32(w, _mm_slli_si128(Sigma1(_mm_shuffle_epi32(w, 0x44)), 8));
}

inline __m128i LoadK(int i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(K + i)); }

} // namespace

namespace sha256_sse4 {

void CompressBlocks(uint32_t* s, const unsigned char* in, size_t blocks)
{
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    alignas(16) uint32_t kw[64];
    while (blocks--) {
        __m128i x0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), mask);
        __m128i x1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), mask);
        __m128i x2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32)), mask);
        __m128i x3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48)), mask);
        _mm_store_si128(reinterpret_cast<__m128i*>(kw), _mm_add_epi32(x0, LoadK(0)));
        _mm_store_si128(reinterpret_cast<__m128i*>(kw + 4), _mm_add_epi32(x1, LoadK(4)));
        _mm_store_si128(reinterpret_cast<__m128i*>(kw + 8), _mm_add_epi32(x2, LoadK(8)));
        _mm_store_si128(reinterpret_cast<__m128i*>(kw + 12), _mm_add_epi32(x3, LoadK(12)));
        for (int i = 16; i < 64; i += 4) {
            const __m128i w = NextWords(x0, x1, x2, x3);
            _mm_store_si128(reinterpret_cast<__m128i*>(kw + i), _mm_add_epi32(w, LoadK(i)));
            x0 = x1;
            x1 = x2;
            x2 = x3;
            x3 = w;
        }

        const uint32_t sa = a, sb = b, sc = c, sd = d, se = e, sf = f, sg = g, sh = h;
        uint32_t bc = b ^ c;
        Round(a, b, c, d, e, f, g, h, kw[0], bc);
        Round(h, a, b, c, d, e, f, g, kw[1], bc);
        Round(g, h, a, b, c, d, e, f, kw[2], bc);
        Round(f, g, h, a, b, c, d, e, kw[3], bc);
        Round(e, f, g, h, a, b, c, d, kw[4], bc);
        Round(d, e, f, g, h, a, b, c, kw[5], bc);
        Round(c, d, e, f, g, h, a, b, kw[6], bc);
        Round(b, c, d, e, f, g, h, a, kw[7], bc);
        Round(a, b, c, d, e, f, g, h, kw[8], bc);
        Round(h, a, b, c, d, e, f, g, kw[9], bc);
        Round(g, h, a, b, c, d, e, f, kw[10], bc);
        Round(f, g, h, a, b, c, d, e, kw[11], bc);
        Round(e, f, g, h, a, b, c, d, kw[12], bc);
        Round(d, e, f, g, h, a, b, c, kw[13], bc);
        Round(c, d, e, f, g, h, a, b, kw[14], bc);
        Round(b, c, d, e, f, g, h, a, kw[15], bc);
        Round(a, b, c, d, e, f, g, h, kw[16], bc);
        Round(h, a, b, c, d, e, f, g, kw[17], bc);
        Round(g, h, a, b, c, d, e, f, kw[18], bc);
        Round(f, g, h, a, b, c, d, e, kw[19], bc);
        Round(e, f, g, h, a, b, c, d, kw[20], bc);
        Round(d, e, f, g, h, a, b, c, kw[21], bc);
        Round(c, d, e, f, g, h, a, b, kw[22], bc);
        Round(b, c, d, e, f, g, h, a, kw[23], bc);
        Round(a, b, c, d, e, f, g, h, kw[24], bc);
        Round(h, a, b, c, d, e, f, g, kw[25], bc);
        Round(g, h, a, b, c, d, e, f, kw[26], bc);
        Round(f, g, h, a, b, c, d, e, kw[27], bc);
        Round(e, f, g, h, a, b, c, d, kw[28], bc);
        Round(d, e, f, g, h, a, b, c, kw[29], bc);
        Round(c, d, e, f, g, h, a, b, kw[30], bc);
        Round(b, c, d, e, f, g, h, a, kw[31], bc);
        Round(a, b, c, d, e, f, g, h, kw[32], bc);
        Round(h, a, b, c, d, e, f, g, kw[33], bc);
        Round(g, h, a, b, c, d, e, f, kw[34], bc);
        Round(f, g, h, a, b, c, d, e, kw[35], bc);
        Round(e, f, g, h, a, b, c, d, kw[36], bc);
        Round(d, e, f, g, h, a, b, c, kw[37], bc);
        Round(c, d, e, f, g, h, a, b, kw[38], bc);
        Round(b, c, d, e, f, g, h, a, kw[39], bc);
        Round(a, b, c, d, e, f, g, h, kw[40], bc);
        Round(h, a, b, c, d, e, f, g, kw[41], bc);
        Round(g, h, a, b, c, d, e, f, kw[42], bc);
        Round(f, g, h, a, b, c, d, e, kw[43], bc);
        Round(e, f, g, h, a, b, c, d, kw[44], bc);
        Round(d, e, f, g, h, a, b, c, kw[45], bc);
        Round(c, d, e, f, g, h, a, b, kw[46], bc);
        Round(b, c, d, e, f, g, h, a, kw[47], bc);
        Round(a, b, c, d, e, f, g, h, kw[48], bc);
        Round(h, a, b, c, d, e, f, g, kw[49], bc);
        Round(g, h, a, b, c, d, e, f, kw[50], bc);
        Round(f, g, h, a, b, c, d, e, kw[51], bc);
        Round(e, f, g, h, a, b, c, d, kw[52], bc);
        Round(d, e, f, g, h, a, b, c, kw[53], bc);
        Round(c, d, e, f, g, h, a, b, kw[54], bc);
        Round(b, c, d, e, f, g, h, a, kw[55], bc);
        Round(a, b, c, d, e, f, g, h, kw[56], bc);
        Round(h, a, b, c, d, e, f, g, kw[57], bc);
        Round(g, h, a, b, c, d, e, f, kw[58], bc);
        Round(f, g, h, a, b, c, d, e, kw[59], bc);
        Round(e, f, g, h, a, b, c, d, kw[60], bc);
        Round(d, e, f, g, h, a, b, c, kw[61], bc);
        Round(c, d, e, f, g, h, a, b, kw[62], bc);
        Round(b, c, d, e, f, g, h, a, kw[63], bc);
        a += sa;
        b += sb;
        c += sc;
        d += sd;
        e += se;
        f += sf;
        g += sg;
        h += sh;
        in += 64;
    }
    s[0] = a;
    s[1] = b;
    s[2] = c;
    s[3] = d;
    s[4] = e;
    s[5] = f;
    s[6] = g;
    s[7] = h;
}

} // namespace sha256_sse4

#endif
