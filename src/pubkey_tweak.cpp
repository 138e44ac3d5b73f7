// The field and group arithmetic behind the public-key tweaks.

#include <pubkey_tweak.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace pubkey_tweak::detail {

//! An affine point of the table, x and y as four 64-bit words (least
//! significant first) in one cache line.
struct alignas(64) StoredPoint {
    uint64_t x[4];
    uint64_t y[4];
};

// A tweak is read as signed digits of WINDOW_BITS bits, from -(DIGITS - 1) to
// DIGITS; window w of the table holds d·2^(w·WINDOW_BITS)·G for d = 1..DIGITS.
// The windows cover 257 bits: the last carry has a digit of its own.
constexpr int WINDOW_BITS{TABLE_WINDOW_BITS};
constexpr int DIGITS{1 << (WINDOW_BITS - 1)};
constexpr int WINDOWS{(257 + WINDOW_BITS - 1) / WINDOW_BITS};

//! The table of multiples of G, WINDOWS rows of DIGITS points; built by the
//! first call, from any thread.
const StoredPoint* GeneratorMultiples();

namespace {

//! n default-constructed values of T, freed when dropped.
template <typename T>
class Scratch
{
public:
    explicit Scratch(size_t n) : m_data{new T[n]()} {}
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { delete[] m_data; }
    T& operator[](size_t i) { return m_data[i]; }
    T* data() { return m_data; }

private:
    T* m_data;
};

//! A field element, a digit, a flag and a point as values of a Scratch.
struct Elem {
    FieldElem v;
};
struct Digit {
    int16_t v;
};
struct Flag {
    uint8_t v;
};
struct LocalPoint {
    Point v;
};

//! Whether the 32-byte big-endian a is below b.
bool Below(const unsigned char* a, const unsigned char* b)
{
    for (int i = 0; i < 32; ++i) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
}

using u128 = unsigned __int128;

// The field size is p = 2^256 - C. A value is kept as five limbs of 52 bits,
// the last of 48 (weakly reduced: the last may carry a bit more, the value
// may be p or above, but it stays below 2p).
constexpr uint64_t C{0x1000003D1ULL};
constexpr uint64_t M52{(1ULL << 52) - 1};
constexpr uint64_t M48{(1ULL << 48) - 1};
// 2^260 modulo p: the weight of the sixth limb.
constexpr uint64_t R{C << 4};
constexpr FieldElem FIELD_P{0xFFFFEFFFFFC2FULL, M52, M52, M52, M48};
constexpr FieldElem ONE{1, 0, 0, 0, 0};

//! Carries each limb into the next and the bits above 2^256 into the first.
[[gnu::always_inline]] inline FieldElem Carried(FieldElem a)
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

[[gnu::always_inline]] inline FieldElem Add(const FieldElem& a, const FieldElem& b)
{
    return Carried({a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3], a[4] + b[4]});
}

[[gnu::always_inline]] inline FieldElem Sub(const FieldElem& a, const FieldElem& b)
{
    // 4p lies above every limb of a weakly reduced b.
    return Carried({a[0] + 4 * FIELD_P[0] - b[0], a[1] + 4 * FIELD_P[1] - b[1], a[2] + 4 * FIELD_P[2] - b[2],
                    a[3] + 4 * FIELD_P[3] - b[3], a[4] + 4 * FIELD_P[4] - b[4]});
}

[[gnu::always_inline]] inline u128 M(uint64_t x, uint64_t y) { return static_cast<u128>(x) * y; }

