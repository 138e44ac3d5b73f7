#include <qt/walletmodel.h>

bool WalletModel::walletFeatureEnabled() { return false; }
