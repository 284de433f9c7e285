// Runs the built service program as a child process for a test and looks at
// what it leaves behind: its output, its log, its files and its sockets.
#ifndef QGSVC_TESTS_SERVICEPROCESS_H
#define QGSVC_TESTS_SERVICEPROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

class CServiceProcess {
public:
    ~CServiceProcess();

    // Starts the program with args; its output goes to files of its own, or
    // its standard output to stdoutFd when one is given.
    bool Start(const std::vector<std::string>& args, int stdoutFd = -1);
    // Sends sig and waits for the end; the exit status, or -1 when it did
    // not end within limitSec (the process is then killed).
    int Stop(int sig, int limitSec = 20);
    // Waits for the program to end by itself.
    int Wait(int limitSec = 20);
    bool Running();
    pid_t Pid() const { return m_pid; }
    std::string Stdout() const;
    std::string Stderr() const;

    static std::string Program();
    static std::string Read(const std::string& path);
    // Waits until 127.0.0.1:port accepts a connection.
    static bool WaitListening(int port, int limitSec = 20);
    static int Connect(int port);
    // Waits until the log holds text.
    static bool WaitLog(const std::string& text, int limitSec = 20);
    static std::string Log();
    // Empties the installation root of the sandbox.
    static void ClearRoot();

private:
    pid_t m_pid = -1;
    int m_status = -1;
    std::string m_out;
    std::string m_err;
};

#endif
