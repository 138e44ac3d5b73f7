// Importing and listing the wallet's descriptors.

#include <wallet/rpc/wallet.h>

#include <addresstype.h>
#include <interfaces/chain.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <psbt.h>
#include <node/transaction.h>
#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <tinyformat/tinyformat.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/sync.h>
#include <util/translation.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace wallet {
namespace {

// Implements the wallet RPCs that import and list descriptors, list HD keys and create default
// descriptors. An import checks all its requests first, stores a scan hold, applies the requests
// one by one through ProcessDescriptorImport, and then runs a single rescan from the lowest
// timestamp. One request is applied inside a write group with an in-memory undo, so it takes
// effect whole or not at all, while its neighbours in the same call still go ahead. Refusals
// travel as thrown UniValue errors: those raised inside a request end up in its own result object,
// the others fail the call. The handlers hold cs_wallet while they touch key managers, but the
// rescan runs after that lock is released. In import requests a member given as JSON null counts
// as absent.
bool Has(const UniValue& request, const std::string& name) { return !request.find_member(name).is_null(); }

} // namespace

// Turns a request's timestamp into seconds. A number is returned as it stands, even zero or
// negative, so callers that need a positive time clamp it themselves; the string "now" yields the
// now argument. The import handler calls it several times per request with the same now, which
// keeps the answers equal.
int64_t ParseImportTimestamp(const UniValue& request, int64_t now)
{
    // A request that is not an object reads as one without a timestamp, so it gets the same error.
    // The conditional yields a temporary, and binding it to the reference keeps it alive to the
    // end of the function.
    const UniValue& timestamp{request.is_object() ? request.find_member("timestamp") : UniValue{}};
    if (timestamp.is_null()) {
        throw MakeRPCErrorObject(RPC_TYPE_ERROR, "Missing required timestamp field for key");
    }
    if (timestamp.is_number()) return timestamp.AsInteger<int64_t>();
    if (timestamp.is_str() && timestamp.get_str() == "now") return now;
    throw MakeRPCErrorObject(RPC_TYPE_ERROR, strprintf("Expected number or \"now\" timestamp value for key. got type %s",
                                                       UniValueTypeName(timestamp.kind())));
}

namespace {

//! Refuses, before anything is imported, a request the call would stop at
//! part way: a bad timestamp or a member of the wrong JSON type.
void CheckImportRequest(const UniValue& request, int64_t now)
{
    // Called only for its throw; the value is dropped. It comes first so that a request that is
    // not an object is refused before its members are examined.
    ParseImportTimestamp(request, now);
    // Nulls pass because Has() treats them as absent. Not strict, because timestamp and range are
    // not listed here: timestamp takes a number or a string and was checked above, and range is
    // parsed later in ReadImportRange, where a bad one fails just its own request.
    CheckObjectFieldTypes(request,
                          {{"desc", UniValue::VSTR},
                           {"active", UniValue::VBOOL},
                           {"next_index", UniValue::VNUM},
                           {"internal", UniValue::VBOOL},
                           {"label", UniValue::VSTR}},
                          /*allow_null=*/true, /*strict=*/false);
}

// Compares the keys a descriptor expanded to with the private keys at hand: true when each key id
// in origins has its private key in the provider. For a multisig with three origins and one
// private key the result is false. A provider with no private key gives false even when origins is
// empty.
bool HoldsAllPrivateKeys(const FlatSigningProvider& provider)
{
    if (provider.keys.empty()) return false;
    // Only receives the output of LookupKey; what matters is whether the lookup succeeds.
    CKey key;
    for (const auto& [key_id, origin] : provider.origins) {
        if (!provider.LookupKey(key_id, key)) return false;
    }
    return true;
}

// Half-open range [begin, end) of derivation indexes, with next as the first index to hand out.
// The defaults, 0 to 1 with next 0, describe a descriptor that is not ranged and so has one
// position. The fields are 64-bit so that limits can be checked before CheckedImportRecord narrows
// them to 32 bits.
struct ImportRange {
    int64_t begin{0};
    int64_t end{1}; // exclusive
    int64_t next{0};
};

// Works out the indexes to import. With range [5,9] and no next_index the result is begin 5, end
// 10, next 5; a next_index of 9 is accepted and 10 is refused. Throws on bad input and appends a
// warning when it has to fall back on the default range.
ImportRange ReadImportRange(const CWallet& wallet, const UniValue& request, bool ranged, UniValue& warnings)
{
    ImportRange range;
    if (!ranged) {
        if (Has(request, "range")) {
            throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Range should not be specified for an un-ranged descriptor");
        }
        // Leaves before next_index is looked at, so that member has no effect on a descriptor that
        // is not ranged.
        return range;
    }
    if (Has(request, "range")) {
        // Both bounds are inclusive at this point, as the user wrote them; end becomes exclusive
        // further down.
        std::tie(range.begin, range.end) = ParseRangeValue(request.find_member("range"));
        // The stored end is exclusive and signed 32-bit: one past the
        // largest inclusive end would wrap.
        if (range.end >= std::numeric_limits<int32_t>::max()) {
            throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "End of range is too high");
        }
        // From inclusive to exclusive: [0,999] is kept as 0 to 1000. listdescriptors subtracts the
        // one again.
        ++range.end;
    } else {
        warnings.append(UniValue{"Range not given, using default keypool range"});
        range.begin = 0;
        // The lookahead size is a count, so starting from 0 it is already an exclusive end and
        // gets no increment.
        range.end = wallet.m_lookahead_size;
    }
    range.next = range.begin;
    if (Has(request, "next_index")) {
        range.next = request.find_member("next_index").AsInteger<int64_t>();
        // Since end is exclusive, next_index equal to end is out of range too.
        if (range.next < range.begin || range.next >= range.end) {
            throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "next_index is out of range");
        }
    }
    return range;
}

