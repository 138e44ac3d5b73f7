#ifndef QUENDAL_TEST_UTIL_BIP32_VECTORS_H
#define QUENDAL_TEST_UTIL_BIP32_VECTORS_H

#include <string>

namespace test {

// The master keys of BIP 32 test vector 1, main-network version bytes.
inline const std::string BIP32_MASTER_XPUB{
    "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8"};
inline const std::string BIP32_MASTER_XPRV{
    "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi"};

} // namespace test

#endif // QUENDAL_TEST_UTIL_BIP32_VECTORS_H
