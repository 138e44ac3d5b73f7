#ifndef QUENDAL_SCRIPT_SCRIPT_H
#define QUENDAL_SCRIPT_SCRIPT_H

#include <prevector.h>
#include <serialize.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

/** The witness program of a pay-to-anchor output (witness version 1). */
extern const std::vector<uint8_t> ANCHOR_BYTES;

/** Largest data element a script may push. */
static constexpr unsigned int MAX_SCRIPT_ELEMENT_SIZE = 520;
/** Keys counted for an inaccurate CHECKMULTISIG. */
static constexpr int MAX_PUBKEYS_PER_MULTISIG = 20;

/** Script opcodes. Values 0x01..0x4b push that many bytes. */
enum opcodetype {
    OP_0 = 0x00,
    OP_FALSE = OP_0,
    OP_PUSHDATA1 = 0x4c,
    OP_PUSHDATA2 = 0x4d,
    OP_PUSHDATA4 = 0x4e,
    OP_1NEGATE = 0x4f,
    OP_RESERVED = 0x50,
    OP_1 = 0x51,
    OP_TRUE = OP_1,
    OP_2, OP_3, OP_4, OP_5, OP_6, OP_7, OP_8, OP_9, OP_10, OP_11, OP_12, OP_13, OP_14, OP_15, OP_16,

    OP_NOP = 0x61, OP_VER, OP_IF, OP_NOTIF, OP_VERIF, OP_VERNOTIF, OP_ELSE, OP_ENDIF, OP_VERIFY, OP_RETURN,

    OP_TOALTSTACK = 0x6b, OP_FROMALTSTACK, OP_2DROP, OP_2DUP, OP_3DUP, OP_2OVER, OP_2ROT, OP_2SWAP, OP_IFDUP,
    OP_DEPTH, OP_DROP, OP_DUP, OP_NIP, OP_OVER, OP_PICK, OP_ROLL, OP_ROT, OP_SWAP, OP_TUCK,

    OP_CAT = 0x7e, OP_SUBSTR, OP_LEFT, OP_RIGHT, OP_SIZE,

    OP_INVERT = 0x83, OP_AND, OP_OR, OP_XOR, OP_EQUAL, OP_EQUALVERIFY, OP_RESERVED1, OP_RESERVED2,

    OP_1ADD = 0x8b, OP_1SUB, OP_2MUL, OP_2DIV, OP_NEGATE, OP_ABS, OP_NOT, OP_0NOTEQUAL, OP_ADD, OP_SUB, OP_MUL,
    OP_DIV, OP_MOD, OP_LSHIFT, OP_RSHIFT, OP_BOOLAND, OP_BOOLOR, OP_NUMEQUAL, OP_NUMEQUALVERIFY, OP_NUMNOTEQUAL,
    OP_LESSTHAN, OP_GREATERTHAN, OP_LESSTHANOREQUAL, OP_GREATERTHANOREQUAL, OP_MIN, OP_MAX, OP_WITHIN,

    OP_RIPEMD160 = 0xa6, OP_SHA1, OP_SHA256, OP_HASH160, OP_HASH256, OP_CODESEPARATOR, OP_CHECKSIG,
    OP_CHECKSIGVERIFY, OP_CHECKMULTISIG, OP_CHECKMULTISIGVERIFY,

    OP_NOP1 = 0xb0, OP_CHECKLOCKTIMEVERIFY, OP_CHECKSEQUENCEVERIFY, OP_NOP4, OP_NOP5, OP_NOP6, OP_NOP7, OP_NOP8,
    OP_NOP9, OP_NOP10,

    OP_CHECKSIGADD = 0xba,

    OP_INVALIDOPCODE = 0xff,
};

/** Display text of an opcode: "0", "-1", "1".."16", the name, or "OP_UNKNOWN". */
std::string OpcodeName(opcodetype opcode);

/** Whether data was pushed with the shortest encoding; opcode must be <= OP_PUSHDATA4. */
bool IsMinimalPush(std::span<const uint8_t> data, opcodetype opcode);

/** Opcodes reserved for upgrades in tapscript (OP_SUCCESSx). */
bool IsSuccessOpcode(opcodetype opcode);

/** Raised by ScriptNum on overflow or a non-minimal encoding. */
class scriptnum_error : public std::runtime_error
{
public:
    explicit scriptnum_error(const std::string& str) : std::runtime_error(str) {}
};

/** Minimal little-endian sign-magnitude byte form of a script number. */
std::vector<uint8_t> EncodeScriptNum(int64_t value);

