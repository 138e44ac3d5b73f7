// Per-block statistics from a block and its undo data: getblockstats.

#include <rpc/blockchain.h>
#include <rpc/blockchain_internal.h>

#include <chain.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <core_io.h>
#include <primitives/block.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <script/interpreter.h>
#include <serialize.h>
#include <tinyformat/tinyformat.h>
#include <undo.h>
#include <util/check.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// What an output costs the UTXO set beyond its own serialisation.
constexpr int64_t PER_UTXO_OVERHEAD{41};
// Also the starting value of mintxsize, so a minimum that still equals it after the loop means no
// size was recorded and is reported as 0.
constexpr int64_t MAX_BLOCK_SERIALIZED_SIZE{4'000'000};

// Counts the 8-byte amount and the length-prefixed script: a 22-byte script gives 8 + 1 + 22 = 31.
// ComputeBlockStats adds PER_UTXO_OVERHEAD on top, making 72.
int64_t TxOutSerializedSize(const CTxOut& out) { return static_cast<int64_t>(GetSerializeSize(out)); }

// Sorts the caller's vector in place, so its order is lost. An even count averages the two middle
// values with integer division: {4, 1} becomes {1, 4} and yields 5 / 2 = 2, while {7, 1, 4} yields
// 4.
template <typename T>
T CalculateTruncatedMedian(std::vector<T>& values)
{
    // A coinbase-only block or an unselected median arrives here empty. Without this return the
    // even branch would index size / 2 - 1, which wraps when size is 0.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t size{values.size()};
    if (size % 2 == 0) return (values[size / 2 - 1] + values[size / 2]) / 2;
    return values[size / 2];
}

// A new statistic built on transaction sizes has to be listed here, or it stays at its starting
// value when selected alone. mediantxsize is absent because BlockStatsSwitches tests it
// separately.
const std::set<std::string> SIZE_KEYS{"total_size", "avgtxsize", "mintxsize", "maxtxsize", "swtotal_size"};
// A feerate divides a fee by a weight, so the average, minimum and maximum rates are in INPUT_KEYS
// too. feerate_percentiles turns on the input loop through its own switch instead.
const std::set<std::string> WEIGHT_KEYS{"total_weight", "avgfeerate", "swtotal_weight", "feerate_percentiles",
                                        "minfeerate", "maxfeerate"};
// The two totals are repeated from SIZE_KEYS and WEIGHT_KEYS because the witness branch adds up a
// size and weight computed earlier for the transaction and computes none itself.
const std::set<std::string> SEGWIT_KEYS{"swtxs", "swtotal_size", "swtotal_weight"};
// Fees need the values of the spent coins and the size deltas need their serialised sizes. A
// block's inputs carry neither, so these keys turn on the loop over the undo data.
const std::set<std::string> INPUT_KEYS{"utxo_increase", "utxo_increase_actual", "utxo_size_inc",
                                       "utxo_size_inc_actual", "totalfee", "avgfee", "avgfeerate", "minfee",
                                       "maxfee", "minfeerate", "maxfeerate"};

// Returns false for an empty selection, although that means "all values" to the RPC, so callers
// have to test do_all as well.
bool SelectsAny(const std::set<std::string>& selection, const std::set<std::string>& keys)
{
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& key) { return selection.contains(key); });
}

} // namespace

// Each slot takes the feerate of the first pair, in ascending order, at which the running weight
// reaches that slot's share of total_weight. With a total of 100 and pairs (1, 20), (5, 30), (9,
// 50), the thresholds 10, 25, 50, 75 and 90 give {1, 5, 5, 9, 9}. The scores are sorted in place.
void WeightedFeeratePercentiles(std::array<CAmount, NUM_GETBLOCKSTATS_PERCENTILES>& result,
                                std::vector<std::pair<CAmount, int64_t>>& scores, int64_t total_weight)
{
    // Leaves result as the caller set it, and guarantees that scores.back() below has an element
    // to return.
    if (scores.empty()) return;
    std::sort(scores.begin(), scores.end());
    // Doubles keep the thresholds from being rounded down: a total of 10 puts the 25% mark at 2.5,
    // which a cumulative weight of 2 doesn't reach and 3 does.
    const double weights[NUM_GETBLOCKSTATS_PERCENTILES]{
        total_weight / 10.0, total_weight * 0.25, total_weight * 0.5, total_weight * 3 * 0.25,
        total_weight * 9 / 10.0,
    };
    size_t next_percentile_index{0};
    int64_t cumulative_weight{0};
    for (const auto& [feerate, weight] : scores) {
        cumulative_weight += weight;
        // A loop rather than a single test, because one heavy transaction can cross several
        // thresholds at once. A lone pair holding the whole weight fills all the slots.
        while (next_percentile_index < NUM_GETBLOCKSTATS_PERCENTILES &&
               cumulative_weight >= weights[next_percentile_index]) {
            result[next_percentile_index] = feerate;
            ++next_percentile_index;
        }
    }
    // A total above the pairs' own sum leaves the top slots to the highest rate.
    for (size_t i = next_percentile_index; i < NUM_GETBLOCKSTATS_PERCENTILES; ++i) result[i] = scores.back().first;
}

