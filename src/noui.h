#ifndef QUENDAL_NOUI_H
#define QUENDAL_NOUI_H

#include <string>

struct bilingual_str;

// Console handlers of the user-interface signals, for running without a
// graphical interface: messages go to the log and the standard error stream.

/** Logs the message by its style (unless StyleSecure is set) and writes it
 *  with its caption ("Error: ", "Warning: ", "Information: ") to stderr.
 *  Always false: nobody can press a button. */
bool noui_ThreadSafeMessageBox(const bilingual_str& message, unsigned int style);
/** Shows noninteractive_message as a message box; false. */
bool noui_ThreadSafeQuestionBox(const bilingual_str& message, const std::string& noninteractive_message,
                                unsigned int style);
/** Logs "init message: " and the text. */
void noui_InitMessage(const std::string& message);

/** Connects the three handlers for the rest of the process. */
void noui_connect();

#endif // QUENDAL_NOUI_H
