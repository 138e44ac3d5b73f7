#ifndef QUENDAL_CRYPTO_YESPOWER_YESPOWER_H
#define QUENDAL_CRYPTO_YESPOWER_YESPOWER_H

#include <cstddef>
#include <cstdint>

/** yespower versions: 0.5 and 1.0. */
enum YespowerVersion : uint32_t {
    YESPOWER_0_5 = 5,
    YESPOWER_1_0 = 10,
};

/** Parameters of one hash. Read only; supplied by the caller. */
struct YespowerParams {
    uint32_t version;             //!< YESPOWER_0_5 or YESPOWER_1_0; anything else is refused
    uint32_t N;                   //!< power of two, 1024 .. 524288
    uint32_t r;                   //!< 8 .. 32
    const uint8_t* personalisation; //!< may be null
    size_t personalisation_length; //!< 0 when personalisation is null
};

/** A caller-owned work region, reused from call to call and only ever grown.
 *  One region must never serve two calls at the same time; keep one per thread. */
struct YespowerLocal {
    void* allocation;
    void* area; //!< allocation rounded up to 64 bytes
    size_t allocation_size;
    size_t area_size;
};

/** Empties the descriptor. Returns 0; never fails. Call once before first use. */
int yespower_init_local(YespowerLocal* local);

/** Frees the region and empties the descriptor, which may be used again. Returns 0. */
int yespower_release_local(YespowerLocal* local);

/**
 * Computes the yespower hash of input[0..input_length) under params into the
 * 32-byte output, using (and growing when needed) the caller's region.
 * Returns 0 on success; -1 with errno set (EINVAL for bad parameters, ENOMEM
 * or the allocator's code when no memory) and all 32 output bytes 0xff.
 * Not constant-time. Thread-safe with distinct regions.
 */
int yespower(YespowerLocal* local, const uint8_t* input, size_t input_length, const YespowerParams& params,
             uint8_t output[32]);

/** The same hash by the portable code alone (the default uses SSE2 where the
 *  build has it); kept callable so the two can be compared. */
int yespower_portable(YespowerLocal* local, const uint8_t* input, size_t input_length, const YespowerParams& params,
                      uint8_t output[32]);

/** Bytes of work area that a call with these (valid) parameters needs. */
size_t yespower_region_need(const YespowerParams& params);

#endif // QUENDAL_CRYPTO_YESPOWER_YESPOWER_H
