// The wallet's transaction history: the JSON of a wallet transaction and
// its listing entries, gettransaction, listtransactions, listsinceblock,
// the received-by listings and totals, abandoning and rescanning.

#include <wallet/rpc/transactions.h>

#include <wallet/rpc/wallet.h>

#include <addresstype.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/transaction_result_docs.h>
#include <rpc/util.h>
#include <tinyformat/tinyformat.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/rbf.h>
#include <util/sync.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet {
namespace {

using interfaces::FoundBlock;

const std::string EPOCH_TIME{"UNIX epoch time"};

// Looks up the address book entry of dest, leaving change entries out, and reports through found
// whether there was one. The flag is needed because an entry may carry an empty label: found with
// "" gets a label member in the JSON, while no entry gets none, although the returned string is
// the same.
std::string LabelOf(const CWallet& wallet, const AddressDestination& dest, bool& found)
{
    const AddressBookEntry* entry{wallet.FindAddressBookEntry(dest, /*allow_change=*/false)};
    found = entry != nullptr;
    return entry ? *entry->label : std::string{};
}

// The two overloads give AppendEntriesTo one spelling for adding an entry, whether it collects
// into a plain vector or straight into a JSON array.
void PushEntry(std::vector<UniValue>& out, UniValue entry) { out.push_back(std::move(entry)); }
void PushEntry(UniValue& out, UniValue entry) { out.append(std::move(entry)); }

// Splits the transaction into sent and received outputs and emits one JSON entry for each that
// passes the filters, sends first. A payment to one of the wallet's own addresses can therefore
// produce two entries. min_depth and filter_label act differently on the two halves: a label drops
// the sends altogether, while the depth limit is applied to the receives alone. It reads wallet
// state throughout, and the commands here hold cs_wallet around it.
template <typename Output>
void AppendEntriesTo(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool long_form, Output& out,
                     const std::optional<std::string>& filter_label, bool include_change)
{
    std::list<OutputEntry> received;
    std::list<OutputEntry> sent;
    CAmount fee{0};
    // Fills both lists and the fee in one go; include_change decides whether change outputs are
    // among them.
    wtx.GetAmounts(wallet, received, sent, fee, include_change);
    const bool abandoned{wtx.isAbandoned()};

    // A label names the wallet's own receiving addresses, so a listing filtered by label holds
    // incoming payments only.
    if (!filter_label) {
        for (const OutputEntry& s : sent) {
            UniValue entry{UniValue::VOBJ};
            AppendAddressField(entry, s.destination);
            entry.set_member("category", "send");
            // Outgoing amounts are reported as negative numbers: a payment of 30 units gives -30.
            entry.set_member("amount", AmountToJSON(-s.amount));
            bool found{false};
            const std::string label{LabelOf(wallet, s.destination, found)};
            if (found) entry.set_member("label", label);
            entry.set_member("vout", s.vout);
            // The fee belongs to the whole transaction but is repeated in each send entry. With
            // two payments and a fee of 5, both entries say -5, so adding up the fees of the
            // entries would count it twice.
            entry.set_member("fee", AmountToJSON(-fee));
            if (long_form) WalletTxToJSON(wallet, wtx, entry);
            entry.set_member("abandoned", abandoned);
            PushEntry(out, std::move(entry));
        }
    }

    const int depth{wallet.TxDepthInMainChain(wtx)};
    // The depth limit comes after the send loop, so sends are listed at any depth. With min_depth
    // 0, a transaction at depth -3 because of a conflicting block still shows its sends, but its
    // receives are left out.
    if (received.empty() || depth < min_depth) return;
    for (const OutputEntry& r : received) {
        bool found{false};
        const std::string label{LabelOf(wallet, r.destination, found)};
        // An output without an address book entry has the label "" here, so a filter on the empty
        // label also lets such outputs through, and they then appear without a label member.
        if (filter_label && label != *filter_label) continue;
        UniValue entry{UniValue::VOBJ};
        AppendAddressField(entry, r.destination);
        // The received entry keeps only the output's index, so the script is taken from the
        // transaction itself; at() throws on an index out of range instead of reading past the
        // outputs.
        PushParentDescriptors(wallet, wtx.tx->vout.at(static_cast<size_t>(r.vout)).scriptPubKey, entry);
        std::string category{"receive"};
        // A coinbase output gets its category from its state in the chain. The depth test has to
        // come first: at depth 0 or below the block is not in the main chain and the entry is an
        // orphan, whatever the maturity check would say.
        if (wtx.IsCoinBase()) {
            const int coinbase_depth{wallet.TxDepthInMainChain(wtx)};
            if (coinbase_depth < 1) {
                category = "orphan";
            } else if (wallet.IsImmatureCoinbase(wtx)) {
                category = "immature";
            } else {
                category = "generate";
            }
        }
        entry.set_member("category", category);
        entry.set_member("amount", AmountToJSON(r.amount));
        if (found) entry.set_member("label", label);
        entry.set_member("vout", r.vout);
        entry.set_member("abandoned", abandoned);
        // The long form adds the transaction-wide fields, which are the same in each entry of one
        // transaction; gettransaction leaves them out of its details because it has them at the
        // top level.
        if (long_form) WalletTxToJSON(wallet, wtx, entry);
        PushEntry(out, std::move(entry));
    }
}

//! The members every listing entry documents before the transaction fields.
std::vector<RPCResult> EntryHeadDocs(bool with_label)
{
    std::vector<RPCResult> docs{
        {RPCResult::Type::STR, "address", /*optional=*/true,
         "The quendal address of the transaction (not returned if the output does not have an address, e.g. OP_RETURN null data)."},
        {RPCResult::Type::STR, "category",
         "The transaction category.\n"
         "\"send\"                  Transactions sent.\n"
         "\"receive\"               Non-coinbase transactions received.\n"
         "\"generate\"              Coinbase transactions received with more than 100 confirmations.\n"
         "\"immature\"              Coinbase transactions received with 100 or fewer confirmations.\n"
         "\"orphan\"                Orphaned coinbase transactions received."},
        {RPCResult::Type::AMOUNT, "amount",
         "The amount in " + CURRENCY_UNIT + ". This is negative for the 'send' category, and is positive\n"
         "for all other categories"},
    };
    // LongEntryDocs passes false when it adds the label row at the end itself; otherwise the help
    // would show the row twice.
    if (with_label) docs.push_back({RPCResult::Type::STR, "label", /*optional=*/true, "A comment for the address/transaction, if any"});
    docs.push_back({RPCResult::Type::NUM, "vout", "the vout value"});
    docs.push_back({RPCResult::Type::AMOUNT, "fee", /*optional=*/true,
                    "The amount of the fee in " + CURRENCY_UNIT + ". This is negative and only available for the\n"
                    "'send' category of transactions."});
    return docs;
}

// Kept apart from EntryHeadDocs because the long form puts this row after the transaction fields,
// while gettransaction puts it right after the head rows.
RPCResult AbandonedDoc()
{
    return {RPCResult::Type::BOOL, "abandoned",
            "'true' if the transaction has been abandoned (inputs are respendable)."};
}

//! The long-form entry documentation; label before vout for listtransactions, last for listsinceblock.
std::vector<RPCResult> LongEntryDocs(bool label_last)
{
    std::vector<RPCResult> docs{EntryHeadDocs(!label_last)};
    // WalletTxResultDocs returns a fresh vector, which the loop keeps alive until it ends, so its
    // rows can be moved out instead of copied.
    for (RPCResult& doc : WalletTxResultDocs()) docs.push_back(std::move(doc));
    docs.push_back(AbandonedDoc());
    if (label_last) docs.push_back({RPCResult::Type::STR, "label", /*optional=*/true, "A comment for the address/transaction, if any"});
    return docs;
}

// Help text for include_watchonly. The handlers do not read that argument, but its row holds the
// position, so that later arguments keep their index, such as verbose at 2 in gettransaction or
// include_removed at 3 in listsinceblock.
const char* const DEPRECATED_WATCHONLY{"(DEPRECATED) No longer used"};

//! A signed 32-bit argument, or fallback when it is null.
int IntArgument(const UniValue& value, int fallback)
{
    return value.is_null() ? fallback : value.AsInteger<int>();
}

// Like IntArgument, this lets a caller pass null for an argument in the middle and still set a
// later one: null selects the fallback, which has to agree with the default stated in the help.
bool BoolArgument(const UniValue& value, bool fallback)
{
    return value.is_null() ? fallback : value.as_bool();
}

//! A coinbase of depth 0 or less never counts; an immature one only on request.
bool CountsAsReceived(const CWallet& wallet, const CWalletTx& wtx, int depth, int min_depth,
                      bool include_immature_coinbase)
{
    // Applied first, so a min_depth of 0 admits unconfirmed payments but still drops conflicted
    // ones, whose depth is negative.
    if (depth < min_depth) return false;
    // Matters when min_depth is 0 or less: a coinbase at depth 0 passes the test above, yet its
    // block is not in the main chain and its outputs were not received.
    if (wtx.IsCoinBase() && depth < 1) return false;
    if (!include_immature_coinbase && wallet.IsImmatureCoinbase(wtx)) return false;
    return true;
}

} // namespace

