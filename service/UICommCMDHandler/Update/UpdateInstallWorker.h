// The install of a handed-over package runs on a thread of its own: copying
// and checking a large package must not hold the command loop that serves
// every other command. One install at a time.
#ifndef UPDATEINSTALLWORKER_H
#define UPDATEINSTALLWORKER_H

#include "UpdateInstall.h"

namespace update {

// Takes the opened package (its descriptors are closed in the end) and
// stages, checks and starts the install on its own thread. 0 when it
// started; -1 when another install is under way (logged).
int StartInstall(HandedPackage package);

// Waits until no install is under way; false after ms.
bool WaitInstallIdle(int ms);

}  // namespace update

#endif
