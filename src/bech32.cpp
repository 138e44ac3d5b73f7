/*
 * Encodes and decodes checksummed base-32 texts and locates mistyped characters in them. Encoding
 * and decoding share one path: the human-readable part is expanded, joined with the 5-bit values
 * and reduced to a 30-bit residue, whose expected value tells the two encodings apart. Error
 * location takes the same residue further, into GF(1024), where three syndromes reveal up to two
 * wrong positions. The tables for that arithmetic are built at compile time and are read-only
 * afterwards.
 */
#include <bech32.h>

#include <util/check.h>

#include <array>
#include <optional>

namespace bech32 {
namespace {

constexpr const char* CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr size_t CHECKSUM_SIZE{6};
constexpr char SEPARATOR{'1'};

constexpr std::array<int8_t, 128> MakeCharsetRev()
{
    std::array<int8_t, 128> rev{};
    rev.fill(-1);
    for (int i = 0; i < 32; ++i) {
        const char c = CHARSET[i];
        rev[static_cast<unsigned char>(c)] = static_cast<int8_t>(i);
        // Both cases map to the same value, so a mix of cases has to be refused elsewhere, by
        // Bech32CheckCharacters.
        if (c >= 'a' && c <= 'z') rev[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<int8_t>(i);
    }
    return rev;
}

constexpr std::array<int8_t, 128> CHARSET_REV{MakeCharsetRev()};

constexpr uint32_t EncodingConstant(Encoding encoding)
{
    return encoding == Encoding::BECH32 ? 1 : 0x2bc830a3;
}

int8_t CharValue(char c)
{
    const auto u = static_cast<unsigned char>(c);
    // The table covers ASCII alone; a byte of 128 or more would index past its end.
    return u < 128 ? CHARSET_REV[u] : -1;
}

// GF(32) is GF(2)[x]/(x^5 + x^3 + 1).
constexpr uint32_t GF32Mul(uint32_t a, uint32_t b)
{
    uint32_t r{0};
    for (int i = 0; i < 5; ++i) {
        if (b & (1U << i)) r ^= a << i;
    }
    for (int i = 9; i >= 5; --i) {
        // Clears the bits above x^4 from the top down, since a reduction can set lower ones. For
        // 16 * 2 the raw product is 32, and 32 ^ 0x29 gives 9.
        if (r & (1U << i)) r ^= 0x29U << (i - 5);
    }
    return r;
}

// GF(1024) is GF(32)[z]/(z^2 + 9z + 23); v0 + v1*z is v0 + 32*v1.
constexpr uint32_t GF1024Mul(uint32_t a, uint32_t b)
{
    const uint32_t a0{a & 31}, a1{a >> 5}, b0{b & 31}, b1{b >> 5};
    // The z^2 part of the product; as z^2 equals 9z + 23 in this field, it is folded into both
    // coefficients below.
    const uint32_t hi{GF32Mul(a1, b1)};
    const uint32_t c0{GF32Mul(a0, b0) ^ GF32Mul(23, hi)};
    const uint32_t c1{GF32Mul(a0, b1) ^ GF32Mul(a1, b0) ^ GF32Mul(9, hi)};
    return c0 | (c1 << 5);
}

// Powers and logarithms to the base z (the number 32), and what each of the residue bits 5 to 29
// adds to the syndromes.
struct FieldTables {
    std::array<int16_t, 1023> exp{};
    std::array<int16_t, 1024> log{};
    std::array<uint32_t, 25> syndrome{};
};

constexpr FieldTables MakeTables()
{
    FieldTables t{};
    uint32_t v{1};
    for (int i = 0; i < 1023; ++i) {
        t.exp[i] = static_cast<int16_t>(v);
        v = GF1024Mul(v, 32);
    }
    // Zero has no logarithm; callers must test for -1 or rule out zero before they calculate with
    // the result.
    t.log[0] = -1;
    for (int i = 0; i < 1023; ++i) t.log[t.exp[i]] = static_cast<int16_t>(i);
    // Bit i of the residue is bit i % 5 of the coefficient of x^(i / 5), so bit 7 stands for 4x.
    // It is evaluated at the powers 997, 998 and 999 of z, and the three results are packed 10
    // bits apiece.
    for (int i = 5; i < 30; ++i) {
        uint32_t k_value{0};
        for (int k = 0; k < 3; ++k) {
            const uint32_t zeta_pow{static_cast<uint32_t>(t.exp[((997 + k) * (i / 5)) % 1023])};
            k_value |= GF1024Mul(1U << (i % 5), zeta_pow) << (10 * k);
        }
        t.syndrome[i - 5] = k_value;
    }
    return t;
}

constexpr FieldTables TABLES{MakeTables()};
static_assert(TABLES.exp[1] == 32 && TABLES.exp[2] == 311 && TABLES.exp[3] == 139);
static_assert(TABLES.syndrome[0] == 0x3d0195bd && TABLES.syndrome[1] == 0x2a932b53 && TABLES.syndrome[4] == 0x19ac89f5);
static_assert(TABLES.syndrome[24] == 0x1299fb28);

uint32_t Syndrome(uint32_t residue)
{
    uint32_t low{residue & 0x1f};
    // The constant coefficient has the same value at all three points, so it needs no table. The
    // other bits can be added one by one with XOR because evaluation is linear.
    uint32_t result{low ^ (low << 10) ^ (low << 20)};
    for (int i = 0; i < 25; ++i) {
        if ((residue >> (5 + i)) & 1) result ^= TABLES.syndrome[i];
    }
    return result;
}

int Log(uint32_t v) { return TABLES.log[v]; }
uint32_t Exp(int i) { return static_cast<uint32_t>(TABLES.exp[i]); }

std::string LowerCase(std::string_view str)
{
    std::string out{str};
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Up to two error positions for one encoding, counted from the end of the
// data part; empty when none fit.
std::vector<int> CandidateErrors(uint32_t residue, size_t length)
{
    const uint32_t syn{Syndrome(residue)};
    const uint32_t s0{syn & 0x3ff}, s1{(syn >> 10) & 0x3ff}, s2{syn >> 20};
    const int l_s0{Log(s0)}, l_s1{Log(s1)}, l_s2{Log(s2)};
    const int data_len{static_cast<int>(length)};

    // One error of value e at position p gives syndromes e * z^(997p), e * z^(998p) and e *
    // z^(999p), so their logarithms rise in equal steps of p. Adding 2046 keeps the remainder from
    // being negative.
    if (l_s0 != -1 && l_s1 != -1 && l_s2 != -1 && (2 * l_s1 - l_s2 - l_s0 + 2046) % 1023 == 0) {
        const int p1{(l_s1 - l_s0 + 1023) % 1023};
        // The error value must lie in GF(32), whose nonzero elements have logarithms divisible by
        // 33; adding 26 * p1 cancels the 997 * p1, as 997 + 26 is 1023. For e = 1 at position 3
        // the logarithms are 945, 948, 951: the step is 3, and 945 + 78 = 1023 passes.
        if (p1 < data_len && (l_s0 + 26 * p1) % 33 == 0) return {p1};
    }
    for (int p1 = 0; p1 < data_len; ++p1) {
        // Tries each first position: combining neighbouring syndromes this way cancels the error
        // at p1, so that a / b is z^p2.
        const uint32_t a{s2 ^ (s1 == 0 ? 0 : Exp((l_s1 + p1) % 1023))};
        if (a == 0) continue;
        const uint32_t b{s1 ^ (s0 == 0 ? 0 : Exp((l_s0 + p1) % 1023))};
        if (b == 0) continue;
        const int p2{(Log(a) - Log(b) + 1023) % 1023};
        // Equal positions would also make the XOR below zero, which has no logarithm.
        if (p2 >= data_len || p2 == p1) continue;
        const uint32_t c{s1 ^ (s0 == 0 ? 0 : Exp((l_s0 + p2) % 1023))};
        if (c == 0) continue;
        const int inv{1023 - Log(Exp(p1) ^ Exp(p2))};
        // Accepts the pair if both error values, recovered by dividing out z^p1 + z^p2, lie in
        // GF(32).
        if ((Log(b) + inv + 26 * p2) % 33 == 0 && (Log(c) + inv + 26 * p1) % 33 == 0) return {p1, p2};
    }
    return {};
}

} // namespace

std::vector<uint8_t> Bech32Coefficients(std::string_view hrp, const std::vector<uint8_t>& values)
{
    std::vector<uint8_t> ret;
    ret.reserve(hrp.size() * 2 + 1 + values.size() + CHECKSUM_SIZE);
    // Splits each character into its high three and low five bits, with a zero between the two
    // runs; "bc" becomes 3, 3, 0, 2, 3.
    for (const char c : hrp) ret.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) >> 5));
    ret.push_back(0);
    for (const char c : hrp) ret.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) & 31));
    ret.insert(ret.end(), values.begin(), values.end());
    return ret;
}

