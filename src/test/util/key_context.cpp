#include <key.h>

#include <gtest/gtest.h>

namespace {

// Every test process gets the signing context that node start-up creates.
class KeyContextEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { InitKeyContext(); }
    void TearDown() override { ReleaseKeyContext(); }
};

[[maybe_unused]] ::testing::Environment* const g_key_context_env =
    ::testing::AddGlobalTestEnvironment(new KeyContextEnvironment);

} // namespace
