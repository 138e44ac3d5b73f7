// The wallet's operations on its master key: encrypting the wallet under a
// passphrase, unlocking, locking, changing the passphrase and the timed
// relock. The lock-state signal is always emitted after the locks taken here
// are released.

#include <wallet/wallet.h>

#include <random/random.h>
#include <support/cleanse.h>
#include <util/check.h>
#include <util/scheduler.h>
#include <util/result.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/walletdb.h>

#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

namespace {

//! One derivation should take this long on the machine that sets the passphrase.
constexpr double TARGET_DERIVATION_NANOSECONDS{100'000'000.0};

//! count scaled by the target over the time one derivation at count took:
//! truncated toward zero, its low 32 bits; 0 for a quotient that is not
//! finite or does not fit 64 bits (a zero measurement among them).
uint32_t ScaleToTarget(uint32_t count, std::chrono::nanoseconds elapsed)
{
    const double scaled{static_cast<double>(count) * TARGET_DERIVATION_NANOSECONDS / static_cast<double>(elapsed.count())};
    if (!std::isfinite(scaled) || scaled >= 0x1p63 || scaled < -0x1p63) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(scaled)));
}

//! Time of one derivation at rounds; the derived key is thrown away.
std::chrono::nanoseconds TimeDerivation(const SecureText& passphrase, const CMasterKey& record, uint32_t rounds,
                                        const CalibrationClock& now)
{
    const auto start{now()};
    CKeyCrypter trial;
    trial.DeriveFromPassphrase(passphrase, record.salt, rounds, record.derivation_method);
    return now() - start;
}

} // namespace

bool WrapMasterKey(const SecureText& passphrase, const SecureKeyBytes& plain_master_key, CMasterKey& master_key,
                   const CalibrationClock& clock)
{
    const CalibrationClock now{clock ? clock : CalibrationClock{[] { return std::chrono::steady_clock::now(); }}};
    const uint32_t c1{ScaleToTarget(master_key.nDeriveIterations,
                                    TimeDerivation(passphrase, master_key, master_key.nDeriveIterations, now))};
    master_key.nDeriveIterations = c1;
    const uint32_t c2{ScaleToTarget(c1, TimeDerivation(passphrase, master_key, c1, now))};
    // The sum wraps at 32 bits, as the stored count does.
    const uint32_t averaged{static_cast<uint32_t>(c1 + c2) / 2};
    master_key.nDeriveIterations = std::max(averaged, MASTER_KEY_MIN_ITERATIONS);

    CKeyCrypter crypter;
    if (!crypter.DeriveFromPassphrase(passphrase, master_key.salt, master_key.nDeriveIterations,
                                      master_key.derivation_method)) {
        return false;
    }
    return crypter.Encrypt(plain_master_key, master_key.encrypted_key);
}

bool UnwrapMasterKey(const SecureText& passphrase, const CMasterKey& master_key, SecureKeyBytes& plain_master_key)
{
    CKeyCrypter crypter;
    if (!crypter.DeriveFromPassphrase(passphrase, master_key.salt, master_key.nDeriveIterations,
                                      master_key.derivation_method)) {
        return false;
    }
    return crypter.Decrypt(master_key.encrypted_key, plain_master_key);
}

void CWallet::WipePlainMasterKey()
{
    if (m_plain_master_key.empty()) return;
    SecureZero(m_plain_master_key.data(), m_plain_master_key.size());
    m_plain_master_key.clear();
}

bool CWallet::UnlockWithMasterKeyHeld(const SecureKeyBytes& master_key)
{
    // Only a 32-byte result can be a master key; a wrong passphrase that
    // passes the padding test shows here.
    if (master_key.size() != CRYPTER_KEY_SIZE) return false;
    for (const auto& [id, spkm] : m_spk_managers) {
        if (!spkm->CheckDecryptionKey(master_key)) return false;
    }
    m_plain_master_key = master_key;
    return true;
}

