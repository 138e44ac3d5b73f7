#include <test/util/crash_chain.h>

#include <chain.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <vector>

namespace test {

namespace {

constexpr int FAN_OUT{40};
constexpr int GATHER_DISTANCE{10};
constexpr CAmount FEE{1000};

CBlock ReadActiveBlock(RestartableNode& node, int height)
{
    CBlock block;
    MutexLockScope lock{cs_main};
    const CBlockIndex* entry{Assert(node.State().m_chain[height])};
    Assert(node.Manager().m_blockman.ReadBlock(block, *entry));
    return block;
}

} // namespace

std::shared_ptr<CBlock> MineCrashChainBlock(RestartableNode& node)
{
    const int height{node.Tip()->nHeight + 1};
    std::vector<CMutableTransaction> txs;
    CAmount fees{0};
    if (height > COINBASE_MATURITY) {
        const CTransactionRef coinbase{ReadActiveBlock(node, height - COINBASE_MATURITY).vtx.at(0)};
        CMutableTransaction fan;
        fan.version = 2;
        fan.vin.emplace_back(COutPoint{coinbase->GetHash(), 0}, CScript{});
        const CAmount each{(coinbase->vout[0].nValue - FEE) / FAN_OUT};
        for (int i = 0; i < FAN_OUT; ++i) fan.vout.emplace_back(each, CScript{} << OP_TRUE);
        fees += coinbase->vout[0].nValue - each * FAN_OUT;
        txs.push_back(fan);
    }
    if (height - GATHER_DISTANCE > COINBASE_MATURITY) {
        const CTransactionRef fan{ReadActiveBlock(node, height - GATHER_DISTANCE).vtx.at(1)};
        CMutableTransaction gather;
        gather.version = 2;
        CAmount total{0};
        for (uint32_t i = 0; i < fan->vout.size(); ++i) {
            gather.vin.emplace_back(COutPoint{fan->GetHash(), i}, CScript{});
            total += fan->vout[i].nValue;
        }
        gather.vout.emplace_back(total - FEE, CScript{} << OP_TRUE);
        fees += FEE;
        txs.push_back(gather);
    }
    return node.MineNext(txs, fees);
}

void ConfigureCrashChainNode(ChainstateManagerOptions& options)
{
    options.coins_view_options.batch_write_bytes = CRASH_CHAIN_BATCH_BYTES;
    options.check_block_index = 0;
}

} // namespace test
