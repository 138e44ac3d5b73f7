#include <pubkey_tweak.h>

#include <pubkey_tweak_arith.h>

#include <memory>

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
