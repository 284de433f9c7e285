// The software SKF device as the benchmarks that go through the device
// engine install it: its library under the installation root, named as the
// engine's configured SKF module, opened so that its control functions can
// add a device. The program defines QG_SOFTSKF_PATH (qg_bench_with_soft_skf).
#ifndef BENCH_SOFTSKFDEVICE_H
#define BENCH_SOFTSKFDEVICE_H

#include <QGConfig.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qgbench {

// The opened device library, or null when it could not be installed.
inline void* InstallSoftSkfDevice()
{
    const std::string lib = "/opt/velmar/lib/";
    const std::string install = "mkdir -p /opt/velmar/lib /opt/velmar/etc /opt/velmar/data && cp " QG_SOFTSKF_PATH " " +
                                lib + "libsoftskf.so";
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

}  // namespace qgbench

#endif
