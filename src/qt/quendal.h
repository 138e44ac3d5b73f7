#ifndef QUENDAL_QT_QUENDAL_H
#define QUENDAL_QT_QUENDAL_H

//! Registers the compiled-in icons, animation and font; repeat calls do nothing more.
void RegisterGuiResources();

//! The graphical program: command line to process exit status.
int GuiMain(int argc, char* argv[]);

#endif // QUENDAL_QT_QUENDAL_H
