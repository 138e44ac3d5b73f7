#include <wallet/external_signer_scriptpubkeyman.h>

#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/time.h>
#include <wallet/walletconstants.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace wallet {

util::Result<ExternalSigner> ExternalSignerScriptPubKeyMan::FindSigner()
{
    const std::string command{g_option_store.StringOptionOr("-signer", "")};
    if (command.empty()) return util::Error{BilingualFromString("restart quendald with -signer=<cmd>")};
    std::vector<ExternalSigner> signers;
    ExternalSigner::Enumerate(command, signers, ChainTypeName(CurrentChainParams().GetChainType()));
    if (signers.empty()) return util::Error{BilingualFromString("No external signers found")};
    if (signers.size() > 1) {
        return util::Error{BilingualFromString("More than one external signer found. Please connect only one at a time.")};
    }
    return std::move(signers.front());
}

bool ExternalSignerScriptPubKeyMan::SetupDescriptor(WalletBatch& batch, std::unique_ptr<Descriptor> descriptor)
{
    MutexLockScope lock{cs_desc_man};
    Assert(m_storage.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    Assert(m_storage.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));

    const int64_t created{NodeClock::Current()};
    m_wallet_descriptor = WalletDescriptor{std::move(descriptor), static_cast<uint64_t>(created), 0, 0, 0};
    m_normalized_text.reset();
    if (!StoreDescriptorRecord(batch, /*only_if_changed=*/false)) {
        throw std::runtime_error(batch.WriteFailureText());
    }
    TopUpWithDB(batch, 0);
    m_storage.UnsetBlankFlagWithDB(batch);
    return true;
}

util::Result<void> ExternalSignerScriptPubKeyMan::ShowAddressOnSigner(const AddressDestination& dest,
                                                                       const ExternalSigner& signer) const
{
    const CScript script{ScriptForDestination(dest)};
    const std::unique_ptr<SigningProvider> provider{SolvingProviderFor(script)};
    // Callers only ask the manager that owns the script.
    const std::unique_ptr<Descriptor> descriptor{DescriptorFromScript(script, *Assert(provider))};

    const UniValue reply{signer.ShowAddress(descriptor->ToText())};
    if (const UniValue& error{reply.at_key("error")}; error.is_str()) {
        return util::Error{FormatBilingual(TranslatableText{"Signer returned error: %s"}, error.get_str())};
    }
    const UniValue& address{reply.at_key("address")};
    if (!address.is_str()) return util::Error{TranslateToBilingual("Signer did not echo address")};
    // Exact: a device showing another form of the address is not trusted to
    // have shown this one.
    if (address.get_str() != FormatAddress(dest)) {
        return util::Error{FormatBilingual(TranslatableText{"Signer echoed unexpected address %s"}, address.get_str())};
    }
    return {};
}

namespace {

/** Whether every signature of the input carries the hash type the wallet
 *  asked for (ALL for ECDSA and DEFAULT for Schnorr when it asked none), one
 *  of those the digests define. */
bool SignsAsAsked(const PartiallySignedTransaction& psbt, unsigned int input_index, std::optional<int> sighash_type)
{
    const int ecdsa_type{sighash_type.value_or(SIGHASH_ALL) == SIGHASH_DEFAULT ? int{SIGHASH_ALL}
                                                                               : sighash_type.value_or(SIGHASH_ALL)};
    const int schnorr_type{sighash_type.value_or(SIGHASH_DEFAULT)};
    const std::vector<PSBTInputSignature> sigs{InputSignatures(psbt, input_index)};
    return std::all_of(sigs.begin(), sigs.end(), [&](const PSBTInputSignature& sig) {
        const int type{sig.HashType()};
        return type == (sig.schnorr ? schnorr_type : ecdsa_type) && IsDefinedHashType(type, sig.schnorr);
    });
}

} // namespace

std::optional<common::PSBTError> ExternalSignerScriptPubKeyMan::FillPSBT(PartiallySignedTransaction& psbt,
                                                                          const PrecomputedTransactionData& txdata,
                                                                          std::optional<int> sighash_type, bool sign,
                                                                          bool bip32derivs, int* n_signed,
                                                                          bool finalize) const
{
    if (!sign) {
        return DescriptorScriptPubKeyMan::FillPSBT(psbt, txdata, sighash_type, false, bip32derivs, n_signed, finalize);
    }
    if (std::all_of(psbt.inputs.begin(), psbt.inputs.end(), PSBTInputHasFinalScripts)) return std::nullopt;

    const util::Result<ExternalSigner> signer{FindSigner()};
    if (!signer) {
        LogWarning("%s", util::ResultErrorText(signer).source_text);
        return common::PSBTError::SIGNER_NOT_FOUND;
    }
    std::string reason;
    const PartiallySignedTransaction before{psbt};
    if (!signer->SignPsbt(psbt, reason)) {
        LogWarning("Failed to sign: %s\n", reason);
        return common::PSBTError::SIGNER_FAILED;
    }
    // The wallet's own signing leaves such an input unsigned; what a device
    // put into it is not handed on either.
    for (unsigned int i = 0; i < psbt.inputs.size(); ++i) {
        if (SignsSingleWithoutOutput(psbt, i) || !SignsAsAsked(psbt, i, sighash_type)) psbt.inputs[i] = before.inputs[i];
    }
    if (finalize) FinalizeAllPSBTInputs(psbt);
    return std::nullopt;
}

} // namespace wallet
