/*
 * Describes RPC commands and runs them: an RPCHelpMan holds the argument and result descriptions
 * together with the body, and HandleRequest checks the parameters, runs the body and, with
 * -rpcdoccheck on, checks the answer against the documented results. The same descriptions produce
 * the help text: ToString fills Sections, a two-column table, from the RPCArg and RPCResult trees.
 * Constructors check descriptions when they are made, so many mistakes show up before a call is
 * served. While the body runs, m_req points to the request, and the argument readers depend on it.
 * The remaining functions build example lines and turn warnings, errors and object fields into
 * JSON.
 */
#include <rpc/util.h>

#include <arith_uint256.h>
#include <chain.h>
#include <common/args.h>
#include <common/system.h>
#include <pow.h>
#include <rpc/client.h>
#include <rpc/protocol.h>
#include <script/script_template.h>
#include <tinyformat/tinyformat.h>
#include <uint256.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <algorithm>
#include <map>
#include <set>
#include <source_location>

namespace {

// The default argument is evaluated at the call, so the error names the place that called this and
// not this function. It follows switches that have no default case.
[[noreturn]] void ThrowUnreachable(const std::source_location& loc = std::source_location::current())
{
    throw NonFatalCheckError("Unreachable code reached (non-fatal)", loc);
}

// Splits alias names at '|': "a|b" gives {"a", "b"}. The result has at least one element, as a
// text without '|' comes back whole, even when it is empty.
std::vector<std::string> SplitNames(const std::string& names)
{
    std::vector<std::string> out;
    size_t begin{0};
    while (true) {
        const size_t end{names.find('|', begin)};
        out.push_back(names.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) return out;
        begin = end + 1;
    }
}

// The check functions answer true on success and otherwise a message or an object of messages, so
// the kind has to be tested before the value is read.
bool IsTrue(const UniValue& answer) { return answer.is_bool() && answer.as_bool(); }

// Asked on every call: the store's answer holds until the options change.
bool DocCheckEnabled()
{
    thread_local uint64_t t_generation{0};
    thread_local bool t_enabled{false};
    // Read before the option itself. If the options change between the two reads, the older number
    // is stored and the next call reads the option again; in the other order the change could be
    // missed.
    const uint64_t generation{g_option_store.Generation()};
    if (generation != t_generation) {
        t_enabled = g_option_store.BoolOptionOr("-rpcdoccheck", false);
        t_generation = generation;
    }
    return t_enabled;
}

// Nothing is returned for types that accept more than one kind of JSON value: an amount may be a
// number or a string, a range a number or an array. CheckJsonType then leaves the test to the
// command.
std::optional<UniValue::VType> ExpectedType(RPCArg::Type type)
{
    using Type = RPCArg::Type;
    switch (type) {
    case Type::STR:
    case Type::STR_HEX: return UniValue::VSTR;
    case Type::NUM: return UniValue::VNUM;
    case Type::AMOUNT:
    case Type::RANGE: return std::nullopt;
    case Type::BOOL: return UniValue::VBOOL;
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS: return UniValue::VOBJ;
    case Type::ARR: return UniValue::VARR;
    }
    ThrowUnreachable();
}

// Stricter than for arguments: a returned amount must be a number. Only ELLIPSIS and UNCHECKED
// accept every kind of value.
std::optional<UniValue::VType> ExpectedType(RPCResult::Type type)
{
    using Type = RPCResult::Type;
    switch (type) {
    case Type::ELLIPSIS:
    case Type::UNCHECKED: return std::nullopt;
    case Type::STR:
    case Type::STR_HEX: return UniValue::VSTR;
    case Type::NUM:
    case Type::AMOUNT:
    case Type::NUM_TIMESTAMP: return UniValue::VNUM;
    case Type::BOOL: return UniValue::VBOOL;
    case Type::JSON_NULL: return UniValue::VNULL;
    case Type::OBJ:
    case Type::OBJ_USER_KEYS: return UniValue::VOBJ;
    case Type::ARR:
    case Type::ARR_FIXED_SIZE: return UniValue::VARR;
    }
    ThrowUnreachable();
}

bool IsStringArg(RPCArg::Type type) { return type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX; }

// What directly encloses the item being printed. Members of an object get their key, array
// elements do not, and the outermost result has no trailing comma.
enum class OuterType { ARR, OBJ, TOP };

struct Section {
    std::string m_left;
    std::string m_right;
};

// Two columns: left texts padded to the widest of them plus four.
struct Sections {
    std::vector<Section> m_sections;
    size_t m_max_pad{0};

    // Left texts with an empty right text count towards the width too, so a long bracket line can
    // widen the whole table.
    void AddSection(std::string left, std::string right)
    {
        m_max_pad = std::max(m_max_pad, left.size());
        m_sections.push_back({std::move(left), std::move(right)});
    }