//! The checks of one request that need no change to the wallet.
void CheckImportShape(const CWallet& wallet, const UniValue& request, const Descriptor& first, size_t count,
                      bool active, bool internal, bool keys_given)
{
    // Presence is what counts, not content: an empty label string is still a label and is refused
    // in the cases below.
    const bool has_label{Has(request, "label")};
    // The first descriptor stands for the whole multipath set in these checks.
    if (active && !first.HasRangedKeys()) {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Active descriptors must be ranged");
    }
    if (count > 1 && has_label) {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Multipath descriptors should not have a label");
    }
    if (first.HasRangedKeys() && has_label) {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Ranged descriptors should not have a label");
    }
    // Reached with internal true only when the request said so itself; the change chain of a
    // multipath pair has been dealt with by the multipath check above, which refuses a label for
    // the whole set.
    if (internal && has_label) {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Internal addresses should not have a label");
    }
    // A ranged combo descriptor passes the earlier check for active, but it yields several script
    // types, so there is no single output type it could be the active descriptor for.
    if (active && !first.ProducesSingleScriptType()) {
        throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Combo descriptors cannot be set to active");
    }
    // keys_given tells whether the descriptor text itself carried private keys. The opposite case,
    // a wallet with private keys and a text without, is refused in CheckedImportRecord.
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) && keys_given) {
        throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Cannot import private keys to a wallet with private keys disabled");
    }
}

//! The record of one descriptor of a request, after the checks that need no
//! change to the wallet; scripts receives its scripts at index 0.
WalletDescriptor CheckedImportRecord(const CWallet& wallet, std::unique_ptr<Descriptor> parsed,
                                     const FlatSigningProvider& keys, const ImportRange& range, int64_t timestamp,
                                     std::vector<CScript>& scripts, UniValue& warnings)
{
    // Collects what position 0 expands to: first the public side with its origins, then the
    // private keys, so that HoldsAllPrivateKeys can compare the two.
    FlatSigningProvider expanded;
    // Index 0 is a trial even when the requested range starts higher. It fails here, before
    // anything changes, if a hardened step needs a private key that the text did not give.
    if (!parsed->ExpandAt(0, keys, scripts, expanded)) {
        throw MakeRPCErrorObject(RPC_WALLET_ERROR,
                                 "Cannot expand descriptor. Probably because of hardened derivations without private "
                                 "keys provided");
    }
    // Without this step expanded would hold no derived private keys and the check below would warn
    // about complete descriptors as well.
    parsed->ExpandPrivateKeys(0, keys, expanded);
    for (const std::string& warning : parsed->CollectWarnings()) warnings.append(UniValue{warning});

    if (!wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        // No private key at all is an error in such a wallet, whereas some but not all, as in a
        // multisig with other signers, only earns a warning.
        if (keys.keys.empty()) {
            throw MakeRPCErrorObject(RPC_WALLET_ERROR,
                                     "Cannot import descriptor without private keys to a wallet with private keys enabled");
        }
        if (!HoldsAllPrivateKeys(expanded)) {
            warnings.append(UniValue{"Not all private keys provided. Some wallet functionality may return unexpected errors"});
        }
    }
    // Ownership of the parsed descriptor moves into the record, so parsed must not be used after
    // this. The time is cast to unsigned, so a negative timestamp would become a huge one;
    // importdescriptors passes at least 1. An end taken from the request was bounded in
    // ReadImportRange and fits 32 bits.
    return WalletDescriptor{std::shared_ptr<Descriptor>{std::move(parsed)}, static_cast<uint64_t>(timestamp),
                            static_cast<int32_t>(range.begin), static_cast<int32_t>(range.end),
                            static_cast<int32_t>(range.next)};
}

// Returns the error instead of throwing it, because ApplyAllOrNothing has to keep it until the
// write group is closed.
UniValue AddFailure(const WalletDescriptor& record, const std::string& error)
{
    // The public form: the text given may hold private keys.
    return MakeRPCErrorObject(RPC_WALLET_ERROR,
                              strprintf("Could not add descriptor '%s': %s", record.descriptor->ToText(), error));
}

// Throws a UniValue, the type that ApplyAllOrNothing and ProcessDescriptorImport catch as a
// refusal.
[[noreturn]] void ThrowAddFailure(const WalletDescriptor& record, const bilingual_str& error)
{
    throw AddFailure(record, error.source_text);
}

// Used as a warning on both import paths: the descriptor is still imported, just not made active.
const char* const UNKNOWN_ACTIVE_TYPE{"Unknown output type, cannot set descriptor to active."};

// Adds one descriptor, or updates it when the wallet already holds it, and then sets whether it is
// active for its output type. It runs inside ApplyAllOrNothing, so a throw part way undoes the
// steps already done.
void ImportOneDescriptor(CWallet& wallet, const WalletDescriptor& record, const FlatSigningProvider& keys,
                         const std::string& label, bool internal, bool active, UniValue& warnings)
{
    const std::optional<OutputType> type{record.descriptor->OutputTypeOf()};
    const util::Result<DescriptorScriptPubKeyMan*> added{wallet.AddWalletDescriptor(record, keys, label, internal)};
    if (!added) ThrowAddFailure(record, util::ResultErrorText(added));
    const uint256 id{(*added)->ManagerId()};
    if (active) {
        // The return leaves the descriptor imported without touching which descriptors are active.
        if (!type) {
            warnings.append(UniValue{UNKNOWN_ACTIVE_TYPE});
            return;
        }
        // This batch is opened while the write group of ApplyAllOrNothing is open, so the change
        // of active descriptor is stored or dropped together with the descriptor itself.
        WalletBatch batch{wallet.Database()};
        wallet.AddActiveScriptPubKeyManWithDb(batch, id, *type, internal);
    } else if (type) {
        // Importing a held descriptor again without active set to true therefore withdraws it from
        // active use for this type and side.
        wallet.DeactivateScriptPubKeyMan(id, *type, internal);
    }
}

//! The chains of a multipath descriptor that the wallet holds none of, all
//! or none: a chain refused, or a shutdown meanwhile, leaves none imported.
void ImportNewChains(CWallet& wallet, const std::vector<WalletDescriptor>& records, const FlatSigningProvider& keys,
                     bool active, UniValue& warnings)
{
    std::vector<CWallet::NewWalletDescriptor> chains;
    // Only a set of exactly two has a change chain. With three records none is marked internal,
    // and with two it is the one at j = 1, matching is_internal in ProcessDescriptorImport.
    for (size_t j = 0; j < records.size(); ++j) {
        const std::optional<OutputType> type{records[j].descriptor->OutputTypeOf()};
        if (active && !type) warnings.append(UniValue{UNKNOWN_ACTIVE_TYPE});
        // The second of a pair is the change chain.
        chains.push_back({records[j], records.size() == 2 && j == 1, active ? type : std::nullopt});
    }
    const auto added{wallet.AddNewWalletDescriptors(chains, keys, /*unset_blank=*/false)};
    // The chains are added in one call, so the error names the first record whichever chain caused
    // it.
    if (!added) ThrowAddFailure(records.front(), util::ResultErrorText(added));
}