// Adds the fields that describe the transaction as a whole to entry, which may already hold other
// members. The depth, the state and the conflict sets are read separately, so the caller has to
// keep the wallet locked for them to describe one moment. A member added here needs a row in
// WalletTxResultDocs too.
void WalletTxToJSON(const CWallet& wallet, const CWalletTx& wtx, UniValue& entry)
{
    interfaces::Chain& chain{wallet.chain()};
    const int confirms{wallet.TxDepthInMainChain(wtx)};
    entry.set_member("confirmations", confirms);
    if (wtx.IsCoinBase()) entry.set_member("generated", true);
    // Block details exist only in the confirmed state. In the other states, a conflicted
    // transaction included, the trusted member is written instead, so a reader sees one group or
    // the other.
    if (const auto* conf{wtx.state<TxStateConfirmed>()}) {
        entry.set_member("blockhash", conf->confirmed_block_hash.ToHexString());
        entry.set_member("blockheight", conf->confirmed_block_height);
        entry.set_member("blockindex", conf->index_in_block);
        int64_t block_time{0};
        // The wallet stores the hash, height and index but asks the node for the block time. A
        // block the wallet counts as confirmed has to be known to the node, so a failed lookup is
        // raised as an internal error and no entry with a time of 0 goes out.
        CHECK_NONFATAL(chain.findBlock(conf->confirmed_block_hash, FoundBlock().time(block_time)));
        entry.set_member("blocktime", block_time);
    } else {
        entry.set_member("trusted", IsTxTrusted(wallet, wtx));
    }
    entry.set_member("txid", wtx.GetHash().ToHexString());
    entry.set_member("wtxid", wtx.GetWitnessHash().ToHexString());
    // Two different sets: walletconflicts comes from the wallet's own record of transactions that
    // clash with this one, while mempool_conflicts is the set of ids kept on the transaction for
    // clashes in the mempool.
    UniValue conflicts{UniValue::VARR};
    for (const Txid& id : wallet.TxConflicts(wtx)) conflicts.append(id.ToHexString());
    entry.set_member("walletconflicts", std::move(conflicts));
    UniValue mempool_conflicts{UniValue::VARR};
    for (const Txid& id : wtx.mempool_conflicts) mempool_conflicts.append(id.ToHexString());
    entry.set_member("mempoolconflicts", std::move(mempool_conflicts));
    entry.set_member("time", wtx.TxTime());
    entry.set_member("timereceived", static_cast<int64_t>(wtx.time_received));

    std::string replaceable{"no"};
    // A transaction in a block can no longer be replaced, so it keeps "no" without asking the
    // node. At depth 0 or below the node decides, and answers "unknown" when it cannot tell.
    if (confirms <= 0) {
        // The switch has no default, which lets a compiler warn when a state is added to the enum
        // without a text here.
        switch (chain.replaceabilityState(*wtx.tx)) {
        case RBFTransactionState::UNDETERMINED: replaceable = "unknown"; break;
        case RBFTransactionState::REPLACEABLE: replaceable = "yes"; break;
        case RBFTransactionState::NOT_REPLACEABLE: replaceable = "no"; break;
        }
    }
    entry.set_member("bip125-replaceable", replaceable);
    // The stored key/value pairs become members under their own names, next to the fixed ones.
    // Documented fields with no line of their own above, such as comment or to, can reach the JSON
    // only this way.
    for (const auto& [key, value] : wtx.mapValue) entry.set_member(key, value);
}

// This overload collects into a vector, which listtransactions needs because it cuts a slice out
// of the entries and reverses it before building its array.
void AppendTransactionEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool long_form,
                              std::vector<UniValue>& out, const std::optional<std::string>& filter_label,
                              bool include_change)
{
    AppendEntriesTo(wallet, wtx, min_depth, long_form, out, filter_label, include_change);
}

// This overload appends directly to a JSON array, for callers that keep the entries in the order
// they are produced. Both overloads forward to the one template, so the listings cannot drift
// apart.
void AppendTransactionEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool long_form,
                              UniValue& out, const std::optional<std::string>& filter_label, bool include_change)
{
    AppendEntriesTo(wallet, wtx, min_depth, long_form, out, filter_label, include_change);
}

void AppendAddressField(UniValue& entry, const AddressDestination& dest)
{
    // An output without an address, such as a null data output, gets no address member at all
    // instead of an empty string; the help marks the field as optional for this reason.
    if (IsValidDestination(dest)) entry.set_member("address", FormatAddress(dest));
}