namespace {

// Turns the requested names into flags that let ComputeBlockStats skip work. They decide only what
// is accumulated: the result still has every key, and a value whose work was skipped keeps its
// default. A statistic missing from the key sets therefore gives a wrong number, not an error.
struct BlockStatsSwitches {
    bool do_all;
    bool do_mediantxsize;
    bool do_medianfee;
    bool do_feerate_percentiles;
    bool loop_inputs;
    bool loop_outputs;
    bool do_calculate_size;
    bool do_calculate_weight;
    bool do_calculate_sw;

    explicit BlockStatsSwitches(const std::set<std::string>& selection)
    {
        // Set before the has lambda is first called, since the lambda reads it. Leaving out the
        // stats argument and passing an empty array both end up here as an empty selection.
        do_all = selection.empty();
        const auto has{[&](const char* key) { return do_all || selection.contains(key); }};
        do_mediantxsize = has("mediantxsize");
        do_medianfee = has("medianfee");
        do_feerate_percentiles = has("feerate_percentiles");
        loop_inputs = do_all || do_medianfee || do_feerate_percentiles || SelectsAny(selection, INPUT_KEYS);
        // A fee subtracts the transaction's output total from its input total, so the input loop
        // depends on this one. With outputs skipped, tx_total_out would be 0 and the whole input
        // value would count as fee.
        loop_outputs = do_all || loop_inputs || selection.contains("total_out");
        do_calculate_size = do_all || do_mediantxsize || SelectsAny(selection, SIZE_KEYS);
        do_calculate_weight = do_all || SelectsAny(selection, WEIGHT_KEYS);
        do_calculate_sw = do_all || SelectsAny(selection, SEGWIT_KEYS);
    }
};

// Makes one pass over the transactions to gather totals, extremes and the lists behind the medians
// and percentiles, then derives the averages and fills in every key. blockUndo must belong to the
// same block, because its entries are matched to transactions by position.
UniValue ComputeBlockStats(const CBlock& block, const CBlockUndo& blockUndo, const CBlockIndex& pindex,
                           const Consensus::Params& consensus, const BlockStatsSwitches& sw)
{
    // Minimums start at MAX_MONEY so that the first real value replaces them; one left untouched
    // is written out as 0.
    int64_t inputs{0}, outputs{0}, total_out{0}, totalfee{0}, maxfee{0}, minfee{MAX_MONEY};
    int64_t maxfeerate{0}, minfeerate{MAX_MONEY}, total_size{0}, maxtxsize{0};
    int64_t mintxsize{MAX_BLOCK_SERIALIZED_SIZE}, total_weight{0};
    int64_t swtxs{0}, swtotal_size{0}, swtotal_weight{0};
    int64_t utxo_size_inc{0}, utxo_size_inc_actual{0}, utxos_actual{0};
    std::vector<CAmount> fee_array;
    std::vector<int64_t> txsize_array;
    std::vector<std::pair<CAmount, int64_t>> feerate_array;

    const bool repeated_coinbase_block{IsDuplicateCoinbaseExceptionBlock(pindex)};
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx.at(i)};
        // Counted before the coinbase is skipped, so outs and utxo_increase include coinbase
        // outputs while ins and total_out leave the coinbase out.
        outputs += static_cast<int64_t>(tx.vout.size());
        CAmount tx_total_out{0};
        if (sw.loop_outputs) {
            for (const CTxOut& out : tx.vout) {
                tx_total_out += out.nValue;
                // Spent coins are measured with the same formula below, so an output created and
                // spent within one block cancels out in the size figures.
                const int64_t out_size{TxOutSerializedSize(out) + PER_UTXO_OVERHEAD};
                utxo_size_inc += out_size;
                // Genesis outputs, the repeated coinbases and unspendable
                // outputs never enter the set.
                if (pindex.nHeight == 0 || (repeated_coinbase_block && tx.IsCoinBase()) ||
                    out.scriptPubKey.IsUnspendable()) {
                    // The output is already counted in utxo_size_inc and is kept out of the
                    // "actual" figures only. Take a coinbase with one spendable and one OP_RETURN
                    // output, plus a transaction with one input and two spendable outputs:
                    // utxo_increase is 4 - 1 = 3, utxo_increase_actual is 3 - 1 = 2.
                    continue;
                }
                ++utxos_actual;
                utxo_size_inc_actual += out_size;
            }
        }
        // A coinbase spends no coin and pays no fee, so everything below covers the other
        // transactions. The skip also keeps i - 1 from wrapping at index 0.
        if (tx.IsCoinBase()) continue;

