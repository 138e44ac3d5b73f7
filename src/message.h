#ifndef QUENDAL_MESSAGE_H
#define QUENDAL_MESSAGE_H

#include <key.h>
#include <uint256.h>

#include <string>
#include <string_view>

/** The fixed prefix hashed in front of every signed message. */
extern const std::string MESSAGE_MAGIC;

/** Outcome of a signing request made by the wallet layer. */
enum class MessageSignResult {
    OK = 0,
    PRIVATE_KEY_NOT_AVAILABLE = 1,
    SIGNING_FAILED = 2,
};

/** Outcome of checking a signed message. */
enum class MessageCheckResult {
    INVALID_ADDRESS = 0,
    ADDRESS_HAS_NO_KEY = 1,
    MALFORMED_SIGNATURE = 2,
    KEY_NOT_RECOVERED = 3,
    NOT_SIGNED = 4,
    OK = 5,
};

/** Double SHA-256 of the length-prefixed magic and message. */
uint256 SignedMessageHash(std::string_view message);

/** Base64 of a recoverable signature of message; false (signature
 *  untouched) on failure. */
bool SignMessageWithKey(const CKey& privkey, std::string_view message, std::string& signature);

/** Checks that signature (base64) over message was made by the key of a
 *  key-hash address of the selected network. */
MessageCheckResult VerifySignedMessage(std::string_view address, std::string_view signature, std::string_view message);

std::string MessageSignResultText(MessageSignResult result);

#endif // QUENDAL_MESSAGE_H
