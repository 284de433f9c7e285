// The main panel pages' pictures, registered once before the first page.
#ifndef PANELRESOURCES_H
#define PANELRESOURCES_H

void initPanelResources();

#endif
