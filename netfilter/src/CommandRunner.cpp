/*
 * Starts a program with posix_spawn, gathers its output through a pipe and reduces its end to one
 * of the kRun codes. RunCommand and RunCommandWithInput both lead to Spawn and differ only in
 * where standard input comes from; the logged variants share RunLoggedFrom, which sits on top of
 * these two. After a successful start, Spawn reads first and reaps the child afterwards. Calls
 * share no state.
 */
#include "CommandRunner.h"

#include <TvnLog.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tnfe {

namespace {

using Clock = std::chrono::steady_clock;

// Reads until the program closes its output; false when the deadline comes
// first.
bool ReadAll(int fd, Clock::time_point deadline, std::string* out)
{
    char buf[4096];
    for (;;) {
        long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p = {fd, POLLIN, 0};
        // The wait is capped so that the cast to int stays in range, and the loop works out the
        // rest again: with 90000 ms left it polls for up to 60000, then for the remaining 30000.
        int ready = poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
        if (ready < 0 && errno != EINTR) return true;
        if (ready <= 0) continue;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            out->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return true;
        }
    }
}

int WaitChild(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal may interrupt the wait; giving up then would lose the status and leave a
        // zombie.
        if (errno != EINTR) return -1;
    }
    return status;
}

// inFd: the program's standard input, -1 for /dev/null.
int Spawn(const CArgv& argv, int inFd, std::string* output, int limitMs)
{
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    if (output) output->clear();
    if (argv.empty() || argv[0].empty()) return kRunNotStarted;
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which must stay unchanged until the spawn call
    // returns.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return kRunNotStarted;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, inFd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    // File actions run in the order they were added. The copies onto 1 and 2 must come before the
    // closefrom below, which closes the pipe's original descriptors.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // The host's sockets and files stay with the host: a listener inherited
    // by a child would outlive the host's own close of it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = argv[0].find('/') == std::string::npos
                 ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                 : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its own write end before reading, or the pipe would never report end
    // of file and a finished program would look timed out.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        if (output) *output = strerror(rc);
        return kRunNotStarted;
    }
    std::string text;
    bool finished = ReadAll(fds[0], deadline, &text);
    close(fds[0]);
    // The kill must precede the wait, which would otherwise last as long as the program does.
    if (!finished) kill(pid, SIGKILL);
    int status = WaitChild(pid);
    if (output) *output = text;
    if (!finished) return kRunTimedOut;
    // A program that exists but cannot be executed ends with status 127.
    if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 127 && text.empty()) return kRunNotStarted;
    // Death by a signal fails WIFEXITED and a failed wait gives -1, so both end as kRunFailed.
    return (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) ? kRunDone : kRunFailed;
}

}  // namespace

int RunCommand(const CArgv& argv, std::string* output, int limitMs) { return Spawn(argv, -1, output, limitMs); }

int RunCommandWithInput(const CArgv& argv, const std::string& input, std::string* output, int limitMs)
{
    // A memory file rather than a pipe: the whole input is there before the
    // program starts, and a program that reads none of it cannot block us.
    int fd = memfd_create("tnfe-input", MFD_CLOEXEC);
    if (fd < 0) return kRunNotStarted;
    size_t done = 0;
    while (done < input.size()) {
        // A write may take only part of the data, so done moves on by what was really written.
        ssize_t n = write(fd, input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return kRunNotStarted;
        }
        done += static_cast<size_t>(n);
    }
    // The child's descriptor shares this file offset, which now stands at the end; without the
    // rewind the program would read nothing.
    lseek(fd, 0, SEEK_SET);
    int rc = Spawn(argv, fd, output, limitMs);
    close(fd);
    return rc;
}

std::string JoinArgv(const CArgv& argv)
{
    std::string line;
    for (const std::string& a : argv) {
        if (!line.empty()) line += ' ';
        line += a;
    }
    return line;
}

namespace {

int RunLoggedFrom(const char* prefix, const CArgv& argv, const std::string* input, std::string* output)
{
    std::string text;
    std::string line = JoinArgv(argv);
    TvnWriteLog(V4LOG_DEBUG, "%s%s", prefix, line.c_str());
    int rc = input != nullptr ? RunCommandWithInput(argv, *input, &text) : RunCommand(argv, &text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (rc == kRunNotStarted) {
        // The text here is the strerror message when the spawn itself failed, and empty for the
        // other causes.
        TvnWriteLog(V4LOG_ERROR, "%scannot start <%s>: %s", prefix, line.c_str(), text.c_str());
    } else if (rc != kRunDone) {
        TvnWriteLog(V4LOG_ERROR, "%s%s failed: %s", prefix, line.c_str(), text.c_str());
    }
    if (output) *output = text;
    return rc;
}

}  // namespace

int RunLogged(const char* prefix, const CArgv& argv, std::string* output)
{
    return RunLoggedFrom(prefix, argv, nullptr, output);
}

int RunLoggedWithInput(const char* prefix, const CArgv& argv, const std::string& input, std::string* output)
{
    return RunLoggedFrom(prefix, argv, &input, output);
}

}  // namespace tnfe
