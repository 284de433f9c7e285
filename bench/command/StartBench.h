// The start row of the command benchmark: the service program started with
// a long gateway list in a private installation root.
#ifndef BENCH_COMMAND_STARTBENCH_H
#define BENCH_COMMAND_STARTBENCH_H

// Runs the row in a private root and network (through nsrun, which runs
// self with --start-row); the row's exit status.
int RunStartRow(const char* self);
// The row itself, inside those namespaces.
int StartRowInside();

#endif
