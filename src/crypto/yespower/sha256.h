#ifndef QUENDAL_CRYPTO_YESPOWER_SHA256_H
#define QUENDAL_CRYPTO_YESPOWER_SHA256_H

#include <cstddef>
#include <cstdint>

// yespower's own SHA-256, HMAC-SHA256 and PBKDF2-HMAC-SHA256, kept apart from
// the node's general hashing so that the proof-of-work hash stands alone.

/** Streaming SHA-256 state. Plain value: a copy resumes where it was taken. */
struct yespower_sha256_ctx {
    uint32_t state[8];
    uint64_t count; //!< bits absorbed
    uint8_t buf[64];
};

/** HMAC-SHA256 state: the inner and outer hashes, keyed. */
struct yespower_hmac_sha256_ctx {
    yespower_sha256_ctx inner;
    yespower_sha256_ctx outer;
};

void yespower_sha256_init(yespower_sha256_ctx* ctx);
void yespower_sha256_update(yespower_sha256_ctx* ctx, const uint8_t* in, size_t len);
/** Pads, writes the big-endian digest to out and wipes the context. */
void yespower_sha256_final(uint8_t out[32], yespower_sha256_ctx* ctx);
/** One compression of a 64-byte block; W (64 words) and S (8 words) are scratch. */
void yespower_sha256_transform(uint32_t state[8], const uint8_t block[64], uint32_t W[64], uint32_t S[8]);

void yespower_sha256_buf(const uint8_t* in, size_t len, uint8_t out[32]);

void yespower_hmac_sha256_init(yespower_hmac_sha256_ctx* ctx, const uint8_t* key, size_t keylen);
void yespower_hmac_sha256_update(yespower_hmac_sha256_ctx* ctx, const uint8_t* in, size_t len);
void yespower_hmac_sha256_final(uint8_t out[32], yespower_hmac_sha256_ctx* ctx);
void yespower_hmac_sha256_buf(const uint8_t* key, size_t keylen, const uint8_t* in, size_t len, uint8_t out[32]);

/** PBKDF2 (RFC 8018) with HMAC-SHA256; the last block is truncated to dklen. */
void yespower_pbkdf2_sha256(const uint8_t* passwd, size_t passwdlen, const uint8_t* salt, size_t saltlen,
                            uint64_t iterations, uint8_t* out, size_t dklen);

#endif // QUENDAL_CRYPTO_YESPOWER_SHA256_H
