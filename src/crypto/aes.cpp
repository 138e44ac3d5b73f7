#include <crypto/aes.h>

#include <support/cleanse.h>

#include <cstring>

// Bitsliced AES-256. Byte b of a block sits at row b % 4, column b / 4; in a
// slice it is bit 4 * row + column, so a row is one nibble and rotating a
// slice by 4 bits moves every byte one row. No table is indexed and no
// branch depends on key or data.

namespace {

using Slices = std::array<uint16_t, 8>;

void LoadBytes(AESState& s, const unsigned char* in)
{
    s.slice.fill(0);
    for (int b = 0; b < 16; ++b) {
        const int pos = 4 * (b % 4) + b / 4;
        for (int i = 0; i < 8; ++i) s.slice[i] |= uint16_t(((in[b] >> i) & 1) << pos);
    }
}

void SaveBytes(unsigned char* out, const AESState& s)
{
    for (int b = 0; b < 16; ++b) {
        const int pos = 4 * (b % 4) + b / 4;
        unsigned v = 0;
        for (int i = 0; i < 8; ++i) v |= unsigned((s.slice[i] >> pos) & 1) << i;
        out[b] = static_cast<unsigned char>(v);
    }
}

/** Folds coefficients 8..14 of a product polynomial back below x^8, using
 *  x^8 = x^4 + x^3 + x + 1. */
inline Slices Reduce(std::array<uint16_t, 15>& c)
{
#pragma GCC unroll 7
    for (int k = 14; k >= 8; --k) {
        c[k - 4] ^= c[k];
        c[k - 5] ^= c[k];
        c[k - 7] ^= c[k];
        c[k - 8] ^= c[k];
    }
    Slices r;
    for (int i = 0; i < 8; ++i) r[i] = c[i];
    return r;
}

/** Sixteen GF(2^8) products at once. */
inline Slices GfMul(const Slices& a, const Slices& b)
{
    std::array<uint16_t, 15> c{};
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) c[i + j] ^= a[i] & b[j];
    }
    return Reduce(c);
}

inline Slices GfSquare(const Slices& a)
{
    std::array<uint16_t, 15> c{};
    for (int i = 0; i < 8; ++i) c[2 * i] = a[i];
    return Reduce(c);
}

/** x^254, the multiplicative inverse (0 maps to 0). */
inline Slices GfInverse(const Slices& x)
{
    const Slices x2 = GfSquare(x);
    const Slices x3 = GfMul(x2, x);
    const Slices x12 = GfSquare(GfSquare(x3));
    const Slices x15 = GfMul(x12, x3);
    Slices x240 = x15;
    for (int i = 0; i < 4; ++i) x240 = GfSquare(x240);
    const Slices x252 = GfMul(x240, x12);
    return GfMul(x252, x2);
}

void SubBytes(AESState& s)
{
    const Slices v = GfInverse(s.slice);
    // Affine map: b_i ^ b_{i+4} ^ b_{i+5} ^ b_{i+6} ^ b_{i+7} ^ bit i of 0x63.
    for (int i = 0; i < 8; ++i) {
        uint16_t t = v[i] ^ v[(i + 4) % 8] ^ v[(i + 5) % 8] ^ v[(i + 6) % 8] ^ v[(i + 7) % 8];
        if ((0x63 >> i) & 1) t = ~t;
        s.slice[i] = t;
    }
}

void InvSubBytes(AESState& s)
{
    // Inverse affine map: b_{i+2} ^ b_{i+5} ^ b_{i+7} ^ bit i of 0x05, then invert.
    Slices v;
    for (int i = 0; i < 8; ++i) {
        uint16_t t = s.slice[(i + 2) % 8] ^ s.slice[(i + 5) % 8] ^ s.slice[(i + 7) % 8];
        if ((0x05 >> i) & 1) t = ~t;
        v[i] = t;
    }
    s.slice = GfInverse(v);
}

void ShiftRows(AESState& s)
{
    for (auto& v : s.slice) {
        const uint16_t r1 = v & 0x00F0, r2 = v & 0x0F00, r3 = v & 0xF000;
        v = uint16_t((v & 0x000F) | (((r1 >> 1) | (r1 << 3)) & 0x00F0) | (((r2 >> 2) | (r2 << 2)) & 0x0F00) |
                     (((r3 >> 3) | (r3 << 1)) & 0xF000));
    }
}

void InvShiftRows(AESState& s)
{
    for (auto& v : s.slice) {
        const uint16_t r1 = v & 0x00F0, r2 = v & 0x0F00, r3 = v & 0xF000;
        v = uint16_t((v & 0x000F) | (((r1 << 1) | (r1 >> 3)) & 0x00F0) | (((r2 >> 2) | (r2 << 2)) & 0x0F00) |
                     (((r3 << 3) | (r3 >> 1)) & 0xF000));
    }
}

