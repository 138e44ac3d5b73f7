#include <test/util/args_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <unistd.h>

ScratchDirectory::ScratchDirectory(const std::string& name)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string leaf = "quendal_" + name + "_" + std::to_string(::getpid());
    if (info) leaf += std::string{"_"} + info->test_suite_name() + "_" + info->name();
    // Parameterised tests have slashes in their names; keep one directory level.
    std::replace(leaf.begin(), leaf.end(), '/', '_');
    m_path = fs::temp_directory_path() / leaf;
    fs::remove_all(m_path);
    fs::create_directories(m_path);
}

ScratchDirectory::~ScratchDirectory()
{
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