    void PushArg(const RPCArg& arg, size_t indent = 5, OuterType outer = OuterType::TOP);
    std::string ToString() const;
};

// Adds the lines for one argument and, for objects and arrays, calls itself for the members with
// two more spaces of indent. For the "txids" array of gettxoutproof this gives the lines [ then
// "txid", then ... and finally ], with the description beside "txid".
void Sections::PushArg(const RPCArg& arg, size_t indent, OuterType outer)
{
    const std::string ind(indent, ' ');
    const std::string ind_next(indent + 2, ' ');
    const bool push_name{outer == OuterType::OBJ};
    const bool is_top{outer == OuterType::TOP};
    using Type = RPCArg::Type;
    switch (arg.m_type) {
    case Type::STR_HEX:
    case Type::STR:
    case Type::NUM:
    case Type::AMOUNT:
    case Type::RANGE:
    case Type::BOOL:
    case Type::OBJ_NAMED_PARAMS: {
        // A simple top-level argument is already covered by its numbered line in
        // RPCHelpMan::ToString. Named options stop here as well, since their members get a table
        // of their own.
        if (is_top) return;
        std::string left{ind};
        // The first type text replaces the value shown after the key; HelpDescription uses the
        // second one for the type in brackets.
        if (!arg.m_opts.type_texts.empty() && push_name) {
            left += "\"" + arg.GetName() + "\": " + arg.m_opts.type_texts.at(0);
        } else {
            left += push_name ? arg.ToStringObj(false) : arg.ToString(false);
        }
        AddSection(left + ",", arg.HelpDescription(push_name));
        return;
    }
    case Type::OBJ:
    case Type::OBJ_USER_KEYS:
    case Type::ARR: {
        const bool is_arr{arg.m_type == Type::ARR};
        const std::string right{is_top ? "" : arg.HelpDescription(push_name)};
        AddSection(ind + (push_name ? "\"" + arg.GetName() + "\": " : "") + (is_arr ? "[" : "{"), right);
        for (const RPCArg& inner : arg.m_inner) PushArg(inner, indent + 2, is_arr ? OuterType::ARR : OuterType::OBJ);
        // Arrays and objects with free keys may go on past the entries shown; a plain object has
        // just the documented members.
        if (arg.m_type != Type::OBJ) AddSection(ind_next + "...", "");
        AddSection(ind + (is_arr ? "]" : "}") + (is_top ? "" : ","), "");
        return;
    }
    }
    ThrowUnreachable();
}

std::string Sections::ToString() const
{
    std::string out;
    const size_t pad{m_max_pad + 4};
    for (const Section& s : m_sections) {
        // A line break in the left column would shift everything after it out of its column, so it
        // is refused.
        CHECK_NONFATAL(s.m_left.find('\n') == std::string::npos);
        if (s.m_right.empty()) {
            out += s.m_left + "\n";
            continue;
        }
        // AddSection keeps m_max_pad at least as wide as each left text, so the subtraction cannot
        // wrap and at least four spaces separate the columns.
        out += s.m_left + std::string(pad - s.m_left.size(), ' ');
        // Continuation lines start under the right column, leading spaces dropped.
        size_t begin{0};
        size_t next{s.m_right.find('\n')};
        // For the right text "one\n  two", the first pass writes "one", then begin moves past the
        // break and the two spaces to 6, and the second pass writes "two" under the right column.
        while (true) {
            out += s.m_right.substr(begin, next == std::string::npos ? std::string::npos : next - begin);
            if (next == std::string::npos) break;
            out += "\n" + std::string(pad, ' ');
            begin = s.m_right.find_first_not_of(' ', next + 1);
            // Nothing but spaces is left after the break, as when a text ends in a line break;
            // substr would throw on such a start.
            if (begin == std::string::npos) break;
            next = s.m_right.find('\n', begin + 1);
        }
        out += "\n";
    }
    return out;
}

// Adds the lines that show the shape of a result, recursing into members. Nested items end in a
// comma and the outermost one does not; the comma of a last member is taken off again once it is
// known to be last.
void ResultToSections(const RPCResult& result, Sections& sections, OuterType outer = OuterType::TOP,
                      size_t indent = 0)
{
    const std::string ind(indent, ' ');
    const std::string ind_next(indent + 2, ' ');
    const std::string sep{outer == OuterType::TOP ? "" : ","};
    const std::string key{outer == OuterType::OBJ ? "\"" + result.m_key + "\" : " : ""};
    const auto note{[&](const std::string& type) {
        return "(" + type + (result.m_optional ? ", optional" : "") + ")" +
               (result.m_description.empty() ? "" : " " + result.m_description);
    }};
    // Drops the separator of the last member or element.
    const auto drop_last_separator{[&] { sections.m_sections.back().m_left.pop_back(); }};
    using Type = RPCResult::Type;
    switch (result.m_type) {
    case Type::ELLIPSIS: sections.AddSection(ind + "..." + sep, result.m_description); return;
    case Type::JSON_NULL: sections.AddSection(ind + "null" + sep, note("json null")); return;
    case Type::STR: sections.AddSection(ind + key + "\"str\"" + sep, note("string")); return;
    case Type::STR_HEX: sections.AddSection(ind + key + "\"hex\"" + sep, note("string")); return;
    case Type::NUM:
    case Type::AMOUNT: sections.AddSection(ind + key + "n" + sep, note("numeric")); return;
    case Type::NUM_TIMESTAMP: sections.AddSection(ind + key + "xxx" + sep, note("numeric")); return;
    case Type::BOOL: sections.AddSection(ind + key + "true|false" + sep, note("boolean")); return;
    case Type::ARR:
    case Type::ARR_FIXED_SIZE: {
        sections.AddSection(ind + key + "[", note("json array"));
        // Without an element there would be no comma for drop_last_separator to remove, and it
        // would cut the opening bracket instead.
        CHECK_NONFATAL(!result.m_inner.empty());
        for (const RPCResult& inner : result.m_inner) ResultToSections(inner, sections, OuterType::ARR, indent + 2);
        // An open-ended array is closed with "...", unless its description already ends in an
        // ELLIPSIS. A fixed-size array shows its elements only, so the last one loses its comma.
        if (result.m_type == Type::ARR && result.m_inner.back().m_type != Type::ELLIPSIS) {
            sections.AddSection(ind_next + "...", "");
        } else {
            drop_last_separator();
        }
        sections.AddSection(ind + "]" + sep, "");
        return;
    }
    case Type::OBJ:
    case Type::OBJ_USER_KEYS: {
        // Handled apart because the code below reads the last member and removes its comma.
        if (result.m_inner.empty()) {
            sections.AddSection(ind + key + "{}" + sep, note("empty JSON object"));
            return;
        }
        sections.AddSection(ind + key + "{", note("json object"));
        for (const RPCResult& inner : result.m_inner) ResultToSections(inner, sections, OuterType::OBJ, indent + 2);
        if (result.m_type == Type::OBJ_USER_KEYS && result.m_inner.back().m_type != Type::ELLIPSIS) {
            sections.AddSection(ind_next + "...", "");
        } else {
            drop_last_separator();
        }
        sections.AddSection(ind + "}" + sep, "");
        return;
    }
    // Has no printed form. RPCResults::HelpText skips such a result at the top level, so only one
    // nested inside another gets here, and that is an error in the description.
    case Type::UNCHECKED: break;
    }
    ThrowUnreachable();
}

// Help reads type_texts as a pair; any other size fails every help page
// and the whole listing, so it is refused when the description is made.
void CheckTypeTexts(const RPCArg& arg)
{
    CHECK_NONFATAL(arg.m_opts.type_texts.empty() || arg.m_opts.type_texts.size() == 2);
    for (const RPCArg& inner : arg.m_inner) CheckTypeTexts(inner);
}

} // namespace

