// A node that loads the chain state of a data directory as start-up does and
// builds the crash-test chain on it, writing every few blocks, until it
// reaches the target height or is killed. The crash-recovery test runs it.
//
// Usage: crash_node <data directory> <target height> <blocks per write> <progress file>

#include <chainparams.h>
#include <consensus/validation.h>
#include <node/chainstate.h>
#include <test/util/crash_chain.h>
#include <test/util/restartable_node.h>
#include <util/fs.h>
#include <validation.h>

#include <cstdlib>
#include <exception>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

test::CrashProgress* MapProgress(const char* path)
{
    const int fd{open(path, O_RDWR)};
    if (fd < 0) return nullptr;
    void* map{mmap(nullptr, sizeof(test::CrashProgress), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)};
    close(fd);
    return map == MAP_FAILED ? nullptr : static_cast<test::CrashProgress*>(map);
}

/** 0 once the target is reached; otherwise the failed step. */
int BuildChain(test::RestartableNode& node, test::CrashProgress& progress, int target, int blocks_per_write)
{
    if (node.Load().first != node::ChainstateLoadStatus::Success) return 1;
    if (node.Verify().first != node::ChainstateLoadStatus::Success) return 2;
    BlockValidationState state;
    if (!node.State().ActivateBestChain(state)) return 3;
    const int loaded{node.Tip()->nHeight};
    progress.stored_height = loaded;
    progress.loaded_height = loaded;

    for (int height = loaded + 1; height <= target; ++height) {
        if (!node.Process(test::MineCrashChainBlock(node))) return 4;
        if (node.Tip()->nHeight != height) return 5;
        progress.stored_height = height;
        if (height % blocks_per_write == 0 || height == target) {
            ++progress.flushes_begun;
            if (!node.State().FlushStateToDisk(state, FlushStateMode::FORCE_FLUSH)) return 6;
            ++progress.flushes_done;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) return 64;
    test::CrashProgress* progress{MapProgress(argv[4])};
    if (!progress) return 65;
    try {
        test::RestartableNode node{CChainParams::ForRegtest({}), fs::PathFromUtf8(argv[1])};
        node.configure = test::ConfigureCrashChainNode;
        const int result{BuildChain(node, *progress, std::atoi(argv[2]), std::atoi(argv[3]))};
        if (result != 0) {
            progress->failed = result;
            std::_Exit(result);
        }
        progress->finished = 1;
        // Stay until the test kills the process, as it does at every other point.
        for (;;) pause();
    } catch (const std::exception&) {
        progress->failed = 99;
        std::_Exit(99);
    }
}