//! What one request may change in memory, put back when it is refused part
//! way or its records cannot be stored: the key managers it adds, the ranges
//! and keys of those it updates, the active ones, the wallet's birth time and
//! the address-book entries of its scripts. Under cs_wallet.
class ImportUndo
{
public:
    // Takes its copies at construction, so it must be built after the records are known and before
    // anything is applied. Managers the wallet holds now are saved one by one; those added later
    // are handled by restoring the saved manager set.
    ImportUndo(CWallet& wallet, const std::vector<WalletDescriptor>& records, const std::vector<CScript>& labelled)
        : m_wallet{wallet}, m_managers{wallet.SaveKeyManagers()}, m_birthtime{wallet.m_birthtime}
    {
        for (const WalletDescriptor& record : records) {
            // Null when the wallet holds no manager with this id, or one of another kind; neither
            // has a state to save here.
            auto* held{dynamic_cast<DescriptorScriptPubKeyMan*>(wallet.ScriptPubKeyManById(record.descriptor_id))};
            if (held) m_updated.emplace_back(held, held->SaveState());
        }
        for (const CScript& script : labelled) {
            AddressDestination dest;
            // A script without an address cannot have an address-book entry, so there is nothing
            // to remember.
            if (!ScriptToDestination(script, dest)) continue;
            const auto it{wallet.m_address_book.find(dest)};
            // An empty optional records that there was no entry, which tells Restore to erase one
            // the import may have added. Two scripts with the same destination share one element.
            m_book.emplace(dest, it == wallet.m_address_book.end() ? std::nullopt : std::optional{it->second});
        }
    }

    // Good for one call only, since the saved states and entries are moved out. ApplyAllOrNothing
    // calls it after the write group is closed, so these changes go to memory and not into the
    // refused request's writes.
    void Restore()
    {
        for (auto& [spkm, saved] : m_updated) {
            spkm->RestoreState(std::move(saved));
            RenameScriptOwner(m_wallet, *spkm);
        }
        m_wallet.RestoreKeyManagers(m_managers);
        m_wallet.m_birthtime = m_birthtime;
        for (auto& [dest, entry] : m_book) RestoreEntry(dest, std::move(entry));
    }

private:
    // Puts one address back as it was. No entry before and none now does nothing, no entry before
    // and one now erases it, and an earlier entry is written back. Listeners are notified only if
    // what they would see differs.
    void RestoreEntry(const AddressDestination& dest, std::optional<AddressBookEntry> entry)
    {
        auto& book{m_wallet.m_address_book};
        const auto it{book.find(dest)};
        if (!entry) {
            if (it == book.end()) return;
            book.erase(it);
            // dest refers to the key in m_book, not to the element just erased, so it is still
            // valid here.
            m_wallet.NotifyAddressEntryChanged(dest, "", /*is_mine=*/true, AddressPurpose::RECEIVE, CT_DELETED);
            return;
        }
        // Has to be worked out before insert_or_assign overwrites the entry it compares with.
        const bool changed{it == book.end() || it->second.label != entry->label || it->second.purpose != entry->purpose};
        // Label and purpose are copied first because the entry is moved from below. The fallbacks,
        // an empty label and RECEIVE, are for the notification alone; the entry put back keeps its
        // unset fields.
        const std::string label{entry->label.value_or("")};
        const AddressPurpose purpose{entry->purpose.value_or(AddressPurpose::RECEIVE)};
        // Written back even when label and purpose are equal, since the entry may differ in its
        // other fields.
        book.insert_or_assign(dest, std::move(*entry));
        if (changed) m_wallet.NotifyAddressEntryChanged(dest, label, /*is_mine=*/true, purpose, CT_UPDATED);
    }

    CWallet& m_wallet;
    const CWallet::KeyManagerSet m_managers;
    const int64_t m_birthtime;
    // Holds plain pointers to managers that belong to the wallet, so they must stay alive until
    // Restore has run or this object is gone.
    std::vector<std::pair<DescriptorScriptPubKeyMan*, DescriptorScriptPubKeyMan::SavedState>> m_updated;
    // Maps a destination to its entry before the import, or to an empty optional if it had none.
    std::map<AddressDestination, std::optional<AddressBookEntry>> m_book;
};

//! Runs apply with every write it makes gathered in one group, stored in one
//! transaction: when apply is refused or the group cannot be stored, nothing
//! of it reaches the file, undo puts memory back, and the refusal is raised
//! as the request's error.
void ApplyAllOrNothing(CWallet& wallet, ImportUndo& undo, const WalletDescriptor& first,
                       const std::function<void()>& apply)
{
    // Keeps the first reason for refusal. A commit that fails afterwards does not replace it,
    // because the earlier error says more about the request.
    std::optional<UniValue> refused;
    {
        // Opened in a scope of its own so that the group has ended before memory is put back.
        WriteGroup group{wallet.Database()};
        try {
            apply();
        } catch (const UniValue& error) {
            refused = error;
        } catch (const std::exception& e) {
            refused = AddFailure(first, e.what());
        }
        // Drops the writes gathered so far, so that the commit below has none of them left to
        // store.
        if (refused) group.Truncate(0);
        // Also after a refusal: the actions waiting on the writes run while
        // the managers they name are still held.
        if (!group.Commit() && !refused) refused = AddFailure(first, group.FailureText());
    }
    if (!refused) return;
    // Memory follows the file: with nothing stored, the managers, birth time and address book go
    // back to their earlier state before the error reaches ProcessDescriptorImport.
    undo.Restore();
    throw *refused;
}

} // namespace

