#ifndef QUENDAL_CONSENSUS_AMOUNT_H
#define QUENDAL_CONSENSUS_AMOUNT_H

#include <cstdint>

/** An amount: a signed count of the smallest unit. */
using CAmount = int64_t;

/** Smallest units in one whole unit. */
static constexpr CAmount COIN = 100'000'000;

/** The largest valid amount: 21,000,000 whole units. */
static constexpr CAmount MAX_MONEY = 21'000'000 * COIN;

constexpr bool MoneyRange(CAmount value) { return value >= 0 && value <= MAX_MONEY; }

#endif // QUENDAL_CONSENSUS_AMOUNT_H
