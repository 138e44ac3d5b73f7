/*
 * Hashes a set by multiplying: AddElement and RemoveElement turn an element into a 3072-bit
 * residue and multiply it into the numerator or the denominator. FinalDigest alone pays for a
 * division, with one Inverse, and hashes the quotient's bytes. Products are folded by 2^3072 = C
 * modulo p and may stay in [p, 2^3072), so values are fully reduced before inversion and hashing.
 * Inverse works in signed 30-bit limbs, applying thirty divsteps at a time to the long numbers.
 */
#include <crypto/muhash.h>

#include <crypto/chacha20.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <support/cleanse.h>

#include <cassert>
#include <cstring>

namespace {

using limb_t = uint32_t;
using double_limb_t = uint64_t;
constexpr int LIMB_SIZE = 32;
constexpr limb_t C = Residue3072::MAX_PRIME_DIFF;

// Three-limb (96-bit) column accumulator helpers.

inline void MulAdd3(limb_t& c0, limb_t& c1, limb_t& c2, limb_t a, limb_t b)
{
    const double_limb_t t = double_limb_t{a} * b;
    const double_limb_t lo = double_limb_t{c0} + limb_t(t);
    c0 = limb_t(lo);
    const double_limb_t mid = double_limb_t{c1} + limb_t(t >> LIMB_SIZE) + (lo >> LIMB_SIZE);
    c1 = limb_t(mid);
    c2 += limb_t(mid >> LIMB_SIZE);
}

/** (c0, c1, c2) += (d0, d1, d2) * n. */
inline void MulNAdd3(limb_t& c0, limb_t& c1, limb_t& c2, limb_t d0, limb_t d1, limb_t d2, limb_t n)
{
    double_limb_t t = double_limb_t{d0} * n + c0;
    c0 = limb_t(t);
    t >>= LIMB_SIZE;
    t += double_limb_t{d1} * n + c1;
    c1 = limb_t(t);
    t >>= LIMB_SIZE;
    c2 = limb_t(t + double_limb_t{d2} * n + c2);
}

/** Returns the low limb and shifts the accumulator down by one limb. */
inline limb_t Extract3(limb_t& c0, limb_t& c1, limb_t& c2)
{
    const limb_t n = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
    return n;
}

// Signed 30-bit limb form for the safegcd inversion.
constexpr int SLIMBS = 103;
constexpr int32_t M30 = int32_t(uint32_t(-1) >> 2);
// p is 4096 * 2^3060 - C, since limb 102 starts at bit 102 * 30 = 3060; the limbs between are
// zero.
constexpr int32_t MOD_LOW = -int32_t(C); // limb 0 of p
constexpr int32_t MOD_HIGH = 4096;       // limb 102 of p

constexpr uint32_t ComputeModInv30()
{
    // Newton iteration for p^-1 mod 2^32, then the low 30 bits.
    const uint32_t p0 = uint32_t(MOD_LOW);
    uint32_t x = p0; // correct to 3 bits for odd p0
    // Each round doubles the correct bits: 6, 12, 24, then more than 32.
    for (int i = 0; i < 5; ++i) x *= 2 - p0 * x;
    return x & uint32_t(M30);
}
constexpr uint32_t MODULUS_INV30 = ComputeModInv30();
static_assert(MODULUS_INV30 == 436764051);

/** T[k] = -(2k+1)^-1 mod 256. */
constexpr std::array<uint8_t, 128> MakeNegInvTable()
{
    std::array<uint8_t, 128> t{};
    for (int k = 0; k < 128; ++k) {
        const unsigned odd = 2 * k + 1;
        for (unsigned y = 1; y < 256; y += 2) {
            if (((odd * y) & 255) == 1) t[k] = uint8_t((256 - y) & 255);
        }
    }
    return t;
}
constexpr std::array<uint8_t, 128> NEG_INV256 = MakeNegInvTable();

// Between updates the limbs below the top one are kept at 0 to 2^30 - 1; the top one carries the
// sign.
struct Signed30 {
    int32_t v[SLIMBS];
};

// Thirty steps as a matrix scaled by 2^30: the new f is (u*f + v*g) / 2^30 and the new g is (q*f +
// r*g) / 2^30.
struct Trans2x2 {
    int32_t u, v, q, r;
};

/** Thirty divsteps on the low limbs of f and g; returns the new eta. */
int32_t Divsteps30(int32_t eta, uint32_t f0, uint32_t g0, Trans2x2& t)
{
    uint32_t u = 1, v = 0, q = 0, r = 1;
    uint32_t f = f0, g = g0;
    int i = 30;
    for (;;) {
        // The ones from bit i up cap the count at the steps left and keep a zero g from reaching
        // ctz, which is undefined for 0.
        const int zeros = __builtin_ctz(g | (UINT32_MAX << i));
        g >>= zeros;
        u <<= zeros;
        v <<= zeros;
        eta -= zeros;
        i -= zeros;
        if (i == 0) break;
        if (eta < 0) {
            // Swaps to (g, -f), and the matrix rows with them, so that t still describes the steps
            // taken.
            eta = -eta;
            uint32_t tmp = f;
            f = g;
            g = -tmp;
            tmp = u;
            u = q;
            q = -tmp;
            tmp = v;
            v = r;
            r = -tmp;
        }
        const int limit = std::min(int(eta) + 1, i);
        const uint32_t mask = (UINT32_MAX >> (32 - limit)) & 255U;
        // Picks w so that g + f * w ends in zeros, up to eight at once. With f = 3, g = 5 and a
        // full mask, the table gives 85, w = 5 * 85 mod 256 = 169, and 5 + 3 * 169 = 512.
        const uint32_t w = (g * NEG_INV256[(f >> 1) & 127]) & mask;
        g += f * w;
        q += u * w;
        r += v * w;
    }
    t = {int32_t(u), int32_t(v), int32_t(q), int32_t(r)};
    return eta;
}

/** (d, e) := (t * (d, e)) / 2^30 mod p, keeping them in (-2p, p). */
void UpdateDE(Signed30& d, Signed30& e, const Trans2x2& t)
{
    const int32_t u = t.u, v = t.v, q = t.q, r = t.r;
    const int32_t sd = d.v[SLIMBS - 1] >> 31, se = e.v[SLIMBS - 1] >> 31;
    // A negative d or e is counted as d + p or e + p here, which keeps the results from drifting
    // out of range.
    int32_t md = (u & sd) + (v & se);
    int32_t me = (q & sd) + (r & se);
    int64_t cd = int64_t{u} * d.v[0] + int64_t{v} * e.v[0];
    int64_t ce = int64_t{q} * d.v[0] + int64_t{r} * e.v[0];
    // Choose md, me so that the low 30 bits of the sums vanish.
    md -= int32_t((MODULUS_INV30 * uint32_t(cd) + uint32_t(md)) & uint32_t(M30));
    me -= int32_t((MODULUS_INV30 * uint32_t(ce) + uint32_t(me)) & uint32_t(M30));
    cd += int64_t{MOD_LOW} * md;
    ce += int64_t{MOD_LOW} * me;
    cd >>= 30;
    ce >>= 30;
    // The middle limbs of p are zero; only the top one takes part.
    for (int k = 1; k < SLIMBS; ++k) {
        cd += int64_t{u} * d.v[k] + int64_t{v} * e.v[k];
        ce += int64_t{q} * d.v[k] + int64_t{r} * e.v[k];
        if (k == SLIMBS - 1) {
            cd += int64_t{MOD_HIGH} * md;
            ce += int64_t{MOD_HIGH} * me;
        }
        d.v[k - 1] = int32_t(cd) & M30;
        e.v[k - 1] = int32_t(ce) & M30;
        cd >>= 30;
        ce >>= 30;
    }
    d.v[SLIMBS - 1] = int32_t(cd);
    e.v[SLIMBS - 1] = int32_t(ce);
}

/** (f, g) := (t * (f, g)) / 2^30 over the first len limbs. */
void UpdateFG(int len, Signed30& f, Signed30& g, const Trans2x2& t)
{
    const int32_t u = t.u, v = t.v, q = t.q, r = t.r;
    int64_t cf = int64_t{u} * f.v[0] + int64_t{v} * g.v[0];
    int64_t cg = int64_t{q} * f.v[0] + int64_t{r} * g.v[0];
    // Nothing is lost: the divsteps chose t so that these low 30 bits are zero, and unlike in
    // UpdateDE no multiple of p is needed.
    cf >>= 30;
    cg >>= 30;
    for (int k = 1; k < len; ++k) {
        cf += int64_t{u} * f.v[k] + int64_t{v} * g.v[k];
        cg += int64_t{q} * f.v[k] + int64_t{r} * g.v[k];
        f.v[k - 1] = int32_t(cf) & M30;
        g.v[k - 1] = int32_t(cg) & M30;
        cf >>= 30;
        cg >>= 30;
    }
    f.v[len - 1] = int32_t(cf);
    g.v[len - 1] = int32_t(cg);
}

void AddModulusIfNegative(Signed30& d)
{
    const int32_t cond = d.v[SLIMBS - 1] >> 31;
    d.v[0] += MOD_LOW & cond;
    d.v[SLIMBS - 1] += MOD_HIGH & cond;
}

void PropagateCarries(Signed30& d)
{
    // The shift rounds down, so negative limbs borrow: -5 becomes 2^30 - 5 and sends -1 to the
    // limb above.
    for (int k = 0; k < SLIMBS - 1; ++k) {
        d.v[k + 1] += d.v[k] >> 30;
        d.v[k] &= M30;
    }
}

/** Brings d from (-2p, p) into [0, p), negating it when sign < 0. */
void Normalize(Signed30& d, int32_t sign)
{
    // This gives (-p, p), which a negation keeps; the second addition then reaches [0, p).
    AddModulusIfNegative(d);
    const int32_t neg = sign >> 31;
    for (auto& limb : d.v) limb = (limb ^ neg) - neg;
    PropagateCarries(d);
    AddModulusIfNegative(d);
    PropagateCarries(d);
}

// Regroups the bits by 30; the top limb gets the last 3072 - 3060 = 12 bits, so it starts out
// non-negative.
Signed30 ToSigned30(const Residue3072& x)
{
    Signed30 out;
    int bit = 0;
    for (int k = 0; k < SLIMBS; ++k) {
        uint32_t val = 0;
        for (int b = 0; b < 30 && bit < 3072; ++b, ++bit) {
            val |= ((x.limbs[bit / 32] >> (bit % 32)) & 1U) << b;
        }
        out.v[k] = int32_t(val);
    }
    return out;
}

Residue3072 FromSigned30(const Signed30& d)
{
    Residue3072 out;
    for (int i = 0; i < 3072; ++i) {
        const uint32_t b = (uint32_t(d.v[i / 30]) >> (i % 30)) & 1U;
        out.limbs[i / 32] |= b << (i % 32);
    }
    return out;
}

} // namespace