// Imports one request and reports the outcome as a result object. A UniValue error becomes
// success=false with that error, while other exceptions pass on to the caller. The caller must
// hold cs_wallet and pass a timestamp that is already resolved and positive, because the one in
// the request is not read here.
UniValue ProcessDescriptorImport(CWallet& wallet, const UniValue& request, int64_t timestamp)
{
    // Declared outside the try block so that warnings gathered before a refusal are still reported
    // with it.
    UniValue warnings{UniValue::VARR};
    UniValue result{UniValue::VOBJ};
    try {
        // An absent desc fails this request alone, whereas one of the wrong type has already
        // failed the whole call in CheckImportRequest.
        if (!Has(request, "desc")) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Descriptor not found.");
        const std::string& text{request.find_member("desc").get_str()};
        const bool active{Has(request, "active") && request.find_member("active").as_bool()};
        const std::string label{LabelArgument(request.find_member("label"))};

        FlatSigningProvider keys;
        std::string error;
        // One text yields one descriptor, or several for a multipath expression; an empty result
        // means the parse failed and error says why. Private keys found in the text are collected
        // in keys, which all the descriptors share.
        std::vector<std::unique_ptr<Descriptor>> parsed{ParseDescriptorString(text, keys, error, /*require_checksum=*/true)};
        if (parsed.empty()) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, error);

        // Optional, to tell "not given" from false: a multipath request that states internal is
        // refused even if the value is false.
        std::optional<bool> internal;
        if (Has(request, "internal")) {
            if (parsed.size() > 1) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                         "Cannot have multipath descriptor while also specifying 'internal'");
            }
            internal = request.find_member("internal").as_bool();
        }
        const ImportRange range{ReadImportRange(wallet, request, parsed.front()->HasRangedKeys(), warnings)};
        CheckImportShape(wallet, request, *parsed.front(), parsed.size(), active, internal.value_or(false),
                         !keys.keys.empty());

        const size_t count{parsed.size()};
        // The second of a pair is the change chain.
        const auto is_internal{[&](size_t j) { return count == 2 ? j == 1 : internal.value_or(false); }};
        std::vector<WalletDescriptor> records;
        // The scripts that may get address-book entries: those of receiving
        // descriptors that are not ranged.
        std::vector<CScript> labelled;
        // Builds and checks the records of all descriptors before the first change to the wallet.
        // The pointers in parsed are empty afterwards, so later code goes through records.
        for (std::unique_ptr<Descriptor>& one : parsed) {
            std::vector<CScript> scripts;
            records.push_back(CheckedImportRecord(wallet, std::move(one), keys, range, timestamp, scripts, warnings));
            // The record was just pushed, so its position is size() - 1.
            if (!records.back().descriptor->HasRangedKeys() && !is_internal(records.size() - 1)) {
                labelled.insert(labelled.end(), scripts.begin(), scripts.end());
            }
        }
        // Decides between two ways of adding. ImportNewChains suits only a set the wallet holds
        // nothing of; as soon as one chain is held, the descriptors are added or updated singly.
        const bool any_held{std::any_of(records.begin(), records.end(), [&](const WalletDescriptor& record) {
            return wallet.ScriptPubKeyManById(record.descriptor_id) != nullptr;
        })};
        // Built after the records, whose ids it looks up, and before the apply step, whose changes
        // it must be able to take back.
        ImportUndo undo{wallet, records, labelled};
        ApplyAllOrNothing(wallet, undo, records.front(), [&] {
            if (count > 1 && !any_held) {
                ImportNewChains(wallet, records, keys, active, warnings);
                return;
            }
            // Also used for a multipath set that is partly held. If chain 1 fails after chain 0
            // was updated, the throw leaves the loop and the undo takes chain 0 back as well.
            for (size_t j = 0; j < count; ++j) {
                ImportOneDescriptor(wallet, records[j], keys, label, is_internal(j), active, warnings);
            }
        });
        result.append_member("success", UniValue{true});
    } catch (const UniValue& error) {
        result = UniValue{UniValue::VOBJ};
        result.append_member("success", UniValue{false});
        result.append_member("error", error);
    }
    AddWarningsArrayField(warnings, result);
    return result;
}

namespace {

// Builds the error for a request whose timestamp lies before what the rescan covered. The advice
// at the end depends on the state of the node.
UniValue RescanFailedError(CWallet& wallet, int64_t timestamp, int64_t scanned_time)
{
    // scanned_time is the failed block's time plus the window plus one, so the subtraction
    // recovers the block's time. With a window of 7200 and scanned_time 1007201, the message names
    // 1000000.
    std::string message{strprintf(
        "Rescan failed for descriptor with timestamp %d. There was an error reading a block from time %d, which is "
        "after or within %d seconds of key creation, and could contain transactions pertaining to the desc. As a "
        "result, transactions and coins using this desc may not appear in the wallet.",
        timestamp, scanned_time - TIMESTAMP_WINDOW - 1, TIMESTAMP_WINDOW)};
    // The first match wins: a pruned node that also runs on a snapshot gets the pruning advice
    // only.
    if (wallet.chain().blockFilesPruned()) {
        message += " This error could be caused by pruning or data corruption (see quendald log for details) and "
                   "could be dealt with by downloading and rescanning the relevant blocks (see -reindex option and "
                   "rescanblockchain RPC).";
    } else if (wallet.chain().snapshotChainActive()) {
        message += " This error is likely caused by an in-progress assumeutxo background sync. Check logs or "
                   "getchainstates RPC for assumeutxo background sync progress and try again later.";
    } else {
        message += " This error could potentially caused by data corruption. If the issue persists you may want to "
                   "reindex (see -reindex option).";
    }
    return MakeRPCErrorObject(RPC_MISC_ERROR, message);
}

//! After a rescan that an error stopped, every imported request says that
//! its descriptor is held and its history not yet complete, and why.
UniValue RewriteAfterRescanError(const UniValue& response, const std::string& cause, bool held)
{
    // The text is the same for all imported requests, so it is built once. held says whether the
    // scan hold was set, which decides if the next load finishes the work or the user must rescan.
    const std::string message{strprintf(
        "Rescan failed: %s. The descriptor is imported; %s", cause,
        held ? "the wallet completes its history when it is next loaded."
             : "its history is incomplete until rescanblockchain scans from its timestamp.")};
    UniValue rewritten{UniValue::VARR};
    for (const UniValue& result : response.element_values()) {
        // This request was refused earlier and nothing of it was imported, so its own error stays.
        if (!result.find_member("error").is_null()) {
            rewritten.append(result);
            continue;
        }
        UniValue failed{UniValue::VOBJ};
        failed.append_member("success", UniValue{false});
        failed.append_member("error", MakeRPCErrorObject(RPC_MISC_ERROR, message));
        // The result is rebuilt from scratch, so warnings from the import have to be copied over.
        if (const UniValue& warnings{result.find_member("warnings")}; !warnings.is_null()) {
            failed.append_member("warnings", warnings);
        }
        rewritten.append(std::move(failed));
    }
    return rewritten;
}

//! Results of requests older than what the rescan covered become errors.
UniValue RewriteAfterFailedRescan(CWallet& wallet, const UniValue& requests, const UniValue& response, int64_t now,
                                  int64_t scanned_time)
{
    UniValue rewritten{UniValue::VARR};
    // Pairs request i with result i, which relies on the handler appending one result per request
    // in the same order.
    for (size_t i = 0; i < requests.element_count(); ++i) {
        const UniValue& result{response.at_index(i)};
        // Uses the now of the import, not a fresh one, so "now" means the same moment as when the
        // descriptor was stored.
        const int64_t timestamp{ParseImportTimestamp(requests.at_index(i), now)};
        // Covered means scanned_time is not later than the timestamp. With scanned_time 1000, a
        // request from 1000 keeps its success and one from 999 becomes an error. Results that are
        // errors already stay as they are.
        if (scanned_time <= timestamp || !result.find_member("error").is_null()) {
            rewritten.append(result);
            continue;
        }
        UniValue failed{UniValue::VOBJ};
        failed.append_member("success", UniValue{false});
        failed.append_member("error", RescanFailedError(wallet, timestamp, scanned_time));
        rewritten.append(std::move(failed));
    }
    return rewritten;
}

// Turns off the type check for timestamp, which is declared as a number but may also be the string
// "now". ParseImportTimestamp checks it instead, and the help text shows both types.
RPCArgOptions TimestampOptions()
{
    RPCArgOptions options;
    options.no_type_check = true;
    options.type_texts = {"integer / string", "integer / string"};
    return options;
}

RPCArgOptions RequestsOptions()
{
    RPCArgOptions options;
    options.oneline_description = "requests";
    return options;
}

} // namespace

