/*
 * Converts addresses and keys to their text forms and back, with the prefixes and bech32
 * human-readable part taken from the chain parameters. Formatting an address visits the
 * destination variant and yields either a Base58Check string or a segwit string. Parsing first
 * decides between bech32 and Base58 by how the text starts, then checks checksum, network prefix
 * and length before building a typed destination. Failure is reported through the returned value,
 * a CNoDestination or a key that is not valid, with a message only for addresses. The key
 * functions share one layout: network prefix, then the raw key bytes, then the Base58 checksum.
 */
#include <key_io.h>

#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <support/cleanse.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <cstring>
#include <variant>

namespace {

using SecureBytes = std::vector<unsigned char, secure_allocator<unsigned char>>;

// Regroups bits: from frombits-wide values to tobits-wide ones, most
// significant first. With pad, a final incomplete group is padded with zero
// bits; without it, more than frombits-1 leftover bits or non-zero leftover
// bits fail.
template <int frombits, int tobits, bool pad, typename It>
bool ConvertBits(std::vector<uint8_t>& out, It it, It end)
{
    // Output is appended to out, and values pushed before a failure stay there. Going from 8 to 5
    // bits, 32 bytes (256 bits) give 51 full groups and 1 leftover bit, which padding turns into a
    // 52nd group.
    size_t acc = 0;
    size_t bits = 0;
    constexpr size_t maxv = (1 << tobits) - 1;
    // At most tobits-1 bits are pending when the next frombits arrive, so this width is enough: 4
    // + 8 = 12 bits for 8 to 5, and 7 + 5 = 12 for 5 to 8. Masking drops bits already emitted and
    // keeps acc from overflowing on long input.
    constexpr size_t max_acc = (1 << (frombits + tobits - 1)) - 1;
    while (it != end) {
        acc = ((acc << frombits) | *it) & max_acc;
        bits += frombits;
        while (bits >= tobits) {
            bits -= tobits;
            out.push_back((acc >> bits) & maxv);
        }
        ++it;
    }
    if (pad) {
        if (bits) out.push_back((acc << (tobits - bits)) & maxv);
    } else if (bits >= frombits || ((acc << (tobits - bits)) & maxv)) {
        return false;
    }
    return true;
}

// The version takes a 5-bit value of its own ahead of the program and is not regrouped with it.
// The padded conversion cannot fail, so its result is not looked at.
std::string EncodeWitness(const CChainParams& params, bech32::Encoding encoding, unsigned int version,
                          std::span<const unsigned char> program)
{
    std::vector<uint8_t> data = {static_cast<uint8_t>(version)};
    // The program's share is rounded up: 20 bytes need 32 groups and 32 bytes need 52, plus one
    // for the version.
    data.reserve(1 + (program.size() * 8 + 4) / 5);
    ConvertBits<8, 5, true>(data, program.begin(), program.end());
    return bech32::Bech32Encode(encoding, params.Bech32HRP(), data);
}

std::string EncodeBase58Payload(const std::vector<unsigned char>& prefix, std::span<const unsigned char> body)
{
    std::vector<unsigned char> data = prefix;
    data.insert(data.end(), body.begin(), body.end());
    return Base58CheckEncode(data);
}

// Visitor for std::visit, with the result type fixed to a string. It keeps only a reference to the
// parameters, so they must outlive it. An empty string means the destination has no address form.
class DestinationEncoder
{
public:
    explicit DestinationEncoder(const CChainParams& params) : m_params{params} {}

