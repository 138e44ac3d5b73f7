#include <pubkey_tweak.h>

#include <algorithm>
#include <vector>

namespace pubkey_tweak {
namespace {

using u128 = unsigned __int128;

// The field size is p = 2^256 - C. A value is kept as five limbs of 52 bits,
// the last of 48 (weakly reduced: the last may carry a bit more, the value
// may be p or above); products reach 116 bits before they are folded.
constexpr uint64_t C{0x1000003D1ULL};
constexpr uint64_t M52{(1ULL << 52) - 1};
constexpr uint64_t M48{(1ULL << 48) - 1};
// 2^260 modulo p: the weight of the sixth limb.
constexpr uint64_t R{C << 4};
constexpr FieldElem FIELD_P{0xFFFFEFFFFFC2FULL, M52, M52, M52, M48};
constexpr FieldElem ONE{1, 0, 0, 0, 0};

// The generator, as big-endian bytes.
constexpr unsigned char G_BYTES[33]{0x02, 0x79, 0xBE, 0x66, 0x7E, 0xF9, 0xDC, 0xBB, 0xAC, 0x55, 0xA0, 0x62,
                                    0x95, 0xCE, 0x87, 0x0B, 0x07, 0x02, 0x9B, 0xFC, 0xDB, 0x2D, 0xCE, 0x28,
                                    0xD9, 0x59, 0xF2, 0x81, 0x5B, 0x16, 0xF8, 0x17, 0x98};

//! Carries each limb into the next and the bits above 2^256 into the first.
FieldElem Carried(FieldElem a)
{
    const uint64_t top{a[4] >> 48};
    a[4] &= M48;
    a[0] += top * C;
    a[1] += a[0] >> 52;
    a[0] &= M52;
    a[2] += a[1] >> 52;
    a[1] &= M52;
    a[3] += a[2] >> 52;
    a[2] &= M52;
    a[4] += a[3] >> 52;
    a[3] &= M52;
    return a;
}

FieldElem Add(const FieldElem& a, const FieldElem& b)
{
    return Carried({a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3], a[4] + b[4]});
}

FieldElem Sub(const FieldElem& a, const FieldElem& b)
{
    // 4p lies above every limb of a weakly reduced b.
    return Carried({a[0] + 4 * FIELD_P[0] - b[0], a[1] + 4 * FIELD_P[1] - b[1], a[2] + 4 * FIELD_P[2] - b[2],
                    a[3] + 4 * FIELD_P[3] - b[3], a[4] + 4 * FIELD_P[4] - b[4]});
}

//! The value of the columns c0..c8 (ck of weight 2^(52k)) modulo p.
[[gnu::always_inline]] inline FieldElem Fold(u128 c0, u128 c1, u128 c2, u128 c3, u128 c4, u128 c5, u128 c6, u128 c7, u128 c8)
{
    // The upper columns as limbs (the last wide), each then worth R times
    // its weight five limbs down.
    c6 += c5 >> 52;
    c7 += c6 >> 52;
    c8 += c7 >> 52;
    const uint64_t h0{static_cast<uint64_t>(c5) & M52};
    const uint64_t h1{static_cast<uint64_t>(c6) & M52};
    const uint64_t h2{static_cast<uint64_t>(c7) & M52};
    const uint64_t h3{static_cast<uint64_t>(c8) & M52};
    const uint64_t h4{static_cast<uint64_t>(c8 >> 52)};
    c0 += static_cast<u128>(h0) * R;
    c1 += static_cast<u128>(h1) * R + (c0 >> 52);
    c2 += static_cast<u128>(h2) * R + (c1 >> 52);
    c3 += static_cast<u128>(h3) * R + (c2 >> 52);
    c4 += static_cast<u128>(h4) * R + (c3 >> 52);
    // What is above 2^256 weighs C.
    u128 t{(c4 >> 48) * C + (static_cast<uint64_t>(c0) & M52)};
    FieldElem r;
    r[0] = static_cast<uint64_t>(t) & M52;
    t = (t >> 52) + (static_cast<uint64_t>(c1) & M52);
    r[1] = static_cast<uint64_t>(t) & M52;
    r[2] = (static_cast<uint64_t>(c2) & M52) + static_cast<uint64_t>(t >> 52);
    r[3] = static_cast<uint64_t>(c3) & M52;
    r[4] = static_cast<uint64_t>(c4) & M48;
    return r;
}

[[gnu::always_inline]] inline FieldElem Mul(const FieldElem& a, const FieldElem& b)
{
    const uint64_t a0{a[0]}, a1{a[1]}, a2{a[2]}, a3{a[3]}, a4{a[4]};
    const uint64_t b0{b[0]}, b1{b[1]}, b2{b[2]}, b3{b[3]}, b4{b[4]};
    const auto m{[](uint64_t x, uint64_t y) { return static_cast<u128>(x) * y; }};
    return Fold(m(a0, b0), m(a0, b1) + m(a1, b0), m(a0, b2) + m(a1, b1) + m(a2, b0),
                m(a0, b3) + m(a1, b2) + m(a2, b1) + m(a3, b0), m(a0, b4) + m(a1, b3) + m(a2, b2) + m(a3, b1) + m(a4, b0),
                m(a1, b4) + m(a2, b3) + m(a3, b2) + m(a4, b1), m(a2, b4) + m(a3, b3) + m(a4, b2),
                m(a3, b4) + m(a4, b3), m(a4, b4));
}

[[gnu::always_inline]] inline FieldElem Sqr(const FieldElem& a)
{
    const uint64_t a0{a[0]}, a1{a[1]}, a2{a[2]}, a3{a[3]}, a4{a[4]};
    const uint64_t d0{a0 * 2}, d1{a1 * 2}, d2{a2 * 2}, d3{a3 * 2};
    const auto m{[](uint64_t x, uint64_t y) { return static_cast<u128>(x) * y; }};
    return Fold(m(a0, a0), m(d0, a1), m(d0, a2) + m(a1, a1), m(d0, a3) + m(d1, a2), m(d0, a4) + m(d1, a3) + m(a2, a2),
                m(d1, a4) + m(d2, a3), m(d2, a4) + m(a3, a3), m(d3, a4), m(a4, a4));
}

FieldElem SqrTimes(FieldElem a, int n)
{
    for (int i = 0; i < n; ++i) a = Sqr(a);
    return a;
}

//! The value below p.
FieldElem Normalized(FieldElem a)
{
    a = Carried(a);
    while (a[4] >> 48) a = Carried(a);
    if (a[4] == M48 && (a[3] & a[2] & a[1]) == M52 && a[0] >= FIELD_P[0]) {
        a = {a[0] - FIELD_P[0], 0, 0, 0, 0};
    }
    return a;
}

bool IsZero(const FieldElem& a)
{
    const FieldElem n{Normalized(a)};
    return (n[0] | n[1] | n[2] | n[3] | n[4]) == 0;
}

bool Equal(const FieldElem& a, const FieldElem& b) { return IsZero(Sub(a, b)); }

// a^(2^k - 1) for the k the exponents below are built of.
struct PowerChain {
    FieldElem x2, x3, x22, x223;
    explicit PowerChain(const FieldElem& a)
    {
        x2 = Mul(Sqr(a), a);
        x3 = Mul(Sqr(x2), a);
        const FieldElem x6{Mul(SqrTimes(x3, 3), x3)};
        const FieldElem x9{Mul(SqrTimes(x6, 3), x3)};
        const FieldElem x11{Mul(SqrTimes(x9, 2), x2)};
        x22 = Mul(SqrTimes(x11, 11), x11);
        const FieldElem x44{Mul(SqrTimes(x22, 22), x22)};
        const FieldElem x88{Mul(SqrTimes(x44, 44), x44)};
        const FieldElem x176{Mul(SqrTimes(x88, 88), x88)};
        const FieldElem x220{Mul(SqrTimes(x176, 44), x44)};
        x223 = Mul(SqrTimes(x220, 3), x3);
    }
};

//! a^(p-2): the inverse of a nonzero a.
FieldElem Inverse(const FieldElem& a)
{
    // p - 2 is 223 ones, a zero, 22 ones and then 0000101101.
    const PowerChain c{a};
    FieldElem t{Mul(SqrTimes(c.x223, 23), c.x22)};
    t = Mul(SqrTimes(t, 5), a);
    t = Mul(SqrTimes(t, 3), c.x2);
    return Mul(SqrTimes(t, 2), a);
}

//! A square root of a, when a has one.
bool Sqrt(const FieldElem& a, FieldElem& root)
{
    // (p + 1) / 4 is 223 ones, a zero, 22 ones and then 00001100.
    const PowerChain c{a};
    FieldElem t{Mul(SqrTimes(c.x223, 23), c.x22)};
    t = Mul(SqrTimes(t, 6), c.x2);
    t = SqrTimes(t, 2);
    if (!Equal(Sqr(t), a)) return false;
    root = Normalized(t);
    return true;
}

FieldElem FromBytes(const unsigned char* in)
{
    // Big-endian bytes to 52-bit limbs: limb k holds bits 52k and up.
    FieldElem r{};
    for (int byte = 0; byte < 32; ++byte) {
        const int bit{8 * (31 - byte)};
        const uint64_t v{in[byte]};
        r[bit / 52] |= (v << (bit % 52)) & (bit / 52 == 4 ? M48 : M52);
        if (bit % 52 > 44) r[bit / 52 + 1] |= v >> (52 - bit % 52);
    }
    return r;
}

void ToBytes(const FieldElem& a, unsigned char* out)
{
    for (int byte = 0; byte < 32; ++byte) {
        const int bit{8 * (31 - byte)};
        uint64_t v{a[bit / 52] >> (bit % 52)};
        if (bit % 52 > 44) v |= a[bit / 52 + 1] << (52 - bit % 52);
        out[byte] = static_cast<unsigned char>(v);
    }
}

//! Whether the 32 bytes in are a number below p.
bool BelowFieldSize(const unsigned char* in)
{
    static constexpr unsigned char P_BYTES[32]{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};
    return std::lexicographical_compare(in, in + 32, P_BYTES, P_BYTES + 32);
}

bool BelowOrder(const unsigned char* tweak)
{
    return std::lexicographical_compare(tweak, tweak + 32, GROUP_ORDER.begin(), GROUP_ORDER.end());
}

//! The point with x coordinate x (reduced) and the y of the given parity.
bool PointWithX(const FieldElem& x, bool odd, Point& out)
{
    FieldElem y;
    if (!Sqrt(Add(Mul(Sqr(x), x), FieldElem{7, 0, 0, 0}), y)) return false;
    if (((y[0] & 1) != 0) != odd) y = Normalized(Sub(FieldElem{}, y));
    out.x = x;
    out.y = y;
    return true;
}

Point NegatedPoint(const Point& p) { return Point{p.x, Normalized(Sub(FieldElem{}, p.y))}; }

// A point in Jacobian coordinates (x = X/Z^2, y = Y/Z^3), or infinity.
struct JacobianPoint {
    FieldElem x, y, z;
    bool infinity{true};

