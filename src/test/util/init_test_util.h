#ifndef QUENDAL_TEST_UTIL_INIT_TEST_UTIL_H
#define QUENDAL_TEST_UTIL_INIT_TEST_UTIL_H

#include <chainparamsbase.h>
#include <logging/logging.h>
#include <netbase.h>
#include <node/interface_ui.h>
#include <util/fs.h>

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

//! The help text cut into entries: option name (up to any "=") to the help
//! paragraph with its line wrapping undone.
inline std::map<std::string, std::string> HelpEntries(const std::string& help)
{
    std::map<std::string, std::string> entries;
    std::istringstream in{help};
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.rfind("  -", 0) == 0) {
            current = line.substr(2, line.find('=') == std::string::npos ? std::string::npos : line.find('=') - 2);
            entries[current];
        } else if (!current.empty() && line.rfind("       ", 0) == 0) {
            std::string& text = entries[current];
            text += (text.empty() ? "" : " ") + line.substr(7);
        } else if (line.empty()) {
            // Entries end at a blank line; headings stand alone.
        } else {
            current.clear();
        }
    }
    return entries;
}

//! Starts the process-wide logger writing to log only, without timestamps.
//! The logger starts once per process: call it in a death-test child, of the
//! threadsafe style where the log is read whole, since a forked child writes
//! out the lines this process kept from earlier tests first.
inline bool StartLoggingToFile(const fs::path& log)
{
    auto& logger = LoggerInstance();
    logger.m_file_path = log;
    logger.m_print_to_file = true;
    logger.m_print_to_console = false;
    logger.m_log_timestamps = false;
    return logger.StartLogging();
}

inline std::string ReadFileText(const fs::path& p)
{
    std::ifstream in{p};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

//! Collects the start-up errors and warnings reported while it lives.
class InitMessageCapture
{
public:
    InitMessageCapture()
        : m_slot{NodeUiSignals::ConnectThreadSafeMessageBox([this](const bilingual_str& message, unsigned int style) {
              (style == NodeUiSignals::STYLE_INIT_WARNING ? warnings : errors).push_back(message.source_text);
              return false;
          })}
    {
    }

    std::vector<std::string> errors;
    std::vector<std::string> warnings;

private:
    boost::signals2::scoped_connection m_slot;
};

//! Base of suites that run network start-up steps on a regression-test chain
//! and fresh connection-layer settings; host names never reach a resolver.
class OfflineNetworkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_saved_lookup = g_name_lookup;
        g_name_lookup = [](const std::string& host, bool) { return SystemResolve(host, /*allow_lookup=*/false); };
        SelectChainParams(ChainKind::REGTEST);
    }
    void TearDown() override
    {
        g_name_lookup = m_saved_lookup;
        g_allow_name_lookup = true;
        g_reachable_networks.Reset();
        ClearAllProxies();
    }

private:
    NameLookupFunction m_saved_lookup;
};

#endif // QUENDAL_TEST_UTIL_INIT_TEST_UTIL_H
