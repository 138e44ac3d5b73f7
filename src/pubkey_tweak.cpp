#include <pubkey_tweak.h>

#include <pubkey_tweak_arith.h>

#include <atomic>
#include <memory>

namespace pubkey_tweak {
namespace detail {

const Form PORTABLE_FORM{THIS_FORM};

const StoredPoint* GeneratorMultiples()
{
    // Built by the fastest form: all forms make the same table.
    static const std::unique_ptr<StoredPoint[]> table{[] {
        std::unique_ptr<StoredPoint[]> t{new StoredPoint[WINDOWS * DIGITS]};
#if defined(__x86_64__)
        if (__builtin_cpu_supports("bmi2")) {
            BMI2_FORM.build_table(t.get());
            return t;
        }
#endif
        PORTABLE_FORM.build_table(t.get());
        return t;
    }()};
    return table.get();
}

} // namespace detail

namespace {

const detail::Form* FormOf(ArithmeticForm form)
{
#if defined(__x86_64__)
    if (form == ArithmeticForm::BMI2) {
        return __builtin_cpu_supports("bmi2") ? &detail::BMI2_FORM : nullptr;
    }
#endif
    return form == ArithmeticForm::PORTABLE ? &detail::PORTABLE_FORM : nullptr;
}

struct ActiveFormState {
    std::atomic<ArithmeticForm> form;
    std::atomic<const detail::Form*> code;
    ActiveFormState()
    {
        const ArithmeticForm best{FormOf(ArithmeticForm::BMI2) ? ArithmeticForm::BMI2 : ArithmeticForm::PORTABLE};
        form = best;
        code = FormOf(best);
    }
};

ActiveFormState& Active()
{
    static ActiveFormState state;
    return state;
}

const detail::Form& Code() { return *Active().code.load(std::memory_order_relaxed); }

} // namespace

bool FormAvailable(ArithmeticForm form) { return FormOf(form) != nullptr; }

ArithmeticForm ActiveForm() { return Active().form.load(); }

bool UseForm(ArithmeticForm form)
{
    const detail::Form* code{FormOf(form)};
    if (!code) return false;
    Active().form = form;
    Active().code = code;
    return true;
}

bool FormBuildsTheTable(ArithmeticForm form)
{
    const detail::Form* code{FormOf(form)};
    if (!code) return false;
    constexpr size_t SIZE{detail::WINDOWS * detail::DIGITS};
    const std::unique_ptr<detail::StoredPoint[]> table{new detail::StoredPoint[SIZE]};
    code->build_table(table.get());
    const detail::StoredPoint* in_use{detail::GeneratorMultiples()};
    for (size_t i = 0; i < SIZE; ++i) {
        for (int k = 0; k < 4; ++k) {
            if (table[i].x[k] != in_use[i].x[k] || table[i].y[k] != in_use[i].y[k]) return false;
        }
    }
    return true;
}

bool DecodeCompressed(const unsigned char* bytes, Point& out) { return Code().decode_compressed(bytes, out); }

void EncodeCompressed(const Point& p, unsigned char* out)
{
    out[0] = HasOddY(p) ? 0x03 : 0x02;
    EncodeX(p, out + 1);
}

bool LiftEvenY(const unsigned char* x, Point& out) { return Code().lift_even_y(x, out); }

void EncodeX(const Point& p, unsigned char* out)
{
    uint64_t words[4];
    detail::ToWords(p.x, words);
    for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(words[(31 - i) / 8] >> (8 * ((31 - i) % 8)));
}

bool HasOddY(const Point& p) { return (p.y[0] & 1) != 0; }

Point Negated(const Point& p) { return detail::NegatedPoint(p); }

bool AddTweakTimesG(const Point& p, const unsigned char* tweak, Point& out) { return Code().add_tweak(p, tweak, out); }

void AddTweaksTimesG(std::span<const Point> points, std::span<const std::array<unsigned char, 32>> tweaks,
                     std::span<Point> out, std::span<bool> ok)
{
    Code().add_tweaks(points, tweaks, out, ok);
}

} // namespace pubkey_tweak
