#ifndef QUENDAL_CRYPTO_IMPLEMENTATION_CHOICE_H
#define QUENDAL_CRYPTO_IMPLEMENTATION_CHOICE_H

#include <atomic>
#include <string>

namespace crypto_choice {

/** Stores `fn` in `slot` if it passes `self_test`, or else `portable`, and
 *  returns the name in force: `name`; "standard" for a null fn; or
 *  "standard; <name> failed its self-test", for the caller to log. */
template <typename Fn>
std::string InstallIfSound(std::atomic<Fn>& slot, Fn fn, Fn portable, const std::string& name, bool (*self_test)(Fn))
{
    std::string result = "standard";
    if (fn == nullptr) {
        fn = portable;
    } else if (self_test(fn)) {
        result = name;
    } else {
        result += "; " + name + " failed its self-test";
        fn = portable;
    }
    slot.store(fn, std::memory_order_relaxed);
    return result;
}

} // namespace crypto_choice

#endif // QUENDAL_CRYPTO_IMPLEMENTATION_CHOICE_H