// The order in the handler matters: reserve the rescan, keep the wallet unlocked, check the
// requests, set the scan hold, import, and only then scan without cs_wallet.
RPCHelpMan importdescriptors()
{
    return RPCHelpMan{
        "importdescriptors",
        "Import descriptors. This will trigger a rescan of the blockchain based on the earliest timestamp of all "
        "descriptors being imported. Requires a new wallet backup.\n"
        "When importing descriptors with multipath key expressions, if the multipath specifier contains exactly two "
        "elements, the descriptor produced from the second element will be imported as an internal descriptor.\n"
        "\nNote: This call can take over an hour to complete if using an early timestamp; during that time, other "
        "rpc calls\n"
        "may report that the imported keys, addresses or scripts exist but related transactions are still missing.\n"
        "The rescan is significantly faster if block filters are available (using startup option "
        "\"-blockfilterindex=1\").\n",
        {
            {"requests", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED, "Data to be imported",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "",
                  {
                      {"desc", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "Descriptor to import."},
                      {"active", RPCArg::Type::BOOL, RPCArg::Default{UniValue{false}},
                       "Set this descriptor to be the active descriptor for the corresponding output type/externality"},
                      {"range", RPCArg::Type::RANGE, RPCArg::Optional::OMITTABLE,
                       "If a ranged descriptor is used, this specifies the end or the range (in the form [begin,end]) to import"},
                      {"next_index", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE,
                       "If a ranged descriptor is set to active, this specifies the next index to generate addresses from"},
                      {"timestamp", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED,
                       "Time from which to start rescanning the blockchain for this descriptor, in UNIX epoch time\n"
                       "Use the string \"now\" to substitute the current synced blockchain time.\n"
                       "\"now\" can be specified to bypass scanning, for outputs which are known to never have been "
                       "used, and\n"
                       "0 can be specified to scan the entire blockchain. Blocks up to 2 hours before the earliest "
                       "timestamp\n"
                       "of all descriptors being imported will be scanned as well as the mempool.",
                       TimestampOptions()},
                      {"internal", RPCArg::Type::BOOL, RPCArg::Default{UniValue{false}},
                       "Whether matching outputs should be treated as not incoming payments (e.g. change)"},
                      {"label", RPCArg::Type::STR, RPCArg::Default{UniValue{""}},
                       "Label to assign to the address, only allowed with internal=false. Disabled for ranged descriptors"},
                  }},
             },
             RequestsOptions()},
        },
        RPCResult{RPCResult::Type::ARR, "", "Response is an array with the same size as the input that has the execution result",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::BOOL, "success", ""},
                           {RPCResult::Type::OBJ, "error", /*optional=*/true, "",
                            {
                                {RPCResult::Type::ELLIPSIS, "", "JSONRPC error"},
                            }},
                           {RPCResult::Type::ARR, "warnings", /*optional=*/true, "",
                            {
                                {RPCResult::Type::STR, "", ""},
                            }},
                       }},
                  }},
        RPCExamples{CliExampleLine("importdescriptors", "'[{ \"desc\": \"<my descriptor>\", \"timestamp\":1455191478, \"internal\": true }]'") +
                    RpcCurlExampleLine("importdescriptors", "[{ \"desc\": \"<my descriptor>\", \"timestamp\":1455191478 }]")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet alive through a rescan that may take hours.
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Comes first because now and the starting value of lowest_timestamp are read from the
            // last block the wallet has processed.
            wallet->WaitUntilCaughtUpWithChain();

            WalletRescanReserver reserver{*wallet};
            // Reserved before anything is imported, so a call that could not rescan leaves the
            // wallet unchanged.
            if (!reserver.reserve(/*with_passphrase=*/true)) {
                throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }
            // Keeps walletlock and the timed relock off while key pools may need the keys.
            MutexLockScope keep_unlocked{wallet->m_crypt_state_mutex};

            const UniValue& requests{request.params.at_index(0).as_array()};
            UniValue response{UniValue::VARR};
            // The median time past of the last processed block rather than the system clock, as
            // this is what "now" stands for.
            int64_t now{0};
            int64_t lowest_timestamp{0};
            bool rescan{false};
            // Whether the scan hold was set. It selects the wording of the later errors on who
            // finishes the history.
            bool held{false};
            {
                // Held from the first check to the last import, so the wallet cannot change in
                // between; released before the rescan.
                MutexLockScope lock{wallet->cs_wallet};
                RequireUnlockedWallet(*wallet);
                // Fills both variables from one block lookup. lowest_timestamp starts at that
                // block's own time, so the loop below can only move it back.
                CHECK_NONFATAL(wallet->chain().findBlock(wallet->m_last_block_processed_hash,
                                                         interfaces::FoundBlock().time(lowest_timestamp).mtpTime(now)));
                // Every request is checked before any is applied, so that a
                // refused call imports nothing and no import misses its rescan.
                for (const UniValue& one : requests.element_values()) CheckImportRequest(one, now);
                for (const UniValue& one : requests.element_values()) {
                    // Zero and negative times count as 1. With a block time of 1700000000 and
                    // requests for 1600000000 and 0, the result is 1. A request that is refused
                    // later counts here too, which can make the scan start earlier than needed but
                    // not later.
                    lowest_timestamp = std::min(lowest_timestamp, std::max<int64_t>(ParseImportTimestamp(one, now), 1));
                }
                // Stored before the keys: a crash or a shutdown during the
                // rescan leaves the rest of it to the next load.
                const std::optional<int> previous_hold{wallet->m_scan_hold_height};
                held = wallet->HoldScanFrom(lowest_timestamp);
                for (const UniValue& one : requests.element_values()) {
                    // The same clamp as above, so no stored creation time is below the time the
                    // rescan starts from.
                    const int64_t timestamp{std::max<int64_t>(ParseImportTimestamp(one, now), 1)};
                    UniValue result{ProcessDescriptorImport(*wallet, one, timestamp)};
                    // One success is enough to need the rescan; the other results keep their
                    // errors.
                    rescan |= result.find_member("success").as_bool();
                    response.append(std::move(result));
                }
                wallet->ConnectScriptPubKeyManSignals();
                wallet->RefreshAllOwnOutputs();
                // Nothing was imported, so the hold would make the next load scan for no reason.
                // The earlier value is put back and stored.
                if (!rescan && held) {
                    wallet->m_scan_hold_height = previous_hold;
                    wallet->SaveBestBlock();
                }
            }
            if (!rescan) return response;

            // Empty after an abort, a shutdown or an exception; scan_error tells the last of these
            // from the others.
            std::optional<int64_t> scanned_time;
            std::optional<std::string> scan_error;
            try {
                scanned_time = wallet->RescanFromTime(lowest_timestamp, reserver, /*update=*/true);
            } catch (const std::exception& e) {
                // The imports are stored, and the hold keeps the scan for the next load.
                scan_error = e.what();
            }
            // Runs whether or not the scan succeeded, so it stands ahead of the returns and throws
            // below.
            wallet->ResubmitWalletTransactions(node::BroadcastMethod::PoolOnly, /*force=*/true);
            // Tested before scanned_time, which is empty after an exception too and would
            // otherwise be reported as a shutdown.
            if (scan_error) return RewriteAfterRescanError(response, *scan_error, held);
            if (!scanned_time) {
                // Fails the whole call, although the descriptors remain imported; only the scan
                // was cut short.
                if (wallet->m_abort_scan) throw MakeRPCErrorObject(RPC_MISC_ERROR, "Rescan aborted by user.");
                throw MakeRPCErrorObject(RPC_MISC_ERROR,
                                         held ? "Rescan interrupted by shutdown. The descriptors are imported; the "
                                                "wallet completes their history when it is next loaded."
                                              : "Rescan interrupted by shutdown. The descriptors are imported; their "
                                                "history is incomplete until rescanblockchain scans from their "
                                                "timestamp.");
            }
            // A time later than the one asked for means that older blocks were not fully read.
            // Equality means full cover, and the results stay as they are.
            if (*scanned_time > lowest_timestamp) {
                response = RewriteAfterFailedRescan(*wallet, requests, response, now, *scanned_time);
            }
            return response;
        },
    };
}

