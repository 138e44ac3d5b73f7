/*
 * Translates buried deployments to names and back, and holds the table that names the version-bits
 * deployments.
 */
#include <consensus/params.h>

#include <cassert>

// Entries follow the order of DeploymentPos, so a new position needs its entry at the same index.
const std::array<VersionBitsDeploymentInfo, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> VersionBitsDeploymentInfos{{
    {"testdummy", true},
    {"taproot", true},
}};

std::string BuriedDeploymentName(Consensus::BuriedDeployment dep)
{
    assert(ValidDeployment(dep));
    switch (dep) {
    case Consensus::DEPLOYMENT_HEIGHTINCB: return "bip34";
    case Consensus::DEPLOYMENT_CLTV: return "bip65";
    case Consensus::DEPLOYMENT_DERSIG: return "bip66";
    case Consensus::DEPLOYMENT_CSV: return "csv";
    case Consensus::DEPLOYMENT_SEGWIT: return "segwit";
    }
    return "";
}

// Accepts "cltv" and "dersig" where BuriedDeploymentName gives "bip65" and "bip66", so the two are
// not inverses.
std::optional<Consensus::BuriedDeployment> BuriedDeploymentFromName(std::string_view name)
{
    if (name == "segwit") return Consensus::DEPLOYMENT_SEGWIT;
    if (name == "bip34") return Consensus::DEPLOYMENT_HEIGHTINCB;
    if (name == "dersig") return Consensus::DEPLOYMENT_DERSIG;
    if (name == "cltv") return Consensus::DEPLOYMENT_CLTV;
    if (name == "csv") return Consensus::DEPLOYMENT_CSV;
    return std::nullopt;
}