// The two constructors divide the types between them: this one refuses arrays and objects, the
// next one accepts nothing else. An array or object therefore cannot be described without passing
// its list of members.
RPCArg::RPCArg(std::string names, Type type, Fallback fallback, std::string description, RPCArgOptions opts)
    : m_names{std::move(names)}, m_type{type}, m_fallback{std::move(fallback)},
      m_description{std::move(description)}, m_opts{std::move(opts)}
{
    CHECK_NONFATAL(type != Type::ARR && type != Type::OBJ && type != Type::OBJ_NAMED_PARAMS &&
                   type != Type::OBJ_USER_KEYS);
}

RPCArg::RPCArg(std::string names, Type type, Fallback fallback, std::string description, std::vector<RPCArg> inner,
               RPCArgOptions opts)
    : m_names{std::move(names)}, m_type{type}, m_inner{std::move(inner)}, m_fallback{std::move(fallback)},
      m_description{std::move(description)}, m_opts{std::move(opts)}
{
    CHECK_NONFATAL(type == Type::ARR || type == Type::OBJ || type == Type::OBJ_NAMED_PARAMS ||
                   type == Type::OBJ_USER_KEYS);
}

// For arguments with a single name; one with aliases throws, because no name could be called the
// name. FirstName is the form that accepts aliases and gives "a" for "a|b".
std::string RPCArg::GetName() const
{
    CHECK_NONFATAL(std::string::npos == m_names.find('|'));
    return m_names;
}

std::string RPCArg::FirstName() const { return m_names.substr(0, m_names.find('|')); }

// An argument with a default, or with a text describing its default, counts as omittable as well;
// only an explicit REQUIRED does not.
bool RPCArg::MayBeOmitted() const
{
    const auto* optional{std::get_if<Optional>(&m_fallback)};
    return !optional || *optional != Optional::REQUIRED;
}

// Returns true, or a text that says what is wrong, which HandleRequest collects. Only the outer
// kind is tested: the elements of an array and the members of an object are left to the command.
UniValue RPCArg::CheckJsonType(const UniValue& value) const
{
    if (m_opts.no_type_check) return true;
    // A null stands for an omitted argument, which lets a caller skip one and still give a later
    // one. For a required argument it falls through to the comparison of kinds.
    if (MayBeOmitted() && value.is_null()) return true;
    const auto expected{ExpectedType(m_type)};
    if (!expected) return true;
    if (value.kind() != *expected) {
        return strprintf("JSON value of type %s is not of expected type %s", UniValueTypeName(value.kind()),
                         UniValueTypeName(*expected));
    }
    return true;
}

// The form of the argument in a synopsis (oneline) or in the argument table. Strings appear as
// their quoted name and numbers as the bare name, while members of an object go through
// ToStringObj to show key and type.
std::string RPCArg::ToString(bool oneline) const
{
    if (oneline && !m_opts.oneline_description.empty()) {
        // Quotes around the short form would tell users to pass a string where another type is
        // expected. The mistake is raised only when -rpcdoccheck is on; otherwise the text is
        // shown as it is.
        if (m_opts.oneline_description[0] == '"' && !IsStringArg(m_type) && DocCheckEnabled()) {
            throw std::runtime_error{FormatInternalBugReport(
                "non-string RPC arg \"" + m_names + "\" quotes oneline_description:\n" + m_opts.oneline_description,
                std::source_location::current())};
        }
        return m_opts.oneline_description;
    }
    const auto join_members{[&] {
        std::string out;
        for (const RPCArg& inner : m_inner) {
            if (!out.empty()) out += ",";
            out += inner.ToStringObj(oneline);
        }
        return out;
    }};
    switch (m_type) {
    case Type::STR_HEX:
    case Type::STR: return "\"" + FirstName() + "\"";
    case Type::NUM:
    case Type::RANGE:
    case Type::AMOUNT:
    case Type::BOOL: return FirstName();
    case Type::OBJ: return "{" + join_members() + "}";
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS: return "{" + join_members() + ",...}";
    case Type::ARR: {
        std::string out;
        for (const RPCArg& inner : m_inner) out += inner.ToString(oneline) + ",";
        return "[" + out + "...]";
    }
    }
    ThrowUnreachable();
}

// The form of an object member: the key already gives the name, so the value shows the type, as in
// "desc": "str" or, on one line, "desc":"str". A member that is itself an object has no such form
// and ends in the throw below; in a synopsis, a oneline_description on the enclosing argument
// avoids this.
std::string RPCArg::ToStringObj(bool oneline) const
{
    std::string out{"\"" + FirstName() + (oneline ? "\":" : "\": ")};
    switch (m_type) {
    case Type::STR: return out + "\"str\"";
    case Type::STR_HEX: return out + "\"hex\"";
    case Type::NUM: return out + "n";
    case Type::RANGE: return out + "n or [n,n]";
    case Type::AMOUNT: return out + "amount";
    case Type::BOOL: return out + "bool";
    case Type::ARR: {
        out += "[";
        for (const RPCArg& inner : m_inner) out += inner.ToString(oneline) + ",";
        return out + "...]";
    }
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS: break;
    }
    ThrowUnreachable();
}

