/*
 * Turns the process into a daemon, admits a single instance through a locked pid file, reads the
 * capture port and ends capture on SIGTERM. SigFunc writes a byte to a pipe; SignalWorker reads
 * it, removes the rules and exits the process. daemon_init must run before already_running and
 * sigaction_reg: it closes the descriptors they keep open, and neither a record lock nor a thread
 * passes to a forked child.
 */
#include "NetCapDaemon.h"

#include "NetCapRuleMgr.h"

#include <TvnLog.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* kPidFile = "/opt/velmar/etc/authnetcap.pid";
const char* kPortFile = "/opt/velmar/etc/netcapport.cfg";

// The handler only writes the signal number here; a thread of ours does
// the iptables work, which a signal handler must not run.
int gs_sigPipe[2] = {-1, -1};
std::once_flag gs_sigOnce;

void* SignalWorker(void*)
{
    for (;;) {
        unsigned char sig = 0;
        ssize_t n = read(gs_sigPipe[0], &sig, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        if (sig == SIGTERM) {
            CNetCapRuleMgr::Instance()->StopCap();
            exit(0);
        }
    }
}

bool StartSignalWorker()
{
    std::call_once(gs_sigOnce, [] {
        if (pipe2(gs_sigPipe, O_CLOEXEC) != 0) return;
        sigset_t all, old;
        sigfillset(&all);
        // A new thread inherits the mask, so the worker starts with signals blocked and handlers
        // run on other threads.
        pthread_sigmask(SIG_SETMASK, &all, &old);
        pthread_t thread;
        int rc = pthread_create(&thread, nullptr, SignalWorker, nullptr);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (rc == 0) {
            pthread_detach(thread);
        } else {
            close(gs_sigPipe[0]);
            close(gs_sigPipe[1]);
            // The -1 records the failure for good: call_once does not run again, so later
            // registrations report an error too.
            gs_sigPipe[0] = gs_sigPipe[1] = -1;
        }
    });
    return gs_sigPipe[1] >= 0;
}

void ForkOrDie()
{
    pid_t pid = fork();
    if (pid < 0) {
        printf("daemon fork error.\n");
        exit(-1);
    }
    if (pid > 0) exit(0);
}

}  // namespace

void daemon_init(void)
{
    umask(0);
    // The child of this fork is not a process group leader, which setsid requires.
    ForkOrDie();
    setsid();
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGHUP, &sa, nullptr) < 0) {
        printf("daemon sigaction error.\n");
        exit(-1);
    }
    // The second fork leaves a process that is no session leader and so cannot gain a controlling
    // terminal. SIGHUP is ignored beforehand because the leader's exit may send it.
    ForkOrDie();
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0) {
        printf("daemon getrlimit error.\n");
        exit(-1);
    }
    // An unlimited value would make the loop below practically endless.
    rlim_t max = rl.rlim_max == RLIM_INFINITY ? 1024 : rl.rlim_max;
    for (rlim_t fd = 0; fd < max; ++fd) close(static_cast<int>(fd));
}

int lock_file(int fd)
{
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // Length 0 locks to the end of the file however it grows.
    fl.l_len = 0;
    return fcntl(fd, F_SETLK, &fl);
}

int already_running(void)
{
    int fd = open(kPidFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) exit(1);
    if (lock_file(fd) < 0) {
        if (errno == EAGAIN || errno == EACCES) {
            close(fd);
            return 1;
        }
        exit(1);
    }
    char text[32];
    int len = snprintf(text, sizeof(text), "%ld", static_cast<long>(getpid()));
    // Truncating only after the lock is held keeps a running instance's pid intact. The
    // terminating NUL is written too: pid 1234 gives 5 bytes.
    if (ftruncate(fd, 0) != 0 || write(fd, text, static_cast<size_t>(len) + 1) != len + 1) exit(1);
    return 0;  // the descriptor stays open: it holds the lock
}

void SigFunc(int signal)
{
    if (signal != SIGTERM || gs_sigPipe[1] < 0) return;
    // The interrupted code may be about to read errno, which write can change.
    int saved = errno;
    unsigned char sig = static_cast<unsigned char>(signal);
    ssize_t ignored = write(gs_sigPipe[1], &sig, 1);
    (void)ignored;
    errno = saved;
}

void sigaction_reg(int signal, void (*)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SigFunc;
    sigemptyset(&sa.sa_mask);
    if (!StartSignalWorker() || sigaction(signal, &sa, nullptr) < 0) {
        TvnWriteLog(V4LOG_ERROR, "Sigaction SigFunc Error.");
    }
}

int ReadNetcapPort(void)
{
    FILE* f = fopen(kPortFile, "re");
    if (!f) {
        TvnWriteLog(V4LOG_ERROR, "ERR: open config(%s) fault.", kPortFile);
        return -1;
    }
    char line[1024];
    bool ok = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    if (!ok) {
        TvnWriteLog(V4LOG_ERROR, "ERR: open config(%s) fgets  fault.", kPortFile);
        return -1;
    }
    return atoi(line);
}
