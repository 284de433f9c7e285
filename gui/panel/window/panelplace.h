// Where a window of the panel's size opens: at the panel's saved position,
// kept on the desktop, or 6 pixels from the bottom-right corner.
#ifndef PANELPLACE_H
#define PANELPLACE_H

#include <QString>

class QWidget;

// The desktop program's state file that holds "PanelX" and "PanelY".
QString panelStateFile();
void placeAtSavedPanelPosition(QWidget* w);

#endif
