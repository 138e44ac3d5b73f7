#ifndef QUENDAL_KEY_IO_H
#define QUENDAL_KEY_IO_H

#include <addresstype.h>
#include <key.h>

#include <string>
#include <string_view>
#include <vector>

class CChainParams;

// Text forms of addresses, private keys (WIF) and extended keys for the
// selected network (or the parameters passed). No function throws on bad
// text: failure is an invalid result, plus an error text for addresses.

/** The address of dest; empty for destinations without one. */
std::string FormatAddress(const AddressDestination& dest);

/** Decodes an address of params' network. On failure the result is
 *  CNoDestination and error_msg says why; error_locations, when given,
 *  receives the positions of wrong bech32 characters. */
AddressDestination ParseAddressForNetwork(std::string_view str, const CChainParams& params, std::string& error_msg,
                                          std::vector<int>* error_locations = nullptr);
AddressDestination ParseAddressWithError(std::string_view str, std::string& error_msg,
                                         std::vector<int>* error_locations = nullptr);
AddressDestination ParseAddress(std::string_view str);
bool IsValidAddressString(std::string_view str);

/** WIF text of a valid key. */
std::string FormatWifKey(const CKey& key);
/** The key of a WIF text of this network; invalid otherwise. */
CKey ParseWifKey(std::string_view str);

std::string FormatExtPubKey(const CExtPubKey& extpub);
/** Public key invalid on failure. */
CExtPubKey ParseExtPubKey(std::string_view str);
std::string FormatExtPrivKey(const CExtPrivKey& extkey);
/** Key invalid on failure. */
CExtPrivKey ParseExtPrivKey(std::string_view str);

#endif // QUENDAL_KEY_IO_H
