#ifndef QUENDAL_QT_TRANSACTIONRECORD_H
#define QUENDAL_QT_TRANSACTIONRECORD_H

#ifndef Q_MOC_RUN
#include <consensus/amount.h>
#include <interfaces/wallet.h>
#include <primitives/transaction_identifier.h>
#include <uint256.h>
#endif

#include <QList>
#include <QString>

#include <cstdint>
#include <string>

//! Kind of a row; the numbers are bit positions of the history filter's
//! type mask and the values the table model hands out.
enum class TransactionRecordType {
    Other = 0,
    Mined = 1,
    SentToAddress = 2,
    SentToOther = 3,
    ReceivedWithAddress = 4,
    ReceivedFromOther = 5,
};

//! Display state of a row; stored and compared by value.
enum class TransactionRecordState {
    Confirmed = 0,
    Unconfirmed = 1,
    Confirming = 2,
    Conflicted = 3,
    Abandoned = 4,
    Immature = 5,
    MinedNotAccepted = 6,
};

//! What a row shows of its transaction's place in the chain.
struct TransactionRecordStatus {
    bool countsTowardBalance{false};
    //! Orders rows by block, coinbase flag, reception time, output and kind.
    std::string sortKey;
    //! Blocks left until a mined row matures; set only while Immature.
    int32_t maturesIn{0};
    TransactionRecordState state{TransactionRecordState::Unconfirmed};
    //! Confirmations; negative when conflicted.
    int64_t depth{0};
    //! The block for which the status was last computed.
    uint256 lastBlockHash;
    //! Forces the next read to recompute.
    bool needsRefresh{false};
};

/** One row of a wallet's transaction list. A plain value: the table model
 *  owns the rows and touches them on its own thread only. */
class TransactionRecord
{
public:
    static constexpr int RecommendedConfirmations{6};

    Txid txid;
    int64_t time{0};
    TransactionRecordType type{TransactionRecordType::Other};
    //! Encoded address, a text from the transaction's value map, or empty.
    std::string address;
    //! Zero or negative; the net amount of Other rows.
    CAmount debit{0};
    //! Zero or positive.
    CAmount credit{0};
    int32_t outputIndex{0};
    TransactionRecordStatus status;

    //! The rows of one wallet transaction, possibly none.
    static QList<TransactionRecord> decompose(const interfaces::WalletTxView& wtx);
    //! Whether a wallet transaction appears in the list at all.
    static bool isListed(const interfaces::WalletTxView& wtx);

    //! Recomputes status from the wallet's status as read at block_hash.
    void refreshStatus(const interfaces::WalletTxStatus& wtx, const uint256& block_hash);
    //! Whether status must be recomputed for block_hash, which is not null.
    bool statusIsStale(const uint256& block_hash) const;

    QString txidHex() const;
    //! The amount every view shows, sorts and filters by.
    CAmount netAmount() const { return credit + debit; }
};

#endif // QUENDAL_QT_TRANSACTIONRECORD_H
