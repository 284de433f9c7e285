// SIGINT and SIGTERM stop the service. They are blocked in every thread and
// read by one thread through a signal descriptor, so the stop sequence runs
// in a normal thread, never in a signal handler. The same thread logs the
// crash signals that other processes sent (the handler only passes them on).
#ifndef RUNTIME_STOPSIGNALS_H
#define RUNTIME_STOPSIGNALS_H

// Blocks both signals in the caller (before other threads exist, so they
// inherit the mask) and starts the thread, which calls onStop once; -1 (the
// signals unblocked again) when the thread cannot be set up.
int StartStopSignalWaiter(void (*onStop)(int signal));
// Ends the thread (without calling onStop when no signal came).
void EndStopSignalWaiter();

#endif
