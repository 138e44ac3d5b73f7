#include <script/script.h>

#include <crypto/hex_base.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <limits>

const std::vector<uint8_t> ANCHOR_BYTES{0x4e, 0x73};

namespace {

constexpr const char* NAMED_OPS[] = {
    // 0x61 .. 0xba
    "OP_NOP", "OP_VER", "OP_IF", "OP_NOTIF", "OP_VERIF", "OP_VERNOTIF", "OP_ELSE", "OP_ENDIF", "OP_VERIFY",
    "OP_RETURN", "OP_TOALTSTACK", "OP_FROMALTSTACK", "OP_2DROP", "OP_2DUP", "OP_3DUP", "OP_2OVER", "OP_2ROT",
    "OP_2SWAP", "OP_IFDUP", "OP_DEPTH", "OP_DROP", "OP_DUP", "OP_NIP", "OP_OVER", "OP_PICK", "OP_ROLL", "OP_ROT",
    "OP_SWAP", "OP_TUCK", "OP_CAT", "OP_SUBSTR", "OP_LEFT", "OP_RIGHT", "OP_SIZE", "OP_INVERT", "OP_AND", "OP_OR",
    "OP_XOR", "OP_EQUAL", "OP_EQUALVERIFY", "OP_RESERVED1", "OP_RESERVED2", "OP_1ADD", "OP_1SUB", "OP_2MUL",
    "OP_2DIV", "OP_NEGATE", "OP_ABS", "OP_NOT", "OP_0NOTEQUAL", "OP_ADD", "OP_SUB", "OP_MUL", "OP_DIV", "OP_MOD",
    "OP_LSHIFT", "OP_RSHIFT", "OP_BOOLAND", "OP_BOOLOR", "OP_NUMEQUAL", "OP_NUMEQUALVERIFY", "OP_NUMNOTEQUAL",
    "OP_LESSTHAN", "OP_GREATERTHAN", "OP_LESSTHANOREQUAL", "OP_GREATERTHANOREQUAL", "OP_MIN", "OP_MAX", "OP_WITHIN",
    "OP_RIPEMD160", "OP_SHA1", "OP_SHA256", "OP_HASH160", "OP_HASH256", "OP_CODESEPARATOR", "OP_CHECKSIG",
    "OP_CHECKSIGVERIFY", "OP_CHECKMULTISIG", "OP_CHECKMULTISIGVERIFY", "OP_NOP1", "OP_CHECKLOCKTIMEVERIFY",
    "OP_CHECKSEQUENCEVERIFY", "OP_NOP4", "OP_NOP5", "OP_NOP6", "OP_NOP7", "OP_NOP8", "OP_NOP9", "OP_NOP10",
    "OP_CHECKSIGADD"};
static_assert(sizeof(NAMED_OPS) / sizeof(NAMED_OPS[0]) == OP_CHECKSIGADD - OP_NOP + 1);

} // namespace

std::string OpcodeName(opcodetype opcode)
{
    switch (opcode) {
    case OP_0: return "0";
    case OP_PUSHDATA1: return "OP_PUSHDATA1";
    case OP_PUSHDATA2: return "OP_PUSHDATA2";
    case OP_PUSHDATA4: return "OP_PUSHDATA4";
    case OP_1NEGATE: return "-1";
    case OP_RESERVED: return "OP_RESERVED";
    case OP_INVALIDOPCODE: return "OP_INVALIDOPCODE";
    default: break;
    }
    if (opcode >= OP_1 && opcode <= OP_16) return std::to_string(opcode - OP_1 + 1);
    if (opcode >= OP_NOP && opcode <= OP_CHECKSIGADD) return NAMED_OPS[opcode - OP_NOP];
    return "OP_UNKNOWN";
}

bool IsMinimalPush(std::span<const uint8_t> data, opcodetype opcode)
{
    assert(opcode <= OP_PUSHDATA4);
    if (data.empty()) return opcode == OP_0;
    if (data.size() == 1 && data[0] >= 1 && data[0] <= 16) return false;
    if (data.size() == 1 && data[0] == 0x81) return false;
    if (data.size() <= 75) return opcode == static_cast<opcodetype>(data.size());
    if (data.size() <= 255) return opcode == OP_PUSHDATA1;
    if (data.size() <= 65535) return opcode == OP_PUSHDATA2;
    return true;
}

