#ifndef QUENDAL_TEST_UTIL_PSBT_VECTORS_H
#define QUENDAL_TEST_UTIL_PSBT_VECTORS_H

#include <test/util/json_vectors.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test {

/** One parser case of the standards' vectors. */
struct PsbtParserCase {
    std::string bip;
    bool valid{false};
    std::string name;
    std::vector<unsigned char> bytes;
};

/** The standards' vector file: parser cases and the role steps as key/value lists. */
struct PsbtVectors {
    std::vector<PsbtParserCase> parser;
    /** Step name to its (key, value) lines in file order. */
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> steps;

    /** The first value of key in step; throws when absent. */
    const std::string& Value(const std::string& step, const std::string& key) const
    {
        for (const auto& [k, v] : steps.at(step)) {
            if (k == key) return v;
        }
        throw std::runtime_error("no " + key + " in " + step);
    }
    /** Every value of key in step. */
    std::vector<std::string> Values(const std::string& step, const std::string& key) const
    {
        std::vector<std::string> out;
        for (const auto& [k, v] : steps.at(step)) {
            if (k == key) out.push_back(v);
        }
        return out;
    }
};

inline PsbtVectors ReadPsbtVectors()
{
    std::ifstream file{std::string{QUENDAL_TEST_DATA_DIR} + "/psbt.txt"};
    if (!file) throw std::runtime_error("cannot open psbt.txt");
    PsbtVectors out;
    std::string line, step;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#' || line.starts_with("==")) continue;
        if (line[0] == '[') {
            step = line.substr(1, line.find(']') - 1);
            out.steps[step];
            continue;
        }
        if (step.empty()) {
            std::vector<std::string> cols;
            size_t start = 0;
            for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
                cols.push_back(line.substr(start, tab - start));
            }
            cols.push_back(line.substr(start));
            if (cols.size() != 4) throw std::runtime_error("bad parser line in psbt.txt");
            out.parser.push_back({cols[0], cols[1] == "valid", cols[2], HexBytes(cols[3])});
        } else {
            const size_t colon = line.find(": ");
            if (colon == std::string::npos) throw std::runtime_error("bad step line in psbt.txt");
            out.steps[step].emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
    }
    return out;
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_PSBT_VECTORS_H