// Builds the bracketed summary and the description, for example "(numeric or array, optional,
// default=1000) The range ..." for a range with a default of 1000, or "(string, required) ..." for
// a required string.
std::string RPCArg::HelpDescription(bool is_named) const
{
    std::string out{"("};
    if (!m_opts.type_texts.empty()) {
        out += m_opts.type_texts.at(1);
    } else {
        switch (m_type) {
        case Type::STR_HEX:
        case Type::STR: out += "string"; break;
        case Type::NUM: out += "numeric"; break;
        case Type::AMOUNT: out += "numeric or string"; break;
        case Type::RANGE: out += "numeric or array"; break;
        case Type::BOOL: out += "boolean"; break;
        case Type::OBJ:
        case Type::OBJ_NAMED_PARAMS:
        case Type::OBJ_USER_KEYS: out += "json object"; break;
        case Type::ARR: out += "json array"; break;
        }
    }
    // The order matters: std::get<Optional> throws when the fallback holds something else, so the
    // two kinds of default have to be ruled out first.
    if (const auto* text{std::get_if<DefaultText>(&m_fallback)}) {
        out += ", optional, default=" + text->text;
    } else if (const auto* def{std::get_if<Default>(&m_fallback)}) {
        out += ", optional, default=" + def->value.serialize();
    } else if (std::get<Optional>(m_fallback) == Optional::REQUIRED) {
        out += ", required";
    } else if (is_named) {
        out += ", optional";
    }
    out += ")";
    if (m_type == Type::OBJ_NAMED_PARAMS) out += " Options object that can be used to pass named arguments, listed below.";
    if (!m_description.empty()) out += " " + m_description;
    return out;
}

// For a command with several result forms; the condition ends up in the "Result (...)" heading. It
// must not be empty, because an empty one is how HelpText recognizes a result without a condition.
RPCResult::RPCResult(std::string cond, Type type, std::string key, bool optional, std::string description,
                     std::vector<RPCResult> inner)
    : m_type{type}, m_key{std::move(key)}, m_inner{std::move(inner)}, m_optional{optional}, m_no_type_check{false},
      m_description{std::move(description)}, m_cond{std::move(cond)}
{
    CHECK_NONFATAL(!m_cond.empty());
    CheckInnerDoc();
}

RPCResult::RPCResult(Type type, std::string key, bool optional, std::string description, std::vector<RPCResult> inner,
                     bool no_type_check)
    : m_type{type}, m_key{std::move(key)}, m_inner{std::move(inner)}, m_optional{optional},
      m_no_type_check{no_type_check}, m_description{std::move(description)}
{
    CheckInnerDoc();
}

// Arrays and objects with free keys need an element description, and simple types must not have
// one. An ARR without members gives true != true and fails, as does a STR with members, which
// gives false != false.
void RPCResult::CheckInnerDoc() const
{
    if (m_type == Type::OBJ) return; // with or without members
    const bool inner_needed{m_type == Type::ARR || m_type == Type::ARR_FIXED_SIZE || m_type == Type::OBJ_USER_KEYS};
    CHECK_NONFATAL(inner_needed != m_inner.empty());
}

// Compares a returned value with its description. The answer is true, a text for a wrong kind, or
// an object that maps each offending index or key to its own answer, nested as deep as the value
// is.
UniValue RPCResult::CheckReturned(const UniValue& value) const
{
    if (m_no_type_check) return true;
    const auto expected{ExpectedType(m_type)};
    if (!expected) return true;
    if (value.kind() != *expected) {
        return strprintf("returned type is %s, but declared as %s in doc", UniValueTypeName(value.kind()),
                         UniValueTypeName(*expected));
    }
    UniValue errors{UniValue::VOBJ};
    if (value.is_array()) {
        const auto& elements{value.element_values()};
        for (size_t i = 0; i < elements.size(); ++i) {
            // The last description covers all further elements: with two descriptions and five
            // elements, elements 1 to 4 are checked against the second. CheckInnerDoc guarantees
            // at least one description, without which size() - 1 would wrap around.
            const RPCResult& doc{m_inner.at(std::min(i, m_inner.size() - 1))};
            UniValue answer{doc.CheckReturned(elements[i])};
            if (!IsTrue(answer)) errors.append_member(strprintf("%d", i), std::move(answer));
        }
    } else if (value.is_object()) {
        // A leading ELLIPSIS declares that the members are described elsewhere, so none of them is
        // checked.
        if (!m_inner.empty() && m_inner.front().m_type == Type::ELLIPSIS) return true;
        const auto& keys{value.member_names()};
        const auto& values{value.element_values()};
        // The keys are data here and not names to compare, so only the values are checked, each
        // against the first member description.
        if (m_type == Type::OBJ_USER_KEYS) {
            for (size_t i = 0; i < keys.size(); ++i) {
                UniValue answer{m_inner.front().CheckReturned(values[i])};
                if (!IsTrue(answer)) errors.append_member(keys[i], std::move(answer));
            }
        } else {
            // Checked in both directions: first keys returned but not documented, then documented
            // keys that are missing or hold the wrong value. Copying the returned keys into a set
            // makes a repeated key count once.
            std::set<std::string> documented;
            for (const RPCResult& doc : m_inner) documented.insert(doc.m_key);
            for (const std::string& key : std::set<std::string>(keys.begin(), keys.end())) {
                if (!documented.contains(key)) errors.append_member(key, "key returned that was not in doc");
            }
            for (const RPCResult& doc : m_inner) {
                size_t index;
                if (!value.find_key(doc.m_key, index)) {
                    if (!doc.m_optional) errors.append_member(doc.m_key, "key missing, despite not being optional in doc");
                    continue;
                }
                UniValue answer{doc.CheckReturned(values[index])};
                if (!IsTrue(answer)) errors.append_member(doc.m_key, std::move(answer));
            }
        }
    }
    if (errors.empty()) return true;
    return errors;
}