/** Rotates every slice so that row r + n lands on row r. */
inline uint16_t RowRot(uint16_t v, int n)
{
    return uint16_t((v >> (4 * n)) | (v << (16 - 4 * n)));
}

/** Multiplication by x in GF(2^8), slice-wise. */
inline Slices XTime(const Slices& a)
{
    return {a[7], uint16_t(a[0] ^ a[7]), a[1], uint16_t(a[2] ^ a[7]), uint16_t(a[3] ^ a[7]), a[4], a[5], a[6]};
}

void MixColumns(AESState& s)
{
    // s' = 2 s[r] ^ 3 s[r+1] ^ s[r+2] ^ s[r+3] = 2 (s[r] ^ s[r+1]) ^ s[r+1] ^ s[r+2] ^ s[r+3].
    Slices a;
    for (int i = 0; i < 8; ++i) a[i] = s.slice[i] ^ RowRot(s.slice[i], 1);
    const Slices a2 = XTime(a);
    for (int i = 0; i < 8; ++i) {
        const uint16_t v = s.slice[i];
        s.slice[i] = a2[i] ^ RowRot(v, 1) ^ RowRot(v, 2) ^ RowRot(v, 3);
    }
}

void InvMixColumns(AESState& s)
{
    // The inverse matrix is the forward one times circulant (5, 0, 4, 0).
    Slices a;
    for (int i = 0; i < 8; ++i) a[i] = s.slice[i] ^ RowRot(s.slice[i], 2);
    const Slices a4 = XTime(XTime(a));
    for (int i = 0; i < 8; ++i) s.slice[i] ^= a4[i];
    MixColumns(s);
}

inline void AddRoundKey(AESState& s, const AESState& k)
{
    for (int i = 0; i < 8; ++i) s.slice[i] ^= k.slice[i];
}

/** Applies the S-box to the four bytes of a key-schedule word. */
void SubWord(unsigned char w[4])
{
    unsigned char block[16] = {w[0], w[1], w[2], w[3]};
    AESState s;
    LoadBytes(s, block);
    SubBytes(s);
    SaveBytes(block, s);
    std::memcpy(w, block, 4);
    SecureZero(block, sizeof(block));
    SecureZero(&s, sizeof(s));
}

} // namespace

void AES256Setup(AES256Schedule& ctx, const unsigned char* key)
{
    unsigned char w[60][4];
    std::memcpy(w, key, 32);
    unsigned char rcon = 1;
    for (int i = 8; i < 60; ++i) {
        unsigned char t[4];
        std::memcpy(t, w[i - 1], 4);
        if (i % 8 == 0) {
            const unsigned char first = t[0];
            t[0] = t[1];
            t[1] = t[2];
            t[2] = t[3];
            t[3] = first;
            SubWord(t);
            t[0] ^= rcon;
            rcon = static_cast<unsigned char>((rcon << 1) ^ ((rcon >> 7) * 0x1b));
        } else if (i % 8 == 4) {
            SubWord(t);
        }
        for (int j = 0; j < 4; ++j) w[i][j] = w[i - 8][j] ^ t[j];
        SecureZero(t, sizeof(t));
    }
    for (int r = 0; r < 15; ++r) LoadBytes(ctx.rk[r], w[4 * r]);
    SecureZero(w, sizeof(w));
}

void AES256Encrypt(const AES256Schedule& ctx, size_t blocks, unsigned char* out, const unsigned char* in)
{
    while (blocks--) {
        AESState s;
        LoadBytes(s, in);
        AddRoundKey(s, ctx.rk[0]);
        for (int round = 1; round < 14; ++round) {
            SubBytes(s);
            ShiftRows(s);
            MixColumns(s);
            AddRoundKey(s, ctx.rk[round]);
        }
        SubBytes(s);
        ShiftRows(s);
        AddRoundKey(s, ctx.rk[14]);
        SaveBytes(out, s);
        SecureZero(&s, sizeof(s));
        in += 16;
        out += 16;
    }
}

void AES256Decrypt(const AES256Schedule& ctx, size_t blocks, unsigned char* out, const unsigned char* in)
{
    while (blocks--) {
        AESState s;
        LoadBytes(s, in);
        AddRoundKey(s, ctx.rk[14]);
        for (int round = 13; round > 0; --round) {
            InvShiftRows(s);
            InvSubBytes(s);
            AddRoundKey(s, ctx.rk[round]);
            InvMixColumns(s);
        }
        InvShiftRows(s);
        InvSubBytes(s);
        AddRoundKey(s, ctx.rk[0]);
        SaveBytes(out, s);
        SecureZero(&s, sizeof(s));
        in += 16;
        out += 16;
    }
}

AES256BlockEncrypter::AES256BlockEncrypter(const unsigned char key[32])
{
    AES256Setup(m_ctx, key);
}