// The rows are shared by gettransaction and the long listing entries. Most match what
// WalletTxToJSON writes; parent_descs is different, since it is added for received outputs by
// AppendEntriesTo. The vector is built anew on each call, so callers may move rows out of it.
std::vector<RPCResult> WalletTxResultDocs()
{
    return {
        {RPCResult::Type::NUM, "confirmations",
         "The number of confirmations for the transaction. Negative confirmations means the\n"
         "transaction conflicted that many blocks ago."},
        {RPCResult::Type::BOOL, "generated", /*optional=*/true, "Only present if the transaction's only input is a coinbase one."},
        {RPCResult::Type::BOOL, "trusted", /*optional=*/true,
         "Whether we consider the transaction to be trusted and safe to spend from.\n"
         "Only present when the transaction has 0 confirmations (or negative confirmations, if conflicted)."},
        {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true, "The block hash containing the transaction."},
        {RPCResult::Type::NUM, "blockheight", /*optional=*/true, "The block height containing the transaction."},
        {RPCResult::Type::NUM, "blockindex", /*optional=*/true, "The index of the transaction in the block that includes it."},
        {RPCResult::Type::NUM_TIMESTAMP, "blocktime", /*optional=*/true, "The block time expressed in " + EPOCH_TIME + "."},
        {RPCResult::Type::STR_HEX, "txid", "The transaction id."},
        {RPCResult::Type::STR_HEX, "wtxid", "The hash of serialized transaction, including witness data."},
        {RPCResult::Type::ARR, "walletconflicts", "Confirmed transactions that have been detected by the wallet to conflict with this transaction.",
         {
             {RPCResult::Type::STR_HEX, "txid", "The transaction id."},
         }},
        {RPCResult::Type::STR_HEX, "replaced_by_txid", /*optional=*/true, "Only if 'category' is 'send'. The txid if this tx was replaced."},
        {RPCResult::Type::STR_HEX, "replaces_txid", /*optional=*/true, "Only if 'category' is 'send'. The txid if this tx replaces another."},
        {RPCResult::Type::ARR, "mempoolconflicts", "Transactions in the mempool that directly conflict with either this transaction or an ancestor transaction",
         {
             {RPCResult::Type::STR_HEX, "txid", "The transaction id."},
         }},
        {RPCResult::Type::STR, "to", /*optional=*/true, "If a comment to is associated with the transaction."},
        {RPCResult::Type::NUM_TIMESTAMP, "time", "The transaction time expressed in " + EPOCH_TIME + "."},
        {RPCResult::Type::NUM_TIMESTAMP, "timereceived", "The time received expressed in " + EPOCH_TIME + "."},
        {RPCResult::Type::STR, "comment", /*optional=*/true, "If a comment is associated with the transaction, only present if not empty."},
        {RPCResult::Type::STR, "bip125-replaceable",
         "(\"yes|no|unknown\") Whether this transaction signals BIP125 replaceability or has an unconfirmed ancestor signaling BIP125 replaceability.\n"
         "May be unknown for unconfirmed transactions not in the mempool because their unconfirmed ancestors are unknown."},
        {RPCResult::Type::ARR, "parent_descs", /*optional=*/true, "Only if 'category' is 'received'. List of parent descriptors for the output script of this coin.",
         {
             {RPCResult::Type::STR, "desc", "The descriptor string."},
         }},
    };
}

// Works in two passes: first it walks the wallet's transactions and adds up what each own address
// received, then it walks the address book and turns the sums into rows. The address book decides
// what is shown, so payments to an own address without an entry, or with a change entry, are
// counted in the first pass but not reported. params are the raw arguments of the calling command;
// the immature flag is passed separately because its position differs between the two commands.
UniValue ListReceived(const CWallet& wallet, const UniValue& params, bool by_label, bool include_immature_coinbase)
{
    // The running sum for one address or one label. confirmations holds the smallest depth seen,
    // that is, the most recent payment; it starts at the largest int so that the first std::min
    // takes the real depth, and a value still at that maximum means that nothing was received.
    struct Tally {
        CAmount amount{0};
        int confirmations{std::numeric_limits<int>::max()};
        std::vector<Txid> txids;
    };

    const int min_depth{IntArgument(params.at_index(0), 1)};
    const bool include_empty{BoolArgument(params.at_index(1), false)};

    std::optional<AddressDestination> filter;
    // Position 3 is the address filter only in listreceivedbyaddress. In listreceivedbylabel the
    // same position holds include_immature_coinbase, a boolean, so it must not be read as a string
    // here.
    if (!by_label) {
        const UniValue& value{params.at_index(3)};
        // An empty string counts as no filter, so a caller can skip the filter and still give the
        // argument after it.
        if (!value.is_null() && !value.get_str().empty()) {
            if (!IsValidAddressString(value.get_str())) {
                throw MakeRPCErrorObject(RPC_WALLET_ERROR, "address_filter parameter was invalid");
            }
            filter = ParseAddress(value.get_str());
        }
    }

    std::map<AddressDestination, Tally> tally;
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        const int depth{wallet.TxDepthInMainChain(wtx)};
        if (!CountsAsReceived(wallet, wtx, depth, min_depth, include_immature_coinbase)) continue;
        for (const CTxOut& txout : wtx.tx->vout) {
            AddressDestination dest;
            // Outputs whose script has no address form cannot be matched with an address book
            // entry and are passed over.
            if (!ScriptToDestination(txout.scriptPubKey, dest)) continue;
            if (filter && !(dest == *filter)) continue;
            if (!wallet.IsMineDestination(dest)) continue;
            // operator[] creates the tally on the first payment, so an address is in the map
            // exactly when at least one output counted for it. per_entry relies on this to tell
            // used addresses from unused ones.
            Tally& item{tally[dest]};
            item.amount += txout.nValue;
            // Keeps the smallest depth: payments at depths 12 and 3 give 3 confirmations for the
            // address.
            item.confirmations = std::min(item.confirmations, depth);
            // Runs once per output, so a transaction that pays the same address twice adds both
            // amounts and has its id listed twice.
            item.txids.push_back(txid);
        }
    }

    UniValue result{UniValue::VARR};
    std::map<std::string, Tally> label_tally;
    // Handles one address book entry. For the address listing it appends a finished row; for the
    // label listing it only folds the sums into label_tally, because other addresses may share the
    // label and the rows can be written only once all entries have been seen.
    const auto per_entry{[&](const AddressDestination& dest, const std::string& label, bool is_change) {
        if (is_change) return;
        const auto it{tally.find(dest)};
        // An address without payments is dropped unless include_empty asks for it; it then goes on
        // with amount 0 and the starting value for confirmations.
        if (it == tally.end() && !include_empty) return;
        const CAmount amount{it == tally.end() ? 0 : it->second.amount};
        const int confirmations{it == tally.end() ? std::numeric_limits<int>::max() : it->second.confirmations};
        if (by_label) {
            // The label's tally is created even for an amount of 0, which is how include_empty
            // makes unused labels appear.
            Tally& item{label_tally[label]};
            item.amount += amount;
            // Because unused addresses carry the largest int, they do not disturb the minimum: a
            // label with one address at 5 confirmations and one unused address reports 5.
            item.confirmations = std::min(item.confirmations, confirmations);
            return;
        }
        UniValue obj{UniValue::VOBJ};
        obj.set_member("address", FormatAddress(dest));
        obj.set_member("amount", AmountToJSON(amount));
        // The marker for "nothing received" is shown as 0, not as the largest int.
        obj.set_member("confirmations", confirmations == std::numeric_limits<int>::max() ? 0 : confirmations);
        obj.set_member("label", label);
        UniValue txids{UniValue::VARR};
        if (it != tally.end()) {
            for (const Txid& id : it->second.txids) txids.append(id.ToHexString());
        }
        obj.set_member("txids", std::move(txids));
        result.append(std::move(obj));
    }};

    if (filter) {
        // With a filter, one lookup replaces the walk over the address book. If the address has no
        // entry, or only a change entry, the result is an empty array and not an error.
        if (const AddressBookEntry* entry{wallet.FindAddressBookEntry(*filter, /*allow_change=*/false)}) {
            per_entry(*filter, *entry->label, /*is_change=*/false);
        }
    } else {
        // The purpose of the entry is not used: each entry that is not change is reported,
        // whatever it was created for.
        wallet.ForEachAddressBookEntry([&](const AddressDestination& dest, const std::string& label, bool is_change,
                                           const std::optional<AddressPurpose>&) { per_entry(dest, label, is_change); });
    }

    if (by_label) {
        // The rows of the label listing come out in the sort order of the labels, since
        // label_tally is a std::map.
        for (const auto& [label, item] : label_tally) {
            UniValue obj{UniValue::VOBJ};
            obj.set_member("amount", AmountToJSON(item.amount));
            obj.set_member("confirmations",
                           item.confirmations == std::numeric_limits<int>::max() ? 0 : item.confirmations);
            obj.set_member("label", label);
            result.append(std::move(obj));
        }
    }
    return result;
}

