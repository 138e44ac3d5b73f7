#ifndef QUENDAL_POLICY_FEERATE_H
#define QUENDAL_POLICY_FEERATE_H

#include <string>

/** Ticker of the whole unit, as amount and fee-rate texts write it. */
const std::string CURRENCY_UNIT{"ZLTA"};

/** Short symbol of the smallest unit, as fee-rate texts write it. */
const std::string CURRENCY_ATOM{"vkp"};

#endif // QUENDAL_POLICY_FEERATE_H
