// Programs outside the desktop program that the tray menu and the tools
// dialog open: the service's log in a text viewer and the SPI tool.
#ifndef OUTSIDETOOLS_H
#define OUTSIDETOOLS_H

#include <QString>

// The root service's log file relative to the program's folder.
extern const QString SERVICE_LOG_PATH;

// Each returns the notice to show when the program cannot be opened, or an
// empty text once it was opened.
QString openServiceLog(const QString& programDir);
QString runSpiTool(const QString& programDir);

#endif
