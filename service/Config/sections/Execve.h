// Runs a program by argument vector (no shell) and waits for it.
#ifndef CONFIG_EXECVE_H
#define CONFIG_EXECVE_H

// The raw wait status of the child (exit 127 when it could not be run),
// or -1 when fork or wait fails.
int v4_execve(const char* path, char* const argv[], char* const envp[]);

#endif