// Copies the data of the key managers into plain rows under the lock, sorts the rows by text and
// only then builds the JSON.
RPCHelpMan listdescriptors()
{
    return RPCHelpMan{
        "listdescriptors",
        "List all descriptors present in a descriptor-enabled wallet.\n",
        {
            {"private", RPCArg::Type::BOOL, RPCArg::Default{UniValue{false}}, "Show private descriptors."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "wallet_name", "Name of wallet this operation was performed on"},
                      {RPCResult::Type::ARR, "descriptors", "Array of descriptor objects (sorted by descriptor string representation)",
                       {
                           {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::STR, "desc", "Descriptor string representation"},
                                {RPCResult::Type::NUM, "timestamp", "The creation time of the descriptor"},
                                {RPCResult::Type::BOOL, "active", "Whether this descriptor is currently used to generate new addresses"},
                                {RPCResult::Type::BOOL, "internal", /*optional=*/true, "True if this descriptor is used to generate change addresses. False if this descriptor is used to generate receiving addresses; defined only for active descriptors"},
                                {RPCResult::Type::ARR_FIXED_SIZE, "range", /*optional=*/true, "Defined only for ranged descriptors",
                                 {
                                     {RPCResult::Type::NUM, "", "Range start inclusive"},
                                     {RPCResult::Type::NUM, "", "Range end inclusive"},
                                 }},
                                {RPCResult::Type::NUM, "next", /*optional=*/true, "Same as next_index field. Kept for compatibility reason."},
                                {RPCResult::Type::NUM, "next_index", /*optional=*/true, "The next index to generate addresses from; defined only for ranged descriptors"},
                            }},
                       }},
                  }},
        RPCExamples{CliExampleLine("listdescriptors", "") + CliExampleLine("listdescriptors", "true") +
                    RpcCurlExampleLine("listdescriptors", "true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const UniValue& private_arg{request.params.at_index(0)};
            // An omitted argument is null and means public descriptors.
            const bool priv{!private_arg.is_null() && private_arg.as_bool()};
            if (priv && wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Can't get private descriptor string for watch-only wallets");
            }
            // The private form needs the decrypted keys; the public form is available from a
            // locked wallet.
            if (priv) RequireUnlockedWallet(*wallet);

            MutexLockScope lock{wallet->cs_wallet};
            const std::set<ScriptPubKeyMan*> active{wallet->ActiveScriptPubKeyMans()};
            // One output row. range has an exclusive end like the stored record, and internal is
            // empty when the wallet gives no side for the manager.
            struct Listed {
                std::string desc;
                uint64_t created;
                bool active;
                std::optional<bool> internal;
                std::optional<std::pair<int64_t, int64_t>> range;
                int64_t next;
            };
            std::vector<Listed> listed;
            for (ScriptPubKeyMan* spkm : wallet->AllScriptPubKeyMans()) {
                auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)};
                if (!desc_spkm) throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Unexpected ScriptPubKey manager type.");
                // Taken after cs_wallet, the same order as in gethdkeys. It is held over both
                // reads, so the record and the descriptor text belong to the same state.
                MutexLockScope spkm_lock{desc_spkm->cs_desc_man};
                const WalletDescriptor record{desc_spkm->CopyWalletDescriptor()};
                std::string descriptor;
                CHECK_NONFATAL(desc_spkm->GetDescriptorString(descriptor, priv));
                std::optional<std::pair<int64_t, int64_t>> range;
                if (record.descriptor->HasRangedKeys()) range = {record.range_begin, record.range_end};
                listed.push_back({std::move(descriptor), record.created_at, active.contains(spkm),
                                  wallet->IsInternalScriptPubKeyMan(spkm), range, record.next_index});
            }
            // Sorted by text, so the output does not depend on the order in which the managers are
            // visited. With private set, the private text decides the order.
            std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.desc < b.desc; });

            UniValue descriptors{UniValue::VARR};
            for (const Listed& one : listed) {
                UniValue entry{UniValue::VOBJ};
                entry.append_member("desc", UniValue{one.desc});
                entry.append_member("timestamp", UniValue{one.created});
                entry.append_member("active", UniValue{one.active});
                if (one.internal) entry.append_member("internal", UniValue{*one.internal});
                // next and next_index sit inside this branch, as they mean nothing for a
                // descriptor with a single position.
                if (one.range) {
                    UniValue range{UniValue::VARR};
                    range.append(UniValue{one.range->first});
                    // Back to an inclusive end: a stored range of 0 to 1000 is shown as [0,999],
                    // the form importdescriptors accepts.
                    range.append(UniValue{one.range->second - 1});
                    entry.append_member("range", std::move(range));
                    entry.append_member("next", UniValue{one.next});
                    entry.append_member("next_index", UniValue{one.next});
                }
                descriptors.append(std::move(entry));
            }
            UniValue result{UniValue::VOBJ};
            result.append_member("wallet_name", UniValue{wallet->GetName()});
            result.append_member("descriptors", std::move(descriptors));
            return result;
        },
    };
}

