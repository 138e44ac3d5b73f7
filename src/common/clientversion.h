#ifndef QUENDAL_COMMON_CLIENTVERSION_H
#define QUENDAL_COMMON_CLIENTVERSION_H

#include <string>
#include <vector>

/** major * 10000 + minor * 100 + build. */
inline constexpr int CLIENT_VERSION = 310112;

/** The product name shown to users and in internal-bug reports. */
inline constexpr const char* CLIENT_PRODUCT_NAME = "Zolta Core";
/** The client name of the user agent sent to peers. */
inline constexpr const char* CLIENT_NAME = "Wendrik";
/** Where users report internal bugs. */
inline constexpr const char* CLIENT_BUGREPORT = "https://github.com/quendal-project/quendal/issues";

/** "v31.1.12". */
std::string FullVersionString();

/** "%d.%d.%d" of version / 10000, (version / 100) % 100 and version % 100. */
std::string FormatVersionNumber(int client_version);

/** "/name:version/", with "(c1; c2)" before the final slash when there are comments. */
std::string FormatUserAgent(const std::string& name, int client_version, const std::vector<std::string>& comments);

/** prefix and the copyright holders' text; a second holders' line under the
 *  same prefix when the first does not name Quendal Core. */
std::string HoldersNotice(const std::string& prefix);

/** The notice paragraph of the help dialog and the version output. */
std::string LicenseText();

#endif // QUENDAL_COMMON_CLIENTVERSION_H
