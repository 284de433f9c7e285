// SIGINT and SIGTERM stop the service. They are blocked in every thread and
// taken by one thread that waits for them, so the stop sequence runs in a
// normal thread, never in a signal handler.
#ifndef RUNTIME_STOPSIGNALS_H
#define RUNTIME_STOPSIGNALS_H

// Blocks both signals in the caller (before other threads exist, so they
// inherit the mask) and starts the waiting thread, which calls onStop once.
int StartStopSignalWaiter(void (*onStop)(int signal));
// Ends the waiting thread (without calling onStop when no signal came).
void EndStopSignalWaiter();

#endif
