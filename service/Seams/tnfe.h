// Network filter library interface used by the service (stand-in).
#ifndef SEAMS_TNFE_H
#define SEAMS_TNFE_H

extern "C" {
// Starts the capture service with the redirection port (0: 10800).
int NC_NatInit(int port);
// Removes the capture rules on a detached thread and returns at once.
int NC_NatClean();
int NC_NatUpdatePolicy();
}

// The redirection port the capture service uses (for tests and logs).
int NC_NatPort();

#endif