Residue3072::Residue3072(std::span<const unsigned char, BYTE_SIZE> bytes)
{
    for (size_t i = 0; i < LIMBS; ++i) limbs[i] = ReadLE32(bytes.data() + 4 * i);
}

void Residue3072::ToBytes(std::span<unsigned char, BYTE_SIZE> out) const
{
    for (size_t i = 0; i < LIMBS; ++i) WriteLE32(out.data() + 4 * i, limbs[i]);
}

void Residue3072::SetOne()
{
    limbs[0] = 1;
    for (size_t i = 1; i < LIMBS; ++i) limbs[i] = 0;
}

bool Residue3072::IsAtLeastModulus() const
{
    // The limbs of p above the lowest are all ones, and the lowest is 2^32 - C.
    for (size_t i = 1; i < LIMBS; ++i) {
        if (limbs[i] != UINT32_MAX) return false;
    }
    return limbs[0] >= uint32_t(0) - C;
}

void Residue3072::Reduce()
{
    // p itself becomes 0: limb 0 sums to 2^32, and the carry clears the all-ones limbs above.
    limb_t carry = C;
    for (size_t i = 0; i < LIMBS; ++i) {
        const double_limb_t t = double_limb_t{limbs[i]} + carry;
        limbs[i] = limb_t(t);
        carry = limb_t(t >> LIMB_SIZE);
    }
}

