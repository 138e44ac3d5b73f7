/*
 * Turns the text used by script tests into scripts and verification flags, and builds the pair of
 * transactions in which such scripts run. Bad hex and unknown opcode words throw, so a typo does
 * not quietly become a different script. The output script goes into the crediting transaction
 * first, because the spending transaction refers to that one by its txid and copies its amount.
 */
#ifndef QUENDAL_TEST_UTIL_SCRIPT_TEST_UTIL_H
#define QUENDAL_TEST_UTIL_SCRIPT_TEST_UTIL_H

#include <primitives/transaction.h>
#include <script/script.h>
#include <script/verify_flags.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace test {

inline std::vector<unsigned char> ParseHexBytes(std::string_view hex)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex in test script");
    };
    // Checked before the loop, which takes two digits at a time and would read past the end on an
    // odd length.
    if (hex.size() % 2) throw std::invalid_argument("odd hex in test script");
    std::vector<unsigned char> out;
    // The first digit is the high half: "a9" gives 10 << 4 | 9, which is 169. An empty string
    // gives no bytes.
    for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(digit(hex[i]) << 4 | digit(hex[i + 1])));
    return out;
}

/** Script from a short assembly: decimal numbers (pushed as numbers), 0x..
 *  (raw bytes, as they stand), 'text' (a push) and opcode names with or
 *  without their OP_ prefix. */
inline CScript ParseScript(const std::string& text)
{
    static const std::map<std::string, opcodetype> names = [] {
        std::map<std::string, opcodetype> m;
        // The scan starts at OP_NOP, so the lower opcodes that tests may name are entered by hand
        // below it.
        for (int op = OP_NOP; op <= 0xff; ++op) {
            const std::string name{OpcodeName(static_cast<opcodetype>(op))};
            if (name == "OP_UNKNOWN") continue;
            m[name] = static_cast<opcodetype>(op);
            if (name.starts_with("OP_")) m[name.substr(3)] = static_cast<opcodetype>(op);
        }
        for (const char* extra : {"OP_RESERVED", "RESERVED"}) m[extra] = OP_RESERVED;
        m["OP_1NEGATE"] = m["1NEGATE"] = OP_1NEGATE;
        m["OP_0"] = m["OP_FALSE"] = m["FALSE"] = OP_0;
        m["OP_PUSHDATA1"] = m["PUSHDATA1"] = OP_PUSHDATA1;
        m["OP_PUSHDATA2"] = m["PUSHDATA2"] = OP_PUSHDATA2;
        m["OP_PUSHDATA4"] = m["PUSHDATA4"] = OP_PUSHDATA4;
        // OP_16 becomes OP_1 + 15. The bare words 1 to 16 need no entry, since all-digit words are
        // taken as numbers before the table is consulted.
        for (int n = 1; n <= 16; ++n) m["OP_" + std::to_string(n)] = static_cast<opcodetype>(OP_1 + n - 1);
        m["OP_TRUE"] = m["TRUE"] = OP_1;
        return m;
    }();
    CScript script;
    std::istringstream in{text};
    std::string word;
    while (in >> word) {
        const size_t digits_from = word.starts_with('-') ? 1 : 0;
        // A lone "-" has no digits after the sign, so it is not a number and falls through to the
        // opcode lookup, which throws.
        const bool numeric = word.size() > digits_from &&
                             std::all_of(word.begin() + digits_from, word.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (word.starts_with("0x")) {
            const auto raw = ParseHexBytes(word.substr(2));
            // No push opcode is added: "0x02 0x0a0b" is a two-byte push only because the test
            // spells out the length byte itself.
            script.insert(script.end(), raw.begin(), raw.end());
        } else if (numeric) {
            script << std::stoll(word);
        } else if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') {
            // Words end at whitespace, so quoted text cannot hold a blank: 'a b' arrives as two
            // words and throws. The pair '' pushes an empty element.
            const std::string data{word.substr(1, word.size() - 2)};
            script << std::vector<uint8_t>(data.begin(), data.end());
        } else {
            const auto it = names.find(word);
            if (it == names.end()) throw std::invalid_argument("unknown opcode in test script: " + word);
            script << it->second;
        }
    }
    return script;
}

/** Flag set from comma-separated names; "" and "NONE" give none. */
inline script_verify_flags ParseFlags(const std::string& text)
{
    script_verify_flags flags{0};
    std::istringstream in{text};
    std::string word;
    while (std::getline(in, word, ',')) {
        if (word.empty() || word == "NONE") continue;
        // The table holds bit positions, not masks: position 3 adds the value 8. The 64-bit one
        // keeps shifts beyond bit 31 valid.
        flags |= uint64_t{1} << ScriptVerifyFlagNameTable().at(word);
    }
    return flags;
}

/** The transaction that creates one output with script_pubkey. */
inline CMutableTransaction BuildCreditingTransaction(const CScript& script_pubkey, CAmount amount = 0)
{
    CMutableTransaction tx;
    tx.version = 1;
    tx.nLockTime = 0;
    tx.vin.resize(1);
    tx.vin[0].scriptSig = CScript() << 0 << 0;
    tx.vout.emplace_back(amount, script_pubkey);
    return tx;
}

/** The transaction that spends output 0 of credit. */
inline CMutableTransaction BuildSpendingTransaction(const CScript& script_sig, const CScriptWitness& witness,
                                                    const CMutableTransaction& credit)
{
    CMutableTransaction tx;
    tx.version = 1;
    tx.nLockTime = 0;
    tx.vin.resize(1);
    // The txid covers the credit's outputs, so credit must be final here; changing it afterwards
    // leaves this input pointing at another transaction.
    tx.vin[0].prevout = COutPoint(credit.ComputeTxid(), 0);
    tx.vin[0].scriptSig = script_sig;
    tx.vin[0].scriptWitness = witness;
    tx.vin[0].nSequence = CTxIn::SEQUENCE_FINAL;
    // The whole amount passes on, so the fee is zero. The credit must have at least one output.
    tx.vout.emplace_back(credit.vout[0].nValue, CScript());
    return tx;
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_SCRIPT_TEST_UTIL_H
