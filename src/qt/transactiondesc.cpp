/*
 * Builds the HTML text that describes one wallet transaction, and the short status phrase and
 * merchant name that go into it. The details function fetches the wallet's view of the transaction
 * once, bundles it with the net amount and appends the sections in display order. The section
 * helpers return finished HTML, or an empty string when they have nothing to say, so their results
 * can be joined without checks. Text that comes from outside, such as labels, messages and
 * metadata, has to be escaped before it is joined in, because the helper for labelled lines does
 * not escape its value.
 */
#include <qt/transactiondesc.h>

#include <coins.h>
#include <consensus/consensus.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <policy/policy.h>
#include <qt/guiutil.h>
#include <qt/transactionrecord.h>

#include <algorithm>
#include <string_view>

namespace {

using G = QuendalUnits::DigitGrouping;

// Returns HTML, not plain text, so callers join the result in directly and must not escape it
// again.
QString Amount(QuendalUnit unit, CAmount amount, bool plus_sign = false)
{
    return QuendalUnits::FormatAmountHtml(unit, amount, plus_sign, G::AboveFourDigits);
}

//! A labelled line of the document; label is already translated.
QString Line(const QString& label, const QString& value) { return "<b>" + label + ":</b> " + value + "<br>"; }

// A missing key and an empty value give the same result; callers test for empty and skip the line
// in both cases.
std::string MapValue(const std::map<std::string, std::string>& map, const std::string& key)
{
    const auto it{map.find(key)};
    return it == map.end() ? std::string{} : it->second;
}

//! The address-book name of dest; empty when there is no entry or no name.
std::string BookName(interfaces::Wallet& wallet, const AddressDestination& dest)
{
    std::string name;
    if (!IsValidDestination(dest) || !wallet.getAddressEntry(dest, &name, nullptr)) return {};
    return name;
}

//! The escaped name and a space when the address book names dest.
QString NamePrefix(interfaces::Wallet& wallet, const AddressDestination& dest)
{
    const std::string name{BookName(wallet, dest)};
    return name.empty() ? QString{} : GUIUtil::EscapeHtmlText(name) + " ";
}

// What the section helpers share while one document is built. All but the unit and the net amount
// are references to objects of DetailsHtml or its caller, so it must not outlive that call. The
// net amount is credit minus debit, negative when the wallet paid more than it got.
struct DocInput {
    interfaces::Wallet& wallet;
    const TransactionRecord& rec;
    const interfaces::WalletTxView& wtx;
    const interfaces::WalletTxStatus& status;
    QuendalUnit unit;
    CAmount net;
};

// Tries the sources in order of certainty: a coinbase has no sender, then the sender noted in the
// metadata, then, for a net gain only, the wallet's own receiving address with the sender given as
// unknown. A net loss without a noted sender gives no line.
QString SourceLines(const DocInput& in)
{
    if (in.wtx.coinbase) return Line(TransactionDesc::tr("Source"), TransactionDesc::tr("Generated"));
    const std::string from{MapValue(in.wtx.metadata, "from")};
    if (!from.empty()) return Line(TransactionDesc::tr("From"), GUIUtil::EscapeHtmlText(from));
    if (in.net <= 0) return {};
    const AddressDestination dest{ParseAddress(in.rec.address)};
    std::string name;
    // Asks the wallet directly instead of through BookName, which returns empty both for no entry
    // and for an entry without a name. Here the two differ: no entry drops the lines, while an
    // unnamed entry still shows the address as the wallet's own.
    if (!IsValidDestination(dest) || !in.wallet.getAddressEntry(dest, &name, nullptr)) return {};
    QString text{Line(TransactionDesc::tr("From"), TransactionDesc::tr("unknown"))};
    text += "<b>" + TransactionDesc::tr("To") + ":</b> " + GUIUtil::EscapeHtmlText(in.rec.address);
    if (!name.empty()) {
        text += " (" + TransactionDesc::tr("own address") + ", " + TransactionDesc::tr("label") + ": " +
                GUIUtil::EscapeHtmlText(name) + ")";
    } else {
        text += " (" + TransactionDesc::tr("own address") + ")";
    }
    return text + "<br>";
}

// Shows the recipient noted in the metadata. Text that does not parse to a valid destination gets
// no name prefix but is still shown, escaped.
QString ToLine(const DocInput& in)
{
    const std::string to{MapValue(in.wtx.metadata, "to")};
    if (to.empty()) return {};
    return "<b>" + TransactionDesc::tr("To") + ":</b> " + NamePrefix(in.wallet, ParseAddress(to)) +
           GUIUtil::EscapeHtmlText(to) + "<br>";
}

// Itemizes a transaction that brought no net gain. The ownership lists run parallel to the
// transaction's inputs and outputs, one flag per entry; at() throws if a list is too short instead
// of reading past it.
QString SentLines(const DocInput& in)
{
    const CTransaction& tx{*in.wtx.transaction};
    const bool all_from_me{std::all_of(in.wtx.input_owned.begin(), in.wtx.input_owned.end(), [](bool b) { return b; })};
    QString text;
    if (!all_from_me) {
        // Partly paid by others: what this wallet put in and took out.
        for (size_t i = 0; i < tx.vin.size(); ++i) {
            if (in.wtx.input_owned.at(i)) {
                text += Line(TransactionDesc::tr("Debit"), Amount(in.unit, -in.wallet.getInputDebit(tx.vin[i])));
            }
        }
        for (size_t i = 0; i < tx.vout.size(); ++i) {
            if (in.wtx.output_owned.at(i)) {
                text += Line(TransactionDesc::tr("Credit"), Amount(in.unit, in.wallet.getOutputCredit(tx.vout[i])));
            }
        }
        return text;
    }
    const bool all_to_me{std::all_of(in.wtx.output_owned.begin(), in.wtx.output_owned.end(), [](bool b) { return b; })};
    // ToLine has already printed a recipient from the metadata, so the addresses of the outputs
    // are left out then and just their amounts are listed.
    const bool has_to{!MapValue(in.wtx.metadata, "to").empty()};
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        // Outputs back to the wallet are its change.
        if (in.wtx.output_owned.at(i)) continue;
        const CTxOut& txout{tx.vout[i]};
        AddressDestination dest;
        if (!has_to && ScriptToDestination(txout.scriptPubKey, dest)) {
            text += "<b>" + TransactionDesc::tr("To") + ":</b> " + NamePrefix(in.wallet, dest) +
                    GUIUtil::EscapeHtmlText(FormatAddress(dest)) + "<br>";
        }
        text += Line(TransactionDesc::tr("Debit"), Amount(in.unit, -txout.nValue));
    }
    // In a payment to oneself the loop above skipped every output, so the amount moved is shown
    // once as debit and once as credit. With a credit of 90 of which 30 is change, both lines show
    // 60.
    if (all_to_me) {
        const CAmount value{in.wtx.credit_amount - in.wtx.change_amount};
        text += Line(TransactionDesc::tr("Total debit"), Amount(in.unit, -value));
        text += Line(TransactionDesc::tr("Total credit"), Amount(in.unit, value));
    }
    // Inputs minus outputs is the fee only because all inputs are known to be the wallet's at this
    // point. With inputs of 100, a payment of 60 and change of 39, the lines read -60 and a fee of
    // -1, which add up to the net amount 39 - 100 = -61.
    const CAmount fee{in.wtx.debit_amount - tx.GetValueOut()};
    if (fee > 0) text += Line(TransactionDesc::tr("Transaction fee"), Amount(in.unit, -fee));
    return text;
}