bool CWallet::UnlockWithPassphraseHeld(const SecureText& passphrase)
{
    for (const auto& [id, record] : m_master_keys) {
        SecureKeyBytes plain;
        if (!UnwrapMasterKey(passphrase, record, plain)) continue;
        if (!UnlockWithMasterKeyHeld(plain)) continue;
        try {
            UpgradeAllDescriptorCaches();
        } catch (const std::runtime_error& e) {
            // The unlock stands: the caches are brought up to date at a
            // later unlock, as the flag is not set.
            WalletLogPrintf("Caching the last hardened keys failed: %s\n", e.what());
        }
        return true;
    }
    return false;
}

bool CWallet::UnlockWithMasterKey(const SecureKeyBytes& master_key)
{
    {
        MutexLockScope lock{cs_wallet};
        if (!UnlockWithMasterKeyHeld(master_key)) return false;
    }
    NotifyLockStateChanged(this);
    return true;
}

bool CWallet::UnlockWallet(const SecureText& passphrase)
{
    {
        MutexLockScope lock{cs_wallet};
        if (!UnlockWithPassphraseHeld(passphrase)) return false;
    }
    NotifyLockStateChanged(this);
    return true;
}

bool CWallet::LockWallet()
{
    if (!HasMasterKeys()) return false;
    {
        MutexLockScope crypt_lock{m_crypt_state_mutex};
        MutexLockScope lock{cs_wallet};
        WipePlainMasterKey();
    }
    NotifyLockStateChanged(this);
    return true;
}

util::Result<void> CWallet::CommitEncryption(const SecureKeyBytes& plain_master_key, const CMasterKey& record,
                                             bool new_seed)
{
    const uint32_t previous_max_id{m_master_key_max_id};
    const uint32_t id{++m_master_key_max_id};
    m_master_keys[id] = record;
    const KeyManagerSet managers{SaveKeyManagers()};
    WalletBatch batch{Database()};
    // Only what is put back here has changed in memory: the file still
    // holds the unencrypted wallet, and so does the wallet object.
    const auto roll_back{[&](const std::string& reason) -> util::Result<void> {
        if (batch.Batch().HasActiveTxn()) batch.TxnAbort();
        RestoreKeyManagers(managers);
        WipePlainMasterKey();
        m_master_keys.erase(id);
        m_master_key_max_id = previous_max_id;
        return util::Error{BilingualFromString(reason)};
    }};
    if (!batch.TxnBegin() || !batch.WriteMasterKeyRecord(id, record)) return roll_back(batch.WriteFailureText());
    // Each manager's keys are encrypted into a copy, adopted only once the
    // transaction is committed.
    std::vector<std::pair<DescriptorScriptPubKeyMan*, DescriptorScriptPubKeyMan::EncryptedKeyMap>> staged;
    for (const auto& [manager_id, spkm] : m_spk_managers) {
        auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm.get())};
        std::optional<DescriptorScriptPubKeyMan::EncryptedKeyMap> keys;
        if (desc_spkm) keys = desc_spkm->WriteEncryptedKeys(plain_master_key, batch);
        if (!keys) return roll_back(batch.WriteFailed() ? batch.WriteFailureText() : "a key could not be encrypted");
        staged.emplace_back(desc_spkm, std::move(*keys));
    }
    if (new_seed) {
        // The old seed's keys were stored in the clear before; the new
        // seed's are only ever stored encrypted, and only with the rest.
        m_plain_master_key = plain_master_key;
        try {
            SetupDescriptorsFromRandomKey(batch);
        } catch (const std::runtime_error& e) {
            std::string reason{e.what()};
            if (reason.starts_with("Error: ")) reason.erase(0, 7);
            return roll_back(batch.WriteFailed() ? batch.WriteFailureText() : reason);
        }
    }
    if (!batch.TxnCommit()) return roll_back(batch.WriteFailureText());
    for (auto& [desc_spkm, keys] : staged) desc_spkm->AdoptEncryptedKeys(std::move(keys));
    return {};
}

