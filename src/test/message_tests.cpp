/*
 * Checks message signing and verification through addresses. A fresh key signs a text, and
 * VerifySignedMessage is given the address, the base64 signature and the text, each altered in
 * turn to reach a particular result code.
 */
#include <chainparams.h>
#include <chainparamsbase.h>
#include <key_io.h>
#include <message.h>
#include <test/util/key_context.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

class MessageTest : public test::KeyContextTest
{
protected:
    // Addresses are encoded for the selected network, so the choice must precede any FormatAddress
    // call.
    void SetUp() override { SelectChainParams(ChainKind::MAIN); }
};

TEST_F(MessageTest, SignAndVerifyRoundTrip)
{
    CKey key;
    key.GenerateNew(true);
    const std::string address = FormatAddress(PKHash(key.DerivePubKey()));
    for (const std::string& message : std::vector<std::string>{"", "hello", std::string(1000, 'x')}) {
        std::string sig;
        ASSERT_TRUE(SignMessageWithKey(key, message, sig));
        EXPECT_EQ(VerifySignedMessage(address, sig, message), MessageCheckResult::OK);
        // The signature still yields a key for the longer text, but one that does not belong to
        // the address.
        EXPECT_EQ(VerifySignedMessage(address, sig, message + "!"), MessageCheckResult::NOT_SIGNED);
    }
}

TEST_F(MessageTest, RefusesBadAddressesAndSignatures)
{
    CKey key;
    key.GenerateNew(true);
    std::string sig;
    ASSERT_TRUE(SignMessageWithKey(key, "m", sig));
    EXPECT_EQ(VerifySignedMessage("nonsense", sig, "m"), MessageCheckResult::INVALID_ADDRESS);
    // The address is valid and belongs to the signing key, yet only a key hash address can be
    // checked this way.
    EXPECT_EQ(VerifySignedMessage(FormatAddress(WitnessV0KeyHash(key.DerivePubKey())), sig, "m"),
              MessageCheckResult::ADDRESS_HAS_NO_KEY);
    const std::string address = FormatAddress(PKHash(key.DerivePubKey()));
    EXPECT_EQ(VerifySignedMessage(address, "not base64!", "m"), MessageCheckResult::MALFORMED_SIGNATURE);
    // Valid base64, but one byte short of a 65-byte compact signature, so no key can be recovered.
    EXPECT_EQ(VerifySignedMessage(address, Base64Encode(std::vector<uint8_t>(64, 1)), "m"), MessageCheckResult::KEY_NOT_RECOVERED);
    // A tampered signature recovers some other key, or none.
    auto raw = *Base64Decode(sig);
    raw[10] ^= 1;
    const auto tampered = VerifySignedMessage(address, Base64Encode(raw), "m");
    EXPECT_TRUE(tampered == MessageCheckResult::NOT_SIGNED || tampered == MessageCheckResult::KEY_NOT_RECOVERED);
}

TEST_F(MessageTest, CompressedSignatureMatchesOnlyTheCompressedAddress)
{
    CKey key;
    key.GenerateNew(true);
    CPubKey uncompressed = key.DerivePubKey();
    ASSERT_TRUE(uncompressed.ToUncompressed());
    std::string sig;
    ASSERT_TRUE(SignMessageWithKey(key, "m", sig));
    // The two encodings of one public key hash to different addresses, and the signature records
    // which encoding was used.
    EXPECT_EQ(VerifySignedMessage(FormatAddress(PKHash(uncompressed)), sig, "m"), MessageCheckResult::NOT_SIGNED);
}

TEST_F(MessageTest, HashAndResultTexts)
{
    EXPECT_NE(SignedMessageHash(""), SignedMessageHash("a"));
    EXPECT_EQ(MESSAGE_MAGIC.size(), 24u);
    EXPECT_EQ(MessageSignResultText(MessageSignResult::OK), "No error");
    EXPECT_EQ(MessageSignResultText(MessageSignResult::PRIVATE_KEY_NOT_AVAILABLE), "Private key not available");
    EXPECT_EQ(MessageSignResultText(MessageSignResult::SIGNING_FAILED), "Sign failed");
}
