// Runs a program by argument vector (no shell) and reads what it prints.
#ifndef TNFE_COMMANDRUNNER_H
#define TNFE_COMMANDRUNNER_H

#include <string>
#include <vector>

namespace tnfe {

using CArgv = std::vector<std::string>;

enum {
    kRunDone = 0,
    kRunNotStarted = -1,  // the program could not be started
    kRunFailed = -2,      // it ended with a non-zero status or a signal
    kRunTimedOut = -3,    // it did not finish within the limit and was killed
};

// How long a program may run: iptables waits for the tables' lock, and one
// that never gets it must not hold the service's start or a login for ever.
const int kRunLimitMs = 30000;

// Runs argv[0] (a path, or a name looked up in PATH) with standard input
// from /dev/null; its standard output and error both land in *output. A
// program still running (or whose output is still open) after limitMs is
// killed.
int RunCommand(const CArgv& argv, std::string* output = nullptr, int limitMs = kRunLimitMs);

// RunCommand with input as the program's standard input.
int RunCommandWithInput(const CArgv& argv, const std::string& input, std::string* output = nullptr,
                        int limitMs = kRunLimitMs);

// The argument vector as one line for logs.
std::string JoinArgv(const CArgv& argv);

// RunCommand, logged: the command at debug level with prefix, a failure
// with the program's output at error level. Returns RunCommand's result.
int RunLogged(const char* prefix, const CArgv& argv, std::string* output = nullptr);
// RunLogged with input as the program's standard input (not logged).
int RunLoggedWithInput(const char* prefix, const CArgv& argv, const std::string& input, std::string* output = nullptr);

}  // namespace tnfe

#endif