uint32_t Bech32PolyMod(const std::vector<uint8_t>& values)
{
    // Starting from 1 rather than 0 makes leading zero values affect the residue.
    uint32_t c{1};
    for (const uint8_t v : values) {
        const uint32_t top{c >> 25};
        // Drops the top five bits before the shift, so c stays within 30 bits; the XORs below put
        // back what those bits amount to modulo the generator.
        c = ((c & 0x1ffffff) << 5) ^ v;
        if (top & 1) c ^= 0x3b6a57b2;
        if (top & 2) c ^= 0x26508e6d;
        if (top & 4) c ^= 0x1ea119fa;
        if (top & 8) c ^= 0x3d4233dd;
        if (top & 16) c ^= 0x2a1462b3;
    }
    return c;
}

std::vector<uint8_t> Bech32Checksum(Encoding encoding, std::string_view hrp, const std::vector<uint8_t>& values)
{
    std::vector<uint8_t> enc{Bech32Coefficients(hrp, values)};
    // Six zeros hold the place of the checksum. XORing the encoding's constant into the residue
    // makes the finished text reduce to exactly that constant.
    enc.resize(enc.size() + CHECKSUM_SIZE);
    const uint32_t mod{Bech32PolyMod(enc) ^ EncodingConstant(encoding)};
    std::vector<uint8_t> ret(CHECKSUM_SIZE);
    for (size_t i = 0; i < CHECKSUM_SIZE; ++i) ret[i] = (mod >> (5 * (5 - i))) & 31;
    return ret;
}

