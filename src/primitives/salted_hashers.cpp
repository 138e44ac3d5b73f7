#include <primitives/salted_hashers.h>

#include <random/random.h>

namespace {

/** One 64-bit key word from a context of its own, wiped right after. */
uint64_t DrawKeyWord()
{
    return FastRandomContext().NextUint64();
}

SipHashPresalted RandomPresalted()
{
    const uint64_t k0 = DrawKeyWord();
    const uint64_t k1 = DrawKeyWord();
    return SipHashPresalted(k0, k1);
}

// Any constant does; only tests ask for it.
constexpr uint64_t FIXED_K0 = 0x243f6a8885a308d3ULL;
constexpr uint64_t FIXED_K1 = 0x13198a2e03707344ULL;

} // namespace

RandomKeySipHasher::RandomKeySipHasher() : m_k0(DrawKeyWord()), m_k1(DrawKeyWord()) {}

Uint256MapHasher::Uint256MapHasher() : m_state(RandomPresalted()) {}

OutPointMapHasher::OutPointMapHasher(bool deterministic)
    : m_state(deterministic ? SipHashPresalted(FIXED_K0, FIXED_K1) : RandomPresalted())
{
}
