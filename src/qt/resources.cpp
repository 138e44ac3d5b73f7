#include <qt/quendal.h>

#include <QtGlobal>

// Outside any namespace: rcc's registration function lives at global scope.
static void InitQuendalResource() { Q_INIT_RESOURCE(quendal); }

void RegisterGuiResources() { InitQuendalResource(); }