// Returns a single sum for one address or for all addresses with one label. Unlike ListReceived it
// turns the addresses into scripts once and compares the outputs with those, and it reports an
// unknown label or a foreign address as an error, so that a result of 0 means an own address
// without counted payments. The address or label is in position 0, minconf in 1 and the immature
// flag in 2.
CAmount TotalReceived(const CWallet& wallet, const UniValue& params, bool by_label)
{
    std::vector<AddressDestination> candidates;
    if (by_label) {
        const std::string label{LabelArgument(params.at_index(0))};
        // Change entries are left out, so the sum covers the addresses that ListReceived would
        // report under this label.
        candidates = wallet.ListAddrBookAddresses(AddressBookFilter{label, /*ignore_change=*/true});
        if (candidates.empty()) throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Label not found in wallet");
    } else {
        const AddressDestination dest{ParseAddress(params.at_index(0).get_str())};
        if (!IsValidDestination(dest)) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Quendal address");
        candidates.push_back(dest);
    }

    // A set makes each output count at most once, even if two candidates lead to the same script.
    ScriptSet scripts;
    for (const AddressDestination& dest : candidates) {
        CScript script{ScriptForDestination(dest)};
        // Scripts that do not belong to the wallet are dropped. A label may also be attached to
        // somebody else's address, and transactions in the wallet that pay it would otherwise be
        // counted as received.
        if (wallet.IsMineScript(script)) scripts.insert(std::move(script));
    }
    // Reached when no candidate is the wallet's own: a foreign address, or a label used only for
    // foreign addresses.
    if (scripts.empty()) throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Address not found in wallet");

    const int min_depth{IntArgument(params.at_index(1), 1)};
    const bool include_immature_coinbase{BoolArgument(params.at_index(2), false)};

    CAmount amount{0};
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        const int depth{wallet.TxDepthInMainChain(wtx)};
        if (!CountsAsReceived(wallet, wtx, depth, min_depth, include_immature_coinbase)) continue;
        for (const CTxOut& txout : wtx.tx->vout) {
            // The comparison is on the exact output script, so there is no need to decode an
            // address for each output.
            if (scripts.count(txout.scriptPubKey)) amount += txout.nValue;
        }
    }
    return amount;
}

// Reports one wallet transaction: the net amount, the shared transaction fields, one short entry
// per output in details, the raw hex and, on request, the decoded form. The help rows are put
// together first from the same helpers that the listings use, followed by the handler that fills
// them.
RPCHelpMan gettransaction()
{
    std::vector<RPCResult> docs{
        {RPCResult::Type::AMOUNT, "amount", "The amount in " + CURRENCY_UNIT},
        {RPCResult::Type::AMOUNT, "fee", /*optional=*/true,
         "The amount of the fee in " + CURRENCY_UNIT + ". This is negative and only available for the\n"
         "'send' category of transactions."},
    };
    for (RPCResult& doc : WalletTxResultDocs()) docs.push_back(std::move(doc));
    // The details entries are in short form, so they are documented with the head rows, the
    // abandoned flag and the descriptors, without the transaction-wide fields.
    std::vector<RPCResult> detail{EntryHeadDocs(/*with_label=*/true)};
    detail.push_back(AbandonedDoc());
    detail.push_back({RPCResult::Type::ARR, "parent_descs", /*optional=*/true,
                      "Only if 'category' is 'received'. List of parent descriptors for the output script of this coin.",
                      {{RPCResult::Type::STR, "desc", "The descriptor string."}}});
    docs.push_back({RPCResult::Type::ARR, "details", "", {{RPCResult::Type::OBJ, "", "", detail}}});
    docs.push_back({RPCResult::Type::STR_HEX, "hex", "Raw data for transaction"});
    docs.push_back({RPCResult::Type::OBJ, "decoded", /*optional=*/true,
                    "The decoded transaction (only present when `verbose` is passed)",
                    TransactionResultDocs("The transaction id", /*include_change=*/true)});
    docs.push_back(LastProcessedBlockDoc());

    const std::string example_txid{"\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\""};
    return RPCHelpMan{
        "gettransaction",
        "Get detailed information about in-wallet transaction <txid>\n",
        {
            {"txid", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The transaction id"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, DEPRECATED_WATCHONLY},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Whether to include a `decoded` field containing the decoded transaction (equivalent to RPC decoderawtransaction)"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", docs},
        RPCExamples{CliExampleLine("gettransaction", example_txid) +
                    CliExampleLine("gettransaction", example_txid + " true") +
                    CliExampleLine("gettransaction", example_txid + " false true") +
                    RpcCurlExampleLine("gettransaction", example_txid)},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet object alive for the whole call, even if it is
            // unloaded meanwhile; the reference below depends on it.
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            // Waits for the wallet to process the blocks already known, so the answer reflects
            // them. It comes before cs_wallet is taken, so that other threads needing the lock,
            // such as those feeding the wallet new blocks, are not held up by the wait.
            pwallet->WaitUntilCaughtUpWithChain();
            MutexLockScope lock{wallet.cs_wallet};

            const Txid txid{Txid::FromUint256(ParseHashValue(request.params.at_index(0), "txid"))};
            const bool verbose{BoolArgument(request.params.at_index(2), false)};

            UniValue entry{UniValue::VOBJ};
            const auto it{wallet.mapWallet.find(txid)};
            if (it == wallet.mapWallet.end()) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id");
            }
            // A reference into mapWallet, valid here because the lock is held until the handler
            // returns.
            const CWalletTx& wtx{it->second};

            const CAmount credit{CachedTxCredit(wallet, wtx, /*avoid_reuse=*/false)};
            const CAmount debit{CachedTxDebit(wallet, wtx, /*avoid_reuse=*/false)};
            const bool from_me{CachedTxFromMe(wallet, wtx)};
            // The fee comes out negative, since the outputs are worth less than the inputs. If the
            // wallet spends 100, pays 30 and gets 69 back as change, the outputs total 99, the
            // debit is 100 and the fee is -1. A transaction from others has no fee that the wallet
            // could report, so 0 is used.
            const CAmount fee{from_me ? wtx.tx->GetValueOut() - debit : 0};
            // The net effect without the fee. In the example above, 69 - 100 - (-1) = -30, just
            // the payment. For a purely incoming transaction debit and fee are 0 and the whole
            // credit remains.
            entry.set_member("amount", AmountToJSON(credit - debit - fee));
            if (from_me) entry.set_member("fee", AmountToJSON(fee));

            WalletTxToJSON(wallet, wtx, entry);

            UniValue details{UniValue::VARR};
            // With a minimum depth of 0, the receives of a conflicted transaction are missing from
            // details although the transaction itself is still reported.
            AppendTransactionEntries(wallet, wtx, 0, /*long_form=*/false, details, std::nullopt,
                                     /*include_change=*/false);
            entry.set_member("details", std::move(details));
            entry.set_member("hex", TransactionToHex(*wtx.tx));

            if (verbose) {
                UniValue decoded{UniValue::VOBJ};
                // The callback lets the decoder ask the wallet which outputs are change, something
                // the raw transaction does not tell.
                TxToUniv(*wtx.tx, uint256{}, decoded, /*include_hex=*/false, /*txundo=*/nullptr,
                         TxVerbosity::SHOW_DETAILS,
                         [&wallet](const CTxOut& txout) { return IsChangeOutput(wallet, txout); });
                entry.set_member("decoded", std::move(decoded));
            }
            AddLastProcessedBlockField(entry, wallet);
            return entry;
        },
    };
}

