// Back-traces for crash signals. Signals sent by another process are
// logged and ignored; a real fault logs the stack and ends with status 1.
#ifndef RUNTIME_CRASHHANDLER_H
#define RUNTIME_CRASHHANDLER_H

#include <csignal>

int GenMiniDump();
void BackTraces(int signal, siginfo_t* info, void* context);

#endif