QString AmountLines(const DocInput& in)
{
    const CTransaction& tx{*in.wtx.transaction};
    // A coinbase with no credit yet is handled before the net amount is looked at, since a net of
    // zero would send it to SentLines. Its value is summed from the outputs instead, and shown
    // with the blocks left to maturity only if the block is on the chain.
    if (in.wtx.coinbase && in.wtx.credit_amount == 0) {
        CAmount immature{0};
        for (const CTxOut& txout : tx.vout) immature += in.wallet.getOutputCredit(txout);
        QString text{"<b>" + TransactionDesc::tr("Credit") + ":</b> "};
        if (in.status.confirmed_on_chain) {
            text += Amount(in.unit, immature) + " (" +
                    TransactionDesc::tr("matures in %n more block(s)", "", in.status.maturity_blocks_left) + ")";
        } else {
            text += "(" + TransactionDesc::tr("not accepted") + ")";
        }
        return text + "<br>";
    }
    if (in.net > 0) return Line(TransactionDesc::tr("Credit"), Amount(in.unit, in.net));
    return SentLines(in);
}

QString NoteLines(const std::map<std::string, std::string>& metadata)
{
    QString text;
    const std::pair<const char*, QString> notes[]{{"message", TransactionDesc::tr("Message")},
                                                  {"comment", TransactionDesc::tr("Comment")}};
    for (const auto& [key, label] : notes) {
        const std::string value{MapValue(metadata, key)};
        if (!value.empty()) text += "<br><b>" + label + ":</b><br>" + GUIUtil::EscapeHtmlText(value, true) + "<br>";
    }
    return text;
}

