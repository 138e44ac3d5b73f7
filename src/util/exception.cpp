/*
 * Builds a readable report of an exception and delivers it. The text is composed once as several
 * lines, then sent out twice: joined into a single line for the log, and with its line breaks kept
 * for standard error.
 */
#include <util/exception.h>

#include <compat/module_path.h>
#include <logging/logging.h>
#include <tinyformat/tinyformat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace {
// The type name readable, as "std::runtime_error" rather than the ABI's mangled form.
std::string TypeName(const std::type_info& type)
{
    int status = 0;
    // The demangler returns a malloc'ed buffer, so std::free must release it.
    std::unique_ptr<char, void (*)(void*)> name{abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free};
    return status == 0 && name ? std::string{name.get()} : std::string{type.name()};
}
} // namespace

std::string DescribeException(const std::exception* pex, std::string_view thread_name)
{
    const std::string program = ModuleFileName();
    if (pex) {
        // Dereferencing a polymorphic pointer makes typeid yield the dynamic type, so a
        // std::runtime_error passed as std::exception is reported under its own name.
        return tinyformat::format("EXCEPTION: %s       \n%s       \n%s in %s       \n", TypeName(typeid(*pex)), pex->what(), program, thread_name);
    }
    return tinyformat::format("UNKNOWN EXCEPTION       \n%s in %s       \n", program, thread_name);
}

void PrintExceptionContinue(const std::exception* pex, std::string_view thread_name)
{
    const std::string message = DescribeException(pex, thread_name);
    // The log escapes line feeds inside a message: there the report is one line.
    std::string line;
    for (size_t begin{0}, end; begin < message.size(); begin = end + 1) {
        end = std::min(message.find('\n', begin), message.size());
        const std::string_view part{std::string_view{message}.substr(begin, end - begin)};
        line += line.empty() ? "" : "; ";
        // Trims the padding before each line feed. For a part of spaces only, npos + 1 wraps to 0
        // and leaves it empty.
        line += part.substr(0, part.find_last_not_of(' ') + 1);
    }
    LogWarning("************************ %s", line);
    const std::string report = tinyformat::format("\n\n************************\n%s\n", message);
    std::fwrite(report.data(), 1, report.size(), stderr);
}
