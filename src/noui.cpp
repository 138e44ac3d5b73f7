/*
 * Serves the user-interface signals on a console once noui_connect has hooked up the handlers.
 * Questions are turned into message boxes, which go to stderr and, unless marked secure, to the
 * log.
 */
#include <noui.h>

#include <logging/logging.h>
#include <node/interface_ui.h>
#include <util/translation.h>

#include <iostream>
#include <string>

bool noui_ThreadSafeMessageBox(const bilingual_str& message, unsigned int style)
{
    const bool secure{(style & NodeUiSignals::StyleSecure) != 0};
    // The flag is cleared so that the switch can compare whole values. StyleWarning with
    // StyleSecure still gets its "Warning: " caption on stderr, but no log line.
    style &= ~NodeUiSignals::StyleSecure;

    std::string caption;
    switch (style) {
    case NodeUiSignals::StyleInformation:
        caption = "Information: ";
        if (!secure) LogInfo("%s\n", message.source_text);
        break;
    case NodeUiSignals::StyleWarning:
        caption = "Warning: ";
        if (!secure) LogWarning("%s\n", message.source_text);
        break;
    case NodeUiSignals::StyleError:
        caption = "Error: ";
        if (!secure) LogError("%s\n", message.source_text);
        break;
    // Other styles, including a known one combined with further bits, leave the caption empty.
    default:
        if (!secure) LogInfo("%s%s\n", caption, message.source_text);
        break;
    }
    tfm::format(std::cerr, "%s%s\n", caption, message.source_text);
    return false;
}

bool noui_ThreadSafeQuestionBox(const bilingual_str& message, const std::string& noninteractive_message,
                                unsigned int style)
{
    (void)message;
    // The interactive text is dropped, and the false returned stands as the answer.
    return noui_ThreadSafeMessageBox(BilingualFromString(noninteractive_message), style);
}

void noui_InitMessage(const std::string& message) { LogInfo("init message: %s\n", message); }

void noui_connect()
{
    NodeUiSignals::ConnectThreadSafeMessageBox(noui_ThreadSafeMessageBox);
    NodeUiSignals::ConnectThreadSafeQuestionBox(noui_ThreadSafeQuestionBox);
    NodeUiSignals::ConnectInitMessage(noui_InitMessage);
}
