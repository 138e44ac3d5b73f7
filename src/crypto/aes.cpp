#include <crypto/aes.h>

#include <crypto/common.h>
#include <support/cleanse.h>

#include <cstring>

// Bitsliced AES-256. Byte b of a block sits at row b % 4, column b / 4; in a
// slice it is bit 4 * row + column, so a row is one nibble and rotating a
// slice by 4 bits moves every byte one row. No table is indexed and no
// branch depends on key or data.

namespace {

using Slices = std::array<uint16_t, 8>;

/** Slice position of byte b of a block. */
constexpr int SlicePos(int b)
{
    return 4 * (b % 4) + b / 4;
}

/** Bit `bit` of each of the 8 bytes of w, packed into one byte (byte k's bit
 *  becomes bit k). The multiplication moves the 8 bits into the top byte
 *  without any two partial products overlapping. */
inline uint8_t GatherBit(uint64_t w, int bit)
{
    return static_cast<uint8_t>((((w >> bit) & 0x0101010101010101ULL) * 0x0102040810204080ULL) >> 56);
}

void LoadBytes(AESState& s, const unsigned char* in)
{
    unsigned char t[16];
    #pragma GCC unroll 16
    for (int b = 0; b < 16; ++b) t[SlicePos(b)] = in[b];
    const uint64_t w0 = ReadLE64(t), w1 = ReadLE64(t + 8);
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) s.slice[i] = uint16_t(GatherBit(w0, i) | (GatherBit(w1, i) << 8));
}

void SaveBytes(unsigned char* out, const AESState& s)
{
    // The same 8x8 bit transposition the other way round.
    uint64_t w0 = 0, w1 = 0;
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        w0 |= uint64_t(s.slice[i] & 0xFF) << (8 * i);
        w1 |= uint64_t(s.slice[i] >> 8) << (8 * i);
    }
    unsigned char t[16];
    #pragma GCC unroll 8
    for (int p = 0; p < 8; ++p) {
        t[p] = GatherBit(w0, p);
        t[p + 8] = GatherBit(w1, p);
    }
    #pragma GCC unroll 16
    for (int b = 0; b < 16; ++b) out[b] = t[SlicePos(b)];
}

/** The S-box as a fixed circuit of 113 XOR, AND and NOT gates on the slices
 *  (Boyar and Peralta's depth-16 circuit). */
