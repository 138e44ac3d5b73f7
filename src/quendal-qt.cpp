// The graphical node.

#include <qt/quendal.h>
#include <qt/translation.h>

int main(int argc, char* argv[])
{
    // Node messages are translated from the first one on.
    InstallTranslationFunction();
    return GuiMain(argc, argv);
}
