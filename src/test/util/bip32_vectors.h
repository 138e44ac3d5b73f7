#ifndef QUENDAL_TEST_UTIL_BIP32_VECTORS_H
#define QUENDAL_TEST_UTIL_BIP32_VECTORS_H

#include <string>
#include <vector>

namespace test {

// The master keys of BIP 32 test vector 1, main-network version bytes.
inline const std::string BIP32_MASTER_XPUB{
    "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8"};
inline const std::string BIP32_MASTER_XPRV{
    "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi"};

// The master seeds of BIP 32 test vectors 1 to 4, in hex.
inline const std::vector<std::string> BIP32_SEEDS{
    "000102030405060708090a0b0c0d0e0f",
    "fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b7875726f6c696663605d5a"
    "5754514e4b484542",
    "4b381541583be4423346c643850da4b320e46a87ae3d2a4e6da11eba819cd4acba45d239319ac14f863b8d5ab5a0d0c64d2e8a1e7d1457df2e"
    "5a3c51c73235be",
    "3ddd5602285899a946114506157c7997e5444528f3003f6134712147db19b678",
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_BIP32_VECTORS_H
