/*
 * Runs at most one package install at a time on a detached thread. StartInstall claims the shared
 * busy flag and passes the package to RunInstall, which stages a copy, checks it, then writes and
 * starts a script, going on only while each step returns 0. RunInstall then closes the package,
 * clears the flag and wakes WaitInstallIdle.
 */
#include "UpdateInstallWorker.h"

#include <TvnLog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace update {

namespace {

const char kUpdateStars[] = "**************************************************************";

struct CInstallState {
    std::mutex mutex;
    std::condition_variable idle;
    bool busy = false;
};

// Never freed: a detached install may still end while the process exits.
CInstallState& State()
{
    static CInstallState* state = new CInstallState;
    return *state;
}

void RunInstall(HandedPackage package)
{
    std::string copy;
    if (StagePackage(package, &copy) == 0) {
        std::string script;
        // The chain stops at the first failure, and then the copy and its note are removed. On
        // success both stay, since the script was built from the copy's path.
        if (CheckPackage(copy) != 0 || WriteScript(ScriptText(copy), &script) != 0 || StartScript(script) != 0) {
            unlink(copy.c_str());
            unlink(NotePath(copy).c_str());
        } else {
            TvnWriteLog(V4LOG_INFO, "%s", kUpdateStars);
            TvnWriteLog(V4LOG_INFO, "QuillGate is Update...");
            TvnWriteLog(V4LOG_INFO, "%s", kUpdateStars);
        }
    }
    // Closed before busy is cleared, so a waiter that sees idle finds the package already closed.
    ClosePackage(&package);
    CInstallState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.busy = false;
    state.idle.notify_all();
}

}  // namespace

int StartInstall(HandedPackage package)
{
    CInstallState& state = State();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.busy) {
            TvnWriteLog(V4LOG_ERROR, "update package %s refused: another install is under way", package.path.c_str());
            ClosePackage(&package);
            return -1;
        }
        // Set before the thread exists, so a second call cannot slip in between.
        state.busy = true;
    }
    std::thread(RunInstall, package).detach();
    return 0;
}

bool WaitInstallIdle(int ms)
{
    CInstallState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.idle.wait_for(lock, std::chrono::milliseconds(ms), [&state] { return !state.busy; });
}

}  // namespace update
