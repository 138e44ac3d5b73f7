#ifndef QUENDAL_CRYPTO_AES_H
#define QUENDAL_CRYPTO_AES_H

#include <array>
#include <cstddef>
#include <cstdint>

static constexpr int AES_BLOCKSIZE = 16;
static constexpr int AES256_KEYSIZE = 32;

/** One 16-byte AES value in bitsliced form: slice i holds bit i of each of
 *  the 16 bytes. */
struct AESState {
    std::array<uint16_t, 8> slice{};
};

/** The 15 round keys of AES-256 in bitsliced form (240 bytes). */
struct AES256Schedule {
    std::array<AESState, 15> rk;
};

/** Expands a 32-byte key. Constant time. */
void AES256Setup(AES256Schedule& ctx, const unsigned char* key);
/** Encrypts `blocks` consecutive 16-byte blocks from in to out. Constant time. */
void AES256Encrypt(const AES256Schedule& ctx, size_t blocks, unsigned char* out, const unsigned char* in);
/** Decrypts `blocks` consecutive 16-byte blocks from in to out. Constant time. */
void AES256Decrypt(const AES256Schedule& ctx, size_t blocks, unsigned char* out, const unsigned char* in);

/** AES-256 block encryption under one key. The key schedule is wiped on
 *  destruction. Not thread-safe. */
class AES256BlockEncrypter
{
public:
    explicit AES256BlockEncrypter(const unsigned char key[32]);
    AES256BlockEncrypter(const AES256BlockEncrypter&) = delete;
    AES256BlockEncrypter& operator=(const AES256BlockEncrypter&) = delete;
    ~AES256BlockEncrypter();
    /** out = AES-256 encryption of the 16 bytes at in (may be the same memory). */
    void Encrypt(unsigned char out[16], const unsigned char in[16]) const;

private:
    AES256Schedule m_ctx;
};

/** AES-256 block decryption under one key; as AES256BlockEncrypter. */
class AES256BlockDecrypter
{
public:
    explicit AES256BlockDecrypter(const unsigned char key[32]);
    AES256BlockDecrypter(const AES256BlockDecrypter&) = delete;
    AES256BlockDecrypter& operator=(const AES256BlockDecrypter&) = delete;
    ~AES256BlockDecrypter();
    void Decrypt(unsigned char out[16], const unsigned char in[16]) const;

private:
    AES256Schedule m_ctx;
};

/** AES-256 in CBC mode, optionally with PKCS#7 padding. Every call is a whole
 *  message starting from the stored initialisation vector. Key schedule and
 *  initialisation vector are wiped on destruction. */
class AES256CBCEncrypter
{
public:
    AES256CBCEncrypter(const unsigned char key[AES256_KEYSIZE], const unsigned char ivIn[AES_BLOCKSIZE], bool padIn);
    ~AES256CBCEncrypter();
    /** Encrypts size bytes of data into out and returns the bytes written:
     *  size, or with padding size rounded down to 16 plus 16. Returns 0 (and
     *  writes nothing) for null pointers, size <= 0, or, without padding, a
     *  size that is not a multiple of 16. */
    int Encrypt(const unsigned char* data, int size, unsigned char* out) const;

private:
    const AES256BlockEncrypter m_enc;
    const bool m_pad;
    unsigned char m_iv[AES_BLOCKSIZE];
};

class AES256CBCDecrypter
{
public:
    AES256CBCDecrypter(const unsigned char key[AES256_KEYSIZE], const unsigned char ivIn[AES_BLOCKSIZE], bool padIn);
    ~AES256CBCDecrypter();
    /** Decrypts size bytes of data into out (size bytes are written) and
     *  returns the plaintext length. Returns 0 for null pointers, size <= 0,
     *  a size that is not a multiple of 16, or bad padding; on bad padding
     *  out is wiped. With padding, a message whose last block is all padding
     *  (an empty plaintext) also returns 0. Padding is checked in constant time. */
    int Decrypt(const unsigned char* data, int size, unsigned char* out) const;

private:
    const AES256BlockDecrypter m_dec;
    const bool m_pad;
    unsigned char m_iv[AES_BLOCKSIZE];
};

#endif // QUENDAL_CRYPTO_AES_H