// Lists the newest entries, walking the wallet's order from the back and stopping as soon as
// enough have been collected. count and skip refer to entries and not to transactions, so a page
// border can fall inside a transaction with several outputs.
RPCHelpMan listtransactions()
{
    return RPCHelpMan{
        "listtransactions",
        "If a label name is provided, this will return only incoming transactions paying to addresses with the specified label.\n"
        "\nReturns up to 'count' most recent transactions ordered from oldest to newest while skipping the first number of \n"
        "transactions specified in the 'skip' argument. A transaction can have multiple entries in this RPC response. \n"
        "For instance, a wallet transaction that pays three addresses — one wallet-owned and two external — will produce \n"
        "four entries. The payment to the wallet-owned address appears both as a send entry and as a receive entry. \n"
        "As a result, the RPC response will contain one entry in the receive category and three entries in the send category.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
             "If set, should be a valid label name to return only incoming transactions\n"
             "with the specified label, or \"*\" to disable filtering and return all transactions."},
            {"count", RPCArg::Type::NUM, RPCArg::Default{10}, "The number of transactions to return"},
            {"skip", RPCArg::Type::NUM, RPCArg::Default{0}, "The number of transactions to skip"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, DEPRECATED_WATCHONLY},
        },
        RPCResult{RPCResult::Type::ARR, "", "", {{RPCResult::Type::OBJ, "", "", LongEntryDocs(/*label_last=*/false)}}},
        RPCExamples{"\nList the most recent 10 transactions in the systems\n" + CliExampleLine("listtransactions", "") +
                    "\nList transactions 100 to 120\n" + CliExampleLine("listtransactions", "\"*\" 20 100") +
                    "\nAs a JSON-RPC call\n" + RpcCurlExampleLine("listtransactions", "\"*\", 20, 100")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            pwallet->WaitUntilCaughtUpWithChain();

            std::optional<std::string> filter_label;
            // Null and "*" both leave filter_label unset, which is the only case in which send
            // entries are listed.
            if (const UniValue& value{request.params.at_index(0)}; !value.is_null() && value.get_str() != "*") {
                filter_label = LabelArgument(value);
                // The empty label is refused here, unlike in listsinceblock, which passes it on as
                // a filter.
                if (filter_label->empty()) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                             "Label argument must be a valid label name or \"*\".");
                }
            }
            const int count{IntArgument(request.params.at_index(1), 10)};
            const int skip{IntArgument(request.params.at_index(2), 0)};
            if (count < 0) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Negative count");
            if (skip < 0) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Negative from");

            // 64 bits: count + skip can exceed the 32-bit range.
            const uint64_t wanted{static_cast<uint64_t>(count) + static_cast<uint64_t>(skip)};
            // Entries are gathered newest first, so index 0 is the newest. They are complete JSON
            // values that no longer refer to the wallet, so the lock can be released before the
            // result is put together.
            std::vector<UniValue> entries;
            {
                MutexLockScope lock{wallet.cs_wallet};
                for (auto it{wallet.m_tx_order.rbegin()}; it != wallet.m_tx_order.rend(); ++it) {
                    AppendTransactionEntries(wallet, *it->second, 0, /*long_form=*/true, entries, filter_label,
                                             /*include_change=*/false);
                    // Checked after a whole transaction has been added, so the vector can end up
                    // longer than wanted; the clamping below cuts off the surplus. With a label
                    // filter many transactions may add nothing, and the walk goes on past them.
                    if (entries.size() >= wanted) break;
                }
            }

            const uint64_t n{entries.size()};
            // skip and count are clamped to what was found. With 25 entries, skip 20 and count 10,
            // s is 20 and c is 5; with skip 40, s is 25 and c is 0, and the result is empty.
            // Clamping s first keeps n - s from wrapping below zero.
            const uint64_t s{std::min<uint64_t>(static_cast<uint64_t>(skip), n)};
            const uint64_t c{std::min<uint64_t>(static_cast<uint64_t>(count), n - s)};
            UniValue result{UniValue::VARR};
            // Runs backwards over the slice, so the output goes from oldest to newest. i stays one
            // above the index it reads, which lets the unsigned counter stop at s even when s is
            // 0. In the example above it emits the indexes 24 down to 20.
            for (uint64_t i = s + c; i > s; --i) result.append(std::move(entries[i - 1]));
            return result;
        },
    };
}

