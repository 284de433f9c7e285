// Registers the gateway session kinds and login methods with the client
// service, so the client service knows none of them by name.
#ifndef RUNTIME_SESSIONWIRING_H
#define RUNTIME_SESSIONWIRING_H

void InstallSessionKinds();

#endif