bool IsSuccessOpcode(opcodetype opcode)
{
    return opcode == 0x50 || opcode == 0x62 || (opcode >= 0x7e && opcode <= 0x81) ||
           (opcode >= 0x83 && opcode <= 0x86) || (opcode >= 0x89 && opcode <= 0x8a) ||
           (opcode >= 0x8d && opcode <= 0x8e) || (opcode >= 0x95 && opcode <= 0x99) ||
           (opcode >= 0xbb && opcode <= 0xfe);
}

std::vector<uint8_t> EncodeScriptNum(int64_t value)
{
    std::vector<uint8_t> out;
    if (value == 0) return out;
    const bool neg = value < 0;
    uint64_t abs = neg ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
    while (abs) {
        out.push_back(static_cast<uint8_t>(abs & 0xff));
        abs >>= 8;
    }
    if (out.back() & 0x80) {
        out.push_back(neg ? 0x80 : 0x00);
    } else if (neg) {
        out.back() |= 0x80;
    }
    return out;
}

ScriptNum::ScriptNum(std::span<const uint8_t> bytes, bool require_minimal, size_t max_size)
{
    if (bytes.size() > max_size) throw scriptnum_error("script number overflow");
    if (require_minimal && !bytes.empty() && (bytes.back() & 0x7f) == 0) {
        if (bytes.size() <= 1 || (bytes[bytes.size() - 2] & 0x80) == 0) {
            throw scriptnum_error("non-minimally encoded script number");
        }
    }
    if (bytes.empty()) {
        m_value = 0;
        return;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < bytes.size() && i < 8; ++i) v |= uint64_t{bytes[i]} << (8 * i);
    const size_t top = bytes.size() - 1;
    if (bytes.back() & 0x80) {
        if (top < 8) v &= ~(uint64_t{0x80} << (8 * top));
        m_value = -static_cast<int64_t>(v);
    } else {
        m_value = static_cast<int64_t>(v);
    }
}