std::string RPCResults::HelpText() const
{
    std::string out;
    for (const RPCResult& alternative : m_alternatives) {
        // Such a result is left out of the help altogether, heading included.
        if (alternative.m_type == RPCResult::Type::UNCHECKED) continue;
        out += alternative.m_cond.empty() ? "\nResult:\n" : "\nResult (" + alternative.m_cond + "):\n";
        Sections sections;
        ResultToSections(alternative, sections);
        out += sections.ToString();
    }
    return out;
}

std::string RPCExamples::HelpText() const { return m_text.empty() ? "" : "\nExamples:\n" + m_text; }

// Checks the description as a whole: each name must be unique among the parameters, aliases and
// named options included, and a default must have a JSON kind that fits its type. A violation
// throws, so a command with a bad description cannot be constructed.
RPCHelpMan::RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
                       RPCExamples examples, RPCMethodImpl body)
    : m_name{std::move(name)}, m_body{std::move(body)}, m_description{std::move(description)},
      m_args{std::move(args)}, m_results{std::move(results)}, m_examples{std::move(examples)}
{
    // Bits, so that one name can be both positional and named. A positional "x" and an option "x"
    // marked also_positional combine to 1 | 2 = 3 and pass; without the mark the option fails the
    // first check on it.
    enum ParamType { POSITIONAL = 1, NAMED = 2, NAMED_ONLY = 4 };
    std::map<std::string, int> param_names;
    for (const RPCArg& arg : m_args) {
        CheckTypeTexts(arg);
        for (const std::string& name : SplitNames(arg.m_names)) {
            int& param_type{param_names[name]};
            CHECK_NONFATAL(!(param_type & POSITIONAL));
            CHECK_NONFATAL(!(param_type & NAMED_ONLY));
            param_type |= POSITIONAL;
        }
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const RPCArg& inner : arg.m_inner) {
                for (const std::string& inner_name : SplitNames(inner.m_names)) {
                    int& param_type{param_names[inner_name]};
                    CHECK_NONFATAL(!(param_type & POSITIONAL) || inner.m_opts.also_positional);
                    CHECK_NONFATAL(!(param_type & NAMED));
                    CHECK_NONFATAL(!(param_type & NAMED_ONLY));
                    param_type |= inner.m_opts.also_positional ? NAMED : NAMED_ONLY;
                }
            }
        }
        if (const auto* def{std::get_if<RPCArg::Default>(&arg.m_fallback)}) {
            const RPCArg::Type type{arg.m_type};
            // Amounts may default to a string or a number, but a range only to a number. A null
            // default is accepted for every type.
            switch (def->value.kind()) {
            case UniValue::VNULL: break;
            case UniValue::VOBJ: CHECK_NONFATAL(type == RPCArg::Type::OBJ); break;
            case UniValue::VARR: CHECK_NONFATAL(type == RPCArg::Type::ARR); break;
            case UniValue::VSTR:
                CHECK_NONFATAL(type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX || type == RPCArg::Type::AMOUNT);
                break;
            case UniValue::VNUM:
                CHECK_NONFATAL(type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT || type == RPCArg::Type::RANGE);
                break;
            case UniValue::VBOOL: CHECK_NONFATAL(type == RPCArg::Type::BOOL); break;
            }
        }
    }
}

// Serves a request from start to end: argument map or help if asked for, then the number and types
// of parameters, then the body, then the optional check of its answer. The body can rely on the
// number of parameters and on their outer kinds, apart from arguments with no_type_check and types
// that accept several kinds.
UniValue RPCHelpMan::HandleRequest(const JSONRPCRequest& request) const
{
    if (request.mode == JSONRPCRequest::ARG_MAP) return ArgumentMap();

    // The position after the last required argument and not the number of required ones. With
    // required, optional, required it becomes 3, so the middle one has to be sent too, as null if
    // need be.
    size_t required{0};
    for (size_t i = 0; i < m_args.size(); ++i) {
        if (!m_args[i].MayBeOmitted()) required = i + 1;
    }
    const size_t given{request.params.element_count()};
    // A wrong number of parameters is answered in the same way as a request for help, by throwing
    // the full help text.
    if (request.mode == JSONRPCRequest::HELP || given < required || given > m_args.size()) {
        throw HelpResult{ToString()};
    }

    // All mismatches are gathered before throwing, so a caller sees every wrong argument at once.
    // Positions in the message count from 1.
    UniValue wrong{UniValue::VOBJ};
    for (size_t i = 0; i < m_args.size(); ++i) {
        UniValue answer{m_args[i].CheckJsonType(request.params.at_index(i))};
        if (!IsTrue(answer)) wrong.append_member(strprintf("Position %s (%s)", i + 1, m_args[i].m_names), answer);
    }
    if (!wrong.empty()) throw MakeRPCErrorObject(RPC_TYPE_ERROR, strprintf("Wrong type passed:\n%s", wrong.serialize(4)));

    // One description serves one call at a time, because the argument readers find the request
    // through the member m_req. A second call on the same object before the first has ended fails
    // here instead of mixing up the two requests.
    CHECK_NONFATAL(m_req == nullptr);
    CHECK_NONFATAL(m_body);
    UniValue result;
    {
        // Cleared on every way out, so the description stays usable.
        struct Reset {
            const JSONRPCRequest*& req;
            ~Reset() { req = nullptr; }
        } reset{m_req};
        m_req = &request;
        result = m_body(*this, request);
    }

    if (DocCheckEnabled()) {
        UniValue answers{UniValue::VARR};
        // One matching alternative is enough, whichever it is; its condition text is not
        // evaluated. The answers of the others matter only when none matches.
        for (const RPCResult& alternative : m_results.m_alternatives) {
            UniValue answer{alternative.CheckReturned(result)};
            if (IsTrue(answer)) return result;
            answers.append(std::move(answer));
        }
        std::string explanation;
        if (answers.empty()) {
            // With the check on, a command without any documented result fails here, whatever it
            // returned.
            explanation = "no possible results defined";
        } else if (answers.element_count() == 1) {
            explanation = answers.at_index(0).serialize(4);
        } else {
            explanation = answers.serialize(4);
        }
        throw std::runtime_error{FormatInternalBugReport(
            strprintf("RPC call \"%s\" returned incorrect type:\n%s", m_name, explanation),
            std::source_location::current())};
    }
    return result;
}