void Residue3072::MultiplyBy(const Residue3072& a)
{
    limb_t c0 = 0, c1 = 0, c2 = 0;
    // Both factors are read until the last column, so the product is gathered apart; this also
    // lets a be *this.
    limb_t tmp[LIMBS];

    // Columns 0..94, with column j + 96 folded in through 2^3072 = c.
    for (size_t j = 0; j < LIMBS - 1; ++j) {
        limb_t d0 = 0, d1 = 0, d2 = 0;
        MulAdd3(d0, d1, d2, limbs[1 + j], a.limbs[LIMBS - 1]);
        for (size_t i = 2 + j; i < LIMBS; ++i) MulAdd3(d0, d1, d2, limbs[i], a.limbs[LIMBS + j - i]);
        MulNAdd3(c0, c1, c2, d0, d1, d2, C);
        for (size_t i = 0; i <= j; ++i) MulAdd3(c0, c1, c2, limbs[i], a.limbs[j - i]);
        tmp[j] = Extract3(c0, c1, c2);
    }
    // Column 95.
    for (size_t i = 0; i < LIMBS; ++i) MulAdd3(c0, c1, c2, limbs[i], a.limbs[LIMBS - 1 - i]);
    tmp[LIMBS - 1] = Extract3(c0, c1, c2);

    // What is left above 2^3072 is worth c times as much at the bottom.
    limb_t e0 = 0, e1 = 0, e2 = 0;
    MulNAdd3(e0, e1, e2, c0, c1, 0, C);
    for (size_t j = 0; j < LIMBS; ++j) {
        const double_limb_t t = double_limb_t{tmp[j]} + e0;
        limbs[j] = limb_t(t);
        e0 = e1 + limb_t(t >> LIMB_SIZE);
        e1 = e2;
        e2 = 0;
    }
    // e0 is now the carry out of the top limb: 0 or 1.
    if (IsAtLeastModulus()) Reduce();
    // The carry is worth 2^3072, which is C modulo p, and Reduce adds just that.
    if (e0) Reduce();
}

