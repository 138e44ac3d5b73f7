/*
 * Routes the core's translatable messages through Qt's catalogues once InstallTranslationFunction
 * has set the hook.
 */
#include <qt/translation.h>

#include <util/translation.h>

#include <QCoreApplication>
#include <QString>

std::string TranslateFromCatalogue(const char* text)
{
    return QCoreApplication::translate("quendal-core", text).toStdString();
}

void InstallTranslationFunction()
{
    g_translation_function = TranslateFromCatalogue;
}