    void Set(const Point& p)
    {
        x = p.x;
        y = p.y;
        z = ONE;
        infinity = false;
    }

    void Double()
    {
        // No point of the curve has y = 0, so a double is never infinity.
        const FieldElem a{Sqr(x)};
        const FieldElem b{Sqr(y)};
        const FieldElem c{Sqr(b)};
        const FieldElem xb{Add(x, b)};
        FieldElem d{Sub(Sub(Sqr(xb), a), c)};
        d = Add(d, d);
        const FieldElem e{Add(Add(a, a), a)};
        const FieldElem f{Sqr(e)};
        const FieldElem x3{Sub(f, Add(d, d))};
        FieldElem c8{Add(c, c)};
        c8 = Add(c8, c8);
        c8 = Add(c8, c8);
        const FieldElem y3{Sub(Mul(e, Sub(d, x3)), c8)};
        const FieldElem yz{Mul(y, z)};
        z = Add(yz, yz);
        x = x3;
        y = y3;
    }

    //! Adds q, or -q when negate.
    void AddPoint(const Point& q, bool negate = false)
    {
        if (infinity) {
            Set(negate ? NegatedPoint(q) : q);
            return;
        }
        const FieldElem z1z1{Sqr(z)};
        const FieldElem u2{Mul(q.x, z1z1)};
        const FieldElem s2{Mul(q.y, Mul(z, z1z1))};
        const FieldElem h{Sub(u2, x)};
        // s2 - y, or -s2 - y for -q.
        const FieldElem r{negate ? Sub(FieldElem{}, Add(s2, y)) : Sub(s2, y)};
        if (IsZero(h)) {
            if (IsZero(r)) {
                Double();
            } else {
                infinity = true;
            }
            return;
        }
        const FieldElem hh{Sqr(h)};
        const FieldElem hhh{Mul(h, hh)};
        const FieldElem v{Mul(x, hh)};
        const FieldElem x3{Sub(Sub(Sqr(r), hhh), Add(v, v))};
        y = Sub(Mul(r, Sub(v, x3)), Mul(y, hhh));
        x = x3;
        z = Mul(z, h);
    }
};

Point ToAffine(const JacobianPoint& j, const FieldElem& z_inverse)
{
    const FieldElem zi2{Sqr(z_inverse)};
    return Point{Normalized(Mul(j.x, zi2)), Normalized(Mul(j.y, Mul(zi2, z_inverse)))};
}

//! The affine forms of points, none at infinity, with one inversion.
void ToAffine(const std::vector<JacobianPoint>& points, Point* out)
{
    std::vector<FieldElem> prefix(points.size());
    FieldElem acc{ONE};
    for (size_t i = 0; i < points.size(); ++i) {
        prefix[i] = acc;
        acc = Mul(acc, points[i].z);
    }
    FieldElem inv{Inverse(acc)};
    for (size_t i = points.size(); i-- > 0;) {
        out[i] = ToAffine(points[i], Mul(inv, prefix[i]));
        inv = Mul(inv, points[i].z);
    }
}

// d·2^(8w)·G for the windows w of a tweak's bytes and digits d from 1 to 128
// (a byte is taken as a digit from -127 to 128 and a carry), and 2^256·G for
// the last carry.
constexpr int WINDOWS{32};
constexpr int DIGITS{128};

struct GeneratorTable {
    std::vector<Point> multiples;
    Point carry;