// Multiplication and squaring fold the upper columns into the lower ones
// while they are summed, so that only two 128-bit sums are live at a time:
// column 8 goes to column 3 (times R, its top 64 bits to column 4), columns
// 5 to 7 to columns 0 to 2, and the carry out of column 7 to column 3. Limbs
// of up to 54 bits are accepted; the result is weakly reduced.
[[gnu::always_inline]] inline FieldElem Mul(const FieldElem& a, const FieldElem& b)
{
    const uint64_t a0{a[0]}, a1{a[1]}, a2{a[2]}, a3{a[3]}, a4{a[4]};
    const uint64_t b0{b[0]}, b1{b[1]}, b2{b[2]}, b3{b[3]}, b4{b[4]};
    u128 d{M(a0, b3) + M(a1, b2) + M(a2, b1) + M(a3, b0)};
    u128 c{M(a4, b4)};
    d += M(R, static_cast<uint64_t>(c));
    c >>= 64;
    const uint64_t t3{static_cast<uint64_t>(d) & M52};
    d >>= 52;
    d += M(a0, b4) + M(a1, b3) + M(a2, b2) + M(a3, b1) + M(a4, b0);
    d += M(R << 12, static_cast<uint64_t>(c));
    uint64_t t4{static_cast<uint64_t>(d) & M52};
    d >>= 52;
    const uint64_t above{t4 >> 48};
    t4 &= M48;
    d += M(a1, b4) + M(a2, b3) + M(a3, b2) + M(a4, b1);
    // Column 5's low limb weighs 2^260, the bits of column 4 above 48 weigh
    // 2^256: together a multiple of C.
    const uint64_t u0{((static_cast<uint64_t>(d) & M52) << 4) | above};
    d >>= 52;
    FieldElem r;
    c = M(a0, b0) + M(u0, C);
    r[0] = static_cast<uint64_t>(c) & M52;
    c >>= 52;
    c += M(a0, b1) + M(a1, b0);
    d += M(a2, b4) + M(a3, b3) + M(a4, b2);
    c += M(static_cast<uint64_t>(d) & M52, R);
    d >>= 52;
    r[1] = static_cast<uint64_t>(c) & M52;
    c >>= 52;
    c += M(a0, b2) + M(a1, b1) + M(a2, b0);
    d += M(a3, b4) + M(a4, b3);
    c += M(static_cast<uint64_t>(d) & M52, R);
    d >>= 52;
    r[2] = static_cast<uint64_t>(c) & M52;
    c >>= 52;
    c += M(R, static_cast<uint64_t>(d)) + t3;
    r[3] = static_cast<uint64_t>(c) & M52;
    c >>= 52;
    r[4] = static_cast<uint64_t>(c) + t4;
    return r;
}

