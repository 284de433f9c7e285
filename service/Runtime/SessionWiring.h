// Registers the gateway session kinds and login methods with the client
// service, and the parts that act on its sessions' changes, so the client
// service knows none of them by name.
#ifndef RUNTIME_SESSIONWIRING_H
#define RUNTIME_SESSIONWIRING_H

void InstallSessionKinds();
// The listeners of the sessions' changes, in their stages: the policy
// manager withdraws a removed session's rules, the tunnel manager forgets
// the tunnel's addresses after the last logout, the IKE driver ends the IKE
// library once no IPSec session needs it, the core hub starts and stops with
// the client service, and the USB-key watcher starts with it when the
// configuration asks for key events. Installing again replaces them.
void InstallSessionListeners();
// The ways back to the client service of the parts it owns: the session
// time-out trigger ends every session through it, gateway mode reads the
// tunnel's interface and switches the work mode back through it. And what
// the client service's parts read elsewhere: the terminal configuration's
// idle time-out, re-login count and demanded work mode; the local address
// towards a gateway, the IKE probe and the system's default gateway.
void InstallSessionHooks();
// Makes the sender of pushes to the desktop program, once, and hands it to
// the client service. Called once the log is open: the sender logs the port
// it sends from.
void InstallNotificationSender();

#endif
