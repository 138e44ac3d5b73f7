#ifndef QUENDAL_CONSENSUS_CONSENSUS_H
#define QUENDAL_CONSENSUS_CONSENSUS_H

#include <cstddef>

/** The largest block weight the rules allow. */
static constexpr size_t MAX_BLOCK_WEIGHT{4'000'000};

/** Weight of one byte outside the witness; witness bytes weigh 1. */
static constexpr size_t WITNESS_SCALE_FACTOR{4};

/** Blocks a coinbase output waits before it may be spent. */
static constexpr int COINBASE_MATURITY{100};

#endif // QUENDAL_CONSENSUS_CONSENSUS_H
