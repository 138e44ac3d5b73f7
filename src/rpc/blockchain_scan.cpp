#include <rpc/blockchain_scan.h>

#include <chain.h>
#include <core_io.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <rpc/blockchain_internal.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/scan_objects.h>
#include <rpc/server_util.h>
#include <rpc/shared_docs.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <tinyformat/tinyformat.h>
#include <txdb.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <validation.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

std::atomic<bool> g_scan_running{false};
std::atomic<bool> g_scan_abort{false};
std::atomic<int> g_scan_progress{0};

/** Holds the process's one UTXO-set scan while it lives. */
class CoinsViewScanReserver
{
public:
    CoinsViewScanReserver() = default;
    CoinsViewScanReserver(const CoinsViewScanReserver&) = delete;
    CoinsViewScanReserver& operator=(const CoinsViewScanReserver&) = delete;

    /** False when another holder has the reservation. */
    bool reserve()
    {
        CHECK_NONFATAL(!m_could_reserve);
        if (g_scan_running.exchange(true)) return false;
        CHECK_NONFATAL(g_scan_progress == 0);
        m_could_reserve = true;
        return true;
    }

    ~CoinsViewScanReserver()
    {
        if (m_could_reserve) {
            // The next holder must find the progress at 0.
            g_scan_progress = 0;
            g_scan_running = false;
        }
    }

private:
    bool m_could_reserve{false};
};

constexpr int SCAN_PROGRESS_INTERVAL{256};
constexpr int SCAN_INTERRUPT_INTERVAL{8192};

/** The scripts of every scan object and the descriptor text of each script,
 *  taken from the first object that yields it. */
void CollectScanScripts(const UniValue& scan_objects, ScriptSet& needles,
                        std::map<CScript, std::string, ScriptBytesLess>& descriptors,
                        const std::function<void()>& interruption_point)
{
    for (const UniValue& scan_object : scan_objects.as_array().element_values()) {
        FlatSigningProvider provider;
        for (const CScript& script :
             ExpandScanObject(scan_object, provider, /*add_private_keys=*/false, interruption_point)) {
            needles.insert(script);
            if (!descriptors.contains(script)) {
                descriptors.emplace(script, DescriptorFromScript(script, provider)->ToText());
            }
        }
    }
}

UniValue StartScan(const JSONRPCRequest& request)
{
    node::NodeContext& node{EnsureAnyNodeContext(request.context)};
    ScriptSet needles;
    std::map<CScript, std::string, ScriptBytesLess> descriptors;
    CollectScanScripts(request.params.at_index(1), needles, descriptors, node.rpc_interrupt_check);

    ChainstateManager& chainman{EnsureNodeChainman(node)};
    std::unique_ptr<CCoinsViewCursor> cursor;
    const CBlockIndex* tip;
    {
        MutexLockScope lock{cs_main};
        Chainstate& active_chainstate{chainman.GetActiveChainstate()};
        FlushCoinsForReading(active_chainstate);
        cursor = CHECK_NONFATAL(active_chainstate.CoinsDB().Cursor());
        tip = CHECK_NONFATAL(active_chainstate.m_chain.Tip());
    }

    int64_t count{0};
    std::map<COutPoint, Coin> coins;
    const bool success{FindCoinsByScript(g_scan_progress, g_scan_abort, count, *cursor, needles, coins,
                                         node.rpc_interrupt_check)};

    UniValue result{UniValue::VOBJ};
    result.set_member("success", success);
    result.set_member("txouts", count);
    result.set_member("height", tip->nHeight);
    result.set_member("bestblock", tip->GetBlockHash().ToHexString());
    UniValue unspents{UniValue::VARR};
    CAmount total{0};
    for (const auto& [outpoint, coin] : coins) {
        const CBlockIndex* block{CHECK_NONFATAL(tip->GetAncestor(coin.nHeight))};
        total += coin.out.nValue;
        const CScript& script{coin.out.scriptPubKey};
        UniValue unspent{UniValue::VOBJ};
        unspent.set_member("txid", outpoint.hash.ToHexString());
        unspent.set_member("vout", uint64_t{outpoint.n});
        unspent.set_member("scriptPubKey", BytesToHex(std::span{script.data(), script.size()}));
        unspent.set_member("desc", descriptors.at(script));
        unspent.set_member("amount", AmountToJSON(coin.out.nValue));
        unspent.set_member("coinbase", static_cast<bool>(coin.fCoinBase));
        unspent.set_member("height", uint64_t{coin.nHeight});
        unspent.set_member("blockhash", block->GetBlockHash().ToHexString());
        unspent.set_member("confirmations", int64_t{tip->nHeight} - coin.nHeight + 1);
        unspents.append(std::move(unspent));
    }
    result.set_member("unspents", std::move(unspents));
    result.set_member("total_amount", AmountToJSON(total));
    return result;
}

} // namespace

