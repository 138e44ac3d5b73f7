#include <bench/key_context.h>
#include <chainparamsbase.h>
#include <coins.h>
#include <core_io.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <uint256.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

/** A signature push (72 bytes, hash type ALL) and a compressed key push. */
CScript SpendingScript(uint32_t salt)
{
    std::vector<uint8_t> signature(71, static_cast<uint8_t>(salt));
    signature[0] = 0x30;
    signature.push_back(0x01);
    std::vector<uint8_t> key(33, 0x11);
    key[0] = 0x02;
    return CScript{} << signature << key;
}

/** inputs inputs spending key-hash outputs, paying two witness outputs. */
CMutableTransaction WideTransaction(size_t inputs)
{
    CMutableTransaction tx;
    for (uint32_t i = 0; i < inputs; ++i) {
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(i)}), i}, SpendingScript(i), 0xfffffffd);
    }
    const CScript witness_output{CScript{} << OP_0 << std::vector<uint8_t>(20, 0x22)};
    tx.vout.emplace_back(COIN, witness_output);
    tx.vout.emplace_back(2 * COIN, witness_output);
    return tx;
}

void Prepare()
{
    bench::EnsureKeyContext();
    SelectChainParams(ChainKind::MAIN);
}

// The JSON form of a 2,000-input transaction; with the argument 1 also its
// fee and previous outputs from undo data.
void TxToUnivLarge(benchmark::State& state)
{
    Prepare();
    const CTransaction tx{WideTransaction(2000)};
    CTxUndo undo;
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        undo.vprevout.emplace_back(CTxOut{COIN, CScript{} << OP_DUP << OP_HASH160 << std::vector<uint8_t>(20, 0x33)
                                                          << OP_EQUALVERIFY << OP_CHECKSIG},
                                   100, false);
    }
    const bool with_undo{state.range(0) != 0};
    for (auto _ : state) {
        UniValue entry{UniValue::VOBJ};
        TxToUniv(tx, uint256{}, entry, true, with_undo ? &undo : nullptr,
                 with_undo ? TxVerbosity::SHOW_PREVOUTS : TxVerbosity::SHOW_DETAILS);
        benchmark::DoNotOptimize(entry);
    }
}

// The assembly text of a signature-and-key input script, signatures decoded.
void ScriptToAsm(benchmark::State& state)
{
    const CScript script{SpendingScript(7)};
    for (auto _ : state) benchmark::DoNotOptimize(::ScriptToAsm(script, true));
}

void AmountToJSON(benchmark::State& state)
{
    CAmount amount{123'456'789};
    for (auto _ : state) {
        benchmark::DoNotOptimize(::AmountToJSON(amount));
        amount += 7;
    }
}

/** The bytes of a transaction of about 1 MB. */
std::vector<std::byte> MegabyteTransaction()
{
    DataStream stream;
    stream << TX_WITH_WITNESS(CTransaction{WideTransaction(6900)});
    return {stream.begin(), stream.end()};
}

// Decoding 1 MB of hex into a transaction ...
void ParseHexTransaction1MB(benchmark::State& state)
{
    const std::vector<std::byte> bytes{MegabyteTransaction()};
    const std::string hex{BytesToHex(bytes)};
    for (auto _ : state) {
        CMutableTransaction tx;
        benchmark::DoNotOptimize(ParseHexTransaction(tx, hex));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// ... and the same transaction from its bytes, without hex.
void ReadTransaction1MB(benchmark::State& state)
{
    const std::vector<std::byte> bytes{MegabyteTransaction()};
    for (auto _ : state) {
        SpanReader reader{bytes};
        CMutableTransaction tx;
        ReadTransaction(reader, tx, TX_WITH_WITNESS);
        benchmark::DoNotOptimize(tx);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

} // namespace

BENCHMARK(TxToUnivLarge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ScriptToAsm);
BENCHMARK(AmountToJSON);
BENCHMARK(ParseHexTransaction1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadTransaction1MB)->Unit(benchmark::kMillisecond);
