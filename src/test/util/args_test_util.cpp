#include <test/util/args_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <unistd.h>

namespace {
//! Whether this process is a re-executed death-test child; its parent runs the test.
bool InReexecutedDeathTestChild() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }
} // namespace

ScratchDirectory::ScratchDirectory(const std::string& name, InChild in_child)
    : m_owned{in_child == InChild::OWN || !InReexecutedDeathTestChild()}
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string leaf = "quendal_" + name + "_" + std::to_string(m_owned ? ::getpid() : ::getppid());
    if (info) leaf += std::string{"_"} + info->test_suite_name() + "_" + info->name();
    // Parameterised tests have a '/' in their names; one level keeps the removal whole.
    std::replace(leaf.begin(), leaf.end(), '/', '_');
    m_path = fs::temp_directory_path() / leaf;
    if (!m_owned) return;
    fs::remove_all(m_path);
    fs::create_directories(m_path);
}

ScratchDirectory::~ScratchDirectory()
{
    if (!m_owned) return;
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

fs::path ScratchDirectory::Write(const std::string& name, const std::string& content) const
{
    const fs::path p = m_path / name;
    fs::create_directories(p.parent_path());
    std::ofstream{p, std::ios::binary} << content;
    return p;
}
