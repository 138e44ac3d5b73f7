// New destinations, the change type and the address book of a wallet.

#include <wallet/wallet.h>

#include <common/clientversion.h>
#include <key_io.h>
#include <wallet/walletdb.h>

namespace wallet {

namespace {

// Puts the type's name into the message, so the caller learns which kind of address could not be
// made. NewReceiveDestination and Reserve return it when ActiveScriptPubKeyManFor gives null.
util::Error NoAddressesAvailable(OutputType type)
{
    return util::Error{FormatBilingual(TranslatableText{"Error: No %s addresses available."}, OutputTypeName(type))};
}

constexpr const char* NAME_WRITE_FAILED{"Error: fail to write address book 'name' entry"};

} // namespace

// Draws an address and stores it with its label under the lock, then commits after the lock is
// released. Two failures have to be undone: a refused entry, handled while the lock is still held,
// and a failed commit, handled after taking the lock again. storage_failed may be null and is set
// to true for those two, so a missing key manager or a failed draw leaves it untouched.
util::Result<AddressDestination> CWallet::NewReceiveDestination(OutputType type, const std::string& label,
                                                                bool* storage_failed)
{
    // The top-up, the descriptor and the address-book entry in one commit,
    // waited for without the wallet's lock so that callers on other threads
    // can share the commit.
    WriteGroup group{Database()};
    util::Result<AddressDestination> dest{util::Error{}};
    std::optional<AddressBookEntry> previous;
    DescriptorScriptPubKeyMan* desc_spkm{nullptr};
    std::optional<DescriptorScriptPubKeyMan::DrawState> saved;
    DescriptorScriptPubKeyMan::DrawMark drawn{};
    // Runs at most once per call, which matters because it moves saved away: a refused entry turns
    // dest into an error, and the commit branch below needs a valid dest. For a manager that is
    // not a descriptor one it does nothing.
    const auto take_back{[&] {
        // Memory goes back to what the file holds: the index is not spent,
        // and the next call hands out the same address.
        if (desc_spkm && saved) desc_spkm->RestoreDrawState(std::move(*saved), drawn);
    }};
    {
        MutexLockScope lock{cs_wallet};
        ScriptPubKeyMan* spkm{ActiveScriptPubKeyManFor(type, /*internal=*/false)};
        if (!spkm) return NoAddressesAvailable(type);
        desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm);
        // Has to come before GetNewDestination, since the state wanted back is the one before the
        // draw.
        if (desc_spkm) saved = desc_spkm->SaveDrawState();
        dest = spkm->GetNewDestination(type);
        if (dest) {
            if (desc_spkm) drawn = desc_spkm->CurrentDrawMark();
            // Copied before PutAddressBookEntry overwrites the entry; without the copy a failed
            // commit could not bring back an older label or purpose of the same address.
            if (const auto it{m_address_book.find(*dest)}; it != m_address_book.end()) previous = it->second;
            std::string error;
            if (!PutAddressBookEntry(*dest, label, AddressPurpose::RECEIVE, &error)) {
                if (storage_failed) *storage_failed = true;
                dest = util::Error{BilingualFromString(error)};
                take_back();
            }
        }
        group.Seal();
    }
    // Commit stands first in the condition, so it runs even when dest already holds an error. In
    // that case its failure changes nothing more, as that path has undone its own work.
    if (!group.Commit() && dest) {
        // Nothing of the group reached the file.
        const AddressDestination failed{*dest};
        {
            MutexLockScope lock{cs_wallet};
            if (previous) {
                m_address_book[failed] = *previous;
            } else {
                m_address_book.erase(failed);
            }
            take_back();
        }
        // PutAddressBookEntry has already announced the new label, so listeners get a second
        // notice that takes it back: the old label and purpose for an entry that existed before, a
        // deletion for one that did not.
        if (previous) {
            NotifyAddressEntryChanged(failed, previous->label.value_or(""), /*is_mine=*/true,
                                      previous->purpose.value_or(AddressPurpose::RECEIVE), CT_UPDATED);
        } else {
            NotifyAddressEntryChanged(failed, "", /*is_mine=*/true, AddressPurpose::RECEIVE, CT_DELETED);
        }
        WalletLogPrintf("%s\n", NAME_WRITE_FAILED);
        if (storage_failed) *storage_failed = true;
        return util::Error{BilingualFromString(NAME_WRITE_FAILED)};
    }
    return dest;
}

