// Address, Base58 and bech32 texts.
#include <test/fuzz/fuzz.h>

#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <key_io.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Puts the same text through the address parser, Base58 with and without a checksum, and bech32,
// checking for round trips and for agreement between result and error.
bool fuzz::Address(Input data)
{
    // Built on the first call and kept, so later inputs do not pay for the parameters again.
    static const std::unique_ptr<const CChainParams> main{CChainParams::ForMain()};
    static const std::unique_ptr<const CChainParams> test{CChainParams::ForTestnet()};
    const std::string_view text{reinterpret_cast<const char*>(data.data()), data.size()};
    bool decoded = false;

    for (const CChainParams* params : {main.get(), test.get()}) {
        std::string error;
        std::vector<int> positions;
        const AddressDestination dest{ParseAddressForNetwork(text, *params, error, &positions)};
        FUZZ_CHECK(IsValidDestination(dest) == error.empty());
        // Positions index into the text: five characters allow 0 to 4, and an empty text still
        // allows 0.
        for (int p : positions) FUZZ_CHECK(p >= 0 && static_cast<size_t>(p) < std::max<size_t>(text.size(), 1));
        decoded |= IsValidDestination(dest);
    }

    std::vector<unsigned char> bytes;
    if (Base58Decode(text, bytes, 100)) {
        decoded = true;
        std::vector<unsigned char> again;
        FUZZ_CHECK(Base58Decode(Base58Encode(bytes), again, 100) && again == bytes);
    }
    if (Base58CheckDecode(text, bytes, 100)) {
        std::vector<unsigned char> again;
        FUZZ_CHECK(Base58CheckDecode(Base58CheckEncode(bytes), again, 100) && again == bytes);
    }

    const bech32::DecodeResult dec{bech32::Bech32Decode(text)};
    const auto [msg, pos] = bech32::Bech32LocateErrors(text);
    // The error locator has to agree with the decoder: its message is empty exactly when the
    // decode succeeded.
    FUZZ_CHECK((dec.encoding != bech32::Encoding::INVALID) == msg.empty());
    for (int p : pos) FUZZ_CHECK(p >= 0 && static_cast<size_t>(p) < std::max<size_t>(text.size(), 1));
    if (dec.encoding != bech32::Encoding::INVALID) {
        decoded = true;
        // The lower-case form encodes back exactly.
        const std::string again{bech32::Bech32Encode(dec.encoding, dec.hrp, dec.data)};
        const bech32::DecodeResult redec{bech32::Bech32Decode(again)};
        // Compares the decoded parts and not the texts, since an all-upper-case input differs from
        // its re-encoding.
        FUZZ_CHECK(redec.encoding == dec.encoding && redec.hrp == dec.hrp && redec.data == dec.data);
    }
    return decoded;
}

QUENDAL_FUZZ_ENTRY(fuzz::Address)
