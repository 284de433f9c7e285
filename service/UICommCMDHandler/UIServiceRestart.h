// Ends the service after a configuration change that takes effect only at
// start-up: the user is told, the service manager starts it again.
#ifndef UISERVICERESTART_H
#define UISERVICERESTART_H

// Pushes the notice, logs at level and ends the process with status 0
// (through the end function, replaceable so in-process callers survive).
void RestartServiceForConfig(int level);

typedef void (*ServiceEndFn)();
// The previous end function; null restores the process exit.
ServiceEndFn SetServiceEndForConfig(ServiceEndFn fn);

#endif
