#ifndef QUENDAL_QT_TRANSLATION_H
#define QUENDAL_QT_TRANSLATION_H

#include <string>

/** The translation of text from the catalogues the program loaded, under the
 *  context "quendal-core", in UTF-8; the text itself when none has one.
 *  Safe to call from any thread. */
std::string TranslateFromCatalogue(const char* text);

/** Makes TranslateFromCatalogue the process's translation hook. The graphical
 *  program calls it first thing, before any other thread runs. */
void InstallTranslationFunction();

#endif // QUENDAL_QT_TRANSLATION_H
