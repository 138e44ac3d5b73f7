/*
 * Signs text messages with a private key and checks such signatures against an address. Both
 * directions hash through SignedMessageHash, so old signatures stay valid only while its framing
 * is unchanged. The public key is recovered from the signature itself, so a checker needs just the
 * address, signature and text.
 */
#include <message.h>

#include <hash.h>
#include <key_io.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <variant>

const std::string MESSAGE_MAGIC = "Quendal Signed Message:\n";

uint256 SignedMessageHash(std::string_view message)
{
    HashWriter hasher;
    for (std::string_view s : {std::string_view{MESSAGE_MAGIC}, message}) {
        // The size written ahead of each part fixes where the magic ends and the message begins.
        // An empty message still adds its zero length.
        EmitCompactSize(hasher, s.size());
        hasher.write(std::as_bytes(std::span{s.data(), s.size()}));
    }
    return hasher.GetHash();
}

bool SignMessageWithKey(const CKey& privkey, std::string_view message, std::string& signature)
{
    std::vector<unsigned char> sig;
    if (!privkey.SignRecoverable(SignedMessageHash(message), sig)) return false;
    signature = Base64Encode(sig);
    return true;
}

MessageCheckResult VerifySignedMessage(std::string_view address, std::string_view signature, std::string_view message)
{
    const AddressDestination destination = ParseAddress(address);
    if (!IsValidDestination(destination)) return MessageCheckResult::INVALID_ADDRESS;
    const auto* pkhash = std::get_if<PKHash>(&destination);
    if (pkhash == nullptr) return MessageCheckResult::ADDRESS_HAS_NO_KEY;
    const auto sig = Base64Decode(signature);
    if (!sig) return MessageCheckResult::MALFORMED_SIGNATURE;
    CPubKey pubkey;
    // Recovery can yield some key even when the message was altered, so success proves nothing
    // until the key's hash is compared with the address below.
    if (!pubkey.RecoverFromCompact(SignedMessageHash(message), *sig)) return MessageCheckResult::KEY_NOT_RECOVERED;
    if (!(PKHash(pubkey) == *pkhash)) return MessageCheckResult::NOT_SIGNED;
    return MessageCheckResult::OK;
}

std::string MessageSignResultText(MessageSignResult result)
{
    switch (result) {
    case MessageSignResult::OK: return "No error";
    case MessageSignResult::PRIVATE_KEY_NOT_AVAILABLE: return "Private key not available";
    case MessageSignResult::SIGNING_FAILED: return "Sign failed";
    }
    Assert(false);
    return {};
}
