#ifndef QUENDAL_QT_WALLETMODEL_H
#define QUENDAL_QT_WALLETMODEL_H

/** The graphical program's view of one wallet. Until the wallet component
 *  is part of this program only the feature switch exists. */
class WalletModel
{
public:
    //! Whether the program runs with wallets: never while no wallet
    //! component is built in, otherwise unless -disablewallet is set.
    static bool walletFeatureEnabled();
};

#endif // QUENDAL_QT_WALLETMODEL_H
