#ifndef QUENDAL_TEST_UTIL_CHAINSTATE_HARNESS_H
#define QUENDAL_TEST_UTIL_CHAINSTATE_HARNESS_H

#include <chainparams.h>
#include <test/util/args_test_util.h>
#include <test/util/block_files.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <memory>
#include <string>

namespace test {

/** A chain state manager on the regression-test network (unless other
 *  parameters are given) over a scratch data directory: real block files and
 *  a block-tree database on disk. Options may be adjusted before Start(). */
class ChainstateManagerHarness
{
public:
    explicit ChainstateManagerHarness(const std::string& name, std::unique_ptr<const CChainParams> params = nullptr);
    ~ChainstateManagerHarness();

    const CChainParams& Params() const { return *m_params; }
    fs::path DataDir() const { return m_dir.path(); }
    /** Options for a manager over this directory, before Start() fills them. */
    ChainstateManagerOptions Options();
    /** Builds the manager from opts. */
    ChainstateManager& Start(ChainstateManagerOptions opts);
    ChainstateManager& Start() { return Start(Options()); }
    ChainstateManager& Manager() { return *m_chainman; }

    RecordingNotifications notifications;
    util::SignalInterrupt interrupt;

private:
    ScratchDirectory m_dir;
    std::unique_ptr<const CChainParams> m_params;
    std::unique_ptr<ChainstateManager> m_chainman;
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_CHAINSTATE_HARNESS_H
