#include <common/clientversion.h>

#include <tinyformat/tinyformat.h>
#include <util/translation.h>

// Settings of the build; a packager may override them on the compiler's command line.
#ifndef COPYRIGHT_HOLDERS
#define COPYRIGHT_HOLDERS "The %s developers"
#endif
#ifndef COPYRIGHT_HOLDERS_FINAL
// Appended as it stands, without formatting, so a %s in it would be printed literally.
#define COPYRIGHT_HOLDERS_FINAL "The Quendal Core developers"
#endif
#ifndef COPYRIGHT_YEAR_FIRST
// Both years are formatted with %i and must be integers.
#define COPYRIGHT_YEAR_FIRST 2009
#endif
#ifndef COPYRIGHT_YEAR_LAST
#define COPYRIGHT_YEAR_LAST 2026
#endif
#ifndef CLIENT_URL
// The link macros must be string literals, because LicenseText joins them to the angle brackets at
// compile time.
#define CLIENT_URL "https://quendal.org"
#endif
#ifndef URL_SOURCE_CODE
#define URL_SOURCE_CODE "https://github.com/quendal-project/quendal"
#endif
#ifndef URL_LICENSE
#define URL_LICENSE "https://opensource.org/licenses/MIT"
#endif

std::string FullVersionString()
{
    // A fixed text, independent of the number given to FormatVersionNumber; changing one leaves
    // the other as it was.
    static const std::string version{"v31.1.12"};
    return version;
}

std::string FormatVersionNumber(int client_version)
{
    // Minor and patch take two decimal digits each: 310112 becomes 31.1.12.
    return tinyformat::format("%d.%d.%d", client_version / 10000, (client_version / 100) % 100, client_version % 100);
}

std::string FormatUserAgent(const std::string& name, int client_version, const std::vector<std::string>& comments)
{
    std::string comment_part;
    // Without comments the parentheses vanish too: "/Name:31.1.12/", against "/Name:31.1.12(a;
    // b)/" with two.
    if (!comments.empty()) {
        std::string joined;
        for (size_t i = 0; i < comments.size(); ++i) {
            if (i > 0) joined += "; ";
            joined += comments[i];
        }
        comment_part = tinyformat::format("(%s)", joined);
    }
    return tinyformat::format("/%s:%s%s/", name, FormatVersionNumber(client_version), comment_part);
}

std::string HoldersNotice(const std::string& prefix)
{
    const std::string holders = FormatBilingual(TranslatableText{COPYRIGHT_HOLDERS}, CLIENT_PRODUCT_NAME).localized_text;
    std::string out = prefix + holders;
    // The second line appears only when the formatted holders text lacks this name, which avoids
    // crediting the same holders twice. It repeats the prefix, so both lines carry the years.
    if (holders.find("Quendal Core") == std::string::npos) {
        out += "\n" + prefix + COPYRIGHT_HOLDERS_FINAL;
    }
    return out;
}

std::string LicenseText()
{
    const std::string years = FormatBilingual(TranslatableText{"Copyright (C) %i-%i"}, COPYRIGHT_YEAR_FIRST, COPYRIGHT_YEAR_LAST).localized_text;
    return HoldersNotice(years + " ") + "\n" +
           "\n" +
           FormatBilingual(TranslatableText{"Please contribute if you find %s useful. Visit %s for further information about the software."},
                           CLIENT_PRODUCT_NAME, "<" CLIENT_URL ">").localized_text +
           "\n" +
           FormatBilingual(TranslatableText{"The source code is available from %s."}, "<" URL_SOURCE_CODE ">").localized_text +
           "\n" +
           "\n" +
           TranslateLiteral(TranslatableText{"This is experimental software."}) + "\n" +
           FormatBilingual(TranslatableText{"Distributed under the MIT software license, see the accompanying file %s or %s"},
                           "COPYING", "<" URL_LICENSE ">").localized_text +
           "\n";
}
