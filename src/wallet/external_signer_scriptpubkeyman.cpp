#include <wallet/external_signer_scriptpubkeyman.h>

#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <script/sighash.h>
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
 *  of those the digests define. Schnorr signatures that all carry ALL where
 *  DEFAULT was asked count as asked: both commit to the same data. */
bool SignsAsAsked(const PartiallySignedTransaction& psbt, unsigned int input_index, std::optional<int> sighash_type)
{
    const int ecdsa_type{sighash_type.value_or(SIGHASH_ALL) == SIGHASH_DEFAULT ? int{SIGHASH_ALL}
                                                                               : sighash_type.value_or(SIGHASH_ALL)};
    const int schnorr_type{sighash_type.value_or(SIGHASH_DEFAULT)};
    const std::vector<PSBTInputSignature> sigs{InputSignatures(psbt, input_index)};
    const auto all_schnorr_carry{[&](int type) {
        return std::all_of(sigs.begin(), sigs.end(), [&](const PSBTInputSignature& sig) {
            return !sig.schnorr || sig.HashType() == type;
        });
    }};
    const bool schnorr_all{schnorr_type == SIGHASH_DEFAULT && all_schnorr_carry(SIGHASH_ALL)};
    return std::all_of(sigs.begin(), sigs.end(), [&](const PSBTInputSignature& sig) {
        const int type{sig.HashType()};
        const int asked{sig.schnorr ? (schnorr_all ? int{SIGHASH_ALL} : schnorr_type) : ecdsa_type};
        return type == asked && IsDefinedHashType(type, sig.schnorr);
    });
}

/** Writes the hash type asked for into each input record the device may
 *  sign, as the wallet's own signing does, so that the device signs it and
 *  its partial signatures can be finalised. */
std::optional<common::PSBTError> WriteAskedSighashes(PartiallySignedTransaction& psbt, std::optional<int> sighash_type)
{
    for (unsigned int i = 0; i < psbt.inputs.size(); ++i) {
        CTxOut spent;
        if (PSBTInputHasFinalScripts(psbt.inputs[i]) || !psbt.SpentOutputOf(spent, i)) continue;
        const bool taproot{spent.scriptPubKey.IsP2TR()};
        // An input that cannot be signed with SINGLE gets no type: the filter below keeps it unsigned.
        if (WriteSighashIntoInput(psbt, i, taproot, AskedSighashOfKind(taproot, sighash_type)) ==
            common::PSBTError::SIGHASH_NOT_MATCHING) {
            return common::PSBTError::SIGHASH_NOT_MATCHING;
        }
    }
    return std::nullopt;
}

/** Taproot signatures with ALL where DEFAULT was asked: the record says so,
 *  which finalising needs. */
void NoteSchnorrAllSignatures(PartiallySignedTransaction& psbt, unsigned int input_index)
{
    PSBTInputRecord& input{psbt.inputs[input_index]};
    if (input.sighash) return;
    const std::vector<PSBTInputSignature> sigs{InputSignatures(psbt, input_index)};
    const bool all{!sigs.empty() && std::all_of(sigs.begin(), sigs.end(), [](const PSBTInputSignature& sig) {
        return sig.schnorr && sig.HashType() == SIGHASH_ALL;
    })};
    if (all) input.sighash = SIGHASH_ALL;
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
    if (auto error{WriteAskedSighashes(psbt, sighash_type)}) return error;
    std::string reason;
    const PartiallySignedTransaction before{psbt};
    if (!signer->SignPsbt(psbt, reason)) {
        LogWarning("Failed to sign: %s\n", reason);
        return common::PSBTError::SIGNER_FAILED;
    }
    // The wallet's own signing leaves such an input unsigned; what a device
    // put into it is not handed on either, and a type other than the one
    // asked is an error, never a quietly incomplete answer.
    std::optional<common::PSBTError> error;
    for (unsigned int i = 0; i < psbt.inputs.size(); ++i) {
        // Not signed by the device: nothing of it to judge (another's input, or one already final).
        if (InputSignatures(psbt, i) == InputSignatures(before, i)) continue;
        // SINGLE asked there: the record got no type, so the device may have signed another.
        const bool single_asked{sighash_type && IsSingleHashType(*sighash_type) && i >= psbt.tx->vout.size()};
        if (single_asked || SignsSingleWithoutOutput(psbt, i)) {
            LogWarning("External signer signed input %u for SINGLE, but the transaction has no output %u; "
                       "that signature is not used\n", i, i);
            psbt.inputs[i] = before.inputs[i];
        } else if (!SignsAsAsked(psbt, i, sighash_type)) {
            LogWarning("External signer signed input %u with another hash type than the one asked (0x%02x); "
                       "its signatures are not used\n", i, sighash_type.value_or(SIGHASH_DEFAULT));
            psbt.inputs[i] = before.inputs[i];
            error = common::PSBTError::SIGHASH_NOT_MATCHING;
        } else {
            NoteSchnorrAllSignatures(psbt, i);
        }
    }
    if (error) return error;
    if (finalize) FinalizeAllPSBTInputs(psbt);
    return std::nullopt;
}

} // namespace wallet
