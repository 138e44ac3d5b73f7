#ifndef QUENDAL_QT_QUENDAL_H
#define QUENDAL_QT_QUENDAL_H

#include <array>
#include <string>
#include <vector>

//! The payment URI scheme with its colon; compared ignoring case.
inline constexpr const char* URI_SCHEME_PREFIX{"quendal:"};

//! Console commands whose arguments are never kept in the console history:
//! pass phrases, private keys and descriptors that may carry private keys.
inline constexpr std::array<const char*, 12> SENSITIVE_COMMANDS{
    "createwallet",          "createwalletdescriptor", "migratewallet",     "signmessagewithprivkey",
    "signrawtransactionwithkey", "walletpassphrase",   "walletpassphrasechange", "encryptwallet",
    "importdescriptors",     "descriptorprocesspsbt",  "getdescriptorinfo", "deriveaddresses"};

class ArgsManager;
class QTranslator;
struct bilingual_str;

//! The program's own options, in the "UI Options:" group.
void registerGuiOptions(ArgsManager& args);
//! The types that cross threads in queued signals, by name.
void registerGuiMetaTypes();
//! The locale to translate into: the system's, the saved "language", then -lang.
std::string languageTerritory();
void loadTranslators(QTranslator& qt_base, QTranslator& qt_territory, QTranslator& base, QTranslator& territory);
//! True to abort, false to reset the unreadable settings file.
bool askResetSettings(const bilingual_str& message, const std::vector<std::string>& details);
void showSettingsWriteError(const bilingual_str& message, const std::vector<std::string>& details);

//! The loose command-line words: payment URIs only, and no option after one.
//! Empty when they pass, else the error text with %s filled in.
std::string CheckLooseTokens(int argc, char* argv[]);

//! Registers the compiled-in icons, animation and font; repeat calls do nothing more.
void RegisterGuiResources();

//! The graphical program: command line to process exit status.
int GuiMain(int argc, char* argv[]);

#endif // QUENDAL_QT_QUENDAL_H