// The common step behind ArgValue and OptionalArg: the value sent, else the default, else null.
// The pointer leads into the request or into this description, so it must not be kept beyond the
// call. It works only while the body runs, as m_req is null otherwise.
const UniValue* RPCHelpMan::DetailMaybeArg(bool check_required, size_t i) const
{
    const auto& params{m_args};
    CHECK_NONFATAL(i < params.size());
    const JSONRPCRequest* req{m_req};
    CHECK_NONFATAL(req);
    const RPCArg& param{params[i]};
    // ArgValue promises a value, so it may be used only on arguments that are required or have a
    // Default. Using it on a merely omittable one is a programming error and fails even when the
    // caller did send a value.
    if (check_required) {
        const auto* optional{std::get_if<RPCArg::Optional>(&param.m_fallback)};
        const bool required{optional && *optional == RPCArg::Optional::REQUIRED};
        CHECK_NONFATAL(required || std::holds_alternative<RPCArg::Default>(param.m_fallback));
    }
    const UniValue& value{req->params.at_index(i)};
    if (!value.is_null()) return &value;
    if (const auto* def{std::get_if<RPCArg::Default>(&param.m_fallback)}) return &def->value;
    return nullptr;
}

namespace {
// A required argument can still be null when its type check is switched off; this turns that into
// an error instead of a null dereference.
const UniValue& RequiredArg(const UniValue* maybe_arg) { return *CHECK_NONFATAL(maybe_arg); }
} // namespace

// The ArgValue forms differ only in the conversion at the end. This one returns a reference into
// the request or the default, without converting, for arguments the body takes apart itself.
template <>
const UniValue& RPCHelpMan::ArgValue<const UniValue&>(size_t i) const
{
    return RequiredArg(DetailMaybeArg(true, i));
}
template <>
bool RPCHelpMan::ArgValue<bool>(size_t i) const
{
    return RequiredArg(DetailMaybeArg(true, i)).as_bool();
}
template <>
int RPCHelpMan::ArgValue<int>(size_t i) const
{
    return RequiredArg(DetailMaybeArg(true, i)).AsInteger<int32_t>();
}
template <>
uint32_t RPCHelpMan::ArgValue<uint32_t>(size_t i) const
{
    return RequiredArg(DetailMaybeArg(true, i)).AsInteger<uint32_t>();
}
template <>
uint64_t RPCHelpMan::ArgValue<uint64_t>(size_t i) const
{
    return RequiredArg(DetailMaybeArg(true, i)).AsInteger<uint64_t>();
}
template <>
std::string_view RPCHelpMan::ArgValue<std::string_view>(size_t i) const
{
    return RequiredArg(DetailMaybeArg(true, i)).get_str();
}

// The OptionalArg forms are empty only when the argument was omitted and has no Default; with a
// Default they return that value.
template <>
std::optional<double> RPCHelpMan::OptionalArg<double>(size_t i) const
{
    const UniValue* value{DetailMaybeArg(false, i)};
    return value ? std::optional{value->as_real()} : std::nullopt;
}
template <>
std::optional<std::string_view> RPCHelpMan::OptionalArg<std::string_view>(size_t i) const
{
    const UniValue* value{DetailMaybeArg(false, i)};
    return value ? std::optional<std::string_view>{value->get_str()} : std::nullopt;
}
template <>
std::optional<int64_t> RPCHelpMan::OptionalArg<int64_t>(size_t i) const
{
    const UniValue* value{DetailMaybeArg(false, i)};
    return value ? std::optional{value->AsInteger<int64_t>()} : std::nullopt;
}
template <>
std::optional<bool> RPCHelpMan::OptionalArg<bool>(size_t i) const
{
    const UniValue* value{DetailMaybeArg(false, i)};
    return value ? std::optional{value->as_bool()} : std::nullopt;
}

// Finds a parameter by its name. GetName throws on aliases, so this works only when neither the
// parameter sought nor any before it has them; an unknown name fails the check.
size_t RPCHelpMan::GetParamIndex(std::string_view name) const
{
    const auto it{std::find_if(m_args.begin(), m_args.end(), [&](const RPCArg& arg) { return arg.GetName() == name; })};
    CHECK_NONFATAL(it != m_args.end());
    return static_cast<size_t>(std::distance(m_args.begin(), it));
}

