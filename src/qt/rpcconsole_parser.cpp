// The console's command-line reader: the plain form, the bracket form with
// nesting, and result queries in square brackets.
#include <qt/rpcconsole.h>

#include <interfaces/node.h>
#include <qt/quendal.h>
#include <rpc/client.h>
#include <univalue/univalue.h>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <charconv>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

enum class ParserState { Gap, AfterComma, AfterBracket, Word, SingleQuoted, DoubleQuoted, Escaped, DoubleQuotedEscaped, Executed, Query };

const char* const INVALID_SYNTAX{"Invalid Syntax"};
const char* const INVALID_QUERY{"Invalid result query"};
//! U+2026 between brackets: what the history shows instead of secrets.
const char* const HIDDEN_TEXT{"(\xE2\x80\xA6)"};

std::string ResultText(const UniValue& value) { return value.is_str() ? value.get_str() : value.serialize(2); }

UniValue RunQuery(const UniValue& last, const std::string& key)
{
    if (last.is_array()) {
        uint64_t index{0};
        const char* end{key.data() + key.size()};
        const bool digits{!key.empty() && key.find_first_not_of("0123456789") == std::string::npos};
        const auto [ptr, ec]{std::from_chars(key.data(), end, index)};
        if (!digits || ec != std::errc{} || ptr != end) throw std::runtime_error(INVALID_QUERY);
        return index < last.element_count() ? last.element_values()[index] : UniValue{};
    }
    if (last.is_object()) {
        const auto& names{last.member_names()};
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == key) return last.element_values()[i];
        }
        return UniValue{};
    }
    throw std::runtime_error(INVALID_QUERY);
}

/** One call of ParseConsoleLine: the working state and its four steps. */
class LineParser
{
public:
    LineParser(interfaces::Node* node, bool execute, const QString& wallet_name)
        : m_node{node}, m_execute{execute}, m_wallet_name{wallet_name} {}

    bool run(std::string& result, const std::string& line, std::string* filtered_out);

private:
    void addWord(size_t pos)
    {
        if (m_stack.empty()) m_stack.emplace_back();
        if (m_stack.back().empty() && m_sensitive_depth == 0 && RPCConsole::IsSensitiveCommand(m_word)) {
            m_sensitive_depth = 1;
            m_sensitive_start = pos;
        }
        m_stack.back().push_back(m_word);
    }

    void closeLevel(size_t pos)
    {
        if (m_sensitive_depth > 0 && --m_sensitive_depth == 0) {
            m_hidden.emplace_back(m_sensitive_start, pos);
            m_sensitive_start = 0;
        }
        m_stack.pop_back();
    }

    void runLevel()
    {
        const std::vector<std::string>& level{m_stack.back()};
        // "()" or ")" reads as a call, but there is nothing to run.
        if (level.empty()) throw std::runtime_error("Missing command name");
        const std::vector<std::string> args(level.begin() + 1, level.end());
        const UniValue params{ConvertPositionalArguments(level.front(), args)};
        std::string uri;
        if (!m_wallet_name.isEmpty()) uri = "/wallet/" + QUrl::toPercentEncoding(m_wallet_name).toStdString();
        m_last = m_node->runRpcCommand(level.front(), params, uri);
    }

    void outerState(char ch, size_t pos);

    interfaces::Node* const m_node;
    const bool m_execute;
    const QString m_wallet_name;
    std::string m_word;
    std::vector<std::vector<std::string>> m_stack{1};
    UniValue m_last;
    int m_sensitive_depth{0};
    size_t m_sensitive_start{0};
    std::vector<std::pair<size_t, size_t>> m_hidden;
    ParserState m_state{ParserState::Gap};
};