/** A script number: signed 64-bit with the script byte format. */
class ScriptNum
{
public:
    static constexpr size_t DEFAULT_MAX_SIZE = 4;

    explicit ScriptNum(int64_t n) : m_value{n} {}
    /** Decodes; raises scriptnum_error "script number overflow" or
     *  "non-minimally encoded script number". */
    ScriptNum(std::span<const uint8_t> bytes, bool require_minimal, size_t max_size = DEFAULT_MAX_SIZE);

    int64_t GetInt64() const { return m_value; }
    /** Clamped to the 32-bit range. */
    int32_t GetInt32() const;
    std::vector<uint8_t> GetBytes() const { return EncodeScriptNum(m_value); }

    friend bool operator==(const ScriptNum& a, const ScriptNum& b) = default;

private:
    int64_t m_value;
};

/** The byte string of a script, 36 bytes inline (the common output forms
 *  need no heap). Equal when the bytes are equal. */
/** Largest script run under BASE and WITNESS_V0. */
static constexpr unsigned int MAX_SCRIPT_SIZE{10000};

class CScript : public prevector<36, uint8_t>
{
    using base_type = prevector<36, uint8_t>;

public:
    CScript() = default;
    template <typename It>
    CScript(It first, It last) : base_type(first, last) {}
    explicit CScript(std::span<const uint8_t> bytes) : base_type(bytes.begin(), bytes.end()) {}

    SERIALIZE_METHODS(CScript, obj) { READWRITE(AsBase<base_type>(obj)); }

    /** Appends one opcode byte; raises "CScript::operator<<(): invalid opcode" outside 0..255. */
    CScript& operator<<(opcodetype opcode);
    /** Appends a number: small-number opcodes for -1 and 1..16, OP_0 for 0, else a push. */
    CScript& operator<<(int64_t n) { return AppendInteger(n); }
    CScript& operator<<(const ScriptNum& n) { return AppendInteger(n.GetInt64()); }
    /** Appends the size prefix and the bytes (never a small-number opcode). */
    CScript& operator<<(std::span<const uint8_t> data);
    CScript& operator<<(const std::vector<uint8_t>& data) { return *this << std::span<const uint8_t>{data}; }

    CScript& AppendInteger(int64_t n);
    void PushSizePrefix(size_t n);

    /** Reads one operation at pc and advances it; false at the end or on a cut push
     *  (pc may then have moved past the opcode). opcode is OP_INVALIDOPCODE on false. */
    static bool NextOp(const_iterator& pc, const_iterator end, opcodetype& opcode, std::vector<uint8_t>* data);
    bool NextOp(const_iterator& pc, opcodetype& opcode, std::vector<uint8_t>* data = nullptr) const
    {
        return NextOp(pc, end(), opcode, data);
    }

    /** 0 for OP_0, 1..16 for OP_1..OP_16; anything else is an internal error. */
    static int DecodeSmallInt(opcodetype opcode);

    /** No spend can ever succeed: OP_RETURN first, or longer than any script that runs. */
    bool IsUnspendable() const { return (!empty() && (*this)[0] == OP_RETURN) || size() > MAX_SCRIPT_SIZE; }
    bool IsP2SH() const;
    bool IsP2WSH() const;
    bool IsP2TR() const;
    bool IsP2A() const;
    static bool IsP2AProgram(int version, std::span<const uint8_t> program);
    /** Witness program: version and program out (left untouched on false). */
    bool MatchWitnessProgram(int& version, std::vector<uint8_t>& program) const;

    bool HasOnlyPushes(const_iterator pc) const;
    bool HasOnlyPushes() const { return HasOnlyPushes(begin()); }
    bool HasOnlyKnownOps() const;

    unsigned int CountSigOps(bool accurate) const;
    /** Sigops of a pay-to-script-hash spend given its input script. */
    unsigned int CountP2SHSigOps(const CScript& input_script) const;

    void clear() { base_type::clear(); }
};

/** The witness stack of one input, first item first. */
struct CScriptWitness {
    std::vector<std::vector<uint8_t>> stack;

    bool IsNull() const { return stack.empty(); }
    void SetNull() { stack.clear(); }
    /** "CScriptWitness(" items in hex separated by ", " ")". */
    std::string DebugString() const;
    friend bool operator==(const CScriptWitness& a, const CScriptWitness& b) = default;
};

/** Lower-case hex of a script's bytes. */
std::string ScriptToHex(const CScript& script);

#endif // QUENDAL_SCRIPT_SCRIPT_H
