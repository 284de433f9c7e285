#include "panelresources.h"

#include <QtGlobal>

// Outside any namespace, as the resource macro needs.
static void registerPanelResources()
{
    Q_INIT_RESOURCE(panel);
}

void initPanelResources()
{
    static bool done = false;
    if (!done) {
        done = true;
        registerPanelResources();
    }
}
