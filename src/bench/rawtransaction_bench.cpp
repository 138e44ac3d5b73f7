/*
 * Times the raw-transaction commands for decoding, creating and signing on regtest, without a
 * running node. The first two go through a private command table, as a request would: JSON text is
 * parsed, the command is looked up and its body runs. Signing calls the helper functions beneath
 * the command instead. Arguments are put together as JSON text or values before the timed loop.
 */
#include <bench/key_context.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <core_io.h>
#include <key.h>
#include <key_io.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <rpc/rawtransaction.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/signingprovider.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace {

/** The raw-transaction commands behind an empty node context. */
struct RawCommands {
    RawCommands()
    {
        SelectChainParams(ChainKind::REGTEST);
        // The warm-up flag belongs to the whole process and each benchmark run builds its own
        // RawCommands, so an earlier one may already have ended it.
        if (InWarmup()) EndWarmup();
        AppendRawTransactionCommands(table);
    }
    // The parameters are parsed anew on every call, so the cost of reading the JSON text is part
    // of each figure. For the decode benchmark that text is over two million characters long.
    UniValue Call(const char* method, const std::string& params_json)
    {
        JSONRPCRequest request;
        request.method = method;
        (void)request.params.parse_json(params_json);
        request.context = &node;
        return table.Dispatch(request);
    }
    node::NodeContext node;
    CRPCTable table;
};

// This function shares its name with the type Txid. Txid::FromUint256 still reaches the type,
// because a name in front of :: is looked up among types and namespaces only. The index must stay
// below 255 to fit the one byte.
std::string Txid(int i) { return uint256{static_cast<uint8_t>(i + 1)}.ToHexString(); }

// A transaction of about one megabyte: 2,000 outputs of 500-byte scripts.
void DecodeRawTransaction1MB(benchmark::State& state)
{
    RawCommands commands;
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{1}), 0});
    // Each script is 503 bytes with its push opcode and length. With 8 bytes of value and 3 of
    // script size an output takes 514 bytes, or 1,028,000 for all of them.
    for (int i = 0; i < 2'000; ++i) tx.vout.emplace_back(1'000, CScript() << std::vector<uint8_t>(500, 0x51));
    const std::string params{"[\"" + TransactionToHex(CTransaction{tx}) + "\"]"};
    for (auto _ : state) benchmark::DoNotOptimize(commands.Call("decoderawtransaction", params));
}

// Ten inputs and ten address outputs, as a wallet-less sender builds them.
void CreateRawTransaction(benchmark::State& state)
{
    bench::EnsureKeyContext();
    // Comes before the addresses are formatted, because its constructor selects regtest and the
    // command has to read them under the same chain.
    RawCommands commands;
    std::string inputs, outputs;
    for (int i = 0; i < 10; ++i) {
        CKey key;
        key.GenerateNew(true);
        inputs += std::string(i ? "," : "") + "{\"txid\":\"" + Txid(i) + "\",\"vout\":" + std::to_string(i) + "}";
        outputs += std::string(i ? "," : "") + "{\"" + FormatAddress(WitnessV0KeyHash{key.DerivePubKey()}) + "\":0.1}";
    }
    // Two positional arguments: the array of inputs, then the array of outputs with one address
    // and amount per object.
    const std::string params{"[[" + inputs + "],[" + outputs + "]]"};
    for (auto _ : state) benchmark::DoNotOptimize(commands.Call("createrawtransaction", params));
}

// The signing path of signrawtransactionwithkey for 100 P2WPKH inputs: the
// previous outputs read from JSON, every input signed, the result written.
void SignRawTransactionWithKey100(benchmark::State& state)
{
    bench::EnsureKeyContext();
    SelectChainParams(ChainKind::REGTEST);
    CKey key;
    key.GenerateNew(true);
    const CScript script{ScriptForDestination(WitnessV0KeyHash{key.DerivePubKey()})};
    CMutableTransaction tx;
    std::string prevtxs;
    for (int i = 0; i < 100; ++i) {
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)}), 0});
        // The id and index must repeat those of the input just added, or the signer would find no
        // coin for it. The amount is needed because a witness v0 signature commits to it: 0.001 is
        // 100,000 units, so the inputs total 10,000,000 against an output of 9,000,000.
        prevtxs += std::string(i ? "," : "") + "{\"txid\":\"" + Txid(i) + "\",\"vout\":0,\"scriptPubKey\":\"" +
                   BytesToHex(std::span{script.data(), script.size()}) + "\",\"amount\":0.001}";
    }
    tx.vout.emplace_back(9'000'000, CScript() << OP_TRUE);
    UniValue prevouts;
    (void)prevouts.parse_json("[" + prevtxs + "]");
    for (auto _ : state) {
        // Key store, coin map and transaction copy are made afresh in every pass, since parsing
        // fills the first two and signing writes into the third.
        FlatSigningProvider keystore;
        keystore.pubkeys.emplace(key.DerivePubKey().GetID(), key.DerivePubKey());
        keystore.keys.emplace(key.DerivePubKey().GetID(), key);
        std::map<COutPoint, Coin> coins;
        ParsePrevoutsArg(prevouts, &keystore, coins);
        CMutableTransaction copy{tx};
        UniValue result{UniValue::VOBJ};
        SignTransactionFromArgs(copy, keystore, coins, UniValue{}, result);
        benchmark::DoNotOptimize(result);
    }
}

} // namespace

BENCHMARK(DecodeRawTransaction1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(CreateRawTransaction);
BENCHMARK(SignRawTransactionWithKey100)->Unit(benchmark::kMillisecond);