// Reserves on the internal side and keeps the index at once, all under cs_wallet. The address gets
// no address-book entry here. A failed Reserve leaves nothing to keep, and its error is passed on
// unchanged.
util::Result<AddressDestination> CWallet::NewChangeDestination(OutputType type)
{
    MutexLockScope lock{cs_wallet};
    DestinationReservation reservation{*this, type};
    util::Result<AddressDestination> dest{reservation.Reserve(/*internal=*/true)};
    if (dest) reservation.Keep();
    return dest;
}

// Repeatable while a destination is held: an m_index of -1 means none, and otherwise the call
// returns the held m_dest without drawing again. A failed draw leaves m_index at -1, so a later
// call tries afresh.
util::Result<AddressDestination> DestinationReservation::Reserve(bool internal, bool at_commit)
{
    m_spkm = m_wallet.ActiveScriptPubKeyManFor(m_type, internal);
    if (!m_spkm) return NoAddressesAvailable(m_type);
    if (m_index == -1) {
        int64_t index{-1};
        // Reset for each draw: ReserveDestination is not handed m_stored, so true stands for that
        // path, while the at_commit path passes the flag to ReserveUnstoredDestination.
        m_stored = true;
        util::Result<AddressDestination> dest{at_commit ? m_spkm->ReserveUnstoredDestination(m_type, internal, index, m_stored)
                                                        : m_spkm->ReserveDestination(m_type, internal, index)};
        if (!dest) return dest;
        m_index = index;
        m_internal = internal;
        m_dest = *dest;
    }
    return *m_dest;
}

// Tells the key manager that the index is kept, then empties the reservation. The result is built
// before the fields are cleared, because it copies them. With nothing reserved it returns nullopt,
// and so does a second call; a Release after Keep gives no index back.
std::optional<KeptDestination> DestinationReservation::Keep()
{
    std::optional<KeptDestination> kept;
    if (m_index != -1) {
        m_spkm->KeepReservedDestination(m_index, m_type);
        kept = KeptDestination{m_spkm, m_index, m_internal, *m_dest, m_stored};
    }
    m_index = -1;
    m_dest.reset();
    return kept;
}

// Hands the index back with the m_internal recorded when it was drawn, then clears the fields, so
// that a later Keep or a second Release finds -1 and leaves the manager alone.
void DestinationReservation::Release()
{
    if (m_index != -1) m_spkm->ReturnReservedDestination(m_index, m_internal, *m_dest);
    m_index = -1;
    m_dest.reset();
}

