#ifndef QUENDAL_WALLET_SPEND_H
#define QUENDAL_WALLET_SPEND_H

#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace wallet {

class CCoinControl;
class CWallet;

//! Upper bound of a transaction's size once signed; both -1 when some input
//! cannot be bounded.
struct SignedTxSize {
    int64_t vsize{-1};
    int64_t weight{-1};
};

// Size bounds of signed inputs and transactions, from the descriptors that
// spend each previous output. They sign nothing and raise nothing: an input
// that cannot be bounded gives -1. Callers hold the wallet's lock.

//! The descriptor that spends script, inferred from the wallet's solving
//! data for it and, when given, the coin control's extra solving data.
std::unique_ptr<Descriptor> InferSpendDescriptor(const CWallet& wallet, const CCoinControl* coin_control,
                                                 const CScript& script);

//! Weight of input once signed through desc (outpoint, sequence, scriptSig
//! length and witness included). tx_has_witness says whether the
//! transaction carries witness data; without can_grind, and for external
//! pre-selected inputs, signatures are sized at their maximum. Empty when
//! desc cannot say how it is satisfied.
std::optional<int64_t> SignedInputWeight(const Descriptor& desc, const CTxIn* input, const CCoinControl* coin_control,
                                         bool tx_has_witness, bool can_grind);

//! Virtual size of an input spending txout at outpoint, solved with provider
//! alone; -1 without a provider or a bound.
int32_t MaxSignedInputSize(const CTxOut& txout, const COutPoint& outpoint, const SigningProvider* provider,
                           bool can_grind, const CCoinControl* coin_control);
//! The same with the wallet's own solving data for txout.
int32_t MaxSignedInputSize(const CTxOut& txout, const CWallet& wallet, const CCoinControl* coin_control);

//! Size of tx once signed; prev_outputs holds the spent output of each
//! input, in input order. A weight the coin control holds for an input is
//! taken as it is.
SignedTxSize MaxSignedTxSize(const CMutableTransaction& tx, const CWallet& wallet,
                             const std::vector<CTxOut>& prev_outputs, const CCoinControl* coin_control);
SignedTxSize MaxSignedTxSize(const CTransaction& tx, const CWallet& wallet, const std::vector<CTxOut>& prev_outputs,
                             const CCoinControl* coin_control);
//! The same, with each spent output taken from the wallet's transactions or
//! the coin control's external inputs; {-1, -1} when one is in neither.
SignedTxSize MaxSignedTxSize(const CMutableTransaction& tx, const CWallet& wallet, const CCoinControl* coin_control);
SignedTxSize MaxSignedTxSize(const CTransaction& tx, const CWallet& wallet, const CCoinControl* coin_control);

} // namespace wallet

#endif // QUENDAL_WALLET_SPEND_H