// Lists what changed for the wallet since a given block. The transactions part compares depths
// with the fork point between that block and the wallet's last processed block; the removed part
// walks the abandoned branch from the given block back to the fork point. The returned lastblock
// is meant as the blockhash of the next call.
RPCHelpMan listsinceblock()
{
    const std::string example_hash{"\"000000000000000bacf66f7497b7dc45ef753ee9a7d38571037cdb1a57f663ad\""};
    return RPCHelpMan{
        "listsinceblock",
        "Get all transactions in blocks since block [blockhash], or all transactions if omitted.\n"
        "If \"blockhash\" is no longer a part of the main chain, transactions from the fork point onward are included.\n"
        "Additionally, if include_removed is set, transactions affecting the wallet which were removed are returned in the \"removed\" array.\n",
        {
            {"blockhash", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
             "If set, the block hash to list transactions since, otherwise list all transactions."},
            {"target_confirmations", RPCArg::Type::NUM, RPCArg::Default{1},
             "Return the nth block hash from the main chain. e.g. 1 would mean the best block hash. Note: this is not used as a filter, but only affects [lastblock] in the return value"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, DEPRECATED_WATCHONLY},
            {"include_removed", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Show transactions that were removed due to a reorg in the \"removed\" array\n"
             "(not guaranteed to work on pruned nodes)"},
            {"include_change", RPCArg::Type::BOOL, RPCArg::Default{false}, "Also add entries for change outputs.\n"},
            {"label", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
             "Return only incoming transactions paying to addresses with the specified label.\n"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "transactions", "", {{RPCResult::Type::OBJ, "", "", LongEntryDocs(/*label_last=*/true)}}},
                      {RPCResult::Type::ARR, "removed", /*optional=*/true,
                       "<structure is the same as \"transactions\" above, only present if include_removed=true>\n"
                       "Note: transactions that were re-added in the active chain will appear as-is in this array, and may thus have a positive confirmation count.",
                       {{RPCResult::Type::ELLIPSIS, "", ""}}},
                      {RPCResult::Type::STR_HEX, "lastblock",
                       "The hash of the block (target_confirmations-1) from the best block on the main chain, or the genesis hash if the referenced block does not exist yet. This is typically used to feed back into listsinceblock the next time you call it. So you would generally use a target_confirmations of say 6, so you will be continually re-notified of transactions until they've reached 6 confirmations plus any new ones"},
                  }},
        RPCExamples{CliExampleLine("listsinceblock", "") + CliExampleLine("listsinceblock", example_hash + " 6") +
                    RpcCurlExampleLine("listsinceblock", example_hash + ", 6")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            pwallet->WaitUntilCaughtUpWithChain();
            MutexLockScope lock{wallet.cs_wallet};
            interfaces::Chain& chain{wallet.chain()};

            // height is the fork point and altheight the height of the given block itself. They
            // are equal when the block is still in the chain; altheight is larger when it was
            // reorganized away. Both stay unset when no block was given.
            std::optional<int> height;
            std::optional<int> altheight;
            int target_confirms{1};
            uint256 blockid;
            // An empty string is taken as "no block", so later arguments can be given without one.
            if (const UniValue& value{request.params.at_index(0)}; !value.is_null() && !value.get_str().empty()) {
                blockid = ParseHashValue(value, "blockhash");
                int common_height{-1};
                int given_height{-1};
                // Looks for the fork point against the wallet's last processed block, not the
                // node's tip, so that it agrees with the depths the wallet computes below.
                if (!chain.findLastCommonAncestor(blockid, wallet.m_last_block_processed_hash,
                                                  FoundBlock().height(common_height), FoundBlock().height(given_height),
                                                  FoundBlock())) {
                    throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                }
                height = common_height;
                altheight = given_height;
            }
            if (const UniValue& value{request.params.at_index(1)}; !value.is_null()) {
                target_confirms = value.AsInteger<int>();
                if (target_confirms < 1) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter");
            }
            const bool include_removed{BoolArgument(request.params.at_index(3), true)};
            const bool include_change{BoolArgument(request.params.at_index(4), false)};
            std::optional<std::string> filter_label;
            if (const UniValue& value{request.params.at_index(5)}; !value.is_null()) filter_label = LabelArgument(value);

            // The height the wallet has processed; both the depth limit and lastblock are derived
            // from it, so they describe the same chain state.
            const int last_height{wallet.m_last_block_processed_height};
            // 64 bits: a fork point far below the tip cannot overflow the bound.
            const int64_t depth_limit{height ? int64_t{last_height} + 1 - *height : -1};

            UniValue transactions{UniValue::VARR};
            for (const auto& [txid, wtx] : wallet.mapWallet) {
                const int64_t depth{wallet.TxDepthInMainChain(wtx)};
                // The absolute value also brings in transactions that were conflicted by a block
                // after the fork point, whose depth is negative. Unconfirmed ones have depth 0 and
                // are below any limit, so they are listed each time.
                if (depth_limit == -1 || std::abs(depth) < depth_limit) {
                    // The minimum depth of 0 still applies to receives, so a conflicted
                    // transaction that passed the test above contributes only its send entries.
                    AppendTransactionEntries(wallet, wtx, 0, /*long_form=*/true, transactions, filter_label,
                                             include_change);
                }
            }

            UniValue removed{UniValue::VARR};
            // Runs once for each block of the abandoned branch: a given block at height 105 and a
            // fork point at 102 mean blocks 105, 104 and 103. The fork block belongs to both
            // chains and is not read. If the given block is still in the chain the loop does not
            // run.
            while (include_removed && altheight && height && *altheight > *height) {
                CBlock block;
                // The full block is needed to see its transactions. A block that can no longer be
                // read, for example on a pruned node, fails the whole call so that the caller does
                // not take a partial list for a complete one.
                if (!chain.findBlock(blockid, FoundBlock().blockData(block)) || block.IsNull()) {
                    throw MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Can't read block from disk");
                }
                for (const CTransactionRef& tx : block.vtx) {
                    // Only transactions that the wallet still knows can be described; the others
                    // in the block do not concern it.
                    const auto it{wallet.mapWallet.find(tx->GetHash())};
                    if (it == wallet.mapWallet.end()) continue;
                    // The very low minimum depth turns the depth test off in practice, since
                    // removed transactions may be conflicted by now and their receives have to
                    // appear too.
                    AppendTransactionEntries(wallet, it->second, -100000000, /*long_form=*/true, removed,
                                             filter_label, include_change);
                }
                // The hash and the height must step back together: the hash picks the next block
                // to read and the height ends the loop.
                blockid = block.hashPrevBlock;
                --*altheight;
            }

            uint256 lastblock;
            // Keeps the height below from going negative. With the wallet at height 3 and a target
            // of 6 the target becomes 4, which leads to height 0, the genesis block.
            target_confirms = std::min(target_confirms, last_height + 1);
            // Finds the block that has exactly target_confirms confirmations: at height 100 a
            // target of 1 gives block 100 and a target of 6 gives block 95. Starting from the
            // wallet's own last block keeps the answer on the chain that the entries were computed
            // for.
            CHECK_NONFATAL(wallet.chain().findAncestorByHeight(wallet.m_last_block_processed_hash,
                                                               last_height + 1 - target_confirms,
                                                               FoundBlock().hash(lastblock)));

            UniValue result{UniValue::VOBJ};
            result.set_member("transactions", std::move(transactions));
            // Without include_removed the member is left out altogether, so an empty array means
            // that the branch was checked and nothing was found.
            if (include_removed) result.set_member("removed", std::move(removed));
            result.set_member("lastblock", lastblock.ToHexString());
            return result;
        },
    };
}

// A thin wrapper around ListReceived, which reads minconf, include_empty and address_filter from
// the raw arguments by position. The order of the rows here is therefore part of the contract
// between the two.
RPCHelpMan listreceivedbyaddress()
{
    return RPCHelpMan{
        "listreceivedbyaddress",
        "List balances by receiving address.\n",
        {
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1}, "The minimum number of confirmations before payments are included."},
            {"include_empty", RPCArg::Type::BOOL, RPCArg::Default{false}, "Whether to include addresses that haven't received any payments."},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, DEPRECATED_WATCHONLY},
            {"address_filter", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "If present and non-empty, only return information on this address."},
            {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false}, "Include immature coinbase transactions."},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR, "address", "The receiving address"},
                           {RPCResult::Type::AMOUNT, "amount", "The total amount in " + CURRENCY_UNIT + " received by the address"},
                           {RPCResult::Type::NUM, "confirmations", "The number of confirmations of the most recent transaction included"},
                           {RPCResult::Type::STR, "label", "The label of the receiving address. The default label is \"\""},
                           {RPCResult::Type::ARR, "txids", "",
                            {
                                {RPCResult::Type::STR_HEX, "txid", "The ids of transactions received with the address"},
                            }},
                       }},
                  }},
        RPCExamples{CliExampleLine("listreceivedbyaddress", "") + CliExampleLine("listreceivedbyaddress", "6 true") +
                    RpcCurlExampleLine("listreceivedbyaddress", "6, true, true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            pwallet->WaitUntilCaughtUpWithChain();
            // Position 4, because address_filter comes before it in this command.
            const bool include_immature_coinbase{BoolArgument(request.params.at_index(4), false)};
            MutexLockScope lock{pwallet->cs_wallet};
            return ListReceived(*pwallet, request.params, /*by_label=*/false, include_immature_coinbase);
        },
    };
}