// An explicit change_type wins, then a legacy default. After that the change follows a recipient's
// type, which makes it look like a payment output, tried in the order BECH32M, BECH32,
// P2SH_SEGWIT, LEGACY. For example, a taproot and a WitnessV0KeyHash recipient together give
// BECH32M if that type has an internal manager, otherwise BECH32 if that one has.
OutputType CWallet::ChooseChangeType(const std::optional<OutputType>& change_type,
                                     const std::vector<CRecipient>& recipients) const
{
    if (change_type) return *change_type;
    if (m_address_type_default == OutputType::LEGACY) return OutputType::LEGACY;

    bool any_taproot{false}, any_wpkh{false}, any_sh{false}, any_pkh{false};
    for (const CRecipient& recipient : recipients) {
        // One generic lambda serves all alternatives of the variant. A destination of a type not
        // tested here sets no flag and leaves the choice to the other recipients or the fallbacks.
        std::visit(
            [&](const auto& dest) {
                using T = std::decay_t<decltype(dest)>;
                if constexpr (std::is_same_v<T, WitnessV1Taproot>) any_taproot = true;
                if constexpr (std::is_same_v<T, WitnessV0KeyHash>) any_wpkh = true;
                if constexpr (std::is_same_v<T, ScriptHash>) any_sh = true;
                if constexpr (std::is_same_v<T, PKHash>) any_pkh = true;
            },
            recipient.destination);
    }
    const auto has_change{[&](OutputType type) { return ActiveScriptPubKeyManFor(type, /*internal=*/true) != nullptr; }};
    if (has_change(OutputType::BECH32M) && any_taproot) return OutputType::BECH32M;
    if (has_change(OutputType::BECH32) && any_wpkh) return OutputType::BECH32;
    if (has_change(OutputType::P2SH_SEGWIT) && any_sh) return OutputType::P2SH_SEGWIT;
    if (has_change(OutputType::LEGACY) && any_pkh) return OutputType::LEGACY;
    // No recipient's type could be matched, so BECH32M or BECH32 is taken if the wallet has a
    // manager for such change. The default comes last and is returned without asking has_change,
    // so reserving an address of that type can still fail.
    if (has_change(OutputType::BECH32M)) return OutputType::BECH32M;
    if (has_change(OutputType::BECH32)) return OutputType::BECH32;
    return m_address_type_default;
}

// Returns a pointer into m_address_book, which dies with the entry, so it must not be kept across
// a removal. A change entry counts as not found unless allow_change is set.
const AddressBookEntry* CWallet::FindAddressBookEntry(const AddressDestination& dest, bool allow_change) const
{
    const auto it{m_address_book.find(dest)};
    if (it == m_address_book.end() || (it->second.IsChange() && !allow_change)) return nullptr;
    return &it->second;
}

// fn runs in the middle of the loop over m_address_book, so it must not erase entries there.
void CWallet::ForEachAddressBookEntry(
    const std::function<void(const AddressDestination& dest, const std::string& label, bool is_change,
                             const std::optional<AddressPurpose>& purpose)>& fn) const
{
    for (const auto& [dest, entry] : m_address_book) fn(dest, entry.label.value_or(""), entry.IsChange(), entry.purpose);
}

// The conditions add up: an address is listed if it passes both the change test and the label
// test. No filter at all behaves like a default-built AddressBookFilter.
std::vector<AddressDestination> CWallet::ListAddrBookAddresses(const std::optional<AddressBookFilter>& filter) const
{
    const AddressBookFilter f{filter.value_or(AddressBookFilter{})};
    std::vector<AddressDestination> result;
    for (const auto& [dest, entry] : m_address_book) {
        if (f.ignore_change && entry.IsChange()) continue;
        if (f.label && entry.label.value_or("") != *f.label) continue;
        result.push_back(dest);
    }
    return result;
}

std::set<std::string> CWallet::ListAddrBookLabels(const std::optional<AddressPurpose>& purpose) const
{
    std::set<std::string> result;
    for (const auto& [dest, entry] : m_address_book) {
        if (entry.IsChange()) continue;
        // Two optionals are compared here, so an entry without a purpose fails whichever purpose
        // was asked for.
        if (purpose && entry.purpose != purpose) continue;
        // The dereference relies on entries that get past IsChange() having a label. The set
        // merges equal labels of several addresses into one.
        result.insert(*entry.label);
    }
    return result;
}

