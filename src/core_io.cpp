#include <core_io.h>

const std::map<unsigned char, std::string> SighashTypeNames{
    {0x01, "ALL"},
    {0x02, "NONE"},
    {0x03, "SINGLE"},
    {0x81, "ALL|ANYONECANPAY"},
    {0x82, "NONE|ANYONECANPAY"},
    {0x83, "SINGLE|ANYONECANPAY"},
};

std::string SighashTypeName(unsigned char hash_type)
{
    const auto it{SighashTypeNames.find(hash_type)};
    return it != SighashTypeNames.end() ? it->second : std::string{};
}