namespace {

//! The descriptors using one extended key: text, active, holds its private key.
using KeyUsers = std::set<std::tuple<std::string, bool, bool>>;

// Gives the text without private keys, fit for output and for use as a key in sets. A failure to
// produce it counts as an internal error.
std::string PublicDescriptorText(const DescriptorScriptPubKeyMan& spkm)
{
    std::string text;
    CHECK_NONFATAL(spkm.GetDescriptorString(text, /*priv=*/false));
    return text;
}

// Joins an extended public key with its private key. Depth, fingerprint, child number and chain
// code are the same in both forms and are copied. That key belongs to xpub is not checked; the
// callers look it up by the id of xpub's own public key.
CExtPrivKey WithPrivateKey(const CExtPubKey& xpub, const CKey& key)
{
    CExtPrivKey xprv;
    xprv.nDepth = xpub.nDepth;
    xprv.vchFingerprint = xpub.vchFingerprint;
    xprv.nChild = xpub.nChild;
    xprv.chaincode = xpub.chaincode;
    xprv.key = key;
    return xprv;
}

// An option that is not given counts as false.
bool OptionFlag(const UniValue& options, const std::string& name)
{
    size_t index;
    // index is set only if the key is found, so the order of the two operands matters.
    return options.find_key(name, index) && options.element_values()[index].as_bool();
}

} // namespace

// Works in two passes: the first collects, per extended key, the descriptors using it and, if
// asked, its private key; the second writes the list.
RPCHelpMan gethdkeys()
{
    return RPCHelpMan{
        "gethdkeys",
        "List all BIP 32 HD keys in the wallet and which descriptors use them.\n",
        {
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             {
                 {"active_only", RPCArg::Type::BOOL, RPCArg::Default{UniValue{false}}, "Show the keys for only active descriptors"},
                 {"private", RPCArg::Type::BOOL, RPCArg::Default{UniValue{false}}, "Show private keys"},
             }},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR, "xpub", "The extended public key"},
                           {RPCResult::Type::BOOL, "has_private", "Whether the wallet has the private key for this xpub"},
                           {RPCResult::Type::STR, "xprv", /*optional=*/true, "The extended private key if \"private\" is true"},
                           {RPCResult::Type::ARR, "descriptors", "Array of descriptor objects that use this HD key",
                            {
                                {RPCResult::Type::OBJ, "", "",
                                 {
                                     {RPCResult::Type::STR, "desc", "Descriptor string representation"},
                                     {RPCResult::Type::BOOL, "active", "Whether this descriptor is currently used to generate new addresses"},
                                 }},
                            }},
                       }},
                  }},
        RPCExamples{CliExampleLine("gethdkeys", "") + RpcCurlExampleLine("gethdkeys", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            MutexLockScope lock{wallet->cs_wallet};
            const UniValue& given{request.params.at_index(0)};
            // Without options an empty object stands in, so the flags below come out false.
            const UniValue options{given.is_null() ? UniValue{UniValue::VOBJ} : given};
            const bool active_only{OptionFlag(options, "active_only")};
            const bool priv{OptionFlag(options, "private")};
            if (priv) RequireUnlockedWallet(*wallet);

            // Both maps use the same ordering, so an xpub found in one can be looked up in the
            // other. The set of users removes duplicates and sorts by descriptor text.
            std::map<CExtPubKey, KeyUsers, ExtPubKeyOrder> users;
            std::map<CExtPubKey, CExtPrivKey, ExtPubKeyOrder> private_keys;
            for (ScriptPubKeyMan* spkm : active_only ? wallet->ActiveScriptPubKeyMans() : wallet->AllScriptPubKeyMans()) {
                auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)};
                CHECK_NONFATAL(desc_spkm);
                MutexLockScope spkm_lock{desc_spkm->cs_desc_man};
                const WalletDescriptor record{desc_spkm->CopyWalletDescriptor()};
                std::set<CPubKey> pubkeys;
                std::set<CExtPubKey> xpubs;
                // Fills both sets, but only extended keys are listed; plain public keys have no HD
                // tree.
                record.descriptor->CollectKeys(pubkeys, xpubs);
                for (const CExtPubKey& xpub : xpubs) {
                    const CKeyID key_id{xpub.pubkey.GetID()};
                    users[xpub].emplace(PublicDescriptorText(*desc_spkm), wallet->IsScriptPubKeyManActive(spkm),
                                        desc_spkm->HoldsPrivateKey(key_id));
                    if (!priv) continue;
                    // A manager may know an xpub without its private key. Any manager that does
                    // hold it supplies it for the single entry of that xpub.
                    if (const std::optional<CKey> key{desc_spkm->GetKey(key_id)}) {
                        private_keys.insert_or_assign(xpub, WithPrivateKey(xpub, *key));
                    }
                }
            }

            UniValue result{UniValue::VARR};
            for (const auto& [xpub, descs] : users) {
                UniValue entry{UniValue::VOBJ};
                entry.append_member("xpub", UniValue{FormatExtPubKey(xpub)});
                // True when at least one listed descriptor holds the key, even if another uses the
                // same xpub without it. With active_only, inactive descriptors are not considered.
                const bool has_private{std::any_of(descs.begin(), descs.end(), [](const auto& d) { return std::get<2>(d); })};
                entry.append_member("has_private", UniValue{has_private});
                // A key no manager holds the private key of is listed without one.
                if (priv) {
                    if (const auto found{private_keys.find(xpub)}; found != private_keys.end()) {
                        entry.append_member("xprv", UniValue{FormatExtPrivKey(found->second)});
                    }
                }
                UniValue list{UniValue::VARR};
                // holds is needed only for has_private and is not shown per descriptor.
                for (const auto& [text, active, holds] : descs) {
                    UniValue one{UniValue::VOBJ};
                    one.append_member("desc", UniValue{text});
                    one.append_member("active", UniValue{active});
                    list.append(std::move(one));
                }
                entry.append_member("descriptors", std::move(list));
                result.append(std::move(entry));
            }
            return result;
        },
    };
}

