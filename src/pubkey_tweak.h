// Public key arithmetic for public derivations: a point on secp256k1 plus a
// public tweak times the generator, without the signing library's
// constant-time machinery.

#ifndef QUENDAL_PUBKEY_TWEAK_H
#define QUENDAL_PUBKEY_TWEAK_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pubkey_tweak {

//! An element of the field of secp256k1 coordinates: five limbs of 52 bits
//! (the last of 48), least significant first.
using FieldElem = std::array<uint64_t, 5>;

//! An affine point other than infinity, coordinates fully reduced.
struct Point {
    FieldElem x{};
    FieldElem y{};
};

//! The order of the group, big-endian.
inline constexpr std::array<unsigned char, 32> GROUP_ORDER{
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

//! Decodes a 33-byte compressed key (0x02 or 0x03 and x). False when the
//! prefix is another, x is not below the field size or no point has it.
bool DecodeCompressed(const unsigned char* bytes, Point& out);
//! Writes the 33-byte compressed encoding of p.
void EncodeCompressed(const Point& p, unsigned char* out);
//! The point with x coordinate x (32 bytes, big-endian) and even y. False when
//! x is not below the field size or no point has it.
bool LiftEvenY(const unsigned char* x, Point& out);
//! Writes p's x coordinate (32 bytes, big-endian).
void EncodeX(const Point& p, unsigned char* out);
bool HasOddY(const Point& p);
//! -p.
Point Negated(const Point& p);

//! out = p + tweak·G, tweak a 32-byte big-endian number. False when tweak is
//! not below the group order or the sum is the point at infinity, out
//! untouched; a zero tweak gives p. Variable-time: for public tweaks only.
//! Safe from any thread; the first call builds a table of multiples of G.
bool AddTweakTimesG(const Point& p, const unsigned char* tweak, Point& out);
//! out[i] = points[i] + tweaks[i]·G for each i, ok[i] whether that sum is
//! made (as AddTweakTimesG); cheaper per sum than one by one, as the sums
//! share their inversions. All four spans are as long.
void AddTweaksTimesG(std::span<const Point> points, std::span<const std::array<unsigned char, 32>> tweaks,
                     std::span<Point> out, std::span<bool> ok);
//! A tweak is taken as signed digits of this many bits, each window of them
//! with its own table of multiples of G.
inline constexpr int TABLE_WINDOW_BITS{11};

//! From this many sums on, AddTweaksTimesG adds in affine coordinates, all
//! the sums sharing each inversion; below, it adds in Jacobian coordinates
//! and shares only the final conversion.
inline constexpr size_t AFFINE_BATCH_MIN{16};

} // namespace pubkey_tweak

#endif // QUENDAL_PUBKEY_TWEAK_H