Residue3072 Residue3072::Inverse() const
{
    // Keeps f = d * x and g = e * x modulo p, x being this value. Once g is 0, a nonzero x leaves
    // f at 1 or -1 and d as the inverse up to that sign. For x = 0 the loop ends after one round
    // with d still 0.
    Signed30 d{}, e{}, f{}, g = ToSigned30(*this);
    e.v[0] = 1;
    f.v[0] = MOD_LOW;
    f.v[SLIMBS - 1] = MOD_HIGH;
    int32_t eta = -1;
    int len = SLIMBS;

    for (;;) {
        Trans2x2 t;
        eta = Divsteps30(eta, uint32_t(f.v[0]), uint32_t(g.v[0]), t);
        UpdateDE(d, e, t);
        UpdateFG(len, f, g, t);

        int32_t nonzero = 0;
        for (int k = 0; k < len; ++k) nonzero |= g.v[k];
        if (nonzero == 0) break;

        // Shrink the active length once both top limbs carry only sign.
        const int32_t fn = f.v[len - 1], gn = g.v[len - 1];
        int32_t cond = (int32_t(len) - 2) >> 31;
        // Zero only when the limb is 0 or -1, that is, pure sign.
        cond |= fn ^ (fn >> 31);
        cond |= gn ^ (gn >> 31);
        if (cond == 0) {
            // A top limb of -1 sets bits 30 and 31 of the limb below, making it negative; 0
            // changes nothing.
            f.v[len - 2] |= int32_t(uint32_t(fn) << 30);
            g.v[len - 2] |= int32_t(uint32_t(gn) << 30);
            --len;
        }
    }
    Normalize(d, f.v[len - 1]);
    return FromSigned30(d);
}

MuHash3072::MuHash3072() noexcept
{
    m_numerator.SetOne();
    m_denominator.SetOne();
}

Residue3072 MuHash3072::ElementToResidue(std::span<const unsigned char> element) noexcept
{
    unsigned char hash[32];
    SHA256Hasher().Write(element.data(), element.size()).Finalize(hash);
    unsigned char stream[Residue3072::BYTE_SIZE];
    {
        ChaCha20Core core(std::as_bytes(std::span{hash}));
        core.GenerateKeystream(std::as_writable_bytes(std::span{stream}));
    }
    Residue3072 r(stream);
    SecureZero(hash, sizeof(hash));
    return r;
}

MuHash3072& MuHash3072::AddElement(std::span<const unsigned char> element) noexcept
{
    m_numerator.MultiplyBy(ElementToResidue(element));
    return *this;
}

MuHash3072& MuHash3072::RemoveElement(std::span<const unsigned char> element) noexcept
{
    // Division is put off to FinalDigest; adding and then removing x leaves x / x, which digests
    // like the empty set.
    m_denominator.MultiplyBy(ElementToResidue(element));
    return *this;
}

void MuHash3072::FinalDigest(std::span<unsigned char, 32> out) noexcept
{
    if (m_numerator.IsAtLeastModulus()) m_numerator.Reduce();
    Residue3072 den = m_denominator;
    // Inverse requires a value below p, which MultiplyBy and Unserialize do not ensure.
    if (den.IsAtLeastModulus()) den.Reduce();
    m_numerator.MultiplyBy(den.Inverse());
    // A residue below C has two forms under 2^3072, and the digest must not depend on which one
    // came out.
    if (m_numerator.IsAtLeastModulus()) m_numerator.Reduce();
    m_denominator.SetOne();

    unsigned char bytes[Residue3072::BYTE_SIZE];
    m_numerator.ToBytes(bytes);
    SHA256Hasher().Write(bytes, sizeof(bytes)).Finalize(out.data());
}