[[gnu::always_inline]] inline FieldElem Sqr(const FieldElem& a)
{
    const uint64_t a0{a[0]}, a1{a[1]}, a2{a[2]}, a3{a[3]}, a4{a[4]};
    const uint64_t d0{a0 * 2}, d1{a1 * 2}, d2{a2 * 2}, d3{a3 * 2};
    u128 d{M(d0, a3) + M(d1, a2)};
    u128 c{M(a4, a4)};
    d += M(R, static_cast<uint64_t>(c));
    c >>= 64;
    const uint64_t t3{static_cast<uint64_t>(d) & M52};
    d >>= 52;
    d += M(d0, a4) + M(d1, a3) + M(a2, a2);
    d += M(R << 12, static_cast<uint64_t>(c));
    uint64_t t4{static_cast<uint64_t>(d) & M52};
    d >>= 52;
    const uint64_t above{t4 >> 48};
    t4 &= M48;
    d += M(d1, a4) + M(d2, a3);
    const uint64_t u0{((static_cast<uint64_t>(d) & M52) << 4) | above};
    d >>= 52;
    FieldElem r;
    c = M(a0, a0) + M(u0, C);
    r[0] = static_cast<uint64_t>(c) & M52;
    c >>= 52;
    c += M(d0, a1);
    d += M(d2, a4) + M(a3, a3);
    c += M(static_cast<uint64_t>(d) & M52, R);
    d >>= 52;
    r[1] = static_cast<uint64_t>(c) & M52;
    c >>= 52;
    c += M(d0, a2) + M(a1, a1);
    d += M(d3, a4);
    c += M(static_cast<uint64_t>(d) & M52, R);
    d >>= 52;
    r[2] = static_cast<uint64_t>(c) & M52;
    c >>= 52;
    c += M(R, static_cast<uint64_t>(d)) + t3;
    r[3] = static_cast<uint64_t>(c) & M52;
    c >>= 52;
    r[4] = static_cast<uint64_t>(c) + t4;
    return r;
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

//! Whether a is zero modulo p, for a weakly reduced a whose first four limbs
//! are below 2^52 (as Carried, Sub, Mul and Sqr give): then a is 0 or p.
[[gnu::always_inline]] inline bool IsZero(const FieldElem& a)
{
    return (a[0] | a[1] | a[2] | a[3] | a[4]) == 0 ||
           ((a[0] ^ FIELD_P[0]) | (a[1] ^ M52) | (a[2] ^ M52) | (a[3] ^ M52) | (a[4] ^ M48)) == 0;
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

//! A fully reduced value as four 64-bit words and back.
inline void ToWords(const FieldElem& a, uint64_t* w)
{
    w[0] = a[0] | a[1] << 52;
    w[1] = a[1] >> 12 | a[2] << 40;
    w[2] = a[2] >> 24 | a[3] << 28;
    w[3] = a[3] >> 36 | a[4] << 16;
}

[[gnu::always_inline]] inline FieldElem FromWords(const uint64_t* w)
{
    return {w[0] & M52, (w[0] >> 52 | w[1] << 12) & M52, (w[1] >> 40 | w[2] << 24) & M52,
            (w[2] >> 28 | w[3] << 36) & M52, w[3] >> 16};
}

//! Whether the 32 bytes in are a number below p.
bool BelowFieldSize(const unsigned char* in)
{
    static constexpr unsigned char P_BYTES[32]{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};
    return Below(in, P_BYTES);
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

inline Point NegatedPoint(const Point& p) { return Point{p.x, Normalized(Sub(FieldElem{}, p.y))}; }

// A point in Jacobian coordinates (x = X/Z^2, y = Y/Z^3), or infinity.
struct JacobianPoint {
    FieldElem x, y, z;
    bool infinity{true};

    void Set(const FieldElem& px, const FieldElem& py)
    {
        x = px;
        y = py;
        z = ONE;
        infinity = false;
    }
    void Set(const Point& p) { Set(p.x, p.y); }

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

    //! Adds the affine point (qx, qy), qy weakly reduced.
    void AddPoint(const FieldElem& qx, const FieldElem& qy)
    {
        if (infinity) {
            Set(qx, qy);
            return;
        }
        const FieldElem z1z1{Sqr(z)};
        const FieldElem u2{Mul(qx, z1z1)};
        const FieldElem s2{Mul(qy, Mul(z, z1z1))};
        const FieldElem h{Sub(u2, x)};
        const FieldElem r{Sub(s2, y)};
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
    void AddPoint(const Point& q) { AddPoint(q.x, q.y); }
};

Point ToAffine(const JacobianPoint& j, const FieldElem& z_inverse)
{
    const FieldElem zi2{Sqr(z_inverse)};
    return Point{Normalized(Mul(j.x, zi2)), Normalized(Mul(j.y, Mul(zi2, z_inverse)))};
}

//! The affine forms of n points, none at infinity, with one inversion.
void ToAffine(const JacobianPoint* points, size_t n, Point* out)
{
    if (n == 0) return;
    Scratch<Elem> prefix(n);
    FieldElem acc{ONE};
    for (size_t i = 0; i < n; ++i) {
        prefix[i].v = acc;
        acc = Mul(acc, points[i].z);
    }
    FieldElem inv{Inverse(acc)};
    for (size_t i = n; i-- > 0;) {
        out[i] = ToAffine(points[i], Mul(inv, prefix[i].v));
        inv = Mul(inv, points[i].z);
    }
}

//! The signed digits of a 32-byte big-endian tweak, lowest window first;
//! false when the tweak is not below the group order.
bool TweakDigits(const unsigned char* tweak, int16_t* digits)
{
    if (!Below(tweak, GROUP_ORDER.data())) return false;
    uint64_t words[5]{};
    for (int i = 0; i < 32; ++i) words[(31 - i) / 8] |= uint64_t{tweak[i]} << (8 * ((31 - i) % 8));
    int carry{0};
    for (int w = 0; w < WINDOWS; ++w) {
        const int bit{w * WINDOW_BITS};
        const int word{bit / 64}, shift{bit % 64};
        uint64_t bits{words[word] >> shift};
        if (shift + WINDOW_BITS > 64 && word < 4) bits |= words[word + 1] << (64 - shift);
        int digit{static_cast<int>(bits & ((1U << WINDOW_BITS) - 1)) + carry};
        carry = 0;
        if (digit > DIGITS) {
            digit -= 2 * DIGITS;
            carry = 1;
        }
        digits[w] = static_cast<int16_t>(digit);
    }
    return true;
}

//! The table entry for a nonzero digit of window w.
[[gnu::always_inline]] inline const StoredPoint& Entry(const StoredPoint* table, int w, int digit)
{
    return table[w * DIGITS + (digit > 0 ? digit : -digit) - 1];
}

//! p + tweak·G in Jacobian coordinates; false when tweak is not below the
//! order or the sum is infinity.
bool SumWithTweakTimesG(const Point& p, const unsigned char* tweak, JacobianPoint& sum)
{
    int16_t digits[WINDOWS];
    if (!TweakDigits(tweak, digits)) return false;
    const StoredPoint* table{GeneratorMultiples()};
    // The entries are spread over the whole table: ask for all of them now.
    for (int w = 0; w < WINDOWS; ++w) {
        if (digits[w] != 0) __builtin_prefetch(&Entry(table, w, digits[w]));
    }
    sum.Set(p);
    for (int w = 0; w < WINDOWS; ++w) {
        if (digits[w] == 0) continue;
        const StoredPoint& e{Entry(table, w, digits[w])};
        const FieldElem y{FromWords(e.y)};
        sum.AddPoint(FromWords(e.x), digits[w] > 0 ? y : Sub(FieldElem{}, y));
    }
    return !sum.infinity;
}

bool OneTweak(const Point& p, const unsigned char* tweak, Point& out)
{
    JacobianPoint sum;
    if (!SumWithTweakTimesG(p, tweak, sum)) return false;
    out = ToAffine(sum, Inverse(sum.z));
    return true;
}

//! Few sums: each in Jacobian coordinates, one shared conversion.
void TweaksInJacobian(std::span<const Point> points, std::span<const std::array<unsigned char, 32>> tweaks,
                      std::span<Point> out, std::span<bool> ok)
{
    const size_t n{points.size()};
    Scratch<JacobianPoint> sums(n);
    Scratch<LocalPoint> affine(n);
    size_t made{0};
    for (size_t i = 0; i < n; ++i) {
        ok[i] = SumWithTweakTimesG(points[i], tweaks[i].data(), sums[made]);
        if (ok[i]) ++made;
    }
    static_assert(sizeof(LocalPoint) == sizeof(Point));
    ToAffine(sums.data(), made, &affine[0].v);
    size_t k{0};
    for (size_t i = 0; i < n; ++i) {
        if (ok[i]) out[i] = affine[k++].v;
    }
}

enum : uint8_t { REFUSED, FINITE, INFINITE };

//! Addends for AddInAffine held in two arrays.
struct AddendArrays {
    const Elem* x;
    const Elem* y;
    const FieldElem& X(size_t k) const { return x[k].v; }
    const FieldElem& Y(size_t k) const { return y[k].v; }
};

//! Room for AddInAffine over up to n sums.
struct AffineScratch {
    explicit AffineScratch(size_t n) : num(n), den(n), prefix(n), active(n) {}
    Scratch<Elem> num, den, prefix;
    Scratch<uint32_t> active;
};

// The slopes' denominators take LANES lanes in turn, so that LANES chains of
// products run side by side; the steps below do one operation for a whole
// group of lanes at a time, as one sum's operations each wait on the last.
constexpr size_t LANES{4};

//! The last step of AddInAffine for the G sums from active position a on (a
//! a multiple of LANES, sum j in lane j); inv holds each lane's inverse of
//! the product of its denominators up to here.
template <size_t G, typename Q>
[[gnu::always_inline]] inline void FinishSums(size_t a, FieldElem* inv, AffineScratch& s, const uint32_t* id, Elem* x,
                                              Elem* y, const Q& q)
{
    FieldElem slope[G], t[G];
    for (size_t j = 0; j < G; ++j) t[j] = Mul(inv[j], s.prefix[a + j].v);
    for (size_t j = 0; j < G; ++j) inv[j] = Mul(inv[j], s.den[a + j].v);
    for (size_t j = 0; j < G; ++j) slope[j] = Mul(s.num[a + j].v, t[j]);
    for (size_t j = 0; j < G; ++j) t[j] = Sqr(slope[j]);
    for (size_t j = 0; j < G; ++j) {
        const uint32_t k{s.active[a + j]};
        t[j] = Sub(Sub(t[j], x[id[k]].v), q.X(k));
    }
    for (size_t j = 0; j < G; ++j) {
        Elem& px{x[id[s.active[a + j]]]};
        Elem& py{y[id[s.active[a + j]]]};
        py.v = Sub(Mul(slope[j], Sub(px.v, t[j])), py.v);
        px.v = t[j];
    }
}

//! (x, y)[id[k]] += (q.X(k), q.Y(k)) for k below m, in affine coordinates
//! with one inversion for all. state[id[k]] says whether that sum is
//! infinity; it changes as the sums do. The results are weakly reduced.
template <typename Q>
void AddInAffine(size_t m, const uint32_t* id, Elem* x, Elem* y, Flag* state, const Q& q, AffineScratch& s)
{
    size_t count{0};
    for (size_t k = 0; k < m; ++k) {
        const uint32_t i{id[k]};
        if (state[i].v == INFINITE) {
            x[i].v = q.X(k);
            y[i].v = q.Y(k);
            state[i].v = FINITE;
            continue;
        }
        const FieldElem dx{Sub(q.X(k), x[i].v)};
        const FieldElem dy{Sub(q.Y(k), y[i].v)};
        if (!IsZero(dx)) {
            s.num[count].v = dy;
            s.den[count].v = dx;
        } else if (IsZero(dy)) {
            // The same point: the tangent's slope 3x^2 / 2y.
            const FieldElem xx{Sqr(x[i].v)};
            s.num[count].v = Add(Add(xx, xx), xx);
            s.den[count].v = Add(y[i].v, y[i].v);
        } else {
            state[i].v = INFINITE;
            continue;
        }
        s.active[count++] = static_cast<uint32_t>(k);
    }
    if (count == 0) return;
    FieldElem product[LANES]{ONE, ONE, ONE, ONE};
    for (size_t a = 0; a < count; a += LANES) {
        const size_t g{count - a < LANES ? count - a : LANES};
        for (size_t j = 0; j < g; ++j) s.prefix[a + j].v = product[j];
        for (size_t j = 0; j < g; ++j) product[j] = Mul(product[j], s.den[a + j].v);
    }
    // The inverses of the four lanes' products from one inversion.
    static_assert(LANES == 4);
    const FieldElem p01{Mul(product[0], product[1])};
    const FieldElem p23{Mul(product[2], product[3])};
    const FieldElem inv_all{Inverse(Mul(p01, p23))};
    const FieldElem inv01{Mul(inv_all, p23)};
    const FieldElem inv23{Mul(inv_all, p01)};
    FieldElem inv[LANES]{Mul(inv01, product[1]), Mul(inv01, product[0]), Mul(inv23, product[3]),
                         Mul(inv23, product[2])};
    const size_t full{count - count % LANES};
    switch (count % LANES) {
    case 3: FinishSums<3>(full, inv, s, id, x, y, q); break;
    case 2: FinishSums<2>(full, inv, s, id, x, y, q); break;
    case 1: FinishSums<1>(full, inv, s, id, x, y, q); break;
    default: break;
    }
    for (size_t a = full; a > 0; a -= LANES) FinishSums<LANES>(a - LANES, inv, s, id, x, y, q);
}

//! Addends at other places of the same arrays.
struct Elsewhere {
    const Elem* x;
    const Elem* y;
    const uint32_t* at;
    const FieldElem& X(size_t k) const { return x[at[k]].v; }
    const FieldElem& Y(size_t k) const { return y[at[k]].v; }
};

// Many sums: window by window, each sum takes its entry in affine
// coordinates, all the sums of a window sharing one inversion. An affine
// addition costs about half a mixed one, and the sums read one window of the
// table at a time, which stays in cache. When the sums are few, each is
// split into parts over consecutive runs of windows, which take their
// entries side by side and are added together at the end: as many
// additions, far fewer inversions.
void TweaksInAffine(std::span<const Point> points, std::span<const std::array<unsigned char, 32>> tweaks,
                    std::span<Point> out, std::span<bool> ok)
{
    const size_t n{points.size()};
    size_t parts{1};
    while (parts < 8 && parts * n < 256) parts *= 2;
    static_assert(WINDOWS % 8 == 0);
    const int span{WINDOWS / static_cast<int>(parts)};
    // Part g of sum i is at g·n + i; part 0 starts from the point.
    const size_t slots{parts * n};
    Scratch<Digit> digits(n * WINDOWS);
    Scratch<Flag> state(slots);
    Scratch<Elem> x(slots), y(slots);
    Scratch<uint32_t> id(slots), from(slots);
    Scratch<const StoredPoint*> entry(slots);
    Scratch<Flag> negative(slots);
    AffineScratch scratch(slots);
    for (size_t i = 0; i < n; ++i) {
        int16_t own[WINDOWS];
        const bool valid{TweakDigits(tweaks[i].data(), own)};
        for (int w = 0; w < WINDOWS; ++w) digits[w * n + i].v = own[w];
        for (size_t g = 0; g < parts; ++g) state[g * n + i].v = !valid ? REFUSED : g == 0 ? FINITE : INFINITE;
        x[i].v = points[i].x;
        y[i].v = points[i].y;
    }
    const StoredPoint* table{GeneratorMultiples()};
    struct TableAddends {
        const StoredPoint* const* entry;
        const Flag* negative;
        FieldElem X(size_t k) const { return FromWords(entry[k]->x); }
        FieldElem Y(size_t k) const
        {
            const FieldElem y{FromWords(entry[k]->y)};
            return negative[k].v ? Sub(FieldElem{}, y) : y;
        }
    };
    for (int r = 0; r < span; ++r) {
        size_t m{0};
        for (size_t g = 0; g < parts; ++g) {
            const int w{static_cast<int>(g) * span + r};
            const Digit* row{&digits[w * n]};
            for (size_t i = 0; i < n; ++i) {
                const size_t slot{g * n + i};
                if (state[slot].v == REFUSED || row[i].v == 0) continue;
                entry[m] = &Entry(table, w, row[i].v);
                __builtin_prefetch(entry[m]);
                negative[m].v = row[i].v < 0;
                id[m++] = static_cast<uint32_t>(slot);
            }
        }
        AddInAffine(m, id.data(), x.data(), y.data(), state.data(), TableAddends{entry.data(), negative.data()}, scratch);
    }
    // The parts added together, halving their number each time.
    for (size_t half = parts / 2; half > 0; half /= 2) {
        size_t m{0};
        for (size_t g = 0; g < half; ++g) {
            for (size_t i = 0; i < n; ++i) {
                const size_t into{g * n + i}, other{(g + half) * n + i};
                if (state[into].v == REFUSED || state[other].v == INFINITE) continue;
                from[m] = static_cast<uint32_t>(other);
                id[m++] = static_cast<uint32_t>(into);
            }
        }
        AddInAffine(m, id.data(), x.data(), y.data(), state.data(), Elsewhere{x.data(), y.data(), from.data()}, scratch);
    }
    for (size_t i = 0; i < n; ++i) {
        ok[i] = state[i].v == FINITE;
        if (ok[i]) out[i] = Point{Normalized(x[i].v), Normalized(y[i].v)};
    }
}

// The generator, as big-endian bytes.
constexpr unsigned char G_BYTES[32]{0x79, 0xBE, 0x66, 0x7E, 0xF9, 0xDC, 0xBB, 0xAC, 0x55, 0xA0, 0x62,
                                    0x95, 0xCE, 0x87, 0x0B, 0x07, 0x02, 0x9B, 0xFC, 0xDB, 0x2D, 0xCE, 0x28,
                                    0xD9, 0x59, 0xF2, 0x81, 0x5B, 0x16, 0xF8, 0x17, 0x98};

//! Fills the table of multiples of G (WINDOWS · DIGITS entries).
void BuildTable(StoredPoint* table)
{
    // Windows in groups, so that the work of a group stays in cache while
    // its additions still share inversions.
    constexpr size_t GROUP{8};
    constexpr size_t SIZE{GROUP * DIGITS};
    Scratch<Elem> x(SIZE), y(SIZE);
    Scratch<Flag> state(SIZE);
    Scratch<uint32_t> id(SIZE / 2), addend(SIZE / 2);
    AffineScratch scratch(SIZE / 2);
    // Each window's base 2^(w·WINDOW_BITS)·G.
    Scratch<LocalPoint> bases(WINDOWS);
    {
        Point g;
        PointWithX(FromBytes(G_BYTES), false, g);
        JacobianPoint sum;
        sum.Set(g);
        Scratch<JacobianPoint> jacobian(WINDOWS);
        for (int w = 0; w < WINDOWS; ++w) {
            jacobian[w] = sum;
            for (int k = 0; k < WINDOW_BITS; ++k) sum.Double();
        }
        ToAffine(jacobian.data(), WINDOWS, &bases[0].v);
    }
    for (size_t first = 0; first < WINDOWS; first += GROUP) {
        const size_t count{WINDOWS - first < GROUP ? WINDOWS - first : GROUP};
        for (size_t w = 0; w < count; ++w) {
            x[w * DIGITS].v = bases[first + w].v.x;
            y[w * DIGITS].v = bases[first + w].v.y;
        }
        // Entries k to 2k - 1 of every window of the group at once: entry i
        // plus entry k - 1, that is (i + 1 + k) times the base.
        for (size_t k = 1; k < DIGITS; k *= 2) {
            size_t m{0};
            for (size_t w = 0; w < count; ++w) {
                const size_t row{w * DIGITS};
                for (size_t i = 0; i < k; ++i) {
                    x[row + k + i] = x[row + i];
                    y[row + k + i] = y[row + i];
                    state[row + k + i].v = FINITE;
                    addend[m] = static_cast<uint32_t>(row + k - 1);
                    id[m++] = static_cast<uint32_t>(row + k + i);
                }
            }
            AddInAffine(m, id.data(), x.data(), y.data(), state.data(), Elsewhere{x.data(), y.data(), addend.data()},
                        scratch);
        }
        for (size_t i = 0; i < count * DIGITS; ++i) {
            ToWords(Normalized(x[i].v), table[first * DIGITS + i].x);
            ToWords(Normalized(y[i].v), table[first * DIGITS + i].y);
        }
    }
}

void ManyTweaks(std::span<const Point> points, std::span<const std::array<unsigned char, 32>> tweaks,
                std::span<Point> out, std::span<bool> ok)
{
    if (points.size() >= AFFINE_BATCH_MIN) {
        TweaksInAffine(points, tweaks, out, ok);
    } else {
        TweaksInJacobian(points, tweaks, out, ok);
    }
}

bool DecodeCompressedKey(const unsigned char* bytes, Point& out)
{
    if (bytes[0] != 0x02 && bytes[0] != 0x03) return false;
    return BelowFieldSize(bytes + 1) && PointWithX(FromBytes(bytes + 1), bytes[0] == 0x03, out);
}

bool LiftX(const unsigned char* x, Point& out) { return BelowFieldSize(x) && PointWithX(FromBytes(x), false, out); }

} // namespace
} // namespace pubkey_tweak::detail

namespace pubkey_tweak {
namespace detail {

const StoredPoint* GeneratorMultiples()
{
    static const std::unique_ptr<StoredPoint[]> table{[] {
        std::unique_ptr<StoredPoint[]> t{new StoredPoint[WINDOWS * DIGITS]};
        BuildTable(t.get());
        return t;
    }()};
    return table.get();
}

} // namespace detail

bool DecodeCompressed(const unsigned char* bytes, Point& out) { return detail::DecodeCompressedKey(bytes, out); }

void EncodeCompressed(const Point& p, unsigned char* out)
{
    out[0] = HasOddY(p) ? 0x03 : 0x02;
    EncodeX(p, out + 1);
}

bool LiftEvenY(const unsigned char* x, Point& out) { return detail::LiftX(x, out); }

void EncodeX(const Point& p, unsigned char* out)
{
    uint64_t words[4];
    detail::ToWords(p.x, words);
    for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(words[(31 - i) / 8] >> (8 * ((31 - i) % 8)));
}

bool HasOddY(const Point& p) { return (p.y[0] & 1) != 0; }

Point Negated(const Point& p) { return detail::NegatedPoint(p); }

bool AddTweakTimesG(const Point& p, const unsigned char* tweak, Point& out) { return detail::OneTweak(p, tweak, out); }

void AddTweaksTimesG(std::span<const Point> points, std::span<const std::array<unsigned char, 32>> tweaks,
                     std::span<Point> out, std::span<bool> ok)
{
    detail::ManyTweaks(points, tweaks, out, ok);
}

} // namespace pubkey_tweak