void SubBytes(AESState& state)
{
    uint16_t* s = state.slice.data();
    const uint16_t U0 = s[7], U1 = s[6], U2 = s[5], U3 = s[4], U4 = s[3], U5 = s[2], U6 = s[1], U7 = s[0];
    const uint16_t T1 = U0 ^ U3, T2 = U0 ^ U5, T3 = U0 ^ U6, T4 = U3 ^ U5, T5 = U4 ^ U6, T6 = T1 ^ T5;
    const uint16_t T7 = U1 ^ U2, T8 = U7 ^ T6, T9 = U7 ^ T7, T10 = T6 ^ T7, T11 = U1 ^ U5, T12 = U2 ^ U5;
    const uint16_t T13 = T3 ^ T4, T14 = T6 ^ T11, T15 = T5 ^ T11, T16 = T5 ^ T12, T17 = T9 ^ T16;
    const uint16_t T18 = U3 ^ U7, T19 = T7 ^ T18, T20 = T1 ^ T19, T21 = U6 ^ U7, T22 = T7 ^ T21;
    const uint16_t T23 = T2 ^ T22, T24 = T2 ^ T10, T25 = T20 ^ T17, T26 = T3 ^ T16, T27 = T1 ^ T12;

    const uint16_t M1 = T13 & T6, M2 = T23 & T8, M3 = T14 ^ M1, M4 = T19 & U7, M5 = M4 ^ M1;
    const uint16_t M6 = T3 & T16, M7 = T22 & T9, M8 = T26 ^ M6, M9 = T20 & T17, M10 = M9 ^ M6;
    const uint16_t M11 = T1 & T15, M12 = T4 & T27, M13 = M12 ^ M11, M14 = T2 & T10, M15 = M14 ^ M11;
    const uint16_t M16 = M3 ^ M2, M17 = M5 ^ T24, M18 = M8 ^ M7, M19 = M10 ^ M15, M20 = M16 ^ M13;
    const uint16_t M21 = M17 ^ M15, M22 = M18 ^ M13, M23 = M19 ^ T25, M24 = M22 ^ M23, M25 = M22 & M20;
    const uint16_t M26 = M21 ^ M25, M27 = M20 ^ M21, M28 = M23 ^ M25, M29 = M28 & M27, M30 = M26 & M24;
    const uint16_t M31 = M20 & M23, M32 = M27 & M31, M33 = M27 ^ M25, M34 = M21 & M22, M35 = M24 & M34;
    const uint16_t M36 = M24 ^ M25, M37 = M21 ^ M29, M38 = M32 ^ M33, M39 = M23 ^ M30, M40 = M35 ^ M36;
    const uint16_t M41 = M38 ^ M40, M42 = M37 ^ M39, M43 = M37 ^ M38, M44 = M39 ^ M40, M45 = M42 ^ M41;
    const uint16_t M46 = M44 & T6, M47 = M40 & T8, M48 = M39 & U7, M49 = M43 & T16, M50 = M38 & T9;
    const uint16_t M51 = M37 & T17, M52 = M42 & T15, M53 = M45 & T27, M54 = M41 & T10, M55 = M44 & T13;
    const uint16_t M56 = M40 & T23, M57 = M39 & T19, M58 = M43 & T3, M59 = M38 & T22, M60 = M37 & T20;
    const uint16_t M61 = M42 & T1, M62 = M45 & T4, M63 = M41 & T2;

    const uint16_t L0 = M61 ^ M62, L1 = M50 ^ M56, L2 = M46 ^ M48, L3 = M47 ^ M55, L4 = M54 ^ M58;
    const uint16_t L5 = M49 ^ M61, L6 = M62 ^ L5, L7 = M46 ^ L3, L8 = M51 ^ M59, L9 = M52 ^ M53;
    const uint16_t L10 = M53 ^ L4, L11 = M60 ^ L2, L12 = M48 ^ M51, L13 = M50 ^ L0, L14 = M52 ^ M61;
    const uint16_t L15 = M55 ^ L1, L16 = M56 ^ L0, L17 = M57 ^ L1, L18 = M58 ^ L8, L19 = M63 ^ L4;
    const uint16_t L20 = L0 ^ L1, L21 = L1 ^ L7, L22 = L3 ^ L12, L23 = L18 ^ L2, L24 = L15 ^ L9;
    const uint16_t L25 = L6 ^ L10, L26 = L7 ^ L9, L27 = L8 ^ L10, L28 = L11 ^ L14, L29 = L11 ^ L17;

    s[7] = L6 ^ L24;
    s[6] = uint16_t(~(L16 ^ L26));
    s[5] = uint16_t(~(L19 ^ L28));
    s[4] = L6 ^ L21;
    s[3] = L20 ^ L22;
    s[2] = L25 ^ L29;
    s[1] = uint16_t(~(L13 ^ L27));
    s[0] = uint16_t(~(L6 ^ L23));
}

/** The inverse affine map of the S-box: b_{i+2} ^ b_{i+5} ^ b_{i+7} ^ bit i of 0x05. */
void InvAffine(AESState& s)
{
    Slices v;
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        uint16_t t = s.slice[(i + 2) % 8] ^ s.slice[(i + 5) % 8] ^ s.slice[(i + 7) % 8];
        if ((0x05 >> i) & 1) t = uint16_t(~t);
        v[i] = t;
    }
    s.slice = v;
}

void InvSubBytes(AESState& s)
{
    // S = A . inv, so inv = A^-1 . S and S^-1 = inv . A^-1 = A^-1 . S . A^-1.
    InvAffine(s);
    SubBytes(s);
    InvAffine(s);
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
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) a[i] = s.slice[i] ^ RowRot(s.slice[i], 1);
    const Slices a2 = XTime(a);
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const uint16_t v = s.slice[i];
        s.slice[i] = a2[i] ^ RowRot(v, 1) ^ RowRot(v, 2) ^ RowRot(v, 3);
    }
}

void InvMixColumns(AESState& s)
{
    // The inverse matrix is the forward one times circulant (5, 0, 4, 0).
    Slices a;
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) a[i] = s.slice[i] ^ RowRot(s.slice[i], 2);
    const Slices a4 = XTime(XTime(a));
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) s.slice[i] ^= a4[i];
    MixColumns(s);
}

inline void AddRoundKey(AESState& s, const AESState& k)
{
    #pragma GCC unroll 8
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
