/*
 * Starts the service program as a child with its output in temporary files, then lets a test poll
 * it: Running() reaps the child without blocking and keeps its status, and Wait() and Stop() build
 * on that. The static helpers look from outside, through a loopback connection or the log at its
 * fixed path, so they also work for a daemon that is not the child. The waits poll in 50 ms steps
 * up to a limit scaled to the machine.
 */
#include "ServiceProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include "qg_testing/TestPaths.h"
#include "qg_testing/TimeFactor.h"

namespace {

const char* const kLogFile = "/opt/velmar/data/VelMarServiceRunLog.txt";

void Pause() { usleep(50 * 1000); }

// Deadlines stretch with the machine's load, as every test's do.
int Ticks(int limitSec) { return qg_testing::Scaled(limitSec * 1000) / 50; }

}  // namespace

CServiceProcess::~CServiceProcess()
{
    if (m_pid > 0 && Running()) Stop(SIGKILL);
    unlink(m_out.c_str());
    unlink(m_err.c_str());
}

std::string CServiceProcess::Program() { return std::string(QG_BINARY_DIR) + "/service/QuillGateService"; }

bool CServiceProcess::Start(const std::vector<std::string>& args, int stdoutFd)
{
    char out[] = "/tmp/qgsvc-out.XXXXXX";
    char err[] = "/tmp/qgsvc-err.XXXXXX";
    int fo = mkstemp(out);
    int fe = mkstemp(err);
    if (fo < 0 || fe < 0) return false;
    m_out = out;
    m_err = err;
    m_status = -1;
    m_pid = fork();
    if (m_pid == 0) {
        dup2(stdoutFd >= 0 ? stdoutFd : fo, 1);
        dup2(fe, 2);
        std::vector<char*> argv;
        std::string prog = Program();
        argv.push_back(const_cast<char*>(prog.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        // Reached only when execv fails; _exit leaves the test program's exit handlers and copied
        // stdio buffers alone.
        _exit(127);
    }
    close(fo);
    close(fe);
    return m_pid > 0;
}

bool CServiceProcess::Running()
{
    if (m_pid <= 0 || m_status != -1) return false;
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == 0) return true;
    // A death by signal is reported as a shell does: SIGTERM, 15, gives 143. Once stored, the
    // status keeps later calls from waiting again on a reaped pid.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

int CServiceProcess::Wait(int limitSec)
{
    for (int i = 0; i < Ticks(limitSec) && Running(); ++i) Pause();
    if (Running()) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        // Must differ from -1, which Running() reads as not yet reaped.
        m_status = -2;
        return -1;
    }
    return m_status;
}

int CServiceProcess::Stop(int sig, int limitSec)
{
    // Running() comes first because the pid of a reaped child may already belong to another
    // process.
    if (Running()) kill(m_pid, sig);
    return Wait(limitSec);
}

std::string CServiceProcess::Read(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string CServiceProcess::Stdout() const { return Read(m_out); }
std::string CServiceProcess::Stderr() const { return Read(m_err); }
std::string CServiceProcess::Log() { return Read(kLogFile); }

int CServiceProcess::Connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) return fd;
    close(fd);
    return -1;
}

bool CServiceProcess::WaitListening(int port, int limitSec)
{
    for (int i = 0; i < Ticks(limitSec); ++i) {
        int fd = Connect(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        Pause();
    }
    return false;
}

bool CServiceProcess::WaitLog(const std::string& text, int limitSec)
{
    for (int i = 0; i < Ticks(limitSec); ++i) {
        if (Log().find(text) != std::string::npos) return true;
        Pause();
    }
    return false;
}

void CServiceProcess::ClearRoot()
{
    // The second pattern takes hidden names but leaves out "." and "..".
    if (system("rm -rf /opt/velmar/* /opt/velmar/.[!.]* 2>/dev/null") != 0) {
    }
}
