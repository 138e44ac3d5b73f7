/*
 * Turns amounts and output scripts into the compact codes that the serializers in the header
 * store, and back. PackScript matches exact byte templates and writes a kind byte plus a hash or a
 * key's x coordinate; UnpackScript must rebuild the same script bytes from them. Scripts that
 * match no template are refused here and stored raw by the caller.
 */
#include <compressor.h>

#include <pubkey.h>

#include <algorithm>

namespace {

bool IsToKeyID(const CScript& script)
{
    return script.size() == 25 && script[0] == OP_DUP && script[1] == OP_HASH160 && script[2] == 20 &&
           script[23] == OP_EQUALVERIFY && script[24] == OP_CHECKSIG;
}

bool IsToScriptID(const CScript& script)
{
    return script.size() == 23 && script[0] == OP_HASH160 && script[1] == 20 && script[22] == OP_EQUAL;
}

// Pay-to-public-key with a compressed key, or an uncompressed key on the curve.
bool IsToPubKey(const CScript& script, CPubKey& pubkey)
{
    if (script.size() == 35 && script[0] == 33 && script[34] == OP_CHECKSIG && (script[1] == 0x02 || script[1] == 0x03)) {
        pubkey.Set(std::span{script.data() + 1, 33});
        return true;
    }
    if (script.size() == 67 && script[0] == 65 && script[66] == OP_CHECKSIG && script[1] == 0x04) {
        pubkey.Set(std::span{script.data() + 1, 65});
        // Packing keeps just x and the parity of y, so a key off the curve could not be rebuilt
        // and its script has to stay raw.
        return pubkey.CheckOnCurve();
    }
    return false;
}

} // namespace

// Trailing zeros become an exponent e: 100,000,000 gives e = 8 and last digit 1, hence code 9, and
// 5,000,000,000 gives e = 9 and n = 5, hence code 50. The added 1 keeps code 0 free for zero.
uint64_t PackAmount(uint64_t n)
{
    if (n == 0) return 0;
    int e{0};
    while ((n % 10) == 0 && e < 9) {
        n /= 10;
        ++e;
    }
    // Below the cap the last digit is 1 to 9, so it packs in base 9 as d - 1; at e = 9 it may
    // still be zero, so n is kept whole.
    if (e < 9) {
        const int d = static_cast<int>(n % 10);
        n /= 10;
        return 1 + (n * 9 + d - 1) * 10 + e;
    }
    return 1 + (n - 1) * 10 + 9;
}

uint64_t UnpackAmount(uint64_t x)
{
    if (x == 0) return 0;
    // Code 50 becomes 49, so e = 9 and n = 4 + 1 = 5, which nine multiplications turn back into
    // 5,000,000,000.
    x--;
    int e = static_cast<int>(x % 10);
    x /= 10;
    uint64_t n{0};
    if (e < 9) {
        const uint64_t d{(x % 9) + 1};
        x /= 9;
        n = x * 10 + d;
    } else {
        n = x + 1;
    }
    while (e > 0) {
        n *= 10;
        --e;
    }
    return n;
}

bool PackScript(const CScript& script, CompressedScript& out)
{
    if (IsToKeyID(script)) {
        out.resize(21);
        out[0] = 0x00;
        std::copy(script.begin() + 3, script.begin() + 23, out.begin() + 1);
        return true;
    }
    if (IsToScriptID(script)) {
        out.resize(21);
        out[0] = 0x01;
        std::copy(script.begin() + 2, script.begin() + 22, out.begin() + 1);
        return true;
    }
    CPubKey pubkey;
    if (IsToPubKey(script, pubkey)) {
        out.resize(33);
        std::copy(pubkey.begin() + 1, pubkey.begin() + 33, out.begin() + 1);
        if (pubkey[0] == 0x02 || pubkey[0] == 0x03) {
            out[0] = pubkey[0];
        } else {
            // Kind 4 means an even y and 5 an odd one, read from the last key byte.
            out[0] = 0x04 | (pubkey[64] & 0x01);
        }
        return true;
    }
    return false;
}

unsigned int PackedScriptSize(unsigned int kind)
{
    if (kind == 0 || kind == 1) return 20;
    if (kind >= 2 && kind <= 5) return 32;
    return 0;
}

bool UnpackScript(CScript& script, unsigned int kind, std::span<const unsigned char> payload)
{
    // The copies below take a fixed 20 or 32 bytes, so a shorter payload is refused first.
    if (kind >= SPECIAL_SCRIPT_KINDS || payload.size() < PackedScriptSize(kind)) return false;
    switch (kind) {
    case 0x00:
        script.resize(25);
        script[0] = OP_DUP;
        script[1] = OP_HASH160;
        script[2] = 20;
        std::copy(payload.begin(), payload.begin() + 20, script.begin() + 3);
        script[23] = OP_EQUALVERIFY;
        script[24] = OP_CHECKSIG;
        return true;
    case 0x01:
        script.resize(23);
        script[0] = OP_HASH160;
        script[1] = 20;
        std::copy(payload.begin(), payload.begin() + 20, script.begin() + 2);
        script[22] = OP_EQUAL;
        return true;
    case 0x02:
    case 0x03:
        script.resize(35);
        script[0] = 33;
        script[1] = static_cast<unsigned char>(kind);
        std::copy(payload.begin(), payload.begin() + 32, script.begin() + 2);
        script[34] = OP_CHECKSIG;
        return true;
    case 0x04:
    case 0x05: {
        unsigned char compressed[33];
        // Kinds 4 and 5 map back to the prefixes 2 and 3, from which the curve equation yields y.
        compressed[0] = static_cast<unsigned char>(kind - 2);
        std::copy(payload.begin(), payload.begin() + 32, compressed + 1);
        CPubKey pubkey{std::span<const unsigned char>{compressed}};
        if (!pubkey.ToUncompressed()) return false;
        script.resize(67);
        script[0] = 65;
        std::copy(pubkey.begin(), pubkey.end(), script.begin() + 1);
        script[66] = OP_CHECKSIG;
        return true;
    }
    }
    return false;
}