// Picks an HD key, fetches its private key from the wallet, builds the default descriptor for each
// requested chain and adds those the wallet does not hold yet.
RPCHelpMan createwalletdescriptor()
{
    return RPCHelpMan{
        "createwalletdescriptor",
        "Creates the wallet's descriptor for the given address type. The address type must be one that the wallet "
        "does not already have a descriptor for.\n"
        "Requires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n",
        {
            {"type", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The address type the descriptor will produce. Options are " + ListOutputTypeNames() + "."},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             {
                 {"internal", RPCArg::Type::BOOL, RPCArg::DefaultText{"Both external and internal will be generated unless this parameter is specified"},
                  "Whether to only make one descriptor that is internal (if parameter is true) or external (if parameter is false)"},
                 {"hdkey", RPCArg::Type::STR, RPCArg::DefaultText{"The HD key used by all other active descriptors"},
                  "The HD key that the wallet knows the private key of, listed using 'gethdkeys', to use for this descriptor's key"},
             }},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "descs", "The public descriptors that were added to the wallet",
                       {
                           {RPCResult::Type::STR, "", ""},
                       }},
                  }},
        RPCExamples{CliExampleLine("createwalletdescriptor", "bech32m") +
                    RpcCurlExampleLine("createwalletdescriptor", "\"bech32m\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const std::string& type_name{request.params.at_index(0).get_str()};
            const std::optional<OutputType> type{OutputTypeFromName(type_name)};
            if (!type) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, strprintf("Unknown address type '%s'", type_name));

            const UniValue& given{request.params.at_index(1)};
            const UniValue options{given.is_null() ? UniValue{UniValue::VOBJ} : given};
            const UniValue& internal{options.find_member("internal")};
            const UniValue& hdkey{options.find_member("hdkey")};
            // false is the receiving chain and true the change chain; giving internal narrows the
            // list to that one.
            std::vector<bool> chains{false, true};
            if (!internal.is_null()) chains = {internal.as_bool()};

            MutexLockScope lock{wallet->cs_wallet};
            RequireUnlockedWallet(*wallet);

            CExtPubKey xpub;
            if (!hdkey.is_null()) {
                xpub = ParseExtPubKey(hdkey.get_str());
                // A failed parse shows as an invalid public key, so this must be tested before
                // xpub is used.
                if (!xpub.pubkey.IsValid()) {
                    throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Unable to parse HD key. Please provide a valid xpub");
                }
            } else {
                const std::set<CExtPubKey, ExtPubKeyOrder> active{wallet->GetActiveHDPubKeys()};
                // The default works only if it is unambiguous: no active HD key is refused just
                // like two different ones.
                if (active.size() != 1) {
                    throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                             "Unable to determine which HD key to use from active descriptors. Please "
                                             "specify with 'hdkey'");
                }
                xpub = *active.begin();
            }
            // Knowing the xpub is not enough: a key used only in watch-only descriptors is refused
            // here.
            const std::optional<CKey> key{wallet->GetKey(xpub.pubkey.GetID())};
            if (!key) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                         strprintf("Private key for %s is not known", FormatExtPubKey(xpub)));
            }
            const CExtPrivKey xprv{WithPrivateKey(xpub, *key)};

            // Every chain or none.
            std::vector<CWallet::NewWalletDescriptor> new_descs;
            for (const bool chain_internal : chains) {
                WalletDescriptor desc{MakeDefaultDescriptor(xpub, *type, chain_internal)};
                // A chain that is already held is skipped, not refused. If the receiving
                // descriptor exists and the change one does not, only the change one is created;
                // the call fails only when nothing is left to add.
                if (wallet->ScriptPubKeyManById(desc.descriptor_id)) continue;
                // Passing the output type makes the new descriptor the active one for it, unlike
                // the empty type in ImportNewChains.
                new_descs.push_back({std::move(desc), chain_internal, *type});
            }
            if (new_descs.empty()) throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Descriptor already exists");
            FlatSigningProvider keys;
            // The provider is keyed by the id of the public key, derived here from the private
            // key.
            keys.keys.emplace(xprv.key.DerivePubKey().GetID(), xprv.key);
            const auto added{wallet->AddNewWalletDescriptors(new_descs, keys, /*unset_blank=*/true)};
            if (!added) throw MakeRPCErrorObject(RPC_WALLET_ERROR, util::ResultErrorText(added).source_text);
            UniValue descs{UniValue::VARR};
            // Lists only what this call added, in public form; chains that were skipped do not
            // appear.
            for (const DescriptorScriptPubKeyMan* spkm : *added) descs.append(UniValue{PublicDescriptorText(*spkm)});
            UniValue result{UniValue::VOBJ};
            result.append_member("descs", std::move(descs));
            return result;
        },
    };
}

} // namespace wallet
