#include "ServiceMain.h"

#include "ClientVersion.h"
#include "Runtime/CommandLine.h"
#include "Runtime/ServiceLifecycle.h"
#include "Seams/tnfe.h"
#include "UICommCMDHandler/Update/UpdateInstall.h"
#include "UICommCMDHandler/Update/UpdatePackageCheck.h"

#include <TvnLog.h>

#include <csignal>
#include <cstdio>

extern "C" int QuillGateServiceMain(int argc, char** argv)
{
    // Before anything is printed: standard output may be a pipe whose reader
    // has gone (the service piped into "head -1"), and a write to it must
    // fail with EPIPE rather than end the process.
    signal(SIGPIPE, SIG_IGN);
    // Trace lines reach the service manager's journal as they are written.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("[%s:%d]::main ====>\n", __func__, __LINE__);
    CServiceArgs args = ParseServiceArgs(argc, argv);
    if (args.printVersion) {
        printf("%s\n", QG_CLIENT_VERSION);
        return 0;
    }
    if (args.cleanCapture) {
        NC_NatClean();
        return 0;
    }
    if (args.daemon) init_daemon();
    NC_NatInit(args.port);
    // Update packages the desktop user hands over are installed only after
    // the service's own check.
    update::SetPackageCheck(update::CheckStagedPackage);
    int ret = AuthServiceInit();
    if (ret == 0) {
        AuthServiceJoin();
    } else {
        // Where a service manager keeps it (standard output may go nowhere).
        fprintf(stderr, "[QuillGate] start ended with %d\n", ret);
        TvnWriteLog(V4LOG_ERROR, "QuillGate start ended with %d", ret);
    }
    TvnWriteLog(V4LOG_INFO, "QuillGate Service end!");
    printf("[%s:%d]::main end!\n", __func__, __LINE__);
    fflush(stdout);
    // A failed start (another instance included) tells the service manager.
    return ret == 0 ? 0 : 1;
}
