#ifndef QUENDAL_WALLET_FEES_H
#define QUENDAL_WALLET_FEES_H

#include <consensus/amount.h>
#include <policy/feerate.h>

#include <cstdint>

struct FeeEstimateDetail;

namespace wallet {

class CCoinControl;
class CWallet;

// The fee rates a wallet transaction must pay. They read the wallet's fee
// settings and ask the node through the chain interface (which the wallet
// must have); no lock of their own.

//! Exact comparisons of fee rates; an empty rate counts as zero.
bool FeeRateBelow(const FeeRate& a, const FeeRate& b);
bool FeeRateAbove(const FeeRate& a, const FeeRate& b);
//! rate with its fee multiplied by factor.
FeeRate FeeRateTimes(const FeeRate& rate, int64_t factor);

//! The fee for virtual_bytes at the greater of -mintxfee and the relay minimum.
CAmount GetWalletRequiredFee(const CWallet& wallet, int32_t virtual_bytes);

//! The fee for virtual_bytes at GetWalletMinimumFeeRate.
CAmount GetWalletMinimumFee(const CWallet& wallet, int32_t virtual_bytes, const CCoinControl& coin_control,
                            FeeEstimateDetail* detail);

//! The rate a transaction built with coin_control pays: the caller's chosen
//! rate, else the node's estimate or the fallback rate, raised to the pool
//! minimum and the required rate unless the caller fixed it exactly. detail,
//! when given, receives the estimator's record and why the rate was raised.
FeeRate GetWalletMinimumFeeRate(const CWallet& wallet, const CCoinControl& coin_control, FeeEstimateDetail* detail);

//! The rate below which change is not worth an output: the long-horizon
//! estimate capped at -discardfee, never below the dust relay rate.
FeeRate GetWalletDiscardFeeRate(const CWallet& wallet);

} // namespace wallet

#endif // QUENDAL_WALLET_FEES_H
