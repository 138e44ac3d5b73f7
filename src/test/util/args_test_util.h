#ifndef QUENDAL_TEST_UTIL_ARGS_TEST_UTIL_H
#define QUENDAL_TEST_UTIL_ARGS_TEST_UTIL_H

#include <common/args.h>

#include <string>
#include <vector>

//! Parses words as a command line after a program name; returns the
//! parser's error text, empty on success.
inline std::string ParseWords(ArgsManager& args, const std::vector<std::string>& words)
{
    std::vector<const char*> argv{"quendal"};
    for (const auto& w : words) argv.push_back(w.c_str());
    std::string error;
    if (!args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) return error.empty() ? "?" : error;
    return {};
}

//! A fresh directory under the system's temporary directory, removed again
//! on destruction.
class ScratchDirectory
{
public:
    //! What a death-test child of the threadsafe style, which runs the test
    //! again from its start in a new process, makes of the directory: one of
    //! its own, or the parent's, left as it is, so that the parent reads what
    //! the child wrote. The parent's only where it holds nothing open in the
    //! directory, since the child runs the test's set-up there again.
    enum class InChild { OWN, PARENTS };

    explicit ScratchDirectory(const std::string& name, InChild in_child = InChild::OWN);
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const fs::path& path() const { return m_path; }
    //! Writes content to the file name below the directory and returns its path.
    fs::path Write(const std::string& name, const std::string& content) const;

private:
    fs::path m_path;
    //! False for the parent's directory in a child: neither emptied nor removed here.
    bool m_owned;
};

#endif // QUENDAL_TEST_UTIL_ARGS_TEST_UTIL_H