bool FindCoinsByScript(std::atomic<int>& scan_progress, const std::atomic<bool>& should_abort, int64_t& count,
                       CCoinsViewCursor& cursor, const ScriptSet& needles, std::map<COutPoint, Coin>& coins,
                       const std::function<void()>& interruption_point)
{
    scan_progress = 0;
    count = 0;
    while (cursor.Valid()) {
        COutPoint key;
        Coin coin;
        if (!cursor.GetKey(key) || !cursor.GetValue(coin)) return false;
        if (++count % SCAN_INTERRUPT_INTERVAL == 0) {
            interruption_point();
            if (should_abort) return false;
        }
        if (count % SCAN_PROGRESS_INTERVAL == 0) {
            // Records come in the stored order of the transaction id.
            const uint32_t high{256u * key.hash.begin()[0] + key.hash.begin()[1]};
            scan_progress = static_cast<int>(high * 100.0 * (1.0 / 65536) + 0.5);
        }
        if (needles.contains(coin.out.scriptPubKey)) coins.emplace(key, coin);
        cursor.Next();
    }
    scan_progress = 100;
    return true;
}

RPCHelpMan scantxoutset()
{
    const std::string example_objects{"[\"raw(deadbeef)#89f8spxm\"]"};
    return RPCHelpMan{
        "scantxoutset",
        "Scans the unspent transaction output set for entries that match certain output descriptors.\n"
        "Examples of output descriptors are:\n"
        "    addr(<address>)                      Outputs whose output script corresponds to the specified address "
        "(does not include P2PK)\n"
        "    raw(<hex script>)                    Outputs whose output script equals the specified hex-encoded bytes\n"
        "    combo(<pubkey>)                      P2PK, P2PKH, P2WPKH, and P2SH-P2WPKH outputs for the given pubkey\n"
        "    pkh(<pubkey>)                        P2PKH outputs for the given pubkey\n"
        "    sh(multi(<n>,<pubkey>,<pubkey>,...)) P2SH-multisig outputs for the given threshold and pubkeys\n"
        "    tr(<pubkey>)                         P2TR\n"
        "    tr(<pubkey>,{pk(<pubkey>)})          P2TR with single fallback pubkey in tapscript\n"
        "    rawtr(<pubkey>)                      P2TR with the specified key as output key rather than inner\n"
        "    wsh(and_v(v:pk(<pubkey>),after(2)))  P2WSH miniscript with mandatory pubkey and a timelock\n"
        "\nIn the above, <pubkey> either refers to a fixed public key in hexadecimal notation, or to an xpub/xprv "
        "optionally followed by one\n"
        "or more path elements separated by \"/\", and optionally ending in \"/*\" (unhardened), or \"/*'\" or "
        "\"/*h\" (hardened) to specify all\n"
        "unhardened or hardened child keys.\n"
        "In the latter case, a range needs to be specified by below if different from 1000.\n"
        "For more information on output descriptors, see the documentation in the doc/descriptors.md file.\n",
        {g_scan_action_arg, g_scan_objects_arg},
        {
            RPCResult{"when action=='start'; only returns after scan completes",
                      RPCResult::Type::OBJ,
                      "",
                      "",
                      {
                          {RPCResult::Type::BOOL, "success", "Whether the scan was completed"},
                          {RPCResult::Type::NUM, "txouts", "The number of unspent transaction outputs scanned"},
                          {RPCResult::Type::NUM, "height", "The block height at which the scan was done"},
                          {RPCResult::Type::STR_HEX, "bestblock", "The hash of the block at the tip of the chain"},
                          {RPCResult::Type::ARR,
                           "unspents",
                           "",
                           {{RPCResult::Type::OBJ,
                             "",
                             "",
                             {
                                 {RPCResult::Type::STR_HEX, "txid", "The transaction id"},
                                 {RPCResult::Type::NUM, "vout", "The vout value"},
                                 {RPCResult::Type::STR_HEX, "scriptPubKey", "The output script"},
                                 {RPCResult::Type::STR, "desc",
                                  "A specialized descriptor for the matched output script"},
                                 {RPCResult::Type::AMOUNT, "amount",
                                  "The total amount in " + CURRENCY_UNIT + " of the unspent output"},
                                 {RPCResult::Type::BOOL, "coinbase", "Whether this is a coinbase output"},
                                 {RPCResult::Type::NUM, "height", "Height of the unspent transaction output"},
                                 {RPCResult::Type::STR_HEX, "blockhash",
                                  "Blockhash of the unspent transaction output"},
                                 {RPCResult::Type::NUM, "confirmations",
                                  "Number of confirmations of the unspent transaction output when the scan was "
                                  "done"},
                             }}}},
                          {RPCResult::Type::AMOUNT, "total_amount",
                           "The total amount of all found unspent outputs in " + CURRENCY_UNIT},
                      }},
            g_scan_abort_result,
            g_scan_progress_status_result,
            g_scan_idle_status_result,
        },
        RPCExamples{CliExampleLine("scantxoutset", "start '" + example_objects + "'") +
                    CliExampleLine("scantxoutset", "status") + CliExampleLine("scantxoutset", "abort") +
                    RpcCurlExampleLine("scantxoutset", "\"start\", " + example_objects) +
                    RpcCurlExampleLine("scantxoutset", "\"status\"") + RpcCurlExampleLine("scantxoutset", "\"abort\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string_view action{self.ArgValue<std::string_view>(0)};
            CoinsViewScanReserver reserver;
            const auto status{[] {
                UniValue progress{UniValue::VOBJ};
                progress.set_member("progress", g_scan_progress.load());
                return progress;
            }};
            return RunScanAction(action, reserver, g_scan_abort, status, [&] {
                if (request.params.element_count() < 2) {
                    throw MakeRPCErrorObject(RPC_MISC_ERROR, "scanobjects argument is required for the start action");
                }
                return StartScan(request);
            });
        },
    };
}
