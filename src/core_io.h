#ifndef QUENDAL_CORE_IO_H
#define QUENDAL_CORE_IO_H

#include <map>
#include <string>

/** The names of the six defined signature-hash types, by type byte. */
extern const std::map<unsigned char, std::string> SighashTypeNames;

/** The name of a signature-hash type byte ("ALL|ANYONECANPAY" for 0x81), or
 *  an empty text for a byte without one. */
std::string SighashTypeName(unsigned char hash_type);

#endif // QUENDAL_CORE_IO_H