// Reads just two kinds of entry and ignores other keys. A payment request in which no merchant
// name is found adds no line.
QString OrderFormLines(const std::vector<std::pair<std::string, std::string>>& order_form)
{
    QString text;
    for (const auto& [key, value] : order_form) {
        if (key == "Message") {
            text += "<br><b>" + TransactionDesc::tr("Message") + ":</b><br>" + GUIUtil::EscapeHtmlText(value, true) +
                    "<br>";
        } else if (key == "PaymentRequest") {
            QString merchant;
            if (TransactionDesc::MerchantName(value, merchant)) {
                text += Line(TransactionDesc::tr("Merchant"),
                             GUIUtil::EscapeHtmlText(TransactionDesc::tr("%1 (Certificate was not verified)").arg(merchant)));
            }
        }
    }
    return text;
}

QString DebugLines(interfaces::Node& node, const DocInput& in)
{
    const CTransaction& tx{*in.wtx.transaction};
    QString text{"<hr><br>" + TransactionDesc::tr("Debug information") + "<br><br>"};
    for (const CTxIn& txin : tx.vin) {
        if (in.wallet.isOwnedInput(txin)) {
            text += Line(TransactionDesc::tr("Debit"), Amount(in.unit, -in.wallet.getInputDebit(txin)));
        }
    }
    for (const CTxOut& txout : tx.vout) {
        if (in.wallet.isOwnedOutput(txout)) {
            text += Line(TransactionDesc::tr("Credit"), Amount(in.unit, in.wallet.getOutputCredit(txout)));
        }
    }
    text += "<br><b>" + TransactionDesc::tr("Transaction") + ":</b><br>" + GUIUtil::EscapeHtmlText(tx.DebugString(), true);
    text += "<br><b>" + TransactionDesc::tr("Inputs") + ":</b><ul>";
    for (const CTxIn& txin : tx.vin) {
        // The amount and script of an input are in the output it spends, not in the transaction
        // itself. Inputs whose output the node does not find among the unspent ones are left out
        // of the list.
        const std::optional<Coin> coin{node.findUnspentOutput(txin.prevout)};
        if (!coin) continue;
        text += "<li>";
        AddressDestination dest;
        if (ScriptToDestination(coin->out.scriptPubKey, dest)) {
            text += NamePrefix(in.wallet, dest) + QString::fromStdString(FormatAddress(dest));
        }
        text += " " + TransactionDesc::tr("Amount") + "=" + Amount(in.unit, coin->out.nValue);
        text += " IsMine=" + (in.wallet.isOwnedOutput(coin->out) ? TransactionDesc::tr("true") : TransactionDesc::tr("false"));
        text += "</li>";
    }
    return text + "</ul>";
}

} // namespace

// The sign of the depth picks the wording: negative for a conflict, zero for unconfirmed, positive
// for the number of confirmations. A depth of -3 reads as a conflict with a transaction that has 3
// confirmations.
QString TransactionDesc::StatusText(const interfaces::WalletTxStatus& status, bool in_mempool)
{
    const int depth{status.chain_depth};
    // Widened before the sign is flipped, because the lowest int has no positive counterpart.
    if (depth < 0) return tr("conflicted with a transaction with %1 confirmations").arg(-static_cast<int64_t>(depth));
    if (depth == 0) {
        QString text{in_mempool ? tr("0/unconfirmed, in memory pool") : tr("0/unconfirmed, not in memory pool")};
        if (status.abandoned) text += ", " + tr("abandoned");
        return text;
    }
    if (depth < TransactionRecord::RecommendedConfirmations) return tr("%1/unconfirmed").arg(depth);
    return tr("%1 confirmations").arg(depth);
}