// Builds the help page: synopsis, description, argument tables, results and examples. Nothing is
// cached, so each request for help builds it anew.
std::string RPCHelpMan::ToString() const
{
    std::string out{m_name};
    // Brackets open where omittable arguments begin and close where they end: a required a
    // followed by omittable strings b and c gives name "a" ( "b" "c" ).
    bool was_optional{false};
    for (const RPCArg& arg : m_args) {
        // Ends the list instead of skipping one entry, so whatever follows a hidden argument is
        // left out of the help as well. HandleRequest still accepts all of them.
        if (arg.m_opts.hidden) break;
        const bool optional{arg.MayBeOmitted()};
        out += " ";
        if (optional && !was_optional) out += "( ";
        if (!optional && was_optional) out += ") ";
        was_optional = optional;
        out += arg.ToString(true);
    }
    if (was_optional) out += " )";

    CHECK_NONFATAL(!m_description.starts_with('\n'));
    static constexpr std::string_view SPACE{" \f\n\r\t\v"};
    const size_t first{m_description.find_first_not_of(SPACE)};
    // A description of nothing but white space has no first character to start from, so it becomes
    // an empty text.
    const std::string trimmed{first == std::string::npos
                                  ? std::string{}
                                  : m_description.substr(first, m_description.find_last_not_of(SPACE) - first + 1)};
    out += "\n\n" + trimmed + "\n";

    // Two tables, each padded to its own widest entry, so that long option names do not push the
    // positional arguments apart.
    Sections positional;
    Sections named_only;
    for (size_t i = 0; i < m_args.size(); ++i) {
        const RPCArg& arg{m_args[i]};
        if (arg.m_opts.hidden) break;
        positional.AddSection(strprintf("%d. %s", i + 1, arg.FirstName()), arg.HelpDescription(true));
        positional.PushArg(arg);
        if (arg.m_type != RPCArg::Type::OBJ_NAMED_PARAMS) continue;
        for (const RPCArg& inner : arg.m_inner) {
            named_only.AddSection(inner.FirstName(), inner.HelpDescription(true));
            named_only.PushArg(inner);
        }
    }
    if (!positional.m_sections.empty()) out += "\nArguments:\n";
    out += positional.ToString();
    if (!named_only.m_sections.empty()) out += "\nNamed Arguments:\n";
    out += named_only.ToString();
    return out + m_results.HelpText() + m_examples.HelpText();
}

// One row per name, holding method, position, name and whether the argument is a string, such as
// ["verifymessage", 0, "address", true]. Aliases share a position, and members of a named-options
// object carry the position of that object.
UniValue RPCHelpMan::ArgumentMap() const
{
    UniValue rows{UniValue::VARR};
    const auto push{[&](size_t i, const std::string& name, RPCArg::Type type) {
        UniValue row{UniValue::VARR};
        row.append(m_name);
        row.append(static_cast<uint64_t>(i));
        row.append(name);
        row.append(IsStringArg(type));
        rows.append(std::move(row));
    }};
    for (size_t i = 0; i < m_args.size(); ++i) {
        const RPCArg& arg{m_args[i]};
        for (const std::string& name : SplitNames(arg.m_names)) {
            push(i, name, arg.m_type);
            if (arg.m_type != RPCArg::Type::OBJ_NAMED_PARAMS) continue;
            for (const RPCArg& inner : arg.m_inner) {
                for (const std::string& inner_name : SplitNames(inner.m_names)) push(i, inner_name, inner.m_type);
            }
        }
    }
    return rows;
}

// Aliases stay joined by '|' here, unlike in ArgumentMap. The flag is true for members of a
// named-options object, which are listed before the object itself.
std::vector<std::pair<std::string, bool>> RPCHelpMan::ArgNamesForTable() const
{
    std::vector<std::pair<std::string, bool>> names;
    for (const RPCArg& arg : m_args) {
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const RPCArg& inner : arg.m_inner) names.emplace_back(inner.m_names, true);
        }
        names.emplace_back(arg.m_names, false);
    }
    return names;
}

namespace {
// Every example line shows this client call; the port is main's.
constexpr std::string_view CURL_BEGIN{
    R"(> curl --user myusername --data-binary '{"jsonrpc": "2.0", "id": "curltest", "method": ")"};
// CURL_BEGIN stops right after the opening quote of the method name and this part starts with the
// brace that ends the JSON, so callers have to add the method, its closing quote and the params
// between them.
constexpr std::string_view CURL_END{R"(}' -H 'content-type: application/json' http://127.0.0.1:8337/)"};
} // namespace

std::string CliExampleLine(const std::string& method, const std::string& args)
{
    return "> quendal-cli " + method + " " + args + "\n";
}

std::string CliNamedExampleLine(const std::string& method, const std::vector<std::pair<std::string, UniValue>>& args)
{
    std::string out{"> quendal-cli -named " + method};
    for (const auto& [name, value] : args) {
        // Strings go in without JSON quotes, as a user would type them; other values are written
        // as JSON, so true becomes name=true.
        std::string text{value.is_str() ? value.get_str() : value.serialize()};
        // Anything a shell would read as more than plain text is quoted.
        const bool plain{std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::string_view{"_./:=@%+,-"}.find(c) != std::string_view::npos;
        })};
        // An empty value is quoted as well, to keep it visible in the example.
        if (!plain || text.empty()) text = QuoteForShell(text);
        out += " " + name + "=" + text;
    }
    return out + "\n";
}

std::string RpcCurlExampleLine(const std::string& method, const std::string& args)
{
    return std::string{CURL_BEGIN} + method + "\", \"params\": [" + args + "]" + std::string{CURL_END} + "\n";
}

// Turns command-line arguments into the inside of a JSON params array, so "\"abc\" 30" becomes
// "abc", 30 if the client converts the method's second argument to a number.
std::string JsonParamsOfCliArgs(const std::string& method, const std::string& args)
{
    // The client's own conversion, so that the curl line sends what the command line does.
    const auto words{SplitShellWords(args)};
    // Text that cannot be split into words, or that the client refuses to convert, is shown
    // unchanged, so a faulty example does not keep the help from being built.
    if (!words) return args;
    UniValue values;
    try {
        values = ConvertPositionalArguments(method, *words);
    } catch (const std::runtime_error&) {
        return args;
    }
    std::string params;
    for (const UniValue& value : values.element_values()) params += (params.empty() ? "" : ", ") + value.serialize();
    return params;
}

