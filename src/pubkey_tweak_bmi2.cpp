// The arithmetic of pubkey_tweak built for processors with BMI2 (mulx, and
// shifts that leave the flags alone); chosen at run time.

#if defined(__x86_64__)

#include <pubkey_tweak_arith.h>

namespace pubkey_tweak::detail {

const Form BMI2_FORM{THIS_FORM};

} // namespace pubkey_tweak::detail

#endif
