#ifndef QUENDAL_TEST_UTIL_WALLET_DB_TEST_UTIL_H
#define QUENDAL_TEST_UTIL_WALLET_DB_TEST_UTIL_H

#include <logging/logging.h>
#include <streams.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace test {

inline DataStream Stream(std::span<const uint8_t> bytes) { return DataStream{bytes}; }
inline DataStream Stream(const std::string& text) { return DataStream{std::as_bytes(std::span{text})}; }

inline std::vector<uint8_t> BytesOf(const DataStream& s)
{
    const auto* p{reinterpret_cast<const uint8_t*>(s.data())};
    return {p, p + s.size()};
}

//! Runs body in a child process whose log (without timestamps) goes to
//! log_file, with the walletdb category at trace level when trace is set;
//! returns what was logged. Each child starts the process-wide logger anew.
inline std::string LogOfChild(const fs::path& log_file, bool trace, const std::function<void()>& body)
{
    EXPECT_EXIT(
        {
            QDLog::Logger& logger{LoggerInstance()};
            logger.m_print_to_file = true;
            logger.m_log_timestamps = false;
            logger.m_file_path = log_file;
            if (!logger.StartLogging()) std::_Exit(3);
            if (trace) {
                logger.SwitchOnCategory("walletdb");
                logger.AssignCategoryLevel("walletdb", "trace");
            }
            body();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream in{log_file};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_WALLET_DB_TEST_UTIL_H
