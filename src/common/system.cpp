#include <common/system.h>

#include <common/spawn.h>

#include <logging/logging.h>
#include <util/exception.h>
#include <util/time.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/** Whether text is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF). */
bool IsValidUtf8(std::string_view text)
{
    size_t i{0};
    while (i < text.size()) {
        const unsigned char c{static_cast<unsigned char>(text[i])};
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > text.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const unsigned char cc{static_cast<unsigned char>(text[i + k])};
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr uint32_t MIN_FOR_LENGTH[]{0, 0, 0x80, 0x800, 0x10000};
        if (cp < MIN_FOR_LENGTH[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

} // namespace

uint32_t LogicalProcessorCount()
{
    return std::thread::hardware_concurrency();
}

std::optional<uint64_t> GetTotalSystemMemory()
{
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return std::nullopt;
    return uint64_t{info.totalram} * info.mem_unit;
}

std::chrono::nanoseconds ProcessUptime()
{
    return SteadyNow() - ProcessStartTime();
}

bool StartWinsock()
{
    return true;
}

void SetupConsoleUtf8() {}

namespace {

//! The command started through the shell, as a notification command is
//! written for one, but holding none of the node's sockets or files; -1 when
//! it could not be started (logged).
pid_t SpawnShellCommand(const std::string& command)
{
    if (!IsValidUtf8(command)) throw std::range_error("bad conversion");
    try {
        return SpawnProcess({"/bin/sh", "-c", command});
    } catch (const std::runtime_error& e) {
        LogWarning("runCommand error: %s", e.what());
        return -1;
    }
}

//! Waits for the command started as pid (-1: not started) and logs a result
//! other than 0.
void FinishShellCommand(const std::string& command, pid_t pid)
{
    int result{-1};
    if (pid >= 0) {
        int status{0};
        pid_t done;
        while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (done == pid) result = status;
    }
    // Report the command's own exit status, as a shell user would see it.
    if (result != -1 && WIFEXITED(result)) result = WEXITSTATUS(result);
    if (result != 0) LogWarning("runCommand error: system(%s) returned %d", command, result);
}

} // namespace

void runCommand(const std::string& command)
{
    if (command.empty()) return;
    FinishShellCommand(command, SpawnShellCommand(command));
}

void StartWatchedCommand(const std::string& command, const std::function<void()>& exited)
{
    pid_t pid{-1};
    try {
        if (!command.empty()) {
            pid = SpawnShellCommand(command);
            // Not started: logged as a failed run.
            if (pid < 0) FinishShellCommand(command, pid);
        }
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "runCommand");
    }
    if (pid < 0) {
        exited();
        return;
    }
    const auto watch{[command, pid, exited] {
        FinishShellCommand(command, pid);
        exited();
    }};
    try {
        std::thread{watch}.detach();
    } catch (const std::system_error&) {
        // No thread to spare: waited for here, so that no child is left unreaped.
        watch();
    }
}

void RunCommandLogged(const std::string& command)
{
    try {
        runCommand(command);
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "runCommand");
    } catch (...) {
        PrintExceptionContinue(nullptr, "runCommand");
    }
}

void StartDetachedCommand(std::string command)
{
    std::thread{[command = std::move(command)] { RunCommandLogged(command); }}.detach();
}

std::string ShellQuote(std::string_view value)
{
    std::string quoted{"'"};
    for (const char c : value) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

util::Expected<std::vector<std::string>, std::string> SplitShellWords(std::string_view line)
{
    using Fail = util::Unexpected<std::string>;
    std::vector<std::string> words;
    std::optional<std::string> word;
    const auto append{[&](std::string_view text) { word = word.value_or("") + std::string{text}; }};
    for (size_t i = 0; i < line.size(); ++i) {
        const char c{line[i]};
        if (c == ' ' || c == '\t') {
            if (word) words.push_back(std::move(*word));
            word.reset();
        } else if (c == '\'') {
            const size_t end{line.find('\'', i + 1)};
            if (end == std::string_view::npos) return Fail{"unclosed single quote"};
            append(line.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '"') {
            std::string text;
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                const bool escape{line[i] == '\\' && i + 1 < line.size() &&
                                  std::string_view{"\"\\$`"}.find(line[i + 1]) != std::string_view::npos};
                if (escape) {
                    ++i;
                } else if (line[i] == '$' || line[i] == '`') {
                    return Fail{"expansion inside double quotes"};
                }
                text += line[i];
            }
            if (i >= line.size()) return Fail{"unclosed double quote"};
            append(text);
        } else if (c == '\\') {
            if (i + 1 >= line.size()) return Fail{"trailing backslash"};
            append(line.substr(++i, 1));
        } else if (c == '<' && !word && line.find('>', i) != std::string_view::npos) {
            const size_t end{line.find('>', i)};
            append(line.substr(i, end - i + 1));
            i = end;
        } else if (std::string_view{"|&;()<>$`*?["}.find(c) != std::string_view::npos ||
                   (!word && (c == '#' || c == '~'))) {
            return Fail{std::string{"unquoted "} + c};
        } else {
            append(line.substr(i, 1));
        }
    }
    if (word) words.push_back(std::move(*word));
    return words;
}

void FillCommandPlaceholder(std::string& command, std::string_view placeholder, std::string_view value)
{
    if (placeholder.empty()) return;
    const std::string quoted{ShellQuote(value)};
    std::string out;
    size_t pos{0};
    while (true) {
        const size_t found{command.find(placeholder, pos)};
        if (found == std::string::npos) break;
        out.append(command, pos, found - pos);
        out += quoted;
        pos = found + placeholder.size();
    }
    out.append(command, pos, std::string::npos);
    command = std::move(out);
}
