#ifndef QUENDAL_COMPRESSOR_H
#define QUENDAL_COMPRESSOR_H

#include <consensus/amount.h>
#include <prevector.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>

#include <algorithm>
#include <cstdint>
#include <span>

/** A special script code: kind byte and payload, at most 33 bytes inline. */
using CompressedScript = prevector<33, unsigned char>;

/** Number of special script kinds; stored lengths are offset by it. */
static constexpr unsigned int SPECIAL_SCRIPT_KINDS{6};
/** Longer stored scripts are replaced by OP_RETURN when read. */
static constexpr unsigned int MAX_STORED_SCRIPT_SIZE{10000};

uint64_t PackAmount(uint64_t amount);
uint64_t UnpackAmount(uint64_t code);

/** The 21- or 33-byte code of a special output script; false otherwise. */
bool PackScript(const CScript& script, CompressedScript& out);
/** Payload size of a kind: 20, 32, or 0 for no special kind. */
unsigned int PackedScriptSize(unsigned int kind);
/** Rebuilds the script of a kind; false (script untouched) for an unknown
 *  kind or an uncompressed key off the curve. */
bool UnpackScript(CScript& script, unsigned int kind, std::span<const unsigned char> payload);

/** Output scripts as a special code or a length-prefixed raw form. */
struct ScriptCompression {
    template <typename Stream>
    void Ser(Stream& s, const CScript& script)
    {
        CompressedScript code;
        if (PackScript(script, code)) {
            s.write(std::as_bytes(std::span{code.data(), code.size()}));
            return;
        }
        EmitVarInt(s, static_cast<uint32_t>(script.size() + SPECIAL_SCRIPT_KINDS));
        s.write(std::as_bytes(std::span{script.data(), script.size()}));
    }

    template <typename Stream>
    void Unser(Stream& s, CScript& script)
    {
        const uint32_t n{ReadVarInt<uint32_t>(s)};
        if (n < SPECIAL_SCRIPT_KINDS) {
            CompressedScript payload(PackedScriptSize(n), 0);
            s.read(std::as_writable_bytes(std::span{payload.data(), payload.size()}));
            UnpackScript(script, n, std::span{payload.data(), payload.size()});
            return;
        }
        uint32_t size{n - SPECIAL_SCRIPT_KINDS};
        if (size > MAX_STORED_SCRIPT_SIZE) {
            // Never spendable: keep the coin, skip the bytes.
            script = CScript() << OP_RETURN;
            std::byte buf[1024];
            while (size > 0) {
                const uint32_t chunk{std::min<uint32_t>(size, sizeof(buf))};
                s.read(std::span{buf, chunk});
                size -= chunk;
            }
            return;
        }
        script.resize(size);
        s.read(std::as_writable_bytes(std::span{script.data(), script.size()}));
    }
};

/** Amounts as the VarInt of their packed code. */
struct AmountCompression {
    template <typename Stream, typename I>
    void Ser(Stream& s, I value)
    {
        EmitVarInt(s, PackAmount(static_cast<uint64_t>(value)));
    }
    template <typename Stream, typename I>
    void Unser(Stream& s, I& value)
    {
        value = static_cast<I>(UnpackAmount(ReadVarInt<uint64_t>(s)));
    }
};

/** An output in its compact coin form: amount code, then script code. */
struct TxOutCompression {
    template <typename Stream>
    void Ser(Stream& s, const CTxOut& out)
    {
        AmountCompression().Ser(s, out.nValue);
        ScriptCompression().Ser(s, out.scriptPubKey);
    }
    template <typename Stream>
    void Unser(Stream& s, CTxOut& out)
    {
        AmountCompression().Unser(s, out.nValue);
        ScriptCompression().Unser(s, out.scriptPubKey);
    }
};

#endif // QUENDAL_COMPRESSOR_H
