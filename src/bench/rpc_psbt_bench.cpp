// The PSBT commands on a PSBT of 100 inputs, through their method descriptions.
#include <bench/key_context.h>
#include <chainparamsbase.h>
#include <key.h>
#include <psbt.h>
#include <rpc/rawtransaction_psbt.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <streams.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int INPUT_COUNT{100};

/** A PSBT spending 100 witness key-hash outputs, each with its spent
 *  output, its key's derivation path and one partial signature. */
const std::string& HundredInputPsbt()
{
    // The initializer runs on the first call alone, so the 100 signatures are made once and later
    // calls get a reference to the same string.
    static const std::string text{[] {
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        CMutableTransaction tx;
        PartiallySignedTransaction psbt;
        for (int i = 0; i < INPUT_COUNT; ++i) {
            std::vector<unsigned char> secret(32, 1);
            // Byte 0 runs from 1 to 100 while the other 31 bytes stay 1, so each input gets its
            // own key and key hash.
            secret[0] = static_cast<unsigned char>(i + 1);
            CKey key;
            key.SetSecret(secret, true);
            const CPubKey pubkey{key.DerivePubKey()};
            uint256 txid;
            txid.data()[0] = static_cast<uint8_t>(i);
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(txid), 0}, CScript{});
            PSBTInputRecord input;
            std::vector<unsigned char> program(pubkey.GetID().begin(), pubkey.GetID().end());
            input.witness_utxo = CTxOut{100'000, CScript() << OP_0 << program};
            // The top bit marks a hardened step: 0x80000054 is 84', so input 7 has the path
            // 84'/0'/0'/0/7.
            input.bip32_derivs[pubkey] = KeyOrigin{{1, 2, 3, 4}, {0x80000054, 0x80000000, 0x80000000, 0, uint32_t(i)}};
            std::vector<unsigned char> sig;
            // The signed hash holds just the input's number, not the transaction's signature hash.
            // The signature is well formed for decoding but does not authorize the spend.
            key.SignEcdsa(uint256{uint8_t(i)}, sig);
            // Bitcoin signatures end in their hash type; 1 is SIGHASH_ALL and agrees with the
            // sighash field set below.
            sig.push_back(1);
            input.partial_signatures[pubkey.GetID()] = {pubkey, sig};
            input.sighash = 1;
            psbt.inputs.push_back(std::move(input));
        }
        // Outputs take 9,000,000 of the 10,000,000 put in, which leaves a fee of 1,000,000.
        tx.vout.emplace_back(INPUT_COUNT * 90'000, CScript() << OP_TRUE);
        psbt.tx = tx;
        psbt.outputs.resize(1);
        DataStream s;
        psbt.WriteTo(s);
        return Base64Encode(std::span{reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    }()};
    return text;
}

void RunPsbtCommand(benchmark::State& state, RPCHelpMan (*command)())
{
    JSONRPCRequest request;
    request.params = UniValue{UniValue::VARR};
    request.params.append(HundredInputPsbt());
    // The method description is built anew in each round, so its cost is part of the time.
    for (auto _ : state) benchmark::DoNotOptimize(command().HandleRequest(request));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * INPUT_COUNT);
}

void DecodePsbt100(benchmark::State& state) { RunPsbtCommand(state, &decodepsbt); }

} // namespace

BENCHMARK(DecodePsbt100)->Unit(benchmark::kMillisecond);
