// Back-traces for crash signals. Signals sent by another process are
// logged and ignored; a real fault logs the stack and ends with status 1.
#ifndef RUNTIME_CRASHHANDLER_H
#define RUNTIME_CRASHHANDLER_H

#include <csignal>

int GenMiniDump();

// A crash signal that another process sent, passed on for logging.
struct CIgnoredSignalNote {
    int signal;
    int pid;
};
// Where the handler writes the notes (a pipe); -1: it logs them itself.
void SetIgnoredSignalNotes(int fd);
void BackTraces(int signal, siginfo_t* info, void* context);

#endif
