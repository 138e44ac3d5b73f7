/*
 * Turns wallet settings, the node's estimates and the caller's coin control into fee rates.
 * GetWalletMinimumFeeRate makes the main choice and lifts it to the required rate;
 * GetWalletMinimumFee and GetWalletRequiredFee price a size from these rates. Rates are compared
 * through FeeRateBelow, so that an empty rate counts as zero.
 */
#include <wallet/fees.h>

#include <common/messages.h>
#include <policy/fees.h>
#include <util/feefrac.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

namespace wallet {
namespace {

// An empty rate is zero per 1000 virtual bytes; without this a cross-product
// comparison would find it equal to every rate.
FeeFraction Normalized(const FeeRate& rate)
{
    return rate.Fraction().IsEmpty() ? FeeFraction{0, 1000} : rate.Fraction();
}

bool IsZero(const FeeRate& rate) { return Normalized(rate).fee == 0; }

FeeRate RequiredFeeRate(const CWallet& wallet)
{
    const FeeRate relay{wallet.chain().minimumRelayFeeRate()};
    return FeeRateBelow(wallet.m_min_tx_feerate, relay) ? relay : wallet.m_min_tx_feerate;
}

void SetReason(FeeEstimateDetail* detail, FeeChoiceReason reason)
{
    if (detail) detail->choiceReason = reason;
}

// An explicit mode wins. When unset, a replaceable transaction gives false and any other gives
// true, with the wallet's default standing in if the caller did not say.
bool UseConservativeEstimate(const CWallet& wallet, const CCoinControl& coin_control)
{
    switch (coin_control.m_fee_estimate_mode) {
    case EstimateMode::CONSERVATIVE:
        return true;
    case EstimateMode::ECONOMICAL:
        return false;
    case EstimateMode::UNSET:
        break;
    }
    // Replaceable transactions can be bumped later, so they start economical.
    return !coin_control.m_replaceable.value_or(wallet.m_opt_in_rbf);
}

} // namespace

// The operator compares the ratios and is no shift: 1 per 1000 and 2 per 2000 are equal, so
// neither is below the other.
bool FeeRateBelow(const FeeRate& a, const FeeRate& b) { return Normalized(a) << Normalized(b); }

bool FeeRateAbove(const FeeRate& a, const FeeRate& b) { return Normalized(a) >> Normalized(b); }

// Scales the fee and keeps the size, so nothing is rounded: 3 per 7 times 2 is 6 per 7.
FeeRate FeeRateTimes(const FeeRate& rate, int64_t factor)
{
    const FeeFraction fraction{Normalized(rate)};
    return FeeRate{fraction.fee * factor, fraction.size};
}

CAmount GetWalletRequiredFee(const CWallet& wallet, int32_t virtual_bytes)
{
    return RequiredFeeRate(wallet).FeeForSize(virtual_bytes);
}

CAmount GetWalletMinimumFee(const CWallet& wallet, int32_t virtual_bytes, const CCoinControl& coin_control,
                            FeeEstimateDetail* detail)
{
    return GetWalletMinimumFeeRate(wallet, coin_control, detail).FeeForSize(virtual_bytes);
}

FeeRate GetWalletMinimumFeeRate(const CWallet& wallet, const CCoinControl& coin_control, FeeEstimateDetail* detail)
{
    FeeRate rate;
    if (coin_control.m_chosen_fee_rate) {
        rate = *coin_control.m_chosen_fee_rate;
        // An exact rate skips even the required minimum below; any other chosen rate can still be
        // raised to it.
        if (coin_control.m_fee_rate_exact) return rate;
    } else {
        const unsigned int target{coin_control.m_target_blocks.value_or(static_cast<unsigned int>(wallet.m_fee_target_blocks))};
        rate = wallet.chain().estimateFeeRate(static_cast<int>(target), UseConservativeEstimate(wallet, coin_control),
                                              detail);
        if (IsZero(rate)) {
            rate = wallet.m_fallback_feerate;
            SetReason(detail, FeeChoiceReason::FALLBACK_FEE);
            // No estimate and no fallback: zero goes back as it is, before the floors below could
            // turn it into a usable-looking rate.
            if (IsZero(rate)) return rate;
        }
        const FeeRate pool_minimum{wallet.chain().mempoolMinimumFeeRate()};
        if (FeeRateBelow(rate, pool_minimum)) {
            rate = pool_minimum;
            SetReason(detail, FeeChoiceReason::MEMPOOL_MIN_FEE);
        }
    }
    const FeeRate required{RequiredFeeRate(wallet)};
    if (FeeRateBelow(rate, required)) {
        rate = required;
        SetReason(detail, FeeChoiceReason::MINIMUM_REQUIRED_FEE);
    }
    return rate;
}

// The long-range estimate can only lower the configured rate, and the dust rate is the floor.
// Configured 10000, estimate 2000 and dust 3000 give 3000.
FeeRate GetWalletDiscardFeeRate(const CWallet& wallet)
{
    const FeeRate estimate{
        wallet.chain().estimateFeeRate(static_cast<int>(wallet.chain().longestEstimateTarget()), false, nullptr)};
    FeeRate rate{wallet.m_discard_feerate};
    if (!IsZero(estimate) && FeeRateBelow(estimate, rate)) rate = estimate;
    const FeeRate dust{wallet.chain().dustRelayFeeRate()};
    return FeeRateBelow(rate, dust) ? dust : rate;
}

} // namespace wallet
