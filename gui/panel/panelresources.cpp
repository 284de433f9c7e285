/*
 * Registers the panel's built-in resources once, however often it is asked to.
 */
#include "panelresources.h"

#include <QtGlobal>
#include <QDir>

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
