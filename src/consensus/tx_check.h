#ifndef QUENDAL_CONSENSUS_TX_CHECK_H
#define QUENDAL_CONSENSUS_TX_CHECK_H

class CTransaction;
class TxValidationState;

/** The checks that need nothing but the transaction itself. False with the
 *  state marked invalid (one fixed reject reason) on the first that fails. */
bool CheckTransactionSanity(const CTransaction& tx, TxValidationState& state);

#endif // QUENDAL_CONSENSUS_TX_CHECK_H
