// The software SKF device as the benchmarks that go through the device
// engine install it: its library under the installation root, named as the
// engine's configured SKF module, opened so that its control functions can
// add a device. The program defines QG_SOFTSKF_PATH and QG_NSRUN
// (qg_bench_with_soft_skf).
#ifndef BENCH_SOFTSKFDEVICE_H
#define BENCH_SOFTSKFDEVICE_H

#include <QGConfig.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qg_testing/TestPaths.h"

namespace qgbench {

// The opened device library, or null when it could not be installed.
inline void* InstallSoftSkfDevice()
{
    const std::string lib = "/opt/velmar/lib/";
    const std::string install = std::string("mkdir -p /opt/velmar/lib /opt/velmar/etc /opt/velmar/data && cp ") +
                                QG_SOFTSKF_PATH + " " + lib + "libsoftskf.so";
    if (system(install.c_str()) != 0) {
        fprintf(stderr, "cannot install the software device\n");
        return nullptr;
    }
    SetLibraryDirPath(lib.c_str());
    QG_SKFModuleInfo conf;
    memset(&conf, 0, sizeof(conf));
    conf.bFlags = 1;
    snprintf(conf.strSKFFileName, sizeof(conf.strSKFFileName), "libsoftskf.so");
    SetSkfEngineConfInfo(&conf);
    return dlopen((lib + "libsoftskf.so").c_str(), RTLD_NOW);
}

// The device goes under the installation root, so the benchmark runs in a
// mount namespace of its own: outside one, the program starts itself again
// through nsrun; inside, it runs `run`.
inline int RunWithPrivateInstallRoot(const char* argv0, int (*run)())
{
    const char* inside = getenv("QG_NS_MOUNT");
    if (!inside || strcmp(inside, "1") != 0) {
        execl(QG_NSRUN, QG_NSRUN, "--mount", "--", argv0, static_cast<char*>(nullptr));
        perror("nsrun");
        return 1;
    }
    return run();
}

}  // namespace qgbench

#endif