void LineParser::outerState(char ch, size_t pos)
{
    switch (ch) {
    case '"': m_state = ParserState::DoubleQuoted; return;
    case '\'': m_state = ParserState::SingleQuoted; return;
    case '\\': m_state = ParserState::Escaped; return;
    case '(':
    case ')':
    case '\n':
        if (m_state == ParserState::AfterComma) throw std::runtime_error(INVALID_SYNTAX);
        if (m_state == ParserState::Word) {
            if (ch == '(' && !m_stack.empty() && !m_stack.back().empty()) {
                if (m_sensitive_depth > 0) ++m_sensitive_depth;
                m_stack.emplace_back();
            }
            if (m_stack.empty()) throw std::runtime_error(INVALID_SYNTAX);
            addWord(pos);
            m_word.clear();
            m_state = ParserState::AfterBracket;
        }
        if ((ch == ')' || ch == '\n') && !m_stack.empty()) {
            if (m_execute) runLevel();
            m_word.clear();
            m_state = ParserState::Executed;
        }
        return;
    case ' ':
    case '\t':
    case ',':
        if (m_state == ParserState::AfterComma) {
            if (ch == ',' && m_word.empty()) throw std::runtime_error(INVALID_SYNTAX);
            m_state = ParserState::Gap;
            return;
        }
        if (m_state == ParserState::Word) {
            addWord(pos);
            m_word.clear();
        }
        m_state = ch == ',' && (m_state == ParserState::Word || m_state == ParserState::AfterBracket)
                      ? ParserState::AfterComma
                      : ParserState::Gap;
        return;
    default:
        m_word += ch;
        m_state = ParserState::Word;
    }
}

bool LineParser::run(std::string& result, const std::string& in, std::string* filtered_out)
{
    std::string line{in};
    if (line.empty() || line.back() != '\n') line += '\n';
    for (size_t pos = 0; pos < line.size(); ++pos) {
        const char ch{line[pos]};
        switch (m_state) {
        case ParserState::Gap:
        case ParserState::AfterComma:
        case ParserState::AfterBracket:
        case ParserState::Word:
            outerState(ch, pos);
            break;
        case ParserState::SingleQuoted:
            if (ch == '\'') {
                m_state = ParserState::Word;
            } else {
                m_word += ch;
            }
            break;
        case ParserState::DoubleQuoted:
            if (ch == '"') {
                m_state = ParserState::Word;
            } else if (ch == '\\') {
                m_state = ParserState::DoubleQuotedEscaped;
            } else {
                m_word += ch;
            }
            break;
        case ParserState::Escaped:
            m_word += ch;
            m_state = ParserState::Word;
            break;
        case ParserState::DoubleQuotedEscaped:
            if (ch != '"' && ch != '\\') m_word += '\\';
            m_word += ch;
            m_state = ParserState::DoubleQuoted;
            break;
        case ParserState::Executed:
        case ParserState::Query:
            if (ch == '[') {
                m_word.clear();
                m_state = ParserState::Query;
            } else if (m_state == ParserState::Query) {
                if (ch == ']') {
                    if (!m_word.empty() && m_execute) m_last = RunQuery(m_last, m_word);
                    m_state = ParserState::Executed;
                } else {
                    m_word += ch;
                }
            } else {
                closeLevel(pos);
                m_word = ResultText(m_last);
                if (!m_word.empty()) {
                    if (!m_stack.empty()) {
                        addWord(pos);
                    } else {
                        result = m_word;
                    }
                }
                m_word.clear();
                m_state = ParserState::Gap;
                outerState(ch, pos);
            }
            break;
        }
    }

    if (filtered_out) {
        if (m_state == ParserState::Executed) closeLevel(line.size());
        std::string text{in};
        for (auto it = m_hidden.rbegin(); it != m_hidden.rend(); ++it) {
            const size_t start{std::min(it->first, text.size())};
            const size_t end{std::min(it->second, text.size())};
            text.replace(start, end - start, HIDDEN_TEXT);
        }
        *filtered_out = std::move(text);
    }
    switch (m_state) {
    case ParserState::Executed: result = ResultText(m_last); return true;
    case ParserState::Gap:
    case ParserState::Word: return true;
    default: return false;
    }
}

} // namespace

bool RPCConsole::IsSensitiveCommand(const std::string& word)
{
    const QString text{QString::fromStdString(word)};
    for (const char* name : SENSITIVE_COMMANDS) {
        if (text.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

bool RPCConsole::ParseConsoleLine(interfaces::Node* node, std::string& result, const std::string& line, bool execute,
                                  std::string* filtered_out, const QString& wallet_name)
{
    LineParser parser{node, execute, wallet_name};
    return parser.run(result, line, filtered_out);
}