// The same listing folded by label. It has no address filter, which moves
// include_immature_coinbase one position forward; ListReceived has to be told by_label so that it
// does not take that argument for an address.
RPCHelpMan listreceivedbylabel()
{
    return RPCHelpMan{
        "listreceivedbylabel",
        "List received transactions by label.\n",
        {
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1}, "The minimum number of confirmations before payments are included."},
            {"include_empty", RPCArg::Type::BOOL, RPCArg::Default{false}, "Whether to include labels that haven't received any payments."},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, DEPRECATED_WATCHONLY},
            {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false}, "Include immature coinbase transactions."},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::AMOUNT, "amount", "The total amount received by addresses with this label"},
                           {RPCResult::Type::NUM, "confirmations", "The number of confirmations of the most recent transaction included"},
                           {RPCResult::Type::STR, "label", "The label of the receiving address. The default label is \"\""},
                       }},
                  }},
        RPCExamples{CliExampleLine("listreceivedbylabel", "") + CliExampleLine("listreceivedbylabel", "6 true") +
                    RpcCurlExampleLine("listreceivedbylabel", "6, true, true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            pwallet->WaitUntilCaughtUpWithChain();
            // Position 3 here, against 4 in listreceivedbyaddress.
            const bool include_immature_coinbase{BoolArgument(request.params.at_index(3), false)};
            MutexLockScope lock{pwallet->cs_wallet};
            return ListReceived(*pwallet, request.params, /*by_label=*/true, include_immature_coinbase);
        },
    };
}

// The argument rows shared by the two total commands, which differ only in the first one. The
// order must stay as it is: TotalReceived reads minconf at position 1 and the immature flag at
// position 2. There is no include_watchonly row in between, unlike in the listings.
std::vector<RPCArg> ReceivedTotalArgs(RPCArg first)
{
    return {
        std::move(first),
        {"minconf", RPCArg::Type::NUM, RPCArg::Default{1}, "Only include transactions confirmed at least this many times."},
        {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false}, "Include immature coinbase transactions."},
    };
}

// Returns one amount for one address. A foreign address is an error, and payments count from one
// confirmation unless minconf says otherwise.
RPCHelpMan getreceivedbyaddress()
{
    return RPCHelpMan{
        "getreceivedbyaddress",
        "Returns the total amount received by the given address in transactions with at least minconf confirmations.\n",
        ReceivedTotalArgs({"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The quendal address for transactions."}),
        RPCResult{RPCResult::Type::AMOUNT, "amount", "The total amount in " + CURRENCY_UNIT + " received at this address."},
        RPCExamples{CliExampleLine("getreceivedbyaddress", "\"<address>\"") +
                    CliExampleLine("getreceivedbyaddress", "\"<address>\" 6") +
                    RpcCurlExampleLine("getreceivedbyaddress", "\"<address>\", 6")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            pwallet->WaitUntilCaughtUpWithChain();
            MutexLockScope lock{pwallet->cs_wallet};
            return AmountToJSON(TotalReceived(*pwallet, request.params, /*by_label=*/false));
        },
    };
}

// The same total over all addresses carrying the label, which may be the empty one. A label
// without any address is an error and does not yield 0.
RPCHelpMan getreceivedbylabel()
{
    return RPCHelpMan{
        "getreceivedbylabel",
        "Returns the total amount received by addresses with <label> in transactions with at least [minconf] confirmations.\n",
        ReceivedTotalArgs({"label", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
                           "The selected label, may be the default label using \"\"."}),
        RPCResult{RPCResult::Type::AMOUNT, "amount", "The total amount in " + CURRENCY_UNIT + " received for this label."},
        RPCExamples{CliExampleLine("getreceivedbylabel", "\"\"") + CliExampleLine("getreceivedbylabel", "\"tabby\" 6") +
                    RpcCurlExampleLine("getreceivedbylabel", "\"tabby\", 6")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            pwallet->WaitUntilCaughtUpWithChain();
            MutexLockScope lock{pwallet->cs_wallet};
            // by_label makes TotalReceived read argument 0 as a label and not as an address.
            return AmountToJSON(TotalReceived(*pwallet, request.params, /*by_label=*/true));
        },
    };
}

// Checks that the wallet knows the transaction and leaves the decision whether it may be abandoned
// to AbandonTransaction, turning each kind of refusal into its own RPC error.
RPCHelpMan abandontransaction()
{
    return RPCHelpMan{
        "abandontransaction",
        "Mark in-wallet transaction <txid> as abandoned\n"
        "This will mark this transaction and all its in-wallet descendants as abandoned which will allow\n"
        "for their inputs to be respent.  It can be used to replace \"stuck\" or evicted transactions.\n"
        "It only works on transactions which are not included in a block and are not currently in the mempool.\n"
        "It has no effect on transactions which are already abandoned.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{CliExampleLine("abandontransaction", "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\"") +
                    RpcCurlExampleLine("abandontransaction", "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            pwallet->WaitUntilCaughtUpWithChain();
            MutexLockScope lock{pwallet->cs_wallet};
            const Txid txid{Txid::FromUint256(ParseHashValue(request.params.at_index(0), "txid"))};
            // Checked beforehand so that an unknown id gets a message of its own, apart from the
            // one for a known transaction that cannot be abandoned.
            if (!pwallet->mapWallet.count(txid)) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id");
            }
            // Separates the two ways AbandonTransaction can fail: a text here is reported as a
            // wallet error, while an empty string with a false result means that the transaction
            // is not in a state to be abandoned.
            std::string storage_error;
            if (!pwallet->AbandonTransaction(txid, &storage_error)) {
                if (!storage_error.empty()) throw MakeRPCErrorObject(RPC_WALLET_ERROR, storage_error);
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not eligible for abandonment");
            }
            return UniValue{};
        },
    };
}