bool CWallet::EncryptWallet(const SecureText& passphrase, bilingual_str* error)
{
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    if (HasMasterKeys()) return false;

    SecureKeyBytes plain_master_key(CRYPTER_KEY_SIZE);
    StrongRandomBytes(plain_master_key);
    CMasterKey record;
    record.nDeriveIterations = MASTER_KEY_MIN_ITERATIONS;
    StrongRandomBytes(record.salt);
    if (!WrapMasterKey(passphrase, plain_master_key, record)) return false;
    WalletLogPrintf("Encrypting Wallet with an nDeriveIterations of %i\n", record.nDeriveIterations);

    {
        MutexLockScope crypt_lock{m_crypt_state_mutex};
        MutexLockScope lock{cs_wallet};
        // Checked again under the locks: two calls racing past the first
        // check must not both add a master key.
        if (!m_master_keys.empty()) return false;
        const util::Result<void> committed{
            CommitEncryption(plain_master_key, record, /*new_seed=*/!IsWalletFlagSet(WALLET_FLAG_BLANK))};
        if (!committed) {
            WalletLogPrintf("Encrypting the wallet failed: %s\n", util::ResultErrorText(committed).source_text);
            if (error) *error = util::ResultErrorText(committed);
            return false;
        }
        WipePlainMasterKey();
        // Rewriting the file leaves no page that held a key in the clear.
        if (!Database().Compact()) {
            WalletLogPrintf("Compacting the database after encryption failed\n");
        }
    }
    NotifyLockStateChanged(this);
    return true;
}

bool CWallet::ChangePassphrase(const SecureText& old_passphrase, const SecureText& new_passphrase)
{
    bool write_failed{false};
    return ChangePassphrase(old_passphrase, new_passphrase, write_failed);
}

bool CWallet::ChangePassphrase(const SecureText& old_passphrase, const SecureText& new_passphrase,
                               bool& write_failed)
{
    const bool was_locked{IsLockedWithMasterKey()};
    bool changed{false};
    write_failed = false;
    {
        MutexLockScope crypt_lock{m_crypt_state_mutex};
        MutexLockScope lock{cs_wallet};
        WipePlainMasterKey();
        for (auto& [id, record] : m_master_keys) {
            SecureKeyBytes plain_master_key;
            // As unlocking does: a record the old passphrase does not open
            // may be followed by one it does.
            if (!UnwrapMasterKey(old_passphrase, record, plain_master_key)) continue;
            if (!UnlockWithMasterKeyHeld(plain_master_key)) continue;
            CMasterKey rewrapped{record};
            if (!WrapMasterKey(new_passphrase, plain_master_key, rewrapped)) break;
            WalletLogPrintf("Wallet passphrase changed to an nDeriveIterations of %i\n", rewrapped.nDeriveIterations);
            // The record in memory changes only with the one on disk, so that
            // the old passphrase keeps working after a failed write.
            WalletBatch batch{Database()};
            if (!batch.WriteMasterKeyRecord(id, rewrapped)) {
                write_failed = true;
                break;
            }
            record = std::move(rewrapped);
            changed = true;
            break;
        }
        if (!changed || was_locked) WipePlainMasterKey();
    }
    NotifyLockStateChanged(this);
    return changed;
}

int64_t CWallet::SetRelockAfter(int64_t timeout_seconds)
{
    MutexLockScope lock{cs_wallet};
    m_relock_at = NodeClock::Current() + std::clamp<int64_t>(timeout_seconds, 0, MAX_UNLOCK_TIMEOUT);
    return m_relock_at;
}

bool CWallet::RelockIfDue(int64_t relock_at)
{
    {
        MutexLockScope crypt_lock{m_crypt_state_mutex};
        MutexLockScope lock{cs_wallet};
        // A later timed unlock, or a lock in between, replaced the time.
        if (m_relock_at != relock_at || m_master_keys.empty()) return false;
        WipePlainMasterKey();
        m_relock_at = 0;
    }
    NotifyLockStateChanged(this);
    return true;
}

void ScheduleRelock(CScheduler& scheduler, const std::shared_ptr<CWallet>& wallet, int64_t relock_at,
                    std::chrono::seconds timeout)
{
    // Only a weak reference: a pending relock must not keep an unloaded
    // wallet alive.
    std::weak_ptr<CWallet> weak_wallet{wallet};
    scheduler.scheduleAt(
        [weak_wallet, relock_at] {
            if (const std::shared_ptr<CWallet> target{weak_wallet.lock()}) target->RelockIfDue(relock_at);
        },
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
}

} // namespace wallet