AES256BlockEncrypter::~AES256BlockEncrypter()
{
    SecureZero(&m_ctx, sizeof(m_ctx));
}

void AES256BlockEncrypter::Encrypt(unsigned char out[16], const unsigned char in[16]) const
{
    AES256Encrypt(m_ctx, 1, out, in);
}

AES256BlockDecrypter::AES256BlockDecrypter(const unsigned char key[32])
{
    AES256Setup(m_ctx, key);
}

AES256BlockDecrypter::~AES256BlockDecrypter()
{
    SecureZero(&m_ctx, sizeof(m_ctx));
}

void AES256BlockDecrypter::Decrypt(unsigned char out[16], const unsigned char in[16]) const
{
    AES256Decrypt(m_ctx, 1, out, in);
}

AES256CBCEncrypter::AES256CBCEncrypter(const unsigned char key[AES256_KEYSIZE], const unsigned char ivIn[AES_BLOCKSIZE], bool padIn)
    : m_enc(key), m_pad(padIn)
{
    std::memcpy(m_iv, ivIn, AES_BLOCKSIZE);
}

AES256CBCEncrypter::~AES256CBCEncrypter()
{
    SecureZero(m_iv, sizeof(m_iv));
}

int AES256CBCEncrypter::Encrypt(const unsigned char* data, int size, unsigned char* out) const
{
    if (!data || !out || size <= 0) return 0;
    const int r = size % AES_BLOCKSIZE;
    if (!m_pad && r != 0) return 0;

    unsigned char chain[AES_BLOCKSIZE];
    std::memcpy(chain, m_iv, AES_BLOCKSIZE);
    int written = 0;
    for (; written + AES_BLOCKSIZE <= size; written += AES_BLOCKSIZE) {
        for (int i = 0; i < AES_BLOCKSIZE; ++i) chain[i] ^= data[written + i];
        m_enc.Encrypt(out + written, chain);
        std::memcpy(chain, out + written, AES_BLOCKSIZE);
    }
    if (m_pad) {
        for (int i = 0; i < r; ++i) chain[i] ^= data[written + i];
        for (int i = r; i < AES_BLOCKSIZE; ++i) chain[i] ^= static_cast<unsigned char>(AES_BLOCKSIZE - r);
        m_enc.Encrypt(out + written, chain);
        written += AES_BLOCKSIZE;
    }
    SecureZero(chain, sizeof(chain));
    return written;
}

AES256CBCDecrypter::AES256CBCDecrypter(const unsigned char key[AES256_KEYSIZE], const unsigned char ivIn[AES_BLOCKSIZE], bool padIn)
    : m_dec(key), m_pad(padIn)
{
    std::memcpy(m_iv, ivIn, AES_BLOCKSIZE);
}

AES256CBCDecrypter::~AES256CBCDecrypter()
{
    SecureZero(m_iv, sizeof(m_iv));
}

int AES256CBCDecrypter::Decrypt(const unsigned char* data, int size, unsigned char* out) const
{
    if (!data || !out || size <= 0 || size % AES_BLOCKSIZE != 0) return 0;

    unsigned char prev[AES_BLOCKSIZE], cur[AES_BLOCKSIZE];
    std::memcpy(prev, m_iv, AES_BLOCKSIZE);
    for (int pos = 0; pos < size; pos += AES_BLOCKSIZE) {
        // Keep the ciphertext block: out may be the same memory as data.
        std::memcpy(cur, data + pos, AES_BLOCKSIZE);
        m_dec.Decrypt(out + pos, cur);
        for (int i = 0; i < AES_BLOCKSIZE; ++i) out[pos + i] ^= prev[i];
        std::memcpy(prev, cur, AES_BLOCKSIZE);
    }
    SecureZero(prev, sizeof(prev));
    SecureZero(cur, sizeof(cur));
    if (!m_pad) return size;

    // Constant time: all 16 positions of the last block are examined.
    const unsigned char* last = out + size - AES_BLOCKSIZE;
    unsigned p = last[AES_BLOCKSIZE - 1];
    unsigned bad = ((p - 1) >> 8) & 1;          // p == 0
    bad |= ((16u - p) >> 8) & 1;                 // p > 16
    p &= 0u - (bad ^ 1);                         // a bad p counts as 0
    for (unsigned i = 0; i < AES_BLOCKSIZE; ++i) {
        const unsigned in_pad = ((AES_BLOCKSIZE - 1 - i - p) >> 8) & 1; // i >= 16 - p
        bad |= in_pad & (((last[i] ^ p) + 0xFF) >> 8);
    }
    if (bad) {
        // Failure must not leave a plaintext behind.
        SecureZero(out, size);
        return 0;
    }
    return size - static_cast<int>(p);
}
