// Runs a program by argument vector (no shell) and waits for it, within a
// deadline.
#ifndef CONFIG_EXECVE_H
#define CONFIG_EXECVE_H

// The program and what it started were killed at the deadline.
const int kExecveTimedOut = -2;
// How long v4_execve waits.
const int kExecveDeadlineMs = 30000;

// The raw wait status of the child (exit 127 when it could not be run),
// -1 when fork or wait fails, kExecveTimedOut when it ran longer than
// kExecveDeadlineMs.
int v4_execve(const char* path, char* const argv[], char* const envp[]);
// The same with its own deadline.
int v4_execve_within(const char* path, char* const argv[], char* const envp[], int deadlineMs);

#endif
