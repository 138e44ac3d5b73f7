#ifndef QUENDAL_WALLET_FEEBUMPER_H
#define QUENDAL_WALLET_FEEBUMPER_H

// Replacing an unconfirmed wallet transaction by one that pays a higher fee
// rate: whether it can be done, the unsigned replacement, its signing and
// the commit that links the two in the wallet. No state between calls;
// every operation holds the wallet's lock for its work.

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/sigcheck.h>
#include <util/translation.h>
#include <wallet/scriptpubkeyman.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wallet {

class CCoinControl;
class CWallet;
class CWalletTx;

namespace feebumper {

enum class BumpStatus {
    Success = 0,
    UnknownTransaction = 1,
    RequestRejected = 2,
    InvalidArgument = 3,
    WalletRefusal = 4,
    OtherFailure = 5,
};

/** The ECDSA signatures seen while an existing input was verified, scaled
 *  to weight: 4 per signature under the base script version, 1 under
 *  witness version 0. */
struct SignatureWeightTally {
    int32_t count{0};
    int64_t weight{0};

    //! Weight the input gains if every signature grows to 72 bytes.
    int64_t DifferenceToMaximum() const { return 72 * int64_t{count} - weight; }
};

/** Counts the ECDSA signatures that the wrapped checker accepts. */
class SignatureWeightChecker : public DeferringSignatureChecker
{
public:
    SignatureWeightChecker(SignatureWeightTally& tally, const BaseSignatureChecker& checker)
        : DeferringSignatureChecker{checker}, m_tally{tally}
    {
    }

    bool CheckEcdsaSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                             const CScript& script_code, SigVersion sigversion) const override;

private:
    SignatureWeightTally& m_tally;
};

//! Weight of input as it stands: four times its non-witness bytes plus its witness.
int64_t TransactionInputWeight(const CTxIn& input);

/** Whether wtx may be replaced now; a failing status comes with a message
 *  in errors. The caller holds the wallet's lock. */
BumpStatus CheckBumpPreconditions(const CWallet& wallet, const CWalletTx& wtx, bool require_mine,
                                  std::vector<bilingual_str>& errors);

/** Whether new_rate is enough for a replacement of max_vsize virtual bytes
 *  of tx that paid old_fee, and not above -maxtxfee. */
BumpStatus CheckNewFeeRate(const CWallet& wallet, const CMutableTransaction& tx, const FeeRate& new_rate,
                           int64_t max_vsize, CAmount old_fee, std::vector<bilingual_str>& errors);

/** The rate a replacement of wtx pays when the caller chose none. */
FeeRate EstimateBumpFeeRate(const CWallet& wallet, const CWalletTx& wtx, CAmount old_fee,
                            const CCoinControl& coin_control);

//! Takes the wallet's lock.
bool CanBumpTransaction(const CWallet& wallet, const Txid& txid);

/** The unsigned replacement of txid. old_fee is written as soon as it is
 *  known; new_fee and mtx on success only. new_outputs replaces the
 *  outputs; original_change_index names an output to recycle as change.
 *  kept_change, when given, receives the change address the build kept. */
BumpStatus CreateBumpTransaction(CWallet& wallet, const Txid& txid, const CCoinControl& coin_control,
                                 std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                                 CMutableTransaction& mtx, bool require_mine, const std::vector<CTxOut>& new_outputs,
                                 std::optional<uint32_t> original_change_index = std::nullopt,
                                 std::optional<KeptDestination>* kept_change = nullptr);

//! Signs the replacement with the wallet's keys or its external signer.
bool SignBumpTransaction(CWallet& wallet, CMutableTransaction& mtx);


/** Stores and relays the replacement and marks txid as replaced by it. Any
 *  message already in errors stops it. A failure to store the replacement
 *  raises CommitTransaction's std::runtime_error, and gives kept_change,
 *  the change its build kept, back. */
BumpStatus CommitBumpTransaction(CWallet& wallet, const Txid& txid, CMutableTransaction&& mtx,
                                 std::vector<bilingual_str>& errors, Txid& bumped_txid,
                                 const std::optional<KeptDestination>& kept_change = std::nullopt);

} // namespace feebumper
} // namespace wallet

#endif // QUENDAL_WALLET_FEEBUMPER_H
