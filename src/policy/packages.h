#ifndef QUENDAL_POLICY_PACKAGES_H
#define QUENDAL_POLICY_PACKAGES_H

// Packages: related transactions submitted together, parents first, so that a
// child can pay for parents that could not enter the pool alone. The rules here
// are context-free: none looks at the pool or the chain.

#include <consensus/validation.h>
#include <primitives/salted_hashers.h>
#include <primitives/transaction.h>
#include <uint256.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

/** The largest number of transactions in a package. */
static constexpr uint32_t MAX_PACKAGE_TRANSACTIONS{25};
/** The largest total weight of a package of two or more transactions. */
static constexpr uint32_t MAX_PACKAGE_TOTAL_WEIGHT{404000};

/** Shared immutable transactions, parents before children. No element is null. */
using TxPackage = std::vector<CTransactionRef>;

enum class PackageValidationCode {
    PACKAGE_RESULT_UNSET = 0,
    PACKAGE_POLICY = 1,     //!< the package as a whole breaks a package rule
    PACKAGE_TX = 2,         //!< one of its transactions failed
    PACKAGE_POOL_ERROR = 3, //!< the pool failed internally while submitting
};

class PackageValidationState : public ValidationState<PackageValidationCode>
{
};

/** Count, total weight, no duplicate txids, sorted, distinct inputs. On false,
 *  state holds PACKAGE_POLICY and the reason. */
bool CheckPackageWellFormed(const TxPackage& package, PackageValidationState& state);

/** No transaction spends its own txid or a later one. later_txids must hold
 *  exactly the package's txids; the walk removes them as it passes. */
bool IsTopologicallySorted(const TxPackage& package, std::unordered_set<uint256, Uint256MapHasher>& later_txids);

/** No two transactions spend one outpoint, and each spends something. */
bool HasDistinctInputs(const TxPackage& package);

/** Two or more transactions, the last a child of every other. */
bool IsChildAndParents(const TxPackage& package);

/** IsChildAndParents, and no parent spends another parent. */
bool IsChildAndIndependentParents(const TxPackage& package);

/** SHA-256 of the wtxids in their displayed (byte-reversed) order: the same for
 *  every order of the package, different for other witnesses. */
uint256 ComputePackageHash(const TxPackage& package);

#endif // QUENDAL_POLICY_PACKAGES_H
