// Ends the service after a configuration change that takes effect only at
// start-up: the user is told, the service manager starts it again.
#ifndef UISERVICERESTART_H
#define UISERVICERESTART_H

// Pushes the notice, logs at level and ends the process with status 0.
void RestartServiceForConfig(int level);

#endif