// The callee changes memory before the commit, so the old entry is copied first. Failures are
// undone where they occur: a failed begin has changed nothing, a refused write is rolled back in
// memory by the callee and in the file by TxnAbort, and a failed commit restores the copy here.
bool CWallet::PutAddressBookEntry(const AddressDestination& dest, const std::string& label,
                                  const std::optional<AddressPurpose>& purpose, std::string* error)
{
    // The purpose and the name records in one transaction: both or neither.
    // The wallet's lock before the database's writer slot.
    MutexLockScope lock{cs_wallet};
    WalletBatch batch{Database()};
    const auto it{m_address_book.find(dest)};
    const std::optional<AddressBookEntry> previous{it != m_address_book.end() ? std::optional{it->second} : std::nullopt};
    const auto refuse{[&] {
        WalletLogPrintf("%s\n", NAME_WRITE_FAILED);
        if (error) *error = NAME_WRITE_FAILED;
        return false;
    }};
    if (!batch.TxnBegin()) return refuse();
    if (!PutAddressBookEntryWithDB(batch, dest, label, purpose, error)) {
        batch.TxnAbort();
        return false;
    }
    if (!batch.TxnCommit()) {
        if (previous) {
            m_address_book[dest] = *previous;
        } else {
            m_address_book.erase(dest);
        }
        return refuse();
    }
    return true;
}

// Changes memory first, then writes through batch, and restores memory if a write is refused. It
// neither begins nor ends a transaction: a purpose record written before a refused name record is
// the caller's to abort, and undoing memory after a failed commit is the caller's task too.
bool CWallet::PutAddressBookEntryWithDB(WalletBatch& batch, const AddressDestination& dest, const std::string& label,
                                        const std::optional<AddressPurpose>& purpose, std::string* error)
{
    bool updated{false};
    bool is_mine{false};
    std::optional<AddressPurpose> entry_purpose;
    {
        // The records are written under the lock as well, so that two
        // concurrent changes leave the same label in memory and in the file.
        MutexLockScope lock{cs_wallet};
        auto [it, inserted]{m_address_book.try_emplace(dest)};
        AddressBookEntry& entry{it->second};
        // A refused write leaves memory as the file has it.
        const AddressBookEntry previous{entry};
        const auto fail{[&](const char* text) {
            if (inserted) {
                m_address_book.erase(it);
            } else {
                it->second = previous;
            }
            WalletLogPrintf("%s\n", text);
            if (error) *error = text;
            return false;
        }};
        // Read before the label is set, because setting it may turn a change entry into an
        // ordinary one. An entry that was change until now is announced as CT_NEW, since listings
        // that skip change did not show it.
        updated = !inserted && !entry.IsChange();
        entry.label = label;
        is_mine = IsMineDestination(dest);
        // No purpose means keep the old one: neither the field nor its record is touched. If the
        // entry has none at all, the notice below reports RECEIVE for an own address and SEND for
        // a foreign one, without storing that choice.
        if (purpose) entry.purpose = purpose;
        entry_purpose = entry.purpose;

        const std::string address{FormatAddress(dest)};
        if (purpose && !batch.WritePurposeRecord(address, PurposeToString(*purpose))) {
            return fail("Error: fail to write address book 'purpose' entry");
        }
        if (!batch.WriteNameRecord(address, label)) {
            return fail(NAME_WRITE_FAILED);
        }
    }
    NotifyAddressEntryChanged(dest, label, is_mine,
                              entry_purpose.value_or(is_mine ? AddressPurpose::RECEIVE : AddressPurpose::SEND),
                              updated ? CT_UPDATED : CT_NEW);
    return true;
}

bool CWallet::DelAddressBook(const AddressDestination& dest)
{
    bool erased{false};
    {
        // The wallet's lock before the database's writer slot, the order of
        // every other write: the reverse could deadlock with one.
        MutexLockScope lock{cs_wallet};
        erased = RunWithinTxn(Database(), "address book entry removal",
                              [&](WalletBatch& batch) { return EraseAddressBookRecords(batch, dest); });
        // Memory follows the file only once the removal is committed.
        if (erased) m_address_book.erase(dest);
    }
    // EraseAddressBookRecords refuses own addresses, so a removed entry is known to be foreign and
    // is_mine needs no lookup.
    if (erased) NotifyAddressEntryChanged(dest, "", /*is_mine=*/false, AddressPurpose::SEND, CT_DELETED);
    return erased;
}