    GeneratorTable() : multiples(WINDOWS * DIGITS)
    {
        Point base;
        PointWithX(FromBytes(G_BYTES + 1), false, base);
        std::vector<JacobianPoint> row(DIGITS);
        for (int w = 0; w < WINDOWS; ++w) {
            JacobianPoint sum;
            for (int d = 0; d < DIGITS; ++d) {
                sum.AddPoint(base);
                row[d] = sum;
            }
            ToAffine(row, &multiples[w * DIGITS]);
            JacobianPoint next;
            next.Set(multiples[w * DIGITS + DIGITS - 1]);
            next.Double();
            base = ToAffine(next, Inverse(next.z));
        }
        carry = base;
    }
};

const GeneratorTable& Table()
{
    static const GeneratorTable table;
    return table;
}

} // namespace

bool DecodeCompressed(const unsigned char* bytes, Point& out)
{
    if (bytes[0] != 0x02 && bytes[0] != 0x03) return false;
    return BelowFieldSize(bytes + 1) && PointWithX(FromBytes(bytes + 1), bytes[0] == 0x03, out);
}

void EncodeCompressed(const Point& p, unsigned char* out)
{
    out[0] = HasOddY(p) ? 0x03 : 0x02;
    ToBytes(p.x, out + 1);
}