        inputs += static_cast<int64_t>(tx.vin.size());
        total_out += tx_total_out;

        int64_t tx_size{0};
        if (sw.do_calculate_size) {
            tx_size = static_cast<int64_t>(GetSerializeSize(TX_WITH_WITNESS(tx)));
            if (sw.do_mediantxsize) txsize_array.push_back(tx_size);
            maxtxsize = std::max(maxtxsize, tx_size);
            mintxsize = std::min(mintxsize, tx_size);
            total_size += tx_size;
        }
        int64_t weight{0};
        if (sw.do_calculate_weight) {
            weight = TransactionWeight(tx);
            total_weight += weight;
        }
        // When swtxs is selected alone, tx_size and weight are still 0 here; only the count is
        // then meaningful, and only the count is returned.
        if (sw.do_calculate_sw && tx.HasWitnessData()) {
            ++swtxs;
            swtotal_size += tx_size;
            swtotal_weight += weight;
        }
        if (sw.loop_inputs) {
            CAmount tx_total_in{0};
            // Undo data has no entry for the coinbase, so transaction 1 reads entry 0. at() throws
            // if the undo data is too short, where plain indexing would read past the end.
            const CTxUndo& txundo{blockUndo.vtxundo.at(i - 1)};
            for (const Coin& coin : txundo.vprevout) {
                tx_total_in += coin.out.nValue;
                const int64_t prevout_size{TxOutSerializedSize(coin.out) + PER_UTXO_OVERHEAD};
                // Both figures shrink without an unspendable check, because a coin that could be
                // spent must have been in the set.
                utxo_size_inc -= prevout_size;
                utxo_size_inc_actual -= prevout_size;
            }
            const CAmount txfee{tx_total_in - tx_total_out};
            // Raises an internal error if block and undo data disagree so far that the fee is
            // negative or above MAX_MONEY. The cast of totalfee to unsigned for avgfee relies on
            // fees not being negative.
            CHECK_NONFATAL(MoneyRange(txfee));
            if (sw.do_medianfee) fee_array.push_back(txfee);
            maxfee = std::max(maxfee, txfee);
            minfee = std::min(minfee, txfee);
            totalfee += txfee;
            // Smallest units per virtual byte, the virtual size a quarter of the weight.
            const CAmount feerate{weight ? (txfee * static_cast<CAmount>(WITNESS_SCALE_FACTOR)) / weight : 0};
            if (sw.do_feerate_percentiles) feerate_array.emplace_back(feerate, weight);
            maxfeerate = std::max(maxfeerate, feerate);
            minfeerate = std::min(minfeerate, feerate);
        }
    }

    std::array<CAmount, NUM_GETBLOCKSTATS_PERCENTILES> feerate_percentiles{};
    WeightedFeeratePercentiles(feerate_percentiles, feerate_array, total_weight);
    UniValue feerates_res{UniValue::VARR};
    for (const CAmount rate : feerate_percentiles) feerates_res.append(rate);

    const uint64_t txs{block.vtx.size()};
    // The averages leave out the coinbase. The test stops the unsigned subtraction from wrapping,
    // and a coinbase-only block reports averages of 0.
    const uint64_t others{txs > 1 ? txs - 1 : 0};
    UniValue ret{UniValue::VOBJ};
    ret.set_member("avgfee", others ? static_cast<uint64_t>(totalfee) / others : uint64_t{0});
    // Total fee over total weight, not the mean of the single rates: fees of 100 and 900 at
    // weights 400 and 800 give 1000 * 4 / 1200 = 3.
    ret.set_member("avgfeerate", total_weight ? (totalfee * static_cast<int64_t>(WITNESS_SCALE_FACTOR)) / total_weight
                                              : int64_t{0});
    ret.set_member("avgtxsize", others ? static_cast<uint64_t>(total_size) / others : uint64_t{0});
    ret.set_member("blockhash", pindex.GetBlockHash().ToHexString());
    ret.set_member("feerate_percentiles", std::move(feerates_res));
    ret.set_member("height", int64_t{pindex.nHeight});
    ret.set_member("ins", inputs);
    ret.set_member("maxfee", maxfee);
    ret.set_member("maxfeerate", maxfeerate);
    ret.set_member("maxtxsize", maxtxsize);
    ret.set_member("medianfee", CalculateTruncatedMedian(fee_array));
    ret.set_member("mediantime", pindex.MedianTimePast());
    ret.set_member("mediantxsize", CalculateTruncatedMedian(txsize_array));
    ret.set_member("minfee", minfee == MAX_MONEY ? int64_t{0} : minfee);
    ret.set_member("minfeerate", minfeerate == MAX_MONEY ? int64_t{0} : minfeerate);
    ret.set_member("mintxsize", mintxsize == MAX_BLOCK_SERIALIZED_SIZE ? int64_t{0} : mintxsize);
    ret.set_member("outs", outputs);
    ret.set_member("subsidy", BlockSubsidyAtHeight(pindex.nHeight, consensus));
    ret.set_member("swtotal_size", swtotal_size);
    ret.set_member("swtotal_weight", swtotal_weight);
    ret.set_member("swtxs", swtxs);
    ret.set_member("time", int64_t{block.GetBlockTime()});
    ret.set_member("total_out", total_out);
    ret.set_member("total_size", total_size);
    ret.set_member("total_weight", total_weight);
    ret.set_member("totalfee", totalfee);
    ret.set_member("txs", txs);
    ret.set_member("utxo_increase", outputs - inputs);
    ret.set_member("utxo_size_inc", utxo_size_inc);
    ret.set_member("utxo_increase_actual", utxos_actual - inputs);
    ret.set_member("utxo_size_inc_actual", utxo_size_inc_actual);
    return ret;
}

