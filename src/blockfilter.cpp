#include <blockfilter.h>

#include <map>

namespace {

const std::map<BlockFilterType, std::string> g_filter_types{
    {BlockFilterType::Basic, "basic"},
};

} // namespace

const std::string& BlockFilterTypeToName(BlockFilterType filter_type)
{
    static const std::string unknown;
    const auto it{g_filter_types.find(filter_type)};
    return it != g_filter_types.end() ? it->second : unknown;
}

bool BlockFilterTypeFromName(std::string_view name, BlockFilterType& filter_type)
{
    for (const auto& [type, type_name] : g_filter_types) {
        if (type_name == name) {
            filter_type = type;
            return true;
        }
    }
    return false;
}