// For callers that bring their own batch: memory follows as soon as the erase calls succeed,
// whereas DelAddressBook waits until its transaction has gone through.
bool CWallet::DelAddressBookWithDB(WalletBatch& batch, const AddressDestination& dest)
{
    {
        MutexLockScope lock{cs_wallet};
        if (!EraseAddressBookRecords(batch, dest)) return false;
        m_address_book.erase(dest);
    }
    NotifyAddressEntryChanged(dest, "", /*is_mine=*/false, AddressPurpose::SEND, CT_DELETED);
    return true;
}

// Works on the records and leaves m_address_book to the callers. The first failure stops the rest,
// so a transaction around the call is what keeps a half-done removal out of the file.
bool CWallet::EraseAddressBookRecords(WalletBatch& batch, const AddressDestination& dest)
{
    // Receiving entries stay, with their "used" marker and requests.
    if (IsMineDestination(dest)) {
        WalletLogPrintf("%s called with IsMine address, NOT SUPPORTED. Please report this bug! %s\n",
                        "DelAddressBookWithDB", CLIENT_BUGREPORT);
        return false;
    }
    const std::string address{FormatAddress(dest)};
    if (!batch.EraseAddressDataRecords(dest)) {
        WalletLogPrintf("Error: cannot erase address book entry data\n");
        return false;
    }
    if (!batch.ErasePurposeRecord(address)) {
        WalletLogPrintf("Error: cannot erase address book entry purpose\n");
        return false;
    }
    if (!batch.EraseNameRecord(address)) {
        WalletLogPrintf("Error: cannot erase address book entry name\n");
        return false;
    }
    return true;
}

// File first, memory second, so a refused write leaves the old request in place. operator[]
// creates an entry if dest has none, and a request with the same id is overwritten.
bool CWallet::StoreReceiveRequest(WalletBatch& batch, const AddressDestination& dest, const std::string& id,
                                  const std::string& request)
{
    if (!batch.WriteReceiveRequestRecord(dest, id, request)) return false;
    m_address_book[dest].requests[id] = request;
    return true;
}

bool CWallet::EraseReceiveRequest(WalletBatch& batch, const AddressDestination& dest, const std::string& id)
{
    if (!batch.EraseReceiveRequestRecord(dest, id)) return false;
    m_address_book[dest].requests.erase(id);
    return true;
}

std::vector<std::string> CWallet::AllReceiveRequests() const
{
    std::vector<std::string> result;
    for (const auto& [dest, entry] : m_address_book) {
        for (const auto& [id, request] : entry.requests) result.push_back(request);
    }
    return result;
}

// Sets the marker in memory without writing a record. operator[] creates a missing entry, so the
// call does not depend on one being there already.
void CWallet::LoadPreviouslySpent(const AddressDestination& dest)
{
    m_address_book[dest].used = true;
}

void CWallet::LoadReceiveRequest(const AddressDestination& dest, const std::string& id, const std::string& request)
{
    m_address_book[dest].requests[id] = request;
}

// Each write stands to the left of "&& written", so it is attempted even after an earlier one
// failed: if the purpose record is refused, the name is still tried and the result is false. Unset
// fields produce no record, and the used marker is written only when true.
bool CWallet::WriteAddressBookEntry(WalletBatch& batch, const AddressDestination& dest, const AddressBookEntry& entry)
{
    const std::string address{FormatAddress(dest)};
    bool written{true};
    if (entry.purpose) written = batch.WritePurposeRecord(address, PurposeToString(*entry.purpose)) && written;
    if (entry.label) written = batch.WriteNameRecord(address, *entry.label) && written;
    for (const auto& [id, request] : entry.requests) written = batch.WriteReceiveRequestRecord(dest, id, request) && written;
    if (entry.used) written = batch.WriteAddressUsedRecord(dest, true) && written;
    return written;
}

} // namespace wallet