// Takes the arguments once, in command-line form, and derives the curl line from them, so that the
// two examples cannot drift apart.
RPCExamples ExamplesOf(const std::string& method, const std::string& args)
{
    return RPCExamples{CliExampleLine(method, args) + RpcCurlExampleLine(method, JsonParamsOfCliArgs(method, args))};
}

// Here params is a JSON object keyed by name, where RpcCurlExampleLine writes an array.
std::string RpcCurlNamedExampleLine(const std::string& method,
                                    const std::vector<std::pair<std::string, UniValue>>& args)
{
    UniValue params{UniValue::VOBJ};
    for (const auto& [name, value] : args) params.set_member(name, value);
    return std::string{CURL_BEGIN} + method + "\", \"params\": " + params.serialize() + std::string{CURL_END} + "\n";
}

std::string QuoteForShell(std::string_view text) { return ShellQuote(text); }

// Expects a block whose nBits encode a target allowed by pow_limit; if none can be derived, the
// check raises an internal error instead of returning a made-up target.
arith_uint256 GetTarget(const CBlockIndex& blockindex, const uint256& pow_limit)
{
    return *CHECK_NONFATAL(DeriveTarget(blockindex.nBits, pow_limit));
}

UniValue BilingualStringsToUniValue(const std::vector<bilingual_str>& messages)
{
    // Callers have to deal with the empty case first, as AddWarningsField does by leaving the
    // field out.
    CHECK_NONFATAL(!messages.empty());
    UniValue out{UniValue::VARR};
    for (const bilingual_str& message : messages) out.append(message.source_text);
    return out;
}

void AddWarningsField(const std::vector<bilingual_str>& warnings, UniValue& obj)
{
    if (warnings.empty()) return;
    obj.set_member("warnings", BilingualStringsToUniValue(warnings));
}

void AddWarningsArrayField(const UniValue& warnings, UniValue& obj)
{
    // Takes warnings already in JSON form. Any other kind of value, null included, and an empty
    // list leave obj without the field.
    if (!warnings.is_array() && !warnings.is_object()) return;
    if (warnings.empty()) return;
    obj.set_member("warnings", warnings);
}

// Checks the members of an object parameter, which RPCArg::CheckJsonType does not look into. The
// first problem found is thrown, in the order of the map's names.
void CheckObjectFieldTypes(const UniValue& obj, const std::map<std::string, ExpectedFieldType>& types, bool allow_null,
                           bool strict)
{
    for (const auto& [name, expected] : types) {
        const UniValue& value{obj.find_member(name)};
        // An absent member and an explicit null look the same here, so both count as missing
        // unless allow_null is set.
        if (!allow_null && value.is_null()) throw MakeRPCErrorObject(RPC_TYPE_ERROR, strprintf("Missing %s", name));
        // An entry without a kind accepts any value and only makes the name known to the strict
        // check below.
        if (expected.kind && value.kind() != *expected.kind && !(allow_null && value.is_null())) {
            throw MakeRPCErrorObject(RPC_TYPE_ERROR, strprintf("JSON value of type %s for field %s is not of expected type %s",
                                                               UniValueTypeName(value.kind()), name,
                                                               UniValueTypeName(*expected.kind)));
        }
    }
    if (!strict) return;
    for (const std::string& name : obj.member_names()) {
        if (!types.contains(name)) throw MakeRPCErrorObject(RPC_TYPE_ERROR, strprintf("Unexpected key %s", name));
    }
}

UniValue PSBTErrorToRPCError(common::PSBTError error)
{
    const auto code{[&] {
        switch (error) {
        case common::PSBTError::SIGHASH_NOT_MATCHING: return RPC_DESERIALIZATION_ERROR;
        case common::PSBTError::SIGNER_NO_PSBT_SUPPORT: return RPC_INVALID_PARAMETER;
        default: return RPC_VERIFY_ERROR;
        }
    }()};
    return MakeRPCErrorObject(code, common::PSBTErrorText(error).source_text);
}

// A non-empty message replaces the standard text, while the code still follows from the error
// alone.
UniValue TransactionErrorToRPCError(TxSubmitError error, const std::string& message)
{
    const auto code{[&] {
        switch (error) {
        case TxSubmitError::ALREADY_IN_UTXO_SET: return RPC_VERIFY_ALREADY_IN_UTXO_SET;
        case TxSubmitError::REJECTED_BY_MEMPOOL: return RPC_VERIFY_REJECTED;
        default: return RPC_VERIFY_ERROR;
        }
    }()};
    return MakeRPCErrorObject(code, message.empty() ? common::TransactionErrorText(error).source_text : message);
}

std::string ListOutputScriptTypes()
{
    std::string out;
    // Walks the enumerators by number, so it relies on NONSTANDARD and WITNESS_UNKNOWN being the
    // first and last and on no gaps between them. A type added outside that range would be missing
    // from the help.
    for (int kind = static_cast<int>(ScriptTemplate::NONSTANDARD); kind <= static_cast<int>(ScriptTemplate::WITNESS_UNKNOWN);
         ++kind) {
        if (!out.empty()) out += ", ";
        out += ScriptTemplateName(static_cast<ScriptTemplate>(kind));
    }
    return out;
}

// Shared by the descriptions of outputs in this and other commands. Only "address" is optional, as
// some scripts have no address form; the list of types is built from the enumeration so that it
// follows changes there.
std::vector<RPCResult> ScriptPubKeyResultDocs()
{
    return {
        {RPCResult::Type::STR, "asm", "Disassembly of the output script"},
        {RPCResult::Type::STR, "desc", "Inferred descriptor for the output"},
        {RPCResult::Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
        {RPCResult::Type::STR, "address", true, "The Quendal address (only if a well-defined address exists)"},
        {RPCResult::Type::STR, "type", "The type (one of: " + ListOutputScriptTypes() + ")"},
    };
}