std::string Bech32Encode(Encoding encoding, std::string_view hrp, const std::vector<uint8_t>& values)
{
    // Decoding lower-cases the hrp before computing its checksum, and the data characters are
    // lower case, so an upper-case letter would give a text that does not decode.
    for (const char c : hrp) Assert(!(c >= 'A' && c <= 'Z'));
    const std::vector<uint8_t> checksum{Bech32Checksum(encoding, hrp, values)};
    std::string ret;
    ret.reserve(hrp.size() + 1 + values.size() + checksum.size());
    ret += hrp;
    ret += SEPARATOR;
    for (const uint8_t v : values) ret += CHARSET[v];
    for (const uint8_t v : checksum) ret += CHARSET[v];
    return ret;
}

bool Bech32CheckCharacters(std::string_view str, std::vector<int>& errors)
{
    bool lower{false}, upper{false};
    for (size_t i = 0; i < str.size(); ++i) {
        const auto c = static_cast<unsigned char>(str[i]);
        if (c >= 'a' && c <= 'z') {
            // The first letter sets the case and later letters of the other case are reported: in
            // "Ab1C" that is position 1. Digits and punctuation fit either case.
            if (upper) {
                errors.push_back(static_cast<int>(i));
            } else {
                lower = true;
            }
        } else if (c >= 'A' && c <= 'Z') {
            if (lower) {
                errors.push_back(static_cast<int>(i));
            } else {
                upper = true;
            }
        } else if (c < 33 || c > 126) {
            errors.push_back(static_cast<int>(i));
        }
    }
    return errors.empty();
}