bool LiftEvenY(const unsigned char* x, Point& out)
{
    return BelowFieldSize(x) && PointWithX(FromBytes(x), false, out);
}

void EncodeX(const Point& p, unsigned char* out) { ToBytes(p.x, out); }

bool HasOddY(const Point& p) { return (p.y[0] & 1) != 0; }

Point Negated(const Point& p) { return NegatedPoint(p); }

namespace {

//! p + tweak·G in Jacobian coordinates; false when tweak is not below the
//! order or the sum is infinity.
bool SumWithTweakTimesG(const Point& p, const unsigned char* tweak, JacobianPoint& sum)
{
    if (!BelowOrder(tweak)) return false;
    const GeneratorTable& table{Table()};
    sum.Set(p);
    int carry{0};
    for (int w = 0; w < WINDOWS; ++w) {
        int digit{tweak[31 - w] + carry};
        carry = 0;
        if (digit > DIGITS) {
            digit -= 256;
            carry = 1;
        }
        if (digit > 0) {
            sum.AddPoint(table.multiples[w * DIGITS + digit - 1]);
        } else if (digit < 0) {
            sum.AddPoint(table.multiples[w * DIGITS - digit - 1], /*negate=*/true);
        }
    }
    if (carry != 0) sum.AddPoint(table.carry);
    return !sum.infinity;
}

} // namespace

bool AddTweakTimesG(const Point& p, const unsigned char* tweak, Point& out)
{
    JacobianPoint sum;
    if (!SumWithTweakTimesG(p, tweak, sum)) return false;
    out = ToAffine(sum, Inverse(sum.z));
    return true;
}

void AddTweaksTimesG(std::span<const Point> points, std::span<const std::array<unsigned char, 32>> tweaks,
                     std::span<Point> out, std::span<bool> ok)
{
    std::vector<JacobianPoint> sums;
    std::vector<size_t> where;
    sums.reserve(points.size());
    where.reserve(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        JacobianPoint sum;
        ok[i] = SumWithTweakTimesG(points[i], tweaks[i].data(), sum);
        if (!ok[i]) continue;
        sums.push_back(sum);
        where.push_back(i);
    }
    std::vector<Point> affine(sums.size());
    ToAffine(sums, affine.data());
    for (size_t k = 0; k < sums.size(); ++k) out[where[k]] = affine[k];
}

} // namespace pubkey_tweak
