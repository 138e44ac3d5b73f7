/*
 * Turns one wallet transaction into list rows and gives each row a display status. decompose
 * builds the rows from the amounts, owners and destinations in the WalletTxView and leaves their
 * status at its defaults. refreshStatus fills the status later from a WalletTxStatus and stamps it
 * with a block hash, which statusIsStale compares on a later read to decide whether the work must
 * be repeated. The rows keep no link to the wallet, so a change there shows only after a new
 * refresh or decomposition.
 */
#include <qt/transactionrecord.h>

#include <key_io.h>
#include <tinyformat/tinyformat.h>

#include <cassert>
#include <variant>

namespace {

//! Value of a value-map entry, empty when absent.
std::string MapValue(const std::map<std::string, std::string>& map, const std::string& key)
{
    const auto it{map.find(key)};
    return it == map.end() ? std::string{} : it->second;
}

//! Rank of a row's kind inside one output of one transaction.
int TypeRank(TransactionRecordType type)
{
    // An output paid to the wallet itself can give a sent and a received row with the same output
    // index; rank 2 before 3 keeps the sent row first in sortKey order.
    switch (type) {
    case TransactionRecordType::SentToAddress:
    case TransactionRecordType::SentToOther:
        return 2;
    case TransactionRecordType::ReceivedWithAddress:
    case TransactionRecordType::ReceivedFromOther:
        return 3;
    default:
        return 9;
    }
}

// Maturity is tested first, so a mined row goes straight from Immature to Confirmed and never
// shows Confirming.
TransactionRecordState MinedState(const interfaces::WalletTxStatus& wtx, TransactionRecordStatus& status)
{
    if (wtx.maturity_blocks_left <= 0) return TransactionRecordState::Confirmed;
    if (wtx.confirmed_on_chain) {
        status.maturesIn = wtx.maturity_blocks_left;
        return TransactionRecordState::Immature;
    }
    return TransactionRecordState::MinedNotAccepted;
}

TransactionRecordState DepthState(const interfaces::WalletTxStatus& wtx, int64_t depth)
{
    if (depth < 0) return TransactionRecordState::Conflicted;
    if (depth == 0) return wtx.abandoned ? TransactionRecordState::Abandoned : TransactionRecordState::Unconfirmed;
    if (depth < TransactionRecord::RecommendedConfirmations) return TransactionRecordState::Confirming;
    return TransactionRecordState::Confirmed;
}

} // namespace

bool TransactionRecord::isListed(const interfaces::WalletTxView&) { return true; }

QList<TransactionRecord> TransactionRecord::decompose(const interfaces::WalletTxView& wtx)
{
    QList<TransactionRecord> rows;
    if (!wtx.transaction) return rows;
    const CTransaction& tx{*wtx.transaction};
    const std::map<std::string, std::string> value_map{wtx.metadata};

    TransactionRecord base;
    base.txid = tx.GetHash();
    base.time = wtx.display_time;

    bool all_inputs_mine{false};
    bool any_input_mine{false};
    // A coinbase leaves both flags false, so it gets no sent rows and no fee.
    if (!wtx.coinbase) {
        all_inputs_mine = true;
        for (const bool mine : wtx.input_owned) {
            all_inputs_mine = all_inputs_mine && mine;
            any_input_mine = any_input_mine || mine;
        }
    }

    if (!all_inputs_mine && any_input_mine) {
        // Partly paid by others: only the net effect on this wallet is known.
        TransactionRecord row{base};
        row.type = TransactionRecordType::Other;
        row.debit = wtx.credit_amount - wtx.debit_amount;
        rows.append(row);
        return rows;
    }

    // Inputs of 100 with outputs of 60 paid away and 39 change leave a fee of 1. Change is skipped
    // before the fee is used up, so the payment row shows -61. If every output is change, there
    // are no rows.
    CAmount fee_left{all_inputs_mine ? wtx.debit_amount - tx.GetValueOut() : 0};
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const CTxOut& txout{tx.vout[i]};
        const AddressDestination& dest{wtx.output_destination.at(i)};
        // The wallet's own change is no payment at all.
        if (all_inputs_mine && wtx.output_change.at(i)) continue;
        if (all_inputs_mine) {
            TransactionRecord row{base};
            row.outputIndex = static_cast<int32_t>(i);
            if (!std::holds_alternative<CNoDestination>(dest)) {
                row.type = TransactionRecordType::SentToAddress;
                row.address = FormatAddress(dest);
            } else {
                row.type = TransactionRecordType::SentToOther;
                row.address = MapValue(value_map, "to");
            }
            CAmount value{txout.nValue};
            // The whole fee lands on the first row paid away.
            if (fee_left > 0) {
                value += fee_left;
                fee_left = 0;
            }
            row.debit = -value;
            rows.append(row);
        }
        // Not an else: an owned output that is not change gets both rows. Inputs of 100 paying 99
        // to the wallet give -100 and +99, which together cost just the fee of 1.
        if (wtx.output_owned.at(i)) {
            TransactionRecord row{base};
            row.outputIndex = static_cast<int32_t>(i);
            row.credit = txout.nValue;
            if (wtx.output_destination_owned.at(i)) {
                row.type = TransactionRecordType::ReceivedWithAddress;
                row.address = FormatAddress(dest);
            } else {
                row.type = TransactionRecordType::ReceivedFromOther;
                row.address = MapValue(value_map, "from");
            }
            // Set after the address is chosen, so a mined row keeps it.
            if (wtx.coinbase) row.type = TransactionRecordType::Mined;
            rows.append(row);
        }
    }
    return rows;
}

void TransactionRecord::refreshStatus(const interfaces::WalletTxStatus& wtx, const uint256& block_hash)
{
    // Zero padding makes text order follow number order: height 812, no coinbase, time 1700000000,
    // output 2 and a sent row give 0000000812-0-1700000000-002-2.
    status.sortKey = tinyformat::format("%010d-%01d-%010u-%03d-%d", wtx.confirm_height, wtx.coinbase ? 1 : 0,
                                        wtx.received_at, outputIndex, TypeRank(type));
    status.countsTowardBalance = wtx.counts_as_trusted && wtx.maturity_blocks_left <= 0;
    status.depth = wtx.chain_depth;
    status.lastBlockHash = block_hash;
    status.state = type == TransactionRecordType::Mined ? MinedState(wtx, status) : DepthState(wtx, status.depth);
    status.needsRefresh = false;
}

bool TransactionRecord::statusIsStale(const uint256& block_hash) const
{
    assert(!block_hash.IsNull());
    return status.lastBlockHash != block_hash || status.needsRefresh;
}

QString TransactionRecord::txidHex() const { return QString::fromStdString(txid.ToHexString()); }
