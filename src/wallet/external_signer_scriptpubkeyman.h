#ifndef QUENDAL_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H
#define QUENDAL_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H

#include <external_signer.h>
#include <wallet/scriptpubkeyman.h>

#include <memory>
#include <optional>

namespace wallet {

/** A descriptor manager without private keys whose descriptor came from a
 *  signing device: it derives and watches like any descriptor manager, but
 *  signs by handing the whole transaction to the device. Finding the
 *  device, showing an address and signing take no lock of this manager and
 *  block the caller while the signer program runs. */
class ExternalSignerScriptPubKeyMan : public DescriptorScriptPubKeyMan
{
public:
    using DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan;

    /** The one device the -signer program reports. Enumeration failures
     *  (a program that fails or answers in another form) pass as
     *  std::runtime_error. */
    static util::Result<ExternalSigner> FindSigner();

    /** Gives the manager the device's descriptor, created now, and writes it
     *  with its look-ahead through batch. Throws std::runtime_error when the
     *  descriptor cannot be written. */
    bool SetupDescriptor(WalletBatch& batch, std::unique_ptr<Descriptor> descriptor);

    /** Has signer show the address of dest, which this manager owns, and
     *  checks that the device echoes exactly that address. */
    util::Result<void> ShowAddressOnSigner(const AddressDestination& dest, const ExternalSigner& signer) const;

    std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& psbt, const PrecomputedTransactionData& txdata,
                                              std::optional<int> sighash_type = std::nullopt, bool sign = true,
                                              bool bip32derivs = false, int* n_signed = nullptr,
                                              bool finalize = true) const override;
};

} // namespace wallet

#endif // QUENDAL_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H
