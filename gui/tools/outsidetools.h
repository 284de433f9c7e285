// Programs outside the desktop program that the tray menu, the tools
// dialog and the start-up open: the service's log in a text viewer, the SPI
// tool and the upgrade tool.
#ifndef OUTSIDETOOLS_H
#define OUTSIDETOOLS_H

#include <QString>

// The root service's log file relative to the program's folder.
extern const QString SERVICE_LOG_PATH;

// Each returns the notice to show when the program cannot be opened, or an
// empty text once it was opened.
QString openServiceLog(const QString& programDir);
QString runSpiTool(const QString& programDir);

// Ends a running upgrade tool, then runs it with the one argument runKind
// ("1" the check at start-up and on the timer, "0" the user's) and waits
// for it to end.
void runUpgradeTool(const QString& programDir, const QString& runKind);

#endif