    std::string operator()(const PKHash& id) const
    {
        return EncodeBase58Payload(m_params.Base58Prefix(CChainParams::PUBKEY_ADDRESS), {id.data(), 20});
    }
    std::string operator()(const ScriptHash& id) const
    {
        return EncodeBase58Payload(m_params.Base58Prefix(CChainParams::SCRIPT_ADDRESS), {id.data(), 20});
    }
    std::string operator()(const WitnessV0KeyHash& id) const
    {
        return EncodeWitness(m_params, bech32::Encoding::BECH32, 0, {id.data(), 20});
    }
    std::string operator()(const WitnessV0ScriptHash& id) const
    {
        return EncodeWitness(m_params, bech32::Encoding::BECH32, 0, {id.data(), 32});
    }
    std::string operator()(const WitnessV1Taproot& tap) const
    {
        return EncodeWitness(m_params, bech32::Encoding::BECH32M, 1, {tap.data(), 32});
    }
    std::string operator()(const WitnessUnknown& id) const
    {
        const unsigned int v = id.GetWitnessVersion();
        const auto& program = id.GetWitnessProgram();
        // Version 0 is refused here because its programs have their own types above. These are the
        // same bounds DecodeBech32Address puts on unknown programs, so what it returns can be
        // encoded again.
        if (v < 1 || v > 16 || program.size() < 2 || program.size() > 40) return {};
        return EncodeWitness(m_params, bech32::Encoding::BECH32M, v, program);
    }
    std::string operator()(const CNoDestination&) const { return {}; }
    std::string operator()(const PubKeyDestination&) const { return {}; }

private:
    const CChainParams& m_params;
};

bool StartsWith(const std::vector<unsigned char>& data, const std::vector<unsigned char>& prefix)
{
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

AddressDestination DecodeBase58Address(std::string_view str, const CChainParams& params, std::string& error_str)
{
    std::vector<unsigned char> data;
    // The limit of 21 is room for a one-byte prefix and a 20-byte hash.
    if (Base58CheckDecode(str, data, 21)) {
        const auto& pubkey_prefix = params.Base58Prefix(CChainParams::PUBKEY_ADDRESS);
        const auto& script_prefix = params.Base58Prefix(CChainParams::SCRIPT_ADDRESS);
        if (data.size() == 20 + pubkey_prefix.size() && StartsWith(data, pubkey_prefix)) {
            return PKHash(Blob160{std::span<const uint8_t>{data.data() + pubkey_prefix.size(), 20}});
        }
        if (data.size() == 20 + script_prefix.size() && StartsWith(data, script_prefix)) {
            return ScriptHash(Blob160{std::span<const uint8_t>{data.data() + script_prefix.size(), 20}});
        }
        // The checksum was good but neither form matched. A known prefix means the length is
        // wrong; otherwise the version bytes do not belong to this network.
        if (StartsWith(data, script_prefix) || StartsWith(data, pubkey_prefix)) {
            error_str = "Invalid length for Base58 address (P2PKH or P2SH)";
        } else {
            error_str = "Invalid or unsupported Base58-encoded address.";
        }
        return CNoDestination();
    }
    // Decoded again without the checksum only to pick the message: text that is Base58 at all gets
    // the checksum error, other text the general one. The result is a failure either way.
    if (Base58Decode(str, data, 100)) {
        error_str = "Invalid checksum or length of Base58 address (P2PKH or P2SH)";
    } else {
        error_str = "Invalid or unsupported Segwit (Bech32) or Base58 encoding.";
    }
    return CNoDestination();
}

// Checks run from the encoding inwards: checksum, prefix, version against checksum type, padding,
// then program size. error_locations may be null and is written only when the checksum decoding
// itself fails.
AddressDestination DecodeBech32Address(std::string_view str, const CChainParams& params, std::string& error_str,
                                       std::vector<int>* error_locations)
{
    const auto dec = bech32::Bech32Decode(str);
    if (dec.encoding != bech32::Encoding::BECH32 && dec.encoding != bech32::Encoding::BECH32M) {
        auto [msg, locations] = bech32::Bech32LocateErrors(str);
        error_str = std::move(msg);
        if (error_locations) *error_locations = std::move(locations);
        return CNoDestination();
    }
    // Must come before data[0] is read as the version.
    if (dec.data.empty()) {
        error_str = "Empty Bech32 data section";
        return CNoDestination();
    }
    // The caller compared only the start of the text. With a network part of "ab", a string whose
    // own part is "abcd" gets this far and is turned away here.
    if (dec.hrp != params.Bech32HRP()) {
        error_str = strprintf("Invalid or unsupported prefix for Segwit (Bech32) address (expected %s, got %s).",
                              params.Bech32HRP(), dec.hrp);
        return CNoDestination();
    }
    // A 5-bit value, so it can be 0 to 31; those above 16 are rejected further down.
    const int version = dec.data[0];
    if (version == 0 && dec.encoding != bech32::Encoding::BECH32) {
        error_str = "Version 0 witness address must use Bech32 checksum";
        return CNoDestination();
    }
    if (version != 0 && dec.encoding != bech32::Encoding::BECH32M) {
        error_str = "Version 1+ witness address must use Bech32m checksum";
        return CNoDestination();
    }
    std::vector<unsigned char> data;
    data.reserve(((dec.data.size() - 1) * 5) / 8);
    // Starts after the version value, which is not part of the program.
    if (!ConvertBits<5, 8, false>(data, dec.data.begin() + 1, dec.data.end())) {
        error_str = "Invalid padding in Bech32 data section";
        return CNoDestination();
    }
    const char* const word = data.size() == 1 ? "byte" : "bytes";
    if (version == 0) {
        if (data.size() == 20) return WitnessV0KeyHash(Blob160{std::span<const uint8_t>{data}});
        if (data.size() == 32) return WitnessV0ScriptHash(uint256{std::span<const uint8_t>{data}});
        error_str = strprintf("Invalid Bech32 v0 address program size (%d %s), per BIP141", data.size(), word);
        return CNoDestination();
    }
    // Only the 32-byte size is taproot. Version 1 programs of other sizes go on to the anchor test
    // and then to the generic type, so both specific tests have to precede the final return.
    if (version == 1 && data.size() == 32) return WitnessV1Taproot(XOnlyPubKey{std::span<const uint8_t>{data}});
    if (CScript::IsP2AProgram(version, data)) return PayToAnchor();
    if (version > 16) {
        error_str = "Invalid Bech32 address witness version";
        return CNoDestination();
    }
    if (data.size() < 2 || data.size() > 40) {
        error_str = strprintf("Invalid Bech32 address program size (%d %s)", data.size(), word);
        return CNoDestination();
    }
    return WitnessUnknown{static_cast<unsigned int>(version), data};
}

// Folds only the input's case, since bech32 may be written all in upper case; hrp itself is
// expected in lower case. The separator is not looked at.
bool IsBech32Like(std::string_view str, const std::string& hrp)
{
    if (str.size() < hrp.size()) return false;
    for (size_t i = 0; i < hrp.size(); ++i) {
        char c = str[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != hrp[i]) return false;
    }
    return true;
}

} // namespace

std::string FormatAddress(const AddressDestination& dest)
{
    return std::visit(DestinationEncoder(CurrentChainParams()), dest);
}

// Success leaves error_msg empty, because it is cleared first and set only on failing paths. The
// Base58 path does not touch error_locations.
AddressDestination ParseAddressForNetwork(std::string_view str, const CChainParams& params, std::string& error_msg,
                                          std::vector<int>* error_locations)
{
    error_msg.clear();
    // A text that starts like this network's bech32 part is only ever read as bech32.
    if (!IsBech32Like(str, params.Bech32HRP())) return DecodeBase58Address(str, params, error_msg);
    return DecodeBech32Address(str, params, error_msg, error_locations);
}

AddressDestination ParseAddressWithError(std::string_view str, std::string& error_msg, std::vector<int>* error_locations)
{
    return ParseAddressForNetwork(str, CurrentChainParams(), error_msg, error_locations);
}

AddressDestination ParseAddress(std::string_view str)
{
    std::string error_msg;
    return ParseAddressWithError(str, error_msg);
}

bool IsValidAddressString(std::string_view str)
{
    return IsValidDestination(ParseAddress(str));
}

// The payload is prefix, 32 secret bytes and, for a compressed key, a trailing 1. With a one-byte
// prefix that is 34 bytes, or 33 without the marker. The key must be valid, as an invalid one has
// no bytes to copy.
std::string FormatWifKey(const CKey& key)
{
    Assert(key.IsValid());
    const auto& prefix = CurrentChainParams().Base58Prefix(CChainParams::SECRET_KEY);
    SecureBytes data(prefix.begin(), prefix.end());
    data.insert(data.end(), key.begin(), key.end());
    if (key.IsCompressed()) data.push_back(1);
    std::string ret = Base58CheckEncode(data);
    SecureBytesRelease(data);
    return ret;
}

// Returns an invalid key when decoding, prefix or length fails, and also when SetSecret finds the
// 32 bytes out of range.
CKey ParseWifKey(std::string_view str)
{
    CKey key;
    std::vector<unsigned char> data;
    if (Base58CheckDecode(str, data, 34)) {
        const auto& prefix = CurrentChainParams().Base58Prefix(CChainParams::SECRET_KEY);
        // The length alone tells the two forms apart, and the extra byte must be exactly 1. The
        // length test also guarantees that 32 bytes follow the prefix.
        if ((data.size() == 32 + prefix.size() || (data.size() == 33 + prefix.size() && data.back() == 1)) &&
            StartsWith(data, prefix)) {
            const bool compressed = data.size() == 33 + prefix.size();
            key.SetSecret(std::span<const unsigned char>{data.data() + prefix.size(), 32}, compressed);
        }
    }
    // Outside the branch above, so bytes that decoded but had the wrong prefix or length are wiped
    // too.
    if (!data.empty()) SecureZero(data.data(), data.size());
    return key;
}

// The network's prefix is written, not the version field held in extpub.
std::string FormatExtPubKey(const CExtPubKey& extpub)
{
    std::vector<unsigned char> data = CurrentChainParams().Base58Prefix(CChainParams::EXT_PUBLIC_KEY);
    const size_t size = data.size();
    // Grown before encoding because EncodeBytes writes its 74 bytes straight into the buffer
    // behind the prefix.
    data.resize(size + BIP32_EXTKEY_SIZE);
    extpub.EncodeBytes(data.data() + size);
    return Base58CheckEncode(data);
}

// The version field stays zero even on success; equality ignores it, so a formatted and reparsed
// key still compares equal. The limit of 78 is a 4-byte prefix plus the 74-byte form.
CExtPubKey ParseExtPubKey(std::string_view str)
{
    CExtPubKey key;
    std::vector<unsigned char> data;
    if (Base58CheckDecode(str, data, 78)) {
        const auto& prefix = CurrentChainParams().Base58Prefix(CChainParams::EXT_PUBLIC_KEY);
        if (data.size() == BIP32_EXTKEY_SIZE + prefix.size() && StartsWith(data, prefix)) {
            key.DecodeBytes(data.data() + prefix.size());
        }
    }
    return key;
}

std::string FormatExtPrivKey(const CExtPrivKey& key)
{
    const auto& prefix = CurrentChainParams().Base58Prefix(CChainParams::EXT_SECRET_KEY);
    SecureBytes data(prefix.begin(), prefix.end());
    const size_t size = data.size();
    data.resize(size + BIP32_EXTKEY_SIZE);
    key.EncodeBytes(data.data() + size);
    std::string ret = Base58CheckEncode(data);
    SecureBytesRelease(data);
    return ret;
}

// The key comes back invalid when the text, prefix or length is wrong, or when DecodeBytes rejects
// the contents. The decoded buffer held the private key, so it is wiped on both outcomes.
CExtPrivKey ParseExtPrivKey(std::string_view str)
{
    CExtPrivKey key;
    std::vector<unsigned char> data;
    if (Base58CheckDecode(str, data, 78)) {
        const auto& prefix = CurrentChainParams().Base58Prefix(CChainParams::EXT_SECRET_KEY);
        if (data.size() == BIP32_EXTKEY_SIZE + prefix.size() && StartsWith(data, prefix)) {
            key.DecodeBytes(data.data() + prefix.size());
        }
    }
    if (!data.empty()) SecureZero(data.data(), data.size());
    return key;
}
