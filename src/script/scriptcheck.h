#ifndef QUENDAL_SCRIPT_SCRIPTCHECK_H
#define QUENDAL_SCRIPT_SCRIPTCHECK_H

#include <primitives/transaction.h>
#include <script/script_error.h>
#include <script/sighash.h>
#include <script/sigcache.h>
#include <script/verify_flags.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

/** Why an input failed: the script error and which input it was. */
using ScriptFailure = std::pair<ScriptError_t, std::string>;

/** Everything needed to verify one transaction input on any thread. The
 *  transaction, its precomputed data (prepared with all spent outputs) and
 *  the signature cache are borrowed: the caller keeps them alive until the
 *  check has run. Movable, so that it can be handed to the check queue. */
class CScriptCheck
{
public:
    CScriptCheck(const CTxOut& spent_output_in, const CTransaction& tx_in, SignatureCache& sig_cache_in,
                 uint32_t input_index_in, script_verify_flags flags_in, bool store_signatures_in,
                 const PrecomputedTransactionData* tx_data_in)
        : spent_output{spent_output_in}, tx{&tx_in}, input_index{input_index_in}, flags{flags_in},
          store_signatures{store_signatures_in}, tx_data{tx_data_in}, sig_cache{&sig_cache_in}
    {
    }

    CScriptCheck(const CScriptCheck&) = delete;
    CScriptCheck& operator=(const CScriptCheck&) = delete;
    CScriptCheck(CScriptCheck&&) = default;
    CScriptCheck& operator=(CScriptCheck&&) = default;

    /** Verifies the input: empty when it passes, else the error and a text
     *  naming the input, the transaction and the output it spends. */
    std::optional<ScriptFailure> Run();

private:
    CTxOut spent_output;
    const CTransaction* tx;
    uint32_t input_index;
    script_verify_flags flags;
    bool store_signatures;
    const PrecomputedTransactionData* tx_data;
    SignatureCache* sig_cache;
};

#endif // QUENDAL_SCRIPT_SCRIPTCHECK_H