DecodeResult Bech32Decode(std::string_view str, size_t limit)
{
    std::vector<int> errors;
    if (!Bech32CheckCharacters(str, errors)) return {};
    // The data alphabet has no "1", so the last one is the separator, while the hrp may contain
    // others.
    const size_t pos{str.rfind(SEPARATOR)};
    if (str.size() > limit || pos == std::string_view::npos || pos == 0 || pos + CHECKSUM_SIZE >= str.size()) return {};
    std::vector<uint8_t> values(str.size() - 1 - pos);
    for (size_t i = 0; i < values.size(); ++i) {
        const int8_t rev{CharValue(str[i + pos + 1])};
        if (rev == -1) return {};
        values[i] = static_cast<uint8_t>(rev);
    }
    std::string hrp{LowerCase(str.substr(0, pos))};
    const uint32_t residue{Bech32PolyMod(Bech32Coefficients(hrp, values))};
    Encoding encoding;
    if (residue == EncodingConstant(Encoding::BECH32)) {
        encoding = Encoding::BECH32;
    } else if (residue == EncodingConstant(Encoding::BECH32M)) {
        encoding = Encoding::BECH32M;
    } else {
        return {};
    }
    values.resize(values.size() - CHECKSUM_SIZE);
    return {encoding, std::move(hrp), std::move(values)};
}

std::pair<std::string, std::vector<int>> Bech32LocateErrors(std::string_view str, size_t limit)
{
    std::vector<int> error_locations;
    if (str.size() > limit) {
        error_locations.resize(str.size() - limit);
        for (size_t i = 0; i < error_locations.size(); ++i) error_locations[i] = static_cast<int>(limit + i);
        return {"Bech32 string too long", std::move(error_locations)};
    }
    if (!Bech32CheckCharacters(str, error_locations)) {
        return {"Invalid character or mixed case", std::move(error_locations)};
    }
    const size_t pos{str.rfind(SEPARATOR)};
    if (pos == std::string_view::npos) return {"Missing separator", {}};
    if (pos == 0 || pos + CHECKSUM_SIZE >= str.size()) {
        return {"Invalid separator position", {static_cast<int>(pos)}};
    }
    const std::string hrp{LowerCase(str.substr(0, pos))};
    const size_t length{str.size() - 1 - pos};
    std::vector<uint8_t> values(length);
    for (size_t i = pos + 1; i < str.size(); ++i) {
        const int8_t rev{CharValue(str[i])};
        if (rev == -1) return {"Invalid Base 32 character", {static_cast<int>(i)}};
        values[i - pos - 1] = static_cast<uint8_t>(rev);
    }
    const uint32_t poly{Bech32PolyMod(Bech32Coefficients(hrp, values))};
    std::optional<Encoding> error_encoding;
    for (const Encoding encoding : {Encoding::BECH32, Encoding::BECH32M}) {
        // Removes the constant, so that zero means a valid text and anything else comes from the
        // errors alone.
        const uint32_t residue{poly ^ EncodingConstant(encoding)};
        if (residue == 0) return {"", {}};
        std::vector<int> possible;
        // Turns a position counted from the end into a string index: p = 3 in a text of 20
        // characters is index 16.
        for (const int p : CandidateErrors(residue, length)) possible.push_back(static_cast<int>(str.size()) - p - 1);
        if (possible.size() == 2 && possible[0] > possible[1]) std::swap(possible[0], possible[1]);
        // Prefers the encoding that explains the text with fewer errors; on a tie the first one
        // tried, bech32, stays. If neither finds positions, the general message is used.
        if (error_locations.empty() || (!possible.empty() && possible.size() < error_locations.size())) {
            error_locations = std::move(possible);
            if (!error_locations.empty()) error_encoding = encoding;
        }
    }
    std::string message{"Invalid checksum"};
    if (error_encoding == Encoding::BECH32M) {
        message = "Invalid Bech32m checksum";
    } else if (error_encoding == Encoding::BECH32) {
        message = "Invalid Bech32 checksum";
    }
    return {std::move(message), std::move(error_locations)};
}

} // namespace bech32