// Marks the field optional, because a call that names statistics gets back only those.
RPCResult StatResult(RPCResult::Type type, const std::string& key, const std::string& text)
{
    return {type, key, /*optional=*/true, text};
}

} // namespace

RPCHelpMan getblockstats()
{
    using T = RPCResult::Type;
    RPCArgOptions stats_options;
    stats_options.oneline_description = "stats";
    return RPCHelpMan{
        "getblockstats",
        "Compute per block statistics for a given window. All amounts are in vkp.\n"
        "It won't work for some heights with pruning.\n",
        {
            {"hash_or_height", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED,
             "The block hash or height of the target block", HashOrHeightOptions()},
            {"stats", RPCArg::Type::ARR, RPCArg::DefaultText{"all values"}, "Values to plot (see result below)",
             {
                 {"height", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "Selected statistic"},
                 {"time", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "Selected statistic"},
             },
             stats_options},
        },
        RPCResult{
            T::OBJ, "", "",
            {
                StatResult(T::NUM, "avgfee", "Average fee in the block"),
                StatResult(T::NUM, "avgfeerate", "Average feerate (in vkp per virtual byte)"),
                StatResult(T::NUM, "avgtxsize", "Average transaction size"),
                StatResult(T::STR_HEX, "blockhash", "The block hash (to check for potential reorgs)"),
                {T::ARR_FIXED_SIZE, "feerate_percentiles", /*optional=*/true,
                 "Feerates at the 10th, 25th, 50th, 75th, and 90th percentile weight unit (in vkp per virtual byte)",
                 {
                     {T::NUM, "10th_percentile_feerate", "The 10th percentile feerate"},
                     {T::NUM, "25th_percentile_feerate", "The 25th percentile feerate"},
                     {T::NUM, "50th_percentile_feerate", "The 50th percentile feerate"},
                     {T::NUM, "75th_percentile_feerate", "The 75th percentile feerate"},
                     {T::NUM, "90th_percentile_feerate", "The 90th percentile feerate"},
                 }},
                StatResult(T::NUM, "height", "The height of the block"),
                StatResult(T::NUM, "ins", "The number of inputs (excluding coinbase)"),
                StatResult(T::NUM, "maxfee", "Maximum fee in the block"),
                StatResult(T::NUM, "maxfeerate", "Maximum feerate (in vkp per virtual byte)"),
                StatResult(T::NUM, "maxtxsize", "Maximum transaction size"),
                StatResult(T::NUM, "medianfee", "Truncated median fee in the block"),
                StatResult(T::NUM, "mediantime", "The block median time past"),
                StatResult(T::NUM, "mediantxsize", "Truncated median transaction size"),
                StatResult(T::NUM, "minfee", "Minimum fee in the block"),
                StatResult(T::NUM, "minfeerate", "Minimum feerate (in vkp per virtual byte)"),
                StatResult(T::NUM, "mintxsize", "Minimum transaction size"),
                StatResult(T::NUM, "outs", "The number of outputs"),
                StatResult(T::NUM, "subsidy", "The block subsidy"),
                StatResult(T::NUM, "swtotal_size", "Total size of all segwit transactions"),
                StatResult(T::NUM, "swtotal_weight", "Total weight of all segwit transactions"),
                StatResult(T::NUM, "swtxs", "The number of segwit transactions"),
                StatResult(T::NUM, "time", "The block time"),
                StatResult(T::NUM, "total_out",
                           "Total amount in all outputs (excluding coinbase and thus reward [ie subsidy + totalfee])"),
                StatResult(T::NUM, "total_size", "Total size of all non-coinbase transactions"),
                StatResult(T::NUM, "total_weight", "Total weight of all non-coinbase transactions"),
                StatResult(T::NUM, "totalfee", "The fee total"),
                StatResult(T::NUM, "txs", "The number of transactions (including coinbase)"),
                StatResult(T::NUM, "utxo_increase",
                           "The increase/decrease in the number of unspent outputs (not discounting op_return and similar)"),
                StatResult(T::NUM, "utxo_size_inc",
                           "The increase/decrease in size for the utxo index (not discounting op_return and similar)"),
                StatResult(T::NUM, "utxo_increase_actual",
                           "The increase/decrease in the number of unspent outputs, not counting unspendables"),
                StatResult(T::NUM, "utxo_size_inc_actual",
                           "The increase/decrease in size for the utxo index, not counting unspendables"),
            }},
        RPCExamples{
            CliExampleLine("getblockstats",
                           R"('"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09"' '["minfeerate","avgfeerate"]')") +
            CliExampleLine("getblockstats", R"(1000 '["minfeerate","avgfeerate"]')") +
            RpcCurlExampleLine("getblockstats",
                               R"("00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09", ["minfeerate","avgfeerate"])") +
            RpcCurlExampleLine("getblockstats", R"(1000, ["minfeerate","avgfeerate"])")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            // Accepts a hash or a height; a null block pointer becomes an internal error instead
            // of being dereferenced.
            const CBlockIndex& pindex{*CHECK_NONFATAL(ParseHashOrHeight(request.params.at_index(0), chainman))};

            std::set<std::string> selection;
            const UniValue& stats_param{request.params.at_index(1)};
            if (!stats_param.is_null()) {
                // The set drops duplicates and sorts the names, so a statistic requested twice is
                // returned once, and the reply is built in alphabetical rather than request order.
                for (const UniValue& stat : stats_param.as_array().element_values()) selection.insert(stat.get_str());
            }

            const CBlock block{ReadBlockForRPC(chainman.m_blockman, pindex)};
            const CBlockUndo blockUndo{ReadBlockUndoForRPC(chainman.m_blockman, pindex)};
            const UniValue full{ComputeBlockStats(block, blockUndo, pindex, chainman.GetConsensus(),
                                                  BlockStatsSwitches{selection})};
            if (selection.empty()) return full;

            UniValue ret{UniValue::VOBJ};
            for (const std::string& stat : selection) {
                const UniValue& value{full.find_member(stat)};
                // The full object serves as the list of valid names, so an unknown one is noticed
                // only after the computation. None of its members is null, so a null here means
                // the name is absent.
                if (value.is_null()) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, strprintf("Invalid selected statistic '%s'", stat));
                }
                ret.set_member(stat, value);
            }
            return ret;
        },
    };
}