int32_t ScriptNum::GetInt32() const
{
    if (m_value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (m_value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(m_value);
}

CScript& CScript::operator<<(opcodetype opcode)
{
    if (opcode < 0 || opcode > 0xff) throw std::runtime_error("CScript::operator<<(): invalid opcode");
    push_back(static_cast<uint8_t>(opcode));
    return *this;
}

CScript& CScript::operator<<(std::span<const uint8_t> data)
{
    PushSizePrefix(data.size());
    insert(end(), data.begin(), data.end());
    return *this;
}

void CScript::PushSizePrefix(size_t n)
{
    if (n < OP_PUSHDATA1) {
        push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xff) {
        push_back(OP_PUSHDATA1);
        push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xffff) {
        push_back(OP_PUSHDATA2);
        push_back(static_cast<uint8_t>(n));
        push_back(static_cast<uint8_t>(n >> 8));
    } else {
        push_back(OP_PUSHDATA4);
        for (int i = 0; i < 4; ++i) push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
}

CScript& CScript::AppendInteger(int64_t n)
{
    if (n == -1 || (n >= 1 && n <= 16)) {
        push_back(static_cast<uint8_t>(n + (OP_1 - 1)));
    } else if (n == 0) {
        push_back(OP_0);
    } else {
        *this << EncodeScriptNum(n);
    }
    return *this;
}

bool CScript::NextOp(const_iterator& pc, const_iterator end, opcodetype& opcode, std::vector<uint8_t>* data)
{
    opcode = OP_INVALIDOPCODE;
    if (data) data->clear();
    if (pc >= end) return false;
    const unsigned int op = *pc++;
    if (op <= OP_PUSHDATA4) {
        size_t size = 0;
        if (op < OP_PUSHDATA1) {
            size = op;
        } else {
            const size_t width = op == OP_PUSHDATA1 ? 1 : op == OP_PUSHDATA2 ? 2 : 4;
            if (static_cast<size_t>(end - pc) < width) return false;
            for (size_t i = 0; i < width; ++i) size |= size_t{pc[i]} << (8 * i);
            pc += width;
        }
        if (static_cast<size_t>(end - pc) < size) return false;
        if (data) data->assign(pc, pc + size);
        pc += size;
    }
    opcode = static_cast<opcodetype>(op);
    return true;
}

int CScript::DecodeSmallInt(opcodetype opcode)
{
    if (opcode == OP_0) return 0;
    if (!(opcode >= OP_1 && opcode <= OP_16)) {
        // Internal error: only the small-number opcodes decode.
        assert(opcode >= OP_1 && opcode <= OP_16);
        std::abort();
    }
    return opcode - (OP_1 - 1);
}

bool CScript::IsP2SH() const
{
    return size() == 23 && (*this)[0] == OP_HASH160 && (*this)[1] == 0x14 && (*this)[22] == OP_EQUAL;
}

bool CScript::IsP2WSH() const { return size() == 34 && (*this)[0] == OP_0 && (*this)[1] == 0x20; }

bool CScript::IsP2TR() const { return size() == 34 && (*this)[0] == OP_1 && (*this)[1] == 0x20; }

bool CScript::IsP2A() const
{
    return size() == 4 && (*this)[0] == OP_1 && (*this)[1] == 0x02 && (*this)[2] == 0x4e && (*this)[3] == 0x73;
}

bool CScript::IsP2AProgram(int version, std::span<const uint8_t> program)
{
    return version == 1 && std::ranges::equal(program, ANCHOR_BYTES);
}

bool CScript::MatchWitnessProgram(int& version, std::vector<uint8_t>& program) const
{
    if (size() < 4 || size() > 42) return false;
    const opcodetype first = static_cast<opcodetype>((*this)[0]);
    if (first != OP_0 && (first < OP_1 || first > OP_16)) return false;
    if (size_t{(*this)[1]} + 2 != size()) return false;
    version = DecodeSmallInt(first);
    program.assign(begin() + 2, end());
    return true;
}

bool CScript::HasOnlyPushes(const_iterator pc) const
{
    while (pc < end()) {
        opcodetype op;
        if (!NextOp(pc, op)) return false;
        if (op > OP_16) return false;
    }
    return true;
}

bool CScript::HasOnlyKnownOps() const
{
    const_iterator pc = begin();
    std::vector<uint8_t> data;
    while (pc < end()) {
        opcodetype op;
        if (!NextOp(pc, op, &data)) return false;
        if (op > OP_NOP10) return false;
        if (data.size() > MAX_SCRIPT_ELEMENT_SIZE) return false;
    }
    return true;
}

unsigned int CScript::CountSigOps(bool accurate) const
{
    unsigned int n = 0;
    const_iterator pc = begin();
    opcodetype last = OP_INVALIDOPCODE;
    while (pc < end()) {
        opcodetype op;
        if (!NextOp(pc, op)) break;
        if (op == OP_CHECKSIG || op == OP_CHECKSIGVERIFY) {
            ++n;
        } else if (op == OP_CHECKMULTISIG || op == OP_CHECKMULTISIGVERIFY) {
            if (accurate && last >= OP_1 && last <= OP_16) {
                n += DecodeSmallInt(last);
            } else {
                n += MAX_PUBKEYS_PER_MULTISIG;
            }
        }
        last = op;
    }
    return n;
}

unsigned int CScript::CountP2SHSigOps(const CScript& input_script) const
{
    if (!IsP2SH()) return CountSigOps(true);
    const_iterator pc = input_script.begin();
    std::vector<uint8_t> data;
    while (pc < input_script.end()) {
        opcodetype op;
        if (!input_script.NextOp(pc, op, &data)) return 0;
        if (op > OP_16) return 0;
    }
    const CScript redeem(data.begin(), data.end());
    return redeem.CountSigOps(true);
}

std::string CScriptWitness::DebugString() const
{
    std::string out = "CScriptWitness(";
    for (size_t i = 0; i < stack.size(); ++i) {
        if (i) out += ", ";
        out += BytesToHex(std::span<const uint8_t>{stack[i]});
    }
    return out + ")";
}

std::string ScriptToHex(const CScript& script)
{
    return BytesToHex(std::span<const uint8_t>{script.data(), script.size()});
}