QString TransactionDesc::DetailsHtml(interfaces::Node& node, interfaces::Wallet& wallet, const TransactionRecord& rec,
                                     QuendalUnit unit)
{
    interfaces::WalletTxStatus status;
    std::vector<std::pair<std::string, std::string>> order_form;
    bool in_mempool{false};
    int block_count{0};
    // Also fills the four variables above, so status and view come from one wallet call. The
    // helpers ask the wallet again later and may then see a newer state.
    const interfaces::WalletTxView wtx{wallet.getTxRecordWithStatus(rec.txid, status, order_form, in_mempool, block_count)};

    QString html;
    html.reserve(4000);
    html += "<html><font face='verdana, arial, helvetica, sans-serif'>";
    if (!wtx.transaction) {
        // Gone from the wallet between listing and display: nothing to read.
        html += Line(tr("Transaction ID"), rec.txidHex());
        return html + "</font></html>";
    }
    // Built only after the null check, as the helpers dereference the transaction without testing
    // it.
    const DocInput in{wallet, rec, wtx, status, unit, wtx.credit_amount - wtx.debit_amount};

    html += Line(tr("Status"), StatusText(status, in_mempool));
    html += Line(tr("Date"), wtx.display_time ? GUIUtil::FormatDateTimeSecs(wtx.display_time) : QString{});
    html += SourceLines(in);
    html += ToLine(in);
    html += AmountLines(in);
    html += Line(tr("Net amount"), Amount(unit, in.net, /*plus_sign=*/true));
    html += NoteLines(wtx.metadata);
    html += Line(tr("Transaction ID"), rec.txidHex());
    const CTransaction& tx{*wtx.transaction};
    html += "<b>" + tr("Transaction total size") + ":</b> " + QString::number(tx.ComputeTotalSize()) + " bytes<br>";
    html += "<b>" + tr("Transaction virtual size") + ":</b> " +
            QString::number(TransactionVirtualSize(tx, /*sigop_cost=*/0, /*bytes_per_sigop=*/0)) + " bytes<br>";
    html += Line(tr("Output index"), QString::number(rec.outputIndex));
    html += OrderFormLines(order_form);
    if (wtx.coinbase) {
        html += "<br>" +
                tr("Generated coins must mature %1 blocks before they can be spent. When you generated this block, "
                   "it was broadcast to the network to be added to the block chain. If it fails to get into the "
                   "chain, its state will change to \"not accepted\" and it won't be spendable. This may "
                   "occasionally happen if another node generates a block within a few seconds of yours.")
                    .arg(QString::number(COINBASE_MATURITY + 1)) +
                "<br>";
    }
    // The debug section appears when at least one log category is switched on in the node.
    if (node.logCategoryMask() != 0) html += DebugLines(node, in);
    return html + "</font></html>";
}

// Searches the raw bytes for known markers instead of parsing the request, so each step forward is
// checked against the end. The name is written only after the last check, which is why a failure
// leaves it untouched.
bool TransactionDesc::MerchantName(const std::string& request, QString& name)
{
    const std::string_view req{request};
    // The encoded certificate-type field of the request.
    const bool sha256{req.find("\x12\x0bx509+sha256") != std::string_view::npos};
    const bool sha1{req.find("\x12\x09x509+sha1") != std::string_view::npos};
    if (!sha256 && !sha1) return false;

    // The common-name attribute: the issuer's comes first, then the subject's.
    static constexpr std::string_view COMMON_NAME{"\x06\x03\x55\x04\x03", 5};
    const size_t issuer{req.find(COMMON_NAME)};
    if (issuer == std::string_view::npos) return false;
    const size_t subject{req.find(COMMON_NAME, issuer + COMMON_NAME.size())};
    if (subject == std::string_view::npos) return false;

    size_t pos{subject + COMMON_NAME.size()};
    if (pos >= req.size()) return false;
    const uint8_t string_type{static_cast<uint8_t>(req[pos])};
    if (string_type != 0x13 && string_type != 0x0c) return false;
    if (++pos >= req.size()) return false;
    const uint8_t length{static_cast<uint8_t>(req[pos])};
    ++pos;
    // A long-form length or one running past the request names nothing.
    if (length >= 0x80 || length > req.size() - pos) return false;
    name = QString::fromUtf8(req.data() + pos, length);
    return true;
}