// Scans a range of blocks again for the wallet's transactions. The order matters: reserve the
// scan, keep the wallet from being locked, check the range and record a hold under cs_wallet, scan
// without cs_wallet, then settle the hold and only after that report success or failure.
RPCHelpMan rescanblockchain()
{
    return RPCHelpMan{
        "rescanblockchain",
        "Rescan the local blockchain for wallet related transactions.\n"
        "Note: Use \"getwalletinfo\" to query the scanning progress.\n"
        "The rescan is significantly faster if block filters are available\n"
        "(using startup option \"-blockfilterindex=1\").\n",
        {
            {"start_height", RPCArg::Type::NUM, RPCArg::Default{0}, "block height where the rescan should start"},
            {"stop_height", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE,
             "the last block height that should be scanned. If none is provided it will rescan up to the tip at return time of this call."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "start_height", "The block height where the rescan started (the requested height or 0)"},
                      {RPCResult::Type::NUM, "stop_height",
                       "The height of the last rescanned block. May be null in rare cases if there was a reorg and the call didn't scan any blocks because they were already scanned in the background."},
                  }},
        RPCExamples{CliExampleLine("rescanblockchain", "100000 120000") + RpcCurlExampleLine("rescanblockchain", "100000, 120000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // The heights given by the caller are checked against the last block the wallet has
            // processed, so it should have caught up first.
            wallet.WaitUntilCaughtUpWithChain();

            WalletRescanReserver reserver{wallet};
            // Only one scan may run at a time; a second call is refused at once and does not queue
            // up. The reserver is handed to the scan and lives until the handler ends.
            if (!reserver.reserve(/*with_passphrase=*/true)) {
                throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }

            // Held for the whole scan, so that the wallet cannot be locked under it.
            MutexLockScope keep_unlocked{wallet.m_crypt_state_mutex};
            // Declared outside the locked block because the scan and the clean-up after it need
            // these values once cs_wallet has been released.
            int start_height{0};
            std::optional<int> stop_height;
            uint256 start_block;
            std::optional<int> previous_hold;
            bool held{false};
            {
                MutexLockScope lock{wallet.cs_wallet};
                // Checked after m_crypt_state_mutex has been taken, so the answer stays true for
                // the rest of the call. Checking it earlier would leave a gap in which the wallet
                // could be locked.
                RequireUnlockedWallet(wallet);
                const int tip_height{wallet.m_last_block_processed_height};

                if (const UniValue& value{request.params.at_index(0)}; !value.is_null()) {
                    start_height = value.AsInteger<int>();
                    // The tip itself is a valid start and leads to a scan of a single block.
                    if (start_height < 0 || start_height > tip_height) {
                        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid start_height");
                    }
                }
                // Without a stop height the scan runs on to the tip. The clean-up below relies on
                // the same distinction, so the value stays unset and is not filled in with the tip
                // height.
                if (const UniValue& value{request.params.at_index(1)}; !value.is_null()) {
                    stop_height = value.AsInteger<int>();
                    if (*stop_height < 0 || *stop_height > tip_height) {
                        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid stop_height");
                    }
                    // Equal heights are accepted: a start and a stop of 500 scan just block 500.
                    if (*stop_height < start_height) {
                        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "stop_height must be greater than start_height");
                    }
                }

                interfaces::Chain& chain{wallet.chain()};
                // Checked before the hold is recorded, so a range that cannot be read fails
                // without having changed anything. The branches below only look for the most
                // fitting message, from the most specific cause to the most general.
                if (!chain.blocksPresentInRange(wallet.m_last_block_processed_hash, start_height, stop_height)) {
                    const std::optional<int> prune_height{chain.pruneHeight()};
                    // Pruning is the cause only if it reaches into the range: with a prune height
                    // of 800 a start at 500 hits missing blocks, while a start at 900 does not,
                    // and the failure must have another reason.
                    if (chain.blockFilesPruned() && prune_height && *prune_height >= start_height) {
                        throw MakeRPCErrorObject(RPC_MISC_ERROR,
                                                 "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height.");
                    }
                    if (chain.snapshotChainActive()) {
                        throw MakeRPCErrorObject(RPC_MISC_ERROR,
                                                 "Failed to rescan unavailable blocks likely due to an in-progress assumeutxo background sync. Check logs or getchainstates RPC for assumeutxo background sync progress and try again later.");
                    }
                    throw MakeRPCErrorObject(RPC_MISC_ERROR,
                                             "Failed to rescan unavailable blocks, potentially caused by data corruption. If the issue persists you may want to reindex (see -reindex option).");
                }
                // The start block is looked up as an ancestor of the wallet's last processed
                // block, so the hash belongs to the chain that the heights were checked against.
                CHECK_NONFATAL(chain.findAncestorByHeight(wallet.m_last_block_processed_hash, start_height,
                                                          FoundBlock().hash(start_block)));
                // Stored before the scan: a crash during it leaves the range to the next load.
                previous_hold = wallet.m_scan_hold_height;
                // held tells whether this call placed the hold. If not, the clean-up below leaves
                // the stored state alone.
                held = wallet.HoldScanAt(start_height);
            }

            // Runs without cs_wallet, so other commands can use the wallet during a long scan;
            // abortrescan in particular must be able to get through. Progress is not saved on the
            // way, since the hold recorded above already marks where to begin again.
            const CWallet::ScanResult result{wallet.ScanForWalletTransactions(
                start_block, start_height, stop_height, reserver, /*update=*/true, /*save_progress=*/false)};
            if (held) {
                MutexLockScope lock{wallet.cs_wallet};
                // An aborted scan has two possible causes. abortrescan sets m_abort_scan, so an
                // abort with the flag clear did not come from the user.
                if (result.status == CWallet::ScanResult::SCAN_ABORTED && !wallet.m_abort_scan) {
                    // Cut by a shutdown: the next load scans on from the first block not scanned.
                    const int next{result.last_scanned_height ? *result.last_scanned_height + 1 : start_height};
                    // An older hold further down must not be lost: with an earlier hold at 400 and
                    // next at 701, 400 stays, because the blocks from there are still due.
                    wallet.m_scan_hold_height = previous_hold ? std::min(*previous_hold, next) : next;
                    wallet.SaveBestBlock();
                } else if (result.status != CWallet::ScanResult::SCAN_ABORTED && !stop_height) {
                    wallet.ReleaseScanHold(start_height);
                } else {
                    // Stopped by the user, or short of the tip: as before the call.
                    wallet.m_scan_hold_height = previous_hold;
                    wallet.SaveBestBlock();
                }
            }
            // Comes after the hold has been settled, because two of the cases throw and would
            // otherwise leave the hold of this call in place.
            switch (result.status) {
            case CWallet::ScanResult::SCAN_OK: break;
            case CWallet::ScanResult::SCAN_FAILED:
                throw MakeRPCErrorObject(RPC_MISC_ERROR, "Rescan failed. Potentially corrupted data files.");
            case CWallet::ScanResult::SCAN_ABORTED:
                throw MakeRPCErrorObject(RPC_MISC_ERROR, "Rescan aborted.");
            }
            UniValue response{UniValue::VOBJ};
            response.set_member("start_height", start_height);
            // Null when the scan finished without visiting a block; otherwise the last height it
            // really reached, which can differ from the requested stop.
            response.set_member("stop_height", result.last_scanned_height ? UniValue{*result.last_scanned_height} : UniValue{});
            return response;
        },
    };
}

// Asks a running scan to stop by setting a flag, and returns without waiting for it to end. It
// takes neither cs_wallet nor the mutex that rescanblockchain holds for its whole run, and does
// not wait for the chain, as that could block it until the scan was over.
RPCHelpMan abortrescan()
{
    return RPCHelpMan{
        "abortrescan",
        "Stops current wallet rescan triggered by an RPC call, e.g. by a rescanblockchain call.\n"
        "Note: Use \"getwalletinfo\" to query the scanning progress.\n",
        {},
        RPCResult{RPCResult::Type::BOOL, "", "Whether the abort was successful"},
        RPCExamples{"\nStart a rescan\n" + CliExampleLine("rescanblockchain", "") +
                    "\nAbort the running wallet rescan\n" + CliExampleLine("abortrescan", "") +
                    "\nAs a JSON-RPC call\n" + RpcCurlExampleLine("abortrescan", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            // With no scan running the flag is left untouched and the answer is false, since there
            // was nothing to abort.
            if (!pwallet->m_scan_running) return false;
            // Only the first request of a scan reports true.
            return !pwallet->m_abort_scan.exchange(true);
        },
    };
}

} // namespace wallet
